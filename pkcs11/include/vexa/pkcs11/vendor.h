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
// A callback that changes a key's second PIN (kind 1). Called by
// C_SetAttributeValue when the template holds CKA_SECONDARY_AUTH (CK_TRUE) for
// a card key guarded by a second PIN. oldPin and newPin are buffers of
// CK_VEXA_SECOND_PIN_BUFFER bytes, *oldLen and *newLen hold that size on the
// way in: the callback writes the current second PIN into oldPin and the new
// one into newPin, sets *oldLen and *newLen to their lengths (a PIN also ends
// at a 0 byte before that length) and returns 0, or returns nonzero to refuse
// (the call then ends with CKR_GENERAL_ERROR and nothing changed). The module
// wipes both buffers afterwards. Set it with
//   C_SetCallBack(1, (CK_VEXA_CALLBACK)myChangeCallback);
// the module calls it with this signature.
typedef int (*CK_VEXA_CHANGE_CALLBACK)(char* oldPin, CK_ULONG* oldLen, char* newPin, CK_ULONG* newLen);
#define CK_VEXA_SECOND_PIN_BUFFER 100

// Sets the callback of a kind: 0, a CK_VEXA_CALLBACK asked for the second PIN
// of keys protected by one; 1, a CK_VEXA_CHANGE_CALLBACK (cast to
// CK_VEXA_CALLBACK) asked for the old and new second PIN when an application
// changes it. CKR_CRYPTOKI_NOT_INITIALIZED before C_Initialize;
// CKR_GENERAL_ERROR for a kind above 1 or no callback.
CK_RV C_SetCallBack(CK_ULONG kind, CK_VEXA_CALLBACK callback);

#ifdef __cplusplus
}
#endif
