// A PIN dialog for the PIN tests: the test program itself, started by the
// engine's prompt client as the "Prompt" program (`<program> --fd 3`), answers
// PIN requests from a script instead of a person.
//
// A test program includes this header and calls ServeSecPromptIfAsked() from a
// static initializer; when VEXA_SECTEST_PROMPT names a folder and fd 3 is open,
// the program serves the prompt protocol and exits when the engine closes its
// end. Otherwise it returns at once.
//
// The folder (SecPromptScript):
//   answers   one line per PIN request, in order, across every start:
//               pin TEXT | pin-unblock TEXT | cancel | slow-pin TEXT (after 300 ms) |
//               hang (never answers)
//             a missing line cancels
//   log       "start argv=<args> env=<every variable>" at each start,
//             "pin begin title=ID name=<pinName> info=<info> enabled=N checked=N" when a
//             request arrives and "pin end" after its answer went out.
//             The PIN answered is never written there.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vexa/platform/prompt.h"

extern char** environ;

namespace sec_test {

inline constexpr char kPromptEnv[] = "VEXA_SECTEST_PROMPT";

inline void AppendLine(const std::string& path, const std::string& line) {
  // One write per line with O_APPEND: lines of several runs never mix.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

inline std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string OwnArgs() {
  std::string raw = ReadAll("/proc/self/cmdline");
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

[[noreturn]] inline void ServeSecPrompt(const std::string& dir) {
  namespace wire = vexa::promptwire;
  std::string env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env += std::string(*e) + ";";
  AppendLine(dir + "/log", "start argv=" + OwnArgs() + " env=" + env);
  for (;;) {
    vexa::SecureBytes body;
    if (wire::ReadFrame(wire::kChildFd, body, -1) != wire::ReadResult::Ok) ::_exit(0);
    vexa::PinRequest req;
    if (!wire::DecodePinRequest(body, req)) ::_exit(2);
    std::size_t asked = 0;
    for (const auto& l : Lines(dir + "/log")) asked += l.rfind("pin begin", 0) == 0 ? 1 : 0;
    AppendLine(dir + "/log", "pin begin title=" + std::to_string(req.titleId) + " name=" + req.pinName +
                                 " info=" + req.info + " enabled=" + std::to_string(req.unblockEnabled ? 1 : 0) +
                                 " checked=" + std::to_string(req.unblockChecked ? 1 : 0));
    const auto script = Lines(dir + "/answers");
    const std::string line = asked < script.size() ? script[asked] : std::string("cancel");
    vexa::PinAnswer a;
    a.unblock = req.unblockChecked;
    auto take = [&](const std::string& prefix) {
      if (line.rfind(prefix, 0) != 0) return false;
      a.entered = true;
      a.pin.assign(line.begin() + static_cast<std::ptrdiff_t>(prefix.size()), line.end());
      return true;
    };
    if (line == "hang") {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // the client's bound ends it
    }
    if (take("slow-pin ")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else if (take("pin-unblock ")) {
      a.unblock = true;
    } else {
      (void)take("pin ");
    }
    const vexa::SecureBytes out = wire::EncodePinAnswer(a);
    if (!wire::WriteFrame(wire::kChildFd, out)) ::_exit(3);
    AppendLine(dir + "/log", "pin end");
  }
}

inline void ServeSecPromptIfAsked() {
  const char* dir = std::getenv(kPromptEnv);
  if (dir == nullptr || *dir == '\0') return;
  if (::fcntl(vexa::promptwire::kChildFd, F_GETFD) == -1) return;
  if (OwnArgs().find("--fd 3") == std::string::npos) return;
  ServeSecPrompt(dir);
}

// The test's side: a folder for the script and the log, the registry lines
// that make the engine start this program, and VEXA_SECTEST_PROMPT while it
// lives.
class SecPromptScript {
 public:
  explicit SecPromptScript(const std::filesystem::path& dir) : m_dir(dir) {
    std::filesystem::create_directories(m_dir);
    ::setenv(kPromptEnv, m_dir.c_str(), 1);
  }
  ~SecPromptScript() { ::unsetenv(kPromptEnv); }
  SecPromptScript(const SecPromptScript&) = delete;
  SecPromptScript& operator=(const SecPromptScript&) = delete;

  void Answer(const std::string& line) { AppendLine((m_dir / "answers").string(), line); }
  std::vector<std::string> Log() const { return Lines((m_dir / "log").string()); }
  std::string LogText() const { return ReadAll((m_dir / "log").string()); }

  // Lines that name this program as the prompt (appended to a registry file
  // under the engine's key), with a bound of seconds on an answer.
  static std::string RegistryLines(int seconds) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string exe = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
    char dw[16];
    std::snprintf(dw, sizeof dw, "%08x", seconds);
    return "\"Prompt\"=\"" + exe + "\"\n\"PromptTimeout\"=dword:" + dw + "\n";
  }

 private:
  std::filesystem::path m_dir;
};

}  // namespace sec_test
