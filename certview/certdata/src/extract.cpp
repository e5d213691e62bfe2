/*
 * Turns one certificate context into a View of standard strings and vectors, which the exported
 * functions then copy into the shared area. Extract gathers each field in turn. Names and
 * extensions are decoded through two-call CryptoAPI decodes into word-aligned blocks, display
 * names come from the tables, and hex, date and localized texts come from the text helpers. The
 * issuer check searches the CA and root system stores. NameList and SubjectMail also serve the
 * exported functions directly, and nothing here touches the area or its lock.
 */
#include "extract.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "string_table.h"
#include "tables.h"
#include "texts.h"
#include "vexa/certdata/certdata.h"
#include "vexa/services/wincrypt.h"

namespace vexa::certdata {

namespace {

// A decoded CryptoAPI structure in a block of its own (aligned for any field).
class Decoded {
 public:
  // false, with the services' last error, when the bytes do not decode.
  bool Decode(LPCSTR type, const BYTE* bytes, DWORD length) {
    DWORD size = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING, type, bytes, length, 0, nullptr, &size)) return false;
    // The size is rounded up to 64-bit words plus one so pointers inside the decoded structure are
    // aligned; the Decoded object must outlive every pointer As returns.
    m_block.assign(size / sizeof(uint64_t) + 1, 0);
    size = static_cast<DWORD>(m_block.size() * sizeof(uint64_t));
    return CryptDecodeObject(X509_ASN_ENCODING, type, bytes, length, 0, m_block.data(), &size) != FALSE;
  }
  template <class T>
  const T* As() const {
    return reinterpret_cast<const T*>(m_block.data());
  }

 private:
  std::vector<uint64_t> m_block;
};

std::span<const BYTE> Bytes(const BYTE* p, DWORD n) {
  // An empty span for a null pointer or a zero length.
  if (p == nullptr || n == 0) return {};
  return {p, static_cast<size_t>(n)};
}

std::string AlgorithmText(const char* oid) {
  const char* name = AlgorithmName(oid);
  // An OID missing from the table gives "".
  return name == nullptr ? std::string() : std::string(name);
}

// A name attribute's value as text: BMP and UTF-8 strings come as UTF-16 units,
// every other type is the value's bytes up to the first NUL.
std::string ValueText(const CERT_RDN_ATTR& attr) {
  const auto bytes = Bytes(attr.Value.pbData, attr.Value.cbData);
  if (attr.dwValueType == CERT_RDN_BMP_STRING || attr.dwValueType == CERT_RDN_UTF8_STRING) {
    // The raw bytes are read as UTF-16 units in host order, and an odd trailing byte is dropped: 5
    // bytes give 2 units.
    std::u16string units(bytes.size() / 2, u'\0');
    if (!units.empty()) std::memcpy(units.data(), bytes.data(), units.size() * 2);
    const size_t end = units.find(u'\0');
    if (end != std::u16string::npos) units.resize(end);
    return Utf16Text(units);
  }
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const size_t end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  return text;
}

std::string TypeText(DWORD type) {
  char buf[24];
  // Lowercase hex without padding: type 12 gives "c".
  std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(type));
  return buf;
}

std::string FingerprintText(PCCERT_CONTEXT context) {
  BYTE hash[64];
  DWORD size = sizeof hash;
  // A missing property gives ""; the size is capped to the buffer before the hex conversion.
  if (!CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, hash, &size)) return {};
  return HexText(Bytes(hash, std::min<DWORD>(size, sizeof hash)));
}

std::optional<std::string> CertificateHashText(PCCERT_CONTEXT context) {
  if (context->pbCertEncoded == nullptr || context->cbCertEncoded == 0) return std::nullopt;
  HCRYPTPROV prov = 0;
  // A verify-only provider, released right after hashing whether or not the hash succeeded.
  if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return std::nullopt;
  BYTE hash[64];
  DWORD size = sizeof hash;
  const BOOL ok =
      CryptHashCertificate(prov, CALG_SHA1, 0, context->pbCertEncoded, context->cbCertEncoded, hash, &size);
  CryptReleaseContext(prov, 0);
  if (!ok) return std::nullopt;
  return HexText(Bytes(hash, std::min<DWORD>(size, sizeof hash)));
}

