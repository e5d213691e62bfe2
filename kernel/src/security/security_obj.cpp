// The PIN objects' collection, counter, reload pairing and token facts.
#include "security/security_obj.h"

#include <atomic>

#include "vexa/kernel/status.h"
#include "vexa/platform/no_destructor.h"

namespace vexa::kernel::security {

// fetch_add returns the value before the increment, so the first call gives 1 and each later call
// gives one more.
DWORD NextSecurityHandle() noexcept {
  static std::atomic<DWORD> next{1};  // the PIN objects' own counter
  return next.fetch_add(1);
}

// The slot is read without the field lock because it is fixed before the object enters the
// collection. The handle is left out, so a reloaded PIN can equal its backed-up twin.
SecPairKey CSecurityObj::Key() const {
  SecPairKey k;
  k.hSlot = m_hS;
  Hold<PlainLock> f(m_fields);  // the fields, copied
  k.label = m_szLabel;
  k.init = m_bInit;
  k.secAuth = m_bSecAuth;
  k.bio = m_bBio;
  k.id = m_bID;
  k.minLen = m_bMinLen;
  k.maxLen = m_bMaxLen;
  k.path = m_path;
  k.protectedBy = m_protectedBy;
  k.attrs = m_attrs;
  return k;
}

objects::Collection<CSecurityObj>& SecObjs() {
  static vexa::NoDestructor<objects::Collection<CSecurityObj>> c;  // library storage: an unload frees it
  return *c;
}

long AddSecurityObj(SecPtr obj, DWORD handle) {
  if (!obj) return CObjDefs::ERR_INVALID_PARAMETER;
  if (handle == 0) handle = obj->Handle();
  return SecObjs().Add(handle, std::move(obj)) ? 0 : CObjDefs::ERR_INVALID_PARAMETER;
}

SecPtr RemoveSecurityObj(DWORD handle) { return SecObjs().Remove(handle); }

SecPtr FindSecurityObj(DWORD handle) { return SecObjs().Get(handle); }

std::size_t RemoveAllSecurityObjs(DWORD hSlot) { return objects::RemoveSlotObjects(SecObjs(), hSlot); }

void BackupAllSecurityObjs(SecBackupMap& map, DWORD hSlot) { objects::BackupSlotObjects(SecObjs(), map, hSlot); }

std::size_t RestoreSecurityObjs(SecBackupMap& map, DWORD hSlot) {
  std::size_t kept = 0;
  // For each of the slot's current PINs, the backed-up entries are scanned in handle order, and
  // the first with an equal key wins. Example: backup {5: "PIN"} and a reloaded "PIN" under 9 give
  // Rekey(9, 5), handle 5, the map emptied and kept = 1.
  for (const auto& [h, o] : SecObjs().Snapshot()) {
    if (o->m_hS != hSlot) continue;
    const SecPairKey now = o->Key();
    for (auto it = map.begin(); it != map.end(); ++it) {
      // A PIN kept in the collection through the reload is in the map too; stopping here keeps it
      // from taking another PIN's handle.
      if (it->second.get() == o.get()) break;  // the same object: already under its handle
      if (!(it->second->Key() == now)) continue;
      const DWORD old = it->first;
      // When Rekey fails, the scan tries the next backed-up entry.
      if (old != h && !SecObjs().Rekey(h, old)) continue;  // the old handle is taken
      {
        Hold<PlainLock> f(o->m_fields);  // the handle
        o->m_handle = old;
      }
      // Erasing the entry lets each backed-up handle pair at most once.
      map.erase(it);
      ++kept;
      break;
    }
  }
  return kept;
}

void PutBackSecurityObjs(SecBackupMap& map, DWORD hSlot) {
  // The slot is emptied first so every backed-up handle is free for Add.
  RemoveAllSecurityObjs(hSlot);
  for (auto& [h, o] : map) {
    {
      Hold<PlainLock> f(o->m_fields);  // the handle
      o->m_handle = h;
    }
    (void)SecObjs().Add(h, o);
  }
  map.clear();
}

TokenPinFacts PinFactsOf(DWORD hSlot) {
  TokenPinFacts f;
  bool pin = false, puk = false;
  // For each fact, the first match in snapshot order wins.
  for (const auto& [h, o] : SecObjs().Snapshot()) {
    if (o->m_hS != hSlot) continue;
    Hold<PlainLock> l(o->m_fields);  // the PIN's fields, read
    if (!pin && o->m_szLabel == "PIN") {
      f.pinRef = o->m_bID;
      pin = true;
    }
    if (!puk && o->m_szLabel == "PUK") {
      f.pukRef = o->m_bID;
      puk = true;
    }
    // Handle 0 marks "not found yet"; handles start at 1.
    if (o->m_bSecAuth && f.secAuthHandle == 0) {
      f.secAuthHandle = h;
      f.secAuthId = o->m_bID;
      f.secAuthLabel = o->m_szLabel;
    }
    if (o->m_bBio) f.bioPin = true;
  }
  return f;
}

long FindPinReference(DWORD hSlot, std::span<const BYTE> aid, const std::string& label, BYTE& ref) {
  const Bytes want(aid.begin(), aid.end());
  for (const auto& [h, o] : SecObjs().Snapshot()) {
    if (o->m_hS != hSlot) continue;
    Hold<PlainLock> l(o->m_fields);  // the PIN's fields, read
    if (o->m_szLabel != label) continue;
    // The PIN's application: its own AID, else (version 2) its list's.
    const Bytes& app = o->m_AID && !o->m_AID->empty() ? *o->m_AID : o->m_listAid;
    // An empty aid, or a PIN with no application, matches any application.
    if (!want.empty() && !app.empty() && app != want) continue;
    ref = o->m_bID;
    return 0;
  }
  return CObjDefs::ERR_NO_OBJ_FOUND;
}

}  // namespace vexa::kernel::security
