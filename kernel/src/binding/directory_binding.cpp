#include "binding/directory_binding.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "directory/attributes.h"
#include "directory/serializer.h"
#include "binding/key_binding.h"
#include "directory/tlv.h"
#include "kernel_locks.h"
#include "keys/private_obj.h"
#include "objects/objs_store.h"
#include "security/security_backend.h"
#include "security/security_entries.h"
#include "security/security_obj.h"
#include "slot.h"
#include "slot_table.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/no_destructor.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel::binding {
namespace {

namespace dir = vexa::kernel::directory;
namespace obj = vexa::kernel::objects;
namespace sec = vexa::kernel::security;
namespace keys = vexa::kernel::keys;
using Bytes = std::vector<BYTE>;

class TokenCard;
// The directory being saved by a token's close on this thread: the closing
// thread already holds the slot's lock (the slot may be out of the table).
thread_local const TokenCard* t_closing = nullptr;

// The token's side of one directory. The token pointer is cleared when the
// token closes. A save that was waiting for the person then (the card was
// pulled out during the save and a box is up) goes on with whatever token the
// slot holds when it retries: the restore writes only to the card the
// directory was read from (its UID), so Retry after putting the same card back
// writes it, and another card gets nothing.
class TokenCard final : public dir::IDirectoryCard {
 public:
  TokenCard(CToken* token, DWORD hSlot) : m_token(token), m_hSlot(hSlot) {}

  // The token lock is taken in one call and released in another (the
  // directory layer's interface), which the lock analysis cannot follow.
  bool LockToken() override NO_THREAD_SAFETY_ANALYSIS {
    if (t_closing == this) return m_token.load() != nullptr;
    std::shared_ptr<CSlot> slot = FindSlot(m_hSlot);
    const bool closed = !slot || m_token.load() == nullptr;
    // The token closed: the slot of the same reader, whatever card it holds now.
    if (closed) slot = FindSlotByIndex(CSlot::IndexOf(m_hSlot));
    if (!slot) return false;
    slot->Lock().lock();
    m_slot = std::move(slot);  // written only by the lock's holder
    // The slot's current token, used (only while its lock is held) by a
    // restore of a directory whose own token closed.
    m_current = m_token.load() == nullptr ? m_slot->OpenedToken() : nullptr;
    return true;
  }
  bool TryLockToken() override NO_THREAD_SAFETY_ANALYSIS {
    if (t_closing == this) return m_token.load() != nullptr;
    std::shared_ptr<CSlot> slot = FindSlot(m_hSlot);
    if (!slot || !slot->Lock().try_lock()) return false;
    m_slot = std::move(slot);  // written only by the lock's holder
    if (m_token.load() == nullptr) {
      m_slot->Lock().unlock();
      return false;
    }
    return true;
  }
  void UnlockToken() override NO_THREAD_SAFETY_ANALYSIS {
    if (t_closing == this) return;
    // The slot is not kept past its lock: a directory that outlives its token
    // (a save still running when the token closed) would keep the slot too and
    // drop it later on another thread, under that thread's slot locks.
    std::shared_ptr<CSlot> slot = std::move(m_slot);
    m_current = nullptr;
    if (slot) slot->Lock().unlock();
  }
  bool IsTokenPresent() override {
    CToken* t = m_token.load();
    return t != nullptr && t->IsConnected();
  }
  int32_t GetUID(std::vector<BYTE>& uid) override {
    CToken* t = m_token.load();
    if (t == nullptr) return ToKernelStatus(SCARD_E_NO_SMARTCARD);
    // The card the directory was read from: a save's restore writes only to
    // that card, also when the card is already out when the save starts.
    if (!m_uid.empty()) {
      uid = m_uid;
      return 0;
    }
    return static_cast<int32_t>(t->GetUID(uid));
  }
  int32_t WriteDirectory(const dir::DirectoryWrite& w) override {
    CToken* t = m_token.load();
    if (t == nullptr) return ToKernelStatus(SCARD_E_NO_SMARTCARD);
    return static_cast<int32_t>(t->SaveGDO(w.aid, w.path, w.encoding));
  }
  int32_t RestoreDirectory(const dir::DirectoryWrite& w, std::span<const BYTE> uid) override {
    CToken* t = m_token.load();
    if (t == nullptr && t_closing == this) return ToKernelStatus(SCARD_E_NO_SMARTCARD);
    if (t == nullptr) {
      // The slot's token (under its lock) did not load this directory: the
      // file keeps the form it was read in.
      if (m_current == nullptr) return ToKernelStatus(SCARD_E_NO_SMARTCARD);
      return static_cast<int32_t>(m_current->RestoreGDOForm(w.aid, w.path, w.encoding, uid, m_compressed ? 1 : 0));
    }
    return static_cast<int32_t>(t->RestoreGDO(w.aid, w.path, w.encoding, uid));
  }
  // Version 1: the token-information section from what the token holds now
  // (the data-object counter moved as the token moved it, the token's
  // attribute store); an unchanged section keeps its bytes as read, one that
  // could not be read is written back as read. Called under the token lock.
  std::vector<BYTE> BuildTokenInfoSection() override {
    CToken* t = m_token.load();
    const std::lock_guard<std::mutex> g(m_infoMu);  // the token information
    if (!m_info) return m_infoRaw;
    dir::TokenInfoV1 now = *m_info;
    if (t != nullptr) {
      if (now.data && now.data->counter) {
        const int64_t delta = static_cast<int64_t>(t->DataObjectCount()) - static_cast<int64_t>(m_dataCountAtLoad);
        now.data->counter = dir::MovedCounter(*now.data->counter, delta);
      }
      const auto& store = t->TokenAttributes();
      if (!store.empty()) now.attributes = dir::AttributeList(store.begin(), store.end());
    }
    if (now == *m_info) return m_infoRaw;
    return dir::BuildTokenInfo(now);
  }
  // Version 1 load (under the token lock): the counters and the token's
  // attribute store go to the token.
  void TakeTokenInfoSection(std::span<const BYTE> section) override {
    CToken* t = m_token.load();
    const std::lock_guard<std::mutex> g(m_infoMu);  // the token information
    m_infoRaw.assign(section.begin(), section.end());
    m_info.reset();
    dir::TokenInfoV1 info;
    if (!dir::ReadTokenInfo(section, info)) {
      Trace(3, "\tthe token information cannot be read: kept as read\n");
      return;
    }
    const uint64_t count = info.data && info.data->counter ? dir::CounterValue(*info.data->counter) : 0;
    m_dataCountAtLoad = static_cast<DWORD>(std::min<uint64_t>(count, 0xFFFFFFFFu));
    if (t != nullptr) {
      t->SetDataObjectCount(m_dataCountAtLoad);
      if (info.attributes)
        for (const auto& [k, v] : *info.attributes) (void)t->SetTokenAttribute(k, v);
    }
    m_info = std::move(info);
  }

