// Key blobs of the card keys, read and written without the card: the
// PUBLICKEYBLOB of a card key's public part, the PRIVATEKEYBLOB a caller stores
// on the card and the SIMPLEBLOB a card key unwraps, and the key length a
// caller asks of CPGenKey.
//
// Every parser checks the whole layout before it hands anything out: a blob
// that is short, of another type or version, or whose bit length does not fit
// its own size is NTE_BAD_DATA and nothing of it is copied. Key material is
// handed out only in wiping containers.
//
// Byte orders: CryptoAPI keeps the numbers of a blob least significant byte
// first, the card and the engine most significant byte first. Every value
// these functions take or give outside a blob is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vexa/platform/secure.h"
#include "vexa/platform/wintypes.h"
#include "vexa/services/wincrypt.h"

namespace vexa::csp::keys {

// Bits of the key lengths the card makes.
inline constexpr DWORD kKeyBits512 = 512;
inline constexpr DWORD kKeyBits1024 = 1024;
inline constexpr DWORD kKeyBits2048 = 2048;
// The length CPGenKey makes when the caller names none.
inline constexpr DWORD kDefaultKeyBits = kKeyBits2048;

// The key length that CPGenKey's dwFlags ask for: the upper 16 bits are the
// length in bits, 0 meaning the default. 0 and *pBits, or NTE_BAD_LEN for a
// length the card cannot make (anything but 512, 1024 and 2048).
DWORD KeyBitsFromFlags(DWORD dwFlags, DWORD* pBits) noexcept;

// The PUBLICKEYBLOB of an RSA public key given big-endian: 06 02 00 00, the
// ALG_ID (CALG_RSA_SIGN or CALG_RSA_KEYX), "RSA1", the bit length, the public
// exponent as four little-endian bytes, the modulus reversed. Leading zero
// octets of both numbers are dropped; the bit length is the modulus's length
// in whole bytes. 0 and the blob, or NTE_BAD_KEY for an empty modulus or an
// exponent that is zero or does not fit 32 bits.
DWORD BuildPublicKeyBlob(ALG_ID algId, std::span<const BYTE> modulus, std::span<const BYTE> exponent,
                         std::vector<BYTE>& blob);

// A PRIVATEKEYBLOB taken apart: every number big-endian, in wiping storage.
// The CRT values are bitlen/16 bytes, modulus and private exponent bitlen/8.
struct PrivateKeyParts {
  ALG_ID algId = 0;
  DWORD bitLen = 0;
  vexa::SecureBytes modulus;
  vexa::SecureBytes publicExponent;  // four bytes
  vexa::SecureBytes prime1, prime2, exponent1, exponent2, coefficient;
  vexa::SecureBytes privateExponent;
};

// Largest RSA key a PRIVATEKEYBLOB may carry here (bits).
inline constexpr DWORD kMaxBlobKeyBits = 4096;

// The size of a PRIVATEKEYBLOB of bitLen bits: 8 + 12 + bitLen/8 * 2 + 5 * bitLen/16.
constexpr std::size_t PrivateKeyBlobSize(DWORD bitLen) noexcept {
  return 20 + std::size_t{bitLen} / 8 * 2 + 5 * (std::size_t{bitLen} / 16);
}

// Checks and takes apart a PRIVATEKEYBLOB of cbData bytes: type 7, version 2,
// "RSA2", a bit length that is a non-zero multiple of 16 up to kMaxBlobKeyBits,
// a non-zero exponent, and all the numbers the bit length promises inside
// cbData (bytes beyond them are ignored). 0, or NTE_BAD_DATA with *parts left
// empty.
DWORD ParsePrivateKeyBlob(const BYTE* pbData, DWORD cbData, PrivateKeyParts& parts);

// A SIMPLEBLOB taken apart: the session key's ALG_ID (the header's), the ALG_ID
// of the key that wrapped it, and the wrapped bytes big-endian.
struct SimpleBlobParts {
  ALG_ID keyAlgId = 0;
  ALG_ID wrapAlgId = 0;
  std::vector<BYTE> encrypted;
};

// Checks and takes apart a SIMPLEBLOB of cbData bytes wrapped with an RSA key of
// wrapKeyBytes bytes: type 1, version 2, an encrypted part of exactly
// wrapKeyBytes bytes. 0, or NTE_BAD_DATA.
DWORD ParseSimpleBlob(const BYTE* pbData, DWORD cbData, std::size_t wrapKeyBytes, SimpleBlobParts& parts);

// A PLAINTEXTKEYBLOB for the delegate (a session key in clear, in wiping
// memory): 08 02 00 00, the session key's ALG_ID, its length (32 bits, least
// significant byte first), the key bytes.
vexa::SecureBytes BuildPlainTextBlob(ALG_ID keyAlgId, std::span<const BYTE> key);

// Little-endian helpers.
inline DWORD LoadLe32(const BYTE* p) noexcept {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}
inline void StoreLe32(std::vector<BYTE>& out, DWORD v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>((v >> (8 * i)) & 0xFF));
}

}  // namespace vexa::csp::keys
