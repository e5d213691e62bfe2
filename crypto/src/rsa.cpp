// CRSA: key parts, PKCS#1 v1.5 operations and key generation.
#include "vexa/crypto/rsa.h"

#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

#include "common.h"
#include "rsa_key.h"
#include "vexa/platform/random.h"

using vexa::SecureBytes;
using vexa::crypto::kCryptoCodes;
using vexa::crypto::RsaKey;

namespace {

// Bytes of system entropy that AllocSeed draws into m_pbSeed and feeds to RAND_seed.
constexpr std::size_t kSeedSize = 256;
// PKCS#1 v1.5 padding takes at least 11 bytes of a k-byte block, so a message may have at most k -
// 11 bytes: a 2048-bit key (k = 256) takes up to 245.
constexpr std::size_t kPkcs1Overhead = 11;

std::span<const unsigned char> Bytes(const unsigned char* p, long len) {
  // A null pointer, or a length of zero or less, gives an empty span, so the setters receive no
  // bytes rather than a negative size.
  if (p == nullptr || len <= 0) return {};
  return {p, static_cast<std::size_t>(len)};
}

// Runs a one-shot EVP operation (sign, verify_recover, encrypt, decrypt) into a
// wiping buffer of the key size, so that OpenSSL never writes past the caller's
// buffer whatever its length.
template <class Fn>
bool RunInto(EVP_PKEY_CTX* ctx, std::size_t keySize, SecureBytes& out, Fn fn) {
  if (ctx == nullptr) return false;
  // The buffer has the key size k, the most any of these operations writes; outLen goes in as that
  // capacity and comes back as the length written.
  out.assign(keySize, 0);
  std::size_t outLen = out.size();
  // On failure the buffer is emptied, so no partial output reaches the caller; a reported length
  // above the capacity also counts as failure.
  if (fn(ctx, out.data(), &outLen) != 1 || outLen > out.size()) {
    out.clear();
    return false;
  }
  // Decrypting a 245-byte message with k = 256, for example, leaves out holding 245 bytes.
  out.resize(outLen);
  return true;
}

// Hands a key part to a caller buffer: a null buffer, or one whose capacity is
// too small, is replaced by a new zero-filled one of the needed size.
void HandOut(const SecureBytes& part, std::size_t needed, unsigned char** buf,
             unsigned long& len) {
  // The caller's buffer is reused when its capacity len is at least needed; otherwise a new one is
  // made and the old one is freed through CryptoFreeBuffer with its old length. A needed of 0
  // still allocates one byte, so *buf is not left null.
  if (*buf == nullptr || len < needed) {
    unsigned char* fresh = new unsigned char[needed == 0 ? 1 : needed]();
    if (*buf != nullptr) CryptoFreeBuffer(*buf, len);
    *buf = fresh;
  }
  // Right-aligned: a part shorter than needed keeps leading zeros.
  std::memset(*buf, 0, needed);
  // With needed 256 and a 255-byte part, byte 0 stays zero and the part starts at offset 1; len
  // then reports needed, not the former capacity.
  std::memcpy(*buf + (needed - part.size()), part.data(), part.size());
  len = static_cast<unsigned long>(needed);
}

}  // namespace

CRSA::CRSA() {
  // The key holder is made first, so the Init methods and the operations find an RsaKey to fill.
  AllocRSA();
  // The seed buffer exists from the start; it is filled and fed to the random
  // generator by GenKeys, which renews it (OpenSSL seeds itself as well).
  // Without memory for it the seed stays empty and AllocSeed makes it later: no
  // exception leaves the constructor.
  (void)vexa::Boundary(kCryptoCodes, "CRSA::CRSA", [&] { m_pbSeed.assign(kSeedSize, 0); });
}

// The copy takes the source's session value and gets its own RsaKey, assigned from the source's.
CRSA::CRSA(const CRSA& other) : m_hSession(other.m_hSession) {
  AllocRSA();
  if (other.m_pRSA) *m_pRSA = *other.m_pRSA;
}

CRSA::~CRSA() { RSAFree(); }

CRSA& CRSA::operator=(const CRSA& other) {
  if (this == &other) return *this;
  // AllocRSA makes sure there is a holder to assign into; a source without one clears the target's
  // parts instead of leaving its old key in place.
  AllocRSA();
  if (other.m_pRSA)
    *m_pRSA = *other.m_pRSA;
  else
    m_pRSA->Clear();
  return *this;
}

