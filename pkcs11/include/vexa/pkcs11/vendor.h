// The module's own functions, for applications that load libvexa_pkcs11.so.
// They are exported beside the standard Cryptoki functions but are not in the
// function list: look them up by name (dlsym) or link the module.
#pragma once

#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

// A callback that gives a second PIN: writes the PIN as text into text (a
// buffer of 512 bytes, arg points at its length as a CK_ULONG) and returns 0,
// or returns nonzero to refuse.
typedef int (*CK_VEXA_CALLBACK)(char* text, void* arg);

// Strong security on (1, the default) or off (0). Any other value:
// CKR_GENERAL_ERROR, the setting unchanged. Usable before C_Initialize.
CK_RV C_SetStrongSecurity(CK_BBOOL on);
// Whether the module may show its own PIN dialogs (default: yes). Usable
// before C_Initialize.
CK_RV C_SetUIVisible(CK_BBOOL on);
// Sets the callback of a kind (0: asked for the second PIN of keys protected
// by one; 1: kept for applications that set it, not called by this version).
// CKR_CRYPTOKI_NOT_INITIALIZED before C_Initialize; CKR_GENERAL_ERROR for a
// kind above 1 or no callback.
CK_RV C_SetCallBack(CK_ULONG kind, CK_VEXA_CALLBACK callback);

#ifdef __cplusplus
}
#endif
