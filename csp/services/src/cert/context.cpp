// Certificate contexts: creation, references, comparison, key usages, the
// public-key length, certificate hashes and properties.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "cert/cert_object.h"
#include "cert/guard.h"
#include "cert/ossl.h"
#include "decode/flat.h"
#include "vexa/platform/no_destructor.h"

// The provider dispatch of this library releases a provider handle that a
// context owns. Weak, so that the certificate services stand without it.
extern "C" BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) __attribute__((weak));

namespace vexa::capicert {

namespace {

// The two algorithm ids CryptHashCertificate maps to MD5 and SHA-1; Algid 0 is also taken as
// SHA-1.
constexpr ALG_ID kCalgMd5 = 0x8003;
constexpr ALG_ID kCalgSha1 = 0x8004;

// The registry of every context NewContext made whose last reference is not yet dropped.
// FindContext consults it before treating a caller's pointer as a CertObject.
struct LiveContexts {
  std::mutex mutex;  // guards set
  std::unordered_set<CertObject*> set;
};

// Created on the first call. C++ makes the initialization of a function-local static thread-safe.
LiveContexts& Live() {
  static NoDestructor<LiveContexts> live;
  return *live;
}

// A linear scan that returns the first extension whose OID string matches exactly. Entries without
// an OID are skipped. A null info, or a nonzero count with no array, reads as "no extension".
const CERT_EXTENSION* FindExtension(const CERT_INFO* info, const char* oid) {
  if (info == nullptr || (info->cExtension != 0 && info->rgExtension == nullptr)) return nullptr;
  for (DWORD i = 0; i < info->cExtension; ++i) {
    const CERT_EXTENSION& e = info->rgExtension[i];
    if (e.pszObjId != nullptr && std::strcmp(e.pszObjId, oid) == 0) return &e;
  }
  return nullptr;
}

// Only the X.509 bit is required; other bits such as PKCS_7_ASN_ENCODING may be set alongside it.
void CheckEncoding(DWORD enc) {
  if ((enc & X509_ASN_ENCODING) == 0) Fail(kInvalidArg);
}

}  // namespace

CertObject* NewContext(std::shared_ptr<const CertData> data, Properties props, std::shared_ptr<StoreLink> store,
                       std::string entry) {
  // Held by unique_ptr until it is in the set, so a throwing insert frees the object. It starts
  // with one reference.
  auto obj = std::make_unique<CertObject>();
  obj->data = std::move(data);
  obj->props = std::move(props);
  obj->store = std::move(store);
  obj->entry = std::move(entry);
  obj->ctx.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  // The context's pointers lead into the shared CertData, which data keeps alive for the context's
  // lifetime. The const_cast only fits the CERT_CONTEXT field types; nothing writes through them.
  obj->ctx.pbCertEncoded = const_cast<BYTE*>(obj->data->der.data());
  obj->ctx.cbCertEncoded = static_cast<DWORD>(obj->data->der.size());
  obj->ctx.pCertInfo = const_cast<CERT_INFO*>(&obj->data->info);
  obj->ctx.hCertStore = obj->store ? obj->store->Handle() : nullptr;
  LiveContexts& live = Live();
  std::lock_guard lock(live.mutex);  // guards the set of live contexts
  live.set.insert(obj.get());
  return obj.release();
}

CertObject* FindContext(PCCERT_CONTEXT p) noexcept {
  if (p == nullptr) return nullptr;
  // Valid because ctx is the first member of CertObject. The pointer serves only as a lookup key
  // until the set confirms it is live.
  auto* obj = reinterpret_cast<CertObject*>(const_cast<CERT_CONTEXT*>(p));
  LiveContexts& live = Live();
  std::lock_guard lock(live.mutex);  // guards the set of live contexts
  return live.set.count(obj) != 0 ? obj : nullptr;
}

// A caller's copy is parsed again on every call, so each call builds its own CertData. A bad
// encoding throws CRYPT_E_ASN1_BADTAG.
std::shared_ptr<const CertData> DataOf(PCCERT_CONTEXT p) {
  if (p == nullptr) Fail(kInvalidArg);
  if (CertObject* obj = FindContext(p)) return obj->data;
  // A copy of a context structure: read it from its encoding.
  if (p->pbCertEncoded == nullptr || p->cbCertEncoded == 0) Fail(kInvalidArg);
  return ParseCertificate(std::span<const BYTE>(p->pbCertEncoded, p->cbCertEncoded));
}

// Returns a copy taken under the context's mutex, so callers read the properties without holding
// the lock.
Properties PropertiesOf(PCCERT_CONTEXT p) {
  if (CertObject* obj = FindContext(p)) {
    std::lock_guard lock(obj->mutex);  // guards the context's properties
    return obj->props;
  }
  return {};
}

void Release(CertObject* obj) noexcept {
  // fetch_sub returns the previous count, so only the call that takes it from 1 to 0 goes on to
  // free.
  if (obj == nullptr || obj->refs.fetch_sub(1) != 1) return;
  {
    // Removed from the registry before deletion, so FindContext cannot return the object once it
    // is being freed.
    LiveContexts& live = Live();
    std::lock_guard lock(live.mutex);  // guards the set of live contexts
    live.set.erase(obj);
  }
  // An owned provider handle is released only when CryptReleaseContext is linked in; the weak
  // symbol is null otherwise.
  if (obj->props.hasProvHandle && obj->props.releaseProvHandle && CryptReleaseContext != nullptr)
    CryptReleaseContext(obj->props.provHandle, 0);
  delete obj;
}

// Walks every live context and counts those whose store pointer equals link.
size_t LiveContextsOf(const StoreLink* link) noexcept {
  LiveContexts& live = Live();
  std::lock_guard lock(live.mutex);  // guards the set of live contexts
  return static_cast<size_t>(std::count_if(live.set.begin(), live.set.end(),
                                           [&](const CertObject* o) { return o->store.get() == link; }));
}

}  // namespace vexa::capicert

