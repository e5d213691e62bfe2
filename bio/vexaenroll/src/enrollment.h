// One enrolment as EnrollEx runs it: the BioMatch library and a session on the
// card, the wizard shown modally (with a QApplication made for the call when
// the process has none), then the session and the library closed again, after
// every thread of the wizard has been joined.
#pragma once

#include "vexa/platform/secure.h"

namespace vexa::enroll {

// The session's wait for the sensor when it is opened, in milliseconds.
inline constexpr unsigned long kSessionWaitMs = 200;
// How long a caller off the GUI thread waits for the GUI thread to take the
// wizard up.
inline constexpr int kGuiThreadWaitMs = 10000;

// 0 with the reference template and the proprietary data; 6 when the library
// or the session cannot be opened; 2 when the user cancels or no window can be
// shown; else the library's code (see vexa/enroll/enroll.h).
long RunEnrollment(unsigned long hCard, vexa::SecureBytes& reference, vexa::SecureBytes& propData);

// Whether this process can show a window when it has no QApplication yet: an
// offscreen or minimal platform, or a display that answers.
bool CanShowWindows();

// The number of wizards shown in this process so far (tests: "no window").
int WizardsShown();

}  // namespace vexa::enroll
