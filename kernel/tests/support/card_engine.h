// The engine as the card tests drive it: slots found by reader name, attached
// to the engine's application with its directory file 00 01, objects found by
// label and type, wide buffers, system strings, and what the card's APDU log
// says. Shared by every card test of the engine (the card log templates take a
// VirtualCard or its Log() without tying this library to the test bed).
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

namespace card_engine {

using Bytes = std::vector<BYTE>;

// The application the test engine is configured with ("AID" of test_slot_env.h).
inline const Bytes kEngineAid = {0xA0, 0x00, 0x00, 0x07, 0x56, 0x45, 0x58, 0x41, 0x01};
// The directory file the engine's card tests attach with.
inline const Bytes kDirectoryPath = {0x00, 0x01};
// The attribute key of CKA_LABEL in the wide form GetAttribute takes.
inline const std::vector<WCHAR> kLabelKey = {0x03, 0x00, 0x00, 0x00};

// Bytes and text as the wide buffers of the interfaces (one byte a WCHAR).
std::vector<WCHAR> Wide(const Bytes& b);
std::vector<WCHAR> Wide(const std::string& s);
// The bytes of a system string, which is freed (none when it is no string).
Bytes Take(BSTR s);
inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The handle of the slot of the reader (0 when none).
DWORD SlotOf(CSlots& s, const std::string& reader);
// The same, but a slot name that cannot be read, or a reader without a slot,
// fails the test.
DWORD RequireSlot(CSlots& s, const std::string& reader);
// Attaches slot h to the application aid with the directory file 00 01: the
// code of Attach, or of put_AID when that refused the application.
long Attach(CSlots& s, DWORD h, const Bytes& aid = kEngineAid);
// Loads the slots and attaches the reader's slot as Attach does, each step
// expected to succeed; the slot's handle (0, a failure, when the reader has none).
DWORD OpenSlot(CSlots& s, const std::string& reader, const Bytes& aid = kEngineAid);

// The certificate of the slot with that label (0 when none).
DWORD CertByLabel(DWORD h, const std::string& label);
// The handles of the slot's objects of a type (CObjs::tTYPE), in collection order.
std::vector<DWORD> Handles(DWORD h, DWORD type);

// An object's CKA_LABEL through the interface of its kind.
template <class Iface>
std::string LabelOf(DWORD obj) {
  Iface i;
  if (i.put_hHandle(obj) != 0) return "<no object>";
  long len = 0;
  BSTR v = nullptr;
  if (i.GetAttribute(kLabelKey.data(), 4, &len, &v) != 0) return "<no label>";
  return Text(Take(v));
}

// The certificate labels and data-object labels of the slot.
std::multiset<std::string> CertLabels(DWORD h);
std::multiset<std::string> DataLabels(DWORD h);

// Commands in the card's log that start with head (CLA INS ...); done: only
// those the card answered 90 00. (log: VirtualCard::Log(); card: a VirtualCard)
template <class Log>
int CountIn(const Log& log, const Bytes& head, bool done = false) {
  int n = 0;
  for (const auto& e : log) {
    if (e.command.size() < head.size() || !std::equal(head.begin(), head.end(), e.command.begin())) continue;
    const auto& r = e.response;
    if (!done || (r.size() >= 2 && r[r.size() - 2] == 0x90 && r.back() == 0x00)) ++n;
  }
  return n;
}
template <class Card>
int Count(const Card& card, const Bytes& head, bool done = false) {
  return CountIn(card.Log(), head, done);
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

}  // namespace card_engine
