#include "enrollment.h"

#include <stdlib.h>

#include <QApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "display.h"
#include "texts.h"
#include "vexa/bio/biomatch_library.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/x_display.h"
#include "wizard.h"

namespace vexa::enroll {
namespace {

using bio::BioMatchLibrary;

std::atomic<int> g_wizardsShown{0};


bool Set(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0';
}

// The wizard of EnrollEx: the index-11 page only. GUI thread.
long RunWizard(WizardData& data) {
  EnrollmentWizard wizard(&data);
  // Closing the wizard must not end the event loop of a program that shows no
  // other window.
  wizard.setAttribute(Qt::WA_QuitOnClose, false);
  wizard.AddEnrollmentPage(new EnrollmentPage(kPlainEnrolment));
  ++g_wizardsShown;
  wizard.exec();
  // Whatever closed the wizard, no sequence is left inside the library.
  wizard.StopAll();
  return data.result;
}

// A QApplication for the call when the process has none; destroyed with it.
struct CallApplication {
  static int argc;
  static char name[];
  static char* argv[];
  std::unique_ptr<QApplication> app;
};
int CallApplication::argc = 1;
char CallApplication::name[] = "vexaenroll";
char* CallApplication::argv[] = {CallApplication::name, nullptr};

// Runs the wizard on the GUI thread of the process's application for a caller
// on another thread.
long RunWizardOnGuiThread(WizardData& data) {
  struct Shared {
    std::mutex lock;  // guards the three flags and the result
    std::condition_variable changed;
    bool started = false;
    bool abandoned = false;
    bool done = false;
    long result = 2;
  };
  auto shared = std::make_shared<Shared>();
  WizardData* dataPtr = &data;
  QMetaObject::invokeMethod(
      qApp,
      [shared, dataPtr] {
        {
          std::lock_guard<std::mutex> lock(shared->lock);  // the flags
          if (shared->abandoned) return;  // the caller gave up: data is gone
          shared->started = true;
        }
        long rc = 2;
        try {
          rc = RunWizard(*dataPtr);
        } catch (...) {
          rc = PBB_E_MEMORY;
        }
        {
          std::lock_guard<std::mutex> lock(shared->lock);  // the flags and the result
          shared->done = true;
          shared->result = rc;
        }
        shared->changed.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> lock(shared->lock);  // the flags and the result
  if (!shared->changed.wait_for(lock, std::chrono::milliseconds(kGuiThreadWaitMs), [&] { return shared->started; })) {
    shared->abandoned = true;
    Trace(1, "EnrollEx - the GUI thread did not take the wizard up\n");
    return 2;
  }
  // The person's time: the wizard is on the screen.
  shared->changed.wait(lock, [&] { return shared->done; });
  return shared->result;
}

long ShowWizard(WizardData& data) {
  QCoreApplication* existing = QCoreApplication::instance();
  if (existing != nullptr) {
    if (qobject_cast<QApplication*>(existing) == nullptr) {
      Trace(1, "EnrollEx - the process's Qt application shows no windows\n");
      return 2;
    }
    if (QThread::currentThread() != existing->thread()) return RunWizardOnGuiThread(data);
    return RunWizard(data);
  }
  if (!CanShowWindows()) {
    Trace(1, "EnrollEx - no display\n");
    return 2;
  }
  CallApplication call;
  call.app = std::make_unique<QApplication>(CallApplication::argc, CallApplication::argv);
  const long rc = RunWizard(data);
  call.app.reset();
  return rc;
}

}  // namespace

bool CanShowWindows() {
  std::string platform;
  if (const char* p = getenv("QT_QPA_PLATFORM"); p != nullptr) platform = p;
  platform = platform.substr(0, platform.find(':'));  // "offscreen:fontengine=..." and the like
  if (platform == "offscreen" || platform == "minimal") return true;
  if (platform.empty() || platform == "xcb") {
    if (Set("DISPLAY") && vexa::XDisplayAnswers(getenv("DISPLAY"))) return true;
    return platform.empty() && Set("WAYLAND_DISPLAY");
  }
  if (platform.rfind("wayland", 0) == 0) return Set("WAYLAND_DISPLAY");
  return true;  // another platform the user chose: Qt's own business
}

int WizardsShown() { return g_wizardsShown.load(); }

long RunEnrollment(unsigned long hCard, vexa::SecureBytes& reference, vexa::SecureBytes& propData) {
  RegisterTexts();
  if (const long rc = BioMatchLibrary::Open(); rc != PBB_OK) {
    Trace(1, "EnrollEx - the BioMatch library cannot be opened (%ld)\n", rc);
    return 6;
  }
  pbb_handle session = 0;
  if (const long rc = BioMatchLibrary::SessionFromScardHandle(hCard, kSessionWaitMs, &session);
      rc != PBB_OK || session == 0) {
    Trace(1, "EnrollEx - no session on the card (%ld)\n", rc);
    BioMatchLibrary::Close();
    return 6;
  }

  long result = 2;
  WizardData data;
  data.session = session;
  // Fetched here: the GUI thread never waits for the library lock.
  data.idle = FingerprintDisplay::FetchIdlePicture();
  try {
    result = ShowWizard(data);
  } catch (...) {
    result = PBB_E_MEMORY;
  }
  // Every thread of the wizard has been joined (RunWizard): nothing is inside
  // the library any more.
  BioMatchLibrary::CloseSession(session);
  BioMatchLibrary::Close();

  if (result != 0) return result;
  WizardData::Entry& entry = data.results[kPlainEnrolment];
  if (entry.first.empty() || entry.second.empty()) return 2;
  reference = std::move(entry.second);
  propData = std::move(entry.first);
  Trace(3, "EnrollEx - reference %zu bytes, proprietary data %zu bytes\n", reference.size(), propData.size());
  return 0;
}

}  // namespace vexa::enroll
