// Login, logout, PIN change and PIN initialisation, and the secondary
// authentication of keys guarded by a second PIN.
#include "login.h"

#include "crypto/operation.h"

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "module_state.h"
#include "sessions.h"
#include "vexa/platform/export.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"

namespace vexa::p11 {
namespace {

// Short text stays inside the string object; reserving this much puts the
// cached PIN in wiping heap memory, so moving a slot record leaves no copy.
constexpr std::size_t kCacheReserve = 64;

const char* LabelOf(CK_USER_TYPE userType) { return userType == CKU_SO ? "PUK" : "PIN"; }

// A PIN as a system string (one unit per byte; freed and wiped by UniqueBstr).
// Empty PIN: null.
UniqueBstr PinBstr(std::span<const BYTE> pin) {
  if (pin.empty()) return UniqueBstr();
  return UniqueBstr(BytesToBstr(pin));
}

// Whether the current user PIN of so was set by its holder: a version-2 card
// keeps it as the PIN's state, an older one as an attribute (absent: set).
bool PinInitialised(CSecurityObjs& so, bool version2) {
  if (version2) {
    BOOL init = TRUE;
    return so.get_InitState(&init) != 0 || init != FALSE;
  }
  long len = 0;
  BSTR value = nullptr;
  if (so.GetAttribute(kPinInitKey, 4, &len, &value) != 0) {
    SysFreeString(value);
    return true;
  }
  UniqueBstr owned(value);
  return SysStringLen(owned.get()) == 0 || owned.get()[0] != 0;
}

}  // namespace

bool FindPinObject(Call& call, CSecurityObjs& so, DWORD hSlot, const char* label) {
  const Module& m = call.module;
  if (!m.aid.empty()) so.put_AID(m.aid.data(), static_cast<long>(m.aid.size()));
  UniqueBstr l(Utf8ToBstr(label));
  if (!l || so.put_Label(l.get()) != 0) return false;
  so.put_FindCriteria(CSecurityObjs::FIND_BY_LABEL | CSecurityObjs::FIND_BY_SLOT);
  so.put_SlotHandle(hSlot);
  long index = 0;
  DWORD obj = 0;
  if (so.Find(&index, &obj) != 0 || obj == 0) return false;
  so.put_hHandle(obj);
  return true;
}

bool IsVersion2(Call& call, DWORD hSlot) {
  long version = 1;
  return call.kernel->slots.get_GDOversion(hSlot, &version) == 0 && version == 2;
}

static_assert(kDialogPinWrong == CSecurityObjsDefs::ERR_PIN_WRONG && kDialogTimeout == CSecurityObjsDefs::ERR_TIMEOUT &&
              kDialogCancelled == CSecurityObjsDefs::ERR_CANCELLED);

void SetPinCache(SlotRecord& slot, std::span<const BYTE> pin) {
  SecureString fresh;
  fresh.reserve(std::max(kCacheReserve, pin.size() + 1));
  fresh.assign(reinterpret_cast<const char*>(pin.data()), pin.size());
  WipePinCache(slot);
  slot.pinCache.emplace(std::move(fresh));
}

void WipePinCache(SlotRecord& slot) {
  if (slot.pinCache) {
    // Wipes the characters wherever they are (also a short text kept inside
    // the string object); the allocator wipes the heap block on release.
    SecureWipe(slot.pinCache->data(), slot.pinCache->capacity());
    slot.pinCache.reset();
  }
}

void LogoutSlot(Module& module, SlotRecord& slot) {
  WipePinCache(slot);
  const DWORD bound = slot.boundHandle;
  slot.ForgetLogin();
  if (bound != 0 && bound != slot.kernelHandle) CSecurityObjs::ForgetSecAuthPin(bound);
  if (ObjectHooks& o = Objects(); o.loggedOut) o.loggedOut(module, slot);
}

CK_RV VerifyLogin(Call& call, SlotRecord& slot, DWORD hSlot, CK_USER_TYPE userType, std::span<const BYTE> pin,
                  LoginMode mode) {
  if (userType != CKU_USER && userType != CKU_SO) return CKR_USER_TYPE_INVALID;
  CSecurityObjs so;
  if (!FindPinObject(call, so, hSlot, LabelOf(userType))) return CKR_PIN_INVALID;

  long rc = 0;
  const bool fingerprint = pin.empty() && slot.fingerprint && userType == CKU_USER;
  if (fingerprint) {
    // The card checks the finger: the engine's fingerprint dialog.
    BSTR unused = nullptr;
    rc = so.ShowLoginEx(1, &unused, call.module.uiVisible.load() ? 1 : 0);
    SysFreeString(unused);
  } else {
    if (pin.empty()) {
      // Only a PIN pad collects a PIN that the caller did not give; a VERIFY
      // without data would only ask the card whether it is verified already.
      CSlots& s = call.kernel->slots;
      s.put_SlotHandle(hSlot);
      BOOL pad = FALSE;
      s.IsPinPadOn(&pad);
      if (!pad) return CKR_ARGUMENTS_BAD;
    }
    if (userType == CKU_USER && mode == LoginMode::kCaller && !PinInitialised(so, IsVersion2(call, hSlot)))
      return CKR_USER_PIN_NOT_INITIALIZED;
    if (mode == LoginMode::kCaller && !pin.empty()) {
      long maxLen = 0;
      if (so.get_MaxLen(&maxLen) == 0 && maxLen > 0 && pin.size() > static_cast<std::size_t>(maxLen))
        return CKR_PIN_LEN_RANGE;
    }
    UniqueBstr text = PinBstr(pin);
    if (!pin.empty() && !text) return CKR_HOST_MEMORY;
    rc = so.Verify(text.get());
  }
  const CK_RV rv = fingerprint ? vexa::p11::MapFingerResult(rc) : MapPinResult(rc);
  if (userType == CKU_USER) slot.NoteUserPinAnswer(rc);  // the token flags show the tries left
  if (rv == CKR_FUNCTION_CANCELED) Trace(1, "CKR_TIMEOUT\n");
  if (rv != CKR_OK) return rv;
  if (userType == CKU_SO) {
    WipePinCache(slot);
    slot.login = LoginState::kSO;
  } else {
    if (pin.empty()) WipePinCache(slot);
    else SetPinCache(slot, pin);
    slot.login = LoginState::kUser;
  }
  return CKR_OK;
}

CK_RV Make_Secondary_Auth(Call& call, const SessionUse& use, const char* label) {
  const DWORD hSlot = use.slot->boundHandle;
  SecureBytes pin;
  if (Module::CallBack cb = call.module.callbacks[0].load()) {
    SecureBytes buffer(513, 0);
    CK_ULONG len = 512;
    int r = -1;
    try {
      r = cb(reinterpret_cast<char*>(buffer.data()), &len);
    } catch (...) {
      r = -1;
    }
    if (r != 0) {
      Trace(1, "CallBackSetPIN fallita\n");
      return CKR_GENERAL_ERROR;
    }
    const std::size_t n = strnlen(reinterpret_cast<const char*>(buffer.data()), std::min<CK_ULONG>(len, 512));
    pin.reserve(n);
    pin.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    CSecurityObjs dialog;
    if (!FindPinObject(call, dialog, hSlot, label)) return CKR_GENERAL_ERROR;
    int unblock = 0;
    BSTR typed = nullptr;
    long result = 0;
    const long rc = dialog.ShowLogin(0, &unblock, &typed, &result);
    UniqueBstr owned(typed);
    if (rc != 0 || result != CSecurityObjs::LOGIN_PIN_ENTERED || !owned) return CKR_GENERAL_ERROR;
    auto bytes = WideToSecureBytes(owned.get(), static_cast<long>(SysStringLen(owned.get())));
    if (!bytes) return CKR_GENERAL_ERROR;
    pin = std::move(*bytes);
  }
  if (pin.empty()) return CKR_GENERAL_ERROR;
  CSecurityObjs so;
  if (!FindPinObject(call, so, hSlot, label)) return CKR_GENERAL_ERROR;
  UniqueBstr text = PinBstr(pin);
  if (!text) return CKR_HOST_MEMORY;
  return MapPinResult(so.Verify(text.get()), CKR_DEVICE_ERROR);
}

}  // namespace vexa::p11

