// The slot queries that need the card directory (token flags, label, free
// memory) and the directory write-back when a token closes, against the real
// pcscd with personalised virtual cards.
//
// The write-back boxes are answered by this test program itself: the registry
// value "Prompt" names it, the engine starts it with "--fd 3" for each box, and
// it then serves the box (see ServePromptChild) instead of running the tests.
// Each box waits for the test's answer, so the test puts the card in or out
// while the box is up, as a person would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binding/directory_binding.h"
#include "card_engine.h"
#include "card_suite.h"
#include "directory/model.h"
#include "directory/tlv.h"
#include "test_slot_env.h"
#include "vexa/kernel/objs.h"
#include "vexa/kernel/slots.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/prompt.h"
#include "vexa/platform/widebytes.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso.h"
#include "vexa/vcard/perso_profile.h"

using slot_test::EngineEnv;
using slot_test::WaitFor;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;
using card_engine::Bytes;
using card_engine::Count;
using card_engine::kEngineAid;
using card_engine::Take;
using card_engine::Text;
using card_engine::Wide;
namespace fs = std::filesystem;

namespace {

// ---- the prompt program side (a child of the engine) ----

constexpr char kPromptDirVar[] = "VEXA_TEST_PROMPT_DIR";

void WriteAtomically(const fs::path& p, const std::string& text) {
  const fs::path tmp = p.string() + ".tmp";
  std::ofstream(tmp) << text;
  fs::rename(tmp, p);
}

// Serves boxes on fd: each request is recorded as box.N (text id and buttons)
// and answered with what the test writes into answer.N ("retry", "cancel",
// "ok"); no answer within a minute is a cancel.
int ServePromptChild(int fd) {
  const char* dir = std::getenv(kPromptDirVar);
  if (dir == nullptr) return 2;
  for (;;) {
    vexa::SecureBytes body;
    if (vexa::promptwire::ReadFrame(fd, body, -1) != vexa::promptwire::ReadResult::Ok) return 0;
    vexa::MessageBoxRequest box;
    if (!vexa::promptwire::DecodeBoxRequest(body, box)) return 2;
    int n = 0;
    while (fs::exists(fs::path(dir) / ("box." + std::to_string(n)))) ++n;
    WriteAtomically(fs::path(dir) / ("box." + std::to_string(n)),
                    std::to_string(box.textId) + " " + std::to_string(static_cast<int>(box.buttons)));
    const fs::path answerFile = fs::path(dir) / ("answer." + std::to_string(n));
    std::string answer = "cancel";
    if (WaitFor([&] { return fs::exists(answerFile); }, 60000)) std::ifstream(answerFile) >> answer;
    vexa::PromptAnswer a = vexa::PromptAnswer::Cancel;
    if (answer == "retry") a = vexa::PromptAnswer::Retry;
    if (answer == "ok") a = vexa::PromptAnswer::Ok;
    if (!vexa::promptwire::WriteFrame(fd, vexa::promptwire::EncodeBoxAnswer(a))) return 0;
  }
}

// Started as "<this program> --fd N": the prompt program, not the tests.
[[maybe_unused]] const int g_promptChild = [] {
  std::ifstream f("/proc/self/cmdline");
  std::vector<std::string> args;
  for (std::string a; std::getline(f, a, '\0');) args.push_back(a);
  if (args.size() == 3 && args[1] == "--fd") _exit(ServePromptChild(std::atoi(args[2].c_str())));
  return 0;
}();

// ---- the test side ----

// The boxes the engine showed, and their answers.
class Boxes {
 public:
  explicit Boxes(fs::path dir) : m_dir(std::move(dir)) { fs::create_directories(m_dir); }
  // The text id of box n once it is up (0 when it does not come in time).
  UINT Wait(int n) {
    const fs::path p = m_dir / ("box." + std::to_string(n));
    if (!WaitFor([&] { return fs::exists(p); }, 20000)) return 0;
    UINT text = 0;
    int buttons = 0;
    std::ifstream(p) >> text >> buttons;
    EXPECT_EQ(buttons, static_cast<int>(vexa::PromptButtons::RetryCancel)) << "box " << n;
    return text;
  }
  void Answer(int n, const std::string& a) { WriteAtomically(m_dir / ("answer." + std::to_string(n)), a); }
  int Count() const {
    int n = 0;
    while (fs::exists(m_dir / ("box." + std::to_string(n)))) ++n;
    return n;
  }

