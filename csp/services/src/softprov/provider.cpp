// The CP* entry points of the built-in software provider. Its contexts, keys
// and hashes are entries of the process's handle table of their own kinds; a
// key or hash is accepted only with the context that made it.
//
// Contexts: a named key container (a file, key_store.h) or, with
// CRYPT_VERIFYCONTEXT, none (keys live in memory only). The container's
// AT_KEYEXCHANGE and AT_SIGNATURE RSA keys are read from its file at each
// CryptGetUserKey and signature, so that every process sees the keys another
// one made.

#include <openssl/err.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capi_error.h"
#include "capi_lock.h"
#include "handles.h"
#include "softprov/algorithms.h"
#include "softprov/key_store.h"
#include "softprov/rsa_blob.h"
#include "softprov/softprov.h"
#include "vexa/platform/scope_wipe.h"
#include "vexa/platform/thread_annotations.h"

namespace vexa::capi::soft {
namespace {

// DES and triple DES share this 8-byte block. Lengths, padding and KP_BLOCKLEN (64 bits) are all
// derived from it.
constexpr DWORD kDesBlock = 8;

// Deleters that let unique_ptr free OpenSSL cipher and digest contexts on every path, exceptions
// included.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A context of the built-in provider. The keys and hashes made in it are its
// items: they go when it is released (a caller may release a context without
// destroying them).
struct Context : HandleObject, HandleOwner {
  // Set once in AcquireContext before the context enters the table. After that it is read without
  // the lock.
  std::string container;  // empty for a verify context
  bool verify = false;
  // Guards the enumeration cursors and the container list of an enumeration.
  Lock mutex;
  // The container's keys as last read ([0] AT_KEYEXCHANGE, [1] AT_SIGNATURE):
  // reused while the file holds the same bytes, so that a signature does not
  // rebuild its key each time.
  struct CachedKey {
    // Compared byte for byte with the blob in the file to decide whether the parsed key can be
    // reused.
    SecureBytes blob;  // as stored in the file
    DWORD flags = 0;
    RsaKey key;
  } cache[2] GUARDED_BY(mutex);
  // PP_ENUMALGS and PP_ENUMALGS_EX have separate cursors, so walks of the two do not disturb each
  // other. The cursors belong to the context, not to the calling thread.
  std::size_t algCursor GUARDED_BY(mutex) = 0;
  std::size_t algExCursor GUARDED_BY(mutex) = 0;
  std::size_t containerCursor GUARDED_BY(mutex) = 0;
  // A snapshot of ListContainers taken at the start of a walk. Names created or deleted later do
  // not show until a walk restarts with CRYPT_FIRST.
  std::vector<std::string> containers GUARDED_BY(mutex);
};

struct Key : HandleObject {
  // The context handle that made the key. Every lookup compares it, so the key is refused when
  // used with another context.
  HCRYPTPROV owner = 0;
  ALG_ID alg = 0;
  DWORD flags = 0;  // CRYPT_EXPORTABLE
  // Exactly one of rsa and cipher is used: a null cipher means an RSA key, and the entry points
  // tell the two kinds apart this way.
  RsaKey rsa;       // RSA keys
  const CipherAlg* cipher = nullptr;  // session keys
  SecureBytes secret;                 // session keys: the key bytes
  // Guards the session key's parameters and its running cipher states.
  Lock mutex;
  // Starts as all zeros until KP_IV sets it.
  std::array<BYTE, kDesBlock> iv GUARDED_BY(mutex){};
  DWORD mode GUARDED_BY(mutex) = CRYPT_MODE_CBC;
  // A running state carries the chaining across non-final calls. It is made on first use and
  // dropped after the final block, on an error, or when a parameter changes.
  CipherCtx running[2] GUARDED_BY(mutex);  // [0] encryption, [1] decryption; null: none
};

struct Hash : HandleObject {
  HCRYPTPROV owner = 0;
  const HashAlg* alg = nullptr;
  // Guards the running digests and the value.
  Lock mutex;
  MdCtx md[2] GUARDED_BY(mutex);  // [1] only for CALG_SSL3_SHAMD5 (MD5 in [0], SHA-1 in [1])
  SecureBytes value GUARDED_BY(mutex);  // may become key material (CryptDeriveKey)
  // Once this is true the digests are final: more data is refused, and the stored value is
  // returned as it is (including a value set by SetHashParam).
  bool finished GUARDED_BY(mutex) = false;
};

// A handle that is not a live context of this provider, such as a dispatch-level context handle of
// another kind, fails with NTE_BAD_UID.
std::shared_ptr<Context> GetContext(HCRYPTPROV h) {
  auto c = Handles().Get<Context>(h, HandleKind::kSoftProv);
  if (!c) Fail(NTE_BAD_UID);
  return c;
}
// Owner check: a key handle made in another context of this provider is refused in the same way as
// an unknown handle.
std::shared_ptr<Key> GetKey(HCRYPTPROV hProv, HCRYPTKEY h) {
  auto k = Handles().Get<Key>(h, HandleKind::kSoftKey);
  if (!k || k->owner != hProv) Fail(NTE_BAD_KEY);
  return k;
}
std::shared_ptr<Hash> GetHash(HCRYPTPROV hProv, HCRYPTHASH h) {
  auto k = Handles().Get<Hash>(h, HandleKind::kSoftHash);
  if (!k || k->owner != hProv) Fail(NTE_BAD_HASH);
  return k;
}

// The RSA calls and the caller's blobs and signatures hold their bytes in opposite orders, so
// input and output are turned around here and by reverse_copy at the entry points.
std::vector<BYTE> Reversed(std::span<const BYTE> in) { return std::vector<BYTE>(in.rbegin(), in.rend()); }

// Keeps the upper seven bits of each byte and sets the low bit so that the byte has an odd number
// of ones: 0x00 becomes 0x01, and 0x03 becomes 0x02.
void SetOddParity(SecureBytes& key) {
  for (BYTE& b : key) {
    const int ones = __builtin_popcount(static_cast<unsigned>(b & 0xFE));
    b = static_cast<BYTE>((b & 0xFE) | (ones % 2 == 0 ? 1 : 0));
  }
}

// ---- Hashes -----------------------------------------------------------------------

SecureBytes FinishHash(Hash& h) REQUIRES(h.mutex) {
  // Finalizes only once. The first call fixes the value, and later calls return it unchanged. For
  // CALG_SSL3_SHAMD5, the MD5 value (n = 16) is written first and the SHA-1 value (m = 20) right
  // after it, 36 bytes in all. The resize keeps exactly the bytes written.
  if (!h.finished) {
    SecureBytes value(h.alg->size);
    unsigned int n = 0;
    unsigned int m = 0;
    if (EVP_DigestFinal_ex(h.md[0].get(), value.data(), &n) != 1) Fail(NTE_FAIL);
    if (h.md[1] && EVP_DigestFinal_ex(h.md[1].get(), value.data() + n, &m) != 1) Fail(NTE_FAIL);
    value.resize(n + m);
    h.value = std::move(value);
    h.finished = true;
  }
  // Returns a copy, so the caller can use the value after the lock is dropped.
  return h.value;
}

// Finishing is a side effect: once the value has been taken, HashBytes refuses more data for this
// hash.
SecureBytes HashValue(Hash& h) {
  Hold lock(h.mutex);  // guards the hash's digests and value
  return FinishHash(h);
}

// Feeds every digest that is present, one for most algorithms and two for CALG_SSL3_SHAMD5. Data
// is refused once the value has been read or set.
void HashBytes(Hash& h, std::span<const BYTE> data) {
  Hold lock(h.mutex);  // guards the hash's digests and value
  if (h.finished) Fail(NTE_BAD_HASH_STATE);
  for (const MdCtx& md : h.md)
    if (md && EVP_DigestUpdate(md.get(), data.data(), data.size()) != 1) Fail(NTE_FAIL);
}

// ---- Keys ---------------------------------------------------------------------------

// Enters a key or hash made in the context hProv and gives its handle.
std::uintptr_t AddItem(HCRYPTPROV hProv, HandleKind kind, std::shared_ptr<HandleObject> obj) {
  // Fails with NTE_BAD_UID when hProv is not a live context. Otherwise the new handle is recorded
  // in the context's items, so ReleaseContext removes it if the caller does not.
  return GetContext(hProv)->AddOwned(kind, std::move(obj));
}

// Removes a key or hash of the context hProv.
void RemoveItem(HCRYPTPROV hProv, std::uintptr_t h, HandleKind kind) {
  // The context must still be live. Keys and hashes of a released context were already removed by
  // ReleaseItems, and callers check ownership before calling here.
  auto ctx = GetContext(hProv);
  Handles().Remove(h, kind);
  ctx->Forget(h);
}

// The handle is recorded under the key's own owner context.
HCRYPTKEY AddKey(std::shared_ptr<Key> key) {
  const HCRYPTPROV owner = key->owner;
  return AddItem(owner, HandleKind::kSoftKey, std::move(key));
}

std::shared_ptr<Key> NewRsaKey(HCRYPTPROV owner, RsaKey rsa, DWORD flags) {
  auto k = std::make_shared<Key>();
  k->owner = owner;
  k->alg = rsa.alg;
  // Only CRYPT_EXPORTABLE is kept. Other generation flags, and the key length in the upper half,
  // are dropped.
  k->flags = flags & CRYPT_EXPORTABLE;
  k->rsa = std::move(rsa);
  return k;
}

std::shared_ptr<Key> NewSessionKey(HCRYPTPROV owner, const CipherAlg& cipher, SecureBytes secret, DWORD flags) {
  // Every source (random, derived, unwrapped or plain blob) must yield exactly the cipher's byte
  // count. For example, a 16-byte plain blob for CALG_3DES, which needs 24, fails.
  if (secret.size() != cipher.keyBytes) Fail(NTE_BAD_DATA);
  auto k = std::make_shared<Key>();
  k->owner = owner;
  k->alg = cipher.id;
  k->cipher = &cipher;
  k->flags = flags & CRYPT_EXPORTABLE;
  k->secret = std::move(secret);
  return k;
}

// The length in bits asked in the upper half of the flags must be the
// algorithm's (or 0).
void CheckSessionLength(const CipherAlg& c, DWORD dwFlags) {
  // Takes the upper 16 bits of dwFlags. For CALG_3DES_112, a value of 0, 128 or 112 passes, and
  // anything else fails with NTE_BAD_FLAGS.
  const DWORD bits = (dwFlags >> 16) & 0xFFFF;
  if (bits != 0 && bits != c.keyBits && bits != c.effectiveBits) Fail(NTE_BAD_FLAGS);
}

// Accepts either a key spec or an RSA ALG_ID and maps both to the spec. It returns 0 for anything
// else, which GenKey uses to tell an RSA request from a session-key request.
DWORD KeySpecOf(ALG_ID algOrSpec) {
  if (algOrSpec == AT_KEYEXCHANGE || algOrSpec == CALG_RSA_KEYX) return AT_KEYEXCHANGE;
  if (algOrSpec == AT_SIGNATURE || algOrSpec == CALG_RSA_SIGN) return AT_SIGNATURE;
  return 0;
}

// The container's key of that spec (NTE_NO_KEY when it has none), read from
// its file each time (another process may have replaced it).
RsaKey UserKey(Context& ctx, DWORD spec, DWORD* flags = nullptr) {
  // A verify context has no container, so it never has a stored key.
  if (ctx.verify) Fail(NTE_NO_KEY);
  for (StoredKey& s : LoadContainer(ctx.container)) {
    if (s.spec != spec) continue;
    if (flags != nullptr) *flags = s.flags;
    // The same slot mapping as Context::cache: slot 0 for AT_KEYEXCHANGE, slot 1 for AT_SIGNATURE.
    const int slot = spec == AT_SIGNATURE ? 1 : 0;
    {
      Hold lock(ctx.mutex);  // guards the key cache
      const Context::CachedKey& cached = ctx.cache[slot];
      // The cached key is reused only while the stored blob and flags are unchanged. Otherwise a
      // key written meanwhile by another process is parsed afresh.
      if (cached.key.pkey && cached.flags == s.flags && cached.blob == s.blob) return cached.key;
    }
    RsaKey key = ParseRsaBlob(s.blob);  // not under the lock: it takes a while
    // A stored blob without its private part is refused as a broken keyset.
    if (!key.hasPrivate) Fail(NTE_BAD_KEYSET);
    Hold lock(ctx.mutex);  // guards the key cache
    Context::CachedKey& cached = ctx.cache[slot];
    // Two threads may parse the same blob at the same time; the later write wins with equal
    // content.
    cached.blob = std::move(s.blob);
    cached.flags = s.flags;
    cached.key = key;
    return key;
  }
  // Reached when the file holds no record of this spec.
  Fail(NTE_NO_KEY);
}

void SaveUserKey(const Context& ctx, DWORD spec, const RsaKey& key, DWORD flags) {
  // In a verify context the key lives only in its handle and is never written to disk.
  if (ctx.verify) return;  // ephemeral
  StoredKey s;
  s.spec = spec;
  s.flags = flags & CRYPT_EXPORTABLE;
  // The private blob is stored whether or not the key is exportable. The stored flags are what
  // carry the export right.
  s.blob = PrivateKeyBlob(key);
  StoreKey(ctx.container, std::move(s));
}

// ---- Session-key encryption ---------------------------------------------------------------

const EVP_CIPHER* CipherFor(const CipherAlg& c, DWORD mode) {
  // Single DES runs as three-key DES with one key three times (the same
  // result), so that OpenSSL's legacy provider is never needed.
  if (c.id == CALG_3DES_112) return mode == CRYPT_MODE_ECB ? EVP_des_ede_ecb() : EVP_des_ede_cbc();
  // CALG_DES and CALG_3DES both reach this branch. For DES, Running supplies the key three times
  // over.
  return mode == CRYPT_MODE_ECB ? EVP_des_ede3_ecb() : EVP_des_ede3_cbc();
}

// Returns the state for the given direction, or makes one from the current mode, key and IV when
// there is none. Padding is switched off because SessionEncrypt and SessionDecrypt pad and unpad
// themselves. For DES, the 8 key bytes are repeated to 24, so all three keys are equal.
EVP_CIPHER_CTX* Running(Key& k, bool decrypt) REQUIRES(k.mutex) {
  CipherCtx& slot = k.running[decrypt ? 1 : 0];
  if (slot) return slot.get();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  // A wiping copy, so the repeated DES material is cleared when it goes.
  SecureBytes material = k.secret;
  if (k.cipher->id == CALG_DES) {
    material.reserve(24);
    for (int i = 0; i < 2; ++i) material.insert(material.end(), k.secret.begin(), k.secret.end());
  }
  if (EVP_CipherInit_ex(ctx.get(), CipherFor(*k.cipher, k.mode), nullptr, material.data(), k.iv.data(),
                        decrypt ? 0 : 1) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    Fail(NTE_FAIL);
  slot = std::move(ctx);
  return slot.get();
}

// Works in place. With padding off and whole blocks, the cipher must return exactly len bytes; any
// other count is a failure.
void RunCipher(EVP_CIPHER_CTX* ctx, BYTE* data, std::size_t len) {
  int out = 0;
  if (len != 0 && (EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(len)) != 1 ||
                   static_cast<std::size_t>(out) != len))
    Fail(NTE_FAIL);
}

// A null pbData only asks for the length. Final input gets PKCS#5 padding of 1 to 8 bytes: 13
// bytes become 16 (pad 3), and 16 bytes become 24 (a whole block of 8).
void SessionEncrypt(Key& k, BOOL final, BYTE* pbData, DWORD* pcb, DWORD bufLen) {
  Hold lock(k.mutex);  // guards the key's IV, mode and running cipher states
  const DWORD len = *pcb;
  // Non-final input must be whole blocks, so that the running state stays aligned to blocks.
  if (!final && len % kDesBlock != 0) Fail(NTE_BAD_DATA);
  // The padded length must not wrap round (it would pass the buffer check).
  if (final && len > std::numeric_limits<DWORD>::max() - kDesBlock) Fail(NTE_BAD_LEN);
  const DWORD outLen = final ? (len / kDesBlock + 1) * kDesBlock : len;
  if (pbData == nullptr) {
    *pcb = outLen;
    return;
  }
  // When the buffer is too small, *pcb reports the length needed before the call fails.
  if (bufLen < outLen) {
    *pcb = outLen;
    Fail(ERROR_MORE_DATA);
  }
  // Any failure drops the encryption state, so the next call starts a new message from the key's
  // IV.
  try {
    EVP_CIPHER_CTX* ctx = Running(k, false);
    if (final) {
      const BYTE pad = static_cast<BYTE>(outLen - len);
      std::memset(pbData + len, pad, pad);
    }
    RunCipher(ctx, pbData, outLen);
  } catch (...) {
    k.running[0].reset();
    throw;
  }
  // After the final block, the next message starts again from the key's IV.
  if (final) k.running[0].reset();
  *pcb = outLen;
}

// Decrypts in place. Input must be whole blocks, and final input must not be empty. After
// decryption the padding is checked: the last byte p must be in 1..8, and the last p bytes must
// all equal p. For example, 16 bytes ending in 03 03 03 leave 13.
void SessionDecrypt(Key& k, BOOL final, BYTE* pbData, DWORD* pcb) {
  Hold lock(k.mutex);  // guards the key's IV, mode and running cipher states
  const DWORD len = *pcb;
  // A bad length also drops the running state, so the next call starts a new message.
  if (len % kDesBlock != 0 || (final && len == 0)) {
    k.running[1].reset();
    Fail(NTE_BAD_DATA);
  }
  DWORD outLen = len;
  try {
    RunCipher(Running(k, true), pbData, len);
    if (final) {
      const BYTE pad = pbData[len - 1];
      bool good = pad >= 1 && pad <= kDesBlock;
      for (DWORD i = 0; good && i < pad; ++i) good = pbData[len - 1 - i] == pad;
      if (!good) Fail(NTE_BAD_DATA);
      outLen = len - pad;
    }
  } catch (...) {
    // Any failure, including bad padding, drops the decryption state.
    k.running[1].reset();
    throw;
  }
  if (final) k.running[1].reset();
  *pcb = outLen;
}

// ---- Entry points ---------------------------------------------------------------------

// The boundary of each entry point: Guard, and OpenSSL's error queue of the
// calling thread left as the caller had it (the provider's own OpenSSL failures
// are reported through the last error only).
template <class F>
BOOL SoftGuard(F&& body) noexcept {
  // Errors pushed by OpenSSL while the body runs are popped back to this mark, so the caller's own
  // queue is unchanged.
  ERR_set_mark();
  const BOOL ok = Guard(std::forward<F>(body));
  ERR_pop_to_mark();
  return ok;
}

// The effective user's login name, or "DefaultContainer" when no name is found. Used when the
// caller names no container. An entry that needs more than the 4096-byte buffer makes the lookup
// fail, and the fixed name is used.
std::string DefaultContainerName() {
  std::vector<char> buf(4096);
  struct passwd pw{};
  struct passwd* found = nullptr;
  if (getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && *found->pw_name != '\0')
    return found->pw_name;
  return "DefaultContainer";
}

// The flags decide the path. CRYPT_VERIFYCONTEXT takes no container; CRYPT_DELETEKEYSET deletes
// the container and returns with *phProv left at 0; CRYPT_NEWKEYSET creates the container;
// otherwise the container must already exist. CRYPT_MACHINE_KEYSET and CRYPT_SILENT pass the flag
// check and change nothing.
BOOL AcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc) {
  return SoftGuard([&] {
    if (phProv == nullptr) Fail(ERROR_INVALID_PARAMETER);
    *phProv = 0;
    constexpr DWORD kKnown =
        CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
    if ((dwFlags & ~kKnown) != 0) Fail(NTE_BAD_FLAGS);
    const bool verify = (dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
    const bool named = szContainer != nullptr && *szContainer != '\0';
    if ((dwFlags & CRYPT_NEWKEYSET) && (dwFlags & CRYPT_DELETEKEYSET)) Fail(NTE_BAD_FLAGS);
    auto ctx = std::make_shared<Context>();
    if (verify) {
      if (named || (dwFlags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET))) Fail(NTE_BAD_FLAGS);
      ctx->verify = true;
    } else {
      ctx->container = named ? std::string(szContainer) : DefaultContainerName();
      // Checked before any file work, which keeps the hex file name within 244 characters.
      if (ctx->container.size() > kMaxContainerName) Fail(NTE_BAD_KEYSET_PARAM);
      if (dwFlags & CRYPT_DELETEKEYSET) {
        DeleteContainer(ctx->container);
        // A delete succeeds without making a handle.
        return;
      }
      if (dwFlags & CRYPT_NEWKEYSET)
        CreateContainer(ctx->container);
      else if (!ContainerExists(ctx->container))
        Fail(NTE_BAD_KEYSET);
    }
    *phProv = Handles().Add(HandleKind::kSoftProv, std::move(ctx));
  });
}

BOOL ReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  return SoftGuard([&] {
    // The handle is removed first, so no other call can use the context. Its keys and hashes go
    // next. A nonzero dwFlags is reported only after the release has happened.
    auto ctx = std::static_pointer_cast<Context>(Handles().Remove(hProv, HandleKind::kSoftProv));
    if (!ctx) Fail(NTE_BAD_UID);
    ctx->ReleaseItems(HandleKind::kSoftKey, HandleKind::kSoftHash);
    if (dwFlags != 0) Fail(NTE_BAD_FLAGS);
  });
}

