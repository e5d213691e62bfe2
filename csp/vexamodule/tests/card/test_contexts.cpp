// Provider contexts on personalised virtual cards in a private pcscd: default
// containers of a reader, named containers, a bare name found across readers,
// enumeration, new and deleted containers, release counting, and the PIN loop
// with a scripted PIN dialog (wrong PIN asked again, blocked PIN declined or
// unblocked with the PUK, a PIN changed behind the provider's back sent once,
// PINs forgotten when the card is replaced). Every trace is searched for the
// PINs afterwards.
//
// The engine and the provider read their configuration when they are loaded,
// before any code of this program runs: the program therefore writes its
// registry file first and starts itself again with VEXA_REGISTRY naming it.
// The same program is the PIN dialog: the registry names it as "Prompt", and
// started as `<program> --fd 3` it answers from a script. (The shared set-up:
// provider_card_bed.h.)
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vexa/kernel/secobjs.h"
#include "vexa/kernel/slots.h"
#include "provider_card_bed.h"
#include "provider_state.h"
#include "vexa/platform/named_event.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/widebytes.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"
#include "vexa/vexamodule/certificates.h"
#include "vexa/vexamodule/entry_points.h"
// The certificate header names CryptoAPI's encoding constants as OpenSSL names
// its types; this test uses the OpenSSL types.
#undef X509_NAME
#undef X509_EXTENSIONS

