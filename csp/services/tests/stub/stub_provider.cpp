// A provider library for the dispatch tests. It records every call it receives
// (StubProviderLog) and works as a card provider does: its context is a context
// of the built-in provider (its delegate), acquired through the services, whose
// handle it hands back as its own; hashes go to the delegate; AT_SIGNATURE is
// the key pseudo-handle 2 and "signs" with a recognisable fixed answer.
// Built twice: once complete, once without CPSignHash (STUB_WITHOUT_SIGN).
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "vexa/platform/export.h"
#include "vexa/services/cspdk.h"

namespace {

// Guards the call log.
std::mutex g_mutex;
// Holds one line per logged call, each ending in a newline, in arrival order; every access goes
// through g_mutex.
std::string g_log;
// Snapshot that StubProviderLog returns, so the caller's pointer does not follow g_log as later
// calls keep appending; it stays valid until the next StubProviderLog call.
std::string g_copy;

void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log += line + "\n";
}

// Lowercase hex with no prefix, so 255 logs as "ff" and 2 logs as "2"; tests match log lines
// against this form.
std::string Hex(unsigned long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lx", v);
  return buf;
}

// Shared body for the entry points the stub does not implement: the bare name goes into the log,
// so a test can see the entry was reached, and the call fails with NTE_BAD_TYPE.
BOOL NotHere(const char* name) {
  Log(name);
  SetLastError(NTE_BAD_TYPE);
  return FALSE;
}

}  // namespace

#define STUB extern "C" VEXA_API BOOL

extern "C" VEXA_API const char* StubProviderLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_copy = g_log;
  return g_copy.c_str();
}

extern "C" VEXA_API void StubProviderClearLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log.clear();
}

// Missing parts are logged as "(null)" for the container and "?" for the name, and the type is
// logged as 0 when there is no vtable.
STUB CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc pVTable) {
  Log(std::string("CPAcquireContext container=") + (szContainer ? szContainer : "(null)") + " flags=" +
      Hex(dwFlags) + " name=" + (pVTable && pVTable->pszProvName ? pVTable->pszProvName : "?") +
      " type=" + Hex(pVTable ? pVTable->dwProvType : 0));
  // The container name "missing" makes the call fail with NTE_BAD_KEYSET before any delegate
  // context is opened, so nothing needs releasing.
  if (szContainer != nullptr && std::strcmp(szContainer, "missing") == 0) {
    SetLastError(NTE_BAD_KEYSET);
    return FALSE;
  }
  // The delegate is a verify-only PROV_RSA_FULL context. Its handle becomes the stub's handle, so
  // every later hProv the stub receives is a delegate handle that can go straight to the Crypt*
  // calls.
  return CryptAcquireContextA(phProv, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
}

// Releases the delegate context; the caller's flags are ignored.
STUB CPReleaseContext(HCRYPTPROV hProv, DWORD) {
  Log("CPReleaseContext");
  return CryptReleaseContext(hProv, 0);
}

STUB CPGenKey(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*) { return NotHere("CPGenKey"); }
STUB CPDeriveKey(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*) { return NotHere("CPDeriveKey"); }

// Succeeds for any handle, since the stub's only key is a pseudo-handle with nothing to free.
STUB CPDestroyKey(HCRYPTPROV, HCRYPTKEY hKey) {
  Log("CPDestroyKey " + Hex(hKey));
  return TRUE;
}

STUB CPSetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD) { return NotHere("CPSetKeyParam"); }

STUB CPGetKeyParam(HCRYPTPROV, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcb, DWORD) {
  Log("CPGetKeyParam " + Hex(hKey) + " " + Hex(dwParam));
  // Only pseudo-key 2 from CPGetUserKey, asked for KP_ALGID, gets an answer. A null pbData is a
  // size query, so only *pcb is filled.
  if (hKey != 2 || dwParam != KP_ALGID || pcb == nullptr) {
    SetLastError(NTE_BAD_TYPE);
    return FALSE;
  }
  const ALG_ID alg = CALG_RSA_SIGN;
  if (pbData != nullptr) std::memcpy(pbData, &alg, sizeof alg);
  *pcb = sizeof alg;
  return TRUE;
}

