// A CryptoAPI client of the card, as a Windows application is one: it speaks
// only the services' Crypt* functions, which load the registered provider
// "VEXA_CSP" (libVEXA_CSP.so, and through it vexamodule and the engine) from
// the registry. It opens card containers by reader and by name, lists them,
// signs with SHA-1 and SHA-256 (each signature verified by OpenSSL against the
// certificate the personalisation made) and decrypts what OpenSSL encrypted
// with the card key's certificate. The PIN is given as a provider parameter
// (no dialog can be shown) and is found in no trace.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"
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

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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
        << "\"Prompt\"=\"/bin/false\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Cryptography\\Defaults\\Provider\\VEXA_CSP]\n"
        << "\"Image Path\"=\"" << VEXA_CSP_SO << "\"\n"
        << "\"Type\"=dword:00000001\n";
    ::setenv("VEXA_REGISTRY", (d / "registry.reg").c_str(), 1);
    ::setenv("VEXA_KEYS_DIR", (d / "keys").c_str(), 1);
    s_bed = std::make_unique<vexa::testbed::PcscTestbed>(1);
    s_reader = s_bed->ReaderNames().at(0);
    vexa::vcard::PersoOutputOptions out;
    out.writeFiles = false;
    s_perso = vexa::vcard::PersonaliseCard(s_bed->Dir() + "/card.img", vexa::vcard::ParseProfileText(kCard), out);
    s_card = std::make_unique<vexa::testbed::VirtualCard>(*s_bed, s_reader, s_bed->Dir() + "/card.img");
  }
  static void TearDownTestSuite() {
    s_card.reset();
    s_bed.reset();
    s_dir.reset();
  }
  void TearDown() override {
    for (const auto& e : std::filesystem::directory_iterator(s_dir->path() / "trace")) {
      const std::string text = ReadText(e.path());
      for (const char* secret : {kPin, "3132333435363738"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << e.path();
    }
  }

  static std::string In(const std::string& container) { return "\\\\.\\" + s_reader + "\\" + container; }
  static const vexa::vcard::PersoOutputKey& Key(const std::string& label) {
    for (const auto& k : s_perso.keys)
      if (k.label == label) return k;
    throw std::runtime_error("no key " + label);
  }

  static std::unique_ptr<vexa::test::TempDir> s_dir;
  static std::unique_ptr<vexa::testbed::PcscTestbed> s_bed;
  static std::unique_ptr<vexa::testbed::VirtualCard> s_card;
  static vexa::vcard::PersoResult s_perso;
  static std::string s_reader;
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

}  // namespace
