#include "program.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QSessionManager>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app_strings.h"
#include "bus_service.h"
#include "cert_monitor.h"
#include "command_line.h"
#include "monitor_calls.h"
#include "session_signals.h"
#include "tray.h"
#include "vexa/platform/monitor_notify.h"
#include "vexa/platform/process.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/x_display.h"
#include "work_queue.h"

namespace vexamon::app {
namespace {

using namespace std::chrono_literals;

// How long the end waits for a D-Bus call under way (a call waits a second and
// may read a card).
constexpr auto kWorkerBound = 10s;


void Say(UINT id, const std::string& extra = {}) {
  std::string line = Text(id);
  if (!extra.empty()) line += " " + extra;
  std::fprintf(stderr, "%s\n", line.c_str());
}

int Register(Command c) {
  std::string err;
  if (c == Command::RegServer) {
    const std::string self = vexa::ExecutablePath();
    if (!WriteServiceFile(self, err)) {
      Say(IDS_REGISTER_FAILED, err);
      Trace(1, "vexamon: RegServer failed: %s\n", err.c_str());
      return 1;
    }
    Say(IDS_REGISTERED, ServiceFilePath());
    return 0;
  }
  if (!RemoveServiceFile(err)) {
    Say(IDS_REGISTER_FAILED, err);
    Trace(1, "vexamon: UnregServer failed: %s\n", err.c_str());
    return 1;
  }
  Say(IDS_UNREGISTERED);
  return 0;
}

// Everything the running program holds, in the order it is built; torn down
// the other way round.
class MonitorProgram {
 public:
  explicit MonitorProgram(bool gui) : m_gui(gui) {}

  // 0 when running; otherwise the exit code.
  int Start() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
      // The object is there before the name: a call that started us on
      // demand waits in the queue until the loop runs, never meets an empty bus name.
      m_service = std::make_unique<BusService>(m_queue);
      if (!m_service->Export(bus)) {
        Trace(1, "vexamon: %s cannot be exported on the session bus\n", vexa::kCertMonitorObject);
        Say(IDS_ALREADY_RUNNING);
        return 1;
      }
      QString err;
      switch (ClaimServiceName(bus, err)) {
        case ClaimResult::Ok:
          m_busName = true;
          break;
        case ClaimResult::Taken:
          Say(IDS_ALREADY_RUNNING);
          return 1;
        case ClaimResult::Failed:
          Trace(1, "vexamon: the bus name cannot be owned: %s\n", err.toUtf8().constData());
          std::fprintf(stderr, "vexamon: %s: %s\n", vexa::kCertMonitorService, err.toUtf8().constData());
          return 1;
      }
    } else {
      // No bus: one instance per user by a lock file; the monitor still watches the cards.
      m_lock = std::make_unique<InstanceLock>();
      if (m_lock->HeldElsewhere()) {
        Say(IDS_ALREADY_RUNNING);
        return 1;
      }
      Trace(2, "vexamon: no session bus: the monitor runs without its D-Bus service\n");
    }

    MonitorHooks hooks;
    if (m_gui) {
      m_tray = std::make_unique<TrayController>();
      QObject::connect(m_tray.get(), &TrayController::quitRequested, qApp, &QCoreApplication::quit);
      TrayController* tray = m_tray.get();
      hooks.animationStart = [tray] { tray->AnimationStartAnyThread(); };
      hooks.animationStop = [tray] { tray->AnimationStopAnyThread(); };
      m_tray->Start(true);
      // The desktop session's end, as the session manager tells it.
      QObject::connect(qApp, &QGuiApplication::commitDataRequest, qApp,
                       [this](QSessionManager&) { EndSession(); }, Qt::DirectConnection);
    }
    m_monitor = std::make_unique<CertMonitor>(std::move(hooks));
    m_calls = std::make_unique<CertMonitorCalls>(*m_monitor);
    if (m_service) m_service->SetMonitor(m_calls.get());
    if (m_tray) m_tray->SetMonitor(m_calls.get());

