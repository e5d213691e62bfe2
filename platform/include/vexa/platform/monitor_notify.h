// Tells the certificate monitor that a certificate was written to a card or
// removed from it: the monitor's UpDateReader, as a D-Bus call on the session bus.
//
//   service   "Vexamon.CertMonitor"   (activated on demand by its service file)
//   object    /Vexamon/CertMonitor
//   interface "Vexamon.CertMonitor"
//   method    UpDateReader(s reader, s label, ay certificate, b write)   signature "ssayb"
//
// The call is sent with the no-reply-expected flag: the caller never waits for the
// monitor, however slow it is. The session bus is the one named by
// DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus. With no bus, a bus that does
// not answer within the bound, or no monitor, a trace line is written and nothing
// else happens: the caller's result never depends on the monitor.
//
// THE CALLER'S DUTY: call it after releasing every engine lock (object, slot,
// token and card locks, the card transaction), and only after the card work it
// reports has succeeded.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "vexa/platform/wintypes.h"

namespace vexa {

inline constexpr const char* kCertMonitorService = "Vexamon.CertMonitor";
inline constexpr const char* kCertMonitorObject = "/Vexamon/CertMonitor";
inline constexpr const char* kCertMonitorInterface = "Vexamon.CertMonitor";
inline constexpr const char* kCertMonitorMethod = "UpDateReader";

// How long a notification may take at most: connecting to the bus and handing
// the message over (the monitor's work is never waited for).
inline constexpr std::chrono::milliseconds kCertMonitorBound{1000};
// When no monitor runs and the bus can start one (its service file is
// installed), the notification first has the bus start it and waits until it
// owns its name, at most this long; otherwise the notice would start the
// monitor but be dropped on the way.
inline constexpr std::chrono::milliseconds kCertMonitorStartBound{5000};

enum class MonitorNotifyResult {
  Sent,    // handed to the bus
  NoBus,   // no session bus address, or the bus cannot be reached
  Failed,  // the bus did not take the message within the bound, or another error
};

// Sends UpDateReader(reader, label, certificate, write). Texts that are not
// UTF-8 are sent as Latin-1 turned into UTF-8 (D-Bus strings must be UTF-8); a
// text is cut at its first NUL. The result is for tests and traces: callers
// ignore it. Never throws. It takes at most bound, or bound twice plus
// kCertMonitorStartBound when the monitor had to be started.
MonitorNotifyResult NotifyCertMonitor(std::string_view reader, std::string_view label,
                                      std::span<const BYTE> certificate, bool write,
                                      std::chrono::milliseconds bound = kCertMonitorBound) noexcept;

}  // namespace vexa
