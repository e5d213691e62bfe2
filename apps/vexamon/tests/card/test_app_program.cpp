// The whole monitor program against a virtual card in a private pcscd, on a
// private session bus whose service folder holds the file "-RegServer" wrote:
// a UpDateReader sent with dbus-send starts the monitor on demand and the
// certificate it carries lands in "MY" bound to the card's container, as does
// the one the engine reports after it is written to the card; SIGTERM
// (the session's end) takes the "MY" entries of the listed cards away; and a
// monitor killed with SIGKILL in the middle of its work leaves "PropCert"
// reset, yet a CryptoAPI client of "VEXA_CSP" goes on after the bounded wait.
//
// The engine and the provider read their configuration when they are loaded:
// the program writes its registry first and starts itself again with
// VEXA_REGISTRY naming it. No PIN is involved anywhere here.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cert_maker.h"
#include "session_bus.h"
#include "vexa/certinstall/cert_install.h"
#include "vexa/kernel/objs.h"
#include "vexa/kernel/serialize.h"
#include "vexa/kernel/slots.h"
#include "vexa/platform/named_event.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/widebytes.h"
#include "vexa/services/wincrypt.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

extern char** environ;

namespace {

using Der = std::vector<BYTE>;
using DerSet = std::set<Der>;
using namespace std::chrono_literals;

constexpr const char* kDirVar = "VEXAMON_APP_TEST_DIR";
// How long a provider client waits for "PropCert" (the registry's "PropCertWait").
constexpr auto kPropCertWait = 2000ms;

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> OwnArguments() {
  const std::string all = ReadText("/proc/self/cmdline");
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return args;
}

// Runs before main: in the first start, writes the registry and starts the
// program again with it; in the second, removes the folder at exit.
struct OwnRegistry {
  std::filesystem::path dir;
  OwnRegistry() {
    if (const char* d = std::getenv(kDirVar)) {
      dir = d;
      return;
    }
    char tmpl[] = "/tmp/vexamon_app_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    const std::filesystem::path d = tmpl;
    for (const char* sub : {"trace", "keys", "data", "stores/user", "stores/machine"})
      std::filesystem::create_directories(d / sub);
    ::chmod((d / "keys").c_str(), 0700);
    std::ofstream(d / "registry.reg")
        << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
        << "\"AID\"=hex:a0,00,00,00,00,01,02,03\n"
        << "\"TraceDir\"=\"" << (d / "trace").string() << "\"\n"
        << "\"vexamon\"=dword:00000004\n"
        << "\"PropCertEvent\"=\"" << d.filename().string() << "\"\n"
        << "\"PropCertWait\"=dword:" << std::hex << std::setw(8) << std::setfill('0') << kPropCertWait.count()
        << std::dec << "\n"
        << "\"PropCert\"=hex:01\n"
        << "\"UnInstCert\"=hex:01\n"
        << "\"Prompt\"=\"/bin/false\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Cryptography\\Defaults\\Provider\\VEXA_CSP]\n"
        << "\"Image Path\"=\"" << VEXA_CSP_SO << "\"\n"
        << "\"Type\"=dword:00000001\n";
    // Everything the monitor started by the bus needs comes from the bus's
    // own environment, which is this program's.
    setenv("VEXA_REGISTRY", (d / "registry.reg").c_str(), 1);
    setenv("VEXA_KEYS_DIR", (d / "keys").c_str(), 1);
    setenv("VEXA_CERT_STORE_DIR", (d / "stores/user").c_str(), 1);
    setenv("VEXA_MACHINE_CERT_STORE_DIR", (d / "stores/machine").c_str(), 1);
    setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
    setenv("LC_ALL", "C", 1);
    // No display: the monitor runs as a pure monitor and D-Bus service.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv(kDirVar, d.c_str(), 1);
    std::vector<std::string> args = OwnArguments();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    std::filesystem::remove_all(d);
  }
  ~OwnRegistry() {
    std::error_code ec;
    if (!dir.empty() && std::getenv("VEXAMON_TEST_KEEP") == nullptr) std::filesystem::remove_all(dir, ec);
  }
};
OwnRegistry g_registry;

std::filesystem::path Dir() { return std::getenv(kDirVar) ? std::filesystem::path(std::getenv(kDirVar)) : ""; }

const char kCard[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Program card\"\n"
    "ca \"CN=Program Root,O=Example\"\n"
    "key 1024 both \"Auth key\" subject=\"CN=Anna Bianchi,O=Example\"\n";

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Runs a program (arguments only, this environment) and returns its exit
// status and standard output.
int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ByteArgument(const Der& der) {
  std::string s = "array:byte:";
  char b[8];
  for (std::size_t i = 0; i < der.size(); ++i) {
    std::snprintf(b, sizeof b, "%s0x%02x", i ? "," : "", der[i]);
    s += b;
  }
  return s;
}

DerSet StoreContents(const char* name, bool machine) {
  DerSet out;
  HCERTSTORE s = nullptr;
  if (vexa::certinstall::OpenStore(name, machine, &s) != 0) return out;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c != nullptr; c = CertEnumCertificatesInStore(s, c))
    out.insert(Der(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded));
  CertCloseStore(s, 0);
  return out;
}
DerSet My() { return StoreContents("MY", false); }

struct ProvInfo {
  std::string container, provider;
  DWORD provType = 0, flags = 0, params = 0, keySpec = 0;
};

std::optional<ProvInfo> MyProvInfo(const Der& der) {
  HCERTSTORE s = nullptr;
  if (vexa::certinstall::OpenStore("MY", false, &s) != 0) return std::nullopt;
  std::optional<ProvInfo> out;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(s, c)) {
    if (Der(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) != der) continue;
    DWORD len = 0;
    if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len)) continue;
    std::vector<BYTE> buf(len);
    if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &len)) continue;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    ProvInfo p;
    p.container = vexa::Utf16ToUtf8(info->pwszContainerName).value_or("<bad>");
    p.provider = vexa::Utf16ToUtf8(info->pwszProvName).value_or("<bad>");
    p.provType = info->dwProvType;
    p.flags = info->dwFlags;
    p.params = info->cProvParam;
    p.keySpec = info->dwKeySpec;
    out = p;
  }
  CertCloseStore(s, 0);
  return out;
}

