// CToken's card side against the real pcscd: folder selection, free
// identifiers, the directory file (read with the fewest commands, the shared
// block, save, restore on the right card only), PINs and certificate/data files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <PCSC/pcsclite.h>

#include <memory>

#include "card_engine.h"
#include "card_suite.h"
#include "kernel_config.h"
#include "test_slot_env.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso.h"

using slot_test::EngineEnv;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;
using card_engine::Bytes;
using card_engine::Count;

namespace {

// The engine's AID and directory path, shared with the card_engine helpers so the images and the
// tests agree on them.
const Bytes& kAid = card_engine::kEngineAid;
const Bytes& kPath = card_engine::kDirectoryPath;

// A directory-like encoding: 30 82 LL LL and n content bytes.
Bytes Encoding(size_t n, BYTE fill) {
  // Builds 30 82, then the length as two big-endian bytes, then n bytes counting up from fill and
  // wrapping at 256. For example, Encoding(300, 7) gives 30 82 01 2C 07 08 ..., 304 bytes in all.
  Bytes b = {0x30, 0x82, static_cast<BYTE>(n >> 8), static_cast<BYTE>(n)};
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<BYTE>(fill + i));
  return b;
}

// Compresses the plain bytes with zlib at level 9 and puts the same 30 82 header in front,
// carrying the compressed length. This is the stored form the token is expected to recognise and
// inflate.
Bytes Wrap(const Bytes& plain) {
  // compressBound gives the worst-case size. compress2 lowers n to the real length, and the buffer
  // is then cut to n.
  uLongf n = compressBound(plain.size());
  Bytes z(n);
  EXPECT_EQ(compress2(z.data(), &n, plain.data(), plain.size(), 9), Z_OK);
  z.resize(n);
  Bytes w = {0x30, 0x82, static_cast<BYTE>(n >> 8), static_cast<BYTE>(n)};
  w.insert(w.end(), z.begin(), z.end());
  return w;
}

// Installs a directory hook that only counts its calls (the directory layer's
// objects are not needed to test the token's side).
class HookScope {
 public:
  // The hook counts its calls and fails with ERR_SERIALIZE only when the record's bytes are empty.
  // Otherwise it succeeds without parsing anything.
  HookScope() {
    CToken::SetDirectoryHook([this](CToken&, CToken::AppRecord& r) -> long {
      ++calls;
      return r.bytes.empty() ? CObjDefs::ERR_SERIALIZE : 0;
    });
  }
  // Installs an empty hook on exit, so the lambda capturing this scope is not called after the
  // scope is gone.
  ~HookScope() { CToken::SetDirectoryHook({}); }
  int calls = 0;
};

// Fixture that builds images from PersoOptions: OS version, directory content and directory file
// size.
class TokenCard : public card_engine::CardSuite<> {
 protected:

  // The image path comes from the name alone, so reusing a name, as the header-error loop does,
  // overwrites the previous image.
  std::string Image(const std::string& name, vexa::vcard::PersoOptions o) {
    const std::string path = s_bed->Dir() + "/" + name + ".img";
    vexa::vcard::CreateCardImage(path, o);
    return path;
  }
  // The directory file defaults to 8192 bytes, which is the value GdoFileSize reports in the
  // directory test.
  static vexa::vcard::PersoOptions Options(const std::string& version, Bytes dir = {}, uint16_t size = 8192) {
    vexa::vcard::PersoOptions o;
    o.version = version;
    o.directoryContent = std::move(dir);
    o.directorySize = size;
    return o;
  }
  // The first n bytes of the card's directory file, read by a fresh token.
  static Bytes CardDirectory(const std::string& reader, size_t n) {
    // Slot 9 keeps this reader token apart from the ones under test. len goes in as the buffer
    // size and comes back as the count actually read, which is why the result is cut to it.
    CToken t(9, reader);
    EXPECT_EQ(t.OpenToken(), 0);
    EXPECT_EQ(t.SelectAID(kAid), 0);
    EXPECT_EQ(t.SelectFolder(kPath, FALSE), 0);
    Bytes b(n);
    DWORD len = static_cast<DWORD>(n);
    EXPECT_EQ(t.Card().cmdREAD_BINARY(b.data(), &len), 0);
    b.resize(len);
    return b;
  }

};

}  // namespace

