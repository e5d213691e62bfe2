// Certificate stores: system stores kept in folders, stores in memory and
// stores read from a file; adding, enumerating, finding and deleting
// certificates, and the issuer lookup.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_map>
#include <utility>

#include "cert/cert_object.h"
#include "cert/guard.h"
#include "cert/ossl.h"
#include "store/folder.h"
#include "vexa/platform/fd.h"
#include "vexa/platform/no_destructor.h"

namespace vexa::capicert {

namespace {

// Drops the reference to a context when it goes.
class Released {
 public:
  // Used in Next so that prev's reference is dropped on every way out, including the Fail when
  // prev belongs to another store.
  explicit Released(CertObject* obj) noexcept : m_obj(obj) {}
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() { Release(m_obj); }

 private:
  CertObject* m_obj;
};

// The previous context a caller hands to an enumeration or a find: the call
// frees it whatever its outcome; Hand() passes it on to Store::Next, which
// frees it from then on.
class PrevContext {
 public:
  // Hand is called only when the context goes on to Store::Next; before that, a failing Lookup or
  // argument check still frees it in the destructor.
  explicit PrevContext(PCCERT_CONTEXT prev) noexcept : m_prev(prev) {}
  PrevContext(const PrevContext&) = delete;
  PrevContext& operator=(const PrevContext&) = delete;
  ~PrevContext() {
    if (m_prev == nullptr) return;
    // A pointer that is not a known context is left alone; there is nothing of this library to
    // release.
    if (CertObject* obj = FindContext(m_prev)) Release(obj);
  }
  PCCERT_CONTEXT Hand() noexcept { return std::exchange(m_prev, nullptr); }

 private:
  PCCERT_CONTEXT m_prev;
};

// A context made for the caller, freed unless it is handed out.
class MadeContext {
 public:
  // Holds the issuer found by CertGetIssuerCertificateFromStore while its checks run, so a throw
  // from them frees it; HandOut gives it to the caller and disarms the destructor.
  explicit MadeContext(PCCERT_CONTEXT made) noexcept : m_made(made) {}
  MadeContext(const MadeContext&) = delete;
  MadeContext& operator=(const MadeContext&) = delete;
  ~MadeContext() {
    if (m_made == nullptr) return;
    if (CertObject* obj = FindContext(m_made)) Release(obj);
  }
  PCCERT_CONTEXT get() const noexcept { return m_made; }
  PCCERT_CONTEXT HandOut() noexcept { return std::exchange(m_made, nullptr); }

 private:
  PCCERT_CONTEXT m_made;
};

// An entry of a store's current view. Folder entries are named
// "<folder index>:<base>", memory entries "m<sequence>", so that the names
// sort in the order of enumeration.
struct Entry {
  // Names order the view. "0:<base>" entries of the first folder come before "1:<base>" entries,
  // and memory names use 16 fixed-width hex digits, so "m…9" sorts before "m…a" as the sequence
  // grows. Next relies on this order to resume after a name.
  std::string name;
  std::shared_ptr<const CertData> data;
  Properties props;
};

// The handle, folders and read-only flag are fixed at creation. m_entries is a cached view,
// rebuilt from the folders at the start of each enumeration, and contexts keep the store alive
// through the shared pointer they hold.
class Store final : public StoreLink, public std::enable_shared_from_this<Store> {
 public:
  Store(HCERTSTORE handle, std::vector<StoreFolder> folders, bool readOnly)
      : m_handle(handle), m_folders(std::move(folders)), m_readOnly(readOnly) {}

  HCERTSTORE Handle() const noexcept override { return m_handle; }

  // Every entry of that name takes the new properties. The .props file is rewritten only with
  // persist, for a folder entry of a writable store, the base being the text after the colon.
  void PropertiesChanged(const std::string& entry, const Properties& props, bool persist) override {
    std::lock_guard lock(m_mutex);  // guards the entries (and this store's writes)
    for (Entry& e : m_entries) {
      if (e.name == entry) e.props = props;
    }
    if (size_t folder; persist && IsFolderEntry(entry, folder) && !m_readOnly)
      m_folders[folder].WriteProperties(entry.substr(entry.find(':') + 1), props);
  }

