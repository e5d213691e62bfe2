/*
 * Reads and writes the directory file, which holds either the directory encoding itself or a 0x30
 * element wrapping a zlib stream. Reading tries inflation first and falls back to taking the
 * file's bytes as the encoding. Writing either copies the encoding or compresses it with zlib and
 * wraps the stream. kMaxInflated and kMaxDirectory bound both directions, so a written file can
 * always be read back.
 */
#include "directory/file_wrap.h"

#include <zlib.h>

#include "directory/tlv.h"

namespace vexa::kernel::directory {

// The first element must be a non-empty 0x30, and any bytes after it are ignored. The output
// buffer is sized to maxOut before inflating, so a stream that would inflate further makes
// uncompress fail rather than truncate. out is replaced only on success.
bool InflateWrapped(std::span<const BYTE> bytes, std::size_t maxOut, std::vector<BYTE>& out) {
  const auto t = ParseTlv(bytes, 0);
  if (!t || t->tag != 0x30 || t->length == 0) return false;
  const auto content = ContentOf(bytes, *t);
  std::vector<BYTE> buf(maxOut);
  uLongf outLen = static_cast<uLongf>(buf.size());
  const uLong inLen = static_cast<uLong>(content.size());
  if (uncompress(buf.data(), &outLen, content.data(), inLen) != Z_OK) return false;
  buf.resize(outLen);
  out.swap(buf);
  return true;
}

// A plain directory encoding normally fails to inflate and so falls through to be taken whole. An
// inflated result is already bounded by kMaxInflated, so only the raw file is checked against
// kMaxDirectory.
WrapResult UnwrapDirectory(std::span<const BYTE> file, Unwrapped& out) {
  if (file.empty()) return WrapResult::Failed;
  std::vector<BYTE> inflated;
  if (InflateWrapped(file, kMaxInflated, inflated)) {
    out.encoding.swap(inflated);
    out.compressed = true;
    return WrapResult::Ok;
  }
  if (file.size() > kMaxDirectory) return WrapResult::TooLarge;
  out.encoding.assign(file.begin(), file.end());
  out.compressed = false;
  return WrapResult::Ok;
}

WrapResult WrapDirectory(std::span<const BYTE> encoding, bool compressed, std::vector<BYTE>& file) {
  if (encoding.size() > kMaxDirectory) return WrapResult::TooLarge;
  if (!compressed) {
    file.assign(encoding.begin(), encoding.end());
    return WrapResult::Ok;
  }
  // The compressed limit is the smaller one. For example, a 5000-octet encoding can be written
  // plain but is TooLarge when compressed.
  if (encoding.size() > kMaxInflated) return WrapResult::TooLarge;
  // compressBound gives the worst-case stream size. compress then sets len to the real size, which
  // the buffer is trimmed to.
  uLongf len = compressBound(static_cast<uLong>(encoding.size()));
  std::vector<BYTE> z(len);
  if (compress(z.data(), &len, encoding.data(), static_cast<uLong>(encoding.size())) != Z_OK)
    return WrapResult::Failed;
  z.resize(len);
  std::vector<BYTE> out;
  out.reserve(z.size() + 6);
  AppendElement(out, 0x30, z);
  file.swap(out);
  return WrapResult::Ok;
}

}  // namespace vexa::kernel::directory
