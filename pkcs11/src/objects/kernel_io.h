// The kernel side of token objects: loading a slot's objects from the engine's
// interfaces into records, creating a new token object on the card, writing a
// record's attributes into its kernel object, deleting it and its size.
//
// Attributes the card does not hold itself live in the kernel object's
// attribute store under the 4-byte little-endian attribute type; numbers there
// are 4 bytes little-endian, flags one byte.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

#include "../module_state.h"
#include "../sessions.h"
#include "records.h"

namespace vexa::p11::obj {

// Brings the slot's object list up to date with the card: records whose
// kernel object is gone are dropped, a record is added for every kernel object
// not listed yet (private keys, public keys, certificates, data objects, 3DES
// keys), and while nobody is logged in private objects are left out.
CK_RV SyncSlot(Call& call, SlotRecord& slot);

// Makes the kernel object of a new token record on the card and binds it
// (kernelHandle), then writes the record's attributes into it.
//   CKR_DEVICE_MEMORY  no room on the card (no free object, a failed create)
//   CKR_DEVICE_ERROR   a card write failed
CK_RV CreateOnCard(Call& call, const SessionUse& use, CCardObject& rec);

// Writes the record's attributes into its bound kernel object and flushes it
// (contents too when withContents). CKR_OK or CKR_DEVICE_ERROR.
CK_RV WriteIntoCard(Call& call, CCardObject& rec, bool withContents);

// Deletes the kernel object of a token record (a key guarded by a second PIN
// after secondary authentication). CKR_OK, the authentication's refusal, or
// CKR_FUNCTION_FAILED.
CK_RV DestroyOnCard(Call& call, const SessionUse& use, const CCardObject& rec);

// Whether C_SetAttributeValue's template t of n attributes asks to change the
// second PIN of rec: it holds CKA_SECONDARY_AUTH, rec is a card key guarded by
// a second PIN, and the application set a kind-1 callback.
bool AsksSecondPinChange(const Call& call, const CCardObject& rec, const CK_ATTRIBUTE* t, CK_ULONG n);

// Changes the second PIN guarding the card key rec: the old and new PIN from
// the application's kind-1 callback, the old one verified on the card, then
// changed to the new one. Both PINs are wiped.
//   CKR_GENERAL_ERROR  no callback, or it refused or gave no PIN
//   CKR_PIN_INVALID    the card has no such second PIN, or refused the change
//   CKR_PIN_INCORRECT / CKR_PIN_LOCKED  the old PIN was refused
CK_RV ChangeSecondPin(Call& call, const SessionUse& use, const CCardObject& rec);

// The label of the second PIN guarding the current key of k: the key's own,
// else the label of the token's second PIN (slot hSlot; k's slot is set to
// it). Empty when the card names none.
std::string SecondPinLabel(CPrivateObjs& k, DWORD hSlot);

// Reads from the card's key whether the card puts the SHA-1 DigestInfo in
// front of a bare hash itself, into rec.cardDigestInfo (private card keys;
// the others are left as they are).
void ReadCardDigestInfo(CCardObject& rec);

// The size the kernel gives for the bound object; nullopt for records without one.
std::optional<CK_ULONG> KernelSize(const CCardObject& rec);

}  // namespace vexa::p11::obj
