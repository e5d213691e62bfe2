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

#include "directory/attributes.h"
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
// (token keys with a key part on the card: not new, not destroyed; with
// destroyed, destroyed keys too, whose version-1 entries record it), in
// collection order.
std::vector<std::pair<DWORD, PrivPtr>> KeysToSave(DWORD hSlot, DWORD serializer, bool destroyed = false);

}  // namespace vexa::kernel::keys

// ---- version-1 directories: the RSA section (0x12) ----
namespace vexa::kernel::keys {

// An RSA entry of a version-1 directory: 31 L { items } with the private ID
// (0x36), key size (0x3A, big-endian), path (0x3B), AID (0x41), secure-auth
// label (0x40), algorithm (0x3C), state (0x3D), key type (0x3E), usage (0x3F),
// the public part (0x21: public ID, its file's path, its attributes), the DSI
// list (0x22, kept as read) and the attributes (0x20).
struct RsaEntryV1 {
  BYTE privateId = 0;
  DWORD bits = 1024;
  std::optional<Bytes> path, aid, secAuth;
  BYTE algo = 0, state = 0, keyType = 0, usage = 0;
  std::optional<std::array<BYTE, 2>> pubId;
  std::optional<Bytes> pubPath;
  directory::AttributeList pubAttributes;
  std::optional<Bytes> dsiItem;  // the whole DSI list item, as read
  directory::AttributeList attributes;
  bool operator==(const RsaEntryV1&) const = default;
};
// Nothing when a required item is missing or malformed, or the attributes do
// not decode.
std::optional<RsaEntryV1> DecodeRsaEntryV1(std::span<const BYTE> entry);
// The entry element, items in the order 36 3A 3B 41 40 3C 3D 3E 3F 21 22 20.
Bytes EncodeRsaEntryV1(const RsaEntryV1& e);

// The key of the entry at 1-based position index of the RSA section (state
// as the entry records it), not yet in the collection. Null when the entry is
// not turned into a key (the directory keeps it as read).
PrivPtr KeyFromEntryV1(std::span<const BYTE> entry, DWORD index, DWORD hSlot, DWORD serializer);
// The entry of a key for its position: before (the entry as read or last
// written) unchanged when the key still says the same, else re-encoded.
Bytes EntryV1FromKey(const CPrivateObj& key, std::span<const BYTE> before);

}  // namespace vexa::kernel::keys
