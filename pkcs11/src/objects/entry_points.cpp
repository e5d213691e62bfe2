// The object functions of the module: search, attribute reading and
// changing, creation and deletion, and size.
#include <p11-kit/pkcs11.h>

#include <algorithm>

#include "../login.h"
#include "../module_state.h"
#include "../sessions.h"
#include "attributes.h"
#include "kernel_io.h"
#include "records.h"
#include "store.h"
#include "vexa/platform/export.h"
#include "vexa/platform/trace.h"

namespace vexa::p11::obj {
namespace {

// The record of a handle as the session may see it: a record of the session's
// slot. CKR_OBJECT_HANDLE_INVALID otherwise.
CK_RV Visible(const SessionUse& use, CK_OBJECT_HANDLE h, CCardObject*& out) {
  CCardObject* rec = FindObject(h);
  if (rec == nullptr || rec->slotIndex != use.slot->index) return CKR_OBJECT_HANDLE_INVALID;
  // Listed in the slot as it is now (a record left from before a fork or a
  // slot table rebuilt is not).
  const auto& listed = use.slot->objects;
  if (std::find(listed.begin(), listed.end(), h) == listed.end()) return CKR_OBJECT_HANDLE_INVALID;
  if (rec->IsPrivate() && use.slot->login != LoginState::kUser) return CKR_OBJECT_HANDLE_INVALID;
  out = rec;
  return CKR_OK;
}

// After a token object changed: the card's memory figures are read again, and
// the directory is saved when the configuration or the card asks for it.
CK_RV TokenChanged(Call& call, SlotRecord& slot) {
  slot.memoryHandle = 0;
  if (const long rc = SaveDirectoryIfAsked(call, slot.boundHandle); rc != 0) {
    Trace(1, "can't save GDO 0x%08lx\n", static_cast<unsigned long>(rc));
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

}  // namespace
}  // namespace vexa::p11::obj

using vexa::p11::Call;
using vexa::p11::Framed;
using vexa::p11::SessionUse;
using vexa::p11::UseSession;
namespace obj = vexa::p11::obj;

extern "C" {

VEXA_API CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return Framed("C_FindObjectsInit", [&](Call& c) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = UseSession(c, hSession, use); rv != CKR_OK) return rv;
    if (const CK_RV rv = obj::CheckTemplate(pTemplate, ulCount); rv != CKR_OK) return rv;
    if (use.session->findActive) return CKR_OPERATION_ACTIVE;
    // A search may name a secret value: every value is traced masked.
    obj::TraceTemplate("TEMPLATE in\n", pTemplate, ulCount, static_cast<CK_OBJECT_CLASS>(-1), true);
    if (const CK_RV rv = obj::SyncSlot(c, *use.slot); rv != CKR_OK) return rv;
    std::deque<CK_OBJECT_HANDLE> results;
    for (const CK_OBJECT_HANDLE h : use.slot->objects) {
      const obj::CCardObject* rec = obj::FindObject(h);
      if (rec == nullptr) return CKR_OBJECT_HANDLE_INVALID;
      bool all = true;
      for (CK_ULONG i = 0; i < ulCount && all; ++i) all = rec->Match(pTemplate[i]);
      if (all) results.push_back(h);
    }
    // Active only once the search has its results.
    obj::TheStore().results[hSession] = std::move(results);
    use.session->findActive = true;
    return CKR_OK;
  });
}

VEXA_API CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                             CK_ULONG_PTR pulObjectCount) {
  return Framed("C_FindObjects", [&](Call& c) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = UseSession(c, hSession, use); rv != CKR_OK) return rv;
    if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount > 0)) return CKR_ARGUMENTS_BAD;
    if (!use.session->findActive) return CKR_OPERATION_NOT_INITIALIZED;
    auto& list = obj::TheStore().results[hSession];
    CK_ULONG n = 0;
    while (n < ulMaxObjectCount && !list.empty()) {
      phObject[n++] = list.front();
      list.pop_front();
    }
    *pulObjectCount = n;
    return CKR_OK;
  });
}

