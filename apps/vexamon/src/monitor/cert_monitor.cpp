// The certificate monitor's engine: the slot table, the card list, the watch
// thread and the insertion, removal and update procedures.
//
// The watch thread keeps the engine's slot list loaded for its whole life,
// walks every slot the engine has (whatever their handles) and, after each
// slot event, scans them all again: several insertions or removals between two
// polls are all seen. A card gone (or replaced by another card) is removed, a
// present card not listed yet is copied.
//
// Two locks:
//   work_    serialises the procedures: every change of the card
//            list, of the slot table and of the stores made for a card is done
//            holding it, from the watch thread and from the callers' threads
//            alike. Held across card and store work, so the GUI never takes it
//            (Busy and PresentCards read atomics).
//   busyMu_  guards the count of procedures in progress behind the "PropCert"
//            handshake (the event is reset when the count leaves 0 and set when
//            it comes back to 0).
#include "cert_monitor.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vexa/certinstall/cert_install.h"
#include "vexa/kernel/slots.h"
#include "vexa/platform/hex.h"
#include "vexa/platform/named_event.h"
#include "vexa/platform/registry.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"
#include "vexa/services/wincert.h"
#include "vexa/services/wincrypt.h"
#include "vexa/vexamodule/certificates.h"
#include "vexa/vexamodule/entry_points.h"

namespace vexamon {

namespace ci = vexa::certinstall;
using namespace std::chrono_literals;

namespace {

// How long the session end waits for the procedures in progress and for
// "PropCert"; how long StopWatch lets the watch thread finish its step.
constexpr auto kSessionEndBound = 10s;
// The engine's own wait after writing a certificate before the monitor reads
// the card (UpDateReader).
constexpr auto kUpdateDelay = 1s;
// One poll of the slot events: the watch thread sees StopWatch within it.
constexpr DWORD kEventPollMs = 200;

// A registry value under the machine's key whose first byte is 1.
bool RegistryOn(const char* name) {
  std::vector<BYTE> v;
  return RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, name, v) == 0 && !v.empty() && v[0] == 1;
}

std::string RegistryText(const char* name, const char* fallback) {
  std::vector<BYTE> v;
  if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, name, v) != 0 || v.empty()) return fallback;
  std::string s(v.begin(), v.end());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s.empty() ? std::string(fallback) : s;
}

// A system string freed when it goes.
struct Bstr {
  BSTR p = nullptr;
  ~Bstr() {
    if (p != nullptr) SysFreeString(p);
  }
};

// One certificate the monitor added to "MY" for a card: the store's context and
// the open "VEXA_CSP" context of its container (0 for none), both released
// with the record.
struct AddedCert {
  PCCERT_CONTEXT ctx = nullptr;
  HCRYPTPROV keyProv = 0;
};

// Releases one added certificate: the handle property is taken off first, so
// that no context of the store holds a provider context that is gone.
void ReleaseAdded(AddedCert& a) noexcept {
  if (a.ctx != nullptr) {
    if (a.keyProv != 0) CertSetCertificateContextProperty(a.ctx, CERT_KEY_PROV_HANDLE_PROP_ID, 0, nullptr);
    CertFreeCertificateContext(a.ctx);
  }
  if (a.keyProv != 0) CryptReleaseContext(a.keyProv, 0);
  a = {};
}

