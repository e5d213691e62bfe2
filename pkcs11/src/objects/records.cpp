// The object records: defaults, the attributes each class takes and answers,
// value checks, and matching.
#include "records.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "vexa/crypto/cert_fields.h"
#include "vexa/platform/trace.h"

namespace vexa::p11::obj {
namespace {

using R = Rule;
constexpr Change Y = Change::kYes, N = Change::kRefused, I = Change::kIgnored, X = Change::kNever;

// The rules every record has, and the only rules of a vendor-defined record. The CCardObject
// constructor gives each of these five attributes a default, so none is ever absent.
constexpr Rule kCommon[] = {{CKA_CLASS, N}, {CKA_TOKEN, N}, {CKA_PRIVATE, N}, {CKA_MODIFIABLE, N}, {CKA_LABEL, Y}};
constexpr Rule kData[] = {{CKA_APPLICATION, Y}, {CKA_VALUE, Y}};
// A certificate's content and subject are fixed once created. Issuer, serial number, ID and
// category may change; CKA_TRUSTED defaults to false and stays as created.
constexpr Rule kCert[] = {{CKA_CERTIFICATE_TYPE, N}, {CKA_VALUE, N}, {CKA_SUBJECT, N}, {CKA_ISSUER, Y},
                          {CKA_SERIAL_NUMBER, Y}, {CKA_ID, Y}, {CKA_CERTIFICATE_CATEGORY, Y}, {CKA_TRUSTED, N}};
// CKA_ALLOWED_MECHANISMS is never held: Answer computes it from the key's class, type and use
// flags.
constexpr Rule kKey[] = {{CKA_KEY_TYPE, Y}, {CKA_ID, Y},    {CKA_DERIVE, N}, {CKA_START_DATE, Y},
                         {CKA_END_DATE, Y}, {CKA_LOCAL, Y}, {CKA_ALLOWED_MECHANISMS, X}};
// A change of CKA_SUBJECT on a private key passes the value check and then keeps the held subject.
// CKA_ALWAYS_AUTHENTICATE is derived from CKA_SECONDARY_AUTH.
constexpr Rule kPrivate[] = {{CKA_SUBJECT, I},           {CKA_DECRYPT, N},          {CKA_SIGN, N},
                             {CKA_SIGN_RECOVER, N},      {CKA_UNWRAP, N},           {CKA_SENSITIVE, Y},
                             {CKA_EXTRACTABLE, Y},       {CKA_ALWAYS_SENSITIVE, Y}, {CKA_NEVER_EXTRACTABLE, Y},
                             {CKA_SECONDARY_AUTH, Y},    {CKA_AUTH_PIN_FLAGS, X},   {CKA_ALWAYS_AUTHENTICATE, X}};
// The CRT parts are accepted at creation but are answered as sensitive. Modulus bits and public
// key info are computed from the held modulus and exponent.
constexpr Rule kPrivateRsa[] = {{CKA_MODULUS, Y},   {CKA_PUBLIC_EXPONENT, Y}, {CKA_PRIVATE_EXPONENT, Y},
                                {CKA_PRIME_1, Y},   {CKA_PRIME_2, Y},         {CKA_EXPONENT_1, Y},
                                {CKA_EXPONENT_2, Y}, {CKA_COEFFICIENT, Y},    {CKA_MODULUS_BITS, X},
                                {CKA_PUBLIC_KEY_INFO, X}};
constexpr Rule kPublic[] = {{CKA_SUBJECT, I}, {CKA_ENCRYPT, Y}, {CKA_VERIFY, Y}, {CKA_VERIFY_RECOVER, Y},
                            {CKA_WRAP, Y}};
// Unlike a private key, a public key takes CKA_MODULUS_BITS. CheckValue bounds it, and once a
// modulus is held, Answer reports the bits of the modulus instead.
constexpr Rule kPublicRsa[] = {{CKA_MODULUS, Y}, {CKA_MODULUS_BITS, Y}, {CKA_PUBLIC_EXPONENT, Y},
                               {CKA_PUBLIC_KEY_INFO, X}};
// CKA_VALUE_LEN is derived from the held CKA_VALUE, so a template cannot set it.
constexpr Rule kSecret[] = {{CKA_VALUE, N},     {CKA_DECRYPT, N},     {CKA_UNWRAP, N},
                            {CKA_SIGN, N},      {CKA_SENSITIVE, Y},   {CKA_ENCRYPT, Y},
                            {CKA_WRAP, Y},      {CKA_VERIFY, Y},      {CKA_EXTRACTABLE, Y},
                            {CKA_NEVER_EXTRACTABLE, Y}, {CKA_ALWAYS_SENSITIVE, Y}, {CKA_VALUE_LEN, X}};

// A class's whole rule list: its own rules first (they win), then its ancestors'.
template <std::size_t... Ns>
std::vector<Rule> Join(const Rule (&... parts)[Ns]) {
  // The fold expression inserts the parts in argument order. FindRule stops at the first type that
  // matches, so an earlier part decides.
  std::vector<Rule> out;
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}

// Only the private components are listed. Modulus and public exponent stay readable, and Match can
// never compare these types because Answer refuses them.
bool IsCryptoType(CK_ATTRIBUTE_TYPE t) {
  return t == CKA_PRIVATE_EXPONENT || t == CKA_PRIME_1 || t == CKA_PRIME_2 || t == CKA_EXPONENT_1 ||
         t == CKA_EXPONENT_2 || t == CKA_COEFFICIENT;
}

// Leading zero bytes off a big-endian number.
void StripZeros(Value& v) {
  // An all-zero value becomes empty, and every caller refuses an empty result.
  const auto first = std::find_if(v.begin(), v.end(), [](CK_BYTE b) { return b != 0; });
  v.erase(v.begin(), first);
}

// A modulus as taken: leading zero bytes stripped; a length one over a key
// size (65, 129, 257 bytes) with a non-zero first byte is no modulus.
CK_RV CheckModulus(Value& v) {
  const std::size_t n = v.size();
  // The raw first byte is checked before stripping. A 129-byte value starting 0x00 is a 1024-bit
  // modulus with a sign byte and is stripped to 128 bytes. A 129-byte value starting 0x01 would be
  // 1032 bits and is refused. Other lengths are only stripped.
  if ((n == 65 || n == 129 || n == 257) && v[0] != 0) {
    Trace(1, "modulus of %zu bytes with a non-zero first byte\n", n);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  StripZeros(v);
  if (v.empty()) return CKR_ATTRIBUTE_VALUE_INVALID;
  return CKR_OK;
}

// A public exponent: 1 to 8 significant bytes, leading zeros stripped.
CK_RV CheckExponent(Value& v) {
  // Example: {0x00,0x01,0x00,0x01} is stripped to the 3 bytes {0x01,0x00,0x01} and accepted. Nine
  // significant bytes are refused, and so is an all-zero exponent.
  StripZeros(v);
  if (v.empty() || v.size() > 8) {
    Trace(1, "public exponent of %zu significant bytes refused\n", v.size());
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return CKR_OK;
}

// The bit count is the length times 8, minus the zero bits leading the first byte. Example: 128
// bytes starting 0xC3 give 1024, and starting 0x7F give 1023. The bits > 0 guard ends the loop
// when the first byte is zero, because shifting zero never sets the top bit.
CK_ULONG BitsOf(const Value& modulus) {
  if (modulus.empty()) return 0;
  CK_ULONG bits = static_cast<CK_ULONG>(modulus.size()) * 8;
  for (CK_BYTE b = modulus[0]; (b & 0x80) == 0 && bits > 0; b = static_cast<CK_BYTE>(b << 1)) --bits;
  return bits;
}

// The key sizes a version-2 directory accepts, in bits. Public RSA CheckValue applies them to both
// the modulus and CKA_MODULUS_BITS.
bool KeySizeOk(CK_ULONG bits) { return bits == 512 || bits == 768 || bits == 1024 || bits == 2048; }

// The RSA mechanisms of each kind, in the order of the module's mechanism list.
constexpr CK_MECHANISM_TYPE kPkcs1Signatures[] = {CKM_RSA_PKCS,        CKM_SHA1_RSA_PKCS,   CKM_SHA224_RSA_PKCS,
                                                  CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};
// A private key may sign with these only when SignsThroughCardPaddingOnly is false. A public key
// may always verify with them.
constexpr CK_MECHANISM_TYPE kRawAndPssSignatures[] = {
    CKM_RSA_X_509,          CKM_RSA_PKCS_PSS,        CKM_SHA1_RSA_PKCS_PSS,   CKM_SHA224_RSA_PKCS_PSS,
    CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS};
// These lists overlap: CKM_RSA_PKCS serves signing, ciphers, recovery and wrapping.
constexpr CK_MECHANISM_TYPE kCiphers[] = {CKM_RSA_PKCS, CKM_RSA_X_509, CKM_RSA_PKCS_OAEP};
constexpr CK_MECHANISM_TYPE kRecoveries[] = {CKM_RSA_PKCS, CKM_RSA_X_509};
constexpr CK_MECHANISM_TYPE kKeyWrapping[] = {CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP};
// Every RSA mechanism a key can allow, in the module's list order.
constexpr CK_MECHANISM_TYPE kAllRsa[] = {
    CKM_RSA_PKCS,           CKM_RSA_X_509,           CKM_RSA_PKCS_OAEP,       CKM_RSA_PKCS_PSS,
    CKM_SHA1_RSA_PKCS,      CKM_SHA224_RSA_PKCS,     CKM_SHA256_RSA_PKCS,     CKM_SHA384_RSA_PKCS,
    CKM_SHA512_RSA_PKCS,    CKM_SHA1_RSA_PKCS_PSS,   CKM_SHA224_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS,
    CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS};

template <std::size_t N>
bool In(const CK_MECHANISM_TYPE (&list)[N], CK_MECHANISM_TYPE t) {
  return std::find(std::begin(list), std::end(list), t) != std::end(list);
}

}  // namespace

// ---- the mechanisms a key allows ----

bool SignsThroughCardPaddingOnly(const CCardObject& key) {
  // Example: a freshly created private RSA key has cardDigestInfo false, CKA_SECONDARY_AUTH false
  // and CKA_DECRYPT true, so this returns false and raw and PSS signing stay open. Clearing
  // CKA_DECRYPT alone turns it true.
  return key.cardDigestInfo || key.Flag(CKA_SECONDARY_AUTH) || !key.Flag(CKA_DECRYPT);
}

bool AllowsMechanism(const CCardObject& key, KeyUse use, CK_MECHANISM_TYPE t) {
  // A record without CKA_KEY_TYPE (data, certificate) yields nullopt, which is unequal to CKK_RSA.
  // Such records allow nothing, and so do DES3 and generic secret keys.
  if (key.Ulong(CKA_KEY_TYPE) != CKK_RSA) return false;
  const bool priv = key.Class() == CKO_PRIVATE_KEY, pub = key.Class() == CKO_PUBLIC_KEY;
  switch (use) {
    case KeyUse::kSign:
      // Example: a private key with CKA_SIGN set and cardDigestInfo true allows
      // CKM_SHA256_RSA_PKCS but not CKM_RSA_PKCS_PSS or CKM_RSA_X_509.
      if (!priv || !key.Flag(CKA_SIGN)) return false;
      return In(kPkcs1Signatures, t) || (!SignsThroughCardPaddingOnly(key) && In(kRawAndPssSignatures, t));
    case KeyUse::kDecrypt:
      return priv && key.Flag(CKA_DECRYPT) && In(kCiphers, t);
    case KeyUse::kUnwrap:
      // Unwrapping also requires CKA_DECRYPT, so clearing CKA_DECRYPT turns unwrapping off as
      // well.
      return priv && key.Flag(CKA_UNWRAP) && key.Flag(CKA_DECRYPT) && In(kKeyWrapping, t);
    case KeyUse::kVerify:
      // Verification is not limited by card padding, so a public key with CKA_VERIFY set allows
      // all thirteen signature mechanisms.
      return pub && key.Flag(CKA_VERIFY) && (In(kPkcs1Signatures, t) || In(kRawAndPssSignatures, t));
    case KeyUse::kVerifyRecover:
      return pub && key.Flag(CKA_VERIFY_RECOVER) && In(kRecoveries, t);
    case KeyUse::kEncrypt:
      return pub && key.Flag(CKA_ENCRYPT) && In(kCiphers, t);
    case KeyUse::kWrap:
      return pub && key.Flag(CKA_WRAP) && In(kKeyWrapping, t);
  }
  // Reached only for a KeyUse value outside the listed enumerators.
  return false;
}

std::vector<CK_MECHANISM_TYPE> AllowedMechanisms(const CCardObject& key) {
  std::vector<CK_MECHANISM_TYPE> out;
  // The outer loop over kAllRsa keeps the module's order. The break after the first use that
  // allows t keeps each mechanism once, even when several uses allow it. Example: a private key
  // whose CKA_DECRYPT is false gets six entries, CKM_RSA_PKCS and then the five SHA PKCS #1
  // signatures, because the sign use is limited to PKCS #1 and the decrypt and unwrap uses are
  // closed.
  for (const CK_MECHANISM_TYPE t : kAllRsa)
    for (const KeyUse use : {KeyUse::kSign, KeyUse::kDecrypt, KeyUse::kUnwrap, KeyUse::kVerify,
                             KeyUse::kVerifyRecover, KeyUse::kEncrypt, KeyUse::kWrap})
      if (AllowsMechanism(key, use, t)) {
        out.push_back(t);
        break;
      }
  return out;
}

// ---- CCardObject ----

CCardObject::CCardObject(CK_OBJECT_CLASS cls) : m_class(cls) {
  // CKA_CLASS is held from cls, and CheckValue compares a template's class with m_class. The label
  // defaults to an empty value.
  SetUlong(CKA_CLASS, cls);
  SetFlag(CKA_TOKEN, false);
  SetFlag(CKA_PRIVATE, false);
  SetFlag(CKA_MODIFIABLE, true);
  Set(CKA_LABEL, {});
}
CCardObject::~CCardObject() = default;

// The copy carries every held value and the placement fields. ChangeRecord relies on this to edit
// a copy.
std::unique_ptr<CCardObject> CCardObject::Clone() const { return std::make_unique<CCardObject>(*this); }

std::span<const Rule> CCardObject::Rules() const { return kCommon; }

// Rules() is virtual, so the search covers the subclass's joined table, and for a plain
// CCardObject only kCommon. The first entry with a matching type wins.
const Rule* CCardObject::FindRule(CK_ATTRIBUTE_TYPE type) const {
  for (const Rule& r : Rules())
    if (r.type == type) return &r;
  return nullptr;
}

const Value* CCardObject::Get(CK_ATTRIBUTE_TYPE type) const {
  const auto it = m_values.find(type);
  return it == m_values.end() ? nullptr : &it->second;
}

bool CCardObject::Flag(CK_ATTRIBUTE_TYPE type) const {
  const Value* v = Get(type);
  // An absent or empty value reads as false; otherwise any non-zero first byte reads as true.
  return v != nullptr && !v->empty() && (*v)[0] != 0;
}

std::optional<CK_ULONG> CCardObject::Ulong(CK_ATTRIBUTE_TYPE type) const {
  const Value* v = Get(type);
  // Returns nullopt only when nothing is held; otherwise it returns whatever UlongOf makes of the
  // held bytes.
  return v ? UlongOf(*v) : std::nullopt;
}

CK_RV CCardObject::CheckValue(CK_ATTRIBUTE_TYPE type, Value& v, bool create) {
  (void)create;
  // In creation, RecordFromTemplate builds the record from the last CKA_CLASS entry. An earlier
  // entry naming a different known class therefore ends here with CKR_TEMPLATE_INCONSISTENT. In a
  // change, CKA_CLASS is refused before this point.
  if (type == CKA_CLASS) {
    const CK_ULONG c = *UlongOf(v);
    if (c > CKO_SECRET_KEY && c != CKO_VENDOR_DEFINED) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (c != m_class) return CKR_TEMPLATE_INCONSISTENT;
  }
  if (type == CKA_KEY_TYPE) {
    const CK_ULONG k = *UlongOf(v);
    if (!(k <= 3 || k == 5 || (k >= 0x10 && k <= 0x1E) || k == CKK_VENDOR_DEFINED)) return CKR_ATTRIBUTE_VALUE_INVALID;
    // A record that already holds a key type accepts only the same type again. A generic secret
    // created with a key type in its template holds none, so it takes the first value that passes
    // the range check.
    if (const auto held = Ulong(CKA_KEY_TYPE); held && *held != k) return CKR_TEMPLATE_INCONSISTENT;
  }
  return CKR_OK;
}

CK_RV CCardObject::WriteValue(const CK_ATTRIBUTE& a, bool create) {
  const Rule* rule = FindRule(a.type);
  // No rule means this class does not take the type at all.
  if (rule == nullptr) {
    // Vendor attributes common clients add to what they create (NSS's e-mail
    // address of a certificate) are taken and dropped.
    if (create && (a.type & CKA_VENDOR_DEFINED)) {
      Trace(3, "vendor attribute 0x%08lx ignored\n", static_cast<unsigned long>(a.type));
      return CKR_OK;
    }
    Trace(2, "WriteValue: caso 0x%08lx NON GESTITO da CCardObject\n", static_cast<unsigned long>(a.type));
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  // What may not be set is refused as such, whatever the value.
  if (rule->change == Change::kNever) return CKR_ATTRIBUTE_READ_ONLY;
  // kRefused blocks only changes; at creation such attributes are taken like kYes.
  if (!create && rule->change == Change::kRefused) {
    const char* name = AttributeName(a.type);
    Trace(2, "Impossibile modificare il campo %s\n", name ? name : "?");
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  Value v;
  // The value's shape is checked before the kIgnored exit, so an ill-formed value still fails a
  // change of an ignored attribute.
  if (const CK_RV rv = CheckedValue(a, v); rv != CKR_OK) return rv;
  if (!create && rule->change == Change::kIgnored) return CKR_OK;
  // A change of a key's CKA_ID is only traced; the new value is still taken below.
  if (!create && a.type == CKA_ID && Class() != CKO_CERTIFICATE)
    Trace(3, "CONSENTO di modificare il campo CKA_ID di una chiave\n");
  // CheckValue may rewrite v, for example by stripping a modulus's leading zeros, so the stored
  // value is the checked form.
  if (const CK_RV rv = CheckValue(a.type, v, create); rv != CKR_OK) return rv;
  Set(a.type, std::move(v));
  return CKR_OK;
}

// Answers come in this order: type known, the computed mechanism list, the held value, then a
// default chosen by the value's shape. Subclasses intercept their own types first and fall back
// here.
CK_RV CCardObject::Answer(CK_ATTRIBUTE_TYPE type, Value& out) const {
  const Rule* rule = FindRule(type);
  if (rule == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
  // The result is recomputed on every call, so it follows later flag changes. The bytes are the
  // CK_MECHANISM_TYPE array as laid out in memory: 14 mechanisms give 112 bytes where CK_ULONG is
  // 8 bytes.
  if (type == CKA_ALLOWED_MECHANISMS) {
    const std::vector<CK_MECHANISM_TYPE> list = AllowedMechanisms(*this);
    const auto* p = reinterpret_cast<const CK_BYTE*>(list.data());
    out.assign(p, p + list.size() * sizeof(CK_MECHANISM_TYPE));
    return CKR_OK;
  }
  if (const Value* v = Get(type)) {
    out = *v;
    return CKR_OK;
  }
  // An absent flag answers false, an absent number has no answer, and an absent byte string or
  // date answers empty.
  switch (ShapeOf(type)) {
    case Shape::kFlag: out = FlagValue(false); return CKR_OK;
    case Shape::kUlong: return CKR_ATTRIBUTE_TYPE_INVALID;
    default: out.clear(); return CKR_OK;  // byte strings and dates: empty
  }
}

CK_RV CCardObject::ReadValue(CK_ATTRIBUTE& a) const {
  Value v;
  const CK_RV rv = Answer(a.type, v);
  // Any failure, including CKR_ATTRIBUTE_SENSITIVE, leaves the length marked unavailable so the
  // caller does not read a stale length.
  if (rv != CKR_OK) {
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) Trace(3, "can't read\n");
    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return rv;
  }
  // A null pValue is a length query; nothing is copied.
  if (a.pValue == nullptr) {
    a.ulValueLen = v.size();
    return CKR_OK;
  }
  // A buffer exactly as long as the value is enough.
  if (a.ulValueLen < v.size()) {
    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  // An empty value writes nothing into pValue and reports length 0.
  if (!v.empty()) std::memcpy(a.pValue, v.data(), v.size());
  a.ulValueLen = v.size();
  return CKR_OK;
}

bool CCardObject::Match(const CK_ATTRIBUTE& a) const {
  // A null pValue with a non-zero length, or a length marked unavailable, never matches. A null
  // pValue with length 0 stands for the empty value.
  if ((a.pValue == nullptr && a.ulValueLen != 0) || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return false;
  Value held;
  // A type the record cannot answer matches nothing. This covers unknown types, sensitive CRT
  // parts and a secret key's CKA_VALUE while it is sensitive.
  if (Answer(a.type, held) != CKR_OK) return false;
  const auto* p = static_cast<const CK_BYTE*>(a.pValue);
  const std::span<const CK_BYTE> want(p, p ? a.ulValueLen : 0);
  switch (ShapeOf(a.type)) {
    case Shape::kFlag:
      // A flag in the template must be one byte, 0 or 1, and matches by truth. A template byte
      // 0x02 matches nothing.
      return want.size() == 1 && want[0] <= 1 && !held.empty() && (held[0] != 0) == (want[0] != 0);
    case Shape::kUlong:
      // A number in the template must be exactly sizeof(CK_ULONG) bytes.
      return want.size() == sizeof(CK_ULONG) && UlongOf(held) == UlongOf(want);
    default:
      break;
  }
  // Every other shape compares byte for byte, including lengths; two empty values match.
  if (std::equal(held.begin(), held.end(), want.begin(), want.end())) return true;
  // A serial number also matches as its bare content octets.
  if (a.type == CKA_SERIAL_NUMBER && held.size() >= 2 && held[0] == 0x02)
    return std::equal(held.begin() + 2, held.end(), want.begin(), want.end());
  return false;
}

// ---- data ----

CCardObjectData::CCardObjectData() : CCardObject(CKO_DATA) {}
std::span<const Rule> CCardObjectData::Rules() const {
  // A function-local static is built once, on first use, and lives for the whole program, so the
  // returned span stays valid.
  static const std::vector<Rule> rules = Join(kData, kCommon);
  return rules;
}

// ---- certificate ----

CCardObjectCertificate::CCardObjectCertificate() : CCardObject(CKO_CERTIFICATE) {
  // CKA_CERTIFICATE_CATEGORY and CKA_TRUSTED are held from the start, so Answer and Match see
  // values even when the template omits them.
  SetUlong(CKA_CERTIFICATE_CATEGORY, 0);  // unspecified
  SetFlag(CKA_TRUSTED, false);
}
std::span<const Rule> CCardObjectCertificate::Rules() const {
  static const std::vector<Rule> rules = Join(kCert, kCommon);
  return rules;
}

CK_RV CCardObjectCertificate::CheckValue(CK_ATTRIBUTE_TYPE type, Value& v, bool create) {
  // Only X.509 certificates are taken. Other checks fall through to the class and key type checks.
  if (type == CKA_CERTIFICATE_TYPE && *UlongOf(v) != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
  return CCardObject::CheckValue(type, v, create);
}

bool CCardObjectCertificate::DeriveFields() {
  const Value* value = Get(CKA_VALUE);
  if (value == nullptr) return false;
  // An absent or unparsable value returns false and leaves subject, issuer, serial and authority
  // unchanged.
  const auto fields = vexa::crypto::ParseCertFields(*value);
  if (!fields) return false;
  authority = fields->authority;
  // Fills a field only when it is absent or empty, so a subject given in the template is kept over
  // the one parsed from the value.
  auto take = [&](CK_ATTRIBUTE_TYPE t, const std::vector<uint8_t>& v, const char* already) {
    if (const Value* held = Get(t); held != nullptr && !held->empty()) {
      Trace(3, "%s", already);
      return;
    }
    Set(t, Value(v.begin(), v.end()));
  };
  take(CKA_SUBJECT, fields->subject, "Subject name already present\n");
  take(CKA_ISSUER, fields->issuer, "Issuer name already present\n");
  take(CKA_SERIAL_NUMBER, fields->serial, "Serial number already present\n");
  return true;
}

CK_RV CCardObjectCertificate::CheckRecord() {
  // The result of DeriveFields is not needed here. An unparsable value still passes when the
  // template itself gave a non-empty subject.
  if (const auto t = Ulong(CKA_CERTIFICATE_TYPE); !t || *t != CKC_X_509) return CKR_TEMPLATE_INCONSISTENT;
  const Value* value = Get(CKA_VALUE);
  if (value == nullptr || value->empty()) return CKR_TEMPLATE_INCONSISTENT;
  DeriveFields();
  const Value* subject = Get(CKA_SUBJECT);
  if (subject == nullptr || subject->empty()) return CKR_TEMPLATE_INCONSISTENT;
  return CKR_OK;
}

// ---- private RSA key ----

CCardObjectKeyPrivateRSA::CCardObjectKeyPrivateRSA() : CCardObject(CKO_PRIVATE_KEY) {
  // Private keys start private and sensitive, with every private use open. They start not
  // extractable, not always sensitive, and without a second PIN.
  SetUlong(CKA_KEY_TYPE, CKK_RSA);
  SetFlag(CKA_PRIVATE, true);
  SetFlag(CKA_SENSITIVE, true);
  for (CK_ATTRIBUTE_TYPE t : {CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_NEVER_EXTRACTABLE})
    SetFlag(t, true);
  for (CK_ATTRIBUTE_TYPE t : {CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_SECONDARY_AUTH, CKA_DERIVE, CKA_LOCAL})
    SetFlag(t, false);
  SetUlong(CKA_AUTH_PIN_FLAGS, 0);
}

std::span<const Rule> CCardObjectKeyPrivateRSA::Rules() const {
  static const std::vector<Rule> rules = Join(kPrivateRsa, kPrivate, kKey, kCommon);
  return rules;
}

// A change on a token key may repeat the held CKA_SECONDARY_AUTH but not flip it. Modulus and
// exponent are normalized and skip the base checks; everything else goes to the base.
CK_RV CCardObjectKeyPrivateRSA::CheckValue(CK_ATTRIBUTE_TYPE type, Value& v, bool create) {
  // Whether a card key asks for the second PIN is the card's to say.
  if (type == CKA_SECONDARY_AUTH && !create && IsToken() && (v[0] != 0) != Flag(CKA_SECONDARY_AUTH))
    return CKR_ATTRIBUTE_READ_ONLY;
  if (type == CKA_MODULUS) return CheckModulus(v);
  if (type == CKA_PUBLIC_EXPONENT) return CheckExponent(v);
  return CCardObject::CheckValue(type, v, create);
}

CK_RV CCardObjectKeyPrivateRSA::Answer(CK_ATTRIBUTE_TYPE type, Value& out) const {
  // The CRT parts are refused whatever CKA_SENSITIVE says.
  if (IsCryptoType(type)) return CKR_ATTRIBUTE_SENSITIVE;
  // This is computed on every read, so it always mirrors the held CKA_SECONDARY_AUTH.
  if (type == CKA_ALWAYS_AUTHENTICATE) {
    out = FlagValue(Flag(CKA_SECONDARY_AUTH));
    return CKR_OK;
  }
  const Value* modulus = Get(CKA_MODULUS);
  // A missing or empty modulus or exponent is answered as an unknown type, not as empty. A search
  // on CKA_MODULUS therefore skips a key without one.
  if (type == CKA_MODULUS || type == CKA_PUBLIC_EXPONENT) {
    const Value* v = Get(type);
    if (v == nullptr || v->empty()) return CKR_ATTRIBUTE_TYPE_INVALID;
    out = *v;
    return CKR_OK;
  }
  // Example: a held 256-byte modulus starting 0x80 answers 2048.
  if (type == CKA_MODULUS_BITS) {
    if (modulus == nullptr || modulus->empty()) return CKR_ATTRIBUTE_TYPE_INVALID;
    out = UlongValue(BitsOf(*modulus));
    return CKR_OK;
  }
  if (type == CKA_PUBLIC_KEY_INFO) {
    const Value* e = Get(CKA_PUBLIC_EXPONENT);
    // The info is built only when both modulus and exponent are held and the builder returns a
    // value.
    const auto info = modulus && e ? vexa::crypto::RsaPublicKeyInfo(*modulus, *e) : std::nullopt;
    if (info) out.assign(info->begin(), info->end());
    else out.clear();  // the public part is not known: empty, as the standard allows
    return CKR_OK;
  }
  return CCardObject::Answer(type, out);
}

CK_RV CCardObjectKeyPrivateRSA::CheckRecord() {
  if (const auto k = Ulong(CKA_KEY_TYPE); !k || *k != CKK_RSA) return CKR_ATTRIBUTE_VALUE_INVALID;
  // A token key cannot be created with CKA_SECONDARY_AUTH set. Together with CheckValue, a token
  // key's second-PIN flag comes only from what the card loads.
  if (Flag(CKA_SECONDARY_AUTH) && IsToken()) return CKR_TEMPLATE_INCONSISTENT;
  return CKR_OK;
}

// ---- public RSA key ----

CCardObjectKeyPublicRSA::CCardObjectKeyPublicRSA() : CCardObject(CKO_PUBLIC_KEY) {
  // The held 1024 for CKA_MODULUS_BITS is answered only until a modulus is held; after that,
  // Answer reports the bits of the modulus.
  SetUlong(CKA_KEY_TYPE, CKK_RSA);
  for (CK_ATTRIBUTE_TYPE t : {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP}) SetFlag(t, true);
  SetFlag(CKA_DERIVE, false);
  SetFlag(CKA_LOCAL, false);
  SetUlong(CKA_MODULUS_BITS, 1024);
}

std::span<const Rule> CCardObjectKeyPublicRSA::Rules() const {
  static const std::vector<Rule> rules = Join(kPublicRsa, kPublic, kKey, kCommon);
  return rules;
}

CK_RV CCardObjectKeyPublicRSA::CheckValue(CK_ATTRIBUTE_TYPE type, Value& v, bool create) {
  if (type == CKA_MODULUS) {
    if (const CK_RV rv = CheckModulus(v); rv != CKR_OK) return rv;
    // The size is taken after stripping. Example: a 129-byte modulus starting 0x00 becomes 128
    // bytes, which is 1024 bits and passes; 100 bytes is 800 bits and is refused on version 2.
    // Without version 2 any non-empty length is taken.
    if (version2 && !KeySizeOk(static_cast<CK_ULONG>(v.size()) * 8)) {
      Trace(1, "ERRORE : GDOv2 errore sul modulo (0x%04zx, %zu)\n", v.size(), v.size());
      return CKR_ARGUMENTS_BAD;
    }
    return CKR_OK;
  }
  if (type == CKA_PUBLIC_EXPONENT) return CheckExponent(v);
  if (type == CKA_MODULUS_BITS) {
    const CK_ULONG bits = *UlongOf(v);
    // On version 2 the bits must be one of the four key sizes; otherwise only 1024 is accepted.
    if (version2 ? !KeySizeOk(bits) : bits != 1024) {
      Trace(1, "modulus_bits %lu refused\n", static_cast<unsigned long>(bits));
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
  }
  return CCardObject::CheckValue(type, v, create);
}

CK_RV CCardObjectKeyPublicRSA::Answer(CK_ATTRIBUTE_TYPE type, Value& out) const {
  const Value* modulus = Get(CKA_MODULUS);
  // A held modulus takes precedence over a held CKA_MODULUS_BITS.
  if (type == CKA_MODULUS_BITS && modulus != nullptr && !modulus->empty()) {
    out = UlongValue(BitsOf(*modulus));
    return CKR_OK;
  }
  if (type == CKA_MODULUS || type == CKA_PUBLIC_EXPONENT) {
    const Value* v = Get(type);
    if (v == nullptr || v->empty()) return CKR_ATTRIBUTE_TYPE_INVALID;
    out = *v;
    return CKR_OK;
  }
  if (type == CKA_PUBLIC_KEY_INFO) {
    const Value* e = Get(CKA_PUBLIC_EXPONENT);
    const auto info = modulus && e ? vexa::crypto::RsaPublicKeyInfo(*modulus, *e) : std::nullopt;
    if (info) out.assign(info->begin(), info->end());
    else out.clear();
    return CKR_OK;
  }
  return CCardObject::Answer(type, out);
}

CK_RV CCardObjectKeyPublicRSA::CheckRecord() {
  if (const auto k = Ulong(CKA_KEY_TYPE); !k || *k != CKK_RSA) return CKR_ATTRIBUTE_VALUE_INVALID;
  return CKR_OK;
}

// ---- secret keys ----

CCardObjectKeySecret::CCardObjectKeySecret() : CCardObject(CKO_SECRET_KEY) {
  // Secret keys start sensitive and not extractable, so CKA_VALUE stays unreadable until a change
  // clears CKA_SENSITIVE and sets CKA_EXTRACTABLE.
  for (CK_ATTRIBUTE_TYPE t : {CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE})
    SetFlag(t, true);
  for (CK_ATTRIBUTE_TYPE t : {CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP, CKA_EXTRACTABLE, CKA_DERIVE, CKA_LOCAL})
    SetFlag(t, false);
}

std::span<const Rule> CCardObjectKeySecret::Rules() const {
  static const std::vector<Rule> rules = Join(kSecret, kKey, kCommon);
  return rules;
}

// Only the base class and key type checks apply to a generic secret's values.
CK_RV CCardObjectKeySecret::CheckValue(CK_ATTRIBUTE_TYPE type, Value& v, bool create) {
  return CCardObject::CheckValue(type, v, create);
}

CK_RV CCardObjectKeySecret::Answer(CK_ATTRIBUTE_TYPE type, Value& out) const {
  if (type == CKA_VALUE) {
    // Never out while the key is sensitive or not extractable.
    if (Flag(CKA_SENSITIVE) || !Flag(CKA_EXTRACTABLE)) return CKR_ATTRIBUTE_SENSITIVE;
  }
  // The length of the held value, or 0 when no value is held.
  if (type == CKA_VALUE_LEN) {
    const Value* v = Get(CKA_VALUE);
    out = UlongValue(v ? v->size() : 0);
    return CKR_OK;
  }
  return CCardObject::Answer(type, out);
}

CK_RV CCardObjectKeySecret::CheckRecord() {
  if (IsToken()) return CKR_TEMPLATE_INCONSISTENT;  // no card counterpart
  return CKR_OK;
}

// Built on the generic secret defaults, then typed. CreateCardObject picks this class for
// CKK_DES3.
CCardObjectKeySecretDes3::CCardObjectKeySecretDes3() { SetUlong(CKA_KEY_TYPE, CKK_DES3); }

CK_RV CCardObjectKeySecretDes3::CheckValue(CK_ATTRIBUTE_TYPE type, Value& v, bool create) {
  // A three-key DES3 value is 24 bytes; any other length is refused at creation and in a change.
  if (type == CKA_VALUE && v.size() != 24) return CKR_ATTRIBUTE_VALUE_INVALID;
  return CCardObjectKeySecret::CheckValue(type, v, create);
}

CK_RV CCardObjectKeySecretDes3::Answer(CK_ATTRIBUTE_TYPE type, Value& out) const {
  if (type == CKA_VALUE_LEN) {
    // Always 24, even before a value is held.
    out = UlongValue(24);
    return CKR_OK;
  }
  return CCardObjectKeySecret::Answer(type, out);
}

CK_RV CCardObjectKeySecretDes3::CheckRecord() {
  const Value* v = Get(CKA_VALUE);
  if (v == nullptr || v->empty()) return CKR_TEMPLATE_INCONSISTENT;  // no value and no generation asked
  return CKR_OK;
}

// ---- factory ----

std::unique_ptr<CCardObject> CreateCardObject(CK_OBJECT_CLASS cls, std::optional<CK_KEY_TYPE> keyType) {
  // RSA is the only key type for public and private keys. A secret key other than DES3 gets the
  // generic record. Unsupported classes, and key types other than RSA for public and private keys,
  // break out to the trace and return null.
  switch (cls) {
    case CKO_DATA: return std::make_unique<CCardObjectData>();
    case CKO_CERTIFICATE: return std::make_unique<CCardObjectCertificate>();
    case CKO_PUBLIC_KEY:
      if (keyType == CKK_RSA) return std::make_unique<CCardObjectKeyPublicRSA>();
      break;
    case CKO_PRIVATE_KEY:
      if (keyType == CKK_RSA) return std::make_unique<CCardObjectKeyPrivateRSA>();
      break;
    case CKO_SECRET_KEY:
      if (keyType == CKK_DES3) return std::make_unique<CCardObjectKeySecretDes3>();
      {
        auto rec = std::make_unique<CCardObjectKeySecret>();
        // Without a key type, the generic secret holds CKK_GENERIC_SECRET. With any other key type
        // it holds none, and CheckValue takes the template's own type.
        if (!keyType) rec->SetUlong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
        return rec;
      }
    // A vendor-defined object gets the base record, which has only the common rules.
    case CKO_VENDOR_DEFINED: return std::make_unique<CCardObject>(CKO_VENDOR_DEFINED);
    default: break;
  }
  Trace(1, "object KEY type not supported : %d \n", keyType ? static_cast<int>(*keyType) : -1);
  return nullptr;
}

// The template goes through two passes: the first finds the class and key type to choose a record,
// and the second writes every entry into it.
CK_RV RecordFromTemplate(const CK_ATTRIBUTE* t, CK_ULONG n, bool version2, std::unique_ptr<CCardObject>& out) {
  if (const CK_RV rv = CheckTemplate(t, n); rv != CKR_OK) return rv;
  std::optional<CK_OBJECT_CLASS> cls;
  std::optional<CK_KEY_TYPE> keyType;
  for (CK_ULONG i = 0; i < n; ++i) {
    Value v;
    if (t[i].type != CKA_CLASS && t[i].type != CKA_KEY_TYPE) continue;
    // A repeated entry overwrites the previous one, so the last CKA_CLASS and last CKA_KEY_TYPE
    // decide the record. CKA_CLASS is written again in the second pass and compared there.
    if (const CK_RV rv = CheckedValue(t[i], v); rv != CKR_OK) return rv;
    (t[i].type == CKA_CLASS ? cls : keyType) = *UlongOf(v);
  }
  if (!cls) return CKR_TEMPLATE_INCOMPLETE;
  auto rec = CreateCardObject(*cls, keyType);
  if (!rec) {
    Trace(1, "FALLITA CreateCardObject\n");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // version2 is set before any entry is written, because public RSA CheckValue reads it when
  // checking the modulus and its bits.
  rec->version2 = version2;
  for (CK_ULONG i = 0; i < n; ++i) {
    // The first refused entry ends creation; the partial record is dropped and out is left
    // untouched.
    if (const CK_RV rv = rec->WriteValue(t[i], true); rv != CKR_OK) {
      Trace(1, "FALLITA InsertTemplateinObject\n");
      return rv;
    }
  }
  // These checks run after all entries are written, so they see the whole template and any values
  // derived from it.
  if (const CK_RV rv = rec->CheckRecord(); rv != CKR_OK) {
    Trace(1, "FALLITA CheckCorrect\n");
    return rv;
  }
  out = std::move(rec);
  return CKR_OK;
}

CK_RV ChangeRecord(std::unique_ptr<CCardObject>& rec, const CK_ATTRIBUTE* t, CK_ULONG n) {
  if (const CK_RV rv = CheckTemplate(t, n); rv != CKR_OK) return rv;
  // Clone is virtual, so the copy keeps the subclass and its rules. A refused entry leaves rec
  // exactly as it was.
  auto copy = rec->Clone();
  for (CK_ULONG i = 0; i < n; ++i) {
    if (const CK_RV rv = copy->WriteValue(t[i], false); rv != CKR_OK) {
      Trace(2, "no good template (%lu)\n", static_cast<unsigned long>(rv));
      return rv;
    }
  }
  rec = std::move(copy);
  return CKR_OK;
}

}  // namespace vexa::p11::obj
