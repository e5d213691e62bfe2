// CToken against the real pcscd: connecting, the cached card OS version checks,
// application selection, UID, ATR and closing.
#include <gtest/gtest.h>

#include <PCSC/pcsclite.h>

#include <memory>

#include "card_engine.h"
#include "card_suite.h"
#include "test_slot_env.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso.h"

using slot_test::EngineEnv;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;
using card_engine::Count;

namespace {

// Fixture for CToken against one PC/SC reader from the shared testbed. Each test writes a card
// image for the OS version it needs and plugs it into the fixture's reader.
class CardToken : public card_engine::CardSuite<> {
 protected:

  // The image is named after the version inside the testbed directory, so two calls with the same
  // version write to the same path, and the later call overwrites the earlier image.
  std::string Image(const std::string& version) {
    vexa::vcard::PersoOptions o;
    o.version = version;
    const std::string path = s_bed->Dir() + "/" + version + ".img";
    vexa::vcard::CreateCardImage(path, o);
    return path;
  }

};

}  // namespace

// With nothing in the reader, OpenToken returns the PC/SC removed-card status mapped through
// ToKernelStatus and leaves the token unconnected.
TEST_F(CardToken, EmptyReaderIsNoCard) {
  CToken t(1, reader);
  EXPECT_EQ(t.OpenToken(), ToKernelStatus(SCARD_W_REMOVED_CARD));
  EXPECT_FALSE(t.IsConnected());
}

// Trace of the cache: IsM420 asked first queries the card and caches nothing, so TavrixVersion
// stays 0. IsM42b then caches 43. After that, IsM420 answers true without asking the card. Count
// confirms that all five checks sent 00 CA 01 82 only once.
TEST_F(CardToken, VersionChecksAreCachedAndM420CoversM42b) {
  VirtualCard card(*s_bed, reader, Image("M4.2b"));
  card.ClearLog();
  CToken t(1, reader);
  ASSERT_EQ(t.OpenToken(), 0);
  BOOL is = TRUE;
  ASSERT_EQ(t.IsM420(&is), 0);
  EXPECT_FALSE(is) << "asked of the card: C8 09 is not M4.20";
  EXPECT_EQ(t.TavrixVersion(), 0);
  ASSERT_EQ(t.IsM42b(&is), 0);
  EXPECT_TRUE(is);
  EXPECT_EQ(t.TavrixVersion(), 43);
  ASSERT_EQ(t.IsM420(&is), 0);
  EXPECT_TRUE(is) << "from the cache, M4.2b counts as M4.20";
  ASSERT_EQ(t.IsM440(&is), 0);
  EXPECT_FALSE(is);
  ASSERT_EQ(t.IsM4(&is), 0);
  EXPECT_FALSE(is);
  EXPECT_EQ(Count(card, {0x00, 0xCA, 0x01, 0x82}), 1) << "one version query for the connection";
  // A null out-pointer is rejected before any card or cache lookup.
  EXPECT_EQ(t.IsM420(nullptr), CObjDefs::ERR_INVALID_PARAMETER);
}

// An M3 card answers IsM3 true, but TavrixVersion stays 0 afterwards. GetTokenVersion still
// reports 3.0 from the card.
TEST_F(CardToken, M3IsRecognisedButNeverCached) {
  VirtualCard card(*s_bed, reader, Image("M3"));
  CToken t(1, reader);
  ASSERT_EQ(t.OpenToken(), 0);
  BOOL is = FALSE;
  ASSERT_EQ(t.IsM3(&is), 0);
  EXPECT_TRUE(is);
  EXPECT_EQ(t.TavrixVersion(), 0);
  ASSERT_EQ(t.IsM4(&is), 0);
  EXPECT_FALSE(is);
  long major = 0, minor = 0;
  ASSERT_EQ(t.GetTokenVersion(&major, &minor), 0);
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 0);
}

// The slot handle is kept as given, and the shared block already has its fixed size before
// OpenToken.
TEST_F(CardToken, SelectUidAtrAndClose) {
  VirtualCard card(*s_bed, reader, Image("M4.01"));
  CToken t(3, reader);
  EXPECT_EQ(t.SlotHandle(), 3u);
  EXPECT_EQ(t.SharedData().Size(), CToken::kSharedBlockSize);
  ASSERT_EQ(t.OpenToken(), 0);
  card.ClearLog();
  // With no argument, SelectAID sends exactly one SELECT by name (00 A4 04 00, Lc 9) carrying the
  // configured AID.
  ASSERT_EQ(t.SelectAID(), 0) << "the configured AID";
  EXPECT_EQ(t.CurrentAID(), (std::vector<BYTE>{0xA0, 0x00, 0x00, 0x07, 0x56, 0x45, 0x58, 0x41, 0x01}));
  const auto log = card.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].command, (std::vector<uint8_t>{0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00, 0x07, 0x56,
                                                  0x45, 0x58, 0x41, 0x01}));
  const BYTE missing[] = {0xA0, 0x00, 0x00, 0x00, 0x01};
  // A failed select returns the card's status word negated, yet CurrentAID still records the AID
  // that was asked for.
  EXPECT_EQ(t.SelectAID(missing), -0x6A82);
  EXPECT_EQ(t.CurrentAID(), (std::vector<BYTE>(missing, missing + 5)));

  std::vector<BYTE> uid;
  ASSERT_EQ(t.GetUID(uid), 0);
  EXPECT_EQ(uid, (std::vector<BYTE>{0x05, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  const BYTE atr[] = {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x03, 0x15};
  // IsSameATR compares the whole ATR. Changing one byte (index 11) or passing only a 5-byte prefix
  // both give 0.
  EXPECT_EQ(t.IsSameATR(atr), 1);
  BYTE other[sizeof atr];
  std::copy(std::begin(atr), std::end(atr), other);
  other[11] = 0x04;
  EXPECT_EQ(t.IsSameATR(other), 0);
  EXPECT_EQ(t.IsSameATR(std::span<const BYTE>(atr, 5)), 0);

  const BYTE key[] = {'k'}, v1[] = {1}, v2[] = {2, 3};
  EXPECT_EQ(t.SetTokenAttribute(key, {}), CObjDefs::ERR_NO_ATTRIBUTE_FOUND);
  ASSERT_EQ(t.SetTokenAttribute(key, v1), 0);
  ASSERT_EQ(t.SetTokenAttribute(key, v2), 0);  // replaced in place
  std::vector<BYTE> got;
  ASSERT_EQ(t.GetTokenAttribute(key, got), 0);
  EXPECT_EQ(got, (std::vector<BYTE>{2, 3}));

  // Closing disconnects the token and also empties the attribute store filled above.
  ASSERT_EQ(t.CloseToken(uid, FALSE), 0);
  EXPECT_FALSE(t.IsConnected());
  EXPECT_EQ(t.GetTokenAttribute(key, got), CObjDefs::ERR_NO_ATTRIBUTE_FOUND) << "the store is cleared";
}