  CToken* Token() const { return m_token.load(); }
  void Detach() { m_token.store(nullptr); }
  // The form the directory file was read in (set once, before the load).
  void SetCompressed(bool compressed) { m_compressed = compressed; }
  // The UID of the card the directory was read from (set once, before the load).
  void SetLoadedUID(std::span<const BYTE> uid) { m_uid.assign(uid.begin(), uid.end()); }

 private:
  std::atomic<CToken*> m_token;
  const DWORD m_hSlot;
  std::shared_ptr<CSlot> m_slot;  // the slot whose lock LockToken took
  CToken* m_current = nullptr;    // its token when ours had closed (valid while that lock is held)
  bool m_compressed = false;      // the directory file holds the compressed form
  std::vector<BYTE> m_uid;        // the card the directory was read from (empty: not known)
  // guards the version-1 token information below (a leaf)
  std::mutex m_infoMu;
  std::vector<BYTE> m_infoRaw;              // the section as read (empty: none)
  std::optional<dir::TokenInfoV1> m_info;   // as read, parsed; nothing: kept as read
  DWORD m_dataCountAtLoad = 0;              // the data-object counter given to the token
};

// A loaded directory.
struct Bound {
  std::shared_ptr<dir::CSerializeGDO> serializer;  // keeps card alive (SerializerWithCard)
  std::shared_ptr<TokenCard> card;
  DWORD hSlot = 0;
  Bytes aid;
  dir::LoadResults results;
};

// An object made from a directory entry: the entry as read, so that an
// unchanged object gives its entry back unchanged.
struct LoadedObject {
  std::weak_ptr<obj::CObj> object;
  uint32_t serializer = 0;
  dir::ListKind kind = dir::ListKind::Cert;
  dir::FileEntry entry;
  // Version 1: the entry as read (or as last written) and its decoded form.
  Bytes v1Element;
  std::optional<dir::FileEntryV1> v1;
};

struct State {
  // guards: the loaded directories and the entry-to-object table (a leaf:
  // never held around card work, a save or an object-layer call)
  std::mutex mu;
  std::vector<std::shared_ptr<Bound>> bound;
  std::map<uint32_t, LoadedObject> loaded;  // by entry key
  uint32_t nextKey = 1;
};

State& S() {
  static vexa::NoDestructor<State> s;  // library storage: an unload frees it
  return *s;
}

obj::ObjType TypeOf(dir::ListKind k) {
  switch (k) {
    case dir::ListKind::Cert: return obj::TYPE_CERTIFICATE;
    case dir::ListKind::Data: return obj::TYPE_DATA;
    default: return obj::TYPE_DES3;
  }
}

// The slot of a loaded directory (0 when none).
DWORD SlotOfSerializer(uint32_t serializerId) {
  std::lock_guard<std::mutex> l(S().mu);  // the table: the serializer's slot
  for (const auto& b : S().bound)
    if (b->serializer && b->serializer->Id() == serializerId) return b->hSlot;
  return 0;
}

// Where a security entry of the serializer's directory (being loaded on this
// thread) goes: its slot, the security list's location and the token.
bool SecurityContext(uint32_t serializerId, bool version2, sec::SecurityLoadContext& ctx) {
  std::lock_guard<std::mutex> l(S().mu);  // the table: the serializer's directory
  for (const auto& b : S().bound) {
    if (!b->serializer || b->serializer->Id() != serializerId) continue;
    const auto& loc = b->results.locations[static_cast<int>(dir::ListKind::Security)];
    ctx.hSlot = b->hSlot;
    ctx.serializerId = serializerId;
    ctx.version2 = version2;
    ctx.listAid = loc.aid;
    ctx.listPath = loc.path;
    ctx.token = b->card->Token();
    return true;
  }
  return false;
}

// The slot and the RSA list's location of the serializer's directory.
bool KeyContext(uint32_t serializerId, DWORD& hSlot, KeyListPlace& list) {
  std::lock_guard<std::mutex> l(S().mu);  // the table: the serializer's directory
  for (const auto& b : S().bound) {
    if (!b->serializer || b->serializer->Id() != serializerId) continue;
    const auto& loc = b->results.locations[static_cast<int>(dir::ListKind::Rsa)];
    hSlot = b->hSlot;
    list.aid = loc.aid;
    list.path = loc.path;
    return true;
  }
  return false;
}

// The collections' side: certificate, data and 3DES entries become objects of
// the collection, security entries PIN objects, RSA entries private keys.
class ObjectsSide final : public dir::IDirectoryObjects {
 public:
  uint32_t LoadEntry(dir::ListKind kind, const dir::TypedEntry& entry, uint32_t serializerId) override {
    if (kind == dir::ListKind::Security) {
      const auto* se = std::get_if<dir::SecEntry>(&entry);
      sec::SecurityLoadContext ctx;
      if (se == nullptr || !SecurityContext(serializerId, true, ctx)) return 0;
      return sec::LoadSecurityEntry(*se, ctx);
    }
    if (kind == dir::ListKind::Rsa) {
      const auto* re = std::get_if<dir::RsaEntry>(&entry);
      DWORD hSlot = 0;
      KeyListPlace list;
      if (re == nullptr || !KeyContext(serializerId, hSlot, list)) return 0;
      return LoadKeyEntry(*re, hSlot, serializerId, list);
    }
    if (kind != dir::ListKind::Cert && kind != dir::ListKind::Data && kind != dir::ListKind::Des3) return 0;
    const auto* fe = std::get_if<dir::FileEntry>(&entry);
    if (fe == nullptr) return 0;
    DWORD hSlot = 0;
    {
      std::lock_guard<std::mutex> l(S().mu);  // the table: the serializer's slot
      for (const auto& b : S().bound)
        if (b->serializer && b->serializer->Id() == serializerId) hSlot = b->hSlot;
    }
    if (hSlot == 0) return 0;
    dir::AttributeList attrs;
    if (!fe->attributes.empty() && dir::DecodeAttributesV2(fe->attributes, attrs) != dir::AttrResult::Ok) {
      Trace(4, "\tdirectory entry with unreadable attributes kept as read\n");
      return 0;
    }
    std::shared_ptr<obj::CObj> o;
    if (kind == dir::ListKind::Cert)
      o = std::make_shared<obj::CCrtX509>();
    else if (kind == dir::ListKind::Data)
      o = std::make_shared<obj::CDataObj>();
    else
      o = std::make_shared<obj::CDes3Key>();
    o->m_hS = hSlot;
    o->m_bToken = TRUE;
    {
      Hold<PlainLock> f(o->m_fields);  // the new object's fields
      o->m_dwSerializer = serializerId;
      if (fe->aid) o->m_AID = *fe->aid;
      if (fe->path) o->m_path = *fe->path;
      o->m_ID = fe->id;
      for (const auto& [k, v] : attrs) o->m_attrs.Append(k, v);
      o->m_dwState = obj::STATE_ON_CARD;
      o->m_bUsage = fe->usage;
    }
    if (auto* d = dynamic_cast<obj::CDataObj*>(o.get())) {
      Hold<PlainLock> f(d->m_fields);  // the new data object's fields
      d->m_bTipologia = fe->usage;
      if (const Bytes* label = d->m_attrs.Get(obj::kKeyLabel)) d->m_label = *label;
    }
    if (obj::AddObj(o) != 0) return 0;
    std::lock_guard<std::mutex> l(S().mu);  // the table: the new entry key
    const uint32_t key = S().nextKey++;
    S().loaded[key] = LoadedObject{o, serializerId, kind, *fe, {}, {}};
    return key;
  }

