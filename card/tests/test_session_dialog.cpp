// Reader selection over a fake PC/SC service and registry files of the test's
// own: the reader whose card is a registered card type of this provider, and,
// when no reader holds one, the reader chosen through the prompt program (this
// test program itself, answering from a script).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "card_types.h"
#include "support/fake_pcsc.h"
#include "support/scoped_registry.h"
#include "vexa/card/card_session.h"
#include "vexa/platform/prompt.h"

using vexa::card::test::FakePcsc;
using vexa::card::test::ScopedRegistry;
using Bytes = std::vector<BYTE>;

namespace {

// ---- The scripted prompt program -----------------------------------------------
// Started by the prompt client as `<this program> --fd 3` while
// VEXA_DIALOG_TEST_SCRIPT names a file: its first line answers the reader
// choice ("reader NAME", or anything else to cancel; "die" exits without an
// answer); the request is written to <script>.log as
// "readers title=T list=NAME[card]|NAME[empty]|...".
constexpr char kScriptEnv[] = "VEXA_DIALOG_TEST_SCRIPT";

// Tests reader selection through SmartCardDialog. Registry texts list card types with an ATR, an
// optional mask and a provider, and the fake service has readers holding a foreign card, no card,
// and a card of this provider. A reader whose ATR matches one of this provider's types is taken
// without asking. If none matches and the call is not silent, the session starts the program named
// by the Prompt value, which is this test binary. Started with the script variable set and the
// child descriptor open, the binary answers from the script before any test runs and logs each
// request, so tests can check what was offered.
[[noreturn]] void ServePrompt(const std::string& script) {
  namespace wire = vexa::promptwire;
  vexa::SecureBytes body;
  // Any read result other than Ok ends the child with status 0 and no answer; a body that does not
  // decode ends it with status 2.
  if (wire::ReadFrame(wire::kChildFd, body, 10000) != wire::ReadResult::Ok) ::_exit(0);
  vexa::ReaderRequest q;
  if (!wire::DecodeReaderRequest(body, q)) ::_exit(2);
  std::string line = "readers title=" + q.title + " list=";
  for (std::size_t i = 0; i < q.readers.size(); ++i)
    line += (i > 0 ? "|" : "") + q.readers[i].name + (q.readers[i].cardPresent ? "[card]" : "[empty]");
  // Appends one line per request, so a test sees every prompt made since Script last removed the
  // log.
  std::ofstream(script + ".log", std::ios::app) << line << "\n";
  std::string step;
  // Only the first line after leading whitespace counts; "die" exits with status 3 before any
  // answer is written.
  std::getline(std::ifstream(script) >> std::ws, step);
  if (step == "die") ::_exit(3);
  // "reader NAME" answers NAME; anything else answers an empty name, which the tests expect to
  // select no reader.
  const std::string chosen = step.rfind("reader ", 0) == 0 ? step.substr(7) : std::string();
  (void)wire::WriteFrame(wire::kChildFd, wire::EncodeReaderAnswer(chosen));
  ::_exit(0);
}

// Runs during static initialisation, before any test. Only in the child, where the script variable
// is set and kChildFd is open, does it serve the prompt and exit; otherwise it yields false and
// the tests run.
[[maybe_unused]] const bool kServedPrompt = [] {
  const char* script = std::getenv(kScriptEnv);
  if (script == nullptr || *script == '\0' || ::fcntl(vexa::promptwire::kChildFd, F_GETFD) == -1) return false;
  ServePrompt(script);
}();

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// kM401 equals the ATR of the provider's type registered in kTypes, kM410 differs from it only in
// its last two bytes, and kForeign matches the other provider's type.
const Bytes kM401 = {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x03, 0x15};
const Bytes kM410 = {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x05, 0x13};
const Bytes kForeign = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00};

