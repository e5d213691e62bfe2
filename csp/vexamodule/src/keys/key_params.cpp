#include "keys/key_params.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace vexa::csp::keys {

DWORD CertificateLength(const BYTE* pbData, std::size_t* pLen) noexcept {
  if (pbData == nullptr || pLen == nullptr) return NTE_BAD_DATA;
  if (pbData[0] != 0x30) return NTE_BAD_FLAGS;
  const BYTE first = pbData[1];
  std::size_t total = 0;
  if (first < 0x80) {
    if (first == 0) return NTE_BAD_DATA;
    total = 2 + std::size_t{first};
  } else {
    const std::size_t n = first & 0x7F;
    if (n == 0 || n > 3) return NTE_BAD_DATA;  // indefinite, or longer than any card file
    if (pbData[2] == 0) return NTE_BAD_DATA;    // not the shortest form
    std::size_t len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | pbData[2 + i];
    if (len < 0x80) return NTE_BAD_DATA;        // the short form was due
    total = 2 + n + len;
  }
  if (total > kMaxCertificateBytes) return NTE_BAD_DATA;
  *pLen = total;
  return 0;
}

DWORD CheckCertificate(std::span<const BYTE> der) noexcept {
  if (der.empty() || der.size() > kMaxCertificateBytes) return NTE_BAD_DATA;
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
  if (!x || p != der.data() + der.size()) return NTE_BAD_DATA;
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return NTE_BAD_DATA;
  return 0;
}

DWORD TakePinParam(const BYTE* pbData, vexa::SecureString& pin) {
  if (pbData == nullptr) return NTE_BAD_DATA;
  const char* text = reinterpret_cast<const char*>(pbData);
  const std::size_t n = strnlen(text, kMaxPinChars + 1);
  if (n > kMaxPinChars) return NTE_BAD_DATA;
  if (n == 0) return NTE_BAD_DATA;
  // The old text is wiped in place first: a short one lives inside the object.
  if (pin.capacity() != 0) vexa::SecureWipe(pin.data(), pin.capacity());
  pin.clear();
  // Room for the longest PIN at once, so that no copy is left behind by growth.
  pin.reserve(kMaxPinChars + 1);
  pin.assign(text, n);
  return 0;
}

}  // namespace vexa::csp::keys
