// Provider contexts whose reader is chosen in the prompt program: no reader
// holds a card of a registered type (the registry lists only a type none of
// the virtual cards answers), so a context without a reader name asks which
// reader to use. The reader chosen is the one used; a cancelled, broken or
// missing prompt ends the acquisition with SCARD_E_NO_SMARTCARD; a silent
// context never asks. A silent verify-only context takes the reader of the
// only card (its random numbers come from that card), and none with two.
//
// The program's registry, its restart and the scripted prompt (the program
// itself, started as `<program> --fd 3`) come from the provider card tests'
// support library.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "provider_card_bed.h"
#include "vexa/platform/registry.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"
#include "vexa/vexamodule/entry_points.h"

namespace {

using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;

constexpr DWORD kScardNoSmartcard = 0x8010000Cu;

using provider_bed::WaitFor;

// One card type of this provider, which no virtual card here answers.
provider_bed::OwnRegistry g_registry([] {
  provider_bed::RegistrySetup s;
  s.dirVar = "VEXA_CSPDLG_TEST_DIR";
  s.tempPrefix = "/tmp/vexa_cspdlg_";
  s.traceFolder = true;
  s.prompt = provider_bed::PromptMode::Scripted;
  s.keysFolder = true;
  s.keepVar = "VEXA_CSPDLG_KEEP";
  s.moreRegistry =
      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\VEXA - Tavrix M4.0]\n"
      "\"ATR\"=hex:3b,e2,00,ff,c1,10,31,fe,55,c8,02,9c\n"
      "\"Crypto Provider\"=\"VEXA_CSP\"\n";
  return s;
}());

// Card A holds the default container; card B another key only.
const char kCardA[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Card A\"\n"
    "serial 0A0A0A0A0A0A\n"
    "pin 12345678\n"
    "key 1024 both \"DefaultContainer\"\n";
const char kCardB[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Card B\"\n"
    "serial 0B0B0B0B0B0B\n"
    "pin 12345678\n"
    "key 1024 both \"Beta key\"\n";

// A context that is released when it goes.
struct Ctx {
  HCRYPTPROV h = 0;
  DWORD error = 0;
  Ctx(const std::string& name, DWORD flags) {
    if (!VexaCPAcquireContext(&h, name.empty() ? nullptr : name.c_str(), flags, nullptr)) {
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
  std::string Container() const {
    char buf[1100] = {};
    DWORD len = sizeof buf;
    if (!VexaCPGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE*>(buf), &len, 0)) return "<error>";
    return std::string(buf);
  }
};

class ReaderDialogOnCards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_bed = std::make_unique<PcscTestbed>(2);
    const auto readers = s_bed->ReaderNames();
    s_readerA = readers.at(0);
    s_readerB = readers.at(2);
    vexa::vcard::PersoOutputOptions out;
    out.writeFiles = false;
    vexa::vcard::PersonaliseCard(Image("a"), vexa::vcard::ParseProfileText(kCardA), out);
    vexa::vcard::PersonaliseCard(Image("b"), vexa::vcard::ParseProfileText(kCardB), out);
    s_cardA = std::make_unique<VirtualCard>(*s_bed, s_readerA, Image("a"));
    s_cardB = std::make_unique<VirtualCard>(*s_bed, s_readerB, Image("b"));
  }
  static void TearDownTestSuite() {
    s_cardA.reset();
    s_cardB.reset();
    s_bed.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(g_registry.Started()) << "the program did not restart with its registry";
    // The provider sees both cards (each named, so no prompt is asked).
    for (const std::string* r : {&s_readerA, &s_readerB})
      ASSERT_TRUE(WaitFor([&] { return Ctx("\\\\.\\" + *r + "\\", CRYPT_SILENT).error == 0; })) << *r;
    Answer("");
  }

  static std::string Image(const std::string& n) { return s_bed->Dir() + "/" + n + ".img"; }
  // The answer to the reader choices of the next call: the script and the log
  // start again.
  static void Answer(const std::string& line) {
    const provider_bed::ScriptedPrompt prompt(g_registry.dir);
    prompt.Clear();
    prompt.Answer(line);
  }
  // Every request the prompt was sent since the last Answer.
  static std::vector<std::string> Asked() { return provider_bed::ScriptedPrompt(g_registry.dir).Log(); }
  // The one reader choice asked lists both readers with their cards.
  static void ExpectAskedOnce() {
    const auto asked = Asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].rfind("readers ", 0), 0u) << asked[0];
    EXPECT_NE(asked[0].find(s_readerA + "[card]"), std::string::npos) << asked[0];
    EXPECT_NE(asked[0].find(s_readerB + "[card]"), std::string::npos) << asked[0];
  }

  static std::unique_ptr<PcscTestbed> s_bed;
  static std::unique_ptr<VirtualCard> s_cardA, s_cardB;
  static std::string s_readerA, s_readerB;
};
std::unique_ptr<PcscTestbed> ReaderDialogOnCards::s_bed;
std::unique_ptr<VirtualCard> ReaderDialogOnCards::s_cardA;
std::unique_ptr<VirtualCard> ReaderDialogOnCards::s_cardB;
std::string ReaderDialogOnCards::s_readerA;
std::string ReaderDialogOnCards::s_readerB;

