// A version-2 directory save whose card is pulled out at an UPDATE BINARY of
// the directory (the first, one in the middle, the last), through the real
// pcscd: the person puts the same card back and answers Retry (the whole
// directory is written and a new process loads it right), puts another card in
// (nothing is written to it and the save fails), or no prompt program is there
// (the save ends with a failure, no hang). Two roads reach the save: an
// application's CSerialize::SaveGDO and the write-back when the slot table is
// released (UnloadSlots).
#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>

#include "card_suite.h"
#include "roads_engine.h"
#include "roads_support.h"
#include "test_slot_env.h"
#include "vexa/kernel/serialize.h"
#include "vexa/kernel/status.h"
#include "vexa/platform/prompt.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

using namespace std::chrono_literals;
using roads::Bytes;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;

namespace {

// The test program serves as the prompt program when the engine starts it so.
[[maybe_unused]] const bool g_promptServed = (roads::ServePromptIfAsked(), true);

enum class Road { SaveGDO, Unload };
enum class Where { First, Middle, Last };
enum class Back { SameCardRetry, OtherCard, NoPromptProgram, NoDisplay };

struct Case {
  const char* name;
  Road road;
  Where where;
  Back back;
  const char* profile = "m440-v2";  // built-in card profile
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"SaveFirstSameCard", Road::SaveGDO, Where::First, Back::SameCardRetry},
    {"SaveMiddleSameCard", Road::SaveGDO, Where::Middle, Back::SameCardRetry},
    {"SaveLastSameCard", Road::SaveGDO, Where::Last, Back::SameCardRetry},
    {"SaveMiddleOtherCard", Road::SaveGDO, Where::Middle, Back::OtherCard},
    {"SaveFirstNoPrompt", Road::SaveGDO, Where::First, Back::NoPromptProgram},
    {"SaveLastNoDisplay", Road::SaveGDO, Where::Last, Back::NoDisplay},
    {"UnloadFirstSameCard", Road::Unload, Where::First, Back::SameCardRetry},
    {"UnloadMiddleSameCard", Road::Unload, Where::Middle, Back::SameCardRetry},
    {"UnloadLastSameCard", Road::Unload, Where::Last, Back::SameCardRetry},
    {"UnloadFirstOtherCard", Road::Unload, Where::First, Back::OtherCard},
    {"UnloadMiddleNoPrompt", Road::Unload, Where::Middle, Back::NoPromptProgram},
    // A compressed directory, and one with entries the engine keeps as read.
    {"SaveLastSameCardCompressed", Road::SaveGDO, Where::Last, Back::SameCardRetry, "m440-v2z"},
    {"UnloadFirstSameCardKeptEntries", Road::Unload, Where::First, Back::SameCardRetry, "m440-v2x"},
    {"SaveMiddleOtherCardKeptEntries", Road::SaveGDO, Where::Middle, Back::OtherCard, "m440-v2x"},
};

class PulledSave : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<PcscTestbed>(1); }
  static void TearDownTestSuite() { s_bed.reset(); }

  void SetUp() override {
    reader = s_bed->ReaderNames()[0];
    profile = card_engine::EngineProfile(ProfileName());
    image = s_bed->Dir() + "/a.img";
    perso = vexa::vcard::PersonaliseCard(image, profile);
    for (const auto& k : profile.keys)
      if (k.certificate) certLabels.insert(k.label);
    ASSERT_GE(certLabels.size(), 1u);
    gone = *certLabels.begin();
    std::filesystem::copy_file(image, s_bed->Dir() + "/a-dry.img",
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The card profile of the case (the plain one for the other tests).
  const char* ProfileName() const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info != nullptr && info->value_param() != nullptr ? GetParam().profile : "m440-v2";
  }

  // An engine whose registry names the prompt program of the case.
  std::unique_ptr<slot_test::EngineEnv> StartEngine(const std::string& promptLines) {
    auto env = std::make_unique<slot_test::EngineEnv>();
    std::ofstream(env->Dir() / "registry.reg", std::ios::app) << promptLines;
    return env;
  }

  // Destroys the certificate `gone` on an attached slot: the directory is
  // then modified (DELETE FILE only, no UPDATE BINARY).
  void DestroyOne(DWORD h) {
    CrtX509 c;
    ASSERT_EQ(c.put_hHandle(roads::CertByLabel(h, gone)), 0);
    ASSERT_EQ(c.Destroy(), 0);
  }

  // Waits (bounded) until the reader's slot has an open token for a card
  // other than the one of handle old. The handle changes as soon as the old
  // token closes, before the card put back is open: a Retry answered in
  // between finds no card and asks again.
  bool WaitForNewOpenToken(DWORD old) const {
    return slot_test::WaitFor([&] {
      CSlots q;
      const DWORD now = roads::SlotOf(q, reader);
      if (now == 0 || now == old) return false;
      q.put_SlotHandle(now);
      DWORD state = 0;
      return q.get_TokenState(&state) == 0 && state == CSlots::TOKEN_OPEN;
    }, 20000);
  }

  // The save of the road; for Unload the slot table is released.
  static long RunRoad(Road road, CSlots& s, DWORD h) {
    if (road == Road::SaveGDO) {
      CSerialize ser;
      const long r = ser.SaveGDO(static_cast<long>(h));
      s.UnloadSlots();
      return r;
    }
    return s.UnloadSlots();
  }

  // What a new process sees on the reader (the child's lines).
  std::vector<std::string> ChildSees() {
    const std::string out = s_bed->Dir() + "/child.out";
    std::filesystem::remove(out);
    const auto r = roads::RunSelf("RoadsChild.Role", {{"ROADS_ROLE", "labels"}, {"ROADS_READER", reader}, {"ROADS_OUT", out}},
                                  60s);
    EXPECT_EQ(r.status, 0) << (r.timedOut ? "timed out\n" : "") << r.output;
    return roads::FileLines(out);
  }

  static std::unique_ptr<PcscTestbed> s_bed;
  std::string reader, image, gone;
  std::set<std::string> certLabels;
  vexa::vcard::CardProfile profile;
  vexa::vcard::PersoResult perso;
};
std::unique_ptr<PcscTestbed> PulledSave::s_bed;

