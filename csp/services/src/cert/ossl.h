// Small OpenSSL helpers of the certificate services: owners, DER input and
// output, string bytes and OID texts.
#pragma once
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "cert/guard.h"

namespace vexa::capicert {

struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// An OpenSSL value with the function that frees it.
template <class T>
using Owner = std::unique_ptr<T, void (*)(T*)>;

// Decodes one whole value with an OpenSSL d2i function (nothing may follow it).
// Throws CapiError CRYPT_E_ASN1_BADTAG for bytes that are not one.
template <class T>
Owner<T> D2i(T* (*d2i)(T**, const unsigned char**, long), void (*freeFn)(T*), std::span<const BYTE> der) {
  const unsigned char* p = der.data();
  T* v = der.empty() ? nullptr : d2i(nullptr, &p, static_cast<long>(der.size()));
  Owner<T> owner(v, freeFn);
  if (v == nullptr || p != der.data() + der.size()) Fail(CRYPT_E_ASN1_BADTAG);
  return owner;
}

// The bytes of an ASN.1 string (none for a missing one); valid while it lives.
inline std::span<const BYTE> StringBytes(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  return std::span<const BYTE>(ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s)));
}

// The DER encoding of obj through an i2d function.
template <class T, class F>
std::vector<BYTE> I2d(T* obj, F i2d) {
  const int n = i2d(obj, nullptr);
  if (n <= 0) Fail(CRYPT_E_ASN1_BADTAG);
  std::vector<BYTE> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d(obj, &p) != n) Fail(CRYPT_E_ASN1_BADTAG);
  return out;
}

// The content octets of one DER element (tag, length and content).
inline std::vector<BYTE> TlvContent(const std::vector<BYTE>& tlv) {
  if (tlv.size() < 2) Fail(CRYPT_E_ASN1_BADTAG);
  size_t pos = 1;
  size_t len = tlv[pos++];
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    if (n == 0 || n > 4 || tlv.size() < pos + n) Fail(CRYPT_E_ASN1_BADTAG);
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | tlv[pos++];
  }
  if (tlv.size() - pos != len) Fail(CRYPT_E_ASN1_BADTAG);
  return std::vector<BYTE>(tlv.begin() + static_cast<long>(pos), tlv.end());
}

// The dotted text of an OID.
inline std::string OidText(const ASN1_OBJECT* obj) {
  if (obj == nullptr) Fail(CRYPT_E_ASN1_BADTAG);
  char buf[128];
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0) Fail(CRYPT_E_ASN1_BADTAG);
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  OBJ_obj2txt(big.data(), n + 1, obj, 1);
  big.resize(static_cast<size_t>(n));
  return big;
}

}  // namespace vexa::capicert
