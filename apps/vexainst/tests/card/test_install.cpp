// The card tool with virtual cards in a private pcscd and store folders in a
// temporary folder: the interactive run asks about each certificate with the
// tool's texts (the boxes answered by the test on the offscreen platform) and
// files each one in its store; the silent run and the real program
// ("silentintro") install without questions; a certificate over 2,024 bytes
// installs whole; the stored key-provider information leads through
// "VEXA_CSP" to a card signature that OpenSSL verifies; refusals, an empty
// card and a missing provider show their texts.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <optional>

#include "inst_card_bed.h"
#include "inst_ui.h"
#include "installer.h"
#include "vexa/platform/registry.h"
#include "vexa/platform/stringtable.h"
#include "vexa/vexamodule/certificates.h"

namespace {

using inst_bed::Bytes;
using inst_bed::Stored;
using vexainst::Outcome;

// What the test saw on the screen: each box with its text, icon and buttons,
// and the status window's texts in the order they showed.
struct SeenBox {
  std::string text;
  QMessageBox::Icon icon;
  bool question;
};

// Answers the tool's boxes from a timer while they are up: questions by the
// script (Yes when it has run out), other boxes with OK. Records everything.
class BoxScript {
 public:
  explicit BoxScript(std::vector<bool> answers = {}) : m_answers(std::move(answers)) {
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
    m_timer.start(5);
    qApp->installEventFilter(&m_watch);
  }
  ~BoxScript() { qApp->removeEventFilter(&m_watch); }
  const std::vector<SeenBox>& Boxes() const { return m_boxes; }
  const std::vector<std::string>& StatusTexts() const { return m_status; }
  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (const auto& b : m_boxes) t.push_back(b.text);
    return t;
  }

 private:
  // Each time the status window shows (the card work may block the thread
  // before a timer could see it), its text.
  class StatusWatch : public QObject {
   public:
    explicit StatusWatch(std::vector<std::string>& seen) : m_seen(seen) {}
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Show && o->objectName() == vexainst::kStatusName)
        m_seen.push_back(static_cast<vexainst::CStatusWnd*>(o)->Text().toStdString());
      return false;
    }

   private:
    std::vector<std::string>& m_seen;
  };

  void Tick() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible() || box->objectName() != vexainst::kBoxName) return;
    const bool question = box->button(QMessageBox::Yes) != nullptr;
    // Names from the card are shown as text: markup in a label stays visible.
    EXPECT_EQ(box->textFormat(), Qt::PlainText) << box->text().toStdString();
    m_boxes.push_back({box->text().toStdString(), box->icon(), question});
    if (question) {
      const bool yes = m_next < m_answers.size() ? m_answers[m_next] : true;
      ++m_next;
      box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
    } else {
      box->button(QMessageBox::Ok)->click();
    }
  }

  std::vector<bool> m_answers;
  std::size_t m_next = 0;
  std::vector<SeenBox> m_boxes;
  std::vector<std::string> m_status;
  StatusWatch m_watch{m_status};
  QTimer m_timer;
};

std::string Question(const std::string& container) {
  return "Found data about " + container + ". Insert in the system?";
}
const std::string kCaText = "The certificate found is a \"CA\" certificate, it will be placed in \"CA\" store.";
const std::string kRootText = "The certificate found is a \"ROOT\" certificate, it will be placed in \"ROOT\" store.";
const std::string kRefused =
    "The certificate is not acceptable because it doesn't match one of the smart card's keys.";

