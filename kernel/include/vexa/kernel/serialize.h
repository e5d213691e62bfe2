// Writing a token's card directory back to the card.
#pragma once

#include "vexa/platform/export.h"

class VEXA_API CSerialize {
 public:
  CSerialize() noexcept;
  CSerialize(const CSerialize&) noexcept;
  CSerialize& operator=(const CSerialize&) noexcept;
  ~CSerialize();

  // Saves every directory of the token in slot hSlot that has changes (a
  // version-2 directory is built each time and written only when it differs
  // from the last one written). 0, or the first failure: ERR_NO_SLOT_FOUND for
  // an unknown slot, ERR_GENERIC when the token lock cannot be taken, -0x6A84
  // when the directory file has no room, SCARD_E_SYSTEM_CANCELLED when the
  // person gave up a retry; the changes then stay pending.
  long SaveGDO(long hSlot) noexcept;
};
