// Match-on-card through the engine against virtual biometric cards (M4.10 and
// M4.40) in a private pcscd, with the simulated fingerprint sensor (its
// control file says which finger lies on it) and the scripted prompt program
// (verification dialog and enrolment wizard):
//   - a finger enrolled through the wizard: the card's log holds the record and
//     the reference's three parts, and the record reads back as the template;
//   - that finger verifies and a card key then signs (checked with OpenSSL);
//     another finger is refused with the tries going down, then blocked, and
//     the right finger is refused too;
//   - cancel, the card pulled while the dialog waits, a second verification
//     meanwhile, and a template too long for the record;
//   - the token's match-on-card flag, found with one SELECT on a plain card.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "card_engine.h"
#include "card_suite.h"
#include "rsa_check.h"
#include "vexa/bio/biometric_info.h"
#include "vexa/bio/raw_data.h"
#include "vexa/card/tavrix_m410.h"
#include "vexa/kernel/moc.h"
#include "vexa/kernel/secobjs.h"
#include "vexa/kernel/slots.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/sysstring.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

namespace {

using card_engine::Bytes;
using vexa::testbed::VirtualCard;

// A SHA-1 DigestInfo of a message (what a signature of it signs).
const Bytes kDigestInfo = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05,
                           0x00, 0x04, 0x14, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                           0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05};
