// CToken: RSA key folders and objects, key generation on the card, key loads,
// public-exponent reads and the raw RSA operations, with PKCS #1 v1.5 padding.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

#include "kernel_config.h"
#include "kernel_guard.h"
#include "token_internal.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/trace.h"

using vexa::kernel::token::CardTransaction;

namespace {

// Access conditions of a key folder on cards before M4.10.
constexpr DFAC kKeyDFAC = {{0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x03, 0x00, 0x00}};
// Security environment of the RSA operations. It is restored before every
// MSE set: another application may have restored an environment of its own
// (with other algorithm settings) between two transactions, and the card's
// command sequence for a key operation starts from the stored one.
constexpr BYTE kRsaEnv = 0x01;
// Bounds three things: the key length in bytes that UseKey accepts, the answer buffers of UseKey
// and ReadPublicExponent, and the modulus in UpdateKey's transparent template. 512 is 4096 bits
// divided by 8.
constexpr DWORD kBlockMax = 512;    // 4096-bit keys at most

}  // namespace

namespace vexa::kernel::token {

// With zeros, the data is only left-padded with 0x00 to k bytes. Otherwise the block is 00 01, at
// least eight FF, 00, data, hence the 11-byte overhead. For k = 128 and 36 data bytes, FF fills
// indices 2 to 90, the separator sits at 128 - 36 - 1 = 91 and the data fills 92 to 127.
long PadType1(std::span<const BYTE> data, size_t k, bool zeros, std::vector<BYTE>& out) {
  if (zeros) {
    if (data.size() > k) return CObjDefs::ERR_PADDING;
    out.assign(k - data.size(), 0x00);
    out.insert(out.end(), data.begin(), data.end());
    return 0;
  }
  if (k < 11 || data.size() > k - 11) return CObjDefs::ERR_PADDING;
  out.assign(k, 0xFF);
  out[0] = 0x00;
  out[1] = 0x01;
  out[k - data.size() - 1] = 0x00;
  std::copy(data.begin(), data.end(), out.end() - static_cast<std::ptrdiff_t>(data.size()));
  return 0;
}

// Builds 00 02, ps random non-zero bytes, 00, data, with ps = k - len - 3. For k = 128 and 20 data
// bytes, ps = 105 fills indices 2 to 106. Index 107 stays 0x00 from the initial fill and acts as
// the separator, and the data starts at 108.
long PadType2(std::span<const BYTE> data, size_t k, std::vector<BYTE>& out) {
  if (k < 11 || data.size() > k - 11) return CObjDefs::ERR_PADDING;
  out.assign(k, 0x00);
  out[1] = 0x02;
  const size_t ps = k - data.size() - 3;
  for (size_t i = 0; i < ps; ++i) {
    BYTE b = 0;
    // A zero byte is drawn again, because inside the padding it would be taken as the separator on
    // removal. A failing random source returns ERR_GENERIC with out only partly filled.
    do {
      if (RAND_bytes(&b, 1) != 1) return CObjDefs::ERR_GENERIC;
    } while (b == 0);
    out[2 + i] = b;
  }
  std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(3 + ps));
  return 0;
}

long UnpadType2(std::span<const BYTE> block, std::vector<BYTE>& out) {
  // 00 02, at least eight non-zero bytes, 00, the data: one code for every flaw.
  if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02) return CObjDefs::ERR_PADDING;
  size_t sep = 2;
  while (sep < block.size() && block[sep] != 0x00) ++sep;
  // The first 0x00 after 00 02 ends the padding. A separator at index 10 leaves exactly eight
  // padding bytes and passes; one at index 9 leaves seven and fails; no separator at all also
  // fails.
  if (sep == block.size() || sep - 2 < 8) return CObjDefs::ERR_PADDING;
  // The data may be empty when the separator is the last byte of the block.
  out.assign(block.begin() + static_cast<std::ptrdiff_t>(sep + 1), block.end());
  return 0;
}

}  // namespace vexa::kernel::token

