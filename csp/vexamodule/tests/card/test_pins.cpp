// The provider's PINs on personalised virtual cards in a private pcscd: which
// PIN each card key operation takes, where a remembered PIN may go and how long
// it lives, the slot a key import prepares first, and the renewal of a
// container's certificate on a card with room for only one. PIN prompts come
// from a scripted dialog; every trace file is searched for the PINs after
// each test.
//
// The program's registry, its restart and the scripted PIN dialog come from
// the provider card tests' support library (provider_card_bed.h).
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keys_test_blobs.h"
#include "provider_card_bed.h"
#include "provider_state.h"
#include "rsa_check.h"
#include "vexa/kernel/objs.h"
#include "vexa/kernel/slots.h"
#include "vexa/platform/prompt.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/widebytes.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"
#include "vexa/vexamodule/entry_points.h"
// The services' header names CryptoAPI's encoding constants as OpenSSL names
// its types; this test uses the OpenSSL types.
#undef X509_NAME
#undef X509_EXTENSIONS

namespace {

using Bytes = std::vector<uint8_t>;
using keys_test::Reversed;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;

constexpr const char kPin[] = "12345678";
constexpr const char kWrongPin[] = "12345679";
constexpr const char kOwnPin[] = "5555";
constexpr DWORD kScardNoAccess = 0x80100027u;
constexpr unsigned char kInsVerify = 0x20;
// VERIFY's reference byte for the card's PIN (0x10) and for the guard card's
// own PIN (0x13).
constexpr uint8_t kUserPinP2 = 0x90;
constexpr uint8_t kOwnPinP2 = 0x93;
constexpr const char kSlotInitBox[] = "Errore nell'inizializzazione dello slot";

using provider_bed::ReadText;
using provider_bed::WaitFor;

provider_bed::OwnRegistry g_registry([] {
  provider_bed::RegistrySetup s;
  s.dirVar = "VEXA_CSPPINS_TEST_DIR";
  s.tempPrefix = "/tmp/vexa_csppins_";
  s.traceFolder = true;
  s.prompt = provider_bed::PromptMode::Scripted;
  s.keysFolder = true;
  s.keepVar = "VEXA_CSPPINS_KEEP";
  return s;
}());

// ---- the cards -------------------------------------------------------------------

const char kCardA[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Card A\"\n"
    "pin 12345678\n"
    "puk 87654321\n"
    "pin-tries 3\n"
    "key 1024 both \"Alpha key\"\n";
const char kCardB[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Card B\"\n"
    "serial 0A0B0C0D0E0F\n"
    "key 1024 both \"Beta key\"\n";
// A card whose token has a secondary-authentication PIN of its own.
const char kGuardCard[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Guard card\"\n"
    "serial 0C0C0C0C0C0C\n"
    "pin 12345678\n"
    "extra-pin \"Own PIN\" ref=13 value=5555 secure-auth\n"
    "key 1024 both \"Guarded key\" secure-auth\n";
// A card with a version-1 directory and no certificate entry beside its key's.
const char kOneEntryCard[] =
    "os M4.20\n"
    "directory 1\n"
    "label \"Entry card\"\n"
    "serial 0E0E0E0E0E0E\n"
    "key 1024 both \"Entry key\"\n";
const char kRoomCard[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Room card\"\n"
    "serial 0D0D0D0D0D0D\n"
    "dir-size 4096\n"
    "key 1024 both \"Room key\"\n";

int Count(const VirtualCard& card, unsigned char ins) {
  int n = 0;
  for (const auto& e : card.Log())
    if (e.command.size() >= 2 && e.command[1] == ins) ++n;
  return n;
}

// How many VERIFY commands with this reference byte (P2) the card received.
int Verifies(const VirtualCard& card, uint8_t p2) {
  int n = 0;
  for (const auto& e : card.Log())
    if (e.command.size() >= 4 && e.command[1] == kInsVerify && e.command[3] == p2) ++n;
  return n;
}

const vexa::vcard::PersoOutputKey& PersoKey(const vexa::vcard::PersoResult& p, const std::string& label) {
  for (const auto& k : p.keys)
    if (k.label == label) return k;
  throw std::out_of_range(label);
}

bool OpenSslVerifies(EVP_PKEY* key, const Bytes& data, const Bytes& sigBigEndian) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sigBigEndian.data(), sigBigEndian.size(), data.data(), data.size()) == 1;
}

// A context that is released when it goes.
struct Ctx {
  HCRYPTPROV h = 0;
  DWORD error = 0;
  Ctx(const std::string& name, DWORD flags) {
    if (!VexaCPAcquireContext(&h, name.c_str(), flags, nullptr)) {
      error = GetLastError();
      h = 0;
    }
  }
  ~Ctx() {
    if (h != 0) VexaCPReleaseContext(h, 0);
  }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  explicit operator bool() const { return h != 0; }
};

// The signature of data (SHA-1, big-endian) by the context's card key, or the
// error in *error.
Bytes Sign(HCRYPTPROV h, const Bytes& data, DWORD keySpec, DWORD* error) {
  *error = 0;
  HCRYPTHASH hh = 0;
  if (!VexaCPCreateHash(h, CALG_SHA1, 0, 0, &hh) ||
      !VexaCPHashData(h, hh, data.data(), static_cast<DWORD>(data.size()), 0)) {
    *error = GetLastError();
    return {};
  }
  Bytes sig(512);
  DWORD len = static_cast<DWORD>(sig.size());
  const BOOL ok = VexaCPSignHash(h, hh, keySpec, nullptr, 0, sig.data(), &len);
  if (!ok) *error = GetLastError();
  VexaCPDestroyHash(h, hh);
  if (!ok) return {};
  sig.resize(len);
  return Reversed(sig);
}

class ProviderPins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_bed = std::make_unique<PcscTestbed>(2);
    const auto readers = s_bed->ReaderNames();
    s_readerA = readers.at(0);
    s_readerB = readers.at(2);
    vexa::vcard::PersoOutputOptions out;
    out.writeFiles = false;
    s_persoA = vexa::vcard::PersonaliseCard(Image("a"), vexa::vcard::ParseProfileText(kCardA), out);
    vexa::vcard::PersonaliseCard(Image("b"), vexa::vcard::ParseProfileText(kCardB), out);
    s_cardA = std::make_unique<VirtualCard>(*s_bed, s_readerA, Image("a"));
    s_cardB = std::make_unique<VirtualCard>(*s_bed, s_readerB, Image("b"));
  }
  static void TearDownTestSuite() {
    s_extraCard.reset();
    s_cardA.reset();
    s_cardB.reset();
    s_bed.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(g_registry.Started()) << "the program did not restart with its registry";
    s_prompt.Clear();
  }
  void TearDown() override {
    // No PIN in any trace (the provider's, the engine's), as text or as hex.
    const auto traces = g_registry.TraceDir();
    provider_bed::ExpectNoSecretIn(traces, {kPin, kWrongPin, "3132333435363738", "3132333435363739",
                                            "31 32 33 34 35 36 37 38", "31 32 33 34 35 36 37 39", "35353535",
                                            "35 35 35 35", std::string("=") + kOwnPin});
    EXPECT_TRUE(std::filesystem::exists(traces / "vexacsp.log"));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(traces)) ++files;
    EXPECT_GE(files, 2u) << "the provider's and the engine's traces are searched";
  }

