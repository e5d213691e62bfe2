// Real PKCS#11 clients against the built module and a personalised virtual
// card in a private pcscd: p11-kit finding the module through a private module
// file (XDG_CONFIG_HOME), p11tool listing the token and logging in with the PIN
// from a file named in the URI, and PyKCS11 applications (token information,
// wrong and right PIN, a forked child that initialises again and logs in).
// No PIN ever goes to a client's arguments: PyKCS11 reads it on standard
// input, p11tool from a 0600 file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client_bed.h"

namespace {

using p11test::CardBed;
using p11test::LinesStarting;
using p11test::RunProgram;
using p11test::RunResult;
using p11test::RunSpec;

class Clients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<CardBed>(); }
  static void TearDownTestSuite() { s_bed.reset(); }
  // Whatever the clients did, the module's trace holds no PIN and no PUK.
  void TearDown() override { EXPECT_EQ(p11test::SecretsIn(s_bed->TraceText()), std::vector<std::string>{}); }

  void SetUp() override {
    // p11-kit's user configuration: one module file naming the built module.
    std::filesystem::create_directories(m_home.path() / "config/pkcs11/modules");
    std::ofstream(m_home / "config/pkcs11/modules/vexa.module") << "module: " << VEXA_PKCS11_SO << "\ncritical: no\n";
    // SoftHSM2's system module file would list the host's tokens: an empty store.
    std::filesystem::create_directories(m_home.path() / "softhsm");
    std::ofstream(m_home / "softhsm2.conf") << "directories.tokendir = " << (m_home / "softhsm") << "\n";
  }

  // A client that finds modules through p11-kit. p11-kit reads a user's module
  // files only when it does not run as root: as root the client runs in a user
  // namespace of its own, as an unmapped user (its files and sockets stay
  // reachable: they belong to the same user outside).
  RunSpec P11KitSpec(std::vector<std::string> argv) const {
    if (::geteuid() == 0) argv.insert(argv.begin(), {"/usr/bin/unshare", "--user"});
    return Spec(std::move(argv));
  }

  RunSpec Spec(std::vector<std::string> argv) const {
    RunSpec spec;
    spec.argv = std::move(argv);
    spec.env["XDG_CONFIG_HOME"] = m_home / "config";
    spec.env["SOFTHSM2_CONF"] = m_home / "softhsm2.conf";
    spec.env["GNUTLS_PIN"] = std::nullopt;
    spec.env["GNUTLS_SO_PIN"] = std::nullopt;
    spec.limit = std::chrono::seconds(60);
    return spec;
  }

  RunResult Python(const std::string& script, const std::string& pin) const {
    RunSpec spec = Spec({"/usr/bin/python3", std::string(VEXA_P11_CLIENT_SCRIPTS) + "/" + script, VEXA_PKCS11_SO,
                         p11test::kTokenLabel});
    spec.input = pin + "\n";
    return RunProgram(std::move(spec));
  }

  // p11tool's block for our token in --list-tokens (empty when not listed).
  static std::string TokenBlock(const std::string& out) {
    const auto at = out.find(std::string("Label: ") + p11test::kTokenLabel);
    if (at == std::string::npos) return {};
    const auto start = out.rfind("Token ", at);
    const auto end = out.find("\nToken ", at);
    return out.substr(start == std::string::npos ? 0 : start,
                      end == std::string::npos ? std::string::npos : end - start);
  }
  static std::string Field(const std::string& block, const std::string& name) {
    for (const auto& line : LinesStarting(block, "\t" + name + ": ")) return line;
    return {};
  }

  static inline std::unique_ptr<CardBed> s_bed;
  vexa::test::TempDir m_home{"vexa-p11-clients"};
};

TEST_F(Clients, P11KitListsTheModuleAndTheCardsToken) {
  const RunResult r = RunProgram(P11KitSpec({"/usr/bin/p11-kit", "list-modules"}));
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  // "NAME: PATH" starts a module's block; its lines are indented.
  const auto at = r.out.find(std::string("vexa: ") + VEXA_PKCS11_SO + "\n");
  ASSERT_NE(at, std::string::npos) << "the module is not listed\n" << r.Both();
  auto end = at;
  while ((end = r.out.find('\n', end + 1)) != std::string::npos && end + 1 < r.out.size() && r.out[end + 1] == ' ') {
  }
  const std::string ours = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  EXPECT_NE(ours.find(std::string("token: ") + p11test::kTokenLabel), std::string::npos) << ours;
  EXPECT_NE(ours.find("flags:"), std::string::npos) << ours;
}

