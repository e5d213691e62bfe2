// What a card key signs and the parameters callers hand to card keys without
// a length: DigestInfos judged by OpenSSL (recovered from OpenSSL's own
// signatures), the certificate of KP_CERTIFICATE read only as far as its header
// allows and parsed whole before it is used, and PIN parameters that are never
// cut.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keys/digest_info.h"
#include "keys/key_params.h"
#include "rsa_check.h"
#include "vexa/services/wincrypt.h"

namespace {

using namespace vexa::csp::keys;
using Bytes = std::vector<uint8_t>;

// ---- DigestInfo ----------------------------------------------------------------

// The DigestInfo inside OpenSSL's PKCS #1 v1.5 signature of data with md.
Bytes OpenSslDigestInfo(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, Bytes& hash) {
  // The hash takes the digest's own size, from 16 bytes for MD5 to 64 for SHA-512, and is the
  // value later handed to MakeDigestInfo.
  hash.assign(EVP_MD_get_size(md), 0);
  unsigned hlen = 0;
  EVP_Digest(data.data(), data.size(), hash.data(), &hlen, md, nullptr);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t sigLen = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1) return {};
  // The first call with a null buffer only learns the signature's length; any failure returns
  // empty, which the caller asserts against.
  if (EVP_DigestSign(ctx.get(), nullptr, &sigLen, data.data(), data.size()) != 1) return {};
  Bytes sig(sigLen);
  if (EVP_DigestSign(ctx.get(), sig.data(), &sigLen, data.data(), data.size()) != 1) return {};
  // OpenSSL strips the PKCS #1 type 1 padding and hands back what was signed.
  rsa_check::Ctx c(EVP_PKEY_CTX_new(key, nullptr));
  if (!c || EVP_PKEY_verify_recover_init(c.get()) != 1) return {};
  EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING);
  size_t n = sig.size();
  Bytes out(n);
  // verify_recover writes the recovered DigestInfo and shrinks n to its length, so the resize
  // drops the unused tail of the signature-sized buffer.
  if (EVP_PKEY_verify_recover(c.get(), out.data(), &n, sig.data(), sig.size()) != 1) return {};
  out.resize(n);
  return out;
}

TEST(CardDigestInfo, MatchesWhatOpenSslSigns) {
  const rsa_check::Pkey key = rsa_check::Generate(1024);
  ASSERT_TRUE(key);
  const Bytes data{'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  struct Case {
    ALG_ID alg;
    const EVP_MD* md;
  };
  // Each hash a card key signs with is checked against OpenSSL's own DigestInfo for the same
  // digest, and its length against HashValueLength.
  const Case cases[] = {{CALG_MD5, EVP_md5()},         {CALG_SHA1, EVP_sha1()},     {CALG_SHA_256, EVP_sha256()},
                        {CALG_SHA_384, EVP_sha384()},  {CALG_SHA_512, EVP_sha512()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.alg);
    Bytes hash;
    const Bytes want = OpenSslDigestInfo(key.get(), c.md, data, hash);
    ASSERT_FALSE(want.empty());
    std::vector<BYTE> got;
    ASSERT_EQ(MakeDigestInfo(c.alg, hash, got), 0u);
    EXPECT_EQ(Bytes(got.begin(), got.end()), want);
    EXPECT_EQ(HashValueLength(c.alg), hash.size());
  }
}

