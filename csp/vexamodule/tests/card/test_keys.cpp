// The provider's card key operations on a personalised virtual card in a
// private pcscd, called through the provider's own entry points as the
// services call them. OpenSSL judges every result: signatures against the key
// the personalisation made, a ciphertext OpenSSL made is deciphered on the
// card, a key generated on the card gets a certificate, and a PRIVATEKEYBLOB
// of an OpenSSL key imported onto the card signs exactly as OpenSSL does.
// The PIN reaches the provider as a key parameter and never a trace file.
//
// The program's registry and its restart come from the provider card tests'
// support library.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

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

// Traces on (the card library's too) into the folder, and a home of its own.
provider_bed::OwnRegistry g_registry([] {
  provider_bed::RegistrySetup s;
  s.dirVar = "VEXA_KEYS_TEST_DIR";
  s.tempPrefix = "/tmp/vexa_keys_";
  s.traceFolder = true;
  s.cardTrace = true;
  s.ownHome = true;
  return s;
}());

const char kCard[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Keys card\"\n"
    "key 1024 both \"Card key\" subject=\"CN=Carla Rossi,O=Example\"\n"
    "key 2048 both \"Wide key\"\n";
// A card with a version-1 directory: fixed key and certificate entries.
const char kOldCard[] =
    "os M4.20\n"
    "directory 1\n"
    "label \"Old card\"\n"
    "key 1024 both \"Old key\"\n"
    "free-certs 2\n";
const char kRenewCard[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Renew card\"\n"
    "key 1024 both \"Renew key\"\n";
const char kTightCard[] =
    "os M4.40\n"
    "directory 2\n"
    "compress no\n"
    "label \"Tight card\"\n"
    "key 1024 both \"Tight key\"\n";
// A card without keys whose memory is nearly all taken by its directory file
// (the size is found in SetUpTestSuite).
const char kFullCard[] =
    "os M4.40\n"
    "directory 2\n"
    "compress no\n"
    "label \"Full card\"\n"
    "memory 16\n";

// ---- OpenSSL as the judge ----------------------------------------------------------

rsa_check::Pkey PublicOf(const vexa::vcard::PersoOutputKey& k) { return rsa_check::PublicKey(k.modulus, k.exponent); }

const EVP_MD* MdOf(ALG_ID alg) {
  switch (alg) {
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_SHA_384: return EVP_sha384();
    case CALG_SHA_512: return EVP_sha512();
    default: return nullptr;
  }
}

bool OpenSslVerifies(EVP_PKEY* key, ALG_ID alg, const Bytes& data, const Bytes& sigBigEndian) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, MdOf(alg), nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sigBigEndian.data(), sigBigEndian.size(), data.data(), data.size()) == 1;
}

Bytes OpenSslSigns(EVP_PKEY* key, ALG_ID alg, const Bytes& data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t n = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, MdOf(alg), nullptr, key) != 1) return {};
  if (EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1) return {};
  Bytes sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()) != 1) return {};
  sig.resize(n);
  return sig;
}

