// RSA keys of the software provider and their CryptoAPI blobs (PUBLICKEYBLOB,
// PRIVATEKEYBLOB), and the SIMPLEBLOB frame. Numbers in blobs are least
// significant byte first. Every parser refuses a malformed or truncated blob
// with a CapiError (NTE_BAD_DATA, NTE_BAD_VER, NTE_BAD_TYPE, NTE_BAD_ALGID) and
// never reads past the bytes it is given.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vexa/platform/secure.h"
#include "vexa/services/wincrypt.h"

namespace vexa::capi::soft {

using SharedPkey = std::shared_ptr<EVP_PKEY>;

// Modulus lengths the provider makes and takes, in bits.
constexpr DWORD kRsaMinBits = 384;
constexpr DWORD kRsaMaxBits = 16384;
constexpr DWORD kRsaDefaultBits = 1024;

struct RsaKey {
  ALG_ID alg = CALG_RSA_KEYX;  // CALG_RSA_KEYX or CALG_RSA_SIGN
  bool hasPrivate = false;
  SharedPkey pkey;
};

// A fresh key pair of bits bits (public exponent 65537).
RsaKey GenerateRsa(ALG_ID alg, DWORD bits);
// A PUBLICKEYBLOB or PRIVATEKEYBLOB.
RsaKey ParseRsaBlob(std::span<const BYTE> blob);
std::vector<BYTE> PublicKeyBlob(const RsaKey& key);
// Needs the private part (NTE_BAD_KEY_STATE without it).
SecureBytes PrivateKeyBlob(const RsaKey& key);

// The modulus length in bits and bytes.
DWORD RsaBits(const RsaKey& key);
inline DWORD RsaBytes(const RsaKey& key) { return (RsaBits(key) + 7) / 8; }

// PKCS #1 v1.5 operations, big-endian in and out. Sign and Decrypt need the
// private part. Verify answers false for a wrong signature.
std::vector<BYTE> RsaSignRaw(const RsaKey& key, std::span<const BYTE> data);
bool RsaVerifyRaw(const RsaKey& key, std::span<const BYTE> data, std::span<const BYTE> signature);
std::vector<BYTE> RsaEncrypt(const RsaKey& key, std::span<const BYTE> data);
// NTE_BAD_DATA when the ciphertext does not decipher to a well-padded message.
SecureBytes RsaDecrypt(const RsaKey& key, std::span<const BYTE> data);

// The parts of a SIMPLEBLOB: the session key's algorithm, the algorithm of the
// key that wraps it and the wrapped key (least significant byte first).
struct SimpleBlob {
  ALG_ID alg = 0;
  ALG_ID wrapAlg = 0;
  std::span<const BYTE> encrypted;
};
SimpleBlob ParseSimpleBlob(std::span<const BYTE> blob);
// The key bytes of a PLAINTEXTKEYBLOB (header, 32-bit length, exactly that many
// bytes); NTE_BAD_TYPE / NTE_BAD_DATA for anything else.
SecureBytes ParsePlainTextBlob(std::span<const BYTE> blob);

// The blob header of any blob (NTE_BAD_DATA when shorter than 8 bytes).
BLOBHEADER ReadBlobHeader(std::span<const BYTE> blob);

}  // namespace vexa::capi::soft
