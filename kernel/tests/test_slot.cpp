// The slot table without a card service: handles, criteria checks, stale
// handles, monitoring events delivered straight to the callback, the release of
// the table when the last reader goes, and slot-event waiters.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <memory>

#include "slot_table.h"
#include "test_slot_env.h"
#include "vexa/kernel/slots.h"
#include "vexa/platform/widebytes.h"

using slot_test::EngineEnv;
using slot_test::WaitFor;

// Allocation failures on demand: this test program replaces the global
// operator new and delete (over malloc and free); while a RefuseAllocations
// lives, every operator new of its thread fails with std::bad_alloc.
namespace {
// A thread_local flag, so refusal hits only the thread that made the RefuseAllocations; gtest and
// any engine threads keep allocating. It starts false, so the program behaves normally until a
// test opts in.
thread_local bool t_refuseAllocations = false;
struct RefuseAllocations {
  RefuseAllocations() { t_refuseAllocations = true; }
  ~RefuseAllocations() { t_refuseAllocations = false; }
};
}  // namespace

// The replacements pair operator new with malloc and operator delete with free
// on purpose; GCC's pairing check does not know that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// malloc(0) may return null, so a zero-size request asks for one byte and a successful new always
// gets a non-null pointer. Both a refused thread and a null from malloc end in std::bad_alloc.
void* operator new(std::size_t n) {
  if (!t_refuseAllocations)
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form keeps the same refusal and zero-size rule but reports failure as nullptr
// instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return t_refuseAllocations ? nullptr : std::malloc(n != 0 ? n : 1);
}
// The array forms forward to the scalar ones, so a RefuseAllocations covers array allocations as
// well.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Every delete form frees with free() to match the malloc above; the sized forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Each case gets its own EngineEnv and CSlots. The slot table itself is reached through
// vexa::kernel functions, so two CSlots objects in one case share it.
class SlotUnit : public ::testing::Test {
 protected:
  // Runs once before any case, so the PC/SC client of every case finds no socket and no card ever
  // shows up.
  static void SetUpTestSuite() {
    // No card service: every PC/SC call fails at once with SCARD_E_NO_SERVICE.
    setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/vexa-no-pcscd.comm", 1);
  }
  // A new engine per case is why LoadCountAndRelease can expect nothing loaded at its start.
  void SetUp() override { env = std::make_unique<EngineEnv>(); }
  // Stops the engine while the fixture's CSlots still exists; that member goes later with the
  // fixture object.
  void TearDown() override { env.reset(); }

  // A loaded, empty table with the given readers added as slots 1, 2, ...
  void LoadWithReaders(std::initializer_list<const char*> readers) {
    // The load count must be exactly 1 here, so this helper works only on a table that is not
    // loaded. OneReaderGoingKeepsTheTableTheLastReleasesIt calls it a second time only after the
    // last reader released the table.
    ASSERT_EQ(slots.LoadSlots(0), 0);
    ASSERT_EQ(vexa::kernel::SlotsTimesLoaded(), 1);
    // Pre-incremented, so the first reader gets index 1. With generation 0 a handle equals its
    // index, so the slot of the first reader has handle 1.
    BYTE i = 0;
    // An ASSERT failing inside this helper only leaves the helper; the test body still runs on
    // after it.
    for (const char* r : readers) ASSERT_EQ(vexa::kernel::AddSlot(std::make_shared<CSlot>(++i, r)), 0);
  }

  std::unique_ptr<EngineEnv> env;
  CSlots slots;
};

}  // namespace

TEST_F(SlotUnit, HandleCarriesIndexAndGeneration) {
  // The index sits in the low byte and the generation above it: MakeHandle(3, 2) gives 0x203, and
  // IndexOf(0x12305) keeps only the low byte, 5.
  static_assert(CSlot::MakeHandle(3, 0) == 3);
  static_assert(CSlot::MakeHandle(3, 2) == 0x203);
  static_assert(CSlot::IndexOf(0x12305) == 5);
  CSlot s(7, "R");
  EXPECT_EQ(s.SlotHandle(), 7u);
  EXPECT_EQ(s.TokenState(), static_cast<DWORD>(CSlot::TOKEN_INITIAL));
  EXPECT_FALSE(s.TokenOpen());
}

