// Fuzz target: attribute blobs of both forms; a decoded list encodes and decodes
// back to itself.
#include <cstddef>
#include <cstdint>
#include <span>

#include "directory/attributes.h"

using namespace vexa::kernel::directory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 16) return 0;
  const std::span<const BYTE> in(data, size);
  AttributeList l;
  if (DecodeAttributesV2(in, l) == AttrResult::Ok) {
    AttributeList back;
    if (DecodeAttributesV2(EncodeAttributesV2(l), back) != AttrResult::Ok || back != l) __builtin_trap();
  }
  AttributeList l1;
  (void)DecodeAttributesV1(in, l1);
  return 0;
}
