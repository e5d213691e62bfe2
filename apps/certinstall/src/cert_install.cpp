#include "vexa/certinstall/cert_install.h"

namespace vexa::certinstall {

DWORD OpenStore(const char*, bool, HCERTSTORE* store) {
  if (store) *store = nullptr;
  return ERROR_NOT_SUPPORTED;
}
DWORD InstallAuthorityCertificate(std::span<const BYTE>, DWORD* certClass) {
  if (certClass) *certClass = 0;
  return ERROR_NOT_SUPPORTED;
}
DWORD InstallKeyedCertificate(HCERTSTORE, std::span<const BYTE>, const std::string&, DWORD, HCRYPTPROV,
                              PCCERT_CONTEXT* added) {
  if (added) *added = nullptr;
  return ERROR_NOT_SUPPORTED;
}
DWORD ParseCertificate(std::span<const BYTE>, PCCERT_CONTEXT* ctx) {
  if (ctx) *ctx = nullptr;
  return ERROR_NOT_SUPPORTED;
}

}  // namespace vexa::certinstall
