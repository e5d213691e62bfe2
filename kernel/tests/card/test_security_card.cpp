// PINs through the engine against personalised virtual cards and the real
// pcscd: wrong PINs count down and block, the PUK unblocks (keeping the old PIN
// or setting a new one) and a wrong PUK sends no RESET RETRY COUNTER, a PIN
// changed to a short value verifies and both commands carry the padded bytes,
// PINs the card wants under secure messaging are verified and changed so, the
// PIN dialog through a scripted prompt program drives verify and unblock (and
// the real prompt program once under a private X server), and no PIN reaches a
// trace file.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "card_engine.h"
#include "card_suite.h"
#include "directory/model.h"
#include "security/security_backend.h"
#include "security/security_entries.h"
#include "security/security_obj.h"
#include "test_security_prompt.h"
#include "test_slot_env.h"
#include "vexa/kernel/secobjs.h"
#include "vexa/kernel/slots.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/widebytes.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

namespace {

[[maybe_unused]] const bool g_servesPrompt = (sec_test::ServeSecPromptIfAsked(), true);

namespace sec = vexa::kernel::security;
namespace dir = vexa::kernel::directory;
using card_engine::Bytes;
using card_engine::kEngineAid;
using card_engine::Wide;
using slot_test::EngineEnv;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;

// A text as a system string (freed when it goes).
struct Text {
  explicit Text(const std::string& s) {
    const std::u16string w(s.begin(), s.end());
    b = s.empty() ? nullptr : SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.data()), static_cast<UINT>(w.size()));
  }
  ~Text() { SysFreeString(b); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  BSTR b = nullptr;
};

// The PIN labelled label on the slot (0: none).
DWORD ByLabel(DWORD h, const std::string& label) {
  CSecurityObjs s;
  s.put_SlotHandle(h);
  Text l(label);
  s.put_Label(l.b);
  s.put_FindCriteria(CSecurityObjs::FIND_BY_SLOT | CSecurityObjs::FIND_BY_LABEL);
  long index = 0;
  DWORD obj = 0;
  return s.Find(&index, &obj) == 0 ? obj : 0;
}
long Verify(DWORD obj, const std::string& pin) {
  CSecurityObjs s;
  s.put_hHandle(obj);
  Text p(pin);
  return s.Verify(p.b);
}
long Unblock(DWORD obj, DWORD puk, const std::string& value, const std::string& fresh) {
  CSecurityObjs s;
  s.put_hHandle(obj);
  Text v(value), n(fresh);
  return s.Unblock(static_cast<long>(puk), v.b, n.b);
}
long Change(DWORD obj, const std::string& pin) {
  CSecurityObjs s;
  s.put_hHandle(obj);
  Text p(pin);
  return s.Change(p.b);
}

class SecurityCard : public card_engine::CardSuite<::testing::TestWithParam<const char*>> {
 protected:
  void SetUp() override {
    CardSuite::SetUp();
    profile = card_engine::EngineProfile(GetParam());
    profile.keys.resize(std::min<size_t>(profile.keys.size(), 1));  // one key pair is enough here
    image = s_bed->Dir() + "/pins.img";
  }
  void TearDown() override {
    sec::RemoveAllSecurityObjs(0);
    CardSuite::TearDown();
  }
  void Personalise() { perso = vexa::vcard::PersonaliseCard(image, profile); }

  // Loads the slots, attaches the reader's slot with the directory 00 01 and
  // makes sure its PINs are objects.
  DWORD Open(CSlots& s) {
    const DWORD h = card_engine::OpenSlot(s, reader);
    if (h == 0) return 0;
    LoadPins(h);
    return h;
  }

