// The barrier of the registration entry points: HRESULT results, refused in an
// engine that did not start, traced at level 1.
#pragma once

#include "kernel_guard.h"
#include "vexa/platform/boundary.h"
#include "vexa/platform/wintypes.h"

namespace vexa::kernel::registration {

inline const vexa::LayerCodes<HRESULT>& RegistrationCodes() noexcept {
  static constexpr vexa::LayerCodes<HRESULT> codes{
      .module = kKernelModule,
      .notStarted = E_FAIL,
      .outOfMemory = E_OUTOFMEMORY,
      .otherException = E_OUTOFMEMORY,
      .trace = &::Trace,
      .traceLevel = 1,
      .name = nullptr,
      .refused = &ReportUnstarted,
      .requireStart = true,
  };
  return codes;
}

}  // namespace vexa::kernel::registration
