// The TLV codec: tags, parsing of primitive and constructed elements from
// hand-written bytes, malformed input, integer values, encoding and the refusal
// of values a parser could not read back, and the sub-element list.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "vexa/bio/bio_errors.h"
#include "vexa/bio/tlv.h"
#include "vexa/platform/hex.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Decodes hex written with spaces between bytes, such as "65 6E". Malformed text adds a non-fatal
// failure instead of aborting, so the remaining cases of a table still run.
Bytes Hex(const char* text) {
  Bytes out;
  if (!vexa::HexDecode(text, out, vexa::HexSpaces::kSkipBetweenBytes)) ADD_FAILURE() << "bad hex " << text;
  return out;
}

std::string HexOf(const unsigned char* data, long len) {
  // Both a null buffer and a non-positive length give "", so an absent value compares equal to an
  // expected empty value.
  if (data == nullptr || len <= 0) return "";
  // Uses upper case with single spaces so results compare directly with the tables' own spelling.
  return vexa::HexEncode({data, static_cast<std::size_t>(len)}, vexa::HexCase::kUpper, ' ');
}

std::string HexOf(const RawData& raw) { return HexOf(raw.getData(), raw.getLen()); }

// The value of a primitive element.
std::string ValueHex(const TaggedData& element) {
  // getValue allocates a RawData that the caller owns. The unique_ptr frees it, and "?" stands in
  // for a missing object because no hex text can equal it.
  RawData* raw = nullptr;
  EXPECT_EQ(element.getValue(&raw), 0);
  std::unique_ptr<RawData> owned(raw);
  return raw == nullptr ? "?" : HexOf(*raw);
}

// The whole encoding of element, or "" with the status in *rc.
std::string Encode(const TaggedData& element, long* rc = nullptr) {
  RawData* raw = nullptr;
  // toRawData returns the encoded length on success, or zero or an error status when it produces
  // no object.
  const long len = element.toRawData(&raw);
  std::unique_ptr<RawData> owned(raw);
  // Passing the status out lets callers tell a refused encoding (negative error) from an empty one
  // (zero).
  if (rc != nullptr) *rc = len;
  if (len <= 0) {
    // Whenever nothing was encoded, no object may have been handed back either.
    EXPECT_EQ(raw, nullptr);
    return "";
  }
  // The returned length must match the object's own length.
  EXPECT_EQ(len, raw->getLen());
  return HexOf(*raw);
}

// ---------------------------------------------------------------- tags

