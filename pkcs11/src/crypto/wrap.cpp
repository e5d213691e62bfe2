// Key wrapping: a secret key's value encrypted in software with an RSA public
// key (C_WrapKey), and a wrapped value decrypted on the card with a private
// key into a new secret key (C_UnwrapKey). The unwrapped value lives only in
// wiping containers and in the new key's record.
#include <cstring>

#include "../login.h"
#include "../objects/attributes.h"
#include "../objects/kernel_io.h"
#include "../objects/store.h"
#include "operation.h"
#include "vexa/platform/export.h"
#include "vexa/platform/trace.h"

namespace vexa::p11 {
namespace {

using View = std::span<const std::uint8_t>;

// The wrapping mechanisms: PKCS #1 v1.5 and OAEP.
CK_RV WrapMechanism(CK_MECHANISM_PTR m, Mechanism& out) {
  // A null mechanism is refused before its type is read.
  if (m == nullptr) return CKR_ARGUMENTS_BAD;
  // Only PKCS #1 v1.5 and OAEP pass. CheckMechanism then checks the parameters for encryption and
  // fills out with the hash and label used below.
  if (m->mechanism != CKM_RSA_PKCS && m->mechanism != CKM_RSA_PKCS_OAEP) return CKR_MECHANISM_INVALID;
  return CheckMechanism(*m, Purpose::kEncrypt, out);
}

// Gives the modulus length in whole bytes, rounded up from its bit length: a 2047-bit modulus
// gives (2047 + 7) / 8 = 256. A record without CKA_MODULUS gives 0.
std::size_t KeyBytesOf(const obj::CCardObject& rec) {
  const obj::Value* m = rec.Get(CKA_MODULUS);
  return m ? (vexa::crypto::ModulusBits(View(m->data(), m->size())) + 7) / 8 : 0;
}

}  // namespace
}  // namespace vexa::p11

using namespace vexa::p11;  // NOLINT: the entry points below are this file's only users
using vexa::SecureBytes;

extern "C" {

VEXA_API CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                         CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  return Framed("C_WrapKey", [&](Call& c) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = UseSession(c, hSession, use); rv != CKR_OK) return rv;
    // Only the length pointer must be present; a null pWrappedKey is the size query handled below.
    if (pulWrappedKeyLen == nullptr) return CKR_ARGUMENTS_BAD;
    Mechanism mech;
    if (const CK_RV rv = WrapMechanism(pMechanism, mech); rv != CKR_OK) return rv;
    obj::CCardObject* wrapping = FindKey(use, hWrappingKey);
    if (wrapping == nullptr) return CKR_WRAPPING_KEY_HANDLE_INVALID;
    // The encryption runs in software with the public modulus and exponent, so wrapping needs an
    // RSA public key but neither the card nor a login.
    if (wrapping->Class() != CKO_PUBLIC_KEY || wrapping->Ulong(CKA_KEY_TYPE) != CKK_RSA)
      return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
    if (!wrapping->Flag(CKA_WRAP)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    obj::CCardObject* key = FindKey(use, hKey);
    if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
    // Only secret keys that are marked CKA_EXTRACTABLE and hold a non-empty CKA_VALUE can be
    // wrapped.
    if (key->Class() != CKO_SECRET_KEY) return CKR_KEY_NOT_WRAPPABLE;
    if (!key->Flag(CKA_EXTRACTABLE)) return CKR_KEY_UNEXTRACTABLE;
    const obj::Value* value = key->Get(CKA_VALUE);
    if (value == nullptr || value->empty()) return CKR_KEY_NOT_WRAPPABLE;
    const obj::Value* modulus = wrapping->Get(CKA_MODULUS);
    const obj::Value* exponent = wrapping->Get(CKA_PUBLIC_EXPONENT);
    if (modulus == nullptr || exponent == nullptr) return CKR_WRAPPING_KEY_HANDLE_INVALID;
    const std::size_t k = KeyBytesOf(*wrapping);
    bool query = false;
    // An RSA result is as long as the modulus. A null or short buffer therefore gets the length k,
    // for example 256 for a 2048-bit key, through a zeroed vector of that size.
    if (pWrappedKey == nullptr || *pulWrappedKeyLen < k)
      return GiveOutput(std::vector<std::uint8_t>(k), pWrappedKey, pulWrappedKeyLen, query);
    vexa::crypto::PublicParams p;
    p.padding = mech.type == CKM_RSA_PKCS ? vexa::crypto::PublicPadding::kPkcs1 : vexa::crypto::PublicPadding::kOaep;
    // When the mechanism carries a hash, it serves both as the OAEP digest and as the MGF hash.
    if (mech.hash) p.hash = p.mgf = *mech.hash;
    p.label = View(mech.label.data(), mech.label.size());
    const auto wrapped =
        vexa::crypto::PublicEncrypt(View(modulus->data(), modulus->size()), View(exponent->data(), exponent->size()), p,
                                    View(value->data(), value->size()));
    if (!wrapped) return CKR_KEY_SIZE_RANGE;
    return GiveOutput(*wrapped, pWrappedKey, pulWrappedKeyLen, query);
  });
}

