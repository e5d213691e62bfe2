// Start and stop of the card access library, through the module hooks: its own
// trace file "vexacard.log" (in the trace folder), level from HKLM value
// "vexacard". Once the stop has begun, the library's barrier (card_boundary.h)
// refuses every operation but the release ones with SCARD_E_SERVICE_STOPPED.
#include <cstdio>

#include "card_boundary.h"
#include "vexa/platform/module.h"
#include "vexa/platform/trace.h"

namespace vexa::card {

const char* ResultText(LONG rc) noexcept {
  thread_local char text[24];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(static_cast<DWORD>(rc)));
  return text;
}

}  // namespace vexa::card

namespace {

// Tracing is optional: a trace that cannot be opened leaves the library started.
int CardLibraryStart() {
  TraceOpen(vexa::TraceFilePath("vexacard.log").c_str(), "vexacard", 4);
  return 0;
}

void CardLibraryStop() { TraceClose(); }

}  // namespace

VEXA_MODULE_HOOKS("vexacard", CardLibraryStart, CardLibraryStop)