const long kRemoved = ToKernelStatus(static_cast<long>(SCARD_W_REMOVED_CARD));
const long kBlocked = -0x6983;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Moc : public card_engine::CardSuite<::testing::TestWithParam<const char*>> {
 protected:
  void SetUp() override {
    CardSuite::SetUp();
    CMoc::ForgetFinger();
    profile = card_engine::EngineProfile(GetParam());
    profile.keys.resize(1);
    profile.bio.application = true;
    image = s_bed->Dir() + "/moc.img";
    script = s_bed->Dir() + "/prompt.script";
    control = s_bed->Dir() + "/biosim.control";
    std::filesystem::remove(script);
    std::filesystem::remove(script + ".log");
    Control("finger = none\n");
    setenv("VEXA_PROMPT_SCRIPT", script.c_str(), 1);
    setenv("VEXA_BIOSIM_CONTROL", control.c_str(), 1);
    setenv("VEXA_BIOSIM_SO", VEXA_BIOSIM_SO, 1);
    std::ofstream(env->Dir() / "registry.reg", std::ios::app)
        << "\"Prompt\"=\"" << VEXA_SCRIPTED_PROMPT << "\"\n"
        << "\"PromptTimeout\"=dword:0000003c\n"
        << "\"BioMatchLibrary\"=\"" << VEXA_BIOSIM_SO << "\"\n";
  }
  void TearDown() override {
    unsetenv("VEXA_PROMPT_SCRIPT");
    unsetenv("VEXA_BIOSIM_CONTROL");
    CardSuite::TearDown();
  }

  void Personalise() { perso = vexa::vcard::PersonaliseCard(image, profile); }
  // What lies on the sensor (written whole, then renamed).
  void Control(const std::string& text) {
    std::ofstream(control + ".tmp") << text;
    std::filesystem::rename(control + ".tmp", control);
  }
  void Finger(int n) { Control("person = default\nfinger = " + std::to_string(n) + "\nquality = 100\n"); }
  void Script(const std::vector<std::string>& lines) {
    std::ofstream out(script, std::ios::app);
    for (const auto& l : lines) out << l << "\n";
  }
  std::string PromptLog() const { return ReadAll(script + ".log"); }
  // Waits (bounded) until the prompt's log holds text (at least times times).
  bool WaitForPrompt(const std::string& text, int times = 1) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      const std::string log = PromptLog();
      int n = 0;
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      if (n >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A card connection of the test's own, for a CMoc.
  std::shared_ptr<CTavrixM4> Connect() {
    auto c = std::make_shared<CTavrixM410>();
    EXPECT_TRUE(c->InitRM());
    EXPECT_EQ(c->Connect(reader.c_str()), 0);
    return c;
  }
  static long VerifyEx(CMoc& moc) {
    unsigned long refs[2] = {1, 2};
    char t1[] = "reader", t2[] = "token";
    return moc.VerifyFingerEx(refs, 2, t1, t2, -1);
  }

  // A PKCS #1 signature of kDigestInfo with the card's key, on a connection of
  // its own (as the engine's token signs).
  long Sign(Bytes& sig) {
    CToken token(1, reader);
    if (const long r = token.OpenToken()) return r;
    if (const long r = token.SelectAID(profile.aid)) return r;
    const auto& k = perso.keys.at(0);
    const BYTE id[2] = {static_cast<BYTE>(k.dfFid >> 8), static_cast<BYTE>(k.dfFid)};
    CToken::Location loc;
    loc.objAid = profile.aid;
    if (const long r = token.SelectKeyFolder(loc, id)) return r;
    sig.clear();
    return token.UseKey(6, 1, CToken::KEY_PRIVATE, 3, k.privateRef, k.bits / 8, kDigestInfo, sig);
  }

  std::string image, script, control;
  vexa::vcard::CardProfile profile;
  vexa::vcard::PersoResult perso;
};

// The commands of the log that start with head.
std::vector<Bytes> Sent(const VirtualCard& card, const Bytes& head) {
  std::vector<Bytes> out;
  for (const auto& e : card.Log())
    if (e.command.size() >= head.size() && std::equal(head.begin(), head.end(), e.command.begin()))
      out.push_back(e.command);
  return out;
}

TEST_P(Moc, EnrolledFingerVerifiesAndSignsOtherFingerCountsDownToBlocked) {
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  auto conn = Connect();
  CMoc moc(conn);
  ASSERT_FALSE(moc.IsBiometricCard(1)) << "no finger enrolled yet";

  // Enrol finger 1 of the default person through the wizard.
  Script({"enrol-ok default 1"});
  card.ClearLog();
  ASSERT_EQ(moc.EnrollFinger(1, -1), 0) << PromptLog() << card_engine::Dump(card.Log());
  const auto records = Sent(card, {0x00, 0xE2, 0x00, 0x00});
  ASSERT_EQ(records.size(), 1u) << card_engine::Dump(card.Log());
  const Bytes& rec = records[0];
  ASSERT_GE(rec.size(), 10u);
  const Bytes record(rec.begin() + 5, rec.end());
  EXPECT_EQ(record[0], 0x01);
  EXPECT_EQ(record[1] + 2u, record.size()) << "01, L + 3, 7F 60 L value";
  EXPECT_EQ(record[2], 0x7F);
  EXPECT_EQ(record[3], 0x60);
  EXPECT_EQ(record[4] + 5u, record.size());
  const auto parts = Sent(card, {0x00, 0xDA, 0x01, 0x6E});
  ASSERT_EQ(parts.size(), 3u) << card_engine::Dump(card.Log());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& p = parts[i];
    ASSERT_GE(p.size(), 5u + 14u);
    EXPECT_EQ(Bytes(p.begin() + 5, p.begin() + 9), (Bytes{0x83, 0x02, static_cast<BYTE>(i), 0x01}))
        << "object class = the part's index, reference 1";
    EXPECT_EQ(p[9], 0x85);
    EXPECT_EQ(p[11], i == 2 ? 0x03 : 0x23) << "the last flag on the last part only";
    EXPECT_EQ(p[13], 0x20) << "device byte";
  }
  // The first part starts with the configuration data (BioMatch level 3).
  const Bytes cfg = {0x00, 0x03, 0x01, 0xBE, 0x00, 0x00};
  const Bytes& p0 = parts[0];
  auto at = std::search(p0.begin(), p0.end(), cfg.begin(), cfg.end());
  EXPECT_NE(at, p0.end()) << "configuration data in part 0";

  // The record reads back as the template written.
  BiometricInfo* infoRaw = nullptr;
  ASSERT_EQ(moc.ReadBioInfo(&infoRaw, 1), 0);
  std::unique_ptr<BiometricInfo> info(infoRaw);
  RawData* encRaw = nullptr;
  EXPECT_GE(info->toRawData(&encRaw), 0);
  std::unique_ptr<RawData> enc(encRaw);
  ASSERT_TRUE(enc);
  EXPECT_EQ(Bytes(enc->getData(), enc->getData() + enc->getLen()), Bytes(record.begin() + 2, record.end()));
  EXPECT_TRUE(moc.IsBiometricCard(1));

  // No key use before a verification.
  Bytes sig;
  EXPECT_NE(Sign(sig), 0) << "the key needs the user's verification";

  // Finger 1 on the sensor: verified, and the key signs.
  Finger(1);
  Script({"finger-wait"});
  card.ClearLog();
  ASSERT_EQ(VerifyEx(moc), 0) << PromptLog();
  const auto verifies = Sent(card, {0x10, 0x20, 0x00, 0x81});
  EXPECT_EQ(verifies.size(), 7u) << "seven chained parts";
  EXPECT_EQ(Sent(card, {0x00, 0x20, 0x00, 0x81}).size(), 1u) << "and the last one";
  EXPECT_NE(PromptLog().find("finger-status"), std::string::npos) << "status texts reached the dialog";
  ASSERT_EQ(Sign(sig), 0);
  auto pub = rsa_check::PublicKey(perso.keys[0].modulus, perso.keys[0].exponent);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(rsa_check::VerifyPkcs1(pub.get(), kDigestInfo, sig));

  // Finger 2: refused with the tries counting down, then blocked (a missing
  // script line keeps the dialog waiting for the finger).
  Finger(2);
  card.ClearLog();
  long rc = 0;
  int refused = 0;
  for (; refused < 20 && (rc = VerifyEx(moc)) == CObjDefs::ERR_PIN_WRONG; ++refused) {
  }
  EXPECT_EQ(rc, kBlocked);
  EXPECT_GE(refused, 1);
  Bytes answers;
  for (const auto& e : card.Log())
    if (e.command.size() >= 4 && e.command[0] == 0x00 && e.command[1] == 0x20 && e.response.size() >= 2)
      answers.push_back(e.response[e.response.size() - 1]);
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(refused) + 1) << card_engine::Dump(card.Log());
  for (int i = 0; i < refused; ++i) {
    EXPECT_EQ(answers[static_cast<std::size_t>(i)] & 0xF0, 0xC0);
    if (i > 0) {
      EXPECT_EQ(answers[static_cast<std::size_t>(i)] + 1, answers[static_cast<std::size_t>(i) - 1]) << "one try less";
    }
  }
  EXPECT_EQ(answers.back(), 0x83);
  Finger(1);
  EXPECT_EQ(VerifyEx(moc), kBlocked) << "blocked: the right finger too";
}

