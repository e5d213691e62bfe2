// The control file of the simulated sensor: what a person or a test puts on
// the sensor. Read again for every frame, so that it can change while a
// capture waits (write a temporary file and rename it over the old one).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "format.h"

namespace vexa::biosim {

struct Control {
  int finger = -1;  // 0..9, -1 none
  std::string person = "default";
  long quality = 100;        // 0..127
  unsigned edges = kEdgesAll;  // kEdge* bits
  long sensors = 1;          // 0..16
  long frameMs = 30;         // 1..5000
  std::optional<long> score;  // forces pb_verify's score (0..255)
  std::map<std::string, long> fail;  // exported function name -> forced result

  // The forced result of a function, if any (a forced 0 is no forcing).
  std::optional<long> Failure(const char* function) const;
  // What the sensor shows now (frame contents).
  void Frame(FrameInfo& out) const;
};

// The control file's path: $VEXA_BIOSIM_CONTROL, else
// $XDG_CONFIG_HOME/vexa/biosim, else ~/.config/vexa/biosim; empty when none can
// be made.
std::string ControlPath();

// Reads the control file. A missing or unreadable file gives the defaults with
// no finger; a line that cannot be understood is ignored.
Control ReadControl();

// Parses control file text (exposed for the tests of the parser).
Control ParseControl(const std::string& text);

}  // namespace vexa::biosim