// ---- the engine in this process: writing a certificate to the card ------------------

std::vector<WCHAR> Wide(const Der& b) { return std::vector<WCHAR>(b.begin(), b.end()); }

std::string SlotName(CSlots& s) {
  BSTR name = nullptr;
  if (s.get_SlotName(&name) != 0) return {};
  const std::string n = vexa::BstrToUtf8(name).value_or("");
  SysFreeString(name);
  return n;
}

// The engine slot of a reader (0: none).
DWORD SlotOf(CSlots& s, const std::string& reader) {
  s.put_FindCriteria(CSlots::FIND_ANY_SLOT);
  long index = 0;
  DWORD h = 0;
  while (s.Find(&index, &h) == 0)
    if (SlotName(s) == reader) return h;
  return 0;
}

// Writes a certificate labelled with a container name on the card of the
// reader, as an application binding a new certificate to a card key does.
bool WriteCertificate(const std::string& reader, const Der& der, const std::string& label) {
  CSlots s;
  const DWORD h = SlotOf(s, reader);
  if (h == 0) return false;
  s.put_SlotHandle(h);
  const auto aid = Wide(vexa::vcard::kProfileDefaultAid);
  const auto gdo = Wide(Der{0x00, 0x01});
  s.put_AID(aid.data(), static_cast<long>(aid.size()));
  s.put_GDO(gdo.data(), static_cast<long>(gdo.size()));
  s.put_AttachCriteria(CSlots::ATTACH_BY_AID | CSlots::ATTACH_BY_GDO | CSlots::ATTACH_TOKEN_PRESENT);
  if (s.Attach() != 0) return false;
  CrtX509 c;
  const auto w = Wide(der);
  DWORD obj = 0;
  if (c.Create(w.data(), static_cast<long>(w.size()), h, 1, FALSE, &obj) != 0) return false;
  const std::vector<WCHAR> labelKey = {0x03, 0x00, 0x00, 0x00};  // CKA_LABEL
  const auto l = Wide(Der(label.begin(), label.end()));
  if (c.SetAttribute(labelKey.data(), 4, l.data(), static_cast<long>(l.size())) != 0) return false;
  if (c.Flush() != 0) return false;
  CSerialize save;
  return save.SaveGDO(static_cast<long>(h)) == 0;
}

