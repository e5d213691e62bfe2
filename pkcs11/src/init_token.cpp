// C_InitToken: gives a card its security officer's PIN, puts the transport PIN
// into the user PIN (which then counts as not set by its holder), sets the
// label and empties the card.
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "kernel_find.h"
#include "login.h"
#include "module_state.h"
#include "objects/kernel_io.h"
#include "sessions.h"
#include "vexa/kernel/objs.h"
#include "vexa/kernel/privobjs.h"
#include "vexa/kernel/serialize.h"
#include "vexa/platform/export.h"
#include "vexa/platform/factory_pins.h"
#include "vexa/platform/registry.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"

namespace vexa::p11 {
namespace {

// A factory PIN: the registry value when set, else the built-in one.
SecureBytes FactoryPin(const char* valueName, std::span<const uint8_t> builtIn) {
  SecureBytes value;
  DWORD type = 0;
  if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, valueName, value, &type) == 0) {
    if (type == REG_SZ || type == REG_EXPAND_SZ)
      while (!value.empty() && value.back() == 0) value.pop_back();
    if (!value.empty()) return value;
  }
  return SecureBytes(builtIn.begin(), builtIn.end());
}

// A PIN as a system string, one unit per byte (wiped when freed).
UniqueBstr Text(std::span<const BYTE> pin) { return UniqueBstr(BytesToBstr(pin)); }