VEXA_API CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return Framed("C_FindObjectsFinal", [&](Call& c) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = UseSession(c, hSession, use); rv != CKR_OK) return rv;
    if (!use.session->findActive) return CKR_OPERATION_NOT_INITIALIZED;
    obj::TheStore().results.erase(hSession);
    use.session->findActive = false;
    return CKR_OK;
  });
}

VEXA_API CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount) {
  return Framed("C_GetAttributeValue", [&](Call& c) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = UseSession(c, hSession, use); rv != CKR_OK) return rv;
    obj::CCardObject* rec = nullptr;
    if (const CK_RV rv = obj::Visible(use, hObject, rec); rv != CKR_OK) return rv;
    if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;
    CK_RV first = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      const CK_RV rv = rec->ReadValue(pTemplate[i]);
      if (rv != CKR_OK && first == CKR_OK) first = rv;
    }
    obj::TraceTemplate("TEMPLATE out\n", pTemplate, ulCount, rec->Class(), rec->IsPrivate());
    return first;
  });
}

VEXA_API CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount) {
  return Framed("C_SetAttributeValue", [&](Call& c) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = UseSession(c, hSession, use); rv != CKR_OK) return rv;
    obj::CCardObject* rec = nullptr;
    if (const CK_RV rv = obj::Visible(use, hObject, rec); rv != CKR_OK) return rv;
    if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;
    if (const CK_RV rv = obj::CheckTemplate(pTemplate, ulCount); rv != CKR_OK) return rv;
    obj::TraceTemplate("TEMPLATE in\n", pTemplate, ulCount, rec->Class(), rec->IsPrivate());
    if (const CK_RV rv = obj::AccessRule(*use.slot, *use.session, *rec); rv != CKR_OK) return rv;
    if (!rec->IsModifiable()) return CKR_TEMPLATE_INCONSISTENT;
    auto& owned = obj::TheStore().objects[hObject];
    std::unique_ptr<obj::CCardObject> changed = owned->Clone();
    if (const CK_RV rv = obj::ChangeRecord(changed, pTemplate, ulCount); rv != CKR_OK) return rv;
    // CKA_SECONDARY_AUTH on a guarded card key, with the application's change
    // callback set, changes the key's second PIN, and the rest of the template
    // is applied too: all of it or none. The order makes that hold as far as
    // the card lets it: the rest was checked in memory just above (a bad
    // template asks for no PIN and changes nothing); the PIN change comes next
    // because it is the step the holder can see refused (a wrong old PIN) and
    // cannot be undone without the new PIN; the rest is written last, where
    // only a failing card can stop it.
    if (obj::AsksSecondPinChange(c, *owned, pTemplate, ulCount)) {
      if (const CK_RV rv = obj::ChangeSecondPin(c, use, *owned); rv != CKR_OK) return rv;
      const bool onlyPin = std::all_of(pTemplate, pTemplate + ulCount,
                                       [](const CK_ATTRIBUTE& a) { return a.type == CKA_SECONDARY_AUTH; });
      if (onlyPin) return CKR_OK;  // nothing else to write
    }
    if (changed->IsToken()) {
      Trace(3, "Updating the smartcard\n");
      const bool contents = changed->Kernel() == obj::KernelKind::kData && changed->Get(CKA_VALUE) &&
                            (!owned->Get(CKA_VALUE) || *changed->Get(CKA_VALUE) != *owned->Get(CKA_VALUE));
      if (obj::WriteIntoCard(c, *changed, contents) != CKR_OK) return CKR_DEVICE_MEMORY;
      owned = std::move(changed);
      return obj::TokenChanged(c, *use.slot);
    }
    Trace(3, "session object\n");
    owned = std::move(changed);
    return CKR_OK;
  });
}

