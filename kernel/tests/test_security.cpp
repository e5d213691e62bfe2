// The PIN layer against a fake of the slots and the card: the PIN objects'
// own handle counter, the find criteria and their refusals, the commands each
// operation sends (one padding rule for verify, change and unblock's new value,
// secure messaging when the PIN asks for it, the PIN pad), the
// secure-authentication PIN kept and forgotten, the directory entries turned
// into PINs and back, handles kept across a reload, and the PIN dialog through
// a scripted prompt program (one dialog after the other for two threads, no
// prompt program: cancelled within a bound).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "directory/attributes.h"
#include "directory/model.h"
#include "fake_slots.h"
#include "objects/object.h"
#include "security/pin_ops.h"
#include "security/security_backend.h"
#include "security/security_entries.h"
#include "security/security_obj.h"
#include "test_security_prompt.h"
#include "test_slot_env.h"
#include "vexa/kernel/secobjs.h"
#include "vexa/platform/sysstring.h"

namespace {

// Drives the PIN objects (CSecurityObjs and the sec:: load, find, backup and snapshot functions)
// against FakeSecurity, a backend installed per test that plays both the slot layer and a card
// holding PIN values and retry counts. Each test loads directory entries through Load, which turns
// an entry into a PIN object and finds its handle again by label. It then calls the public methods
// and checks the card commands in the fake's log, the directory writes in saves, and the trace
// text. The fixture fills in the card and installs the backend before loading the PIN and PUK, and
// removes the backend first when it tears down. SecurityDialog adds a scripted prompt program
// named through the registry file, which it restores when each test ends. ServeSecPromptIfAsked is
// called here during static initialization, before any test runs; the bool exists only to force
// that call.
[[maybe_unused]] const bool g_servesPrompt = (sec_test::ServeSecPromptIfAsked(), true);

namespace sec = vexa::kernel::security;
namespace dir = vexa::kernel::directory;
using Bytes = std::vector<BYTE>;
using vexa::kernel::Hold;
using vexa::kernel::PlainLock;

using fake_slots::kSlotA;
using fake_slots::kSlotB;
using fake_slots::kStaleA;

// Renders bytes as two uppercase hex digits each, with no separator, so {0xA0, 0x00, 0x01} becomes
// "A00001" and an empty span becomes an empty string; log and save records use it so expectations
// can be written as text.
std::string Hex(std::span<const BYTE> b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (BYTE x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// A PIN text as a system string (freed when it goes).
struct Pin {
  // Widens each char to one UTF-16 unit, so "1234" becomes four units 0x31 to 0x34; an empty text
  // gives a null BSTR rather than an empty one, which is how the tests send a verify with no PIN.
  explicit Pin(const std::string& s) {
    std::u16string w(s.begin(), s.end());
    b = s.empty() ? nullptr : SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.data()), static_cast<UINT>(w.size()));
  }
  ~Pin() { SysFreeString(b); }
  BSTR b = nullptr;
};

// Hands each card command to the FakeSecurity it refers to, which records it in log and answers
// it; WithPinCard makes a new one for each call, and it lives only during that call.
class FakePinCard : public sec::PinCard {
 public:
  explicit FakePinCard(class FakeSecurity& f) : m_f(f) {}
  const std::string& ReaderName() override;
  long Select(const sec::PinPlace& p) override;
  long Verify(BYTE ref, std::span<const BYTE> data, bool sm) override;
  long VerifyPinPad(BYTE ref) override;
  long Change(BYTE ref, std::span<const BYTE> data, bool sm) override;
  long ResetRetryCounter(BYTE ref, bool sm) override;
  void KeepSecAuthPin(std::span<const BYTE> pin) override;
  void ForgetSecAuthPin() override;

 private:
  FakeSecurity& m_f;
};

// The fake: a card with PINs by reference (value, tries left), every command
// in a log, the results settable.
class FakeSecurity : public sec::SecurityBackend {
 public:
  std::string reader = "Reader A";
  // Keys are PIN references as the card sees them; the log prints them in decimal, so 0x10 appears
  // as 16, 0x12 as 18 and 0x15 as 21.
  std::map<BYTE, Bytes> values;         // what the card compares with
  std::map<BYTE, int> tries;            // tries left (0: blocked)
  std::map<BYTE, BYTE> unblockedBy;     // PIN -> the PUK that must be verified before its reset
  // Compare sets this on every comparison that has data: true after a match, false after a
  // mismatch; ResetRetryCounter reads it for the PUK.
  std::map<BYTE, bool> verified;
  // A nonzero change or reset result makes that command fail with this value and leaves values and
  // tries alone; the pin pad result is returned as it is.
  long pinPadResult = 0;
  long changeResult = 0;
  long resetResult = 0;
  // One record per call, in order: lock and unlock around each card session, and inside it select,
  // verify, pinpad, change, reset, keep and forget, with their data in hex and ":sm" when secure
  // messaging was asked for.
  std::vector<std::string> log;
  Bytes kept;                           // the secure-authentication PIN on the token
  bool keptSet = false;
  // Directory writes: "serializer:v1|v2:index:hex" for each UpdateEntry and "save:slot" for each
  // SaveDirectory.
  std::vector<std::string> saves;

  // Slot validity comes from fake_slots::CheckSlot, and its nonzero results pass straight out of
  // WithPinCard.
  long CheckSlot(DWORD h) override { return fake_slots::CheckSlot(h); }
  long SlotName(DWORD h, std::string& name) override {
    // Only kSlotA takes the settable reader name; any other handle reports "Reader B".
    name = h == kSlotA ? reader : "Reader B";
    return 0;
  }
  long WithPinCard(DWORD h, const std::function<long(sec::PinCard&)>& work) override {
    // A slot error returns before lock is logged, so a failed lookup leaves no session in the log;
    // otherwise the work's result is returned after unlock is recorded.
    if (const long r = CheckSlot(h); r != 0) return r;
    log.push_back("lock");
    FakePinCard c(*this);
    const long r = work(c);
    log.push_back("unlock");
    return r;
  }
  long ForgetSecAuthPin(DWORD h) override {
    // Only a missing slot is refused here; any other CheckSlot result still clears the kept PIN
    // and returns 0.
    if (CheckSlot(h) == CObjDefs::ERR_NO_SLOT_FOUND) return CObjDefs::ERR_NO_SLOT_FOUND;
    kept.clear();
    keptSet = false;
    return 0;
  }
  std::string TokenLabel(DWORD, DWORD) override { return "Token A"; }
  long UpdateEntry(DWORD serializer, bool v2, DWORD index, std::span<const BYTE> e) override {
    // For a version-2 entry the tests expect index 0 and no bytes, e.g. "9:v2:0:"; for version 1
    // they expect the index and the whole encoded entry.
    saves.push_back(std::to_string(serializer) + ":" + (v2 ? "v2" : "v1") + ":" + std::to_string(index) + ":" + Hex(e));
    return 0;
  }
  long SaveDirectory(DWORD h) override {
    saves.push_back("save:" + std::to_string(h));
    return 0;
  }

