// The real libvexaenroll.so on a real X display (run under xvfb-run), in a
// process without a QApplication: EnrollEx makes one for the call. A person on
// a second thread follows the wizard's hints through the simulated sensor's
// control file: places the finger, lifts it, places it again; the first
// quality check is forced to a score of 50, so the wizard resamples once;
// then Finish by a key press on the window. EnrollEx returns both records.
// Screenshots in English and Italian (waiting for the finger, resampling,
// complete) land in <build>/screenshots/enroll_*.png. Cancel while the wizard
// waits for a finger returns 2 at once, twice, and leaves no thread behind.
//
// The person reads the wizard's state through Qt on the GUI thread (the
// display's accessible description is its hint), and finds the window and
// presses keys with xdotool like anyone at the screen.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <dirent.h>

#include <QAbstractButton>
#include <QApplication>
#include <QWidget>
#include <QWizard>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "vexa/enroll/enroll.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned long kCard = 0x1234;
constexpr auto kBound = 30s;  // each thing the person waits for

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

// What the person sees of the wizard.
struct Seen {
  bool shown = false;
  std::string hint;
  bool hintVisible = false;
  bool finishEnabled = false;
};

std::atomic<bool> g_enrollRunning{false};

// The threads of the process, but Qt's own that outlive an application by
// design: its D-Bus connection thread and its pool threads (which end on their
// own after 30 s idle).
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task"); d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name != "QDBusConnection" && name != "Thread (pooled)") ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The thread count once it is at most want (a joined thread may still be
// listed for a moment), or after a bound.
int ThreadCountSettled(int want) {
  const auto end = Clock::now() + 2s;
  int n = ThreadCount();
  while (n > want && Clock::now() < end) {
    std::this_thread::sleep_for(10ms);  // polling the kernel's list, bounded above
    n = ThreadCount();
  }
  return n;
}

// Looks at the wizard on the GUI thread of the application EnrollEx made.
Seen Look() {
  Seen s;
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || !g_enrollRunning.load()) return s;
  QMetaObject::invokeMethod(
      app,
      [&s] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* wizard = qobject_cast<QWizard*>(w);
          if (wizard == nullptr || !wizard->isVisible() || wizard->objectName() != "enrollmentWizard") continue;
          s.shown = true;
          if (auto* d = wizard->findChild<QWidget*>("fingerprintDisplay"); d != nullptr) {
            s.hint = d->accessibleDescription().toStdString();
            s.hintVisible = d->property("hintVisible").toBool();
          }
          if (QAbstractButton* finish = wizard->button(QWizard::FinishButton); finish != nullptr)
            s.finishEnabled = finish->isEnabled();
        }
      },
      Qt::BlockingQueuedConnection);
  return s;
}

// Presses the wizard's Cancel button (on the GUI thread).
void PressCancel() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || !g_enrollRunning.load()) return;
  QMetaObject::invokeMethod(
      app,
      [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* wizard = qobject_cast<QWizard*>(w);
          if (wizard == nullptr || !wizard->isVisible() || wizard->objectName() != "enrollmentWizard") continue;
          if (QAbstractButton* cancel = wizard->button(QWizard::CancelButton); cancel != nullptr) cancel->click();
        }
      },
      Qt::BlockingQueuedConnection);
}

// The person's way out when something went wrong: Cancel, so that EnrollEx
// returns and the test fails instead of waiting.
void CancelWizard() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || !g_enrollRunning.load()) return;
  QMetaObject::invokeMethod(
      app,
      [] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* wizard = qobject_cast<QWizard*>(w); wizard != nullptr && wizard->isVisible()) wizard->reject();
      },
      Qt::BlockingQueuedConnection);
}

struct Language {
  const char* locale;
  const char* tag;
  const char* title;
  const char* place;
  const char* lift;
  const char* complete;
};

