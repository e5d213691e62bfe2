// The data a card key signs for a CryptoAPI hash: the PKCS #1 DigestInfo of
// the hash value (or the bare value where the card adds the DigestInfo itself
// or the caller asked for none).
#pragma once

#include <span>
#include <vector>

#include "vexa/platform/wintypes.h"
#include "vexa/services/wincrypt.h"

namespace vexa::csp::keys {

// The length of the hash value of a CryptoAPI hash algorithm, or 0 for one this
// provider does not sign (CALG_SSL3_SHAMD5 is the 36 bytes of MD5 and SHA-1).
std::size_t HashValueLength(ALG_ID algId) noexcept;

// The engine's digest code for asking a key whether the card builds the
// DigestInfo itself (CPrivateObjs::IsAutomaticDSI): CALG_SHA1 1, CALG_MD5 2,
// CALG_MD2 4; 0 for any other algorithm (the card is not asked: the DigestInfo
// is made here).
BYTE CardDigestCode(ALG_ID algId) noexcept;

// The DigestInfo of a hash value: for CALG_MD2, CALG_MD5, CALG_SHA1,
// CALG_SHA_256, CALG_SHA_384 and CALG_SHA_512 the DER SEQUENCE of the
// algorithm (with NULL parameters) and the OCTET STRING of the value; for
// CALG_SSL3_SHAMD5 the 36-byte value alone. 0 and the bytes; NTE_BAD_ALGID for
// another algorithm; NTE_BAD_HASH for a value not of the algorithm's length.
DWORD MakeDigestInfo(ALG_ID algId, std::span<const BYTE> hash, std::vector<BYTE>& out);

}  // namespace vexa::csp::keys
