// Decoders of decrypted RSA blocks and the PSS encoder on arbitrary input:
// the first byte picks the hash and the key size, the rest is the block (or
// hash value and salt). Nothing may crash, and whatever decodes must be a part
// of the block.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vexa/crypto/rsa_pad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  using vexa::crypto::Hash;
  static const Hash kHashes[] = {Hash::kSha1, Hash::kSha224, Hash::kSha256, Hash::kSha384, Hash::kSha512, Hash::kMd5};
  const Hash h = kHashes[(data[0] & 7) % 6];
  const std::span<const uint8_t> block(data + 1, size - 1);
  if (auto m = vexa::crypto::UnpadPkcs1Type2(block)) {
    if (m->size() + 11 > block.size() || std::memcmp(m->data(), block.data() + block.size() - m->size(), m->size()))
      std::abort();
  }
  const std::size_t labelLen = block.empty() ? 0 : block[0] % 4;
  if (auto m = vexa::crypto::DecodeOaep(block, h, block.first(std::min(labelLen, block.size())))) {
    if (m->size() + 2 * vexa::crypto::HashLength(h) + 2 > block.size()) std::abort();
  }
  // PSS: a hash value from the input, a salt length and key size from the first byte.
  const std::size_t hLen = vexa::crypto::HashLength(h);
  if (block.size() >= hLen) {
    const std::size_t bits = 256 + ((data[0] >> 3) & 31) * 61;
    const std::size_t salt = block.size() - hLen;
    if (auto em = vexa::crypto::EncodePss(block.first(hLen), h, h, salt, bits, block.subspan(hLen))) {
      if (em->size() != (bits + 7) / 8 || em->back() != 0xbc) std::abort();
    }
  }
  return 0;
}