class InstallFromCards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv(inst_bed::kDirVar), nullptr) << "the program did not restart with its registry";
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "vexainst_card_install";
    static char* argv[] = {name, nullptr};
    s_app = std::make_unique<QApplication>(argc, argv);
    ASSERT_TRUE(vexainst::RegisterStrings());
    s_bed = std::make_unique<inst_bed::PcscTestbed>(1);
    s_reader = s_bed->ReaderNames().at(0);
  }
  static void TearDownTestSuite() {
    s_card.reset();
    s_bed.reset();
    s_app.reset();
  }
  void SetUp() override { inst_bed::ClearStores(); }
  void TearDown() override {
    s_card.reset();
    // No PIN in any trace.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(inst_bed::g_registry.dir / "trace", ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (const char* secret : {inst_bed::kPin, "3132333435363738"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << e.path();
    }
  }

  // Takes the card out and waits (bounded) until the engine has seen it go,
  // so that the next card in the reader is never taken for this one.
  static void TakeOut() {
    if (!s_card) return;
    s_card.reset();
    EXPECT_TRUE(inst_bed::WaitFor([] {
      CCertificatesListList list;
      GetAllCertContext(list);
      return list.empty();
    })) << "the engine still lists the card taken out";
  }

  // Makes the card and puts it into the reader (the one there before goes).
  static inst_bed::MadeCard Insert(const char* profile, bool subCaAndStray, bool big, bool bigProtected = false) {
    TakeOut();
    auto made = inst_bed::MakeCard(*s_bed, s_reader, s_bed->Dir() + "/card.img", profile, subCaAndStray, big,
                                   bigProtected);
    s_card = std::make_unique<inst_bed::VirtualCard>(*s_bed, s_reader, made.image);
    return made;
  }

  static vexainst::RunResult Run(BoxScript& script, bool interactive) {
    vexainst::CStatusWnd status;
    vexainst::QtInstallUi ui(nullptr, &status);
    (void)script;  // it answers the boxes while the run goes on
    return vexainst::RunInstallation(ui, interactive);
  }

  static std::vector<Bytes> Ders(const std::vector<Stored>& s) {
    std::vector<Bytes> out;
    for (const auto& x : s) out.push_back(x.der);
    return out;
  }

  static inline std::unique_ptr<QApplication> s_app;
  static inline std::unique_ptr<inst_bed::PcscTestbed> s_bed;
  static inline std::unique_ptr<inst_bed::VirtualCard> s_card;
  static inline std::string s_reader;
};

TEST_F(InstallFromCards, InteractiveRunAsksPerCertificateAndFilesEachInItsStore) {
  const auto card = Insert(inst_bed::kMainCard, true, true);
  ASSERT_GT(card.big.size(), 2024u);
  BoxScript script;
  const auto result = Run(script, true);
  EXPECT_EQ(result.outcome, Outcome::Complete);
  EXPECT_EQ(result.reader, s_reader);

  // Each certificate asked about by its container (label), with the notes of
  // the CA and root classes and the refusal of the keyless end-entity one.
  const auto texts = script.Texts();
  ASSERT_GE(texts.size(), 9u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts.front(), Question("Auth key"));
  EXPECT_EQ(texts.back(), "Operation complete.");
  EXPECT_EQ(script.Boxes().back().icon, QMessageBox::Information);
  const std::vector<std::string> tail(texts.end() - 7, texts.end());
  EXPECT_EQ(tail, (std::vector<std::string>{kRootText, Question("Sub CA"), kCaText, Question("Stray cert"), kRefused,
                                            Question("Big key"), "Operation complete."}));
  int questions = 0;
  for (const auto& b : script.Boxes()) questions += b.question ? 1 : 0;
  EXPECT_EQ(questions, 5);
  // The status window read the card, then showed again for each installation.
  std::vector<std::string> status = {"Reading Smart Card."};
  status.insert(status.end(), 5, "Installing the certificates from the Smart Card.");
  EXPECT_EQ(script.StatusTexts(), status);

  // "MY": the keyed certificates, bound to their containers (no reader in the
  // name), the key spec each container reports; the provider handle is gone.
  const auto my = inst_bed::StoreContents("MY", false);
  ASSERT_EQ(my.size(), 2u);
  std::map<std::string, Stored> byContainer;
  for (const auto& s : my) byContainer[s.container] = s;
  struct Expect {
    std::string container;
    Bytes der;
    DWORD keySpec;
  } expected[] = {{"Auth key", card.Key("Auth key").certificate, AT_KEYEXCHANGE}, {"Big key", card.big, AT_SIGNATURE}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.container);
    ASSERT_EQ(byContainer.count(e.container), 1u);
    const Stored& s = byContainer[e.container];
    EXPECT_EQ(s.der, e.der);
    EXPECT_TRUE(s.hasProvInfo);
    EXPECT_EQ(s.provider, "VEXA_CSP");
    EXPECT_EQ(s.provType, static_cast<DWORD>(PROV_RSA_FULL));
    EXPECT_EQ(s.flags, 0u);
    EXPECT_EQ(s.params, 0u);
    EXPECT_EQ(s.keySpec, e.keySpec);
    EXPECT_FALSE(s.hasHandle);
  }
  EXPECT_EQ(Ders(inst_bed::StoreContents("CA", false)), std::vector<Bytes>{card.subCa});
  EXPECT_EQ(Ders(inst_bed::StoreContents("ROOT", true)), std::vector<Bytes>{card.perso.caCertificate});
  // The refused certificate is nowhere.
  for (const auto& [name, machine] : {std::pair{"MY", false}, std::pair{"CA", false}, std::pair{"ROOT", true}})
    for (const auto& s : inst_bed::StoreContents(name, machine)) EXPECT_NE(s.der, card.stray) << name;
}