  // The PIN entries of the card's directory as PIN objects of the slot, as the
  // directory load makes them (done here unless the load already did).
  void LoadPins(DWORD h) {
    loadedByEngine = ByLabel(h, "PIN") != 0;
    if (loadedByEngine) return;
    if (profile.gdoVersion == 2) {
      dir::DirectoryV2 d;
      ASSERT_EQ(dir::DecodeV2(perso.directory, d), dir::DecodeResult::Ok);
      const auto& list = d.List(dir::ListKind::Security);
      sec::SecurityLoadContext ctx;
      ctx.hSlot = h;
      ctx.listAid = list.aid.value_or(Bytes{});
      ctx.listPath = list.path.value_or(Bytes{});
      for (const auto& e : list.entries)
        if (const auto s = dir::DecodeSecEntry(e.element)) sec::LoadSecurityEntry(*s, ctx);
    } else {
      dir::DirectoryV1 d;
      ASSERT_EQ(dir::DecodeV1(perso.directory, d), 0);
      ASSERT_TRUE(d.Section(dir::kSecSecurity));
      const auto entries = dir::SectionEntries(*d.Section(dir::kSecSecurity));
      ASSERT_TRUE(entries);
      sec::SecurityLoadContext ctx;
      ctx.hSlot = h;
      ctx.version2 = false;
      for (size_t i = 0; i < entries->size(); ++i) sec::LoadSecurityEntryV1(static_cast<DWORD>(i + 1), (*entries)[i], ctx);
    }
    ASSERT_NE(ByLabel(h, "PIN"), 0u) << "the user PIN is an object";
    ASSERT_NE(ByLabel(h, "PUK"), 0u);
  }

  // Commands the card received that start with head.
  static std::vector<Bytes> Sent(const VirtualCard& card, const Bytes& head) {
    std::vector<Bytes> out;
    for (const auto& e : card.Log())
      if (e.command.size() >= head.size() && std::equal(head.begin(), head.end(), e.command.begin()))
        out.emplace_back(e.command.begin(), e.command.end());
    return out;
  }

  // Every trace file the engine wrote.
  std::string Traces() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(env->Dir())) {
      const auto ext = e.path().extension().string();
      if (ext == ".api" || ext == ".log") all += sec_test::ReadAll(e.path().string());
    }
    return all;
  }

  std::string image;
  vexa::vcard::CardProfile profile;
  vexa::vcard::PersoResult perso;
  bool loadedByEngine = false;  // the directory load made the PINs
};

const Bytes kVerifyPin = {0x00, 0x20, 0x00, 0x90};
const Bytes kChangePin = {0x00, 0x24, 0x01, 0x90};
const Bytes kResetPin = {0x00, 0x2C, 0x03, 0x90};

}  // namespace

TEST_P(SecurityCard, WrongPinsCountDownThenBlockAndThePukUnblocks) {
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  const DWORD pin = ByLabel(h, "PIN"), puk = ByLabel(h, "PUK");
  ASSERT_EQ(Verify(pin, "12345678"), 0);
  EXPECT_EQ(Verify(pin, "00000000"), -0x63C2);
  EXPECT_EQ(Verify(pin, "00000000"), -0x63C1);
  EXPECT_EQ(Verify(pin, "00000000"), -0x6983);
  EXPECT_EQ(Verify(pin, "12345678"), -0x6983) << "blocked: the right PIN too";

  // A wrong PUK: its card answer, and no RESET RETRY COUNTER goes out.
  card.ClearLog();
  EXPECT_EQ(Unblock(pin, puk, "11111111", "24682468"), -0x63C2);
  EXPECT_TRUE(Sent(card, kResetPin).empty());
  EXPECT_TRUE(Sent(card, kChangePin).empty());
  EXPECT_EQ(Verify(pin, "12345678"), -0x6983) << "still blocked";

  // The PUK without a new PIN: the old PIN verifies again.
  card.ClearLog();
  ASSERT_EQ(Unblock(pin, puk, "87654321", ""), 0);
  EXPECT_EQ(Sent(card, kResetPin).size(), 1u);
  EXPECT_TRUE(Sent(card, kChangePin).empty());
  EXPECT_EQ(Verify(pin, "12345678"), 0);

  // Blocked again, then the PUK with a new PIN: the new one verifies, the old
  // one no longer.
  for (int i = 0; i < 3; ++i) Verify(pin, "00000000");
  ASSERT_EQ(Unblock(pin, puk, "87654321", "24682468"), 0);
  EXPECT_EQ(Verify(pin, "24682468"), 0);
  EXPECT_EQ(Verify(pin, "12345678"), -0x63C2);
  EXPECT_EQ(Verify(pin, "24682468"), 0);
  EXPECT_EQ(s.UnloadSlots(), 0);

  // No PIN or PUK in any trace file.
  const std::string t = Traces();
  EXPECT_NE(t.find("IN  -> CSecurityObjs::Unblock"), std::string::npos);
  for (const char* secret : {"12345678", "87654321", "24682468", "3132333435363738", "3837363534333231",
                             "31 32 33 34 35 36 37 38", "38 37 36 35 34 33 32 31"})
    EXPECT_EQ(t.find(secret), std::string::npos) << secret;
}

