// The engine's object layer without a card: handles, the collection and its
// find criteria, wide byte buffers, the attribute store, certificate, data
// object and 3DES key operations against a fake card and directory side, the
// backup and restore of a reload, and the library barrier.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "objects/attribute_store.h"
#include "objects/collection.h"
#include "objects/object.h"
#include "objects/object_backend.h"
#include "objects/objs_store.h"
#include "test_objects_fake.h"
#include "test_slot_env.h"
#include "vexa/kernel/objs.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/widebytes.h"

using namespace objects_test;
using vexa::kernel::Hold;
using vexa::kernel::PlainLock;
namespace ko = vexa::kernel::objects;

namespace {

// Bytes as the units of a wide byte buffer.
std::u16string W(const Bytes& b) { return std::u16string(b.begin(), b.end()); }
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Takes ownership of the BSTR and always frees it; a conversion that fails gives empty bytes, so
// the comparison that follows fails rather than reading a null result.
Bytes Take(BSTR s) {
  auto b = vexa::BstrToBytes(s);
  SysFreeString(s);
  return b ? *b : Bytes{};
}
// The cast relies on WCHAR having the same 16-bit unit layout as char16_t, so the interfaces read
// the test's buffers unit for unit.
const WCHAR* P(const std::u16string& s) { return reinterpret_cast<const WCHAR*>(s.data()); }
// The length is the count of 16-bit units, which is also the byte count once each unit maps back
// to one byte.
long L(const std::u16string& s) { return static_cast<long>(s.size()); }

// An object put straight into the collection, as the directory loader does.
template <class T>
std::shared_ptr<T> Loaded(DWORD slot, bool token, const Bytes& aid = {}, const Bytes& label = {},
                          const Bytes& id = {}) {
  // Bypasses Create, so no card work and no log entry happen; AddObj assigns the handle that
  // Handle() reports afterwards.
  auto o = std::make_shared<T>();
  o->m_hS = slot;
  o->m_bToken = token ? TRUE : FALSE;
  {
    // The fields are only touched under the object's own m_fields lock, the same lock the engine
    // takes.
    Hold<PlainLock> f(o->m_fields);
    o->m_AID = aid;
    o->m_dwState = ko::STATE_ON_CARD;
    // An empty label or id leaves that attribute absent, which is how c4 in the find test ends up
    // with a CKA_ID but no CKA_LABEL.
    if (!label.empty()) o->m_attrs.Set(ko::kKeyLabel, label);
    if (!id.empty()) o->m_attrs.Set(ko::kKeyId, id);
  }
  // A failed add is reported here but the object is still returned, so the calling test goes on
  // and fails on its own checks.
  EXPECT_EQ(ko::AddObj(o), 0);
  return o;
}

// Each test starts from an empty collection and a fresh fake, so the fake's log, files and notify
// count only hold that test's work.
class Objects : public slot_test::EngineSuite {
 protected:
  void SetUp() override {
    // Objects are cleared before the new backend is installed, so nothing left by an earlier test
    // reaches this test's fake.
    ko::RemoveAllObjs(0);
    fake = std::make_shared<FakeBackend>();
    ko::SetObjectBackend(fake);
  }
  void TearDown() override {
    // The backend is detached before the collection is emptied, so removing the objects does no
    // work against the fake.
    ko::SetObjectBackend(nullptr);
    ko::RemoveAllObjs(0);
  }

  // A certificate created through the interface on slot A.
  DWORD NewCert(CrtX509& c, const Bytes& contents = Bytes(100, 0x30), BOOL priv = FALSE) {
    // Stays 0 when Create fails, so a caller that ignores the reported failure still gets a handle
    // that is never valid.
    DWORD h = 0;
    const auto w = W(contents);
    // Always creates on slot A; the fourth argument is passed as 1 by every certificate created
    // through this helper.
    EXPECT_EQ(c.Create(P(w), L(w), kSlotA, 1, priv, &h), 0);
    return h;
  }

  // Every handle a find gives, from index 0 to ERR_NO_OBJ_FOUND.
  template <class I>
  std::vector<DWORD> All(I& iface) {
    // Collects handles in the order Find gives them; the tests compare these vectors as they are,
    // so the order matters.
    std::vector<DWORD> out;
    // Index 0 starts the walk before the first object, and each successful Find moves idx on to
    // the position of its match.
    long idx = 0;
    DWORD h = 0;
    long r = 0;
    while ((r = iface.Find(&idx, &h)) == 0) out.push_back(h);
    // The walk must end only by running out of matches; any other error code marks the walk as
    // failed.
    EXPECT_EQ(r, CObjDefs::ERR_NO_OBJ_FOUND);
    return out;
  }

  // The same instance is handed to the engine in SetUp; tests preset its results (writeResult,
  // deleteResult, version, cipherOutLen) and afterwards read back what it recorded.
  std::shared_ptr<FakeBackend> fake;
};

}  // namespace

// ---------------------------------------------------------------- attribute store

TEST(AttributeStore, KeysOrderAndEdgeCases) {
  ko::AttributeStore s;
  // A 32-bit attribute type becomes its four bytes low byte first: 0x80000001 gives 01 00 00 80,
  // and kKeyId is the type 0x102 written the same way.
  EXPECT_EQ(ko::AttrKey(0x80000001), (std::array<BYTE, 4>{0x01, 0x00, 0x00, 0x80}));
  EXPECT_EQ(ko::kKeyId, (std::array<BYTE, 4>{0x02, 0x01, 0x00, 0x00}));
  EXPECT_TRUE(s.Set(ko::kKeyLabel, B("one")));
  EXPECT_TRUE(s.Set(ko::kKeyId, B("id")));
  // Replacing keeps the entry where it was, so the label stays at index 0 ahead of the id added
  // after it.
  EXPECT_TRUE(s.Set(ko::kKeyLabel, B("two")));  // replaced in place
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.Entries()[0].value, B("two"));
  EXPECT_EQ(s.Entries()[1].key, Bytes(ko::kKeyId.begin(), ko::kKeyId.end()));
  EXPECT_FALSE(s.Set(ko::kKeyPrivate, Bytes{})) << "empty value";
  EXPECT_FALSE(s.Set(Bytes{}, B("x"))) << "empty key";
  const Bytes shortKey{0x03, 0x00};
  EXPECT_EQ(s.Get(shortKey), nullptr) << "keys compare with their length";
  // Deleting a key that is not there still counts as success, as DelAttribute on an absent key
  // does further down.
  EXPECT_TRUE(s.Del(ko::kKeyPrivate)) << "absent key";
  EXPECT_TRUE(s.Del(ko::kKeyLabel));
  EXPECT_EQ(s.Get(ko::kKeyLabel), nullptr);
  // Only the id is left after the label is removed.
  EXPECT_EQ(s.size(), 1u);
  // An entry as read from a card keeps an empty value (written back as read);
  // a caller still cannot set one.
  EXPECT_TRUE(s.Append(ko::kKeyLabel, Bytes{}));
  ASSERT_NE(s.Get(ko::kKeyLabel), nullptr);
  EXPECT_TRUE(s.Get(ko::kKeyLabel)->empty());
  EXPECT_EQ(s.size(), 2u);
  // Append refuses an empty key just as Set does; only the empty value is allowed through Append.
  EXPECT_FALSE(s.Append(Bytes{}, B("x"))) << "empty key";
  EXPECT_FALSE(s.Set(ko::kKeyLabel, Bytes{}));
  EXPECT_TRUE(s.Set(ko::kKeyLabel, B("named")));
  EXPECT_EQ(*s.Get(ko::kKeyLabel), B("named")) << "replaced in place";
  // Append added the label at the end, after the id, and Set kept it at index 1 when it replaced
  // the value.
  EXPECT_EQ(s.Entries()[1].key, Bytes(ko::kKeyLabel.begin(), ko::kKeyLabel.end()));
}