TEST_F(InstallFromCards, AnsweringNoLeavesTheStoresAloneAndStillCompletes) {
  Insert(inst_bed::kMainCard, true, false);
  BoxScript script(std::vector<bool>(10, false));
  const auto result = Run(script, true);
  EXPECT_EQ(result.outcome, Outcome::Complete);
  const auto texts = script.Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Operation complete.");
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) EXPECT_EQ(texts[i].rfind("Found data about ", 0), 0u) << texts[i];
  EXPECT_EQ(texts.size(), 5u);  // four certificates, then the end
  for (const auto& [name, machine] : {std::pair{"MY", false}, std::pair{"CA", false}, std::pair{"ROOT", true}})
    EXPECT_TRUE(inst_bed::StoreContents(name, machine).empty()) << name;
}

TEST_F(InstallFromCards, EmptyCardSaysSoAndTheQuestionsSpeakTheUsersLanguage) {
  struct Case {
    const char* locale;
    const char* profile;
    std::string expectedLast;
  } cases[] = {
      {"C", inst_bed::kEmptyCard, "The Smart Card is empty"},
      {"it_IT.UTF-8", inst_bed::kEmptyCard, "La Smart Card è vuota"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    setenv("LC_ALL", c.locale, 1);
    Insert(c.profile, false, false);
    BoxScript script;
    const auto result = Run(script, true);
    EXPECT_EQ(result.outcome, Outcome::Empty);
    EXPECT_EQ(script.Texts(), std::vector<std::string>{c.expectedLast});
  }
  // A question in Italian names the container too.
  Insert(inst_bed::kKeyedCard, false, false);
  BoxScript script(std::vector<bool>(4, false));
  Run(script, true);
  setenv("LC_ALL", "C", 1);
  ASSERT_FALSE(script.Texts().empty());
  EXPECT_EQ(script.Texts().front(), "Trovati dati relativi a First key. Inserirli nel sistema?");
  EXPECT_EQ(script.Texts().back(), "Operazione completata.");
}

TEST_F(InstallFromCards, ContainerNamesShowAsTheyAreAndBindAsTheyAre) {
  const std::string label = "<b>Sign</b> & &amp; key";
  const std::string profile = std::string("os M4.40\ndirectory 2\nlabel \"Markup card\"\n") +
                              "key 1024 sign \"" + label + "\"\n";
  Insert(profile.c_str(), false, false);
  BoxScript script;
  ASSERT_EQ(Run(script, true).outcome, Outcome::Complete);
  EXPECT_EQ(script.Texts(), (std::vector<std::string>{Question(label), "Operation complete."}));
  const auto my = inst_bed::StoreContents("MY", false);
  ASSERT_EQ(my.size(), 1u);
  EXPECT_EQ(my.front().container, label);
  EXPECT_EQ(my.front().keySpec, static_cast<DWORD>(AT_SIGNATURE));
}

TEST_F(InstallFromCards, SilentRunInstallsEverythingAndTwiceMeansTwice) {
  const auto card = Insert(inst_bed::kMainCard, true, true);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    BoxScript script;
    const auto result = Run(script, false);
    EXPECT_EQ(result.outcome, Outcome::Complete);
    // No question, no status window and no final message; the notes of a
    // single installation still show.
    EXPECT_TRUE(script.StatusTexts().empty());
    EXPECT_EQ(script.Texts(), (std::vector<std::string>{kRootText, kCaText, kRefused}));
    EXPECT_EQ(inst_bed::StoreContents("MY", false).size(), 2u * run);
    EXPECT_EQ(inst_bed::StoreContents("CA", false).size(), 1u * run);
    EXPECT_EQ(inst_bed::StoreContents("ROOT", true).size(), 1u * run);
  }
}

