// CryptDecodeObject and CryptFormatObject over certificates made by OpenSSL:
// decoded names and extension values against `openssl x509 -text`, the
// display texts, the size protocol and refusal of bad bytes.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <vexa/services/wincert.h>
#undef X509_NAME
#undef X509_EXTENSIONS

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cert_maker.h"

using vexa::test::CertSpec;
using vexa::test::Der;
using vexa::test::MakeCert;
using vexa::test::OpensslX509;

namespace {

// Both encoding flags together, passed by every call here.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The last-error value expected for a null type or a null size pointer.
constexpr DWORD kInvalidArg = 0x80070057UL;
// X509_NAME (an OpenSSL type here) by its number.
const LPCSTR kX509Name = reinterpret_cast<LPCSTR>(7);

// Deleter so that a CertPtr gives back its reference with CertFreeCertificateContext.
struct CertFree {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;

// Holds null when the bytes are refused.
CertPtr Create(const Der& der) {
  return CertPtr(CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size())));
}

// A decoded block, kept aligned for the structure it holds.
struct Decoded {
  // uint64_t elements give the block 8-byte alignment for the pointers and DWORDs of the
  // structures decoded into it.
  std::vector<uint64_t> storage;
  // The byte count the decoder reports. Contains tests against this count, not the vector's
  // capacity.
  DWORD size = 0;
  template <class T>
  const T* as() const {
    return reinterpret_cast<const T*>(storage.data());
  }
  // True when p lies in [start, start + size). The tests use it to check that the decoder placed
  // strings and values inside the same block.
  bool Contains(const void* p) const {
    auto* b = reinterpret_cast<const BYTE*>(storage.data());
    return p >= b && p < b + size;
  }
};

// Two calls: a size query, then a decode into at least that many bytes. size / 8 + 1 words always
// cover size bytes; for example, 100 bytes get 13 words, 104 bytes. EXPECT rather than ASSERT
// because the helper returns a value, so failures are reported and the test's own asserts follow.
Decoded Decode(LPCSTR type, const BYTE* p, DWORD n) {
  Decoded d;
  EXPECT_TRUE(CryptDecodeObject(kEnc, type, p, n, 0, nullptr, &d.size)) << std::hex << GetLastError();
  d.storage.resize(d.size / 8 + 1);
  EXPECT_TRUE(CryptDecodeObject(kEnc, type, p, n, 0, d.storage.data(), &d.size)) << std::hex << GetLastError();
  return d;
}
// Decodes the bytes a blob points to.
Decoded Decode(LPCSTR type, const CRYPT_DATA_BLOB& b) { return Decode(type, b.pbData, b.cbData); }

// A linear search by OID over the context's extensions, returning null when absent. Several tests
// dereference the result unchecked and rely on the fixture's extension list.
const CERT_EXTENSION* Ext(PCCERT_CONTEXT c, const char* oid) {
  for (DWORD i = 0; i < c->pCertInfo->cExtension; ++i)
    if (std::strcmp(c->pCertInfo->rgExtension[i].pszObjId, oid) == 0) return &c->pCertInfo->rgExtension[i];
  return nullptr;
}

