/*
 * Converts RSA keys between OpenSSL EVP_PKEY objects and CryptoAPI key blobs, generates key pairs,
 * runs PKCS #1 v1.5 sign, verify, encrypt and decrypt on them, and splits SIMPLEBLOB and
 * PLAINTEXTKEYBLOB frames. Parsing reads the little-endian fields by hand and turns each number
 * into a secure-heap BIGNUM. It pushes them into an OSSL_PARAM builder and lets EVP_PKEY_fromdata
 * make the key. Exporting goes the other way, fetching each parameter and writing it zero-padded
 * at its fixed offset. An RsaKey holds its EVP_PKEY through a shared pointer, so copies of one key
 * share the OpenSSL object. Bad input ends in Fail with an NTE code, and failed allocations throw
 * std::bad_alloc.
 */
#include "softprov/rsa_blob.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "capi_error.h"

namespace vexa::capi::soft {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Takes ownership of a key OpenSSL just returned; a null one (generation or import failed) becomes
// NTE_FAIL, and the last RsaKey copy to go frees it with EVP_PKEY_free.
SharedPkey Share(EVP_PKEY* k) {
  if (k == nullptr) Fail(NTE_FAIL);
  return SharedPkey(k, EVP_PKEY_free);
}

// Reads four bytes least significant first, as every field of a blob is stored: 01 00 01 00 gives
// 65537.
uint32_t ReadLe32(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
// Writes v in the same order, for the header fields and for the 4-byte exponent handed to
// LittleEndianBn.
void PutLe32(BYTE* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// A little-endian number of the blob as a BIGNUM, in OpenSSL's secure memory
// (the parameters built from it are then made there too, and wiped when freed).
Bn LittleEndianBn(std::span<const BYTE> le) {
  Bn bn(BN_secure_new());
  // Both failures are reported as std::bad_alloc rather than as bad data.
  if (!bn || BN_lebin2bn(le.data(), static_cast<int>(le.size()), bn.get()) == nullptr) throw std::bad_alloc();
  return bn;
}

// One component of the key as little-endian bytes of exactly len bytes
// (NTE_BAD_KEY when it does not fit).
void PutComponent(EVP_PKEY* k, const char* name, BYTE* out, std::size_t len) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &raw) != 1) Fail(NTE_BAD_KEY);
  Bn bn(raw);
  // A value wider than its slot cannot be stored, and a narrower one is padded: a 127-byte prime
  // written into a 128-byte slot gets a zero most significant byte at its end.
  if (static_cast<std::size_t>(BN_num_bytes(bn.get())) > len) Fail(NTE_BAD_KEY);
  if (BN_bn2lebinpad(bn.get(), out, static_cast<int>(len)) < 0) Fail(NTE_BAD_KEY);
}

uint32_t PublicExponent(EVP_PKEY* k) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) Fail(NTE_BAD_KEY);
  Bn e(raw);
  // 65537 is 17 bits and passes; an exponent of 33 bits or more cannot be written into the 32-bit
  // pubexp field.
  if (BN_num_bits(e.get()) > 32) Fail(NTE_BAD_KEY);  // a blob carries 32 bits
  return static_cast<uint32_t>(BN_get_word(e.get()));
}

Ctx CtxFor(const RsaKey& key) {
  // A context bound to the key itself, with the default library context; each operation makes its
  // own and frees it on return.
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey.get(), nullptr));
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

void CheckAlg(ALG_ID alg) {
  // Only the two RSA algorithms; a blob tagged with any other ALG_ID is refused before its numbers
  // are read.
  if (alg != CALG_RSA_KEYX && alg != CALG_RSA_SIGN) Fail(NTE_BAD_ALGID);
}

}  // namespace

BLOBHEADER ReadBlobHeader(std::span<const BYTE> blob) {
  // Needs only the 8 header bytes. The type is left for the caller to check, the reserved field is
  // read but not checked, and only the version is checked here.
  if (blob.size() < sizeof(BLOBHEADER)) Fail(NTE_BAD_DATA);
  BLOBHEADER h{};
  h.bType = blob[0];
  h.bVersion = blob[1];
  h.reserved = static_cast<uint16_t>(blob[2] | blob[3] << 8);
  h.aiKeyAlg = ReadLe32(blob.data() + 4);
  if (h.bVersion != CUR_BLOB_VERSION) Fail(NTE_BAD_VER);
  return h;
}