 private:
  fs::path m_dir;
};

const Bytes& kGdoPath = card_engine::kDirectoryPath;
const std::vector<WCHAR> kFlagsKey = {'T', 'o', 'k', 'e', 'n', 'F', 'l', 'a', 'g', 's'};


class SlotsToken : public card_engine::CardSuite<> {
 protected:
  void TearDown() override {
    unsetenv(kPromptDirVar);
    CardSuite::TearDown();
  }

  std::string Personalise(const std::string& name, const std::string& profileName, Bytes serial = {}) {
    profile = card_engine::EngineProfile(profileName);
    if (!serial.empty()) profile.serial = serial;
    const std::string image = s_bed->Dir() + "/" + name + ".img";
    perso = vexa::vcard::PersonaliseCard(image, profile);
    return image;
  }

  // The registry value "Prompt" (and a bound on the wait for an answer).
  void UsePrompt(const std::string& program) {
    std::ofstream(env->Dir() / "registry.reg", std::ios::app)
        << "\"Prompt\"=\"" << program << "\"\n\"PromptTimeout\"=dword:0000003c\n";
  }
  Boxes ScriptedBoxes() {
    UsePrompt(fs::read_symlink("/proc/self/exe").string());
    const fs::path dir = env->Dir() / "boxes";
    setenv(kPromptDirVar, dir.c_str(), 1);
    return Boxes(dir);
  }

  // Loads the slots; the reader's slot, attached with the directory 00 01.
  DWORD Open(CSlots& s, bool attach = true) {
    if (attach) return card_engine::OpenSlot(s, reader);
    EXPECT_EQ(s.LoadSlots(0), 0);
    return card_engine::RequireSlot(s, reader);
  }

  static std::string Label(CSlots& s, DWORD h) {
    BSTR b = nullptr;
    long len = -1;
    const long rc = s.get_Label(h, &b, &len);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return "<" + std::to_string(rc) + ">";
    const Bytes l = Take(b);
    EXPECT_EQ(len, static_cast<long>(l.size()));
    return Text(l);
  }
  static long SetLabel(CSlots& s, DWORD h, const std::string& label) {
    const auto w = Wide(label);
    return s.set_Label(h, w.data(), static_cast<long>(w.size()));
  }

  // The label a fresh load of the card shows.
  std::string LabelAfterReload() {
    CSlots s;
    const DWORD h = Open(s);
    const std::string l = Label(s, h);
    EXPECT_EQ(s.UnloadSlots(), 0);
    return l;
  }

