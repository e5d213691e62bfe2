// Match-on-card over the real pcscd: the card access library's own commands
// write a finger (record file, record, the three Init_PINex parts) onto a
// virtual M4.40 card and verify it with cmdVERIFYSMOC; the card's APDU log shows
// what went out. A finger enrolled at personalisation verifies the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vexa/biosim/match_rule.h"
#include "vexa/card/tavrix_m410.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso.h"

namespace {

using Bytes = std::vector<BYTE>;
constexpr unsigned long kPurposeLevel3 = 0x1000E;
const Bytes kLevel3 = {0x00, 0x03, 0x01, 0xBE, 0x00, 0x00};

struct Enrolment {
  Bytes reference = Bytes(VEXA_BIOSIM_REFERENCE_SIZE);
  Bytes proprietary = Bytes(VEXA_BIOSIM_PROPRIETARY_SIZE);
};

Enrolment Enrol(const char* person, int finger) {
  Enrolment e;
  EXPECT_EQ(vexa_biosim_enrolment(person, finger, kPurposeLevel3, e.reference.data(), e.proprietary.data()),
            VEXA_BIOSIM_OK);
  return e;
}

Bytes Capture(const Enrolment& e, const char* person, int finger) {
  Bytes rec(VEXA_BIOSIM_RECORD_SIZE);
  EXPECT_EQ(vexa_biosim_verification_record(person, finger, 100, e.proprietary.data(), e.proprietary.size(),
                                            rec.data()),
            VEXA_BIOSIM_OK);
  return rec;
}

class BioCardBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<vexa::testbed::PcscTestbed>(1); }
  static void TearDownTestSuite() { s_bed.reset(); }
  void TearDown() override {
    m_card.Disconnect();
    m_vcard.reset();
  }

  void StartCard() {
    vexa::vcard::PersoOptions o;
    o.version = "M4.40";
    o.bio.fingers = {vexa::vcard::BioFingerSpec{2, "bob", 4, 3, 3}};
    m_image = s_bed->Dir() + "/bio.img";
    vexa::vcard::CreateCardImage(m_image, o);
    const std::string reader = s_bed->ReaderNames().at(0);
    m_vcard = std::make_unique<vexa::testbed::VirtualCard>(*s_bed, reader, m_image);
    ASSERT_TRUE(m_card.InitRM());
    ASSERT_EQ(m_card.Connect(reader.c_str()), SCARD_S_SUCCESS);
  }
  LONG SelectBio() {
    return m_card.cmdSELECT_FILE(SEL_DF_NAME, vexa::vcard::kBioAid.data(),
                                 static_cast<DWORD>(vexa::vcard::kBioAid.size()));
  }
  Bytes ReadRecord(BYTE n) {
    const BYTE fid[] = {0xF0, n};
    EXPECT_EQ(SelectBio(), 0);
    EXPECT_EQ(m_card.cmdSELECT_FILE(SEL_EF, fid, 2), 0);
    Bytes buf(255);
    DWORD len = static_cast<DWORD>(buf.size());
    EXPECT_EQ(m_card.cmdREAD_RECORD(1, buf.data(), &len), 0);
    buf.resize(std::min<DWORD>(len, 255));
    return buf;
  }
  std::vector<Bytes> Commands() {
    std::vector<Bytes> out;
    for (const auto& e : m_vcard->Log()) out.push_back(e.command);
    m_vcard->ClearLog();
    return out;
  }

  static std::unique_ptr<vexa::testbed::PcscTestbed> s_bed;
  std::string m_image;
  std::unique_ptr<vexa::testbed::VirtualCard> m_vcard;
  CTavrixM410 m_card;
};

std::unique_ptr<vexa::testbed::PcscTestbed> BioCardBed::s_bed;

