// CSecurityObjs: the exported PIN interface.
#include <string>

#include "kernel_guard.h"
#include "objects/iface_util.h"
#include "security/pin_ops.h"
#include "security/security_backend.h"
#include "security/security_entries.h"
#include "security/security_obj.h"
#include "vexa/kernel/secobjs.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"

using vexa::SecureBytes;
using vexa::kernel::GuardedTraced;
using vexa::kernel::Hold;
using vexa::kernel::PlainLock;
using vexa::kernel::RecursiveLock;
namespace sec = vexa::kernel::security;
namespace ko = vexa::kernel::objects;

namespace {

// A PIN given as a system string, one unit per byte (null: empty). ERR_MEMORY
// for a unit that is no byte.
long TakePin(BSTR bs, SecureBytes& out) {
  // The output is emptied before anything else, so a zero-length or failing string never leaves an
  // earlier PIN's bytes in it.
  out.clear();
  const UINT n = SysStringLen(bs);
  // A zero length succeeds with an empty result. Verify passes it on as a PIN-pad or data-less
  // VERIFY, Change rejects it, and Unblock treats an empty new value as "reset only".
  if (n == 0) return 0;
  return ko::TakeSecureBytes(bs, static_cast<long>(n), out);
}

// Whether the object o of handle h meets the criteria (the caller checked that
// each criterion has its value).
bool MatchesPin(DWORD h, const sec::CSecurityObj& o, DWORD c, DWORD hObj, DWORD hSlot, const std::vector<BYTE>& aid,
                const std::string& label) {
  // The handle and slot tests need no lock. The field lock is taken only when an AID or label
  // criterion is set. For example, FIND_BY_SLOT alone with a matching slot returns true at the
  // next test without locking.
  if ((c & CSecurityObjs::FIND_BY_ID) && h != hObj) return false;
  if ((c & CSecurityObjs::FIND_BY_SLOT) && o.m_hS != hSlot) return false;
  if ((c & (CSecurityObjs::FIND_BY_AID | CSecurityObjs::FIND_BY_LABEL)) == 0) return true;
  Hold<PlainLock> f(o.m_fields);  // the AID and label compared
  if (c & CSecurityObjs::FIND_BY_AID) {
    // The PIN's own AID, else (version 2) its list's.
    const std::vector<BYTE>& own = o.m_AID && !o.m_AID->empty() ? *o.m_AID : o.m_listAid;
    // The whole byte vector must be equal, so a prefix or extension of the AID does not match.
    if (own != aid) return false;
  }
  // Both sides are cut at their first zero: put_Label cuts the criterion, and the loaders cut
  // stored labels through Text. So "PIN" matches a label read as "PIN\0\0".
  if ((c & CSecurityObjs::FIND_BY_LABEL) && o.m_szLabel != label) return false;
  return true;
}

// The current PIN object, with its mutex held for f.
template <class F>
long OnCurrentPin(DWORD hObj, F&& f) {
  // Handle 0 names no object and is refused before any lookup.
  if (hObj == 0) return CObjDefs::ERR_NO_OBJ_FOUND;
  sec::SecPtr o = sec::FindSecurityObj(hObj);
  if (!o) return CObjDefs::ERR_NO_OBJ_FOUND;
  // The mutex is the same one OnPin holds for a whole card operation, so f waits for any running
  // Verify, Change or Unblock on this PIN.
  Hold<RecursiveLock> lk(o->m_lock);  // the PIN object, for the call
  return f(*o);
}

// *out = get(object) for the current PIN, read under its field lock.
template <class V, class G>
long ReadPinField(DWORD hObj, V* out, G get) {
  // Only the field lock is taken, not the object mutex. A read therefore does not wait for a card
  // operation running on the same PIN, because TargetOf releases the field lock before the card is
  // used.
  if (out == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
  if (hObj == 0) return CObjDefs::ERR_NO_OBJ_FOUND;
  sec::SecPtr o = sec::FindSecurityObj(hObj);
  if (!o) return CObjDefs::ERR_NO_OBJ_FOUND;
  Hold<PlainLock> f(o->m_fields);  // the PIN's fields, read
  *out = get(*o);
  return 0;
}

}  // namespace

CSecurityObjs::CSecurityObjs() = default;
CSecurityObjs::~CSecurityObjs() = default;

long CSecurityObjs::put_hHandle(DWORD h) {
  // The handle is only stored; whether it names a PIN is found out by the next call that uses it.
  return GuardedTraced("CSecurityObjs::put_hHandle", [&]() -> long { m_hObj = h; return 0; });
}
long CSecurityObjs::get_hHandle(DWORD* p) {
  return GuardedTraced("CSecurityObjs::get_hHandle", [&] { return ko::CopyOut(m_hObj, p); });
}
long CSecurityObjs::put_SlotHandle(DWORD h) {
  return GuardedTraced("CSecurityObjs::put_SlotHandle", [&]() -> long { m_hSlot = h; return 0; });
}
long CSecurityObjs::get_SlotHandle(DWORD* p) {
  return GuardedTraced("CSecurityObjs::get_SlotHandle", [&] { return ko::CopyOut(m_hSlot, p); });
}
long CSecurityObjs::put_FindCriteria(DWORD dw) {
  return GuardedTraced("CSecurityObjs::put_FindCriteria", [&]() -> long { m_tFindCriteria = dw; return 0; });
}
long CSecurityObjs::get_FindCriteria(DWORD* p) {
  return GuardedTraced("CSecurityObjs::get_FindCriteria", [&] { return ko::CopyOut(m_tFindCriteria, p); });
}
long CSecurityObjs::put_AID(const WCHAR* pAID, long lLen) {
  // The AID is kept in m_pbsAID and compared byte for byte by MatchesPin. Find refuses FIND_BY_AID
  // while it is empty.
  return GuardedTraced("CSecurityObjs::put_AID", [&]() -> long { return ko::TakeLabel(pAID, lLen, m_pbsAID); });
}
long CSecurityObjs::get_AID(long* /*plLen: left as it is*/, BSTR* pbsAID) {
  return GuardedTraced("CSecurityObjs::get_AID", [&]() -> long { return ko::GiveBytes(m_pbsAID, pbsAID); });
}
long CSecurityObjs::put_Label(BSTR bsLabel) {
  return GuardedTraced("CSecurityObjs::put_Label", [&]() -> long {
    // A null or unconvertible string is refused and leaves both the label and m_bLabel as they
    // were. Only an accepted text sets the flag that Find requires for FIND_BY_LABEL.
    if (bsLabel == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    auto text = vexa::BstrToUtf8(bsLabel);
    if (!text) return CObjDefs::ERR_INVALID_PARAMETER;
    // Compared as zero-terminated text.
    if (const auto z = text->find('\0'); z != std::string::npos) text->resize(z);
    m_szLabel = std::move(*text);
    m_bLabel = true;
    return 0;
  });
}
long CSecurityObjs::get_Label(BSTR* pbsLabel) {
  return GuardedTraced("CSecurityObjs::get_Label", [&]() -> long { return ko::GiveText(m_szLabel, pbsLabel); });
}

long CSecurityObjs::Find(long* plIndex, DWORD* phObj) {
  return GuardedTraced("CSecurityObjs::Find", [&]() -> long {
    // Both outputs are needed because FindNext reads *plIndex as its position and writes the found
    // handle.
    if (plIndex == nullptr || phObj == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    const DWORD c = m_tFindCriteria;
    // Each criterion bit set needs its value. The checks below refuse the search up front with
    // ERR_INVALID_CRITERIA instead of letting it match nothing.
    if (c == 0) {
      Trace(1, "Find - CSecurityObjsDefs::ERR_INVALID_CRITERIA - m_tFindCriteria == 0\r\n");
      return CObjDefs::ERR_INVALID_CRITERIA;
    }
    if ((c & FIND_BY_AID) && m_pbsAID.empty()) {
      Trace(1, "Find - CSecurityObjsDefs::ERR_INVALID_CRITERIA - FIND_BY_AID - m_pbsAID == NULL\r\n");
      return CObjDefs::ERR_INVALID_CRITERIA;
    }
    if ((c & FIND_BY_SLOT) && m_hSlot == 0) {
      Trace(1, "Find - CSecurityObjsDefs::ERR_INVALID_CRITERIA - FIND_BY_SLOT - m_hSlot==0\r\n");
      return CObjDefs::ERR_INVALID_CRITERIA;
    }
    if ((c & FIND_BY_ID) && m_hObj == 0) {
      Trace(1, "Find - CSecurityObjsDefs::ERR_INVALID_CRITERIA - FIND_BY_ID - m_hObj==0\r\n");
      return CObjDefs::ERR_INVALID_CRITERIA;
    }
    if ((c & FIND_BY_LABEL) && !m_bLabel) {
      Trace(1, "Find - CSecurityObjsDefs::ERR_INVALID_CRITERIA - FIND_BY_LABEL - m_szLabel==NULL\r\n");
      return CObjDefs::ERR_INVALID_CRITERIA;
    }
    const long r = ko::FindNext(sec::SecObjs(), plIndex, phObj, [&](DWORD h, const sec::CSecurityObj& o) {
      // The criteria copied in c, the current handle and the stored slot, AID and label are passed
      // to MatchesPin for each candidate.
      return MatchesPin(h, o, c, m_hObj, m_hSlot, m_pbsAID, m_szLabel);
    });
    // A found handle becomes the current PIN, so Verify, Change, Unblock and the getters act on it
    // from now on. With FIND_BY_ID, a later Find compares against this handle.
    if (r == 0) m_hObj = *phObj;
    return r;
  });
}

long CSecurityObjs::Verify(BSTR bsPin) {
  return GuardedTraced("CSecurityObjs::Verify", [&]() -> long {
    SecureBytes pin;
    // A conversion error is returned as is. Otherwise VerifyWork's result, the card's answer,
    // reaches the caller unchanged.
    if (const long r = TakePin(bsPin, pin); r != 0) return r;
    return sec::VerifyWork(m_hObj, pin);
  });
}

long CSecurityObjs::Change(BSTR bsPin) {
  return GuardedTraced("CSecurityObjs::Change", [&]() -> long {
    SecureBytes pin;
    // An empty new value, a conversion error and every ChangeWork failure all become
    // kChangeFailure, so the caller cannot tell them apart.
    if (TakePin(bsPin, pin) != 0 || pin.empty()) return sec::kChangeFailure;
    return sec::ChangeWork(m_hObj, pin) == 0 ? 0 : sec::kChangeFailure;
  });
}

long CSecurityObjs::Unblock(long hUnblock, BSTR bsUnblockValue, BSTR bsNewValue) {
  return GuardedTraced("CSecurityObjs::Unblock", [&]() -> long {
    SecureBytes puk, pin;
    // Both strings are converted before any card command, so a bad string fails with nothing sent
    // to the card.
    if (const long r = TakePin(bsUnblockValue, puk); r != 0) return r;
    if (const long r = TakePin(bsNewValue, pin); r != 0) return r;
    // The unblock value is verified as its own PIN object, hUnblock, with the same padding and
    // PIN-pad rules. If it fails, that answer is returned and no counter is reset.
    if (const long r = sec::VerifyWork(static_cast<DWORD>(hUnblock), puk); r != 0) return r;
    // This resets the counter of the current PIN, not of hUnblock, so Find or put_hHandle must
    // have chosen the target first.
    if (const long r = sec::UnblockWork(m_hObj); r != 0) return r;
    // With no new value, only the counter is reset and no CHANGE REFERENCE DATA is sent.
    if (pin.empty()) {
      Trace(3, "\tunblock only\n");
      return 0;
    }
    // Unlike the public Change, ChangeWork's code is returned as is. A refusal here reaches the
    // caller as kPinCardFailure after the counter has already been reset.
    return sec::ChangeWork(m_hObj, pin);
  });
}

long CSecurityObjs::get_MinLen(long* p) {
  return GuardedTraced("CSecurityObjs::get_MinLen", [&] {
    // NO_THREAD_SAFETY_ANALYSIS is needed because the field lock is held by ReadPinField around
    // the call, where the analysis of the lambda cannot see it.
    return ReadPinField(m_hObj, p, [](const sec::CSecurityObj& o) NO_THREAD_SAFETY_ANALYSIS { return static_cast<long>(o.m_bMinLen); });
  });
}
long CSecurityObjs::get_MaxLen(long* p) {
  return GuardedTraced("CSecurityObjs::get_MaxLen", [&] {
    return ReadPinField(m_hObj, p, [](const sec::CSecurityObj& o) NO_THREAD_SAFETY_ANALYSIS { return static_cast<long>(o.m_bMaxLen); });
  });
}
long CSecurityObjs::put_MinLen(long) {
  return GuardedTraced("CSecurityObjs::put_MinLen", []() -> long { return 0; });
}
long CSecurityObjs::put_MaxLen(long) {
  return GuardedTraced("CSecurityObjs::put_MaxLen", []() -> long { return 0; });
}
long CSecurityObjs::get_InitState(BOOL* p) {
  return GuardedTraced("CSecurityObjs::get_InitState", [&] {
    return ReadPinField(m_hObj, p, [](const sec::CSecurityObj& o) NO_THREAD_SAFETY_ANALYSIS { return o.m_bInit ? TRUE : FALSE; });
  });
}
long CSecurityObjs::set_InitState(int n) {
  return GuardedTraced("CSecurityObjs::set_InitState", [&]() -> long {
    // The object mutex is taken first and the field lock inside it, the same order as OnPin and
    // TargetOf. Any nonzero n sets the flag.
    return OnCurrentPin(m_hObj, [n](sec::CSecurityObj& o) -> long {
      Hold<PlainLock> f(o.m_fields);  // the init flag
      o.m_bInit = n != 0;
      return 0;
    });
  });
}
long CSecurityObjs::get_Bio(BOOL* p) {
  return GuardedTraced("CSecurityObjs::get_Bio", [&] {
    return ReadPinField(m_hObj, p, [](const sec::CSecurityObj& o) NO_THREAD_SAFETY_ANALYSIS { return o.m_bBio ? TRUE : FALSE; });
  });
}

long CSecurityObjs::GetAttribute(const WCHAR* pKey, long lKeyLen, long* plValueLen, BSTR* pbsValue) {
  return GuardedTraced("CSecurityObjs::GetAttribute", [&]() -> long {
    if (plValueLen == nullptr || pbsValue == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    ko::Bytes key;
    if (const long r = ko::TakeBytes(pKey, lKeyLen, key); r != 0) return r;
    return OnCurrentPin(m_hObj, [&](sec::CSecurityObj& o) -> long {
      ko::Bytes value;
      {
        // The value is copied out under the lock, and the string for the caller is built after the
        // lock is released.
        Hold<PlainLock> f(o.m_fields);  // the attribute store
        const ko::Bytes* v = o.m_attrs.Get(key);
        if (v == nullptr) return CObjDefs::ERR_NO_ATTRIBUTE_FOUND;
        value = *v;
      }
      if (const long r = ko::GiveBytes(value, pbsValue); r != 0) return r;
      *plValueLen = static_cast<long>(value.size());
      return 0;
    });
  });
}

long CSecurityObjs::SetAttribute(const WCHAR* pKey, long lKeyLen, const WCHAR* pValue, long lValueLen) {
  return GuardedTraced("CSecurityObjs::SetAttribute", [&]() -> long {
    ko::Bytes key, value;
    if (const long r = ko::TakeBytes(pKey, lKeyLen, key); r != 0) return r;
    if (const long r = ko::TakeBytes(pValue, lValueLen, value); r != 0) return r;
    // The backend is checked before the attribute is touched, so with no backend nothing in memory
    // changes.
    auto backend = sec::GetSecurityBackend();
    if (!backend) return CObjDefs::ERR_NO_SLOT_FOUND;
    DWORD hSlot = 0;
    const long r = OnCurrentPin(m_hObj, [&](sec::CSecurityObj& o) -> long {
      DWORD serializer = 0;
      bool version2 = true;
      {
        Hold<PlainLock> f(o.m_fields);  // the attribute store and the directory
        // A false from Set is answered as ERR_NO_ATTRIBUTE_FOUND, with no directory update and no
        // save.
        if (!o.m_attrs.Set(key, value)) return CObjDefs::ERR_NO_ATTRIBUTE_FOUND;
        // The serializer and version are copied under the lock so they can be used after it is
        // released.
        serializer = o.m_dwSerializer;
        version2 = o.m_bVersion2;
      }
      hSlot = o.m_hS;
      // Version 2 only marks the directory modified. SnapshotSecurity later rebuilds the entry
      // from the object's fields, including the new attribute.
      if (version2) return backend->UpdateEntry(serializer, true, 0, {});
      DWORD index = 0;
      ko::Bytes element;
      // Version 1 builds the element now from the record kept at load. A PIN without such a record
      // answers ERR_NO_OBJ_FOUND.
      if (!sec::CurrentEntryV1(o, index, element)) return CObjDefs::ERR_NO_OBJ_FOUND;
      if (const long ru = backend->UpdateEntry(serializer, false, index, element); ru != 0) return ru;
      // The record is updated only after the backend accepted the element, so the next
      // CurrentEntryV1 compares against what was written.
      sec::RememberEntryV1(o, element);
      return 0;
    });
    // A failure returns before SaveDirectory, so nothing is saved for this call.
    if (r != 0) return r;
    // The directory is written at once, with the PIN's mutex free again (the
    // save may show a message box).
    return backend->SaveDirectory(hSlot);
  });
}

long CSecurityObjs::ForgetSecAuthPin(DWORD hSlot) {
  return GuardedTraced("CSecurityObjs::ForgetSecAuthPin", [&]() -> long {
    auto backend = sec::GetSecurityBackend();
    if (!backend) return CObjDefs::ERR_NO_SLOT_FOUND;
    // This acts on the given slot directly, without the current PIN or its mutex.
    return backend->ForgetSecAuthPin(hSlot);
  });
}
