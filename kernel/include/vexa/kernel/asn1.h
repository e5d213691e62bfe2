// The engine's own small ASN.1 encoder, used for version-1 directories and for
// the attribute blobs of the engine's objects.
//
// A CAsn1 holds a byte buffer of one or more elements. Its type is taken from
// the first octet (0x06, 0x30 or 0x31); any other first octet leaves the object
// empty. Lengths are written in definite form: one octet below 128, otherwise
// 0x80 | n followed by n octets, most significant first.
//
// Readers never go past the buffer: a truncated or malformed element simply is
// not found (ReadSeq gives nothing, GetOIDValue fails).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexa/platform/export.h"
#include "vexa/platform/wintypes.h"

// The engine's byte buffer: bytes and their length.
struct BYTE_STREAM {
  std::vector<BYTE> Data;

  BYTE_STREAM() = default;
  BYTE_STREAM(const BYTE* pb, DWORD cb) : Data(pb, pb + (pb != nullptr ? cb : 0)) {}
  explicit BYTE_STREAM(std::span<const BYTE> s) : Data(s.begin(), s.end()) {}
  const BYTE* pData() const noexcept { return Data.data(); }
  DWORD Length() const noexcept { return static_cast<DWORD>(Data.size()); }
  std::span<const BYTE> Span() const noexcept { return {Data.data(), Data.size()}; }
};

class VEXA_API CAsn1 {
 public:
  enum t_TAGS : BYTE { OID = 0x06, BIT_STRING = 0x03, OCTET_STRING = 0x04, SEQUENCE = 0x30, SET = 0x31 };

  CAsn1() noexcept;
  // Copies the bytes; a first octet other than 0x06, 0x30 or 0x31 leaves the
  // object empty.
  CAsn1(const BYTE* pbData, DWORD cbData);
  explicit CAsn1(const BYTE_STREAM* pStream);
  CAsn1(const CAsn1& other);
  CAsn1& operator=(const CAsn1& other);
  ~CAsn1();

  // Appends one tag octet and marks a tag as pending.
  void InitTag(t_TAGS tag);
  void InitTag(BYTE tag);
  // Appends bytes. With a pending tag they are first prefixed by their length;
  // an empty value with a pending tag removes the tag and appends nothing.
  void InsertValue(const BYTE_STREAM* pValue);
  void InsertValue(const CAsn1* pValue);
  // Appends an item: needs a pending tag (false otherwise, nothing changed);
  // writes length, 06 Lk key, the tag octet, Lv value.
  bool InsertValue(const BYTE_STREAM* pKey, BYTE tag, const BYTE_STREAM* pValue);
  bool InsertValue(const BYTE_STREAM* pKey, BYTE tag, const CAsn1* pValue);

  // The content of the next element (tag 0x30 or 0x31) at the cursor, which
  // then moves past it; nothing at the end or on a malformed element.
  std::optional<BYTE_STREAM> ReadSeq();
  // Rewinds the cursor to the first element.
  void InitPos() noexcept;
  // The current element (the one last read, else the first).
  bool IsOID() const noexcept;
  bool IsOID(const BYTE* pbKey, DWORD cbKey) const noexcept;
  bool IsSequence() const noexcept;
  // 0 when the buffer holds bytes, -2 otherwise.
  int IsEmpty() const noexcept;
  // The whole current element.
  BYTE_STREAM GetOIDTag() const;
  // For a current element 30 L { 06 Lk key, t Lv value }: its key and the value's
  // content. false when the element is not such an item.
  bool GetOIDValue(BYTE_STREAM* pKey, BYTE_STREAM* pValue) const;
  BYTE_STREAM GetStream() const;
  std::span<const BYTE> View() const noexcept { return {m_pbData.data(), m_pbData.size()}; }
  // Octets of the current element (header and content); 0 when malformed.
  DWORD GetTagLen() const noexcept;
  // Octets of the element at pbData (header and content), 0 when it is malformed
  // or runs past cbData.
  static DWORD GetTagLen(const BYTE* pbData, DWORD cbData) noexcept;
  // Octets needed for value (1..4).
  static DWORD LongToNumBytes(DWORD value) noexcept;
  // Size of the length field for a length: 1 below 128, else 1 plus its octets.
  static DWORD Asn1TagSizeInBytes(DWORD length) noexcept;
  // Writes the bytes to the engine's trace (level 4).
  static void WriteLog(const char* label, const BYTE* pbData, DWORD cbData) noexcept;

 protected:
  // Appends the definite length field of cbLen.
  void SetTagLen(DWORD cbLen);

 private:
  void TakeType() noexcept;

  std::vector<BYTE> m_pbData;
  BYTE m_bType = 0;
  bool m_bTagPending = false;
  std::size_t m_nPendingAt = 0;  // where the pending tag octet sits
  std::size_t m_nCursor = 0;     // next element to read
  std::size_t m_nCurrent = 0;    // start of the current element
};
