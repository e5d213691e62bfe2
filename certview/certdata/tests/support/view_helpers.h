// Test support: the records of the extraction library read into plain values,
// contexts and stores with owners, and a private set of certificate stores.
#pragma once
#include <stdlib.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "temp_dir.h"
#include "test_certs.h"
#include "vexa/certdata/certdata.h"
#include "vexa/services/wincrypt.h"

namespace vexa::test {

inline std::string Str0(const char* s) { return s == nullptr ? std::string("<null>") : std::string(s); }

inline std::vector<std::string> Usages(const KeyUsageEntry* e) {
  std::vector<std::string> out;
  for (; e != nullptr; e = e->next) out.push_back(Str0(e->text));
  return out;
}

using NameRow = std::tuple<std::string, std::string, std::string>;  // name, value, type
inline std::vector<NameRow> Names(const CertNameEntry* e) {
  std::vector<NameRow> out;
  for (; e != nullptr; e = e->next) out.emplace_back(Str0(e->name), Str0(e->value), Str0(e->valueType));
  return out;
}

using ExtRow = std::pair<std::string, std::string>;  // name, value
inline std::vector<ExtRow> Exts(const CertExtensionEntry* e) {
  std::vector<ExtRow> out;
  for (; e != nullptr; e = e->next) out.emplace_back(Str0(e->name), Str0(e->value));
  return out;
}

struct ContextFree {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using Context = std::unique_ptr<const CERT_CONTEXT, ContextFree>;

inline Context MakeContext(const Der& der) {
  return Context(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size())));
}

// The user's and the machine's stores, the key folder and the registry file in a
// temporary folder, and English texts unless a test asks for Italian.
class PrivateStores {
 public:
  PrivateStores() {
    ::setenv("VEXA_CERT_STORE_DIR", (m_dir / "user").c_str(), 1);
    ::setenv("VEXA_MACHINE_CERT_STORE_DIR", (m_dir / "machine").c_str(), 1);
    ::setenv("VEXA_KEYS_DIR", (m_dir / "keys").c_str(), 1);
    ::setenv("VEXA_REGISTRY", (m_dir / "registry.reg").c_str(), 1);
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
  }
  const TempDir& dir() const { return m_dir; }

  // Adds the certificate to a system store ("CA", "ROOT", ...) of the location.
  static bool Add(const char* store, DWORD location, const Der& der) {
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location, store);
    if (h == nullptr) return false;
    const BOOL ok = CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_ALWAYS, nullptr);
    CertCloseStore(h, 0);
    return ok != FALSE;
  }

 private:
  TempDir m_dir{"certdata-test"};
};

}  // namespace vexa::test
