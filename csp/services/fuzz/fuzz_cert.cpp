// Fuzz target: caller bytes as a certificate (CertCreateCertificateContext,
// then every decoder and display text over the parsed certificate's names and
// extensions, its key usages, key length, properties and a memory store), and
// the same bytes given straight to CryptDecodeObject and CryptFormatObject as
// each structure type.
#include <vexa/services/wincert.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

const LPCSTR kTypes[] = {reinterpret_cast<LPCSTR>(5),  reinterpret_cast<LPCSTR>(7),  reinterpret_cast<LPCSTR>(12),
                         reinterpret_cast<LPCSTR>(14), reinterpret_cast<LPCSTR>(15), reinterpret_cast<LPCSTR>(25),
                         reinterpret_cast<LPCSTR>(31), reinterpret_cast<LPCSTR>(35), reinterpret_cast<LPCSTR>(36),
                         szOID_AUTHORITY_INFO_ACCESS,  szOID_CERT_POLICIES};

void DecodeAndFormat(LPCSTR type, const BYTE* p, DWORD n) {
  DWORD cb = 0;
  if (CryptDecodeObject(kEnc, type, p, n, 0, nullptr, &cb)) {
    std::vector<uint64_t> block(cb / 8 + 1);
    CryptDecodeObject(kEnc, type, p, n, 0, block.data(), &cb);
  }
  cb = 0;
  if (CryptFormatObject(kEnc, 0, 0x11, nullptr, type, p, n, nullptr, &cb)) {
    std::vector<uint64_t> text(cb / 8 + 1);
    CryptFormatObject(kEnc, 0, 0x11, nullptr, type, p, n, text.data(), &cb);
  }
  cb = 0;
  if (CryptFormatObject(kEnc, 0, 0, nullptr, type, p, n, nullptr, &cb)) {
    std::vector<uint64_t> text(cb / 8 + 1);
    CryptFormatObject(kEnc, 0, 0, nullptr, type, p, n, text.data(), &cb);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 18) return 0;
  const DWORD n = static_cast<DWORD>(size);
  const BYTE* p = size ? data : nullptr;
  for (LPCSTR type : kTypes) DecodeAndFormat(type, p, n);

  PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, p, n);
  if (c == nullptr) return 0;
  const CERT_INFO* info = c->pCertInfo;
  DecodeAndFormat(reinterpret_cast<LPCSTR>(7), info->Subject.pbData, info->Subject.cbData);
  DecodeAndFormat(reinterpret_cast<LPCSTR>(7), info->Issuer.pbData, info->Issuer.cbData);
  for (DWORD i = 0; i < info->cExtension; ++i)
    DecodeAndFormat(info->rgExtension[i].pszObjId, info->rgExtension[i].Value.pbData,
                    info->rgExtension[i].Value.cbData);
  BYTE usage[2];
  CertGetIntendedKeyUsage(kEnc, c->pCertInfo, usage, sizeof usage);
  DWORD cb = 0;
  if (CertGetEnhancedKeyUsage(c, 0, nullptr, &cb) && cb != 0) {
    std::vector<uint64_t> block(cb / 8 + 1);
    CertGetEnhancedKeyUsage(c, 0, reinterpret_cast<PCERT_ENHKEY_USAGE>(block.data()), &cb);
  }
  CertGetPublicKeyLength(kEnc, &c->pCertInfo->SubjectPublicKeyInfo);
  BYTE hash[20];
  cb = sizeof hash;
  CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &cb);

  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, kEnc, 0, 0, nullptr);
  if (store != nullptr) {
    PCCERT_CONTEXT stored = nullptr;
    CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_ALWAYS, &stored);
    DWORD flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
    PCCERT_CONTEXT issuer = CertGetIssuerCertificateFromStore(store, c, nullptr, &flags);
    if (issuer != nullptr) CertFreeCertificateContext(issuer);
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, kEnc, 0, CERT_FIND_SUBJECT_STR_A, "a", nullptr);
    if (found != nullptr) CertFreeCertificateContext(found);
    if (stored != nullptr) CertDeleteCertificateFromStore(stored);
    CertCloseStore(store, 0);
  }
  CertFreeCertificateContext(c);
  return 0;
}
