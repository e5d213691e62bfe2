// Key blobs of the card keys without a card: the key length CPGenKey takes from
// its flags, the PUBLICKEYBLOB of a card key (read back by the services'
// software provider and judged by OpenSSL), and the PRIVATEKEYBLOB and
// SIMPLEBLOB readers, which refuse every malformed or truncated blob before
// anything of it is used.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "keys/key_blobs.h"
#include "keys_test_blobs.h"
#include "rsa_check.h"
#include "vexa/services/wincrypt.h"

namespace {

using namespace vexa::csp::keys;
using keys_test::Bytes;
using keys_test::Reversed;

// ---- key length ---------------------------------------------------------------

TEST(CardKeyLength, UpperSixteenBitsAreTheLength) {
  struct Case {
    DWORD flags;
    DWORD error;
    DWORD bits;
  };
  // The length sits in the upper 16 bits: 0x04000000 >> 16 is 0x400, 1024 bits. Only 512, 1024 and
  // 2048 pass, and a zero length gives the default 2048. 0x06000000 gives 0x600, 1536, and
  // 0x02010000 gives 0x201, 513; both are refused.
  const Case cases[] = {
      {0, 0, 2048},                                    // no length: the default
      {CRYPT_EXPORTABLE, 0, 2048},                     // low flags are not a length
      {0x02000000, 0, 512},
      {0x04000000, 0, 1024},
      {0x08000000, 0, 2048},
      {0x04000000 | CRYPT_USER_PROTECTED, 0, 1024},
      {0x06000000, NTE_BAD_LEN, 0},                    // 1536 was silently 512
      {0x0C000000, NTE_BAD_LEN, 0},                    // 3072 was silently 1024
      {0x10000000, NTE_BAD_LEN, 0},                    // 4096: the card cannot make it
      {0x00010000, NTE_BAD_LEN, 0},
      {0x02010000, NTE_BAD_LEN, 0},                    // 513
      {0xFFFF0000, NTE_BAD_LEN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags);
    // The sentinel 12345 shows whether a refused call wrote to bits.
    DWORD bits = 12345;
    EXPECT_EQ(KeyBitsFromFlags(c.flags, &bits), c.error);
    // On any error, bits must still hold the sentinel, so a refusal never leaves a length behind.
    EXPECT_EQ(bits, c.error == 0 ? c.bits : 12345u);
  }
}

// ---- PUBLICKEYBLOB ------------------------------------------------------------------

TEST(CardPublicKeyBlob, LayoutWithEveryExponentSize) {
  // Eight significant bytes remain after the leading zero, so the blob must report a 64-bit
  // modulus and carry exactly those 8 bytes.
  const Bytes modulus{0x00, 0xC1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};  // leading zero dropped
  struct Case {
    Bytes exponent;
    uint32_t pubexp;
  };
  // The exponent arrives big-endian, with any leading zeros, and lands in the 32-bit pubexp field.
  // Four significant bytes fill that field exactly, as 0xFFFFFFFF shows.
  const Case cases[] = {
      {{0x03}, 3},
      {{0x01, 0x00, 0x01}, 65537},
      {{0x00, 0x00, 0x01, 0x00, 0x01}, 65537},           // leading zeros
      {{0x01, 0x00, 0x00, 0x01}, 0x01000001},            // four bytes: the whole field
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pubexp);
    std::vector<BYTE> blob;
    ASSERT_EQ(BuildPublicKeyBlob(CALG_RSA_SIGN, modulus, c.exponent, blob), 0u);
    // The 8-byte BLOBHEADER (type 6, version 2, reserved 0, the ALG_ID little-endian) comes first,
    // then the RSAPUBKEY's RSA1 magic and bit length 64. pubexp is appended next to finish the
    // 20-byte header.
    Bytes want{0x06, 0x02, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x52, 0x53, 0x41, 0x31, 64, 0, 0, 0};
    keys_test::PutLe32(want, c.pubexp);
    // The modulus follows little-endian: indices 8 down to 1 reverse the significant bytes and
    // leave out the leading zero at index 0.
    for (int i = 8; i >= 1; --i) want.push_back(modulus[i]);
    EXPECT_EQ(Bytes(blob.begin(), blob.end()), want);
    // The size is 20 header bytes plus 8 modulus bytes, so nothing trails the modulus.
    EXPECT_EQ(blob.size(), 20u + 8u);
  }
}