using namespace vexa::capicert;

VEXA_CAPI PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                                      DWORD cbCertEncoded) {
  return Guard<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
    CheckEncoding(dwCertEncodingType);
    // A null buffer with length 0 reaches ParseCertificate as an empty span and fails there with
    // CRYPT_E_ASN1_BADTAG. The new context has no properties and no store.
    if (pbCertEncoded == nullptr && cbCertEncoded != 0) Fail(kInvalidArg);
    auto data = ParseCertificate(std::span<const BYTE>(pbCertEncoded, pbCertEncoded ? cbCertEncoded : 0));
    return &NewContext(std::move(data), {})->ctx;
  });
}

VEXA_CAPI PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  return Guard<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
    if (pCertContext == nullptr) return nullptr;
    // For a live context: the same pointer with one more reference, so each duplicate needs its
    // own free. A caller's copy instead becomes a new context with empty properties.
    if (CertObject* obj = FindContext(pCertContext)) {
      obj->refs.fetch_add(1);
      return pCertContext;
    }
    return &NewContext(DataOf(pCertContext), {})->ctx;
  });
}

VEXA_CAPI BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    // Null counts as success. A pointer not in the registry, including one whose last reference is
    // already gone, fails with kInvalidArg.
    if (pCertContext == nullptr) return TRUE;
    CertObject* obj = FindContext(pCertContext);
    if (obj == nullptr) Fail(kInvalidArg);
    Release(obj);
    return TRUE;
  });
}

VEXA_CAPI BOOL CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1, PCERT_INFO pCertId2) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    CheckEncoding(dwCertEncodingType);
    if (pCertId1 == nullptr || pCertId2 == nullptr) Fail(kInvalidArg);
    // Equal length and equal bytes; two empty blobs compare equal without reading pbData.
    auto same = [](const CRYPT_DATA_BLOB& a, const CRYPT_DATA_BLOB& b) {
      return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
    };
    // Two certificates count as the same when both the issuer name and the serial match byte for
    // byte.
    return same(pCertId1->Issuer, pCertId2->Issuer) && same(pCertId1->SerialNumber, pCertId2->SerialNumber);
  });
}