namespace {

// A key pair made in software: every part as big-endian bytes in wiping storage
// (primes and CRT parts padded to half the key length, d to the key length).
struct SoftKey {
  vexa::SecureBytes n, e, d, p, q, dp, dq, qinv;
};

// Fetches one RSA parameter and writes it big-endian, left-padded with zeros to len bytes. len 0
// takes the number's own length, as used for e. BN_bn2binpad returns -1 when the value needs more
// than len bytes, which makes the result false. BN_clear_free wipes the copy before freeing it.
bool Part(EVP_PKEY* key, const char* name, size_t len, vexa::SecureBytes& out) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return false;
  const size_t n = len ? len : static_cast<size_t>(BN_num_bytes(bn));
  out.assign(n, 0);
  const bool ok = BN_bn2binpad(bn, out.data(), static_cast<int>(n)) == static_cast<int>(n);
  BN_clear_free(bn);
  return ok;
}

// An empty exponent leaves the library's default public exponent. Parts are fetched only after
// generation succeeded, since the && chain stops at the first false. For 2048 bits, len is 256 (n
// and d) and half is 128 (p, q, dp, dq, qinv). Any failure maps to ERR_GENERATE.
long GenerateSoft(DWORD bits, std::span<const BYTE> exponent, SoftKey& k) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (ctx == nullptr) return CObjDefs::ERR_GENERATE;
  EVP_PKEY* key = nullptr;
  BIGNUM* e = exponent.empty() ? nullptr : BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  bool ok = EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1 &&
            (e == nullptr || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1) && EVP_PKEY_generate(ctx, &key) == 1;
  // BN_free accepts a null pointer, so the no-exponent case needs no check. The context can be
  // freed here because the parts are read from key alone.
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  const size_t len = bits / 8, half = len / 2;
  ok = ok && Part(key, OSSL_PKEY_PARAM_RSA_N, len, k.n) && Part(key, OSSL_PKEY_PARAM_RSA_E, 0, k.e) &&
       Part(key, OSSL_PKEY_PARAM_RSA_D, len, k.d) && Part(key, OSSL_PKEY_PARAM_RSA_FACTOR1, half, k.p) &&
       Part(key, OSSL_PKEY_PARAM_RSA_FACTOR2, half, k.q) && Part(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, half, k.dp) &&
       Part(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, half, k.dq) &&
       Part(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half, k.qinv);
  // EVP_PKEY_free accepts the null key left by a failed generation.
  EVP_PKEY_free(key);
  return ok ? 0 : CObjDefs::ERR_GENERATE;
}

}  // namespace

long CToken::CreateRSADF(const BYTE keyId[2], DWORD bits, BOOL bSecAuth) {
  return vexa::kernel::Guarded("CToken::CreateRSADF", [&]() -> long {
    (void)bSecAuth;
    if (keyId == nullptr || bits < 512 || bits > 4096) return CObjDefs::ERR_INVALID_PARAMETER;
    // The folder size follows the key length. 512 bits give 64 * 2 + 40 = 168 bytes and 2048 bits
    // give 256 * 3 + 64 = 832. The WORD cast holds because 4096 bits give 1600.
    const DWORD size = bits < 1024 ? bits / 8 * 2 + 40 : bits / 8 * 3 + 64;
    const LONG rc = IsM410OrLater() ? m_pCard->Create_DF_410(static_cast<WORD>(size), keyId)
                                    : m_pCard->CTavrixM4::Create_DF(static_cast<WORD>(size), keyId, &kKeyDFAC);
    // Every card status is traced and then collapsed into ERR_CREATE_DF, so callers cannot tell
    // the causes apart.
    if (rc != 0) {
      Trace(4, "\tCToken::CreateRSADF - 0x%08x\n", static_cast<unsigned>(ToKernelStatus(rc)));
      return CObjDefs::ERR_CREATE_DF;
    }
    return 0;
  });
}

