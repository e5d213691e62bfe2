// What the private keys need from the card and from the card directory, behind
// one interface: the engine binds it to the slots' tokens (key_token_backend.cpp),
// tests to a fake.
//
// Results are kernel status codes: 0, a negative ERR_ code, a negated card
// status word or a PC/SC code.
//
// Locking: WithCard runs its work under the slot's lock and the token's card
// transaction; every card and directory operation below is called only from
// inside such a work. The caller may hold a key's mutex (it comes first) and
// never holds a collection lock.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "objects/attribute_store.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/wintypes.h"

namespace vexa::kernel::keys {

using objects::Bytes;

// Where a key lives.
struct KeyPlace {
  DWORD hSlot = 0;
  DWORD serializer = 0;
  Bytes aid, path;               // the key's own location (empty: the RSA list's)
  std::array<BYTE, 2> id{};      // public ID: the key folder and its public-key file
  BYTE privateId = 0;            // the private key's reference
};

// The directory of an application on a token.
struct KeyDirectory {
  DWORD serializer = 0;
  int version = 2;
  // The RSA list's location, where new key folders go (empty AID: the
  // configured application).
  Bytes listAid, listPath;
};

// The private parts of a key to import: modulus and private exponent, and for
// a key given in CRT form or of over 1024 bits also the five CRT values (p, q,
// dp, dq, qinv), each half the key's length.
struct PrivateParts {
  SecureBytes modulus, exponent;
  std::array<SecureBytes, 5> crt;
  bool IsCrt() const noexcept { return !crt[0].empty(); }
};

class KeyBackend {
 public:
  virtual ~KeyBackend() = default;

  // ---- no lock needed ----
  // 0 when hSlot is the current handle of a slot; ERR_NO_SLOT_FOUND when no
  // slot has its index; ERR_NO_OBJ_FOUND when its card was exchanged.
  virtual long CheckSlot(DWORD hSlot) = 0;
  virtual long SlotName(DWORD hSlot, std::string& name) = 0;
  // Runs work under the slot's lock and the card transaction (see CheckSlot
  // for the codes when the work does not run).
  virtual long WithCard(DWORD hSlot, const std::function<long()>& work) = 0;
  // The directory save step for the slot's token (outside WithCard: it takes
  // the slot's lock itself).
  virtual long SaveDirectory(DWORD hSlot) = 0;

  // ---- inside WithCard: the token and the directory ----
  // The token's secure-authentication PIN: its reference (0: none) and label.
  virtual long SecAuthPin(DWORD hSlot, BYTE& ref, Bytes& label) = 0;
  // VERIFY of the secure-authentication PIN with the text kept by its last
  // successful verification (none kept: a failure, nothing sent).
  virtual long VerifySecAuth(DWORD hSlot) = 0;
  // The directory of the application aid on the slot's token; -1 when none.
  virtual long OpenDirectory(DWORD hSlot, std::span<const BYTE> aid, KeyDirectory& dir) = 0;
  // 1 or 2 (0: unknown serializer).
  virtual int DirectoryVersion(DWORD serializer) = 0;
  virtual long SetModified(DWORD serializer) = 0;

  // ---- inside WithCard: the card ----
  // The first identifier free for a key folder in the key's location.
  virtual long AllocateKeyId(const KeyPlace& place, std::array<BYTE, 2>& id) = 0;
  // Makes the key folder place.id with its private object (reference
  // place.privateId) and public-key file and generates the pair into them (on
  // the card, or in software with "SoftKeyGen"). algo: the private object's
  // algorithm.
  virtual long GenerateKey(const KeyPlace& place, DWORD bits, BYTE usage, std::span<const BYTE> exponent,
                           bool secAuth, BYTE& algo) = 0;
  // Modulus and public exponent from the key's public-key file.
  virtual long ReadPublicKey(const KeyPlace& place, Bytes& modulus, Bytes& exponent) = 0;
  // Makes the key folder for a key of bits (import).
  virtual long CreateKeyFolder(const KeyPlace& place, DWORD bits, bool secAuth) = 0;
  // Makes the private object and writes the private parts into it.
  virtual long WritePrivateKey(const KeyPlace& place, DWORD bits, BYTE usage, bool secAuth,
                               const PrivateParts& parts, BYTE& algo) = 0;
  // Makes the public-key file and writes modulus and exponent into it.
  virtual long WritePublicKey(const KeyPlace& place, DWORD bits, std::span<const BYTE> modulus,
                              std::span<const BYTE> exponent) = 0;
  // The card operation of a key (CToken::UseKey arguments). With type
  // KEY_PUBLIC the public part's operation (flags 4 or 8, PublicKeyOperation)
  // on the values of the key's public-key file.
  virtual long UseKey(const KeyPlace& place, BYTE algo, DWORD action, DWORD type, BYTE usage, DWORD keyLen,
                      std::span<const BYTE> in, SecureBytes& out) = 0;
  // Overwrites every component of the private key at its full length.
  virtual long WipePrivateKey(const KeyPlace& place, DWORD bits) = 0;
  // Deletes the public-key file (one that is not there counts as deleted).
  virtual long DeletePublicKey(const KeyPlace& place) = 0;
  // Deletes the key folder with everything in it (absent: deleted).
  virtual long DeleteKeyFolder(const KeyPlace& place) = 0;
};

// The backend the key interfaces use: the one installed (tests), else the
// engine's over the slots' tokens.
std::shared_ptr<KeyBackend> GetKeyBackend();
void SetKeyBackend(std::shared_ptr<KeyBackend> backend);
// The engine's backend over the tokens.
std::shared_ptr<KeyBackend> TokenKeyBackend();

}  // namespace vexa::kernel::keys
