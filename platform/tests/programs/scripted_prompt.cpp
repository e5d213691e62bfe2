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
// The fingerprint dialogs (a finger-* word answers a verification dialog, an
// enrol-* word an enrolment; finger is 0 for the first, 1 for the second):
//   finger-wait               open the dialog and never act (statuses logged)
//   finger-cancel             cancel at once after opening
//   finger-cancel-after MS    cancel MS milliseconds after opening
//   finger-change N           choose finger N after opening, then wait
//   finger-die                exit right after opening
//   finger-deaf               open, then never read again (until ended)
//   enrol-ok PERSON FINGER    answer 0 with the simulated sensor's records of
//                             that person's finger (0..9): the sensor library is
//                             the one the registry value "BioMatchLibrary" names,
//                             else VEXA_BIOSIM_SO; its control file is a private
//                             one (<script>.enrol) naming that finger
//   enrol-cancel              answer 2
//   enrol-code N              answer N (no records)
// A missing line answers a verification dialog as "finger-wait" and an
// enrolment as "enrol-cancel"; "die", "hang", "garbage" and "old" work on them too.
// A missing line answers "cancel" ("no" to a Yes/No box) / "pin-cancel" /
// "reader-cancel".
//
// Log (<script>.log), one line per event, which tests read:
//   start pid=P argv=ARGS fds=LIST     the arguments and open descriptors
//   box text=ID caption=ID buttons=N icon=N modal=N text=T caption=T extra=T
//   pin title=ID label=ID min=N max=N pad=N unblock-enabled=N unblock-checked=N name=T info=T
//   readers text=ID title=T list=NAME[card]|NAME[empty]|...
//   finger-open default=N text=T        a verification dialog opened
//   finger-status id=N text=T           a status shown in it
//   finger-sent cancel | finger-sent finger=N   an event sent
//   finger-close                        the client closed the dialog (0x06)
//   enrol hcard=N                       an enrolment request
//   enrol-error TEXT                    the sensor library could not give records
//   end pid=P                           the answer was sent
// The PIN answered and the enrolment records are never logged.
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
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
#include "vexa/platform/registry.h"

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
    if (line.rfind("box ", 0) == 0 || line.rfind("pin ", 0) == 0 || line.rfind("readers ", 0) == 0 ||
        line.rfind("finger-open ", 0) == 0 || line.rfind("enrol ", 0) == 0)
      ++n;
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

// The open verification dialog: acts as step says, logs every status, until the
// client closes the dialog or its end. false: the client's end is gone.
bool ServeFingerDialog(int fd, const std::string& step) {
  const bool cancelNow = step == "finger-cancel";
  long cancelAfter = -1;
  if (step.rfind("finger-cancel-after ", 0) == 0) cancelAfter = std::atol(step.c_str() + 20);
  if (step == "finger-die") std::exit(3);
  if (step == "finger-deaf") {
    for (;;) ::pause();
  }
  if (step.rfind("finger-change ", 0) == 0) {
    wire::FingerEventFrame e;
    e.kind = wire::FingerEventKind::FingerChanged;
    e.finger = std::atoi(step.c_str() + 14);
    if (!wire::WriteFrame(fd, wire::EncodeFingerEvent(e))) return false;
    Log("finger-sent finger=" + std::to_string(e.finger));
  }
  if (cancelNow) {
    if (!wire::WriteFrame(fd, wire::EncodeFingerEvent({}))) return false;
    Log("finger-sent cancel");
  }
  const auto cancelAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(cancelAfter);
  for (;;) {
    int waitMs = -1;
    if (cancelAfter >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(cancelAt - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        cancelAfter = -1;
        if (!wire::WriteFrame(fd, wire::EncodeFingerEvent({}))) return false;
        Log("finger-sent cancel");
        continue;
      }
      waitMs = static_cast<int>(left);
    }
    vexa::SecureBytes body;
    const auto rr = wire::ReadFrame(fd, body, waitMs);
    if (rr == wire::ReadResult::TimedOut) continue;
    if (rr != wire::ReadResult::Ok) return false;
    if (vexa::promptwire::FingerStatusFrame f; wire::DecodeFingerStatus(body, f)) {
      Log("finger-status id=" + std::to_string(f.textId) + " text=" + f.text);
    } else if (wire::DecodeFingerClose(body)) {
      Log("finger-close");
      return true;
    } else {
      Log("malformed request");
      std::exit(2);
    }
  }
}

