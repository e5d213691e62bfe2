// The PKCS#11 code of the engine's answer to a PIN verification or change.
// Kept free of the engine's headers so that it can be checked on its own.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

namespace vexa::p11 {

// The engine's codes of its PIN dialog and fingerprint check (status.h:
// ERR_PIN_WRONG, ERR_TIMEOUT, ERR_CANCELLED).
inline constexpr long kDialogPinWrong = -23;
inline constexpr long kDialogTimeout = -24;
inline constexpr long kDialogCancelled = -25;

//   0                           CKR_OK
//   63C1..63CF, 6300, -23       CKR_PIN_INCORRECT (wrong PIN, tries left)
//   63C0, 6983                  CKR_PIN_LOCKED (no try left)
//   -24 (time-out), -25         CKR_FUNCTION_CANCELED
//   anything else               otherwise
// Status words count by absolute value (the engine hands them negated).
inline CK_RV MapPinResult(long rc, CK_RV otherwise = CKR_FUNCTION_FAILED) {
  if (rc == 0) return CKR_OK;
  if (rc == kDialogPinWrong) return CKR_PIN_INCORRECT;
  if (rc == kDialogTimeout || rc == kDialogCancelled) return CKR_FUNCTION_CANCELED;
  const int64_t a = rc < 0 ? -static_cast<int64_t>(rc) : static_cast<int64_t>(rc);
  if (a == 0x6983 || a == 0x63C0) return CKR_PIN_LOCKED;
  if (a == 0x6300 || (a > 0x63C0 && a <= 0x63CF)) return CKR_PIN_INCORRECT;
  return otherwise;
}

// The engine's code for a card that left the reader (the PC/SC removal code
// as the engine hands it on).
inline constexpr long kCardRemoved = static_cast<int32_t>(0x80100069u);

// The answer to a fingerprint login: a card pulled while the dialog waited is
// CKR_DEVICE_REMOVED; anything else as MapPinResult.
inline CK_RV MapFingerResult(long rc, CK_RV otherwise = CKR_FUNCTION_FAILED) {
  if (rc == kCardRemoved || rc == static_cast<long>(0x80100069u)) return CKR_DEVICE_REMOVED;
  return MapPinResult(rc, otherwise);
}

}  // namespace vexa::p11
