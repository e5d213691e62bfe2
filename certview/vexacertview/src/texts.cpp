/*
 * Supplies the dialogs' visible strings and texts for error codes. Text registers the English and
 * Italian tables once under one module name, then looks each id up in the platform string table.
 * SystemMessage maps known system and crypto error codes to fixed English messages and formats any
 * other code in hexadecimal.
 */
#include "texts.h"

#include <array>
#include <cstdio>
#include <mutex>

#include "vexa/platform/stringtable.h"
#include "vexa/services/wincert.h"
#include "vexa/services/wincrypt.h"

namespace vexa::certview {
namespace {

// Register and Text both use this key, so the lookup finds the tables registered under it.
constexpr const char* kModule = "vexacertview";

// Both tables list the same 35 ids in the same order. An & in a button text marks the mnemonic
// letter that Qt underlines.
constexpr StringEntry kEnglish[] = {
    {IDS_VALUE, "Value"},
    {IDS_DATA, "Data"},
    {IDS_KEY_USAGE, "Public Key Usage"},
    {IDS_SERIAL_NUMBER, "Serial Number"},
    {IDS_VERSION, "Version"},
    {IDS_SUBJECT, "Subject"},
    {IDS_ISSUER, "Certification Authority"},
    {IDS_VALID_FROM, "Emission Date"},
    {IDS_VALID_TO, "Expiration Date"},
    {IDS_PUBLIC_KEY_ALGORITHM, "Public Key Algorithm"},
    {IDS_PUBLIC_KEY, "Public Key"},
    {IDS_HASH_ALGORITHM, "Hashing Algorithm"},
    {IDS_CERTIFICATE_HASH, "Certificate Hash"},
    {IDS_ERROR, "Error"},
    {IDS_FILE_EMPTY, "File string empty."},
    {IDS_BUFFER_EMPTY, "Certificate buffer empty."},
    {IDS_INVALID_CERTIFICATE, "Invalid Certificate."},
    {IDS_SELECT_CERTIFICATE, "You must select a certificate\nbefore viewing its properties."},
    {IDS_WARNING, "Warning"},
    {IDS_CA_EXPIRED, "CA certificate expired"},
    {IDS_USER_INVALID, "User certificate invalid"},
    {IDS_CA_NOT_FOUND, "CA certificate not found"},
    {IDS_SIGNATURE_VALID, "Signature is valid"},
    {IDS_VALIDITY, "Validity"},
    {IDS_SIGN_DATE, "Sign Date"},
    {IDS_PROGRESSIVE_ORDER, "Progressive order"},
    {IDS_CERTIFICATE, "Certificate"},
    {IDS_READER, "Smart Card Reader"},
    {IDS_VIEWER_TITLE, "Certificate Viewer"},
    {IDS_DATA_DETAILS, "Data Details"},
    {IDS_OK, "OK"},
    {IDS_SIGNERS_TITLE, "Signer(s) List"},
    {IDS_VIEW_CERTIFICATE, "View &Certificate"},
    {IDS_EXIT, "&Exit"},
    {IDS_CERTIFICATES_TITLE, "Certificates List"},
};

constexpr StringEntry kItalian[] = {
    {IDS_VALUE, "Valore"},
    {IDS_DATA, "Dato"},
    {IDS_KEY_USAGE, "Uso della chiave pubblica"},
    {IDS_SERIAL_NUMBER, "Numero di serie"},
    {IDS_VERSION, "Versione"},
    {IDS_SUBJECT, "Soggetto"},
    {IDS_ISSUER, "Autorità di certificazione"},
    {IDS_VALID_FROM, "Data di emissione"},
    {IDS_VALID_TO, "Data di scadenza"},
    {IDS_PUBLIC_KEY_ALGORITHM, "Algoritmo della chiave pubblica"},
    {IDS_PUBLIC_KEY, "Chiave pubblica"},
    {IDS_HASH_ALGORITHM, "Algoritmo di hash"},
    {IDS_CERTIFICATE_HASH, "Impronta del certificato"},
    {IDS_ERROR, "Errore"},
    {IDS_FILE_EMPTY, "Nome del file vuoto."},
    {IDS_BUFFER_EMPTY, "Buffer del certificato vuoto."},
    {IDS_INVALID_CERTIFICATE, "Certificato non valido."},
    {IDS_SELECT_CERTIFICATE, "Selezionare un certificato\nprima di visualizzarne le proprietà."},
    {IDS_WARNING, "Attenzione"},
    {IDS_CA_EXPIRED, "Certificato della CA scaduto"},
    {IDS_USER_INVALID, "Certificato dell'utente non valido"},
    {IDS_CA_NOT_FOUND, "Certificato della CA non trovato"},
    {IDS_SIGNATURE_VALID, "La firma è valida"},
    {IDS_VALIDITY, "Validità"},
    {IDS_SIGN_DATE, "Data della firma"},
    {IDS_PROGRESSIVE_ORDER, "Ordine progressivo"},
    {IDS_CERTIFICATE, "Certificato"},
    {IDS_READER, "Lettore di smart card"},
    {IDS_VIEWER_TITLE, "Visualizzatore di certificati"},
    {IDS_DATA_DETAILS, "Dettagli del dato"},
    {IDS_OK, "OK"},
    {IDS_SIGNERS_TITLE, "Elenco dei firmatari"},
    {IDS_VIEW_CERTIFICATE, "Visualizza &certificato"},
    {IDS_EXIT, "&Esci"},
    {IDS_CERTIFICATES_TITLE, "Elenco dei certificati"},
};

// Pairs an error code with its English message.
struct SystemText {
  unsigned long code;
  const char* text;
};

// The system's texts of the codes the certificate functions give.
constexpr SystemText kSystemTexts[] = {
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {static_cast<unsigned long>(CRYPT_E_FILE_ERROR), "An error occurred while reading or writing to a file."},
    {static_cast<unsigned long>(CRYPT_E_NOT_FOUND), "Cannot find object or property."},
    {static_cast<unsigned long>(CRYPT_E_ASN1_ERROR), "ASN1 internal encode or decode error."},
    {static_cast<unsigned long>(CRYPT_E_ASN1_EOD), "ASN1 unexpected end of data."},
    {static_cast<unsigned long>(CRYPT_E_ASN1_CORRUPT), "ASN1 corrupted data."},
    {static_cast<unsigned long>(CRYPT_E_ASN1_BADTAG), "ASN1 bad tag value met."},
    {static_cast<unsigned long>(E_OUTOFMEMORY), "Not enough storage is available to complete this operation."},
    {static_cast<unsigned long>(E_INVALIDARG), "The parameter is incorrect."},
};

// call_once registers the tables exactly once, even with concurrent calls, and only when Text is
// first called.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterStringTable(kModule, kEnglish, kItalian); });
}

}  // namespace