  static std::string Image(const std::string& n) { return s_bed->Dir() + "/" + n + ".img"; }
  static void Answer(const std::string& line) { s_prompt.Answer(line); }
  static int PinRequests() { return s_prompt.PinRequests(); }
  static bool Shown(const std::string& text) { return s_prompt.Shown(text); }
  static std::string In(const std::string& reader, const std::string& container) {
    return "\\\\.\\" + reader + "\\" + container;
  }

  // Whether the provider holds any PIN (the current one, the ones given as
  // provider parameters, the ones remembered for a reader).
  static bool ProviderHoldsAPin() {
    auto& st = vexa::csp::ProviderState::Get();
    std::lock_guard lock(st.Lock());  // the provider lock: its PINs
    return st.HoldsAnyPin();
  }
  // Makes the provider forget every PIN it holds.
  static void ForgetProviderPins() {
    auto& st = vexa::csp::ProviderState::Get();
    std::lock_guard lock(st.Lock());  // the provider lock: its PINs
    st.ForgetCurrentPin();
    st.ForgetPpPins();
    for (auto& r : st.readers) r->ForgetPins();
  }

  // Runs body on the token of the reader's slot (the engine's slot list is
  // kept loaded around it). The body's result, or the engine's failure.
  static long OnToken(const std::string& reader, const CSlots::TokenWork& body) {
    CSlots s;
    if (s.LoadSlots(0) != 0) return -1;
    vexa::UniqueBstr name(vexa::Utf8ToBstr(reader));
    s.put_SlotName(name.get());
    s.put_FindCriteria(CSlots::FIND_BY_READER | CSlots::FIND_BY_TOKEN);
    long index = 0;
    DWORD h = 0;
    long rc = s.Find(&index, &h);
    if (rc == 0 && h != 0) rc = CSlots::WithToken(h, body);
    s.UnloadSlots();
    return rc;
  }
  static bool TokenIn(const std::string& reader) {
    return OnToken(reader, [](CToken&) -> long { return 0; }) == 0;
  }
  // Match-on-card on or off for the card in the reader, as the engine sees it.
  static void SetFinger(const std::string& reader, bool on) {
    ASSERT_EQ(OnToken(reader,
                      [on](CToken& t) -> long {
                        t.SetMocEnabled(on);
                        return 0;
                      }),
              0);
  }