bool Alive(pid_t pid) {
  // A zombie counts as gone: its state letter in /proc/<pid>/stat is 'Z'.
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

class Program : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(Dir().empty()) << "the program did not restart with its registry";
    // The test bed first: it names the private pcscd in the environment the bus
    // (and so the monitor it starts) inherits.
    s_bed = std::make_unique<vexa::testbed::PcscTestbed>(1);
    s_reader = s_bed->ReaderNames().at(0);
    vexa::vcard::PersoOutputOptions out;
    out.writeFiles = false;
    s_perso = vexa::vcard::PersonaliseCard(s_bed->Dir() + "/card.img", vexa::vcard::ParseProfileText(kCard), out);
    s_card = std::make_unique<vexa::testbed::VirtualCard>(*s_bed, s_reader, s_bed->Dir() + "/card.img");
    // The service file, written by the program itself, where the bus looks.
    ASSERT_EQ(RunProgram({VEXAMON_PROGRAM, "-RegServer"}), 0);
    ASSERT_TRUE(std::filesystem::exists(Dir() / "data/dbus-1/services/Vexamon.CertMonitor.service"));
  }
  static void TearDownTestSuite() {
    s_card.reset();
    s_bed.reset();
  }

  void SetUp() override {
    ASSERT_FALSE(Dir().empty());
    // A fresh bus (started with this environment) per test, and empty stores.
    for (const char* s : {"stores/user", "stores/machine"}) {
      std::filesystem::remove_all(Dir() / s);
      std::filesystem::create_directories(Dir() / s);
    }
    m_bus = std::make_unique<vexa::test::PrivateBus>();
    ASSERT_FALSE(m_bus->address().empty());
    m_busVar = std::make_unique<vexa::test::EnvVar>("DBUS_SESSION_BUS_ADDRESS", m_bus->address().c_str());
  }
  void TearDown() override {
    if (const pid_t pid = MonitorPid(); pid > 0) {
      ::kill(pid, SIGKILL);
      WaitFor([&] { return !Alive(pid); }, 10s);
    }
    m_busVar.reset();
    m_bus.reset();
    // Nothing secret in the monitor's trace: no PIN is ever involved, and the
    // trace says what it did.
    EXPECT_FALSE(ReadText(Dir() / "trace/vexamon.log").empty());
  }

  // The process that owns the monitor's name on the bus (0: none).
  static pid_t MonitorPid() {
    std::string out;
    if (RunProgram({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:Vexamon.CertMonitor"},
            &out) != 0)
      return 0;
    const auto at = out.find("uint32 ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(out.c_str() + at + 7));
  }

  // UpDateReader as a script would send it; the reply's text ("" when none is waited for).
  static int SendUpDateReader(const Der& cert, bool write, bool waitReply, std::string* reply = nullptr) {
    std::vector<std::string> args = {"dbus-send", "--session", "--dest=Vexamon.CertMonitor"};
    if (waitReply) {
      args.push_back("--print-reply");
      args.push_back("--reply-timeout=60000");
    }
    for (const std::string& a : {std::string("/Vexamon/CertMonitor"), std::string("Vexamon.CertMonitor.UpDateReader"),
                                 "string:" + s_reader, std::string("string:Auth key"), ByteArgument(cert),
                                 std::string(write ? "boolean:true" : "boolean:false")})
      args.push_back(a);
    return RunProgram(args, reply);
  }

  // A new certificate for the card's key container (as an application would
  // write it to the card and the engine report it): it certifies the card's
  // own key of "Auth key", issued by a test CA.
  static Der NewCertificate(const std::string& cn) {
    static const vexa::test::Ca issuer = vexa::test::MakeCa("Program Test Issuer");
    const Der& onCard = s_perso.keys.at(0).certificate;
    const unsigned char* p = onCard.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(onCard.size())), X509_free);
    if (!x) throw std::runtime_error("the card's certificate cannot be read");
    vexa::test::CertSpec spec;
    spec.subject = {{"CN", cn}, {"O", "Example"}};
    spec.serial = {0x42, static_cast<uint8_t>(cn.size())};
    spec.key = vexa::test::Key(X509_get_pubkey(x.get()), EVP_PKEY_free);
    spec.issuerDer = issuer.der;
    spec.issuerKey = issuer.key;
    return vexa::test::MakeCert(spec);
  }

  static inline std::unique_ptr<vexa::testbed::PcscTestbed> s_bed;
  static inline std::unique_ptr<vexa::testbed::VirtualCard> s_card;
  static inline std::string s_reader;
  static inline vexa::vcard::PersoResult s_perso;

  std::unique_ptr<vexa::test::PrivateBus> m_bus;
  std::unique_ptr<vexa::test::EnvVar> m_busVar;
};