// A two-call format into UTF-16. It returns "<failed>" when the size query fails, so the
// expectation shows it. cb counts bytes, terminator included, giving cb / 2 code units. The
// terminator is checked and dropped, and non-ASCII units become '?'. In the shown expectations,
// flags 0x11 end each item with "\r\n", while 0 joins items with ", " on one line.
std::string Format(LPCSTR type, const CRYPT_DATA_BLOB& b, DWORD flags = 0x11) {
  DWORD cb = 0;
  if (!CryptFormatObject(kEnc, 0, flags, nullptr, type, b.pbData, b.cbData, nullptr, &cb)) return "<failed>";
  std::u16string text(cb / 2, u'\0');
  EXPECT_TRUE(CryptFormatObject(kEnc, 0, flags, nullptr, type, b.pbData, b.cbData, text.data(), &cb));
  EXPECT_EQ(text.back(), u'\0');
  text.pop_back();
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Keeps the low byte of each code unit. It is meant only for ASCII strings such as the names and
// URLs here.
std::string Narrow(const char16_t* s) {
  std::string out;
  for (; *s; ++s) out += static_cast<char>(*s);
  return out;
}

// Uppercase with ":" gives OpenSSL's form, e.g. "AB:01". Lowercase with " " gives
// CryptFormatObject's form, e.g. "ab 01".
std::string HexOf(const BYTE* p, DWORD n, const char* sep, bool upper) {
  std::string s;
  char buf[4];
  for (DWORD i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", p[i]);
    if (i) s += sep;
    s += buf;
  }
  return s;
}

// The indented lines under a heading of `openssl x509 -text`, trimmed, joined by "\n".
std::string TextSection(const std::string& text, const std::string& heading) {
  // Finds the first line containing heading and notes its indent. It then gathers the following
  // lines that are indented deeper, trimmed, until a blank line or one at the heading's level.
  // Example: a heading at 12 spaces, "Digital Signature, Non Repudiation" at 16 and the next
  // heading at 12 return that single line.
  std::istringstream in(text);
  std::string line, out;
  bool inside = false;
  size_t indent = 0;
  while (std::getline(in, line)) {
    const size_t first = line.find_first_not_of(' ');
    if (inside) {
      // A blank line, or indentation no deeper than the heading's, ends the section.
      if (first == std::string::npos || first <= indent) break;
      if (!out.empty()) out += "\n";
      out += line.substr(first);
    } else if (line.find(heading) != std::string::npos) {
      inside = true;
      indent = first;
    }
  }
  return out;
}

class Decoding : public ::testing::Test {
 protected:
  // Built once for the suite. A CA named "Decode CA" issues the certificate, and the DER and
  // OpenSSL's -text output are shared by every test; each test makes its own context in SetUp.
  static void SetUpTestSuite() {
    const vexa::test::Ca ca = vexa::test::MakeCa("Decode CA");
    CertSpec spec;
    // O holds UTF-8 "Società", so that attribute exercises decoding of a non-ASCII UTF8String into
    // UTF-16.
    spec.subject = {{"C", "IT"}, {"O", "Societ\xc3\xa0 Vexa"}, {"CN", "Mario Rossi"}, {"emailAddress", "mario@example.it"}};
    spec.issuerDer = ca.der;
    spec.issuerKey = ca.key;
    // With "issuer:always", the authority key identifier also carries the CA's name and serial.
    // 1.2.3.4.5 is a raw extension of six bytes, among them a control byte and a newline, for the
    // unknown-extension text.
    spec.extensions = {
        {"keyUsage", "critical,digitalSignature,nonRepudiation"},
        {"extendedKeyUsage", "clientAuth,emailProtection,1.3.6.1.4.1.311.20.2.2"},
        {"basicConstraints", "CA:FALSE"},
        {"subjectAltName", "email:mario@example.it,DNS:www.example.it,URI:http://example.it/,IP:10.1.2.3"},
        {"crlDistributionPoints", "URI:http://crl.example.it/ca.crl,URI:ldap://ldap.example.it/cn=ca"},
        {"subjectKeyIdentifier", "hash"},
        {"authorityKeyIdentifier", "keyid,issuer:always"},
        {"1.2.3.4.5", std::string("ab\x01\ncd", 6)},
    };
    // Heap statics, freed in TearDownTestSuite.
    s_der = new Der(MakeCert(spec));
    s_text = new std::string(OpensslX509(*s_der, "-text"));
  }
  static void TearDownTestSuite() {
    delete s_der;
    delete s_text;
  }
  // A fresh context for each test. A fatal failure in SetUp skips the test body, so tests never
  // see a null m_cert.
  void SetUp() override { m_cert = Create(*s_der); ASSERT_NE(m_cert, nullptr); }

  static Der* s_der;
  static std::string* s_text;
  CertPtr m_cert;
};
Der* Decoding::s_der = nullptr;
std::string* Decoding::s_text = nullptr;

TEST_F(Decoding, SubjectName) {
  // The subject decoded with the X509_NAME type by number.
  const Decoded d = Decode(kX509Name, m_cert->pCertInfo->Subject);
  const auto* name = d.as<CERT_NAME_INFO>();
  ASSERT_EQ(name->cRDN, 4u);
  struct Want {
    const char* oid;
    DWORD type;
    std::vector<BYTE> value;
  };
  const std::u16string company = u"Societ\u00e0 Vexa", cn = u"Mario Rossi";
  // UTF-16 code units as raw bytes in memory order, the form in which the decoder gives UTF8String
  // values.
  auto bytes16 = [](const std::u16string& s) {
    return std::vector<BYTE>(reinterpret_cast<const BYTE*>(s.data()), reinterpret_cast<const BYTE*>(s.data()) + s.size() * 2);
  };
  // Expected values for each RDN. C is a PrintableString kept as its bytes, O and CN are decoded
  // from UTF-8 to UTF-16, and emailAddress is IA5String bytes.
  const Want want[] = {{"2.5.4.6", CERT_RDN_PRINTABLE_STRING, {'I', 'T'}},
                       {"2.5.4.10", CERT_RDN_UTF8_STRING, bytes16(company)},
                       {"2.5.4.3", CERT_RDN_UTF8_STRING, bytes16(cn)},
                       {szOID_RSA_emailAddr, CERT_RDN_IA5_STRING,
                        std::vector<BYTE>{'m', 'a', 'r', 'i', 'o', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'i', 't'}}};
  for (DWORD i = 0; i < name->cRDN; ++i) {
    SCOPED_TRACE(want[i].oid);
    // Each RDN holds exactly one attribute.
    ASSERT_EQ(name->rgRDN[i].cRDNAttr, 1u);
    const CERT_RDN_ATTR& a = name->rgRDN[i].rgRDNAttr[0];
    EXPECT_STREQ(a.pszObjId, want[i].oid);
    EXPECT_EQ(a.dwValueType, want[i].type);
    EXPECT_EQ(std::vector<BYTE>(a.Value.pbData, a.Value.pbData + a.Value.cbData), want[i].value);
    // Values and OIDs must point into the decoded block, not into the certificate.
    EXPECT_TRUE(d.Contains(a.Value.pbData));
    EXPECT_TRUE(d.Contains(a.pszObjId));
  }
  // The attribute values OpenSSL shows.
  EXPECT_NE(OpensslX509(*s_der, "-subject -nameopt RFC2253").find("CN=Mario Rossi"), std::string::npos);
}

TEST_F(Decoding, SizeProtocol) {
  DWORD need = 0;
  ASSERT_TRUE(CryptDecodeObject(kEnc, kX509Name, m_cert->pCertInfo->Issuer.pbData, m_cert->pCertInfo->Issuer.cbData, 0,
                                nullptr, &need));
  std::vector<uint64_t> buf(need / 8 + 1);
  // One byte short.
  DWORD small = need - 1;
  EXPECT_FALSE(CryptDecodeObject(kEnc, kX509Name, m_cert->pCertInfo->Issuer.pbData, m_cert->pCertInfo->Issuer.cbData,
                                 0, buf.data(), &small));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  // The failing call still reports the size it needs.
  EXPECT_EQ(small, need);
  // Exactly the reported size is enough, and the size is left as it was.
  DWORD exact = need;
  EXPECT_TRUE(CryptDecodeObject(kEnc, kX509Name, m_cert->pCertInfo->Issuer.pbData, m_cert->pCertInfo->Issuer.cbData, 0,
                                buf.data(), &exact));
  EXPECT_EQ(exact, need);
  const auto* name = reinterpret_cast<const CERT_NAME_INFO*>(buf.data());
  // The issuer is the CA's name: three RDNs, with CN last.
  ASSERT_EQ(name->cRDN, 3u);
  EXPECT_STREQ(name->rgRDN[2].rgRDNAttr[0].pszObjId, szOID_COMMON_NAME);
}

TEST_F(Decoding, KeyUsageAndBasicConstraints) {
  // Key usage decodes to a one-byte bit blob, 0xC0 (digitalSignature 0x80 | nonRepudiation 0x40).
  const Decoded ku = Decode(X509_KEY_USAGE, Ext(m_cert.get(), szOID_KEY_USAGE)->Value);
  const auto* bits = ku.as<CRYPT_BIT_BLOB>();
  ASSERT_EQ(bits->cbData, 1u);
  EXPECT_EQ(bits->pbData[0], 0xC0);
  // OpenSSL writes "Non Repudiation". The services' text has a hyphen and adds the byte in hex.
  EXPECT_EQ(TextSection(*s_text, "X509v3 Key Usage"), "Digital Signature, Non Repudiation");
  EXPECT_EQ(Format(szOID_KEY_USAGE, Ext(m_cert.get(), szOID_KEY_USAGE)->Value, 0),
            "Digital Signature, Non-Repudiation (c0)");

  // Decoded with the OID string as the type. The CA case below decodes the same structure with the
  // X509_BASIC_CONSTRAINTS2 constant.
  const Decoded bc = Decode(szOID_BASIC_CONSTRAINTS2, Ext(m_cert.get(), szOID_BASIC_CONSTRAINTS2)->Value);
  EXPECT_FALSE(bc.as<CERT_BASIC_CONSTRAINTS2_INFO>()->fCA);
  EXPECT_FALSE(bc.as<CERT_BASIC_CONSTRAINTS2_INFO>()->fPathLenConstraint);
  EXPECT_EQ(TextSection(*s_text, "X509v3 Basic Constraints"), "CA:FALSE");
  // With the default flags, each part is its own line ending in "\r\n".
  EXPECT_EQ(Format(szOID_BASIC_CONSTRAINTS2, Ext(m_cert.get(), szOID_BASIC_CONSTRAINTS2)->Value),
            "Subject Type=End Entity\r\nPath Length Constraint=None\r\n");

  CertSpec ca;
  // "critical,CA:TRUE,pathlen:2" must give fCA, the constraint flag and the constraint value 2.
  ca.extensions = {{"basicConstraints", "critical,CA:TRUE,pathlen:2"}};
  CertPtr caCert = Create(MakeCert(ca));
  const Decoded caBc = Decode(X509_BASIC_CONSTRAINTS2, Ext(caCert.get(), szOID_BASIC_CONSTRAINTS2)->Value);
  EXPECT_TRUE(caBc.as<CERT_BASIC_CONSTRAINTS2_INFO>()->fCA);
  EXPECT_TRUE(caBc.as<CERT_BASIC_CONSTRAINTS2_INFO>()->fPathLenConstraint);
  EXPECT_EQ(caBc.as<CERT_BASIC_CONSTRAINTS2_INFO>()->dwPathLenConstraint, 2u);
  // With flags 0, the same parts are on one line joined by ", ".
  EXPECT_EQ(Format(szOID_BASIC_CONSTRAINTS2, Ext(caCert.get(), szOID_BASIC_CONSTRAINTS2)->Value, 0),
            "Subject Type=CA, Path Length Constraint=2");
}

TEST_F(Decoding, EnhancedKeyUsage) {
  const CERT_EXTENSION* ext = Ext(m_cert.get(), szOID_ENHANCED_KEY_USAGE);
  const Decoded d = Decode(X509_ENHANCED_KEY_USAGE, ext->Value);
  const auto* usage = d.as<CERT_ENHKEY_USAGE>();
  // Three usages, in the order the spec lists them.
  ASSERT_EQ(usage->cUsageIdentifier, 3u);
  EXPECT_STREQ(usage->rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.2");
  EXPECT_STREQ(usage->rgpszUsageIdentifier[1], "1.3.6.1.5.5.7.3.4");
  EXPECT_STREQ(usage->rgpszUsageIdentifier[2], szOID_KP_SMARTCARD_LOGON);
  // For each usage, the display name, then the OID in parentheses, one per line.
  EXPECT_EQ(Format(szOID_ENHANCED_KEY_USAGE, ext->Value),
            "Client Authentication (1.3.6.1.5.5.7.3.2)\r\nSecure Email (1.3.6.1.5.5.7.3.4)\r\n"
            "Smart Card Logon (1.3.6.1.4.1.311.20.2.2)\r\n");
}

TEST_F(Decoding, SubjectAltNames) {
  const CERT_EXTENSION* ext = Ext(m_cert.get(), szOID_SUBJECT_ALT_NAME2);
  const Decoded d = Decode(X509_ALTERNATE_NAME, ext->Value);
  const auto* names = d.as<CERT_ALT_NAME_INFO>();
  ASSERT_EQ(names->cAltEntry, 4u);
  // The choices follow the spec's order: email, DNS, URI, IP.
  EXPECT_EQ(names->rgAltEntry[0].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_RFC822_NAME));
  EXPECT_EQ(names->rgAltEntry[1].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_DNS_NAME));
  EXPECT_EQ(names->rgAltEntry[2].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_URL));
  EXPECT_EQ(names->rgAltEntry[3].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_IP_ADDRESS));
  const CRYPT_DATA_BLOB& ip = names->rgAltEntry[3].IPAddress;
  // OpenSSL's line: "email:..., DNS:..., URI:..., IP Address:..."
  EXPECT_EQ(TextSection(*s_text, "X509v3 Subject Alternative Name"),
            "email:" + Narrow(names->rgAltEntry[0].pwszRfc822Name) + ", DNS:" + Narrow(names->rgAltEntry[1].pwszDNSName) +
                ", URI:" + Narrow(names->rgAltEntry[2].pwszURL) + ", IP Address:" + std::to_string(ip.pbData[0]) + "." +
                std::to_string(ip.pbData[1]) + "." + std::to_string(ip.pbData[2]) + "." + std::to_string(ip.pbData[3]));
  // The multi-line form uses the services' labels, one name per line.
  EXPECT_EQ(Format(szOID_SUBJECT_ALT_NAME2, ext->Value),
            "RFC822 Name=mario@example.it\r\nDNS Name=www.example.it\r\nURL=http://example.it/\r\nIP Address=10.1.2.3\r\n");
  // Flags 0 put the same names on one line, joined by ", ".
  EXPECT_EQ(Format(szOID_SUBJECT_ALT_NAME2, ext->Value, 0),
            "RFC822 Name=mario@example.it, DNS Name=www.example.it, URL=http://example.it/, IP Address=10.1.2.3");
}

