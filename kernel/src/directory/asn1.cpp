// The engine's encoder CAsn1 (exported).
#include "vexa/kernel/asn1.h"

#include "directory/tlv.h"
#include "vexa/platform/trace.h"

using vexa::kernel::directory::AppendElement;
using vexa::kernel::directory::AppendLength;
using vexa::kernel::directory::ParseTlv;

// The default constructor gives an empty object with no type, no pending tag and both cursors at
// zero.
CAsn1::CAsn1() noexcept = default;

// Bytes are copied only when the pointer is non-null and the count is non-zero. TakeType then
// keeps them only if they start with an OID, SEQUENCE or SET tag.
CAsn1::CAsn1(const BYTE* pbData, DWORD cbData) {
  if (pbData != nullptr && cbData != 0) m_pbData.assign(pbData, pbData + cbData);
  TakeType();
}

CAsn1::CAsn1(const BYTE_STREAM* pStream) {
  if (pStream != nullptr) m_pbData = pStream->Data;
  TakeType();
}

CAsn1::CAsn1(const CAsn1& other) = default;
CAsn1& CAsn1::operator=(const CAsn1& other) = default;
CAsn1::~CAsn1() = default;

// Data that does not start with one of the three accepted tags is dropped. For example, a buffer
// whose first byte is the OCTET_STRING tag leaves an empty object of type 0. Both cursors are
// reset to the start and any pending tag is cleared, so a fresh object reads from its first
// element.
void CAsn1::TakeType() noexcept {
  m_bType = 0;
  if (!m_pbData.empty()) {
    const BYTE b = m_pbData[0];
    if (b == OID || b == SEQUENCE || b == SET) {
      m_bType = b;
    } else {
      m_pbData.clear();
    }
  }
  m_nCursor = m_nCurrent = 0;
  m_bTagPending = false;
}

void CAsn1::InitTag(t_TAGS tag) { InitTag(static_cast<BYTE>(tag)); }

// Only the tag byte is written here. Its offset is kept in m_nPendingAt so that InsertValue can
// add the length, or drop the tag when no value follows. The object's type is taken from the tag
// only when this is the first byte in the buffer.
void CAsn1::InitTag(BYTE tag) {
  if (m_pbData.empty()) m_bType = tag;
  m_nPendingAt = m_pbData.size();
  m_pbData.push_back(tag);
  m_bTagPending = true;
}

void CAsn1::SetTagLen(DWORD cbLen) { AppendLength(m_pbData, cbLen); }

// While a tag is pending, the value's length goes in before its bytes. With no tag pending the
// bytes are appended raw. EncodeV1 relies on this to join finished items one after another inside
// a container.
void CAsn1::InsertValue(const BYTE_STREAM* pValue) {
  const std::span<const BYTE> v = pValue != nullptr ? pValue->Span() : std::span<const BYTE>{};
  if (m_bTagPending) {
    m_bTagPending = false;
    if (v.empty()) {
      m_pbData.resize(m_nPendingAt);  // no value: the tag goes too
      if (m_pbData.empty()) m_bType = 0;
      return;
    }
    SetTagLen(static_cast<DWORD>(v.size()));
  }
  m_pbData.insert(m_pbData.end(), v.begin(), v.end());
}

// A null object is handled as an empty value, so a pending tag is dropped. Otherwise the other
// object's whole encoding becomes this element's value.
void CAsn1::InsertValue(const CAsn1* pValue) {
  if (pValue == nullptr) {
    InsertValue(static_cast<const BYTE_STREAM*>(nullptr));
    return;
  }
  const BYTE_STREAM s(pValue->View());
  InsertValue(&s);
}

// Fills a pending tag with a key/value pair: an OID element holding the key, then an element of
// the given tag holding the value. The pending tag's length is the pair's total size. A null key
// or value still writes its element, empty. Without a pending tag nothing is written and false is
// returned.
bool CAsn1::InsertValue(const BYTE_STREAM* pKey, BYTE tag, const BYTE_STREAM* pValue) {
  if (!m_bTagPending) return false;
  std::vector<BYTE> inner;
  AppendElement(inner, OID, pKey != nullptr ? pKey->Span() : std::span<const BYTE>{});
  AppendElement(inner, tag, pValue != nullptr ? pValue->Span() : std::span<const BYTE>{});
  m_bTagPending = false;
  SetTagLen(static_cast<DWORD>(inner.size()));
  m_pbData.insert(m_pbData.end(), inner.begin(), inner.end());
  return true;
}

bool CAsn1::InsertValue(const BYTE_STREAM* pKey, BYTE tag, const CAsn1* pValue) {
  const BYTE_STREAM v = pValue != nullptr ? pValue->GetStream() : BYTE_STREAM{};
  return InsertValue(pKey, tag, &v);
}

