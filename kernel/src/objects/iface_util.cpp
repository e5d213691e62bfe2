/*
 * Links the exported object interfaces to the object layer. It turns wide-unit buffers into bytes
 * and bytes or UTF-8 text back into system strings. It checks and evaluates find queries, picks
 * the slot for a create, copies an object's location and reads or changes its attribute store.
 * Object fields are copied under the field lock alone, and system strings are allocated after it
 * is released. Results are kernel status codes, 0 on success.
 */
#include "objects/iface_util.h"

#include "kernel_config.h"
#include "objects/collection.h"
#include "vexa/platform/widebytes.h"

namespace vexa::kernel::objects {

// A length of 0 empties out even when p is null. When the conversion fails, the result is
// ERR_MEMORY and out keeps its old value.
long TakeBytes(const WCHAR* p, long len, Bytes& out) {
  if (len < 0 || (p == nullptr && len > 0)) return CObjDefs::ERR_INVALID_PARAMETER;
  if (len == 0) {
    out.clear();
    return 0;
  }
  auto bytes = vexa::WideToBytes(p, len);
  if (!bytes) return CObjDefs::ERR_MEMORY;
  out = std::move(*bytes);
  return 0;
}

long TakeSecureBytes(const WCHAR* p, long len, SecureBytes& out) {
  if (len < 0 || (p == nullptr && len > 0)) return CObjDefs::ERR_INVALID_PARAMETER;
  if (len == 0) {
    out.clear();
    return 0;
  }
  auto bytes = vexa::WideToSecureBytes(p, len);
  if (!bytes) return CObjDefs::ERR_MEMORY;
  out = std::move(*bytes);
  return 0;
}

// *out is written only on success, so a failure leaves the caller's pointer as it was.
long GiveBytes(std::span<const BYTE> bytes, BSTR* out) {
  if (out == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
  BSTR s = vexa::BytesToBstr(bytes);
  if (s == nullptr) return CObjDefs::ERR_MEMORY;
  *out = s;
  return 0;
}

long GiveText(const std::string& text, BSTR* out) {
  if (out == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
  BSTR s = vexa::Utf8ToBstr(text);
  if (s == nullptr) return CObjDefs::ERR_MEMORY;
  *out = s;
  return 0;
}

// The first test rejects unknown bits: with allowed 0x03, criteria 0x05 fail because bit 0x04 lies
// outside allowed.
long CheckQuery(const FindQuery& q) {
  if (q.criteria == 0 || (q.criteria & ~q.allowed) != 0) return CObjDefs::ERR_INVALID_CRITERIA;
  const DWORD c = q.criteria;
  // A find by handle returns here, so with a nonzero handle the members of the other criteria are
  // not checked.
  if ((c & CObjsFind::FIND_BY_ID) != 0) return q.hHandle != 0 ? 0 : CObjDefs::ERR_INVALID_CRITERIA;
  if ((c & CObjsFind::FIND_BY_AID) && (q.aid == nullptr || q.aid->empty())) return CObjDefs::ERR_INVALID_CRITERIA;
  if ((c & (CObjsFind::FIND_BY_SLOT | CObjsFind::FIND_SESSION_BY_SLOT)) && q.hSlot == 0)
    return CObjDefs::ERR_INVALID_CRITERIA;
  if ((c & CObjsFind::FIND_BY_TYPE) && q.type == 0) return CObjDefs::ERR_INVALID_CRITERIA;
  if ((c & CObjsFind::FIND_BY_LABEL) && (q.label == nullptr || q.label->empty()))
    return CObjDefs::ERR_INVALID_CRITERIA;
  // FIND_BY_USAGE compares the usage of private keys, which this collection
  // does not hold.
  if (c & CObjsFind::FIND_BY_USAGE) return CObjDefs::ERR_INVALID_CRITERIA;
  return 0;
}

bool Matches(DWORD handle, const CObj& o, const FindQuery& q) {
  // onlyType filters before any criterion, and a find by handle then decides on the handle alone.
  if (q.onlyType != 0 && o.Type() != q.onlyType) return false;
  const DWORD c = q.criteria;
  if (c & CObjsFind::FIND_BY_ID) return handle == q.hHandle;
  if ((c & CObjsFind::FIND_BY_SLOT) && !(o.m_bToken && o.m_hS == q.hSlot)) return false;
  if ((c & CObjsFind::FIND_BY_TYPE) && o.Type() != q.type) return false;
  if ((c & CObjsFind::FIND_TOKEN_OBJECTS) && !o.m_bToken) return false;
  // A session object passes FIND_SESSION_BY_SLOT only when it is on that slot and is a certificate
  // or a 3DES key.
  if ((c & CObjsFind::FIND_SESSION_BY_SLOT) &&
      !(!o.m_bToken && o.m_hS == q.hSlot && (o.Type() == TYPE_CERTIFICATE || o.Type() == TYPE_DES3)))
    return false;
  // Without AID or label criteria no field is read, so the field lock is skipped; with them, only
  // token objects can match.
  if ((c & (CObjsFind::FIND_BY_AID | CObjsFind::FIND_BY_LABEL)) == 0) return true;
  if (!o.m_bToken) return false;
  Hold<PlainLock> f(o.m_fields);  // guards the AID and the attributes compared
  if ((c & CObjsFind::FIND_BY_AID) && o.m_AID != *q.aid) return false;
  if (c & CObjsFind::FIND_BY_LABEL) {
    // The key label attribute is used unless FindCertByID() holds, with the key ID attribute as
    // the fallback. An object that has neither never matches.
    const Bytes* label = FindCertByID() ? nullptr : o.m_attrs.Get(kKeyLabel);
    if (label == nullptr) label = o.m_attrs.Get(kKeyId);
    if (label == nullptr || *label != *q.label) return false;
  }
  return true;
}

long FindObjects(const FindQuery& q, long* plIndex, DWORD* phObj) {
  if (plIndex == nullptr || phObj == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
  if (const long r = CheckQuery(q); r != 0) return r;
  return FindNext(Objs(), plIndex, phObj, [&](DWORD h, const CObj& o) { return Matches(h, o, q); });
}

long CreateSlot(ObjectBackend* backend, DWORD interfaceSlot, DWORD hSlot, DWORD& slot) {
  // Example: interface slot 3 with hSlot 0 or 3 gives slot 3, and hSlot 5 gives
  // ERR_INVALID_CRITERIA. When both are 0 the result is ERR_NO_SLOT_FOUND, and so is every
  // CheckSlot failure, including an exchanged card.
  if (interfaceSlot != 0 && hSlot != 0 && hSlot != interfaceSlot) return CObjDefs::ERR_INVALID_CRITERIA;
  slot = interfaceSlot != 0 ? interfaceSlot : hSlot;
  if (slot == 0 || backend == nullptr) return CObjDefs::ERR_NO_SLOT_FOUND;
  return backend->CheckSlot(slot) == 0 ? 0 : CObjDefs::ERR_NO_SLOT_FOUND;
}

ObjectPlace PlaceOf(const CObj& o) {
  Hold<PlainLock> f(o.m_fields);  // guards the location copied
  // All five values are copied under one lock, so the card work done after its release sees one
  // consistent location.
  return ObjectPlace{o.m_hS, o.m_dwSerializer, o.m_AID, o.m_path, o.m_ID};
}

long GetObjAttribute(CObj& o, const WCHAR* pKey, long lKeyLen, long* plValueLen, BSTR* pbsValue) {
  if (plValueLen == nullptr || pbsValue == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
  Bytes key;
  if (const long r = TakeBytes(pKey, lKeyLen, key); r != 0) return r;
  Bytes value;
  {
    Hold<PlainLock> f(o.m_fields);  // guards the attribute store
    const Bytes* v = o.m_attrs.Get(key);
    if (v == nullptr) return CObjDefs::ERR_NO_ATTRIBUTE_FOUND;
    // The value is copied so that GiveBytes allocates outside the field lock.
    value = *v;
  }
  if (const long r = GiveBytes(value, pbsValue); r != 0) return r;
  *plValueLen = static_cast<long>(value.size());
  return 0;
}

long SetObjAttribute(CObj& o, const WCHAR* pKey, long lKeyLen, const WCHAR* pValue, long lValueLen) {
  Bytes key, value;
  if (const long r = TakeBytes(pKey, lKeyLen, key); r != 0) return r;
  if (const long r = TakeBytes(pValue, lValueLen, value); r != 0) return r;
  Hold<PlainLock> f(o.m_fields);  // guards the attribute store
  // Both conversions run before the lock is taken. A Set that returns false becomes
  // ERR_NO_ATTRIBUTE_FOUND.
  return o.m_attrs.Set(key, value) ? 0 : CObjDefs::ERR_NO_ATTRIBUTE_FOUND;
}

long DelObjAttribute(CObj& o, const WCHAR* pKey, long lKeyLen) {
  Bytes key;
  if (const long r = TakeBytes(pKey, lKeyLen, key); r != 0) return r;
  Hold<PlainLock> f(o.m_fields);  // guards the attribute store
  // The outcome of Del is not checked: once the key converts, the call reports 0.
  o.m_attrs.Del(key);
  return 0;
}

long TakeLabel(const WCHAR* p, long len, Bytes& label) {
  // Unlike TakeBytes, a null pointer or a negative length clears the label instead of failing.
  if (p == nullptr || len <= 0) {
    label.clear();
    return 0;
  }
  return TakeBytes(p, len, label);
}

const Bytes& ConfiguredAid() { return vexa::kernel::Config().aid; }

long SlotNameOf(const CObj& o, long* plLen, BSTR* pbsName) {
  if (plLen == nullptr || pbsName == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
  auto backend = Backend();
  if (!backend) return CObjDefs::ERR_NO_SLOT_FOUND;
  std::string name;
  if (const long r = backend->SlotName(o.m_hS, name); r != 0) return r;
  if (const long r = GiveText(name, pbsName); r != 0) return r;
  *plLen = static_cast<long>(SysStringLen(*pbsName));
  return 0;
}

}  // namespace vexa::kernel::objects
