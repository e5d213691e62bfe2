// The secure-messaging primitives against the virtual card through the real
// pcscd: a protected VERIFY put together by hand from the cipher-text form
// (SM_ENC_C) and mkMAC is accepted by the card's own check; the card's
// EXTERNAL AUTHENTICATE accepts a cryptogram of its challenge made with
// mkDESEnc, which mkDESDec turns back into the challenge; GIVE RANDOM reaches
// the card; the plain-text form (SM_SIG_C), which this card does not take, is
// refused with a status word and costs no PIN try.
#include <gtest/gtest.h>

#include "test_tavrix_bed.h"
#include "vexa/card/card_result.h"

using namespace vexa::card::test;

namespace {

const SMFLAGS kSM{1, 1};
const BYTE kUserPin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
const BYTE kWrongPin[] = {'0', '0', '0', '0', '0', '0', '0', '0'};

using CardSmPrimitivesTest = BedTest;

APDU PlainVerify(const BYTE* pin) {
  APDU a;
  a.INS = 0x20;
  a.P2 = 0x90;
  a.Lc = 8;
  a.pData = pin;
  return a;
}

// VERIFY 10 protected by hand: the 87 object from SM_ENC_C, the MAC from mkMAC
// over the card's challenge, the header block and the 87 object.
LONG HandProtectedVerify(CTavrixM410& card, const BYTE* pin) {
  BYTE challenge[8];
  LONG rc = card.GetChallenge(challenge, 8);
  if (rc != 0) return rc;
  APDU enc;
  rc = card.SM_ENC_C(PlainVerify(pin), enc);
  if (rc != 0) return rc;
  Bytes object(enc.pData, enc.pData + enc.Lc);
  Bytes macInput(challenge, challenge + 8);
  const Bytes header = HexBytes("0C 20 00 90 00 00 00 00");
  macInput.insert(macInput.end(), header.begin(), header.end());
  macInput.insert(macInput.end(), object.begin(), object.end());
  BYTE mac[8];
  rc = card.mkMAC(macInput.data(), static_cast<DWORD>(macInput.size()), mac);
  if (rc != 0) return rc;
  Bytes data = object;
  data.push_back(0x8E);
  data.push_back(0x08);
  data.insert(data.end(), mac, mac + 8);
  APDU prot;
  prot.CLA = 0x0C;
  prot.INS = 0x20;
  prot.P2 = 0x90;
  prot.Lc = static_cast<BYTE>(data.size());
  prot.pData = data.data();
  return card.Send(prot, nullptr, nullptr);
}

TEST_F(CardSmPrimitivesTest, HandBuiltProtectedVerifyFromTheCipherTextFormAndMkMacIsAccepted) {
  StartCard("M4.10");
  // One protected command through the library installs the card's session keys.
  ASSERT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8, &kSM), 0);
  // The card deciphers the PIN and checks the MAC: a wrong PIN counts down,
  // the right one passes (so both the cryptogram and the MAC are the card's).
  EXPECT_EQ(HandProtectedVerify(m_card, kWrongPin), 0x63C2);
  EXPECT_EQ(HandProtectedVerify(m_card, kUserPin), 0);
  // The library's own protected form still agrees with the card afterwards.
  EXPECT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8, &kSM), 0);
}

TEST_F(CardSmPrimitivesTest, ExternalAuthenticateTakesTheMkDesEncCryptogramAndMkDesDecReturnsTheChallenge) {
  StartCard("M4.10");
  const Bytes k1 = HexBytes("41 55 54 48 4B 45 59 31");  // the card's default key 02 ("AUTHKEY1")
  const Bytes k2 = HexBytes("41 55 54 48 4B 45 59 32");  // "AUTHKEY2"
  ASSERT_EQ(m_card.initializeKeysSM(k1.data(), k2.data(), k1.data()), 0);
  BYTE challenge[8];
  ASSERT_EQ(m_card.GetChallenge(challenge, 8), 0);
  BYTE crypt[8];
  ASSERT_EQ(m_card.mkDESEnc(challenge, crypt, 8), 0);
  EXPECT_EQ(m_card.cmdEXTERNAL_AUTHENTICATE(0x02, crypt, 8), 0);
  BYTE back[8];
  ASSERT_EQ(m_card.mkDESDec(crypt, back, 8), 0);
  EXPECT_EQ(Bytes(back, back + 8), Bytes(challenge, challenge + 8));

  // A cryptogram under another key is refused.
  ASSERT_EQ(m_card.GetChallenge(challenge, 8), 0);
  ASSERT_EQ(m_card.initializeKeysSM(k2.data(), k1.data(), k2.data()), 0);
  ASSERT_EQ(m_card.mkDESEnc(challenge, crypt, 8), 0);
  EXPECT_EQ(m_card.cmdEXTERNAL_AUTHENTICATE(0x02, crypt, 8), 0x6300);
}

TEST_F(CardSmPrimitivesTest, GiveRandomReachesTheCard) {
  StartCard("M4.10");
  const Bytes rnd = HexBytes("01 23 45 67 89 AB CD EF 10 32 54 76 98 BA DC FE");
  ASSERT_EQ(m_card.GiveRandom(rnd.data(), static_cast<DWORD>(rnd.size())), 0);
  Bytes expected = HexBytes("A0 86 00 00 10");
  expected.insert(expected.end(), rnd.begin(), rnd.end());
  EXPECT_EQ(Commands(), std::vector<Bytes>{expected});
  // More than the card keeps: its status word, not a transmission error.
  const Bytes big(65, 0x5A);
  const LONG rc = m_card.GiveRandom(big.data(), 65);
  EXPECT_EQ(rc, 0x6700);
  EXPECT_TRUE(vexa::card::IsCardStatus(rc));
}

TEST_F(CardSmPrimitivesTest, PlainTextFormIsRefusedByThisCardWithoutAPinTry) {
  StartCard("M4.10");
  ASSERT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8, &kSM), 0);  // session keys installed
  APDU prot;
  ASSERT_EQ(m_card.SM_SIG_C(PlainVerify(kWrongPin), prot), 0);
  const LONG rc = m_card.Send(prot, nullptr, nullptr);
  EXPECT_TRUE(vexa::card::IsCardStatus(rc)) << std::hex << rc;
  EXPECT_NE(rc & 0xFFF0, 0x63C0) << "the wrong PIN must not have been checked";
  // All tries are left: three wrong PINs are needed to block.
  EXPECT_EQ(m_card.cmdVERIFY(0x10, kWrongPin, 8, &kSM), 0x63C2);
}

}  // namespace
