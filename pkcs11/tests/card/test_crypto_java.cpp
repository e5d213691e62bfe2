// Java 17 applications use the card's keys through the SunPKCS11 provider,
// which loads the built module by its path: keytool lists each key as a
// private-key entry with its certificate, jarsigner signs a jar with it (PKCS #1
// and RSASSA-PSS), and a program signs from eight threads through one provider
// instance and then decrypts with the key. Every result is checked with OpenSSL
// against the public key and certificate the test's personalisation made: the
// certificate's fingerprint, the jar's PKCS #7 signature over its signature
// file (openssl cms) and the digests that tie the signature file to the jar's
// content, each thread's signature, each plaintext. The PIN reaches the Java
// tools through a 0600 file (keytool, jarsigner) or standard input (the
// program), never their arguments, and no trace holds it. Each check runs on a
// 1024-bit key with a self-signed certificate and on a 2048-bit key whose
// certificate a CA on the card issued (SunPKCS11 builds the chain from the
// card's certificates); the tests' names hold "java" so that a developer may
// leave them out (ctest -E java).
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client_bed.h"
#include "rsa_check.h"

namespace {

using p11test::CardBed;
using p11test::RunProgram;
using p11test::RunResult;
using p11test::RunSpec;

// A key of the card: its label (the Java alias), the stem of the files the
// personalisation wrote for it (PREFIX-<stem>-pub.pem, -cert.pem), and whether
// a CA on the card issued the certificates (else they are self-signed).
struct CardKey {
  const char* name;
  const char* label;
  const char* stem;
  bool caIssued;
};
const CardKey kKeys[] = {{"rsa1024_selfsigned", "Key 1024", "key1", false}, {"rsa2048_ca", "Key 2048", "key2", true}};
void PrintTo(const CardKey& key, std::ostream* os) { *os << key.label << (key.caIssued ? " (CA)" : ""); }

// The bin folder of the Java 17 JDK (its package's folder is named by the
// architecture), else the tools on the system's path.
std::string JavaBin() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/jvm", ec)) {
    if (e.path().filename().string().rfind("java-17-openjdk", 0) == 0 &&
        std::filesystem::exists(e.path() / "bin/javac"))
      return (e.path() / "bin/").string();
  }
  return "/usr/bin/";
}
const std::string kSources = std::filesystem::path(__FILE__).parent_path() / ".." / "clients" / "java";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

rsa_check::Bytes FromHex(const std::string& hex) {
  rsa_check::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Hex(const rsa_check::Bytes& bytes) {
  std::string out;
  for (const uint8_t b : bytes) {
    char t[3];
    std::snprintf(t, sizeof t, "%02x", b);
    out += t;
  }
  return out;
}

std::string Sha256Base64(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(data.data(), data.size(), md, &mdLen, EVP_sha256(), nullptr);
  std::string out(4 * ((mdLen + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, mdLen)));
  return out;
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Pkey ReadPublicKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  Pkey key(f ? PEM_read_PUBKEY(f, nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (f) std::fclose(f);
  return key;
}

// The SHA-256 fingerprint of a certificate as keytool prints it (AB:CD:..).
std::string Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  X509_digest(cert, EVP_sha256(), md, &mdLen);
  std::string out;
  for (unsigned int i = 0; i < mdLen; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, i ? ":%02X" : "%02X", md[i]);
    out += b;
  }
  return out;
}
// The same of a PEM certificate file.
std::string Fingerprint(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  Cert cert(f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (f) std::fclose(f);
  return cert ? Fingerprint(cert.get()) : "no certificate in " + path;
}

// What a DER PKCS #7 signed-data block says of its only signer (the digest and
// signature algorithms, NID_undef when it is not one) and which certificates
// it carries (their fingerprints).
struct SignedBlock {
  int digest = NID_undef, signature = NID_undef;
  std::set<std::string> certificates;
};
SignedBlock ReadSignedBlock(const std::string& der) {
  SignedBlock block;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
  STACK_OF(CMS_SignerInfo)* signers = cms ? CMS_get0_SignerInfos(cms.get()) : nullptr;
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) return block;
  X509_ALGOR *digest = nullptr, *signature = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, nullptr, &digest, &signature);
  const ASN1_OBJECT* d = nullptr;
  const ASN1_OBJECT* s = nullptr;
  X509_ALGOR_get0(&d, nullptr, nullptr, digest);
  X509_ALGOR_get0(&s, nullptr, nullptr, signature);
  block.digest = OBJ_obj2nid(d);
  block.signature = OBJ_obj2nid(s);
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i)
    block.certificates.insert(Fingerprint(sk_X509_value(certs, i)));
  sk_X509_pop_free(certs, X509_free);
  return block;
}

