// C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, the vendor functions
// and the functions the module does not offer.
#include <sys/utsname.h>

#include "module_state.h"
#include "sessions.h"
#include "vexa/pkcs11/vendor.h"
#include "vexa/platform/export.h"
#include "vexa/platform/registry.h"
#include "vexa/platform/trace.h"

using vexa::p11::Call;
using vexa::p11::Framed;
using vexa::p11::Module;

namespace {

// The initialisation arguments: the application's locking wishes. The module
// always locks with its own lock and never calls the application's callbacks.
CK_RV CheckInitArgs(const CK_C_INITIALIZE_ARGS* a) {
  if (a == nullptr) return CKR_OK;
  if (a->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  const int callbacks = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) + (a->LockMutex != nullptr) +
                        (a->UnlockMutex != nullptr);
  const bool anyCallback = callbacks != 0;
  if (a->flags & CKF_OS_LOCKING_OK) {
    // With all four callbacks the application lets the library choose between
    // them and the system's locks: the module's own lock is the system's
    // (p11-kit passes both, and would drop the module if this were refused).
    if (anyCallback && callbacks != 4) {
      Trace(2, "case 4\n");
      return CKR_CANT_LOCK;
    }
    Trace(2, anyCallback ? "OS inside locking, callbacks not used\n" : "OS inside locking\n");
    return CKR_OK;
  }
  if (a->flags != 0) {
    if (a->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) {
      Trace(2, "the library doesn't use multi threads\n");
      return CKR_OK;
    }
    Trace(2, "strange case\n");
    return CKR_ARGUMENTS_BAD;
  }
  if (anyCallback) {
    Trace(2, "no multi thread access\n");
    return CKR_CANT_LOCK;
  }
  return CKR_OK;
}

}  // namespace

extern "C" {

VEXA_API CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return Framed(
      "C_Initialize",
      [&](Call& c) -> CK_RV {
        Module& m = c.module;
        const CK_RV args = CheckInitArgs(static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs));
        if (args != CKR_OK) return args;
        if (m.initialised.load()) {
          Trace(2, "already initialised\n");
          return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        }
        if (!m.LoadConfig()) {
          Trace(1, "UNRECOVERABLE FAILURE - no \"AID\" in the registry (%s)\n",
                vexa::RegistryFilePath(HKEY_LOCAL_MACHINE).c_str());
          return CKR_GENERAL_ERROR;
        }
        {
          // The engine reads its own configuration when it is loaded: one that
          // did not start then refuses every call (a criterion set is the
          // cheapest one to ask).
          CSlots probe;
          if (probe.put_FindCriteria(CSlots::FIND_ANY_SLOT) != 0) {
            Trace(1, "UNRECOVERABLE FAILURE - the token engine did not start (see its trace or standard error)\n");
            return CKR_GENERAL_ERROR;
          }
        }
        if (m.forked.load()) {
          // A forked child: what it inherited belongs to the parent. Forget it
          // without closing anything and let the engine start afresh.
          m.AbandonAfterFork();
          m.forked.store(false);
        }
        static bool osTraced = false;
        if (!osTraced) {
          osTraced = true;
          struct utsname u {};
          if (uname(&u) == 0) Trace(2, "OS: %s %s %s\n", u.sysname, u.release, u.machine);
        }
        m.initialised.store(true);
        return CKR_OK;
      },
      false, false);
}

VEXA_API CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  return Framed("C_Finalize", [&](Call& c) -> CK_RV {
    if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    Module& m = c.module;
    m.initialised.store(false);
    m.WakeWaiters();
    // Every session closes as C_CloseSession closes it (the last one of a
    // slot wipes the slot's PIN and drops its objects), then the slot table goes.
    while (!m.sessions.empty()) vexa::p11::CloseSessionRecord(m, m.sessions.begin()->first);
    m.DropState();
    Trace(3, "Rilascia gli oggetti bufferizzati\n");
    m.UnloadKernelSlots();
    Trace(3, "Rilascia interfacce\n");
    return CKR_OK;
  });
}

VEXA_API CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return Framed("C_GetInfo", [&](Call&) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    CK_INFO info{};
    info.cryptokiVersion = {2, 10};
    vexa::p11::PadField(info.manufacturerID, sizeof info.manufacturerID, "Harlund");
    info.flags = 0;
    vexa::p11::PadField(info.libraryDescription, sizeof info.libraryDescription, "Tavrix_PKCS11 by Quorlan");
    info.libraryVersion = {2, 2};
    *pInfo = info;
    return CKR_OK;
  }, false);
}