TEST_F(Clients, P11toolListsTheTokenWithItsFields) {
  const RunResult r = RunProgram(P11KitSpec({"/usr/bin/p11tool", "--list-tokens"}));
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  const std::string block = TokenBlock(r.out);
  ASSERT_FALSE(block.empty()) << "p11tool does not list the card's token (it skips uninitialised ones)\n" << r.out;
  EXPECT_FALSE(Field(block, "Manufacturer").empty()) << block;
  EXPECT_FALSE(Field(block, "Model").empty()) << block;
  EXPECT_FALSE(Field(block, "Serial").empty()) << block;
  // The URL carries the blank-padded fields percent-encoded: a NUL in any of
  // them shows as %00 and breaks every URI made from it.
  const std::string url = Field(block, "URL");
  EXPECT_EQ(url.rfind("pkcs11:", 0), 0u) << block;
  EXPECT_EQ(url.find("%00"), std::string::npos) << url;
  EXPECT_NE(url.find("token=Harness%20card"), std::string::npos) << url;
  const std::string flags = Field(block, "Flags");
  EXPECT_NE(flags.find("Requires login"), std::string::npos) << block;
  for (const char* bad : {"Uninitialized", "uPIN uninitialized", "uPIN locked"}) {
    EXPECT_EQ(flags.find(bad), std::string::npos) << bad << " in " << block;
  }
}

TEST_F(Clients, P11toolLogsInWithThePinFileOfTheUri) {
  // The PIN file named by pin-source; the right PIN lists (what there is), a
  // wrong one is refused.
  struct Case {
    const char* name;
    const char* pin;
    bool accepted;
  };
  const Case cases[] = {{"wrong", "12345670", false}, {"right", p11test::kUserPin, true}};
  for (const auto& k : cases) {
    const std::string pinFile = m_home / (std::string(k.name) + ".pin");
    p11test::WritePrivateFile(pinFile, k.pin);
    const std::string uri = std::string("pkcs11:token=Harness%20card?pin-source=") + pinFile;
    const RunResult r = RunProgram(P11KitSpec({"/usr/bin/p11tool", "--login", "--list-all", uri}));
    ASSERT_FALSE(r.timedOut) << k.name << "\n" << r.Both();
    const bool pinRefused = r.err.find("PIN") != std::string::npos || r.out.find("PIN") != std::string::npos;
    // Logged in, p11tool lists the objects (exit 0) or says it found none (2).
    if (k.accepted) {
      EXPECT_TRUE(r.exitCode == 0 || (r.exitCode == 2 && r.err.find("No matching objects") != std::string::npos))
          << k.name << "\n"
          << r.Both();
      EXPECT_FALSE(pinRefused) << r.Both();
    } else {
      EXPECT_NE(r.exitCode, 0) << r.Both();
      EXPECT_TRUE(pinRefused) << r.Both();
    }
  }
}

TEST_F(Clients, PyKCS11ReadsTheTokenAndLogsIn) {
  s_bed->card().ClearLog();
  const RunResult r = Python("pykcs11_token.py", p11test::kUserPin);
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  auto info = [&](const std::string& name) {
    for (const auto& line : LinesStarting(r.out, "info " + name + "=")) return line;
    return std::string("<none>");
  };
  EXPECT_EQ(info("label").substr(0, 12), p11test::kTokenLabel);
  for (const char* field : {"label", "manufacturerID", "model", "serialNumber"}) {
    EXPECT_EQ(info(field).find('\0'), std::string::npos) << field;
  }
  EXPECT_EQ(info("label").size(), 32u);
  EXPECT_EQ(info("serialNumber").size(), 16u);
  const std::string flags = info("flags");
  for (const char* f : {"CKF_TOKEN_INITIALIZED", "CKF_USER_PIN_INITIALIZED", "CKF_LOGIN_REQUIRED"}) {
    EXPECT_NE(flags.find(f), std::string::npos) << f << " missing in " << flags;
  }
  // A card reader's slot: hardware, removable, holding the token.
  const std::string slotFlags = info("slotflags");
  for (const char* f : {"CKF_TOKEN_PRESENT", "CKF_REMOVABLE_DEVICE", "CKF_HW_SLOT"}) {
    EXPECT_NE(slotFlags.find(f), std::string::npos) << f << " missing in " << slotFlags;
  }
  // The wrong PIN cost exactly one try on the card: one VERIFY answered 63Cx.
  int refused = 0;
  for (const auto& e : s_bed->card().Log()) {
    const auto& sw = e.response;
    if (e.command.size() > 1 && e.command[1] == 0x20 && sw.size() >= 2 && sw[sw.size() - 2] == 0x63) ++refused;
  }
  EXPECT_EQ(refused, 1);
}

