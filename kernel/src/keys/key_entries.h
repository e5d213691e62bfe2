// The join between RSA entries of a version-2 card directory and private key
// objects, for the directory binding: a loaded entry becomes a key object, a
// key object gives back its entry at save. An entry that names no key part
// or whose attributes cannot be read is not turned into a key (the directory
// keeps it as read). A key whose members did not change gives back the entry
// it was loaded from, field for field (its attributes in the form they were
// read in).
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "directory/model.h"
#include "keys/private_obj.h"

namespace vexa::kernel::keys {

// The RSA list's location: a key whose entry names no AID or path lives there.
struct RsaListLocation {
  std::span<const BYTE> aid, path;
};

// The key of an RSA entry of the directory serializer on slot hSlot, not yet
// in the collection (the binding adds it with AddPrivObj). Null when the
// entry is not turned into a key.
PrivPtr KeyFromEntry(const directory::RsaEntry& entry, DWORD hSlot, DWORD serializer, RsaListLocation list = {});

// The entry of a key. before: the entry the key was loaded from (none for a
// key made in this process); its fields stand where the key holds the same
// value. An AID or path equal to the list's is not written unless the loaded
// entry had it.
directory::RsaEntry EntryFromKey(const CPrivateObj& key, const std::optional<directory::RsaEntry>& before,
                                 RsaListLocation list = {});

// The keys of the slot's directory serializer that have an entry to write
// (token keys with a key part on the card: not new, not destroyed), in
// collection order.
std::vector<std::pair<DWORD, PrivPtr>> KeysToSave(DWORD hSlot, DWORD serializer);

}  // namespace vexa::kernel::keys
