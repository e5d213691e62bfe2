// The certificate monitor's notification over the session bus (sd-bus).
#include "vexa/platform/monitor_notify.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>

#include "vexa/platform/trace.h"

namespace vexa {
namespace {

using Clock = std::chrono::steady_clock;

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The text as D-Bus takes it: up to its first NUL, UTF-8 (Latin-1 otherwise).
std::string BusText(std::string_view s) {
  s = s.substr(0, s.find('\0'));
  if (ValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() * 2);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string SessionBusAddress() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (a != nullptr && *a != '\0') return a;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run == nullptr || *run == '\0') return {};
  std::string path = std::string(run) + "/bus";
  if (::access(path.c_str(), F_OK) != 0) return {};
  return "unix:path=" + path;
}

struct BusCloser {
  void operator()(sd_bus* b) const noexcept {
    sd_bus_close(b);  // no flush: whatever is still queued after the bound is dropped
    sd_bus_unref(b);
  }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};

// Microseconds left until deadline (0 when it has passed).
std::uint64_t UsecLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

// Asks the bus driver a question about the monitor's name (NameHasOwner or
// StartServiceByName), waiting at most usec. The reply, or null on any failure.
std::unique_ptr<sd_bus_message, MessageUnref> AskDriver(sd_bus* bus, const char* member, bool withFlags,
                                                        std::uint64_t usec) {
  std::unique_ptr<sd_bus_message, MessageUnref> none;
  if (usec == 0) return none;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", member) < 0)
    return none;
  std::unique_ptr<sd_bus_message, MessageUnref> call(raw);
  const int r = withFlags ? sd_bus_message_append(call.get(), "su", kCertMonitorService, std::uint32_t{0})
                          : sd_bus_message_append(call.get(), "s", kCertMonitorService);
  if (r < 0) return none;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int rc = sd_bus_call(bus, call.get(), usec, &error, &reply);
  if (rc < 0) Trace(3, "UpDateReader: %s: %s\n", member, error.name != nullptr ? error.name : std::strerror(-rc));
  sd_bus_error_free(&error);
  if (rc < 0) return none;
  return std::unique_ptr<sd_bus_message, MessageUnref>(reply);
}

// When no monitor runs, has the bus start it (if a service file offers it) and
// waits until it owns its name, within startBound. A call sent to a name that
// is still being activated waits in the bus for the new owner, and the bus
// drops it when its sender leaves first, as this short-lived connection does:
// the notice would start the monitor but never reach it.
// Processes the connection until it is ready (authenticated, Hello answered):
// 0, -ETIMEDOUT when deadline passes first, or the bus's error. Calls on a
// connection that is not ready would wait for it without our bound.
int WaitReady(sd_bus* bus, Clock::time_point deadline) {
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    if (r > 0) continue;
    if (sd_bus_is_ready(bus) > 0) return 0;
    const std::uint64_t left = UsecLeft(deadline);
    if (left == 0) return -ETIMEDOUT;
    r = sd_bus_wait(bus, left);
    if (r < 0 && r != -EINTR) return r;
  }
}

// true when the bus was asked to start it.
bool StartMonitorIfNeeded(sd_bus* bus, Clock::time_point deadline, std::chrono::milliseconds startBound) {
  auto owned = AskDriver(bus, "NameHasOwner", false, UsecLeft(deadline));
  int hasOwner = 0;
  if (owned == nullptr || sd_bus_message_read(owned.get(), "b", &hasOwner) < 0 || hasOwner != 0) return false;
  const auto startDeadline = Clock::now() + startBound;
  if (AskDriver(bus, "StartServiceByName", true, UsecLeft(startDeadline)) != nullptr)
    Trace(3, "UpDateReader: the certificate monitor was started\n");
  return true;
}

void TraceNotSent(const char* why, int err) {
  Trace(1, "REMOVE:VEXAMON CoCreateInstance failed\n");
  Trace(2, "UpDateReader not sent: %s (%s)\n", why, err != 0 ? std::strerror(err) : "-");
}

}  // namespace

