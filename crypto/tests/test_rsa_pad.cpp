// RSA encodings for a raw private-key operation (PSS encoding, PKCS #1 v1.5
// and OAEP decoding of decrypted blocks) and the software public-key
// operations, each judged by OpenSSL with keys made here.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>
#include <string>

#include "vexa/crypto/rsa_pad.h"

namespace {

using vexa::crypto::Hash;
using vexa::crypto::PublicPadding;
using vexa::crypto::PublicParams;
using Bytes = std::vector<std::uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

const EVP_MD* Md(Hash h) {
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

// A key pair made by OpenSSL (one per size for the whole run).
struct Key {
  Pkey pkey;
  Bytes n, e;
  std::size_t k = 0;

  static const Key& Of(unsigned bits) {
    static std::map<unsigned, std::unique_ptr<Key>> keys;
    auto& slot = keys[bits];
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->pkey.reset(EVP_RSA_gen(bits));
      EXPECT_TRUE(slot->pkey);
      slot->n = Param(slot->pkey.get(), OSSL_PKEY_PARAM_RSA_N);
      slot->e = Param(slot->pkey.get(), OSSL_PKEY_PARAM_RSA_E);
      slot->k = (bits + 7) / 8;
    }
    return *slot;
  }
  static Bytes Param(EVP_PKEY* p, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(p, name, &bn), 1);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
  }
  // The raw private-key operation, as the card computes it.
  Bytes Raw(const Bytes& block) const {
    Ctx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
    std::size_t len = k;
    Bytes out(k);
    EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &len, block.data(), block.size()), 1);
    out.resize(len);
    if (out.size() < k) out.insert(out.begin(), k - out.size(), 0);
    return out;
  }
  // OpenSSL's own encryption (padding and, for OAEP, hash and label).
  Bytes Encrypt(int padding, const Bytes& msg, Hash h = Hash::kSha1, const std::string& label = "") const {
    Ctx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding), 1);
    if (padding == RSA_PKCS1_OAEP_PADDING) {
      EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), Md(h)), 1);
      EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), Md(h)), 1);
      if (!label.empty()) {
        EXPECT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), OPENSSL_memdup(label.data(), label.size()),
                                                   static_cast<int>(label.size())),
                  1);
      }
    }
    std::size_t len = k;
    Bytes out(k);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, msg.data(), msg.size()), 1);
    out.resize(len);
    return out;
  }
  // OpenSSL's private decryption of a ciphertext (nullopt when it refuses).
  std::optional<Bytes> Decrypt(int padding, const Bytes& c, Hash h = Hash::kSha1) const {
    Ctx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding), 1);
    if (padding == RSA_PKCS1_OAEP_PADDING) {
      EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), Md(h)), 1);
      EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), Md(h)), 1);
    }
    std::size_t len = k;
    Bytes out(k);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, c.data(), c.size()) != 1) return std::nullopt;
    out.resize(len);
    return out;
  }
  // OpenSSL's verdict on a PSS signature over a hash value.
  bool VerifyPss(const Bytes& mHash, Hash h, Hash mgf, int saltLen, const Bytes& sig) const {
    Ctx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), Md(h)), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), Md(mgf)), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltLen), 1);
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), mHash.data(), mHash.size()) == 1;
  }
  // OpenSSL's verdict on a PKCS #1 v1.5 signature of a message with digest h.
  bool VerifyMessage(const Bytes& msg, Hash h, const Bytes& sig) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(md, nullptr, Md(h), nullptr, pkey.get()) == 1 &&
              EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  }
};

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

const Hash kAllHashes[] = {Hash::kSha1, Hash::kSha224, Hash::kSha256, Hash::kSha384, Hash::kSha512};

