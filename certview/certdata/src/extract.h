// What the viewer shows of one certificate, made with the CryptoAPI services
// into ordinary strings first; placing it in the working area comes after.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "vexa/services/wincert.h"

namespace vexa::certdata {

struct NameItem {
  std::string name, value, type;
};
struct ExtensionItem {
  std::string name, value;
};

struct View {
  DWORD issuerCheck = 0;
  std::string signatureAlgorithm, publicKeyAlgorithm, validFrom, validTo, fingerprint;
  std::optional<std::string> certificateHash;
  std::string publicKey, eMail;
  std::vector<std::string> keyUsages;
  std::string serialNumber, version;
  std::vector<NameItem> subject, issuer;  // last attribute of the encoded name first
  std::vector<ExtensionItem> extensions, criticalExtensions;
};

// Every text of the certificate. Throws std::bad_alloc only; whatever the
// services cannot give is left empty.
View Extract(PCCERT_CONTEXT context);

// The attribute list of an encoded name, last attribute first; an attribute
// type not in the table is "Unknown type" / "Unknown data" in a subject and
// empty in an issuer. Empty when the name cannot be decoded.
std::vector<NameItem> NameList(const CERT_NAME_BLOB& name, bool subject);

// The result of the issuer check against the user's "CA" store, then "root".
DWORD IssuerCheck(PCCERT_CONTEXT context);

// The last emailAddress attribute of the subject: 0 with mail set when there is
// one, 0 alone when there is none, or the services' error code when the subject
// cannot be decoded.
DWORD SubjectMail(PCCERT_CONTEXT context, std::optional<std::string>& mail);

// The key usage texts, "None" (in the user's language) when no bit is listed.
std::vector<std::string> KeyUsageTexts(const CERT_INFO& info);

}  // namespace vexa::certdata