TEST_F(Clients, PyKCS11ForkedChildInitialisesAgainAndLogsIn) {
  const RunResult r = Python("pykcs11_fork.py", p11test::kUserPin);
  ASSERT_FALSE(r.timedOut) << "a hang\n" << r.Both();
  EXPECT_EQ(r.exitCode, 0) << r.Both();
  EXPECT_TRUE(LinesStarting(r.out, "FAIL ").empty()) << r.out;
  for (const char* step : {"parent-login", "child-login", "child-passes", "parent-goes-on", "parent-still-logged-in"}) {
    const auto ok = LinesStarting(r.out, std::string("ok   ") + step);
    EXPECT_FALSE(ok.empty()) << step << "\n" << r.out;
  }
}

TEST_F(Clients, NoPinLogsInAnotherProcessWhileOrAfterOneLoggedIn) {
  // Process A logs in and later out; process B, each time, is refused a login
  // with no PIN and with an empty PIN, as user and as SO (the card's verified
  // state is no login), and its session stays public.
  s_bed->card().ClearLog();
  const RunResult r = Python("pykcs11_empty_pin.py", p11test::kUserPin);
  ASSERT_FALSE(r.timedOut) << r.Both();
  EXPECT_EQ(r.exitCode, 0) << r.Both();
  EXPECT_TRUE(LinesStarting(r.out, "FAIL ").empty()) << r.out;
  for (const char* when : {"while-a-logged-in", "after-a-logged-out"}) {
    for (const char* who : {"user", "so"}) {
      for (const char* pin : {"no-pin", "empty-pin"}) {
        const std::string step = std::string(when) + "-" + who + "-" + pin + "-refused";
        EXPECT_FALSE(LinesStarting(r.out, "ok   " + step).empty()) << step << "\n" << r.out;
      }
    }
  }
  // Only A's login reached the card as a VERIFY with data: a VERIFY without
  // data (status only) never stands for a login.
  int withData = 0;
  for (const auto& e : s_bed->card().Log()) {
    if (e.command.size() > 5 && e.command[1] == 0x20) ++withData;
  }
  EXPECT_EQ(withData, 1) << "VERIFY commands with data in the card's log";
}

TEST_F(Clients, PyKCS11SessionOutlivesTheSameCardAndNotAnother) {
  // The card leaves and comes back between two calls (the application waits
  // until its slot shows the token gone and back): the session goes on, still
  // logged in, with one VERIFY sent for the silent login; then another card
  // (other serial number) in the reader: the session's calls answer
  // CKR_DEVICE_REMOVED.
  RunSpec spec = Spec({"/usr/bin/python3", std::string(VEXA_P11_CLIENT_SCRIPTS) + "/pykcs11_reinsert.py",
                       VEXA_PKCS11_SO, p11test::kTokenLabel});
  spec.input = std::string(p11test::kUserPin) + "\n";
  p11test::Child app(std::move(spec));
  ASSERT_TRUE(app.WaitForLine("ready same-card")) << app.Finish().Both();

  s_bed->card().Remove();
  app.Write("out\n");
  ASSERT_TRUE(app.WaitForLine("removed")) << app.Finish().Both();
  s_bed->card().ClearLog();
  s_bed->card().Insert();
  app.Write("go\n");
  ASSERT_TRUE(app.WaitForLine("ready other-card")) << app.Finish().Both();
  int verifies = 0;
  for (const auto& e : s_bed->card().Log()) verifies += e.command.size() > 5 && e.command[1] == 0x20;
  EXPECT_EQ(verifies, 1) << "VERIFY commands with data after the card came back";

  s_bed->TakeCardOut();
  app.Write("out\n");
  ASSERT_TRUE(app.WaitForLine("removed")) << app.Finish().Both();
  auto other = p11test::HarnessProfile();
  other.serial = {0x01, 0x02, 0x03, 0x04, 0x05, 0xAA};
  s_bed->PutCardIn(other);
  app.Write("go\n");
  const RunResult r = app.Finish();
  EXPECT_EQ(r.exitCode, 0) << r.Both();
  for (const char* step : {"login", "same-card-slot-shows-no-token", "same-card-slot-shows-token",
                           "same-card-session-goes-on", "same-card-still-logged-in", "other-card-slot-shows-no-token",
                           "other-card-slot-shows-token", "other-card-device-removed"}) {
    EXPECT_FALSE(LinesStarting(r.out, std::string("ok   ") + step).empty()) << step << "\n" << r.Both();
  }
  s_bed->FreshCard();
}

