// The real PIN manager on a real X display (run under xvfb-run) with a virtual
// card in a private pcscd, driven with key presses through xdotool: the main
// window before and after opening the card, the reader choice, the PIN dialog,
// the change dialog and the About dialog, each photographed in English and in
// Italian into <build>/screenshots/ (vexapin_<lang>_<window>.png).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "client_bed.h"

namespace {

using namespace std::chrono_literals;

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

// The program, started with a locale and the built module; killed (its own
// pid) when the test ends.
class Program {
 public:
  explicit Program(const char* locale) {
    m_pid = ::fork();
    if (m_pid == 0) {
      ::setenv("LC_ALL", locale, 1);
      ::setenv("LANG", locale, 1);
      ::setenv("VEXAPIN_PKCS11_MODULE", VEXA_PKCS11_SO, 1);
      ::unsetenv("QT_QPA_PLATFORM");
      ::execl(VEXAPIN_PROGRAM, VEXAPIN_PROGRAM, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Program() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

class Screens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<p11test::CardBed>(false); }
  static void TearDownTestSuite() { s_bed.reset(); }

  // The id of the program's visible window with exactly this title (bounded wait).
  std::string Window(const Program& p, const std::string& title) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      int rc = 0;
      const std::string id = Shell("xdotool search --all --onlyvisible --pid " + std::to_string(p.Pid()) + " --name '^" +
                                       title + "$' 2>/dev/null | head -1",
                                   rc);
      if (!id.empty()) return id;
      std::this_thread::sleep_for(100ms);  // polling step of the bounded wait
    }
    return {};
  }
  // The number of the program's visible windows (menus included).
  int Visible(const Program& p) {
    int rc = 0;
    const std::string out = Shell("xdotool search --all --onlyvisible --pid " + std::to_string(p.Pid()) +
                                      " --name '.*' 2>/dev/null | wc -l", rc);
    return std::atoi(out.c_str());
  }
  // Opens a menu of the window with its key and picks the entry reached with
  // keys (sent once the menu is shown).
  void Menu(const Program& p, const std::string& window, const std::string& menuKey, const std::string& keys) {
    const int before = Visible(p);
    Keys(window, menuKey);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (Visible(p) <= before && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);  // polling step of the bounded wait
    ASSERT_GT(Visible(p), before) << "the menu did not open";
    int rc = 0;
    Shell("xdotool key --delay 60 " + keys, rc);
    ASSERT_EQ(rc, 0);
  }
  void Keys(const std::string& window, const std::string& keys) {
    int rc = 0;
    Shell("xdotool windowfocus --sync " + window + " && xdotool key --delay 60 " + keys, rc);
    ASSERT_EQ(rc, 0) << keys;
  }
  void Shot(const std::string& window, const std::string& name) {
    std::filesystem::create_directories(VEXAPIN_SHOTS);
    const std::string file = std::string(VEXAPIN_SHOTS) + "/" + name;
    int rc = 0;
    // The window painted: its picture holds more than one colour and stays
    // the same from one look to the next (bounded).
    std::string last;
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(200ms);  // polling step of the bounded wait
      const std::string sum = Shell("import -window " + window + " png:- 2>/dev/null | md5sum", rc);
      const std::string colours = Shell("import -window " + window + " -format %k info: 2>/dev/null", rc);
      if (rc == 0 && colours != "1" && sum == last) break;
      last = sum;
    }
    Shell("import -window " + window + " " + file, rc);
    ASSERT_EQ(rc, 0) << "import failed";
    EXPECT_TRUE(std::filesystem::exists(file));
  }

  static inline std::unique_ptr<p11test::CardBed> s_bed;
};

TEST_F(Screens, MainWindowReaderChoicePinAndChangeDialogs) {
  struct Case {
    const char* locale;
    const char* lang;
    const char* readerTitle;
    const char* pinTitle;
    const char* changeTitle;
    const char* aboutTitle;
  };
  const Case cases[] = {
      {"C", "en", "Select a smartcard reader", "PIN Management", "PIN Change", "About vexapin"},
      {"it_IT.UTF-8", "it", "Selezionare un lettore di smartcard", "Gestione PIN", "Cambio PIN", "Informazioni su vexapin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    const std::string prefix = std::string("vexapin_") + c.lang + "_";
    Program p(c.locale);
    const std::string main = Window(p, "vexapin");
    ASSERT_FALSE(main.empty()) << "no main window";
    Shot(main, prefix + "main.png");
    Menu(p, main, "alt+s", "Return");
    const std::string readers = Window(p, c.readerTitle);
    ASSERT_FALSE(readers.empty()) << "no reader choice";
    Keys(readers, "Down");
    Shot(readers, prefix + "readers.png");
    Keys(readers, "Return");
    const std::string opened = Window(p, "vexapin - " + s_bed->reader());
    ASSERT_FALSE(opened.empty()) << "the card was not opened";
    Shot(opened, prefix + "card.png");
    Menu(p, opened, "alt+s", "Right Return");  // "&PIN" and "&PUK" share their key
    const std::string pin = Window(p, c.pinTitle);
    ASSERT_FALSE(pin.empty()) << "no PIN dialog";
    Keys(pin, "1 2 3");
    Shot(pin, prefix + "pin.png");
    Keys(pin, "Escape");
    Menu(p, opened, "alt+s", "Right Down Return");
    const std::string change = Window(p, c.changeTitle);
    ASSERT_FALSE(change.empty()) << "no change dialog";
    Shot(change, prefix + "change.png");
    Keys(change, "Escape");
    Menu(p, opened, "alt+s", "Right Right Right Return");  // the help menu's first entry
    const std::string about = Window(p, c.aboutTitle);
    ASSERT_FALSE(about.empty()) << "no About dialog";
    Shot(about, prefix + "about.png");
    Keys(about, "Escape");
  }
}

}  // namespace
