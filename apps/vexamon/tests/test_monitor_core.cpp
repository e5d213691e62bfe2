// The certificate monitor's engine without cards: how it reads its registry
// values, the arguments and certificate bytes it refuses before any use, the
// "PropCert" event and the animation around every call, and a watch thread
// that stops within its bound. (The card tests show the procedures on cards.)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cert_maker.h"
#include "cert_monitor.h"
#include "temp_dir.h"
#include "vexa/platform/named_event.h"

namespace {

using Der = std::vector<BYTE>;
using namespace std::chrono_literals;

// Each test gets a fresh temporary directory with user and machine store folders; the store
// variables point at them, and the registry file written into it enables both PropCert and
// UnInstCert until a test writes other values.
class MonitorCore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<vexa::test::TempDir>("vexamon-core");
    std::filesystem::create_directories(dir_->path() / "user");
    std::filesystem::create_directories(dir_->path() / "machine");
    ::setenv("VEXA_CERT_STORE_DIR", (dir_->path() / "user").c_str(), 1);
    ::setenv("VEXA_MACHINE_CERT_STORE_DIR", (dir_->path() / "machine").c_str(), 1);
    // The named event takes the temporary directory's file name, which WriteRegistry then records
    // as PropCertEvent.
    event_ = dir_->path().filename().string();
    WriteRegistry("\"PropCert\"=hex:01\n\"UnInstCert\"=hex:01\n");
  }
  void TearDown() override {
    // The monitor goes first so that any animation calls made while it is destroyed are counted
    // before the check that each start had its stop.
    monitor_.reset();
    EXPECT_EQ(starts_.load(), stops_.load());
    ::unsetenv("VEXA_REGISTRY");
    ::unsetenv("VEXA_CERT_STORE_DIR");
    ::unsetenv("VEXA_MACHINE_CERT_STORE_DIR");
  }

  // The file is truncated on each call, so a test's values replace the earlier ones rather than
  // add to them; the event name, trace folder and vexamon dword are written every time, and the
  // given values follow them.
  void WriteRegistry(const std::string& values) {
    const auto file = dir_->path() / "registry.reg";
    std::ofstream(file, std::ios::trunc) << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
                                         << "\"PropCertEvent\"=\"" << event_ << "\"\n"
                                         << "\"TraceDir\"=\"" << dir_->path().string() << "\"\n"
                                         << "\"vexamon\"=dword:00000004\n"
                                         << values;
    ::setenv("VEXA_REGISTRY", file.c_str(), 1);
  }

  // Any earlier monitor is destroyed by the assignment; the hooks only count, so a test can
  // compare starts and stops without watching the animation.
  vexamon::CertMonitor& Start() {
    vexamon::MonitorHooks hooks;
    hooks.animationStart = [this] { ++starts_; };
    hooks.animationStop = [this] { ++stops_; };
    monitor_ = std::make_unique<vexamon::CertMonitor>(std::move(hooks));
    return *monitor_;
  }

  // The CA and the certificate are made on the first call only and kept in function statics; later
  // calls return a copy of the same bytes, and spec is built each time but not used again.
  static Der Certificate() {
    static const vexa::test::Ca ca = vexa::test::MakeCa("Core Test CA");
    vexa::test::CertSpec spec;
    spec.subject = {{"CN", "Core Test"}};
    spec.issuerDer = ca.der;
    spec.issuerKey = ca.key;
    static const Der der = vexa::test::MakeCert(spec);
    return der;
  }

  std::unique_ptr<vexa::test::TempDir> dir_;
  std::string event_;
  std::unique_ptr<vexamon::CertMonitor> monitor_;
  std::atomic<int> starts_{0}, stops_{0};
};