TEST_F(Decoding, CrlDistributionPoints) {
  const CERT_EXTENSION* ext = Ext(m_cert.get(), szOID_CRL_DIST_POINTS);
  const Decoded d = Decode(X509_CRL_DIST_POINTS, ext->Value);
  const auto* points = d.as<CRL_DIST_POINTS_INFO>();
  // Each of the two URIs in the spec becomes its own distribution point.
  ASSERT_EQ(points->cDistPoint, 2u);
  std::string fromOpenssl = TextSection(*s_text, "X509v3 CRL Distribution Points");
  std::string ours;
  for (DWORD i = 0; i < points->cDistPoint; ++i) {
    const CRL_DIST_POINT& p = points->rgDistPoint[i];
    // Each point must be a full name holding one URL. OpenSSL prints "Full Name:" then "URI:..."
    // for each point, which the loop rebuilds for the comparison.
    ASSERT_EQ(p.DistPointName.dwDistPointNameChoice, static_cast<DWORD>(CRL_DIST_POINT_FULL_NAME));
    ASSERT_EQ(p.DistPointName.FullName.cAltEntry, 1u);
    ASSERT_EQ(p.DistPointName.FullName.rgAltEntry[0].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_URL));
    if (i) ours += "\n";
    ours += "Full Name:\nURI:" + Narrow(p.DistPointName.FullName.rgAltEntry[0].pwszURL);
  }
  EXPECT_EQ(ours, fromOpenssl);
  // The format text numbers each point and nests its parts with increasing indentation.
  EXPECT_EQ(Format(szOID_CRL_DIST_POINTS, ext->Value),
            "[1]CRL Distribution Point\r\n     Distribution Point Name:\r\n          Full Name:\r\n"
            "               URL=http://crl.example.it/ca.crl\r\n"
            "[2]CRL Distribution Point\r\n     Distribution Point Name:\r\n          Full Name:\r\n"
            "               URL=ldap://ldap.example.it/cn=ca\r\n");
}