// Two card types, one for this provider and one for another provider; the foreign one must never
// make a reader qualify.
const char* kTypes =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\VEXA - Tavrix M4.01]\n"
    "\"ATR\"=hex:3b,f2,98,00,ff,c1,10,31,fe,55,c8,03,15\n"
    "\"Crypto Provider\"=\"VEXA_CSP\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Foreign Card]\n"
    "\"ATR\"=hex:3b,8f,80,01,80,4f,0c,a0,00\n"
    "\"Crypto Provider\"=\"Other Provider\"\n";

class DialogTest : public ::testing::Test {
 protected:
  // Readers in order: a foreign card, an empty reader, then this provider's card. The served
  // reader is last, so a pick of the first reader would be caught.
  void SetUp() override {
    fake.AddReader("A 00 00", true, kForeign);
    fake.AddReader("B 00 00", false);
    fake.AddReader("C 00 00", true, kM401);
  }
  FakePcsc fake;
};

// With a served card present, silent and non-silent calls both pick C, and every context the
// dialog opened is released.
TEST_F(DialogTest, SilentSelectionTakesTheReaderWithAServedCard) {
  ScopedRegistry reg(kTypes);
  for (BOOL silent : {TRUE, FALSE}) {
    std::string reader;
    EXPECT_EQ(CCardSession::SmartCardDialog(reader, silent), 1);
    EXPECT_EQ(reader, "C 00 00");
    EXPECT_EQ(CCardSession::GetLastDialogError(), 0);
  }
  EXPECT_EQ(fake.LiveContexts(), 0);
}

// With C emptied no reader qualifies: silent mode returns 0, clears the stale name and sets
// SCARD_E_NO_SMARTCARD.
TEST_F(DialogTest, NoServedCardMeansNoReaderChosen) {
  ScopedRegistry reg(kTypes);
  fake.SetCard("C 00 00", false);
  std::string reader = "stale";
  EXPECT_EQ(CCardSession::SmartCardDialog(reader, TRUE), 0);
  EXPECT_EQ(reader, "");
  EXPECT_EQ(CCardSession::GetLastDialogError(), SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(fake.LiveContexts(), 0);
}

// With no registered types, or only another provider's, any card qualifies, so the first reader
// with a card, A, is taken.
TEST_F(DialogTest, WithoutCardTypesOfThisProviderEveryCardQualifies) {
  for (const char* text : {"", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Foreign Card]\n"
                                "\"ATR\"=hex:3b,00\n\"Crypto Provider\"=\"Other Provider\"\n"}) {
    ScopedRegistry reg(text);
    std::string reader;
    EXPECT_EQ(CCardSession::SmartCardDialog(reader, TRUE), 1);
    EXPECT_EQ(reader, "A 00 00");
  }
}

TEST_F(DialogTest, AtrMaskIsApplied) {
  // One registered type covering every M4.x version byte and check byte.
  ScopedRegistry reg(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\VEXA - any M4]\n"
      "\"ATR\"=hex:3b,f2,98,00,ff,c1,10,31,fe,55,c8,00,00\n"
      "\"ATRMask\"=hex:ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,00,00\n"
      "\"Crypto Provider\"=\"VEXA_CSP\"\n");
  // C is emptied, so only D can match; its ATR differs from the pattern only where the mask is 00.
  fake.SetCard("C 00 00", false);
  fake.AddReader("D 00 00", true, kM410);
  std::string reader;
  EXPECT_EQ(CCardSession::SmartCardDialog(reader, TRUE), 1);
  EXPECT_EQ(reader, "D 00 00");
}

// Buffer form. len 4 is too small for "C 00 00" plus NUL, so the call returns 0, reports the 8
// bytes needed and sets SCARD_E_INSUFFICIENT_BUFFER. A large enough buffer gets the name and a
// length of 8, which counts the NUL. A null length pointer makes the call fail.
TEST_F(DialogTest, CallersBufferGetsTheNameAndItsLength) {
  ScopedRegistry reg(kTypes);
  char buf[64];
  DWORD len = 4;
  EXPECT_EQ(CCardSession::SmartCardDialog(buf, &len, TRUE), 0);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(CCardSession::GetLastDialogError(), SCARD_E_INSUFFICIENT_BUFFER);
  len = sizeof buf;
  EXPECT_EQ(CCardSession::SmartCardDialog(buf, &len, TRUE), 1);
  EXPECT_STREQ(buf, "C 00 00");
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(CCardSession::SmartCardDialog(buf, nullptr, TRUE), 0);
}