RsaKey GenerateRsa(ALG_ID alg, DWORD bits) {
  CheckAlg(alg);
  RsaKey key;
  key.alg = alg;
  key.hasPrivate = true;
  // EVP_RSA_gen returns null on failure, which Share turns into NTE_FAIL; bits is not checked
  // against kRsaMinBits or kRsaMaxBits here.
  key.pkey = Share(EVP_RSA_gen(static_cast<unsigned>(bits)));
  return key;
}

DWORD RsaBits(const RsaKey& key) { return static_cast<DWORD>(EVP_PKEY_get_bits(key.pkey.get())); }

RsaKey ParseRsaBlob(std::span<const BYTE> blob) {
  const BLOBHEADER h = ReadBlobHeader(blob);
  if (h.bType != PUBLICKEYBLOB && h.bType != PRIVATEKEYBLOB) Fail(NTE_BAD_TYPE);
  CheckAlg(h.aiKeyAlg);
  // The RSAPUBKEY fields sit at offsets 8 (magic), 12 (bit length) and 16 (public exponent), so 20
  // bytes are needed before any of them is read.
  if (blob.size() < 20) Fail(NTE_BAD_DATA);
  const uint32_t magic = ReadLe32(blob.data() + 8);
  const uint32_t bitlen = ReadLe32(blob.data() + 12);
  const uint32_t pubexp = ReadLe32(blob.data() + 16);
  const bool priv = h.bType == PRIVATEKEYBLOB;
  if (magic != (priv ? RSA2_MAGIC : RSA1_MAGIC)) Fail(NTE_BAD_DATA);
  // A private blob splits the key into halves of bitlen/16 bytes, so its length must be a multiple
  // of 16 bits; a public one only needs whole bytes.
  if (bitlen < kRsaMinBits || bitlen > kRsaMaxBits || bitlen % (priv ? 16 : 8) != 0) Fail(NTE_BAD_DATA);
  if (pubexp < 3 || pubexp % 2 == 0) Fail(NTE_BAD_DATA);
  const std::size_t k = bitlen / 8;
  const std::size_t half = bitlen / 16;
  // A public blob holds the header, RSAPUBKEY and modulus. A private one adds two primes, two
  // exponents and the coefficient (half bytes each) and the private exponent (k bytes). For 1024
  // bits, k = 128 and half = 64, so a public blob needs 148 bytes and a private one 20 + 128 + 320
  // + 128 = 596. Extra trailing bytes are ignored.
  const std::size_t need = 20 + k + (priv ? 5 * half + k : 0);
  if (blob.size() < need) Fail(NTE_BAD_DATA);

  const BYTE* p = blob.data() + 20;
  const std::span<const BYTE> modulus(p, k);
  // The modulus must have its full length and be odd.
  if (modulus[k - 1] == 0 || (modulus[0] & 1) == 0) Fail(NTE_BAD_DATA);

  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) throw std::bad_alloc();
  // OSSL_PARAM_BLD_push_BN refers to each BIGNUM rather than copying it, so all of them stay owned
  // here; at most eight are pushed (n, e and the six private numbers).
  std::vector<Bn> numbers;  // kept until the parameters are built
  numbers.reserve(8);
  auto push = [&](const char* name, std::span<const BYTE> le) {
    numbers.push_back(LittleEndianBn(le));
    // A zero component of any of the eight numbers is refused as bad data before OpenSSL sees it.
    if (BN_is_zero(numbers.back().get())) Fail(NTE_BAD_DATA);
    if (OSSL_PARAM_BLD_push_BN(bld.get(), name, numbers.back().get()) != 1) throw std::bad_alloc();
  };
  BYTE e[4];
  // The exponent goes through the same little-endian path as the other numbers, as a 4-byte value.
  PutLe32(e, pubexp);
  push(OSSL_PKEY_PARAM_RSA_N, modulus);
  push(OSSL_PKEY_PARAM_RSA_E, std::span<const BYTE>(e, 4));
  if (priv) {
    // The private numbers follow the modulus in blob order: prime1, prime2, exponent1, exponent2
    // and coefficient (half bytes each), then the private exponent (k bytes).
    const BYTE* q = p + k;
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, {q, half});
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, {q + half, half});
    push(OSSL_PKEY_PARAM_RSA_EXPONENT1, {q + 2 * half, half});
    push(OSSL_PKEY_PARAM_RSA_EXPONENT2, {q + 3 * half, half});
    push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, {q + 4 * half, half});
    push(OSSL_PKEY_PARAM_RSA_D, {q + 5 * half, k});
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) throw std::bad_alloc();
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  // The selection matches what was pushed: a key pair for a private blob, and only the public key
  // otherwise. Any failure in making the key is reported as bad data.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1 ||
      made == nullptr)
    Fail(NTE_BAD_DATA);
  RsaKey key;
  key.alg = h.aiKeyAlg;
  key.hasPrivate = priv;
  key.pkey = Share(made);
  return key;
}