// What OpenSSL needs to verify a signature of each Java algorithm the program
// uses: the hash, and for PSS the salt's length (MGF1 with the same hash).
struct JavaAlgorithm {
  const char* name;
  const EVP_MD* (*md)();
  int pssSalt;  // -1: PKCS #1 v1.5
};
const JavaAlgorithm kJavaAlgorithms[] = {{"SHA256withRSA", EVP_sha256, -1},
                                         {"RSASSA-PSS", EVP_sha256, 32},
                                         {"SHA256withRSASSA-PSS", EVP_sha256, 32},
                                         {"SHA512withRSA", EVP_sha512, -1},
                                         {"SHA384withRSASSA-PSS", EVP_sha384, 48}};

// Whether sig is a signature of message under key with the Java algorithm.
bool Verifies(EVP_PKEY* key, const std::string& algorithm, const std::string& message, const rsa_check::Bytes& sig) {
  const JavaAlgorithm* a = std::find_if(std::begin(kJavaAlgorithms), std::end(kJavaAlgorithms),
                                        [&](const JavaAlgorithm& j) { return algorithm == j.name; });
  if (a == std::end(kJavaAlgorithms)) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(md.get(), &pctx, a->md(), nullptr, key) != 1) return false;
  if (a->pssSalt >= 0) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, a->md()) != 1 || EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, a->pssSalt) != 1)
      return false;
  }
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

class java_SunPkcs11 : public ::testing::TestWithParam<CardKey> {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<CardBed>(); }
  static void TearDownTestSuite() { s_bed.reset(); }
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(JavaBin() + "jarsigner"))
        << "the Java 17 JDK (openjdk-17-jdk-headless, scripts/install-deps.sh) is missing";
    s_bed->FreshCard(p11test::TwoKeysProfile(
        GetParam().caIssued ? "ca \"CN=Java Test CA,O=Example\"\nca-on-card yes\n" : ""));
    p11test::WritePrivateFile(m_dir / "pin", p11test::kUserPin);
    std::ofstream(Config()) << "name = vexa\nlibrary = " << VEXA_PKCS11_SO << "\nslotListIndex = 0\n";
  }
  void TearDown() override { EXPECT_EQ(p11test::SecretsIn(s_bed->TraceText()), std::vector<std::string>{}); }

  // A tool of the JDK, with no Java options from the environment.
  static RunResult Java(const std::string& tool, std::vector<std::string> args, std::string input = {}) {
    RunSpec spec;
    spec.argv = {JavaBin() + tool};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    for (const char* name : {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "CLASSPATH"})
      spec.env[name] = std::nullopt;
    spec.input = std::move(input);
    spec.limit = std::chrono::seconds(150);
    return RunProgram(std::move(spec));
  }
  // The options that open the card's key store through SunPKCS11, the PIN
  // from the 0600 file.
  std::vector<std::string> KeyStore() const {
    return {
        "-keystore",    "NONE",   "-storetype",      "PKCS11",     "-providerClass", "sun.security.pkcs11.SunPKCS11",
        "-providerArg", Config(), "-storepass:file", m_dir / "pin"};
  }
  std::string Config() const { return m_dir / "sunpkcs11.cfg"; }
  // A file the personalisation wrote for the key (pub.pem, cert.pem).
  std::string KeyFile(const std::string& what) const {
    const std::string image = s_bed->Image();
    return image.substr(0, image.size() - 4) + "-" + GetParam().stem + "-" + what;
  }

  // The CA's certificate when the CA issued the key's, else the key's own.
  std::string CaFile() const {
    const std::string image = s_bed->Image();
    return GetParam().caIssued ? image.substr(0, image.size() - 4) + "-ca-cert.pem" : KeyFile("cert.pem");
  }

  static inline std::unique_ptr<CardBed> s_bed;
  vexa::test::TempDir m_dir{"vexa-p11-java"};
};