long CRSA::AllocRSA() {
  return vexa::Boundary(kCryptoCodes, "CRSA::AllocRSA", [&]() -> long {
    // The holder is created only when absent, so the repeated calls from the Init methods keep
    // parts already loaded.
    if (!m_pRSA) m_pRSA = std::make_unique<RsaKey>();
    return RSA_OK;
  });
}

long CRSA::AllocSeed() {
  return vexa::Boundary(kCryptoCodes, "CRSA::AllocSeed", [&]() -> long {
    // An existing seed is kept; a seed is drawn only when the buffer is empty, as after RSAFree or
    // a failed allocation in the constructor.
    if (!m_pbSeed.empty()) return RSA_OK;
    m_pbSeed.assign(kSeedSize, 0);
    // Fresh operating-system entropy, mixed into OpenSSL's generator (which
    // seeds itself too; this only adds).
    const std::size_t got = vexa::SystemRandom(m_pbSeed.data(), m_pbSeed.size());
    // Only the bytes SystemRandom actually delivered are fed in; if it delivers none, nothing is
    // added.
    if (got > 0) RAND_seed(m_pbSeed.data(), static_cast<int>(got));
    return RSA_OK;
  });
}

void CRSA::RSAFree() {
  m_pRSA.reset();
  // The seed is wiped before the buffer is dropped; GenKeys calls this first, so the AllocSeed
  // that follows draws a fresh seed.
  vexa::SecureWipe(m_pbSeed.data(), m_pbSeed.size());
  m_pbSeed.clear();
}

int CRSA::GetOpenSSL_NID(int mdType) {
  // Maps the MD_TYPE_* values to OpenSSL NIDs; 0 stands for an unknown type and makes Sign and
  // Verify fail.
  switch (mdType) {
    case MD_TYPE_SHA1: return NID_sha1;
    case MD_TYPE_MD5: return NID_md5;
    case MD_TYPE_RIPEMD160:
      vexa::crypto::EnsureRipemd160();
      return NID_ripemd160;
    case MD_TYPE_MD5_SHA1: return NID_md5_sha1;
    default: return 0;
  }
}

long CRSA::InitPBK(unsigned char* mod, long modLen, unsigned char* exp, long expLen) {
  return vexa::Boundary(kCryptoCodes, "CRSA::InitPBK", [&]() -> long {
    AllocRSA();
    // Each part is optional: a null pointer leaves that part as it is, so the modulus and the
    // exponent may come in separate calls.
    if (mod != nullptr) m_pRSA->SetN(Bytes(mod, modLen));
    if (exp != nullptr) m_pRSA->SetE(Bytes(exp, expLen));
    return RSA_OK;
  });
}

long CRSA::InitPVK(unsigned char* mod, long modLen, unsigned char* d, long dLen) {
  return vexa::Boundary(kCryptoCodes, "CRSA::InitPVK", [&]() -> long {
    AllocRSA();
    if (mod != nullptr) m_pRSA->SetN(Bytes(mod, modLen));
    if (d != nullptr) m_pRSA->SetD(Bytes(d, dLen));
    return RSA_OK;
  });
}

long CRSA::InitKeys(unsigned char* mod, long modLen, unsigned char* d, long dLen,
                    unsigned char* e, long eLen) {
  return InitPVK(mod, modLen, d, dLen) | InitPBK(mod, modLen, e, eLen);
}

long CRSA::InitKeysFromRSA(void* rsa) { return rsa == nullptr ? RSA_ERR_ARG : RSA_ERR_NO_KEY; }

long CRSA::InitKeysFromEVPKEY(void* pkey) {
  return vexa::Boundary(kCryptoCodes, "CRSA::InitKeysFromEVPKEY", [&]() -> long {
    if (pkey == nullptr) return RSA_ERR_ARG;
    AllocRSA();
    auto* key = static_cast<EVP_PKEY*>(pkey);
    BIGNUM* d = nullptr;
    // Only whether d exists matters here: a successful read marks a private key, and the copied
    // value is cleared and freed at once (BN_clear_free accepts null).
    const bool hasD = EVP_PKEY_get_bn_param(key, "d", &d) == 1;
    BN_clear_free(d);
    RsaKey loaded;
    if (!loaded.LoadFrom(key, hasD, true)) return RSA_ERR_NO_KEY;
    if (hasD) {
      *m_pRSA = loaded;  // n, e, d and the parts belonging with d
    } else {
      // A public key replaces n and e; a private exponent held stays (as
      // InitKeys with no private exponent does).
      m_pRSA->SetN(loaded.n());
      if (!loaded.e().empty()) m_pRSA->SetE(loaded.e());
    }
    return RSA_OK;
  });
}