  // The card's answer to a PIN comparison.
  long Compare(BYTE ref, std::span<const BYTE> data) {
    // A reference with zero tries refuses everything, even the right value.
    if (tries.count(ref) && tries[ref] == 0) return -0x6983;
    // An empty comparison only reports the tries left and uses none: with three it answers
    // -(0x63C0 + 3), i.e. -0x63C3.
    if (data.empty()) return -(0x63C0 + tries[ref]);
    // A match restores three tries; a mismatch takes one, so from three the answers run -0x63C2,
    // -0x63C1, then -0x6983 once the count reaches zero.
    if (Bytes(data.begin(), data.end()) == values[ref]) {
      tries[ref] = 3;
      verified[ref] = true;
      return 0;
    }
    verified[ref] = false;
    if (--tries[ref] == 0) return -0x6983;
    return -(0x63C0 + tries[ref]);
  }
};

const std::string& FakePinCard::ReaderName() { return m_f.reader; }
long FakePinCard::Select(const sec::PinPlace& p) {
  // The location is logged as AID and path in hex, e.g. "select:A00001:" for a version-2 PIN,
  // which has no path.
  m_f.log.push_back("select:" + Hex(p.aid) + ":" + Hex(p.path));
  return 0;
}
long FakePinCard::Verify(BYTE ref, std::span<const BYTE> data, bool sm) {
  m_f.log.push_back("verify:" + std::to_string(ref) + ":" + Hex(data) + (sm ? ":sm" : ""));
  return m_f.Compare(ref, data);
}
long FakePinCard::VerifyPinPad(BYTE ref) {
  m_f.log.push_back("pinpad:" + std::to_string(ref));
  return m_f.pinPadResult;
}
long FakePinCard::Change(BYTE ref, std::span<const BYTE> data, bool sm) {
  m_f.log.push_back("change:" + std::to_string(ref) + ":" + Hex(data) + (sm ? ":sm" : ""));
  // A set changeResult fails the change and leaves the stored value as it was.
  if (m_f.changeResult != 0) return m_f.changeResult;
  m_f.values[ref] = Bytes(data.begin(), data.end());
  return 0;
}
long FakePinCard::ResetRetryCounter(BYTE ref, bool sm) {
  m_f.log.push_back("reset:" + std::to_string(ref) + (sm ? ":sm" : ""));
  if (m_f.resetResult != 0) return m_f.resetResult;
  // A PIN listed in unblockedBy is reset only while its PUK's last comparison matched; the PUK
  // itself has no entry there, so this check never holds its reset back.
  if (m_f.unblockedBy.count(ref) && !m_f.verified[m_f.unblockedBy[ref]]) return -0x6982;
  m_f.tries[ref] = 3;
  return 0;
}
void FakePinCard::KeepSecAuthPin(std::span<const BYTE> pin) {
  m_f.log.push_back("keep");
  // Stores the bytes as given, so the tests can see whether the kept PIN is the typed text or its
  // padded form.
  m_f.kept.assign(pin.begin(), pin.end());
  m_f.keptSet = true;
}
void FakePinCard::ForgetSecAuthPin() {
  m_f.log.push_back("forget");
  m_f.kept.clear();
  m_f.keptSet = false;
}

// A byte copy of a string's chars, used for labels and PIN values alike.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A PIN entry of a version-2 directory.
dir::SecEntry Entry(const std::string& label, BYTE id, const std::string& protectedBy = "PUK") {
  // Minimum 4 and maximum 8 are the lengths the member tests read back; an empty protectedBy
  // leaves the field unset, which is how the PUK is loaded.
  dir::SecEntry e;
  e.label = B(label);
  e.id = id;
  e.minLen = 4;
  e.maxLen = 8;
  if (!protectedBy.empty()) e.protectedBy = B(protectedBy);
  return e;
}

sec::SecurityLoadContext Ctx(DWORD slot = kSlotA, uint32_t serializer = 7) {
  // Default serializer 7 and list AID A0 00 01; version-2 PINs select this AID before each
  // command, and FindPinReference matches against it.
  sec::SecurityLoadContext c;
  c.hSlot = slot;
  c.serializerId = serializer;
  c.listAid = {0xA0, 0x00, 0x01};
  return c;
}

// The handle of the PIN that an entry key names.
DWORD HandleByLabel(DWORD slot, const std::string& label) {
  // Searches slot and label together, with the label matched whole; returns the handle of the
  // first match, or 0 when nothing matches or the criteria are refused.
  CSecurityObjs s;
  s.put_SlotHandle(slot);
  vexa::UniqueBstr l(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(std::u16string(label.begin(), label.end()).data()),
                                       static_cast<UINT>(label.size())));
  s.put_Label(l.get());
  s.put_FindCriteria(CSecurityObjs::FIND_BY_SLOT | CSecurityObjs::FIND_BY_LABEL);
  long idx = 0;
  DWORD h = 0;
  return s.Find(&idx, &h) == 0 ? h : 0;
}

class Security : public slot_test::EngineSuite {
 protected:
  void SetUp() override {
    // Card values and tries are set before the backend is installed, then the PIN (0x10, unblocked
    // by the PUK 0x12) and the PUK are loaded on kSlotA; 0x13 is ready for tests that load a third
    // PIN.
    sec::RemoveAllSecurityObjs(0);
    fake = std::make_shared<FakeSecurity>();
    fake->values = {{0x10, B("12345678")}, {0x12, B("87654321")}, {0x13, B("11223344")}};
    fake->tries = {{0x10, 3}, {0x12, 3}, {0x13, 3}};
    fake->unblockedBy = {{0x10, 0x12}};
    sec::SetSecurityBackend(fake);
    pin = Load(Entry("PIN", 0x10));
    puk = Load(Entry("PUK", 0x12, ""));
  }
  void TearDown() override {
    sec::SetSecurityBackend(nullptr);
    sec::RemoveAllSecurityObjs(0);
  }
  static DWORD Load(const dir::SecEntry& e, const sec::SecurityLoadContext& c = Ctx()) {
    // LoadSecurityEntry gives a key, not a handle, so the handle is found again by label in the
    // context's slot; two entries with one label in one slot would give the first one found.
    if (sec::LoadSecurityEntry(e, c) == 0) return 0;
    return HandleByLabel(c.hSlot, std::string(e.label.begin(), e.label.end()));
  }
  long VerifyPin(DWORD h, const std::string& text) {
    // A fresh object with only the handle set, so each verify starts from no state left by an
    // earlier one.
    CSecurityObjs s;
    s.put_hHandle(h);
    Pin p(text);
    return s.Verify(p.b);
  }
  // The log from the first entry that starts with prefix on.
  std::vector<std::string> Commands() const {
    // Keeps only the card commands: lock, unlock and every select are dropped, so an unblock reads
    // e.g. {"verify:18:...", "reset:16"} without the session around it.
    std::vector<std::string> out;
    for (const auto& l : fake->log)
      if (l != "lock" && l != "unlock" && l.rfind("select", 0) != 0) out.push_back(l);
    return out;
  }

  std::shared_ptr<FakeSecurity> fake;
  // Handles of the PIN and PUK loaded by SetUp; 0 if a load was refused.
  DWORD pin = 0, puk = 0;
};

}  // namespace

// ---------------------------------------------------------------- objects and find