// keytool finds the key and pairs it with its certificate: a private-key entry
// under the key's label whose certificate chain is the one the personalisation
// made (the key's certificate, then the CA's when the CA on the card issued it).
// Before, a wrong PIN is refused at the cost of one try.
TEST_P(java_SunPkcs11, KeytoolListsTheKeyWithItsCertificateChainAndAWrongPinCostsOneTry) {
  std::vector<std::string> args = {"-list", "-v"};
  const auto store = KeyStore();
  args.insert(args.end(), store.begin(), store.end());
  {
    // A wrong PIN: keytool reports the module's refusal, and the card saw one
    // VERIFY (one try spent, none repeated).
    SCOPED_TRACE("a wrong PIN");
    p11test::WritePrivateFile(m_dir / "wrong", "12345679");
    std::vector<std::string> wrong = args;
    wrong.back() = m_dir / "wrong";
    s_bed->card().ClearLog();
    const RunResult w = Java("keytool", wrong);
    EXPECT_NE(w.exitCode, 0) << w.Both();
    EXPECT_NE(w.out.find("PKCS11Exception: CKR_PIN_INCORRECT"), std::string::npos) << w.Both();
    std::vector<std::string> verifies;  // each VERIFY with a PIN: its status word
    for (const auto& e : s_bed->card().Log()) {
      if (e.command.size() > 5 && e.command[1] == 0x20 && e.response.size() >= 2) {
        char sw[5];
        std::snprintf(sw, sizeof sw, "%02X%02X", e.response[e.response.size() - 2], e.response.back());
        verifies.push_back(sw);
      }
    }
    EXPECT_EQ(verifies, std::vector<std::string>{"63C2"});
  }
  const RunResult r = Java("keytool", args);
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  EXPECT_NE(r.out.find("Your keystore contains 2 entries"), std::string::npos) << r.Both();
  // The entry's lines, from its alias to the next alias.
  std::vector<std::string> entry, fingerprints;
  std::istringstream lines(r.out);
  bool inEntry = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Alias name: ", 0) == 0) inEntry = line == std::string("Alias name: ") + GetParam().label;
    if (!inEntry) continue;
    entry.push_back(line);
    if (line.rfind("\t SHA256: ", 0) == 0) fingerprints.push_back(line.substr(10));
  }
  ASSERT_FALSE(entry.empty()) << r.Both();
  std::vector<std::string> chain = {Fingerprint(KeyFile("cert.pem"))};
  if (GetParam().caIssued) chain.push_back(Fingerprint(CaFile()));
  for (const std::string& expected :
       {std::string("Entry type: PrivateKeyEntry"), "Certificate chain length: " + std::to_string(chain.size())})
    EXPECT_NE(std::find(entry.begin(), entry.end(), expected), entry.end()) << expected << "\n" << r.Both();
  EXPECT_EQ(fingerprints, chain) << r.Both();
}

