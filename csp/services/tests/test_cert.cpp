// Certificate contexts: what CERT_INFO holds against OpenSSL's view of the same
// certificate, refusal of bytes that are not a certificate, references,
// comparison, key usages, key length, hashes and properties.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <vexa/services/wincert.h>
#undef X509_NAME
#undef X509_EXTENSIONS

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cert_maker.h"

using vexa::test::CertSpec;
using vexa::test::Der;
using vexa::test::MakeCert;
using vexa::test::OpensslX509;

namespace {

// Both encoding flags together, the form every call here passes. PKCS_7_ASN_ENCODING alone is
// refused by CertCreateCertificateContext, as RefusesWhatIsNotACertificate checks.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The last-error value these tests expect for bad arguments: an encoding type without the X509
// flag, null bytes with a nonzero length, a context already released.
constexpr DWORD kInvalidArg = 0x80070057UL;

// Deleter so that a CertPtr gives back its one reference through CertFreeCertificateContext when
// it goes out of scope. unique_ptr never hands a null pointer to it.
struct CertFree {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;

// When the bytes are refused, the CertPtr holds null and GetLastError says why. Callers therefore
// assert on null before they dereference.
CertPtr Create(const Der& der) {
  return CertPtr(CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size())));
}

// Copies a blob's bytes so that EXPECT_EQ can compare them with a vector. A cbData of 0 gives an
// empty vector.
std::vector<BYTE> Bytes(const CRYPT_DATA_BLOB& b) { return std::vector<BYTE>(b.pbData, b.pbData + b.cbData); }

// Uppercase hex of each byte, with sep between bytes but not before the first. {0x9A, 0x01} gives
// "9A:01" with ":" and "9A01" with "", the forms OpenSSL prints for fingerprints and serials.
std::string HexUpper(const std::vector<BYTE>& b, const char* sep) {
  std::string s;
  // Two hex digits and the terminator fit in four bytes.
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", b[i]);
    if (i != 0) s += sep;
    s += buf;
  }
  return s;
}

// FILETIME counts 100-nanosecond ticks since 1601-01-01 UTC. Dividing by 10^7 gives seconds, and
// subtracting 11644473600 (the seconds from 1601 to 1970) gives Unix time. Example: notBefore
// 1173103389 is stored as (1173103389 + 11644473600) * 10^7 ticks and comes back as 1173103389.
int64_t Unix(const FILETIME& ft) {
  const uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(v / 10000000ULL) - 11644473600LL;
}

// Formats Unix time the way `openssl x509 -dates` prints it, so 1173103389 gives "Mar  5 14:03:09
// 2007 GMT". %e pads the day with a space. gmtime_r keeps the result in UTC whatever the local
// time zone is.
std::string OpensslDate(int64_t t) {
  char buf[64];
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S %Y GMT", &tm);
  return buf;
}

// Size query, then read. It returns empty when the property is absent and leaves that call's last
// error for the caller, which KeyProviderProperties checks for CRYPT_E_NOT_FOUND. The resize keeps
// only the byte count the second call reports.
std::vector<BYTE> Property(PCCERT_CONTEXT c, DWORD id) {
  DWORD cb = 0;
  if (!CertGetCertificateContextProperty(c, id, nullptr, &cb)) return {};
  std::vector<BYTE> out(cb);
  EXPECT_TRUE(CertGetCertificateContextProperty(c, id, out.data(), &cb));
  out.resize(cb);
  return out;
}

