// RSA encodings next to a raw private-key operation, public-key operations and
// digests with OpenSSL (see rsa_pad.h).
#include "vexa/crypto/rsa_pad.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

namespace vexa::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// Maps the Hash enum to OpenSSL's digest. Any value outside the six cases gives nullptr, and the
// OpenSSL calls that later receive it then fail.
const EVP_MD* Md(Hash h) noexcept {
  switch (h) {
    case Hash::kMd5:
      return EVP_md5();
    case Hash::kSha1:
      return EVP_sha1();
    case Hash::kSha224:
      return EVP_sha224();
    case Hash::kSha256:
      return EVP_sha256();
    case Hash::kSha384:
      return EVP_sha384();
    case Hash::kSha512:
      return EVP_sha512();
  }
  return nullptr;
}

// Constant-time helpers over size_t masks (all ones or zero).
std::size_t MaskZero(std::size_t x) noexcept {
  // All ones when x == 0: the top bit of (~x & (x - 1)) is set only then.
  return std::size_t{0} - ((~x & (x - 1)) >> (sizeof(std::size_t) * 8 - 1));
}
// a ^ b is zero only when the two are equal, so the mask is all ones exactly for equal values; the
// bytes are compared without a branch.
std::size_t MaskEq(std::size_t a, std::size_t b) noexcept { return MaskZero(a ^ b); }
// a - b wraps to a huge value with its top bit set when a < b; that bit is spread to all ones and
// inverted. For example, MaskGe(9, 10) wraps, finds the top bit set and gives 0.
std::size_t MaskGe(std::size_t a, std::size_t b) noexcept {
  // All ones when a >= b (both well below the top bit here).
  return ~(std::size_t{0} - ((a - b) >> (sizeof(std::size_t) * 8 - 1)));
}
// Takes a where the mask is all ones and b where it is zero, so the choice never depends on a
// branch.
std::size_t Select(std::size_t mask, std::size_t a, std::size_t b) noexcept { return (mask & a) | (~mask & b); }

