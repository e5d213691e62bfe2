// The master key from which every card's secure-messaging key is derived.
#pragma once

#include <span>

#include "vexa/platform/secure.h"
#include "vexa/platform/wintypes.h"

namespace vexa::card {

// The 24-byte 3DES master key (K1 K2 K3): the HKLM registry value "SMMasterKey"
// (REG_BINARY, exactly 24 bytes) when present, else the built-in default. The
// value is never traced.
SecureBytes LoadSMMasterKey();

// The card's 16-byte secure-messaging key from its GET DATA 01 81 answer: the
// answer's first 16 bytes enciphered under the master key (3DES-CBC, zero IV,
// the second block chained to the first). 0, CARD_ERR_SHORT_UID for a shorter
// answer, or the cipher's error.
LONG DeriveSMKey(std::span<const BYTE> cardData, SecureBytes& key);

}  // namespace vexa::card