// An RSA spec or RSA ALG_ID makes a key pair; any other id must be a session cipher.
BOOL GenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  return SoftGuard([&] {
    if (phKey == nullptr) Fail(ERROR_INVALID_PARAMETER);
    auto ctx = GetContext(hProv);
    constexpr DWORD kKnown = CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_CREATE_SALT | CRYPT_NO_SALT;
    // Only the lower 16 bits are flags; the upper half is the key length.
    if ((dwFlags & 0xFFFF & ~kKnown) != 0) Fail(NTE_BAD_FLAGS);
    if (const DWORD spec = KeySpecOf(Algid); spec != 0) {
      DWORD bits = (dwFlags >> 16) & 0xFFFF;
      if (bits == 0) bits = kRsaDefaultBits;
      // The bits come from the upper half of dwFlags, with 0 meaning the default. They must be a
      // multiple of 16 inside the provider's range, so 1000 bits fails while 1024 passes.
      if (bits < kRsaMinBits || bits > kRsaMaxBits || bits % 16 != 0) Fail(NTE_BAD_FLAGS);
      RsaKey rsa = GenerateRsa(spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX, bits);
      // The key is stored in the container, replacing the key of that spec, before its handle is
      // made. If storing fails, no handle exists.
      SaveUserKey(*ctx, spec, rsa, dwFlags);
      *phKey = AddKey(NewRsaKey(hProv, std::move(rsa), dwFlags));
      return;
    }
    const CipherAlg* cipher = FindCipher(Algid);
    if (cipher == nullptr) Fail(NTE_BAD_ALGID);
    CheckSessionLength(*cipher, dwFlags);
    SecureBytes secret(cipher->keyBytes);
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) Fail(NTE_FAIL);
    // The random bytes get odd parity, like the derived keys.
    SetOddParity(secret);
    *phKey = AddKey(NewSessionKey(hProv, *cipher, std::move(secret), dwFlags));
  });
}