TEST(ObjectCounter, StopsAtZero) {
  // Starting at 1, two decreases stop at 0 rather than wrapping to the top of the range.
  ko::ObjectCounter c(1);
  c.Decrease();
  c.Decrease();
  EXPECT_EQ(c.Value(), 0u);
  c.Increase();
  EXPECT_EQ(c.Value(), 1u);
  // At 0xFFFFFFFF an increase leaves the value where it is, so the counter never wraps to 0.
  ko::ObjectCounter top(0xFFFFFFFFu);
  top.Increase();
  EXPECT_EQ(top.Value(), 0xFFFFFFFFu);
}

// The walk works for any object kind (private keys and PIN objects get
// collections of their own): positions, resumption and rekeying.
TEST(Collection, GenericWalkResumesAfterTheIndexGiven) {
  struct Pin {
    int ref;
  };
  ko::Collection<Pin> pins;
  // ref is the handle modulo 2, so 5, 9 and 7 get ref 1 and handle 2 gets ref 0.
  for (DWORD h : {5u, 9u, 2u, 7u}) ASSERT_TRUE(pins.Add(h, std::make_shared<Pin>(Pin{static_cast<int>(h) % 2})));
  // A second Add under handle 5 is refused and leaves the first object in place.
  EXPECT_FALSE(pins.Add(5, std::make_shared<Pin>(Pin{0}))) << "a handle is taken once";
  // Matches the three objects with ref 1, which the walk below should visit in handle order.
  const auto odd = [](DWORD, const Pin& p) { return p.ref == 1; };
  long idx = 0;
  DWORD h = 0;
  std::vector<std::pair<long, DWORD>> got;
  while (ko::FindNext(pins, &idx, &h, odd) == 0) got.emplace_back(idx, h);
  // In handle order the objects are 2, 5, 7, 9 at positions 1 to 4; handle 2 fails the filter, so
  // the odd ones come back at positions 2, 3 and 4.
  EXPECT_EQ(got, (std::vector<std::pair<long, DWORD>>{{2, 5}, {3, 7}, {4, 9}})) << "handle order, 1-based";
  // After the move the handles are 1, 2, 5, 7, so the first odd match is handle 1 at position 1.
  ASSERT_TRUE(pins.Rekey(9, 1));
  // Handle 9 no longer exists once it has been rekeyed to 1.
  EXPECT_FALSE(pins.Rekey(9, 3)) << "gone";
  // A rekey onto a handle already in use is refused, just as Add refuses one.
  EXPECT_FALSE(pins.Rekey(1, 2)) << "taken";
  idx = 0;
  ASSERT_EQ(ko::FindNext(pins, &idx, &h, odd), 0);
  EXPECT_EQ(std::make_pair(idx, h), std::make_pair(1L, DWORD{1}));
  // A walk resumes after the index given; no object sits beyond position 4, so nothing is found.
  idx = 4;
  EXPECT_EQ(ko::FindNext(pins, &idx, &h, odd), CObjDefs::ERR_NO_OBJ_FOUND);
  // RemoveIf returns what it removed, here handles 5 and 7, and leaves 1 and 2 in the collection.
  EXPECT_EQ(pins.RemoveIf([](DWORD k, const Pin&) { return k > 4; }).size(), 2u);
  EXPECT_EQ(pins.Size(), 2u);
}

// ---------------------------------------------------------------- handles

TEST_F(Objects, HandlesAreUniqueAcrossKinds) {
  CrtX509 c;
  Des3 d;
  DataObj o;
  std::vector<DWORD> hs;
  hs.push_back(NewCert(c));
  DWORD h = 0;
  // A 3DES key can be created with no key bytes at all; it still takes a handle from the shared
  // counter.
  ASSERT_EQ(d.Create(nullptr, 0, kSlotA, 0, FALSE, &h), 0);
  hs.push_back(h);
  const auto aid = W(Bytes{0xA0, 0x00});
  // A data object needs an AID and a slot set on the interface before Create, as
  // DataObjectCreateAndDestroy checks.
  ASSERT_EQ(o.put_AID(P(aid), L(aid)), 0);
  ASSERT_EQ(o.put_SlotHandle(kSlotA), 0);
  const auto body = W(B("data"));
  ASSERT_EQ(o.Create(P(body), L(body)), 0);
  ASSERT_EQ(o.get_hHandle(&h), 0);
  hs.push_back(h);
  // Taking the next value directly shows that no handle was skipped or reused among the three
  // kinds, and leaves a value that belongs to no object.
  hs.push_back(ko::NextObjectHandle());
  for (std::size_t i = 1; i < hs.size(); ++i) EXPECT_GT(hs[i], hs[i - 1]) << "the counter only grows";
  EXPECT_GE(hs[0], 1u);
  CObjs objs;
  // The three created handles are valid whatever their kind; the handle taken last is not, because
  // no object was added under it.
  for (std::size_t i = 0; i + 1 < hs.size(); ++i) EXPECT_EQ(objs.IsValidHandle(hs[i]), 0);
  EXPECT_EQ(objs.IsValidHandle(hs.back()), CObjDefs::ERR_NO_OBJ_FOUND);
  // Handle 0 never names an object.
  EXPECT_EQ(objs.IsValidHandle(0), CObjDefs::ERR_NO_OBJ_FOUND);
  // The counts go per kind: one certificate and one data object, and the 3DES key counts as
  // neither.
  EXPECT_EQ(CObjs::GetCertsCount(), 1);
  EXPECT_EQ(CObjs::GetDataCount(), 1);
}

// ---------------------------------------------------------------- find

