// One object list of the card directory: AID?, path?, SET of entries.
#include "composite.h"
#include "entry_tags.h"
#include "gdo_internal.h"
#include "vexa/asn1/gdo.h"

using namespace vexa_asn1_detail;

namespace {
using F = CGDOObjects;
// The entries are indexed by the field constants of F, so their order must stay AID, path,
// entries, matching fAID, fPath and fSet in m_Fields.
constexpr FieldSpec kSpecs[F::fCount] = {
    {T_PRINTABLE, false},  // AID
    {T_OCTETS, false},     // path
    {T_ENTRIES, false},    // the entries (a list read without it is empty)
};
// The setters return ORDER when the list is already closed or when the same field is set a second
// time.
constexpr DWORD ORDER = ASN1_ERR_ORDER;
constexpr DWORD ABSENT = ASN1_ERR_WRONG_TAG;

// Swapping with an empty temporary gives the capacity back, which clear() would keep, so closing
// or resetting a list frees the pending buffers.
void Release(std::vector<BYTE>& v) noexcept { std::vector<BYTE>().swap(v); }
}  // namespace

namespace vexa_asn1_detail {
// Parses into a local scratch array and throws it away, so only the returned code counts; the
// element must carry the T_LIST tag and fit kSpecs.
DWORD ValidateObjectList(Bytes element) noexcept {
  CAsn1Field scratch[F::fCount];
  return ValidateElement(element, T_LIST, scratch, kSpecs);
}
}  // namespace vexa_asn1_detail

CGDOObjects::CGDOObjects() noexcept { m_bTag = TAG_SEQUENCE; }

// Parses content octets into the base value and m_Fields by kSpecs; the pending buffers and flags
// stay unset, so the getters read the parsed fields.
CGDOObjects::CGDOObjects(const BYTE* pbContent, DWORD dwLength) noexcept {
  m_bTag = TAG_SEQUENCE;
  ParseContentInto(*this, m_Fields, kSpecs, pbContent, dwLength);
}

CGDOObjects::CGDOObjects(const CGDOObjects& other) noexcept : CSequence(other), m_Fields(other.m_Fields) {
  try {
    // Vector copies can throw std::bad_alloc; catching it here keeps the constructor noexcept.
    m_pbPendingAID = other.m_pbPendingAID;
    m_pbPendingPath = other.m_pbPendingPath;
    m_pbPendingSet = other.m_pbPendingSet;
    m_bHasAID = other.m_bHasAID;
    m_bHasPath = other.m_bHasPath;
  } catch (...) {
    // No memory: an empty, unusable list rather than half a copy.
    Reset();
    m_Fields = {};
    Release(m_pbPendingAID);
    Release(m_pbPendingPath);
    Release(m_pbPendingSet);
  }
}

CGDOObjects& CGDOObjects::operator=(const CGDOObjects& other) noexcept {
  if (this == &other) return *this;
  try {
    // The three allocating copies are made before *this is touched; the swaps below do not
    // allocate.
    std::vector<BYTE> aid(other.m_pbPendingAID), path(other.m_pbPendingPath), set(other.m_pbPendingSet);
    Access::CopyBase(*this, other);
    m_Fields = other.m_Fields;
    m_pbPendingAID.swap(aid);
    m_pbPendingPath.swap(path);
    m_pbPendingSet.swap(set);
    m_bHasAID = other.m_bHasAID;
    m_bHasPath = other.m_bHasPath;
  } catch (...) {
    // No memory: an empty list that is not complete rather than the old one.
    Reset();
    m_Fields = {};
    Release(m_pbPendingAID);
    Release(m_pbPendingPath);
    Release(m_pbPendingSet);
    // The flags are cleared with the buffers so that GetAID and GetPath do not read pending data
    // that was just released.
    m_bHasAID = 0;
    m_bHasPath = 0;
  }
  return *this;
}

// Parses a whole element, tag and length included. The pending setter state is dropped only on
// success, so a failed parse keeps any AID, path or entries set before it.
DWORD CGDOObjects::CreateByEncodedData(const BYTE* pbData, DWORD dwSize) noexcept {
  DWORD r = ParseElementInto(*this, m_Fields, kSpecs, pbData, dwSize);
  if (r == 0) {
    Release(m_pbPendingAID);
    Release(m_pbPendingPath);
    Release(m_pbPendingSet);
    m_bHasAID = m_bHasPath = 0;
  }
  return r;
}

// A one-shot setter: it is refused once the list is closed or after an AID was set. The AID waits
// in m_pbPendingAID until SetObject closes the list, and a BYTE length limits it to 255 octets.
DWORD CGDOObjects::SetAID(const BYTE* pbAID, BYTE bLength) noexcept {
  if (!ValidInput(pbAID, bLength)) return ASN1_ERR_INVALID_INPUT;
  if (m_bComplete || m_bHasAID) return ORDER;
  // vexa::Boundary runs the lambda and turns an exception into a code from kAsn1Codes, so a failed
  // allocation is reported instead of thrown.
  return vexa::Boundary(kAsn1Codes, "CGDOObjects::SetAID", [&] {
    m_pbPendingAID.assign(pbAID, pbAID + bLength);
    // The flag is set only after the copy succeeded, so a failed call leaves SetAID open for
    // another try.
    m_bHasAID = 1;
    return DWORD{0};
  });
}