TEST(RsaPad, DigestsAndDigestInfoMatchOpenssl) {
  const Key& key = Key::Of(2048);
  const Bytes msg = Pattern(300, 3);
  for (Hash h : kAllHashes) {
    SCOPED_TRACE(static_cast<int>(h));
    // One-shot and in pieces give OpenSSL's digest.
    Bytes want(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(msg.data(), msg.size(), want.data(), &len, Md(h), nullptr), 1);
    want.resize(len);
    EXPECT_EQ(vexa::crypto::Digest::Of(h, msg), want);
    EXPECT_EQ(vexa::crypto::HashLength(h), want.size());
    vexa::crypto::Digest d(h);
    ASSERT_TRUE(d.Update(std::span(msg).first(100)));
    vexa::crypto::Digest copy(d);  // continues independently
    ASSERT_TRUE(d.Update(std::span(msg).subspan(100)));
    EXPECT_EQ(d.Final(), want);
    ASSERT_TRUE(copy.Update(std::span(msg).subspan(100)));
    EXPECT_EQ(copy.Final(), want);
    // A PKCS #1 block over our DigestInfo is OpenSSL's signature of the message.
    const Bytes info = vexa::crypto::DigestInfo(h, want);
    Bytes block(key.k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[key.k - info.size() - 1] = 0x00;
    std::copy(info.begin(), info.end(), block.end() - static_cast<std::ptrdiff_t>(info.size()));
    const Bytes sig = key.Raw(block);
    EXPECT_TRUE(key.VerifyMessage(msg, h, sig));
    // and our exact verification accepts exactly that DigestInfo.
    const PublicParams pkcs1{};
    EXPECT_TRUE(vexa::crypto::PublicVerify(key.n, key.e, pkcs1, info, sig));
  }
}

TEST(RsaPad, PssEncodingVerifiesWithOpenssl) {
  struct Case {
    unsigned bits;
    Hash h, mgf;
    bool saltIsHash;  // salt of the hash's length, else empty
  };
  const Case cases[] = {
      {1024, Hash::kSha1, Hash::kSha1, true},      {1024, Hash::kSha256, Hash::kSha256, true},
      {1024, Hash::kSha512, Hash::kSha512, false}, {1025, Hash::kSha256, Hash::kSha256, true},
      {1025, Hash::kSha1, Hash::kSha256, false},   {2048, Hash::kSha224, Hash::kSha224, true},
      {2048, Hash::kSha384, Hash::kSha1, true},    {2048, Hash::kSha512, Hash::kSha512, true},
      {2047, Hash::kSha256, Hash::kSha256, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, hash " + std::to_string(static_cast<int>(c.h)));
    const Key& key = Key::Of(c.bits);
    const Bytes mHash = vexa::crypto::Digest::Of(c.h, Pattern(50, 9));
    const std::size_t salt = c.saltIsHash ? vexa::crypto::HashLength(c.h) : 0;
    const auto em = vexa::crypto::EncodePss(mHash, c.h, c.mgf, salt, c.bits);
    ASSERT_TRUE(em);
    ASSERT_EQ(em->size(), key.k);
    const Bytes sig = key.Raw(*em);
    EXPECT_TRUE(key.VerifyPss(mHash, c.h, c.mgf, static_cast<int>(salt), sig));
    const PublicParams pss{PublicPadding::kPss, c.h, c.mgf, salt, {}};
    EXPECT_TRUE(vexa::crypto::PublicVerify(key.n, key.e, pss, mHash, sig));
    // Another hash value, or another salt length, does not verify.
    Bytes other = mHash;
    other[0] ^= 1;
    EXPECT_FALSE(vexa::crypto::PublicVerify(key.n, key.e, pss, other, sig));
    const PublicParams wrongSalt{PublicPadding::kPss, c.h, c.mgf, salt + 1, {}};
    EXPECT_FALSE(vexa::crypto::PublicVerify(key.n, key.e, wrongSalt, mHash, sig));
  }
  // Lengths that cannot fit: a hash value of the wrong length, salt too long.
  EXPECT_FALSE(vexa::crypto::EncodePss(Bytes(19), Hash::kSha1, Hash::kSha1, 20, 1024));
  EXPECT_FALSE(vexa::crypto::EncodePss(Bytes(64), Hash::kSha512, Hash::kSha512, 64, 1024));
  EXPECT_TRUE(vexa::crypto::EncodePss(Bytes(64), Hash::kSha512, Hash::kSha512, 62, 1024));
  EXPECT_FALSE(vexa::crypto::EncodePss(Bytes(64), Hash::kSha512, Hash::kSha512, 62, 1017));
  EXPECT_FALSE(vexa::crypto::EncodePss(Bytes(64), Hash::kSha512, Hash::kSha512, 63, 1024));
  // A given salt is used as given: the same input encodes the same way.
  const Bytes salt = Pattern(20, 1), mHash = Pattern(20, 2);
  EXPECT_EQ(vexa::crypto::EncodePss(mHash, Hash::kSha1, Hash::kSha1, 20, 1024, salt),
            vexa::crypto::EncodePss(mHash, Hash::kSha1, Hash::kSha1, 20, 1024, salt));
}

TEST(RsaPad, Pkcs1DecryptionBlocksDecodeAsOpensslEncrypted) {
  for (unsigned bits : {1024u, 2048u}) {
    const Key& key = Key::Of(bits);
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{16}, key.k - 11}) {
      SCOPED_TRACE(std::to_string(bits) + "/" + std::to_string(len));
      const Bytes msg = Pattern(len, 5);
      const auto out = vexa::crypto::UnpadPkcs1Type2(key.Raw(key.Encrypt(RSA_PKCS1_PADDING, msg)));
      ASSERT_TRUE(out);
      EXPECT_EQ(Bytes(out->begin(), out->end()), msg);
    }
  }
}

