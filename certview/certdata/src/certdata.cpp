// The exported functions: each one stops every exception here and answers with
// a code of its own.
#include "vexa/certdata/certdata.h"

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>
#include <strings.h>

#include "area.h"
#include "extract.h"
#include "texts.h"
#include "vexa/services/wincrypt.h"

namespace vexa::certdata {
namespace {

// Contexts and stores accept both encodings.
constexpr DWORD kEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The text of a field that did not fit: one empty string for the whole process.
char g_empty[1] = {'\0'};
// The key-usage list when not even its first entry fits: one entry with an
// empty text (the record promises at least one).
KeyUsageEntry g_noRoomUsage = {g_empty, nullptr};

// Runs body and turns any exception into the memory error.
template <class F>
LONG Barrier(F&& body) noexcept {
  // Catches every exception, including bad_alloc while strings are built, so none crosses the C
  // interface.
  try {
    return body();
  } catch (...) {
    return static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY);
  }
}

// The services' last error as a result code (-1 when they gave none).
LONG ServicesError() {
  const DWORD code = GetLastError();
  return code != 0 ? static_cast<LONG>(code) : -1;
}

// Places a view's texts in the area and points the record at them; a text
// that does not fit is left empty and a list node that does not fit ends its
// list. Complete() tells whether anything was left out.
class Placer {
 public:
  explicit Placer(Area& area) : m_area(area) {}

  // Each field is copied on its own, so a small text can still fit after a large one failed;
  // certificateHash stays null when the view has none, rather than empty.
  void Record(const View& v, CertViewData* d) REQUIRES(m_area.Lock()) {
    d->reserved = 0;
    d->issuerCheck = v.issuerCheck;
    d->signatureAlgorithm = Text(v.signatureAlgorithm);
    d->publicKeyAlgorithm = Text(v.publicKeyAlgorithm);
    d->validFrom = Text(v.validFrom);
    d->validTo = Text(v.validTo);
    d->fingerprint = Text(v.fingerprint);
    d->certificateHash = v.certificateHash ? Text(*v.certificateHash) : nullptr;
    d->publicKey = Text(v.publicKey);
    d->eMail = Text(v.eMail);
    d->keyUsages = Usages(v.keyUsages);
    d->serialNumber = Text(v.serialNumber);
    d->version = Text(v.version);
    d->subject = Names(v.subject);
    d->issuer = Names(v.issuer);
    d->extensions = Extensions(v.extensions);
    d->criticalExtensions = Extensions(v.criticalExtensions);
  }

  bool Complete() const { return m_complete; }
  AreaLock& Lock() RETURN_CAPABILITY(m_area.Lock()) { return m_area.Lock(); }

 private:
  // The shared g_empty is handed out whenever a copy fails, so these fields are never null; every
  // record that lacks room points at that same byte.
  char* Text(const std::string& s) REQUIRES(m_area.Lock()) {
    if (char* p = m_area.Copy(s)) return p;
    m_complete = false;
    return g_empty;
  }

  template <class Node>
  Node* NewNode() REQUIRES(m_area.Lock()) {
    // Take returns zeroed memory, so next is null until the following node is linked.
    auto* node = static_cast<Node*>(m_area.Take(sizeof(Node), alignof(Node)));
    if (node == nullptr) m_complete = false;
    return node;
  }

  KeyUsageEntry* Usages(const std::vector<std::string>& items) REQUIRES(m_area.Lock()) {
    KeyUsageEntry* head = nullptr;
    KeyUsageEntry** tail = &head;
    for (const std::string& item : items) {
      // When a node does not fit, the list ends there and the nodes already linked stay; a node
      // whose text does not fit is still linked, holding "".
      auto* node = NewNode<KeyUsageEntry>();
      if (node == nullptr) break;
      node->text = Text(item);
      *tail = node;
      tail = &node->next;
    }
    // The view always holds at least one usage ("None" at least), so a null head means the first
    // node did not fit.
    return head != nullptr ? head : &g_noRoomUsage;
  }

  CertNameEntry* Names(const std::vector<NameItem>& items) REQUIRES(m_area.Lock()) {
    CertNameEntry* head = nullptr;
    CertNameEntry** tail = &head;
    for (const NameItem& item : items) {
      auto* node = NewNode<CertNameEntry>();
      if (node == nullptr) break;
      node->name = Text(item.name);
      node->value = Text(item.value);
      node->valueType = Text(item.type);
      *tail = node;
      tail = &node->next;
    }
    // Null either for an empty list or when the first node did not fit.
    return head;
  }

  CertExtensionEntry* Extensions(const std::vector<ExtensionItem>& items) REQUIRES(m_area.Lock()) {
    CertExtensionEntry* head = nullptr;
    CertExtensionEntry** tail = &head;
    for (const ExtensionItem& item : items) {
      auto* node = NewNode<CertExtensionEntry>();
      if (node == nullptr) break;
      node->name = Text(item.name);
      node->value = Text(item.value);
      *tail = node;
      tail = &node->next;
    }
    return head;
  }