  // Puts a certificate read from a file into a memory store.
  void AddLoaded(std::shared_ptr<const CertData> data) {
    std::lock_guard lock(m_mutex);  // guards the entries (and this store's writes)
    // Memory names only grow, so push_back keeps m_entries in name order.
    m_entries.push_back({NextMemoryName(), std::move(data), {}});
  }

  PCCERT_CONTEXT Add(const std::shared_ptr<const CertData>& data, const Properties& props, DWORD disposition,
                     bool wantContext) {
    // Values outside the dispositions' range are refused before anything is read or written.
    if (disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES)
      Fail(kInvalidArg);
    if (m_readOnly) Fail(ERROR_ACCESS_DENIED);
    std::lock_guard lock(m_mutex);  // guards the entries (and this store's writes)
    Entry stored;
    if (m_folders.empty()) {
      stored = AddInMemory(data, props, disposition);
    } else {
      // The first folder takes new certificates; the others (the machine's
      // under a user's "ROOT") only count for what is there already.
      bool elsewhere = false;
      // Only the other folders are asked; folder 0's own copies are found by StoreFolder::Add
      // under its lock.
      for (size_t i = 1; i < m_folders.size() && !elsewhere; ++i)
        elsewhere = m_folders[i].Holds(data->sha1);
      FolderEntry fe = m_folders[0].Add(data, props, disposition, elsewhere);
      if (fe.base.empty()) {  // USE_EXISTING of a certificate in another folder
        // The certificate lives in another folder, so the view is reread and the last entry with
        // that thumbprint in name order is returned. Finding none means it vanished meanwhile.
        RefreshLocked();
        for (const Entry& e : m_entries)
          if (e.data->sha1 == data->sha1) stored = e;
        if (!stored.data) Fail(CRYPT_E_NOT_FOUND);
      } else {
        // The view takes the entry as written (other processes' changes are
        // read at the next enumeration); the in-memory handle travels with it.
        stored = {"0:" + fe.base, data, fe.props};
        stored.props.hasProvHandle = props.hasProvHandle;
        stored.props.provHandle = props.provHandle;
        stored.props.releaseProvHandle = false;
        const std::string thumbPrefix = "0:" + fe.base.substr(0, 40);
        const bool replaced = disposition == CERT_STORE_ADD_REPLACE_EXISTING ||
                              disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES;
        // A replacement removed every other copy in folder 0 on disk, so the view drops every
        // "0:<hex>…" entry too; otherwise only a stale entry of the same name goes. For ADD_ALWAYS
        // the new "0:<hex>.2" joins the others.
        std::erase_if(m_entries, [&](const Entry& e) {
          return e.name == stored.name || (replaced && e.name.compare(0, thumbPrefix.size(), thumbPrefix) == 0);
        });
        // Inserted at its sorted place, so m_entries stays in name order for Next.
        auto at = std::lower_bound(m_entries.begin(), m_entries.end(), stored.name,
                                   [](const Entry& e, const std::string& n) { return e.name < n; });
        m_entries.insert(at, stored);
      }
    }
    if (!wantContext) return nullptr;
    // The returned context carries a reference to this store and the entry name, which later Next,
    // Delete and property changes use.
    return &NewContext(stored.data, stored.props, shared_from_this(), stored.name)->ctx;
  }

  // The next entry after prev (a context of this store, or nullptr for the
  // first) that matches. The store's view is read again from disk at a first call.
  template <class Match>
  PCCERT_CONTEXT Next(PCCERT_CONTEXT prev, Match&& match) {
    std::string after;
    if (prev != nullptr) {
      // prev is looked up and released before the store's mutex is taken.
      CertObject* obj = FindContext(prev);
      if (obj == nullptr) Fail(kInvalidArg);  // not a context of this library: nothing to free
      // prev is freed whatever follows, also when it belongs to another store.
      const Released released(obj);
      if (obj->store.get() != this) Fail(kInvalidArg);
      after = obj->entry;
    }
    std::lock_guard lock(m_mutex);  // guards the entries (and this store's writes)
    // Only a first call rereads the folders; later calls walk the cached view, so changes on disk
    // do not reorder an enumeration in progress.
    if (prev == nullptr) RefreshLocked();
    for (const Entry& e : m_entries) {
      // Names not above the previous one are skipped, so the walk resumes at the right place even
      // when prev's own entry has since been deleted or replaced.
      if (prev != nullptr && e.name <= after) continue;
      if (match(*e.data, e.props)) return &NewContext(e.data, e.props, shared_from_this(), e.name)->ctx;
    }
    // Both the end of the view and a search with no match end with CRYPT_E_NOT_FOUND.
    Fail(CRYPT_E_NOT_FOUND);
  }