long CRSA::SavePBK(unsigned char** mod, unsigned long& modLen, unsigned char** e,
                   unsigned long& eLen) {
  return vexa::Boundary(kCryptoCodes, "CRSA::SavePBK", [&]() -> long {
    if (mod == nullptr || e == nullptr) return RSA_ERR_ARG;
    if (!m_pRSA || !m_pRSA->HasPublic()) return RSA_ERR_KEY_PART;
    // The modulus is padded to the key size Size(), while e goes out at its own length: for a
    // 2048-bit key with a three-byte e, modLen becomes 256 and eLen 3.
    HandOut(m_pRSA->n(), m_pRSA->Size(), mod, modLen);
    HandOut(m_pRSA->e(), m_pRSA->e().size(), e, eLen);
    return RSA_OK;
  });
}

long CRSA::SavePVK(unsigned char** mod, unsigned long& modLen, unsigned char** d,
                   unsigned long& dLen) {
  return vexa::Boundary(kCryptoCodes, "CRSA::SavePVK", [&]() -> long {
    if (mod == nullptr || d == nullptr) return RSA_ERR_ARG;
    if (!m_pRSA || !m_pRSA->HasPrivate()) return RSA_ERR_KEY_PART;
    HandOut(m_pRSA->n(), m_pRSA->Size(), mod, modLen);
    HandOut(m_pRSA->d(), m_pRSA->d().size(), d, dLen);
    return RSA_OK;
  });
}

long CRSA::Encrypt(unsigned char* in, long inLen, unsigned char* out, long& outLen) {
  return vexa::Boundary(kCryptoCodes, "CRSA::Encrypt", [&]() -> long {
    if (in == nullptr || out == nullptr) return RSA_ERR_ARG;
    if (!m_pRSA || !m_pRSA->HasPublic()) return RSA_ERR_NO_KEY;
    const std::size_t k = m_pRSA->Size();
    // The output buffer must hold k bytes, the ciphertext size; a buffer that is too small is
    // reported as RSA_ERR_NO_KEY.
    if (outLen < 0 || static_cast<std::size_t>(outLen) < k) return RSA_ERR_NO_KEY;
    // With k = 256, an inLen of 245 passes and 246 fails with RSA_ERR_LENGTH; a negative inLen is
    // refused before it is converted to size_t.
    if (inLen < 0 || static_cast<std::size_t>(inLen) + kPkcs1Overhead > k) return RSA_ERR_LENGTH;
    SecureBytes result;
    // Ciphertext of any length other than k is treated as an encryption failure.
    if (!RunInto(m_pRSA->Context(RsaKey::Op::kEncrypt, 0), k, result,
                 [&](EVP_PKEY_CTX* c, unsigned char* o, std::size_t* ol) {
                   return EVP_PKEY_encrypt(c, o, ol, in, static_cast<std::size_t>(inLen));
                 }) ||
        result.size() != k)
      return RSA_ERR_ENCRYPT;
    std::memcpy(out, result.data(), k);
    outLen = static_cast<long>(k);
    return RSA_OK;
  });
}

long CRSA::Decrypt(unsigned char* in, long inLen, unsigned char* out, long& outLen) {
  return vexa::Boundary(kCryptoCodes, "CRSA::Decrypt", [&]() -> long {
    if (in == nullptr || out == nullptr) return RSA_ERR_ARG;
    if (!m_pRSA || !m_pRSA->HasPrivate()) return RSA_ERR_NO_KEY;
    const std::size_t k = m_pRSA->Size();
    // Space for k bytes is demanded up front, though the plaintext is shorter, because its length
    // is known only after decryption.
    if (outLen < 0 || static_cast<std::size_t>(outLen) < k) return RSA_ERR_NO_KEY;
    if (m_pRSA->PrivateKey() == nullptr) return RSA_ERR_NO_KEY;
    SecureBytes result;
    if (inLen <= 0 ||
        !RunInto(m_pRSA->Context(RsaKey::Op::kDecrypt, 0), k, result,
                 [&](EVP_PKEY_CTX* c, unsigned char* o, std::size_t* ol) {
                   return EVP_PKEY_decrypt(c, o, ol, in, static_cast<std::size_t>(inLen));
                 }))
      return RSA_ERR_DECRYPT;
    std::memcpy(out, result.data(), result.size());
    outLen = static_cast<long>(result.size());
    return RSA_OK;
  });
}

