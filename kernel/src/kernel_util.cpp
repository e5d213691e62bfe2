// HexText and WriteFileBytes, over the platform's hex codec and file owner.
#include "kernel_util.h"

#include <fcntl.h>

#include <algorithm>
#include <span>

#include "vexa/platform/fd.h"
#include "vexa/platform/hex.h"

std::string HexText(const BYTE* bytes, std::size_t len, char separator, bool reverse) {
  // A null pointer counts as no bytes, so the span is never built over null with a nonzero length.
  if (bytes == nullptr) len = 0;
  std::string out = vexa::HexEncode(std::span<const BYTE>(bytes, len), vexa::HexCase::kUpper, separator);
  // Adds the separator after the last byte too: {0x0A, 0x1B} with ':' gives "0A:1B:". No bytes
  // give "".
  if (separator != '\0' && len != 0) out.push_back(separator);
  if (reverse) std::reverse(out.begin(), out.end());
  return out;
}

int WriteFileBytes(const char* path, const BYTE* bytes, std::size_t len, bool append) {
  if (path == nullptr || *path == '\0' || (bytes == nullptr && len != 0)) return -1;
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | (append ? O_APPEND : O_TRUNC);
  vexa::UniqueFd fd = vexa::UniqueFd::Open(path, flags, 0600);
  if (!fd.valid()) return -1;
  // The close result is checked even after a good write, so a failed close still reports -1.
  const bool written = len == 0 || vexa::WriteAll(fd.get(), bytes, len);
  const bool closed = fd.close() == 0;
  return written && closed ? 0 : -1;
}
