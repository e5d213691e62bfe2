// Key parameters a caller hands to CPSetKeyParam without a length: the
// certificate of KP_CERTIFICATE (its length is read from its own DER header)
// and the PINs of KP_ADMIN_PIN, KP_KEYEXCHANGE_PIN and KP_SIGNATURE_PIN
// (NUL-terminated text). Both are read no further than their limits allow.
#pragma once

#include <cstddef>
#include <span>

#include "vexa/platform/secure.h"
#include "vexa/platform/wintypes.h"
#include "vexa/services/wincrypt.h"

namespace vexa::csp::keys {

// The largest certificate stored through KP_CERTIFICATE (whole DER, bytes).
inline constexpr std::size_t kMaxCertificateBytes = 0x8000;

// The length of the DER element at pbData from its header: 30, then a short
// length (2 + length) or a long form 0x81-0x83 (2 + n + the n-byte big-endian
// length); only the header's own bytes are read. 0 and *pLen; NTE_BAD_FLAGS
// when the first byte is not 30; NTE_BAD_DATA for a null pointer, the
// indefinite form, a length not in its shortest form, a zero length or one
// over kMaxCertificateBytes.
DWORD CertificateLength(const BYTE* pbData, std::size_t* pLen) noexcept;

// 0 when der is exactly one X.509 certificate with an RSA public key (nothing
// before or after it), else NTE_BAD_DATA.
DWORD CheckCertificate(std::span<const BYTE> der) noexcept;

// The longest PIN a key parameter may carry (characters, without the NUL).
inline constexpr std::size_t kMaxPinChars = 31;

// The PIN text at pbData: at most kMaxPinChars characters before its NUL (the
// buffer is read no further than one byte past that limit). 0 and the PIN in
// wiping storage; NTE_BAD_DATA for a null pointer, an empty PIN or a longer one
// (as the provider parameters' PINs: nothing is kept, since a cut PIN would
// cost a try on the card).
DWORD TakePinParam(const BYTE* pbData, vexa::SecureString& pin);

}  // namespace vexa::csp::keys
