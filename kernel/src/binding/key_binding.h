// The join between a card directory's RSA entries and the private key objects:
// entries become keys when the directory loads, keys give their entries back
// when it is saved (an unchanged key its entry as read), and the keys of a
// slot are kept aside and given their handles back across a reload.
//
// Locks: the table of loaded key entries has its own leaf lock, held only while
// the table is read or changed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "directory/serializer.h"
#include "keys/private_obj.h"
#include "vexa/platform/wintypes.h"

namespace vexa::kernel::binding {

// The RSA list's location of a version-2 directory (where keys without an AID
// or path of their own live).
struct KeyListPlace {
  std::vector<BYTE> aid, path;
};

// Version 2: the key of an RSA entry, added to the key collection; its entry
// key, or 0 when the entry is kept as read.
uint32_t LoadKeyEntry(const directory::RsaEntry& entry, DWORD hSlot, uint32_t serializerId,
                      const KeyListPlace& list);
// Version 2: the entries of the serializer's keys, for its save.
void SnapshotKeys(uint32_t serializerId, DWORD hSlot, const KeyListPlace& list,
                  std::vector<directory::SavedObject>& out);

// Version 1: the key of the RSA section's entry at 1-based index; its entry
// key, or 0 when the entry is kept as read.
uint32_t LoadKeyEntryV1(DWORD index, std::span<const BYTE> entry, DWORD hSlot, uint32_t serializerId);
// Version 1, before the encoding is built: each key's entry goes into its
// place of the RSA section (unchanged keys give their entry as read).
void SaveKeyEntriesV1(directory::CSerializeGDO& serializer, DWORD hSlot);

// The entries loaded for a serializer are forgotten (its directory is dropped).
void ForgetKeyEntries(uint32_t serializerId);

}  // namespace vexa::kernel::binding