TEST_F(Security, HandlesComeFromTheirOwnCounter) {
  // Each read of a counter takes a value: the new PIN gets the value after secBefore, while a
  // second read of the objects' counter is only one past the first, which shows the load took
  // nothing from it.
  ASSERT_NE(pin, 0u);
  ASSERT_NE(puk, 0u);
  EXPECT_NE(pin, puk);
  // The other objects' counter moves on its own: a PIN takes nothing from it.
  const DWORD objBefore = vexa::kernel::objects::NextObjectHandle();
  const DWORD secBefore = sec::NextSecurityHandle();
  const DWORD third = Load(Entry("SIGPIN", 0x13));
  EXPECT_EQ(third, secBefore + 1);
  EXPECT_EQ(vexa::kernel::objects::NextObjectHandle(), objBefore + 1);
}

TEST_F(Security, FindCriteriaAndTheirRefusalsInOrder) {
  // A second PIN labelled PIN on kSlotB, so label-only searches find two and slot searches can be
  // told apart.
  Load(Entry("PIN", 0x20), Ctx(kSlotB));
  struct Case {
    DWORD criteria;
    DWORD slot;
    const char* label;  // null: none set
    bool aid;
    std::vector<std::string> want;  // labels found, in order; empty with rc
    long rc;
    const char* trace;
  };
  // The refusals show the order the criteria are checked in: with AID and slot both unmet the AID
  // is reported, with slot and ID the slot, with ID and label the ID; a label search matches whole
  // labels only, so "PI" finds nothing.
  const Case cases[] = {
      {0, kSlotA, nullptr, false, {}, CObjDefs::ERR_INVALID_CRITERIA, "m_tFindCriteria == 0"},
      {CSecurityObjs::FIND_BY_AID | CSecurityObjs::FIND_BY_SLOT, 0, nullptr, false, {},
       CObjDefs::ERR_INVALID_CRITERIA, "FIND_BY_AID - m_pbsAID == NULL"},
      {CSecurityObjs::FIND_BY_SLOT | CSecurityObjs::FIND_BY_ID, 0, nullptr, false, {},
       CObjDefs::ERR_INVALID_CRITERIA, "FIND_BY_SLOT - m_hSlot==0"},
      {CSecurityObjs::FIND_BY_ID | CSecurityObjs::FIND_BY_LABEL, kSlotA, nullptr, false, {},
       CObjDefs::ERR_INVALID_CRITERIA, "FIND_BY_ID - m_hObj==0"},
      {CSecurityObjs::FIND_BY_LABEL, kSlotA, nullptr, false, {}, CObjDefs::ERR_INVALID_CRITERIA,
       "FIND_BY_LABEL - m_szLabel==NULL"},
      {CSecurityObjs::FIND_BY_SLOT, kSlotA, nullptr, false, {"PIN", "PUK"}, 0, nullptr},
      {CSecurityObjs::FIND_BY_SLOT, kSlotB, nullptr, false, {"PIN"}, 0, nullptr},
      {CSecurityObjs::FIND_BY_LABEL, 0, "PIN", false, {"PIN", "PIN"}, 0, nullptr},
      {CSecurityObjs::FIND_BY_LABEL | CSecurityObjs::FIND_BY_SLOT, kSlotA, "PUK", false, {"PUK"}, 0, nullptr},
      {CSecurityObjs::FIND_BY_LABEL | CSecurityObjs::FIND_BY_SLOT, kSlotA, "PI", false, {}, 0, nullptr},
      {CSecurityObjs::FIND_BY_AID | CSecurityObjs::FIND_BY_SLOT, kSlotA, nullptr, true, {"PIN", "PUK"}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria);
    CSecurityObjs s;
    s.put_FindCriteria(c.criteria);
    s.put_SlotHandle(c.slot);
    if (c.label) {
      Pin l(c.label);
      ASSERT_EQ(s.put_Label(l.b), 0);
    }
    if (c.aid) {
      // Each WCHAR carries one AID byte; these three equal the list AID of Ctx, so both PINs on
      // kSlotA match.
      const std::vector<WCHAR> aid = {0xA0, 0x00, 0x01};
      s.put_AID(aid.data(), 3);
    }
    long idx = 0;
    DWORD h = 0;
    std::vector<std::string> got;
    long rc = 0;
    // Find advances idx itself and returns 0 for each match until ERR_NO_OBJ_FOUND, which ends a
    // successful search.
    while ((rc = s.Find(&idx, &h)) == 0) {
      DWORD cur = 0;
      s.get_hHandle(&cur);
      EXPECT_EQ(cur, h) << "the found handle becomes current";
      got.push_back(sec::FindSecurityObj(h) ? [&] {
        auto o = sec::FindSecurityObj(h);
        Hold<PlainLock> f(o->m_fields);
        return o->m_szLabel;
      }() : std::string("?"));
    }
    if (c.rc != 0) {
      EXPECT_EQ(rc, c.rc);
      // Five refusals share one return code, so each is told apart by its line in the trace.
      EXPECT_NE(s_env->TraceText().find(std::string("CSecurityObjsDefs::ERR_INVALID_CRITERIA - ") + c.trace),
                std::string::npos)
          << c.trace;
    } else {
      EXPECT_EQ(rc, CObjDefs::ERR_NO_OBJ_FOUND);
      EXPECT_EQ(got, c.want);
    }
  }
  // A null label is refused; FIND_BY_ID finds exactly the current PIN.
  CSecurityObjs s;
  EXPECT_EQ(s.put_Label(nullptr), CObjDefs::ERR_INVALID_PARAMETER);
  s.put_hHandle(puk);
  s.put_FindCriteria(CSecurityObjs::FIND_BY_ID);
  long idx = 0;
  DWORD h = 0;
  // With FIND_BY_ID the current handle is the only match: one hit, then no more.
  ASSERT_EQ(s.Find(&idx, &h), 0);
  EXPECT_EQ(h, puk);
  EXPECT_EQ(s.Find(&idx, &h), CObjDefs::ERR_NO_OBJ_FOUND);
}