namespace {

using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;

constexpr const char* kDirVar = "VEXA_CSPCTX_TEST_DIR";
constexpr DWORD kScardWrongChv = 0x8010006Bu;
constexpr DWORD kScardChvBlocked = 0x8010006Cu;
constexpr DWORD kScardCancelled = 0x8010006Eu;
constexpr unsigned char kInsVerify = 0x20;

using provider_bed::ReadText;
using provider_bed::WaitFor;

// Runs before main: the PIN dialog when started as one; in the first start,
// writes the registry and starts the program again with it; in the second,
// removes the folder at exit (kept when VEXA_CSPCTX_KEEP is set).
provider_bed::OwnRegistry g_registry([] {
  provider_bed::RegistrySetup s;
  s.dirVar = kDirVar;
  s.tempPrefix = "/tmp/vexa_cspctx_";
  s.traceFolder = true;
  s.prompt = provider_bed::PromptMode::Scripted;
  s.keysFolder = true;
  s.keepVar = "VEXA_CSPCTX_KEEP";
  return s;
}());

// ---- the cards -------------------------------------------------------------------

// Card A: a named key and the default container. Card B (another reader): one
// key. Card C: card A's key name and PINs on another card (another serial).
// Every test gets cards A and B fresh, each with a serial of its own.
const char kCardA[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Card A\"\n"
    "pin 12345678\n"
    "puk 87654321\n"
    "pin-tries 3\n"
    "key 1024 both \"Alpha key\"\n"
    "key 1024 both \"DefaultContainer\"\n";
const char kCardB[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Card B\"\n"
    "key 1024 both \"Beta key\"\n";
const char kCardC[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Card C\"\n"
    "serial 010203040506\n"
    "pin 12345678\n"
    "key 1024 both \"Alpha key\"\n";

const char kPin[] = "12345678";
const char kChangedPin[] = "12345670";
const char kWrongPin[] = "12345679";
const char kPuk[] = "87654321";

int Count(const VirtualCard& card, unsigned char ins) {
  int n = 0;
  for (const auto& e : card.Log())
    if (e.command.size() >= 2 && e.command[1] == ins) ++n;
  return n;
}

// A context that is released when it goes.
struct Ctx {
  HCRYPTPROV h = 0;
  DWORD error = 0;
  Ctx(const std::string& name, DWORD flags) {
    if (!VexaCPAcquireContext(&h, name.c_str(), flags, nullptr)) {
      error = GetLastError();
      h = 0;
    }
  }
  ~Ctx() {
    if (h != 0) VexaCPReleaseContext(h, 0);
  }
  explicit operator bool() const { return h != 0; }
  std::string Container() const {
    char buf[1100] = {};
    DWORD len = sizeof buf;
    if (!VexaCPGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE*>(buf), &len, 0)) return "<error>";
    return std::string(buf);
  }
};

class ContextsOnCards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_bed = std::make_unique<PcscTestbed>(2);
    const auto readers = s_bed->ReaderNames();
    s_readerA = readers.at(0);
    s_readerB = readers.at(2);
  }
  static void TearDownTestSuite() {
    s_cardA.reset();
    s_cardB.reset();
    s_bed.reset();
  }
  // Each test starts from the same place whatever ran before it in this
  // process: fresh cards, no PIN remembered, no software keyset, no prompt script.
  void SetUp() override {
    ASSERT_TRUE(g_registry.Started()) << "the program did not restart with its registry";
    Prompt().Clear();
    ResetProvider();
    ASSERT_NO_FATAL_FAILURE(FreshCards());
    for (const auto& e : std::filesystem::directory_iterator(Dir() / "keys")) std::filesystem::remove_all(e.path());
  }
  void TearDown() override {
    // No PIN or PUK in any trace, as text or as hex.
    provider_bed::ExpectNoSecretIn(g_registry.TraceDir(),
                                   {kPin, kChangedPin, kWrongPin, kPuk, "3132333435363738", "3837363534333231",
                                    "31 32 33 34 35 36 37 38", "5555", "35353535"});
  }

  static std::string Image(const std::string& n) { return s_bed->Dir() + "/" + n + ".img"; }

  // The provider as it is after loading: no PIN remembered anywhere, PIN
  // caching on, not in logon mode, no PIN dialog showing.
  static void ResetProvider() {
    auto& st = vexa::csp::ProviderState::Get();
    std::lock_guard lock(st.Lock());  // the provider lock: its PINs, reader entries and flags
    ASSERT_TRUE(st.contexts.empty()) << "a test left a context open";
    st.readers.clear();  // their PINs wipe themselves
    st.ForgetPpPins();
    st.ForgetCurrentPin();
    st.pinCache = true;
    st.logonMode = false;
    st.inPinDialog = false;
  }
  // The UID of the card the provider finds in a reader (empty: none).
  static std::vector<BYTE> ProviderSeenUid(const std::string& reader) {
    Ctx ctx(In(reader, ""), CRYPT_SILENT);
    if (!ctx) return {};
    auto& st = vexa::csp::ProviderState::Get();
    std::lock_guard lock(st.Lock());  // the provider lock: the card last initialised
    return st.lastUid;
  }
  // Cards A and B just personalised, with serials no earlier card had, put into
  // their readers; returns once the provider sees the new cards.
  static void FreshCards() {
    ++s_round;
    s_cardA.reset();
    s_cardB.reset();
    char serial[32];
    vexa::vcard::PersoOutputOptions out;
    out.writeFiles = false;
    std::snprintf(serial, sizeof serial, "serial A1A2A3A4%04X\n", s_round);
    s_persoA = vexa::vcard::PersonaliseCard(Image("a"), vexa::vcard::ParseProfileText(kCardA + std::string(serial)), out);
    std::snprintf(serial, sizeof serial, "serial B1B2B3B4%04X\n", s_round);
    vexa::vcard::PersonaliseCard(Image("b"), vexa::vcard::ParseProfileText(kCardB + std::string(serial)), out);
    s_cardA = std::make_unique<VirtualCard>(*s_bed, s_readerA, Image("a"));
    s_cardB = std::make_unique<VirtualCard>(*s_bed, s_readerB, Image("b"));
    for (auto* seen : {&s_uidA, &s_uidB}) {
      const std::string& reader = seen == &s_uidA ? s_readerA : s_readerB;
      std::vector<BYTE> uid;
      ASSERT_TRUE(WaitFor([&] {
        uid = ProviderSeenUid(reader);
        return !uid.empty() && uid != *seen;
      })) << "the provider does not see the new card in " << reader;
      *seen = uid;
    }
  }
  static std::filesystem::path Dir() { return g_registry.dir; }
  static provider_bed::ScriptedPrompt Prompt() { return provider_bed::ScriptedPrompt(Dir()); }
  static void Answer(const std::string& line) { Prompt().Answer(line); }
  static std::vector<std::string> PromptLog() { return Prompt().Log(); }
  static int PinRequests() { return Prompt().PinRequests(); }
  static bool Shown(const std::string& text) { return Prompt().Shown(text); }
  static std::string In(const std::string& reader, const std::string& container) {
    return "\\\\.\\" + reader + "\\" + container;
  }
  // Deletes a container (the PIN verified as the provider does it): 0 or the error.
  static DWORD Delete(const std::string& name) {
    HCRYPTPROV h = 0;
    if (VexaCPAcquireContext(&h, name.c_str(), CRYPT_DELETEKEYSET, nullptr)) return 0;
    return GetLastError();
  }
  static std::set<std::string> KeyFiles() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Dir() / "keys"))
      if (e.path().extension() == ".key") out.insert(e.path().filename().string());
    return out;
  }
  // Every name enumeration gives, asking each length first.
  static std::vector<std::string> Enumerate(HCRYPTPROV h) {
    std::vector<std::string> out;
    DWORD flags = CRYPT_FIRST;
    for (int i = 0; i < 20; ++i, flags = CRYPT_NEXT) {
      DWORD len = 0;
      if (!VexaCPGetProvParam(h, PP_ENUMCONTAINERS, nullptr, &len, flags)) {
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        break;
      }
      std::string buf(len, '\xEE');
      DWORD got = len;
      EXPECT_TRUE(VexaCPGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf.data()), &got, flags));
      EXPECT_EQ(got, len);
      EXPECT_EQ(buf.back(), '\0');
      out.push_back(buf.c_str());
    }
    return out;
  }
  // Changes the card's PIN through the engine, as another program would.
  static void ChangePinElsewhere(const std::string& reader, const char* oldPin, const char* newPin) {
    CSlots s;
    ASSERT_EQ(s.LoadSlots(0), 0);
    const std::vector<WCHAR> aid = {0xA0, 0, 0, 0, 0, 0x01, 0x02, 0x03};
    vexa::UniqueBstr name(vexa::Utf8ToBstr(reader));
    s.put_SlotName(name.get());
    s.put_FindCriteria(CSlots::FIND_BY_READER);
    long index = 0;
    DWORD h = 0;
    ASSERT_EQ(s.Find(&index, &h), 0);
    CSecurityObjs pin;
    pin.put_SlotHandle(h);
    pin.put_AID(aid.data(), static_cast<long>(aid.size()));
    vexa::UniqueBstr label(vexa::Utf8ToBstr("PIN"));
    pin.put_Label(label.get());
    pin.put_FindCriteria(CSecurityObjs::FIND_BY_SLOT | CSecurityObjs::FIND_BY_AID | CSecurityObjs::FIND_BY_LABEL);
    long at = 0;
    DWORD hPin = 0;
    ASSERT_EQ(pin.Find(&at, &hPin), 0);
    pin.put_hHandle(hPin);
    vexa::UniqueBstr oldText(vexa::Utf8ToBstr(oldPin)), newText(vexa::Utf8ToBstr(newPin));
    ASSERT_EQ(pin.Verify(oldText.get()), 0);
    ASSERT_EQ(pin.Change(newText.get()), 0);
    s.UnloadSlots();
  }

  static std::unique_ptr<PcscTestbed> s_bed;
  static vexa::vcard::PersoResult s_persoA;
  static std::unique_ptr<VirtualCard> s_cardA, s_cardB;
  static std::string s_readerA, s_readerB;
  static inline unsigned s_round = 0;              // fresh cards made so far
  static inline std::vector<BYTE> s_uidA, s_uidB;  // UIDs of the cards last put in
};
std::unique_ptr<PcscTestbed> ContextsOnCards::s_bed;
vexa::vcard::PersoResult ContextsOnCards::s_persoA;
std::unique_ptr<VirtualCard> ContextsOnCards::s_cardA;
std::unique_ptr<VirtualCard> ContextsOnCards::s_cardB;
std::string ContextsOnCards::s_readerA;
std::string ContextsOnCards::s_readerB;