  // Certificate and data entries become objects at their 1-based position;
  // security entries become PIN objects, RSA entries private keys.
  uint32_t LoadEntryV1(BYTE section, DWORD index, std::span<const BYTE> entry, uint32_t serializerId) override {
    if (section == dir::kSecSecurity) {
      sec::SecurityLoadContext ctx;
      if (!SecurityContext(serializerId, false, ctx)) return 0;
      return sec::LoadSecurityEntryV1(index, entry, ctx);
    }
    if (section == dir::kSecRsa) {
      const DWORD hSlot = SlotOfSerializer(serializerId);
      return hSlot == 0 ? 0 : LoadKeyEntryV1(index, entry, hSlot, serializerId);
    }
    if (section != dir::kSecCert && section != dir::kSecData) return 0;
    if (index == 0 || index > 0xFF) return 0;  // an object keeps its position in one octet
    const bool cert = section == dir::kSecCert;
    const DWORD hSlot = SlotOfSerializer(serializerId);
    if (hSlot == 0) return 0;
    const auto fe = cert ? dir::DecodeCertEntryV1(entry) : dir::DecodeDataEntryV1(entry);
    if (!fe) {
      Trace(4, "\tversion-1 entry %u of section 0x%02x not loaded\n", static_cast<unsigned>(index),
            static_cast<unsigned>(section));
      return 0;
    }
    std::shared_ptr<obj::CObj> o;
    if (cert)
      o = std::make_shared<obj::CCrtX509>();
    else
      o = std::make_shared<obj::CDataObj>();
    o->m_hS = hSlot;
    o->m_bToken = TRUE;
    {
      Hold<PlainLock> f(o->m_fields);  // the new object's fields
      o->m_dwSerializer = serializerId;
      o->m_bV1Index = static_cast<BYTE>(index);
      if (fe->aid) o->m_AID = *fe->aid;
      if (fe->path) o->m_path = *fe->path;
      o->m_ID = fe->id;
      for (const auto& [k, v] : fe->attributes) o->m_attrs.Append(k, v);
      o->m_dwState = cert ? static_cast<DWORD>(fe->state) : static_cast<DWORD>(obj::STATE_ON_CARD);
      o->m_bUsage = fe->usage;
    }
    if (auto* d = dynamic_cast<obj::CDataObj*>(o.get())) {
      Hold<PlainLock> f(d->m_fields);  // the new data object's fields
      d->m_bTipologia = fe->usage;
      if (fe->label)
        d->m_label = *fe->label;
      else if (const Bytes* label = d->m_attrs.Get(obj::kKeyLabel))
        d->m_label = *label;
      if (fe->securityLabel) d->m_securityLabel.assign(fe->securityLabel->begin(), fe->securityLabel->end());
    }
    if (obj::AddObj(o) != 0) return 0;
    std::lock_guard<std::mutex> l(S().mu);  // the table: the new entry key
    const uint32_t key = S().nextKey++;
    LoadedObject lo{o, serializerId, cert ? dir::ListKind::Cert : dir::ListKind::Data, {}, {}, {}};
    lo.v1Element.assign(entry.begin(), entry.end());
    lo.v1 = *fe;
    S().loaded[key] = std::move(lo);
    return key;
  }