VEXA_API CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                           CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return Framed("C_UnwrapKey", [&](Call& c) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = UseSession(c, hSession, use); rv != CKR_OK) return rv;
    // pTemplate may be null only when ulAttributeCount is zero.
    if (pWrappedKey == nullptr || (pTemplate == nullptr && ulAttributeCount > 0) || phKey == nullptr)
      return CKR_ARGUMENTS_BAD;
    Mechanism mech;
    if (const CK_RV rv = WrapMechanism(pMechanism, mech); rv != CKR_OK) return rv;
    // Unlike wrapping, unwrapping deciphers on the card with the private key, so the user must be
    // logged in.
    if (use.slot->login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
    obj::CCardObject* unwrapping = FindKey(use, hUnwrappingKey);
    if (unwrapping == nullptr) return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
    if (unwrapping->Class() != CKO_PRIVATE_KEY || unwrapping->Ulong(CKA_KEY_TYPE) != CKK_RSA)
      return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    // The card step is a raw decipher, so the key must allow both unwrapping and decryption. A
    // negative kernelHandle is refused too.
    if (!unwrapping->Flag(CKA_UNWRAP) || !unwrapping->Flag(CKA_DECRYPT) || unwrapping->kernelHandle < 0)
      return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (const CK_RV rv = obj::CheckTemplate(pTemplate, ulAttributeCount); rv != CKR_OK) return rv;
    // CKA_VALUE may come only from the deciphered block, which is appended below.
    for (CK_ULONG i = 0; i < ulAttributeCount; ++i)
      if (pTemplate[i].type == CKA_VALUE) return CKR_TEMPLATE_INCONSISTENT;
    const std::size_t k = KeyBytesOf(*unwrapping);
    // The wrapped data must be exactly one modulus long; a key without a modulus (k == 0) is
    // refused here before any card work.
    if (k == 0 || ulWrappedKeyLen != k) return CKR_WRAPPED_KEY_LEN_RANGE;
    SecureBytes block;
    // The card returns the raw k-byte block, and the padding is removed in software afterwards.
    if (const CK_RV rv =
            CardKeyOperation(c, use, *unwrapping, kCardRawDecipher, View(pWrappedKey, ulWrappedKeyLen), k, block);
        rv != CKR_OK)
      return rv;
    const View b(block.data(), block.size());
    std::optional<SecureBytes> value =
        mech.type == CKM_RSA_PKCS ? vexa::crypto::UnpadPkcs1Type2(b)
                                  : vexa::crypto::DecodeOaep(b, *mech.hash, View(mech.label.data(), mech.label.size()));
    // A padding that fails to decode and an empty key value both count as an invalid wrapped key.
    if (!value || value->empty()) return CKR_WRAPPED_KEY_INVALID;
    // The copied template gains a CKA_VALUE entry that points into value, so value must outlive
    // RecordFromTemplate.
    std::vector<CK_ATTRIBUTE> full(pTemplate, pTemplate + ulAttributeCount);
    full.push_back({CKA_VALUE, value->data(), static_cast<CK_ULONG>(value->size())});
    std::unique_ptr<obj::CCardObject> rec;
    // The record is built in the format that matches the card's version.
    const bool version2 = IsVersion2(c, use.slot->boundHandle);
    if (const CK_RV rv = obj::RecordFromTemplate(full.data(), static_cast<CK_ULONG>(full.size()), version2, rec);
        rv != CKR_OK)
      return rv;
    // The template could name another class, but only a secret key may result.
    if (rec->Class() != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
    if (const CK_RV rv = obj::AccessRule(*use.slot, *use.session, *rec); rv != CKR_OK) return rv;
    rec->owner = hSession;
    const bool token = rec->IsToken();
    // A token object is written to the card first, so a failed write adds nothing to the slot.
    if (token)
      if (const CK_RV rv = obj::CreateOnCard(c, use, *rec); rv != CKR_OK) return rv;
    *phKey = obj::AddObject(std::move(rec), *use.slot);
    Trace(3, "new object %lu\n", static_cast<unsigned long>(*phKey));
    if (token) {
      // Once a token object exists, memoryHandle is reset and the directory is saved when asked; a
      // failed save gives CKR_DEVICE_ERROR.
      use.slot->memoryHandle = 0;
      if (SaveDirectoryIfAsked(c, use.slot->boundHandle) != 0) return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
  });
}

}  // extern "C"
