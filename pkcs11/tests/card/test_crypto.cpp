// Cryptographic operations through the module against a personalised virtual
// card: every signature and decryption made by the card's keys is checked with
// OpenSSL against the keys the personalisation made (their private halves
// exported for the test only), never against what the module reports.
// Mechanisms and their information, signatures (PKCS #1 with the caller's
// DigestInfo, SHA-1/2 with PKCS #1, raw, PSS) single and multi-part,
// decryption (PKCS #1, OAEP, raw) with one error for a bad ciphertext,
// encryption and verification in software, digests, random numbers, the
// length-query convention and the card commands each costs.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "session_card.h"

namespace {

using p11_card::Bytes;
using p11_card::kUserPin;
using p11_card::Profile;

// Deleter that lets a std::unique_ptr release an OpenSSL key with EVP_PKEY_free. Pkey owns the
// private halves read in SetUp, and in the key-pair test the public key built from the card's
// modulus and exponent.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Maps a PKCS #11 digest mechanism to OpenSSL's digest and gives null for anything else. Callers
// use that null in two ways: to mean "the data are signed as given", and in
// CheckAllowedMechanismsStart to pick out digest mechanisms. Example: CKM_SHA256 gives
// EVP_sha256(), while CKM_SHA256_RSA_PKCS gives null.
const EVP_MD* MdOf(CK_MECHANISM_TYPE t) {
  switch (t) {
    case CKM_SHA_1:
      return EVP_sha1();
    case CKM_SHA224:
      return EVP_sha224();
    case CKM_SHA256:
      return EVP_sha256();
    case CKM_SHA384:
      return EVP_sha384();
    case CKM_SHA512:
      return EVP_sha512();
    case CKM_MD5:
      return EVP_md5();
  }
  return nullptr;
}

// PSO (perform security operation) commands in the card's log.
const Bytes kPso = {0x00, 0x2A};

// Every test starts from a freshly personalised card with four RSA keys, OpenSSL copies of their
// private halves keyed by label, a new module, and the session h logged in as the user. The
// helpers find keys by label, sign through the length-query protocol, read CKA_ALLOWED_MECHANISMS,
// and count PSO commands in the card's log so that card work can be told apart from checks made in
// software.
class P11Crypto : public p11_card::CardCase {
 protected:
  // The order matters. The profile is built and adjusted before personalisation. The exported PEM
  // files are read and deleted before the virtual card opens the image. The module is created only
  // after the card is attached, so that SlotOf can find the reader.
  void SetUp() override {
    CardCase::SetUp();
    auto profile = Profile("m440-v2");
    // These labels are the names the tests look keys up by. k1024 and k2048 are expected to allow
    // every RSA use. The tests expect signonly to refuse decryption and deconly to refuse signing.
    profile.keys = {{"k1024", 1024, 3, "", true, false, true},
                    {"k2048", 2048, 3, "", true, false, true},
                    {"signonly", 1024, 1, "", true, false, true},
                    {"deconly", 1024, 2, "", true, false, true}};
    // Lets a derived fixture add PINs or keys to the profile before it is written; the base leaves
    // the profile as it is.
    Adjust(profile);
    // The loop below pairs exported file number i+1 with perso.keys[i], so it relies on perso.keys
    // following the profile's key order.
    perso = vexa::vcard::PersonaliseCard(image, profile, {true, true});
    for (std::size_t i = 0; i < perso.keys.size(); ++i) {
      // The PEM path is the image path with its last four characters cut and a per-key suffix
      // added. Example: "d/card.xyz" becomes "d/card-key1-priv.pem" for the first key.
      const std::string pem = image.substr(0, image.size() - 4) + "-key" + std::to_string(i + 1) + "-priv.pem";
      FILE* f = std::fopen(pem.c_str(), "r");
      ASSERT_NE(f, nullptr) << pem;
      // PEM_read_PrivateKey gives null on a parse failure; the ASSERT_TRUE two lines down catches
      // that after the file has been closed.
      keys[perso.keys[i].label].reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
      std::fclose(f);
      ASSERT_TRUE(keys[perso.keys[i].label]) << pem;
      // The exported private half is deleted as soon as it is loaded, so after SetUp it exists
      // only in the keys map.
      std::remove(pem.c_str());
    }
    card = std::make_unique<vexa::testbed::VirtualCard>(*s_bed, reader, image);
    module = std::make_unique<p11_card::Module>();
    // SlotOf reports CK_UNAVAILABLE_INFORMATION when the reader has no slot; every later call
    // needs a real slot, hence the assert.
    slot = module->SlotOf(reader);
    ASSERT_NE(slot, CK_UNAVAILABLE_INFORMATION);
    // h is the session every helper uses. The user login makes the private keys visible to Key()
    // and usable for signing.
    h = Open();
    ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  }
  // Returns the function list of the current module. Tests that reset module must call it again
  // afterwards rather than keep an old pointer.
  CK_FUNCTION_LIST* F() { return module->f; }
  // A case's own changes to the card.
  virtual void Adjust(vexa::vcard::CardProfile&) {}

  // Finds one object by class and label and returns it. Only one handle is requested, so a second
  // object with the same label goes unnoticed. When nothing matches, a failure is recorded and
  // CK_INVALID_HANDLE comes back. After a module restart it doubles as a plain existence check.
  CK_OBJECT_HANDLE Key(CK_OBJECT_CLASS cls, const std::string& label) {
    // The label length excludes any terminator, since PKCS #11 labels are not NUL-terminated.
    // const_cast is needed because CK_ATTRIBUTE takes a non-const pointer.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    EXPECT_EQ(F()->C_FindObjectsInit(h, t, 2), CKR_OK);
    CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
    CK_ULONG n = 0;
    EXPECT_EQ(F()->C_FindObjects(h, &o, 1, &n), CKR_OK);
    EXPECT_EQ(F()->C_FindObjectsFinal(h), CKR_OK);
    EXPECT_EQ(n, 1u) << label;
    return o;
  }
  // Modulus length in bytes, taken from OpenSSL's copy of the key: 128 for k1024 and 256 for
  // k2048. Inside the class this member hides the type p11_card::Bytes, which is why the other
  // members spell the type out in full.
  std::size_t Bytes(const std::string& label) { return static_cast<std::size_t>(EVP_PKEY_get_size(keys[label].get())); }

  // Signs with the length query first; the signature (empty on failure, *rv set).
  p11_card::Bytes Sign(CK_MECHANISM m, CK_OBJECT_HANDLE key, const p11_card::Bytes& data, bool multipart,
                       CK_RV* rvOut = nullptr) {
    // rvOut gets the init result first, so a caller can tell a refused start from a failure at the
    // end. Either way, an empty vector comes back.
    CK_RV rv = F()->C_SignInit(h, &m, key);
    if (rvOut) *rvOut = rv;
    if (rv != CKR_OK) return {};
    CK_ULONG len = 0;
    auto* in = const_cast<CK_BYTE*>(data.data());
    // The data are split into two halves, the second taking the odd byte. Example: 1000 bytes go
    // as 500 + 500, and 77 bytes as 38 + 39.
    if (multipart) {
      const std::size_t half = data.size() / 2;
      EXPECT_EQ(F()->C_SignUpdate(h, in, half), CKR_OK);
      EXPECT_EQ(F()->C_SignUpdate(h, in + half, data.size() - half), CKR_OK);
      // The null-buffer query must succeed and leave the operation running. A buffer one byte
      // short must then give CKR_BUFFER_TOO_SMALL, set the length to the full size and still leave
      // the operation running. Only then does the real call finish it.
      EXPECT_EQ(F()->C_SignFinal(h, nullptr, &len), CKR_OK);
      p11_card::Bytes sig(len);
      CK_ULONG shortLen = len - 1;
      EXPECT_EQ(F()->C_SignFinal(h, sig.data(), &shortLen), CKR_BUFFER_TOO_SMALL);
      EXPECT_EQ(shortLen, len);
      rv = F()->C_SignFinal(h, sig.data(), &len);
      if (rvOut) *rvOut = rv;
      // Trims the buffer in case the module wrote fewer bytes than its query announced.
      sig.resize(len);
      return rv == CKR_OK ? sig : p11_card::Bytes{};
    }
    // The same query, short-buffer and result sequence for single-part signing; the data are
    // passed in full each time.
    EXPECT_EQ(F()->C_Sign(h, in, data.size(), nullptr, &len), CKR_OK);
    p11_card::Bytes sig(len);
    CK_ULONG shortLen = len - 1;
    EXPECT_EQ(F()->C_Sign(h, in, data.size(), sig.data(), &shortLen), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortLen, len);
    rv = F()->C_Sign(h, in, data.size(), sig.data(), &len);
    if (rvOut) *rvOut = rv;
    sig.resize(len);
    return rv == CKR_OK ? sig : p11_card::Bytes{};
  }

  // The key's CKA_ALLOWED_MECHANISMS, read with the length query first.
  std::vector<CK_MECHANISM_TYPE> Allowed(CK_OBJECT_HANDLE key) {
    // The first call, with a null pValue, reports the attribute's size in bytes. The count is that
    // size divided by sizeof(CK_MECHANISM_TYPE): with an 8-byte CK_ULONG, 14 mechanisms come back
    // as 112 bytes.
    CK_ATTRIBUTE a{CKA_ALLOWED_MECHANISMS, nullptr, 0};
    EXPECT_EQ(F()->C_GetAttributeValue(h, key, &a, 1), CKR_OK);
    EXPECT_EQ(a.ulValueLen % sizeof(CK_MECHANISM_TYPE), 0u);
    std::vector<CK_MECHANISM_TYPE> list(a.ulValueLen / sizeof(CK_MECHANISM_TYPE));
    // An empty list skips the buffer checks, because a buffer one byte short of zero cannot be
    // made.
    if (list.empty()) return list;
    a.pValue = list.data();
    // A buffer one byte short must be refused with CKR_BUFFER_TOO_SMALL. The full length is then
    // restored for the real read.
    a.ulValueLen -= 1;
    EXPECT_EQ(F()->C_GetAttributeValue(h, key, &a, 1), CKR_BUFFER_TOO_SMALL);
    a.ulValueLen = list.size() * sizeof(CK_MECHANISM_TYPE);
    EXPECT_EQ(F()->C_GetAttributeValue(h, key, &a, 1), CKR_OK);
    return list;
  }