TEST_F(ContextsOnCards, ReaderNamesOpenDefaultAndNamedContainers) {
  struct Case {
    std::string name;
    DWORD flags;
    DWORD error;
    std::string container;
  };
  const std::vector<Case> cases = {
      // A reader and nothing after the backslash: that reader's default container.
      {In(s_readerA, ""), 0, 0, "DefaultContainer"},
      {In(s_readerB, ""), 0, 0, "Beta key"},
      {In(s_readerA, ""), CRYPT_SILENT, 0, "DefaultContainer"},
      // A reader and a container: that container there, or nothing.
      {In(s_readerA, "Alpha key"), 0, 0, "Alpha key"},
      {In(s_readerB, "Alpha key"), 0, NTE_BAD_KEYSET, ""},
      {In(s_readerA, "Beta key"), CRYPT_SILENT, NTE_BAD_KEYSET, ""},
      {In("No such reader 00 00", "Alpha key"), 0, NTE_FAIL, ""},
      // A bare name is looked for in every reader.
      {"Beta key", 0, 0, "Beta key"},
      {"Alpha key", CRYPT_SILENT, 0, "Alpha key"},
      {"Nowhere", CRYPT_SILENT, NTE_BAD_KEYSET, ""},
      // A name a little longer than a real one is no match for it.
      {"Alpha key ", CRYPT_SILENT, NTE_BAD_KEYSET, ""},
      {In(s_readerA, "Alpha ke"), 0, NTE_BAD_KEYSET, ""},
      {In(s_readerA, std::string(1100, 'x')), 0, NTE_BAD_KEYSET_PARAM, ""},
      // No name, silent: only one card may be there to choose.
      {"", CRYPT_SILENT, NTE_SILENT_CONTEXT, ""},
      // Logon mode needs a smart-card logon certificate, which these cards lack.
      {In(s_readerA, "Alpha key"), CRYPT_SILENT | CRYPT_MACHINE_KEYSET, NTE_NO_KEY, ""},
  };
  for (const Case& c : cases) {
    Ctx ctx(c.name, c.flags);
    EXPECT_EQ(ctx.error, c.error) << c.name;
    if (c.error == 0 && ctx) {
      EXPECT_EQ(ctx.Container(), c.container) << c.name;
    }
  }
}

TEST_F(ContextsOnCards, EnumerationGivesEachNameOnceWithALengthFirst) {
  Ctx a(In(s_readerA, "Alpha key"), 0);
  ASSERT_TRUE(a) << std::hex << a.error;
  EXPECT_EQ(Enumerate(a.h), (std::vector<std::string>{"Alpha key", "DefaultContainer"}));
  // Each context has its own cursor.
  Ctx b(In(s_readerA, ""), 0);
  ASSERT_TRUE(b);
  char name[64];
  DWORD len = sizeof name;
  ASSERT_TRUE(VexaCPGetProvParam(a.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, CRYPT_FIRST));
  EXPECT_STREQ(name, "Alpha key");
  len = sizeof name;
  ASSERT_TRUE(VexaCPGetProvParam(b.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, CRYPT_FIRST));
  EXPECT_STREQ(name, "Alpha key");
  len = sizeof name;
  ASSERT_TRUE(VexaCPGetProvParam(a.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, CRYPT_NEXT));
  EXPECT_STREQ(name, "DefaultContainer");
  // A buffer one byte short: the length needed, nothing written, the same name next.
  char shortBuf[32];
  std::memset(shortBuf, 0x5A, sizeof shortBuf);
  len = std::strlen("DefaultContainer");
  EXPECT_FALSE(VexaCPGetProvParam(b.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(shortBuf), &len, CRYPT_NEXT));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(len, std::strlen("DefaultContainer") + 1);
  for (char ch : shortBuf) EXPECT_EQ(ch, 0x5A);
  len = sizeof name;
  ASSERT_TRUE(VexaCPGetProvParam(b.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, CRYPT_NEXT));
  EXPECT_STREQ(name, "DefaultContainer");
  len = sizeof name;
  EXPECT_FALSE(VexaCPGetProvParam(b.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, CRYPT_NEXT));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
}

