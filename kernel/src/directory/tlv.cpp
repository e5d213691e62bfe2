/*
 * Reads and writes the definite-length tag-length-value elements of the directory encodings.
 * ParseTlv checks one element against its buffer, and every reader here builds on it, so a bad
 * length yields nothing instead of a read past the end. Writers build inside out: AppendItem fills
 * a scratch buffer with the key and value, then wraps it so the outer length is known. Keyed items
 * have the form 30 L { 06 key, value } and are found depth-first.
 */
#include "directory/tlv.h"

#include <algorithm>

namespace vexa::kernel::directory {

std::optional<Tlv> ParseTlv(std::span<const BYTE> buf, std::size_t at) noexcept {
  // At least a tag octet and one length octet must remain.
  if (at >= buf.size() || buf.size() - at < 2) return std::nullopt;
  Tlv t;
  t.offset = at;
  t.tag = buf[at];
  // Low five bits all set would mean the tag continues in later octets.
  if ((t.tag & 0x1F) == 0x1F) return std::nullopt;  // multi-octet tags are not used here
  std::size_t p = at + 1;
  const BYTE first = buf[p++];
  std::size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    const std::size_t n = first & 0x7F;
    // 0x80 alone is the indefinite form; for example 82 01 00 gives n = 2 and a length of 256.
    if (n == 0 || n > 4 || buf.size() - p < n) return std::nullopt;  // indefinite or too long
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | buf[p++];
  }
  // Compared by subtraction so p + len cannot overflow.
  if (buf.size() - p < len) return std::nullopt;
  t.content = p;
  t.length = len;
  return t;
}

std::optional<std::vector<Tlv>> SplitElements(std::span<const BYTE> buf) {
  std::vector<Tlv> out;
  std::size_t at = 0;
  while (at < buf.size()) {
    const auto t = ParseTlv(buf, at);
    if (!t) return std::nullopt;
    out.push_back(*t);
    // Each element is at least two octets, so the walk always advances.
    at = t->End();
  }
  return out;
}

void AppendLength(std::vector<BYTE>& out, std::size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<BYTE>(len));
    return;
  }
  BYTE tmp[sizeof(std::size_t)];
  std::size_t n = 0;
  // Collects length octets least significant first; for 300 (0x012C) tmp is {2C, 01} and the
  // output is 82 01 2C.
  for (std::size_t v = len; v != 0; v >>= 8) tmp[n++] = static_cast<BYTE>(v & 0xFF);
  out.push_back(static_cast<BYTE>(0x80 | n));
  while (n > 0) out.push_back(tmp[--n]);
}

void AppendElement(std::vector<BYTE>& out, BYTE tag, std::span<const BYTE> content) {
  out.push_back(tag);
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

namespace {

std::optional<std::span<const BYTE>> FindIn(std::span<const BYTE> buf, std::span<const BYTE> key,
                                             int depthLeft) noexcept {
  std::size_t at = 0;
  while (at < buf.size()) {
    const auto t = ParseTlv(buf, at);
    if (!t) return std::nullopt;
    // Only SEQUENCE and SET are entered; item values with other tags are never searched.
    if (t->tag == 0x30 || t->tag == 0x31) {
      const auto content = ContentOf(buf, *t);
      const auto first = ParseTlv(content, 0);
      if (first && first->tag == 0x06 && first->length == key.size() &&
          std::equal(key.begin(), key.end(), content.begin() + static_cast<std::ptrdiff_t>(first->content))) {
        // A match without a parsable second member does not end the search; deeper levels are
        // still tried.
        const auto second = ParseTlv(content, first->End());
        if (second) return ContentOf(content, *second);
      }
      if (depthLeft > 1) {
        if (const auto r = FindIn(content, key, depthLeft - 1)) return r;
      }
    }
    at = t->End();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::span<const BYTE>> FindItem(std::span<const BYTE> buf, std::span<const BYTE> key,
                                              int maxDepth) noexcept {
  // A depth of zero or less finds nothing.
  if (maxDepth <= 0) return std::nullopt;
  return FindIn(buf, key, maxDepth);
}

std::optional<std::span<const BYTE>> FindItem(std::span<const BYTE> buf, BYTE key, int maxDepth) noexcept {
  const BYTE k[1] = {key};
  return FindItem(buf, std::span<const BYTE>(k, 1), maxDepth);
}

void AppendItem(std::vector<BYTE>& out, std::span<const BYTE> key, BYTE tag, std::span<const BYTE> value) {
  std::vector<BYTE> inner;
  inner.reserve(key.size() + value.size() + 12);
  AppendElement(inner, 0x06, key);
  AppendElement(inner, tag, value);
  AppendElement(out, 0x30, inner);
}

std::optional<std::vector<BYTE>> ItemValue(std::span<const BYTE> buf, BYTE key) {
  // Depth 2 matches items of a run directly, or the items one level inside an entry element.
  const auto v = FindItem(buf, key, 2);
  if (!v) return std::nullopt;
  return std::vector<BYTE>(v->begin(), v->end());
}

std::optional<BYTE> ItemOctet(std::span<const BYTE> buf, BYTE key) {
  const auto v = FindItem(buf, key, 2);
  if (!v || v->size() != 1) return std::nullopt;
  return (*v)[0];
}

void AppendOctetItem(std::vector<BYTE>& out, BYTE key, BYTE value) {
  const BYTE b[1] = {value};
  AppendItem(out, key, 0x04, b);
}

void AppendOptionalItem(std::vector<BYTE>& out, BYTE key, const std::optional<std::vector<BYTE>>& value) {
  if (value) AppendItem(out, key, 0x04, *value);
}

std::optional<Tlv> EntryElementV1(std::span<const BYTE> entry) {
  const auto t = ParseTlv(entry, 0);
  // The element must span the whole entry, with no trailing octets.
  if (!t || (t->tag != 0x31 && t->tag != 0x30) || t->End() != entry.size()) return std::nullopt;
  if (!SplitElements(ContentOf(entry, *t))) return std::nullopt;
  return t;
}

}  // namespace vexa::kernel::directory