TEST_P(SecurityCard, APinChangedToAShortValueVerifiesWithThePaddedBytes) {
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  const DWORD pin = ByLabel(h, "PIN");
  ASSERT_EQ(Verify(pin, "12345678"), 0);
  card.ClearLog();
  ASSERT_EQ(Change(pin, "4321"), 0);
  ASSERT_EQ(Verify(pin, "4321"), 0) << "the changed short PIN verifies";
  EXPECT_EQ(Verify(pin, "4321"), 0);
  const Bytes padded = {0x08, '4', '3', '2', '1', 0xFF, 0xFF, 0xFF, 0xFF};
  const auto changes = Sent(card, kChangePin);
  const auto verifies = Sent(card, kVerifyPin);
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_EQ(verifies.size(), 2u);
  EXPECT_EQ(Bytes(changes[0].begin() + 4, changes[0].end()), padded);
  for (const auto& v : verifies) EXPECT_EQ(Bytes(v.begin() + 4, v.end()), padded);
  // Through an unblock the new value is padded the same way.
  for (int i = 0; i < 3; ++i) Verify(pin, "0000");
  card.ClearLog();
  ASSERT_EQ(Unblock(pin, ByLabel(h, "PUK"), "87654321", "9876"), 0);
  const auto unblockChange = Sent(card, kChangePin);
  ASSERT_EQ(unblockChange.size(), 1u);
  EXPECT_EQ(Bytes(unblockChange[0].begin() + 4, unblockChange[0].end()),
            (Bytes{0x08, '9', '8', '7', '6', 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Verify(pin, "9876"), 0);
  // No new value: -7, and nothing goes to the card.
  card.ClearLog();
  EXPECT_EQ(Change(pin, ""), -7);
  EXPECT_TRUE(Sent(card, kChangePin).empty());
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_P(SecurityCard, AnEmptyPinAsksTheCardForTheTriesLeft) {
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  const DWORD pin = ByLabel(h, "PIN");
  ASSERT_EQ(Verify(pin, "00000000"), -0x63C2);
  card.ClearLog();
  EXPECT_EQ(Verify(pin, ""), -0x63C2) << "a reader without PIN pad: VERIFY without data";
  const auto v = Sent(card, kVerifyPin);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].size(), 4u) << "no data";
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_P(SecurityCard, WithoutThePinPadLibraryThePadIsNotSupported) {
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  const std::string registry = (env->Dir() / "registry.reg").string();
  std::ofstream(registry, std::ios::app) << "\"PinPadLibrary\"=\"" << s_bed->Dir() << "/no-pin-pad.so\"\n";
  CSlots s;
  const DWORD h = Open(s);
  // The reader's PIN pad through the token (the engine's readers here have
  // none: the backend is asked directly).
  auto backend = sec::MakeTokenSecurityBackend();
  card.ClearLog();
  EXPECT_EQ(backend->WithPinCard(h, [](sec::PinCard& c) { return c.VerifyPinPad(0x10); }), CObjDefs::ERR_NOT_SUPPORTED)
      << "not \"no object found\"";
  EXPECT_TRUE(Sent(card, kVerifyPin).empty());
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_P(SecurityCard, PinDialogDrivesVerifyAndUnblock) {
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  sec_test::SecPromptScript script(s_bed->Dir() + "/prompt");
  const std::string registry = (env->Dir() / "registry.reg").string();
  const std::string saved = sec_test::ReadAll(registry);
  std::ofstream(registry, std::ios::app) << sec_test::SecPromptScript::RegistryLines(20);
  script.Answer("pin 12345678");
  script.Answer("cancel");
  script.Answer("pin-unblock 87654321");
  CSlots s;
  const DWORD h = Open(s);
  const DWORD pin = ByLabel(h, "PIN"), puk = ByLabel(h, "PUK");
  for (int i = 0; i < 3; ++i) Verify(pin, "00000000");  // blocked: the dialog's unblock has work to do
  ASSERT_EQ(Verify(pin, "12345678"), -0x6983);
  CSecurityObjs sec;
  sec.put_hHandle(pin);
  auto login = [&](int& unblock, std::u16string& typed) {
    BSTR p = nullptr;
    long result = 0;
    EXPECT_EQ(sec.ShowLogin(0, &unblock, &p, &result), 0);
    typed = p ? std::u16string(reinterpret_cast<const char16_t*>(p), SysStringLen(p)) : std::u16string();
    long rc = 1;
    if (result == CSecurityObjs::LOGIN_PIN_ENTERED) rc = unblock ? sec.Unblock(static_cast<long>(puk), p, nullptr) : sec.Verify(p);
    SysFreeString(p);
    return std::make_pair(result, rc);
  };
  int unblock = 0;
  std::u16string typed;
  // A plain PIN: the card still says blocked.
  auto r = login(unblock, typed);
  EXPECT_EQ(r.first, CSecurityObjs::LOGIN_PIN_ENTERED);
  EXPECT_EQ(r.second, -0x6983);
  EXPECT_EQ(typed, u"12345678");
  // Cancel: nothing goes to the card.
  card.ClearLog();
  r = login(unblock, typed);
  EXPECT_EQ(r.first, CSecurityObjs::LOGIN_CANCELLED);
  EXPECT_TRUE(card.Log().empty());
  // "unblock pin" ticked: the text is the PUK, the caller unblocks with it.
  r = login(unblock, typed);
  EXPECT_EQ(r.first, CSecurityObjs::LOGIN_PIN_ENTERED);
  EXPECT_EQ(unblock, 1);
  EXPECT_EQ(r.second, 0);
  EXPECT_EQ(Verify(pin, "12345678"), 0) << "unblocked: the old PIN again";
  // What the dialog showed: the PIN's name, the reader and the token label.
  // (a version-1 directory has no label: nothing after the backslash).
  const std::string tokenLabel = profile.gdoVersion == 2 ? profile.label : "";
  const auto log = script.LogText();
  EXPECT_NE(log.find("pin begin title=27022 name=PIN info=" + reader + " \\ " + tokenLabel + " enabled=1 checked=0"),
            std::string::npos)
      << log;
  for (const char* secret : {"12345678", "87654321"}) {
    // Neither in the prompt program's arguments and environment nor in a trace.
    for (const auto& l : script.Log())
      if (l.rfind("start", 0) == 0) {
        EXPECT_EQ(l.find(secret), std::string::npos) << l;
      }
    EXPECT_EQ(Traces().find(secret), std::string::npos) << secret;
  }
  // No prompt program: an answer within a deadline, cancelled.
  std::ofstream(registry, std::ios::trunc) << saved << "\"Prompt\"=\"" << s_bed->Dir() << "/none\"\n";
  const auto start = std::chrono::steady_clock::now();
  r = login(unblock, typed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.first, CSecurityObjs::LOGIN_CANCELLED);
  std::ofstream(registry, std::ios::trunc) << saved;
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_P(SecurityCard, HandlesSurviveAReattach) {
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  const DWORD before = ByLabel(h, "PIN");
  // Only PINs of the directory load are reloaded (until then this is moot).
  if (!loadedByEngine) {
    EXPECT_EQ(s.UnloadSlots(), 0);
    GTEST_SKIP() << "the directory load does not make PIN objects yet";
  }
  ASSERT_EQ(s.Attach(), 0);
  const DWORD after = ByLabel(h, "PIN");
  ASSERT_NE(after, 0u);
  EXPECT_EQ(after, before);
  EXPECT_EQ(Verify(after, "12345678"), 0);
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_P(SecurityCard, AnAttributeSetOnAPinIsWrittenAndComesBackAfterAReload) {
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  if (!loadedByEngine) {
    EXPECT_EQ(s.UnloadSlots(), 0);
    GTEST_SKIP() << "the directory load does not make PIN objects yet";
  }
  const DWORD pin = ByLabel(h, "PIN");
  CSecurityObjs sec;
  sec.put_hHandle(pin);
  const std::vector<WCHAR> key = {0x90, 0x00, 0x00, 0x80}, value = {'o', 'k'};
  card.ClearLog();
  ASSERT_EQ(sec.SetAttribute(key.data(), 4, value.data(), 2), 0);
  EXPECT_FALSE(Sent(card, {0x00, 0xD6}).empty()) << "the directory is written at once";
  // Read again from the card: the PIN keeps its handle and has the attribute.
  ASSERT_EQ(s.Attach(), 0);
  EXPECT_EQ(ByLabel(h, "PIN"), pin);
  long len = 0;
  BSTR got = nullptr;
  ASSERT_EQ(sec.GetAttribute(key.data(), 4, &len, &got), 0);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(got), SysStringLen(got)), u"ok");
  SysFreeString(got);
  EXPECT_EQ(Verify(pin, "12345678"), 0);
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_P(SecurityCard, PinHandlesSurviveAnotherReadersCardRemoval) {
  const auto readers = s_bed->ReaderNames();
  ASSERT_GE(readers.size(), 2u);
  Personalise();
  const std::string imageB = s_bed->Dir() + "/other.img";
  auto other = card_engine::EngineProfile("m440-v2");
  other.keys.resize(1);
  vexa::vcard::PersonaliseCard(imageB, other);
  VirtualCard card(*s_bed, reader, image);
  VirtualCard cardB(*s_bed, readers[1], imageB);
  CSlots s;
  const DWORD h = Open(s);
  const DWORD pin = ByLabel(h, "PIN"), puk = ByLabel(h, "PUK");
  ASSERT_EQ(Verify(pin, "12345678"), 0);
  cardB.Remove();
  // The other reader's slot goes (bounded), this one's PINs stay as they were.
  CSlots q;
  ASSERT_TRUE(slot_test::WaitFor([&] {
    q.put_FindCriteria(CSlots::FIND_ANY_SLOT);
    long index = 0;
    DWORD x = 0;
    int open = 0;
    while (q.Find(&index, &x) == 0) {
      CSlots t;
      t.put_SlotHandle(x);
      DWORD st = 0;
      if (t.get_TokenState(&st) == 0 && st == CSlots::TOKEN_OPEN) ++open;
    }
    return open == 1;
  }));
  EXPECT_EQ(ByLabel(h, "PIN"), pin);
  EXPECT_EQ(ByLabel(h, "PUK"), puk);
  EXPECT_EQ(Verify(pin, "00000000"), -0x63C2);
  EXPECT_EQ(Verify(pin, "12345678"), 0);
  cardB.Insert();
  EXPECT_EQ(Verify(pin, "12345678"), 0);
  EXPECT_EQ(ByLabel(h, "PIN"), pin);
  EXPECT_EQ(s.UnloadSlots(), 0);
}

// A private X server (Xvfb) for the real PIN dialog: it picks a free display
// itself and is stopped by its pid.
class PrivateXServer {
 public:
  PrivateXServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-noreset", "-nolisten",
               "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The display number, written once the server accepts clients (bounded).
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (m_pid > 0 && std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c = 0;
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') {
        m_display = ":" + number;
        break;
      }
      number += c;
    }
    ::close(fds[0]);
  }
  ~PrivateXServer() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int st = 0;
    ::waitpid(m_pid, &st, 0);
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  const std::string& display() const { return m_display; }

 private:
  pid_t m_pid = -1;
  std::string m_display;
};

std::string Shell(const std::string& cmd, int& rc) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    rc = -1;
    return out;
  }
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  rc = ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The real prompt program (built beside the engine), under a private X server:
// a PIN typed into the dialog comes back and the engine verifies it on the card.
TEST_P(SecurityCard, TheRealDialogUnderXvfb) {
  const std::filesystem::path kernelSo = VEXA_KERNEL_SO;
  const auto program = kernelSo.parent_path().parent_path() / "apps" / "vexaprompt" / "vexaprompt";
  int rc = 0;
  if (!std::filesystem::exists(program) || Shell("command -v Xvfb xdotool", rc).empty() || rc != 0)
    GTEST_SKIP() << "needs " << program << ", Xvfb and xdotool";
  if (std::string(GetParam()) != "m440-v2") GTEST_SKIP() << "once is enough";
#if defined(__SANITIZE_THREAD__)
  // The prompt program's toolkit (Qt over glib) is not built for the thread
  // sanitizer and trips it inside glib; the scripted dialog tests cover the
  // engine's side under it.
  GTEST_SKIP() << "the real prompt program does not run under the thread sanitizer";
#endif
  PrivateXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const char* before = std::getenv("DISPLAY");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  const std::string registry = (env->Dir() / "registry.reg").string();
  std::ofstream(registry, std::ios::app) << "\"Prompt\"=\"" << program.string() << "\"\n\"PromptTimeout\"=dword:0000003c\n";
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  const DWORD pin = ByLabel(h, "PIN");
  auto answer = std::async(std::launch::async, [pin] {
    CSecurityObjs sec;
    sec.put_hHandle(pin);
    int unblock = 0;
    BSTR p = nullptr;
    long result = 0;
    const long r = sec.ShowLogin(0, &unblock, &p, &result);
    long verified = 1;
    if (r == 0 && result == CSecurityObjs::LOGIN_PIN_ENTERED) verified = sec.Verify(p);
    SysFreeString(p);
    return std::make_pair(result, verified);
  });
  const std::string id =
      Shell("timeout 30 xdotool search --sync --onlyvisible --name '^Insert PIN$' | head -1", rc);
  ASSERT_FALSE(id.empty()) << "no PIN dialog";
  Shell("xdotool windowfocus --sync " + id + " type 12345678", rc);
  EXPECT_EQ(rc, 0);
  Shell("xdotool windowfocus --sync " + id + " key Return", rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [result, verified] = answer.get();
  EXPECT_EQ(result, CSecurityObjs::LOGIN_PIN_ENTERED);
  EXPECT_EQ(verified, 0) << "the PIN typed verifies on the card";
  if (saved.empty())
    ::unsetenv("DISPLAY");
  else
    ::setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(Traces().find("12345678"), std::string::npos);
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST(SecurityCardSm, PinsUnderSecureMessaging) {
  auto bed = std::make_unique<PcscTestbed>(1);
  EngineEnv env;
  auto profile = card_engine::EngineProfile("m440-v2");
  profile.pinSm = true;
  profile.keys.resize(1);
  const std::string image = bed->Dir() + "/sm.img";
  const auto perso = vexa::vcard::PersonaliseCard(image, profile);
  const std::string reader = bed->ReaderNames()[0];
  VirtualCard card(*bed, reader, image);
  CSlots s;
  EXPECT_EQ(s.LoadSlots(0), 0);
  s.put_FindCriteria(CSlots::FIND_ANY_SLOT);
  long index = 0;
  DWORD h = 0;
  ASSERT_EQ(s.Find(&index, &h), 0);
  s.put_SlotHandle(h);
  const auto aid = Wide(kEngineAid);
  s.put_AID(aid.data(), static_cast<long>(aid.size()));
  const std::vector<WCHAR> gdo = {0x00, 0x01};
  s.put_GDO(gdo.data(), 2);
  s.put_AttachCriteria(CSlots::ATTACH_BY_AID | CSlots::ATTACH_BY_GDO | CSlots::ATTACH_TOKEN_PRESENT);
  ASSERT_EQ(s.Attach(), 0);
  // The PINs, with the secure-messaging indicator the directory would carry.
  dir::DirectoryV2 d;
  ASSERT_EQ(dir::DecodeV2(perso.directory, d), dir::DecodeResult::Ok);
  sec::SecurityLoadContext ctx;
  ctx.hSlot = h;
  ctx.listAid = d.List(dir::ListKind::Security).aid.value_or(Bytes{});
  const std::vector<BYTE> smKey = {0x01, 0x00, 0x00, 0x80};
  for (const auto& e : d.List(dir::ListKind::Security).entries) {
    auto entry = dir::DecodeSecEntry(e.element);
    ASSERT_TRUE(entry);
    dir::AttributeList attrs;
    if (!entry->attributes.empty()) {
      ASSERT_EQ(dir::DecodeAttributesV2(entry->attributes, attrs), dir::AttrResult::Ok);
    }
    dir::SetAttribute(attrs, smKey, std::vector<BYTE>{0x01});
    entry->attributes = dir::EncodeAttributesV2(attrs);
    const std::string label(entry->label.begin(), entry->label.end());
    if (ByLabel(h, label) != 0) {
      // Made by the directory load: the indicator goes into the object itself.
      auto o = sec::FindSecurityObj(ByLabel(h, label));
      vexa::kernel::Hold<vexa::kernel::PlainLock> f(o->m_fields);
      o->m_attrs.Set(smKey, std::vector<BYTE>{0x01});
    } else {
      ASSERT_NE(sec::LoadSecurityEntry(*entry, ctx), 0u);
    }
  }
  const DWORD pin = ByLabel(h, "PIN"), puk = ByLabel(h, "PUK");
  card.ClearLog();
  EXPECT_EQ(Verify(pin, "00000000"), -0x63C2);
  ASSERT_EQ(Verify(pin, "12345678"), 0);
  ASSERT_EQ(Change(pin, "5555"), 0);
  EXPECT_EQ(Verify(pin, "5555"), 0);
  for (int i = 0; i < 3; ++i) Verify(pin, "0000");
  ASSERT_EQ(Unblock(pin, puk, "87654321", ""), 0);
  EXPECT_EQ(Verify(pin, "5555"), 0);
  // Every PIN command went out protected: no plain VERIFY, CHANGE or RESET.
  int protectedPin = 0;
  for (const auto& e : card.Log()) {
    if (e.command.size() < 2) continue;
    const BYTE ins = e.command[1];
    if (ins != 0x20 && ins != 0x24 && ins != 0x2C) continue;
    EXPECT_NE(e.command[0] & 0x0C, 0) << "a plain PIN command";
    ++protectedPin;
  }
  EXPECT_GE(protectedPin, 9);
  // What one protected PIN command costs: one GET CHALLENGE before it, and
  // the key-derivation data (GET DATA 01 81) once for the connection.
  int challenges = 0, derivations = 0;
  for (const auto& e : card.Log()) {
    const Bytes& c = e.command;
    if (c.size() < 4) continue;
    if (c[0] == 0x00 && c[1] == 0x84) ++challenges;
    if (c[0] == 0x00 && c[1] == 0xCA && c[2] == 0x01 && c[3] == 0x81) ++derivations;
    if ((c[0] & 0x0C) != 0 && (c[1] == 0x20 || c[1] == 0x24 || c[1] == 0x2C)) {
      EXPECT_EQ(challenges, 1) << "GET CHALLENGE commands before a protected PIN command";
      challenges = 0;
    }
  }
  EXPECT_LE(derivations, 1);
  sec::RemoveAllSecurityObjs(0);
  EXPECT_EQ(s.UnloadSlots(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cards, SecurityCard, ::testing::Values("m440-v2", "m40-v1"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string n = i.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });
