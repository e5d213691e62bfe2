#include "cert_read.h"

#include <mutex>
#include <string>

#include "texts.h"
#include "vexa/certdata/certdata.h"
#include "vexa/certview/certview.h"

namespace vexa::certview {
namespace {

// Guards this library's use of the certificate data library's working area,
// which is one per process: looked for, made, filled, copied and released as
// one step.
std::mutex g_areaLock;

QString Q(const char* s) { return s == nullptr ? QString() : QString::fromUtf8(s); }

std::vector<NameValue> Names(const CertNameEntry* e) {
  std::vector<NameValue> out;
  for (; e != nullptr; e = e->next) out.emplace_back(Q(e->name), Q(e->value));
  return out;
}

std::vector<NameValue> Extensions(const CertExtensionEntry* e) {
  std::vector<NameValue> out;
  for (; e != nullptr; e = e->next) out.emplace_back(Q(e->name), Q(e->value));
  return out;
}

std::unique_ptr<ViewerTexts> Copy(const CertViewData& d) {
  auto t = std::make_unique<ViewerTexts>();
  t->issuerCheck = d.issuerCheck;
  t->signatureAlgorithm = Q(d.signatureAlgorithm);
  t->publicKeyAlgorithm = Q(d.publicKeyAlgorithm);
  t->validFrom = Q(d.validFrom);
  t->validTo = Q(d.validTo);
  t->fingerprint = Q(d.fingerprint);
  t->publicKey = Q(d.publicKey);
  t->eMail = Q(d.eMail);
  t->serialNumber = Q(d.serialNumber);
  t->version = Q(d.version);
  for (const KeyUsageEntry* e = d.keyUsages; e != nullptr; e = e->next) t->keyUsages.push_back(Q(e->text));
  t->subject = Names(d.subject);
  t->issuer = Names(d.issuer);
  t->extensions = Extensions(d.extensions);
  t->criticalExtensions = Extensions(d.criticalExtensions);
  return t;
}

// Reads the certificate with fill and copies the record out. The working
// area is the process's: when some other part of the program holds one (the
// program may use the certificate data library itself), the texts are read
// into it and it is left to its owner; else this read makes one and releases
// it again. kind names the read for a failure of fill.
template <class Fill>
ReadResult Read(int kind, Fill fill) {
  ReadResult r;
  std::lock_guard<std::mutex> lock(g_areaLock);  // the working area, see g_areaLock
  auto fillAndCopy = [&](bool* complete) {
    CertViewData data{};
    SetLastError(0);
    const LONG code = fill(&data);
    *complete = GetLastError() == 0;
    if (code == 0) {
      r.texts = Copy(data);
    } else {
      r.code = static_cast<unsigned long>(code);
      r.kind = kind;
    }
    return code == 0;
  };
  // Without an area the texts stay empty and the fill says it was not
  // complete: a complete fill found an area that is not ours.
  bool complete = false;
  if (!fillAndCopy(&complete) || complete) return r;

  const LONG alloc = AllocCertViewMem();
  if (alloc != 0) {
    r.texts.reset();
    r.code = static_cast<unsigned long>(alloc);
    r.kind = CERTVIEW_ERROR_BUFFER;
    return r;
  }
  // Still not complete (or failing, or throwing): the area may have been there
  // already, full; it is left to its owner rather than freed under it. (The
  // texts of one certificate never fill a whole area of ours.)
  const bool ok = fillAndCopy(&complete);
  if (!ok || !complete) return r;
  const LONG freed = FreeCertViewMem();
  if (freed != 0) {
    r.texts.reset();
    r.code = static_cast<unsigned long>(freed);
    r.kind = CERTVIEW_ERROR_BUFFER;
  }
  return r;
}

}  // namespace

ReadResult ReadFromFile(const char* fileName) {
  if (fileName == nullptr || *fileName == '\0') {
    return ReadResult{nullptr, CERTVIEW_NO_DATA, CERTVIEW_ERROR_FILE};
  }
  return Read(CERTVIEW_ERROR_FILE, [&](CertViewData* d) { return GetCertificateDataFromFile(fileName, d); });
}

ReadResult ReadFromBuffer(const unsigned char* der, unsigned long length) {
  if (der == nullptr || length == 0) {
    return ReadResult{nullptr, CERTVIEW_NO_DATA, CERTVIEW_ERROR_BUFFER};
  }
  return Read(CERTVIEW_ERROR_BUFFER,
              [&](CertViewData* d) { return GetCertificateDataFromBuffer(der, static_cast<DWORD>(length), d); });
}

ReadResult ReadFromContext(PCCERT_CONTEXT context) {
  return Read(CERTVIEW_ERROR_CONTEXT, [&](CertViewData* d) { return GetCertificateDataFromContext(context, d); });
}

QString ValidityText(unsigned long issuerCheck) {
  if (issuerCheck == CERTVIEW_ISSUER_OK) return Text(IDS_SIGNATURE_VALID);
  struct Finding {
    unsigned long bit;
    UINT text;
  };
  static constexpr Finding kFindings[] = {
      {CERTVIEW_ISSUER_NOT_FOUND, IDS_CA_NOT_FOUND},
      {CERTVIEW_OUTSIDE_VALIDITY, IDS_CA_EXPIRED},
      {CERTVIEW_SIGNATURE_FAILED, IDS_USER_INVALID},
  };
  QString out;
  for (const Finding& f : kFindings) {
    if ((issuerCheck & f.bit) != 0) out += Text(f.text) + QStringLiteral(" ,");
  }
  if (!out.isEmpty()) out.chop(1);
  return out;
}

QString CommonName(PCCERT_CONTEXT context) {
  if (context == nullptr) return {};
  const LONG length = GetSignerCommonNameCertificateData(context, nullptr);
  if (length <= 0) return {};
  std::string name(static_cast<size_t>(length), '\0');
  if (GetSignerCommonNameCertificateData(context, name.data()) != 0) return {};
  name.resize(std::char_traits<char>::length(name.c_str()));
  return QString::fromStdString(name);
}

}  // namespace vexa::certview