TEST(RsaPad, Pkcs1DecryptionRefusesEveryFaultyBlock) {
  const std::size_t k = 128;
  // A good block: 00 02, padding of non-zero bytes, 00, message.
  auto block = [&](std::size_t padding) {
    Bytes b(k, 0x5A);
    b[0] = 0x00;
    b[1] = 0x02;
    b[2 + padding] = 0x00;
    return b;
  };
  ASSERT_TRUE(vexa::crypto::UnpadPkcs1Type2(block(8)));
  EXPECT_EQ(vexa::crypto::UnpadPkcs1Type2(block(8))->size(), k - 11);
  ASSERT_TRUE(vexa::crypto::UnpadPkcs1Type2(block(k - 3)));  // empty message
  EXPECT_TRUE(vexa::crypto::UnpadPkcs1Type2(block(k - 3))->empty());
  struct Bad {
    const char* what;
    Bytes b;
  };
  Bytes first = block(20), second = block(20), none(k, 0x5A), shortPad = block(7), zeroPad = block(20), tiny(10, 0);
  first[0] = 0x01;
  second[1] = 0x01;
  none[0] = 0x00;
  none[1] = 0x02;
  zeroPad[2] = 0x00;  // the separator comes after only zero bytes of padding
  tiny[1] = 0x02;
  const Bad bad[] = {
      {"first byte", first},      {"block type", second},    {"no separator", none}, {"seven padding bytes", shortPad},
      {"empty padding", zeroPad}, {"shorter than 11", tiny}, {"empty", Bytes{}}};
  for (const Bad& c : bad) EXPECT_FALSE(vexa::crypto::UnpadPkcs1Type2(c.b)) << c.what;
  // A ciphertext with one byte flipped decodes to nothing.
  const Key& key = Key::Of(1024);
  Bytes c = key.Encrypt(RSA_PKCS1_PADDING, Pattern(32, 1));
  c[c.size() / 2] ^= 0x01;
  EXPECT_FALSE(vexa::crypto::UnpadPkcs1Type2(key.Raw(c)));
}

TEST(RsaPad, OaepBlocksDecodeAsOpensslEncryptedAndNothingElse) {
  struct Case {
    unsigned bits;
    Hash h;
    std::string label;
    std::size_t len;
  };
  const Case cases[] = {{1024, Hash::kSha1, "", 0},     {1024, Hash::kSha1, "", 86}, {1024, Hash::kSha256, "label", 32},
                        {2048, Hash::kSha256, "", 190}, {2048, Hash::kSha1, "x", 1}, {2048, Hash::kSha256, "", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + "/" + std::to_string(c.len) + "/" + c.label);
    const Key& key = Key::Of(c.bits);
    const Bytes msg = Pattern(c.len, 11);
    const Bytes label(c.label.begin(), c.label.end());
    Bytes ct = key.Encrypt(RSA_PKCS1_OAEP_PADDING, msg, c.h, c.label);
    const Bytes block = key.Raw(ct);
    const auto out = vexa::crypto::DecodeOaep(block, c.h, label);
    ASSERT_TRUE(out);
    EXPECT_EQ(Bytes(out->begin(), out->end()), msg);
    // Another label, another hash, a flipped ciphertext byte: nothing.
    EXPECT_FALSE(vexa::crypto::DecodeOaep(block, c.h, Bytes{'?'}));
    EXPECT_FALSE(vexa::crypto::DecodeOaep(block, c.h == Hash::kSha1 ? Hash::kSha256 : Hash::kSha1, label));
    ct[5] ^= 0x80;
    EXPECT_FALSE(vexa::crypto::DecodeOaep(key.Raw(ct), c.h, label));
    // A first byte that is not zero.
    Bytes y = block;
    y[0] = 0x01;
    EXPECT_FALSE(vexa::crypto::DecodeOaep(y, c.h, label));
  }
  EXPECT_FALSE(vexa::crypto::DecodeOaep(Bytes(41, 0), Hash::kSha1, {}));  // shorter than 2 hashes + 2
}

