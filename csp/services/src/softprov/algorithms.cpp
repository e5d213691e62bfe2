/*
 * Holds the provider's fixed tables of hashes, session ciphers and enumerated algorithms, and
 * answers lookups by ALG_ID with a linear scan that returns a pointer into a static table, or null
 * when the id is absent. Because the tables are static, keys and hashes may keep these pointers
 * for their whole life. Each hash entry's DigestInfo prefix is a span over one of the byte arrays
 * defined here.
 */
#include "softprov/algorithms.h"

#include "softprov/rsa_blob.h"

namespace vexa::capi::soft {
namespace {

// The signing path puts one of these prefixes before a hash value unless CRYPT_NOHASHOID is given;
// each array is tied to its algorithm only through its entry in kHashes below.
constexpr BYTE kMd5Info[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                             0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr BYTE kSha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                              0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr BYTE kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr BYTE kSha384Info[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr BYTE kSha512Info[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// CALG_SSL3_SHAMD5 has no single digest and an empty prefix. Its 36 bytes are the MD5 value (16)
// followed by the SHA-1 value (20), computed side by side, so it is always signed bare.
const HashAlg kHashes[] = {
    {CALG_MD5, EVP_md5, 16, false, kMd5Info},
    {CALG_SHA1, EVP_sha1, 20, false, kSha1Info},
    {CALG_SSL3_SHAMD5, nullptr, 36, false, {}},
    {CALG_SHA_256, EVP_sha256, 32, true, kSha256Info},
    {CALG_SHA_384, EVP_sha384, 48, true, kSha384Info},
    {CALG_SHA_512, EVP_sha512, 64, true, kSha512Info},
};

// The stored key bytes include a parity bit in each byte, so 8 bytes give 64 bits, of which 56
// take effect. CheckSessionLength accepts either figure.
const CipherAlg kCiphers[] = {
    {CALG_DES, 8, 64, 56},
    {CALG_3DES_112, 16, 128, 112},
    {CALG_3DES, 24, 192, 168},
};

// sizeof on a string literal counts its terminating zero, so both name lengths include it: "DES"
// gives 4.
#define ALG(id, def, min, max, name, longName) \
  PROV_ENUMALGS_EX{id, def, min, max, 0, sizeof(name), name, sizeof(longName), longName}
// PP_ENUMALGS and PP_ENUMALGS_EX walk this list in this order, one entry per call.
const PROV_ENUMALGS_EX kList[] = {
    ALG(CALG_3DES_112, 112, 112, 112, "3DES TWO KEY", "Two Key Triple DES"),
    ALG(CALG_3DES, 168, 168, 168, "3DES", "Three Key Triple DES"),
    ALG(CALG_DES, 56, 56, 56, "DES", "Data Encryption Standard (DES)"),
    ALG(CALG_SHA1, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"),
    ALG(CALG_SHA_256, 256, 256, 256, "SHA-256", "Secure Hash Algorithm (SHA-256)"),
    ALG(CALG_SHA_384, 384, 384, 384, "SHA-384", "Secure Hash Algorithm (SHA-384)"),
    ALG(CALG_SHA_512, 512, 512, 512, "SHA-512", "Secure Hash Algorithm (SHA-512)"),
    ALG(CALG_MD5, 128, 128, 128, "MD5", "Message Digest 5 (MD5)"),
    ALG(CALG_SSL3_SHAMD5, 288, 288, 288, "SSL3 SHAMD5", "SSL3 SHAMD5"),
    ALG(CALG_RSA_SIGN, kRsaDefaultBits, kRsaMinBits, kRsaMaxBits, "RSA_SIGN", "RSA Signature"),
    ALG(CALG_RSA_KEYX, kRsaDefaultBits, kRsaMinBits, kRsaMaxBits, "RSA_KEYX", "RSA Key Exchange"),
};
#undef ALG

}  // namespace

// Returns a pointer into static storage, so the result may be kept for as long as the process
// runs.
const HashAlg* FindHash(ALG_ID id) {
  for (const HashAlg& h : kHashes)
    if (h.id == id) return &h;
  return nullptr;
}

const CipherAlg* FindCipher(ALG_ID id) {
  for (const CipherAlg& c : kCiphers)
    if (c.id == id) return &c;
  return nullptr;
}

std::span<const PROV_ENUMALGS_EX> AlgorithmList() { return kList; }

}  // namespace vexa::capi::soft
