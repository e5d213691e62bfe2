// The engine's side of the library barrier (vexa/platform/boundary.h) around the
// body of every exported kernel method: an engine that did not start refuses at
// once with ERR_GENERIC, and no exception leaves the library (ERR_MEMORY, also
// for std::bad_alloc). The traced form writes "IN  -> <method>" and
// "OUT -> <method>" (with " - <error name>" on failure) at level 1.
#pragma once

#include <cstdint>
#include <utility>

#include "vexa/kernel/status.h"
#include "vexa/platform/boundary.h"
#include "vexa/platform/module.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel {

// The module name the engine's start and stop hooks run under.
inline constexpr char kKernelModule[] = "vexakernel";

// Writes, once per process, why calls are refused (standard error and trace).
void ReportUnstarted(const char* method) noexcept;

// The engine's codes for the barrier.
inline const vexa::LayerCodes<int32_t>& KernelCodes() noexcept {
  static constexpr vexa::LayerCodes<int32_t> codes{
      .module = kKernelModule,
      .notStarted = CObjDefs::ERR_GENERIC,
      .outOfMemory = CObjDefs::ERR_MEMORY,
      .otherException = CObjDefs::ERR_MEMORY,
      .trace = &::Trace,
      .traceLevel = 1,
      .name = &KernelStatusName,
      .refused = &ReportUnstarted,
      // The engine works only between its start and its stop: also a process in
      // which its start never ran (a test program that did not start it) is
      // refused.
      .requireStart = true,
  };
  return codes;
}

// Runs body and returns its result; ERR_GENERIC at once when the engine is not
// started, ERR_MEMORY when body throws. method names the call for the trace
// ("CSlots::LoadSlots"). Lower-layer codes inside body go through ToKernelStatus.
template <class F>
int32_t Guarded(const char* method, F&& body) noexcept {
  return vexa::Boundary(KernelCodes(), method, [&]() -> int32_t { return static_cast<int32_t>(body()); });
}

// As Guarded, and traces the entry and the exit (see the top).
template <class F>
int32_t GuardedTraced(const char* method, F&& body) noexcept {
  return vexa::BoundaryTraced(KernelCodes(), method,
                              [&]() -> int32_t { return static_cast<int32_t>(body()); });
}

// As Guarded, for methods with another result type (BOOL, HRESULT, an answer):
// notStarted when the engine did not start, onException when body throws.
template <class R, class F>
R GuardedAs(const char* method, R notStarted, R onException, F&& body) noexcept {
  const vexa::LayerCodes<R> codes{
      .module = kKernelModule,
      .notStarted = notStarted,
      .outOfMemory = onException,
      .otherException = onException,
      .trace = &::Trace,
      .traceLevel = 1,
      .name = nullptr,
      .refused = &ReportUnstarted,
      .requireStart = true,
  };
  return vexa::Boundary(codes, method, [&]() -> R { return body(); });
}

}  // namespace vexa::kernel
