// The slots the fakes of the engine's card and directory side know (test_keys,
// test_objects, test_security): two live slots, slot A's index in an older
// generation, and a slot nobody has.
#pragma once

#include <array>
#include <string>

#include "vexa/kernel/status.h"

namespace fake_slots {

inline constexpr DWORD kSlotA = 0x0101;        // index 1, generation 1
inline constexpr DWORD kSlotB = 0x0102;        // index 2, generation 1
inline constexpr DWORD kStaleA = 0x0001;       // index 1, an older generation
inline constexpr DWORD kUnknownSlot = 0x0107;  // no such slot

// A slot handle as the engine's slot check answers it: 0 for a live slot, "no
// object" for a live slot's index in another generation, "no slot" otherwise.
inline long CheckSlot(DWORD h) {
  if (h == kSlotA || h == kSlotB) return 0;
  if ((h & 0xFF) == (kSlotA & 0xFF) || (h & 0xFF) == (kSlotB & 0xFF)) return CObjDefs::ERR_NO_OBJ_FOUND;
  return CObjDefs::ERR_NO_SLOT_FOUND;
}

// A two-byte file identifier as a number (for the fakes' maps).
inline unsigned FileId(const std::array<BYTE, 2>& id) { return (unsigned{id[0]} << 8) | id[1]; }

// The next free identifier of a fake card: next, which then moves on.
inline std::array<BYTE, 2> TakeId(unsigned& next) {
  const std::array<BYTE, 2> id = {static_cast<BYTE>(next >> 8), static_cast<BYTE>(next)};
  ++next;
  return id;
}

}  // namespace fake_slots