VEXA_CAPI BOOL CertGetIntendedKeyUsage(DWORD dwCertEncodingType, PCERT_INFO pCertInfo, BYTE* pbKeyUsage,
                                       DWORD cbKeyUsage) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    CheckEncoding(dwCertEncodingType);
    if (pCertInfo == nullptr || (pbKeyUsage == nullptr && cbKeyUsage != 0)) Fail(kInvalidArg);
    // The buffer is zeroed first, so bytes past the usage bits read 0.
    if (cbKeyUsage != 0) std::memset(pbKeyUsage, 0, cbKeyUsage);
    const CERT_EXTENSION* ext = FindExtension(pCertInfo, szOID_KEY_USAGE);
    if (ext == nullptr) return FALSE;  // no extension: last error stays 0
    const unsigned char* p = ext->Value.pbData;
    ASN1_BIT_STRING* bits = d2i_ASN1_BIT_STRING(nullptr, &p, ext->Value.cbData);
    if (bits == nullptr) Fail(CRYPT_E_ASN1_BADTAG);
    // Copies at most cbKeyUsage content bytes, and the unused-bit count is not applied. With a
    // two-byte usage and cbKeyUsage 1, only the first byte is written.
    const size_t n = std::min<size_t>(static_cast<size_t>(ASN1_STRING_length(bits)), cbKeyUsage);
    if (n != 0) std::memcpy(pbKeyUsage, ASN1_STRING_get0_data(bits), n);
    ASN1_BIT_STRING_free(bits);
    return TRUE;
  });
}

VEXA_CAPI BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags, PCERT_ENHKEY_USAGE pUsage,
                                       DWORD* pcbUsage) {
  // Kept outside the lambda and set after Guard returns, so the caller sees CRYPT_E_NOT_FOUND
  // together with a TRUE result.
  DWORD lastError = 0;
  const BOOL ok = Guard<BOOL>(FALSE, [&]() -> BOOL {
    auto data = DataOf(pCertContext);
    std::vector<std::string> oids;
    const CERT_EXTENSION* ext = FindExtension(&data->info, szOID_ENHANCED_KEY_USAGE);
    // With CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG the extension is skipped. The answer then matches
    // a certificate without it: zero identifiers and CRYPT_E_NOT_FOUND.
    if (ext != nullptr && (dwFlags & CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG) == 0) {
      const unsigned char* p = ext->Value.pbData;
      EXTENDED_KEY_USAGE* eku = d2i_EXTENDED_KEY_USAGE(nullptr, &p, ext->Value.cbData);
      if (eku == nullptr) Fail(CRYPT_E_ASN1_BADTAG);
      // Frees eku when OidText or push_back throws, then passes the exception on.
      try {
        for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) oids.push_back(OidText(sk_ASN1_OBJECT_value(eku, i)));
      } catch (...) {
        EXTENDED_KEY_USAGE_free(eku);
        throw;
      }
      EXTENDED_KEY_USAGE_free(eku);
    } else {
      lastError = CRYPT_E_NOT_FOUND;  // good for every use
    }
    // One Flat holds the whole result: the CERT_ENHKEY_USAGE at base, then the pointer array, then
    // each OID string, each linked to its slot by Point.
    Flat flat;
    const size_t base = flat.Alloc(sizeof(CERT_ENHKEY_USAGE));
    flat.Put(base + offsetof(CERT_ENHKEY_USAGE, cUsageIdentifier), static_cast<DWORD>(oids.size()));
    if (!oids.empty()) {
      const size_t arr = flat.Alloc(sizeof(LPSTR) * oids.size());
      flat.Point(base + offsetof(CERT_ENHKEY_USAGE, rgpszUsageIdentifier), arr);
      for (size_t i = 0; i < oids.size(); ++i) flat.Point(arr + i * sizeof(LPSTR), flat.Text(oids[i]));
    }
    flat.Emit(pUsage, pcbUsage);
    return TRUE;
  });
  if (ok) SetLastError(lastError);
  return ok;
}

