// The never-destroyed holder.
#pragma once

#include <new>
#include <utility>

namespace vexa {

// A process-wide object that is built on first use and never destroyed. Stop
// hooks run after the C++ destructors of the library's other globals have run at
// process exit, so state that a stop hook uses (the trace, the configuration)
// must outlive them.
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (m_storage) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(m_storage)); }
  T* operator->() noexcept { return &**this; }

 private:
  alignas(T) unsigned char m_storage[sizeof(T)];
};

}  // namespace vexa
