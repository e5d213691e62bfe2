// Helpers of the exported object interfaces: wide byte buffers in and out,
// the current object, and the find criteria.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "kernel_locks.h"
#include "objects/object.h"
#include "objects/object_backend.h"
#include "objects/objs_store.h"
#include "vexa/kernel/objs.h"
#include "vexa/kernel/status.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/wintypes.h"

namespace vexa::kernel::objects {

// A wide byte buffer argument as bytes: null or length 0 is empty;
// ERR_INVALID_PARAMETER for a negative length or null units with a length;
// ERR_MEMORY when a unit is no byte.
long TakeBytes(const WCHAR* p, long len, Bytes& out);
long TakeSecureBytes(const WCHAR* p, long len, SecureBytes& out);
// Bytes as a system string into *out: ERR_INVALID_PARAMETER for a null out,
// ERR_MEMORY when it cannot be allocated.
long GiveBytes(std::span<const BYTE> bytes, BSTR* out);
// UTF-8 text as a system string into *out.
long GiveText(const std::string& text, BSTR* out);

// The object of the current handle when it is a T: ERR_NO_OBJ_FOUND otherwise.
template <class T>
long CurrentObj(DWORD hObj, std::shared_ptr<T>& out) {
  if (hObj == 0) return CObjDefs::ERR_NO_OBJ_FOUND;
  out = FindObjAs<T>(hObj);
  return out ? 0 : CObjDefs::ERR_NO_OBJ_FOUND;
}

// A find: the interface's criteria and the members they compare with.
struct FindQuery {
  DWORD criteria = 0;
  DWORD allowed = 0;    // the bits this interface knows
  DWORD onlyType = 0;   // 0: any object; else the only type considered
  DWORD hSlot = 0;
  DWORD type = 0;
  DWORD hHandle = 0;
  const Bytes* aid = nullptr;
  const Bytes* label = nullptr;
};
// ERR_INVALID_CRITERIA for no criteria, a bit the interface does not know, or
// a criterion whose member is unset.
long CheckQuery(const FindQuery& q);
// Whether the object under handle meets every criterion of q (takes the
// object's field lock).
bool Matches(DWORD handle, const CObj& o, const FindQuery& q);
// CheckQuery, then the walk over the collection.
long FindObjects(const FindQuery& q, long* plIndex, DWORD* phObj);

// The backend, or null (the caller then answers ERR_NO_SLOT_FOUND).
inline std::shared_ptr<ObjectBackend> Backend() { return GetObjectBackend(); }

// The slot rule of Create: the interface's slot when set (another hSlot:
// ERR_INVALID_CRITERIA), else hSlot; then the slot must exist
// (ERR_NO_SLOT_FOUND).
long CreateSlot(ObjectBackend* backend, DWORD interfaceSlot, DWORD hSlot, DWORD& slot);

// The location of an object, copied under its field lock.
ObjectPlace PlaceOf(const CObj& o);

// The attribute operations every object kind shares (the object's mutex is
// taken by the caller).
long GetObjAttribute(CObj& o, const WCHAR* pKey, long lKeyLen, long* plValueLen, BSTR* pbsValue);
long SetObjAttribute(CObj& o, const WCHAR* pKey, long lKeyLen, const WCHAR* pValue, long lValueLen);
long DelObjAttribute(CObj& o, const WCHAR* pKey, long lKeyLen);

// Stores the search label (null or empty clears it).
long TakeLabel(const WCHAR* p, long len, Bytes& label);

// The client-side members every interface has.
// A find by handle ignores every other criterion, so it is stored alone.
inline long StoreCriteria(DWORD& criteria, DWORD dw) {
  criteria = (dw & CObjsFind::FIND_BY_ID) ? static_cast<DWORD>(CObjsFind::FIND_BY_ID) : dw;
  return 0;
}
template <class V>
long CopyOut(const V& value, V* out) {
  if (out == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
  *out = value;
  return 0;
}

// Runs f(object) on the current object, a T, with the object's mutex held
// for the call.
template <class T, class F>
long OnCurrentObj(DWORD hObj, F&& f) {
  std::shared_ptr<T> obj;
  if (const long r = CurrentObj(hObj, obj); r != 0) return r;
  vexa::kernel::Hold<vexa::kernel::RecursiveLock> lk(obj->m_lock);  // the object, for the call
  return f(*obj);
}
// *out = the field of the current object, a T, read under its field lock.
template <class T, class V>
long ReadCurrentField(DWORD hObj, V* out, V CObj::*field) {
  if (out == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
  std::shared_ptr<T> obj;
  if (const long r = CurrentObj(hObj, obj); r != 0) return r;
  vexa::kernel::Hold<vexa::kernel::PlainLock> f(obj->m_fields);  // the object's fields, read
  *out = (*obj).*field;
  return 0;
}
// The name of the reader holding the object, as a system string.
long SlotNameOf(const CObj& o, long* plLen, BSTR* pbsName);

// Runs undo at scope exit unless dismissed (cleanup of a failed create).
template <class F>
class OnFailure {
 public:
  explicit OnFailure(F f) : m_f(std::move(f)) {}
  ~OnFailure() {
    if (!m_armed) return;
    try {
      m_f();
    } catch (...) {  // cleanup is best effort; the failure is already reported
    }
  }
  OnFailure(const OnFailure&) = delete;
  OnFailure& operator=(const OnFailure&) = delete;
  void Arm() noexcept { m_armed = true; }
  void Dismiss() noexcept { m_armed = false; }

 private:
  F m_f;
  bool m_armed = false;
};

// The configured application AID (new certificates and 3DES keys go there).
const Bytes& ConfiguredAid();

}  // namespace vexa::kernel::objects
