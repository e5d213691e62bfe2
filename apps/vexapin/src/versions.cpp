/*
 * Reads the file and product versions of installed ELF files without loading them. ReadVersionNote
 * loads the whole file into memory and hands the bytes to ParseVersionNote, which walks the
 * section header table and passes each in-range SHT_NOTE section to ScanNotes; the first matching
 * note ends the search. Le does the little-endian reads but checks no bounds, so every caller
 * first proves the range with Fits or with explicit subtractions. InstalledModules is a fixed
 * list, built once on first use.
 */
#include "versions.h"

#include <cstring>
#include <fstream>

namespace vexapin {
namespace {

// Builds the value from the highest byte down, so bytes 01 02 at `at` with n = 2 give 0x0201; the
// caller must already know that [at, at+n) lies inside d.
std::uint64_t Le(const std::vector<unsigned char>& d, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | d[at + static_cast<std::size_t>(i)];
  return v;
}

// Written as n <= size - at rather than at + n <= size, so a huge offset or length read from the
// file cannot wrap around and pass.
bool Fits(const std::vector<unsigned char>& d, std::uint64_t at, std::uint64_t n) {
  return at <= d.size() && n <= d.size() - at;
}

// Note names and descriptions are padded to 4 bytes: 5 becomes 8, 8 stays 8.
std::uint64_t Align4(std::uint64_t v) { return (v + 3) & ~std::uint64_t{3}; }

// The notes of one SHT_NOTE section's bytes [off, off+size).
std::optional<FileVersion> ScanNotes(const std::vector<unsigned char>& d, std::uint64_t off, std::uint64_t size) {
  std::uint64_t at = off;
  const std::uint64_t end = off + size;
  while (at + 12 <= end) {
    const std::uint64_t namesz = Le(d, at, 4), descsz = Le(d, at + 4, 4), type = Le(d, at + 8, 4);
    const std::uint64_t nameAt = at + 12;
    // Each size is compared with what is left before end, never added to a position first; a note
    // that overruns the section rejects the whole section.
    if (namesz > end - nameAt) return std::nullopt;
    const std::uint64_t descAt = nameAt + Align4(namesz);
    if (descAt > end || descsz > end - descAt) return std::nullopt;
    // namesz 5 counts the terminating NUL, which memcmp compares too; descsz of at least 32
    // guarantees the eight 32-bit words read below.
    if (type == 1 && namesz == 5 && std::memcmp(&d[nameAt], "Vexa", 5) == 0 && descsz >= 32) {
      FileVersion v;
      for (std::size_t i = 0; i < 4; ++i) {
        v.file[i] = static_cast<std::uint32_t>(Le(d, descAt + 4 * i, 4));
        v.product[i] = static_cast<std::uint32_t>(Le(d, descAt + 16 + 4 * i, 4));
      }
      return v;
    }
    // Skips the padded description to the next 12-byte header; when fewer than 12 bytes remain the
    // loop ends with no result.
    at = descAt + Align4(descsz);
  }
  return std::nullopt;
}

}  // namespace

std::string FileVersion::Text() const {
  auto four = [](const std::array<std::uint32_t, 4>& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
  };
  return four(file) + " (" + four(product) + ")";
}

std::optional<FileVersion> ParseVersionNote(const std::vector<unsigned char>& d) {
  // ELF64, little-endian.
  if (d.size() < 64 || std::memcmp(d.data(), "\x7f" "ELF", 4) != 0 || d[4] != 2 || d[5] != 1) return std::nullopt;
  // ELF64 header fields: e_shoff at 0x28, e_shentsize at 0x3A, e_shnum at 0x3C, all inside the 64
  // bytes checked above.
  const std::uint64_t shoff = Le(d, 0x28, 8);
  const std::uint64_t shentsize = Le(d, 0x3A, 2), shnum = Le(d, 0x3C, 2);
  // An entry of at least 64 bytes keeps the sh_type, sh_offset and sh_size reads below inside the
  // table that Fits has just checked.
  if (shentsize < 64 || !Fits(d, shoff, shentsize * shnum)) return std::nullopt;
  for (std::uint64_t i = 0; i < shnum; ++i) {
    const std::uint64_t sh = shoff + i * shentsize;
    const std::uint64_t type = Le(d, sh + 4, 4);
    const std::uint64_t off = Le(d, sh + 0x18, 8), size = Le(d, sh + 0x20, 8);
    // sh_offset is at 0x18 and sh_size at 0x20; a note section pointing outside the file is
    // skipped, not treated as an error.
    if (type != 7 /* SHT_NOTE */ || !Fits(d, off, size)) continue;
    if (auto v = ScanNotes(d, off, size)) return v;
  }
  return std::nullopt;
}

std::optional<FileVersion> ReadVersionNote(const std::string& path) {
  // Opening at the end makes tellg give the file size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  // Empty files and files over 256 MiB are refused before the buffer is allocated.
  if (size <= 0 || size > (std::streamoff{256} << 20)) return std::nullopt;
  std::vector<unsigned char> data(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(data.data()), size)) return std::nullopt;
  return ParseVersionNote(data);
}

// The bool marks the executables, which belong in the program folder; the libraries have false.
const std::vector<ModuleEntry>& InstalledModules() {
  static const std::vector<ModuleEntry> modules = {
      {"libvexa_pkcs11.so", false}, {"libVEXA_CSP.so", false},   {"libvexaasn1.so", false},
      {"libvexacard.so", false},    {"libvexakernel.so", false}, {"vexamon", true},
      {"libvexacrypt.so", false},   {"libvexamodule.so", false}, {"libvexaerr.so", false},
      {"libvexacertview.so", false}, {"libvexacertdata.so", false}, {"vexapin", true},
      {"vexainst", true},
  };
  return modules;
}

}  // namespace vexapin
