// C3Des_Mac over the EVP DES-EDE3-CBC cipher. Single-DES steps (the MAC's CBC
// chain, the pass-string derivation) run as DES-EDE3 with one key three times,
// which is single DES, so no legacy provider is needed.
#include "vexa/crypto/des3mac.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common.h"
#include "des_keys.h"

using vexa::SecureBytes;

namespace {

// DES block size; every key part, IV and MAC value here is this many bytes.
constexpr std::size_t kBlock = 8;

// CBC over whole blocks with a 24-byte key; iv is updated to the last
// ciphertext block. in and out may be the same buffer.
bool Cbc(bool encrypt, const unsigned char* key24, unsigned char iv[8], const unsigned char* in,
         unsigned char* out, std::size_t len) {
  // Padding is disabled and the output must match the input length, so len must be a multiple of
  // 8; zero length leaves iv untouched.
  if (len == 0) return true;
  vexa::crypto::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  unsigned char lastIn[kBlock];
  // The last ciphertext block is saved first because an in-place decryption overwrites it, and it
  // is the next IV when decrypting.
  std::memcpy(lastIn, in + len - kBlock, kBlock);  // before an in-place decryption
  int outLen = 0;
  bool ok = EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key24, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), out, &outLen, in, static_cast<int>(len)) == 1 &&
            static_cast<std::size_t>(outLen) == len;
  // The chain continues from the last ciphertext block: the output when encrypting, the saved
  // input when decrypting. Encrypting 16 bytes leaves iv equal to out[8..15].
  if (ok) std::memcpy(iv, encrypt ? out + len - kBlock : lastIn, kBlock);
  vexa::SecureWipe(lastIn, sizeof lastIn);
  return ok;
}

// Builds K1||K2||K3; a key part that is not 8 bytes stays zero. Passing the same key three times
// gives single DES, as mac does.
SecureBytes Key24(const SecureBytes& k1, const SecureBytes& k2, const SecureBytes& k3) {
  SecureBytes key(3 * kBlock, 0);
  auto put = [&](const SecureBytes& k, std::size_t at) {
    if (k.size() == kBlock) std::memcpy(key.data() + at, k.data(), kBlock);
  };
  put(k1, 0);
  put(k2, kBlock);
  put(k3, 2 * kBlock);
  return key;
}

}  // namespace

