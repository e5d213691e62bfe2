// Version-1 directories: the token-information section (list locations,
// counters, the token's attributes), certificate and data entries decoded and
// written back, and the section operations the objects use.
#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "directory/attributes.h"
#include "directory/model.h"
#include "directory/tlv.h"
#include "directory_der.h"
#include "vexa/kernel/status.h"

using namespace vexa::kernel::directory;
using B = std::vector<BYTE>;

namespace {

using directory_test::E;
// Builds one item from a key, a tag (0x04 unless given) and a value, laid out by AppendItem; the
// attribute items below pass tag 0x03.
B Item(BYTE key, const B& value, BYTE tag = 0x04) {
  B out;
  AppendItem(out, key, tag, value);
  return out;
}
// Copies the characters only, with no terminating zero, so the bytes compare equal to decoded
// labels.
B Text(const std::string& s) { return B(s.begin(), s.end()); }

// The attribute key these tests store label text under.
const B kLabelKey = {0x03, 0x00, 0x00, 0x00};

// A location SET with the items given.
B Loc(std::initializer_list<B> items) { return E(0x31, items); }

}  // namespace

// ---- token information ----

TEST(TokenInfoV1Codec, ReadsLocationsCountersAndAttributes) {
  // EncodeAttributesV1 yields a whole item, key 0x20 by the writer's order below, so it goes into
  // the section as it is.
  const B attrs = EncodeAttributesV1({{kLabelKey, Text("card")}, {Text("TokenFlags"), B{1, 0, 0, 0}}});
  // Written in another order than ours: the reader looks items up by key.
  const B section = E(0x30, {Item(0x10, Loc({Item(0x42, {0x02})})), attrs,
                             Item(0x14, Loc({Item(0x41, {0xA0, 0x01}), Item(0x42, {0x01, 0x00}), Item(0x46, {0x07})})),
                             Item(0x13, Loc({Item(0x3B, {0x3F, 0x00, 0x50, 0x00}), Item(0x42, {0x03})}))});
  // Key 0x13 fills cert, 0x14 data and 0x10 sec; inside a location 0x3B is the path, 0x41 the AID,
  // 0x42 the counter and 0x46 the second counter.
  TokenInfoV1 ti;
  ASSERT_TRUE(ReadTokenInfo(section, ti));
  ASSERT_TRUE(ti.cert && ti.data && ti.sec);
  // No location was given for the fourth list, so rsa stays empty.
  EXPECT_FALSE(ti.rsa);
  EXPECT_EQ(ti.cert->path, (B{0x3F, 0x00, 0x50, 0x00}));
  EXPECT_FALSE(ti.cert->aid);
  EXPECT_EQ(ti.data->aid, (B{0xA0, 0x01}));
  // The counter's bytes 0x01 0x00 read big-endian: 1 * 256 + 0 = 0x100.
  EXPECT_EQ(CounterValue(*ti.data->counter), 0x100u);
  EXPECT_EQ(ti.data->counter2, B{0x07});
  ASSERT_TRUE(ti.attributes);
  EXPECT_EQ(ti.attributes->size(), 2u);
  // Every key here is known, so nothing lands in other.
  EXPECT_TRUE(ti.other.empty());
  // Built back in the writer's order: 0x13, 0x12, 0x14, 0x10, then 0x20.
  const B built = BuildTokenInfo(ti);
  // Any item the struct lacks, such as the absent 0x12, is left out rather than written empty.
  EXPECT_EQ(built, E(0x30, {Item(0x13, Loc({Item(0x3B, {0x3F, 0x00, 0x50, 0x00}), Item(0x42, {0x03})})),
                            Item(0x14, Loc({Item(0x41, {0xA0, 0x01}), Item(0x42, {0x01, 0x00}), Item(0x46, {0x07})})),
                            Item(0x10, Loc({Item(0x42, {0x02})})), attrs}));
  // Reading the rebuilt bytes must give a struct equal to the first, so reordering loses nothing.
  TokenInfoV1 back;
  ASSERT_TRUE(ReadTokenInfo(built, back));
  EXPECT_EQ(back, ti);
}

TEST(TokenInfoV1Codec, CountersKeepTheirBytesAsRead) {
  // A counter stored with a leading zero octet comes back the same.
  const B section = E(0x30, {Item(0x14, Loc({Item(0x42, {0x00, 0x05})}))});
  TokenInfoV1 ti;
  ASSERT_TRUE(ReadTokenInfo(section, ti));
  // The leading zero is not trimmed: value and bytes are kept apart until the counter is moved.
  EXPECT_EQ(ti.data->counter, (B{0x00, 0x05}));
  EXPECT_EQ(BuildTokenInfo(ti), section);
}

