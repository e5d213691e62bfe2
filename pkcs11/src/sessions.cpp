// Sessions: open, close, information, and the card check on every session use.
// (Placeholder entry points; the session work arrives with this file's owner.)
#include <p11-kit/pkcs11.h>

#include "vexa/platform/export.h"

extern "C" {
VEXA_API CK_RV C_OpenSession(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE*) { return CKR_FUNCTION_NOT_SUPPORTED; }
VEXA_API CK_RV C_CloseSession(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
VEXA_API CK_RV C_CloseAllSessions(CK_SLOT_ID) { return CKR_FUNCTION_NOT_SUPPORTED; }
VEXA_API CK_RV C_GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO*) { return CKR_FUNCTION_NOT_SUPPORTED; }
}
