// PIN verification for card operations ("Verify_PIN").
#include "provider_state.h"
#include "vexa/platform/trace.h"

namespace vexa::csp {

DWORD VerifyPin(CardOp&, ProviderContext&, HCRYPTKEY) { return kScardNoAccess; }

DWORD VerifySecondaryAuthPin(CardOp&, ProviderContext&, DWORD) { return kScardNoAccess; }

}  // namespace vexa::csp