using vexa::p11::Call;
using vexa::p11::Framed;
using vexa::p11::LoginState;
using vexa::p11::SessionUse;

namespace {

std::span<const BYTE> PinSpan(const CK_UTF8CHAR* p, CK_ULONG n) {
  if (p == nullptr || n == 0) return {};
  return {reinterpret_cast<const BYTE*>(p), static_cast<std::size_t>(n)};
}

}  // namespace

extern "C" {

VEXA_API CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen) {
  return Framed("C_Login", [&](Call& call) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = vexa::p11::UseSession(call, hSession, use); rv != CKR_OK) return rv;
    // The second PIN of the key of a signing or decryption just begun.
    if (userType == CKU_CONTEXT_SPECIFIC)
      return vexa::p11::ContextSpecificLogin(call, use, PinSpan(pPin, ulPinLen));
    if (userType != CKU_USER && userType != CKU_SO) return CKR_USER_TYPE_INVALID;
    vexa::p11::SlotRecord& slot = *use.slot;
    const auto pin = PinSpan(pPin, ulPinLen);
    if (pin.empty()) {
      // Accepted only where a protected path collects the PIN: the reader's
      // PIN pad, or the card's fingerprint check for the user.
      CSlots& s = call.kernel->slots;
      s.put_SlotHandle(slot.boundHandle);
      BOOL pad = FALSE;
      s.IsPinPadOn(&pad);
      if (!pad && !(slot.fingerprint && userType == CKU_USER)) return CKR_ARGUMENTS_BAD;
    }
    if ((slot.login == LoginState::kUser && userType == CKU_SO) ||
        (slot.login == LoginState::kSO && userType == CKU_USER))
      return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    // An officer's session is read-write only (as the standard has it): with a
    // read-only session open the officer cannot log in.
    if (userType == CKU_SO && slot.roSessionCount > 0) {
      Trace(1, "Warning! SO login with RO session active\n");
      return CKR_SESSION_READ_ONLY_EXISTS;
    }
    const bool already = (slot.login == LoginState::kUser && userType == CKU_USER) ||
                         (slot.login == LoginState::kSO && userType == CKU_SO);
    const CK_RV rv =
        vexa::p11::VerifyLogin(call, slot, slot.boundHandle, userType, pin, vexa::p11::LoginMode::kCaller);
    if (rv != CKR_OK) return rv;
    CSlots& s = call.kernel->slots;
    s.put_SlotHandle(slot.boundHandle);
    if (auto uid = vexa::p11::CardUid(s)) {
      slot.loggedUid = *uid;
      uid->resize(7, 0);
      Trace(2, "UID loggato %02x %02x %02x %02x %02x %02x %02x \n", (*uid)[0], (*uid)[1], (*uid)[2], (*uid)[3],
            (*uid)[4], (*uid)[5], (*uid)[6]);
    }
    return already ? CKR_USER_ALREADY_LOGGED_IN : CKR_OK;
  });
}