// Turns a hash value into session-key bytes. Taking the value finishes the hash, so no more data
// can be added to it afterwards.
BOOL DeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hHash, DWORD dwFlags, HCRYPTKEY* phKey) {
  return SoftGuard([&] {
    if (phKey == nullptr) Fail(ERROR_INVALID_PARAMETER);
    GetContext(hProv);
    auto h = GetHash(hProv, hHash);
    const CipherAlg* cipher = FindCipher(Algid);
    if (cipher == nullptr) Fail(NTE_BAD_ALGID);
    CheckSessionLength(*cipher, dwFlags);
    // CALG_SSL3_SHAMD5 has no single digest to run the expansion with, so it is refused.
    if (h->alg->md == nullptr) Fail(NTE_BAD_HASH);
    const SecureBytes value = HashValue(*h);
    SecureBytes derived;
    // The value is long enough to use directly when the cipher is DES (8 bytes from any hash) or
    // the hash is SHA-2 (32 or more bytes, enough even for 24). A SHA-1 value (20 bytes) for
    // CALG_3DES_112 still takes the expansion below.
    if (cipher->id == CALG_DES || h->alg->sha2) {
      // The first bytes of the hash value.
      if (value.size() < cipher->keyBytes) Fail(NTE_BAD_HASH);
      derived.assign(value.begin(), value.begin() + cipher->keyBytes);
    } else {
      // Triple DES from a shorter hash: the hash of the value XORed into 64
      // bytes of 0x36, followed by the hash of it XORed into 64 bytes of 0x5C.
      derived.resize(2 * value.size());
      for (int round = 0; round < 2; ++round) {
        SecureBytes block(64, round == 0 ? 0x36 : 0x5C);
        // The value is XORed over the start of the block only; values reaching here are at most 20
        // bytes.
        for (std::size_t i = 0; i < value.size() && i < block.size(); ++i) block[i] ^= value[i];
        unsigned int n = 0;
        if (EVP_Digest(block.data(), block.size(), derived.data() + round * value.size(), &n, h->alg->md(),
                       nullptr) != 1)
          Fail(NTE_FAIL);
      }
      derived.resize(cipher->keyBytes);
    }
    // Parity is set after the cut, on the final key bytes.
    SetOddParity(derived);
    *phKey = AddKey(NewSessionKey(hProv, *cipher, std::move(derived), dwFlags));
  });
}

