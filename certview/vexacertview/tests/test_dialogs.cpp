// The viewer dialogs on the offscreen platform: the rows and texts of a
// certificate against OpenSSL's reading of it (English and Italian), the
// validity label, the details box, the error boxes, two viewers at once, the
// certificate list of the cards and the signer list with its recipients.
#include <gtest/gtest.h>

#include <QTest>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "dialog_bed.h"
#include "view_helpers.h"

// The leak checker of the sanitizer pass: fontconfig, which Qt loads to find
// fonts, keeps a cache it never frees. Nothing of this system is excused.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace vexa::test {
namespace {

// Epoch seconds for the user certificate's start of validity; further down, OpenSSL is checked to
// read it as Mar 5 14:03:09 2007 GMT and the viewer rows are expected to name it a Monday.
constexpr time_t k20070305_140309 = 1173103389;  // Monday
// Epoch seconds for the user certificate's end of validity; the viewer rows are expected to show
// it as Wednesday, 31 December 2031, 23:59.58 (U.T.C.).
constexpr time_t k20311231_235958 = 1956527998;  // Wednesday

// The cast to unsigned char keeps each byte in the range std::toupper is defined for, so bytes
// above 127 cannot turn into negative arguments.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// Strips spaces, colons and newlines so that hex printed in groups or over several lines compares
// as one run, e.g. "4a:01 bc\n7f" becomes "4a017f"; Upper then brings it to OpenSSL's case.
std::string NoBlanks(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == ' ' || c == ':' || c == '\n'; }), s.end());
  return s;
}
// Takes the rest of the line after the first match of key, or an empty string when key is absent;
// e.g. After("x\nserial=4A01\ny", "serial=") gives "4A01". When no newline follows, find gives
// npos and substr keeps everything.
std::string After(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return {};
  std::string v = text.substr(at + key.size());
  return v.substr(0, v.find('\n'));
}
// Two upper-case hex digits per byte with no separators, the form the normalized viewer rows are
// compared against; buf holds the two digits and the terminator snprintf writes.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[3];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

// The certificates every test uses, made once.
struct Certs {
  // The CA is built in the member initializer, while the other members start empty and are filled
  // by TheCerts using ca.der and ca.key.
  Ca ca = MakeCa("Prova Root CA");
  Der user;     // issued by ca: subject C, O, CN; an e-mail; three extensions
  Der other;    // issued by ca: another subject
  Der expired;  // issued by ca, expired in 2008
  Der future;   // issued by ca, valid from next year
  Der forged;   // names ca as issuer but signed by another key
};

// Builds every certificate on the first call through a function-local static, whose initialization
// C++ runs once; the object is never deleted, so references to it stay valid until the program
// ends.
const Certs& TheCerts() {
  static const Certs* certs = [] {
    auto* c = new Certs;
    Spec s;
    // The order of these attributes is the order the subject details are checked in; C is a
    // PrintableString and the e-mail an IA5String, while the others use the default string type.
    s.subject = {{"C", "IT", Str::Printable}, {"O", "Banca Prova"}, {"CN", "Mario Rossi"},
                 {"emailAddress", "mario@example.com", Str::Ia5}};
    // The viewer's serial row is compared with OpenSSL's "serial=" line for these bytes.
    s.serial = {0x4A, 0x01, 0xBC, 0x7F};
    s.notBefore = k20070305_140309;
    s.notAfter = k20311231_235958;
    // SHA1 makes OpenSSL report sha1WithRSAEncryption, which the viewer is expected to show as
    // "RSA SHA1", with "SHA 1" in its hash row.
    s.digest = "SHA1";
    // One non-critical extension and two critical ones. The rows test expects exactly two critical
    // ones; with one non-critical row at index 11, row 12 is the first critical extension, which
    // the details check of row 12 relies on.
    s.extensions = {{"subjectAltName", "email:mario@example.com"},
                    {"basicConstraints", "critical,CA:FALSE"},
                    {"keyUsage", "critical,digitalSignature,nonRepudiation"}};
    // The issuer name comes from the CA certificate and the signature from the CA key, so the
    // certificate chains to the CA that SetUp puts in the store.
    s.issuerDer = c->ca.der;
    s.issuerKey = c->ca.key;
    c->user = MakeCert(s);

    // A minimal certificate: only subject, serial and issuer are set, and the rest keeps the Spec
    // defaults.
    Spec o;
    o.subject = {{"C", "IT", Str::Printable}, {"CN", "Luisa Bianchi"}};
    o.serial = {0x77};
    o.issuerDer = c->ca.der;
    o.issuerKey = c->ca.key;
    c->other = MakeCert(o);

    // Copies the issuer, key and serial from o and gives a validity of 365 days, i.e.
    // k20070305_140309 + 31536000 seconds, so the certificate expired in 2008.
    Spec e = o;
    e.subject = {{"CN", "Scaduto"}};
    e.notBefore = k20070305_140309;
    e.notAfter = k20070305_140309 + 365 * 86400;
    c->expired = MakeCert(e);

    // Validity runs from one to two years after the current time, so the certificate stays not yet
    // valid on whatever day the tests run.
    Spec f = o;
    f.subject = {{"CN", "Futuro"}};
    f.notBefore = std::time(nullptr) + 365 * 86400;
    f.notAfter = std::time(nullptr) + 2 * 365 * 86400;
    c->future = MakeCert(f);

    // Keeps the CA's name as issuer but signs with a different key, so an issuer search that
    // checks signatures finds no match; the validity test expects "CA certificate not found " for
    // it.
    Spec g = o;
    g.subject = {{"CN", "Falso"}};
    g.issuerKey = RsaKey(true);
    c->forged = MakeCert(g);
    // The lambda hands out the heap object; the static pointer keeps it for later calls.
    return c;
  }();
  return *certs;
}

// The certificate data library's own record of a certificate, read into values.
struct Record {
  // Fields filled from the library's CertViewData; each is copied into a std::string or vector so
  // that it needs nothing from the library afterwards.
  std::string validFrom, validTo, version, signatureAlgorithm;
  std::vector<std::string> usages;
  std::vector<NameRow> subject, issuer;
  std::vector<ExtRow> extensions, critical;
};
// Brackets the read with AllocCertViewMem and FreeCertViewMem and copies each field out before
// freeing, so the returned Record does not depend on the working area.
Record ReadRecord(const Der& der) {
  Record r;
  // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions that
  // return void.
  EXPECT_EQ(AllocCertViewMem(), 0);
  // Value-initialized, so every field starts zero or null before the library fills it.
  CertViewData d{};
  EXPECT_EQ(GetCertificateDataFromBuffer(der.data(), static_cast<DWORD>(der.size()), &d), 0);
  r.validFrom = Str0(d.validFrom);
  r.validTo = Str0(d.validTo);
  r.version = Str0(d.version);
  r.signatureAlgorithm = Str0(d.signatureAlgorithm);
  r.usages = Usages(d.keyUsages);
  r.subject = Names(d.subject);
  r.issuer = Names(d.issuer);
  r.extensions = Exts(d.extensions);
  r.critical = Exts(d.criticalExtensions);
  EXPECT_EQ(FreeCertViewMem(), 0);
  return r;
}