// A container whose name is not text is listed as the hex digits of its bytes.
TEST_F(ContextsOnCards, AContainerNamedWithBytesIsListedAsHex) {
  const std::string name = std::string("Bin") + '\x01' + '\xE9';
  {
    Ctx made(In(s_readerB, name), CRYPT_NEWKEYSET);
    ASSERT_TRUE(made) << std::hex << made.error;
    ASSERT_TRUE(VexaCPSetProvParam(made.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(VexaCPGenKey(made.h, AT_SIGNATURE, 1024u << 16, &key)) << std::hex << GetLastError();
  }
  Ctx ctx(In(s_readerB, "Beta key"), 0);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(Enumerate(ctx.h), (std::vector<std::string>{"Beta key", "42696E01E9"}));
  // The name itself opens it.
  EXPECT_EQ(Ctx(In(s_readerB, name), 0).error, 0u);
}

// The name enumeration gives a container whose label is not text (its hex
// digits) opens that container: in its reader, found across readers, as the
// reader's default, for a new keyset (which it then already is) and for deletion.
TEST_F(ContextsOnCards, AContainerListedAsHexOpensByThatName) {
  const std::string label = std::string("Bin") + '\x01' + '\xE9';
  const std::string hex = "42696E01E9";
  {
    Ctx made(In(s_readerB, label), CRYPT_NEWKEYSET);
    ASSERT_TRUE(made) << std::hex << made.error;
    ASSERT_TRUE(VexaCPSetProvParam(made.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(VexaCPGenKey(made.h, AT_SIGNATURE, 1024u << 16, &key)) << std::hex << GetLastError();
  }
  struct Case {
    std::string name;
    DWORD flags;
    DWORD error;
  };
  const std::vector<Case> cases = {
      {In(s_readerB, hex), 0, 0},
      {In(s_readerB, hex), CRYPT_SILENT, 0},
      {hex, CRYPT_SILENT, 0},
      {In(s_readerB, label), 0, 0},
      {In(s_readerB, hex), CRYPT_NEWKEYSET, NTE_EXISTS},
      // Only the form enumeration gives, and only where the container is.
      {In(s_readerB, "42696e01e9"), 0, NTE_BAD_KEYSET},
      {In(s_readerB, hex + "00"), 0, NTE_BAD_KEYSET},
      {In(s_readerA, hex), 0, NTE_BAD_KEYSET},
  };
  for (const Case& c : cases) {
    Ctx ctx(c.name, c.flags);
    EXPECT_EQ(ctx.error, c.error) << c.name << " flags " << c.flags;
    if (!ctx) continue;
    EXPECT_EQ(ctx.Container(), hex) << c.name;
    // The context works with the container's card key.
    HCRYPTKEY key = 0;
    EXPECT_TRUE(VexaCPGetUserKey(ctx.h, AT_SIGNATURE, &key)) << c.name << std::hex << " 0x" << GetLastError();
  }
  // The card's only container: the reader's default.
  Answer(std::string("pin ") + kPin);
  ASSERT_EQ(Delete(In(s_readerB, "Beta key")), 0u);
  EXPECT_EQ(Ctx(In(s_readerB, ""), 0).Container(), hex);
  // Deleted by the name enumeration gave it.
  EXPECT_EQ(Delete(In(s_readerB, hex)), 0u);
  EXPECT_EQ(Ctx(In(s_readerB, label), 0).error, NTE_BAD_KEYSET);
}

TEST_F(ContextsOnCards, NewContainersAndTheSoftwareKeysetsCounting) {
  EXPECT_EQ(Ctx(In(s_readerA, "Alpha key"), CRYPT_NEWKEYSET).error, NTE_EXISTS);
  auto fresh = std::make_unique<Ctx>(In(s_readerA, "Fresh"), CRYPT_NEWKEYSET);
  ASSERT_TRUE(*fresh) << std::hex << fresh->error;
  EXPECT_EQ(fresh->Container(), "Fresh");
  auto alpha = std::make_unique<Ctx>(In(s_readerA, "Alpha key"), 0);
  ASSERT_TRUE(*alpha);
  const std::set<std::string> both = KeyFiles();
  EXPECT_EQ(both.size(), 2u);
  // Failed acquisitions are not counted and leave the open contexts working.
  EXPECT_EQ(Ctx(In(s_readerA, "Nope"), 0).error, NTE_BAD_KEYSET);
  EXPECT_EQ(Ctx("Nope", CRYPT_SILENT).error, NTE_BAD_KEYSET);
  EXPECT_EQ(Enumerate(alpha->h), (std::vector<std::string>{"Alpha key", "DefaultContainer"}));
  // A container without a card key yet may be made again; the software
  // keyset an open context uses stays.
  EXPECT_EQ(Ctx(In(s_readerA, "Fresh"), CRYPT_NEWKEYSET).error, 0u);
  EXPECT_EQ(KeyFiles(), both);
  // A context released while another is open removes no software keyset.
  alpha.reset();
  EXPECT_EQ(KeyFiles(), both);
  // The last one released removes its own.
  fresh.reset();
  const std::set<std::string> left = KeyFiles();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(*left.begin(), "416c706861206b6579.key");  // "Alpha key"
}

TEST_F(ContextsOnCards, AWrongPinIsAskedAgain) {
  // The container's certificate, as the card tool reads it.
  const auto certificateLength = [] {
    DWORD len = 0;
    const long rc = GetCertificate("Alpha key", s_readerA.c_str(), AT_KEYEXCHANGE, nullptr, &len, 1);
    return rc == 0 ? len : 0;
  };
  ASSERT_NE(certificateLength(), 0u);
  Answer(std::string("pin ") + kWrongPin);
  Answer(std::string("pin ") + kPin);
  s_cardA->ClearLog();
  EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), 0u);
  EXPECT_EQ(PinRequests(), 2);
  EXPECT_TRUE(Shown("The inserted PIN is wrong. Retry."));
  EXPECT_EQ(Count(*s_cardA, kInsVerify), 2);
  EXPECT_EQ(Ctx(In(s_readerA, "Alpha key"), 0).error, NTE_BAD_KEYSET);
  EXPECT_EQ(certificateLength(), 0u) << "the deleted container's certificate stays on the card";
  // Deleting what is not there asks for nothing.
  EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), 0u);
  EXPECT_EQ(PinRequests(), 2);
  // The deleting PIN is remembered for the reader: no dialog next time.
  EXPECT_EQ(Delete(In(s_readerA, "DefaultContainer")), 0u);
  EXPECT_EQ(PinRequests(), 2);
  Ctx rest(In(s_readerA, ""), CRYPT_VERIFYCONTEXT);
  EXPECT_EQ(rest.error, NTE_BAD_FLAGS);
}

// The file of a container's software keyset.
std::string KeyFileOf(const std::string& container) {
  std::string out;
  char hex[3];
  for (unsigned char ch : container) {
    std::snprintf(hex, sizeof hex, "%02x", ch);
    out += hex;
  }
  return out + ".key";
}