VEXA_API CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return Framed("C_Logout", [&](Call& call) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = vexa::p11::LookUpSession(call, hSession, use); rv != CKR_OK) return rv;
    if (use.slot->login != LoginState::kUser && use.slot->login != LoginState::kSO) return CKR_USER_NOT_LOGGED_IN;
    vexa::p11::LogoutSlot(call.module, *use.slot);
    return CKR_OK;
  });
}

VEXA_API CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR* pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR* pNewPin,
                        CK_ULONG ulNewLen) {
  return Framed("C_SetPIN", [&](Call& call) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = vexa::p11::UseSession(call, hSession, use); rv != CKR_OK) return rv;
    vexa::p11::SlotRecord& slot = *use.slot;
    const bool user = slot.login == LoginState::kUser, so = slot.login == LoginState::kSO;
    if (!use.session->readWrite || !(user || so)) return CKR_SESSION_READ_ONLY;
    const auto oldPin = PinSpan(pOldPin, ulOldLen), newPin = PinSpan(pNewPin, ulNewLen);
    if (oldPin.empty() || newPin.empty()) return CKR_ARGUMENTS_BAD;
    CSecurityObjs obj;
    if (!vexa::p11::FindPinObject(call, obj, slot.boundHandle, so ? "PUK" : "PIN")) return CKR_FUNCTION_FAILED;
    long maxLen = 0, minLen = 0;
    if (obj.get_MaxLen(&maxLen) != 0 || obj.get_MinLen(&minLen) != 0) return CKR_DEVICE_ERROR;
    for (const std::size_t n : {oldPin.size(), newPin.size()})
      if (n < static_cast<std::size_t>(std::max(minLen, 0L)) || (maxLen > 0 && n > static_cast<std::size_t>(maxLen)))
        return CKR_PIN_LEN_RANGE;
    vexa::UniqueBstr oldText(vexa::BytesToBstr(oldPin)), newText(vexa::BytesToBstr(newPin));
    if (!oldText || !newText) return CKR_HOST_MEMORY;
    const long verified = obj.Verify(oldText.get());
    if (user) slot.NoteUserPinAnswer(verified);
    if (const CK_RV rv = vexa::p11::MapPinResult(verified, CKR_PIN_INCORRECT); rv != CKR_OK) return rv;
    if (obj.Change(newText.get()) != 0) return CKR_PIN_INVALID;
    // The next silent login (after the card comes back) uses the new PIN.
    if (user) vexa::p11::SetPinCache(slot, newPin);
    return CKR_OK;
  });
}

