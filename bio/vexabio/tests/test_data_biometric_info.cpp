// The biometric information template: its elements, the mandatory ones, the
// exact bytes of the encoding and reading it back.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "vexa/bio/bio_errors.h"
#include "vexa/bio/biometric_info.h"
#include "vexa/platform/hex.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A malformed literal records a failure without stopping the test, which goes on with out as
// HexDecode left it.
Bytes Hex(const char* text) {
  Bytes out;
  if (!vexa::HexDecode(text, out, vexa::HexSpaces::kSkipBetweenBytes)) ADD_FAILURE() << "bad hex " << text;
  return out;
}

// The three results keep "no object" ("(none)"), "empty object" ("") and real bytes apart in
// assertions; for example, a failed getter that leaves raw null reads "(none)".
std::string HexOf(const RawData* raw) {
  if (raw == nullptr) return "(none)";
  if (raw->getLen() == 0) return "";
  return vexa::HexEncode({raw->getData(), static_cast<std::size_t>(raw->getLen())}, vexa::HexCase::kUpper, ' ');
}

// toRawData returns the encoded length or a negative status. The status goes to *rc, and anything
// not above 0 yields empty text. The unique_ptr frees whatever was allocated, even on failure.
std::string Encode(const TaggedData& element, long* rc = nullptr) {
  RawData* raw = nullptr;
  const long len = element.toRawData(&raw);
  std::unique_ptr<RawData> owned(raw);
  if (rc != nullptr) *rc = len;
  return len > 0 ? HexOf(raw) : "";
}

// A bytes getter's result, as text.
template <class Getter>
std::string Got(const BiometricInfo& info, Getter getter, long* rc = nullptr) {
  RawData* raw = nullptr;
  const long got = (info.*getter)(&raw);
  std::unique_ptr<RawData> owned(raw);
  if (rc != nullptr) *rc = got;
  return HexOf(raw);
}

// Tag 7F 60 with value length 0A (10 bytes): an empty A1, then 80 holding the algorithm id 0x20,
// then A0 (length 3) holding C0 with version 1.
const char kExample[] = "7F 60 0A A1 00 80 01 20 A0 03 C0 01 01";

TEST(BiometricInfo, ExampleNeedsVersionThenEncodesInInsertionOrder) {
  BiometricInfo info;
  // A new template already has its tag, and one element (an empty A1), which MandatoryElements
  // removes.
  EXPECT_EQ(info.getTag(), 0x7F60);
  EXPECT_EQ(Encode(info), "") << "empty template";
  ASSERT_EQ(info.setAlgorithmId(0x20), 0);

  long rc = 0;
  // The algorithm id alone is not enough: encoding fails with BIO_ERR_SUBTAG_NOT_FOUND until the
  // version exists. Both getValue forms report the same code, and the pointer form leaves its
  // output null.
  EXPECT_EQ(Encode(info, &rc), "");
  EXPECT_EQ(rc, BIO_ERR_SUBTAG_NOT_FOUND);
  RawData* value = nullptr;
  EXPECT_EQ(info.getValue(&value), BIO_ERR_SUBTAG_NOT_FOUND);
  EXPECT_EQ(value, nullptr);
  unsigned char buffer[64] = {};
  EXPECT_EQ(info.getValue(buffer), BIO_ERR_SUBTAG_NOT_FOUND);

  ASSERT_EQ(info.setVersion(1), 0);
  // Once the version is set, encoding succeeds, with 80 before A0 because the algorithm id was
  // added first.
  EXPECT_EQ(Encode(info), kExample);
  ASSERT_EQ(info.getValue(&value), 0);
  std::unique_ptr<RawData> owned(value);
  EXPECT_EQ(HexOf(value), "A1 00 80 01 20 A0 03 C0 01 01");
  // getLen counts the value only: the 13 encoded bytes minus the tag's two bytes and the one
  // length byte give 10.
  ASSERT_EQ(info.getLen(), 10);
  EXPECT_EQ(info.getValue(buffer), 0);
  EXPECT_EQ(Bytes(buffer, buffer + 10), Hex("A1 00 80 01 20 A0 03 C0 01 01"));

  // Read back: the same elements, the same bytes.
  const Bytes in = Hex(kExample);
  // Parsing the example must give the same tag, the same values and, when re-encoded, the same 13
  // bytes.
  BiometricInfo parsed(static_cast<long>(in.size()), in.data());
  EXPECT_EQ(parsed.getTag(), 0x7F60);
  long id = 0;
  EXPECT_EQ(parsed.getAlgorithmId(&id), 0);
  EXPECT_EQ(id, 0x20);
  EXPECT_EQ(Got(parsed, &BiometricInfo::getVersion), "01");
  EXPECT_EQ(Encode(parsed), kExample);
}

