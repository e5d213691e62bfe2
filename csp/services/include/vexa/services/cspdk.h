// The interface between the services library and a provider loaded from the
// registry's provider list: the CP* entry points a provider library exports
// (C linkage, these names, looked up with dlsym) and the table the services
// give it when a context is acquired.
//
// The services call a provider only through these entry points, with the
// provider's own handles: the HCRYPTPROV its CPAcquireContext returned, and the
// key and hash handles its other entry points returned. Callers of the services
// see other handles (the services' own numbers); the provider never sees them.
// A provider may itself call the Crypt* functions of the services (a delegate
// provider); the handles it gets there are ordinary services handles and may be
// handed back as its own. They are never 0, 1, 2 or 3.
//
// Every entry point returns TRUE, or FALSE with the reason in the thread's last
// error (SetLastError of the services library).
#pragma once

#include <vexa/services/wincrypt.h>

// The version of VTableProvStruc the services pass.
#define VEXA_VTABLE_PROV_VERSION 3

typedef int (*CRYPT_VERIFY_IMAGE_A)(LPCSTR szImage, const BYTE* pbSigData);
typedef void (*CRYPT_RETURN_HWND)(HWND* phWnd);

// Given to CPAcquireContext: the provider's name and type as registered. No
// image verification is done on this platform (FuncVerifyImage is null); the
// window function answers a null window (no parent for dialogs).
typedef struct _VTableProvStruc {
  DWORD Version;
  CRYPT_VERIFY_IMAGE_A FuncVerifyImage;
  CRYPT_RETURN_HWND FuncReturnhWnd;
  DWORD dwProvType;
  BYTE* pbContextInfo;
  DWORD cbContextInfo;
  LPSTR pszProvName;
} VTableProvStruc, *PVTableProvStruc;

typedef BOOL (*PFN_CPAcquireContext)(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags,
                                     PVTableProvStruc pVTable);
typedef BOOL (*PFN_CPReleaseContext)(HCRYPTPROV hProv, DWORD dwFlags);
typedef BOOL (*PFN_CPGenKey)(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
typedef BOOL (*PFN_CPDeriveKey)(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hHash, DWORD dwFlags,
                                HCRYPTKEY* phKey);
typedef BOOL (*PFN_CPDestroyKey)(HCRYPTPROV hProv, HCRYPTKEY hKey);
typedef BOOL (*PFN_CPSetKeyParam)(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                                  DWORD dwFlags);
typedef BOOL (*PFN_CPGetKeyParam)(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                                  DWORD* pcbDataLen, DWORD dwFlags);
typedef BOOL (*PFN_CPExportKey)(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType,
                                DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen);
typedef BOOL (*PFN_CPImportKey)(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey,
                                DWORD dwFlags, HCRYPTKEY* phKey);
typedef BOOL (*PFN_CPEncrypt)(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal,
                              DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen, DWORD cbBufLen);
typedef BOOL (*PFN_CPDecrypt)(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal,
                              DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen);
typedef BOOL (*PFN_CPCreateHash)(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                 HCRYPTHASH* phHash);
typedef BOOL (*PFN_CPHashData)(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen,
                               DWORD dwFlags);
typedef BOOL (*PFN_CPHashSessionKey)(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
typedef BOOL (*PFN_CPDestroyHash)(HCRYPTPROV hProv, HCRYPTHASH hHash);
typedef BOOL (*PFN_CPSignHash)(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                               DWORD dwFlags, BYTE* pbSignature, DWORD* pcbSigLen);
typedef BOOL (*PFN_CPVerifySignature)(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature,
                                      DWORD cbSigLen, HCRYPTKEY hPubKey, LPCWSTR szDescription,
                                      DWORD dwFlags);
typedef BOOL (*PFN_CPGenRandom)(HCRYPTPROV hProv, DWORD cbLen, BYTE* pbBuffer);
typedef BOOL (*PFN_CPGetUserKey)(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
typedef BOOL (*PFN_CPSetProvParam)(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
typedef BOOL (*PFN_CPGetProvParam)(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                                   DWORD dwFlags);
typedef BOOL (*PFN_CPSetHashParam)(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                   DWORD dwFlags);
typedef BOOL (*PFN_CPGetHashParam)(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                   DWORD* pcbDataLen, DWORD dwFlags);
typedef BOOL (*PFN_CPDuplicateKey)(HCRYPTPROV hUID, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags,
                                   HCRYPTKEY* phKey);

// The entry points a provider library must export; all are looked up when the
// library is loaded, and a library without one of them is refused
// (NTE_PROVIDER_DLL_FAIL). CPDuplicateKey is optional.
#define VEXA_CSP_ENTRY_POINTS(X) \
  X(CPAcquireContext)            \
  X(CPReleaseContext)            \
  X(CPGenKey)                    \
  X(CPDeriveKey)                 \
  X(CPDestroyKey)                \
  X(CPSetKeyParam)               \
  X(CPGetKeyParam)               \
  X(CPExportKey)                 \
  X(CPImportKey)                 \
  X(CPEncrypt)                   \
  X(CPDecrypt)                   \
  X(CPCreateHash)                \
  X(CPHashData)                  \
  X(CPHashSessionKey)            \
  X(CPDestroyHash)               \
  X(CPSignHash)                  \
  X(CPVerifySignature)           \
  X(CPGenRandom)                 \
  X(CPGetUserKey)                \
  X(CPSetProvParam)              \
  X(CPGetProvParam)              \
  X(CPSetHashParam)              \
  X(CPGetHashParam)
