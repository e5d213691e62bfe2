// The certificate monitor's engine on virtual cards in a private pcscd: card
// insertion and removal seen by the watch thread and their effect on the
// user's "MY" and "CA" and the machine's "ROOT" (store folders in temporary
// directories), the registry values "PropCert" and "UnInstCert" on and off,
// two cards in two readers, a card listed twice, the update procedure and its
// refusal of bad certificate bytes, the session end, the "PropCert" handshake
// and the animation around every procedure, the provider contexts released
// with a card's record, concurrent callers, and the whole path a CryptoAPI
// client takes: the certificate the monitor stored, its key-provider
// information, "VEXA_CSP", a signature after the scripted PIN, verified by
// OpenSSL.
//
// The engine and the provider read their configuration when they are loaded:
// the program writes its registry first and starts itself again with
// VEXA_REGISTRY naming it. The same program is the PIN dialog: the registry
// names it as "Prompt", and started as `<program> --fd 3` it answers from a
// script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cert_maker.h"
#include "cert_monitor.h"
#include "vexa/certinstall/cert_install.h"
#include "vexa/kernel/objs.h"
#include "vexa/kernel/serialize.h"
#include "vexa/kernel/slots.h"
#include "vexa/platform/hex.h"
#include "vexa/platform/named_event.h"
#include "vexa/platform/prompt.h"
#include "vexa/platform/registry.h"
#include "vexa/platform/shared_segment.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/widebytes.h"
#include "vexa/services/wincrypt.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"
#include "vexa/vexamodule/certificates.h"
// The certificate header names CryptoAPI's encoding constants as OpenSSL names
// its types; this test uses the OpenSSL types.
#undef X509_NAME
#undef X509_EXTENSIONS