// Runs body in a child of this process (forked) and gives its result, or -1
// when it did not end within 20 s (then it is killed).
int RunInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  if (pid < 0) return -1;
  int status = 0;
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A provider context open in another process: a child of this one (forked, so
// it shares the count of contexts open in every process) acquires a
// verify-only context and releases it when this object goes. Every wait bounded.
class ContextInAnotherProcess {
 public:
  ContextInAnotherProcess() {
    int up[2], down[2];
    if (::pipe(up) != 0) return;
    if (::pipe(down) != 0) {
      ::close(up[0]);
      ::close(up[1]);
      return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      HCRYPTPROV h = 0;
      const char ok = VexaCPAcquireContext(&h, nullptr, CRYPT_VERIFYCONTEXT, nullptr) ? '1' : '0';
      (void)!::write(up[1], &ok, 1);
      char c;
      (void)!::read(down[0], &c, 1);  // until the parent closes its end
      if (h != 0) VexaCPReleaseContext(h, 0);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    m_down = down[1];
    pollfd p{up[0], POLLIN, 0};
    char ok = 0;
    m_ready = m_pid > 0 && ::poll(&p, 1, 10000) == 1 && ::read(up[0], &ok, 1) == 1 && ok == '1';
    ::close(up[0]);
  }
  ~ContextInAnotherProcess() {
    if (m_down >= 0) ::close(m_down);
    if (m_pid <= 0) return;
    int status = 0;
    for (int i = 0; i < 500 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::waitpid(m_pid, &status, WNOHANG) == 0) {
      ADD_FAILURE() << "the other process did not end";
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
  }
  bool Ready() const { return m_ready; }

 private:
  pid_t m_pid = -1;
  int m_down = -1;
  bool m_ready = false;
};

// Deleting a container never deletes the software keyset an open context may
// work with: one of this process keeps it until the context goes; a stale one
// goes with the container.
TEST_F(ContextsOnCards, DeletingAContainerKeepsTheSoftwareKeysetOfAnOpenContext) {
  auto dflt = std::make_unique<Ctx>(In(s_readerA, "DefaultContainer"), 0);
  auto alpha = std::make_unique<Ctx>(In(s_readerA, "Alpha key"), 0);
  ASSERT_TRUE(*dflt) << std::hex << dflt->error;
  ASSERT_TRUE(*alpha) << std::hex << alpha->error;
  const std::set<std::string> both = {KeyFileOf("DefaultContainer"), KeyFileOf("Alpha key")};
  ASSERT_EQ(KeyFiles(), both);
  Answer(std::string("pin ") + kPin);
  EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), 0u);
  EXPECT_EQ(Ctx(In(s_readerA, "Alpha key"), 0).error, NTE_BAD_KEYSET) << "the card container stays";
  EXPECT_EQ(KeyFiles(), both) << "the software keyset of an open context was deleted";
  // The open context still works with its software keyset.
  HCRYPTKEY session = 0;
  EXPECT_TRUE(VexaCPGenKey(alpha->h, CALG_3DES, CRYPT_EXPORTABLE, &session)) << std::hex << GetLastError();
  EXPECT_EQ(alpha->Container(), "Alpha key");
  // Released while another context is open, it leaves its keyset behind; the
  // container deleted again (nothing left on the card) takes it.
  alpha.reset();
  EXPECT_EQ(KeyFiles(), both);
  EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), 0u);
  EXPECT_EQ(KeyFiles(), std::set<std::string>{KeyFileOf("DefaultContainer")});
  // The deletions handed out no context and counted none: the last context
  // released finds none open and takes its keyset.
  dflt.reset();
  EXPECT_TRUE(KeyFiles().empty());
}

// While another process has a context open, it may work with any keyset: a
// deletion keeps the keyset, which goes once no other process has one open.
TEST_F(ContextsOnCards, DeletingAContainerKeepsItsSoftwareKeysetWhileAnotherProcessHasAContext) {
  {
    ContextInAnotherProcess other;
    ASSERT_TRUE(other.Ready()) << "the other process has no context";
    { Ctx alpha(In(s_readerA, "Alpha key"), 0); }  // its release keeps the keyset: a context is open elsewhere
    ASSERT_EQ(KeyFiles(), std::set<std::string>{KeyFileOf("Alpha key")});
    Answer(std::string("pin ") + kPin);
    EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), 0u);
    EXPECT_EQ(Ctx(In(s_readerA, "Alpha key"), 0).error, NTE_BAD_KEYSET) << "the card container stays";
    EXPECT_EQ(KeyFiles(), std::set<std::string>{KeyFileOf("Alpha key")});
  }
  EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), 0u);
  EXPECT_TRUE(KeyFiles().empty());
}

TEST_F(ContextsOnCards, CancellingTheDialogDeletesNothing) {
  Answer("cancel");
  EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), kScardCancelled);
  Ctx alpha(In(s_readerA, "Alpha key"), 0);
  EXPECT_TRUE(alpha) << std::hex << alpha.error;
}

// Only Yes to "To unlock?" goes on to the PUK: No, an answer of buttons the
// question does not show, and no answer at all leave the PIN blocked.
TEST_F(ContextsOnCards, ABlockedPinDeclinedToUnblockGivesChvBlocked) {
  const char* const declines[] = {"box no", "box retry", "box ok", nullptr};
  bool blocked = false;
  for (const char* decline : declines) {
    SCOPED_TRACE(decline != nullptr ? decline : "no answer");
    Prompt().Clear();
    // Three wrong PINs block it; once blocked, the first PIN typed meets the block.
    const int pins = blocked ? 1 : 3;
    for (int i = 0; i < pins; ++i) Answer(std::string("pin ") + kWrongPin);
    if (decline != nullptr) Answer(decline);
    Answer(std::string("pin ") + kPuk);  // never asked for
    EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), kScardChvBlocked);
    blocked = true;
    EXPECT_TRUE(Shown("The PIN is blocked! To unlock?"));
    EXPECT_FALSE(Shown("Insert PUK"));
    EXPECT_EQ(PinRequests(), pins);
  }
}

TEST_F(ContextsOnCards, ABlockedPinIsUnblockedWithThePuk) {
  for (int i = 0; i < 3; ++i) Answer(std::string("pin ") + kWrongPin);
  Answer("box yes");                        // "To unlock?"
  Answer(std::string("pin ") + kPuk);       // the PUK, unblock box checked
  Answer(std::string("pin ") + kPin);       // then the PIN
  EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), 0u);
  EXPECT_TRUE(Shown("Insert PUK"));
  EXPECT_TRUE(Shown("PIN unblocked."));
  const auto log = PromptLog();
  std::vector<std::string> pins;
  for (const auto& l : log)
    if (l.rfind("pin ", 0) == 0) pins.push_back(l);
  EXPECT_EQ(pins, (std::vector<std::string>{"pin checked=0", "pin checked=0", "pin checked=0", "pin checked=1",
                                            "pin checked=0"}));
  EXPECT_EQ(Ctx(In(s_readerA, "Alpha key"), 0).error, NTE_BAD_KEYSET);
}

// A verification asked for while a PIN dialog of this process is up (a call
// back into the provider from the dialog's thread) fails: never a success
// without a verified PIN.
TEST_F(ContextsOnCards, AVerificationWhileTheDialogIsUpIsRefused) {
  auto& st = vexa::csp::ProviderState::Get();
  {
    std::lock_guard lock(st.Lock());  // the provider lock: its PIN state
    st.inPinDialog = true;
  }
  Answer(std::string("pin ") + kPin);
  s_cardA->ClearLog();
  EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), 0x80100027u);  // SCARD_E_NO_ACCESS
  EXPECT_EQ(PinRequests(), 0);
  EXPECT_EQ(Count(*s_cardA, kInsVerify), 0);
  {
    std::lock_guard lock(st.Lock());  // the provider lock: its PIN state
    st.inPinDialog = false;
  }
  EXPECT_TRUE(Ctx(In(s_readerA, "Alpha key"), 0)) << "nothing was deleted";
  EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), 0u);
  EXPECT_EQ(PinRequests(), 1);
}

