// The exception barrier of every library: each exported function runs its body
// through Boundary (or BoundaryTraced), so that
//   - a library whose start failed (or whose stop has begun) refuses at once
//     with the layer's "not started" code,
//   - std::bad_alloc becomes the layer's "out of memory" code,
//   - any other exception becomes the layer's "other exception" code,
// and no exception leaves the library. Where the layer traces, the exception
// is traced, and BoundaryTraced writes "IN  -> <method>" on entry and
// "OUT -> <method>" on exit (" - <code name>" appended on failure).
//
// Header-only: the ASN.1 library, which links no platform code, uses it too
// (without a trace routine).
//
// A layer declares its codes once:
//
//   inline constexpr vexa::LayerCodes<long> kCryptoCodes{
//       .module = "vexacrypt", .notStarted = RSA_ERR_NOT_AVAILABLE,
//       .outOfMemory = RSA_ERR_MEMORY, .otherException = RSA_ERR_MEMORY};
//
//   long CRSA::Sign(...) {
//     return vexa::Boundary(kCryptoCodes, "CRSA::Sign", [&]() -> long { ... });
//   }
//
// "Not started" is asked per module name (ModuleAdmits in module.h): a module
// that never registered (its hooks were dropped from a static test program) is
// admitted; a registered one must have started. With requireStart, the module
// must have started in any case (ModuleStarted).
//
// The body returns the layer's code R, a vexa::Result<R>, or nothing (success,
// R{}). A body returning bool is refused at compile time unless R is bool: a
// bool that silently becomes 1 is a wrong code.
#pragma once

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "vexa/platform/module.h"

namespace vexa {

// A layer's result code that cannot silently become a bool or an integer: ask
// ok() or code(). Success is the code R{} (0) in every layer.
template <class R>
class [[nodiscard]] Result {
 public:
  using code_type = R;
  constexpr explicit Result(R code) noexcept : m_code(code) {}
  static constexpr Result Ok() noexcept { return Result(R{}); }
  [[nodiscard]] constexpr bool ok() const noexcept { return m_code == R{}; }
  [[nodiscard]] constexpr R code() const noexcept { return m_code; }
  // No `if (result)`: it would read a failure code as "true".
  explicit operator bool() const = delete;
  friend constexpr bool operator==(const Result&, const Result&) noexcept = default;

 private:
  R m_code;
};

// The layer's trace routine (::Trace of vexa/platform/trace.h) and the function
// that names a failure code for the OUT line.
using BoundaryTraceFn = int (*)(int level, const char* format, ...);
using BoundaryRefusedFn = void (*)(const char* method) noexcept;

template <class R>
struct LayerCodes {
  const char* module = nullptr;  // the module name its hooks register ("vexacrypt")
  R notStarted{};                // returned at once when the module is refused
  R outOfMemory{};               // the body threw std::bad_alloc
  R otherException{};            // the body threw anything else
  BoundaryTraceFn trace = nullptr;  // the layer's trace routine; nullptr: no trace
  int traceLevel = 1;               // level of the exception and IN/OUT lines
  const char* (*name)(R) = nullptr;  // names a failure code in the trace (optional)
  BoundaryRefusedFn refused = nullptr;  // told of each refused call (optional)
  // true: a module that never registered is refused too (a layer that cannot
  // work without its start, as the engine without its configuration); false:
  // only a registered module that is not started is refused (see the top).
  bool requireStart = false;
};

namespace boundary_detail {

template <class T>
struct IsResult : std::false_type {};
template <class R>
struct IsResult<Result<R>> : std::true_type {};

template <class R>
void TraceException(const LayerCodes<R>& codes, const char* method, const char* what, R rc) noexcept {
  if (codes.trace == nullptr) return;
  if (codes.name != nullptr)
    codes.trace(codes.traceLevel, "%s - exception: %s - %s\n", method, what, codes.name(rc));
  else
    codes.trace(codes.traceLevel, "%s - exception: %s\n", method, what);
}

}  // namespace boundary_detail

// Runs body behind the layer's barrier and returns its code (see the top).
template <class R, class F>
R Boundary(const LayerCodes<R>& codes, const char* method, F&& body) noexcept {
  using T = std::remove_cvref_t<std::invoke_result_t<F&>>;
  static_assert(std::is_void_v<T> || boundary_detail::IsResult<T>::value || !std::is_same_v<T, bool> ||
                    std::is_same_v<R, bool>,
                "the body returns the layer's code, not bool");
  if (codes.requireStart ? !ModuleStarted(codes.module) : !ModuleAdmits(codes.module)) {
    if (codes.refused != nullptr) codes.refused(method);
    return codes.notStarted;
  }
  try {
    if constexpr (std::is_void_v<T>) {
      body();
      return R{};
    } else if constexpr (boundary_detail::IsResult<T>::value) {
      static_assert(std::is_same_v<typename T::code_type, R>, "the body's Result is another layer's");
      return body().code();
    } else {
      return static_cast<R>(body());
    }
  } catch (const std::bad_alloc&) {
    boundary_detail::TraceException(codes, method, "out of memory", codes.outOfMemory);
    return codes.outOfMemory;
  } catch (const std::exception& e) {
    boundary_detail::TraceException(codes, method, e.what(), codes.otherException);
    return codes.otherException;
  } catch (...) {
    boundary_detail::TraceException(codes, method, "unknown exception", codes.otherException);
    return codes.otherException;
  }
}

// As Boundary, and traces "IN  -> <method>" on entry and "OUT -> <method>" on
// exit, with " - <code name>" (or " - <code>" without a name function) when the
// code is not R{}. Without a trace routine it is Boundary.
template <class R, class F>
R BoundaryTraced(const LayerCodes<R>& codes, const char* method, F&& body) noexcept {
  if (codes.trace != nullptr) codes.trace(codes.traceLevel, "IN  -> %s\n", method);
  const R rc = Boundary(codes, method, std::forward<F>(body));
  if (codes.trace != nullptr) {
    if (rc == R{})
      codes.trace(codes.traceLevel, "OUT -> %s\n", method);
    else if (codes.name != nullptr)
      codes.trace(codes.traceLevel, "OUT -> %s - %s\n", method, codes.name(rc));
    else
      codes.trace(codes.traceLevel, "OUT -> %s - %lld\n", method, static_cast<long long>(rc));
  }
  return rc;
}

}  // namespace vexa