VEXA_API CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                              CK_OBJECT_HANDLE_PTR phObject) {
  return Framed("C_CreateObject", [&](Call& c) -> CK_RV {
    if ((pTemplate == nullptr && ulCount > 0) || phObject == nullptr) return CKR_ARGUMENTS_BAD;
    SessionUse use;
    if (const CK_RV rv = UseSession(c, hSession, use); rv != CKR_OK) return rv;
    if (const CK_RV rv = obj::CheckTemplate(pTemplate, ulCount); rv != CKR_OK) return rv;
    obj::TraceTemplate("TEMPLATE in\n", pTemplate, ulCount, static_cast<CK_OBJECT_CLASS>(-1), true);
    std::unique_ptr<obj::CCardObject> rec;
    const bool version2 = vexa::p11::IsVersion2(c, use.slot->boundHandle);
    if (const CK_RV rv = obj::RecordFromTemplate(pTemplate, ulCount, version2, rec); rv != CKR_OK) return rv;
    if (const CK_RV rv = obj::AccessRule(*use.slot, *use.session, *rec); rv != CKR_OK) {
      Trace(1, "can't access\n");
      return rv;
    }
    rec->owner = hSession;
    const bool token = rec->IsToken();
    if (token) {
      if (const CK_RV rv = obj::CreateOnCard(c, use, *rec); rv != CKR_OK) return rv;
    } else {
      Trace(3, "session obj\n");
    }
    const CK_OBJECT_HANDLE h = obj::AddObject(std::move(rec), *use.slot);
    Trace(3, "New object handle %lu\n", static_cast<unsigned long>(h));
    *phObject = h;
    return token ? obj::TokenChanged(c, *use.slot) : CKR_OK;
  });
}

VEXA_API CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return Framed("C_DestroyObject", [&](Call& c) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = UseSession(c, hSession, use); rv != CKR_OK) return rv;
    obj::CCardObject* rec = nullptr;
    if (const CK_RV rv = obj::Visible(use, hObject, rec); rv != CKR_OK) return rv;
    if (rec->IsToken() && !use.session->readWrite) return CKR_SESSION_READ_ONLY;
    if (obj::AccessRule(*use.slot, *use.session, *rec) != CKR_OK) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = CKR_OK;
    if (rec->IsToken() && rec->kernelHandle >= 0) {
      rv = obj::DestroyOnCard(c, use, *rec);
      if (rv == CKR_FUNCTION_FAILED || rv == CKR_OK) {
        const long kernelHandle = rec->kernelHandle;
        const bool privatePart = rec->Kernel() == obj::KernelKind::kPrivateKey;
        obj::RemoveObject(hObject, *use.slot);
        // The card key keeps its public part: its attributes go with the public
        // key's record from now on.
        if (privatePart && rv == CKR_OK)
          for (const CK_OBJECT_HANDLE h : use.slot->objects)
            if (obj::CCardObject* pub = obj::FindObject(h);
                pub != nullptr && pub->Kernel() == obj::KernelKind::kPublicKey && pub->kernelHandle == kernelHandle)
              if (obj::WriteIntoCard(c, *pub, false) != CKR_OK) Trace(1, "public key attributes not rewritten\n");
        const CK_RV saved = obj::TokenChanged(c, *use.slot);
        return rv != CKR_OK ? rv : saved;
      }
      return rv;  // the second PIN was refused: nothing deleted
    }
    obj::RemoveObject(hObject, *use.slot);
    return rv;
  });
}

VEXA_API CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  return Framed("C_GetObjectSize", [&](Call& c) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = UseSession(c, hSession, use); rv != CKR_OK) return rv;
    obj::CCardObject* rec = nullptr;
    if (const CK_RV rv = obj::Visible(use, hObject, rec); rv != CKR_OK) return rv;
    if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
    const auto size = rec->IsToken() && rec->kernelHandle >= 0 ? obj::KernelSize(*rec) : std::nullopt;
    *pulSize = size.value_or(CK_UNAVAILABLE_INFORMATION);
    return CKR_OK;
  });
}

}  // extern "C"
