// RSA key pairs generated on the card (C_GenerateKeyPair): a new key on cards
// with a version-2 directory, a prepared free key object on older ones. Both
// records are built from the caller's templates before the card is asked; a
// pair whose records cannot be completed afterwards is destroyed on the card
// again, so a failure leaves nothing behind.
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "../login.h"
#include "../objects/attributes.h"
#include "../objects/kernel_io.h"
#include "../objects/store.h"
#include "operation.h"
#include "vexa/platform/export.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"

namespace vexa::p11 {
namespace {

using Units = std::vector<WCHAR, WipingAllocator<WCHAR>>;

// The caller's template for a record of class cls: class and key type first,
// the caller's own class or key type only when they agree.
CK_RV KeyTemplate(const CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_CLASS& cls, CK_KEY_TYPE& type,
                  std::vector<CK_ATTRIBUTE>& out) {
  // Starts the record's template with the class and key type as the caller of this function gives
  // them. These entries point at cls and type, so out is valid only while those two variables
  // live. A caller's own CKA_CLASS or CKA_KEY_TYPE is checked and then dropped, so the record
  // always gets the forced class. For example, CKA_CLASS = CKO_PUBLIC_KEY in a private-key
  // template ends in CKR_TEMPLATE_INCONSISTENT.
  out = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
  for (CK_ULONG i = 0; i < n; ++i) {
    const CK_ATTRIBUTE& a = t[i];
    if (a.type == CKA_CLASS || a.type == CKA_KEY_TYPE) {
      CK_ULONG v = 0;
      // The value must be exactly one CK_ULONG. A null pointer or any other length is
      // CKR_ATTRIBUTE_VALUE_INVALID, checked before the value is compared.
      if (a.pValue == nullptr || a.ulValueLen != sizeof v) return CKR_ATTRIBUTE_VALUE_INVALID;
      std::memcpy(&v, a.pValue, sizeof v);
      if (v != (a.type == CKA_CLASS ? cls : type)) return CKR_TEMPLATE_INCONSISTENT;
      continue;
    }
    // Other attributes are copied as they stand, so their pValue still points into the caller's
    // memory and must outlive out.
    out.push_back(a);
  }
  return CKR_OK;
}

CK_RV MakeRecord(const CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_CLASS cls, bool version2,
                 std::unique_ptr<obj::CCardObject>& rec) {
  // The key type is fixed to RSA, so a template naming another key type is refused by KeyTemplate
  // as inconsistent.
  CK_KEY_TYPE type = CKK_RSA;
  std::vector<CK_ATTRIBUTE> full;
  if (const CK_RV rv = KeyTemplate(t, n, cls, type, full); rv != CKR_OK) return rv;
  if (const CK_RV rv = obj::RecordFromTemplate(full.data(), static_cast<CK_ULONG>(full.size()), version2, rec);
      rv != CKR_OK) {
    Trace(1, "(error analyzing template 0x%08lx)\n", static_cast<unsigned long>(rv));
    return rv;
  }
  // A key pair allowing CKA_DERIVE is refused even when the record itself was built.
  if (rec->Flag(CKA_DERIVE)) return CKR_TEMPLATE_INCONSISTENT;
  return CKR_OK;
}

// Maps a failed generation.
CK_RV GenerationFailure(long rc) {
  // MapPinResult is given CKR_OK as its fallback, so a nonzero answer means rc was a PIN result
  // and is passed on as mapped. Of the rest, -1117 gives CKR_DEVICE_ERROR and every other code
  // CKR_DEVICE_MEMORY.
  const CK_RV pin = MapPinResult(rc, CKR_OK);
  if (pin != CKR_OK) return pin;
  if (rc == -1117) return CKR_DEVICE_ERROR;
  return CKR_DEVICE_MEMORY;
}

// Waits for a background generation: end() repeated while it still runs
// (each call waits up to two seconds), within a bound.
template <class End>
long AwaitGeneration(End end) {
  // The bound runs from the first call. Once it passes, the last code, still ERR_BUSY, is returned
  // and then treated as a failure.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (;;) {
    const long rc = end();
    if (rc != CObjDefs::ERR_BUSY || std::chrono::steady_clock::now() > limit) return rc;
  }
}

// Generates the pair on the card of the slot; the kernel key's handle.
CK_RV GenerateOnCard(Call& call, const SessionUse& use, bool version2, BYTE usage, DWORD bits,
                     const obj::Value* exponent, DWORD& handle) {
  Units e;
  // An exponent of fewer than 3 bytes, or none, is not sent: a null pointer and length 0 go to the
  // card instead. Each byte becomes one WCHAR.
  if (exponent != nullptr && exponent->size() >= 3) e.assign(exponent->begin(), exponent->end());
  const WCHAR* ep = e.empty() ? nullptr : e.data();
  const long elen = static_cast<long>(e.size());
  const DWORD hSlot = use.slot->boundHandle;
  // Version-2 cards create the key themselves in a begin/end pair. The handle comes back from
  // end_GenerateEx.
  if (version2) {
    CPrivateObjs keys;
    if (const long rc = keys.begin_GenerateEx(hSlot, usage, ep, elen, bits, FALSE); rc != 0)
      return GenerationFailure(rc);
    const long rc = AwaitGeneration([&] { return keys.end_GenerateEx(usage, &handle); });
    return rc == 0 ? CKR_OK : GenerationFailure(rc);
  }
  // Older cards: the first free key object prepared for this use.
  CPrivateObjs find;
  find.put_AID(call.module.aid.data(), static_cast<long>(call.module.aid.size()));
  find.put_SlotHandle(hSlot);
  // Candidates are the key objects of this slot under the module's AID.
  find.put_FindCriteria(CObjsFind::FIND_BY_SLOT | CObjsFind::FIND_BY_AID);
  long index = 0;
  DWORD h = 0;
  // Starts as ERR_NO_OBJ_FOUND, so a search that finds no usable object is mapped from that code.
  long last = CObjDefs::ERR_NO_OBJ_FOUND;
  while (find.Find(&index, &h) == 0) {
    CPrivateObjs k;
    k.put_hHandle(h);
    DWORD state = 0;
    BYTE has = 0;
    BOOL guarded = FALSE;
    // An object whose state, usage or second-PIN guard cannot be read is skipped, not treated as
    // an error.
    if (k.get_State(&state) != 0 || k.get_Usage(&has) != 0 || k.IsSecAuthProtected(&guarded) != 0) continue;
    // Only objects in the new or destroyed state and not guarded by a second PIN are taken.
    if ((state & (CPrivateObjs::STATE_NEW | CPrivateObjs::STATE_DESTROYED)) == 0 || guarded) continue;
    // The object must allow every asked usage bit. For example, usage 3 (sign and decrypt) skips
    // an object with usage 1.
    if ((has & usage) != usage) continue;
    last = k.begin_Generate(usage, ep, elen);
    if (last == 0) last = AwaitGeneration([&] { return k.end_Generate(usage); });
    if (last == 0) {
      handle = h;
      return CKR_OK;
    }
    // Only ERR_STATE moves on to the next candidate. Any other failure ends the search and is
    // mapped.
    if (last != CObjDefs::ERR_STATE) break;
    Trace(2, "Warning for the key STATE %lu\n\n", static_cast<unsigned long>(state));
  }
  return GenerationFailure(last);
}

// Reads one public value of the kernel key.
std::optional<obj::Value> PublicValue(CPrivateObjs& k, bool exponent) {
  long len = 0;
  BSTR bs = nullptr;
  const long rc = exponent ? k.GetPbkExponent(&len, &bs) : k.GetPbkModule(&len, &bs);
  UniqueBstr owned(bs);
  if (rc != 0 || !owned) return std::nullopt;
  // The BSTR is freed by owned on every path. Its wide units are turned back into bytes.
  auto v = WideToSecureBytes(owned.get(), static_cast<long>(SysStringLen(owned.get())));
  if (!v) return std::nullopt;
  while (!v->empty() && v->front() == 0) v->erase(v->begin());
  // A value that was all zeros counts as unreadable.
  if (v->empty()) return std::nullopt;
  return obj::Value(v->begin(), v->end());
}

}  // namespace
}  // namespace vexa::p11