TEST_F(Decoding, KeyIdentifiers) {
  const CERT_EXTENSION* ski = Ext(m_cert.get(), szOID_SUBJECT_KEY_IDENTIFIER);
  // The subject key identifier is an OCTET STRING; "hash" gives 20 bytes.
  const Decoded id = Decode(X509_OCTET_STRING, ski->Value);
  const auto* blob = id.as<CRYPT_DATA_BLOB>();
  ASSERT_EQ(blob->cbData, 20u);
  // OpenSSL shows it as uppercase colon-separated hex, and the format text as lowercase
  // space-separated hex.
  EXPECT_EQ(HexOf(blob->pbData, blob->cbData, ":", true), TextSection(*s_text, "X509v3 Subject Key Identifier"));
  EXPECT_EQ(Format(szOID_SUBJECT_KEY_IDENTIFIER, ski->Value), HexOf(blob->pbData, blob->cbData, " ", false));

  const CERT_EXTENSION* aki = Ext(m_cert.get(), szOID_AUTHORITY_KEY_IDENTIFIER2);
  // The key id plus, through "issuer:always", the CA's directory name and serial.
  const Decoded d = Decode(X509_AUTHORITY_KEY_ID2, aki->Value);
  const auto* info = d.as<CERT_AUTHORITY_KEY_ID2_INFO>();
  EXPECT_EQ(info->KeyId.cbData, 20u);
  ASSERT_EQ(info->AuthorityCertIssuer.cAltEntry, 1u);
  EXPECT_EQ(info->AuthorityCertIssuer.rgAltEntry[0].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_DIRECTORY_NAME));
  // The CA's serial, least significant byte first.
  std::vector<BYTE> serial(info->AuthorityCertSerialNumber.pbData,
                           info->AuthorityCertSerialNumber.pbData + info->AuthorityCertSerialNumber.cbData);
  // Reversed to most significant byte first, to match OpenSSL's "serial:" text.
  std::reverse(serial.begin(), serial.end());
  const std::string section = TextSection(*s_text, "X509v3 Authority Key Identifier");
  EXPECT_NE(section.find("serial:" + HexOf(serial.data(), static_cast<DWORD>(serial.size()), ":", true)), std::string::npos)
      << section;
  const std::string text = Format(szOID_AUTHORITY_KEY_IDENTIFIER2, aki->Value);
  // rfind at position 0 checks that the text starts with the KeyID line.
  EXPECT_EQ(text.rfind("KeyID=" + HexOf(info->KeyId.pbData, info->KeyId.cbData, " ", false) + "\r\n", 0), 0u) << text;
  // The directory name appears on its own indented line, as "C=IT, O=Vexa Test, CN=Decode CA".
  EXPECT_NE(text.find("Directory Address:\r\n          C=IT, O=Vexa Test, CN=Decode CA"), std::string::npos) << text;
}

