// The engine's self-registration, through the exports of the built
// libvexakernel.so: the card types and the provider entry that DllRegisterServer
// writes into a registry file of the test's own (VEXA_REGISTRY), what
// DllUnregisterServer removes and leaves, failures to write, and CheckHEP's
// warning through a scripted prompt program (this test program itself).
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vexa/platform/hex.h"
#include "vexa/platform/prompt.h"
#include "vexa/platform/registry.h"

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

namespace {

// ---- The scripted prompt program ----------------------------------------------
// Started by the engine's prompt client as `<this program> --fd 3` while
// VEXA_REGTEST_PROMPT names a log file: logs each message box and answers OK.

constexpr char kPromptEnv[] = "VEXA_REGTEST_PROMPT";

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteText(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

[[noreturn]] void ServePrompt(const char* log) {
  namespace wire = vexa::promptwire;
  for (;;) {
    vexa::SecureBytes body;
    if (wire::ReadFrame(wire::kChildFd, body, 10000) != wire::ReadResult::Ok) ::_exit(0);
    vexa::MessageBoxRequest box;
    if (!wire::DecodeBoxRequest(body, box)) ::_exit(2);
    const std::string line = "box text=" + std::to_string(box.textId) + " icon=" +
                             std::to_string(static_cast<int>(box.icon)) + " buttons=" +
                             std::to_string(static_cast<int>(box.buttons)) + "\n";
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
    if (!wire::WriteFrame(wire::kChildFd, wire::EncodeBoxAnswer(vexa::PromptAnswer::Ok))) ::_exit(3);
  }
}

[[maybe_unused]] const bool kServedPrompt = [] {
  const char* log = std::getenv(kPromptEnv);
  if (log == nullptr || *log == '\0' || ::fcntl(vexa::promptwire::kChildFd, F_GETFD) == -1) return false;
  ServePrompt(log);
}();

// ---- What registration must write ---------------------------------------------

// Below HKEY_LOCAL_MACHINE; the file's key lines carry the root's name too.
constexpr char kRoot[] = "HKEY_LOCAL_MACHINE\\";
constexpr char kCardTypesSub[] = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
constexpr char kProviderSub[] = "Software\\Microsoft\\Cryptography\\Defaults\\Provider\\VEXA_CSP";
const std::string kCardTypesKey = std::string(kRoot) + kCardTypesSub;
const std::string kProviderKey = std::string(kRoot) + kProviderSub;

struct ExpectedType {
  const char* name;
  const char* atr;  // hexadecimal
};
// The card types, in registration order.
const ExpectedType kTypes[] = {
    {"VEXA - Tavrix M4.0", "3BE200FFC11031FE55C8029C"},
    {"VEXA - Tavrix M4.01", "3BF29800FFC11031FE55C80315"},
    {"VEXA - Tavrix M4.01  (Velmoranta)", "3BFC9800FFC11031FE55C803" "56656C6D6F72616E7461" "2E"},
    {"VEXA - Tavrix M4.01a", "3BF29800FFC11031FE55C80412"},
    {"VEXA - Tavrix M4.01a (Velmoranta)", "3BFC9800FFC11031FE55C804" "56656C6D6F72616E7461" "29"},
    {"VEXA - Tavrix M4.10", "3BF29800FFC11031FE55C80513"},
    {"VEXA - Tavrix M4.20", "3BF21800FFC10A31FE55C8068A"},
    {"VEXA - Tavrix M4.20 (VEZ)", "3BFF180000C10A31FE55006B0508C805011101434E53103180F3"},
    {"VEXA - Tavrix M4.20 (VEZ2)", "3BFF1800FFC10A31FE55006B0508C805011101434E53103180F3"},
    {"VEXA - Tavrix M4.2b", "3BF2180002C10A31FE58C80975"},
};

Bytes Hex(const char* hex) {
  Bytes out;
  for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
    out.push_back(static_cast<BYTE>(vexa::HexDigitValue(hex[i]) * 16 + vexa::HexDigitValue(hex[i + 1])));
  return out;
}

std::string CardSub(const char* name) { return std::string(kCardTypesSub) + "\\" + name; }
std::string CardKey(const char* name) { return kRoot + CardSub(name); }

Bytes Sz(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// libVEXA_CSP.so beside the engine the test loaded.
std::string ExpectedImagePath() {
  return (fs::canonical(VEXA_KERNEL_SO).parent_path() / "libVEXA_CSP.so").string();
}

// The key sections of a registry text, in file order.
std::vector<std::string> KeysOf(const std::string& text) {
  std::vector<std::string> keys;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l.front() == '[' && l.back() == ']') keys.push_back(l.substr(1, l.size() - 2));
  return keys;
}

// ---- The engine, loaded once per process ---------------------------------------

using HresultFn = HRESULT (*)();
using CheckHepFn = void (*)(HWND, HMODULE, LPSTR, int);

class Registration : public ::testing::Test {
 protected:
  // The engine starts with a configuration of its own ("AID"); each case then
  // points VEXA_REGISTRY at the file it works on.
  static void SetUpTestSuite() {
    s_config = std::make_unique<vexa::test::TempDir>("vexa_regist_cfg");
    const std::string cfg = *s_config / "config.reg";
    WriteText(cfg, ConfigText(s_config->str()));
    ::setenv("VEXA_REGISTRY", cfg.c_str(), 1);
    s_engine = ::dlopen(VEXA_KERNEL_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(s_engine, nullptr) << ::dlerror();
    s_register = reinterpret_cast<HresultFn>(::dlsym(s_engine, "DllRegisterServer"));
    s_unregister = reinterpret_cast<HresultFn>(::dlsym(s_engine, "DllUnregisterServer"));
    s_checkHep = reinterpret_cast<CheckHepFn>(::dlsym(s_engine, "CheckHEP"));
  }
  static void TearDownTestSuite() {
    if (s_engine != nullptr) ::dlclose(s_engine);
    s_engine = nullptr;
    s_config.reset();
  }

  void SetUp() override {
    ASSERT_NE(s_register, nullptr) << "DllRegisterServer is not exported";
    ASSERT_NE(s_unregister, nullptr) << "DllUnregisterServer is not exported";
    ASSERT_NE(s_checkHep, nullptr) << "CheckHEP is not exported";
    reg = tmp / "registry.reg";
    ::setenv("VEXA_REGISTRY", reg.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("VEXA_REGISTRY", (*s_config / "config.reg").c_str(), 1);
  }

  // The engine's trace (opened at its start, in the configuration's folder).
  static std::string EngineTrace() {
    char name[32];
    std::snprintf(name, sizeof name, "%08x.api", static_cast<unsigned>(::getpid()));
    return ReadText(s_config->path() / name);
  }

  static std::string ConfigText(const std::string& traceDir, const std::string& more = {}) {
    return "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
           "\"AID\"=hex:a0,00,00,00,00,01,02,03\n\"vexakernel\"=dword:00000004\n\"TraceDir\"=\"" +
           traceDir + "\"\n" + more;
  }

  // Every card type and the provider entry, with exactly their values, in a
  // file whose other keys come first, as they were.
  void ExpectRegistered(const std::vector<std::string>& otherKeys) {
    const std::string text = ReadText(reg);
    vexa::RegDocument doc;
    vexa::RegParseError err;
    ASSERT_TRUE(doc.Parse(text, reg, err)) << err.Text();
    std::vector<std::string> want = otherKeys;
    for (const auto& t : kTypes) want.push_back(CardKey(t.name));
    want.push_back(kProviderKey);
    EXPECT_EQ(KeysOf(text), want);
    for (const auto& t : kTypes) {
      SCOPED_TRACE(t.name);
      const auto values = doc.Values(CardKey(t.name));
      ASSERT_EQ(values.size(), 2u);
      EXPECT_EQ(values[0].name, "ATR");
      EXPECT_EQ(values[0].type, static_cast<DWORD>(REG_BINARY));
      EXPECT_EQ(Bytes(values[0].data.begin(), values[0].data.end()), Hex(t.atr));
      EXPECT_EQ(values[1].name, "Crypto Provider");
      EXPECT_EQ(values[1].type, static_cast<DWORD>(REG_SZ));
      EXPECT_EQ(Bytes(values[1].data.begin(), values[1].data.end()), Sz("VEXA_CSP"));
    }
    const auto provider = doc.Values(kProviderKey);
    ASSERT_EQ(provider.size(), 2u);
    EXPECT_EQ(provider[0].name, "Image Path");
    EXPECT_EQ(provider[0].type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(Bytes(provider[0].data.begin(), provider[0].data.end()), Sz(ExpectedImagePath()));
    EXPECT_EQ(provider[1].name, "Type");
    EXPECT_EQ(provider[1].type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(Bytes(provider[1].data.begin(), provider[1].data.end()), (Bytes{1, 0, 0, 0}));
  }

  static inline std::unique_ptr<vexa::test::TempDir> s_config;
  static inline void* s_engine = nullptr;
  static inline HresultFn s_register = nullptr;
  static inline HresultFn s_unregister = nullptr;
  static inline CheckHepFn s_checkHep = nullptr;

  vexa::test::TempDir tmp{"vexa_regist"};
  std::string reg;
};

}  // namespace

// The table itself: the check byte of each ATR is the exclusive or of the bytes
// after the first, save VEZ2's, which is VEZ's (the database has always held it
// so); the issuer-profile ATRs carry the profile name.
TEST(RegistrationTable, AtrsAreWellFormed) {
  for (const auto& t : kTypes) {
    SCOPED_TRACE(t.name);
    const Bytes atr = Hex(t.atr);
    ASSERT_GE(atr.size(), 12u);
    EXPECT_EQ(atr[0], 0x3B);
    BYTE x = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    EXPECT_EQ(x, std::string(t.name) == "VEXA - Tavrix M4.20 (VEZ2)" ? 0xFF : 0x00);
    if (std::string(t.name).find("Velmoranta") != std::string::npos) {
      ASSERT_EQ(atr.size(), 23u);
      EXPECT_EQ(std::string(atr.begin() + 12, atr.begin() + 22), "Velmoranta");
    }
  }
}

TEST_F(Registration, IntoAnEmptyRegistryWritesExactlyTheCardTypesAndTheProvider) {
  struct Start {
    const char* what;
    bool exists;
    std::string text;
    std::vector<std::string> keys;
  };
  const std::string config = ConfigText(tmp.str());
  const Start starts[] = {
      {"no file", false, "", {}},
      {"an empty file", true, "", {}},
      {"a file with the configuration", true, config, {"HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10"}},
  };
  for (const auto& s : starts) {
    SCOPED_TRACE(s.what);
    fs::remove(reg);
    if (s.exists) WriteText(reg, s.text);
    ASSERT_EQ(s_register(), 0);
    ExpectRegistered(s.keys);
    const std::string once = ReadText(reg);
    EXPECT_EQ(once.rfind(s.text, 0), 0u) << "what was there stays as it was";
    ASSERT_EQ(s_register(), 0);
    EXPECT_EQ(ReadText(reg), once) << "registering again gives the same file";
    struct stat st {};
    ASSERT_EQ(::stat(reg.c_str(), &st), 0);
    if (!s.exists) {
      EXPECT_EQ(st.st_mode & 07777, 0600u) << "a new registry file is the owner's alone";
    }
  }
  const std::string trace = EngineTrace();
  EXPECT_NE(trace.find("IN  -> DllRegisterServer"), std::string::npos) << trace;
  EXPECT_NE(trace.find("GetSystemVersion\r\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("OUT -> DllRegisterServer"), std::string::npos) << trace;
}

TEST_F(Registration, TheIssuerProfileNamesDifferFromTheM401OnesOnlyByTheSuffix) {
  ASSERT_EQ(s_register(), 0);
  std::vector<std::string> names;
  const std::string prefix = kCardTypesKey + "\\";
  for (const auto& k : KeysOf(ReadText(reg)))
    if (k.rfind(prefix, 0) == 0) names.push_back(k.substr(prefix.size()));
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names[2], names[1] + "  (Velmoranta)") << "two blanks";
  EXPECT_EQ(names[4], names[3] + " (Velmoranta)") << "one blank";
  EXPECT_NE(names[2], names[4]);
}

TEST_F(Registration, UnregisteringRemovesExactlyWhatRegistrationWrote) {
  const std::string others = ConfigText(tmp.str()) +
                             "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Other Card]\n"
                             "\"ATR\"=hex:3b,00\n\"Crypto Provider\"=\"Other CSP\"\n"
                             "\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Cryptography\\Defaults\\Provider\\Other CSP]\n"
                             "\"Type\"=dword:00000001\n";
  struct Case {
    const char* what;
    std::vector<const char*> missing;  // card types removed by hand before unregistering
    bool dropProvider;
  };
  const Case cases[] = {
      {"everything registered", {}, false},
      {"some card types missing", {"VEXA - Tavrix M4.0", "VEXA - Tavrix M4.20 (VEZ)", "VEXA - Tavrix M4.2b"}, false},
      {"the provider entry missing", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(reg, others);
    ASSERT_EQ(s_register(), 0);
    for (const char* name : c.missing)
      ASSERT_EQ(vexa::RegDeleteKey(HKEY_LOCAL_MACHINE, CardSub(name).c_str()), 0);
    if (c.dropProvider) {
      ASSERT_EQ(vexa::RegDeleteKey(HKEY_LOCAL_MACHINE, kProviderSub), 0);
    }
    EXPECT_EQ(s_unregister(), 0);
    EXPECT_EQ(ReadText(reg), others) << "the other keys stay, line for line";
    EXPECT_EQ(s_unregister(), 0) << "the other card type keeps the card-type key";
    EXPECT_EQ(ReadText(reg), others);
  }
}

// Unregistering opens the card-type key; it never creates what it removes. A
// card-type key that is not there is nothing to remove: success.
TEST_F(Registration, UnregisteringCreatesNothing) {
  EXPECT_EQ(s_unregister(), 0) << "no registry file";
  EXPECT_FALSE(fs::exists(reg));

  const std::string config = ConfigText(tmp.str());
  WriteText(reg, config);
  EXPECT_EQ(s_unregister(), 0) << "no card-type key";
  EXPECT_EQ(ReadText(reg), config) << "no key was created";

  // The provider entry alone is still removed.
  ASSERT_EQ(s_register(), 0);
  for (const auto& t : kTypes)
    ASSERT_EQ(vexa::RegDeleteKey(HKEY_LOCAL_MACHINE, CardSub(t.name).c_str()), 0);
  EXPECT_EQ(s_unregister(), 0);
  EXPECT_EQ(ReadText(reg), config);
}

// Without other card types, removing the last of ours takes the card-type key
// with it: a second unregistering finds nothing to remove and succeeds, and a
// registration after it writes everything again.
TEST_F(Registration, UnregisteringTwiceSucceeds) {
  const std::string config = ConfigText(tmp.str());
  WriteText(reg, config);
  ASSERT_EQ(s_register(), 0);
  EXPECT_EQ(s_unregister(), 0);
  EXPECT_EQ(ReadText(reg), config);
  EXPECT_EQ(s_unregister(), 0) << "unregistered already";
  EXPECT_EQ(ReadText(reg), config);
  ASSERT_EQ(s_register(), 0);
  ExpectRegistered({"HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10"});
}

// A registry that cannot be written is a failure, in ways root cannot pass by.
TEST_F(Registration, AnUnwritableRegistryIsAFailure) {
  // The registry path is a folder.
  fs::create_directory(reg);
  EXPECT_EQ(s_register(), 1);
  EXPECT_TRUE(fs::is_empty(reg));
  fs::remove(reg);

  // The registry path lies below a regular file.
  const fs::path plain = tmp.path() / "plain";
  WriteText(plain, "x");
  ::setenv("VEXA_REGISTRY", (plain / "registry.reg").c_str(), 1);
  EXPECT_EQ(s_register(), 1);
  EXPECT_EQ(s_unregister(), 1);
  EXPECT_EQ(ReadText(plain), "x");
}

// Runs body in a child process as a user whom file modes stop: "nobody" when
// the test runs as root (root writes whatever the modes say), the test's own
// user otherwise. The child's exit status, or -1 when it did not end normally.
template <class Body>
int RunUnprivileged(uid_t uid, gid_t gid, Body&& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(100);
    ::_exit(body());
  }
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

// A registry file that grants no writing, or lies in a folder the writer may
// not change, is a failure for both calls, and the file stays as it was: the
// writer replaces the file through a new one renamed over it, which a
// read-only file in a folder open to the writer would not stop. A writable file
// in a writable folder, as the same user, shows the child can register at all.
TEST_F(Registration, AReadOnlyRegistryOrFolderIsAFailure) {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    const struct passwd* nobody = ::getpwnam("nobody");
    uid = nobody != nullptr ? nobody->pw_uid : 65534;
    gid = nobody != nullptr ? nobody->pw_gid : 65534;
  }
  // The writer reaches the case folders through the test's folder.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);

  // The texts before and after registration.
  const std::string config = ConfigText(tmp.str());
  WriteText(reg, config);
  ASSERT_EQ(s_register(), 0);
  const std::string registered = ReadText(reg);
  ASSERT_NE(registered, config);

  struct Case {
    const char* what;
    mode_t file;
    mode_t folder;
    bool writable;
  };
  const Case cases[] = {
      {"a writable file in a writable folder", 0644, 0700, true},
      {"a read-only file in a folder open to the writer", 0444, 0700, false},
      {"a writable file in a read-only folder", 0644, 0555, false},
      {"a read-only file in a read-only folder", 0444, 0555, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = tmp.path() / ("case" + std::to_string(n++));
    const fs::path file = folder / "registry.reg";
    ASSERT_TRUE(fs::create_directory(folder));
    ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
    ::setenv("VEXA_REGISTRY", file.c_str(), 1);
    // Puts text into the file with the case's modes, owned by the writer.
    auto prepare = [&](const std::string& text) {
      ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
      fs::remove(file);
      WriteText(file, text);
      ASSERT_EQ(::chown(file.c_str(), uid, gid), 0);
      ASSERT_EQ(::chmod(file.c_str(), c.file), 0);
      ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
    };
    auto entries = [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      return names;
    };

    prepare(config);
    const auto before = entries();
    const int registering = RunUnprivileged(uid, gid, [] { return static_cast<int>(s_register()); });
    ASSERT_NE(registering, 100) << "cannot become uid " << uid;
    EXPECT_EQ(registering, c.writable ? 0 : 1);
    EXPECT_EQ(ReadText(file), c.writable ? registered : config);

    prepare(registered);
    EXPECT_EQ(RunUnprivileged(uid, gid, [] { return static_cast<int>(s_unregister()); }), c.writable ? 0 : 1);
    EXPECT_EQ(ReadText(file), c.writable ? config : registered);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.file) << "the file keeps its mode";
    EXPECT_EQ(st.st_uid, uid) << "and its owner";
    if (!c.writable) {
      EXPECT_EQ(entries(), before) << "no file was left beside it";
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  }
}

// Every key is there already (the provider entry whole) but no card type's
// value can be written (the file may not grow): a failure, not a success with
// nothing written; the file stays as it was.
TEST_F(Registration, AValueThatCannotBeWrittenIsAFailure) {
  std::string start = ConfigText(tmp.str());
  for (const auto& t : kTypes) start += "\n[" + CardKey(t.name) + "]\n";
  // The provider entry is complete: rewriting it does not grow the file.
  start += "\n[" + kProviderKey + "]\n\"Image Path\"=\"" + ExpectedImagePath() + "\"\n\"Type\"=dword:00000001\n";
  WriteText(reg, start);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  struct rlimit small = old;
  small.rlim_cur = start.size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const HRESULT rc = s_register();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(ReadText(reg), start);
}

// CheckHEP asks the CryptoAPI services for the strong software provider and warns
// through the prompt program only when it is not there.
TEST_F(Registration, CheckHepWarnsWhenTheServicesAreMissing) {
  void* system = ::dlopen("libvexacapi.so", RTLD_NOW | RTLD_LOCAL);
  if (system != nullptr) GTEST_SKIP() << "the CryptoAPI services are installed on this machine";
  const std::string log = tmp / "prompt.log";
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  WriteText(reg, ConfigText(tmp.str(), "\"Prompt\"=\"" + std::string(self, static_cast<std::size_t>(n)) +
                                           "\"\n\"PromptTimeout\"=dword:0000001e\n"));
  ::setenv(kPromptEnv, log.c_str(), 1);
  s_checkHep(nullptr, nullptr, nullptr, 0);
  ::unsetenv(kPromptEnv);
  EXPECT_EQ(ReadText(log), "box text=27023 icon=2 buttons=1\n");
  EXPECT_NE(EngineTrace().find("CheckHEP: the CryptoAPI services cannot be loaded"), std::string::npos);
}

TEST_F(Registration, CheckHepIsSilentWhenTheStrongProviderIsThere) {
  const fs::path services = fs::path(VEXA_CAPI_SO);
  ASSERT_TRUE(fs::exists(services)) << services;
  // Loaded here, the engine finds it by its name.
  void* h = ::dlopen(services.c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(h, nullptr) << ::dlerror();
  const std::string log = tmp / "prompt.log";
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  WriteText(reg, ConfigText(tmp.str(), "\"Prompt\"=\"" + std::string(self, static_cast<std::size_t>(n)) +
                                           "\"\n\"PromptTimeout\"=dword:0000001e\n"));
  ::setenv(kPromptEnv, log.c_str(), 1);
  const std::size_t before = EngineTrace().size();
  s_checkHep(nullptr, nullptr, nullptr, 0);
  ::unsetenv(kPromptEnv);
  EXPECT_FALSE(fs::exists(log)) << ReadText(log);
  const std::string trace = EngineTrace().substr(before);
  EXPECT_NE(trace.find("IN  -> CheckHEP"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("CheckHEP: "), std::string::npos) << "the services answered: " << trace;
  EXPECT_NE(trace.find("OUT -> CheckHEP"), std::string::npos) << trace;
}

// vexa-regsvr, the program the install step runs: it loads the library named
// and calls its registration, in a process of its own that starts the engine.
TEST_F(Registration, TheRegistrationProgram) {
  auto run = [](const std::string& args) {
    const int st = std::system((std::string("'") + VEXA_REGSVR + "' " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  const std::string config = ConfigText(tmp.str());
  WriteText(reg, config);
  const std::string engine = std::string("'") + VEXA_KERNEL_SO + "'";
  struct Case {
    const char* what;
    std::string args;
    int exit;
  };
  const Case refused[] = {
      {"no library", "", 64},
      {"an unknown switch", "-x " + engine, 64},
      {"a name without a path", "libvexakernel.so", 64},
      {"a library that is not there", tmp / "none.so", 2},
      {"a library without the entry point", std::string("'") + VEXA_CAPI_SO + "'", 2},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.args), c.exit);
    EXPECT_EQ(ReadText(reg), config);
  }

  ASSERT_EQ(run(engine), 0);
  ExpectRegistered({"HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10"});
  EXPECT_EQ(run("-u " + engine), 0);
  EXPECT_EQ(ReadText(reg), config);

  // An engine that does not start (no "AID") registers nothing.
  const std::string bare = "Windows Registry Editor Version 5.00\n";
  WriteText(reg, bare);
  EXPECT_EQ(run(engine), 1);
  EXPECT_EQ(ReadText(reg), bare);
}
