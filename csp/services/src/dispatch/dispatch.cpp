// The Crypt* functions: each finds the provider that made the caller's handle
// and calls it through its CP* entry points with the provider's own handles.
//
// Provider contexts, keys and hashes handed to callers are numbers of the
// process's handle table (handles.h) standing for the provider and the
// provider's own handle. A key or hash keeps its context's provider alive; once
// a context is released, the provider refuses the keys and hashes made in it
// (its own context handle is gone), and the caller's handles of them go with
// the context.

#include <strings.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capi_error.h"
#include "capi_lock.h"
#include "dispatch/provider.h"
#include "handles.h"
#include "softprov/softprov.h"
#include "vexa/platform/no_destructor.h"
#include "vexa/platform/registry.h"
#include "vexa/platform/thread_annotations.h"

namespace vexa::capi {
namespace {

// A provider's registry subkey is this prefix followed by the provider name exactly as the caller
// gave it.
constexpr const char* kProviderKey = "Software\\Microsoft\\Cryptography\\Defaults\\Provider\\";

// A caller's context. The caller's keys and hashes made in it are its items:
// they go with it when it is released (a provider may leave them to its
// context's release).
struct ProvRef : HandleObject, HandleOwner {
  // Keeps the provider alive while the context or any of its keys and hashes exist.
  std::shared_ptr<Provider> provider;
  // The provider's own context handle, passed to every CP* call made for this context.
  HCRYPTPROV inner = 0;
};

struct ItemRef : HandleObject {
  // Keeps the context alive, and lets the owner comparisons below spot items of another context.
  std::shared_ptr<ProvRef> owner;
  // The provider's own key or hash handle.
  std::uintptr_t inner = 0;
};

// The software provider is built on first use and kept for the life of the process. It is reached
// without the registry, by an empty name or its own name.
std::shared_ptr<Provider> BuiltIn() {
  static NoDestructor<std::shared_ptr<Provider>> builtIn([] {
    auto p = std::make_shared<Provider>();
    p->name = MS_ENHANCED_PROV_A;
    p->type = PROV_RSA_FULL;
    p->cp = soft::EntryPoints();
    return p;
  }());
  return *builtIn;
}

// The providers loaded from the registry, by name as asked (lower case). They
// stay loaded until the process ends: handles may still point into them.
class LoadedProviders {
 public:
  // Lookups use the lower-cased name, so names differing only in ASCII case share one loaded
  // provider. The provider itself keeps the spelling of the first request.
  std::shared_ptr<Provider> Get(const std::string& name) {
    const std::string key = Lower(name);
    {
      Hold lock(m_mutex);  // guards the map of loaded providers
      auto it = m_byName.find(key);
      if (it != m_byName.end()) return it->second;
    }
    // Loading runs unlocked, so two threads may load the same name. emplace keeps the first entry
    // inserted and the other copy is dropped.
    std::shared_ptr<Provider> loaded = Load(name);  // no lock while loading
    Hold lock(m_mutex);  // guards the map of loaded providers
    auto [it, inserted] = m_byName.emplace(key, loaded);
    return it->second;  // another thread's copy if it was quicker
  }

 private:
  // Only ASCII letters are folded.
  static std::string Lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  // A backslash would reach a subkey below the provider key, so such names and empty names are
  // refused with NTE_KEYSET_NOT_DEF. A missing "Image Path" value gives the same error; a missing
  // or empty "Type", or an empty path, gives NTE_KEYSET_ENTRY_BAD.
  static std::shared_ptr<Provider> Load(const std::string& name) {
    if (name.empty() || name.find('\\') != std::string::npos) Fail(NTE_KEYSET_NOT_DEF);
    const std::string subKey = kProviderKey + name;
    std::vector<BYTE> path;
    std::vector<BYTE> type;
    if (RegReadValue(HKEY_LOCAL_MACHINE, subKey.c_str(), "Image Path", path) != 0)
      Fail(NTE_KEYSET_NOT_DEF);
    if (RegReadValue(HKEY_LOCAL_MACHINE, subKey.c_str(), "Type", type) != 0 || type.empty())
      Fail(NTE_KEYSET_ENTRY_BAD);
    std::string image(path.begin(), path.end());
    // The path is cut at its first zero byte, dropping a stored terminator and anything after it.
    image = image.substr(0, image.find('\0'));
    if (image.empty()) Fail(NTE_KEYSET_ENTRY_BAD);

    auto p = std::make_shared<Provider>();
    p->name = name;
    p->type = RegValueNumber(type);
    if (!p->library.Open(image.c_str())) Fail(NTE_PROVIDER_DLL_FAIL);
// Every entry point named in VEXA_CSP_ENTRY_POINTS is looked up by its exported name. A missing
// one fails the whole load, so a loaded provider always has every entry point.
#define VEXA_CSP_RESOLVE(fn)                                     \
  p->cp.fn = p->library.Function<PFN_##fn>(#fn);                 \
  if (p->cp.fn == nullptr) Fail(NTE_PROVIDER_DLL_FAIL);
    VEXA_CSP_ENTRY_POINTS(VEXA_CSP_RESOLVE)
#undef VEXA_CSP_RESOLVE
    return p;
  }

