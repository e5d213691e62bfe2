// The biometric information template (7F60) and its elements.
#include "vexa/bio/biometric_info.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "data_common.h"
#include "vexa/bio/bio_errors.h"

using vexa::bio::data::Guarded;
using vexa::bio::data::kMaxLength;

namespace {

constexpr long kTemplateTag = 0x7F60;
constexpr long kEmptyTag = 0xA1;
constexpr long kSubTemplateTag = 0xA0;
constexpr long kAlgorithmTag = 0x80;
constexpr long kRefIdTag = 0x83;
constexpr long kUserTag = 0x5B;
constexpr long kAidTag = 0x4F;
constexpr long kTypeTag = 0x81;
constexpr long kSubTypeTag = 0x82;
constexpr long kVersionTag = 0xC0;
constexpr long kPropDataTag = 0xC1;

// These elements sit directly in the 7F60 template: user 5B, algorithm 80 and reference id 83.
// setElement sends them here.
bool InTemplate(long tag) { return tag == kUserTag || tag == kAlgorithmTag || tag == kRefIdTag; }

// These elements live inside the A0 sub-template. setElement refuses a tag in neither set with
// BIO_ERR_PARAM.
bool InSubTemplate(long tag) {
  return tag == kAidTag || tag == kTypeTag || tag == kSubTypeTag || tag == kVersionTag || tag == kPropDataTag;
}

// Integers are written in at most four bytes and read back signed: a value
// outside the 32-bit range would come back as another number.
bool FitsInteger(long value) { return value >= INT32_MIN && value <= INT32_MAX; }

}  // namespace

// A new template has tag 7F60 and holds one empty constructed A1 element.
BiometricInfo::BiometricInfo() noexcept : TagList(kTemplateTag) {
  try {
    auto empty = std::make_unique<TagList>(kEmptyTag);
    // insertSubTlv takes ownership only on success, so the pointer is released just then. On
    // failure the unique_ptr frees it.
    if (insertSubTlv(empty.get()) == BIO_SUCCESS) (void)empty.release();
  } catch (...) {
    // Out of memory: a template without A1, still usable.
  }
}

// The base starts without a tag. A parse error, or a valid constructed element whose tag is not
// 7F60, leaves tag -1 and no sub-elements.
BiometricInfo::BiometricInfo(long len, const unsigned char* encoded) noexcept {
  const long rc = TagList::parseString(len, encoded);
  if (rc != BIO_SUCCESS || m_tag != kTemplateTag) {
    m_subs.clear();
    m_tag = -1;
  }
}

BiometricInfo::BiometricInfo(const BiometricInfo& other) noexcept = default;

BiometricInfo& BiometricInfo::operator=(const BiometricInfo& other) noexcept {
  TagList::operator=(other);
  return *this;
}

BiometricInfo::~BiometricInfo() = default;

// Returns a pointer into the list, not owned. It is null when there is no A0, or when the A0 found
// is not a TagList.
TagList* BiometricInfo::subTemplate() const noexcept {
  TaggedData* sub = nullptr;
  if (getSubTlvByTag(kSubTemplateTag, &sub) != BIO_SUCCESS) return nullptr;
  return dynamic_cast<TagList*>(sub);
}

// Encoding needs the algorithm id 80 in the template and the version C0 inside A0. If either is
// missing the result is BIO_ERR_SUBTAG_NOT_FOUND (-19), which toRawData reports too.
long BiometricInfo::checkMandatory() const noexcept {
  TaggedData* element = nullptr;
  if (getSubTlvByTag(kAlgorithmTag, &element) != BIO_SUCCESS) return BIO_ERR_SUBTAG_NOT_FOUND;
  const TagList* sub = subTemplate();
  if (sub == nullptr || sub->getSubTlvByTag(kVersionTag, &element) != BIO_SUCCESS) return BIO_ERR_SUBTAG_NOT_FOUND;
  return BIO_SUCCESS;
}

long BiometricInfo::getValue(RawData** value) const noexcept {
  if (value == nullptr) return BIO_ERR_PARAM;
  *value = nullptr;
  // *value was cleared above, so a failed check leaves it null, as TagList::getValue does on its
  // own failures.
  const long rc = checkMandatory();
  if (rc != BIO_SUCCESS) return rc;
  return TagList::getValue(value);
}

long BiometricInfo::getValue(unsigned char* buffer) const noexcept {
  if (buffer == nullptr) return BIO_ERR_PARAM;
  const long rc = checkMandatory();
  if (rc != BIO_SUCCESS) return rc;
  return TagList::getValue(buffer);
}

// Takes an element already built and routes it by tag to the template or to A0. It owns the
// element afterwards only on success; on any failure the unique_ptr deletes it. A tag already
// present is not replaced: a second setAlgorithmId returns -20 from insertSubTlv.
long BiometricInfo::setElement(std::unique_ptr<TaggedData> element) noexcept {
  return Guarded([&]() -> long {
    // IntegerElement and BytesElement return null for arguments they refuse, so those cases arrive
    // here and return BIO_ERR_PARAM.
    if (element == nullptr) return BIO_ERR_PARAM;
    const long tag = element->getTag();
    if (tag < 0) return BIO_ERR_MEMORY;  // the element's value could not be allocated
    if (InTemplate(tag)) {
      const long rc = insertSubTlv(element.get());
      if (rc == BIO_SUCCESS) (void)element.release();
      return rc;
    }
    if (!InSubTemplate(tag)) return BIO_ERR_PARAM;
    TagList* sub = subTemplate();
    if (sub == nullptr) {
      TaggedData* other = nullptr;
      // An A0 that is not a list cannot come from parsing; refuse rather than
      // add a second one.
      if (getSubTlvByTag(kSubTemplateTag, &other) == BIO_SUCCESS) return BIO_ERR_FORMAT;
      // A0 is created with the first A0-level element. It stays in the template even when
      // inserting that element below fails.
      auto created = std::make_unique<TagList>(kSubTemplateTag);
      const long rc = insertSubTlv(created.get());
      if (rc != BIO_SUCCESS) return rc;
      // The list now owns A0, and sub stays a pointer into it.
      sub = created.release();
    }
    const long rc = sub->insertSubTlv(element.get());
    if (rc == BIO_SUCCESS) (void)element.release();
    return rc;
  });
}