// The CERT_INFO fields equal what `openssl x509` prints for the same certificate.
TEST(CertContext, InfoMatchesOpenssl) {
  CertSpec spec;
  spec.subject = {{"C", "IT"}, {"O", "Vexa"}, {"CN", "Mario Rossi"}};
  spec.serial = {0x00, 0x9A, 0x01, 0x02, 0x03};  // a leading zero keeps it positive
  spec.notBefore = 1173103389;                   // 5 March 2007 14:03:09 UTC
  spec.notAfter = 2000000000;
  spec.extensions = {{"keyUsage", "critical,digitalSignature,nonRepudiation"},
                     {"subjectKeyIdentifier", "hash"},
                     {"extendedKeyUsage", "clientAuth"}};
  // A 2048-bit key, so the key length is checked at a size other than RsaKey's default of 1024.
  spec.key = vexa::test::RsaKey(2048);
  const Der der = MakeCert(spec);
  CertPtr c = Create(der);
  ASSERT_NE(c, nullptr) << std::hex << GetLastError();
  // A successful create must also leave the last error at 0.
  EXPECT_EQ(GetLastError(), 0u);

  EXPECT_EQ(c->dwCertEncodingType, kEnc);
  ASSERT_EQ(c->cbCertEncoded, der.size());
  EXPECT_EQ(std::vector<BYTE>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded), der);
  // A context made from bytes alone belongs to no store.
  EXPECT_EQ(c->hCertStore, nullptr);
  const CERT_INFO* info = c->pCertInfo;
  EXPECT_EQ(info->dwVersion, static_cast<DWORD>(CERT_V3));

  // Serial least significant first: reversed it is OpenSSL's serial.
  std::vector<BYTE> serial = Bytes(info->SerialNumber);
  std::reverse(serial.begin(), serial.end());
  EXPECT_EQ(serial, (std::vector<BYTE>{0x00, 0x9A, 0x01, 0x02, 0x03}));
  // OpenSSL prints the serial without the leading 0x00 that keeps it positive. The first byte of
  // the reversed serial is therefore dropped to match "serial=9A010203".
  EXPECT_EQ("serial=" + HexUpper(std::vector<BYTE>(serial.begin() + 1, serial.end()), "") + "\n",
            OpensslX509(der, "-serial"));

  // sha256WithRSAEncryption, since MakeCert signs with SHA-256. Its parameters are an encoded
  // NULL, the bytes 05 00.
  EXPECT_STREQ(info->SignatureAlgorithm.pszObjId, "1.2.840.113549.1.1.11");
  EXPECT_EQ(Bytes(info->SignatureAlgorithm.Parameters), (std::vector<BYTE>{0x05, 0x00}));
  EXPECT_STREQ(info->SubjectPublicKeyInfo.Algorithm.pszObjId, szOID_RSA_RSA);
  // An RSA key's BIT STRING has no unused bits.
  EXPECT_EQ(info->SubjectPublicKeyInfo.PublicKey.cUnusedBits, 0u);
  EXPECT_EQ(CertGetPublicKeyLength(kEnc, &c->pCertInfo->SubjectPublicKeyInfo), 2048u);

  // Names: the encoded names of the certificate, byte for byte.
  const unsigned char* p = der.data();
  // OpenSSL parses the same bytes on its own and supplies the reference names and key.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  // i2d_X509_NAME allocates the output. The lambda copies it and frees it with OPENSSL_free.
  auto nameDer = [](::X509_NAME* n) {
    unsigned char* out = nullptr;
    const int len = i2d_X509_NAME(n, &out);
    std::vector<BYTE> v(out, out + len);
    OPENSSL_free(out);
    return v;
  };
  EXPECT_EQ(Bytes(info->Subject), nameDer(X509_get_subject_name(x)));
  EXPECT_EQ(Bytes(info->Issuer), nameDer(X509_get_issuer_name(x)));
  // The public key is the RSAPublicKey of the certificate's key.
  unsigned char* rsaPub = nullptr;
  // i2d_PublicKey writes the bare RSAPublicKey, the content of the SubjectPublicKeyInfo BIT
  // STRING. That content is what PublicKey.pbData must hold.
  const int rsaLen = i2d_PublicKey(X509_get0_pubkey(x), &rsaPub);
  EXPECT_EQ(std::vector<BYTE>(info->SubjectPublicKeyInfo.PublicKey.pbData,
                              info->SubjectPublicKeyInfo.PublicKey.pbData + info->SubjectPublicKeyInfo.PublicKey.cbData),
            std::vector<BYTE>(rsaPub, rsaPub + rsaLen));
  OPENSSL_free(rsaPub);
  X509_free(x);

  EXPECT_EQ(Unix(info->NotBefore), 1173103389);
  EXPECT_EQ(Unix(info->NotAfter), 2000000000);
  // Both dates are rendered from the converted FILETIMEs, so a wrong conversion in either field
  // shows up against OpenSSL's text.
  EXPECT_EQ(OpensslX509(der, "-dates"),
            "notBefore=" + OpensslDate(Unix(info->NotBefore)) + "\nnotAfter=" + OpensslDate(Unix(info->NotAfter)) + "\n");

  // The three extensions come back in the order the spec lists them.
  ASSERT_EQ(info->cExtension, 3u);
  EXPECT_STREQ(info->rgExtension[0].pszObjId, szOID_KEY_USAGE);
  EXPECT_TRUE(info->rgExtension[0].fCritical);
  // The BIT STRING is tag 03, length 02, 6 unused bits, then 0xC0, which is digitalSignature 0x80
  // | nonRepudiation 0x40. The "critical," prefix sets fCritical and adds nothing to the value.
  EXPECT_EQ(Bytes(info->rgExtension[0].Value), (std::vector<BYTE>{0x03, 0x02, 0x06, 0xC0}));
  EXPECT_STREQ(info->rgExtension[1].pszObjId, szOID_SUBJECT_KEY_IDENTIFIER);
  EXPECT_FALSE(info->rgExtension[1].fCritical);
  EXPECT_STREQ(info->rgExtension[2].pszObjId, szOID_ENHANCED_KEY_USAGE);

  // The SHA-1 property is the fingerprint OpenSSL shows.
  EXPECT_EQ("sha1 Fingerprint=" + HexUpper(Property(c.get(), CERT_SHA1_HASH_PROP_ID), ":") + "\n",
            OpensslX509(der, "-fingerprint -sha1"));
  // The MD5 property matches OpenSSL's MD5 fingerprint in the same way.
  EXPECT_EQ("md5 Fingerprint=" + HexUpper(Property(c.get(), CERT_MD5_HASH_PROP_ID), ":") + "\n",
            OpensslX509(der, "-fingerprint -md5"));
}

