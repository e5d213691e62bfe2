// The time-out of one capture: a thread that waits on a condition variable
// for the capture's time and then calls the action (which cancels the
// capture), unless the capture stops it first. The capture owns it: stop()
// (or the destructor) wakes the thread and joins it, so the action never runs
// after the capture has returned and never reaches another capture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vexa::bio {

class CaptureTimeout {
 public:
  // timeoutMs -1 (or not above 0): no time-out, no thread.
  CaptureTimeout(long timeoutMs, std::function<void()> action) : m_action(std::move(action)) {
    if (timeoutMs > 0) m_thread = std::thread([this, timeoutMs] { Run(timeoutMs); });
  }
  CaptureTimeout(const CaptureTimeout&) = delete;
  CaptureTimeout& operator=(const CaptureTimeout&) = delete;
  ~CaptureTimeout() { stop(); }

  // Wakes the thread and joins it. After it the action has either run whole
  // or will never run.
  void stop() noexcept {
    {
      std::lock_guard<std::mutex> guard(m_lock);  // m_stopped
      m_stopped = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void Run(long timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);  // m_stopped
    if (m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_stopped; })) return;
    lock.unlock();
    try {
      m_action();
    } catch (...) {
    }
  }

  std::function<void()> m_action;
  std::mutex m_lock;  // guards m_stopped
  std::condition_variable m_wake;
  bool m_stopped = false;
  std::thread m_thread;
};

}  // namespace vexa::bio
