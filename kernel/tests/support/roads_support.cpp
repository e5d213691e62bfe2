/*
 * Runs the test program again, as a second client process and as a scripted prompt program.
 * RunSelf builds the child's environment with the given variables overriding inherited ones and
 * spawns /proc/self/exe with a gtest filter. It gathers the child's stdout and stderr through one
 * pipe, then reaps the child, or kills it at the deadline. The served prompt program and
 * ScriptedPrompt share only the folder named by ROADS_PROMPT_DIR: the program appends box lines
 * and polls the answers file, and the test appends answers and polls the boxes file. Each answer
 * is matched to its box by its position in the file.
 */
#include "roads_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "vexa/platform/fd.h"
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
    // Time left to the deadline; the poll waits at most 100 ms of it, so with no output done() is
    // asked again at least that often.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd pfd{fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // End of file, when every write end is closed, or a read error ends the drain.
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

// ---- RunSelf ----

std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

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
    // An inherited variable named like one passed in is dropped; the passed value is appended
    // afterwards, so it wins.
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
  // O_CLOEXEC keeps both pipe ends out of the child; only the copies made by dup2 onto fds 1 and 2
  // survive the exec, since dup2 does not copy the flag.
  if (::pipe2(p, O_CLOEXEC) != 0) return res;
  vexa::UniqueFd readEnd(p[0]), writeEnd(p[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self, &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end must be closed, or the drain would never see end of file
  // while the child runs.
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
  // Still not reaped at the deadline: the child is killed and waited for, so no zombie is left,
  // and the status stays -1.
  if (!reaped) {
    res.timedOut = true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return res;
  }
  // A child ended by a signal reports -1, the same as one killed here.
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
  // Only a start as exactly `<program> --fd N` serves prompts; any other start with the variable
  // set returns and runs the tests.
  if (args.size() != 3 || args[1] != "--fd") return;
  const int fd = std::atoi(args[2].c_str());
  const std::string boxes = std::string(dir) + "/boxes", answers = std::string(dir) + "/answers";
  for (;;) {
    vexa::SecureBytes body;
    // Anything but a whole frame ends the program with status 0.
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
    // No matching answer line within 60 s leaves the answer at cancel; an unknown word also
    // becomes Cancel.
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
  // On a readlink failure the path is left empty instead of indexing with -1.
  self[n > 0 ? n : 0] = 0;
  return std::string("\"Prompt\"=\"") + self + "\"\n\"PromptTimeout\"=dword:0000003c\n";
}

void ScriptedPrompt::Answer(const std::string& answer) { AppendLine(m_dir + "/answers", answer); }

std::vector<std::string> ScriptedPrompt::WaitForBoxes(std::size_t n, std::chrono::milliseconds limit) {
  // The box lines are returned whether or not n was reached; the caller checks the count.
  WaitUntil([&] { return Lines(m_dir + "/boxes").size() >= n; }, limit);
  return Boxes();
}

std::vector<std::string> ScriptedPrompt::Boxes() const { return Lines(m_dir + "/boxes"); }

}  // namespace roads
