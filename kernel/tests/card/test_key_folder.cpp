// A key's folder reached in one SELECT by path from the MF (CToken::
// SelectKeyFolder) against the real pcscd: the signature that follows is made
// with the right key whatever another application selected or set on the card
// between two of ours (two key folders hold a key of the same reference), it
// costs the selection, the restore of the environment, the MSE set and the
// operation, and a key folder that is not there is reported as the two
// selections report it.
#include <gtest/gtest.h>
#include <PCSC/winscard.h>

#include <memory>
#include <string>
#include <vector>

#include "card_engine.h"
#include "card_suite.h"
#include "rsa_check.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/hex.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso.h"

using card_engine::Bytes;
using vexa::testbed::VirtualCard;

namespace {

const Bytes& kAid = card_engine::kEngineAid;
const BYTE kPin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
constexpr DWORD kBits = 1024;
// Two key folders in the application whose keys have the same reference (01).
const BYTE kKey[] = {0x4B, 0x01};
const BYTE kOther[] = {0x4C, 0x01};
const Bytes kDigestInfo(35, 0x3C);

// Another application on the same reader: its own connection and card
// transaction for each command sequence.
class OtherApplication {
 public:
  explicit OtherApplication(const std::string& reader) {
    DWORD proto = 0;
    m_ok = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_ctx) == SCARD_S_SUCCESS &&
           SCardConnect(m_ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_card, &proto) ==
               SCARD_S_SUCCESS;
  }
  ~OtherApplication() {
    if (m_card != 0) SCardDisconnect(m_card, SCARD_LEAVE_CARD);
    if (m_ctx != 0) SCardReleaseContext(m_ctx);
  }
  OtherApplication(const OtherApplication&) = delete;
  OtherApplication& operator=(const OtherApplication&) = delete;

  // Sends the commands (hexadecimal) in one transaction; each must answer 90 00.
  ::testing::AssertionResult Run(const std::vector<std::string>& commands) {
    if (!m_ok) return ::testing::AssertionFailure() << "no connection";
    if (SCardBeginTransaction(m_card) != SCARD_S_SUCCESS) return ::testing::AssertionFailure() << "no transaction";
    for (const std::string& hex : commands) {
      Bytes c;
      if (!vexa::HexDecode(hex, c)) return ::testing::AssertionFailure() << "bad command " << hex;
      BYTE resp[300];
      DWORD n = sizeof resp;
      const LONG rc =
          SCardTransmit(m_card, SCARD_PCI_T1, c.data(), static_cast<DWORD>(c.size()), nullptr, resp, &n);
      if (rc != SCARD_S_SUCCESS || n < 2 || resp[n - 2] != 0x90 || resp[n - 1] != 0x00) {
        SCardEndTransaction(m_card, SCARD_LEAVE_CARD);
        return ::testing::AssertionFailure() << hex << " refused";
      }
    }
    SCardEndTransaction(m_card, SCARD_LEAVE_CARD);
    return ::testing::AssertionSuccess();
  }

 private:
  SCARDCONTEXT m_ctx = 0;
  SCARDHANDLE m_card = 0;
  bool m_ok = false;
};

class KeyFolder : public card_engine::CardSuite<> {
 protected:
  void SetUp() override {
    CardSuite::SetUp();
    vexa::vcard::PersoOptions o;
    o.version = "M4.10";
    const std::string path = s_bed->Dir() + "/folder.img";
    vexa::vcard::CreateCardImage(path, o);
    card = std::make_unique<VirtualCard>(*s_bed, reader, path);
    token = std::make_unique<CToken>(1, reader);
    ASSERT_EQ(token->OpenToken(), 0);
    ASSERT_EQ(token->SelectAID(kAid), 0);
    ASSERT_EQ(token->Verify(0x10, kPin), 0);
    for (const BYTE* id : {kKey, kOther}) {
      ASSERT_EQ(token->SelectAID(kAid), 0);
      ASSERT_EQ(token->GenerateKeyEx(id, kBits, 3, {}, FALSE), 0);
    }
    ASSERT_EQ(token->SelectAID(kAid), 0);
    ASSERT_EQ(token->SelectFolder(std::span<const BYTE>(kKey, 2), FALSE), 0);
    key = PublicKeyOfCurrentFolder(kKey);
    ASSERT_TRUE(key);
  }
  void TearDown() override {
    token.reset();
    card.reset();
    CardSuite::TearDown();
  }
  // The key of the current key folder, from its public-key record file.
  rsa_check::Pkey PublicKeyOfCurrentFolder(const BYTE id[2]) {
    if (token->Card().cmdSELECT_FILE(SEL_EF, id, 2) != 0) return nullptr;
    BYTE buf[300] = {};
    DWORD n = sizeof buf;
    if (token->Card().cmdREAD_RECORD(1, buf, &n) != 0 || n < 4 + kBits / 8) return nullptr;
    const Bytes modulus(buf + 4, buf + 4 + kBits / 8);
    std::vector<BYTE> e;
    if (token->ReadPublicExponent(id, e) != 0) return nullptr;
    return rsa_check::PublicKey(modulus, e);
  }
  // The key's folder selected as the key backend does, then a PKCS #1
  // signature of kDigestInfo with the key of reference 01.
  long SelectAndSign(const BYTE id[2], Bytes& sig) {
    CToken::Location loc;
    loc.objAid = kAid;
    if (const long r = token->SelectKeyFolder(loc, id)) return r;
    return token->UseKey(6, 1, CToken::KEY_PRIVATE, 3, id[1], kBits / 8, kDigestInfo, sig);
  }