// One "type: value\r\n" line per attribute, the form GetDetails gives for the subject and issuer
// rows; e.g. {"CN", "Mario Rossi"} gives "CN: Mario Rossi\r\n".
std::string NameLines(const std::vector<NameRow>& names) {
  std::string out;
  for (const NameRow& n : names) out += std::get<0>(n) + ": " + std::get<1>(n) + "\r\n";
  return out;
}

class CertviewDialogs : public ::testing::Test {
 protected:
  // Runs once before the suite's first test: the application object must exist before any widget
  // is made, and the certificates are built outside the timing of any single test.
  static void SetUpTestSuite() {
    App();
    TheCerts();
  }
  // Members are constructed before SetUp runs, so m_stores exists when the CA is added to the
  // current user's "CA" store that every test expects.
  void SetUp() override { ASSERT_TRUE(PrivateStores::Add("CA", CERT_SYSTEM_STORE_CURRENT_USER, TheCerts().ca.der)); }
  // Overwrites LC_ALL; nothing here restores it, so later tests set the locale they need
  // themselves.
  static void Italian() { ::setenv("LC_ALL", "it_IT.UTF-8", 1); }

  PrivateStores m_stores;
};

// Selects row i of the list as a click would.
void Select(QTreeWidget* list, int i) {
  // After changing the current item, processEvents flushes pending events so that the dialog's
  // reaction to the new row can be read right away.
  list->setCurrentItem(list->topLevelItem(i));
  QApplication::processEvents();
}

// ---- The viewer's rows and details --------------------------------------------------

struct LanguageCase {
  const char* locale;
  // Expected first-column texts of the eleven fixed rows, in row order.
  std::vector<std::string> labels;  // rows 0 to 10
  std::vector<std::string> headers;
  const char* title;
  const char* detailsLabel;
  const char* validFrom;
  const char* validTo;
  const char* version;
  const char* valid;
};

