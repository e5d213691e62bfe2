// Versions of the installed files, read without loading them: each deliverable
// carries an ELF note named "Vexa" (type 1) whose description is eight 32-bit
// little-endian numbers, the file version a.b.c.d followed by the product
// version a.b.c.d. The note lives in a section of its own, ".note.vexa.version".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexapin {

struct FileVersion {
  std::array<std::uint32_t, 4> file{};
  std::array<std::uint32_t, 4> product{};
  // "a.b.c.d (a.b.c.d)"
  std::string Text() const;
};

// The version note of an ELF image in memory; nullopt when the bytes are no
// 64-bit little-endian ELF file or carry no such note. Never reads outside data.
std::optional<FileVersion> ParseVersionNote(const std::vector<unsigned char>& data);
// The same for a file (at most 256 MiB read); nullopt when it cannot be read.
std::optional<FileVersion> ReadVersionNote(const std::string& path);

// One module the information lists: its file name and the folder it belongs in.
struct ModuleEntry {
  std::string fileName;
  bool inProgramFolder = false;
};
// The modules of the system, in the order the information lists them.
const std::vector<ModuleEntry>& InstalledModules();

}  // namespace vexapin
