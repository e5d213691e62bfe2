// The directory file's two forms: the directory encoding itself, or
// 30 L { zlib stream } whose stream inflates to the encoding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vexa/platform/wintypes.h"

namespace vexa::kernel::directory {

// A compressed directory inflates into at most this many octets.
inline constexpr std::size_t kMaxInflated = 4096;
// No directory encoding is longer than this.
inline constexpr std::size_t kMaxDirectory = 10000;

struct Unwrapped {
  std::vector<BYTE> encoding;  // the directory encoding
  bool compressed = false;     // the file held a zlib stream
};

enum class WrapResult { Ok, TooLarge, Failed };

// Reads a directory file: strips the outer element and inflates its content into
// at most kMaxInflated octets; when that fails the whole file is the directory.
// A file (or an inflated directory) longer than kMaxDirectory is TooLarge.
WrapResult UnwrapDirectory(std::span<const BYTE> file, Unwrapped& out);

// Builds the file for an encoding: compressed (zlib at the default level, in
// 30 L { stream }) when compressed is set. A compressed directory whose encoding
// would inflate beyond kMaxInflated is TooLarge (reading it back would fail), as
// is any encoding over kMaxDirectory.
WrapResult WrapDirectory(std::span<const BYTE> encoding, bool compressed, std::vector<BYTE>& file);

// Inflates the content of the element at the start of bytes into at most
// maxOut octets (certificate files use the same form). false on any failure.
bool InflateWrapped(std::span<const BYTE> bytes, std::size_t maxOut, std::vector<BYTE>& out);

}  // namespace vexa::kernel::directory
