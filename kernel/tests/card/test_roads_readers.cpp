// Two readers and two processes, through the real pcscd: the handles of one
// reader's certificates, data objects, 3DES keys, private keys and PINs keep
// working while another
// reader's card is taken out and put back; a second process attaches from the
// shared block (no SELECT of the directory file, no READ BINARY) and sees the
// same objects; a card with another UID in that reader never takes the block
// that the first card's directory left there, it reads its own.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "card_suite.h"
#include "roads_engine.h"
#include "roads_support.h"
#include "test_slot_env.h"
#include "rsa_check.h"
#include "vexa/kernel/privobjs.h"
#include "vexa/kernel/secobjs.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/globaldata.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

using namespace std::chrono_literals;
using roads::Bytes;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;

namespace {

class RoadsReaders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<PcscTestbed>(1); }
  static void TearDownTestSuite() { s_bed.reset(); }

  void SetUp() override {
    readers = s_bed->ReaderNames();
    ASSERT_GE(readers.size(), 2u);
    profile = card_engine::EngineProfile("m440-v2");
    for (auto& d : profile.des3) d.value = vexa::SecureBytes(24, 0x5A);
    imageA = s_bed->Dir() + "/a.img";
    vexa::vcard::PersonaliseCard(imageA, profile);
  }

  // The slot of the reader once the engine has an open token for a card
  // there other than the one of handle `old` (bounded).
  static DWORD WaitForNewToken(CSlots& s, const std::string& reader, DWORD old) {
    DWORD h = 0;
    slot_test::WaitFor([&] {
      h = roads::SlotOf(s, reader);
      if (h == 0 || h == old) return false;
      CSlots q;
      q.put_SlotHandle(h);
      DWORD st = 0;
      return q.get_TokenState(&st) == 0 && st == CSlots::TOKEN_OPEN;
    }, 20000);
    return h == old ? 0 : h;
  }

  std::vector<std::string> ChildSees(const std::string& reader) {
    const std::string out = s_bed->Dir() + "/child.out";
    std::filesystem::remove(out);
    const auto r =
        roads::RunSelf("RoadsChild.Role", {{"ROADS_ROLE", "labels"}, {"ROADS_READER", reader}, {"ROADS_OUT", out}}, 60s);
    EXPECT_EQ(r.status, 0) << (r.timedOut ? "timed out\n" : "") << r.output;
    std::vector<std::string> lines;
    std::ifstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // The lines a process writes for a slot (as RunChildRole does).
  static std::vector<std::string> Sees(DWORD h) {
    std::vector<std::string> lines = {"attach 0"};
    for (const auto& l : roads::CertLabels(h)) lines.push_back("cert " + l);
    for (const auto& l : roads::DataLabels(h)) lines.push_back("data " + l);
    return lines;
  }

  static bool SelectsDirectoryFile(const std::vector<VirtualCard::Exchange>& log) {
    for (const auto& e : log)
      if (e.command.size() >= 7 && e.command[1] == 0xA4 && e.command[4] == 2 && e.command[5] == 0x00 &&
          e.command[6] == 0x01)
        return true;
    return false;
  }

  static std::unique_ptr<PcscTestbed> s_bed;
  std::vector<std::string> readers;
  std::string imageA;
  vexa::vcard::CardProfile profile;
};
std::unique_ptr<PcscTestbed> RoadsReaders::s_bed;

// What a client reads through a handle, to compare before and after.
struct Seen {
  std::string label;
  Bytes contents;  // certificates and public data objects
  Bytes cipher;    // 3DES keys: a block enciphered (when the card side has it)
  long readResult = 0;
};