TEST(CardDigestInfo, Md2AndTheSslHash) {
  const Bytes md2(16, 0xAB);
  std::vector<BYTE> got;
  ASSERT_EQ(MakeDigestInfo(CALG_MD2, md2, got), 0u);
  // MD2's DigestInfo is written out in full. The outer SEQUENCE holds 0x20 = 32 bytes: the 14-byte
  // AlgorithmIdentifier, the 2-byte OCTET STRING header 04 10, and the 16 hash bytes.
  Bytes want{0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
  want.insert(want.end(), md2.begin(), md2.end());
  EXPECT_EQ(Bytes(got.begin(), got.end()), want);

  // SSL3 SHAMD5: the 36 bytes alone.
  Bytes ssl(36);
  // Bytes 0 to 35 give a distinct value at each place, so any wrapping or reordering would show.
  for (std::size_t i = 0; i < ssl.size(); ++i) ssl[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(MakeDigestInfo(CALG_SSL3_SHAMD5, ssl, got), 0u);
  EXPECT_EQ(Bytes(got.begin(), got.end()), ssl);
}

TEST(CardDigestInfo, WrongAlgorithmsAndLengthsAreRefused) {
  struct Case {
    ALG_ID alg;
    std::size_t len;
    DWORD error;
  };
  // A known hash with the wrong length gives NTE_BAD_HASH, such as SHA-1 at 19, 21 or 0 bytes, or
  // SHA-512 at 48. A cipher, a signature algorithm or 0 gives NTE_BAD_ALGID.
  const Case cases[] = {
      {CALG_SHA1, 19, NTE_BAD_HASH},  {CALG_SHA1, 21, NTE_BAD_HASH},      {CALG_SHA1, 0, NTE_BAD_HASH},
      {CALG_MD5, 20, NTE_BAD_HASH},   {CALG_SHA_256, 20, NTE_BAD_HASH},   {CALG_SSL3_SHAMD5, 20, NTE_BAD_HASH},
      {CALG_SHA_512, 48, NTE_BAD_HASH}, {CALG_RC4, 16, NTE_BAD_ALGID},    {CALG_RSA_SIGN, 20, NTE_BAD_ALGID},
      {0, 20, NTE_BAD_ALGID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.alg << " " << std::dec << c.len);
    // The one-byte preset must survive, so nothing is written on either error.
    std::vector<BYTE> out{9};
    EXPECT_EQ(MakeDigestInfo(c.alg, Bytes(c.len, 1), out), c.error);
    EXPECT_EQ(out, std::vector<BYTE>{9});
  }
}

TEST(CardDigestInfo, CardDigestCodes) {
  // Only SHA-1, MD5 and MD2 have card codes (1, 2 and 4); every other hash here gives 0.
  EXPECT_EQ(CardDigestCode(CALG_SHA1), 1);
  EXPECT_EQ(CardDigestCode(CALG_MD5), 2);
  EXPECT_EQ(CardDigestCode(CALG_MD2), 4);
  for (ALG_ID other : {CALG_SHA_256, CALG_SHA_384, CALG_SHA_512, CALG_SSL3_SHAMD5, 0u})
    EXPECT_EQ(CardDigestCode(other), 0) << std::hex << other;
  // A cipher has no hash value length.
  EXPECT_EQ(HashValueLength(CALG_RC4), 0u);
}

// ---- KP_CERTIFICATE -------------------------------------------------------------

// A self-signed certificate of key, DER.
Bytes SelfSigned(EVP_PKEY* key, int extraNameBytes = 0) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  // Version 2 is X.509 v3. The certificate is valid from now for one hour and is issued by its own
  // subject.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  // The extraNameBytes of 'x' lengthen the organization name and so the whole DER, which is how a
  // certificate over the card's limit is built below.
  const std::string cn = "card key test" + std::string(static_cast<std::size_t>(extraNameBytes), 'x');
  X509_NAME_add_entry_by_NID(name, NID_organizationName, V_ASN1_UTF8STRING,
                             reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()), -1, 0);
  X509_set_issuer_name(x.get(), name);
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return {};
  unsigned char* der = nullptr;
  const int n = i2d_X509(x.get(), &der);
  // A failed encoding gives n <= 0 and an empty result.
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

TEST(CardCertificateParam, LengthFromTheHeader) {
  struct Case {
    Bytes header;
    DWORD error;
    std::size_t len;
  };
  // The length is the header plus its content: for 30 82 04 D2 that is 4 + 0x4D2 = 1238. A total
  // of 0x8000 passes, but 0x7FFD + 4 = 0x8001 does not. Three-, four- and fifteen-byte length
  // forms, indefinite length, non-minimal forms such as 81 05 and an empty SEQUENCE all give
  // NTE_BAD_DATA. A tag other than 0x30 gives NTE_BAD_FLAGS.
  const Case cases[] = {
      {{0x30, 0x05}, 0, 7},
      {{0x30, 0x7F}, 0, 0x81},
      {{0x30, 0x81, 0x80}, 0, 0x83},
      {{0x30, 0x82, 0x04, 0xD2}, 0, 4 + 0x4D2},
      {{0x30, 0x82, 0x7F, 0xFB}, 0, 0x7FFF},
      {{0x30, 0x82, 0x7F, 0xFC}, 0, 0x8000},           // the limit itself
      {{0x30, 0x82, 0x7F, 0xFD}, NTE_BAD_DATA, 0},    // over the limit by one
      {{0x30, 0x83, 0x01, 0x00, 0x00}, NTE_BAD_DATA, 0},
      {{0x30, 0x84, 0x00, 0x00, 0x01, 0x00}, NTE_BAD_DATA, 0},
      {{0x30, 0x8F}, NTE_BAD_DATA, 0},
      {{0x30, 0x80}, NTE_BAD_DATA, 0},               // indefinite
      {{0x30, 0x81, 0x05}, NTE_BAD_DATA, 0},         // not the shortest form
      {{0x30, 0x82, 0x00, 0x90}, NTE_BAD_DATA, 0},   // not the shortest form
      {{0x30, 0x00}, NTE_BAD_DATA, 0},
      {{0x31, 0x05}, NTE_BAD_FLAGS, 0},
      {{0x00, 0x05}, NTE_BAD_FLAGS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.header));
    // Exactly the header's bytes: a read past them is caught by the sanitizer.
    const std::unique_ptr<BYTE[]> p(new BYTE[c.header.size()]);
    std::memcpy(p.get(), c.header.data(), c.header.size());
    // The sentinel 999 must survive any refusal.
    std::size_t len = 999;
    EXPECT_EQ(CertificateLength(p.get(), &len), c.error);
    EXPECT_EQ(len, c.error == 0 ? c.len : 999u);
  }
  std::size_t len = 0;
  EXPECT_EQ(CertificateLength(nullptr, &len), NTE_BAD_DATA);
}