TEST(CardPublicKeyBlob, RefusesNumbersItCannotCarry) {
  const Bytes n{0xC1, 0x02};
  // Each pair is modulus then exponent. An exponent of five significant bytes cannot fit pubexp,
  // and a zero or empty number on either side is refused.
  const Bytes bad[][2] = {
      {n, {0x01, 0x00, 0x00, 0x00, 0x01}},  // five-byte exponent
      {n, {0x00, 0x00}},                    // zero exponent
      {n, {}},                              // no exponent
      {{0x00, 0x00}, {0x03}},               // zero modulus
      {{}, {0x03}},                         // no modulus
  };
  for (const auto& b : bad) {
    // The preset contents must survive a refusal, so the blob is written only once both numbers
    // are accepted.
    std::vector<BYTE> blob{1, 2, 3};
    EXPECT_EQ(BuildPublicKeyBlob(CALG_RSA_KEYX, b[0], b[1], blob), NTE_BAD_KEY);
    EXPECT_EQ(blob, (std::vector<BYTE>{1, 2, 3}));
  }
}

// The blob of an OpenSSL key, imported by the services' software provider, encrypts
// for that key: OpenSSL deciphers what the provider enciphered.
TEST(CardPublicKeyBlob, SoftwareProviderEncryptsForTheKey) {
  for (unsigned bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    const rsa_check::Pkey key = rsa_check::Generate(bits);
    ASSERT_TRUE(key);
    std::vector<BYTE> blob;
    // OpenSSL hands over N and E big-endian, the same order the numbers take in the cases above.
    ASSERT_EQ(BuildPublicKeyBlob(CALG_RSA_KEYX, rsa_check::Param(key.get(), OSSL_PKEY_PARAM_RSA_N),
                                 rsa_check::Param(key.get(), OSSL_PKEY_PARAM_RSA_E), blob),
              0u);
    // A 1024- or 2048-bit modulus has no leading zero byte, so the blob is the 20-byte header plus
    // bits / 8.
    EXPECT_EQ(blob.size(), 20u + bits / 8);
    HCRYPTPROV prov = 0;
    // A verify context needs no key container, which is enough to import a public key and encrypt
    // with it.
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        << std::hex << GetLastError();
    HCRYPTKEY hKey = 0;
    ASSERT_TRUE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &hKey))
        << std::hex << GetLastError();
    DWORD keyLen = 0, n = sizeof(keyLen);
    // KP_KEYLEN reports the bit length the provider read from the blob's RSAPUBKEY.
    ASSERT_TRUE(CryptGetKeyParam(hKey, KP_KEYLEN, reinterpret_cast<BYTE*>(&keyLen), &n, 0));
    EXPECT_EQ(keyLen, bits);
    const Bytes message{'c', 'a', 'r', 'd', ' ', 'k', 'e', 'y'};
    // The buffer has room for a whole modulus because an RSA ciphertext is modulus-sized. len goes
    // in as the 8 plaintext bytes and must come back as bits / 8.
    std::vector<BYTE> buf(bits / 8);
    std::memcpy(buf.data(), message.data(), message.size());
    DWORD len = static_cast<DWORD>(message.size());
    ASSERT_TRUE(CryptEncrypt(hKey, 0, TRUE, 0, buf.data(), &len, static_cast<DWORD>(buf.size())))
        << std::hex << GetLastError();
    ASSERT_EQ(len, bits / 8);
    // CryptEncrypt returns the ciphertext little-endian, and reversing it gives the big-endian
    // form OpenSSL deciphers. Getting the message back shows the blob carried the right N and E.
    EXPECT_EQ(rsa_check::DecryptPkcs1(key.get(), Reversed(Bytes(buf.begin(), buf.end()))), message);
    CryptDestroyKey(hKey);
    CryptReleaseContext(prov, 0);
  }
}

// ---- PRIVATEKEYBLOB -------------------------------------------------------------------

const rsa_check::Pkey& Key1024() {
  // The key is generated once on first use and shared by the PRIVATEKEYBLOB tests below.
  static const rsa_check::Pkey key = rsa_check::Generate(1024);
  return key;
}

// SecureBytes is turned into Bytes so the parts compare against OpenSSL's numbers with EXPECT_EQ.
Bytes AsBytes(const vexa::SecureBytes& v) { return Bytes(v.begin(), v.end()); }