// Rebuilds a SubjectPublicKeyInfo from the OID and the key bytes, encodes it, and lets d2i_PUBKEY
// decode the key to read its size in bits. Only RSA gets NULL parameters. A key whose algorithm
// needs parameters to decode yields no key, bits stays 0, and the call fails with
// CRYPT_E_ASN1_BADTAG.
VEXA_CAPI DWORD CertGetPublicKeyLength(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pPublicKey) {
  return Guard<DWORD>(0, [&]() -> DWORD {
    CheckEncoding(dwCertEncodingType);
    if (pPublicKey == nullptr || pPublicKey->Algorithm.pszObjId == nullptr) Fail(kInvalidArg);
    const CRYPT_BIT_BLOB& key = pPublicKey->PublicKey;
    if (key.cbData != 0 && key.pbData == nullptr) Fail(kInvalidArg);
    ASN1_OBJECT* obj = OBJ_txt2obj(pPublicKey->Algorithm.pszObjId, 1);
    if (obj == nullptr) Fail(CRYPT_E_UNKNOWN_ALGO);
    X509_PUBKEY* pub = X509_PUBKEY_new();
    EVP_PKEY* pkey = nullptr;
    DWORD bits = 0;
    unsigned char* keyCopy = nullptr;
    // The parameters are ignored: an RSA key carries everything in its bit string.
    if (pub != nullptr && (keyCopy = static_cast<unsigned char*>(OPENSSL_malloc(key.cbData ? key.cbData : 1))) != nullptr) {
      if (key.cbData != 0) std::memcpy(keyCopy, key.pbData, key.cbData);
      const int ptype = OBJ_obj2nid(obj) == NID_rsaEncryption ? V_ASN1_NULL : V_ASN1_UNDEF;
      // On success set0 takes ownership of obj and keyCopy. Nulling them keeps the cleanup below
      // from freeing them twice; on failure they remain this function's to free.
      if (X509_PUBKEY_set0_param(pub, obj, ptype, nullptr, keyCopy, static_cast<int>(key.cbData)) == 1) {
        obj = nullptr;
        keyCopy = nullptr;
        // Through its encoding, which OpenSSL decodes into a key.
        unsigned char* spki = nullptr;
        const int n = i2d_X509_PUBKEY(pub, &spki);
        if (n > 0) {
          const unsigned char* q = spki;
          pkey = d2i_PUBKEY(nullptr, &q, n);
          if (pkey != nullptr) bits = static_cast<DWORD>(EVP_PKEY_get_bits(pkey));
        }
        OPENSSL_free(spki);
      }
    }
    // Each OpenSSL free accepts null, so this single cleanup serves every path.
    EVP_PKEY_free(pkey);
    OPENSSL_free(keyCopy);
    ASN1_OBJECT_free(obj);
    X509_PUBKEY_free(pub);
    if (bits == 0) Fail(CRYPT_E_ASN1_BADTAG);
    return bits;
  });
}

VEXA_CAPI BOOL CryptHashCertificate(HCRYPTPROV, ALG_ID Algid, DWORD, const BYTE* pbEncoded, DWORD cbEncoded,
                                    BYTE* pbComputedHash, DWORD* pcbComputedHash) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    // The provider and flags arguments are ignored; only Algid picks the digest.
    const EVP_MD* md = Algid == 0 || Algid == kCalgSha1 ? EVP_sha1() : Algid == kCalgMd5 ? EVP_md5() : nullptr;
    if (md == nullptr) Fail(0x80090008UL);  // NTE_BAD_ALGID
    if (pbEncoded == nullptr && cbEncoded != 0) Fail(kInvalidArg);
    const size_t size = static_cast<size_t>(EVP_MD_get_size(md));
    CheckRoom(pbComputedHash, pcbComputedHash, size);
    // With a null output only the size check runs, and nothing is hashed.
    if (pbComputedHash == nullptr) return TRUE;
    static const BYTE empty = 0;
    // A zero-length input without a pointer is hashed through &empty, so EVP_Digest always gets a
    // valid pointer.
    if (EVP_Digest(pbEncoded ? pbEncoded : &empty, cbEncoded, pbComputedHash, nullptr, md, nullptr) != 1)
      Fail(kUnexpected);
    return TRUE;
  });
}

