// A file-descriptor owner and whole reads and writes that survive signals
// (EINTR) and short transfers. Every layer opens and writes files through these.
#pragma once

#include <sys/types.h>

#include <cerrno>

#include <cstddef>
#include <cstdint>
#include <span>

#include "vexa/platform/scope_wipe.h"

namespace vexa {

// Owns one file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : m_fd(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // open(2) with O_CLOEXEC added, retried on EINTR. Invalid (errno set) on failure.
  static UniqueFd Open(const char* path, int flags, mode_t mode = 0) noexcept;

  int get() const noexcept { return m_fd; }
  bool valid() const noexcept { return m_fd >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds fd.
  void reset(int fd = -1) noexcept;
  // Closes now and reports the outcome of close(2) (0; -1 with errno: a write
  // may have been lost). Closing an invalid owner gives 0.
  int close() noexcept;

 private:
  int m_fd = -1;
};

// The size of the file at path (stat(2), following links). False (errno set)
// when there is no such file.
bool PathSize(const char* path, std::uint64_t& size) noexcept;
// The size of the open file fd when it is a regular file; false (errno set)
// otherwise (a folder, a pipe, a device).
bool RegularFileSize(int fd, std::uint64_t& size) noexcept;

// Writes all n bytes, retrying on EINTR and after short writes. False (errno
// set) on error.
bool WriteAll(int fd, const void* data, std::size_t n) noexcept;
inline bool WriteAll(int fd, std::span<const std::uint8_t> data) noexcept {
  return WriteAll(fd, data.data(), data.size());
}

// One read(2), retried on EINTR: bytes read, 0 at end of file, -1 (errno set).
ssize_t ReadSome(int fd, void* buf, std::size_t n) noexcept;

// Reads until end of file, appending to out (a byte container: std::vector,
// SecureBytes, std::string). The read buffer is wiped (the file may hold a
// secret). False on a read error or when more than maxSize bytes would be
// read (errno EFBIG); out then holds what was read so far. Throws what out's
// growth throws.
template <class Container>
bool ReadAll(int fd, Container& out, std::size_t maxSize = static_cast<std::size_t>(-1)) {
  unsigned char chunk[4096];
  ScopeWipe wipe(chunk, sizeof chunk);
  for (;;) {
    const ssize_t n = ReadSome(fd, chunk, sizeof chunk);
    if (n < 0) return false;
    if (n == 0) return true;
    if (static_cast<std::size_t>(n) > maxSize - out.size()) {
      errno = EFBIG;
      return false;
    }
    out.insert(out.end(), chunk, chunk + n);
  }
}

}  // namespace vexa
