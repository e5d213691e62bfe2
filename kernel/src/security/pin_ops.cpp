// The working forms of the PIN operations.
#include "security/pin_ops.h"

#include <algorithm>
#include <string>

#include "kernel_locks.h"
#include "security/security_backend.h"
#include "security/security_obj.h"
#include "vexa/kernel/status.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel::security {
namespace {

constexpr BYTE kUserPinRef = 0x10;
constexpr std::size_t kUserPinLength = 8;

// What a PIN command needs of the object, copied under its field lock.
struct PinTarget {
  DWORD hSlot = 0;
  BYTE ref = 0;
  bool sm = false;
  bool secAuth = false;
  PinPlace place;
};

PinTarget TargetOf(const CSecurityObj& o) {
  PinTarget t;
  t.hSlot = o.m_hS;
  Hold<PlainLock> f(o.m_fields);  // the PIN's fields, copied
  t.ref = o.m_bID;
  t.sm = o.UsesSecureMessaging();
  t.secAuth = o.m_bSecAuth;
  // Version 2: the security list's location; version 1: the PIN's own.
  if (o.m_bVersion2) {
    t.place.aid = o.m_listAid;
    t.place.path = o.m_listPath;
  } else {
    t.place.aid = o.m_AID.value_or(Bytes{});
    t.place.path = o.m_path.value_or(Bytes{});
  }
  return t;
}

// Runs op on the PIN card of the object of handle, with the object's mutex
// held for the whole operation.
template <class Op>
long OnPin(DWORD handle, Op&& op) {
  SecPtr obj = FindSecurityObj(handle);
  if (!obj) return CObjDefs::ERR_NO_OBJ_FOUND;
  auto backend = GetSecurityBackend();
  if (!backend) return CObjDefs::ERR_NO_SLOT_FOUND;
  Hold<RecursiveLock> lk(obj->m_lock);  // the PIN object, for the whole operation
  const PinTarget t = TargetOf(*obj);
  return backend->WithPinCard(t.hSlot, [&](PinCard& card) -> long {
    if (const long r = card.Select(t.place); r != 0) return r;
    return op(card, t);
  });
}

}  // namespace

vexa::SecureBytes PadPin(BYTE ref, std::span<const BYTE> pin) {
  vexa::SecureBytes out;
  out.reserve(std::max(pin.size(), kUserPinLength));  // no regrowth: no unwiped copy
  out.assign(pin.begin(), pin.end());
  if (ref == kUserPinRef && !out.empty() && out.size() < kUserPinLength) out.resize(kUserPinLength, 0xFF);
  return out;
}

bool IsPinPadReader(const std::string& readerName) { return readerName.rfind("OMNIKEY CardMan 3821", 0) == 0; }

long VerifyWork(DWORD handle, std::span<const BYTE> pin) {
  return OnPin(handle, [&](PinCard& card, const PinTarget& t) -> long {
    long rc = 0;
    if (pin.empty() && IsPinPadReader(card.ReaderName())) {
      rc = card.VerifyPinPad(t.ref);
    } else {
      const vexa::SecureBytes data = PadPin(t.ref, pin);
      rc = card.Verify(t.ref, data, t.sm);
    }
    if (rc != 0) {
      card.ForgetSecAuthPin();
      return rc;
    }
    if (t.secAuth && !pin.empty()) card.KeepSecAuthPin(pin);
    return 0;
  });
}

long ChangeWork(DWORD handle, std::span<const BYTE> pin) {
  return OnPin(handle, [&](PinCard& card, const PinTarget& t) -> long {
    const vexa::SecureBytes data = PadPin(t.ref, pin);
    const long rc = card.Change(t.ref, data, t.sm);
    if (rc != 0) Trace(3, "\tChange - the card refused 0x%08x\n", static_cast<unsigned>(rc));
    return rc != 0 ? kPinCardFailure : 0;
  });
}

long UnblockWork(DWORD handle) {
  return OnPin(handle, [&](PinCard& card, const PinTarget& t) -> long {
    const long rc = card.ResetRetryCounter(t.ref, t.sm);
    if (rc != 0) Trace(3, "\tUnblock - the card refused 0x%08x\n", static_cast<unsigned>(rc));
    return rc != 0 ? kPinCardFailure : 0;
  });
}

}  // namespace vexa::kernel::security
