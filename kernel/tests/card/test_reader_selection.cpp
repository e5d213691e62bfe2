// Silent reader selection over the card types that registration writes: with
// DllRegisterServer's card types in a registry file of the test's own, the
// virtual card of every M4 version is found in its reader without a window,
// and a reader holding only a card of another make is never chosen.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_slot_env.h"
#include "vexa/card/card_session.h"
#include "vexa/kernel/registration.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso.h"

using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;

namespace {

class RegisteredSelection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_bed = std::make_unique<PcscTestbed>(1);
    // The engine's registry file (VEXA_REGISTRY) gets the card types.
    s_env = std::make_unique<slot_test::EngineEnv>();
    ASSERT_EQ(DllRegisterServer(), 0);
    // The first reader holds a card no registered type describes.
    vexa::vcard::PersoOptions foreign;
    foreign.atr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x03, 0x00, 0x03, 0x00, 0x00,
                   0x00, 0x00, 0x68};
    vexa::vcard::CreateCardImage(s_bed->Dir() + "/foreign.img", foreign);
    s_foreign = std::make_unique<VirtualCard>(*s_bed, Reader(0), s_bed->Dir() + "/foreign.img");
  }
  static void TearDownTestSuite() {
    s_foreign.reset();
    s_bed.reset();
    s_env.reset();
  }
  static std::string Reader(int i) { return s_bed->ReaderNames().at(static_cast<std::size_t>(i)); }

  static std::unique_ptr<PcscTestbed> s_bed;
  static std::unique_ptr<slot_test::EngineEnv> s_env;
  static std::unique_ptr<VirtualCard> s_foreign;
};
std::unique_ptr<PcscTestbed> RegisteredSelection::s_bed;
std::unique_ptr<slot_test::EngineEnv> RegisteredSelection::s_env;
std::unique_ptr<VirtualCard> RegisteredSelection::s_foreign;

TEST_F(RegisteredSelection, OnlyAForeignCardMeansNoReader) {
  std::string reader = "stale";
  EXPECT_EQ(CCardSession::SmartCardDialog(reader, TRUE), 0);
  EXPECT_EQ(reader, "");
  EXPECT_EQ(CCardSession::GetLastDialogError(), SCARD_E_NO_SMARTCARD);
}

TEST_F(RegisteredSelection, EveryVirtualM4CardIsFoundSilently) {
  struct Row {
    const char* version;
    const char* profile;
  };
  const Row rows[] = {{"M4.0", ""},       {"M4.01", ""},          {"M4.01", "Velmoranta"}, {"M4.01a", ""},
                      {"M4.01a", "Velmoranta"}, {"M4.10", ""},    {"M4.20", ""},           {"M4.20", "VEZ"},
                      {"M4.20", "VEZ2"},  {"M4.2b", ""},          {"M4.2b-0A", ""},        {"M4.40", ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.version) + " " + r.profile);
    vexa::vcard::PersoOptions o;
    o.version = r.version;
    o.atrProfile = r.profile;
    const std::string image = s_bed->Dir() + "/served.img";
    vexa::vcard::CreateCardImage(image, o);
    VirtualCard card(*s_bed, Reader(1), image);
    std::string reader;
    EXPECT_EQ(CCardSession::SmartCardDialog(reader, TRUE), 1);
    EXPECT_EQ(reader, Reader(1));
    EXPECT_EQ(CCardSession::GetLastDialogError(), 0);
  }
}

}  // namespace
