// A private session bus for tests: dbus-daemon started by the test and stopped
// by its pid, a stand-in certificate monitor that serves UpDateReader on it and
// records each call, and an environment variable set for one scope. Header
// only, so that any subsystem's tests can use it (sd-bus comes with the
// platform library every test links).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vexa/platform/fd.h"
#include "vexa/platform/monitor_notify.h"
#include "vexa/platform/wintypes.h"

extern char** environ;

namespace vexa::test {

// Sets an environment variable for one scope (nullptr: unset) and puts it back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : m_name(name) {
    if (const char* v = getenv(name)) {
      m_had = true;
      m_old = v;
    }
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (m_had)
      setenv(m_name.c_str(), m_old.c_str(), 1);
    else
      unsetenv(m_name.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string m_name;
  bool m_had = false;
  std::string m_old;
};

// A private session bus: dbus-daemon --session started here and stopped by its
// pid. address() is empty when it did not start (within a bound).
class PrivateBus {
 public:
  PrivateBus() {
    using namespace std::chrono_literals;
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
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string text;
    char buf[512];
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{readEnd.get(), POLLIN, 0};
      const int r = ::poll(&pfd, 1, 100);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    if (text.find('\n') != std::string::npos) m_address = text.substr(0, text.find('\n'));
  }
  ~PrivateBus() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return m_address; }

 private:
  pid_t m_pid = -1;
  std::string m_address;
};

// One UpDateReader as the monitor received it.
struct MonitorCall {
  std::string reader, label, signature;
  std::vector<BYTE> cert;
  bool write = false;
  bool expectReply = true;
};

// A stand-in certificate monitor: owns the monitor's name on the bus, serves its
// object with UpDateReader (ssayb) on its own thread and records each call.
// With a delay it takes that long over each call before answering.
class MonitorService {
 public:
  MonitorService(const std::string& address, std::chrono::milliseconds delay) : m_delay(delay) {
    m_thread = std::thread([this, address] { Serve(address); });
    std::unique_lock lock(m_mutex);  // m_ready, m_failed
    m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_ready || m_failed; });
  }
  ~MonitorService() {
    m_stop = true;
    m_thread.join();
  }
  MonitorService(const MonitorService&) = delete;
  MonitorService& operator=(const MonitorService&) = delete;

  bool ready() {
    std::lock_guard lock(m_mutex);  // m_ready
    return m_ready;
  }
  // Waits (bounded) until n calls have arrived; the calls so far.
  std::vector<MonitorCall> WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(m_mutex);  // m_calls
    m_cv.wait_for(lock, limit, [&] { return m_calls.size() >= n; });
    return m_calls;
  }
  // The calls so far.
  std::vector<MonitorCall> Calls() {
    std::lock_guard lock(m_mutex);  // m_calls
    return m_calls;
  }

 private:
  static int OnUpDateReader(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<MonitorService*>(self);
    MonitorCall c;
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
      std::lock_guard lock(s->m_mutex);  // m_calls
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
    const bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
                    sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
                    sd_bus_add_object_vtable(bus, &slot, vexa::kCertMonitorObject, vexa::kCertMonitorInterface,
                                             kVtable, this) >= 0 &&
                    sd_bus_request_name(bus, vexa::kCertMonitorService, 0) >= 0;
    {
      std::lock_guard lock(m_mutex);  // m_ready, m_failed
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
  std::vector<MonitorCall> m_calls;
  bool m_ready = false;
  bool m_failed = false;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace vexa::test
