// Certificate store folders on disk (see folder.h).
#include "store/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "file_lock.h"
#include "vexa/platform/fd.h"
#include "vexa/platform/registry.h"

namespace vexa::capicert {

namespace {

// Both limits are one MiB. ReadFile refuses a larger file before reading it, so Load skips such a
// certificate and ReadProperties treats such properties as missing.
constexpr size_t kMaxCertFile = 1 << 20;   // a certificate file larger than this is not read
constexpr size_t kMaxPropsFile = 1 << 20;  // nor a properties file

// Lower-case hex of the thumbprint, two digits per byte, high nibble first: 40 characters, the
// form ValidBase accepts.
std::string Hex40(const std::array<BYTE, 20>& sha1) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (BYTE b : sha1) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Makes every missing folder of path (mode for the new ones).
void MakeFolders(const std::string& path, mode_t mode) {
  // For "/a/b" the loop makes "/a" and then "/a/b"; the search starts one past the previous slash,
  // so the root itself is never tried. An existing folder is fine, and the final stat catches a
  // path that exists but is not a folder.
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) Fail(CRYPT_E_FILE_ERROR);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(CRYPT_E_FILE_ERROR);
}

// Holds the folder's lock file locked (exclusive or shared) while it lives.
class FolderLock {
 public:
  FolderLock(const std::string& folder, bool exclusive, mode_t mode) {
    // O_NOFOLLOW refuses a ".lock" that is a symbolic link; O_CREAT makes the file on first use
    // with the folder's file mode.
    m_fd = UniqueFd::Open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, mode);
    if (!m_fd.valid()) {
      // A folder this user may only read: a shared lock through a read-only open.
      if (!exclusive) m_fd = UniqueFd::Open((folder + "/.lock").c_str(), O_RDONLY | O_NOFOLLOW);
      if (!m_fd.valid()) {
        // With no lock file and no way to make one, a shared lock is simply skipped: the
        // constructor returns with no descriptor and the reader goes ahead unlocked.
        if (!exclusive && (errno == ENOENT || errno == EACCES)) return;  // nobody writes there
        Fail(errno == EACCES ? ERROR_ACCESS_DENIED : CRYPT_E_FILE_ERROR);
      }
    }
    // A false result from LockFileBounded ends the call with CRYPT_E_FILE_ERROR, so no reading or
    // writing starts without the lock, apart from the unlocked reader case above.
    if (!capi::LockFileBounded(m_fd.get(), exclusive ? LOCK_EX : LOCK_SH)) Fail(CRYPT_E_FILE_ERROR);
  }
  // Closing the descriptor releases the lock.

 private:
  UniqueFd m_fd;
};

bool ReadFile(const std::string& path, std::vector<BYTE>& out, size_t limit) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and RegularFileSize must
  // succeed, so only a regular file within the limit is read. Any failure is answered with false,
  // not thrown.
  UniqueFd fd = UniqueFd::Open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (!fd.valid()) return false;
  std::uint64_t size = 0;
  if (!RegularFileSize(fd.get(), size) || size > limit) return false;
  return ReadAll(fd.get(), out, limit);
}

// Writes bytes to path through a synced temporary file renamed over it.
void WriteFileAtomic(const std::string& folder, const std::string& name, std::span<const BYTE> bytes,
                     mode_t mode) {
  // A per-thread generator, so threads need no lock. The process id and a random 64-bit number
  // keep temporary names apart, and O_EXCL makes a collision fail rather than open an existing
  // file.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string tmp = folder + "/.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng());
  {
    UniqueFd fd = UniqueFd::Open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (!fd.valid()) Fail(errno == EACCES ? ERROR_ACCESS_DENIED : CRYPT_E_FILE_ERROR);
    // The fsync comes before the rename, so the new name never points at data not yet on disk; on
    // any failure the temporary file is removed again.
    if (!WriteAll(fd.get(), bytes.data(), bytes.size()) || ::fsync(fd.get()) != 0 || fd.close() != 0) {
      ::unlink(tmp.c_str());
      Fail(CRYPT_E_FILE_ERROR);
    }
  }
  // The temporary file is in the same folder, so rename replaces an existing file of that name in
  // one step: a reader sees either the old or the new contents.
  if (::rename(tmp.c_str(), (folder + "/" + name).c_str()) != 0) {
    ::unlink(tmp.c_str());
    Fail(CRYPT_E_FILE_ERROR);
  }
}