// Checks the context, and that the key belongs to it, before removing the handle. A thread that
// already holds the key object keeps it until its reference goes.
BOOL DestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  return SoftGuard([&] {
    GetContext(hProv);
    GetKey(hProv, hKey);
    RemoveItem(hProv, hKey, HandleKind::kSoftKey);
  });
}

BOOL SetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  return SoftGuard([&] {
    GetContext(hProv);
    auto k = GetKey(hProv, hKey);
    if (pbData == nullptr) Fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0) Fail(NTE_BAD_FLAGS);
    if (k->cipher == nullptr) Fail(NTE_BAD_TYPE);
    Hold lock(k->mutex);  // guards the key's IV, mode and running cipher states
    switch (dwParam) {
      case KP_IV:
        // Copies 8 bytes from pbData, whatever the caller gave. KP_MODE and KP_PADDING each read
        // one DWORD.
        std::memcpy(k->iv.data(), pbData, k->iv.size());
        break;
      case KP_MODE: {
        DWORD mode;
        std::memcpy(&mode, pbData, sizeof mode);
        if (mode != CRYPT_MODE_CBC && mode != CRYPT_MODE_ECB) Fail(NTE_BAD_DATA);
        k->mode = mode;
        break;
      }
      case KP_PADDING: {
        DWORD padding;
        std::memcpy(&padding, pbData, sizeof padding);
        // PKCS5_PADDING is the only padding, so nothing is stored; any other value fails.
        if (padding != PKCS5_PADDING) Fail(NTE_BAD_DATA);
        break;
      }
      default:
        Fail(NTE_BAD_TYPE);
    }
    k->running[0].reset();  // the next message starts with the new settings
    k->running[1].reset();
  });
}