TEST_F(Objects, FindCriteriaCombinations) {
  // Two AIDs let the aid criterion separate objects: c1, c2 and k1 share aidX, while d1 and c4 use
  // aidY.
  const Bytes aidX{0xA0, 0x01}, aidY{0xA0, 0x02};
  auto c1 = Loaded<ko::CCrtX509>(kSlotA, true, aidX, B("alice"));
  auto c2 = Loaded<ko::CCrtX509>(kSlotB, true, aidX, B("bob"));
  // A session object (not on the token) is left out of a plain slot find and only shows up under
  // the session criterion 0x0200.
  auto c3 = Loaded<ko::CCrtX509>(kSlotA, false, {}, B("alice"));  // session object
  auto d1 = Loaded<ko::CDataObj>(kSlotA, true, aidY);
  auto k1 = Loaded<ko::CDes3Key>(kSlotA, true, aidX, B("alice"));
  auto k2 = Loaded<ko::CDes3Key>(kSlotA, false);
  auto c4 = Loaded<ko::CCrtX509>(kSlotA, true, aidY, {}, B("alice"));  // no CKA_LABEL, CKA_ID
  // Handles are taken after every object has been added, and they grow in the order the objects
  // were loaded, so each want list is written in that order.
  const DWORD C1 = c1->Handle(), C2 = c2->Handle(), C3 = c3->Handle(), D1 = d1->Handle(), K1 = k1->Handle(),
              K2 = k2->Handle(), C4 = c4->Handle();

  // Each interface sees its own objects: CObjs walks every kind, CrtX509 only certificates and
  // Des3 only 3DES keys.
  enum Kind { OBJS, CERT, DES3 };
  struct Case {
    const char* name;
    Kind kind;
    DWORD criteria;
    DWORD slot;
    DWORD type;
    Bytes aid;
    std::string label;
    std::vector<DWORD> want;
  };
  // The bits follow the case names: 0x0001 aid, 0x0008 slot, 0x0020 type, 0x0040 token, 0x0200
  // session, 0x0400 label. Type 8 picks certificates and 16 data objects. For example, "certs by
  // label" with "alice" gives C1 and C4 but not C3, because C3 is a session object.
  const Case cases[] = {
      {"objs by slot", OBJS, 0x0008, kSlotA, 0, {}, "", {C1, D1, K1, C4}},
      {"objs by slot and type", OBJS, 0x0028, kSlotA, 8, {}, "", {C1, C4}},
      {"objs by type", OBJS, 0x0020, 0, 16, {}, "", {D1}},
      {"objs by aid", OBJS, 0x0001, 0, 0, aidX, "", {C1, C2, K1}},
      {"objs by aid and slot", OBJS, 0x0009, kSlotB, 0, aidX, "", {C2}},
      {"objs token objects", OBJS, 0x0040, 0, 0, {}, "", {C1, C2, D1, K1, C4}},
      {"objs session by slot", OBJS, 0x0200, kSlotA, 0, {}, "", {C3, K2}},
      {"certs by slot", CERT, 0x0008, kSlotA, 0, {}, "", {C1, C4}},
      {"certs session by slot", CERT, 0x0200, kSlotA, 0, {}, "", {C3}},
      {"certs by label (CKA_ID when no CKA_LABEL)", CERT, 0x0400, 0, 0, {}, "alice", {C1, C4}},
      {"certs by label and slot", CERT, 0x0408, kSlotB, 0, {}, "bob", {C2}},
      {"certs by label and aid", CERT, 0x0401, 0, 0, aidY, "alice", {C4}},
      {"des3 by slot", DES3, 0x0008, kSlotA, 0, {}, "", {K1}},
      {"des3 by label", DES3, 0x0400, 0, 0, {}, "alice", {K1}},
      {"des3 session by slot", DES3, 0x0200, kSlotA, 0, {}, "", {K2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Values that are not set are still passed to the interface, as empty buffers, so each case
    // states only its criteria and what it expects.
    const auto aid = W(c.aid);
    const auto label = W(c.label);
    std::vector<DWORD> got;
    if (c.kind == OBJS) {
      CObjs i;
      i.put_FindCriteria(c.criteria);
      i.put_SlotHandle(c.slot);
      i.put_Type(c.type);
      i.put_AID(P(aid), L(aid));
      got = All(i);
    } else if (c.kind == CERT) {
      CrtX509 i;
      i.put_FindCriteria(c.criteria);
      i.put_SlotHandle(c.slot);
      i.put_AID(P(aid), L(aid));
      i.put_Label(P(label), L(label));
      got = All(i);
    } else {
      Des3 i;
      i.put_FindCriteria(c.criteria);
      i.put_SlotHandle(c.slot);
      i.put_AID(P(aid), L(aid));
      i.put_Label(P(label), L(label));
      got = All(i);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Objects, FindPositionsAndTheCurrentHandle) {
  // other sits at position 2 between a and b, so the certificate walk skips it but still counts
  // it.
  auto a = Loaded<ko::CCrtX509>(kSlotA, true);
  auto other = Loaded<ko::CDataObj>(kSlotB, true);
  auto b = Loaded<ko::CCrtX509>(kSlotA, true);
  auto c = Loaded<ko::CCrtX509>(kSlotA, true);
  CrtX509 i;
  i.put_FindCriteria(CObjsFind::FIND_BY_SLOT);
  i.put_SlotHandle(kSlotA);
  long idx = 0;
  DWORD h = 0;
  std::vector<long> positions;
  // Find returns 0 for each match; the loop ends on the first other code.
  while (i.Find(&idx, &h) == 0) {
    positions.push_back(idx);
    DWORD cur = 0;
    i.get_hHandle(&cur);
    EXPECT_EQ(cur, h) << "a found handle becomes current";
  }
  EXPECT_EQ(positions, (std::vector<long>{1, 3, 4})) << "positions count every object of the collection";
  // After the walk ends, h still holds the last handle found.
  EXPECT_EQ(h, c->Handle());

  // By handle: every other criterion is dropped, only the handle compared.
  CObjs objs;
  // 0x0405 asks for label, handle and aid together; reading the criteria back shows only 0x0004,
  // the handle bit.
  objs.put_FindCriteria(0x0405);
  DWORD crit = 0;
  objs.get_FindCriteria(&crit);
  EXPECT_EQ(crit, 0x0004u);
  objs.put_hHandle(b->Handle());
  idx = 0;
  ASSERT_EQ(objs.Find(&idx, &h), 0);
  EXPECT_EQ(h, b->Handle());
  // A handle names one object, so a second Find from its position finds nothing.
  EXPECT_EQ(objs.Find(&idx, &h), CObjDefs::ERR_NO_OBJ_FOUND);
  DWORD type = 0;
  // get_Type reports the type of the object found last; 8 is the certificate type.
  EXPECT_EQ(objs.get_Type(&type), 0);
  EXPECT_EQ(type, 8u);
  (void)a;
  (void)other;
}

TEST_F(Objects, FindRefusesMissingCriteria) {
  // Each case sets one criterion and leaves the value it needs at zero or unset, while every other
  // value stays filled in.
  struct Case {
    const char* name;
    DWORD criteria;
    DWORD slot;
    DWORD type;
    DWORD handle;
    bool aid;
  };
  // Besides the missing values, two criteria are refused on CObjs whatever is set: label (CObjs
  // has no search label) and usage, which the case name gives to private keys only.
  const Case cases[] = {
      {"no criteria", 0, kSlotA, 8, 1, true},
      {"aid without aid", 0x0001, kSlotA, 8, 1, false},
      {"id without handle", 0x0004, kSlotA, 8, 0, true},
      {"slot without slot", 0x0008, 0, 8, 1, true},
      {"type without type", 0x0020, kSlotA, 0, 1, true},
      {"session without slot", 0x0200, 0, 8, 1, true},
      {"label: no search label here", 0x0400, kSlotA, 8, 1, true},
      {"usage: private keys only", 0x0010, kSlotA, 8, 1, true},
  };
  const auto aid = W(Bytes{0xA0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CObjs i;
    i.put_FindCriteria(c.criteria);
    i.put_SlotHandle(c.slot);
    i.put_Type(c.type);
    i.put_hHandle(c.handle);
    if (c.aid) i.put_AID(P(aid), L(aid));
    long idx = 0;
    DWORD h = 0;
    EXPECT_EQ(i.Find(&idx, &h), CObjDefs::ERR_INVALID_CRITERIA);
  }
  // A certificate interface does accept the label criterion, but only once a label has been put.
  CrtX509 cert;
  cert.put_FindCriteria(CObjsFind::FIND_BY_LABEL);
  long idx = 0;
  DWORD h = 0;
  EXPECT_EQ(cert.Find(&idx, &h), CObjDefs::ERR_INVALID_CRITERIA) << "label criterion without a label";
}

TEST_F(Objects, SearchLabelAddsToEveryFindAndKeepsTheAid) {
  const Bytes aidX{0xA0, 0x01};
  auto a = Loaded<ko::CCrtX509>(kSlotA, true, aidX, B("alice"));
  auto b = Loaded<ko::CCrtX509>(kSlotA, true, aidX, B("bob"));
  CrtX509 i;
  const auto aid = W(aidX);
  // The AID is put before the criteria and the label, and the label does not clear it: the walk
  // below still compares the AID.
  i.put_AID(P(aid), L(aid));
  i.put_FindCriteria(CObjsFind::FIND_BY_AID);
  const auto alice = W(B("alice")), bob = W(B("bob"));
  i.put_Label(P(alice), L(alice));
  i.put_Label(P(bob), L(bob));  // replaces, keeps the AID
  // Both certificates share aidX, so only the label tells them apart and bob's is the one found.
  EXPECT_EQ(All(i), (std::vector<DWORD>{b->Handle()}));
  i.put_Label(nullptr, 0);  // clears the label and its criterion
  i.put_FindCriteria(CObjsFind::FIND_BY_AID);
  // With the label cleared, the AID criterion alone matches both certificates again, in handle
  // order.
  EXPECT_EQ(All(i), (std::vector<DWORD>{a->Handle(), b->Handle()}));
}

// ---------------------------------------------------------------- wide buffers

TEST_F(Objects, WideBuffersBothWays) {
  CrtX509 c;
  NewCert(c);
  Bytes every(256);
  // Every byte value 0 to 255 once each, so any unit that fails to map back to its own byte shows
  // up in the comparison.
  for (int i = 0; i < 256; ++i) every[static_cast<std::size_t>(i)] = static_cast<BYTE>(i);
  const auto key = W(Bytes(ko::kKeyLabel.begin(), ko::kKeyLabel.end()));
  const auto value = W(every);
  ASSERT_EQ(c.SetAttribute(P(key), L(key), P(value), L(value)), 0);
  long len = 0;
  BSTR out = nullptr;
  // len reports the byte count, 256, the same as the count of units that went in.
  ASSERT_EQ(c.GetAttribute(P(key), L(key), &len, &out), 0);
  EXPECT_EQ(len, 256);
  EXPECT_EQ(Take(out), every) << "every byte value goes through unchanged";

  // A unit of the Windows-1252 code page comes back as its byte.
  const std::u16string euro{u'\u20AC'};
  ASSERT_EQ(c.SetAttribute(P(key), L(key), P(euro), 1), 0);
  ASSERT_EQ(c.GetAttribute(P(key), L(key), &len, &out), 0);
  EXPECT_EQ(Take(out), (Bytes{0x80}));

  struct Case {
    const char* name;
    std::u16string units;
    long len;
    long want;
  };
  // A unit above 0xFF that the code page does not hold makes SetAttribute fail with ERR_MEMORY; a
  // negative length is refused as a bad parameter; an empty value gives ERR_NO_ATTRIBUTE_FOUND
  // because the store never sets an empty one.
  const Case bad[] = {
      {"unit that is no byte", std::u16string{u'A', char16_t{0x4242}}, 2, CObjDefs::ERR_MEMORY},
      {"negative length", u"A", -1, CObjDefs::ERR_INVALID_PARAMETER},
      {"empty value", u"", 0, CObjDefs::ERR_NO_ATTRIBUTE_FOUND},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(c.SetAttribute(P(key), L(key), P(b.units), b.len), b.want);
  }
  // A null buffer with a non-zero length is refused before any unit is read.
  EXPECT_EQ(c.SetAttribute(P(key), L(key), nullptr, 3), CObjDefs::ERR_INVALID_PARAMETER);
  ASSERT_EQ(c.GetAttribute(P(key), L(key), &len, &out), 0);
  EXPECT_EQ(Take(out), (Bytes{0x80})) << "a refused value leaves the old one";

  const auto absent = W(Bytes{0x99, 0, 0, 0});
  EXPECT_EQ(c.GetAttribute(P(absent), L(absent), &len, &out), CObjDefs::ERR_NO_ATTRIBUTE_FOUND);
  // Deleting an absent attribute returns 0, following the store's Del.
  EXPECT_EQ(c.DelAttribute(P(absent), L(absent)), 0);
  EXPECT_EQ(c.DelAttribute(P(key), L(key)), 0);
  EXPECT_EQ(c.GetAttribute(P(key), L(key), &len, &out), CObjDefs::ERR_NO_ATTRIBUTE_FOUND);

  // The AID criterion comes back as it went in; the length argument is untouched.
  CObjs objs;
  const auto aid = W(Bytes{0xA0, 0x00, 0xFF});
  ASSERT_EQ(objs.put_AID(P(aid), L(aid)), 0);
  long untouched = 77;
  ASSERT_EQ(objs.get_AID(&untouched, &out), 0);
  EXPECT_EQ(Take(out), (Bytes{0xA0, 0x00, 0xFF}));
  EXPECT_EQ(untouched, 77);
}

// ---------------------------------------------------------------- certificates

TEST_F(Objects, CertificateLifeAndStates) {
  CrtX509 c;
  const Bytes der(1000, 0x30);
  // 1000 bytes with the private flag set; the checks below go by what the fake recorded for this
  // create.
  const DWORD h = NewCert(c, der, TRUE);
  ASSERT_NE(h, 0u);
  EXPECT_TRUE(fake->HasFile(FileKind::Certificate, 0x1000));
  // The card lock comes first in the log, before any write.
  EXPECT_EQ(fake->log.front(), "lock");
  EXPECT_NE(std::find(fake->log.begin(), fake->log.end(), "write:1:0"), fake->log.end()) << "protected";
  // The notice carries the reader name, an empty label (none has been set yet) and the size of the
  // contents, 1000.
  EXPECT_EQ(fake->log.back(), "notify:1:Reader A::1000") << "monitor told after the card work";
  DWORD st = 0;
  ASSERT_EQ(c.get_State(&st), 0);
  // State 2 is what both a created certificate and one whose contents have just been written
  // report.
  EXPECT_EQ(st, 2u);
  long size = 0;
  ASSERT_EQ(c.get_Size(&size), 0);
  // The size reported is 16 more than the 1000 bytes of contents.
  EXPECT_EQ(size, 1016);
  const auto more = W(Bytes(10, 1));
  EXPECT_EQ(c.Write(P(more), L(more)), CObjDefs::ERR_STATE) << "contents are written once";
  long len = 0;
  BSTR out = nullptr;
  fake->log.clear();
  ASSERT_EQ(c.Read(&len, &out), 0);
  EXPECT_EQ(Take(out), der);
  EXPECT_TRUE(fake->log.empty()) << "cached contents: no card access";

  // A certificate loaded without contents reads them once from the card.
  auto fresh = Loaded<ko::CCrtX509>(kSlotA, true);
  {
    Hold<PlainLock> f(fresh->m_fields);
    // 0x1000 is the file the certificate created above was written to, so the read finds the same
    // contents.
    fresh->m_ID = {0x10, 0x00};
  }
  CrtX509 i;
  i.put_hHandle(fresh->Handle());
  ASSERT_EQ(i.Read(&len, &out), 0);
  EXPECT_EQ(Take(out), der);
  // The first Read goes to the card once; the second is served from what it cached, so the count
  // stays at 1.
  EXPECT_EQ(std::count(fake->log.begin(), fake->log.end(), "read"), 1);
  ASSERT_EQ(i.Read(&len, &out), 0);
  SysFreeString(out);
  EXPECT_EQ(std::count(fake->log.begin(), fake->log.end(), "read"), 1);

  // New, without contents: Read refuses, Write writes with CKA_PRIVATE's protection.
  auto blank = std::make_shared<ko::CCrtX509>();
  blank->m_hS = kSlotA;
  ASSERT_EQ(ko::AddObj(blank), 0);
  i.put_hHandle(blank->Handle());
  EXPECT_EQ(i.Read(&len, &out), CObjDefs::ERR_STATE);
  const auto privKey = W(Bytes(ko::kKeyPrivate.begin(), ko::kKeyPrivate.end()));
  const auto one = W(Bytes{1});
  // Setting CKA_PRIVATE to 1 before writing gives the write the same protection as the private
  // certificate created at the start.
  ASSERT_EQ(i.SetAttribute(P(privKey), L(privKey), P(one), L(one)), 0);
  fake->log.clear();
  ASSERT_EQ(i.Write(P(more), L(more)), 0);
  // The exact order: lock, write, mark the directory modified, unlock.
  EXPECT_EQ(fake->log, (std::vector<std::string>{"lock", "write:1:0", "modified", "unlock"}));
  ASSERT_EQ(i.get_State(&st), 0);
  EXPECT_EQ(st, 2u);
}

TEST_F(Objects, CreateOnAnUnknownSlotKeepsTheCurrentHandle) {
  CrtX509 c;
  // A cert and a key are created on slot A first, so each interface below starts with a current
  // handle the failed Create must leave alone.
  const DWORD first = NewCert(c);
  Des3 d;
  DWORD dk = 0;
  ASSERT_EQ(d.Create(nullptr, 0, kSlotA, 0, FALSE, &dk), 0);
  const auto body = W(Bytes(20, 7));
  struct Case {
    const char* name;
    DWORD slot;
    long want;
  };
  // An unknown slot and a slot whose card was exchanged are both refused by Create with
  // ERR_NO_SLOT_FOUND.
  const Case cases[] = {
      {"unknown slot", kUnknownSlot, CObjDefs::ERR_NO_SLOT_FOUND},
      {"card exchanged", kStaleA, CObjDefs::ERR_NO_SLOT_FOUND},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CrtX509 fresh;
    fresh.put_hHandle(first);
    // The out handle is preset so the test can tell whether a failed Create writes to it; it must
    // stay 12345.
    DWORD h = 12345;
    EXPECT_EQ(fresh.Create(P(body), L(body), k.slot, 1, FALSE, &h), k.want);
    DWORD cur = 0;
    fresh.get_hHandle(&cur);
    EXPECT_EQ(cur, first);
    EXPECT_EQ(h, 12345u);
    Des3 key;
    key.put_hHandle(dk);
    EXPECT_EQ(key.Create(nullptr, 0, k.slot, 0, FALSE, &h), k.want);
    key.get_hHandle(&cur);
    EXPECT_EQ(cur, dk);
    DataObj data;
    const auto aid = W(Bytes{0xA0});
    data.put_AID(P(aid), L(aid));
    data.put_SlotHandle(k.slot);
    data.put_hHandle(first);
    EXPECT_EQ(data.Create(P(body), L(body)), k.want);
    data.get_hHandle(&cur);
    EXPECT_EQ(cur, first);
  }
  DWORD h = 0;
  // c is already bound to slot A by its own Create, so a Create on slot B is refused with a
  // criteria error.
  EXPECT_EQ(c.Create(P(body), L(body), kSlotB, 1, FALSE, &h), CObjDefs::ERR_INVALID_CRITERIA)
      << "another slot than the interface's";
  // None of the refused creates left an object or sent a notice: one certificate and the one
  // notice of NewCert.
  EXPECT_EQ(CObjs::GetCertsCount(), 1);
  EXPECT_EQ(fake->notifies, 1);
}

TEST_F(Objects, FailedCreateRemovesItsFile) {
  struct Case {
    const char* name;
    long write;
    bool createsFile;
    long modified;
    bool throws;
    long want;
  };
  // Negative results are passed through unchanged; a throw from the card layer comes back as
  // ERR_MEMORY. A delete is logged only where a file was made.
  const Case cases[] = {
      {"write fails after making the file", -0x6581, true, 0, false, -0x6581},
      {"write fails before making the file", -0x6A84, false, 0, false, -0x6A84},
      {"directory mark fails", 0, true, CObjDefs::ERR_SERIALIZE, false, CObjDefs::ERR_SERIALIZE},
      {"card layer throws", 0, true, 0, true, CObjDefs::ERR_MEMORY},
  };
  const auto body = W(Bytes(50, 1));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // SetUp is called again for each case, giving a fresh fake and an empty collection before the
    // failures are preset.
    SetUp();
    fake->writeResult = k.write;
    fake->writeCreatesOnFailure = k.createsFile;
    fake->setModifiedResult = k.modified;
    fake->throwInWrite = k.throws;
    CrtX509 c;
    DWORD h = 0;
    // Each case must leave no file, no object and no notice, as the checks that follow require.
    EXPECT_EQ(c.Create(P(body), L(body), kSlotA, 1, FALSE, &h), k.want);
    EXPECT_TRUE(fake->files.empty()) << "the file is gone";
    EXPECT_EQ(CObjs::GetCertsCount(), 0) << "no object left";
    EXPECT_EQ(fake->notifies, 0);
    EXPECT_EQ(std::count(fake->log.begin(), fake->log.end(), "delete"), k.createsFile ? 1 : 0);

    // A data object's create follows the same cleanup rules under each of the failures set above.
    DataObj d;
    const auto aid = W(Bytes{0xA0});
    d.put_AID(P(aid), L(aid));
    d.put_SlotHandle(kSlotA);
    EXPECT_EQ(d.Create(P(body), L(body)), k.want);
    EXPECT_TRUE(fake->files.empty());
    EXPECT_EQ(CObjs::GetDataCount(), 0);
  }
}

TEST_F(Objects, DestroyNotifiesOnlyAfterASuccessfulDelete) {
  CrtX509 c;
  const auto key = W(Bytes(ko::kKeyLabel.begin(), ko::kKeyLabel.end()));
  const auto label = W(B("Mario"));
  const DWORD h = NewCert(c, Bytes(300, 0x30));
  // The label set here is the one the destroy notice carries below, together with the size 300.
  ASSERT_EQ(c.SetAttribute(P(key), L(key), P(label), L(label)), 0);

  fake->deleteResult = -0x6982;
  fake->log.clear();
  // The fake's delete error is returned unchanged; the handle stays valid, the state stays 2 and
  // no notice is sent.
  EXPECT_EQ(c.Destroy(), -0x6982);
  EXPECT_EQ(fake->notifies, 1) << "only the create's notice";
  CObjs objs;
  EXPECT_EQ(objs.IsValidHandle(h), 0);
  DWORD st = 0;
  ASSERT_EQ(c.get_State(&st), 0);
  EXPECT_EQ(st, 2u);

  fake->deleteResult = 0;
  fake->log.clear();
  ASSERT_EQ(c.Destroy(), 0);
  const auto del = std::find(fake->log.begin(), fake->log.end(), "delete");
  const auto note = std::find(fake->log.begin(), fake->log.end(), "notify:0:Reader A:Mario:300");
  ASSERT_NE(del, fake->log.end());
  ASSERT_NE(note, fake->log.end());
  // The notice comes after the delete in the log, and nothing is logged after the notice.
  EXPECT_LT(del, note);
  EXPECT_EQ(fake->log.back(), "notify:0:Reader A:Mario:300") << "after every lock is released";
  EXPECT_EQ(objs.IsValidHandle(h), CObjDefs::ERR_NO_OBJ_FOUND) << "version 2: the object leaves";

  // Version 1: the object stays in state 8; its entry is re-serialized.
  fake->version = 1;
  CrtX509 v1;
  const DWORD h1 = NewCert(v1);
  fake->log.clear();
  ASSERT_EQ(v1.Destroy(), 0);
  EXPECT_NE(std::find(fake->log.begin(), fake->log.end(), "save-entry"), fake->log.end());
  EXPECT_EQ(objs.IsValidHandle(h1), 0);
  ASSERT_EQ(v1.get_State(&st), 0);
  EXPECT_EQ(st, 8u);
  EXPECT_EQ(v1.Destroy(), CObjDefs::ERR_STATE);
}

TEST_F(Objects, CachedModeLeavesTheDirectoryToFlush) {
  CrtX509 c;
  NewCert(c);
  // In cached mode the directory is not marked modified when the object is destroyed; the mark is
  // left for a Flush.
  ASSERT_EQ(c.Cache(TRUE), 0);
  fake->log.clear();
  ASSERT_EQ(c.Destroy(), 0);
  EXPECT_EQ(std::count(fake->log.begin(), fake->log.end(), "modified"), 0);

  auto blank = std::make_shared<ko::CCrtX509>();
  blank->m_hS = kSlotA;
  ASSERT_EQ(ko::AddObj(blank), 0);
  CrtX509 i;
  i.put_hHandle(blank->Handle());
  ASSERT_EQ(i.Cache(TRUE), 0);
  const auto body = W(Bytes(5, 5));
  fake->log.clear();
  ASSERT_EQ(i.Write(P(body), L(body)), 0);
  EXPECT_EQ(std::count(fake->log.begin(), fake->log.end(), "modified"), 0);
  // Flush marks the directory once and then sends the notice that Write held back, with the size
  // 5.
  ASSERT_EQ(i.Flush(), 0);
  EXPECT_EQ(std::count(fake->log.begin(), fake->log.end(), "modified"), 1);
  EXPECT_EQ(fake->log.back(), "notify:1:Reader A::5");
  // The lock is held for the check because m_bCached is read directly from the object.
  Hold<PlainLock> f(blank->m_fields);
  EXPECT_FALSE(blank->m_bCached);
}

TEST_F(Objects, StaleSlotFailsWithNoObject) {
  auto o = Loaded<ko::CCrtX509>(kStaleA, true);
  {
    Hold<PlainLock> f(o->m_fields);
    // The state is reset to new so that Write gets past its state check and reaches the slot
    // lookup.
    o->m_dwState = ko::STATE_NEW;
  }
  CrtX509 c;
  c.put_hHandle(o->Handle());
  const auto body = W(Bytes(5, 5));
  // On a slot whose card was exchanged, Write and Flush give ERR_NO_OBJ_FOUND, while Create gives
  // ERR_NO_SLOT_FOUND in the test above.
  EXPECT_EQ(c.Write(P(body), L(body)), CObjDefs::ERR_NO_OBJ_FOUND);
  EXPECT_EQ(c.Flush(), CObjDefs::ERR_NO_OBJ_FOUND);
  auto gone = Loaded<ko::CCrtX509>(kUnknownSlot, true);
  c.put_hHandle(gone->Handle());
  // Only a slot that does not exist at all gives ERR_NO_SLOT_FOUND from Flush.
  EXPECT_EQ(c.Flush(), CObjDefs::ERR_NO_SLOT_FOUND);
  // A handle with no object behind it gives ERR_NO_OBJ_FOUND.
  c.put_hHandle(999999);
  EXPECT_EQ(c.Flush(), CObjDefs::ERR_NO_OBJ_FOUND);
}

// ---------------------------------------------------------------- data objects

TEST_F(Objects, DataObjectCreateAndDestroy) {
  DataObj d;
  const auto body = W(B("secret data"));
  // The checks go in order: the AID first, then the slot, then the PIN label that a PIN-protected
  // object needs.
  EXPECT_EQ(d.Create(P(body), L(body)), CObjDefs::ERR_INVALID_PARAMETER) << "no AID, no slot";
  const auto aid = W(Bytes{0xA0, 0x00, 0x01});
  d.put_AID(P(aid), L(aid));
  EXPECT_EQ(d.Create(P(body), L(body)), CObjDefs::ERR_INVALID_PARAMETER) << "no slot";
  d.put_SlotHandle(kSlotA);
  d.put_Tipologia(DataObj::TIPOLOGIA_PIN_PROTECTED);
  EXPECT_EQ(d.Create(P(body), L(body)), CObjDefs::ERR_INVALID_PARAMETER) << "protected without PIN label";
  vexa::UniqueBstr pin(vexa::Utf8ToBstr("PIN utente"));
  d.put_SecurityLabel(pin.get());
  const auto label = W(B("notes"));
  d.put_Label(P(label), L(label));
  // The fake's failure opening the AID's directory is returned as it is.
  fake->openResult = -1;
  EXPECT_EQ(d.Create(P(body), L(body)), -1) << "no directory for the AID";
  fake->openResult = 0;
  fake->log.clear();
  ASSERT_EQ(d.Create(P(body), L(body)), 0);
  // The PIN label's text reaches the card layer, and the token information is logged as well.
  EXPECT_NE(std::find(fake->log.begin(), fake->log.end(), "pin:PIN utente"), fake->log.end());
  EXPECT_NE(std::find(fake->log.begin(), fake->log.end(), "write:4:129"), fake->log.end())
      << "access class and PIN reference";
  EXPECT_NE(std::find(fake->log.begin(), fake->log.end(), "token-info"), fake->log.end());
  BYTE tip = 0;
  ASSERT_EQ(d.get_Tipologia(&tip), 0);
  // The PIN-protected tipologia put above reads back as 4.
  EXPECT_EQ(tip, 4);
  long len = 0;
  BSTR out = nullptr;
  ASSERT_EQ(d.get_Label(&len, &out), 0);
  EXPECT_EQ(Take(out), B("notes"));
  ASSERT_EQ(d.get_SecurityLabel(&out), 0);
  EXPECT_EQ(vexa::BstrToUtf8(out).value_or(""), "PIN utente");
  SysFreeString(out);
  long size = 0;
  ASSERT_EQ(d.get_Size(&size), 0);
  // The size is the 11 bytes of "secret data" plus 16.
  EXPECT_EQ(size, 11 + 16);
  EXPECT_EQ(fake->notifies, 0) << "data objects do not reach the certificate monitor";

  DWORD h = 0;
  d.get_hHandle(&h);
  CObjs objs;
  // A failed delete puts the object back under its handle.
  fake->deleteResult = -0x6982;
  EXPECT_EQ(d.Destroy(), -0x6982);
  EXPECT_EQ(objs.IsValidHandle(h), 0);
  // A file already gone counts as deleted.
  fake->deleteResult = -0x6A82;
  // Version 1 together with the file already gone: the destroy succeeds, the handle leaves, and
  // the data entry is deleted from the directory.
  fake->version = 1;
  fake->log.clear();
  ASSERT_EQ(d.Destroy(), 0);
  EXPECT_EQ(objs.IsValidHandle(h), CObjDefs::ERR_NO_OBJ_FOUND);
  EXPECT_NE(std::find(fake->log.begin(), fake->log.end(), "delete-data-entry"), fake->log.end());
}

// ---------------------------------------------------------------- 3DES keys

TEST_F(Objects, Des3CapacityRule) {
  Des3 d;
  DWORD h = 0;
  // A 24-byte key; the fake logs the length it was given.
  vexa::SecureBytes key(24, 0x11);
  const auto units = W(Bytes(key.begin(), key.end()));
  ASSERT_EQ(d.Create(P(units), L(units), kSlotA, 3, TRUE, &h), 0);
  EXPECT_NE(std::find(fake->log.begin(), fake->log.end(), "des3:24"), fake->log.end());
  long size = 0;
  ASSERT_EQ(d.get_Size(&size), 0);
  // The size reported for the 24-byte key is 46.
  EXPECT_EQ(size, 46);

  struct Case {
    const char* name;
    std::size_t cardAnswers;
    long capacity;
    long want;
    long lenAfter;
  };
  // cardAnswers is how many bytes the fake returns and capacity the caller's buffer in units. A
  // buffer too small gives an invalid parameter with len set to what is needed; for example, 16
  // bytes returned into 15 units sets len to 16. An oversized answer gives ERR_GENERIC and leaves
  // len as passed.
  const Case cases[] = {
      {"exact", 8, 8, 0, 8},
      {"larger buffer", 8, 64, 0, 8},
      {"one short", 16, 15, CObjDefs::ERR_INVALID_PARAMETER, 16},
      {"no room", 8, 0, CObjDefs::ERR_INVALID_PARAMETER, 8},
      {"card answers too much", 300, 400, CObjDefs::ERR_GENERIC, 400},
  };
  const auto in = W(Bytes(16, 0x42));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake->cipherOutLen = k.cardAnswers;
    // The buffer has at least one unit plus four extra, all preset to 0xEEEE, so any unit written
    // past what a call reports shows up in the loop below.
    std::vector<WCHAR> out(static_cast<std::size_t>(std::max<long>(k.capacity, 1)) + 4, 0xEEEE);
    long len = k.capacity;
    EXPECT_EQ(d.Encrypt(P(in), L(in), out.data(), &len), k.want);
    EXPECT_EQ(len, k.lenAfter);
    // Only a successful call may write, and then only the reported length; a refused call must
    // leave every unit untouched.
    const long written = k.want == 0 ? k.lenAfter : 0;
    for (long i = 0; i < static_cast<long>(out.size()); ++i) {
      // The fake's output: its first 16 units are the input combined with 0x5A, and any units
      // after those are 0x5A.
      if (i < written) EXPECT_EQ(out[static_cast<std::size_t>(i)], i < 16 ? (0x42 ^ 0x5A) : 0x5A) << i;
      else EXPECT_EQ(out[static_cast<std::size_t>(i)], 0xEEEE) << "unit " << i << " written";
    }
    len = k.capacity;
    // Decrypt follows the same capacity rules and results as Encrypt.
    EXPECT_EQ(d.Decrypt(P(in), L(in), out.data(), &len), k.want);
  }
  const auto big = W(Bytes(256, 1));
  WCHAR out[300];
  long len = 300;
  // A 256-byte input is refused before the card is asked.
  EXPECT_EQ(d.Encrypt(P(big), L(big), out, &len), CObjDefs::ERR_INVALID_PARAMETER);
  fake->cipherResult = -0x6A88;
  len = 300;
  EXPECT_EQ(d.Decrypt(P(in), L(in), out, &len), -0x6A88);
  Des3 none;
  // An interface with no current handle has no key to use.
  EXPECT_EQ(none.Encrypt(P(in), L(in), out, &len), CObjDefs::ERR_NO_OBJ_FOUND);
  ASSERT_EQ(d.Destroy(), 0);
  // A destroyed key's handle no longer names an object.
  EXPECT_EQ(d.Encrypt(P(in), L(in), out, &len), CObjDefs::ERR_NO_OBJ_FOUND);
}

// ---------------------------------------------------------------- reload

TEST_F(Objects, HandlesSurviveAReload) {
  // Before: a certificate with cached contents, a data object, a 3DES key, a
  // session certificate and a certificate the directory no longer holds.
  auto cert = Loaded<ko::CCrtX509>(kSlotA, true, {}, B("alice"));
  auto data = Loaded<ko::CDataObj>(kSlotA, true);
  auto key = Loaded<ko::CDes3Key>(kSlotA, true, {}, B("k"));
  auto session = Loaded<ko::CCrtX509>(kSlotA, false);
  auto missing = Loaded<ko::CCrtX509>(kSlotA, true, {}, B("gone"));
  auto otherSlot = Loaded<ko::CCrtX509>(kSlotB, true);
  const Bytes der(40, 0x30);
  // The file that cert's ID points to holds the same bytes as its cached contents, so the pairing
  // below sees no change.
  fake->files[{static_cast<int>(FileKind::Certificate), 0x1001}] = der;
  {
    Hold<PlainLock> f(cert->m_fields);
    cert->m_ID = {0x10, 0x01};
    cert->m_contents = der;
  }
  {
    Hold<PlainLock> f(data->m_fields);
    // The 3DES key gets no ID and can only be paired by its label "k".
    data->m_ID = {0x20, 0x01};
  }
  const DWORD hc = cert->Handle(), hd = data->Handle(), hk = key->Handle(), hs = session->Handle(),
              hm = missing->Handle(), ho = otherSlot->Handle();

  // The same objects are backed up and restored twice; only the second round is treated as another
  // card.
  for (bool sameCard : {true, false}) {
    SCOPED_TRACE(sameCard ? "same card" : "another card");
    ko::BackupMap backup;
    ko::BackupAllObjs(backup, kSlotA);
    // Five objects are on slot A; otherSlot is on slot B and is neither backed up nor removed.
    EXPECT_EQ(backup.size(), 5u);
    ko::RemoveAllObjs(kSlotA);
    // The reload: the directory's objects come back as new objects.
    auto c2 = Loaded<ko::CCrtX509>(kSlotA, true, {}, B("alice"));
    auto d2 = Loaded<ko::CDataObj>(kSlotA, true);
    auto k2 = Loaded<ko::CDes3Key>(kSlotA, true, {}, B("k"));
    {
      Hold<PlainLock> f(c2->m_fields);
      c2->m_ID = {0x10, 0x01};
    }
    {
      Hold<PlainLock> f(d2->m_fields);
      d2->m_ID = {0x20, 0x01};
    }
    // With the same card every backed-up handle is kept. With another card only the three paired
    // with reloaded objects are kept, and the session and missing certificates are dropped.
    const std::size_t kept = ko::RestoreObjs(backup, kSlotA, sameCard);
    EXPECT_EQ(kept, sameCard ? 5u : 3u);
    CObjs objs;
    // ho stays valid in both rounds because nothing on slot B was touched.
    for (DWORD h : {hc, hd, hk, ho}) EXPECT_EQ(objs.IsValidHandle(h), 0) << h;
    EXPECT_EQ(objs.IsValidHandle(hs), sameCard ? 0 : CObjDefs::ERR_NO_OBJ_FOUND);
    EXPECT_EQ(objs.IsValidHandle(hm), sameCard ? 0 : CObjDefs::ERR_NO_OBJ_FOUND);
    // The new object takes over the old handle instead of getting a fresh one.
    EXPECT_EQ(c2->Handle(), hc);
    EXPECT_EQ(ko::FindObj(hc), c2) << "the new object answers under the old handle";
    CrtX509 i;
    i.put_hHandle(hc);
    long len = 0;
    BSTR out = nullptr;
    ASSERT_EQ(i.Read(&len, &out), 0);
    // The reloaded certificate reads the same contents through the old handle.
    EXPECT_EQ(Take(out), der);
    if (!sameCard) {
      // Put the dropped ones back for the next round.
      ASSERT_EQ(ko::AddObj(session, hs), 0);
      ASSERT_EQ(ko::AddObj(missing, hm), 0);
    }
    // cert now refers to the object that holds hc, the one the next backup will contain.
    cert = c2;
  }

  // A cached certificate whose file changed on the card does not pair.
  ko::BackupMap backup;
  ko::BackupAllObjs(backup, kSlotA);
  ko::RemoveAllObjs(kSlotA);
  auto c3 = Loaded<ko::CCrtX509>(kSlotA, true, {}, B("alice"));
  {
    Hold<PlainLock> f(c3->m_fields);
    c3->m_ID = {0x10, 0x01};
  }
  // The file behind ID 0x1001 now holds other bytes than the cached contents, so the pairing is
  // refused.
  fake->files[{static_cast<int>(FileKind::Certificate), 0x1001}] = Bytes(40, 0x31);
  ko::RestoreObjs(backup, kSlotA, false);
  // c3 keeps the handle it got when it was loaded instead of taking hc.
  EXPECT_NE(c3->Handle(), hc);
}

// ---------------------------------------------------------------- barrier

TEST_F(Objects, ExceptionsBecomeMemoryErrors) {
  CrtX509 c;
  NewCert(c, Bytes(64, 0x30));
  const auto key = W(Bytes(ko::kKeyLabel.begin(), ko::kKeyLabel.end()));
  const auto value = W(B("label"));
  long r1 = 0, r2 = 0, r3 = 0;
  long len = 0;
  BSTR out = nullptr;
  {
    // While oom is in scope allocations fail; the results are only checked after it ends, once
    // allocations work again.
    vexa::test::FailAllocations oom;
    r1 = c.SetAttribute(P(key), L(key), P(value), L(value));
    r2 = c.Read(&len, &out);
    CObjs objs;
    // Even putting an AID on a new CObjs returns ERR_MEMORY under failing allocations instead of
    // letting an exception escape.
    r3 = objs.put_AID(P(value), L(value));
  }
  EXPECT_EQ(r1, CObjDefs::ERR_MEMORY);
  EXPECT_EQ(r2, CObjDefs::ERR_MEMORY);
  EXPECT_EQ(r3, CObjDefs::ERR_MEMORY);
  EXPECT_EQ(c.GetAttribute(P(key), L(key), &len, &out), CObjDefs::ERR_NO_ATTRIBUTE_FOUND)
      << "a refused change leaves the store as it was";
}

TEST_F(Objects, EveryCallIsTraced) {
  CObjs objs;
  // Criteria 0 makes Find fail, so the exit trace carries the name of its error code.
  objs.put_FindCriteria(0);
  long idx = 0;
  DWORD h = 0;
  objs.Find(&idx, &h);
  // The trace text comes from the shared engine environment of the suite.
  const std::string t = s_env->TraceText();
  // Each call is traced on the way in and on the way out, and the exit line names the error code.
  EXPECT_NE(t.find("IN  -> CObjs::Find"), std::string::npos);
  EXPECT_NE(t.find("OUT -> CObjs::Find - ERR_INVALID_CRITERIA"), std::string::npos);
}

// ---------------------------------------------------------------- threads

TEST_F(Objects, FindWhileObjectsComeAndGo) {
  // Two hundred certificates on slot A form the fixed set that every find must return in full.
  for (int i = 0; i < 200; ++i) Loaded<ko::CCrtX509>(kSlotA, true);
  std::atomic<bool> stop{false};
  // The thread keeps adding and removing data objects on the same slot while the finds run.
  std::thread churn([&] {
    while (!stop.load()) {
      auto o = std::make_shared<ko::CDataObj>();
      o->m_hS = kSlotA;
      ko::AddObj(o);
      ko::RemoveObj(o->Handle());
    }
  });
  for (int round = 0; round < 50; ++round) {
    CrtX509 i;
    i.put_FindCriteria(CObjsFind::FIND_BY_SLOT);
    i.put_SlotHandle(kSlotA);
    // The data objects come and go during the walk, yet the certificate count must come out at
    // exactly 200 in every round.
    EXPECT_EQ(All(i).size(), 200u);
  }
  // The thread is stopped and joined before the fixture's TearDown empties the collection.
  stop.store(true);
  churn.join();
}
