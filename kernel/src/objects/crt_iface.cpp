// CrtX509: the certificate interface.
#include <string>

#include "kernel_guard.h"
#include "objects/file_ops.h"
#include "objects/iface_util.h"
#include "vexa/kernel/objs.h"
#include "vexa/platform/trace.h"

using vexa::kernel::GuardedTraced;
using vexa::kernel::Hold;
using vexa::kernel::PlainLock;
using vexa::kernel::RecursiveLock;
using namespace vexa::kernel::objects;

namespace {

// Exposes X.509 certificates stored on a card through an interface whose m_hHandle names the
// current object in the shared collection. Create writes a new certificate file and makes it
// current, Find moves m_hHandle to a match, and the other calls act on whichever object m_hHandle
// names. Each call holds the object's recursive m_lock for its span and takes the short-lived
// m_fields lock only around field reads and writes. Card work runs inside backend->WithCard.
// Create, Flush and Destroy build a Notice under the locks and pass it to the monitor only after
// the locks are released.
constexpr DWORD kCertCriteria = CObjsFind::FIND_BY_AID | CObjsFind::FIND_BY_ID | CObjsFind::FIND_BY_SLOT |
                                CObjsFind::FIND_SESSION_BY_SLOT | CObjsFind::FIND_BY_LABEL;

// What the certificate monitor is told, gathered under the locks and sent
// after they are released.
struct Notice {
  // Only a Notice with send set reaches the monitor, so a default-built Notice makes Send do
  // nothing.
  bool send = false;
  // Slot whose name Send looks up for the monitor.
  DWORD hSlot = 0;
  // The label and contents are held by value, so they outlive the locks they were read under.
  Bytes label;
  Bytes contents;
};

// write is true for a certificate made or rewritten and false for one removed. If the slot name
// cannot be resolved, the monitor is still told, with an empty name.
void Send(ObjectBackend& backend, const Notice& n, bool write) {
  if (!n.send) return;
  std::string name;
  if (backend.SlotName(n.hSlot, name) != 0) name.clear();
  backend.NotifyMonitor(name, n.label, n.contents, write);
}

// Returns a copy of the label attribute, or empty bytes when the object has none, so the caller
// can keep using it after m_fields is released.
Bytes LabelOf(const CObj& o) {
  Hold<PlainLock> f(o.m_fields);  // guards the attribute store
  const Bytes* l = o.m_attrs.Get(kKeyLabel);
  return l ? *l : Bytes{};
}

}  // namespace

CrtX509::CrtX509() = default;
CrtX509::~CrtX509() = default;