namespace {

using Der = std::vector<BYTE>;
using DerSet = std::set<Der>;
using namespace std::chrono_literals;

constexpr const char* kDirVar = "VEXAMON_TEST_DIR";
const char kPin[] = "12345678";

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void AppendLine(const std::filesystem::path& p, const std::string& line) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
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

// ---- the scripted PIN dialog ----------------------------------------------------------
// dir/answers: one line per PIN request, taken in order across every start of
// the program ("pin TEXT" or "cancel"); a request with no line left is
// cancelled; message boxes get their default answer. dir/log gets
// "pin checked=N" or "box <text>" per request; no PIN is written there.
[[noreturn]] void ServePrompt(const std::filesystem::path& dir) {
  namespace wire = vexa::promptwire;
  for (;;) {
    vexa::SecureBytes body;
    if (wire::ReadFrame(wire::kChildFd, body, -1) != wire::ReadResult::Ok) ::_exit(0);
    if (!body.empty() && body[0] == wire::kBoxRequest) {
      vexa::MessageBoxRequest req;
      if (!wire::DecodeBoxRequest(body, req)) ::_exit(2);
      AppendLine(dir / "log", "box " + req.text);
      const vexa::PromptAnswer a =
          req.buttons == vexa::PromptButtons::Ok ? vexa::PromptAnswer::Ok : vexa::PromptAnswer::Cancel;
      if (!wire::WriteFrame(wire::kChildFd, wire::EncodeBoxAnswer(a))) ::_exit(3);
      continue;
    }
    vexa::PinRequest req;
    if (!wire::DecodePinRequest(body, req)) ::_exit(2);
    AppendLine(dir / "log", std::string("pin checked=") + (req.unblockChecked ? "1" : "0"));
    const auto script = Lines(dir / "answers");
    std::size_t pos = static_cast<std::size_t>(std::atoi(ReadText(dir / "pos").c_str()));
    vexa::PinAnswer a;
    a.unblock = req.unblockChecked;
    if (pos < script.size()) {
      const std::string& line = script[pos];
      std::ofstream(dir / "pos", std::ios::trunc) << ++pos;
      if (line.rfind("pin ", 0) == 0) {
        a.entered = true;
        a.pin.assign(line.begin() + 4, line.end());
      }
    }
    if (!wire::WriteFrame(wire::kChildFd, wire::EncodePinAnswer(a))) ::_exit(3);
  }
}

// Runs before main: the PIN dialog when started as one; in the first start,
// writes the registry and starts the program again with it; in the second,
// removes the folder at exit.
struct OwnRegistry {
  std::filesystem::path dir;
  OwnRegistry() {
    if (const char* d = std::getenv(kDirVar)) {
      const auto args = OwnArguments();
      if (args.size() == 3 && args[1] == "--fd" && args[2] == "3" && ::fcntl(3, F_GETFD) != -1)
        ServePrompt(std::filesystem::path(d) / "prompt");
      dir = d;
      return;
    }
    char tmpl[] = "/tmp/vexamon_test_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;  // the tests then fail on the unstarted engine
    const std::filesystem::path d = tmpl;
    for (const char* sub : {"prompt", "trace", "keys", "stores"}) std::filesystem::create_directories(d / sub);
    ::chmod((d / "keys").c_str(), 0700);
    std::ofstream(d / "registry.reg")
        << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
        << "\"AID\"=hex:a0,00,00,00,00,01,02,03\n"
        << "\"TraceDir\"=\"" << (d / "trace").string() << "\"\n"
        << "\"VexaCSP\"=dword:00000004\n"
        << "\"vexakernel\"=dword:00000004\n"
        << "\"vexamon\"=dword:00000004\n"
        << "\"PropCertEvent\"=\"" << d.filename().string() << "\"\n"
        << "\"PropCertWait\"=dword:000003e8\n"
        << "\"PropCert\"=hex:01\n"
        << "\"UnInstCert\"=hex:01\n"
        << "\"Prompt\"=\"" << std::filesystem::read_symlink("/proc/self/exe").string() << "\"\n"
        << "\"PromptTimeout\"=dword:0000001e\n\n"
        << "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Cryptography\\Defaults\\Provider\\VEXA_CSP]\n"
        << "\"Image Path\"=\"" << VEXA_CSP_SO << "\"\n"
        << "\"Type\"=dword:00000001\n";
    setenv("VEXA_REGISTRY", (d / "registry.reg").c_str(), 1);
    setenv("VEXA_KEYS_DIR", (d / "keys").c_str(), 1);
    setenv(kDirVar, d.c_str(), 1);
    // The engine tells the monitor of certificates it writes over the session
    // bus: this program has none.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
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

// ---- the cards ------------------------------------------------------------------------

// Card A: two keys issued by a CA whose certificate is on the card too (a
// root), and, written by the engine at the start, a CA certificate without key.
// Card B, in another reader: one key.
const char kCardA[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Card A\"\n"
    "ca \"CN=Monitor Root,O=Example\"\n"
    "ca-on-card yes\n"
    "key 1024 both \"Auth key\" subject=\"CN=Anna Bianchi,O=Example\"\n"
    "key 1024 sign \"Sign key\" subject=\"CN=Anna Bianchi Firma,O=Example\"\n";
const char kCardB[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Card B\"\n"
    "serial 0A0B0C0D0E0F\n"
    "key 1024 both \"B key\" subject=\"CN=Bruno Verdi,O=Example\"\n";
const char kSubCaLabel[] = "Monitor Sub CA";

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

// The UID of the card in a reader as the monitor writes it.
std::string UidOf(const std::string& reader) {
  CSlots s;
  const DWORD h = SlotOf(s, reader);
  if (h == 0) return {};
  s.put_AttachCriteria(CSlots::ATTACH_TOKEN_PRESENT);
  if (s.Attach() != 0) return {};
  long len = 0;
  BSTR uid = nullptr;
  if (s.get_UID(&len, &uid) != 0) return {};
  const auto bytes = vexa::WideToBytes(uid, len);
  SysFreeString(uid);
  return bytes ? vexa::HexEncode(*bytes, vexa::HexCase::kUpper) : std::string();
}

// Writes a certificate without key on the card of the reader, labelled.
bool WriteKeylessCertificate(const std::string& reader, const Der& der, const std::string& label) {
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
  // The directory goes to the card now (else at the slot list's release).
  CSerialize save;
  return save.SaveGDO(static_cast<long>(h)) == 0;
}

// ---- the stores -------------------------------------------------------------------------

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
DerSet Ca() { return StoreContents("CA", false); }
DerSet Root() { return StoreContents("ROOT", true); }

struct ProvInfo {
  std::string container, provider;
  DWORD provType = 0, flags = 0, params = 0, keySpec = 0;
  bool operator==(const ProvInfo&) const = default;
};
std::ostream& operator<<(std::ostream& o, const ProvInfo& i) {
  return o << "{" << i.container << ", " << i.provider << ", " << i.provType << ", " << i.flags << ", " << i.params
           << ", " << i.keySpec << "}";
}

// The key-provider information of a certificate of "MY", as another process
// reads it from the store.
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

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The provider contexts open in this user's processes (the provider's shared count).
class ContextsOpen {
 public:
  ContextsOpen() {
    const std::string name = "VexaCSP_contexts_" + Dir().filename().string();
    seg_.Open(vexa::detail::PosixObjectName(name, ::getuid()), sizeof(std::uint32_t), [](std::span<BYTE>) {});
  }
  std::uint32_t operator()() const {
    if (!seg_.IsOpen()) return 0xFFFFFFFF;
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(seg_.Bytes().data())).load();
  }

 private:
  mutable vexa::detail::SharedSegment seg_;
};

// ---- the fixture ----------------------------------------------------------------------

class Monitor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(Dir().empty()) << "the program did not restart with its registry";
    s_bed = std::make_unique<vexa::testbed::PcscTestbed>(2);
    const auto readers = s_bed->ReaderNames();
    ASSERT_EQ(readers.size(), 4u);
    s_readerA = readers.at(0);
    s_readerB = readers.at(2);
    vexa::vcard::PersoOutputOptions out;
    out.writeFiles = false;
    s_persoA = vexa::vcard::PersonaliseCard(s_bed->Dir() + "/a.img", vexa::vcard::ParseProfileText(kCardA), out);
    s_persoB = vexa::vcard::PersonaliseCard(s_bed->Dir() + "/b.img", vexa::vcard::ParseProfileText(kCardB), out);
    s_cardA = std::make_unique<vexa::testbed::VirtualCard>(*s_bed, s_readerA, s_bed->Dir() + "/a.img");
    s_cardB = std::make_unique<vexa::testbed::VirtualCard>(*s_bed, s_readerB, s_bed->Dir() + "/b.img");
    // The slot list stays loaded for the whole suite (each monitor loads and
    // unloads its own on top).
    s_slots = std::make_unique<CSlots>();
    ASSERT_EQ(s_slots->LoadSlots(0), 0);
    // A CA certificate without key on card A (a CA issued by the card's root).
    vexa::test::CertSpec spec;
    spec.subject = {{"CN", "Monitor Sub CA"}, {"O", "Example"}};
    // Longer than the 2,024 bytes a keyless certificate was once read into: a
    // private extension holds a long text (a UTF8String of 2,400 bytes).
    std::string note = "\x0C\x82\x09\x60";
    note.append(2400, 'n');
    spec.extensions = {{"basicConstraints", "critical,CA:TRUE"},
                       {"keyUsage", "critical,keyCertSign,cRLSign"},
                       {"1.3.6.1.4.1.99999.7", note}};
    const vexa::test::Ca issuer = vexa::test::MakeCa("Monitor Issuing Root");
    spec.issuerDer = issuer.der;
    spec.issuerKey = issuer.key;
    s_subCa = vexa::test::MakeCert(spec);
    ASSERT_GT(s_subCa.size(), 2400u);
    ASSERT_TRUE(WaitFor([] { return !UidOf(s_readerA).empty() && !UidOf(s_readerB).empty(); }));
    ASSERT_TRUE(WriteKeylessCertificate(s_readerA, s_subCa, kSubCaLabel));
    s_uidA = UidOf(s_readerA);
    s_uidB = UidOf(s_readerB);
    ASSERT_NE(s_uidA, s_uidB);
  }
  static void TearDownTestSuite() {
    if (s_slots) s_slots->UnloadSlots();
    s_slots.reset();
    s_cardA.reset();
    s_cardB.reset();
    s_bed.reset();
  }

