// The store binding shared by the certificate monitor and the card tool.
#include "vexa/certinstall/cert_install.h"

#include <limits>
#include <string>
#include <vector>

#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"
#include "vexa/vexamodule/certificates.h"

namespace vexa::certinstall {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The calling thread's last error, never 0 after a failure.
DWORD LastErrorOr(DWORD fallback) {
  const DWORD e = GetLastError();
  return e != 0 ? e : fallback;
}

// A context freed when it goes.
struct Context {
  PCCERT_CONTEXT p = nullptr;
  ~Context() {
    if (p != nullptr) CertFreeCertificateContext(p);
  }
};

// A store closed when it goes.
struct Store {
  HCERTSTORE h = nullptr;
  ~Store() {
    if (h != nullptr) CertCloseStore(h, 0);
  }
};

// UTF-8 to the UTF-16 text the key-provider information holds (a name that
// is not UTF-8 is taken as Latin-1, as the rest of the system takes it).
std::u16string Utf16(const std::string& s) {
  if (auto w = vexa::Utf8ToUtf16(s)) return std::move(*w);
  std::u16string out;
  for (char c : s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

DWORD ParseCertificate(std::span<const BYTE> der, PCCERT_CONTEXT* ctx) {
  try {
    if (ctx == nullptr) return ERROR_INVALID_PARAMETER;
    *ctx = nullptr;
    if (der.empty()) return CRYPT_E_ASN1_EOD;
    if (der.size() > std::numeric_limits<DWORD>::max() / 2) return CRYPT_E_ASN1_CORRUPT;
    SetLastError(0);
    PCCERT_CONTEXT c = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    if (c == nullptr) return LastErrorOr(CRYPT_E_ASN1_BADTAG);
    *ctx = c;
    return 0;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD OpenStore(const char* name, bool machine, HCERTSTORE* store) {
  try {
    if (store == nullptr) return ERROR_INVALID_PARAMETER;
    *store = nullptr;
    if (name == nullptr || *name == '\0') return ERROR_INVALID_PARAMETER;
    const DWORD location = machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
    SetLastError(0);
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location, name);
    if (h == nullptr) return LastErrorOr(CRYPT_E_FILE_ERROR);
    *store = h;
    return 0;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD InstallAuthorityCertificate(std::span<const BYTE> der, DWORD* certClass) {
  try {
    if (certClass != nullptr) *certClass = CCertificatesList::CLASS_END_ENTITY;
    Context cert;
    if (const DWORD rc = ParseCertificate(der, &cert.p)) return rc;
    const DWORD cls = CCertificatesList::ClassOf(cert.p);
    if (certClass != nullptr) *certClass = cls;
    if (cls != CCertificatesList::CLASS_CA && cls != CCertificatesList::CLASS_ROOT) return ERROR_NOT_SUPPORTED;
    Store store;
    const bool root = cls == CCertificatesList::CLASS_ROOT;
    if (const DWORD rc = OpenStore(root ? "ROOT" : "CA", root, &store.h)) return rc;
    SetLastError(0);
    if (!CertAddCertificateContextToStore(store.h, cert.p, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      return LastErrorOr(CRYPT_E_FILE_ERROR);
    return 0;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD InstallKeyedCertificate(HCERTSTORE store, std::span<const BYTE> der, const std::string& container,
                              DWORD keySpec, HCRYPTPROV hProv, PCCERT_CONTEXT* added) {
  try {
    if (added != nullptr) *added = nullptr;
    if (store == nullptr || container.empty()) return ERROR_INVALID_PARAMETER;
    Context cert;
    if (const DWORD rc = ParseCertificate(der, &cert.p)) return rc;
    // The key-provider information goes in with the certificate: the store
    // never holds the certificate without it.
    std::u16string containerW = Utf16(container);
    std::u16string providerW = Utf16(kCardProvider);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = containerW.data();
    info.pwszProvName = providerW.data();
    info.dwProvType = PROV_RSA_FULL;
    info.dwFlags = 0;
    info.cProvParam = 0;
    info.rgProvParam = nullptr;
    info.dwKeySpec = keySpec;
    SetLastError(0);
    if (!CertSetCertificateContextProperty(cert.p, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
      return LastErrorOr(ERROR_INVALID_PARAMETER);
    Context stored;
    SetLastError(0);
    if (!CertAddCertificateContextToStore(store, cert.p, CERT_STORE_ADD_REPLACE_EXISTING, &stored.p))
      return LastErrorOr(CRYPT_E_FILE_ERROR);
    // The open provider context: in memory only, and never released by the
    // store or the context (the caller releases it). The certificate is in the
    // store by now: when the handle cannot be set it stays, bound by its
    // key-provider information alone, and is handed back as added, so that the
    // caller records it and takes it away again (an error here would leave an
    // entry nobody knows of).
    if (hProv != 0 && stored.p != nullptr &&
        !CertSetCertificateContextProperty(stored.p, CERT_KEY_PROV_HANDLE_PROP_ID, CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                                           reinterpret_cast<const void*>(hProv)))
      Trace(1, "Error = %u setting the provider handle of container %s: the certificate stays without it\n",
            static_cast<unsigned>(GetLastError()), container.c_str());
    if (added != nullptr) {
      *added = stored.p;
      stored.p = nullptr;
    }
    return 0;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace vexa::certinstall