  // Guards the map of loaded providers (not the providers: they are
  // read-only once loaded).
  Lock m_mutex;
  // Entries are never erased, so the providers stay loaded.
  std::map<std::string, std::shared_ptr<Provider>> m_byName GUARDED_BY(m_mutex);
};

LoadedProviders& Loaded() {
  static NoDestructor<LoadedProviders> loaded;
  return *loaded;
}

// A provider's FALSE becomes a failure with the provider's last error.
void Check(BOOL ok) {
  if (ok) return;
  const DWORD code = GetLastError();
  Fail(code != 0 ? code : NTE_FAIL);
}

// Any number the table does not return as a context handle fails with NTE_BAD_UID. Key and Hash
// below do the same with NTE_BAD_KEY and NTE_BAD_HASH.
std::shared_ptr<ProvRef> Prov(HCRYPTPROV h) {
  auto p = Handles().Get<ProvRef>(h, HandleKind::kProv);
  if (!p) Fail(NTE_BAD_UID);
  return p;
}
std::shared_ptr<ItemRef> Key(HCRYPTKEY h) {
  auto k = Handles().Get<ItemRef>(h, HandleKind::kKey);
  if (!k) Fail(NTE_BAD_KEY);
  return k;
}
std::shared_ptr<ItemRef> Hash(HCRYPTHASH h) {
  auto k = Handles().Get<ItemRef>(h, HandleKind::kHash);
  if (!k) Fail(NTE_BAD_HASH);
  return k;
}
// An optional key or hash that must come from the same context as the main one
// (0 stays 0).
std::uintptr_t SameContextKey(HCRYPTKEY h, const std::shared_ptr<ProvRef>& owner) {
  // The shared_ptr comparison is by object, so a key from another context of the same provider is
  // still refused.
  if (h == 0) return 0;
  auto k = Key(h);
  if (k->owner != owner) Fail(NTE_BAD_KEY);
  return k->inner;
}
std::uintptr_t SameContextHash(HCRYPTHASH h, const std::shared_ptr<ProvRef>& owner) {
  if (h == 0) return 0;
  auto k = Hash(h);
  if (k->owner != owner) Fail(NTE_BAD_HASH);
  return k->inner;
}

// AddOwned records the handle under its context, which lets CryptReleaseContext take the caller's
// handles along.
std::uintptr_t AddItem(HandleKind kind, const std::shared_ptr<ProvRef>& owner, std::uintptr_t inner) {
  auto ref = std::make_shared<ItemRef>();
  ref->owner = owner;
  ref->inner = inner;
  return owner->AddOwned(kind, std::move(ref));
}

// Takes a key or hash handle out of the table and out of its context's list.
std::shared_ptr<ItemRef> RemoveItem(std::uintptr_t h, HandleKind kind) {
  // Returns null if h is not a handle of this kind. Otherwise the handle is also dropped from its
  // context's list, so a later release of the context does not meet it again.
  auto ref = std::static_pointer_cast<ItemRef>(Handles().Remove(h, kind));
  if (ref) ref->owner->Forget(h);
  return ref;
}

// After the provider made an item: hand the caller a handle for it, or destroy
// it again when no handle can be made.
template <class Destroy>
std::uintptr_t AdoptItem(HandleKind kind, const std::shared_ptr<ProvRef>& owner, std::uintptr_t inner,
                         Destroy destroy) {
  // If no handle can be made, the provider's item is destroyed so it is not left without an owner,
  // and the error goes on. The result of destroy is not checked.
  try {
    return AddItem(kind, owner, inner);
  } catch (...) {
    destroy();
    throw;
  }
}

std::uintptr_t NewKey(const std::shared_ptr<ProvRef>& owner, HCRYPTKEY inner) {
  return AdoptItem(HandleKind::kKey, owner, inner,
                   [&] { owner->provider->cp.CPDestroyKey(owner->inner, inner); });
}

// A null or empty name means the built-in provider and accepts PROV_RSA_FULL only. The built-in
// name is compared case-insensitively; any other name is loaded from the registry, and its
// registered Type must equal dwProvType.
std::shared_ptr<Provider> Resolve(LPCSTR pszProvider, DWORD dwProvType) {
  if (pszProvider == nullptr || *pszProvider == '\0') {
    if (dwProvType != PROV_RSA_FULL) Fail(NTE_PROV_TYPE_NOT_DEF);
    return BuiltIn();
  }
  if (strcasecmp(pszProvider, MS_ENHANCED_PROV_A) == 0) {
    if (dwProvType != PROV_RSA_FULL) Fail(NTE_PROV_TYPE_NO_MATCH);
    return BuiltIn();
  }
  auto p = Loaded().Get(pszProvider);
  if (p->type != dwProvType) Fail(NTE_PROV_TYPE_NO_MATCH);
  return p;
}

}  // namespace
}  // namespace vexa::capi

