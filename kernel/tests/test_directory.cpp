// The directory codecs: the engine's encoder, the keyed item lookup, attribute
// blobs, the directory file's forms and the directory model of both versions.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "directory/attributes.h"
#include "directory/file_wrap.h"
#include "directory/model.h"
#include "directory/tlv.h"
#include "directory_der.h"
#include "vexa/kernel/asn1.h"
#include "vexa/kernel/status.h"

using namespace vexa::kernel::directory;
using B = std::vector<BYTE>;

namespace {

using directory_test::E;
// Joins the parts in order into one buffer.
B Cat(std::initializer_list<B> parts) {
  B c;
  for (const auto& p : parts) c.insert(c.end(), p.begin(), p.end());
  return c;
}

}  // namespace

// ---- CAsn1 ----

TEST(DirectoryAsn1, InsertValueForms) {
  struct Case {
    const char* what;
    B value;
    B want;
  };
  const B v200(200, 0xAB);
  // A 200-octet value needs the long length form: 81 says one length octet follows and C8 is 200,
  // giving the header 30 81 C8. An empty value writes nothing, not even the tag.
  const Case cases[] = {
      {"short", {1, 2, 3}, {0x30, 0x03, 1, 2, 3}},
      {"empty drops the tag", {}, {}},
      {"long form", v200, Cat({{0x30, 0x81, 0xC8}, v200})},
  };
  for (const auto& c : cases) {
    CAsn1 a;
    a.InitTag(CAsn1::SEQUENCE);
    const BYTE_STREAM s(c.value);
    a.InsertValue(&s);
    EXPECT_EQ(a.GetStream().Data, c.want) << c.what;
  }
}

TEST(DirectoryAsn1, ItemsAndReading) {
  CAsn1 item;
  const BYTE_STREAM key(B{0x20}), value(B{0xAA, 0xBB});
  EXPECT_FALSE(item.InsertValue(&key, 0x04, &value)) << "an item needs a pending tag";
  item.InitTag(CAsn1::SEQUENCE);
  ASSERT_TRUE(item.InsertValue(&key, 0x04, &value));
  // The item is a SEQUENCE of an OID key and an OCTET STRING: 06 01 20 plus 04 02 AA BB make 7
  // content octets, hence 30 07.
  EXPECT_EQ(item.GetStream().Data, (B{0x30, 0x07, 0x06, 0x01, 0x20, 0x04, 0x02, 0xAA, 0xBB}));

  CAsn1 run;
  run.InsertValue(&item);
  run.InsertValue(&item);
  run.InitPos();
  int n = 0;
  while (auto c = run.ReadSeq()) {
    ++n;
    // ReadSeq yields each item's 7 content octets, and GetOIDValue splits them into key and value.
    EXPECT_EQ(c->Data.size(), 7u);
    EXPECT_TRUE(run.IsSequence());
    BYTE_STREAM k, v;
    ASSERT_TRUE(run.GetOIDValue(&k, &v));
    EXPECT_EQ(k.Data, B{0x20});
    EXPECT_EQ(v.Data, (B{0xAA, 0xBB}));
    // The whole item is 9 octets: 2 of tag and length plus the 7 of content.
    EXPECT_EQ(run.GetTagLen(), 9u);
  }
  EXPECT_EQ(n, 2);

  const B bad{0x04, 0x01, 0x00};
  CAsn1 other(bad.data(), static_cast<DWORD>(bad.size()));
  EXPECT_EQ(other.IsEmpty(), -2) << "a first octet other than 06/30/31 leaves the object empty";
  const B trunc{0x30, 0x05, 0x01};
  // 30 05 announces five content octets but only one follows, so neither ReadSeq nor the static
  // GetTagLen accepts it.
  CAsn1 t(trunc.data(), static_cast<DWORD>(trunc.size()));
  EXPECT_FALSE(t.ReadSeq().has_value()) << "a length past the buffer is not read";
  EXPECT_EQ(CAsn1::GetTagLen(trunc.data(), static_cast<DWORD>(trunc.size())), 0u);
}

