// Template values: shapes, checked readers, trace with masking.
#include "attributes.h"

#include <cstring>
#include <string>

#include "vexa/platform/trace.h"

namespace vexa::p11::obj {

// Attribute types not listed here, vendor types included, fall to kBytes, so CheckedValue checks
// only their length. A type added to the flag or number lists changes how FromStore and ToStore
// convert it between the record and the card.
Shape ShapeOf(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_TOKEN: case CKA_PRIVATE: case CKA_MODIFIABLE: case CKA_TRUSTED: case CKA_SENSITIVE:
    case CKA_ENCRYPT: case CKA_DECRYPT: case CKA_WRAP: case CKA_UNWRAP: case CKA_SIGN: case CKA_SIGN_RECOVER:
    case CKA_VERIFY: case CKA_VERIFY_RECOVER: case CKA_DERIVE: case CKA_EXTRACTABLE: case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE: case CKA_ALWAYS_SENSITIVE: case CKA_SECONDARY_AUTH:
    case CKA_ALWAYS_AUTHENTICATE: case CKA_WRAP_WITH_TRUSTED: case CKA_COPYABLE: case CKA_DESTROYABLE:
      return Shape::kFlag;
    case CKA_CLASS: case CKA_CERTIFICATE_TYPE: case CKA_KEY_TYPE: case CKA_MODULUS_BITS: case CKA_VALUE_LEN:
    case CKA_AUTH_PIN_FLAGS: case CKA_CERTIFICATE_CATEGORY: case CKA_JAVA_MIDP_SECURITY_DOMAIN:
    case CKA_NAME_HASH_ALGORITHM: case CKA_KEY_GEN_MECHANISM:
      return Shape::kUlong;
    case CKA_START_DATE: case CKA_END_DATE:
      return Shape::kDate;
    default:
      return Shape::kBytes;
  }
}

// Only the types listed here have a name. Any other type returns null, and TraceTemplate then
// writes it as "0x" followed by eight hex digits.
const char* AttributeName(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
#define VEXA_NAME(x) case x: return #x;
    VEXA_NAME(CKA_CLASS) VEXA_NAME(CKA_TOKEN) VEXA_NAME(CKA_PRIVATE) VEXA_NAME(CKA_LABEL)
    VEXA_NAME(CKA_APPLICATION) VEXA_NAME(CKA_VALUE) VEXA_NAME(CKA_OBJECT_ID) VEXA_NAME(CKA_CERTIFICATE_TYPE)
    VEXA_NAME(CKA_ISSUER) VEXA_NAME(CKA_SERIAL_NUMBER) VEXA_NAME(CKA_TRUSTED) VEXA_NAME(CKA_CERTIFICATE_CATEGORY)
    VEXA_NAME(CKA_KEY_TYPE) VEXA_NAME(CKA_SUBJECT) VEXA_NAME(CKA_ID) VEXA_NAME(CKA_SENSITIVE)
    VEXA_NAME(CKA_ENCRYPT) VEXA_NAME(CKA_DECRYPT) VEXA_NAME(CKA_WRAP) VEXA_NAME(CKA_UNWRAP) VEXA_NAME(CKA_SIGN)
    VEXA_NAME(CKA_SIGN_RECOVER) VEXA_NAME(CKA_VERIFY) VEXA_NAME(CKA_VERIFY_RECOVER) VEXA_NAME(CKA_DERIVE)
    VEXA_NAME(CKA_START_DATE) VEXA_NAME(CKA_END_DATE) VEXA_NAME(CKA_MODULUS) VEXA_NAME(CKA_MODULUS_BITS)
    VEXA_NAME(CKA_PUBLIC_EXPONENT) VEXA_NAME(CKA_PRIVATE_EXPONENT) VEXA_NAME(CKA_PRIME_1) VEXA_NAME(CKA_PRIME_2)
    VEXA_NAME(CKA_EXPONENT_1) VEXA_NAME(CKA_EXPONENT_2) VEXA_NAME(CKA_COEFFICIENT) VEXA_NAME(CKA_PUBLIC_KEY_INFO)
    VEXA_NAME(CKA_VALUE_LEN) VEXA_NAME(CKA_EXTRACTABLE) VEXA_NAME(CKA_LOCAL) VEXA_NAME(CKA_NEVER_EXTRACTABLE)
    VEXA_NAME(CKA_ALWAYS_SENSITIVE) VEXA_NAME(CKA_MODIFIABLE) VEXA_NAME(CKA_SECONDARY_AUTH)
    VEXA_NAME(CKA_AUTH_PIN_FLAGS) VEXA_NAME(CKA_ALWAYS_AUTHENTICATE) VEXA_NAME(CKA_ALLOWED_MECHANISMS)
#undef VEXA_NAME
    default: return nullptr;
  }
}

// A zero count is accepted whatever the pointer is, null included. An entry with a null value and
// a zero length passes, since that is how a caller asks for a length. Each entry is checked before
// any is used, so a bad template changes nothing.
CK_RV CheckTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  if (ulCount == 0) return CKR_OK;
  if (pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < ulCount; ++i)
    if (pTemplate[i].pValue == nullptr && pTemplate[i].ulValueLen != 0) return CKR_ARGUMENTS_BAD;
  return CKR_OK;
}

