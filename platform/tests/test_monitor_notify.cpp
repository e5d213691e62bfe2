// The certificate monitor's notification on a private session bus (a dbus-daemon
// this test starts and stops) with a small test-side monitor service that
// records each UpDateReader: the call arrives whole, without a reply expected;
// no bus, a dead address or a silent bus never hold the caller; a slow monitor
// does not slow it.
#include "vexa/platform/monitor_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "session_bus.h"
#include "temp_dir.h"
#include "vexa/platform/fd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::MonitorNotifyResult;
using vexa::NotifyCertMonitor;
using vexa::test::EnvVar;
using vexa::test::MonitorService;
using vexa::test::PrivateBus;

// Each byte is i * 7 + 3 truncated to a byte (index 2 gives 17), so a certificate that arrives
// reordered or cut short no longer matches.
std::vector<BYTE> Bytes(std::size_t n) {
  std::vector<BYTE> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 7 + 3);
  return b;
}

template <class F>
std::chrono::milliseconds Timed(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

TEST(MonitorNotify, EachCallArrivesWithItsArgumentsAndNoReplyExpected) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  // While `env` lives, DBUS_SESSION_BUS_ADDRESS names the private bus, and NotifyCertMonitor takes
  // its bus from that variable.
  EnvVar env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  // The second argument is how long the test monitor takes over each call; zero here, so the calls
  // are recorded as soon as they arrive.
  MonitorService monitor(bus.address(), 0ms);
  ASSERT_TRUE(monitor.ready());

  // The second case sends a Latin-1 byte that must arrive as its two-byte UTF-8 form, the third
  // has an embedded NUL and only "cut" arrives, the fourth is UTF-8 already and passes unchanged,
  // and an empty certificate is allowed.
  struct Case {
    std::string reader, label;
    std::vector<BYTE> cert;
    bool write;
    std::string wantLabel;
  } cases[] = {
      {"Virtual PCD 00 00", "My certificate", Bytes(2000), true, "My certificate"},
      {"Virtual PCD 00 01", "caf\xe9", Bytes(1), false, "caf\xc3\xa9"},  // Latin-1 becomes UTF-8
      {"Virtual PCD 00 00", std::string("cut\0here", 8), {}, false, "cut"},
      {"Virtual PCD 00 00", "gi\xc3\xa0 UTF-8", Bytes(300), true, "gi\xc3\xa0 UTF-8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NotifyCertMonitor(c.reader, c.label, c.cert, c.write), MonitorNotifyResult::Sent) << c.label;
  // WaitFor collects the recorded calls; they are compared by index, so they must arrive in the
  // order they were sent.
  const auto calls = monitor.WaitFor(std::size(cases));
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].reader, cases[i].reader);
    EXPECT_EQ(calls[i].label, cases[i].wantLabel);
    EXPECT_EQ(calls[i].cert, cases[i].cert);
    EXPECT_EQ(calls[i].write, cases[i].write);
    // "ssayb" is the D-Bus signature for two strings, a byte array and a boolean, so the four
    // arguments must go out with exactly those types.
    EXPECT_EQ(calls[i].signature, "ssayb");
    // No reply being expected means the call is sent as a one-way message, so the caller need not
    // wait for the monitor.
    EXPECT_FALSE(calls[i].expectReply);
  }
}

TEST(MonitorNotify, NoBusOrADeadBusLeavesTheCallerAtOnce) {
  vexa::test::TempDir dir("vexa-notify");
  // A socket path inside the temporary folder that nothing ever creates.
  const std::string dead = "unix:path=" + (dir / "no-such-socket");
  struct Case {
    const char* what;
    const char* address;
    const char* runtimeDir;
    MonitorNotifyResult want;
  } cases[] = {
      {"no address at all", nullptr, nullptr, MonitorNotifyResult::NoBus},
      {"a runtime folder without a bus", nullptr, dir.str().c_str(), MonitorNotifyResult::NoBus},
      {"an address nobody listens on", dead.c_str(), nullptr, MonitorNotifyResult::NoBus},
      {"a malformed address", "nonsense", nullptr, MonitorNotifyResult::NoBus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each EnvVar sets its variable for one case and puts back the old value at the end of the
    // loop body; a null value leaves it unset.
    EnvVar a("DBUS_SESSION_BUS_ADDRESS", c.address);
    EnvVar r("XDG_RUNTIME_DIR", c.runtimeDir);
    MonitorNotifyResult got{};
    const auto took = Timed([&] { got = NotifyCertMonitor("Reader", "Label", Bytes(10), true); });
    EXPECT_EQ(got, c.want);
    // All four cases must fail with NoBus within 500 ms, so no failing path waits on a timeout.
    EXPECT_LT(took, 500ms);
  }
}

TEST(MonitorNotify, ASilentBusIsLeftWhenTheBoundRunsOut) {
  // A socket that takes connections but never speaks: the notification gives up
  // after its bound.
  vexa::test::TempDir dir("vexa-notify");
  const std::string path = dir / "silent";
  vexa::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The kernel completes connections on the listening socket (backlog 4) without any accept, so
  // the connect succeeds but the handshake never gets an answer.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  EnvVar a("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str());
  MonitorNotifyResult got{};
  // The last argument bounds the whole attempt at 300 ms, so the result is Failed after at least
  // 250 ms and well under 2 s.
  const auto took = Timed([&] { got = NotifyCertMonitor("Reader", "Label", Bytes(10), false, 300ms); });
  EXPECT_EQ(got, MonitorNotifyResult::Failed);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST(MonitorNotify, ASlowOrAbsentMonitorDoesNotSlowTheCaller) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  EnvVar env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  {
    // Nobody owns the name: the bus takes the call and the caller goes on.
    MonitorNotifyResult got{};
    const auto took = Timed([&] { got = NotifyCertMonitor("Reader", "Label", Bytes(100), true); });
    // With no one owning the monitor's name the daemon still takes a one-way call, so this counts
    // as Sent.
    EXPECT_EQ(got, MonitorNotifyResult::Sent);
    EXPECT_LT(took, 500ms);
  }
  // Each recorded call takes the monitor 1.5 s, so three sends of under 500 ms each show that the
  // caller never waits for it; all three still arrive, in order.
  MonitorService monitor(bus.address(), 1500ms);  // each call takes the monitor 1.5 s
  ASSERT_TRUE(monitor.ready());
  for (int i = 0; i < 3; ++i) {
    MonitorNotifyResult got{};
    const auto took = Timed([&] { got = NotifyCertMonitor("Reader", "Label " + std::to_string(i), Bytes(100), true); });
    EXPECT_EQ(got, MonitorNotifyResult::Sent);
    EXPECT_LT(took, 500ms) << i;
  }
  const auto calls = monitor.WaitFor(3);
  ASSERT_EQ(calls.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].label, "Label " + std::to_string(i));
}

}  // namespace