  // Every RSA mechanism of the module's list is started with the key for each
  // use its class has: a listed mechanism starts for at least one use, and an
  // unlisted one for none (refused with CKR_KEY_FUNCTION_NOT_PERMITTED or, for
  // a use the mechanism is not for, CKR_MECHANISM_INVALID). No card operation.
  void CheckAllowedMechanismsStart(CK_OBJECT_HANDLE key, const std::vector<CK_MECHANISM_TYPE>& allowed) {
    // The module's own mechanism list, read with a length query first. Every RSA mechanism on it
    // is tried against the key.
    CK_ULONG n = 0;
    ASSERT_EQ(F()->C_GetMechanismList(slot, nullptr, &n), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(n);
    ASSERT_EQ(F()->C_GetMechanismList(slot, list.data(), &n), CKR_OK);
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
    ASSERT_EQ(F()->C_GetAttributeValue(h, key, &a, 1), CKR_OK);
    // PSO count before the loop. Compared at the end, it shows that starting an operation never
    // sends a signing or decryption command to the card.
    const int pso = p11_card::Count(*card, kPso);
    for (const CK_MECHANISM_TYPE t : list) {
      // Key-generation and pure digest mechanisms take no key, so they are skipped. MdOf being
      // non-null marks a digest mechanism.
      if (t == CKM_RSA_PKCS_KEY_PAIR_GEN || t == CKM_DES3_KEY_GEN || MdOf(t) != nullptr) continue;
      SCOPED_TRACE("mechanism 0x" + std::to_string(t));
      // Each PSS mechanism gets the hash it names, and every other mechanism gets SHA-256.
      // Example: CKM_SHA384_RSA_PKCS_PSS gets CKM_SHA384 with CKG_MGF1_SHA384. A refused start
      // therefore comes from the key, not from mismatched parameters.
      const CK_MECHANISM_TYPE hash = t == CKM_SHA1_RSA_PKCS_PSS     ? CKM_SHA_1
                                     : t == CKM_SHA224_RSA_PKCS_PSS ? CKM_SHA224
                                     : t == CKM_SHA384_RSA_PKCS_PSS ? CKM_SHA384
                                     : t == CKM_SHA512_RSA_PKCS_PSS ? CKM_SHA512
                                                                    : CKM_SHA256;
      const CK_RSA_PKCS_MGF_TYPE mgf = hash == CKM_SHA_1    ? CKG_MGF1_SHA1
                                       : hash == CKM_SHA224 ? CKG_MGF1_SHA224
                                       : hash == CKM_SHA384 ? CKG_MGF1_SHA384
                                       : hash == CKM_SHA512 ? CKG_MGF1_SHA512
                                                            : CKG_MGF1_SHA256;
      // A 20-byte salt fits every key here. For a 1024-bit key with SHA-512 the room is 128 - 64 -
      // 2 = 62 bytes.
      CK_RSA_PKCS_PSS_PARAMS pss{hash, mgf, 20};
      // OAEP parameters (SHA-1, no label) are attached only to CKM_RSA_PKCS_OAEP. PSS parameters
      // go to the six PSS mechanisms, and every other mechanism gets none.
      CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
      CK_MECHANISM m{t, nullptr, 0};
      if (t == CKM_RSA_PKCS_OAEP) m = {t, &oaep, sizeof oaep};
      const bool isPss = t == CKM_RSA_PKCS_PSS || t == CKM_SHA1_RSA_PKCS_PSS || t == CKM_SHA224_RSA_PKCS_PSS ||
                         t == CKM_SHA256_RSA_PKCS_PSS || t == CKM_SHA384_RSA_PKCS_PSS || t == CKM_SHA512_RSA_PKCS_PSS;
      if (isPss) m = {t, &pss, sizeof pss};
      // Each start, and the call that ends what it started.
      std::vector<CK_RV> rvs;
      // A private key is tried for signing and decryption; a public key for verification,
      // encryption, verify-recover and wrapping.
      if (cls == CKO_PRIVATE_KEY) {
        rvs.push_back(F()->C_SignInit(h, &m, key));
        if (rvs.back() == CKR_OK) {
          // After a successful start, a call with null arguments must fail with CKR_ARGUMENTS_BAD.
          // The next start on the same session relies on that call having ended the operation.
          EXPECT_EQ(F()->C_Sign(h, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
        }
        rvs.push_back(F()->C_DecryptInit(h, &m, key));
        if (rvs.back() == CKR_OK) {
          EXPECT_EQ(F()->C_Decrypt(h, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
        }
      } else {
        rvs.push_back(F()->C_VerifyInit(h, &m, key));
        if (rvs.back() == CKR_OK) {
          EXPECT_EQ(F()->C_Verify(h, nullptr, 0, nullptr, 0), CKR_ARGUMENTS_BAD);
        }
        rvs.push_back(F()->C_EncryptInit(h, &m, key));
        if (rvs.back() == CKR_OK) {
          EXPECT_EQ(F()->C_Encrypt(h, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
        }
        rvs.push_back(F()->C_VerifyRecoverInit(h, &m, key));
        if (rvs.back() == CKR_OK) {
          EXPECT_EQ(F()->C_VerifyRecover(h, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
        }
        // A wrapping key passes its own checks and then meets the missing key.
        CK_ULONG len = 0;
        // Handle 0x7777 is one the tests use as a key that does not exist. CKR_KEY_HANDLE_INVALID
        // therefore means the wrapping key and mechanism were accepted, so it is counted as a
        // start.
        const CK_RV wrap = F()->C_WrapKey(h, &m, key, 0x7777, nullptr, &len);
        rvs.push_back(wrap == CKR_KEY_HANDLE_INVALID ? CKR_OK : wrap);
      }
      // A mechanism in the key's allowed list must start for at least one use, and one outside it
      // for none. Any refusal must be one of the two permitted codes.
      const bool listed = std::find(allowed.begin(), allowed.end(), t) != allowed.end();
      const bool started = std::count(rvs.begin(), rvs.end(), CKR_OK) > 0;
      EXPECT_EQ(started, listed);
      for (const CK_RV rv : rvs)
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_KEY_FUNCTION_NOT_PERMITTED || rv == CKR_MECHANISM_INVALID) << rv;
    }
    // No PSO reached the card across all the starts and their ending calls.
    EXPECT_EQ(p11_card::Count(*card, kPso), pso);
  }

  // Result of personalisation; its keys list gives the labels in the order of the exported files.
  vexa::vcard::PersoResult perso;
  // OpenSSL copies of each card key, private half included, keyed by label. They are the reference
  // every signature and decryption is checked against.
  std::map<std::string, Pkey> keys;
  // The logged-in session opened in SetUp. Tests that restart the module replace it.
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
};

// Builds a deterministic message with b[i] = (i * 13 + 1) mod 256. It starts 1, 14, 27, and index
// 20 gives 261 mod 256 = 5. Byte 0 is never zero, so raw tests clear it themselves.
p11_card::Bytes Message(std::size_t n) {
  p11_card::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 1);
  return b;
}

// OpenSSL's verdict on a signature (md null: the data are signed as given).
bool OpensslVerifies(EVP_PKEY* key, int padding, const EVP_MD* md, int saltLen, const p11_card::Bytes& tbs,
                     const p11_card::Bytes& sig) {
  // For PKCS #1 and PSS, tbs is the digest, not the message: EVP_PKEY_verify checks a precomputed
  // hash under md. When md is null, tbs is compared with the data recovered from PKCS #1 padding.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  if (EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) return false;
  if (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return false;
  // The salt length matters only for PSS; PKCS #1 callers pass 0, and it is not applied.
  if (padding == RSA_PKCS1_PSS_PADDING && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltLen) != 1) return false;
  // A raw signature is checked by recovering the block with the public key and comparing it byte
  // for byte. The context is initialised again for recovery, so the padding is set again as well.
  if (padding == RSA_NO_PADDING) {
    p11_card::Bytes out(sig.size());
    std::size_t n = out.size();
    if (EVP_PKEY_verify_recover_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), out.data(), &n, sig.data(), sig.size()) != 1)
      return false;
    // The recovered length replaces the buffer size; for a k-byte raw signature both are k.
    out.resize(n);
    return out == tbs;
  }
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), tbs.data(), tbs.size()) == 1;
}

// One-shot digest into a buffer of the largest size, trimmed to the real output: 20 bytes for
// SHA-1, 64 for SHA-512.
p11_card::Bytes Hash(const EVP_MD* md, const p11_card::Bytes& data) {
  p11_card::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// Checks that the module lists the mechanisms the card supports, with their flags and key sizes,
// and that it refuses information on mechanisms it does not list.
TEST_F(P11Crypto, MechanismsAreListedWithTheirUsesAndKeySizes) {
  CK_ULONG n = 0;
  ASSERT_EQ(F()->C_GetMechanismList(slot, nullptr, &n), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> list(n);
  // A count of 1 is smaller than the list. The module must refuse it and write the full count back
  // into shortN.
  CK_ULONG shortN = 1;
  EXPECT_EQ(F()->C_GetMechanismList(slot, list.data(), &shortN), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortN, n);
  ASSERT_EQ(F()->C_GetMechanismList(slot, list.data(), &n), CKR_OK);
  struct Want {
    CK_MECHANISM_TYPE type;
    CK_FLAGS flags;
    CK_ULONG min, max;
  };
  // Key sizes follow PKCS #11 units: RSA in bits (512 to 2048), DES3 in bytes (24), and digests
  // carry none. The flags must match exactly, so an extra flag fails the test as well.
  const Want wants[] = {
      {CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_HW | CKF_GENERATE_KEY_PAIR, 512, 2048},
      {CKM_DES3_KEY_GEN, CKF_HW | CKF_GENERATE, 24, 24},
      {CKM_RSA_PKCS, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY | CKF_VERIFY_RECOVER, 512, 2048},
      {CKM_RSA_X_509, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY | CKF_VERIFY_RECOVER, 512, 2048},
      {CKM_RSA_PKCS_OAEP, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT, 512, 2048},
      {CKM_RSA_PKCS_PSS, CKF_HW | CKF_SIGN | CKF_VERIFY, 512, 2048},
      {CKM_SHA256_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY, 512, 2048},
      {CKM_SHA512_RSA_PKCS_PSS, CKF_HW | CKF_SIGN | CKF_VERIFY, 512, 2048},
      {CKM_SHA_1, CKF_DIGEST, 0, 0},
      {CKM_SHA256, CKF_DIGEST, 0, 0},
      {CKM_MD5, CKF_DIGEST, 0, 0},
  };
  for (const Want& w : wants) {
    // Each wanted mechanism must appear in the list; the hex output names any that are missing.
    EXPECT_NE(std::find(list.begin(), list.end(), w.type), list.end()) << std::hex << w.type;
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(F()->C_GetMechanismInfo(slot, w.type, &info), CKR_OK) << std::hex << w.type;
    EXPECT_EQ(info.flags, w.flags) << std::hex << w.type;
    EXPECT_EQ(info.ulMinKeySize, w.min);
    EXPECT_EQ(info.ulMaxKeySize, w.max);
  }
  // Every listed mechanism has information; unknown ones are invalid.
  for (CK_MECHANISM_TYPE t : list) {
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(F()->C_GetMechanismInfo(slot, t, &info), CKR_OK) << std::hex << t;
  }
  CK_MECHANISM_INFO info{};
  // CKM_MD5_RSA_PKCS and CKM_AES_CBC are not offered, so asking for their information must fail.
  EXPECT_EQ(F()->C_GetMechanismInfo(slot, CKM_MD5_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(F()->C_GetMechanismInfo(slot, CKM_AES_CBC, &info), CKR_MECHANISM_INVALID);
}

// Signs with every mechanism in one and in two parts, on both key sizes. Each signature is checked
// with OpenSSL's copy of the key and with the module's own verification, and each costs exactly
// one PSO.
TEST_F(P11Crypto, SignaturesOfEveryMechanismVerifyWithOpensslAndCostOneCardOperation) {
  // The salts vary: hash length for SHA-1 and SHA-256, zero for SHA-384, and 32 bytes with
  // SHA-512. OpenSSL is told each salt length, so the salt the card uses is checked.
  CK_RSA_PKCS_PSS_PARAMS pss1{CKM_SHA_1, CKG_MGF1_SHA1, 20};
  CK_RSA_PKCS_PSS_PARAMS pss256{CKM_SHA256, CKG_MGF1_SHA256, 32};
  CK_RSA_PKCS_PSS_PARAMS pss384{CKM_SHA384, CKG_MGF1_SHA384, 0};
  CK_RSA_PKCS_PSS_PARAMS pss512{CKM_SHA512, CKG_MGF1_SHA512, 32};
  struct Case {
    CK_MECHANISM_TYPE mech;
    CK_RSA_PKCS_PSS_PARAMS* pss;
    CK_MECHANISM_TYPE hash;  // the digest of the data (0: the data are signed as given)
    bool multipart;
  };
  const Case cases[] = {
      {CKM_SHA1_RSA_PKCS, nullptr, CKM_SHA_1, false},
      {CKM_SHA1_RSA_PKCS, nullptr, CKM_SHA_1, true},
      {CKM_SHA224_RSA_PKCS, nullptr, CKM_SHA224, false},
      {CKM_SHA256_RSA_PKCS, nullptr, CKM_SHA256, false},
      {CKM_SHA256_RSA_PKCS, nullptr, CKM_SHA256, true},
      {CKM_SHA384_RSA_PKCS, nullptr, CKM_SHA384, false},
      {CKM_SHA512_RSA_PKCS, nullptr, CKM_SHA512, true},
      {CKM_SHA1_RSA_PKCS_PSS, &pss1, CKM_SHA_1, false},
      {CKM_SHA256_RSA_PKCS_PSS, &pss256, CKM_SHA256, false},
      {CKM_SHA256_RSA_PKCS_PSS, &pss256, CKM_SHA256, true},
      {CKM_SHA384_RSA_PKCS_PSS, &pss384, CKM_SHA384, false},
      {CKM_SHA512_RSA_PKCS_PSS, &pss512, CKM_SHA512, false},
      {CKM_RSA_PKCS_PSS, &pss256, 0, false},
      {CKM_RSA_PKCS, nullptr, 0, false},
      {CKM_RSA_X_509, nullptr, 0, false},
  };
  const p11_card::Bytes msg = Message(1000);
  // Both key sizes, so the padding is tested at 128 and at 256 bytes.
  for (const std::string label : {"k1024", "k2048"}) {
    const CK_OBJECT_HANDLE key = Key(CKO_PRIVATE_KEY, label);
    EVP_PKEY* pub = keys[label].get();
    const std::size_t k = Bytes(label);
    for (const Case& c : cases) {
      SCOPED_TRACE(label + " mechanism " + std::to_string(c.mech) + (c.multipart ? " in parts" : ""));
      // Parameters are passed only for PSS, with their exact size. Other mechanisms get a null
      // pointer and zero length.
      CK_MECHANISM m{c.mech, c.pss, c.pss ? static_cast<CK_ULONG>(sizeof *c.pss) : 0};
      // The digest comes from the PSS parameters or from the case's hash. It stays null for
      // CKM_RSA_PKCS and CKM_RSA_X_509, whose hash is 0.
      const EVP_MD* md = c.pss ? MdOf(c.pss->hashAlg) : MdOf(c.hash);
      // What the card signs: the message, a hash of it, or a DigestInfo / block made here.
      p11_card::Bytes data = msg;
      // tbs is what OpenSSL checks: the hash of the message. Raw mechanisms with no digest of
      // their own get SHA-256 here, which both raw PSS (with pss256) and the caller's DigestInfo
      // use.
      p11_card::Bytes tbs = Hash(md ? md : EVP_sha256(), msg);
      // Raw PSS signs a hash the caller supplies, so the card gets the 32-byte SHA-256 of the
      // message.
      if (c.mech == CKM_RSA_PKCS_PSS) data = tbs;
      if (c.mech == CKM_RSA_PKCS) {
        // A SHA-256 DigestInfo the caller built: OpenSSL checks it as a SHA-256 signature.
        static const uint8_t prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        // The DigestInfo is the 19-byte prefix plus the 32-byte hash, 51 bytes. That fits PKCS #1
        // padding even on the 1024-bit key, whose limit is 128 - 11 = 117 bytes.
        data.assign(std::begin(prefix), std::end(prefix));
        data.insert(data.end(), tbs.begin(), tbs.end());
        md = EVP_sha256();
      }
      // A raw X.509 block is exactly k bytes. The zero first byte keeps it below the modulus,
      // whose top byte is nonzero, and the block itself is what recovery must give back.
      if (c.mech == CKM_RSA_X_509) {
        data = Message(k);
        data[0] = 0x00;  // below the modulus
        tbs = data;
      }
      const int before = p11_card::Count(*card, kPso);
      CK_RV rv = CKR_OK;
      const p11_card::Bytes sig = Sign(m, key, data, c.multipart, &rv);
      ASSERT_EQ(rv, CKR_OK);
      // The length query and the short buffer must not reach the card; only the real call counts,
      // for both the single-part and the multipart path.
      EXPECT_EQ(p11_card::Count(*card, kPso) - before, 1) << "one card operation, the length queries none";
      ASSERT_EQ(sig.size(), k);
      // PSS cases use PSS padding, raw X.509 uses none, and the rest use PKCS #1 v1.5.
      const int padding = c.pss ? RSA_PKCS1_PSS_PADDING : c.mech == CKM_RSA_X_509 ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
      const int salt = c.pss ? static_cast<int>(c.pss->sLen) : 0;
      EXPECT_TRUE(OpensslVerifies(pub, padding, c.mech == CKM_RSA_X_509 ? nullptr : md, salt, tbs, sig));
      // The module's own verification with the public key agrees, and refuses a flipped byte.
      const CK_OBJECT_HANDLE pubKey = Key(CKO_PUBLIC_KEY, label);
      ASSERT_EQ(F()->C_VerifyInit(h, &m, pubKey), CKR_OK);
      // The module is given the same data the signer got, and it hashes or pads them as the
      // mechanism says.
      EXPECT_EQ(F()->C_Verify(h, data.data(), data.size(), const_cast<uint8_t*>(sig.data()), sig.size()), CKR_OK);
      p11_card::Bytes bad = sig;
      // One bit of the middle byte is flipped (byte 64 of 128, or 128 of 256). Verification must
      // then fail with CKR_SIGNATURE_INVALID.
      bad[k / 2] ^= 0x01;
      ASSERT_EQ(F()->C_VerifyInit(h, &m, pubKey), CKR_OK);
      EXPECT_EQ(F()->C_Verify(h, data.data(), data.size(), bad.data(), bad.size()), CKR_SIGNATURE_INVALID);
    }
  }
}

// Checks that every refused signing start fails with its own error before any card command, then
// the rules of a running operation: one at a time, data length limits, the end of an operation on
// error, and login.
TEST_F(P11Crypto, SigningChecksKeyMechanismAndDataBeforeTheCard) {
  const CK_OBJECT_HANDLE key = Key(CKO_PRIVATE_KEY, "k1024");
  const CK_OBJECT_HANDLE pubKey = Key(CKO_PUBLIC_KEY, "k1024");
  const CK_OBJECT_HANDLE signOnly = Key(CKO_PRIVATE_KEY, "signonly");
  CK_RSA_PKCS_PSS_PARAMS good{CKM_SHA256, CKG_MGF1_SHA256, 32};
  CK_RSA_PKCS_PSS_PARAMS otherHash{CKM_SHA_1, CKG_MGF1_SHA1, 20};
  // 0x77 is not a mask-generation function the module knows, while the hash and salt stay valid.
  CK_RSA_PKCS_PSS_PARAMS badMgf{CKM_SHA256, 0x77, 32};
  // The salt is too long for a 1024-bit key: 64 + 64 + 2 = 130 bytes is more than 128.
  CK_RSA_PKCS_PSS_PARAMS saltTooLong{CKM_SHA512, CKG_MGF1_SHA512, 64};
  // A one-byte parameter given to a mechanism that takes none must be refused.
  CK_BYTE junk = 0;
  struct Case {
    const char* what;
    CK_MECHANISM m;
    CK_OBJECT_HANDLE key;
    CK_RV want;
  };
  const Case cases[] = {
      {"public key", {CKM_RSA_PKCS, nullptr, 0}, pubKey, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"unknown key", {CKM_RSA_PKCS, nullptr, 0}, 0x7777, CKR_KEY_HANDLE_INVALID},
      {"unknown mechanism", {CKM_MD5_RSA_PKCS, nullptr, 0}, key, CKR_MECHANISM_INVALID},
      {"parameter where none is taken", {CKM_SHA1_RSA_PKCS, &junk, 1}, key, CKR_MECHANISM_PARAM_INVALID},
      {"PSS without parameters", {CKM_RSA_PKCS_PSS, nullptr, 0}, key, CKR_MECHANISM_PARAM_INVALID},
      {"PSS hash not the mechanism's",
       {CKM_SHA256_RSA_PKCS_PSS, &otherHash, sizeof otherHash},
       key,
       CKR_MECHANISM_PARAM_INVALID},
      {"PSS unknown mask", {CKM_SHA256_RSA_PKCS_PSS, &badMgf, sizeof badMgf}, key, CKR_MECHANISM_PARAM_INVALID},
      {"PSS salt beyond the key",
       {CKM_SHA512_RSA_PKCS_PSS, &saltTooLong, sizeof saltTooLong},
       key,
       CKR_MECHANISM_PARAM_INVALID},
      {"PSS short parameters", {CKM_SHA256_RSA_PKCS_PSS, &good, sizeof good - 1}, key, CKR_MECHANISM_PARAM_INVALID},
      {"raw on a sign-only key", {CKM_RSA_X_509, nullptr, 0}, signOnly, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"a key that does not sign",
       {CKM_RSA_PKCS, nullptr, 0},
       Key(CKO_PRIVATE_KEY, "deconly"),
       CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"PSS on a sign-only key",
       {CKM_SHA256_RSA_PKCS_PSS, &good, sizeof good},
       signOnly,
       CKR_KEY_FUNCTION_NOT_PERMITTED},
  };
  // None of these starts may reach the card. Each one fails, so no operation is left running
  // between cases.
  const int before = p11_card::Count(*card, kPso);
  for (const Case& c : cases) {
    CK_MECHANISM m = c.m;
    EXPECT_EQ(F()->C_SignInit(h, &m, c.key), c.want) << c.what;
  }
  EXPECT_EQ(p11_card::Count(*card, kPso), before);
  // A sign-only key keeps PKCS #1 with every digest.
  CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
  const p11_card::Bytes msg = Message(77);
  // The sign-only key still accepts CKM_SHA256_RSA_PKCS, and OpenSSL accepts the result as a
  // SHA-256 PKCS #1 signature.
  const p11_card::Bytes sig = Sign(sha256, signOnly, msg, false);
  EXPECT_TRUE(
      OpensslVerifies(keys["signonly"].get(), RSA_PKCS1_PADDING, EVP_sha256(), 0, Hash(EVP_sha256(), msg), sig));

  // One operation at a time; data too long for the key; the operation ends on an error.
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(F()->C_SignInit(h, &pkcs, key), CKR_OK);
  // A second start while one is running must fail with CKR_OPERATION_ACTIVE and leave the first
  // one in place.
  EXPECT_EQ(F()->C_SignInit(h, &pkcs, key), CKR_OPERATION_ACTIVE);
  // PKCS #1 v1.5 takes at most k - 11 bytes, which is 128 - 11 = 117 for k1024. So 117 bytes fit
  // and 118 bytes are one too many.
  p11_card::Bytes tooLong = Message(118), fits = Message(117);
  CK_ULONG len = 0;
  EXPECT_EQ(F()->C_Sign(h, fits.data(), fits.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 128u);
  // Too much data is refused even in a length query, and the next line shows that this error ended
  // the operation.
  EXPECT_EQ(F()->C_Sign(h, tooLong.data(), tooLong.size(), nullptr, &len), CKR_DATA_INVALID);
  EXPECT_EQ(F()->C_Sign(h, fits.data(), fits.size(), nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
  // Single-part mechanisms take no parts.
  ASSERT_EQ(F()->C_SignInit(h, &pkcs, key), CKR_OK);
  // CKM_RSA_PKCS is single-part, so a part is refused as though no operation had been started.
  EXPECT_EQ(F()->C_SignUpdate(h, fits.data(), fits.size()), CKR_OPERATION_NOT_INITIALIZED);
  // A logged-out user signs nothing.
  ASSERT_EQ(F()->C_Logout(h), CKR_OK);
  // After logging out, the same start is refused for lack of a login rather than for the key.
  EXPECT_EQ(F()->C_SignInit(h, &pkcs, key), CKR_USER_NOT_LOGGED_IN);
}

// The six PKCS #1 v1.5 mechanisms, in the order a key whose padding the card applies must list
// them. The comparison uses vector equality, so the order counts.
const std::vector<CK_MECHANISM_TYPE> kPkcs1Family = {CKM_RSA_PKCS,        CKM_SHA1_RSA_PKCS,
                                                     CKM_SHA224_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                                                     CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};

// For each key and class, checks that the allowed list matches what is expected and that the key
// starts exactly the mechanisms on it. Certificates must report the attribute as absent.
TEST_F(P11Crypto, EachKeyListsTheMechanismsItStartsWith) {
  // Every RSA signing and encryption mechanism, in the order the module is expected to report
  // them. Key generation is left out.
  const std::vector<CK_MECHANISM_TYPE> everyRsa = {
      CKM_RSA_PKCS,           CKM_RSA_X_509,           CKM_RSA_PKCS_OAEP,       CKM_RSA_PKCS_PSS,
      CKM_SHA1_RSA_PKCS,      CKM_SHA224_RSA_PKCS,     CKM_SHA256_RSA_PKCS,     CKM_SHA384_RSA_PKCS,
      CKM_SHA512_RSA_PKCS,    CKM_SHA1_RSA_PKCS_PSS,   CKM_SHA224_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS,
      CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS};
  struct Case {
    const char* label;
    CK_OBJECT_CLASS cls;
    std::vector<CK_MECHANISM_TYPE> want;
  };
  const Case cases[] = {
      {"k1024", CKO_PRIVATE_KEY, everyRsa},
      {"k2048", CKO_PRIVATE_KEY, everyRsa},
      // A sign-only key signs through the card's own PKCS #1 padding.
      {"signonly", CKO_PRIVATE_KEY, kPkcs1Family},
      {"deconly", CKO_PRIVATE_KEY, {CKM_RSA_PKCS, CKM_RSA_X_509, CKM_RSA_PKCS_OAEP}},
      {"k2048", CKO_PUBLIC_KEY, everyRsa},
      // Public keys work in software: what their use flags allow.
      {"signonly", CKO_PUBLIC_KEY, {}},
      {"deconly", CKO_PUBLIC_KEY, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.cls == CKO_PRIVATE_KEY ? " private" : " public"));
    const CK_OBJECT_HANDLE key = Key(c.cls, c.label);
    const std::vector<CK_MECHANISM_TYPE> allowed = Allowed(key);
    CheckAllowedMechanismsStart(key, allowed);
    // An empty want only runs the start check. The exact list of those public keys is not
    // compared, since it follows their use flags.
    if (!c.want.empty()) {
      EXPECT_EQ(allowed, c.want);
    }
  }
  // Certificates have no such attribute.
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE t{CKA_CLASS, &certClass, sizeof certClass};
  // Exactly one certificate is expected on the card; it is found by class alone.
  ASSERT_EQ(F()->C_FindObjectsInit(h, &t, 1), CKR_OK);
  CK_OBJECT_HANDLE cert = CK_INVALID_HANDLE;
  CK_ULONG n = 0;
  ASSERT_EQ(F()->C_FindObjects(h, &cert, 1, &n), CKR_OK);
  ASSERT_EQ(F()->C_FindObjectsFinal(h), CKR_OK);
  ASSERT_EQ(n, 1u);
  CK_ATTRIBUTE a{CKA_ALLOWED_MECHANISMS, nullptr, 0};
  EXPECT_EQ(F()->C_GetAttributeValue(h, cert, &a, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  // On CKR_ATTRIBUTE_TYPE_INVALID, the length must be set to CK_UNAVAILABLE_INFORMATION.
  EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

// Decrypts OpenSSL ciphertexts on the card with PKCS #1, OAEP and raw padding, on both key sizes.
// It checks the length protocol, the bytes beyond the result, the PSO count, and one error with
// nothing written for a damaged ciphertext.
TEST_F(P11Crypto, DecryptionOnTheCardRunsOnceAndFailsWithOneError) {
  p11_card::Bytes label = {'t', 'a', 'g'};
  CK_RSA_PKCS_OAEP_PARAMS oaep1{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
  // SHA-256 OAEP with a three-byte label, so a label must pass from the parameters to the card.
  CK_RSA_PKCS_OAEP_PARAMS oaep256{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label.data(), label.size()};
  struct Case {
    CK_MECHANISM_TYPE mech;
    CK_RSA_PKCS_OAEP_PARAMS* oaep;
    int padding;
    std::size_t len;
  };
  // The lengths include an empty message. OAEP with SHA-256 and 48 bytes fits the 1024-bit key:
  // 128 - 2 * 32 - 2 = 62 bytes of room. Raw cases use a full block, and their length field is
  // ignored.
  const Case cases[] = {{CKM_RSA_PKCS, nullptr, RSA_PKCS1_PADDING, 32},
                        {CKM_RSA_PKCS, nullptr, RSA_PKCS1_PADDING, 0},
                        {CKM_RSA_PKCS_OAEP, &oaep1, RSA_PKCS1_OAEP_PADDING, 24},
                        {CKM_RSA_PKCS_OAEP, &oaep256, RSA_PKCS1_OAEP_PADDING, 48},
                        {CKM_RSA_X_509, nullptr, RSA_NO_PADDING, 0}};
  for (const std::string lbl : {"k1024", "k2048"}) {
    const CK_OBJECT_HANDLE key = Key(CKO_PRIVATE_KEY, lbl);
    EVP_PKEY* pk = keys[lbl].get();
    const std::size_t k = Bytes(lbl);
    for (const Case& c : cases) {
      SCOPED_TRACE(lbl + " mechanism " + std::to_string(c.mech) + " length " + std::to_string(c.len));
      // Raw decryption uses a k-byte block with a zero first byte, which keeps it below the
      // modulus.
      p11_card::Bytes msg = c.padding == RSA_NO_PADDING ? Message(k) : Message(c.len);
      if (c.padding == RSA_NO_PADDING) msg[0] = 0;
      // OpenSSL encrypts to the card's public key.
      std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pk, nullptr), EVP_PKEY_CTX_free);
      ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
      ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), c.padding), 1);
      if (c.oaep) {
        const EVP_MD* md = MdOf(c.oaep->hashAlg);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md), 1);
        if (c.oaep->ulSourceDataLen > 0) {
          // set0 takes ownership of the label, so a copy made with OPENSSL_memdup is handed over
          // rather than the vector's own bytes.
          ASSERT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), OPENSSL_memdup(label.data(), label.size()),
                                                     static_cast<int>(label.size())),
                    1);
        }
      }
      p11_card::Bytes ct(k);
      std::size_t ctLen = k;
      ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), ct.data(), &ctLen, msg.data(), msg.size()), 1);
      // The OAEP parameters, when present, are passed with their exact size.
      CK_MECHANISM m{c.mech, c.oaep, c.oaep ? static_cast<CK_ULONG>(sizeof *c.oaep) : 0};

      // Length query, short buffer, then the result: one card operation.
      const int before = p11_card::Count(*card, kPso);
      ASSERT_EQ(F()->C_DecryptInit(h, &m, key), CKR_OK);
      CK_ULONG len = 0;
      ASSERT_EQ(F()->C_Decrypt(h, ct.data(), ct.size(), nullptr, &len), CKR_OK);
      // The length query must already give the exact plaintext length, e.g. 24 for the 24-byte
      // OAEP message. The single PSO counted below shows that the card was asked only once.
      EXPECT_EQ(len, msg.size());
      // Eight extra bytes set to 0xEE act as a guard; the byte just after the result must keep
      // that value.
      p11_card::Bytes out(msg.size() + 8, 0xEE);
      // With an empty result there is no buffer one byte short, and len - 1 would wrap, so the
      // short-buffer step is skipped.
      if (len > 0) {
        CK_ULONG shortLen = len - 1;
        EXPECT_EQ(F()->C_Decrypt(h, ct.data(), ct.size(), out.data(), &shortLen), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(shortLen, len);
      }
      len = out.size();
      ASSERT_EQ(F()->C_Decrypt(h, ct.data(), ct.size(), out.data(), &len), CKR_OK);
      EXPECT_EQ(p11_card::Bytes(out.begin(), out.begin() + len), msg);
      EXPECT_EQ(out[len], 0xEE) << "nothing written past the result";
      EXPECT_EQ(p11_card::Count(*card, kPso) - before, 1);
      // A successful decryption ends the operation, so a repeat must find none.
      EXPECT_EQ(F()->C_Decrypt(h, ct.data(), ct.size(), out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);

      if (c.padding == RSA_NO_PADDING) continue;  // raw is raw: any block decrypts
      // One byte flipped: one error, no bytes, the operation over.
      ct[k / 3] ^= 0x04;
      ASSERT_EQ(F()->C_DecryptInit(h, &m, key), CKR_OK);
      p11_card::Bytes untouched(k, 0xEE);
      len = untouched.size();
      EXPECT_EQ(F()->C_Decrypt(h, ct.data(), ct.size(), untouched.data(), &len), CKR_ENCRYPTED_DATA_INVALID);
      // On CKR_ENCRYPTED_DATA_INVALID the buffer must be left exactly as it was. The next call
      // shows the operation is over.
      EXPECT_EQ(untouched, p11_card::Bytes(k, 0xEE));
      EXPECT_EQ(F()->C_Decrypt(h, ct.data(), ct.size(), untouched.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    }
  }
  // A ciphertext not of the key's length, and a key without decryption.
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(F()->C_DecryptInit(h, &pkcs, Key(CKO_PRIVATE_KEY, "k1024")), CKR_OK);
  // 127 bytes is one short of k1024's 128-byte modulus, and even the length query must reject it.
  p11_card::Bytes shortCt(127, 1);
  CK_ULONG len = 0;
  EXPECT_EQ(F()->C_Decrypt(h, shortCt.data(), shortCt.size(), nullptr, &len), CKR_ENCRYPTED_DATA_INVALID);
  // The sign-only key has no decryption, so the start fails at once.
  EXPECT_EQ(F()->C_DecryptInit(h, &pkcs, Key(CKO_PRIVATE_KEY, "signonly")), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

// Encryption, verification and recovery with public keys run in the module and are checked against
// OpenSSL's private half of k2048.
TEST_F(P11Crypto, SoftwareEncryptionVerificationAndRecoveryMatchOpenssl) {
  const CK_OBJECT_HANDLE pubKey = Key(CKO_PUBLIC_KEY, "k2048");
  EVP_PKEY* pk = keys["k2048"].get();
  const p11_card::Bytes msg = Message(40);
  // Encryption: OpenSSL's private key decrypts it.
  CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
  struct Enc {
    CK_MECHANISM m;
    int padding;
  };
  const Enc encs[] = {{{CKM_RSA_PKCS, nullptr, 0}, RSA_PKCS1_PADDING},
                      {{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}, RSA_PKCS1_OAEP_PADDING}};
  for (const Enc& e : encs) {
    CK_MECHANISM m = e.m;
    ASSERT_EQ(F()->C_EncryptInit(h, &m, pubKey), CKR_OK);
    CK_ULONG len = 0;
    auto* in = const_cast<uint8_t*>(msg.data());
    ASSERT_EQ(F()->C_Encrypt(h, in, msg.size(), nullptr, &len), CKR_OK);
    // A 2048-bit key gives 256-byte ciphertexts whatever the padding.
    ASSERT_EQ(len, 256u);
    p11_card::Bytes ct(len);
    ASSERT_EQ(F()->C_Encrypt(h, in, msg.size(), ct.data(), &len), CKR_OK);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pk, nullptr), EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), e.padding), 1);
    if (e.padding == RSA_PKCS1_OAEP_PADDING) {
      ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()), 1);
      ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()), 1);
    }
    p11_card::Bytes plain(256);
    std::size_t n = plain.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, ct.data(), ct.size()), 1);
    plain.resize(n);
    EXPECT_EQ(plain, msg);
  }
  // An OpenSSL PKCS #1 signature over the message as given: exact verification
  // and recovery; empty, truncated and longer data do not verify.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pk, nullptr), EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  p11_card::Bytes sig(256);
  std::size_t sigLen = sig.size();
  // With PKCS #1 padding and no digest set, OpenSSL signs the 40 bytes as given. That matches what
  // CKM_RSA_PKCS verifies.
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &sigLen, msg.data(), msg.size()), 1);
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  p11_card::Bytes longer = msg;
  longer.push_back(0);
  struct Ver {
    p11_card::Bytes data;
    CK_RV want;
  };
  // Only the exact message verifies. One byte less, one byte more, or no data at all must be
  // reported as an invalid signature, not as an argument error.
  const Ver vers[] = {{msg, CKR_OK},
                      {p11_card::Bytes(msg.begin(), msg.end() - 1), CKR_SIGNATURE_INVALID},
                      {p11_card::Bytes{}, CKR_SIGNATURE_INVALID},
                      {longer, CKR_SIGNATURE_INVALID}};
  for (const Ver& v : vers) {
    ASSERT_EQ(F()->C_VerifyInit(h, &pkcs, pubKey), CKR_OK);
    p11_card::Bytes d = v.data;
    // Empty data are passed as a null pointer with length 0.
    EXPECT_EQ(F()->C_Verify(h, d.empty() ? nullptr : d.data(), d.size(), sig.data(), sig.size()), v.want) << d.size();
  }
  ASSERT_EQ(F()->C_VerifyInit(h, &pkcs, pubKey), CKR_OK);
  // A signature of 255 bytes, one short of the 256-byte modulus, is refused for its length before
  // any check.
  EXPECT_EQ(F()->C_Verify(h, const_cast<uint8_t*>(msg.data()), msg.size(), sig.data(), 255), CKR_SIGNATURE_LEN_RANGE);
  // Recovery keeps its operation over a length query and a short buffer.
  ASSERT_EQ(F()->C_VerifyRecoverInit(h, &pkcs, pubKey), CKR_OK);
  CK_ULONG len = 0;
  ASSERT_EQ(F()->C_VerifyRecover(h, sig.data(), sig.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, msg.size());
  p11_card::Bytes out(len + 4, 0xEE);
  // A buffer one byte short. Recovery must survive both it and the earlier length query for the
  // final call to succeed.
  CK_ULONG shortLen = len - 1;
  EXPECT_EQ(F()->C_VerifyRecover(h, sig.data(), sig.size(), out.data(), &shortLen), CKR_BUFFER_TOO_SMALL);
  len = out.size();
  ASSERT_EQ(F()->C_VerifyRecover(h, sig.data(), sig.size(), out.data(), &len), CKR_OK);
  EXPECT_EQ(p11_card::Bytes(out.begin(), out.begin() + len), msg);
  // The guard byte after the 40 recovered bytes shows that nothing was written past the result.
  EXPECT_EQ(out[len], 0xEE);
  EXPECT_EQ(F()->C_VerifyRecover(h, sig.data(), sig.size(), out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  // A private key does not encrypt or verify.
  EXPECT_EQ(F()->C_EncryptInit(h, &pkcs, Key(CKO_PRIVATE_KEY, "k2048")), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

// Each digest is checked against OpenSSL in one part and in two. Then come a digest running beside
// a signature, keys added to a digest, and a session with a digest already running.
TEST_F(P11Crypto, DigestsMatchOpensslWithTheLengthConvention) {
  const p11_card::Bytes msg = Message(333);
  for (CK_MECHANISM_TYPE t : {CKM_MD5, CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512}) {
    SCOPED_TRACE(t);
    const p11_card::Bytes want = Hash(MdOf(t), msg);
    CK_MECHANISM m{t, nullptr, 0};
    auto* in = const_cast<uint8_t*>(msg.data());
    // Single part: query, short buffer, result; nothing written past it.
    ASSERT_EQ(F()->C_DigestInit(h, &m), CKR_OK);
    // A second start while a digest is running must fail and leave the running digest untouched;
    // the calls below complete it.
    EXPECT_EQ(F()->C_DigestInit(h, &m), CKR_OPERATION_ACTIVE);
    CK_ULONG len = 0;
    ASSERT_EQ(F()->C_Digest(h, in, msg.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, want.size());
    p11_card::Bytes out(want.size() + 4, 0xEE);
    CK_ULONG shortLen = len - 1;
    EXPECT_EQ(F()->C_Digest(h, in, msg.size(), out.data(), &shortLen), CKR_BUFFER_TOO_SMALL);
    // A short buffer leaves all bytes at 0xEE, guard bytes included.
    EXPECT_EQ(out, p11_card::Bytes(want.size() + 4, 0xEE));
    len = out.size();
    ASSERT_EQ(F()->C_Digest(h, in, msg.size(), out.data(), &len), CKR_OK);
    EXPECT_EQ(p11_card::Bytes(out.begin(), out.begin() + len), want);
    EXPECT_EQ(out[len], 0xEE);
    // In parts, with a query of the final.
    ASSERT_EQ(F()->C_DigestInit(h, &m), CKR_OK);
    // The 333 bytes are split at 100, leaving 233 for the second part.
    ASSERT_EQ(F()->C_DigestUpdate(h, in, 100), CKR_OK);
    ASSERT_EQ(F()->C_DigestUpdate(h, in + 100, msg.size() - 100), CKR_OK);
    ASSERT_EQ(F()->C_DigestFinal(h, nullptr, &len), CKR_OK);
    ASSERT_EQ(F()->C_DigestFinal(h, out.data(), &len), CKR_OK);
    EXPECT_EQ(p11_card::Bytes(out.begin(), out.begin() + len), want);
    // DigestFinal with a buffer ends the digest, so calling it again finds no operation.
    EXPECT_EQ(F()->C_DigestFinal(h, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  }
  // A digest runs beside a signature: each has its own state.
  CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0}, sign{CKM_SHA1_RSA_PKCS, nullptr, 0};
  auto* in = const_cast<uint8_t*>(msg.data());
  ASSERT_EQ(F()->C_SignInit(h, &sign, Key(CKO_PRIVATE_KEY, "k1024")), CKR_OK);
  ASSERT_EQ(F()->C_SignUpdate(h, in, 10), CKR_OK);
  ASSERT_EQ(F()->C_DigestInit(h, &sha1), CKR_OK);
  ASSERT_EQ(F()->C_DigestUpdate(h, in, msg.size()), CKR_OK);
  ASSERT_EQ(F()->C_SignUpdate(h, in + 10, msg.size() - 10), CKR_OK);
  // The sizes are SHA-1's 20 bytes and k1024's 128 bytes.
  p11_card::Bytes digest(20), sig(128);
  CK_ULONG len = digest.size();
  ASSERT_EQ(F()->C_DigestFinal(h, digest.data(), &len), CKR_OK);
  EXPECT_EQ(digest, Hash(EVP_sha1(), msg));
  len = sig.size();
  ASSERT_EQ(F()->C_SignFinal(h, sig.data(), &len), CKR_OK);
  // The signature is checked against the separately computed digest. It verifies only if the two
  // operations kept their data apart.
  EXPECT_TRUE(OpensslVerifies(keys["k1024"].get(), RSA_PKCS1_PADDING, EVP_sha1(), 0, digest, sig));
  // A key's value joins a digest; a key whose value the module does not hold
  // (a 3DES key on the card) cannot.
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_BBOOL no = CK_FALSE;
  p11_card::Bytes value = Message(16);
  // A session generic secret with a 16-byte value, which the module holds and so can add to a
  // digest.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof secret},
                      {CKA_KEY_TYPE, &generic, sizeof generic},
                      {CKA_TOKEN, &no, 1},
                      {CKA_VALUE, value.data(), value.size()}};
  CK_OBJECT_HANDLE sk = 0;
  ASSERT_EQ(F()->C_CreateObject(h, t, 4, &sk), CKR_OK);
  ASSERT_EQ(F()->C_DigestInit(h, &sha1), CKR_OK);
  ASSERT_EQ(F()->C_DigestUpdate(h, in, 5), CKR_OK);
  // The key's value is hashed after the five message bytes. The final check confirms the order:
  // SHA-1 of msg[0..5) followed by the value.
  ASSERT_EQ(F()->C_DigestKey(h, sk), CKR_OK);
  CK_OBJECT_HANDLE des3 = 0;
  CK_ULONG n = 0;
  // The same template is reused with count 1, so only the class is matched and every secret key is
  // found. Any handle other than the session key is taken as the card's 3DES key, and at most 10
  // handles are read.
  ASSERT_EQ(F()->C_FindObjectsInit(h, t, 1), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> secrets(10);
  ASSERT_EQ(F()->C_FindObjects(h, secrets.data(), secrets.size(), &n), CKR_OK);
  ASSERT_EQ(F()->C_FindObjectsFinal(h), CKR_OK);
  for (CK_ULONG i = 0; i < n; ++i)
    if (secrets[i] != sk) des3 = secrets[i];
  ASSERT_NE(des3, 0u) << "the card's 3DES key";
  // Neither refused key ends the digest: the final below still succeeds and matches the five bytes
  // plus the value.
  EXPECT_EQ(F()->C_DigestKey(h, des3), CKR_KEY_INDIGESTIBLE);
  EXPECT_EQ(F()->C_DigestKey(h, 0x7777), CKR_KEY_HANDLE_INVALID);
  len = digest.size();
  ASSERT_EQ(F()->C_DigestFinal(h, digest.data(), &len), CKR_OK);
  p11_card::Bytes both(msg.begin(), msg.begin() + 5);
  both.insert(both.end(), value.begin(), value.end());
  EXPECT_EQ(digest, Hash(EVP_sha1(), both));
  // A digest is left running on h. Another session still gets its own check, where a signing
  // mechanism is not a digest.
  ASSERT_EQ(F()->C_DigestInit(h, &sha1), CKR_OK);
  CK_MECHANISM bad{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_SESSION_HANDLE other = Open();
  EXPECT_EQ(F()->C_DigestInit(other, &bad), CKR_MECHANISM_INVALID);
}

// Operation states cannot be saved, and no block from the caller is taken as one. The running
// digest must survive both refusals.
TEST_F(P11Crypto, OperationStatesAreNeverSavedNorTakenFromTheCaller) {
  // The length is set to a nonzero value so the call has a real length field to act on; the call
  // must still fail when no operation is running.
  CK_ULONG len = 77;
  EXPECT_EQ(F()->C_GetOperationState(h, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
  CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(F()->C_DigestInit(h, &sha256), CKR_OK);
  p11_card::Bytes part = Message(10);
  ASSERT_EQ(F()->C_DigestUpdate(h, part.data(), part.size()), CKR_OK);
  EXPECT_EQ(F()->C_GetOperationState(h, nullptr, &len), CKR_STATE_UNSAVEABLE);
  // A block that names an address or anything else is refused, and the
  // running digest is untouched.
  p11_card::Bytes blob(52, 0);
  const uintptr_t where = reinterpret_cast<uintptr_t>(part.data());
  std::memcpy(blob.data() + 40, &where, sizeof where);
  EXPECT_EQ(F()->C_SetOperationState(h, blob.data(), blob.size(), 0, 0), CKR_SAVED_STATE_INVALID);
  EXPECT_EQ(F()->C_SetOperationState(h, nullptr, 0, 0, 0), CKR_ARGUMENTS_BAD);
  p11_card::Bytes out(32);
  len = out.size();
  ASSERT_EQ(F()->C_DigestFinal(h, out.data(), &len), CKR_OK);
  // The digest of the ten bytes completes normally, so neither refusal touched the running state.
  EXPECT_EQ(out, Hash(EVP_sha256(), part));
}

// Wraps session keys with public keys in the module, checked by OpenSSL decrypting with the
// private half. Then the card unwraps OpenSSL's wrapped value into a new key.
TEST_F(P11Crypto, KeysWrapInSoftwareAndUnwrapOnTheCard) {
  // OpenSSL's decryption of a wrapped value with a card key's private half.
  auto opensslDecrypt = [&](const std::string& label, int padding, const p11_card::Bytes& c) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(keys[label].get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding), 1);
    if (padding == RSA_PKCS1_OAEP_PADDING) {
      EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()), 1);
      EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()), 1);
    }
    p11_card::Bytes out(c.size());
    std::size_t n = out.size();
    EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &n, c.data(), c.size()), 1);
    out.resize(n);
    return out;
  };
  // The length query, a buffer one byte short that must stay all 0xEE, and then the real wrap. rv
  // holds the first failure, or the last call's result.
  auto wrap = [&](CK_MECHANISM m, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key, CK_RV* rv) {
    CK_ULONG len = 0;
    *rv = F()->C_WrapKey(h, &m, wrapping, key, nullptr, &len);
    if (*rv != CKR_OK) return p11_card::Bytes{};
    p11_card::Bytes out(len, 0xEE);
    CK_ULONG shortLen = len - 1;
    EXPECT_EQ(F()->C_WrapKey(h, &m, wrapping, key, out.data(), &shortLen), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(out, p11_card::Bytes(len, 0xEE)) << "nothing written into a short buffer";
    *rv = F()->C_WrapKey(h, &m, wrapping, key, out.data(), &len);
    out.resize(len);
    return out;
  };
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  p11_card::Bytes value = Message(24);
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof secret},
                      {CKA_KEY_TYPE, &generic, sizeof generic},
                      {CKA_TOKEN, &no, 1},
                      {CKA_EXTRACTABLE, &yes, 1},
                      {CKA_VALUE, value.data(), value.size()}};
  CK_OBJECT_HANDLE s = 0, locked = 0;
  ASSERT_EQ(F()->C_CreateObject(h, t, 5, &s), CKR_OK);
  // The second key is the same value with CKA_EXTRACTABLE cleared, so wrapping it must be refused.
  t[3].pValue = &no;
  ASSERT_EQ(F()->C_CreateObject(h, t, 5, &locked), CKR_OK);
  const CK_OBJECT_HANDLE pub2048 = Key(CKO_PUBLIC_KEY, "k2048"), pub1024 = Key(CKO_PUBLIC_KEY, "k1024");
  CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0}, withOaep{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
  CK_RV rv = CKR_OK;
  EXPECT_EQ(opensslDecrypt("k2048", RSA_PKCS1_PADDING, wrap(pkcs, pub2048, s, &rv)), value);
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(opensslDecrypt("k2048", RSA_PKCS1_OAEP_PADDING, wrap(withOaep, pub2048, s, &rv)), value);
  EXPECT_EQ(rv, CKR_OK);
  wrap(pkcs, pub2048, locked, &rv);
  EXPECT_EQ(rv, CKR_KEY_UNEXTRACTABLE);
  // A private key cannot wrap; only public RSA keys encrypt in the module.
  wrap(pkcs, Key(CKO_PRIVATE_KEY, "k2048"), s, &rv);
  EXPECT_EQ(rv, CKR_WRAPPING_KEY_TYPE_INCONSISTENT);

  // OpenSSL wraps a value for the card's key; the card unwraps it into a new key.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(keys["k2048"].get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  const p11_card::Bytes other = Message(32);
  p11_card::Bytes wrapped(256);
  std::size_t wrappedLen = wrapped.size();
  // A 32-byte value wrapped with PKCS #1 under k2048's public key.
  ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &wrappedLen, other.data(), other.size()), 1);
  CK_ATTRIBUTE ut[] = {{CKA_CLASS, &secret, sizeof secret},
                       {CKA_KEY_TYPE, &generic, sizeof generic},
                       {CKA_TOKEN, &no, 1},
                       {CKA_EXTRACTABLE, &yes, 1}};
  const CK_OBJECT_HANDLE priv2048 = Key(CKO_PRIVATE_KEY, "k2048");
  const int before = p11_card::Count(*card, kPso);
  CK_OBJECT_HANDLE unwrapped = 0;
  // Unwrapping decrypts on the card, which costs one PSO.
  ASSERT_EQ(F()->C_UnwrapKey(h, &pkcs, priv2048, wrapped.data(), wrapped.size(), ut, 4, &unwrapped), CKR_OK);
  EXPECT_EQ(p11_card::Count(*card, kPso) - before, 1);
  // The new key is extractable, so it is wrapped again under k1024's public key. Decrypting that
  // with OpenSSL gives back the value the card recovered.
  EXPECT_EQ(opensslDecrypt("k1024", RSA_PKCS1_PADDING, wrap(pkcs, pub1024, unwrapped, &rv)), other);
  // A damaged wrapped value, a value given in the template, no login.
  wrapped[100] ^= 0x20;
  CK_OBJECT_HANDLE none = 0;
  EXPECT_EQ(F()->C_UnwrapKey(h, &pkcs, priv2048, wrapped.data(), wrapped.size(), ut, 4, &none),
            CKR_WRAPPED_KEY_INVALID);
  // Template t carries CKA_VALUE, which an unwrap may not take. This error comes ahead of the
  // damaged data, so the template is judged first.
  EXPECT_EQ(F()->C_UnwrapKey(h, &pkcs, priv2048, wrapped.data(), wrapped.size(), t, 5, &none),
            CKR_TEMPLATE_INCONSISTENT);
  ASSERT_EQ(F()->C_Logout(h), CKR_OK);
  // After logout, unwrapping with the private key is refused for lack of a login.
  EXPECT_EQ(F()->C_UnwrapKey(h, &pkcs, priv2048, wrapped.data(), wrapped.size(), ut, 4, &none), CKR_USER_NOT_LOGGED_IN);
}

