// DER headers and the compressed (zlib in a SEQUENCE) form of directory and
// certificate files.
#include <zlib.h>

#include "token_internal.h"

namespace vexa::kernel::token {

// The tag byte is ignored; the length is short form below 0x80 or one to three long-form bytes.
// Example: 30 82 01 F4 gives header 4 and content 0x1F4 = 500. Whether the content fits is left to
// the caller.
bool ParseHeader(std::span<const BYTE> bytes, size_t* pHeader, size_t* pContent) noexcept {
  if (bytes.size() < 2) return false;
  const BYTE l = bytes[1];
  if (l < 0x80) {
    *pHeader = 2;
    *pContent = l;
    return true;
  }
  const size_t n = l & 0x7F;
  if (n == 0 || n > 3 || bytes.size() < 2 + n) return false;
  size_t len = 0;
  for (size_t i = 0; i < n; ++i) len = (len << 8) | bytes[2 + i];
  *pHeader = 2 + n;
  *pContent = len;
  return true;
}

// Expects a SEQUENCE (0x30) whose content is a zlib stream. Output larger than `limit` makes
// `uncompress` fail, and bytes after the SEQUENCE are ignored.
bool UnwrapInflate(std::span<const BYTE> wrapped, size_t limit, std::vector<BYTE>& out) {
  size_t hdr = 0, len = 0;
  if (wrapped.empty() || wrapped[0] != 0x30 || !ParseHeader(wrapped, &hdr, &len)) return false;
  if (len == 0 || hdr + len > wrapped.size()) return false;
  std::vector<BYTE> plain(limit);
  uLongf outLen = static_cast<uLongf>(limit);
  if (::uncompress(plain.data(), &outLen, wrapped.data() + hdr, static_cast<uLong>(len)) != Z_OK) return false;
  plain.resize(outLen);
  out = std::move(plain);
  return true;
}

// Inverse of `UnwrapInflate`: the zlib output is wrapped in a SEQUENCE header. Example: 300
// compressed bytes give 30 82 01 2C; 0x10000 or more is refused.
bool DeflateWrap(std::span<const BYTE> plain, std::vector<BYTE>& out) {
  uLongf zLen = ::compressBound(static_cast<uLong>(plain.size()));
  std::vector<BYTE> z(zLen);
  if (::compress2(z.data(), &zLen, plain.data(), static_cast<uLong>(plain.size()), Z_BEST_COMPRESSION) != Z_OK)
    return false;
  z.resize(zLen);
  std::vector<BYTE> w = {0x30};
  if (zLen < 0x80) {
    w.push_back(static_cast<BYTE>(zLen));
  } else if (zLen < 0x100) {
    w.insert(w.end(), {0x81, static_cast<BYTE>(zLen)});
  } else if (zLen < 0x10000) {
    w.insert(w.end(), {0x82, static_cast<BYTE>(zLen >> 8), static_cast<BYTE>(zLen)});
  } else {
    return false;
  }
  w.insert(w.end(), z.begin(), z.end());
  out = std::move(w);
  return true;
}

}  // namespace vexa::kernel::token