TEST_F(Clients, PyKCS11SilentLoginAfterAPinChangeUsesTheNewPin) {
  // The application changes its PIN, the card leaves and comes back: the one
  // VERIFY of the silent login carries the new PIN (the card accepts it), not
  // the old one (which would cost a try).
  RunSpec spec = Spec({"/usr/bin/python3", std::string(VEXA_P11_CLIENT_SCRIPTS) + "/pykcs11_reinsert.py",
                       VEXA_PKCS11_SO, p11test::kTokenLabel, "--change-pin"});
  spec.input = std::string(p11test::kUserPin) + "\n";
  p11test::Child app(std::move(spec));
  ASSERT_TRUE(app.WaitForLine("ready same-card")) << app.Finish().Both();
  s_bed->card().Remove();
  app.Write("out\n");
  ASSERT_TRUE(app.WaitForLine("removed")) << app.Finish().Both();
  s_bed->card().ClearLog();
  s_bed->card().Insert();
  app.Write("go\n");
  const RunResult r = app.Finish();
  EXPECT_EQ(r.exitCode, 0) << r.Both();
  for (const char* step : {"login", "pin-changed", "same-card-session-goes-on", "same-card-still-logged-in"}) {
    EXPECT_FALSE(LinesStarting(r.out, std::string("ok   ") + step).empty()) << step << "\n" << r.Both();
  }
  std::vector<std::vector<uint8_t>> answers;
  for (const auto& e : s_bed->card().Log()) {
    if (e.command.size() > 5 && e.command[1] == 0x20) answers.push_back(e.response);
  }
  ASSERT_EQ(answers.size(), 1u) << "VERIFY commands with data after the card came back";
  EXPECT_EQ(answers[0], (std::vector<uint8_t>{0x90, 0x00})) << "the silent login's VERIFY was refused";
  s_bed->FreshCard();
}

TEST_F(Clients, SshKeygenListsTheCardsPublicKey) {
  // OpenSSH reads the token's public keys without a login: the key it lists is
  // the card's own (the public key the personalisation wrote, in OpenSSH form).
  const std::string pem = s_bed->Dir() + "/card-key1-pub.pem";
  const RunResult own = RunProgram(Spec({"/usr/bin/ssh-keygen", "-i", "-m", "PKCS8", "-f", pem}));
  ASSERT_EQ(own.exitCode, 0) << own.Both();
  std::istringstream ownLine(own.out);
  std::string ownType, ownBlob;
  ownLine >> ownType >> ownBlob;
  ASSERT_EQ(ownType, "ssh-rsa") << own.out;

  const RunResult listed = RunProgram(Spec({"/usr/bin/ssh-keygen", "-D", VEXA_PKCS11_SO}));
  ASSERT_EQ(listed.exitCode, 0) << listed.Both();
  std::vector<std::string> blobs;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string type, blob;
    if (words >> type >> blob && type == "ssh-rsa") blobs.push_back(blob);
  }
  EXPECT_EQ(blobs, std::vector<std::string>{ownBlob}) << listed.Both();
}

TEST_F(Clients, ThreePyKCS11ProcessesShareTheCard) {
  // Three applications at once on one card, each logging in and out and
  // reading the objects round after round: none sees a failure or hangs, and
  // every login is a PIN verified by the card.
  s_bed->card().ClearLog();
  std::vector<std::unique_ptr<p11test::Child>> apps;
  for (int i = 0; i < 3; ++i) {
    RunSpec spec = Spec({"/usr/bin/python3", std::string(VEXA_P11_CLIENT_SCRIPTS) + "/pykcs11_busy.py", VEXA_PKCS11_SO,
                         p11test::kTokenLabel, "15"});
    spec.input = std::string(p11test::kUserPin) + "\n";
    spec.limit = std::chrono::seconds(120);
    apps.push_back(std::make_unique<p11test::Child>(std::move(spec)));
  }
  for (auto& app : apps) {
    const RunResult r = app->Finish();
    EXPECT_FALSE(r.timedOut) << "a hang\n" << r.Both();
    EXPECT_EQ(r.exitCode, 0) << r.Both();
    EXPECT_FALSE(LinesStarting(r.out, "ok   15 rounds").empty()) << r.Both();
  }
  int verified = 0;
  for (const auto& e : s_bed->card().Log()) {
    const auto& sw = e.response;
    verified += e.command.size() > 5 && e.command[1] == 0x20 && sw.size() >= 2 && sw[sw.size() - 2] == 0x90;
  }
  EXPECT_EQ(verified, 3 * 15) << "VERIFY commands with data the card accepted";
}

}  // namespace