// Opens no transaction of its own. The SELECT probe and the creation stay together only when a
// caller holds one, as GenerateKey and UpdateKey do.
long CToken::CreateKey(const BYTE keyId[2], DWORD type) {
  return vexa::kernel::Guarded("CToken::CreateKey", [&]() -> long {
    if (keyId == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    if (!(type & KEY_PUBLIC)) return CObjDefs::ERR_KEY_TYPE;
    // A successful SELECT means the id is taken; any failing SELECT is treated as the file being
    // absent.
    if (m_pCard->cmdSELECT_FILE(SEL_EF, keyId, 2) == 0) return CObjDefs::ERR_FILE_EXISTS;
    const LONG rc = IsM410OrLater() ? m_pCard->Create_EF(300, keyId, FILE_RECORD, static_cast<const EFAC410*>(nullptr), nullptr)
                                    : m_pCard->CTavrixM4::Create_EF(300, keyId, FILE_RECORD);
    return ToKernelStatus(rc);
  });
}

// Shared by CreateKeyEx, CreateKeyExRsa2 and GenerateKeyEx, each of which holds the card
// transaction. The public bit is tested first, so a type carrying both bits creates only the
// public file.
long CToken::CreateKeyPart(const BYTE keyId[2], BYTE* pbAlgo, DWORD type, DWORD bits, DWORD usage, BOOL bSecAuth,
                           const std::array<std::span<const BYTE>, 5>* comps) {
  if (keyId == nullptr || bits < 512 || bits > 4096 || bits % 8) return CObjDefs::ERR_INVALID_PARAMETER;
  if (type & KEY_PUBLIC) {
    if (m_pCard->cmdSELECT_FILE(SEL_EF, keyId, 2) == 0) return CObjDefs::ERR_FILE_EXISTS;
    // Public file size for 2048 bits is 256 * 2 + 40 = 552 bytes. That is enough for the template
    // UpdateKey writes padded to twice the modulus (512).
    const WORD size = static_cast<WORD>(bits / 8 * 2 + 40);
    LONG rc = 0;
    if (IsM410OrLater())
      rc = m_pCard->Create_EF(size, keyId, bits > 1024 ? FILE_TRANSPARENT : FILE_RECORD, static_cast<const EFAC410*>(nullptr), nullptr);
    else
      rc = m_pCard->CTavrixM4::Create_EF(size, keyId, FILE_RECORD);
    return ToKernelStatus(rc);
  }
  if (type & KEY_PRIVATE) {
    // Without bSecAuth, the algorithm byte depends only on the size. With it, usage 1 and 2 pick
    // their own bytes, usage 3 keeps the size-based one, and any other usage is refused before the
    // card is touched.
    BYTE algo = bits > 1024 ? 0x10 : 0x12;
    if (bSecAuth) {
      if (usage == 1)
        algo = 0x88;
      else if (usage == 2)
        algo = 0x08;
      else if (usage != 3)
        return CObjDefs::ERR_KEY_USAGE;
    }
    // pbAlgo is written before the card call, so it holds the value even when the creation then
    // fails.
    if (pbAlgo) *pbAlgo = algo;
    // Every access-condition byte gets the same value: the secure-authentication reference when
    // bSecAuth is set, else 0x03. The card reference is the second byte of the id.
    const BYTE ac = bSecAuth ? m_bSecAuthRef : 0x03;
    const BYTE ref = keyId[1];
    const DWORD len = bits / 8;
    LONG rc = 0;
    if (IsM410OrLater()) {
      BSAC410 bsac;
      std::memset(bsac.ac, ac, sizeof bsac.ac);
      // Up to 1024 bits this creates the plain private object. Above that, on M4.10 and later, it
      // creates the five-part object, filled from comps in array order when they are given.
      if (bits <= 1024)
        rc = m_pCard->Create_Kpri(ref, algo, len, bSecAuth, &bsac, nullptr);
      else if (comps == nullptr)
        rc = m_pCard->Create_KpriRSA2(ref, algo, len, bSecAuth, &bsac, nullptr);
      else
        rc = m_pCard->Create_KpriRSA2Full(ref, algo, len, (*comps)[0].data(), static_cast<DWORD>((*comps)[0].size()),
                                          (*comps)[1].data(), static_cast<DWORD>((*comps)[1].size()),
                                          (*comps)[2].data(), static_cast<DWORD>((*comps)[2].size()),
                                          (*comps)[3].data(), static_cast<DWORD>((*comps)[3].size()),
                                          (*comps)[4].data(), static_cast<DWORD>((*comps)[4].size()), bSecAuth,
                                          &bsac, nullptr);
    } else {
      BSAC bsac;
      std::memset(bsac.ac, ac, sizeof bsac.ac);
      rc = m_pCard->CTavrixM4::Create_Kpri(ref, algo, len, bSecAuth, &bsac, nullptr);
    }
    return ToKernelStatus(rc);
  }
  return CObjDefs::ERR_KEY_TYPE;
}

long CToken::CreateKeyEx(const BYTE keyId[2], BYTE* pbAlgo, DWORD type, DWORD bits, DWORD usage, BOOL bSecAuth) {
  return vexa::kernel::Guarded("CToken::CreateKeyEx", [&]() -> long {
    CardTransaction tx(*m_pCard);  // card transaction: the probe and the creation together
    return CreateKeyPart(keyId, pbAlgo, type, bits, usage, bSecAuth, nullptr);
  });
}

long CToken::CreateKeyExRsa2(const BYTE keyId[2], BYTE* pbAlgo, DWORD type, DWORD bits, DWORD usage,
                             BOOL bSecAuth, const std::array<std::span<const BYTE>, 5>& comps) {
  return vexa::kernel::Guarded("CToken::CreateKeyExRsa2", [&]() -> long {
    CardTransaction tx(*m_pCard);  // card transaction: the five parts in one piece
    return CreateKeyPart(keyId, pbAlgo, type, bits, usage, bSecAuth, &comps);
  });
}

long CToken::GenerateKeyEx(const BYTE keyId[2], DWORD bits, DWORD usage, std::span<const BYTE> exponent,
                           BOOL bSecAuth, BYTE* pbAlgo) {
  return vexa::kernel::Guarded("CToken::GenerateKeyEx", [&]() -> long {
    if (keyId == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    CardTransaction tx(*m_pCard);  // card transaction: folder, objects and generation in one piece
    // Order matters: the folder first, then the private object, then the public one, with each
    // failure stopping the sequence. The same id names the folder and both files.
    if (long rc = CreateRSADF(keyId, bits, bSecAuth)) return rc;
    BYTE algo = 0;
    if (long rc = CreateKeyPart(keyId, &algo, KEY_PRIVATE, bits, usage, bSecAuth, nullptr)) return rc;
    if (long rc = CreateKeyPart(keyId, nullptr, KEY_PUBLIC, bits, usage, bSecAuth, nullptr)) return rc;
    // pbAlgo is set only once both objects exist.
    if (pbAlgo) *pbAlgo = algo;
    // With software generation, the pair is made on the host and loaded. The card's own generation
    // and the exponent, package and authentication steps below are all skipped.
    if (vexa::kernel::SoftKeyGen()) {
      SoftKey k;
      if (long rc = GenerateSoft(bits, exponent, k)) return rc;
      if (bits > 1024 && IsM410OrLater()) {
        // The card keeps these keys as five CRT parts: p, q, dp, dq, qinv.
        const vexa::SecureBytes* parts[] = {&k.p, &k.q, &k.dp, &k.dq, &k.qinv};
        BYTE cls = 0x20;
        for (const vexa::SecureBytes* v : parts) {
          // Each part block is [len + 1, 00, value]. A 2048-bit key has 128-byte parts, giving
          // 130-byte blocks starting with 0x81, sent under classes 0x20 to 0x24 in the order p, q,
          // dp, dq, qinv.
          vexa::SecureBytes block(v->size() + 2, 0);
          block[0] = static_cast<BYTE>(v->size() + 1);
          std::copy(v->begin(), v->end(), block.begin() + 2);
          if (long rc = SendKeyData(keyId[1], cls++, block)) return rc;
        }
      } else if (long rc = UpdateKey(keyId, k.n, k.d, KEY_PRIVATE)) {
        return rc;
      }
      return UpdateKey(keyId, k.n, k.e, KEY_PUBLIC);
    }
    // The exponent goes to the card only when its key-generation package takes it.
    std::span<const BYTE> e;
    if (!exponent.empty()) {
      BOOL m40 = FALSE;
      (void)IsM4(&m40);
      const PACKAGE pkg{0x07, static_cast<BYTE>(m40 ? 8 : 2)};
      // Without the package, e stays empty and the card generates without the exponent; the
      // dropped value raises no error.
      if (m_pCard->IsPackagePresent(pkg) == 1) e = exponent;
    }
    // For algorithm byte 0x88, a zero is written with PUT DATA before generation.
    if (algo == 0x88) {
      DWORD n = 0;
      if (const LONG rc = m_pCard->cmdPUT_DATA_DSI(&n, 1)) return ToKernelStatus(rc);
    }
    // Secure authentication is verified only when a reference is set. With reference 0, generation
    // goes ahead without it.
    if (bSecAuth && m_bSecAuthRef != 0) {
      if (long rc = VerifySecAuth()) return rc;
    }
    const LONG rc = m_pCard->cmdGENERATE_KEY_PAIR(keyId, keyId[1], e.empty() ? nullptr : e.data(),
                                                 static_cast<DWORD>(e.size()));
    return ToKernelStatus(rc);
  });
}

long CToken::GenerateKey(const BYTE keyId[2], DWORD type, DWORD usage, std::span<const BYTE> exponent,
                         BOOL bSecAuth) {
  return vexa::kernel::Guarded("CToken::GenerateKey", [&]() -> long {
    if (keyId == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    (void)usage;
    if (!(type & (KEY_PUBLIC | KEY_PRIVATE))) return CObjDefs::ERR_KEY_TYPE;
    CardTransaction tx(*m_pCard);  // card transaction: the public file made again and the generation together
    // Rebuilds the public file from scratch. The old file is deleted, with the result only traced,
    // then recreated by CreateKey, which refuses an id still present.
    const long d = DeleteFile(keyId);
    Trace(4, "\tesito della DestroyKey %d\n", static_cast<int>(d));
    if (long rc = CreateKey(keyId, KEY_PUBLIC)) return rc;
    if (vexa::kernel::SoftKeyGen()) {
      SoftKey k;
      // The software path here always makes 1024-bit keys, whatever the size of the existing key.
      if (long rc = GenerateSoft(1024, exponent, k)) return rc;
      if (long rc = UpdateKey(keyId, k.n, k.d, KEY_PRIVATE)) return rc;
      return UpdateKey(keyId, k.n, k.e, KEY_PUBLIC);
    }
    std::span<const BYTE> e;
    if (!exponent.empty()) {
      BOOL m40 = FALSE, m401 = FALSE, m401a = FALSE;
      (void)IsM4(&m40);
      (void)IsM401(&m401);
      (void)IsM401a(&m401a);
      // The package's second byte follows the card model: 8 on M4, 2 on M4.01 or M4.01a, otherwise
      // 0.
      const PACKAGE pkg{0x07, static_cast<BYTE>(m40 ? 8 : (m401 || m401a) ? 2 : 0)};
      if (m_pCard->IsPackagePresent(pkg) == 1) e = exponent;
    }
    if (bSecAuth && m_bSecAuthRef != 0) {
      if (long rc = VerifySecAuth()) return rc;
    }
    return ToKernelStatus(m_pCard->cmdGENERATE_KEY_PAIR(keyId, keyId[1], e.empty() ? nullptr : e.data(),
                                                        static_cast<DWORD>(e.size())));
  });
}

// Both card generations take the same arguments; only the command differs by version. UpdateKey,
// DestroyKey and GenerateKeyEx use it for key parts.
long CToken::SendKeyData(BYTE ref, BYTE cls, std::span<const BYTE> block) {
  if (IsM410OrLater())
    return ToKernelStatus(m_pCard->cmdCHANGE_KEY_DATA(ref, static_cast<t_OBJCLASS>(cls), block.data(),
                                                      static_cast<DWORD>(block.size()), MECH_1, MECH_80));
  return ToKernelStatus(m_pCard->cmdCHANGE_REFERENCE_DATA(ref, static_cast<t_OBJCLASS>(cls), block.data(),
                                                          static_cast<DWORD>(block.size()), MECH_1, MECH_80));
}

long CToken::UpdateKey(const BYTE keyId[2], std::span<const BYTE> v1, std::span<const BYTE> v2, DWORD type) {
  return vexa::kernel::Guarded("CToken::UpdateKey", [&]() -> long {
    if (keyId == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    CardTransaction tx(*m_pCard);  // card transaction: the key's parts written together
    if (type & KEY_PRIVATE) {
      // Modulus and private exponent: (n + 1) 00 value. Keys the card keeps as
      // five CRT parts (over 1024 bits on M4.10 and later) take only that form,
      // and the one-byte length holds at most 254 bytes: those are refused.
      const std::span<const BYTE> n = v1, d = v2;
      // d may not be longer than n, because it is right-aligned in a block of n's size.
      if (n.empty() || d.empty() || d.size() > n.size()) return CObjDefs::ERR_INVALID_PARAMETER;
      if (n.size() > 254 || (n.size() > 128 && IsM410OrLater())) return CObjDefs::ERR_NOT_SUPPORTED;
      // The block is [n + 1, 00, n]. A 128-byte modulus gives 130 bytes with a first byte of 129,
      // which is why n stops at 254 (254 + 1 = 255).
      vexa::SecureBytes block(n.size() + 2, 0);
      block[0] = static_cast<BYTE>(n.size() + 1);
      std::copy(n.begin(), n.end(), block.begin() + 2);
      if (long rc = SendKeyData(keyId[1], 0x20, block)) return rc;
      // The private exponent right-aligned over the modulus length (left zero bytes).
      std::fill(block.begin() + 2, block.end(), 0);
      std::copy(d.begin(), d.end(), block.end() - static_cast<std::ptrdiff_t>(d.size()));
      return SendKeyData(keyId[1], 0x21, block);
    }
    if (type & KEY_PUBLIC) {
      const std::span<const BYTE> n = v1, e = v2;
      // Keys over 1024 bits on M4.10 and later have a transparent file holding
      // the template 7F 49 82 LL LL 81 82 NN NN modulus 82 EL exponent.
      if (n.size() == 256 || (n.size() > 128 && IsM410OrLater())) {
        if (e.empty() || e.size() > 0x7F || n.size() > kBlockMax) return CObjDefs::ERR_INVALID_PARAMETER;
        if (const LONG rc = m_pCard->cmdSELECT_FILE(SEL_EF, keyId, 2)) return ToKernelStatus(rc);
        // The file must already exist, as CreateKeyPart makes it. content counts 81 82 NN NN (4),
        // the modulus, 82 EL (2) and the exponent. For n = 256 and e = 3, content is 265 = 0x0109,
        // the template is 270 bytes, and it is zero-padded to 512.
        const size_t content = 4 + n.size() + 2 + e.size();
        std::vector<BYTE> t = {0x7F, 0x49, 0x82, static_cast<BYTE>(content >> 8), static_cast<BYTE>(content),
                               0x81, 0x82, static_cast<BYTE>(n.size() >> 8), static_cast<BYTE>(n.size())};
        t.insert(t.end(), n.begin(), n.end());
        t.push_back(0x82);
        t.push_back(static_cast<BYTE>(e.size()));
        t.insert(t.end(), e.begin(), e.end());
        t.resize(std::max<size_t>(t.size(), 2 * n.size()), 0x00);
        return ToKernelStatus(m_pCard->cmdUPDATE_BINARY(t.data(), static_cast<DWORD>(t.size())));
      }
      // The one-byte record length v + 2 caps each value at 253 bytes.
      if (n.size() > 253 || e.size() > 253) return CObjDefs::ERR_NOT_SUPPORTED;
      // An existing record file is deleted and made again, so the appended records start again
      // from record 1.
      if (m_pCard->cmdSELECT_FILE(SEL_EF, keyId, 2) == 0) {
        if (long rc = DeleteFile(keyId)) return rc;
      }
      if (long rc = CreateKey(keyId, KEY_PUBLIC)) return rc;
      if (m_pCard->cmdSELECT_FILE(SEL_EF, keyId, 2) != 0) return CObjDefs::ERR_GENERIC;
      auto record = [&](BYTE tag, std::span<const BYTE> v) -> long {
        std::vector<BYTE> r = {tag, static_cast<BYTE>(v.size() + 2), static_cast<BYTE>(v.size() + 1), 0x00};
        r.insert(r.end(), v.begin(), v.end());
        return ToKernelStatus(m_pCard->cmdAPPEND_RECORD(r.data(), static_cast<DWORD>(r.size())));
      };
      // The modulus goes first and the exponent second, because ReadPublicExponent reads the
      // exponent from record 2. With the layout tag, v + 2, v + 1, 00, v, the exponent 01 00 01
      // becomes 11 05 04 00 01 00 01.
      if (!n.empty()) {
        if (long rc = record(0x10, n)) return rc;
      }
      if (!e.empty()) return record(0x11, e);
      return 0;
    }
    return CObjDefs::ERR_KEY_TYPE;
  });
}

long CToken::DestroyKey(const BYTE keyId[2], DWORD type, DWORD len) {
  return vexa::kernel::Guarded("CToken::DestroyKey", [&]() -> long {
    if (keyId == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    CardTransaction tx(*m_pCard);  // card transaction: the overwrite in one piece
    // Public keys are deleted, while private and DES3 keys are overwritten with FF bytes.
    // KEY_PUBLIC is tested first, so a type with both bits only deletes the file.
    if (type & KEY_PUBLIC) return DeleteFile(keyId);
    if (type & (KEY_PRIVATE | KEY_DES3)) {
      if (m_bSecAuthRef != 0 && (type & KEY_PRIVATE)) {
        if (long rc = VerifySecAuth()) return rc;
      }
      // 24 bytes for DES3; otherwise len, with 0 meaning 128, capped at 128.
      const DWORD n = (type & KEY_DES3) ? 24 : std::min<DWORD>(len ? len : 128, 128);
      const std::vector<BYTE> ff(n, 0xFF);
      long rc = SendKeyData(keyId[1], 0x20, ff);
      // Private keys get a second overwrite. On M4.10 and later it targets class 0x21, the class
      // UpdateKey uses for the private exponent; older cards overwrite 0x20 again.
      if (rc == 0 && (type & KEY_PRIVATE)) rc = SendKeyData(keyId[1], IsM410OrLater() ? 0x21 : 0x20, ff);
      return rc;
    }
    return CObjDefs::ERR_KEY_TYPE;
  });
}

long CToken::ReadPublicExponent(const BYTE keyId[2], std::vector<BYTE>& exponent) {
  return vexa::kernel::Guarded("CToken::ReadPublicExponent", [&]() -> long {
    if (keyId == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    CardTransaction tx(*m_pCard);  // card transaction: selection and reads together
    DWORD size = 0;
    if (const LONG rc = m_pCard->cmdGET_FILE_SIZE(SEL_EF, keyId, 2, &size)) return ToKernelStatus(rc);
    BYTE buf[kBlockMax] = {};
    DWORD n = sizeof buf;
    // The record form is tried first. Only status 0x6981 falls through to the transparent
    // template; any other failure is returned.
    LONG rc = m_pCard->cmdREAD_RECORD(2, buf, &n);
    if (rc == 0) {
      // 11 (e + 2) (e + 1) 00 exponent
      n = std::min<DWORD>(n, sizeof buf);
      // For record 11 05 04 00 01 00 01, n = 7 and buf[2] = 4; since 4 + 3 ≤ 7, the exponent is
      // buf[4..6] = 01 00 01. A length byte under 2 would mean an empty value.
      if (n < 5 || buf[2] < 2 || DWORD{buf[2]} + 3 > n) return CObjDefs::ERR_SERIALIZE;
      exponent.assign(buf + 4, buf + 3 + buf[2]);
      return 0;
    }
    if (rc != 0x6981) return ToKernelStatus(rc);
    // A transparent template: 7F 49 82 LL LL 81 82 NN NN modulus 82 EL exponent.
    std::vector<BYTE> t(std::min<DWORD>(size ? size : 10, 2048));
    n = static_cast<DWORD>(t.size());
    if (const LONG r = m_pCard->cmdREAD_BINARY(t.data(), &n)) return ToKernelStatus(r);
    t.resize(std::min<size_t>(n, t.size()));
    if (t.size() < 10 || t[0] != 0x7F || t[1] != 0x49 || t[5] != 0x81) return CObjDefs::ERR_SERIALIZE;
    // total adds the 5 header bytes to LL LL. at is the index of the EL byte, which follows the
    // 9-byte header, the modulus and 82. For n = 256 and e = 3: total is 270, at is 266, t[265] =
    // 82, and the exponent is t[267..269].
    const size_t total = ((size_t{t[3]} << 8) | t[4]) + 5;
    const size_t at = ((size_t{t[7]} << 8) | t[8]) + 10;
    if (total > t.size() || at >= total || t[at - 1] != 0x82 || at + 1 + t[at] > total) return CObjDefs::ERR_SERIALIZE;
    exponent.assign(t.begin() + static_cast<std::ptrdiff_t>(at + 1),
                    t.begin() + static_cast<std::ptrdiff_t>(at + 1 + t[at]));
    return 0;
  });
}

long CToken::UseKey(BYTE algo, DWORD action, DWORD type, DWORD usage, BYTE keyRef, DWORD keyLen,
                    std::span<const BYTE> data, std::vector<BYTE>& out) {
  return vexa::kernel::Guarded("CToken::UseKey", [&]() -> long {
    // Requires a private key with usage bit 1 or 2 and a length of 64 to 512 bytes. Every card
    // operation runs under kRsaEnv inside one transaction.
    if (!(type & KEY_PRIVATE) || !(usage & 3)) return CObjDefs::ERR_NOT_SUPPORTED;
    if (keyLen < 64 || keyLen > kBlockMax) return CObjDefs::ERR_INVALID_PARAMETER;
    CardTransaction tx(*m_pCard);  // card transaction: environment and operation together
    BYTE buf[kBlockMax + 2] = {};
    if (algo == 6) {
      const bool raw = (action & 0x40) != 0;  // action bit 7: no padding
      // Signing pads the data to one full keyLen block (type 1, or zeros when raw) and sends it
      // through PSO DEC as the raw private operation.
      if ((action & 1) && (usage & 1)) {
        std::vector<BYTE> block;
        if (long rc = vexa::kernel::token::PadType1(data, keyLen, raw, block)) return rc;
        WORD n = sizeof buf;
        if (const LONG rc = m_pCard->cmdPSO_DEC(kRsaEnv, keyRef, block.data(), keyLen, buf, &n)) return ToKernelStatus(rc);
        out.assign(buf, buf + std::min<size_t>(n, sizeof buf));
        return 0;
      }
      if ((action & 2) && (usage & 2)) {
        // Decryption takes exactly one keyLen block. The result is unpadded unless raw, and once
        // the card has answered, buf is wiped whether or not the unpadding succeeds.
        if (data.size() != keyLen) return CObjDefs::ERR_PADDING;
        WORD n = sizeof buf;
        if (const LONG rc = m_pCard->cmdPSO_DEC(kRsaEnv, keyRef, data.data(), keyLen, buf, &n)) return ToKernelStatus(rc);
        const std::span<const BYTE> block(buf, std::min<size_t>(n, sizeof buf));
        long rc = 0;
        if (raw)
          out.assign(block.begin(), block.end());
        else
          rc = vexa::kernel::token::UnpadType2(block, out);
        OPENSSL_cleanse(buf, sizeof buf);
        return rc;
      }
      return CObjDefs::ERR_NOT_SUPPORTED;
    }
    // The answer is one block of the key's length: asking for no more keeps
    // the command short whenever the key allows it.
    DWORD n = keyLen;
    LONG rc = 0;
    // Algorithm 2 only signs (usage 1, action 1). Algorithm 4 with usage 2 signs through the
    // ALGO08 variant on action 1 and decrypts otherwise. All other combinations are refused.
    if (algo == 2) {
      if (usage != 1 || action != 1) return CObjDefs::ERR_NOT_SUPPORTED;
      rc = m_pCard->cmdPSO_CDS(kRsaEnv, keyRef, data.data(), static_cast<DWORD>(data.size()), buf, &n);
    } else if (algo == 4 && usage == 2) {
      if (action == 1) {
        rc = m_pCard->cmdPSO_CDS_ALGO08(kRsaEnv, keyRef, data.data(), static_cast<DWORD>(data.size()), buf, &n);
      } else {
        WORD w = sizeof buf;
        rc = m_pCard->cmdPSO_DEC(kRsaEnv, keyRef, data.data(), static_cast<DWORD>(data.size()), buf, &w);
        n = w;
      }
    } else {
      return CObjDefs::ERR_NOT_SUPPORTED;
    }
    if (rc != 0) return ToKernelStatus(rc);
    // The answer, capped at the buffer size, is copied out before buf is wiped.
    out.assign(buf, buf + std::min<size_t>(n, sizeof buf));
    OPENSSL_cleanse(buf, sizeof buf);
    return 0;
  });
}
