// The typed elements: each sets its tag, and assignment between them copies
// only from a source that carries the same tag.
#include "codec.h"

using namespace vexa_asn1_detail;

namespace {
constexpr BYTE TAG_BOOLEAN = 0x01;
constexpr BYTE TAG_INTEGER = 0x02;
constexpr BYTE TAG_BIT_STRING = 0x03;
constexpr BYTE TAG_OCTET_STRING = 0x04;
constexpr BYTE TAG_OID = 0x06;
constexpr BYTE TAG_SEQUENCE_BARE = 0x10;
constexpr BYTE TAG_SET_BARE = 0x11;
constexpr BYTE TAG_NUMERIC_STRING = 0x12;
constexpr BYTE TAG_PRINTABLE_STRING = 0x13;
// These are the DER encodings of TRUE and FALSE.
constexpr BYTE TRUE_OCTET = 0xFF;
constexpr BYTE FALSE_OCTET = 0x00;
}  // namespace

// Each use defines a default constructor, a data constructor and two assignments for one type.
// m_bTag is set after the CAsn1Obj constructor has run, and both assignments go through
// AssignSameTag.
#define VEXA_ASN1_SIMPLE_IMPL(Name, Tag)                                                 \
  Name::Name() noexcept { m_bTag = Tag; }                                                \
  Name::Name(const BYTE* pbData, DWORD dwLength) noexcept : CAsn1Obj(pbData, dwLength) { \
    m_bTag = Tag;                                                                        \
  }                                                                                      \
  Name& Name::operator=(const Name& other) noexcept {                                    \
    AssignSameTag(other);                                                                \
    return *this;                                                                        \
  }                                                                                      \
  Name& Name::operator=(const CAsn1Obj& other) noexcept {                                \
    AssignSameTag(other);                                                                \
    return *this;                                                                        \
  }

// Six types share the generated members. CBoolean and CNull are written out below because their
// construction builds a value.
VEXA_ASN1_SIMPLE_IMPL(CInteger, TAG_INTEGER)
VEXA_ASN1_SIMPLE_IMPL(CBitString, TAG_BIT_STRING)
VEXA_ASN1_SIMPLE_IMPL(COctetString, TAG_OCTET_STRING)
VEXA_ASN1_SIMPLE_IMPL(COid, TAG_OID)
VEXA_ASN1_SIMPLE_IMPL(CNumericString, TAG_NUMERIC_STRING)
VEXA_ASN1_SIMPLE_IMPL(CPrintableString, TAG_PRINTABLE_STRING)

#undef VEXA_ASN1_SIMPLE_IMPL

// ---- CBoolean

CBoolean::CBoolean() noexcept { m_bTag = TAG_BOOLEAN; }

// Any non-zero flag becomes TRUE_OCTET. The constructor drops SetValue's result, so an allocation
// failure shows only as an object that is not complete.
CBoolean::CBoolean(int bFlag) noexcept {
  m_bTag = TAG_BOOLEAN;
  SetValue(bFlag);
}

// Example: a first octet of 0x01 is stored as 0xFF, so encoding the object gives the DER form of
// TRUE.
CBoolean::CBoolean(const BYTE* pbData, DWORD dwLength) noexcept {
  m_bTag = TAG_BOOLEAN;
  // Only the first octet counts; a longer input is read the same way.
  if (pbData != nullptr && dwLength != 0) SetValue(pbData[0] != FALSE_OCTET ? 1 : 0);
}

CBoolean& CBoolean::operator=(const CBoolean& other) noexcept {
  AssignSameTag(other);
  return *this;
}

CBoolean& CBoolean::operator=(const CAsn1Obj& other) noexcept {
  AssignSameTag(other);
  return *this;
}

// The value is replaced with one octet, and m_bComplete is set only after the replacement
// succeeded.
DWORD CBoolean::SetValue(int bFlag) noexcept {
  return vexa::Boundary(kAsn1Codes, "CBoolean::SetValue", [&] {
    const BYTE octet = bFlag ? TRUE_OCTET : FALSE_OCTET;
    Access::Replace(*this, Bytes(&octet, 1));
    m_bComplete = 1;
    return DWORD{0};
  });
}

// ---- CNull

CNull::CNull() noexcept {
  // The default CNull holds a one-octet zero value and is complete from the start, which
  // AddAsn1Obj requires before appending it.
  m_bTag = TAG_NULL;
  const BYTE zero = 0;
  vexa::Boundary(kAsn1Codes, "CNull::CNull", [&] {
    Access::Replace(*this, Bytes(&zero, 1));
    m_bComplete = 1;
    return DWORD{0};
  });
}