VEXA_CAPI BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                                 const void* pvData) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    // Only live contexts carry properties; a caller's copy fails with kInvalidArg.
    CertObject* obj = FindContext(pCertContext);
    if (obj == nullptr) Fail(kInvalidArg);
    HCRYPTPROV oldHandle = 0;
    bool releaseOld = false;
    Properties snapshot;
    {
      std::lock_guard lock(obj->mutex);  // guards the context's properties
      Properties& props = obj->props;
      switch (dwPropId) {
        case CERT_KEY_PROV_HANDLE_PROP_ID: {
          // An owned old handle is remembered and released only after the mutex is dropped.
          if (props.hasProvHandle && props.releaseProvHandle) {
            oldHandle = props.provHandle;
            releaseOld = true;
          }
          props.hasProvHandle = pvData != nullptr;
          props.provHandle = reinterpret_cast<HCRYPTPROV>(pvData);
          // Ownership is taken unless CERT_STORE_NO_CRYPT_RELEASE_FLAG is given; a null pvData
          // clears the handle.
          props.releaseProvHandle = pvData != nullptr && (dwFlags & CERT_STORE_NO_CRYPT_RELEASE_FLAG) == 0;
          break;
        }
        case CERT_KEY_PROV_INFO_PROP_ID: {
          if (pvData == nullptr) {
            props.hasKeyProvInfo = false;
            props.keyProvInfo = {};
            break;
          }
          const auto* in = static_cast<const CRYPT_KEY_PROV_INFO*>(pvData);
          // Built apart from props and moved in only at the end, so a kInvalidArg thrown midway
          // leaves the stored info unchanged.
          KeyProvInfo info;
          if (in->pwszContainerName != nullptr) info.container = in->pwszContainerName;
          if (in->pwszProvName != nullptr) info.provider = in->pwszProvName;
          info.provType = in->dwProvType;
          info.flags = in->dwFlags;
          info.keySpec = in->dwKeySpec;
          if (in->cProvParam != 0 && in->rgProvParam == nullptr) Fail(kInvalidArg);
          for (DWORD i = 0; i < in->cProvParam; ++i) {
            const CRYPT_KEY_PROV_PARAM& p = in->rgProvParam[i];
            if (p.cbData != 0 && p.pbData == nullptr) Fail(kInvalidArg);
            info.params.push_back({p.dwParam, p.dwFlags, Bytes(p.pbData, p.pbData + p.cbData)});
          }
          props.keyProvInfo = std::move(info);
          props.hasKeyProvInfo = true;
          break;
        }
        case CERT_SHA1_HASH_PROP_ID:
        case CERT_MD5_HASH_PROP_ID:
        case CERT_KEY_SPEC_PROP_ID:
          Fail(kInvalidArg);  // computed from the certificate
        default: {
          // Blob ids are limited to 1 through 0xFFFF; a null pvData deletes the property.
          if (dwPropId == 0 || dwPropId > 0xFFFF) Fail(kInvalidArg);
          if (pvData == nullptr) {
            props.blobs.erase(dwPropId);
            break;
          }
          const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
          if (blob->cbData != 0 && blob->pbData == nullptr) Fail(kInvalidArg);
          props.blobs[dwPropId] = Bytes(blob->pbData, blob->pbData + blob->cbData);
        }
      }
      // The snapshot lets the release and the store notification below run without holding the
      // context's mutex.
      snapshot = props;
    }
    // Setting the same handle again does not release it.
    if (releaseOld && oldHandle != snapshot.provHandle && CryptReleaseContext != nullptr)
      CryptReleaseContext(oldHandle, 0);
    if (obj->store) {
      snapshot.releaseProvHandle = false;  // the store's copy never releases it
      // A change of handle alone is reported with persist false, so the store does not write it.
      obj->store->PropertiesChanged(obj->entry, snapshot, dwPropId != CERT_KEY_PROV_HANDLE_PROP_ID);
    }
    return TRUE;
  });
}