  Area& m_area;
  bool m_complete = true;
};

// The record with every text empty and every list null.
void Clear(CertViewData* d) {
  // After the memset, certificateHash and the name and extension lists stay null, issuerCheck is
  // 0, and keyUsages gets its single empty entry.
  std::memset(d, 0, sizeof *d);
  d->keyUsages = &g_noRoomUsage;
  for (char** field : {&d->signatureAlgorithm, &d->publicKeyAlgorithm, &d->validFrom, &d->validTo, &d->fingerprint,
                       &d->publicKey, &d->eMail, &d->serialNumber, &d->version})
    *field = g_empty;
}

bool Usable(PCCERT_CONTEXT context) { return context != nullptr && context->pCertInfo != nullptr; }

// The fill of GetCertificateData: false when texts were left empty.
bool Fill(PCCERT_CONTEXT context, CertViewData* data) {
  // Extraction runs before the lock is taken, so CryptoAPI decoding and the store lookups do not
  // hold the area; only the copying does.
  const View view = Extract(context);
  Area& area = TheArea();
  Placer placer(area);
  // The lock is held across the whole Record, so a Close or another thread's fill cannot come
  // between the placements of one record.
  AreaHold hold(placer.Lock());
  placer.Record(view, data);
  return placer.Complete();
}

// Fills the record; the thread's last error is set by the caller once every
// other CryptoAPI call is over.
DWORD FillReporting(PCCERT_CONTEXT context, CertViewData* data) {
  bool complete = false;
  try {
    complete = Fill(context, data);
  } catch (...) {
    // After an exception the record is reset to empty texts, and complete stays false, so the
    // result is ERROR_NOT_ENOUGH_MEMORY.
    Clear(data);
  }
  return complete ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

// Owners of what the services hand out.
struct ContextFree {
  void operator()(const CERT_CONTEXT* c) const noexcept { CertFreeCertificateContext(c); }
};
using ContextOwner = std::unique_ptr<const CERT_CONTEXT, ContextFree>;
struct StoreClose {
  void operator()(void* s) const noexcept { CertCloseStore(static_cast<HCERTSTORE>(s), 0); }
};
using StoreOwner = std::unique_ptr<void, StoreClose>;

}  // namespace
}  // namespace vexa::certdata

using namespace vexa::certdata;

VEXA_API LONG AllocCertViewMem(void) {
  // Open also succeeds when the area already exists.
  return Barrier([] { return TheArea().Open() ? 0L : static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY); });
}

VEXA_API LONG FreeCertViewMem(void) {
  return Barrier([] { return TheArea().Close() ? 0L : static_cast<LONG>(ERROR_INVALID_HANDLE); });
}

VEXA_API void GetCertificateData(PCCERT_CONTEXT context, CertViewData* data) {
  // Null arguments return without touching the record or the last error.
  if (!Usable(context) || data == nullptr) return;
  SetLastError(FillReporting(context, data));
}