// Syncing the folder itself makes the new names and removals durable; a failure here is ignored.
void SyncFolder(const std::string& folder) {
  UniqueFd fd = UniqueFd::Open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd.valid()) ::fsync(fd.get());
}

// The base names of the certificate files of a folder, sorted.
std::vector<std::string> ListBases(const std::string& folder) {
  std::vector<std::string> bases;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return bases;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // Only "*.cer" files whose base passes ValidBase are listed, so ".lock", ".props" and
    // temporary files never appear.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".cer") != 0) continue;
    name.resize(name.size() - 4);
    if (StoreFolder::ValidBase(name)) bases.push_back(std::move(name));
  }
  ::closedir(dir);
  // Sorted byte-wise: "<hex>" comes before "<hex>.1", and "<hex>.10" before "<hex>.2". This order
  // is the enumeration order.
  std::sort(bases.begin(), bases.end());
  return bases;
}

// The properties in a file; none when it is missing or damaged.
Properties ReadProperties(const std::string& path) {
  std::vector<BYTE> bytes;
  if (!ReadFile(path, bytes, kMaxPropsFile)) return {};
  try {
    // A parse error counts like a missing file: the entry gets empty properties instead of failing
    // the load.
    return Properties::Parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const CapiError&) {
    return {};
  }
}

std::span<const BYTE> AsBytes(const std::string& s) {
  return std::span<const BYTE>(reinterpret_cast<const BYTE*>(s.data()), s.size());
}

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

