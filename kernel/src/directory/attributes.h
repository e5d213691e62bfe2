// The persisted form of an object's attribute store (the attribute blob).
//
//   attribute element   30 L { 06 Lk key, 04 Lv value }
//   version-2 blob      the run of attribute elements (the content of an
//                       entry's attributes SET)
//   version-1 blob      the item 30 L { 06 01 20, 03 L { 31 L { elements } } }
//
// The store here is a plain ordered key -> value list; the object layer's
// attribute store converts to and from it.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vexa/platform/wintypes.h"

namespace vexa::kernel::directory {

using AttributeKey = std::vector<BYTE>;
using AttributeValue = std::vector<BYTE>;
using AttributeList = std::vector<std::pair<AttributeKey, AttributeValue>>;

// The largest attributes SET an object may carry (header included).
inline constexpr std::size_t kMaxAttributeSet = 1000;
// The key of the version-1 attribute item.
inline constexpr BYTE kAttributeItemKey = 0x20;

// Sets or replaces key in the list (order of first appearance kept).
void SetAttribute(AttributeList& list, std::span<const BYTE> key, std::span<const BYTE> value);
const AttributeValue* FindAttribute(const AttributeList& list, std::span<const BYTE> key) noexcept;

// The run of attribute elements.
std::vector<BYTE> EncodeAttributesV2(const AttributeList& list);
// The version-1 attribute item.
std::vector<BYTE> EncodeAttributesV1(const AttributeList& list);

enum class AttrResult { Ok, Malformed, TooLarge };

// Decodes a run of attribute elements (the content of a version-2 attributes
// SET), or one SET/SEQUENCE element holding them. Each element sets or replaces
// one attribute in out. A blob whose SET would exceed kMaxAttributeSet octets is
// TooLarge; any element that is not 30 { 06 key, 04 value } is Malformed. out is
// left unchanged on failure.
AttrResult DecodeAttributesV2(std::span<const BYTE> blob, AttributeList& out);
// Looks up the item 0x20 in bytes (a version-1 entry or its content) and decodes
// its SET. No item: Ok with nothing set.
AttrResult DecodeAttributesV1(std::span<const BYTE> bytes, AttributeList& out);

// A version-1 entry element: SET { the items, then the attributes' item when
// there are attributes }.
std::vector<BYTE> EncodeEntryV1(std::span<const BYTE> items, const AttributeList& attrs);

}  // namespace vexa::kernel::directory
