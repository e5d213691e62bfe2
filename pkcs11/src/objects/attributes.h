// Template values as the module takes them from callers and gives them back:
// the shape of each attribute type, the checked readers of flag, number and
// byte-string values (a value is never read past its stated length), and the
// template trace with secret values masked.
#pragma once

#include <p11-kit/pkcs11.h>

#include <optional>
#include <span>

#include "vexa/platform/secure.h"

namespace vexa::p11::obj {

using Value = SecureBytes;

// How an attribute's value is shaped at the boundary.
enum class Shape {
  kFlag,   // CK_BBOOL, one byte, 0 or 1
  kUlong,  // CK_ULONG in the caller's byte order, sizeof(CK_ULONG) bytes
  kDate,   // CK_DATE, 8 bytes (or empty)
  kBytes,  // any byte string
};
Shape ShapeOf(CK_ATTRIBUTE_TYPE type);

// The attribute's name for traces ("CKA_LABEL"), or null for a type without one.
const char* AttributeName(CK_ATTRIBUTE_TYPE type);

// A template pointer and count as a caller gave them: CKR_ARGUMENTS_BAD for a
// null template with a count, or an entry whose value is null with a length.
CK_RV CheckTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);

// The value of a template entry checked against its type's shape:
//   flag: exactly one byte, 0 or 1; number: exactly sizeof(CK_ULONG) bytes;
//   date: 8 bytes or none. Anything else is CKR_ATTRIBUTE_VALUE_INVALID;
//   a null value with a length is CKR_ARGUMENTS_BAD.
CK_RV CheckedValue(const CK_ATTRIBUTE& a, Value& out);

// Encodings of values held by records (the boundary form).
Value FlagValue(bool b);
Value UlongValue(CK_ULONG v);
// The number of a boundary-form value (nullopt unless it is sizeof(CK_ULONG) bytes).
std::optional<CK_ULONG> UlongOf(std::span<const CK_BYTE> v);

// The card's form of numbers in an attribute store: 4 bytes little-endian.
Value CardUlong(CK_ULONG v);
std::optional<CK_ULONG> UlongOfCard(std::span<const CK_BYTE> v);

// Whether the value of type in a record of class cls is secret (traced masked).
bool IsSecretValue(CK_OBJECT_CLASS cls, bool privateObject, CK_ATTRIBUTE_TYPE type);

// Writes "head", then one line per entry: name, length and value bytes (hex),
// a secret value masked. cls/privateObject say which values are secret.
void TraceTemplate(const char* head, const CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_CLASS cls, bool privateObject);

}  // namespace vexa::p11::obj
