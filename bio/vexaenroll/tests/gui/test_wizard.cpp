// The enrolment wizard on the offscreen platform, against the simulated sensor
// (libvexabiosim.so named as the BioMatch library in a temporary registry
// file; its control file is the finger a "person" puts on the sensor and
// lifts again as the wizard's hints ask).
//
//   - the fingerprint display: place hints per finger, blinking, pictures;
//   - a whole enrolment: place finger, 1st sample, lift, 2nd sample, quality
//     check, complete; Finish gives both records;
//   - a quality check score of 50 resamples once;
//   - Cancel while the sensor waits for a finger, the window closed during a
//     capture, a caller off the GUI thread: 2, at once, no thread left behind;
//     Return with the focus on Cancel does not cancel;
//   - the worker alone: which sample it keeps (resampling included), and a stop
//     while another thread's capture holds the library returns at once;
//   - a failing capture: the library's code, "Enrollment failed";
//   - no library, no session: 6 and no window;
//   - the real libvexaenroll.so: its load installs the enrolment hook that the
//     biometric library's BioMatch device calls, its unload removes it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QWizard>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display.h"
#include "enrollment.h"
#include "temp_dir.h"
#include "texts.h"
#include "vexa/bio/bio_errors.h"
#include "vexa/bio/bio_factory.h"
#include "vexa/bio/biomatch_library.h"
#include "vexa/bio/biometric.h"
#include "vexa/bio/biometric_info.h"
#include "vexa/bio/raw_data.h"
#include "vexa/enroll/enroll.h"
#include "wizard.h"
#include "worker.h"

namespace {

using namespace vexa::enroll;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned long kCard = 0x1234;  // any handle: the simulated sensor never talks to a card
constexpr auto kBound = 60s;             // no enrolment of a scripted person takes this long

// The threads of the process, but Qt's own pool threads (its painter converts
// pictures on them; they come and go on their own, after 30 s idle).
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task"); d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name != "Thread (pooled)") ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The simulated sensor's control file: written whole and renamed into place,
// since the sensor reads it at every frame.
class Sensor {
 public:
  explicit Sensor(std::string path) : m_path(std::move(path)) {}
  void Place() { m_finger = "3"; Write(); }
  void Lift() { m_finger = "none"; Write(); }
  void SetScore(std::optional<int> score) { m_score = score; Write(); }
  void SetExtra(std::string lines) { m_extra = std::move(lines); Write(); }
  bool Placed() const { return m_finger != "none"; }
  void Write() {
    const std::string tmp = m_path + ".tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << "# written by the wizard test\nframe_ms = 10\nfinger = " << m_finger << "\n";
      if (m_score) f << "score = " << *m_score << "\n";
      f << m_extra;
    }
    std::filesystem::rename(tmp, m_path);
  }

 private:
  std::string m_path;
  std::string m_finger = "none";
  std::optional<int> m_score;
  std::string m_extra;
};

EnrollmentWizard* FindWizard() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* wizard = qobject_cast<EnrollmentWizard*>(w); wizard != nullptr && wizard->isVisible()) return wizard;
  return nullptr;
}

QAbstractButton* Button(QWizard* w, QWizard::WizardButton which) { return w->button(which); }

// What a person sees and does while a wizard is on the screen: a timer on the
// GUI thread calls the script with the wizard (when one is shown) every 10 ms
// until the wizard goes; past the bound the wizard is cancelled and the test
// fails.
class Person : public QObject {
 public:
  using Script = std::function<void(EnrollmentWizard&, EnrollmentPage&)>;
  explicit Person(Script script) : m_script(std::move(script)) {
    m_start = Clock::now();
    m_timer.setInterval(10);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Tick(); });
    m_timer.start();
  }
  // The steps the page went through after its activation's clearing.
  std::vector<int> Steps() const {
    std::vector<int> s = m_steps;
    if (!s.empty() && s.front() == kStepClear) s.erase(s.begin());
    return s;
  }
  const std::vector<QString>& Hints() const { return m_hints; }
  bool SawWizard() const { return m_saw; }
  bool FinishEnabledEarly() const { return m_finishEarly; }

 private:
  void Tick() {
    EnrollmentWizard* w = FindWizard();
    if (w == nullptr) return;
    EnrollmentPage* page = w->Page(kPlainEnrolment);
    if (page == nullptr) return;
    if (!m_saw) {
      m_saw = true;
      m_steps.push_back(page->CurrentStep());
      QObject::connect(page, &EnrollmentPage::stepChanged, this, [this](int step) { m_steps.push_back(step); });
    }
    const QString hint = page->Display()->HintText();
    if (m_hints.empty() || m_hints.back() != hint) m_hints.push_back(hint);
    QAbstractButton* finish = Button(w, QWizard::FinishButton);
    if (!page->isComplete() && finish != nullptr && finish->isVisible() && finish->isEnabled()) m_finishEarly = true;
    if (Clock::now() - m_start > kBound) {
      ADD_FAILURE() << "the wizard did not end in time";
      w->reject();
      return;
    }
    m_script(*w, *page);
  }

  Script m_script;
  QTimer m_timer;
  Clock::time_point m_start;
  bool m_saw = false;
  bool m_finishEarly = false;
  std::vector<int> m_steps;
  std::vector<QString> m_hints;
};

