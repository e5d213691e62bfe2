// The enrolment sequence of one wizard page, run on a thread of its own: wait
// for a finger, first sample, lift, second sample, quality check (resampling
// while the check's score is 50 or less), then the two records of the better
// sample as bytes.
//
// Every capture runs without a time-out but stays cancellable: Stop clears the
// keep-running flag and cancels the session's running capture through the
// BioMatch layer's cancel, which does not take the library lock that the
// capture holds; the progress callback also answers "stop" at the next frame,
// so a capture that starts just after Stop ends at its first frame. Every call
// into the layer (captures, the finger check, reading a record's bytes,
// freeing a record or image) waits for the library lock with the stop check:
// while another thread's capture holds the lock, a stopped sequence gives up the
// wait within the layer's check period (frees are then left to the lock's next
// holder). The thread
// reports to the page only through the Events callbacks, which must post (never
// wait for the GUI thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "vexa/bio/sensor_api.h"
#include "vexa/platform/secure.h"

namespace vexa::enroll {

class FingerprintDisplay;

// The steps of the sequence, as the page shows them.
enum EnrollStep : int {
  kStepClear = 0,       // no texts, no marks
  kStepPlace = 1,       // texts set, "Place selected finger" current
  kStepFirst = 2,       // first sample
  kStepSecond = 3,      // second sample
  kStepQuality = 4,     // quality check
  kStepResampling = 5,  // resampling: the last sample becomes the first
  kStepDone = 6,        // the last line ("Press ... to continue") current
};

// The sequence's result: 0 with the records, kEnrollStopped when stopped, or
// the BioMatch library's code.
inline constexpr long kEnrollStopped = 2;
// The quality check's limit: a score at or below it starts resampling.
inline constexpr long kResampleScore = 50;

struct EnrollOutcome {
  long result = kEnrollStopped;
  vexa::SecureBytes first;   // proprietary-data record
  vexa::SecureBytes second;  // reference record
  long quality = 0;
  int resamplings = 0;
};

class EnrollWorker {
 public:
  struct Events {
    std::function<void(int step)> step;   // message 1035
    std::function<void()> refresh;        // message 1034
    std::function<void(long result)> finished;  // last report: 0, kEnrollStopped or the error (1036)
  };

  EnrollWorker(pbb_handle session, unsigned long purpose, FingerprintDisplay* display, Events events);
  // Stops and joins.
  ~EnrollWorker();
  EnrollWorker(const EnrollWorker&) = delete;
  EnrollWorker& operator=(const EnrollWorker&) = delete;

  // Starts the thread; throws (std::system_error, std::bad_alloc) when it
  // cannot, and then nothing runs.
  void Start();
  // Asks the sequence to end: clears the keep-running flag, wakes the quality
  // check's pause and cancels the running capture. Any thread, never blocks on
  // the library lock.
  void Stop() noexcept;
  // Waits for the thread. After Stop this is bounded by the longer of one frame
  // of the worker's own capture and the layer's check period of a wait for the
  // library lock (another thread's capture may hold it).
  void Join() noexcept;
  // True from Start until Stop or the end of the sequence.
  bool Running() const noexcept { return m_keepRunning.load(); }

  // The outcome, once joined (moved out).
  EnrollOutcome TakeOutcome();

  // The capture's progress callback (public for the C callback trampoline).
  int OnProgress(const pbb_progress* progress) noexcept;

 private:
  void Run() noexcept;
  long Sequence();
  long WaitForFinger();
  long WaitForLift();
  // Waits up to ms unless stopped; false when stopped.
  bool Pause(int ms);
  void Step(int step);

  const pbb_handle m_session;
  const unsigned long m_purpose;
  FingerprintDisplay* const m_display;
  const Events m_events;

  std::atomic<bool> m_keepRunning{false};
  // Guards m_stopWake: the quality check's pause waits on m_wake.
  std::mutex m_wakeLock;
  std::condition_variable m_wake;
  bool m_stopWake = false;

  std::thread m_thread;
  EnrollOutcome m_outcome;  // written by the thread, read after Join
};

}  // namespace vexa::enroll