  void Delete(const std::string& name) {
    if (m_readOnly) Fail(ERROR_ACCESS_DENIED);
    std::lock_guard lock(m_mutex);  // guards the entries (and this store's writes)
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.name == name; });
    // A folder entry is deleted on disk even when this view has dropped it, and
    // StoreFolder::Delete reports its absence there. A memory entry must be in the view.
    if (size_t folder; IsFolderEntry(name, folder)) {
      m_folders[folder].Delete(name.substr(name.find(':') + 1));
    } else if (it == m_entries.end()) {
      Fail(CRYPT_E_NOT_FOUND);
    }
    if (it != m_entries.end()) m_entries.erase(it);
  }

 private:
  bool IsFolderEntry(const std::string& name, size_t& folder) const {
    const size_t colon = name.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    // The part before the colon is the folder index. "m…" memory names have no colon, and an index
    // beyond the folders also gives false.
    folder = static_cast<size_t>(std::stoul(name.substr(0, colon)));
    return folder < m_folders.size();
  }

  std::string NextMemoryName() {
    char buf[32];
    // Pre-increment, so the first name ends in …0001, and the fixed width of 16 digits keeps name
    // order equal to add order.
    std::snprintf(buf, sizeof buf, "m%016llx", static_cast<unsigned long long>(++m_sequence));
    return buf;
  }

  // Works on the view alone, since a memory store has no disk to consult.
  Entry AddInMemory(const std::shared_ptr<const CertData>& data, const Properties& props, DWORD disposition) {
    auto same = std::find_if(m_entries.begin(), m_entries.end(),
                             [&](const Entry& e) { return e.data->sha1 == data->sha1; });
    switch (disposition) {
      case CERT_STORE_ADD_NEW:
        if (same != m_entries.end()) Fail(CRYPT_E_EXISTS);
        break;
      case CERT_STORE_ADD_USE_EXISTING:
        if (same != m_entries.end()) {
          // The existing entry keeps its data and takes only the properties it lacks from the new
          // ones; a copy is returned, so the caller's context gets its own properties.
          same->props.Inherit(props);
          return *same;
        }
        break;
      case CERT_STORE_ADD_REPLACE_EXISTING:
      case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
        if (same != m_entries.end()) {
          Properties merged = props;
          if (disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES) merged.Inherit(same->props);
          merged.releaseProvHandle = false;
          // Replacement happens in place, so the entry keeps its name and its position in
          // enumeration.
          same->data = data;
          same->props = merged;
          return *same;
        }
        break;
      default:
        break;
    }
    // ADD_ALWAYS, and any disposition that found no copy, appends a new entry; ADD_ALWAYS may thus
    // leave several entries with one thumbprint.
    Properties kept = props;
    kept.releaseProvHandle = false;  // the caller's context keeps ownership of its handle
    m_entries.push_back({NextMemoryName(), data, kept});
    return m_entries.back();
  }

  // Reads the folders again; in-memory properties of entries that stay are kept.
  void RefreshLocked() {
    if (m_folders.empty()) return;
    std::vector<Entry> fresh;
    for (size_t i = 0; i < m_folders.size(); ++i) {
      const std::string prefix = std::to_string(i) + ":";
      // Collects the bases already parsed in folder i, so StoreFolder::Load reads only new
      // certificate files.
      std::map<std::string, std::shared_ptr<const CertData>> known;
      for (const Entry& e : m_entries)
        if (e.name.compare(0, prefix.size(), prefix) == 0) known.emplace(e.name.substr(prefix.size()), e.data);
      for (FolderEntry& fe : m_folders[i].Load(known)) {
        Entry e{std::to_string(i) + ":" + fe.base, std::move(fe.data), std::move(fe.props)};
        for (const Entry& old : m_entries) {
          // The provider handle exists only in memory, so it is carried over from the previous
          // entry of the same name; everything else comes fresh from disk.
          if (old.name == e.name && old.props.hasProvHandle) {
            e.props.hasProvHandle = true;
            e.props.provHandle = old.props.provHandle;
          }
        }
        fresh.push_back(std::move(e));
      }
    }
    // Entries removed on disk by any process disappear from the view here.
    m_entries = std::move(fresh);
  }

