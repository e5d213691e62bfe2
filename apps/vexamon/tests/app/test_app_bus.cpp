// The monitor's D-Bus service on a private session bus: every method reaches
// the monitor with its arguments on a worker thread (never the GUI thread) and
// its result comes back; the engine's notification, sent without waiting for a
// reply, is served too; a slow call leaves the event loop free; calls run in
// order, a flood is refused instead of queued without end, and calls still
// waiting at the end get an error. One instance per user: the bus name (or,
// without a bus, a lock file) turns a second program away at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bus_service.h"
#include "fake_monitor.h"
#include "program.h"
#include "session_bus.h"
#include "temp_dir.h"
#include "vexa/platform/monitor_notify.h"
#include "work_queue.h"

using namespace vexamon::app;
using namespace std::chrono_literals;

namespace {

// A service as the program sets it up: queue, monitor, object, name.
struct Served {
  explicit Served(QDBusConnection conn, std::size_t maxPending = 64) : queue(maxPending), svc(queue), bus(conn) {
    svc.SetMonitor(&fake);
    exported = svc.Export(bus);
    QString err;
    claimed = ClaimServiceName(bus, err);
  }
  ~Served() {
    bus.unregisterService(QString::fromLatin1(vexa::kCertMonitorService));
    bus.unregisterObject(QString::fromLatin1(vexa::kCertMonitorObject));
    queue.Stop(std::chrono::seconds(30));
  }
  vexamon::test::FakeMonitor fake;
  WorkQueue queue;
  BusService svc;
  QDBusConnection bus;
  bool exported = false;
  ClaimResult claimed = ClaimResult::Failed;
};

QDBusMessage Call(const QString& method, const QVariantList& args) {
  QDBusMessage m = QDBusMessage::createMethodCall(vexa::kCertMonitorService, vexa::kCertMonitorObject,
                                                  vexa::kCertMonitorInterface, method);
  m.setArguments(args);
  return m;
}

}  // namespace

class AppBusTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<vexa::test::PrivateBus> m_bus;
  QDBusConnection server{QString()};
  QDBusConnection client{QString()};

  // The environment of a monitor program started by a test: this bus (or none),
  // no display, its own registry, stores and lock folder, no reader service.
  QProcessEnvironment ProgramEnv(const vexa::test::TempDir& dir, bool withBus) {
    std::ofstream(dir / "registry.reg") << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
                                        << "\"AID\"=hex:a0,00,00,00,00,01,02,03\n";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS",
               withBus ? QString::fromStdString(m_bus->address()) : QString("unix:path=/nonexistent/bus"));
    env.insert("DISPLAY", ":987");  // no such display: the program runs without windows
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir.str()));
    env.insert("VEXA_REGISTRY", QString::fromStdString(dir / "registry.reg"));
    env.insert("VEXA_CERT_STORE_DIR", QString::fromStdString(dir / "stores"));
    env.insert("VEXA_MACHINE_CERT_STORE_DIR", QString::fromStdString(dir / "machine"));
    env.insert("VEXA_KEYS_DIR", QString::fromStdString(dir / "keys"));
    env.insert("PCSCLITE_CSOCK_NAME", QString::fromStdString(dir / "no-pcscd.sock"));
    env.insert("LC_ALL", "C");
    return env;
  }

 private slots:
  void initTestCase() {
    m_bus = std::make_unique<vexa::test::PrivateBus>();
    QVERIFY(!m_bus->address().empty());
    server = QDBusConnection::connectToBus(QString::fromStdString(m_bus->address()), "server");
    client = QDBusConnection::connectToBus(QString::fromStdString(m_bus->address()), "client");
    QVERIFY(server.isConnected());
    QVERIFY(client.isConnected());
  }
  void cleanupTestCase() {
    QDBusConnection::disconnectFromBus("server");
    QDBusConnection::disconnectFromBus("client");
    m_bus.reset();
  }

  void eachMethodReachesTheMonitorOnAWorker_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QString>("recorded");
    QTest::addColumn<int>("result");
    const QByteArray cert = QByteArray::fromHex("3082000102ff");
    QTest::newRow("Add") << "Add" << QVariantList{"0A0B", "Reader 00 00"} << "Add(0A0B,Reader 00 00)" << 0;
    QTest::newRow("AddReader") << "AddReader" << QVariantList{"Reader 00 01"} << "AddReader(Reader 00 01)"
                               << int(0x80004005);
    QTest::newRow("Delete") << "Delete" << QVariantList{"0A0B"} << "Delete(0A0B)" << 0;
    QTest::newRow("DelReader") << "DelReader" << QVariantList{""} << "DelReader()" << int(0x80070057);
    QTest::newRow("UpDate") << "UpDate" << QVariantList{"0A0B", "Auth key", cert, true}
                            << "UpDate(0A0B,Auth key,3082000102ff,1)" << 0;
    QTest::newRow("UpDateReader") << "UpDateReader" << QVariantList{"Reader 00 00", "Sign key", cert, false}
                                  << "UpDateReader(Reader 00 00,Sign key,3082000102ff,0)" << 1;
    QTest::newRow("UpDateReader, no bytes, text not ASCII")
        << "UpDateReader" << QVariantList{"Lettore è", "chiave", QByteArray(), true}
        << "UpDateReader(Lettore è,chiave,,1)" << 0;
    QTest::newRow("InsertReader") << "InsertReader" << QVariantList{"Reader 00 00"} << "InsertReader(Reader 00 00)"
                                  << 0;
  }
  void eachMethodReachesTheMonitorOnAWorker() {
    QFETCH(QString, method);
    QFETCH(QVariantList, args);
    QFETCH(QString, recorded);
    QFETCH(int, result);
    Served s(server);
    QVERIFY(s.exported);
    QCOMPARE(s.claimed, ClaimResult::Ok);
    s.fake.result = result;
    QDBusPendingCall pending = client.asyncCall(Call(method, args), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(pending.isFinished(), 15000);
    QDBusPendingReply<int> reply = pending;
    QVERIFY2(reply.isValid(), qPrintable(reply.error().message()));
    QCOMPARE(reply.value(), result);
    const auto calls = s.fake.Calls();
    QCOMPARE(calls.size(), std::size_t{1});
    QCOMPARE(QString::fromStdString(calls[0].text), recorded);
    QVERIFY(calls[0].thread != std::this_thread::get_id());
  }

  void badArgumentsAreRefusedByTheBusLayer() {
    Served s(server);
    // UpDateReader with a text where the bytes go: no such method signature.
    QDBusPendingCall pending = client.asyncCall(Call("UpDateReader", {"r", "c", "not bytes", true}), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(pending.isFinished(), 15000);
    QVERIFY(pending.isError());
    QTest::qWait(100);
    QVERIFY(s.fake.Calls().empty());
  }

  // Certificates up to 64 KiB reach the monitor; a longer one is refused with
  // an error reply before it is queued.
  void certificatesLongerThan64KiBAreRefused_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("reaches");
    for (const char* m : {"UpDate", "UpDateReader"}) {
      QTest::addRow("%s, 64 KiB", m) << m << 64 * 1024 << true;
      QTest::addRow("%s, 64 KiB + 1", m) << m << 64 * 1024 + 1 << false;
      QTest::addRow("%s, 1 MiB", m) << m << 1024 * 1024 << false;
    }
  }
  void certificatesLongerThan64KiBAreRefused() {
    QFETCH(QString, method);
    QFETCH(int, size);
    QFETCH(bool, reaches);
    Served s(server);
    QDBusPendingCall pending =
        client.asyncCall(Call(method, {"0A0B", "Auth key", QByteArray(size, '\x30'), true}), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(pending.isFinished(), 15000);
    QCOMPARE(pending.isError(), !reaches);
    if (!reaches) QCOMPARE(pending.error().type(), QDBusError::InvalidArgs);
    QTest::qWait(100);
    QCOMPARE(s.fake.Calls().size(), std::size_t{reaches ? 1u : 0u});
  }

  void theEnginesNotificationIsServedWithoutAReply() {
    Served s(server);
    vexa::test::EnvVar bus("DBUS_SESSION_BUS_ADDRESS", m_bus->address().c_str());
    const BYTE cert[] = {0x30, 0x03, 0x02, 0x01, 0x07};
    QCOMPARE(vexa::NotifyCertMonitor("Reader 00 00", "Auth key", cert, true), vexa::MonitorNotifyResult::Sent);
    QTRY_COMPARE_WITH_TIMEOUT(s.fake.Calls().size(), std::size_t{1}, 15000);
    QCOMPARE(s.fake.Calls()[0].text, std::string("UpDateReader(Reader 00 00,Auth key,3003020107,1)"));
  }

  void aSlowCallLeavesTheEventLoopFree() {
    Served s(server);
    s.fake.upDateReaderDelay = 1500ms;
    QElapsedTimer clock;
    clock.start();
    QDBusPendingCall pending = client.asyncCall(Call("UpDateReader", {"r", "c", QByteArray("x"), true}), 10000);
    // While the monitor takes its time, the GUI thread's timers fire on time.
    qint64 firedAt = -1;
    QTimer::singleShot(100, [&] { firedAt = clock.elapsed(); });
    QTRY_VERIFY_WITH_TIMEOUT(firedAt >= 0, 5000);
    QVERIFY2(firedAt < 1000, qPrintable(QString::number(firedAt)));
    QVERIFY(!pending.isFinished());
    QTRY_VERIFY_WITH_TIMEOUT(pending.isFinished(), 15000);
    QVERIFY(!pending.isError());
    QVERIFY(clock.elapsed() >= 1500);
  }

  void callsRunInTheOrderTheyCame() {
    Served s(server);
    std::vector<QDBusPendingCall> calls;
    for (int i = 0; i < 6; ++i)
      calls.push_back(client.asyncCall(Call(i % 2 ? "Delete" : "InsertReader", {QString::number(i)}), 10000));
    for (auto& c : calls) QTRY_VERIFY_WITH_TIMEOUT(c.isFinished(), 15000);
    const auto rec = s.fake.Calls();
    QCOMPARE(rec.size(), std::size_t{6});
    for (int i = 0; i < 6; ++i)
      QCOMPARE(rec[i].text, (i % 2 ? "Delete(" : "InsertReader(") + std::to_string(i) + ")");
  }

  void aFloodIsRefusedNotQueuedWithoutEnd() {
    Served s(server, 2);
    s.fake.upDateReaderDelay = 700ms;
    std::vector<QDBusPendingCall> calls;
    for (int i = 0; i < 8; ++i)
      calls.push_back(client.asyncCall(Call("UpDateReader", {QString::number(i), "c", QByteArray(), true}), 20000));
    int refused = 0, served = 0;
    for (auto& c : calls) {
      QTRY_VERIFY_WITH_TIMEOUT(c.isFinished(), 20000);
      if (c.isError()) {
        QCOMPARE(c.error().type(), QDBusError::LimitsExceeded);
        ++refused;
      } else {
        ++served;
      }
    }
    QVERIFY(refused >= 5);  // one running, two waiting, the rest turned away
    QCOMPARE(static_cast<std::size_t>(served), s.fake.Calls().size());
  }

  void callsWaitingAtTheEndGetAnError() {
    auto s = std::make_unique<Served>(server);
    s->fake.upDateReaderDelay = 800ms;
    std::vector<QDBusPendingCall> calls;
    for (int i = 0; i < 3; ++i)
      calls.push_back(client.asyncCall(Call("UpDateReader", {QString::number(i), "c", QByteArray(), true}), 20000));
    QTRY_COMPARE_WITH_TIMEOUT(s->queue.Outstanding(), std::size_t{3}, 10000);
    QVERIFY(s->queue.Stop(std::chrono::seconds(10)));  // waits for the running one
    QVERIFY(!s->queue.Post([](bool) {}));               // nothing new after the stop
    for (auto& c : calls) QTRY_VERIFY_WITH_TIMEOUT(c.isFinished(), 15000);
    QVERIFY(!calls[0].isError());
    QVERIFY(calls[1].isError());
    QVERIFY(calls[2].isError());
    QCOMPARE(s->fake.Calls().size(), std::size_t{1});
  }

  void aSecondOwnerOfTheNameIsTurnedAway() {
    Served s(server);
    QCOMPARE(s.claimed, ClaimResult::Ok);
    QString err;
    QCOMPARE(ClaimServiceName(client, err), ClaimResult::Taken);
  }

  void theProgramRefusesASecondInstanceOnTheBus() {
    Served s(server);  // this test holds the monitor's name
    vexa::test::TempDir dir("vexamon-bus");
    QProcess p;
    p.setProcessEnvironment(ProgramEnv(dir, true));
    QElapsedTimer clock;
    clock.start();
    p.start(VEXAMON_PROGRAM, {});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(p.readAllStandardError().contains("already running"));
    QVERIFY(clock.elapsed() < 20000);
    QVERIFY(s.fake.Calls().empty());
  }

  void withoutABusALockFileKeepsOneInstance() {
    vexa::test::TempDir dir("vexamon-nobus");
    QProcess first, second;
    first.setProcessEnvironment(ProgramEnv(dir, false));
    second.setProcessEnvironment(ProgramEnv(dir, false));
    first.start(VEXAMON_PROGRAM, {});
    QVERIFY(first.waitForStarted(10000));
    // The first one holds the lock (and, with a display that does not answer, runs without windows).
    const std::string lock = dir / "vexamon.lock";
    auto held = [&] {
      const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return false;
      const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
      return busy;
    };
    QTRY_VERIFY_WITH_TIMEOUT(held(), 20000);
    QCOMPARE(first.state(), QProcess::Running);
    second.start(VEXAMON_PROGRAM, {});
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(second.readAllStandardError().contains("already running"));
    // The session's end: the first one ends by itself, cleanly.
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    QVERIFY(first.waitForFinished(30000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
    QVERIFY(first.readAllStandardError().contains("No display"));
  }

  // The end of the program: a call still running after the bounded stop is
  // waited for by Join, so what the call uses is never destroyed under it.
  void joinWaitsForTheRunningCallBeyondTheStopBound() {
    WorkQueue queue;
    std::atomic<bool> started{false}, release{false}, finished{false};
    QVERIFY(queue.Post([&](bool run) {
      if (!run) return;
      started = true;
      for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(100ms);
      finished = true;
    }));
    for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(5ms);
    QVERIFY(started);
    QVERIFY(!queue.Stop(10ms));  // still running after the bound
    QVERIFY(!finished);
    release = true;
    queue.Join();
    QVERIFY(finished);
    QCOMPARE(queue.Outstanding(), std::size_t{0});
    QVERIFY(!queue.Post([](bool) {}));  // a joined queue takes no more work
    queue.Join();                      // and a second join is harmless
  }

  void displayDecision_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("wayland");
    QTest::addColumn<bool>("windows");
    QTest::newRow("nothing") << "" << "" << "" << false;
    QTest::newRow("a display nobody serves") << "" << ":987" << "" << false;
    QTest::newRow("a platform named") << "offscreen" << "" << "" << true;
    QTest::newRow("the minimal platform") << "minimal" << "" << "" << true;
    QTest::newRow("offscreen with options") << "offscreen:fontengine=freetype" << "" << "" << true;
    QTest::newRow("xcb without a display") << "xcb" << "" << "" << false;
    QTest::newRow("xcb with a display nobody serves") << "xcb" << ":987" << "" << false;
    QTest::newRow("wayland without a display") << "wayland" << "" << "" << false;
    QTest::newRow("wayland with its display") << "wayland" << "" << "wayland-0" << true;
    QTest::newRow("a Wayland display named") << "" << "" << "wayland-0" << true;
  }
  void displayDecision() {
    QFETCH(QString, platform);
    QFETCH(QString, display);
    QFETCH(QString, wayland);
    QFETCH(bool, windows);
    auto val = [](const QString& s) { return s.isEmpty() ? nullptr : strdup(s.toUtf8().constData()); };
    char* p = val(platform);
    char* d = val(display);
    char* w = val(wayland);
    {
      vexa::test::EnvVar a("QT_QPA_PLATFORM", p), b("DISPLAY", d), c("WAYLAND_DISPLAY", w);
      QCOMPARE(DisplayAvailable(), windows);
    }
    free(p);
    free(d);
    free(w);
  }
};

QTEST_GUILESS_MAIN(AppBusTest)
#include "test_app_bus.moc"
