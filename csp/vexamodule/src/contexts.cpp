// Contexts: acquisition, release and the provider parameters.
#include "provider_ops.h"
#include "vexa/platform/trace.h"

namespace vexa::csp {

BOOL AcquireContext(Call&, HCRYPTPROV*, LPCSTR, DWORD, PVTableProvStruc) {
  return Fail(static_cast<DWORD>(E_NOTIMPL));
}

BOOL ReleaseContext(Call&, HCRYPTPROV, DWORD) { return Fail(NTE_BAD_UID); }

BOOL GetProvParam(Call&, DWORD, BYTE*, DWORD*, DWORD) { return Fail(static_cast<DWORD>(E_NOTIMPL)); }

BOOL SetProvParam(Call&, DWORD, const BYTE*, DWORD) { return Fail(static_cast<DWORD>(E_NOTIMPL)); }

}  // namespace vexa::csp
