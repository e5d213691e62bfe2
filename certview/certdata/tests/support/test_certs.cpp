/*
 * Builds X.509 test certificates in DER with OpenSSL from a Spec and reads them back as public key
 * bits, PEM text, or the output of the openssl command. MakeCert sets version, serial, validity,
 * subject, issuer, key and extensions, and signs last. MakeCa makes a self-signed CA with a fresh
 * key; its der and key serve as issuerDer and issuerKey of another Spec. Each OpenSSL failure
 * throws std::runtime_error through Check.
 */
#include "test_certs.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "temp_dir.h"

namespace vexa::test {

struct KeyPair {
  EVP_PKEY* pkey = nullptr;
  // Frees the key when the last shared owner releases it, so a Key can outlive the call that made
  // it.
  ~KeyPair() { EVP_PKEY_free(pkey); }
};

namespace {

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("test certificate: " + what);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr Parse(const Der& der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  Check(x != nullptr, "parse");
  return x;
}

// UTF-8 to UTF-16 big-endian (BMP string content).
std::string Utf16Be(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    char32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0) cp = c & 0x07, n = 4;
    else if (c >= 0xE0) cp = c & 0x0F, n = 3;
    else if (c >= 0xC0) cp = c & 0x1F, n = 2;
    for (size_t k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    // Two bytes per character, high byte first, as a BMP string stores it: U+00E8 becomes 0x00
    // 0xE8.
    out.push_back(static_cast<char>(cp >> 8));
    out.push_back(static_cast<char>(cp & 0xFF));
  }
  return out;
}

void AddName(X509_NAME* name, const std::vector<Attr>& attrs) {
  for (const Attr& a : attrs) {
    int type = V_ASN1_UTF8STRING;
    std::string bytes = a.value;
    switch (a.kind) {
      case Str::Printable: type = V_ASN1_PRINTABLESTRING; break;
      case Str::Utf8: type = V_ASN1_UTF8STRING; break;
      case Str::Bmp: type = V_ASN1_BMPSTRING; bytes = Utf16Be(a.value); break;
      case Str::Ia5: type = V_ASN1_IA5STRING; break;
    }
    // With no_name 0, short names like "CN" and dotted OIDs are both accepted.
    ASN1_OBJECT* obj = OBJ_txt2obj(a.type.c_str(), 0);
    Check(obj != nullptr, "attribute type " + a.type);
    const int ok = X509_NAME_add_entry_by_OBJ(name, obj, type, reinterpret_cast<const unsigned char*>(bytes.data()),
                                              static_cast<int>(bytes.size()), -1, a.samePart ? -1 : 0);
    ASN1_OBJECT_free(obj);
    Check(ok == 1, "attribute " + a.type);
  }
}

void AddExtension(X509* x, X509* issuer, const Ext& e) {
  X509_EXTENSION* ext = nullptr;
  if (e.raw) {
    // With no_name 1 only dotted OIDs are taken, so a raw extension can use an OID that OpenSSL
    // has no name for.
    ASN1_OBJECT* obj = OBJ_txt2obj(e.name.c_str(), 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    Check(obj != nullptr && value != nullptr, "raw extension " + e.name);
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(e.value.data()), static_cast<int>(e.value.size()));
    ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, e.critical ? 1 : 0, value);
    ASN1_OBJECT_free(obj);
    ASN1_OCTET_STRING_free(value);
  } else {
    X509V3_CTX ctx;
    // Passing the issuer lets values such as authorityKeyIdentifier read it; for a self-signed
    // certificate x serves as its own issuer.
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    ext = X509V3_EXT_conf(nullptr, &ctx, e.name.c_str(), e.value.c_str());
  }
  Check(ext != nullptr, "extension " + e.name);
  const int ok = X509_add_ext(x, ext, -1);
  // X509_add_ext stores a copy, so the local extension is freed on both outcomes.
  X509_EXTENSION_free(ext);
  Check(ok == 1, "add extension " + e.name);
}

}  // namespace

Key RsaKey(bool fresh) {
  static std::mutex mutex;  // guards shared
  static Key shared;
  auto make = [] {
    auto k = std::make_shared<KeyPair>();
    k->pkey = EVP_RSA_gen(1024);
    Check(k->pkey != nullptr, "key");
    return k;
  };
  // With fresh set, the cache is skipped and each call gets its own key, as MakeCa needs.
  if (fresh) return make();
  std::lock_guard lock(mutex);
  // The shared key is made once under the lock and handed to every later caller.
  if (!shared) shared = make();
  return shared;
}

Der MakeCert(const Spec& spec) {
  const Key key = spec.key ? spec.key : RsaKey();
  X509Ptr x(X509_new());
  Check(x != nullptr, "new");
  // OpenSSL stores the version zero-based, so spec.version 3 is written as 2.
  Check(X509_set_version(x.get(), spec.version - 1) == 1, "version");
  BIGNUM* bn = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
  // The serial bytes are read big-endian: {0x0C, 0xA0} is 0x0CA0.
  Check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr, "serial");
  BN_free(bn);
  const time_t now = std::time(nullptr);
  // A zero time means the default: one hour before now here, and 365 days after now for notAfter.
  Check(ASN1_TIME_set(X509_getm_notBefore(x.get()), spec.notBefore != 0 ? spec.notBefore : now - 3600) != nullptr,
        "notBefore");
  Check(ASN1_TIME_set(X509_getm_notAfter(x.get()), spec.notAfter != 0 ? spec.notAfter : now + 365 * 86400) != nullptr,
        "notAfter");
  AddName(X509_get_subject_name(x.get()), spec.subject);
  X509Ptr issuer;
  if (!spec.issuerDer.empty()) {
    issuer = Parse(spec.issuerDer);
    Check(X509_set_issuer_name(x.get(), X509_get_subject_name(issuer.get())) == 1, "issuer");
  } else {
    Check(X509_set_issuer_name(x.get(), X509_get_subject_name(x.get())) == 1, "issuer");
  }
  Check(X509_set_pubkey(x.get(), key->pkey) == 1, "public key");
  for (const Ext& e : spec.extensions) AddExtension(x.get(), issuer ? issuer.get() : x.get(), e);
  // A self-signed certificate signs with its own key. One with issuerDer needs issuerKey, or Check
  // throws.
  const Key signer = spec.issuerDer.empty() ? key : spec.issuerKey;
  Check(signer != nullptr, "issuer key");
  Check(X509_sign(x.get(), signer->pkey, EVP_get_digestbyname(spec.digest.c_str())) > 0, "sign");
  // The first call measures the length; the second fills the buffer.
  const int n = i2d_X509(x.get(), nullptr);
  Check(n > 0, "encode");
  Der der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

Ca MakeCa(const std::string& cn) {
  Ca ca;
  ca.key = RsaKey(true);
  Spec spec;
  spec.subject = {{"C", "IT", Str::Printable}, {"O", "Test CA"}, {"CN", cn}};
  spec.serial = {0x0C, 0xA0};
  spec.key = ca.key;
  spec.extensions = {{"basicConstraints", "critical,CA:TRUE"}, {"keyUsage", "critical,keyCertSign,cRLSign"}};
  ca.der = MakeCert(spec);
  return ca;
}

std::vector<uint8_t> PublicKeyBits(const Der& der) {
  X509Ptr x = Parse(der);
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x.get());
  Check(bits != nullptr, "public key bits");
  return std::vector<uint8_t>(ASN1_STRING_get0_data(bits), ASN1_STRING_get0_data(bits) + ASN1_STRING_length(bits));
}

std::string OpensslX509(const Der& der, const std::string& args) {
  TempDir dir("certdata-openssl");
  const std::string file = dir / "cert.der";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  }
  // The path is quoted for the shell, while args go in unquoted so that callers can pass several
  // options.
  const std::string cmd = std::string(OPENSSL_BIN) + " x509 -inform DER -noout -in '" + file + "' " + args;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  Check(pipe != nullptr, "popen");
  std::string text;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) text.append(buf.data(), n);
  // A nonzero exit status from openssl throws, so callers get output only on success.
  Check(::pclose(pipe) == 0, "openssl " + args);
  return text;
}

std::string Pem(const Der& der) {
  X509Ptr x = Parse(der);
  BIO* bio = BIO_new(BIO_s_mem());
  Check(bio != nullptr && PEM_write_bio_X509(bio, x.get()) == 1, "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data points into the BIO, so the text is copied before BIO_free.
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

}  // namespace vexa::test