// MGF1 of seed over h, len bytes, XORed into out.
bool Mgf1Xor(Hash h, View seed, std::uint8_t* out, std::size_t len) {
  const EVP_MD* md = Md(h);
  const std::size_t hLen = HashLength(h);
  SecureBytes buf(seed.begin(), seed.end());
  // Four bytes after the seed are reserved for the counter, which is rewritten on every round.
  buf.resize(seed.size() + 4);
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  // Each round hashes seed || counter (big-endian) and XORs up to hLen bytes into out. For
  // example, len 95 with SHA-256 (hLen 32) uses counters 0, 1 and 2, and the last round uses 31
  // bytes.
  for (std::uint32_t counter = 0, done = 0; done < len; ++counter) {
    buf[seed.size()] = static_cast<std::uint8_t>(counter >> 24);
    buf[seed.size() + 1] = static_cast<std::uint8_t>(counter >> 16);
    buf[seed.size() + 2] = static_cast<std::uint8_t>(counter >> 8);
    buf[seed.size() + 3] = static_cast<std::uint8_t>(counter);
    unsigned int n = 0;
    // A null digest from Md, or an output length other than HashLength, fails the whole mask; out
    // may already be partly XORed at that point.
    if (EVP_Digest(buf.data(), buf.size(), digest, &n, md, nullptr) != 1 || n != hLen) {
      // The digest buffer holds mask bytes, so it is wiped on both exits.
      OPENSSL_cleanse(digest, sizeof digest);
      return false;
    }
    for (std::size_t i = 0; i < hLen && done < len; ++i, ++done) out[done] ^= digest[i];
  }
  OPENSSL_cleanse(digest, sizeof digest);
  return true;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Builds an RSA public key from big-endian n and e through an OSSL_PARAM set. It returns null for
// empty input or when any step fails.
Pkey PublicKey(View modulus, View exponent) {
  if (modulus.empty() || exponent.empty()) return nullptr;
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  // The chain stops at the first failed step, and key is still null in that case; if only
  // EVP_PKEY_fromdata fails, key is reset to null.
  if (n != nullptr && e != nullptr && bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  // Everything except the key is freed on every path; the OpenSSL free functions accept null for
  // steps that never ran.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return Pkey(key);
}

// Byte length of the modulus with leading zero bytes ignored. For example, 257 bytes starting 00
// C0 give 2048 bits and therefore 256 bytes.
std::size_t KeyBytes(View modulus) noexcept { return (ModulusBits(modulus) + 7) / 8; }

}  // namespace

// Output sizes of the digests in bytes, or 0 for a value outside the enum.
std::size_t HashLength(Hash h) noexcept {
  switch (h) {
    case Hash::kMd5:
      return 16;
    case Hash::kSha1:
      return 20;
    case Hash::kSha224:
      return 28;
    case Hash::kSha256:
      return 32;
    case Hash::kSha384:
      return 48;
    case Hash::kSha512:
      return 64;
  }
  return 0;
}

// Puts the fixed DER prefix for h in front of hash. An unknown h leaves the prefix empty, so the
// hash comes back alone.
Bytes DigestInfo(Hash h, View hash) {
  static const std::uint8_t kMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                      0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
  static const std::uint8_t kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                       0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  // SHA-2: 30 L 30 0d 06 09 60 86 48 01 65 03 04 02 id 05 00 04 n.
  auto sha2 = [](std::uint8_t id, std::uint8_t n) {
    // The second byte is the outer length: the 17 prefix bytes that follow it plus the n hash
    // bytes, so SHA-256 gets 49.
    return Bytes{0x30, static_cast<std::uint8_t>(n + 17),
                 0x30, 0x0d,
                 0x06, 0x09,
                 0x60, 0x86,
                 0x48, 0x01,
                 0x65, 0x03,
                 0x04, 0x02,
                 id,   0x05,
                 0x00, 0x04,
                 n};
  };
  Bytes out;
  switch (h) {
    case Hash::kMd5:
      out.assign(std::begin(kMd5), std::end(kMd5));
      break;
    case Hash::kSha1:
      out.assign(std::begin(kSha1), std::end(kSha1));
      break;
    case Hash::kSha224:
      out = sha2(0x04, 28);
      break;
    case Hash::kSha256:
      out = sha2(0x01, 32);
      break;
    case Hash::kSha384:
      out = sha2(0x02, 48);
      break;
    case Hash::kSha512:
      out = sha2(0x03, 64);
      break;
  }
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

// Owns the EVP context. ok is false when allocation or init failed, after any failed update and
// after Final; a digest in that state answers every call with failure.
struct Digest::Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

// Md(h) is null for an unknown value, which makes the init fail and leaves ok false.
Digest::Digest(Hash h) : m_hash(h), m_ctx(std::make_unique<Ctx>()) {
  m_ctx->ok = m_ctx->ctx != nullptr && EVP_DigestInit_ex(m_ctx->ctx, Md(h), nullptr) == 1;
}
// Clones the running hash state so that both copies can continue on their own. Copying a finished
// or failed digest gives another unusable one.
Digest::Digest(const Digest& other) : m_hash(other.m_hash), m_ctx(std::make_unique<Ctx>()) {
  m_ctx->ok = other.m_ctx->ok && m_ctx->ctx != nullptr && EVP_MD_CTX_copy_ex(m_ctx->ctx, other.m_ctx->ctx) == 1;
}
// Copy-and-swap: the new state is fully built before this object changes.
Digest& Digest::operator=(const Digest& other) {
  if (this != &other) {
    Digest copy(other);
    std::swap(m_hash, copy.m_hash);
    std::swap(m_ctx, copy.m_ctx);
  }
  return *this;
}
Digest::~Digest() = default;

bool Digest::Update(View data) {
  if (!m_ctx->ok) return false;
  // Empty input skips OpenSSL and keeps ok true.
  if (!data.empty() && EVP_DigestUpdate(m_ctx->ctx, data.data(), data.size()) != 1) m_ctx->ok = false;
  return m_ctx->ok;
}

// Single use: ok is cleared before finalizing, so a second Final or any later Update fails.
Bytes Digest::Final() {
  if (!m_ctx->ok) return {};
  // The buffer is sized for the largest digest and then trimmed to n.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  m_ctx->ok = false;
  if (EVP_DigestFinal_ex(m_ctx->ctx, out.data(), &n) != 1) return {};
  out.resize(n);
  return out;
}

// One-shot digest. Empty data still gives the digest of the empty message; the result is empty on
// failure.
Bytes Digest::Of(Hash h, View data) {
  Digest d(h);
  if (!d.Update(data)) return {};
  return d.Final();
}

// Counts the significant bits of a big-endian number: it skips zero bytes, then drops one bit for
// each leading zero of the first nonzero byte. For example, 00 01 FF FF gives 3 bytes, which is 24
// bits, minus 7 for the top byte 0x01, so 17 bits. An empty or all-zero input gives 0.
std::size_t ModulusBits(View modulus) noexcept {
  std::size_t i = 0;
  while (i < modulus.size() && modulus[i] == 0) ++i;
  if (i == modulus.size()) return 0;
  std::size_t bits = (modulus.size() - i) * 8;
  // The loop ends because top is nonzero at this point.
  for (std::uint8_t top = modulus[i]; (top & 0x80) == 0; top = static_cast<std::uint8_t>(top << 1)) --bits;
  return bits;
}

// EMSA-PSS encoding of mHash into an emLen-byte block with its top bits cleared, then left-padded
// to the modulus byte length. A salt that is given must be exactly saltLen bytes; an empty salt
// with saltLen > 0 draws random bytes.
std::optional<Bytes> EncodePss(View mHash, Hash h, Hash mgf, std::size_t saltLen, std::size_t modBits, View salt) {
  const std::size_t hLen = HashLength(h);
  if (mHash.size() != hLen || modBits < 2) return std::nullopt;
  if (!salt.empty() && salt.size() != saltLen) return std::nullopt;
  // Example: a 2048-bit modulus, SHA-256 and a 32-byte salt give emBits 2047 and emLen 256, which
  // must be at least 32 + 32 + 2 = 66.
  const std::size_t emBits = modBits - 1;
  const std::size_t emLen = (emBits + 7) / 8;
  if (emLen < hLen + saltLen + 2) return std::nullopt;
  Bytes s(saltLen);
  if (!salt.empty())
    std::copy(salt.begin(), salt.end(), s.begin());
  else if (saltLen > 0 && RAND_bytes(s.data(), static_cast<int>(saltLen)) != 1)
    return std::nullopt;
  // H = Hash(00 x8 || mHash || salt)
  Digest d(h);
  const std::uint8_t zeros[8] = {};
  if (!d.Update(zeros) || !d.Update(mHash) || !d.Update(s)) return std::nullopt;
  const Bytes H = d.Final();
  if (H.size() != hLen) return std::nullopt;
  // DB is zero padding || 01 || salt and fills the first dbLen bytes. In the example, dbLen is
  // 223, the 01 lands at 190 and the salt fills 191 to 222.
  const std::size_t dbLen = emLen - hLen - 1;
  Bytes em(emLen, 0);
  em[dbLen - saltLen - 1] = 0x01;
  std::copy(s.begin(), s.end(), em.begin() + static_cast<std::ptrdiff_t>(dbLen - saltLen));
  // Masks DB only; H is copied in afterwards, so it stays in the clear.
  if (!Mgf1Xor(mgf, H, em.data(), dbLen)) return std::nullopt;
  // Clears the top 8*emLen - emBits bits. In the example that is 8*256 - 2047 = 1 bit, so the mask
  // is 0x7F.
  em[0] &= static_cast<std::uint8_t>(0xFF >> (8 * emLen - emBits));
  std::copy(H.begin(), H.end(), em.begin() + static_cast<std::ptrdiff_t>(dbLen));
  em[emLen - 1] = 0xbc;
  const std::size_t k = (modBits + 7) / 8;
  // When modBits is one more than a multiple of 8, for example 2049, emLen is 256 but the modulus
  // needs 257 bytes, so one zero is prepended.
  if (k > emLen) em.insert(em.begin(), k - emLen, 0);
  return em;
}

// Removes PKCS#1 v1.5 type 2 padding without branching on the block's bytes until the final
// verdict. The loop always scans the whole block and records the first zero after the two header
// bytes.
std::optional<SecureBytes> UnpadPkcs1Type2(View block) {
  const std::size_t k = block.size();
  if (k < 11) return std::nullopt;
  std::size_t good = MaskEq(block[0], 0) & MaskEq(block[1], 2);
  std::size_t found = 0, index = 0;
  for (std::size_t i = 2; i < k; ++i) {
    const std::size_t zero = MaskEq(block[i], 0);
    // index keeps only the first zero, because once found is all ones the later zeros are ignored.
    index = Select(zero & ~found, i, index);
    found |= zero;
  }
  // A first zero at index 10 or later means bytes 2 to 9 are all nonzero. With k = 128, a zero at
  // 10 returns 117 bytes, while a zero at 9 is rejected.
  good &= found & MaskGe(index, 10);  // at least eight padding bytes
  if (good == 0) return std::nullopt;
  // A zero in the last byte yields an empty message.
  return SecureBytes(block.begin() + static_cast<std::ptrdiff_t>(index + 1), block.end());
}

// OAEP decoding of a k-byte block. The seed is unmasked with MGF1(maskedDB) and then DB with
// MGF1(seed). The block is accepted only if its first byte is zero, the label hash matches and a
// 01 follows zero padding. The same hash serves the label and MGF1.
std::optional<SecureBytes> DecodeOaep(View block, Hash h, View label) {
  const std::size_t hLen = HashLength(h);
  const std::size_t k = block.size();
  // The block needs room for 00, the seed, the label hash and the 01 separator; with SHA-256 that
  // is at least 66 bytes.
  if (k < 2 * hLen + 2) return std::nullopt;
  const Bytes lHash = Digest::Of(h, label);
  if (lHash.size() != hLen) return std::nullopt;
  // Works on a copy, so the caller's block is never unmasked in place.
  SecureBytes em(block.begin(), block.end());
  std::uint8_t* seed = em.data() + 1;
  std::uint8_t* db = em.data() + 1 + hLen;
  const std::size_t dbLen = k - hLen - 1;
  // The order matters: the seed mask is derived from the still-masked DB, so DB must be unmasked
  // second.
  if (!Mgf1Xor(h, View(db, dbLen), seed, hLen) || !Mgf1Xor(h, View(seed, hLen), db, dbLen)) return std::nullopt;
  // CRYPTO_memcmp compares in constant time; a match gives 0, which MaskZero turns into all ones.
  std::size_t good = MaskEq(em[0], 0) & MaskZero(static_cast<std::size_t>(CRYPTO_memcmp(db, lHash.data(), hLen) != 0));
  std::size_t found = 0, index = 0, bad = 0;
  for (std::size_t i = hLen; i < dbLen; ++i) {
    const std::size_t one = MaskEq(db[i], 1), zero = MaskEq(db[i], 0);
    index = Select(one & ~found, i, index);
    // Any byte other than 00 or 01 before the separator marks the block bad; the bytes after the
    // separator are the message and are not checked.
    bad |= ~found & ~one & ~zero;
    found |= one;
  }
  good &= found & ~bad;
  if (good == 0) return std::nullopt;
  // The message starts right after the first 01.
  return SecureBytes(db + index + 1, db + dbLen);
}

// Public-key encryption with the chosen padding. The output is always left-padded to the modulus
// byte length k, and kPss is refused.
std::optional<Bytes> PublicEncrypt(View modulus, View exponent, const PublicParams& p, View data) {
  Pkey key = PublicKey(modulus, exponent);
  if (!key) return std::nullopt;
  const std::size_t k = KeyBytes(modulus);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1) return std::nullopt;
  Bytes in(data.begin(), data.end());
  switch (p.padding) {
    case PublicPadding::kNone:
      // Raw RSA takes exactly k input bytes, so shorter data is left-padded with zeros. For
      // example, 200 bytes under a 256-byte key get 56 zeros in front.
      if (data.size() > k) return std::nullopt;
      in.insert(in.begin(), k - data.size(), 0);
      if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) return std::nullopt;
      break;
    case PublicPadding::kPkcs1:
      // PKCS#1 v1.5 needs 11 bytes of overhead, so a 256-byte key carries at most 245 bytes.
      if (k < 11 || data.size() > k - 11) return std::nullopt;
      if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return std::nullopt;
      break;
    case PublicPadding::kOaep: {
      if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
          EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), Md(p.hash)) != 1 ||
          EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), Md(p.mgf)) != 1)
        return std::nullopt;
      // An empty label sets nothing. set0 takes ownership of the label on success, so a copy is
      // handed over and freed here only on failure.
      if (!p.label.empty()) {
        void* copy = OPENSSL_memdup(p.label.data(), p.label.size());
        if (copy == nullptr) return std::nullopt;
        if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(p.label.size())) != 1) {
          OPENSSL_free(copy);
          return std::nullopt;
        }
      }
      break;
    }
    case PublicPadding::kPss:
      return std::nullopt;
  }
  std::size_t n = 0;
  // An empty message still needs a valid pointer.
  static const std::uint8_t kNothing = 0;
  const std::uint8_t* inData = in.empty() ? &kNothing : in.data();
  // The first call only reports the output size; the second call writes the output.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, inData, in.size()) != 1) return std::nullopt;
  Bytes out(n);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, inData, in.size()) != 1) return std::nullopt;
  out.resize(n);
  // Pads a short result back up to k.
  if (out.size() < k) out.insert(out.begin(), k - out.size(), 0);
  return out;
}