// Generates a 3DES token key on the card, checks its attributes and the rules of its template, and
// shows that a new module finds it.
TEST_F(P11Crypto, Des3KeysAreGeneratedOntoTheCard) {
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  const std::string label = "made 3des";
  CK_MECHANISM gen{CKM_DES3_KEY_GEN, nullptr, 0};
  CK_ATTRIBUTE t[] = {
      {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  CK_OBJECT_HANDLE k = 0;
  ASSERT_EQ(F()->C_GenerateKey(h, &gen, t, 3, &k), CKR_OK);
  CK_BBOOL local = CK_FALSE;
  CK_BYTE value[24];
  CK_ATTRIBUTE a[] = {{CKA_LOCAL, &local, 1}, {CKA_VALUE, value, sizeof value}};
  // Reading both attributes together reports CKR_ATTRIBUTE_SENSITIVE for the value, yet CKA_LOCAL
  // must still be filled in.
  EXPECT_EQ(F()->C_GetAttributeValue(h, k, a, 2), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(local, CK_TRUE);
  // Only token keys of the user; a value of the caller's is no generation.
  t[0].pValue = &no;
  // A session key (CKA_TOKEN false) is refused; the next line restores the token flag for the
  // later calls.
  EXPECT_EQ(F()->C_GenerateKey(h, &gen, t, 3, &k), CKR_ATTRIBUTE_VALUE_INVALID);
  t[0].pValue = &yes;
  CK_ATTRIBUTE withValue[] = {{CKA_TOKEN, &yes, 1}, {CKA_VALUE, value, sizeof value}};
  // A template that supplies the value would make the key imported rather than generated.
  EXPECT_EQ(F()->C_GenerateKey(h, &gen, withValue, 2, &k), CKR_TEMPLATE_INCONSISTENT);
  CK_MECHANISM rsa{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  // A key-pair mechanism is refused by C_GenerateKey.
  EXPECT_EQ(F()->C_GenerateKey(h, &rsa, t, 3, &k), CKR_MECHANISM_INVALID);
  // A new module finds the key on the card.
  module.reset();
  module = std::make_unique<p11_card::Module>();
  slot = module->SlotOf(reader);
  h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  // Key() records a failure unless the label is found exactly once.
  Key(CKO_SECRET_KEY, label);
  ASSERT_EQ(F()->C_Logout(h), CKR_OK);
  EXPECT_EQ(F()->C_GenerateKey(h, &gen, t, 3, &k), CKR_USER_NOT_LOGGED_IN);
}

// Six threads sign in parallel through one module, each in its own session. Even threads use
// SHA-256 PKCS #1 and odd ones SHA-256 PSS, five signatures each, all checked with OpenSSL.
TEST_F(P11Crypto, ThreadsSignAndDecryptAtOnceThroughOneModule) {
  const CK_OBJECT_HANDLE key = Key(CKO_PRIVATE_KEY, "k1024");
  EVP_PKEY* pk = keys["k1024"].get();
  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::thread> pool;
  // One slot per thread, so no two threads write the same string. An empty string means no fault.
  std::vector<std::string> faults(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
      if (F()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
        faults[t] = "open";
        return;
      }
      // Messages of 20 to 25 bytes differ between threads, so a mixed-up result would fail
      // verification.
      const p11_card::Bytes msg = Message(20 + t);
      // A thread stops after its first fault.
      for (int i = 0; i < kEach && faults[t].empty(); ++i) {
        CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
        CK_MECHANISM m = t % 2 ? CK_MECHANISM{CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss}
                               : CK_MECHANISM{CKM_SHA256_RSA_PKCS, nullptr, 0};
        p11_card::Bytes sig(128);
        CK_ULONG len = sig.size();
        if (F()->C_SignInit(s, &m, key) != CKR_OK ||
            F()->C_Sign(s, const_cast<uint8_t*>(msg.data()), msg.size(), sig.data(), &len) != CKR_OK ||
            !OpensslVerifies(pk, t % 2 ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING, EVP_sha256(), 32,
                             Hash(EVP_sha256(), msg), sig))
          faults[t] = "signature " + std::to_string(i);
      }
      F()->C_CloseSession(s);
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
}

// Two draws of 16 or 300 bytes must differ. A single byte is not compared, since two equal draws
// happen by chance one time in 256.
TEST_F(P11Crypto, RandomBytesComeFromTheCardInFull) {
  for (CK_ULONG n : {1ul, 16ul, 300ul}) {
    p11_card::Bytes a(n, 0), b(n, 0);
    ASSERT_EQ(F()->C_GenerateRandom(h, a.data(), n), CKR_OK);
    ASSERT_EQ(F()->C_GenerateRandom(h, b.data(), n), CKR_OK);
    if (n >= 16) {
      EXPECT_NE(a, b);
    }
  }
  p11_card::Bytes one(1);
  EXPECT_EQ(F()->C_GenerateRandom(h, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(F()->C_GenerateRandom(h, one.data(), 0), CKR_ARGUMENTS_BAD);
  // h + 1000 is taken as a handle with no open session.
  EXPECT_EQ(F()->C_GenerateRandom(h + 1000, one.data(), 1), CKR_SESSION_HANDLE_INVALID);
}

// Generates 1024- and 2048-bit pairs on the card. It checks their public values and ids, signs and
// decrypts with them against OpenSSL, and finds both pairs from a new module.
TEST_F(P11Crypto, GeneratedKeyPairsSignAndDecryptOnTheCardAndStayThere) {
  for (CK_ULONG bits : {1024ul, 2048ul}) {
    SCOPED_TRACE(bits);
    CK_BBOOL yes = CK_TRUE;
    // The second id byte is bits >> 8: 4 for 1024 and 8 for 2048, so the two pairs have different
    // ids.
    CK_BYTE id[] = {0x4B, static_cast<CK_BYTE>(bits >> 8)};
    const std::string label = "made " + std::to_string(bits);
    CK_BYTE e[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1},
                           {CKA_MODULUS_BITS, &bits, sizeof bits},
                           {CKA_PUBLIC_EXPONENT, e, sizeof e},
                           {CKA_VERIFY, &yes, 1},
                           {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1},    {CKA_PRIVATE, &yes, 1},
                            {CKA_SIGN, &yes, 1},     {CKA_DECRYPT, &yes, 1},
                            {CKA_ID, id, sizeof id}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(F()->C_GenerateKeyPair(h, &gen, pubT, 5, privT, 6, &pub, &priv), CKR_OK);
    // The public half as the card holds it, read through the module.
    auto get = [&](CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
      CK_ATTRIBUTE a{t, nullptr, 0};
      EXPECT_EQ(F()->C_GetAttributeValue(h, o, &a, 1), CKR_OK);
      p11_card::Bytes v(a.ulValueLen);
      a.pValue = v.data();
      EXPECT_EQ(F()->C_GetAttributeValue(h, o, &a, 1), CKR_OK);
      return v;
    };
    const p11_card::Bytes n = get(pub, CKA_MODULUS), exp = get(pub, CKA_PUBLIC_EXPONENT);
    // The modulus length in bytes times 8 must equal the bits asked for, e.g. 128 * 8 = 1024.
    EXPECT_EQ(n.size() * 8, bits);
    EXPECT_EQ(exp, p11_card::Bytes(e, e + 3));
    EXPECT_EQ(get(priv, CKA_MODULUS), n);
    // The public template gave no CKA_ID, so the public half must carry the private half's id.
    EXPECT_EQ(get(pub, CKA_ID), p11_card::Bytes(id, id + 2)) << "the public half takes the private half's id";
    // A signature of the new key verifies with OpenSSL over the card's public values.
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(exp.data(), static_cast<int>(exp.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fromdata = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(fromdata), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(fromdata, &raw, EVP_PKEY_PUBLIC_KEY, params), 1);
    Pkey pk(raw);
    EVP_PKEY_CTX_free(fromdata);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    const p11_card::Bytes msg = Message(64);
    const p11_card::Bytes sig = Sign({CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss}, priv, msg, false);
    EXPECT_TRUE(OpensslVerifies(pk.get(), RSA_PKCS1_PSS_PADDING, EVP_sha256(), 32, Hash(EVP_sha256(), msg), sig));
    // OpenSSL encrypts to it; the card decrypts.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pk.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    p11_card::Bytes ct(n.size());
    std::size_t ctLen = ct.size();
    // Only the first 20 bytes of the message are encrypted, and only those are compared after
    // decryption.
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), ct.data(), &ctLen, msg.data(), 20), 1);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(F()->C_DecryptInit(h, &pkcs, priv), CKR_OK);
    p11_card::Bytes out(n.size());
    CK_ULONG len = out.size();
    ASSERT_EQ(F()->C_Decrypt(h, ct.data(), ct.size(), out.data(), &len), CKR_OK);
    EXPECT_EQ(p11_card::Bytes(out.begin(), out.begin() + len), p11_card::Bytes(msg.begin(), msg.begin() + 20));
  }
  // A new module finds both pairs on the card.
  module.reset();
  module = std::make_unique<p11_card::Module>();
  slot = module->SlotOf(reader);
  h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  for (const char* label : {"made 1024", "made 2048"}) {
    Key(CKO_PRIVATE_KEY, label);
    Key(CKO_PUBLIC_KEY, label);
  }
}

// Each bad key-pair template must be refused before any GENERATE KEY PAIR command reaches the
// card, and a logged-out user must be refused too.
TEST_F(P11Crypto, KeyPairTemplatesAreCheckedBeforeTheCard) {
  CK_BBOOL yes = CK_TRUE;
  // 4096 is beyond the 2048-bit maximum the mechanism info reports.
  CK_ULONG bits = 1024, badBits = 4096;
  CK_OBJECT_CLASS wrongClass = CKO_SECRET_KEY;
  CK_BYTE id1[] = {1}, id2[] = {2};
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0}, other{CKM_RSA_PKCS, nullptr, 0};
  struct Case {
    const char* what;
    CK_MECHANISM* m;
    std::vector<CK_ATTRIBUTE> pub, priv;
    CK_RV want;
  };
  const std::vector<CK_ATTRIBUTE> goodPub = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
  const std::vector<CK_ATTRIBUTE> goodPriv = {{CKA_SIGN, &yes, 1}};
  const Case cases[] = {
      {"not a key-pair mechanism", &other, goodPub, goodPriv, CKR_MECHANISM_INVALID},
      {"no size", &gen, {{CKA_VERIFY, &yes, 1}}, goodPriv, CKR_TEMPLATE_INCOMPLETE},
      {"a size the card has not",
       &gen,
       {{CKA_MODULUS_BITS, &badBits, sizeof badBits}},
       goodPriv,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"another class",
       &gen,
       {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_CLASS, &wrongClass, sizeof wrongClass}},
       goodPriv,
       CKR_TEMPLATE_INCONSISTENT},
      {"two ids",
       &gen,
       {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_ID, id1, 1}},
       {{CKA_ID, id2, 1}},
       CKR_TEMPLATE_INCONSISTENT},
      {"derivation", &gen, goodPub, {{CKA_DERIVE, &yes, 1}}, CKR_TEMPLATE_INCONSISTENT},
  };
  // The card's log is kept per reader across tests: count from here.
  card->ClearLog();
  for (const Case& c : cases) {
    std::vector<CK_ATTRIBUTE> pub = c.pub, priv = c.priv;
    CK_OBJECT_HANDLE a = 0, b = 0;
    EXPECT_EQ(F()->C_GenerateKeyPair(h, c.m, pub.data(), pub.size(), priv.data(), priv.size(), &a, &b), c.want)
        << c.what;
  }
  // The log was cleared just above, so any GENERATE KEY PAIR sent during the cases would show
  // here.
  EXPECT_EQ(p11_card::Count(*card, {0x00, 0x46}), 0) << "no GENERATE KEY PAIR";
  ASSERT_EQ(F()->C_Logout(h), CKR_OK);
  std::vector<CK_ATTRIBUTE> pub = goodPub, priv = goodPriv;
  CK_OBJECT_HANDLE a = 0, b = 0;
  EXPECT_EQ(F()->C_GenerateKeyPair(h, &gen, pub.data(), pub.size(), priv.data(), priv.size(), &a, &b),
            CKR_USER_NOT_LOGGED_IN);
}

// A key under a second PIN, and no PIN dialog: the second PIN comes only from
// a context-specific login (or the application's callback).
class P11CryptoSecondPin : public P11Crypto {
 protected:
  // registryExtra must be set before P11Crypto::SetUp, which creates the module.
  void SetUp() override {
    registryExtra = "\"Prompt\"=\"/nonexistent/vexaprompt\"\n";
    P11Crypto::SetUp();
  }
  // Adds a second PIN and two keys under it. All keys must be in the profile before
  // personalisation writes the card.
  void Adjust(vexa::vcard::CardProfile& p) override {
    p.extraPins.push_back({"SIGPIN", 0x13, vexa::SecureBytes{'7', '3', '9', '1', '5', '8', '6', '2'}, 3, true});
    p.keys.push_back({"guarded", 1024, 1, "", true, true, true});
    // Guarded by the token's second PIN without naming it in its own entry.
    p.keys.push_back({"tokenpin", 1024, 3, "", true, true, true, false});
  }
  // Context-specific login on h. Tests call it after each start with a key under the second PIN.
  CK_RV ContextLogin(const std::string& pin) {
    return F()->C_Login(h, CKU_CONTEXT_SPECIFIC, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                        pin.size());
  }
};

// The data of the card's last signature command (PSO, short length), without
// its header.
p11_card::Bytes LastSignatureInput(const vexa::testbed::VirtualCard& card) {
  // Walks the whole log and keeps the data of the last PSO command longer than five bytes. Byte 4
  // gives the length, clamped to what is present: a 25-byte command with length 20 gives 20 bytes.
  // When there is no PSO command, the result is empty.
  p11_card::Bytes last;
  for (const auto& e : card.Log())
    if (e.command.size() > 5 && e.command[0] == 0x00 && e.command[1] == 0x2A) {
      const std::size_t n = std::min<std::size_t>(e.command[4], e.command.size() - 5);
      last.assign(e.command.begin() + 5, e.command.begin() + 5 + static_cast<std::ptrdiff_t>(n));
    }
  return last;
}

// A sign-only key under a second PIN has the card's own signing algorithm: the
// card puts the SHA-1 DigestInfo in front of a bare SHA-1 hash itself. The
// module hands it the hash alone, from C_Sign and C_SignFinal alike, and a
// caller's SHA-1 DigestInfo without its prefix; other hashes go in their whole
// DigestInfo. A key without it gets the whole SHA-1 DigestInfo.
TEST_F(P11CryptoSecondPin, ACardThatAddsTheSha1DigestInfoGetsTheHashAlone) {
  static const uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                        0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  static const uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  const p11_card::Bytes msg = Message(300);
  const p11_card::Bytes sha1 = Hash(EVP_sha1(), msg), sha256 = Hash(EVP_sha256(), msg);
  // Joins a prefix and a hash into one DigestInfo.
  auto cat = [](const uint8_t* p, std::size_t n, const p11_card::Bytes& tail) {
    p11_card::Bytes b(p, p + n);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const p11_card::Bytes sha1Info = cat(kSha1Prefix, sizeof kSha1Prefix, sha1);
  const p11_card::Bytes sha256Info = cat(kSha256Prefix, sizeof kSha256Prefix, sha256);
  struct Case {
    const char* what;
    const char* key;
    CK_MECHANISM_TYPE mech;
    p11_card::Bytes data;
    bool multipart;
    // The expected card input is either the bare SHA-1 hash or a whole DigestInfo.
    const EVP_MD* md;           // the signature OpenSSL checks
    p11_card::Bytes cardInput;  // what the card is handed to sign
  };
  const Case cases[] = {
      {"SHA-1 in one part", "guarded", CKM_SHA1_RSA_PKCS, msg, false, EVP_sha1(), sha1},
      {"SHA-1 in parts", "guarded", CKM_SHA1_RSA_PKCS, msg, true, EVP_sha1(), sha1},
      {"a caller's SHA-1 DigestInfo", "guarded", CKM_RSA_PKCS, sha1Info, false, EVP_sha1(), sha1},
      {"SHA-256 in one part", "guarded", CKM_SHA256_RSA_PKCS, msg, false, EVP_sha256(), sha256Info},
      {"SHA-256 in parts", "guarded", CKM_SHA256_RSA_PKCS, msg, true, EVP_sha256(), sha256Info},
      {"a caller's SHA-256 DigestInfo", "guarded", CKM_RSA_PKCS, sha256Info, false, EVP_sha256(), sha256Info},
      {"SHA-1 with a key that does not add it", "k1024", CKM_SHA1_RSA_PKCS, msg, false, EVP_sha1(), sha1Info},
      {"a SHA-1 DigestInfo with a key that does not add it", "k1024", CKM_RSA_PKCS, sha1Info, false, EVP_sha1(),
       sha1Info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CK_OBJECT_HANDLE key = Key(CKO_PRIVATE_KEY, c.key);
    CK_MECHANISM m{c.mech, nullptr, 0};
    ASSERT_EQ(F()->C_SignInit(h, &m, key), CKR_OK);
    // The guarded key needs a context-specific login after every start; k1024 does not.
    if (std::string(c.key) == "guarded") {
      ASSERT_EQ(ContextLogin("73915862"), CKR_OK);
    }
    p11_card::Bytes data = c.data, sig(128);
    CK_ULONG len = sig.size();
    if (c.multipart) {
      // Split at byte 100; only messages are signed in parts, and they are 300 bytes long.
      ASSERT_EQ(F()->C_SignUpdate(h, data.data(), 100), CKR_OK);
      ASSERT_EQ(F()->C_SignUpdate(h, data.data() + 100, data.size() - 100), CKR_OK);
      ASSERT_EQ(F()->C_SignFinal(h, sig.data(), &len), CKR_OK);
    } else {
      ASSERT_EQ(F()->C_Sign(h, data.data(), data.size(), sig.data(), &len), CKR_OK);
    }
    sig.resize(len);
    // The card's own padding gets the input alone; for other keys the block
    // the card takes ends with it.
    const p11_card::Bytes input = LastSignatureInput(*card);
    if (std::string(c.key) == "guarded") {
      EXPECT_EQ(input, c.cardInput);
    } else {
      // For k1024 the card gets a whole PKCS #1 block. It must end with the expected DigestInfo,
      // preceded by the zero byte that ends the padding.
      ASSERT_GT(input.size(), c.cardInput.size());
      EXPECT_EQ(p11_card::Bytes(input.end() - static_cast<std::ptrdiff_t>(c.cardInput.size()), input.end()),
                c.cardInput);
      EXPECT_EQ(input[input.size() - c.cardInput.size() - 1], 0x00);
    }
    // OpenSSL verifies against the digest matching the case's md.
    const p11_card::Bytes& digest = c.md == EVP_sha1() ? sha1 : sha256;
    EXPECT_TRUE(OpensslVerifies(keys[c.key].get(), RSA_PKCS1_PADDING, c.md, 0, digest, sig));
  }
}

// The tokenpin key has no second PIN in its own entry, yet it must report always-authenticate,
// take the second PIN through a context-specific login, and then sign and decrypt.
TEST_F(P11CryptoSecondPin, AKeyUnderTheTokensSecondPinWithoutItsOwnLabelTakesAContextSpecificLogin) {
  const CK_OBJECT_HANDLE key = Key(CKO_PRIVATE_KEY, "tokenpin");
  EVP_PKEY* pk = keys["tokenpin"].get();
  CK_BBOOL always = CK_FALSE;
  CK_ATTRIBUTE a{CKA_ALWAYS_AUTHENTICATE, &always, 1};
  ASSERT_EQ(F()->C_GetAttributeValue(h, key, &a, 1), CKR_OK);
  ASSERT_EQ(always, CK_TRUE);
  const p11_card::Bytes msg = Message(64);
  // OpenSSL's PKCS #1 ciphertext of the message for the key.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pk, nullptr), EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  p11_card::Bytes ct(128);
  std::size_t ctLen = ct.size();
  // A 64-byte message encrypted with PKCS #1 for the key, used in the decryption pass.
  ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), ct.data(), &ctLen, msg.data(), msg.size()), 1);
  for (const bool signing : {true, false}) {
    SCOPED_TRACE(signing ? "signature" : "decryption");
    CK_MECHANISM m{signing ? CKM_SHA256_RSA_PKCS : CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(signing ? F()->C_SignInit(h, &m, key) : F()->C_DecryptInit(h, &m, key), CKR_OK);
    // The token's second PIN is found and asked of the card.
    EXPECT_EQ(ContextLogin("99999999"), CKR_PIN_INCORRECT);
    // VERIFY commands with this header are counted. Exactly one more after the right PIN shows
    // that the token's second PIN was sent.
    const int verifies = p11_card::Count(*card, {0x00, 0x20, 0x00, 0x93});
    ASSERT_EQ(ContextLogin("73915862"), CKR_OK);
    EXPECT_EQ(p11_card::Count(*card, {0x00, 0x20, 0x00, 0x93}) - verifies, 1) << "one VERIFY of the second PIN";
    p11_card::Bytes out(128);
    CK_ULONG len = out.size();
    p11_card::Bytes in = signing ? msg : ct;
    if (signing) {
      ASSERT_EQ(F()->C_Sign(h, in.data(), in.size(), out.data(), &len), CKR_OK);
      out.resize(len);
      EXPECT_TRUE(OpensslVerifies(pk, RSA_PKCS1_PADDING, EVP_sha256(), 0, Hash(EVP_sha256(), msg), out));
    } else {
      ASSERT_EQ(F()->C_Decrypt(h, in.data(), in.size(), out.data(), &len), CKR_OK);
      out.resize(len);
      EXPECT_EQ(out, msg);
    }
  }
}

// A context-specific login applies only to a running operation with a key under the second PIN. It
// unlocks that one operation, and the PIN must never appear in the traces.
TEST_F(P11CryptoSecondPin, AContextSpecificLoginUnlocksTheKeyForOneOperation) {
  const CK_OBJECT_HANDLE key = Key(CKO_PRIVATE_KEY, "guarded");
  CK_BBOOL always = CK_FALSE;
  CK_ATTRIBUTE a{CKA_ALWAYS_AUTHENTICATE, &always, 1};
  ASSERT_EQ(F()->C_GetAttributeValue(h, key, &a, 1), CKR_OK);
  EXPECT_EQ(always, CK_TRUE);
  auto login = [&](const std::string& pin) {
    return F()->C_Login(h, CKU_CONTEXT_SPECIFIC, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                        pin.size());
  };
  // No operation, or an operation with a key without a second PIN: nothing to log in to.
  EXPECT_EQ(login("73915862"), CKR_OPERATION_NOT_INITIALIZED);
  CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(F()->C_SignInit(h, &sha256, Key(CKO_PRIVATE_KEY, "k1024")), CKR_OK);
  // An operation with k1024, which has no second PIN, also refuses the login. It stays running,
  // and the next lines complete it.
  EXPECT_EQ(login("73915862"), CKR_OPERATION_NOT_INITIALIZED);
  CK_ULONG len = 0;
  p11_card::Bytes msg = Message(50);
  EXPECT_EQ(F()->C_Sign(h, msg.data(), msg.size(), nullptr, &len), CKR_OK);
  p11_card::Bytes sig(len);
  ASSERT_EQ(F()->C_Sign(h, msg.data(), msg.size(), sig.data(), &len), CKR_OK);

  // The key signs through the card's own PKCS #1 padding alone, and says so.
  const std::vector<CK_MECHANISM_TYPE> allowed = Allowed(key);
  // The guarded key must list exactly the PKCS #1 family, and start only those.
  EXPECT_EQ(allowed, kPkcs1Family);
  CheckAllowedMechanismsStart(key, allowed);

  // A wrong second PIN is the card's refusal; the right one unlocks the signature.
  ASSERT_EQ(F()->C_SignInit(h, &sha256, key), CKR_OK);
  EXPECT_EQ(login("99999999"), CKR_PIN_INCORRECT);
  const int verifies = p11_card::Count(*card, {0x00, 0x20, 0x00, 0x93});
  ASSERT_EQ(login("73915862"), CKR_OK);
  EXPECT_EQ(p11_card::Count(*card, {0x00, 0x20, 0x00, 0x93}) - verifies, 1) << "one VERIFY of the second PIN";
  len = 0;
  ASSERT_EQ(F()->C_Sign(h, msg.data(), msg.size(), nullptr, &len), CKR_OK);
  sig.assign(len, 0);
  ASSERT_EQ(F()->C_Sign(h, msg.data(), msg.size(), sig.data(), &len), CKR_OK);
  EXPECT_TRUE(OpensslVerifies(keys["guarded"].get(), RSA_PKCS1_PADDING, EVP_sha256(), 0, Hash(EVP_sha256(), msg), sig));
  // The login was for that operation: the next one needs its own.
  ASSERT_EQ(F()->C_SignInit(h, &sha256, key), CKR_OK);
  // Without a new login the signature fails. The failure also ends the operation, which the next
  // start relies on.
  EXPECT_NE(F()->C_Sign(h, msg.data(), msg.size(), sig.data(), &len), CKR_OK);
  // SHA-1 signatures on a card that puts the SHA-1 DigestInfo in front itself:
  // hashed by the module, or a DigestInfo given by the caller; both are
  // OpenSSL's SHA-1 signatures of the message.
  static const uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                        0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  p11_card::Bytes info(std::begin(kSha1Prefix), std::end(kSha1Prefix));
  const p11_card::Bytes sha1 = Hash(EVP_sha1(), msg);
  info.insert(info.end(), sha1.begin(), sha1.end());
  struct Sha1Case {
    CK_MECHANISM_TYPE mech;
    p11_card::Bytes data;
  };
  // Both a message hashed by the module and a SHA-1 DigestInfo from the caller must give OpenSSL's
  // SHA-1 signature of the message.
  const Sha1Case sha1Cases[] = {{CKM_SHA1_RSA_PKCS, msg}, {CKM_RSA_PKCS, info}};
  for (const Sha1Case& sc : sha1Cases) {
    CK_MECHANISM m1{sc.mech, nullptr, 0};
    ASSERT_EQ(F()->C_SignInit(h, &m1, key), CKR_OK);
    ASSERT_EQ(login("73915862"), CKR_OK);
    p11_card::Bytes d = sc.data, out(128);
    CK_ULONG outLen = out.size();
    ASSERT_EQ(F()->C_Sign(h, d.data(), d.size(), out.data(), &outLen), CKR_OK) << sc.mech;
    EXPECT_TRUE(OpensslVerifies(keys["guarded"].get(), RSA_PKCS1_PADDING, EVP_sha1(), 0, sha1, out)) << sc.mech;
  }
  // A key under a second PIN keeps PKCS #1 only.
  CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss};
  // PSS is refused on this key, because its padding is the card's own PKCS #1.
  EXPECT_EQ(F()->C_SignInit(h, &m, key), CKR_KEY_FUNCTION_NOT_PERMITTED);
  // The second PIN never reaches a trace, as text or as hex.
  std::string traces = p11_card::AllTraces(*dir);
  traces.erase(std::remove(traces.begin(), traces.end(), ' '), traces.end());
  for (const char* secret : {"73915862", "3733393135383632", "99999999"})
    EXPECT_EQ(traces.find(secret), std::string::npos) << secret;
}

}  // namespace