using namespace vexa::capi;

// *phProv is zeroed before anything else, so on any failure, and after a key set deletion, the
// caller holds 0.
VEXA_CAPI BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR pszContainer, LPCSTR pszProvider,
                                    DWORD dwProvType, DWORD dwFlags) {
  return Guard([&] {
    if (phProv == nullptr) Fail(ERROR_INVALID_PARAMETER);
    *phProv = 0;
    auto provider = Resolve(pszProvider, dwProvType);
    // A local copy, so pszProvName points to writable text that lives through the provider call.
    std::string name = provider->name;
    VTableProvStruc table{};
    table.Version = VEXA_VTABLE_PROV_VERSION;
    table.FuncVerifyImage = nullptr;
    // Asks for a window handle always get null.
    table.FuncReturnhWnd = [](HWND* phWnd) {
      if (phWnd != nullptr) *phWnd = nullptr;
    };
    table.dwProvType = provider->type;
    table.pszProvName = name.data();
    HCRYPTPROV inner = 0;
    Check(provider->cp.CPAcquireContext(&inner, pszContainer, dwFlags, &table));
    // With CRYPT_DELETEKEYSET no context handle is registered, because the provider leaves none
    // open.
    if (dwFlags & CRYPT_DELETEKEYSET) return;  // no context is left open
    auto ref = std::make_shared<ProvRef>();
    ref->provider = provider;
    ref->inner = inner;
    // If the handle table cannot take the context, the provider's context is released again before
    // the error goes on.
    try {
      *phProv = Handles().Add(HandleKind::kProv, ref);
    } catch (...) {
      provider->cp.CPReleaseContext(inner, 0);
      throw;
    }
  });
}

VEXA_CAPI BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  return Guard([&] {
    // The handle is taken out of the table first, so it is gone even when the provider's release
    // fails.
    auto ref = std::static_pointer_cast<ProvRef>(Handles().Remove(hProv, HandleKind::kProv));
    if (!ref) Fail(NTE_BAD_UID);
    // The caller's key and hash handles of this context go before the provider releases its
    // context.
    ref->ReleaseItems(HandleKind::kKey, HandleKind::kHash);
    Check(ref->provider->cp.CPReleaseContext(ref->inner, dwFlags));
  });
}

VEXA_CAPI BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                 DWORD dwFlags) {
  return Guard([&] {
    auto p = Prov(hProv);
    Check(p->provider->cp.CPGetProvParam(p->inner, dwParam, pbData, pdwDataLen, dwFlags));
  });
}

