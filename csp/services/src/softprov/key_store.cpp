/*
 * Keeps each key container as one file in a per-user folder and always reads or rewrites the file
 * whole. KeyFolder finds or makes the folder on every call. The writers (CreateContainer,
 * DeleteContainer, StoreKey) take the folder's lock first and change files only by rename or
 * unlink. Readers open files without the lock, and because a file is only replaced by rename, a
 * reader sees either the whole old content or the whole new one. ParseContainerFile and
 * FormatContainerFile are the two halves of the file format. StoreKey is a read-modify-write that
 * holds the lock across both halves.
 */
#include "softprov/key_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "capi_error.h"
#include "file_lock.h"
#include "vexa/platform/hex.h"

namespace vexa::capi::soft {
namespace {

constexpr std::string_view kMagic = "VXKEYS1\n";
constexpr std::string_view kSuffix = ".key";
// Files larger than 1 MiB are refused as malformed before any byte is read, so a bad file cannot
// make ReadFile allocate without bound.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Owns one descriptor and closes it on every exit path. release hands the descriptor over so that
// WriteFileAtomic can close it itself and check the result.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const noexcept { return m_fd; }
  int release() noexcept { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

// Makes a folder with mode 0700, or checks the one that is there: a folder (not
// a link) of this user, narrowed to 0700.
void EnsureFolder(const std::string& path) {
  // EEXIST is not an error here. The lstat below then checks whatever entry is there, which may be
  // a file or a link rather than a folder.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) Fail(NTE_FAIL);
  struct stat st{};
  // lstat does not follow links, so a symbolic link to a folder fails the S_ISDIR check. A folder
  // owned by another user is refused even when it is readable.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) Fail(NTE_FAIL);
  // Any group or other permission bit is cleared. If chmod fails, the call fails rather than keep
  // a folder with a wider mode.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) Fail(NTE_FAIL);
}

// Holds the folder's lock file locked (exclusive) for its lifetime.
class FolderLock {
 public:
  // O_NOFOLLOW refuses a ".lock" entry that is a symbolic link. O_CREAT makes the file on first
  // use.
  explicit FolderLock(const std::string& folder)
      : m_fd(::open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (m_fd.get() < 0) Fail(NTE_FAIL);
    // If the lock is not obtained within kFileLockWait, the call fails with NTE_FAIL instead of
    // waiting on a stuck process.
    if (!LockFileBounded(m_fd.get(), LOCK_EX)) Fail(NTE_FAIL);
  }  // the lock goes with the descriptor

 private:
  Fd m_fd;
};

// Only hex text reaches the path, so a container name containing "/" or ".." cannot name a file
// outside the folder.
std::string PathOf(const std::string& folder, const std::string& container) {
  return folder + "/" + ContainerFileName(container);
}

// The file's bytes; false when it does not exist.
bool ReadFile(const std::string& path, SecureBytes& out) {
  // With O_NOFOLLOW, a link in place of the file fails to open and is reported as NTE_BAD_KEYSET.
  // Only ENOENT maps to false, so callers can tell a missing container from a broken one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    Fail(NTE_BAD_KEYSET);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::size_t>(st.st_size) > kMaxFileSize)
    Fail(NTE_BAD_KEYSET);
  // A SecureBytes buffer is used so that the key bytes read here are wiped when it goes.
  out.assign(static_cast<std::size_t>(st.st_size), 0);  // sized once: no grown copies
  std::size_t got = 0;
  // Short reads are resumed. A read returning 0 before the stat size is reached (the file shrank
  // meanwhile), or any error other than EINTR, fails as NTE_BAD_KEYSET.
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(NTE_BAD_KEYSET);
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes content as the file at path: temporary file, sync, rename, sync of
// the folder.
void WriteFileAtomic(const std::string& folder, const std::string& path, const SecureBytes& content) {
  // The temporary file sits in the target's own folder, so the rename stays within one file system
  // and replaces the target in one step.
  std::string tmpl = folder + "/.tmp-XXXXXX";
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) Fail(NTE_FAIL);
  // The mode is set explicitly to 0600. A failure here goes through the same cleanup as a failed
  // write.
  bool ok = ::fchmod(fd.get(), 0600) == 0;
  std::size_t put = 0;
  while (ok && put < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + put, content.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else put += static_cast<std::size_t>(n);
  }
  // The data is synced before the rename, so after a crash the name points at either the old
  // content or the complete new content.
  ok = ok && ::fsync(fd.get()) == 0;
  // close runs even after an earlier failure, and release stops Fd from closing the descriptor a
  // second time. An error from close counts as a failure too.
  ok = ::close(fd.release()) == 0 && ok;
  // On any failure the temporary file is unlinked, and the old container file is left as it was.
  if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) {
    ::unlink(tmpl.c_str());
    Fail(NTE_FAIL);
  }
  // Syncing the folder makes the rename itself durable. A failure to open or sync the folder is
  // ignored, since the file is already in place by then.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// Writes v into four bytes starting at position at, least significant byte first; the caller must
// have sized out beforehand. GetLe32 below reads the same order back.
void PutLe32(SecureBytes& out, std::size_t at, DWORD v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<BYTE>(v >> (8 * i));
}
DWORD GetLe32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}

// A missing file and an unparsable one both become NTE_BAD_KEYSET.
std::vector<StoredKey> LoadFrom(const std::string& path) {
  SecureBytes content;
  if (!ReadFile(path, content)) Fail(NTE_BAD_KEYSET);
  std::vector<StoredKey> keys;
  if (!ParseContainerFile(content, keys)) Fail(NTE_BAD_KEYSET);
  return keys;
}

}  // namespace

// Order of choice: a non-empty VEXA_KEYS_DIR is used as given, even if it is relative;
// XDG_DATA_HOME is used only when it is an absolute path; otherwise HOME is used, and it must be
// absolute. For example, HOME=/home/u with no XDG_DATA_HOME gives /home/u/.local/share/vexa/keys.
std::string KeyFolder() {
  if (const char* dir = std::getenv("VEXA_KEYS_DIR"); dir != nullptr && *dir != '\0') {
    EnsureFolder(dir);
    return dir;
  }
  std::string data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') Fail(NTE_FAIL);
    data = std::string(home) + "/.local";
    // The intermediate folders .local and share are made with mode 0700 but are not checked. Only
    // the vexa and keys folders go through EnsureFolder.
    if (::mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) Fail(NTE_FAIL);
    data += "/share";
    if (::mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) Fail(NTE_FAIL);
  }
  std::string folder = data + "/vexa";
  EnsureFolder(folder);
  folder += "/keys";
  EnsureFolder(folder);
  return folder;
}

