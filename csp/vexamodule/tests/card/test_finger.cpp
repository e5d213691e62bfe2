// The provider's fingerprint login on a virtual biometric card in a private
// pcscd, with the simulated fingerprint sensor (its control file says which
// finger lies on it) and the scripted prompt program as the verification
// dialog: a finger the card refuses asks for the finger again, and the right
// finger then lets the card key sign (checked with OpenSSL); a cancelled
// dialog, a missing sensor or a blocked finger end the signature with no
// further dialog.
//
// The program's registry and its restart come from the provider card tests'
// support library (provider_card_bed.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "keys_test_blobs.h"
#include "provider_card_bed.h"
#include "rsa_check.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"
#include "vexa/vexamodule/entry_points.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;

constexpr DWORD kCancelledByUser = 0x8010006Eu;  // SCARD_W_CANCELLED_BY_USER
constexpr DWORD kChvBlocked = 0x8010006Cu;       // SCARD_W_CHV_BLOCKED
constexpr DWORD kNoAccess = 0x80100027u;         // SCARD_E_NO_ACCESS

provider_bed::OwnRegistry g_registry([] {
  provider_bed::RegistrySetup s;
  s.dirVar = "VEXA_CSPFINGER_TEST_DIR";
  s.tempPrefix = "/tmp/vexa_cspfinger_";
  s.keepVar = "VEXA_CSPFINGER_KEEP";
  s.moreRegistry = std::string("\"Prompt\"=\"") + VEXA_SCRIPTED_PROMPT + "\"\n\"PromptTimeout\"=dword:0000003c\n" +
                   "\"BioMatchLibrary\"=\"" + VEXA_BIOSIM_SO + "\"\n";
  return s;
}());

// A card key whose PIN is the finger: reference 1 is the default person's
// finger 0 (three tries).
const char kFingerCard[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Finger card\"\n"
    "pin 12345678\n"
    "key 1024 both \"Finger key\"\n"
    "finger 1 default 0\n"
    "bio-pin yes\n";

// A context that is released when it goes.
struct Ctx {
  HCRYPTPROV h = 0;
  DWORD error = 0;
  explicit Ctx(const std::string& name) {
    if (!VexaCPAcquireContext(&h, name.c_str(), 0, nullptr)) {
      error = GetLastError();
      h = 0;
    }
  }
  ~Ctx() {
    if (h != 0) VexaCPReleaseContext(h, 0);
  }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
};

// The signature of data (SHA-1, big-endian) by the context's signature key,
// or the error in *error.
Bytes Sign(HCRYPTPROV h, const Bytes& data, DWORD* error) {
  *error = 0;
  HCRYPTHASH hh = 0;
  if (!VexaCPCreateHash(h, CALG_SHA1, 0, 0, &hh) ||
      !VexaCPHashData(h, hh, data.data(), static_cast<DWORD>(data.size()), 0)) {
    *error = GetLastError();
    return {};
  }
  Bytes sig(512);
  DWORD len = static_cast<DWORD>(sig.size());
  const BOOL ok = VexaCPSignHash(h, hh, AT_SIGNATURE, nullptr, 0, sig.data(), &len);
  if (!ok) *error = GetLastError();
  VexaCPDestroyHash(h, hh);
  if (!ok) return {};
  sig.resize(len);
  return keys_test::Reversed(sig);
}

bool OpenSslVerifies(EVP_PKEY* key, const Bytes& data, const Bytes& sigBigEndian) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sigBigEndian.data(), sigBigEndian.size(), data.data(), data.size()) == 1;
}

int Occurrences(const std::string& text, const std::string& word) {
  int n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// The status words of the card's answers to the fingerprint verification's
// last part (VERIFY on a finger reference, P2 bit 8 set).
std::vector<unsigned> FingerAnswers(const VirtualCard& card) {
  std::vector<unsigned> out;
  for (const auto& e : card.Log())
    if (e.command.size() >= 4 && e.command[0] == 0x00 && e.command[1] == 0x20 && (e.command[3] & 0x80) != 0 &&
        e.response.size() >= 2)
      out.push_back(static_cast<unsigned>(e.response[e.response.size() - 2]) << 8 | e.response.back());
  return out;
}

class ProviderFinger : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_bed = std::make_unique<PcscTestbed>(1);
    s_reader = s_bed->ReaderNames().at(0);
    vexa::vcard::PersoOutputOptions out;
    out.writeFiles = false;
    s_perso = vexa::vcard::PersonaliseCard(s_bed->Dir() + "/finger.img", vexa::vcard::ParseProfileText(kFingerCard),
                                           out);
    s_card = std::make_unique<VirtualCard>(*s_bed, s_reader, s_bed->Dir() + "/finger.img");
  }
  static void TearDownTestSuite() {
    s_card.reset();
    s_bed.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(g_registry.Started()) << "the program did not restart with its registry";
    script = (g_registry.dir / "finger.script").string();
    control = (g_registry.dir / "finger.control").string();
    std::filesystem::remove(script);
    std::filesystem::remove(script + ".log");
    Sensor("finger = none\n");
    ::setenv("VEXA_PROMPT_SCRIPT", script.c_str(), 1);
    ::setenv("VEXA_BIOSIM_CONTROL", control.c_str(), 1);
  }

  void Sensor(const std::string& text) const {
    std::ofstream(control + ".tmp") << text;
    std::filesystem::rename(control + ".tmp", control);
  }
  void Finger(int n) const { Sensor("person = default\nfinger = " + std::to_string(n) + "\nquality = 100\n"); }
  void Script(const std::string& line) const { std::ofstream(script, std::ios::app) << line << "\n"; }
  std::string PromptLog() const { return provider_bed::ReadText(script + ".log"); }
  int Dialogs() const { return Occurrences(PromptLog(), "finger-open"); }
  std::string Container() const { return "\\\\.\\" + s_reader + "\\Finger key"; }

  std::string script, control;

  static std::unique_ptr<PcscTestbed> s_bed;
  static std::unique_ptr<VirtualCard> s_card;
  static std::string s_reader;
  static vexa::vcard::PersoResult s_perso;
};
std::unique_ptr<PcscTestbed> ProviderFinger::s_bed;
std::unique_ptr<VirtualCard> ProviderFinger::s_card;
std::string ProviderFinger::s_reader;
vexa::vcard::PersoResult ProviderFinger::s_perso;

