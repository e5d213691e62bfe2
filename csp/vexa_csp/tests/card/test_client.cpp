// A CryptoAPI client of the card, as a Windows application is one: it speaks
// only the services' Crypt* functions, which load the registered provider
// "VEXA_CSP" (libVEXA_CSP.so, and through it vexamodule and the engine) from
// the registry. It opens card containers by reader and by name, lists them,
// signs with SHA-1 and SHA-256 (each signature verified by OpenSSL against the
// certificate the personalisation made) and decrypts what OpenSSL encrypted
// with the card key's certificate. The PIN is given as a provider parameter,
// or typed into the PIN dialog: the registry's "Prompt" names this program,
// which, started as `<program> --fd 3`, answers the dialogs from a script (a
// wrong PIN is asked again, then the right one signs, with a 1024-bit and a
// 2048-bit key; the card's commands for one signature are counted). A key
// generated on the card through the services gets a certificate made by
// OpenSSL; a garbage certificate is refused and the old one stays. No PIN is
// found in any trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "rsa_check.h"
#include "temp_dir.h"
#include "vexa/platform/prompt.h"
#include "vexa/platform/secure.h"
#include "vexa/services/wincrypt.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char kCard[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Client card\"\n"
    "pin 12345678\n"
    "puk 87654321\n"
    "key 1024 both \"Client key\" subject=\"CN=Client,O=Example\"\n"
    "key 1024 both \"Second key\"\n";
const char kPin[] = "12345678";
// A second card, in the other reader, whose PIN only the dialog gives (a
// serial of its own: the provider tells cards apart by it).
const char kDialogCard[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Dialog card\"\n"
    "serial 0A0B0C0D0E0F\n"
    "pin 24681357\n"
    "puk 75318642\n"
    "key 1024 both \"Dialog key\"\n"
    "key 2048 both \"Wide key\"\n";
const char kDialogPin[] = "24681357";
const char kWrongPin[] = "11112222";

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void AppendLine(const std::filesystem::path& p, const std::string& line) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// ---- the scripted dialog ----------------------------------------------------------
// Started by the provider as `<this program> --fd 3` while VEXA_CSP_CLIENT_PROMPT
// names a folder: answers each request from folder/answers, one line per PIN
// dialog ("pin TEXT"; none left: cancelled), message boxes with their default
// button; logs "pin" and "box <text>" to folder/log (never a PIN).
constexpr char kPromptVar[] = "VEXA_CSP_CLIENT_PROMPT";

[[noreturn]] void ServePrompt(const std::filesystem::path& dir) {
  namespace wire = vexa::promptwire;
  for (;;) {
    vexa::SecureBytes body;
    if (wire::ReadFrame(wire::kChildFd, body, -1) != wire::ReadResult::Ok) ::_exit(0);
    if (!body.empty() && body[0] == wire::kBoxRequest) {
      vexa::MessageBoxRequest req;
      if (!wire::DecodeBoxRequest(body, req)) ::_exit(2);
      AppendLine(dir / "log", "box " + req.text);
      const vexa::PromptAnswer a = req.buttons == vexa::PromptButtons::Ok      ? vexa::PromptAnswer::Ok
                                   : req.buttons == vexa::PromptButtons::YesNo ? vexa::PromptAnswer::No
                                                                               : vexa::PromptAnswer::Cancel;
      if (!wire::WriteFrame(wire::kChildFd, wire::EncodeBoxAnswer(a))) ::_exit(3);
      continue;
    }
    vexa::PinRequest req;
    if (!wire::DecodePinRequest(body, req)) ::_exit(2);
    AppendLine(dir / "log", "pin");
    const auto script = Lines(dir / "answers");
    const std::size_t pos = static_cast<std::size_t>(std::atoi(ReadText(dir / "pos").c_str()));
    vexa::PinAnswer a;
    if (pos < script.size() && script[pos].rfind("pin ", 0) == 0) {
      a.entered = true;
      a.pin.assign(script[pos].begin() + 4, script[pos].end());
      std::ofstream(dir / "pos", std::ios::trunc) << pos + 1;
    }
    if (!wire::WriteFrame(wire::kChildFd, wire::EncodePinAnswer(a))) ::_exit(3);
  }
}

[[maybe_unused]] const bool kServedPrompt = [] {
  const char* dir = std::getenv(kPromptVar);
  if (dir == nullptr || *dir == '\0' || ::fcntl(vexa::promptwire::kChildFd, F_GETFD) == -1) return false;
  const std::vector<std::string> args = [] {
    const std::string all = ReadText("/proc/self/cmdline");
    std::vector<std::string> out(1);
    for (char c : all) {
      if (c == '\0') {
        out.emplace_back();
      } else {
        out.back().push_back(c);
      }
    }
    out.pop_back();
    return out;
  }();
  if (args.size() != 3 || args[1] != "--fd" || args[2] != "3") return false;
  ServePrompt(dir);
}();

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

Pkey CertificateKey(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return nullptr;
  Pkey key(X509_get_pubkey(cert));
  X509_free(cert);
  return key;
}

// OpenSSL's judgement of a CryptoAPI signature (least significant byte first).
bool Verifies(EVP_PKEY* key, const EVP_MD* md, const std::string& data, Bytes signature) {
  std::reverse(signature.begin(), signature.end());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr) != 1) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest, n) == 1;
}

class CardClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = std::make_unique<vexa::test::TempDir>("vexa-csp-client");
    const auto d = s_dir->path();
    std::filesystem::create_directories(d / "trace");
    std::filesystem::create_directories(d / "keys");
    std::filesystem::permissions(d / "keys", std::filesystem::perms::owner_all);
    std::ofstream(d / "registry.reg")
        << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
        << "\"AID\"=hex:a0,00,00,00,00,01,02,03\n"
        << "\"TraceDir\"=\"" << (d / "trace").string() << "\"\n"
        << "\"VexaCSP\"=dword:00000004\n"
        << "\"vexakernel\"=dword:00000004\n"
        << "\"PropCertEvent\"=\"" << d.filename().string() << "\"\n"
        << "\"PropCertWait\"=dword:000003e8\n"
        << "\"Prompt\"=\"" << std::filesystem::read_symlink("/proc/self/exe").string() << "\"\n"
        << "\"PromptTimeout\"=dword:0000001e\n\n"
        << "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Cryptography\\Defaults\\Provider\\VEXA_CSP]\n"
        << "\"Image Path\"=\"" << VEXA_CSP_SO << "\"\n"
        << "\"Type\"=dword:00000001\n";
    ::setenv("VEXA_REGISTRY", (d / "registry.reg").c_str(), 1);
    ::setenv("VEXA_KEYS_DIR", (d / "keys").c_str(), 1);
    std::filesystem::create_directories(d / "prompt");
    ::setenv(kPromptVar, (d / "prompt").c_str(), 1);
    s_bed = std::make_unique<vexa::testbed::PcscTestbed>(1);
    s_reader = s_bed->ReaderNames().at(0);
    vexa::vcard::PersoOutputOptions out;
    out.writeFiles = false;
    s_perso = vexa::vcard::PersonaliseCard(s_bed->Dir() + "/card.img", vexa::vcard::ParseProfileText(kCard), out);
    s_card = std::make_unique<vexa::testbed::VirtualCard>(*s_bed, s_reader, s_bed->Dir() + "/card.img");
    s_dialogReader = s_bed->ReaderNames().at(1);
    s_dialogPerso = vexa::vcard::PersonaliseCard(s_bed->Dir() + "/dialog.img",
                                                 vexa::vcard::ParseProfileText(kDialogCard), out);
    s_dialogCard = std::make_unique<vexa::testbed::VirtualCard>(*s_bed, s_dialogReader, s_bed->Dir() + "/dialog.img");
  }
  static void TearDownTestSuite() {
    s_dialogCard.reset();
    s_card.reset();
    s_bed.reset();
    s_dir.reset();
  }
  void TearDown() override {
    for (const auto& e : std::filesystem::directory_iterator(s_dir->path() / "trace")) {
      const std::string text = ReadText(e.path());
      for (const char* secret : {kPin, "3132333435363738", kDialogPin, "3234363831333537", kWrongPin,
                                 "3131313132323232"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << e.path();
    }
  }

  static std::string In(const std::string& container) { return "\\\\.\\" + s_reader + "\\" + container; }
  static std::string InDialogCard(const std::string& container) {
    return "\\\\.\\" + s_dialogReader + "\\" + container;
  }
  static const vexa::vcard::PersoOutputKey& Key(const std::string& label) {
    for (const auto& k : s_perso.keys)
      if (k.label == label) return k;
    for (const auto& k : s_dialogPerso.keys)
      if (k.label == label) return k;
    throw std::runtime_error("no key " + label);
  }
  static std::filesystem::path PromptDir() { return s_dir->path() / "prompt"; }
  // A fresh script for the dialog, and no log yet.
  static void Script(const std::vector<std::string>& answers) {
    for (const char* f : {"answers", "pos", "log"}) std::filesystem::remove(PromptDir() / f);
    for (const auto& a : answers) AppendLine(PromptDir() / "answers", a);
  }
  static std::vector<std::string> PromptLog() { return Lines(PromptDir() / "log"); }

  static std::unique_ptr<vexa::test::TempDir> s_dir;
  static std::unique_ptr<vexa::testbed::PcscTestbed> s_bed;
  static std::unique_ptr<vexa::testbed::VirtualCard> s_card;
  static vexa::vcard::PersoResult s_perso;
  static std::string s_reader;
  static inline std::unique_ptr<vexa::testbed::VirtualCard> s_dialogCard;
  static inline vexa::vcard::PersoResult s_dialogPerso;
  static inline std::string s_dialogReader;
};
std::unique_ptr<vexa::test::TempDir> CardClient::s_dir;
std::unique_ptr<vexa::testbed::PcscTestbed> CardClient::s_bed;
std::unique_ptr<vexa::testbed::VirtualCard> CardClient::s_card;
vexa::vcard::PersoResult CardClient::s_perso;
std::string CardClient::s_reader;

// A context of the services that is released when it goes.
struct Prov {
  HCRYPTPROV h = 0;
  DWORD error = 0;
  Prov(const std::string& container, DWORD flags) {
    if (!CryptAcquireContextA(&h, container.c_str(), "VEXA_CSP", PROV_RSA_FULL, flags)) {
      error = GetLastError();
      h = 0;
    }
  }
  ~Prov() {
    if (h != 0) CryptReleaseContext(h, 0);
  }
  std::string Text(DWORD param, DWORD flags = 0) const {
    DWORD len = 0;
    if (!CryptGetProvParam(h, param, nullptr, &len, flags)) return "<error>";
    std::string buf(len, '\0');
    if (!CryptGetProvParam(h, param, reinterpret_cast<BYTE*>(buf.data()), &len, flags)) return "<error>";
    return buf.c_str();
  }
};

TEST_F(CardClient, OpensContainersByReaderAndByNameAndListsThem) {
  Prov byReader(In(""), 0);
  ASSERT_EQ(byReader.error, 0u) << std::hex << byReader.error;
  EXPECT_EQ(byReader.Text(PP_NAME), "VEXA_CSP");
  EXPECT_EQ(byReader.Text(PP_CONTAINER), "Client key");  // the first container: no "DefaultContainer" here
  Prov named("Second key", CRYPT_SILENT);
  ASSERT_EQ(named.error, 0u) << std::hex << named.error;
  EXPECT_EQ(named.Text(PP_CONTAINER), "Second key");
  std::vector<std::string> names;
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    const std::string n = named.Text(PP_ENUMCONTAINERS, flags);
    if (n == "<error>") break;
    names.push_back(n);
    ASSERT_LT(names.size(), 10u);
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(names, (std::vector<std::string>{"Client key", "Second key"}));
  EXPECT_EQ(Prov("Absent key", CRYPT_SILENT).error, NTE_BAD_KEYSET);
}

TEST_F(CardClient, SignsWithTheCardKeyAsOpenSslVerifies) {
  Prov prov(In("Client key"), 0);
  ASSERT_EQ(prov.error, 0u) << std::hex << prov.error;
  ASSERT_TRUE(CryptSetProvParam(prov.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0))
      << std::hex << GetLastError();
  Pkey pub = CertificateKey(Key("Client key").certificate);
  ASSERT_TRUE(pub);
  const std::string data = "a document the card signs";
  for (const auto& [alg, md] : {std::pair{CALG_SHA1, EVP_sha1()}, std::pair{CALG_SHA_256, EVP_sha256()}}) {
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov.h, alg, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    DWORD len = 0;
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &len)) << std::hex << GetLastError();
    Bytes signature(len);
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature.data(), &len)) << std::hex << GetLastError();
    signature.resize(len);
    EXPECT_EQ(len, 128u);
    EXPECT_TRUE(Verifies(pub.get(), md, data, signature)) << alg;
    CryptDestroyHash(hash);
  }
}