class EnrollOnXvfb : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    unsetenv("QT_QPA_PLATFORM");
    std::ofstream reg(m_dir / "registry.reg");
    reg << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
        << "\"BioMatchLibrary\"=\"" << VEXA_BIOSIM_SO << "\"\n";
    reg.close();
    setenv("VEXA_REGISTRY", (m_dir / "registry.reg").c_str(), 1);
    setenv("VEXA_BIOSIM_CONTROL", (m_dir / "biosim").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VEXA_REGISTRY");
    unsetenv("VEXA_BIOSIM_CONTROL");
    unsetenv("LC_ALL");
  }

  // The control file, written whole and renamed into place.
  void Sensor(bool finger, bool forceScore50) {
    const std::string path = m_dir / "biosim";
    {
      std::ofstream f(path + ".tmp", std::ios::trunc);
      f << "frame_ms = 30\nfinger = " << (finger ? "3" : "none") << "\n";
      if (forceScore50) f << "score = 50\n";
    }
    std::filesystem::rename(path + ".tmp", path);
  }

  // Waits (bounded) until the person sees what pred wants.
  bool WaitFor(const std::function<bool(const Seen&)>& pred) {
    const auto end = Clock::now() + kBound;
    while (Clock::now() < end) {
      if (!g_enrollRunning.load()) return false;
      if (pred(Look())) return true;
      std::this_thread::sleep_for(20ms);  // polling what the screen shows, bounded above
    }
    return false;
  }

  void Screenshot(const std::string& name) {
    const std::string file = m_dir / name;
    int rc = 0;
    Shell("import -window root " + file, rc);
    ASSERT_EQ(rc, 0) << "import failed";
    EXPECT_GT(std::filesystem::file_size(file), 1000u);
    std::filesystem::create_directories(VEXAENROLL_SHOTS);
    std::filesystem::copy_file(file, std::filesystem::path(VEXAENROLL_SHOTS) / name,
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The person at the screen; the wizard's window id when it was found.
  void Person(const Language& l) {
    int rc = 0;
    const std::string id =
        Shell(std::string("timeout 30 xdotool search --sync --onlyvisible --name '^") + l.title + "$' | head -1", rc);
    ASSERT_FALSE(id.empty()) << "no window titled " << l.title;
    const std::string tag = l.tag;

    // Waiting for the finger: the place hint blinks; photographed while drawn.
    ASSERT_TRUE(WaitFor([&](const Seen& s) { return s.hint == l.place && s.hintVisible; }));
    Screenshot("enroll_wait_" + tag + ".png");
    Sensor(true, true);
    // First sample taken: lift.
    ASSERT_TRUE(WaitFor([&](const Seen& s) { return s.hint == l.lift; }));
    Sensor(false, true);
    // Second sample: place again; its check scores 50 and the wizard resamples.
    ASSERT_TRUE(WaitFor([&](const Seen& s) { return s.hint == l.place; }));
    Sensor(true, true);
    ASSERT_TRUE(WaitFor([&](const Seen& s) { return s.hint == l.lift; }));
    Screenshot("enroll_resampling_" + tag + ".png");
    Sensor(false, false);  // the next check scores as the sensor sees it
    ASSERT_TRUE(WaitFor([&](const Seen& s) { return s.hint == l.place; }));
    Sensor(true, false);
    // Complete: Finish enabled.
    ASSERT_TRUE(WaitFor([&](const Seen& s) { return s.hint == l.complete && s.finishEnabled; }));
    Screenshot("enroll_complete_" + tag + ".png");
    // Finish is the default button of the last page: Return presses it.
    Shell("xdotool windowfocus --sync " + id + " key Return", rc);
    EXPECT_EQ(rc, 0);
  }

  vexa::test::TempDir m_dir{"vexaenroll-xvfb"};
};

TEST_F(EnrollOnXvfb, WalksThroughPlaceResamplingAndCompleteInEachLanguage) {
  const Language languages[] = {
      {"en_US.UTF-8", "en", "Enrollment Wizard", "Place finger", "Lift your finger", "Complete"},
      {"it_IT.UTF-8", "it", "Procedura guidata di registrazione", "Appoggia il dito", "Solleva il dito", "Completata"},
  };
  for (const Language& l : languages) {
    SCOPED_TRACE(l.locale);
    setenv("LC_ALL", l.locale, 1);
    Sensor(false, true);
    ASSERT_EQ(QCoreApplication::instance(), nullptr) << "EnrollEx must make its own application";
    g_enrollRunning = true;
    auto person = std::async(std::launch::async, [&] {
      Person(l);
      // EnrollEx returns at the key press; else the person gives up.
      const auto end = Clock::now() + 15s;
      while (g_enrollRunning.load() && Clock::now() < end) std::this_thread::sleep_for(20ms);
      if (g_enrollRunning.load()) {
        ADD_FAILURE() << "EnrollEx did not return after Finish";
        CancelWizard();
      }
    });
    unsigned char* reference = nullptr;
    unsigned char* prop = nullptr;
    unsigned long referenceLen = 0, propLen = 0;
    const auto t0 = Clock::now();
    const long rc = EnrollEx(kCard, &reference, &referenceLen, &prop, &propLen);
    g_enrollRunning = false;
    ASSERT_EQ(person.wait_for(30s), std::future_status::ready);
    person.get();
    EXPECT_EQ(rc, 0);
    EXPECT_LT(Clock::now() - t0, 120s);
    EXPECT_EQ(referenceLen, 198u);
    EXPECT_EQ(propLen, 48u);
    EXPECT_NE(reference, nullptr);
    EXPECT_NE(prop, nullptr);
    EnrollFree(reference, referenceLen);
    EnrollFree(prop, propLen);
    // The application made for the call is gone again.
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
  }
}

TEST_F(EnrollOnXvfb, CancelWhileWaitingForAFingerReturns2AndLeavesNoThread) {
  setenv("LC_ALL", "en_US.UTF-8", 1);
  Sensor(false, false);
  const int before = ThreadCount();
  std::vector<int> after;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    g_enrollRunning = true;
    std::atomic<bool> pressed{false};
    Clock::time_point pressedAt{};
    auto person = std::async(std::launch::async, [&] {
      // The sensor waits for a finger: the place hint is up; then Cancel.
      if (!WaitFor([](const Seen& s) { return s.hint == "Place finger"; })) {
        ADD_FAILURE() << "the wizard never asked for a finger";
        CancelWizard();
        return;
      }
      pressedAt = Clock::now();
      pressed = true;
      PressCancel();
    });
    unsigned char* reference = nullptr;
    unsigned char* prop = nullptr;
    unsigned long referenceLen = 1, propLen = 1;
    const long rc = EnrollEx(kCard, &reference, &referenceLen, &prop, &propLen);
    const auto returned = Clock::now();
    g_enrollRunning = false;
    ASSERT_EQ(person.wait_for(30s), std::future_status::ready);
    person.get();
    EXPECT_EQ(rc, 2);
    ASSERT_TRUE(pressed.load());
    EXPECT_LT(returned - pressedAt, 2s);
    EXPECT_EQ(reference, nullptr);
    EXPECT_EQ(prop, nullptr);
    EXPECT_EQ(referenceLen, 0u);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
    person = {};  // the person's thread is joined
    after.push_back(ThreadCountSettled(before));
  }
  EXPECT_EQ(after[0], before) << "EnrollEx left a thread behind";
  EXPECT_EQ(after[1], after[0]) << "each EnrollEx leaves a thread behind";
}

TEST_F(EnrollOnXvfb, WithoutADisplayEnrollExReturns2AndShowsNothing) {
  const std::string display = getenv("DISPLAY");
  Sensor(false, false);
  setenv("DISPLAY", ":987", 1);  // no such server
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  unsigned char* reference = nullptr;
  unsigned char* prop = nullptr;
  unsigned long referenceLen = 1, propLen = 1;
  const auto t0 = Clock::now();
  EXPECT_EQ(EnrollEx(kCard, &reference, &referenceLen, &prop, &propLen), 2);
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_EQ(reference, nullptr);
  EXPECT_EQ(referenceLen, 0u);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("QT_QPA_PLATFORM");
}

}  // namespace
