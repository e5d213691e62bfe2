/*
 * Checks that a byte string is one DER SEQUENCE with one-byte tags and minimal definite lengths.
 * Walk goes through elements back to back and recurses into SEQUENCE and SET contents. StrictDer
 * then confirms that the outer element covers the whole input.
 */
#include "der_walk.h"

namespace vexa::vcard::test {
namespace {

bool Walk(std::span<const uint8_t> d, int depth, std::string* why) {
  auto fail = [&](const std::string& m) {
    if (why) *why = m;
    return false;
  };
  // Limits recursion so that deeply nested input fails instead of exhausting the stack.
  if (depth > 32) return fail("nested too deep");
  size_t i = 0;
  while (i < d.size()) {
    const uint8_t tag = d[i];
    if ((tag & 0x1F) == 0x1F) return fail("multi-byte tag");
    if (i + 1 >= d.size()) return fail("no length");
    size_t len = d[i + 1], hdr = 2;
    if (len == 0x80) return fail("indefinite length");
    if (len > 0x80) {
      const size_t n = len & 0x7F;
      // At most three length bytes, so a length stays below 2^24.
      if (n > 3 || i + 2 + n > d.size()) return fail("bad long length");
      if (d[i + 2] == 0) return fail("length with a leading zero");
      len = 0;
      for (size_t k = 0; k < n; ++k) len = len << 8 | d[i + 2 + k];
      // A long form must be needed: 81 05 is refused because 05 fits the short form.
      if (len < 0x80) return fail("long form for a short length");
      hdr = 2 + n;
    }
    // Written as a subtraction so that a large length cannot overflow the bounds check.
    if (len > d.size() - i - hdr) return fail("element longer than its container");
    auto content = d.subspan(i + hdr, len);
    if ((tag == 0x30 || tag == 0x31) && !Walk(content, depth + 1, why)) return false;
    if (tag == 0x01 && (len != 1 || (content[0] != 0x00 && content[0] != 0xFF))) return fail("bad BOOLEAN");
    i += hdr + len;
  }
  return true;
}

}  // namespace

bool StrictDer(std::span<const uint8_t> data, std::string* why) {
  if (data.size() < 2 || data[0] != 0x30) {
    if (why) *why = "not a SEQUENCE";
    return false;
  }
  // Walk has already checked the outer header, so re-reading it here stays in bounds; 30 03 02 01
  // 05 gives hdr 2 + len 3 = 5, which equals the size.
  if (!Walk(data, 0, why)) return false;
  // Exactly one element.
  size_t len = data[1], hdr = 2;
  if (len > 0x80) {
    const size_t n = len & 0x7F;
    len = 0;
    for (size_t k = 0; k < n; ++k) len = len << 8 | data[2 + k];
    hdr = 2 + n;
  }
  if (hdr + len != data.size()) {
    if (why) *why = "bytes after the element";
    return false;
  }
  return true;
}

}  // namespace vexa::vcard::test
