// What a context knows of its card key and what it leaves behind, on
// personalised virtual cards in a private pcscd, through the provider's own
// entry points: the key length of a context opened without an existence check
// (read from the card, never assumed), software-provider keys destroyed when
// the caller destroys them, logon mode only for a context that was handed out,
// container enumeration that tells a failure from the end of the list, and a
// certificate renewal whose old certificate cannot be removed.
//
// The program's registry and its restart come from the provider card tests'
// support library. The PIN reaches the provider as a key parameter and never a
// trace file.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "containers.h"
#include "keys_test_blobs.h"
#include "provider_card_bed.h"
#include "provider_state.h"
#include "rsa_check.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"
#include "vexa/vexamodule/entry_points.h"

namespace {

using Bytes = std::vector<uint8_t>;
using keys_test::Reversed;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;

constexpr const char* kPin = "12345678";

provider_bed::OwnRegistry g_registry([] {
  provider_bed::RegistrySetup s;
  s.dirVar = "VEXA_CTXKEYS_TEST_DIR";
  s.tempPrefix = "/tmp/vexa_ctxkeys_";
  s.traceFolder = true;
  s.cardTrace = true;
  s.keysFolder = true;
  return s;
}());

const char kWideCard[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Wide card\"\n"
    "key 2048 both \"Wide key\"\n"
    "key 1024 both \"Small key\"\n";
const char kOldCard[] =
    "os M4.20\n"
    "directory 1\n"
    "label \"Old card\"\n"
    "key 1024 both \"Old key\"\n";
const char kRenewCard[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Renew card\"\n"
    "key 1024 both \"Renew key\"\n";
const char kLogonCard[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Logon card\"\n"
    "key 1024 both \"Logon key\"\n";

// ---- OpenSSL as the judge ----------------------------------------------------------

bool OpenSslVerifies(EVP_PKEY* key, const Bytes& data, const Bytes& sigBigEndian) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sigBigEndian.data(), sigBigEndian.size(), data.data(), data.size()) == 1;
}

Bytes OpenSslEncrypts(EVP_PKEY* key, const Bytes& clear) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                   &EVP_PKEY_CTX_free);
  size_t n = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, clear.data(), clear.size()) != 1)
    return {};
  Bytes out(n);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, clear.data(), clear.size()) != 1) return {};
  out.resize(n);
  return out;
}

// ---- the fixture ---------------------------------------------------------------------

class ContextKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_bed = std::make_unique<PcscTestbed>(2);
    const auto readers = s_bed->ReaderNames();
    vexa::vcard::PersoOutputOptions out;
    out.writeFiles = false;
    auto put = [&](int i, const char* profile, const std::string& image, vexa::vcard::PersoResult& perso,
                   std::unique_ptr<VirtualCard>& card) {
      s_readers[i] = readers.at(static_cast<std::size_t>(i));
      perso = vexa::vcard::PersonaliseCard(s_bed->Dir() + "/" + image, vexa::vcard::ParseProfileText(profile), out);
      card = std::make_unique<VirtualCard>(*s_bed, s_readers[i], s_bed->Dir() + "/" + image);
    };
    put(kWide, kWideCard, "wide.img", s_widePerso, s_wideCard);
    put(kOld, kOldCard, "old.img", s_oldPerso, s_oldCard);
    put(kRenew, kRenewCard, "renew.img", s_renewPerso, s_renewCard);
    put(kLogon, kLogonCard, "logon.img", s_logonPerso, s_logonCard);
  }
  static void TearDownTestSuite() {
    s_wideCard.reset();
    s_oldCard.reset();
    s_renewCard.reset();
    s_logonCard.reset();
    s_bed.reset();
  }
  void SetUp() override { ASSERT_TRUE(g_registry.Started()) << "the program did not restart with its registry"; }
  void TearDown() override {
    for (HCRYPTPROV h : m_open) VexaCPReleaseContext(h, 0);
    provider_bed::ExpectNoSecretIn(g_registry.TraceDir(), {kPin, "3132333435363738", "31 32 33 34 35 36 37 38"});
  }

  enum Reader { kWide = 0, kOld = 1, kRenew = 2, kLogon = 3 };

  static std::string In(Reader r, const std::string& container) {
    return "\\\\.\\" + s_readers[r] + "\\" + container;
  }
  // A context (released at the end of the test): 0 and the error on failure.
  HCRYPTPROV Acquire(const std::string& name, DWORD flags, DWORD* error = nullptr) {
    HCRYPTPROV h = 0;
    VTableProvStruc vt{};
    vt.Version = VEXA_VTABLE_PROV_VERSION;
    vt.dwProvType = PROV_RSA_FULL;
    if (!VexaCPAcquireContext(&h, name.c_str(), flags, &vt)) {
      if (error != nullptr) *error = GetLastError();
      return 0;
    }
    if (error != nullptr) *error = 0;
    m_open.push_back(h);
    return h;
  }
  // A context with the PIN given for every card key.
  HCRYPTPROV Open(const std::string& name, DWORD flags) {
    DWORD error = 0;
    const HCRYPTPROV h = Acquire(name, flags, &error);
    if (h == 0) {
      ADD_FAILURE() << "acquire " << name << " 0x" << std::hex << error;
      return 0;
    }
    for (DWORD param : {KP_KEYEXCHANGE_PIN, KP_SIGNATURE_PIN, KP_ADMIN_PIN})
      EXPECT_TRUE(VexaCPSetKeyParam(h, 1, param, reinterpret_cast<const BYTE*>(kPin), 0)) << std::hex << GetLastError();
    return h;
  }
  void Release(HCRYPTPROV h) {
    m_open.erase(std::remove(m_open.begin(), m_open.end(), h), m_open.end());
    EXPECT_TRUE(VexaCPReleaseContext(h, 0));
  }
  static HCRYPTHASH Hash(HCRYPTPROV h, const Bytes& data) {
    HCRYPTHASH hh = 0;
    EXPECT_TRUE(VexaCPCreateHash(h, CALG_SHA_256, 0, 0, &hh)) << std::hex << GetLastError();
    EXPECT_TRUE(VexaCPHashData(h, hh, data.data(), static_cast<DWORD>(data.size()), 0));
    return hh;
  }
  static Bytes ReadCertificate(HCRYPTPROV h, HCRYPTKEY k) {
    DWORD len = 0;
    if (!VexaCPGetKeyParam(h, k, KP_CERTIFICATE, nullptr, &len, 0)) return {};
    Bytes der(len);
    if (!VexaCPGetKeyParam(h, k, KP_CERTIFICATE, der.data(), &len, 0)) return {};
    der.resize(len);
    return der;
  }
  // A certificate for the public key (n, e), DER; with smart-card logon in its
  // extended key usage when logon is set.
  static Bytes IssueCertificate(EVP_PKEY* ca, const Bytes& n, const Bytes& e, const char* cn, long serial, bool logon) {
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
                               reinterpret_cast<const unsigned char*>("Context Test CA"), -1, -1, 0);
    if (logon) {
      X509V3_CTX v3;
      X509V3_set_ctx_nodb(&v3);
      X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_ext_key_usage, "clientAuth,1.3.6.1.4.1.311.20.2.2");
      if (ext == nullptr) return {};
      X509_add_ext(x.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(x.get(), ca, EVP_sha256()) <= 0) return {};
    unsigned char* der = nullptr;
    const int len = i2d_X509(x.get(), &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
  }
  static const vexa::vcard::PersoOutputKey& PersoKey(const vexa::vcard::PersoResult& p, const std::string& label) {
    for (const auto& k : p.keys)
      if (k.label == label) return k;
    throw std::out_of_range(label);
  }

  std::vector<HCRYPTPROV> m_open;
  static inline std::unique_ptr<PcscTestbed> s_bed;
  static inline std::unique_ptr<VirtualCard> s_wideCard, s_oldCard, s_renewCard, s_logonCard;
  static inline std::string s_readers[4];
  static inline vexa::vcard::PersoResult s_widePerso, s_oldPerso, s_renewPerso, s_logonPerso;
};