// jarsigner signs a jar with the card's key. OpenSSL checks what makes the jar
// signed: the manifest holds the content's digest, the signature file the
// manifest's, and the PKCS #7 block carries the key's certificate chain and is
// a signature over the signature file by the key of the card's certificate
// (only that certificate considered, trusted through its CA or itself); the
// same block over a changed signature file does not verify.
TEST_P(java_SunPkcs11, JarsignerSignsAJarThatOpensslVerifies) {
  const std::string content = "a file in a jar signed with a card\n";
  const std::string jar = m_dir / "in.jar", signedJar = m_dir / "signed.jar", files = m_dir / "files";
  // The jar is made and read with Python's zipfile (no JVM start).
  RunSpec zip;
  zip.argv = {
      "/usr/bin/python3", "-c",
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('META-INF/MANIFEST.MF', 'Manifest-Version: 1.0\\r\\nCreated-By: vexa tests\\r\\n\\r\\n')\n"
      "    z.writestr('hello.txt', sys.argv[2])\n",
      jar, content};
  RunResult r = RunProgram(std::move(zip));
  ASSERT_EQ(r.exitCode, 0) << r.Both();

  // The signature algorithms of the PKCS #7 signer information that each of
  // jarsigner's algorithms may give.
  const struct {
    const char* sigalg;
    std::set<int> nids;
  } sigalgs[] = {{"SHA256withRSA", {NID_rsaEncryption, NID_sha256WithRSAEncryption}}, {"RSASSA-PSS", {NID_rsassaPss}}};
  for (const auto& c : sigalgs) {
    SCOPED_TRACE(c.sigalg);
    std::filesystem::remove(signedJar);
    std::filesystem::remove_all(files);
    std::filesystem::create_directories(files);
    std::vector<std::string> args = KeyStore();
    args.insert(args.end(), {"-sigalg", c.sigalg, "-sigfile", "CARD", "-signedjar", signedJar, jar, GetParam().label});
    r = Java("jarsigner", args);
    ASSERT_EQ(r.exitCode, 0) << r.Both();
    EXPECT_NE(r.out.find("jar signed."), std::string::npos) << r.Both();

    RunSpec unzip;
    unzip.argv = {"/usr/bin/python3", "-c",
                  "import sys, zipfile\n"
                  "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                  "    for n in z.namelist():\n"
                  "        if n.startswith('META-INF/'):\n"
                  "            open(sys.argv[2] + '/' + n[9:], 'wb').write(z.read(n))\n",
                  signedJar, files};
    r = RunProgram(std::move(unzip));
    ASSERT_EQ(r.exitCode, 0) << r.Both();
    const std::string manifest = ReadFile(files + "/MANIFEST.MF"), sf = ReadFile(files + "/CARD.SF");
    EXPECT_NE(manifest.find("Name: hello.txt\r\nSHA-256-Digest: " + Sha256Base64(content) + "\r\n"), std::string::npos)
        << manifest;
    EXPECT_NE(sf.find("SHA-256-Digest-Manifest: " + Sha256Base64(manifest) + "\r\n"), std::string::npos) << sf;
    const SignedBlock block = ReadSignedBlock(ReadFile(files + "/CARD.RSA"));
    EXPECT_EQ(block.digest, NID_sha256);
    EXPECT_EQ(c.nids.count(block.signature), 1u) << OBJ_nid2sn(block.signature);
    EXPECT_EQ(block.certificates, (std::set<std::string>{Fingerprint(KeyFile("cert.pem")), Fingerprint(CaFile())}));

    auto cmsVerify = [&](const std::string& signedFile) {
      RunSpec spec;
      spec.argv = {"/usr/bin/openssl",  "cms",     "-verify",  "-inform",  "DER",       "-in",
                   files + "/CARD.RSA", "-binary", "-content", signedFile, "-nointern", "-certfile",
                   KeyFile("cert.pem"), "-CAfile", CaFile(),   "-purpose", "any",       "-out",
                   "/dev/null"};
      return RunProgram(std::move(spec));
    };
    r = cmsVerify(files + "/CARD.SF");
    EXPECT_EQ(r.exitCode, 0) << r.Both();
    EXPECT_NE(r.err.find("Verification successful"), std::string::npos) << r.Both();

    std::string changed = sf;
    changed[changed.size() / 2] ^= 0x01;
    std::ofstream(files + "/changed.SF", std::ios::binary) << changed;
    r = cmsVerify(files + "/changed.SF");
    EXPECT_NE(r.exitCode, 0) << r.Both();
  }
}

