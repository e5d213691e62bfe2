// The private key operations behind CPrivateObjs: creation, generation,
// import, use, public values, destroy and the directory update. Each runs with
// the key's own mutex held by the caller (the background generation's thread
// holds it for its whole run), and reaches the card through the key backend
// (slot lock and card transaction inside).
#pragma once

#include <span>

#include "keys/key_backend.h"
#include "keys/private_obj.h"
#include "vexa/platform/secure.h"

namespace vexa::kernel::keys {

// A new key object of the slot (token object, state 1) in the directory of the
// configured application, with usage and modulus bits. With secAuth the token
// must have a secure-authentication PIN (else ERR_INVALID_PARAMETER); the key
// takes its label. Not yet in the collection.
long NewKey(KeyBackend& b, DWORD hSlot, BYTE usage, DWORD bits, bool secAuth, PrivPtr& out);

// Allocates the key folder and generates the pair into it; the public values
// are read back from the card. A failure removes what the generation made on
// the card and leaves the key in state 1. ERR_GENERATE for a failed
// generation, ERR_SERIALIZE (state back to 1) when the directory cannot be
// marked.
long GenerateKeyPair(KeyBackend& b, CPrivateObj& o, std::span<const BYTE> exponent);

// Generation for an existing key entry (a key in state 1, 4 or 16 with a
// folder): the pair is generated again into its folder.
long RegenerateKeyPair(KeyBackend& b, CPrivateObj& o, BYTE usage, std::span<const BYTE> exponent);

// The private key in modulus-exponent form (crt empty) or in CRT form (the
// five values). Each form is derived from the other for the cards that keep
// it: the private exponent from the CRT values, and, for keys over 1024 bits,
// the CRT values from n, e and d (the public exponent given, else the key's
// own); values that are no key are ERR_INVALID_PARAMETER. modulus: leading
// zero octets are stripped; empty is an error.
struct ImportParts {
  std::span<const BYTE> modulus, privateExponent, publicExponent;
  std::array<std::span<const BYTE>, 5> crt{};
};
long ImportPrivateKey(KeyBackend& b, CPrivateObj& o, const ImportParts& parts);
// The public key alone into the key o (newKey: o is a new public-only key).
long ImportPublicKey(KeyBackend& b, CPrivateObj& o, std::span<const BYTE> modulus, std::span<const BYTE> exponent,
                     bool newKey);

// A key operation (flags 1 signature, 2 decipherment, 0x81 a signature form:
// private key on the card; 4 encipherment and 8 recovery of a signature
// block: public key, in software).
long UseKey(KeyBackend& b, CPrivateObj& o, DWORD flags, std::span<const BYTE> in, SecureBytes& out);

// The public values (which: 0 private-side modulus, 1 public modulus, 2 public
// exponent), read from the card once and cached.
long PublicValue(KeyBackend& b, CPrivateObj& o, int which, Bytes& out);

// Removes the private part (0x04) and/or the public part (0x02). removed: the
// key reached state 8 and left the collection.
long DestroyKey(KeyBackend& b, CPrivateObj& o, DWORD destroyType, bool& removed);

// Marks the key's directory modified and runs the save step.
long FlushKey(KeyBackend& b, CPrivateObj& o);

// get_Size: modulus bits / 8 * 2 + 14.
inline long KeySize(DWORD bits) noexcept { return static_cast<long>(bits / 8 * 2 + 14); }

}  // namespace vexa::kernel::keys