  void SetUp() override {
    ASSERT_FALSE(Dir().empty());
    static int n = 0;
    stores_ = Dir() / "stores" / std::to_string(++n);
    std::filesystem::create_directories(stores_ / "user");
    std::filesystem::create_directories(stores_ / "machine");
    ::setenv("VEXA_CERT_STORE_DIR", (stores_ / "user").c_str(), 1);
    ::setenv("VEXA_MACHINE_CERT_STORE_DIR", (stores_ / "machine").c_str(), 1);
    Settings(true, true);
    propCert_.Create(Dir().filename().c_str(), true, true);
  }
  void TearDown() override {
    monitor_.reset();
    EXPECT_EQ(starts_.load(), stops_.load()) << "every animation start is followed by a stop";
    EXPECT_EQ(startsWhileSet_.load(), 0) << "the animation ran while \"PropCert\" was set";
    EXPECT_TRUE(propCert_.IsSignalled()) << "\"PropCert\" is set when the monitor is idle";
    // Cards back in for the next test.
    if (!aIn_) s_cardA->Insert();
    if (!bIn_) s_cardB->Insert();
    // No PIN in any trace.
    for (const auto& e : std::filesystem::directory_iterator(Dir() / "trace")) {
      const std::string text = ReadText(e.path());
      for (const char* secret : {kPin, "3132333435363738"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << e.path();
    }
  }

  static void Settings(bool propCert, bool unInstCert) {
    const BYTE on = 1, off = 0;
    ASSERT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "PropCert", REG_BINARY, propCert ? &on : &off, 1), 0);
    ASSERT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "UnInstCert", REG_BINARY, unInstCert ? &on : &off, 1),
              0);
  }

  vexamon::CertMonitor& Start(bool watch = true) {
    vexamon::MonitorHooks hooks;
    hooks.animationStart = [this] {
      ++starts_;
      if (propCert_.IsSignalled()) ++startsWhileSet_;
    };
    hooks.animationStop = [this] { ++stops_; };
    monitor_ = std::make_unique<vexamon::CertMonitor>(std::move(hooks));
    if (watch) monitor_->StartWatch();
    return *monitor_;
  }
  // Waits until the watch thread has scanned after now and is idle.
  bool Settled(std::size_t after) {
    return WaitFor([&] { return monitor_->Scans() > after && !monitor_->Busy(); });
  }

  void RemoveA() {
    s_cardA->Remove();
    aIn_ = false;
  }
  void InsertA() {
    s_cardA->Insert();
    aIn_ = true;
  }
  void RemoveB() {
    s_cardB->Remove();
    bIn_ = false;
  }

  static DerSet KeyedA() { return {s_persoA.keys.at(0).certificate, s_persoA.keys.at(1).certificate}; }
  static DerSet KeyedB() { return {s_persoB.keys.at(0).certificate}; }
  static DerSet Both() {
    DerSet all = KeyedA();
    all.insert(s_persoB.keys.at(0).certificate);
    return all;
  }

  static inline std::unique_ptr<vexa::testbed::PcscTestbed> s_bed;
  static inline std::unique_ptr<vexa::testbed::VirtualCard> s_cardA, s_cardB;
  static inline std::unique_ptr<CSlots> s_slots;
  static inline std::string s_readerA, s_readerB, s_uidA, s_uidB;
  static inline vexa::vcard::PersoResult s_persoA, s_persoB;
  static inline Der s_subCa;

  std::filesystem::path stores_;
  vexa::NamedEvent propCert_;
  std::unique_ptr<vexamon::CertMonitor> monitor_;
  std::atomic<int> starts_{0}, stops_{0}, startsWhileSet_{0};
  bool aIn_ = true, bIn_ = true;
};

// ---- insertion and removal through the watch thread ----------------------------------

