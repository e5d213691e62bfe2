// The lock type of the services library: a plain mutex that clang's
// thread-safety analysis knows as a capability, and its scoped holder, so that
// a clang build with -Wthread-safety checks that guarded data is touched only
// under its lock.
#pragma once

#include <mutex>

#include "vexa/platform/thread_annotations.h"

namespace vexa::capi {

class CAPABILITY("mutex") Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void lock() ACQUIRE() { m_mu.lock(); }
  void unlock() RELEASE() { m_mu.unlock(); }

 private:
  std::mutex m_mu;
};

// Holds a lock for its scope.
class SCOPED_CAPABILITY Hold {
 public:
  explicit Hold(Lock& l) ACQUIRE(l) : m_l(l) { m_l.lock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() RELEASE() { m_l.unlock(); }

 private:
  Lock& m_l;
};

}  // namespace vexa::capi