// The P1 byte of SELECT carries the mode: 08 is absolute from the MF, 09 is relative. A lone 3F 00
// goes as a bare 4-byte command. The 6-byte path beginning with 3F 00 goes as absolute even with
// the relative flag set. The empty path fails before sending anything, so the log holds only three
// commands.
TEST_F(TokenCard, SelectFolderChoosesTheMode) {
  VirtualCard card(*s_bed, reader, Image("sel", Options("M4.10")));
  CToken t(1, reader);
  ASSERT_EQ(t.OpenToken(), 0);
  card.ClearLog();
  const BYTE mf[] = {0x3F, 0x00}, app[] = {0x50, 0x00}, gdo[] = {0x3F, 0x00, 0x50, 0x00, 0x00, 0x01};
  EXPECT_EQ(t.SelectFolder(mf, FALSE), 0) << "3F 00 is absolute whatever the flag";
  EXPECT_EQ(t.SelectFolder(app, TRUE), 0) << "a 2-byte path other than the MF is relative";
  EXPECT_EQ(t.SelectFolder(gdo, TRUE), 0);
  EXPECT_EQ(t.SelectFolder({}, TRUE), CObjDefs::ERR_INVALID_PARAMETER);
  const auto log = card.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].command, (Bytes{0x00, 0xA4, 0x08, 0x00}));
  EXPECT_EQ(Bytes(log[1].command.begin(), log[1].command.begin() + 4), (Bytes{0x00, 0xA4, 0x09, 0x00}));
  EXPECT_EQ(Bytes(log[2].command.begin(), log[2].command.begin() + 4), (Bytes{0x00, 0xA4, 0x08, 0x00}));
}

// Each case must send SELECT by AID (P1 04) first. pathMode gives the P1 of a second SELECT, or 0
// when only the AID select may appear. When the object's AID is set, the list's AID and path are
// not used at all. A missing AID ends the selection with its negated status word.
TEST_F(TokenCard, LocationSelectionTakesTheObjectsThenTheListsFolder) {
  VirtualCard card(*s_bed, reader, Image("loc", Options("M4.10")));
  CToken t(1, reader);
  ASSERT_EQ(t.OpenToken(), 0);
  ASSERT_EQ(t.SelectAID(kAid), 0);
  const Bytes appPath = {0x3F, 0x00, 0x50, 0x00}, missingAid = {0xA0, 0x00, 0x00, 0x00, 0x09};
  struct Case {
    const char* what;
    CToken::Location loc;
    long rc;
    BYTE pathMode;  // 0: no folder selected
  };
  const Case cases[] = {
      {"token's AID, path absolute", {{}, appPath, {}, {}}, 0, 0x08},
      {"list's AID, its path relative", {{}, {}, kAid, kPath}, 0, 0x09},
      {"object's AID wins over the list's", {kAid, {}, missingAid, {}}, 0, 0},
      {"a missing AID is the result", {missingAid, {}, {}, {}}, -0x6A82, 0},
  };
  for (const Case& c : cases) {
    card.ClearLog();
    EXPECT_EQ(t.SelectLocation(c.loc), c.rc) << c.what;
    const auto log = card.Log();
    ASSERT_FALSE(log.empty()) << c.what;
    EXPECT_EQ(log[0].command[2], 0x04) << c.what << ": the AID first";
    if (c.pathMode) {
      ASSERT_EQ(log.size(), 2u) << c.what;
      EXPECT_EQ(log[1].command[2], c.pathMode) << c.what;
    } else {
      EXPECT_EQ(log.size(), 1u) << c.what;
    }
  }
  // The last case left a missing AID selected, so the engine's AID is selected again.
  ASSERT_EQ(t.SelectAID(kAid), 0);
}

