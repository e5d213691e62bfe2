// The TLV codec: primitive elements (TaggedData) and constructed ones (TagList).
//
// Every read while parsing is bounded by what remains of the enclosing
// element's value, and every encoding keeps each value at 255 bytes or less so
// that the parser can read it back.
#include "vexa/bio/tlv.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "data_common.h"
#include "vexa/bio/bio_errors.h"
#include "vexa/bio/biometric_info.h"

using vexa::bio::data::Guarded;
using vexa::bio::data::kMaxEncodedValue;
using vexa::bio::data::kMaxLength;

namespace {

// The shortest big-endian bytes of value's low 32 bits: 1 byte below 0x100, 2
// below 0x10000, 3 below 0x1000000, else 4 (a negative number takes 4).
std::size_t EncodeInteger(long value, unsigned char out[4]) noexcept {
  // Sizes compare the signed value, so any negative number takes all four bytes; e.g. 300 is
  // written 01 2C, and -2 as FF FF FF FE.
  const auto bits = static_cast<std::uint32_t>(value);
  std::size_t size = 4;
  if (value >= 0 && value < 0x100)
    size = 1;
  else if (value >= 0 && value < 0x10000)
    size = 2;
  else if (value >= 0 && value < 0x1000000)
    size = 3;
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * (size - 1 - i)));
  return size;
}

// Writes tag's bytes at out; returns their number.
std::size_t WriteTag(long tag, unsigned char* out) noexcept {
  // The high byte goes first; out must have room for two bytes. E.g. 0x5F2A is written 5F then 2A.
  if (tag > 0xFF) {
    out[0] = static_cast<unsigned char>(tag >> 8);
    out[1] = static_cast<unsigned char>(tag);
    return 2;
  }
  out[0] = static_cast<unsigned char>(tag);
  return 1;
}

}  // namespace

// ---------------------------------------------------------------- TaggedData

TaggedData::TaggedData() noexcept = default;

TaggedData::TaggedData(long tag) noexcept {
  // An invalid or constructed tag leaves the element without a tag (-1).
  if (TaggedData::setTag(tag) != BIO_SUCCESS) m_tag = -1;
}

TaggedData::TaggedData(long tag, long value) noexcept {
  unsigned char bytes[4];
  const std::size_t size = EncodeInteger(value, bytes);
  if (TaggedData::setTag(tag) != BIO_SUCCESS) return;
  // A value that cannot be stored clears the tag, so no half-built element remains.
  if (m_value.setData(static_cast<long>(size), bytes) != BIO_SUCCESS) m_tag = -1;
}

TaggedData::TaggedData(long tag, long len, const unsigned char* value) noexcept {
  if (TaggedData::setTag(tag) != BIO_SUCCESS) return;
  if (m_value.setData(len, value) != BIO_SUCCESS) m_tag = -1;
}

// parseString sets the tag to -1 before anything else, so a failed parse leaves an element with no
// tag and an empty value.
TaggedData::TaggedData(long len, const unsigned char* encoded) noexcept {
  (void)TaggedData::parseString(len, encoded);
}

TaggedData::TaggedData(const TaggedData& other) noexcept : m_tag(other.m_tag), m_value(other.m_value) {
  // A value that could not be copied leaves no element.
  if (m_value.getLen() != other.m_value.getLen()) m_tag = -1;
}

TaggedData& TaggedData::operator=(const TaggedData& other) noexcept {
  if (this == &other) return *this;
  // The value is copied into a local first and checked, since RawData's copy reports running out
  // of memory only as a shorter result.
  RawData value(other.m_value);
  if (value.getLen() != other.m_value.getLen()) return *this;  // out of memory: unchanged
  m_value = value;
  // RawData's assignment keeps the old bytes when it runs out of memory, which this second length
  // check catches before the tag is changed.
  if (m_value.getLen() != other.m_value.getLen()) return *this;
  m_tag = other.m_tag;
  m_parsePos = nullptr;
  return *this;
}