// Runs the real program with one argument, without a display when asked
// (and with the offscreen platform otherwise); its exit status (-1: it did not
// end in time or was killed) and its standard error.
std::pair<int, std::string> RunProgram(const char* word, bool display) {
  const std::string errFile = inst_bed::g_registry.dir / "program.err";
  const pid_t pid = fork();
  if (pid < 0) return {-1, "fork failed"};
  if (pid == 0) {
    if (!display) {
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      unsetenv("QT_QPA_PLATFORM");
    }
    if (freopen(errFile.c_str(), "w", stderr) == nullptr) _exit(126);
    // The program's own path holds no command word; the argument does.
    execl(VEXAINST_PROGRAM, VEXAINST_PROGRAM, word, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (!inst_bed::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60))) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return {-1, "did not end"};
  }
  std::ifstream in(errFile, std::ios::binary);
  std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST_F(InstallFromCards, TheProgramInstallsSilentlyWithTheContainers) {
  const auto card = Insert(inst_bed::kKeyedCard, false, true);
  const auto [rc, err] = RunProgram("silentintro", true);
  EXPECT_EQ(rc, 0) << err;
  const auto my = inst_bed::StoreContents("MY", false);
  std::map<std::string, Stored> byContainer;
  for (const auto& s : my) byContainer[s.container] = s;
  ASSERT_EQ(byContainer.size(), 2u);
  EXPECT_EQ(byContainer["First key"].der, card.Key("First key").certificate);
  EXPECT_EQ(byContainer["First key"].keySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
  EXPECT_EQ(byContainer["Big key"].der, card.big);
  EXPECT_EQ(byContainer["Big key"].keySpec, static_cast<DWORD>(AT_SIGNATURE));
  for (const auto& [container, s] : byContainer) EXPECT_EQ(s.provider, "VEXA_CSP") << container;
}

TEST_F(InstallFromCards, WithoutADisplayTheSilentRunWritesItsNotesAndTheDialogsRefuse) {
  const auto card = Insert(inst_bed::kMainCard, true, true);
  {
    const auto [rc, err] = RunProgram("silentintro", false);
    EXPECT_EQ(rc, 0) << err;
    for (const std::string& note : {kRootText, kCaText, kRefused}) EXPECT_NE(err.find(note), std::string::npos) << err;
    EXPECT_EQ(inst_bed::StoreContents("MY", false).size(), 2u);
    EXPECT_EQ(Ders(inst_bed::StoreContents("CA", false)), std::vector<Bytes>{card.subCa});
    EXPECT_EQ(Ders(inst_bed::StoreContents("ROOT", true)), std::vector<Bytes>{card.perso.caCertificate});
  }
  // The windows need a display: a clear refusal, no crash.
  for (const char* word : {"showcert", "other"}) {
    SCOPED_TRACE(word);
    const auto [rc, err] = RunProgram(word, false);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find("no display"), std::string::npos) << err;
  }
}

