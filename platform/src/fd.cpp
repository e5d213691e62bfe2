// File-descriptor owner and whole reads and writes.
#include "vexa/platform/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vexa {

// Retries open while it fails with EINTR and always adds O_CLOEXEC; any other failure gives an
// empty owner with open's errno.
UniqueFd UniqueFd::Open(const char* path, int flags, mode_t mode) noexcept {
  if (path == nullptr) {
    errno = EINVAL;
    return UniqueFd();
  }
  for (;;) {
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return UniqueFd();
  }
}

// Closing is skipped when fd is the one already held, so resetting to the same value keeps it
// open; errno is restored so the close never hides a caller's earlier error.
void UniqueFd::reset(int fd) noexcept {
  if (m_fd >= 0 && m_fd != fd) {
    const int saved = errno;
    ::close(m_fd);  // the descriptor is gone even when close reports EINTR
    errno = saved;
  }
  m_fd = fd;
}

int UniqueFd::close() noexcept {
  if (m_fd < 0) return 0;
  // The descriptor is dropped even when close fails, so it is never closed twice.
  const int rc = ::close(m_fd);
  m_fd = -1;
  return rc;
}

bool PathSize(const char* path, std::uint64_t& size) noexcept {
  struct stat st {};
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (::stat(path, &st) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool RegularFileSize(int fd, std::uint64_t& size) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Non-regular files, such as pipes, fail with EINVAL.
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t n) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero-byte write would otherwise loop forever, so it is reported as EIO.
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

ssize_t ReadSome(int fd, void* buf, std::size_t n) noexcept {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    // Only EINTR is retried.
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace vexa
