// Reading a certificate's display texts from the certificate data library into
// a copy the dialog owns, so that the library's process-wide working area is
// held only while one certificate is read.
#pragma once

#include <QString>

#include <memory>
#include <utility>
#include <vector>

#include "vexa/services/wincert.h"

namespace vexa::certview {

using NameValue = std::pair<QString, QString>;

// The texts one viewer shows.
struct ViewerTexts {
  unsigned long issuerCheck = 0;  // CERTVIEW_* bits of the issuer check
  QString signatureAlgorithm;
  QString publicKeyAlgorithm;
  QString validFrom;
  QString validTo;
  QString fingerprint;
  QString publicKey;
  QString eMail;
  QString serialNumber;
  QString version;
  std::vector<QString> keyUsages;
  std::vector<NameValue> subject;  // name, value; last encoded attribute first
  std::vector<NameValue> issuer;
  std::vector<NameValue> extensions;          // name, value
  std::vector<NameValue> criticalExtensions;  // name, value
};

// What a read gives: the texts, or a failure code and the kind of the read
// that failed (CERTVIEW_ERROR_*).
struct ReadResult {
  std::unique_ptr<ViewerTexts> texts;
  unsigned long code = 0;
  int kind = 0;
};

// The certificate of a file (a null or empty name: CERTVIEW_NO_DATA).
ReadResult ReadFromFile(const char* fileName);
// The certificate of DER bytes (none: CERTVIEW_NO_DATA).
ReadResult ReadFromBuffer(const unsigned char* der, unsigned long length);
// The certificate of a context.
ReadResult ReadFromContext(PCCERT_CONTEXT context);

// The text of an issuer check: "Signature is valid" for 0, else the findings
// each followed by " ," with the last comma removed.
QString ValidityText(unsigned long issuerCheck);

// The subject's common name, empty when there is none.
QString CommonName(PCCERT_CONTEXT context);

}  // namespace vexa::certview