TEST_F(CardClient, DecryptsWhatOpenSslEncryptedForTheCardKey) {
  Prov prov(In("Client key"), 0);
  ASSERT_EQ(prov.error, 0u) << std::hex << prov.error;
  ASSERT_TRUE(CryptSetProvParam(prov.h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
  Pkey pub = CertificateKey(Key("Client key").certificate);
  ASSERT_TRUE(pub);
  const std::string secret = "a session secret";
  PkeyCtx enc(EVP_PKEY_CTX_new(pub.get(), nullptr));
  ASSERT_TRUE(enc && EVP_PKEY_encrypt_init(enc.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_PKCS1_PADDING) == 1);
  size_t outLen = 0;
  ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), nullptr, &outLen,
                             reinterpret_cast<const unsigned char*>(secret.data()), secret.size()), 1);
  Bytes cipher(outLen);
  ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), cipher.data(), &outLen,
                             reinterpret_cast<const unsigned char*>(secret.data()), secret.size()), 1);
  cipher.resize(outLen);
  std::reverse(cipher.begin(), cipher.end());  // CryptoAPI order
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(prov.h, AT_KEYEXCHANGE, &key)) << std::hex << GetLastError();
  DWORD len = static_cast<DWORD>(cipher.size());
  ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, cipher.data(), &len)) << std::hex << GetLastError();
  EXPECT_EQ(std::string(cipher.begin(), cipher.begin() + len), secret);
  CryptDestroyKey(key);
}

