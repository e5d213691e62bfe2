// What the whole-module tests share: a program run as a child with a time
// limit (arguments, extra environment, standard input, its output), and a bed
// of one private pcscd with two virtual readers, a registry file that
// configures the module with its trace on, and a personalised card in the
// first reader (the second stays empty). Header only: card tests and the
// call benchmark include it.
#pragma once

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

namespace p11test {

// ---- child programs -----------------------------------------------------------

struct RunResult {
  int exitCode = -1;  // -1: killed by a signal or by the time limit
  bool timedOut = false;
  std::string out, err;
  std::string Both() const { return "stdout:\n" + out + "\nstderr:\n" + err; }
};

struct RunSpec {
  std::vector<std::string> argv;
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::string input;                                      // standard input (wiped after the run)
  std::chrono::milliseconds limit{120000};
};

// A program running as a child: its standard input stays open for lines
// written while it runs, its output is collected. Started without a
// controlling terminal; killed (its own pid) when a limit passes or when it is
// still running as the object goes. Never throws for the program's own failures.
class Child {
 public:
  explicit Child(RunSpec spec) : m_deadline(std::chrono::steady_clock::now() + spec.limit) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (auto& a : spec.argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The child's environment is made here: between fork and exec a child of a
    // process with threads may only make async-signal-safe calls.
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (spec.env.count(entry.substr(0, entry.find('='))) == 0) envText.push_back(entry);
    }
    for (const auto& [k, v] : spec.env) {
      if (v) envText.push_back(k + "=" + *v);
    }
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork");
    if (m_pid == 0) {
      // A session of its own: no controlling terminal, so no client can fall
      // back to asking for a PIN on one.
      ::setsid();
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    m_in = in[1];
    m_fds[0] = {out[0], POLLIN, 0};
    m_fds[1] = {err[0], POLLIN, 0};
    ::signal(SIGPIPE, SIG_IGN);
    Write(spec.input);
    OPENSSL_cleanse(spec.input.data(), spec.input.size());
  }
  ~Child() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    CloseInput();
    for (auto& p : m_fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The child's process id (-1 once it was waited for).
  pid_t Pid() const { return m_pid; }
  // Sends a signal to the child (its own pid only).
  void Signal(int sig) const {
    if (m_pid > 0) ::kill(m_pid, sig);
  }

  // Writes text to the child's standard input (a PIN is wiped by the caller).
  void Write(const std::string& text) {
    std::size_t written = 0;
    while (m_in >= 0 && written < text.size()) {
      const ssize_t n = ::write(m_in, text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  void CloseInput() {
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
  }
  // Collects output until a whole line equal to line has come (true), or the
  // output ends or the limit passes (false).
  bool WaitForLine(const std::string& line) {
    for (;;) {
      if (HasLine(line)) return true;
      if (!Pump()) return HasLine(line);
    }
  }
  // Closes the input, collects the rest and waits for the end (or kills the
  // child when the limit passes).
  RunResult Finish() {
    CloseInput();
    while (Pump()) {
    }
    if (m_res.timedOut) ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    m_res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m_res;
  }

 private:
  bool HasLine(const std::string& line) const {
    std::istringstream in(m_res.out);
    for (std::string l; std::getline(in, l);) {
      if (l == line) return true;
    }
    return false;
  }
  // Reads what is there (waiting at most a second); false when both outputs
  // ended or the limit passed.
  bool Pump() {
    if (m_fds[0].fd < 0 && m_fds[1].fd < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      m_res.timedOut = true;
      return false;
    }
    if (::poll(m_fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0) return true;
    std::string* sinks[2] = {&m_res.out, &m_res.err};
    for (int i = 0; i < 2; ++i) {
      if (m_fds[i].fd < 0 || !(m_fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(m_fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(m_fds[i].fd);
        m_fds[i].fd = -1;
      }
    }
    return true;
  }

  std::chrono::steady_clock::time_point m_deadline;
  pid_t m_pid = -1;
  int m_in = -1;
  pollfd m_fds[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
  RunResult m_res;
};

// Runs the program to its end (see Child), its input given at once.
inline RunResult RunProgram(RunSpec spec) { return Child(std::move(spec)).Finish(); }

// The lines of text that start with prefix (prefix removed).
inline std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

// A file only its owner may read, holding text (a PIN for a client).
inline void WritePrivateFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot write " + path);
  }
  ::close(fd);
}

// A whole file as text (empty when it cannot be read).
inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- keys and certificates the test holds (OpenSSL) -----------------------------

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// A public key from a PEM file (SubjectPublicKeyInfo); null when unreadable.
inline PkeyPtr ReadPublicKey(const std::string& pemPath) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pemPath.c_str(), "r"), BIO_free);
  return PkeyPtr(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
}
// A certificate from a PEM file; null when unreadable.
inline X509Ptr ReadCertificate(const std::string& pemPath) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pemPath.c_str(), "r"), BIO_free);
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
}
// The DER of a public key (SubjectPublicKeyInfo) or of a certificate: what two
// keys or certificates are compared by.
inline std::string PublicKeyDer(EVP_PKEY* key) {
  const int n = key ? i2d_PUBKEY(key, nullptr) : -1;
  if (n <= 0) return {};
  std::string der(static_cast<std::size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_PUBKEY(key, &p);
  return der;
}
inline std::string CertificateDer(X509* cert) {
  const int n = cert ? i2d_X509(cert, nullptr) : -1;
  if (n <= 0) return {};
  std::string der(static_cast<std::size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}
// An RSA key's big-endian modulus (no leading zero) or public exponent.
inline std::vector<unsigned char> RsaNumber(EVP_PKEY* key, const char* name /* "n" or "e" */) {
  BIGNUM* bn = nullptr;
  if (key == nullptr || EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  std::vector<unsigned char> out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}
inline std::string Hex(const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// An OpenSSL configuration that loads the PKCS#11 engine (libp11) with the
// built module, written into dir; returns its path (for OPENSSL_CONF).
inline const char kPkcs11Engine[] = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
inline std::string WriteEngineConf(const std::string& dir) {
  const std::string conf = dir + "/openssl-engine.cnf";
  std::ofstream(conf) << "openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n"
                      << "[engine_section]\npkcs11 = pkcs11_section\n[pkcs11_section]\nengine_id = pkcs11\n"
                      << "dynamic_path = " << kPkcs11Engine << "\nMODULE_PATH = " << VEXA_PKCS11_SO << "\ninit = 0\n";
  return conf;
}

// ---- the card bed -----------------------------------------------------------------

// The PINs of the card the bed personalises.
inline const char kUserPin[] = "12345678";
inline const char kPuk[] = "87654321";
inline const char kTokenLabel[] = "Harness card";

// The card: an RSA key pair with its certificate, a public data object.
inline vexa::vcard::CardProfile HarnessProfile() {
  return vexa::vcard::ParseProfileText(
      "os M4.40\n"
      "directory 2\n"
      "label \"Harness card\"\n"
      "pin 12345678\n"
      "puk 87654321\n"
      "key 1024 both \"Harness key\" subject=\"CN=Harness,O=Example\"\n"
      "data public \"Public data\" app=harness text=hello\n");
}

// The card of the client tests: a 1024- and a 2048-bit key pair ("Key 1024",
// "Key 2048") with their certificates, self-signed, or issued by the CA that
// caLines declares (profile lines, e.g. `ca "CN=Test CA,O=Example"`).
inline vexa::vcard::CardProfile TwoKeysProfile(const std::string& caLines = {}) {
  return vexa::vcard::ParseProfileText(
      "os M4.40\n"
      "directory 2\n"
      "label \"Harness card\"\n"
      "pin 12345678\n"
      "puk 87654321\n" +
      caLines +
      "key 1024 both \"Key 1024\" subject=\"CN=Key 1024,O=Example\"\n"
      "key 2048 both \"Key 2048\" subject=\"CN=Key 2048,O=Example\"\n");
}

// The secrets of the bed's card found in a text (a trace), as text or as hex
// with or without separators: the PIN, the wrong and changed PINs the tests
// derive from it (last digit 9 or 0), and the PUK.
inline std::vector<std::string> SecretsIn(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char ch) { return ch == ' ' || ch == ':'; }), text.end());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
  std::vector<std::string> found;
  for (const char* secret : {"12345678", "12345679", "12345670", "87654321", "3132333435363738", "3132333435363739",
                             "3132333435363730", "3837363534333231"}) {
    if (text.find(secret) != std::string::npos) found.push_back(secret);
  }
  return found;
}

// The card commands of an instruction in the card's log since it was last
// cleared (what a client's operation cost on the card).
inline constexpr unsigned char kPerformSecurityOperation = 0x2A;
inline constexpr unsigned char kGenerateKeyPair = 0x46;
inline int CardCommands(const vexa::testbed::VirtualCard& card, unsigned char ins) {
  int count = 0;
  for (const auto& e : card.Log())
    if (e.command.size() >= 2 && e.command[1] == ins) ++count;
  return count;
}

// One bed per test program: made before the first case, removed after the last.
class CardBed {
 public:
  // traced: the module and the engine write their traces at the highest
  // level (the tests search them for secrets); a benchmark measures without.
  explicit CardBed(bool traced = true) : m_dir("vexa-p11-bed") {
    m_bed = std::make_unique<vexa::testbed::PcscTestbed>(1);
    const auto readers = m_bed->ReaderNames();
    m_reader = readers.at(0);
    m_emptyReader = readers.at(1);
    std::filesystem::create_directories(TraceDir());
    std::ofstream(Registry()) << "Windows Registry Editor Version 5.00\n\n"
                              << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
                              << "\"AID\"=hex:a0,00,00,00,00,01,02,03\n"
                              << (traced ? "\"Vexa_PKCS11\"=dword:00000004\n"
                                           "\"vexakernel\"=dword:00000004\n" : "")
                              << "\"TraceDir\"=\"" << TraceDir() << "\"\n";
    ::setenv("VEXA_REGISTRY", Registry().c_str(), 1);
    vexa::vcard::PersonaliseCard(Image(), HarnessProfile());
    m_card = std::make_unique<vexa::testbed::VirtualCard>(*m_bed, m_reader, Image());
  }
  ~CardBed() {
    m_card.reset();
    m_bed.reset();
    ::unsetenv("VEXA_REGISTRY");
  }

  vexa::testbed::PcscTestbed& bed() { return *m_bed; }
  vexa::testbed::VirtualCard& card() { return *m_card; }
  const std::string& reader() const { return m_reader; }
  std::string Dir() const { return m_dir.str(); }
  std::string Registry() const { return m_dir / "registry.reg"; }
  std::string TraceDir() const { return m_dir / "trace"; }
  std::string Image() const { return m_dir / "card.img"; }
  // A file the personalisation wrote next to the image: "key1-pub.pem",
  // "key2-cert.pem", "ca-cert.pem", ...
  std::string PersoFile(const std::string& name) const { return m_dir / ("card-" + name); }
  // Puts a fresh card of the profile in (the bed's own by default), in place
  // of the one in the reader.
  void FreshCard(const vexa::vcard::CardProfile& profile = HarnessProfile()) {
    TakeCardOut();
    PutCardIn(profile);
  }
  // The card leaves the reader for good (returns once pcscd reports it empty).
  void TakeCardOut() { m_card.reset(); }
  // A fresh card of the profile goes in (returns once pcscd reports it present).
  void PutCardIn(const vexa::vcard::CardProfile& profile) {
    vexa::vcard::PersonaliseCard(Image(), profile);
    m_card = std::make_unique<vexa::testbed::VirtualCard>(*m_bed, m_reader, Image());
  }
  // Every trace file's text.
  std::string TraceText() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(TraceDir())) {
      std::ifstream f(e.path(), std::ios::binary);
      all += std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    return all;
  }

 private:
  vexa::test::TempDir m_dir;
  std::unique_ptr<vexa::testbed::PcscTestbed> m_bed;
  std::unique_ptr<vexa::testbed::VirtualCard> m_card;
  std::string m_reader, m_emptyReader;
};

// A SoftHSM2 token store of its own (SOFTHSM2_CONF for the programs run on it).
class SoftHsm {
 public:
  SoftHsm() : m_dir("vexa-softhsm") {
    std::filesystem::create_directories(m_dir / "tokens");
    std::ofstream(Conf()) << "directories.tokendir = " << (m_dir / "tokens") << "\n"
                          << "objectstore.backend = file\nlog.level = ERROR\n";
  }
  std::string Conf() const { return m_dir / "softhsm2.conf"; }
  std::string Dir() const { return m_dir.str(); }

 private:
  vexa::test::TempDir m_dir;
};

}  // namespace p11test
