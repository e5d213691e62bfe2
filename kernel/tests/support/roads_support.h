// Support of the engine's end-to-end card tests (tests/card/test_roads_*.cpp):
// a private session bus with a stand-in certificate monitor, the test program
// started again as a second client process, and the test program serving as
// the "Prompt" program with answers the test hands it while it waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "session_bus.h"
#include "vexa/platform/wintypes.h"

namespace roads {

// ---- the session bus ----

// The private session bus, the stand-in certificate monitor and the scoped
// environment variable are the platform tests' (session_bus.h).
using vexa::test::EnvVar;
using vexa::test::MonitorCall;
using vexa::test::MonitorService;
using vexa::test::PrivateBus;

// ---- a second client process ----

struct ChildResult {
  int status = -1;      // the exit status, or -1 when it was killed or not started
  bool timedOut = false;
  std::string output;   // what it wrote to stdout and stderr
};
// The lines of the file at path, empty ones too (what a second client process
// wrote to ROADS_OUT).
std::vector<std::string> FileLines(const std::string& path);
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