  // Certificates created in this process on a version-1 card take a place in
  // the certificate section before the directory is written.
  void BeforeSaveV1(uint32_t serializerId) override {
    const DWORD hSlot = SlotOfSerializer(serializerId);
    if (hSlot == 0) return;
    for (const auto& [handle, o] : obj::Objs().Snapshot()) {
      if (o->Type() != obj::TYPE_CERTIFICATE || o->m_hS != hSlot || !o->m_bToken) continue;
      {
        Hold<PlainLock> f(o->m_fields);  // the object's place, read
        if (o->m_dwSerializer != serializerId || o->m_bV1Index != 0 || o->m_dwState != obj::STATE_ON_CARD)
          continue;
      }
      if (const long r = SaveCertEntryV1(serializerId, *o); r != 0)
        Trace(4, "\tthe new certificate has no entry in the directory 0x%08x\n", static_cast<unsigned>(r));
    }
    std::shared_ptr<dir::CSerializeGDO> serializer;
    {
      std::lock_guard<std::mutex> l(S().mu);  // the table: the serializer
      for (const auto& b : S().bound)
        if (b->serializer && b->serializer->Id() == serializerId) serializer = b->serializer;
    }
    if (serializer) SaveKeyEntriesV1(*serializer, hSlot);
  }

  void Snapshot(dir::ListKind kind, uint32_t serializerId, std::vector<dir::SavedObject>& out) override {
    if (kind == dir::ListKind::Security) {
      if (const DWORD hSlot = SlotOfSerializer(serializerId)) sec::SnapshotSecurity(serializerId, hSlot, out);
      return;
    }
    if (kind == dir::ListKind::Rsa) {
      DWORD hSlot = 0;
      KeyListPlace list;
      if (KeyContext(serializerId, hSlot, list)) SnapshotKeys(serializerId, hSlot, list, out);
      return;
    }
    if (kind != dir::ListKind::Cert && kind != dir::ListKind::Data && kind != dir::ListKind::Des3) return;
    DWORD hSlot = 0;
    std::map<obj::CObj*, std::pair<uint32_t, dir::FileEntry>> known;
    {
      std::lock_guard<std::mutex> l(S().mu);  // the table: this directory's objects
      for (const auto& b : S().bound)
        if (b->serializer && b->serializer->Id() == serializerId) hSlot = b->hSlot;
      for (const auto& [key, lo] : S().loaded)
        if (lo.serializer == serializerId && lo.kind == kind)
          if (auto p = lo.object.lock()) known[p.get()] = {key, lo.entry};
    }
    const obj::ObjType type = TypeOf(kind);
    for (const auto& [handle, o] : obj::Objs().Snapshot()) {
      if (o->Type() != type || o->m_hS != hSlot || !o->m_bToken) continue;
      dir::SavedObject s;
      dir::FileEntry e;
      {
        Hold<PlainLock> f(o->m_fields);  // the object's fields, copied
        if (o->m_dwSerializer != serializerId && o->m_dwSerializer != 0) continue;
        if (o->m_dwState == obj::STATE_DESTROYED) continue;
        auto it = known.find(o.get());
        if (it != known.end()) {
          s.key = it->second.first;
          e = it->second.second;
        } else {
          s.createdHere = true;
        }
        if (!e.aid || *e.aid != o->m_AID) e.aid = o->m_AID.empty() ? std::nullopt : std::optional<Bytes>(o->m_AID);
        if (!e.path || *e.path != o->m_path)
          e.path = o->m_path.empty() ? std::nullopt : std::optional<Bytes>(o->m_path);
        e.id = o->m_ID;
        const auto* d = dynamic_cast<const obj::CDataObj*>(o.get());
        e.usage = d ? d->m_bTipologia : o->m_bUsage;
        dir::AttributeList attrs;
        for (const auto& a : o->m_attrs) attrs.emplace_back(a.key, a.value);
        // Attributes as read stay in the form they were read in.
        dir::AttributeList before;
        if (s.createdHere || e.attributes.empty() != attrs.empty() ||
            dir::DecodeAttributesV2(e.attributes, before) != dir::AttrResult::Ok || before != attrs)
          e.attributes = attrs.empty() ? Bytes{} : dir::EncodeAttributesV2(attrs);
      }
      if (s.createdHere) {
        std::lock_guard<std::mutex> l(S().mu);  // the table: a key for a new object
        s.key = S().nextKey++;
        S().loaded[s.key] = LoadedObject{o, serializerId, kind, e, {}, {}};
      }
      s.entry = e;
      out.push_back(std::move(s));
    }
  }
};

ObjectsSide& Objects() {
  static vexa::NoDestructor<ObjectsSide> o;  // library storage: an unload frees it
  return *o;
}

// Forgets the directories of the slot for aid (every one when aid is null).
std::vector<std::shared_ptr<Bound>> TakeBound(DWORD hSlot, const Bytes* aid, CToken* token) {
  std::vector<std::shared_ptr<Bound>> out;
  std::lock_guard<std::mutex> l(S().mu);  // the table: the slot's directories
  std::erase_if(S().bound, [&](const std::shared_ptr<Bound>& b) {
    const bool match = b->hSlot == hSlot && (aid == nullptr || b->aid == *aid) &&
                       (token == nullptr || b->card->Token() == token);
    if (match) out.push_back(b);
    return match;
  });
  for (const auto& b : out)
    std::erase_if(S().loaded, [&](const auto& e) { return e.second.serializer == b->serializer->Id(); });
  return out;
}

void Reregister(DWORD hSlot) {
  std::vector<std::shared_ptr<dir::CSerializeGDO>> keep;
  {
    std::lock_guard<std::mutex> l(S().mu);  // the table: the slot's serializers
    for (const auto& b : S().bound)
      if (b->hSlot == hSlot) keep.push_back(b->serializer);
  }
  auto& reg = dir::DirectoryRegistry::Instance();
  reg.RemoveSlot(static_cast<long>(hSlot));
  reg.RegisterSlot(static_cast<long>(hSlot));
  for (auto& s : keep) reg.Add(static_cast<long>(hSlot), std::move(s));
}

// A serializer with its card side: a save still running when the token
// closes (a box up on a client's thread) keeps both alive after the table
// dropped them.
struct SerializerWithCard {
  SerializerWithCard(std::shared_ptr<TokenCard> c, long hSlot, std::span<const BYTE> aid, std::span<const BYTE> path)
      : card(std::move(c)),
        serializer(hSlot, aid, path, *card, Objects(), dir::DefaultPrompter(), dir::ConfiguredSerializerOptions()) {}
  std::shared_ptr<TokenCard> card;
  dir::CSerializeGDO serializer;
};

long OnRecord(CToken& token, CToken::AppRecord& rec) {
  const DWORD hSlot = token.SlotHandle();
  auto b = std::make_shared<Bound>();
  b->hSlot = hSlot;
  b->aid = rec.aid;
  b->card = std::make_shared<TokenCard>(&token, hSlot);
  b->card->SetCompressed(rec.compressed);
  b->card->SetLoadedUID(token.KnownUID());
  auto held = std::make_shared<SerializerWithCard>(b->card, static_cast<long>(hSlot), rec.aid, rec.path);
  b->serializer = std::shared_ptr<dir::CSerializeGDO>(held, &held->serializer);
  // A reload: the slot's objects are kept aside, the directory read again, and
  // every object that is still there takes its old handle back.
  obj::BackupMap backup;
  obj::BackupAllObjs(backup, hSlot);
  obj::RemoveAllObjs(hSlot);
  sec::SecBackupMap pins;
  sec::BackupAllSecurityObjs(pins, hSlot);
  sec::RemoveAllSecurityObjs(hSlot);
  keys::PrivBackupMap keyBackup;
  keys::BackupAllPrivObjs(keyBackup, hSlot);
  keys::RemoveAllPrivObjs(hSlot);
  const auto old = TakeBound(hSlot, &rec.aid, nullptr);
  {
    std::lock_guard<std::mutex> l(S().mu);  // the table: the new directory
    S().bound.push_back(b);
  }
  const int32_t rc = b->serializer->Load(rec.bytes, b->results);
  if (rc != 0) {
    Trace(4, "\tthe card directory could not be loaded 0x%08x\n", static_cast<unsigned>(rc));
    for (const auto& n : TakeBound(hSlot, &rec.aid, nullptr)) {
      sec::ForgetSecurityEntries(n->serializer->Id());
      ForgetKeyEntries(n->serializer->Id());
    }
    obj::RemoveAllObjs(hSlot);
    sec::PutBackSecurityObjs(pins, hSlot);
    keys::RemoveAllPrivObjs(hSlot);
    keys::RestorePrivObjs(keyBackup, hSlot, true);
    {
      std::lock_guard<std::mutex> l(S().mu);  // the table: the old directories back
      for (const auto& o : old) S().bound.push_back(o);
    }
    {
      TokenWorkScope held(token);  // this thread holds the slot's lock
      obj::RestoreObjs(backup, hSlot, true);
    }
    return rc;
  }
  {
    TokenWorkScope held(token);  // this thread holds the slot's lock
    obj::RestoreObjs(backup, hSlot, true);
  }
  sec::RestoreSecurityObjs(pins, hSlot);
  keys::RestorePrivObjs(keyBackup, hSlot, true);
  for (const auto& o : old) {
    sec::ForgetSecurityEntries(o->serializer->Id());
    ForgetKeyEntries(o->serializer->Id());
    o->card->Detach();
  }
  Reregister(hSlot);
  return 0;
}

}  // namespace

