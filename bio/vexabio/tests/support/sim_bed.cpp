/*
 * Builds the bed for the fingerprint device tests. The constructor writes a registry file that
 * points all three library values at one path, writes an initial no-finger control file, and then
 * exports both paths through environment variables, which the destructor removes again. Control
 * replaces the control file in one rename, and Finger and NoFinger are its two common forms.
 * RecordingNotify appends each callback as a string under a mutex and signals a condition
 * variable, so WaitFor can block until a given event appears.
 */
#include "sim_bed.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vexa::bio::test {

const char* SimLibraryPath() {
#ifdef VEXA_BIOSIM_SO
  return VEXA_BIOSIM_SO;
#else
  return "/nonexistent/libvexabiosim.so";
#endif
}

// m_dir is declared before m_control, so the folder exists when the control path is built from it.
SimBed::SimBed(const std::string& library) : m_control(m_dir / "biosim") {
  const std::string registry = m_dir / "registry.reg";
  {
    std::ofstream out(registry);
    out << "Windows Registry Editor Version 5.00\n\n"
        << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n";
    for (const char* name : {"BioSensorLibrary", "BioMocLibrary", "BioMatchLibrary"})
      out << "\"" << name << "\"=\"" << library << "\"\n";
    if (!out) throw std::runtime_error("cannot write " + registry);
  }
  // The control file already exists by the time VEXA_BIOSIM_CONTROL names it.
  NoFinger();
  ::setenv("VEXA_REGISTRY", registry.c_str(), 1);
  ::setenv("VEXA_BIOSIM_CONTROL", m_control.c_str(), 1);
}

SimBed::~SimBed() {
  ::unsetenv("VEXA_REGISTRY");
  ::unsetenv("VEXA_BIOSIM_CONTROL");
}

void SimBed::Control(const std::string& text) const {
  const std::string tmp = m_control + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text << "\n";
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, m_control);
}

void SimBed::Finger(int finger, int quality) const {
  Control("finger = " + std::to_string(finger) + "\nquality = " + std::to_string(quality) + "\nframe_ms = 10");
}

void SimBed::NoFinger() const { Control("finger = none\nframe_ms = 10"); }

void RecordingNotify::showText(const char* text) {
  const std::string t = text == nullptr ? std::string("(null)") : std::string(text);
  Add("text:" + t);
  if (onText) onText(t);
}

void RecordingNotify::Add(const std::string& event) {
  {
    std::lock_guard<std::mutex> guard(m_lock);  // m_events
    m_events.push_back(event);
  }
  m_changed.notify_all();
}

std::vector<std::string> RecordingNotify::Events() const {
  std::lock_guard<std::mutex> guard(m_lock);  // m_events
  return m_events;
}

bool RecordingNotify::WaitFor(const std::string& event, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_lock);  // m_events
  // The predicate rescans every recorded event on each wake, so an event recorded before the call
  // satisfies it at once.
  return m_changed.wait_for(lock, timeout, [&] {
    for (const auto& e : m_events)
      if (e == event) return true;
    return false;
  });
}

}  // namespace vexa::bio::test
