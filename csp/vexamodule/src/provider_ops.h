// The provider's context and parameter entry points (bodies run in the frame).
#pragma once

#include "provider_state.h"

namespace vexa::csp {

BOOL AcquireContext(Call& c, HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc pVTable);
BOOL ReleaseContext(Call& c, HCRYPTPROV hProv, DWORD dwFlags);
BOOL GetProvParam(Call& c, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags);
BOOL SetProvParam(Call& c, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);

}  // namespace vexa::csp