TaggedData::~TaggedData() = default;

long TaggedData::checkTagForm(long tag) noexcept {
  // E.g. 0x5F2A passes: its first byte 0x5F has all five low bits set and the second byte 0x2A has
  // bit 7 clear; 0x0123 fails because 0x01 does not announce a second byte, and 0x9F fails as a
  // single byte.
  if (tag < 0 || tag > 0xFFFF) return BIO_ERR_TAG_SIZE;
  if (tag > 0xFF) {
    // Two bytes only when the first one says so.
    if (((tag >> 8) & 0x1F) != 0x1F) return BIO_ERR_TAG_SIZE;
    if ((tag & 0x80) != 0) return BIO_ERR_TAG_SECOND_BYTE;
  } else if ((tag & 0x1F) == 0x1F) {
    // This first byte announces a second one: a parser could not read it back.
    return BIO_ERR_TAG_SIZE;
  }
  return BIO_SUCCESS;
}

bool TaggedData::isTagPrimitive(long tag) noexcept {
  // Bit 0x20 of the first byte marks a constructed tag: 0x5F2A is primitive, 0x7F21 would be
  // constructed.
  const long first = tag > 0xFF ? (tag >> 8) & 0xFF : tag & 0xFF;
  return (first & 0x20) == 0;
}

long TaggedData::setTag(long tag) noexcept {
  const long rc = checkTagForm(tag);
  if (rc != BIO_SUCCESS) return rc;
  // Only primitive tags belong to a TaggedData; TagList::setTag applies the opposite rule.
  if (!isTagPrimitive(tag)) return BIO_ERR_TAG_PRIMITIVE;
  m_tag = tag;
  return BIO_SUCCESS;
}

long TaggedData::getTag() const noexcept { return m_tag; }

long TaggedData::getTagSize() const noexcept { return m_tag > 0xFF ? 2 : 1; }

// Counts the bytes a length would take in big-endian form; TagList::getLen adds it per
// sub-element, while the encoders write one length byte and reject values over 255, where the two
// agree.
long TaggedData::getLenSize() const noexcept {
  const long len = getLen();
  if (len < 0x100) return 1;
  if (len < 0x10000) return 2;
  if (len < 0x1000000) return 3;
  return 4;
}

long TaggedData::getLen() const noexcept { return m_value.getLen(); }

// Returns the tag, advancing m_parsePos past it, or a negative error code without moving;
// remaining is how many bytes may be read from m_parsePos.
long TaggedData::parseTag(long remaining) noexcept {
  if (remaining < 1 || m_parsePos == nullptr) return BIO_ERR_LEN_MISSING;
  const unsigned char first = m_parsePos[0];
  if ((first & 0x1F) != 0x1F) {
    m_parsePos += 1;
    return first;
  }
  // A two-byte tag: its second byte must be there and have bit 7 clear.
  if (remaining < 2) return BIO_ERR_TAG_SECOND_BYTE;
  const unsigned char second = m_parsePos[1];
  if ((second & 0x80) != 0) return BIO_ERR_TAG_SECOND_BYTE;
  m_parsePos += 2;
  return (static_cast<long>(first) << 8) | second;
}

long TaggedData::parseLen(long remaining) noexcept {
  if (remaining < 1 || m_parsePos == nullptr) return BIO_ERR_LEN_MISSING;
  const long len = *m_parsePos;
  // A primitive element's value is exactly the rest of its input.
  if (len != remaining - 1) return BIO_ERR_LEN_INVALID;
  m_parsePos += 1;
  return len;
}