long CRSA::Sign(unsigned char* in, long inLen, unsigned char* out, long& outLen, int mdType) {
  return vexa::Boundary(kCryptoCodes, "CRSA::Sign", [&]() -> long {
    if (in == nullptr || out == nullptr) return RSA_ERR_ARG;
    if (!m_pRSA || !m_pRSA->HasPrivate()) return RSA_ERR_NO_KEY;
    const std::size_t k = m_pRSA->Size();
    if (outLen < 0 || static_cast<std::size_t>(outLen) < k) return RSA_ERR_NO_KEY;
    if (m_pRSA->PrivateKey() == nullptr) return RSA_ERR_NO_KEY;
    // The digest type is resolved before any work; an unknown mdType gives 0 and fails with
    // RSA_ERR_SIGN, as does an empty input. in goes to EVP_PKEY_sign unchanged, with the context
    // built for that NID.
    const int nid = GetOpenSSL_NID(mdType);
    SecureBytes result;
    if (nid == 0 || inLen <= 0 ||
        !RunInto(m_pRSA->Context(RsaKey::Op::kSignMd, nid), k, result,
                 [&](EVP_PKEY_CTX* c, unsigned char* o, std::size_t* ol) {
                   return EVP_PKEY_sign(c, o, ol, in, static_cast<std::size_t>(inLen));
                 }))
      return RSA_ERR_SIGN;
    std::memcpy(out, result.data(), result.size());
    outLen = static_cast<long>(result.size());
    return RSA_OK;
  });
}

long CRSA::Verify(unsigned char* signature, long signatureLen, unsigned char* data,
                  long dataLen, int mdType) {
  return vexa::Boundary(kCryptoCodes, "CRSA::Verify", [&]() -> long {
    if (signature == nullptr || data == nullptr) return RSA_ERR_ARG;
    if (!m_pRSA || !m_pRSA->HasPublic()) return RSA_ERR_NO_KEY;
    const std::size_t k = m_pRSA->Size();
    // An empty signature or a negative data length fails before either is converted to size_t.
    if (signatureLen <= 0 || dataLen < 0) return RSA_ERR_VERIFY;
    // A positive mdType checks through a context built for its NID; zero or a negative value
    // selects the raw mode below.
    if (mdType > 0) {
      const int nid = GetOpenSSL_NID(mdType);
      EVP_PKEY_CTX* ctx = nid == 0 ? nullptr : m_pRSA->Context(RsaKey::Op::kVerifyMd, nid);
      if (ctx == nullptr) return RSA_ERR_VERIFY;
      return EVP_PKEY_verify(ctx, signature, static_cast<std::size_t>(signatureLen), data,
                             static_cast<std::size_t>(dataLen)) == 1
                 ? RSA_OK
                 : RSA_ERR_VERIFY;
    }
    // Raw mode: recover the block and compare its beginning with data.
    if (static_cast<std::size_t>(signatureLen) != k || static_cast<std::size_t>(dataLen) > k)
      return RSA_ERR_VERIFY;
    // mdType -1 strips PKCS#1 padding from the recovered block; any other raw value keeps the
    // whole k-byte block unpadded, so data must then match its leading bytes, zeros included.
    const int padding = mdType == -1 ? RSA_PKCS1_PADDING : RSA_NO_PADDING;
    SecureBytes block;
    if (!RunInto(m_pRSA->Context(RsaKey::Op::kRecover, padding), k, block,
                 [&](EVP_PKEY_CTX* c, unsigned char* o, std::size_t* ol) {
                   return EVP_PKEY_verify_recover(c, o, ol, signature, k);
                 }))
      return RSA_ERR_VERIFY;
    // data is compared as a prefix: the recovered block may be longer, and only its first dataLen
    // bytes must equal data.
    if (block.size() < static_cast<std::size_t>(dataLen) ||
        std::memcmp(block.data(), data, static_cast<std::size_t>(dataLen)) != 0)
      return RSA_ERR_VERIFY;
    return RSA_OK;
  });
}