// A certificate for the public key (n, e) issued by ca, DER.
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
                             reinterpret_cast<const unsigned char*>("Keys Test CA"), -1, -1, 0);
  if (X509_sign(x.get(), ca, EVP_sha256()) <= 0) return {};
  unsigned char* der = nullptr;
  const int len = i2d_X509(x.get(), &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

// The public key in a PUBLICKEYBLOB (big-endian n and e).
void FromPublicBlob(const Bytes& blob, Bytes& n, Bytes& e) {
  const uint32_t bits = blob[12] | blob[13] << 8 | blob[14] << 16 | static_cast<uint32_t>(blob[15]) << 24;
  e = Reversed(Bytes(blob.begin() + 16, blob.begin() + 20));
  while (!e.empty() && e.front() == 0) e.erase(e.begin());
  n = Reversed(Bytes(blob.begin() + 20, blob.begin() + 20 + bits / 8));
}

// ---- the fixture ---------------------------------------------------------------------

class CardKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_bed = std::make_unique<PcscTestbed>(3);
    s_reader = s_bed->ReaderNames().at(0);
    vexa::vcard::PersoOutputOptions out;
    out.writeFiles = false;
    s_perso = vexa::vcard::PersonaliseCard(s_bed->Dir() + "/keys.img", vexa::vcard::ParseProfileText(kCard), out);
    s_card = std::make_unique<VirtualCard>(*s_bed, s_reader, s_bed->Dir() + "/keys.img");
    s_oldReader = s_bed->ReaderNames().at(1);
    s_oldPerso =
        vexa::vcard::PersonaliseCard(s_bed->Dir() + "/old.img", vexa::vcard::ParseProfileText(kOldCard), out);
    s_oldCard = std::make_unique<VirtualCard>(*s_bed, s_oldReader, s_bed->Dir() + "/old.img");
    // A card whose directory file has room for a new key's entry, but not for
    // one labelled with a long container name.
    s_tightReader = s_bed->ReaderNames().at(2);
    vexa::vcard::CardProfile tight = vexa::vcard::ParseProfileText(kTightCard);
    const auto probe = vexa::vcard::PersonaliseCard(s_bed->Dir() + "/probe.img", tight, out);
    vexa::vcard::CardProfile twoKeys = vexa::vcard::ParseProfileText(std::string(kTightCard) + "key 512 both k no-cert\n");
    const auto probe2 = vexa::vcard::PersonaliseCard(s_bed->Dir() + "/probe2.img", twoKeys, out);
    // Room for one more key entry with a short label, not with a long one.
    const std::size_t entry = probe2.directoryFile.size() - probe.directoryFile.size();
    tight.directorySize = static_cast<uint16_t>(probe.directoryFile.size() + entry + 100);
    vexa::vcard::PersonaliseCard(s_bed->Dir() + "/tight.img", tight, out);
    s_tightCard = std::make_unique<VirtualCard>(*s_bed, s_tightReader, s_bed->Dir() + "/tight.img");
    s_renewReader = s_bed->ReaderNames().at(3);
    s_renewPerso =
        vexa::vcard::PersonaliseCard(s_bed->Dir() + "/renew.img", vexa::vcard::ParseProfileText(kRenewCard), out);
    s_renewCard = std::make_unique<VirtualCard>(*s_bed, s_renewReader, s_bed->Dir() + "/renew.img");
    // A card with room for the public-key file of a 1024-bit key (what a key
    // pair takes of a card's memory) and two bytes more: the public part of an
    // imported key fits, the larger file of its private part does not.
    s_fullReader = s_bed->ReaderNames().at(4);
    vexa::vcard::CardProfile full = vexa::vcard::ParseProfileText(kFullCard);
    const std::size_t withKey =
        LargestDirectory(vexa::vcard::ParseProfileText(std::string(kFullCard) + "key 1024 both k no-cert\n"), out);
    ASSERT_GT(LargestDirectory(full, out), withKey);
    full.directorySize = static_cast<uint16_t>(withKey - 2);
    vexa::vcard::PersonaliseCard(FullImage(), full, out);
    s_fullCard = std::make_unique<VirtualCard>(*s_bed, s_fullReader, FullImage());
  }
  // The largest directory file the profile's memory holds beside its other files.
  static std::size_t LargestDirectory(vexa::vcard::CardProfile profile, const vexa::vcard::PersoOutputOptions& out) {
    std::size_t fits = 64, over = 32769;
    while (over - fits > 1) {
      profile.directorySize = static_cast<uint16_t>((fits + over) / 2);
      try {
        vexa::vcard::PersonaliseCard(s_bed->Dir() + "/probe-full.img", profile, out);
        fits = profile.directorySize;
      } catch (const std::invalid_argument&) {
        over = profile.directorySize;
      }
    }
    return fits;
  }
  static std::string FullImage() { return s_bed->Dir() + "/full.img"; }
  static void TearDownTestSuite() {
    s_card.reset();
    s_oldCard.reset();
    s_tightCard.reset();
    s_renewCard.reset();
    s_fullCard.reset();
    s_bed.reset();
  }
  void SetUp() override { ASSERT_TRUE(g_registry.Started()) << "the program did not restart with its registry"; }
  void TearDown() override {
    for (HCRYPTPROV h : m_open) VexaCPReleaseContext(h, 0);
    // The PIN never reaches a trace (the provider's, the engine's, the card
    // library's), as text or as hex.
    const std::filesystem::path traces = g_registry.TraceDir();
    provider_bed::ExpectNoSecretIn(traces, {kPin, "3132333435363738", "31 32 33 34 35 36 37 38"});
    std::size_t files = 0;
    for (const auto& f : std::filesystem::directory_iterator(traces)) files += f.is_regular_file() ? 1 : 0;
    EXPECT_TRUE(std::filesystem::exists(traces / "vexacsp.log"));
    EXPECT_GE(files, 3u) << "the provider, engine and card traces are searched";
  }

  // A context on a container of the card's reader; with a PIN given for every
  // card key when pin is set.
  HCRYPTPROV Open(const std::string& container, DWORD flags = 0, bool pin = true, const std::string& reader = s_reader) {
    const std::string name = "\\\\.\\" + reader + "\\" + container;
    HCRYPTPROV h = 0;
    VTableProvStruc vt{};
    vt.Version = VEXA_VTABLE_PROV_VERSION;
    vt.dwProvType = PROV_RSA_FULL;
    if (!VexaCPAcquireContext(&h, name.c_str(), flags, &vt)) {
      ADD_FAILURE() << "acquire " << container << " 0x" << std::hex << GetLastError();
      return 0;
    }
    m_open.push_back(h);
    if (pin) {
      for (DWORD param : {KP_KEYEXCHANGE_PIN, KP_SIGNATURE_PIN, KP_ADMIN_PIN})
        EXPECT_TRUE(VexaCPSetKeyParam(h, 1, param, reinterpret_cast<const BYTE*>(kPin), 0))
            << std::hex << GetLastError();
    }
    return h;
  }

  // The PINs given to the provider are process-wide: a test that gave them
  // takes them back.
  static void ForgetProviderPins() {
    auto& st = vexa::csp::ProviderState::Get();
    std::lock_guard lock(st.Lock());  // the provider lock: its PINs
    for (auto& p : st.ppPins) p.reset();
  }

  static HCRYPTHASH Hash(HCRYPTPROV h, ALG_ID alg, const Bytes& data) {
    HCRYPTHASH hh = 0;
    EXPECT_TRUE(VexaCPCreateHash(h, alg, 0, 0, &hh)) << std::hex << GetLastError();
    EXPECT_TRUE(VexaCPHashData(h, hh, data.data(), static_cast<DWORD>(data.size()), 0));
    return hh;
  }

  // The signature of data (big-endian) by the context's card key; empty on failure.
  static Bytes Sign(HCRYPTPROV h, ALG_ID alg, const Bytes& data, DWORD keySpec = AT_SIGNATURE) {
    const HCRYPTHASH hh = Hash(h, alg, data);
    DWORD len = 0;
    EXPECT_TRUE(VexaCPSignHash(h, hh, keySpec, nullptr, 0, nullptr, &len)) << std::hex << GetLastError();
    Bytes sig(len);
    const BOOL ok = VexaCPSignHash(h, hh, keySpec, nullptr, 0, sig.data(), &len);
    EXPECT_TRUE(ok) << std::hex << GetLastError();
    VexaCPDestroyHash(h, hh);
    if (!ok) return {};
    sig.resize(len);
    return Reversed(sig);
  }

  static Bytes ExportPublic(HCRYPTPROV h, HCRYPTKEY k) {
    DWORD len = 0;
    if (!VexaCPExportKey(h, k, 0, PUBLICKEYBLOB, 0, nullptr, &len)) return {};
    Bytes blob(len);
    if (!VexaCPExportKey(h, k, 0, PUBLICKEYBLOB, 0, blob.data(), &len)) return {};
    blob.resize(len);
    return blob;
  }

  static Bytes ReadCertificate(HCRYPTPROV h, HCRYPTKEY k) {
    DWORD len = 0;
    if (!VexaCPGetKeyParam(h, k, KP_CERTIFICATE, nullptr, &len, 0)) {
      ADD_FAILURE() << "certificate length 0x" << std::hex << GetLastError();
      return {};
    }
    Bytes der(len);
    if (!VexaCPGetKeyParam(h, k, KP_CERTIFICATE, der.data(), &len, 0)) {
      ADD_FAILURE() << "certificate 0x" << std::hex << GetLastError();
      return {};
    }
    der.resize(len);
    return der;
  }

  static int CardWrites() {
    int n = 0;
    for (const auto& e : s_card->Log()) {
      const BYTE ins = e.command.size() > 1 ? e.command[1] : 0;
      // UPDATE BINARY, CREATE FILE, PUT DATA, DELETE FILE, GENERATE KEY PAIR
      if (ins == 0xD6 || ins == 0xE0 || ins == 0xDA || ins == 0xDB || ins == 0xE4 || ins == 0x46) ++n;
    }
    return n;
  }

  std::vector<HCRYPTPROV> m_open;
  static inline std::unique_ptr<PcscTestbed> s_bed;
  static inline std::unique_ptr<VirtualCard> s_card, s_oldCard, s_tightCard, s_renewCard, s_fullCard;
  static inline std::string s_reader, s_oldReader, s_tightReader, s_renewReader, s_fullReader;
  static inline vexa::vcard::PersoResult s_perso, s_oldPerso, s_renewPerso;
};

