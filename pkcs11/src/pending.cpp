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

// ---- secret-key generation ----

VEXA_P11_PENDING(C_GenerateKey, (CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR), h)
}  // extern "C"

#undef VEXA_P11_PENDING