TEST_F(CertviewDialogs, ViewerRowsFollowTheCertificateInEachLanguage) {
  // One English case and one Italian case; the Italian accented letters are written as UTF-8 byte
  // escapes.
  const LanguageCase cases[] = {
      {"en_GB.UTF-8",
       {"Public Key Usage", "Serial Number", "Version", "Subject", "Certification Authority", "Emission Date",
        "Expiration Date", "Public Key Algorithm", "Public Key", "Hashing Algorithm", "Certificate Hash"},
       {"Data", "Value"},
       "Certificate Viewer",
       "Data Details",
       "Monday, 05 March 2007, 14:03.09 (U.T.C.)",
       "Wednesday, 31 December 2031, 23:59.58 (U.T.C.)",
       "Version 3",
       "Signature is valid"},
      {"it_IT.UTF-8",
       {"Uso della chiave pubblica", "Numero di serie", "Versione", "Soggetto", "Autorit\xc3\xa0 di certificazione",
        "Data di emissione", "Data di scadenza", "Algoritmo della chiave pubblica", "Chiave pubblica",
        "Algoritmo di hash", "Impronta del certificato"},
       {"Dato", "Valore"},
       "Visualizzatore di certificati",
       "Dettagli del dato",
       "Luned\xc3\xac, 05 Marzo 2007, 14:03.09 (U.T.C.)",
       "Mercoled\xc3\xac, 31 Dicembre 2031, 23:59.58 (U.T.C.)",
       "Versione 3",
       "La firma \xc3\xa8 valida"},
  };
  // The OpenSSL reading is made once and serves both languages; it is independent of the locale
  // set below.
  const Der& der = TheCerts().user;
  // RFC2253 with -esc_msb prints the subject on one comma-separated line without escaping bytes
  // above 127, which the value split further down depends on.
  const std::string text = OpensslX509(der, "-serial -startdate -enddate -fingerprint -sha1 -text "
                                            "-subject -nameopt RFC2253,-esc_msb");
  for (const LanguageCase& c : cases) {
    SCOPED_TRACE(c.locale);
    ::setenv("LC_ALL", c.locale, 1);
    // Read after the locale is set, so the record and the dialog come from the same locale.
    const Record rec = ReadRecord(der);
    CCertviewDlg dlg(der.data(), der.size());
    // ASSERT ends the test here, because every check below needs a valid viewer.
    ASSERT_TRUE(dlg.IsValid());
    // Shown so the dialog behaves as on screen while the focus and selection checks run.
    dlg.show();
    auto* list = Child<QTreeWidget>(&dlg, "certificateFields");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(S(dlg.windowTitle()), c.title);
    EXPECT_EQ(Headers(list), c.headers);
    EXPECT_EQ(S(Child<QLabel>(&dlg, "validityLabel")->text()), c.valid);
    EXPECT_FALSE(Child<QLabel>(&dlg, "detailsLabel")->isEnabled()) << "disabled until a row is chosen";
    // The focus alone chooses no row.
    dlg.activateWindow();
    list->setFocus();
    QApplication::processEvents();
    EXPECT_FALSE(Child<QLabel>(&dlg, "detailsLabel")->isEnabled());
    // With no row chosen, there are no details yet.
    EXPECT_EQ(S(dlg.GetDetails()), "");

    const std::vector<Row> rows = Rows(list);
    // Eleven fixed rows, then one row per non-critical extension and one per critical extension.
    ASSERT_EQ(rows.size(), 11u + rec.extensions.size() + rec.critical.size());
    // Expected image number of each fixed row, as Rows reads it from Qt::UserRole of column 0.
    const int images[] = {2, 1, 0, 2, 2, 0, 0, 0, 1, 0, 1};
    for (size_t i = 0; i < 11; ++i) {
      EXPECT_EQ(rows[i].texts[0], c.labels[i]) << "row " << i;
      EXPECT_EQ(rows[i].image, images[i]) << "row " << i;
    }
    // The values against OpenSSL's reading of the same certificate.
    EXPECT_EQ(rows[0].texts[1], "");
    // The serial row normalized, e.g. "4a 01" becomes "4A01", to match OpenSSL's upper-case hex.
    EXPECT_EQ(Upper(NoBlanks(rows[1].texts[1])), After(text, "serial="));
    EXPECT_EQ(rows[2].texts[1], c.version);
    EXPECT_EQ(rows[3].texts[1], "");
    EXPECT_EQ(rows[4].texts[1], "");
    // Checks the constant itself through OpenSSL before checking the viewer's wording of it.
    EXPECT_EQ(After(text, "notBefore="), "Mar  5 14:03:09 2007 GMT");
    EXPECT_EQ(rows[5].texts[1], c.validFrom);
    EXPECT_EQ(After(text, "notAfter="), "Dec 31 23:59:58 2031 GMT");
    EXPECT_EQ(rows[6].texts[1], c.validTo);
    // The not-empty check ensures the match below cannot pass on a missing key.
    EXPECT_NE(After(text, "Signature Algorithm: "), "");
    EXPECT_EQ(After(text, "Signature Algorithm: "), "sha1WithRSAEncryption");
    EXPECT_EQ(rows[7].texts[1], "RSA SHA1") << "the row has always shown the signature algorithm";
    // The public key row is compared with the bit-string bytes of the key, both as upper-case hex
    // without blanks.
    EXPECT_EQ(Upper(NoBlanks(rows[8].texts[1])), Hex(PublicKeyBits(der)));
    EXPECT_EQ(rows[9].texts[1], "SHA 1");
    // OpenSSL prints the SHA1 fingerprint in colon-separated pairs; both sides are normalized
    // before comparing.
    EXPECT_EQ(Upper(NoBlanks(rows[10].texts[1])), Upper(NoBlanks(After(text, "Fingerprint="))));
    // The non-critical extensions, then the critical ones, as OpenSSL lists them.
    size_t critical = 0, plain = 0;
    // Visits each "X509v3 " in OpenSSL's text; each search starts one past the last match. Every
    // line found names an extension except the "X509v3 extensions:" heading, and a line such as
    // "X509v3 Key Usage: critical" counts as critical.
    for (size_t at = text.find("X509v3 "); at != std::string::npos; at = text.find("X509v3 ", at + 1)) {
      // The line runs from the match to the next newline.
      const std::string line = text.substr(at, text.find('\n', at) - at);
      if (line.find("extensions") != std::string::npos) continue;
      (line.find(": critical") != std::string::npos ? critical : plain) += 1;
    }
    // ASSERT because the loops below index rows by these counts; the library's lists must agree
    // with OpenSSL before they are used as the expectation.
    ASSERT_EQ(rec.extensions.size(), plain);
    ASSERT_EQ(rec.critical.size(), critical);
    EXPECT_EQ(critical, 2u);
    // Extension rows start right after the eleven fixed rows: non-critical first, in the library's
    // order, then critical.
    size_t i = 11;
    for (const ExtRow& e : rec.extensions) {
      EXPECT_EQ(rows[i].texts[0], e.first);
      EXPECT_EQ(rows[i].image, CERTVIEW_IMAGE_EXTENSION);
      ++i;
    }
    for (const ExtRow& e : rec.critical) {
      EXPECT_EQ(rows[i].texts[0], e.first);
      EXPECT_EQ(rows[i].image, CERTVIEW_IMAGE_CRITICAL);
      ++i;
    }

    // Subject: one line per attribute, the last encoded first (OpenSSL's RFC 2253 order).
    Select(list, 3);
    // The label is the details prefix, a space and the chosen row's label, e.g. "Data Details
    // Subject".
    EXPECT_EQ(S(Child<QLabel>(&dlg, "detailsLabel")->text()), std::string(c.detailsLabel) + " " + c.labels[3]);
    EXPECT_TRUE(Child<QLabel>(&dlg, "detailsLabel")->isEnabled());
    EXPECT_EQ(S(dlg.GetDetails()), NameLines(rec.subject));
    std::string values;
    // Joins the record's values with commas, in the record's order.
    for (const NameRow& n : rec.subject) values += (values.empty() ? "" : ",") + std::get<1>(n);
    // OpenSSL's RFC 2253 line, e.g. "CN=Mario Rossi,O=Banca Prova" for two attributes.
    const std::string subject = After(text, "subject=");
    std::string opensslValues;
    {
      std::istringstream parts(subject);
      std::string part;
      // Splits at every comma and keeps what follows the first '='; that example gives "Mario
      // Rossi,Banca Prova". No value here contains a comma.
      while (std::getline(parts, part, ',')) {
        opensslValues += (opensslValues.empty() ? "" : ",") + part.substr(part.find('=') + 1);
      }
    }
    EXPECT_EQ(values, opensslValues);
    // The text box's plain text uses bare newlines, so the carriage returns are removed from the
    // expected lines.
    EXPECT_EQ(S(Child<QPlainTextEdit>(&dlg, "details")->toPlainText()), S(QString::fromStdString(NameLines(rec.subject)).remove('\r')));

    Select(list, 4);
    EXPECT_EQ(S(dlg.GetDetails()), NameLines(rec.issuer));
    // The issuer details must name the CA that signed the certificate.
    EXPECT_NE(S(dlg.GetDetails()).find("Prova Root CA"), std::string::npos);

    // Row 0 lists the key usages one per line; keyUsage was given two, digitalSignature and
    // nonRepudiation.
    Select(list, 0);
    std::string usages;
    for (const std::string& u : rec.usages) usages += u + "\r\n";
    EXPECT_EQ(S(dlg.GetDetails()), usages);
    EXPECT_EQ(rec.usages.size(), 2u);

    // Row 12 is the first critical extension; its details are the record's text passed through
    // FormatExtData.
    Select(list, 12);
    EXPECT_EQ(S(dlg.GetDetails()), S(CCertviewDlg::FormatExtData(QString::fromStdString(rec.critical[0].second))));
  }
}

// Hexadecimal details use the fixed-pitch font, others the dialog's own.
TEST_F(CertviewDialogs, ViewerDetailsFontFollowsTheRow) {
  const Der& der = TheCerts().user;
  CCertviewDlg dlg(der.data(), der.size());
  dlg.show();
  auto* list = Child<QTreeWidget>(&dlg, "certificateFields");
  auto* details = Child<QPlainTextEdit>(&dlg, "details");
  const struct {
    int row;
    bool fixed;
  } steps[] = {{1, true}, {2, false}, {8, true}, {5, false}, {10, true}, {3, false}, {11, false}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.row);
    Select(list, s.row);
    EXPECT_EQ(details->font().fixedPitch(), s.fixed);
    if (s.fixed) {
      EXPECT_EQ(S(details->font().family()), "Courier");
      // For hex rows, the details box shows exactly the row's value column.
      EXPECT_EQ(S(dlg.GetDetails()), S(list->topLevelItem(s.row)->text(1)));
    } else {
      // For text rows, the whole QFont must equal the dialog's font, not just its pitch.
      EXPECT_EQ(details->font(), dlg.font());
    }
  }
}

// What is typed into the details box is undone at once.
TEST_F(CertviewDialogs, ViewerDetailsBoxKeepsItsText) {
  const Der& der = TheCerts().user;
  CCertviewDlg dlg(der.data(), der.size());
  dlg.show();
  Select(Child<QTreeWidget>(&dlg, "certificateFields"), 3);
  auto* details = Child<QPlainTextEdit>(&dlg, "details");
  const QString before = details->toPlainText();
  // A non-empty starting text keeps the comparison below from passing trivially.
  ASSERT_FALSE(before.isEmpty());
  details->setFocus();
  // Both typed keys and a programmatic append must be undone.
  QTest::keyClicks(details, "typed");
  details->appendPlainText("more");
  EXPECT_EQ(details->toPlainText(), before);
  EXPECT_EQ(S(dlg.GetDetails()).find("typed"), std::string::npos);
}

