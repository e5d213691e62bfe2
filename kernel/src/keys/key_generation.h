// Background key generation: one thread per generation, which keeps the key
// object and the backend it uses alive for its whole run (shared ownership)
// and holds the key's mutex while it works. Every job is joined before it is
// dropped: by its end call, by its interface's destructor, or by the engine's
// stop (StopKeyGenerations), whichever comes first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "kernel_locks.h"
#include "vexa/platform/wintypes.h"

namespace vexa::kernel::keys {

// What the thread and its waiters share.
struct GenerationResult {
  std::mutex mu;                // guards done and result
  std::condition_variable cv;   // signalled when done is set
  bool done = false;
  long result = 0;
};

struct GenerationJob {
  std::shared_ptr<GenerationResult> shared = std::make_shared<GenerationResult>();
  DWORD handle = 0;             // the key being generated
  PlainLock joinMu;             // guards thread (joined once, by whoever comes first)
  std::thread thread GUARDED_BY(joinMu);
};

// Starts work on a new thread (its result becomes the job's result; an
// exception gives ERR_MEMORY) and registers the job for the engine's stop.
// False when the thread cannot be started.
bool StartJob(const std::shared_ptr<GenerationJob>& job, std::function<long()> work);
// Waits up to timeout for the job: false when it still runs.
bool WaitJob(GenerationJob& job, std::chrono::milliseconds timeout);
// Whether the job's thread has finished its work.
bool JobDone(GenerationJob& job);
// Waits for the job's end, joins its thread and unregisters it.
void JoinJob(const std::shared_ptr<GenerationJob>& job);
long JobResult(GenerationJob& job);

// The engine's stop: waits for every running generation.
void StopKeyGenerations();
// Generations registered now (for tests).
std::size_t RunningGenerations();

}  // namespace vexa::kernel::keys
