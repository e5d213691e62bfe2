// A stand-in monitor for the program's tests: records each call (method,
// arguments, the thread it ran on), answers a chosen result, and can take its
// time over UpDateReader as the real one does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "monitor_calls.h"

namespace vexamon::test {

struct RecordedCall {
  std::string text;  // "Method(arg,arg,...)", bytes as hex
  std::thread::id thread;
};

class FakeMonitor final : public app::MonitorCalls {
 public:
  long result = 0;
  std::chrono::milliseconds upDateReaderDelay{0};
  bool busy = false;
  std::size_t cards = 0;

  long Add(const std::string& uid, const std::string& reader) override { return Record("Add(" + uid + "," + reader + ")"); }
  long AddReader(const std::string& reader) override { return Record("AddReader(" + reader + ")"); }
  long Delete(const std::string& uid) override { return Record("Delete(" + uid + ")"); }
  long DelReader(const std::string& reader) override { return Record("DelReader(" + reader + ")"); }
  long UpDate(const std::string& uid, const std::string& container, std::span<const BYTE> cert,
              bool write) override {
    return Record("UpDate(" + uid + "," + container + "," + Hex(cert) + "," + (write ? "1" : "0") + ")");
  }
  long UpDateReader(const std::string& reader, const std::string& container, std::span<const BYTE> cert,
                    bool write) override {
    if (upDateReaderDelay.count() > 0) std::this_thread::sleep_for(upDateReaderDelay);  // the real one waits too
    return Record("UpDateReader(" + reader + "," + container + "," + Hex(cert) + "," + (write ? "1" : "0") + ")");
  }
  long InsertReader(const std::string& reader) override { return Record("InsertReader(" + reader + ")"); }
  void SessionEnd(bool ending, bool logoff) override {
    Record(std::string("SessionEnd(") + (ending ? "1" : "0") + "," + (logoff ? "1" : "0") + ")");
  }
  void StopWatch() override { Record("StopWatch()"); }
  bool Busy() const override { return busy; }
  std::size_t PresentCards() const override { return cards; }

  // Waits (bounded) until n calls were made; the calls so far.
  std::vector<RecordedCall> WaitFor(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(m_mutex);  // m_calls
    m_cv.wait_for(lock, bound, [&] { return m_calls.size() >= n; });
    return m_calls;
  }
  std::vector<RecordedCall> Calls() {
    std::lock_guard lock(m_mutex);  // m_calls
    return m_calls;
  }

 private:
  static std::string Hex(std::span<const BYTE> b) {
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    for (BYTE x : b) {
      s.push_back(d[x >> 4]);
      s.push_back(d[x & 15]);
    }
    return s;
  }
  long Record(std::string text) {
    {
      std::lock_guard lock(m_mutex);  // m_calls
      m_calls.push_back({std::move(text), std::this_thread::get_id()});
    }
    m_cv.notify_all();
    return result;
  }

  std::mutex m_mutex;  // guards m_calls
  std::condition_variable m_cv;
  std::vector<RecordedCall> m_calls;
};

}  // namespace vexamon::test