using namespace vexa::p11;  // NOLINT: the entry point below is this file's only user

extern "C" {

VEXA_API CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                 CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                 CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  return Framed("C_GenerateKeyPair", [&](Call& c) -> CK_RV {
    SessionUse use;
    // The session is resolved first, so a bad session handle is reported before bad arguments.
    if (const CK_RV rv = UseSession(c, hSession, use); rv != CKR_OK) return rv;
    // A null template is accepted only with a count of 0.
    if (pMechanism == nullptr || (pPublicKeyTemplate == nullptr && ulPublicKeyAttributeCount > 0) ||
        (pPrivateKeyTemplate == nullptr && ulPrivateKeyAttributeCount > 0) || phPublicKey == nullptr ||
        phPrivateKey == nullptr)
      return CKR_ARGUMENTS_BAD;
    if (pMechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
    // This mechanism takes no parameter.
    if (pMechanism->pParameter != nullptr || pMechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    if (use.slot->login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
    // Both templates pass CheckTemplate before either is traced or parsed.
    for (const auto& [t, n] : {std::pair{pPublicKeyTemplate, ulPublicKeyAttributeCount},
                               std::pair{pPrivateKeyTemplate, ulPrivateKeyAttributeCount}})
      if (const CK_RV rv = obj::CheckTemplate(t, n); rv != CKR_OK) return rv;
    obj::TraceTemplate("Template Public:\n", pPublicKeyTemplate, ulPublicKeyAttributeCount, CKO_PUBLIC_KEY, false);
    obj::TraceTemplate("Template Private:\n", pPrivateKeyTemplate, ulPrivateKeyAttributeCount, CKO_PRIVATE_KEY, true);

    const bool version2 = IsVersion2(c, use.slot->boundHandle);
    std::unique_ptr<obj::CCardObject> pub, priv;
    // The public record is built first, because the key size is read from it.
    if (const CK_RV rv = MakeRecord(pPublicKeyTemplate, ulPublicKeyAttributeCount, CKO_PUBLIC_KEY, version2, pub);
        rv != CKR_OK)
      return rv;
    // The size comes from the public template.
    bool bitsGiven = false;
    // CKA_MODULUS_BITS must appear in the caller's public template itself. Its value is then taken
    // from the record, where an unreadable value becomes 0 and fails the size check.
    for (CK_ULONG i = 0; i < ulPublicKeyAttributeCount; ++i)
      bitsGiven = bitsGiven || pPublicKeyTemplate[i].type == CKA_MODULUS_BITS;
    if (!bitsGiven) return CKR_TEMPLATE_INCOMPLETE;
    const CK_ULONG bits = pub->Ulong(CKA_MODULUS_BITS).value_or(0);
    // Version-2 cards take 512, 768, 1024 or 2048 bits; older cards take only 1024. For example,
    // 4096 ends in CKR_ATTRIBUTE_VALUE_INVALID.
    const bool sizeOk = version2 ? (bits == 512 || bits == 768 || bits == 1024 || bits == 2048) : bits == 1024;
    if (!sizeOk) {
      Trace(1, "modulus bits %lu not offered by this card\n", static_cast<unsigned long>(bits));
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (const CK_RV rv = MakeRecord(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, CKO_PRIVATE_KEY, version2, priv);
        rv != CKR_OK)
      return rv;
    // Without strong security, both halves get these four usages whatever the templates say.
    if (!c.module.strongSecurity.load()) {
      pub->SetFlag(CKA_ENCRYPT, true);
      pub->SetFlag(CKA_VERIFY, true);
      priv->SetFlag(CKA_SIGN, true);
      priv->SetFlag(CKA_DECRYPT, true);
    }
    // Each record must pass the session's access rule and its own consistency check before the
    // card is asked.
    for (obj::CCardObject* r : {pub.get(), priv.get()}) {
      if (const CK_RV rv = obj::AccessRule(*use.slot, *use.session, *r); rv != CKR_OK) return rv;
      if (const CK_RV rv = r->CheckRecord(); rv != CKR_OK) return rv;
    }
    // One identifier for both halves: a half without one takes the other's.
    const obj::Value* pubId = pub->Get(CKA_ID);
    const obj::Value* privId = priv->Get(CKA_ID);
    // For example, an ID only in the private template is copied to the public record. Two IDs
    // given and different are CKR_TEMPLATE_INCONSISTENT.
    if (pubId == nullptr && privId != nullptr)
      pub->Set(CKA_ID, *privId);
    else if (privId == nullptr && pubId != nullptr)
      priv->Set(CKA_ID, *pubId);
    else if (pubId != nullptr && privId != nullptr && *pubId != *privId)
      return CKR_TEMPLATE_INCONSISTENT;

    // Bit 1 means sign and bit 2 means decrypt, from the private record's flags. A key with
    // neither cannot be generated.
    const BYTE usage = static_cast<BYTE>((priv->Flag(CKA_SIGN) ? 1 : 0) | (priv->Flag(CKA_DECRYPT) ? 2 : 0));
    if (usage == 0) {
      Trace(1, "ERROR can't find correct usage!\n");
      return CKR_GENERAL_ERROR;
    }
    DWORD handle = 0;
    // The exponent sent is the one the caller put in the public template, if any.
    if (const CK_RV rv =
            GenerateOnCard(c, use, version2, usage, static_cast<DWORD>(bits), pub->Get(CKA_PUBLIC_EXPONENT), handle);
        rv != CKR_OK)
      return rv;

    // From here a failure destroys the new pair on the card.
    CPrivateObjs key;
    // Binds the new key so its public values can be read.
    key.put_hHandle(handle);
    // Binds the handle again before destroying both halves. A failed destroy is only traced, and
    // the given code is still returned.
    auto undo = [&](CK_RV rv) {
      key.put_hHandle(handle);
      if (const long rc = key.Destroy(CPrivateObjs::DESTROY_PRIVATE | CPrivateObjs::DESTROY_PUBLIC); rc != 0)
        Trace(1, "the generated key pair stays on the card %ld\n", rc);
      return rv;
    };
    const auto modulus = PublicValue(key, false);
    const auto exponent = PublicValue(key, true);
    // Both the modulus and the exponent must be readable, or the new pair is removed from the
    // card.
    if (!modulus || !exponent) return undo(CKR_DEVICE_ERROR);
    // Both records receive the card's modulus and exponent, the local flag, the slot, the
    // directory version and the owning session.
    for (obj::CCardObject* r : {pub.get(), priv.get()}) {
      r->Set(CKA_MODULUS, *modulus);
      r->Set(CKA_PUBLIC_EXPONENT, *exponent);
      r->SetFlag(CKA_LOCAL, true);
      r->slotIndex = use.slot->index;
      r->version2 = version2;
      r->owner = hSession;
    }
    // The cast relies on the private record built from CKO_PRIVATE_KEY with CKK_RSA being of this
    // class.
    static_cast<obj::CCardObjectKeyPrivateRSA*>(priv.get())->generatedHere = true;
    priv->kernelHandle = static_cast<long>(handle);
    // A session (non-token) public key is not tied to the card key. Its kernelHandle of -1 makes
    // CardKeyOperation refuse it.
    pub->kernelHandle = pub->IsToken() ? static_cast<long>(handle) : -1;
    obj::ReadCardDigestInfo(*priv);
    // Only a token public key is written to the card; the private key is always written. Either
    // failure undoes the pair.
    if (pub->IsToken())
      if (obj::WriteIntoCard(c, *pub, false) != CKR_OK) return undo(CKR_DEVICE_MEMORY);
    if (obj::WriteIntoCard(c, *priv, false) != CKR_OK) return undo(CKR_DEVICE_MEMORY);
    *phPublicKey = obj::AddObject(std::move(pub), *use.slot);
    *phPrivateKey = obj::AddObject(std::move(priv), *use.slot);
    Trace(3, "Pbk Key Handle %lu\n", static_cast<unsigned long>(*phPublicKey));
    Trace(3, "Pvk Key Handle %lu\n", static_cast<unsigned long>(*phPrivateKey));
    // Once AddObject runs, the records belong to the slot's store and the handles are already
    // returned. undo is not used after this point.
    use.slot->memoryHandle = 0;
    // A failed directory save gives CKR_DEVICE_ERROR after both handles were written out.
    if (const long rc = SaveDirectoryIfAsked(c, use.slot->boundHandle); rc != 0) {
      Trace(1, "can't save GDO 0x%08lx\n", static_cast<unsigned long>(rc));
      return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
  });
}

VEXA_API CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  return Framed("C_GenerateKey", [&](Call& c) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = UseSession(c, hSession, use); rv != CKR_OK) return rv;
    // A null template is accepted only with a count of 0.
    if (pMechanism == nullptr || (pTemplate == nullptr && ulCount > 0) || phKey == nullptr) return CKR_ARGUMENTS_BAD;
    // Only 3DES keys are generated, and the mechanism takes no parameter.
    if (pMechanism->mechanism != CKM_DES3_KEY_GEN) return CKR_MECHANISM_INVALID;
    if (pMechanism->pParameter != nullptr || pMechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    if (use.slot->login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
    if (const CK_RV rv = obj::CheckTemplate(pTemplate, ulCount); rv != CKR_OK) return rv;
    // The module makes the key value itself, so a caller giving CKA_VALUE or CKA_VALUE_LEN is
    // refused.
    for (CK_ULONG i = 0; i < ulCount; ++i)
      if (pTemplate[i].type == CKA_VALUE || pTemplate[i].type == CKA_VALUE_LEN) return CKR_TEMPLATE_INCONSISTENT;
    // A fresh 3DES value with odd parity, from OpenSSL's private generator.
    vexa::SecureBytes value(24);
    // The 24 bytes come from RAND_priv_bytes. Any failure there ends the call before a record
    // exists.
    if (RAND_priv_bytes(value.data(), static_cast<int>(value.size())) != 1) return CKR_FUNCTION_FAILED;
    // Clears the low bit, then sets it when the other seven bits hold an even count. For example,
    // 0x06 (two bits) becomes 0x07, while 0x03 becomes 0x02 (one bit).
    for (BYTE& b : value) {
      b &= 0xFE;
      b |= static_cast<BYTE>((__builtin_popcount(b) & 1) == 0 ? 1 : 0);
    }
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_DES3;
    std::vector<CK_ATTRIBUTE> full;
    // Class and key type are forced, and the generated value is appended after the caller's
    // attributes.
    if (const CK_RV rv = KeyTemplate(pTemplate, ulCount, cls, type, full); rv != CKR_OK) return rv;
    full.push_back({CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())});
    std::unique_ptr<obj::CCardObject> rec;
    const bool version2 = IsVersion2(c, use.slot->boundHandle);
    if (const CK_RV rv = obj::RecordFromTemplate(full.data(), static_cast<CK_ULONG>(full.size()), version2, rec);
        rv != CKR_OK) {
      Trace(1, "(error analyzing template 0x%08lx)\n", static_cast<unsigned long>(rv));
      return rv;
    }
    if (const CK_RV rv = obj::AccessRule(*use.slot, *use.session, *rec); rv != CKR_OK) return rv;
    // The card keeps 3DES keys for its user only.
    if (!rec->IsToken() || !rec->IsPrivate()) return CKR_ATTRIBUTE_VALUE_INVALID;
    rec->SetFlag(CKA_LOCAL, true);
    rec->owner = hSession;
    // Any failure to create the key on the card is reported as CKR_DEVICE_MEMORY.
    if (const CK_RV rv = obj::CreateOnCard(c, use, *rec); rv != CKR_OK) return CKR_DEVICE_MEMORY;
    *phKey = obj::AddObject(std::move(rec), *use.slot);
    Trace(3, "New object handle %lu\n", static_cast<unsigned long>(*phKey));
    use.slot->memoryHandle = 0;
    if (SaveDirectoryIfAsked(c, use.slot->boundHandle) != 0) return CKR_DEVICE_ERROR;
    return CKR_OK;
  });
}

}  // extern "C"