TEST_F(Program, UpDateReaderStartsTheMonitorOnDemandAndSigtermTakesTheCardsEntriesAway) {
  ASSERT_EQ(MonitorPid(), 0) << "no monitor before the first call";
  const Der added = NewCertificate("Anna Bianchi Nuovo");
  std::string reply;
  ASSERT_EQ(SendUpDateReader(added, true, true, &reply), 0) << reply;
  EXPECT_NE(reply.find("int32 0"), std::string::npos) << reply;
  const pid_t pid = MonitorPid();
  ASSERT_GT(pid, 0) << "the bus started the monitor";

  // The certificate the call carried, and the card's own (the monitor's scan),
  // are in "MY", each bound to the card's container through "VEXA_CSP".
  const Der own = s_perso.keys.at(0).certificate;
  ASSERT_TRUE(WaitFor([&] { return My() == DerSet{own, added}; })) << My().size();
  for (const Der& d : {own, added}) {
    const auto info = MyProvInfo(d);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->container, "Auth key");
    EXPECT_EQ(info->provider, "VEXA_CSP");
    EXPECT_EQ(info->provType, static_cast<DWORD>(PROV_RSA_FULL));
    EXPECT_EQ(info->flags, 0u);
    EXPECT_EQ(info->params, 0u);
    EXPECT_EQ(info->keySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
  }
  // Bad bytes from a caller are refused, nothing is added.
  ASSERT_EQ(SendUpDateReader(Der{0x30, 0x03, 0x02, 0x01}, true, true, &reply), 0) << reply;
  EXPECT_EQ(reply.find("int32 0\n"), std::string::npos) << reply;
  EXPECT_EQ(My(), (DerSet{own, added}));

  // The session ends: the listed card's entries leave "MY"; the program ends.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitFor([&] { return !Alive(pid); }, 30s)) << "the monitor did not end";
  EXPECT_EQ(My(), DerSet{});
  EXPECT_EQ(MonitorPid(), 0);
}

TEST_F(Program, HowTheProgramEndsDecidesWhetherTheCardsEntriesStay) {
  // The session's end (SIGTERM, SIGHUP) takes the listed cards' entries out of
  // "MY"; an interruption (SIGINT) ends the program and leaves them, as the
  // menu's exit does.
  struct Case {
    int sig;
    const char* name;
    bool entriesStay;
  } cases[] = {{SIGTERM, "SIGTERM", false}, {SIGHUP, "SIGHUP", false}, {SIGINT, "SIGINT", true}};
  const Der own = s_perso.keys.at(0).certificate;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* sub : {"stores/user", "stores/machine"}) {
      std::filesystem::remove_all(Dir() / sub);
      std::filesystem::create_directories(Dir() / sub);
    }
    std::string reply;
    ASSERT_EQ(RunProgram({"dbus-send", "--session", "--print-reply", "--reply-timeout=60000",
                          "--dest=Vexamon.CertMonitor", "/Vexamon/CertMonitor", "Vexamon.CertMonitor.AddReader",
                          "string:" + s_reader},
                         &reply),
              0)
        << reply;
    const pid_t pid = MonitorPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return My() == DerSet{own}; })) << My().size();
    ASSERT_EQ(::kill(pid, c.sig), 0);
    ASSERT_TRUE(WaitFor([&] { return !Alive(pid); }, 30s)) << "the monitor did not end";
    EXPECT_EQ(My(), c.entriesStay ? DerSet{own} : DerSet{});
    ASSERT_TRUE(WaitFor([&] { return MonitorPid() == 0; }, 10s)) << "the name stays owned";
  }
}