TEST_F(CertviewDialogs, FormatExtDataPutsCarriageReturnBeforeBareLineFeeds) {
  // Each bare \n gains a \r in front of it; an existing \r\n and a lone \r stay as they are. E.g.
  // "a\n\nb\n" gets three insertions and becomes "a\r\n\r\nb\r\n".
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\nb", "a\r\nb"},
      {"a\r\nb", "a\r\nb"},
      {"\n", "\r\n"},
      {"a\n\nb\n", "a\r\n\r\nb\r\n"},
      {"\r\n\n", "\r\n\r\n"},
      {"a\rb\n", "a\rb\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S(CCertviewDlg::FormatExtData(QString::fromLatin1(c.in))), c.out) << c.in;
  }
  // No length limit: a long text comes back whole.
  const QString longText = QString(5000, QLatin1Char('x')) + QLatin1Char('\n') + QString(5000, QLatin1Char('y'));
  // The text has a single \n, so the result is exactly one character longer: 10001 in, 10002 out.
  EXPECT_EQ(CCertviewDlg::FormatExtData(longText).size(), longText.size() + 1);
}

// ---- The validity label ------------------------------------------------------------------

TEST_F(CertviewDialogs, ValidityLabelSaysWhatTheIssuerCheckFound) {
  const Certs& c = TheCerts();
  // Each case pairs a certificate with whether its CA is in the store and the exact label text,
  // trailing space included.
  const struct {
    const char* name;
    const Der* der;
    bool caInStore;
    const char* locale;
    const char* text;
  } cases[] = {
      {"valid", &c.other, true, "C", "Signature is valid"},
      {"expired", &c.expired, true, "C", "CA certificate expired "},
      {"not yet valid", &c.future, true, "C", "CA certificate expired "},
      {"issuer missing", &c.other, false, "C", "CA certificate not found "},
      {"issuer's name with another key", &c.forged, true, "C", "CA certificate not found "},
      {"expired, Italian", &c.expired, true, "it_IT.UTF-8", "Certificato della CA scaduto "},
      {"issuer missing, Italian", &c.other, false, "it_IT.UTF-8", "Certificato della CA non trovato "},
      {"valid, Italian", &c.other, true, "it_IT.UTF-8", "La firma \xc3\xa8 valida"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    PrivateStores stores;  // fresh stores: the CA only where the case wants it
    ::setenv("LC_ALL", k.locale, 1);
    // SetUp's CA is not visible in the fresh stores, so the issuer-missing cases see no CA at all.
    if (k.caInStore) {
      ASSERT_TRUE(PrivateStores::Add("CA", CERT_SYSTEM_STORE_CURRENT_USER, c.ca.der));
    }
    CCertviewDlg dlg(k.der->data(), k.der->size());
    ASSERT_TRUE(dlg.IsValid());
    QString text;
    // SetValidityString and the shown label must agree; the not-yet-valid certificate is expected
    // to get the same text as the expired one.
    dlg.SetValidityString(&text);
    EXPECT_EQ(S(text), k.text);
    dlg.show();
    EXPECT_EQ(S(Child<QLabel>(&dlg, "validityLabel")->text()), k.text);
  }
}

// ---- Failures ------------------------------------------------------------------------------

TEST_F(CertviewDialogs, UnreadableCertificateShowsErrorAndDialogFails) {
  TempDir dir("certview-test");
  const std::string garbageFile = dir / "garbage.cer";
  // A text file that cannot be read as either DER or PEM.
  std::ofstream(garbageFile) << "this is no certificate";
  // A few bytes that are not a certificate.
  const std::vector<unsigned char> garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
  const Der& der = TheCerts().user;
  enum Form { FILE_FORM, BUFFER_FORM, CONTEXT_FORM };
  const struct {
    const char* name;
    Form form;
    const char* file;
    const unsigned char* bytes;
    unsigned long length;
    const char* locale;
    const char* caption;
    const char* text;  // null: the system's text of the code, checked to be none of the three
  } cases[] = {
      {"empty file name", FILE_FORM, "", nullptr, 0, "C", "Error", "File string empty."},
      {"null file name", FILE_FORM, nullptr, nullptr, 0, "C", "Error", "File string empty."},
      {"empty buffer", BUFFER_FORM, nullptr, der.data(), 0, "C", "Error", "Certificate buffer empty."},
      {"null buffer", BUFFER_FORM, nullptr, nullptr, 10, "C", "Error", "Certificate buffer empty."},
      {"empty file name, Italian", FILE_FORM, "", nullptr, 0, "it_IT.UTF-8", "Errore", "Nome del file vuoto."},
      {"empty buffer, Italian", BUFFER_FORM, nullptr, der.data(), 0, "it_IT.UTF-8", "Errore",
       "Buffer del certificato vuoto."},
      {"bytes that are no certificate", BUFFER_FORM, nullptr, garbage.data(), garbage.size(), "C", "Error", nullptr},
      {"file that is no certificate", FILE_FORM, garbageFile.c_str(), nullptr, 0, "C", "Error", nullptr},
      {"null context", CONTEXT_FORM, nullptr, nullptr, 0, "C", "Error", "The parameter is incorrect."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ::setenv("LC_ALL", k.locale, 1);
    // Made before the viewer, because the error box opens inside the constructor and would block
    // without something to close it.
    ModalAnswerer answer;
    std::unique_ptr<CCertviewDlg> dlg;
    switch (k.form) {
      case FILE_FORM:
        dlg = std::make_unique<CCertviewDlg>(k.file);
        break;
      case BUFFER_FORM:
        dlg = std::make_unique<CCertviewDlg>(k.bytes, k.length);
        break;
      case CONTEXT_FORM:
        // The cast picks the context constructor for the null pointer.
        dlg = std::make_unique<CCertviewDlg>(static_cast<PCCERT_CONTEXT>(nullptr));
        break;
    }
    // Exactly one box: a second box, or none, fails here.
    ASSERT_EQ(answer.seen().size(), 1u) << "one error box while the viewer is made";
    const Seen& box = answer.seen()[0];
    EXPECT_EQ(box.kind, "box");
    EXPECT_EQ(box.title, k.caption);
    EXPECT_EQ(box.icon, static_cast<int>(QMessageBox::Critical));
    if (k.text != nullptr) {
      EXPECT_EQ(box.text, k.text);
    } else {
      EXPECT_FALSE(box.text.empty());
      for (const char* fixed : {"File string empty.", "Certificate buffer empty."}) {
        EXPECT_NE(box.text, fixed);
      }
    }
    EXPECT_FALSE(dlg->IsValid());
    EXPECT_NE(dlg->GetErrorCode(), 0u);
    // DoModal on a failed viewer returns at once without a window; the count staying at one
    // confirms that no second box opened.
    EXPECT_EQ(dlg->DoModal(), CERTVIEW_FAILED) << "no window: the thread goes on";
    EXPECT_EQ(answer.seen().size(), 1u);
    EXPECT_FALSE(answer.timedOut());
  }
}

TEST_F(CertviewDialogs, HandleErrorTextsByCodeAndKind) {
  const Der& der = TheCerts().user;
  const struct {
    unsigned long code;
    int kind;
    const char* text;
  } cases[] = {
      {CERTVIEW_NO_DATA, CERTVIEW_ERROR_FILE, "File string empty."},
      {CERTVIEW_NO_DATA, CERTVIEW_ERROR_BUFFER, "Certificate buffer empty."},
      {static_cast<unsigned long>(-1L), CERTVIEW_ERROR_FILE, "Invalid Certificate."},
      {0xFFFFFFFFul, CERTVIEW_ERROR_CONTEXT, "Invalid Certificate."},
      {CERTVIEW_NO_DATA, CERTVIEW_ERROR_CONTEXT, "Win32 error : 0xfffff"},
      {0x1234, CERTVIEW_ERROR_BUFFER, "Win32 error : 0x1234"},
      {ERROR_FILE_NOT_FOUND, CERTVIEW_ERROR_FILE, "The system cannot find the file specified."},
      {CRYPT_E_ASN1_BADTAG, CERTVIEW_ERROR_BUFFER, "ASN1 bad tag value met."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    CCertviewDlg dlg(der.data(), der.size());
    ASSERT_TRUE(dlg.IsValid());
    // Made after the valid viewer, so the only box it records is the one from HandleError.
    ModalAnswerer answer;
    dlg.HandleError(k.code, k.kind);
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].text, k.text);
    EXPECT_EQ(answer.seen()[0].title, "Error");
    // HandleError also marks the viewer invalid, so DoModal then fails.
    EXPECT_FALSE(dlg.IsValid());
    EXPECT_EQ(dlg.DoModal(), CERTVIEW_FAILED);
  }
}

// ---- Viewer forms and lifetime -----------------------------------------------------------

std::vector<Row> ViewerRows(CCertviewDlg& dlg) {
  // Shown before the rows are read, the same way in every form.
  dlg.show();
  return Rows(Child<QTreeWidget>(&dlg, "certificateFields"));
}

TEST_F(CertviewDialogs, FileBufferAndContextFormsShowTheSameRows) {
  const Der& der = TheCerts().user;
  TempDir dir("certview-test");
  const std::string derFile = dir / "user.cer";
  const std::string pemFile = dir / "user.pem";
  std::ofstream(derFile, std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                                 static_cast<std::streamsize>(der.size()));
  std::ofstream(pemFile) << Pem(der);
  CCertviewDlg fromBuffer(der.data(), der.size());
  const std::vector<Row> expected = ViewerRows(fromBuffer);
  // More than the eleven fixed rows, so the extension rows are compared too.
  ASSERT_GT(expected.size(), 11u);
  {
    CCertviewDlg dlg(derFile.c_str());
    EXPECT_EQ(ViewerRows(dlg), expected) << "DER file";
  }
  {
    CCertviewDlg dlg(pemFile.c_str());
    EXPECT_EQ(ViewerRows(dlg), expected) << "PEM file";
  }
  {
    // The context is freed right after the viewer is made; the identical rows show the viewer kept
    // its own data.
    Context ctx = MakeContext(der);
    CCertviewDlg dlg(ctx.get());
    ctx.reset();  // the viewer keeps no reference
    EXPECT_EQ(ViewerRows(dlg), expected) << "context";
  }
  {
    // A viewer made without a certificate counts as valid but lists nothing.
    CCertviewDlg empty;
    EXPECT_TRUE(empty.IsValid());
    EXPECT_TRUE(ViewerRows(empty).empty());
    // Starting from "x" shows that SetValidityString clears the string rather than leaving it
    // untouched.
    QString text = "x";
    empty.SetValidityString(&text);
    EXPECT_EQ(S(text), "");
  }
}

// Each viewer owns its texts: closing one leaves the other whole.
TEST_F(CertviewDialogs, TwoViewersAliveAtOnce) {
  const Certs& c = TheCerts();
  Context ctx = MakeContext(c.user);
  // The first viewer comes from a context and is not shown until after the second viewer is
  // destroyed.
  auto first = std::make_unique<CCertviewDlg>(ctx.get());
  auto second = std::make_unique<CCertviewDlg>(c.other.data(), c.other.size());
  const std::vector<Row> secondRows = ViewerRows(*second);
  auto* list = Child<QTreeWidget>(second.get(), "certificateFields");
  Select(list, 3);
  const std::string secondSubject = S(second->GetDetails());
  EXPECT_NE(secondSubject.find("Luisa Bianchi"), std::string::npos);

  // A separate viewer of the same bytes supplies the rows the first viewer must show.
  CCertviewDlg reference(c.user.data(), c.user.size());
  const std::vector<Row> firstRows = ViewerRows(reference);
  second.reset();  // the second goes while the first has not even been shown
  EXPECT_EQ(ViewerRows(*first), firstRows);
  Select(Child<QTreeWidget>(first.get(), "certificateFields"), 3);
  EXPECT_NE(S(first->GetDetails()).find("Mario Rossi"), std::string::npos);
  EXPECT_EQ(S(first->GetDetails()).find("Luisa Bianchi"), std::string::npos);
  // The two certificates give different rows, so the equality checks above are not trivially true.
  EXPECT_NE(firstRows, secondRows);

  // A third made and dropped beside the first changes nothing of it.
  { CCertviewDlg third(c.expired.data(), c.expired.size()); }
  Select(Child<QTreeWidget>(first.get(), "certificateFields"), 1);
  // Selecting a row changes only the details, never the list's rows.
  EXPECT_EQ(Rows(Child<QTreeWidget>(first.get(), "certificateFields")), firstRows);
}

// A program that holds the certificate data working area itself keeps it, and
// its texts, whatever viewers come and go; without one the viewers leave none.
TEST_F(CertviewDialogs, ViewersLeaveTheProgramsOwnWorkingArea) {
  const Certs& c = TheCerts();
  // The program takes the working area itself before any viewer exists.
  ASSERT_EQ(AllocCertViewMem(), 0);
  CertViewData own{};
  ASSERT_EQ(GetCertificateDataFromBuffer(c.other.data(), static_cast<DWORD>(c.other.size()), &own), 0);
  const std::string subject = NameLines(Names(own.subject));
  ASSERT_NE(subject.find("Luisa Bianchi"), std::string::npos);
  // Three viewers in turn, each selecting the subject row both before and after being shown.
  for (int i = 0; i < 3; ++i) {
    Context ctx = MakeContext(c.user);
    CCertviewDlg viewer(ctx.get());
    ASSERT_TRUE(viewer.IsValid());
    Select(Child<QTreeWidget>(&viewer, "certificateFields"), 3);
    viewer.show();
    Select(Child<QTreeWidget>(&viewer, "certificateFields"), 3);
    EXPECT_NE(S(viewer.GetDetails()).find("Mario Rossi"), std::string::npos);
  }
  EXPECT_EQ(NameLines(Names(own.subject)), subject) << "the program's texts are still there";
  EXPECT_EQ(FreeCertViewMem(), 0) << "the area is still the program's to free";

  { CCertviewDlg viewer(c.user.data(), c.user.size()); }
  // With no area left, freeing again reports ERROR_INVALID_HANDLE.
  EXPECT_EQ(FreeCertViewMem(), static_cast<LONG>(ERROR_INVALID_HANDLE)) << "the viewer released the area it made";
}

TEST_F(CertviewDialogs, ViewerDoModalEndsWithOkOrCancel) {
  const Der& der = TheCerts().user;
  for (const bool ok : {true, false}) {
    CCertviewDlg dlg(der.data(), der.size());
    // Takes only this viewer. The click is queued so that it runs inside DoModal's loop after the
    // handler returns; returning true marks the window as handled, so the answerer leaves it alone
    // until the bound.
    ModalAnswerer answer([&](QWidget* w) {
      if (w != &dlg) return false;
      QMetaObject::invokeMethod(
          &dlg, [&] { ok ? Child<QPushButton>(&dlg, "okButton")->click() : dlg.reject(); }, Qt::QueuedConnection);
      return true;
    });
    // OK through the button, cancel through reject.
    EXPECT_EQ(dlg.DoModal(), ok ? CERTVIEW_IDOK : CERTVIEW_IDCANCEL);
    EXPECT_FALSE(answer.timedOut());
  }
}

// ---- The certificate list of the cards ----------------------------------------------------

TEST_F(CertviewDialogs, CertificateListShowsReaderAndRegistration) {
  const Certs& c = TheCerts();
  // The user's "MY" holds the user certificate, "CA" the CA (SetUp), the
  // machine's roots the root; the other certificate is registered nowhere.
  ASSERT_TRUE(PrivateStores::Add("MY", CERT_SYSTEM_STORE_CURRENT_USER, c.user));
  // The CA goes into the machine's "ROOT" store as well, on top of the user's "CA" store from
  // SetUp.
  ASSERT_TRUE(PrivateStores::Add("ROOT", CERT_SYSTEM_STORE_LOCAL_MACHINE, c.ca.der));
  const char* readerA = "Virtual Reader A 00 00";
  const char* readerB = "Virtual Reader B 01 00";
  const struct {
    const Der* der;
    DWORD cls;
    const char* reader;
    Row row;
  } items[] = {
      {&c.user, CCertificatesList::CLASS_END_ENTITY, readerA, {{"Mario Rossi", readerA}, CERTLIST_IMAGE_USER_REGISTERED}},
      {&c.ca.der, CCertificatesList::CLASS_CA, readerA, {{"Prova Root CA", readerA}, CERTLIST_IMAGE_CA_REGISTERED}},
      {&c.ca.der, CCertificatesList::CLASS_ROOT, readerB, {{"Prova Root CA", readerB}, CERTLIST_IMAGE_CA_REGISTERED}},
      {&c.other, CCertificatesList::CLASS_END_ENTITY, readerB, {{"Luisa Bianchi", readerB}, CERTLIST_IMAGE_NOT_REGISTERED}},
      {&c.other, CCertificatesList::CLASS_CA, readerB, {{"Luisa Bianchi", readerB}, CERTLIST_IMAGE_NOT_REGISTERED}},
      {&c.user, CCertificatesList::CLASS_ROOT, readerA, {{"Mario Rossi", readerA}, CERTLIST_IMAGE_NOT_REGISTERED}},
  };
  for (const char* locale : {"C", "it_IT.UTF-8"}) {
    SCOPED_TRACE(locale);
    ::setenv("LC_ALL", locale, 1);
    CShowCertList dlg;
    std::vector<Row> expected;
    for (const auto& it : items) {
      Context ctx = MakeContext(*it.der);
      // Each entry is built from a class, a reader name and a context; the context goes out of
      // scope at the end of the loop body.
      dlg.AddCertificate(CCertificatesList(it.cls, it.reader, ctx.get()));
      expected.push_back(it.row);
    }  // the list holds copies: the contexts made here are gone
    dlg.show();
    auto* list = Child<QTreeWidget>(&dlg, "list");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Rows(list), expected);
    // True for the Italian pass.
    const bool it = std::string(locale) != "C";
    EXPECT_EQ(S(dlg.windowTitle()), it ? "Elenco dei certificati" : "Certificates List");
    EXPECT_EQ(Headers(list), (it ? std::vector<std::string>{"Certificato", "Lettore di smart card"}
                                 : std::vector<std::string>{"Certificate", "Smart Card Reader"}));
    // The ampersand marks the Qt keyboard mnemonic letter of the button.
    EXPECT_EQ(S(Child<QPushButton>(&dlg, "viewButton")->text()), it ? "Visualizza &certificato" : "View &Certificate");
    EXPECT_EQ(S(Child<QPushButton>(&dlg, "exitButton")->text()), it ? "&Esci" : "&Exit");
  }
}

