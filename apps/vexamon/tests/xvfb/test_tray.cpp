// The real monitor on a real X display (run under xvfb-run) in English and in
// Italian: the splash at the start; no tray at first, then a tray host
// (trayer) appears and the icon shows in it; a right click opens the menu with
// its four entries; "About" (chosen with the keyboard) opens the About box; a
// tray host started anew gets the icon back; "Termina vexamon" ends the
// program. Screenshots of the splash, the menu and the About box go to
// <build>/screenshots/vexamon_<language>_<window>.png.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session_bus.h"
#include "temp_dir.h"

extern char** environ;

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

std::string Shell(const std::string& cmd) {
  int rc = 0;
  return Shell(cmd, rc);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);  // polling the X server, bounded above
  }
  return true;
}

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};

Geometry GeometryOf(const std::string& id) {
  Geometry g;
  std::istringstream in(Shell("xdotool getwindowgeometry --shell " + id + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const int v = std::atoi(line.c_str() + eq + 1);
    const std::string k = line.substr(0, eq);
    if (k == "X") g.x = v;
    if (k == "Y") g.y = v;
    if (k == "WIDTH") g.w = v;
    if (k == "HEIGHT") g.h = v;
  }
  return g;
}

// The program's visible windows.
std::vector<std::string> ProgramWindows() {
  std::vector<std::string> out;
  std::istringstream in(Shell("xdotool search --onlyvisible --classname vexamon 2>/dev/null"));
  for (std::string id; std::getline(in, id);)
    if (!id.empty()) out.push_back(id);
  return out;
}

// Whether one of the program's windows is shown.
bool Viewable(const std::string& id) {
  const auto all = ProgramWindows();
  return std::find(all.begin(), all.end(), id) != all.end();
}

// A started child, stopped by its pid.
class Child {
 public:
  Child(std::vector<std::string> args, const std::vector<std::string>& env) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env;
    for (auto& v : e) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&m_pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
  }
  ~Child() {
    if (m_pid > 0 && !Ended(0ms)) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  pid_t pid() const { return m_pid; }
  // Waits (bounded) for the end; true when it ended, with its status.
  bool Ended(std::chrono::milliseconds bound, int* status = nullptr) {
    if (m_done) {
      if (status) *status = m_status;
      return true;
    }
    const auto end = std::chrono::steady_clock::now() + bound;
    do {
      if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
        m_done = true;
        if (status) *status = m_status;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

 private:
  pid_t m_pid = -1;
  int m_status = 0;
  bool m_done = false;
};

class TrayOnXvfb : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    std::ofstream(m_dir / "registry.reg") << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
                                          << "\"AID\"=hex:a0,00,00,00,00,01,02,03\n"
                                          << "\"Path\"=\"" << m_dir.str() << "\"\n"
                                          << "\"TraceDir\"=\"" << m_dir.str() << "\"\n"
                                          << "\"vexamon\"=dword:00000004\n"
                                          << "\"PropCertEvent\"=\"" << m_dir.path().filename().string() << "\"\n";
    std::filesystem::create_directories(VEXAMON_SHOTS);
  }

  std::vector<std::string> Env(const std::string& lang) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      for (const char* drop : {"LC_ALL=", "LANG=", "LC_MESSAGES=", "QT_QPA_PLATFORM=", "DBUS_SESSION_BUS_ADDRESS=",
                               "XDG_RUNTIME_DIR=", "VEXA_", "PCSCLITE_CSOCK_NAME="})
        if (v.rfind(drop, 0) == 0) goto skip;
      env.push_back(v);
    skip:;
    }
    env.push_back("LC_ALL=" + lang);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_bus.address());
    env.push_back("XDG_RUNTIME_DIR=" + m_dir.str());
    env.push_back("VEXA_REGISTRY=" + (m_dir / "registry.reg"));
    env.push_back("VEXA_CERT_STORE_DIR=" + (m_dir / "stores"));
    env.push_back("VEXA_MACHINE_CERT_STORE_DIR=" + (m_dir / "machine"));
    env.push_back("VEXA_KEYS_DIR=" + (m_dir / "keys"));
    env.push_back("PCSCLITE_CSOCK_NAME=" + (m_dir / "no-pcscd.sock"));  // no readers
    return env;
  }

  // Waits until the window looks painted (more than a few colours), then
  // takes a screenshot of the whole screen.
  void Screenshot(const std::string& id, const std::string& name) {
    int rc = 0;
    WaitFor([&] {
      const std::string colours = Shell("import -window " + id + " -format %k info: 2>/dev/null", rc);
      return rc == 0 && std::atoi(colours.c_str()) > 4;
    }, 10s);
    const std::string file = std::string(VEXAMON_SHOTS) + "/" + name;
    Shell("import -window root " + file, rc);
    ASSERT_EQ(rc, 0) << "import failed";
    EXPECT_GT(std::filesystem::file_size(file), 1000u);
  }

  // The tray icon: the program's small window inside the tray (empty: none).
  std::string TrayIcon() {
    for (const std::string& id : ProgramWindows()) {
      const Geometry g = GeometryOf(id);
      if (g.w > 0 && g.w <= 48 && g.h <= 48) return id;
    }
    return {};
  }

  // The open menu: the program's window right under the tray (empty: none).
  std::string OpenMenu() {
    for (const std::string& id : ProgramWindows()) {
      const Geometry g = GeometryOf(id);
      if (id != m_splash && g.w > 48 && g.h >= 4 * 16 && g.h < 300) return id;
    }
    return {};
  }

  // A right click on the icon, released away from where the menu opens (a
  // release over an entry would choose it).
  static void RightClick(const std::string& icon) {
    Shell("xdotool mousemove --window " + icon + " 10 12 mousedown 3 mousemove 300 600 mouseup 3");
  }

  // Chooses entry index (of four) of the menu (opened again from the icon when
  // it is not open) until done() holds; false when it never does.
  bool Choose(const std::string& icon, std::string menu, int index, const std::function<bool()>& done) {
    return WaitFor([&] {
      if (menu.empty() || !Viewable(menu)) {
        RightClick(icon);
        if (!WaitFor([&] { return !(menu = OpenMenu()).empty(); }, 3s)) return false;
      }
      KeyToEntry(index);
      const bool ok = WaitFor(done, 3s);
      menu.clear();
      return ok;
    }, 30s);
  }

  // Chooses entry index of the open menu with the keyboard (the menu holds
  // the keyboard while it is open): Down to the entry, then Return.
  static void KeyToEntry(int index) {
    std::string keys;
    for (int i = 0; i <= index; ++i) keys += " Down";
    Shell("xdotool key --delay 60" + keys + " Return");
  }

  vexa::test::TempDir m_dir{"vexamon-xvfb"};
  vexa::test::PrivateBus m_bus;
  std::string m_splash;  // the splash window of the current run
};