// A version 1 certificate carries no extensions, so the count is 0 and the array pointer is null.
// The serial 01 02 is stored reversed, as 02 01.
TEST(CertContext, VersionOneAndTwoByteSerial) {
  CertSpec spec;
  spec.version = 1;
  spec.serial = {0x01, 0x02};
  CertPtr c = Create(MakeCert(spec));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->pCertInfo->dwVersion, static_cast<DWORD>(CERT_V1));
  EXPECT_EQ(Bytes(c->pCertInfo->SerialNumber), (std::vector<BYTE>{0x02, 0x01}));
  EXPECT_EQ(c->pCertInfo->cExtension, 0u);
  EXPECT_EQ(c->pCertInfo->rgExtension, nullptr);
}

// Bytes that are not exactly one certificate are refused with a clear error.
// A certificate with thousands of extensions is read whole, in order.
TEST(CertContext, ThousandsOfExtensions) {
  // 3000 raw extensions with OIDs 1.2.3.4.1 through 1.2.3.4.3000. Their values are 1 to 7 repeated
  // letters, and those at even indexes are critical.
  CertSpec spec;
  for (int i = 0; i < 3000; ++i)
    spec.extensions.push_back({"1.2.3.4." + std::to_string(i + 1), std::string(1 + i % 7, static_cast<char>('a' + i % 26)),
                               i % 2 == 0});
  CertPtr c = Create(MakeCert(spec));
  ASSERT_NE(c, nullptr) << std::hex << GetLastError();
  ASSERT_EQ(c->pCertInfo->cExtension, 3000u);
  // Steps of 997 check indexes 0, 997, 1994 and 2991, spread across the whole array. For i = 997
  // the OID ends in .998, the extension is not critical and its value is 1 + 997 % 7 = 4 bytes.
  for (DWORD i = 0; i < 3000; i += 997) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(c->pCertInfo->rgExtension[i].pszObjId), "1.2.3.4." + std::to_string(i + 1));
    EXPECT_EQ(c->pCertInfo->rgExtension[i].fCritical, i % 2 == 0 ? TRUE : FALSE);
    EXPECT_EQ(c->pCertInfo->rgExtension[i].Value.cbData, 1 + i % 7);
  }
}

