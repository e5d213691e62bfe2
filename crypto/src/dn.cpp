// CDN: a distinguished name built one RDN at a time, handed out as DER.
#include "vexa/crypto/dn.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "common.h"

using vexa::crypto::kCryptoCodes;

namespace vexa::crypto {
// Lets a unique_ptr own the X509_NAME, so the name is released with X509_NAME_free when the CDN
// goes.
void X509NameDeleter::operator()(X509_NAME* n) const noexcept { X509_NAME_free(n); }
}  // namespace vexa::crypto

// X509_NAME_new can return null; AddRDN and GetASN1_DN then test m_pName and fail with
// RSA_ERR_OPENSSL instead of using it.
CDN::CDN() : m_pName(X509_NAME_new()) {}
CDN::~CDN() = default;

long CDN::AddRDN(int nid, char* text) {
  return vexa::Boundary(kCryptoCodes, "CDN::AddRDN", [&]() -> long {
    if (!m_pName || text == nullptr) return RSA_ERR_OPENSSL;
    // Length -1 has OpenSSL take the strlen of text, location -1 appends at the end and set 0
    // starts a new RDN, so each call adds one single-valued RDN after those added before.
    return X509_NAME_add_entry_by_NID(m_pName.get(), nid, MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(text), -1, -1, 0) == 1
               ? RSA_OK
               : RSA_ERR_OPENSSL;
  });
}

long CDN::Add_CN(char* text) { return AddRDN(NID_commonName, text); }
long CDN::Add_CO(char* text) { return AddRDN(NID_countryName, text); }
long CDN::Add_ST(char* text) { return AddRDN(NID_stateOrProvinceName, text); }
long CDN::Add_ON(char* text) { return AddRDN(NID_organizationName, text); }
long CDN::Add_OU(char* text) { return AddRDN(NID_organizationalUnitName, text); }
long CDN::Add_Email(char* text) { return AddRDN(NID_pkcs9_emailAddress, text); }

long CDN::GetASN1_DN(unsigned char** der, long& len) {
  return vexa::Boundary(kCryptoCodes, "CDN::GetASN1_DN", [&]() -> long {
    if (der == nullptr || !m_pName) return RSA_ERR_OPENSSL;
    // The first pass, with a null output, only measures the encoding; the second writes into a
    // buffer of exactly that size, made with new[], which the caller then owns.
    const int n = i2d_X509_NAME(m_pName.get(), nullptr);
    len = n > 0 ? n : 0;
    // An empty encoding yields len 0 and RSA_OK, with *der left untouched.
    if (n <= 0) return n == 0 ? RSA_OK : RSA_ERR_OPENSSL;
    auto* buf = new unsigned char[static_cast<std::size_t>(n)];
    unsigned char* p = buf;
    if (i2d_X509_NAME(m_pName.get(), &p) != n) {
      delete[] buf;
      len = 0;
      return RSA_ERR_OPENSSL;
    }
    *der = buf;
    return RSA_OK;
  });
}

long CDN::makeRDN() { return 0; }