TEST_F(InstallFromCards, TheSilentProgramSaysWhenAStoreCannotBeWrittenAndFails) {
  Insert(inst_bed::kKeyedCard, false, false);
  // The user's store folder lies below a plain file: "MY" cannot be written.
  const std::string stores = inst_bed::g_registry.dir / "certs";
  const std::string blocked = inst_bed::g_registry.dir / "registry.reg" / "certs";
  setenv("VEXA_CERT_STORE_DIR", blocked.c_str(), 1);
  const auto [rc, err] = RunProgram("silentintro", false);
  setenv("VEXA_CERT_STORE_DIR", stores.c_str(), 1);
  EXPECT_EQ(rc, 1) << err;
  EXPECT_NE(err.find("vexainst: error: The certificate cannot be placed in the \"MY\" store - 0x80092003\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(inst_bed::StoreContents("MY", false).empty());
}

// What the trace files gained since sizes was taken (file -> size).
std::map<std::string, std::uintmax_t> TraceSizes() {
  std::map<std::string, std::uintmax_t> sizes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(inst_bed::g_registry.dir / "trace", ec))
    sizes[e.path().string()] = std::filesystem::file_size(e.path(), ec);
  return sizes;
}
std::string TraceSince(const std::map<std::string, std::uintmax_t>& sizes) {
  std::string added;
  for (const auto& [file, size] : TraceSizes()) {
    const auto was = sizes.count(file) != 0 ? sizes.at(file) : 0;
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(was));
    added.append((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return added;
}
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(InstallFromCards, EachCardContextIsReleasedWithItsCertificate) {
  Insert(inst_bed::kKeyedCard, false, true);
  const auto before = TraceSizes();
  BoxScript script;
  ASSERT_EQ(Run(script, false).outcome, Outcome::Complete);
  const std::string trace = TraceSince(before);
  // One card context per keyed certificate, each released once the
  // certificate's context went: none is left open behind the stored handle.
  EXPECT_EQ(Count(trace, "IN  -> CPAcquireContext"), 2) << trace;
  EXPECT_EQ(Count(trace, "IN  -> CPReleaseContext"), 2) << trace;
  for (const auto& s : inst_bed::StoreContents("MY", false)) EXPECT_FALSE(s.hasHandle);
}

TEST_F(InstallFromCards, TheStoredBindingSignsThroughTheProviderAsOpenSslVerifies) {
  Insert(inst_bed::kKeyedCard, false, true);
  BoxScript script;
  ASSERT_EQ(Run(script, false).outcome, Outcome::Complete);
  const auto my = inst_bed::StoreContents("MY", false);
  ASSERT_EQ(my.size(), 2u);
  for (const auto& s : my) {
    SCOPED_TRACE(s.container);
    // Only what the store kept: the container, the provider, the key spec.
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, s.container.c_str(), s.provider.c_str(), s.provType, s.flags))
        << std::hex << GetLastError();
    ASSERT_TRUE(CryptSetProvParam(prov, s.keySpec == AT_SIGNATURE ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN,
                                  reinterpret_cast<const BYTE*>(inst_bed::kPin), 0))
        << std::hex << GetLastError();
    const std::string data = "a document signed with the installed certificate's key";
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    DWORD len = 0;
    ASSERT_TRUE(CryptSignHashA(hash, s.keySpec, nullptr, 0, nullptr, &len)) << std::hex << GetLastError();
    Bytes signature(len);
    ASSERT_TRUE(CryptSignHashA(hash, s.keySpec, nullptr, 0, signature.data(), &len)) << std::hex << GetLastError();
    signature.resize(len);
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
    auto key = inst_bed::CertificateKey(s.der);
    ASSERT_TRUE(key);
    EXPECT_TRUE(inst_bed::Verifies(key.get(), EVP_sha256(), data, signature));
  }
}

TEST_F(InstallFromCards, WithoutTheRegisteredProviderTheDialogSaysSoAndCloses) {
  const std::string key = "Software\\Microsoft\\Cryptography\\Defaults\\Provider\\VEXA_CSP";
  ASSERT_EQ(vexa::RegDeleteKey(HKEY_LOCAL_MACHINE, key.c_str()), 0);
  {
    BoxScript script;
    vexainst::CVexainstDlg dlg;
    EXPECT_FALSE(dlg.Initialise());
    EXPECT_EQ(script.Texts(), std::vector<std::string>{"CSP not installed"});
  }
  const std::string path = inst_bed::g_registry.dir / "registry.reg";
  std::ofstream(path, std::ios::trunc) << inst_bed::RegistryText(inst_bed::g_registry.dir, true);
  vexainst::CVexainstDlg dlg;
  EXPECT_TRUE(dlg.Initialise());
}

// Set in a fresh copy of this program that runs one test alone (see
// RunInFreshCopy).
constexpr const char* kFreshVar = "VEXAINST_TEST_FRESH_COPY";

// Runs the current test again in a fresh copy of this program, with its own
// registry, stores and pcscd, so that nothing an earlier test loaded (the
// provider library, once loaded, stays for the process) plays a part. True in
// the copy itself: the caller then runs the test's body. False in this
// process, once the copy has ended (its outcome checked, its output shown on a
// failure).
bool RunInFreshCopy() {
  if (std::getenv(kFreshVar) != nullptr) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string outFile = inst_bed::g_registry.dir / "fresh-copy.out";
  // Everything the child needs is made before fork: between fork and exec
  // the child only redirects its output and starts the program.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    // Without the folder variable the copy makes its own folder and registry.
    if (var.rfind(std::string(inst_bed::kDirVar) + "=", 0) == 0 || var.rfind(std::string(kFreshVar) + "=", 0) == 0)
      continue;
    env.push_back(var);
  }
  env.push_back(std::string(kFreshVar) + "=1");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string arg0 = "vexainst_card_install";
  std::string color = "--gtest_color=no";
  std::string filterArg = filter;
  char* argv[] = {arg0.data(), filterArg.data(), color.data(), nullptr};
  const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(out, 0) << outFile;
  if (out < 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    if (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) _exit(126);
    ::execve(self.c_str(), argv, envp.data());
    _exit(127);
  }
  ::close(out);
  EXPECT_GT(pid, 0) << "fork failed";
  if (pid <= 0) return false;
  int status = 0;
  const bool ended =
      inst_bed::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(120));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::ifstream in(outFile, std::ios::binary);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(ended) << "the fresh copy did not end in time\n" << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the fresh copy failed\n" << output;
  // The copy really ran the test (a filter that matched nothing passes too).
  EXPECT_NE(output.find("[       OK ] " + filter.substr(filter.find('=') + 1)), std::string::npos) << output;
  return false;
}