long TaggedData::parseString(long len, const unsigned char* encoded) noexcept {
  m_tag = -1;
  (void)m_value.setData(0, nullptr);
  if (encoded == nullptr || len < 2 || len > kMaxLength) return BIO_ERR_PARAM;
  const long rc = Guarded([&]() -> long {
    // m_parsePos points into the caller's buffer only during this call; it is reset to null
    // afterwards on every path.
    m_parsePos = encoded;
    const long tag = parseTag(len);
    if (tag < 0) return tag;
    const long afterTag = len - static_cast<long>(m_parsePos - encoded);
    if (afterTag < 1) return BIO_ERR_LEN_MISSING;
    const long valueLen = parseLen(afterTag);
    if (valueLen < 0) return valueLen;
    // The tag kind is checked only after the length, so a constructed tag with an exact length
    // reports BIO_ERR_TAG_PRIMITIVE rather than a length error.
    if (!isTagPrimitive(tag)) return BIO_ERR_TAG_PRIMITIVE;
    const long set = m_value.setData(valueLen, m_parsePos);
    if (set != BIO_SUCCESS) return set;
    m_tag = tag;
    return BIO_SUCCESS;
  });
  m_parsePos = nullptr;
  // Any failure, including an exception, leaves no tag and an empty value rather than partly
  // parsed content.
  if (rc != BIO_SUCCESS) {
    m_tag = -1;
    (void)m_value.setData(0, nullptr);
  }
  return rc;
}

long TaggedData::getValue(int index, unsigned char* b) const noexcept {
  if (b == nullptr || index < 0 || index >= m_value.getLen()) return BIO_ERR_PARAM;
  return m_value.getByte(index, b);
}

long TaggedData::getValue(long* value) const noexcept {
  if (value == nullptr) return BIO_ERR_PARAM;
  // The element's own bytes: a list's getLen counts its sub-elements, which
  // are not held here.
  const long len = m_value.getLen();
  if (len < 1 || len > 4) return BIO_ERR_PARAM;
  const unsigned char* bytes = m_value.getData();
  std::uint32_t bits = 0;
  // E.g. bytes 01 2C give 300; three bytes FF FF FF give 16777215, and only four bytes FF FF FF FE
  // give -2.
  for (long i = 0; i < len; ++i) bits = (bits << 8) | bytes[i];
  // Negative numbers are written in four bytes: four bytes read back signed.
  *value = len == 4 ? static_cast<long>(static_cast<std::int32_t>(bits)) : static_cast<long>(bits);
  return BIO_SUCCESS;
}

long TaggedData::getValue(RawData** value) const noexcept {
  if (value == nullptr) return BIO_ERR_PARAM;
  *value = nullptr;
  return Guarded([&]() -> long {
    // The caller owns the returned copy.
    auto copy = std::make_unique<RawData>(m_value);
    if (copy->getLen() != m_value.getLen()) return BIO_ERR_MEMORY;
    *value = copy.release();
    return BIO_SUCCESS;
  });
}

long TaggedData::getValue(unsigned char* buffer) const noexcept {
  // buffer must hold getLen() bytes; nothing is written for an empty value.
  if (buffer == nullptr) return BIO_ERR_PARAM;
  const long len = m_value.getLen();
  if (len > 0) std::memcpy(buffer, m_value.getData(), static_cast<std::size_t>(len));
  return BIO_SUCCESS;
}

// The tag is kept; only the value bytes change.
long TaggedData::setValue(long len, const unsigned char* value) noexcept { return m_value.setData(len, value); }