// ---- key lengths -----------------------------------------------------------------------------

// A context whose acquisition checked nothing on the card (a machine keyset
// that is not silent) and one that did both use the key's own length: the
// signature length, KP_KEYLEN, a buffer of exactly that length, and a
// ciphertext of that length.
TEST_F(ContextKeys, TheKeyLengthComesFromTheCard) {
  struct Case {
    Reader reader;
    const char* container;
    DWORD flags;
    DWORD bits;
  };
  const Case cases[] = {
      {kWide, "Wide key", CRYPT_MACHINE_KEYSET, 2048},
      {kWide, "Wide key", 0, 2048},
      {kWide, "Small key", CRYPT_MACHINE_KEYSET, 1024},
      {kOld, "Old key", CRYPT_MACHINE_KEYSET, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.container) + " flags " + std::to_string(c.flags));
    const auto& perso = PersoKey(c.reader == kOld ? s_oldPerso : s_widePerso, c.container);
    const rsa_check::Pkey pub = rsa_check::PublicKey(perso.modulus, perso.exponent);
    const HCRYPTPROV h = Open(In(c.reader, c.container), c.flags);
    ASSERT_NE(h, 0u);

    DWORD keyLen = 0, len = sizeof keyLen;
    ASSERT_TRUE(VexaCPGetKeyParam(h, AT_SIGNATURE, KP_KEYLEN, reinterpret_cast<BYTE*>(&keyLen), &len, 0))
        << std::hex << GetLastError();
    EXPECT_EQ(keyLen, c.bits);

    const Bytes data{'l', 'e', 'n'};
    const HCRYPTHASH hh = Hash(h, data);
    DWORD sigLen = 0;
    ASSERT_TRUE(VexaCPSignHash(h, hh, AT_SIGNATURE, nullptr, 0, nullptr, &sigLen)) << std::hex << GetLastError();
    EXPECT_EQ(sigLen, c.bits / 8);
    Bytes sig(c.bits / 8);
    sigLen = static_cast<DWORD>(sig.size());
    ASSERT_TRUE(VexaCPSignHash(h, hh, AT_SIGNATURE, nullptr, 0, sig.data(), &sigLen)) << std::hex << GetLastError();
    EXPECT_EQ(sigLen, c.bits / 8);
    EXPECT_TRUE(OpenSslVerifies(pub.get(), data, Reversed(sig)));
    VexaCPDestroyHash(h, hh);

    const Bytes secret{'s', 'e', 'c', 'r', 'e', 't'};
    Bytes cipher = Reversed(OpenSslEncrypts(pub.get(), secret));
    ASSERT_EQ(cipher.size(), c.bits / 8);
    DWORD n = static_cast<DWORD>(cipher.size());
    ASSERT_TRUE(VexaCPDecrypt(h, AT_KEYEXCHANGE, 0, TRUE, 0, cipher.data(), &n)) << std::hex << GetLastError();
    EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + n), secret);
    Release(h);
  }
}

