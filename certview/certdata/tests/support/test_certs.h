// Test support: certificates made with OpenSSL for the extraction tests, and
// OpenSSL's own view of them. OpenSSL's headers stay inside the support source,
// so that the tests may include the CryptoAPI headers freely.
#pragma once
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace vexa::test {

using Der = std::vector<uint8_t>;

// An RSA key pair, opaque to the tests.
struct KeyPair;
using Key = std::shared_ptr<KeyPair>;
// A 1024-bit key; the same one for every call unless fresh.
Key RsaKey(bool fresh = false);

enum class Str { Printable, Utf8, Bmp, Ia5 };

struct Attr {
  std::string type;   // short name ("CN") or dotted OID
  std::string value;  // UTF-8
  Str kind = Str::Utf8;
  bool samePart = false;  // a further value of the previous relative distinguished name
};

struct Ext {
  std::string name;   // OpenSSL configuration name ("keyUsage") or, with raw, a dotted OID
  std::string value;  // configuration value ("critical,digitalSignature") or the raw value bytes
  bool raw = false;
  bool critical = false;  // for raw extensions
};

struct Spec {
  std::vector<Attr> subject{{"CN", "Test Subject"}};
  std::vector<uint8_t> serial{0x01, 0x02};  // content octets, most significant first
  time_t notBefore = 0;                     // 0: an hour ago
  time_t notAfter = 0;                      // 0: in a year
  int version = 3;
  std::string digest = "SHA256";
  std::vector<Ext> extensions;
  Key key;        // the subject's key (the shared one when empty)
  Der issuerDer;  // the issuer's certificate; empty: self-signed
  Key issuerKey;
};

// The certificate, signed by the issuer (or itself). Throws std::runtime_error.
Der MakeCert(const Spec& spec);

// A self-signed CA certificate (CA:TRUE, keyCertSign) named cn with its own key.
struct Ca {
  Der der;
  Key key;
};
Ca MakeCa(const std::string& cn);

// The subject public key's bit string, as OpenSSL reads it.
std::vector<uint8_t> PublicKeyBits(const Der& der);

// The output of `openssl x509 -inform DER -noout <args>`.
std::string OpensslX509(const Der& der, const std::string& args);

// PEM text of the certificate.
std::string Pem(const Der& der);

}  // namespace vexa::test