// Each byte of the name becomes two hex characters: container "ab" gives "6162.key". The 120-byte
// name limit therefore gives at most 240 + 4 characters.
std::string ContainerFileName(const std::string& container) {
  return HexEncode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(container.data()),
                                                 container.size())) +
         std::string(kSuffix);
}

// After the 8-byte magic come records, each a 12-byte header (spec, flags, length) followed by
// length bytes of blob. The loop must end exactly at the end of the content or the file is
// refused. Every bound is checked against content.size() - at, so a huge length cannot overflow.
// Example: one record with a 3-byte blob makes a file of 8 + 12 + 3 = 23 bytes.
bool ParseContainerFile(const SecureBytes& content, std::vector<StoredKey>& keys) {
  keys.clear();
  if (content.size() < kMagic.size() || std::memcmp(content.data(), kMagic.data(), kMagic.size()) != 0)
    return false;
  std::size_t at = kMagic.size();
  while (at < content.size()) {
    if (content.size() - at < 12) return false;
    StoredKey key;
    key.spec = GetLe32(content.data() + at);
    key.flags = GetLe32(content.data() + at + 4);
    const DWORD len = GetLe32(content.data() + at + 8);
    at += 12;
    if ((key.spec != AT_KEYEXCHANGE && key.spec != AT_SIGNATURE) || len > content.size() - at) return false;
    // A second record with the same spec makes the file malformed, so each spec maps to at most
    // one key. On false, keys may still hold the records read before the fault.
    for (const StoredKey& k : keys)
      if (k.spec == key.spec) return false;
    key.blob.assign(content.begin() + static_cast<std::ptrdiff_t>(at),
                    content.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
    keys.push_back(std::move(key));
  }
  return true;
}

// The exact inverse of ParseContainerFile. An empty list gives only the 8-byte magic, which is
// what CreateContainer writes.
SecureBytes FormatContainerFile(const std::vector<StoredKey>& keys) {
  std::size_t size = kMagic.size();
  for (const StoredKey& k : keys) size += 12 + k.blob.size();
  SecureBytes out(size);  // final size at once: no grown copies left behind
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  std::size_t at = kMagic.size();
  for (const StoredKey& k : keys) {
    PutLe32(out, at, k.spec);
    PutLe32(out, at + 4, k.flags);
    PutLe32(out, at + 8, k.blob.size());
    at += 12;
    if (!k.blob.empty()) std::memcpy(out.data() + at, k.blob.data(), k.blob.size());
    at += k.blob.size();
  }
  return out;
}

// The existence check and the write happen under one folder lock, so two processes creating the
// same container cannot both succeed. lstat counts any entry, including a link, as existing.
void CreateContainer(const std::string& container) {
  const std::string folder = KeyFolder();
  FolderLock lock(folder);
  const std::string path = PathOf(folder, container);
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) Fail(NTE_EXISTS);
  WriteFileAtomic(folder, path, FormatContainerFile({}));
}