// CreateAtFreeId walks identifiers upward from 00 00, calls the create callback for each, and
// writes the identifier it finally used into fid.
TEST_F(TokenCard, FreeIdentifiersOnlyNotFoundIsFree) {
  VirtualCard card(*s_bed, reader, Image("free", Options("M4.10")));
  CToken t(1, reader);
  ASSERT_EQ(t.OpenToken(), 0);
  ASSERT_EQ(t.SelectAID(kAid), 0);
  // Creates a 16-byte transparent EF at the identifier offered.
  auto createEF = [&](const BYTE* fid) -> LONG { return t.Card().Create_EF_410_BIN(16, fid, FILE_TRANSPARENT); };
  BYTE fid[2] = {};
  ASSERT_EQ(t.SelectAID(kAid), 0);
  ASSERT_EQ(t.CreateAtFreeId(CToken::FreeKind::EF, fid, createEF), 0);
  EXPECT_EQ(fid[0], 0x00);
  EXPECT_EQ(fid[1], 0x00);
  ASSERT_EQ(t.SelectAID(kAid), 0);
  ASSERT_EQ(t.CreateAtFreeId(CToken::FreeKind::EF, fid, createEF), 0);
  EXPECT_EQ(fid[1], 0x02) << "00 00 was just made and 00 01 is the directory";

  // A create that answers "exists" moves on to the next identifier.
  int tries = 0;
  ASSERT_EQ(t.SelectAID(kAid), 0);
  // Trace: 00 00 and 00 02 were made and 00 01 is the directory. The first try, at 00 03, is
  // answered 6A89 by the lambda and is skipped, so the EF is created at 00 04.
  ASSERT_EQ(t.CreateAtFreeId(CToken::FreeKind::EF, fid,
                             [&](const BYTE* f) -> LONG { return ++tries == 1 ? 0x6A89 : createEF(f); }),
            0);
  EXPECT_EQ(fid[1], 0x04);
  // Any other create failure ends the search with it.
  ASSERT_EQ(t.SelectAID(kAid), 0);
  // The failure comes back as the negated status word, and fid is not relied on after it.
  EXPECT_EQ(t.CreateAtFreeId(CToken::FreeKind::EF, fid, [](const BYTE*) -> LONG { return 0x6982; }), -0x6982);

  // Key folders: the parent is selected again after each hit.
  auto createDF = [&](const BYTE* f) -> LONG { return t.Card().Create_DF_410(64, f); };
  ASSERT_EQ(t.SelectAID(kAid), 0);
  ASSERT_EQ(t.CreateAtFreeId(CToken::FreeKind::KeyDF, fid, createDF), 0);
  EXPECT_EQ(fid[1], 0x03) << "00 01 and 00 02 are EFs: their creation answered \"exists\"";
  ASSERT_EQ(t.SelectAID(kAid), 0);
  card.ClearLog();
  ASSERT_EQ(t.CreateAtFreeId(CToken::FreeKind::KeyDF, fid, createDF), 0);
  EXPECT_EQ(fid[1], 0x05) << "00 03 is the folder just made, 00 04 an EF";
  EXPECT_EQ(Count(card, {0x00, 0xA4, 0x03, 0x00}), 1) << "back to the parent after the one folder hit";

  // 3DES folders: the low byte only, then ERR_CREATE_DF.
  ASSERT_EQ(t.SelectAID(kAid), 0);
  card.ClearLog();
  // For 3DES folders only the low byte varies. With every create answering "exists", the search
  // selects 255 times with P1 01 and then gives up with ERR_CREATE_DF.
  EXPECT_EQ(t.CreateAtFreeId(CToken::FreeKind::Des3DF, fid, [](const BYTE*) -> LONG { return 0x6A89; }),
            CObjDefs::ERR_CREATE_DF);
  EXPECT_EQ(Count(card, {0x00, 0xA4, 0x01, 0x00}), 255);
}

