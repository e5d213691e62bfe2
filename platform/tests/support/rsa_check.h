// OpenSSL as the independent judge of the RSA results of card tests: public
// keys from modulus and exponent, PKCS #1 v1.5 signatures checked and made,
// ciphertexts made and deciphered, raw public operations, key components read
// out.
// Header-only: only tests that include it need libcrypto.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace rsa_check {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The public key of modulus n and exponent e (big-endian bytes); null on failure.
inline Pkey PublicKey(const Bytes& n, const Bytes& e) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (ctx && params && EVP_PKEY_fromdata_init(ctx.get()) == 1)
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return Pkey(key);
}

// A fresh RSA key pair of bits bits.
inline Pkey Generate(unsigned bits) { return Pkey(EVP_RSA_gen(bits)); }

// One big-number component of a key (OSSL_PKEY_PARAM_RSA_*) as big-endian
// bytes, left-padded to len when len is given.
inline Bytes Param(EVP_PKEY* key, const char* name, size_t len = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  Bytes out(len ? len : static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  BN_clear_free(bn);
  return out;
}

// Whether sig is a PKCS #1 v1.5 signature of data (a DigestInfo or any bytes)
// under key.
inline bool VerifyPkcs1(EVP_PKEY* key, const Bytes& data, const Bytes& sig) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// The PKCS #1 v1.5 signature of data under key (empty on failure).
inline Bytes SignPkcs1(EVP_PKEY* key, const Bytes& data) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return {};
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  if (EVP_PKEY_sign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1) return {};
  Bytes out(n);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &n, data.data(), data.size()) != 1) return {};
  out.resize(n);
  return out;
}

// A PKCS #1 v1.5 (type 2) ciphertext of in under key (empty on failure).
inline Bytes EncryptPkcs1(EVP_PKEY* key, const Bytes& in) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1) return {};
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in.data(), in.size()) != 1) return {};
  Bytes out(n);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size()) != 1) return {};
  out.resize(n);
  return out;
}

// The plaintext of a PKCS #1 v1.5 (type 2) ciphertext under key's private
// part (empty on failure).
inline Bytes DecryptPkcs1(EVP_PKEY* key, const Bytes& in) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = static_cast<size_t>(EVP_PKEY_get_size(key));
  Bytes out(n);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size()) != 1)
    return {};
  out.resize(n);
  return out;
}

// The raw public operation (no padding) on a block of the modulus's length;
// empty on failure.
inline Bytes PublicRaw(EVP_PKEY* key, const Bytes& in) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1) return {};
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
  size_t n = static_cast<size_t>(EVP_PKEY_get_size(key));
  Bytes out(n);
  if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &n, in.data(), in.size()) != 1) return {};
  out.resize(n);
  return out;
}

}  // namespace rsa_check
