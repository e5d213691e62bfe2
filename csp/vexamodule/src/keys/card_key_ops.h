// The card-side steps the card key entry points share: using the container's
// private key on the card, reading its public key and certificate, labelling a
// new key or certificate with the container, saving the directory, and the
// delegate keys made from a card key's public part.
//
// All run inside the frame (provider lock held) with one CardOp per entry
// point; results are 0 or the CryptoAPI / PC/SC code the entry point fails with.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "provider_state.h"
#include "vexa/platform/secure.h"

namespace vexa::csp::keys {

// Wide byte buffers that carry key material to the engine.
using SecureWide = std::vector<WCHAR, vexa::WipingAllocator<WCHAR>>;

// PC/SC "no such certificate".
inline constexpr DWORD kScardNoSuchCertificate = 0x8010002Cu;
// The card's "security status not satisfied", as the engine passes it on.
inline constexpr long kSecurityNotSatisfied = -0x6982;

// Engine key actions of ApplyPrivateKey.
enum class KeyAction : DWORD { kSign = 1, kDecipher = 2, kSignForm = 0x81 };

// Initialises the slot of the context's reader and finds the container's live
// private key (current in op.keys). 0, NTE_FAIL, NTE_BAD_KEYSET.
DWORD OpenContainerKey(CardOp& op, ProviderContext& ctx, DWORD* hKeyObj);

// "ApplyPrivateKey": the container's key on op's slot (already found: hKeyObj)
// used for action on in (big-endian); the PIN of cardKey is verified first
// (cardKey 0: no PIN remembered for a card key is taken; a key marked for
// secondary authentication: its own PIN). A refused use is
// repeated once after the PIN is verified again. 0 and the card's output, or
// the PIN error, NTE_BAD_DATA (input the key cannot take), NTE_NO_KEY.
DWORD ApplyPrivateKey(CardOp& op, ProviderContext& ctx, DWORD hKeyObj, HCRYPTKEY cardKey, KeyAction action,
                      std::span<const BYTE> in, vexa::SecureBytes& out);

// The modulus bits of the container's key: the context's when known, else read
// from the card (1024 on a version-1 directory) and kept in the context. 0,
// the OpenContainerKey error (NTE_BAD_KEYSET: the container has no card key),
// or NTE_FAIL.
DWORD ContainerKeyBits(CardOp& op, ProviderContext& ctx, DWORD* bits);

// The container's public key (big-endian): from the key object, or for a key
// kept without its public part from the container's certificate. Sets the
// context's key bits. 0, NTE_FAIL, NTE_BAD_KEYSET.
DWORD ContainerPublicKey(CardOp& op, ProviderContext& ctx, std::vector<BYTE>& modulus, std::vector<BYTE>& exponent);

// The PUBLICKEYBLOB of the container's key for card key handle h. 0, NTE_FAIL,
// NTE_BAD_KEYSET, NTE_BAD_KEY.
DWORD ContainerPublicKeyBlob(CardOp& op, ProviderContext& ctx, HCRYPTKEY h, std::vector<BYTE>& blob);

// The live certificate labelled container on op's slot. 0 with its handle,
// kScardNoSuchCertificate, NTE_FAIL.
DWORD FindContainerCertificate(CardOp& op, const std::string& container, DWORD* hCert);

// The DER of the container's certificate (a read the card guards is repeated
// after the PIN). 0, NTE_FAIL, kScardNoSuchCertificate, a PIN error.
DWORD ReadContainerCertificate(CardOp& op, ProviderContext& ctx, std::vector<BYTE>& der);

// Stores der (already checked) as the container's certificate: the new one is
// written and labelled first, then the old one removed (an old one that cannot
// be removed stays, the new one is taken out again: NTE_FAIL). When the card has no
// room for both, the old one is kept in memory, removed, the new one written in
// its place and, should that fail, the old one written back. 0, NTE_FAIL,
// NTE_TOKEN_KEYSET_STORAGE_FULL, NTE_NO_MEMORY, a PIN error.
DWORD PutCertificate(CardOp& op, ProviderContext& ctx, HCRYPTKEY cardKey, std::span<const BYTE> der);

// Labels the new key hKeyObj with the container (CKA_LABEL, CKA_ID), flushes its
// entry and saves the directory when "syncro" is set or on version 2. A key
// that cannot be labelled or flushed is destroyed (NTE_NO_MEMORY, NTE_FAIL).
DWORD LabelNewKey(CardOp& op, ProviderContext& ctx, DWORD hKeyObj);

// Saves op's directory when "syncro" is set or on version 2 (a failure is only
// traced).
void SaveDirectory(CardOp& op);

// A delegate key made from the container's PUBLICKEYBLOB in the context's
// delegate. 0, or the error of the blob or of the delegate's import.
DWORD ImportCardPublicKey(CardOp& op, ProviderContext& ctx, HCRYPTKEY h, HCRYPTKEY* phDelegate);

// Drops (and destroys) the delegate keys the context keeps for its card keys;
// the container's key changed or the context goes.
void DropCardKeyCache(ProviderContext& ctx);

}  // namespace vexa::csp::keys