TEST_F(ReaderDialogOnCards, TheReaderChosenInThePromptIsUsed) {
  struct Case {
    const char* what;
    DWORD flags;
    bool readerA;  // the reader answered: A (else B)
    DWORD error;
  };
  const Case cases[] = {
      // B has no "DefaultContainer": a new one can be made there.
      {"a new container on B", CRYPT_NEWKEYSET, false, 0},
      // A has one: the chosen reader is the one checked.
      {"a new container on A", CRYPT_NEWKEYSET, true, static_cast<DWORD>(NTE_EXISTS)},
      {"A's default container", 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer("reader " + (c.readerA ? s_readerA : s_readerB));
    Ctx ctx("", c.flags);
    EXPECT_EQ(ctx.error, c.error) << std::hex << ctx.error;
    if (c.error == 0) {
      ASSERT_TRUE(ctx);
      EXPECT_EQ(ctx.Container(), "DefaultContainer");
    }
    ExpectAskedOnce();
  }
}

// A bare container name on no card: the reader is asked for, and the container
// is looked for there.
TEST_F(ReaderDialogOnCards, ABareNameOnNoCardAsksForTheReader) {
  Answer("reader " + s_readerA);
  Ctx absent("Nowhere", 0);
  EXPECT_EQ(absent.error, static_cast<DWORD>(NTE_BAD_KEYSET)) << std::hex << absent.error;
  ExpectAskedOnce();
  // A name on a card is found there without asking.
  Answer("reader " + s_readerA);
  Ctx beta("Beta key", 0);
  EXPECT_TRUE(beta) << std::hex << beta.error;
  EXPECT_TRUE(Asked().empty());
}

TEST_F(ReaderDialogOnCards, NoReaderChosenEndsTheAcquisition) {
  const char* answers[] = {"reader-cancel", "die", "reader No Such Reader 00 00", ""};
  for (const char* a : answers) {
    SCOPED_TRACE(a);
    Answer(a);
    Ctx ctx("", CRYPT_NEWKEYSET);
    EXPECT_FALSE(ctx);
    EXPECT_EQ(ctx.error, kScardNoSmartcard) << std::hex << ctx.error;
    ExpectAskedOnce();
  }
}

TEST_F(ReaderDialogOnCards, WithoutAPromptProgramTheAcquisitionEndsAtOnce) {
  const std::string missing = "/nonexistent/vexa-prompt";
  ASSERT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "Prompt", REG_SZ,
                                reinterpret_cast<const BYTE*>(missing.c_str()),
                                static_cast<DWORD>(missing.size() + 1)),
            0);
  Answer("reader " + s_readerB);
  const auto start = std::chrono::steady_clock::now();
  Ctx ctx("", CRYPT_NEWKEYSET);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ASSERT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "Prompt", REG_SZ,
                                reinterpret_cast<const BYTE*>(self.c_str()), static_cast<DWORD>(self.size() + 1)),
            0);
  EXPECT_FALSE(ctx);
  EXPECT_EQ(ctx.error, kScardNoSmartcard) << std::hex << ctx.error;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(Asked().empty());
}

