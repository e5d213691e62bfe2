// Protected PIN commands against the virtual card through the real pcscd: the
// card derives the same key, checks the MAC against its own challenge, and
// counts retries; what each protected command costs is read from its log.
#include <gtest/gtest.h>

#include "test_tavrix_bed.h"

using namespace vexa::card::test;

namespace {

const SMFLAGS kSM{1, 1};
const BYTE kUserPin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
const BYTE kWrongPin[] = {'0', '0', '0', '0', '0', '0', '0', '0'};
const BYTE kPuk[] = {'8', '7', '6', '5', '4', '3', '2', '1'};

using CardSmBedTest = BedTest;

TEST_F(CardSmBedTest, ProtectedVerifyCostsOneUidReadPerConnectionAndOneChallenge) {
  StartCard("M4.10");
  ASSERT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8, &kSM), 0);
  auto cmds = Commands();
  // The first protected VERIFY costs an identifier read, a challenge and the protected command.
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0], HexBytes("00 CA 01 81 60"));
  EXPECT_EQ(cmds[1], HexBytes("00 84 00 00 08"));
  // Lc 0x1D = 29 is the 87 object (2 + 17 bytes), ending at data offset 19 (command offset 24).
  // The 8E object follows with 8 bytes, so 19 + 2 + 8 = 29.
  ASSERT_EQ(cmds[2].size(), 5u + 0x1D);
  EXPECT_EQ(Bytes(cmds[2].begin(), cmds[2].begin() + 8), HexBytes("0C 20 00 90 1D 87 11 01"));
  EXPECT_EQ(Bytes(cmds[2].begin() + 24, cmds[2].begin() + 26), HexBytes("8E 08"));

  ASSERT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8, &kSM), 0);
  cmds = Commands();
  // On the same connection the identifier read is not repeated; only a new challenge comes before
  // each command.
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], HexBytes("00 84 00 00 08"));
}

TEST_F(CardSmBedTest, TheCardIdentifierReadGivesTheConnectionItsKey) {
  StartCard("M4.10");
  BYTE uid[7] = {};
  DWORD n = sizeof uid;
  ASSERT_EQ(m_card.GetUID(uid, &n), 0);
  // GetUID sends one command and leaves the connection with its key.
  ASSERT_EQ(Commands().size(), 1u);
  ASSERT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8, &kSM), 0);
  const auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 2u) << "no second GET DATA 01 81";
  EXPECT_EQ(cmds[0], HexBytes("00 84 00 00 08"));
  EXPECT_EQ(Bytes(cmds[1].begin(), cmds[1].begin() + 4), HexBytes("0C 20 00 90"));
}

TEST_F(CardSmBedTest, WrongPinsCountDownAndBlock) {
  StartCard("M4.10");
  // The retries go two left, then one left, then blocked; once blocked, even the right PIN gets
  // 6983.
  EXPECT_EQ(m_card.cmdVERIFY(0x10, kWrongPin, 8, &kSM), 0x63C2);
  EXPECT_EQ(m_card.cmdVERIFY(0x10, kWrongPin, 8, &kSM), 0x63C1);
  EXPECT_EQ(m_card.cmdVERIFY(0x10, kWrongPin, 8, &kSM), 0x6983);
  EXPECT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8, &kSM), 0x6983);
}

TEST_F(CardSmBedTest, PukUnblocksThroughProtectedResetRetryCounter) {
  StartCard("M4.10");
  for (int i = 0; i < 3; ++i) m_card.cmdVERIFY(0x10, kWrongPin, 8, &kSM);
  ASSERT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8, &kSM), 0x6983);
  // The PUK reference 0x12 is verified through the protected path, then the blocked user PIN is
  // reset.
  ASSERT_EQ(m_card.cmdVERIFY(0x12, kPuk, 8, &kSM), 0);
  ASSERT_EQ(m_card.cmdRESET_RETRY_COUNTER(0x10, &kSM), 0);
  EXPECT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8, &kSM), 0);
}

TEST_F(CardSmBedTest, TamperedMacAndStaleChallengeAreRefused) {
  StartCard("M4.10");
  APDU plain;
  plain.INS = 0x20;
  plain.P2 = 0x90;
  plain.Lc = 8;
  plain.pData = kUserPin;
  APDU prot;
  ASSERT_EQ(m_card.Evaluate_SM(plain, prot, &kSM), 0);
  // prot.pData is pointed at this copy, so the copy must outlive the Send. Flipping the last bit
  // changes the last byte of the 8E object.
  Bytes tampered(prot.pData, prot.pData + prot.Lc);
  tampered.back() ^= 0x01;
  prot.pData = tampered.data();
  // The command is sent without being protected again, so the card checks the altered bytes.
  const LONG rc = m_card.Send(prot, nullptr, nullptr);
  EXPECT_NE(rc, 0);
  EXPECT_GT(rc, 0x6000) << "a status word, not a transmission error";
  EXPECT_TRUE(vexa::card::IsCardStatus(rc)) << std::hex << rc;

  // Built on one challenge, sent after the card issued another.
  ASSERT_EQ(m_card.Evaluate_SM(plain, prot, &kSM), 0);
  const Bytes saved(prot.pData, prot.pData + prot.Lc);
  BYTE other[8];
  // A new challenge from the card makes the saved command stale.
  ASSERT_EQ(m_card.GetChallenge(other, 8), 0);
  prot.pData = saved.data();
  const LONG stale = m_card.Send(prot, nullptr, nullptr);
  EXPECT_GT(stale, 0x6000);
  EXPECT_TRUE(vexa::card::IsCardStatus(stale)) << std::hex << stale;
  // The right PIN itself is not spoiled: a fresh protected VERIFY works.
  EXPECT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8, &kSM), 0);
}

TEST_F(CardSmBedTest, ProtectedChangeOfThePin) {
  StartCard("M4.10");
  const BYTE newPin[] = {'2', '4', '6', '8', '1', '3', '5', '7'};
  // P1 01: the new PIN, once the current one is verified.
  EXPECT_EQ(m_card.ChangePin(0x10, newPin, 8, &kSM), 0x6982);
  ASSERT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8, &kSM), 0);
  ASSERT_EQ(m_card.ChangePin(0x10, newPin, 8, &kSM), 0);
  // The old PIN now fails and uses up one try.
  EXPECT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8, &kSM), 0x63C2);
  EXPECT_EQ(m_card.cmdVERIFY(0x10, newPin, 8, &kSM), 0);
}

TEST_F(CardSmBedTest, KeyIsDerivedAgainAfterTheCardCameBack) {
  StartCard("M4.10");
  EXPECT_EQ(m_card.cmdVERIFY(0x10, kWrongPin, 8, &kSM), 0x63C2);
  m_card.Disconnect();
  m_vcard->Remove();
  m_vcard->Insert();
  ASSERT_EQ(m_card.Connect(Reader().c_str()), SCARD_S_SUCCESS);
  // The application is selected again on the new connection before the protected command.
  ASSERT_EQ(SelectApp(), 0);
  Commands();
  // The retry counter survived; the new connection derives its key first.
  EXPECT_EQ(m_card.cmdVERIFY(0x10, kWrongPin, 8, &kSM), 0x63C1);
  const auto cmds = Commands();
  // The new connection again sends three commands: the identifier read, the challenge and the
  // protected VERIFY.
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0], HexBytes("00 CA 01 81 60"));
  EXPECT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8, &kSM), 0);
}

}  // namespace
