/*
 * Builds and reads composites whose members are kept as offsets into the composite's own content
 * vector, with Fields and Specs as parallel spans indexed by member number. An append first passes
 * CheckAppend, which enforces the fixed member order. AppendField or AppendEncoded then trims the
 * buffer to the length member, adds the element and records its position through Record.
 * ParseFields walks a content in spec order and records positions the same way, and the getters
 * read back through FieldContent and FieldElement, which give empty spans for absent members or
 * positions past the buffer.
 */
#include "composite.h"

namespace vexa_asn1_detail {

namespace {

// dwContent is absolute in the composite's content: an element at offset 7 with a two-octet header
// gets dwContent 9.
void Record(CAsn1Field& f, std::size_t offset, const Element& e) noexcept {
  f.dwOffset = static_cast<DWORD>(offset);
  f.dwContent = static_cast<DWORD>(offset + e.content);
  f.dwLength = static_cast<DWORD>(e.length);
  f.dwSize = static_cast<DWORD>(e.size);
  f.bTag = e.tag;
  f.bPresent = 1;
}

void ClearFields(Fields fields) noexcept {
  for (auto& f : fields) f = CAsn1Field{};
}

// Appends an already encoded element as member i.
void AppendEncoded(CAsn1Obj& composite, Fields fields, std::size_t i, Bytes element, const Element& e) {
  auto& v = Access::Value(composite);
  // Appends extend exactly the octets GetValue/GetLength describe.
  if (v.size() > composite.GetLength()) v.resize(composite.GetLength());
  std::size_t at = v.size();
  // Extend may throw std::bad_alloc; the callers run this inside vexa::Boundary, which turns that
  // into ASN1_ERR_MEMORY.
  BYTE* p = Extend(v, element.size());
  std::memcpy(p, element.data(), element.size());
  Access::SyncLength(composite);
  Record(fields[i], at, e);
}

}  // namespace

// The order test comes first, so a later member already present gives orderError even when an
// earlier required member is missing. With member 0 required and absent, appending member 2 gives
// missingError; appending member 1 after member 2 gives orderError.
DWORD CheckAppend(Fields fields, Specs specs, std::size_t i, DWORD missingError, DWORD orderError) noexcept {
  if (fields[i].bPresent) return orderError;
  for (std::size_t j = i + 1; j < fields.size(); ++j)
    if (fields[j].bPresent) return orderError;
  for (std::size_t j = 0; j < i; ++j)
    if (specs[j].required && !fields[j].bPresent) return missingError;
  return 0;
}

void AppendField(CAsn1Obj& composite, Fields fields, std::size_t i, BYTE tag, Bytes content) {
  auto& v = Access::Value(composite);
  // Octets beyond the length member, left after SetLength shrank it, are dropped so the new
  // element directly follows what GetValue/GetLength describe.
  if (v.size() > composite.GetLength()) v.resize(composite.GetLength());
  std::size_t at = AppendElement(v, tag, content);
  Access::SyncLength(composite);
  Element e;
  e.tag = tag;
  // The header size is recomputed with HeaderSize so that dwContent points past the header
  // AppendElement just wrote.
  e.content = HeaderSize(content.size());
  e.length = content.size();
  e.size = e.content + e.length;
  Record(fields[i], at, e);
}

DWORD AddField(CAsn1Obj& composite, Fields fields, Specs specs, std::size_t i, BYTE tag, Bytes content,
               DWORD missingError, DWORD orderError) noexcept {
  if (DWORD r = CheckAppend(fields, specs, i, missingError, orderError)) return r;
  return vexa::Boundary(kAsn1Codes, "AddField", [&] {
    AppendField(composite, fields, i, tag, content);
    // The composite becomes complete on its first successful append, even while later required
    // members are still missing; AllRequired is the separate check for that.
    Access::SetComplete(composite, 1);
    return DWORD{0};
  });
}

DWORD AddObjectField(CAsn1Obj& composite, Fields fields, Specs specs, std::size_t i, const CAsn1Obj& obj,
                     DWORD missingError, DWORD orderError) noexcept {
  if (!obj.IsComplete()) return ASN1_ERR_INCOMPLETE;
  if (DWORD r = CheckAppend(fields, specs, i, missingError, orderError)) return r;
  return vexa::Boundary(kAsn1Codes, "AddObjectField", [&] {
    DWORD size = 0;
    // A size query first, then an encode into a buffer of exactly that size.
    if (DWORD r = obj.EncodeObjectToData(nullptr, &size)) return r;
    std::vector<BYTE> encoded(size);
    if (DWORD r = obj.EncodeObjectToData(encoded.data(), &size)) return r;
    Element e;
    // Re-reading the fresh encoding splits it into header and content for Record; anyTag accepts
    // the object's own tag, and a NULL comes back as its two-octet element.
    if (DWORD r = ReadMember(Bytes(encoded.data(), size), obj.GetTag(), true, e)) return r;
    AppendEncoded(composite, fields, i, Bytes(encoded.data(), e.size), e);
    Access::SetComplete(composite, 1);
    return DWORD{0};
  });
}

DWORD ParseFields(Bytes content, Fields fields, Specs specs) noexcept {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldSpec& s = specs[i];
    // Content used up: the remaining optional members stay absent, but a required one fails with
    // ASN1_ERR_INVALID_INPUT.
    if (pos >= content.size()) {
      if (s.required) return ASN1_ERR_INVALID_INPUT;
      continue;
    }
    Element e;
    Bytes rest = content.subspan(pos);
    DWORD r = ReadMember(rest, s.tag, s.anyTag, e);
    // A nested composite checks its own tag: a NULL does not stand in for it.
    if (r == 0 && s.validate) r = s.validate(rest.first(e.size));
    // An optional member whose first octet differs from its tag is skipped without advancing pos,
    // so the same octets are tried against the next spec. A matching tag whose nested validation
    // fails is not skipped.
    if (r == ASN1_ERR_WRONG_TAG && !s.required && rest[0] != s.tag) continue;
    if (r) return r;
    Record(fields[i], pos, e);
    pos += e.size;
  }
  return 0;
}

