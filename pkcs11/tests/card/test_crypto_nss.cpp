// NSS uses the card's keys through the module: certutil -K pairs each card key
// with its certificate, cmsutil -S signs with it (openssl cms -verify checks the
// message against the issuing CA), and certutil -R makes a key pair on the card
// and signs its certificate request with it (openssl req -verify). Keys of 1024
// and 2048 bits; every result is judged by OpenSSL against the keys and
// certificates the personalisation made in this process, never against what the
// module reports. The PIN reaches NSS in a 0600 file (-f), never in arguments.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client_bed.h"

namespace {

using p11test::CardBed;
using p11test::RunProgram;
using p11test::RunResult;
using p11test::RunSpec;

// The card's keys in profile order.
struct CardKey {
  const char* label;
  const char* perso;  // the personalisation's file prefix for it
};
const CardKey kKeys[] = {{"Key 1024", "key1"}, {"Key 2048", "key2"}};

// NSS's key id for an RSA key (and the card's CKA_ID): SHA-1 of the modulus.
std::string KeyId(EVP_PKEY* key) {
  const std::vector<unsigned char> n = p11test::RsaNumber(key, "n");
  std::vector<unsigned char> id(SHA_DIGEST_LENGTH);
  SHA1(n.data(), n.size(), id.data());
  return p11test::Hex(id);
}


// The keys certutil -K lists, "< 0> rsa      <key id>   <name>": key id -> name.
std::map<std::string, std::string> ListedKeys(const std::string& certutilOut) {
  std::map<std::string, std::string> listed;
  std::istringstream lines(certutilOut);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t close = line.find("> ");
    if (line.rfind("<", 0) != 0 || close == std::string::npos) continue;
    std::istringstream words(line.substr(close + 1));
    std::string type, id, name;
    if (!(words >> type >> id) || type != "rsa") continue;
    std::getline(words >> std::ws, name);
    listed[id] = name;
  }
  return listed;
}

class NssClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<CardBed>(); }
  static void TearDownTestSuite() { s_bed.reset(); }
  void SetUp() override {
    s_bed->FreshCard(p11test::TwoKeysProfile("ca \"CN=Vexa Test CA,O=Example\"\n"));
    p11test::WritePrivateFile(m_dir / "pin", p11test::kUserPin);
    // NSS's database with the module added.
    std::filesystem::create_directories(m_dir / "nssdb");
    RunResult r = Run({"/usr/bin/certutil", "-N", "-d", Db(), "--empty-password"});
    ASSERT_EQ(r.exitCode, 0) << r.Both();
    // The personalisation's CA, trusted to issue certificates for e-mail and code.
    r = Run({"/usr/bin/certutil", "-A", "-d", Db(), "-n", "Vexa Test CA", "-t", "C,C,C", "-a", "-i",
             s_bed->PersoFile("ca-cert.pem")});
    ASSERT_EQ(r.exitCode, 0) << r.Both();
    r = Run({"/usr/bin/modutil", "-dbdir", Db(), "-add", "vexa", "-libfile", VEXA_PKCS11_SO, "-force"});
    ASSERT_EQ(r.exitCode, 0) << r.Both();
  }
  void TearDown() override { EXPECT_EQ(p11test::SecretsIn(s_bed->TraceText()), std::vector<std::string>{}); }

  std::string Db() const { return "sql:" + (m_dir / "nssdb"); }
  std::string PinFile() const { return m_dir / "pin"; }
  static RunResult Run(std::vector<std::string> argv) {
    RunSpec spec;
    spec.argv = std::move(argv);
    spec.limit = std::chrono::seconds(60);
    return RunProgram(std::move(spec));
  }

  static inline std::unique_ptr<CardBed> s_bed;
  vexa::test::TempDir m_dir{"vexa-p11-nss"};
};

