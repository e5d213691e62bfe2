// The client of the prompt program: finds the program, starts it with one end of
// a socketpair, sends one request, waits (bounded) for the answer, ends and reaps
// the child. See prompt.h for the protocol and the rules.
#include "vexa/platform/prompt.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vexa/platform/fd.h"
#include "vexa/platform/no_destructor.h"
#include "vexa/platform/registry.h"
#include "vexa/platform/trace.h"
#include "prompt_child.h"

namespace vexa {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kDefaultTimeout{300'000};
constexpr milliseconds kMaxTimeout{3'600'000};

// One prompt at a time in this process: the gate is held for the whole of a
// prompt, from the choice of the program to the reaping of the child, so two
// threads never put up two dialogs at once and only one prompt child and its
// socketpair exist at a time. Entering waits with a bound. It is a leaf: nothing
// else is locked while it is held, and the caller holds no engine lock (see
// prompt.h).
class PromptGate {
 public:
  // Waits until no prompt is up (or the deadline passes: false) and takes the gate.
  bool Enter(Clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    if (!m_cv.wait_until(lock, deadline, [this] { return !m_busy; })) return false;
    m_busy = true;
    return true;
  }
  void Leave() {
    {
      std::lock_guard lock(m_mutex);
      m_busy = false;
    }
    m_cv.notify_one();
  }

 private:
  std::mutex m_mutex;  // guards m_busy only; held briefly, never during a prompt
  std::condition_variable m_cv;
  bool m_busy = false;  // a prompt is up
};
NoDestructor<PromptGate> g_promptGate;

bool Executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

std::string FolderOfThisModule() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&FolderOfThisModule), &info) == 0 || info.dli_fname == nullptr)
    return {};
  std::string file = info.dli_fname;
  // The main program is named by its argv[0], which may be a bare name.
  if (file.find('/') == std::string::npos) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    file.assign(self, static_cast<std::size_t>(n));
  }
  const auto slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

std::string OnPath(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;  // the current folder is never searched
    std::string candidate = dir + "/" + name;
    if (Executable(candidate)) return candidate;
  }
  return {};
}

// The registry value "Prompt" (text), empty when absent.
std::string RegistryProgram() {
  std::vector<BYTE> data;
  DWORD type = 0;
  if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "Prompt", data, &type) != 0) return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  std::string text(data.begin(), data.end());
  text.resize(std::strlen(text.c_str()));
  return text;
}

bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// The program to start, or empty with why set.
std::string FindProgram(const char*& why) {
  std::string path = RegistryProgram();
  if (!path.empty()) {
    if (Executable(path)) return path;
    why = "the program named by \"Prompt\" cannot be run";
    return {};
  }
  if (!HaveDisplay()) {
    why = "no display";
    return {};
  }
  const std::string dir = FolderOfThisModule();
  if (!dir.empty() && Executable(dir + "/vexaprompt")) return dir + "/vexaprompt";
  path = OnPath("vexaprompt");
  if (path.empty()) why = "vexaprompt not found";
  return path;
}

}  // namespace

bool promptdetail::Exchange(const SecureBytes& request, SecureBytes& answer, const char* what) {
  const milliseconds timeout = Prompt::AnswerTimeout();
  const auto deadline = Clock::now() + timeout;
  promptdetail::GateHold gate(deadline);
  if (!gate.held()) {
    Trace(2, "Prompt: %s - another prompt is still up, default answer\n", what);
    return false;
  }
  const char* why = "";
  const std::string program = FindProgram(why);
  if (program.empty()) {
    Trace(2, "Prompt: %s - no prompt available (%s), default answer\n", what, why);
    return false;
  }
  promptdetail::Child child;
  if (!child.Start(program)) {
    Trace(1, "Prompt: %s - cannot start %s (%s), default answer\n", what, program.c_str(), std::strerror(errno));
    return false;
  }
  if (!promptwire::WriteFrame(child.fd(), request)) {
    Trace(1, "Prompt: %s - the prompt program is gone (%s), default answer\n", what, std::strerror(errno));
    return false;  // ~Child reaps it
  }
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  const auto rr = promptwire::ReadFrame(child.fd(), answer, left > 0 ? static_cast<int>(left) : 0);
  switch (rr) {
    case promptwire::ReadResult::Ok:
      child.End(false);
      return true;
    case promptwire::ReadResult::TimedOut:
      Trace(1, "Prompt: %s - no answer within %lld s, default answer\n", what,
            static_cast<long long>(timeout.count() / 1000));
      child.End(true);
      return false;
    default:
      Trace(1, "Prompt: %s - the prompt program ended without an answer, default answer\n", what);
      child.End(true);
      return false;
  }
}

namespace {
using promptdetail::Exchange;

// What a box counts as when nobody answers it: never the choice that goes on.
PromptAnswer DefaultAnswer(PromptButtons b) {
  switch (b) {
    case PromptButtons::RetryCancel: return PromptAnswer::Cancel;
    case PromptButtons::YesNo: return PromptAnswer::No;
    case PromptButtons::Ok: break;
  }
  return PromptAnswer::Ok;
}

// Whether a is one of the buttons b shows.
bool AnswerFits(PromptButtons b, PromptAnswer a) {
  switch (b) {
    case PromptButtons::Ok: return a == PromptAnswer::Ok;
    case PromptButtons::RetryCancel: return a == PromptAnswer::Retry || a == PromptAnswer::Cancel;
    case PromptButtons::YesNo: return a == PromptAnswer::Yes || a == PromptAnswer::No;
  }
  return false;
}

}  // namespace

