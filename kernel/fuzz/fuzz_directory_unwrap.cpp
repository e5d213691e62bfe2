// Fuzz target: reading a directory file (plain or a zlib stream in a SEQUENCE).
#include <cstddef>
#include <cstdint>
#include <span>

#include "directory/file_wrap.h"

using namespace vexa::kernel::directory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 16) return 0;
  Unwrapped u;
  if (UnwrapDirectory(std::span<const BYTE>(data, size), u) == WrapResult::Ok) {
    if (u.compressed && u.encoding.size() > kMaxInflated) __builtin_trap();
    if (u.encoding.size() > kMaxDirectory) __builtin_trap();
  }
  return 0;
}