long CRSA::RawSign(unsigned char* in, unsigned long inLen, unsigned char* out,
                   unsigned long* outLen, int padding) {
  return vexa::Boundary(kCryptoCodes, "CRSA::RawSign", [&]() -> long {
    if (in == nullptr || out == nullptr || outLen == nullptr) return RSA_ERR_ARG;
    if (!m_pRSA || !m_pRSA->HasPrivate()) return RSA_ERR_NO_KEY;
    const std::size_t k = m_pRSA->Size();
    // The output must hold a full k-byte block whatever the padding; only PKCS#1 v1.5 and no
    // padding are accepted.
    if (*outLen < k || (padding != RSA_PKCS1_PADDING && padding != RSA_NO_PADDING))
      return RSA_ERR_NO_KEY;
    if (m_pRSA->PrivateKey() == nullptr) return RSA_ERR_NO_KEY;
    SecureBytes result;
    bool ok;
    // The private-key decrypt context is used here because, with no padding, it performs the same
    // exponentiation as a signature.
    if (padding == RSA_NO_PADDING) {
      // m^d mod n of exactly one block.
      ok = inLen == k &&
           RunInto(m_pRSA->Context(RsaKey::Op::kDecryptRaw, 0), k, result,
                   [&](EVP_PKEY_CTX* c, unsigned char* o, std::size_t* ol) {
                     return EVP_PKEY_decrypt(c, o, ol, in, inLen);
                   });
    } else {
      // With padding, the input takes 1 to k - 11 bytes, for example up to 245 for k = 256.
      ok = inLen > 0 && inLen + kPkcs1Overhead <= k &&
           RunInto(m_pRSA->Context(RsaKey::Op::kSignRaw, padding), k, result,
                   [&](EVP_PKEY_CTX* c, unsigned char* o, std::size_t* ol) {
                     return EVP_PKEY_sign(c, o, ol, in, inLen);
                   });
    }
    if (!ok) return RSA_ERR_ENCRYPT;
    // The big-endian result may have lost leading zero bytes: a block is always
    // the key size.
    std::memset(out, 0, k - result.size());
    // For k = 256 and a 255-byte result, out[0] is set to zero and the result fills out[1..255].
    std::memcpy(out + (k - result.size()), result.data(), result.size());
    *outLen = static_cast<unsigned long>(k);
    return RSA_OK;
  });
}

long CRSA::RawVerify(unsigned char* in, unsigned long inLen, unsigned char* out,
                     unsigned long* outLen, int padding) {
  return vexa::Boundary(kCryptoCodes, "CRSA::RawVerify", [&]() -> long {
    if (in == nullptr || out == nullptr || outLen == nullptr) return RSA_ERR_ARG;
    if (!m_pRSA || !m_pRSA->HasPublic()) return RSA_ERR_NO_KEY;
    const std::size_t k = m_pRSA->Size();
    if (padding != RSA_PKCS1_PADDING && padding != RSA_NO_PADDING) return RSA_ERR_NO_KEY;
    // With padding, the recovered data is at most k - 11 bytes, so that is all the capacity
    // needed; without padding the whole k-byte block comes back.
    const std::size_t need = padding == RSA_PKCS1_PADDING ? k - kPkcs1Overhead : k;
    // A short capacity fails before any key operation, with RSA_ERR_NO_KEY.
    if (*outLen < need) return RSA_ERR_NO_KEY;
    // The input must be one full block; a failure to recover, or a block larger than the capacity,
    // gives RSA_ERR_DECRYPT.
    SecureBytes block;
    if (inLen != k ||
        !RunInto(m_pRSA->Context(RsaKey::Op::kRecover, padding), k, block,
                 [&](EVP_PKEY_CTX* c, unsigned char* o, std::size_t* ol) {
                   return EVP_PKEY_verify_recover(c, o, ol, in, inLen);
                 }) ||
        block.size() > *outLen)
      return RSA_ERR_DECRYPT;
    std::memcpy(out, block.data(), block.size());
    *outLen = static_cast<unsigned long>(block.size());
    return RSA_OK;
  });
}