class EnrollWizard : public testing::Test {
 protected:
  void SetUp() override {
    WriteRegistry(VEXA_BIOSIM_SO);
    setenv("VEXA_BIOSIM_CONTROL", (m_dir / "biosim").c_str(), 1);
    m_sensor.Write();
  }
  void TearDown() override {
    unsetenv("VEXA_REGISTRY");
    unsetenv("VEXA_BIOSIM_CONTROL");
    EXPECT_FALSE(vexa::bio::BioMatchLibrary::IsOpen()) << "the library is left open";
  }

  void WriteRegistry(const std::string& library, const std::string& extra = {}) {
    std::ofstream reg(m_dir / "registry.reg", std::ios::trunc);
    reg << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
        << "\"BioMatchLibrary\"=\"" << library << "\"\n"
        << extra;
    reg.close();
    setenv("VEXA_REGISTRY", (m_dir / "registry.reg").c_str(), 1);
  }

  // The person of a whole enrolment: puts the finger on when the display asks
  // for it, lifts it when asked, presses Finish once the page is complete.
  // extra runs first; true from it skips the person's own moves this time.
  Person::Script Cooperative(std::function<bool(EnrollmentPage&)> extra = {}) {
    return [this, extra](EnrollmentWizard& w, EnrollmentPage& page) {
      if (extra && extra(page)) return;
      FingerprintDisplay* d = page.Display();
      const QString hint = d->HintText();
      if (d->Blinking() && hint == Text(IDS_PLACE_FINGER) && !m_sensor.Placed()) m_sensor.Place();
      if (hint == Text(IDS_LIFT_FINGER) && m_sensor.Placed()) m_sensor.Lift();
      if (page.isComplete()) {
        m_lastTexts.clear();
        m_lastMarks.clear();
        for (int i = 0; i < 6; ++i) {
          m_lastTexts.push_back(page.StepText(i));
          m_lastMarks.push_back(page.StepMark(i));
        }
        m_lastHint = hint;
        QAbstractButton* finish = w.button(QWizard::FinishButton);
        if (finish != nullptr && finish->isEnabled()) finish->click();
      }
    };
  }

  vexa::test::TempDir m_dir{"vexaenroll-gui"};
  Sensor m_sensor{m_dir / "biosim"};
  std::vector<QString> m_lastTexts;
  std::vector<int> m_lastMarks;
  QString m_lastHint;
};

std::vector<QString> Texts(std::initializer_list<UINT> ids, const QString& last = {}) {
  std::vector<QString> t;
  for (UINT id : ids) t.push_back(id == 0 ? QString() : Text(id));
  if (!last.isNull()) t.push_back(last);
  return t;
}

// ---------------------------------------------------------------------------
// The display alone.

pbb_progress Frame(const std::vector<unsigned char>& record, bool finger) {
  pbb_progress p{};
  p.picture = record.empty() ? nullptr : record.data();
  p.pictureLen = record.size();
  p.fingerPresent = finger ? 1 : 0;
  return p;
}

TEST(FingerprintDisplay, PlaceHintOfEachFingerBlinksUntilAFingerComes) {
  struct Case {
    int finger;
    UINT hint;
  } cases[] = {{kLeftIndex, IDS_PLACE_LEFT_INDEX}, {kRightIndex, IDS_PLACE_RIGHT_INDEX}, {kPlainEnrolment, IDS_PLACE_FINGER},
               {0, IDS_PLACE_FINGER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finger);
    FingerprintDisplay d;
    d.SetFinger(c.finger, 2);
    EXPECT_EQ(d.FingerIndex(), c.finger);
    EXPECT_EQ(d.Mode(), 2);
    d.ShowFrame(Frame({}, false));
    EXPECT_TRUE(d.HintText().isEmpty()) << "no hint while the hint is not enabled";
    d.EnablePlaceHint(true);
    d.ShowFrame(Frame({}, false));
    EXPECT_EQ(d.HintText(), Text(c.hint));
    EXPECT_TRUE(d.Blinking());
    d.ShowFrame(Frame({}, true));
    EXPECT_TRUE(d.HintText().isEmpty());
    EXPECT_FALSE(d.Blinking());
  }
}

