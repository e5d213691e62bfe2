// The client side of the fingerprint dialogs (vexa/platform/prompt_finger.h): the
// verification dialog, which stays up while the engine works, and the enrolment
// wizard, a one-shot exchange like the other prompts. Frames: prompt.h.
#include "vexa/platform/prompt_finger.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "prompt_child.h"
#include "vexa/platform/trace.h"

namespace vexa {
namespace {

using promptdetail::Clock;
using std::chrono::milliseconds;

// The longest the program may take to put the dialog up and say so.
constexpr milliseconds kOpenBound{30'000};
// The longest the rest of a frame may take once its first byte is there.
constexpr int kFrameBoundMs = 2'000;
// The longest a status may wait for room in the socket.
constexpr int kSendBoundMs = 5'000;

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

}  // namespace

// The dialog's state. The child and the gate belong to the dialog from Open to
// Close. Two threads use it at once (one sets statuses, one waits for events),
// so the two directions of the socket have a lock each.
struct FingerDialog::Impl {
  std::mutex writeMutex;  // guards writes to the socket and the end of the dialog (Close)
  std::mutex readMutex;   // guards reads from the socket (one Wait at a time)
  std::optional<promptdetail::GateHold> gate;  // set by Open, dropped by Close (under both locks)
  promptdetail::Child child;                    // started by Open, ended by Close (under both locks)
  std::atomic<bool> open{false};  // Open succeeded and Close has not begun
  std::atomic<bool> closing{true};  // a Close has begun since the last Open (or none opened)
  std::atomic<bool> gone{false};  // the program is gone or the bound ran out
  Clock::time_point deadline{};   // the "PromptTimeout" bound over the dialog's life