TEST_P(PulledSave, RetryWritesTheWholeDirectoryAnotherCardGetsNothingAndNoPromptEnds) {
  const Case c = GetParam();
  const std::string promptDir = s_bed->Dir() + "/prompt-" + c.name;
  std::filesystem::create_directories(promptDir);
  roads::ScriptedPrompt prompt(promptDir);

  // The same change and save on a copy of the card, nothing pulled: the
  // directory the save writes and how many UPDATE BINARY it takes.
  Bytes want;
  int updates = 0;
  {
    VirtualCard dry(*s_bed, reader, s_bed->Dir() + "/a-dry.img");
    auto env = StartEngine(prompt.RegistryLines());
    CSlots s;
    ASSERT_EQ(s.LoadSlots(0), 0);
    const DWORD h = roads::SlotOf(s, reader);
    ASSERT_EQ(roads::Attach(s, h), 0);
    DestroyOne(h);
    dry.ClearLog();
    ASSERT_EQ(RunRoad(c.road, s, h), 0);
    const auto log = dry.Log();
    updates = roads::CountIn(log, {0x00, 0xD6});
    want = roads::Written(log);
    ASSERT_GE(updates, std::string(c.profile) == "m440-v2z" ? 2 : 3) << "a directory written in several pieces";
    EXPECT_TRUE(prompt.Boxes().empty());
  }
  const int nth = c.where == Where::First ? 1 : c.where == Where::Last ? updates : (updates + 1) / 2;
  SCOPED_TRACE("pulled at UPDATE BINARY " + std::to_string(nth) + " of " + std::to_string(updates));

  std::string promptLines = prompt.RegistryLines();
  std::unique_ptr<roads::EnvVar> display, wayland;
  if (c.back == Back::NoPromptProgram) promptLines = "\"Prompt\"=\"" + s_bed->Dir() + "/no-such-prompt\"\n";
  if (c.back == Back::NoDisplay) {
    promptLines.clear();
    display = std::make_unique<roads::EnvVar>("DISPLAY", nullptr);
    wayland = std::make_unique<roads::EnvVar>("WAYLAND_DISPLAY", nullptr);
  }

  VirtualCard card(*s_bed, reader, image);
  card.InsertPullingOutOn(0xD6, static_cast<unsigned>(nth));
  auto env = StartEngine(promptLines);
  CSlots s;
  ASSERT_EQ(s.LoadSlots(0), 0);
  const DWORD h = roads::SlotOf(s, reader);
  ASSERT_EQ(roads::Attach(s, h), 0);
  DestroyOne(h);
  card.ClearLog();
  auto save = std::async(std::launch::async, [&] { return RunRoad(c.road, s, h); });

  if (c.back == Back::NoPromptProgram || c.back == Back::NoDisplay) {
    ASSERT_EQ(save.wait_for(60s), std::future_status::ready) << "the save must end without a prompt program";
    const long r = save.get();
    if (c.road == Road::SaveGDO) {
      EXPECT_EQ(r, ToKernelStatus(SCARD_E_SYSTEM_CANCELLED)) << "the save reports that it gave up";
    }
    EXPECT_TRUE(prompt.Boxes().empty());
    EXPECT_EQ(roads::Count(card, {0x00, 0xD6}), nth - 1) << "the pieces before the pull, nothing after";
    return;
  }

  // The box asks for the card again.
  const auto boxes = prompt.WaitForBoxes(1, 30s);
  ASSERT_EQ(boxes.size(), 1u) << "no box while the save waited";
  EXPECT_EQ(boxes[0], "box text=" + std::to_string(vexa::promptstr::kReinsertToUpdate) + " buttons=2");
  EXPECT_EQ(roads::Count(card, {0x00, 0xD6}), nth - 1);
  card.Remove();
  card.ClearLog();

  if (c.back == Back::SameCardRetry) {
    card.Insert();
    if (c.road == Road::SaveGDO) {
      // The engine closed the pulled card's token and opened one for the card
      // put back: the retry goes through the new one.
      EXPECT_TRUE(WaitForNewOpenToken(h)) << "the engine saw the card go and come back";
    }
    prompt.Answer("retry");
    ASSERT_EQ(save.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(save.get(), 0) << "Retry writes the directory";
    EXPECT_EQ(prompt.Boxes().size(), 1u) << "one box, one retry";
    const auto log = card.Log();
    EXPECT_EQ(roads::CountIn(log, {0x00, 0xD6}), updates) << "the whole directory, not the rest of it";
    EXPECT_EQ(roads::Written(log), want);
    env.reset();
    // A new process loads the directory as the save left it.
    const auto lines = ChildSees();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "attach 0");
    std::set<std::string> seen;
    for (const auto& l : lines) {
      if (l.rfind("cert ", 0) == 0) seen.insert(l.substr(5));
    }
    std::set<std::string> expect = certLabels;
    expect.erase(gone);
    for (const auto& l : expect) EXPECT_EQ(seen.count(l), 1u) << l;
    EXPECT_EQ(seen.count(gone), 0u) << "the destroyed certificate's entry is gone";
    return;
  }

  // Another card (another UID) in the reader: Retry finds it is not the same
  // card, Cancel gives up.
  auto other = profile;
  other.serial = {0x99, 0x88, 0x77, 0x66, 0x55, 0x44};
  vexa::vcard::PersonaliseCard(s_bed->Dir() + "/b.img", other);
  card.ClearLog();
  VirtualCard b(*s_bed, reader, s_bed->Dir() + "/b.img");
  if (c.road == Road::SaveGDO) {
    EXPECT_TRUE(WaitForNewOpenToken(h)) << "the engine saw the other card come in";
  }
  prompt.Answer("retry");
  prompt.Answer("cancel");
  ASSERT_EQ(save.wait_for(60s), std::future_status::ready);
  const long r = save.get();
  if (c.road == Road::SaveGDO) {
    EXPECT_EQ(r, ToKernelStatus(SCARD_E_SYSTEM_CANCELLED)) << "the save reports that it gave up";
  }
  EXPECT_EQ(roads::Count(b, {0x00, 0xD6}), 0) << "nothing is written to another card";
  EXPECT_EQ(roads::Count(b, {0x00, 0x20}), 0) << "no directory-PIN VERIFY on another card";
  const auto more = prompt.Boxes();
  ASSERT_EQ(more.size(), 2u) << "the retry's box";
  EXPECT_EQ(more[1], "box text=" + std::to_string(vexa::promptstr::kNotSameCard) + " buttons=2");
}