TEST_F(CertviewDialogs, CertificateListViewsTheChosenOneOrWarns) {
  const Certs& c = TheCerts();
  CShowCertList dlg;
  for (const Der* der : {&c.user, &c.other}) {
    Context ctx = MakeContext(*der);
    dlg.AddCertificate(CCertificatesList(CCertificatesList::CLASS_END_ENTITY, "Reader", ctx.get()));
  }
  dlg.show();
  auto* list = Child<QTreeWidget>(&dlg, "list");
  {
    // Viewing with no row selected gives a warning box and nothing else.
    ModalAnswerer answer;
    Child<QPushButton>(&dlg, "viewButton")->click();
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].kind, "box");
    EXPECT_EQ(answer.seen()[0].title, "Warning");
    EXPECT_EQ(answer.seen()[0].text, "You must select a certificate\nbefore viewing its properties.");
    EXPECT_EQ(answer.seen()[0].icon, static_cast<int>(QMessageBox::Warning));
    EXPECT_TRUE(dlg.isVisible()) << "the list stays open";
  }
  // The expected rows of the other certificate, the second entry of the list.
  CCertviewDlg expected(c.other.data(), c.other.size());
  const std::vector<Row> otherRows = ViewerRows(expected);
  {
    ModalAnswerer answer;
    Select(list, 1);
    Child<QPushButton>(&dlg, "viewButton")->click();
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].kind, "viewer");
    EXPECT_EQ(answer.seen()[0].rows, otherRows);
    EXPECT_TRUE(dlg.isVisible());
  }
  {
    ModalAnswerer answer;
    // ShowCertificateInList counts from 1, so with two entries 0 and 3 are both outside the list
    // and open nothing.
    dlg.ShowCertificateInList(0);
    dlg.ShowCertificateInList(3);
    EXPECT_TRUE(answer.seen().empty()) << "counted from 1, nothing outside the list";
  }
}