const vexa::vcard::PersoOutputKey& PersoKey(const vexa::vcard::PersoResult& p, const std::string& label) {
  for (const auto& k : p.keys)
    if (k.label == label) return k;
  throw std::out_of_range(label);
}

// ---- signing -----------------------------------------------------------------------------

TEST_F(CardKeys, SignaturesVerifyWithOpenSsl) {
  struct Case {
    const char* container;
    ALG_ID alg;
  };
  const Case cases[] = {{"Card key", CALG_SHA1},    {"Card key", CALG_SHA_256}, {"Card key", CALG_MD5},
                        {"Wide key", CALG_SHA1},    {"Wide key", CALG_SHA_256}, {"Wide key", CALG_SHA_384},
                        {"Wide key", CALG_SHA_512}};
  const Bytes data{'t', 'o', ' ', 'b', 'e', ' ', 's', 'i', 'g', 'n', 'e', 'd'};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.container << " alg 0x" << std::hex << c.alg);
    const HCRYPTPROV h = Open(c.container);
    ASSERT_NE(h, 0u);
    const Bytes sig = Sign(h, c.alg, data);
    const auto pub = PublicOf(PersoKey(s_perso, c.container));
    EXPECT_EQ(sig.size(), static_cast<size_t>(EVP_PKEY_get_size(pub.get())));
    EXPECT_TRUE(OpenSslVerifies(pub.get(), c.alg, data, sig));
  }
}

TEST_F(CardKeys, SignatureLengthsAndShortBuffers) {
  const HCRYPTPROV h = Open("Wide key");
  ASSERT_NE(h, 0u);
  const HCRYPTHASH hh = Hash(h, CALG_SHA1, {'x'});
  DWORD len = 0;
  ASSERT_TRUE(VexaCPSignHash(h, hh, AT_SIGNATURE, nullptr, 0, nullptr, &len));
  EXPECT_EQ(len, 256u);  // a 2048-bit container
  const std::size_t before = s_card->Log().size();
  Bytes sig(300, 0xEE);
  len = 255;
  EXPECT_FALSE(VexaCPSignHash(h, hh, AT_SIGNATURE, nullptr, 0, sig.data(), &len));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(sig, Bytes(300, 0xEE));                 // nothing written
  EXPECT_EQ(s_card->Log().size(), before);         // and the card not asked
  len = 300;
  ASSERT_TRUE(VexaCPSignHash(h, hh, AT_SIGNATURE, nullptr, 0, sig.data(), &len)) << std::hex << GetLastError();
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(Bytes(sig.begin() + 256, sig.end()), Bytes(44, 0xEE));
  VexaCPDestroyHash(h, hh);
}

// With CRYPT_NOHASHOID the card signs the bare hash: the recovered block is the hash itself.
TEST_F(CardKeys, NoHashOidSignsTheBareHash) {
  const HCRYPTPROV h = Open("Card key");
  ASSERT_NE(h, 0u);
  const Bytes data{'b', 'a', 'r', 'e'};
  const HCRYPTHASH hh = Hash(h, CALG_SHA1, data);
  Bytes sig(128);
  DWORD len = 128;
  ASSERT_TRUE(VexaCPSignHash(h, hh, AT_SIGNATURE, nullptr, CRYPT_NOHASHOID, sig.data(), &len))
      << std::hex << GetLastError();
  Bytes hash(20);
  unsigned hl = 0;
  EVP_Digest(data.data(), data.size(), hash.data(), &hl, EVP_sha1(), nullptr);
  EXPECT_TRUE(rsa_check::VerifyPkcs1(PublicOf(PersoKey(s_perso, "Card key")).get(), hash, Reversed(sig)));
  VexaCPDestroyHash(h, hh);
}

// ---- user keys, export, decryption ------------------------------------------------------------