TEST(RsaPad, PublicOperationsAgreeWithOpenssl) {
  for (unsigned bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    const Key& key = Key::Of(bits);
    const Bytes msg = Pattern(40, 21);
    // Encryption: OpenSSL's private decryption gets the message back.
    const PublicParams pkcs1{};
    auto c = vexa::crypto::PublicEncrypt(key.n, key.e, pkcs1, msg);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), key.k);
    EXPECT_EQ(key.Decrypt(RSA_PKCS1_PADDING, *c), msg);
    const Bytes label{'l', 'b'};
    const PublicParams oaep{PublicPadding::kOaep, Hash::kSha256, Hash::kSha256, 0, label};
    c = vexa::crypto::PublicEncrypt(key.n, key.e, oaep, msg);
    ASSERT_TRUE(c);
    EXPECT_EQ(vexa::crypto::DecodeOaep(key.Raw(*c), Hash::kSha256, label).value_or(vexa::SecureBytes{}),
              vexa::SecureBytes(msg.begin(), msg.end()));
    PublicParams raw;
    raw.padding = PublicPadding::kNone;
    c = vexa::crypto::PublicEncrypt(key.n, key.e, raw, msg);
    ASSERT_TRUE(c);
    Bytes padded(key.k - msg.size(), 0);
    padded.insert(padded.end(), msg.begin(), msg.end());
    EXPECT_EQ(key.Raw(*c), padded);
    EXPECT_FALSE(vexa::crypto::PublicEncrypt(key.n, key.e, pkcs1, Bytes(key.k - 10, 1)));
    // An empty message encrypts too.
    c = vexa::crypto::PublicEncrypt(key.n, key.e, pkcs1, Bytes{});
    ASSERT_TRUE(c);
    EXPECT_EQ(key.Decrypt(RSA_PKCS1_PADDING, *c), Bytes{});
    EXPECT_FALSE(vexa::crypto::PublicEncrypt(key.n, key.e, raw, Bytes(key.k + 1, 0)));

    // PKCS #1 signatures verify exactly: not a shorter, longer or empty input.
    Bytes block(key.k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[key.k - msg.size() - 1] = 0x00;
    std::copy(msg.begin(), msg.end(), block.end() - static_cast<std::ptrdiff_t>(msg.size()));
    const Bytes sig = key.Raw(block);
    EXPECT_TRUE(vexa::crypto::PublicVerify(key.n, key.e, pkcs1, msg, sig));
    EXPECT_FALSE(vexa::crypto::PublicVerify(key.n, key.e, pkcs1, std::span(msg).first(39), sig));
    EXPECT_FALSE(vexa::crypto::PublicVerify(key.n, key.e, pkcs1, Bytes{}, sig));
    Bytes longer = msg;
    longer.push_back(0);
    EXPECT_FALSE(vexa::crypto::PublicVerify(key.n, key.e, pkcs1, longer, sig));
    EXPECT_FALSE(vexa::crypto::PublicVerify(key.n, key.e, pkcs1, msg, std::span(sig).first(key.k - 1)));
    Bytes flipped = sig;
    flipped[3] ^= 1;
    EXPECT_FALSE(vexa::crypto::PublicVerify(key.n, key.e, pkcs1, msg, flipped));
    // Recovery gives the content, raw recovery the whole block.
    EXPECT_EQ(vexa::crypto::PublicRecover(key.n, key.e, pkcs1, sig), msg);
    EXPECT_EQ(vexa::crypto::PublicRecover(key.n, key.e, raw, sig), block);
    EXPECT_FALSE(vexa::crypto::PublicRecover(key.n, key.e, pkcs1, std::span(sig).first(key.k - 1)));
    // Raw verification compares the whole block, the input left-padded with zeros.
    const Bytes rawSig = key.Raw(padded);
    EXPECT_TRUE(vexa::crypto::PublicVerify(key.n, key.e, raw, msg, rawSig));
    EXPECT_TRUE(vexa::crypto::PublicVerify(key.n, key.e, raw, padded, rawSig));
    EXPECT_FALSE(vexa::crypto::PublicVerify(key.n, key.e, raw, std::span(msg).first(39), rawSig));
    EXPECT_EQ(vexa::crypto::ModulusBits(key.n), bits);
  }
}

}  // namespace
