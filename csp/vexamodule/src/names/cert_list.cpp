// CCertificatesList: a card certificate with its reader and class, owning what
// it holds.
#include <cstring>
#include <utility>

#include "vexa/vexamodule/certificates.h"

namespace {

// A reference of the context of its own (null stays null).
PCCERT_CONTEXT Reference(PCCERT_CONTEXT p) noexcept { return p != nullptr ? CertDuplicateCertificateContext(p) : nullptr; }

void Release(PCCERT_CONTEXT& p) noexcept {
  if (p != nullptr) CertFreeCertificateContext(p);
  p = nullptr;
}

}  // namespace

CCertificatesList::CCertificatesList() noexcept = default;

CCertificatesList::CCertificatesList(DWORD dwClass, std::string szReader, PCCERT_CONTEXT pCert)
    : m_dwClass(dwClass), m_szReader(std::move(szReader)), m_pCertContext(Reference(pCert)) {}

CCertificatesList::CCertificatesList(const CCertificatesList& other)
    : m_dwClass(other.m_dwClass), m_szReader(other.m_szReader), m_pCertContext(Reference(other.m_pCertContext)) {}

CCertificatesList::CCertificatesList(CCertificatesList&& other) noexcept
    : m_dwClass(other.m_dwClass),
      m_szReader(std::move(other.m_szReader)),
      m_pCertContext(std::exchange(other.m_pCertContext, nullptr)) {}

CCertificatesList& CCertificatesList::operator=(const CCertificatesList& other) {
  if (this != &other) {
    std::string reader = other.m_szReader;  // may throw: nothing changed yet
    PCCERT_CONTEXT cert = Reference(other.m_pCertContext);
    Release(m_pCertContext);
    m_dwClass = other.m_dwClass;
    m_szReader = std::move(reader);
    m_pCertContext = cert;
  }
  return *this;
}

CCertificatesList& CCertificatesList::operator=(CCertificatesList&& other) noexcept {
  if (this != &other) {
    Release(m_pCertContext);
    m_dwClass = other.m_dwClass;
    m_szReader = std::move(other.m_szReader);
    m_pCertContext = std::exchange(other.m_pCertContext, nullptr);
  }
  return *this;
}

CCertificatesList::~CCertificatesList() { Release(m_pCertContext); }

void CCertificatesList::put_CertContext(PCCERT_CONTEXT pCert) noexcept {
  PCCERT_CONTEXT mine = Reference(pCert);  // before the release: pCert may be the one held
  Release(m_pCertContext);
  m_pCertContext = mine;
}

DWORD CCertificatesList::ClassOf(PCCERT_CONTEXT pCert) noexcept {
  if (pCert == nullptr || pCert->pCertInfo == nullptr) return CLASS_END_ENTITY;
  const CERT_INFO& info = *pCert->pCertInfo;
  if (info.Issuer.cbData == info.Subject.cbData &&
      (info.Issuer.cbData == 0 || std::memcmp(info.Issuer.pbData, info.Subject.pbData, info.Issuer.cbData) == 0))
    return CLASS_ROOT;
  for (DWORD i = 0; i < info.cExtension; ++i) {
    const CERT_EXTENSION& ext = info.rgExtension[i];
    if (ext.pszObjId == nullptr || std::strcmp(ext.pszObjId, szOID_BASIC_CONSTRAINTS2) != 0) continue;
    // cA TRUE is encoded as the boolean FF, the last byte of a value without a path length.
    if (ext.Value.cbData > 0 && ext.Value.pbData[ext.Value.cbData - 1] == 0xFF) return CLASS_CA;
    break;
  }
  return CLASS_END_ENTITY;
}