TEST_F(Monitor, InsertionFilesEachCertificateInItsStoreAndRemovalTakesOnlyMyEntries) {
  auto& m = Start();
  ASSERT_TRUE(WaitFor([] { return My() == Both(); })) << My().size();
  EXPECT_TRUE(Settled(0));
  EXPECT_EQ(m.PresentCards(), 2u);
  EXPECT_EQ(Ca(), DerSet{s_subCa});
  EXPECT_EQ(Root(), DerSet{s_persoA.caCertificate});
  // Each "MY" certificate bound to its container with the key spec the card
  // reports: a key for both uses is an exchange key, a signing key a signature key.
  struct Case {
    Der der;
    ProvInfo info;
  };
  const Case cases[] = {
      {s_persoA.keys.at(0).certificate, {"Auth key", "VEXA_CSP", PROV_RSA_FULL, 0, 0, AT_KEYEXCHANGE}},
      {s_persoA.keys.at(1).certificate, {"Sign key", "VEXA_CSP", PROV_RSA_FULL, 0, 0, AT_SIGNATURE}},
      {s_persoB.keys.at(0).certificate, {"B key", "VEXA_CSP", PROV_RSA_FULL, 0, 0, AT_KEYEXCHANGE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info.container);
    const auto info = MyProvInfo(c.der);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, c.info);
  }
  // Two cards in two readers: removing one removes only its certificates.
  RemoveB();
  ASSERT_TRUE(WaitFor([] { return My() == KeyedA(); })) << My().size();
  RemoveA();
  ASSERT_TRUE(WaitFor([] { return My().empty(); })) << My().size();
  EXPECT_TRUE(WaitFor([&] { return m.PresentCards() == 0; }));
  // The authority certificates stay.
  EXPECT_EQ(Ca(), DerSet{s_subCa});
  EXPECT_EQ(Root(), DerSet{s_persoA.caCertificate});
  // Put back, the card is copied again.
  InsertA();
  ASSERT_TRUE(WaitFor([] { return My() == KeyedA(); })) << My().size();
  const auto t0 = std::chrono::steady_clock::now();
  m.StopWatch();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(Monitor, RegistryValuesOffWriteNothingOrRemoveNothing) {
  struct Case {
    const char* what;
    bool propCert, unInstCert;
    bool copies, removes;
  };
  const Case cases[] = {
      {"both off", false, false, false, false},
      {"copy only", true, false, true, false},
      {"remove only", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh stores for each case.
    const auto sub = stores_ / c.what;
    std::filesystem::create_directories(sub / "user");
    std::filesystem::create_directories(sub / "machine");
    ::setenv("VEXA_CERT_STORE_DIR", (sub / "user").c_str(), 1);
    ::setenv("VEXA_MACHINE_CERT_STORE_DIR", (sub / "machine").c_str(), 1);
    Settings(c.propCert, c.unInstCert);
    auto& m = Start();
    EXPECT_EQ(m.PropCertEnabled(), c.propCert);
    EXPECT_EQ(m.UnInstCertEnabled(), c.unInstCert);
    ASSERT_TRUE(Settled(0));
    EXPECT_EQ(m.PresentCards(), 2u);
    EXPECT_EQ(My(), c.copies ? Both() : DerSet{});
    EXPECT_EQ(Ca(), c.copies ? DerSet{s_subCa} : DerSet{});
    EXPECT_EQ(Root(), c.copies ? DerSet{s_persoA.caCertificate} : DerSet{});
    const std::size_t before = m.Scans();
    RemoveA();
    ASSERT_TRUE(WaitFor([&] { return m.PresentCards() == 1u; }));
    ASSERT_TRUE(Settled(before));
    EXPECT_EQ(My(), c.copies ? (c.removes ? KeyedB() : Both()) : DerSet{});
    // Interface calls follow the same values.
    EXPECT_EQ(m.DelReader(s_readerB), c.unInstCert ? S_FALSE : S_OK);
    EXPECT_EQ(m.AddReader(s_readerB), S_OK);
    EXPECT_EQ(My(), c.copies ? Both() : DerSet{});
    monitor_.reset();
    InsertA();
  }
}

TEST_F(Monitor, ACardAlreadyListedIsCopiedOnce) {
  auto& m = Start(false);
  ASSERT_EQ(m.InsertReader(s_readerA), S_OK);
  ASSERT_EQ(My(), KeyedA());
  // Emptied behind the monitor's back: a second insertion of the same card
  // copies nothing again.
  HCERTSTORE s = nullptr;
  ASSERT_EQ(vexa::certinstall::OpenStore("MY", false, &s), 0u);
  while (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr)) ASSERT_TRUE(CertDeleteCertificateFromStore(c));
  CertCloseStore(s, 0);
  const int before = starts_.load();
  EXPECT_EQ(m.InsertReader(s_readerA), S_OK);
  EXPECT_EQ(m.Add(s_uidA, s_readerA), S_OK);
  EXPECT_EQ(m.AddReader(s_readerA), S_OK);
  EXPECT_TRUE(My().empty());
  EXPECT_GT(starts_.load(), before);
  EXPECT_EQ(starts_.load(), stops_.load());
  // Delete drops the record: the card is then copied again.
  EXPECT_EQ(m.Delete(s_uidA), S_OK);
  EXPECT_EQ(m.Delete(s_uidA), S_FALSE);
  EXPECT_EQ(m.InsertReader(s_readerA), S_OK);
  EXPECT_EQ(My(), KeyedA());
  // The watch thread finds it listed as well.
  m.StartWatch();
  ASSERT_TRUE(Settled(0));
  EXPECT_EQ(My(), Both());
}

// A UID a caller writes in lowercase names the same card as the engine's
// uppercase one: one record, found by either spelling.
TEST_F(Monitor, AUidInEitherCaseNamesTheSameCard) {
  auto& m = Start(false);
  std::string lower = s_uidB;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_NE(lower, s_uidB) << "the card's UID has letters";
  struct Case {
    const char* what;
    std::string addAs, updateAs, deleteAs;
  } cases[] = {
      {"added lowercase, removed uppercase", lower, s_uidB, s_uidB},
      {"added uppercase, removed lowercase", s_uidB, lower, lower},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(m.Add(c.addAs, s_readerB), S_OK);
    EXPECT_EQ(m.InsertReader(s_readerB), S_OK);  // already listed: copied once
    EXPECT_EQ(My(), KeyedB());
    // Found by the other spelling (S_FALSE would be a card not listed).
    EXPECT_EQ(m.UpDate(c.updateAs, "B key", s_persoB.keys.at(0).certificate, true), S_OK);
    EXPECT_EQ(My(), KeyedB());
    EXPECT_EQ(m.Delete(c.deleteAs), S_OK);
    EXPECT_TRUE(My().empty());
    EXPECT_EQ(m.Delete(s_uidB), S_FALSE);
    EXPECT_EQ(m.Delete(lower), S_FALSE);
  }
}

// The card pulled out at each READ BINARY in turn while it is being copied:
// whatever was added to "MY" before the failure is listed with the card, so the
// session end (which deletes the listed cards' certificates) leaves "MY" empty.
TEST_F(Monitor, CertificatesAddedBeforeAFailureAreRecorded) {
  auto& m = Start(false);
  int partial = 0;
  bool whole = false;
  for (unsigned nth = 1; nth <= 40 && !whole; ++nth) {
    SCOPED_TRACE(nth);
    RemoveA();
    s_cardA->InsertPullingOutOn(0xB0, nth);
    aIn_ = true;
    const long rc = m.InsertReader(s_readerA);
    const DerSet after = My();
    whole = rc == S_OK && after == KeyedA();
    // Part-way: the card went after some of its certificates were added
    // (the walk fails, or goes on past certificates it can no longer read).
    if (!after.empty() && after != KeyedA()) ++partial;
    m.SessionEnd(false, false);
    EXPECT_TRUE(My().empty()) << "certificates left in \"MY\" without a record (" << after.size() << " added)";
    EXPECT_FALSE(m.Busy());
  }
  EXPECT_TRUE(whole) << "the copy never completed";
  EXPECT_GT(partial, 0) << "no copy failed part-way";
  RemoveA();
  InsertA();
}

TEST_F(Monitor, InterfaceArgumentsAreChecked) {
  auto& m = Start(false);
  const Der good = s_persoA.keys.at(0).certificate;
  EXPECT_EQ(m.Add("", s_readerA), E_INVALIDARG);
  EXPECT_EQ(m.Add(s_uidA, ""), E_INVALIDARG);
  EXPECT_EQ(m.Delete(""), E_INVALIDARG);
  EXPECT_EQ(m.UpDate("", "Auth key", good, true), E_INVALIDARG);
  EXPECT_EQ(m.UpDate(s_uidA, "", good, true), E_INVALIDARG);
  EXPECT_EQ(m.UpDateReader("", "Auth key", good, true), E_INVALIDARG);
  EXPECT_EQ(m.InsertReader("No such reader"), E_FAIL);
  EXPECT_EQ(m.InsertReader(s_readerA + "x"), E_FAIL);
  EXPECT_EQ(m.DelReader("No such reader"), S_FALSE);
  EXPECT_TRUE(My().empty());
}

// ---- the update procedure ------------------------------------------------------------

TEST_F(Monitor, UpdateAddsAndDeletesOneCertificate) {
  auto& m = Start(false);
  ASSERT_EQ(m.InsertReader(s_readerA), S_OK);
  const Der auth = s_persoA.keys.at(0).certificate;
  const Der sign = s_persoA.keys.at(1).certificate;
  // Deleted through the reader (the engine's notice before it destroys a certificate).
  EXPECT_EQ(m.UpDateReader(s_readerA, "Auth key", auth, false), S_OK);
  EXPECT_EQ(My(), DerSet{sign});
  // Written back: bound to its container with the key spec the card reports.
  EXPECT_EQ(m.UpDateReader(s_readerA, "Auth key", auth, true), S_OK);
  EXPECT_EQ(My(), KeyedA());
  EXPECT_EQ(MyProvInfo(auth), (ProvInfo{"Auth key", "VEXA_CSP", PROV_RSA_FULL, 0, 0, AT_KEYEXCHANGE}));
  EXPECT_EQ(m.UpDate(s_uidA, "Sign key", sign, false), S_OK);
  EXPECT_EQ(My(), DerSet{auth});
  EXPECT_EQ(m.UpDate(s_uidA, "Sign key", sign, true), S_OK);
  EXPECT_EQ(MyProvInfo(sign), (ProvInfo{"Sign key", "VEXA_CSP", PROV_RSA_FULL, 0, 0, AT_SIGNATURE}));
  // A CA or root certificate is never deleted.
  EXPECT_EQ(m.UpDate(s_uidA, kSubCaLabel, s_subCa, false), S_OK);
  EXPECT_EQ(m.UpDate(s_uidA, "Root", s_persoA.caCertificate, false), S_OK);
  EXPECT_EQ(Ca(), DerSet{s_subCa});
  EXPECT_EQ(Root(), DerSet{s_persoA.caCertificate});
  // A card that is not listed.
  EXPECT_EQ(m.UpDate(s_uidB, "B key", s_persoB.keys.at(0).certificate, true), S_FALSE);
  EXPECT_EQ(m.UpDateReader(s_readerB, "B key", s_persoB.keys.at(0).certificate, true), S_FALSE);
  EXPECT_EQ(My(), KeyedA());
  // The record follows: removing the card deletes what the updates added.
  EXPECT_EQ(m.Delete(s_uidA), S_OK);
  EXPECT_TRUE(My().empty());
}

// A caller's certificate is filed only as far as the card bears it out: a
// keyed one must certify the key of a container on the card, an authority one
// must be on the card under that name. Refused: E_INVALIDARG, nothing written.
TEST_F(Monitor, UpdateRefusesCertificatesTheCardDoesNotBearOut) {
  auto& m = Start(false);
  ASSERT_EQ(m.InsertReader(s_readerA), S_OK);
  const DerSet my = My(), ca = Ca(), root = Root();
  ASSERT_EQ(my, KeyedA());

  // Certificates of the card's "Auth key" key issued anew (as an application
  // would renew one), of another key, and authority certificates not on the card.
  auto publicKeyOf = [](const Der& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    return vexa::test::Key(x ? X509_get_pubkey(x.get()) : nullptr, EVP_PKEY_free);
  };
  const vexa::test::Ca issuer = vexa::test::MakeCa("Update Test Issuer");
  auto issued = [&](const std::string& cn, vexa::test::Key key, bool isCa) {
    vexa::test::CertSpec spec;
    spec.subject = {{"CN", cn}, {"O", "Example"}};
    spec.key = std::move(key);
    spec.issuerDer = issuer.der;
    spec.issuerKey = issuer.key;
    if (isCa) spec.extensions = {{"basicConstraints", "critical,CA:TRUE"}, {"keyUsage", "critical,keyCertSign"}};
    return vexa::test::MakeCert(spec);
  };
  const Der authKeyRenewed = issued("Auth Renewed", publicKeyOf(s_persoA.keys.at(0).certificate), false);
  ASSERT_TRUE(publicKeyOf(s_persoA.keys.at(0).certificate));
  const Der otherKey = issued("Other Key", vexa::test::RsaKey(1024, true), false);
  const Der caNotOnCard = issued("Sub CA Not On Card", vexa::test::RsaKey(1024, true), true);
  const Der rootNotOnCard = vexa::test::MakeCa("Root Not On Card").der;

  struct Case {
    const char* name;
    std::string container;
    Der der;
  } refused[] = {
      {"a container that is not on the card", "No such key", authKeyRenewed},
      {"a certificate of another key", "Auth key", otherKey},
      {"the card's signature certificate for the other container", "Auth key", s_persoA.keys.at(1).certificate},
      {"card B's certificate for card A's container", "Auth key", s_persoB.keys.at(0).certificate},
      {"a CA certificate not on the card", kSubCaLabel, caNotOnCard},
      {"a CA certificate under a name the card does not have", "Other CA", caNotOnCard},
      {"a self-signed root not on the card", "Root", rootNotOnCard},
      {"the card's CA certificate under another name", "Some name", s_subCa},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.UpDate(s_uidA, c.container, c.der, true), E_INVALIDARG);
    EXPECT_EQ(m.UpDateReader(s_readerA, c.container, c.der, true), E_INVALIDARG);
    EXPECT_EQ(My(), my);
    EXPECT_EQ(Ca(), ca);
    EXPECT_EQ(Root(), root);
  }

  // Borne out: a new certificate of the card's key, bound to its container;
  // the card's own CA certificate, under its name.
  EXPECT_EQ(m.UpDate(s_uidA, "Auth key", authKeyRenewed, true), S_OK);
  EXPECT_EQ(MyProvInfo(authKeyRenewed), (ProvInfo{"Auth key", "VEXA_CSP", PROV_RSA_FULL, 0, 0, AT_KEYEXCHANGE}));
  EXPECT_EQ(m.UpDate(s_uidA, kSubCaLabel, s_subCa, true), S_OK);
  EXPECT_EQ(Ca(), DerSet{s_subCa});
  DerSet expected = my;
  expected.insert(authKeyRenewed);
  EXPECT_EQ(My(), expected);
  // The record follows: removing the card deletes what the update added.
  EXPECT_EQ(m.Delete(s_uidA), S_OK);
  EXPECT_TRUE(My().empty());
}