TEST_F(TrayOnXvfb, SplashTrayMenuAboutAndExitInEachLanguage) {
  ASSERT_FALSE(m_bus.address().empty());
  struct Case {
    const char* lang;
    const char* tag;
    const char* about;
    const char* aboutEntry;
  } cases[] = {
      {"en_US.UTF-8", "en", "About...", "  About"},
      {"it_IT.UTF-8", "it", "Informazioni...", "  Informazioni"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    const auto env = Env(c.lang);
    Child monitor({VEXAMON_PROGRAM}, env);
    ASSERT_GT(monitor.pid(), 0);

    // The splash, at once; gone after its second and a half.
    std::string splash;
    ASSERT_TRUE(WaitFor([&] {
      splash = Shell("xdotool search --onlyvisible --name '^vexamon$' 2>/dev/null | head -1");
      return !splash.empty() && GeometryOf(splash).w > 100;
    })) << "no splash";
    m_splash = splash;
    Screenshot(splash, std::string("vexamon_") + c.tag + "_splash.png");
    ASSERT_TRUE(WaitFor([&] { return !Viewable(splash); }))
        << "the splash stays";

    // No tray yet: no icon, the program goes on. Then a tray appears.
    EXPECT_TRUE(TrayIcon().empty());
    Child tray({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                "--SetDockType", "true", "--transparent", "false", "--tint", "0x808080"},
               env);
    ASSERT_GT(tray.pid(), 0);
    std::string icon;
    ASSERT_TRUE(WaitFor([&] { return !(icon = TrayIcon()).empty(); }, 30s)) << "the icon never showed in the tray";

    // Right click: the menu with the four entries.
    std::string menu;
    ASSERT_TRUE(WaitFor([&] {
      RightClick(icon);
      return WaitFor([&] { return !(menu = OpenMenu()).empty(); }, 3s);
    }, 20s)) << "no menu";
    Screenshot(menu, std::string("vexamon_") + c.tag + "_menu.png");

    // "About": the About box, in the language.
    std::string about;
    auto aboutShown = [&] {
      about = Shell(std::string("xdotool search --onlyvisible --name '^") + c.about + "$' 2>/dev/null | head -1");
      return !about.empty();
    };
    ASSERT_TRUE(Choose(icon, menu, 2, aboutShown)) << "no About box";
    Screenshot(about, std::string("vexamon_") + c.tag + "_about.png");
    Shell("xdotool windowactivate --sync " + about + " key Return 2>/dev/null || xdotool key --window " + about +
          " Return");
    EXPECT_TRUE(WaitFor([&] {
      return Shell(std::string("xdotool search --onlyvisible --name '^") + c.about + "$' 2>/dev/null").empty();
    })) << "the About box stays";

    // The tray host goes and comes back (a panel restarted): the icon comes back with it.
    ::kill(tray.pid(), SIGTERM);
    ASSERT_TRUE(tray.Ended(10s));
    EXPECT_TRUE(WaitFor([&] { return TrayIcon().empty(); }, 10s)) << "the icon outlived its tray";
    Child tray2({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                 "--SetDockType", "true", "--transparent", "false", "--tint", "0x808080"},
                env);
    ASSERT_TRUE(WaitFor([&] { return !(icon = TrayIcon()).empty(); }, 30s)) << "the icon did not come back";

    // "Termina vexamon": the program ends, by itself and cleanly.
    ASSERT_TRUE(Choose(icon, OpenMenu(), 3, [&] { return monitor.Ended(0ms); })) << "the exit entry did not end it";
    int status = -1;
    ASSERT_TRUE(monitor.Ended(20s, &status)) << "the exit entry did not end the program";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::kill(tray2.pid(), SIGTERM);
    EXPECT_TRUE(tray2.Ended(10s));
  }
}

}  // namespace