std::string FormattedExtension(const CERT_EXTENSION& ext) {
  DWORD size = 0;
  const DWORD options = CRYPT_FORMAT_STR_MULTI_LINE | CRYPT_FORMAT_STR_NO_HEX;
  if (!CryptFormatObject(X509_ASN_ENCODING, 0, options, nullptr, ext.pszObjId, ext.Value.pbData, ext.Value.cbData,
                         nullptr, &size))
    return {};
  // The byte size from the first call is turned into WCHARs plus one spare, and the last element
  // is forced to NUL after the second call.
  std::vector<WCHAR> text(size / sizeof(WCHAR) + 1, u'\0');
  size = static_cast<DWORD>(text.size() * sizeof(WCHAR));
  if (!CryptFormatObject(X509_ASN_ENCODING, 0, options, nullptr, ext.pszObjId, ext.Value.pbData, ext.Value.cbData,
                         text.data(), &size))
    return {};
  text.back() = u'\0';
  return Utf16Text(text.data());
}

// Closes a store when it goes.
struct StoreCloser {
  void operator()(void* store) const noexcept { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using StoreOwner = std::unique_ptr<void, StoreCloser>;

}  // namespace

std::vector<NameItem> NameList(const CERT_NAME_BLOB& name, bool subject) {
  std::vector<NameItem> list;
  Decoded decoded;
  if (!decoded.Decode(X509_NAME, name.pbData, name.cbData)) return list;
  const auto* info = decoded.As<CERT_NAME_INFO>();
  for (DWORD i = 0; i < info->cRDN; ++i) {
    const CERT_RDN& rdn = info->rgRDN[i];
    if (rdn.cRDNAttr == 0) continue;
    const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[0];  // further values of the RDN are not listed
    NameItem item;
    // An attribute type missing from the table gets placeholder texts in the subject and an empty
    // name and value in the issuer; either way it is listed with its value type.
    if (const char* type = AttributeTypeName(attr.pszObjId)) {
      item.name = type;
      item.value = ValueText(attr);
    } else if (subject) {
      item.name = "Unknown type";
      item.value = "Unknown data";
    }
    item.type = TypeText(attr.dwValueType);
    list.push_back(std::move(item));
  }
  // Encoded order C, O, CN comes out as CN, O, C.
  std::reverse(list.begin(), list.end());
  return list;
}

DWORD IssuerCheck(PCCERT_CONTEXT context) {
  // The CA store is tried first, then root; a store that fails to open or has no candidate is
  // skipped.
  for (const char* name : {"CA", "root"}) {
    StoreOwner store(CertOpenSystemStoreA(0, name));
    if (!store) continue;
    // The flags are both input and output: the checks asked for go in, and the bits left set on
    // return are the checks that failed.
    DWORD flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
    PCCERT_CONTEXT issuer = CertGetIssuerCertificateFromStore(store.get(), context, nullptr, &flags);
    if (issuer == nullptr) continue;  // no candidate here: the next store
    // A candidate whose key does not verify the signature: the next one, with
    // the flags as the last call left them.
    while (issuer != nullptr && (flags & CERT_STORE_SIGNATURE_FLAG) != 0)
      issuer = CertGetIssuerCertificateFromStore(store.get(), context, issuer, &flags);
    // When every candidate in a store fails the signature check, the result is not found, and the
    // root store is not tried.
    if (issuer == nullptr) return CERTVIEW_ISSUER_NOT_FOUND;
    CertFreeCertificateContext(issuer);
    // The remaining bits: 0 when both checks passed, 0x2 when only the validity period failed.
    return flags;
  }
  return CERTVIEW_ISSUER_NOT_FOUND;
}

DWORD SubjectMail(PCCERT_CONTEXT context, std::optional<std::string>& mail) {
  mail.reset();
  Decoded decoded;
  if (!decoded.Decode(X509_NAME, context->pCertInfo->Subject.pbData, context->pCertInfo->Subject.cbData)) {
    const DWORD code = GetLastError();
    // A failed decode that leaves no last error is reported as CRYPT_E_ASN1_BADTAG.
    return code != 0 ? code : static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
  }
  const auto* info = decoded.As<CERT_NAME_INFO>();
  for (DWORD i = 0; i < info->cRDN; ++i) {
    const CERT_RDN& rdn = info->rgRDN[i];
    if (rdn.cRDNAttr == 0) continue;
    const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[0];
    // The OID is compared exactly, and the loop keeps going, so the last emailAddress attribute
    // wins.
    if (attr.pszObjId == nullptr || std::strcmp(attr.pszObjId, szOID_RSA_emailAddr) != 0) continue;
    // The value's bytes as they are, whatever their string type.
    const auto bytes = Bytes(attr.Value.pbData, attr.Value.cbData);
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const size_t end = text.find('\0');
    if (end != std::string::npos) text.resize(end);
    mail = std::string(CutUtf8(text, CERTVIEW_MAIL_ADDRESS_SIZE - 1));
  }
  return 0;
}

std::vector<std::string> KeyUsageTexts(const CERT_INFO& info) {
  static constexpr struct {
    BYTE bit;
    const char* text;
  } kUsages[] = {
      {0x02, "Offline CRL Sign"},  {0x04, "Key CERT Sign"},    {0x08, "Key Agreement"},
      {0x10, "Data Encipherment"}, {0x20, "Key Encipherment"}, {0x40, "Non Repudiation"},
      {0x80, "Digital Signature"},
  };
  std::vector<std::string> list;
  BYTE usage[2] = {0, 0};
  // Only the first usage byte is read; when the call fails or lists nothing, the list is the
  // localized "None" alone.
  if (!CertGetIntendedKeyUsage(X509_ASN_ENCODING, const_cast<PCERT_INFO>(&info), usage, sizeof usage)) usage[0] = 0;
  for (const auto& u : kUsages)
    if ((usage[0] & u.bit) != 0) list.emplace_back(u.text);
  if (list.empty()) list.push_back(Text(kNoneWord));
  return list;
}

View Extract(PCCERT_CONTEXT context) {
  View v;
  const CERT_INFO& info = *context->pCertInfo;
  std::optional<std::string> mail;
  // The result code is ignored: a subject that does not decode just leaves eMail empty.
  SubjectMail(context, mail);
  if (mail) v.eMail = *mail;
  v.issuerCheck = IssuerCheck(context);
  v.keyUsages = KeyUsageTexts(info);
  v.signatureAlgorithm = AlgorithmText(info.SignatureAlgorithm.pszObjId);
  v.version = VersionText(info.dwVersion);
  v.publicKeyAlgorithm = AlgorithmText(info.SubjectPublicKeyInfo.Algorithm.pszObjId);
  v.publicKey = HexText(Bytes(info.SubjectPublicKeyInfo.PublicKey.pbData, info.SubjectPublicKeyInfo.PublicKey.cbData));
  // Reversed so the most significant byte comes first, as the record promises.
  v.serialNumber = ReversedHexText(Bytes(info.SerialNumber.pbData, info.SerialNumber.cbData));
  // A certificate for which CryptoAPI keeps no SHA-1 property shows none.
  v.fingerprint = FingerprintText(context);
  v.certificateHash = CertificateHashText(context);
  v.validFrom = DateText(info.NotBefore);
  v.validTo = DateText(info.NotAfter);
  v.subject = NameList(info.Subject, true);
  v.issuer = NameList(info.Issuer, false);
  // Extensions keep their order within each list, split by the critical flag; one missing from the
  // table is named "Additional Extension" and shows its raw bytes through PrintableText.
  for (DWORD i = 0; i < info.cExtension && info.rgExtension != nullptr; ++i) {
    const CERT_EXTENSION& ext = info.rgExtension[i];
    ExtensionItem item;
    if (const char* name = ExtensionName(ext.pszObjId)) {
      item.name = name;
      item.value = FormattedExtension(ext);
    } else {
      item.name = "Additional Extension";
      item.value = PrintableText(Bytes(ext.Value.pbData, ext.Value.cbData));
    }
    (ext.fCritical ? v.criticalExtensions : v.extensions).push_back(std::move(item));
  }
  return v;
}

}  // namespace vexa::certdata