VEXA_API CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen) {
  return Framed("C_InitPIN", [&](Call& call) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = vexa::p11::UseSession(call, hSession, use); rv != CKR_OK) return rv;
    vexa::p11::SlotRecord& slot = *use.slot;
    if (slot.login != LoginState::kSO || !use.session->readWrite) return CKR_USER_NOT_LOGGED_IN;
    const auto pin = PinSpan(pPin, ulPinLen);
    if (slot.fingerprint != pin.empty()) return CKR_ARGUMENTS_BAD;
    // A fingerprint slot gets no value to set: a finger check gives none and
    // would only use up one of the finger's tries on the card.
    if (pin.empty()) return CKR_FUNCTION_FAILED;
    const DWORD hSlot = slot.boundHandle;
    CSecurityObjs obj;
    if (!vexa::p11::FindPinObject(call, obj, hSlot, "PIN")) return CKR_DEVICE_ERROR;
    long maxLen = 0, minLen = 0;
    if (obj.get_MaxLen(&maxLen) != 0 || obj.get_MinLen(&minLen) != 0) return CKR_DEVICE_ERROR;
    if (pin.size() < static_cast<std::size_t>(std::max(minLen, 0L)) ||
        (maxLen > 0 && pin.size() > static_cast<std::size_t>(maxLen)))
      return CKR_PIN_LEN_RANGE;
    vexa::UniqueBstr value(vexa::BytesToBstr(pin));
    if (!value) return CKR_HOST_MEMORY;
    if (obj.Change(value.get()) != 0) {
      // A blocked PIN refuses a plain change: the officer's verified PUK
      // resets its counter and sets the value.
      CSecurityObjs puk;
      DWORD hPuk = 0;
      if (!vexa::p11::FindPinObject(call, puk, hSlot, "PUK") || puk.get_hHandle(&hPuk) != 0) return CKR_DEVICE_ERROR;
      if (obj.Unblock(static_cast<long>(hPuk), nullptr, value.get()) != 0) return CKR_DEVICE_ERROR;
    }
    slot.NoteUserPinAnswer(0);  // a fresh value with all its tries
    if (vexa::p11::IsVersion2(call, hSlot)) {
      obj.set_InitState(1);
    } else {
      const WCHAR set[1] = {0x01};
      if (obj.SetAttribute(vexa::p11::kPinInitKey, 4, set, 1) != 0) Trace(1, "can't mark the PIN initialised\n");
    }
    if (const long rc = vexa::p11::SaveDirectoryIfAsked(call, hSlot); rc != 0) {
      Trace(1, "can't save GDO 0x%08x\n", static_cast<unsigned>(rc));
      return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
  });
}

}  // extern "C"