bool SameEncoding(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a != nullptr && b != nullptr && a->cbCertEncoded == b->cbCertEncoded &&
         std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

// One card whose certificates were copied. Owns its store handle and the
// contexts it lists; moved, never copied.
struct CardRecord {
  std::string uid;
  std::string reader;
  HCERTSTORE my = nullptr;
  std::vector<AddedCert> certs;

  CardRecord() = default;
  CardRecord(const CardRecord&) = delete;
  CardRecord& operator=(const CardRecord&) = delete;
  CardRecord(CardRecord&& o) noexcept { *this = std::move(o); }
  CardRecord& operator=(CardRecord&& o) noexcept {
    if (this != &o) {
      Release();
      uid = std::move(o.uid);
      reader = std::move(o.reader);
      my = std::exchange(o.my, nullptr);
      certs = std::move(o.certs);
      o.certs.clear();
    }
    return *this;
  }
  ~CardRecord() { Release(); }

  void Release() noexcept {
    for (AddedCert& a : certs) ReleaseAdded(a);
    certs.clear();
    if (my != nullptr) CertCloseStore(my, 0);
    my = nullptr;
  }
};

// One engine slot as the last scan saw it.
struct SlotEntry {
  DWORD handle = 0;
  std::string name;
  std::string uid;  // empty: none read
  bool present = false;
};

std::string UidText(BSTR b, long len) {
  auto bytes = vexa::WideToBytes(b, len);
  if (!bytes || bytes->empty()) return {};
  return vexa::HexEncode(*bytes, vexa::HexCase::kUpper);
}

// The engine slot of a reader (or, for an empty name, the first with a token):
// its handle, name and the card's UID. False when there is none or no card.
bool SlotOfReader(const std::string& reader, SlotEntry& out) {
  CSlots s;
  if (reader.empty()) {
    s.put_FindCriteria(CSlots::FIND_BY_TOKEN);
  } else {
    Bstr name{vexa::Utf8ToBstr(reader)};
    if (name.p == nullptr || s.put_SlotName(name.p) != 0) return false;
    s.put_FindCriteria(CSlots::FIND_BY_READER);
  }
  long pos = 0;
  DWORD h = 0;
  if (s.Find(&pos, &h) != 0) return false;
  s.put_AttachCriteria(CSlots::ATTACH_TOKEN_PRESENT);
  if (s.Attach() != 0) return false;
  out.handle = h;
  out.present = true;
  Bstr name;
  if (s.get_SlotName(&name.p) == 0 && name.p != nullptr) out.name = vexa::BstrToUtf8(name.p).value_or(reader);
  if (out.name.empty()) out.name = reader;
  Bstr uid;
  long len = 0;
  if (s.get_UID(&len, &uid.p) != 0) return false;
  out.uid = UidText(uid.p, len);
  return !out.uid.empty();
}

// Every engine slot, walked as the engine lists them.
std::vector<SlotEntry> ScanSlots() {
  std::vector<SlotEntry> out;
  CSlots walker;
  walker.put_FindCriteria(CSlots::FIND_ANY_SLOT);
  long pos = 0;
  DWORD h = 0;
  for (int guard = 0; guard < 256 && walker.Find(&pos, &h) == 0; ++guard) {
    SlotEntry e;
    e.handle = h;
    CSlots s;
    s.put_SlotHandle(h);
    Bstr name;
    if (s.get_SlotName(&name.p) == 0 && name.p != nullptr) e.name = vexa::BstrToUtf8(name.p).value_or("");
    s.put_AttachCriteria(CSlots::ATTACH_TOKEN_PRESENT);
    e.present = s.Attach() == 0;
    if (e.present) {
      if (e.name.empty() && s.get_SlotName(&name.p) == 0 && name.p != nullptr)
        e.name = vexa::BstrToUtf8(name.p).value_or("");
      Bstr uid;
      long len = 0;
      if (s.get_UID(&len, &uid.p) == 0) e.uid = UidText(uid.p, len);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The key spec the card reports for a container of the reader's card; 0 when
// the container is not found.
DWORD ReportedKeySpec(const std::string& reader, const std::string& container) {
  int cursor = 0;
  std::vector<char> name(256);
  for (int guard = 0; guard < 1000; ++guard) {
    DWORD len = static_cast<DWORD>(name.size());
    int spec = 0;
    const long rc = GetContainerName(&cursor, name.data(), &len, reader.c_str(), &spec);
    if (rc == static_cast<long>(SCARD_E_INSUFFICIENT_BUFFER) && len > name.size() && len < 65536) {
      name.resize(len);
      continue;
    }
    if (rc != 0) return 0;
    if (container == name.data()) return static_cast<DWORD>(spec);
  }
  return 0;
}

// The "VEXA_CSP" context of a card container, without any dialog. 0 and the
// error traced when it cannot be opened.
HCRYPTPROV OpenContainer(const std::string& reader, const std::string& container) {
  const std::string full = "\\\\.\\" + reader + "\\" + container;
  HCRYPTPROV h = 0;
  if (!CryptAcquireContextA(&h, full.c_str(), ci::kCardProvider, PROV_RSA_FULL, CRYPT_SILENT)) {
    Trace(1, "Error = %u to open provider\n", static_cast<unsigned>(GetLastError()));
    return 0;
  }
  return h;
}

// The certificate of an open container's key (KP_CERTIFICATE), at its full
// length. Empty when the key or its certificate cannot be read.
std::vector<BYTE> KeyCertificate(HCRYPTPROV h, DWORD keySpec) {
  std::vector<BYTE> out;
  const DWORD order[] = {keySpec, AT_KEYEXCHANGE, AT_SIGNATURE, 3};
  for (DWORD spec : order) {
    if (spec == 0) continue;
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(h, spec, &key)) continue;
    DWORD len = 0;
    if (CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &len, 0) && len > 0) {
      out.resize(len);
      if (!CryptGetKeyParam(key, KP_CERTIFICATE, out.data(), &len, 0)) out.clear();
      else out.resize(len);
    }
    CryptDestroyKey(key);
    if (!out.empty()) break;
  }
  return out;
}

// A certificate of the card read by name, at its full length (no buffer limit).
std::vector<BYTE> CardCertificate(const std::string& reader, const std::string& container, int keySpec) {
  std::vector<BYTE> out;
  DWORD len = 0;
  if (GetCertificate(container.c_str(), reader.c_str(), keySpec, nullptr, &len, 1) != 0 || len == 0 ||
      len > 1024 * 1024)
    return out;
  out.resize(len);
  if (GetCertificate(container.c_str(), reader.c_str(), keySpec, out.data(), &len, 1) != 0 || len > out.size()) {
    out.clear();
    return out;
  }
  out.resize(len);
  return out;
}

// True when the card of the reader holds exactly these certificate bytes under
// that name (as a certificate without key, or as the certificate of the
// container's key).
bool CardHoldsCertificate(const std::string& reader, const std::string& name, DWORD keySpec,
                          std::span<const BYTE> der) {
  const auto same = [&](const std::vector<BYTE>& onCard) {
    return !onCard.empty() && onCard.size() == der.size() && std::equal(onCard.begin(), onCard.end(), der.begin());
  };
  if (same(CardCertificate(reader, name, 0))) return true;
  return keySpec != 0 && same(CardCertificate(reader, name, static_cast<int>(keySpec)));
}

// True when the certificate's public key is the open container's key of that
// spec: the same RSA modulus and public exponent.
bool CertifiesContainerKey(HCRYPTPROV prov, DWORD keySpec, std::span<const BYTE> der) {
  std::vector<BYTE> blob;
  {
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(prov, keySpec, &key)) {
      Trace(1, "Error = %u reading the container's key\n", static_cast<unsigned>(GetLastError()));
      return false;
    }
    DWORD len = 0;
    bool ok = CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &len) && len > 0 && len <= 64 * 1024;
    if (ok) {
      blob.resize(len);
      ok = CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &len) && len <= blob.size();
      blob.resize(ok ? len : 0);
    }
    CryptDestroyKey(key);
    if (!ok) {
      Trace(1, "Error = %u exporting the container's public key\n", static_cast<unsigned>(GetLastError()));
      return false;
    }
  }
  // The blob: header, RSAPUBKEY, the modulus least significant byte first.
  constexpr std::size_t kHead = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
  if (blob.size() < kHead) return false;
  RSAPUBKEY pub;
  std::memcpy(&pub, blob.data() + sizeof(BLOBHEADER), sizeof(pub));
  const std::size_t modLen = pub.bitlen / 8;
  if (pub.magic != 0x31415352u || modLen == 0 || blob.size() - kHead < modLen) return false;
  std::vector<BYTE> modulus(blob.begin() + kHead, blob.begin() + static_cast<std::ptrdiff_t>(kHead + modLen));
  std::reverse(modulus.begin(), modulus.end());

  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!x) return false;
  EVP_PKEY* pkey = X509_get0_pubkey(x.get());
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return false;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  bool same = false;
  if (EVP_PKEY_get_bn_param(pkey, "n", &n) == 1 && EVP_PKEY_get_bn_param(pkey, "e", &e) == 1) {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> m(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr),
                                                  BN_free);
    same = m != nullptr && BN_cmp(m.get(), n) == 0 && BN_is_word(e, pub.pubexp) == 1;
  }
  BN_free(n);
  BN_free(e);
  return same;
}

