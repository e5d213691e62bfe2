// Test support for the fingerprint devices: a temporary registry file that
// names the simulated sensor library (or any path) for the three fingerprint
// libraries, the simulator's control file (what lies on the sensor), and a
// Notify that records what a capture tells.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vexa/bio/biometric.h"

namespace vexa::bio::test {

// The simulated sensor library under test.
const char* SimLibraryPath();

// Sets VEXA_REGISTRY and VEXA_BIOSIM_CONTROL to files in a fresh folder for
// its lifetime (both unset again when it goes). The registry names library
// (default: the simulated sensor) for "BioSensorLibrary", "BioMocLibrary" and
// "BioMatchLibrary"; the control file starts as "finger = none".
class SimBed {
 public:
  explicit SimBed(const std::string& library = SimLibraryPath());
  SimBed(const SimBed&) = delete;
  SimBed& operator=(const SimBed&) = delete;
  ~SimBed();

  // Replaces the control file (written to a temporary file and renamed, so
  // the simulator never reads half of it).
  void Control(const std::string& text) const;
  // A finger of the default person with this quality, reaching every edge.
  void Finger(int finger, int quality = 100) const;
  void NoFinger() const;

 private:
  vexa::test::TempDir m_dir{"vexabio-sim"};
  std::string m_control;
};

// A Notify that records each call as a line: "start", "put", "release",
// "text:<text>", "progress:<count>/<max>". Thread-safe; an optional hook runs
// on the capturing thread after each text.
class RecordingNotify : public Notify {
 public:
  void startCapture() override { Add("start"); }
  void putFinger() override { Add("put"); }
  void releaseFinger() override { Add("release"); }
  void showText(const char* text) override;
  void progress(long count, long max) override { Add("progress:" + std::to_string(count) + "/" + std::to_string(max)); }

  std::vector<std::string> Events() const;
  // Waits (at most timeout) until event has been recorded.
  bool WaitFor(const std::string& event, std::chrono::milliseconds timeout) const;
  // Called with each text, on the capturing thread.
  std::function<void(const std::string&)> onText;

 private:
  void Add(const std::string& event);
  mutable std::mutex m_lock;  // guards m_events
  mutable std::condition_variable m_changed;
  std::vector<std::string> m_events;
};

// The PC/SC card handle the tests give the BioMatch device (the simulator
// takes any).
inline constexpr unsigned long kCardHandle = 0x1234;

}  // namespace vexa::bio::test