TEST_F(MonitorCore, RegistryValuesAreOnOnlyWithFirstByteOne) {
  struct Case {
    const char* what;
    const char* values;
    bool propCert, unInstCert;
  };
  // Only a first stored byte of exactly 1 turns a value on: hex:01,00 is on but hex:00,01 is off,
  // dword:00000001 is on but dword:00000100 is off, and a text "1" or an empty binary is off.
  const Case cases[] = {
      {"absent", "", false, false},
      {"binary 01", "\"PropCert\"=hex:01\n\"UnInstCert\"=hex:01\n", true, true},
      {"binary 00", "\"PropCert\"=hex:00\n\"UnInstCert\"=hex:00\n", false, false},
      {"binary 02", "\"PropCert\"=hex:02\n\"UnInstCert\"=hex:02\n", false, false},
      {"first byte 01 of two", "\"PropCert\"=hex:01,00\n\"UnInstCert\"=hex:00,01\n", true, false},
      {"dword 1", "\"PropCert\"=dword:00000001\n\"UnInstCert\"=dword:00000100\n", true, false},
      {"text \"1\"", "\"PropCert\"=\"1\"\n\"UnInstCert\"=\"1\"\n", false, false},
      {"empty binary", "\"PropCert\"=hex:\n\"UnInstCert\"=hex:01\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteRegistry(c.values);
    auto& m = Start();
    EXPECT_EQ(m.PropCertEnabled(), c.propCert);
    EXPECT_EQ(m.UnInstCertEnabled(), c.unInstCert);
    // Destroying the monitor before the next case means each case is read by a new monitor from
    // the registry just written.
    monitor_.reset();
  }
}

TEST_F(MonitorCore, BadArgumentsAndCertificateBytesAreRefusedBeforeUse) {
  auto& m = Start();
  const Der good = Certificate();
  Der truncated = good;
  truncated.resize(good.size() / 2);
  Der trailingLength = good;
  // Adding 5 to byte 3 gives the "outer length past the end" case below; the bytes after it are
  // unchanged.
  trailingLength[3] = static_cast<BYTE>(trailingLength[3] + 5);
  struct Case {
    const char* what;
    std::string uid, container;
    Der der;
  };
  const Case cases[] = {
      {"empty bytes", "0102030405060708", "Key", {}},
      {"garbage", "0102030405060708", "Key", {0xFF, 0xFF, 0xFF}},
      {"truncated", "0102030405060708", "Key", truncated},
      {"outer length past the end", "0102030405060708", "Key", trailingLength},
      {"an empty SEQUENCE", "0102030405060708", "Key", {0x30, 0x00}},
      {"no UID", "", "Key", good},
      {"no container", "0102030405060708", "", good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool write : {true, false}) {
      EXPECT_EQ(m.UpDate(c.uid, c.container, c.der, write), E_INVALIDARG);
      const auto t0 = std::chrono::steady_clock::now();
      // UpDateReader gets an empty reader name whenever the UID case is empty; the 900 ms bound
      // shows it refuses before any wait it would make.
      EXPECT_EQ(m.UpDateReader(c.uid.empty() ? "" : "Reader", c.container, c.der, write), E_INVALIDARG);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms) << "refused before the wait";
    }
  }
  EXPECT_EQ(m.Add("", "Reader"), E_INVALIDARG);
  EXPECT_EQ(m.Add("0102", ""), E_INVALIDARG);
  EXPECT_EQ(m.Delete(""), E_INVALIDARG);
  // A UID from a caller is hex digits (either case), nothing else.
  for (const char* uid : {"01020304050607GG", "0x0102", "01-02", "0102 ", "01020304 05060708", "010203040506070"}) {
    // Each of these UIDs is refused by Add, Delete and both UpDate forms: a non-hex letter, a 0x
    // prefix, a dash, spaces, and a run of 15 digits.
    SCOPED_TRACE(uid);
    EXPECT_EQ(m.Add(uid, "Reader"), E_INVALIDARG);
    EXPECT_EQ(m.Delete(uid), E_INVALIDARG);
    for (bool write : {true, false}) EXPECT_EQ(m.UpDate(uid, "Key", good, write), E_INVALIDARG);
  }
  EXPECT_EQ(m.DelReader(""), E_INVALIDARG);
  // Well-formed, but for a card that is not listed.
  EXPECT_EQ(m.UpDate("0102030405060708", "Key", good, true), S_FALSE);
  // Well-formed calls for an unlisted card answer S_FALSE, and the checks below show that neither
  // store folder got a file from any call in this test.
  EXPECT_EQ(m.UpDate("0102030405060708", "Key", good, false), S_FALSE);
  EXPECT_EQ(m.Delete("0102030405060708"), S_FALSE);
  EXPECT_EQ(m.DelReader("Reader"), S_FALSE);
  EXPECT_TRUE(std::filesystem::is_empty(dir_->path() / "user"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_->path() / "machine"));
}

TEST_F(MonitorCore, PropCertIsSetWhenIdleAndAfterEveryCall) {
  vexa::NamedEvent e;
  auto& m = Start();
  ASSERT_EQ(e.Create(event_.c_str(), true, false), 0);
  // Existed() being true after Create shows the event was already there, made when the monitor was
  // constructed.
  EXPECT_TRUE(e.Existed()) << "the monitor made the event";
  EXPECT_TRUE(e.IsSignalled());
  EXPECT_FALSE(m.Busy());
  m.UpDate("0102030405060708", "Key", Certificate(), true);
  EXPECT_TRUE(e.IsSignalled());
  m.Delete("0102030405060708");
  EXPECT_TRUE(e.IsSignalled());
  m.SessionEnd(true, false);
  EXPECT_TRUE(e.IsSignalled());
  EXPECT_FALSE(m.Busy());
  // Reset by another process meanwhile: the monitor sets it when it goes.
  e.Reset();
  // The reset happens after the last call, so only the destruction can have set the event again.
  monitor_.reset();
  EXPECT_TRUE(e.IsSignalled());
}

TEST_F(MonitorCore, WatchThreadStopsWithinItsBound) {
  auto& m = Start();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    m.StartWatch();
    m.StartWatch();  // a second start changes nothing
    const auto t0 = std::chrono::steady_clock::now();
    // Each of three rounds starts the watch twice and stops it once; the stop must return within 2
    // s every time.
    m.StopWatch();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  m.StopWatch();  // stopping a stopped watch changes nothing
  m.StartWatch();
  const auto t0 = std::chrono::steady_clock::now();
  monitor_.reset();  // the destructor stops it
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
