// Putting a card's certificates into the user's certificate stores: shared by
// the certificate monitor and the card tool, so that both bind a certificate to
// its card key the same way and file CA and root certificates in the same
// stores.
//
//   class        store
//   root         the machine's "ROOT"
//   CA           the current user's "CA"
//   end entity   the current user's "MY", only with a card key
//
// The class is CCertificatesList::ClassOf (vexamodule). Every function catches
// everything and answers a Win32/CryptoAPI code; nothing here ever sees a PIN.
#pragma once

#include <span>
#include <string>

#include "vexa/platform/wintypes.h"
#include "vexa/services/wincert.h"
#include "vexa/services/wincrypt.h"

#ifndef ERROR_NOT_SUPPORTED
#define ERROR_NOT_SUPPORTED 50UL
#endif

namespace vexa::certinstall {

// The provider every card certificate is bound to.
inline constexpr const char* kCardProvider = "VEXA_CSP";

// Opens the current user's store name ("MY", "CA") or, with machine, the
// machine's store of that name ("ROOT"). 0 and *store set (the caller closes
// it), or a Win32/CryptoAPI code and *store null.
DWORD OpenStore(const char* name, bool machine, HCERTSTORE* store);

// A certificate without card key: classed by CCertificatesList::ClassOf; a CA
// goes to the user's "CA", a root to the machine's "ROOT", replacing an equal
// one already there. An end-entity certificate: ERROR_NOT_SUPPORTED, nothing
// written. Bytes that are no certificate: CRYPT_E_ASN1_BADTAG (or the
// services' decoding error), nothing written. *certClass (may be null)
// receives the class whenever the bytes decode.
DWORD InstallAuthorityCertificate(std::span<const BYTE> der, DWORD* certClass);

// A certificate with card key: added to store (the user's "MY") replacing an
// equal one, with its key-provider information {container (without reader
// prefix), "VEXA_CSP", PROV_RSA_FULL, flags 0, no parameters, keySpec} and,
// when hProv is not 0, the key-provider handle property = hProv (kept in memory
// only; the store takes no reference: the caller keeps hProv open while the
// context lives and releases it afterwards). *added (may be null) receives the
// store's context, which the caller frees. Once the certificate is in the store
// the call succeeds: a handle property that cannot be set is traced and left
// off (the key-provider information still binds the certificate).
DWORD InstallKeyedCertificate(HCERTSTORE store, std::span<const BYTE> der, const std::string& container,
                              DWORD keySpec, HCRYPTPROV hProv, PCCERT_CONTEXT* added);

// Decodes der as a certificate: 0 and *ctx set (the caller frees it), or the
// decoding error and *ctx null. For callers that check bytes before use.
DWORD ParseCertificate(std::span<const BYTE> der, PCCERT_CONTEXT* ctx);

}  // namespace vexa::certinstall