  static inline const provider_bed::ScriptedPrompt s_prompt{g_registry.dir};
  static std::unique_ptr<PcscTestbed> s_bed;
  static vexa::vcard::PersoResult s_persoA;
  static std::unique_ptr<VirtualCard> s_cardA, s_cardB, s_extraCard;
  static std::string s_readerA, s_readerB;
};
std::unique_ptr<PcscTestbed> ProviderPins::s_bed;
vexa::vcard::PersoResult ProviderPins::s_persoA;
std::unique_ptr<VirtualCard> ProviderPins::s_cardA;
std::unique_ptr<VirtualCard> ProviderPins::s_cardB;
std::unique_ptr<VirtualCard> ProviderPins::s_extraCard;
std::string ProviderPins::s_readerA;
std::string ProviderPins::s_readerB;

// ---- how long a remembered PIN lives ---------------------------------------------

// With PIN caching on, a PIN stays for its card; it is wiped when the card
// leaves, seen at the next call (or, with no context open, at the next slot
// initialisation), and a card put back asks for it again.
TEST_F(ProviderPins, RememberedPinsGoWhenTheirCardLeaves) {
  enum class When { ContextOpen, NoContextOpen, PutBackBeforeTheNextCall };
  struct Case {
    const char* name;
    When when;
  };
  const Case cases[] = {{"card taken out while a context is open", When::ContextOpen},
                        {"card taken out with no context open", When::NoContextOpen},
                        {"card taken out and put back between two calls", When::PutBackBeforeTheNextCall}};
  const Bytes data{'l', 'e', 'f', 't'};
  const auto pub = rsa_check::PublicKey(PersoKey(s_persoA, "Alpha key").modulus,
                                        PersoKey(s_persoA, "Alpha key").exponent);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitFor([&] { return Ctx(In(s_readerA, "Alpha key"), 0).error == 0; }));
    auto ctx = std::make_unique<Ctx>(In(s_readerA, "Alpha key"), 0);
    ASSERT_TRUE(*ctx) << std::hex << ctx->error;
    // Every kind of PIN copy: given as a provider parameter, remembered for the
    // reader, current after a signature.
    ASSERT_TRUE(VexaCPSetProvParam(ctx->h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0))
        << std::hex << GetLastError();
    DWORD err = 0;
    EXPECT_TRUE(OpenSslVerifies(pub.get(), data, Sign(ctx->h, data, AT_SIGNATURE, &err))) << std::hex << err;
    ASSERT_TRUE(ProviderHoldsAPin());
    const int asked = PinRequests();

    if (c.when == When::NoContextOpen) ctx.reset();
    s_cardA->Remove();
    switch (c.when) {
      case When::ContextOpen: {
        // The next call of the open context forgets them.
        EXPECT_TRUE(WaitFor([&] {
          char name[32];
          DWORD len = sizeof name;
          VexaCPGetProvParam(ctx->h, PP_NAME, reinterpret_cast<BYTE*>(name), &len, 0);
          return !ProviderHoldsAPin();
        }));
        break;
      }
      case When::NoContextOpen: {
        // Nobody watched the card: the next slot initialisation (another
        // reader's context) forgets them.
        EXPECT_TRUE(ProviderHoldsAPin());
        Ctx other(In(s_readerB, "Beta key"), 0);
        EXPECT_TRUE(other) << std::hex << other.error;
        EXPECT_FALSE(ProviderHoldsAPin());
        break;
      }
      case When::PutBackBeforeTheNextCall: {
        ASSERT_TRUE(WaitFor([&] { return !TokenIn(s_readerA); }));
        s_cardA->Insert();
        ASSERT_TRUE(WaitFor([&] { return TokenIn(s_readerA); }));
        char name[32];
        DWORD len = sizeof name;
        EXPECT_TRUE(VexaCPGetProvParam(ctx->h, PP_NAME, reinterpret_cast<BYTE*>(name), &len, 0));
        EXPECT_FALSE(ProviderHoldsAPin());
        break;
      }
    }
    if (!s_cardA->Inserted()) s_cardA->Insert();
    // The card back: the PIN is asked for again.
    ASSERT_TRUE(WaitFor([&] { return Ctx(In(s_readerA, "Alpha key"), 0).error == 0; }));
    Ctx again(In(s_readerA, "Alpha key"), 0);
    ASSERT_TRUE(again);
    Answer(std::string("pin ") + kPin);
    EXPECT_TRUE(OpenSslVerifies(pub.get(), data, Sign(again.h, data, AT_SIGNATURE, &err))) << std::hex << err;
    EXPECT_EQ(PinRequests(), asked + 1) << "a PIN of the card taken out was used";
    ctx.reset();
  }
}