TEST_F(Program, TheEnginesNoticeOfACertificateWrittenToTheCardFilesIt) {
  // The monitor, started on demand; its first scan lists the card. (The call's
  // own result is not asked: right after the start the card may still be
  // opening and the scan lists it anyway.)
  std::string reply;
  ASSERT_EQ(RunProgram({"dbus-send", "--session", "--print-reply", "--reply-timeout=60000",
                        "--dest=Vexamon.CertMonitor", "/Vexamon/CertMonitor", "Vexamon.CertMonitor.InsertReader",
                        "string:" + s_reader},
                       &reply),
            0)
      << reply;
  ASSERT_GT(MonitorPid(), 0);
  const Der own = s_perso.keys.at(0).certificate;
  ASSERT_TRUE(WaitFor([&] { return My() == DerSet{own}; })) << My().size();

  // An application writes a new certificate for the card's key: the engine
  // tells the monitor, which files it in "MY" bound to the container it was
  // written for.
  CSlots slots;
  ASSERT_EQ(slots.LoadSlots(0), 0);
  const Der written = NewCertificate("Anna Bianchi Rinnovo");
  ASSERT_TRUE(WriteCertificate(s_reader, written, "Auth key"));
  ASSERT_TRUE(WaitFor([&] { return My() == DerSet{own, written}; })) << My().size();
  const auto info = MyProvInfo(written);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->container, "Auth key");
  EXPECT_EQ(info->provider, "VEXA_CSP");
  EXPECT_EQ(info->keySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
  slots.UnloadSlots();
}

TEST_F(Program, TheEnginesNoticeStartsAMonitorThatIsNotRunningAndReachesIt) {
  // No monitor runs. The engine's notice after a certificate is written has
  // the bus start one, and the notice itself is served by it (the monitor's
  // trace shows the call), not only the first scan that the start brings.
  ASSERT_EQ(MonitorPid(), 0);
  const auto trace = Dir() / "trace/vexamon.log";
  const std::size_t before = ReadText(trace).size();
  CSlots slots;
  ASSERT_EQ(slots.LoadSlots(0), 0);
  const Der written = NewCertificate("Anna Bianchi Avvio");
  ASSERT_TRUE(WriteCertificate(s_reader, written, "Auth key"));
  slots.UnloadSlots();
  ASSERT_TRUE(WaitFor([&] { return MonitorPid() > 0; })) << "the notice did not start the monitor";
  ASSERT_TRUE(WaitFor([&] {
    const std::string t = ReadText(trace);
    return t.size() > before && t.find("D-Bus UpDateReader", before) != std::string::npos;
  })) << "the notice never reached the monitor";
  ASSERT_TRUE(WaitFor([&] { return My().count(written) == 1; })) << My().size();
  const auto info = MyProvInfo(written);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->container, "Auth key");
}

TEST_F(Program, AMonitorKilledMidWorkLeavesAProviderClientWaitingOnlyTheBoundedTime) {
  vexa::NamedEvent propCert;
  ASSERT_EQ(propCert.Create(Dir().filename().c_str(), true, true), 0);
  // Calls that start the monitor and set it to work: each waits a second,
  // then files the certificate with "PropCert" reset for the few milliseconds
  // the work takes. The sender stays connected meanwhile (a sender gone before
  // the activation ends may have its call dropped), on its own thread, and
  // sends again until the test has caught the monitor at work.
  std::atomic<bool> caught{false};
  std::thread sender([&caught, cert = NewCertificate("Killed Mid Copy")] {
    for (int i = 0; i < 20 && !caught; ++i) SendUpDateReader(cert, true, true);
  });
  struct Join {
    std::thread& t;
    std::atomic<bool>& stop;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{sender, caught};
  ASSERT_TRUE(WaitFor([&] { return MonitorPid() > 0; }));
  const pid_t pid = MonitorPid();
  // Watched closely: the window is short.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (propCert.IsSignalled() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  caught = true;  // before the kill: no further call may start a new monitor
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_FALSE(propCert.IsSignalled()) << "the monitor never got to work";
  ASSERT_TRUE(WaitFor([&] { return !Alive(pid); }, 10s));
  ASSERT_FALSE(propCert.IsSignalled()) << "nobody set \"PropCert\" again";

  // A CryptoAPI client of the card's provider: it waits for "PropCert" no
  // longer than the configured bound, then goes on and works.
  const auto t0 = std::chrono::steady_clock::now();
  HCRYPTPROV prov = 0;
  const std::string container = "\\\\.\\" + s_reader + "\\Auth key";
  const BOOL ok = CryptAcquireContextA(&prov, container.c_str(), "VEXA_CSP", PROV_RSA_FULL, CRYPT_SILENT);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(ok) << std::hex << GetLastError();
  EXPECT_GE(took, kPropCertWait - 200ms);
  EXPECT_LT(took, kPropCertWait + 15s);
  if (ok) {
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key)) << std::hex << GetLastError();
    if (key != 0) CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
  }
  propCert.Set();
}

}  // namespace