// The signature of data by the context's AT_SIGNATURE key (CryptoAPI order);
// empty on failure.
Bytes SignWith(HCRYPTPROV prov, ALG_ID alg, const std::string& data) {
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(prov, alg, 0, 0, &hash)) return {};
  Bytes signature;
  DWORD len = 0;
  if (CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0) &&
      CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &len)) {
    signature.resize(len);
    if (CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature.data(), &len)) {
      signature.resize(len);
    } else {
      ADD_FAILURE() << "sign 0x" << std::hex << GetLastError();
      signature.clear();
    }
  } else {
    ADD_FAILURE() << "hash or signature length 0x" << std::hex << GetLastError();
  }
  CryptDestroyHash(hash);
  return signature;
}

// The PIN typed into the dialog: a wrong one is asked again, the right one
// then signs with SHA-1 and SHA-256 (OpenSSL verifies against the card's
// certificates), with the 1024-bit key and the 2048-bit key of the card. One
// signature takes a handful of card commands.
TEST_F(CardClient, APinTypedIntoTheDialogSigns) {
  Script({std::string("pin ") + kWrongPin, std::string("pin ") + kDialogPin});
  Prov prov(InDialogCard("Dialog key"), 0);
  ASSERT_EQ(prov.error, 0u) << std::hex << prov.error;
  Pkey pub = CertificateKey(Key("Dialog key").certificate);
  ASSERT_TRUE(pub);
  const std::string data = "a document signed after the PIN dialog";
  const Bytes sha1 = SignWith(prov.h, CALG_SHA1, data);
  EXPECT_EQ(sha1.size(), 128u);
  EXPECT_TRUE(Verifies(pub.get(), EVP_sha1(), data, sha1));
  EXPECT_EQ(PromptLog(), (std::vector<std::string>{"pin", "box The inserted PIN is wrong. Retry.", "pin"}));

  // The PIN verified, one signature is a handful of card commands.
  s_dialogCard->ClearLog();
  const Bytes sha256 = SignWith(prov.h, CALG_SHA_256, data);
  const std::size_t commands = s_dialogCard->Log().size();
  std::cout << "card commands for one SHA-256 signature: " << commands << "\n";
  RecordProperty("commands_per_signature", static_cast<int>(commands));
  EXPECT_GE(commands, 1u);
  EXPECT_LE(commands, 12u);
  EXPECT_EQ(sha256.size(), 128u);
  EXPECT_TRUE(Verifies(pub.get(), EVP_sha256(), data, sha256));

  Prov wide(InDialogCard("Wide key"), 0);
  ASSERT_EQ(wide.error, 0u) << std::hex << wide.error;
  Pkey widePub = CertificateKey(Key("Wide key").certificate);
  ASSERT_TRUE(widePub);
  for (const auto& [alg, md] : {std::pair{CALG_SHA1, EVP_sha1()}, std::pair{CALG_SHA_256, EVP_sha256()}}) {
    const Bytes signature = SignWith(wide.h, alg, data);
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(Verifies(widePub.get(), md, data, signature)) << alg;
  }
  // The card's PIN, once accepted, is not asked for again.
  EXPECT_EQ(PromptLog().size(), 3u);
}