// Recovers the content a signature carries under the public key, for raw or PKCS#1 v1.5 padding
// only. The signature must be exactly k bytes.
std::optional<Bytes> PublicRecover(View modulus, View exponent, const PublicParams& p, View signature) {
  if (p.padding != PublicPadding::kNone && p.padding != PublicPadding::kPkcs1) return std::nullopt;
  Pkey key = PublicKey(modulus, exponent);
  if (!key || signature.size() != KeyBytes(modulus)) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), p.padding == PublicPadding::kNone ? RSA_NO_PADDING : RSA_PKCS1_PADDING) !=
          1)
    return std::nullopt;
  std::size_t n = 0;
  if (EVP_PKEY_verify_recover(ctx.get(), nullptr, &n, signature.data(), signature.size()) != 1) return std::nullopt;
  Bytes out(n);
  if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &n, signature.data(), signature.size()) != 1) return std::nullopt;
  out.resize(n);
  return out;
}

// Verifies a signature against tbs. Raw padding compares the recovered block with tbs left-padded
// by zeros; with k = 256 and a 32-byte tbs, 224 zeros are expected before tbs. PSS needs tbs to be
// the digest itself and takes the hash, the MGF1 hash and the salt length from p.
bool PublicVerify(View modulus, View exponent, const PublicParams& p, View tbs, View signature) {
  const std::size_t k = KeyBytes(modulus);
  if (k == 0 || signature.size() != k) return false;
  if (p.padding == PublicPadding::kNone) {
    if (tbs.size() > k) return false;
    const auto block = PublicRecover(modulus, exponent, p, signature);
    if (!block) return false;
    Bytes expected(k - tbs.size(), 0);
    expected.insert(expected.end(), tbs.begin(), tbs.end());
    Bytes got(*block);
    // The recovered block can come back shorter than k; padding it lets the comparison ignore
    // length differences.
    if (got.size() < k) got.insert(got.begin(), k - got.size(), 0);
    return got == expected;
  }
  if (p.padding != PublicPadding::kPkcs1 && p.padding != PublicPadding::kPss) return false;
  Pkey key = PublicKey(modulus, exponent);
  if (!key) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  if (p.padding == PublicPadding::kPkcs1) {
    // No digest named: OpenSSL compares the whole recovered content with tbs.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return false;
  } else {
    if (tbs.size() != HashLength(p.hash)) return false;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), Md(p.hash)) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), Md(p.mgf)) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(p.saltLen)) != 1)
      return false;
  }
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), tbs.data(), tbs.size()) == 1;
}

}  // namespace vexa::crypto
