// DataObj: the data-object interface.
#include <string>

#include "kernel_guard.h"
#include "objects/file_ops.h"
#include "objects/iface_util.h"
#include "vexa/kernel/objs.h"
#include "vexa/platform/widebytes.h"

using vexa::kernel::GuardedTraced;
using vexa::kernel::Hold;
using vexa::kernel::PlainLock;
using vexa::kernel::RecursiveLock;
using namespace vexa::kernel::objects;

namespace {
// Exposes data objects stored on a card through an interface whose m_hHandle names the current
// object in the shared collection. Create is set up beforehand through the put_ setters (AID,
// slot, label, access class, security label) and copies those values into the new object; the
// other calls act on the object m_hHandle names. Each call holds the object's recursive m_lock and
// takes m_fields only around field access. Card work runs inside backend->WithCard, and some
// steps, such as recording the AID or saving and deleting the entry, happen only for a directory
// whose version is 1.
constexpr long kFileNotFound = -0x6A82;  // the card's "file not found", negated
}  // namespace

DataObj::DataObj() = default;
DataObj::~DataObj() = default;

// Requires put_AID and put_SlotHandle first. An access class with the kTipologiaPinProtected bit
// set also needs a security label, whose PIN reference is looked up on the card and written with
// the file. Unlike CrtX509::Create, it returns no handle through an argument and sends no monitor
// notice; success only sets m_hHandle.
long DataObj::Create(const WCHAR* pContents, long lLen) {
  return GuardedTraced("DataObj::Create", [&]() -> long {
    if (m_pbsAID.empty() || m_hSlot == 0) return CObjDefs::ERR_INVALID_PARAMETER;
    Bytes contents;
    if (const long r = TakeBytes(pContents, lLen, contents); r != 0) return r;
    const bool pinProtected = (m_bTipologia & kTipologiaPinProtected) != 0;
    if (pinProtected && m_szSecurityLabel.empty()) return CObjDefs::ERR_INVALID_PARAMETER;
    auto backend = Backend();
    DWORD slot = 0;
    // The stored slot and the requested slot are both m_hSlot, and the resolved slot is not
    // written back.
    if (const long r = CreateSlot(backend.get(), m_hSlot, m_hSlot, slot); r != 0) return r;

    auto obj = std::make_shared<CDataObj>();
    obj->m_hS = slot;
    obj->m_bToken = TRUE;
    // The lock stays held until WithCard has returned and m_hHandle is set.
    Hold<RecursiveLock> lk(obj->m_lock);  // the new object, for its whole creation
    {
      Hold<PlainLock> f(obj->m_fields);  // guards the new object's fields
      obj->m_bTipologia = m_bTipologia;
      obj->m_label = m_pbsLabel;
      obj->m_securityLabel = m_szSecurityLabel;
    }
    const long r = backend->WithCard(slot, [&]() -> long {
      DirectoryInfo dir;
      if (const long rd = backend->OpenDirectory(slot, m_pbsAID, dir); rd != 0) return rd;
      // An unprotected object keeps pinRef at 0.
      BYTE pinRef = 0;
      if (pinProtected) {
        if (const long rs = backend->FindSecurityObject(slot, m_pbsAID, m_szSecurityLabel, pinRef); rs != 0)
          return rs;
      }
      // The file is placed under the directory's data-object list.
      ObjectPlace place{slot, dir.serializer, dir.dataListAid, dir.dataListPath, {}};
      if (const long ra = backend->AllocateFileId(FileKind::Data, place, place.id); ra != 0) return ra;
      bool created = false;
      // A failure from here on removes the file this create made.
      OnFailure undo([&] { backend->DeleteFile(FileKind::Data, place); });
      // Armed before the write so that a throw, which skips the Dismiss below, still deletes a
      // file the write may have made.
      undo.Arm();  // also when the write throws: the file may exist
      const long rw = backend->WriteFile(FileKind::Data, place, contents, m_bTipologia, pinRef, &created);
      // A write that reports no file created leaves nothing to remove.
      if (!created) undo.Dismiss();
      if (rw != 0) return rw;
      bool cached = false;
      {
        Hold<PlainLock> f(obj->m_fields);  // guards the new object's fields
        obj->m_dwSerializer = dir.serializer;
        // Only a version-1 directory records the application of a data object.
        if (dir.version == 1) obj->m_AID = m_pbsAID;
        obj->m_path = place.path;
        obj->m_ID = place.id;
        obj->m_dwState = STATE_ON_CARD;
        obj->m_contents = contents;
        // The cached flag is read under the same lock, for the version-1 save below.
        cached = obj->m_bCached;
      }
      // Token info is saved and the directory marked modified for every version; only the
      // version-1 entry save is skipped for a cached object.
      if (const long rt = backend->SaveTokenInfo(dir.serializer); rt != 0) return rt;
      if (const long rm = backend->SetModified(dir.serializer); rm != 0) return rm;
      if (dir.version == 1 && !cached) {
        if (const long rv = backend->SaveDataObjV1(dir.serializer, *obj); rv != 0) return rv;
      }
      // If this or any step after the write fails, undo stays armed and deletes the new file.
      if (const long rx = AddObj(obj); rx != 0) return rx;
      undo.Dismiss();
      return 0;
    });
    // On failure m_hHandle keeps its earlier value.
    if (r != 0) return r;
    m_hHandle = obj->Handle();
    return 0;
  });
}