  const HCERTSTORE m_handle;
  const std::vector<StoreFolder> m_folders;  // empty: a store in memory
  const bool m_readOnly;
  // Held while a folder is written, so two threads of one process also add and delete one after
  // the other; the folder's lock file orders processes.
  std::mutex m_mutex;  // guards m_entries and m_sequence, and orders this store's writes to its folders
  std::vector<Entry> m_entries;
  unsigned long long m_sequence = 0;
};

// The open store handles of the process.
struct StoreTable {
  std::mutex mutex;  // guards next and open
  // Each open takes the next value and adds 4, so live handles are distinct and a closed handle's
  // value is not given to a later store; a stale handle misses the table and gets kInvalidArg.
  uintptr_t next = 0x5C000;
  std::unordered_map<uintptr_t, std::shared_ptr<Store>> open;
};

StoreTable& Table() {
  static NoDestructor<StoreTable> table;
  return *table;
}

std::shared_ptr<Store> OpenHandle(std::vector<StoreFolder> folders, bool readOnly) {
  StoreTable& t = Table();
  std::lock_guard lock(t.mutex);  // guards the table of open stores
  const uintptr_t h = t.next;
  t.next += 4;
  auto store = std::make_shared<Store>(reinterpret_cast<HCERTSTORE>(h), std::move(folders), readOnly);
  t.open.emplace(h, store);
  return store;
}

// Returns a shared pointer, so the store lives through the call even if another thread closes the
// handle meanwhile.
std::shared_ptr<Store> Lookup(HCERTSTORE h) {
  StoreTable& t = Table();
  std::lock_guard lock(t.mutex);  // guards the table of open stores
  auto it = t.open.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.open.end()) Fail(kInvalidArg);
  return it->second;
}

std::string Narrow(const void* p, bool wide) {
  if (p == nullptr) Fail(kInvalidArg);
  std::string s;
  if (!wide) {
    s = static_cast<const char*>(p);
  } else {
    for (const char16_t* w = static_cast<const char16_t*>(p); *w != 0; ++w) {
      // System store names are ASCII only; wider characters are refused here, and
      // SystemStoreFolder narrows the set further to letters and digits.
      if (*w > 0x7F) Fail(kInvalidArg);  // store names are plain ASCII
      s += static_cast<char>(*w);
    }
  }
  return s;
}

std::string NarrowPath(const void* p, bool wide) {
  if (p == nullptr) Fail(kInvalidArg);
  if (!wide) return static_cast<const char*>(p);
  std::string s;  // UTF-16 to UTF-8
  for (const char16_t* w = static_cast<const char16_t*>(p); *w != 0; ++w) {
    uint32_t c = *w;
    // A high surrogate followed by a low one becomes one code point: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, written as four UTF-8 bytes. An unpaired surrogate is
    // written as three bytes like any other unit below 0x10000.
    if (c >= 0xD800 && c <= 0xDBFF && w[1] >= 0xDC00 && w[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (w[1] - 0xDC00);
      ++w;
    }
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | c >> 6);
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | c >> 12);
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | c >> 18);
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}

