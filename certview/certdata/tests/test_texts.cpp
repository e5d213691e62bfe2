// The display texts of certificates made with OpenSSL, compared with the forms
// the viewer shows and with OpenSSL's own reading of the same certificate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "view_helpers.h"
#include "vexa/platform/widebytes.h"

namespace vexa::test {
namespace {

// These Unix times are the notBefore and notAfter instants that the date texts below show in UTC.
constexpr time_t k20070305_140309 = 1173103389;  // Monday
constexpr time_t k20311231_235958 = 1956527998;  // Wednesday

// SetUp allocates the working area. Every fill's texts live there until TearDown frees it, so
// records from earlier fills in a test stay readable.
class CertTexts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(AllocCertViewMem(), 0); }
  void TearDown() override { EXPECT_EQ(FreeCertViewMem(), 0); }

  CertViewData Fill(const Der& der) {
    CertViewData d{};
    EXPECT_EQ(GetCertificateDataFromBuffer(der.data(), static_cast<DWORD>(der.size()), &d), 0);
    // The library sets ERROR_NOT_ENOUGH_MEMORY when a text found no room (see test_area), so zero
    // means the record is whole.
    EXPECT_EQ(GetLastError(), 0u) << "every text had room";
    return d;
  }

  PrivateStores m_stores;
};

// OpenSSL's "SHA1 Fingerprint=AA:BB:..." with blanks for the colons.
std::string OpensslFingerprint(const Der& der) {
  std::string out = OpensslX509(der, "-fingerprint -sha1");
  out = out.substr(out.find('=') + 1);
  // This drops the trailing line end. For example, "SHA1 Fingerprint=AB:CD\n" leaves "AB:CD",
  // which becomes "AB CD" on the next line.
  out.erase(out.find_last_not_of("\r\n") + 1);
  std::replace(out.begin(), out.end(), ':', ' ');
  return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    // The blank goes only between bytes: {0x01, 0x02} gives "01 02". buf's four bytes hold " XX"
    // and its NUL.
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
    out += buf;
  }
  return out;
}

struct LanguageCase {
  const char* locale;
  const char* validFrom;
  const char* validTo;
  const char* version;
  // none is the single key-usage text of a certificate without the extension. The default Spec
  // adds no extensions.
  const char* none;
};