long TaggedData::toRawData(RawData** encoded) const noexcept {
  if (encoded == nullptr) return BIO_ERR_PARAM;
  *encoded = nullptr;
  // An element without a tag encodes to nothing: *encoded stays null and the result is 0.
  if (m_tag < 0) return 0;
  return Guarded([&]() -> long {
    const long len = getLen();
    if (len < 0 || len > kMaxEncodedValue) return BIO_ERR_LEN_INVALID;
    // Room for the longest header, a two-byte tag and one length byte; only pos bytes are kept.
    // E.g. tag 0x5F2A with a two-byte value encodes to 5 bytes: 5F 2A 02 and the value.
    vexa::SecureBytes bytes(2 + 1 + static_cast<std::size_t>(len));
    std::size_t pos = WriteTag(m_tag, bytes.data());
    bytes[pos++] = static_cast<unsigned char>(len);
    // Through the virtual slot: a list encodes its sub-elements, a template
    // checks its mandatory elements first. An empty value still gets asked.
    unsigned char none = 0;
    const long rc = getValue(len > 0 ? bytes.data() + pos : &none);
    if (rc != BIO_SUCCESS) return rc;
    pos += static_cast<std::size_t>(len);
    auto out = std::make_unique<RawData>(static_cast<long>(pos), bytes.data());
    if (out->getLen() != static_cast<long>(pos)) return BIO_ERR_MEMORY;
    *encoded = out.release();
    // Returns the number of encoded bytes on success.
    return static_cast<long>(pos);
  });
}

// ---------------------------------------------------------------- TagList

TagList::TagList() noexcept = default;

TagList::TagList(long tag) noexcept {
  if (TagList::setTag(tag) != BIO_SUCCESS) m_tag = -1;
}

TagList::TagList(long tag, long len, const unsigned char* value) noexcept {
  if (TagList::setTag(tag) != BIO_SUCCESS) return;
  // A zero len gives a list with its tag and no sub-elements.
  if (len == 0) return;
  const long rc = (value == nullptr || len < 0 || len > kMaxLength)
                      ? BIO_ERR_PARAM
                      : Guarded([&]() -> long { return parseSubElements(len, value); });
  if (rc != BIO_SUCCESS) {
    m_subs.clear();
    m_tag = -1;
  }
}

TagList::TagList(const TaggedData* element) noexcept {
  const auto* list = dynamic_cast<const TagList*>(element);
  // Anything but a TagList leaves this list in its default state.
  if (list == nullptr || list == this) return;
  try {
    m_subs = copySubElements(*list);
    m_tag = list->m_tag;
  } catch (...) {
    m_subs.clear();
    m_tag = -1;
  }
}

TagList::TagList(long len, const unsigned char* encoded) noexcept { (void)TagList::parseString(len, encoded); }

TagList::TagList(const TagList& other) noexcept : TaggedData(other) {
  try {
    m_subs = copySubElements(other);
  } catch (...) {
    // A list that could not be copied leaves no element.
    m_subs.clear();
    m_tag = -1;
  }
}

TagList& TagList::operator=(const TagList& other) noexcept {
  if (this == &other) return *this;
  try {
    auto subs = copySubElements(other);
    m_subs = std::move(subs);
    m_tag = other.m_tag;
    m_parsePos = nullptr;
  } catch (...) {
    // Out of memory: the list keeps its old content.
  }
  return *this;
}

TagList::~TagList() = default;

// Copies each sub-element by its dynamic type, as BiometricInfo, TagList or TaggedData, so none of
// these is cut down to its base; any failure throws and the partial vector is discarded.
std::vector<std::unique_ptr<TaggedData>> TagList::copySubElements(const TagList& other) {
  std::vector<std::unique_ptr<TaggedData>> subs;
  subs.reserve(other.m_subs.size());
  for (const auto& sub : other.m_subs) {
    std::unique_ptr<TaggedData> copy;
    if (const auto* info = dynamic_cast<const BiometricInfo*>(sub.get()))
      copy = std::make_unique<BiometricInfo>(*info);
    else if (const auto* list = dynamic_cast<const TagList*>(sub.get()))
      copy = std::make_unique<TagList>(*list);
    else
      copy = std::make_unique<TaggedData>(*sub);
    // The copy constructors report running out of memory as tag -1.
    if (copy->getTag() != sub->getTag()) throw std::bad_alloc();
    subs.push_back(std::move(copy));
  }
  return subs;
}