TEST_F(Monitor, UpdateFollowsTheRegistryValues) {
  const Der auth = s_persoA.keys.at(0).certificate;
  Settings(true, false);
  {
    auto& m = Start(false);
    ASSERT_EQ(m.InsertReader(s_readerA), S_OK);
    EXPECT_EQ(m.UpDate(s_uidA, "Auth key", auth, false), S_OK);
    EXPECT_EQ(m.DelReader(s_readerA), S_OK);
    EXPECT_EQ(My(), KeyedA()) << "nothing removed with \"UnInstCert\" off";
  }
  monitor_.reset();
  Settings(false, true);
  {
    auto& m = Start(false);
    EXPECT_EQ(m.InsertReader(s_readerA), S_OK);
    EXPECT_EQ(m.Delete(s_uidA), S_FALSE) << "nothing copied, nothing listed";
    EXPECT_EQ(My(), KeyedA());
  }
}

TEST_F(Monitor, BadCertificateBytesAreRefusedBeforeUse) {
  auto& m = Start(false);
  ASSERT_EQ(m.InsertReader(s_readerA), S_OK);
  const Der good = s_persoA.keys.at(0).certificate;
  Der truncated = good;
  truncated.resize(good.size() - 10);
  Der badTag = good;
  badTag[0] = 0x31;
  Der longer = good;
  longer[2] = static_cast<BYTE>(longer[2] + 1);  // the outer length says one byte more than there is
  struct Case {
    const char* what;
    Der der;
  };
  const Case cases[] = {
      {"empty", {}},
      {"garbage", {0x01, 0x02, 0x03}},
      {"truncated", truncated},
      {"wrong outer tag", badTag},
      {"length past the end", longer},
      {"a bare SEQUENCE", {0x30, 0x00}},
  };
  const DerSet before = My();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool write : {true, false}) {
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(m.UpDateReader(s_readerA, "Auth key", c.der, write), E_INVALIDARG);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms) << "refused before the wait";
      EXPECT_EQ(m.UpDate(s_uidA, "Auth key", c.der, write), E_INVALIDARG);
    }
  }
  EXPECT_EQ(My(), before);
  EXPECT_EQ(Ca(), DerSet{s_subCa});
}

