// The enrolment wizard as vexabio reaches it. vexabio links no GUI toolkit: the
// library or program that can show the wizard (libvexaenroll.so, or the prompt
// program) installs these two functions, and the BioMatch device's enrolment
// without a notification object calls them.
#pragma once

#include "vexa/platform/export.h"

extern "C" {

// Enrols one finger for the card behind hCard (a PC/SC card handle). 0 with the
// reference template and the proprietary data (buffers the caller hands back
// to the matching PFN_EnrollFree); 6 when the BioMatch library or a session on
// the card cannot be opened; 2 when the user cancels; any other value is the
// BioMatch library's code.
typedef long (*PFN_EnrollEx)(unsigned long hCard, unsigned char** reference,
                             unsigned long* referenceLen, unsigned char** propData,
                             unsigned long* propDataLen);
// Wipes and frees a buffer returned by PFN_EnrollEx.
typedef void (*PFN_EnrollFree)(unsigned char* buffer, unsigned long len);

// Installs the wizard (both functions, or both null to remove it). The last
// installation wins. Safe from any thread.
VEXA_API void BioSetEnrollHook(PFN_EnrollEx enroll, PFN_EnrollFree release);
}