VEXA_CAPI BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  return Guard([&] {
    auto p = Prov(hProv);
    Check(p->provider->cp.CPSetProvParam(p->inner, dwParam, pbData, dwFlags));
  });
}

// A null buffer is accepted only with a zero length.
VEXA_CAPI BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
  return Guard([&] {
    auto p = Prov(hProv);
    if (pbBuffer == nullptr && dwLen != 0) Fail(ERROR_INVALID_PARAMETER);
    Check(p->provider->cp.CPGenRandom(p->inner, dwLen, pbBuffer));
  });
}

VEXA_CAPI BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  return Guard([&] {
    if (phKey == nullptr) Fail(ERROR_INVALID_PARAMETER);
    auto p = Prov(hProv);
    HCRYPTKEY inner = 0;
    Check(p->provider->cp.CPGenKey(p->inner, Algid, dwFlags, &inner));
    *phKey = NewKey(p, inner);
  });
}

VEXA_CAPI BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                              HCRYPTKEY* phKey) {
  return Guard([&] {
    if (phKey == nullptr) Fail(ERROR_INVALID_PARAMETER);
    auto p = Prov(hProv);
    auto h = Hash(hBaseData);
    // The base hash must belong to the same context, or NTE_BAD_HASH.
    if (h->owner != p) Fail(NTE_BAD_HASH);
    HCRYPTKEY inner = 0;
    Check(p->provider->cp.CPDeriveKey(p->inner, Algid, h->inner, dwFlags, &inner));
    *phKey = NewKey(p, inner);
  });
}

VEXA_CAPI BOOL CryptDestroyKey(HCRYPTKEY hKey) {
  return Guard([&] {
    // The handle is removed before the provider call, so it stays gone even if CPDestroyKey fails.
    auto k = RemoveItem(hKey, HandleKind::kKey);
    if (!k) Fail(NTE_BAD_KEY);
    Check(k->owner->provider->cp.CPDestroyKey(k->owner->inner, k->inner));
  });
}

VEXA_CAPI BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  return Guard([&] {
    if (phUserKey == nullptr) Fail(ERROR_INVALID_PARAMETER);
    auto p = Prov(hProv);
    HCRYPTKEY inner = 0;
    Check(p->provider->cp.CPGetUserKey(p->inner, dwKeySpec, &inner));
    *phUserKey = NewKey(p, inner);
  });
}

VEXA_CAPI BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                DWORD dwFlags) {
  return Guard([&] {
    auto k = Key(hKey);
    Check(k->owner->provider->cp.CPGetKeyParam(k->owner->inner, k->inner, dwParam, pbData, pdwDataLen,
                                               dwFlags));
  });
}

VEXA_CAPI BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  return Guard([&] {
    auto k = Key(hKey);
    Check(k->owner->provider->cp.CPSetKeyParam(k->owner->inner, k->inner, dwParam, pbData, dwFlags));
  });
}

VEXA_CAPI BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                              BYTE* pbData, DWORD* pdwDataLen) {
  return Guard([&] {
    auto k = Key(hKey);
    // An hExpKey of 0 is passed to the provider as 0; a nonzero one must come from the key's own
    // context.
    const std::uintptr_t exp = SameContextKey(hExpKey, k->owner);
    Check(k->owner->provider->cp.CPExportKey(k->owner->inner, k->inner, exp, dwBlobType, dwFlags, pbData,
                                             pdwDataLen));
  });
}

VEXA_CAPI BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                              DWORD dwFlags, HCRYPTKEY* phKey) {
  return Guard([&] {
    if (phKey == nullptr || (pbData == nullptr && dwDataLen != 0)) Fail(ERROR_INVALID_PARAMETER);
    auto p = Prov(hProv);
    const std::uintptr_t pub = SameContextKey(hPubKey, p);
    HCRYPTKEY inner = 0;
    Check(p->provider->cp.CPImportKey(p->inner, pbData, dwDataLen, pub, dwFlags, &inner));
    *phKey = NewKey(p, inner);
  });
}

VEXA_CAPI BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                            DWORD* pdwDataLen, DWORD dwBufLen) {
  return Guard([&] {
    auto k = Key(hKey);
    // The hash is optional (0) and, when given, must share the key's context.
    const std::uintptr_t hash = SameContextHash(hHash, k->owner);
    Check(k->owner->provider->cp.CPEncrypt(k->owner->inner, k->inner, hash, Final, dwFlags, pbData,
                                           pdwDataLen, dwBufLen));
  });
}

