// The fields of an X.509 certificate that token objects carry as their own
// attributes, each in the certificate's own DER encoding, and the DER
// SubjectPublicKeyInfo of an RSA public key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexa/platform/export.h"

namespace vexa::crypto {

struct CertFields {
  std::vector<uint8_t> subject;  // Name, DER
  std::vector<uint8_t> issuer;   // Name, DER
  std::vector<uint8_t> serial;   // INTEGER, DER (tag, length and content as in the certificate)
  bool authority = false;        // a CA certificate (basic constraints, or an old self-signed root)
};

// Parses a DER X.509 certificate. nullopt when it does not parse or has
// trailing bytes.
VEXA_API std::optional<CertFields> ParseCertFields(std::span<const uint8_t> der);

// The DER SubjectPublicKeyInfo of the RSA key (modulus, public exponent; both
// big-endian). nullopt when either is empty or OpenSSL refuses them.
VEXA_API std::optional<std::vector<uint8_t>> RsaPublicKeyInfo(std::span<const uint8_t> modulus,
                                                              std::span<const uint8_t> exponent);

}  // namespace vexa::crypto
