// What the fingerprint device code shares inside the library: the exception
// barrier's codes, the translation of the fingerprint libraries' result codes,
// the configuration data of each security level, where the libraries are
// looked for, and the installed enrolment wizard.
#pragma once

#include <PCSC/winscard.h>

#include <array>
#include <cstddef>
#include <string>

#include "vexa/bio/bio_errors.h"
#include "vexa/bio/enroll_hook.h"
#include "vexa/platform/boundary.h"
#include "vexa/platform/trace.h"

namespace vexa::bio {

// Every exported device function runs behind this barrier: out of memory is
// -2, any other exception "Unknown error".
inline constexpr vexa::LayerCodes<long> kBioDeviceCodes{.module = "vexabio",
                                                         .notStarted = BIO_ERR_NOT_INIT,
                                                         .outOfMemory = BIO_ERR_MEMORY,
                                                         .otherException = BIO_ERR_UNKNOWN,
                                                         .trace = &::Trace};

// The sensor and match-on-card libraries' codes (PB_*) as status codes.
long TranslatePb(long rc) noexcept;
// The BioMatch library's codes (PBB_*) as status codes.
long TranslatePbb(long rc) noexcept;

// One security level (1 to 5): the configuration data of each device and the
// BioMatch enrol purpose.
struct SecurityLevel {
  std::array<unsigned char, 6> precise;
  std::array<unsigned char, 6> bioMatch;
  unsigned long purpose;
};
inline constexpr long kMinSecurityLevel = 1;
inline constexpr long kMaxSecurityLevel = 5;
// The level's row, or null outside 1..5.
const SecurityLevel* FindSecurityLevel(long level) noexcept;

// The path of a fingerprint library: the registry value valueName under HKLM
// "Software\VEXA_API_10" when it holds a non-empty text, else defaultName.
std::string FingerprintLibraryPath(const char* valueName, const char* defaultName);

// The enrolment wizard installed with BioSetEnrollHook (both null when none).
struct EnrollHook {
  PFN_EnrollEx enroll = nullptr;
  PFN_EnrollFree release = nullptr;
};
EnrollHook CurrentEnrollHook() noexcept;
// The wizard's result as a status code: 6 (library or card session not
// available) is "Biometric software wasn't initialized", 2 (the user
// cancelled) "User break", the others as the BioMatch library's codes.
long TranslateEnrollHook(long rc) noexcept;

// Largest reference template and proprietary data taken from the libraries or
// the wizard: a record as bytes never exceeds PBB_MAX_RECORD_SIZE, and the
// proprietary data must fit one element of the card's template (255 bytes).
inline constexpr std::size_t kMaxReferenceSize = 1024;
inline constexpr std::size_t kMaxPropDataSize = 255;
// The header of a card reference template that the card keeps apart
// (configuration data): the reference sent to the card is what follows it.
inline constexpr std::size_t kReferenceHeaderSize = 6;

// SCardTransmit as PbHandleBir::write_bir_to_card calls it: the PC/SC
// library's, loaded at run time, or the one a test installs (null: back to
// the PC/SC library's).
using TransmitFn = LONG (*)(SCARDHANDLE, const SCARD_IO_REQUEST*, const BYTE*, DWORD, SCARD_IO_REQUEST*, BYTE*,
                            DWORD*);
void SetTransmitForTest(TransmitFn fn) noexcept;

}  // namespace vexa::bio
