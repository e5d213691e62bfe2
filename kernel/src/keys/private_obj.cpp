#include "keys/private_obj.h"

#include <vector>

#include "vexa/kernel/status.h"
#include "vexa/platform/no_destructor.h"

namespace vexa::kernel::keys {

KeyPairing PairingOf(const CPrivateObj& o) {
  KeyPairing k;
  k.hSlot = o.m_hS;
  Hold<PlainLock> f(o.m_fields);  // guards the fields copied
  k.secAuth = o.m_bSecAuth;
  k.privateId = o.m_bPrivateId;
  k.bits = o.m_dwModulusBits;
  k.usage = o.m_bUsage;
  k.algo = o.m_bKeyAlgo;
  k.keyType = o.m_bKeyType;
  k.se = o.m_bSE;
  k.dsi = o.m_bDSI;
  k.state = o.m_dwState;
  k.path = o.m_path;
  k.label = o.m_secAuthLabel;
  k.attrs = o.m_attrs;
  k.pubAttrs = o.m_pubAttrs;
  k.pubId = o.m_ID;
  return k;
}

objects::Collection<CPrivateObj>& PrivObjs() {
  // Never destroyed (monitoring threads may drop keys at process stop), in the
  // library's own storage so an unload frees it.
  static vexa::NoDestructor<objects::Collection<CPrivateObj>> s_keys;
  return *s_keys;
}

long AddPrivObj(PrivPtr obj, DWORD handle) {
  return objects::AddUnderHandle(PrivObjs(), std::move(obj), handle) ? 0 : CObjDefs::ERR_INVALID_PARAMETER;
}

PrivPtr RemovePrivObj(DWORD handle) { return PrivObjs().Remove(handle); }
PrivPtr FindPrivObj(DWORD handle) { return PrivObjs().Get(handle); }

std::size_t RemoveAllPrivObjs(DWORD hSlot) { return objects::RemoveSlotObjects(PrivObjs(), hSlot); }

void BackupAllPrivObjs(PrivBackupMap& map, DWORD hSlot) { objects::BackupSlotObjects(PrivObjs(), map, hSlot); }

namespace {

// The loaded key n takes every member of the backed-up key b (both field
// locks, one after the other: b's copied first, then written into n) but its
// directory: n keeps the one it was just loaded from. b names the directory
// the reload replaced, and a key naming that one would be left out of every
// later save of the card's directory (its entry lost from the card).
void TakeOver(CPrivateObj& n, const CPrivateObj& b) {
  struct Members {
    DWORD state, bits;
    Bytes aid, path;
    BYTE v1Index, usage, privateId, se, keyType, algo, dsi;
    std::array<BYTE, 2> id;
    AttributeStore attrs, pubAttrs;
    std::map<BYTE, DsiEntry> dsiList;
    bool secAuth, cached;
    std::optional<Bytes> label, pubModulus, pubExponent, pvkModulus;
  } m;
  {
    Hold<PlainLock> f(b.m_fields);  // the backed-up key's fields, copied
    m = Members{b.m_dwState, b.m_dwModulusBits, b.m_AID, b.m_path, b.m_bV1Index, b.m_bUsage,
                b.m_bPrivateId, b.m_bSE, b.m_bKeyType, b.m_bKeyAlgo, b.m_bDSI, b.m_ID, b.m_attrs, b.m_pubAttrs,
                b.m_dsiList, b.m_bSecAuth, b.m_bCached, b.m_secAuthLabel, b.m_pubModulus, b.m_pubExponent,
                b.m_pvkModulus};
  }
  Hold<PlainLock> f(n.m_fields);  // the loaded key's fields, written
  n.m_dwState = m.state;
  n.m_dwModulusBits = m.bits;
  n.m_AID = std::move(m.aid);
  n.m_path = std::move(m.path);
  n.m_bV1Index = m.v1Index;
  n.m_bUsage = m.usage;
  n.m_bPrivateId = m.privateId;
  n.m_bSE = m.se;
  n.m_bKeyType = m.keyType;
  n.m_bKeyAlgo = m.algo;
  n.m_bDSI = m.dsi;
  n.m_ID = m.id;
  n.m_attrs = std::move(m.attrs);
  n.m_pubAttrs = std::move(m.pubAttrs);
  n.m_dsiList = std::move(m.dsiList);
  n.m_bSecAuth = m.secAuth;
  n.m_bCached = m.cached;
  n.m_secAuthLabel = std::move(m.label);
  n.m_pubModulus = std::move(m.pubModulus);
  n.m_pubExponent = std::move(m.pubExponent);
  n.m_pvkModulus = std::move(m.pvkModulus);
}

}  // namespace

std::size_t RestorePrivObjs(PrivBackupMap& map, DWORD hSlot, bool sameCard) {
  return objects::RestoreSlotHandles(
      PrivObjs(), map, hSlot, sameCard, PairingOf,
      [](const CPrivateObj&, const KeyPairing& n, const KeyPairing& b) { return b == n; }, TakeOver);
}

}  // namespace vexa::kernel::keys
