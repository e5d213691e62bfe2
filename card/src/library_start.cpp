// Start and stop of the card access library, through the module hooks: its own
// trace file "vexacard.log" (in the trace folder), level from HKLM value
// "vexacard". Once the stop has begun, the library's barrier (card_boundary.h)
// refuses every operation but the release ones with SCARD_E_SERVICE_STOPPED.
//
// Nothing else lives in this file, so that a static test program (which links
// only the objects it refers to) does not run these hooks: there the library
// never registers and its barrier admits every call.
#include "vexa/platform/module.h"
#include "vexa/platform/trace.h"

namespace {

// Tracing is optional: a trace that cannot be opened leaves the library started.
int CardLibraryStart() {
  TraceOpen(vexa::TraceFilePath("vexacard.log").c_str(), "vexacard", 4);
  return 0;
}

void CardLibraryStop() { TraceClose(); }

}  // namespace

VEXA_MODULE_HOOKS("vexacard", CardLibraryStart, CardLibraryStop)