TEST(TlvTag, SetTagByKindOfElement) {
  // primitive and constructed hold the status expected from the same tag on each kind of element.
  // size is the expected tag byte count, left 0 where neither kind accepts the tag.
  struct Case {
    long tag;
    long primitive;    // TaggedData::setTag
    long constructed;  // TagList::setTag
    long size;
  } cases[] = {
      {0x80, 0, BIO_ERR_TAG_PRIMITIVE, 1},
      {0x00, 0, BIO_ERR_TAG_PRIMITIVE, 1},
      {0xA0, BIO_ERR_TAG_PRIMITIVE, 0, 1},
      {0x7F60, BIO_ERR_TAG_PRIMITIVE, 0, 2},
      {0x5F2D, 0, BIO_ERR_TAG_PRIMITIVE, 2},
      {0x9F7F, 0, BIO_ERR_TAG_PRIMITIVE, 2},
      {0x10000, BIO_ERR_TAG_SIZE, BIO_ERR_TAG_SIZE, 0},
      {-1, BIO_ERR_TAG_SIZE, BIO_ERR_TAG_SIZE, 0},
      {-0x80, BIO_ERR_TAG_SIZE, BIO_ERR_TAG_SIZE, 0},
      // A first byte announcing a second one, alone: unreadable.
      {0x1F, BIO_ERR_TAG_SIZE, BIO_ERR_TAG_SIZE, 0},
      {0x3F, BIO_ERR_TAG_SIZE, BIO_ERR_TAG_SIZE, 0},
      // Two bytes whose first does not announce a second.
      {0x8001, BIO_ERR_TAG_SIZE, BIO_ERR_TAG_SIZE, 0},
      {0x5F80, BIO_ERR_TAG_SECOND_BYTE, BIO_ERR_TAG_SECOND_BYTE, 0},
      {0x7FFF, BIO_ERR_TAG_SECOND_BYTE, BIO_ERR_TAG_SECOND_BYTE, 0},
  };
  // Each row is tried on objects that already hold a valid tag, so a refusal can be seen to keep
  // the old tag. A constructor given the same refused tag instead ends with -1. For example,
  // 0x7F60 is refused by TaggedData but accepted by TagList as a two-byte tag, while 0x5F80 is
  // refused by both because its second byte has bit 0x80 set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    TaggedData primitive(0x81L);
    EXPECT_EQ(primitive.setTag(c.tag), c.primitive);
    EXPECT_EQ(primitive.getTag(), c.primitive == 0 ? c.tag : 0x81) << "a refused tag keeps the old one";
    TagList list(0xA2L);
    EXPECT_EQ(list.setTag(c.tag), c.constructed);
    EXPECT_EQ(list.getTag(), c.constructed == 0 ? c.tag : 0xA2);
    // A new object with a refused tag has none.
    EXPECT_EQ(TaggedData(c.tag).getTag(), c.primitive == 0 ? c.tag : -1);
    EXPECT_EQ(TagList(c.tag).getTag(), c.constructed == 0 ? c.tag : -1);
    if (c.size != 0) {
      // Only one kind accepts any row with a size, so the size is read from whichever object took
      // the tag.
      EXPECT_EQ(c.primitive == 0 ? primitive.getTagSize() : list.getTagSize(), c.size);
      // isTagPrimitive is static and must agree with which setter accepted the tag.
      EXPECT_EQ(TaggedData::isTagPrimitive(c.tag), c.primitive == 0);
    }
  }
}

// ---------------------------------------------------------------- parsing

TEST(TlvParse, PrimitiveElements) {
  struct Case {
    const char* hex;
    long rc;
    long tag;
    const char* value;
  } cases[] = {
      {"80 01 20", 0, 0x80, "20"},
      {"5F 2D 02 65 6E", 0, 0x5F2D, "65 6E"},
      {"C1 00", 0, 0xC1, ""},
      {"", BIO_ERR_PARAM, -1, ""},
      {"80", BIO_ERR_PARAM, -1, ""},
      {"5F 2D", BIO_ERR_LEN_MISSING, -1, ""},
      {"5F 80 00", BIO_ERR_TAG_SECOND_BYTE, -1, ""},
      // The length must be exactly what follows it.
      {"80 02 20", BIO_ERR_LEN_INVALID, -1, ""},
      {"80 01 20 21", BIO_ERR_LEN_INVALID, -1, ""},
      {"80 81 01 20", BIO_ERR_LEN_INVALID, -1, ""},
      {"A0 00", BIO_ERR_TAG_PRIMITIVE, -1, ""},
      {"7F 60 00", BIO_ERR_TAG_PRIMITIVE, -1, ""},
  };
  // Each input goes through two paths: the constructor, and parseString on an element already
  // holding tag 0x80 and three value bytes. A failed parse must therefore clear earlier state, not
  // just leave it untouched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes in = Hex(c.hex);
    const long len = static_cast<long>(in.size());
    // Empty input is passed as a null pointer with length 0, which the table expects to be refused
    // with BIO_ERR_PARAM.
    const unsigned char* data = in.empty() ? nullptr : in.data();
    TaggedData parsed(len, data);
    TaggedData again(0x80, 3, Hex("01 02 03").data());
    // The table's "80 81 01 20" shows a length byte of 0x81 is refused even though the one byte
    // after it would match the single value byte.
    EXPECT_EQ(again.parseString(len, data), c.rc);
    // A failed parse leaves tag -1 and an empty value.
    const Bytes value = Hex(c.value);
    // Both paths must end in the same tag and value, whether the parse succeeded or failed.
    for (const TaggedData* element : {&parsed, &again}) {
      EXPECT_EQ(element->getTag(), c.tag);
      EXPECT_EQ(ValueHex(*element), HexOf(value.data(), static_cast<long>(value.size())));
    }
  }
}