long TagList::setTag(long tag) noexcept {
  const long rc = checkTagForm(tag);
  if (rc != BIO_SUCCESS) return rc;
  if (isTagPrimitive(tag)) return BIO_ERR_TAG_PRIMITIVE;
  m_tag = tag;
  return BIO_SUCCESS;
}

// Unlike the primitive form, the value may be shorter than the input left; e.g. with 5 bytes after
// the tag a length byte of 2 passes.
long TagList::parseLen(long remaining) noexcept {
  if (remaining < 1 || m_parsePos == nullptr) return BIO_ERR_LEN_MISSING;
  const long len = *m_parsePos;
  // The value must lie within what remains; bytes after it are not ours.
  if (len > remaining - 1) return BIO_ERR_LEN_INVALID;
  m_parsePos += 1;
  return len;
}

// Walks the value one sub-element at a time; each one is parsed from exactly its own encoded
// bytes, so a primitive child's exact-length check holds. E.g. value 81 01 07 82 00 gives tag 0x81
// with one byte 07, then tag 0x82 with an empty value.
long TagList::parseSubElements(long len, const unsigned char* value) {
  const unsigned char* pos = value;
  long remaining = len;  // bytes left of THIS element's value
  while (remaining > 0) {
    // Tag and length of the next sub-element, both within the parent's value.
    m_parsePos = pos;
    const long tag = parseTag(remaining);
    if (tag < 0) return tag;
    const long tagSize = static_cast<long>(m_parsePos - pos);
    const long afterTag = remaining - tagSize;
    if (afterTag < 1) return BIO_ERR_LEN_MISSING;
    // The length byte is read directly rather than through parseLen, and m_parsePos is not
    // advanced, since the child reads tag and length again itself.
    const long subLen = *m_parsePos;
    if (subLen > afterTag - 1) return BIO_ERR_LEN_INVALID;
    const long encodedSize = tagSize + 1 + subLen;

    // A repeated tag within one list is rejected, matching the checks in encodeValue and
    // insertSubTlv.
    for (const auto& sibling : m_subs)
      if (sibling->getTag() == tag) return BIO_ERR_SUBTAG_NOT_UNIQUE;

    std::unique_ptr<TaggedData> sub;
    long rc = BIO_SUCCESS;
    if (isTagPrimitive(tag)) {
      sub = std::make_unique<TaggedData>();
      rc = sub->parseString(encodedSize, pos);
    } else {
      // Recursion depth is bounded: each level takes at least two of at most
      // 255 + 2 bytes of its parent.
      sub = std::make_unique<TagList>();
      rc = sub->parseString(encodedSize, pos);
    }
    if (rc != BIO_SUCCESS) return rc;
    // A child is added only after it parsed in full; on any failure parseString clears every
    // sub-element already added.
    m_subs.push_back(std::move(sub));
    pos += encodedSize;
    remaining -= encodedSize;
  }
  m_parsePos = nullptr;
  return BIO_SUCCESS;
}

long TagList::parseString(long len, const unsigned char* encoded) noexcept {
  m_tag = -1;
  m_subs.clear();
  if (encoded == nullptr || len < 2 || len > kMaxLength) return BIO_ERR_PARAM;
  long tag = -1;
  const long rc = Guarded([&]() -> long {
    m_parsePos = encoded;
    tag = parseTag(len);
    if (tag < 0) return tag;
    const long afterTag = len - static_cast<long>(m_parsePos - encoded);
    if (afterTag < 1) return BIO_ERR_LEN_MISSING;
    const long valueLen = parseLen(afterTag);
    if (valueLen < 0) return valueLen;
    if (isTagPrimitive(tag)) return BIO_ERR_TAG_PRIMITIVE;
    return parseSubElements(valueLen, m_parsePos);
  });
  m_parsePos = nullptr;
  if (rc != BIO_SUCCESS) {
    m_subs.clear();
    m_tag = -1;
    return rc;
  }
  // The tag is set only once all sub-elements parsed, so a failure leaves tag -1 and no
  // sub-elements.
  m_tag = tag;
  return BIO_SUCCESS;
}

