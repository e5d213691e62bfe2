// The object, cryptography, mechanism, random and operation-state entry points
// until their own work arrives: each checks what every caller can rely on
// already (initialised, the session or slot, required outputs) and then answers
// as a token without objects or mechanisms would. Grouped by the file that
// will replace each group.
#include "module_state.h"
#include "sessions.h"
#include "vexa/platform/export.h"

using vexa::p11::Call;
using vexa::p11::Framed;

namespace {

// The session, with the card check every session function makes.
CK_RV CheckSession(Call& c, CK_SESSION_HANDLE h, vexa::p11::SessionRecord** out = nullptr) {
  vexa::p11::SessionUse use;
  const CK_RV rv = vexa::p11::UseSession(c, h, use);
  if (out != nullptr) *out = use.session;
  return rv;
}

// A listed slot holding a token.
CK_RV CheckSlotToken(Call& c, CK_SLOT_ID id) {
  vexa::p11::SlotRecord* r = c.module.FindSlot(id);
  if (r == nullptr) return CKR_SLOT_ID_INVALID;
  CSlots& s = c.kernel->slots;
  DWORD h = r->kernelHandle;
  BOOL same = FALSE;
  BOOL present = FALSE;
  if (s.IsSameToken(&h, &same) != 0 || s.put_SlotHandle(h) != 0 || s.IsTokenPresent(&present) != 0 || !present)
    return CKR_TOKEN_NOT_PRESENT;
  return CKR_OK;
}

}  // namespace

// A framed function that checks its session and is not offered yet.
#define VEXA_P11_PENDING(name, params, session)               \
  VEXA_API CK_RV name params {                                \
    return Framed(#name, [&](Call& c) -> CK_RV {              \
      const CK_RV rv = CheckSession(c, session);              \
      return rv != CKR_OK ? rv : CKR_FUNCTION_NOT_SUPPORTED;  \
    });                                                       \
  }

extern "C" {

// ---- mechanisms ----

VEXA_API CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  return Framed("C_GetMechanismList", [&](Call& c) -> CK_RV {
    (void)pMechanismList;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    if (const CK_RV rv = CheckSlotToken(c, slotID); rv != CKR_OK) return rv;
    *pulCount = 0;
    return CKR_OK;
  });
}

VEXA_API CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR pInfo) {
  return Framed("C_GetMechanismInfo", [&](Call& c) -> CK_RV {
    if (const CK_RV rv = CheckSlotToken(c, slotID); rv != CKR_OK) return rv;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    return CKR_MECHANISM_INVALID;
  });
}

// ---- cryptography, keys, random and operation state ----

VEXA_P11_PENDING(C_GetOperationState, (CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG_PTR), h)
VEXA_P11_PENDING(C_SetOperationState, (CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE), h)
VEXA_P11_PENDING(C_EncryptInit, (CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE), h)
VEXA_P11_PENDING(C_Encrypt, (CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR), h)
VEXA_P11_PENDING(C_DecryptInit, (CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE), h)
VEXA_P11_PENDING(C_Decrypt, (CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR), h)
VEXA_P11_PENDING(C_DigestInit, (CK_SESSION_HANDLE h, CK_MECHANISM_PTR), h)
VEXA_P11_PENDING(C_Digest, (CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR), h)
VEXA_P11_PENDING(C_DigestUpdate, (CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG), h)
VEXA_P11_PENDING(C_DigestKey, (CK_SESSION_HANDLE h, CK_OBJECT_HANDLE), h)
VEXA_P11_PENDING(C_DigestFinal, (CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG_PTR), h)
VEXA_P11_PENDING(C_SignInit, (CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE), h)
VEXA_P11_PENDING(C_Sign, (CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR), h)
VEXA_P11_PENDING(C_SignUpdate, (CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG), h)
VEXA_P11_PENDING(C_SignFinal, (CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG_PTR), h)
VEXA_P11_PENDING(C_VerifyInit, (CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE), h)
VEXA_P11_PENDING(C_Verify, (CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG), h)
VEXA_P11_PENDING(C_VerifyUpdate, (CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG), h)
VEXA_P11_PENDING(C_VerifyFinal, (CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG), h)
VEXA_P11_PENDING(C_VerifyRecoverInit, (CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE), h)
VEXA_P11_PENDING(C_VerifyRecover, (CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR), h)
VEXA_P11_PENDING(C_GenerateKey, (CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR), h)
VEXA_P11_PENDING(C_GenerateKeyPair, (CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                                     CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR), h)
VEXA_P11_PENDING(C_WrapKey, (CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                             CK_ULONG_PTR), h)
VEXA_P11_PENDING(C_UnwrapKey, (CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                               CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR), h)
VEXA_P11_PENDING(C_GenerateRandom, (CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG), h)

}  // extern "C"

#undef VEXA_P11_PENDING