// 304 bytes in reads of 112 need three READ BINARY commands (3 × 112 = 336), where two would only
// cover 224. The hook runs once for the single parse. The file size reported comes from the
// image's directorySize.
TEST_F(TokenCard, DirectoryIsReadWithTheFewestCommandsAndSharedWithTheNextToken) {
  HookScope hook;
  const Bytes dir = Encoding(300, 7);  // 304 bytes: three READ BINARY of 112
  VirtualCard card(*s_bed, reader, Image("gdo", Options("M4.10", dir)));
  CToken t(1, reader);
  ASSERT_EQ(t.OpenToken(), 0);
  card.ClearLog();
  ASSERT_EQ(t.AttachAID(kAid, kPath), 0);
  EXPECT_EQ(Count(card, {0x00, 0xB0}), 3);
  const CToken::AppRecord* r = t.FindRecord(kAid);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->bytes, dir);
  EXPECT_FALSE(r->compressed);
  EXPECT_EQ(t.GdoFileSize(), 8192u);
  EXPECT_EQ(hook.calls, 1);

  // Attaching again reuses the record: no command at all.
  card.ClearLog();
  ASSERT_EQ(t.AttachAID(kAid, kPath), 0);
  EXPECT_TRUE(card.Log().empty());

  // A second token on the reader takes the bytes from the block.
  CToken second(2, reader);
  ASSERT_EQ(second.OpenToken(), 0);
  card.ClearLog();
  ASSERT_EQ(second.AttachAID(kAid, kPath), 0);
  EXPECT_EQ(Count(card, {0x00, 0xB0}), 0);
  // The second token uses the shared block instead of the card, so neither the relative select of
  // the directory nor any read is sent.
  EXPECT_EQ(Count(card, {0x00, 0xA4, 0x09, 0x00}), 0) << "the directory file is not selected";
  ASSERT_NE(second.FindRecord(kAid), nullptr);
  EXPECT_EQ(second.FindRecord(kAid)->bytes, dir);

  // The block is only this card's: another UID, AID or path does not take it.
  Bytes got;
  // uid is the UID this fixture's default image reports (the same bytes GetUID returns in the
  // token tests). otherUid differs only after the first byte.
  const Bytes otherUid = {0x05, 1, 2, 3, 4, 5, 6}, uid = {0x05, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  EXPECT_TRUE(second.TakeShared(uid, kAid, kPath, got));
  EXPECT_FALSE(second.TakeShared(otherUid, kAid, kPath, got));
  EXPECT_FALSE(second.TakeShared(uid, kAid, Bytes{0x00, 0x02}, got));
  EXPECT_FALSE(second.TakeShared(uid, Bytes{0xA0, 0x00}, kPath, got));
}

// With the hook cleared, AttachAID with a path returns ERR_NOT_SUPPORTED, but LoadObj still fills
// the record with the raw file bytes.
TEST_F(TokenCard, WithoutTheDirectoryLayerAttachWithAPathIsNotSupported) {
  VirtualCard card(*s_bed, reader, Image("nohook", Options("M4.10", Encoding(10, 1))));
  CToken::SetDirectoryHook({});  // the engine's start installed the directory layer's
  CToken t(1, reader);
  ASSERT_EQ(t.OpenToken(), 0);
  EXPECT_EQ(t.AttachAID(kAid, kPath), CObjDefs::ERR_NOT_SUPPORTED);
  EXPECT_EQ(t.LoadObj(kPath, kAid), 0) << "the raw read works on its own";
  EXPECT_EQ(t.FindRecord(kAid)->bytes, Encoding(10, 1));
}

// The three headers give a length of 0x1000 in a 64-byte file, the indefinite form 0x80, and a
// 0x85 length-of-length. Each must be rejected with ERR_SERIALIZE and leave no record.
TEST_F(TokenCard, BadDirectoryHeadersAreErrors) {
  struct Case {
    const char* what;
    Bytes content;
    uint16_t size;
  };
  const Case cases[] = {
      {"length past the file", {0x30, 0x82, 0x10, 0x00, 1, 2, 3}, 64},
      {"indefinite length", {0x30, 0x80, 1, 2}, 64},
      {"five length bytes", {0x30, 0x85, 0, 0, 0, 0, 1}, 64},
  };
  for (const Case& c : cases) {
    VirtualCard card(*s_bed, reader, Image("bad", Options("M4.10", c.content, c.size)));
    CToken t(1, reader);
    ASSERT_EQ(t.OpenToken(), 0);
    EXPECT_EQ(t.LoadObj(kPath, kAid), CObjDefs::ERR_SERIALIZE) << c.what;
    EXPECT_EQ(t.FindRecord(kAid), nullptr) << c.what;
  }
}