    m_signals = std::make_unique<SessionSignals>();
    QObject::connect(m_signals.get(), &SessionSignals::received, qApp, [this](int sig) {
      if (sig == SIGINT) {
        Trace(2, "vexamon: interrupted: the copied certificates stay\n");
        QCoreApplication::quit();
      } else {
        Trace(2, "vexamon: signal %d: the session ends\n", sig);
        EndSession();
      }
    });
    m_monitor->StartWatch();
    Trace(2, "vexamon: running (%s)\n", m_gui ? "tray" : "no display");
    return 0;
  }

  // The session ends: no more D-Bus work, the watch stops, the certificates of
  // the listed cards leave "MY", then the program ends.
  void EndSession() {
    if (m_ended) return;
    m_ended = true;
    // The watch first: stopping it also cuts short a call's one-second wait.
    if (m_monitor) m_monitor->StopWatch();
    StopBusWork();
    if (m_monitor) m_monitor->SessionEnd(true, true);
    QCoreApplication::quit();
  }

  ~MonitorProgram() {
    // The stop request ends a call's one-second wait; the worker is then
    // joined, without a bound, before anything a call uses goes: the monitor
    // is never destroyed under a running call.
    if (m_monitor) m_monitor->StopWatch();
    StopBusWork();
    m_queue.Join();
    if (m_service) m_service->SetMonitor(nullptr);
    if (m_tray) m_tray->SetMonitor(nullptr);
    m_calls.reset();
    m_monitor.reset();
    m_signals.reset();
    m_tray.reset();
    m_service.reset();
    Trace(2, "vexamon: ended\n");
  }

 private:
  void StopBusWork() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (m_busName) {
      bus.unregisterService(QString::fromLatin1(vexa::kCertMonitorService));
      m_busName = false;
    }
    if (m_service) bus.unregisterObject(QString::fromLatin1(vexa::kCertMonitorObject));
    if (!m_queue.Stop(kWorkerBound)) Trace(1, "vexamon: a D-Bus call still runs at the end\n");
  }

  const bool m_gui;
  bool m_ended = false;
  bool m_busName = false;
  std::unique_ptr<BusService> m_service;
  std::unique_ptr<InstanceLock> m_lock;
  std::unique_ptr<TrayController> m_tray;
  std::unique_ptr<CertMonitor> m_monitor;
  std::unique_ptr<CertMonitorCalls> m_calls;
  std::unique_ptr<SessionSignals> m_signals;
  // Declared last, so destroyed first: its worker is joined before the
  // monitor and the calls it runs against go (the destructor joins it already).
  WorkQueue m_queue;
};

}  // namespace

bool DisplayAvailable() {
  // Only the platforms that draw nowhere need no display; any other named one
  // (xcb, wayland, ...) still needs its display below, or Qt would abort.
  if (const char* p = getenv("QT_QPA_PLATFORM"); p != nullptr) {
    const std::string name(p);
    const std::string base = name.substr(0, name.find(':'));  // "offscreen:fontengine=..." and the like
    if (base == "offscreen" || base == "minimal") return true;
  }
  if (const char* d = getenv("DISPLAY"); d != nullptr && *d != '\0' && vexa::XDisplayAnswers(d)) return true;
  if (const char* w = getenv("WAYLAND_DISPLAY"); w != nullptr && *w != '\0') return true;
  return false;
}

int RunMonitorProgram(int argc, char** argv) {
  try {
    RegisterStrings();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    if (const Command c = ParseCommandLine(args); c != Command::Run) return Register(c);

    const bool gui = DisplayAvailable();
    std::unique_ptr<QCoreApplication> app;
    if (gui) {
      auto a = std::make_unique<QApplication>(argc, argv);
      QApplication::setQuitOnLastWindowClosed(false);
      app = std::move(a);
    } else {
      Say(IDS_NO_DISPLAY);
      app = std::make_unique<QCoreApplication>(argc, argv);
    }
    int rc = 0;
    {
      MonitorProgram program(gui);
      rc = program.Start();
      if (rc == 0) rc = QCoreApplication::exec();
    }
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexamon: %s\n", e.what());
    Trace(1, "vexamon: ended by an error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vexamon: ended by an unknown error\n");
    Trace(1, "vexamon: ended by an unknown error\n");
  }
  return 1;
}

}  // namespace vexamon::app
