// Name parts: attribute-value assertions, relative distinguished names, the
// RDN sequence, and the content-information shell.
#include "entry_tags.h"
#include "pkcs_internal.h"

using namespace vexa_asn1_detail;

namespace {
// CContentInfo's default constructor uses this tag, while the other types in this file use
// TAG_SEQUENCE.
constexpr BYTE TAG_SEQUENCE_BARE = 0x10;
// The order matches fType and fValue. The value's third flag lets it carry any tag.
constexpr FieldSpec kAva[CAttributeValueAssertion::fCount] = {
    {T_OID, true},      // attribute type
    {0, true, true},    // attribute value: any element
};
// Both setters pass these codes to AddObjectField.
constexpr DWORD MISSING = ASN1_ERR_INCOMPLETE;
constexpr DWORD ORDER = ASN1_ERR_ORDER;
}  // namespace

namespace vexa_asn1_detail {
// Checks a whole element against TAG_SEQUENCE and kAva, with the scratch fields discarded. Both
// RDN paths use it on the SET's content before storing anything.
DWORD ValidateAttributeValueAssertion(Bytes element) noexcept {
  CAsn1Field scratch[CAttributeValueAssertion::fCount];
  return ValidateElement(element, TAG_SEQUENCE, scratch, kAva);
}
}  // namespace vexa_asn1_detail

// ---- CAttributeValueAssertion

CAttributeValueAssertion::CAttributeValueAssertion() noexcept { m_bTag = TAG_SEQUENCE; }

CAttributeValueAssertion::CAttributeValueAssertion(const BYTE* pbContent, DWORD dwLength) noexcept
    : CSequence(pbContent, dwLength) {
  m_bTag = TAG_SEQUENCE;
}

CAttributeValueAssertion& CAttributeValueAssertion::operator=(const CAttributeValueAssertion& other) noexcept {
  Access::CopyComposite(*this, other);
  return *this;
}

// Parses a whole element by kAva into the base value and m_Fields.
DWORD CAttributeValueAssertion::CreateByEncodedData(const BYTE* pbData, DWORD dwSize) noexcept {
  return ParseElementInto(*this, m_Fields, kAva, pbData, dwSize);
}

// Forwards unchanged to EncodeObjectToData.
DWORD CAttributeValueAssertion::EncodedObjectToData(BYTE* pbBuffer, DWORD* pdwSize) const noexcept {
  return EncodeObjectToData(pbBuffer, pdwSize);
}

// Either setter may come first. After each success m_bComplete is recomputed from AllRequired, so
// the assertion becomes complete once the fields kAva requires are all present.
DWORD CAttributeValueAssertion::SetAttribute(const COid& type) noexcept {
  DWORD r = AddObjectField(*this, m_Fields, kAva, fType, type, MISSING, ORDER);
  if (r == 0) m_bComplete = AllRequired(m_Fields, kAva);
  return r;
}

DWORD CAttributeValueAssertion::SetAttributeValue(const CAsn1Obj& value) noexcept {
  DWORD r = AddObjectField(*this, m_Fields, kAva, fValue, value, MISSING, ORDER);
  if (r == 0) m_bComplete = AllRequired(m_Fields, kAva);
  return r;
}

// An absent type is reported as ASN1_ERR_INCOMPLETE.
DWORD CAttributeValueAssertion::GetAttribute(COid* pType) const noexcept {
  return GetObjectField(*this, m_Fields[fType], pType, ASN1_ERR_INCOMPLETE);
}

DWORD CAttributeValueAssertion::GetAttributeValue(CAsn1Obj* pValue) const noexcept {
  return GetObjectField(*this, m_Fields[fValue], pValue, ASN1_ERR_INCOMPLETE);
}

// ---- CRelativeDistinguishedName

CRelativeDistinguishedName::CRelativeDistinguishedName() noexcept { m_bTag = TAG_SET; }

// Appends the assertion's full encoding through AddAsn1Obj. The result is dropped, so an
// incomplete ava or a failed append shows only in IsComplete.
CRelativeDistinguishedName::CRelativeDistinguishedName(const CAttributeValueAssertion& ava) noexcept {
  m_bTag = TAG_SET;
  AddAsn1Obj(&ava);
}