// Checks the arguments, resolves the slot, then builds a CCrtX509 and writes its file under the
// card lock. On success the new object becomes current in m_hHandle and *phObj. Empty contents are
// rejected. CreateSlot picks the slot from the stored m_hSlot and the hSlot argument, and that
// slot is kept in m_hSlot even when a later step fails.
long CrtX509::Create(const WCHAR* pContents, long lLen, DWORD hSlot, BYTE bUsage, BOOL bPrivate, DWORD* phObj) {
  return GuardedTraced("CrtX509::Create", [&]() -> long {
    if (phObj == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    Bytes contents;
    if (const long r = TakeBytes(pContents, lLen, contents); r != 0) return r;
    if (contents.empty()) return CObjDefs::ERR_INVALID_PARAMETER;
    auto backend = Backend();
    DWORD slot = 0;
    if (const long r = CreateSlot(backend.get(), m_hSlot, hSlot, slot); r != 0) return r;
    m_hSlot = slot;

    auto obj = std::make_shared<CCrtX509>();
    obj->m_hS = slot;
    obj->m_bToken = TRUE;
    Notice notice;
    {
      // The object is not in the collection yet, so no other call can reach it; the lock is kept
      // until the notice has been built.
      Hold<RecursiveLock> lk(obj->m_lock);  // the new object, for its whole creation
      {
        Hold<PlainLock> f(obj->m_fields);  // guards the new object's fields
        obj->m_bUsage = bUsage;
        // The state stays STATE_NEW until WriteFile has succeeded; only then does it become
        // STATE_ON_CARD.
        obj->m_dwState = STATE_NEW;
      }
      const long r = backend->WithCard(slot, [&]() -> long {
        DirectoryInfo dir;
        if (const long rd = backend->OpenDirectory(slot, ConfiguredAid(), dir); rd != 0) return rd;
        // The file is placed under the directory's certificate list; the id stays empty until
        // AllocateFileId fills it.
        ObjectPlace place{slot, dir.serializer, dir.certListAid, dir.certListPath, {}};
        if (const long ra = backend->AllocateFileId(FileKind::Certificate, place, place.id); ra != 0) return ra;
        bool created = false;
        // A failure from here on removes the file this create made.
        OnFailure undo([&] { backend->DeleteFile(FileKind::Certificate, place); });
        // It is armed before the write because a throw skips the Dismiss below, and the file the
        // write may have made is still deleted.
        undo.Arm();  // also when the write throws: the file may exist
        const long rw =
            backend->WriteFile(FileKind::Certificate, place, contents, bPrivate ? 1 : 0, 0, &created);
        // A write that reports no file created leaves nothing to remove, so its failure returns
        // without a delete.
        if (!created) undo.Dismiss();
        if (rw != 0) return rw;
        {
          Hold<PlainLock> f(obj->m_fields);  // guards the new object's fields
          obj->m_dwSerializer = dir.serializer;
          obj->m_AID = place.aid;
          obj->m_path = place.path;
          obj->m_ID = place.id;
          obj->m_dwState = STATE_ON_CARD;
          obj->m_contents = contents;
        }
        TraceState(STATE_ON_CARD);
        // If SetModified or AddObj fails, undo is still armed and deletes the new file, so the
        // card keeps no file the collection lacks.
        if (const long rm = backend->SetModified(dir.serializer); rm != 0) return rm;
        if (const long rx = AddObj(obj); rx != 0) return rx;
        undo.Dismiss();
        return 0;
      });
      // On failure m_hHandle and *phObj keep their earlier values.
      if (r != 0) return r;
      m_hHandle = obj->Handle();
      *phObj = m_hHandle;
      // The label is read after AddObj, still under the object lock, and the contents are moved
      // because nothing later needs them.
      notice = Notice{true, slot, LabelOf(*obj), std::move(contents)};
    }
    // The monitor is called only after the object lock has been released.
    Send(*backend, notice, true);
    return 0;
  });
}

// Replaces the contents through WriteContents. The first byte of the private attribute serves as
// the protection byte. Without a backend it returns ERR_NO_OBJ_FOUND, where the other calls return
// ERR_NO_SLOT_FOUND.
long CrtX509::Write(const WCHAR* pContents, long lLen) {
  return GuardedTraced("CrtX509::Write", [&]() -> long {
    std::shared_ptr<CCrtX509> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    Bytes contents;
    if (const long r = TakeBytes(pContents, lLen, contents); r != 0) return r;
    auto backend = Backend();
    if (!backend) return CObjDefs::ERR_NO_OBJ_FOUND;
    Hold<RecursiveLock> lk(obj->m_lock);  // the certificate, for the call
    BYTE protection = 0;
    {
      Hold<PlainLock> f(obj->m_fields);  // guards state and attributes
      if (obj->m_dwState == STATE_ON_CARD) return CObjDefs::ERR_STATE;
      const Bytes* priv = obj->m_attrs.Get(kKeyPrivate);
      // For example, a private attribute of {0x01} gives protection 1, and a missing or empty
      // attribute gives 0.
      protection = priv != nullptr && !priv->empty() ? (*priv)[0] : 0;
    }
    return WriteContents(*backend, *obj, FileKind::Certificate, contents, protection);
  });
}

// Works only on a certificate in STATE_ON_CARD. It reads the file through ReadContents, gives the
// bytes to the caller as a BSTR, and sets *plLen only after that hand-off has succeeded.
long CrtX509::Read(long* plLen, BSTR* pbsContents) {
  return GuardedTraced("CrtX509::Read", [&]() -> long {
    if (plLen == nullptr || pbsContents == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    std::shared_ptr<CCrtX509> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    auto backend = Backend();
    if (!backend) return CObjDefs::ERR_NO_SLOT_FOUND;
    Hold<RecursiveLock> lk(obj->m_lock);  // the certificate, for the call
    {
      Hold<PlainLock> f(obj->m_fields);  // guards the state
      if (obj->m_dwState != STATE_ON_CARD) return CObjDefs::ERR_STATE;
    }
    Bytes contents;
    if (const long r = ReadContents(*backend, *obj, FileKind::Certificate, contents); r != 0) return r;
    if (const long r = GiveBytes(contents, pbsContents); r != 0) return r;
    *plLen = static_cast<long>(contents.size());
    return 0;
  });
}

// FlushEntry persists the entry first; its error ends the call with no notice. The contents are
// then read again for the monitor, and a failed read still sends the notice, with empty contents,
// rather than failing the flush.
long CrtX509::Flush() {
  return GuardedTraced("CrtX509::Flush", [&]() -> long {
    std::shared_ptr<CCrtX509> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    auto backend = Backend();
    if (!backend) return CObjDefs::ERR_NO_SLOT_FOUND;
    Notice notice;
    {
      Hold<RecursiveLock> lk(obj->m_lock);  // the certificate, for the call
      if (const long r = FlushEntry(*backend, *obj, FileKind::Certificate); r != 0) return r;
      Bytes contents;
      if (ReadContents(*backend, *obj, FileKind::Certificate, contents) != 0) contents.clear();
      notice = Notice{true, obj->m_hS, LabelOf(*obj), std::move(contents)};
    }
    Send(*backend, notice, true);
    return 0;
  });
}

// Only sets the cached flag and sends nothing to the card. Destroy reads the flag to skip
// SetModified and the version-1 entry save.
long CrtX509::Cache(BOOL bCache) {
  return GuardedTraced("CrtX509::Cache", [&]() -> long {
    std::shared_ptr<CCrtX509> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    Hold<RecursiveLock> lk(obj->m_lock);  // the certificate, for the call
    Hold<PlainLock> f(obj->m_fields);     // guards cached mode
    obj->m_bCached = bCache != FALSE;
    return 0;
  });
}

// Requires STATE_ON_CARD. It deletes the file, drops contents and attributes, and marks the object
// destroyed. Unless the object is cached, it also marks the directory modified and, for a
// version-1 directory, saves the entry. The monitor is told with write set to false.
long CrtX509::Destroy() {
  return GuardedTraced("CrtX509::Destroy", [&]() -> long {
    std::shared_ptr<CCrtX509> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    auto backend = Backend();
    if (!backend) return CObjDefs::ERR_NO_SLOT_FOUND;
    Notice notice;
    {
      Hold<RecursiveLock> lk(obj->m_lock);  // the certificate, for the call
      {
        Hold<PlainLock> f(obj->m_fields);  // guards the state
        if (obj->m_dwState != STATE_ON_CARD) return CObjDefs::ERR_STATE;
      }
      // The monitor finds the certificate by its bytes: read them while the
      // file is still there.
      Bytes contents;
      // A failed read does not stop the destroy; the monitor then gets empty bytes.
      if (ReadContents(*backend, *obj, FileKind::Certificate, contents) != 0) contents.clear();
      // Label and place are captured here because the card callback clears the attributes.
      const Bytes label = LabelOf(*obj);
      const ObjectPlace place = PlaceOf(*obj);
      int version = 0;
      const long r = backend->WithCard(place.hSlot, [&]() -> long {
        if (const long rd = backend->DeleteFile(FileKind::Certificate, place); rd != 0) return rd;
        bool cached = false;
        {
          Hold<PlainLock> f(obj->m_fields);  // guards state, contents, attributes
          obj->m_contents.reset();
          obj->m_dwState = STATE_DESTROYED;
          obj->m_attrs.Clear();
          cached = obj->m_bCached;
        }
        TraceState(STATE_DESTROYED);
        // The version is read before the cached early return, so the removal decision after
        // WithCard holds for cached objects too.
        version = backend->DirectoryVersion(place.serializer);
        if (cached) return 0;
        if (const long rm = backend->SetModified(place.serializer); rm != 0) return rm;
        // Only a version-1 directory gets its entry rewritten; every other version returns 0 here.
        return version == 1 ? backend->SaveEntryV1(place.serializer, *obj) : 0;
      });
      // If the delete fails, the object keeps its state and attributes and stays in the
      // collection.
      if (r != 0) return r;
      // A version-1 directory keeps the entry (state 8) and the object.
      if (version != 1) RemoveObj(m_hHandle);
      notice = Notice{true, place.hSlot, label, std::move(contents)};
    }
    Send(*backend, notice, false);
    return 0;
  });
}

// The three attribute calls pass the current object to the shared attribute helpers through
// OnCurrentObj.
long CrtX509::GetAttribute(const WCHAR* pKey, long lKeyLen, long* plValueLen, BSTR* pbsValue) {
  return GuardedTraced("CrtX509::GetAttribute", [&] {
    return OnCurrentObj<CCrtX509>(m_hHandle, [&](CObj& o) { return GetObjAttribute(o, pKey, lKeyLen, plValueLen, pbsValue); });
  });
}

long CrtX509::SetAttribute(const WCHAR* pKey, long lKeyLen, const WCHAR* pValue, long lValueLen) {
  return GuardedTraced("CrtX509::SetAttribute", [&] {
    return OnCurrentObj<CCrtX509>(m_hHandle, [&](CObj& o) { return SetObjAttribute(o, pKey, lKeyLen, pValue, lValueLen); });
  });
}

long CrtX509::DelAttribute(const WCHAR* pKey, long lKeyLen) {
  return GuardedTraced("CrtX509::DelAttribute", [&] {
    return OnCurrentObj<CCrtX509>(m_hHandle, [&](CObj& o) { return DelObjAttribute(o, pKey, lKeyLen); });
  });
}

// Before each search it ORs m_tExtraCriteria into m_tFindCriteria, so a label set with put_Label
// stays a criterion until an empty label clears it. The search is limited to kCertCriteria and to
// certificates. A hit moves m_hHandle to the found object, so later calls act on it; a miss leaves
// m_hHandle unchanged.
long CrtX509::Find(long* plIndex, DWORD* phObj) {
  return GuardedTraced("CrtX509::Find", [&]() -> long {
    m_tFindCriteria |= m_tExtraCriteria;
    const FindQuery q{.criteria = m_tFindCriteria, .allowed = kCertCriteria, .onlyType = TYPE_CERTIFICATE,
                      .hSlot = m_hSlot, .type = 0, .hHandle = m_hHandle, .aid = &m_pbsAID,
                      .label = &m_pbsLabel};
    const long r = FindObjects(q, plIndex, phObj);
    if (r == 0) m_hHandle = *phObj;
    return r;
  });
}

long CrtX509::get_State(DWORD* pdwState) {
  return GuardedTraced("CrtX509::get_State", [&] {
    return ReadCurrentField<CCrtX509>(m_hHandle, pdwState, &CObj::m_dwState);
  });
}

long CrtX509::get_Usage(BYTE* pbUsage) {
  return GuardedTraced("CrtX509::get_Usage", [&] {
    return ReadCurrentField<CCrtX509>(m_hHandle, pbUsage, &CObj::m_bUsage);
  });
}

// Reads the whole content through ReadContents and reports its length plus 16, without checking
// the state. For example, a 500-byte certificate reports 516.
long CrtX509::get_Size(long* plSize) {
  return GuardedTraced("CrtX509::get_Size", [&]() -> long {
    if (plSize == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    std::shared_ptr<CCrtX509> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    auto backend = Backend();
    if (!backend) return CObjDefs::ERR_NO_SLOT_FOUND;
    Hold<RecursiveLock> lk(obj->m_lock);  // the certificate, for the call
    Bytes contents;
    if (const long r = ReadContents(*backend, *obj, FileKind::Certificate, contents); r != 0) return r;
    *plSize = static_cast<long>(contents.size()) + 16;
    return 0;
  });
}

long CrtX509::get_SlotName(long* plLen, BSTR* pbsName) {
  return GuardedTraced("CrtX509::get_SlotName", [&]() -> long {
    std::shared_ptr<CCrtX509> obj;
    if (const long r = CurrentObj(m_hHandle, obj); r != 0) return r;
    return SlotNameOf(*obj, plLen, pbsName);
  });
}

// For example, put_Label("a") sets FIND_BY_LABEL in m_tExtraCriteria, and the next Find copies it
// in. An empty label clears the bit from both fields so Find stops matching on labels. If
// TakeLabel fails, neither field changes.
long CrtX509::put_Label(const WCHAR* pLabel, long lLen) {
  return GuardedTraced("CrtX509::put_Label", [&]() -> long {
    if (const long r = TakeLabel(pLabel, lLen, m_pbsLabel); r != 0) return r;
    if (m_pbsLabel.empty()) {
      m_tExtraCriteria &= ~static_cast<DWORD>(FIND_BY_LABEL);
      m_tFindCriteria &= ~static_cast<DWORD>(FIND_BY_LABEL);
    } else {
      m_tExtraCriteria |= FIND_BY_LABEL;
    }
    return 0;
  });
}

// Stores the AID only; unlike put_Label it leaves the criteria untouched.
long CrtX509::put_AID(const WCHAR* pAID, long lLen) {
  return GuardedTraced("CrtX509::put_AID", [&]() -> long { return TakeLabel(pAID, lLen, m_pbsAID); });
}

// Overwrites m_tFindCriteria, but bits held in m_tExtraCriteria are ORed back at the next Find.
long CrtX509::put_FindCriteria(DWORD dw) {
  return GuardedTraced("CrtX509::put_FindCriteria", [&] { return StoreCriteria(m_tFindCriteria, dw); });
}
long CrtX509::get_FindCriteria(DWORD* p) {
  return GuardedTraced("CrtX509::get_FindCriteria", [&] { return CopyOut(m_tFindCriteria, p); });
}
// Find searches this slot, and Create passes it to CreateSlot as the stored slot.
long CrtX509::put_SlotHandle(DWORD h) {
  return GuardedTraced("CrtX509::put_SlotHandle", [&]() -> long { m_hSlot = h; return 0; });
}
// Selects the current object without checking that the handle exists.
long CrtX509::put_hHandle(DWORD h) {
  return GuardedTraced("CrtX509::put_hHandle", [&]() -> long { m_hHandle = h; return 0; });
}
long CrtX509::get_hHandle(DWORD* p) {
  return GuardedTraced("CrtX509::get_hHandle", [&] { return CopyOut(m_hHandle, p); });
}
