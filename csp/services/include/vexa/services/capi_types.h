// The scalar types, handles and blobs shared by every CryptoAPI-shaped header
// of the services library. Handles of providers, keys and hashes are opaque
// numbers from the process's handle table, checked on every use; they are
// never addresses.
#pragma once
#include <vexa/platform/export.h>
#include <vexa/platform/wintypes.h>
#include <cstdint>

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
