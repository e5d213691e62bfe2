// CObjs: the generic interface of the collection.
#include "kernel_guard.h"
#include "objects/iface_util.h"
#include "vexa/kernel/objs.h"
#include "vexa/platform/trace.h"

using vexa::kernel::GuardedTraced;
using namespace vexa::kernel::objects;

namespace {
// The search flags this interface accepts; Find hands them to FindObjects as the allowed set, next
// to the criteria stored by put_FindCriteria.
constexpr DWORD kObjsCriteria = CObjsFind::FIND_BY_AID | CObjsFind::FIND_BY_ID | CObjsFind::FIND_BY_SLOT |
                                CObjsFind::FIND_BY_TYPE | CObjsFind::FIND_TOKEN_OBJECTS |
                                CObjsFind::FIND_SESSION_BY_SLOT;
}  // namespace

CObjs::CObjs() = default;
CObjs::~CObjs() = default;

long CObjs::put_FindCriteria(DWORD dw) {
  return GuardedTraced("CObjs::put_FindCriteria", [&] { return StoreCriteria(m_tFindCriteria, dw); });
}
long CObjs::get_FindCriteria(DWORD* p) {
  return GuardedTraced("CObjs::get_FindCriteria", [&] { return CopyOut(m_tFindCriteria, p); });
}
long CObjs::put_SlotHandle(DWORD h) {
  return GuardedTraced("CObjs::put_SlotHandle", [&]() -> long { m_hSlot = h; return 0; });
}
long CObjs::get_SlotHandle(DWORD* p) {
  return GuardedTraced("CObjs::get_SlotHandle", [&] { return CopyOut(m_hSlot, p); });
}
long CObjs::put_Type(DWORD t) {
  return GuardedTraced("CObjs::put_Type", [&]() -> long { m_dwType = t; return 0; });
}
long CObjs::put_hHandle(DWORD h) {
  return GuardedTraced("CObjs::put_hHandle", [&]() -> long { m_hHandle = h; return 0; });
}
long CObjs::get_hHandle(DWORD* p) {
  return GuardedTraced("CObjs::get_hHandle", [&] { return CopyOut(m_hHandle, p); });
}
long CObjs::put_AID(const WCHAR* pAID, long lLen) {
  return GuardedTraced("CObjs::put_AID", [&]() -> long { return TakeLabel(pAID, lLen, m_pbsAID); });
}
long CObjs::get_AID(long* /*plLen: the system string carries its length*/, BSTR* pbsAID) {
  return GuardedTraced("CObjs::get_AID", [&]() -> long { return GiveBytes(m_pbsAID, pbsAID); });
}

// Builds its query from the state left by the put_ methods (criteria, slot, type, handle, AID), so
// those must be set before the call; the query carries no label.
long CObjs::Find(long* plIndex, DWORD* phObj) {
  return GuardedTraced("CObjs::Find", [&]() -> long {
    const FindQuery q{.criteria = m_tFindCriteria, .allowed = kObjsCriteria, .onlyType = 0, .hSlot = m_hSlot,
                      .type = m_dwType, .hHandle = m_hHandle, .aid = &m_pbsAID, .label = nullptr};
    const long r = FindObjects(q, plIndex, phObj);
    // On success the found handle becomes the current one, so get_hHandle and get_Type then refer
    // to the object just found; on failure the previous handle stays.
    if (r == 0) m_hHandle = *phObj;
    return r;
  });
}

long CObjs::IsValidHandle(DWORD hObj) {
  return GuardedTraced("CObjs::IsValidHandle", [&]() -> long {
    // Handle 0 is rejected without a lookup; otherwise the result is 0 only while the handle is
    // present in the process-wide collection.
    return hObj != 0 && FindObj(hObj) != nullptr ? 0 : CObjDefs::ERR_NO_OBJ_FOUND;
  });
}

long CObjs::get_Type(DWORD* pdwType) {
  return GuardedTraced("CObjs::get_Type", [&]() -> long {
    if (pdwType == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    std::shared_ptr<CObj> obj;
    // Resolves the current handle (set by put_hHandle or by the last successful Find); its error
    // code is passed back unchanged, and *pdwType is left untouched.
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    *pdwType = obj->Type();
    return 0;
  });
}

// The counts are results, not codes: the OUT line carries the count.
long CObjs::GetCertsCount() {
  return vexa::kernel::Guarded("CObjs::GetCertsCount", [&]() -> long {
    Trace(1, "IN  -> CObjs::GetCertsCount\n");
    // Counts every certificate in the process-wide collection, whatever the slot, type or criteria
    // set on this interface; the data count below works the same way.
    const long n = static_cast<long>(CertsCount());
    Trace(1, "OUT -> CObjs::GetCertsCount (%ld)\n", n);
    return n;
  });
}
long CObjs::GetDataCount() {
  return vexa::kernel::Guarded("CObjs::GetDataCount", [&]() -> long {
    Trace(1, "IN  -> CObjs::GetDataCount\n");
    const long n = static_cast<long>(DataCount());
    Trace(1, "OUT -> CObjs::GetDataCount (%ld)\n", n);
    return n;
  });
}
