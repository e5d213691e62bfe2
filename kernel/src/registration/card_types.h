// The card types the engine registers in the smart-card database, in
// registration order, and the keys and names of the registration.
#pragma once

#include <span>

#include "vexa/platform/wintypes.h"

namespace vexa::kernel::registration {

// One subkey per card type under this key of HKEY_LOCAL_MACHINE.
inline constexpr char kCardTypesKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
// The provider-list entry through which the CryptoAPI services load the provider.
inline constexpr char kProviderKey[] = "Software\\Microsoft\\Cryptography\\Defaults\\Provider\\VEXA_CSP";
// "Crypto Provider" of every card type, written with its terminating NUL.
inline constexpr char kProviderName[] = "VEXA_CSP";
// The provider's library, installed beside the engine.
inline constexpr char kProviderLibrary[] = "libVEXA_CSP.so";
// "Type" of the provider entry.
inline constexpr DWORD kProvRsaFull = 1;

struct CardType {
  const char* name;  // the subkey
  std::span<const BYTE> atr;
};

// The issuer-profile ATRs carry the ten letters of the issuer's profile name
// "Velmoranta" between the version byte and the check byte.
#define VEXA_VELMORANTA 0x56, 0x65, 0x6C, 0x6D, 0x6F, 0x72, 0x61, 0x6E, 0x74, 0x61
inline constexpr BYTE kAtrM40[] = {0x3B, 0xE2, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x02, 0x9C};
inline constexpr BYTE kAtrM401[] = {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x03, 0x15};
inline constexpr BYTE kAtrM401Velmoranta[] = {0x3B, 0xFC, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x03,
                                              VEXA_VELMORANTA, 0x2E};
inline constexpr BYTE kAtrM401a[] = {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x04, 0x12};
inline constexpr BYTE kAtrM401aVelmoranta[] = {0x3B, 0xFC, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x04,
                                               VEXA_VELMORANTA, 0x29};
inline constexpr BYTE kAtrM410[] = {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x05, 0x13};
inline constexpr BYTE kAtrM420[] = {0x3B, 0xF2, 0x18, 0x00, 0xFF, 0xC1, 0x0A, 0x31, 0xFE, 0x55, 0xC8, 0x06, 0x8A};
inline constexpr BYTE kAtrM420Vez[] = {0x3B, 0xFF, 0x18, 0x00, 0x00, 0xC1, 0x0A, 0x31, 0xFE, 0x55, 0x00, 0x6B, 0x05,
                                       0x08, 0xC8, 0x05, 0x01, 0x11, 0x01, 0x43, 0x4E, 0x53, 0x10, 0x31, 0x80, 0xF3};
inline constexpr BYTE kAtrM420Vez2[] = {0x3B, 0xFF, 0x18, 0x00, 0xFF, 0xC1, 0x0A, 0x31, 0xFE, 0x55, 0x00, 0x6B, 0x05,
                                        0x08, 0xC8, 0x05, 0x01, 0x11, 0x01, 0x43, 0x4E, 0x53, 0x10, 0x31, 0x80, 0xF3};
inline constexpr BYTE kAtrM42b[] = {0x3B, 0xF2, 0x18, 0x00, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x09, 0x75};
#undef VEXA_VELMORANTA

// Two blanks before the parenthesis of the first issuer-profile name, one in the
// second: the names are kept as the database has always had them.
inline constexpr CardType kCardTypes[] = {
    {"VEXA - Tavrix M4.0", kAtrM40},
    {"VEXA - Tavrix M4.01", kAtrM401},
    {"VEXA - Tavrix M4.01  (Velmoranta)", kAtrM401Velmoranta},
    {"VEXA - Tavrix M4.01a", kAtrM401a},
    {"VEXA - Tavrix M4.01a (Velmoranta)", kAtrM401aVelmoranta},
    {"VEXA - Tavrix M4.10", kAtrM410},
    {"VEXA - Tavrix M4.20", kAtrM420},
    {"VEXA - Tavrix M4.20 (VEZ)", kAtrM420Vez},
    {"VEXA - Tavrix M4.20 (VEZ2)", kAtrM420Vez2},
    {"VEXA - Tavrix M4.2b", kAtrM42b},
};

}  // namespace vexa::kernel::registration
