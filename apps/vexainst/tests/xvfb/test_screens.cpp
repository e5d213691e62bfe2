// The real card tool on a real X display (run under xvfb-run) with a virtual
// card in a private pcscd: the main dialog, a question box of the interactive
// run and the certificate list ("showcert"), each photographed in English and
// in Italian into <build>/screenshots/ (vexainst_<lang>_<window>.png), answered
// with key presses through xdotool, and the program ending by itself.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <QApplication>

#include "inst_card_bed.h"
#include "inst_ui.h"
#include "installer.h"

namespace {

using namespace std::chrono_literals;

// Runs a shell command and returns its standard output (trailing newline cut).
std::string Shell(const std::string& cmd, int& rc) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    rc = -1;
    return out;
  }
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  rc = ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The program, started with a locale; killed if a test leaves it running.
class Program {
 public:
  Program(const char* locale, const char* word) {
    m_pid = fork();
    if (m_pid == 0) {
      setenv("LC_ALL", locale, 1);
      setenv("LANG", locale, 1);
      unsetenv("QT_QPA_PLATFORM");
      if (word != nullptr)
        execl(VEXAINST_PROGRAM, VEXAINST_PROGRAM, word, static_cast<char*>(nullptr));
      else
        execl(VEXAINST_PROGRAM, VEXAINST_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Program() {
    if (m_pid > 0 && !m_ended) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  pid_t Pid() const { return m_pid; }
  // Waits (bounded) for the program to end; its exit status or -1.
  int Wait(std::chrono::seconds bound = 30s) {
    int status = 0;
    if (!inst_bed::WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, bound)) return -1;
    m_ended = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = -1;
  bool m_ended = false;
};

class VexainstOnXvfb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv(inst_bed::kDirVar), nullptr) << "the program did not restart with its registry";
    s_bed = std::make_unique<inst_bed::PcscTestbed>(1);
    s_reader = s_bed->ReaderNames().at(0);
    s_made = inst_bed::MakeCard(*s_bed, s_reader, s_bed->Dir() + "/card.img", inst_bed::kMainCard, true, true);
    s_card = std::make_unique<inst_bed::VirtualCard>(*s_bed, s_reader, s_made.image);
    std::filesystem::create_directories(VEXAINST_SHOTS);
  }
  static void TearDownTestSuite() {
    s_card.reset();
    s_bed.reset();
  }
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    inst_bed::ClearStores();
  }

  // The visible windows of the program (bounded wait until at least n show).
  static std::vector<std::string> WaitForWindows(pid_t pid, std::size_t n) {
    std::vector<std::string> ids;
    inst_bed::WaitFor(
        [&] {
          int rc = 0;
          ids = Lines(Shell("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null", rc));
          return ids.size() >= n;
        },
        30s);
    return ids;
  }
  // Waits (bounded) until the window shows more than a few colours: painted.
  static void WaitPainted(const std::string& id) {
    inst_bed::WaitFor(
        [&] {
          int rc = 0;
          const std::string colours = Shell("import -window " + id + " -format %k info: 2>/dev/null", rc);
          return rc == 0 && std::atoi(colours.c_str()) > 4;
        },
        10s);
  }
  static void Screenshot(const std::string& name) {
    const std::string file = std::string(VEXAINST_SHOTS) + "/" + name;
    int rc = 0;
    Shell("import -window root " + file, rc);
    ASSERT_EQ(rc, 0) << "import failed";
    EXPECT_GT(std::filesystem::file_size(file), 1000u);
  }
  static void Key(const std::string& id, const std::string& key) {
    int rc = 0;
    Shell("xdotool windowactivate --sync " + id + " 2>/dev/null; xdotool windowfocus --sync " + id + " key " + key, rc);
    EXPECT_EQ(rc, 0) << key;
  }
  static std::string Title(const std::string& id) {
    int rc = 0;
    return Shell("xdotool getwindowname " + id, rc);
  }

  static inline std::unique_ptr<inst_bed::PcscTestbed> s_bed;
  static inline std::unique_ptr<inst_bed::VirtualCard> s_card;
  static inline inst_bed::MadeCard s_made;
  static inline std::string s_reader;
};