// LoadObj inflates the stored zlib data and marks the record compressed. SaveGDO keeps that form,
// which the fresh token shows by reading the card after clearing its shared block.
TEST_F(TokenCard, CompressedDirectoryIsInflatedAndWrittenBackCompressed) {
  const Bytes plain = Encoding(1500, 3);
  VirtualCard card(*s_bed, reader, Image("z", Options("M4.20", Wrap(plain))));
  CToken t(1, reader);
  ASSERT_EQ(t.OpenToken(), 0);
  ASSERT_EQ(t.LoadObj(kPath, kAid), 0);
  ASSERT_NE(t.FindRecord(kAid), nullptr);
  EXPECT_TRUE(t.FindRecord(kAid)->compressed);
  EXPECT_EQ(t.FindRecord(kAid)->bytes, plain);

  const Bytes next = Encoding(1600, 9);
  ASSERT_EQ(t.SaveGDO(kAid, kPath, next), 0);
  CToken fresh(2, reader);
  ASSERT_EQ(fresh.OpenToken(), 0);
  fresh.SharedData().Reset();  // read from the card, not from the block
  ASSERT_EQ(fresh.LoadObj(kPath, kAid), 0);
  EXPECT_TRUE(fresh.FindRecord(kAid)->compressed);
  EXPECT_EQ(fresh.FindRecord(kAid)->bytes, next);

  // More than a read inflates into is refused, nothing written.
  card.ClearLog();
  // Encoding(kInflateLimit, 0) is kInflateLimit + 4 bytes, more than a read would inflate. SaveGDO
  // refuses it with -6A84 before any UPDATE BINARY (00 D6).
  EXPECT_EQ(t.SaveGDO(kAid, kPath, Encoding(CToken::kInflateLimit, 0)), -0x6A84);
  EXPECT_EQ(Count(card, {0x00, 0xD6}), 0);
}

// The file holds 40 bytes. Encoding(32, 1) is 36 bytes and Encoding(31, 1) is 35, so the size
// check decides before any VERIFY or write. The accepted save sends one VERIFY with P2 91 and one
// UPDATE BINARY, and GdoSize follows the new length.
TEST_F(TokenCard, SaveChecksTheBytesWrittenAgainstTheFile) {
  VirtualCard card(*s_bed, reader, Image("small", Options("M4.10", Encoding(4, 0), 40)));
  CToken t(1, reader);
  ASSERT_EQ(t.OpenToken(), 0);
  ASSERT_EQ(t.LoadObj(kPath, kAid), 0);
  card.ClearLog();
  EXPECT_EQ(t.SaveGDO(kAid, kPath, Encoding(32, 1)), -0x6A84) << "36 bytes do not fit 40 - 5";
  EXPECT_EQ(Count(card, {0x00, 0xD6}), 0);
  EXPECT_EQ(Count(card, {0x00, 0x20}), 0) << "no VERIFY either";
  ASSERT_EQ(t.SaveGDO(kAid, kPath, Encoding(31, 1)), 0) << "35 bytes fit";
  EXPECT_EQ(Count(card, {0x00, 0x20, 0x00, 0x91}), 1) << "the directory-write PIN";
  EXPECT_EQ(Count(card, {0x00, 0xD6}), 1);
  EXPECT_EQ(CardDirectory(reader, 35), Encoding(31, 1));
  EXPECT_EQ(t.GdoSize(), 35u);
  EXPECT_EQ(env->TraceText().find("ravelo"), std::string::npos) << "the PIN is never traced";
}

