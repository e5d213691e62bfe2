// Card key entry points. Delegate key handles go to the delegate; card key
// handles (1-3) are not offered yet (E_NOTIMPL).
// (Owned by the card key work: replace these bodies.)
#include "provider_state.h"

namespace vexa::csp::keys {

namespace {
BOOL NotYet() { return Fail(static_cast<DWORD>(E_NOTIMPL)); }
}  // namespace

BOOL GenKey(Call& c, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  if (Algid >= 1 && Algid <= 3) return NotYet();
  return CryptGenKey(c.ctx->hProv, Algid, dwFlags, phKey);
}

BOOL SetKeyParam(Call&, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  if (IsCardKey(hKey)) return NotYet();
  return CryptSetKeyParam(hKey, dwParam, pbData, dwFlags);
}

BOOL GetKeyParam(Call&, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags) {
  if (IsCardKey(hKey)) return NotYet();
  return CryptGetKeyParam(hKey, dwParam, pbData, pcbDataLen, dwFlags);
}

BOOL ExportKey(Call&, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
               DWORD* pcbDataLen) {
  if (IsCardKey(hKey) || IsCardKey(hPubKey)) return NotYet();
  return CryptExportKey(hKey, hPubKey, dwBlobType, dwFlags, pbData, pcbDataLen);
}

BOOL ImportKey(Call& c, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey) {
  if (IsCardKey(hPubKey)) return NotYet();
  return CryptImportKey(c.ctx->hProv, pbData, cbDataLen, hPubKey, dwFlags, phKey);
}

BOOL Encrypt(Call&, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen,
             DWORD cbBufLen) {
  if (IsCardKey(hKey)) return NotYet();
  return CryptEncrypt(hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen, cbBufLen);
}

BOOL Decrypt(Call&, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen) {
  if (IsCardKey(hKey)) return NotYet();
  return CryptDecrypt(hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen);
}

BOOL SignHash(Call&, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*) { return NotYet(); }

BOOL VerifySignature(Call&, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen, HCRYPTKEY hPubKey,
                     LPCWSTR szDescription, DWORD dwFlags) {
  if (IsCardKey(hPubKey)) return NotYet();
  (void)szDescription;  // descriptions are not used
  return CryptVerifySignatureA(hHash, pbSignature, cbSigLen, hPubKey, nullptr, dwFlags);
}

BOOL GenRandom(Call&, DWORD, BYTE*) { return NotYet(); }

BOOL GetUserKey(Call&, DWORD, HCRYPTKEY*) { return NotYet(); }

}  // namespace vexa::csp::keys