// The officer's PIN and the user's transport PIN.
CK_RV ResetPins(Call& call, DWORD h, const SecureBytes& soPin) {
  CSlots& s = call.kernel->slots;
  const SecureBytes factory = FactoryPin(kFactorySoPinValue, kFactorySoPin);
  const SecureBytes transport = FactoryPin(kTransportPinValue, kTransportPin);
  UniqueBstr so = Text(soPin), fac = Text(factory), tra = Text(transport);
  if (!so || !fac || !tra) return CKR_HOST_MEMORY;

  CSecurityObjs puk;
  if (!FindPinObject(call, puk, h, "PUK")) return CKR_FUNCTION_FAILED;
  DWORD hPuk = 0;
  puk.get_hHandle(&hPuk);
  // An officer's PIN the PUK cannot hold never reaches the card.
  long maxLen = 0;
  if (puk.get_MaxLen(&maxLen) == 0 && maxLen > 0 && soPin.size() > static_cast<std::size_t>(maxLen))
    return CKR_PIN_LEN_RANGE;
  const bool version2 = IsVersion2(call, h);
  s.put_SlotHandle(h);

  if (version2) {
    Trace(3, "v2.2\n");
    BOOL initialised = FALSE;
    s.GetInitTokenState(&initialised);
    if (initialised) {
      if (const CK_RV rv = MapPinResult(puk.Verify(so.get()), CKR_PIN_INCORRECT); rv != CKR_OK) return rv;
    } else {
      if (puk.Verify(fac.get()) != 0) return CKR_FUNCTION_FAILED;
      if (puk.Change(so.get()) != 0) return CKR_FUNCTION_FAILED;
    }
    CSecurityObjs pin;
    if (!FindPinObject(call, pin, h, "PIN")) return CKR_FUNCTION_FAILED;
    if (pin.Unblock(static_cast<long>(hPuk), so.get(), tra.get()) != 0 || pin.Change(tra.get()) != 0) {
      Trace(1, "change failed\n");
      return CKR_FUNCTION_FAILED;
    }
    pin.set_InitState(0);
    return CKR_OK;
  }

  if (puk.Verify(fac.get()) != 0) {
    if (const CK_RV rv = MapPinResult(puk.Verify(so.get()), CKR_PIN_INCORRECT); rv != CKR_OK) return rv;
  }
  if (puk.Change(so.get()) != 0) return CKR_FUNCTION_FAILED;
  CSecurityObjs pin;
  if (!FindPinObject(call, pin, h, "PIN")) return CKR_FUNCTION_FAILED;
  if (pin.Unblock(static_cast<long>(hPuk), so.get(), tra.get()) != 0) return CKR_FUNCTION_FAILED;
  if (pin.Verify(tra.get()) != 0) return CKR_FUNCTION_FAILED;
  const WCHAR notSet[1] = {0x00};
  if (pin.SetAttribute(kPinInitKey, 4, notSet, 1) != 0) return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

// The label, unless the issuer fixed it: a version-2 directory takes it up to
// its first two blanks in a row, an older card's CKA_LABEL all 32 bytes.
CK_RV SetLabel(Call& call, DWORD h, const CK_UTF8CHAR* pLabel) {
  CSlots& s = call.kernel->slots;
  if (call.module.IsIssuerProfileCard(s, h)) return CKR_OK;
  std::size_t n = 32;
  if (IsVersion2(call, h)) {
    for (std::size_t i = 0; i + 1 < 32; ++i)
      if (pLabel[i] == ' ' && pLabel[i + 1] == ' ') {
        n = i;
        break;
      }
  }
  std::vector<WCHAR> label(pLabel, pLabel + n);
  if (label.empty() || s.set_Label(h, label.data(), static_cast<long>(label.size())) != 0) {
    Trace(1, "set label failed\n");
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

// Deletes every object of the token in slot h from the card: keys (a key
// guarded by a second PIN after one secondary authentication; the first that
// fails stops the work), certificates, data objects, 3DES keys.
CK_RV EraseTokenObjects(Call& call, const SessionUse& use, DWORD h) {
  CPrivateObjs keys;
  for (const DWORD k : KernelHandles(keys, h, CObjsFind::FIND_BY_SLOT)) {
    keys.put_hHandle(k);
    DWORD state = 0;
    if (keys.get_State(&state) != 0) continue;
    long parts = 0;
    if (state & (CPrivateObjs::STATE_KEY_PAIR | CPrivateObjs::STATE_PRIVATE)) parts |= CPrivateObjs::DESTROY_PRIVATE;
    if (state & (CPrivateObjs::STATE_KEY_PAIR | CPrivateObjs::STATE_PUBLIC)) parts |= CPrivateObjs::DESTROY_PUBLIC;
    if (parts == 0) continue;
    BOOL guarded = FALSE;
    if ((parts & CPrivateObjs::DESTROY_PRIVATE) && keys.IsSecAuthProtected(&guarded) == 0 && guarded) {
      const std::string label = obj::SecondPinLabel(keys, h);
      const CK_RV rv = label.empty() ? CKR_GENERAL_ERROR : Make_Secondary_Auth(call, use, label.c_str());
      if (rv != CKR_OK) {
        Trace(1, "secondary authentication failed 0x%08lx\n", static_cast<unsigned long>(rv));
        return CKR_FUNCTION_FAILED;
      }
      keys.put_hHandle(k);
    }
    if (const long rc = keys.Destroy(parts); rc != 0) {
      Trace(1, "key not deleted 0x%08x\n", static_cast<unsigned>(rc));
      return CKR_FUNCTION_FAILED;
    }
  }
  const DWORD byType = CObjsFind::FIND_BY_SLOT | CObjsFind::FIND_BY_TYPE;
  CObjs all;
  all.put_Type(CObjs::TYPE_CERTIFICATE);
  for (const DWORD c : KernelHandles(all, h, byType)) {
    CrtX509 cert;
    cert.put_hHandle(c);
    DWORD state = 0;
    if (cert.get_State(&state) != 0 || !(state & CrtX509::STATE_ON_CARD)) continue;
    if (cert.Destroy() != 0) return CKR_FUNCTION_FAILED;
  }
  all.put_Type(CObjs::TYPE_DATA);
  for (const DWORD d : KernelHandles(all, h, byType)) {
    DataObj data;
    data.put_hHandle(d);
    if (data.Destroy() != 0) return CKR_FUNCTION_FAILED;
  }
  all.put_Type(CObjs::TYPE_DES3);
  for (const DWORD d : KernelHandles(all, h, byType)) {
    Des3 key;
    key.put_hHandle(d);
    DWORD state = 0;
    if (key.get_State(&state) != 0 || !(state & Des3::STATE_ON_CARD)) continue;
    if (key.Destroy() != 0) return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

// Step 4: logged in as the user with the transport PIN in a session of its own,
// every object of the card is deleted.
CK_RV EmptyCard(Call& call, SlotRecord& slot, CK_SLOT_ID slotId) {
  CK_SESSION_HANDLE hs = 0;
  if (const CK_RV rv = OpenSessionOn(call, slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, hs); rv != CKR_OK) {
    Trace(1, "create new session failure!\n");
    return rv;
  }
  const SecureBytes transport = FactoryPin(kTransportPinValue, kTransportPin);
  CK_RV rv = VerifyLogin(call, slot, slot.boundHandle, CKU_USER, transport, LoginMode::kInitToken);
  if (rv == CKR_OK) {
    SessionUse use;
    rv = LookUpSession(call, hs, use);
    if (rv == CKR_OK) {
      ObjectHooks& o = Objects();
      rv = o.eraseAll ? o.eraseAll(call, *use.session) : EraseTokenObjects(call, use, slot.boundHandle);
      if (rv != CKR_OK) rv = CKR_FUNCTION_FAILED;
    }
    LogoutSlot(call.module, slot);
  }
  CloseSessionRecord(call.module, hs);
  return rv;
}

}  // namespace
}  // namespace vexa::p11

extern "C" {

VEXA_API CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen, CK_UTF8CHAR* pLabel) {
  using namespace vexa::p11;
  return Framed("C_InitToken", [&](Call& call) -> CK_RV {
    SlotRecord* slot = call.module.FindSlot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (slot->sessionCount > 0) return CKR_SESSION_EXISTS;
    if (pPin == nullptr || ulPinLen == 0 || pLabel == nullptr) return CKR_ARGUMENTS_BAD;
    CSlots& s = call.kernel->slots;
    call.module.PrepareSlots(s);
    DWORD h = slot->kernelHandle;
    BOOL same = FALSE;
    s.put_SlotHandle(h);
    s.IsSameToken(&h, &same);
    s.put_SlotHandle(h);
    BOOL present = FALSE;
    s.IsTokenPresent(&present);
    if (!present) return CKR_TOKEN_NOT_PRESENT;
    if (const long rc = s.Attach(); rc != 0)
      return rc == CSlotsDefs::ERR_NO_TOKEN ? CKR_TOKEN_NOT_PRESENT : CKR_TOKEN_NOT_RECOGNIZED;

    const vexa::SecureBytes soPin(pPin, pPin + ulPinLen);
    if (const CK_RV rv = ResetPins(call, h, soPin); rv != CKR_OK) return rv;
    slot->NoteUserPinAnswer(0);  // the transport PIN with all its tries
    if (const CK_RV rv = EmptyCard(call, *slot, slotID); rv != CKR_OK) return rv;

    // The label and the "initialised" mark change the directory in memory
    // (opening a session may read it again from the card): set them last and
    // write the directory at once, whatever the card's directory version.
    if (const CK_RV rv = SetLabel(call, h, pLabel); rv != CKR_OK) return rv;
    s.put_SlotHandle(h);
    s.SetInitTokenState();
    CSerialize serialize;
    if (const long rc = serialize.SaveGDO(static_cast<long>(h)); rc != 0) {
      Trace(1, "can't save GDO 0x%08x\n", static_cast<unsigned>(rc));
      return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
  });
}

}  // extern "C"