TEST_F(SlotUnit, CriteriaAndArgumentsAreChecked) {
  LoadWithReaders({"Reader A", "Reader B"});
  long idx = 0;
  DWORD h = 0;
  // A fresh CSlots has no find criteria at all.
  EXPECT_EQ(slots.Find(&idx, &h), CSlotsDefs::ERR_INVALID_CRITERIA) << "no criteria";
  slots.put_FindCriteria(CSlots::FIND_BY_APPLICATION);
  EXPECT_EQ(slots.Find(&idx, &h), CSlotsDefs::ERR_INVALID_CRITERIA) << "application without AID";
  slots.put_FindCriteria(CSlots::FIND_BY_READER);
  EXPECT_EQ(slots.Find(&idx, &h), CSlotsDefs::ERR_INVALID_CRITERIA) << "reader without name";

  EXPECT_EQ(slots.Attach(), CSlotsDefs::ERR_INVALID_CRITERIA) << "no criteria";
  slots.put_AttachCriteria(CSlots::ATTACH_TOKEN_PRESENT);
  // ATTACH_TOKEN_PRESENT fails here only because no slot handle has been made current yet.
  EXPECT_EQ(slots.Attach(), CSlotsDefs::ERR_INVALID_CRITERIA) << "no current slot";
  slots.put_SlotHandle(1);
  slots.put_AttachCriteria(CSlots::ATTACH_BY_AID | CSlots::ATTACH_TOKEN_PRESENT);
  EXPECT_EQ(slots.Attach(), CSlotsDefs::ERR_INVALID_CRITERIA) << "0x0A without AID";
  // 0x0E is 0x0A plus bit 0x04. The AID set next satisfies the 0x0A part, so the only piece
  // missing is the directory identifier.
  slots.put_AttachCriteria(0x0E);
  // Each WCHAR carries one byte value; the bytes come back unchanged from get_AID below.
  const WCHAR aid[] = {0xA0, 0x00, 0x00, 0x07};
  ASSERT_EQ(slots.put_AID(aid, 4), 0);
  EXPECT_EQ(slots.Attach(), CSlotsDefs::ERR_INVALID_CRITERIA) << "0x04 without directory identifier";

  EXPECT_EQ(slots.put_AID(nullptr, 4), CSlotsDefs::ERR_INVALID_PARAMETER);
  EXPECT_EQ(slots.put_AID(aid, 0), CSlotsDefs::ERR_INVALID_PARAMETER);
  // 0x4242 does not fit in a byte, and put_GDO reports that conversion failure as ERR_MEMORY.
  const WCHAR notByte[] = {0x41, 0x4242};
  EXPECT_EQ(slots.put_GDO(notByte, 2), CSlotsDefs::ERR_MEMORY);
  EXPECT_EQ(slots.put_UID(-1, aid), CSlotsDefs::ERR_INVALID_PARAMETER);
  EXPECT_EQ(slots.put_SlotName(nullptr), CSlotsDefs::ERR_INVALID_PARAMETER);
  BSTR got = nullptr;
  long len = 0;
  // The refused calls above left the AID stored by the earlier put_AID as it was.
  ASSERT_EQ(slots.get_AID(&got, &len), 0);
  EXPECT_EQ(vexa::BstrToBytes(got), (std::vector<BYTE>{0xA0, 0x00, 0x00, 0x07}));
  SysFreeString(got);

  // Find by reader name walks every slot once.
  vexa::UniqueBstr name(vexa::Utf8ToBstr("Reader B"));
  ASSERT_EQ(slots.put_SlotName(name.get()), 0);
  // idx is the search cursor. It starts at 0 and Find moves it past each hit, so a second call
  // goes on after slot 2 and finds nothing.
  idx = 0;
  ASSERT_EQ(slots.Find(&idx, &h), 0);
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(slots.Find(&idx, &h), -1) << "no further slot";
  slots.put_FindCriteria(CSlots::FIND_ANY_SLOT);
  idx = 0;
  int n = 0;
  while (slots.Find(&idx, &h) == 0) ++n;
  EXPECT_EQ(n, 2);
  slots.put_FindCriteria(CSlots::FIND_BY_TOKEN);
  idx = 0;
  // Without a card service no slot can hold a token.
  EXPECT_EQ(slots.Find(&idx, &h), -1) << "no slot holds a token";
}

