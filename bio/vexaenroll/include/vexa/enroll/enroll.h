// The enrolment wizard library (libvexaenroll.so): enrols one fingerprint for a
// biometric card with the BioMatch library, through the "Enrollment Wizard".
//
// Loading the library installs EnrollEx and EnrollFree as the biometric
// library's enrolment hook (vexa/bio/enroll_hook.h); unloading it removes the
// hook.
#pragma once

#include "vexa/platform/export.h"

extern "C" {

// Enrols one finger for the card behind hCard (a PC/SC card handle): opens the
// BioMatch library and a session on the card, shows the wizard modally and
// closes both again.
//
// Returns
//   0  the user finished: *reference / *referenceLen hold the reference
//      template, *propData / *propDataLen the proprietary data, both in
//      buffers the caller hands back to EnrollFree;
//   6  the BioMatch library or a session on the card could not be opened (no
//      window is shown);
//   2  the user cancelled, or no window can be shown (no display, or the
//      process runs a Qt application without widgets);
//   5  an argument is null;
//   1  out of memory;
//   any other value: the BioMatch library's code from the enrolment sequence.
// On every result but 0 the four outputs are null and 0.
//
// Windows: when the process has no QApplication, EnrollEx makes one on the
// calling thread for the call (QT_QPA_PLATFORM and DISPLAY are honoured) and
// destroys it before it returns. When the process has one, the wizard runs on
// its GUI thread: a caller on another thread waits for it, and gets 2 when the
// GUI thread does not take the wizard up within 10 seconds (its event loop does
// not run).
VEXA_API long EnrollEx(unsigned long hCard, unsigned char** reference, unsigned long* referenceLen,
                       unsigned char** propData, unsigned long* propDataLen);

// Wipes and frees a buffer returned by EnrollEx (len: its length). Null is
// ignored.
VEXA_API void EnrollFree(unsigned char* buffer, unsigned long len);
}
