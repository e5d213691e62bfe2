// RSA encodings computed next to a raw RSA private-key operation (the card's),
// and the public-key operations and digests done in software with OpenSSL.
//
// Byte strings are big-endian as on the wire (moduli, exponents, blocks,
// signatures). Decoding of a decrypted block is constant-time in its content:
// the position of the separator and every padding check take the same time
// whatever the block holds, and each decoder has one failure result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vexa/platform/export.h"
#include "vexa/platform/secure.h"

namespace vexa::crypto {

enum class Hash { kMd5, kSha1, kSha224, kSha256, kSha384, kSha512 };

// The digest's output length in bytes.
VEXA_API std::size_t HashLength(Hash h) noexcept;

// The DER DigestInfo of a hash value (the hash's length is not checked).
VEXA_API std::vector<std::uint8_t> DigestInfo(Hash h, std::span<const std::uint8_t> hash);

// A running digest. Copyable (the copy continues independently).
class VEXA_API Digest {
 public:
  explicit Digest(Hash h);
  Digest(const Digest& other);
  Digest& operator=(const Digest& other);
  ~Digest();
  Hash Type() const noexcept { return m_hash; }
  // false when OpenSSL failed.
  bool Update(std::span<const std::uint8_t> data);
  // The value; the digest cannot be used afterwards. Empty when OpenSSL failed.
  std::vector<std::uint8_t> Final();
  // One-shot digest of data.
  static std::vector<std::uint8_t> Of(Hash h, std::span<const std::uint8_t> data);

 private:
  struct Ctx;
  Hash m_hash;
  std::unique_ptr<Ctx> m_ctx;
};

// EMSA-PSS encoding of the hash value mHash (hash h) with MGF1 over mgf and a
// salt of saltLen bytes (random, or the given salt when it is not empty), for a
// key of modBits bits. The result is padded to the key's byte length (a leading
// zero byte when modBits - 1 is a multiple of 8), ready for the raw private-key
// operation. nullopt when the lengths do not fit the key (mHash not of the
// hash's length, the key too small for hash and salt).
VEXA_API std::optional<std::vector<std::uint8_t>> EncodePss(std::span<const std::uint8_t> mHash, Hash h, Hash mgf,
                                                            std::size_t saltLen, std::size_t modBits,
                                                            std::span<const std::uint8_t> salt = {});

// The message of a PKCS #1 v1.5 encryption block (00 02, at least eight
// non-zero padding bytes, 00, message) of the key's byte length. nullopt for
// any fault, in constant time over the block.
VEXA_API std::optional<SecureBytes> UnpadPkcs1Type2(std::span<const std::uint8_t> block);

// The message of an OAEP block (EME-OAEP, MGF1 over the same hash) of the
// key's byte length with the given label. nullopt for any fault, in constant
// time over the block.
VEXA_API std::optional<SecureBytes> DecodeOaep(std::span<const std::uint8_t> block, Hash h,
                                               std::span<const std::uint8_t> label);

// Public-key operations over a key given as modulus and public exponent.
enum class PublicPadding {
  kNone,   // raw: the input must be the key's byte length (encrypt, recover)
  kPkcs1,  // PKCS #1 v1.5 (encryption block type 2, signature block type 1)
  kOaep,   // encryption only: OAEP with hash and label
  kPss,    // verification only: PSS with hash, MGF1 hash and salt length
};
struct PublicParams {
  PublicPadding padding = PublicPadding::kPkcs1;
  Hash hash = Hash::kSha1;
  Hash mgf = Hash::kSha1;
  std::size_t saltLen = 0;
  std::span<const std::uint8_t> label;
};

// Encrypts data (kNone, kPkcs1, kOaep). nullopt when the data do not fit or
// OpenSSL fails.
VEXA_API std::optional<std::vector<std::uint8_t>> PublicEncrypt(std::span<const std::uint8_t> modulus,
                                                                std::span<const std::uint8_t> exponent,
                                                                const PublicParams& p,
                                                                std::span<const std::uint8_t> data);

// Verifies a signature over tbs: kPkcs1 (tbs is the whole signed block
// content, a DigestInfo or anything else, compared exactly), kNone (tbs is the
// whole block, compared exactly after left-padding it with zeros to the key's
// length), kPss (tbs is the hash value). The signature must be the key's byte
// length. false for any mismatch or fault.
VEXA_API bool PublicVerify(std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> exponent,
                           const PublicParams& p, std::span<const std::uint8_t> tbs,
                           std::span<const std::uint8_t> signature);

// Recovers the signed data of a signature (kPkcs1: the content of block type
// 1; kNone: the whole block). nullopt for a signature that is not the key's
// byte length or does not recover.
VEXA_API std::optional<std::vector<std::uint8_t>> PublicRecover(std::span<const std::uint8_t> modulus,
                                                                std::span<const std::uint8_t> exponent,
                                                                const PublicParams& p,
                                                                std::span<const std::uint8_t> signature);

// The number of significant bits of a big-endian modulus (leading zero bytes ignored).
VEXA_API std::size_t ModulusBits(std::span<const std::uint8_t> modulus) noexcept;

}  // namespace vexa::crypto