VEXA_API LONG GetCertificateDataFromContext(PCCERT_CONTEXT context, CertViewData* data) {
  if (!Usable(context) || data == nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  SetLastError(FillReporting(context, data));
  return 0;
}

VEXA_API LONG GetCertificateDataFromBuffer(const BYTE* der, DWORD length, CertViewData* data) {
  return Barrier([&]() -> LONG {
    if (length == 0) return CERTVIEW_NO_DATA;
    if (data == nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    ContextOwner context(CertCreateCertificateContext(kEncodings, der, length));
    if (!context) return ServicesError();
    const DWORD filled = FillReporting(context.get(), data);
    // Freeing the context is itself a CryptoAPI call, so it comes before SetLastError and the
    // reported code is the last thing set.
    context.reset();
    SetLastError(filled);
    return 0;
  });
}

VEXA_API LONG GetCertificateDataFromFile(const char* path, CertViewData* data) {
  return Barrier([&]() -> LONG {
    if (path == nullptr) return CERTVIEW_NO_DATA;
    if (data == nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    StoreOwner store(CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEncodings, 0,
                                   CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, path));
    if (!store) return ServicesError();
    ContextOwner context(CertEnumCertificatesInStore(store.get(), nullptr));
    // The store owner closes the store on this return.
    if (!context) return static_cast<LONG>(CRYPT_E_NOT_FOUND);
    const DWORD filled = FillReporting(context.get(), data);
    context.reset();
    store.reset();
    SetLastError(filled);
    return 0;
  });
}

VEXA_API LONG GetSignerCommonNameCertificateData(PCCERT_CONTEXT context, char* buffer) {
  return Barrier([&]() -> LONG {
    // An unusable context answers 0 in both modes, just as when there is no common name.
    if (!Usable(context)) return 0;
    // NameList lists the last encoded attribute first, so the first match is the last common name;
    // it matches by display name from the attribute table, not by OID.
    for (const NameItem& item : NameList(context->pCertInfo->Subject, true)) {
      if (item.name != "COMMON NAME") continue;
      // For example, a 10-byte name returns 11.
      if (buffer == nullptr) return static_cast<LONG>(item.value.size() + 1);
      std::memcpy(buffer, item.value.c_str(), item.value.size() + 1);
      return 0;
    }
    return 0;
  });
}

VEXA_API LONG GetSubjectMailAddress(PCCERT_CONTEXT context, char* buffer) {
  return Barrier([&]() -> LONG {
    if (!Usable(context) || buffer == nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    std::optional<std::string> mail;
    const DWORD code = SubjectMail(context, mail);
    if (code != 0) return static_cast<LONG>(code);
    // SubjectMail has already cut the address to 259 bytes, so at most 260 bytes are copied.
    if (mail) std::memcpy(buffer, mail->c_str(), mail->size() + 1);  // at most 259 bytes and the NUL
    return 0;
  });
}

VEXA_API LONG GetCRLAddress(const BYTE* der, DWORD length, CrlAddressEntry* entries, DWORD* count) {
  return Barrier([&]() -> LONG {
    // The capacity is read before anything else, because *count is overwritten only when the
    // function succeeds.
    if (count == nullptr || (entries == nullptr && *count != 0)) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    const DWORD capacity = *count;
    ContextOwner context(CertCreateCertificateContext(kEncodings, der, length));
    if (!context) return ServicesError();
    const CERT_INFO& info = *context->pCertInfo;
    const CERT_EXTENSION* ext = nullptr;
    // The OID is compared case-insensitively, and the loop does not stop, so when the extension
    // repeats, the last one is used.
    for (DWORD i = 0; i < info.cExtension; ++i)
      if (info.rgExtension[i].pszObjId != nullptr && strcasecmp(info.rgExtension[i].pszObjId, szOID_CRL_DIST_POINTS) == 0)
        ext = &info.rgExtension[i];  // the last one counts
    if (ext == nullptr) return CERTVIEW_NO_CRL;
    DWORD size = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_CRL_DIST_POINTS, ext->Value.pbData, ext->Value.cbData, 0,
                           nullptr, &size))
      return CERTVIEW_NO_CRL;
    // Two-call decode: the first call gives the size, and the buffer is rounded up to 64-bit words
    // plus one so the structure's inner pointers are 8-byte aligned. For example, 100 bytes become
    // 13 words, or 104 bytes.
    std::vector<uint64_t> block(size / sizeof(uint64_t) + 1, 0);
    size = static_cast<DWORD>(block.size() * sizeof(uint64_t));
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_CRL_DIST_POINTS, ext->Value.pbData, ext->Value.cbData, 0,
                           block.data(), &size))
      return CERTVIEW_NO_CRL;
    const auto* points = reinterpret_cast<const CRL_DIST_POINTS_INFO*>(block.data());
    if (points->cDistPoint == 0) return CERTVIEW_NO_CRL;

    // The text is zeroed before the copy, so the cut text, at most 259 bytes, always ends in NUL.
    auto setText = [](CrlAddressEntry& e, const WCHAR* text) {
      std::memset(e.text, 0, sizeof e.text);
      const std::string utf8 = Utf16Text(text);
      const std::string_view cut = CutUtf8(utf8, sizeof e.text - 1);
      std::memcpy(e.text, cut.data(), cut.size());
    };
    // Entry i is tied to point i, so a point that is skipped leaves its entry as the caller gave
    // it.
    for (DWORD i = 0; i < points->cDistPoint && i < capacity; ++i) {
      const CRL_DIST_POINT_NAME& name = points->rgDistPoint[i].DistPointName;
      // Only full-name points with at least one name are used, and only their first name.
      if (name.dwDistPointNameChoice != CRL_DIST_POINT_FULL_NAME || name.FullName.cAltEntry == 0) continue;
      const CERT_ALT_NAME_ENTRY& alt = name.FullName.rgAltEntry[0];
      CrlAddressEntry& e = entries[i];
      switch (alt.dwAltNameChoice) {
        case CERT_ALT_NAME_RFC822_NAME:
          setText(e, alt.pwszRfc822Name);
          break;
        case CERT_ALT_NAME_DNS_NAME:
          setText(e, alt.pwszDNSName);
          break;
        case CERT_ALT_NAME_DIRECTORY_NAME:
        case CERT_ALT_NAME_REGISTERED_ID:
          std::memset(e.text, 0, sizeof e.text);
          break;
        case CERT_ALT_NAME_URL:
          setText(e, alt.pwszURL);
          // The kind is set only for URLs beginning with HTTP or LDAP in any case ("https" counts
          // as HTTP); other URLs, e-mail and DNS names keep the kind they had.
          if (strncasecmp(e.text, "HTTP", 4) == 0) e.kind = CERTVIEW_CRL_HTTP;
          else if (strncasecmp(e.text, "LDAP", 4) == 0) e.kind = CERTVIEW_CRL_LDAP;
          break;
        case CERT_ALT_NAME_IP_ADDRESS:
          std::memset(e.text, 0, sizeof e.text);
          e.kind = CERTVIEW_CRL_IP;
          break;
        default:
          break;  // other forms leave the entry as it was
      }
    }
    *count = points->cDistPoint;
    return 0;
  });
}