// Parameters that every key has are answered before the RSA check. IV, mode and padding exist only
// for session keys.
BOOL GetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcb, DWORD dwFlags) {
  return SoftGuard([&] {
    GetContext(hProv);
    auto k = GetKey(hProv, hKey);
    if (dwFlags != 0) Fail(NTE_BAD_FLAGS);
    const bool rsa = k->cipher == nullptr;
    switch (dwParam) {
      case KP_ALGID:
        PutValue(k->alg, pbData, pcb);
        return;
      case KP_KEYLEN:
        // For RSA this is the modulus size in bits. A session key reports its bits including
        // parity, for example 192 for CALG_3DES.
        PutValue(rsa ? RsaBits(k->rsa) : k->cipher->keyBits, pbData, pcb);
        return;
      case KP_BLOCKLEN:
        // For RSA, the block is the modulus; a session key reports 64.
        PutValue(rsa ? RsaBits(k->rsa) : kDesBlock * 8, pbData, pcb);
        return;
      case KP_PERMISSIONS: {
        // The rights are fixed, and CRYPT_EXPORT is added only for a key made with
        // CRYPT_EXPORTABLE.
        DWORD perms = CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_MAC;
        if (k->flags & CRYPT_EXPORTABLE) perms |= CRYPT_EXPORT;
        PutValue(perms, pbData, pcb);
        return;
      }
      default:
        break;
    }
    if (rsa) Fail(NTE_BAD_TYPE);
    Hold lock(k->mutex);  // guards the key's IV and mode
    switch (dwParam) {
      case KP_IV:
        PutOutput(k->iv, pbData, pcb);
        return;
      case KP_MODE:
        PutValue(k->mode, pbData, pcb);
        return;
      case KP_PADDING:
        PutValue(static_cast<DWORD>(PKCS5_PADDING), pbData, pcb);
        return;
      default:
        Fail(NTE_BAD_TYPE);
    }
  });
}

BOOL ExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
               BYTE* pbData, DWORD* pcb) {
  return SoftGuard([&] {
    GetContext(hProv);
    auto k = GetKey(hProv, hKey);
    if (pcb == nullptr) Fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0) Fail(NTE_BAD_FLAGS);
    switch (dwBlobType) {
      case PUBLICKEYBLOB:
        if (k->cipher != nullptr) Fail(NTE_BAD_KEY);
        // A public blob is never wrapped, so no second key is taken.
        if (hPubKey != 0) Fail(NTE_BAD_PUBLIC_KEY);
        PutOutput(PublicKeyBlob(k->rsa), pbData, pcb);
        return;
      case PRIVATEKEYBLOB: {
        if (k->cipher != nullptr) Fail(NTE_BAD_KEY);
        if (hPubKey != 0) Fail(NTE_BAD_KEY);  // encrypted private blobs are not made
        // Export of a private key requires that the key was made or stored with CRYPT_EXPORTABLE.
        if (!(k->flags & CRYPT_EXPORTABLE)) Fail(NTE_BAD_KEY_STATE);
        PutOutput(PrivateKeyBlob(k->rsa), pbData, pcb);
        return;
      }
      case SIMPLEBLOB: {
        if (k->cipher == nullptr) Fail(NTE_BAD_KEY);
        if (!(k->flags & CRYPT_EXPORTABLE)) Fail(NTE_BAD_KEY_STATE);
        // A session key is exported only wrapped by an RSA key of the same context.
        if (hPubKey == 0) Fail(NTE_NO_KEY);
        auto wrap = GetKey(hProv, hPubKey);
        if (wrap->cipher != nullptr) Fail(NTE_BAD_KEY);
        // A size query answers 12 header bytes plus the modulus bytes without encrypting anything.
        // For example, a 2048-bit wrapping key gives 12 + 256 = 268.
        const std::size_t k1 = RsaBytes(wrap->rsa);
        if (pbData == nullptr) {
          *pcb = 12 + k1;
          return;
        }
        const std::vector<BYTE> enc = RsaEncrypt(wrap->rsa, k->secret);
        // Layout: byte 0 is the blob type, byte 1 the version, bytes 2–3 stay zero, bytes 4–7 hold
        // the session key's ALG_ID least significant first, bytes 8–11 hold the wrapping
        // algorithm, and the encrypted key follows from byte 12.
        std::vector<BYTE> blob(12 + enc.size());
        blob[0] = SIMPLEBLOB;
        blob[1] = CUR_BLOB_VERSION;
        for (int i = 0; i < 4; ++i) {
          blob[4 + i] = static_cast<BYTE>(k->alg >> (8 * i));
          blob[8 + i] = static_cast<BYTE>(CALG_RSA_KEYX >> (8 * i));
        }
        // The encrypted key is written in reverse byte order, which ImportKey undoes with
        // Reversed.
        std::reverse_copy(enc.begin(), enc.end(), blob.begin() + 12);
        PutOutput(blob, pbData, pcb);
        return;
      }
      default:
        Fail(NTE_BAD_TYPE);
    }
  });
}

