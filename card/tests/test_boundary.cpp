// The card library's exception barrier: an exception thrown inside an entry
// point (here by the PC/SC table) comes out as SCARD_E_NO_MEMORY for
// std::bad_alloc and SCARD_F_UNKNOWN_ERROR for anything else, whatever the
// entry point; a library whose stop has begun refuses with
// SCARD_E_SERVICE_STOPPED before the card sees anything, while the release
// operations still work.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_tavrix_fake.h"
#include "vexa/card/tavrix_m410.h"
#include "vexa/platform/module.h"

using namespace vexa::card::test;

namespace {

constexpr const char* kReader = "Fake Reader 00 00";

// What the throwing table throws.
enum class Throw { kBadAlloc, kOther };
// Read by Raise on each call. The test sets it once per case before any entry point runs.
Throw g_throw = Throw::kBadAlloc;

// Marked noreturn, so the throwing table entries below need no return statement.
[[noreturn]] void Raise() {
  if (g_throw == Throw::kBadAlloc) throw std::bad_alloc();
  throw std::runtime_error("fake PC/SC failure");
}

// Each of these takes the place of one PC/SC function in the table and throws instead of
// returning.
LONG ThrowTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE,
                   LPDWORD) {
  Raise();
}
LONG ThrowConnect(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD) { Raise(); }
LONG ThrowEstablish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT) { Raise(); }
LONG ThrowGetAttrib(SCARDHANDLE, DWORD, LPBYTE, LPDWORD) { Raise(); }
LONG ThrowList(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD) { Raise(); }

class CardBoundaryTest : public ::testing::Test {
 protected:
  // The session is connected through the fake before the table is copied, so the entry points run
  // against an open connection. m_throwing starts as a copy of the fake table with five functions
  // replaced.
  void SetUp() override {
    m_pcsc.AddReader(kReader, true);
    m_pcsc.SetCardFn([this](const Bytes& c) { return m_card.Answer(c); });
    ASSERT_TRUE(m_obj.InitRM());
    ASSERT_EQ(m_obj.Connect(kReader), SCARD_S_SUCCESS);
    m_fake = vexa::card::Pcsc();  // the fake's own table
    m_throwing = m_fake;
    m_throwing.Transmit = &ThrowTransmit;
    m_throwing.Connect = &ThrowConnect;
    m_throwing.EstablishContext = &ThrowEstablish;
    m_throwing.GetAttrib = &ThrowGetAttrib;
    m_throwing.ListReaders = &ThrowList;
  }
  // Restores the fake table and the started state even after a failure, so one test cannot leave
  // the library throwing or stopped for the next.
  void TearDown() override {
    vexa::card::SetPcscFunctions(&m_fake);
    vexa::ModuleMarkState("vexacard", vexa::ModuleState::kStarted);
  }

  FakePcsc m_pcsc;
  ScriptedCard m_card;
  CTavrixM410 m_obj;
  vexa::card::PcscFunctions m_fake{};
  vexa::card::PcscFunctions m_throwing{};
};

struct EntryPoint {
  const char* name;
  std::function<LONG(CTavrixM410&)> call;
};

