#include "worker.h"

#include <chrono>
#include <utility>

#include "display.h"
#include "texts.h"
#include "vexa/bio/biomatch_library.h"

namespace vexa::enroll {
namespace {

using bio::BioMatchLibrary;

// The stop check of a wait for the library lock (another thread's capture may
// hold it without end): a stopped sequence gives up the wait.
bool StopCheck(void* context) { return !static_cast<EnrollWorker*>(context)->Running(); }

// A record or image of the library, freed (and wiped by the library) when the
// owner goes. The free gives up waiting for the library lock once the worker is
// stopped (the layer then leaves the handle to the lock's next holder), so a
// stop never waits for another thread's capture.
class Handle {
 public:
  explicit Handle(EnrollWorker* worker) : m_worker(worker) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      m_h = std::exchange(o.m_h, 0);
    }
    return *this;
  }
  pbb_handle* out() {
    Reset();
    return &m_h;
  }
  pbb_handle get() const { return m_h; }
  void Reset() {
    if (m_h != 0) BioMatchLibrary::Free(m_h, StopCheck, m_worker);
    m_h = 0;
  }

 private:
  EnrollWorker* const m_worker;
  pbb_handle m_h = 0;
};

int ProgressTrampoline(void* context, const pbb_progress* progress) {
  return static_cast<EnrollWorker*>(context)->OnProgress(progress);
}

// The bytes of a record, in a wiping buffer. 0 or the library's code
// (PBB_E_CANCELLED when the worker was stopped while waiting for the library).
long RecordBytes(EnrollWorker* worker, pbb_handle record, vexa::SecureBytes& out) {
  unsigned long len = 0;
  long rc = BioMatchLibrary::BirToBytes(record, nullptr, 0, &len, StopCheck, worker);
  if (rc != PBB_OK && rc != PBB_E_BUFFER) return rc;
  if (len == 0 || len > PBB_MAX_RECORD_SIZE) return PBB_E_FORMAT;
  vexa::SecureBytes bytes(len);
  unsigned long got = 0;
  rc = BioMatchLibrary::BirToBytes(record, bytes.data(), bytes.size(), &got, StopCheck, worker);
  if (rc != PBB_OK) return rc;
  if (got == 0 || got > bytes.size()) return PBB_E_FORMAT;
  bytes.resize(got);
  out = std::move(bytes);
  return PBB_OK;
}

}  // namespace

EnrollWorker::EnrollWorker(pbb_handle session, unsigned long purpose, FingerprintDisplay* display, Events events)
    : m_session(session), m_purpose(purpose), m_display(display), m_events(std::move(events)) {}

EnrollWorker::~EnrollWorker() {
  Stop();
  Join();
}

void EnrollWorker::Start() {
  m_keepRunning = true;
  {
    std::lock_guard<std::mutex> lock(m_wakeLock);  // the pause's wake flag
    m_stopWake = false;
  }
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (...) {
    m_keepRunning = false;  // no thread: nothing runs
    throw;
  }
}

void EnrollWorker::Stop() noexcept {
  if (!m_keepRunning.exchange(false)) return;
  {
    std::lock_guard<std::mutex> lock(m_wakeLock);  // the pause's wake flag
    m_stopWake = true;
  }
  m_wake.notify_all();
  // Without the library lock: the capture to stop holds it.
  BioMatchLibrary::CancelSession(m_session);
}

void EnrollWorker::Join() noexcept {
  if (m_thread.joinable()) m_thread.join();
}

EnrollOutcome EnrollWorker::TakeOutcome() { return std::exchange(m_outcome, EnrollOutcome{}); }

int EnrollWorker::OnProgress(const pbb_progress* progress) noexcept {
  try {
    if (progress != nullptr && m_display != nullptr) m_display->ShowFrame(*progress);
  } catch (...) {
    // A frame that cannot be shown is skipped; the capture goes on.
  }
  return m_keepRunning.load() ? 0 : 1;  // non-zero ends the capture (cancelled)
}

bool EnrollWorker::Pause(int ms) {
  std::unique_lock<std::mutex> lock(m_wakeLock);  // the pause's wake flag
  m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopWake; });
  return !m_stopWake;
}

void EnrollWorker::Step(int step) {
  if (m_events.step) m_events.step(step);
  if (m_events.refresh) m_events.refresh();
}

