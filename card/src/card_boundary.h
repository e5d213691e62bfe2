// The exception barrier of the card access library (vexa/platform/boundary.h):
// every exported operation runs its body through it, so that no exception
// leaves the library and each is mapped one way only:
//   - std::bad_alloc            -> SCARD_E_NO_MEMORY,
//   - any other exception       -> SCARD_F_UNKNOWN_ERROR,
//   - the library not started (its stop has begun, or its start failed)
//                               -> SCARD_E_SERVICE_STOPPED, at once.
// Release operations (ExitRM, Disconnect, UnlockSC, StopCardMonitoring) use
// kCardReleaseCodes: never refused, so that whoever stops after this library
// can still release what it holds.
#pragma once

#include <PCSC/winscard.h>

#include <utility>

#include "vexa/platform/boundary.h"
#include "vexa/platform/trace.h"

namespace vexa::card {

inline constexpr const char* kCardModule = "vexacard";

// "0x%08lX" of a result (the form of the trace's OUT lines), in a per-thread buffer.
const char* ResultText(LONG rc) noexcept;

inline constexpr vexa::LayerCodes<LONG> kCardCodes{.module = kCardModule,
                                                   .notStarted = SCARD_E_SERVICE_STOPPED,
                                                   .outOfMemory = SCARD_E_NO_MEMORY,
                                                   .otherException = SCARD_F_UNKNOWN_ERROR,
                                                   .trace = &::Trace,
                                                   .traceLevel = 1,
                                                   .name = &ResultText};

inline constexpr vexa::LayerCodes<LONG> kCardReleaseCodes{.module = nullptr,
                                                          .notStarted = SCARD_E_SERVICE_STOPPED,
                                                          .outOfMemory = SCARD_E_NO_MEMORY,
                                                          .otherException = SCARD_F_UNKNOWN_ERROR,
                                                          .trace = &::Trace,
                                                          .traceLevel = 1,
                                                          .name = &ResultText};

// An operation without entry and exit lines in the trace.
template <class F>
LONG Guarded(const char* method, F&& body) noexcept {
  return vexa::Boundary(kCardCodes, method, std::forward<F>(body));
}

// An exported operation with its entry and exit lines in the trace.
template <class F>
LONG Run(const char* method, F&& body) noexcept {
  return vexa::BoundaryTraced(kCardCodes, method, std::forward<F>(body));
}

}  // namespace vexa::card
