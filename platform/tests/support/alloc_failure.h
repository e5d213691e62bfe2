// Test support: makes memory run out on demand. Include it in exactly ONE source
// file of a test program: it replaces the program's global operator new (and the
// matching delete), which then throws std::bad_alloc while a FailAllocations
// guard is alive on any thread.
//
//   {
//     vexa::test::FailAllocations oom;
//     EXPECT_EQ(obj.Method(...), LAYER_OUT_OF_MEMORY);   // no gtest call inside
//   }
//
// Keep the guarded region to the call under test: gtest allocates too.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace vexa::test {

inline std::atomic<bool> g_failAllocations{false};
inline std::atomic<unsigned long> g_failedAllocations{0};

class FailAllocations {
 public:
  FailAllocations() noexcept { g_failAllocations.store(true); }
  ~FailAllocations() { g_failAllocations.store(false); }
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;
};

}  // namespace vexa::test

// Every plain (not over-aligned) form is replaced, so that memory is always
// taken with malloc and given back with free whichever form a library uses
// (a sanitizer's own forms would otherwise pair with ours and report a
// mismatch). Not inlined: GCC would otherwise pair the inlined free() with a
// new-expression and warn of a mismatch.
namespace vexa::test::detail {
inline void* Allocate(std::size_t n) {
  if (g_failAllocations.load(std::memory_order_relaxed)) {
    g_failedAllocations.fetch_add(1);
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace vexa::test::detail

__attribute__((noinline)) void* operator new(std::size_t n) { return vexa::test::detail::Allocate(n); }
__attribute__((noinline)) void* operator new[](std::size_t n) { return vexa::test::detail::Allocate(n); }
__attribute__((noinline)) void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return vexa::test::detail::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
__attribute__((noinline)) void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return vexa::test::detail::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
