// Slots and tokens: the slot table, slot and token information, slot events.
#include "module_state.h"
#include "vexa/platform/export.h"
#include "vexa/platform/trace.h"

using vexa::p11::Call;
using vexa::p11::Framed;

extern "C" {

VEXA_API CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR pulCount) {
  return Framed("C_GetSlotList", [&](Call&) -> CK_RV {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    *pulCount = 0;
    return CKR_OK;
  });
}

VEXA_API CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return Framed("C_GetSlotInfo", [&](Call& c) -> CK_RV {
    if (c.module.FindSlot(slotID) == nullptr) return CKR_SLOT_ID_INVALID;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    return CKR_FUNCTION_FAILED;
  });
}

VEXA_API CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return Framed("C_GetTokenInfo", [&](Call& c) -> CK_RV {
    if (c.module.FindSlot(slotID) == nullptr) return CKR_SLOT_ID_INVALID;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    return CKR_TOKEN_NOT_PRESENT;
  });
}

VEXA_API CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
  if (!vexa::p11::Module::Get().initialised.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return CKR_NO_EVENT;
}

}  // extern "C"