TEST_F(Security, MembersComeFromTheDirectory) {
  CSecurityObjs s;
  s.put_hHandle(pin);
  long n = 0;
  // Both setters report success yet change nothing; the lengths stay the entry's 4 and 8.
  EXPECT_EQ(s.put_MinLen(12), 0);
  EXPECT_EQ(s.put_MaxLen(12), 0);
  ASSERT_EQ(s.get_MinLen(&n), 0);
  EXPECT_EQ(n, 4) << "put_MinLen is ignored";
  ASSERT_EQ(s.get_MaxLen(&n), 0);
  EXPECT_EQ(n, 8);
  BOOL b = TRUE;
  ASSERT_EQ(s.get_Bio(&b), 0);
  EXPECT_FALSE(b);
  auto e = Entry("NEW", 0x14);
  // An entry loaded with init false reads false until set_InitState(1), and set_InitState(0)
  // clears it again.
  e.init = false;
  const DWORD fresh = Load(e);
  s.put_hHandle(fresh);
  ASSERT_EQ(s.get_InitState(&b), 0);
  EXPECT_FALSE(b);
  EXPECT_EQ(s.set_InitState(1), 0);
  ASSERT_EQ(s.get_InitState(&b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(s.set_InitState(0), 0) << "a token reset marks the PIN not set";
  ASSERT_EQ(s.get_InitState(&b), 0);
  EXPECT_FALSE(b);
  // An unknown handle makes the getters fail with ERR_NO_OBJ_FOUND rather than return defaults.
  s.put_hHandle(9999999);
  EXPECT_EQ(s.get_MinLen(&n), CObjDefs::ERR_NO_OBJ_FOUND);
}

// ---------------------------------------------------------------- verify, change, unblock

TEST_F(Security, OnePaddingRuleForEveryPinValue) {
  // Short values of the user PIN (reference 10) go out as 8 bytes padded with
  // FF; other references and full-length values as they are.
  struct Case {
    DWORD* handle;
    const char* text;
    const char* wire;
  };
  // Trace: "1234" is 31 32 33 34, padded with four FF to 8 bytes; "123456789" is 9 bytes and goes
  // out unshortened; the PUK's "8765" is not padded.
  Case cases[] = {{&pin, "1234", "31323334FFFFFFFF"},
                  {&pin, "1234567", "31323334353637FF"},
                  {&pin, "12345678", "3132333435363738"},
                  {&pin, "123456789", "313233343536373839"},
                  {&puk, "8765", "38373635"}};
  for (const Case& c : cases) {
    // Only the PIN and the PUK appear in the cases, so any other handle means the PUK.
    const BYTE ref = *c.handle == pin ? 0x10 : 0x12;
    SCOPED_TRACE(c.text);
    // Verify.
    fake->log.clear();
    VerifyPin(*c.handle, c.text);
    EXPECT_EQ(Commands().front(), "verify:" + std::to_string(ref) + ":" + c.wire);
    // The wrong values used up tries; restoring three keeps the five cases from blocking the PIN.
    fake->tries[ref] = 3;
    // Change.
    fake->log.clear();
    CSecurityObjs s;
    s.put_hHandle(*c.handle);
    Pin p(c.text);
    // Change stores the padded bytes in the fake, so later verifies compare against them.
    EXPECT_EQ(s.Change(p.b), 0);
    EXPECT_EQ(Commands(), std::vector<std::string>{"change:" + std::to_string(ref) + ":" + c.wire});
    // Unblock's new value (the user PIN, unblocked by the PUK).
    if (ref == 0x10) {
      // Keeps the PUK's value at 87654321 so the unblock's verify of the PUK matches.
      fake->values[0x12] = B("87654321");
      fake->log.clear();
      Pin k("87654321");
      // An unblock with a new value ends with the change to it, padded by the same rule as verify,
      // e.g. change:16:31323334FFFFFFFF.
      ASSERT_EQ(s.Unblock(static_cast<long>(puk), k.b, p.b), 0);
      EXPECT_EQ(Commands().back(), "change:16:" + std::string(c.wire));
    }
  }
  // The sequence the issue names: a PIN changed to a short value verifies.
  CSecurityObjs s;
  s.put_hHandle(pin);
  // Starts from a known value, since the case loop left the PIN holding the bytes of "123456789".
  fake->values[0x10] = B("12345678");
  ASSERT_EQ(VerifyPin(pin, "12345678"), 0);
  Pin shorter("4321");
  // The new value is stored padded as 31323334FFFFFFFF, and a verify of "4321" pads the same way,
  // so the two match and the tries go back to 3.
  ASSERT_EQ(s.Change(shorter.b), 0);
  EXPECT_EQ(VerifyPin(pin, "4321"), 0);
  EXPECT_EQ(fake->tries[0x10], 3);
}

TEST_F(Security, WrongPinsCountDownThenBlock) {
  // From three tries: -(0x63C0 + 2), -(0x63C0 + 1), then the blocked answer at zero; after that
  // even the right PIN is refused.
  EXPECT_EQ(VerifyPin(pin, "00000000"), -0x63C2);
  EXPECT_EQ(VerifyPin(pin, "00000000"), -0x63C1);
  EXPECT_EQ(VerifyPin(pin, "00000000"), -0x6983);
  EXPECT_EQ(VerifyPin(pin, "12345678"), -0x6983) << "blocked";
}

TEST_F(Security, EmptyPinUsesThePadOnlyOnAPinPadReader) {
  struct Case {
    const char* reader;
    long padResult;
    std::string command;
    long rc;
  };
  // An empty PIN arrives as a null BSTR; on a reader that IsPinPadReader refuses, it goes to the
  // card as a verify with no data, which the fake answers with the tries left (-0x63C3) without
  // using one.
  const Case cases[] = {
      {"Reader A", 0, "verify:16:", -0x63C3},
      {"OMNIKEY CardMan 3821 00 00", 0, "pinpad:16", 0},
      {"OMNIKEY CardMan 3821 00 00", CObjDefs::ERR_NOT_SUPPORTED, "pinpad:16", CObjDefs::ERR_NOT_SUPPORTED},
      {"OMNIKEY CardMan 3121", 0, "verify:16:", -0x63C3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    fake->reader = c.reader;
    // On a pin pad reader the pad's answer becomes the call's result, failure included.
    fake->pinPadResult = c.padResult;
    fake->log.clear();
    EXPECT_EQ(VerifyPin(pin, ""), c.rc);
    EXPECT_EQ(Commands().front(), c.command);
  }
  // The check accepts other suffixes after the model and is case-sensitive, so the lowercase name
  // is refused.
  EXPECT_TRUE(sec::IsPinPadReader("OMNIKEY CardMan 3821 01"));
  EXPECT_FALSE(sec::IsPinPadReader("omnikey cardman 3821"));
}

TEST_F(Security, SecureMessagingWhenThePinAsksForIt) {
  auto e = Entry("SMPIN", 0x15);
  dir::AttributeList attrs;
  // The attribute set here makes the PIN ask for secure messaging, as the ":sm" suffixes on its
  // commands show.
  dir::SetAttribute(attrs, std::vector<BYTE>{0x01, 0x00, 0x00, 0x80}, std::vector<BYTE>{0x01});
  e.attributes = dir::EncodeAttributesV2(attrs);
  const DWORD sm = Load(e);
  ASSERT_NE(sm, 0u);
  fake->values[0x15] = B("2468");
  fake->tries[0x15] = 3;
  fake->log.clear();
  EXPECT_EQ(VerifyPin(sm, "2468"), 0);
  CSecurityObjs s;
  s.put_hHandle(sm);
  Pin p("1357");
  EXPECT_EQ(s.Change(p.b), 0);
  Pin k("87654321");
  // Unblock with no new value: the PUK is verified, then the PIN's counter is reset; only the
  // reset carries the PIN's secure messaging.
  EXPECT_EQ(s.Unblock(static_cast<long>(puk), k.b, nullptr), 0);
  // The PUK has no such attribute, so its verify goes out plain; log[0] is the first session's
  // lock, so log[1] below is its select, the list AID with an empty path.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"verify:21:32343638:sm", "change:21:31333537:sm",
                                                  "verify:18:3837363534333231", "reset:21:sm"}))
      << "the PUK has no indicator: plain";
  // Every command selects the security list's location first (version 2).
  EXPECT_EQ(fake->log[1], "select:A00001:");
}

