/*
 * Collects and prints what the engine reports about its reader slots and their open tokens.
 * ListSlots walks the caller's CSlots through every slot and fills one SlotInfo per slot.
 * PrintSlots, VersionName and StateName turn that snapshot into text. WaitForToken and
 * StateOfReader search with a CSlots of their own. ListSlots instead resets the caller's find
 * criteria and moves its current slot.
 */
#include "demo_slots.h"

#include <chrono>

#include "demo_report.h"
#include "vexa/platform/widebytes.h"

namespace vexademo {
namespace {

std::string Text(BSTR s) {
  // The owner frees the BSTR when the call returns, even if the conversion fails; a failed
  // conversion gives "".
  vexa::UniqueBstr owner(s);
  return vexa::BstrToUtf8(s).value_or("");
}

std::vector<uint8_t> Bytes(BSTR s) {
  vexa::UniqueBstr owner(s);
  return vexa::BstrToBytes(s).value_or(std::vector<BYTE>{});
}

// The ATR of the open token, read through the engine's own card session for
// the length of one WithToken call.
std::vector<uint8_t> AtrOf(DWORD handle) {
  std::vector<uint8_t> out;
  // Any failure, such as a nonzero GetATR status or a length above the 36-byte buffer, leaves out
  // empty.
  CSlots::WithToken(handle, [&](CToken& token) -> long {
    BYTE atr[36];
    DWORD len = sizeof atr;
    const LONG rc = token.Card().GetATR(atr, &len);
    if (rc != 0 || len > sizeof atr) return CSlotsDefs::ERR_GENERIC;
    out.assign(atr, atr + len);
    return 0;
  });
  return out;
}

}  // namespace

std::vector<SlotInfo> ListSlots(CSlots& slots) {
  std::vector<SlotInfo> out;
  // Each successful Find makes the found slot current, and the getters below read that slot.
  slots.put_FindCriteria(CSlots::FIND_ANY_SLOT);
  long index = 0;
  DWORD h = 0;
  while (slots.Find(&index, &h) == 0) {
    SlotInfo info;
    info.handle = h;
    BSTR name = nullptr;
    // If the name cannot be read, reader stays "".
    if (slots.get_SlotName(&name) == 0) info.reader = Text(name);
    slots.get_TokenState(&info.state);
    BOOL present = FALSE;
    slots.IsTokenPresent(&present);
    info.token = present != FALSE;
    // Without a token, major and minor stay -1 and uid and atr stay empty.
    if (info.token) {
      slots.get_TokenVersion(&info.major, &info.minor);
      long len = 0;
      BSTR uid = nullptr;
      if (slots.get_UID(&len, &uid) == 0) info.uid = Bytes(uid);
      info.atr = AtrOf(h);
    }
    out.push_back(std::move(info));
  }
  return out;
}

const SlotInfo* FirstToken(const std::vector<SlotInfo>& list) {
  // The pointer points into list and is only valid while list lives unchanged.
  for (const auto& s : list)
    if (s.token) return &s;
  return nullptr;
}

bool WaitForToken(CSlots& slots, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Each round uses a fresh CSlots, so its search never disturbs the caller's slots.
    CSlots probe;
    probe.put_FindCriteria(CSlots::FIND_BY_TOKEN);
    long index = 0;
    DWORD h = 0;
    if (probe.Find(&index, &h) == 0) return true;
    // The deadline is checked after the probe, so a token found just past it still counts.
    if (std::chrono::steady_clock::now() > end) return false;
    long event = -1;
    // The event call on the caller's slots sets the pace of the loop; if it fails, the wait ends
    // with false.
    if (slots.get_SlotEvent(&event, FALSE) != 0) return false;
  }
}

void PrintSlots(const std::vector<SlotInfo>& list) {
  for (const auto& s : list) {
    char h[16];
    // The handle is printed as eight upper-case hex digits, e.g. 0x1A gives "0000001A".
    std::snprintf(h, sizeof h, "%08lX", static_cast<unsigned long>(s.handle));
    Line("slot " + std::string(h) + "  reader \"" + s.reader + "\"  " + StateName(s.state));
    if (!s.token) continue;
    Line("    card OS " + VersionName(s.major, s.minor) + " (" + std::to_string(s.major) + "," +
         std::to_string(s.minor) + ")");
    Line("    ATR " + Hex(s.atr));
    Line("    UID " + Hex(s.uid));
  }
}

std::string VersionName(long major, long minor) {
  if (major == 3 && minor == 0) return "M3";
  // Any pair not matched here, such as (5,0), gives "unknown".
  if (major != 4) return "unknown";
  switch (minor) {
    case 0: return "M4.0";
    case 1: return "M4.01";
    case 2: return "M4.01a";
    case 10: return "M4.10";
    case 20: return "M4.20";
    case 43: return "M4.2b";
    case 40: return "M4.40";
    default: return "unknown";
  }
}

DWORD StateOfReader(const std::string& reader, DWORD* handle) {
  CSlots probe;  // its own criteria and current slot, so the caller's stay as they are
  probe.put_FindCriteria(CSlots::FIND_ANY_SLOT);
  long index = 0;
  DWORD h = 0;
  while (probe.Find(&index, &h) == 0) {
    BSTR name = nullptr;
    // A slot whose name cannot be read is skipped; the name must match exactly.
    if (probe.get_SlotName(&name) != 0 || Text(name) != reader) continue;
    DWORD state = 0;
    probe.get_TokenState(&state);
    if (handle != nullptr) *handle = h;
    return state;
  }
  // When no slot matches, *handle is left untouched.
  return 0;
}

std::string StateName(DWORD state) {
  switch (state) {
    case CSlots::TOKEN_INSERTED: return "card inserted, token opening";
    case CSlots::TOKEN_REMOVED: return "empty (card removed)";
    case CSlots::TOKEN_INITIAL: return "empty";
    case CSlots::TOKEN_OPEN: return "token open";
    case CSlots::TOKEN_NO_READER: return "reader gone";
    // A value not listed, e.g. 7, gives "state 7".
    default: return "state " + std::to_string(state);
  }
}

}  // namespace vexademo
