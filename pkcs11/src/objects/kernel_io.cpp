// Token objects through the engine's object interfaces.
#include "kernel_io.h"

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../kernel_find.h"
#include "../login.h"
#include "store.h"
#include "vexa/pkcs11/vendor.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"

namespace vexa::p11::obj {
namespace {

using Units = std::vector<WCHAR, WipingAllocator<WCHAR>>;

// Each byte is widened to one WCHAR. The engine's calls take values in this form, and the wiping
// allocator clears the copy when it is freed.
Units ToUnits(std::span<const CK_BYTE> v) { return Units(v.begin(), v.end()); }

// The attribute store's key of a type.
struct Key {
  // The store key is the type split into four units, low byte first. CKA_LABEL (3) becomes {3, 0,
  // 0, 0}, and a vendor type keeps all four bytes.
  explicit Key(CK_ATTRIBUTE_TYPE t)
      : units{static_cast<WCHAR>(t & 0xFF), static_cast<WCHAR>((t >> 8) & 0xFF), static_cast<WCHAR>((t >> 16) & 0xFF),
              static_cast<WCHAR>((t >> 24) & 0xFF)} {}
  WCHAR units[4];
};

// A BSTR result of the engine as bytes (wiped containers). Call it with the
// result already in hand (rc first, then bs): never as Bytes(f(&bs), bs).
std::optional<Value> Bytes(long rc, BSTR bs) {
  // The BSTR is taken into ownership before rc is checked, so it is released on the failure path
  // too.
  UniqueBstr owned(bs);
  if (rc != 0) return std::nullopt;
  // The bytes come from the BSTR's own length, not from any length the engine reported. A failed
  // conversion yields nullopt, just as a nonzero rc does.
  auto v = WideToSecureBytes(owned.get(), static_cast<long>(SysStringLen(owned.get())));
  if (!v) return std::nullopt;
  return Value(v->begin(), v->end());
}

// The value stored under type, sized from the store; nullopt when absent.
template <class I>
std::optional<Value> StoreGet(I& i, CK_ATTRIBUTE_TYPE type) {
  Key k(type);
  long len = 0;
  BSTR bs = nullptr;
  // The reported len is not used. Bytes sizes the value from the returned BSTR, and any nonzero
  // rc, an absent entry included, yields nullopt.
  const long rc = i.GetAttribute(k.units, 4, &len, &bs);
  return Bytes(rc, bs);
}

template <class I>
long StoreSet(I& i, CK_ATTRIBUTE_TYPE type, std::span<const CK_BYTE> v) {
  Key k(type);
  const Units u = ToUnits(v);
  return i.SetAttribute(k.units, 4, u.data(), static_cast<long>(u.size()));
}

// Copies type from the store into the record (boundary form) when present.
template <class I>
void FromStore(I& i, CCardObject& rec, CK_ATTRIBUTE_TYPE type) {
  auto v = StoreGet(i, type);
  if (!v) return;
  // A flag is true when its first stored byte is nonzero. A number must be 1 to 4 card bytes, or
  // it is left out of the record. Any other shape is kept byte for byte.
  switch (ShapeOf(type)) {
    case Shape::kFlag:
      if (!v->empty()) rec.SetFlag(type, (*v)[0] != 0);
      break;
    case Shape::kUlong:
      if (const auto n = UlongOfCard(*v)) rec.SetUlong(type, *n);
      break;
    default:
      rec.Set(type, std::move(*v));
  }
}

// Writes one held attribute into the store; empty values are not written.
template <class I>
CK_RV ToStore(I& i, const CCardObject& rec, CK_ATTRIBUTE_TYPE type) {
  const Value* v = rec.Get(type);
  // Absent and empty values are skipped, not written as empty. A value cannot be cleared on the
  // card through this path, and the old entry stays.
  if (v == nullptr || v->empty()) {
    Trace(3, "Il CAMPO e' vuoto; non scrivo sulla carta!\n");
    return CKR_OK;
  }
  Value card = *v;
  // A number is rewritten into the 4-byte card form. A boundary value of the wrong size is written
  // as 0, through value_or. A flag is cut to its first byte.
  if (ShapeOf(type) == Shape::kUlong) card = CardUlong(UlongOf(*v).value_or(0));
  if (ShapeOf(type) == Shape::kFlag) card.resize(1);
  if (const long rc = StoreSet(i, type, card); rc != 0) {
    Trace(1, "Errore in WriteIntoCOM this->_WriteValue return %ld\n", rc);
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

// Returns the kernel handles of one object type on the slot, found by slot and type together.
std::vector<DWORD> TypedHandles(DWORD hSlot, DWORD type) {
  CObjs all;
  all.put_Type(type);
  return KernelHandles(all, hSlot, CObjsFind::FIND_BY_SLOT | CObjsFind::FIND_BY_TYPE);
}

// Only a user login counts. With no login, a public state or an SO login, private objects are
// neither loaded nor kept.
bool LoggedIn(const SlotRecord& slot) { return slot.login == LoginState::kUser; }

void SetUsage(CCardObject& rec, BYTE usage, CK_ATTRIBUTE_TYPE one, CK_ATTRIBUTE_TYPE oneRecover,
              CK_ATTRIBUTE_TYPE two) {
  // The usage byte selects parts. 1 gives the first pair only and 2 the second only. Any other
  // value, 0 and 3 included, sets all three flags. The recover flag always follows the first.
  const bool first = usage != 2, second = usage != 1;
  rec.SetFlag(one, first);
  rec.SetFlag(oneRecover, first);
  rec.SetFlag(two, second);
}

std::unique_ptr<CCardObject> LoadKey(DWORD h, bool privatePart, bool version2) {
  CPrivateObjs k;
  k.put_hHandle(h);
  std::unique_ptr<CCardObject> rec;
  BYTE usage = 0;
  k.get_Usage(&usage);
  // A card private key is always reported as sensitive, never extractable and private. Only the
  // flags read from the store can differ from card to card.
  if (privatePart) {
    rec = std::make_unique<CCardObjectKeyPrivateRSA>();
    FromStore(k, *rec, CKA_SUBJECT);
    SetUsage(*rec, usage, CKA_SIGN, CKA_SIGN_RECOVER, CKA_DECRYPT);
    rec->SetFlag(CKA_EXTRACTABLE, false);
    rec->SetFlag(CKA_ALWAYS_SENSITIVE, true);
    rec->SetFlag(CKA_NEVER_EXTRACTABLE, true);
    rec->SetFlag(CKA_SENSITIVE, true);
    rec->SetFlag(CKA_PRIVATE, true);
    for (CK_ATTRIBUTE_TYPE t : {CKA_ID, CKA_MODIFIABLE, CKA_UNWRAP, CKA_LABEL, CKA_LOCAL}) FromStore(k, *rec, t);
    BOOL guarded = FALSE;
    // CKA_SECONDARY_AUTH is set only when the engine answers. When the query fails, the record has
    // no value for it.
    if (k.IsSecAuthProtected(&guarded) == 0) rec->SetFlag(CKA_SECONDARY_AUTH, guarded != FALSE);
    BOOL automatic = FALSE;
    if (k.IsAutomaticDSI(1, &automatic) == 0) rec->cardDigestInfo = automatic != FALSE;
    long len = 0;
    BSTR bs = nullptr;
    long rc = k.GetPvkModule(&len, &bs);
    // The modulus comes from the private part here and from the public part in the other branch. A
    // failed read leaves the record without CKA_MODULUS.
    if (auto m = Bytes(rc, bs)) rec->Set(CKA_MODULUS, std::move(*m));
  } else {
    rec = std::make_unique<CCardObjectKeyPublicRSA>();
    FromStore(k, *rec, CKA_SUBJECT);
    SetUsage(*rec, usage, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_ENCRYPT);
    DWORD bits = 0;
    // CKA_MODULUS_BITS is set only on a version-2 directory, and only when the engine reports a
    // nonzero size.
    if (version2 && k.get_ModulusBits(&bits) == 0 && bits != 0) rec->SetUlong(CKA_MODULUS_BITS, bits);
    for (CK_ATTRIBUTE_TYPE t : {CKA_ID, CKA_LOCAL, CKA_PRIVATE, CKA_MODIFIABLE, CKA_UNWRAP, CKA_LABEL})
      FromStore(k, *rec, t);
    long len = 0;
    BSTR bs = nullptr;
    long rc = k.GetPbkModule(&len, &bs);
    if (auto m = Bytes(rc, bs)) rec->Set(CKA_MODULUS, std::move(*m));
  }
  long len = 0;
  BSTR bs = nullptr;
  const long rc = k.GetPbkExponent(&len, &bs);
  if (auto e = Bytes(rc, bs)) {
    Value v = std::move(*e);
    while (!v.empty() && v.front() == 0) v.erase(v.begin());
    if (!v.empty()) rec->Set(CKA_PUBLIC_EXPONENT, std::move(v));
  }
  rec->SetUlong(CKA_KEY_TYPE, CKK_RSA);
  rec->SetFlag(CKA_DERIVE, false);
  return rec;
}

std::unique_ptr<CCardObject> LoadCertificate(DWORD h, bool loggedIn) {
  CrtX509 c;
  c.put_hHandle(h);
  auto rec = std::make_unique<CCardObjectCertificate>();
  rec->SetUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  rec->SetFlag(CKA_MODIFIABLE, true);
  for (CK_ATTRIBUTE_TYPE t : {CKA_ID, CKA_LABEL, CKA_PRIVATE, CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER,
                              CKA_CERTIFICATE_CATEGORY, CKA_TRUSTED})
    FromStore(c, *rec, t);
  // A private certificate is dropped before its contents are read, so a logged-out session costs
  // no certificate read.
  if (rec->IsPrivate() && !loggedIn) return nullptr;
  long len = 0;
  BSTR bs = nullptr;
  const long rc = c.Read(&len, &bs);
  auto v = Bytes(rc, bs);
  if (!v) {
    // The certificate is not added to known, so the next SyncSlot finds the handle again and
    // retries the read.
    Trace(1, "certificate read failed %ld\n", rc);  // tried again at the next synchronisation
    return nullptr;
  }
  rec->Set(CKA_VALUE, std::move(*v));
  // A certificate that does not parse is still listed, with its stored fields and its value.
  if (!rec->DeriveFields()) Trace(1, "the certificate on the card does not parse\n");
  return rec;
}

std::unique_ptr<CCardObject> LoadData(DWORD h, bool loggedIn) {
  DataObj d;
  d.put_hHandle(h);
  auto rec = std::make_unique<CCardObjectData>();
  FromStore(d, *rec, CKA_APPLICATION);
  BYTE access = 0;
  d.get_Tipologia(&access);
  // The access byte maps to a pair of flags: 6 is private and modifiable, 5 private only, 3
  // modifiable only, 1 neither. Other values set nothing. The stored CKA_PRIVATE read next
  // overrides this when present, before the visibility check.
  switch (access) {
    case 6: rec->SetFlag(CKA_PRIVATE, true); rec->SetFlag(CKA_MODIFIABLE, true); break;
    case 5: rec->SetFlag(CKA_PRIVATE, true); rec->SetFlag(CKA_MODIFIABLE, false); break;
    case 3: rec->SetFlag(CKA_PRIVATE, false); rec->SetFlag(CKA_MODIFIABLE, true); break;
    case 1: rec->SetFlag(CKA_PRIVATE, false); rec->SetFlag(CKA_MODIFIABLE, false); break;
    default: break;
  }
  FromStore(d, *rec, CKA_PRIVATE);
  if (rec->IsPrivate() && !loggedIn) return nullptr;
  long len = 0;
  BSTR bs = nullptr;
  const long labelRc = d.get_Label(&len, &bs);
  if (auto l = Bytes(labelRc, bs); l && !l->empty()) rec->Set(CKA_LABEL, std::move(*l));
  else FromStore(d, *rec, CKA_LABEL);  // a version-2 directory keeps it among the attributes
  // Bytes took ownership of the label's BSTR, so bs is cleared before being reused as the out
  // parameter of Read.
  bs = nullptr;
  const long rc = d.Read(&len, &bs);
  auto v = Bytes(rc, bs);
  if (!v) {
    // Not listed now; the next synchronisation tries again (a protected file
    // read before the silent login that follows a card's return, say).
    Trace(1, "data object read failed %ld\n", rc);
    return nullptr;
  }
  // An empty data object is still listed, with an empty CKA_VALUE.
  if (v->empty()) Trace(2, "Warning the object has no value!!!\n");
  rec->Set(CKA_VALUE, std::move(*v));
  return rec;
}

// Only the identifier and the label come from the card. The key value is never read, and
// encryption and decryption are always reported as allowed.
std::unique_ptr<CCardObject> LoadDes3(DWORD h) {
  Des3 k;
  k.put_hHandle(h);
  auto rec = std::make_unique<CCardObjectKeySecretDes3>();
  rec->SetFlag(CKA_DECRYPT, true);
  rec->SetFlag(CKA_ENCRYPT, true);
  for (CK_ATTRIBUTE_TYPE t : {CKA_ID, CKA_LABEL}) FromStore(k, *rec, t);
  return rec;
}

// Whether the kernel object of a token record still exists (and still has the
// key part the record stands for).
bool KernelObjectExists(const CCardObject& rec) {
  // Both parts of a key pair share one kernel handle. A record is gone when the handle is invalid,
  // or when its state no longer has the pair bit or the bit of its own part.
  const DWORD h = static_cast<DWORD>(rec.kernelHandle);
  switch (rec.Kernel()) {
    case KernelKind::kPrivateKey:
    case KernelKind::kPublicKey: {
      CPrivateObjs k;
      if (k.IsValidHandle(h) != 0) return false;
      k.put_hHandle(h);
      DWORD state = 0;
      if (k.get_State(&state) != 0) return false;
      const DWORD want = rec.Kernel() == KernelKind::kPrivateKey
                             ? (CPrivateObjs::STATE_KEY_PAIR | CPrivateObjs::STATE_PRIVATE)
                             : (CPrivateObjs::STATE_KEY_PAIR | CPrivateObjs::STATE_PUBLIC);
      return (state & want) != 0;
    }
    default: {
      CObjs all;
      // Certificates, data objects and DES3 keys are checked only for a valid handle, through the
      // generic object interface.
      return all.IsValidHandle(h) == 0;
    }
  }
}

// The record's kernel handle as the engine takes it. Callers check first that kernelHandle is not
// negative, meaning the record is on the card.
DWORD BoundHandle(const CCardObject& rec) { return static_cast<DWORD>(rec.kernelHandle); }

}  // namespace

// The label is first asked for by key. When it is absent or empty, it is asked for again with the
// slot handle set. An empty string means both queries failed, and callers treat that as an error.
std::string SecondPinLabel(CPrivateObjs& k, DWORD hSlot) {
  long len = 0;
  BSTR bs = nullptr;
  long rc = k.get_SecAuthLabel(&len, &bs);
  auto label = Bytes(rc, bs);
  if (!label || label->empty()) {
    k.put_SlotHandle(hSlot);
    bs = nullptr;
    rc = k.get_SecAuthLabelEx(&len, &bs);
    label = Bytes(rc, bs);
  }
  return label ? std::string(label->begin(), label->end()) : std::string();
}

void ReadCardDigestInfo(CCardObject& rec) {
  if (rec.Kernel() != KernelKind::kPrivateKey || rec.kernelHandle < 0) return;
  CPrivateObjs k;
  BOOL automatic = FALSE;
  // A failure to set the handle or to query the engine counts as "no automatic DigestInfo", never
  // as an error.
  if (k.put_hHandle(BoundHandle(rec)) != 0 || k.IsAutomaticDSI(1, &automatic) != 0) automatic = FALSE;
  rec.cardDigestInfo = automatic != FALSE;
}

CK_RV SyncSlot(Call& call, SlotRecord& slot) {
  // The handle of the card the sessions were opened on is used when set. Before that, the slot's
  // own kernel handle is used.
  const DWORD hSlot = slot.boundHandle != 0 ? slot.boundHandle : slot.kernelHandle;
  const bool loggedIn = LoggedIn(slot);
  // 1. Records without a kernel object, and private ones nobody may see.
  std::vector<CK_OBJECT_HANDLE> gone;
  // The key is the pair (kind, kernel handle) because the private and public records of one card
  // key share a handle.
  std::set<std::pair<KernelKind, long>> known;
  for (const CK_OBJECT_HANDLE h : slot.objects) {
    const CCardObject* rec = FindObject(h);
    // A record is dropped when it has no entry, when it is on the card and its kernel object
    // vanished, or when it is private and the user is not logged in. Token records not yet on the
    // card (kernelHandle < 0) stay.
    if (rec == nullptr || (rec->IsToken() && rec->kernelHandle >= 0 && !KernelObjectExists(*rec)) ||
        (rec->IsPrivate() && !loggedIn))
      gone.push_back(h);
    else if (rec->IsToken() && rec->kernelHandle >= 0)
      known.emplace(rec->Kernel(), rec->kernelHandle);
  }
  // Removal happens after the scan, because RemoveObject changes slot.objects, the list the scan
  // iterates.
  for (const CK_OBJECT_HANDLE h : gone) RemoveObject(h, slot);

  // 2. Every kernel object not listed yet.
  const bool version2 = IsVersion2(call, hSlot);
  // Every record loaded here is marked as a token object with the directory's version. A load that
  // returned null, or a private record seen while logged out, is skipped and not added to known.
  auto add = [&](std::unique_ptr<CCardObject> rec, KernelKind kind, DWORD h) {
    if (!rec || (rec->IsPrivate() && !loggedIn)) return;
    rec->kernelHandle = static_cast<long>(h);
    rec->SetFlag(CKA_TOKEN, true);
    rec->version2 = version2;
    known.emplace(kind, static_cast<long>(h));
    AddObject(std::move(rec), slot);
  };
  CPrivateObjs keys;
  const auto keyHandles = KernelHandles(keys, hSlot, CObjsFind::FIND_BY_SLOT);
  for (const bool privatePart : {true, false}) {
    const KernelKind kind = privatePart ? KernelKind::kPrivateKey : KernelKind::kPublicKey;
    // Without a user login, private key parts are not even examined, so only public parts are
    // listed.
    if (privatePart && !loggedIn) continue;
    for (const DWORD h : keyHandles) {
      if (known.count({kind, static_cast<long>(h)})) continue;
      keys.put_hHandle(h);
      DWORD state = 0;
      if (keys.get_State(&state) != 0) continue;
      const DWORD want = privatePart ? (CPrivateObjs::STATE_KEY_PAIR | CPrivateObjs::STATE_PRIVATE)
                                     : (CPrivateObjs::STATE_KEY_PAIR | CPrivateObjs::STATE_PUBLIC);
      // A kernel key is listed as a private record or as a public record when its state has the
      // pair bit or the bit of that part. A full pair gives two records.
      if (state & want) add(LoadKey(h, privatePart, version2), kind, h);
    }
  }
  for (const DWORD h : TypedHandles(hSlot, CObjs::TYPE_CERTIFICATE)) {
    if (known.count({KernelKind::kCertificate, static_cast<long>(h)})) continue;
    CrtX509 c;
    c.put_hHandle(h);
    DWORD state = 0;
    // Only certificates whose state is exactly STATE_ON_CARD are loaded. Entries in other states
    // are skipped.
    if (c.get_State(&state) != 0 || state != CrtX509::STATE_ON_CARD) continue;
    add(LoadCertificate(h, loggedIn), KernelKind::kCertificate, h);
  }
  // Certificates whose category the card does not keep: a user's when a key
  // of the token has its id, an authority's when it is a CA certificate.
  for (const CK_OBJECT_HANDLE h : slot.objects) {
    auto* cert = dynamic_cast<CCardObjectCertificate*>(FindObject(h));
    if (cert == nullptr || !cert->IsToken() || cert->Ulong(CKA_CERTIFICATE_CATEGORY).value_or(0) != 0) continue;
    const Value* id = cert->Get(CKA_ID);
    bool userKey = false;
    for (const CK_OBJECT_HANDLE k : slot.objects) {
      const CCardObject* key = FindObject(k);
      if (key != nullptr && (key->Kernel() == KernelKind::kPublicKey || key->Kernel() == KernelKind::kPrivateKey) &&
          id != nullptr && !id->empty() && key->Get(CKA_ID) != nullptr && *key->Get(CKA_ID) == *id)
        userKey = true;
    }
    if (userKey) cert->SetUlong(CKA_CERTIFICATE_CATEGORY, 1);
    else if (cert->authority) cert->SetUlong(CKA_CERTIFICATE_CATEGORY, 2);
  }
  for (const DWORD h : TypedHandles(hSlot, CObjs::TYPE_DATA)) {
    if (known.count({KernelKind::kData, static_cast<long>(h)})) continue;
    add(LoadData(h, loggedIn), KernelKind::kData, h);
  }
  for (const DWORD h : TypedHandles(hSlot, CObjs::TYPE_DES3)) {
    if (known.count({KernelKind::kDes3, static_cast<long>(h)})) continue;
    Des3 k;
    k.put_hHandle(h);
    DWORD state = 0;
    if (k.get_State(&state) != 0 || !(state & Des3::STATE_ON_CARD)) continue;
    add(LoadDes3(h), KernelKind::kDes3, h);
  }
  // The result is always CKR_OK. An object that fails to load just stays unlisted until a later
  // synchronisation.
  return CKR_OK;
}

namespace {
// Declared ahead because WriteIntoCard replaces a data object through it before the definitions
// below.
CK_RV CreateData(Call& call, DWORD hSlot, CCardObject& rec);
}  // namespace

CK_RV WriteIntoCard(Call& call, CCardObject& rec, bool withContents) {
  // After the new object is made, the record points at it. The old object is then destroyed, and
  // only traced when that fails, in which case the old file stays on the card. withContents is
  // then cleared so the attribute writes below go to the new object.
  if (withContents && rec.Kernel() == KernelKind::kData) {
    // The card does not rewrite a data file: new contents go into a new data
    // object, which replaces the old one once it is on the card.
    const long old = rec.kernelHandle;
    if (rec.slotIndex >= call.module.slots.size()) return CKR_DEVICE_ERROR;
    if (const CK_RV rv = CreateData(call, call.module.slots[rec.slotIndex].boundHandle, rec); rv != CKR_OK) {
      // The record is put back on its old object so a failed replacement leaves it as it was.
      rec.kernelHandle = old;
      return rv;
    }
    DataObj previous;
    previous.put_hHandle(static_cast<DWORD>(old));
    if (const long rc = previous.Destroy(); rc != 0) Trace(1, "the replaced data object stays on the card %ld\n", rc);
    withContents = false;
  }
  const DWORD h = BoundHandle(rec);
  // Writes the listed types in order and stops at the first failure. Entries written before the
  // failure stay in the store unflushed.
  auto each = [&](auto& iface, std::initializer_list<CK_ATTRIBUTE_TYPE> types) -> CK_RV {
    for (const CK_ATTRIBUTE_TYPE t : types)
      if (const CK_RV rv = ToStore(iface, rec, t); rv != CKR_OK) return rv;
    return CKR_OK;
  };
  // A nonzero flush result becomes CKR_DEVICE_ERROR. Only a flush commits what ToStore wrote.
  auto flushed = [](long rc) -> CK_RV {
    if (rc == 0) return CKR_OK;
    Trace(1, "Flush - Errore %ld\n", rc);
    return CKR_DEVICE_ERROR;
  };
  switch (rec.Kernel()) {
    case KernelKind::kData: {
      DataObj d;
      d.put_hHandle(h);
      if (const CK_RV rv = each(d, {CKA_APPLICATION}); rv != CKR_OK) return rv;
      // The label goes both to the data object's own label and, just below, to the attribute
      // store. LoadData reads the first and falls back to the second.
      if (const Value* l = rec.Get(CKA_LABEL); l && !l->empty()) {
        const Units u = ToUnits(*l);
        if (d.put_Label(u.data(), static_cast<long>(u.size())) != 0) return CKR_DEVICE_ERROR;
      }
      if (const CK_RV rv = each(d, {CKA_LABEL, CKA_PRIVATE}); rv != CKR_OK) return rv;
      return flushed(d.Flush());
    }
    case KernelKind::kCertificate: {
      CrtX509 c;
      c.put_hHandle(h);
      if (const CK_RV rv = each(c, {CKA_ID, CKA_LABEL}); rv != CKR_OK) return rv;
      // A certificate's CKA_PRIVATE is written only when it is true, so a stored "false" is never
      // written here.
      if (rec.IsPrivate())
        if (const CK_RV rv = each(c, {CKA_PRIVATE}); rv != CKR_OK) return rv;
      // What differs from the certificate's own fields is kept in the store.
      CCardObjectCertificate derived;
      if (const Value* v = rec.Get(CKA_VALUE)) derived.Set(CKA_VALUE, *v);
      derived.DeriveFields();
      // Only fields that differ from what the certificate value yields are stored. A caller's own
      // subject, issuer or serial number survives a reload, and matching ones cost no store entry.
      for (const CK_ATTRIBUTE_TYPE t : {CKA_SERIAL_NUMBER, CKA_ISSUER, CKA_SUBJECT}) {
        const Value* mine = rec.Get(t);
        const Value* own = derived.Get(t);
        if (mine && (!own || *mine != *own))
          if (const CK_RV rv = ToStore(c, rec, t); rv != CKR_OK) return rv;
      }
      if (rec.Ulong(CKA_CERTIFICATE_CATEGORY).value_or(0) != 0)
        if (const CK_RV rv = each(c, {CKA_CERTIFICATE_CATEGORY}); rv != CKR_OK) return rv;
      return flushed(c.Flush());
    }
    case KernelKind::kPrivateKey:
    case KernelKind::kPublicKey: {
      CPrivateObjs k;
      k.put_hHandle(h);
      const bool priv = rec.Kernel() == KernelKind::kPrivateKey;
      if (const CK_RV rv = each(k, {CKA_SUBJECT, CKA_ID, CKA_LOCAL, CKA_MODIFIABLE, CKA_LABEL}); rv != CKR_OK)
        return rv;
      // CKA_PRIVATE is stored for the public part only. LoadKey always reports the private part as
      // private.
      if (!priv)
        if (const CK_RV rv = each(k, {CKA_PRIVATE}); rv != CKR_OK) return rv;
      (void)ToStore(k, rec, CKA_UNWRAP);  // best effort, as the card may keep no such entry
      // The key's attributes are committed by FlushAttributes, not by Flush as for the other
      // kinds.
      return flushed(k.FlushAttributes());
    }
    case KernelKind::kDes3: {
      Des3 k;
      k.put_hHandle(h);
      if (const CK_RV rv = each(k, {CKA_ID, CKA_LABEL}); rv != CKR_OK) return rv;
      return flushed(k.Flush());
    }
    case KernelKind::kNone: break;
  }
  return CKR_OK;
}

namespace {

CK_RV CreateData(Call& call, DWORD hSlot, CCardObject& rec) {
  DataObj d;
  // The new object is created under the configured card application identifier and on the given
  // slot.
  const auto& aid = call.module.aid;
  d.put_AID(aid.data(), static_cast<long>(aid.size()));
  d.put_SlotHandle(hSlot);
  d.put_FindCriteria(CObjsFind::FIND_BY_SLOT);
  if (const Value* l = rec.Get(CKA_LABEL); l && !l->empty()) {
    const Units u = ToUnits(*l);
    if (d.put_Label(u.data(), static_cast<long>(u.size())) != 0) return CKR_DEVICE_MEMORY;
  }
  const bool priv = rec.IsPrivate(), mod = rec.IsModifiable();
  // The mapping is the inverse of LoadData's: private and modifiable gives 6, private gives 5,
  // modifiable gives 3, neither gives 1.
  d.put_Tipologia(priv ? (mod ? 6 : 5) : (mod ? 3 : 1));
  UniqueBstr pin(Utf8ToBstr("PIN"));
  d.put_SecurityLabel(pin.get());
  const Value* v = rec.Get(CKA_VALUE);
  // A record without CKA_VALUE creates an empty object.
  const Units u = ToUnits(v ? std::span<const CK_BYTE>(*v) : std::span<const CK_BYTE>());
  if (const long rc = d.Create(u.data(), static_cast<long>(u.size())); rc != 0) {
    Trace(1, "error create\n");
    return CKR_DEVICE_MEMORY;
  }
  DWORD h = 0;
  // The record takes the engine's handle of the new object only after a successful Create. On
  // failure its kernel handle is left untouched.
  d.get_hHandle(&h);
  rec.kernelHandle = static_cast<long>(h);
  return CKR_OK;
}

CK_RV CreateCertificate(DWORD hSlot, bool version2, CCardObject& rec) {
  const Value* v = rec.Get(CKA_VALUE);
  const Units u = ToUnits(*v);
  CrtX509 c;
  if (version2) {
    DWORD h = 0;
    if (const long rc = c.Create(u.data(), static_cast<long>(u.size()), hSlot, 3, rec.IsPrivate(), &h); rc != 0) {
      Trace(1, "ICertificateObj->Create error 0x%08lx\n", static_cast<unsigned long>(rc));
      return CKR_DEVICE_ERROR;
    }
    rec.kernelHandle = static_cast<long>(h);
    return CKR_OK;
  }
  // Older directories have a fixed number of certificate entries: take a free one.
  for (const DWORD h : KernelHandles(c, hSlot, CObjsFind::FIND_BY_SLOT)) {
    CrtX509 free;
    free.put_hHandle(h);
    DWORD state = 0;
    if (free.get_State(&state) != 0 || !(state & (CrtX509::STATE_NEW | CrtX509::STATE_DESTROYED))) continue;
    if (const long rc = free.Write(u.data(), static_cast<long>(u.size())); rc != 0) {
      Trace(1, "ICertificateObj->Write error 0x%08lx\n", static_cast<unsigned long>(rc));
      return CKR_DEVICE_MEMORY;
    }
    rec.kernelHandle = static_cast<long>(h);
    return CKR_OK;
  }
  return CKR_DEVICE_MEMORY;
}

// The kernel key of a listed record of the slot with the same CKA_ID whose
// kernel key is in the given state.
std::optional<DWORD> PartnerKey(const SlotRecord& slot, const CCardObject& rec, KernelKind partner, DWORD state) {
  const Value* id = rec.Get(CKA_ID);
  if (id == nullptr) return std::nullopt;
  for (const CK_OBJECT_HANDLE h : slot.objects) {
    const CCardObject* other = FindObject(h);
    if (other == nullptr || other->Kernel() != partner || !other->IsToken() || other->kernelHandle < 0) continue;
    const Value* oid = other->Get(CKA_ID);
    if (oid == nullptr || *oid != *id) continue;
    CPrivateObjs k;
    k.put_hHandle(static_cast<DWORD>(other->kernelHandle));
    DWORD s = 0;
    if (k.get_State(&s) == 0 && s == state) return static_cast<DWORD>(other->kernelHandle);
  }
  return std::nullopt;
}

Units Part(const CCardObject& rec, CK_ATTRIBUTE_TYPE t) {
  const Value* v = rec.Get(t);
  return v ? ToUnits(*v) : Units();
}

CK_RV CreatePublicKey(const SlotRecord& slot, DWORD hSlot, bool version2, CCardObject& rec) {
  const Units n = Part(rec, CKA_MODULUS), e = Part(rec, CKA_PUBLIC_EXPONENT);
  if (n.empty() || e.empty()) return CKR_TEMPLATE_INCONSISTENT;
  CPrivateObjs k;
  DWORD h = 0;
  // With a matching private-only key, the public part is set on that same kernel key. The record
  // takes the partner's handle, not the one SetPbk returns.
  if (const auto partner = PartnerKey(slot, rec, KernelKind::kPrivateKey, CPrivateObjs::STATE_PRIVATE)) {
    k.put_hHandle(*partner);
    k.m_bOnlyPublic = FALSE;
    if (k.SetPbk(n.data(), static_cast<long>(n.size()), e.data(), static_cast<long>(e.size()), &h) != 0) {
      Trace(1, "get pbk handle failure\n");
      return CKR_DEVICE_ERROR;
    }
    rec.kernelHandle = static_cast<long>(*partner);
    return CKR_OK;
  }
  if (!version2) {
    // Older cards: the public key goes into a free key object of the slot.
    for (const DWORD free : KernelHandles(k, hSlot, CObjsFind::FIND_BY_SLOT)) {
      CPrivateObjs target;
      target.put_hHandle(free);
      DWORD state = 0;
      if (target.get_State(&state) != 0 || !(state & (CPrivateObjs::STATE_NEW | CPrivateObjs::STATE_DESTROYED)))
        continue;
      const long rc = target.SetPbk(n.data(), static_cast<long>(n.size()), e.data(), static_cast<long>(e.size()), &h);
      // ERR_STATE from a free entry moves on to the next entry instead of failing.
      if (rc == CSlotsDefs::ERR_STATE) continue;
      if (rc != 0) {
        Trace(1, "SetPbk failed\n");
        return CKR_DEVICE_ERROR;
      }
      rec.kernelHandle = static_cast<long>(free);
      return CKR_OK;
    }
    Trace(1, "find failed\n");
    return CKR_DEVICE_MEMORY;
  }
  k.put_SlotHandle(hSlot);
  // The flag asks for a key holding a public part only. It is cleared right after the call so it
  // does not carry over.
  k.m_bOnlyPublic = TRUE;
  const long rc = k.SetPbk(n.data(), static_cast<long>(n.size()), e.data(), static_cast<long>(e.size()), &h);
  k.m_bOnlyPublic = FALSE;
  // On this path ERR_STATE means the card has no room for a key, hence CKR_DEVICE_MEMORY.
  if (rc == CSlotsDefs::ERR_STATE) {
    Trace(1, "no key available\n");
    return CKR_DEVICE_MEMORY;
  }
  if (rc != 0) {
    Trace(1, "IPrivateObj->GenerateEx FAILED %ld\n", rc);
    return CKR_DEVICE_ERROR;
  }
  rec.kernelHandle = static_cast<long>(h);
  return CKR_OK;
}

CK_RV CreatePrivateKey(Module& m, const SlotRecord& slot, DWORD hSlot, bool version2, CCardObject& rec) {
  // With strong security off, every created private key may both sign and decrypt, whatever the
  // template said.
  if (!m.strongSecurity) {
    rec.SetFlag(CKA_SIGN, true);
    rec.SetFlag(CKA_DECRYPT, true);
  }
  if (!rec.IsPrivate()) return CKR_ATTRIBUTE_VALUE_INVALID;
  const Units n = Part(rec, CKA_MODULUS), d = Part(rec, CKA_PRIVATE_EXPONENT), e = Part(rec, CKA_PUBLIC_EXPONENT);
  const Units p = Part(rec, CKA_PRIME_1), q = Part(rec, CKA_PRIME_2), dp = Part(rec, CKA_EXPONENT_1),
              dq = Part(rec, CKA_EXPONENT_2), qi = Part(rec, CKA_COEFFICIENT);
  if (n.empty() || d.empty() || e.empty()) return CKR_TEMPLATE_INCONSISTENT;
  // A modulus of 129 bytes or more, longer than 1024 bits, needs all five CRT parts. The ...Rsa2
  // calls build the key from those parts and take no private exponent.
  const bool big = n.size() >= 129;
  if (big && (p.empty() || q.empty() || dp.empty() || dq.empty() || qi.empty())) {
    Trace(1, "not enough values to create a privare key\n");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  auto L = [](const Units& u) { return static_cast<long>(u.size()); };
  CPrivateObjs k;
  if (const auto partner = PartnerKey(slot, rec, KernelKind::kPublicKey, CPrivateObjs::STATE_PUBLIC)) {
    k.put_hHandle(*partner);
    const long rc = big ? k.SetPvkRsa2(n.data(), L(n), e.data(), L(e), p.data(), L(p), q.data(), L(q), dp.data(),
                                       L(dp), dq.data(), L(dq), qi.data(), L(qi))
                        : k.SetPvk(n.data(), L(n), d.data(), L(d), e.data(), L(e));
    if (rc != 0) {
      Trace(1, "error creating new private key 0x%08lx\n", static_cast<unsigned long>(rc));
      return CKR_DEVICE_ERROR;
    }
    rec.kernelHandle = static_cast<long>(*partner);
    return CKR_OK;
  }
  // Sign counts 1 and decrypt counts 2: sign only gives 1, both give 3. With neither flag set the
  // usage is 0.
  const BYTE usage = static_cast<BYTE>((rec.Flag(CKA_SIGN) ? 1 : 0) | (rec.Flag(CKA_DECRYPT) ? 2 : 0));
  if (!version2) {
    // Older cards: a free key object of the slot whose usage fits the request.
    for (const DWORD free : KernelHandles(k, hSlot, CObjsFind::FIND_BY_SLOT)) {
      CPrivateObjs target;
      target.put_hHandle(free);
      DWORD state = 0;
      BYTE has = 0;
      if (target.get_State(&state) != 0 || !(state == CPrivateObjs::STATE_NEW || state == CPrivateObjs::STATE_DESTROYED))
        continue;
      if (target.get_Usage(&has) != 0) continue;
      // A free entry fits when its usage has the needed bit. A request for both needs exactly 3,
      // and usage 0 fits no entry. On this path the key is always set from the private exponent,
      // the CRT parts unused.
      const bool fits = usage == 1 ? (has & 1) != 0 : usage == 2 ? (has & 2) != 0 : usage == 3 ? has == 3 : false;
      if (!fits) continue;
      // A deleted key's entry holds no key object to fill: the engine makes a
      // new key and gives it a free place of the directory (a deleted entry
      // is one). A never-used entry is filled as it is.
      DWORD made = free;
      const long rc = state == CPrivateObjs::STATE_DESTROYED
                          ? k.SetPvkEx(hSlot, usage, n.data(), L(n), d.data(), L(d), e.data(), L(e), &made)
                          : target.SetPvk(n.data(), L(n), d.data(), L(d), e.data(), L(e));
      // ERR_STATE skips to the next free entry. Any other failure ends the creation.
      if (rc == CSlotsDefs::ERR_STATE) continue;
      if (rc != 0) {
        Trace(1, "SetPvk fallita errore! \n");
        return CKR_DEVICE_ERROR;
      }
      rec.kernelHandle = static_cast<long>(made);
      return CKR_OK;
    }
    Trace(1, "Find fallita errore! \n");
    return CKR_DEVICE_MEMORY;
  }
  DWORD h = 0;
  const long rc = big ? k.SetPvkExRsa2(hSlot, usage, n.data(), L(n), e.data(), L(e), p.data(), L(p), q.data(), L(q),
                                       dp.data(), L(dp), dq.data(), L(dq), qi.data(), L(qi), &h)
                      : k.SetPvkEx(hSlot, usage, n.data(), L(n), d.data(), L(d), e.data(), L(e), &h);
  if (rc != 0) {
    Trace(1, "error creating new private key 0x%08lx\n", static_cast<unsigned long>(rc));
    return CKR_DEVICE_ERROR;
  }
  rec.kernelHandle = static_cast<long>(h);
  return CKR_OK;
}

CK_RV CreateDes3(DWORD hSlot, bool version2, CCardObject& rec) {
  // DES3 keys can be created only on a version-2 directory. Elsewhere the result is
  // CKR_DEVICE_MEMORY.
  if (!version2) return CKR_DEVICE_MEMORY;
  const Units v = Part(rec, CKA_VALUE);
  Des3 k;
  DWORD h = 0;
  if (const long rc = k.Create(v.data(), static_cast<long>(v.size()), hSlot, 3, TRUE, &h); rc != 0) {
    Trace(1, "pDes3Key->Create error 0x%08lx\n", static_cast<unsigned long>(rc));
    return CKR_DEVICE_ERROR;
  }
  rec.kernelHandle = static_cast<long>(h);
  return CKR_OK;
}

}  // namespace

CK_RV CreateOnCard(Call& call, const SessionUse& use, CCardObject& rec) {
  const DWORD hSlot = use.slot->boundHandle;
  // The directory version comes from the record, as RecordFromTemplate set it, not from a new
  // query of the card.
  const bool version2 = rec.version2;
  CK_RV rv = CKR_OK;
  bool contentsWritten = true;
  switch (rec.Kernel()) {
    case KernelKind::kData: rv = CreateData(call, hSlot, rec); break;
    case KernelKind::kCertificate: rv = CreateCertificate(hSlot, version2, rec); break;
    case KernelKind::kPublicKey: rv = CreatePublicKey(*use.slot, hSlot, version2, rec); break;
    case KernelKind::kPrivateKey: rv = CreatePrivateKey(call.module, *use.slot, hSlot, version2, rec); break;
    case KernelKind::kDes3: rv = CreateDes3(hSlot, version2, rec); break;
    case KernelKind::kNone: return CKR_OK;  // held in memory only
  }
  if (rv != CKR_OK) return rv;
  // The card holds the key material now: the record keeps none of it.
  for (const CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                    CKA_COEFFICIENT})
    rec.Erase(t);
  // For DES3 the key value itself goes, so neither C_GetAttributeValue nor the trace can find it
  // in memory afterwards.
  if (rec.Kernel() == KernelKind::kDes3) rec.Erase(CKA_VALUE);
  Trace(3, "the object must be written on the card\n");
  // contentsWritten stays true, so WriteIntoCard writes only attributes and never replaces the
  // data object just created.
  if (const CK_RV wrv = WriteIntoCard(call, rec, !contentsWritten); wrv != CKR_OK) {
    // Nothing is kept of a failed creation: the new card part goes again.
    if (DestroyOnCard(call, use, rec) != CKR_OK) Trace(1, "the half-made card object stays\n");
    // A negative kernel handle marks the record as not on the card, so nothing later acts on the
    // destroyed object.
    rec.kernelHandle = -1;
    return wrv;
  }
  return CKR_OK;
}

CK_RV DestroyOnCard(Call& call, const SessionUse& use, const CCardObject& rec) {
  const DWORD h = BoundHandle(rec);
  long rc = 0;
  switch (rec.Kernel()) {
    case KernelKind::kCertificate: {
      CrtX509 c;
      c.put_hHandle(h);
      rc = c.Destroy();
      break;
    }
    case KernelKind::kData: {
      DataObj d;
      d.put_hHandle(h);
      rc = d.Destroy();
      break;
    }
    case KernelKind::kDes3: {
      Des3 d;
      d.put_hHandle(h);
      rc = d.Destroy();
      break;
    }
    case KernelKind::kPrivateKey:
    case KernelKind::kPublicKey: {
      CPrivateObjs k;
      k.put_hHandle(h);
      const bool priv = rec.Kernel() == KernelKind::kPrivateKey;
      BOOL guarded = FALSE;
      // A key guarded by a second PIN is deleted only after the secondary authentication under its
      // label succeeds. When that is refused, its result is returned and nothing is deleted.
      if (priv && k.IsSecAuthProtected(&guarded) == 0 && guarded) {
        const std::string text = SecondPinLabel(k, use.slot->boundHandle);
        const CK_RV rv = text.empty() ? CKR_GENERAL_ERROR : Make_Secondary_Auth(call, use, text.c_str());
        if (rv != CKR_OK) return rv;
        // The key handle is set again because the label lookup may have put the slot handle on k.
        k.put_hHandle(h);
      }
      // Only the part the record stands for is destroyed. The other part of the pair stays on the
      // card.
      rc = k.Destroy(priv ? CPrivateObjs::DESTROY_PRIVATE : CPrivateObjs::DESTROY_PUBLIC);
      break;
    }
    case KernelKind::kNone: return CKR_OK;
  }
  if (rc != 0) {
    Trace(1, "the card object was not deleted %ld\n", rc);
    // Every engine failure maps to CKR_FUNCTION_FAILED, which C_DestroyObject treats like success:
    // the record goes from the list.
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

bool AsksSecondPinChange(const Call& call, const CCardObject& rec, const CK_ATTRIBUTE* t, CK_ULONG n) {
  // All of these must hold: the change callback is set, the record is a token private key on the
  // card whose CKA_SECONDARY_AUTH is true, and the template names CKA_SECONDARY_AUTH. The value
  // given for that attribute is never looked at.
  if (call.module.callbacks[1].load() == nullptr) return false;
  if (rec.Kernel() != KernelKind::kPrivateKey || !rec.IsToken() || rec.kernelHandle < 0 ||
      !rec.Flag(CKA_SECONDARY_AUTH))
    return false;
  for (CK_ULONG i = 0; i < n; ++i)
    if (t[i].type == CKA_SECONDARY_AUTH) return true;
  return false;
}

CK_RV ChangeSecondPin(Call& call, const SessionUse& use, const CCardObject& rec) {
  // The application registered a change callback with the generic callback
  // type (C_SetCallBack's parameter): back to the type it was made with
  // (through the generic function pointer type, the way to say it is meant).
  const auto give = reinterpret_cast<CK_VEXA_CHANGE_CALLBACK>(
      reinterpret_cast<void (*)()>(call.module.callbacks[1].load()));
  if (give == nullptr) return CKR_GENERAL_ERROR;
  constexpr CK_ULONG kBuffer = CK_VEXA_SECOND_PIN_BUFFER;
  // Both PINs only ever in wiping buffers, allocated once at full size.
  SecureBytes oldPin(kBuffer, 0), newPin(kBuffer, 0);
  CK_ULONG oldLen = kBuffer, newLen = kBuffer;
  int r = -1;
  try {
    // The callback gets two zeroed buffers of full size and their lengths, and may lower the
    // lengths. An exception thrown through it is caught and treated as a refusal.
    r = give(reinterpret_cast<char*>(oldPin.data()), &oldLen, reinterpret_cast<char*>(newPin.data()), &newLen);
  } catch (...) {
    r = -1;
  }
  if (r != 0 || oldLen > kBuffer || newLen > kBuffer) {
    Trace(1, "no second PIN from the application\n");
    return CKR_GENERAL_ERROR;
  }
  const auto text = [](const SecureBytes& b, CK_ULONG len) {
    const auto* p = reinterpret_cast<const char*>(b.data());
    // The PIN ends at the first NUL within the reported length. A length of 8 over "1234" followed
    // by NUL gives 4 bytes.
    return std::span<const BYTE>(b.data(), strnlen(p, len));
  };
  const std::span<const BYTE> oldText = text(oldPin, oldLen), newText = text(newPin, newLen);
  if (oldText.empty() || newText.empty()) {
    Trace(1, "no second PIN from the application\n");
    return CKR_GENERAL_ERROR;
  }
  const DWORD hSlot = use.slot->boundHandle;
  CPrivateObjs k;
  k.put_hHandle(BoundHandle(rec));
  const std::string label = SecondPinLabel(k, hSlot);
  CSecurityObjs so;
  // The PIN object is found by the key's second-PIN label. A missing label or object gives
  // CKR_PIN_INVALID before any card command.
  if (label.empty() || !FindPinObject(call, so, hSlot, label.c_str())) return CKR_PIN_INVALID;
  UniqueBstr oldBstr(BytesToBstr(oldText)), newBstr(BytesToBstr(newText));
  if (!oldBstr || !newBstr) return CKR_HOST_MEMORY;
  // The old PIN is verified first, so a wrong old PIN changes nothing. Its status goes to
  // MapPinResult, with CKR_PIN_INCORRECT as the fallback.
  if (const long rc = so.Verify(oldBstr.get()); rc != 0) {
    Trace(1, "Login FAILED %ld\n", rc);
    return MapPinResult(rc, CKR_PIN_INCORRECT);
  }
  const long rc = so.Change(newBstr.get());
  // The engine keeps the second PIN it verified for the keys it guards: that
  // is the old one now, or a PIN in doubt after a refused change.
  CSecurityObjs::ForgetSecAuthPin(hSlot);
  if (rc != 0) {
    Trace(1, "error changing(%ld)\n", rc);
    return CKR_PIN_INVALID;
  }
  return CKR_OK;
}

std::optional<CK_ULONG> KernelSize(const CCardObject& rec) {
  const DWORD h = BoundHandle(rec);
  long size = 0;
  // rc starts at -1, so a record with no kernel kind gives nullopt. So does a negative size from
  // the engine.
  long rc = -1;
  switch (rec.Kernel()) {
    case KernelKind::kCertificate: { CrtX509 c; c.put_hHandle(h); rc = c.get_Size(&size); break; }
    case KernelKind::kData: { DataObj d; d.put_hHandle(h); rc = d.get_Size(&size); break; }
    case KernelKind::kDes3: { Des3 d; d.put_hHandle(h); rc = d.get_Size(&size); break; }
    case KernelKind::kPrivateKey:
    case KernelKind::kPublicKey: { CPrivateObjs k; k.put_hHandle(h); rc = k.get_Size(&size); break; }
    case KernelKind::kNone: break;
  }
  if (rc != 0 || size < 0) return std::nullopt;
  return static_cast<CK_ULONG>(size);
}

}  // namespace vexa::p11::obj