TEST_F(Decoding, ExtensionsListAndUnknownExtension) {
  const CERT_EXTENSION* raw = Ext(m_cert.get(), "1.2.3.4.5");
  ASSERT_NE(raw, nullptr);
  // An unknown OID formats as the lowercase hex of its value bytes: 'a' 'b' 01 '\n' 'c' 'd'.
  EXPECT_EQ(Format("1.2.3.4.5", raw->Value), "61 62 01 0a 63 64");

  // The extensions of the certificate, encoded as one list, decode to the same.
  const unsigned char* p = s_der->data();
  // OpenSSL re-encodes the certificate's extension list independently.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(s_der->size()));
  unsigned char* enc = nullptr;
  // The const_cast is needed because i2d_X509_EXTENSIONS takes a non-const stack.
  const int n = i2d_X509_EXTENSIONS(const_cast<STACK_OF(X509_EXTENSION)*>(X509_get0_extensions(x)), &enc);
  ASSERT_GT(n, 0);
  // Type number 5, read as CERT_EXTENSIONS. The result must match the context's extensions in OID,
  // criticality and value size.
  const Decoded d = Decode(reinterpret_cast<LPCSTR>(5), enc, static_cast<DWORD>(n));
  // The reads below happen after these frees, so they rely on the decoded block not pointing into
  // enc.
  OPENSSL_free(enc);
  X509_free(x);
  const auto* exts = d.as<CERT_EXTENSIONS>();
  ASSERT_EQ(exts->cExtension, m_cert->pCertInfo->cExtension);
  for (DWORD i = 0; i < exts->cExtension; ++i) {
    EXPECT_STREQ(exts->rgExtension[i].pszObjId, m_cert->pCertInfo->rgExtension[i].pszObjId);
    EXPECT_EQ(exts->rgExtension[i].fCritical, m_cert->pCertInfo->rgExtension[i].fCritical);
    EXPECT_EQ(exts->rgExtension[i].Value.cbData, m_cert->pCertInfo->rgExtension[i].Value.cbData);
  }
}

