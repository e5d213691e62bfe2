// A prompt program for tests: it speaks the prompt protocol (vexa/platform/prompt.h)
// and answers from a script instead of a person. Tests name it in the registry
// value "Prompt" and give the script with VEXA_PROMPT_SCRIPT (a file path).
//
// Script: one line per request, in order, across every start of the program:
//   ok | retry | cancel | yes | no
//                             a message box's answer (sent as written, also
//                             when the box has other buttons)
//   pin TEXT                  a PIN dialog answered with TEXT
//   pin-unblock TEXT          the same with the unblock box checked
//   pin-cancel                a PIN dialog cancelled
//   reader NAME               a reader choice answered with NAME (offered or not)
//   reader-cancel             a reader choice cancelled
//   slow-ok                   "ok" after 200 ms
//   die                       exit without answering
//   hang                      never answer (the client's bound ends it)
//   garbage                   a malformed answer
//   old                       what a program that knows no Yes/No box does with
//                             one: takes the request as malformed and exits
//                             without answering (any other request: "cancel")
// A missing line answers "cancel" ("no" to a Yes/No box) / "pin-cancel" /
// "reader-cancel".
//
// Log (<script>.log), one line per event, which tests read:
//   start pid=P argv=ARGS fds=LIST     the arguments and open descriptors
//   box text=ID caption=ID buttons=N icon=N modal=N text=T caption=T extra=T
//   pin title=ID label=ID min=N max=N pad=N unblock-enabled=N unblock-checked=N name=T info=T
//   readers text=ID title=T list=NAME[card]|NAME[empty]|...
//   end pid=P                           the answer was sent
// The PIN answered is never logged.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vexa/platform/prompt.h"

namespace {

namespace wire = vexa::promptwire;

std::string g_script;
std::string g_log;

void Log(const std::string& line) {
  // One write per line with O_APPEND: lines of several program runs never mix.
  const int fd = ::open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::size_t LoggedRequests() {
  std::ifstream in(g_log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("box ", 0) == 0 || line.rfind("pin ", 0) == 0 || line.rfind("readers ", 0) == 0) ++n;
  return n;
}

std::string ScriptLine(std::size_t index) {
  std::ifstream in(g_script);
  std::string line;
  for (std::size_t i = 0; std::getline(in, line); ++i)
    if (i == index) return line;
  return {};
}

std::string OpenFds() {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* script = std::getenv("VEXA_PROMPT_SCRIPT");
  if (script == nullptr) return 2;
  g_script = script;
  g_log = g_script + ".log";
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  Log("start pid=" + std::to_string(::getpid()) + " argv=" + args + " fds=" + OpenFds());
  if (argc != 3 || std::strcmp(argv[1], "--fd") != 0) return 2;
  const int fd = std::atoi(argv[2]);

  for (;;) {
    vexa::SecureBytes body;
    if (wire::ReadFrame(fd, body, -1) != wire::ReadResult::Ok) return 0;
    const std::size_t index = LoggedRequests();
    std::ostringstream line;
    bool isBox = false;
    bool isReader = false;
    if (vexa::MessageBoxRequest b; wire::DecodeBoxRequest(body, b)) {
      isBox = true;
      line << "box text=" << b.textId << " caption=" << b.captionId << " buttons=" << int(b.buttons)
           << " icon=" << int(b.icon) << " modal=" << int(b.systemModal) << " text=" << b.text
           << " caption=" << b.caption << " extra=" << b.extra;
    } else if (vexa::PinRequest p; wire::DecodePinRequest(body, p)) {
      line << "pin title=" << p.titleId << " label=" << p.labelId << " min=" << p.minLen << " max=" << p.maxLen
           << " pad=" << int(p.pinPad) << " unblock-enabled=" << int(p.unblockEnabled)
           << " unblock-checked=" << int(p.unblockChecked) << " name=" << p.pinName << " info=" << p.info;
    } else if (vexa::ReaderRequest q; wire::DecodeReaderRequest(body, q)) {
      isReader = true;
      line << "readers text=" << q.textId << " title=" << q.title << " list=";
      for (std::size_t i = 0; i < q.readers.size(); ++i)
        line << (i > 0 ? "|" : "") << q.readers[i].name << (q.readers[i].cardPresent ? "[card]" : "[empty]");
    } else {
      Log("malformed request");
      return 2;
    }
    Log(line.str());

    const std::string step = ScriptLine(index);
    if (step == "old" && isBox && body.size() > 9 && body[9] > static_cast<BYTE>(vexa::PromptButtons::RetryCancel)) {
      Log("malformed request");
      return 2;
    }
    vexa::SecureBytes reply;
    if (step == "die") return 3;
    if (step == "hang") {
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
      return 0;
    }
    if (step == "garbage") {
      reply = {0x7f, 0x01};
    } else if (isReader) {
      reply = wire::EncodeReaderAnswer(step.rfind("reader ", 0) == 0 ? step.substr(7) : std::string());
    } else if (isBox) {
      vexa::MessageBoxRequest b;
      wire::DecodeBoxRequest(body, b);
      vexa::PromptAnswer a =
          b.buttons == vexa::PromptButtons::YesNo ? vexa::PromptAnswer::No : vexa::PromptAnswer::Cancel;
      if (step == "ok" || step == "slow-ok") a = vexa::PromptAnswer::Ok;
      if (step == "retry") a = vexa::PromptAnswer::Retry;
      if (step == "cancel") a = vexa::PromptAnswer::Cancel;
      if (step == "yes") a = vexa::PromptAnswer::Yes;
      if (step == "no") a = vexa::PromptAnswer::No;
      if (step == "slow-ok") std::this_thread::sleep_for(std::chrono::milliseconds(200));
      reply = wire::EncodeBoxAnswer(a);
    } else {
      vexa::PinAnswer a;
      if (step.rfind("pin ", 0) == 0 || step.rfind("pin-unblock ", 0) == 0) {
        a.entered = true;
        a.unblock = step.rfind("pin-unblock ", 0) == 0;
        a.pin.assign(step.substr(step.find(' ') + 1));
      }
      reply = wire::EncodePinAnswer(a);
    }
    if (!wire::WriteFrame(fd, reply)) return 0;
    Log("end pid=" + std::to_string(::getpid()));
  }
}