Seen Look(DWORD type, DWORD obj) {
  Seen s;
  long len = 0;
  BSTR b = nullptr;
  if (type == CObjs::TYPE_CERTIFICATE) {
    s.label = roads::LabelOf<CrtX509>(obj);
    CrtX509 c;
    s.readResult = c.put_hHandle(obj);
    if (s.readResult == 0) s.readResult = c.Read(&len, &b);
    if (s.readResult == 0) s.contents = roads::Take(b);
  } else if (type == CObjs::TYPE_DATA) {
    s.label = roads::LabelOf<DataObj>(obj);
    DataObj d;
    s.readResult = d.put_hHandle(obj);
    BYTE tip = 0;
    if (s.readResult == 0) s.readResult = d.get_Tipologia(&tip);
    if (s.readResult == 0 && (tip & DataObj::TIPOLOGIA_PIN_PROTECTED) == 0) {
      s.readResult = d.Read(&len, &b);
      if (s.readResult == 0) s.contents = roads::Take(b);
    }
  } else {
    s.label = roads::LabelOf<Des3>(obj);
    Des3 k;
    s.readResult = k.put_hHandle(obj);
    if (s.readResult == 0) {
      const std::vector<WCHAR> in(8, 0x11);
      std::vector<WCHAR> out(64);
      long outLen = static_cast<long>(out.size());
      const long r = k.Encrypt(in.data(), static_cast<long>(in.size()), out.data(), &outLen);
      if (r == 0) s.cipher.assign(out.begin(), out.begin() + outLen);
      else if (r != CObjDefs::ERR_NOT_SUPPORTED) s.readResult = r;
    }
  }
  return s;
}

// The slot's private keys and PINs as a client finds them.
std::vector<DWORD> KeyHandles(DWORD h) {
  CPrivateObjs k;
  k.put_SlotHandle(h);
  k.put_FindCriteria(CPrivateObjs::FIND_BY_SLOT);
  std::vector<DWORD> out;
  long index = 0;
  DWORD obj = 0;
  while (k.Find(&index, &obj) == 0) out.push_back(obj);
  return out;
}
std::vector<DWORD> PinHandles(DWORD h) {
  CSecurityObjs p;
  p.put_SlotHandle(h);
  p.put_FindCriteria(CSecurityObjs::FIND_BY_SLOT);
  std::vector<DWORD> out;
  long index = 0;
  DWORD obj = 0;
  while (p.Find(&index, &obj) == 0) out.push_back(obj);
  return out;
}
// The PIN of the slot labelled label, found as an application finds it.
DWORD PinByLabel(DWORD h, const char* label) {
  CSecurityObjs p;
  BSTR l = vexa::Utf8ToBstr(label);
  p.put_Label(l);
  SysFreeString(l);
  p.put_SlotHandle(h);
  p.put_FindCriteria(CSecurityObjs::FIND_BY_SLOT | CSecurityObjs::FIND_BY_LABEL);
  long index = 0;
  DWORD obj = 0;
  return p.Find(&index, &obj) == 0 ? obj : 0;
}
// What a key shows: its public modulus, and for a signing key that needs no
// second PIN, a signature of a DigestInfo checked by OpenSSL with it.
struct KeySeen {
  Bytes modulus;
  bool signs = false;
};
KeySeen LookKey(DWORD key) {
  KeySeen seen;
  CPrivateObjs k;
  if (k.put_hHandle(key) != 0) return seen;
  long n = 0;
  BSTR b = nullptr;
  if (k.GetPbkModule(&n, &b) != 0) return seen;
  seen.modulus = roads::Take(b);
  if (k.GetPbkExponent(&n, &b) != 0) return seen;
  const Bytes exponent = roads::Take(b);
  BYTE usage = 0;
  BOOL guarded = FALSE;
  if (k.get_Usage(&usage) != 0 || (usage & CPrivateObjs::USE_SIGN) == 0) return seen;
  if (k.IsSecAuthProtected(&guarded) != 0 || guarded) return seen;
  const Bytes digestInfo = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04,
                            0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  const std::vector<WCHAR> in(digestInfo.begin(), digestInfo.end());
  if (k.UseKey(CPrivateObjs::USE_SIGN, in.data(), static_cast<long>(in.size()), &n, &b) != 0) return seen;
  const auto pub = rsa_check::PublicKey(seen.modulus, exponent);
  seen.signs = pub && rsa_check::VerifyPkcs1(pub.get(), digestInfo, roads::Take(b));
  return seen;
}
// Verifies the user PIN through its PIN object.
long VerifyUserPin(DWORD pin) {
  CSecurityObjs p;
  if (const long r = p.put_hHandle(pin)) return r;
  BSTR text = vexa::Utf8ToBstr("12345678");
  const long r = p.Verify(text);
  SysFreeString(text);
  return r;
}

