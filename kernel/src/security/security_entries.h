// PIN objects and the card directory's security entries: an entry becomes a
// PIN object when a directory is loaded, and a PIN object gives its entry back
// when the directory is saved (an unchanged PIN gives the entry as it was read,
// octet for octet).
//
// What the directory binding calls (see each function):
//   load, version 2   LoadSecurityEntry        from IDirectoryObjects::LoadEntry (ListKind::Security)
//   load, version 1   LoadSecurityEntryV1      from IDirectoryObjects::LoadEntryV1 (section 0x10)
//   save, version 2   SnapshotSecurity         from IDirectoryObjects::Snapshot (ListKind::Security)
//   save, version 1   the saver it installs with SetSecEntryV1Saver (security_backend.h)
//   reload            BackupAllSecurityObjs + RemoveAllSecurityObjs before the load,
//                     RestoreSecurityObjs after it, PutBackSecurityObjs when it fails
//                     (beside the object collection's; security_obj.h)
//   close / drop      RemoveAllSecurityObjs(hSlot), ForgetSecurityEntries(serializer)
//   data objects      FindPinReference (security_obj.h) answers the object backend's
//                     FindSecurityObject
//
// Locks: the entry table's mutex is a leaf, never held around an object's
// lock, card work or a directory call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "directory/model.h"
#include "directory/serializer.h"
#include "objects/attribute_store.h"
#include "security/security_obj.h"
#include "vexa/platform/wintypes.h"

class CToken;

namespace vexa::kernel::security {

// Where the loaded entries come from.
struct SecurityLoadContext {
  DWORD hSlot = 0;             // the slot whose token is loaded
  uint32_t serializerId = 0;   // the directory's serializer
  bool version2 = true;
  Bytes listAid, listPath;     // version 2: the security list's location (LoadResults::locations)
  CToken* token = nullptr;     // the token being loaded (its secure-authentication reference is set); may be null
};

// Version 2: makes the PIN object of the entry and returns the key LoadEntry
// returns for it, or 0 when the entry stays as read (attributes that do not
// decode, a second secure-authentication PIN on the token).
uint32_t LoadSecurityEntry(const directory::SecEntry& entry, const SecurityLoadContext& ctx);

// A version-1 security entry: items 0x36 ID, 0x37 minimum and 0x38 maximum
// length, 0x39 label (required), 0x3B path, 0x41 AID, 0x45 protected-by label,
// 0x20 attributes (optional).
struct SecEntryV1 {
  BYTE id = 0, minLen = 0, maxLen = 0;
  Bytes label;
  std::optional<Bytes> path, aid, protectedBy;
  directory::AttributeList attributes;
  bool operator==(const SecEntryV1&) const = default;
};
// Nothing when the entry is not one SET or SEQUENCE of items, a required item
// is missing, a one-octet item has another length, or the attributes do not
// decode.
std::optional<SecEntryV1> DecodeSecEntryV1(std::span<const BYTE> entry);
// 31 L { 36 37 38 39 3B 41 45 20 } (optional items only when present).
Bytes EncodeSecEntryV1(const SecEntryV1& e);

// Version 1: makes the PIN object of the entry at 1-based index of the
// security section; its key, or 0 when the entry stays as read.
uint32_t LoadSecurityEntryV1(DWORD index, std::span<const BYTE> entry, const SecurityLoadContext& ctx);

// Version 2 save: the entries of the serializer's PINs on the slot, in
// collection order, each under the key its load returned.
void SnapshotSecurity(uint32_t serializerId, DWORD hSlot, std::vector<directory::SavedObject>& out);

// The version-1 entry of a PIN as it stands now (the entry as read when
// nothing changed); false when the PIN came from no version-1 entry.
bool CurrentEntryV1(const CSecurityObj& o, DWORD& index, Bytes& element);
// Records element as the PIN's version-1 entry after it was written.
void RememberEntryV1(const CSecurityObj& o, std::span<const BYTE> element);

// Forgets the entry records of a serializer (its directory was dropped).
void ForgetSecurityEntries(uint32_t serializerId);

}  // namespace vexa::kernel::security