TEST_F(SlotUnit, CurrentSlotQueries) {
  LoadWithReaders({"Reader A"});
  DWORD state = 0;
  // No put_SlotHandle yet, so every current-slot query fails the same way.
  EXPECT_EQ(slots.get_TokenState(&state), CSlotsDefs::ERR_NO_SLOT_ATTAHED);
  BSTR name = nullptr;
  EXPECT_EQ(slots.get_SlotName(&name), CSlotsDefs::ERR_NO_SLOT_ATTAHED);
  long major = 0, minor = 0;
  EXPECT_EQ(slots.get_TokenVersion(&major, &minor), CSlotsDefs::ERR_NO_SLOT_ATTAHED);

  slots.put_SlotHandle(1);
  ASSERT_EQ(slots.get_TokenState(&state), 0);
  // 6 is the same state EventsForUnknownReadersAreIgnored expects from a slot whose card events
  // were all ignored.
  EXPECT_EQ(state, 6u);
  ASSERT_EQ(slots.get_SlotName(&name), 0);
  EXPECT_EQ(vexa::BstrToUtf8(name).value_or(""), "Reader A");
  SysFreeString(name);
  EXPECT_EQ(slots.get_TokenVersion(&major, &minor), CSlotsDefs::ERR_NO_TOKEN);
  long ulen = 0;
  BSTR uid = nullptr;
  EXPECT_EQ(slots.get_UID(&ulen, &uid), CSlotsDefs::ERR_NO_TOKEN);
  BSTR rnd = nullptr;
  long rlen = 8;
  EXPECT_EQ(slots.get_Random(&rnd, &rlen), CSlotsDefs::ERR_NO_TOKEN);
  // 7 is a sentinel: it shows whether the call wrote the flag at all.
  BOOL present = 7;
  EXPECT_EQ(slots.IsTokenPresent(&present), 0);
  EXPECT_EQ(present, FALSE);

  // A handle of another generation is stale.
  slots.put_SlotHandle(0x101);
  // 0x101 is index 1 with generation 1, while the loaded slot 1 has generation 0. FindSlot
  // therefore rejects it below even though FindSlot(1) succeeds.
  EXPECT_EQ(slots.get_TokenState(&state), CSlotsDefs::ERR_NO_TOKEN);
  EXPECT_EQ(slots.get_SlotName(&name), CSlotsDefs::ERR_NO_TOKEN);
  EXPECT_EQ(slots.get_UID(&ulen, &uid), -1);
  present = 7;
  EXPECT_EQ(slots.IsTokenPresent(&present), 0);
  EXPECT_EQ(present, 7) << "unknown slot leaves the flag";
  EXPECT_EQ(vexa::kernel::FindSlot(0x101), nullptr);
  ASSERT_NE(vexa::kernel::FindSlot(1), nullptr);
  // IsSameToken writes the current handle back through h, as the message on the check below
  // states.
  DWORD h = 0x101;
  BOOL same = 9;
  ASSERT_EQ(slots.IsSameToken(&h, &same), 0);
  EXPECT_EQ(same, FALSE);
  EXPECT_EQ(h, 1u) << "the current handle is given back";
  h = 0x05;
  same = 9;
  ASSERT_EQ(slots.IsSameToken(&h, &same), 0);
  EXPECT_EQ(same, 9) << "no slot 5: outputs unchanged";

  // The token flags of the current slot: its handle is stale.
  BOOL flag = 0;
  // The current handle is still the stale 0x101, so each token-flag call finds no slot.
  DWORD flags = 0;
  EXPECT_EQ(slots.GetInitTokenState(&flag), CSlotsDefs::ERR_NO_SLOT_FOUND);
  EXPECT_EQ(slots.SetInitTokenState(), CSlotsDefs::ERR_NO_SLOT_FOUND);
  EXPECT_EQ(slots.Get_Flags(&flags), CSlotsDefs::ERR_NO_SLOT_FOUND);
  EXPECT_EQ(slots.Set_Flags(1), CSlotsDefs::ERR_NO_SLOT_FOUND);
  EXPECT_EQ(slots.Set_TokenFlags(1, TRUE), CSlotsDefs::ERR_NO_SLOT_FOUND);
  // get_GDOversion takes its own handle and answers for slot 1 even though the current handle is
  // stale.
  EXPECT_EQ(slots.get_GDOversion(1, &major), 0);
  EXPECT_EQ(major, 1) << "no directory loaded: version 1";
  // Label and free memory follow the by-handle rule (slot 1 is not the current one).
  EXPECT_EQ(slots.get_Label(1, &name, &major), CSlotsDefs::ERR_INVALID_PARAMETER);
  EXPECT_EQ(slots.set_Label(1, nullptr, 0), CSlotsDefs::ERR_INVALID_PARAMETER);
  EXPECT_EQ(slots.get_FreeMemory(1, &flags), CSlotsDefs::ERR_INVALID_PARAMETER);

  // By-handle queries: the handle rule and unknown slots.
  CSlots other;
  DWORD total = 1234;
  EXPECT_EQ(other.get_TotalMemory(9, &total), CSlotsDefs::ERR_NO_SLOT_FOUND);
  EXPECT_EQ(other.get_TotalMemory(1, &total), CSlotsDefs::ERR_INVALID_PARAMETER) << "9 became current";
  EXPECT_EQ(slots.get_TotalMemory(0x101, &total), CSlotsDefs::ERR_NO_SLOT_FOUND) << "stale handle";
  EXPECT_EQ(slots.get_TotalMemory(0x201, &total), CSlotsDefs::ERR_INVALID_PARAMETER) << "not the current one";
  // Makes slot 1 current again, so its by-handle queries pass the handle rule.
  slots.put_SlotHandle(1);
  EXPECT_EQ(slots.get_TotalMemory(1, &total), 0);
  EXPECT_EQ(total, 1234u) << "no token: unchanged";
  // With slot 1 current, the token-flag, label and free-memory queries need its token.
  EXPECT_EQ(slots.GetInitTokenState(&flag), CSlotsDefs::ERR_NO_TOKEN);
  EXPECT_EQ(slots.SetInitTokenState(), CSlotsDefs::ERR_NO_TOKEN);
  EXPECT_EQ(slots.Get_Flags(&flags), CSlotsDefs::ERR_NO_TOKEN);
  EXPECT_EQ(slots.Set_Flags(1), CSlotsDefs::ERR_NO_TOKEN);
  EXPECT_EQ(slots.Set_TokenFlags(1, TRUE), CSlotsDefs::ERR_NO_TOKEN);
  flags = 77;
  EXPECT_EQ(slots.get_FreeMemory(1, &flags), CSlotsDefs::ERR_NO_TOKEN);
  EXPECT_EQ(flags, 77u) << "no token: unchanged";
  EXPECT_EQ(slots.get_Label(1, &name, &major), CSlotsDefs::ERR_NO_TOKEN);
  const WCHAR label[] = {'L'};
  EXPECT_EQ(slots.set_Label(1, label, 1), CSlotsDefs::ERR_NO_TOKEN);
  // 9 is not the current handle, so the handle rule refuses it before it looks for a slot.
  EXPECT_EQ(slots.get_FreeMemory(9, &flags), CSlotsDefs::ERR_INVALID_PARAMETER) << "not the current one";
  EXPECT_EQ(slots.IsSecAuthProtected(9, &flag), CSlotsDefs::ERR_NO_SLOT_FOUND);
  const WCHAR atr[] = {0x3B, 0x00};
  EXPECT_EQ(slots.IsSameATR(1, atr, 2), 0);
  BOOL pad = 5;
  // The return of 1 and the written FALSE are both checked: pad was set to 5, so the check shows
  // the call wrote the flag.
  EXPECT_EQ(slots.IsPinPadOn(&pad), 1);
  EXPECT_EQ(pad, FALSE) << "not a PIN-pad reader";
}