  std::unique_ptr<VirtualCard> card;
  std::unique_ptr<CToken> token;
  rsa_check::Pkey key;
};

}  // namespace

TEST_F(KeyFolder, SignsWithItsOwnKeyWhateverAnotherApplicationLeftOnTheCard) {
  OtherApplication other(reader);
  Bytes sig;
  ASSERT_EQ(SelectAndSign(kKey, sig), 0);  // the application's place is learnt here
  ASSERT_TRUE(rsa_check::VerifyPkcs1(key.get(), kDigestInfo, sig));
  struct Case {
    const char* name;
    std::vector<std::string> commands;  // what the other application sends in between
  };
  const Case cases[] = {
      {"nothing", {}},
      {"the other key's folder with its key set",
       {"00A4040009A00000075645584101", "00A40900024C01", "0022F301", "0022F1B803830101"}},
      {"the MF", {"00A40000023F00"}},
      {"another environment restored", {"0022F303"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(other.Run(c.commands));
    card->ClearLog();
    sig.clear();
    ASSERT_EQ(SelectAndSign(kKey, sig), 0);
    EXPECT_TRUE(rsa_check::VerifyPkcs1(key.get(), kDigestInfo, sig)) << "signed with the other key";
    // The selection by path from the MF, the restore of the environment, the
    // MSE set of the key, the operation.
    const auto log = card->Log();
    ASSERT_EQ(log.size(), 4u) << card_engine::Dump(log);
    const Bytes& select = log[0].command;
    ASSERT_EQ(select.size(), 9u) << card_engine::Dump(log);
    EXPECT_EQ(Bytes(select.begin(), select.begin() + 5), (Bytes{0x00, 0xA4, 0x08, 0x00, 0x04}));
    EXPECT_EQ(Bytes(select.begin() + 7, select.end()), Bytes(kKey, kKey + 2)) << "the application, then the key";
    EXPECT_EQ(log[1].command, (Bytes{0x00, 0x22, 0xF3, 0x01}));
    EXPECT_EQ(Bytes(log[2].command.begin(), log[2].command.begin() + 4), (Bytes{0x00, 0x22, 0xF1, 0xB8}));
    EXPECT_EQ(Bytes(log[3].command.begin(), log[3].command.begin() + 4), (Bytes{0x00, 0x2A, 0x80, 0x86}));
  }
}

TEST_F(KeyFolder, AFolderThatIsNotThereIsReportedAsTheTwoSelectionsReportIt) {
  Bytes sig;
  ASSERT_EQ(SelectAndSign(kKey, sig), 0);
  const BYTE missing[] = {0x4D, 0x01};
  CToken::Location loc;
  loc.objAid = kAid;
  card->ClearLog();
  EXPECT_EQ(token->SelectKeyFolder(loc, missing), -0x6A82);
  // The path from the MF, then the application and the folder from it.
  EXPECT_EQ(card_engine::Count(*card, {0x00, 0xA4, 0x04, 0x00}), 1) << card_engine::Dump(card->Log());
  // The application's place is learnt again, and the key still signs.
  sig.clear();
  ASSERT_EQ(SelectAndSign(kKey, sig), 0);
  EXPECT_TRUE(rsa_check::VerifyPkcs1(key.get(), kDigestInfo, sig));
  card->ClearLog();
  ASSERT_EQ(SelectAndSign(kKey, sig), 0);
  EXPECT_EQ(card->Log().size(), 4u) << card_engine::Dump(card->Log());
}
