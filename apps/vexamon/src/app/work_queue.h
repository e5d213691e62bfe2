// One worker thread that runs the monitor's D-Bus calls in the order they came,
// away from the GUI thread (a call may wait a second and read a card).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vexamon::app {

class WorkQueue {
 public:
  // At most maxPending jobs wait at a time; more are refused.
  explicit WorkQueue(std::size_t maxPending = 64);
  // Stops (dropping what still waits) and joins the worker.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // A job is called once: with true on the worker to do its work, or with
  // false (on the thread that stops the queue) when it is dropped unrun. A job
  // that throws is stopped at the worker's edge.
  using Job = std::function<void(bool run)>;
  // Queues a job. false (and the job not kept) when the queue is full or stopped.
  bool Post(Job job);
  // Refuses new jobs, drops the waiting ones and waits up to bound for the
  // running one. true when the worker is idle at the end.
  bool Stop(std::chrono::milliseconds bound);
  // Stops like Stop and waits, without a bound, until the worker thread has
  // ended: after it no job runs, so what the jobs use may go.
  void Join();
  // The jobs waiting or running (for tests).
  std::size_t Outstanding();

 private:
  void Run();

  const std::size_t m_maxPending;
  std::mutex m_mutex;  // guards m_jobs, m_stopping, m_running
  std::condition_variable m_cv;
  std::deque<Job> m_jobs;
  bool m_stopping = false;
  bool m_running = false;
  std::thread m_thread;
};

}  // namespace vexamon::app
