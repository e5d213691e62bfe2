// The barrier's name for a result in the trace. Kept apart from the start hooks
// (library_start.cpp): every operation refers to it, and a static test program
// that pulled in the hooks with it would open and close the card library's
// trace around the test's own.
#include "card_boundary.h"

#include <cstdio>

namespace vexa::card {

const char* ResultText(LONG rc) noexcept {
  thread_local char text[24];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(static_cast<DWORD>(rc)));
  return text;
}

}  // namespace vexa::card