// A card UID as a caller wrote it, in the form the card list keeps: hex digits
// of either case, made uppercase. Empty when it is empty, odd or not hex.
std::string NormalUid(const std::string& uid) {
  if (uid.empty() || uid.size() % 2 != 0 || uid.size() > 512) return {};
  std::string out = uid;
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return {};
  }
  return out;
}

// Takes the lock within the bound (polled: a timed wait on a mutex is not
// seen by the thread sanitizer). False when it stayed taken.
bool LockWithin(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void CallHook(const std::function<void()>& f) noexcept {
  try {
    if (f) f();
  } catch (...) {
  }
}

}  // namespace

struct CertMonitor::Impl {
  MonitorHooks hooks;
  bool propCertOn = false;
  bool unInstCertOn = false;
  bool ownTrace = false;  // the trace was opened here
  vexa::NamedEvent propCert;

  // work_: every procedure (see the file comment); guards cards and slots.
  std::mutex work;
  std::vector<CardRecord> cards;  // in insertion order
  std::vector<SlotEntry> slots;   // the last scan
  bool sessionEnded = false;      // no copying after the session ended

  std::atomic<size_t> present{0};
  std::atomic<size_t> scans{0};
  // slotsMu: loading and unloading the slot table (slotsLoaded set only once it is whole).
  std::mutex slotsMu;
  std::atomic<bool> slotsLoaded{false};