TEST(TokenInfoV1Codec, ItemsOfOtherKeysStay) {
  // 0x55 is no key the reader knows; its item is kept byte for byte and written after the known
  // ones.
  const B other = Item(0x55, {0x01, 0x02});
  const B section = E(0x30, {Item(0x13, Loc({Item(0x42, {0x01})})), other});
  TokenInfoV1 ti;
  ASSERT_TRUE(ReadTokenInfo(section, ti));
  ASSERT_EQ(ti.other.size(), 1u);
  EXPECT_EQ(ti.other[0], other);
  EXPECT_EQ(BuildTokenInfo(ti), section);
}

TEST(TokenInfoV1Codec, OnlyTheSectionsOwnAttributeItemCounts) {
  // An item of another key holding an attribute item of its own comes first:
  // the token's attributes are those of the section's own item.
  const B nested = E(0x30, {B{0x06, 0x01, 0x55}, E(0x30, {EncodeAttributesV1({{kLabelKey, Text("inner")}})})});
  const B own = EncodeAttributesV1({{kLabelKey, Text("outer")}});
  const B section = E(0x30, {nested, own});
  TokenInfoV1 ti;
  ASSERT_TRUE(ReadTokenInfo(section, ti));
  ASSERT_TRUE(ti.attributes);
  ASSERT_EQ(ti.attributes->size(), 1u);
  EXPECT_EQ(ti.attributes->front().second, Text("outer"));
  // The unknown item is kept whole, its inner attributes included, and the rebuild matches the
  // input exactly.
  EXPECT_EQ(ti.other, std::vector<B>{nested});
  EXPECT_EQ(BuildTokenInfo(ti), section);
  // An entry likewise.
  const B entry = E(0x31, {Item(0x36, {0x20, 0x01}), Item(0x44, {0x03}), nested, own});
  // Entry decoding applies the same rule: only a top-level attribute item fills attributes.
  const auto e = DecodeDataEntryV1(entry);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->attributes.size(), 1u);
  EXPECT_EQ(e->attributes.front().second, Text("outer"));
}

TEST(TokenInfoV1Codec, MalformedSectionsAreRefused) {
  const struct {
    const char* what;
    B section;
  } cases[] = {
      {"empty", {}},
      {"truncated", {0x30, 0x05, 0x30}},
      {"not a SEQUENCE or SET", {0x04, 0x00}},
      {"length past the end", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"a location that is no SET", E(0x30, {Item(0x13, {0x04, 0x00})})},
      {"a location that is an empty value", E(0x30, {Item(0x12, {})})},
      {"trailing bytes inside", E(0x30, {Item(0x13, Loc({})), B{0x01}})},
      {"attributes that are not attribute elements", E(0x30, {Item(0x20, E(0x31, {B{0x04, 0x00}}), 0x03)})},
  };
  for (const auto& c : cases) {
    TokenInfoV1 ti;
    // Seeding other lets the loop check that a refused section leaves the output as it was, not
    // half filled.
    ti.other.push_back({0x99});
    EXPECT_FALSE(ReadTokenInfo(c.section, ti)) << c.what;
    // The output keeps only the seeded item, so nothing read before the failure was added.
    EXPECT_EQ(ti.other.size(), 1u) << c.what << ": the output is left alone";
  }
}

