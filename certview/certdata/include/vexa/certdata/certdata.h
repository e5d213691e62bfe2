// Certificate data extraction (libvexacertdata): the display texts of one X.509
// certificate for the certificate viewer, made with the CryptoAPI services.
//
// Texts are zero-terminated 8-bit strings in the system's code page (UTF-8
// here). Names of weekdays and months and the words "Version" and "None" come
// from the library's string table, in English or Italian by the user's language
// (LC_ALL, LC_MESSAGES, LANG).
//
// The working area: AllocCertViewMem creates it, GetCertificateData (and the
// FromContext / FromBuffer / FromFile forms) place every text and list of the
// record in it, FreeCertViewMem releases it whole. The caller never frees a
// single text. The area grows in blocks that never move, so every text stays
// valid until FreeCertViewMem; it stops growing at CERTVIEW_AREA_LIMIT bytes.
// Texts that no longer fit are left empty (""), list entries that no longer fit
// are left out, and the thread's last error (GetLastError of the services) is
// ERROR_NOT_ENOUGH_MEMORY after such a fill, 0 after a complete one. Without an
// area every text is left empty the same way.
//
// One area per process, guarded by a lock: fills from several threads do not
// corrupt it, but one area serves one certificate view at a time.
#pragma once
#include <vexa/services/wincert.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Records --------------------------------------------------------------------

// One key usage: its text and the next entry (null at the end).
typedef struct _KeyUsageEntry {
  char* text;
  struct _KeyUsageEntry* next;
} KeyUsageEntry;

// One attribute of a subject or issuer name.
typedef struct _CertNameEntry {
  char* name;       // display name of the attribute type
  char* value;      // the value text
  char* valueType;  // the CERT_RDN_* value type in lowercase hex ("4", "c")
  struct _CertNameEntry* next;
} CertNameEntry;

// One extension.
typedef struct _CertExtensionEntry {
  char* name;   // display name of the extension
  char* value;  // display text of its value
  struct _CertExtensionEntry* next;
} CertExtensionEntry;

// Values of the issuer check (CertViewData.issuerCheck), a bit set.
#define CERTVIEW_ISSUER_OK 0x0u                 // an issuer was found and both checks passed
#define CERTVIEW_SIGNATURE_FAILED 0x1u          // CERT_STORE_SIGNATURE_FLAG
#define CERTVIEW_OUTSIDE_VALIDITY 0x2u          // CERT_STORE_TIME_VALIDITY_FLAG
#define CERTVIEW_ISSUER_NOT_FOUND 0x20000u      // CERT_STORE_NO_ISSUER_FLAG

// The record GetCertificateData fills; the caller allocates it zeroed. Two
// numbers, then the texts and lists as pointers into the working area.
typedef struct _CertViewData {
  DWORD reserved;               // 0
  DWORD issuerCheck;            // CERTVIEW_* bits
  char* signatureAlgorithm;     // display name of the signature algorithm ("" when not in the table)
  char* publicKeyAlgorithm;     // display name of the public key's algorithm
  char* validFrom;              // "Monday, 05 March 2007, 14:03.09 (U.T.C.)"
  char* validTo;
  char* fingerprint;            // the SHA-1 hash property in hex ("" when CryptoAPI gives none)
  char* certificateHash;        // SHA-1 of the encoding in hex; null when it cannot be computed
  char* publicKey;              // the subject public key bit string in hex
  char* eMail;                  // the subject's e-mail address, "" when absent
  KeyUsageEntry* keyUsages;     // at least one entry ("None" alone when no usage is listed; one
                                // entry with an empty text when the area has no room for it)
  char* serialNumber;           // most significant byte first, in hex
  char* version;                // "Version 3" (Italian "Versione 3")
  CertNameEntry* subject;       // last attribute of the encoded name first
  CertNameEntry* issuer;
  CertExtensionEntry* extensions;          // non-critical ones; null when none
  CertExtensionEntry* criticalExtensions;  // critical ones; null when none
} CertViewData;

