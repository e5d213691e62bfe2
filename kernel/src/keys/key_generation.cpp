#include "keys/key_generation.h"

#include "kernel_hooks.h"

#include <algorithm>
#include <vector>

#include "vexa/kernel/status.h"
#include "vexa/platform/no_destructor.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel::keys {
namespace {

struct Registry {
  std::mutex mu;  // guards jobs (a leaf)
  std::vector<std::shared_ptr<GenerationJob>> jobs;
};
Registry& Jobs() {
  static vexa::NoDestructor<Registry> r;  // library storage: an unload frees it
  return *r;
}

}  // namespace

bool StartJob(const std::shared_ptr<GenerationJob>& job, std::function<long()> work) {
  std::shared_ptr<GenerationResult> shared = job->shared;
  {
    std::lock_guard<std::mutex> l(Jobs().mu);  // guards the registry
    Jobs().jobs.push_back(job);
  }
  try {
    Hold<PlainLock> j(job->joinMu);  // guards the job's thread
    job->thread = std::thread([shared, work = std::move(work)]() mutable {
      long rc = 0;
      try {
        rc = work();
      } catch (...) {
        rc = CObjDefs::ERR_MEMORY;
      }
      work = nullptr;  // what the work kept alive goes before the waiters hear of the end
      Trace(4, "OUT -> ThreadGenerate (exit %d)\n", static_cast<int>(rc));
      std::lock_guard<std::mutex> l(shared->mu);  // guards done and result
      shared->result = rc;
      shared->done = true;
      shared->cv.notify_all();
    });
  } catch (...) {
    std::lock_guard<std::mutex> l(Jobs().mu);  // guards the registry
    std::erase(Jobs().jobs, job);
    return false;
  }
  return true;
}

bool WaitJob(GenerationJob& job, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(job.shared->mu);  // guards done
  return job.shared->cv.wait_for(l, timeout, [&] { return job.shared->done; });
}

bool JobDone(GenerationJob& job) {
  std::lock_guard<std::mutex> l(job.shared->mu);  // guards done
  return job.shared->done;
}

long JobResult(GenerationJob& job) {
  std::lock_guard<std::mutex> l(job.shared->mu);  // guards result
  return job.shared->result;
}

void JoinJob(const std::shared_ptr<GenerationJob>& job) {
  if (!job) return;
  {
    Hold<PlainLock> j(job->joinMu);  // guards the job's thread
    if (job->thread.joinable()) job->thread.join();
  }
  std::lock_guard<std::mutex> l(Jobs().mu);  // guards the registry
  std::erase(Jobs().jobs, job);
}

void StopKeyGenerations() {
  std::vector<std::shared_ptr<GenerationJob>> jobs;
  {
    std::lock_guard<std::mutex> l(Jobs().mu);  // guards the registry
    jobs = Jobs().jobs;
  }
  for (const auto& j : jobs) JoinJob(j);
}

std::size_t RunningGenerations() {
  std::lock_guard<std::mutex> l(Jobs().mu);  // guards the registry
  return Jobs().jobs.size();
}

}  // namespace vexa::kernel::keys

namespace vexa::kernel {

void StopKeyGenerationsAtStop() { keys::StopKeyGenerations(); }

}  // namespace vexa::kernel
