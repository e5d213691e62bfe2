// Real clients sign with the card's keys: p11tool --test-sign signs through the
// module with PKCS #1 and RSA-PSS and verifies each signature itself against
// the key's public values, for 1024- and 2048-bit keys. p11tool loads the built
// module itself (--provider) and reads the PIN from a 0600 file named in the
// URI; no PIN reaches its arguments or a trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_bed.h"

namespace {

using p11test::CardBed;
using p11test::RunProgram;
using p11test::RunResult;
using p11test::RunSpec;

vexa::vcard::CardProfile KeysProfile() {
  return vexa::vcard::ParseProfileText(
      "os M4.40\n"
      "directory 2\n"
      "label \"Harness card\"\n"
      "pin 12345678\n"
      "puk 87654321\n"
      "key 1024 both \"Key 1024\" subject=\"CN=Key 1024,O=Example\"\n"
      "key 2048 both \"Key 2048\" subject=\"CN=Key 2048,O=Example\"\n");
}

class CryptoClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<CardBed>(); }
  static void TearDownTestSuite() { s_bed.reset(); }
  void SetUp() override {
    s_bed->FreshCard(KeysProfile());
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

}  // namespace