TEST_F(InstallFromCards, FailuresShowTheirTextAndEndTheRunWithoutTheFinalMessage) {
  // The missing provider library is seen only where no earlier test loaded it.
  if (!RunInFreshCopy()) return;
  const std::string registry = inst_bed::g_registry.dir / "registry.reg";
  struct Case {
    const char* name;
    const char* profile;  // null: no card in the reader
    std::string providerPath;
    Outcome outcome;
    long code;
    std::vector<std::string> texts;
    bool storeUnusable = false;  // the user's store folder lies below a plain file
  } cases[] = {
      {"no card", nullptr, VEXA_CSP_SO, Outcome::NoReader, 0, {}},
      {"card of another application", inst_bed::kOtherAppCard, VEXA_CSP_SO, Outcome::ReadError, VEXA_NAMES_NO_SLOT,
       {"Error reading Smart Card."}},
      // The provider cannot be loaded: the first keyed certificate fails, the
      // second is never asked about.
      {"provider library missing", inst_bed::kKeyedCard, "/nonexistent/libVEXA_CSP.so", Outcome::Failed,
       static_cast<long>(NTE_PROVIDER_DLL_FAIL),
       {Question("First key"), "Error opening CSP - 0x8009001d"}},
      // "MY" cannot be written: said with its code, and the run ends there.
      {"store cannot be written", inst_bed::kKeyedCard, VEXA_CSP_SO, Outcome::Failed,
       static_cast<long>(CRYPT_E_FILE_ERROR),
       {Question("First key"), "The certificate cannot be placed in the \"MY\" store - 0x80092003"}, true},
  };
  const std::string stores = inst_bed::g_registry.dir / "certs";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inst_bed::ClearStores();
    TakeOut();
    if (c.profile != nullptr) Insert(c.profile, false, false);
    std::ofstream(registry, std::ios::trunc) << inst_bed::RegistryText(inst_bed::g_registry.dir, true, c.providerPath);
    if (c.storeUnusable) setenv("VEXA_CERT_STORE_DIR", (registry + "/certs").c_str(), 1);
    BoxScript script;
    const auto result = Run(script, true);
    setenv("VEXA_CERT_STORE_DIR", stores.c_str(), 1);
    std::ofstream(registry, std::ios::trunc) << inst_bed::RegistryText(inst_bed::g_registry.dir, true);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.code, c.code) << std::hex << result.code;
    EXPECT_EQ(script.Texts(), c.texts);
    // The status window read the card first and is gone at the end.
    ASSERT_FALSE(script.StatusTexts().empty());
    EXPECT_EQ(script.StatusTexts().front(), "Reading Smart Card.");
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == vexainst::kStatusName) {
        EXPECT_FALSE(w->isVisible());
      }
    }
    EXPECT_TRUE(inst_bed::StoreContents("MY", false).empty());
  }
}