TEST_F(ContextsOnCards, PinParametersAreCheckedAtOnce) {
  Ctx ctx(In(s_readerA, "Alpha key"), 0);
  ASSERT_TRUE(ctx);
  s_cardA->ClearLog();
  EXPECT_FALSE(VexaCPSetProvParam(ctx.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kWrongPin), 0));
  EXPECT_EQ(GetLastError(), kScardWrongChv);
  EXPECT_EQ(Count(*s_cardA, kInsVerify), 1);
  EXPECT_EQ(PinRequests(), 0);
  const std::string tooLong(32, '1');
  EXPECT_FALSE(VexaCPSetProvParam(ctx.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(tooLong.c_str()), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  EXPECT_EQ(Count(*s_cardA, kInsVerify), 1);
  EXPECT_TRUE(VexaCPSetProvParam(ctx.h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
  EXPECT_EQ(Count(*s_cardA, kInsVerify), 2);
  EXPECT_TRUE(VexaCPSetProvParam(ctx.h, PP_SIGNATURE_PIN, nullptr, 0));
  // The PIN given is used without a dialog.
  EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), 0u);
  EXPECT_EQ(PinRequests(), 0);
}

TEST_F(ContextsOnCards, APinChangedBehindTheProvidersBackIsSentOnce) {
  {
    Ctx ctx(In(s_readerA, "Alpha key"), 0);
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(VexaCPSetProvParam(ctx.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
    ChangePinElsewhere(s_readerA, kPin, kChangedPin);
    s_cardA->ClearLog();
    // The remembered PIN goes to the card once, then is forgotten.
    EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), kScardWrongChv);
    EXPECT_EQ(Count(*s_cardA, kInsVerify), 1);
    EXPECT_EQ(PinRequests(), 0);
    Answer("cancel");
    EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), kScardCancelled);
    EXPECT_EQ(Count(*s_cardA, kInsVerify), 1);
    EXPECT_EQ(PinRequests(), 1);
    EXPECT_TRUE(VexaCPSetProvParam(ctx.h, PP_ADMIN_PIN, nullptr, 0));
    EXPECT_EQ(Delete(In(s_readerA, "DefaultContainer")), kScardCancelled);  // no line left: cancelled
    EXPECT_EQ(Count(*s_cardA, kInsVerify), 1);
  }
  // The card's tries were not used up: the new PIN works.
  Answer(std::string("pin ") + kChangedPin);
  EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), 0u);
  EXPECT_EQ(Count(*s_cardA, kInsVerify), 2);
}