// One CRL address (GetCRLAddress): 264 bytes.
#define CERTVIEW_CRL_TEXT_SIZE 260
#define CERTVIEW_CRL_HTTP 0xF1u  // kind of an HTTP URL
#define CERTVIEW_CRL_IP 0xF2u    // kind of an IP address
#define CERTVIEW_CRL_LDAP 0xF4u  // kind of an LDAP URL
typedef struct _CrlAddressEntry {
  char text[CERTVIEW_CRL_TEXT_SIZE];  // NUL-terminated, at most 259 bytes
  uint32_t kind;                      // CERTVIEW_CRL_*, untouched for other forms
} CrlAddressEntry;

// The size of the buffer GetSubjectMailAddress writes: at most 259 bytes of
// address and the NUL.
#define CERTVIEW_MAIL_ADDRESS_SIZE 260

// The working area stops growing at this many bytes.
#define CERTVIEW_AREA_LIMIT (8u * 1024u * 1024u)

// Results besides 0 and the system's error codes.
#define CERTVIEW_NO_DATA 0xFFFFF  // a zero length or a null file name
#define CERTVIEW_NO_CRL (-1)      // GetCRLAddress: no distribution point to list

// ---- Functions ----------------------------------------------------------------------

// Creates the process's working area: 0 (also when it exists already: its texts
// stay valid), or ERROR_NOT_ENOUGH_MEMORY.
VEXA_API LONG AllocCertViewMem(void);
// Releases the working area and every text in it: 0, or ERROR_INVALID_HANDLE
// when there is none.
VEXA_API LONG FreeCertViewMem(void);

// Fills data from the certificate (see the top for the area). A null context or
// record fills nothing.
VEXA_API void GetCertificateData(PCCERT_CONTEXT context, CertViewData* data);
// The same; 0 (ERROR_INVALID_PARAMETER for a null context or record).
VEXA_API LONG GetCertificateDataFromContext(PCCERT_CONTEXT context, CertViewData* data);
// The same from DER bytes: CERTVIEW_NO_DATA when length is 0; the services'
// error code when the bytes are not a certificate; else 0.
VEXA_API LONG GetCertificateDataFromBuffer(const BYTE* der, DWORD length, CertViewData* data);
// The same from a certificate file (DER, PEM or PKCS #7): the first certificate
// of the file is shown. CERTVIEW_NO_DATA for a null name; the services' error
// code (-1 when they give none) when the file cannot be opened as a certificate
// store; CRYPT_E_NOT_FOUND when it holds no certificate; else 0.
VEXA_API LONG GetCertificateDataFromFile(const char* path, CertViewData* data);

// The subject's common name (the last common-name attribute of the encoded
// subject). buffer null: the length of the name with its terminator (0 when
// there is none). Else 0, the name copied (the buffer must hold the length asked
// for), or the buffer untouched when there is none. A work area of its own, so
// it may be called at any time.
VEXA_API LONG GetSignerCommonNameCertificateData(PCCERT_CONTEXT context, char* buffer);

// The subject's e-mail address (the last emailAddress attribute of the subject
// name, not the alternative names) into buffer, which holds
// CERTVIEW_MAIL_ADDRESS_SIZE bytes: longer addresses are cut to 259 bytes. 0
// (buffer untouched when there is no address); the services' error code when the
// subject cannot be decoded; ERROR_INVALID_PARAMETER for a null argument.
VEXA_API LONG GetSubjectMailAddress(PCCERT_CONTEXT context, char* buffer);

// The CRL distribution points of a DER certificate: entry i from the first name
// of point i. *count on input is the number of entries the array holds (entries
// may be null with *count 0); nothing is written past them. On output *count is
// the number of points the certificate lists, which may exceed the capacity. 0;
// CERTVIEW_NO_CRL (count untouched) when the certificate has no distribution
// points extension, it cannot be decoded or it lists no point; the services'
// error code when the bytes are not a certificate; ERROR_INVALID_PARAMETER for a
// null count, or null entries with a non-zero count.
VEXA_API LONG GetCRLAddress(const BYTE* der, DWORD length, CrlAddressEntry* entries, DWORD* count);

#ifdef __cplusplus
}
static_assert(sizeof(CrlAddressEntry) == 264, "CRL address entry layout");
#endif
