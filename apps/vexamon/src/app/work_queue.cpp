/*
 * Runs posted jobs one at a time, oldest first, on a single worker started by the constructor. One
 * mutex guards the queue and both flags. One condition variable wakes the worker for new jobs and
 * wakes Stop when a job ends.
 */
#include "work_queue.h"

#include <exception>
#include <utility>

#include "vexa/platform/trace.h"

namespace vexamon::app {

WorkQueue::WorkQueue(std::size_t maxPending) : m_maxPending(maxPending) {
  m_thread = std::thread([this] { Run(); });
}

WorkQueue::~WorkQueue() { Join(); }

void WorkQueue::Join() {
  Stop(std::chrono::milliseconds(0));
  // Only the owner's thread stops the queue, so m_thread is not joined twice at once.
  if (m_thread.joinable()) m_thread.join();
}

bool WorkQueue::Post(Job job) {
  {
    std::lock_guard lock(m_mutex);  // m_jobs, m_stopping
    if (m_stopping || m_jobs.size() >= m_maxPending) return false;
    m_jobs.push_back(std::move(job));
  }
  m_cv.notify_all();
  return true;
}

bool WorkQueue::Stop(std::chrono::milliseconds bound) {
  std::deque<Job> left;
  std::unique_lock lock(m_mutex);  // m_jobs, m_stopping, m_running
  m_stopping = true;
  left.swap(m_jobs);
  m_cv.notify_all();
  lock.unlock();
  // Dropped jobs are taken out under the lock but called with false only after it is released, so
  // no job runs with the mutex held.
  for (auto& j : left) {
    try {
      j(false);
    } catch (...) {
      Trace(1, "vexamon: a dropped D-Bus call failed to answer\n");
    }
  }
  left.clear();
  lock.lock();
  return m_cv.wait_for(lock, bound, [this] { return !m_running; });
}

std::size_t WorkQueue::Outstanding() {
  std::lock_guard lock(m_mutex);  // m_jobs, m_running
  return m_jobs.size() + (m_running ? 1 : 0);
}

void WorkQueue::Run() {
  std::unique_lock lock(m_mutex);  // m_jobs, m_stopping, m_running
  for (;;) {
    m_cv.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
    // Stop empties the queue under the same lock that sets m_stopping, and Post refuses jobs after
    // that, so an empty queue here means the queue is stopping.
    if (m_jobs.empty()) return;  // stopping and nothing left
    Job job = std::move(m_jobs.front());
    m_jobs.pop_front();
    m_running = true;
    lock.unlock();
    try {
      job(true);
    } catch (const std::exception& e) {
      Trace(1, "vexamon: a D-Bus call failed: %s\n", e.what());
    } catch (...) {
      Trace(1, "vexamon: a D-Bus call failed\n");
    }
    // The job is destroyed before the lock is taken again and before m_running clears, so whatever
    // it captured is gone once Stop sees the worker idle.
    job = nullptr;
    lock.lock();
    m_running = false;
    m_cv.notify_all();
  }
}

}  // namespace vexamon::app
