// Certificate fields and RSA SubjectPublicKeyInfo with OpenSSL.
#include "vexa/crypto/cert_fields.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace vexa::crypto {
namespace {

// Free turns an OpenSSL free function into a unique_ptr deleter, so each owner alias below
// releases its object with the matching function on every early return.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const noexcept { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;

// The DER of an object through its i2d function.
template <class T>
std::optional<std::vector<uint8_t>> Der(const T* obj, int (*i2d)(const T*, unsigned char**)) {
  if (obj == nullptr) return std::nullopt;
  // A call with a null output pointer only reports the encoded length; a length of zero or less
  // means the object cannot be encoded.
  const int n = i2d(obj, nullptr);
  if (n <= 0) return std::nullopt;
  std::vector<uint8_t> out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  // The second call writes into the vector and advances p; it must report the same length as the
  // sizing call, or the result is refused.
  if (i2d(obj, &p) != n) return std::nullopt;
  return out;
}

}  // namespace

std::optional<CertFields> ParseCertFields(std::span<const uint8_t> der) {
  // Keeping the length within 31 bits lets the cast to long pass it unchanged.
  if (der.empty() || der.size() > 0x7FFFFFFF) return std::nullopt;
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past the bytes it parsed, so p short of the end means trailing bytes after
  // the certificate, which are refused.
  if (!cert || p != der.data() + der.size()) return std::nullopt;
  auto subject = Der<X509_NAME>(X509_get_subject_name(cert.get()), i2d_X509_NAME);
  auto issuer = Der<X509_NAME>(X509_get_issuer_name(cert.get()), i2d_X509_NAME);
  auto serial = Der<ASN1_INTEGER>(X509_get0_serialNumber(cert.get()), i2d_ASN1_INTEGER);
  if (!subject || !issuer || !serial) return std::nullopt;
  CertFields out{std::move(*subject), std::move(*issuer), std::move(*serial)};
  // Any non-zero result of X509_check_ca counts as an authority.
  out.authority = X509_check_ca(cert.get()) != 0;
  return out;
}

std::optional<std::vector<uint8_t>> RsaPublicKeyInfo(std::span<const uint8_t> modulus,
                                                     std::span<const uint8_t> exponent) {
  // The 0x10000-byte bound keeps each length well within int for BN_bin2bn.
  if (modulus.empty() || exponent.empty() || modulus.size() > 0x10000 || exponent.size() > 0x10000)
    return std::nullopt;
  BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  BnPtr e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  BldPtr bld(OSSL_PARAM_BLD_new());
  // A zero modulus or exponent is refused, as is a failed allocation of either number or of the
  // parameter builder.
  if (!n || !e || !bld || BN_is_zero(n.get()) || BN_is_zero(e.get())) return std::nullopt;
  if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return std::nullopt;
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return std::nullopt;
  EVP_PKEY* raw = nullptr;
  // EVP_PKEY_PUBLIC_KEY selection builds a key from n and e alone; raw is owned by KeyPtr only
  // after this succeeds.
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return std::nullopt;
  KeyPtr key(raw);
  // i2d_PUBKEY gives the SubjectPublicKeyInfo DER of the RSA key.
  return Der<EVP_PKEY>(key.get(), i2d_PUBKEY);
}

}  // namespace vexa::crypto
