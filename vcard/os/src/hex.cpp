/*
 * Hexadecimal text for the card: uppercase encoding, and decoding that accepts only whole pairs of
 * hexadecimal digits, optionally separated by spaces or colons.
 */
#include "hex.h"

#include "vexa/platform/hex.h"

namespace vexa::vcard {

std::string ToHex(const uint8_t* p, size_t n) { return vexa::HexEncode({p, n}, vexa::HexCase::kUpper); }

std::optional<Bytes> FromHex(std::string_view text, bool allowSpaces) {
  Bytes out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  while (i < text.size()) {
    if (allowSpaces && (text[i] == ' ' || text[i] == ':')) {
      ++i;
      continue;
    }
    // One byte: two digits, both strictly hexadecimal.
    if (i + 1 >= text.size() || !vexa::HexDecode(text.substr(i, 2), out)) return std::nullopt;
    i += 2;
  }
  return out;
}

}  // namespace vexa::vcard