// Constructed input, well-formed or not. Every failure leaves tag -1 and no
// sub-element.
struct ListCase {
  const char* what;
  const char* hex;
  long rc;
  // Each case counts only direct sub-elements. In the "example" row, length 0x0A covers A1 00 (2
  // bytes), 80 01 20 (3 bytes) and A0 03 C0 01 01 (5 bytes), so subs is 3.
  long subs;  // sub-elements on success
};

// Every row uses the tag 7F 60 and a single length byte. The success check below relies on that
// layout.
const ListCase kListCases[] = {
    {"empty template", "7F 60 00", 0, 0},
    {"example", "7F 60 0A A1 00 80 01 20 A0 03 C0 01 01", 0, 3},
    {"bytes after the element are not read", "7F 60 03 80 01 20 FF FF", 0, 1},
    {"length larger than the input", "7F 60 05 A1 00", BIO_ERR_LEN_INVALID, 0},
    {"length 0x81 form", "7F 60 81 03 80 01 20", BIO_ERR_LEN_INVALID, 0},
    {"length 0x82 form", "7F 60 82 00 03 80 01 20", BIO_ERR_LEN_INVALID, 0},
    {"no length byte", "7F 60", BIO_ERR_LEN_MISSING, 0},
    {"second tag byte with bit 7", "7F 80 00", BIO_ERR_TAG_SECOND_BYTE, 0},
    {"empty input", "", BIO_ERR_PARAM, 0},
    {"one byte", "7F", BIO_ERR_PARAM, 0},
    {"primitive outer tag", "80 01 20", BIO_ERR_TAG_PRIMITIVE, 0},
    // The parent's value ends at 5F; the 01 after it must not be read as the
    // second tag byte.
    {"two-byte sub-tag at the end of its parent", "7F 60 03 A1 00 5F 01 00", BIO_ERR_TAG_SECOND_BYTE, 0},
    {"two-byte sub-tag at the end of the input", "7F 60 03 A1 00 5F", BIO_ERR_TAG_SECOND_BYTE, 0},
    {"sub-tag with a bad second byte", "7F 60 03 5F 80 00", BIO_ERR_TAG_SECOND_BYTE, 0},
    {"sub-element without length byte", "7F 60 01 80", BIO_ERR_LEN_MISSING, 0},
    // Sub-element lengths are checked against the parent's value, not the
    // whole input.
    {"sub-element longer than its parent", "7F 60 03 80 03 20 21 22", BIO_ERR_LEN_INVALID, 0},
    {"nested element longer than its parent", "7F 60 07 A0 03 C0 04 01 02 03 04", BIO_ERR_LEN_INVALID, 0},
    {"nested element longer than the input", "7F 60 05 A0 03 C0 04 01", BIO_ERR_LEN_INVALID, 0},
    {"duplicate sub-tags", "7F 60 06 80 01 20 80 01 21", BIO_ERR_SUBTAG_NOT_UNIQUE, 0},
    {"duplicate nested sub-tags", "7F 60 08 A0 06 C0 01 01 C0 01 02", BIO_ERR_SUBTAG_NOT_UNIQUE, 0},
    {"duplicate constructed sub-tags", "7F 60 04 A1 00 A1 00", BIO_ERR_SUBTAG_NOT_UNIQUE, 0},
};