// certutil -K lists every key of the card with its own id (SHA-1 of the
// modulus the test holds) and label; certutil -L shows the certificate of the
// same name as a user certificate ("u": NSS found its private key on the
// card), and that certificate is the card's, byte for byte, holding the key's
// public key.
TEST_F(NssClients, CertutilPairsEachCardKeyWithItsCertificate) {
  const RunResult r = Run({"/usr/bin/certutil", "-K", "-d", Db(), "-h", p11test::kTokenLabel, "-f", PinFile()});
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  std::map<std::string, std::string> listed = ListedKeys(r.out);
  EXPECT_EQ(listed.size(), 2u) << r.out;
  const RunResult certs = Run({"/usr/bin/certutil", "-L", "-d", Db(), "-h", p11test::kTokenLabel, "-f", PinFile()});
  ASSERT_EQ(certs.exitCode, 0) << certs.Both();
  for (const CardKey& k : kKeys) {
    SCOPED_TRACE(k.label);
    const p11test::PkeyPtr pub = p11test::ReadPublicKey(s_bed->PersoFile(std::string(k.perso) + "-pub.pem"));
    const p11test::X509Ptr cert = p11test::ReadCertificate(s_bed->PersoFile(std::string(k.perso) + "-cert.pem"));
    ASSERT_TRUE(pub && cert);
    ASSERT_EQ(listed.count(KeyId(pub.get())), 1u) << r.out;
    EXPECT_EQ(listed[KeyId(pub.get())], k.label) << r.out;
    const std::string nickname = std::string(p11test::kTokenLabel) + ":" + k.label;
    bool userCert = false;
    std::istringstream certLines(certs.out);
    for (std::string line; std::getline(certLines, line);) {
      if (line.rfind(nickname + " ", 0) != 0) continue;
      std::istringstream words(line.substr(nickname.size()));
      std::string trust;
      words >> trust;
      userCert = trust == "u,u,u";
    }
    EXPECT_TRUE(userCert) << certs.out;
    // The certificate under that name.
    const RunResult c =
        Run({"/usr/bin/certutil", "-L", "-d", Db(), "-h", p11test::kTokenLabel, "-n", nickname, "-r", "-f", PinFile()});
    ASSERT_EQ(c.exitCode, 0) << c.Both();
    EXPECT_TRUE(c.out == p11test::CertificateDer(cert.get())) << "not the card's certificate";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(c.out.data());
    const p11test::X509Ptr got(d2i_X509(nullptr, &p, static_cast<long>(c.out.size())), X509_free);
    ASSERT_TRUE(got);
    EXPECT_EQ(p11test::PublicKeyDer(X509_get0_pubkey(got.get())), p11test::PublicKeyDer(pub.get()));
  }
}

// cmsutil -S signs a file with the card's key; openssl cms -verify accepts the
// message against the personalisation's CA, gives back the file, and names the
// card's certificate as the signer. The signature was made on the card.
TEST_F(NssClients, CmsutilSignsAFileThatOpensslVerifiesAgainstTheCa) {
  const std::string data = m_dir / "data", signedData = m_dir / "signed.p7", content = m_dir / "content",
                    signer = m_dir / "signer.pem";
  const std::string text = "a message signed by NSS with the card's key\n";
  std::ofstream(data) << text;
  struct Case {
    const CardKey& key;
    const char* hash;
  };
  const Case cases[] = {{kKeys[0], "SHA256"}, {kKeys[0], "SHA1"}, {kKeys[1], "SHA256"}, {kKeys[1], "SHA384"},
                        {kKeys[1], "SHA512"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key.label) + " " + c.hash);
    s_bed->card().ClearLog();
    const std::string nickname = std::string(p11test::kTokenLabel) + ":" + c.key.label;
    RunResult r = Run({"/usr/bin/cmsutil", "-S", "-d", Db(), "-N", nickname, "-H", c.hash, "-G", "-Y", "NONE", "-i",
                       data, "-o", signedData, "-f", PinFile()});
    ASSERT_EQ(r.exitCode, 0) << r.Both();
    EXPECT_EQ(p11test::CardCommands(s_bed->card(), p11test::kPerformSecurityOperation), 1);
    std::filesystem::remove(content);
    r = Run({"/usr/bin/openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", signedData, "-CAfile",
             s_bed->PersoFile("ca-cert.pem"), "-purpose", "any", "-out", content, "-signer", signer});
    ASSERT_EQ(r.exitCode, 0) << r.Both();
    EXPECT_NE(r.err.find("Verification successful"), std::string::npos) << r.Both();
    EXPECT_EQ(p11test::ReadFileText(content), text);
    const p11test::X509Ptr want =
        p11test::ReadCertificate(s_bed->PersoFile(std::string(c.key.perso) + "-cert.pem"));
    const p11test::X509Ptr got = p11test::ReadCertificate(signer);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(p11test::CertificateDer(got.get()), p11test::CertificateDer(want.get()));
  }
}

