// The boundary of every exported function of the simulated sensor: a forced
// result from the control file first, then the work; nothing thrown leaves.
#pragma once

#include <new>

#include "control.h"

namespace vexa::biosim {

// Runs body(control) unless the control file forces a result for function.
// Any exception becomes memoryCode (the library's memory error).
template <class Body>
long Guard(const char* function, long memoryCode, Body&& body) noexcept {
  try {
    Control control = ReadControl();
    if (auto forced = control.Failure(function)) return *forced;
    return body(control);
  } catch (...) {
    return memoryCode;
  }
}

}  // namespace vexa::biosim