// ---- session end, handshake, provider contexts -----------------------------------------

TEST_F(Monitor, SessionEndRemovesMyEntriesOfEveryListedCard) {
  auto& m = Start();
  ASSERT_TRUE(WaitFor([] { return My() == Both(); }));
  ASSERT_TRUE(Settled(0));
  const auto t0 = std::chrono::steady_clock::now();
  m.SessionEnd(true, false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(My().empty());
  EXPECT_EQ(Ca(), DerSet{s_subCa});
  EXPECT_EQ(Root(), DerSet{s_persoA.caCertificate});
  EXPECT_FALSE(m.Busy());
  EXPECT_TRUE(propCert_.IsSignalled());
  // An ended session copies nothing more.
  EXPECT_EQ(m.InsertReader(s_readerA), S_OK);
  EXPECT_TRUE(My().empty());
  // Logoff as well: the watch thread is gone, the slot list released.
  m.SessionEnd(true, true);
  EXPECT_TRUE(My().empty());
}

TEST_F(Monitor, PropCertIsResetWhileCopyingAndSetOnEveryWayOut) {
  std::atomic<int> resetSeen{0};
  vexamon::MonitorHooks hooks;
  hooks.animationStart = [&] {
    ++starts_;
    if (!propCert_.IsSignalled()) ++resetSeen;
  };
  hooks.animationStop = [&] { ++stops_; };
  monitor_ = std::make_unique<vexamon::CertMonitor>(std::move(hooks));
  auto& m = *monitor_;
  EXPECT_TRUE(propCert_.IsSignalled());
  struct Step {
    const char* what;
    std::function<long()> call;
    long expected;
  };
  const Step steps[] = {
      {"insert", [&] { return m.InsertReader(s_readerA); }, S_OK},
      {"listed again", [&] { return m.Add(s_uidA, s_readerA); }, S_OK},
      {"update of a card not listed", [&] { return m.UpDate(s_uidB, "B key", s_persoB.keys.at(0).certificate, true); },
       S_FALSE},
      {"update with bad bytes", [&] { return m.UpDate(s_uidA, "Auth key", Der{0x30, 0x01}, true); }, E_INVALIDARG},
      {"delete", [&] { return m.Delete(s_uidA); }, S_OK},
      {"delete of a card not listed", [&] { return m.Delete(s_uidA); }, S_FALSE},
      {"reader without card", [&] { return m.InsertReader(s_bed->ReaderNames().at(1)); }, E_FAIL},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.call(), s.expected);
    EXPECT_TRUE(propCert_.IsSignalled());
    EXPECT_FALSE(m.Busy());
    EXPECT_EQ(starts_.load(), stops_.load());
  }
  EXPECT_EQ(resetSeen.load(), starts_.load()) << "the animation runs only while \"PropCert\" is reset";
  EXPECT_GT(starts_.load(), 0);
}