void EnrollWorker::Run() noexcept {
  long rc = kEnrollStopped;
  try {
    rc = Sequence();
  } catch (...) {
    rc = PBB_E_MEMORY;
  }
  // Stopped on request: code 2, never an error, whatever the library said.
  if (!m_keepRunning.load()) rc = kEnrollStopped;
  m_outcome.result = rc;
  if (rc != PBB_OK) {
    m_outcome.first.clear();
    m_outcome.second.clear();
  }
  try {
    if (m_display != nullptr) {
      if (rc == PBB_OK) {
        m_display->EnablePlaceHint(false);
        m_display->SetHint(Text(IDS_COMPLETE));
      } else if (rc != kEnrollStopped) {
        m_display->EnablePlaceHint(false);
        m_display->SetHint(Text(IDS_ENROLLMENT_FAILED));
      }
    }
    if (rc == PBB_OK) Step(kStepDone);
    if (m_events.finished) m_events.finished(rc);
  } catch (...) {
    // Out of memory while posting: the page learns nothing more; its Cancel
    // and close still stop and join this thread.
  }
  // The sequence is over: Running() answers false from here on.
  m_keepRunning = false;
}

long EnrollWorker::WaitForFinger() {
  if (m_display != nullptr) m_display->EnablePlaceHint(true);
  for (;;) {
    if (!m_keepRunning.load()) return kEnrollStopped;
    Handle image(this);
    long rc = BioMatchLibrary::Capture(m_session, PBB_CAPTURE_FINGER_PRESENT, -1, ProgressTrampoline, this,
                                       image.out(), StopCheck, this);
    if (rc != PBB_OK) return rc;
    int present = 0;
    rc = BioMatchLibrary::ImageHasFinger(m_session, image.get(), &present, StopCheck, this);
    if (rc != PBB_OK) return rc;
    if (present != 0) return PBB_OK;
  }
}

long EnrollWorker::WaitForLift() {
  if (m_display != nullptr) {
    m_display->EnablePlaceHint(false);
    m_display->SetHint(Text(IDS_LIFT_FINGER));
  }
  if (!m_keepRunning.load()) return kEnrollStopped;
  Handle image(this);
  const long rc = BioMatchLibrary::Capture(m_session, PBB_CAPTURE_FINGER_LIFTED, -1, ProgressTrampoline, this,
                                           image.out(), StopCheck, this);
  if (m_display != nullptr) {
    m_display->SetHint(QString());
    m_display->EnablePlaceHint(true);
  }
  return rc;
}

long EnrollWorker::Sequence() {
  // 1: the step texts; wait for a finger.
  Step(kStepPlace);
  long rc = WaitForFinger();
  if (rc != PBB_OK) return rc;

  // 2: first sample.
  Step(kStepFirst);
  Handle a1(this), b1(this);
  long q1 = 0;
  if (!m_keepRunning.load()) return kEnrollStopped;
  rc = BioMatchLibrary::EnrolCapture(m_session, m_purpose, -1, ProgressTrampoline, this, a1.out(), b1.out(), &q1,
                                     nullptr, StopCheck, this);
  if (rc != PBB_OK) return rc;
  rc = WaitForLift();
  if (rc != PBB_OK) return rc;

  // 3: second sample, quality check, resampling while the score is too low.
  Step(kStepSecond);
  for (;;) {
    Handle a2(this), b2(this), capture(this);
    long q2 = 0;
    if (!m_keepRunning.load()) return kEnrollStopped;
    rc = BioMatchLibrary::EnrolCapture(m_session, m_purpose, -1, ProgressTrampoline, this, a2.out(), b2.out(),
                                       &q2, capture.out(), StopCheck, this);
    if (rc != PBB_OK) return rc;

    Step(kStepQuality);
    long score = 0;
    rc = BioMatchLibrary::Verify(m_session, capture.get(), a1.get(), b1.get(), &score, StopCheck, this);
    capture.Reset();
    if (rc != PBB_OK) return rc;
    if (!Pause(1000)) return kEnrollStopped;

    if (score <= kResampleScore) {
      // The second sample becomes the first; sample again.
      Step(kStepResampling);
      ++m_outcome.resamplings;
      a1 = std::move(a2);
      b1 = std::move(b2);
      q1 = q2;
      rc = WaitForLift();
      if (rc != PBB_OK) return rc;
      continue;
    }
    // The pair with the better quality.
    const bool keepFirst = q2 < q1;
    const pbb_handle first = keepFirst ? a1.get() : a2.get();
    const pbb_handle second = keepFirst ? b1.get() : b2.get();
    rc = RecordBytes(this, first, m_outcome.first);
    if (rc != PBB_OK) return rc;
    rc = RecordBytes(this, second, m_outcome.second);
    if (rc != PBB_OK) return rc;
    m_outcome.quality = keepFirst ? q1 : q2;
    return PBB_OK;
  }
}

}  // namespace vexa::enroll