DWORD CGDOObjects::SetPath(const BYTE* pbPath, BYTE bLength) noexcept {
  if (!ValidInput(pbPath, bLength)) return ASN1_ERR_INVALID_INPUT;
  if (m_bComplete || m_bHasPath) return ORDER;
  return vexa::Boundary(kAsn1Codes, "CGDOObjects::SetPath", [&] {
    m_pbPendingPath.assign(pbPath, pbPath + bLength);
    m_bHasPath = 1;
    return DWORD{0};
  });
}

// Appends one complete entry's encoding to the pending SET. With bClose it then builds the final
// content. A null pEntry closes the list without adding an entry.
DWORD CGDOObjects::SetObject(const CAsn1Obj* pEntry, int bClose) noexcept {
  if (m_bComplete) return ORDER;
  if (pEntry != nullptr && !pEntry->IsComplete()) return ASN1_ERR_INCOMPLETE;
  return vexa::Boundary(kAsn1Codes, "CGDOObjects::SetObject", [&] {
    if (pEntry != nullptr) {
      DWORD size = 0;
      // This is a two-call encode: first the size query with a null buffer, then the write into
      // the new tail that starts at offset at.
      if (DWORD r = pEntry->EncodeObjectToData(nullptr, &size)) return r;
      std::size_t at = m_pbPendingSet.size();
      BYTE* p = Extend(m_pbPendingSet, size);
      if (DWORD r = pEntry->EncodeObjectToData(p, &size)) {
        // Trimming back to at drops a partly written entry, so a failed encode leaves the SET as
        // it was.
        m_pbPendingSet.resize(at);
        return r;
      }
    }
    // Without bClose the list stays open for more entries, setters or getters.
    if (!bClose) return DWORD{0};
    // Close: the list's content is AID, path (when set) and the SET.
    std::vector<BYTE> content;
    content.reserve(m_pbPendingAID.size() + m_pbPendingPath.size() + m_pbPendingSet.size() + 24);
    if (m_bHasAID) AppendElement(content, T_PRINTABLE, m_pbPendingAID);
    if (m_bHasPath) AppendElement(content, T_OCTETS, m_pbPendingPath);
    // The SET is written even with no entries, so a closed list always holds an entries element,
    // possibly empty.
    AppendElement(content, T_ENTRIES, m_pbPendingSet);
    m_pbValue.swap(content);
    // SyncLength brings the length member in line with the swapped-in value.
    Access::SyncLength(*this);
    m_Fields = {};
    // m_Fields is cleared and rebuilt from the new value so that the getters locate AID, path and
    // SET inside m_pbValue and no field from an earlier parse survives.
    ParseFields(Bytes(m_pbValue), m_Fields, kSpecs);
    m_bComplete = 1;
    Release(m_pbPendingAID);
    Release(m_pbPendingPath);
    Release(m_pbPendingSet);
    m_bHasAID = m_bHasPath = 0;
    return DWORD{0};
  });
}

DWORD CGDOObjects::GetAID(BYTE* pb, DWORD* pcb) const noexcept {
  // An open list answers from its pending copy. Otherwise, or with no AID set, the parsed field is
  // read.
  if (!m_bComplete && m_bHasAID) return CopyOut(m_pbPendingAID, pb, pcb);
  return GetBytesField(*this, m_Fields[fAID], pb, pcb, ABSENT);
}

DWORD CGDOObjects::GetPath(BYTE* pb, DWORD* pcb) const noexcept {
  if (!m_bComplete && m_bHasPath) return CopyOut(m_pbPendingPath, pb, pcb);
  return GetBytesField(*this, m_Fields[fPath], pb, pcb, ABSENT);
}

// Entries come from the parsed SET once the list is closed, else from the pending buffer. A null
// pArray asks only for the count.
DWORD CGDOObjects::GetObjectA(CAsn1Obj* pArray, DWORD* pdwCount) const noexcept {
  if (pdwCount == nullptr) return ASN1_ERR_INVALID_INPUT;
  Bytes entries = m_bComplete ? FieldContent(*this, m_Fields[fSet]) : Bytes(m_pbPendingSet);
  // First pass: count and check every element before anything is copied.
  DWORD count = 0;
  // The first pass checks every header before any output is written, so a bad entry leaves pArray
  // untouched.
  for (std::size_t pos = 0; pos < entries.size();) {
    Bytes rest = entries.subspan(pos);
    if (rest[0] != TAG_SEQUENCE) return ASN1_ERR_WRONG_TAG;
    Element e;
    if (DWORD r = ReadHeader(rest, e)) return r;
    pos += e.size;
    ++count;
  }
  if (pArray == nullptr) {
    *pdwCount = count;
    return 0;
  }
  // Example: with three entries and *pdwCount of 2, the call returns ASN1_ERR_MEMORY, sets
  // *pdwCount to 3 and writes nothing.
  if (*pdwCount < count) {
    *pdwCount = count;
    return ASN1_ERR_MEMORY;
  }
  return vexa::Boundary(kAsn1Codes, "CGDOObjects::GetObjectA", [&] {
    std::size_t pos = 0;
    for (DWORD i = 0; i < count; ++i) {
      Element e;
      // The return code is not checked because the first pass already read these same headers.
      ReadHeader(entries.subspan(pos), e);
      // Only the entry's content, at e.content for e.length octets, is stored; its tag is set
      // again as TAG_SEQUENCE.
      Access::SetTagValue(pArray[i], TAG_SEQUENCE, entries.subspan(pos + e.content, e.length));
      pos += e.size;
    }
    *pdwCount = count;
    return DWORD{0};
  });
}

// The log request does nothing and reports success.
DWORD CGDOObjects::WriteLog(const char*) const noexcept { return 0; }