// Without PIN caching the last context released forgets every PIN; with it
// (the default) a PIN given stays for the reader's card.
TEST_F(ContextsOnCards, PinCachingOffForgetsThePinsWithTheLastContext) {
  auto& st = vexa::csp::ProviderState::Get();
  auto setCache = [&](bool on) {
    std::lock_guard lock(st.Lock());  // the provider lock: its configuration
    st.pinCache = on;
  };
  {
    Ctx ctx(In(s_readerA, "Alpha key"), 0);
    ASSERT_TRUE(VexaCPSetProvParam(ctx.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
  }
  EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), 0u);
  EXPECT_EQ(PinRequests(), 0);
  setCache(false);
  {
    Ctx ctx(In(s_readerA, "DefaultContainer"), 0);
    ASSERT_TRUE(VexaCPSetProvParam(ctx.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
  }
  Answer(std::string("pin ") + kPin);
  EXPECT_EQ(Delete(In(s_readerA, "DefaultContainer")), 0u);
  EXPECT_EQ(PinRequests(), 1);
  setCache(true);
}

TEST_F(ContextsOnCards, AnotherCardInTheReaderForgetsTheRememberedPins) {
  {
    Ctx ctx(In(s_readerA, "Alpha key"), 0);
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(VexaCPSetProvParam(ctx.h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
  }
  vexa::vcard::PersoOutputOptions out;
  out.writeFiles = false;
  vexa::vcard::PersonaliseCard(Image("c"), vexa::vcard::ParseProfileText(kCardC), out);
  s_cardA.reset();
  s_cardA = std::make_unique<VirtualCard>(*s_bed, s_readerA, Image("c"));
  ASSERT_TRUE(WaitFor([&] { return Ctx(In(s_readerA, "Alpha key"), 0).error == 0; }));
  Answer(std::string("pin ") + kPin);
  EXPECT_EQ(Delete(In(s_readerA, "Alpha key")), 0u);
  EXPECT_EQ(PinRequests(), 1) << "the PIN of the card taken out was used for the new one";
}

TEST_F(ContextsOnCards, ACardWithAVersionOneDirectory) {
  vexa::vcard::PersoOutputOptions out;
  out.writeFiles = false;
  vexa::vcard::PersonaliseCard(Image("v1"), vexa::vcard::ParseProfileText("os M4.10\n"
                                                                          "directory 1\n"
                                                                          "serial 0B0B0B0B0B0B\n"
                                                                          "key 1024 both \"Old key\"\n"
                                                                          "key 1024 sign \"Older key\"\n"),
                               out);
  s_cardB.reset();
  s_cardB = std::make_unique<VirtualCard>(*s_bed, s_readerB, Image("v1"));
  ASSERT_TRUE(WaitFor([&] { return Ctx(In(s_readerB, ""), 0).error == 0; }));
  Ctx byReader(In(s_readerB, ""), 0);
  EXPECT_EQ(byReader.Container(), "Old key");
  EXPECT_EQ(Enumerate(byReader.h), (std::vector<std::string>{"Old key", "Older key"}));
  EXPECT_EQ(Ctx("Older key", CRYPT_SILENT).Container(), "Older key");
  EXPECT_EQ(Ctx(In(s_readerB, "Beta key"), 0).error, NTE_BAD_KEYSET);
}

// A key with a PIN of its own is verified with that PIN, through the same
// dialog loop: a wrong one is asked again, the right one lets the key sign.
TEST_F(ContextsOnCards, AKeyWithItsOwnPinAsksForThatPin) {
  vexa::vcard::PersoOutputOptions out;
  out.writeFiles = false;
  vexa::vcard::PersonaliseCard(Image("sa"), vexa::vcard::ParseProfileText("os M4.40\n"
                                                                          "directory 2\n"
                                                                          "serial 0C0C0C0C0C0C\n"
                                                                          "pin 12345678\n"
                                                                          "extra-pin \"Own PIN\" ref=13 value=5555 "
                                                                          "secure-auth\n"
                                                                          "key 1024 both \"Guarded key\" secure-auth\n"),
                               out);
  s_cardB.reset();
  s_cardB = std::make_unique<VirtualCard>(*s_bed, s_readerB, Image("sa"));
  ASSERT_TRUE(WaitFor([&] { return Ctx(In(s_readerB, "Guarded key"), 0).error == 0; }));
  Ctx ctx(In(s_readerB, "Guarded key"), 0);
  ASSERT_TRUE(ctx);
  Answer("pin 5554");
  Answer("pin 5555");
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(VexaCPCreateHash(ctx.h, CALG_SHA_256, 0, 0, &hash));
  const BYTE data[] = "signed with a guarded key";
  ASSERT_TRUE(VexaCPHashData(ctx.h, hash, data, sizeof data, 0));
  BYTE sig[256];
  DWORD len = sizeof sig;
  EXPECT_TRUE(VexaCPSignHash(ctx.h, hash, AT_SIGNATURE, nullptr, 0, sig, &len)) << std::hex << GetLastError();
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(PinRequests(), 2);
  EXPECT_TRUE(Shown("The inserted PIN is wrong. Retry."));
  VexaCPDestroyHash(ctx.h, hash);
}

TEST_F(ContextsOnCards, ASilentContextWithoutANameTakesTheOnlyCard) {
  EXPECT_EQ(Ctx("", CRYPT_SILENT).error, NTE_SILENT_CONTEXT);
  s_cardB->Remove();
  ASSERT_TRUE(WaitFor([&] { return Ctx("", CRYPT_SILENT).error == 0; }));
  Ctx only("", CRYPT_SILENT);
  EXPECT_EQ(only.Container(), "DefaultContainer");
  s_cardA->Remove();
  ASSERT_TRUE(WaitFor([&] { return Ctx("", CRYPT_SILENT).error == NTE_SILENT_CONTEXT; }));
  // A verify-only context needs no card.
  Ctx verify("", CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
  EXPECT_TRUE(verify) << std::hex << verify.error;
  s_cardA->Insert();
  s_cardB->Insert();
}

// A certificate for a card key (modulus and exponent big-endian), issued by a
// throw-away key: smart-card logon in its extended key usage when logon, valid
// from daysFromNow. DER; empty on failure.
std::vector<BYTE> CertificateFor(const vexa::vcard::Bytes& n, const vexa::vcard::Bytes& e, bool logon,
                                 long daysFromNow) {
  std::vector<BYTE> der;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fromCtx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pub = nullptr;
  if (EVP_PKEY_fromdata_init(fromCtx) == 1) EVP_PKEY_fromdata(fromCtx, &pub, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY* issuer = EVP_RSA_gen(1024);
  X509* x = X509_new();
  if (pub != nullptr && issuer != nullptr && x != nullptr) {
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7 + daysFromNow);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Logon test"), -1, -1,
                               0);
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, name);
    X509_NAME_free(name);
    X509_time_adj_ex(X509_getm_notBefore(x), static_cast<int>(daysFromNow), 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(x), static_cast<int>(daysFromNow) + 365, 0, nullptr);
    X509_set_pubkey(x, pub);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_ext_key_usage,
                                              logon ? "clientAuth,1.3.6.1.4.1.311.20.2.2" : "clientAuth");
    if (ext != nullptr) {
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(x, issuer, EVP_sha256()) > 0) {
      const int len = i2d_X509(x, nullptr);
      der.resize(static_cast<std::size_t>(len));
      unsigned char* p = der.data();
      i2d_X509(x, &p);
    }
  }
  X509_free(x);
  EVP_PKEY_free(issuer);
  EVP_PKEY_free(pub);
  EVP_PKEY_CTX_free(fromCtx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return der;
}

// A smart-card logon certificate chooses a reader's default container and the
// container of logon mode; among several the newest counts.
TEST_F(ContextsOnCards, TheNewestLogonCertificateChoosesTheContainer) {
  auto store = [&](const std::string& container, const std::vector<BYTE>& der) {
    Ctx ctx(In(s_readerA, container), 0);
    ASSERT_TRUE(ctx);
    ASSERT_FALSE(der.empty());
    ASSERT_TRUE(VexaCPSetProvParam(ctx.h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(VexaCPGetUserKey(ctx.h, AT_KEYEXCHANGE, &key)) << std::hex << GetLastError();
    ASSERT_TRUE(VexaCPSetKeyParam(ctx.h, key, KP_CERTIFICATE, der.data(), 0)) << std::hex << GetLastError();
  };
  const auto& alpha = s_persoA.keys.at(0);
  const auto& dflt = s_persoA.keys.at(1);
  ASSERT_EQ(alpha.label, "Alpha key");
  ASSERT_EQ(dflt.label, "DefaultContainer");
  // No logon certificate yet: no container for logon mode.
  EXPECT_EQ(Ctx(In(s_readerA, ""), CRYPT_SILENT | CRYPT_MACHINE_KEYSET).error, NTE_NO_KEY);
  store("Alpha key", CertificateFor(alpha.modulus, alpha.exponent, true, 0));
  EXPECT_EQ(Ctx(In(s_readerA, ""), 0).Container(), "Alpha key");
  EXPECT_EQ(Ctx(In(s_readerA, "DefaultContainer"), CRYPT_SILENT | CRYPT_MACHINE_KEYSET).Container(), "Alpha key");
  // An older logon certificate does not replace a newer one; a newer does.
  store("DefaultContainer", CertificateFor(dflt.modulus, dflt.exponent, true, -30));
  EXPECT_EQ(Ctx(In(s_readerA, ""), 0).Container(), "Alpha key");
  store("DefaultContainer", CertificateFor(dflt.modulus, dflt.exponent, true, 1));
  EXPECT_EQ(Ctx(In(s_readerA, ""), 0).Container(), "DefaultContainer");
  // A certificate without smart-card logon counts for nothing.
  store("DefaultContainer", CertificateFor(dflt.modulus, dflt.exponent, false, 2));
  EXPECT_EQ(Ctx(In(s_readerA, ""), 0).Container(), "Alpha key");
}

// DER of a version-2 directory's certificate entry as a personalisation writes
// it (no application identifier of its own): usage, file ID and the label.
std::vector<BYTE> CertEntryV2(uint16_t fid, const std::string& label) {
  auto tlv = [](BYTE tag, const std::vector<BYTE>& v) {
    std::vector<BYTE> out{tag, static_cast<BYTE>(v.size())};
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  auto cat = [](std::vector<BYTE> a, const std::vector<BYTE>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<BYTE> attribute =
      tlv(0x30, cat(tlv(0x06, {0x03, 0x00, 0x00, 0x00}), tlv(0x04, std::vector<BYTE>(label.begin(), label.end()))));
  return tlv(0x30, cat(cat(tlv(0x02, {0x03}), tlv(0x04, {static_cast<BYTE>(fid >> 8), static_cast<BYTE>(fid)})),
                       tlv(0x31, attribute)));
}

// A smart-card logon certificate the card was personalised with chooses the
// reader's default container and the container of logon mode. Its directory
// entry, as every certificate entry of a version-2 directory, carries no
// application identifier: the search for logon certificates asks for none.
TEST_F(ContextsOnCards, APersonalisedLogonCertificateChoosesTheContainer) {
  const auto& anyKey = s_persoA.keys.at(0);  // the search reads the certificate, not its key
  const std::vector<BYTE> der = CertificateFor(anyKey.modulus, anyKey.exponent, true, 0);
  ASSERT_FALSE(der.empty());
  std::string hex;
  char two[3];
  for (BYTE b : der) {
    std::snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  // The certificate lies in a data object's file; a certificate entry of its
  // own names that file and the container.
  const std::string profile = "os M4.40\n"
                              "directory 2\n"
                              "serial 0D0D0D0D0D0D\n"
                              "pin 12345678\n"
                              "key 1024 both \"First key\" no-cert\n"
                              "key 1024 both \"Logon key\" no-cert\n"
                              "data public \"Logon certificate\" hex=" + hex + "\n";
  vexa::vcard::PersoOutputOptions out;
  out.writeFiles = false;
  const auto probe = vexa::vcard::PersonaliseCard(Image("probe"), vexa::vcard::ParseProfileText(profile), out);
  ASSERT_EQ(probe.dataFids.size(), 1u);
  std::string entry;
  for (BYTE b : CertEntryV2(probe.dataFids[0], "Logon key")) {
    std::snprintf(two, sizeof two, "%02X", b);
    entry += two;
  }
  vexa::vcard::PersonaliseCard(Image("logon"), vexa::vcard::ParseProfileText(profile + "raw-entry certs " + entry + "\n"),
                               out);
  s_cardB.reset();
  s_cardB = std::make_unique<VirtualCard>(*s_bed, s_readerB, Image("logon"));
  ASSERT_TRUE(WaitFor([&] { return Ctx(In(s_readerB, "First key"), 0).error == 0; }));
  EXPECT_EQ(Ctx(In(s_readerB, ""), 0).Container(), "Logon key");
  EXPECT_EQ(Ctx(In(s_readerB, ""), CRYPT_SILENT | CRYPT_MACHINE_KEYSET).Container(), "Logon key");
  EXPECT_EQ(Ctx(In(s_readerB, "First key"), CRYPT_SILENT | CRYPT_MACHINE_KEYSET).Container(), "Logon key");
}

TEST_F(ContextsOnCards, TheProviderTracesItsEntryPoints) {
  { Ctx ctx(In(s_readerA, ""), 0); }
  const std::string trace = ReadText(Dir() / "trace" / "vexacsp.log");
  EXPECT_NE(trace.find("IN  -> CPAcquireContext"), std::string::npos);
  EXPECT_NE(trace.find("OUT -> CPReleaseContext"), std::string::npos);
}

// The certificate monitor holds "PropCert" while it works: a call waits for
// it a bounded time and goes on; after SetVexamonLock a call does not wait.
TEST_F(ContextsOnCards, ACallWaitsForPropCertBoundedUnlessVexamonLocked) {
  Ctx ctx(In(s_readerA, "Alpha key"), 0);
  ASSERT_TRUE(ctx);
  vexa::NamedEvent propCert;
  ASSERT_EQ(propCert.Create(Dir().filename().c_str(), true, false), 0);
  ASSERT_TRUE(propCert.Existed());
  auto timed = [&] {
    const auto start = std::chrono::steady_clock::now();
    char name[64];
    DWORD len = sizeof name;
    EXPECT_TRUE(VexaCPGetProvParam(ctx.h, PP_NAME, reinterpret_cast<BYTE*>(name), &len, 0));
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_LT(timed(), std::chrono::milliseconds(900));  // set: no wait
  propCert.Reset();
  const auto waited = timed();
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_NE(ReadText(Dir() / "trace" / "vexacsp.log").find("\"PropCert\" not set within"), std::string::npos);
  // The call set the event again on its way out.
  EXPECT_LT(timed(), std::chrono::milliseconds(900));
  // SetVexamonLock holds for the rest of a process: that part runs in a child
  // (forked: it has the context and the event), so this process, and every
  // test after this one, keeps the handshake.
  propCert.Reset();
  EXPECT_EQ(RunInChild([&] {
              SetVexamonLock();
              const auto start = std::chrono::steady_clock::now();
              char name[64];
              DWORD len = sizeof name;
              if (!VexaCPGetProvParam(ctx.h, PP_NAME, reinterpret_cast<BYTE*>(name), &len, 0)) return 1;
              return std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900) ? 0 : 2;
            }),
            0)
      << "a vexamon-locked call failed (1) or waited for \"PropCert\" (2)";
  EXPECT_EQ(propCert.Wait(0), vexa::WaitResult::Timeout) << "a vexamon-locked call set the event";
  propCert.Set();
  // Here the handshake holds still.
  propCert.Reset();
  EXPECT_GE(timed(), std::chrono::milliseconds(900));
  EXPECT_EQ(propCert.Wait(0), vexa::WaitResult::Signalled);
}

}  // namespace
