// Caller bytes through every extraction function: the record's texts and
// lists are walked whole, the CRL array and the name buffers are checked for
// writes past their ends.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vexa/certdata/certdata.h"

// Runs once before any input and points the user store, machine store, keys and registry variables
// at subfolders of a fresh temporary folder; when mkdtemp fails the variables keep whatever the
// environment already held.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Stores and keys in a private folder, so that the issuer check reads no
  // real store.
  char dir[] = "/tmp/certdata-fuzz-XXXXXX";
  if (::mkdtemp(dir) != nullptr) {
    ::setenv("VEXA_CERT_STORE_DIR", (std::string(dir) + "/user").c_str(), 1);
    ::setenv("VEXA_MACHINE_CERT_STORE_DIR", (std::string(dir) + "/machine").c_str(), 1);
    ::setenv("VEXA_KEYS_DIR", (std::string(dir) + "/keys").c_str(), 1);
    ::setenv("VEXA_REGISTRY", (std::string(dir) + "/registry.reg").c_str(), 1);
  }
  return 0;
}

namespace {

// Reads a text up to its NUL, so a memory checker reports a dangling or unterminated pointer; a
// null text, which certificateHash may be, counts 0.
size_t Touch(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

// The sum is thrown away: its point is that every byte of every text and list node in the record
// gets read before the area is released.
size_t Walk(const CertViewData& d) {
  size_t n = 0;
  for (const char* t : {d.signatureAlgorithm, d.publicKeyAlgorithm, d.validFrom, d.validTo, d.fingerprint,
                        d.certificateHash, d.publicKey, d.eMail, d.serialNumber, d.version})
    n += Touch(t);
  for (const KeyUsageEntry* e = d.keyUsages; e != nullptr; e = e->next) n += Touch(e->text);
  for (const CertNameEntry* e : {d.subject, d.issuer})
    for (; e != nullptr; e = e->next) n += Touch(e->name) + Touch(e->value) + Touch(e->valueType);
  for (const CertExtensionEntry* e : {d.extensions, d.criticalExtensions})
    for (; e != nullptr; e = e->next) n += Touch(e->name) + Touch(e->value);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto length = static_cast<DWORD>(size);
  // The record's texts live in the area, so the area must exist before the fill and Walk must
  // finish before FreeCertViewMem frees them.
  AllocCertViewMem();
  CertViewData d{};
  if (GetCertificateDataFromBuffer(data, length, &d) == 0) (void)Walk(d);
  FreeCertViewMem();

  CrlAddressEntry entries[4];
  // Zeroing gives all four texts a terminator up front, so the check below traps only when
  // GetCRLAddress overwrote all 260 bytes of a text it wrote; count 4 passes the array's capacity.
  std::memset(entries, 0, sizeof entries);
  DWORD count = 4;
  (void)GetCRLAddress(data, length, entries, &count);
  for (const CrlAddressEntry& e : entries)
    if (std::memchr(e.text, '\0', sizeof e.text) == nullptr) __builtin_trap();

  PCCERT_CONTEXT context =
      CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, data, length);
  if (context != nullptr) {
    // The first call, with a null buffer, asks for the name's length including its terminator.
    const LONG need = GetSignerCommonNameCertificateData(context, nullptr);
    if (need > 0) {
      // Filling with 0x7f means a copy that leaves out the terminator ends in 0x7f and traps.
      std::string name(static_cast<size_t>(need), '\x7f');
      GetSignerCommonNameCertificateData(context, name.data());
      if (name.back() != '\0') __builtin_trap();
    }
    // Exactly the documented size, so a write past 260 bytes shows under the memory checker.
    char mail[CERTVIEW_MAIL_ADDRESS_SIZE];
    (void)GetSubjectMailAddress(context, mail);
    CertFreeCertificateContext(context);
  }
  return 0;
}