TEST_P(Moc, CancelPulledCardAndASecondVerification) {
  profile.bio.fingers.push_back({});  // finger 0 of the default person as reference 1
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  {
    auto conn = Connect();
    CMoc moc(conn);
    Script({"finger-cancel"});
    EXPECT_EQ(VerifyEx(moc), CObjDefs::ERR_CANCELLED);
  }
  // The dialog waits for a finger that never comes; meanwhile a second
  // verification is refused, and the card leaves: the first ends with the
  // removal error.
  Script({"finger-wait"});
  auto conn = Connect();
  auto first = std::async(std::launch::async, [&] {
    CMoc moc(conn);
    return VerifyEx(moc);
  });
  ASSERT_TRUE(WaitForPrompt("finger-open", 2)) << PromptLog();  // the cancelled dialog's, then this one's
  {
    auto other = Connect();
    CMoc moc(other);
    EXPECT_EQ(VerifyEx(moc), CObjDefs::ERR_BUSY);
  }
  card.Remove();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get(), kRemoved);
  EXPECT_NE(PromptLog().find("finger-close"), std::string::npos) << "the dialog was taken down";
}

// The record 01, L + 3, 7F 60 L, value is read back in one short answer (253
// data bytes and the status): a value of 248 bytes is the longest that is
// written and reads back; longer ones are refused before anything reaches the
// card.
TEST_P(Moc, ATemplateTooLongForTheRecordIsRefusedBeforeAnythingIsSent) {
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  auto conn = Connect();
  CMoc moc(conn);
  ASSERT_EQ(CMoc::kMaxTemplateValue, 248u);
  struct Case {
    long propLen;  // proprietary data
    long valueLen;  // the template value it gives
    long result;
  };
  const Case cases[] = {
      {236, 248, 0},
      {237, 249, CObjDefs::ERR_INVALID_PARAMETER},
      {238, 250, CObjDefs::ERR_INVALID_PARAMETER},
      {239, 251, CObjDefs::ERR_INVALID_PARAMETER},
      {240, 252, CObjDefs::ERR_INVALID_PARAMETER},
      {241, 253, CObjDefs::ERR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.propLen);
    BiometricInfo info;
    ASSERT_EQ(info.setAlgorithmId(0x20), 0);
    ASSERT_EQ(info.setVersion(1), 0);
    const std::vector<unsigned char> prop(static_cast<std::size_t>(c.propLen), 0x5A);
    ASSERT_EQ(info.setPropData(c.propLen, prop.data()), 0);
    RawData* v = nullptr;
    ASSERT_EQ(info.getValue(&v), 0);
    std::unique_ptr<RawData> value(v);
    ASSERT_TRUE(value);
    ASSERT_EQ(value->getLen(), c.valueLen);
    card.ClearLog();
    EXPECT_EQ(moc.WriteBioInfo(&info, 2), c.result) << card_engine::Dump(card.Log());
    if (c.result != 0) {
      EXPECT_TRUE(card.Log().empty()) << card_engine::Dump(card.Log());
      continue;
    }
    BiometricInfo* backRaw = nullptr;
    card.ClearLog();
    ASSERT_EQ(moc.ReadBioInfo(&backRaw, 2), 0) << card_engine::Dump(card.Log());
    std::unique_ptr<BiometricInfo> back(backRaw);
    ASSERT_TRUE(back);
    RawData* bv = nullptr;
    ASSERT_EQ(back->getValue(&bv), 0);
    std::unique_ptr<RawData> backValue(bv);
    ASSERT_TRUE(backValue);
    EXPECT_EQ(Bytes(backValue->getData(), backValue->getData() + backValue->getLen()),
              Bytes(value->getData(), value->getData() + value->getLen()));
  }
}