TEST(CertContext, RefusesWhatIsNotACertificate) {
  // A good certificate that the damaged inputs below are derived from.
  const Der good = MakeCert(CertSpec{});
  Der trailing = good;
  trailing.push_back(0);
  Der truncated(good.begin(), good.end() - 10);
  Der flipped = good;
  flipped[1] ^= 0x01;  // a wrong length
  // A well-formed SEQUENCE holding INTEGER 1: valid DER, but not a certificate.
  const Der garbage{0x30, 0x03, 0x02, 0x01, 0x01};
  struct Case {
    const char* name;
    Der bytes;
  };
  for (const Case& tc : {Case{"trailing byte", trailing}, Case{"truncated", truncated}, Case{"wrong length", flipped},
                         Case{"not a certificate", garbage}, Case{"empty", {}}}) {
    SCOPED_TRACE(tc.name);
    // Cleared so that the check below sees only the error this call sets.
    SetLastError(0);
    // Empty input is passed as a null pointer with length 0.
    EXPECT_EQ(CertCreateCertificateContext(kEnc, tc.bytes.empty() ? nullptr : tc.bytes.data(),
                                           static_cast<DWORD>(tc.bytes.size())),
              nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
    EXPECT_EQ(ERR_peek_error(), 0u);  // reported through the last error only
  }
  // Without X509_ASN_ENCODING, the encoding type itself is refused, even for good bytes.
  EXPECT_EQ(CertCreateCertificateContext(PKCS_7_ASN_ENCODING, good.data(), static_cast<DWORD>(good.size())), nullptr);
  EXPECT_EQ(GetLastError(), kInvalidArg);
  // A null pointer with a nonzero length is an argument error.
  EXPECT_EQ(CertCreateCertificateContext(kEnc, nullptr, 10), nullptr);
  EXPECT_EQ(GetLastError(), kInvalidArg);
}

TEST(CertContext, ReferencesAndComparison) {
  CertSpec spec;
  const Der der = MakeCert(spec);
  // Raw calls rather than CertPtr, so the reference count can be followed call by call.
  PCCERT_CONTEXT a = CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(a, nullptr);
  PCCERT_CONTEXT dup = CertDuplicateCertificateContext(a);
  EXPECT_EQ(dup, a);  // one context, two references
  // Freeing one of the two references returns TRUE and leaves the context alive for dup.
  EXPECT_TRUE(CertFreeCertificateContext(a));
  EXPECT_EQ(dup->cbCertEncoded, der.size());  // still alive
  CertPtr b = Create(der);
  // Two contexts made from the same bytes compare equal. Changing only the serial to 01 03 makes
  // the certificates differ.
  EXPECT_TRUE(CertCompareCertificate(kEnc, dup->pCertInfo, b->pCertInfo));
  spec.serial = {0x01, 0x03};
  CertPtr other = Create(MakeCert(spec));
  EXPECT_FALSE(CertCompareCertificate(kEnc, dup->pCertInfo, other->pCertInfo));
  // The last reference; the context is released here.
  EXPECT_TRUE(CertFreeCertificateContext(dup));
  // A context already released is not one any more.
  EXPECT_FALSE(CertFreeCertificateContext(dup));
  EXPECT_EQ(GetLastError(), kInvalidArg);
  // Freeing null is accepted and returns TRUE.
  EXPECT_TRUE(CertFreeCertificateContext(nullptr));

  // A copy of the context structure (as a caller may keep one) still reads.
  CERT_CONTEXT copy = *b;
  // Duplicating through a copy of the structure returns a context other than the copy, so the
  // reference outlives the copy. It compares equal to b.
  PCCERT_CONTEXT fromCopy = CertDuplicateCertificateContext(&copy);
  ASSERT_NE(fromCopy, nullptr);
  EXPECT_NE(fromCopy, &copy);
  EXPECT_TRUE(CertCompareCertificate(kEnc, fromCopy->pCertInfo, b->pCertInfo));
  // Properties can also be reached through the copy's address.
  EXPECT_EQ(Property(&copy, CERT_SHA1_HASH_PROP_ID), Property(b.get(), CERT_SHA1_HASH_PROP_ID));
  // Gives back the reference taken through the copy; b is freed by its CertPtr.
  CertFreeCertificateContext(fromCopy);
}

TEST(CertContext, IntendedKeyUsage) {
  struct Case {
    const char* usage;  // keyUsage extension value, or "" for none
    BOOL present;
    BYTE first, second;
  };
  // The cases are: no extension, where the call returns FALSE and both bytes are zeroed;
  // digitalSignature 0x80 | nonRepudiation 0x40 = 0xC0; keyCertSign 0x04 | cRLSign 0x02 = 0x06;
  // and decipherOnly, the ninth bit, which lands in the second byte as 0x80.
  for (const Case& tc : {Case{"", FALSE, 0, 0}, Case{"digitalSignature,nonRepudiation", TRUE, 0xC0, 0},
                         Case{"keyCertSign,cRLSign", TRUE, 0x06, 0},
                         Case{"critical,keyEncipherment,decipherOnly", TRUE, 0x20, 0x80}}) {
    SCOPED_TRACE(tc.usage);
    CertSpec spec;
    if (*tc.usage) spec.extensions = {{"keyUsage", tc.usage}};
    CertPtr c = Create(MakeCert(spec));
    // The 0xAA fill shows that both bytes are written, and zeroed when there is no extension.
    BYTE usage[2] = {0xAA, 0xAA};
    // A stale error. The call must clear it to 0 whether or not the extension is present.
    SetLastError(123);
    EXPECT_EQ(CertGetIntendedKeyUsage(kEnc, c->pCertInfo, usage, sizeof usage), tc.present);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(usage[0], tc.first);
    EXPECT_EQ(usage[1], tc.second);
  }
}

TEST(CertContext, EnhancedKeyUsage) {
  CertSpec spec;
  spec.extensions = {{"extendedKeyUsage", "clientAuth,1.3.6.1.4.1.311.20.2.2"}};
  CertPtr c = Create(MakeCert(spec));
  DWORD cb = 0;
  ASSERT_TRUE(CertGetEnhancedKeyUsage(c.get(), 0, nullptr, &cb));
  // One byte short. The call fails with ERROR_MORE_DATA and still writes back the size it needs.
  DWORD small = cb - 1;
  std::vector<BYTE> buf(cb);
  EXPECT_FALSE(CertGetEnhancedKeyUsage(c.get(), 0, reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data()), &small));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(small, cb);
  ASSERT_TRUE(CertGetEnhancedKeyUsage(c.get(), 0, reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data()), &cb));
  // The result is one block: the structure, followed by the OID strings it points to, in extension
  // order.
  const auto* usage = reinterpret_cast<const CERT_ENHKEY_USAGE*>(buf.data());
  ASSERT_EQ(usage->cUsageIdentifier, 2u);
  EXPECT_STREQ(usage->rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.2");
  EXPECT_STREQ(usage->rgpszUsageIdentifier[1], szOID_KP_SMARTCARD_LOGON);

  // Without the extension: good for every use.
  CertPtr none = Create(MakeCert(CertSpec{}));
  cb = sizeof(CERT_ENHKEY_USAGE);
  CERT_ENHKEY_USAGE empty{};
  // Absence of the extension is reported as success with CRYPT_E_NOT_FOUND and no identifiers,
  // meaning good for every use. This is distinct from a failure.
  EXPECT_TRUE(CertGetEnhancedKeyUsage(none.get(), 0, &empty, &cb));
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  EXPECT_EQ(empty.cUsageIdentifier, 0u);
}