namespace {

// An integer element, or null for a value outside the 32-bit range.
std::unique_ptr<TaggedData> IntegerElement(long tag, long value) {
  // For example, 0x80000000 exceeds INT32_MAX and gives null, which becomes -3. By contrast, -1
  // fits, is written as FF FF FF FF and reads back as -1.
  if (!FitsInteger(value)) return nullptr;
  return std::make_unique<TaggedData>(tag, value);
}

// A bytes element, or null for bad arguments.
std::unique_ptr<TaggedData> BytesElement(long tag, long len, const unsigned char* bytes) {
  // A null pointer is accepted only with len 0, which gives an empty value. A len above kMaxLength
  // is refused before any copy.
  if (len < 0 || len > kMaxLength || (bytes == nullptr && len > 0)) return nullptr;
  return std::make_unique<TaggedData>(tag, len, bytes);
}

}  // namespace

long BiometricInfo::setAlgorithmId(long id) noexcept { return Guarded([&] { return setElement(IntegerElement(kAlgorithmTag, id)); }); }

long BiometricInfo::setRefId(long id) noexcept { return Guarded([&] { return setElement(IntegerElement(kRefIdTag, id)); }); }

long BiometricInfo::setUser(long len, const unsigned char* user) noexcept {
  return Guarded([&] { return setElement(BytesElement(kUserTag, len, user)); });
}

// The length comes from strlen, so the terminator is not stored.
long BiometricInfo::setUser(const char* user) noexcept {
  if (user == nullptr) return BIO_ERR_PARAM;
  const std::size_t len = std::strlen(user);
  // A string longer than kMaxLength is refused before the cast to long, with the same code that
  // BytesElement's refusal would produce.
  if (len > static_cast<std::size_t>(kMaxLength)) return BIO_ERR_PARAM;
  return setUser(static_cast<long>(len), reinterpret_cast<const unsigned char*>(user));
}

long BiometricInfo::setAID(long len, const unsigned char* aid) noexcept {
  return Guarded([&] { return setElement(BytesElement(kAidTag, len, aid)); });
}

long BiometricInfo::setType(long type) noexcept { return Guarded([&] { return setElement(IntegerElement(kTypeTag, type)); }); }

long BiometricInfo::setSubType(long subType) noexcept { return Guarded([&] { return setElement(IntegerElement(kSubTypeTag, subType)); }); }

long BiometricInfo::setVersion(long version) noexcept { return Guarded([&] { return setElement(IntegerElement(kVersionTag, version)); }); }

long BiometricInfo::setVersion(long len, const unsigned char* version) noexcept {
  return Guarded([&] { return setElement(BytesElement(kVersionTag, len, version)); });
}

long BiometricInfo::setPropData(long len, const unsigned char* data) noexcept {
  return Guarded([&] { return setElement(BytesElement(kPropDataTag, len, data)); });
}


// Template-level values are read directly from this list, and a missing element gives -19.
long BiometricInfo::getAlgorithmId(long* id) const noexcept { return getValueOfSubTlv(kAlgorithmTag, id); }

long BiometricInfo::getRefId(long* id) const noexcept { return getValueOfSubTlv(kRefIdTag, id); }

long BiometricInfo::getUser(RawData** user) const noexcept { return getValueOfSubTlv(kUserTag, user); }

namespace {

template <class Out>
long SubTemplateValue(const TagList* sub, long tag, Out* out) noexcept {
  if (out == nullptr) return BIO_ERR_PARAM;
  // Only RawData outputs are cleared first, so a failure found here leaves *out null. A long
  // output is left untouched on failure.
  if constexpr (std::is_same_v<Out, RawData*>) *out = nullptr;
  if (sub == nullptr) return BIO_ERR_SUBTAG_NOT_FOUND;
  return sub->getValueOfSubTlv(tag, out);
}

}  // namespace

// Every A0-level getter goes through subTemplate, so a template without a list A0 answers -19 for
// each.
long BiometricInfo::getAID(RawData** aid) const noexcept { return SubTemplateValue(subTemplate(), kAidTag, aid); }

long BiometricInfo::getType(long* type) const noexcept { return SubTemplateValue(subTemplate(), kTypeTag, type); }

long BiometricInfo::getSubType(long* subType) const noexcept {
  return SubTemplateValue(subTemplate(), kSubTypeTag, subType);
}

long BiometricInfo::getVersion(RawData** version) const noexcept {
  return SubTemplateValue(subTemplate(), kVersionTag, version);
}

long BiometricInfo::getPropData(RawData** data) const noexcept {
  return SubTemplateValue(subTemplate(), kPropDataTag, data);
}
