// The certificate monitor's notification on a private session bus (a dbus-daemon
// this test starts and stops) with a small test-side monitor service that
// records each UpDateReader: the call arrives whole, without a reply expected;
// no bus, a dead address or a silent bus never hold the caller; a slow monitor
// does not slow it.
#include "vexa/platform/monitor_notify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "vexa/platform/fd.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::MonitorNotifyResult;
using vexa::NotifyCertMonitor;

// Sets an environment variable for one scope (nullptr: unset) and puts it back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : m_name(name) {
    if (const char* v = getenv(name)) m_old = v;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (m_old) setenv(m_name.c_str(), m_old->c_str(), 1);
    else unsetenv(m_name.c_str());
  }

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

// A private session bus: dbus-daemon started here and stopped by its pid.
class PrivateBus {
 public:
  PrivateBus() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    vexa::UniqueFd readEnd(p[0]), writeEnd(p[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 3);
    char a0[] = "dbus-daemon", a1[] = "--session", a2[] = "--nofork", a3[] = "--nopidfile", a4[] = "--print-address=3";
    char* argv[] = {a0, a1, a2, a3, a4, nullptr};
    const int rc = posix_spawnp(&m_pid, "dbus-daemon", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    writeEnd.reset();
    if (rc != 0) {
      m_pid = -1;
      return;
    }
    // The address line, waited for with a bound.
    const auto deadline = Clock::now() + 10s;
    char buf[512];
    while (m_address.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd pfd{readEnd.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n <= 0) break;
      m_address.append(buf, static_cast<std::size_t>(n));
    }
    m_address = m_address.substr(0, m_address.find('\n'));
  }
  ~PrivateBus() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  const std::string& address() const { return m_address; }

 private:
  pid_t m_pid = -1;
  std::string m_address;
};

struct Call {
  std::string reader, label, signature;
  std::vector<BYTE> cert;
  bool write = false;
  bool expectReply = true;
};

// The monitor's side: owns the name, serves the object on its own thread and
// records each UpDateReader. With a delay it takes that long over each call.
class MonitorService {
 public:
  MonitorService(const std::string& address, std::chrono::milliseconds delay) : m_delay(delay) {
    m_thread = std::thread([this, address] { Serve(address); });
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, 10s, [this] { return m_ready || m_failed; });
  }
  ~MonitorService() {
    m_stop = true;
    m_thread.join();
  }
  bool ready() {
    std::lock_guard lock(m_mutex);
    return m_ready;
  }
  // Waits (bounded) until n calls have arrived; the calls so far.
  std::vector<Call> WaitFor(std::size_t n, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, limit, [&] { return m_calls.size() >= n; });
    return m_calls;
  }

 private:
  static int OnUpDateReader(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<MonitorService*>(self);
    Call c;
    const char* reader = nullptr;
    const char* label = nullptr;
    const void* data = nullptr;
    size_t size = 0;
    int write = 0;
    int r = sd_bus_message_read(m, "ss", &reader, &label);
    if (r >= 0) r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r >= 0) r = sd_bus_message_read(m, "b", &write);
    if (r < 0) return r;
    c.reader = reader;
    c.label = label;
    c.cert.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
    c.write = write != 0;
    c.signature = sd_bus_message_get_signature(m, 1);
    c.expectReply = sd_bus_message_get_expect_reply(m) > 0;
    if (s->m_delay.count() > 0) std::this_thread::sleep_for(s->m_delay);  // a slow monitor
    {
      std::lock_guard lock(s->m_mutex);
      s->m_calls.push_back(std::move(c));
    }
    s->m_cv.notify_all();
    return sd_bus_reply_method_return(m, "");
  }

  void Serve(const std::string& address) {
    static const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("UpDateReader", "ssayb", "", &MonitorService::OnUpDateReader, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
              sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
              sd_bus_add_object_vtable(bus, &slot, vexa::kCertMonitorObject, vexa::kCertMonitorInterface, kVtable,
                                       this) >= 0 &&
              sd_bus_request_name(bus, vexa::kCertMonitorService, 0) >= 0;
    {
      std::lock_guard lock(m_mutex);
      (ok ? m_ready : m_failed) = true;
    }
    m_cv.notify_all();
    while (ok && !m_stop) {
      const int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      if (r > 0) continue;
      sd_bus_wait(bus, 50'000);
    }
    sd_bus_slot_unref(slot);
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
  }

  std::chrono::milliseconds m_delay;
  std::mutex m_mutex;  // guards m_calls, m_ready, m_failed
  std::condition_variable m_cv;
  std::vector<Call> m_calls;
  bool m_ready = false;
  bool m_failed = false;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

std::vector<BYTE> Bytes(std::size_t n) {
  std::vector<BYTE> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 7 + 3);
  return b;
}

template <class F>
std::chrono::milliseconds Timed(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

TEST(MonitorNotify, EachCallArrivesWithItsArgumentsAndNoReplyExpected) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  EnvVar env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  MonitorService monitor(bus.address(), 0ms);
  ASSERT_TRUE(monitor.ready());

  struct Case {
    std::string reader, label;
    std::vector<BYTE> cert;
    bool write;
    std::string wantLabel;
  } cases[] = {
      {"Virtual PCD 00 00", "My certificate", Bytes(2000), true, "My certificate"},
      {"Virtual PCD 00 01", "caf\xe9", Bytes(1), false, "caf\xc3\xa9"},  // Latin-1 becomes UTF-8
      {"Virtual PCD 00 00", std::string("cut\0here", 8), {}, false, "cut"},
      {"Virtual PCD 00 00", "gi\xc3\xa0 UTF-8", Bytes(300), true, "gi\xc3\xa0 UTF-8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NotifyCertMonitor(c.reader, c.label, c.cert, c.write), MonitorNotifyResult::Sent) << c.label;
  const auto calls = monitor.WaitFor(std::size(cases));
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].reader, cases[i].reader);
    EXPECT_EQ(calls[i].label, cases[i].wantLabel);
    EXPECT_EQ(calls[i].cert, cases[i].cert);
    EXPECT_EQ(calls[i].write, cases[i].write);
    EXPECT_EQ(calls[i].signature, "ssayb");
    EXPECT_FALSE(calls[i].expectReply);
  }
}

