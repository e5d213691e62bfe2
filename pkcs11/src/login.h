// Logging in: verifying the user PIN or the security officer's PIN (the PUK) on
// the card, the slot's PIN cache, and the secondary authentication of keys
// guarded by a second PIN.
//
// PIN bytes live only in wiping containers (SecureBytes, the slot's PIN cache,
// system strings, which SysFreeString wipes) and never reach a trace.
#pragma once

#include <p11-kit/pkcs11.h>

#include <span>

#include "module_state.h"
#include "pin_status.h"
#include "sessions.h"

namespace vexa::p11 {

// The PIN object attribute that marks a version-1 card's user PIN as set by its
// holder (key 0x80001001, one byte: 00 not yet, 01 set; absent: set).
inline constexpr WCHAR kPinInitKey[4] = {0x01, 0x10, 0x00, 0x80};

// Makes the security object labelled label ("PIN", "PUK", a second PIN's) of
// slot hSlot current in so. false when the slot has none.
bool FindPinObject(Call& call, CSecurityObjs& so, DWORD hSlot, const char* label);

// Whether the card in slot hSlot has a version-2 directory.
bool IsVersion2(Call& call, DWORD hSlot);

// Who asks for a login.
enum class LoginMode {
  kCaller,     // C_Login: the PIN must be initialised and fit the PIN object
  kSilent,     // the silent login again after the same card came back
  kInitToken,  // C_InitToken's own login with the transport PIN
};


// Verifies a login of userType (CKU_USER: the "PIN" object, CKU_SO: the "PUK")
// on the slot's card, hSlot its current kernel handle, and on success records
// it on the slot (state, and for the user the PIN cache). An empty pin is
// verified only through a protected path: the reader's PIN pad, or on a
// fingerprint slot the card's fingerprint check for the user; the caller
// refuses empty PINs everywhere else. A data-less VERIFY never counts as a
// login. A PIN longer than the PIN object's maximum is refused without a card
// command (CKR_PIN_LEN_RANGE; not for the module's own logins).
CK_RV VerifyLogin(Call& call, SlotRecord& slot, DWORD hSlot, CK_USER_TYPE userType, std::span<const BYTE> pin,
                  LoginMode mode);

// The slot's PIN cache: replaced by a copy of pin (wiping the old one), or
// wiped and dropped.
void SetPinCache(SlotRecord& slot, std::span<const BYTE> pin);
void WipePinCache(SlotRecord& slot);

// Logs the slot out: state public, PIN cache wiped, logged UID cleared, the
// engine's second PIN forgotten, buffered private objects dropped.
void LogoutSlot(Module& module, SlotRecord& slot);

// Secondary authentication for a key guarded by the second PIN labelled label:
// the PIN from the application's kind-0 callback, else the engine's PIN
// dialog, verified on the card. CKR_OK; CKR_PIN_INCORRECT / CKR_PIN_LOCKED for
// the card's refusals; CKR_GENERAL_ERROR when no PIN could be had or the PIN
// object is missing; CKR_DEVICE_ERROR for other failures.
CK_RV Make_Secondary_Auth(Call& call, const SessionUse& use, const char* label);

}  // namespace vexa::p11