TEST(FingerprintDisplay, HintBlinksEvery500Milliseconds) {
  FingerprintDisplay d;
  d.show();
  d.EnablePlaceHint(true);
  // The display has been up for a while (its blink timer runs all the time)
  // when the first frame without finger comes: the first phase still lasts a
  // whole period.
  QTest::qWait(300);
  d.ShowFrame(Frame({}, false));
  const auto t0 = Clock::now();
  std::vector<bool> phases;
  std::optional<Clock::duration> firstToggle;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        if (phases.empty() || phases.back() != d.HintVisible()) phases.push_back(d.HintVisible());
        if (!firstToggle && d.BlinkToggles() >= 1) firstToggle = Clock::now() - t0;
        return d.BlinkToggles() >= 3;
      },
      5000));
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(firstToggle.has_value());
  EXPECT_GE(*firstToggle, 450ms) << "the first phase is cut short";  // the timer may fire 5% early
  EXPECT_LT(*firstToggle, 1000ms);
  EXPECT_GE(took, 1400ms);  // three phases of 500 ms
  EXPECT_LT(took, 3000ms);
  ASSERT_GE(phases.size(), 3u);
  EXPECT_TRUE(phases[0]);
  EXPECT_FALSE(phases[1]);
  EXPECT_TRUE(phases[2]);
  // A steady hint does not blink.
  d.SetHint(Text(IDS_LIFT_FINGER));
  const int toggles = d.BlinkToggles();
  QTest::qWait(1100);
  EXPECT_EQ(d.BlinkToggles(), toggles);
  EXPECT_TRUE(d.HintVisible());
}

TEST(FingerprintDisplay, BadPictureRecordsShowWhite) {
  FingerprintDisplay d;
  std::vector<unsigned char> good = {0x7E, 0x82, 0x00, 11 + 4, 14, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 80, 160, 255};
  good[3] = 15;
  d.ShowFrame(Frame(good, true));
  const GreyPicture shown = d.Picture();
  EXPECT_EQ(shown.width, static_cast<std::size_t>(FingerprintDisplay::kWidth));
  EXPECT_NE(shown.pixels, std::vector<std::uint8_t>(shown.pixels.size(), 255)) << "a good record shows a picture";
  std::vector<unsigned char> lying = good;
  lying[2] = 0xFF;  // 0xFF0F body bytes said, 15 there
  const std::vector<std::vector<unsigned char>> bad = {{}, {0x7E}, lying, {0x7E, 0x84, 0, 0, 0, 1}};
  for (const auto& record : bad) {
    d.ShowFrame(Frame(record, true));
    const GreyPicture p = d.Picture();
    EXPECT_EQ(p.pixels, std::vector<std::uint8_t>(p.width * p.height, 255));
    EXPECT_EQ(p.width, static_cast<std::size_t>(FingerprintDisplay::kWidth));
  }
  // The idle picture until the next frame; one of another size is white.
  GreyPicture idle{FingerprintDisplay::kWidth, FingerprintDisplay::kHeight,
                   std::vector<std::uint8_t>(FingerprintDisplay::kWidth * FingerprintDisplay::kHeight, 0xE0)};
  d.SetIdlePicture(idle);
  EXPECT_EQ(d.Picture().pixels, idle.pixels);
  d.SetIdlePicture(GreyPicture{2, 2, {1, 2, 3, 4}});
  EXPECT_EQ(d.Picture().pixels, std::vector<std::uint8_t>(idle.pixels.size(), 255));
  d.ShowFrame(Frame(good, false));  // no finger: white
  EXPECT_EQ(d.Picture().pixels, std::vector<std::uint8_t>(d.Picture().pixels.size(), 255));
  EXPECT_EQ(d.Frames(), 6);
}

TEST(Texts, EveryTextInEnglishAndItalian) {
  const UINT ids[] = {IDS_ENROLLMENT_WIZARD, IDS_ENROLL_SELECTED, IDS_PLACE_FINGER,  IDS_LIFT_FINGER,
                      IDS_COMPLETE,          IDS_ENROLLMENT_FAILED, IDS_PLACE_SELECTED, IDS_FIRST_SAMPLE,
                      IDS_SECOND_SAMPLE,     IDS_QUALITY_CHECK,   IDS_PRESS_NEXT,    IDS_PRESS_FINISH,
                      IDS_RESAMPLING,        IDS_ENROLLMENT_SEQUENCE, IDS_PLACE_LEFT_INDEX, IDS_PLACE_RIGHT_INDEX};
  EXPECT_EQ(Text(IDS_ENROLLMENT_WIZARD), "Enrollment Wizard");
  EXPECT_EQ(Text(IDS_PLACE_RIGHT_INDEX), "Place Right Index Finger");
  std::vector<QString> english;
  for (UINT id : ids) english.push_back(Text(id));
  setenv("LC_ALL", "it_IT.UTF-8", 1);
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    const QString it = Text(ids[i]);
    EXPECT_FALSE(it.isEmpty());
    EXPECT_FALSE(it.startsWith('[')) << ids[i];
    EXPECT_NE(it, english[i]) << ids[i];
  }
  EXPECT_EQ(Text(IDS_PLACE_FINGER), "Appoggia il dito");
  unsetenv("LC_ALL");
}

