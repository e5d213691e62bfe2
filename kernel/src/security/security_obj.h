// The engine's PIN objects (CSecurityObj), their process-wide collection and
// handle counter, the backup and restore of a slot's PINs around a directory
// reload, and the token-level PIN facts the loaded PINs give.
//
// Locking, two locks per object (as the other engine objects):
//   m_lock   - the object's own mutex (lock 1 of kernel_locks.h, outermost):
//              held for the whole of one PIN operation, card work included.
//   m_fields - a leaf guarding the record's fields: held only while they are
//              read or changed, never around card work or another lock.
// The collection's lock (collection.h) is a leaf held briefly. The slot is set
// before the object enters the collection and never changes after.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kernel_locks.h"
#include "objects/attribute_store.h"
#include "objects/collection.h"

namespace vexa::kernel::security {

using Bytes = std::vector<BYTE>;
using objects::AttributeStore;

// The next handle of the PIN objects' own counter: 1, 2, 3, ... never reused.
DWORD NextSecurityHandle() noexcept;

// What the pairing of a reload compares, copied under the field lock.
struct SecPairKey {
  DWORD hSlot = 0;
  std::string label;
  bool init = true, secAuth = false, bio = false;
  BYTE id = 0, minLen = 0, maxLen = 0;
  std::optional<Bytes> path;
  std::optional<std::string> protectedBy;
  AttributeStore attrs;
  bool operator==(const SecPairKey&) const = default;
};

class CSecurityObj {
 public:
  CSecurityObj() : m_handle(NextSecurityHandle()) {}
  CSecurityObj(const CSecurityObj&) = delete;
  CSecurityObj& operator=(const CSecurityObj&) = delete;

  DWORD Handle() const {
    Hold<PlainLock> f(m_fields);  // guards the handle
    return m_handle;
  }
  SecPairKey Key() const;
  // The secure-messaging indicator: attribute 0x80000001 is present.
  bool UsesSecureMessaging() const REQUIRES(m_fields) { return m_attrs.Get(objects::kKeySecureMessaging) != nullptr; }

  // Fixed before the object enters the collection.
  DWORD m_hS = 0;  // slot of the token holding the PIN

  // Lock 1: one PIN operation at a time on this object.
  mutable RecursiveLock m_lock;
  // Leaf: guards every field below.
  mutable PlainLock m_fields;

  DWORD m_handle GUARDED_BY(m_fields);
  DWORD m_dwSerializer GUARDED_BY(m_fields) = 0;  // the directory the PIN belongs to
  bool m_bVersion2 GUARDED_BY(m_fields) = true;   // from a version-2 directory
  Bytes m_listAid GUARDED_BY(m_fields);           // version 2: the security list's location
  Bytes m_listPath GUARDED_BY(m_fields);
  bool m_bSecAuth GUARDED_BY(m_fields) = false;   // the token's secure-authentication PIN
  bool m_bInit GUARDED_BY(m_fields) = true;       // initialised
  bool m_bBio GUARDED_BY(m_fields) = false;       // verified by fingerprint on the card
  BYTE m_bID GUARDED_BY(m_fields) = 0;            // PIN reference of the card commands
  BYTE m_bMaxLen GUARDED_BY(m_fields) = 0;
  BYTE m_bMinLen GUARDED_BY(m_fields) = 0;
  std::string m_szLabel GUARDED_BY(m_fields);
  std::optional<Bytes> m_AID GUARDED_BY(m_fields);   // the PIN's own location (version 1)
  std::optional<Bytes> m_path GUARDED_BY(m_fields);
  BYTE m_bV1Index GUARDED_BY(m_fields) = 0;          // 1-based place in the version-1 section
  std::optional<std::string> m_protectedBy GUARDED_BY(m_fields);  // label of the unblocking PIN
  AttributeStore m_attrs GUARDED_BY(m_fields);
};

using SecPtr = std::shared_ptr<CSecurityObj>;

// The collection (its lock: see collection.h).
objects::Collection<CSecurityObj>& SecObjs();

// Inserts obj under handle (its own handle when handle is 0): 0, or
// ERR_INVALID_PARAMETER when the handle is taken or obj is null.
long AddSecurityObj(SecPtr obj, DWORD handle = 0);
SecPtr RemoveSecurityObj(DWORD handle);
SecPtr FindSecurityObj(DWORD handle);
// Takes out every PIN of the slot (0: every PIN); their count.
std::size_t RemoveAllSecurityObjs(DWORD hSlot);

// PINs of a slot kept across a reload, by handle.
using SecBackupMap = std::map<DWORD, SecPtr>;
// Puts every PIN of the slot into map (they stay in the collection).
void BackupAllSecurityObjs(SecBackupMap& map, DWORD hSlot);
// After the reload: each PIN now in the collection for the slot that equals a
// backed-up one (label, flags, ID, lengths, path, protected-by label and
// attributes) takes the backed-up handle. The map keeps what was not paired.
// The number of handles kept.
std::size_t RestoreSecurityObjs(SecBackupMap& map, DWORD hSlot);
// A reload that failed: the slot's PINs loaded meanwhile go, the backed-up
// ones come back under their handles (the map is emptied).
void PutBackSecurityObjs(SecBackupMap& map, DWORD hSlot);

// The token-level facts of a slot's PINs: the reference of the PIN labelled
// exactly "PIN" and of the one labelled "PUK" (0: none), the
// secure-authentication PIN (handle 0: none) and whether a biometric PIN is
// there.
struct TokenPinFacts {
  BYTE pinRef = 0;
  BYTE pukRef = 0;
  DWORD secAuthHandle = 0;
  BYTE secAuthId = 0;
  std::string secAuthLabel;
  bool bioPin = false;
};
TokenPinFacts PinFactsOf(DWORD hSlot);

// The reference of the PIN labelled label on the slot (of the application aid
// when not empty: the PIN's own AID, else its list's; a PIN with neither
// counts for every application): 0, or ERR_NO_OBJ_FOUND.
long FindPinReference(DWORD hSlot, std::span<const BYTE> aid, const std::string& label, BYTE& ref);

}  // namespace vexa::kernel::security
