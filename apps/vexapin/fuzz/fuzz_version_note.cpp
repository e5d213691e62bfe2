// The version-note reader on arbitrary file bytes: it answers a version or
// nothing, and never reads outside the data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "versions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  const auto v = vexapin::ParseVersionNote(bytes);
  if (v) (void)v->Text();
  return 0;
}
