// The engine objects: the record every object shares (CObj), the process-wide
// handle counter, and the three kinds kept in the CObjs collection:
// certificates (CCrtX509), data objects (CDataObj) and 3DES keys (CDes3Key).
// Private keys join the same base and counter.
//
// Locking, two locks per object:
//   m_lock   - the object's own mutex (lock 1 of kernel_locks.h, outermost):
//              held for the whole of one exported call on the object, card
//              work included, so calls on one object run one at a time.
//   m_fields - a leaf guarding the record's fields: held only while they are
//              read or changed, never around card work or another lock. Walks
//              of a collection (find, backup, restore) take only this one, so
//              they never wait behind a card operation and never invert the
//              order with a slot lock held by the token.
// Type, slot and token flag are set before the object enters a collection and
// never change after: they are read without a lock.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "kernel_locks.h"
#include "objects/attribute_store.h"

namespace vexa::kernel::objects {

// Object types (the common record's "type").
enum ObjType : DWORD {
  TYPE_PRIVATE_KEY = 6,
  TYPE_CERTIFICATE = 8,
  TYPE_DATA = 16,
  TYPE_DES3 = 64,
};

// Certificate and 3DES key states.
enum ObjState : DWORD {
  STATE_NEW = 1,        // created, no contents on the card yet
  STATE_ON_CARD = 2,    // contents on the card (created, written or loaded)
  STATE_DESTROYED = 8,  // file deleted; a version-1 entry keeps the place
};

// Access class bit of a data object: the file is protected by a PIN.
inline constexpr BYTE kTipologiaPinProtected = 0x04;

// The next handle of the process-wide counter: 1, 2, 3, ... never reused.
DWORD NextObjectHandle() noexcept;

// What the pairing of a reload compares, copied from an object under its
// field lock.
struct PairKey {
  DWORD type = 0;
  BOOL bToken = TRUE;
  DWORD hSlot = 0;
  DWORD state = 0;
  BYTE usage = 0;
  BYTE tipologia = 0;
  AttributeStore attrs;
  std::array<BYTE, 2> id{};
  std::optional<Bytes> contents;  // cached contents, when the object had read them
};

class CObj {
 public:
  explicit CObj(ObjType type) : m_type(type), m_handle(NextObjectHandle()) {}
  virtual ~CObj() = default;
  CObj(const CObj&) = delete;
  CObj& operator=(const CObj&) = delete;

  ObjType Type() const noexcept { return m_type; }
  DWORD Handle() const {
    Hold<PlainLock> f(m_fields);  // guards the fields
    return m_handle;
  }

  // The pairing key (takes m_fields).
  PairKey Key() const;
  // Whether the freshly loaded key n is the same object as the backed-up b
  // (cached contents are compared by the caller, after reading the card).
  static bool SamePair(const PairKey& n, const PairKey& b) noexcept;

  // Fixed before the object enters a collection.
  const ObjType m_type;
  DWORD m_hS = 0;        // slot of the token that holds the object
  BOOL m_bToken = TRUE;  // 1 token object, 0 session object

  // Lock 1: one exported call at a time on this object.
  mutable RecursiveLock m_lock;
  // Leaf: guards every field below.
  mutable PlainLock m_fields;

  DWORD m_handle GUARDED_BY(m_fields);               // changes only when a reload hands back an old one
  DWORD m_dwSerializer GUARDED_BY(m_fields) = 0;     // directory serializer the object belongs to
  Bytes m_AID GUARDED_BY(m_fields);                  // application holding the object (may be empty)
  BYTE m_bV1Index GUARDED_BY(m_fields) = 0;          // 1-based place in its version-1 section
  std::array<BYTE, 2> m_ID GUARDED_BY(m_fields) = {0, 0};  // card file identifier
  Bytes m_path GUARDED_BY(m_fields);                 // path of the folder holding the object
  AttributeStore m_attrs GUARDED_BY(m_fields);
  // Certificates and 3DES keys: state and usage.
  DWORD m_dwState GUARDED_BY(m_fields) = STATE_NEW;
  BYTE m_bUsage GUARDED_BY(m_fields) = 0;
  // Certificates and data objects: cached contents and cached mode (Write and
  // Destroy leave the directory to the next Flush).
  std::optional<Bytes> m_contents GUARDED_BY(m_fields);
  bool m_bCached GUARDED_BY(m_fields) = false;

 protected:
  virtual void AddToKey(PairKey&) const REQUIRES(m_fields) {}
};

class CCrtX509 final : public CObj {
 public:
  CCrtX509() : CObj(TYPE_CERTIFICATE) {}
};

class CDataObj final : public CObj {
 public:
  CDataObj() : CObj(TYPE_DATA) {}

  BYTE m_bTipologia GUARDED_BY(m_fields) = 0;        // access class; 0x04 PIN-protected
  Bytes m_label GUARDED_BY(m_fields);
  std::string m_securityLabel GUARDED_BY(m_fields);  // label of the protecting PIN

 protected:
  void AddToKey(PairKey& k) const override REQUIRES(m_fields) { k.tipologia = m_bTipologia; }
};

class CDes3Key final : public CObj {
 public:
  CDes3Key() : CObj(TYPE_DES3) {}
  // The key reference of the card's 3DES commands: the second byte of the ID.
  BYTE KeyReference() const REQUIRES(m_fields) { return m_ID[1]; }
};

}  // namespace vexa::kernel::objects