// ---- The signer list --------------------------------------------------------------------------

// A signer list with the certificates given, in the mode given.
std::unique_ptr<CSignerInfo> Signers(int recipients, const std::vector<const Der*>& ders) {
  // A null second argument makes the recipients argument decide the mode (see
  // SignerListModeByConstructor).
  auto dlg = std::make_unique<CSignerInfo>(recipients, nullptr);
  for (size_t i = 0; i < ders.size(); ++i) {
    // Released so the Context wrapper does not free the context handed to the dialog.
    dlg->AddSigner(MakeContext(*ders[i]).release());
    // The day is a "0" followed by i+1, so signer 0 gets day 01 and signer 1 day 02; the form
    // holds up to nine signers.
    dlg->SetSignDate(static_cast<int>(i), QString::fromStdString("2026-12-0" + std::to_string(i + 1)));
  }
  return dlg;
}

TEST_F(CertviewDialogs, SignerListRowsInEachLanguage) {
  const Certs& c = TheCerts();
  const struct {
    const char* locale;
    std::vector<std::string> headers;
    const char* title;
    const char* valid;
    const char* expired;
  } cases[] = {
      {"C", {"Subject", "Validity", "Sign Date"}, "Signer(s) List", "Signature is valid", "CA certificate expired "},
      {"it_IT.UTF-8",
       {"Soggetto", "Validit\xc3\xa0", "Data della firma"},
       "Elenco dei firmatari",
       "La firma \xc3\xa8 valida",
       "Certificato della CA scaduto "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.locale);
    ::setenv("LC_ALL", k.locale, 1);
    // View mode with a valid and an expired signer.
    auto dlg = Signers(0, {&c.user, &c.expired});
    dlg->show();
    auto* list = Child<QTreeWidget>(dlg.get(), "list");
    EXPECT_EQ(S(dlg->windowTitle()), k.title);
    EXPECT_EQ(Headers(list), k.headers);
    // Both signers are expected with the user-registered image, while their validity texts differ.
    const std::vector<Row> expected = {
        {{"Mario Rossi", k.valid, "2026-12-01"}, CERTLIST_IMAGE_USER_REGISTERED},
        {{"Scaduto", k.expired, "2026-12-02"}, CERTLIST_IMAGE_USER_REGISTERED},
    };
    EXPECT_EQ(Rows(list), expected);
    // In view mode the items carry no check state at all, not even an unchecked one.
    EXPECT_EQ(list->topLevelItem(0)->data(0, Qt::CheckStateRole), QVariant()) << "no check boxes in view mode";
  }
}