std::vector<StoreFolder> SystemFolders(DWORD flags, const std::string& name) {
  const DWORD location = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
  std::vector<StoreFolder> folders;
  const bool machine = location == CERT_SYSTEM_STORE_LOCAL_MACHINE;
  // A machine folder is opened as shared (0755 folders, 0644 files), a user's as private.
  folders.emplace_back(SystemStoreFolder(location, name), machine);
  // A user's "ROOT" also shows the machine's.
  if (!machine && folders[0].path() == UserStoreBase() + "/ROOT")
    folders.emplace_back(SystemStoreFolder(CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT"), true);
  return folders;
}

// The certificates of a file: one DER certificate, PEM certificates, or PKCS #7
// signed data (DER or PEM).
std::vector<std::shared_ptr<const CertData>> CertificatesOfFile(const std::string& path) {
  UniqueFd fd = UniqueFd::Open(path.c_str(), O_RDONLY);
  if (!fd.valid()) Fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno == EACCES ? ERROR_ACCESS_DENIED : CRYPT_E_FILE_ERROR);
  std::vector<BYTE> bytes;
  std::uint64_t size = 0;
  // The file must be a regular file of at most 16 MiB, read whole before any parsing.
  if (!RegularFileSize(fd.get(), size) || size > (16u << 20) || !ReadAll(fd.get(), bytes, 16u << 20))
    Fail(CRYPT_E_FILE_ERROR);
  std::vector<std::shared_ptr<const CertData>> out;
  // An empty file opens an empty store.
  if (bytes.empty()) return out;
  try {
    // Formats are tried in order: one DER certificate, DER PKCS #7, PEM certificates, then PEM
    // PKCS #7. The first that yields any certificate wins.
    out.push_back(ParseCertificate(bytes));
    return out;
  } catch (const CapiError&) {
  }
  auto addX509 = [&](X509* x) {
    try {
      // I2d re-encodes each X509 to DER, so it passes through the same ParseCertificate as a DER
      // file; a certificate that ParseCertificate refuses is skipped.
      out.push_back(ParseCertificate(I2d(x, i2d_X509)));
    } catch (const CapiError&) {
    }
  };
  auto addPkcs7 = [&](PKCS7* p7) {
    if (p7 != nullptr && PKCS7_type_is_signed(p7) && p7->d.sign != nullptr && p7->d.sign->cert != nullptr)
      for (int i = 0; i < sk_X509_num(p7->d.sign->cert); ++i) addX509(sk_X509_value(p7->d.sign->cert, i));
    // Frees the PKCS #7 in every case, also when it is not signed data or holds no certificates.
    PKCS7_free(p7);
  };
  {
    const unsigned char* p = bytes.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size()));
    if (p7 != nullptr) {
      addPkcs7(p7);
      if (!out.empty()) return out;
    }
  }
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (bio == nullptr) throw std::bad_alloc();
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    addX509(x);
    X509_free(x);
  }
  if (out.empty()) {
    // The PEM certificate pass left the BIO at its end, so it is rewound before a PEM PKCS #7 is
    // looked for.
    BIO_reset(bio);
    addPkcs7(PEM_read_bio_PKCS7(bio, nullptr, nullptr, nullptr));
  }
  BIO_free(bio);
  // A non-empty file from which nothing was taken is an error, not an empty store.
  if (out.empty()) Fail(CRYPT_E_FILE_ERROR);
  return out;
}

bool SameBlob(const CRYPT_DATA_BLOB& a, const CRYPT_DATA_BLOB& b) {
  // Needs equal lengths and equal bytes; two empty blobs match without their pointers being read.
  return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

// The values of a name's attributes as UTF-8 text, lower case, separated by
// "\n" (what a find by subject or issuer text searches).
std::string NameValuesLower(const CRYPT_DATA_BLOB& name) {
  // For a subject "CN=Test Root, O=Example" this gives "test root\nexample\n", so the text "root"
  // matches. A name that does not decode gives an empty string, which only an empty search text
  // matches.
  const unsigned char* p = name.pbData;
  ::X509_NAME* n = d2i_X509_NAME(nullptr, &p, name.cbData);
  std::string out;
  if (n == nullptr) return out;
  for (int i = 0; i < X509_NAME_entry_count(n); ++i) {
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i)));
    if (len > 0) {
      for (int k = 0; k < len; ++k) out += static_cast<char>(std::tolower(utf8[k]));
      out += '\n';
    }
    OPENSSL_free(utf8);
  }
  X509_NAME_free(n);
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool SignedBy(const CertData& subject, const CertData& issuer) {
  const unsigned char* p = subject.der.data();
  X509Ptr s(d2i_X509(nullptr, &p, static_cast<long>(subject.der.size())));
  p = issuer.der.data();
  X509Ptr i(d2i_X509(nullptr, &p, static_cast<long>(issuer.der.size())));
  if (!s || !i) return false;
  // X509_get0_pubkey returns the issuer's key without a new reference, so it is not freed here;
  // X509_verify checks the subject's signature with it.
  EVP_PKEY* key = X509_get0_pubkey(i.get());
  return key != nullptr && X509_verify(s.get(), key) == 1;
}