TEST_F(CertTexts, DatesVersionAndNoneInEnglishAndItalian) {
  Spec spec;
  spec.notBefore = k20070305_140309;
  spec.notAfter = k20311231_235958;
  const Der der = MakeCert(spec);
  // OpenSSL reads the same instants.
  EXPECT_EQ(OpensslX509(der, "-startdate -enddate"),
            "notBefore=Mar  5 14:03:09 2007 GMT\nnotAfter=Dec 31 23:59:58 2031 GMT\n");
  // The same DER is filled under three locales, and the texts follow LC_ALL at each fill. "C"
  // gives English.
  const LanguageCase cases[] = {
      {"en_GB.UTF-8", "Monday, 05 March 2007, 14:03.09 (U.T.C.)", "Wednesday, 31 December 2031, 23:59.58 (U.T.C.)",
       "Version 3", "None"},
      {"it_IT.UTF-8", "Luned\xc3\xac, 05 Marzo 2007, 14:03.09 (U.T.C.)",
       "Mercoled\xc3\xac, 31 Dicembre 2031, 23:59.58 (U.T.C.)", "Versione 3", "Nessuno"},
      {"C", "Monday, 05 March 2007, 14:03.09 (U.T.C.)", "Wednesday, 31 December 2031, 23:59.58 (U.T.C.)", "Version 3",
       "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    ::setenv("LC_ALL", c.locale, 1);
    const CertViewData d = Fill(der);
    EXPECT_STREQ(d.validFrom, c.validFrom);
    EXPECT_STREQ(d.validTo, c.validTo);
    EXPECT_STREQ(d.version, c.version);
    EXPECT_EQ(Usages(d.keyUsages), std::vector<std::string>{c.none});
  }
}

// spec.version is the shown version. Fill is called once per language on the same DER.
TEST_F(CertTexts, VersionsOneToThree) {
  const struct {
    int version;
    const char* english;
    const char* italian;
  } cases[] = {{1, "Version 1", "Versione 1"}, {2, "Version 2", "Versione 2"}, {3, "Version 3", "Versione 3"}};
  for (const auto& c : cases) {
    Spec spec;
    spec.version = c.version;
    const Der der = MakeCert(spec);
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    EXPECT_STREQ(Fill(der).version, c.english);
    ::setenv("LC_ALL", "it_IT", 1);
    EXPECT_STREQ(Fill(der).version, c.italian);
  }
}

TEST_F(CertTexts, SerialFingerprintHashAndKeyMatchOpenssl) {
  // The serials are of two, four and twenty bytes. Each is shown most significant byte first, as
  // Hex writes it.
  const std::vector<std::vector<uint8_t>> serials = {
      {0x01, 0x02},
      {0x7F, 0xFF, 0x00, 0x01},
      {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x20,
       0x30, 0x40},
  };
  for (const auto& serial : serials) {
    Spec spec;
    spec.serial = serial;
    const Der der = MakeCert(spec);
    const CertViewData d = Fill(der);
    EXPECT_EQ(Str0(d.serialNumber), Hex(serial)) << "most significant byte first";
    std::string opensslSerial = OpensslX509(der, "-serial");
    opensslSerial = opensslSerial.substr(opensslSerial.find('=') + 1);
    opensslSerial.erase(opensslSerial.find_last_not_of("\r\n") + 1);
    std::string ours = Str0(d.serialNumber);
    // Blanks are removed to compare with OpenSSL's unspaced hex.
    ours.erase(std::remove(ours.begin(), ours.end(), ' '), ours.end());
    EXPECT_EQ(ours, opensslSerial);

    const std::string fingerprint = OpensslFingerprint(der);
    EXPECT_EQ(Str0(d.fingerprint), fingerprint);
    // fingerprint and certificateHash both hold the SHA-1 of the DER in HexText layout, 59
    // characters each.
    EXPECT_EQ(std::strlen(d.fingerprint), 59u);
    ASSERT_NE(d.certificateHash, nullptr);
    EXPECT_EQ(Str0(d.certificateHash), fingerprint);
    // publicKey is the subject key's bit string, byte for byte.
    EXPECT_EQ(Str0(d.publicKey), Hex(PublicKeyBits(der)));
    EXPECT_EQ(d.reserved, 0u);
  }
}

TEST_F(CertTexts, AlgorithmNamesFromTheTable) {
  const struct {
    const char* digest;
    const char* name;
  } cases[] = {{"SHA1", "RSA SHA1"}, {"MD5", "RSA MD5"}, {"SHA256", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    Spec spec;
    spec.digest = c.digest;
    Der der;
    try {
      der = MakeCert(spec);
    } catch (const std::exception&) {
      // A digest that MakeCert refuses throws, and that case is skipped.
      continue;  // a digest this OpenSSL will not sign with
    }
    const CertViewData d = Fill(der);
    EXPECT_STREQ(d.signatureAlgorithm, c.name);
    EXPECT_STREQ(d.publicKeyAlgorithm, "RSA RSA");
  }
}

// The viewer lists usages from cRLSign down to digitalSignature, whatever order the configuration
// names them in. encipherOnly and decipherOnly are never listed. opensslName maps each viewer text
// to OpenSSL's, and only its presence in OpenSSL's output is checked.
TEST_F(CertTexts, KeyUsagesInTheirOrderAndAsOpensslReadsThem) {
  // OpenSSL's names of the usages the viewer lists.
  const std::map<std::string, std::string> opensslName = {
      {"Offline CRL Sign", "CRL Sign"},         {"Key CERT Sign", "Certificate Sign"},
      {"Key Agreement", "Key Agreement"},       {"Data Encipherment", "Data Encipherment"},
      {"Key Encipherment", "Key Encipherment"}, {"Non Repudiation", "Non Repudiation"},
      {"Digital Signature", "Digital Signature"}};
  const struct {
    const char* usage;
    std::vector<std::string> texts;
  } cases[] = {
      {"digitalSignature", {"Digital Signature"}},
      {"cRLSign,keyCertSign", {"Offline CRL Sign", "Key CERT Sign"}},
      {"digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement,keyCertSign,cRLSign",
       {"Offline CRL Sign", "Key CERT Sign", "Key Agreement", "Data Encipherment", "Key Encipherment",
        "Non Repudiation", "Digital Signature"}},
      {"nonRepudiation,dataEncipherment", {"Data Encipherment", "Non Repudiation"}},
      {"keyAgreement,encipherOnly", {"Key Agreement"}},
      {"keyAgreement,decipherOnly", {"Key Agreement"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    Spec spec;
    spec.extensions = {{"keyUsage", c.usage}};
    const Der der = MakeCert(spec);
    const CertViewData d = Fill(der);
    EXPECT_EQ(Usages(d.keyUsages), c.texts);
    const std::string openssl = OpensslX509(der, "-ext keyUsage");
    for (const std::string& t : c.texts) EXPECT_NE(openssl.find(opensslName.at(t)), std::string::npos) << t;
  }
}

TEST_F(CertTexts, NoKeyUsageListedGivesNone) {
  // Without the extension, and with only the two bits the viewer does not list
  // (encipherOnly in the first byte, decipherOnly in the second).
  const std::vector<std::vector<Ext>> cases = {
      {},
      {{"2.5.29.15", std::string("\x03\x03\x07\x01\x80", 5), true, false}},
  };
  // Both the missing extension and the one holding only unlisted bits give the single text "None".
  for (const auto& extensions : cases) {
    Spec spec;
    spec.extensions = extensions;
    const CertViewData d = Fill(MakeCert(spec));
    EXPECT_EQ(Usages(d.keyUsages), std::vector<std::string>{"None"});
  }
}

// Subject attributes come out last first, one row per part, so the part's second value adds no
// row. The type column follows the string kind: Printable "4", UTF8 "d", BMP "c", IA5 "7". An
// unknown OID gives "Unknown type" and "Unknown data". eMail takes the emailAddress attribute.
TEST_F(CertTexts, SubjectAndIssuerAttributesLastFirst) {
  const Ca ca = MakeCa("Issuing CA");
  Spec spec;
  spec.subject = {
      {"C", "IT", Str::Printable},
      {"O", "Societ\xc3\xa0 Prova", Str::Utf8},
      {"OU", "Unit\xc3\xa0", Str::Bmp},
      {"1.3.6.1.4.1.99999.7", "opaque", Str::Utf8},
      {"emailAddress", "someone@example.com", Str::Ia5},
      {"CN", "Zo\xc3\xab Rossi", Str::Utf8},
      // A second value of the same part, not listed: its encoding is the longer
      // one, so it stays second in the part's sorted set.
      {"serialNumber", "IT1234567890123456", Str::Printable, true},
  };
  spec.issuerDer = ca.der;
  spec.issuerKey = ca.key;
  const CertViewData d = Fill(MakeCert(spec));
  const std::vector<NameRow> subject = {
      {"COMMON NAME", "Zo\xc3\xab Rossi", "d"},
      {"RSA emailAddr", "someone@example.com", "7"},
      {"Unknown type", "Unknown data", "d"},
      {"ORGANIZATIONAL UNIT NAME", "Unit\xc3\xa0", "c"},
      {"ORGANIZATION NAME", "Societ\xc3\xa0 Prova", "d"},
      {"COUNTRY NAME", "IT", "4"},
  };
  EXPECT_EQ(Names(d.subject), subject);
  const std::vector<NameRow> issuer = {
      {"COMMON NAME", "Issuing CA", "d"}, {"ORGANIZATION NAME", "Test CA", "d"}, {"COUNTRY NAME", "IT", "4"}};
  EXPECT_EQ(Names(d.issuer), issuer);
  EXPECT_STREQ(d.eMail, "someone@example.com");
}

TEST_F(CertTexts, UnknownIssuerAttributeIsListedEmpty) {
  // The CA is built by hand, with a fresh key, to give it a subject that holds an unknown OID.
  const Ca ca = [] {
    Ca c;
    c.key = RsaKey(true);
    Spec s;
    s.subject = {{"1.3.6.1.4.1.99999.8", "x"}, {"CN", "Odd CA"}};
    s.key = c.key;
    c.der = MakeCert(s);
    return c;
  }();
  Spec spec;
  spec.issuerDer = ca.der;
  spec.issuerKey = ca.key;
  const CertViewData d = Fill(MakeCert(spec));
  // Unlike the subject, an unknown issuer attribute gives an empty name and value, keeping the
  // type "d".
  const std::vector<NameRow> issuer = {{"COMMON NAME", "Odd CA", "d"}, {"", "", "d"}};
  EXPECT_EQ(Names(d.issuer), issuer);
}

// Extensions are split by their critical flag and keep certificate order within each list. A known
// OID takes its table name, and an unknown one is "Additional Extension" with its raw bytes run
// through PrintableText.
TEST_F(CertTexts, ExtensionsSplitByCriticality) {
  Spec spec;
  spec.extensions = {
      {"keyUsage", "critical,digitalSignature"},
      {"basicConstraints", "CA:FALSE"},
      {"subjectKeyIdentifier", "hash"},
      {"1.3.6.1.4.1.99999.1", std::string("ab\x01\ncd\xff\r\x7f~", 10), true, false},
      {"1.3.6.1.4.1.99999.2", "critical raw", true, true},
  };
  const Der der = MakeCert(spec);
  const CertViewData d = Fill(der);
  const auto plain = Exts(d.extensions);
  const auto critical = Exts(d.criticalExtensions);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].first, "BASIC CONSTRAINTS2");
  EXPECT_EQ(plain[1].first, "SUBJECT KEY IDENTIFIER");
  // Known extensions show CryptoAPI's multi-line text without hex dumps.
  Context ctx = MakeContext(der);
  ASSERT_TRUE(ctx);
  // CryptFormatObject is called twice, first for the size in bytes and then to fill. The size is
  // halved for UTF-16 units, and the text is cut at its first NUL.
  auto formatted = [&](const char* oid) {
    const CERT_INFO& info = *ctx->pCertInfo;
    for (DWORD i = 0; i < info.cExtension; ++i) {
      const CERT_EXTENSION& e = info.rgExtension[i];
      if (std::strcmp(e.pszObjId, oid) != 0) continue;
      DWORD size = 0;
      EXPECT_TRUE(CryptFormatObject(X509_ASN_ENCODING, 0, 0x11, nullptr, oid, e.Value.pbData, e.Value.cbData,
                                    nullptr, &size));
      std::u16string text(size / 2, u'\0');
      EXPECT_TRUE(CryptFormatObject(X509_ASN_ENCODING, 0, 0x11, nullptr, oid, e.Value.pbData, e.Value.cbData,
                                    text.data(), &size));
      text.resize(text.find(u'\0'));
      return Utf16ToUtf8(text).value_or("?");
    }
    return std::string("?");
  };
  EXPECT_EQ(plain[0].second, formatted(szOID_BASIC_CONSTRAINTS2));
  EXPECT_FALSE(plain[0].second.empty());
  EXPECT_EQ(plain[1].second, formatted(szOID_SUBJECT_KEY_IDENTIFIER));
  EXPECT_FALSE(plain[1].second.empty());
  // The ten raw bytes stay ten characters, with \x01, \xff and \x7f shown as '.'.
  EXPECT_EQ(plain[2], ExtRow("Additional Extension", "ab.\ncd.\r.~"));
  ASSERT_EQ(critical.size(), 2u);
  EXPECT_EQ(critical[0].first, "KEY USAGE") << "a critical key usage is in the critical list only";
  EXPECT_EQ(critical[0].second, formatted(szOID_KEY_USAGE));
  EXPECT_FALSE(critical[0].second.empty());
  EXPECT_EQ(critical[1], ExtRow("Additional Extension", "critical raw"));
}

// A version 1 certificate has no extensions, so both lists are null. A single critical extension
// leaves the plain list null.
TEST_F(CertTexts, NoExtensionsGiveNullLists) {
  Spec spec;
  spec.version = 1;
  const CertViewData d = Fill(MakeCert(spec));
  EXPECT_EQ(d.extensions, nullptr);
  EXPECT_EQ(d.criticalExtensions, nullptr);
  spec.version = 3;
  spec.extensions = {{"basicConstraints", "critical,CA:FALSE"}};
  const CertViewData only = Fill(MakeCert(spec));
  EXPECT_EQ(only.extensions, nullptr);
  EXPECT_NE(only.criticalExtensions, nullptr);
}

// GetSubjectMailAddress takes the last emailAddress attribute of the subject and ignores
// subjectAltName. With no attribute, the buffer is untouched and eMail is empty.
TEST_F(CertTexts, SubjectMailAddress) {
  const std::string longMail = std::string(300, 'm') + "@example.com";
  const struct {
    const char* what;
    std::vector<Attr> subject;
    std::vector<Ext> extensions;
    const char* expected;  // null: buffer untouched
  } cases[] = {
      {"one", {{"CN", "A"}, {"emailAddress", "a@example.com", Str::Ia5}}, {}, "a@example.com"},
      {"the last wins",
       {{"emailAddress", "first@example.com", Str::Ia5}, {"CN", "B"}, {"emailAddress", "last@example.com", Str::Ia5}},
       {},
       "last@example.com"},
      {"none", {{"CN", "C"}}, {}, nullptr},
      {"alternative name only", {{"CN", "D"}}, {{"subjectAltName", "email:alt@example.com"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Spec spec;
    spec.subject = c.subject;
    spec.extensions = c.extensions;
    const Der der = MakeCert(spec);
    Context ctx = MakeContext(der);
    ASSERT_TRUE(ctx);
    // Eight spare bytes past the size the library writes to are filled with 'x' to catch any write
    // beyond it.
    char buffer[CERTVIEW_MAIL_ADDRESS_SIZE + 8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(GetSubjectMailAddress(ctx.get(), buffer), 0);
    if (c.expected != nullptr) {
      EXPECT_STREQ(buffer, c.expected);
    } else {
      EXPECT_EQ(buffer[0], 'x');
    }
    EXPECT_STREQ(Fill(der).eMail, c.expected != nullptr ? c.expected : "");
  }
  // An address longer than the buffer is cut to 259 bytes; nothing past the buffer.
  Spec spec;
  spec.subject = {{"emailAddress", longMail, Str::Ia5}};
  Context ctx = MakeContext(MakeCert(spec));
  ASSERT_TRUE(ctx);
  char buffer[CERTVIEW_MAIL_ADDRESS_SIZE + 8];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(GetSubjectMailAddress(ctx.get(), buffer), 0);
  // The 312-byte address keeps its first 259 bytes plus the terminator.
  EXPECT_EQ(std::string(buffer), longMail.substr(0, 259));
  for (size_t i = CERTVIEW_MAIL_ADDRESS_SIZE; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 'x');
  EXPECT_EQ(GetSubjectMailAddress(nullptr, buffer), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetSubjectMailAddress(ctx.get(), nullptr), static_cast<LONG>(ERROR_INVALID_PARAMETER));
}

TEST_F(CertTexts, SubjectThatDoesNotDecodeGivesTheServicesCode) {
  Context ctx = MakeContext(MakeCert(Spec{}));
  ASSERT_TRUE(ctx);
  // The copies share everything with ctx except a subject that does not decode.
  CERT_INFO info = *ctx->pCertInfo;
  BYTE junk[] = {0x30, 0x05, 0x01};
  info.Subject.pbData = junk;
  info.Subject.cbData = sizeof junk;
  CERT_CONTEXT copy = *ctx;
  copy.pCertInfo = &info;
  char buffer[CERTVIEW_MAIL_ADDRESS_SIZE] = "untouched";
  const LONG rc = GetSubjectMailAddress(&copy, buffer);
  EXPECT_NE(rc, 0);
  // The call fails with a nonzero code other than -1, and the buffer is not written.
  EXPECT_NE(rc, -1);
  EXPECT_STREQ(buffer, "untouched");
}

TEST_F(CertTexts, SignerCommonName) {
  Spec spec;
  // With two CN attributes, the last one is taken.
  spec.subject = {{"CN", "First Name"}, {"O", "Org"}, {"CN", "Second Name"}};
  Context ctx = MakeContext(MakeCert(spec));
  ASSERT_TRUE(ctx);
  // A null buffer asks for the size, which counts the NUL: 11 + 1 = 12.
  EXPECT_EQ(GetSignerCommonNameCertificateData(ctx.get(), nullptr), static_cast<LONG>(std::strlen("Second Name") + 1));
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(GetSignerCommonNameCertificateData(ctx.get(), buffer), 0);
  EXPECT_STREQ(buffer, "Second Name");
  // Twelve bytes are written, so index 12 keeps its 'x'.
  EXPECT_EQ(buffer[12], 'x') << "nothing past the name and its NUL";

  spec.subject = {{"O", "No Common Name"}};
  Context none = MakeContext(MakeCert(spec));
  ASSERT_TRUE(none);
  // With no CN, both forms return 0 and write nothing.
  EXPECT_EQ(GetSignerCommonNameCertificateData(none.get(), nullptr), 0);
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(GetSignerCommonNameCertificateData(none.get(), buffer), 0);
  EXPECT_EQ(buffer[0], 'x');
}

TEST_F(CertTexts, BufferAndContextForms) {
  const Der der = MakeCert(Spec{});
  CertViewData d{};
  // A zero length gives CERTVIEW_NO_DATA before any parsing.
  EXPECT_EQ(GetCertificateDataFromBuffer(der.data(), 0, &d), CERTVIEW_NO_DATA);
  const BYTE junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  const LONG rc = GetCertificateDataFromBuffer(junk, sizeof junk, &d);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, CERTVIEW_NO_DATA);
  // Bytes that do not parse give another nonzero code and leave the record unfilled.
  EXPECT_EQ(d.serialNumber, nullptr) << "nothing filled";

  Context ctx = MakeContext(der);
  ASSERT_TRUE(ctx);
  CertViewData a{}, b{};
  EXPECT_EQ(GetCertificateDataFromContext(ctx.get(), &a), 0);
  // GetCertificateData returns no code. It fills the same texts as the context form, at new places
  // in the area.
  GetCertificateData(ctx.get(), &b);
  EXPECT_STREQ(a.serialNumber, "01 02");
  EXPECT_STREQ(b.serialNumber, "01 02");
  EXPECT_STREQ(a.fingerprint, b.fingerprint);
  EXPECT_NE(a.serialNumber, b.serialNumber) << "a second fill adds its own texts";
  EXPECT_EQ(GetCertificateDataFromContext(nullptr, &a), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetCertificateDataFromContext(ctx.get(), nullptr), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  GetCertificateData(nullptr, &a);  // nothing happens
}

TEST_F(CertTexts, FileForms) {
  Spec first;
  first.serial = {0x11};
  Spec second;
  second.serial = {0x22};
  const std::string pemFile = m_stores.dir() / "two.pem";
  {
    std::ofstream out(pemFile);
    out << Pem(MakeCert(first)) << Pem(MakeCert(second));
  }
  const std::string derFile = m_stores.dir() / "one.cer";
  {
    const Der der = MakeCert(second);
    std::ofstream out(derFile, std::ios::binary);
    out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  }
  CertViewData d{};
  EXPECT_EQ(GetCertificateDataFromFile(pemFile.c_str(), &d), 0);
  // A PEM file with two certificates gives the first one.
  EXPECT_STREQ(d.serialNumber, "11") << "the first certificate of the file";
  EXPECT_EQ(GetCertificateDataFromFile(derFile.c_str(), &d), 0);
  EXPECT_STREQ(d.serialNumber, "22");
  // The same two certificates as PKCS #7 signed data, made by openssl.
  const std::string p7File = m_stores.dir() / "two.p7b";
  // OPENSSL_BIN comes from the build. The paths are single-quoted for the shell.
  const std::string cmd = std::string(OPENSSL_BIN) + " crl2pkcs7 -nocrl -certfile '" + pemFile + "' -outform DER -out '" +
                          p7File + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  CertViewData p7{};
  EXPECT_EQ(GetCertificateDataFromFile(p7File.c_str(), &p7), 0);
  const std::string p7Serial = Str0(p7.serialNumber);
  // Which of the two certificates the PKCS #7 file gives is left open.
  EXPECT_TRUE(p7Serial == "11" || p7Serial == "22") << p7Serial;
  // A null path gives CERTVIEW_NO_DATA. A missing file gives another nonzero code.
  EXPECT_EQ(GetCertificateDataFromFile(nullptr, &d), CERTVIEW_NO_DATA);
  const LONG missing = GetCertificateDataFromFile((m_stores.dir() / "missing.cer").c_str(), &d);
  EXPECT_NE(missing, 0);
  EXPECT_NE(missing, CERTVIEW_NO_DATA);
  const std::string emptyFile = m_stores.dir() / "empty.pem";
  { std::ofstream out(emptyFile); }
  // An empty file holds no certificate and fails.
  EXPECT_NE(GetCertificateDataFromFile(emptyFile.c_str(), &d), 0);
}

}  // namespace
}  // namespace vexa::test