VEXA_CAPI BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                                 DWORD* pcbData) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    // DataOf works for caller copies too. Their properties are empty, so for them only the two
    // hash properties succeed.
    auto data = DataOf(pCertContext);
    const Properties props = PropertiesOf(pCertContext);
    auto emitBytes = [&](std::span<const BYTE> b) {
      CheckRoom(pvData, pcbData, b.size());
      if (pvData != nullptr && !b.empty()) std::memcpy(pvData, b.data(), b.size());
    };
    switch (dwPropId) {
      case CERT_SHA1_HASH_PROP_ID:
        emitBytes(data->sha1);
        return TRUE;
      case CERT_MD5_HASH_PROP_ID:
        emitBytes(data->md5);
        return TRUE;
      case CERT_KEY_PROV_HANDLE_PROP_ID: {
        // Absent properties fail with CRYPT_E_NOT_FOUND; the key spec is read from the
        // key-provider info.
        if (!props.hasProvHandle) Fail(CRYPT_E_NOT_FOUND);
        const HCRYPTPROV h = props.provHandle;
        emitBytes(std::span<const BYTE>(reinterpret_cast<const BYTE*>(&h), sizeof h));
        return TRUE;
      }
      case CERT_KEY_SPEC_PROP_ID: {
        if (!props.hasKeyProvInfo) Fail(CRYPT_E_NOT_FOUND);
        const DWORD spec = props.keyProvInfo.keySpec;
        emitBytes(std::span<const BYTE>(reinterpret_cast<const BYTE*>(&spec), sizeof spec));
        return TRUE;
      }
      case CERT_KEY_PROV_INFO_PROP_ID: {
        if (!props.hasKeyProvInfo) Fail(CRYPT_E_NOT_FOUND);
        const KeyProvInfo& k = props.keyProvInfo;
        // Flattened like the enhanced key usage: the struct first, then the parameter array and
        // the parameter bytes, then both strings.
        Flat flat;
        const size_t base = flat.Alloc(sizeof(CRYPT_KEY_PROV_INFO));
        flat.Put(base + offsetof(CRYPT_KEY_PROV_INFO, dwProvType), k.provType);
        flat.Put(base + offsetof(CRYPT_KEY_PROV_INFO, dwFlags), k.flags);
        flat.Put(base + offsetof(CRYPT_KEY_PROV_INFO, dwKeySpec), k.keySpec);
        flat.Put(base + offsetof(CRYPT_KEY_PROV_INFO, cProvParam), static_cast<DWORD>(k.params.size()));
        if (!k.params.empty()) {
          const size_t arr = flat.Alloc(sizeof(CRYPT_KEY_PROV_PARAM) * k.params.size());
          flat.Point(base + offsetof(CRYPT_KEY_PROV_INFO, rgProvParam), arr);
          for (size_t i = 0; i < k.params.size(); ++i) {
            const size_t e = arr + i * sizeof(CRYPT_KEY_PROV_PARAM);
            flat.Put(e + offsetof(CRYPT_KEY_PROV_PARAM, dwParam), k.params[i].param);
            flat.Put(e + offsetof(CRYPT_KEY_PROV_PARAM, dwFlags), k.params[i].flags);
            flat.Put(e + offsetof(CRYPT_KEY_PROV_PARAM, cbData), static_cast<DWORD>(k.params[i].data.size()));
            if (!k.params[i].data.empty())
              flat.Point(e + offsetof(CRYPT_KEY_PROV_PARAM, pbData), flat.Bytes(k.params[i].data));
          }
        }
        // Both strings are always written and linked, even when they are empty.
        flat.Point(base + offsetof(CRYPT_KEY_PROV_INFO, pwszContainerName), flat.Text16(k.container));
        flat.Point(base + offsetof(CRYPT_KEY_PROV_INFO, pwszProvName), flat.Text16(k.provider));
        flat.Emit(pvData, pcbData);
        return TRUE;
      }
      default: {
        auto it = props.blobs.find(dwPropId);
        if (it == props.blobs.end()) Fail(CRYPT_E_NOT_FOUND);
        emitBytes(it->second);
        return TRUE;
      }
    }
  });
}
