// Real clients and the card's objects: p11tool lists every certificate, key
// and data object of a personalised card with its label and id, exports a
// certificate byte for byte, writes a certificate (made here with OpenSSL) and
// a data object that a new process finds after the card left and came back,
// and deletes one from the card. p11tool loads the built module itself
// (--provider) and reads the PIN from a 0600 file named in the URI. NSS
// (modutil, certutil) lists the card's certificates and imports one onto the
// card; ssh-keygen -D shows the card's public key; a PyKCS11 application
// searches, reads mixed templates and creates and destroys a data object. No
// PIN reaches a client's arguments.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client_bed.h"

namespace {

using p11test::CardBed;
using p11test::RunProgram;
using p11test::RunResult;
using p11test::RunSpec;

// A self-signed certificate made here, as PEM text, with its DER.
struct Made {
  std::string pem;
  std::string der;
};
Made MakeCertificate(const std::string& cn) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x7A5501);
  for (X509_NAME* n : {X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())})
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_sign(x.get(), key.get(), EVP_sha256());
  Made m;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), x.get());
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &p);
  m.pem.assign(p, static_cast<std::size_t>(n));
  const int len = i2d_X509(x.get(), nullptr);
  m.der.resize(static_cast<std::size_t>(len));
  unsigned char* q = reinterpret_cast<unsigned char*>(m.der.data());
  i2d_X509(x.get(), &q);
  return m;
}

class ObjectClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<CardBed>(); }
  static void TearDownTestSuite() { s_bed.reset(); }
  void SetUp() override {
    s_bed->FreshCard();
    p11test::WritePrivateFile(m_dir / "pin", p11test::kUserPin);
  }
  void TearDown() override { EXPECT_EQ(p11test::SecretsIn(s_bed->TraceText()), std::vector<std::string>{}); }

  RunResult P11tool(std::vector<std::string> args) const {
    RunSpec spec;
    spec.argv = {"/usr/bin/p11tool", "--provider", VEXA_PKCS11_SO};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env["GNUTLS_PIN"] = std::nullopt;
    spec.env["GNUTLS_SO_PIN"] = std::nullopt;
    spec.limit = std::chrono::seconds(60);
    return RunProgram(std::move(spec));
  }
  std::string Uri(const std::string& object = {}) const {
    return "pkcs11:token=Harness%20card" + object + "?pin-source=" + (m_dir / "pin");
  }
  // The card leaves the reader and comes back (a new process sees it afresh).
  void Reinsert() {
    s_bed->card().Remove();
    s_bed->card().Insert();
  }

  // A program with NSS's database folder made for it: the module added.
  void NssDatabase() {
    const std::string db = "sql:" + (m_dir / "nssdb");
    std::filesystem::create_directories(m_dir / "nssdb");
    RunResult r = Run({"/usr/bin/certutil", "-N", "-d", db, "--empty-password"});
    ASSERT_EQ(r.exitCode, 0) << r.Both();
    r = Run({"/usr/bin/modutil", "-dbdir", db, "-add", "vexa", "-libfile", VEXA_PKCS11_SO, "-force"});
    ASSERT_EQ(r.exitCode, 0) << r.Both();
  }
  RunResult Run(std::vector<std::string> argv) const {
    RunSpec spec;
    spec.argv = std::move(argv);
    spec.limit = std::chrono::seconds(60);
    return RunProgram(std::move(spec));
  }

  static inline std::unique_ptr<CardBed> s_bed;
  vexa::test::TempDir m_dir{"vexa-p11-objclients"};
};

TEST_F(ObjectClients, ListAllShowsEveryObjectWithLabelAndId) {
  const RunResult r = P11tool({"--login", "--list-all", Uri()});
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  struct Want {
    const char* type;
    const char* label;
  };
  const Want wants[] = {{"X.509 Certificate", "Harness key"},
                        {"Private key", "Harness key"},
                        {"Public key", "Harness key"},
                        {"Data", "Public data"}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.type);
    bool found = false;
    std::string block;
    // Objects are blocks starting "Object N:"; each has its type, label and id.
    std::string all = r.out;
    for (std::size_t at = all.find("Object "); at != std::string::npos;) {
      const std::size_t next = all.find("\nObject ", at + 1);
      block = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (block.find("Type: " + std::string(w.type)) != std::string::npos &&
          block.find("Label: " + std::string(w.label)) != std::string::npos) {
        found = true;
        if (std::string(w.type) != "Data") {
          EXPECT_NE(block.find("ID: "), std::string::npos) << block;
        }
      }
      at = next == std::string::npos ? next : next + 1;
    }
    EXPECT_TRUE(found) << r.out;
  }
  // Without a login: no private key.
  const RunResult pub = P11tool({"--list-all", Uri()});
  ASSERT_EQ(pub.exitCode, 0) << pub.Both();
  EXPECT_EQ(pub.out.find("Private key"), std::string::npos) << pub.out;
  EXPECT_NE(pub.out.find("X.509 Certificate"), std::string::npos) << pub.out;
  // The certificates alone.
  const RunResult certs = P11tool({"--list-all-certs", Uri()});
  ASSERT_EQ(certs.exitCode, 0) << certs.Both();
  EXPECT_NE(certs.out.find("Label: Harness key"), std::string::npos) << certs.out;
  EXPECT_EQ(certs.out.find("Type: Data"), std::string::npos) << certs.out;
  EXPECT_EQ(certs.out.find("Type: Public key"), std::string::npos) << certs.out;
}