CRelativeDistinguishedName::CRelativeDistinguishedName(const BYTE* pbContent, DWORD dwLength) noexcept {
  m_bTag = TAG_SET;
  // The content must hold one well-formed assertion; otherwise no value.
  if (pbContent == nullptr || dwLength == 0) return;
  // Content that is not a valid assertion element is refused before anything is stored.
  if (ValidateAttributeValueAssertion(Bytes(pbContent, dwLength))) return;
  vexa::Boundary(kAsn1Codes, "CRelativeDistinguishedName::CRelativeDistinguishedName", [&] {
    Access::SetTagValue(*this, TAG_SET, Bytes(pbContent, dwLength));
    return DWORD{0};
  });
}

// Only the base value is copied; this type keeps no fields of its own. If the copy throws, Reset
// leaves the object not complete.
CRelativeDistinguishedName& CRelativeDistinguishedName::operator=(const CRelativeDistinguishedName& other) noexcept {
  if (this == &other) return *this;
  // No memory for the copy: the object is not complete (as after a failed parse).
  if (vexa::Boundary(kAsn1Codes, "CRelativeDistinguishedName::operator=", [&] { Access::CopyBase(*this, other); }) != 0)
    Reset();
  return *this;
}

// Reads the outer SET header and validates its content as one assertion. Only that content is
// stored, with TAG_SET set again, so a refused input leaves *this unchanged.
DWORD CRelativeDistinguishedName::CreateByEncodedData(const BYTE* pbData, DWORD dwSize) noexcept {
  if (pbData == nullptr || dwSize == 0) return ASN1_ERR_INVALID_INPUT;
  Bytes in(pbData, dwSize);
  // in[0] can be read because dwSize is known to be non-zero.
  if (in[0] != TAG_SET) return ASN1_ERR_WRONG_TAG;
  Element e;
  if (DWORD r = ReadHeader(in, e)) return r;
  Bytes content = in.subspan(e.content, e.length);
  if (DWORD r = ValidateAttributeValueAssertion(content)) return r;
  return vexa::Boundary(kAsn1Codes, "CRelativeDistinguishedName::CreateByEncodedData", [&] {
    Access::SetTagValue(*this, TAG_SET, content);
    return DWORD{0};
  });
}

// The stored content is itself the assertion's element. It is parsed into a fresh object so that
// *pAva changes only after a successful parse.
DWORD CRelativeDistinguishedName::GetAttributeValueAssertion(CAttributeValueAssertion* pAva) const noexcept {
  if (pAva == nullptr) return ASN1_ERR_INVALID_INPUT;
  if (!m_bComplete) return ASN1_ERR_INCOMPLETE;
  CAttributeValueAssertion parsed;
  Bytes content = Access::Content(*this);
  if (DWORD r = parsed.CreateByEncodedData(content.data(), static_cast<DWORD>(content.size()))) return r;
  *pAva = parsed;
  // The assignment reports a failed allocation by leaving the object not complete.
  return pAva->IsComplete() ? 0 : ASN1_ERR_MEMORY;
}

// ---- CRDNSequence

CRDNSequence::CRDNSequence() noexcept { m_bTag = TAG_SEQUENCE; }

CRDNSequence::CRDNSequence(const BYTE* pbContent, DWORD dwLength) noexcept : CSequence(pbContent, dwLength) {
  m_bTag = TAG_SEQUENCE;
}

// AssignSameTag copies only from a source that carries the same tag.
CRDNSequence& CRDNSequence::operator=(const CRDNSequence& other) noexcept {
  AssignSameTag(other);
  return *this;
}

// ---- CContentInfo

CContentInfo::CContentInfo() noexcept { m_bTag = TAG_SEQUENCE_BARE; }

// Both members are copied into locals before anything in *this changes. Because the member copies
// report a failed allocation through IsComplete rather than by throwing, the check below rethrows
// as std::bad_alloc so that Boundary returns a failure and Reset runs.
CContentInfo& CContentInfo::operator=(const CContentInfo& other) noexcept {
  if (this == &other) return *this;
  const DWORD r = vexa::Boundary(kAsn1Codes, "CContentInfo::operator=", [&] {
    CAsn1Obj type(other.m_ContentType), content(other.m_Content);
    Access::CopyBase(*this, other);
    m_ContentType = type;
    m_Content = std::move(content);
    // The members' copies report a failed allocation by not being complete.
    if ((other.m_ContentType.IsComplete() && !m_ContentType.IsComplete()) ||
        (other.m_Content.IsComplete() && !m_Content.IsComplete()))
      throw std::bad_alloc();
  });
  // No memory for the copy: the object is not complete (as after a failed parse).
  if (r != 0) Reset();
  return *this;
}