BOOL ImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
               HCRYPTKEY* phKey) {
  return SoftGuard([&] {
    if (phKey == nullptr || (pbData == nullptr && cbDataLen != 0)) Fail(ERROR_INVALID_PARAMETER);
    auto ctx = GetContext(hProv);
    if ((dwFlags & ~(CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_NO_SALT)) != 0) Fail(NTE_BAD_FLAGS);
    const std::span<const BYTE> blob(pbData, cbDataLen);
    const BLOBHEADER h = ReadBlobHeader(blob);
    switch (h.bType) {
      case PUBLICKEYBLOB:
        if (hPubKey != 0) Fail(NTE_BAD_KEY);
        *phKey = AddKey(NewRsaKey(hProv, ParseRsaBlob(blob), 0));
        return;
      case PRIVATEKEYBLOB: {
        if (hPubKey != 0) Fail(NTE_BAD_KEY);  // encrypted private blobs are not taken
        RsaKey rsa = ParseRsaBlob(blob);
        // An imported private key is stored in the container under the spec of its algorithm,
        // replacing any key there. In a verify context it stays in its handle only.
        SaveUserKey(*ctx, KeySpecOf(rsa.alg), rsa, dwFlags);
        *phKey = AddKey(NewRsaKey(hProv, std::move(rsa), dwFlags));
        return;
      }
      case SIMPLEBLOB: {
        const SimpleBlob s = ParseSimpleBlob(blob);
        const CipherAlg* cipher = FindCipher(s.alg);
        if (cipher == nullptr) Fail(NTE_BAD_ALGID);
        // Only blobs wrapped with RSA key exchange are taken.
        if (s.wrapAlg != CALG_RSA_KEYX) Fail(NTE_BAD_ALGID);
        if (hPubKey == 0) Fail(NTE_NO_KEY);
        auto wrap = GetKey(hProv, hPubKey);
        // Unwrapping needs the private part of the RSA key.
        if (wrap->cipher != nullptr || !wrap->rsa.hasPrivate) Fail(NTE_BAD_KEY);
        // The encrypted part must be exactly the modulus length; anything else is refused before
        // decryption.
        if (s.encrypted.size() != RsaBytes(wrap->rsa)) Fail(NTE_BAD_DATA);
        SecureBytes secret = RsaDecrypt(wrap->rsa, Reversed(s.encrypted));
        *phKey = AddKey(NewSessionKey(hProv, *cipher, std::move(secret), dwFlags));
        return;
      }
      case PLAINTEXTKEYBLOB: {
        // A session key in clear, taken into this context only (never stored).
        if (hPubKey != 0) Fail(NTE_BAD_KEY);
        SecureBytes secret = ParsePlainTextBlob(blob);
        const CipherAlg* cipher = FindCipher(h.aiKeyAlg);
        if (cipher == nullptr) Fail(NTE_BAD_ALGID);
        *phKey = AddKey(NewSessionKey(hProv, *cipher, std::move(secret), dwFlags));
        return;
      }
      default:
        Fail(NTE_BAD_TYPE);
    }
  });
}

// Both paths encrypt in place in the caller's buffer.
BOOL Encrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
             DWORD* pcb, DWORD cbBufLen) {
  return SoftGuard([&] {
    GetContext(hProv);
    auto k = GetKey(hProv, hKey);
    if (pcb == nullptr) Fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0) Fail(NTE_BAD_FLAGS);
    // The data lies in the caller's buffer: more of it than the buffer holds is
    // a wrong length, never a read or write past the buffer.
    if (pbData != nullptr && *pcb > cbBufLen) Fail(NTE_BAD_LEN);
    std::shared_ptr<Hash> h = hHash != 0 ? GetHash(hProv, hHash) : nullptr;
    // The plaintext is hashed before encryption, and only when data is given, so a size query
    // leaves the hash as it was.
    if (h && pbData != nullptr) HashBytes(*h, {pbData, *pcb});
    if (k->cipher != nullptr) {
      SessionEncrypt(*k, fFinal, pbData, pcb, cbBufLen);
      return;
    }
    const DWORD modulus = RsaBytes(k->rsa);
    // The limit leaves 11 bytes of the modulus for padding, so a 2048-bit key (256 bytes) takes at
    // most 245 bytes.
    if (*pcb > modulus - 11) Fail(NTE_BAD_LEN);
    if (pbData == nullptr) {
      *pcb = modulus;
      return;
    }
    if (cbBufLen < modulus) {
      *pcb = modulus;
      Fail(ERROR_MORE_DATA);
    }
    const std::vector<BYTE> out = RsaEncrypt(k->rsa, {pbData, *pcb});
    // The ciphertext goes to the caller in reverse byte order, matching what Decrypt expects.
    std::reverse_copy(out.begin(), out.end(), pbData);
    *pcb = out.size();
  });
}

BOOL Decrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
             DWORD* pcb) {
  return SoftGuard([&] {
    GetContext(hProv);
    auto k = GetKey(hProv, hKey);
    if (pcb == nullptr || (pbData == nullptr && *pcb != 0)) Fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0) Fail(NTE_BAD_FLAGS);
    std::shared_ptr<Hash> h = hHash != 0 ? GetHash(hProv, hHash) : nullptr;
    if (k->cipher != nullptr) {
      SessionDecrypt(*k, fFinal, pbData, pcb);
    } else {
      // RSA input must be exactly the modulus length.
      if (*pcb != RsaBytes(k->rsa)) Fail(NTE_BAD_DATA);
      SecureBytes plain = RsaDecrypt(k->rsa, Reversed({pbData, *pcb}));
      // The plaintext is never longer than the input, so it fits in the caller's buffer.
      std::memcpy(pbData, plain.data(), plain.size());
      *pcb = plain.size();
    }
    // The plaintext is hashed after decryption, with *pcb already reduced by the padding.
    if (h) HashBytes(*h, {pbData, *pcb});
  });
}

BOOL CreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  return SoftGuard([&] {
    if (phHash == nullptr) Fail(ERROR_INVALID_PARAMETER);
    GetContext(hProv);
    const HashAlg* alg = FindHash(Algid);
    if (alg == nullptr) Fail(NTE_BAD_ALGID);
    if (hKey != 0) Fail(NTE_BAD_KEY);  // no keyed hashes
    if (dwFlags != 0) Fail(NTE_BAD_FLAGS);
    auto h = std::make_shared<Hash>();
    h->owner = hProv;
    h->alg = alg;
    {
      Hold lock(h->mutex);  // guards the new hash's digests
      // For CALG_SSL3_SHAMD5, which has no md, the two slots get MD5 and SHA-1. Otherwise only
      // slot 0 gets the algorithm's digest.
      const EVP_MD* mds[2] = {alg->md ? alg->md() : EVP_md5(), alg->md ? nullptr : EVP_sha1()};
      for (int i = 0; i < 2; ++i) {
        if (mds[i] == nullptr) continue;
        h->md[i].reset(EVP_MD_CTX_new());
        if (!h->md[i]) throw std::bad_alloc();
        // An OpenSSL failure to start the digest is reported as NTE_BAD_ALGID. The hash enters the
        // table only after both slots are ready.
        if (EVP_DigestInit_ex(h->md[i].get(), mds[i], nullptr) != 1) Fail(NTE_BAD_ALGID);
      }
    }
    *phHash = AddItem(hProv, HandleKind::kSoftHash, std::move(h));
  });
}