TEST(MonitorNotify, NoBusOrADeadBusLeavesTheCallerAtOnce) {
  vexa::test::TempDir dir("vexa-notify");
  const std::string dead = "unix:path=" + (dir / "no-such-socket");
  struct Case {
    const char* what;
    const char* address;
    const char* runtimeDir;
    MonitorNotifyResult want;
  } cases[] = {
      {"no address at all", nullptr, nullptr, MonitorNotifyResult::NoBus},
      {"a runtime folder without a bus", nullptr, dir.str().c_str(), MonitorNotifyResult::NoBus},
      {"an address nobody listens on", dead.c_str(), nullptr, MonitorNotifyResult::NoBus},
      {"a malformed address", "nonsense", nullptr, MonitorNotifyResult::NoBus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvVar a("DBUS_SESSION_BUS_ADDRESS", c.address);
    EnvVar r("XDG_RUNTIME_DIR", c.runtimeDir);
    MonitorNotifyResult got{};
    const auto took = Timed([&] { got = NotifyCertMonitor("Reader", "Label", Bytes(10), true); });
    EXPECT_EQ(got, c.want);
    EXPECT_LT(took, 500ms);
  }
}

TEST(MonitorNotify, ASilentBusIsLeftWhenTheBoundRunsOut) {
  // A socket that takes connections but never speaks: the notification gives up
  // after its bound.
  vexa::test::TempDir dir("vexa-notify");
  const std::string path = dir / "silent";
  vexa::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  EnvVar a("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str());
  MonitorNotifyResult got{};
  const auto took = Timed([&] { got = NotifyCertMonitor("Reader", "Label", Bytes(10), false, 300ms); });
  EXPECT_EQ(got, MonitorNotifyResult::Failed);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST(MonitorNotify, ASlowOrAbsentMonitorDoesNotSlowTheCaller) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  EnvVar env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  {
    // Nobody owns the name: the bus takes the call and the caller goes on.
    MonitorNotifyResult got{};
    const auto took = Timed([&] { got = NotifyCertMonitor("Reader", "Label", Bytes(100), true); });
    EXPECT_EQ(got, MonitorNotifyResult::Sent);
    EXPECT_LT(took, 500ms);
  }
  MonitorService monitor(bus.address(), 1500ms);  // each call takes the monitor 1.5 s
  ASSERT_TRUE(monitor.ready());
  for (int i = 0; i < 3; ++i) {
    MonitorNotifyResult got{};
    const auto took = Timed([&] { got = NotifyCertMonitor("Reader", "Label " + std::to_string(i), Bytes(100), true); });
    EXPECT_EQ(got, MonitorNotifyResult::Sent);
    EXPECT_LT(took, 500ms) << i;
  }
  const auto calls = monitor.WaitFor(3);
  ASSERT_EQ(calls.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].label, "Label " + std::to_string(i));
}

}  // namespace
