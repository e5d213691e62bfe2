// OpenSSH uses the card's keys through the module: an ssh-agent of the test's
// own, with the module allowed as its only provider, takes the card's keys
// with ssh-add -s (the PIN from an askpass program that reads a 0600 file, no
// terminal), and ssh-keygen -Y sign signs files with them through the agent.
// ssh-keygen -Y verify checks each signature against an allowed-signers file
// built from the public keys the test derives itself with OpenSSL from the keys
// the personalisation made, never from what the module reports; ssh-keygen -D
// lists the same keys. Keys of 1024 and 2048 bits. The agent is stopped by its
// pid and leaves no process or socket behind.
#include <errno.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_bed.h"

namespace {

using p11test::CardBed;
using p11test::RunProgram;
using p11test::RunResult;
using p11test::RunSpec;

// An RSA public key in OpenSSH's form ("ssh-rsa BASE64"), made here from the
// key's own numbers: string "ssh-rsa", mpint e, mpint n.
std::string SshRsaPublicKey(EVP_PKEY* key) {
  std::vector<unsigned char> blob;
  auto put = [&blob](const std::vector<unsigned char>& bytes) {
    const auto n = static_cast<uint32_t>(bytes.size());
    for (int shift = 24; shift >= 0; shift -= 8) blob.push_back(static_cast<unsigned char>(n >> shift));
    blob.insert(blob.end(), bytes.begin(), bytes.end());
  };
  auto mpint = [](std::vector<unsigned char> v) {
    if (!v.empty() && (v[0] & 0x80)) v.insert(v.begin(), 0);  // stays positive
    return v;
  };
  const std::string type = "ssh-rsa";
  put(std::vector<unsigned char>(type.begin(), type.end()));
  put(mpint(p11test::RsaNumber(key, "e")));
  put(mpint(p11test::RsaNumber(key, "n")));
  std::string b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), blob.data(), static_cast<int>(blob.size()));
  b64.resize(static_cast<std::size_t>(n));
  return type + " " + b64;
}

// The processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = p11test::ReadFileText(e.path() / "stat");
    const std::size_t close = stat.rfind(')');  // "pid (comm) state ppid ..."
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == pid) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }


// An ssh-agent of the test's own: its socket in dir, the built module its only
// allowed provider. Stop ends it by its pid and reports whether it and its
// helper processes are gone and its socket removed.
class Agent {
 public:
  explicit Agent(const std::string& dir) : m_socket(dir + "/agent.sock") {
    RunSpec spec;
    // ssh-add names the provider by its real path, which the allowed list must match.
    spec.argv = {"/usr/bin/ssh-agent", "-D", "-a", m_socket, "-P", std::filesystem::canonical(VEXA_PKCS11_SO)};
    spec.limit = std::chrono::seconds(120);
    m_child = std::make_unique<p11test::Child>(std::move(spec));
    m_started = m_child->WaitForLine("echo Agent pid " + std::to_string(m_child->Pid()) + ";");
  }
  ~Agent() { Stop(); }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  bool Started() const { return m_started; }
  pid_t Pid() const { return m_child ? m_child->Pid() : -1; }
  const std::string& Socket() const { return m_socket; }
  // Ends the agent (SIGTERM to its pid), waits for it, then waits a bounded
  // time for its helpers, which end when the agent's side of their socket
  // closes; a helper still there is ended by its pid and reported.
  std::string Stop() {
    if (!m_child) return {};
    const std::vector<pid_t> helpers = ChildrenOf(m_child->Pid());
    m_child->Signal(SIGTERM);
    m_child->Finish();
    m_child.reset();
    std::string left;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const pid_t h : helpers) {
      while (Alive(h) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (Alive(h)) {
        ::kill(h, SIGKILL);
        left += "helper " + std::to_string(h) + " still running; ";
      }
    }
    if (std::filesystem::exists(m_socket)) left += "socket left behind; ";
    return left;
  }

 private:
  std::string m_socket;
  std::unique_ptr<p11test::Child> m_child;
  bool m_started = false;
};

class SshClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<CardBed>(); }
  static void TearDownTestSuite() { s_bed.reset(); }
  void SetUp() override {
    s_bed->FreshCard(p11test::TwoKeysProfile());
    p11test::WritePrivateFile(m_dir / "pin", p11test::kUserPin);
    // The askpass program, executable in the test's own folder.
    const std::string script =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "clients" / "ssh_askpass.sh";
    std::filesystem::copy_file(script, m_dir / "askpass");
    ::chmod((m_dir / "askpass").c_str(), 0700);
  }
  void TearDown() override { EXPECT_EQ(p11test::SecretsIn(s_bed->TraceText()), std::vector<std::string>{}); }

  // An OpenSSH program talking to the agent; no terminal, so a PIN can only
  // come from the askpass program.
  RunResult Ssh(std::vector<std::string> argv, const Agent& agent, const std::string& input = {}) const {
    RunSpec spec;
    spec.argv = std::move(argv);
    spec.env["SSH_AUTH_SOCK"] = agent.Socket();
    spec.env["SSH_ASKPASS"] = m_dir / "askpass";
    spec.env["SSH_ASKPASS_REQUIRE"] = "force";
    spec.env["VEXA_TEST_PIN_FILE"] = m_dir / "pin";
    spec.env["DISPLAY"] = std::nullopt;
    spec.input = input;
    spec.limit = std::chrono::seconds(60);
    return RunProgram(std::move(spec));
  }

  static inline std::unique_ptr<CardBed> s_bed;
  vexa::test::TempDir m_dir{"vexa-p11-ssh"};
};