// ---------------------------------------------------------------------------
// Whole enrolments.

TEST_F(EnrollWizard, PlaceSampleLiftSampleCheckCompleteThenFinishGivesBothRecords) {
  const int threads = ThreadCount();
  const int shown = WizardsShown();
  vexa::SecureBytes reference, prop;
  Person person(Cooperative());
  const long rc = RunEnrollment(kCard, reference, prop);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(person.SawWizard());
  EXPECT_EQ(WizardsShown(), shown + 1);
  EXPECT_EQ(person.Steps(), (std::vector<int>{kStepPlace, kStepFirst, kStepSecond, kStepQuality, kStepDone}));
  EXPECT_EQ(m_lastTexts, Texts({IDS_PLACE_SELECTED, IDS_FIRST_SAMPLE, IDS_SECOND_SAMPLE, IDS_QUALITY_CHECK,
                                IDS_PRESS_FINISH, 0}));
  EXPECT_EQ(m_lastMarks, (std::vector<int>{2, 2, 2, 2, 1, 0}));
  EXPECT_EQ(m_lastHint, Text(IDS_COMPLETE));
  EXPECT_FALSE(person.FinishEnabledEarly());
  // The person was asked to place and to lift the finger.
  const auto& hints = person.Hints();
  EXPECT_NE(std::find(hints.begin(), hints.end(), Text(IDS_PLACE_FINGER)), hints.end());
  EXPECT_NE(std::find(hints.begin(), hints.end(), Text(IDS_LIFT_FINGER)), hints.end());
  // The reference template (6-byte header and 192-byte reference) and the
  // proprietary data.
  EXPECT_EQ(reference.size(), 198u);
  EXPECT_EQ(prop.size(), 48u);
  EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(EnrollWizard, AScoreOf50ResamplesOnceAndTheSecondSampleBecomesTheFirst) {
  m_sensor.SetScore(50);
  bool resampled = false;
  Person person(Cooperative([&](EnrollmentPage& page) {
    if (!resampled && page.Resampling()) {
      resampled = true;
      m_sensor.SetScore(std::nullopt);  // the next check passes
    }
    return false;
  }));
  vexa::SecureBytes reference, prop;
  EXPECT_EQ(RunEnrollment(kCard, reference, prop), 0);
  EXPECT_TRUE(resampled);
  EXPECT_EQ(person.Steps(), (std::vector<int>{kStepPlace, kStepFirst, kStepSecond, kStepQuality,
                                              kStepResampling, kStepQuality, kStepDone}));
  EXPECT_EQ(m_lastTexts, Texts({IDS_PLACE_SELECTED, IDS_FIRST_SAMPLE, IDS_SECOND_SAMPLE, IDS_RESAMPLING,
                                IDS_QUALITY_CHECK, IDS_PRESS_FINISH}));
  EXPECT_EQ(m_lastMarks, (std::vector<int>{2, 2, 2, 2, 2, 1}));
  EXPECT_EQ(reference.size(), 198u);
  EXPECT_EQ(prop.size(), 48u);
}

TEST_F(EnrollWizard, AScoreAbove50PassesTheCheckAtOnce) {
  m_sensor.SetScore(51);
  Person person(Cooperative());
  vexa::SecureBytes reference, prop;
  EXPECT_EQ(RunEnrollment(kCard, reference, prop), 0);
  const std::vector<int> steps = person.Steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), kStepResampling), 0);
}