TEST_F(CertviewDialogs, SignerListViewModeShowsTheChosenCertificate) {
  const Certs& c = TheCerts();
  CCertviewDlg expected(c.other.data(), c.other.size());
  const std::vector<Row> otherRows = ViewerRows(expected);
  const struct {
    const char* name;
    bool select;
    bool doubleClick;
  } cases[] = {{"nothing selected", false, false}, {"button", true, false}, {"double click", true, true}};
  // Each case gets a fresh list, so a viewer or warning from a previous case cannot carry over.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto dlg = Signers(0, {&c.user, &c.other});
    // The queued call runs inside DoModal's loop; the viewer or warning it opens is closed by the
    // answerer's default handling.
    ModalAnswerer answer([&](QWidget* w) {
      if (w != dlg.get()) return false;
      QMetaObject::invokeMethod(
          dlg.get(),
          [&] {
            auto* list = Child<QTreeWidget>(dlg.get(), "list");
            if (k.select) Select(list, 1);
            if (k.doubleClick) {
              emit list->itemDoubleClicked(list->topLevelItem(1), 0);
            } else {
              Child<QPushButton>(dlg.get(), "viewButton")->click();
            }
            // After the warning the list is still open, so it is rejected here to end DoModal.
            if (dlg->isVisible()) dlg->reject();  // still open after the warning
          },
          Qt::QueuedConnection);
      return true;
    });
    const int result = dlg->DoModal();
    EXPECT_FALSE(answer.timedOut());
    ASSERT_EQ(answer.seen().size(), 1u);
    if (k.select) {
      // The viewer is opened over the list; once the answerer closes it, the list ends with OK.
      EXPECT_EQ(result, CERTVIEW_IDOK) << "the list ends after the viewer";
      EXPECT_EQ(answer.seen()[0].kind, "viewer");
      EXPECT_EQ(answer.seen()[0].rows, otherRows);
    } else {
      EXPECT_EQ(result, CERTVIEW_IDCANCEL);
      EXPECT_EQ(answer.seen()[0].text, "You must select a certificate\nbefore viewing its properties.");
    }
    // Starting at 5 shows that GetRecipients sets the count to 0 rather than leaving it unchanged.
    int count = 5;
    EXPECT_EQ(dlg->GetRecipients(nullptr, &count), 0);
    EXPECT_EQ(count, 0) << "no recipients in view mode";
  }
}

// Checks rows of a recipient list and presses its OK button inside its own modal loop.
int PickRecipients(CSignerInfo& dlg, const std::vector<int>& rows, ModalAnswerer*& out) {
  // Static so the answerer outlives this call and the caller can read seen() through out; each
  // call replaces and destroys the previous one.
  static std::unique_ptr<ModalAnswerer> answer;
  // rows is copied into both lambdas, since the queued one runs later within DoModal.
  answer = std::make_unique<ModalAnswerer>([&dlg, rows](QWidget* w) {
    if (w != &dlg) return false;
    QMetaObject::invokeMethod(
        &dlg,
        [&dlg, rows] {
          auto* list = Child<QTreeWidget>(&dlg, "list");
          // Checks the chosen rows, then presses the button, which reads OK in recipient mode.
          for (int r : rows) list->topLevelItem(r)->setCheckState(0, Qt::Checked);
          Child<QPushButton>(&dlg, "viewButton")->click();
          // With nothing checked, the warning leaves the list open, so it is rejected.
          if (dlg.isVisible()) dlg.reject();
        },
        Qt::QueuedConnection);
    return true;
  });
  out = answer.get();
  return dlg.DoModal();
}

// A copy of the context's encoded bytes, to compare with a Der.
std::vector<uint8_t> Encoding(PCCERT_CONTEXT c) {
  return std::vector<uint8_t>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
}