// Reads the SET or SEQUENCE at the read cursor and returns its content without the header.
// m_nCurrent is set to where that element starts, which the IsOID, IsSequence and Get* calls then
// inspect. The cursor moves past the element. On any other tag or a parse failure, both positions
// stay where they were.
std::optional<BYTE_STREAM> CAsn1::ReadSeq() {
  const std::span<const BYTE> buf(m_pbData.data(), m_pbData.size());
  const auto t = ParseTlv(buf, m_nCursor);
  if (!t || (t->tag != SEQUENCE && t->tag != SET)) return std::nullopt;
  m_nCurrent = m_nCursor;
  m_nCursor = t->End();
  return BYTE_STREAM(buf.subspan(t->content, t->length));
}

void CAsn1::InitPos() noexcept { m_nCursor = m_nCurrent = 0; }

bool CAsn1::IsOID() const noexcept { return m_nCurrent < m_pbData.size() && m_pbData[m_nCurrent] == OID; }

// The OID at the current element must match the key in both length and every byte. A parse failure
// or any other tag gives false.
bool CAsn1::IsOID(const BYTE* pbKey, DWORD cbKey) const noexcept {
  const std::span<const BYTE> buf(m_pbData.data(), m_pbData.size());
  const auto t = ParseTlv(buf, m_nCurrent);
  if (!t || t->tag != OID || t->length != cbKey) return false;
  for (DWORD i = 0; i < cbKey; ++i)
    if (buf[t->content + i] != pbKey[i]) return false;
  return true;
}

bool CAsn1::IsSequence() const noexcept {
  return m_nCurrent < m_pbData.size() && (m_pbData[m_nCurrent] == SEQUENCE || m_pbData[m_nCurrent] == SET);
}

// Returns -2 for no bytes and 0 otherwise, so callers test the result for non-zero.
int CAsn1::IsEmpty() const noexcept { return m_pbData.empty() ? -2 : 0; }

// Returns the whole element at the current position, header included, whatever its tag. The result
// is empty when that element cannot be parsed.
BYTE_STREAM CAsn1::GetOIDTag() const {
  const std::span<const BYTE> buf(m_pbData.data(), m_pbData.size());
  const auto t = ParseTlv(buf, m_nCurrent);
  if (!t) return {};
  return BYTE_STREAM(buf.subspan(t->offset, t->End() - t->offset));
}

// The current element must be a SET or SEQUENCE whose content starts with an OID followed by one
// more element. The key receives the OID's content and the value receives the second element's
// content, both without headers. Either output may be null. Neither is written when the shape does
// not match.
bool CAsn1::GetOIDValue(BYTE_STREAM* pKey, BYTE_STREAM* pValue) const {
  const std::span<const BYTE> buf(m_pbData.data(), m_pbData.size());
  const auto t = ParseTlv(buf, m_nCurrent);
  if (!t || (t->tag != SEQUENCE && t->tag != SET)) return false;
  const auto content = buf.subspan(t->content, t->length);
  const auto k = ParseTlv(content, 0);
  if (!k || k->tag != OID) return false;
  const auto v = ParseTlv(content, k->End());
  if (!v) return false;
  if (pKey != nullptr) pKey->Data.assign(content.begin() + static_cast<std::ptrdiff_t>(k->content),
                                         content.begin() + static_cast<std::ptrdiff_t>(k->End()));
  if (pValue != nullptr) pValue->Data.assign(content.begin() + static_cast<std::ptrdiff_t>(v->content),
                                             content.begin() + static_cast<std::ptrdiff_t>(v->End()));
  return true;
}

BYTE_STREAM CAsn1::GetStream() const { return BYTE_STREAM(View()); }

// Gives the full size (header plus content) of the element at the current position, or 0 past the
// end or on a parse failure.
DWORD CAsn1::GetTagLen() const noexcept {
  if (m_nCurrent >= m_pbData.size()) return 0;
  return GetTagLen(m_pbData.data() + m_nCurrent, static_cast<DWORD>(m_pbData.size() - m_nCurrent));
}

DWORD CAsn1::GetTagLen(const BYTE* pbData, DWORD cbData) noexcept {
  if (pbData == nullptr) return 0;
  const auto t = ParseTlv(std::span<const BYTE>(pbData, cbData), 0);
  return t ? static_cast<DWORD>(t->End()) : 0;
}

// Gives the fewest octets that hold value. For example, 0x1234 gives 2, and 0 still gives 1.
DWORD CAsn1::LongToNumBytes(DWORD value) noexcept {
  if (value <= 0xFF) return 1;
  if (value <= 0xFFFF) return 2;
  if (value <= 0xFFFFFF) return 3;
  return 4;
}

// Gives the size of a length field. A length below 0x80 takes one octet. Longer lengths take one
// prefix octet plus their number octets, so 300 gives 1 + 2 = 3.
DWORD CAsn1::Asn1TagSizeInBytes(DWORD length) noexcept { return length < 0x80 ? 1 : 1 + LongToNumBytes(length); }

// Traces at level 4. Null data writes nothing, and a null label is traced as "CAsn1".
void CAsn1::WriteLog(const char* label, const BYTE* pbData, DWORD cbData) noexcept {
  if (pbData == nullptr) return;
  vexa::TraceBytes(4, label != nullptr ? label : "CAsn1", pbData, cbData);
}