long CRSA::PublicDecrypt(unsigned char* in, long inLen, unsigned char* out, long* outLen) {
  return vexa::Boundary(kCryptoCodes, "CRSA::PublicDecrypt", [&]() -> long {
    if (in == nullptr || out == nullptr || outLen == nullptr) return RSA_ERR_ARG;
    if (!m_pRSA || !m_pRSA->HasPublic()) return RSA_ERR_NO_KEY;
    const std::size_t k = m_pRSA->Size();
    // The input must be exactly one k-byte block, and an empty recovered block also counts as a
    // failed verification.
    SecureBytes block;
    if (inLen <= 0 || static_cast<std::size_t>(inLen) != k ||
        !RunInto(m_pRSA->Context(RsaKey::Op::kRecover, RSA_PKCS1_PADDING), k, block,
                 [&](EVP_PKEY_CTX* c, unsigned char* o, std::size_t* ol) {
                   return EVP_PKEY_verify_recover(c, o, ol, in, k);
                 }) ||
        block.empty())
      return RSA_ERR_VERIFY;
    // The caller's capacity is checked: a short buffer is refused, never overrun.
    if (*outLen < 0 || static_cast<std::size_t>(*outLen) < block.size()) return RSA_ERR_NO_KEY;
    std::memcpy(out, block.data(), block.size());
    *outLen = static_cast<long>(block.size());
    return RSA_OK;
  });
}

long CRSA::GetKeySize(int inBytes) {
  if (!m_pRSA || !m_pRSA->HasN()) return RSA_ERR_NOT_AVAILABLE;
  // A nonzero inBytes returns the size in bytes and zero returns the size in bits: 256 or 2048 for
  // a 2048-bit modulus. Without a modulus the result is RSA_ERR_NOT_AVAILABLE.
  return inBytes != 0 ? static_cast<long>(m_pRSA->Size()) : static_cast<long>(m_pRSA->Bits());
}

long CRSA::GetEVP_PKEY(void* pkey) {
  return vexa::Boundary(kCryptoCodes, "CRSA::GetEVP_PKEY", [&]() -> long {
    if (pkey == nullptr || !m_pRSA || !m_pRSA->HasPublic()) return RSA_ERR_HANDOVER;
    // The key is written into the EVP_PKEY the caller passes in, which must already exist; a
    // missing public part or a failed export both give RSA_ERR_HANDOVER.
    return m_pRSA->ExportTo(static_cast<EVP_PKEY*>(pkey)) ? RSA_OK : RSA_ERR_HANDOVER;
  });
}

long CRSA::IsPvkKey() { return m_pRSA && m_pRSA->HasPrivate() ? 1 : 0; }

long CRSA::IsPbkKey() { return m_pRSA && m_pRSA->HasPublic() ? 1 : 0; }

long CRSA::GenKeys(int bits, unsigned long e) {
  return vexa::Boundary(kCryptoCodes, "CRSA::GenKeys", [&]() -> long {
    // The old key and seed are released before the arguments are checked, so even a failed call
    // with bits <= 0 leaves the object with an empty key holder.
    RSAFree();
    AllocSeed();
    AllocRSA();
    if (bits <= 0) return RSA_ERR_ARG;
    vexa::crypto::BnPtr exponent(BN_new());
    vexa::crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // An e of 0 selects RSA_F4; any failure in setting up the context is reported as RSA_ERR_ARG.
    if (!exponent || !ctx || BN_set_word(exponent.get(), e == 0 ? RSA_F4 : e) != 1 ||
        EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1)
      return RSA_ERR_ARG;
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &raw) != 1) return RSA_ERR_ARG;
    // The holder takes ownership of the generated key through the PkeyPtr.
    if (!m_pRSA->Adopt(vexa::crypto::PkeyPtr(raw))) return RSA_ERR_ARG;
    // The new key is checked once more before success is reported, so GenKeys returns whatever
    // CheckKeys returns.
    return CheckKeys();
  });
}

long CRSA::CheckKeys() {
  return vexa::Boundary(kCryptoCodes, "CRSA::CheckKeys", [&]() -> long {
    if (!m_pRSA || !m_pRSA->HasPublic() || !m_pRSA->HasPrivate() || !m_pRSA->HasCrt())
      return RSA_ERR_NOT_AVAILABLE;
    EVP_PKEY* key = m_pRSA->PrivateKey();
    if (key == nullptr) return RSA_ERR_NOT_AVAILABLE;
    vexa::crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) return RSA_ERR_NOT_AVAILABLE;
    // A complete key (n, e, d and the CRT parts) is required. EVP_PKEY_check gives 1 for a
    // consistent key, 0 for an inconsistent one (RSA_ERR_KEY_PART) and a negative value when it
    // cannot check (RSA_ERR_NOT_AVAILABLE).
    const int r = EVP_PKEY_check(ctx.get());
    if (r == 1) return RSA_OK;
    return r == 0 ? RSA_ERR_KEY_PART : RSA_ERR_NOT_AVAILABLE;
  });
}
