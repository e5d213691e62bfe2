/*
 * Builds DER X.509 test certificates with the OpenSSL library and reads them back through the
 * openssl command-line tool. MakeCert turns a CertSpec into a certificate by setting the version,
 * serial, validity, subject, public key, issuer name and extensions, then signing with SHA-256 and
 * serialising. RsaKey supplies the keys and caches one per size unless a fresh key is asked for.
 * MakeCa returns a self-signed CA certificate together with its key, which can then be given to
 * MakeCert as issuerDer and issuerKey. Failures throw std::runtime_error with a "cert_maker: "
 * prefix.
 */
#include "cert_maker.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "temp_dir.h"

namespace vexa::test {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("cert_maker: ") + what);
}

// time_t conversion of epoch seconds; a failure throws through Check.
void SetTime(ASN1_TIME* t, int64_t when) { Check(ASN1_TIME_set(t, static_cast<time_t>(when)) != nullptr, "time"); }

}  // namespace

// Cached keys are handed out as copies of one Key, so every non-fresh caller asking for the same
// size gets the same key pair.
Key RsaKey(int bits, bool fresh) {
  static std::mutex mutex;  // guards cache
  static std::map<int, Key> cache;
  // The lock is held through key generation, so two concurrent callers asking for the same size
  // cannot both generate a key.
  std::lock_guard lock(mutex);
  if (!fresh) {
    auto it = cache.find(bits);
    if (it != cache.end()) return it->second;
  }
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned>(bits));
  Check(raw != nullptr, "key generation");
  Key key(raw, EVP_PKEY_free);
  // Fresh keys are never stored and never replace a cached one.
  if (!fresh) cache[bits] = key;
  return key;
}

Der MakeCert(const CertSpec& spec) {
  const Key key = spec.key ? spec.key : RsaKey();
  X509Ptr x(X509_new());
  Check(x != nullptr, "X509_new");
  // The stored version is zero-based, so spec.version 3 is written as 2.
  Check(X509_set_version(x.get(), spec.version - 1) == 1, "version");
  // The serial is read as big-endian bytes; an empty vector gives serial zero.
  BIGNUM* bn = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
  Check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr, "serial");
  BN_free(bn);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // A value of zero means unset: notBefore becomes one hour ago and notAfter becomes 365 × 86400 =
  // 31,536,000 seconds from now.
  SetTime(X509_getm_notBefore(x.get()), spec.notBefore ? spec.notBefore : now - 3600);
  SetTime(X509_getm_notAfter(x.get()), spec.notAfter ? spec.notAfter : now + 365 * 86400);
  X509_NAME* name = X509_get_subject_name(x.get());
  for (const auto& [field, value] : spec.subject)
    Check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, 0) == 1,
          "name entry");
  Check(X509_set_pubkey(x.get(), key.get()) == 1, "public key");

  X509Ptr issuer;
  // With an issuer certificate, the issuer name is copied from that certificate's subject;
  // otherwise the certificate names itself as issuer.
  if (!spec.issuerDer.empty()) {
    const unsigned char* p = spec.issuerDer.data();
    issuer.reset(d2i_X509(nullptr, &p, static_cast<long>(spec.issuerDer.size())));
    Check(issuer != nullptr, "issuer certificate");
    Check(X509_set_issuer_name(x.get(), X509_get_subject_name(issuer.get())) == 1, "issuer name");
  } else {
    Check(X509_set_issuer_name(x.get(), name) == 1, "issuer name");
  }

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer in the context is the parsed issuer or the certificate itself, so issuer-based
  // extensions look at the right certificate.
  X509V3_set_ctx(&ctx, issuer ? issuer.get() : x.get(), x.get(), nullptr, nullptr, 0);
  for (const Extension& e : spec.extensions) {
    X509_EXTENSION* ext = nullptr;
    // A name starting with a digit is taken as a dotted OID, and its value is stored as raw bytes
    // in the extension. Any other name goes through config-string parsing, such as
    // "critical,CA:TRUE".
    if (!e.name.empty() && e.name[0] >= '0' && e.name[0] <= '9') {
      ASN1_OBJECT* obj = OBJ_txt2obj(e.name.c_str(), 1);
      ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
      Check(obj && os && ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(e.value.data()),
                                               static_cast<int>(e.value.size())) == 1,
            "raw extension");
      ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, e.critical ? 1 : 0, os);
      ASN1_OBJECT_free(obj);
      ASN1_OCTET_STRING_free(os);
    } else {
      ext = X509V3_EXT_nconf(nullptr, &ctx, e.name.c_str(), e.value.c_str());
    }
    Check(ext != nullptr, ("extension " + e.name).c_str());
    Check(X509_add_ext(x.get(), ext, -1) == 1, "add extension");
    X509_EXTENSION_free(ext);
  }
  // Without issuerKey, the certificate signs itself with its own key.
  const Key signer = spec.issuerKey ? spec.issuerKey : key;
  Check(X509_sign(x.get(), signer.get(), EVP_sha256()) > 0, "sign");
  // The first call only measures the length; the second writes into der and advances p.
  const int n = i2d_X509(x.get(), nullptr);
  Der der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

Ca MakeCa(const std::string& cn, int64_t notBefore, int64_t notAfter) {
  CertSpec spec;
  spec.subject = {{"C", "IT"}, {"O", "Vexa Test"}, {"CN", cn}};
  // A fresh key gives each CA a distinct, uncached key.
  spec.key = RsaKey(1024, true);
  spec.notBefore = notBefore;
  spec.notAfter = notAfter;
  spec.extensions = {{"basicConstraints", "critical,CA:TRUE"},
                     {"keyUsage", "critical,keyCertSign,cRLSign"},
                     {"subjectKeyIdentifier", "hash"}};
  return Ca{MakeCert(spec), spec.key};
}

std::string OpensslX509(const Der& der, const std::string& args) {
  TempDir dir("vexa-capi-x509");
  const std::string path = dir / "cert.der";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  }
  // The path is single-quoted for the shell; args are appended verbatim.
  const std::string cmd = std::string(OPENSSL_BIN) + " x509 -inform DER -noout -in '" + path + "' " + args;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run openssl");
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // A nonzero exit status throws, and the message includes the full command.
  if (::pclose(pipe) != 0) throw std::runtime_error("openssl x509 failed: " + cmd);
  return out;
}

}  // namespace vexa::test