INSTANTIATE_TEST_SUITE_P(Roads, PulledSave, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The second client process (run by RunSelf; skipped on its own).
TEST(RoadsChild, Role) {
  if (std::getenv("ROADS_ROLE") == nullptr) GTEST_SKIP() << "run by the tests as a second process";
  ASSERT_TRUE(roads::RunChildRole());
}

}  // namespace

namespace {

// An application saves the directory (CSerialize::SaveGDO), changes it again
// and releases the table: the release writes the second change (the token is
// closed there, so its connection to the card goes too).
TEST_F(PulledSave, ATableReleaseAfterAnExplicitSaveWritesWhatIsPending) {
  VirtualCard card(*s_bed, reader, image);
  auto env = StartEngine("");
  std::string second;
  for (const auto& l : certLabels)
    if (l != gone) second = l;
  ASSERT_FALSE(second.empty()) << "two certificates on the card";
  CSlots s;
  ASSERT_EQ(s.LoadSlots(0), 0);
  const DWORD h = roads::SlotOf(s, reader);
  ASSERT_EQ(roads::Attach(s, h), 0);
  DestroyOne(h);
  CSerialize ser;
  card.ClearLog();
  ASSERT_EQ(ser.SaveGDO(static_cast<long>(h)), 0);
  EXPECT_GE(roads::Count(card, {0x00, 0xD6}), 1) << "the explicit save writes";
  {
    CrtX509 c;
    ASSERT_EQ(c.put_hHandle(roads::CertByLabel(h, second)), 0);
    ASSERT_EQ(c.Destroy(), 0);
  }
  card.ClearLog();
  ASSERT_EQ(s.UnloadSlots(), 0);
  EXPECT_GE(roads::Count(card, {0x00, 0xD6}), 1) << "the release writes the pending change";
  // Nothing of this process holds the card any more: an exclusive connection works.
  SCARDCONTEXT ctx = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
  SCARDHANDLE hc = 0;
  DWORD proto = 0;
  EXPECT_EQ(SCardConnect(ctx, reader.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &hc, &proto),
            SCARD_S_SUCCESS);
  if (hc != 0) SCardDisconnect(hc, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  env.reset();
  const auto lines = ChildSees();
  std::set<std::string> seen;
  for (const auto& l : lines) {
    if (l.rfind("cert ", 0) == 0) seen.insert(l.substr(5));
  }
  EXPECT_EQ(seen.count(gone), 0u);
  EXPECT_EQ(seen.count(second), 0u) << "the second destroy reached the card's directory";
}

}  // namespace
