// The bed of the card tool's card tests: the program's own registry (with
// "VEXA_CSP" registered) and store folders in a temporary folder, written before
// the libraries start (the program starts itself again with them), a private
// pcscd with one reader, virtual cards made from profiles, certificates that
// OpenSSL makes (a CA below the card's root, an end-entity certificate without
// key, and a card key's certificate over 2,024 bytes) written onto the card
// through the engine, and the stores read back. Header only; one program
// includes it once.
#pragma once

#include <PCSC/pcsclite.h>
#include <PCSC/winscard.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vexa/kernel/objs.h"
#include "vexa/kernel/serialize.h"
#include "vexa/kernel/slots.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/widebytes.h"
#include "vexa/services/wincert.h"
#include "vexa/services/wincrypt.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

// wincert.h names macros that OpenSSL uses as type names.
#undef X509_NAME
#undef X509_EXTENSIONS

namespace inst_bed {

using Bytes = std::vector<BYTE>;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;

constexpr const char* kDirVar = "VEXAINST_TEST_DIR";
constexpr const char* kPin = "12345678";

// ---- the program's own registry and stores, before the libraries start ----------

inline std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return args;
}

// extra: more text at the end (other keys).
inline std::string RegistryText(const std::filesystem::path& d, bool withProvider,
                                const std::string& providerPath = VEXA_CSP_SO,
                                const std::string& prompt = "/bin/false", const std::string& extra = "") {
  std::string text = "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
                     "\"AID\"=hex:a0,00,00,00,00,01,02,03\n"
                     "\"TraceDir\"=\"" + (d / "trace").string() + "\"\n"
                     "\"VexaCSP\"=dword:00000004\n"
                     "\"vexakernel\"=dword:00000004\n"
                     "\"PropCertEvent\"=\"" + d.filename().string() + "\"\n"
                     "\"PropCertWait\"=dword:000003e8\n"
                     // no PIN dialog can be shown: it counts as cancelled
                     "\"Prompt\"=\"" + prompt + "\"\n";
  if (withProvider)
    text += "\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Cryptography\\Defaults\\Provider\\VEXA_CSP]\n"
            "\"Image Path\"=\"" + providerPath + "\"\n"
            "\"Type\"=dword:00000001\n";
  return text + extra;
}

// Runs before main: in the first start, writes the registry, makes the store
// and key folders and starts the program again with them; in the second,
// removes the folder at exit.
struct OwnRegistry {
  std::filesystem::path dir;
  OwnRegistry() {
    if (const char* d = std::getenv(kDirVar)) {
      dir = d;
      return;
    }
    char tmpl[] = "/tmp/vexainst_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;  // the tests then fail on the unstarted engine
    const std::filesystem::path d = tmpl;
    for (const char* sub : {"trace", "keys", "certs", "machine-certs"}) {
      std::filesystem::create_directories(d / sub);
      std::filesystem::permissions(d / sub, std::filesystem::perms::owner_all);
    }
    std::ofstream(d / "registry.reg") << RegistryText(d, true);
    setenv("VEXA_REGISTRY", (d / "registry.reg").c_str(), 1);
    setenv("VEXA_USER_REGISTRY", (d / "user.reg").c_str(), 1);
    setenv("VEXA_KEYS_DIR", (d / "keys").c_str(), 1);
    setenv("VEXA_CERT_STORE_DIR", (d / "certs").c_str(), 1);
    setenv("VEXA_MACHINE_CERT_STORE_DIR", (d / "machine-certs").c_str(), 1);
    setenv("LC_ALL", "C", 1);
    setenv(kDirVar, d.c_str(), 1);
    std::vector<std::string> args = OwnArguments();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    std::filesystem::remove_all(d);  // exec failed: the tests fail on the unstarted engine
  }
  ~OwnRegistry() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};
inline OwnRegistry g_registry;

// ---- certificates made by OpenSSL -----------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

inline Pkey NewKey() { return Pkey(EVP_RSA_gen(1024)); }

// The public key of a card key from its modulus and exponent.
inline Pkey PublicKeyOf(const vexa::vcard::PersoOutputKey& k) {
  BIGNUM* n = BN_bin2bn(k.modulus.data(), static_cast<int>(k.modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(k.exponent.data(), static_cast<int>(k.exponent.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx != nullptr && params != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return Pkey(key);
}

inline void AddExtension(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext != nullptr) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

struct CertSpec {
  std::string subject;      // common name
  std::string issuer;       // common name of the signer
  EVP_PKEY* subjectKey;     // public key certified
  EVP_PKEY* issuerKey;      // signs
  bool ca = false;          // basic constraints CA:TRUE (critical)
  std::size_t atLeast = 0;  // a comment extension makes the DER at least this long
  long serial = 1;
};

inline Bytes MakeCertificate(const CertSpec& s) {
  Cert x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), s.serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(s.subject.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Example"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(s.issuer.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Example"), -1, -1, 0);
  X509_set_pubkey(x.get(), s.subjectKey);
  AddExtension(x.get(), x.get(), NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(x.get(), x.get(), NID_key_usage, s.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (s.atLeast > 0) AddExtension(x.get(), x.get(), NID_netscape_comment, std::string(s.atLeast, 'c').c_str());
  if (X509_sign(x.get(), s.issuerKey, EVP_sha256()) <= 0) return {};
  const int len = i2d_X509(x.get(), nullptr);
  if (len <= 0) return {};
  Bytes der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

// The public key in a DER certificate.
inline Pkey CertificateKey(const Bytes& der) {
  const unsigned char* p = der.data();
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return Pkey(cert ? X509_get_pubkey(cert.get()) : nullptr);
}

// OpenSSL's judgement of a CryptoAPI signature (least significant byte first).
inline bool Verifies(EVP_PKEY* key, const EVP_MD* md, const std::string& data, Bytes signature) {
  std::reverse(signature.begin(), signature.end());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr) != 1) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
                  EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest, n) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// ---- the engine: certificates written onto a card -----------------------------------

inline std::vector<WCHAR> Wide(const Bytes& b) { return std::vector<WCHAR>(b.begin(), b.end()); }
inline std::vector<WCHAR> Wide(const std::string& s) {
  std::vector<WCHAR> w;
  for (unsigned char c : s) w.push_back(c);
  return w;
}

struct CardCert {
  std::string label;
  Bytes der;
  bool pinProtected = false;  // readable after the user PIN only
};

// Writes each certificate onto the card in the reader, in order; "" when
// done, else what failed.
inline std::string WriteCertificates(const std::string& reader, const std::vector<CardCert>& certs) {
  CSlots s;
  if (s.LoadSlots(0) != 0) return "LoadSlots";
  std::string failed;
  DWORD h = 0;
  s.put_FindCriteria(CSlots::FIND_ANY_SLOT);
  long index = 0;
  DWORD slot = 0;
  while (s.Find(&index, &slot) == 0) {
    BSTR name = nullptr;
    if (s.get_SlotName(&name) != 0) continue;
    const std::string n = vexa::BstrToUtf8(name).value_or("");
    SysFreeString(name);
    if (n == reader) h = slot;
  }
  if (h == 0) failed = "no slot for " + reader;
  if (failed.empty()) {
    s.put_SlotHandle(h);
    const auto aid = Wide(Bytes{0xA0, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03});
    const auto gdo = Wide(Bytes{0x00, 0x01});
    if (s.put_AID(aid.data(), static_cast<long>(aid.size())) != 0) failed = "put_AID";
    s.put_GDO(gdo.data(), static_cast<long>(gdo.size()));
    s.put_AttachCriteria(CSlots::ATTACH_BY_AID | CSlots::ATTACH_BY_GDO | CSlots::ATTACH_TOKEN_PRESENT);
    if (failed.empty() && s.Attach() != 0) failed = "Attach";
  }
  const std::vector<WCHAR> labelKey = {0x03, 0x00, 0x00, 0x00};  // CKA_LABEL
  for (const auto& [label, der, pinProtected] : certs) {
    if (!failed.empty()) break;
    CrtX509 cert;
    const auto contents = Wide(der);
    DWORD obj = 0;
    if (cert.Create(contents.data(), static_cast<long>(contents.size()), h, 0, pinProtected ? TRUE : FALSE, &obj) !=
        0) {
      failed = "Create " + label;
      break;
    }
    const auto value = Wide(label);
    if (cert.SetAttribute(labelKey.data(), 4, value.data(), static_cast<long>(value.size())) != 0)
      failed = "SetAttribute " + label;
    else if (cert.Flush() != 0)
      failed = "Flush " + label;
  }
  if (failed.empty()) {
    CSerialize directory;
    if (directory.SaveGDO(static_cast<long>(h)) != 0) failed = "SaveGDO";
  }
  s.UnloadSlots();
  return failed;
}

// ---- the stores --------------------------------------------------------------------

struct Stored {
  Bytes der;
  bool hasProvInfo = false;
  std::string container, provider;
  DWORD provType = 0, flags = 0, keySpec = 0, params = 0;
  bool hasHandle = false;
};

inline std::string Narrow(const WCHAR* w) {
  if (w == nullptr) return "<null>";
  std::u16string s(w);
  return vexa::Utf16ToUtf8(s).value_or("<bad>");
}

// The certificates of a store as a new handle of it sees them.
inline std::vector<Stored> StoreContents(const char* name, bool machine) {
  std::vector<Stored> out;
  HCERTSTORE store = CertOpenStore(machine ? CERT_STORE_PROV_SYSTEM_A : CERT_STORE_PROV_SYSTEM_REGISTRY_A,
                                   X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                   machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER, name);
  if (store == nullptr) return out;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    Stored s;
    s.der.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    DWORD len = 0;
    if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len)) {
      std::vector<unsigned char> buf(len);
      if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &len)) {
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
        s.hasProvInfo = true;
        s.container = Narrow(info->pwszContainerName);
        s.provider = Narrow(info->pwszProvName);
        s.provType = info->dwProvType;
        s.flags = info->dwFlags;
        s.keySpec = info->dwKeySpec;
        s.params = info->cProvParam;
      }
    }
    len = 0;
    s.hasHandle = CertGetCertificateContextProperty(c, CERT_KEY_PROV_HANDLE_PROP_ID, nullptr, &len) != FALSE;
    out.push_back(std::move(s));
  }
  CertCloseStore(store, 0);
  return out;
}