// Unlike the default constructor, this one keeps whatever CAsn1Obj makes of the given bytes.
CNull::CNull(const BYTE* pbData, DWORD dwLength) noexcept : CAsn1Obj(pbData, dwLength) { m_bTag = TAG_NULL; }

CNull& CNull::operator=(const CNull& other) noexcept {
  AssignSameTag(other);
  return *this;
}

CNull& CNull::operator=(const CAsn1Obj& other) noexcept {
  AssignSameTag(other);
  return *this;
}

// ---- CSequence / CSet

CSequence::CSequence() noexcept { m_bTag = TAG_SEQUENCE_BARE; }

CSequence::CSequence(const BYTE* pbContent, DWORD dwLength) noexcept : CAsn1Obj(pbContent, dwLength) {
  m_bTag = TAG_SEQUENCE_BARE;
}

// The element's encoding becomes the sequence's first member. The append result is dropped, so a
// failure shows only in IsComplete.
CSequence::CSequence(const CAsn1Obj& element) noexcept {
  m_bTag = TAG_SEQUENCE_BARE;
  AddAsn1Obj(&element);
}

CSequence& CSequence::operator=(const CSequence& other) noexcept {
  AssignSameTag(other);
  return *this;
}

CSequence& CSequence::operator=(const CAsn1Obj& other) noexcept {
  AssignSameTag(other);
  return *this;
}

// Appends the complete encoding of pObj, tag, length and content, to the value. The value stays
// unchanged on any failure.
DWORD CSequence::AddAsn1Obj(const CAsn1Obj* pObj) noexcept {
  if (pObj == nullptr) return ASN1_ERR_INVALID_INPUT;
  if (!pObj->IsComplete()) return ASN1_ERR_INCOMPLETE;
  if (pObj == this) {
    // Appending an object to itself: encode from a copy, the buffer moves.
    CAsn1Obj copy(*this);
    if (!copy.IsComplete()) return ASN1_ERR_MEMORY;  // the copy reports no memory so
    // The copy is a separate object, so this recursion takes the normal path and goes only one
    // level deep.
    return AddAsn1Obj(&copy);
  }
  DWORD size = 0;
  // The size query runs outside Boundary, so an encoder error returns its own code.
  if (DWORD r = pObj->EncodeObjectToData(nullptr, &size)) return r;
  return vexa::Boundary(kAsn1Codes, "CSequence::AddAsn1Obj", [&] {
    // Shrink the buffer to the length member first, so that appends always
    // extend exactly what GetValue/GetLength describe.
    if (m_pbValue.size() > m_dwLength) m_pbValue.resize(m_dwLength);
    std::size_t at = m_pbValue.size();
    BYTE* p = Extend(m_pbValue, size);
    DWORD written = size;
    DWORD r = pObj->EncodeObjectToData(p, &written);
    if (r) {
      // Trimming back to at removes the partly written encoding.
      m_pbValue.resize(at);
      return r;
    }
    // Example: a 3-octet value plus a 5-octet encoding gives 8 octets, and SyncLength sets the
    // length to 8.
    Access::SyncLength(*this);
    m_bComplete = 1;
    return DWORD{0};
  });
}

// The raw bytes are appended as they are, with no check that they form an element. memcpy is only
// called for a non-zero length.
DWORD CSequence::AddAsn1Obj(const BYTE* pbData, DWORD dwLength) noexcept {
  if (!ValidInput(pbData, dwLength)) return ASN1_ERR_INVALID_INPUT;
  return vexa::Boundary(kAsn1Codes, "CSequence::AddAsn1Obj", [&] {
    if (m_pbValue.size() > m_dwLength) m_pbValue.resize(m_dwLength);
    BYTE* p = Extend(m_pbValue, dwLength);
    if (dwLength) std::memcpy(p, pbData, dwLength);
    Access::SyncLength(*this);
    m_bComplete = 1;
    return DWORD{0};
  });
}

CSet::CSet() noexcept { m_bTag = TAG_SET_BARE; }

CSet::CSet(const BYTE* pbContent, DWORD dwLength) noexcept : CSequence(pbContent, dwLength) { m_bTag = TAG_SET_BARE; }

// CSet reuses CSequence's append; only the tag differs.
CSet::CSet(const CAsn1Obj& element) noexcept {
  m_bTag = TAG_SET_BARE;
  AddAsn1Obj(&element);
}

CSet& CSet::operator=(const CSet& other) noexcept {
  AssignSameTag(other);
  return *this;
}

CSet& CSet::operator=(const CAsn1Obj& other) noexcept {
  AssignSameTag(other);
  return *this;
}