// Authority information access, policies and the other forms of alternative
// names, as texts and (for the names) decoded, against OpenSSL's view.
TEST(DecodingMore, AccessPoliciesAndOtherNames) {
  CertSpec spec;
  spec.extensions = {
      {"authorityInfoAccess", "OCSP;URI:http://ocsp.example.it/,caIssuers;URI:http://example.it/ca.cer"},
      // Policies: SEQUENCE { PolicyInformation { 1.3.6.1.4.1.99.1 } }, as encoded bytes.
      {"2.5.29.32", std::string("\x30\x0b\x30\x09\x06\x07\x2b\x06\x01\x04\x01\x63\x01", 13)},
      {"subjectAltName", "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:mario@corp.example,RID:1.2.3.4"},
  };
  // Issued by no CA, so the certificate is self-signed.
  const Der der = MakeCert(spec);
  CertPtr c = Create(der);
  ASSERT_NE(c, nullptr);
  const std::string text = OpensslX509(der, "-text");

  const CERT_EXTENSION* aia = Ext(c.get(), szOID_AUTHORITY_INFO_ACCESS);
  ASSERT_NE(aia, nullptr);
  // OpenSSL lists each access description on its own line as "method - URI:...".
  EXPECT_EQ(TextSection(text, "Authority Information Access"),
            "OCSP - URI:http://ocsp.example.it/\nCA Issuers - URI:http://example.it/ca.cer");
  // Each access description is numbered, with the method's name and OID, then the location as a
  // nested alternative name.
  EXPECT_EQ(Format(szOID_AUTHORITY_INFO_ACCESS, aia->Value),
            "[1]Authority Info Access\r\n     Access Method=On-line Certificate Status Protocol (1.3.6.1.5.5.7.48.1)\r\n"
            "     Alternative Name:\r\n          URL=http://ocsp.example.it/\r\n"
            "[2]Authority Info Access\r\n     Access Method=Certification Authority Issuer (1.3.6.1.5.5.7.48.2)\r\n"
            "     Alternative Name:\r\n          URL=http://example.it/ca.cer\r\n");

  const CERT_EXTENSION* policies = Ext(c.get(), szOID_CERT_POLICIES);
  ASSERT_NE(policies, nullptr);
  // The raw policies bytes read back as one policy identifier, both in OpenSSL's text and in the
  // format text.
  EXPECT_EQ(TextSection(text, "X509v3 Certificate Policies"), "Policy: 1.3.6.1.4.1.99.1");
  EXPECT_EQ(Format(szOID_CERT_POLICIES, policies->Value),
            "[1]Certificate Policy:\r\n     Policy Identifier=1.3.6.1.4.1.99.1\r\n");

  const CERT_EXTENSION* san = Ext(c.get(), szOID_SUBJECT_ALT_NAME2);
  const Decoded d = Decode(X509_ALTERNATE_NAME, san->Value);
  const auto* names = d.as<CERT_ALT_NAME_INFO>();
  // Two entries: the other name, then the registered ID.
  ASSERT_EQ(names->cAltEntry, 2u);
  ASSERT_EQ(names->rgAltEntry[0].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_OTHER_NAME));
  EXPECT_STREQ(names->rgAltEntry[0].pOtherName->pszObjId, "1.3.6.1.4.1.311.20.2.3");
  // The value as encoded inside the name: a UTF8String.
  const CRYPT_OBJID_BLOB& v = names->rgAltEntry[0].pOtherName->Value;
  ASSERT_GE(v.cbData, 2u);
  // 0x0C is the UTF8String tag. The next byte is a short-form length, so the string starts two
  // bytes in.
  EXPECT_EQ(v.pbData[0], 0x0C);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.pbData + 2), v.cbData - 2), "mario@corp.example");
  ASSERT_EQ(names->rgAltEntry[1].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_REGISTERED_ID));
  EXPECT_STREQ(names->rgAltEntry[1].pszRegisteredID, "1.2.3.4");
  // The format text labels this other-name OID "Principal Name" and shows the UTF8String's
  // content.
  EXPECT_EQ(Format(szOID_SUBJECT_ALT_NAME2, san->Value, 0),
            "Other Name:Principal Name=mario@corp.example, Registered ID=1.2.3.4");
}