TEST_P(Moc, TheTokenKnowsABiometricCardAndAPlainCardCostsOneSelect) {
  profile.bio.fingers.push_back({});
  int opens = 0;
  for (const bool bio : {true, false}) {
    SCOPED_TRACE(bio);
    profile.bio.application = bio;
    if (!bio) profile.bio.fingers.clear();
    Personalise();
    VirtualCard card(*s_bed, reader, image);
    card.ClearLog();
    CSlots s;
    const DWORD h = card_engine::OpenSlot(s, reader);
    ASSERT_NE(h, 0u);
    BOOL on = !bio;
    s.put_SlotHandle(h);
    EXPECT_EQ(s.IsFingerEnabled(&on), 0);
    EXPECT_EQ(on != FALSE, bio);
    // Each opening of the token asks once by name, and on a plain card no
    // more: as many selections by name as on the biometric card.
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x04, 0x05, 0x04, 0x02, 0x00};
    const int byName = card_engine::Count(card, select);
    const int finger = card_engine::Count(card, {0x00, 0xA4, 0x00, 0x00, 0x02, 0xF0, 0x01});
    if (bio) {
      opens = byName;
      EXPECT_GE(byName, 1);
      EXPECT_EQ(finger, byName) << card_engine::Dump(card.Log());
    } else {
      EXPECT_EQ(byName, opens) << card_engine::Dump(card.Log());
      EXPECT_EQ(finger, 0);
    }
    EXPECT_EQ(s.UnloadSlots(), 0);
  }
}