// Both tokens load the same directory, and b saves first. a's save, still based on the older
// bytes, returns ERR_STATE and writes nothing, so the card keeps b's version. Once a has taken b's
// bytes through TakeShared, its save goes through.
TEST_F(TokenCard, ANewerDirectoryOfAnotherTokenIsNotOverwritten) {
  VirtualCard card(*s_bed, reader, Image("gen", Options("M4.10", Encoding(20, 0))));
  CToken a(1, reader), b(2, reader);
  ASSERT_EQ(a.OpenToken(), 0);
  ASSERT_EQ(b.OpenToken(), 0);
  ASSERT_EQ(a.LoadObj(kPath, kAid), 0);
  ASSERT_EQ(b.LoadObj(kPath, kAid), 0);
  ASSERT_EQ(b.SaveGDO(kAid, kPath, Encoding(20, 5)), 0);
  card.ClearLog();
  EXPECT_EQ(a.SaveGDO(kAid, kPath, Encoding(20, 6)), CObjDefs::ERR_STATE);
  EXPECT_EQ(Count(card, {0x00, 0xD6}), 0);
  EXPECT_EQ(CardDirectory(reader, 24), Encoding(20, 5));
  // After taking the newer bytes the token may save again.
  Bytes newer;
  const Bytes uid = {0x05, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  ASSERT_TRUE(a.TakeShared(uid, kAid, kPath, newer));
  EXPECT_EQ(newer, Encoding(20, 5));
  EXPECT_EQ(a.SaveGDO(kAid, kPath, Encoding(20, 6)), 0);
  EXPECT_EQ(CardDirectory(reader, 24), Encoding(20, 6));
}

// The token loads on card A. Card B differs only in its serial, and restoring there gives
// SCARD_E_UNKNOWN_CARD with neither VERIFY nor UPDATE sent. An empty reader or a card leaving
// during the UID read gives SCARD_E_NO_SMARTCARD. Only A, put back, is written.
TEST_F(TokenCard, RestoreWritesOnlyTheSameCard) {
  auto optsB = Options("M4.10", Encoding(20, 0));
  optsB.serial = {0x99, 0x88, 0x77, 0x66, 0x55, 0x44};
  const std::string imgA = Image("A", Options("M4.10", Encoding(20, 0))), imgB = Image("B", optsB);
  const Bytes uidA = {0x05, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  CToken t(1, reader);
  {
    VirtualCard a(*s_bed, reader, imgA);
    ASSERT_EQ(t.OpenToken(), 0);
    ASSERT_EQ(t.LoadObj(kPath, kAid), 0);
  }
  {
    VirtualCard b(*s_bed, reader, imgB);
    b.ClearLog();
    EXPECT_EQ(t.RestoreGDO(kAid, kPath, Encoding(20, 3), uidA), ToKernelStatus(SCARD_E_UNKNOWN_CARD));
    EXPECT_EQ(Count(b, {0x00, 0xD6}), 0) << "nothing is written to another card";
    EXPECT_EQ(Count(b, {0x00, 0x20}), 0);
  }
  EXPECT_EQ(t.RestoreGDO(kAid, kPath, Encoding(20, 3), uidA), ToKernelStatus(SCARD_E_NO_SMARTCARD))
      << "an empty reader is no smart card";
  {
    // Pulled while the UID is read: the card is absent, nothing written.
    VirtualCard a(*s_bed, reader, imgA);
    a.Remove();
    // The card leaves the reader when an instruction with INS CA reaches it.
    a.InsertPullingOutOn(0xCA);
    EXPECT_EQ(t.RestoreGDO(kAid, kPath, Encoding(20, 3), uidA), ToKernelStatus(SCARD_E_NO_SMARTCARD));
    a.Remove();
    EXPECT_EQ(Count(a, {0x00, 0xD6}), 0);
  }
  {
    VirtualCard a(*s_bed, reader, imgA);
    EXPECT_EQ(t.RestoreGDO(kAid, kPath, Encoding(20, 3), uidA), 0);
    EXPECT_EQ(CardDirectory(reader, 24), Encoding(20, 3));
  }
}

// The card's user PIN is the 4 characters 1234. Verify pads the text to 8 bytes with FF, as the
// logged command shows. A wrong PIN returns the negated card status. After the PUK (reference 12)
// is verified, the user PIN's counter is reset and the PIN changed to an already padded value,
// which the 4-character text then verifies.
TEST_F(TokenCard, VerifyPadsTheUserPinAndChangesAndResets) {
  auto o = Options("M4.10");
  const std::string shortPin = "1234";
  o.userPin.value.assign(shortPin.begin(), shortPin.end());
  VirtualCard card(*s_bed, reader, Image("pin", o));
  CToken t(1, reader);
  ASSERT_EQ(t.OpenToken(), 0);
  ASSERT_EQ(t.SelectAID(kAid), 0);
  card.ClearLog();
  const BYTE pin[] = {'1', '2', '3', '4'}, wrong[] = {'9', '9', '9', '9'};
  EXPECT_EQ(t.Verify(0x10, wrong), -0x63C2);
  ASSERT_EQ(t.Verify(0x10, pin), 0);
  const auto log = card.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].command, (Bytes{0x00, 0x20, 0x00, 0x90, 0x08, '1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF}));
  // An empty PIN is rejected before anything is sent to the card.
  EXPECT_EQ(t.Verify(0x10, {}), CObjDefs::ERR_INVALID_PARAMETER);

  // PUK verified: the user PIN's counter can be reset and the PIN changed.
  const BYTE puk[] = {'8', '7', '6', '5', '4', '3', '2', '1'};
  ASSERT_EQ(t.Verify(0x12, puk), 0);
  EXPECT_EQ(t.ResetRetryCounter(0x10), 0);
  const BYTE next[] = {'5', '6', '7', '8', 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(t.ChangePin(0x10, next), 0);
  const BYTE nextText[] = {'5', '6', '7', '8'};
  EXPECT_EQ(t.Verify(0x10, nextText), 0);
}

// The secondary-authentication PIN is stored on the token. A failed VerifySecAuth drops it, a
// successful one keeps it, and CloseToken clears it.
TEST_F(TokenCard, SecondaryAuthenticationPinIsClearedOnFailureAndClose) {
  VirtualCard card(*s_bed, reader, Image("sec", Options("M4.10")));
  CToken t(1, reader);
  ASSERT_EQ(t.OpenToken(), 0);
  ASSERT_EQ(t.SelectAID(kAid), 0);
  t.SetSecAuthRef(0x10);
  const BYTE wrong[] = {'0', '0', '0', '0', '0', '0', '0', '0'}, right[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  t.SetSecAuthPin(wrong);
  EXPECT_EQ(t.VerifySecAuth(), -0x63C2);
  EXPECT_FALSE(t.HasSecAuthPin()) << "a failed verification drops the text";
  t.SetSecAuthPin(right);
  EXPECT_EQ(t.VerifySecAuth(), 0);
  EXPECT_TRUE(t.HasSecAuthPin());
  ASSERT_EQ(t.CloseToken(Bytes{0x05, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, FALSE), 0);
  EXPECT_FALSE(t.HasSecAuthPin());
}

// Each case combines an OS version, the compressCerts setting and protection. The 2004-byte
// certificate of counting bytes compresses well, so a compressed file must hold fewer than 1000
// bytes. A protected file reads as -6982 until the PIN with reference 10 is verified.
TEST_F(TokenCard, CertificateAndDataFiles) {
  struct Case {
    const char* what;
    const char* version;
    bool compress;
    BOOL prot;
  };
  const Case cases[] = {{"plain", "M4.10", false, FALSE},
                        {"protected", "M4.10", false, TRUE},
                        {"compressed", "M4.10", true, TRUE},
                        {"protected on M4.01", "M4.01", false, TRUE},
                        {"compressed on M4.0", "M4.0", true, FALSE}};
  const Bytes cert = Encoding(2000, 0x41);
  for (const Case& c : cases) {
    VirtualCard card(*s_bed, reader, Image("files", Options(c.version)));
    // compressCerts is set in the kernel configuration before the token is built, so
    // WriteCertificate sees this case's value.
    auto cfg = vexa::kernel::Config();
    cfg.compressCerts = c.compress;
    vexa::kernel::SetConfig(cfg);
    CToken t(1, reader);
    ASSERT_EQ(t.OpenToken(), 0);
    ASSERT_EQ(t.SelectAID(kAid), 0);
    const BYTE fid[] = {0x01, 0x10};
    ASSERT_EQ(t.WriteCertificate(fid, cert, c.prot), 0) << c.what;
    ASSERT_EQ(t.SelectAID(kAid), 0);
    Bytes back;
    if (c.prot) {
      EXPECT_EQ(t.ReadCertificate(fid, back), -0x6982) << c.what << ": protected until the PIN";
      const BYTE pin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
      ASSERT_EQ(t.Verify(0x10, pin), 0);
    }
    ASSERT_EQ(t.ReadCertificate(fid, back), 0) << c.what;
    EXPECT_EQ(back, cert) << c.what;
    DWORD size = 0;
    ASSERT_EQ(t.Card().cmdGET_FILE_SIZE(SEL_EF, fid, 2, &size), 0);
    if (c.compress) EXPECT_LT(size, 1000u) << "stored compressed";
    else EXPECT_EQ(size, cert.size());

    const BYTE dfid[] = {0x02, 0x20};
    const Bytes data = {1, 2, 3, 4, 5};
    ASSERT_EQ(t.WriteData(dfid, data, c.prot), 0);
    Bytes dback;
    ASSERT_EQ(t.ReadData(dfid, dback), 0);
    EXPECT_EQ(dback, data);
    ASSERT_EQ(t.WriteData(dfid, Bytes{9}, FALSE), 0) << "an existing file is replaced";
    ASSERT_EQ(t.ReadData(dfid, dback), 0);
    EXPECT_EQ(dback, Bytes{9});

    // With the count at 1, two destroys of the same file leave it at 0: the second destroy
    // succeeds on the missing file, and the counter does not go below 0.
    t.SetDataObjectCount(1);
    EXPECT_EQ(t.DestroyData(dfid), 0);
    EXPECT_EQ(t.DestroyData(dfid), 0) << "a missing file is already deleted";
    EXPECT_EQ(t.DataObjectCount(), 0u) << "the counter stops at 0";
    EXPECT_EQ(t.DestroyCertificate(fid), 0);
    EXPECT_EQ(t.ReadCertificate(fid, back), -0x6A82);
  }
}

// First block: a record marked modified is written with exactly one UPDATE BINARY when the token
// closes on the same card. Second part: the token loads and modifies on A, A leaves the reader and
// B takes its place. CloseToken still returns 0 but sends B neither a VERIFY nor a write.
TEST_F(TokenCard, CloseWritesAPendingDirectoryOnceAndOnlyToTheSameCard) {
  auto optsB = Options("M4.10", Encoding(20, 0));
  optsB.serial = {0x99, 0x88, 0x77, 0x66, 0x55, 0x44};
  const std::string imgA = Image("cA", Options("M4.10", Encoding(20, 0))), imgB = Image("cB", optsB);
  const Bytes uidA = {0x05, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  {
    VirtualCard a(*s_bed, reader, imgA);
    CToken t(1, reader);
    ASSERT_EQ(t.OpenToken(), 0);
    ASSERT_EQ(t.LoadObj(kPath, kAid), 0);
    CToken::AppRecord* r = t.FindRecord(kAid);
    r->bytes = Encoding(20, 8);
    r->modified = true;
    a.ClearLog();
    ASSERT_EQ(t.CloseToken(uidA, FALSE), 0);
    EXPECT_EQ(Count(a, {0x00, 0xD6}), 1);
    EXPECT_EQ(CardDirectory(reader, 24), Encoding(20, 8));
  }
  CToken t(1, reader);
  {
    VirtualCard a(*s_bed, reader, imgA);
    ASSERT_EQ(t.OpenToken(), 0);
    ASSERT_EQ(t.LoadObj(kPath, kAid), 0);
    t.FindRecord(kAid)->bytes = Encoding(20, 9);
    t.FindRecord(kAid)->modified = true;
  }
  VirtualCard b(*s_bed, reader, imgB);
  b.ClearLog();
  EXPECT_EQ(t.CloseToken(uidA, FALSE), 0) << "the close itself goes on";
  EXPECT_EQ(Count(b, {0x00, 0xD6}), 0) << "another card is never written";
  EXPECT_EQ(Count(b, {0x00, 0x20}), 0);
}

// Refresh mark 0 forces AttachAID to read the card again. With the card removed, that read fails,
// and the record from the first attach is put back unchanged. The mark is set back to 1 at the
// end.
TEST_F(TokenCard, AFailedReloadKeepsTheOldRecord) {
  HookScope hook;
  const Bytes dir = Encoding(30, 2);
  VirtualCard card(*s_bed, reader, Image("reload", Options("M4.10", dir)));
  CToken t(1, reader);
  ASSERT_EQ(t.OpenToken(), 0);
  ASSERT_EQ(t.AttachAID(kAid, kPath), 0);
  vexa::kernel::SetRefreshMark(0);  // a card went somewhere: everything is read again
  card.Remove();
  EXPECT_NE(t.AttachAID(kAid, kPath), 0);
  ASSERT_NE(t.FindRecord(kAid), nullptr) << "the old record is back";
  EXPECT_EQ(t.FindRecord(kAid)->bytes, dir);
  vexa::kernel::SetRefreshMark(1);
}