  vexa::vcard::CardProfile profile;
  vexa::vcard::PersoResult perso;
};

// ---- label ----

TEST_F(SlotsToken, TheLabelIsTheDirectorysAndASetOneIsWrittenWithTheNextSave) {
  for (const char* name : {"m440-v2", "m440-v2z", "m410-v1"}) {
    SCOPED_TRACE(name);
    VirtualCard card(*s_bed, reader, Personalise(name, name));
    {
      CSlots s;
      const DWORD h = Open(s);
      EXPECT_EQ(Label(s, h), profile.label);
      BSTR b = nullptr;
      long len = 0;
      EXPECT_EQ(s.get_Label(h ^ 0x100, &b, &len), CSlotsDefs::ERR_INVALID_PARAMETER) << "another handle";
      EXPECT_EQ(SetLabel(s, h, std::string(33, 'x')), CSlotsDefs::ERR_INVALID_PARAMETER) << "over 32 octets";
      EXPECT_EQ(SetLabel(s, h, ""), CSlotsDefs::ERR_INVALID_PARAMETER);
      EXPECT_EQ(Label(s, h), profile.label) << "a refused label changes nothing";
      ASSERT_EQ(SetLabel(s, h, std::string(32, 'L')), 0);
      ASSERT_EQ(SetLabel(s, h, "Relabelled card"), 0);
      EXPECT_EQ(Label(s, h), "Relabelled card");
      card.ClearLog();
      ASSERT_EQ(s.UnloadSlots(), 0);
      EXPECT_GE(Count(card, {0x00, 0xD6}), 1) << "UPDATE BINARY of the directory";
    }
    EXPECT_EQ(LabelAfterReload(), "Relabelled card");
    // A client whose interface has no slot yet takes the handle given.
    CSlots s;
    const DWORD h = Open(s, false);
    CSlots other;
    BSTR b = nullptr;
    long len = 0;
    EXPECT_EQ(other.get_Label(h, &b, &len), -1) << "no directory loaded";
    EXPECT_EQ(s.UnloadSlots(), 0);
  }
}

// ---- token flags ----

TEST_F(SlotsToken, TokenFlagsAreTheTokenAttributeAndAVersion2TokenReportsItsPuk) {
  {
    SCOPED_TRACE("version 2");
    VirtualCard card(*s_bed, reader, Personalise("flags2", "m440-v2"));
    CSlots s;
    const DWORD h = Open(s);
    DWORD flags = 0;
    EXPECT_EQ(s.Get_Flags(&flags), 0);
    EXPECT_EQ(flags, 1u) << "the directory has a PUK";
    BOOL init = FALSE;
    EXPECT_EQ(s.GetInitTokenState(&init), 0);
    EXPECT_TRUE(init);
    EXPECT_EQ(s.Set_TokenFlags(4, TRUE), 0);
    EXPECT_EQ(s.SetInitTokenState(), 0);
    BSTR v = nullptr;
    long len = 0;
    ASSERT_EQ(s.GetAttribute(kFlagsKey.data(), 10, &v, &len), 0);
    EXPECT_EQ(Take(v), (Bytes{0x05, 0x00, 0x00, 0x00})) << "4, then 1 added";
    card.ClearLog();
    EXPECT_EQ(s.UnloadSlots(), 0);
    EXPECT_EQ(Count(card, {0x00, 0xD6}), 0) << "a version-2 directory does not store the flags";
    (void)h;
  }
  {
    SCOPED_TRACE("version 1");
    VirtualCard card(*s_bed, reader, Personalise("flags1", "m410-v1"));
    {
      CSlots s;
      Open(s);
      DWORD flags = 0;
      EXPECT_EQ(s.Get_Flags(&flags), 0);
      EXPECT_EQ(flags, 1u) << "as the directory's token information holds them";
      // Replace, set, add: a table of steps and the flags after each.
      struct Step {
        int op;  // 0 SetInitTokenState, 1 Set_TokenFlags add, 2 Set_TokenFlags replace, 3 Set_Flags
        DWORD value;
        DWORD after;
        BOOL init;
      };
      const Step steps[] = {{2, 8, 8, FALSE}, {0, 0, 9, TRUE}, {1, 6, 0xF, TRUE}, {1, 0x100, 0x10F, TRUE},
                            {3, 0x80000002u, 0x80000002u, FALSE}};
      for (const Step& st : steps) {
        const long rc = st.op == 0   ? s.SetInitTokenState()
                        : st.op == 1 ? s.Set_TokenFlags(st.value, TRUE)
                        : st.op == 2 ? s.Set_TokenFlags(st.value, FALSE)
                                     : s.Set_Flags(st.value);
        EXPECT_EQ(rc, 0) << "step " << st.op << " " << st.value;
        EXPECT_EQ(s.Get_Flags(&flags), 0);
        EXPECT_EQ(flags, st.after) << "step " << st.op << " " << st.value;
        BOOL init = !st.init;
        EXPECT_EQ(s.GetInitTokenState(&init), 0);
        EXPECT_EQ(init, st.init) << "step " << st.op << " " << st.value;
      }
      card.ClearLog();
      EXPECT_EQ(s.UnloadSlots(), 0);
      EXPECT_GE(Count(card, {0x00, 0xD6}), 1) << "the token information is written back";
    }
    CSlots s;
    Open(s);
    DWORD flags = 0;
    EXPECT_EQ(s.Get_Flags(&flags), 0);
    EXPECT_EQ(flags, 0x80000002u) << "the flags came back with the directory";
    EXPECT_EQ(s.UnloadSlots(), 0);
  }
  {
    SCOPED_TRACE("no directory");
    vexa::vcard::PersoOptions o;
    o.version = "M4.10";
    const std::string image = s_bed->Dir() + "/bare-flags.img";
    vexa::vcard::CreateCardImage(image, o);
    VirtualCard card(*s_bed, reader, image);
    CSlots s;
    s.put_SlotHandle(Open(s, false));
    BOOL init = TRUE;
    EXPECT_EQ(s.GetInitTokenState(&init), 0);
    EXPECT_FALSE(init) << "no TokenFlags attribute";
    DWORD flags = 0;
    EXPECT_EQ(s.Get_Flags(&flags), CObjDefs::ERR_NO_ATTRIBUTE_FOUND);
    EXPECT_EQ(s.SetInitTokenState(), 0);
    EXPECT_EQ(s.GetInitTokenState(&init), 0);
    EXPECT_TRUE(init);
    EXPECT_EQ(s.UnloadSlots(), 0);
  }
  CSlots none;
  DWORD flags = 0;
  EXPECT_EQ(none.Get_Flags(&flags), CSlotsDefs::ERR_NO_SLOT_ATTAHED);
  EXPECT_EQ(none.SetInitTokenState(), CSlotsDefs::ERR_NO_SLOT_ATTAHED);
}

// ---- free memory ----

TEST_F(SlotsToken, FreeMemoryIsTheCardsLessPackagesDirectoryAndObjects) {
  // Bare cards with packages, no directory: the base less the packages the
  // card OS version counts.
  struct Case {
    const char* os;
    std::vector<vexa::vcard::PackageSpec> packages;
    DWORD expected;
  };
  const Case cases[] = {
      {"M4.0", {{1, 1}, {7, 8}}, 16000 - 398 - 4547},
      {"M4.0", {{1, 1}, {7, 2}, {99, 1}}, 16000 - 398},  // another version or an unknown package: nothing
      {"M4.01", {{7, 2}, {19, 3}}, 32000 - 1013 - 688},
      {"M4.01a", {{7, 2}}, 32000},
      {"M4.10", {{25, 1}, {26, 2}}, 32000 - 4175 - 230},
      {"M4.20", {{19, 2}}, 64000 - 156},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    vexa::vcard::PersoOptions o;
    o.version = c.os;
    o.packages = c.packages;
    const std::string image = s_bed->Dir() + "/bare.img";
    vexa::vcard::CreateCardImage(image, o);
    VirtualCard card(*s_bed, reader, image);
    CSlots s;
    const DWORD h = Open(s, false);
    DWORD free = 0;
    ASSERT_EQ(s.get_FreeMemory(h, &free), 0);
    EXPECT_EQ(free, c.expected);
    EXPECT_EQ(s.get_FreeMemory(h ^ 0x100, &free), CSlotsDefs::ERR_INVALID_PARAMETER) << "another handle";
    EXPECT_EQ(s.UnloadSlots(), 0);
  }

  // A personalised card: every object, PIN and key pair counts.
  VirtualCard card(*s_bed, reader, Personalise("free", "m440-v2"));
  namespace dir = vexa::kernel::directory;
  dir::DirectoryV2 d;
  ASSERT_EQ(dir::DecodeV2(perso.directory, d), dir::DecodeResult::Ok);
  long used = 0;
  for (const auto& e : d.List(dir::ListKind::Security).entries) {
    const auto p = dir::DecodeSecEntry(e.element);
    ASSERT_TRUE(p);
    used += p->maxLen + 14;
  }
  for (const auto& e : d.List(dir::ListKind::Rsa).entries) {
    const auto k = dir::DecodeRsaEntry(e.element);
    ASSERT_TRUE(k);
    const long g = static_cast<long>(k->keySize / 8) * 2;
    used += g + 68 + ((k->keyType == 2 || k->keyType == 16) ? g + 28 : 0);
  }
  for (const auto& k : perso.keys)
    if (!k.certificate.empty()) used += static_cast<long>(k.certificate.size()) + 16;
  if (perso.caCertFid != 0) used += static_cast<long>(perso.caCertificate.size()) + 16;
  for (const auto& x : profile.data) used += static_cast<long>(x.value.size()) + 16;
  used += 46 * static_cast<long>(profile.des3.size());
  CSlots s;
  const DWORD h = Open(s);
  DWORD free = 0;
  // A PIN-protected data object's size cannot be had before the PIN.
  EXPECT_EQ(s.get_FreeMemory(h, &free), -1);
  const std::string pin(profile.userPin.begin(), profile.userPin.end());
  ASSERT_EQ(s.WithToken(h, [&](CToken& t) { return t.Verify(0x10, Bytes(pin.begin(), pin.end())); }), 0);
  ASSERT_EQ(s.get_FreeMemory(h, &free), 0);
  EXPECT_EQ(static_cast<long>(free), 64 * 1000 - static_cast<long>(profile.directorySize) - used);
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_F(SlotsToken, FreeMemoryOfAVersion1Card) {
  VirtualCard card(*s_bed, reader, Personalise("free1", "m410-v1"));
  // The PINs and the key pair from the directory's sections (items by key),
  // the certificate and data objects from what perso wrote; free certificate
  // entries hold no file.
  namespace dir = vexa::kernel::directory;
  dir::DirectoryV1 d;
  ASSERT_EQ(dir::DecodeV1(perso.directory, d), 0);
  long used = 0;
  int pins = 0, keys = 0;
  ASSERT_TRUE(d.Section(dir::kSecSecurity) && d.Section(dir::kSecRsa));
  const auto secEntries = dir::SectionEntries(*d.Section(dir::kSecSecurity));
  const auto rsaEntries = dir::SectionEntries(*d.Section(dir::kSecRsa));
  ASSERT_TRUE(secEntries && rsaEntries);
  for (const auto& e : *secEntries) {
    const auto maxLen = dir::FindItem(e, 0x38, 2);
    ASSERT_TRUE(maxLen && maxLen->size() == 1);
    used += (*maxLen)[0] + 14;
    ++pins;
  }
  for (const auto& e : *rsaEntries) {
    const auto size = dir::FindItem(e, 0x3A, 2);
    const auto type = dir::FindItem(e, 0x3E, 2);
    ASSERT_TRUE(size && type && type->size() == 1);
    long bits = 0;
    for (const BYTE b : *size) bits = bits * 256 + b;
    const long g = bits / 8 * 2;
    used += g + 68 + (((*type)[0] == 2 || (*type)[0] == 16) ? g + 28 : 0);
    ++keys;
  }
  EXPECT_GE(pins, 2);
  EXPECT_EQ(keys, 1);
  for (const auto& k : perso.keys)
    if (!k.certificate.empty()) used += static_cast<long>(k.certificate.size()) + 16;
  if (perso.caCertFid != 0) used += static_cast<long>(perso.caCertificate.size()) + 16;
  for (const auto& x : profile.data) used += static_cast<long>(x.value.size()) + 16;
  CSlots s;
  const DWORD h = Open(s);
  const std::string pin(profile.userPin.begin(), profile.userPin.end());
  ASSERT_EQ(s.WithToken(h, [&](CToken& t) { return t.Verify(0x10, Bytes(pin.begin(), pin.end())); }), 0);
  DWORD free = 0;
  ASSERT_EQ(s.get_FreeMemory(h, &free), 0);
  EXPECT_EQ(static_cast<long>(free), 32000 - static_cast<long>(profile.directorySize) - used);
  EXPECT_EQ(s.UnloadSlots(), 0);
}

// ---- the write-back at close ----

// How the close meets a card that is out: pulled in the middle of the
// directory's UPDATE BINARY of a table release, or already out when a token
// (another process's, not watched by a slot) is closed.
enum class Road { PulledAtWrite, OutBeforeClose };
// What the person does at the first box: put the same card back and retry,
// put it back and cancel, or put another card in and retry (then cancel at
// the box that says it is not the same card).
enum class Person { SameCardRetry, SameCardCancel, OtherCardRetry };

struct CloseCase {
  Road road;
  Person person;
};

class CloseWriteBack : public SlotsToken, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseWriteBack, APulledCardIsAskedForAndWrittenOnlyWhenItComesBack) {
  const CloseCase c = GetParam();
  Boxes boxes = ScriptedBoxes();
  const std::string image = Personalise("closing", "m440-v2", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  const std::string otherImage = s_bed->Dir() + "/other.img";
  {
    auto other = card_engine::EngineProfile("m440-v2");
    other.serial = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    vexa::vcard::PersonaliseCard(otherImage, other);
  }
  const std::string before = profile.label;
  auto card = std::make_unique<VirtualCard>(*s_bed, reader, image);
  std::unique_ptr<VirtualCard> otherCard;

  CSlots s;
  std::unique_ptr<CToken> token;
  std::future<void> closed;
  if (c.road == Road::PulledAtWrite) {
    card->InsertPullingOutOn(0xD6);
    const DWORD h = Open(s);
    ASSERT_EQ(SetLabel(s, h, "Written at close"), 0);
    closed = std::async(std::launch::async, [&] { EXPECT_EQ(s.UnloadSlots(), 0); });
  } else {
    token = std::make_unique<CToken>(0x77, reader);
    ASSERT_EQ(token->OpenToken(), 0);
    ASSERT_EQ(token->AttachAID(kEngineAid, kGdoPath), 0);
    const std::string l = "Written at close";
    ASSERT_TRUE(vexa::kernel::binding::SetDirectoryLabel(0x77, Bytes(l.begin(), l.end())));
    std::vector<BYTE> uid;
    ASSERT_EQ(token->GetUID(uid), 0);
    card->Remove();
    closed = std::async(std::launch::async, [&, uid] { EXPECT_EQ(token->CloseToken(uid, FALSE), 0); });
  }

  // The first box asks for the card; nothing is written while it is up.
  EXPECT_EQ(boxes.Wait(0), vexa::promptstr::kReinsertToUpdate);
  card->Remove();
  card->ClearLog();
  if (c.person == Person::OtherCardRetry) {
    otherCard = std::make_unique<VirtualCard>(*s_bed, reader, otherImage);
    otherCard->ClearLog();
  } else {
    card->Insert();
  }
  boxes.Answer(0, c.person == Person::SameCardCancel ? "cancel" : "retry");
  if (c.person == Person::OtherCardRetry) {
    EXPECT_EQ(boxes.Wait(1), vexa::promptstr::kNotSameCard);
    boxes.Answer(1, "cancel");
  }
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the close ends";
  closed.get();
  token.reset();

  const bool written = c.person == Person::SameCardRetry;
  EXPECT_EQ(boxes.Count(), c.person == Person::OtherCardRetry ? 2 : 1);
  if (otherCard) {
    EXPECT_EQ(Count(*otherCard, {0x00, 0xD6}), 0) << "nothing is written to another card";
    otherCard.reset();
    card->Insert();
  } else {
    EXPECT_EQ(Count(*card, {0x00, 0xD6}) > 0, written);
  }
  if (!written) {
    EXPECT_NE(env->TraceText().find("not written"), std::string::npos);
  }
  EXPECT_EQ(LabelAfterReload(), written ? "Written at close" : before) << "the next load";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseWriteBack,
    ::testing::Values(CloseCase{Road::PulledAtWrite, Person::SameCardRetry},
                      CloseCase{Road::PulledAtWrite, Person::SameCardCancel},
                      CloseCase{Road::PulledAtWrite, Person::OtherCardRetry},
                      CloseCase{Road::OutBeforeClose, Person::SameCardRetry},
                      CloseCase{Road::OutBeforeClose, Person::SameCardCancel},
                      CloseCase{Road::OutBeforeClose, Person::OtherCardRetry}),
    [](const auto& info) {
      std::string n = info.param.road == Road::PulledAtWrite ? "PulledAtWrite" : "OutBeforeClose";
      n += info.param.person == Person::SameCardRetry    ? "_SameCardRetry"
           : info.param.person == Person::SameCardCancel ? "_SameCardCancel"
                                                         : "_OtherCardRetry";
      return n;
    });

TEST_F(SlotsToken, WithoutAPromptProgramTheCloseEndsAndWritesNothing) {
  UsePrompt((env->Dir() / "no-such-program").string());
  VirtualCard card(*s_bed, reader, Personalise("noprompt", "m440-v2"));
  card.InsertPullingOutOn(0xD6);
  CSlots s;
  const DWORD h = Open(s);
  ASSERT_EQ(SetLabel(s, h, "Never written"), 0);
  auto closed = std::async(std::launch::async, [&] { EXPECT_EQ(s.UnloadSlots(), 0); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no hang";
  closed.get();
  card.Remove();
  card.Insert();
  EXPECT_EQ(LabelAfterReload(), profile.label);
}

TEST_F(SlotsToken, ARemovalDrivenCloseShowsNoBox) {
  Boxes boxes = ScriptedBoxes();
  VirtualCard card(*s_bed, reader, Personalise("removal", "m440-v2"));
  CSlots s;
  const DWORD h = Open(s);
  ASSERT_EQ(SetLabel(s, h, "Lost with the card"), 0);
  card.Remove();
  ASSERT_TRUE(WaitFor([&] { return vexa::kernel::binding::LoadedCount(h) == 0; })) << "the removal closed the token";
  EXPECT_EQ(boxes.Count(), 0);
  card.Insert();
  EXPECT_EQ(s.UnloadSlots(), 0);
  EXPECT_EQ(boxes.Count(), 0);
  EXPECT_EQ(LabelAfterReload(), profile.label) << "the change left with the card";
}

}  // namespace