TEST(CardCertificateParam, OnlyAWholeRsaCertificatePasses) {
  const rsa_check::Pkey key = rsa_check::Generate(1024);
  const Bytes der = SelfSigned(key.get());
  ASSERT_FALSE(der.empty());
  std::size_t len = 0;
  ASSERT_EQ(CertificateLength(der.data(), &len), 0u);
  // The length taken from the header must cover the whole DER and nothing more.
  EXPECT_EQ(len, der.size());
  EXPECT_EQ(CheckCertificate(der), 0u);

  Bytes trailing = der;
  trailing.push_back(0);
  EXPECT_EQ(CheckCertificate(trailing), NTE_BAD_DATA);
  // Both a trailing byte and a missing last byte fail, so the parse has to take exactly the whole
  // buffer.
  EXPECT_EQ(CheckCertificate(Bytes(der.begin(), der.end() - 1)), NTE_BAD_DATA);
  Bytes garbage(der.size(), 0x5A);
  garbage[0] = 0x30;
  // Copying the real header's length bytes lets CertificateLength pass while the content stays
  // garbage for CheckCertificate to refuse.
  std::copy(der.begin() + 1, der.begin() + 4, garbage.begin() + 1);  // a good header over garbage
  ASSERT_EQ(CertificateLength(garbage.data(), &len), 0u);
  EXPECT_EQ(CheckCertificate(garbage), NTE_BAD_DATA);
  EXPECT_EQ(CheckCertificate({}), NTE_BAD_DATA);

  // A certificate of another key type.
  rsa_check::Pkey ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  const Bytes ecDer = SelfSigned(ec.get());
  ASSERT_FALSE(ecDer.empty());
  // The EC certificate is well formed but is still refused, because only an RSA key passes.
  EXPECT_EQ(CheckCertificate(ecDer), NTE_BAD_DATA);

  // Too long for the card, even though it parses.
  const Bytes big = SelfSigned(key.get(), static_cast<int>(kMaxCertificateBytes));
  ASSERT_GT(big.size(), kMaxCertificateBytes);
  EXPECT_EQ(CertificateLength(big.data(), &len), NTE_BAD_DATA);
  EXPECT_EQ(CheckCertificate(big), NTE_BAD_DATA);
}

// ---- PIN parameters -----------------------------------------------------------------

TEST(CardPinParam, ThirtyOneCharactersAtMost) {
  struct Case {
    std::size_t chars;
    DWORD error;
  };
  // PINs of 1 to 31 characters pass; 0, 32 and 200 fail, and on failure pin keeps its earlier
  // value.
  for (const Case& c : {Case{1, 0}, Case{8, 0}, Case{15, 0}, Case{16, 0}, Case{31, 0}, Case{32, NTE_BAD_DATA},
                        Case{200, NTE_BAD_DATA}, Case{0, NTE_BAD_DATA}}) {
    SCOPED_TRACE(c.chars);
    std::string text(c.chars, '7');
    vexa::SecureString pin("old pin");
    // c_str gives the text the terminator that marks where the PIN ends.
    EXPECT_EQ(TakePinParam(reinterpret_cast<const BYTE*>(text.c_str()), pin), c.error);
    EXPECT_EQ(std::string(pin.begin(), pin.end()), c.error == 0 ? text : "old pin");
  }
  vexa::SecureString pin;
  // A null pointer is refused.
  EXPECT_EQ(TakePinParam(nullptr, pin), NTE_BAD_DATA);
}

// A PIN without its terminator is read no further than the limit needs: the
// buffer below holds 32 characters and nothing else.
TEST(CardPinParam, UnterminatedTextIsReadNoFurtherThanTheLimit) {
  const std::unique_ptr<BYTE[]> p(new BYTE[kMaxPinChars + 1]);
  // Every byte is a digit, so no terminator appears in the buffer, and the refusal must come from
  // counting past kMaxPinChars.
  std::memset(p.get(), '1', kMaxPinChars + 1);
  vexa::SecureString pin;
  EXPECT_EQ(TakePinParam(p.get(), pin), NTE_BAD_DATA);
  EXPECT_TRUE(pin.empty());
}

}  // namespace