TEST_F(SlotUnit, WithTokenRunsOnlyWithAnOpenToken) {
  LoadWithReaders({"Reader A"});
  struct Case {
    DWORD handle;
    bool body;
    long rc;
    const char* what;
  };
  // No row has an open token, so the body must never run. Handle 1 gives ERR_NO_TOKEN with a body
  // but ERR_INVALID_PARAMETER without one, which shows the empty-body check comes first.
  const Case cases[] = {
      {0, true, CSlotsDefs::ERR_NO_SLOT_FOUND, "no handle"},
      {9, true, CSlotsDefs::ERR_NO_SLOT_FOUND, "unknown slot"},
      {0x101, true, CSlotsDefs::ERR_NO_SLOT_FOUND, "stale handle (other generation)"},
      {1, true, CSlotsDefs::ERR_NO_TOKEN, "slot without a card"},
      {1, false, CSlotsDefs::ERR_INVALID_PARAMETER, "no body"},
  };
  for (const auto& c : cases) {
    int ran = 0;
    const CSlots::TokenWork body = [&](CToken&) -> long {
      ++ran;
      return 0;
    };
    // WithToken is static and reaches the table by handle, with no CSlots object.
    EXPECT_EQ(CSlots::WithToken(c.handle, c.body ? body : CSlots::TokenWork{}), c.rc) << c.what;
    EXPECT_EQ(ran, 0) << c.what << ": the body must not run";
  }
  const std::string t = env->TraceText();
  EXPECT_NE(t.find("OUT -> CSlots::WithToken - ERR_NO_TOKEN\n"), std::string::npos) << t;
}