CK_RV CheckedValue(const CK_ATTRIBUTE& a, Value& out) {
  // This check runs before the shape check, so a null buffer with a length gives CKR_ARGUMENTS_BAD
  // even for a type whose length is also wrong.
  if (a.pValue == nullptr && a.ulValueLen != 0) return CKR_ARGUMENTS_BAD;
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_VALUE_INVALID;
  const auto* p = static_cast<const CK_BYTE*>(a.pValue);
  switch (ShapeOf(a.type)) {
    case Shape::kFlag:
      // p[0] is read only after the length is exactly one. A null pointer with that length was
      // already refused above, so the byte always exists.
      if (a.ulValueLen != sizeof(CK_BBOOL) || p[0] > 1) return CKR_ATTRIBUTE_VALUE_INVALID;
      break;
    case Shape::kUlong:
      if (a.ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
      break;
    case Shape::kDate:
      // A zero-length date is accepted, so the value can be empty. Any other length than
      // sizeof(CK_DATE) is refused.
      if (a.ulValueLen != 0 && a.ulValueLen != sizeof(CK_DATE)) return CKR_ATTRIBUTE_VALUE_INVALID;
      break;
    case Shape::kBytes:
      // Byte strings are capped at 0x1000000 bytes (16 MiB). This bounds the copy below and the
      // card writes made from it.
      if (a.ulValueLen > 0x1000000) return CKR_ATTRIBUTE_VALUE_INVALID;
      break;
  }
  out.assign(p, p + a.ulValueLen);
  return CKR_OK;
}

// The boundary form of a flag is a single byte holding CK_TRUE or CK_FALSE. CheckedValue accepts
// exactly that form.
Value FlagValue(bool b) { return Value{static_cast<CK_BYTE>(b ? CK_TRUE : CK_FALSE)}; }

// The number is copied in the host's byte order and at the host's width, the same form UlongOf
// reads back.
Value UlongValue(CK_ULONG v) {
  Value out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

std::optional<CK_ULONG> UlongOf(std::span<const CK_BYTE> v) {
  if (v.size() != sizeof(CK_ULONG)) return std::nullopt;
  CK_ULONG out = 0;
  std::memcpy(&out, v.data(), sizeof out);
  return out;
}

// The card form is always four bytes, low byte first: 513 becomes {0x01, 0x02, 0x00, 0x00}. Bits
// above the 32nd are dropped on a platform where CK_ULONG is wider.
Value CardUlong(CK_ULONG v) {
  return Value{static_cast<CK_BYTE>(v), static_cast<CK_BYTE>(v >> 8), static_cast<CK_BYTE>(v >> 16),
               static_cast<CK_BYTE>(v >> 24)};
}

std::optional<CK_ULONG> UlongOfCard(std::span<const CK_BYTE> v) {
  if (v.empty() || v.size() > 4) return std::nullopt;
  CK_ULONG out = 0;
  // Bytes are read from the last to the first, so the first byte ends up lowest. For {0x01, 0x02}:
  // i=1 gives 0x02, then i=0 gives 0x0201 = 513. Empty values and values longer than four bytes
  // were refused above.
  for (std::size_t i = v.size(); i-- > 0;) out = (out << 8) | v[i];
  return out;
}

// The RSA private exponent and the CRT parts are always secret. CKA_VALUE is secret for secret
// keys, private keys and private data objects. The all-ones class that the search and create
// traces pass makes it secret too, because those traces do not know the class yet.
bool IsSecretValue(CK_OBJECT_CLASS cls, bool privateObject, CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_PRIVATE_EXPONENT: case CKA_PRIME_1: case CKA_PRIME_2: case CKA_EXPONENT_1: case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    case CKA_VALUE:
      return cls == CKO_SECRET_KEY || cls == CKO_PRIVATE_KEY || (cls == CKO_DATA && privateObject) ||
             cls == static_cast<CK_OBJECT_CLASS>(-1);
    default:
      return false;
  }
}

void TraceTemplate(const char* head, const CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_CLASS cls, bool privateObject) {
  Trace(3, "%s", head);
  if (t == nullptr) return;
  for (CK_ULONG i = 0; i < n; ++i) {
    const CK_ATTRIBUTE& a = t[i];
    const char* name = AttributeName(a.type);
    std::string line = name ? std::string(name) : "0x" + [&] {
      char b[24];
      std::snprintf(b, sizeof b, "%08lx", static_cast<unsigned long>(a.type));
      return std::string(b);
    }();
    char len[32];
    // The length is printed as a signed number, so CK_UNAVAILABLE_INFORMATION (all bits set) shows
    // as "len -1".
    std::snprintf(len, sizeof len, " len %ld ", static_cast<long>(a.ulValueLen));
    line += len;
    // Masking is decided before the pointer is looked at, so a secret value is never dumped,
    // whatever buffer the caller gave.
    if (IsSecretValue(cls, privateObject, a.type)) {
      line += "(masked)";
    } else if (a.pValue != nullptr && a.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
      const auto* p = static_cast<const CK_BYTE*>(a.pValue);
      // At most 64 bytes are shown. A 100-byte value prints 128 hex digits followed by "...".
      const CK_ULONG shown = a.ulValueLen < 64 ? a.ulValueLen : 64;
      for (CK_ULONG j = 0; j < shown; ++j) {
        char h[4];
        std::snprintf(h, sizeof h, "%02x", p[j]);
        line += h;
      }
      if (shown < a.ulValueLen) line += "...";
    }
    Trace(3, "%s\n", line.c_str());
  }
}

}  // namespace vexa::p11::obj