// The records of an enrolment of PERSON's finger FINGER made by the simulated
// sensor (its BioMatch functions, found with dlsym). 0 or the library's code.
using PbOpen = long (*)();
using PbSession = long (*)(unsigned long, unsigned long, unsigned*);
using PbCloseSession = long (*)(unsigned);
using PbEnrol = long (*)(unsigned, unsigned long, long, void*, void*, unsigned*, unsigned*, long*, unsigned*);
using PbBytes = long (*)(unsigned, unsigned char*, unsigned long, unsigned long*);

long SimulatedEnrolment(const std::string& person, const std::string& finger, std::uint64_t hCard,
                        vexa::promptwire::EnrolAnswerFrame& out) {
  std::string lib;
  {
    std::vector<BYTE> data;
    DWORD type = 0;
    if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "BioMatchLibrary", data, &type) == 0) {
      lib.assign(data.begin(), data.end());
      lib.resize(std::strlen(lib.c_str()));
    }
  }
  if (lib.empty() && std::getenv("VEXA_BIOSIM_SO") != nullptr) lib = std::getenv("VEXA_BIOSIM_SO");
  const std::string control = g_script + ".enrol";
  {
    std::ofstream c(control, std::ios::trunc);
    c << "finger = " << finger << "\nperson = " << person << "\nquality = 100\nframe_ms = 1\n";
  }
  ::setenv("VEXA_BIOSIM_CONTROL", control.c_str(), 1);
  void* h = lib.empty() ? nullptr : ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    Log("enrol-error no sensor library");
    return 6;
  }
  auto open = reinterpret_cast<PbOpen>(::dlsym(h, "pb_open"));
  auto close = reinterpret_cast<PbOpen>(::dlsym(h, "pb_close"));
  auto session = reinterpret_cast<PbSession>(::dlsym(h, "pb_session_from_scardhandle"));
  auto closeSession = reinterpret_cast<PbCloseSession>(::dlsym(h, "pb_close_session"));
  auto enrol = reinterpret_cast<PbEnrol>(::dlsym(h, "pb_enrol_capture"));
  auto bytes = reinterpret_cast<PbBytes>(::dlsym(h, "pb_bir_to_bytes"));
  if (!open || !close || !session || !closeSession || !enrol || !bytes) {
    Log("enrol-error not the sensor library");
    return 6;
  }
  if (long rc = open(); rc != 0) return 6;
  unsigned s = 0;
  long rc = session(hCard != 0 ? static_cast<unsigned long>(hCard) : 1ul, 1000, &s);
  if (rc != 0) {
    close();
    return 6;
  }
  unsigned first = 0, second = 0;
  long quality = 0;
  constexpr unsigned long kPurposeLevel3 = 0x1000EUL;  // the BioMatch default level
  rc = enrol(s, kPurposeLevel3, 5000, nullptr, nullptr, &first, &second, &quality, nullptr);
  auto take = [&](unsigned record, vexa::SecureBytes& to) -> long {
    unsigned long n = 0;
    if (long r = bytes(record, nullptr, 0, &n); r != 0) return r;
    to.resize(n);
    return bytes(record, to.data(), n, &n);
  };
  if (rc == 0) rc = take(second, out.reference);
  if (rc == 0) rc = take(first, out.propData);
  closeSession(s);
  close();
  if (rc != 0) Log("enrol-error code " + std::to_string(rc));
  return rc;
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
    bool isFinger = false;
    bool isEnrol = false;
    int defaultFinger = 0;
    std::string fingerText;
    std::uint64_t hCard = 0;
    if (wire::DecodeFingerOpen(body, defaultFinger, fingerText)) {
      isFinger = true;
      line << "finger-open default=" << defaultFinger << " text=" << fingerText;
    } else if (wire::DecodeEnrolRequest(body, hCard)) {
      isEnrol = true;
      line << "enrol hcard=" << hCard;
    } else if (vexa::MessageBoxRequest b; wire::DecodeBoxRequest(body, b)) {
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
    if (step == "old" && (isFinger || isEnrol)) {
      Log("malformed request");
      return 2;
    }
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
    } else if (isFinger) {
      if (!wire::WriteFrame(fd, wire::EncodeFingerOpened())) return 0;
      Log("end pid=" + std::to_string(::getpid()));
      if (!ServeFingerDialog(fd, step)) return 0;
      continue;
    } else if (isEnrol) {
      wire::EnrolAnswerFrame a;
      a.result = 2;
      std::istringstream words(step);
      std::string word, person, finger;
      words >> word;
      if (word == "enrol-ok" && (words >> person >> finger)) {
        a.result = static_cast<std::uint32_t>(SimulatedEnrolment(person, finger, hCard, a));
      } else if (word == "enrol-code") {
        long code = 2;
        words >> code;
        a.result = static_cast<std::uint32_t>(code);
      }
      reply = wire::EncodeEnrolAnswer(a);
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
