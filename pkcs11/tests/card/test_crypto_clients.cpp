// Real clients sign with the card's keys: p11tool --test-sign signs through the
// module with PKCS #1 and RSA-PSS and verifies each signature itself against
// the key's public values, for 1024- and 2048-bit keys. p11tool loads the built
// module itself (--provider) and reads the PIN from a 0600 file named in the
// URI; no PIN reaches its arguments or a trace. A PyKCS11 application signs
// (PKCS #1 and PSS) and decrypts (OAEP) with the length queries PyKCS11 makes,
// in its own process and in a forked child; OpenSSL checks every output
// against the public key the personalisation wrote. OpenSSL's PKCS#11 engine
// signs, decrypts, signs certificate requests and holds either side's key of a
// TLS 1.3 handshake.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client_bed.h"

namespace {

using p11test::CardBed;
using p11test::RunProgram;
using p11test::RunResult;
using p11test::RunSpec;

class CryptoClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<CardBed>(); }
  static void TearDownTestSuite() { s_bed.reset(); }
  void SetUp() override {
    s_bed->FreshCard(p11test::TwoKeysProfile());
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
  std::string Uri(const std::string& object) const {
    return "pkcs11:token=Harness%20card;object=" + object + ";type=private?pin-source=" + (m_dir / "pin");
  }

  static inline std::unique_ptr<CardBed> s_bed;
  vexa::test::TempDir m_dir{"vexa-p11-cryptoclients"};
};

TEST_F(CryptoClients, P11toolTestSignVerifiesPkcs1AndPssSignaturesOfEveryKeySize) {
  struct Case {
    std::vector<std::string> options;
    const char* signing;  // what p11tool reports for the signature it made
  };
  const Case cases[] = {{{}, "Signing using RSA-SHA256... ok"},
                        {{"--hash", "SHA384"}, "Signing using RSA-SHA384... ok"},
                        {{"--hash", "SHA512"}, "Signing using RSA-SHA512... ok"},
                        {{"--sign-params", "RSA-PSS"}, "Signing using RSA-PSS-SHA256... ok"},
                        {{"--sign-params", "RSA-PSS", "--hash", "SHA384"}, "Signing using RSA-PSS-SHA384... ok"}};
  for (const char* key : {"Key%201024", "Key%202048"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(key) + " " + c.signing);
      std::vector<std::string> args = {"--login", "--test-sign"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back(Uri(key));
      const RunResult r = P11tool(args);
      ASSERT_EQ(r.exitCode, 0) << r.Both();
      const std::string all = r.out + r.err;
      // Each signature made on the card is checked by p11tool itself.
      for (const char* step : {c.signing, "Verifying against private key parameters... ok",
                               "Verifying against public key in the token... ok"})
        EXPECT_NE(all.find(step), std::string::npos) << step << "\n" << r.Both();
    }
  }
}

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST_F(CryptoClients, PyKCS11SignsAndDecryptsInItsProcessAndAForkedChild) {
  // The public key of "Key 2048" as the personalisation wrote it.
  const std::string image = s_bed->Image();
  const std::string pem = image.substr(0, image.size() - 4) + "-key2-pub.pem";
  FILE* f = std::fopen(pem.c_str(), "r");
  ASSERT_NE(f, nullptr) << pem;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::fclose(f);
  ASSERT_TRUE(pub);
  // OpenSSL encrypts for the card (OAEP, SHA-256).
  const std::string secret = "a value for the card only";
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pub.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()), 1);
  std::vector<unsigned char> ct(256);
  std::size_t ctLen = ct.size();
  ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), ct.data(), &ctLen, reinterpret_cast<const unsigned char*>(secret.data()),
                             secret.size()),
            1);
  std::string ctHex;
  for (std::size_t i = 0; i < ctLen; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", ct[i]);
    ctHex += b;
  }
  const std::string script = (std::filesystem::path(__FILE__).parent_path() / ".." / "clients" / "pykcs11_crypto.py");
  RunSpec spec;
  spec.argv = {"/usr/bin/python3", script, VEXA_PKCS11_SO, p11test::kTokenLabel, ctHex};
  spec.input = std::string(p11test::kUserPin) + "\n";
  spec.limit = std::chrono::seconds(60);
  const RunResult r = RunProgram(std::move(spec));
  ASSERT_EQ(r.exitCode, 0) << r.Both();

  const std::string message = "signed by a PyKCS11 application";
  std::istringstream lines(r.out);
  std::string tag, name, hex;
  int signatures = 0;
  bool decrypted = false, childDone = false;
  while (lines >> tag) {
    if (tag == "plain") {
      lines >> hex;
      EXPECT_EQ(FromHex(hex), std::vector<unsigned char>(secret.begin(), secret.end()));
      decrypted = true;
    } else if (tag == "child-exit") {
      lines >> hex;
      EXPECT_EQ(hex, "0") << r.Both();
      childDone = true;
    } else {
      ASSERT_TRUE(tag == "sig" || tag == "child") << r.Both();
      lines >> name >> hex;
      const std::vector<unsigned char> sig = FromHex(hex);
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      EVP_PKEY_CTX* pctx = nullptr;
      ASSERT_EQ(EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, pub.get()), 1);
      if (name == "pss") {
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32), 1);
      }
      EXPECT_EQ(EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()),
                1)
          << tag << " " << name;
      EVP_MD_CTX_free(md);
      ++signatures;
    }
  }
  EXPECT_EQ(signatures, 4) << r.Both();
  EXPECT_TRUE(decrypted) << r.Both();
  EXPECT_TRUE(childDone) << r.Both();
}