TEST_F(Security, UnblockStepsAndTheirFailures) {
  CSecurityObjs s;
  s.put_hHandle(pin);
  // Three wrong values take the PIN's tries from 3 to 0.
  for (int i = 0; i < 3; ++i) VerifyPin(pin, "00000000");
  ASSERT_EQ(fake->tries[0x10], 0);
  // A wrong PUK: its card answer, and no reset.
  fake->log.clear();
  Pin wrong("11111111"), k("87654321"), fresh("24682468");
  // The PUK's wrong value costs one of its tries, giving -(0x63C0 + 2), and no reset is sent.
  EXPECT_EQ(s.Unblock(static_cast<long>(puk), wrong.b, fresh.b), -0x63C2);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"verify:18:3131313131313131", "forget"}))
      << "a failed verify forgets the secure-authentication PIN";
  // No new value: the old PIN works again.
  fake->log.clear();
  // Without a new value only the retry counter is reset; the old value 12345678 stays on the card.
  ASSERT_EQ(s.Unblock(static_cast<long>(puk), k.b, nullptr), 0);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"verify:18:3837363534333231", "reset:16"}));
  EXPECT_EQ(VerifyPin(pin, "12345678"), 0);
  EXPECT_NE(s_env->TraceText().find("\tunblock only\n"), std::string::npos);
  // A new value: the new PIN works.
  ASSERT_EQ(s.Unblock(static_cast<long>(puk), k.b, fresh.b), 0);
  EXPECT_EQ(VerifyPin(pin, "24682468"), 0);
  // A refused reset or change comes back as -2; a refused public Change as -7.
  fake->resetResult = -0x6982;
  EXPECT_EQ(s.Unblock(static_cast<long>(puk), k.b, fresh.b), sec::kPinCardFailure);
  fake->resetResult = 0;
  fake->changeResult = -0x6982;
  EXPECT_EQ(s.Unblock(static_cast<long>(puk), k.b, fresh.b), sec::kPinCardFailure);
  EXPECT_EQ(s.Change(fresh.b), sec::kChangeFailure);
  EXPECT_EQ(s.Change(nullptr), sec::kChangeFailure);
  // An unknown PUK handle.
  EXPECT_EQ(s.Unblock(987654, k.b, nullptr), CObjDefs::ERR_NO_OBJ_FOUND);
}

TEST_F(Security, LookupsAndSlots) {
  CSecurityObjs s;
  Pin p("12345678");
  // A new object has handle 0, which names no PIN.
  EXPECT_EQ(s.Verify(p.b), CObjDefs::ERR_NO_OBJ_FOUND) << "no current handle";
  s.put_hHandle(123456);
  EXPECT_EQ(s.Verify(p.b), CObjDefs::ERR_NO_OBJ_FOUND);
  const DWORD stale = Load(Entry("OLD", 0x16), Ctx(kStaleA));
  const DWORD gone = Load(Entry("GONE", 0x17), Ctx(0x0109));
  s.put_hHandle(stale);
  EXPECT_EQ(s.Verify(p.b), CObjDefs::ERR_NO_OBJ_FOUND) << "the slot's card was exchanged";
  s.put_hHandle(gone);
  EXPECT_EQ(s.Verify(p.b), CObjDefs::ERR_NO_SLOT_FOUND);
  // A PIN unit that is no byte.
  const char16_t wide[] = {u'1', u'\x4e2d', u'3', u'4'};
  vexa::UniqueBstr w(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(wide), 4));
  s.put_hHandle(pin);
  EXPECT_EQ(s.Verify(w.get()), CObjDefs::ERR_MEMORY);
  // Commands covers the whole test, so none of the failed verifies above sent a command either.
  EXPECT_EQ(Commands().size(), 0u) << "nothing reached the card";
}

TEST_F(Security, TheSecureAuthenticationPinIsKeptAndForgotten) {
  auto e = Entry("SIGPIN", 0x13);
  e.secAuth = true;
  const DWORD sig = Load(e);
  ASSERT_NE(sig, 0u);
  // The PIN is marked secAuth, so a successful verify passes its text to KeepSecAuthPin.
  EXPECT_EQ(VerifyPin(sig, "11223344"), 0);
  EXPECT_TRUE(fake->keptSet);
  EXPECT_EQ(fake->kept, B("11223344")) << "the text as typed (the token pads when it verifies)";
  // Another PIN verified: kept; any failure: forgotten.
  EXPECT_EQ(VerifyPin(pin, "12345678"), 0);
  EXPECT_TRUE(fake->keptSet);
  // A failed verify of another PIN forgets the kept one: its tries go from 3 to 2, giving -0x63C2,
  // and keptSet turns false.
  EXPECT_EQ(VerifyPin(pin, "00000000"), -0x63C2);
  EXPECT_FALSE(fake->keptSet);
  // The logout call.
  EXPECT_EQ(VerifyPin(sig, "11223344"), 0);
  // The static call works per slot; a slot the fake does not know gives ERR_NO_SLOT_FOUND.
  EXPECT_EQ(CSecurityObjs::ForgetSecAuthPin(kSlotA), 0);
  EXPECT_FALSE(fake->keptSet);
  EXPECT_EQ(CSecurityObjs::ForgetSecAuthPin(0x0109), CObjDefs::ERR_NO_SLOT_FOUND);
  // The token facts.
  const auto f = sec::PinFactsOf(kSlotA);
  EXPECT_EQ(f.pinRef, 0x10);
  EXPECT_EQ(f.pukRef, 0x12);
  EXPECT_EQ(f.secAuthHandle, sig);
  EXPECT_EQ(f.secAuthId, 0x13);
  EXPECT_EQ(f.secAuthLabel, "SIGPIN");
  EXPECT_FALSE(f.bioPin);
  // A second secure-authentication PIN on the token is not loaded.
  auto second = Entry("SIGPIN2", 0x14);
  second.secAuth = true;
  // A second secAuth PIN on the token is refused with key 0, so a lookup by its label finds
  // nothing.
  EXPECT_EQ(sec::LoadSecurityEntry(second, Ctx()), 0u);
  BYTE ref = 0;
  // With no AID the lookup goes by slot and label alone.
  EXPECT_EQ(sec::FindPinReference(kSlotA, {}, "SIGPIN", ref), 0);
  EXPECT_EQ(ref, 0x13);
  EXPECT_EQ(sec::FindPinReference(kSlotA, {}, "SIGPIN2", ref), CObjDefs::ERR_NO_OBJ_FOUND);
  // By application: the list's AID of a version-2 PIN.
  EXPECT_EQ(sec::FindPinReference(kSlotA, Bytes{0xA0, 0x00, 0x01}, "SIGPIN", ref), 0);
  EXPECT_EQ(sec::FindPinReference(kSlotA, Bytes{0xA0, 0x00, 0x02}, "SIGPIN", ref), CObjDefs::ERR_NO_OBJ_FOUND);
  EXPECT_EQ(sec::FindPinReference(kSlotB, {}, "SIGPIN", ref), CObjDefs::ERR_NO_OBJ_FOUND) << "another slot";
}