long TagList::getLen() const noexcept {
  long len = 0;
  // Recursive for nested lists. E.g. subs 0x81 with 1 byte and 0x5F2A with 2 bytes give (1+1+1) +
  // (2+1+2) = 8.
  for (const auto& sub : m_subs) len += sub->getTagSize() + sub->getLenSize() + sub->getLen();
  return len;
}

// Builds the value bytes afresh from the sub-elements on each call; on success out holds exactly
// getLen() bytes.
long TagList::encodeValue(vexa::SecureBytes& out) const {
  out.clear();
  const long len = getLen();
  // One length byte: a longer value could not be read back.
  if (len > kMaxEncodedValue) return BIO_ERR_LEN_INVALID;
  // Tags can change through the pointers getSubTlv* hand out; siblings with
  // the same tag would not parse back.
  for (std::size_t i = 0; i < m_subs.size(); ++i)
    for (std::size_t j = i + 1; j < m_subs.size(); ++j)
      if (m_subs[i]->getTag() == m_subs[j]->getTag()) return BIO_ERR_SUBTAG_NOT_UNIQUE;
  out.resize(static_cast<std::size_t>(len));
  std::size_t pos = 0;
  for (const auto& sub : m_subs) {
    const long subLen = sub->getLen();
    if (sub->getTag() < 0) return BIO_ERR_PARAM;
    if (subLen > kMaxEncodedValue) return BIO_ERR_LEN_INVALID;
    const auto need = static_cast<std::size_t>(sub->getTagSize() + 1 + subLen);
    // Each write is checked against the space left, so a sub-element whose size differs from what
    // getLen counted ends in BIO_ERR_FORMAT rather than writing past out.
    if (need > out.size() - pos) return BIO_ERR_FORMAT;
    pos += WriteTag(sub->getTag(), out.data() + pos);
    out[pos++] = static_cast<unsigned char>(subLen);
    if (subLen > 0) {
      // Through the virtual getValue, a nested list encodes its own sub-elements into place.
      const long rc = sub->getValue(out.data() + pos);
      if (rc != BIO_SUCCESS) return rc;
    }
    pos += static_cast<std::size_t>(subLen);
  }
  return pos == out.size() ? BIO_SUCCESS : BIO_ERR_FORMAT;
}

// Encodes the whole value for each byte asked for, so reading every byte this way costs one
// encoding per byte.
long TagList::getValue(int index, unsigned char* b) const noexcept {
  if (b == nullptr || index < 0) return BIO_ERR_PARAM;
  return Guarded([&]() -> long {
    vexa::SecureBytes value;
    const long rc = encodeValue(value);
    if (rc != BIO_SUCCESS) return rc;
    if (static_cast<std::size_t>(index) >= value.size()) return BIO_ERR_PARAM;
    *b = value[static_cast<std::size_t>(index)];
    return BIO_SUCCESS;
  });
}

long TagList::getValue(RawData** value) const noexcept {
  if (value == nullptr) return BIO_ERR_PARAM;
  *value = nullptr;
  return Guarded([&]() -> long {
    vexa::SecureBytes bytes;
    const long rc = encodeValue(bytes);
    if (rc != BIO_SUCCESS) return rc;
    const auto len = static_cast<long>(bytes.size());
    auto out = std::make_unique<RawData>(len, bytes.data());
    if (out->getLen() != len) return BIO_ERR_MEMORY;
    *value = out.release();
    return BIO_SUCCESS;
  });
}

// buffer must hold getLen() bytes.
long TagList::getValue(unsigned char* buffer) const noexcept {
  if (buffer == nullptr) return BIO_ERR_PARAM;
  return Guarded([&]() -> long {
    vexa::SecureBytes bytes;
    const long rc = encodeValue(bytes);
    if (rc != BIO_SUCCESS) return rc;
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    return BIO_SUCCESS;
  });
}

