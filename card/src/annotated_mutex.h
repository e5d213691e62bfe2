// A std::mutex that clang's thread-safety analysis (-Wthread-safety) knows as a
// capability, and its scoped lock, which also serves condition-variable waits.
// Data a mutex guards are declared GUARDED_BY it; functions that expect it held
// are declared REQUIRES it (vexa/platform/thread_annotations.h).
#pragma once

#include <mutex>

#include "vexa/platform/thread_annotations.h"

namespace vexa::card {

class CAPABILITY("mutex") AnnotatedMutex {
 public:
  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }
  std::mutex& native() noexcept { return m_mutex; }

 private:
  std::mutex m_mutex;
};

// Holds the mutex for its scope. Unique() is the std::unique_lock for a
// condition variable's wait (which releases and takes the mutex back before it
// returns, so the analysis may go on seeing it held).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(AnnotatedMutex& m) ACQUIRE(m) : m_lock(m.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  std::unique_lock<std::mutex>& Unique() noexcept { return m_lock; }

 private:
  std::unique_lock<std::mutex> m_lock;
};

}  // namespace vexa::card