BOOL HashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags) {
  return SoftGuard([&] {
    GetContext(hProv);
    auto h = GetHash(hProv, hHash);
    if (pbData == nullptr && cbDataLen != 0) Fail(ERROR_INVALID_PARAMETER);
    if ((dwFlags & ~1UL) != 0) Fail(NTE_BAD_FLAGS);  // CRYPT_USERDATA changes nothing here
    HashBytes(*h, {pbData, cbDataLen});
  });
}

// The key's bytes are hashed most significant first unless CRYPT_LITTLE_ENDIAN is given. Key bytes
// 01..08 are hashed as 08..01 by default.
BOOL HashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
  return SoftGuard([&] {
    GetContext(hProv);
    auto h = GetHash(hProv, hHash);
    auto k = GetKey(hProv, hKey);
    if ((dwFlags & ~static_cast<DWORD>(CRYPT_LITTLE_ENDIAN)) != 0) Fail(NTE_BAD_FLAGS);
    if (k->cipher == nullptr) Fail(NTE_BAD_KEY);
    // The key's bytes, most significant first unless little-endian is asked.
    SecureBytes bytes = k->secret;
    if (!(dwFlags & CRYPT_LITTLE_ENDIAN)) std::reverse(bytes.begin(), bytes.end());
    HashBytes(*h, bytes);
  });
}

// Checks the context and ownership before removing, as DestroyKey does.
BOOL DestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  return SoftGuard([&] {
    GetContext(hProv);
    GetHash(hProv, hHash);
    RemoveItem(hProv, hHash, HandleKind::kSoftHash);
  });
}

// Sets the value directly and marks the hash finished, so any further data is refused. It reads
// the algorithm's size from pbData, for example 20 bytes for SHA-1.
BOOL SetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  return SoftGuard([&] {
    GetContext(hProv);
    auto h = GetHash(hProv, hHash);
    if (pbData == nullptr) Fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0) Fail(NTE_BAD_FLAGS);
    if (dwParam != HP_HASHVAL) Fail(NTE_BAD_TYPE);
    Hold lock(h->mutex);  // guards the hash's value
    h->value.assign(pbData, pbData + h->alg->size);
    h->finished = true;
  });
}

BOOL GetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcb, DWORD dwFlags) {
  return SoftGuard([&] {
    GetContext(hProv);
    auto h = GetHash(hProv, hHash);
    if (dwFlags != 0) Fail(NTE_BAD_FLAGS);
    switch (dwParam) {
      case HP_ALGID:
        PutValue(h->alg->id, pbData, pcb);
        return;
      case HP_HASHSIZE:
        PutValue(h->alg->size, pbData, pcb);
        return;
      case HP_HASHVAL:
        if (pcb == nullptr) Fail(ERROR_INVALID_PARAMETER);
        if (pbData == nullptr) {  // the length only: the hash stays open
          *pcb = h->alg->size;
          return;
        }
        // Taking the value finishes the hash, so HashData refuses any later data.
        PutOutput(HashValue(*h), pbData, pcb);
        return;
      default:
        Fail(NTE_BAD_TYPE);
    }
  });
}

// What is signed for a hash: its DigestInfo, or the bare value with
// CRYPT_NOHASHOID (and always for CALG_SSL3_SHAMD5).
std::vector<BYTE> SignedBytes(Hash& h, DWORD dwFlags) {
  // Only CRYPT_NOHASHOID is accepted here, for both signing and verification.
  if ((dwFlags & ~static_cast<DWORD>(CRYPT_NOHASHOID)) != 0) Fail(NTE_BAD_FLAGS);
  const SecureBytes value = HashValue(h);
  std::vector<BYTE> data;
  // CALG_SSL3_SHAMD5 has an empty prefix, so it is signed bare either way.
  if (!(dwFlags & CRYPT_NOHASHOID))
    data.assign(h.alg->digestInfoPrefix.begin(), h.alg->digestInfoPrefix.end());
  data.insert(data.end(), value.begin(), value.end());
  return data;
}

// The signing key is read from the container, and the cached parse is reused while the file is
// unchanged. A verify context has no stored key and fails with NTE_NO_KEY.
BOOL SignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD dwFlags, BYTE* pbSignature,
              DWORD* pcbSigLen) {
  return SoftGuard([&] {
    if (pcbSigLen == nullptr) Fail(ERROR_INVALID_PARAMETER);
    auto ctx = GetContext(hProv);
    auto h = GetHash(hProv, hHash);
    const DWORD spec = KeySpecOf(dwKeySpec);
    // KeySpecOf also maps the RSA ALG_IDs, and the upper bound rejects them, so only
    // AT_KEYEXCHANGE or AT_SIGNATURE pass.
    if (spec == 0 || dwKeySpec > AT_SIGNATURE) Fail(NTE_BAD_ALGID);
    const RsaKey key = UserKey(*ctx, spec);
    const DWORD size = RsaBytes(key);
    // A size query needs only the key and leaves the hash open.
    if (pbSignature == nullptr) {
      *pcbSigLen = size;
      return;
    }
    if (*pcbSigLen < size) {
      *pcbSigLen = size;
      Fail(ERROR_MORE_DATA);
    }
    const std::vector<BYTE> sig = RsaSignRaw(key, SignedBytes(*h, dwFlags));
    // The signature goes to the caller in reverse byte order, matching what VerifySignature
    // expects.
    std::reverse_copy(sig.begin(), sig.end(), pbSignature);
    *pcbSigLen = sig.size();
  });
}

BOOL VerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen,
                     HCRYPTKEY hPubKey, LPCWSTR, DWORD dwFlags) {
  return SoftGuard([&] {
    GetContext(hProv);
    auto h = GetHash(hProv, hHash);
    auto k = GetKey(hProv, hPubKey);
    if (k->cipher != nullptr) Fail(NTE_BAD_KEY);
    // The data is built first, which finishes the hash even when the signature is then rejected.
    const std::vector<BYTE> data = SignedBytes(*h, dwFlags);
    // A signature must be exactly the modulus length.
    if (pbSignature == nullptr || cbSigLen != RsaBytes(k->rsa)) Fail(NTE_BAD_SIGNATURE);
    if (!RsaVerifyRaw(k->rsa, data, Reversed({pbSignature, cbSigLen}))) Fail(NTE_BAD_SIGNATURE);
  });
}