bool StoreFolder::ValidBase(const std::string& base) noexcept {
  // Accepts 40 lower-case hex digits, optionally followed by "." and one to nine digits (the
  // length cap of 50). "<hex>.12" passes, while "<hex>." and "<hex>.1a" do not. A base that passes
  // holds no "/" or "..", so it can go straight into a path.
  if (base.size() < 40) return false;
  for (size_t i = 0; i < 40; ++i)
    if (!((base[i] >= '0' && base[i] <= '9') || (base[i] >= 'a' && base[i] <= 'f'))) return false;
  if (base.size() == 40) return true;
  if (base[40] != '.' || base.size() == 41 || base.size() > 50) return false;
  return std::all_of(base.begin() + 41, base.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<FolderEntry> StoreFolder::Load(
    const std::map<std::string, std::shared_ptr<const CertData>>& known) const {
  std::vector<FolderEntry> out;
  struct stat st {};
  // A missing folder is answered with no entries before the lock is tried, so reading never
  // creates the folder.
  if (::stat(m_path.c_str(), &st) != 0) return out;
  // Guards the folder's files against writers in any process.
  FolderLock lock(m_path, false, m_shared ? 0644 : 0600);
  for (const std::string& base : ListBases(m_path)) {
    FolderEntry e;
    // A base name already parsed reuses its data without reading the .cer file again; its
    // properties are still read fresh.
    if (auto it = known.find(base); it != known.end()) {
      e.data = it->second;
    } else {
      std::vector<BYTE> der;
      // An unreadable or oversized file is skipped like one that does not parse, so one bad file
      // does not hide the rest.
      if (!ReadFile(m_path + "/" + base + ".cer", der, kMaxCertFile)) continue;
      try {
        e.data = ParseCertificate(der);
      } catch (const CapiError&) {
        continue;  // not a certificate: skipped
      }
    }
    e.props = ReadProperties(m_path + "/" + base + ".props");
    e.base = base;
    out.push_back(std::move(e));
  }
  return out;
}

FolderEntry StoreFolder::Add(const std::shared_ptr<const CertData>& data, const Properties& props,
                             DWORD disposition, bool existingElsewhere) const {
  const mode_t dirMode = m_shared ? 0755 : 0700;
  const mode_t fileMode = m_shared ? 0644 : 0600;
  // Missing folders are made before the lock is taken, because the lock file lives inside the
  // folder.
  MakeFolders(m_path, dirMode);
  FolderLock lock(m_path, true, fileMode);  // guards the folder's files against all others
  const std::string thumb = Hex40(data->sha1);
  std::vector<std::string> same;
  for (const std::string& base : ListBases(m_path))
    if (base.compare(0, 40, thumb) == 0) same.push_back(base);
  // existingElsewhere counts only for ADD_NEW and USE_EXISTING; the replace dispositions and
  // ADD_ALWAYS look at this folder alone.
  const bool exists = !same.empty() || existingElsewhere;

  FolderEntry result;
  result.data = data;
  result.props = props;
  switch (disposition) {
    case CERT_STORE_ADD_NEW:
      if (exists) Fail(CRYPT_E_EXISTS);
      result.base = thumb;
      break;
    case CERT_STORE_ADD_USE_EXISTING:
      if (!same.empty()) {
        // The stored one stays; properties it lacks are taken from the new one.
        result.base = same.front();
        result.props = ReadProperties(m_path + "/" + same.front() + ".props");
        result.props.Inherit(props);
        // The provider handle is not kept on disk. It comes from the caller's properties, with
        // releaseProvHandle cleared so release stays with the caller's context.
        result.props.hasProvHandle = props.hasProvHandle;
        result.props.provHandle = props.provHandle;
        result.props.releaseProvHandle = false;
        break;
      }
      if (existingElsewhere) {
        // An empty base tells the caller that nothing was written here and that the entry must be
        // found in another folder.
        result.base.clear();  // nothing written here
        return result;
      }
      result.base = thumb;
      break;
    case CERT_STORE_ADD_REPLACE_EXISTING:
    case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES: {
      if (disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES && !same.empty())
        result.props.Inherit(ReadProperties(m_path + "/" + same.front() + ".props"));
      // Every copy goes; the new one takes the plain name.
      for (const std::string& base : same) {
        // The plain name is kept and overwritten by the atomic write below: with copies "<hex>"
        // and "<hex>.1", only "<hex>.1" is removed. The unlink results are ignored.
        if (base == thumb) continue;
        ::unlink((m_path + "/" + base + ".cer").c_str());
        ::unlink((m_path + "/" + base + ".props").c_str());
      }
      result.base = thumb;
      break;
    }
    case CERT_STORE_ADD_ALWAYS: {
      if (same.empty()) {
        result.base = thumb;
        break;
      }
      unsigned long n = 1;
      // Takes the first free suffix: with copies "<hex>", "<hex>.1" and "<hex>.3", n = 1 is taken
      // and n = 2 is chosen.
      for (;;) {
        const std::string candidate = thumb + "." + std::to_string(n);
        if (std::find(same.begin(), same.end(), candidate) == same.end()) {
          result.base = candidate;
          break;
        }
        ++n;
      }
      break;
    }
    default:
      Fail(kInvalidArg);
  }
  // The properties first: a certificate file is never without them.
  WriteFileAtomic(m_path, result.base + ".props", AsBytes(result.props.Serialize()), fileMode);
  // For USE_EXISTING with a stored copy, only the merged properties are written; the certificate
  // file already holds the same bytes.
  if (disposition != CERT_STORE_ADD_USE_EXISTING || same.empty())
    WriteFileAtomic(m_path, result.base + ".cer", data->der, fileMode);
  // The new names (and the copies a replacement removed) reach the disk before
  // the caller is told the certificate is stored.
  SyncFolder(m_path);
  return result;
}

bool StoreFolder::Holds(const std::array<BYTE, 20>& sha1) const {
  const std::string thumb = Hex40(sha1);
  // Reads the listing without taking the folder's lock; a copy under any suffix counts.
  for (const std::string& base : ListBases(m_path))
    if (base.compare(0, 40, thumb) == 0) return true;
  return false;
}

void StoreFolder::WriteProperties(const std::string& base, const Properties& props) const {
  if (!ValidBase(base)) Fail(kInvalidArg);
  const mode_t fileMode = m_shared ? 0644 : 0600;
  FolderLock lock(m_path, true, fileMode);  // guards the folder's files against all others
  struct stat st {};
  // Checked under the exclusive lock, so a Delete from another thread or process cannot come
  // between the check and the write and leave a .props file with no certificate.
  if (::stat((m_path + "/" + base + ".cer").c_str(), &st) != 0) return;  // deleted meanwhile
  WriteFileAtomic(m_path, base + ".props", AsBytes(props.Serialize()), fileMode);
  SyncFolder(m_path);
}

void StoreFolder::Delete(const std::string& base) const {
  if (!ValidBase(base)) Fail(kInvalidArg);
  // Guards the folder's files against every other reader and writer.
  FolderLock lock(m_path, true, m_shared ? 0644 : 0600);
  // The .cer file goes first: once it is gone the entry no longer lists, and a failure here leaves
  // both files in place. The .props unlink result is ignored.
  if (::unlink((m_path + "/" + base + ".cer").c_str()) != 0) {
    if (errno == ENOENT) Fail(CRYPT_E_NOT_FOUND);
    Fail(errno == EACCES ? ERROR_ACCESS_DENIED : CRYPT_E_FILE_ERROR);
  }
  ::unlink((m_path + "/" + base + ".props").c_str());
  SyncFolder(m_path);
}

std::string UserStoreBase() {
  // Looks in order at VEXA_CERT_STORE_DIR as given, then XDG_DATA_HOME if absolute ("/x" gives
  // "/x/vexa/certs", and a relative value is ignored), then HOME, then the user's password entry.
  std::string dir = EnvOr("VEXA_CERT_STORE_DIR");
  if (!dir.empty()) return dir;
  dir = EnvOr("XDG_DATA_HOME");
  if (!dir.empty() && dir[0] == '/') return dir + "/vexa/certs";
  std::string home = EnvOr("HOME");
  if (home.empty()) {
    struct passwd pw {};
    struct passwd* res = nullptr;
    // getpwuid_r keeps the entry's strings in buf; if no home is found by any route, the call ends
    // with CRYPT_E_FILE_ERROR.
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_dir != nullptr)
      home = res->pw_dir;
  }
  if (home.empty()) Fail(CRYPT_E_FILE_ERROR);
  return home + "/.local/share/vexa/certs";
}

std::string MachineStoreBase() {
  std::string dir = EnvOr("VEXA_MACHINE_CERT_STORE_DIR");
  if (!dir.empty()) return dir;
  std::string reg = RegistryFilePath(HKEY_LOCAL_MACHINE);
  const size_t slash = reg.rfind('/');
  // Adds "certs" to the folder of the machine's registry file: "/d/reg" gives "/d/certs", and a
  // bare file name gives "./certs".
  const std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : reg.substr(0, slash);
  return folder + "/certs";
}

std::string SystemStoreFolder(DWORD location, const std::string& name) {
  // Allows only 1 to 64 ASCII letters and digits, so the name is a single path component. It is
  // upper-cased, so "my" and "My" open the same "MY" folder.
  if (name.empty() || name.size() > 64) Fail(kInvalidArg);
  std::string upper;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) Fail(kInvalidArg);
    upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  switch (location) {
    case CERT_SYSTEM_STORE_CURRENT_USER:
      return UserStoreBase() + "/" + upper;
    case CERT_SYSTEM_STORE_LOCAL_MACHINE:
      return MachineStoreBase() + "/" + upper;
    default:
      Fail(kInvalidArg);
  }
}

}  // namespace vexa::capicert
