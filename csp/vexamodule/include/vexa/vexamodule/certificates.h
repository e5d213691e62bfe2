// Container names and card certificates for the system's own programs (the
// certificate monitor, the card tool, the certificate viewer): they list the
// certificates of the cards, find the container that belongs to a certificate
// and read certificates without any CryptoAPI context. They work with the
// token engine directly (slots attached to the configured application, objects
// found by label) and make certificate contexts with the CryptoAPI services.
//
// A container name is the CKA_LABEL (or, with the configuration value
// "FindCertByID", the CKA_ID) of a card's private key and of its certificate.
// Key specs: a key of usage 3 is AT_KEYEXCHANGE (1), usage 1 AT_SIGNATURE (2),
// any other usage 3.
//
// Text outputs take an in/out length: on entry the capacity of the caller's
// buffer in bytes, on return the length of the text with its terminator. A
// buffer too small gets nothing, the result is SCARD_E_INSUFFICIENT_BUFFER and
// the length says what is needed; a cursor is then left where it was, so the
// same call with a larger buffer answers the same item.
//
// Every function catches everything: an unexpected failure is E_OUTOFMEMORY.
#pragma once

#include <list>
#include <string>

#include "vexa/platform/export.h"
#include "vexa/platform/wintypes.h"
#include "vexa/services/wincert.h"

// Results of the cursor functions besides 0 and the CryptoAPI / PC/SC codes.
#define VEXA_NAMES_NO_PRIVATE_KEY 4       // the certificate has no card key (its name is set)
#define VEXA_NAMES_END_OF_OBJECTS (-700)  // no further certificate or key
#define VEXA_NAMES_NO_SLOT (-400)         // the reader's slot cannot be initialised

// One certificate of a card as the card tool lists it: its class, the reader of
// its card and its certificate context. A value type: it owns its reader text
// and holds its own reference of the context (duplicated when it is made or
// copied, freed when it goes), so copies are independent of each other and of
// the context the item was made from.
class VEXA_API CCertificatesList {
 public:
  enum tCLASS : DWORD {
    CLASS_END_ENTITY = 0,  // the certificate has a card key, or is an end-entity certificate
    CLASS_CA = 1,          // CA certificate without card key
    CLASS_ROOT = 2,        // self-issued (root) certificate without card key
  };

  CCertificatesList() noexcept;
  // Takes a reference of pCert (null for none).
  CCertificatesList(DWORD dwClass, std::string szReader, PCCERT_CONTEXT pCert);
  CCertificatesList(const CCertificatesList& other);
  CCertificatesList(CCertificatesList&& other) noexcept;
  CCertificatesList& operator=(const CCertificatesList& other);
  CCertificatesList& operator=(CCertificatesList&& other) noexcept;
  virtual ~CCertificatesList();

  DWORD get_Class() const noexcept { return m_dwClass; }
  void put_Class(DWORD dwClass) noexcept { m_dwClass = dwClass; }
  const std::string& get_Reader() const noexcept { return m_szReader; }
  void put_Reader(std::string szReader) noexcept { m_szReader = std::move(szReader); }
  // The item's own context: valid while the item holds it; duplicate it to keep it longer.
  PCCERT_CONTEXT get_CertContext() const noexcept { return m_pCertContext; }
  // Takes a reference of pCert and frees the one held before.
  void put_CertContext(PCCERT_CONTEXT pCert) noexcept;

  // The class of a certificate that has no card key: root when its encoded
  // issuer equals its encoded subject; CA when the value of its basic
  // constraints extension (2.5.29.19) ends with the byte FF; else 0.
  static DWORD ClassOf(PCCERT_CONTEXT pCert) noexcept;

 private:
  DWORD m_dwClass = CLASS_END_ENTITY;
  std::string m_szReader;
  PCCERT_CONTEXT m_pCertContext = nullptr;
};

// The list GetAllCertContext fills.
using CCertificatesListList = std::list<CCertificatesList>;

extern "C" {

// The next certificate of the reader's card after *cursor (0: from the first;
// advanced past the answered certificate) and its container name in name
// (capacity and length in *nameLen). 0: the container has a card key,
// *keySpec is set; VEXA_NAMES_NO_PRIVATE_KEY: no card key has that name;
// VEXA_NAMES_END_OF_OBJECTS: no further certificate; NTE_BAD_KEYSET: the name
// attribute cannot be read; NTE_NO_MEMORY: the certificate search failed;
// VEXA_NAMES_NO_SLOT: the reader holds no card of the application;
// SCARD_E_INSUFFICIENT_BUFFER (see above); SCARD_E_INVALID_PARAMETER for a null
// argument or an empty reader.
VEXA_API long GetContainerNameOfCertificate(int* cursor, char* name, DWORD* nameLen, const char* reader,
                                            int* keySpec);

// The DER of the certificate of a container: the one in the reader's card, or
// with a null or empty reader the first found walking the cards. *len: on entry
// the capacity of out, on return the DER's length; a null out asks only for
// the length (0). A certificate the card keeps behind the PIN is read after
// PIN verification (no dialog when silent). keySpec plays no part in the
// search. 0; SCARD_E_NO_SUCH_CERTIFICATE; SCARD_E_INSUFFICIENT_BUFFER; a PIN
// verification error; SCARD_E_INVALID_PARAMETER.
VEXA_API long GetCertificate(const char* container, const char* reader, int keySpec, unsigned char* out,
                             DWORD* len, int silent);

// The next container (labelled card key) of the reader's card after *cursor,
// its name (non-printable labels as uppercase hex digits) in name and its key
// spec. 0; VEXA_NAMES_END_OF_OBJECTS; VEXA_NAMES_NO_SLOT;
// SCARD_E_INSUFFICIENT_BUFFER (see above); SCARD_E_INVALID_PARAMETER.
VEXA_API long GetContainerName(int* cursor, char* name, DWORD* nameLen, const char* reader, int* keySpec);

// The reader-selection dialog of the card access library: *reader is the
// caller's buffer, *length its capacity on entry and the name's length with its
// terminator on return. The dialog's result: 1 chosen, 0 not (the reason is the
// card access library's last dialog error).
VEXA_API long SCardDialog(char** reader, long* length, int silent);

}  // extern "C"

// Appends every certificate of every card to list (each with its reader, and
// its class by the class rules when no card key has its label). 0; 1 when a
// certificate cannot be read or decoded (the items appended before stay).
// No card: 0 with nothing appended.
VEXA_API long GetAllCertContext(CCertificatesListList& list);