// Zero bytes succeed even with a null buffer. Larger requests run in chunks of 1 MiB, because
// RAND_bytes takes an int; 3 MiB takes three calls.
BOOL GenRandom(HCRYPTPROV hProv, DWORD cbLen, BYTE* pbBuffer) {
  return SoftGuard([&] {
    GetContext(hProv);
    if (cbLen == 0) return;
    if (pbBuffer == nullptr) Fail(ERROR_INVALID_PARAMETER);
    for (DWORD done = 0; done < cbLen;) {  // RAND_bytes takes an int
      const DWORD n = std::min<DWORD>(cbLen - done, 1u << 20);
      if (RAND_bytes(pbBuffer + done, static_cast<int>(n)) != 1) Fail(NTE_FAIL);
      done += n;
    }
  });
}

// Each call makes a new handle for the key read from the container. The key's exportability comes
// from the stored flags.
BOOL GetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  return SoftGuard([&] {
    if (phUserKey == nullptr) Fail(ERROR_INVALID_PARAMETER);
    auto ctx = GetContext(hProv);
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) Fail(NTE_BAD_KEY);
    DWORD flags = 0;
    RsaKey key = UserKey(*ctx, dwKeySpec, &flags);
    *phUserKey = AddKey(NewRsaKey(hProv, std::move(key), flags));
  });
}

BOOL SetProvParam(HCRYPTPROV hProv, DWORD, const BYTE*, DWORD) {
  return SoftGuard([&] {
    GetContext(hProv);
    Fail(NTE_BAD_TYPE);  // nothing of the provider can be set
  });
}

// Writes the text with its terminating zero, so "abc" needs 4 bytes.
void PutText(const std::string& text, BYTE* pbData, DWORD* pcb) {
  PutOutput(std::span<const BYTE>(reinterpret_cast<const BYTE*>(text.c_str()), text.size() + 1), pbData, pcb);
}

BOOL GetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcb, DWORD dwFlags) {
  return SoftGuard([&] {
    auto ctx = GetContext(hProv);
    if (pcb == nullptr) Fail(ERROR_INVALID_PARAMETER);
    const bool first = (dwFlags & CRYPT_FIRST) != 0;
    const auto algs = AlgorithmList();
    switch (dwParam) {
      case PP_ENUMALGS:
      case PP_ENUMALGS_EX: {
        Hold lock(ctx->mutex);  // guards the context's enumeration cursors
        std::size_t& cursor = dwParam == PP_ENUMALGS ? ctx->algCursor : ctx->algExCursor;
        // CRYPT_FIRST restarts this walk's cursor.
        if (first) cursor = 0;
        if (cursor >= algs.size()) Fail(ERROR_NO_MORE_ITEMS);
        const PROV_ENUMALGS_EX& e = algs[cursor];
        if (dwParam == PP_ENUMALGS) {
          PROV_ENUMALGS a{};
          a.aiAlgid = e.aiAlgid;
          a.dwBitLen = e.dwDefaultLen;
          a.dwNameLen = e.dwNameLen;
          std::memcpy(a.szName, e.szName, sizeof a.szName);
          PutValue(a, pbData, pcb);
        } else {
          PutValue(e, pbData, pcb);
        }
        // The cursor advances only when data was written, so a length query followed by the real
        // call returns the same item.
        if (pbData != nullptr) ++cursor;
        return;
      }
      case PP_ENUMCONTAINERS: {
        Hold lock(ctx->mutex);  // guards the context's container list and cursor
        if (first || ctx->containers.empty()) {
          // The list is read at CRYPT_FIRST, or on a call without it while the list is empty and
          // the cursor is 0. An empty folder is therefore read again on each such call.
          if (first || ctx->containerCursor == 0) ctx->containers = ListContainers();
          if (first) ctx->containerCursor = 0;
        }
        if (pbData == nullptr) {
          // The room any name needs, so that one buffer serves the whole walk.
          std::size_t longest = 0;
          for (const std::string& n : ctx->containers) longest = std::max(longest, n.size());
          *pcb = std::max<std::size_t>(longest + 1, kMaxContainerName + 1);
          return;
        }
        if (ctx->containerCursor >= ctx->containers.size()) Fail(ERROR_NO_MORE_ITEMS);
        PutText(ctx->containers[ctx->containerCursor], pbData, pcb);
        // Advanced only after PutText has written the name; a failure leaves the cursor where it
        // was.
        ++ctx->containerCursor;
        return;
      }
      case PP_CONTAINER:
      case PP_UNIQUE_CONTAINER:
        // A verify context has an empty container name, so it answers a single zero byte.
        PutText(ctx->container, pbData, pcb);
        return;
      case PP_NAME:
        PutText(MS_ENHANCED_PROV_A, pbData, pcb);
        return;
      case PP_PROVTYPE:
        PutValue(static_cast<DWORD>(PROV_RSA_FULL), pbData, pcb);
        return;
      case PP_IMPTYPE:
        PutValue(static_cast<DWORD>(CRYPT_IMPL_SOFTWARE), pbData, pcb);
        return;
      case PP_VERSION:
        PutValue(static_cast<DWORD>(0x200), pbData, pcb);
        return;
      case PP_KEYSPEC:
        PutValue(static_cast<DWORD>(AT_KEYEXCHANGE | AT_SIGNATURE), pbData, pcb);
        return;
      case PP_SIG_KEYSIZE_INC:
      case PP_KEYX_KEYSIZE_INC:
        // The same step that GenKey requires of RSA key lengths.
        PutValue(static_cast<DWORD>(16), pbData, pcb);
        return;
      default:
        Fail(NTE_BAD_TYPE);
    }
  });
}

}  // namespace

// Built once on the first call, through a static initialized on first use, and returned by
// reference. Entry points not assigned here stay null, as in ProviderEntryPoints' defaults.
const ProviderEntryPoints& EntryPoints() {
  static const ProviderEntryPoints table = [] {
    ProviderEntryPoints t;
    t.CPAcquireContext = AcquireContext;
    t.CPReleaseContext = ReleaseContext;
    t.CPGenKey = GenKey;
    t.CPDeriveKey = DeriveKey;
    t.CPDestroyKey = DestroyKey;
    t.CPSetKeyParam = SetKeyParam;
    t.CPGetKeyParam = GetKeyParam;
    t.CPExportKey = ExportKey;
    t.CPImportKey = ImportKey;
    t.CPEncrypt = Encrypt;
    t.CPDecrypt = Decrypt;
    t.CPCreateHash = CreateHash;
    t.CPHashData = HashData;
    t.CPHashSessionKey = HashSessionKey;
    t.CPDestroyHash = DestroyHash;
    t.CPSignHash = SignHash;
    t.CPVerifySignature = VerifySignature;
    t.CPGenRandom = GenRandom;
    t.CPGetUserKey = GetUserKey;
    t.CPSetProvParam = SetProvParam;
    t.CPGetProvParam = GetProvParam;
    t.CPSetHashParam = SetHashParam;
    t.CPGetHashParam = GetHashParam;
    return t;
  }();
  return table;
}

}  // namespace vexa::capi::soft