TEST_F(CardKeys, UserKeyAndItsPublicKeyBlob) {
  const HCRYPTPROV h = Open("Card key");
  ASSERT_NE(h, 0u);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(VexaCPGetUserKey(h, AT_SIGNATURE, &k)) << std::hex << GetLastError();
  EXPECT_EQ(k, 2u);
  ASSERT_TRUE(VexaCPGetUserKey(h, AT_KEYEXCHANGE, &k));
  EXPECT_EQ(k, 1u);
  const Bytes blob = ExportPublic(h, 2);
  ASSERT_EQ(blob.size(), 20u + 128u);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 8), (Bytes{0x06, 0x02, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00}));
  Bytes n, e;
  FromPublicBlob(blob, n, e);
  EXPECT_EQ(n, PersoKey(s_perso, "Card key").modulus);
  EXPECT_EQ(e, PersoKey(s_perso, "Card key").exponent);
  // The length is remembered: the second query costs no card command.
  const std::size_t before = s_card->Log().size();
  DWORD len = 0;
  ASSERT_TRUE(VexaCPExportKey(h, 2, 0, PUBLICKEYBLOB, 0, nullptr, &len));
  EXPECT_EQ(len, blob.size());
  EXPECT_EQ(s_card->Log().size(), before);
  EXPECT_FALSE(VexaCPExportKey(h, 2, 0, PRIVATEKEYBLOB, 0, nullptr, &len));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  Bytes small(10);
  len = 10;
  EXPECT_FALSE(VexaCPExportKey(h, 2, 0, PUBLICKEYBLOB, 0, small.data(), &len));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(len, blob.size());

  DWORD v = 0, vl = sizeof v;
  ASSERT_TRUE(VexaCPGetKeyParam(h, 2, KP_KEYLEN, reinterpret_cast<BYTE*>(&v), &vl, 0));
  EXPECT_EQ(v, 1024u);
  ASSERT_TRUE(VexaCPGetKeyParam(h, 2, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&v), &vl, 0));
  EXPECT_EQ(v, 0u);
  EXPECT_FALSE(VexaCPGetKeyParam(h, 2, KP_IV, reinterpret_cast<BYTE*>(&v), &vl, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);

  // The personalised certificate reads back through KP_CERTIFICATE.
  EXPECT_EQ(ReadCertificate(h, 2), PersoKey(s_perso, "Card key").certificate);
}

TEST_F(CardKeys, AContainerWithoutCardKeyHasNoUserKey) {
  const HCRYPTPROV h = Open("Nothing here", CRYPT_NEWKEYSET, false);
  ASSERT_NE(h, 0u);
  HCRYPTKEY k = 0;
  EXPECT_FALSE(VexaCPGetUserKey(h, AT_SIGNATURE, &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
}

TEST_F(CardKeys, DecryptsWhatOpenSslEncrypted) {
  const HCRYPTPROV h = Open("Card key");
  ASSERT_NE(h, 0u);
  const Bytes secret{'s', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y', 0x00, 0xFF};
  const auto pub = PublicOf(PersoKey(s_perso, "Card key"));
  Bytes buf = Reversed(rsa_check::EncryptPkcs1(pub.get(), secret));
  ASSERT_EQ(buf.size(), 128u);
  DWORD len = static_cast<DWORD>(buf.size());
  ASSERT_TRUE(VexaCPDecrypt(h, 1, 0, TRUE, 0, buf.data(), &len)) << std::hex << GetLastError();
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), secret);

  // A ciphertext not of the key's length: refused before the card, whatever its high bits.
  for (DWORD bad : {127u, 129u, 0x10080u}) {
    Bytes big(bad == 0x10080u ? 200 : bad, 1);
    DWORD l = bad;
    EXPECT_FALSE(VexaCPDecrypt(h, 1, 0, TRUE, 0, big.data(), &l)) << bad;
    EXPECT_EQ(GetLastError(), NTE_BAD_LEN) << bad;
  }
}

// The delegate key made from a card key's public part belongs to its context
// and card handle: another context's encryption with the same handle uses its
// own container's key (the card deciphers it there).
TEST_F(CardKeys, EncryptionKeysStayWithTheirContext) {
  const HCRYPTPROV a = Open("Card key");
  const HCRYPTPROV b = Open("Wide key");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  DWORD len = 5;
  ASSERT_TRUE(VexaCPEncrypt(a, 1, 0, TRUE, 0, nullptr, &len, 0)) << std::hex << GetLastError();
  EXPECT_EQ(len, 128u);  // a's key, kept for a's next call
  for (HCRYPTPROV h : {b, a}) {
    const std::size_t keyBytes = h == a ? 128 : 256;
    SCOPED_TRACE(keyBytes);
    const Bytes message{'c', 'o', 'n', 't', 'e', 'x', 't'};
    Bytes buf(keyBytes);
    std::copy(message.begin(), message.end(), buf.begin());
    len = static_cast<DWORD>(message.size());
    ASSERT_TRUE(VexaCPEncrypt(h, 1, 0, TRUE, 0, buf.data(), &len, static_cast<DWORD>(buf.size())))
        << std::hex << GetLastError();
    ASSERT_EQ(len, keyBytes);
    ASSERT_TRUE(VexaCPDecrypt(h, 1, 0, TRUE, 0, buf.data(), &len)) << std::hex << GetLastError();
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), message);
  }
}

// ---- key generation and certificates -----------------------------------------------------------

