#include "roads_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "vexa/platform/fd.h"
#include "vexa/platform/monitor_notify.h"
#include "vexa/platform/prompt.h"

extern char** environ;

namespace roads {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads everything from fd until it closes or the deadline passes.
void Drain(int fd, std::string& out, Clock::time_point deadline, const std::function<bool()>& done) {
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd pfd{fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      out.append(buf, static_cast<std::size_t>(n));
    } else if (done()) {
      return;
    }
  }
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

void AppendLine(const std::string& path, const std::string& line) {
  // One write with O_APPEND: a reader sees whole lines.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---- PrivateBus ----

PrivateBus::PrivateBus() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  vexa::UniqueFd readEnd(p[0]), writeEnd(p[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 3);
  char a0[] = "dbus-daemon", a1[] = "--session", a2[] = "--nofork", a3[] = "--nopidfile",
       a4[] = "--print-address=3";
  char* argv[] = {a0, a1, a2, a3, a4, nullptr};
  const int rc = posix_spawnp(&m_pid, "dbus-daemon", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  writeEnd.reset();
  if (rc != 0) {
    m_pid = -1;
    return;
  }
  std::string text;
  Drain(readEnd.get(), text, Clock::now() + 10s, [&] { return text.find('\n') != std::string::npos; });
  if (text.find('\n') != std::string::npos) m_address = text.substr(0, text.find('\n'));
}

PrivateBus::~PrivateBus() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
}

// ---- MonitorService ----

MonitorService::MonitorService(const std::string& address, std::chrono::milliseconds delay) : m_delay(delay) {
  m_thread = std::thread([this, address] { Serve(address); });
  std::unique_lock lock(m_mutex);  // m_ready, m_failed
  m_cv.wait_for(lock, 10s, [this] { return m_ready || m_failed; });
}

MonitorService::~MonitorService() {
  m_stop = true;
  m_thread.join();
}

bool MonitorService::ready() {
  std::lock_guard lock(m_mutex);  // m_ready
  return m_ready;
}

std::vector<MonitorCall> MonitorService::WaitFor(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);  // m_calls
  m_cv.wait_for(lock, limit, [&] { return m_calls.size() >= n; });
  return m_calls;
}

std::vector<MonitorCall> MonitorService::Calls() {
  std::lock_guard lock(m_mutex);  // m_calls
  return m_calls;
}

int MonitorService::OnUpDateReaderEntry(void* msg, void* self) {
  auto* m = static_cast<sd_bus_message*>(msg);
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

namespace {
int UpDateReaderThunk(sd_bus_message* m, void* self, sd_bus_error*) {
  return MonitorService::OnUpDateReaderEntry(m, self);
}
}  // namespace

void MonitorService::Serve(std::string address) {
  static const sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("UpDateReader", "ssayb", "", &UpDateReaderThunk, SD_BUS_VTABLE_UNPRIVILEGED),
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

// ---- EnvVar ----

EnvVar::EnvVar(const char* name, const char* value) : m_name(name) {
  if (const char* v = getenv(name)) {
    m_had = true;
    m_old = v;
  }
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

EnvVar::~EnvVar() {
  if (m_had)
    setenv(m_name.c_str(), m_old.c_str(), 1);
  else
    unsetenv(m_name.c_str());
}

// ---- RunSelf ----

ChildResult RunSelf(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env,
                    std::chrono::milliseconds limit) {
  ChildResult res;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return res;
  self[n] = 0;
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || kv.rfind(k + "=", 0) == 0;
    if (!replaced) envText.push_back(kv);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string a0 = self, a1 = "--gtest_filter=" + filter;
  char* argv[] = {a0.data(), a1.data(), nullptr};

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return res;
  vexa::UniqueFd readEnd(p[0]), writeEnd(p[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self, &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  writeEnd.reset();
  if (rc != 0) return res;
  const auto deadline = Clock::now() + limit;
  int status = 0;
  bool reaped = false;
  Drain(readEnd.get(), res.output, deadline, [&] {
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
    return reaped;
  });
  // The output closed: the child is ending (or the time is up).
  if (!reaped) reaped = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                  std::max(std::chrono::milliseconds(0),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
  if (!reaped) {
    res.timedOut = true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return res;
  }
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

// ---- the prompt program ----

void ServePromptIfAsked() {
  const char* dir = getenv("ROADS_PROMPT_DIR");
  if (dir == nullptr) return;
  std::ifstream cmd("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(cmd, a, '\0');) args.push_back(a);
  if (args.size() != 3 || args[1] != "--fd") return;
  const int fd = std::atoi(args[2].c_str());
  const std::string boxes = std::string(dir) + "/boxes", answers = std::string(dir) + "/answers";
  for (;;) {
    vexa::SecureBytes body;
    if (vexa::promptwire::ReadFrame(fd, body, -1) != vexa::promptwire::ReadResult::Ok) _exit(0);
    vexa::MessageBoxRequest b;
    if (!vexa::promptwire::DecodeBoxRequest(body, b)) {
      AppendLine(boxes, "not a box");
      _exit(2);
    }
    // Requests are counted across every start of the program (the engine may
    // start it again for each box).
    const std::size_t index = Lines(boxes).size();
    AppendLine(boxes, "box text=" + std::to_string(b.textId) + " buttons=" + std::to_string(int(b.buttons)));
    std::string answer = "cancel";
    WaitUntil([&] { return Lines(answers).size() > index; }, 60s);
    const auto lines = Lines(answers);
    if (lines.size() > index) answer = lines[index];
    vexa::PromptAnswer a = vexa::PromptAnswer::Cancel;
    if (answer == "ok") a = vexa::PromptAnswer::Ok;
    if (answer == "retry") a = vexa::PromptAnswer::Retry;
    if (!vexa::promptwire::WriteFrame(fd, vexa::promptwire::EncodeBoxAnswer(a))) _exit(0);
  }
}

ScriptedPrompt::ScriptedPrompt(const std::string& dir) : m_dir(dir), m_env("ROADS_PROMPT_DIR", dir.c_str()) {}

std::string ScriptedPrompt::RegistryLines() const {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  return std::string("\"Prompt\"=\"") + self + "\"\n\"PromptTimeout\"=dword:0000003c\n";
}

void ScriptedPrompt::Answer(const std::string& answer) { AppendLine(m_dir + "/answers", answer); }

std::vector<std::string> ScriptedPrompt::WaitForBoxes(std::size_t n, std::chrono::milliseconds limit) {
  WaitUntil([&] { return Lines(m_dir + "/boxes").size() >= n; }, limit);
  return Boxes();
}

std::vector<std::string> ScriptedPrompt::Boxes() const { return Lines(m_dir + "/boxes"); }

}  // namespace roads