TEST_F(CertviewDialogs, RecipientModeHandsOutDuplicatedContexts) {
  const Certs& c = TheCerts();
  auto dlg = Signers(1, {&c.user, &c.other, &c.expired});
  ModalAnswerer* answer = nullptr;
  // Rows 0 and 2 are the user and the expired certificates; no warning is expected.
  ASSERT_EQ(PickRecipients(*dlg, {0, 2}, answer), CERTVIEW_IDOK);
  EXPECT_TRUE(answer->seen().empty());
  EXPECT_EQ(S(Child<QPushButton>(dlg.get(), "viewButton")->text()), "OK");
  EXPECT_EQ(Child<QTreeWidget>(dlg.get(), "list")->topLevelItem(1)->checkState(0), Qt::Unchecked);

  const struct {
    const char* name;
    bool nullOut;
    int capacity;
    int result;
    int count;
    int written;
  } cases[] = {
      {"null out asks the number", true, 0, 1, 2, 0},
      {"room for one is too small", false, 1, 0, 2, 0},
      {"room for none is too small", false, 0, 0, 2, 0},
      {"exact room", false, 2, 1, 2, 2},
      {"more room", false, 5, 1, 2, 2},
  };
  std::vector<PCCERT_CONTEXT> kept;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Six null slots, so any write beyond the number handed out is seen.
    std::vector<PCCERT_CONTEXT> out(6, nullptr);
    int count = k.capacity;
    EXPECT_EQ(dlg->GetRecipients(k.nullOut ? nullptr : out.data(), &count), k.result);
    EXPECT_EQ(count, k.count);
    for (int i = 0; i < 6; ++i) {
      if (i < k.written) {
        ASSERT_NE(out[i], nullptr);
        // Every context handed out is kept for freeing at the end.
        kept.push_back(out[i]);
      } else {
        EXPECT_EQ(out[i], nullptr) << "nothing written past what was handed out, at " << i;
      }
    }
  }
  // A null count gives 0.
  EXPECT_EQ(dlg->GetRecipients(nullptr, nullptr), 0);
  // The contexts handed out outlive the dialog and are the checked signers'.
  dlg.reset();
  // Two cases wrote two contexts each, in check order, so the kept contexts alternate between the
  // user and the expired certificates.
  ASSERT_EQ(kept.size(), 4u);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(Encoding(kept[i]), i % 2 == 0 ? c.user : c.expired);
    // The caller owns the contexts handed out and must free each one; they remain valid after the
    // dialog is gone.
    EXPECT_TRUE(CertFreeCertificateContext(kept[i]));
  }
}

TEST_F(CertviewDialogs, RecipientModeWithNothingCheckedWarnsAndStaysOpen) {
  const Certs& c = TheCerts();
  auto dlg = Signers(1, {&c.user, &c.other});
  ModalAnswerer* answer = nullptr;
  // Pressing OK with nothing checked warns; the helper then rejects the list.
  EXPECT_EQ(PickRecipients(*dlg, {}, answer), CERTVIEW_IDCANCEL);
  ASSERT_EQ(answer->seen().size(), 1u);
  EXPECT_EQ(answer->seen()[0].title, "Warning");
  int count = 3;
  // No recipients are recorded after a cancel.
  EXPECT_EQ(dlg->GetRecipients(nullptr, &count), 0);
  EXPECT_EQ(count, 0);
}

// The one-argument form opens in view mode whatever its argument; the
// two-argument form honours it.
TEST_F(CertviewDialogs, SignerListModeByConstructor) {
  const Certs& c = TheCerts();
  const struct {
    // Each case builds a list with one of the constructor forms and says whether it should have
    // check boxes.
    std::function<std::unique_ptr<CSignerInfo>()> make;
    bool checkBoxes;
  } cases[] = {
      {[] { return std::make_unique<CSignerInfo>(1); }, false},
      {[] { return std::make_unique<CSignerInfo>(0); }, false},
      {[] { return std::make_unique<CSignerInfo>(1, nullptr); }, true},
      {[] { return std::make_unique<CSignerInfo>(0, nullptr); }, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto dlg = cases[i].make();
    dlg->AddSigner(MakeContext(c.user).release());
    // A null signer adds no row, hence one row below.
    dlg->AddSigner(nullptr);  // ignored
    dlg->show();
    auto* list = Child<QTreeWidget>(dlg.get(), "list");
    ASSERT_EQ(list->topLevelItemCount(), 1);
    // Check boxes exist only when the item carries check-state data, checked or not.
    EXPECT_EQ(list->topLevelItem(0)->data(0, Qt::CheckStateRole).isValid(), cases[i].checkBoxes);
    EXPECT_EQ(S(Child<QPushButton>(dlg.get(), "viewButton")->text()), cases[i].checkBoxes ? "OK" : "View &Certificate");
  }
}

// No fixed number of signers or sign dates.
TEST_F(CertviewDialogs, SignerListHasNoFixedLimit) {
  const Certs& c = TheCerts();
  Context ctx = MakeContext(c.other);
  CSignerInfo dlg(1, nullptr);
  constexpr int kSigners = 150;
  for (int i = 0; i < kSigners; ++i) {
    // Each duplicate is a separate context handed to the dialog, 150 in all.
    dlg.AddSigner(CertDuplicateCertificateContext(ctx.get()));
    dlg.SetSignDate(i, QString::number(i));
  }
  EXPECT_EQ(S(dlg.GetSignDate(kSigners - 1)), std::to_string(kSigners - 1));
  // Indexes past the last signer, and negative ones, give an empty string.
  EXPECT_EQ(S(dlg.GetSignDate(kSigners)), "");
  EXPECT_EQ(S(dlg.GetSignDate(-1)), "");
  std::vector<int> all;
  for (int i = 0; i < kSigners; ++i) all.push_back(i);
  ModalAnswerer* answer = nullptr;
  ASSERT_EQ(PickRecipients(dlg, all, answer), CERTVIEW_IDOK);
  auto* list = Child<QTreeWidget>(&dlg, "list");
  ASSERT_EQ(list->topLevelItemCount(), kSigners);
  // The last row shows its own sign date, so dates beyond any small fixed size are kept.
  EXPECT_EQ(S(list->topLevelItem(kSigners - 1)->text(2)), std::to_string(kSigners - 1));
  int count = 0;
  // A null array asks for the number: all 150 were checked.
  EXPECT_EQ(dlg.GetRecipients(nullptr, &count), 1);
  EXPECT_EQ(count, kSigners);
  std::vector<PCCERT_CONTEXT> out(static_cast<size_t>(count));
  EXPECT_EQ(dlg.GetRecipients(out.data(), &count), 1);
  for (PCCERT_CONTEXT r : out) {
    EXPECT_EQ(Encoding(r), c.other);
    // The duplicated contexts handed out belong to the test and are freed here.
    CertFreeCertificateContext(r);
  }
}

TEST_F(CertviewDialogs, SignerMailAndRevocation) {
  const Certs& c = TheCerts();
  CSignerInfo dlg(0);
  Context user = MakeContext(c.user);
  Context other = MakeContext(c.other);
  EXPECT_EQ(dlg.GetSubjectEMail(user.get()), 0);
  // A certificate without an e-mail address still gives 0.
  EXPECT_EQ(dlg.GetSubjectEMail(other.get()), 0) << "no address is no failure";
  EXPECT_EQ(dlg.GetSubjectEMail(nullptr), static_cast<long>(ERROR_INVALID_PARAMETER));
  // The user certificate's revocation check is expected to return 0.
  EXPECT_EQ(dlg.VerifyCertCRL(user.get()), 0);
}

}  // namespace
}  // namespace vexa::test