TEST(CardPrivateKeyBlob, TakesEveryNumberBigEndian) {
  EVP_PKEY* key = Key1024().get();
  const Bytes blob = keys_test::PrivateKeyBlob(key, CALG_RSA_SIGN);
  // For 1024 bits the blob is 20 + 128 * 2 + 5 * 64 = 596 bytes.
  ASSERT_EQ(blob.size(), PrivateKeyBlobSize(1024));
  PrivateKeyParts parts;
  ASSERT_EQ(ParsePrivateKeyBlob(blob.data(), static_cast<DWORD>(blob.size()), parts), 0u);
  EXPECT_EQ(parts.algId, CALG_RSA_SIGN);
  EXPECT_EQ(parts.bitLen, 1024u);
  // Each number comes back big-endian at a fixed width. The modulus and private exponent take bits
  // / 8 = 128 bytes; the primes, CRT exponents and coefficient take bits / 16 = 64.
  EXPECT_EQ(AsBytes(parts.modulus), rsa_check::Param(key, OSSL_PKEY_PARAM_RSA_N, 128));
  // The 32-bit pubexp field becomes four big-endian bytes: 65537 is 00 01 00 01.
  EXPECT_EQ(AsBytes(parts.publicExponent), (Bytes{0x00, 0x01, 0x00, 0x01}));
  EXPECT_EQ(AsBytes(parts.prime1), rsa_check::Param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, 64));
  EXPECT_EQ(AsBytes(parts.prime2), rsa_check::Param(key, OSSL_PKEY_PARAM_RSA_FACTOR2, 64));
  EXPECT_EQ(AsBytes(parts.exponent1), rsa_check::Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, 64));
  EXPECT_EQ(AsBytes(parts.exponent2), rsa_check::Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, 64));
  EXPECT_EQ(AsBytes(parts.coefficient), rsa_check::Param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 64));
  EXPECT_EQ(AsBytes(parts.privateExponent), rsa_check::Param(key, OSSL_PKEY_PARAM_RSA_D, 128));

  // Bytes after the key are not the key's.
  Bytes longer = blob;
  // One extra byte past the key must be accepted and read into no part.
  longer.push_back(0xEE);
  PrivateKeyParts again;
  ASSERT_EQ(ParsePrivateKeyBlob(longer.data(), static_cast<DWORD>(longer.size()), again), 0u);
  EXPECT_EQ(AsBytes(again.privateExponent), AsBytes(parts.privateExponent));
}

// Every truncation is refused from the blob's own length: each cut copy lives in
// a buffer of exactly its size, so a read past it is caught by the sanitizer.
TEST(CardPrivateKeyBlob, EveryTruncationIsRefused) {
  const Bytes blob = keys_test::PrivateKeyBlob(Key1024().get());
  for (std::size_t len = 0; len < blob.size(); ++len) {
    // A zero-length array is avoided by allocating one byte, while the length passed stays 0.
    const std::unique_ptr<BYTE[]> cut(new BYTE[len == 0 ? 1 : len]);
    std::memcpy(cut.get(), blob.data(), len);
    PrivateKeyParts parts;
    // Stale content in a part shows whether a refusal leaves data behind: after NTE_BAD_DATA the
    // parts must be empty.
    parts.modulus.assign(3, 0x55);
    ASSERT_EQ(ParsePrivateKeyBlob(cut.get(), static_cast<DWORD>(len), parts), NTE_BAD_DATA) << len;
    EXPECT_TRUE(parts.modulus.empty() && parts.privateExponent.empty() && parts.prime1.empty()) << len;
  }
  PrivateKeyParts parts;
  // A null pointer is refused even though the claimed length would be ample.
  EXPECT_EQ(ParsePrivateKeyBlob(nullptr, 100, parts), NTE_BAD_DATA);
}

