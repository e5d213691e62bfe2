// What the program asks of the monitor: the D-Bus methods, the menu's
// questions and the session end. CertMonitor answers them in the program;
// tests give a stand-in of their own.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "cert_monitor.h"
#include "vexa/platform/wintypes.h"

namespace vexamon::app {

// The interface through which the bus service, the tray and the program reach the monitor, so they
// can be handed any implementation. CertMonitorCalls forwards each call unchanged to a CertMonitor
// it holds by reference. The long results are HRESULT-style codes that BusService sends back as
// int32. Because of the reference, the CertMonitor must outlive the forwarding object, and the
// program clears the pointers its users hold before destroying either.
class MonitorCalls {
 public:
  // A virtual destructor lets an implementation deleted through a MonitorCalls pointer run its own
  // destructor.
  virtual ~MonitorCalls() = default;
  virtual long Add(const std::string& uid, const std::string& reader) = 0;
  virtual long AddReader(const std::string& reader) = 0;
  virtual long Delete(const std::string& uid) = 0;
  virtual long DelReader(const std::string& reader) = 0;
  // cert is a view that is valid only during the call; an implementation that keeps it must copy
  // it.
  virtual long UpDate(const std::string& uid, const std::string& container, std::span<const BYTE> cert,
                      bool write) = 0;
  virtual long UpDateReader(const std::string& reader, const std::string& container, std::span<const BYTE> cert,
                            bool write) = 0;
  virtual long InsertReader(const std::string& reader) = 0;
  virtual void SessionEnd(bool ending, bool logoff) = 0;
  virtual void StopWatch() = 0;
  // Busy and PresentCards are the queries the certificate entry's decision rests on.
  virtual bool Busy() const = 0;
  virtual std::size_t PresentCards() const = 0;
};

// The real monitor behind the calls.
class CertMonitorCalls final : public MonitorCalls {
 public:
  // Holds a reference only and owns nothing.
  explicit CertMonitorCalls(CertMonitor& m) : m_monitor(m) {}
  long Add(const std::string& uid, const std::string& reader) override { return m_monitor.Add(uid, reader); }
  long AddReader(const std::string& reader) override { return m_monitor.AddReader(reader); }
  long Delete(const std::string& uid) override { return m_monitor.Delete(uid); }
  long DelReader(const std::string& reader) override { return m_monitor.DelReader(reader); }
  long UpDate(const std::string& uid, const std::string& container, std::span<const BYTE> cert,
              bool write) override {
    return m_monitor.UpDate(uid, container, cert, write);
  }
  long UpDateReader(const std::string& reader, const std::string& container, std::span<const BYTE> cert,
                    bool write) override {
    return m_monitor.UpDateReader(reader, container, cert, write);
  }
  long InsertReader(const std::string& reader) override { return m_monitor.InsertReader(reader); }
  void SessionEnd(bool ending, bool logoff) override { m_monitor.SessionEnd(ending, logoff); }
  void StopWatch() override { m_monitor.StopWatch(); }
  bool Busy() const override { return m_monitor.Busy(); }
  std::size_t PresentCards() const override { return m_monitor.PresentCards(); }

 private:
  CertMonitor& m_monitor;
};

}  // namespace vexamon::app