  // busyMu: the count of procedures in progress.
  mutable std::mutex busyMu;
  int busy = 0;

  // stopMu: the watch thread's stop request, and its wake-up.
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stop = false;
  std::thread watch;

  // ---- the handshake and the animation --------------------------------------

  void Enter() {
    std::lock_guard lock(busyMu);  // busyMu: the count of procedures in progress
    if (busy++ == 0 && propCert.IsOpen()) propCert.Reset();
  }
  void Leave() {
    std::lock_guard lock(busyMu);  // busyMu: the count of procedures in progress
    if (--busy == 0 && propCert.IsOpen()) propCert.Set();
  }
  struct Busy {
    Impl& m;
    explicit Busy(Impl& i) : m(i) { m.Enter(); }
    ~Busy() { m.Leave(); }
  };
  struct Animation {
    Impl& m;
    explicit Animation(Impl& i) : m(i) { CallHook(m.hooks.animationStart); }
    ~Animation() { CallHook(m.hooks.animationStop); }
  };

  // The slot table is loaded once, whole, before any caller uses it: a second
  // caller waits for the first one's load instead of finding a half-built table.
  void EnsureSlotsLoaded() {
    std::lock_guard lock(slotsMu);  // slotsMu: loading and unloading the slot table
    if (slotsLoaded) return;
    CSlots s;
    if (s.LoadSlots(0) != 0) {
      Trace(1, "the slot table cannot be loaded\n");
      return;  // tried again by the next call
    }
    slotsLoaded = true;
  }
  void UnloadOwnSlots() {
    std::lock_guard lock(slotsMu);  // slotsMu: loading and unloading the slot table
    if (slotsLoaded.exchange(false)) {
      CSlots s;
      s.UnloadSlots();
    }
  }

  bool Stopping() {
    std::lock_guard lock(stopMu);  // stopMu: the stop request
    return stop;
  }

  CardRecord* FindByUid(const std::string& uid) {
    for (CardRecord& r : cards)
      if (r.uid == uid) return &r;
    return nullptr;
  }

  // ---- the procedures (work held) --------------------------------------------

  // Copies a card's certificates into the stores and lists the card.
  long Insert(const std::string& uid, const std::string& reader, bool watchThread) {
    if (!propCertOn || sessionEnded) return S_OK;
    Animation anim(*this);
    if (FindByUid(uid) != nullptr) {
      Trace(2, "card %s already listed\n", uid.c_str());
      return S_OK;
    }
    CardRecord rec;
    rec.uid = uid;
    rec.reader = reader;
    if (const DWORD rc = ci::OpenStore("MY", false, &rec.my)) {
      Trace(1, "Error = %u to open store\n", static_cast<unsigned>(rc));
      return E_FAIL;
    }
    bool ok = true;
    int cursor = 0;
    std::vector<char> name(256);
    for (int guard = 0; guard < 10000; ++guard) {
      if (watchThread && Stopping()) {
        ok = false;
        break;
      }
      DWORD len = static_cast<DWORD>(name.size());
      int keySpec = 0;
      const long rc = GetContainerNameOfCertificate(&cursor, name.data(), &len, reader.c_str(), &keySpec);
      if (rc == static_cast<long>(SCARD_E_INSUFFICIENT_BUFFER) && len > name.size() && len < 65536) {
        name.resize(len);
        continue;
      }
      if (rc == VEXA_NAMES_END_OF_OBJECTS) break;
      if (rc == 0) {
        AddKeyed(rec, name.data(), static_cast<DWORD>(keySpec));
      } else if (rc == VEXA_NAMES_NO_PRIVATE_KEY) {
        AddKeyless(reader, name.data());
      } else {
        Trace(1, "reading the certificates of reader %s failed (0x%08lx)\n", reader.c_str(),
              static_cast<unsigned long>(rc));
        ok = false;
        break;
      }
    }
    // A card whose copy failed part-way is listed all the same when anything
    // was added for it, so that its removal takes those certificates away.
    if (ok || !rec.certs.empty()) {
      cards.push_back(std::move(rec));
      Trace(1, "%d smart card are insterted in your system\n", static_cast<int>(cards.size()));
    }
    return ok ? S_OK : E_FAIL;
  }