// Bytes that are not the named structure, and types that are not provided.
TEST_F(Decoding, Refusals) {
  const CRYPT_DATA_BLOB& name = m_cert->pCertInfo->Subject;
  // A name followed by one extra byte.
  std::vector<BYTE> trailing(name.pbData, name.pbData + name.cbData);
  trailing.push_back(0);
  // A name one byte short.
  std::vector<BYTE> truncated(name.pbData, name.pbData + name.cbData - 1);
  // An OCTET STRING holding one zero byte: well-formed DER, but the wrong structure for both
  // decoders below.
  const std::vector<BYTE> junk{0x04, 0x01, 0x00};
  struct Case {
    const char* what;
    LPCSTR type;
    std::vector<BYTE> bytes;
    DWORD error;
  };
  // Bad bytes give CRYPT_E_ASN1_BADTAG. A type number or OID with no decoder gives
  // ERROR_FILE_NOT_FOUND, and a null type is an argument error.
  const Case cases[] = {
      {"name with a trailing byte", kX509Name, trailing, CRYPT_E_ASN1_BADTAG},
      {"truncated name", kX509Name, truncated, CRYPT_E_ASN1_BADTAG},
      {"empty", kX509Name, {}, CRYPT_E_ASN1_BADTAG},
      {"octets as key usage", X509_KEY_USAGE, junk, CRYPT_E_ASN1_BADTAG},
      {"octets as distribution points", szOID_CRL_DIST_POINTS, junk, CRYPT_E_ASN1_BADTAG},
      {"a type not provided", reinterpret_cast<LPCSTR>(500), junk, ERROR_FILE_NOT_FOUND},
      {"an OID not provided", "1.2.3", junk, ERROR_FILE_NOT_FOUND},
      {"no type", nullptr, junk, kInvalidArg},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    DWORD cb = 0;
    // A size query alone is enough to be refused. Empty bytes are passed as null with length 0.
    EXPECT_FALSE(CryptDecodeObject(kEnc, tc.type, tc.bytes.empty() ? nullptr : tc.bytes.data(),
                                   static_cast<DWORD>(tc.bytes.size()), 0, nullptr, &cb));
    EXPECT_EQ(GetLastError(), tc.error);
  }
  DWORD cb = 0;
  // Format refuses the same bytes with the same error as decode.
  EXPECT_FALSE(CryptFormatObject(kEnc, 0, 0x11, nullptr, szOID_KEY_USAGE, junk.data(), 3, nullptr, &cb));
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
  // A null size pointer is an argument error.
  EXPECT_FALSE(CryptDecodeObject(kEnc, kX509Name, name.pbData, name.cbData, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), kInvalidArg);
  // A format buffer too small: the size in bytes, terminator included.
  const CERT_EXTENSION* ku = Ext(m_cert.get(), szOID_KEY_USAGE);
  // 8 bytes. The text "Digital Signature, Non-Repudiation (c0)" is 39 characters, so cb must come
  // back as (39 + 1) * 2 = 80.
  char16_t small[4];
  cb = sizeof small;
  EXPECT_FALSE(CryptFormatObject(kEnc, 0, 0, nullptr, szOID_KEY_USAGE, ku->Value.pbData, ku->Value.cbData, small, &cb));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(cb, (std::string("Digital Signature, Non-Repudiation (c0)").size() + 1) * 2);
}

}  // namespace