TEST(BiometricInfo, MandatoryElements) {
  BiometricInfo versionOnly;
  ASSERT_EQ(versionOnly.setVersion(1), 0);
  long rc = 0;
  EXPECT_EQ(Encode(versionOnly, &rc), "");
  EXPECT_EQ(rc, BIO_ERR_SUBTAG_NOT_FOUND);

  // A1 removed: nothing left to encode still reports what is missing.
  BiometricInfo bare;
  // Removing the initial A1 leaves no elements at all, yet encoding still reports the missing
  // element rather than producing an empty template.
  ASSERT_EQ(bare.removeSubTlvByTag(0xA1), 0);
  EXPECT_EQ(Encode(bare, &rc), "");
  EXPECT_EQ(rc, BIO_ERR_SUBTAG_NOT_FOUND);

  // An A0 without C0 is not enough.
  BiometricInfo noVersion;
  // setType places its element inside A0 (81 in the full example), but without C0 the version
  // requirement is still unmet.
  ASSERT_EQ(noVersion.setAlgorithmId(0x20), 0);
  ASSERT_EQ(noVersion.setType(8), 0);
  EXPECT_EQ(Encode(noVersion, &rc), "");
  EXPECT_EQ(rc, BIO_ERR_SUBTAG_NOT_FOUND);

  // Version first: A0 goes before 80.
  BiometricInfo reversed;
  ASSERT_EQ(reversed.setVersion(1), 0);
  ASSERT_EQ(reversed.setAlgorithmId(0x20), 0);
  // Elements are written in the order they were set, not in a fixed tag order.
  EXPECT_EQ(Encode(reversed), "7F 60 0A A1 00 A0 03 C0 01 01 80 01 20");
}

TEST(BiometricInfo, FullTemplateRoundTrip) {
  const Bytes aid = Hex("A0 00 00 00 77 01");
  const Bytes prop(48, 0x3C);
  BiometricInfo info;
  ASSERT_EQ(info.setAlgorithmId(0x20), 0);
  ASSERT_EQ(info.setRefId(0x1234), 0);
  ASSERT_EQ(info.setUser("ann"), 0);
  ASSERT_EQ(info.setAID(static_cast<long>(aid.size()), aid.data()), 0);
  ASSERT_EQ(info.setType(8), 0);
  ASSERT_EQ(info.setSubType(-1), 0);
  ASSERT_EQ(info.setVersion(1), 0);
  ASSERT_EQ(info.setPropData(static_cast<long>(prop.size()), prop.data()), 0);

  std::string propHex;
  for (int i = 0; i < 48; ++i) propHex += i == 0 ? "3C" : " 3C";
  // Outer length 0x56 = 86: A1 (2) + 80 (3) + 83 (4) + 5B (5) + the A0 header (2) + its value 0x46
  // = 70. That 70 is 4F (8) + 81 (3) + 82 (6) + C0 (3) + C1 (2 + 48). Subtype -1 is written as
  // four FF bytes.
  const std::string expected =
      "7F 60 56 A1 00 80 01 20 83 02 12 34 5B 03 61 6E 6E "
      "A0 46 4F 06 A0 00 00 00 77 01 81 01 08 82 04 FF FF FF FF C0 01 01 C1 30 " +
      propHex;
  ASSERT_EQ(Encode(info), expected);

  const Bytes in = Hex(expected.c_str());
  // Both a parsed copy and a copy-constructed one must re-encode identically and give back every
  // value, including the negative subtype.
  for (const BiometricInfo& back : {BiometricInfo(static_cast<long>(in.size()), in.data()), BiometricInfo(info)}) {
    EXPECT_EQ(Encode(back), expected);
    long number = 0;
    EXPECT_EQ(back.getAlgorithmId(&number), 0);
    EXPECT_EQ(number, 0x20);
    EXPECT_EQ(back.getRefId(&number), 0);
    EXPECT_EQ(number, 0x1234);
    EXPECT_EQ(back.getType(&number), 0);
    EXPECT_EQ(number, 8);
    EXPECT_EQ(back.getSubType(&number), 0);
    EXPECT_EQ(number, -1);
    EXPECT_EQ(Got(back, &BiometricInfo::getUser), "61 6E 6E");
    EXPECT_EQ(Got(back, &BiometricInfo::getAID), "A0 00 00 00 77 01");
    EXPECT_EQ(Got(back, &BiometricInfo::getVersion), "01");
    EXPECT_EQ(Got(back, &BiometricInfo::getPropData), propHex);
  }

  BiometricInfo assigned;
  assigned = info;
  EXPECT_EQ(Encode(assigned), expected);
}