  void AddKeyed(CardRecord& rec, const std::string& container, DWORD keySpec) {
    AddedCert a;
    a.keyProv = OpenContainer(rec.reader, container);
    std::vector<BYTE> der;
    if (a.keyProv != 0) der = KeyCertificate(a.keyProv, keySpec);
    if (der.empty()) der = CardCertificate(rec.reader, container, static_cast<int>(keySpec));
    if (der.empty()) {
      Trace(1, "the certificate of container %s cannot be read\n", container.c_str());
      ReleaseAdded(a);
      return;
    }
    if (const DWORD rc = ci::InstallKeyedCertificate(rec.my, der, container, keySpec, a.keyProv, &a.ctx)) {
      Trace(1, "Error = %u adding the certificate of container %s\n", static_cast<unsigned>(rc), container.c_str());
      ReleaseAdded(a);
      return;
    }
    Trace(2, "certificate of container %s added (key spec %u)\n", container.c_str(), static_cast<unsigned>(keySpec));
    Remember(rec, a);
  }

  // Lists an added certificate in its record, replacing an entry of the same
  // certificate (whose provider context is released).
  static void Remember(CardRecord& rec, AddedCert& a) {
    for (AddedCert& old : rec.certs) {
      if (SameEncoding(old.ctx, a.ctx)) {
        ReleaseAdded(old);
        old = std::exchange(a, AddedCert{});
        return;
      }
    }
    rec.certs.push_back(std::exchange(a, AddedCert{}));
  }

  static void AddKeyless(const std::string& reader, const std::string& name) {
    const std::vector<BYTE> der = CardCertificate(reader, name, 0);
    if (der.empty()) {
      Trace(1, "the certificate %s cannot be read\n", name.c_str());
      return;
    }
    DWORD cls = 0;
    const DWORD rc = ci::InstallAuthorityCertificate(der, &cls);
    if (rc == ERROR_NOT_SUPPORTED)
      Trace(2, "The certificate isn't CA certitificate\n");
    else if (rc != 0)
      Trace(1, "Error = %u adding the certificate %s\n", static_cast<unsigned>(rc), name.c_str());
    else
      Trace(2, "certificate %s added (%s)\n", name.c_str(), cls == CCertificatesList::CLASS_ROOT ? "root" : "CA");
  }

  // Deletes from "MY" what was added for a card and releases its record's
  // contexts (the record itself stays to the caller).
  static void DeleteCertificates(CardRecord& rec) {
    if (rec.my == nullptr) {
      if (const DWORD rc = ci::OpenStore("MY", false, &rec.my)) {
        Trace(1, "Error = %u to open store\n", static_cast<unsigned>(rc));
        for (AddedCert& a : rec.certs) ReleaseAdded(a);
        rec.certs.clear();
        return;
      }
    }
    for (AddedCert& a : rec.certs) {
      PCCERT_CONTEXT found =
          CertFindCertificateInStore(rec.my, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING, a.ctx,
                                     nullptr);
      if (found == nullptr)
        Trace(1, "certificate to delete not found (0x%08x)\n", static_cast<unsigned>(GetLastError()));
      else if (!CertDeleteCertificateFromStore(found))
        Trace(1, "Error = %u deleting a certificate\n", static_cast<unsigned>(GetLastError()));
      ReleaseAdded(a);
    }
    rec.certs.clear();
  }

  long RemoveRecord(const std::string& uid) {
    Animation anim(*this);
    const auto it = std::find_if(cards.begin(), cards.end(), [&](const CardRecord& r) { return r.uid == uid; });
    if (it == cards.end()) return S_FALSE;
    DeleteCertificates(*it);
    cards.erase(it);
    return S_OK;
  }

