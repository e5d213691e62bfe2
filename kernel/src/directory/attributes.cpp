/*
 * Converts an ordered key-to-value attribute list to and from its stored TLV forms. Lookups and
 * updates scan the list linearly, comparing keys byte for byte, so a repeated key replaces the
 * earlier value in its place. Encoding writes one item per pair; the version-1 form wraps that run
 * in a SET inside the 0x20 item. Decoding version 1 finds that item and hands its SET content to
 * the version-2 decoder. The version-2 decoder checks every element into a copy before it touches
 * the caller's list.
 */
#include "directory/attributes.h"

#include <algorithm>

#include "directory/tlv.h"

namespace vexa::kernel::directory {

// A matching key keeps its position and only its value changes. A new key goes to the end. An
// empty key is matched by another empty key.
void SetAttribute(AttributeList& list, std::span<const BYTE> key, std::span<const BYTE> value) {
  for (auto& [k, v] : list) {
    if (std::equal(k.begin(), k.end(), key.begin(), key.end())) {
      v.assign(value.begin(), value.end());
      return;
    }
  }
  list.emplace_back(AttributeKey(key.begin(), key.end()), AttributeValue(value.begin(), value.end()));
}

const AttributeValue* FindAttribute(const AttributeList& list, std::span<const BYTE> key) noexcept {
  for (const auto& [k, v] : list)
    if (std::equal(k.begin(), k.end(), key.begin(), key.end())) return &v;
  return nullptr;
}

// Each pair becomes an item keyed by its key, with value tag 0x04. An empty list gives an empty
// run.
std::vector<BYTE> EncodeAttributesV2(const AttributeList& list) {
  std::vector<BYTE> out;
  for (const auto& [k, v] : list) AppendItem(out, k, 0x04, v);
  return out;
}

// Even an empty list gives an item here, holding an empty SET.
std::vector<BYTE> EncodeAttributesV1(const AttributeList& list) {
  std::vector<BYTE> set;
  AppendElement(set, 0x31, EncodeAttributesV2(list));
  std::vector<BYTE> out;
  AppendItem(out, kAttributeItemKey, 0x03, set);
  return out;
}

namespace {

// Gives the size the SET holding content octets would have: one tag octet, its length field, then
// the content. This is the figure compared with kMaxAttributeSet, which counts the header.
std::size_t SetSize(std::size_t content) {
  std::vector<BYTE> len;
  AppendLength(len, content);
  return 1 + len.size() + content;
}

}  // namespace

AttrResult DecodeAttributesV2(std::span<const BYTE> blob, AttributeList& out) {
  // One enclosing SET or SEQUENCE whose content is attribute elements: unwrap it.
  if (const auto t = ParseTlv(blob, 0); t && (t->tag == 0x31 || (t->tag == 0x30 && t->End() == blob.size()))) {
    const auto inner = ContentOf(blob, *t);
    // Only an element spanning the whole blob is unwrapped. A SET is always unwrapped, and a
    // SEQUENCE only when it is empty or its first child is a SEQUENCE. A SET followed by more
    // bytes is left as a run of elements.
    if (t->End() == blob.size()) {
      const auto first = ParseTlv(inner, 0);
      // 30 { 06 ... } is itself an attribute element, not a wrapper.
      if (t->tag == 0x31 || inner.empty() || (first && first->tag == 0x30)) blob = inner;
    }
  }
  if (SetSize(blob.size()) > kMaxAttributeSet) return AttrResult::TooLarge;
  const auto elems = SplitElements(blob);
  if (!elems) return AttrResult::Malformed;
  // Work is done on a copy, so a Malformed element leaves out untouched. Attributes already in out
  // stay, and those with the same key are replaced.
  AttributeList next = out;
  for (const auto& e : *elems) {
    if (e.tag != 0x30) return AttrResult::Malformed;
    const auto c = ContentOf(blob, e);
    const auto k = ParseTlv(c, 0);
    if (!k || k->tag != 0x06) return AttrResult::Malformed;
    const auto v = ParseTlv(c, k->End());
    // The value must end exactly where the element ends, so trailing bytes after it make the blob
    // Malformed.
    if (!v || v->tag != 0x04 || v->End() != c.size()) return AttrResult::Malformed;
    SetAttribute(next, ContentOf(c, *k), ContentOf(c, *v));
  }
  out.swap(next);
  return AttrResult::Ok;
}

AttrResult DecodeAttributesV1(std::span<const BYTE> bytes, AttributeList& out) {
  const auto value = FindItem(bytes, kAttributeItemKey);
  if (!value) return AttrResult::Ok;
  const auto set = ParseTlv(*value, 0);
  // The item's value must be exactly one SET with nothing after it.
  if (!set || set->tag != 0x31 || set->End() != value->size()) return AttrResult::Malformed;
  return DecodeAttributesV2(ContentOf(*value, *set), out);
}

// The items are copied as they are. The attributes item is added only when there are attributes,
// and the whole is wrapped in a SET element.
std::vector<BYTE> EncodeEntryV1(std::span<const BYTE> items, const AttributeList& attrs) {
  std::vector<BYTE> c(items.begin(), items.end());
  if (!attrs.empty()) {
    const std::vector<BYTE> a = EncodeAttributesV1(attrs);
    c.insert(c.end(), a.begin(), a.end());
  }
  std::vector<BYTE> out;
  AppendElement(out, 0x31, c);
  return out;
}

}  // namespace vexa::kernel::directory