TEST_F(ObjectClients, ExportedCertificateIsTheCardsDer) {
  // The card's certificate as personalised, next to the image.
  const std::string pemPath = s_bed->Dir() + "/card-key1-cert.pem";
  ASSERT_TRUE(std::filesystem::exists(pemPath));
  const RunResult r = P11tool({"--export", Uri(";type=cert;object=Harness%20key"), "--outder"});
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pemPath.c_str(), "r"), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  ASSERT_NE(x, nullptr);
  std::string der(static_cast<std::size_t>(i2d_X509(x.get(), nullptr)), '\0');
  unsigned char* q = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x.get(), &q);
  EXPECT_EQ(r.out, der);
}

TEST_F(ObjectClients, WrittenObjectsSurviveTheCardLeavingAndDeleteRemovesThem) {
  const Made cert = MakeCertificate("Written by p11tool");
  std::ofstream(m_dir / "cert.pem") << cert.pem;
  RunResult r = P11tool({"--login", "--write", "--load-certificate", m_dir / "cert.pem", "--label", "Written cert",
                         "--id", "c0ffee", Uri()});
  ASSERT_EQ(r.exitCode, 0) << r.Both();

  Reinsert();
  r = P11tool({"--export", Uri(";type=cert;object=Written%20cert"), "--outder"});
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  EXPECT_EQ(r.out, cert.der);
  r = P11tool({"--login", "--list-all", Uri()});
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  EXPECT_NE(r.out.find("ID: c0:ff:ee"), std::string::npos) << r.out;

  r = P11tool({"--login", "--batch", "--delete", Uri(";type=cert;object=Written%20cert")});
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  Reinsert();
  r = P11tool({"--login", "--list-all", Uri()});
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  EXPECT_EQ(r.out.find("Written cert"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Harness key"), std::string::npos) << "the card's own objects stay\n" << r.out;
}

TEST_F(ObjectClients, NssListsTheCardsCertificatesAndImportsOneOntoTheCard) {
  ASSERT_NO_FATAL_FAILURE(NssDatabase());
  const std::string db = "sql:" + (m_dir / "nssdb");
  RunResult r = Run({"/usr/bin/certutil", "-L", "-d", db, "-h", "Harness card", "-f", m_dir / "pin"});
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  EXPECT_NE(r.out.find("Harness card:Harness key"), std::string::npos) << r.out;

  const Made cert = MakeCertificate("Imported by NSS");
  {
    std::ofstream f(m_dir / "nss.der", std::ios::binary);
    f << cert.der;
  }
  r = Run({"/usr/bin/certutil", "-A", "-d", db, "-h", "Harness card", "-n", "NSS imported", "-t", ",,", "-i",
           m_dir / "nss.der", "-f", m_dir / "pin"});
  ASSERT_EQ(r.exitCode, 0) << r.Both();

  Reinsert();
  r = P11tool({"--export", Uri(";type=cert;object=NSS%20imported"), "--outder"});
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  EXPECT_EQ(r.out, cert.der);
  r = Run({"/usr/bin/certutil", "-L", "-d", db, "-h", "Harness card", "-f", m_dir / "pin"});
  EXPECT_NE(r.out.find("Harness card:NSS imported"), std::string::npos) << r.Both();
}

TEST_F(ObjectClients, SshKeygenListsTheCardsPublicKey) {
  // The card's public key as personalised, in OpenSSH's form.
  const std::string pub = s_bed->Dir() + "/card-key1-pub.pem";
  ASSERT_TRUE(std::filesystem::exists(pub));
  const RunResult want = Run({"/usr/bin/ssh-keygen", "-i", "-m", "PKCS8", "-f", pub});
  ASSERT_EQ(want.exitCode, 0) << want.Both();
  const std::string blob = want.out.substr(0, want.out.find_last_not_of("\n") + 1);
  ASSERT_EQ(blob.rfind("ssh-rsa ", 0), 0u) << blob;
  const RunResult r = Run({"/usr/bin/ssh-keygen", "-D", VEXA_PKCS11_SO});
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  EXPECT_NE(r.out.find(blob), std::string::npos) << "ssh-keygen -D:\n" << r.out << "\nwanted:\n" << blob;
}

TEST_F(ObjectClients, PyKCS11SearchesReadsAndCreates) {
  RunSpec spec;
  const std::string scripts = std::filesystem::path(__FILE__).parent_path().parent_path() / "clients";
  spec.argv = {"/usr/bin/python3", scripts + "/pykcs11_objects.py", VEXA_PKCS11_SO, p11test::kTokenLabel};
  spec.input = std::string(p11test::kUserPin) + "\n";
  spec.limit = std::chrono::seconds(60);
  const RunResult r = RunProgram(std::move(spec));
  EXPECT_EQ(r.exitCode, 0) << r.Both();
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.Both();
  EXPECT_NE(r.out.find("ok   data-destroyed"), std::string::npos) << r.Both();
}

}  // namespace