// The card's keys in profile order: label, the personalisation's file prefix.
const std::pair<std::string, std::string> kKeys[] = {{"Key 1024", "key1"}, {"Key 2048", "key2"}};

// ssh-keygen -D reads the card's public keys through the module: each is the
// key the test derived itself.
TEST_F(SshClients, SshKeygenListsEveryKeyOfTheCard) {
  RunSpec spec;
  spec.argv = {"/usr/bin/ssh-keygen", "-D", VEXA_PKCS11_SO};
  spec.limit = std::chrono::seconds(60);
  const RunResult r = RunProgram(std::move(spec));
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  for (const auto& [label, perso] : kKeys) {
    const p11test::PkeyPtr key = p11test::ReadPublicKey(s_bed->PersoFile(perso + "-pub.pem"));
    ASSERT_TRUE(key);
    EXPECT_NE(r.out.find(SshRsaPublicKey(key.get()) + " "), std::string::npos) << label << "\n" << r.out;
  }
}

TEST_F(SshClients, AgentSignsWithTheCardsKeysAndSshKeygenVerifies) {
  Agent agent(m_dir.str());
  ASSERT_TRUE(agent.Started()) << agent.Stop();

  RunResult r = Ssh({"/usr/bin/ssh-add", "-s", VEXA_PKCS11_SO}, agent);
  ASSERT_EQ(r.exitCode, 0) << r.Both();
  EXPECT_NE(r.err.find("Card added"), std::string::npos) << r.Both();
  // The agent holds both keys of the card.
  const RunResult listed = Ssh({"/usr/bin/ssh-add", "-L"}, agent);
  ASSERT_EQ(listed.exitCode, 0) << listed.Both();

  const std::string data = m_dir / "data", sig = m_dir / "data.sig";
  const std::string text = "a file signed through ssh-agent with the card's key\n";
  std::ofstream(data) << text;
  for (const auto& [label, perso] : kKeys) {
    SCOPED_TRACE(label);
    const p11test::PkeyPtr key = p11test::ReadPublicKey(s_bed->PersoFile(perso + "-pub.pem"));
    ASSERT_TRUE(key);
    const std::string publicKey = SshRsaPublicKey(key.get());
    EXPECT_NE(listed.out.find(publicKey + " "), std::string::npos) << "ssh-add -L:\n" << listed.out;
    // ssh-keygen signs through the agent with the key named by its public half.
    const std::string pubFile = m_dir / (perso + ".pub");
    std::ofstream(pubFile) << publicKey << " " << label << "\n";
    std::filesystem::remove(sig);
    s_bed->card().ClearLog();
    r = Ssh({"/usr/bin/ssh-keygen", "-Y", "sign", "-f", pubFile, "-n", "file", data}, agent);
    ASSERT_EQ(r.exitCode, 0) << r.Both();
    EXPECT_EQ(p11test::CardCommands(s_bed->card(), p11test::kPerformSecurityOperation), 1)
        << "one signature on the card";
    ASSERT_TRUE(std::filesystem::exists(sig)) << r.Both();
    // Checked against the key the test derived, and only that key.
    const std::string signers = m_dir / "allowed_signers";
    std::ofstream(signers) << "card@example.org " << publicKey << "\n";
    const std::vector<std::string> verify = {"/usr/bin/ssh-keygen", "-Y", "verify", "-f", signers,
                                             "-I", "card@example.org", "-n", "file", "-s", sig};
    r = Ssh(verify, agent, text);
    EXPECT_EQ(r.exitCode, 0) << r.Both();
    EXPECT_NE(r.out.find("Good \"file\" signature for card@example.org with RSA key"), std::string::npos) << r.Both();
    // The same signature does not fit other data.
    r = Ssh(verify, agent, "another file\n");
    EXPECT_NE(r.exitCode, 0) << r.Both();
  }
  // The agent reached the card through its PKCS#11 helper process.
  EXPECT_FALSE(ChildrenOf(agent.Pid()).empty());
  EXPECT_EQ(agent.Stop(), "");
}

}  // namespace
