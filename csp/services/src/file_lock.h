// A bounded wait for a lock on a lock file. Another process that holds a key
// folder's or a certificate store's lock file and never lets go (stopped,
// hung) must not hang every caller of the services: the lock is tried until
// the bound runs out, and the caller then reports a file error.
#pragma once

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace vexa::capi {

// How long a caller waits for another process's lock on a lock file.
inline constexpr std::chrono::seconds kFileLockWait{10};

// Takes the lock (LOCK_EX or LOCK_SH) on fd within kFileLockWait; false when
// the bound ran out or the lock cannot be taken.
inline bool LockFileBounded(int fd, int operation) {
  const auto deadline = std::chrono::steady_clock::now() + kFileLockWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

}  // namespace vexa::capi