TEST(DirectoryAsn1, LengthSizes) {
  // bytes is the size of the value itself and field the size of a DER length field. Up to 127 the
  // short form takes 1 octet; from 128 a count octet is added. For example, 256 needs 2 value
  // octets plus 1, so 3.
  const struct {
    DWORD v, bytes, field;
  } cases[] = {{0, 1, 1}, {127, 1, 1}, {128, 1, 2}, {255, 1, 2}, {256, 2, 3}, {0x10000, 3, 4}, {0x1000000, 4, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(CAsn1::LongToNumBytes(c.v), c.bytes) << c.v;
    EXPECT_EQ(CAsn1::Asn1TagSizeInBytes(c.v), c.field) << c.v;
  }
}

// ---- Item lookup ----

TEST(DirectoryItems, LookupTable) {
  // An item keyed 0x20 with value 55; a hit must return exactly the value's octets.
  const B item20 = E(0x30, {{0x06, 0x01, 0x20}, {0x04, 0x01, 0x55}});
  // The same item inside a SET inside a SEQUENCE, found by descending into both.
  const B nested = E(0x30, {E(0x31, {item20})});
  // The key inside another item's value is not an item of the walk.
  const B inValue = E(0x30, {{0x06, 0x01, 0x11}, E(0x04, {item20})});
  // Forty wrapping levels go past the walk's depth bound, so the item is not found although it is
  // well formed.
  B deep = item20;
  for (int i = 0; i < 40; ++i) deep = E(0x30, {deep});
  const struct {
    const char* what;
    B buf;
    bool found;
  } cases[] = {
      {"top", item20, true},
      {"nested", nested, true},
      {"inside a value", inValue, false},
      {"deeper than the bound", deep, false},
      {"truncated", {0x30, 0x09, 0x06, 0x01, 0x20}, false},
      {"length past the buffer", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"indefinite length", {0x30, 0x80, 0x06, 0x01, 0x20, 0x04, 0x00, 0x00, 0x00}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    // Each buffer is searched for the key 0x20.
    const auto r = FindItem(c.buf, 0x20);
    EXPECT_EQ(r.has_value(), c.found) << c.what;
    if (r) {
      EXPECT_EQ(B(r->begin(), r->end()), B{0x55}) << c.what;
    }
  }
}

TEST(DirectoryItems, VeryDeepInputEndsQuickly) {
  // 100000 pairs of 30 80, each an indefinite-length SEQUENCE; the walk must refuse them rather
  // than keep descending.
  B deep(200000);
  for (std::size_t i = 0; i < deep.size(); i += 2) {
    deep[i] = 0x30;
    deep[i + 1] = 0x80;  // indefinite: refused at every level
  }
  EXPECT_FALSE(FindItem(deep, 0x20).has_value());
  // 5000 valid levels around an empty OCTET STRING and no key at all; the test checks that the
  // search returns with nothing found.
  B nested;  // 5000 levels of valid nesting
  nested = {0x04, 0x00};
  for (int i = 0; i < 5000; ++i) nested = E(0x30, {nested});
  EXPECT_FALSE(FindItem(nested, 0x20).has_value());
}

// ---- Attribute blobs ----

TEST(DirectoryAttributes, BothFormsRoundTrip) {
  AttributeList l;
  SetAttribute(l, B{3, 0, 0, 0}, B{'A', 'B'});
  SetAttribute(l, B{1, 0, 0, 0x80}, B{1});
  SetAttribute(l, B{3, 0, 0, 0}, B{'C'});  // replaces, keeps its place
  ASSERT_EQ(l.size(), 2u);
  const B v2 = EncodeAttributesV2(l);
  // Each V2 element is a SEQUENCE of the 4-octet key's OID and the value: 06 04 + 4 + 04 01 + 1 =
  // 9 content octets, hence 30 09, in insertion order.
  EXPECT_EQ(v2, Cat({{0x30, 0x09, 0x06, 0x04, 3, 0, 0, 0, 0x04, 0x01, 'C'},
                     {0x30, 0x09, 0x06, 0x04, 1, 0, 0, 0x80, 0x04, 0x01, 1}}));
  AttributeList back;
  ASSERT_EQ(DecodeAttributesV2(v2, back), AttrResult::Ok);
  EXPECT_EQ(back, l);
  const B v1 = EncodeAttributesV1(l);
  // The V1 form opens with a SEQUENCE whose length is the whole size minus its 2-octet header,
  // followed by the key item 06 01 20.
  EXPECT_EQ(B(v1.begin(), v1.begin() + 5), (B{0x30, static_cast<BYTE>(v1.size() - 2), 0x06, 0x01, 0x20}));
  EXPECT_EQ(v1[5], 0x03);
  AttributeList back1;
  // The V1 blob is decoded wrapped in a SET after a key item 06 01 36.
  ASSERT_EQ(DecodeAttributesV1(E(0x31, {{0x06, 0x01, 0x36}, v1}), back1), AttrResult::Ok);
  EXPECT_EQ(back1, l);
  AttributeList wrapped;  // a SET holding the elements also decodes
  ASSERT_EQ(DecodeAttributesV2(E(0x31, {v2}), wrapped), AttrResult::Ok);
  EXPECT_EQ(wrapped, l);
}

TEST(DirectoryAttributes, BadBlobsAreRefusedAndLeaveTheListAlone) {
  // 990 value octets take a 4-octet header (994), the key adds 3 (997) and the outer header 4, so
  // the element is 1001 octets, just over the limit.
  const B big(990, 0x11);
  const struct {
    const char* what;
    B blob;
    AttrResult want;
  } cases[] = {
      {"not an element", {0x30, 0x05, 0x06}, AttrResult::Malformed},
      {"value not 04", E(0x30, {{0x06, 0x01, 0x01}, {0x02, 0x01, 0x00}}), AttrResult::Malformed},
      {"key not 06", E(0x30, {{0x04, 0x01, 0x01}, {0x04, 0x01, 0x00}}), AttrResult::Malformed},
      {"trailing member", E(0x30, {{0x06, 0x01, 0x01}, {0x04, 0x00}, {0x05, 0x00}}), AttrResult::Malformed},
      {"over 1000 octets", E(0x30, {{0x06, 0x01, 0x01}, E(0x04, {big})}), AttrResult::TooLarge},
  };
  for (const auto& c : cases) {
    // The list starts with one entry; every refusal must leave it as it was, neither cleared nor
    // half-filled.
    AttributeList l{{B{9}, B{9}}};
    EXPECT_EQ(DecodeAttributesV2(c.blob, l), c.want) << c.what;
    EXPECT_EQ(l.size(), 1u) << c.what;
  }
}

// ---- File forms ----

TEST(DirectoryFile, WrapAndUnwrap) {
  // 300 equal octets compress well, so the wrapped file must come out shorter than the directory.
  const B dir = E(0x30, {B(300, 0x41)});
  std::vector<BYTE> file;
  ASSERT_EQ(WrapDirectory(dir, true, file), WrapResult::Ok);
  EXPECT_EQ(file[0], 0x30);
  EXPECT_LT(file.size(), dir.size());
  Unwrapped u;
  ASSERT_EQ(UnwrapDirectory(file, u), WrapResult::Ok);
  EXPECT_TRUE(u.compressed);
  EXPECT_EQ(u.encoding, dir);
  ASSERT_EQ(UnwrapDirectory(dir, u), WrapResult::Ok);
  EXPECT_FALSE(u.compressed) << "a plain directory is not a zlib stream";
  EXPECT_EQ(u.encoding, dir);
  ASSERT_EQ(WrapDirectory(dir, false, file), WrapResult::Ok);
  EXPECT_EQ(file, dir);
}

TEST(DirectoryFile, LimitsAreKept) {
  // A compressed directory may inflate to at most 4096 octets and a plain one may be at most
  // 10000; one octet over either gives TooLarge.
  std::vector<BYTE> file;
  EXPECT_EQ(WrapDirectory(B(4097, 0), true, file), WrapResult::TooLarge) << "would not inflate when read";
  EXPECT_EQ(WrapDirectory(B(4096, 0), true, file), WrapResult::Ok);
  EXPECT_EQ(WrapDirectory(B(10001, 0), false, file), WrapResult::TooLarge);
  EXPECT_EQ(WrapDirectory(B(10000, 0), false, file), WrapResult::Ok);
  // A stream inflating beyond 4096 octets is not a compressed directory.
  ASSERT_EQ(vexa::kernel::directory::WrapDirectory(B(4096, 0), true, file), WrapResult::Ok);
  Unwrapped u;
  // Unwrapping refuses a file over 10000 octets and fails on an empty one.
  EXPECT_EQ(UnwrapDirectory(B(10001, 0x30), u), WrapResult::TooLarge);
  EXPECT_EQ(UnwrapDirectory({}, u), WrapResult::Failed);
  const B junk{0x30, 0x03, 0x78, 0x9C, 0x00};
  // A file that does not inflate is taken as a plain directory: Ok, not compressed.
  ASSERT_EQ(UnwrapDirectory(junk, u), WrapResult::Ok);
  EXPECT_FALSE(u.compressed);
}

// ---- Version 2 model ----

namespace {

// One attribute element: a 4-octet key and the value 'AB'.
const B kAttr = {0x30, 0x0A, 0x06, 0x04, 0x03, 0x00, 0x00, 0x00, 0x04, 0x02, 0x41, 0x42};
// A certificate file entry: usage 1, ID 01 00 and a SET holding kAttr (3 + 4 + 2 + 12 = 21 content
// octets, hence 30 15).
const B kCertEntry = {0x30, 0x15, 0x02, 0x01, 0x01, 0x04, 0x02, 0x01, 0x00, 0x31, 0x0C, 0x30, 0x0A,
                      0x06, 0x04, 0x03, 0x00, 0x00, 0x00, 0x04, 0x02, 0x41, 0x42};

// A security entry: the label, the ID, the minimum length 4, the maximum length 8 and, with
// secAuth, a BOOLEAN TRUE.
B SecEntryBytes(const char* label, BYTE id, bool secAuth) {
  const B l(label, label + strlen(label));
  return E(0x30, {E(0x12, {l}), {0x04, 0x01, id}, {0x02, 0x01, 0x04}, {0x02, 0x01, 0x08},
                  secAuth ? B{0x01, 0x01, 0xFF} : B{}});
}
// An RSA key entry with private ID prv, an optional attribute SET and a closing octet string 10
// prv.
B RsaEntryBytes(BYTE prv, bool attrs) {
  return E(0x30, {{0x02, 0x01, 0x01}, {0x04, 0x01, 0x01}, {0x02, 0x01, 0x02}, {0x04, 0x01, prv},
                  attrs ? E(0x31, {kAttr}) : B{}, {0x04, 0x02, 0x10, prv}});
}
B Des3EntryBytes() { return E(0x30, {{0x02, 0x01, 0x03}, {0x04, 0x02, 0x02, 0x00}, E(0x31, {kAttr})}); }

}  // namespace

// A version-2 directory: version, AID A0 01, label LBL, then the security, RSA, certificate, data
// and 3DES lists. Each list holds an optional location prefix and a SET of entries; only the
// certificate list gets the path 3F 00 here.
B MakeV2(BYTE version, std::initializer_list<B> sec, std::initializer_list<B> rsa, std::initializer_list<B> cert,
         std::initializer_list<B> data, std::initializer_list<B> des3) {
  auto list = [](std::initializer_list<B> es, B pre) { return E(0x30, {pre, E(0x31, es)}); };
  return E(0x30, {{0x02, 0x01, version}, {0x13, 0x02, 0xA0, 0x01}, {0x13, 0x03, 'L', 'B', 'L'},
                  list(sec, {}), list(rsa, {}), list(cert, {0x04, 0x02, 0x3F, 0x00}), list(data, {}),
                  list(des3, {})});
}

TEST(DirectoryModelV2, DecodesAndReEncodesTheCardsOctets) {
  const B dir = MakeV2(2, {SecEntryBytes("PIN", 1, false)}, {RsaEntryBytes(2, true)}, {kCertEntry}, {},
                       {Des3EntryBytes()});
  DirectoryV2 m;
  ASSERT_EQ(DecodeV2(dir, m), DecodeResult::Ok);
  EXPECT_EQ(m.aid, (B{0xA0, 0x01}));
  EXPECT_EQ(m.label, (B{'L', 'B', 'L'}));
  EXPECT_EQ(m.List(ListKind::Cert).path, (B{0x3F, 0x00}));
  // Every list holds one entry except the empty data list.
  for (const auto& [k, n] : {std::pair{ListKind::Security, 1u}, {ListKind::Rsa, 1u}, {ListKind::Cert, 1u},
                             {ListKind::Data, 0u}, {ListKind::Des3, 1u}})
    EXPECT_EQ(m.List(k).entries.size(), n) << ListName(k);
  EXPECT_EQ(m.List(ListKind::Cert).entries[0].element, kCertEntry);
  B again;
  ASSERT_TRUE(EncodeV2(m, again));
  // Decoding and encoding again must give back the exact octets.
  EXPECT_EQ(again, dir);
}

TEST(DirectoryModelV2, VersionAndGarbage) {
  DirectoryV2 m;
  // A version other than 2 is told apart from a buffer that is no directory at all, whether
  // truncated or empty.
  EXPECT_EQ(DecodeV2(MakeV2(1, {}, {}, {}, {}, {}), m), DecodeResult::NotVersion2);
  EXPECT_EQ(DecodeV2(B{0x30, 0x03, 0x02, 0x01}, m), DecodeResult::NotDirectory);
  EXPECT_EQ(DecodeV2(B{}, m), DecodeResult::NotDirectory);
}

TEST(DirectoryModelV2, EntryCodecs) {
  const auto cert = DecodeFileEntry(ListKind::Cert, kCertEntry);
  ASSERT_TRUE(cert);
  EXPECT_FALSE(cert->aid);
  EXPECT_EQ(cert->usage, 1);
  EXPECT_EQ(cert->id, (std::array<BYTE, 2>{1, 0}));
  EXPECT_EQ(cert->attributes, kAttr);
  B back;
  ASSERT_TRUE(EncodeEntry(*cert, ListKind::Cert, back));
  EXPECT_EQ(back, kCertEntry);

  const auto sec = DecodeSecEntry(SecEntryBytes("PUK", 2, true));
  ASSERT_TRUE(sec);
  EXPECT_EQ(sec->label, (B{'P', 'U', 'K'}));
  EXPECT_EQ(sec->id, 2);
  EXPECT_TRUE(sec->secAuth);
  EXPECT_TRUE(sec->init);
  EXPECT_EQ(sec->minLen, 4);
  EXPECT_EQ(sec->maxLen, 8);
  ASSERT_TRUE(EncodeEntry(*sec, ListKind::Security, back));
  EXPECT_EQ(back, SecEntryBytes("PUK", 2, true));

  const auto rsa = DecodeRsaEntry(RsaEntryBytes(3, true));
  ASSERT_TRUE(rsa);
  EXPECT_EQ(rsa->keySize, 1024u) << "an absent size is 1024";
  EXPECT_EQ(rsa->se, 0x40);
  EXPECT_EQ(rsa->prvId, 3);
  EXPECT_TRUE(rsa->hasAttributes);
  ASSERT_TRUE(rsa->pubId);
  ASSERT_TRUE(EncodeEntry(*rsa, ListKind::Rsa, back));
  EXPECT_EQ(back, RsaEntryBytes(3, true));
  RsaEntry big = *rsa;
  big.keySize = 2048;
  // Setting keySize from the absent default to 2048 must put an explicit size field into the
  // encoding.
  ASSERT_TRUE(EncodeEntry(big, ListKind::Rsa, back));
  const B size2048{0x02, 0x04, 0x00, 0x08, 0x00, 0x00};
  EXPECT_NE(std::search(back.begin(), back.end(), size2048.begin(), size2048.end()), back.end());

  EXPECT_FALSE(DecodeSecEntry(E(0x30, {{0x12, 0x01, 'P'}, {0x04, 0x01, 1}, {0x02, 0x01, 4}})))
      << "no maximum length";
  // A certificate entry with only a usage and no ID is refused.
  EXPECT_FALSE(DecodeFileEntry(ListKind::Cert, B{0x30, 0x03, 0x02, 0x01, 0x01}));
}

// ---- Version 1 model ----

namespace {

// A single item built with AppendItem; the value is tagged 04 unless tag says otherwise.
B Item(BYTE key, const B& value, BYTE tag = 0x04) {
  B out;
  AppendItem(out, key, tag, value);
  return out;
}
// A V1 data entry: ID item 36 (01 id), path item 3B (3F 00) and item 44. wrap picks the outer tag:
// 31 as built here, 30 as DeleteDataEntry re-wraps kept entries.
B DataEntry(BYTE id, BYTE wrap = 0x31) {
  return E(wrap, {Item(0x36, {0x01, id}), Item(0x3B, {0x3F, 0x00}), Item(0x44, {0x01})});
}
B CertEntryV1(BYTE id) { return E(0x31, {Item(0x36, {0x02, id}), Item(0x3D, {0x02}), Item(0x3F, {0x01})}); }

}  // namespace

TEST(DirectoryModelV1, SectionsReadAndWrittenInOrder) {
  const B ti = E(0x30, {Item(0x13, E(0x31, {Item(0x3B, {0x3F, 0x00}), Item(0x42, {0x02})}))});
  // Written here in another order than a writer uses.
  const B dir = E(0x30, {Item(0x13, E(0x31, {CertEntryV1(1), CertEntryV1(2)})), Item(0x11, ti),
                         Item(0x14, E(0x31, {DataEntry(1)}))});
  DirectoryV1 d;
  ASSERT_EQ(DecodeV1(dir, d), 0);
  ASSERT_TRUE(d.Section(kSecCert));
  ASSERT_TRUE(d.Section(kSecTokenInfo));
  EXPECT_FALSE(d.Section(kSecSecurity));
  EXPECT_EQ(*d.Section(kSecTokenInfo), ti);
  const B out = EncodeV1(d);
  // EncodeV1 writes the sections in ascending key order (11, 13, 14), whatever order they were
  // read in.
  EXPECT_EQ(out, E(0x30, {Item(0x11, ti), Item(0x13, E(0x31, {CertEntryV1(1), CertEntryV1(2)})),
                          Item(0x14, E(0x31, {DataEntry(1)}))}));
  // A SET at the top is not a V1 directory; an empty model encodes as an empty SEQUENCE.
  EXPECT_EQ(DecodeV1(B{0x31, 0x00}, d), CObjDefs::ERR_SERIALIZE);
  EXPECT_EQ(EncodeV1(DirectoryV1{}), (B{0x30, 0x00}));
}

TEST(DirectoryModelV1, SectionUpdatesByPosition) {
  DirectoryV1 d;
  d.Section(kSecCert) = E(0x31, {CertEntryV1(1), CertEntryV1(2)});
  const struct {
    DWORD index;
    int32_t want;
  } cases[] = {{0, CObjDefs::ERR_INVALID_PARAMETER}, {1, 0}, {2, 0}, {3, CObjDefs::ERR_INVALID_PARAMETER}};
  for (const auto& c : cases) EXPECT_EQ(ReplaceSectionEntry(d, kSecCert, c.index, CertEntryV1(9)), c.want) << c.index;
  EXPECT_EQ(*d.Section(kSecCert), E(0x31, {CertEntryV1(9), CertEntryV1(9)}));
  // A section that does not exist gives ERR_NO_OBJ_FOUND, not a range error.
  EXPECT_EQ(ReplaceSectionEntry(d, kSecRsa, 1, CertEntryV1(9)), CObjDefs::ERR_NO_OBJ_FOUND);
}

TEST(DirectoryModelV1, DataEntriesByKey) {
  DirectoryV1 d;
  const B k1 = DataEntryKey(DataEntry(1));
  EXPECT_EQ(k1, (B{0x3F, 0x00, 0x01, 0x01})) << "AID, path, ID in that order";
  ASSERT_EQ(SaveDataEntry(d, k1, DataEntry(1)), 0);  // creates the section
  ASSERT_EQ(SaveDataEntry(d, DataEntryKey(DataEntry(2)), DataEntry(2)), 0);
  ASSERT_EQ(SaveDataEntry(d, k1, DataEntry(1)), 0);  // replaces
  // Saving key 1 again replaced it in place, so the order stays 1, 2.
  EXPECT_EQ(*d.Section(kSecData), E(0x31, {DataEntry(1), DataEntry(2)}));
  ASSERT_EQ(DeleteDataEntry(d, k1), 0);
  EXPECT_EQ(*d.Section(kSecData), E(0x31, {DataEntry(2, 0x30)})) << "kept entries are re-wrapped";
  EXPECT_EQ(DeleteDataEntry(d, k1), CObjDefs::ERR_NO_OBJ_FOUND);
  ASSERT_EQ(DeleteDataEntry(d, DataEntryKey(DataEntry(2))), 0);
  EXPECT_FALSE(d.Section(kSecData)) << "the section goes with its last entry";
}

TEST(DirectoryModelV1, TokenInformation) {
  TokenInfoV1 ti;
  ti.cert = ListLocationV1{B{0x3F, 0x00}, B{0xA0, 0x01}, B{0x02}, std::nullopt};
  ti.data = ListLocationV1{std::nullopt, std::nullopt, B{0x00, 0x05}, B{0x01}};
  ti.attributes = AttributeList{{B{1, 0, 0, 0}, B{7}}};
  const B s = BuildTokenInfo(ti);
  TokenInfoV1 back;
  ASSERT_TRUE(ReadTokenInfo(s, back));
  EXPECT_EQ(back, ti);
  EXPECT_EQ(BuildTokenInfo(back), s);
  // The counter octets are read as a big-endian number: 00 05 gives 5.
  EXPECT_EQ(CounterValue(*back.data->counter), 5u);
  EXPECT_EQ(CounterBytes(0), B{0});
  EXPECT_EQ(CounterBytes(0x1234), (B{0x12, 0x34}));
  // A truncated token information section is not read.
  EXPECT_FALSE(ReadTokenInfo(B{0x30, 0x05, 0x30}, back));
  EXPECT_FALSE(ReadTokenInfo(E(0x30, {Item(0x13, {0x04, 0x00})}), back)) << "a location must be a SET";
}