// An allocation that fails inside an exported method comes out as ERR_MEMORY
// and leaves the object as it was. (The trace cannot record it: its own line
// needs memory too.)
TEST_F(SlotUnit, ExceptionsInsideAnEntryPointBecomeErrMemory) {
  const WCHAR aid[] = {0xA0, 0x00, 0x00, 0x07};
  // Five bytes that differ from the stored four, so a partial or complete store would show in
  // get_AID.
  const WCHAR other[] = {0xA0, 0x00, 0x00, 0x00, 0x99};
  ASSERT_EQ(slots.put_AID(aid, 4), 0);
  long rc = 0;
  {
    // Only put_AID runs while allocations are refused; rc is checked after the scope because the
    // EXPECT macros allocate too.
    RefuseAllocations refuse;
    rc = slots.put_AID(other, 5);
  }
  EXPECT_EQ(rc, CSlotsDefs::ERR_MEMORY);
  BSTR got = nullptr;
  long len = 0;
  ASSERT_EQ(slots.get_AID(&got, &len), 0);
  EXPECT_EQ(vexa::BstrToBytes(got), (std::vector<BYTE>{0xA0, 0x00, 0x00, 0x07})) << "the AID is unchanged";
  SysFreeString(got);

  // The same inside a CToken method: a new attribute cannot be stored.
  CToken token(1, "Reader A");
  const BYTE key[] = {'K'}, newKey[] = {'N'};
  const BYTE one[] = {1}, two[] = {2};
  ASSERT_EQ(token.SetTokenAttribute(key, one), 0);
  {
    RefuseAllocations refuse;
    rc = token.SetTokenAttribute(newKey, two);
  }
  EXPECT_EQ(rc, CObjDefs::ERR_MEMORY);
  std::vector<BYTE> value;
  // The refused SetTokenAttribute stored nothing under the new key, not even an empty value.
  EXPECT_EQ(token.GetTokenAttribute(newKey, value), CObjDefs::ERR_NO_ATTRIBUTE_FOUND);
  ASSERT_EQ(token.GetTokenAttribute(key, value), 0);
  EXPECT_EQ(value, std::vector<BYTE>{1}) << "the stored attributes are unchanged";
}

