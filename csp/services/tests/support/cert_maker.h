// Test support: X.509 certificates made with OpenSSL for the certificate
// services' tests (names, serials, validity, extensions and issuers chosen by
// the test), and OpenSSL's own view of them through `openssl x509`.
#pragma once
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vexa::test {

using Der = std::vector<uint8_t>;

// An RSA key pair (shared, freed with the last owner).
using Key = std::shared_ptr<EVP_PKEY>;
// A fresh RSA key of that size; keys of one size are made once per process
// and handed out again when fresh is false.
Key RsaKey(int bits = 1024, bool fresh = false);

struct Extension {
  std::string name;   // an OpenSSL configuration name ("keyUsage") or a dotted OID for raw bytes
  std::string value;  // its configuration value ("critical,digitalSignature"), or the raw bytes
  bool critical = false;  // for raw extensions
};

struct CertSpec {
  // Name attributes in encoding order: short name or dotted OID, value (UTF-8).
  std::vector<std::pair<std::string, std::string>> subject{{"CN", "Test Subject"}};
  std::vector<uint8_t> serial{0x01, 0x02};  // the INTEGER's content octets, most significant first
  int64_t notBefore = 0;                    // seconds since 1970; 0: now - 1 hour
  int64_t notAfter = 0;                     // 0: now + 1 year
  int version = 3;
  std::vector<Extension> extensions;
  Key key;  // the subject's key (made when empty)
  // The issuer: its certificate and key; none for a self-signed certificate.
  Der issuerDer;
  Key issuerKey;
};

// A certificate made as the description says and signed with SHA-256. Throws
// std::runtime_error when OpenSSL refuses what it describes.
Der MakeCert(const CertSpec& spec);

// A self-signed CA (basicConstraints CA:TRUE, keyCertSign) named cn.
struct Ca {
  Der der;
  Key key;
};
Ca MakeCa(const std::string& cn, int64_t notBefore = 0, int64_t notAfter = 0);

// The output of `openssl x509 -inform DER <args>` for the certificate.
std::string OpensslX509(const Der& der, const std::string& args);

}  // namespace vexa::test