TEST_F(EnrollWizard, CancelWhileWaitingForAFingerReturns2AtOnceWithNoThreadLeft) {
  const int threads = ThreadCount();
  Clock::time_point pressed{};
  Person person([&](EnrollmentWizard& w, EnrollmentPage& page) {
    // No finger: "Place finger" blinks while the captures go on; then Cancel.
    if (pressed == Clock::time_point{} && page.Display()->BlinkToggles() >= 2 && page.WorkerRunning()) {
      EXPECT_EQ(page.Display()->HintText(), Text(IDS_PLACE_FINGER));
      EXPECT_GT(page.Display()->Frames(), 5);
      pressed = Clock::now();
      w.button(QWizard::CancelButton)->click();
    }
  });
  vexa::SecureBytes reference, prop;
  EXPECT_EQ(RunEnrollment(kCard, reference, prop), 2);
  ASSERT_NE(pressed, Clock::time_point{});
  EXPECT_LT(Clock::now() - pressed, 2s);
  EXPECT_TRUE(reference.empty());
  EXPECT_TRUE(prop.empty());
  EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(EnrollWizard, ReturnWhileCancelHasTheFocusDoesNotCancel) {
  bool pressed = false, stillUp = false;
  Person person([&](EnrollmentWizard& w, EnrollmentPage& page) {
    if (page.CurrentStep() != kStepPlace || !page.WorkerRunning()) return;
    QAbstractButton* cancel = w.button(QWizard::CancelButton);
    if (!pressed) {
      // Cancel is the only enabled button while the sensor waits: it has the
      // focus when the person presses Return.
      pressed = true;
      cancel->setFocus(Qt::OtherFocusReason);
      QTest::keyClick(cancel, Qt::Key_Return);
      return;
    }
    stillUp = page.WorkerRunning();
    w.reject();
  });
  vexa::SecureBytes reference, prop;
  EXPECT_EQ(RunEnrollment(kCard, reference, prop), 2);
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(stillUp) << "Return cancelled the enrolment";
}

TEST_F(EnrollWizard, ClosingTheWindowDuringACaptureJoinsTheWorkerFirst) {
  const int threads = ThreadCount();
  bool closed = false, lifted = false;
  int framesAtSecond = -1;
  Person person(Cooperative([&](EnrollmentPage& page) {
    // The person places the finger for the first sample and lifts it when
    // asked, then makes no move any more: the worker goes on to the second
    // sample, an enrolment capture that waits for a finger that never comes;
    // a few frames into it the window is closed. (Decided on the hints the
    // person saw, not on the page's step, which arrives queued and may lag.)
    if (!lifted) {
      if (page.Display()->HintText() != Text(IDS_LIFT_FINGER) || !m_sensor.Placed()) return false;
      m_sensor.Lift();
      lifted = true;
      return true;
    }
    if (!page.Display()->Blinking()) return true;  // still lifting, or not yet capturing again
    if (framesAtSecond < 0) framesAtSecond = page.Display()->Frames();
    if (!closed && page.WorkerRunning() && page.Display()->Frames() >= framesAtSecond + 3) {
      closed = true;
      EXPECT_EQ(page.CurrentStep(), kStepSecond);
      FindWizard()->close();
    }
    return true;
  }));
  vexa::SecureBytes reference, prop;
  EXPECT_EQ(RunEnrollment(kCard, reference, prop), 2);
  EXPECT_TRUE(closed);
  EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(EnrollWizard, AFailingCaptureReturnsTheLibraryCode) {
  struct Case {
    const char* control;
    long want;
  } cases[] = {
      {"fail.pb_enrol_capture = 10\n", PBB_E_COMM},
      {"fail.pb_verify = 4\n", PBB_E_FORMAT},
      {"fail.pb_bir_to_bytes = 21\n", PBB_E_SENSOR},
      {"fail.pb_capture = 16\n", PBB_E_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    m_sensor.Lift();
    m_sensor.SetExtra(c.control);
    Person person(Cooperative());
    vexa::SecureBytes reference, prop;
    EXPECT_EQ(RunEnrollment(kCard, reference, prop), c.want);
    EXPECT_TRUE(reference.empty());
    EXPECT_TRUE(prop.empty());
  }
}

TEST_F(EnrollWizard, ACallerOffTheGuiThreadGetsTheWizardOnTheGuiThread) {
  Person person([](EnrollmentWizard& w, EnrollmentPage& page) {
    EXPECT_EQ(w.thread(), QApplication::instance()->thread());
    if (page.CurrentStep() == kStepPlace) w.reject();
  });
  std::atomic<long> rc{-1};
  std::thread caller([&] {
    vexa::SecureBytes reference, prop;
    rc = RunEnrollment(kCard, reference, prop);
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return rc.load() != -1; }, 30000));
  caller.join();
  EXPECT_EQ(rc.load(), 2);
  EXPECT_TRUE(person.SawWizard());
}

TEST_F(EnrollWizard, ClosingTheWizardDoesNotEndTheProgramsEventLoop) {
  // A program with no other window, in its own event loop, calls EnrollEx.
  QGuiApplication::setQuitOnLastWindowClosed(true);
  Person person([](EnrollmentWizard& w, EnrollmentPage& page) {
    if (page.CurrentStep() == kStepPlace) w.reject();
  });
  bool returned = false, stillRunning = false;
  QTimer::singleShot(0, [&] {
    vexa::SecureBytes reference, prop;
    EXPECT_EQ(RunEnrollment(kCard, reference, prop), 2);
    returned = true;
    QTimer::singleShot(300, [&] {
      stillRunning = true;
      QApplication::quit();
    });
  });
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, [] { QApplication::quit(); });
  bound.start(30000);
  QApplication::exec();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(stillRunning) << "the program's event loop ended with the wizard";
}

TEST_F(EnrollWizard, NoLibraryOrNoSessionReturns6WithoutAWindow) {
  struct Case {
    const char* name;
    std::string library;
    std::string control;
  } cases[] = {
      {"library missing", (m_dir / "no-such-library.so"), ""},
      {"library fails to open", VEXA_BIOSIM_SO, "fail.pb_open = 12\n"},
      {"no sensor for the session", VEXA_BIOSIM_SO, "sensors = 0\n"},
      {"session refused", VEXA_BIOSIM_SO, "fail.pb_session_from_scardhandle = 10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRegistry(c.library);
    m_sensor.SetExtra(c.control);
    const int shown = WizardsShown();
    const auto t0 = Clock::now();
    vexa::SecureBytes reference, prop;
    EXPECT_EQ(RunEnrollment(kCard, reference, prop), 6);
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_EQ(WizardsShown(), shown);
    EXPECT_FALSE(vexa::bio::BioMatchLibrary::IsOpen());
  }
}

// ---------------------------------------------------------------------------
// Finger pages (EnrollEx selects no finger and shows none of them).

TEST_F(EnrollWizard, FingerPagesTakePartOnlyForSelectedFingers) {
  ASSERT_EQ(vexa::bio::BioMatchLibrary::Open(), 0);
  pbb_handle session = 0;
  ASSERT_EQ(vexa::bio::BioMatchLibrary::SessionFromScardHandle(kCard, 200, &session), 0);
  {
    WizardData data;
    data.session = session;
    data.selected[kLeftIndex] = true;
    data.selected[kRightIndex] = true;
    EnrollmentWizard wizard(&data);
    for (int finger = 9; finger >= 0; --finger) wizard.AddEnrollmentPage(new EnrollmentPage(finger));
    wizard.AddEnrollmentPage(new EnrollmentPage(kPlainEnrolment));
    EXPECT_FALSE(wizard.Page(kPlainEnrolment)->IsActive());
    EXPECT_FALSE(wizard.Page(0)->IsActive());
    EXPECT_TRUE(wizard.Page(kLeftIndex)->IsActive());
    EXPECT_TRUE(wizard.Page(kRightIndex)->IsActive());
    EXPECT_TRUE(wizard.Page(kLeftIndex)->IsLastActive());
    EXPECT_FALSE(wizard.Page(kRightIndex)->IsLastActive());

    wizard.show();
    // Fingers are added from 9 down: the right index finger comes first.
    EnrollmentPage* page = wizard.Page(kRightIndex);
    ASSERT_EQ(wizard.currentPage(), page);
    EXPECT_EQ(wizard.nextId(), wizard.pageIds().at(9 - kLeftIndex));
    EXPECT_TRUE(page->HandPicture(0)->isVisible());
    EXPECT_TRUE(page->HandPicture(1)->isVisible());
    for (int f = 0; f < 10; ++f) {
      SCOPED_TRACE(f);
      EXPECT_EQ(page->FingerButton(f)->isVisible(), f == kLeftIndex || f == kRightIndex);
      EXPECT_EQ(page->FingerButton(f)->isEnabled(), f == kRightIndex);
    }
    // Not the last active page: Next, not Finish.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->StepText(4) == Text(IDS_PRESS_NEXT); }, 10000));
    // No finger: the display asks for this finger by name.
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->Display()->HintText() == Text(IDS_PLACE_RIGHT_INDEX); }, 10000));
    EXPECT_TRUE(page->WorkerRunning());
    wizard.done(QDialog::Rejected);
    EXPECT_FALSE(page->WorkerRunning());
    EXPECT_EQ(data.result, 2);
  }
  vexa::bio::BioMatchLibrary::CloseSession(session);
  vexa::bio::BioMatchLibrary::Close();
}

TEST_F(EnrollWizard, ThePlainSequenceHidesTheHandsAndFingerButtons) {
  Person person([](EnrollmentWizard& w, EnrollmentPage& page) {
    if (page.CurrentStep() != kStepPlace) return;
    EXPECT_FALSE(page.HandPicture(0)->isVisible());
    EXPECT_FALSE(page.HandPicture(1)->isVisible());
    for (int f = 0; f < 10; ++f) EXPECT_FALSE(page.FingerButton(f)->isVisible()) << f;
    EXPECT_TRUE(page.IsLastActive());
    EXPECT_EQ(w.windowTitle(), Text(IDS_ENROLLMENT_WIZARD));
    w.reject();
  });
  vexa::SecureBytes reference, prop;
  EXPECT_EQ(RunEnrollment(kCard, reference, prop), 2);
  EXPECT_TRUE(person.SawWizard());
}

// ---------------------------------------------------------------------------
// The worker alone: which sample's records it keeps.

TEST_F(EnrollWizard, TheWorkerKeepsThePairWithTheBetterQuality) {
  // Each sample: the quality the sensor sees, and the score forced on the
  // quality check after it (none: the sensor's own score, which passes).
  struct Sample {
    long quality;
    std::optional<int> score;
  };
  struct Case {
    std::vector<Sample> samples;
    long kept;
    int resamplings;
  } cases[] = {
      {{{100, {}}, {60, {}}}, 100, 0},
      {{{60, {}}, {100, {}}}, 100, 0},
      {{{80, {}}, {80, {}}}, 80, 0},
      // The second sample's check fails: it becomes the first, and the third
      // is compared with it by its real score. The first sample (100) is gone.
      {{{100, {}}, {60, 50}, {80, {}}}, 80, 1},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const Sample& s : c.samples) name += std::to_string(s.quality) + (s.score ? "(score forced) " : " ");
    SCOPED_TRACE(name);
    ASSERT_EQ(vexa::bio::BioMatchLibrary::Open(), 0);
    pbb_handle session = 0;
    ASSERT_EQ(vexa::bio::BioMatchLibrary::SessionFromScardHandle(kCard, 200, &session), 0);
    FingerprintDisplay display;
    std::atomic<long> finished{-1};
    EnrollWorker::Events events;
    events.finished = [&](long rc) { finished = rc; };
    auto sample = [&](std::size_t i) {
      m_sensor.SetScore(c.samples[i].score);
      m_sensor.SetExtra("quality = " + std::to_string(c.samples[i].quality) + "\n");
    };
    std::size_t next = 0;
    sample(next++);
    m_sensor.Place();
    EnrollWorker worker(session, PBB_PURPOSE_LEVEL3, &display, events);
    worker.Start();
    // The person: lifts when asked, puts the finger back with the next
    // sample's quality.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          if (display.HintText() == Text(IDS_LIFT_FINGER) && m_sensor.Placed()) {
            m_sensor.Lift();
            if (next < c.samples.size()) sample(next++);
          } else if (!m_sensor.Placed() && display.Blinking()) {
            m_sensor.Place();
          }
          return finished.load() != -1;
        },
        30000));
    worker.Join();
    EXPECT_FALSE(worker.Running()) << "the sequence has ended";
    EXPECT_EQ(finished.load(), 0);
    EXPECT_EQ(next, c.samples.size()) << "every sample was taken";
    EnrollOutcome kept = worker.TakeOutcome();
    EXPECT_EQ(kept.result, 0);
    EXPECT_EQ(kept.quality, c.kept);
    EXPECT_EQ(kept.resamplings, c.resamplings);
    EXPECT_EQ(kept.second.size(), 198u);
    EXPECT_EQ(kept.first.size(), 48u);
    EXPECT_EQ(display.HintText(), Text(IDS_COMPLETE));
    vexa::bio::BioMatchLibrary::CloseSession(session);
    vexa::bio::BioMatchLibrary::Close();
    m_sensor.SetExtra("");
    m_sensor.SetScore(std::nullopt);
    m_sensor.Lift();
  }
}