// certutil -R makes a key pair on the card through the module (one key
// generation command on the card) and signs a certificate request with it:
// openssl req -verify accepts the request, its key has the size asked for, and
// the key now on the card signs for that public key (a signature through
// OpenSSL's PKCS#11 engine, addressed by NSS's key id, verified with the key
// from the request); the card's other keys stay.
TEST_F(NssClients, CertutilGeneratesAKeyOnTheCardAndSignsItsRequest) {
  ASSERT_TRUE(std::filesystem::exists(p11test::kPkcs11Engine))
      << "libengine-pkcs11-openssl (scripts/install-deps.sh) is missing";
  const std::string conf = p11test::WriteEngineConf(m_dir.str());
  {
    std::ofstream noise(m_dir / "noise", std::ios::binary);
    for (int i = 0; i < 64; ++i) noise << static_cast<char>(i * 37 + 11);
  }
  const std::string request = m_dir / "request.der", digest = m_dir / "digest", sig = m_dir / "sig",
                    reqPub = m_dir / "request-pub.pem";
  std::ofstream(digest) << "0123456789abcdef0123456789abcdef";  // 32 bytes to sign as a SHA-256 digest
  for (const unsigned bits : {1024u, 2048u}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    const std::string subject = "CN=Made by NSS " + std::to_string(bits) + ",O=Example";
    s_bed->card().ClearLog();
    RunResult r = Run({"/usr/bin/certutil", "-R", "-d", Db(), "-h", p11test::kTokenLabel, "-k", "rsa", "-g",
                       std::to_string(bits), "-s", subject, "-Z", "SHA256", "-o", request, "-z", m_dir / "noise",
                       "-f", PinFile()});
    ASSERT_EQ(r.exitCode, 0) << r.Both();
    EXPECT_EQ(p11test::CardCommands(s_bed->card(), p11test::kGenerateKeyPair), 1);
    EXPECT_EQ(p11test::CardCommands(s_bed->card(), p11test::kPerformSecurityOperation), 1);
    // OpenSSL checks the request's signature with the request's own key.
    r = Run({"/usr/bin/openssl", "req", "-verify", "-inform", "DER", "-in", request, "-noout", "-subject"});
    ASSERT_EQ(r.exitCode, 0) << r.Both();
    EXPECT_NE((r.out + r.err).find("verify OK"), std::string::npos) << r.Both();
    EXPECT_NE(r.out.find("CN = Made by NSS " + std::to_string(bits)), std::string::npos) << r.Both();
    r = Run({"/usr/bin/openssl", "req", "-inform", "DER", "-in", request, "-noout", "-pubkey", "-out", reqPub});
    ASSERT_EQ(r.exitCode, 0) << r.Both();
    const p11test::PkeyPtr pub = p11test::ReadPublicKey(reqPub);
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), static_cast<int>(bits));
    // The card's keys are all still there, with the new one among them.
    const std::string id = KeyId(pub.get());
    r = Run({"/usr/bin/certutil", "-K", "-d", Db(), "-h", p11test::kTokenLabel, "-f", PinFile()});
    EXPECT_EQ(r.exitCode, 0) << r.Both();
    std::map<std::string, std::string> listed = ListedKeys(r.out);
    for (const CardKey& k : kKeys) {
      const p11test::PkeyPtr old = p11test::ReadPublicKey(s_bed->PersoFile(std::string(k.perso) + "-pub.pem"));
      EXPECT_EQ(listed[KeyId(old.get())], k.label) << r.Both();
    }
    EXPECT_EQ(listed.count(id), 1u) << "the new key\n" << r.Both();
    // The private half is on the card: it signs for the request's key.
    std::string uriId;
    for (std::size_t i = 0; i < id.size(); i += 2) uriId += "%" + id.substr(i, 2);
    RunSpec sign;
    sign.argv = {"/usr/bin/openssl",
                 "pkeyutl",
                 "-engine",
                 "pkcs11",
                 "-keyform",
                 "engine",
                 "-inkey",
                 "pkcs11:token=Harness%20card;id=" + uriId + ";type=private",
                 "-passin",
                 "file:" + PinFile(),
                 "-sign",
                 "-pkeyopt",
                 "digest:sha256",
                 "-in",
                 digest,
                 "-out",
                 sig};
    sign.env["OPENSSL_CONF"] = conf;
    sign.limit = std::chrono::seconds(60);
    s_bed->card().ClearLog();
    r = RunProgram(std::move(sign));
    ASSERT_EQ(r.exitCode, 0) << r.Both();
    EXPECT_EQ(p11test::CardCommands(s_bed->card(), p11test::kPerformSecurityOperation), 1);
    r = Run({"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-inkey", reqPub, "-pkeyopt", "digest:sha256", "-in",
             digest, "-sigfile", sig});
    EXPECT_EQ(r.exitCode, 0) << r.Both();
    EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << r.Both();
  }
}

}  // namespace
