// Element parsing and length writing shared by the directory code. Every
// reader checks each length against the bytes it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexa/platform/wintypes.h"

namespace vexa::kernel::directory {

// One element inside a buffer: tag, where its content starts, how long it is.
struct Tlv {
  BYTE tag = 0;
  std::size_t offset = 0;   // first octet of the element
  std::size_t content = 0;  // first content octet
  std::size_t length = 0;   // content octets
  std::size_t End() const noexcept { return content + length; }
};

// Parses the element at buf[at]: definite lengths of at most four octets, the
// whole content inside buf. Nothing when anything is wrong.
std::optional<Tlv> ParseTlv(std::span<const BYTE> buf, std::size_t at) noexcept;

// Content of a Tlv as a span of buf.
inline std::span<const BYTE> ContentOf(std::span<const BYTE> buf, const Tlv& t) noexcept {
  return buf.subspan(t.content, t.length);
}
// The whole element.
inline std::span<const BYTE> ElementOf(std::span<const BYTE> buf, const Tlv& t) noexcept {
  return buf.subspan(t.offset, t.End() - t.offset);
}

// Splits buf into consecutive elements; nothing when one is malformed or bytes
// are left over.
std::optional<std::vector<Tlv>> SplitElements(std::span<const BYTE> buf);

// Appends a definite length field.
void AppendLength(std::vector<BYTE>& out, std::size_t len);
// Appends tag, length and content.
void AppendElement(std::vector<BYTE>& out, BYTE tag, std::span<const BYTE> content);

// The deepest nesting the keyed item lookup walks into.
inline constexpr int kMaxItemDepth = 16;

// Depth-first lookup of the keyed item: the first SEQUENCE or SET whose first
// member is an OID element equal to key; gives the content of its second member
// (whatever its tag). buf is a run of elements; the walk enters SEQUENCEs and
// SETs only (never the values of items, so a key inside a value is not taken). Walks at most maxDepth levels
// of nesting; malformed elements end the walk of their level.
std::optional<std::span<const BYTE>> FindItem(std::span<const BYTE> buf, std::span<const BYTE> key,
                                              int maxDepth = kMaxItemDepth) noexcept;
std::optional<std::span<const BYTE>> FindItem(std::span<const BYTE> buf, BYTE key,
                                              int maxDepth = kMaxItemDepth) noexcept;

// Appends the item 30 L { 06 Lk key, tag Lv value }.
void AppendItem(std::vector<BYTE>& out, std::span<const BYTE> key, BYTE tag, std::span<const BYTE> value);
inline void AppendItem(std::vector<BYTE>& out, BYTE key, BYTE tag, std::span<const BYTE> value) {
  const BYTE k[1] = {key};
  AppendItem(out, k, tag, value);
}

// The keyed item's value among buf and the items in it (an entry element, or
// a run of items), never deeper: the values of items are not walked.
std::optional<std::vector<BYTE>> ItemValue(std::span<const BYTE> buf, BYTE key);
// The same when the value is one octet; nothing for any other length.
std::optional<BYTE> ItemOctet(std::span<const BYTE> buf, BYTE key);

// Appends the item key with a one-octet OCTET STRING value.
void AppendOctetItem(std::vector<BYTE>& out, BYTE key, BYTE value);
// Appends the item key with an OCTET STRING value, when there is a value.
void AppendOptionalItem(std::vector<BYTE>& out, BYTE key, const std::optional<std::vector<BYTE>>& value);

// The outer element of a version-1 entry: entry is exactly one SET or
// SEQUENCE whose content is a run of elements (its items). Nothing otherwise.
std::optional<Tlv> EntryElementV1(std::span<const BYTE> entry);

}  // namespace vexa::kernel::directory