// OpenSSL's 3DES of one block under the profile's key (24 bytes of 5A).
Bytes OpenSslDes3Block(const Bytes& in) {
  const Bytes key(24, 0x5A);
  Bytes out(in.size() + 8);
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST_F(RoadsReaders, HandlesKeepWorkingWhileAnotherReadersCardComesAndGoes) {
  auto otherProfile = profile;
  otherProfile.serial = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  const std::string imageC = s_bed->Dir() + "/c.img";
  vexa::vcard::PersonaliseCard(imageC, otherProfile);
  VirtualCard a(*s_bed, readers[0], imageA);
  VirtualCard c(*s_bed, readers[1], imageC);
  slot_test::EngineEnv env;
  CSlots s;
  ASSERT_EQ(s.LoadSlots(0), 0);
  const DWORD ha = roads::SlotOf(s, readers[0]);
  const DWORD hc = roads::SlotOf(s, readers[1]);
  ASSERT_EQ(roads::Attach(s, ha), 0);
  ASSERT_EQ(roads::Attach(s, hc), 0);

  std::map<DWORD, std::pair<DWORD, Seen>> before;  // handle -> type, what it showed
  for (DWORD type : {CObjs::TYPE_CERTIFICATE, CObjs::TYPE_DATA, CObjs::TYPE_DES3})
    for (DWORD obj : roads::Handles(ha, type)) before[obj] = {type, Look(type, obj)};
  std::size_t kinds[3] = {0, 0, 0};
  bool des3Works = false;
  for (const auto& [obj, ts] : before) {
    EXPECT_EQ(ts.second.readResult, 0) << ts.second.label;
    kinds[ts.first == CObjs::TYPE_CERTIFICATE ? 0 : ts.first == CObjs::TYPE_DATA ? 1 : 2]++;
    des3Works = des3Works || !ts.second.cipher.empty();
    if (!ts.second.cipher.empty()) {
      // The card's answer is the key's own: the first block as OpenSSL has it.
      const Bytes block = OpenSslDes3Block(Bytes(8, 0x11));
      ASSERT_GE(ts.second.cipher.size(), block.size());
      EXPECT_EQ(Bytes(ts.second.cipher.begin(), ts.second.cipher.begin() + 8), block) << ts.second.label;
    }
  }
  // The first reader's keys and PINs, with the user PIN verified so that its
  // keys sign.
  const std::vector<DWORD> pins = PinHandles(ha);
  const DWORD userPin = PinByLabel(ha, "PIN"), puk = PinByLabel(ha, "PUK");
  ASSERT_NE(userPin, 0u) << "the user PIN is an object of the slot";
  ASSERT_NE(puk, 0u) << "the PUK is an object of the slot";
  ASSERT_EQ(VerifyUserPin(userPin), 0);
  std::map<DWORD, KeySeen> keys;
  bool anySigns = false;
  for (DWORD key : KeyHandles(ha)) {
    keys[key] = LookKey(key);
    EXPECT_FALSE(keys[key].modulus.empty()) << "key " << key;
    anySigns = anySigns || keys[key].signs;
  }
  ASSERT_FALSE(keys.empty()) << "the card's key pairs are objects of the slot";
  EXPECT_TRUE(anySigns) << "a key of the card signs what OpenSSL verifies";
  ASSERT_GE(kinds[0], 1u) << "certificates";
  ASSERT_GE(kinds[1], 1u) << "data objects";
  ASSERT_EQ(kinds[2], profile.des3.size()) << "3DES keys";
  if (!des3Works) std::printf("[ note ] 3DES encipher is not available on the card side yet: handles only\n");

  // The other reader's card goes and comes back (twice, the second time a
  // client re-attaches both readers as an application does after an event).
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const DWORD oldC = roads::SlotOf(s, readers[1]);
    c.Remove();
    c.Insert();
    const DWORD newC = WaitForNewToken(s, readers[1], oldC);
    ASSERT_NE(newC, 0u) << "the engine saw the card come back";
    if (round == 1) {
      ASSERT_EQ(roads::Attach(s, ha), 0);
      ASSERT_EQ(roads::Attach(s, newC), 0);
    }
    EXPECT_EQ(roads::SlotOf(s, readers[0]), ha) << "the first reader's slot is untouched";
    for (const auto& [obj, ts] : before) {
      const Seen now = Look(ts.first, obj);
      EXPECT_EQ(now.readResult, 0) << ts.second.label;
      EXPECT_EQ(now.label, ts.second.label);
      EXPECT_EQ(now.contents, ts.second.contents) << ts.second.label;
      EXPECT_EQ(now.cipher, ts.second.cipher) << ts.second.label;
      CObjs o;
      EXPECT_EQ(o.IsValidHandle(obj), 0) << ts.second.label;
    }
    EXPECT_EQ(PinHandles(ha), pins) << "the PINs keep their handles";
    EXPECT_EQ(PinByLabel(ha, "PIN"), userPin);
    EXPECT_EQ(PinByLabel(ha, "PUK"), puk);
    EXPECT_EQ(VerifyUserPin(userPin), 0) << "the user PIN's handle still verifies";
    for (const auto& [key, seen] : keys) {
      const KeySeen now = LookKey(key);
      EXPECT_EQ(now.modulus, seen.modulus) << "key " << key;
      EXPECT_EQ(now.signs, seen.signs) << "key " << key;
    }
  }
  ASSERT_EQ(s.UnloadSlots(), 0);
}