TEST_F(BioCardBed, EnrolAndVerifyWithTheCardLibrary) {
  StartCard();
  // The personalised finger: its template reads back, a capture of it verifies.
  const Enrolment bob = Enrol("bob", 4);
  EXPECT_EQ(ReadRecord(2), vexa::vcard::BiometricInfoRecord(bob.proprietary));
  ASSERT_EQ(SelectBio(), 0);
  EXPECT_EQ(m_card.cmdVERIFYSMOC(2, Capture(bob, "bob", 4)), 0);
  EXPECT_EQ(m_card.cmdVERIFYSMOC(2, Capture(bob, "alice", 5)), 0x63C2);

  // Finger A written as the engine's enrolment writes it.
  const Enrolment a = Enrol("alice", 3);
  const Bytes record = vexa::vcard::BiometricInfoRecord(a.proprietary);
  const BYTE fid[] = {0xF0, 0x01};
  ASSERT_EQ(SelectBio(), 0);
  Commands();
  ASSERT_EQ(m_card.Create_EF(static_cast<WORD>(record.size()), fid, FILE_RECORD, static_cast<const EFAC410*>(nullptr),
                             nullptr),
            0);
  ASSERT_EQ(m_card.cmdSELECT_FILE(SEL_EF, fid, 2), 0);
  ASSERT_EQ(m_card.cmdAPPEND_RECORD(record.data(), static_cast<DWORD>(record.size())), 0);
  // The three parts: configuration data and the first third of the reference
  // body, then the other thirds; device byte 20, class = the part's index, the
  // last flag on the third.
  const Bytes body(a.reference.begin() + VEXA_BIOSIM_REFERENCE_HEADER_SIZE, a.reference.end());
  Bytes p0 = kLevel3;
  p0.insert(p0.end(), body.begin(), body.begin() + 64);
  const std::vector<Bytes> parts = {p0, Bytes(body.begin() + 64, body.begin() + 128),
                                    Bytes(body.begin() + 128, body.end())};
  for (BYTE i = 0; i < 3; ++i)
    ASSERT_EQ(m_card.Init_PINex(1, parts[i].data(), static_cast<DWORD>(parts[i].size()), 0x20,
                                static_cast<t_OBJCLASS>(i), i == 2),
              0)
        << "part " << int(i);
  // The log: the record file, the record, and the three parts in order.
  const auto written = Commands();
  std::vector<Bytes> creates, appends, pinParts;
  for (const auto& c : written) {
    if (c.size() < 5) continue;
    if (c[1] == 0xE0) creates.push_back(c);
    if (c[1] == 0xE2) appends.push_back(c);
    if (c[1] == 0xDA && c[2] == 0x01 && c[3] == 0x6E) pinParts.push_back(c);
  }
  ASSERT_EQ(creates.size(), 1u);
  ASSERT_EQ(appends.size(), 1u);
  EXPECT_EQ(Bytes(appends[0].begin() + 5, appends[0].end()), record);
  ASSERT_EQ(pinParts.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Bytes& c = pinParts[i];
    ASSERT_GE(c.size(), 5u + 43u);
    EXPECT_EQ(c[5 + 2], i);                      // class = part index
    EXPECT_EQ(c[5 + 3], 0x01);                   // PIN reference
    EXPECT_EQ(c[5 + 6], i == 2 ? 0x03 : 0x23);  // the last flag
    EXPECT_EQ(c[5 + 8], 0x20);                   // device byte
    EXPECT_EQ(Bytes(c.end() - static_cast<long>(parts[i].size()), c.end()), parts[i]);
  }
  EXPECT_EQ(ReadRecord(1), record);

  // Verification: eight parts, finger A verified; finger B refused with the counter going down.
  ASSERT_EQ(SelectBio(), 0);
  Commands();
  EXPECT_EQ(m_card.cmdVERIFYSMOC(1, Capture(a, "alice", 3)), 0);
  const auto verify = Commands();
  ASSERT_EQ(verify.size(), 8u);
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(Bytes(verify[i].begin(), verify[i].begin() + 5),
              (i < 7 ? Bytes{0x10, 0x20, 0x00, 0x81, 0x64} : Bytes{0x00, 0x20, 0x00, 0x81, 0x14}));
  EXPECT_EQ(m_card.cmdVERIFYSMOC(1, Capture(a, "bob", 4)), 0x63CE);  // 15 tries in the parts' option bytes
  EXPECT_EQ(m_card.cmdVERIFYSMOC(1, Capture(a, "alice", 3)), 0);
}

}  // namespace