bool ValidNow(const CertData& c) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Inclusive bounds: a certificate counts as valid at its NotBefore and NotAfter seconds
  // themselves.
  return FileTimeToUnix(c.info.NotBefore) <= now && now <= FileTimeToUnix(c.info.NotAfter);
}

}  // namespace
}  // namespace vexa::capicert

using namespace vexa::capicert;

VEXA_CAPI HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD, HCRYPTPROV, DWORD dwFlags, const void* pvPara) {
  return Guard<HCERTSTORE>(nullptr, [&]() -> HCERTSTORE {
    // The store provider is compared by pointer value, as CryptoAPI passes its built-in providers
    // as integer constants cast to LPCSTR.
    const auto kind = reinterpret_cast<uintptr_t>(lpszStoreProvider);
    const bool readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
    if (kind == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_MEMORY)) return OpenHandle({}, readOnly)->Handle();
    if (kind == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_A) ||
        kind == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_W) ||
        kind == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_REGISTRY_A) ||
        kind == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_REGISTRY_W)) {
      const bool wide = kind == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_W) ||
                        kind == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_REGISTRY_W);
      auto folders = SystemFolders(dwFlags, Narrow(pvPara, wide));
      return OpenHandle(std::move(folders), readOnly)->Handle();
    }
    if (kind == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_FILENAME_A) ||
        kind == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_FILENAME_W)) {
      auto certs = CertificatesOfFile(NarrowPath(pvPara, kind == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_FILENAME_W)));
      // A store read from a file is an in-memory copy, opened writable whatever dwFlags says;
      // changes never reach the file.
      auto store = OpenHandle({}, false);
      for (auto& c : certs) store->AddLoaded(std::move(c));
      return store->Handle();
    }
    // Any other provider is answered with ERROR_FILE_NOT_FOUND.
    Fail(ERROR_FILE_NOT_FOUND);  // no such store provider
  });
}

VEXA_CAPI HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV hProv, LPCSTR szSubsystemProtocol) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, hProv,
                       CERT_SYSTEM_STORE_CURRENT_USER, szSubsystemProtocol);
}

VEXA_CAPI HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV hProv, LPCWSTR szSubsystemProtocol) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, hProv,
                       CERT_SYSTEM_STORE_CURRENT_USER, szSubsystemProtocol);
}

VEXA_CAPI BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    if (hCertStore == nullptr) return TRUE;
    std::shared_ptr<Store> store;
    {
      StoreTable& t = Table();
      std::lock_guard lock(t.mutex);  // guards the table of open stores
      auto it = t.open.find(reinterpret_cast<uintptr_t>(hCertStore));
      if (it == t.open.end()) Fail(kInvalidArg);
      // The handle leaves the table before the check, so it is closed even when
      // CRYPT_E_PENDING_CLOSE is returned; the store object lives on while its contexts hold it.
      store = std::move(it->second);
      t.open.erase(it);
    }
    if ((dwFlags & CERT_CLOSE_STORE_CHECK_FLAG) != 0 && LiveContextsOf(store.get()) != 0)
      Fail(CRYPT_E_PENDING_CLOSE);
    return TRUE;
  });
}

VEXA_CAPI BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                                DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext) {
  // Cleared before the Guard, so the caller sees null on every failure.
  if (ppStoreContext != nullptr) *ppStoreContext = nullptr;
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    auto store = Lookup(hCertStore);
    auto data = DataOf(pCertContext);
    // The stored entry takes the caller's properties; a context is made only when the caller asked
    // for one.
    PCCERT_CONTEXT stored = store->Add(data, PropertiesOf(pCertContext), dwAddDisposition, ppStoreContext != nullptr);
    if (ppStoreContext != nullptr) *ppStoreContext = stored;
    return TRUE;
  });
}