  long UpdateOne(const std::string& uid, const std::string& container, std::span<const BYTE> der,
                 PCCERT_CONTEXT parsed, bool write) {
    CardRecord* rec = FindByUid(uid);
    if (rec == nullptr) {
      Trace(1, "UpDate: card %s is not listed\n", uid.c_str());
      return S_FALSE;
    }
    if (write) {
      if (!propCertOn || sessionEnded) return S_OK;
      Animation anim(*this);
      // A caller's certificate is believed only as far as the card bears it
      // out: a CA or root certificate must be on the card under that name, an
      // end-entity one must certify the key of a container on the card.
      const DWORD keySpec = ReportedKeySpec(rec->reader, container);
      const DWORD cls = CCertificatesList::ClassOf(parsed);
      if (cls != CCertificatesList::CLASS_END_ENTITY) {
        if (!CardHoldsCertificate(rec->reader, container, keySpec, der)) {
          Trace(1, "UpDate: the authority certificate %s is not on the card: refused\n", container.c_str());
          return E_INVALIDARG;
        }
        if (const DWORD rc = ci::InstallAuthorityCertificate(der, nullptr))
          Trace(1, "Error = %u adding an authority certificate\n", static_cast<unsigned>(rc));
        if (keySpec == 0) return S_OK;  // no card key by that name: nothing to bind in "MY"
      }
      if (keySpec == 0) {
        Trace(1, "UpDate: container %s not found on the card: refused\n", container.c_str());
        return E_INVALIDARG;
      }
      AddedCert a;
      a.keyProv = OpenContainer(rec->reader, container);
      if (a.keyProv == 0) return E_FAIL;
      if (!CertifiesContainerKey(a.keyProv, keySpec, der)) {
        Trace(1, "UpDate: the certificate does not hold the key of container %s: refused\n", container.c_str());
        ReleaseAdded(a);
        return E_INVALIDARG;
      }
      if (rec->my == nullptr) {
        if (const DWORD rc = ci::OpenStore("MY", false, &rec->my)) {
          Trace(1, "Error = %u to open store\n", static_cast<unsigned>(rc));
          ReleaseAdded(a);
          return E_FAIL;
        }
      }
      if (const DWORD rc = ci::InstallKeyedCertificate(rec->my, der, container, keySpec, a.keyProv, &a.ctx)) {
        Trace(1, "Error = %u adding the certificate of container %s\n", static_cast<unsigned>(rc),
              container.c_str());
        ReleaseAdded(a);
        return E_FAIL;
      }
      Remember(*rec, a);
      return S_OK;
    }
    if (!unInstCertOn) return S_OK;
    Animation anim(*this);
    if (CCertificatesList::ClassOf(parsed) != CCertificatesList::CLASS_END_ENTITY) {
      Trace(1, "This certificate will be not deleted: The certificate is a CA or ROOT certificate\n");
      return S_OK;
    }
    if (rec->my == nullptr) {
      if (const DWORD rc = ci::OpenStore("MY", false, &rec->my)) {
        Trace(1, "Error = %u to open store\n", static_cast<unsigned>(rc));
        return E_FAIL;
      }
    }
    PCCERT_CONTEXT found = CertFindCertificateInStore(rec->my, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, parsed, nullptr);
    long result = S_OK;
    if (found == nullptr) {
      Trace(1, "certificate to delete not found\n");
      result = S_FALSE;
    } else if (!CertDeleteCertificateFromStore(found)) {
      Trace(1, "Error = %u deleting a certificate\n", static_cast<unsigned>(GetLastError()));
      result = E_FAIL;
    }
    for (auto it = rec->certs.begin(); it != rec->certs.end();) {
      if (SameEncoding(it->ctx, parsed)) {
        ReleaseAdded(*it);
        it = rec->certs.erase(it);
      } else {
        ++it;
      }
    }
    return result;
  }

  // ---- the watch thread ----------------------------------------------------------

  // One scan: compares the engine's slots with the table, runs the removal of
  // every card gone and the insertion of every card not listed yet.
  void Scan() {
    std::vector<SlotEntry> now = ScanSlots();
    size_t count = 0;
    for (const SlotEntry& e : now) count += e.present ? 1 : 0;
    std::unique_lock lock(work, std::defer_lock);  // work: the slot table and the card list
    while (!LockWithin(lock, 100ms))
      if (Stopping()) return;
    for (const SlotEntry& old : slots) {
      if (!old.present || old.uid.empty()) continue;
      const auto it = std::find_if(now.begin(), now.end(), [&](const SlotEntry& e) { return e.name == old.name; });
      if (it != now.end() && it->present && it->uid == old.uid) continue;
      Trace(1, "smart card extracted from reader %s\n", old.name.c_str());
      if (unInstCertOn) {
        Busy b(*this);
        RemoveRecord(old.uid);
      }
      Trace(1, "smart card contents deleted\n");
    }
    slots = now;
    present.store(count);
    for (const SlotEntry& e : now) {
      if (!e.present || e.uid.empty() || FindByUid(e.uid) != nullptr || !propCertOn) continue;
      if (Stopping()) return;
      Trace(1, "smart card inserted in reader %s\n", e.name.c_str());
      Busy b(*this);
      Insert(e.uid, e.name, true);
      Trace(1, "smart card contents inserted\n");
    }
  }

