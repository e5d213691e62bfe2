// The exported entry points: each runs its body in the frame (provider lock,
// "PropCert", context lookup, trace, exception barrier). Hash objects, key
// derivation and the other non-card work go to the delegate with the caller's
// handles; card key work goes to keys::.
#include "provider_state.h"
#include "provider_ops.h"
#include "vexa/platform/trace.h"
#include "vexa/vexamodule/entry_points.h"

using namespace vexa::csp;

VEXA_EXTERN_C BOOL VexaCPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags,
                                        PVTableProvStruc pVTable) {
  // No provider context exists yet (this call is what makes one through phProv), so the frame that
  // does no context lookup is used, and AcquireContext gets the caller's container name, flags and
  // provider table unchanged.
  return FramedNoContext("CPAcquireContext",
                         [&](Call& c) { return AcquireContext(c, phProv, szContainer, dwFlags, pVTable); });
}

VEXA_EXTERN_C BOOL VexaCPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  // Also framed without a context lookup: the handle goes straight to ReleaseContext, which takes
  // it and its state apart.
  return FramedNoContext("CPReleaseContext", [&](Call& c) { return ReleaseContext(c, hProv, dwFlags); });
}

VEXA_EXTERN_C BOOL VexaCPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  // Key generation makes a key on the card, so it goes to keys:: with the looked-up context rather
  // than to the delegate.
  return Framed("CPGenKey", hProv, [&](Call& c) { return keys::GenKey(c, Algid, dwFlags, phKey); });
}

VEXA_EXTERN_C BOOL VexaCPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hHash, DWORD dwFlags,
                                   HCRYPTKEY* phKey) {
  // The key is derived in the delegate's context, so the handle returned is a delegate key, not a
  // card pseudo-handle; CPDestroyKey later destroys it there.
  return Framed("CPDeriveKey", hProv,
                [&](Call& c) { return CryptDeriveKey(c.ctx->hProv, Algid, hHash, dwFlags, phKey); });
}

// A card key's pseudo-handle (1-3) names the card key itself, which stays; any
// other handle is a key of the software provider, destroyed there at once
// (session and unwrapped keys do not wait for the context's release). The
// delegate keys the context keeps for its card keys were never handed out:
// they are no caller's to destroy.
VEXA_EXTERN_C BOOL VexaCPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  return Framed("CPDestroyKey", hProv, [&](Call& c) -> BOOL {
    // Nothing is released for a card key, and the call still succeeds, so the same pseudo-handle
    // stays usable for later calls.
    if (IsCardKey(hKey)) return TRUE;
    // Zero names no key, and it is refused before the cache is searched.
    if (hKey == 0) return Fail(NTE_BAD_KEY);
    // Each context keeps one delegate key per card key; destroying one here would leave that cache
    // entry pointing at a freed handle, so such a handle is refused with NTE_BAD_KEY and
    // DropCardKeyCache alone destroys them.
    for (HCRYPTKEY cached : c.ctx->cachedDelegateKey)
      if (cached == hKey) return Fail(NTE_BAD_KEY);
    // The result and last error are the delegate's own.
    return CryptDestroyKey(hKey);
  });
}

VEXA_EXTERN_C BOOL VexaCPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                                     DWORD dwFlags) {
  // Parameters of card pseudo-handles and delegate keys are both sorted out in keys::, so the
  // handle is passed as given.
  return Framed("CPSetKeyParam", hProv, [&](Call& c) { return keys::SetKeyParam(c, hKey, dwParam, pbData, dwFlags); });
}

VEXA_EXTERN_C BOOL VexaCPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                                     DWORD* pcbDataLen, DWORD dwFlags) {
  return Framed("CPGetKeyParam", hProv,
                [&](Call& c) { return keys::GetKeyParam(c, hKey, dwParam, pbData, pcbDataLen, dwFlags); });
}

VEXA_EXTERN_C BOOL VexaCPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType,
                                   DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen) {
  return Framed("CPExportKey", hProv, [&](Call& c) {
    // Export goes to keys:: because hKey may be a card pseudo-handle whose public part is read
    // from the card.
    return keys::ExportKey(c, hKey, hPubKey, dwBlobType, dwFlags, pbData, pcbDataLen);
  });
}

VEXA_EXTERN_C BOOL VexaCPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey,
                                   DWORD dwFlags, HCRYPTKEY* phKey) {
  return Framed("CPImportKey", hProv,
                [&](Call& c) { return keys::ImportKey(c, pbData, cbDataLen, hPubKey, dwFlags, phKey); });
}

VEXA_EXTERN_C BOOL VexaCPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                                 BYTE* pbData, DWORD* pcbDataLen, DWORD cbBufLen) {
  return Framed("CPEncrypt", hProv, [&](Call& c) {
    // Encrypt and Decrypt go to keys:: because hKey may be a card pseudo-handle that needs the
    // card's private key or its public key.
    return keys::Encrypt(c, hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen, cbBufLen);
  });
}