TEST_P(Moc, TheFingerChoiceIsRememberedAndWrittenBothWays) {
  profile.bio.fingers.push_back({});  // reference 1: finger 0
  vexa::vcard::BioFingerSpec second;
  second.ref = 2;
  second.finger = 3;
  profile.bio.fingers.push_back(second);
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  auto conn = Connect();
  const std::string registry = (env->Dir() / "registry.reg").string();
  auto keyFinger = [&] {
    const std::string r = ReadAll(registry);
    const auto at = r.find("\"KeyFinger\"=dword:");
    return at == std::string::npos ? std::string("none") : r.substr(at + 18, 8);
  };

  // The person chooses the other finger in the dialog, then puts it on the
  // sensor: verification restarts with it.
  auto changeTo = [&](int choice, int finger) {
    Control("finger = none\n");
    Script({"finger-change " + std::to_string(choice)});
    auto r = std::async(std::launch::async, [&] {
      CMoc moc(conn);
      return VerifyEx(moc);
    });
    EXPECT_TRUE(WaitForPrompt("finger-sent finger=" + std::to_string(choice))) << PromptLog();
    Finger(finger);
    if (r.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return -1L;
    return r.get();
  };
  ASSERT_EQ(changeTo(1, 3), 0) << PromptLog();
  EXPECT_EQ(CMoc::RememberedFinger(), 1);
  EXPECT_EQ(keyFinger(), "00000001") << ReadAll(registry);
  // The choice lives in the process: with the registry's copy gone the next
  // dialog still offers the second finger first.
  {
    std::string r = ReadAll(registry);
    r.erase(r.find("\"KeyFinger\""), r.find('\n', r.find("\"KeyFinger\"")) - r.find("\"KeyFinger\"") + 1);
    std::ofstream(registry, std::ios::trunc) << r;
  }
  Script({"finger-wait"});
  {
    CMoc moc(conn);
    ASSERT_EQ(VerifyEx(moc), 0) << PromptLog();
  }
  EXPECT_NE(PromptLog().rfind("finger-open default=1"), std::string::npos) << PromptLog();
  // One reference given (a one-entry array) while the second finger is the
  // default: only that reference is used.
  auto one = std::make_unique<unsigned long[]>(1);
  one[0] = 1;
  char t1[] = "r", t2[] = "t";
  Finger(0);
  Script({"finger-wait"});
  {
    CMoc moc(conn);
    EXPECT_EQ(moc.VerifyFingerEx(one.get(), 1, t1, t2, -1), 0) << PromptLog();
  }
  // Back to the first finger: written too.
  ASSERT_EQ(changeTo(0, 0), 0) << PromptLog();
  EXPECT_EQ(CMoc::RememberedFinger(), 0);
  EXPECT_EQ(keyFinger(), "00000000");
}

TEST_P(Moc, AWorkerThatFailsEndsTheDialog) {
  profile.bio.fingers.push_back({});  // only the first finger
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  auto conn = Connect();
  CMoc moc(conn);
  Control("finger = none\n");  // the first finger's worker waits for the finger
  Script({"finger-change 1"});  // the second finger has no record on the card
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(VerifyEx(moc), -0x6A82) << PromptLog();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_NE(PromptLog().find("finger-close"), std::string::npos);
  CMoc::ForgetFinger();
}

TEST_P(Moc, TheReaderCountsAsConnectedOnlyWithTheLibraryAndASensor) {
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  auto conn = Connect();
  {
    CMoc moc(conn);
    EXPECT_TRUE(moc.IsBioReaderConnect());
  }
  Control("finger = none\nsensors = 0\n");
  {
    CMoc moc(conn);
    EXPECT_FALSE(moc.IsBioReaderConnect()) << "no sensor";
  }
  Control("finger = none\n");
  std::ofstream(env->Dir() / "registry.reg", std::ios::app)
      << "\"BioMatchLibrary\"=\"" << s_bed->Dir() << "/no-such-library.so\"\n";
  {
    CMoc moc(conn);
    EXPECT_FALSE(moc.IsBioReaderConnect()) << "no library";
  }
}

// The engine's fingerprint login: while its dialog waits for the finger the
// slot answers other callers (no engine lock is held across the dialog); the
// finger then put on the sensor verifies.
TEST_P(Moc, ShowLoginExHoldsNoSlotLockAcrossTheDialog) {
  profile.bio.fingers.push_back({});
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = card_engine::OpenSlot(s, reader);
  ASSERT_NE(h, 0u);
  CSecurityObjs pin;
  pin.put_SlotHandle(h);
  const std::u16string label = u"PIN";
  BSTR l = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(label.data()), static_cast<UINT>(label.size()));
  pin.put_Label(l);
  SysFreeString(l);
  pin.put_FindCriteria(CSecurityObjs::FIND_BY_SLOT | CSecurityObjs::FIND_BY_LABEL);
  long index = 0;
  DWORD obj = 0;
  if (pin.Find(&index, &obj) != 0 || obj == 0) GTEST_SKIP() << "the attach loads no PIN objects";
  Script({"finger-wait"});
  auto login = std::async(std::launch::async, [&] {
    CSecurityObjs so;
    so.put_hHandle(obj);
    BSTR none = nullptr;
    const long rc = so.ShowLoginEx(0, &none, 0);
    SysFreeString(none);
    return rc;
  });
  ASSERT_TRUE(WaitForPrompt("finger-open")) << PromptLog();
  auto other = std::async(std::launch::async, [&] {
    CSlots t;
    t.put_SlotHandle(h);
    BOOL on = FALSE;
    const long rc = t.IsFingerEnabled(&on);
    return rc == 0 && on != FALSE;
  });
  const bool answered = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the slot waited for the dialog";
  Finger(0);
  ASSERT_EQ(login.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(login.get(), 0) << PromptLog();
  if (answered) {
    EXPECT_TRUE(other.get());
  }
  EXPECT_NE(PromptLog().find(reader + " \\ "), std::string::npos) << "the reader name in the dialog's text";
  EXPECT_EQ(s.UnloadSlots(), 0);
}

// A package of another card OS version is not loaded: 0, and the card sees
// nothing but version queries; the card's own package is.
TEST_P(Moc, APackageLoadsOnlyOnItsOwnCardVersion) {
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  auto conn = Connect();
  CMoc moc(conn);
  const bool m410 = std::string(GetParam()) == "m410-v2";
  struct Case {
    const char* name;
    long (CMoc::*load)();
    bool skip;  // the package of this card's version
  };
  const Case cases[] = {
      {"MoC 4.01", &CMoc::LoadMoCPackage401, false},
      {"MoC 4.01a", &CMoc::LoadMoCPackage401a, false},
      {"MoC 4.10", &CMoc::LoadMoCPackage410, m410},
      {"MoC 4.20", &CMoc::LoadMoCPackage420, !m410},
      {"chaining 4.01", &CMoc::LoadChainingPackage401, false},
      {"chaining 4.01a", &CMoc::LoadChainingPackage401a, false},
  };
  for (const Case& c : cases) {
    if (c.skip) continue;
    SCOPED_TRACE(c.name);
    card.ClearLog();
    EXPECT_EQ((moc.*c.load)(), 0);
    for (const auto& e : card.Log())
      EXPECT_EQ(Bytes(e.command.begin(), e.command.begin() + 3), (Bytes{0x00, 0xCA, 0x01})) << card_engine::Dump(card.Log());
  }
  // The card's own package: the code file CF14 of the package's size created
  // in the MF, written whole, then loaded with its parameter block.
  card.ClearLog();
  ASSERT_EQ(m410 ? moc.LoadMoCPackage410() : moc.LoadMoCPackage420(), 0) << card_engine::Dump(card.Log());
  const std::size_t size = m410 ? 1210 : 20, params = m410 ? 38 : 16;
  const auto creates = Sent(card, {0x00, 0xE0, 0x00, 0x00});
  ASSERT_EQ(creates.size(), 1u);
  const Bytes fid = {0x83, 0x02, 0xCF, 0x14};
  EXPECT_NE(std::search(creates[0].begin(), creates[0].end(), fid.begin(), fid.end()), creates[0].end());
  EXPECT_EQ(card_engine::Written(card.Log()).size(), size);
  const auto loads = Sent(card, {0x84, 0x20, 0x00, 0x00});
  ASSERT_EQ(loads.size(), 1u) << card_engine::Dump(card.Log());
  EXPECT_EQ(loads[0].size(), 5 + params);
}

// The verification without a finger choice: the given reference's finger
// verifies (the chained parts reach that reference); another finger is the
// wrong-PIN result with the card's tries going down by one.
TEST_P(Moc, VerifyFingerChecksTheGivenReference) {
  profile.bio.fingers.push_back({});  // reference 1: finger 0 of the default person
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  auto conn = Connect();
  CMoc moc(conn);
  struct Case {
    int finger;
    long result;
  };
  for (const Case& c : {Case{0, 0}, Case{1, CObjDefs::ERR_PIN_WRONG}}) {
    SCOPED_TRACE(c.finger);
    Finger(c.finger);
    Script({"finger-wait"});
    card.ClearLog();
    EXPECT_EQ(moc.VerifyFinger(1, -1), c.result) << PromptLog();
    EXPECT_EQ(Sent(card, {0x10, 0x20, 0x00, 0x81}).size(), 7u) << card_engine::Dump(card.Log());
    const auto last = Sent(card, {0x00, 0x20, 0x00, 0x81});
    ASSERT_EQ(last.size(), 1u);
    for (const auto& e : card.Log()) {
      if (e.command.size() < 4 || e.command[0] != 0x00 || e.command[1] != 0x20 || e.response.size() < 2) continue;
      const BYTE sw1 = e.response[e.response.size() - 2], sw2 = e.response[e.response.size() - 1];
      if (c.result == 0) {
        EXPECT_EQ(sw1, 0x90);
      } else {
        EXPECT_EQ(sw1, 0x63);
        EXPECT_EQ(sw2, 0xC2) << "three tries, one used";
      }
    }
  }
  EXPECT_NE(PromptLog().find("finger-close"), std::string::npos) << "the dialog was taken down";
}

// The verification without a finger choice ends when the person cancels its
// dialog and when the card leaves the reader, while no finger ever comes.
TEST_P(Moc, VerifyFingerEndsOnCancelAndOnThePulledCard) {
  profile.bio.fingers.push_back({});  // reference 1: finger 0 of the default person
  Personalise();
  VirtualCard card(*s_bed, reader, image);
  auto conn = Connect();
  Control("finger = none\n");
  // Runs VerifyFinger(1); act once the dialog is open. A verification still
  // running after the bound is ended by the right finger, so that a failure
  // never hangs the test.
  auto verify = [&](const std::function<void()>& act, int opens) {
    auto r = std::async(std::launch::async, [&] {
      CMoc moc(conn);
      return moc.VerifyFinger(1, -1);
    });
    EXPECT_TRUE(WaitForPrompt("finger-open", opens)) << PromptLog();
    act();
    if (r.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the verification did not end: " << PromptLog();
      Finger(0);
    }
    return r.get();
  };
  Script({"finger-cancel"});
  EXPECT_EQ(verify([] {}, 1), CObjDefs::ERR_CANCELLED) << PromptLog();
  EXPECT_TRUE(Sent(card, {0x10, 0x20, 0x00, 0x81}).empty()) << "nothing verified";
  Script({"finger-wait"});
  EXPECT_EQ(verify([&] { card.Remove(); }, 2), kRemoved) << PromptLog();
  EXPECT_TRUE(WaitForPrompt("finger-close", 2)) << "the dialog was taken down: " << PromptLog();
}

INSTANTIATE_TEST_SUITE_P(Cards, Moc, ::testing::Values("m410-v2", "m440-v2"));

}  // namespace