VEXA_CAPI BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                            DWORD* pdwDataLen) {
  return Guard([&] {
    auto k = Key(hKey);
    const std::uintptr_t hash = SameContextHash(hHash, k->owner);
    Check(k->owner->provider->cp.CPDecrypt(k->owner->inner, k->inner, hash, Final, dwFlags, pbData,
                                           pdwDataLen));
  });
}

VEXA_CAPI BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                               HCRYPTHASH* phHash) {
  return Guard([&] {
    if (phHash == nullptr) Fail(ERROR_INVALID_PARAMETER);
    auto p = Prov(hProv);
    // The key is optional; when given, it must come from this context.
    const std::uintptr_t key = SameContextKey(hKey, p);
    HCRYPTHASH inner = 0;
    Check(p->provider->cp.CPCreateHash(p->inner, Algid, key, dwFlags, &inner));
    *phHash = AdoptItem(HandleKind::kHash, p, inner, [&] { p->provider->cp.CPDestroyHash(p->inner, inner); });
  });
}

VEXA_CAPI BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  return Guard([&] {
    auto h = Hash(hHash);
    if (pbData == nullptr && dwDataLen != 0) Fail(ERROR_INVALID_PARAMETER);
    Check(h->owner->provider->cp.CPHashData(h->owner->inner, h->inner, pbData, dwDataLen, dwFlags));
  });
}

// The key and the hash must share a context, or NTE_BAD_KEY.
VEXA_CAPI BOOL CryptHashSessionKey(HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
  return Guard([&] {
    auto h = Hash(hHash);
    auto k = Key(hKey);
    if (k->owner != h->owner) Fail(NTE_BAD_KEY);
    Check(h->owner->provider->cp.CPHashSessionKey(h->owner->inner, h->inner, k->inner, dwFlags));
  });
}

VEXA_CAPI BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                 DWORD dwFlags) {
  return Guard([&] {
    auto h = Hash(hHash);
    Check(h->owner->provider->cp.CPGetHashParam(h->owner->inner, h->inner, dwParam, pbData, pdwDataLen,
                                                dwFlags));
  });
}

VEXA_CAPI BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  return Guard([&] {
    auto h = Hash(hHash);
    Check(h->owner->provider->cp.CPSetHashParam(h->owner->inner, h->inner, dwParam, pbData, dwFlags));
  });
}

VEXA_CAPI BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  return Guard([&] {
    // As with keys, the handle is gone whether or not the provider's destroy succeeds.
    auto h = RemoveItem(hHash, HandleKind::kHash);
    if (!h) Fail(NTE_BAD_HASH);
    Check(h->owner->provider->cp.CPDestroyHash(h->owner->inner, h->inner));
  });
}

// The description is not signed: it is not passed on (as CryptoAPI does
// since long).
VEXA_CAPI BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR /*szDescription*/, DWORD dwFlags,
                              BYTE* pbSignature, DWORD* pdwSigLen) {
  // pbSignature is passed through as given, possibly null; only the length pointer is required
  // here.
  return Guard([&] {
    if (pdwSigLen == nullptr) Fail(ERROR_INVALID_PARAMETER);
    auto h = Hash(hHash);
    Check(h->owner->provider->cp.CPSignHash(h->owner->inner, h->inner, dwKeySpec, nullptr, dwFlags,
                                            pbSignature, pdwSigLen));
  });
}

VEXA_CAPI BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                     HCRYPTKEY hPubKey, LPCSTR /*szDescription*/, DWORD dwFlags) {
  return Guard([&] {
    if (pbSignature == nullptr && dwSigLen != 0) Fail(ERROR_INVALID_PARAMETER);
    auto h = Hash(hHash);
    // The public key must come from the hash's context, or NTE_BAD_KEY.
    auto k = Key(hPubKey);
    if (k->owner != h->owner) Fail(NTE_BAD_KEY);
    Check(h->owner->provider->cp.CPVerifySignature(h->owner->inner, h->inner, pbSignature, dwSigLen, k->inner,
                                                   nullptr, dwFlags));
  });
}