// Replaces the contents through WriteContents, using the object's access class as the protection
// byte. Without a backend it returns ERR_NO_OBJ_FOUND.
long DataObj::Write(const WCHAR* pContents, long lLen) {
  return GuardedTraced("DataObj::Write", [&]() -> long {
    std::shared_ptr<CDataObj> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    Bytes contents;
    if (const long r = TakeBytes(pContents, lLen, contents); r != 0) return r;
    auto backend = Backend();
    if (!backend) return CObjDefs::ERR_NO_OBJ_FOUND;
    Hold<RecursiveLock> lk(obj->m_lock);  // the data object, for the call
    BYTE tipologia = 0;
    {
      Hold<PlainLock> f(obj->m_fields);  // guards state and access class
      if (obj->m_dwState == STATE_ON_CARD) return CObjDefs::ERR_STATE;
      tipologia = obj->m_bTipologia;
    }
    return WriteContents(*backend, *obj, FileKind::Data, contents, tipologia);
  });
}

// Works only on an object in STATE_ON_CARD. *plLen is set only after GiveBytes has succeeded.
long DataObj::Read(long* plLen, BSTR* pbsContents) {
  return GuardedTraced("DataObj::Read", [&]() -> long {
    if (plLen == nullptr || pbsContents == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    std::shared_ptr<CDataObj> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    auto backend = Backend();
    if (!backend) return CObjDefs::ERR_NO_SLOT_FOUND;
    Hold<RecursiveLock> lk(obj->m_lock);  // the data object, for the call
    {
      Hold<PlainLock> f(obj->m_fields);  // guards the state
      if (obj->m_dwState != STATE_ON_CARD) return CObjDefs::ERR_STATE;
    }
    Bytes contents;
    if (const long r = ReadContents(*backend, *obj, FileKind::Data, contents); r != 0) return r;
    if (const long r = GiveBytes(contents, pbsContents); r != 0) return r;
    *plLen = static_cast<long>(contents.size());
    return 0;
  });
}

// A label set on the interface replaces the object's label before FlushEntry, so the flush carries
// it. This happens only when that label is non-empty and the directory version is 1.
long DataObj::Flush() {
  return GuardedTraced("DataObj::Flush", [&]() -> long {
    std::shared_ptr<CDataObj> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    auto backend = Backend();
    if (!backend) return CObjDefs::ERR_NO_SLOT_FOUND;
    Hold<RecursiveLock> lk(obj->m_lock);  // the data object, for the call
    if (!m_pbsLabel.empty()) {
      DWORD serializer = 0;
      {
        Hold<PlainLock> f(obj->m_fields);  // guards the serializer identifier
        serializer = obj->m_dwSerializer;
      }
      // DirectoryVersion is called between the two m_fields holds, with only the object lock held.
      if (backend->DirectoryVersion(serializer) == 1) {
        Hold<PlainLock> f(obj->m_fields);  // guards the label
        obj->m_label = m_pbsLabel;
      }
    }
    return FlushEntry(*backend, *obj, FileKind::Data);
  });
}

// Only sets the cached flag; Create reads it to skip the version-1 entry save.
long DataObj::Cache(BOOL bCache) {
  return GuardedTraced("DataObj::Cache", [&]() -> long {
    std::shared_ptr<CDataObj> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    Hold<RecursiveLock> lk(obj->m_lock);  // the data object, for the call
    Hold<PlainLock> f(obj->m_fields);     // guards cached mode
    obj->m_bCached = bCache != FALSE;
    return 0;
  });
}

// Takes the object out of the collection, then does the card work; any failure puts it back under
// the same handle. On success it marks the object destroyed and drops its contents. A version-1
// directory also gets its entry deleted and its token info saved.
long DataObj::Destroy() {
  return GuardedTraced("DataObj::Destroy", [&]() -> long {
    std::shared_ptr<CDataObj> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    auto backend = Backend();
    if (!backend) return CObjDefs::ERR_NO_SLOT_FOUND;
    Hold<RecursiveLock> lk(obj->m_lock);  // the data object, for the call
    const DWORD handle = m_hHandle;
    // Out of the collection first, so that no find hands it out meanwhile.
    if (RemoveObj(handle) == nullptr) return CObjDefs::ERR_NO_OBJ_FOUND;
    // The object is re-added under its original handle, so m_hHandle still names it after a failed
    // destroy.
    OnFailure putBack([&] { AddObj(obj, handle); });
    putBack.Arm();
    const ObjectPlace place = PlaceOf(*obj);
    const long r = backend->WithCard(place.hSlot, [&]() -> long {
      const long rd = backend->DeleteFile(FileKind::Data, place);
      // A delete that returns kFileNotFound counts as done, so an object whose file is already
      // gone can still be destroyed. Any other non-zero result aborts, and putBack restores the
      // object.
      if (rd != 0 && rd != kFileNotFound) return rd;
      if (const long rm = backend->SetModified(place.serializer); rm != 0) return rm;
      if (backend->DirectoryVersion(place.serializer) == 1) {
        if (const long rv = backend->DeleteDataObjV1(place.serializer, *obj); rv != 0) return rv;
        if (const long rt = backend->SaveTokenInfo(place.serializer); rt != 0) return rt;
      }
      return 0;
    });
    if (r != 0) return r;
    // From here the object stays out of the collection.
    putBack.Dismiss();
    Hold<PlainLock> f(obj->m_fields);  // guards state and contents
    obj->m_dwState = STATE_DESTROYED;
    obj->m_contents.reset();
    return 0;
  });
}

long DataObj::GetAttribute(const WCHAR* pKey, long lKeyLen, long* plValueLen, BSTR* pbsValue) {
  return GuardedTraced("DataObj::GetAttribute", [&] {
    return OnCurrentObj<CDataObj>(m_hHandle, [&](CObj& o) { return GetObjAttribute(o, pKey, lKeyLen, plValueLen, pbsValue); });
  });
}
long DataObj::SetAttribute(const WCHAR* pKey, long lKeyLen, const WCHAR* pValue, long lValueLen) {
  return GuardedTraced("DataObj::SetAttribute", [&] {
    return OnCurrentObj<CDataObj>(m_hHandle, [&](CObj& o) { return SetObjAttribute(o, pKey, lKeyLen, pValue, lValueLen); });
  });
}
long DataObj::DelAttribute(const WCHAR* pKey, long lKeyLen) {
  return GuardedTraced("DataObj::DelAttribute", [&] {
    return OnCurrentObj<CDataObj>(m_hHandle, [&](CObj& o) { return DelObjAttribute(o, pKey, lKeyLen); });
  });
}

// Reports the content length plus 16, so an empty object reports 16.
long DataObj::get_Size(long* plSize) {
  return GuardedTraced("DataObj::get_Size", [&]() -> long {
    if (plSize == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    std::shared_ptr<CDataObj> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    auto backend = Backend();
    if (!backend) return CObjDefs::ERR_NO_SLOT_FOUND;
    Hold<RecursiveLock> lk(obj->m_lock);  // the data object, for the call
    Bytes contents;
    if (const long r = ReadContents(*backend, *obj, FileKind::Data, contents); r != 0) return r;
    *plSize = static_cast<long>(contents.size()) + 16;
    return 0;
  });
}

// Copies the object's own label under m_fields and hands it out after the lock is released. This
// is not the interface's m_pbsLabel set by put_Label.
long DataObj::get_Label(long* plLen, BSTR* pbsLabel) {
  return GuardedTraced("DataObj::get_Label", [&]() -> long {
    if (plLen == nullptr || pbsLabel == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    std::shared_ptr<CDataObj> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    Bytes label;
    {
      Hold<PlainLock> f(obj->m_fields);  // guards the label
      label = obj->m_label;
    }
    if (const long r = GiveBytes(label, pbsLabel); r != 0) return r;
    *plLen = static_cast<long>(label.size());
    return 0;
  });
}

long DataObj::get_Tipologia(BYTE* pb) {
  return GuardedTraced("DataObj::get_Tipologia", [&]() -> long {
    if (pb == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    std::shared_ptr<CDataObj> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    Hold<PlainLock> f(obj->m_fields);  // guards the access class
    *pb = obj->m_bTipologia;
    return 0;
  });
}

// Copies the security label under m_fields and returns it as text after the lock is released.
long DataObj::get_SecurityLabel(BSTR* pbsLabel) {
  return GuardedTraced("DataObj::get_SecurityLabel", [&]() -> long {
    std::shared_ptr<CDataObj> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    std::string label;
    {
      Hold<PlainLock> f(obj->m_fields);  // guards the security label
      label = obj->m_securityLabel;
    }
    return GiveText(label, pbsLabel);
  });
}

// Create rejects an empty AID, so this must be called first.
long DataObj::put_AID(const WCHAR* pAID, long lLen) {
  return GuardedTraced("DataObj::put_AID", [&]() -> long { return TakeLabel(pAID, lLen, m_pbsAID); });
}
// Create uses this label for the new object, and Flush uses it on a version-1 directory.
long DataObj::put_Label(const WCHAR* pLabel, long lLen) {
  return GuardedTraced("DataObj::put_Label", [&]() -> long { return TakeLabel(pLabel, lLen, m_pbsLabel); });
}
// Create copies this into the new object. Setting the kTipologiaPinProtected bit makes Create
// require a security label.
long DataObj::put_Tipologia(BYTE b) {
  return GuardedTraced("DataObj::put_Tipologia", [&]() -> long { m_bTipologia = b; return 0; });
}
// A null BSTR clears the label. If conversion fails, the previous label stays and ERR_MEMORY is
// returned.
long DataObj::put_SecurityLabel(BSTR bsLabel) {
  return GuardedTraced("DataObj::put_SecurityLabel", [&]() -> long {
    if (bsLabel == nullptr) {
      m_szSecurityLabel.clear();
      return 0;
    }
    auto text = vexa::BstrToUtf8(bsLabel);
    if (!text) return CObjDefs::ERR_MEMORY;
    m_szSecurityLabel = std::move(*text);
    return 0;
  });
}
long DataObj::put_FindCriteria(DWORD dw) {
  return GuardedTraced("DataObj::put_FindCriteria", [&] { return StoreCriteria(m_tFindCriteria, dw); });
}
long DataObj::get_FindCriteria(DWORD* p) {
  return GuardedTraced("DataObj::get_FindCriteria", [&] { return CopyOut(m_tFindCriteria, p); });
}
// Create rejects a slot of 0.
long DataObj::put_SlotHandle(DWORD h) {
  return GuardedTraced("DataObj::put_SlotHandle", [&]() -> long { m_hSlot = h; return 0; });
}
// Selects the current object without checking that the handle exists.
long DataObj::put_hHandle(DWORD h) {
  return GuardedTraced("DataObj::put_hHandle", [&]() -> long { m_hHandle = h; return 0; });
}
long DataObj::get_hHandle(DWORD* p) {
  return GuardedTraced("DataObj::get_hHandle", [&] { return CopyOut(m_hHandle, p); });
}