std::vector<BYTE> PublicKeyBlob(const RsaKey& key) {
  const DWORD bits = RsaBits(key);
  // Rounds up, so a 1023-bit key still gets a 128-byte modulus slot while bitlen records 1023.
  const std::size_t k = (bits + 7) / 8;
  std::vector<BYTE> out(20 + k);
  out[0] = PUBLICKEYBLOB;
  out[1] = CUR_BLOB_VERSION;
  PutLe32(out.data() + 4, key.alg);
  PutLe32(out.data() + 8, RSA1_MAGIC);
  PutLe32(out.data() + 12, static_cast<uint32_t>(bits));
  PutLe32(out.data() + 16, PublicExponent(key.pkey.get()));
  PutComponent(key.pkey.get(), OSSL_PKEY_PARAM_RSA_N, out.data() + 20, k);
  return out;
}

SecureBytes PrivateKeyBlob(const RsaKey& key) {
  if (!key.hasPrivate) Fail(NTE_BAD_KEY_STATE);
  const DWORD bits = RsaBits(key);
  // A key whose length is not a multiple of 16 bits has no whole-byte halves and cannot take the
  // blob's layout; for 1024 bits the blob is 20 + 256 + 320 = 596 bytes, the size ParseRsaBlob
  // requires.
  if (bits % 16 != 0) Fail(NTE_BAD_KEY);
  const std::size_t k = bits / 8;
  const std::size_t half = bits / 16;
  // SecureBytes, because the blob carries every private number.
  SecureBytes out(20 + 2 * k + 5 * half);
  out[0] = PRIVATEKEYBLOB;
  out[1] = CUR_BLOB_VERSION;
  PutLe32(out.data() + 4, key.alg);
  PutLe32(out.data() + 8, RSA2_MAGIC);
  PutLe32(out.data() + 12, static_cast<uint32_t>(bits));
  PutLe32(out.data() + 16, PublicExponent(key.pkey.get()));
  BYTE* p = out.data() + 20;
  EVP_PKEY* pk = key.pkey.get();
  PutComponent(pk, OSSL_PKEY_PARAM_RSA_N, p, k);
  p += k;
  PutComponent(pk, OSSL_PKEY_PARAM_RSA_FACTOR1, p, half);
  PutComponent(pk, OSSL_PKEY_PARAM_RSA_FACTOR2, p + half, half);
  PutComponent(pk, OSSL_PKEY_PARAM_RSA_EXPONENT1, p + 2 * half, half);
  PutComponent(pk, OSSL_PKEY_PARAM_RSA_EXPONENT2, p + 3 * half, half);
  PutComponent(pk, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, p + 4 * half, half);
  PutComponent(pk, OSSL_PKEY_PARAM_RSA_D, p + 5 * half, k);
  return out;
}