// Another thread's capture holds the library lock for as long as the finger
// stays on the sensor; the worker, stopped meanwhile, still has records and
// images to free: the stop returns within a bound, and the freeing is left to
// the library's next user.
TEST_F(EnrollWizard, AStopReturnsWhileAnotherThreadsCaptureHoldsTheLibrary) {
  using vexa::bio::BioMatchLibrary;
  ASSERT_EQ(BioMatchLibrary::Open(), 0);
  pbb_handle session = 0, other = 0;
  ASSERT_EQ(BioMatchLibrary::SessionFromScardHandle(kCard, 200, &session), 0);
  ASSERT_EQ(BioMatchLibrary::SessionFromScardHandle(kCard, 200, &other), 0);
  FingerprintDisplay display;
  std::atomic<bool> checking{false};
  EnrollWorker::Events events;
  events.step = [&](int step) {
    if (step == kStepQuality) checking = true;
  };
  m_sensor.Place();
  auto worker = std::make_unique<EnrollWorker>(session, PBB_PURPOSE_LEVEL3, &display, events);
  worker->Start();
  // Two samples; the worker then holds both pairs through its check's pause.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        if (display.HintText() == Text(IDS_LIFT_FINGER) && m_sensor.Placed()) m_sensor.Lift();
        else if (!m_sensor.Placed() && display.Blinking()) m_sensor.Place();
        return checking.load();
      },
      30000));

  // The other thread waits, inside the library, for the finger to go.
  std::atomic<int> otherFrames{0};
  std::atomic<long> otherRc{-1};
  std::thread holder([&] {
    otherRc = BioMatchLibrary::Capture(
        other, PBB_CAPTURE_FINGER_LIFTED, -1,
        [](void* ctx, const pbb_progress*) {
          ++*static_cast<std::atomic<int>*>(ctx);
          return 0;
        },
        &otherFrames, nullptr);
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return otherFrames.load() >= 1; }, 10000));

  const auto t0 = Clock::now();
  auto stopped = std::async(std::launch::async, [&] {
    worker->Stop();
    worker->Join();
  });
  const bool inTime = stopped.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(inTime) << "the stop waits for the other thread's capture";
  if (inTime) {
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_FALSE(worker->Running());
    EXPECT_EQ(worker->TakeOutcome().result, kEnrollStopped);
    EXPECT_EQ(otherRc.load(), -1) << "the other capture still runs";
  }
  // The other capture ends (and with it any wait still left).
  EXPECT_EQ(BioMatchLibrary::CancelSession(other), PBB_OK);
  stopped.wait();
  holder.join();
  EXPECT_EQ(otherRc.load(), PBB_E_CANCELLED);
  worker.reset();
  // The library's next user releases what the worker left.
  EXPECT_EQ(BioMatchLibrary::CloseSession(other), PBB_OK);
  EXPECT_EQ(BioMatchLibrary::CloseSession(session), PBB_OK);
  BioMatchLibrary::Close();
  m_sensor.Lift();
}