VEXA_EXTERN_C BOOL VexaCPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                                 BYTE* pbData, DWORD* pcbDataLen) {
  return Framed("CPDecrypt", hProv,
                [&](Call& c) { return keys::Decrypt(c, hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen); });
}

VEXA_EXTERN_C BOOL VexaCPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                    HCRYPTHASH* phHash) {
  // The hash object lives in the delegate's context, so the later hash calls pass hHash straight
  // to the delegate without the Call.
  return Framed("CPCreateHash", hProv,
                [&](Call& c) { return CryptCreateHash(c.ctx->hProv, Algid, hKey, dwFlags, phHash); });
}

VEXA_EXTERN_C BOOL VexaCPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen,
                                  DWORD dwFlags) {
  // The lambda ignores the Call, yet the frame still locks, looks up hProv and traces around the
  // delegate call.
  return Framed("CPHashData", hProv, [&](Call&) { return CryptHashData(hHash, pbData, cbDataLen, dwFlags); });
}

VEXA_EXTERN_C BOOL VexaCPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
  // hKey is handed to the delegate unchanged, so it must be a key the delegate knows.
  return Framed("CPHashSessionKey", hProv, [&](Call&) { return CryptHashSessionKey(hHash, hKey, dwFlags); });
}

VEXA_EXTERN_C BOOL VexaCPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  return Framed("CPDestroyHash", hProv, [&](Call&) { return CryptDestroyHash(hHash); });
}

VEXA_EXTERN_C BOOL VexaCPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                                  DWORD dwFlags, BYTE* pbSignature, DWORD* pcbSigLen) {
  return Framed("CPSignHash", hProv, [&](Call& c) {
    // Signing needs the container's private key on the card, so the delegate hash handle goes to
    // keys:: together with the key spec.
    return keys::SignHash(c, hHash, dwKeySpec, szDescription, dwFlags, pbSignature, pcbSigLen);
  });
}

VEXA_EXTERN_C BOOL VexaCPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature,
                                         DWORD cbSigLen, HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
  return Framed("CPVerifySignature", hProv, [&](Call& c) {
    // hPubKey may be a card pseudo-handle whose public key is read from the card, so verification
    // is done in keys::.
    return keys::VerifySignature(c, hHash, pbSignature, cbSigLen, hPubKey, szDescription, dwFlags);
  });
}

VEXA_EXTERN_C BOOL VexaCPGenRandom(HCRYPTPROV hProv, DWORD cbLen, BYTE* pbBuffer) {
  // Random bytes are produced by keys::, with the looked-up context.
  return Framed("CPGenRandom", hProv, [&](Call& c) { return keys::GenRandom(c, cbLen, pbBuffer); });
}

VEXA_EXTERN_C BOOL VexaCPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  // The user key handed back is a card key pseudo-handle, which CPDestroyKey never destroys.
  return Framed("CPGetUserKey", hProv, [&](Call& c) { return keys::GetUserKey(c, dwKeySpec, phUserKey); });
}

VEXA_EXTERN_C BOOL VexaCPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  // Provider parameters concern the context itself, not a key, so they go to the provider
  // operations rather than keys::.
  return Framed("CPSetProvParam", hProv, [&](Call& c) { return SetProvParam(c, dwParam, pbData, dwFlags); });
}

VEXA_EXTERN_C BOOL VexaCPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                                      DWORD dwFlags) {
  return Framed("CPGetProvParam", hProv,
                [&](Call& c) { return GetProvParam(c, dwParam, pbData, pcbDataLen, dwFlags); });
}

VEXA_EXTERN_C BOOL VexaCPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                      DWORD dwFlags) {
  // Hash parameters go straight to the delegate hash, like the other hash calls.
  return Framed("CPSetHashParam", hProv, [&](Call&) { return CryptSetHashParam(hHash, dwParam, pbData, dwFlags); });
}

VEXA_EXTERN_C BOOL VexaCPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                      DWORD* pcbDataLen, DWORD dwFlags) {
  return Framed("CPGetHashParam", hProv,
                [&](Call&) { return CryptGetHashParam(hHash, dwParam, pbData, pcbDataLen, dwFlags); });
}

// Key duplication is not offered.
VEXA_EXTERN_C BOOL VexaCPDuplicateKey(HCRYPTPROV hUID, HCRYPTKEY /*hKey*/, DWORD* /*pdwReserved*/, DWORD /*dwFlags*/,
                                      HCRYPTKEY* /*phKey*/) {
  // The request is still framed, so the handle is looked up and the call traced before the fixed
  // E_NOTIMPL failure, cast to the DWORD that Fail takes.
  return Framed("CPDuplicateKey", hUID, [&](Call&) { return Fail(static_cast<DWORD>(E_NOTIMPL)); });
}