// A wrong finger is refused by the card and the dialog comes again; the right
// finger put on the sensor in the second dialog verifies and the key signs.
TEST_F(ProviderFinger, AWrongFingerAsksAgainAndTheRightOneSigns) {
  Ctx ctx(Container());
  ASSERT_NE(ctx.h, 0u) << std::hex << ctx.error;
  const Bytes data{'t', 'o', 'u', 'c', 'h', 'e', 'd'};
  s_card->ClearLog();
  auto signing = std::async(std::launch::async, [&] {
    DWORD err = 0;
    Bytes sig = Sign(ctx.h, data, &err);
    return std::make_pair(sig, err);
  });
  // The first dialog: the other finger on the sensor, refused by the card.
  ASSERT_TRUE(provider_bed::WaitFor([&] { return Dialogs() >= 1; })) << PromptLog();
  Finger(1);
  // Off the sensor as soon as the card has answered, before the second
  // dialog's capture (the answer comes before the first dialog closes; a
  // close poll keeps ahead of it).
  bool refused = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !refused && std::chrono::steady_clock::now() < end;) {
    refused = !FingerAnswers(*s_card).empty();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Sensor("finger = none\n");
  ASSERT_TRUE(refused) << PromptLog();
  // The second dialog: the right finger.
  ASSERT_TRUE(provider_bed::WaitFor([&] { return Dialogs() >= 2; })) << PromptLog();
  Finger(0);
  ASSERT_EQ(signing.wait_for(std::chrono::seconds(30)), std::future_status::ready) << PromptLog();
  const auto [sig, err] = signing.get();
  ASSERT_FALSE(sig.empty()) << std::hex << err << "\n" << PromptLog();
  EXPECT_EQ(Dialogs(), 2) << PromptLog();
  EXPECT_EQ(FingerAnswers(*s_card), (std::vector<unsigned>{0x63C2, 0x9000})) << "one try used, then verified";
  const auto& key = s_perso.keys.at(0);
  const auto pub = rsa_check::PublicKey(key.modulus, key.exponent);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(OpenSslVerifies(pub.get(), data, sig));
}

// A cancelled dialog, or a sensor library that finds no sensor, ends the
// signature at once: no second dialog, nothing sent to the card.
TEST_F(ProviderFinger, CancelAndAMissingSensorEndWithoutAnotherDialog) {
  struct Case {
    const char* name;
    const char* script;  // the dialog's answer, or none
    const char* sensor;
    DWORD error;
    int dialogs;
  };
  const Case cases[] = {
      {"cancelled", "finger-cancel", "finger = none\n", kCancelledByUser, 1},
      {"no sensor", nullptr, "finger = 0\nsensors = 0\n", kNoAccess, 0},
  };
  Ctx ctx(Container());
  ASSERT_NE(ctx.h, 0u) << std::hex << ctx.error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(script);
    std::filesystem::remove(script + ".log");
    if (c.script != nullptr) Script(c.script);
    Sensor(c.sensor);
    s_card->ClearLog();
    DWORD err = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Sign(ctx.h, Bytes{'n', 'o'}, &err).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << "asked again";
    EXPECT_EQ(err, c.error) << std::hex << err;
    EXPECT_EQ(Dialogs(), c.dialogs) << PromptLog();
    EXPECT_TRUE(FingerAnswers(*s_card).empty()) << "nothing verified";
  }
}

// Runs last (it blocks the card's finger): a wrong finger is asked again until
// the card blocks the reference, which ends the signature as a blocked PIN;
// then the right finger is refused as blocked too.
TEST_F(ProviderFinger, ABlockedFingerEndsTheLogin) {
  Ctx ctx(Container());
  ASSERT_NE(ctx.h, 0u) << std::hex << ctx.error;
  Finger(1);
  s_card->ClearLog();
  DWORD err = 0;
  EXPECT_TRUE(Sign(ctx.h, Bytes{'w', 'r', 'o', 'n', 'g'}, &err).empty());
  EXPECT_EQ(err, kChvBlocked) << std::hex << err;
  const auto answers = FingerAnswers(*s_card);
  ASSERT_EQ(answers.size(), 3u) << "three tries, each asked for in a dialog of its own";
  EXPECT_EQ(answers[0], 0x63C2u);
  EXPECT_EQ(answers[1], 0x63C1u);
  EXPECT_EQ(Dialogs(), 3) << PromptLog();
  Finger(0);
  const int before = Dialogs();
  EXPECT_TRUE(Sign(ctx.h, Bytes{'r', 'i', 'g', 'h', 't'}, &err).empty());
  EXPECT_EQ(err, kChvBlocked) << std::hex << err;
  EXPECT_LE(Dialogs(), before + 1) << PromptLog();
}

}  // namespace