// Each setter succeeds once and refuses a second call with BIO_ERR_SUBTAG_NOT_UNIQUE, even for the
// same value. The first value stays, as the type check at the end shows.
TEST(BiometricInfo, ElementsAreNeverReplaced) {
  const Bytes two = Hex("01 02");
  BiometricInfo info;
  struct Setter {
    const char* name;
    long (*set)(BiometricInfo&, const Bytes&);
  } setters[] = {
      {"algorithm", [](BiometricInfo& i, const Bytes&) { return i.setAlgorithmId(0x20); }},
      {"reference", [](BiometricInfo& i, const Bytes&) { return i.setRefId(1); }},
      {"user", [](BiometricInfo& i, const Bytes& b) { return i.setUser(2, b.data()); }},
      {"aid", [](BiometricInfo& i, const Bytes& b) { return i.setAID(2, b.data()); }},
      {"type", [](BiometricInfo& i, const Bytes&) { return i.setType(8); }},
      {"subtype", [](BiometricInfo& i, const Bytes&) { return i.setSubType(0); }},
      {"version", [](BiometricInfo& i, const Bytes&) { return i.setVersion(1); }},
      {"proprietary", [](BiometricInfo& i, const Bytes& b) { return i.setPropData(2, b.data()); }},
  };
  for (const auto& s : setters) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.set(info, two), 0);
    EXPECT_EQ(s.set(info, two), BIO_ERR_SUBTAG_NOT_UNIQUE);
  }
  // The other forms of the same elements.
  EXPECT_EQ(info.setUser("x"), BIO_ERR_SUBTAG_NOT_UNIQUE);
  EXPECT_EQ(info.setVersion(2, two.data()), BIO_ERR_SUBTAG_NOT_UNIQUE);
  long type = 0;
  EXPECT_EQ(info.getType(&type), 0);
  EXPECT_EQ(type, 8);
}

