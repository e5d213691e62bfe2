// The per-thread last error of the services.
#include <vexa/services/capi_types.h>

namespace {
thread_local DWORD g_lastError = 0;
}

VEXA_CAPI DWORD GetLastError(void) { return g_lastError; }

VEXA_CAPI void SetLastError(DWORD code) { g_lastError = code; }