// Only ENOENT means the container is missing; any other unlink error becomes NTE_FAIL.
void DeleteContainer(const std::string& container) {
  const std::string folder = KeyFolder();
  FolderLock lock(folder);
  if (::unlink(PathOf(folder, container).c_str()) != 0) Fail(errno == ENOENT ? NTE_BAD_KEYSET : NTE_FAIL);
}

// Takes no lock and does not check the content; a regular file is enough. A link with the
// container's name counts as missing.
bool ContainerExists(const std::string& container) {
  const std::string folder = KeyFolder();
  struct stat st{};
  return ::lstat(PathOf(folder, container).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads without the folder lock, relying on writers replacing the file only by rename.
std::vector<StoredKey> LoadContainer(const std::string& container) {
  const std::string folder = KeyFolder();
  return LoadFrom(PathOf(folder, container));
}

// The load, the replacement and the write all run under one lock, so a concurrent StoreKey for the
// other spec is not lost. A missing container fails in LoadFrom with NTE_BAD_KEYSET and is not
// created.
void StoreKey(const std::string& container, StoredKey key) {
  const std::string folder = KeyFolder();
  FolderLock lock(folder);
  const std::string path = PathOf(folder, container);
  std::vector<StoredKey> keys = LoadFrom(path);
  keys.reserve(keys.size() + 1);
  auto it = std::find_if(keys.begin(), keys.end(), [&](const StoredKey& k) { return k.spec == key.spec; });
  if (it != keys.end())
    *it = std::move(key);
  else
    keys.push_back(std::move(key));
  WriteFileAtomic(folder, path, FormatContainerFile(keys));
}

// Entries not ending in .key, such as the lock file or temporary files, are ignored. Names are
// sorted by file name, which is the hex text, and then decoded. A name that does not decode,
// decodes to nothing, or holds a zero byte is skipped.
std::vector<std::string> ListContainers() {
  const std::string folder = KeyFolder();
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) Fail(NTE_FAIL);
  std::vector<std::string> files;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view file(e->d_name);
    if (file.size() <= kSuffix.size() || !file.ends_with(kSuffix)) continue;
    files.emplace_back(file);
  }
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    std::string name;
    if (HexDecode(std::string_view(file).substr(0, file.size() - kSuffix.size()), name) && !name.empty() &&
        name.find('\0') == std::string::npos)
      names.push_back(std::move(name));
  }
  return names;
}

}  // namespace vexa::capi::soft