namespace {

// True when list is element or lies inside it (inserting element into list
// would make a cycle).
bool Contains(const TaggedData* element, const TagList* list) {
  // Walks element's tree depth-first through getSubTlvByIndex; a leaf that is not a list gives
  // false.
  if (element == list) return true;
  const auto* sub = dynamic_cast<const TagList*>(element);
  if (sub == nullptr) return false;
  for (long i = 0; i < sub->getNumSubTlvs(); ++i) {
    TaggedData* child = nullptr;
    if (sub->getSubTlvByIndex(i, &child) == BIO_SUCCESS && Contains(child, list)) return true;
  }
  return false;
}

}  // namespace

long TagList::insertSubTlv(TaggedData* element) noexcept {
  // On success the list owns element and deletes it with itself; on any failure ownership stays
  // with the caller.
  if (element == nullptr || element->getTag() < 0) return BIO_ERR_PARAM;
  return Guarded([&]() -> long {
    if (Contains(element, this)) return BIO_ERR_PARAM;
    // The same object cannot be held twice, which would delete it twice.
    for (const auto& sub : m_subs)
      if (sub.get() == element) return BIO_ERR_PARAM;
    for (const auto& sub : m_subs)
      if (sub->getTag() == element->getTag()) return BIO_ERR_SUBTAG_NOT_UNIQUE;
    // Room first, so that the list owns the element only once it is in.
    m_subs.reserve(m_subs.size() + 1);
    m_subs.emplace_back(element);
    return BIO_SUCCESS;
  });
}

long TagList::removeSubTlvByTag(long tag, TaggedData** removed) noexcept {
  if (removed != nullptr) *removed = nullptr;
  for (auto it = m_subs.begin(); it != m_subs.end(); ++it) {
    if ((*it)->getTag() != tag) continue;
    // Taken out before erasing; with a null removed the sub-element is deleted when sub leaves
    // scope, otherwise the caller owns it.
    std::unique_ptr<TaggedData> sub = std::move(*it);
    m_subs.erase(it);
    if (removed != nullptr) *removed = sub.release();
    return BIO_SUCCESS;
  }
  return BIO_ERR_SUBTAG_NOT_FOUND;
}

long TagList::getNumSubTlvs() const noexcept { return static_cast<long>(m_subs.size()); }

long TagList::getSubTlvByIndex(long i, TaggedData** element) const noexcept {
  if (element == nullptr) return BIO_ERR_PARAM;
  *element = nullptr;
  if (i < 0 || i >= getNumSubTlvs()) return BIO_ERR_PARAM;
  *element = m_subs[static_cast<std::size_t>(i)].get();
  return BIO_SUCCESS;
}

long TagList::getSubTlvByTag(long tag, TaggedData** element) const noexcept {
  if (element == nullptr) return BIO_ERR_PARAM;
  *element = nullptr;
  for (const auto& sub : m_subs) {
    if (sub->getTag() == tag) {
      *element = sub.get();
      return BIO_SUCCESS;
    }
  }
  return BIO_ERR_SUBTAG_NOT_FOUND;
}

long TagList::getValueOfSubTlv(long tag, long* value) const noexcept {
  if (value == nullptr) return BIO_ERR_PARAM;
  TaggedData* sub = nullptr;
  const long rc = getSubTlvByTag(tag, &sub);
  if (rc != BIO_SUCCESS) return rc;
  return sub->getValue(value);
}

long TagList::getValueOfSubTlv(long tag, RawData** value) const noexcept {
  if (value == nullptr) return BIO_ERR_PARAM;
  *value = nullptr;
  TaggedData* sub = nullptr;
  const long rc = getSubTlvByTag(tag, &sub);
  if (rc != BIO_SUCCESS) return rc;
  return sub->getValue(value);
}