milliseconds Prompt::AnswerTimeout() noexcept {
  try {
    std::vector<BYTE> data;
    DWORD type = 0;
    if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "PromptTimeout", data, &type) == 0 && type == REG_DWORD) {
      const DWORD seconds = RegValueNumber(data);
      if (seconds != 0) return std::min(milliseconds(std::chrono::seconds(seconds)), kMaxTimeout);
    }
  } catch (...) {
  }
  return kDefaultTimeout;
}

namespace promptdetail {
bool GateEnter(Clock::time_point deadline) { return g_promptGate->Enter(deadline); }
void GateLeave() { g_promptGate->Leave(); }
std::string FindProgram(const char*& why) { return vexa::FindProgram(why); }
}  // namespace promptdetail

std::string Prompt::ProgramPath() {
  const char* why = "";
  return FindProgram(why);
}

PromptAnswer Prompt::MessageBox(const MessageBoxRequest& request) noexcept {
  try {
    SecureBytes answer;
    PromptAnswer a{};
    if (Exchange(promptwire::EncodeBoxRequest(request), answer, "message box")) {
      if (promptwire::DecodeBoxAnswer(answer, a) && AnswerFits(request.buttons, a)) return a;
      Trace(1, "Prompt: message box - a malformed answer, default answer\n");
    }
  } catch (...) {
    Trace(1, "Prompt: message box - exception, default answer\n");
  }
  return DefaultAnswer(request.buttons);
}

PromptAnswer Prompt::MessageBox(UINT textId, UINT captionId, PromptButtons buttons, PromptIcon icon,
                                std::string_view extra) noexcept {
  try {
    MessageBoxRequest r;
    r.textId = textId;
    r.captionId = captionId;
    r.buttons = buttons;
    r.icon = icon;
    r.extra = extra;
    return MessageBox(r);
  } catch (...) {
    return DefaultAnswer(buttons);
  }
}

bool Prompt::AskPin(const PinRequest& request, PinAnswer& out) noexcept {
  out.entered = false;
  out.unblock = request.unblockChecked;
  out.Wipe();
  try {
    if (request.maxLen > kPromptMaxPin || request.minLen > request.maxLen) {
      Trace(1, "Prompt: PIN dialog - length limits %u..%u refused\n", unsigned{request.minLen},
            unsigned{request.maxLen});
      return false;
    }
    SecureBytes answer;  // the frame carrying the PIN: wiped when it goes
    if (!Exchange(promptwire::EncodePinRequest(request), answer, "PIN dialog")) return false;
    PinAnswer got;
    if (!promptwire::DecodePinAnswer(answer, got)) {
      Trace(1, "Prompt: PIN dialog - a malformed answer, cancelled\n");
      return false;
    }
    out.unblock = got.unblock;
    if (!got.entered) return false;
    // The program checks the limits too; a PIN outside them is not passed on.
    // A PIN-pad dialog carries no PIN.
    const std::size_t n = got.pin.size();
    const std::size_t least = std::max<std::size_t>(request.minLen, 1);
    if (request.pinPad ? n != 0 : (n < least || n > request.maxLen)) {
      Trace(1, "Prompt: PIN dialog - an answer outside the limits, cancelled\n");
      return false;
    }
    out.pin.swap(got.pin);  // got wipes what it holds after the swap when it goes
    out.entered = true;
    return true;
  } catch (...) {
    out.Wipe();
    out.entered = false;
    Trace(1, "Prompt: PIN dialog - exception, cancelled\n");
    return false;
  }
}

bool Prompt::ChooseReader(const ReaderRequest& request, std::string& chosen) noexcept {
  chosen.clear();
  try {
    // The readers that go out (the encoder leaves out the same ones): an answer
    // must name one of them.
    std::vector<std::string> offered;
    for (const ReaderChoice& c : request.readers) {
      if (offered.size() == kPromptMaxReaders) break;
      if (!c.name.empty() && c.name.size() <= kPromptMaxReaderName) offered.push_back(c.name);
    }
    if (offered.empty()) {
      Trace(2, "Prompt: reader choice - no reader to offer\n");
      return false;
    }
    SecureBytes answer;
    if (!Exchange(promptwire::EncodeReaderRequest(request), answer, "reader choice")) return false;
    std::string name;
    if (!promptwire::DecodeReaderAnswer(answer, name)) {
      Trace(1, "Prompt: reader choice - a malformed answer, cancelled\n");
      return false;
    }
    if (name.empty()) return false;  // cancelled
    if (std::find(offered.begin(), offered.end(), name) == offered.end()) {
      Trace(1, "Prompt: reader choice - the answer names a reader that was not offered, cancelled\n");
      return false;
    }
    chosen = std::move(name);
    return true;
  } catch (...) {
    chosen.clear();
    Trace(1, "Prompt: reader choice - exception, cancelled\n");
    return false;
  }
}

}  // namespace vexa
