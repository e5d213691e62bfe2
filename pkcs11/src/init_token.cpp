// C_InitToken: resets a card's PINs and empties it.
// (Placeholder entry point; the work arrives with this file's owner.)
#include <p11-kit/pkcs11.h>

#include "vexa/platform/export.h"

extern "C" {
VEXA_API CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR*, CK_ULONG, CK_UTF8CHAR*) { return CKR_FUNCTION_NOT_SUPPORTED; }
}