void ClearAll(Fields fields) noexcept { ClearFields(fields); }

// Parses into scratch positions only; no composite is touched.
DWORD ValidateElement(Bytes element, BYTE tag, Fields scratch, Specs specs) noexcept {
  return ValidateElementWith(element, tag, scratch, [specs](Bytes c, Fields f) { return ParseFields(c, f, specs); });
}

DWORD ParseContentInto(CAsn1Obj& composite, Fields fields, Specs specs, const BYTE* pbContent,
                       DWORD dwLength) noexcept {
  return ParseContentWith(composite, fields, [specs](Bytes c, Fields f) { return ParseFields(c, f, specs); },
                          pbContent, dwLength);
}

DWORD ParseElementInto(CAsn1Obj& composite, Fields fields, Specs specs, const BYTE* pbData, DWORD dwSize) noexcept {
  return ParseElementWith(composite, fields, [specs](Bytes c, Fields f) { return ParseFields(c, f, specs); },
                          pbData, dwSize);
}

void RecordField(CAsn1Field& f, std::size_t offset, const Element& e) noexcept { Record(f, offset, e); }

int AllRequired(Fields fields, Specs specs) noexcept {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (specs[i].required && !fields[i].bPresent) return 0;
  return 1;
}

Bytes FieldContent(const CAsn1Obj& composite, const CAsn1Field& f) noexcept {
  if (!f.bPresent) return {};
  const auto& v = Access::Value(composite);
  // A recorded position that no longer fits the buffer gives an empty span instead of a read past
  // its end.
  if (static_cast<std::size_t>(f.dwContent) + f.dwLength > v.size()) return {};
  return Bytes(v.data() + f.dwContent, f.dwLength);
}

Bytes FieldElement(const CAsn1Obj& composite, const CAsn1Field& f) noexcept {
  if (!f.bPresent) return {};
  const auto& v = Access::Value(composite);
  if (static_cast<std::size_t>(f.dwOffset) + f.dwSize > v.size()) return {};
  return Bytes(v.data() + f.dwOffset, f.dwSize);
}

DWORD GetBytesField(const CAsn1Obj& composite, const CAsn1Field& f, BYTE* pbBuffer, DWORD* pdwLength,
                    DWORD absentError) noexcept {
  if (pdwLength == nullptr) return ASN1_ERR_INVALID_INPUT;
  // IsValueField refuses a NULL found in this member's place, so that case also gives absentError.
  if (!composite.IsComplete() || !IsValueField(f)) return absentError;
  return CopyOut(FieldContent(composite, f), pbBuffer, pdwLength);
}

DWORD GetOctetField(const CAsn1Obj& composite, const CAsn1Field& f, BYTE* pbOctet, DWORD absentError) noexcept {
  if (pbOctet == nullptr) return ASN1_ERR_INVALID_INPUT;
  if (!composite.IsComplete() || !IsValueField(f)) return absentError;
  Bytes c = FieldContent(composite, f);
  if (c.empty()) return absentError;
  *pbOctet = c[0];
  return 0;
}

DWORD GetSetField(const CAsn1Obj& composite, const CAsn1Field& f, CSet* pSet, DWORD absentError) noexcept {
  if (pSet == nullptr) return ASN1_ERR_INVALID_INPUT;
  if (!composite.IsComplete() || !IsValueField(f)) return absentError;
  return vexa::Boundary(kAsn1Codes, "GetSetField", [&] {
    CAsn1Obj member;
    // The member's recorded tag and content are copied whole through CopyBase, so pSet takes the
    // member's tag. Unlike GetObjectField, no tag comparison is made.
    Access::SetTagValue(member, f.bTag, FieldContent(composite, f));
    Access::CopyBase(*pSet, member);
    return DWORD{0};
  });
}

}  // namespace vexa_asn1_detail