TEST_F(ReaderDialogOnCards, ASilentContextNeverAsks) {
  Answer("reader " + s_readerB);
  const std::string names[] = {"", "Unknown container"};
  for (const std::string& name : names) {
    Ctx ctx(name, CRYPT_SILENT);
    EXPECT_FALSE(ctx) << name;
  }
  Ctx fresh("", CRYPT_NEWKEYSET | CRYPT_SILENT);
  EXPECT_FALSE(fresh);
  EXPECT_TRUE(Asked().empty());
}

int Count(const VirtualCard& card, unsigned char ins) {
  int n = 0;
  for (const auto& e : card.Log())
    if (e.command.size() >= 2 && e.command[1] == ins) ++n;
  return n;
}

// The names the context's enumeration gives.
std::vector<std::string> Enumerate(HCRYPTPROV h) {
  std::vector<std::string> out;
  DWORD flags = CRYPT_FIRST;
  for (int i = 0; i < 20; ++i, flags = CRYPT_NEXT) {
    char buf[1100] = {};
    DWORD len = sizeof buf;
    if (!VexaCPGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf), &len, flags)) {
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
      break;
    }
    out.emplace_back(buf);
  }
  return out;
}

TEST_F(ReaderDialogOnCards, ASilentVerifyContextTakesTheOnlyCard) {
  constexpr unsigned char kInsGetChallenge = 0x84;
  {
    // Two cards: no reader; random numbers from the software provider.
    Ctx verify("", CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    ASSERT_TRUE(verify) << std::hex << verify.error;
    const int before = Count(*s_cardA, kInsGetChallenge) + Count(*s_cardB, kInsGetChallenge);
    BYTE random[32] = {};
    EXPECT_TRUE(VexaCPGenRandom(verify.h, sizeof random, random)) << std::hex << GetLastError();
    EXPECT_EQ(Count(*s_cardA, kInsGetChallenge) + Count(*s_cardB, kInsGetChallenge), before);
    EXPECT_TRUE(Enumerate(verify.h).empty());
  }
  s_cardB->Remove();
  struct Case {
    const char* what;
    DWORD flags;
    bool takesTheCard;
  };
  const Case cases[] = {
      {"silent", CRYPT_VERIFYCONTEXT | CRYPT_SILENT, true},
      {"not silent", CRYPT_VERIFYCONTEXT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    // The provider may see the card leave a moment after pcscd does.
    const bool settled = WaitFor([&] {
      Ctx v("", CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
      return v && Enumerate(v.h) == std::vector<std::string>{"DefaultContainer"};
    });
    EXPECT_TRUE(settled);
    Ctx verify("", c.flags);
    ASSERT_TRUE(verify) << std::hex << verify.error;
    const int before = Count(*s_cardA, kInsGetChallenge);
    BYTE random[32] = {};
    EXPECT_TRUE(VexaCPGenRandom(verify.h, sizeof random, random)) << std::hex << GetLastError();
    EXPECT_EQ(Count(*s_cardA, kInsGetChallenge) > before, c.takesTheCard);
    EXPECT_EQ(Enumerate(verify.h).size(), c.takesTheCard ? 1u : 0u);
    // A verify-only context still does no card key work.
    HCRYPTKEY k = 0;
    EXPECT_FALSE(VexaCPGenKey(verify.h, AT_SIGNATURE, 0, &k));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PERM));
    Answer("");
    EXPECT_TRUE(Asked().empty());
  }
  s_cardB->Insert();
}

}  // namespace