STUB CPExportKey(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*) { return NotHere("CPExportKey"); }
STUB CPImportKey(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) { return NotHere("CPImportKey"); }
STUB CPEncrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD) {
  return NotHere("CPEncrypt");
}
STUB CPDecrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*) { return NotHere("CPDecrypt"); }

// hProv is the delegate's handle, so the hash lives in the delegate and its handle is passed back
// unchanged.
STUB CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  Log("CPCreateHash " + Hex(Algid));
  return CryptCreateHash(hProv, Algid, hKey, dwFlags, phHash);
}

STUB CPHashData(HCRYPTPROV, HCRYPTHASH hHash, const BYTE* pbData, DWORD cb, DWORD dwFlags) {
  Log("CPHashData " + std::to_string(cb));
  return CryptHashData(hHash, pbData, cb, dwFlags);
}

STUB CPHashSessionKey(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD) { return NotHere("CPHashSessionKey"); }

STUB CPDestroyHash(HCRYPTPROV, HCRYPTHASH hHash) {
  Log("CPDestroyHash");
  return CryptDestroyHash(hHash);
}

#ifndef STUB_WITHOUT_SIGN
// Follows the two-call size protocol: a null buffer returns only the length, and a short buffer
// gets ERROR_MORE_DATA with the needed length. dwKeySpec is logged but not checked. For a 20-byte
// hash, value[19] becomes the first signature byte.
STUB CPSignHash(HCRYPTPROV, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD, BYTE* pbSignature, DWORD* pcb) {
  Log("CPSignHash spec=" + Hex(dwKeySpec));
  // The "signature": the hash's value reversed, as a card provider returns it.
  BYTE value[64];
  DWORD len = sizeof value;
  // A hash value longer than 64 bytes makes this call fail, and that failure is returned
  // unchanged.
  if (!CryptGetHashParam(hHash, HP_HASHVAL, value, &len, 0)) return FALSE;
  if (pbSignature != nullptr) {
    if (*pcb < len) {
      *pcb = len;
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    }
    for (DWORD i = 0; i < len; ++i) pbSignature[i] = value[len - 1 - i];
  }
  *pcb = len;
  return TRUE;
}
#endif

STUB CPVerifySignature(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD) {
  return NotHere("CPVerifySignature");
}
STUB CPGenRandom(HCRYPTPROV, DWORD, BYTE*) { return NotHere("CPGenRandom"); }

STUB CPGetUserKey(HCRYPTPROV, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  Log("CPGetUserKey " + Hex(dwKeySpec));
  // Only the signature key exists; its pseudo-handle 2 is the one CPGetKeyParam accepts.
  if (dwKeySpec != AT_SIGNATURE) {
    SetLastError(NTE_NO_KEY);
    return FALSE;
  }
  *phUserKey = 2;
  return TRUE;
}

STUB CPSetProvParam(HCRYPTPROV, DWORD, const BYTE*, DWORD) { return NotHere("CPSetProvParam"); }

STUB CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcb, DWORD dwFlags) {
  Log("CPGetProvParam " + Hex(dwParam));
  return CryptGetProvParam(hProv, dwParam, pbData, pcb, dwFlags);  // the delegate answers
}

STUB CPSetHashParam(HCRYPTPROV, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  Log("CPSetHashParam");
  // Hash parameters are forwarded to the delegate's hash unchanged.
  return CryptSetHashParam(hHash, dwParam, pbData, dwFlags);
}

STUB CPGetHashParam(HCRYPTPROV, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcb, DWORD dwFlags) {
  Log("CPGetHashParam " + Hex(dwParam));
  return CryptGetHashParam(hHash, dwParam, pbData, pcb, dwFlags);
}