std::vector<BYTE> RsaSignRaw(const RsaKey& key, std::span<const BYTE> data) {
  if (!key.hasPrivate) Fail(NTE_BAD_KEY);
  Ctx ctx = CtxFor(key);
  std::size_t n = 0;
  // The first EVP_PKEY_sign call passes a null buffer and only asks for the signature length. No
  // digest is set on the context, so data is padded and signed as given.
  if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1)
    Fail(NTE_BAD_KEY);
  std::vector<BYTE> out(n);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &n, data.data(), data.size()) != 1) Fail(NTE_BAD_LEN);
  // The second call writes the real length back into n, and the vector is trimmed to it.
  out.resize(n);
  return out;
}

bool RsaVerifyRaw(const RsaKey& key, std::span<const BYTE> data, std::span<const BYTE> signature) {
  Ctx ctx = CtxFor(key);
  if (EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    Fail(NTE_BAD_KEY);
  // Any result other than 1 is false, including OpenSSL's negative error results, so a malformed
  // signature is answered like a wrong one rather than thrown.
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

std::vector<BYTE> RsaEncrypt(const RsaKey& key, std::span<const BYTE> data) {
  Ctx ctx = CtxFor(key);
  std::size_t n = 0;
  // Same two-call pattern as signing: the null-buffer call sizes out, and the second call fills
  // it.
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, data.data(), data.size()) != 1)
    Fail(NTE_BAD_KEY);
  std::vector<BYTE> out(n);
  // OpenSSL wants a valid pointer even for an empty message.
  static const BYTE kEmpty = 0;
  const BYTE* in = data.empty() ? &kEmpty : data.data();
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in, data.size()) != 1) Fail(NTE_BAD_LEN);
  out.resize(n);
  return out;
}

SecureBytes RsaDecrypt(const RsaKey& key, std::span<const BYTE> data) {
  if (!key.hasPrivate) Fail(NTE_BAD_KEY);
  Ctx ctx = CtxFor(key);
  // The modulus length bounds the plaintext, so it sizes the output before decryption; n then
  // shrinks to the message's length.
  std::size_t n = RsaBytes(key);
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    Fail(NTE_BAD_KEY);
  // A bad padding is an error here, as CryptoAPI reports it, not a random
  // message (OpenSSL's implicit rejection; older versions lack the switch).
  ERR_set_mark();
  // The result is ignored, so an OpenSSL without this switch still decrypts; the mark and pop
  // discard the error such a version would queue.
  EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
  ERR_pop_to_mark();
  SecureBytes out(n);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, data.data(), data.size()) != 1) Fail(NTE_BAD_DATA);
  out.resize(n);
  return out;
}

SimpleBlob ParseSimpleBlob(std::span<const BYTE> blob) {
  const BLOBHEADER h = ReadBlobHeader(blob);
  if (h.bType != SIMPLEBLOB) Fail(NTE_BAD_TYPE);
  // A SIMPLEBLOB needs its 8-byte header, the 4-byte wrap ALG_ID and at least one byte of wrapped
  // key.
  if (blob.size() <= 12) Fail(NTE_BAD_DATA);
  SimpleBlob s;
  s.alg = h.aiKeyAlg;
  s.wrapAlg = ReadLe32(blob.data() + 8);
  // The span points into the caller's blob, so the SimpleBlob is only usable while that buffer
  // lives.
  s.encrypted = blob.subspan(12);
  return s;
}

SecureBytes ParsePlainTextBlob(std::span<const BYTE> blob) {
  const BLOBHEADER h = ReadBlobHeader(blob);
  if (h.bType != PLAINTEXTKEYBLOB) Fail(NTE_BAD_TYPE);
  if (blob.size() < sizeof(BLOBHEADER) + 4) Fail(NTE_BAD_DATA);
  const uint32_t len = ReadLe32(blob.data() + sizeof(BLOBHEADER));
  // The length must match the rest exactly: a 16-byte key gives a 28-byte blob (8 header + 4
  // length + 16). A zero length is refused.
  if (len == 0 || len != blob.size() - sizeof(BLOBHEADER) - 4) Fail(NTE_BAD_DATA);
  return SecureBytes(blob.begin() + sizeof(BLOBHEADER) + 4, blob.end());
}

}  // namespace vexa::capi::soft