TEST_F(InstallFromCards, WithoutACardOfARegisteredTypeTheReaderIsAskedFor) {
  // A registered card type that no virtual card answers: the reader dialog
  // (the scripted prompt) chooses, or the run stops when it is cancelled.
  const auto card = Insert(inst_bed::kKeyedCard, false, false);
  const std::string registry = inst_bed::g_registry.dir / "registry.reg";
  const std::string script = inst_bed::g_registry.dir / "prompt.script";
  const std::string cardType =
      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Other type]\n"
      "\"ATR\"=hex:3b,ff,00,11,22\n"
      "\"Crypto Provider\"=\"VEXA_CSP\"\n";
  struct Case {
    const char* name;
    std::string answer;
    Outcome outcome;
    std::size_t installed;
  } cases[] = {
      {"reader chosen", "reader " + s_reader, Outcome::Complete, 1},
      {"cancelled", "reader-cancel", Outcome::NoReader, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inst_bed::ClearStores();
    std::filesystem::remove(script + ".log");
    std::ofstream(script, std::ios::trunc) << c.answer << "\n";
    setenv("VEXA_PROMPT_SCRIPT", script.c_str(), 1);
    std::ofstream(registry, std::ios::trunc)
        << inst_bed::RegistryText(inst_bed::g_registry.dir, true, VEXA_CSP_SO, VEXA_SCRIPTED_PROMPT, cardType);
    BoxScript boxes(std::vector<bool>(4, true));
    const auto result = Run(boxes, true);
    std::ofstream(registry, std::ios::trunc) << inst_bed::RegistryText(inst_bed::g_registry.dir, true);
    unsetenv("VEXA_PROMPT_SCRIPT");
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(inst_bed::StoreContents("MY", false).size(), c.installed);
    // The dialog listed the reader with its card.
    std::ifstream in(script + ".log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("readers "), std::string::npos) << log;
    EXPECT_NE(log.find(s_reader + "[card]"), std::string::npos) << log;
    if (c.outcome == Outcome::NoReader) {
      EXPECT_TRUE(boxes.Texts().empty());
    } else {
      EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{Question("First key"), "Operation complete."}));
      EXPECT_EQ(result.reader, s_reader);
    }
  }
  (void)card;
}

