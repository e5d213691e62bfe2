/*
 * Card tests use these helpers to reach a reader's slot through the engine and inspect what it
 * holds. FindSlot walks every slot with Find and compares each readable slot name with the reader
 * name. OpenSlot chains LoadSlots, the strict lookup and Attach, which sets the application AID,
 * the 00 01 directory file and the attach criteria on the same CSlots before calling Attach. The
 * object helpers set a slot handle and search criteria on a fresh interface object, collect
 * handles with repeated Find calls, and read labels through LabelOf.
 */
#include "card_engine.h"

#include <gtest/gtest.h>

namespace card_engine {
namespace {

// The slot of the reader; check: a slot name that cannot be read fails the test.
DWORD FindSlot(CSlots& s, const std::string& reader, bool check) {
  // index starts at 0 and is handed to every Find call; the loop ends at the first nonzero return.
  s.put_FindCriteria(CSlots::FIND_ANY_SLOT);
  long index = 0;
  DWORD h = 0;
  while (s.Find(&index, &h) == 0) {
    BSTR name = nullptr;
    const long rc = s.get_SlotName(&name);
    // In strict mode an unreadable name is recorded as a failure, but the search goes on;
    // otherwise that slot is skipped.
    if (check)
      EXPECT_EQ(rc, 0);
    else if (rc != 0)
      continue;
    const std::string n = vexa::BstrToUtf8(name).value_or("");
    // The name is freed on every pass, whether or not it matches.
    SysFreeString(name);
    if (n == reader) return h;
  }
  return 0;
}

}  // namespace

std::vector<WCHAR> Wide(const Bytes& b) { return std::vector<WCHAR>(b.begin(), b.end()); }
std::vector<WCHAR> Wide(const std::string& s) {
  std::vector<WCHAR> w;
  // Going through unsigned char keeps bytes of 0x80 and up from sign-extending into the WCHAR.
  for (unsigned char c : s) w.push_back(c);
  return w;
}

Bytes Take(BSTR s) {
  auto b = vexa::BstrToBytes(s);
  SysFreeString(s);
  // A string that cannot be converted gives no bytes rather than an error.
  return b.value_or(Bytes{});
}

DWORD SlotOf(CSlots& s, const std::string& reader) { return FindSlot(s, reader, false); }

DWORD RequireSlot(CSlots& s, const std::string& reader) {
  const DWORD h = FindSlot(s, reader, true);
  // The failure message is added here, and 0 is still returned, so callers can stop.
  if (h == 0) ADD_FAILURE() << "no slot for " << reader;
  return h;
}

long Attach(CSlots& s, DWORD h, const Bytes& aid) {
  s.put_SlotHandle(h);
  const auto a = Wide(aid);
  // A refused AID ends the attach with put_AID's code, before the directory file or criteria are
  // set.
  if (const long r = s.put_AID(a.data(), static_cast<long>(a.size()))) return r;
  const auto g = Wide(kDirectoryPath);
  s.put_GDO(g.data(), static_cast<long>(g.size()));
  // The criteria ask for a match on AID and directory file, with a token present.
  s.put_AttachCriteria(CSlots::ATTACH_BY_AID | CSlots::ATTACH_BY_GDO | CSlots::ATTACH_TOKEN_PRESENT);
  return s.Attach();
}

DWORD OpenSlot(CSlots& s, const std::string& reader, const Bytes& aid) {
  EXPECT_EQ(s.LoadSlots(0), 0);
  const DWORD h = RequireSlot(s, reader);
  // Without a slot nothing is attached; the lookup has already failed the test.
  if (h == 0) return 0;
  EXPECT_EQ(Attach(s, h, aid), 0);
  return h;
}

DWORD CertByLabel(DWORD h, const std::string& label) {
  CrtX509 c;
  c.put_SlotHandle(h);
  const auto l = Wide(label);
  c.put_Label(l.data(), static_cast<long>(l.size()));
  c.put_FindCriteria(CObjsFind::FIND_BY_SLOT);
  long index = 0;
  DWORD obj = 0;
  return c.Find(&index, &obj) == 0 ? obj : 0;
}

std::vector<DWORD> Handles(DWORD h, DWORD type) {
  std::vector<DWORD> out;
  CObjs o;
  o.put_SlotHandle(h);
  o.put_Type(type);
  o.put_FindCriteria(CObjsFind::FIND_BY_SLOT | CObjsFind::FIND_BY_TYPE);
  long index = 0;
  DWORD obj = 0;
  while (o.Find(&index, &obj) == 0) out.push_back(obj);
  return out;
}

std::multiset<std::string> CertLabels(DWORD h) {
  std::multiset<std::string> out;
  // A multiset, so repeated labels each count.
  for (DWORD o : Handles(h, CObjs::TYPE_CERTIFICATE)) out.insert(LabelOf<CrtX509>(o));
  return out;
}

std::multiset<std::string> DataLabels(DWORD h) {
  std::multiset<std::string> out;
  for (DWORD o : Handles(h, CObjs::TYPE_DATA)) out.insert(LabelOf<DataObj>(o));
  return out;
}

}  // namespace card_engine
