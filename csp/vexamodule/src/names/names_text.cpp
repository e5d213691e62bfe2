/*
 * Turns a card label into a container name, and copies text or bytes into a caller's buffer,
 * reporting the length needed when it is too small.
 */
#include "names/names_text.h"

#include <PCSC/pcsclite.h>

#include <algorithm>
#include <cstring>

namespace vexa::csp::names {

std::string ContainerNameOfLabel(std::span<const BYTE> label) {
  const bool printable = std::all_of(label.begin(), label.end(), [](BYTE b) { return b >= 0x20 && b <= 0x7E; });
  if (printable) return std::string(label.begin(), label.end());
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(label.size() * 2);
  for (BYTE b : label) {
    // High nibble first: a byte 0xA7 becomes "A7", so a label {0x01, 0xFF} gives "01FF".
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return hex;
}

long CopyText(const std::string& text, char* out, DWORD* len) noexcept {
  const DWORD needed = static_cast<DWORD>(text.size()) + 1;
  if (out == nullptr || *len < needed) {
    *len = needed;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  *len = needed;
  return 0;
}

long CopyBytes(std::span<const BYTE> bytes, unsigned char* out, DWORD* len) noexcept {
  const DWORD needed = static_cast<DWORD>(bytes.size());
  // Unlike CopyText, a null out here is a length query and succeeds.
  if (out == nullptr) {
    *len = needed;
    return 0;
  }
  if (*len < needed) {
    *len = needed;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  // An empty span's data() may be null, so the copy is skipped.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  *len = needed;
  return 0;
}

}  // namespace vexa::csp::names