// A certificate for the public key (n, e) (big-endian) issued by ca, DER.
Bytes IssueCertificate(EVP_PKEY* ca, const Bytes& n, const Bytes& e, const char* cn, long serial) {
  const rsa_check::Pkey pub = rsa_check::PublicKey(n, e);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), pub.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Client Test CA"), -1, -1, 0);
  if (X509_sign(x.get(), ca, EVP_sha256()) <= 0) return {};
  unsigned char* der = nullptr;
  const int len = i2d_X509(x.get(), &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

Bytes KeyCertificate(HCRYPTKEY key) {
  DWORD len = 0;
  if (!CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &len, 0)) return {};
  Bytes der(len);
  if (!CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &len, 0)) return {};
  der.resize(len);
  return der;
}

// CryptGenKey makes the key on the card; OpenSSL issues a certificate for its
// public key, which KP_CERTIFICATE stores with it; a garbage certificate is
// refused and the stored one stays.
TEST_F(CardClient, AKeyGeneratedThroughTheServicesGetsItsCertificate) {
  {
    Prov prov(InDialogCard("Made key"), CRYPT_NEWKEYSET);
    ASSERT_EQ(prov.error, 0u) << std::hex << prov.error;
    ASSERT_TRUE(CryptSetProvParam(prov.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kDialogPin), 0))
        << std::hex << GetLastError();
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov.h, AT_SIGNATURE, 1024u << 16, &key)) << std::hex << GetLastError();
    DWORD len = 0;
    ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &len)) << std::hex << GetLastError();
    Bytes blob(len);
    ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &len));
    ASSERT_EQ(len, 20u + 128u);
    // BLOBHEADER, RSAPUBKEY ("RSA1", bits, exponent), modulus least significant byte first.
    Bytes e(blob.begin() + 16, blob.begin() + 20), n(blob.begin() + 20, blob.begin() + 20 + 128);
    std::reverse(e.begin(), e.end());
    std::reverse(n.begin(), n.end());
    while (!e.empty() && e.front() == 0) e.erase(e.begin());

    const rsa_check::Pkey ca = rsa_check::Generate(2048);
    const Bytes cert = IssueCertificate(ca.get(), n, e, "Made key", 1);
    ASSERT_FALSE(cert.empty());
    ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, cert.data(), 0)) << std::hex << GetLastError();
    EXPECT_EQ(KeyCertificate(key), cert);

    Bytes garbage(cert.size(), 0x5A);
    std::copy(cert.begin(), cert.begin() + 4, garbage.begin());  // a good header on nothing
    EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, garbage.data(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_EQ(KeyCertificate(key), cert) << "the old certificate stays";

    // The generated key signs as its certificate says.
    Pkey pub = CertificateKey(cert);
    ASSERT_TRUE(pub);
    const std::string data = "signed by a key made on the card";
    EXPECT_TRUE(Verifies(pub.get(), EVP_sha256(), data, SignWith(prov.h, CALG_SHA_256, data)));
    CryptDestroyKey(key);
  }
  // The card as it was: the container goes again.
  HCRYPTPROV gone = 0;
  EXPECT_TRUE(CryptAcquireContextA(&gone, InDialogCard("Made key").c_str(), "VEXA_CSP", PROV_RSA_FULL,
                                   CRYPT_DELETEKEYSET))
      << std::hex << GetLastError();
}

}  // namespace