TEST(CardPrivateKeyBlob, LayoutFaultsAreRefused) {
  const Bytes good = keys_test::PrivateKeyBlob(Key1024().get());
  struct Case {
    const char* what;
    std::size_t at;
    Bytes value;
  };
  auto le = [](uint32_t v) {
    Bytes b;
    keys_test::PutLe32(b, v);
    return b;
  };
  // Offsets follow the layout: type at 0, version at 1, magic at 8, bit length at 12, pubexp at 16
  // and the modulus from 20. Byte 20 + 127 is the modulus's most significant byte, so zeroing it
  // leaves the modulus shorter than 1024 bits. 1000 is not a multiple of 16, and 2048 needs more
  // bytes than the blob holds.
  const Case cases[] = {
      {"a public key blob", 0, {PUBLICKEYBLOB}},
      {"a simple blob", 0, {SIMPLEBLOB}},
      {"version 1", 1, {1}},
      {"version 3", 1, {3}},
      {"RSA1 magic", 8, le(RSA1_MAGIC)},
      {"no magic", 8, le(0)},
      {"bit length 0", 12, le(0)},
      {"bit length not a multiple of 16", 12, le(1000)},
      {"bit length larger than the blob", 12, le(2048)},
      {"bit length over the limit", 12, le(8192)},
      {"bit length near 2^32", 12, le(0xFFFFFFF0u)},
      {"exponent 0", 16, le(0)},
      {"modulus shorter than its bit length", 20 + 127, {0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes blob = good;
    // Each case overwrites a copy of a valid blob in place, so only one field is wrong per case.
    std::copy(c.value.begin(), c.value.end(), blob.begin() + static_cast<std::ptrdiff_t>(c.at));
    PrivateKeyParts parts;
    EXPECT_EQ(ParsePrivateKeyBlob(blob.data(), static_cast<DWORD>(blob.size()), parts), NTE_BAD_DATA);
    EXPECT_TRUE(parts.modulus.empty());
  }
}

TEST(CardPrivateKeyBlob, SizeFollowsTheBitLength) {
  // The modulus and private exponent take bits / 8 bytes each, and the five half-size numbers take
  // bits / 16 each: for 512 bits that is 20 + 128 + 160 = 308.
  EXPECT_EQ(PrivateKeyBlobSize(512), 20u + 64 * 2 + 5 * 32);
  EXPECT_EQ(PrivateKeyBlobSize(2048), 20u + 256 * 2 + 5 * 128);
}

// ---- SIMPLEBLOB ---------------------------------------------------------------------------

Bytes SimpleBlob(std::size_t encLen) {
  // This is a 12-byte SIMPLEBLOB header. It holds a BLOBHEADER of type 1 and version 2 with
  // CALG_3DES as the wrapped key's algorithm, then the wrapping algorithm, CALG_RSA_KEYX, as a
  // little-endian DWORD.
  Bytes b{0x01, 0x02, 0x00, 0x00, 0x03, 0x66, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00};
  // The bytes 1, 2, 3 and on are distinct for every length used here (at most 129), so a reversal
  // or a shift shows in the comparison.
  for (std::size_t i = 0; i < encLen; ++i) b.push_back(static_cast<uint8_t>(i + 1));
  return b;
}

TEST(CardSimpleBlob, TakesTheWrappedKeyBigEndian) {
  const Bytes blob = SimpleBlob(128);
  SimpleBlobParts parts;
  // The 128 is the wrapping key's modulus length, and the encrypted part must be exactly that
  // long.
  ASSERT_EQ(ParseSimpleBlob(blob.data(), static_cast<DWORD>(blob.size()), 128, parts), 0u);
  EXPECT_EQ(parts.keyAlgId, CALG_3DES);
  EXPECT_EQ(parts.wrapAlgId, CALG_RSA_KEYX);
  // The wrapped key comes back reversed, from the blob's little-endian order to big-endian.
  EXPECT_EQ(Bytes(parts.encrypted.begin(), parts.encrypted.end()), Reversed(Bytes(blob.begin() + 12, blob.end())));

}

TEST(CardPlainTextBlob, HasCryptoApisLayout) {
  const Bytes key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const vexa::SecureBytes b = BuildPlainTextBlob(CALG_DES, key);
  // The layout is type 8 and version 2, CALG_DES little-endian, and the key length 8 as a DWORD.
  // The key bytes follow in the order given, not reversed.
  const Bytes want = {0x08, 0x02, 0x00, 0x00, 0x01, 0x66, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
                      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(Bytes(b.begin(), b.end()), want);
}

TEST(CardSimpleBlob, FaultsAreRefused) {
  struct Case {
    const char* what;
    Bytes blob;
    std::size_t keyBytes;
  };
  Bytes wrongType = SimpleBlob(128);
  wrongType[0] = PRIVATEKEYBLOB;
  Bytes wrongVersion = SimpleBlob(128);
  wrongVersion[1] = 1;
  // The payload must equal keyBytes exactly, so payloads of 127, 129 and 0 bytes fail, and so does
  // a 128-byte payload checked against 256. A blob cut inside its 12-byte header, a zero key
  // length, the PRIVATEKEYBLOB type and version 1 fail too.
  const Case cases[] = {
      {"one byte short", SimpleBlob(127), 128},
      {"one byte long", SimpleBlob(129), 128},
      {"header only", SimpleBlob(0), 128},
      {"shorter than the header", Bytes{0x01, 0x02, 0x00}, 128},
      {"for a 2048-bit key", SimpleBlob(128), 256},
      {"no key length", SimpleBlob(128), 0},
      {"type", wrongType, 128},
      {"version", wrongVersion, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimpleBlobParts parts;
    EXPECT_EQ(ParseSimpleBlob(c.blob.data(), static_cast<DWORD>(c.blob.size()), c.keyBytes, parts), NTE_BAD_DATA);
    EXPECT_TRUE(parts.encrypted.empty());
  }
  SimpleBlobParts parts;
  // Null is refused even with 140 bytes claimed, exactly a header plus 128.
  EXPECT_EQ(ParseSimpleBlob(nullptr, 140, 128, parts), NTE_BAD_DATA);
}

}  // namespace
