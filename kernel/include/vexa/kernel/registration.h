// The engine's self-registration: the card types it serves in the smart-card
// database, the provider entry through which CryptoAPI finds "VEXA_CSP", and the
// check for the strong software provider. C linkage, exported.
//
// The database is the HKEY_LOCAL_MACHINE registry file (vexa/platform/registry.h):
// HKLM "SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\<card type>" with "ATR"
// (REG_BINARY) and "Crypto Provider" (REG_SZ "VEXA_CSP"), and HKLM
// "Software\Microsoft\Cryptography\Defaults\Provider\VEXA_CSP" with "Image Path"
// (libVEXA_CSP.so in the engine's own folder) and "Type" (dword 1, PROV_RSA_FULL).
// Like every entry point of the engine, these fail at once in a process where the
// engine did not start (no "AID" in the registry).
#pragma once

#include "vexa/platform/export.h"
#include "vexa/platform/wintypes.h"

// Writes the ten card types, in order, then the provider entry. 0 (S_OK) when
// everything is written, and also when the system's version cannot be read (then
// after the first card type's key alone); 1 at the first key or value that cannot
// be written (the entries written before it stay); E_OUTOFMEMORY when an
// exception is caught; E_FAIL when the engine did not start. Running it again
// leaves the file as it is.
VEXA_EXTERN_C HRESULT DllRegisterServer(void);

// Removes the ten card types and the provider entry; keys that are missing are
// skipped, nothing is created. 0 (S_OK); 1 when the card-type key cannot be
// opened (no registry file, or no card type under it: the provider entry is still
// removed); E_OUTOFMEMORY, E_FAIL as above.
VEXA_EXTERN_C HRESULT DllUnregisterServer(void);

// The entry point a run-a-library command calls: when the CryptoAPI services
// cannot give a context of "Microsoft Enhanced Cryptographic Provider v1.0"
// because that provider is not there (NTE_KEYSET_NOT_DEF, or the services
// library itself cannot be loaded), shows string 27023 in a warning box through
// the prompt program. hwnd, hinst, cmdLine and cmdShow are not used: the prompt
// program has no owner window.
VEXA_EXTERN_C void CheckHEP(HWND hwnd, HMODULE hinst, LPSTR cmdLine, int cmdShow);