// ---------------------------------------------------------------------------
// The real library and the biometric library's hook.

std::string Hex(const unsigned char* p, std::size_t n, const char* format) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, format, p[i]);
    s += b;
  }
  return s;
}

TEST_F(EnrollWizard, TheLoadedLibraryIsTheBioMatchDevicesEnrolmentWizard) {
  // The library traces at its highest level into the test's folder.
  WriteRegistry(VEXA_BIOSIM_SO, "\"TraceDir\"=\"" + m_dir.str() + "\"\n\"vexaenroll\"=dword:00000004\n");
  void* lib = ::dlopen(VEXAENROLL_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto enrollEx = reinterpret_cast<decltype(&EnrollEx)>(::dlsym(lib, "EnrollEx"));
  ASSERT_NE(enrollEx, nullptr);
  unsigned char* r = nullptr;
  unsigned long rl = 0;
  EXPECT_EQ(enrollEx(kCard, nullptr, &rl, &r, &rl), PBB_E_PARAM);

  // The device's enrolment without a notification object runs the wizard of
  // the loaded library: a person taps the sensor until the page is complete.
  Person person([this](EnrollmentWizard&, EnrollmentPage&) {});  // the library's own classes are not ours
  QTimer tap;
  bool placed = false;
  QObject::connect(&tap, &QTimer::timeout, [&] {
    placed = !placed;
    placed ? m_sensor.Place() : m_sensor.Lift();
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* wizard = qobject_cast<QWizard*>(w);
      if (wizard == nullptr || !wizard->isVisible() || wizard->objectName() != "enrollmentWizard") continue;
      QAbstractButton* finish = wizard->button(QWizard::FinishButton);
      if (finish != nullptr && finish->isEnabled()) finish->click();
    }
  });
  tap.start(150);

  Biometric* device = nullptr;
  TaggedData algorithm(0x80, 0x20);
  ASSERT_EQ(openBiometricDefaultVersion(&algorithm, "test", &device), 0);
  ASSERT_NE(device, nullptr);
  device->SetScardHandle(kCard);
  BiometricInfo* info = nullptr;
  ReferenceData* ref = nullptr;
  EXPECT_EQ(device->enrolment(1, -1, nullptr, &info, &ref), 0);
  tap.stop();
  ASSERT_NE(ref, nullptr);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(ref->getLen(), 192);  // the reference template without its header
  // The trace has the call and the sizes, never the records' bytes.
  {
    std::ifstream f(m_dir / "vexaenroll.log");
    const std::string trace((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(trace.find("IN  -> EnrollEx"), std::string::npos) << trace;
    EXPECT_NE(trace.find("198 bytes"), std::string::npos) << trace;
    const unsigned char* bytes = ref->getData();
    ASSERT_NE(bytes, nullptr);
    for (const char* format : {"%02x", "%02X", "%02x ", "%02X "}) {
      const std::string probe = Hex(bytes, 12, format);
      EXPECT_EQ(trace.find(probe), std::string::npos) << "reference bytes in the trace: " << probe;
    }
  }
  RawData* propData = nullptr;
  EXPECT_EQ(info->getPropData(&propData), 0);
  ASSERT_NE(propData, nullptr);
  EXPECT_EQ(propData->getLen(), 48);
  delete propData;
  delete info;
  delete ref;

  // Unloaded, the hook is gone: the device has no wizard to show.
  ::dlclose(lib);
  if (void* still = ::dlopen(VEXAENROLL_SO, RTLD_NOW | RTLD_NOLOAD); still == nullptr) {
    info = nullptr;
    ref = nullptr;
    EXPECT_EQ(device->enrolment(1, -1, nullptr, &info, &ref), BIO_ERR_NOT_AVAILABLE);
  } else {
    std::printf("note: the library stayed loaded after dlclose; the hook's removal is not checked\n");
    ::dlclose(still);
  }
  delete device;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