// ---- where a remembered PIN may go --------------------------------------------------

// A card verified by fingerprint (as a PIN-pad reader) takes no remembered PIN:
// none is sent to the card, the reader's own login runs instead (here it is
// not available, so the operation fails without a VERIFY).
TEST_F(ProviderPins, AFingerprintCardIsNeverSentARememberedPin) {
  struct Case {
    const char* name;
    std::function<void(HCRYPTPROV)> remember;  // makes the provider remember the PIN
    std::function<BOOL(HCRYPTPROV)> use;        // what then needs the PIN
  };
  const Bytes data{'f', 'i', 'n', 'g', 'e', 'r'};
  auto sign = [&](HCRYPTPROV h) {
    DWORD err = 0;
    const bool ok = !Sign(h, data, AT_SIGNATURE, &err).empty();
    SetLastError(err);
    return ok ? TRUE : FALSE;
  };
  const Case cases[] = {
      {"a PIN given as key parameter",
       [](HCRYPTPROV h) {
         ASSERT_TRUE(VexaCPSetKeyParam(h, 2, KP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
       },
       sign},
      {"the PIN of an earlier signature",
       [&](HCRYPTPROV h) {
         Answer(std::string("pin ") + kPin);
         ASSERT_TRUE(sign(h)) << std::hex << GetLastError();
       },
       sign},
      {"a PIN given as provider parameter", [](HCRYPTPROV) {},
       [](HCRYPTPROV h) {
         return VexaCPSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetProviderPins();
    Ctx ctx(In(s_readerA, "Alpha key"), 0);
    ASSERT_TRUE(ctx) << std::hex << ctx.error;
    c.remember(ctx.h);
    SetFinger(s_readerA, true);
    const int asked = PinRequests();
    s_cardA->ClearLog();
    EXPECT_FALSE(c.use(ctx.h));
    EXPECT_EQ(GetLastError(), kScardNoAccess);
    EXPECT_EQ(Count(*s_cardA, kInsVerify), 0) << "a remembered PIN was sent";
    EXPECT_EQ(PinRequests(), asked);
    SetFinger(s_readerA, false);
  }
}

// Each key spec takes its own remembered PIN: AT_KEYEXCHANGE the exchange PIN,
// AT_SIGNATURE the signature PIN, any other none (the PIN is asked for).
TEST_F(ProviderPins, EachKeySpecSignsWithItsOwnPin) {
  struct Case {
    DWORD keySpec;
    DWORD rightParam;  // the key parameter given the right PIN (the others a wrong one); 0: none
    bool asked;
  };
  const Case cases[] = {{AT_KEYEXCHANGE, KP_KEYEXCHANGE_PIN, false},
                        {AT_SIGNATURE, KP_SIGNATURE_PIN, false},
                        {3, 0, true},
                        {0, 0, true}};
  const Bytes data{'s', 'p', 'e', 'c'};
  const auto pub = rsa_check::PublicKey(PersoKey(s_persoA, "Alpha key").modulus,
                                        PersoKey(s_persoA, "Alpha key").exponent);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key spec " << c.keySpec);
    ForgetProviderPins();
    Ctx ctx(In(s_readerA, "Alpha key"), 0);
    ASSERT_TRUE(ctx) << std::hex << ctx.error;
    for (DWORD param : {KP_KEYEXCHANGE_PIN, KP_SIGNATURE_PIN, KP_ADMIN_PIN}) {
      const char* pin = param == c.rightParam ? kPin : kWrongPin;
      ASSERT_TRUE(VexaCPSetKeyParam(ctx.h, 1, param, reinterpret_cast<const BYTE*>(pin), 0));
    }
    if (c.asked) Answer(std::string("pin ") + kPin);
    const int asked = PinRequests();
    s_cardA->ClearLog();
    DWORD err = 0;
    EXPECT_TRUE(OpenSslVerifies(pub.get(), data, Sign(ctx.h, data, c.keySpec, &err))) << std::hex << err;
    EXPECT_EQ(PinRequests(), asked + (c.asked ? 1 : 0));
    EXPECT_EQ(Count(*s_cardA, kInsVerify), 1) << "a wrong remembered PIN was sent";
  }
}

// A user-protected key is made under the PIN that guards it (the token's
// secondary-authentication PIN), not the card's PIN, and then signs with it.
TEST_F(ProviderPins, AUserProtectedKeyIsMadeUnderItsOwnPin) {
  const std::string reader = s_bed->ReaderNames().at(1);
  vexa::vcard::PersoOutputOptions out;
  out.writeFiles = false;
  vexa::vcard::PersonaliseCard(Image("guard"), vexa::vcard::ParseProfileText(kGuardCard), out);
  s_extraCard = std::make_unique<VirtualCard>(*s_bed, reader, Image("guard"));
  ASSERT_TRUE(WaitFor([&] { return Ctx(In(reader, "Guarded key"), 0).error == 0; }));
  Ctx ctx(In(reader, "Made guarded"), CRYPT_NEWKEYSET);
  ASSERT_TRUE(ctx) << std::hex << ctx.error;
  Answer(std::string("pin ") + kOwnPin);
  s_extraCard->ClearLog();
  HCRYPTKEY k = 0;
  ASSERT_TRUE(VexaCPGenKey(ctx.h, AT_SIGNATURE, (1024u << 16) | CRYPT_USER_PROTECTED, &k)) << std::hex << GetLastError();
  EXPECT_EQ(k, 2u);
  EXPECT_EQ(PinRequests(), 1);
  EXPECT_GE(Verifies(*s_extraCard, kOwnPinP2), 1);
  EXPECT_EQ(Verifies(*s_extraCard, kUserPinP2), 0) << "the card's PIN was verified instead";

  // The key's own PIN is asked again for its use; OpenSSL checks the signature
  // with the key's public part.
  DWORD len = 0;
  ASSERT_TRUE(VexaCPExportKey(ctx.h, 2, 0, PUBLICKEYBLOB, 0, nullptr, &len)) << std::hex << GetLastError();
  Bytes blob(len);
  ASSERT_TRUE(VexaCPExportKey(ctx.h, 2, 0, PUBLICKEYBLOB, 0, blob.data(), &len));
  ASSERT_EQ(blob.size(), 20u + 128u);
  Bytes e = Reversed(Bytes(blob.begin() + 16, blob.begin() + 20));
  while (!e.empty() && e.front() == 0) e.erase(e.begin());
  const auto pub = rsa_check::PublicKey(Reversed(Bytes(blob.begin() + 20, blob.end())), e);
  Answer(std::string("pin ") + kOwnPin);
  s_extraCard->ClearLog();
  const Bytes data{'g', 'u', 'a', 'r', 'd', 'e', 'd'};
  DWORD err = 0;
  EXPECT_TRUE(OpenSslVerifies(pub.get(), data, Sign(ctx.h, data, AT_SIGNATURE, &err))) << std::hex << err;
  EXPECT_EQ(PinRequests(), 2);
  EXPECT_GE(Verifies(*s_extraCard, kOwnPinP2), 1);
  EXPECT_EQ(Verifies(*s_extraCard, kUserPinP2), 0);
}

// ---- key imports -----------------------------------------------------------------

// The PUBLICKEYBLOB of an OpenSSL key.
Bytes PublicKeyBlob(EVP_PKEY* key) {
  const size_t bits = static_cast<size_t>(EVP_PKEY_get_bits(key));
  Bytes out{0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00};
  keys_test::PutLe32(out, 0x31415352);
  keys_test::PutLe32(out, static_cast<uint32_t>(bits));
  keys_test::PutLe32(out, keys_test::ExponentOf(key));
  const Bytes n = Reversed(rsa_check::Param(key, OSSL_PKEY_PARAM_RSA_N, bits / 8));
  out.insert(out.end(), n.begin(), n.end());
  return out;
}

// Every import no card key unwraps starts with the slot of the context's
// reader, whatever its blob: without the card it fails (with a message, not in
// a silent context) before any blob reaches the software provider.
TEST_F(ProviderPins, EveryImportInitialisesTheSlotFirst) {
  const rsa_check::Pkey key = rsa_check::Generate(1024);
  const Bytes publicBlob = PublicKeyBlob(key.get());
  const Bytes privateBlob = keys_test::PrivateKeyBlob(key.get());
  Ctx plain(In(s_readerB, "Beta key"), 0);
  Ctx silent(In(s_readerB, "Beta key"), CRYPT_SILENT);
  ASSERT_TRUE(plain) << std::hex << plain.error;
  ASSERT_TRUE(silent) << std::hex << silent.error;
  struct Case {
    const char* name;
    bool cardIn;
    bool silent;
    const Bytes* blob;
    DWORD error;  // 0: imported into the software provider
    bool box;
  };
  const Case cases[] = {
      {"a public key, the card in", true, false, &publicBlob, 0, false},
      {"a public key, the card out", false, false, &publicBlob, NTE_FAIL, true},
      {"a public key, the card out, silent", false, true, &publicBlob, NTE_FAIL, false},
      {"a private key, the card out", false, false, &privateBlob, NTE_FAIL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_prompt.Clear();
    if (!c.cardIn && s_cardB->Inserted()) {
      s_cardB->Remove();
      ASSERT_TRUE(WaitFor([&] { return !TokenIn(s_readerB); }));
    }
    const HCRYPTPROV h = c.silent ? silent.h : plain.h;
    HCRYPTKEY k = 0;
    const BOOL ok = VexaCPImportKey(h, c.blob->data(), static_cast<DWORD>(c.blob->size()), 0, 0, &k);
    if (c.error == 0) {
      EXPECT_TRUE(ok) << std::hex << GetLastError();
      EXPECT_GT(k, 3u);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(Shown(kSlotInitBox), c.box);
  }
  s_cardB->Insert();
}

// ---- renewing the certificate of a card with room for one ----------------------------

// The bytes the card's files take, from its image (as the card counts them).
std::size_t UsedBytes(const std::string& image) {
  std::size_t used = 0;
  std::istringstream in(ReadText(image));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("file ", 0) != 0 || line.find(" kind=df ") != std::string::npos) continue;
    const std::size_t at = line.find(" size=");
    if (at != std::string::npos) used += std::stoul(line.substr(at + 6));
  }
  return used;
}

// Sets the card memory of an image (kilobytes).
void SetMemory(const std::string& image, std::size_t kb) {
  std::istringstream in(ReadText(image));
  std::ostringstream out;
  for (std::string line; std::getline(in, line);)
    out << (line.rfind("memorykb ", 0) == 0 ? "memorykb " + std::to_string(kb) : line) << "\n";
  std::ofstream(image, std::ios::trunc) << out.str();
}

// A certificate for (n, e) whose DER is between min and max bytes long (a
// comment extension of random bytes pads it); empty when none was made.
Bytes CertificateSized(EVP_PKEY* ca, const Bytes& n, const Bytes& e, std::size_t min, std::size_t max, long serial) {
  const rsa_check::Pkey pub = rsa_check::PublicKey(n, e);
  auto make = [&](std::size_t pad) -> Bytes {
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), pub.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Room key"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Room Test CA"), -1, -1, 0);
    if (pad > 0) {
      // Printable random text: nothing a compressor would shrink much.
      std::string comment(pad, 'a');
      Bytes r(pad);
      RAND_bytes(r.data(), static_cast<int>(pad));
      for (std::size_t i = 0; i < pad; ++i) comment[i] = static_cast<char>('A' + r[i] % 26);
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, comment.c_str());
      if (ext == nullptr) return {};
      X509_add_ext(x.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(x.get(), ca, EVP_sha256()) <= 0) return {};
    unsigned char* der = nullptr;
    const int len = i2d_X509(x.get(), &der);
    Bytes result(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return result;
  };
  const std::size_t base = make(0).size();
  const std::size_t target = (min + max) / 2;
  std::size_t pad = target > base + 16 ? target - base - 16 : 0;
  for (int i = 0; i < 8; ++i) {
    Bytes der = make(pad);
    if (der.size() >= min && der.size() <= max) return der;
    if (der.size() < min) pad += min - der.size();
    else if (pad == 0) return {};
    else pad -= std::min(pad, der.size() - max);
  }
  return {};
}

// The CKA_IDs of the live certificates labelled label on the reader's card.
std::vector<Bytes> CertificateIds(const std::string& reader, const std::string& label) {
  std::vector<Bytes> out;
  CSlots s;
  if (s.LoadSlots(0) != 0) return out;
  vexa::UniqueBstr name(vexa::Utf8ToBstr(reader));
  s.put_SlotName(name.get());
  s.put_FindCriteria(CSlots::FIND_BY_READER | CSlots::FIND_BY_TOKEN);
  long index = 0;
  DWORD hSlot = 0;
  if (s.Find(&index, &hSlot) == 0 && hSlot != 0) {
    const std::vector<WCHAR> wl(label.begin(), label.end());
    CrtX509 certs;
    certs.put_SlotHandle(hSlot);
    certs.put_Label(wl.data(), static_cast<long>(wl.size()));
    certs.put_FindCriteria(CObjsFind::FIND_BY_SLOT | CObjsFind::FIND_BY_LABEL);
    long at = 0;
    DWORD h = 0;
    while (certs.Find(&at, &h) == 0 && h != 0) {
      certs.put_hHandle(h);
      DWORD st = 0;
      if (certs.get_State(&st) != 0 || st != CrtX509::STATE_ON_CARD) continue;
      const std::vector<WCHAR> key = {0x02, 0x01, 0x00, 0x00};  // CKA_ID
      long len = 0;
      BSTR bs = nullptr;
      Bytes id;
      if (certs.GetAttribute(key.data(), static_cast<long>(key.size()), &len, &bs) == 0 && bs != nullptr)
        for (UINT i = 0; i < SysStringLen(bs); ++i) id.push_back(static_cast<uint8_t>(bs[i]));
      SysFreeString(bs);
      out.push_back(id);
    }
  }
  s.UnloadSlots();
  return out;
}

// On a card whose memory holds one certificate for the key but not two, a new
// certificate replaces the old one in its place; one that is refused, or that
// does not fit even in the old one's place, leaves the old one readable.
TEST_F(ProviderPins, ACardWithRoomForOneCertificateRenewsIt) {
  const std::string reader = s_bed->ReaderNames().at(3);
  vexa::vcard::PersoOutputOptions out;
  out.writeFiles = false;
  const auto perso = vexa::vcard::PersonaliseCard(Image("room"), vexa::vcard::ParseProfileText(kRoomCard), out);
  const auto& key = PersoKey(perso, "Room key");
  // Memory for the files there are, and less than a certificate's size free.
  const std::size_t used = UsedBytes(Image("room"));
  const std::size_t kb = (used + 1023) / 1024;
  const std::size_t free = kb * 1024 - used;
  SetMemory(Image("room"), kb);
  s_extraCard = std::make_unique<VirtualCard>(*s_bed, reader, Image("room"));
  ASSERT_TRUE(WaitFor([&] { return Ctx(In(reader, "Room key"), 0).error == 0; }));
  Ctx ctx(In(reader, "Room key"), 0);
  ASSERT_TRUE(ctx) << std::hex << ctx.error;
  ASSERT_TRUE(VexaCPSetKeyParam(ctx.h, 2, KP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
  auto stored = [&]() -> Bytes {
    DWORD len = 0;
    if (!VexaCPGetKeyParam(ctx.h, 2, KP_CERTIFICATE, nullptr, &len, 0)) return {};
    Bytes der(len);
    if (!VexaCPGetKeyParam(ctx.h, 2, KP_CERTIFICATE, der.data(), &len, 0)) return {};
    der.resize(len);
    return der;
  };
  ASSERT_EQ(stored(), key.certificate);

  const rsa_check::Pkey ca = rsa_check::Generate(1024);
  const std::size_t old = key.certificate.size();
  // Fits only where the old one is; fits nowhere.
  const Bytes renewed = CertificateSized(ca.get(), key.modulus, key.exponent, free + 1, free + old, 2);
  const Bytes tooBig = CertificateSized(ca.get(), key.modulus, key.exponent, free + old + 64, free + old + 400, 3);
  ASSERT_FALSE(renewed.empty());
  ASSERT_FALSE(tooBig.empty());
  Bytes garbage(renewed.size(), 0x5A);
  std::copy(renewed.begin(), renewed.begin() + 4, garbage.begin());

  const Bytes containerName(std::begin("Room key"), std::end("Room key") - 1);
  struct Case {
    const char* name;
    const Bytes* certificate;
    DWORD error;
    const Bytes* after;  // the container's certificate afterwards
    const Bytes* id;     // its CKA_ID
  };
  const Case cases[] = {
      {"too big even in the old one's place", &tooBig, NTE_TOKEN_KEYSET_STORAGE_FULL, &key.certificate, &key.id},
      {"fits in the old one's place", &renewed, 0, &renewed, &containerName},
      {"garbage behind a good header", &garbage, NTE_BAD_DATA, &renewed, &containerName},
      {"too big again", &tooBig, NTE_TOKEN_KEYSET_STORAGE_FULL, &renewed, &containerName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BOOL ok = VexaCPSetKeyParam(ctx.h, 2, KP_CERTIFICATE, c.certificate->data(), 0);
    if (c.error == 0) {
      EXPECT_TRUE(ok) << std::hex << GetLastError();
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(stored(), *c.after);
    // One certificate for the container, with the identifier it had.
    EXPECT_EQ(CertificateIds(reader, "Room key"), std::vector<Bytes>{*c.id});
  }
  EXPECT_EQ(PinRequests(), 0);
}

// A version-1 directory whose only certificate entry is taken renews the
// certificate in that entry.
TEST_F(ProviderPins, AVersionOneCardWithOneCertificateEntryRenewsIt) {
  const std::string reader = s_bed->ReaderNames().at(3);
  vexa::vcard::PersoOutputOptions out;
  out.writeFiles = false;
  const auto perso = vexa::vcard::PersonaliseCard(Image("v1"), vexa::vcard::ParseProfileText(kOneEntryCard), out);
  const auto& key = PersoKey(perso, "Entry key");
  s_extraCard = std::make_unique<VirtualCard>(*s_bed, reader, Image("v1"));
  ASSERT_TRUE(WaitFor([&] { return Ctx(In(reader, "Entry key"), 0).error == 0; }));
  Ctx ctx(In(reader, "Entry key"), 0);
  ASSERT_TRUE(ctx) << std::hex << ctx.error;
  ASSERT_TRUE(VexaCPSetKeyParam(ctx.h, 2, KP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
  const rsa_check::Pkey ca = rsa_check::Generate(1024);
  const Bytes renewed =
      CertificateSized(ca.get(), key.modulus, key.exponent, key.certificate.size() - 64, key.certificate.size(), 4);
  ASSERT_FALSE(renewed.empty());
  ASSERT_TRUE(VexaCPSetKeyParam(ctx.h, 2, KP_CERTIFICATE, renewed.data(), 0)) << std::hex << GetLastError();
  DWORD len = 0;
  ASSERT_TRUE(VexaCPGetKeyParam(ctx.h, 2, KP_CERTIFICATE, nullptr, &len, 0)) << std::hex << GetLastError();
  Bytes der(len);
  ASSERT_TRUE(VexaCPGetKeyParam(ctx.h, 2, KP_CERTIFICATE, der.data(), &len, 0));
  der.resize(len);
  EXPECT_EQ(der, renewed);
  EXPECT_EQ(CertificateIds(reader, "Entry key").size(), 1u);
}

}  // namespace
