// Des3: the 3DES key interface.
#include <string>

#include "kernel_guard.h"
#include "objects/file_ops.h"
#include "objects/iface_util.h"
#include "vexa/kernel/objs.h"

using vexa::kernel::GuardedTraced;
using vexa::kernel::Hold;
using vexa::kernel::PlainLock;
using vexa::kernel::RecursiveLock;
using namespace vexa::kernel::objects;
using vexa::SecureBytes;

namespace {

// Exposes 3DES keys held on a card through an interface whose m_hHandle names the current key in
// the shared collection. Create makes the key on the card from the caller's bytes and makes it
// current. Encrypt and Decrypt both run Cipher, which sends at most kMaxCipherLen bytes to the
// card and copies the result into the caller's buffer. Key bytes and cipher data travel in
// SecureBytes. Each call holds the key's recursive m_lock, takes m_fields only around field
// access, and does card work inside backend->WithCard.
constexpr DWORD kDes3Criteria = CObjsFind::FIND_BY_AID | CObjsFind::FIND_BY_ID | CObjsFind::FIND_BY_SLOT |
                                CObjsFind::FIND_SESSION_BY_SLOT | CObjsFind::FIND_BY_LABEL;
constexpr long kMaxCipherLen = 255;  // one card command's worth
constexpr long kDes3Size = 46;       // size of a 3DES key's folder on the card

// Encipher or decipher with the current key: the shared body of Encrypt and
// Decrypt. *plOutLen is the capacity of pOut on entry.
long Cipher(DWORD hObj, bool encipher, const WCHAR* pIn, long lInLen, WCHAR* pOut, long* plOutLen) {
  // The input length must lie in 0 to kMaxCipherLen.
  if (plOutLen == nullptr || lInLen < 0) return CObjDefs::ERR_INVALID_PARAMETER;
  if (lInLen > kMaxCipherLen) return CObjDefs::ERR_INVALID_PARAMETER;
  // A null pOut is allowed only with a capacity of 0, which acts as a size query. For example,
  // with *plOutLen = 0 and an 8-byte result, *plOutLen becomes 8 and ERR_INVALID_PARAMETER is
  // returned; a retry with capacity 8 succeeds.
  if (pOut == nullptr && *plOutLen > 0) return CObjDefs::ERR_INVALID_PARAMETER;
  SecureBytes in;
  if (const long r = TakeSecureBytes(pIn, lInLen, in); r != 0) return r;
  std::shared_ptr<CDes3Key> obj;
  if (const long r = CurrentObj(hObj, obj); r != 0) return r;
  auto backend = Backend();
  if (!backend) return CObjDefs::ERR_NO_SLOT_FOUND;
  Hold<RecursiveLock> lk(obj->m_lock);  // the key, for the call
  const ObjectPlace place = PlaceOf(*obj);
  // A missing slot is reported as such; any other slot failure is reported as ERR_NO_OBJ_FOUND.
  if (backend->CheckSlot(place.hSlot) == CObjDefs::ERR_NO_SLOT_FOUND) return CObjDefs::ERR_NO_SLOT_FOUND;
  if (backend->CheckSlot(place.hSlot) != 0) return CObjDefs::ERR_NO_OBJ_FOUND;
  SecureBytes out;
  const long r = backend->WithCard(place.hSlot, [&] { return backend->Des3Cipher(place, encipher, in, out); });
  if (r != 0) return r;
  // A result longer than kMaxCipherLen is a generic error, and nothing is copied.
  if (out.size() > static_cast<std::size_t>(kMaxCipherLen)) return CObjDefs::ERR_GENERIC;
  const long need = static_cast<long>(out.size());
  if (need > *plOutLen) {
    *plOutLen = need;  // nothing written: the caller learns what it needs
    return CObjDefs::ERR_INVALID_PARAMETER;
  }
  // Each result byte is widened into one WCHAR of pOut.
  for (long i = 0; i < need; ++i) pOut[i] = out[static_cast<std::size_t>(i)];
  *plOutLen = need;
  return 0;
}

}  // namespace

Des3::Des3() = default;
Des3::~Des3() = default;

