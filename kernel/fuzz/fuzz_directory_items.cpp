// Fuzz target: the keyed item lookup and the engine's encoder's readers. The
// first octet picks the key.
#include <cstddef>
#include <cstdint>
#include <span>

#include "directory/tlv.h"
#include "vexa/kernel/asn1.h"

using namespace vexa::kernel::directory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1u << 16) return 0;
  const BYTE key = data[0];
  const std::span<const BYTE> in(data + 1, size - 1);
  if (auto v = FindItem(in, key)) {
    if (v->data() < in.data() || v->data() + v->size() > in.data() + in.size()) __builtin_trap();
  }
  (void)SplitElements(in);
  CAsn1 a(in.data(), static_cast<DWORD>(in.size()));
  int n = 0;
  while (auto s = a.ReadSeq()) {
    BYTE_STREAM k, val;
    (void)a.GetOIDValue(&k, &val);
    (void)a.GetOIDTag();
    (void)a.IsOID(&key, 1);
    if (++n > 100000) break;
  }
  return 0;
}
