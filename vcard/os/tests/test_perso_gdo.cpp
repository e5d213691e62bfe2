// The card directory writer of the personalisation: byte-exact entries and
// small directories written out by hand from the format, the DER structure of
// every built-in profile's directory, the compressed form, the size limits,
// and the description-file parser.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "card_fixture.h"
#include "der_walk.h"
#include "perso_gdo.h"
#include "temp_dir.h"
#include "vexa/vcard/perso_profile.h"

namespace vexa::vcard::test {
namespace {

// Tag and length octets of the element at `at`.
size_t HeaderSize(const Bytes& b, size_t at) {
  // at() bounds-checks the length byte, so an element cut before its length throws. For example,
  // 30 82 01 2C gives 4.
  return b.at(at + 1) & 0x80 ? 2 + (b[at + 1] & 0x7F) : 2;
}

Bytes Inflate(const Bytes& wrapped) {
  // 30 L { zlib stream }
  EXPECT_GE(wrapped.size(), 4u);
  EXPECT_EQ(wrapped[0], 0x30);
  // A length byte of 0x80 or below is taken as the length itself. For example, 30 81 C8 has n = 1,
  // giving len 200 and hdr 3.
  size_t hdr = 2, len = wrapped[1];
  if (len > 0x80) {
    const size_t n = len & 0x7F;
    len = 0;
    for (size_t k = 0; k < n; ++k) len = len << 8 | wrapped[2 + k];
    hdr = 2 + n;
  }
  EXPECT_EQ(hdr + len, wrapped.size());
  // The inflated directory must fit in kMaxCompressedDirectoryBytes; anything larger makes
  // uncompress fail the check below.
  Bytes out(kMaxCompressedDirectoryBytes);
  uLongf n = out.size();
  EXPECT_EQ(uncompress(out.data(), &n, wrapped.data() + hdr, static_cast<uLong>(len)), Z_OK);
  out.resize(n);
  return out;
}

TEST(PersoGdoEntries, WrittenByteForByte) {
  // A certificate entry: usage 1, ID 01 00, one attribute (label "AB").
  GdoFileEntry cert;
  cert.usage = 1;
  cert.id = 0x0100;
  AddAttribute(cert.attributes, attr::kLabel, "AB");
  // 30 15 holds the usage 02 01 01, the ID 04 02 01 00, and a set 31 0C. The set holds one
  // attribute sequence: the label's type 06 04 03000000 and its value 04 02 "AB".
  EXPECT_EQ(Hs(EncodeFileEntryV2(cert)), "301502010104020100310C300A0604030000000402" "4142");

  // Key sizes: 1 024 is left out, 2 048 is 4 octets least significant first.
  GdoKeyEntry key;
  key.keyType = 4;
  key.algorithm = 0x12;
  key.usage = 1;
  key.bits = 1024;
  key.withAttributes = false;
  // 1024 bits: keyType 02 01 04, algorithm 04 01 12 and usage 02 01 01, with no size and no
  // attribute set. 2048 bits adds 02 04 00 08 00 00, since 0x800 is written least significant byte
  // first.
  EXPECT_EQ(Hs(EncodeKeyEntryV2(key)), "3009020104040112020101");
  key.bits = 2048;
  EXPECT_EQ(Hs(EncodeKeyEntryV2(key)), "300F020104040112020101020400080000");

  // A PIN entry with every optional flag: init FALSE before the label, bio and
  // secure-auth TRUE as FF, protected-by as NumericString.
  GdoPinEntry pin;
  pin.initialised = false;
  pin.label = "S";
  pin.id = 0x13;
  pin.bio = true;
  pin.minLength = 4;
  pin.maxLength = 8;
  pin.secureAuth = true;
  pin.protectedBy = "PUK";
  // The order is init 01 01 00, label 12 01 "S", ID 04 01 13, bio, minimum 02 01 04, maximum 02 01
  // 08, secure-auth, then protected-by 12 03 "PUK".
  EXPECT_EQ(Hs(EncodePinEntryV2(pin)), "301A010100120153040113010" "1FF020104020108010" "1FF1203" "50554B");

  // A version-1 item.
  EXPECT_EQ(Hs(Item(0x36, Bytes{0x10})), "3006060136040110");
}

TEST(PersoGdoDirectory, SmallVersion2WrittenOutByHand) {
  GdoSpec s;
  s.aid = {0xA0, 0x01};
  s.label = "T";
  GdoPinEntry pin;
  pin.label = "PIN";
  pin.id = 0x10;
  s.pins.push_back(pin);
  GdoKeyEntry key;
  key.path = {0x00, 0x02};
  key.algorithm = 0x10;
  key.usage = 3;
  key.bits = 2048;
  key.privateId = 0x02;
  key.publicId = 0x0002;
  AddAttribute(key.attributes, attr::kLabel, "K");
  s.keys.push_back(key);
  // After version 02 01 02, both the AID and the label are written as tag 13. The PIN list repeats
  // the default lengths 4 and 8. The key entry puts its public ID after its attribute set. Each
  // list left empty is written as 30 02 31 00.
  const std::string expected =
      "3057"
      "020102" "1302A001" "130154"
      "3012" "3110" "300E" "120350494E" "040110" "020104" "020108"
      "302B" "3129" "3027" "04020002" "020104" "040110" "020103" "020400080000" "040102"
      "310B" "3009" "060403000000" "04014B" "04020002"
      "30023100" "30023100" "30023100";
  const Bytes enc = EncodeGdoV2(s);
  EXPECT_EQ(Hs(enc), expected);
  EXPECT_TRUE(StrictDer(enc));
}

TEST(PersoGdoDirectory, SmallVersion1WrittenOutByHand) {
  GdoSpec s;
  s.aid = {0xA0, 0x01};
  s.label = "T";
  s.pinList.aid = {0xA0, 0x01};
  GdoPinEntry pin;
  pin.aid = {0xA0, 0x01};
  pin.label = "PIN";
  pin.id = 0x10;
  s.pins.push_back(pin);
  // Every section is a keyed item, 30 L { 06 01 key, 04 L value }. The token information, key 11,
  // carries the AID of the PIN list and its count. The security section, key 10, holds the PIN
  // entry as a set of items: ID 10, lengths 4 and 8, label "PIN" and its AID.
  const std::string expected =
      "3059"
      // token information: the PIN list's location (AID, one object)
      "3021" "060111" "041C" "301A" "3018" "060110" "0413" "3111" "3007060141" "0402A001" "3006060142040101"
      // the security section with one entry
      "3034" "060110" "042F" "312D" "312B" "3006060136040110" "3006060137040104" "3006060138040108"
      "30080601390403" "50494E" "3007060141" "0402A001";
  const Bytes enc = EncodeGdoV1(s);
  EXPECT_EQ(Hs(enc), expected);
  EXPECT_TRUE(StrictDer(enc));
}

TEST(PersoGdoDirectory, AttributeItemOfVersion1IsTaggedBitStringAroundASet) {
  GdoSpec s;
  s.aid = {0xA0};
  GdoFileEntry cert;
  cert.id = 0x1001;
  AddAttribute(cert.attributes, attr::kLabel, "A");
  s.certs.push_back(cert);
  const std::string hex = Hs(EncodeGdoV1(s));
  // 30 L { 06 01 20, 03 L { 31 L { 30 L { 06 04 03000000, 04 01 41 } } } }
  EXPECT_NE(hex.find("3012060120030D310B3009060403000000040141"), std::string::npos) << hex;
}

// Three refusals: an empty label is invalid; a 33-character label exceeds the 32-character limit;
// and version 1 has no place for a 3DES entry.
TEST(PersoGdoDirectory, RefusesWhatCannotBeWritten) {
  GdoSpec s;
  s.aid = {0xA0};
  s.label = "";
  EXPECT_THROW(EncodeGdoV2(s), std::invalid_argument);
  s.label = std::string(33, 'L');
  EXPECT_THROW(EncodeGdoV2(s), GdoLimitError);
  s.label = "L";
  s.des3.push_back({});
  EXPECT_THROW(EncodeGdoV1(s), std::invalid_argument);
}

TEST(PersoGdoLimits, SizesTheEngineCannotReadAreRefused) {
  GdoSpec s;
  s.aid = {0xA0};
  s.label = "L";
  // One object's attributes over 1 000 bytes.
  GdoFileEntry big;
  // 1000 value bytes plus the attribute headers put one object's attributes over 1000 bytes.
  AddAttribute(big.attributes, attr::kValue, Bytes(1000, 0x55));
  s.data.push_back(big);
  EXPECT_THROW(EncodeGdoV2(s), GdoLimitError);
  // Many objects: a directory over 10 000 bytes.
  s.data.clear();
  // 40 objects of 300 bytes each are 12 000 bytes, over the 10 000-byte directory limit, and the
  // message must name that limit.
  for (int i = 0; i < 40; ++i) {
    GdoFileEntry e;
    e.id = static_cast<uint16_t>(0x2000 + i);
    AddAttribute(e.attributes, attr::kValue, Bytes(300, 0x55));
    s.data.push_back(e);
  }
  try {
    EncodeGdoV2(s);
    FAIL() << "a directory over 10000 bytes was written";
  } catch (const GdoLimitError& e) {
    EXPECT_NE(std::string(e.what()).find("10000"), std::string::npos) << e.what();
  }
  // Compressed: at most 4 096 bytes before compression.
  s.data.resize(14);
  const Bytes enc = EncodeGdoV2(s);
  ASSERT_GT(enc.size(), kMaxCompressedDirectoryBytes);
  EXPECT_NO_THROW(DirectoryFileContent(enc, false));
  EXPECT_THROW(DirectoryFileContent(enc, true), GdoLimitError);
}

TEST(PersoGdoCompression, WrappedStreamInflatesBack) {
  const CardProfile p = BuiltinProfile("m440-v2");
  GdoSpec s;
  s.aid = p.aid;
  s.label = p.label;
  for (int i = 0; i < 5; ++i) {
    GdoFileEntry e;
    e.id = static_cast<uint16_t>(0x2000 + i);
    AddAttribute(e.attributes, attr::kLabel, "Data object " + std::to_string(i));
    s.data.push_back(e);
  }
  // The five labels repeat most of their text, so the compressed file must come out smaller than
  // the encoding.
  const Bytes enc = EncodeGdoV2(s);
  const Bytes file = DirectoryFileContent(enc, true);
  EXPECT_LT(file.size(), enc.size());
  EXPECT_EQ(Inflate(file), enc);
  EXPECT_EQ(DirectoryFileContent(enc, false), enc);
}

// Every built-in profile: a card is made, its directory is strict DER, version
// 2 or the version-1 keyed items, and the compressed ones inflate back.
class PersoProfileDirectory : public ::testing::TestWithParam<std::string> {};

TEST_P(PersoProfileDirectory, IsStrictDerOfItsVersion) {
  vexa::test::TempDir dir("perso");
  const CardProfile p = BuiltinProfile(GetParam());
  PersoOutputOptions out;
  out.writeFiles = false;
  const PersoResult r = PersonaliseCard(dir.str() + "/card.img", p, out);
  std::string why;
  EXPECT_TRUE(StrictDer(r.directory, &why)) << why;
  const size_t outer = HeaderSize(r.directory, 0);
  // A version-2 directory opens with the version integer 02 01 02. A version-1 directory opens
  // with a keyed item whose key is 11.
  if (p.gdoVersion == 2) {
    EXPECT_EQ(Hs(Bytes(r.directory.begin() + outer, r.directory.begin() + outer + 3)), "020102");
  } else {
    // The first item is the token information (key 11).
    ASSERT_EQ(r.directory[outer], 0x30);
    const size_t at = outer + HeaderSize(r.directory, outer);
    EXPECT_EQ(Hs(Bytes(r.directory.begin() + at, r.directory.begin() + at + 3)), "060111");
  }
  if (p.compressed) EXPECT_EQ(Inflate(r.directoryFile), r.directory);
  else EXPECT_EQ(r.directoryFile, r.directory);
}

INSTANTIATE_TEST_SUITE_P(Builtin, PersoProfileDirectory,
                         ::testing::Values("m440-v2", "m440-v2z", "m410-v1", "m40-v1z", "m440-v2x", "m3-v1",
                                           "m401a-v2z"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// Every listed name must build a profile with that name and the default AID. Wrong prefixes,
// versions, suffixes and doubled suffixes must all throw.
TEST(PersoProfiles, EveryNameIsBuiltAndUnknownNamesAreRefused) {
  const auto names = BuiltinProfileNames();
  ASSERT_FALSE(names.empty());
  for (const auto& n : names) {
    const CardProfile p = BuiltinProfile(n);
    EXPECT_EQ(p.name, n);
    EXPECT_EQ(p.aid, kProfileDefaultAid);
  }
  for (const char* bad : {"", "m440", "m440-v3", "m999-v2", "m440-v1x", "m440-v2q", "x440-v2", "m440-v2zz"})
    EXPECT_THROW(BuiltinProfile(bad), std::invalid_argument) << bad;
  const CardProfile a = BuiltinProfile("m440-v2");
  EXPECT_EQ(a.os, "M4.40");
  EXPECT_EQ(a.gdoVersion, 2);
  EXPECT_FALSE(a.compressed);
  EXPECT_EQ(a.keys.size(), 2u);
  EXPECT_EQ(a.keys[0].bits, 2048u);
  EXPECT_EQ(a.des3.size(), 1u);
  const CardProfile b = BuiltinProfile("m40-v1z");
  EXPECT_EQ(b.os, "M4.0");
  EXPECT_EQ(b.gdoVersion, 1);
  EXPECT_TRUE(b.compressed);
  EXPECT_EQ(b.keys.at(0).bits, 1024u);
}

TEST(PersoDescription, ParsesEveryStatement) {
  // The statement list covers these cases: "directory 1" selects version 1, a trailing comment
  // after a quoted label is dropped, "sign" gives usage 1 and "both" gives 3, no-cert clears the
  // key's certificate flag, and text= stores the text bytes.
  const CardProfile p = ParseProfileText(
      "# a custom card\n"
      "os M4.20\n"
      "directory 1\n"
      "compress yes\n"
      "compress-certs yes\n"
      "aid A000000000010203\n"
      "label \"My card\"   # trailing comment\n"
      "pin 1111\n"
      "puk 22222222\n"
      "pin-tries 5\n"
      "pin-length 4 12\n"
      "pin-sm no\n"
      "ca \"CN=My CA, O=Me\"\n"
      "ca-on-card yes\n"
      "key 1024 sign \"Sig key\" subject=\"CN=Anna\" no-cert\n"
      "key 2048 both Auth\n"
      "data public Pub app=demo text=\"hello world\"\n"
      "data pin Priv hex=0102\n"
      "extra-pin SIG ref=13 value=9999 tries=2 secure-auth\n"
      "free-certs 3\n"
      "dir-size 8000\n"
      "memory 128\n"
      "serial 010203040506\n");
  EXPECT_EQ(p.os, "M4.20");
  EXPECT_EQ(p.gdoVersion, 1);
  EXPECT_TRUE(p.compressed);
  EXPECT_TRUE(p.compressCerts);
  EXPECT_EQ(Hs(p.aid), "A000000000010203");
  EXPECT_EQ(p.label, "My card");
  EXPECT_EQ(std::string(p.userPin.begin(), p.userPin.end()), "1111");
  EXPECT_EQ(std::string(p.puk.begin(), p.puk.end()), "22222222");
  EXPECT_EQ(p.pinTries, 5);
  EXPECT_EQ(p.pinMaxLength, 12);
  EXPECT_EQ(p.caSubject, "CN=My CA, O=Me");
  EXPECT_TRUE(p.caOnCard);
  ASSERT_EQ(p.keys.size(), 2u);
  EXPECT_EQ(p.keys[0].label, "Sig key");
  EXPECT_EQ(p.keys[0].usage, 1);
  EXPECT_FALSE(p.keys[0].certificate);
  EXPECT_EQ(p.keys[0].subject, "CN=Anna");
  EXPECT_EQ(p.keys[1].bits, 2048u);
  EXPECT_EQ(p.keys[1].usage, 3);
  ASSERT_EQ(p.data.size(), 2u);
  EXPECT_EQ(std::string(p.data[0].value.begin(), p.data[0].value.end()), "hello world");
  EXPECT_EQ(p.data[0].application, "demo");
  EXPECT_TRUE(p.data[1].pinProtected);
  EXPECT_EQ(Hs(p.data[1].value), "0102");
  ASSERT_EQ(p.extraPins.size(), 1u);
  EXPECT_EQ(p.extraPins[0].ref, 0x13);
  EXPECT_TRUE(p.extraPins[0].secureAuth);
  EXPECT_EQ(p.extraPins[0].tries, 2);
  EXPECT_EQ(p.freeCertEntries, 3u);
  EXPECT_EQ(p.directorySize, 8000);
  EXPECT_EQ(p.memoryKb, 128);
  EXPECT_EQ(Hs(p.serial), "010203040506");
}

// Each case must throw invalid_argument whose message contains the needle. The first two show that
// the failing line number is named even after blank lines.
TEST(PersoDescription, MalformedLinesAreRefusedWithTheirLineNumber) {
  struct Case {
    const char* text;
    const char* needle;
  };
  const Case cases[] = {
      {"os M9\n", "line 1"},
      {"\n\ndirectory 3\n", "line 3"},
      {"compress maybe\n", "yes or no"},
      {"aid 0\n", "hexadecimal"},
      {"aid " "00112233445566778899AABBCCDDEEFF00\n", "1 to 16"},
      {"label \"unterminated\n", "unterminated"},
      {"label " "\"123456789012345678901234567890123\"\n", "32"},
      {"pin-tries 0\n", "pin-tries"},
      {"pin-length 8 4\n", "above"},
      {"key 1000 sign K\n", "multiple of 64"},
      {"key 2048 sing K\n", "usage"},
      {"key 2048 sign\n", "needs"},
      {"key 2048 sign K colour=red\n", "unknown option"},
      {"key 2048 sign K subject=a subject=b\n", "twice"},
      {"data secret D text=x\n", "public or pin"},
      {"data public D\n", "text=... or hex=..."},
      {"data public D text=x hex=00\n", "text=... or hex=..."},
      {"des3 K hex=0011\n", "24 bytes"},
      {"extra-pin X value=1\n", "ref="},
      {"extra-pin X ref=80 value=1\n", "01..7F"},
      {"frobnicate 1\n", "unknown statement"},
      {"memory 99999999999\n", "memory"},
      {"data public D text=x count=0\n", "count"},
      {"data public D text=x count=1001\n", "count"},
      {"data public D text=x count=600\ndata public E text=y count=600\n", "at most 1000"},
      {"raw-entry pins\n", "takes 2"},
      {"raw-entry files 3000\n", "pins, keys, certs, data or des3"},
      {"raw-entry certs 3G00\n", "hexadecimal"},
  };
  // ADD_FAILURE rather than FAIL, so one accepted line does not hide the rest of the cases.
  for (const auto& c : cases) {
    try {
      ParseProfileText(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << c.text << " -> " << e.what();
    }
  }
}

// count=N makes N numbered data objects; raw entries end their lists as given.
TEST(PersoDescription, CountedDataAndRawEntriesShapeTheDirectory) {
  const CardProfile p = ParseProfileText(
      "key 1024 sign K\n"
      "data public D text=v count=3\n"
      "raw-entry certs 3003020107\n"
      "raw-entry data 300906032B06010402AA55\n");
  // count=3 gives labels "D 1" to "D 3", each with the value "v" (76).
  ASSERT_EQ(p.data.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p.data[i].label, "D " + std::to_string(i + 1));
    EXPECT_EQ(Hs(p.data[i].value), "76");
  }
  ASSERT_EQ(p.rawEntries.size(), 2u);
  EXPECT_EQ(p.rawEntries[0].list, ProfileRawEntry::Certs);
  EXPECT_EQ(p.rawEntries[1].list, ProfileRawEntry::Data);
  vexa::test::TempDir dir("perso");
  PersoOutputOptions out;
  out.writeFiles = false;
  const PersoResult r = PersonaliseCard(dir.str() + "/card.img", p, out);
  std::string why;
  EXPECT_TRUE(StrictDer(r.directory, &why)) << why;
  // Byte offset of the first match of the needle. A missing needle gives the directory size, hence
  // the bound check on the last raw entry.
  auto at = [&](const Bytes& needle) {
    return static_cast<size_t>(std::search(r.directory.begin(), r.directory.end(), needle.begin(), needle.end()) -
                               r.directory.begin());
  };
  const size_t rawCert = at(p.rawEntries[0].element), rawData = at(p.rawEntries[1].element);
  const size_t firstData = at({'D', ' ', '1'}), lastData = at({'D', ' ', '3'});
  ASSERT_LT(rawData, r.directory.size());
  // Raw entries come after the profile's own entries in their list: the raw certificate lies
  // between the key's label and the first data object, and the raw data element follows the last
  // data object.
  EXPECT_LT(at({'K'}), rawCert) << "after the certificate entry";
  EXPECT_LT(rawCert, firstData) << "the certificate list ends with it";
  EXPECT_LT(lastData, rawData) << "the data list ends with it";
}

TEST(PersoDescription, ProfilesThatCannotBeMadeAreRefusedBeforeAnythingIsWritten) {
  vexa::test::TempDir dir("perso");
  const std::string image = dir.str() + "/card.img";
  PersoOutputOptions out;
  out.writeFiles = false;
  struct Case {
    const char* text;
    const char* needle;
  };
  // Each raw entry must be exactly one whole element: one with a trailing FF, one tagged 04, and
  // one claiming 5 bytes with only 3 present are all refused.
  const Case cases[] = {
      {"directory 1\ndes3 K\n", "3DES"},
      {"key 1024 sign K secure-auth\n", "secure-auth"},
      {"extra-pin PIN ref=13 value=1\n", "unique"},
      {"extra-pin X ref=10 value=1\n", "reference"},
      {"key 1024 sign K subject=nonsense\n", "subject"},
      {"dir-size 64\nkey 1024 both K\n", "cannot hold"},
      {"directory 1\nraw-entry certs 3000\n", "version-2"},
      {"raw-entry certs 3003020107FF\n", "whole element"},
      {"raw-entry certs 0400\n", "whole element"},
      {"raw-entry certs 3005020107\n", "whole element"},
  };
  for (const auto& c : cases) {
    try {
      PersonaliseCard(image, ParseProfileText(c.text), out);
      ADD_FAILURE() << "made: " << c.text;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << c.text << " -> " << e.what();
    }
    // Every refusal must happen before the image file is created.
    EXPECT_NE(::access(image.c_str(), F_OK), 0) << c.text;
  }
}

}  // namespace
}  // namespace vexa::vcard::test