TEST(TlvParse, ConstructedElements) {
  for (const auto& c : kListCases) {
    SCOPED_TRACE(c.what);
    const Bytes in = Hex(c.hex);
    const long len = static_cast<long>(in.size());
    const unsigned char* data = in.empty() ? nullptr : in.data();

    // Parsing through the constructor.
    TagList parsed(len, data);
    TagList again(0xA5L);
    // The reused list starts with its own tag and one sub-element, so a failure must drop both for
    // the checks below to pass.
    ASSERT_EQ(again.insertSubTlv(new TaggedData(0x80, 1L)), 0);
    EXPECT_EQ(again.parseString(len, data), c.rc);
    for (const TagList* list : {&parsed, &again}) {
      if (c.rc == 0) {
        EXPECT_EQ(list->getTag(), 0x7F60);
        EXPECT_EQ(list->getNumSubTlvs(), c.subs);
        // It encodes back to the element, without bytes that followed it.
        EXPECT_EQ(Encode(*list), HexOf(in.data(), 3 + in[2]));
      } else {
        EXPECT_EQ(list->getTag(), -1);
        EXPECT_EQ(list->getNumSubTlvs(), 0);
        // getLen reports the value length, which is 0 after a failed parse.
        EXPECT_EQ(list->getLen(), 0);
      }
    }
  }
}

TEST(TlvParse, NestedListsAreListsAndPrimitivesArePrimitive) {
  // Outer length 0x0C covers A0 0A plus its ten bytes. Inside A0, C0 01 01 (3 bytes), A2 03 81 01
  // 08 (5 bytes) and C1 00 (2 bytes) add up to 0x0A.
  const Bytes in = Hex("7F 60 0C A0 0A C0 01 01 A2 03 81 01 08 C1 00");
  TagList list(static_cast<long>(in.size()), in.data());
  ASSERT_EQ(list.getTag(), 0x7F60);
  TaggedData* a0 = nullptr;
  ASSERT_EQ(list.getSubTlvByTag(0xA0, &a0), 0);
  // Parsing creates a TagList for each constructed sub-tag, so the downcast must succeed at every
  // nesting level.
  auto* sub = dynamic_cast<TagList*>(a0);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->getNumSubTlvs(), 3);
  TaggedData* a2 = nullptr;
  ASSERT_EQ(sub->getSubTlvByTag(0xA2, &a2), 0);
  auto* inner = dynamic_cast<TagList*>(a2);
  ASSERT_NE(inner, nullptr);
  long type = 0;
  // getValueOfSubTlv reads the sub-element's value as an integer, so the single byte 08 becomes 8.
  EXPECT_EQ(inner->getValueOfSubTlv(0x81, &type), 0);
  EXPECT_EQ(type, 8);
  TaggedData* c1 = nullptr;
  ASSERT_EQ(sub->getSubTlvByTag(0xC1, &c1), 0);
  // A primitive sub-element with an empty value is still a plain TaggedData, not a list.
  EXPECT_EQ(dynamic_cast<TagList*>(c1), nullptr);
  EXPECT_EQ(c1->getLen(), 0);
}

// ---------------------------------------------------------------- integers