TEST(CertContext, PublicKeyLength) {
  // RsaKey hands out one cached key per size, so these keys are reused across tests.
  for (int bits : {1024, 2048}) {
    CertSpec spec;
    spec.key = vexa::test::RsaKey(bits);
    CertPtr c = Create(MakeCert(spec));
    EXPECT_EQ(CertGetPublicKeyLength(kEnc, &c->pCertInfo->SubjectPublicKeyInfo), static_cast<DWORD>(bits));
  }
  // An RSA key info whose key bytes are a SEQUENCE holding one zero byte, not an RSAPublicKey. The
  // length must come back as 0 with a nonzero last error.
  CERT_PUBLIC_KEY_INFO bad{};
  char oid[] = szOID_RSA_RSA;
  bad.Algorithm.pszObjId = oid;
  BYTE junk[] = {0x30, 0x01, 0x00};
  bad.PublicKey = {sizeof junk, junk, 0};
  EXPECT_EQ(CertGetPublicKeyLength(kEnc, &bad), 0u);
  EXPECT_NE(GetLastError(), 0u);
}

TEST(CertContext, HashCertificate) {
  const Der der = MakeCert(CertSpec{});
  BYTE expected[20];
  // OpenSSL's SHA-1 of the whole encoding, as the reference.
  ASSERT_EQ(EVP_Digest(der.data(), der.size(), expected, nullptr, EVP_sha1(), nullptr), 1);
  BYTE hash[20];
  DWORD cb = sizeof hash;
  // Algorithm 0 gives a 20-byte hash equal to OpenSSL's SHA-1.
  ASSERT_TRUE(CryptHashCertificate(0, 0, 0, der.data(), static_cast<DWORD>(der.size()), hash, &cb));
  EXPECT_EQ(cb, 20u);
  EXPECT_EQ(std::memcmp(hash, expected, 20), 0);
  // With algorithm 0x8004, a 19-byte buffer is one byte short. The call fails with ERROR_MORE_DATA
  // and sets cb to the 20 it needs.
  cb = 19;
  EXPECT_FALSE(CryptHashCertificate(0, 0x8004, 0, der.data(), static_cast<DWORD>(der.size()), hash, &cb));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(cb, 20u);
  // Algorithm 0x800C fails even with cb back at 20.
  EXPECT_FALSE(CryptHashCertificate(0, 0x800C, 0, der.data(), static_cast<DWORD>(der.size()), hash, &cb));
}