TEST_F(RoadsReaders, ASecondProcessTakesTheBlockAndAnotherCardNeverDoes) {
  const std::string reader = readers[0];
  VirtualCard card(*s_bed, reader, imageA);
  slot_test::EngineEnv env;
  CSlots s;
  ASSERT_EQ(s.LoadSlots(0), 0);
  const DWORD h = roads::SlotOf(s, reader);
  ASSERT_EQ(roads::Attach(s, h), 0);
  const auto mine = Sees(h);
  ASSERT_GT(mine.size(), 3u);

  // What the block holds after the attach: the first card's directory (a
  // table release empties it, so the second process's end does).
  CGlobalData block;
  ASSERT_EQ(block.Create(("API24_" + reader).c_str(), CToken::kSharedBlockSize), 0);
  Bytes kept;
  ASSERT_EQ(block.Read(kept), 0);
  ASSERT_GT(kept.size(), CToken::kSharedHeaderSize);

  // The second process: the directory comes from the block.
  card.ClearLog();
  EXPECT_EQ(ChildSees(reader), mine);
  auto log = card.Log();
  EXPECT_EQ(roads::CountIn(log, {0x00, 0xB0}), 0) << "no READ BINARY";
  EXPECT_FALSE(SelectsDirectoryFile(log)) << "no SELECT of the directory file";

  // Another card (another UID, other objects) in that reader, with the first
  // card's directory left in the block.
  auto otherProfile = profile;
  otherProfile.serial = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  for (auto& k : otherProfile.keys) k.label = "other " + k.label;
  for (auto& d : otherProfile.data) d.label = "other " + d.label;
  const std::string imageB = s_bed->Dir() + "/b.img";
  vexa::vcard::PersonaliseCard(imageB, otherProfile);
  card.Remove();
  VirtualCard b(*s_bed, reader, imageB);
  ASSERT_NE(WaitForNewToken(s, reader, h), 0u);
  ASSERT_EQ(block.Write(kept.data(), static_cast<DWORD>(kept.size())), 0);

  b.ClearLog();
  const auto theirs = ChildSees(reader);
  log = b.Log();
  EXPECT_GE(roads::CountIn(log, {0x00, 0xB0}), 1) << "the other card's directory is read from it";
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(theirs[0], "attach 0");
  const std::set<std::string> seen(theirs.begin(), theirs.end());
  for (const auto& k : profile.keys) {
    if (!k.certificate) continue;
    EXPECT_EQ(seen.count("cert " + k.label), 0u) << "a certificate of the first card";
    EXPECT_EQ(seen.count("cert other " + k.label), 1u);
  }
  for (const auto& d : profile.data) {
    EXPECT_EQ(seen.count("data " + d.label), 0u) << "a data object of the first card";
    EXPECT_EQ(seen.count("data other " + d.label), 1u);
  }
  EXPECT_EQ(theirs.size(), mine.size());

  // This process too reads the other card's own directory.
  block.Write(kept.data(), static_cast<DWORD>(kept.size()));
  b.ClearLog();
  const DWORD hb = roads::SlotOf(s, reader);
  ASSERT_EQ(roads::Attach(s, hb), 0);
  EXPECT_GE(roads::Count(b, {0x00, 0xB0}), 1);
  EXPECT_EQ(Sees(hb), theirs);
  ASSERT_EQ(s.UnloadSlots(), 0);
}

// The second client process (run by RunSelf; skipped on its own).
TEST(RoadsChild, Role) {
  if (std::getenv("ROADS_ROLE") == nullptr) GTEST_SKIP() << "run by the tests as a second process";
  ASSERT_TRUE(roads::RunChildRole());
}

}  // namespace