TEST(TokenInfoV1Codec, CounterValuesAndMoves) {
  const struct {
    B counter;
    int64_t delta;
    B want;
  } cases[] = {
      {{0x05}, 0, {0x05}},
      {{0x00, 0x05}, 0, {0x00, 0x05}},  // unchanged: kept as read
      {{0x05}, -1, {0x04}},
      {{0x01, 0x00}, -1, {0xFF}},       // written again as its minimal bytes
      {{0x01}, -1, {0x00}},
      {{0x00}, -1, {0x00}},             // stops at 0, never wraps
      {{0x02}, -5, {0x00}},
      {{0x00}, std::numeric_limits<int64_t>::min(), {0x00}},
      {{0xFF}, 1, {0x01, 0x00}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  // Moving works on the value, clamped to the range 0 to 2^64 - 1: 0x0100 - 1 = 255 gives {0xFF},
  // 2 - 5 clamps to 0, 0xFF + 1 = 256 gives {0x01, 0x00}, and the all-0xFF counter stays
  // saturated; a delta of 0 returns the bytes untouched.
  for (const auto& c : cases) EXPECT_EQ(MovedCounter(c.counter, c.delta), c.want) << c.delta;
  // An empty counter reads as zero.
  EXPECT_EQ(CounterValue(B{}), 0u);
  EXPECT_EQ(CounterValue(B{0x01, 0x02, 0x03}), 0x010203u);
  // CounterBytes writes the fewest big-endian bytes: 0x10000 needs three.
  EXPECT_EQ(CounterBytes(0x10000), (B{0x01, 0x00, 0x00}));
}

// ---- certificate and data entries ----

TEST(EntryV1Codec, CertificateEntriesRoundTripInWritingOrder) {
  const B attrs = EncodeAttributesV1({{kLabelKey, Text("mine")}});
  // Certificate entry keys: 0x36 ID, 0x3B path, 0x3D state, 0x3F usage, 0x41 AID, then the
  // attribute item.
  const B entry = E(0x31, {Item(0x36, {0x10, 0x01}), Item(0x3B, {0x50, 0x00}), Item(0x3D, {0x02}),
                           Item(0x3F, {0x01}), Item(0x41, {0xA0, 0x02}), attrs});
  const auto e = DecodeCertEntryV1(entry);
  ASSERT_TRUE(e);
  // The ID is held as exactly two bytes.
  EXPECT_EQ(e->id, (std::array<BYTE, 2>{0x10, 0x01}));
  EXPECT_EQ(e->path, (B{0x50, 0x00}));
  EXPECT_EQ(e->state, 2);
  EXPECT_EQ(e->usage, 1);
  EXPECT_EQ(e->aid, (B{0xA0, 0x02}));
  ASSERT_EQ(e->attributes.size(), 1u);
  // Encoding writes the items in this same order, so a decoded entry re-encodes to its input
  // bytes.
  EXPECT_EQ(EncodeCertEntryV1(*e), entry);
  // The state can be read from the encoded bytes without keeping the decoded entry.
  EXPECT_EQ(EntryStateV1(entry), BYTE{2});

  // A destroyed certificate: state 8, no attribute item.
  auto gone = *e;
  gone.state = 8;
  // With no attributes, the encoder omits the attribute item rather than writing an empty one.
  gone.attributes.clear();
  const B g = EncodeCertEntryV1(gone);
  EXPECT_EQ(g, E(0x31, {Item(0x36, {0x10, 0x01}), Item(0x3B, {0x50, 0x00}), Item(0x3D, {0x08}), Item(0x3F, {0x01}),
                        Item(0x41, {0xA0, 0x02})}));
  EXPECT_EQ(EntryStateV1(g), BYTE{8});
}

TEST(EntryV1Codec, DataEntriesRoundTripInWritingOrder) {
  const B attrs = EncodeAttributesV1({{kLabelKey, Text("Public data")}});
  // Data entry keys: 0x36 ID, 0x39 label, 0x44 access class, 0x41 AID, 0x40 security label, then
  // attributes.
  const B entry = E(0x31, {Item(0x36, {0x20, 0x01}), Item(0x39, Text("Public data")), Item(0x44, {0x06}),
                           Item(0x41, {0xA0, 0x02}), Item(0x40, Text("PIN")), attrs});
  const auto e = DecodeDataEntryV1(entry);
  ASSERT_TRUE(e);
  // No 0x3B item was written, so the entry has no path.
  EXPECT_FALSE(e->path);
  EXPECT_EQ(e->label, Text("Public data"));
  EXPECT_EQ(e->securityLabel, Text("PIN"));
  // The access class byte is decoded into the usage field.
  EXPECT_EQ(e->usage, 6);
  EXPECT_EQ(EncodeDataEntryV1(*e), entry);
  // A SEQUENCE-wrapped entry (kept across a deletion) reads the same.
  B seq = entry;
  // Changing only the outer tag from SET to SEQUENCE must give an equal decoded entry.
  seq[0] = 0x30;
  EXPECT_EQ(DecodeDataEntryV1(seq), e);
}

TEST(EntryV1Codec, EntriesMissingWhatTheyNeedAreNotLoaded) {
  const B id = Item(0x36, {0x10, 0x01}), state = Item(0x3D, {0x02}), usage = Item(0x3F, {0x01}),
          access = Item(0x44, {0x03});
  const struct {
    const char* what;
    B entry;
    bool cert, ok;
  } cases[] = {
      {"certificate", E(0x31, {id, state, usage}), true, true},
      {"certificate without ID", E(0x31, {state, usage}), true, false},
      {"certificate without state", E(0x31, {id, usage}), true, false},
      {"certificate without usage", E(0x31, {id, state}), true, false},
      {"one-octet ID", E(0x31, {Item(0x36, {0x01}), state, usage}), true, false},
      {"two-octet state", E(0x31, {id, Item(0x3D, {0x00, 0x02}), usage}), true, false},
      {"data", E(0x31, {id, access}), false, true},
      {"data without access class", E(0x31, {id}), false, false},
      {"data without ID", E(0x31, {access}), false, false},
      {"not an entry", Item(0x36, {0x10, 0x01}), false, false},
      {"bytes after the entry", [&] {
         // One extra byte after a complete entry makes the whole input refused.
         B b = E(0x31, {id, access});
         b.push_back(0);
         return b;
       }(), false, false},
      {"truncated", B{0x31, 0x10, 0x30, 0x03}, true, false},
      {"empty", B{}, true, false},
      {"bad attribute item", E(0x31, {id, access, Item(0x20, E(0x31, {B{0x02, 0x01, 0x00}}), 0x03)}), false, false},
  };
  for (const auto& c : cases) {
    // Each case goes to the decoder for its kind; only whether a value came back is compared.
    const bool got = c.cert ? DecodeCertEntryV1(c.entry).has_value() : DecodeDataEntryV1(c.entry).has_value();
    EXPECT_EQ(got, c.ok) << c.what;
  }
}

TEST(EntryV1Codec, AKeyInsideAValueIsNotTakenForAnItem) {
  // The path's value holds bytes that look like an ID item: only the entry's
  // own items count.
  const B fake = Item(0x36, {0x99, 0x99});
  // The path item comes first, and its value holds bytes shaped like an ID item.
  const B entry = E(0x31, {Item(0x3B, fake), Item(0x36, {0x10, 0x02}), Item(0x3D, {0x01}), Item(0x3F, {0x00})});
  const auto e = DecodeCertEntryV1(entry);
  ASSERT_TRUE(e);
  // The ID is the entry's own 0x36 item; the look-alike inside the path value is not taken.
  EXPECT_EQ(e->id, (std::array<BYTE, 2>{0x10, 0x02}));
}

// ---- sections ----

TEST(SectionV1, AppendAndReplaceByPosition) {
  // The smallest certificate entry that decodes: ID {0x10, n}, state 1, usage 0.
  auto cert = [](BYTE n) { return E(0x31, {Item(0x36, {0x10, n}), Item(0x3D, {0x01}), Item(0x3F, {0x00})}); };
  DirectoryV1 d;
  DWORD index = 0;
  ASSERT_EQ(AppendSectionEntry(d, kSecCert, cert(1), index), 0);
  // The index returned counts from 1, the position of the entry just added.
  EXPECT_EQ(index, 1u) << "the section is made by the first entry";
  ASSERT_EQ(AppendSectionEntry(d, kSecCert, cert(2), index), 0);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(*d.Section(kSecCert), E(0x31, {cert(1), cert(2)}));
  // Positions count from 1 as well, so 2 replaces the second entry.
  EXPECT_EQ(ReplaceSectionEntry(d, kSecCert, 2, cert(7)), 0);
  // Position 3 is one past the two entries and is refused.
  EXPECT_EQ(ReplaceSectionEntry(d, kSecCert, 3, cert(8)), CObjDefs::ERR_INVALID_PARAMETER) << "past the end";
  EXPECT_EQ(*d.Section(kSecCert), E(0x31, {cert(1), cert(7)})) << "nothing changed by the refused update";
  // A truncated entry is refused before it touches the section.
  EXPECT_EQ(AppendSectionEntry(d, kSecCert, B{0x31, 0x05}, index), CObjDefs::ERR_INVALID_PARAMETER);
  // 0x15 is not a section key the call accepts.
  EXPECT_EQ(AppendSectionEntry(d, 0x15, cert(1), index), CObjDefs::ERR_INVALID_PARAMETER);
  d.Section(kSecRsa) = B{0x31, 0x03, 0x04, 0x01, 0x00};  // an entry that is no SET
  // A section whose stored content does not parse gives ERR_SERIALIZE, unlike the
  // ERR_INVALID_PARAMETER returned for bad arguments.
  EXPECT_EQ(AppendSectionEntry(d, kSecRsa, cert(1), index), CObjDefs::ERR_SERIALIZE);
}
