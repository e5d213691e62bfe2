// The algorithms of the software provider: what it hashes and enciphers with,
// and the list PP_ENUMALGS(_EX) answers. Only what works is listed; anything
// else (MD2, RC2, RC4, ...) is NTE_BAD_ALGID.
#pragma once

#include <openssl/evp.h>

#include <span>

#include "vexa/services/wincrypt.h"

namespace vexa::capi::soft {

struct HashAlg {
  ALG_ID id;
  const EVP_MD* (*md)();  // null for CALG_SSL3_SHAMD5 (MD5 and SHA-1 side by side)
  DWORD size;             // bytes of the value
  bool sha2;
  std::span<const BYTE> digestInfoPrefix;  // DER DigestInfo before the value; empty: none
};
// Null for an algorithm the provider does not hash with.
const HashAlg* FindHash(ALG_ID id);

struct CipherAlg {
  ALG_ID id;
  DWORD keyBytes;   // 8, 16, 24
  DWORD keyBits;    // as KP_KEYLEN answers: 64, 128, 192
  DWORD effectiveBits;  // 56, 112, 168
};
// Null for a session-key algorithm the provider does not have.
const CipherAlg* FindCipher(ALG_ID id);

std::span<const PROV_ENUMALGS_EX> AlgorithmList();

}  // namespace vexa::capi::soft