TEST(TlvInteger, ShortestFormAndReadBack) {
  // The integer constructor stores the fewest bytes that read back as the same value. Non-negative
  // values drop leading zero bytes (0x100 becomes "01 00"). Negative values keep all four bytes of
  // the 32-bit form (-2 becomes "FF FF FF FE").
  struct Case {
    long value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {0x20, "20"},
      {0xFF, "FF"},
      {0x100, "01 00"},
      {0xFFFF, "FF FF"},
      {0x10000, "01 00 00"},
      {0xFFFFFF, "FF FF FF"},
      {0x1000000, "01 00 00 00"},
      {0x7FFFFFFF, "7F FF FF FF"},
      {-1, "FF FF FF FF"},
      {-2, "FF FF FF FE"},
      {INT32_MIN, "80 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TaggedData element(0x80, c.value);
    const Bytes expected = Hex(c.bytes);
    EXPECT_EQ(element.getLen(), static_cast<long>(expected.size()));
    RawData* raw = nullptr;
    ASSERT_EQ(element.getValue(&raw), 0);
    std::unique_ptr<RawData> owned(raw);
    EXPECT_EQ(HexOf(*raw), HexOf(expected.data(), static_cast<long>(expected.size())));
    // The start value differs from every case, so a passing check shows getValue actually wrote
    // its result.
    long back = 12345;
    EXPECT_EQ(element.getValue(&back), 0);
    EXPECT_EQ(back, c.value);
  }
}

TEST(TlvInteger, ReadingValues) {
  // rc is the expected status. result is compared only when rc is 0.
  struct Case {
    const char* value;
    long rc;
    long result;
  } cases[] = {
      {"01", 0, 1},
      {"FF", 0, 0xFF},  // fewer than four bytes: never negative
      {"FF FF FF", 0, 0xFFFFFF},
      {"FF FF FF FF", 0, -1},  // four bytes: sign-extended from bit 31
      {"80 00 00 00", 0, INT32_MIN},
      {"7F FF FF FF", 0, INT32_MAX},
      {"", BIO_ERR_PARAM, 0},
      {"01 02 03 04 05", BIO_ERR_PARAM, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Bytes bytes = Hex(c.value);
    TaggedData element(0x80, static_cast<long>(bytes.size()), bytes.data());
    long out = 0;
    EXPECT_EQ(element.getValue(&out), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(out, c.result);
    }
  }
  TaggedData element(0x80, 1L);
  // A null output pointer is refused rather than written through.
  EXPECT_EQ(element.getValue(static_cast<long*>(nullptr)), BIO_ERR_PARAM);
}

// ---------------------------------------------------------------- encoding

TEST(TlvEncode, PrimitiveAndListFixtures) {
  EXPECT_EQ(Encode(TaggedData(0x80, 0x20L)), "80 01 20");
  EXPECT_EQ(Encode(TaggedData(0x5F2D, 2, Hex("65 6E").data())), "5F 2D 02 65 6E");
  // A zero length with a null buffer is a valid empty value.
  EXPECT_EQ(Encode(TaggedData(0xC1, 0, nullptr)), "C1 00");

  TagList list(0xA0L);
  ASSERT_EQ(list.insertSubTlv(new TaggedData(0xC0, 1L)), 0);
  ASSERT_EQ(list.insertSubTlv(new TagList(0xA1L)), 0);
  ASSERT_EQ(list.insertSubTlv(new TaggedData(0x9F01, 0x1234L)), 0);
  // getLen counts only the value bytes: 3 for C0 01 01, 2 for A1 00 and 5 for 9F 01 02 12 34,
  // giving 10.
  EXPECT_EQ(list.getLen(), 3 + 2 + 5);
  EXPECT_EQ(Encode(list), "A0 0A C0 01 01 A1 00 9F 01 02 12 34");
  // One byte of the encoded value, by index.
  unsigned char b = 0;
  // The index counts into the encoded value, not into the sub-elements. Index 5 skips C0 01 01 A1
  // 00 and lands on the first tag byte of 9F 01.
  EXPECT_EQ(list.getValue(5, &b), 0);
  EXPECT_EQ(b, 0x9F);
  // Index 10 equals the value length, so it is already past the end.
  EXPECT_EQ(list.getValue(10, &b), BIO_ERR_PARAM);
  EXPECT_EQ(list.getValue(-1, &b), BIO_ERR_PARAM);
  // A tag that is not valid gives no encoding and no object.
  long rc = 1;
  // TaggedData refuses the constructed tag 0xA0, so the element has no tag and encodes to nothing
  // with status 0.
  EXPECT_EQ(Encode(TaggedData(0xA0L), &rc), "");
  EXPECT_EQ(rc, 0);
  // A null output pointer is refused before anything is encoded.
  EXPECT_EQ(TaggedData(0x80L).toRawData(nullptr), BIO_ERR_PARAM);
}

TEST(TlvEncode, ValuesOver255BytesAreRefused) {
  const Bytes big(256, 0x5A);
  const Bytes most(255, 0x5A);

  // Exactly 255 bytes: one length byte, and the parser reads it back.
  TaggedData fits(0xC1, static_cast<long>(most.size()), most.data());
  RawData* raw = nullptr;
  // 257 is one tag byte, one length byte and 255 value bytes, the largest value a single length
  // byte can describe.
  ASSERT_EQ(fits.toRawData(&raw), 257);
  std::unique_ptr<RawData> owned(raw);
  TaggedData back(raw->getLen(), raw->getData());
  EXPECT_EQ(back.getTag(), 0xC1);
  EXPECT_EQ(back.getLen(), 255);

  TaggedData over(0xC1, static_cast<long>(big.size()), big.data());
  // getLenSize still reports that a 256-byte value would need two length bytes, even though the
  // encoding below is refused.
  EXPECT_EQ(over.getLenSize(), 2);
  long rc = 0;
  EXPECT_EQ(Encode(over, &rc), "");
  EXPECT_EQ(rc, BIO_ERR_LEN_INVALID);

  // A long sub-element, a list whose sum is long, a long element deeper down.
  auto withSub = [&](const Bytes& value) {
    auto list = std::make_unique<TagList>(0xA0L);
    EXPECT_EQ(list->insertSubTlv(new TaggedData(0xC1, static_cast<long>(value.size()), value.data())), 0);
    return list;
  };
  // Each list is refused for a different reason. The first holds a 256-byte sub-element. The
  // second holds two 200-byte subs that each fit, but their encodings of 202 bytes each add up to
  // over 255. The third holds the first kind of list one level deeper.
  std::vector<std::unique_ptr<TagList>> refused;
  refused.push_back(withSub(big));
  refused.push_back(std::make_unique<TagList>(0xA0L));
  ASSERT_EQ(refused.back()->insertSubTlv(new TaggedData(0xC1, 200, most.data())), 0);
  ASSERT_EQ(refused.back()->insertSubTlv(new TaggedData(0xC2, 200, most.data())), 0);
  refused.push_back(std::make_unique<TagList>(0x7F60L));
  ASSERT_EQ(refused.back()->insertSubTlv(withSub(big).release()), 0);
  for (const auto& list : refused) {
    SCOPED_TRACE(list->getLen());
    EXPECT_EQ(Encode(*list, &rc), "");
    EXPECT_EQ(rc, BIO_ERR_LEN_INVALID);
    // The pointer starts non-null and is never dereferenced here. It only lets the check below
    // show that a refused getValue sets it to nullptr.
    RawData* value = reinterpret_cast<RawData*>(&rc);
    EXPECT_EQ(list->getValue(&value), BIO_ERR_LEN_INVALID);
    EXPECT_EQ(value, nullptr);
    // The buffer is sized to the claimed value length and pre-filled with 0xEE, so any partial
    // write would show.
    Bytes buffer(static_cast<std::size_t>(list->getLen()), 0xEE);
    EXPECT_EQ(list->getValue(buffer.data()), BIO_ERR_LEN_INVALID);
    EXPECT_EQ(buffer, Bytes(buffer.size(), 0xEE)) << "nothing is written";
    unsigned char b = 0;
    // Reading a single byte by index is refused as well, since the encoded value does not exist.
    EXPECT_EQ(list->getValue(0, &b), BIO_ERR_LEN_INVALID);
  }

  // A primitive value of any length is still handed over as bytes.
  RawData* value = nullptr;
  // For a primitive element, getValue hands back the raw bytes without the 255-byte limit that
  // applies to encoding.
  ASSERT_EQ(over.getValue(&value), 0);
  std::unique_ptr<RawData> ownedValue(value);
  EXPECT_EQ(value->getLen(), 256);
}

// ---------------------------------------------------------------- the list

TEST(TlvList, InsertFindRemove) {
  TagList list(0x7F60L);
  // A raw pointer is kept because the list owns the element once insertion succeeds. It comes back
  // to the test only through removeSubTlvByTag.
  auto* first = new TaggedData(0x80, 0x20L);
  ASSERT_EQ(list.insertSubTlv(first), 0);
  ASSERT_EQ(list.insertSubTlv(new TagList(0xA0L)), 0);
  ASSERT_EQ(list.insertSubTlv(new TaggedData(0x83, 2L)), 0);

  // Refusals leave the element with the caller.
  auto duplicate = std::make_unique<TaggedData>(0x80, 0x21L);
  // A refused element stays owned by its unique_ptr, which frees it.
  EXPECT_EQ(list.insertSubTlv(duplicate.get()), BIO_ERR_SUBTAG_NOT_UNIQUE);
  EXPECT_EQ(list.insertSubTlv(nullptr), BIO_ERR_PARAM);
  // Inserting the list into itself, or re-inserting an element it already holds, is refused as a
  // bad parameter rather than as a duplicate tag.
  EXPECT_EQ(list.insertSubTlv(&list), BIO_ERR_PARAM);
  EXPECT_EQ(list.insertSubTlv(first), BIO_ERR_PARAM);
  auto noTag = std::make_unique<TaggedData>();
  // A default-constructed element has no tag and cannot be a sub-element.
  EXPECT_EQ(list.insertSubTlv(noTag.get()), BIO_ERR_PARAM);
  // A list inside itself would have no end.
  TaggedData* a0 = nullptr;
  ASSERT_EQ(list.getSubTlvByTag(0xA0, &a0), 0);
  // The check reaches through the child A0, so cycles are refused at any depth, not only when a
  // list is inserted into itself.
  EXPECT_EQ(static_cast<TagList*>(a0)->insertSubTlv(&list), BIO_ERR_PARAM);
  EXPECT_EQ(list.getNumSubTlvs(), 3);

  // Look-ups give pointers into the list, in insertion order.
  TaggedData* found = nullptr;
  EXPECT_EQ(list.getSubTlvByIndex(0, &found), 0);
  EXPECT_EQ(found, first);
  EXPECT_EQ(list.getSubTlvByTag(0x80, &found), 0);
  EXPECT_EQ(found, first);
  EXPECT_EQ(list.getSubTlvByIndex(2, &found), 0);
  EXPECT_EQ(found->getTag(), 0x83);
  EXPECT_EQ(list.getSubTlvByIndex(3, &found), BIO_ERR_PARAM);
  // A failed look-up also sets the output pointer to nullptr.
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(list.getSubTlvByIndex(-1, &found), BIO_ERR_PARAM);
  EXPECT_EQ(list.getSubTlvByTag(0x5B, &found), BIO_ERR_SUBTAG_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(list.getSubTlvByTag(0x80, nullptr), BIO_ERR_PARAM);

  long number = 0;
  EXPECT_EQ(list.getValueOfSubTlv(0x83, &number), 0);
  EXPECT_EQ(number, 2);
  // A list is no integer, whatever the length of its sub-elements.
  EXPECT_EQ(list.getValueOfSubTlv(0xA0, &number), BIO_ERR_PARAM);
  ASSERT_EQ(static_cast<TagList*>(a0)->insertSubTlv(new TaggedData(0xC0, 1L)), 0);
  EXPECT_EQ(list.getValueOfSubTlv(0xA0, &number), BIO_ERR_PARAM);
  EXPECT_EQ(list.getValue(&number), BIO_ERR_PARAM);
  // Removing without an output pointer deletes the sub-element.
  ASSERT_EQ(static_cast<TagList*>(a0)->removeSubTlvByTag(0xC0), 0);
  EXPECT_EQ(list.getValueOfSubTlv(0x84, &number), BIO_ERR_SUBTAG_NOT_FOUND);
  RawData* value = nullptr;
  // A missing tag also leaves the RawData output null, so no object needs freeing.
  EXPECT_EQ(list.getValueOfSubTlv(0x84, &value), BIO_ERR_SUBTAG_NOT_FOUND);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(list.getValueOfSubTlv(0x80, &value), 0);
  std::unique_ptr<RawData> ownedValue(value);
  EXPECT_EQ(HexOf(*value), "20");

  // Removing: deleted, or handed to the caller; order of the rest kept.
  TaggedData* removed = nullptr;
  // With an output pointer, removal returns ownership to the caller, who must free the element.
  EXPECT_EQ(list.removeSubTlvByTag(0x80, &removed), 0);
  EXPECT_EQ(removed, first);
  std::unique_ptr<TaggedData> ownedRemoved(removed);
  EXPECT_EQ(list.removeSubTlvByTag(0x80), BIO_ERR_SUBTAG_NOT_FOUND);
  EXPECT_EQ(list.removeSubTlvByTag(0xA0), 0);
  // The remaining sub-element keeps its place, and the outer length shrinks to 3.
  EXPECT_EQ(Encode(list), "7F 60 03 83 01 02");
  // Now the duplicate's tag is free.
  EXPECT_EQ(list.insertSubTlv(duplicate.release()), 0);
  EXPECT_EQ(Encode(list), "7F 60 06 83 01 02 80 01 21");

  // Elements changed through the pointers into the list: what could not be
  // read back is not written.
  ASSERT_EQ(list.getSubTlvByTag(0x80, &found), 0);
  // The list does not check tags changed through its own pointers, so a duplicate 0x83 appears.
  // Encoding then reports it with BIO_ERR_SUBTAG_NOT_UNIQUE.
  ASSERT_EQ(found->setTag(0x83), 0);
  long rc = 0;
  EXPECT_EQ(Encode(list, &rc), "");
  EXPECT_EQ(rc, BIO_ERR_SUBTAG_NOT_UNIQUE);
  const Bytes bad = Hex("5F");
  // A lone 5F is too short to parse, and the failure leaves the sub-element with tag -1. Encoding
  // the parent then fails with the sub-element's status.
  EXPECT_EQ(found->parseString(1, bad.data()), BIO_ERR_PARAM);
  EXPECT_EQ(found->getTag(), -1);
  EXPECT_EQ(Encode(list, &rc), "");
  EXPECT_EQ(rc, BIO_ERR_PARAM);
}

TEST(TlvList, CopiesAreDeep) {
  const Bytes in = Hex("7F 60 0A A1 00 80 01 20 A0 03 C0 01 01");
  TagList original(static_cast<long>(in.size()), in.data());
  ASSERT_EQ(original.getTag(), 0x7F60);

  // Copy construction, construction from a TaggedData pointer, and assignment over a list that
  // holds another tag must all produce the same encoding.
  TagList copy(original);
  TagList fromElement(static_cast<const TaggedData*>(&original));
  TagList assigned(0xA5L);
  assigned = original;
  for (TagList* list : {&copy, &fromElement, &assigned}) {
    EXPECT_EQ(Encode(*list), Encode(original));
    TaggedData* a0 = nullptr;
    ASSERT_EQ(list->getSubTlvByTag(0xA0, &a0), 0);
    // Changing a nested list inside each copy must not reach the original, as the check after the
    // loop shows.
    ASSERT_EQ(static_cast<TagList*>(a0)->insertSubTlv(new TaggedData(0x81, 8L)), 0);
  }
  EXPECT_EQ(Encode(original), "7F 60 0A A1 00 80 01 20 A0 03 C0 01 01");

  // A primitive element cannot become a list.
  TaggedData primitive(0x80, 1L);
  // A TagList built from a primitive element, or from null, has tag -1.
  EXPECT_EQ(TagList(&primitive).getTag(), -1);
  EXPECT_EQ(TagList(static_cast<const TaggedData*>(nullptr)).getTag(), -1);

  // Tag with encoded value bytes.
  const Bytes value = Hex("C0 01 01 81 01 08");
  // The value bytes are parsed as sub-elements, and the encoding gains tag A0 and length 06.
  TagList built(0xA0, static_cast<long>(value.size()), value.data());
  EXPECT_EQ(Encode(built), "A0 06 C0 01 01 81 01 08");
  const Bytes bad = Hex("C0 05 01");
  // C0 05 claims five bytes where only one follows, so the list ends up with no tag.
  EXPECT_EQ(TagList(0xA0, static_cast<long>(bad.size()), bad.data()).getTag(), -1);
  // A primitive tag is refused for a TagList even when the value bytes are valid.
  EXPECT_EQ(TagList(0x80, static_cast<long>(value.size()), value.data()).getTag(), -1);
}

}  // namespace