// OpenSSL's PKCS#11 engine (libp11) loads the built module from a private
// configuration and signs (PKCS #1 with SHA-1, SHA-256, SHA-384 and SHA-512,
// PSS) and decrypts (OAEP-SHA-256, PKCS #1) with the card's 1024- and 2048-bit
// keys; the PIN comes from a 0600 file (-passin), the checks are OpenSSL's own
// with the key's public file.
TEST_F(CryptoClients, OpensslEngineSignsAndDecryptsWithTheCardsKey) {
  ASSERT_TRUE(std::filesystem::exists(p11test::kPkcs11Engine))
      << "libengine-pkcs11-openssl (scripts/install-deps.sh) is missing";
  const std::string conf = p11test::WriteEngineConf(m_dir.str());
  const std::string data = m_dir / "data", sig = m_dir / "sig", ct = m_dir / "ct", plain = m_dir / "plain";
  std::ofstream(data) << "thirty-two bytes of data to sign";
  auto openssl = [&](std::vector<std::string> args, bool withConf) {
    RunSpec spec;
    spec.argv = {"/usr/bin/openssl"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    if (withConf) spec.env["OPENSSL_CONF"] = conf;
    spec.limit = std::chrono::seconds(60);
    return RunProgram(std::move(spec));
  };
  const std::string pin = "file:" + (m_dir / "pin");
  struct Case {
    const char* what;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"PKCS #1 SHA-1", {"-pkeyopt", "digest:sha1"}},
      {"PKCS #1 SHA-256", {"-pkeyopt", "digest:sha256"}},
      {"PKCS #1 SHA-384", {"-pkeyopt", "digest:sha384"}},
      {"PKCS #1 SHA-512", {"-pkeyopt", "digest:sha512"}},
      {"PSS SHA-256",
       {"-pkeyopt", "digest:sha256", "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32"}}};
  using KeyNames = std::pair<std::string, std::string>;  // the object in a URI, the personalisation's files
  for (const auto& [label, perso] : {KeyNames{"Key%201024", "key1"}, KeyNames{"Key%202048", "key2"}}) {
    SCOPED_TRACE(label);
    const std::string key = "pkcs11:token=Harness%20card;object=" + label + ";type=private";
    const std::string pub = s_bed->PersoFile(perso + "-pub.pem");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The input is the digest of the data, as pkeyutl signs it.
      const std::string md = c.options[1].substr(7);
      const std::string digest = m_dir / "digest";
      RunResult r = openssl({"dgst", "-" + md, "-binary", "-out", digest, data}, false);
      ASSERT_EQ(r.exitCode, 0) << r.Both();
      std::vector<std::string> args = {"pkeyutl", "-engine", "pkcs11", "-keyform", "engine", "-inkey", key,
                                       "-passin", pin,       "-sign",  "-in",      digest,   "-out",   sig};
      args.insert(args.end(), c.options.begin(), c.options.end());
      r = openssl(args, true);
      ASSERT_EQ(r.exitCode, 0) << r.Both();
      args = {"pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", digest, "-sigfile", sig};
      args.insert(args.end(), c.options.begin(), c.options.end());
      r = openssl(args, false);
      EXPECT_EQ(r.exitCode, 0) << r.Both();
      EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << r.Both();
    }
    // OAEP-SHA-256 and PKCS #1 encryptions by OpenSSL, decrypted on the card.
    const std::vector<std::vector<std::string>> paddings = {
        {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"},
        {"-pkeyopt", "rsa_padding_mode:pkcs1"}};
    for (const auto& padding : paddings) {
      SCOPED_TRACE(padding[1]);
      std::vector<std::string> args = {"pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-in", data, "-out", ct};
      args.insert(args.end(), padding.begin(), padding.end());
      RunResult r = openssl(args, false);
      ASSERT_EQ(r.exitCode, 0) << r.Both();
      args = {"pkeyutl", "-engine", "pkcs11",   "-keyform", "engine", "-inkey", key,
              "-passin", pin,       "-decrypt", "-in",      ct,       "-out",   plain};
      args.insert(args.end(), padding.begin(), padding.end());
      r = openssl(args, true);
      ASSERT_EQ(r.exitCode, 0) << r.Both();
      EXPECT_EQ(p11test::ReadFileText(plain), "thirty-two bytes of data to sign");
    }
  }
}

