// Support of the engine's end-to-end card tests (tests/card/test_roads_*.cpp):
// a private session bus with a stand-in certificate monitor, the test program
// started again as a second client process, and the test program serving as
// the "Prompt" program with answers the test hands it while it waits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vexa/platform/wintypes.h"

namespace roads {

// ---- the session bus ----

// A private session bus: dbus-daemon --session started here and stopped by its
// pid. address() is empty when it did not start (within a bound).
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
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

// A stand-in certificate monitor: owns "Vexamon.CertMonitor" on the bus, serves
// /Vexamon/CertMonitor with UpDateReader (ssayb) on its own thread and records
// each call. With a delay it sleeps that long in each call before answering.
class MonitorService {
 public:
  MonitorService(const std::string& address, std::chrono::milliseconds delay);
  ~MonitorService();
  MonitorService(const MonitorService&) = delete;
  MonitorService& operator=(const MonitorService&) = delete;
  bool ready();
  // Waits (bounded) until n calls have arrived, then returns the calls so far.
  std::vector<MonitorCall> WaitFor(std::size_t n, std::chrono::milliseconds limit);
  // The calls so far.
  std::vector<MonitorCall> Calls();
  // The method's handler (m: the sd-bus message).
  static int OnUpDateReaderEntry(void* m, void* self);

 private:
  void Serve(std::string address);

  std::chrono::milliseconds m_delay;
  std::mutex m_mutex;  // guards m_calls, m_ready, m_failed
  std::condition_variable m_cv;
  std::vector<MonitorCall> m_calls;
  bool m_ready = false;
  bool m_failed = false;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Sets an environment variable for one scope (nullptr: unset) and puts it back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string m_name;
  bool m_had = false;
  std::string m_old;
};

// ---- a second client process ----

struct ChildResult {
  int status = -1;      // the exit status, or -1 when it was killed or not started
  bool timedOut = false;
  std::string output;   // what it wrote to stdout and stderr
};
// Starts this test program again with --gtest_filter=filter and the given
// variables added to the environment, and waits at most limit for it (then it
// is killed and reaped).
ChildResult RunSelf(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env,
                    std::chrono::milliseconds limit);

// ---- the prompt program ----

// The test program started as the "Prompt" program (`<program> --fd 3`, with
// ROADS_PROMPT_DIR in its environment) serves the prompt protocol and never
// returns; otherwise this returns at once. Call it from a static initializer
// of the test program, before the test framework reads the command line.
void ServePromptIfAsked();

// The test's side of that prompt program: a folder with
//   answers   one answer per line (retry, cancel, ok), in request order
//             across every start of the program; it waits up to 60 s for the
//             line of a request, then cancels
//   boxes     one line per box shown: "box text=ID buttons=N"
class ScriptedPrompt {
 public:
  // dir exists; ROADS_PROMPT_DIR names it for the program while this lives.
  explicit ScriptedPrompt(const std::string& dir);
  // The registry lines that make the engine use this program ("Prompt").
  std::string RegistryLines() const;
  // Adds an answer line.
  void Answer(const std::string& answer);
  // Waits (bounded) until n boxes were shown; the box lines so far.
  std::vector<std::string> WaitForBoxes(std::size_t n, std::chrono::milliseconds limit);
  std::vector<std::string> Boxes() const;

 private:
  std::string m_dir;
  EnvVar m_env;
};

// Polls cond every few ms until it holds or limit passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit);

}  // namespace roads