void Install() {
  // Lambdas, not function pointers: the hooks' function types stay unexported.
  CToken::SetDirectoryHook([](CToken& t, CToken::AppRecord& r) -> long { return OnRecord(t, r); });
  CToken::SetCloseHook([](CToken& t, bool removed) { CloseDirectories(t, removed); });
  InstallObjectBackend();
  // A version-1 PIN's changed entry goes into its directory's security section.
  sec::SetSecEntryV1Saver([](DWORD serializer, DWORD index, std::span<const BYTE> entry) -> long {
    std::shared_ptr<dir::CSerializeGDO> s;
    {
      std::lock_guard<std::mutex> l(S().mu);  // the table: looked up
      for (const auto& b : S().bound)
        if (b->serializer && b->serializer->Id() == serializer) s = b->serializer;
    }
    if (!s) return CObjDefs::ERR_NO_OBJ_FOUND;
    return s->SaveSecurityObj(index, entry);
  });
}

void Uninstall() {
  CToken::SetDirectoryHook({});
  CToken::SetCloseHook({});
  UninstallObjectBackend();
  sec::SetSecEntryV1Saver({});
}

void CloseDirectories(CToken& token, bool removed) {
  const DWORD hSlot = token.SlotHandle();
  std::vector<std::shared_ptr<Bound>> all;
  {
    std::lock_guard<std::mutex> l(S().mu);  // the table: the token's directories
    for (const auto& b : S().bound)
      if (b->hSlot == hSlot && b->card->Token() == &token) all.push_back(b);
  }
  if (all.empty()) return;
  // Saved while still in the table: the save asks for the objects of the slot.
  for (const auto& b : all) {
    if (b->serializer->IsModified() || b->serializer->IsVersion2()) {
      t_closing = b->card.get();
      const int32_t rc = b->serializer->Save(!removed);
      t_closing = nullptr;
      if (rc != 0) Trace(4, "\tthe card directory was not written at close 0x%08x\n", static_cast<unsigned>(rc));
    }
  }
  for (const auto& b : TakeBound(hSlot, nullptr, &token)) {
    sec::ForgetSecurityEntries(b->serializer->Id());
    ForgetKeyEntries(b->serializer->Id());
    b->card->Detach();
  }
  obj::RemoveAllObjs(hSlot);
  keys::RemoveAllPrivObjs(hSlot);
  sec::RemoveAllSecurityObjs(hSlot);
  Reregister(hSlot);
}