TEST_F(CardKeys, AGeneratedKeyGetsItsCertificate) {
  const HCRYPTPROV h = Open("Fresh key", CRYPT_NEWKEYSET);
  ASSERT_NE(h, 0u);
  HCRYPTKEY k = 0;
  EXPECT_FALSE(VexaCPGenKey(h, AT_SIGNATURE, 0x06000000, &k));  // 1536 bits: no weaker key instead
  EXPECT_EQ(GetLastError(), NTE_BAD_LEN);
  ASSERT_TRUE(VexaCPGenKey(h, AT_SIGNATURE, 0x04000000, &k)) << std::hex << GetLastError();
  EXPECT_EQ(k, 2u);
  EXPECT_FALSE(VexaCPGenKey(h, AT_SIGNATURE, 0x04000000, &k));
  EXPECT_EQ(GetLastError(), NTE_EXISTS);

  Bytes n, e;
  FromPublicBlob(ExportPublic(h, 2), n, e);
  ASSERT_EQ(n.size(), 128u);
  const auto pub = rsa_check::PublicKey(n, e);
  const Bytes data{'n', 'e', 'w'};
  EXPECT_TRUE(OpenSslVerifies(pub.get(), CALG_SHA_256, data, Sign(h, CALG_SHA_256, data)));

  const rsa_check::Pkey ca = rsa_check::Generate(2048);
  const Bytes first = IssueCertificate(ca.get(), n, e, "Fresh key", 1);
  ASSERT_TRUE(VexaCPSetKeyParam(h, 2, KP_CERTIFICATE, first.data(), 0)) << std::hex << GetLastError();
  EXPECT_EQ(ReadCertificate(h, 2), first);

  // A garbage certificate behind a good header is refused before the card, and the old one stays.
  const int writes = CardWrites();
  Bytes garbage(first.size(), 0x5A);
  std::copy(first.begin(), first.begin() + 4, garbage.begin());
  EXPECT_FALSE(VexaCPSetKeyParam(h, 2, KP_CERTIFICATE, garbage.data(), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  const Bytes notDer{0x04, 0x02, 0x00, 0x00};
  EXPECT_FALSE(VexaCPSetKeyParam(h, 2, KP_CERTIFICATE, notDer.data(), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  EXPECT_EQ(CardWrites(), writes);
  EXPECT_EQ(ReadCertificate(h, 2), first);

  // A second certificate replaces the first.
  const Bytes second = IssueCertificate(ca.get(), n, e, "Fresh key again", 2);
  ASSERT_TRUE(VexaCPSetKeyParam(h, 2, KP_CERTIFICATE, second.data(), 0)) << std::hex << GetLastError();
  EXPECT_EQ(ReadCertificate(h, 2), second);
  // A certificate for a delegate key is not a card certificate.
  EXPECT_FALSE(VexaCPSetKeyParam(h, 0x1234, KP_CERTIFICATE, second.data(), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
}

// On a version-1 directory the key signs, a new certificate takes a free entry
// before the old one is removed, and only 1024-bit keys are made.
TEST_F(CardKeys, AVersionOneCard) {
  const HCRYPTPROV h = Open("Old key", 0, true, s_oldReader);
  ASSERT_NE(h, 0u);
  const Bytes data{'o', 'l', 'd'};
  const auto pub = PublicOf(PersoKey(s_oldPerso, "Old key"));
  EXPECT_TRUE(OpenSslVerifies(pub.get(), CALG_SHA_256, data, Sign(h, CALG_SHA_256, data)));
  const Bytes original = ReadCertificate(h, 2);
  EXPECT_EQ(original, PersoKey(s_oldPerso, "Old key").certificate);

  const rsa_check::Pkey ca = rsa_check::Generate(1024);
  const Bytes replacement =
      IssueCertificate(ca.get(), PersoKey(s_oldPerso, "Old key").modulus, PersoKey(s_oldPerso, "Old key").exponent,
                       "Old key renewed", 9);
  ASSERT_TRUE(VexaCPSetKeyParam(h, 2, KP_CERTIFICATE, replacement.data(), 0)) << std::hex << GetLastError();
  EXPECT_EQ(ReadCertificate(h, 2), replacement);

  const HCRYPTPROV fresh = Open("Old card new key", CRYPT_NEWKEYSET, true, s_oldReader);
  ASSERT_NE(fresh, 0u);
  HCRYPTKEY k = 0;
  EXPECT_FALSE(VexaCPGenKey(fresh, AT_KEYEXCHANGE, 0x08000000, &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_LEN);
  ASSERT_TRUE(VexaCPGenKey(fresh, AT_KEYEXCHANGE, 0x04000000, &k)) << std::hex << GetLastError();
  Bytes n, e;
  FromPublicBlob(ExportPublic(fresh, 1), n, e);
  ASSERT_EQ(n.size(), 128u);
  EXPECT_TRUE(OpenSslVerifies(rsa_check::PublicKey(n, e).get(), CALG_SHA1, data,
                              Sign(fresh, CALG_SHA1, data, AT_KEYEXCHANGE)));
}

// The containers the provider enumerates on a context's reader.
std::set<std::string> Containers(HCRYPTPROV h) {
  std::set<std::string> out;
  DWORD flags = CRYPT_FIRST;
  for (int i = 0; i < 50; ++i, flags = CRYPT_NEXT) {
    char name[2048];
    DWORD len = sizeof name;
    if (!VexaCPGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, flags)) break;
    out.insert(name);
  }
  return out;
}

// A key whose entry cannot be labelled with its container (the directory file
// has no room for the label) does not stay on the card.
TEST_F(CardKeys, AKeyThatCannotBeLabelledIsDestroyed) {
  const HCRYPTPROV known = Open("Tight key", 0, true, s_tightReader);
  ASSERT_NE(known, 0u);
  const std::set<std::string> before = Containers(known);
  ASSERT_EQ(before, std::set<std::string>{"Tight key"});
  const std::string longName = "Long " + std::string(110, 'n');
  const HCRYPTPROV h = Open(longName, CRYPT_NEWKEYSET, true, s_tightReader);
  ASSERT_NE(h, 0u);
  HCRYPTKEY k = 0;
  ASSERT_FALSE(VexaCPGenKey(h, AT_SIGNATURE, 0x02000000, &k));
  EXPECT_EQ(GetLastError(), NTE_NO_MEMORY);
  EXPECT_EQ(Containers(known), before);
  EXPECT_FALSE(VexaCPGetUserKey(h, AT_SIGNATURE, &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  // The room the failed key took is free again: a short name gets its key.
  const HCRYPTPROV shortName = Open("Short", CRYPT_NEWKEYSET, true, s_tightReader);
  ASSERT_NE(shortName, 0u);
  ASSERT_TRUE(VexaCPGenKey(shortName, AT_SIGNATURE, 0x02000000, &k)) << std::hex << GetLastError();
  EXPECT_EQ(Containers(known), (std::set<std::string>{"Tight key", "Short"}));
}

// A certificate whose write fails (the card is pulled while its file is
// made) leaves the container's old certificate in place.
TEST_F(CardKeys, AFailedCertificateWriteKeepsTheOldOne) {
  const auto& key = PersoKey(s_renewPerso, "Renew key");
  const rsa_check::Pkey ca = rsa_check::Generate(1024);
  const Bytes renewed = IssueCertificate(ca.get(), key.modulus, key.exponent, "Renew key renewed", 3);
  s_renewCard->Remove();
  s_renewCard->InsertPullingOutOn(0xE0);  // CREATE FILE
  HCRYPTPROV h = 0;
  // The engine opens the card put back on its own thread: wait for the container.
  VTableProvStruc vt{};
  vt.Version = VEXA_VTABLE_PROV_VERSION;
  vt.dwProvType = PROV_RSA_FULL;
  const std::string name = "\\\\.\\" + s_renewReader + "\\Renew key";
  provider_bed::WaitFor([&] { return VexaCPAcquireContext(&h, name.c_str(), 0, &vt) != FALSE; });
  ASSERT_NE(h, 0u) << std::hex << GetLastError();
  m_open.push_back(h);
  ASSERT_TRUE(VexaCPSetKeyParam(h, 2, KP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
  EXPECT_FALSE(VexaCPSetKeyParam(h, 2, KP_CERTIFICATE, renewed.data(), 0));
  s_renewCard->Remove();
  s_renewCard->Insert();
  Bytes now;
  provider_bed::WaitFor([&] {
    DWORD len = 0;
    if (!VexaCPGetKeyParam(h, 2, KP_CERTIFICATE, nullptr, &len, 0)) return false;
    now.resize(len);
    return VexaCPGetKeyParam(h, 2, KP_CERTIFICATE, now.data(), &len, 0) != FALSE;
  });
  EXPECT_EQ(now, key.certificate);
}

// ---- private key import -----------------------------------------------------------------------

TEST_F(CardKeys, AnImportedOpenSslKeySignsAsOpenSslDoes) {
  const HCRYPTPROV h = Open("Imported key", CRYPT_NEWKEYSET);
  ASSERT_NE(h, 0u);
  const rsa_check::Pkey key = rsa_check::Generate(2048);
  const Bytes blob = keys_test::PrivateKeyBlob(key.get());

  // A cut blob writes nothing.
  const int writes = CardWrites();
  HCRYPTKEY k = 0;
  for (std::size_t cut : {blob.size() - 1, blob.size() / 2, std::size_t{20}}) {
    EXPECT_FALSE(VexaCPImportKey(h, blob.data(), static_cast<DWORD>(cut), 0, 0, &k)) << cut;
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA) << cut;
  }
  EXPECT_EQ(CardWrites(), writes);

  ASSERT_TRUE(VexaCPImportKey(h, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k)) << std::hex << GetLastError();
  EXPECT_EQ(k, 1u);
  const Bytes data{'i', 'm', 'p', 'o', 'r', 't', 'e', 'd'};
  for (ALG_ID alg : {CALG_SHA1, CALG_SHA_256}) {
    EXPECT_EQ(Sign(h, alg, data, AT_KEYEXCHANGE), OpenSslSigns(key.get(), alg, data)) << std::hex << alg;
  }

  // Encryption with the card key's public part: OpenSSL deciphers it.
  const Bytes message{'f', 'o', 'r', ' ', 'y', 'o', 'u'};
  Bytes buf(256);
  std::copy(message.begin(), message.end(), buf.begin());
  DWORD len = static_cast<DWORD>(message.size());
  ASSERT_TRUE(VexaCPEncrypt(h, 1, 0, TRUE, 0, buf.data(), &len, 256)) << std::hex << GetLastError();
  ASSERT_EQ(len, 256u);
  EXPECT_EQ(rsa_check::DecryptPkcs1(key.get(), Reversed(buf)), message);

  // Verification with the card key's public part.
  const HCRYPTHASH hh = Hash(h, CALG_SHA_256, data);
  Bytes sig = Reversed(OpenSslSigns(key.get(), CALG_SHA_256, data));
  EXPECT_TRUE(VexaCPVerifySignature(h, hh, sig.data(), static_cast<DWORD>(sig.size()), 1, nullptr, 0))
      << std::hex << GetLastError();
  sig[5] ^= 1;
  EXPECT_FALSE(VexaCPVerifySignature(h, hh, sig.data(), static_cast<DWORD>(sig.size()), 1, nullptr, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
  VexaCPDestroyHash(h, hh);
}

// The public part of the key goes onto the card first, then the private part;
// a card that has no room for the private part keeps nothing of the key: its
// files and its directory are as they were, and the container is not there.
TEST_F(CardKeys, AnImportTheCardRefusesLeavesNothingBehind) {
  const HCRYPTPROV h = Open("Refused key", CRYPT_NEWKEYSET, true, s_fullReader);
  ASSERT_NE(h, 0u);
  const rsa_check::Pkey key = rsa_check::Generate(1024);
  const Bytes blob = keys_test::PrivateKeyBlob(key.get());
  const std::string before = provider_bed::ReadText(FullImage());
  ASSERT_FALSE(before.empty());
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    s_fullCard->ClearLog();
    HCRYPTKEY k = 0;
    EXPECT_FALSE(VexaCPImportKey(h, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_FAIL));
    // The card took files of the key before it ran out of room, and they went again.
    int created = 0, refused = 0, deleted = 0;
    for (const auto& e : s_fullCard->Log()) {
      if (e.command.size() < 2 || e.response.size() < 2) continue;
      const unsigned sw = e.response[e.response.size() - 2] << 8 | e.response.back();
      if (e.command[1] == 0xE0) ++(sw == 0x9000 ? created : refused);
      if (e.command[1] == 0xE4 && sw == 0x9000) ++deleted;
    }
    EXPECT_GT(created, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(deleted, 0);
    EXPECT_EQ(provider_bed::ReadText(FullImage()), before) << "the card is not as it was";
    EXPECT_EQ(ExportPublic(h, 1), Bytes());
  }
  // Read again from the card, the container is not there.
  s_fullCard->Remove();
  s_fullCard->Insert();
  VTableProvStruc vt{};
  vt.Version = VEXA_VTABLE_PROV_VERSION;
  vt.dwProvType = PROV_RSA_FULL;
  const std::string name = "\\\\.\\" + s_fullReader + "\\Refused key";
  DWORD error = 0;
  EXPECT_TRUE(provider_bed::WaitFor([&] {
    HCRYPTPROV again = 0;
    if (VexaCPAcquireContext(&again, name.c_str(), 0, &vt)) {
      VexaCPReleaseContext(again, 0);
      error = 0;
      return true;
    }
    error = GetLastError();
    return error == static_cast<DWORD>(NTE_BAD_KEYSET);
  }));
  EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_KEYSET));
}

// ---- session keys wrapped for the card key -------------------------------------------------

// 3DES-CBC (zero IV, PKCS #5 padding, as CryptoAPI's default) of data under key, by OpenSSL.
Bytes Des3Decrypt(const Bytes& key, const Bytes& cipher) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const unsigned char iv[8] = {};
  if (EVP_DecryptInit_ex(c.get(), EVP_des_ede3_cbc(), nullptr, key.data(), iv) != 1) return {};
  Bytes out(cipher.size() + 8);
  int n = 0, m = 0;
  if (EVP_DecryptUpdate(c.get(), out.data(), &n, cipher.data(), static_cast<int>(cipher.size())) != 1) return {};
  if (EVP_DecryptFinal_ex(c.get(), out.data() + n, &m) != 1) return {};
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// The public blob of the software keyset's exchange key of a container (empty
// when it has none).
Bytes SoftwareExchangeKey(const char* container) {
  HCRYPTPROV p = 0;
  if (!CryptAcquireContextA(&p, container, nullptr, PROV_RSA_FULL, 0)) return {};
  Bytes out;
  HCRYPTKEY k = 0;
  if (CryptGetUserKey(p, AT_KEYEXCHANGE, &k)) {
    DWORD len = 0;
    if (CryptExportKey(k, 0, PUBLICKEYBLOB, 0, nullptr, &len)) {
      out.resize(len);
      if (!CryptExportKey(k, 0, PUBLICKEYBLOB, 0, out.data(), &len)) out.clear();
    }
    CryptDestroyKey(k);
  }
  CryptReleaseContext(p, 0);
  return out;
}

TEST_F(CardKeys, ASessionKeyWrappedForTheCardKeyIsUnwrappedOnTheCard) {
  // The application keeps an exchange key of its own in the container's
  // software keyset: unwrapping must neither replace it nor add one.
  {
    HCRYPTPROV soft = 0;
    if (!CryptAcquireContextA(&soft, "Card key", nullptr, PROV_RSA_FULL, 0)) {
      ASSERT_TRUE(CryptAcquireContextA(&soft, "Card key", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET))
          << std::hex << GetLastError();
    }
    HCRYPTKEY own = 0;
    ASSERT_TRUE(CryptGenKey(soft, AT_KEYEXCHANGE, 1024u << 16, &own)) << std::hex << GetLastError();
    CryptDestroyKey(own);
    CryptReleaseContext(soft, 0);
  }
  const Bytes ownKey = SoftwareExchangeKey("Card key");
  ASSERT_FALSE(ownKey.empty());

  const HCRYPTPROV h = Open("Card key");
  ASSERT_NE(h, 0u);
  Bytes sessionKey(24);
  for (size_t i = 0; i < sessionKey.size(); ++i) sessionKey[i] = static_cast<uint8_t>(0x31 + 7 * i);
  const auto pub = PublicOf(PersoKey(s_perso, "Card key"));
  Bytes blob{0x01, 0x02, 0x00, 0x00, 0x03, 0x66, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00};
  const Bytes wrapped = Reversed(rsa_check::EncryptPkcs1(pub.get(), sessionKey));
  blob.insert(blob.end(), wrapped.begin(), wrapped.end());

  // A blob cut by one byte is refused before the card.
  const std::size_t before = s_card->Log().size();
  HCRYPTKEY k = 0;
  EXPECT_FALSE(VexaCPImportKey(h, blob.data(), static_cast<DWORD>(blob.size() - 1), 1, 0, &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  EXPECT_EQ(s_card->Log().size(), before);

  ASSERT_TRUE(VexaCPImportKey(h, blob.data(), static_cast<DWORD>(blob.size()), 1, CRYPT_EXPORTABLE, &k))
      << std::hex << GetLastError();
  ASSERT_GT(k, 3u);  // a delegate key
  const Bytes message{'w', 'r', 'a', 'p', 'p', 'e', 'd', ' ', 's', 'e', 's', 's', 'i', 'o', 'n'};
  Bytes buf(32);
  std::copy(message.begin(), message.end(), buf.begin());
  DWORD len = static_cast<DWORD>(message.size());
  ASSERT_TRUE(VexaCPEncrypt(h, k, 0, TRUE, 0, buf.data(), &len, 32)) << std::hex << GetLastError();
  EXPECT_EQ(Des3Decrypt(sessionKey, Bytes(buf.begin(), buf.begin() + len)), message);

  // Exported again for the card key, it unwraps to the same key.
  DWORD blobLen = 0;
  ASSERT_TRUE(VexaCPExportKey(h, k, 1, SIMPLEBLOB, 0, nullptr, &blobLen)) << std::hex << GetLastError();
  Bytes again(blobLen);
  ASSERT_TRUE(VexaCPExportKey(h, k, 1, SIMPLEBLOB, 0, again.data(), &blobLen)) << std::hex << GetLastError();
  again.resize(blobLen);
  HCRYPTKEY k2 = 0;
  ASSERT_TRUE(VexaCPImportKey(h, again.data(), blobLen, 1, 0, &k2)) << std::hex << GetLastError();
  std::fill(buf.begin(), buf.end(), 0);
  std::copy(message.begin(), message.end(), buf.begin());
  len = static_cast<DWORD>(message.size());
  ASSERT_TRUE(VexaCPEncrypt(h, k2, 0, TRUE, 0, buf.data(), &len, 32));
  EXPECT_EQ(Des3Decrypt(sessionKey, Bytes(buf.begin(), buf.begin() + len)), message);
  EXPECT_EQ(SoftwareExchangeKey("Card key"), ownKey) << "the unwrapping replaced the keyset's own exchange key";
}

// ---- what each kind of context may do -------------------------------------------------------

TEST_F(CardKeys, VerifyContextsDoNoCardKeyWork) {
  HCRYPTPROV h = 0;
  VTableProvStruc vt{};
  vt.Version = VEXA_VTABLE_PROV_VERSION;
  vt.dwProvType = PROV_RSA_FULL;
  ASSERT_TRUE(VexaCPAcquireContext(&h, nullptr, CRYPT_VERIFYCONTEXT, &vt)) << std::hex << GetLastError();
  m_open.push_back(h);
  HCRYPTKEY k = 0;
  EXPECT_FALSE(VexaCPGenKey(h, AT_SIGNATURE, 0, &k));
  EXPECT_EQ(GetLastError(), NTE_PERM);
  const HCRYPTHASH hh = Hash(h, CALG_SHA1, {'v'});
  Bytes sig(256);
  DWORD len = 256;
  EXPECT_FALSE(VexaCPSignHash(h, hh, AT_SIGNATURE, nullptr, 0, sig.data(), &len));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  VexaCPDestroyHash(h, hh);
  len = 128;
  EXPECT_FALSE(VexaCPDecrypt(h, 1, 0, TRUE, 0, sig.data(), &len));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  // Not even with a session key of the software provider.
  HCRYPTKEY des = 0;
  ASSERT_TRUE(VexaCPGenKey(h, CALG_3DES, 0, &des)) << std::hex << GetLastError();
  len = 16;
  EXPECT_FALSE(VexaCPDecrypt(h, des, 0, TRUE, 0, sig.data(), &len));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  const Bytes blob = keys_test::PrivateKeyBlob(rsa_check::Generate(1024).get());
  EXPECT_FALSE(VexaCPImportKey(h, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  EXPECT_FALSE(VexaCPSetKeyParam(h, 1, KP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  EXPECT_FALSE(VexaCPGetUserKey(h, AT_SIGNATURE, &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  // Random numbers still come (from the delegate: there is no card to ask).
  Bytes r(64);
  EXPECT_TRUE(VexaCPGenRandom(h, 64, r.data())) << std::hex << GetLastError();
  EXPECT_NE(r, Bytes(64, 0));
}

// A silent context signs only with a PIN given to the provider: none was, so
// nothing is asked and the card is not touched.
TEST_F(CardKeys, SilentContextsWithoutAPinDoNotSign) {
  const HCRYPTPROV h = Open("Card key", CRYPT_SILENT, false);
  ASSERT_NE(h, 0u);
  const HCRYPTHASH hh = Hash(h, CALG_SHA1, {'s'});
  const std::size_t before = s_card->Log().size();
  struct Case {
    DWORD keySpec;
    DWORD error;
  };
  for (const Case& c : {Case{AT_KEYEXCHANGE, static_cast<DWORD>(E_UNEXPECTED)}, Case{AT_SIGNATURE, NTE_SILENT_CONTEXT}}) {
    Bytes sig(128);
    DWORD len = 128;
    EXPECT_FALSE(VexaCPSignHash(h, hh, c.keySpec, nullptr, 0, sig.data(), &len)) << c.keySpec;
    EXPECT_EQ(GetLastError(), c.error) << c.keySpec;
  }
  HCRYPTKEY k = 0;
  EXPECT_FALSE(VexaCPGenKey(h, AT_SIGNATURE, CRYPT_USER_PROTECTED, &k));
  EXPECT_EQ(GetLastError(), NTE_SILENT_CONTEXT);
  EXPECT_EQ(s_card->Log().size(), before);

  // With the PIN given to the provider, the silent context signs.
  ASSERT_TRUE(VexaCPSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0))
      << std::hex << GetLastError();
  Bytes sig(128);
  DWORD len = 128;
  ASSERT_TRUE(VexaCPSignHash(h, hh, AT_SIGNATURE, nullptr, 0, sig.data(), &len)) << std::hex << GetLastError();
  EXPECT_TRUE(OpenSslVerifies(PublicOf(PersoKey(s_perso, "Card key")).get(), CALG_SHA1, Bytes{'s'}, Reversed(sig)));
  VexaCPDestroyHash(h, hh);
  ForgetProviderPins();
}

// A PIN parameter longer than the card takes is refused, never cut: the PIN
// remembered before stays and still signs.
TEST_F(CardKeys, ALongPinParameterIsRefused) {
  const HCRYPTPROV h = Open("Card key");
  ASSERT_NE(h, 0u);
  const std::string tooLong = std::string(kPin) + std::string(24, '9');  // 32 characters
  EXPECT_FALSE(VexaCPSetKeyParam(h, 2, KP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(tooLong.c_str()), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  const Bytes data{'p', 'i', 'n'};
  EXPECT_TRUE(OpenSslVerifies(PublicOf(PersoKey(s_perso, "Card key")).get(), CALG_SHA1, data,
                              Sign(h, CALG_SHA1, data)));
}

// ---- random numbers --------------------------------------------------------------------------

TEST_F(CardKeys, RandomNumbersFromTheCard) {
  const HCRYPTPROV h = Open("Card key", 0, false);
  ASSERT_NE(h, 0u);
  const std::size_t before = s_card->Log().size();
  Bytes a(300), b(300);
  ASSERT_TRUE(VexaCPGenRandom(h, 300, a.data())) << std::hex << GetLastError();
  ASSERT_TRUE(VexaCPGenRandom(h, 300, b.data()));
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(300, 0));
  EXPECT_GT(s_card->Log().size(), before);  // the card's own numbers
}

}  // namespace
