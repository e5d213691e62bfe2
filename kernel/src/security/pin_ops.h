// The working forms of the PIN operations: verify, change and reset the retry
// counter of the PIN object of a handle, on its token.
//
// Each looks the object up (ERR_NO_OBJ_FOUND), holds the object's mutex, then
// (inside the backend's WithPinCard) the slot's lock and the card transaction
// for the selection of the PIN's location and the command. A slot that is gone
// is ERR_NO_SLOT_FOUND, a slot whose card was exchanged ERR_NO_OBJ_FOUND.
#pragma once

#include <span>
#include <string>

#include "vexa/platform/secure.h"
#include "vexa/platform/wintypes.h"

namespace vexa::kernel::security {

// Card failures of Change and Unblock reach the caller as this code.
inline constexpr long kPinCardFailure = -2;
// Any failure of the public Change.
inline constexpr long kChangeFailure = -7;

// The one padding rule of every PIN value sent to the card: the user PIN
// (reference 0x10) is stored as 8 bytes, so a shorter value is padded with FF.
// An empty value stays empty (VERIFY without data).
vexa::SecureBytes PadPin(BYTE ref, std::span<const BYTE> pin);

// The reader names whose PIN pad collects the PIN when no text is given.
bool IsPinPadReader(const std::string& readerName);

// VERIFY (no text: the PIN pad of a PIN-pad reader, else VERIFY without data).
// A failure forgets the token's secure-authentication PIN; the
// secure-authentication PIN verified is kept on the token. The card's answer.
long VerifyWork(DWORD handle, std::span<const BYTE> pin);
// CHANGE REFERENCE DATA with the padded new value: kPinCardFailure when the
// card refuses.
long ChangeWork(DWORD handle, std::span<const BYTE> pin);
// RESET RETRY COUNTER: kPinCardFailure when the card refuses.
long UnblockWork(DWORD handle);

}  // namespace vexa::kernel::security