TEST(CertContext, KeyProviderProperties) {
  CertPtr c = Create(MakeCert(CertSpec{}));
  std::u16string container = u"Firma digitale";
  std::u16string provider = u"VEXA_CSP";
  CRYPT_KEY_PROV_INFO in{};
  in.pwszContainerName = container.data();
  in.pwszProvName = provider.data();
  in.dwProvType = 1;  // PROV_RSA_FULL
  in.dwKeySpec = 2;   // AT_SIGNATURE
  SetLastError(0);
  // Before any set, the property is absent and the query fails with CRYPT_E_NOT_FOUND.
  EXPECT_FALSE(CertGetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &in.dwFlags));
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  // The services keep their own copy. The block read back holds the strings inside itself, as
  // checked below, rather than the caller's pointers.
  ASSERT_TRUE(CertSetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &in));
  std::vector<BYTE> out = Property(c.get(), CERT_KEY_PROV_INFO_PROP_ID);
  ASSERT_GE(out.size(), sizeof(CRYPT_KEY_PROV_INFO));
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(out.data());
  EXPECT_EQ(std::u16string(info->pwszContainerName), container);
  EXPECT_EQ(std::u16string(info->pwszProvName), provider);
  EXPECT_EQ(info->dwProvType, 1u);
  EXPECT_EQ(info->dwKeySpec, 2u);
  EXPECT_EQ(info->cProvParam, 0u);
  // Every pointer points inside the block handed out.
  EXPECT_GE(reinterpret_cast<const BYTE*>(info->pwszContainerName), out.data());
  EXPECT_LT(reinterpret_cast<const BYTE*>(info->pwszProvName), out.data() + out.size());
  // Setting the provider info also provides a key spec property of one DWORD.
  std::vector<BYTE> spec = Property(c.get(), CERT_KEY_SPEC_PROP_ID);
  ASSERT_EQ(spec.size(), sizeof(DWORD));

  // The provider handle: the value itself, in memory.
  const HCRYPTPROV prov = 0x1234;
  // pvData carries the handle value itself, not a pointer to it. CERT_STORE_NO_CRYPT_RELEASE_FLAG
  // keeps the context from releasing the handle when the property goes.
  ASSERT_TRUE(CertSetCertificateContextProperty(c.get(), CERT_KEY_PROV_HANDLE_PROP_ID,
                                                CERT_STORE_NO_CRYPT_RELEASE_FLAG, reinterpret_cast<void*>(prov)));
  std::vector<BYTE> handle = Property(c.get(), CERT_KEY_PROV_HANDLE_PROP_ID);
  ASSERT_EQ(handle.size(), sizeof(HCRYPTPROV));
  HCRYPTPROV got = 0;
  std::memcpy(&got, handle.data(), sizeof got);
  EXPECT_EQ(got, prov);

  // Hashes are computed and cannot be set; a NULL value removes a property.
  CRYPT_HASH_BLOB fake{20, handle.data()};
  // The SHA-1 hash is computed from the encoding, so setting it is refused.
  EXPECT_FALSE(CertSetCertificateContextProperty(c.get(), CERT_SHA1_HASH_PROP_ID, 0, &fake));
  // A null value removes the property. Property then returns empty, and the last error is
  // CRYPT_E_NOT_FOUND.
  EXPECT_TRUE(CertSetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
  EXPECT_TRUE(Property(c.get(), CERT_KEY_PROV_INFO_PROP_ID).empty());
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);

  // Any other property is kept as the caller's bytes.
  BYTE name[] = {'c', 0, 'a', 0, 0, 0};
  CRYPT_DATA_BLOB friendly{sizeof name, name};
  ASSERT_TRUE(CertSetCertificateContextProperty(c.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &friendly));
  EXPECT_EQ(Property(c.get(), CERT_FRIENDLY_NAME_PROP_ID), std::vector<BYTE>(name, name + sizeof name));

  // A duplicate is the same context: it sees the same properties.
  PCCERT_CONTEXT dup = CertDuplicateCertificateContext(c.get());
  EXPECT_EQ(Property(dup, CERT_FRIENDLY_NAME_PROP_ID).size(), sizeof name);
  // Gives back dup's reference; c keeps its own.
  CertFreeCertificateContext(dup);
}

}  // namespace
