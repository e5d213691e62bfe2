// The prompt client: the wire format, and whole prompts against the scripted
// prompt program named by the registry value "Prompt" (a separate process that
// speaks the protocol): scripted answers, the default answers when no prompt is
// available, the bound on the wait, one prompt at a time, no descriptor or
// argument beyond the socket, and every child reaped.
#include "vexa/platform/prompt.h"
#include "vexa/platform/prompt_finger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "vexa/platform/fd.h"

namespace {

using namespace std::chrono_literals;
using vexa::MessageBoxRequest;
using vexa::PinAnswer;
using vexa::PinRequest;
using vexa::Prompt;
using vexa::PromptAnswer;
using vexa::PromptButtons;
using vexa::PromptIcon;
using vexa::SecureBytes;
namespace str = vexa::promptstr;
namespace wire = vexa::promptwire;

// ---- The wire format ---------------------------------------------------------

TEST(PromptWire, RequestsAndAnswersSurviveTheRoundTrip) {
  // A box request with every field set; after encoding and decoding, each field must come back
  // unchanged.
  MessageBoxRequest box;
  box.textId = str::kDirectoryFull;
  box.captionId = str::kAttention;
  box.text = "t\xc3\xa8xt";
  box.caption = "cap";
  box.buttons = PromptButtons::RetryCancel;
  box.icon = PromptIcon::Information;
  // PromptErrorLine writes "Error : 0x" and eight lower-case hex digits, so 0x6A84 becomes "Error
  // : 0x00006a84".
  box.extra = vexa::PromptErrorLine(0x6A84);
  box.systemModal = false;
  MessageBoxRequest gotBox;
  ASSERT_TRUE(wire::DecodeBoxRequest(wire::EncodeBoxRequest(box), gotBox));
  EXPECT_EQ(gotBox.textId, box.textId);
  EXPECT_EQ(gotBox.captionId, box.captionId);
  EXPECT_EQ(gotBox.text, box.text);
  EXPECT_EQ(gotBox.caption, box.caption);
  EXPECT_EQ(gotBox.buttons, box.buttons);
  EXPECT_EQ(gotBox.icon, box.icon);
  EXPECT_EQ(gotBox.extra, "Error : 0x00006a84");
  EXPECT_FALSE(gotBox.systemModal);

  // titleId and labelId are never set on this request, yet the decoded copy must carry kInsert and
  // kPinFieldLabel.
  PinRequest pin;
  pin.pinName = "PIN";
  pin.info = "Reader 00 00 \\ Token";
  pin.minLen = 5;
  pin.maxLen = 8;
  pin.pinPad = true;
  pin.unblockEnabled = true;
  pin.unblockChecked = false;
  PinRequest gotPin;
  ASSERT_TRUE(wire::DecodePinRequest(wire::EncodePinRequest(pin), gotPin));
  EXPECT_EQ(gotPin.titleId, str::kInsert);
  EXPECT_EQ(gotPin.labelId, str::kPinFieldLabel);
  EXPECT_EQ(gotPin.pinName, "PIN");
  EXPECT_EQ(gotPin.info, pin.info);
  EXPECT_EQ(gotPin.minLen, 5);
  EXPECT_EQ(gotPin.maxLen, 8);
  EXPECT_TRUE(gotPin.pinPad);
  EXPECT_TRUE(gotPin.unblockEnabled);
  EXPECT_FALSE(gotPin.unblockChecked);

  // The same box is sent again with YesNo and Question so that those values also survive the round
  // trip.
  box.buttons = PromptButtons::YesNo;
  box.icon = PromptIcon::Question;
  ASSERT_TRUE(wire::DecodeBoxRequest(wire::EncodeBoxRequest(box), gotBox));
  EXPECT_EQ(gotBox.buttons, PromptButtons::YesNo);
  EXPECT_EQ(gotBox.icon, PromptIcon::Question);

  // Each of the five box answers must decode to itself.
  for (PromptAnswer a :
       {PromptAnswer::Ok, PromptAnswer::Retry, PromptAnswer::Cancel, PromptAnswer::Yes, PromptAnswer::No}) {
    PromptAnswer got{};
    ASSERT_TRUE(wire::DecodeBoxAnswer(wire::EncodeBoxAnswer(a), got));
    EXPECT_EQ(got, a);
  }
  PinAnswer entered;
  entered.entered = true;
  entered.unblock = true;
  entered.pin = "12345678";
  PinAnswer gotAnswer;
  ASSERT_TRUE(wire::DecodePinAnswer(wire::EncodePinAnswer(entered), gotAnswer));
  EXPECT_TRUE(gotAnswer.entered);
  EXPECT_TRUE(gotAnswer.unblock);
  EXPECT_EQ(std::string(gotAnswer.pin.begin(), gotAnswer.pin.end()), "12345678");
}

// Each good body is made once here and then cut short or altered below; a decoder must refuse each
// variant.
TEST(PromptWire, MalformedBodiesAreRefusedWithoutReadingPastThem) {
  MessageBoxRequest box;
  box.textId = 1;
  box.text = "abc";
  const SecureBytes goodBox = wire::EncodeBoxRequest(box);
  PinRequest pin;
  pin.pinName = "PIN";
  const SecureBytes goodPin = wire::EncodePinRequest(pin);
  PinAnswer pa;
  pa.entered = true;
  pa.pin = "1234";
  const SecureBytes goodPinAnswer = wire::EncodePinAnswer(pa);

  // Every cut short body is refused (each decoder sees the exact span).
  for (std::size_t n = 0; n < goodBox.size(); ++n) {
    MessageBoxRequest out;
    EXPECT_FALSE(wire::DecodeBoxRequest(std::span(goodBox.data(), n), out)) << n;
  }
  for (std::size_t n = 0; n < goodPin.size(); ++n) {
    PinRequest out;
    EXPECT_FALSE(wire::DecodePinRequest(std::span(goodPin.data(), n), out)) << n;
  }
  for (std::size_t n = 0; n < goodPinAnswer.size(); ++n) {
    PinAnswer out;
    EXPECT_FALSE(wire::DecodePinAnswer(std::span(goodPinAnswer.data(), n), out)) << n;
    // A refused PIN answer also leaves the PIN empty, so no part of a PIN from a bad body reaches
    // the caller.
    EXPECT_TRUE(out.pin.empty());
  }

  // Both helpers take the body by value, so each case alters a copy and the good bodies stay
  // intact for the next case.
  auto with = [](SecureBytes b, std::size_t at, BYTE v) {
    b[at] = v;
    return b;
  };
  auto plus = [](SecureBytes b, BYTE v) {
    b.push_back(v);
    return b;
  };
  struct Case {
    const char* what;
    SecureBytes body;
  };
  // Box layout by offset: type at 0, text and caption ids at 1 to 8, buttons at 9, icon at 10,
  // flags at 11, and the text's 16-bit length ending at 13; setting that byte to 0xFF announces
  // far more text than the body holds.
  const Case boxCases[] = {
      {"trailing byte", plus(goodBox, 0)},
      {"wrong type", with(goodBox, 0, wire::kPinRequest)},
      {"buttons 0", with(goodBox, 9, 0)},
      {"buttons 4", with(goodBox, 9, 4)},
      {"icon 5", with(goodBox, 10, 5)},
      {"flags 2", with(goodBox, 11, 2)},
      {"text longer than the body", with(goodBox, 13, 0xFF)},
  };
  for (const Case& c : boxCases) {
    MessageBoxRequest out;
    EXPECT_FALSE(wire::DecodeBoxRequest(c.body, out)) << c.what;
  }
  // PIN request: u8 type | u32 title | u32 label | u16 min (9) | u16 max (11) | u8 flags (13)
  const Case pinCases[] = {
      {"min above max", with(with(goodPin, 9, 0x01), 10, 0x04)},
      {"max above 259", with(with(goodPin, 11, 0x01), 12, 0x04)},
      {"flags 8", with(goodPin, 13, 8)},
      {"trailing byte", plus(goodPin, 0)},
  };
  for (const Case& c : pinCases) {
    PinRequest out;
    EXPECT_FALSE(wire::DecodePinRequest(c.body, out)) << c.what;
  }
  // PIN answer: u8 type | u8 result (1) | u8 unblock (2) | str pin (3..)
  SecureBytes longPin = {wire::kPinAnswer, 1, 0, 0x01, 0x04};
  // The body announces length 0x0104 = 260 and holds that many '1' bytes, so it is well formed
  // apart from being one byte over the limit.
  longPin.resize(longPin.size() + 260, '1');
  // A result of 0 means cancelled, and a cancelled answer that still carries a PIN is refused.
  const Case answerCases[] = {
      {"result 2", with(goodPinAnswer, 1, 2)},
      {"unblock 2", with(goodPinAnswer, 2, 2)},
      {"cancelled with a PIN", with(goodPinAnswer, 1, 0)},
      {"PIN over 259 bytes", longPin},
      {"box answer type", with(goodPinAnswer, 0, wire::kBoxAnswer)},
  };
  for (const Case& c : answerCases) {
    PinAnswer out;
    EXPECT_FALSE(wire::DecodePinAnswer(c.body, out)) << c.what;
    EXPECT_TRUE(out.pin.empty()) << c.what;
  }
  // Values 0 and 6 are refused, as are a body with no value and one with an extra byte.
  const SecureBytes badBoxAnswers[] = {{wire::kBoxAnswer, 0}, {wire::kBoxAnswer, 6}, {wire::kBoxAnswer},
                                       {wire::kBoxAnswer, 1, 1}};
  for (const auto& b : badBoxAnswers) {
    PromptAnswer out{};
    EXPECT_FALSE(wire::DecodeBoxAnswer(b, out));
  }
}

// The reader choice: what goes out (only names a decoder takes, at most
// kPromptMaxReaders of them) and what a decoder refuses.
TEST(PromptWire, ReaderChoicesSurviveTheRoundTripAndBadOnesAreRefused) {
  // Besides a normal name, the list holds an empty name, one a byte over kPromptMaxReaderName and
  // one exactly at it, then 40 more.
  vexa::ReaderRequest q;
  q.title = "VexaAPI";
  q.readers = {{"Reader A 00 00", true},
               {"", true},
               {std::string(vexa::kPromptMaxReaderName + 1, 'x'), true},
               {std::string(vexa::kPromptMaxReaderName, 'y'), false}};
  for (int i = 0; i < 40; ++i) q.readers.push_back({"More " + std::to_string(i), false});
  // The encoder drops the empty and the over-long name and keeps the first kPromptMaxReaders of
  // the rest: "Reader A", the 'y' name and "More 0" to "More 29", which puts the cap at 32.
  const SecureBytes goodQ = wire::EncodeReaderRequest(q);
  // Even at the reader cap the encoded request must fit in one frame.
  ASSERT_LE(goodQ.size(), wire::kMaxFrame);
  vexa::ReaderRequest gotQ;
  ASSERT_TRUE(wire::DecodeReaderRequest(goodQ, gotQ));
  EXPECT_EQ(gotQ.textId, str::kSelectReader);
  EXPECT_EQ(gotQ.title, "VexaAPI");
  ASSERT_EQ(gotQ.readers.size(), vexa::kPromptMaxReaders);
  EXPECT_EQ(gotQ.readers[0].name, "Reader A 00 00");
  EXPECT_TRUE(gotQ.readers[0].cardPresent);
  EXPECT_EQ(gotQ.readers[1].name, std::string(vexa::kPromptMaxReaderName, 'y'));
  EXPECT_FALSE(gotQ.readers[1].cardPresent);
  EXPECT_EQ(gotQ.readers.back().name, "More 29");

  // `chosen` starts as "stale" so the test sees that decoding overwrites it, also with an empty
  // name.
  std::string chosen = "stale";
  ASSERT_TRUE(wire::DecodeReaderAnswer(wire::EncodeReaderAnswer("Reader A 00 00"), chosen));
  EXPECT_EQ(chosen, "Reader A 00 00");
  ASSERT_TRUE(wire::DecodeReaderAnswer(wire::EncodeReaderAnswer(""), chosen));
  EXPECT_EQ(chosen, "");

  vexa::ReaderRequest one;
  one.readers = {{"R", true}};
  const SecureBytes small = wire::EncodeReaderRequest(one);  // 03 | id(4) | title "" | count 1 | 01 | "R"
  const SecureBytes answer = wire::EncodeReaderAnswer("R");  // 83 | 01 | 00 01 | 'R'
  for (std::size_t n = 0; n < small.size(); ++n) {
    vexa::ReaderRequest out;
    EXPECT_FALSE(wire::DecodeReaderRequest(std::span(small.data(), n), out)) << n;
  }
  for (std::size_t n = 0; n < answer.size(); ++n) {
    std::string out;
    EXPECT_FALSE(wire::DecodeReaderAnswer(std::span(answer.data(), n), out)) << n;
  }
  auto with = [](SecureBytes b, std::size_t at, BYTE v) {
    b[at] = v;
    return b;
  };
  auto plus = [](SecureBytes b, BYTE v) {
    b.push_back(v);
    return b;
  };
  // The count byte announces kPromptMaxReaders + 1 readers and exactly that many well-formed
  // entries follow (flags 1, length 1, "R"), so only the count itself makes the body bad.
  SecureBytes tooMany = {wire::kReaderRequest, 0, 0, 0, 0, 0, 0, 0, static_cast<BYTE>(vexa::kPromptMaxReaders + 1)};
  for (std::size_t i = 0; i <= vexa::kPromptMaxReaders; ++i) tooMany.insert(tooMany.end(), {1, 0, 1, 'R'});
  // One reader whose length field 0x0101 reads as 257, followed by exactly kPromptMaxReaderName +
  // 1 bytes of name.
  SecureBytes longName = {wire::kReaderRequest, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0x01, 0x01};
  longName.resize(longName.size() + vexa::kPromptMaxReaderName + 1, 'n');
  struct Case {
    const char* what;
    SecureBytes body;
  };
  // Request: u8 type | u32 text (1) | str title (5) | u16 count (7) | u8 flags (9) | str name (10)
  const Case requestCases[] = {
      {"trailing byte", plus(small, 0)},
      {"no reader", {wire::kReaderRequest, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"more readers than offered", with(small, 8, 2)},
      {"too many readers", tooMany},
      {"flags 2", with(small, 9, 2)},
      {"empty name", {wire::kReaderRequest, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0}},
      {"name over the limit", longName},
      {"PIN request type", with(small, 0, wire::kPinRequest)},
  };
  for (const Case& c : requestCases) {
    vexa::ReaderRequest out;
    EXPECT_FALSE(wire::DecodeReaderRequest(c.body, out)) << c.what;
  }
  // A chosen answer whose length field 0x0101 is followed by kPromptMaxReaderName + 1 bytes, so
  // only the length is out of range.
  SecureBytes longAnswer = {wire::kReaderAnswer, 1, 0x01, 0x01};
  longAnswer.resize(longAnswer.size() + vexa::kPromptMaxReaderName + 1, 'n');
  const Case answerCases[] = {
      {"trailing byte", plus(answer, 0)},
      {"result 2", with(answer, 1, 2)},
      {"cancelled with a name", with(answer, 1, 0)},
      {"chosen without a name", {wire::kReaderAnswer, 1, 0, 0}},
      {"name over the limit", longAnswer},
      {"box answer type", with(answer, 0, wire::kBoxAnswer)},
  };
  for (const Case& c : answerCases) {
    std::string out = "kept";
    EXPECT_FALSE(wire::DecodeReaderAnswer(c.body, out)) << c.what;
  }
}

TEST(PromptWire, FramesEndOnCloseTimeoutAndBadLengths) {
  struct Pair {
    vexa::UniqueFd a, b;
    // Pair makes a connected stream socket pair and hands each end to an owner, so every case
    // closes both ends when it ends.
    Pair() {
      int sv[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      a.reset(sv[0]);
      b.reset(sv[1]);
    }
  };
  SecureBytes out;
  {
    Pair p;
    const BYTE body[] = {1, 2, 3};
    ASSERT_TRUE(wire::WriteFrame(p.a.get(), body));
    ASSERT_EQ(wire::ReadFrame(p.b.get(), out, 1000), wire::ReadResult::Ok);
    EXPECT_EQ(out, SecureBytes({1, 2, 3}));
  }
  {
    // With no bytes written, a 100 ms bound ends ReadFrame with TimedOut.
    Pair p;  // nothing written: the bound ends the wait
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wire::ReadFrame(p.b.get(), out, 100), wire::ReadResult::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  {
    Pair p;  // half a header, then the peer goes
    const BYTE half[] = {0, 0};
    ASSERT_TRUE(vexa::WriteAll(p.a.get(), half, sizeof half));
    // Two of the four header bytes arrive and then the writer closes, which ReadFrame reports as
    // Closed, not Error.
    p.a.reset();
    EXPECT_EQ(wire::ReadFrame(p.b.get(), out, 1000), wire::ReadResult::Closed);
  }
  // An all-zero length and two lengths that are too large; each gets Error at once and no wait for
  // a body that never comes, although the bound is 1000 ms.
  const BYTE badHeaders[][4] = {{0, 0, 0, 0}, {0, 0, 0x40, 0x01}, {0xFF, 0xFF, 0xFF, 0xFF}};
  for (const auto& h : badHeaders) {
    Pair p;
    ASSERT_TRUE(vexa::WriteAll(p.a.get(), h, 4));
    EXPECT_EQ(wire::ReadFrame(p.b.get(), out, 1000), wire::ReadResult::Error);
  }
  {
    Pair p;  // a closed peer: false with EPIPE, and no SIGPIPE kills the test
    p.b.reset();
    const BYTE body[] = {1};
    errno = 0;
    EXPECT_FALSE(wire::WriteFrame(p.a.get(), body));
    EXPECT_EQ(errno, EPIPE);
  }
}

// ---- Whole prompts -------------------------------------------------------------

// A temporary registry naming the scripted prompt program, and the script.
class PromptTest : public testing::Test {
 protected:
  // The five variables are saved before any change so TearDown can bring each back, also one that
  // was unset; the fixture then points the script variable at the temporary folder and writes a
  // registry naming the scripted program with a 30 s timeout.
  void SetUp() override {
    Save("DISPLAY");
    Save("WAYLAND_DISPLAY");
    Save("VEXA_REGISTRY");
    Save("VEXA_PROMPT_SCRIPT");
    Save("PATH");
    setenv("VEXA_PROMPT_SCRIPT", Script().c_str(), 1);
    WriteRegistry(VEXA_SCRIPTED_PROMPT, 30);
  }
  void TearDown() override {
    // A saved value is set again, and a variable that was unset at the start is removed.
    for (auto& [name, value] : m_saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

  void Save(const char* name) {
    const char* v = getenv(name);
    m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // program empty: no "Prompt" value.
  void WriteRegistry(const std::string& program, unsigned timeoutSeconds) {
    // The registry is a .reg text file; the timeout is written as eight hex digits, so 30 becomes
    // dword:0000001e, and VEXA_REGISTRY names the file only after it has been closed and is
    // complete.
    std::ofstream reg(m_dir / "registry.reg");
    reg << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n";
    if (!program.empty()) reg << "\"Prompt\"=\"" << program << "\"\n";
    char dword[16];
    std::snprintf(dword, sizeof dword, "%08x", timeoutSeconds);
    reg << "\"PromptTimeout\"=dword:" << dword << "\n";
    reg.close();
    setenv("VEXA_REGISTRY", (m_dir / "registry.reg").c_str(), 1);
  }
  std::string Script() const { return m_dir / "script.txt"; }
  // Each line of the script answers one prompt, taken in order by the scripted program.
  void WriteScript(const std::vector<std::string>& lines) {
    std::ofstream s(Script());
    for (const auto& l : lines) s << l << "\n";
  }
  std::vector<std::string> Log() const {
    // The scripted program's log lies beside the script with ".log" added; a missing file gives an
    // empty list.
    std::ifstream in(Script() + ".log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> LogLines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : Log())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // No child of this process is left unreaped.
  static void ExpectNoChildren() {
    errno = 0;
    // waitpid on -1 with WNOHANG returns -1 with ECHILD only when this process has no child at
    // all; a child still running (result 0) or ended but not reaped fails the check.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  // The fixture member exists before SetUp runs and its folder, with the registry, script and log,
  // is removed after TearDown.
  vexa::test::TempDir m_dir{"vexa-prompt"};
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_F(PromptTest, ScriptedAnswersComeBackAndTheRequestArrivesWhole) {
  // Six answers for six prompts in order: three boxes, then three PIN requests.
  WriteScript({"retry", "cancel", "ok", "pin 24680", "pin-unblock 11112222", "pin-cancel"});
  EXPECT_EQ(Prompt::MessageBox(str::kReinsertToUpdate, 0, PromptButtons::RetryCancel, PromptIcon::None),
            PromptAnswer::Retry);
  EXPECT_EQ(Prompt::MessageBox(str::kNotSameCard, 0, PromptButtons::RetryCancel, PromptIcon::Information,
                               vexa::PromptErrorLine(0x8010000D)),
            PromptAnswer::Cancel);
  EXPECT_EQ(Prompt::MessageBox(str::kDirectoryFull, str::kAttention, PromptButtons::Ok, PromptIcon::Information,
                               vexa::PromptErrorLine(27268)),
            PromptAnswer::Ok);

  PinRequest r;
  r.pinName = "PIN";
  r.info = "Reader 00 00 \\ Token";
  r.minLen = 5;
  r.maxLen = 8;
  r.unblockEnabled = true;
  PinAnswer a;
  EXPECT_TRUE(Prompt::AskPin(r, a));
  EXPECT_EQ(std::string(a.pin.begin(), a.pin.end()), "24680");
  EXPECT_FALSE(a.unblock);
  EXPECT_TRUE(Prompt::AskPin(r, a));
  EXPECT_EQ(std::string(a.pin.begin(), a.pin.end()), "11112222");
  EXPECT_TRUE(a.unblock);
  EXPECT_FALSE(Prompt::AskPin(r, a));
  EXPECT_TRUE(a.pin.empty());

  const auto boxes = LogLines("box ");
  ASSERT_EQ(boxes.size(), 3u);
  // A box built from ids carries empty text and caption strings and modal=1; the extra line for
  // 27268 shows as 0x00006a84.
  EXPECT_EQ(boxes[1], "box text=27015 caption=0 buttons=2 icon=1 modal=1 text= caption= extra=Error : 0x8010000d");
  EXPECT_EQ(boxes[2], "box text=27014 caption=27019 buttons=1 icon=1 modal=1 text= caption= extra=Error : 0x00006a84");
  const auto pins = LogLines("pin ");
  ASSERT_EQ(pins.size(), 3u);
  EXPECT_EQ(pins[0], "pin title=27022 label=28001 min=5 max=8 pad=0 unblock-enabled=1 unblock-checked=0 name=PIN "
                     "info=Reader 00 00 \\ Token");
  // Each prompt started the program once, with the socket as fd 3 and nothing
  // else beyond the standard descriptors; argv holds the descriptor number only.
  const auto starts = LogLines("start ");
  ASSERT_EQ(starts.size(), 6u);
  for (const auto& s : starts) EXPECT_NE(s.find(" argv=--fd 3 fds=0,1,2,3"), std::string::npos) << s;
  ExpectNoChildren();
}

TEST_F(PromptTest, NoPromptAvailableGivesTheDefaultAnswers) {
  // Each case breaks the prompt in one way; every prompt must then give its default: Ok for an Ok
  // box, Cancel for Retry/Cancel, No for Yes/No, and false with an empty PIN for a PIN request.
  struct Case {
    const char* what;
    std::function<void()> setup;
  } cases[] = {
      {"no display for the default program",
       [this] {
         WriteRegistry("", 30);
         unsetenv("DISPLAY");
         unsetenv("WAYLAND_DISPLAY");
       }},
      {"the default program is not installed",
       [this] {
         WriteRegistry("", 30);
         setenv("DISPLAY", ":99", 1);
         setenv("PATH", (m_dir / "empty").c_str(), 1);
       }},
      {"the named program is missing", [this] { WriteRegistry(m_dir / "no-such-program", 30); }},
      {"the program dies", [this] { WriteScript({"die", "die", "die", "die", "die"}); }},
      {"the program answers garbage",
       [this] { WriteScript({"garbage", "garbage", "garbage", "garbage", "garbage"}); }},
      {"the program gives a wrong button", [this] { WriteScript({"retry", "ok", "ok", "ok", "ok"}); }},
  };
  // In the wrong-button case each answer is one the box does not offer (retry for an Ok box, ok
  // for the others), so each falls back to its default.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is removed before each case so the scripted program starts a fresh one.
    std::remove((Script() + ".log").c_str());
    c.setup();
    if (std::string(c.what) == "the default program is not installed") {
      // Only when the library's own folder has no vexaprompt either.
      if (!Prompt::ProgramPath().empty()) continue;
    }
    EXPECT_EQ(Prompt::MessageBox(str::kMustBeUpdated, 0, PromptButtons::Ok, PromptIcon::None), PromptAnswer::Ok);
    EXPECT_EQ(Prompt::MessageBox(str::kVerifyPresence, 0, PromptButtons::RetryCancel, PromptIcon::Information),
              PromptAnswer::Cancel);
    EXPECT_EQ(Prompt::MessageBox(str::kPinLocked, 0, PromptButtons::YesNo, PromptIcon::Question), PromptAnswer::No);
    PinRequest r;
    r.pinName = "PIN";
    r.unblockChecked = true;
    PinAnswer a;
    // The PIN starts as "stale" so the test sees that a failed AskPin clears it rather than
    // leaving it as it was.
    a.pin = "stale";
    EXPECT_FALSE(Prompt::AskPin(r, a));
    EXPECT_FALSE(a.entered);
    EXPECT_TRUE(a.pin.empty());
    ExpectNoChildren();
    // TearDown, clear and SetUp bring back the environment and a fresh registry for the next case;
    // clearing m_saved first makes SetUp save the restored values and stops the list from growing.
    TearDown();
    m_saved.clear();
    SetUp();
  }
}

// A Yes/No box goes on only with Yes: every other outcome counts as No, also a
// prompt program that predates Yes/No boxes (it ends the exchange on one).
TEST_F(PromptTest, AYesNoBoxIsYesOnlyWhenYesIsPressed) {
  // Each case scripts a single answer for one Yes/No box built from text, not ids; the box must be
  // logged whole in every case, and only "yes" gives Yes.
  struct Case {
    const char* script;
    PromptAnswer want;
  };
  const Case cases[] = {
      {"yes", PromptAnswer::Yes},
      {"no", PromptAnswer::No},
      {"old", PromptAnswer::No},     // a program without Yes/No boxes
      {"retry", PromptAnswer::No},   // buttons the box does not show
      {"ok", PromptAnswer::No},
      {"cancel", PromptAnswer::No},
      {"garbage", PromptAnswer::No},
      {"die", PromptAnswer::No},
      {"", PromptAnswer::No},        // nothing scripted: the program's own default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::remove((Script() + ".log").c_str());
    WriteScript({c.script});
    MessageBoxRequest box;
    box.text = "The PIN is blocked! To unlock?";
    box.caption = "Error";
    box.buttons = PromptButtons::YesNo;
    box.icon = PromptIcon::Question;
    EXPECT_EQ(Prompt::MessageBox(box), c.want);
    const auto asked = LogLines("box ");
    ASSERT_EQ(asked.size(), 1u);
    // With ids 0 the inline text and caption are sent; Yes/No is logged as buttons=3 and Question
    // as icon=4.
    EXPECT_EQ(asked[0], "box text=0 caption=0 buttons=3 icon=4 modal=1 text=The PIN is blocked! To unlock? "
                        "caption=Error extra=");
    ExpectNoChildren();
  }
  // The program that predates Yes/No boxes still answers the others.
  std::remove((Script() + ".log").c_str());
  WriteScript({"old"});
  EXPECT_EQ(Prompt::MessageBox(str::kVerifyPresence, 0, PromptButtons::RetryCancel, PromptIcon::None),
            PromptAnswer::Cancel);
  // No "malformed" line means the older program took the Retry/Cancel request as valid.
  EXPECT_EQ(LogLines("malformed ").size(), 0u);
}

// A reader choice: the offered list arrives whole; the answer is taken only
// when it names an offered reader; every other outcome is "no reader".
TEST_F(PromptTest, AReaderIsChosenOnlyAmongThoseOffered) {
  vexa::ReaderRequest q;
  q.title = "VexaAPI";
  // Reader A has no card and Reader B has one, which the log shows as [empty] and [card].
  q.readers = {{"Reader A 00 00", false}, {"Reader B 00 01", true}};
  struct Case {
    const char* script;
    bool chosen;
    const char* reader;
  };
  // An answer counts only when it matches an offered name exactly; an unknown name, a prefix of an
  // offered name, a cancel, a bad line and a dead program all leave no reader.
  const Case cases[] = {
      {"reader Reader B 00 01", true, "Reader B 00 01"},
      {"reader Reader A 00 00", true, "Reader A 00 00"},
      {"reader-cancel", false, ""},
      {"reader Reader C 00 00", false, ""},  // not offered
      {"reader Reader B", false, ""},        // a part of an offered name
      {"garbage", false, ""},
      {"die", false, ""},
      {"ok", false, ""},  // a script line of another kind: cancelled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::remove((Script() + ".log").c_str());
    WriteScript({c.script});
    // `reader` starts as "stale" so every case shows that it is overwritten, with "" when nothing
    // is chosen.
    std::string reader = "stale";
    EXPECT_EQ(Prompt::ChooseReader(q, reader), c.chosen);
    EXPECT_EQ(reader, c.reader);
    const auto asked = LogLines("readers ");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "readers text=28020 title=VexaAPI list=Reader A 00 00[empty]|Reader B 00 01[card]");
    ExpectNoChildren();
  }
  // Nothing to offer: no program is started.
  std::remove((Script() + ".log").c_str());
  vexa::ReaderRequest none;
  // The only entry has an empty name, so nothing is left to offer, no program starts and the
  // reader is cleared.
  none.readers = {{"", true}};
  std::string reader = "stale";
  EXPECT_FALSE(Prompt::ChooseReader(none, reader));
  EXPECT_EQ(reader, "");
  EXPECT_TRUE(LogLines("start ").empty());
  // No program: no reader, at once.
  WriteRegistry(m_dir / "no-such-program", 30);
  EXPECT_FALSE(Prompt::ChooseReader(q, reader));
  EXPECT_EQ(reader, "");
}

TEST(PromptPin, TheAnswerWipesItsPinAlsoWhenItIsShort) {
  struct Case {
    const char* pin;
  } cases[] = {{"1234"}, {"0123456789abcdefghijklmnopqrstuvwxyz"}};
  for (const auto& c : cases) {
    // The answer is built by placement new in a local buffer so the test can tell whether the
    // PIN's characters lie inside the object itself and read that memory after Wipe and after the
    // destructor.
    alignas(PinAnswer) unsigned char storage[sizeof(PinAnswer)];
    auto* a = new (storage) PinAnswer;
    a->pin = c.pin;
    const std::size_t n = a->pin.size();
    const char* inside = a->pin.data();
    // The 4-character PIN may fit inside the string object; the 36-character one lies elsewhere,
    // and for it only the emptiness check applies.
    const bool local = inside >= reinterpret_cast<char*>(storage) && inside < reinterpret_cast<char*>(storage + sizeof storage);
    a->Wipe();
    EXPECT_TRUE(a->pin.empty());
    if (local) {  // a short PIN lives in the object: its bytes are zero now
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(inside[i], 0) << c.pin;
    }
    a->pin = c.pin;
    a->~PinAnswer();  // going away wipes too
    if (local) {
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(inside[i], 0) << c.pin;
    }
  }
}

TEST_F(PromptTest, AnAnswerOutsideTheLimitsIsNoPin) {
  // With limits 4 to 8, "123" is one short and "123456789" one long; "1234" is within them but is
  // sent to a PIN-pad dialog.
  WriteScript({"pin 123", "pin 123456789", "pin 1234"});
  PinRequest r;
  r.pinName = "PIN";
  r.minLen = 4;
  r.maxLen = 8;
  PinAnswer a;
  EXPECT_FALSE(Prompt::AskPin(r, a));  // too short
  EXPECT_TRUE(a.pin.empty());
  EXPECT_FALSE(Prompt::AskPin(r, a));  // too long
  EXPECT_TRUE(a.pin.empty());
  r.pinPad = true;
  EXPECT_FALSE(Prompt::AskPin(r, a));  // a PIN-pad dialog carries no PIN
  EXPECT_TRUE(a.pin.empty());
  // Limits the dialog cannot keep are refused before any program starts.
  r.pinPad = false;
  // A max of 300 is above the 259 the decoder accepts, so AskPin fails before any program starts
  // and the start count stays at 3.
  r.maxLen = 300;
  EXPECT_FALSE(Prompt::AskPin(r, a));
  EXPECT_EQ(LogLines("start ").size(), 3u);
}

TEST_F(PromptTest, AnUnansweredPromptEndsWithinItsBound) {
  // The registry timeout is in seconds; 1 becomes an AnswerTimeout of 1000 ms.
  WriteRegistry(VEXA_SCRIPTED_PROMPT, 1);  // one second
  WriteScript({"hang", "hang"});
  EXPECT_EQ(Prompt::AnswerTimeout(), 1000ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Prompt::MessageBox(str::kVerifyPresence, 0, PromptButtons::RetryCancel, PromptIcon::None),
            PromptAnswer::Cancel);
  PinRequest r;
  PinAnswer a;
  EXPECT_FALSE(Prompt::AskPin(r, a));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The box falls back to Cancel and the PIN request fails, each after its own bound, so both
  // together take at least 1800 ms.
  EXPECT_GE(took, 1800ms);  // two waits of about a second each
  EXPECT_LT(took, 10s);
  ExpectNoChildren();  // the hanging programs were ended and reaped
}

TEST_F(PromptTest, TheTimeoutSettingIsBounded) {
  struct Case {
    unsigned seconds;
    std::chrono::milliseconds want;
  } cases[] = {{0, 300s}, {5, 5s}, {3600, 3600s}, {100000, 3600s}};
  for (const auto& c : cases) {
    WriteRegistry(VEXA_SCRIPTED_PROMPT, c.seconds);
    EXPECT_EQ(Prompt::AnswerTimeout(), c.want) << c.seconds;
  }
}

TEST_F(PromptTest, OnePromptAtATimeInAProcess) {
  // Four threads ask for a box at once; each slow-ok answer comes after a delay, giving room for
  // overlap if the prompts were not serialized.
  WriteScript({"slow-ok", "slow-ok", "slow-ok", "slow-ok"});
  std::vector<std::thread> threads;
  std::atomic<int> oks{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (Prompt::MessageBox(str::kMustBeUpdated, 0, PromptButtons::Ok, PromptIcon::None) == PromptAnswer::Ok) ++oks;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(oks.load(), 4);
  // Each program's start, request and answer come before the next one starts.
  std::vector<std::string> kinds;
  // A line with no space, such as a bare "end", is kept whole, since substr with npos takes the
  // rest of the line.
  for (const auto& l : Log()) kinds.push_back(l.substr(0, l.find(' ')));
  const std::vector<std::string> one = {"start", "box", "end"};
  ASSERT_EQ(kinds.size(), 12u);
  // Twelve lines in the order start, box, end repeated four times show that no prompt began before
  // the previous one ended.
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], one[i % 3]) << i;
  ExpectNoChildren();
}

// ---- The fingerprint dialogs -------------------------------------------------

namespace fstr = vexa::fingerstr;
using vexa::FingerDialog;
using Event = vexa::FingerDialog::Event;

TEST(PromptWire, FingerFramesSurviveTheRoundTrip) {
  int finger = -1;
  std::string text;
  // The open frame carries the finger number and a UTF-8 text; finger 0 with an empty text must
  // survive as well.
  ASSERT_TRUE(wire::DecodeFingerOpen(wire::EncodeFingerOpen(1, "Reader \\ T\xc3\xa8ken"), finger, text));
  EXPECT_EQ(finger, 1);
  EXPECT_EQ(text, "Reader \\ T\xc3\xa8ken");
  ASSERT_TRUE(wire::DecodeFingerOpen(wire::EncodeFingerOpen(0, ""), finger, text));
  EXPECT_EQ(finger, 0);
  EXPECT_EQ(text, "");

  wire::FingerStatusFrame status;
  ASSERT_TRUE(wire::DecodeFingerStatus(wire::EncodeFingerStatus(fstr::kPoorQuality, "x"), status));
  EXPECT_EQ(status.textId, fstr::kPoorQuality);
  EXPECT_EQ(status.text, "x");
  EXPECT_TRUE(wire::DecodeFingerClose(wire::EncodeFingerClose()));
  EXPECT_TRUE(wire::DecodeFingerOpened(wire::EncodeFingerOpened()));

  // The card handle crosses whole, also a value beyond 32 bits.
  for (std::uint64_t h : {std::uint64_t{1}, std::uint64_t{0x7f3a12cd}, std::uint64_t{0xFEDCBA9876543210}}) {
    // 0xFEDCBA9876543210 uses all 64 bits, so a handle narrowed anywhere on the way does not
    // match.
    std::uint64_t got = 0;
    ASSERT_TRUE(wire::DecodeEnrolRequest(wire::EncodeEnrolRequest(h), got));
    EXPECT_EQ(got, h);
  }

  const wire::FingerEventFrame events[] = {
      {wire::FingerEventKind::Cancel, 0}, {wire::FingerEventKind::FingerChanged, 0},
      {wire::FingerEventKind::FingerChanged, 1}};
  for (const auto& e : events) {
    // `got` starts at Cancel with finger 7, so decoding must overwrite both fields.
    wire::FingerEventFrame got{wire::FingerEventKind::Cancel, 7};
    ASSERT_TRUE(wire::DecodeFingerEvent(wire::EncodeFingerEvent(e), got));
    EXPECT_EQ(got.kind, e.kind);
    EXPECT_EQ(got.finger, e.finger);
  }

  wire::EnrolAnswerFrame ok;
  ok.result = 0;
  ok.reference.assign(198, 0xA5);
  ok.propData.assign(48, 0x5A);
  wire::EnrolAnswerFrame got;
  ASSERT_TRUE(wire::DecodeEnrolAnswer(wire::EncodeEnrolAnswer(ok), got));
  EXPECT_EQ(got.result, 0u);
  EXPECT_EQ(got.reference, ok.reference);
  EXPECT_EQ(got.propData, ok.propData);
  // A failure never carries records, whatever the sender held.
  ok.result = 6;
  const SecureBytes failed = wire::EncodeEnrolAnswer(ok);
  // A failure is encoded with empty records: type 1 byte, result 4 bytes and two zero 16-bit
  // lengths make 9 bytes, whatever the frame held.
  EXPECT_EQ(failed.size(), 9u);
  ASSERT_TRUE(wire::DecodeEnrolAnswer(failed, got));
  EXPECT_EQ(got.result, 6u);
  EXPECT_TRUE(got.reference.empty());
  EXPECT_TRUE(got.propData.empty());
}

TEST(PromptWire, MalformedFingerFramesAreRefused) {
  const SecureBytes open = wire::EncodeFingerOpen(1, "abc");
  const SecureBytes status = wire::EncodeFingerStatus(5, "abc");
  const SecureBytes enrol = wire::EncodeEnrolRequest(42);
  const SecureBytes event = wire::EncodeFingerEvent({wire::FingerEventKind::FingerChanged, 1});
  wire::EnrolAnswerFrame a;
  a.result = 0;
  a.reference = {1, 2, 3};
  a.propData = {4, 5};
  // With a 3-byte reference and a 2-byte proprietary record the answer is 1 + 4 + 2 + 3 + 2 + 2 =
  // 14 bytes.
  const SecureBytes answer = wire::EncodeEnrolAnswer(a);

  // Every cut short body is refused (each decoder sees the exact span), and a
  // refused answer leaves no record behind.
  for (std::size_t n = 0; n < answer.size(); ++n) {
    int f = 0;
    std::string t;
    wire::FingerStatusFrame st;
    std::uint64_t h = 0;
    wire::FingerEventFrame e;
    if (n < open.size()) { EXPECT_FALSE(wire::DecodeFingerOpen(std::span(open.data(), n), f, t)) << n; }
    if (n < status.size()) { EXPECT_FALSE(wire::DecodeFingerStatus(std::span(status.data(), n), st)) << n; }
    if (n < enrol.size()) { EXPECT_FALSE(wire::DecodeEnrolRequest(std::span(enrol.data(), n), h)) << n; }
    if (n < event.size()) { EXPECT_FALSE(wire::DecodeFingerEvent(std::span(event.data(), n), e)) << n; }
    wire::EnrolAnswerFrame out;
    EXPECT_FALSE(wire::DecodeEnrolAnswer(std::span(answer.data(), n), out)) << n;
    EXPECT_TRUE(out.reference.empty() && out.propData.empty()) << n;
  }

  auto with = [](SecureBytes b, std::size_t at, BYTE v) {
    b[at] = v;
    return b;
  };
  auto plus = [](SecureBytes b, BYTE v) {
    b.push_back(v);
    return b;
  };
  // Length bytes 0x04 0x01 read big-endian as 1025, one over kMaxRecord; that many bytes follow,
  // then a valid one-byte proprietary record, so only the length is out of range.
  SecureBytes overLong = {wire::kEnrolAnswer, 0, 0, 0, 0, 0x04, 0x01};  // a reference of kMaxRecord + 1
  overLong.resize(overLong.size() + wire::kMaxRecord + 1, 7);
  overLong.insert(overLong.end(), {0, 1, 9});
  struct Case {
    const char* what;
    SecureBytes body;
  };
  // Answer: u8 type | u32 result (1) | u16 len (5) | reference (7..9) | u16 len (10) | prop (12..13)
  const Case cases[] = {
      {"open: finger 2", with(open, 1, 2)},
      {"open: trailing byte", plus(open, 0)},
      {"open: status type", with(open, 0, wire::kFingerStatus)},
      {"status: trailing byte", plus(status, 0)},
      {"status: text longer than the body", with(status, 6, 9)},
      {"close: a byte more", {wire::kFingerClose, 0}},
      {"opened: a byte more", {wire::kFingerOpened, 0}},
      {"opened: box answer type", {wire::kBoxAnswer}},
      {"enrol: trailing byte", plus(enrol, 0)},
      {"event: cancel naming a finger", {wire::kFingerEvent, 1, 1}},
      {"event: kind 0", {wire::kFingerEvent, 0, 0}},
      {"event: kind 3", {wire::kFingerEvent, 3, 0}},
      {"event: finger 2", {wire::kFingerEvent, 2, 2}},
      {"event: trailing byte", plus(event, 0)},
      {"answer: trailing byte", plus(answer, 0)},
      {"answer: success without records", {wire::kEnrolAnswer, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"answer: success without proprietary data", {wire::kEnrolAnswer, 0, 0, 0, 0, 0, 1, 9, 0, 0}},
      {"answer: failure with records", with(answer, 4, 2)},
      {"answer: record over the limit", overLong},
      {"answer: record longer than the body", with(answer, 6, 9)},
  };
  for (const Case& c : cases) {
    int f = 0;
    std::string t;
    wire::FingerStatusFrame st;
    std::uint64_t h = 0;
    wire::FingerEventFrame e;
    wire::EnrolAnswerFrame out;
    // Each bad body goes to every finger decoder, so it is also checked that no frame kind is
    // taken for another.
    EXPECT_FALSE(wire::DecodeFingerOpen(c.body, f, t) || wire::DecodeFingerStatus(c.body, st) ||
                 wire::DecodeFingerClose(c.body) || wire::DecodeFingerOpened(c.body) ||
                 wire::DecodeEnrolRequest(c.body, h) || wire::DecodeFingerEvent(c.body, e) ||
                 wire::DecodeEnrolAnswer(c.body, out))
        << c.what;
    // The enrolment answer stays without records whether it is refused as malformed or as the
    // wrong kind.
    EXPECT_TRUE(out.reference.empty() && out.propData.empty()) << c.what;
  }
}

// A dialog request with a fixed text and the given default finger.
vexa::FingerDialogRequest FingerRequest(int defaultFinger = 0) {
  vexa::FingerDialogRequest r;
  r.text = "Reader 00 00 \\ Token";
  r.defaultFinger = defaultFinger;
  return r;
}

TEST_F(PromptTest, TheFingerDialogShowsStatusesAndReportsTheFingerChosen) {
  WriteScript({"finger-change 1"});
  FingerDialog d;
  ASSERT_TRUE(d.Open(FingerRequest(0)));
  EXPECT_TRUE(d.SetStatus(fstr::kPutFinger));
  EXPECT_TRUE(d.SetStatus(0, "Finger acquired..."));
  int finger = -1;
  // The script reports a change to finger 1, which Wait returns with the finger number; a second
  // short wait then finds no event.
  EXPECT_EQ(d.Wait(10'000, finger), Event::FingerChanged);
  EXPECT_EQ(finger, 1);
  EXPECT_EQ(d.Wait(50, finger), Event::None);  // nothing else happens
  d.Close();
  d.Close();  // twice is fine
  // After Close, SetStatus fails and Wait returns Gone at once despite its 10 s bound.
  EXPECT_FALSE(d.SetStatus(fstr::kPutFinger));
  EXPECT_EQ(d.Wait(10'000, finger), Event::Gone);

  // Only the order of the dialog's lines is compared: start lines are dropped and any line
  // beginning "end " is reduced to "end".
  const std::vector<std::string> want = {"finger-open default=0 text=Reader 00 00 \\ Token",
                                         "end",
                                         "finger-sent finger=1",
                                         "finger-status id=27024 text=",
                                         "finger-status id=0 text=Finger acquired...",
                                         "finger-close"};
  std::vector<std::string> got;
  for (const auto& l : Log())
    if (l.rfind("start ", 0) != 0) got.push_back(l.rfind("end ", 0) == 0 ? "end" : l);
  EXPECT_EQ(got, want);
  ExpectNoChildren();
}

TEST_F(PromptTest, TheFingerDialogReportsACancel) {
  WriteScript({"finger-cancel", "finger-cancel-after 300"});
  int finger = -1;
  {
    FingerDialog d;
    // The first dialog is cancelled at once; it is not closed by hand, so the destructor ends it
    // before the second opens.
    ASSERT_TRUE(d.Open(FingerRequest(1)));
    EXPECT_EQ(d.Wait(10'000, finger), Event::Cancel);
  }  // the destructor closes it
  FingerDialog d;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.Open(FingerRequest()));
  // The second script cancels after 300 ms, so a zero wait finds nothing yet and the loop polls in
  // 100 ms steps until the cancel arrives, no sooner than 250 ms.
  EXPECT_EQ(d.Wait(0, finger), Event::None);
  Event e = Event::None;
  while (e == Event::None && std::chrono::steady_clock::now() - t0 < 10s) e = d.Wait(100, finger);
  EXPECT_EQ(e, Event::Cancel);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  d.Close();
  // The default finger 1 is sent only with the first dialog, and each dialog's program logs one
  // cancel sent.
  EXPECT_EQ(LogLines("finger-open default=1 ").size(), 1u);
  EXPECT_EQ(LogLines("finger-sent cancel").size(), 2u);
  ExpectNoChildren();
}

// The engine's worker sets statuses while another thread waits for the person.
TEST_F(PromptTest, StatusesFromOneThreadWhileAnotherWaits) {
  // The program cancels after 400 ms while the worker sends 40 statuses and this thread waits in
  // 50 ms slices on the same dialog.
  WriteScript({"finger-cancel-after 400"});
  FingerDialog d;
  ASSERT_TRUE(d.Open(FingerRequest()));
  constexpr int kStatuses = 40;
  std::atomic<int> sent{0};
  std::thread worker([&] {
    for (int i = 0; i < kStatuses; ++i)
      if (d.SetStatus(0, "status " + std::to_string(i))) ++sent;
  });
  int finger = -1;
  Event e = Event::None;
  const auto t0 = std::chrono::steady_clock::now();
  while (e == Event::None && std::chrono::steady_clock::now() - t0 < 10s) e = d.Wait(50, finger);
  worker.join();
  EXPECT_EQ(e, Event::Cancel);
  EXPECT_EQ(sent.load(), kStatuses);
  d.Close();
  const auto statuses = LogLines("finger-status ");
  // All 40 statuses must be logged, in the order sent, although sending and waiting run on two
  // threads at once.
  ASSERT_EQ(statuses.size(), static_cast<std::size_t>(kStatuses));
  for (int i = 0; i < kStatuses; ++i) EXPECT_EQ(statuses[i], "finger-status id=0 text=status " + std::to_string(i));
  ExpectNoChildren();
}

// Closing from one thread wakes another's wait at once and ends a worker's
// statuses cleanly.
TEST_F(PromptTest, ClosingWakesAWaitAndEndsTheStatuses) {
  WriteScript({"finger-wait"});
  FingerDialog d;
  ASSERT_TRUE(d.Open(FingerRequest()));
  std::atomic<int> sent{0};
  std::atomic<int> refused{0};
  std::thread worker([&] {
    for (;;) {
      // The worker sends until a status is refused and then stops, so it ends only once the dialog
      // is closed.
      if (!d.SetStatus(fstr::kPreparing)) {
        ++refused;
        break;
      }
      ++sent;
    }
  });
  std::atomic<Event> got{Event::None};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    int finger = -1;
    waiting = true;
    got = d.Wait(30'000, finger);
  });
  // The dialog is closed only after more than ten statuses went out and the waiter has flagged
  // that it is about to wait, or after 10 s.
  for (auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < 10s;) {
    if (sent.load() > 10 && waiting.load()) break;
    std::this_thread::yield();
  }
  const auto t0 = std::chrono::steady_clock::now();
  d.Close();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Close wakes the 30 s wait within 5 s and makes it return Gone.
  EXPECT_EQ(got.load(), Event::Gone);
  worker.join();  // it stops by itself: statuses are refused once the dialog is closed
  // The worker must see exactly one refusal, the status after Close, and then stop.
  EXPECT_EQ(refused.load(), 1);
  EXPECT_GT(sent.load(), 10);
  ExpectNoChildren();
}

// A program that stopped reading holds no worker: a status waits a bounded time
// at most, and closing cuts a stuck one short.
TEST_F(PromptTest, AProgramThatStopsReadingHoldsNoStatusForLong) {
  // A one-second bound, and a script whose program stops reading, for both dialogs of this test.
  WriteRegistry(VEXA_SCRIPTED_PROMPT, 1);  // one second
  WriteScript({"finger-deaf", "finger-deaf"});
  {
    // The socket fills up; the status that finds no room fails within the bound.
    FingerDialog d;
    ASSERT_TRUE(d.Open(FingerRequest()));
    const auto t0 = std::chrono::steady_clock::now();
    int sent = 0;
    const std::string big(4000, 's');
    while (d.SetStatus(0, big) && std::chrono::steady_clock::now() - t0 < 20s) ++sent;
    EXPECT_GT(sent, 10);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // Once a status has failed, later ones fail too.
    EXPECT_FALSE(d.SetStatus(fstr::kPutFinger));
    d.Close();
  }
  // Closing cuts short a status that waits for room.
  FingerDialog d;
  ASSERT_TRUE(d.Open(FingerRequest()));
  std::atomic<int> sent{0};
  std::thread worker([&] {
    const std::string big(4000, 's');
    while (d.SetStatus(0, big)) ++sent;
  });
  for (auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < 10s;) {
    if (sent.load() > 10) break;
    std::this_thread::yield();
  }
  const auto t0 = std::chrono::steady_clock::now();
  // Close must cut short the status that waits for room, so the worker ends within 5 s.
  d.Close();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ExpectNoChildren();
}

TEST_F(PromptTest, ADeadFingerDialogIsGoneAtOnce) {
  WriteScript({"finger-die"});
  FingerDialog d;
  ASSERT_TRUE(d.Open(FingerRequest()));
  int finger = -1;
  const auto t0 = std::chrono::steady_clock::now();
  // The program ends after opening, so each wait returns Gone at once despite its 30 s bound.
  EXPECT_EQ(d.Wait(30'000, finger), Event::Gone);
  EXPECT_EQ(d.Wait(30'000, finger), Event::Gone);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(d.SetStatus(fstr::kPutFinger));
  d.Close();
  ExpectNoChildren();
}

TEST_F(PromptTest, AFingerDialogThatDoesNotOpenIsNoDialog) {
  struct Case {
    const char* what;
    std::string step;
    bool program;
  } cases[] = {
      {"the program dies before opening", "die", true},
      {"an older program that does not know the dialog", "old", true},
      {"a malformed answer", "garbage", true},
      {"no prompt program", "", false},
  };
  for (const auto& c : cases) {
    // The no-program case names no program and leaves no display, so no default program can start
    // either.
    WriteRegistry(c.program ? VEXA_SCRIPTED_PROMPT : "", 30);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    WriteScript({c.step});
    std::remove((Script() + ".log").c_str());
    FingerDialog d;
    const auto t0 = std::chrono::steady_clock::now();
    // Open fails within 5 s in every case, and the unopened dialog then acts as a closed one.
    EXPECT_FALSE(d.Open(FingerRequest())) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.what;
    int finger = -1;
    EXPECT_EQ(d.Wait(10'000, finger), Event::Gone) << c.what;
    EXPECT_FALSE(d.SetStatus(fstr::kPutFinger)) << c.what;
    ExpectNoChildren();
  }
}

TEST_F(PromptTest, TheFingerDialogEndsWithinThePromptBound) {
  WriteRegistry(VEXA_SCRIPTED_PROMPT, 1);  // one second
  WriteScript({"finger-wait"});
  FingerDialog d;
  ASSERT_TRUE(d.Open(FingerRequest()));
  int finger = -1;
  const auto t0 = std::chrono::steady_clock::now();
  Event e = Event::None;
  while (e == Event::None && std::chrono::steady_clock::now() - t0 < 10s) e = d.Wait(30'000, finger);
  EXPECT_EQ(e, Event::Gone);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(d.SetStatus(fstr::kPutFinger));
  d.Close();
  ExpectNoChildren();
}

// The dialog holds the process-wide prompt gate: a message box asked for meanwhile
// comes after it.
TEST_F(PromptTest, TheFingerDialogHoldsThePromptGate) {
  WriteScript({"finger-wait", "ok"});
  FingerDialog d;
  ASSERT_TRUE(d.Open(FingerRequest()));
  std::atomic<bool> boxDone{false};
  std::thread other([&] {
    EXPECT_EQ(Prompt::MessageBox(str::kMustBeUpdated, 0, PromptButtons::Ok, PromptIcon::None), PromptAnswer::Ok);
    boxDone = true;
  });
  int finger = -1;
  // While the dialog is open the box thread's request must wait: after 300 ms no box has been
  // logged or answered.
  EXPECT_EQ(d.Wait(300, finger), Event::None);
  EXPECT_FALSE(boxDone.load());
  EXPECT_TRUE(LogLines("box ").empty());
  d.Close();
  other.join();
  EXPECT_TRUE(boxDone.load());
  std::vector<std::string> kinds;
  for (const auto& l : Log()) kinds.push_back(l.substr(0, l.find(' ')));
  // The box's program starts only after finger-close, so the dialog held the gate from open to
  // close.
  const std::vector<std::string> want = {"start", "finger-open", "end", "finger-close", "start", "box", "end"};
  EXPECT_EQ(kinds, want);
  ExpectNoChildren();
}

// The simulated sensor library beside the build's platform programs, empty when
// it was not built.
std::string SimulatedSensorLibrary() {
  // Two levels above the scripted prompt program's folder, then bio/biosim.
  const std::filesystem::path lib =
      std::filesystem::path(VEXA_SCRIPTED_PROMPT).parent_path().parent_path() / "bio/biosim/libvexabiosim.so";
  return std::filesystem::exists(lib) ? lib.string() : std::string();
}

TEST_F(PromptTest, TheEnrolmentAnswersWithTheWizardsResult) {
  Save("VEXA_BIOSIM_SO");
  const std::string sim = SimulatedSensorLibrary();
  if (!sim.empty()) setenv("VEXA_BIOSIM_SO", sim.c_str(), 1);
  // Five enrolments in script order: code 6, a cancel, a malformed answer, an older program, and a
  // success for "alice" at 3.
  WriteScript({"enrol-code 6", "enrol-cancel", "garbage", "old", "enrol-ok alice 3"});
  SecureBytes reference = {1, 2, 3}, prop = {4};
  EXPECT_EQ(vexa::PromptEnrollFinger(0x7f3a12cd, reference, prop), 6);
  // The records start non-empty so the test sees that a failed enrolment clears both.
  EXPECT_TRUE(reference.empty() && prop.empty());
  // A cancel, a malformed answer and an older program all give 2.
  EXPECT_EQ(vexa::PromptEnrollFinger(1, reference, prop), 2);
  EXPECT_EQ(vexa::PromptEnrollFinger(1, reference, prop), 2);  // malformed answer
  EXPECT_EQ(vexa::PromptEnrollFinger(1, reference, prop), 2);  // older program
  const auto requests = LogLines("enrol ");
  ASSERT_EQ(requests.size(), 4u);
  // The card handle 0x7f3a12cd is logged in decimal as 2134512333.
  EXPECT_EQ(requests[0], "enrol hcard=2134512333");
  // Without the simulated library the success case cannot run, so the test stops here after the
  // failure checks.
  if (sim.empty()) {
    std::printf("(the simulated sensor library is not built: no records checked)\n");
    return;
  }
  ASSERT_EQ(vexa::PromptEnrollFinger(77, reference, prop), 0);
  // The simulated sensor's reference template (6-byte header of level 3, then
  // the body) and proprietary data.
  ASSERT_EQ(reference.size(), 198u);
  // The reference must be 198 bytes long and begin with the six header bytes shown.
  EXPECT_EQ(SecureBytes(reference.begin(), reference.begin() + 6), SecureBytes({0x00, 0x03, 0x01, 0xBE, 0x00, 0x00}));
  EXPECT_EQ(prop.size(), 48u);
  // The same finger enrolled again gives the same records; no record reached the log.
  SecureBytes reference2, prop2;
  // The same name and level again must give identical records.
  WriteScript({"enrol-ok alice 3"});
  std::remove((Script() + ".log").c_str());
  ASSERT_EQ(vexa::PromptEnrollFinger(77, reference2, prop2), 0);
  EXPECT_EQ(reference2, reference);
  EXPECT_EQ(prop2, prop);
  // The log is read as raw bytes; neither 16 bytes of the reference body nor 16 of the proprietary
  // data may appear in it.
  std::ifstream in(Script() + ".log", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string body(reference.begin() + 6, reference.begin() + 22);
  EXPECT_EQ(log.find(body), std::string::npos);
  EXPECT_EQ(log.find(std::string(prop.begin(), prop.begin() + 16)), std::string::npos);
  ExpectNoChildren();
}

TEST_F(PromptTest, NoPromptMeansNoEnrolment) {
  // No program in the registry and no display leave no prompt at all: enrolment gives 2 and clears
  // both records.
  WriteRegistry("", 30);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  SecureBytes reference = {1}, prop = {2};
  EXPECT_EQ(vexa::PromptEnrollFinger(1, reference, prop), 2);
  EXPECT_TRUE(reference.empty() && prop.empty());
}

}  // namespace
