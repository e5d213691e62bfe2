// Hexadecimal text of bytes, and its strict reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexa {

enum class HexCase { kLower, kUpper };

// "0a1b..." (or "0A1B..."), with sep between bytes when sep is not '\0'.
inline std::string HexEncode(std::span<const std::uint8_t> data, HexCase c = HexCase::kLower,
                             char sep = '\0') {
  const char* digits = c == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * (sep != '\0' ? 3 : 2));
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (sep != '\0' && i != 0) out.push_back(sep);
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0F]);
  }
  return out;
}

// The value of one hex digit, -1 for any other character.
constexpr int HexDigitValue(char ch) noexcept {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

enum class HexSpaces { kRefuse, kSkipBetweenBytes };

// Reads pairs of hex digits (either case) and appends the bytes to out (a byte
// container: std::vector<uint8_t>, SecureBytes, std::string). Strict: any other
// character, or an odd number of digits, fails; with kSkipBetweenBytes, blanks,
// tabs and line ends between two bytes are allowed (never inside one). On
// failure false, and out is as it was. Throws what out's growth throws.
template <class Container>
bool HexDecode(std::string_view text, Container& out, HexSpaces spaces = HexSpaces::kRefuse) {
  const std::size_t before = out.size();
  std::size_t i = 0;
  while (i < text.size()) {
    const char ch = text[i];
    if (spaces == HexSpaces::kSkipBetweenBytes &&
        (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r')) {
      ++i;
      continue;
    }
    const int hi = HexDigitValue(ch);
    const int lo = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) {
      out.resize(before);
      return false;
    }
    out.push_back(static_cast<typename Container::value_type>((hi << 4) | lo));
    i += 2;
  }
  return true;
}

}  // namespace vexa
