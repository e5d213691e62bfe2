// The PINs a card carries in its factory state, shared by the PKCS#11 module
// (C_InitToken) and the personalisation of virtual cards: the security
// officer's PIN (the PUK) before its holder sets one, and the transport PIN the
// user PIN holds until the user's own PIN is set.
//
// Registry values under HKEY_LOCAL_MACHINE "Software\VEXA_API_10" replace them
// for cards of another issuer: "FactorySOPIN" and "TransportPIN" (binary, or
// text without its terminating NUL). Never trace either value.
#pragma once

#include <cstdint>

namespace vexa {

// Ten ASCII digits.
inline constexpr uint8_t kFactorySoPin[10] = {'5', '8', '1', '3', '2', '1', '0', '3', '4', '6'};
// Ten bytes.
inline constexpr uint8_t kTransportPin[10] = {0x54, 0x9E, 0x03, 0x7A, 0xC1, 0x28, 0x5D, 0xE6, 0x10, 0x4B};

inline constexpr char kFactorySoPinValue[] = "FactorySOPIN";
inline constexpr char kTransportPinValue[] = "TransportPIN";

}  // namespace vexa