namespace {
void Facts(const Bound& b, DirectoryFacts& out) {
  out.serializer = b.serializer->Id();
  out.version2 = b.serializer->IsVersion2();
  const auto& c = b.results.locations[static_cast<int>(dir::ListKind::Cert)];
  const auto& d = b.results.locations[static_cast<int>(dir::ListKind::Data)];
  out.certAid = c.aid;
  out.certPath = c.path;
  out.dataAid = d.aid;
  out.dataPath = d.path;
  const auto& k = b.results.locations[static_cast<int>(dir::ListKind::Rsa)];
  out.rsaAid = k.aid;
  out.rsaPath = k.path;
}
}  // namespace

bool FindDirectory(DWORD hSlot, std::span<const BYTE> aid, DirectoryFacts& out) {
  std::lock_guard<std::mutex> l(S().mu);  // the table: looked up
  for (const auto& b : S().bound)
    if (b->hSlot == hSlot && (aid.empty() || Bytes(aid.begin(), aid.end()) == b->aid)) {
      Facts(*b, out);
      return true;
    }
  return false;
}

bool FindDirectoryById(DWORD serializer, DirectoryFacts& out) {
  std::lock_guard<std::mutex> l(S().mu);  // the table: looked up
  for (const auto& b : S().bound)
    if (b->serializer->Id() == serializer) {
      Facts(*b, out);
      return true;
    }
  return false;
}

bool MarkModified(DWORD serializer) {
  std::shared_ptr<dir::CSerializeGDO> s;
  {
    std::lock_guard<std::mutex> l(S().mu);  // the table: looked up
    for (const auto& b : S().bound)
      if (b->serializer->Id() == serializer) s = b->serializer;
  }
  if (!s) return false;
  s->SetModified(true);
  return true;
}

