// The provider's CryptoAPI entry points under vexamodule's own names. The
// registered provider libVEXA_CSP.so exports them as CPAcquireContext, ... and
// passes every call on to these (a same-named function would bind to itself).
// Signatures as the PFN_CP* types of vexa/services/cspdk.h.
#pragma once

#include "vexa/platform/export.h"
#include "vexa/services/cspdk.h"

// On success, *phProv receives the new context handle and the result is TRUE. Each BOOL entry
// point here follows the CryptoAPI rule of returning FALSE with the reason left for GetLastError.
VEXA_EXTERN_C BOOL VexaCPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags,
                                        PVTableProvStruc pVTable);
// hProv must be a handle that an acquisition handed out. Once released, it is no longer valid for
// any entry point.
VEXA_EXTERN_C BOOL VexaCPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
VEXA_EXTERN_C BOOL VexaCPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
VEXA_EXTERN_C BOOL VexaCPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hHash, DWORD dwFlags,
                                   HCRYPTKEY* phKey);
VEXA_EXTERN_C BOOL VexaCPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey);
VEXA_EXTERN_C BOOL VexaCPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                                     DWORD dwFlags);
// *pcbDataLen is in/out: the capacity of pbData on entry and the answer's length on return. A null
// pbData asks for the length only. The same holds for the other Get calls and for ExportKey and
// SignHash.
VEXA_EXTERN_C BOOL VexaCPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                                     DWORD* pcbDataLen, DWORD dwFlags);
VEXA_EXTERN_C BOOL VexaCPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType,
                                   DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen);
// hPubKey names the key that decrypts an encrypted blob, or is 0 for a plain one.
VEXA_EXTERN_C BOOL VexaCPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey,
                                   DWORD dwFlags, HCRYPTKEY* phKey);
// *pcbDataLen holds the plaintext length on entry and the ciphertext length on return. cbBufLen is
// pbData's capacity, which the padding of a final block can need beyond the plaintext.
VEXA_EXTERN_C BOOL VexaCPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                                 BYTE* pbData, DWORD* pcbDataLen, DWORD cbBufLen);
// Decrypts in place. With fFinal, the padding is removed and *pcbDataLen shrinks to the plaintext
// length.
VEXA_EXTERN_C BOOL VexaCPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                                 BYTE* pbData, DWORD* pcbDataLen);
// hKey is used only by keyed hash algorithms and is 0 otherwise.
VEXA_EXTERN_C BOOL VexaCPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                    HCRYPTHASH* phHash);
VEXA_EXTERN_C BOOL VexaCPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen,
                                  DWORD dwFlags);
VEXA_EXTERN_C BOOL VexaCPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
VEXA_EXTERN_C BOOL VexaCPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash);
// dwKeySpec, either AT_KEYEXCHANGE or AT_SIGNATURE, picks which key pair of the context signs.
VEXA_EXTERN_C BOOL VexaCPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                                  DWORD dwFlags, BYTE* pbSignature, DWORD* pcbSigLen);
VEXA_EXTERN_C BOOL VexaCPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature,
                                         DWORD cbSigLen, HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);
VEXA_EXTERN_C BOOL VexaCPGenRandom(HCRYPTPROV hProv, DWORD cbLen, BYTE* pbBuffer);
VEXA_EXTERN_C BOOL VexaCPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
VEXA_EXTERN_C BOOL VexaCPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
VEXA_EXTERN_C BOOL VexaCPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                                      DWORD dwFlags);
VEXA_EXTERN_C BOOL VexaCPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                      DWORD dwFlags);
VEXA_EXTERN_C BOOL VexaCPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                      DWORD* pcbDataLen, DWORD dwFlags);
// pdwReserved must be null and dwFlags must be 0.
VEXA_EXTERN_C BOOL VexaCPDuplicateKey(HCRYPTPROV hUID, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags,
                                      HCRYPTKEY* phKey);

// Switches the calling process out of the "PropCert" handshake: its calls into
// the provider neither wait for the event nor set it (the certificate monitor
// calls it once at start).
VEXA_EXTERN_C void SetVexamonLock(void);