TEST_F(Security, NoPinInTheTrace) {
  // Each secret is a distinct digit string, so no other trace text contains it by chance.
  VerifyPin(pin, "97531246");
  CSecurityObjs s;
  s.put_hHandle(pin);
  Pin p("86429753"), k("13572468");
  s.Change(p.b);
  s.Unblock(static_cast<long>(puk), k.b, p.b);
  // Besides the texts, the trace is searched for the hex the first one takes on the card,
  // 3937353331323436; the entry and exit lines show tracing was on.
  const std::string t = s_env->TraceText();
  EXPECT_NE(t.find("IN  -> CSecurityObjs::Verify"), std::string::npos);
  EXPECT_NE(t.find("OUT -> CSecurityObjs::Unblock"), std::string::npos);
  for (const char* secret : {"97531246", "86429753", "13572468", "3937353331323436"})
    EXPECT_EQ(t.find(secret), std::string::npos) << secret;
}

// ---------------------------------------------------------------- directory entries

TEST_F(Security, VersionTwoEntriesBecomePinsAndComeBackUnchanged) {
  // Every field set here must come back unchanged in the snapshot: flags, AID, path and one
  // attribute, on kSlotB under serializer 9.
  auto e = Entry("SIGPIN", 0x13);
  e.secAuth = true;
  e.bioPin = true;
  e.init = false;
  e.aid = Bytes{0xA0, 0x00, 0x02};
  e.path = Bytes{0x3F, 0x00, 0x50, 0x00};
  dir::AttributeList attrs;
  dir::SetAttribute(attrs, std::vector<BYTE>{3, 0, 0, 0}, B("SIGPIN"));
  e.attributes = dir::EncodeAttributesV2(attrs);
  // The key is what the snapshot later reports for this entry.
  const uint32_t key = sec::LoadSecurityEntry(e, Ctx(kSlotB, 9));
  ASSERT_NE(key, 0u);
  const DWORD h = HandleByLabel(kSlotB, "SIGPIN");
  auto o = sec::FindSecurityObj(h);
  ASSERT_TRUE(o);
  {
    Hold<PlainLock> f(o->m_fields);
    EXPECT_TRUE(o->m_bSecAuth);
    EXPECT_TRUE(o->m_bBio);
    EXPECT_FALSE(o->m_bInit);
    EXPECT_EQ(o->m_bID, 0x13);
    EXPECT_EQ(o->m_bMinLen, 4);
    EXPECT_EQ(o->m_bMaxLen, 8);
    EXPECT_EQ(o->m_protectedBy, std::optional<std::string>("PUK"));
    EXPECT_EQ(o->m_path, e.path);
    EXPECT_EQ(o->m_AID, e.aid);
    EXPECT_EQ(o->m_dwSerializer, 9u);
    // The attribute on this entry does not ask for secure messaging.
    EXPECT_FALSE(o->UsesSecureMessaging());
  }
  EXPECT_TRUE(sec::PinFactsOf(kSlotB).bioPin);
  // Unchanged: the entry as read, under the key the load gave.
  std::vector<dir::SavedObject> out;
  // A snapshot is per serializer and slot: 9 on kSlotB holds the entry, 7 does not.
  sec::SnapshotSecurity(9, kSlotB, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].key, key);
  EXPECT_EQ(std::get<dir::SecEntry>(out[0].entry), e);
  // Another directory's snapshot does not hold it.
  out.clear();
  sec::SnapshotSecurity(7, kSlotB, out);
  EXPECT_TRUE(out.empty());
  // A changed attribute and init state come back in the entry.
  CSecurityObjs s;
  s.put_hHandle(h);
  // Key and value carry one byte per WCHAR, so the value is the bytes {1, 2}; SetAttribute writes
  // at once, with UpdateEntry for version 2 at index 0 and then SaveDirectory for the slot.
  const std::vector<WCHAR> k = {0x90, 0, 0, 0x80}, v = {1, 2};
  ASSERT_EQ(s.SetAttribute(k.data(), 4, v.data(), 2), 0);
  EXPECT_EQ(fake->saves, (std::vector<std::string>{"9:v2:0:", "save:" + std::to_string(kSlotB)})) << "written at once";
  s.set_InitState(1);
  out.clear();
  sec::SnapshotSecurity(9, kSlotB, out);
  ASSERT_EQ(out.size(), 1u);
  const auto& now = std::get<dir::SecEntry>(out[0].entry);
  EXPECT_TRUE(now.init);
  dir::AttributeList got;
  ASSERT_EQ(dir::DecodeAttributesV2(now.attributes, got), dir::AttrResult::Ok);
  // The new attribute comes after the one read, so there are two.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].second, (Bytes{1, 2}));
  long len = 0;
  BSTR val = nullptr;
  // The length reported is the value's byte count, 2.
  ASSERT_EQ(s.GetAttribute(k.data(), 4, &len, &val), 0);
  EXPECT_EQ(len, 2);
  SysFreeString(val);
  // Entries that stay as read: unreadable attributes.
  auto bad = Entry("BAD", 0x19);
  // Attribute bytes that do not decode make the load refuse the entry with key 0, as slot 0 does.
  bad.attributes = {0x30, 0x03, 0x06, 0x01};
  EXPECT_EQ(sec::LoadSecurityEntry(bad, Ctx()), 0u);
  EXPECT_EQ(sec::LoadSecurityEntry(Entry("X", 1), Ctx(0)), 0u) << "no slot";
}