// openssl req -new makes a certificate request signed on the card with the
// card's key through the engine (one card operation); openssl req -verify
// accepts its signature, and its public key is the one the personalisation
// made for that key.
TEST_F(CryptoClients, OpensslReqSignedWithTheCardsKeyVerifies) {
  ASSERT_TRUE(std::filesystem::exists(p11test::kPkcs11Engine))
      << "libengine-pkcs11-openssl (scripts/install-deps.sh) is missing";
  const std::string conf = p11test::WriteEngineConf(m_dir.str());
  const std::string request = m_dir / "request.pem", requestKey = m_dir / "request-pub.pem";
  struct Case {
    const char* object;
    const char* perso;
    const char* digest;
  };
  const Case cases[] = {{"Key%201024", "key1", "-sha256"}, {"Key%202048", "key2", "-sha256"},
                        {"Key%202048", "key2", "-sha384"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.object) + " " + c.digest);
    const std::string subject = std::string("/CN=Request for ") + c.perso + "/O=Example";
    RunSpec req;
    req.argv = {"/usr/bin/openssl",
                "req",
                "-new",
                "-engine",
                "pkcs11",
                "-keyform",
                "engine",
                "-key",
                std::string("pkcs11:token=Harness%20card;object=") + c.object + ";type=private",
                "-passin",
                "file:" + (m_dir / "pin"),
                "-subj",
                subject,
                c.digest,
                "-out",
                request};
    req.env["OPENSSL_CONF"] = conf;
    req.limit = std::chrono::seconds(60);
    s_bed->card().ClearLog();
    RunResult r = RunProgram(std::move(req));
    ASSERT_EQ(r.exitCode, 0) << r.Both();
    EXPECT_EQ(p11test::CardCommands(s_bed->card(), p11test::kPerformSecurityOperation), 1);
    // Software OpenSSL checks the request.
    RunSpec verify;
    verify.argv = {"/usr/bin/openssl", "req", "-verify", "-in", request, "-noout", "-subject"};
    verify.limit = std::chrono::seconds(60);
    r = RunProgram(std::move(verify));
    ASSERT_EQ(r.exitCode, 0) << r.Both();
    EXPECT_NE((r.out + r.err).find("verify OK"), std::string::npos) << r.Both();
    EXPECT_NE(r.out.find(std::string("CN = Request for ") + c.perso), std::string::npos) << r.Both();
    RunSpec key;
    key.argv = {"/usr/bin/openssl", "req", "-in", request, "-noout", "-pubkey", "-out", requestKey};
    key.limit = std::chrono::seconds(60);
    r = RunProgram(std::move(key));
    ASSERT_EQ(r.exitCode, 0) << r.Both();
    const p11test::PkeyPtr got = p11test::ReadPublicKey(requestKey);
    const p11test::PkeyPtr want = p11test::ReadPublicKey(s_bed->PersoFile(std::string(c.perso) + "-pub.pem"));
    ASSERT_TRUE(got && want);
    EXPECT_EQ(p11test::PublicKeyDer(got.get()), p11test::PublicKeyDer(want.get()));
  }
}

// p11tool generates a key pair on the card through the module and signs with it
// (PKCS #1 and PSS), checking each signature against the new public key.
TEST_F(CryptoClients, P11toolGeneratesAKeyPairOnTheCardAndSignsWithIt) {
  const std::string token = "pkcs11:token=Harness%20card?pin-source=" + (m_dir / "pin");
  RunResult r =
      P11tool({"--login", "--generate-privkey", "rsa", "--bits", "2048", "--label", "Made by p11tool", token});
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--sign-params", "RSA-PSS"}}) {
    std::vector<std::string> args = {"--login", "--test-sign"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(Uri("Made%20by%20p11tool"));
    r = P11tool(args);
    ASSERT_EQ(r.exitCode, 0) << r.Both();
    EXPECT_NE((r.out + r.err).find("Verifying against public key in the token... ok"), std::string::npos) << r.Both();
  }
}

