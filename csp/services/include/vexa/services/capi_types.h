// The scalar types, handles and blobs shared by every CryptoAPI-shaped header
// of the services library. Handles of providers, keys and hashes are opaque
// numbers from the process's handle table, checked on every use; they are
// never addresses.
#pragma once
#include <vexa/platform/export.h>
#include <vexa/platform/wintypes.h>
#include <cstdint>

// The Win32 error values the services leave as the thread's last error, with
// the Windows numbers (another header may have defined them already).
#ifndef ERROR_FILE_NOT_FOUND
#define ERROR_FILE_NOT_FOUND 2UL
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5UL
#endif
#ifndef ERROR_INVALID_HANDLE
#define ERROR_INVALID_HANDLE 6UL
#endif
#ifndef ERROR_NOT_ENOUGH_MEMORY
#define ERROR_NOT_ENOUGH_MEMORY 8UL
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87UL
#endif
#ifndef ERROR_BUSY
#define ERROR_BUSY 170UL
#endif
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234UL
#endif
#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259UL
#endif

// Every function of the services library has C linkage and leaves the library.
#ifdef __cplusplus
#define VEXA_CAPI extern "C" VEXA_API
#else
#define VEXA_CAPI VEXA_API
#endif

typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTKEY;
typedef uintptr_t HCRYPTHASH;
typedef unsigned int ALG_ID;

// Counted byte strings, as CryptoAPI names them for each use.
typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_UINT_BLOB, *PCRYPT_UINT_BLOB,
    CRYPT_OBJID_BLOB, *PCRYPT_OBJID_BLOB, CERT_NAME_BLOB, *PCERT_NAME_BLOB,
    CERT_RDN_VALUE_BLOB, *PCERT_RDN_VALUE_BLOB, CERT_BLOB, *PCERT_BLOB, CRL_BLOB,
    *PCRL_BLOB, DATA_BLOB, *PDATA_BLOB, CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB,
    CRYPT_HASH_BLOB, *PCRYPT_HASH_BLOB, CRYPT_DIGEST_BLOB, *PCRYPT_DIGEST_BLOB,
    CRYPT_DER_BLOB, *PCRYPT_DER_BLOB, CRYPT_ATTR_BLOB, *PCRYPT_ATTR_BLOB;

// The calling thread's last error, as every BOOL-returning function of the
// services leaves it: 0 after success, an NTE_*, CRYPT_E_* or Win32 code after a
// failure. Each thread has its own.
VEXA_CAPI DWORD GetLastError(void);
VEXA_CAPI void SetLastError(DWORD code);