namespace vexa::crypto {

// Each byte's low bit is set so the byte holds an odd number of one bits: 0x00 becomes 0x01, 0x03
// becomes 0x02.
void SetOddParity(unsigned char* k) {
  for (std::size_t i = 0; i < kBlock; ++i) {
    unsigned char b = k[i] & 0xFE;
    int ones = __builtin_popcount(b);
    k[i] = static_cast<unsigned char>(b | ((ones % 2 == 0) ? 1 : 0));
  }
}

// The DES weak and semi-weak keys (with odd parity).
bool IsWeakKey(const unsigned char* k) {
  static const unsigned char kWeak[16][8] = {
      {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
      {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
      {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
      {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
      {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
      {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
      {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
      {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
  };
  // The comparison is exact over all 8 bytes, so parity must be set before the check, as
  // Desdes_random_key does.
  for (const auto& w : kWeak)
    if (std::memcmp(w, k, kBlock) == 0) return true;
  return false;
}

// The pass-string key derivation of DES_string_to_key: the string folded into 8
// bytes (every second group of 8 characters bit-reversed), odd parity, then the
// DES CBC checksum of the string under that key with the key as IV, odd parity.
void StringToKey(const char* s, unsigned char* key) {
  std::memset(key, 0, kBlock);
  const std::size_t len = std::strlen(s);
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char j = static_cast<unsigned char>(s[i]);
    // The first 8 characters of each 16 are shifted left and XORed forward; the next 8 are
    // bit-reversed and XORed backward. For "A" (0x41) at index 0, key[0] ^= 0x82; at index 8, 0x41
    // reversed is 0x82 and goes into key[7].
    if ((i % 16) < 8) {
      key[i % 8] ^= static_cast<unsigned char>(j << 1);
    } else {
      // Nibble swap, then pair swap, then bit swap: together they reverse the byte's bits.
      j = static_cast<unsigned char>(((j << 4) & 0xf0) | ((j >> 4) & 0x0f));
      j = static_cast<unsigned char>(((j << 2) & 0xcc) | ((j >> 2) & 0x33));
      j = static_cast<unsigned char>(((j << 1) & 0xaa) | ((j >> 1) & 0x55));
      key[7 - (i % 8)] ^= j;
    }
  }
  SetOddParity(key);
  SecureBytes k3(3 * kBlock);
  // The same key three times makes DES-EDE3 act as single DES.
  for (std::size_t i = 0; i < 3; ++i) std::memcpy(k3.data() + i * kBlock, key, kBlock);
  unsigned char iv[kBlock];
  std::memcpy(iv, key, kBlock);
  // The string is zero-padded to whole blocks; an empty string gives zero blocks, so the key stays
  // the folded value with parity.
  const std::size_t padded = (len + kBlock - 1) / kBlock * kBlock;
  SecureBytes data(padded, 0);
  if (len > 0) std::memcpy(data.data(), s, len);
  SecureBytes scratch(padded);
  // Only the final chaining value is kept as the key; the ciphertext in scratch is discarded. If
  // the cipher fails, the folded key remains.
  if (padded > 0 && Cbc(true, k3.data(), iv, data.data(), scratch.data(), padded))
    std::memcpy(key, iv, kBlock);
  vexa::SecureWipe(iv, sizeof iv);
  SetOddParity(key);
}

}  // namespace vexa::crypto

namespace {
using vexa::crypto::IsWeakKey;
using vexa::crypto::SetOddParity;
using vexa::crypto::StringToKey;
using vexa::crypto::kCryptoCodes;

// Set by the first getRandom call with a buffer, across all threads, so RAND_seed runs at most
// once per process.
std::atomic<bool> g_randomSeeded{false};

}  // namespace

C3Des_Mac::C3Des_Mac() = default;

C3Des_Mac::C3Des_Mac(unsigned char* in, unsigned char* out, long len, unsigned char* const iv,
                     unsigned char* const k1, unsigned char* const k2, unsigned char* const k3) {
  initializeKeys(k1, k2, k3);
  setIn(in, len);
  setOut(out);
  setIV(iv);
  m_sMechanism = 3;
}

C3Des_Mac::C3Des_Mac(unsigned char* in, unsigned char* out, long len, unsigned char* const iv,
                     char* s1, char* s2, char* s3) {
  initializeKeys(s1, s2, s3);
  setIn(in, len);
  setOut(out);
  setIV(iv);
  m_sMechanism = 3;
}

// Only the IV is wiped here; the key parts live in wiping buffers.
C3Des_Mac::~C3Des_Mac() { vexa::SecureWipe(m_IV, sizeof m_IV); }

// A raw key wins over a string; with both null the key part is eight zero bytes. A raw key must
// point to 8 readable bytes.
void C3Des_Mac::initializeKey(char* s, SecureBytes& keyOut, unsigned char* raw) {
  keyOut.assign(kBlock, 0);
  if (raw != nullptr)
    std::memcpy(keyOut.data(), raw, kBlock);
  else if (s != nullptr)
    StringToKey(s, keyOut.data());
}

long C3Des_Mac::initializeKeys(unsigned char* const k1, unsigned char* const k2,
                               unsigned char* const k3) {
  return vexa::Boundary(kCryptoCodes, "C3Des_Mac::initializeKeys", [&]() -> long {
    // A null key part returns before anything changes, so earlier keys and the set flag stay as
    // they were.
    if (k1 == nullptr || k2 == nullptr || k3 == nullptr) return DES_ERR_NO_KEYS;
    initializeKey(nullptr, m_Key1, k1);
    initializeKey(nullptr, m_Key2, k2);
    initializeKey(nullptr, m_Key3, k3);
    m_bKeysSet = 1;
    m_sMechanism = 3;
    return 0;
  });
}

long C3Des_Mac::initializeKeys(char* s1, char* s2, char* s3) {
  return vexa::Boundary(kCryptoCodes, "C3Des_Mac::initializeKeys", [&]() -> long {
    if (s1 == nullptr || s2 == nullptr || s3 == nullptr) return DES_ERR_NO_KEYS;
    initializeKey(s1, m_Key1, nullptr);
    initializeKey(s2, m_Key2, nullptr);
    initializeKey(s3, m_Key3, nullptr);
    m_bKeysSet = 1;
    return 0;
  });
}

// Only m_Key1 is replaced; cifra and decifra still combine all three key fields through Key24.
long C3Des_Mac::initializeKeys(unsigned char* const k) {
  return vexa::Boundary(kCryptoCodes, "C3Des_Mac::initializeKeys", [&]() -> long {
    if (k == nullptr) return DES_ERR_NO_KEYS;
    initializeKey(nullptr, m_Key1, k);
    m_bKeysSet = 1;
    m_sMechanism = 1;
    return 0;
  });
}

long C3Des_Mac::getKeys(unsigned char* const k1, unsigned char* const k2, unsigned char* const k3) {
  // Nothing is written while keys are unset; null destinations are skipped.
  if (!m_bKeysSet) return 0;
  auto out = [](const SecureBytes& k, unsigned char* dst) {
    if (dst != nullptr && k.size() == kBlock) std::memcpy(dst, k.data(), kBlock);
  };
  out(m_Key1, k1);
  out(m_Key2, k2);
  out(m_Key3, k3);
  return 0;
}

long C3Des_Mac::setIV(unsigned char* const iv) {
  if (iv != nullptr) std::memcpy(m_IV, iv, kBlock);
  return 0;
}

// Only the pointer is stored, so the input must stay valid until cifra, decifra or mac runs.
long C3Des_Mac::setIn(unsigned char* in, long len) {
  m_pIn = in;
  m_lLen = len;
  return 0;
}

long C3Des_Mac::setOut(unsigned char* out) {
  m_pOut = out;
  return 0;
}

long C3Des_Mac::Set_Mechanism(long m) {
  // Only the low 16 bits are kept; the result is 0 only for 4 or 5.
  m_sMechanism = static_cast<short>(m & 0xFFFF);
  return (m == 4 || m == 5) ? 0 : 1;
}

long C3Des_Mac::cifra(unsigned char* out) {
  return vexa::Boundary(kCryptoCodes, "C3Des_Mac::cifra", [&]() -> long {
    if (!m_bKeysSet) return DES_ERR_NO_KEYS;
    m_pOut = out;
    // A missing input is an error, but a null output or a non-positive length succeeds without
    // writing.
    if (m_pIn == nullptr) return DES_ERR_NO_INPUT;
    if (m_pOut == nullptr || m_lLen <= 0) return 0;
    const std::size_t len = static_cast<std::size_t>(m_lLen);
    const std::size_t whole = len / kBlock * kBlock;
    SecureBytes key = Key24(m_Key1, m_Key2, m_Key3);
    unsigned char iv[kBlock];
    std::memcpy(iv, m_IV, kBlock);
    bool ok = Cbc(true, key.data(), iv, m_pIn, m_pOut, whole);
    // The output is rounded up to whole blocks: 13 input bytes write 16 output bytes.
    if (ok && whole < len) {
      // A trailing partial block is padded with zeros and written whole.
      unsigned char last[kBlock] = {};
      std::memcpy(last, m_pIn + whole, len - whole);
      ok = Cbc(true, key.data(), iv, last, m_pOut + whole, kBlock);
      vexa::SecureWipe(last, sizeof last);
    }
    // The chain is stored back only on success, so consecutive calls continue one CBC stream.
    if (ok) std::memcpy(m_IV, iv, kBlock);
    vexa::SecureWipe(iv, sizeof iv);
    // A failed cipher step returns DES_ERR_NO_KEYS.
    return ok ? 0 : DES_ERR_NO_KEYS;
  });
}

long C3Des_Mac::decifra(unsigned char* out) {
  return vexa::Boundary(kCryptoCodes, "C3Des_Mac::decifra", [&]() -> long {
    if (!m_bKeysSet) return DES_ERR_NO_KEYS;
    m_pOut = out;
    // Unlike cifra, a null input returns 0 here.
    if (m_pIn == nullptr || m_pOut == nullptr || m_lLen <= 0) return 0;
    const std::size_t len = static_cast<std::size_t>(m_lLen);
    const std::size_t whole = len / kBlock * kBlock;
    SecureBytes key = Key24(m_Key1, m_Key2, m_Key3);
    unsigned char iv[kBlock];
    std::memcpy(iv, m_IV, kBlock);
    bool ok = Cbc(false, key.data(), iv, m_pIn, m_pOut, whole);
    if (ok && whole < len) {
      // A trailing partial block (not a whole cryptogram) is decrypted as if
      // padded with zeros; only its own bytes are written.
      unsigned char last[kBlock] = {};
      unsigned char plain[kBlock];
      std::memcpy(last, m_pIn + whole, len - whole);
      ok = Cbc(false, key.data(), iv, last, plain, kBlock);
      if (ok) std::memcpy(m_pOut + whole, plain, len - whole);
      vexa::SecureWipe(plain, sizeof plain);
    }
    // After a partial block the stored chain is the zero-padded last input block, not bytes from
    // the output.
    if (ok) std::memcpy(m_IV, iv, kBlock);
    vexa::SecureWipe(iv, sizeof iv);
    return ok ? 0 : DES_ERR_NO_KEYS;
  });
}

long C3Des_Mac::mac(unsigned char* out) {
  return vexa::Boundary(kCryptoCodes, "C3Des_Mac::mac", [&]() -> long {
    if (!m_bKeysSet) return DES_ERR_NO_KEYS;
    m_pOut = out;
    if (m_pIn == nullptr || m_lLen <= 0) return DES_ERR_NO_INPUT;
    if (m_pOut == nullptr) return 0;
    const std::size_t len = static_cast<std::size_t>(m_lLen);
    unsigned char iv[kBlock];
    std::memcpy(iv, m_IV, kBlock);
    unsigned char last[kBlock] = {};
    bool ok = true;
    // Exactly 8 bytes take the other branch as one unpadded block. For 20 bytes the head is 12,
    // padded to 16: two single-DES blocks, then bytes 12 to 19 under the three keys.
    if (len > kBlock) {
      // DES CBC with key 1 over all but the last 8 bytes; only the chain is kept.
      const std::size_t head = len - kBlock;
      const std::size_t padded = (head + kBlock - 1) / kBlock * kBlock;
      SecureBytes data(padded, 0);
      std::memcpy(data.data(), m_pIn, head);
      SecureBytes k1 = Key24(m_Key1, m_Key1, m_Key1);
      // Encrypted in place; only the chaining value in iv is used afterwards.
      ok = Cbc(true, k1.data(), iv, data.data(), data.data(), padded);
      std::memcpy(last, m_pIn + head, kBlock);
    } else {
      // Fewer than 8 bytes: zero padded to one block, never read before the buffer.
      std::memcpy(last, m_pIn, len);
    }
    if (ok) {
      SecureBytes key = Key24(m_Key1, m_Key2, m_Key3);
      ok = Cbc(true, key.data(), iv, last, last, kBlock);
    }
    if (ok) {
      std::memcpy(m_IV, iv, kBlock);
      // The 8-byte MAC is the final chain value, also stored as the IV so a following mac call
      // continues from it.
      std::memcpy(m_pOut, iv, kBlock);
    }
    vexa::SecureWipe(iv, sizeof iv);
    vexa::SecureWipe(last, sizeof last);
    return ok ? 0 : DES_ERR_NO_KEYS;
  });
}

int C3Des_Mac::Desdes_random_key(unsigned char (*key)[8]) {
  if (key == nullptr) return 0;
  // Up to 1000 draws; 1 for the first key that is not weak, 0 for a null pointer, a RAND_bytes
  // failure or 1000 weak draws.
  for (int tries = 0; tries < 1000; ++tries) {
    if (RAND_bytes(*key, kBlock) != 1) return 0;
    SetOddParity(*key);
    if (!IsWeakKey(*key)) return 1;
  }
  return 0;
}

unsigned char* C3Des_Mac::getRandom(unsigned char* const buf) {
  if (buf == nullptr) return buf;
  bool expected = false;
  // The caller's 8 bytes are fed to RAND_seed on the first call only; the result of
  // Desdes_random_key is not checked, and parity is set again either way.
  if (g_randomSeeded.compare_exchange_strong(expected, true)) RAND_seed(buf, kBlock);
  C3Des_Mac helper;
  helper.Desdes_random_key(reinterpret_cast<unsigned char(*)[8]>(buf));
  SetOddParity(buf);
  return buf;
}