TEST(BiometricInfo, BadArgumentsAndMissingElements) {
  BiometricInfo info;
  // Integers beyond 32 bits would read back as other numbers.
  EXPECT_EQ(info.setAlgorithmId(0xFFFFFFFFL), BIO_ERR_PARAM);
  EXPECT_EQ(info.setRefId(0x100000000L), BIO_ERR_PARAM);
  EXPECT_EQ(info.setType(static_cast<long>(INT32_MIN) - 1), BIO_ERR_PARAM);
  EXPECT_EQ(info.setUser(static_cast<const char*>(nullptr)), BIO_ERR_PARAM);
  EXPECT_EQ(info.setUser(-1, Hex("01").data()), BIO_ERR_PARAM);
  EXPECT_EQ(info.setAID(3, nullptr), BIO_ERR_PARAM);
  EXPECT_EQ(info.setPropData(-5, nullptr), BIO_ERR_PARAM);
  EXPECT_EQ(info.getNumSubTlvs(), 1) << "nothing was added, no A0 was created";

  long number = 0;
  long rc = 0;
  EXPECT_EQ(info.getAlgorithmId(&number), BIO_ERR_SUBTAG_NOT_FOUND);
  EXPECT_EQ(info.getType(&number), BIO_ERR_SUBTAG_NOT_FOUND);
  EXPECT_EQ(Got(info, &BiometricInfo::getAID, &rc), "(none)");
  EXPECT_EQ(rc, BIO_ERR_SUBTAG_NOT_FOUND);
  // A null output pointer is a parameter error, distinct from the missing-element code.
  EXPECT_EQ(info.getAlgorithmId(nullptr), BIO_ERR_PARAM);
  EXPECT_EQ(info.getVersion(nullptr), BIO_ERR_PARAM);
  // With A0 now present, an element missing inside it still reads as not found, and the output
  // stays null.
  ASSERT_EQ(info.setType(8), 0);
  EXPECT_EQ(Got(info, &BiometricInfo::getPropData, &rc), "(none)");
  EXPECT_EQ(rc, BIO_ERR_SUBTAG_NOT_FOUND);

  // Empty user text: an empty element.
  ASSERT_EQ(info.setUser(""), 0);
  // An empty user text creates an element of length zero, which HexOf shows as "" rather than
  // "(none)".
  EXPECT_EQ(Got(info, &BiometricInfo::getUser), "");
}

// Every rejected input leaves the object with tag -1 and no elements, not even the default A1, so
// nothing of a bad input is partly kept.
TEST(BiometricInfo, ParsedInputOtherThanATemplateLeavesItEmpty) {
  struct Case {
    const char* what;
    const char* hex;
  } cases[] = {
      {"other constructed tag", "7F 61 03 80 01 20"},
      {"primitive tag", "80 01 20"},
      {"length beyond the input", "7F 60 05 A1 00"},
      {"sub-element beyond its parent", "7F 60 07 A0 03 C0 04 01 02 03 04"},
      {"duplicate", "7F 60 06 80 01 20 80 01 21"},
      {"two-byte tag cut by its parent", "7F 60 03 A1 00 5F 01 00"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes in = Hex(c.hex);
    // The empty case passes a null pointer with length 0 rather than whatever data() gives for an
    // empty vector.
    BiometricInfo info(static_cast<long>(in.size()), in.empty() ? nullptr : in.data());
    EXPECT_EQ(info.getTag(), -1);
    EXPECT_EQ(info.getNumSubTlvs(), 0);
    EXPECT_EQ(Encode(info), "");
  }
  // A template read from a record keeps what follows it out.
  const Bytes record = Hex("7F 60 0A A1 00 80 01 20 A0 03 C0 01 01 00 00 00");
  // The three zero bytes after the declared length 0A are ignored, so re-encoding gives exactly
  // the 13-byte example.
  BiometricInfo info(static_cast<long>(record.size()), record.data());
  EXPECT_EQ(Encode(info), kExample);
}

// The 250 proprietary bytes alone push A0's value, and so the outer value, past 255. Encoding and
// getValue both fail with BIO_ERR_LEN_INVALID, though setPropData accepted the bytes.
TEST(BiometricInfo, TemplateLongerThanOneLengthByteIsRefused) {
  const Bytes prop(250, 0x11);
  BiometricInfo info;
  ASSERT_EQ(info.setAlgorithmId(0x20), 0);
  ASSERT_EQ(info.setVersion(1), 0);
  ASSERT_EQ(info.setPropData(static_cast<long>(prop.size()), prop.data()), 0);
  long rc = 0;
  EXPECT_EQ(Encode(info, &rc), "");
  EXPECT_EQ(rc, BIO_ERR_LEN_INVALID);
  RawData* value = nullptr;
  EXPECT_EQ(info.getValue(&value), BIO_ERR_LEN_INVALID);
  EXPECT_EQ(value, nullptr);
}

}  // namespace
