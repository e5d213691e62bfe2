// Provider contexts whose reader is chosen in the prompt program: no reader
// holds a card of a registered type (the registry lists only a type none of
// the virtual cards answers), so a context without a reader name asks which
// reader to use. The reader chosen is the one used; a cancelled, broken or
// missing prompt ends the acquisition with SCARD_E_NO_SMARTCARD; a silent
// context never asks. A silent verify-only context takes the reader of the
// only card (its random numbers come from that card), and none with two.
//
// The engine and the provider read their configuration when they are loaded,
// before any code of this program runs: the program therefore writes its
// registry file first and starts itself again with VEXA_REGISTRY naming it.
// The same program is the prompt: the registry names it as "Prompt", and
// started as `<program> --fd 3` it answers from a script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vexa/platform/prompt.h"
#include "vexa/platform/registry.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"
#include "vexa/vexamodule/entry_points.h"

namespace {

using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;

constexpr const char* kDirVar = "VEXA_CSPDLG_TEST_DIR";
constexpr DWORD kScardNoSmartcard = 0x8010000Cu;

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

std::vector<std::string> OwnArguments() {
  const std::string all = ReadText("/proc/self/cmdline");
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

// ---- the scripted prompt ------------------------------------------------------------
// dir/answer: its first line answers a reader choice: "reader NAME" chooses
// NAME, "die" exits without an answer, anything else (or no file) cancels.
// dir/log gets "readers NAME[card]|NAME[empty]|..." per reader choice. Any
// other request gets the default answer and "other" in the log.
[[noreturn]] void ServePrompt(const std::filesystem::path& dir) {
  namespace wire = vexa::promptwire;
  for (;;) {
    vexa::SecureBytes body;
    if (wire::ReadFrame(wire::kChildFd, body, 30000) != wire::ReadResult::Ok) ::_exit(0);
    vexa::ReaderRequest q;
    if (!wire::DecodeReaderRequest(body, q)) {
      std::ofstream(dir / "log", std::ios::app) << "other\n";
      vexa::SecureBytes reply;
      if (body[0] == wire::kBoxRequest) reply = wire::EncodeBoxAnswer(vexa::PromptAnswer::Cancel);
      if (body[0] == wire::kPinRequest) reply = wire::EncodePinAnswer(vexa::PinAnswer{});
      if (reply.empty() || !wire::WriteFrame(wire::kChildFd, reply)) ::_exit(2);
      continue;
    }
    std::string line = "readers ";
    for (std::size_t i = 0; i < q.readers.size(); ++i)
      line += (i > 0 ? "|" : "") + q.readers[i].name + (q.readers[i].cardPresent ? "[card]" : "[empty]");
    std::ofstream(dir / "log", std::ios::app) << line << "\n";
    const auto script = Lines(dir / "answer");
    const std::string step = script.empty() ? std::string() : script.front();
    if (step == "die") ::_exit(3);
    const std::string chosen = step.rfind("reader ", 0) == 0 ? step.substr(7) : std::string();
    if (!wire::WriteFrame(wire::kChildFd, wire::EncodeReaderAnswer(chosen))) ::_exit(3);
  }
}

// Runs before main: the prompt when started as one; in the first start, writes
// the registry and starts the program again with it; in the second, removes
// the folder at exit.
struct OwnRegistry {
  std::filesystem::path dir;
  OwnRegistry() {
    if (const char* d = std::getenv(kDirVar)) {
      const auto args = OwnArguments();
      if (args.size() == 3 && args[1] == "--fd" && args[2] == "3" && ::fcntl(3, F_GETFD) != -1)
        ServePrompt(std::filesystem::path(d) / "prompt");
      dir = d;
      return;
    }
    char tmpl[] = "/tmp/vexa_cspdlg_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;  // the tests then fail on the unstarted engine
    const std::filesystem::path d = tmpl;
    std::filesystem::create_directories(d / "prompt");
    std::filesystem::create_directories(d / "trace");
    std::filesystem::create_directories(d / "keys");
    ::chmod((d / "keys").c_str(), 0700);
    // One card type of this provider, which no virtual card here answers.
    std::ofstream(d / "registry.reg")
        << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
        << "\"AID\"=hex:a0,00,00,00,00,01,02,03\n"
        << "\"TraceDir\"=\"" << (d / "trace").string() << "\"\n"
        << "\"VexaCSP\"=dword:00000004\n"
        << "\"PropCertEvent\"=\"" << d.filename().string() << "\"\n"
        << "\"PropCertWait\"=dword:000003e8\n"
        << "\"Prompt\"=\"" << std::filesystem::read_symlink("/proc/self/exe").string() << "\"\n"
        << "\"PromptTimeout\"=dword:0000001e\n"
        << "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\VEXA - Tavrix M4.0]\n"
        << "\"ATR\"=hex:3b,e2,00,ff,c1,10,31,fe,55,c8,02,9c\n"
        << "\"Crypto Provider\"=\"VEXA_CSP\"\n";
    setenv("VEXA_REGISTRY", (d / "registry.reg").c_str(), 1);
    setenv("VEXA_KEYS_DIR", (d / "keys").c_str(), 1);
    setenv(kDirVar, d.c_str(), 1);
    std::vector<std::string> args = OwnArguments();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    std::filesystem::remove_all(d);
  }
  ~OwnRegistry() {
    std::error_code ec;
    if (!dir.empty() && std::getenv("VEXA_CSPDLG_KEEP") == nullptr) std::filesystem::remove_all(dir, ec);
  }
};
OwnRegistry g_registry;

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

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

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
    ASSERT_NE(std::getenv(kDirVar), nullptr) << "the program did not restart with its registry";
    // The provider sees both cards (each named, so no prompt is asked).
    for (const std::string* r : {&s_readerA, &s_readerB})
      ASSERT_TRUE(WaitFor([&] { return Ctx("\\\\.\\" + *r + "\\", CRYPT_SILENT).error == 0; })) << *r;
    Answer("");
  }

  static std::string Image(const std::string& n) { return s_bed->Dir() + "/" + n + ".img"; }
  static std::filesystem::path PromptDir() { return std::filesystem::path(std::getenv(kDirVar)) / "prompt"; }
  static void Answer(const std::string& line) {
    std::ofstream(PromptDir() / "answer", std::ios::trunc) << line << "\n";
    std::filesystem::remove(PromptDir() / "log");
  }
  static std::vector<std::string> Asked() { return Lines(PromptDir() / "log"); }
  // The one reader choice asked lists both readers with their cards.
  static void ExpectAskedOnce() {
    const auto asked = Asked();
    ASSERT_EQ(asked.size(), 1u);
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