// TLS 1.3 handshakes with the card's 1024- and 2048-bit keys on either side:
// the card's side is openssl through the PKCS#11 engine and the module, the
// other side software openssl that checks the card side's RSA-PSS signature
// against the card's certificate chain (and the card side checks the software
// certificate).
TEST_F(CryptoClients, Tls13HandshakesWithTheCardsKeyOnEitherSide) {
  const std::string conf = p11test::WriteEngineConf(m_dir.str());
  // The software side's own key and self-signed certificate.
  const std::string softKey = m_dir / "soft.key", softCert = m_dir / "soft.pem";
  RunSpec req;
  req.argv = {"/usr/bin/openssl", "req",   "-x509",        "-newkey", "rsa:2048", "-nodes", "-keyout", softKey, "-out",
              softCert,           "-subj", "/CN=software", "-days",   "1"};
  const RunResult made = RunProgram(std::move(req));
  ASSERT_EQ(made.exitCode, 0) << made.Both();
  const std::vector<std::string> softwareKey = {"-key", softKey, "-cert", softCert};
  struct CardSide {
    const char* object;   // in the key's URI
    const char* perso;    // the personalisation's files
    const char* subject;  // as the software side prints it
    bool small;           // below OpenSSL's default security level: both sides allow it
  };
  for (const CardSide& side : {CardSide{"Key%201024", "key1", "CN = Key 1024", true},
                               CardSide{"Key%202048", "key2", "CN = Key 2048", false}}) {
    const std::string cardCert = s_bed->PersoFile(std::string(side.perso) + "-cert.pem");
    const std::string cardCa =
        std::filesystem::exists(s_bed->PersoFile("ca-cert.pem")) ? s_bed->PersoFile("ca-cert.pem") : cardCert;
    const std::string uri = std::string("pkcs11:token=Harness%20card;object=") + side.object + ";type=private";
    const std::vector<std::string> cardKey = {"-engine", "pkcs11", "-keyform", "engine", "-key", uri,
                                              "-pass", "file:" + (m_dir / "pin"), "-cert", cardCert};
    for (const bool cardServes : {true, false}) {
      SCOPED_TRACE(std::string(side.object) + (cardServes ? ": the card's key on the server"
                                                          : ": the card's key on the client"));
      int port = 0;  // a free port for the server
      {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
        ::close(fd);
      }
      RunSpec server;
      server.argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                     "-tls1_3",          "-naccept", "1"};
      const auto& serverKey = cardServes ? cardKey : softwareKey;
      server.argv.insert(server.argv.end(), serverKey.begin(), serverKey.end());
      if (!cardServes)  // the software server asks for and checks the card's certificate
        server.argv.insert(server.argv.end(), {"-Verify", "1", "-verify_return_error", "-CAfile", cardCa});
      else
        server.env["OPENSSL_CONF"] = conf;
      if (side.small) server.argv.insert(server.argv.end(), {"-cipher", "DEFAULT:@SECLEVEL=1"});
      server.limit = std::chrono::seconds(60);
      s_bed->card().ClearLog();
      p11test::Child s(std::move(server));
      ASSERT_TRUE(s.WaitForLine("ACCEPT")) << s.Finish().Both();
      RunSpec client;
      client.argv = {"/usr/bin/openssl",     "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_3",
                     "-verify_return_error", "-brief",   "-CAfile",  cardServes ? cardCa : softCert};
      if (!cardServes) {
        client.argv.insert(client.argv.end(), cardKey.begin(), cardKey.end());
        client.env["OPENSSL_CONF"] = conf;
      }
      if (side.small) client.argv.insert(client.argv.end(), {"-cipher", "DEFAULT:@SECLEVEL=1"});
      client.limit = std::chrono::seconds(60);
      const RunResult c = RunProgram(std::move(client));
      const RunResult sr = s.Finish();
      // The software side's view of the card side.
      const std::string peer = cardServes ? c.out + c.err : sr.out + sr.err;
      EXPECT_EQ(c.exitCode, 0) << c.Both() << "\nserver:\n" << sr.Both();
      EXPECT_NE((c.out + c.err).find("Protocol version: TLSv1.3"), std::string::npos) << c.Both();
      EXPECT_NE((c.out + c.err).find("Verification: OK"), std::string::npos) << c.Both() << "\nserver:\n" << sr.Both();
      EXPECT_NE(peer.find(side.subject), std::string::npos) << c.Both() << "\nserver:\n" << sr.Both();
      EXPECT_NE(peer.find("ignature type: RSA-PSS"), std::string::npos) << c.Both() << "\nserver:\n" << sr.Both();
      // The card side's signature was made on the card.
      EXPECT_EQ(p11test::CardCommands(s_bed->card(), p11test::kPerformSecurityOperation), 1);
    }
  }
}

}  // namespace