TEST_F(SlotUnit, LoadCountAndRelease) {
  EXPECT_FALSE(CSlots::AlreadyLoaded());
  LoadWithReaders({"Reader A"});
  // A second LoadSlots adds to the count instead of failing, so each client must unload once.
  ASSERT_EQ(slots.LoadSlots(1), 0);
  EXPECT_EQ(vexa::kernel::SlotsTimesLoaded(), 2);
  ASSERT_EQ(slots.UnloadSlots(), 0);
  EXPECT_TRUE(CSlots::AlreadyLoaded());
  EXPECT_NE(vexa::kernel::FindSlot(1), nullptr) << "the table stays while another client holds it";
  ASSERT_EQ(slots.UnloadSlots(), 0);
  EXPECT_FALSE(CSlots::AlreadyLoaded());
  EXPECT_EQ(vexa::kernel::FindSlot(1), nullptr);
  // An extra unload leaves the count at 0 rather than taking it lower.
  ASSERT_EQ(slots.UnloadSlots(), 0) << "an extra call is harmless";
  EXPECT_EQ(vexa::kernel::SlotsTimesLoaded(), 0);
}

TEST_F(SlotUnit, EventsForUnknownReadersAreIgnored) {
  // Sent before LoadWithReaders, so it meets an empty table; it is still traced as unhandled.
  vexa::kernel::SlotEventCallback("Nobody", CARD_EVENT_REMOVED);  // empty table
  LoadWithReaders({"Reader A"});
  vexa::kernel::SlotEventCallback("Reader a", CARD_EVENT_REMOVED);  // names compare exactly
  vexa::kernel::SlotEventCallback(nullptr, CARD_EVENT_REMOVED);
  // A present event leaves both the state and freshness as they were, as the checks below show.
  vexa::kernel::SlotEventCallback("Reader A", CARD_EVENT_PRESENT);  // ignored
  auto s = vexa::kernel::FindSlot(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->TokenState(), 6u);
  EXPECT_TRUE(s->IsFresh());
  const std::string t = env->TraceText();
  EXPECT_NE(t.find("Unhandled smartcard reader Nobody"), std::string::npos) << t;
  EXPECT_NE(t.find("Unhandled smartcard reader Reader a"), std::string::npos);
}

TEST_F(SlotUnit, OneReaderGoingKeepsTheTableTheLastReleasesIt) {
  LoadWithReaders({"Reader A", "Reader B"});
  // Once Reader A is gone, slot 1 shows state 16 and is no longer fresh.
  vexa::kernel::SlotEventCallback("Reader A", CARD_EVENT_READER_GONE);
  auto a = vexa::kernel::FindSlot(1);
  ASSERT_NE(a, nullptr) << "Reader B is still there, so the table stays";
  EXPECT_EQ(a->TokenState(), 16u);
  EXPECT_FALSE(a->IsFresh());
  EXPECT_TRUE(CSlots::AlreadyLoaded());

  // A blocked waiter is woken by the event and then by the release.
  long index = 0;
  auto waiter = std::async(std::launch::async, [&] { return slots.get_SlotEvent(&index, TRUE); });
  // Waits until the waiter is registered as blocking, so the event below reaches a blocked waiter
  // instead of arriving before it.
  ASSERT_TRUE(WaitFor([] { return vexa::kernel::BlockingSlotEventWaiters() == 1; }));
  // Reader B is the last reader, so this one event both wakes the waiter with index 2 and releases
  // the table.
  vexa::kernel::SlotEventCallback("Reader B", CARD_EVENT_READER_GONE);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 0);
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(CSlots::AlreadyLoaded()) << "the last reader released the table";
  EXPECT_EQ(vexa::kernel::FindSlot(2), nullptr);

  // Loading again starts afresh (indexes from 1).
  LoadWithReaders({"Reader C"});
  EXPECT_NE(vexa::kernel::FindSlot(1), nullptr);
}