namespace {

std::shared_ptr<Bound> BoundOf(DWORD serializer) {
  std::lock_guard<std::mutex> l(S().mu);  // the table: looked up
  for (const auto& b : S().bound)
    if (b->serializer->Id() == serializer) return b;
  return nullptr;
}

// The record of an object loaded from (or written into) a version-1 section.
struct V1Record {
  uint32_t key = 0;
  Bytes element;
  std::optional<dir::FileEntryV1> entry;
};
V1Record RecordOf(uint32_t serializer, const obj::CObj& o) {
  std::lock_guard<std::mutex> l(S().mu);  // the table: looked up
  for (const auto& [key, lo] : S().loaded) {
    if (lo.serializer != serializer || !lo.v1) continue;
    if (auto p = lo.object.lock(); p.get() == &o) return V1Record{key, lo.v1Element, lo.v1};
  }
  return {};
}
void Remember(uint32_t serializer, const obj::CObj& o, dir::ListKind kind, uint32_t key, Bytes element,
              dir::FileEntryV1 entry) {
  std::shared_ptr<obj::CObj> p;
  if (key == 0) {
    // A new object: the collection's pointer to it (it may not be there yet).
    for (const auto& [h, c] : obj::Objs().Snapshot())
      if (c.get() == &o) p = c;
    if (!p) return;
  }
  std::lock_guard<std::mutex> l(S().mu);  // the table: the object's record
  if (key == 0) {
    key = S().nextKey++;
    S().loaded[key] = LoadedObject{p, serializer, kind, {}, {}, {}};
  }
  auto it = S().loaded.find(key);
  if (it == S().loaded.end()) return;
  it->second.v1Element = std::move(element);
  it->second.v1 = std::move(entry);
}

// Keeps the field's form as read when its value did not change.
void KeepOrSet(std::optional<Bytes>& field, const Bytes& now) {
  if (field && *field == now) return;
  field = now.empty() ? std::nullopt : std::optional<Bytes>(now);
}

// What every object kind shares in an entry.
template <class T>
void CommonFields(const T& x, dir::FileEntryV1& e, BYTE& index) REQUIRES(x.m_fields) {
  index = x.m_bV1Index;
  e.id = x.m_ID;
  KeepOrSet(e.path, x.m_path);
  KeepOrSet(e.aid, x.m_AID);
  e.attributes.clear();
  for (const auto& a : x.m_attrs) e.attributes.emplace_back(a.key, a.value);
}

// The entry of o as it stands now, starting from the entry as read so that
// what did not change keeps its form. Takes the object's field lock.
dir::FileEntryV1 EntryNow(const obj::CObj& o, const std::optional<dir::FileEntryV1>& before, bool data,
                          BYTE& index) {
  dir::FileEntryV1 e = before.value_or(dir::FileEntryV1{});
  if (const auto* d = data ? dynamic_cast<const obj::CDataObj*>(&o) : nullptr) {
    Hold<PlainLock> f(d->m_fields);  // the data object's fields, copied
    CommonFields(*d, e, index);
    e.usage = d->m_bTipologia;
    KeepOrSet(e.label, d->m_label);
    KeepOrSet(e.securityLabel, Bytes(d->m_securityLabel.begin(), d->m_securityLabel.end()));
    return e;
  }
  Hold<PlainLock> f(o.m_fields);  // the object's fields, copied
  CommonFields(o, e, index);
  e.usage = o.m_bUsage;
  if (!data) e.state = static_cast<BYTE>(o.m_dwState);
  return e;
}

// The first position of the certificate section free for a new certificate:
// its entry holds no certificate and no object of this process has put one
// there. 0 when none.
DWORD FreeCertPosition(const Bound& b, const obj::CObj& self) {
  const auto entries = b.serializer->SectionEntriesV1(dir::kSecCert);
  std::vector<bool> taken(entries.size() + 1, false);
  for (const auto& [h, c] : obj::Objs().Snapshot()) {
    if (c.get() == &self || c->Type() != obj::TYPE_CERTIFICATE || c->m_hS != b.hSlot) continue;
    Hold<PlainLock> f(c->m_fields);  // the object's place and state, read
    if (c->m_dwSerializer == b.serializer->Id() && c->m_dwState == obj::STATE_ON_CARD &&
        c->m_bV1Index < taken.size())
      taken[c->m_bV1Index] = true;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Only an entry that says it holds no file (new or destroyed) is free; one
    // that cannot be read stays as it is.
    const auto state = dir::EntryStateV1(entries[i]);
    const bool free = state == BYTE{obj::STATE_NEW} || state == BYTE{obj::STATE_DESTROYED};
    if (free && !taken[i + 1]) return static_cast<DWORD>(i + 1);
  }
  return 0;
}

// Takes the placeholder objects of a position out of the collection.
void DropPlaceholders(const Bound& b, DWORD index, const obj::CObj& self) {
  std::vector<DWORD> gone;
  for (const auto& [h, c] : obj::Objs().Snapshot()) {
    if (c.get() == &self || c->Type() != obj::TYPE_CERTIFICATE || c->m_hS != b.hSlot) continue;
    Hold<PlainLock> f(c->m_fields);  // the object's place, read
    if (c->m_dwSerializer == b.serializer->Id() && c->m_bV1Index == index) gone.push_back(h);
  }
  for (const DWORD h : gone) {
    const auto c = obj::RemoveObj(h);
    if (!c) continue;
    std::lock_guard<std::mutex> l(S().mu);  // the table: its record
    std::erase_if(S().loaded, [&](const auto& e) { return e.second.object.lock() == c; });
  }
}

}  // namespace

long SaveCertEntryV1(DWORD serializer, const obj::CObj& o) {
  const auto b = BoundOf(serializer);
  if (!b) return CObjDefs::ERR_NO_OBJ_FOUND;
  const V1Record rec = RecordOf(serializer, o);
  BYTE index = 0;
  const dir::FileEntryV1 e = EntryNow(o, rec.entry, false, index);
  const Bytes element = rec.entry && *rec.entry == e ? rec.element : dir::EncodeCertEntryV1(e);
  DWORD at = index;
  if (at == 0) {
    // A certificate made in this process: a free position, else a new one.
    at = FreeCertPosition(*b, o);
    if (at != 0) {
      DropPlaceholders(*b, at, o);
      if (const int32_t r = b->serializer->SaveX509Obj(at, element); r != 0) return r;
    } else {
      if (b->serializer->SectionEntriesV1(dir::kSecCert).size() >= 0xFF) return CObjDefs::ERR_SERIALIZE;
      if (const int32_t r = b->serializer->AppendX509Obj(element, at); r != 0) return r;
    }
    // The object is not const: it is the caller's, handed over for its entry.
    auto& self = const_cast<obj::CObj&>(o);
    Hold<PlainLock> f(self.m_fields);  // the object's place
    self.m_bV1Index = static_cast<BYTE>(at);
  } else if (const int32_t r = b->serializer->SaveX509Obj(at, element); r != 0) {
    return r;
  }
  Remember(serializer, o, dir::ListKind::Cert, rec.key, element, e);
  return 0;
}

long SaveDataEntryV1(DWORD serializer, const obj::CObj& o) {
  const auto b = BoundOf(serializer);
  if (!b) return CObjDefs::ERR_NO_OBJ_FOUND;
  const V1Record rec = RecordOf(serializer, o);
  BYTE index = 0;
  const dir::FileEntryV1 e = EntryNow(o, rec.entry, true, index);
  const Bytes element = rec.entry && *rec.entry == e ? rec.element : dir::EncodeDataEntryV1(e);
  // Found by the identification it was read with.
  const Bytes key = dir::DataEntryKey(rec.entry ? rec.element : element);
  if (const int32_t r = b->serializer->SaveDataObj(key, element); r != 0) return r;
  Remember(serializer, o, dir::ListKind::Data, rec.key, element, e);
  return 0;
}

long DeleteDataEntryV1(DWORD serializer, const obj::CObj& o) {
  const auto b = BoundOf(serializer);
  if (!b) return CObjDefs::ERR_NO_OBJ_FOUND;
  const V1Record rec = RecordOf(serializer, o);
  BYTE index = 0;
  const Bytes element = rec.entry ? rec.element : dir::EncodeDataEntryV1(EntryNow(o, rec.entry, true, index));
  const int32_t r = b->serializer->DeleteDataObj(dir::DataEntryKey(element));
  if (r != 0 && r != CObjDefs::ERR_NO_OBJ_FOUND) return r;  // no entry: nothing to remove
  if (rec.key != 0) {
    std::lock_guard<std::mutex> l(S().mu);  // the table: its record
    S().loaded.erase(rec.key);
  }
  return 0;
}