VEXA_CAPI BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                                DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext) {
  if (ppCertContext != nullptr) *ppCertContext = nullptr;
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || (pbCertEncoded == nullptr && cbCertEncoded != 0))
      Fail(kInvalidArg);
    auto store = Lookup(hCertStore);
    // A null pointer is allowed only with a zero length, and then becomes an empty span.
    auto data = ParseCertificate(std::span<const BYTE>(pbCertEncoded, pbCertEncoded ? cbCertEncoded : 0));
    PCCERT_CONTEXT stored = store->Add(data, {}, dwAddDisposition, ppCertContext != nullptr);
    if (ppCertContext != nullptr) *ppCertContext = stored;
    return TRUE;
  });
}

VEXA_CAPI PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  return Guard<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
    // prev is wrapped before Lookup, so it is freed even when the handle is bad.
    PrevContext prev(pPrevCertContext);
    auto store = Lookup(hCertStore);
    return store->Next(prev.Hand(), [](const CertData&, const Properties&) { return true; });
  });
}

VEXA_CAPI PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD,
                                                    DWORD dwFindType, const void* pvFindPara,
                                                    PCCERT_CONTEXT pPrevCertContext) {
  return Guard<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
    PrevContext prev(pPrevCertContext);
    auto store = Lookup(hCertStore);
    auto needPara = [&] {
      if (pvFindPara == nullptr) Fail(kInvalidArg);
    };
    switch (dwFindType) {
      case CERT_FIND_ANY:
        return store->Next(prev.Hand(), [](const CertData&, const Properties&) { return true; });
      case CERT_FIND_SHA1_HASH:
      case CERT_FIND_MD5_HASH: {
        needPara();
        const auto* blob = static_cast<const CRYPT_HASH_BLOB*>(pvFindPara);
        // A null data pointer is allowed only for a zero-length hash. The match also compares
        // lengths, so a blob of the wrong length finds nothing.
        if (blob->cbData != 0 && blob->pbData == nullptr) Fail(kInvalidArg);
        const bool sha1 = dwFindType == CERT_FIND_SHA1_HASH;
        return store->Next(prev.Hand(), [&](const CertData& c, const Properties&) {
          const BYTE* h = sha1 ? c.sha1.data() : c.md5.data();
          const size_t n = sha1 ? c.sha1.size() : c.md5.size();
          return blob->cbData == n && std::memcmp(h, blob->pbData, n) == 0;
        });
      }
      case CERT_FIND_PROPERTY: {
        needPara();
        // pvFindPara points to the property id. The key-provider and key-spec ids both test
        // hasKeyProvInfo, and the hash ids match every certificate, since its hashes are always
        // known.
        const DWORD id = *static_cast<const DWORD*>(pvFindPara);
        return store->Next(prev.Hand(), [&](const CertData&, const Properties& p) {
          if (id == CERT_KEY_PROV_INFO_PROP_ID || id == CERT_KEY_SPEC_PROP_ID) return p.hasKeyProvInfo;
          if (id == CERT_KEY_PROV_HANDLE_PROP_ID) return p.hasProvHandle;
          if (id == CERT_SHA1_HASH_PROP_ID || id == CERT_MD5_HASH_PROP_ID) return true;
          return p.blobs.count(id) != 0;
        });
      }
      case CERT_FIND_SUBJECT_NAME:
      case CERT_FIND_ISSUER_NAME: {
        needPara();
        const auto* name = static_cast<const CERT_NAME_BLOB*>(pvFindPara);
        if (name->cbData != 0 && name->pbData == nullptr) Fail(kInvalidArg);
        const bool subject = dwFindType == CERT_FIND_SUBJECT_NAME;
        return store->Next(prev.Hand(), [&](const CertData& c, const Properties&) {
          // An exact comparison of the encoded name bytes.
          return SameBlob(subject ? c.info.Subject : c.info.Issuer, *name);
        });
      }
      case CERT_FIND_SUBJECT_STR_A:
      case CERT_FIND_ISSUER_STR_A:
      case CERT_FIND_SUBJECT_STR_W:
      case CERT_FIND_ISSUER_STR_W: {
        const bool wide = dwFindType == CERT_FIND_SUBJECT_STR_W || dwFindType == CERT_FIND_ISSUER_STR_W;
        // NarrowPath also refuses a null pvFindPara and turns the wide forms into UTF-8; the text
        // is lower-cased, so the search ignores ASCII case.
        const std::string text = Lower(NarrowPath(pvFindPara, wide));
        const bool subject = dwFindType == CERT_FIND_SUBJECT_STR_A || dwFindType == CERT_FIND_SUBJECT_STR_W;
        return store->Next(prev.Hand(), [&](const CertData& c, const Properties&) {
          return NameValuesLower(subject ? c.info.Subject : c.info.Issuer).find(text) != std::string::npos;
        });
      }
      case CERT_FIND_EXISTING: {
        needPara();
        auto wanted = DataOf(static_cast<PCCERT_CONTEXT>(pvFindPara));
        return store->Next(prev.Hand(), [&](const CertData& c, const Properties&) {
          // Matches on identical DER, so a copy of the certificate in this store is found, not
          // only the same context.
          return c.der == wanted->der;
        });
      }
      default:
        Fail(ERROR_FILE_NOT_FOUND);  // a find type that is not provided
    }
  });
}

