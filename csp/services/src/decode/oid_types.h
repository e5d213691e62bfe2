// The structure types CryptDecodeObject and CryptFormatObject know, from the
// small numbers or extension OIDs callers name them by.
#pragma once
#include "cert/guard.h"

namespace vexa::capicert {

enum class StructType {
  kNone,
  kName,
  kExtensions,
  kKeyUsage,
  kEnhancedKeyUsage,
  kBasicConstraints,
  kAltName,
  kCrlDistPoints,
  kAuthorityKeyId,
  kOctetString,
};

// kNone for a type that is not provided (a NULL type is refused).
StructType StructTypeOf(LPCSTR lpszStructType);

}  // namespace vexa::capicert
