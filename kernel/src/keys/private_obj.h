// The private key object: an RSA key pair (or one of its parts) on a card, an
// engine object of type 6 with its handle from the same process-wide counter
// as certificates, data objects and 3DES keys. Private keys live in their own
// collection (PrivObjs), walked by the object layer's find engine.
//
// Locking as every engine object (object.h): m_lock for one exported call,
// card work included (outermost, before the slot lock and the card
// transaction); m_fields, a leaf, for the fields below.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>

#include "objects/collection.h"
#include "objects/object.h"

namespace vexa::kernel::keys {

using objects::AttributeStore;
using objects::Bytes;

// Key states (a bit set).
enum KeyState : DWORD {
  KEY_STATE_NEW = 1,         // created, no key on the card yet
  KEY_STATE_PAIR = 2,        // private and public parts
  KEY_STATE_PRIVATE = 4,     // private part only
  KEY_STATE_DESTROYED = 8,   // every part removed
  KEY_STATE_PUBLIC = 16,     // public part only
};

// Key types (key-file kinds).
inline constexpr BYTE TYPE_RSA_PBK = 2;
inline constexpr BYTE TYPE_RSA_PVK = 4;

// No security environment.
inline constexpr BYTE kNoSE = 0x40;

// One digital-signature index entry.
struct DsiEntry {
  Bytes path;
  std::array<BYTE, 2> id{};
  BYTE dsi = 0;
  bool operator==(const DsiEntry&) const = default;
};

class CPrivateObj final : public objects::CObj {
 public:
  CPrivateObj() : CObj(objects::TYPE_PRIVATE_KEY) { m_dwState = KEY_STATE_NEW; }

  // m_ID (CObj) is the public ID: the key folder and the public-key file.
  BYTE m_bPrivateId GUARDED_BY(m_fields) = 0;   // the private key's reference
  BYTE m_bSE GUARDED_BY(m_fields) = kNoSE;
  BYTE m_bKeyType GUARDED_BY(m_fields) = 0;     // TYPE_RSA_PVK / TYPE_RSA_PBK
  BYTE m_bKeyAlgo GUARDED_BY(m_fields) = 0;     // the card algorithm
  DWORD m_dwModulusBits GUARDED_BY(m_fields) = 1024;
  BYTE m_bDSI GUARDED_BY(m_fields) = 0;
  std::map<BYTE, DsiEntry> m_dsiList GUARDED_BY(m_fields);  // keyed by the DSI octet
  bool m_bSecAuth GUARDED_BY(m_fields) = false;
  std::optional<Bytes> m_secAuthLabel GUARDED_BY(m_fields);  // the guarding PIN's label
  AttributeStore m_pubAttrs GUARDED_BY(m_fields);            // attributes of the public part
  // Public values, cached after the first card read (or from the import).
  std::optional<Bytes> m_pubModulus GUARDED_BY(m_fields);
  std::optional<Bytes> m_pubExponent GUARDED_BY(m_fields);
  std::optional<Bytes> m_pvkModulus GUARDED_BY(m_fields);

  // Whether the key has its private / public part (from the state).
  static bool HasPrivate(DWORD state) noexcept { return state == KEY_STATE_PAIR || state == KEY_STATE_PRIVATE; }
  static bool HasPublic(DWORD state) noexcept { return state == KEY_STATE_PAIR || state == KEY_STATE_PUBLIC; }
};

using PrivPtr = std::shared_ptr<CPrivateObj>;

// What a reload compares to pair a loaded key with a backed-up one.
struct KeyPairing {
  DWORD hSlot = 0;
  bool secAuth = false;
  BYTE privateId = 0;
  DWORD bits = 0;
  BYTE usage = 0, algo = 0, keyType = 0, se = 0, dsi = 0;
  DWORD state = 0;
  Bytes path;
  std::optional<Bytes> label;
  AttributeStore attrs, pubAttrs;
  std::array<BYTE, 2> pubId{};
  bool operator==(const KeyPairing&) const = default;
};
KeyPairing PairingOf(const CPrivateObj& o);

// ---- the collection ----
objects::Collection<CPrivateObj>& PrivObjs();
// Inserts obj under handle (its own handle when 0). 0 or ERR_INVALID_PARAMETER.
long AddPrivObj(PrivPtr obj, DWORD handle = 0);
PrivPtr RemovePrivObj(DWORD handle);
PrivPtr FindPrivObj(DWORD handle);
// Takes out every key of the slot (0: every key); their count.
std::size_t RemoveAllPrivObjs(DWORD hSlot);

// Keys of a slot kept across a reload, by handle.
using PrivBackupMap = std::map<DWORD, PrivPtr>;
void BackupAllPrivObjs(PrivBackupMap& map, DWORD hSlot);
// Each key now in the collection for the slot that pairs with a backed-up one
// takes over the backed-up key's members (cached public values and handle
// included). With sameCard, backed-up keys left unpaired go back under their
// handles. The number of handles kept.
std::size_t RestorePrivObjs(PrivBackupMap& map, DWORD hSlot, bool sameCard);

}  // namespace vexa::kernel::keys