// When no context can be set up, GetLastDialogError reports the establish error itself.
TEST_F(DialogTest, NoContextNoReader) {
  ScopedRegistry reg(kTypes);
  fake.ScriptEstablish({SCARD_E_NO_SERVICE});
  std::string reader;
  EXPECT_EQ(CCardSession::SmartCardDialog(reader, TRUE), 0);
  EXPECT_EQ(CCardSession::GetLastDialogError(), SCARD_E_NO_SERVICE);
}

// The card types of kTypes and a "Prompt" value naming this program (or
// program when given), the script file beside them.
class DialogPromptTest : public DialogTest {
 protected:
  // C is emptied, so each dialog here must fall through to the prompt unless a test puts the card
  // back.
  void SetUp() override {
    DialogTest::SetUp();
    fake.SetCard("C 00 00", false);  // no reader holds a served card
  }
  // Removing the variable stops any later child started from this binary from serving a script.
  void TearDown() override { ::unsetenv(kScriptEnv); }
  // Writes the card types plus Prompt and PromptTimeout into a temporary registry. The script path
  // lies in the registry's directory and is exported so the child finds it, and /proc/self/exe
  // resolves to this binary. The returned pointer keeps the registry alive for the test.
  std::unique_ptr<ScopedRegistry> Registry(const std::string& program = "") {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto reg = std::make_unique<ScopedRegistry>(std::string(kTypes) +
                                                "\n[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
                                                "\"Prompt\"=\"" + (program.empty() ? self : program) + "\"\n"
                                                "\"PromptTimeout\"=dword:0000001e\n");
    m_script = reg->Dir() + "/script";
    ::setenv(kScriptEnv, m_script.c_str(), 1);
    return reg;
  }
  // Rewrites the single answer line and deletes the old request log, so Asked() shows only
  // requests made after this call.
  void Script(const std::string& line) {
    std::ofstream(m_script, std::ios::trunc) << line << "\n";
    std::remove((m_script + ".log").c_str());
  }
  std::string Asked() const { return ReadText(m_script + ".log"); }
  // waitpid on any child with WNOHANG fails with ECHILD only when no child is left, running or
  // unreaped, so the prompt process was collected.
  static void ExpectNoChildren() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  std::string m_script;
};

TEST_F(DialogPromptTest, WithoutAServedCardThePersonChoosesAmongEveryReader) {
  auto reg = Registry();
  Script("reader A 00 00");
  std::string reader;
  EXPECT_EQ(CCardSession::SmartCardDialog(reader, FALSE), 1);
  EXPECT_EQ(reader, "A 00 00");
  EXPECT_EQ(CCardSession::GetLastDialogError(), 0);
  // The request lists every reader with its card state, not only readers that hold a card, under a
  // fixed title.
  EXPECT_EQ(Asked(), "readers title=VexaAPI list=A 00 00[card]|B 00 00[empty]|C 00 00[empty]\n");
  // The caller's buffer form asks the same way.
  char buf[64];
  DWORD len = sizeof buf;
  Script("reader A 00 00");
  EXPECT_EQ(CCardSession::SmartCardDialog(buf, &len, FALSE), 1);
  EXPECT_STREQ(buf, "A 00 00");
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(fake.LiveContexts(), 0);
  ExpectNoChildren();
}