MonitorNotifyResult NotifyCertMonitor(std::string_view reader, std::string_view label,
                                      std::span<const BYTE> certificate, bool write,
                                      std::chrono::milliseconds bound) noexcept {
  try {
    const auto deadline = Clock::now() + bound;
    const std::string address = SessionBusAddress();
    if (address.empty()) {
      TraceNotSent("no session bus", 0);
      return MonitorNotifyResult::NoBus;
    }
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    if (r < 0) {
      TraceNotSent("sd_bus_new", -r);
      return MonitorNotifyResult::Failed;
    }
    std::unique_ptr<sd_bus, BusCloser> bus(raw);
    if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0 || (r = sd_bus_set_bus_client(bus.get(), 1)) < 0) {
      TraceNotSent("bad bus address", -r);
      return MonitorNotifyResult::NoBus;
    }
    if ((r = sd_bus_start(bus.get())) < 0) {
      TraceNotSent("cannot reach the session bus", -r);
      return MonitorNotifyResult::NoBus;
    }

    if ((r = WaitReady(bus.get(), deadline)) < 0) {
      TraceNotSent(r == -ETIMEDOUT ? "the session bus did not take the call in time" : "the session bus failed", -r);
      return MonitorNotifyResult::Failed;
    }
    // After a start the bound for handing the message over begins again.
    const bool started = StartMonitorIfNeeded(bus.get(), deadline, kCertMonitorStartBound);
    const auto sendDeadline = started ? Clock::now() + bound : deadline;

    sd_bus_message* rawMsg = nullptr;
    r = sd_bus_message_new_method_call(bus.get(), &rawMsg, kCertMonitorService, kCertMonitorObject,
                                       kCertMonitorInterface, kCertMonitorMethod);
    if (r < 0) {
      TraceNotSent("cannot build the call", -r);
      return MonitorNotifyResult::Failed;
    }
    std::unique_ptr<sd_bus_message, MessageUnref> msg(rawMsg);
    const std::string readerText = BusText(reader);
    const std::string labelText = BusText(label);
    if ((r = sd_bus_message_set_expect_reply(msg.get(), 0)) < 0 ||
        (r = sd_bus_message_append(msg.get(), "ss", readerText.c_str(), labelText.c_str())) < 0 ||
        (r = sd_bus_message_append_array(msg.get(), 'y', certificate.data(), certificate.size())) < 0 ||
        (r = sd_bus_message_append(msg.get(), "b", write ? 1 : 0)) < 0 ||
        (r = sd_bus_send(bus.get(), msg.get(), nullptr)) < 0) {
      TraceNotSent("cannot send the call", -r);
      return MonitorNotifyResult::Failed;
    }

    // Hand the message to the bus within the bound. The monitor's own work is
    // not waited for.
    for (;;) {
      r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) {
        TraceNotSent("the session bus failed", -r);
        return MonitorNotifyResult::Failed;
      }
      if (r > 0) continue;
      std::uint64_t queued = 1;
      if (sd_bus_is_ready(bus.get()) > 0 && sd_bus_get_n_queued_write(bus.get(), &queued) >= 0 && queued == 0)
        break;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(sendDeadline - Clock::now()).count();
      if (left <= 0) {
        TraceNotSent("the session bus did not take the call in time", ETIMEDOUT);
        return MonitorNotifyResult::Failed;
      }
      r = sd_bus_wait(bus.get(), static_cast<std::uint64_t>(left));
      if (r < 0 && r != -EINTR) {
        TraceNotSent("the session bus failed", -r);
        return MonitorNotifyResult::Failed;
      }
    }
    Trace(3, "UpDateReader sent (write %d, %zu certificate bytes)\n", write ? 1 : 0, certificate.size());
    return MonitorNotifyResult::Sent;
  } catch (...) {
    TraceNotSent("exception", 0);
    return MonitorNotifyResult::Failed;
  }
}

}  // namespace vexa