TEST_F(SlotUnit, ReleasingTheTableWakesBlockedWaiters) {
  LoadWithReaders({"Reader A"});
  long index = 0;
  CSlots other;
  // The waiter uses another CSlots, so the unload by slots is the only thing that can end its
  // wait.
  auto waiter = std::async(std::launch::async, [&] { return other.get_SlotEvent(&index, TRUE); });
  ASSERT_TRUE(WaitFor([] { return vexa::kernel::BlockingSlotEventWaiters() == 1; }));
  ASSERT_EQ(slots.UnloadSlots(), 0);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A waiter woken by the release gets -1, unlike the 0 of a waiter woken by an event.
  EXPECT_EQ(waiter.get(), -1);
  EXPECT_EQ(vexa::kernel::BlockingSlotEventWaiters(), 0u);
}

TEST_F(SlotUnit, NonBlockingWaitAndPendingEvent) {
  LoadWithReaders({"Reader A"});
  long index = 5;
  const auto t0 = std::chrono::steady_clock::now();
  // With FALSE the call waits about 200 ms and then reports no event as index -1.
  ASSERT_EQ(slots.get_SlotEvent(&index, FALSE), 0);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(index, -1);
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::seconds(5));

  // An event that comes while nobody polls is there for the next poll, once.
  vexa::kernel::SlotEventCallback("Reader A", CARD_EVENT_REMOVED);
  // The pending event is handed out once; the next poll finds none.
  ASSERT_EQ(slots.get_SlotEvent(&index, FALSE), 0);
  EXPECT_EQ(index, 1);
  ASSERT_EQ(slots.get_SlotEvent(&index, FALSE), 0);
  EXPECT_EQ(index, -1);
  // A null index is refused before any wait.
  EXPECT_EQ(slots.get_SlotEvent(nullptr, FALSE), CSlotsDefs::ERR_INVALID_PARAMETER);
}

TEST_F(SlotUnit, MethodsAreTracedAndRefusedWhenUnstarted) {
  LoadWithReaders({"Reader A"});
  DWORD state = 0;
  slots.get_TokenState(&state);
  const std::string t = env->TraceText();
  // The IN lines use two spaces after IN, so they line up with OUT in the trace.
  for (const char* line : {"IN  -> CSlots::LoadSlots\n", "OUT -> CSlots::LoadSlots\n",
                           "OUT -> CSlots::get_TokenState - ERR_NO_SLOT_ATTAHED\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line << t;
  // Raises the load count to 2; the stop below must release the table anyway.
  ASSERT_EQ(slots.LoadSlots(0), 0);  // a client that never unloads
  env.reset();
  EXPECT_FALSE(CSlots::AlreadyLoaded()) << "the stop released the table whatever the count";
  EXPECT_EQ(vexa::kernel::FindSlot(1), nullptr);
  // stderr is captured and thrown away, so whatever the refused call prints stays out of the test
  // output.
  testing::internal::CaptureStderr();
  // Once the engine has stopped, LoadSlots refuses with ERR_GENERIC.
  EXPECT_EQ(slots.LoadSlots(0), CSlotsDefs::ERR_GENERIC);
  testing::internal::GetCapturedStderr();
}