// Every call registers first, so Text works without any setup. An id missing from the tables gives
// an empty QString.
QString Text(UINT id) {
  Register();
  const std::optional<std::string> text = LoadString(kModule, id);
  return text ? QString::fromStdString(*text) : QString();
}

QString SystemMessage(unsigned long code) {
  // HRESULT-style codes may arrive sign-extended from a 32-bit long.
  const unsigned long low = code & 0xFFFFFFFFul;
  // Example: an HRESULT such as E_INVALIDARG, held in a signed 32-bit long and widened to a 64-bit
  // unsigned long, arrives with its upper 32 bits all ones. Masking keeps the low 32 bits for the
  // comparison.
  for (const SystemText& t : kSystemTexts) {
    // A code matches only when it has no upper bits or its upper 32 bits are all ones. Any other
    // upper bits match no entry and fall through to the hexadecimal text.
    if ((t.code & 0xFFFFFFFFul) == low && (code == low || (code >> 32) == 0xFFFFFFFFul)) {
      // The first match wins; ERROR_INVALID_PARAMETER and E_INVALIDARG carry the same message.
      return QString::fromUtf8(t.text);
    }
  }
  // 48 bytes hold the 16-character prefix, up to 16 hex digits and the terminator. snprintf
  // truncates rather than writing past the buffer.
  char buf[48];
  std::snprintf(buf, sizeof buf, "Win32 error : 0x%lx", code);
  return QString::fromLatin1(buf);
}

}  // namespace vexa::certview