VEXA_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

}  // extern "C"

namespace {

CK_FUNCTION_LIST g_functionList = {
    {2, 0},
    C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList,
    C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo, C_GetMechanismList, C_GetMechanismInfo,
    C_InitToken, C_InitPIN, C_SetPIN,
    C_OpenSession, C_CloseSession, C_CloseAllSessions, C_GetSessionInfo,
    C_GetOperationState, C_SetOperationState, C_Login, C_Logout,
    C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize,
    C_GetAttributeValue, C_SetAttributeValue, C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal,
    C_EncryptInit, C_Encrypt, C_EncryptUpdate, C_EncryptFinal,
    C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal,
    C_DigestInit, C_Digest, C_DigestUpdate, C_DigestKey, C_DigestFinal,
    C_SignInit, C_Sign, C_SignUpdate, C_SignFinal, C_SignRecoverInit, C_SignRecover,
    C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal, C_VerifyRecoverInit, C_VerifyRecover,
    C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate, C_DecryptVerifyUpdate,
    C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey,
    C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent,
};

}  // namespace

extern "C" {

VEXA_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  return Framed(
      "C_GetFunctionList",
      [&](Call&) -> CK_RV {
        if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
        *ppFunctionList = &g_functionList;
        return CKR_OK;
      },
      false, false);
}

// ---- vendor functions: no lock, no frame; their settings are atomics ----

VEXA_API CK_RV C_SetStrongSecurity(CK_BBOOL on) {
  Trace(2, "IN  -> C_SetStrongSecurity\n");
  CK_RV rv = CKR_OK;
  if (on == CK_TRUE || on == CK_FALSE)
    Module::Get().strongSecurity.store(on == CK_TRUE);
  else
    rv = CKR_GENERAL_ERROR;
  Trace(2, "OUT -> C_SetStrongSecurity (0x%08lx)\n", static_cast<unsigned long>(rv));
  return rv;
}

VEXA_API CK_RV C_SetUIVisible(CK_BBOOL on) {
  Trace(2, "IN  -> C_SetUIVisible\n");
  Module::Get().uiVisible.store(on != CK_FALSE);
  Trace(2, "OUT -> C_SetUIVisible\n");
  return CKR_OK;
}

VEXA_API CK_RV C_SetCallBack(CK_ULONG kind, CK_VEXA_CALLBACK callback) {
  Trace(2, "IN  -> C_SetCallBack\n");
  CK_RV rv = CKR_OK;
  Module& m = Module::Get();
  if (!m.initialised.load())
    rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  else if (kind > 1 || callback == nullptr)
    rv = CKR_GENERAL_ERROR;
  else
    m.callbacks[kind].store(callback);
  Trace(2, "OUT -> C_SetCallBack (0x%08lx)\n", static_cast<unsigned long>(rv));
  return rv;
}

// ---- functions the module does not offer: no frame, whatever the state ----

#define VEXA_P11_UNSUPPORTED(name, params)             \
  VEXA_API CK_RV name params {                         \
    Trace(3, "IN  -> " #name "\n");                    \
    Trace(3, "OUT -> " #name " - not supported\n");    \
    return CKR_FUNCTION_NOT_SUPPORTED;                 \
  }

VEXA_API CK_RV C_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
VEXA_P11_UNSUPPORTED(C_EncryptFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
VEXA_P11_UNSUPPORTED(C_DecryptUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VEXA_P11_UNSUPPORTED(C_DecryptFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
VEXA_P11_UNSUPPORTED(C_CancelFunction, (CK_SESSION_HANDLE))
VEXA_P11_UNSUPPORTED(C_GetFunctionStatus, (CK_SESSION_HANDLE))
VEXA_P11_UNSUPPORTED(C_CopyObject, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
VEXA_P11_UNSUPPORTED(C_SignRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
VEXA_P11_UNSUPPORTED(C_SignRecover, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VEXA_P11_UNSUPPORTED(C_DigestEncryptUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VEXA_P11_UNSUPPORTED(C_DecryptDigestUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VEXA_P11_UNSUPPORTED(C_SignEncryptUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VEXA_P11_UNSUPPORTED(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VEXA_P11_UNSUPPORTED(C_DeriveKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                                   CK_OBJECT_HANDLE_PTR))
VEXA_P11_UNSUPPORTED(C_SeedRandom, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))

#undef VEXA_P11_UNSUPPORTED

}  // extern "C"