// Empties the three stores the tool writes.
inline void ClearStores() {
  for (const char* sub : {"certs", "machine-certs"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(g_registry.dir / sub, ec))
      std::filesystem::remove_all(e.path(), ec);
  }
}

// ---- the cards ------------------------------------------------------------------------

// The main card: a keyed certificate, the root on the card, and, written by
// the bed: a CA below the root, an end-entity certificate without key and the
// certificate of "Big key" (over 2,024 bytes).
const char kMainCard[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Inst card\"\n"
    "pin 12345678\n"
    "ca \"CN=Inst Root CA,O=Example\"\n"
    "ca-on-card yes\n"
    "key 1024 both \"Auth key\" subject=\"CN=Anna Bianchi,O=Example\"\n"
    "key 1024 sign \"Big key\" no-cert\n";
// Card keys with certificates only: nothing to ask or tell in a silent run.
const char kKeyedCard[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Keyed card\"\n"
    "pin 12345678\n"
    "key 1024 both \"First key\" subject=\"CN=Bruno Rossi,O=Example\"\n"
    "key 1024 sign \"Big key\" no-cert\n";
// A card of another application than the configured one.
const char kOtherAppCard[] =
    "os M4.40\n"
    "directory 2\n"
    "aid A0000000000999\n"
    "label \"Other card\"\n"
    "key 1024 both \"Other key\"\n";
const char kEmptyCard[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Empty card\"\n"
    "key 1024 both \"Lonely key\" no-cert\n";

constexpr std::size_t kBigCertificate = 2600;

// Polls cond until it holds or the bound passes.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A personalised card with what the bed wrote onto it.
struct MadeCard {
  std::string image;
  vexa::vcard::PersoResult perso;
  Bytes subCa, stray, big;  // DER of what was written (empty when not)
  const vexa::vcard::PersoOutputKey& Key(const std::string& label) const {
    for (const auto& k : perso.keys)
      if (k.label == label) return k;
    throw std::runtime_error("no key " + label);
  }
};

// Personalises the image from the profile; with extras, puts the card into
// the reader, writes the certificates the profile cannot make and takes the
// card out again (so that everything is read from the card afresh).
inline MadeCard MakeCard(PcscTestbed& bed, const std::string& reader, const std::string& image,
                         const char* profile, bool subCaAndStray, bool bigCertificate, bool bigProtected = false) {
  MadeCard m;
  m.image = image;
  vexa::vcard::PersoOutputOptions out;
  out.writeFiles = false;
  m.perso = vexa::vcard::PersonaliseCard(image, vexa::vcard::ParseProfileText(profile), out);
  std::vector<CardCert> extra;
  Pkey issuer = NewKey();
  if (subCaAndStray) {
    Pkey sub = NewKey(), stray = NewKey();
    m.subCa = MakeCertificate({"Inst Sub CA", "Inst Root CA", sub.get(), issuer.get(), true, 0, 2});
    m.stray = MakeCertificate({"Stray Person", "Inst Sub CA", stray.get(), sub.get(), false, 0, 3});
    extra.push_back({"Sub CA", m.subCa});
    extra.push_back({"Stray cert", m.stray});
  }
  if (bigCertificate) {
    Pkey pub = PublicKeyOf(m.Key("Big key"));
    m.big = MakeCertificate({"Carla Verdi", "Inst Root CA", pub.get(), issuer.get(), false, kBigCertificate, 4});
    extra.push_back({"Big key", m.big, bigProtected});
  }
  if (!extra.empty()) {
    VirtualCard card(bed, reader, image);
    // The engine may still hold the card that was in the reader before: the
    // attachment is tried again until it sees this one (bounded).
    std::string failed;
    WaitFor([&] {
      failed = WriteCertificates(reader, extra);
      return failed != "Attach" && failed.rfind("no slot", 0) != 0;
    });
    EXPECT_EQ(failed, "");
  }
  return m;
}

}  // namespace inst_bed