  void WatchLoop() {
    EnsureSlotsLoaded();
    long index = -1;
    CSlots::PollSlotEvent(&index, 0);  // joins the event list, drops an old event
    while (!Stopping()) {
      try {
        Scan();
        scans.fetch_add(1);
      } catch (...) {
        Trace(1, "the scan of the readers failed\n");
      }
      // The next insertion or removal (any slot: the next scan compares them all).
      while (!Stopping()) {
        index = -1;
        if (CSlots::PollSlotEvent(&index, kEventPollMs) != 0) {
          std::unique_lock lock(stopMu);  // stopMu: the stop request
          stopCv.wait_for(lock, std::chrono::milliseconds(kEventPollMs), [&] { return stop; });
          break;
        }
        if (index != -1) break;
      }
    }
  }
};

// ---- the interface ------------------------------------------------------------------

CertMonitor::CertMonitor(MonitorHooks hooks) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.hooks = std::move(hooks);
  if (vexa::TraceLevel() == 0)
    m.ownTrace = TraceOpen(vexa::TraceFilePath("vexamon.log").c_str(), "vexamon", 4) == 0;
  Trace(1, "vexamon starts\n");
  const std::string eventName = RegistryText("PropCertEvent", "PropCert");
  if (m.propCert.Create(eventName.c_str(), true, true) == 0)
    m.propCert.Set();
  else
    Trace(1, "EVENT NOT CREATED -> %s\n", eventName.c_str());
  // This process's own calls into the provider neither wait for "PropCert"
  // nor set it.
  SetVexamonLock();
  m.propCertOn = RegistryOn("PropCert");
  m.unInstCertOn = RegistryOn("UnInstCert");
  Trace(1, "PropCert %d UnInstCert %d\n", m.propCertOn ? 1 : 0, m.unInstCertOn ? 1 : 0);
}

CertMonitor::~CertMonitor() {
  try {
    StopWatch();
    {
      std::lock_guard lock(impl_->work);  // work: the card list, released (the certificates stay in the stores)
      impl_->cards.clear();
      impl_->slots.clear();
    }
    impl_->UnloadOwnSlots();
    if (impl_->propCert.IsOpen()) impl_->propCert.Set();
    impl_->propCert.Close();
    Trace(1, "vexamon ends\n");
    if (impl_->ownTrace) TraceClose();
  } catch (...) {
  }
}

void CertMonitor::StartWatch() {
  Impl& m = *impl_;
  std::lock_guard lock(m.stopMu);  // stopMu: the stop request and the thread object
  if (m.watch.joinable()) return;
  m.stop = false;
  m.watch = std::thread([&m] {
    try {
      m.WatchLoop();
    } catch (...) {
      Trace(1, "the watch thread ended on an error\n");
    }
  });
}

void CertMonitor::StopWatch() {
  Impl& m = *impl_;
  std::thread t;
  {
    std::lock_guard lock(m.stopMu);  // stopMu: the stop request and the thread object
    m.stop = true;
    t = std::move(m.watch);
  }
  m.stopCv.notify_all();
  if (t.joinable()) t.join();
}

long CertMonitor::Add(const std::string& uidText, const std::string& reader) {
  try {
    const std::string uid = NormalUid(uidText);
    if (uid.empty() || reader.empty()) return E_INVALIDARG;
    Impl::Busy b(*impl_);
    std::lock_guard lock(impl_->work);  // work: the card list
    return impl_->Insert(uid, reader, false);
  } catch (...) {
    return E_FAIL;
  }
}

long CertMonitor::AddReader(const std::string& reader) {
  try {
    if (!impl_->propCertOn) return S_OK;
    impl_->EnsureSlotsLoaded();
    SlotEntry slot;
    if (!SlotOfReader(reader, slot)) return E_FAIL;
    return Add(slot.uid, slot.name);
  } catch (...) {
    return E_FAIL;
  }
}

long CertMonitor::Delete(const std::string& uidText) {
  try {
    const std::string uid = NormalUid(uidText);
    if (uid.empty()) return E_INVALIDARG;
    Impl::Busy b(*impl_);
    std::lock_guard lock(impl_->work);  // work: the card list
    return impl_->RemoveRecord(uid);
  } catch (...) {
    return E_FAIL;
  }
}

