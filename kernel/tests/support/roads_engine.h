// The engine as an application sees it, for the end-to-end card tests: slots
// found by reader name, attach to an application with its directory file,
// objects found by label, and what the card's APDU log says.
#pragma once

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vexa/kernel/objs.h"
#include "vexa/kernel/slots.h"
#include "vexa/platform/hex.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/widebytes.h"

namespace roads {

using Bytes = std::vector<BYTE>;

// The application the test engine is configured with ("AID" of test_slot_env.h).
inline const Bytes kEngineAid = {0xA0, 0x00, 0x00, 0x07, 0x56, 0x45, 0x58, 0x41, 0x01};
inline const Bytes kDirectoryPath = {0x00, 0x01};

inline std::vector<WCHAR> Wide(const Bytes& b) { return std::vector<WCHAR>(b.begin(), b.end()); }
inline std::vector<WCHAR> Wide(const std::string& s) {
  std::vector<WCHAR> w;
  for (unsigned char c : s) w.push_back(c);
  return w;
}
// The bytes of a system string, which is freed.
inline Bytes Take(BSTR s) {
  auto b = vexa::BstrToBytes(s);
  SysFreeString(s);
  return b.value_or(Bytes{});
}
inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The handle of the slot of the reader (0 when none).
inline DWORD SlotOf(CSlots& s, const std::string& reader) {
  s.put_FindCriteria(CSlots::FIND_ANY_SLOT);
  long index = 0;
  DWORD h = 0;
  while (s.Find(&index, &h) == 0) {
    BSTR name = nullptr;
    if (s.get_SlotName(&name) != 0) continue;
    const std::string n = vexa::BstrToUtf8(name).value_or("");
    SysFreeString(name);
    if (n == reader) return h;
  }
  return 0;
}

// Attaches slot h to the application with the directory file 00 01.
inline long Attach(CSlots& s, DWORD h, const Bytes& aid = kEngineAid) {
  s.put_SlotHandle(h);
  const auto a = Wide(aid);
  if (const long r = s.put_AID(a.data(), static_cast<long>(a.size()))) return r;
  const auto g = Wide(kDirectoryPath);
  s.put_GDO(g.data(), static_cast<long>(g.size()));
  s.put_AttachCriteria(CSlots::ATTACH_BY_AID | CSlots::ATTACH_BY_GDO | CSlots::ATTACH_TOKEN_PRESENT);
  return s.Attach();
}

// The certificate of the slot with that label (0 when none).
inline DWORD CertByLabel(DWORD h, const std::string& label) {
  CrtX509 c;
  c.put_SlotHandle(h);
  const auto l = Wide(label);
  c.put_Label(l.data(), static_cast<long>(l.size()));
  c.put_FindCriteria(CObjsFind::FIND_BY_SLOT);
  long index = 0;
  DWORD obj = 0;
  return c.Find(&index, &obj) == 0 ? obj : 0;
}

// The handles of the slot's objects of a type (CObjs::tTYPE).
inline std::vector<DWORD> Handles(DWORD h, DWORD type) {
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

// An object's CKA_LABEL (attribute 3) through the interface of its kind.
template <class Iface>
std::string LabelOf(DWORD obj) {
  Iface i;
  if (i.put_hHandle(obj) != 0) return "<no object>";
  const std::vector<WCHAR> key = {0x03, 0x00, 0x00, 0x00};
  long len = 0;
  BSTR v = nullptr;
  if (i.GetAttribute(key.data(), 4, &len, &v) != 0) return "<no label>";
  return Text(Take(v));
}

// The certificate labels and data-object labels of the slot.
inline std::multiset<std::string> CertLabels(DWORD h) {
  std::multiset<std::string> out;
  for (DWORD o : Handles(h, CObjs::TYPE_CERTIFICATE)) out.insert(LabelOf<CrtX509>(o));
  return out;
}
inline std::multiset<std::string> DataLabels(DWORD h) {
  std::multiset<std::string> out;
  for (DWORD o : Handles(h, CObjs::TYPE_DATA)) out.insert(LabelOf<DataObj>(o));
  return out;
}

// Commands in the card's log that start with head (CLA INS ...).
// (log: VirtualCard::Log(); card: a VirtualCard)
template <class Log>
int CountIn(const Log& log, const Bytes& head) {
  int n = 0;
  for (const auto& e : log)
    if (e.command.size() >= head.size() && std::equal(head.begin(), head.end(), e.command.begin())) ++n;
  return n;
}
template <class Card>
int Count(const Card& card, const Bytes& head) {
  return CountIn(card.Log(), head);
}

// The log as text, one exchange a line (for failure messages).
template <class Log>
std::string Dump(const Log& log) {
  std::string out;
  for (const auto& e : log) {
    out += vexa::HexEncode(std::span<const BYTE>(e.command.data(), std::min<std::size_t>(e.command.size(), 24)));
    out += e.command.size() > 24 ? ".. -> " : " -> ";
    out += vexa::HexEncode(std::span<const BYTE>(e.response.data(), std::min<std::size_t>(e.response.size(), 8)));
    out += "\n";
  }
  return out;
}

// The file contents the UPDATE BINARY commands of the log wrote (offset from
// P1 P2, data after a short header), laid over each other in order.
template <class Log>
Bytes Written(const Log& log) {
  Bytes out;
  for (const auto& e : log) {
    if (e.command.size() <= 5 || e.command[1] != 0xD6) continue;
    const std::size_t at = (std::size_t{e.command[2]} << 8) | e.command[3];
    const std::size_t n = e.command.size() - 5;
    if (out.size() < at + n) out.resize(at + n);
    std::copy(e.command.begin() + 5, e.command.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

}  // namespace roads

namespace roads {

// The second client process's side (run by a test case that the test program
// runs again through RunSelf; it does nothing without ROADS_ROLE). It starts
// the engine, loads the slots and attaches the reader ROADS_READER, then
// writes to the file ROADS_OUT, one line each:
//   attach RC
//   cert LABEL / data LABEL     every certificate and data object of the slot
//   der HEX                      role "read": the certificate labelled ROADS_LABEL
// Returns false when the role could not run (the reason on stderr).
bool RunChildRole();

}  // namespace roads