// An installation's boxes answered without any window: Yes to each question.
class QuietUi : public vexainst::InstallUi {
 public:
  void ShowStatus(const std::string&) override {}
  void HideStatus() override {}
  bool Ask(const std::string& text) override {
    texts.push_back(text);
    return true;
  }
  void Message(const std::string& text, vexainst::Icon) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

struct Lang {
  const char* locale;
  const char* tag;
};
const Lang kLangs[] = {{"C", "en"}, {"it_IT.UTF-8", "it"}};

TEST_F(VexainstOnXvfb, MainDialogAndAQuestionInEachLanguage) {
  for (const Lang& l : kLangs) {
    SCOPED_TRACE(l.locale);
    inst_bed::ClearStores();
    Program p(l.locale, nullptr);
    auto ids = WaitForWindows(p.Pid(), 1);
    ASSERT_EQ(ids.size(), 1u);
    const std::string main = ids.front();
    EXPECT_EQ(Title(main), "vexainst");
    WaitPainted(main);
    Screenshot(std::string("vexainst_") + l.tag + "_main.png");

    // Start (the default button): the first question comes up over the dialog.
    Key(main, "Return");
    ids = WaitForWindows(p.Pid(), 2);
    ASSERT_GE(ids.size(), 2u);
    WaitPainted(ids.back());
    Screenshot(std::string("vexainst_") + l.tag + "_question.png");

    // Escape answers No to each question and closes the last box; the
    // questions and the final box come one after another (bounded).
    for (int i = 0; i < 20; ++i) {
      ids = WaitForWindows(p.Pid(), 1);
      if (ids.size() < 2) {
        // Between two boxes the dialog may stand alone for a moment.
        if (!inst_bed::WaitFor([&] { return WaitForWindows(p.Pid(), 0).size() >= 2; }, 1500ms)) break;
        continue;
      }
      Key(ids.back(), "Escape");
      inst_bed::WaitFor([&] { return WaitForWindows(p.Pid(), 0) != ids; }, 10s);
    }
    // Nothing was installed: every question was answered No.
    EXPECT_TRUE(inst_bed::StoreContents("MY", false).empty());
    // Exit closes the dialog, and the program ends with 0.
    ids = WaitForWindows(p.Pid(), 1);
    ASSERT_EQ(ids.size(), 1u);
    Key(ids.front(), "Escape");
    EXPECT_EQ(p.Wait(), 0);
  }
}

TEST_F(VexainstOnXvfb, CertificateListInEachLanguage) {
  // Installed first, so the list marks the certificates the stores hold.
  ASSERT_TRUE(vexainst::RegisterStrings());
  QuietUi quiet;
  ASSERT_EQ(vexainst::RunInstallation(quiet, false).outcome, vexainst::Outcome::Complete);
  EXPECT_EQ(quiet.texts.size(), 3u);  // the root's and the CA's notes, the refusal
  EXPECT_EQ(inst_bed::StoreContents("MY", false).size(), 2u);
  for (const Lang& l : kLangs) {
    SCOPED_TRACE(l.locale);
    Program p(l.locale, "showcert");
    auto ids = WaitForWindows(p.Pid(), 1);
    ASSERT_GE(ids.size(), 1u);
    WaitPainted(ids.back());
    Screenshot(std::string("vexainst_") + l.tag + "_showcert.png");
    Key(ids.back(), "Escape");
    EXPECT_EQ(p.Wait(), 0);
  }
}

}  // namespace

namespace {

TEST_F(VexainstOnXvfb, StatusWindowIsCentredWithItsTextInEachLanguage) {
  ASSERT_TRUE(vexainst::RegisterStrings());
  static int argc = 1;
  static char name[] = "vexainst_test_xvfb";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  for (const Lang& l : kLangs) {
    SCOPED_TRACE(l.locale);
    setenv("LC_ALL", l.locale, 1);
    vexainst::CStatusWnd status;
    vexainst::QtInstallUi ui(nullptr, &status);
    ui.ShowStatus(vexainst::Text(vexainst::IDS_READING));
    const std::string id = [&] {
      std::string found;
      inst_bed::WaitFor(
          [&] {
            QApplication::processEvents();
            auto ids = WaitForWindows(getpid(), 0);
            if (!ids.empty()) found = ids.back();
            return !found.empty();
          },
          10s);
      return found;
    }();
    ASSERT_FALSE(id.empty());
    inst_bed::WaitFor(
        [&] {
          QApplication::processEvents();
          int rc = 0;
          const std::string colours = Shell("import -window " + id + " -format %k info: 2>/dev/null", rc);
          return rc == 0 && std::atoi(colours.c_str()) > 2;
        },
        10s);
    // Borderless and in the middle of the 1024x768 screen.
    const QRect g = status.frameGeometry();
    EXPECT_EQ(g, status.geometry());
    EXPECT_NEAR(g.center().x(), 512, 2);
    EXPECT_NEAR(g.center().y(), 384, 2);
    EXPECT_EQ(status.Text().toStdString(), l.tag == std::string("en") ? "Reading Smart Card." : "Lettura della Smart Card in corso.");
    Screenshot(std::string("vexainst_") + l.tag + "_status.png");
    ui.HideStatus();
    QApplication::processEvents();
  }
  setenv("LC_ALL", "C", 1);
}

}  // namespace