// UpDateReader first waits a second for the engine to finish writing: during
// that wait "PropCert" stays set (other processes are not held up by a call
// that only waits); it is reset only for the card and store work after it.
TEST_F(Monitor, PropCertStaysSetDuringTheWaitOfUpDateReader) {
  auto& m = Start(false);
  ASSERT_EQ(m.InsertReader(s_readerA), S_OK);
  ASSERT_TRUE(propCert_.IsSignalled());
  const Der auth = s_persoA.keys.at(0).certificate;
  std::atomic<bool> done{false};
  long rc = E_FAIL;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread caller([&] {
    rc = m.UpDateReader(s_readerA, "Auth key", auth, true);
    done = true;
  });
  // Watched until the call ends (bounded by the call itself, at most 30 s).
  std::optional<std::chrono::steady_clock::duration> firstReset;
  while (!done && std::chrono::steady_clock::now() - t0 < 30s) {
    if (!firstReset && !propCert_.IsSignalled()) firstReset = std::chrono::steady_clock::now() - t0;
    std::this_thread::sleep_for(2ms);
  }
  caller.join();
  EXPECT_EQ(rc, S_OK);
  ASSERT_TRUE(done);
  if (firstReset) {
    EXPECT_GE(*firstReset, 950ms) << "\"PropCert\" was reset during the wait";
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(propCert_.IsSignalled());
}

TEST_F(Monitor, ProviderContextsAreReleasedWithTheCardRecord) {
  ContextsOpen open;
  ASSERT_NE(open(), 0xFFFFFFFFu) << "the provider's count cannot be read";
  const std::uint32_t base = open();
  {
    auto& m = Start(false);
    ASSERT_EQ(m.InsertReader(s_readerA), S_OK);
    EXPECT_EQ(open(), base + 2) << "one open container per keyed certificate";
    // Replacing a certificate through an update replaces its context.
    ASSERT_EQ(m.UpDate(s_uidA, "Auth key", s_persoA.keys.at(0).certificate, true), S_OK);
    EXPECT_EQ(open(), base + 2);
    ASSERT_EQ(m.UpDate(s_uidA, "Auth key", s_persoA.keys.at(0).certificate, false), S_OK);
    EXPECT_EQ(open(), base + 1);
    ASSERT_EQ(m.Delete(s_uidA), S_OK);
    EXPECT_EQ(open(), base);
    ASSERT_EQ(m.InsertReader(s_readerA), S_OK);
    EXPECT_EQ(open(), base + 2);
  }
  monitor_.reset();
  EXPECT_EQ(open(), base) << "released when the monitor goes";
  EXPECT_EQ(My(), KeyedA()) << "the certificates stay in the store";
}

// ---- concurrent callers ----------------------------------------------------------------

TEST_F(Monitor, ConcurrentCallersAndTheWatchThreadKeepTheListConsistent) {
  auto& m = Start();
  ASSERT_TRUE(WaitFor([] { return My() == Both(); }));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 6 && !stop; ++i) {
      m.Delete(s_uidA);
      m.InsertReader(s_readerA);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 6 && !stop; ++i) {
      m.UpDate(s_uidB, "B key", s_persoB.keys.at(0).certificate, false);
      m.UpDate(s_uidB, "B key", s_persoB.keys.at(0).certificate, true);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      (void)m.Busy();
      (void)m.PresentCards();
      std::this_thread::yield();
    }
  });
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  // Whatever the order, each card ends listed with its certificates in "MY".
  EXPECT_EQ(m.InsertReader(s_readerA), S_OK);
  EXPECT_EQ(m.UpDate(s_uidB, "B key", s_persoB.keys.at(0).certificate, true), S_OK);
  EXPECT_EQ(My(), Both());
  m.SessionEnd(true, false);
  EXPECT_TRUE(My().empty());
}