TEST_F(DialogPromptTest, EveryOtherAnswerChoosesNoReader) {
  auto reg = Registry();
  struct Case {
    const char* script;
    const char* why;
  };
  // A cancel, a reader without a card, a reader that was never offered, or the child dying all end
  // with no reader and SCARD_E_NO_SMARTCARD, even though the prompt was asked.
  const Case cases[] = {
      {"reader-cancel", "cancelled"},
      {"reader B 00 00", "a reader without a card"},
      {"reader Z 00 00", "a reader that was not offered"},
      {"die", "the prompt program ends without an answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Script(c.script);
    std::string reader = "stale";
    EXPECT_EQ(CCardSession::SmartCardDialog(reader, FALSE), 0);
    EXPECT_EQ(reader, "");
    EXPECT_EQ(CCardSession::GetLastDialogError(), SCARD_E_NO_SMARTCARD);
    EXPECT_NE(Asked(), "");
    EXPECT_EQ(fake.LiveContexts(), 0);
    ExpectNoChildren();
  }
}

// Silent mode never prompts, even with no served card. With C's card back, a non-silent call takes
// C directly, and the empty log shows neither call started the program.
TEST_F(DialogPromptTest, NoPromptWhenSilentOrWhenAServedCardIsIn) {
  auto reg = Registry();
  Script("reader A 00 00");
  std::string reader;
  EXPECT_EQ(CCardSession::SmartCardDialog(reader, TRUE), 0);
  EXPECT_EQ(CCardSession::GetLastDialogError(), SCARD_E_NO_SMARTCARD);
  fake.SetCard("C 00 00", true);
  EXPECT_EQ(CCardSession::SmartCardDialog(reader, FALSE), 1);
  EXPECT_EQ(reader, "C 00 00");
  EXPECT_EQ(Asked(), "") << "the prompt program was started";
}

// A Prompt path that cannot be started gives no reader and the same error, and the script is never
// read.
TEST_F(DialogPromptTest, WithoutAPromptProgramNoReaderIsChosen) {
  auto reg = Registry("/nonexistent/vexa-prompt");
  Script("reader A 00 00");
  std::string reader = "stale";
  EXPECT_EQ(CCardSession::SmartCardDialog(reader, FALSE), 0);
  EXPECT_EQ(reader, "");
  EXPECT_EQ(CCardSession::GetLastDialogError(), SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(Asked(), "");
}

// Only section lines naming one subkey directly under the local-machine card-types key count.
// Spaces around the line and CRLF are accepted and the path matches regardless of case. A name
// differing from an earlier one only in case is dropped, and the first spelling is kept. Deeper
// keys, the key itself, the user hive, an unclosed bracket and a bracket inside a value are
// ignored.
TEST(CardTypes, SubkeyNamesComeFromTheSectionLines) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\VEXA - Tavrix M4.0]\r\n"
      "\"ATR\"=hex:3b\r\n"
      "  [HKEY_LOCAL_MACHINE\\Software\\microsoft\\Cryptography\\Calais\\SmartCards\\VEXA - Tavrix M4.01  (Velmoranta)]  \n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\vexa - tavrix m4.0]\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Deeper\\Key]\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards]\n"
      "[HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\User Card]\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Unclosed\n"
      "\"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\InAValue]\"=\"x\"\n";
  EXPECT_EQ(vexa::card::CardTypeNames(text),
            (std::vector<std::string>{"VEXA - Tavrix M4.0", "VEXA - Tavrix M4.01  (Velmoranta)"}));
}

// The ATR must match byte for byte at the same length. A mask whose length differs from the ATR is
// not applied, so 15 against 14 still fails.
TEST(CardTypes, AtrMatchNeedsTheSameLength) {
  vexa::card::CardType t{"x", {0x3B, 0x02, 0x14}, {}, "VEXA_CSP"};
  EXPECT_TRUE(vexa::card::AtrMatches(t, Bytes{0x3B, 0x02, 0x14}));
  EXPECT_FALSE(vexa::card::AtrMatches(t, Bytes{0x3B, 0x02, 0x14, 0x00}));
  EXPECT_FALSE(vexa::card::AtrMatches(t, Bytes{0x3B, 0x02}));
  EXPECT_FALSE(vexa::card::AtrMatches(t, Bytes{0x3B, 0x02, 0x15}));
  t.mask = {0xFF, 0xFF};  // a mask of another length is not used
  EXPECT_FALSE(vexa::card::AtrMatches(t, Bytes{0x3B, 0x02, 0x15}));
}

}  // namespace
