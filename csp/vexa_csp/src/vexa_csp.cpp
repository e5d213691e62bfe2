// The registered provider: each CP* entry point passes its call on to
// vexamodule's export of the same entry point. No logic lives here; the
// library needs vexamodule at load time.
#include "vexa/vexamodule/entry_points.h"

// Defines an unmangled C entry point called name that returns whatever the matching vexamodule
// export returns. The ## paste puts Vexa in front of the name, so CPGenKey calls VexaCPGenKey.
// params is the parameter list with its types, and args is the same names without types. Both
// lists must be wrapped in parentheses, or their inner commas would split them into extra macro
// arguments. args is pasted into the call verbatim, so it must name every parameter of params in
// the same order. Nothing runs before or after the call, so the callee's result and any error it
// sets reach the caller unchanged.
#define VEXA_CSP_FORWARD(ret, name, params, args) \
  extern "C" VEXA_API ret name params { return Vexa##name args; }

// Output pointers such as phProv are passed straight through. Whatever vexamodule writes through
// them lands in the caller's storage, and the BOOL it returns is the caller's result. The same
// pattern holds for every forward below, each of which takes its name, parameters and order from
// its own invocation.
VEXA_CSP_FORWARD(BOOL, CPAcquireContext,
                 (HCRYPTPROV * phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc pVTable),
                 (phProv, szContainer, dwFlags, pVTable))
VEXA_CSP_FORWARD(BOOL, CPReleaseContext, (HCRYPTPROV hProv, DWORD dwFlags), (hProv, dwFlags))
VEXA_CSP_FORWARD(BOOL, CPGenKey, (HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY * phKey),
                 (hProv, Algid, dwFlags, phKey))
VEXA_CSP_FORWARD(BOOL, CPDeriveKey,
                 (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hHash, DWORD dwFlags, HCRYPTKEY * phKey),
                 (hProv, Algid, hHash, dwFlags, phKey))
VEXA_CSP_FORWARD(BOOL, CPDestroyKey, (HCRYPTPROV hProv, HCRYPTKEY hKey), (hProv, hKey))
VEXA_CSP_FORWARD(BOOL, CPSetKeyParam,
                 (HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags),
                 (hProv, hKey, dwParam, pbData, dwFlags))
VEXA_CSP_FORWARD(BOOL, CPGetKeyParam,
                 (HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags),
                 (hProv, hKey, dwParam, pbData, pcbDataLen, dwFlags))
VEXA_CSP_FORWARD(BOOL, CPExportKey,
                 (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                  BYTE* pbData, DWORD* pcbDataLen),
                 (hProv, hKey, hPubKey, dwBlobType, dwFlags, pbData, pcbDataLen))
VEXA_CSP_FORWARD(BOOL, CPImportKey,
                 (HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                  HCRYPTKEY* phKey),
                 (hProv, pbData, cbDataLen, hPubKey, dwFlags, phKey))
VEXA_CSP_FORWARD(BOOL, CPEncrypt,
                 (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                  DWORD* pcbDataLen, DWORD cbBufLen),
                 (hProv, hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen, cbBufLen))
VEXA_CSP_FORWARD(BOOL, CPDecrypt,
                 (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                  DWORD* pcbDataLen),
                 (hProv, hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen))
VEXA_CSP_FORWARD(BOOL, CPCreateHash,
                 (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH * phHash),
                 (hProv, Algid, hKey, dwFlags, phHash))
VEXA_CSP_FORWARD(BOOL, CPHashData,
                 (HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags),
                 (hProv, hHash, pbData, cbDataLen, dwFlags))
VEXA_CSP_FORWARD(BOOL, CPHashSessionKey, (HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags),
                 (hProv, hHash, hKey, dwFlags))
VEXA_CSP_FORWARD(BOOL, CPDestroyHash, (HCRYPTPROV hProv, HCRYPTHASH hHash), (hProv, hHash))
VEXA_CSP_FORWARD(BOOL, CPSignHash,
                 (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                  BYTE* pbSignature, DWORD* pcbSigLen),
                 (hProv, hHash, dwKeySpec, szDescription, dwFlags, pbSignature, pcbSigLen))
VEXA_CSP_FORWARD(BOOL, CPVerifySignature,
                 (HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen, HCRYPTKEY hPubKey,
                  LPCWSTR szDescription, DWORD dwFlags),
                 (hProv, hHash, pbSignature, cbSigLen, hPubKey, szDescription, dwFlags))
VEXA_CSP_FORWARD(BOOL, CPGenRandom, (HCRYPTPROV hProv, DWORD cbLen, BYTE* pbBuffer), (hProv, cbLen, pbBuffer))
VEXA_CSP_FORWARD(BOOL, CPGetUserKey, (HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY * phUserKey),
                 (hProv, dwKeySpec, phUserKey))
VEXA_CSP_FORWARD(BOOL, CPSetProvParam, (HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags),
                 (hProv, dwParam, pbData, dwFlags))
VEXA_CSP_FORWARD(BOOL, CPGetProvParam,
                 (HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags),
                 (hProv, dwParam, pbData, pcbDataLen, dwFlags))
VEXA_CSP_FORWARD(BOOL, CPSetHashParam,
                 (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags),
                 (hProv, hHash, dwParam, pbData, dwFlags))
VEXA_CSP_FORWARD(BOOL, CPGetHashParam,
                 (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                  DWORD dwFlags),
                 (hProv, hHash, dwParam, pbData, pcbDataLen, dwFlags))