TEST_F(Security, VersionOneEntriesDecodeEncodeAndSave) {
  sec::SecEntryV1 e;
  e.id = 0x10;
  e.minLen = 4;
  e.maxLen = 8;
  e.label = B("PIN");
  e.path = Bytes{0x3F, 0x00};
  e.aid = Bytes{0xA0, 0x00, 0x01};
  e.protectedBy = B("PUK");
  dir::SetAttribute(e.attributes, std::vector<BYTE>{3, 0, 0, 0}, B("PIN"));
  const Bytes element = sec::EncodeSecEntryV1(e);
  // Items in their writing order: 36 37 38 39 3B 41 45 20.
  std::vector<BYTE> keys;
  // Each item is found by its byte pattern and its key byte collected, which gives the order the
  // encoder writes items in.
  for (size_t i = 0; i + 4 < element.size(); ++i)
    if (element[i] == 0x30 && element[i + 2] == 0x06 && element[i + 3] == 0x01) keys.push_back(element[i + 4]);
  EXPECT_EQ(keys, (std::vector<BYTE>{0x36, 0x37, 0x38, 0x39, 0x3B, 0x41, 0x45, 0x20}));
  // Decoding the encoded entry gives back an equal entry.
  ASSERT_EQ(sec::DecodeSecEntryV1(element), e);
  // Malformed entries are refused (never a crash).
  const Bytes id2 = [] {
    sec::SecEntryV1 x;
    x.label = B("L");
    Bytes b = sec::EncodeSecEntryV1(x);
    b[8] = 0x02;  // the ID item's value length
    return b;
  }();
  // Empty input, short leads, the element one byte short or one byte long, and the altered ID are
  // each refused.
  const std::vector<Bytes> bad = {{}, {0x31}, {0x31, 0x05, 0x30}, {0x04, 0x00}, Bytes(element.begin(), element.end() - 1),
                                  [&] { Bytes b = element; b.push_back(0); return b; }(), {0x31, 0x00}, id2};
  for (const Bytes& b : bad) EXPECT_FALSE(sec::DecodeSecEntryV1(b)) << Hex(b);
  // Every proper prefix of a valid element is refused as well.
  for (size_t cut = 0; cut < element.size(); ++cut)
    EXPECT_FALSE(sec::DecodeSecEntryV1(std::span<const BYTE>(element).first(cut))) << cut;

  // Loaded at its place; SetAttribute rewrites that place with the new entry.
  sec::SecurityLoadContext c = Ctx(kSlotB, 11);
  // With version2 false the PIN selects its own AID and path instead of the list's, as the log
  // shows below.
  c.version2 = false;
  ASSERT_NE(sec::LoadSecurityEntryV1(3, element, c), 0u);
  // Index 0 is refused, and so is an entry that does not decode.
  EXPECT_EQ(sec::LoadSecurityEntryV1(0, element, c), 0u);
  EXPECT_EQ(sec::LoadSecurityEntryV1(4, Bytes{0x31, 0x00}, c), 0u);
  const DWORD h = HandleByLabel(kSlotB, "PIN");
  ASSERT_NE(h, 0u);
  DWORD index = 0;
  Bytes now;
  // CurrentEntryV1 gives the directory index and the bytes to write, which are the bytes read for
  // as long as nothing has changed.
  ASSERT_TRUE(sec::CurrentEntryV1(*sec::FindSecurityObj(h), index, now));
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(now, element) << "unchanged: as read";
  // Version 1: commands select the PIN's own AID and path.
  fake->log.clear();
  VerifyPin(h, "12345678");
  // log[1] is the first session's select: the PIN's own AID A0 00 01 and path 3F 00.
  EXPECT_EQ(fake->log[1], "select:A00001:3F00");
  CSecurityObjs s;
  s.put_hHandle(h);
  const std::vector<WCHAR> k = {0x90, 0, 0, 0x80}, v = {7};
  // The write carries serializer 11, v1, index 3 and the whole re-encoded entry with the new
  // attribute added, followed by the directory save.
  ASSERT_EQ(s.SetAttribute(k.data(), 4, v.data(), 1), 0);
  ASSERT_EQ(fake->saves.size(), 2u);
  sec::SecEntryV1 want = e;
  dir::SetAttribute(want.attributes, std::vector<BYTE>{0x90, 0, 0, 0x80}, std::vector<BYTE>{7});
  EXPECT_EQ(fake->saves[0], "11:v1:3:" + Hex(sec::EncodeSecEntryV1(want)));
  EXPECT_EQ(fake->saves[1], "save:" + std::to_string(kSlotB));
  // The entry written is the one remembered: unchanged now, it is given as is.
  ASSERT_TRUE(sec::CurrentEntryV1(*sec::FindSecurityObj(h), index, now));
  EXPECT_EQ(now, sec::EncodeSecEntryV1(want));
}

TEST_F(Security, HandlesSurviveAReload) {
  auto sig = Entry("SIGPIN", 0x13);
  sig.secAuth = true;
  sig.path = Bytes{0x3F, 0x00};
  const DWORD hSig = Load(sig);
  const DWORD hPin = pin, hPuk = puk;
  // The reload: back up, drop, load the same card again (one PIN changed).
  sec::SecBackupMap backup;
  // Backup and removal both count the three PINs on kSlotA: PIN, PUK and SIGPIN.
  sec::BackupAllSecurityObjs(backup, kSlotA);
  EXPECT_EQ(backup.size(), 3u);
  EXPECT_EQ(sec::RemoveAllSecurityObjs(kSlotA), 3u);
  ASSERT_NE(sec::LoadSecurityEntry(Entry("PIN", 0x10), Ctx()), 0u);
  // The PUK comes back with protectedBy SO instead of PUK, so it no longer matches its backup.
  ASSERT_NE(sec::LoadSecurityEntry(Entry("PUK", 0x12, "SO"), Ctx()), 0u);  // protected by another
  ASSERT_NE(sec::LoadSecurityEntry(sig, Ctx()), 0u);
  // The matching two get their old handles back; the unmatched PUK's record stays in the map, and
  // the new PUK keeps the handle its load gave.
  EXPECT_EQ(sec::RestoreSecurityObjs(backup, kSlotA), 2u);
  EXPECT_EQ(HandleByLabel(kSlotA, "PIN"), hPin);
  EXPECT_EQ(HandleByLabel(kSlotA, "SIGPIN"), hSig);
  EXPECT_NE(HandleByLabel(kSlotA, "PUK"), hPuk) << "not the same PIN: a new handle";
  EXPECT_EQ(backup.size(), 1u);
  EXPECT_EQ(sec::PinFactsOf(kSlotA).secAuthHandle, hSig);
  // The old handle verifies against the reloaded PIN.
  EXPECT_EQ(VerifyPin(hPin, "12345678"), 0);
  // A reload that fails puts the PINs as they were back.
  sec::SecBackupMap again;
  sec::BackupAllSecurityObjs(again, kSlotA);
  sec::RemoveAllSecurityObjs(kSlotA);
  // A partial reload: one new PIN is loaded, then putting the backup back drops it, restores the
  // previous objects and empties the map.
  ASSERT_NE(sec::LoadSecurityEntry(Entry("HALF", 0x1C), Ctx()), 0u);
  sec::PutBackSecurityObjs(again, kSlotA);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(HandleByLabel(kSlotA, "HALF"), 0u);
  EXPECT_EQ(HandleByLabel(kSlotA, "PIN"), hPin);
  EXPECT_EQ(HandleByLabel(kSlotA, "SIGPIN"), hSig);
}

// ---------------------------------------------------------------- the PIN dialog

TEST_F(Security, ShowLoginNeedsAKnownPinAndExNeverSucceeds) {
  CSecurityObjs s;
  int unblock = 0;
  BSTR p = nullptr;
  long result = 0;
  // With no current handle ShowLogin returns 1.
  EXPECT_EQ(s.ShowLogin(0, &unblock, &p, &result), 1);
  // A PIN on the gone slot also returns 1.
  s.put_hHandle(Load(Entry("X", 0x1A), Ctx(0x0109)));
  EXPECT_EQ(s.ShowLogin(0, &unblock, &p, &result), 1) << "its slot is gone";
  // ShowLoginEx returns 1 for the PIN on the gone slot as well.
  EXPECT_EQ(s.ShowLoginEx(0, nullptr, 0), 1);
  s.put_hHandle(pin);
  // A PIN whose token has no card to verify a finger on: a failure, never
  // success (the fingerprint login itself is tested on virtual cards).
  EXPECT_EQ(s.ShowLoginEx(0, nullptr, 0), CObjDefs::ERR_GENERIC);
  // A null unblock pointer is refused with ERR_INVALID_PARAMETER, even for a valid PIN.
  EXPECT_EQ(s.ShowLogin(0, nullptr, &p, &result), CObjDefs::ERR_INVALID_PARAMETER);
}