  void MarkGone(const char* why) {
    if (!gone.exchange(true)) Trace(1, "Prompt: finger dialog - %s\n", why);
  }
};

FingerDialog::FingerDialog() noexcept : m_impl(new (std::nothrow) Impl) {}

FingerDialog::~FingerDialog() {
  Close();
  delete m_impl;
}

bool FingerDialog::Open(const FingerDialogRequest& request) noexcept {
  if (m_impl == nullptr || m_impl->open.load()) return false;
  Impl& d = *m_impl;
  try {
    std::scoped_lock lock(d.writeMutex, d.readMutex);
    const auto timeout = Prompt::AnswerTimeout();
    d.deadline = Clock::now() + timeout;
    d.gone = false;
    d.gate.emplace(d.deadline);
    if (!d.gate->held()) {
      Trace(2, "Prompt: finger dialog - another prompt is still up, cancelled\n");
      d.gate.reset();
      return false;
    }
    const char* why = "";
    const std::string program = promptdetail::FindProgram(why);
    bool ok = false;
    if (program.empty()) {
      Trace(2, "Prompt: finger dialog - no prompt available (%s), cancelled\n", why);
    } else if (!d.child.Start(program)) {
      Trace(1, "Prompt: finger dialog - cannot start %s (%s), cancelled\n", program.c_str(), std::strerror(errno));
    } else if (!promptwire::WriteFrame(d.child.fd(), promptwire::EncodeFingerOpen(request.defaultFinger, request.text))) {
      Trace(1, "Prompt: finger dialog - the prompt program is gone, cancelled\n");
    } else {
      SecureBytes answer;
      const int bound = MsLeft(std::min(d.deadline, Clock::now() + kOpenBound));
      const auto rr = promptwire::ReadFrame(d.child.fd(), answer, bound);
      if (rr == promptwire::ReadResult::Ok && promptwire::DecodeFingerOpened(answer)) {
        ok = true;
      } else {
        Trace(1, "Prompt: finger dialog - the prompt program did not open it (%s), cancelled\n",
              rr == promptwire::ReadResult::Ok ? "another answer" : "no answer");
      }
    }
    if (!ok) {
      d.child.End(true);
      d.gate.reset();
      return false;
    }
    // A status never blocks for long on a program that stopped reading.
    const int sendMs = static_cast<int>(std::min<long long>(kSendBoundMs, timeout.count()));
    const timeval sendBound{sendMs / 1000, (sendMs % 1000) * 1000};
    ::setsockopt(d.child.fd(), SOL_SOCKET, SO_SNDTIMEO, &sendBound, sizeof sendBound);
    d.closing = false;
    d.open = true;
    return true;
  } catch (...) {
    Trace(1, "Prompt: finger dialog - exception, cancelled\n");
    d.child.End(true);
    d.gate.reset();
    return false;
  }
}

bool FingerDialog::SetStatus(UINT textId, std::string_view text) noexcept {
  if (m_impl == nullptr) return false;
  Impl& d = *m_impl;
  try {
    std::lock_guard lock(d.writeMutex);
    if (!d.open.load() || d.gone.load()) return false;
    if (Clock::now() >= d.deadline) {
      d.MarkGone("no end within the bound");
      return false;
    }
    if (!promptwire::WriteFrame(d.child.fd(), promptwire::EncodeFingerStatus(textId, text))) {
      d.MarkGone("the prompt program is gone");
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

FingerDialog::Event FingerDialog::Wait(int ms, int& finger) noexcept {
  if (m_impl == nullptr) return Event::Gone;
  Impl& d = *m_impl;
  try {
    std::lock_guard lock(d.readMutex);
    if (!d.open.load() || d.gone.load()) return Event::Gone;
    const auto until = Clock::now() + milliseconds(std::max(ms, 0));
    const bool boundFirst = d.deadline <= until;
    const int waitMs = MsLeft(std::min(until, d.deadline));
    pollfd p{d.child.fd(), POLLIN, 0};
    int pr;
    do {
      pr = ::poll(&p, 1, waitMs);
    } while (pr < 0 && errno == EINTR);  // a signal shortens the wait; the caller waits again
    if (pr < 0) {
      d.MarkGone("the socket failed");
      return Event::Gone;
    }
    if (pr == 0) {
      if (boundFirst && Clock::now() >= d.deadline) {
        d.MarkGone("no end within the bound");
        return Event::Gone;
      }
      return Event::None;
    }
    SecureBytes body;
    const auto rr = promptwire::ReadFrame(d.child.fd(), body, kFrameBoundMs);
    promptwire::FingerEventFrame e;
    if (rr != promptwire::ReadResult::Ok) {
      d.MarkGone(rr == promptwire::ReadResult::Closed ? "the prompt program is gone" : "a broken frame");
      return Event::Gone;
    }
    if (!promptwire::DecodeFingerEvent(body, e)) {
      d.MarkGone("a malformed event");
      return Event::Gone;
    }
    if (e.kind == promptwire::FingerEventKind::Cancel) return Event::Cancel;
    finger = e.finger;
    return Event::FingerChanged;
  } catch (...) {
    d.MarkGone("exception");
    return Event::Gone;
  }
}

void FingerDialog::Close() noexcept {
  if (m_impl == nullptr) return;
  Impl& d = *m_impl;
  try {
    if (d.closing.exchange(true)) return;  // closed already, or another thread closes it
    bool wasOpen = false;
    {
      // A status stuck in a write (the program stopped reading) is cut short
      // rather than waited for.
      std::unique_lock lock(d.writeMutex, std::try_to_lock);
      if (!lock.owns_lock()) {
        ::shutdown(d.child.fd(), SHUT_RDWR);
        lock.lock();
      }
      wasOpen = d.open.exchange(false);
      if (wasOpen) {
        if (!d.gone.load()) {
          // Without waiting for room: a program that stopped reading is ended anyway.
          const BYTE frame[] = {0, 0, 0, 1, promptwire::kFingerClose};
          (void)!::send(d.child.fd(), frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        // Wakes a thread waiting in Wait at once (it reads the end) and tells
        // the program to go.
        ::shutdown(d.child.fd(), SHUT_RDWR);
      }
    }
    if (!wasOpen) return;
    std::scoped_lock lock(d.writeMutex, d.readMutex);
    // A program that is gone or ran out of time is ended at once; one that is
    // fine gets its grace to exit by itself.
    d.child.End(d.gone.load());
    d.gate.reset();
    d.gone = true;
  } catch (...) {
  }
}

long PromptEnrollFinger(unsigned long hCard, SecureBytes& reference, SecureBytes& propData) noexcept {
  SecureBytes().swap(reference);
  SecureBytes().swap(propData);
  try {
    SecureBytes answer;  // carries the records: wiped when it goes
    if (!promptdetail::Exchange(promptwire::EncodeEnrolRequest(hCard), answer, "enrolment")) return 2;
    promptwire::EnrolAnswerFrame got;
    if (!promptwire::DecodeEnrolAnswer(answer, got)) {
      Trace(1, "Prompt: enrolment - a malformed answer, cancelled\n");
      return 2;
    }
    if (got.result != 0) return static_cast<long>(static_cast<std::int32_t>(got.result));  // codes may be negative
    reference.swap(got.reference);
    propData.swap(got.propData);
    return 0;
  } catch (...) {
    SecureBytes().swap(reference);
    SecureBytes().swap(propData);
    Trace(1, "Prompt: enrolment - exception, cancelled\n");
    return 2;
  }
}

}  // namespace vexa