TEST_F(InstallFromCards, ACertificateBehindThePinIsReadAfterThePinDialog) {
  // "Big key"'s certificate is readable after the user PIN only: the tool
  // reads it with the PIN dialog allowed (the scripted prompt answers).
  const std::string registry = inst_bed::g_registry.dir / "registry.reg";
  const std::string script = inst_bed::g_registry.dir / "prompt.script";
  struct Case {
    const char* name;
    std::string answer;
    Outcome outcome;
    std::vector<std::string> texts;
    std::size_t installed;
  } cases[] = {
      {"PIN given", std::string("pin ") + inst_bed::kPin, Outcome::Complete,
       {Question("First key"), Question("Big key"), "Operation complete."}, 2},
      {"PIN dialog cancelled", "pin-cancel", Outcome::Failed,
       {Question("First key"), Question("Big key"), "Failed Get certificate"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inst_bed::ClearStores();
    const auto made = Insert(inst_bed::kKeyedCard, false, true, true);
    std::filesystem::remove(script + ".log");
    std::ofstream(script, std::ios::trunc) << c.answer << "\n";
    setenv("VEXA_PROMPT_SCRIPT", script.c_str(), 1);
    std::ofstream(registry, std::ios::trunc)
        << inst_bed::RegistryText(inst_bed::g_registry.dir, true, VEXA_CSP_SO, VEXA_SCRIPTED_PROMPT);
    BoxScript boxes;
    const auto result = Run(boxes, true);
    std::ofstream(registry, std::ios::trunc) << inst_bed::RegistryText(inst_bed::g_registry.dir, true);
    unsetenv("VEXA_PROMPT_SCRIPT");
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(boxes.Texts(), c.texts);
    const auto my = inst_bed::StoreContents("MY", false);
    EXPECT_EQ(my.size(), c.installed);
    if (c.installed == 2) {
      std::map<std::string, Stored> byContainer;
      for (const auto& s : my) byContainer[s.container] = s;
      EXPECT_EQ(byContainer["Big key"].der, made.big);
    }
    std::ifstream in(script + ".log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("pin "), std::string::npos) << log;
  }
}

TEST_F(InstallFromCards, StartButtonRunsTheInstallationAndComesBackEnabled) {
  const auto card = Insert(inst_bed::kKeyedCard, false, false);
  vexainst::CVexainstDlg dlg;
  ASSERT_TRUE(dlg.Initialise());
  dlg.show();
  BoxScript script;
  std::optional<bool> enabledDuringRun;
  // The first box shows while the run is under way.
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (!enabledDuringRun && QApplication::activeModalWidget() != nullptr)
      enabledDuringRun = dlg.StartButton()->isEnabled();
  });
  probe.start(1);
  dlg.StartButton()->click();
  EXPECT_EQ(dlg.LastRun().outcome, Outcome::Complete);
  EXPECT_TRUE(dlg.StartButton()->isEnabled());
  ASSERT_TRUE(enabledDuringRun.has_value());
  EXPECT_FALSE(*enabledDuringRun);
  EXPECT_FALSE(dlg.Status()->isVisible());
  EXPECT_EQ(script.Texts(), (std::vector<std::string>{Question("First key"), "Operation complete."}));
  ASSERT_EQ(inst_bed::StoreContents("MY", false).size(), 1u);
  EXPECT_EQ(inst_bed::StoreContents("MY", false).front().der, card.Key("First key").certificate);
}

TEST_F(InstallFromCards, CertificateListShowsEveryCardCertificate) {
  Insert(inst_bed::kMainCard, true, true);
  // The list shows what the engine knows: wait (bounded) until it has read
  // the card just put in, as a user starting the list later would find it.
  EXPECT_TRUE(inst_bed::WaitFor([] {
    CCertificatesListList list;
    GetAllCertContext(list);
    return list.size() == 5;
  })) << "the engine did not list the card's certificates";
  std::optional<int> rows;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    QWidget* w = QApplication::activeModalWidget();
    if (w == nullptr || rows) return;
    auto* list = w->findChild<QTreeWidget*>();
    rows = list != nullptr ? list->topLevelItemCount() : -1;
    static_cast<QDialog*>(w)->reject();
  });
  closer.start(5);
  EXPECT_EQ(vexainst::RunShowCert(), 0);
  ASSERT_TRUE(rows.has_value()) << "no list was shown";
  EXPECT_EQ(*rows, 5);  // Auth key, the root, the CA, the stray one, Big key

  // No card: an empty list (once the engine has seen the card go).
  TakeOut();
  rows.reset();
  EXPECT_EQ(vexainst::RunShowCert(), 0);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, 0);
}

}  // namespace