// The lambdas do not capture kSM and kPin. Those are static locals and outlive every call.
std::vector<EntryPoint> EntryPoints() {
  static const SMFLAGS kSM{1, 1};
  static const BYTE kPin[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  return {
      {"Send", [](CTavrixM410& o) {
         APDU a;
         a.INS = 0x84;
         a.Le = 8;
         BYTE r[255];
         // Send takes a one-byte length, unlike SendExt, which takes a WORD.
         BYTE n = sizeof r;
         return o.Send(a, r, &n);
       }},
      {"SendExt", [](CTavrixM410& o) {
         APDU a;
         a.INS = 0xB0;
         a.bExtended = 1;
         a.LeExtHi = 0x01;
         BYTE r[512];
         WORD n = sizeof r;
         BYTE sw1 = 0, sw2 = 0;
         return o.SendExt(a, r, &n, &sw1, &sw2);
       }},
      {"IsM410", [](CTavrixM410& o) { return o.IsM410(); }},
      {"GetChallenge", [](CTavrixM410& o) {
         BYTE c[8];
         return o.GetChallenge(c, 8);
       }},
      {"cmdVERIFY plain", [](CTavrixM410& o) { return o.cmdVERIFY(0x01, kPin, 8, nullptr); }},
      {"cmdVERIFY protected", [](CTavrixM410& o) { return o.cmdVERIFY(0x01, kPin, 8, &kSM); }},
      {"ManageChannelPackage", [](CTavrixM410& o) { return o.ManageChannelPackage(); }},
      {"Connect", [](CTavrixM410& o) { return o.Connect(kReader); }},
      {"GetATR", [](CTavrixM410& o) {
         BYTE atr[64];
         DWORD n = sizeof atr;
         return o.GetATR(atr, &n);
       }},
      {"GetReaderList", [](CTavrixM410& o) {
         std::vector<std::string> readers;
         return o.GetReaderList(FALSE, readers);
       }},
      {"SmartCardDialog", [](CTavrixM410&) {
         std::string reader;
         // A nonzero return from the dialog makes the lambda return 0, which fails the
         // expectation. Otherwise the last dialog error is compared.
         if (CCardSession::SmartCardDialog(reader, TRUE) != 0) return LONG{0};
         return CCardSession::GetLastDialogError();
       }},
      {"StartCardMonitoringEx", [](CTavrixM410&) {
         return CCardSession::StartCardMonitoringEx(kReader, nullptr, FALSE, TRUE);
       }},
  };
}

// For each exception kind, every entry point runs with the throwing table installed. The fake
// table is put back right after the call, so the Connect check runs against the working fake.
TEST_F(CardBoundaryTest, AnExceptionInsideAnEntryPointBecomesTheLayersCode) {
  struct {
    Throw what;
    LONG expected;
  } cases[] = {{Throw::kBadAlloc, SCARD_E_NO_MEMORY}, {Throw::kOther, SCARD_F_UNKNOWN_ERROR}};
  for (const auto& c : cases) {
    g_throw = c.what;
    for (const EntryPoint& e : EntryPoints()) {
      SCOPED_TRACE(e.name);
      vexa::card::SetPcscFunctions(&m_throwing);
      const LONG rc = e.call(m_obj);
      vexa::card::SetPcscFunctions(&m_fake);
      EXPECT_EQ(rc, c.expected) << std::hex << rc;
      // The session is still usable afterwards.
      ASSERT_EQ(m_obj.Connect(kReader), SCARD_S_SUCCESS);
    }
  }
  // InitRM answers false instead of letting the exception out.
  CTavrixM410 fresh;
  vexa::card::SetPcscFunctions(&m_throwing);
  EXPECT_FALSE(fresh.InitRM());
  vexa::card::SetPcscFunctions(&m_fake);
  // Ends any monitoring started by the StartCardMonitoringEx entry.
  CCardSession::StopCardMonitoring();
}

// With the module marked stopped, every entry point returns SERVICE_STOPPED and the transmit count
// does not move. InitRM fails without calling EstablishContext. Disconnect, ExitRM and
// StopCardMonitoring still free all handles and contexts, and after restart the same object works
// again.
TEST_F(CardBoundaryTest, AStoppedLibraryRefusesButStillReleases) {
  vexa::ModuleMarkState("vexacard", vexa::ModuleState::kStopped);
  const int before = m_pcsc.TransmitCalls();
  for (const EntryPoint& e : EntryPoints()) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.call(m_obj), SCARD_E_SERVICE_STOPPED);
  }
  EXPECT_EQ(m_pcsc.TransmitCalls(), before) << "nothing reached the card";
  CTavrixM410 fresh;
  const int established = m_pcsc.EstablishCalls();
  EXPECT_FALSE(fresh.InitRM());
  EXPECT_EQ(m_pcsc.EstablishCalls(), established);
  // Release operations are never refused.
  CCardSession::StopCardMonitoring();
  EXPECT_EQ(m_obj.Disconnect(), SCARD_S_SUCCESS);
  EXPECT_EQ(m_pcsc.LiveHandles(), 0);
  EXPECT_EQ(m_obj.ExitRM(), 1);
  EXPECT_EQ(m_pcsc.LiveContexts(), 0);
  vexa::ModuleMarkState("vexacard", vexa::ModuleState::kStarted);
  ASSERT_TRUE(m_obj.InitRM());
  EXPECT_EQ(m_obj.Connect(kReader), SCARD_S_SUCCESS);
  EXPECT_EQ(m_obj.IsM410(), 1);
}

}  // namespace