// An application's provider instance: eight threads sign with PKCS #1 and PSS
// (SHA-256 with the hash made in Java and in the module, SHA-512 PKCS #1,
// SHA-384 PSS), then the key decrypts. Every signature is one card operation
// and verifies with OpenSSL against the key's public file; every message of
// every thread is signed once, and nothing fails. OpenSSL's PKCS #1 ciphertext
// gives its message; a raw decryption gives the whole block, padding included;
// blocks without valid PKCS #1 padding are refused with one error, whatever is
// wrong in them.
TEST_P(java_SunPkcs11, EightThreadsSignThenTheKeyDecryptsThroughOneProvider) {
  constexpr int kThreads = 8, kEach = 24;
  const Pkey key = ReadPublicKey(KeyFile("pub.pem"));
  ASSERT_TRUE(key) << KeyFile("pub.pem");
  const std::string classes = m_dir / "classes";
  RunResult r = Java("javac", {"-d", classes, kSources + "/ProviderClient.java"});
  ASSERT_EQ(r.exitCode, 0) << r.Both();

  // The blocks OpenSSL's raw public operation turns into the ciphertexts.
  const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
  const rsa_check::Bytes secret = {'a', ' ', 'v', 'a', 'l', 'u', 'e', ' ', 'f', 'o', 'r', ' ', 'J', 'a', 'v', 'a'};
  auto block = [&](uint8_t type, bool separator) {
    rsa_check::Bytes b(size - secret.size());
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    for (auto& x : b) x |= 0x01;  // a padding without zero bytes
    b[0] = 0x00;
    b[1] = type;
    if (separator) b.back() = 0x00;
    b.insert(b.end(), secret.begin(), secret.end());
    return b;
  };
  const rsa_check::Bytes padded = block(0x02, true);
  struct Decryption {
    const char* what;
    std::string padding;
    rsa_check::Bytes ciphertext;
    std::optional<rsa_check::Bytes> plain;  // none: refused
  };
  const Decryption decryptions[] = {
      {"OpenSSL's PKCS #1 ciphertext", "pkcs1", rsa_check::EncryptPkcs1(key.get(), secret), secret},
      {"a raw block", "raw", rsa_check::PublicRaw(key.get(), padded), padded},
      {"no zero byte after the padding", "pkcs1", rsa_check::PublicRaw(key.get(), block(0x02, false)), std::nullopt},
      {"a signature's block type", "pkcs1", rsa_check::PublicRaw(key.get(), block(0x01, true)), std::nullopt}};
  std::vector<std::string> args = {"-cp", classes, "ProviderClient", Config(), GetParam().label, std::to_string(kEach)};
  for (const Decryption& d : decryptions) {
    ASSERT_EQ(d.ciphertext.size(), size) << d.what;
    args.push_back(d.padding + ":" + Hex(d.ciphertext));
  }

  s_bed->card().ClearLog();
  r = Java("java", args, std::string(p11test::kUserPin) + "\n");
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(p11test::LinesStarting(r.out, "FAIL"), std::vector<std::string>{}) << r.Both();
  EXPECT_EQ(p11test::LinesStarting(r.out, "done "), std::vector<std::string>{std::to_string(kThreads * kEach)});

  std::set<std::pair<int, int>> signedOnce;
  std::set<std::string> algorithms;
  for (const std::string& line : p11test::LinesStarting(r.out, "sig ")) {
    std::istringstream in(line);
    std::string algorithm, hex;
    int thread = -1, index = -1;
    ASSERT_TRUE(in >> algorithm >> thread >> index >> hex) << line;
    const std::string message = "message " + std::to_string(index) + " of thread " + std::to_string(thread);
    EXPECT_TRUE(Verifies(key.get(), algorithm, message, FromHex(hex))) << algorithm << " " << message;
    EXPECT_TRUE(signedOnce.insert({thread, index}).second) << line;
    algorithms.insert(algorithm);
  }
  EXPECT_EQ(signedOnce.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> all;
  for (const JavaAlgorithm& a : kJavaAlgorithms) all.insert(a.name);
  EXPECT_EQ(algorithms, all);
  const auto elapsed = p11test::LinesStarting(r.out, "elapsed-ms ");
  if (!elapsed.empty())
    std::printf("[java] %d signatures from %d threads through one provider in %s ms\n", kThreads * kEach, kThreads,
                elapsed.front().c_str());

  for (std::size_t n = 0; n < std::size(decryptions); ++n) {
    const Decryption& d = decryptions[n];
    SCOPED_TRACE(d.what);
    const std::string tag = std::to_string(n) + " ";
    if (d.plain) {
      EXPECT_EQ(p11test::LinesStarting(r.out, "plain " + tag), std::vector<std::string>{Hex(*d.plain)}) << r.Both();
    } else {
      EXPECT_EQ(p11test::LinesStarting(r.out, "refused " + tag),
                std::vector<std::string>{"BadPaddingException sun.security.pkcs11.wrapper.PKCS11Exception: "
                                         "CKR_ENCRYPTED_DATA_INVALID"})
          << r.Both();
    }
  }
  // One card operation for each signature and each decryption.
  int operations = 0;
  for (const auto& e : s_bed->card().Log())
    if (e.command.size() >= 2 && e.command[0] == 0x00 && e.command[1] == 0x2A) ++operations;
  EXPECT_EQ(operations, kThreads * kEach + static_cast<int>(std::size(decryptions)));
}

INSTANTIATE_TEST_SUITE_P(Keys, java_SunPkcs11, ::testing::ValuesIn(kKeys),
                         [](const ::testing::TestParamInfo<CardKey>& info) { return std::string(info.param.name); });

}  // namespace
