// Sessions: open, close, information, and the card check on every session use
// (with the silent login again after the same card came back).
#include "sessions.h"

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "login.h"
#include "module_state.h"
#include "vexa/kernel/serialize.h"
#include "vexa/platform/export.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"

namespace vexa::p11 {
namespace {

SlotRecord* SlotOfSession(Module& m, const SessionRecord& s) {
  return s.slotIndex < m.slots.size() ? &m.slots[s.slotIndex] : nullptr;
}

// The slot's card came back: bind the slot to the card now in it (kernel
// handle h, the same card as before), reload its objects and log a logged-in
// user in again with the cached PIN. CKR_DEVICE_REMOVED when that login fails
// (the login is then forgotten).
// A card put back whose token the engine could not open at the insertion
// (the reader still powering it) stays "inserted" without a token: the attach
// opens it again. Bounded: a token that does not open within the limit counts
// as removed.
void OpenIfInserted(CSlots& s) {
  constexpr auto kLimit = std::chrono::seconds(3);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  DWORD state = 0;
  while (s.get_TokenState(&state) == 0 && state == CSlots::TOKEN_INSERTED) {
    if (s.Attach() == 0 || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

CK_RV Rebind(Call& call, SlotRecord& slot, DWORD h) {
  Trace(2, "token removed and reinserted ;-)\n");
  slot.boundHandle = h;
  slot.kernelHandle = h;
  if (ObjectHooks& o = Objects(); o.slotDropped) o.slotDropped(call.module, slot);
  slot.objects.clear();
  if (ObjectHooks& o = Objects(); o.reload) {
    if (const CK_RV rv = o.reload(call, slot); rv != CKR_OK) Trace(1, "reload of the token objects failed 0x%08lx\n", rv);
  }
  if (slot.login == LoginState::kUser) {
    CK_RV rv = CKR_PIN_INCORRECT;
    if (slot.pinCache && !slot.pinCache->empty()) {
      // A copy of the cache: VerifyLogin stores the PIN it verified again.
      SecureBytes pin(slot.pinCache->begin(), slot.pinCache->end());
      rv = VerifyLogin(call, slot, h, CKU_USER, pin, LoginMode::kSilent);
    }
    if (rv != CKR_OK) {
      Trace(1, "login failed PIN changed...\n");
      LogoutSlot(call.module, slot);
      return CKR_DEVICE_REMOVED;
    }
  } else if (slot.login == LoginState::kSO) {
    // The card forgot the officer's verification and the module keeps no PUK.
    Trace(2, "security officer logged out by the removal\n");
    LogoutSlot(call.module, slot);
  }
  return CKR_OK;
}

// The card check of a slot that has sessions: CKR_OK when the card the
// sessions were opened on is in the slot (after a removal and return of that
// card, the slot is bound to it again), else CKR_DEVICE_REMOVED. Leaves the
// slot interface on the slot's current handle.
CK_RV CheckCard(Call& call, SlotRecord& slot) {
  if (slot.lastUid.empty()) return CKR_DEVICE_REMOVED;
  CSlots& s = call.kernel->slots;
  call.module.PrepareSlots(s);
  DWORD h = slot.boundHandle;
  BOOL same = FALSE;
  s.put_SlotHandle(h);
  s.IsSameToken(&h, &same);
  s.put_SlotHandle(h);
  // The handle changes as soon as a card leaves: the same handle is the same
  // card, never taken out.
  if (h == slot.boundHandle) return CKR_OK;
  OpenIfInserted(s);
  const auto uid = CardUid(s);
  if (!uid) {
    Trace(2, "error Get_Serial\n");
    return CKR_DEVICE_REMOVED;
  }
  if (*uid != slot.lastUid) {
    Trace(2, uid->size() != slot.lastUid.size() ? "different serial lenght... updating\n"
                                                 : "smartcard changed... updating\n");
    return CKR_DEVICE_REMOVED;
  }
  if (const long rc = s.Attach(); rc != 0) {
    Trace(2, "attach of the returned card failed %ld\n", rc);
    return CKR_DEVICE_REMOVED;
  }
  return Rebind(call, slot, h);
}

}  // namespace

std::optional<std::vector<BYTE>> CardUid(CSlots& s) {
  long len = 0;
  BSTR bs = nullptr;
  if (s.get_UID(&len, &bs) != 0) {
    SysFreeString(bs);
    return std::nullopt;
  }
  UniqueBstr owned(bs);
  auto bytes = BstrToBytes(owned.get());
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

ObjectHooks& Objects() {
  static ObjectHooks hooks;  // filled once at load by the object side
  return hooks;
}

CK_RV LookUpSession(Call& call, CK_SESSION_HANDLE hSession, SessionUse& use) {
  SessionRecord* s = call.module.FindSession(hSession);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  SlotRecord* slot = SlotOfSession(call.module, *s);
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  use.session = s;
  use.slot = slot;
  return CKR_OK;
}

CK_RV UseSession(Call& call, CK_SESSION_HANDLE hSession, SessionUse& use) {
  if (const CK_RV rv = LookUpSession(call, hSession, use); rv != CKR_OK) return rv;
  if (call.kernel == nullptr) return CKR_GENERAL_ERROR;
  return CheckCard(call, *use.slot);
}

CK_RV OpenSessionOn(Call& call, CK_SLOT_ID slotId, CK_FLAGS flags, CK_SESSION_HANDLE& hSession) {
  Module& m = call.module;
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  SlotRecord* slot = m.FindSlot(slotId);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  if (call.kernel == nullptr) return CKR_GENERAL_ERROR;
  CSlots& s = call.kernel->slots;

  // Sessions already open on the slot see a card that came back first, as
  // their own next call would (the silent login again included).
  if (slot->sessionCount > 0 && slot->boundHandle != 0 && CheckCard(call, *slot) != CKR_OK)
    Trace(2, "the slot's sessions lost their card\n");

  m.PrepareSlots(s);
  DWORD h = slot->kernelHandle;
  BOOL same = FALSE;
  s.put_SlotHandle(h);
  s.IsSameToken(&h, &same);
  s.put_SlotHandle(h);
  BOOL present = FALSE;
  s.IsTokenPresent(&present);
  if (!present) return CKR_TOKEN_NOT_PRESENT;
  if (const long rc = s.Attach(); rc != 0) {
    if (rc == CSlotsDefs::ERR_NO_TOKEN) return CKR_TOKEN_NOT_PRESENT;
    Trace(1, "ATTACH FALLITA - Il token non ha GDO\n");
    return CKR_TOKEN_NOT_RECOGNIZED;
  }
  const auto uid = CardUid(s);
  if (!uid) {
    Trace(1, "error Get_Serial\n");
    return CKR_DEVICE_ERROR;
  }
  if (!slot->loggedUid.empty() && slot->loggedUid != *uid) {
    Trace(2, "!memcmp uid loggato: eseguo logout\n");
    LogoutSlot(m, *slot);
  }
  const bool readWrite = (flags & CKF_RW_SESSION) != 0;
  if (!readWrite && slot->login == LoginState::kSO) return CKR_SESSION_READ_WRITE_SO_EXISTS;

  auto record = std::make_unique<SessionRecord>();
  record->handle = m.lastSessionHandle + 1;
  record->slotId = slot->id;
  record->slotIndex = slot->index;
  record->readWrite = readWrite;
  m.sessions.emplace(record->handle, std::move(record));
  m.lastSessionHandle += 1;

  if (slot->boundHandle != h && slot->sessionCount > 0) {
    // Another card than the one of the sessions already open: the slot now
    // belongs to this one and its buffered objects go.
    if (ObjectHooks& o = Objects(); o.slotDropped) o.slotDropped(m, *slot);
    slot->objects.clear();
  }
  slot->lastUid = *uid;
  slot->boundHandle = h;
  slot->kernelHandle = h;
  if (slot->login == LoginState::kNoSession) slot->login = LoginState::kPublic;
  slot->sessionCount += 1;
  if (!readWrite) slot->roSessionCount += 1;
  hSession = m.lastSessionHandle;
  return CKR_OK;
}

void CloseSessionRecord(Module& m, CK_SESSION_HANDLE hSession) {
  const auto it = m.sessions.find(hSession);
  if (it == m.sessions.end()) return;
  std::unique_ptr<SessionRecord> record = std::move(it->second);
  m.sessions.erase(it);
  if (ObjectHooks& o = Objects(); o.sessionClosed) o.sessionClosed(m, *record);
  SlotRecord* slot = SlotOfSession(m, *record);
  if (slot == nullptr) return;
  if (slot->sessionCount > 0) slot->sessionCount -= 1;
  if (!record->readWrite && slot->roSessionCount > 0) slot->roSessionCount -= 1;
  if (slot->sessionCount == 0) {
    Trace(2, "Last session closed\n");
    LogoutSlot(m, *slot);
    slot->login = LoginState::kNoSession;
    if (ObjectHooks& o = Objects(); o.slotDropped) o.slotDropped(m, *slot);
    slot->objects.clear();
  }
}

long SaveDirectoryIfAsked(Call& call, DWORD hSlot) {
  long version = 1;
  call.kernel->slots.get_GDOversion(hSlot, &version);
  if (call.module.syncro == 0 && version != 2) return 0;
  CSerialize serialize;
  const long rc = serialize.SaveGDO(static_cast<long>(hSlot));
  if (rc != 0) Trace(1, "can't force save GDO\n");
  return rc;
}

}  // namespace vexa::p11

using vexa::p11::Call;
using vexa::p11::Framed;

extern "C" {

VEXA_API CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, void* /*pApplication: not used*/,
                             CK_NOTIFY /*Notify: not used*/, CK_SESSION_HANDLE* phSession) {
  return Framed("C_OpenSession", [&](Call& call) -> CK_RV {
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    CK_SESSION_HANDLE h = 0;
    const CK_RV rv = vexa::p11::OpenSessionOn(call, slotID, flags, h);
    if (rv == CKR_OK) *phSession = h;
    return rv;
  });
}

VEXA_API CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return Framed("C_CloseSession", [&](Call& call) -> CK_RV {
    if (call.module.FindSession(hSession) == nullptr) return CKR_SESSION_HANDLE_INVALID;
    vexa::p11::CloseSessionRecord(call.module, hSession);
    return CKR_OK;
  });
}

VEXA_API CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return Framed("C_CloseAllSessions", [&](Call& call) -> CK_RV {
    vexa::p11::Module& m = call.module;
    vexa::p11::SlotRecord* slot = m.FindSlot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    std::vector<CK_SESSION_HANDLE> handles;
    for (const auto& [h, s] : m.sessions)
      if (s->slotIndex == slot->index) handles.push_back(h);
    for (const CK_SESSION_HANDLE h : handles) vexa::p11::CloseSessionRecord(m, h);
    // Whether or not sessions were open, no login and no PIN stay behind.
    vexa::p11::LogoutSlot(m, *slot);
    slot->login = vexa::p11::LoginState::kNoSession;
    return CKR_OK;
  });
}

VEXA_API CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* pInfo) {
  return Framed("C_GetSessionInfo", [&](Call& call) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    vexa::p11::SessionUse use;
    if (const CK_RV rv = vexa::p11::UseSession(call, hSession, use); rv != CKR_OK) return rv;
    CSlots& s = call.kernel->slots;
    DWORD state = 0;
    if (s.get_TokenState(&state) != 0) return CKR_DEVICE_REMOVED;
    if (!(state & (CSlots::TOKEN_INSERTED | CSlots::TOKEN_OPEN))) return CKR_TOKEN_NOT_RECOGNIZED;
    const bool rw = use.session->readWrite;
    CK_STATE st = CKS_RW_SO_FUNCTIONS;
    switch (use.slot->login) {
      case vexa::p11::LoginState::kPublic: st = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION; break;
      case vexa::p11::LoginState::kUser: st = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS; break;
      default: st = CKS_RW_SO_FUNCTIONS; break;
    }
    pInfo->slotID = use.session->slotId;
    pInfo->state = st;
    pInfo->flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
    pInfo->ulDeviceError = 0;
    return CKR_OK;
  });
}

}  // extern "C"
