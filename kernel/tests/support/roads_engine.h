// The engine as an application sees it, for the end-to-end card tests of the
// roads (two client processes, several readers, saves): the shared card-test
// pieces of card_engine.h under the roads names, and the second process's side.
#pragma once

#include "card_engine.h"

namespace roads {

using namespace card_engine;

// The second client process's side (run by a test case that the test program
// runs again through RunSelf; it does nothing without ROADS_ROLE). It starts
// the engine, loads the slots and attaches the reader ROADS_READER, then
// writes to the file ROADS_OUT, one line each:
//   attach RC
//   cert LABEL / data LABEL     every certificate and data object of the slot
//   der HEX                      role "read": the certificate labelled ROADS_LABEL
// Returns false when the role could not run (the reason on stderr).
bool RunChildRole();

}  // namespace roads