long CertMonitor::DelReader(const std::string& reader) {
  try {
    if (!impl_->unInstCertOn) return S_OK;
    if (reader.empty()) return E_INVALIDARG;
    std::string uid;
    {
      std::lock_guard lock(impl_->work);  // work: the card list
      for (const CardRecord& r : impl_->cards)
        if (r.reader == reader) uid = r.uid;  // the latest card of that reader
    }
    if (uid.empty()) return S_FALSE;
    return Delete(uid);
  } catch (...) {
    return E_FAIL;
  }
}

long CertMonitor::UpDate(const std::string& uidText, const std::string& container, std::span<const BYTE> cert,
                         bool write) {
  try {
    const std::string uid = NormalUid(uidText);
    if (uid.empty() || container.empty()) return E_INVALIDARG;
    PCCERT_CONTEXT parsed = nullptr;
    if (const DWORD rc = ci::ParseCertificate(cert, &parsed)) {
      Trace(1, "UpDate: the certificate bytes are no certificate (0x%08x)\n", static_cast<unsigned>(rc));
      return E_INVALIDARG;
    }
    long result = E_FAIL;
    try {
      Impl::Busy b(*impl_);
      std::lock_guard lock(impl_->work);  // work: the card list
      result = impl_->UpdateOne(uid, container, cert, parsed, write);
    } catch (...) {
      result = E_FAIL;
    }
    CertFreeCertificateContext(parsed);
    return result;
  } catch (...) {
    return E_FAIL;
  }
}

long CertMonitor::UpDateReader(const std::string& reader, const std::string& container, std::span<const BYTE> cert,
                               bool write) {
  try {
    if (reader.empty() || container.empty()) return E_INVALIDARG;
    {
      PCCERT_CONTEXT parsed = nullptr;
      if (const DWORD rc = ci::ParseCertificate(cert, &parsed)) {
        Trace(1, "UpDateReader: the certificate bytes are no certificate (0x%08x)\n", static_cast<unsigned>(rc));
        return E_INVALIDARG;
      }
      CertFreeCertificateContext(parsed);
    }
    Impl& m = *impl_;
    {
      // The engine calls right after writing the card: let it finish. Not yet
      // busy: "PropCert" stays set during the wait, so that other processes
      // are not held up by calls that only wait.
      std::unique_lock lock(m.stopMu);  // stopMu: the stop request (an ending monitor does not wait)
      m.stopCv.wait_for(lock, kUpdateDelay, [&] { return m.stop; });
    }
    Impl::Busy b(m);
    m.EnsureSlotsLoaded();
    SlotEntry slot;
    if (!SlotOfReader(reader, slot)) {
      Trace(1, "UpDateReader: no card in reader %s\n", reader.c_str());
      return E_FAIL;
    }
    return UpDate(slot.uid, container, cert, write);
  } catch (...) {
    return E_FAIL;
  }
}

long CertMonitor::InsertReader(const std::string& reader) {
  try {
    impl_->EnsureSlotsLoaded();
    SlotEntry slot;
    if (!SlotOfReader(reader, slot)) return E_FAIL;
    return Add(slot.uid, slot.name);
  } catch (...) {
    return E_FAIL;
  }
}

void CertMonitor::SessionEnd(bool ending, bool logoff) {
  try {
    Impl& m = *impl_;
    if (ending) StopWatch();
    {
      Impl::Busy b(m);
      std::unique_lock lock(m.work, std::defer_lock);  // work: the card list, emptied
      if (LockWithin(lock, kSessionEndBound)) {
        for (CardRecord& r : m.cards) Impl::DeleteCertificates(r);
        m.cards.clear();
        if (ending) m.sessionEnded = true;
      } else {
        Trace(1, "session end: the monitor stayed busy, nothing deleted\n");
      }
    }
    if (ending && m.propCert.IsOpen() && m.propCert.Wait(static_cast<DWORD>(
                                             std::chrono::milliseconds(kSessionEndBound).count())) !=
                                             vexa::WaitResult::Signalled)
      Trace(1, "session end: \"PropCert\" not set in time\n");
    if (logoff) {
      StopWatch();
      m.UnloadOwnSlots();
    }
  } catch (...) {
  }
}

bool CertMonitor::Busy() const {
  std::lock_guard lock(impl_->busyMu);  // busyMu: the count of procedures in progress
  return impl_->busy > 0;
}

size_t CertMonitor::PresentCards() const { return impl_->present.load(); }
bool CertMonitor::PropCertEnabled() const { return impl_->propCertOn; }
bool CertMonitor::UnInstCertEnabled() const { return impl_->unInstCertOn; }
size_t CertMonitor::Scans() const { return impl_->scans.load(); }

}  // namespace vexamon
