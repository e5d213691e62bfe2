// Key blobs made from OpenSSL keys for the card key tests, laid out here field
// by field (independently of the provider's own readers): PRIVATEKEYBLOB and
// PUBLICKEYBLOB of an RSA key, and the little-endian helpers they need.
// Header-only: needs libcrypto and rsa_check.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "rsa_check.h"

namespace keys_test {

using Bytes = std::vector<uint8_t>;

inline void PutLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline Bytes Reversed(Bytes v) {
  std::reverse(v.begin(), v.end());
  return v;
}

inline uint32_t ExponentOf(EVP_PKEY* key) {
  uint32_t e = 0;
  for (uint8_t b : rsa_check::Param(key, OSSL_PKEY_PARAM_RSA_E)) e = (e << 8) | b;
  return e;
}

// The PRIVATEKEYBLOB of key (version 2, "RSA2"), with aiKeyAlg algId.
inline Bytes PrivateKeyBlob(EVP_PKEY* key, uint32_t algId = 0x0000A400) {
  const size_t bits = static_cast<size_t>(EVP_PKEY_get_bits(key));
  const size_t full = bits / 8, half = bits / 16;
  Bytes out{0x07, 0x02, 0x00, 0x00};
  PutLe32(out, algId);
  PutLe32(out, 0x32415352);
  PutLe32(out, static_cast<uint32_t>(bits));
  PutLe32(out, ExponentOf(key));
  auto put = [&](const char* name, size_t len) {
    const Bytes v = Reversed(rsa_check::Param(key, name, len));
    out.insert(out.end(), v.begin(), v.end());
  };
  put(OSSL_PKEY_PARAM_RSA_N, full);
  put(OSSL_PKEY_PARAM_RSA_FACTOR1, half);
  put(OSSL_PKEY_PARAM_RSA_FACTOR2, half);
  put(OSSL_PKEY_PARAM_RSA_EXPONENT1, half);
  put(OSSL_PKEY_PARAM_RSA_EXPONENT2, half);
  put(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half);
  put(OSSL_PKEY_PARAM_RSA_D, full);
  return out;
}

}  // namespace keys_test