// ---- the whole path of a CryptoAPI client -----------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey CertificateKey(const Der& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return nullptr;
  Pkey key(X509_get_pubkey(cert));
  X509_free(cert);
  return key;
}

// OpenSSL's judgement of a CryptoAPI signature (least significant byte first).
bool Verifies(EVP_PKEY* key, const std::string& data, Der signature) {
  std::reverse(signature.begin(), signature.end());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest, n) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

TEST_F(Monitor, ACryptoApiClientSignsThroughTheCertificateTheMonitorStored) {
  auto& m = Start();
  ASSERT_TRUE(WaitFor([] { return My() == Both(); }));
  ASSERT_TRUE(Settled(0));
  (void)m;
  const auto dir = Dir() / "prompt";
  std::filesystem::remove(dir / "answers");
  std::filesystem::remove(dir / "pos");
  std::filesystem::remove(dir / "log");
  AppendLine(dir / "answers", std::string("pin ") + kPin);
  // As a client finds it: the certificate in "MY" and its key-provider information.
  const Der cert = s_persoA.keys.at(1).certificate;
  const auto info = MyProvInfo(cert);
  ASSERT_TRUE(info.has_value());
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, info->container.c_str(), info->provider.c_str(), info->provType, info->flags))
      << std::hex << GetLastError();
  const std::string data = "a document signed through the user's certificate store";
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
  ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
  DWORD len = 0;
  ASSERT_TRUE(CryptSignHashA(hash, info->keySpec, nullptr, 0, nullptr, &len)) << std::hex << GetLastError();
  Der signature(len);
  ASSERT_TRUE(CryptSignHashA(hash, info->keySpec, nullptr, 0, signature.data(), &len)) << std::hex << GetLastError();
  signature.resize(len);
  CryptDestroyHash(hash);
  CryptReleaseContext(prov, 0);
  const auto log = Lines(dir / "log");
  EXPECT_EQ(std::count(log.begin(), log.end(), "pin checked=0"), 1) << "the PIN was asked once";
  // The judge: OpenSSL with the certificate from the store.
  const DerSet my = My();
  ASSERT_EQ(my.count(cert), 1u);
  Pkey pub = CertificateKey(*my.find(cert));
  ASSERT_TRUE(pub);
  EXPECT_TRUE(Verifies(pub.get(), data, signature));
  EXPECT_FALSE(Verifies(pub.get(), data + ".", signature));
}

}  // namespace