class SecurityDialog : public Security {
 protected:
  void SetUp() override {
    // Each test gets its own script directory, numbered by s_runs, and appends the prompt's
    // registry lines to registry.reg, keeping its earlier text in saved.
    Security::SetUp();
    script = std::make_unique<sec_test::SecPromptScript>(s_env->Dir() / ("prompt" + std::to_string(++s_runs)));
    registry = (s_env->Dir() / "registry.reg").string();
    saved = sec_test::ReadAll(registry);
    std::ofstream(registry, std::ios::app) << sec_test::SecPromptScript::RegistryLines(20);
  }
  void TearDown() override {
    // The registry text is put back before the script is dropped and the base teardown runs.
    std::ofstream(registry, std::ios::trunc) << saved;
    script.reset();
    Security::TearDown();
  }
  std::unique_ptr<sec_test::SecPromptScript> script;
  std::string registry, saved;
  static inline int s_runs = 0;
};

TEST_F(SecurityDialog, AnswersOfTheDialog) {
  struct Case {
    const char* answer;
    int unblockBefore;
    long result;
    int unblockAfter;
    const char* pin;  // null: none handed back
  };
  // Answers are queued up front and taken one per ShowLogin: a plain PIN, a PIN with the unblock
  // flag set on return, and a cancel that leaves the flag as passed in and hands back no PIN.
  const Case cases[] = {{"pin 12345678", 0, CSecurityObjs::LOGIN_PIN_ENTERED, 0, "12345678"},
                        {"pin-unblock 87654321", 0, CSecurityObjs::LOGIN_PIN_ENTERED, 1, "87654321"},
                        {"cancel", 1, CSecurityObjs::LOGIN_CANCELLED, 1, nullptr}};
  for (const Case& c : cases) script->Answer(c.answer);
  CSecurityObjs s;
  s.put_hHandle(pin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    int unblock = c.unblockBefore;
    BSTR p = nullptr;
    long result = 0;
    // ShowLogin returns 0 for each answer; the outcome is in result.
    ASSERT_EQ(s.ShowLogin(0, &unblock, &p, &result), 0);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(unblock, c.unblockAfter);
    if (c.pin) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(p), SysStringLen(p)),
                std::u16string(c.pin, c.pin + std::char_traits<char>::length(c.pin)));
      // The PIN entered verifies through the engine.
      if (!c.unblockAfter) {
        // Only the login answer is verified, and it is the card's value 12345678; the unblock
        // answer is the PUK's value.
        EXPECT_EQ(s.Verify(p), 0);
      }
    } else {
      EXPECT_EQ(p, nullptr);
    }
    SysFreeString(p);
  }
  // What the dialog showed: "Insert PIN", reader \ token label, the box enabled.
  const auto log = script->Log();
  std::vector<std::string> shown;
  for (const auto& l : log)
    if (l.rfind("pin begin", 0) == 0) shown.push_back(l);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], "pin begin title=27022 name=PIN info=Reader A \\ Token A enabled=1 checked=0");
  EXPECT_EQ(shown[2], "pin begin title=27022 name=PIN info=Reader A \\ Token A enabled=1 checked=1");
  // No PIN in the prompt's arguments or environment, nor in the trace.
  for (const auto& l : log)
    if (l.rfind("start", 0) == 0) {
      // The start line names a descriptor with --fd and holds neither value.
      EXPECT_NE(l.find("--fd 3"), std::string::npos);
      EXPECT_EQ(l.find("12345678"), std::string::npos);
      EXPECT_EQ(l.find("87654321"), std::string::npos);
    }
  // The trace must not hold the PUK's value either.
  EXPECT_EQ(s_env->TraceText().find("87654321"), std::string::npos);
}

TEST_F(SecurityDialog, APinWithoutALabelGivesAnEmptyName) {
  script->Answer("cancel");
  // Load finds the handle again by the empty label, so a PIN with no label is still reachable.
  const DWORD h = Load(Entry("", 0x1B));
  ASSERT_NE(h, 0u);
  CSecurityObjs s;
  s.put_hHandle(h);
  int unblock = 0;
  BSTR p = nullptr;
  long result = 0;
  ASSERT_EQ(s.ShowLogin(0, &unblock, &p, &result), 0);
  EXPECT_EQ(result, CSecurityObjs::LOGIN_CANCELLED);
  const auto log = script->Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_NE(script->LogText().find("pin begin title=27022 name= info=Reader A"), std::string::npos);
}

TEST_F(SecurityDialog, TwoThreadsGetOneDialogAfterTheOther) {
  // With slow answers, dialogs that overlapped would interleave their begin and end lines.
  script->Answer("slow-pin 11111111");
  script->Answer("slow-pin 22222222");
  std::vector<long> results(2, 0);
  std::vector<std::u16string> pins(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      CSecurityObjs s;
      s.put_hHandle(i == 0 ? pin : puk);
      int unblock = 0;
      BSTR p = nullptr;
      EXPECT_EQ(s.ShowLogin(0, &unblock, &p, &results[i]), 0);
      if (p) pins[i].assign(reinterpret_cast<const char16_t*>(p), SysStringLen(p));
      SysFreeString(p);
    });
  for (auto& t : threads) t.join();
  // The PINs are compared sorted, since either thread may get either answer.
  EXPECT_EQ(results, (std::vector<long>{2, 2}));
  std::vector<std::u16string> sorted = pins;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::u16string>{u"11111111", u"22222222"}));
  // Never two dialogs up at once: begin, end, begin, end.
  std::vector<std::string> seq;
  // substr(0, 9) cuts each line to "pin begin" or "pin end", dropping the details.
  for (const auto& l : script->Log())
    if (l.rfind("pin ", 0) == 0) seq.push_back(l.substr(0, 9));
  EXPECT_EQ(seq, (std::vector<std::string>{"pin begin", "pin end", "pin begin", "pin end"}));
}

TEST_F(SecurityDialog, AHangingPromptIsCancelledWithinItsBound) {
  // The registry is rewritten with RegistryLines(2) in place of the fixture's 20; the call must
  // then take at least 1.5 s and under 15 s, and end cancelled with no PIN.
  script->Answer("hang");
  std::ofstream(registry, std::ios::trunc) << saved << sec_test::SecPromptScript::RegistryLines(2);
  CSecurityObjs s;
  s.put_hHandle(pin);
  int unblock = 0;
  BSTR p = nullptr;
  long result = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.ShowLogin(0, &unblock, &p, &result), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(result, CSecurityObjs::LOGIN_CANCELLED);
  EXPECT_EQ(p, nullptr);
}

TEST_F(Security, WithoutAPromptProgramTheDialogIsCancelledWithinABound) {
  // The registry names a program that does not exist; its earlier text is restored at the end.
  const std::string registry = (s_env->Dir() / "registry.reg").string();
  const std::string saved = sec_test::ReadAll(registry);
  std::ofstream(registry, std::ios::app) << "\"Prompt\"=\"" << (s_env->Dir() / "no-such-program").string()
                                         << "\"\n";
  CSecurityObjs s;
  s.put_hHandle(pin);
  // unblock starts at 1 to show that a failed start leaves the caller's flag untouched.
  int unblock = 1;
  BSTR p = nullptr;
  long result = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.ShowLogin(0, &unblock, &p, &result), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(result, CSecurityObjs::LOGIN_CANCELLED);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(unblock, 1) << "the caller's flag as it was";
  std::ofstream(registry, std::ios::trunc) << saved;
}