VEXA_CAPI BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    CertObject* obj = FindContext(pCertContext);
    if (obj == nullptr) Fail(kInvalidArg);
    std::shared_ptr<StoreLink> link = obj->store;
    const std::string entry = obj->entry;
    // The caller's context is freed first, so a failed delete still consumes it; link keeps the
    // store alive for the delete.
    Release(obj);  // released also when the delete fails
    auto* store = dynamic_cast<Store*>(link.get());
    // dynamic_cast gives null for a context linked to anything but a Store of this file.
    if (store == nullptr) Fail(kInvalidArg);  // a context in no store
    store->Delete(entry);
    return TRUE;
  });
}

VEXA_CAPI PCCERT_CONTEXT CertGetIssuerCertificateFromStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pSubjectContext,
                                                           PCCERT_CONTEXT pPrevIssuerContext, DWORD* pdwFlags) {
  return Guard<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
    PrevContext prev(pPrevIssuerContext);
    auto store = Lookup(hCertStore);
    if (pdwFlags == nullptr) Fail(kInvalidArg);
    // Flags outside the five supported checks are refused.
    if ((*pdwFlags & ~(CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG | CERT_STORE_REVOCATION_FLAG |
                       CERT_STORE_NO_CRL_FLAG | CERT_STORE_NO_ISSUER_FLAG)) != 0)
      Fail(kInvalidArg);
    auto subject = DataOf(pSubjectContext);
    // A certificate whose subject equals its issuer has no other issuer to find.
    if (SameBlob(subject->info.Subject, subject->info.Issuer)) Fail(CRYPT_E_SELF_SIGNED);
    // The candidate is the caller's only once every check below is done.
    MadeContext issuer(store->Next(prev.Hand(), [&](const CertData& c, const Properties&) {
      // Candidates are matched on exact subject bytes, and a later call with pPrevIssuerContext
      // continues after the last one found.
      return SameBlob(c.info.Subject, subject->info.Issuer);
    }));
    auto issuerData = DataOf(issuer.get());
    DWORD flags = *pdwFlags;
    // Each requested check that passes clears its flag, and a failing one leaves it set. For
    // SIGNATURE | TIME_VALIDITY with a good signature and an expired subject, only TIME_VALIDITY
    // comes back. The time checked is the subject's.
    if ((flags & CERT_STORE_SIGNATURE_FLAG) != 0 && SignedBy(*subject, *issuerData))
      flags &= ~static_cast<DWORD>(CERT_STORE_SIGNATURE_FLAG);
    if ((flags & CERT_STORE_TIME_VALIDITY_FLAG) != 0 && ValidNow(*subject))
      flags &= ~static_cast<DWORD>(CERT_STORE_TIME_VALIDITY_FLAG);
    // Revocation is never checked; NO_CRL tells the caller so while REVOCATION stays set.
    if ((flags & CERT_STORE_REVOCATION_FLAG) != 0) flags |= CERT_STORE_NO_CRL_FLAG;  // no revocation lists are kept
    *pdwFlags = flags;
    return issuer.HandOut();
  });
}
