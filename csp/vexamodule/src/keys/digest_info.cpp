/*
 * Looks up each CryptoAPI hash algorithm in one table of hash length and the bytes placed before
 * the hash value, so HashValueLength and MakeDigestInfo accept the same algorithms and lengths.
 * MakeDigestInfo checks the value's length against the entry and returns the entry's bytes
 * followed by the value. CardDigestCode is a separate switch and does not read the table.
 */
#include "keys/digest_info.h"

#include <array>

namespace vexa::csp::keys {
namespace {

struct DigestPrefix {
  ALG_ID algId;
  std::size_t hashLen;
  std::span<const BYTE> prefix;  // everything before the hash value
};

constexpr std::array<BYTE, 18> kMd2{0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                    0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
constexpr std::array<BYTE, 18> kMd5{0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                    0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr std::array<BYTE, 15> kSha1{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                     0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr std::array<BYTE, 19> kSha256{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::array<BYTE, 19> kSha384{0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::array<BYTE, 19> kSha512{0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// CALG_SSL3_SHAMD5 has an empty prefix, so its result is the 36-byte value unchanged; an algorithm
// missing here gets length 0 and NTE_BAD_ALGID.
const DigestPrefix kPrefixes[] = {
    {CALG_MD2, 16, kMd2},         {CALG_MD5, 16, kMd5},         {CALG_SHA1, 20, kSha1},
    {CALG_SHA_256, 32, kSha256},  {CALG_SHA_384, 48, kSha384},  {CALG_SHA_512, 64, kSha512},
    {CALG_SSL3_SHAMD5, 36, {}},
};

// A linear scan that returns the first match, or nullptr when the algorithm is not in the table.
const DigestPrefix* Find(ALG_ID algId) noexcept {
  for (const auto& p : kPrefixes)
    if (p.algId == algId) return &p;
  return nullptr;
}

}  // namespace

std::size_t HashValueLength(ALG_ID algId) noexcept {
  const DigestPrefix* p = Find(algId);
  return p == nullptr ? 0 : p->hashLen;
}

// Covers fewer algorithms than kPrefixes: CALG_SHA_256, CALG_SHA_384 and CALG_SHA_512 have
// prefixes there but give 0 here.
BYTE CardDigestCode(ALG_ID algId) noexcept {
  switch (algId) {
    case CALG_SHA1: return 1;
    case CALG_MD5: return 2;
    case CALG_MD2: return 4;
    default: return 0;
  }
}

DWORD MakeDigestInfo(ALG_ID algId, std::span<const BYTE> hash, std::vector<BYTE>& out) {
  const DigestPrefix* p = Find(algId);
  if (p == nullptr) return NTE_BAD_ALGID;
  // With CALG_SHA1, only a 20-byte value passes, and the result is 15 + 20 = 35 bytes; a 32-byte
  // value is NTE_BAD_HASH.
  if (hash.size() != p->hashLen) return NTE_BAD_HASH;
  // The result is built locally and moved into out at the end, so out is untouched on either
  // error.
  std::vector<BYTE> v;
  v.reserve(p->prefix.size() + hash.size());
  v.insert(v.end(), p->prefix.begin(), p->prefix.end());
  v.insert(v.end(), hash.begin(), hash.end());
  out = std::move(v);
  return 0;
}

}  // namespace vexa::csp::keys