long SaveTokenInfoSection(DWORD serializer) {
  const auto b = BoundOf(serializer);
  if (!b) return CObjDefs::ERR_NO_OBJ_FOUND;
  if (b->serializer->IsVersion2()) {
    b->serializer->SetModified(true);
    return 0;
  }
  const Bytes section = b->card->BuildTokenInfoSection();
  if (section.empty()) {
    b->serializer->SetModified(true);
    return 0;
  }
  return b->serializer->SaveTokenInfo(section);
}

std::size_t LoadedCount(DWORD hSlot) {
  std::lock_guard<std::mutex> l(S().mu);  // the table: counted
  std::size_t n = 0;
  for (const auto& b : S().bound) n += b->hSlot == hSlot ? 1 : 0;
  return n;
}

}  // namespace vexa::kernel::binding

// ---- what the slot queries and the 3DES keys read of a loaded directory ----
namespace vexa::kernel::binding {
namespace {

// The serializer and list locations of a directory, taken under the table lock.
struct Found {
  std::shared_ptr<dir::CSerializeGDO> serializer;
  dir::LoadResults results;
};

bool FindBound(const std::function<bool(const Bound&)>& match, Found& out) {
  std::lock_guard<std::mutex> l(S().mu);  // the table: looked up
  for (const auto& b : S().bound)
    if (b->serializer && match(*b)) {
      out.serializer = b->serializer;
      out.results = b->results;
      return true;
    }
  return false;
}

// Version 1: the PIN and key entries of the security and RSA sections (items
// looked up by key inside each entry; entries without the required items are
// left out).
void SummariseV1(const dir::CSerializeGDO& s, DirectorySummary& out) {
  auto item = [](const Bytes& entry, BYTE key) { return dir::FindItem(entry, key, 2); };
  for (const Bytes& e : s.SectionEntriesV1(dir::kSecSecurity)) {
    const auto id = item(e, 0x36), maxLen = item(e, 0x38), label = item(e, 0x39), aid = item(e, 0x41);
    if (!id || id->size() != 1 || !maxLen || maxLen->size() != 1 || !label) continue;
    out.pins.push_back(DirectorySummary::Pin{Bytes(label->begin(), label->end()),
                                             aid ? Bytes(aid->begin(), aid->end()) : Bytes{}, (*id)[0], (*maxLen)[0]});
  }
  for (const Bytes& e : s.SectionEntriesV1(dir::kSecRsa)) {
    const auto size = item(e, 0x3A), type = item(e, 0x3E);
    if (!size || size->empty() || size->size() > 4 || !type || type->size() != 1) continue;
    DWORD bits = 0;
    for (const BYTE b : *size) bits = (bits << 8) | b;
    out.keys.push_back(DirectorySummary::Key{bits, (*type)[0]});
  }
}

// Reads the entries the directory keeps as read from its last encoding (no
// card access: the encoding is the one loaded or last written).
bool Summarise(const Found& f, DirectorySummary& out, bool entries) {
  out = DirectorySummary{};
  out.serializer = f.serializer->Id();
  out.version2 = f.serializer->IsVersion2();
  const auto& des3 = f.results.locations[static_cast<int>(dir::ListKind::Des3)];
  out.des3Aid = des3.aid;
  out.des3Path = des3.path;
  if (!out.version2) {
    if (entries) SummariseV1(*f.serializer, out);
    return true;
  }
  // The token's label: at most 32 octets, as the load gives it.
  out.label = f.serializer->Label();
  if (out.label.size() > 32) out.label.resize(32);
  if (!entries) return true;
  dir::DirectoryV2 d;
  if (dir::DecodeV2(f.serializer->LastEncoding(), d) != dir::DecodeResult::Ok) return true;
  // As the loader does: a second secure-authentication entry ends the PINs.
  bool secAuthSeen = false;
  for (const auto& e : d.List(dir::ListKind::Security).entries) {
    const auto s = dir::DecodeSecEntry(e.element);
    if (!s) continue;
    if (s->secAuth) {
      if (secAuthSeen) break;
      secAuthSeen = true;
    }
    out.pins.push_back(DirectorySummary::Pin{s->label, s->aid.value_or(Bytes{}), s->id, s->maxLen});
  }
  for (const auto& e : d.List(dir::ListKind::Rsa).entries) {
    const auto k = dir::DecodeRsaEntry(e.element);
    if (k) out.keys.push_back(DirectorySummary::Key{k->keySize, k->keyType});
  }
  return true;
}

}  // namespace

bool SummariseDirectory(DWORD hSlot, std::span<const BYTE> aid, DirectorySummary& out, bool entries) {
  Found f;
  const Bytes want(aid.begin(), aid.end());
  if (!FindBound([&](const Bound& b) { return b.hSlot == hSlot && (want.empty() || b.aid == want); }, f))
    return false;
  return Summarise(f, out, entries);
}

bool SummariseDirectoryById(DWORD serializer, DirectorySummary& out, bool entries) {
  Found f;
  if (!FindBound([&](const Bound& b) { return b.serializer->Id() == serializer; }, f)) return false;
  return Summarise(f, out, entries);
}

bool SetDirectoryLabel(DWORD hSlot, std::span<const BYTE> label) {
  Found f;
  if (!FindBound([&](const Bound& b) { return b.hSlot == hSlot; }, f)) return false;
  return f.serializer->SetLabel(label);
}

}  // namespace vexa::kernel::binding