// bPrivate is ignored, so keys get no protection setting here. The slot is resolved as in the
// certificate create and kept in m_hSlot. CreateDes3Key writes the key and fills place.id; the
// place has the configured AID and no path.
long Des3::Create(const WCHAR* pKey, long lLen, DWORD hSlot, BYTE bUsage, BOOL /*bPrivate*/, DWORD* phObj) {
  return GuardedTraced("Des3::Create", [&]() -> long {
    if (phObj == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    SecureBytes value;
    if (const long r = TakeSecureBytes(pKey, lLen, value); r != 0) return r;
    auto backend = Backend();
    DWORD slot = 0;
    if (const long r = CreateSlot(backend.get(), m_hSlot, hSlot, slot); r != 0) return r;
    m_hSlot = slot;

    auto obj = std::make_shared<CDes3Key>();
    obj->m_hS = slot;
    obj->m_bToken = TRUE;
    Hold<RecursiveLock> lk(obj->m_lock);  // the new key, for its whole creation
    {
      Hold<PlainLock> f(obj->m_fields);  // guards the new key's fields
      obj->m_bUsage = bUsage;
      obj->m_dwState = STATE_NEW;
    }
    const long r = backend->WithCard(slot, [&]() -> long {
      DirectoryInfo dir;
      if (const long rd = backend->OpenDirectory(slot, ConfiguredAid(), dir); rd != 0) return rd;
      ObjectPlace place{slot, dir.serializer, ConfiguredAid(), {}, {}};
      if (const long rc = backend->CreateDes3Key(place, value, place.id); rc != 0) return rc;
      // A failure from here on removes the key this create made.
      OnFailure undo([&] { backend->DeleteFile(FileKind::Des3Key, place); });
      // Armed only after CreateDes3Key has succeeded, so a failed create has nothing to delete.
      undo.Arm();
      {
        Hold<PlainLock> f(obj->m_fields);  // guards the new key's fields
        obj->m_dwSerializer = dir.serializer;
        obj->m_AID = place.aid;
        obj->m_ID = place.id;
        obj->m_dwState = STATE_ON_CARD;
      }
      TraceState(STATE_ON_CARD);
      // If SetModified or AddObj fails, undo is still armed and deletes the new key.
      if (const long rm = backend->SetModified(dir.serializer); rm != 0) return rm;
      if (const long rx = AddObj(obj); rx != 0) return rx;
      undo.Dismiss();
      return 0;
    });
    // On failure m_hHandle and *phObj keep their earlier values.
    if (r != 0) return r;
    m_hHandle = obj->Handle();
    *phObj = m_hHandle;
    return 0;
  });
}

// Encrypt and Decrypt share one path and differ only in the direction flag passed to Cipher.
long Des3::Encrypt(const WCHAR* pIn, long lInLen, WCHAR* pOut, long* plOutLen) {
  return GuardedTraced("Des3::Encrypt", [&]() -> long { return Cipher(m_hHandle, true, pIn, lInLen, pOut, plOutLen); });
}

long Des3::Decrypt(const WCHAR* pIn, long lInLen, WCHAR* pOut, long* plOutLen) {
  return GuardedTraced("Des3::Decrypt", [&]() -> long { return Cipher(m_hHandle, false, pIn, lInLen, pOut, plOutLen); });
}

// Has no contents to persist. It checks the slot, returns that check's error unchanged, then marks
// the directory modified under the card lock.
long Des3::Flush() {
  return GuardedTraced("Des3::Flush", [&]() -> long {
    std::shared_ptr<CDes3Key> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    auto backend = Backend();
    if (!backend) return CObjDefs::ERR_NO_SLOT_FOUND;
    Hold<RecursiveLock> lk(obj->m_lock);  // the key, for the call
    const ObjectPlace place = PlaceOf(*obj);
    if (const long r = backend->CheckSlot(place.hSlot); r != 0) return r;
    return backend->WithCard(place.hSlot, [&] { return backend->SetModified(place.serializer); });
  });
}

// Requires STATE_ON_CARD. It deletes the key, clears attributes, marks the key destroyed and marks
// the directory modified, with no cached check. On success a version-1 directory keeps the object
// in the collection, and any other version removes it.
long Des3::Destroy() {
  return GuardedTraced("Des3::Destroy", [&]() -> long {
    std::shared_ptr<CDes3Key> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    auto backend = Backend();
    if (!backend) return CObjDefs::ERR_NO_SLOT_FOUND;
    Hold<RecursiveLock> lk(obj->m_lock);  // the key, for the call
    {
      Hold<PlainLock> f(obj->m_fields);  // guards the state
      if (obj->m_dwState != STATE_ON_CARD) return CObjDefs::ERR_STATE;
    }
    const ObjectPlace place = PlaceOf(*obj);
    int version = 0;
    const long r = backend->WithCard(place.hSlot, [&]() -> long {
      if (const long rd = backend->DeleteFile(FileKind::Des3Key, place); rd != 0) return rd;
      {
        Hold<PlainLock> f(obj->m_fields);  // guards state and attributes
        obj->m_dwState = STATE_DESTROYED;
        obj->m_attrs.Clear();
      }
      TraceState(STATE_DESTROYED);
      version = backend->DirectoryVersion(place.serializer);
      return backend->SetModified(place.serializer);
    });
    // If the delete fails, the key keeps its state and attributes and stays in the collection.
    if (r != 0) return r;
    // After removal, m_hHandle still holds the handle that was removed.
    if (version != 1) RemoveObj(m_hHandle);
    return 0;
  });
}

long Des3::GetAttribute(const WCHAR* pKey, long lKeyLen, long* plValueLen, BSTR* pbsValue) {
  return GuardedTraced("Des3::GetAttribute", [&] {
    return OnCurrentObj<CDes3Key>(m_hHandle, [&](CObj& o) { return GetObjAttribute(o, pKey, lKeyLen, plValueLen, pbsValue); });
  });
}
long Des3::SetAttribute(const WCHAR* pKey, long lKeyLen, const WCHAR* pValue, long lValueLen) {
  return GuardedTraced("Des3::SetAttribute", [&] {
    return OnCurrentObj<CDes3Key>(m_hHandle, [&](CObj& o) { return SetObjAttribute(o, pKey, lKeyLen, pValue, lValueLen); });
  });
}
long Des3::DelAttribute(const WCHAR* pKey, long lKeyLen) {
  return GuardedTraced("Des3::DelAttribute", [&] {
    return OnCurrentObj<CDes3Key>(m_hHandle, [&](CObj& o) { return DelObjAttribute(o, pKey, lKeyLen); });
  });
}

// Unlike CrtX509::Find, it uses m_tFindCriteria exactly as stored, so put_Label alone does not
// turn on label matching. A hit moves m_hHandle to the found key; a miss leaves it unchanged.
long Des3::Find(long* plIndex, DWORD* phObj) {
  return GuardedTraced("Des3::Find", [&]() -> long {
    const FindQuery q{.criteria = m_tFindCriteria, .allowed = kDes3Criteria, .onlyType = TYPE_DES3,
                      .hSlot = m_hSlot, .type = 0, .hHandle = m_hHandle, .aid = &m_pbsAID,
                      .label = &m_pbsLabel};
    const long r = FindObjects(q, plIndex, phObj);
    if (r == 0) m_hHandle = *phObj;
    return r;
  });
}

long Des3::get_State(DWORD* pdwState) {
  return GuardedTraced("Des3::get_State", [&] {
    return ReadCurrentField<CDes3Key>(m_hHandle, pdwState, &CObj::m_dwState);
  });
}
long Des3::get_Usage(BYTE* pbUsage) {
  return GuardedTraced("Des3::get_Usage", [&] {
    return ReadCurrentField<CDes3Key>(m_hHandle, pbUsage, &CObj::m_bUsage);
  });
}
// Reports the fixed kDes3Size without touching the card; it needs only a current object.
long Des3::get_Size(long* plSize) {
  return GuardedTraced("Des3::get_Size", [&]() -> long {
    if (plSize == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    std::shared_ptr<CDes3Key> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    *plSize = kDes3Size;
    return 0;
  });
}
long Des3::get_SlotName(long* plLen, BSTR* pbsName) {
  return GuardedTraced("Des3::get_SlotName", [&]() -> long {
    std::shared_ptr<CDes3Key> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    return SlotNameOf(*obj, plLen, pbsName);
  });
}
// Only stores the label; label matching needs FIND_BY_LABEL set through put_FindCriteria.
long Des3::put_Label(const WCHAR* pLabel, long lLen) {
  return GuardedTraced("Des3::put_Label", [&]() -> long { return TakeLabel(pLabel, lLen, m_pbsLabel); });
}
long Des3::put_AID(const WCHAR* pAID, long lLen) {
  return GuardedTraced("Des3::put_AID", [&]() -> long { return TakeLabel(pAID, lLen, m_pbsAID); });
}
long Des3::put_FindCriteria(DWORD dw) {
  return GuardedTraced("Des3::put_FindCriteria", [&] { return StoreCriteria(m_tFindCriteria, dw); });
}
long Des3::get_FindCriteria(DWORD* p) {
  return GuardedTraced("Des3::get_FindCriteria", [&] { return CopyOut(m_tFindCriteria, p); });
}
long Des3::put_SlotHandle(DWORD h) {
  return GuardedTraced("Des3::put_SlotHandle", [&]() -> long { m_hSlot = h; return 0; });
}
// Selects the current key without checking that the handle exists.
long Des3::put_hHandle(DWORD h) {
  return GuardedTraced("Des3::put_hHandle", [&]() -> long { m_hHandle = h; return 0; });
}
long Des3::get_hHandle(DWORD* p) {
  return GuardedTraced("Des3::get_hHandle", [&] { return CopyOut(m_hHandle, p); });
}