// A new container has no card key yet: no signature length, no key length.
TEST_F(ContextKeys, ANewContainerHasNoKeyLength) {
  const HCRYPTPROV h = Open(In(kWide, "No key yet"), CRYPT_NEWKEYSET);
  ASSERT_NE(h, 0u);
  const HCRYPTHASH hh = Hash(h, Bytes{'x'});
  DWORD sigLen = 0;
  EXPECT_FALSE(VexaCPSignHash(h, hh, AT_SIGNATURE, nullptr, 0, nullptr, &sigLen));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  EXPECT_EQ(sigLen, 0u);
  DWORD keyLen = 0, len = sizeof keyLen;
  EXPECT_FALSE(VexaCPGetKeyParam(h, AT_SIGNATURE, KP_KEYLEN, reinterpret_cast<BYTE*>(&keyLen), &len, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  VexaCPDestroyHash(h, hh);
}

// ---- destroying keys ---------------------------------------------------------------------------

// A software-provider key the caller destroys is gone at once (its handle no
// longer encrypts); a card key's handle names the card key, which stays.
TEST_F(ContextKeys, DestroyedSoftwareKeysAreGone) {
  const HCRYPTPROV h = Open(In(kWide, "Small key"), 0);
  ASSERT_NE(h, 0u);
  auto encrypts = [&](HCRYPTKEY k) {
    BYTE buf[32] = {'d', 'a', 't', 'a'};
    DWORD n = 4;
    return VexaCPEncrypt(h, k, 0, TRUE, 0, buf, &n, sizeof buf) != FALSE;
  };
  HCRYPTKEY generated = 0;
  ASSERT_TRUE(VexaCPGenKey(h, CALG_3DES, 0, &generated)) << std::hex << GetLastError();
  HCRYPTKEY derived = 0;
  const HCRYPTHASH hh = Hash(h, Bytes{'p', 'w'});
  ASSERT_TRUE(VexaCPDeriveKey(h, CALG_3DES, hh, 0, &derived)) << std::hex << GetLastError();
  VexaCPDestroyHash(h, hh);
  for (HCRYPTKEY k : {generated, derived}) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(encrypts(k)) << std::hex << GetLastError();
    EXPECT_TRUE(VexaCPDestroyKey(h, k)) << std::hex << GetLastError();
    EXPECT_FALSE(encrypts(k)) << "the key outlived its destruction";
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    EXPECT_FALSE(VexaCPDestroyKey(h, k)) << "destroyed twice";
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  }
  // Card keys: destroying the handle leaves the key on the card.
  for (HCRYPTKEY k : {HCRYPTKEY{1}, HCRYPTKEY{2}}) EXPECT_TRUE(VexaCPDestroyKey(h, k));
  const Bytes data{'s', 't', 'a', 'y'};
  const HCRYPTHASH sh = Hash(h, data);
  Bytes sig(128);
  DWORD sigLen = static_cast<DWORD>(sig.size());
  ASSERT_TRUE(VexaCPSignHash(h, sh, AT_SIGNATURE, nullptr, 0, sig.data(), &sigLen)) << std::hex << GetLastError();
  VexaCPDestroyHash(h, sh);
  const auto& key = PersoKey(s_widePerso, "Small key");
  EXPECT_TRUE(OpenSslVerifies(rsa_check::PublicKey(key.modulus, key.exponent).get(), data, Reversed(sig)));
  // No key at all.
  EXPECT_FALSE(VexaCPDestroyKey(h, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
}

// ---- logon mode --------------------------------------------------------------------------------

// A silent machine keyset whose acquisition fails after the logon container
// was found (its software keyset cannot be opened) leaves no logon mode: other
// contexts still take an empty PIN parameter. A handed-out one does, until it
// is released.
TEST_F(ContextKeys, OnlyAContextHandedOutEntersLogonMode) {
  {
    const HCRYPTPROV h = Open(In(kLogon, "Logon key"), 0);
    ASSERT_NE(h, 0u);
    const auto& key = PersoKey(s_logonPerso, "Logon key");
    const rsa_check::Pkey ca = rsa_check::Generate(1024);
    const Bytes cert = IssueCertificate(ca.get(), key.modulus, key.exponent, "Logon key", 7, true);
    ASSERT_TRUE(VexaCPSetKeyParam(h, 2, KP_CERTIFICATE, cert.data(), 0)) << std::hex << GetLastError();
    Release(h);
  }
  auto emptyPinTaken = [&] {
    const HCRYPTPROV other = Acquire(In(kWide, "Small key"), 0);
    EXPECT_NE(other, 0u);
    const BOOL ok = VexaCPSetProvParam(other, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(""), 0);
    const DWORD err = GetLastError();
    Release(other);
    if (!ok) {
      EXPECT_EQ(err, NTE_FAIL);
    }
    return ok != FALSE;
  };
  ASSERT_TRUE(emptyPinTaken());

  // The software keyset of the logon container is unreadable.
  const std::filesystem::path keyset = g_registry.dir / "keys" / "4c6f676f6e206b6579.key";  // "Logon key"
  std::filesystem::create_directory(keyset);
  DWORD error = 0;
  EXPECT_EQ(Acquire(In(kLogon, ""), CRYPT_SILENT | CRYPT_MACHINE_KEYSET, &error), 0u);
  EXPECT_NE(error, 0u);
  EXPECT_TRUE(emptyPinTaken()) << "a failed acquisition left logon mode on";

  std::filesystem::remove_all(keyset);
  const HCRYPTPROV logon = Acquire(In(kLogon, ""), CRYPT_SILENT | CRYPT_MACHINE_KEYSET, &error);
  ASSERT_NE(logon, 0u) << std::hex << error;
  char name[64] = {};
  DWORD len = sizeof name;
  ASSERT_TRUE(VexaCPGetProvParam(logon, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &len, 0));
  EXPECT_STREQ(name, "Logon key");
  EXPECT_FALSE(emptyPinTaken()) << "logon mode refuses an empty PIN";
  Release(logon);
  EXPECT_TRUE(emptyPinTaken());
}

// ---- enumeration -------------------------------------------------------------------------------

// The end of a slot's keys ends the enumeration; a failed search (here: on no
// slot at all) is a failure, never the end of the list.
TEST_F(ContextKeys, AFailedSearchIsNotTheEndOfTheContainers) {
  auto& st = vexa::csp::ProviderState::Get();
  std::lock_guard lock(st.Lock());  // the provider lock: slot list and card operations
  {
    vexa::csp::CardOp op(st);
    long cursor = 0;
    std::string name;
    EXPECT_EQ(vexa::csp::NextContainer(op, &cursor, name), static_cast<DWORD>(NTE_FAIL));
  }
  vexa::csp::CardOp op(st);
  ASSERT_EQ(op.InitSlot(s_readers[kWide]), 0u);
  long cursor = 0;
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    std::string name;
    const DWORD rc = vexa::csp::NextContainer(op, &cursor, name);
    if (rc != 0) {
      EXPECT_EQ(rc, static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
      break;
    }
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Wide key", "Small key"}));
  op.Succeeded();
}

// ---- certificates --------------------------------------------------------------------------

// A new certificate written whose old one cannot be removed (the card is
// pulled while the old file is deleted) is a failure, and the container keeps
// its old certificate alone.
TEST_F(ContextKeys, AnOldCertificateThatCannotBeRemovedStaysAlone) {
  const auto& key = PersoKey(s_renewPerso, "Renew key");
  const rsa_check::Pkey ca = rsa_check::Generate(1024);
  const Bytes renewed = IssueCertificate(ca.get(), key.modulus, key.exponent, "Renew key renewed", 3, false);
  s_renewCard->Remove();
  s_renewCard->InsertPullingOutOn(0xE4);  // DELETE FILE
  HCRYPTPROV h = 0;
  // The engine opens the card put back on its own thread: wait for the container.
  provider_bed::WaitFor([&] {
    h = Acquire(In(kRenew, "Renew key"), 0);
    return h != 0;
  });
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(VexaCPSetKeyParam(h, 2, KP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
  EXPECT_FALSE(VexaCPSetKeyParam(h, 2, KP_CERTIFICATE, renewed.data(), 0));
  EXPECT_EQ(GetLastError(), NTE_FAIL);
  // The new certificate's file was made before the card left (the command the
  // card was pulled on gets no answer and is not in its log).
  bool created = false;
  for (const auto& e : s_renewCard->Log()) created |= e.command.size() > 1 && e.command[1] == 0xE0;
  EXPECT_TRUE(created) << "the new certificate was never written";
  s_renewCard->Remove();
  s_renewCard->Insert();
  Bytes now;
  EXPECT_TRUE(provider_bed::WaitFor([&] {
    now = ReadCertificate(h, 2);
    return !now.empty();
  }));
  EXPECT_EQ(now, key.certificate);
}

}  // namespace
