#include "binding/directory_binding.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "directory/attributes.h"
#include "directory/serializer.h"
#include "kernel_locks.h"
#include "objects/objs_store.h"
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
using Bytes = std::vector<BYTE>;

class TokenCard;
// The directory being saved by a token's close on this thread: the closing
// thread already holds the slot's lock (the slot may be out of the table).
thread_local const TokenCard* t_closing = nullptr;

// The token's side of one directory. The token pointer is cleared when the
// token closes; a save after that finds no token.
class TokenCard final : public dir::IDirectoryCard {
 public:
  TokenCard(CToken* token, DWORD hSlot) : m_token(token), m_hSlot(hSlot) {}

  // The token lock is taken in one call and released in another (the
  // directory layer's interface), which the lock analysis cannot follow.
  bool LockToken() override NO_THREAD_SAFETY_ANALYSIS {
    if (t_closing == this) return m_token.load() != nullptr;
    std::shared_ptr<CSlot> slot = FindSlot(m_hSlot);
    if (!slot) return false;
    slot->Lock().lock();
    m_slot = std::move(slot);  // written only by the lock's holder
    if (m_token.load() == nullptr) {
      m_slot->Lock().unlock();
      return false;
    }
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
    if (m_slot) m_slot->Lock().unlock();
  }
  bool IsTokenPresent() override {
    CToken* t = m_token.load();
    return t != nullptr && t->IsConnected();
  }
  int32_t GetUID(std::vector<BYTE>& uid) override {
    CToken* t = m_token.load();
    if (t == nullptr) return ToKernelStatus(SCARD_E_NO_SMARTCARD);
    return static_cast<int32_t>(t->GetUID(uid));
  }
  int32_t WriteDirectory(const dir::DirectoryWrite& w) override {
    CToken* t = m_token.load();
    if (t == nullptr) return ToKernelStatus(SCARD_E_NO_SMARTCARD);
    return static_cast<int32_t>(t->SaveGDO(w.aid, w.path, w.encoding));
  }
  int32_t RestoreDirectory(const dir::DirectoryWrite& w, std::span<const BYTE> uid) override {
    CToken* t = m_token.load();
    if (t == nullptr) return ToKernelStatus(SCARD_E_NO_SMARTCARD);
    return static_cast<int32_t>(t->RestoreGDO(w.aid, w.path, w.encoding, uid));
  }
  std::vector<BYTE> BuildTokenInfoSection() override { return m_tokenInfo; }
  void TakeTokenInfoSection(std::span<const BYTE> section) override {
    m_tokenInfo.assign(section.begin(), section.end());
  }

  CToken* Token() const { return m_token.load(); }
  void Detach() { m_token.store(nullptr); }

 private:
  std::atomic<CToken*> m_token;
  const DWORD m_hSlot;
  std::shared_ptr<CSlot> m_slot;  // the slot whose lock LockToken took
  std::vector<BYTE> m_tokenInfo;  // version 1: the token-information section as read
};

// A loaded directory.
struct Bound {
  std::shared_ptr<dir::CSerializeGDO> serializer;
  std::unique_ptr<TokenCard> card;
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

// The collections' side: certificate, data and 3DES entries become objects of
// the collection; security and RSA entries are kept as read.
class ObjectsSide final : public dir::IDirectoryObjects {
 public:
  uint32_t LoadEntry(dir::ListKind kind, const dir::TypedEntry& entry, uint32_t serializerId) override {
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
      for (const auto& [k, v] : attrs) o->m_attrs.Set(k, v);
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
    S().loaded[key] = LoadedObject{o, serializerId, kind, *fe};
    return key;
  }

  uint32_t LoadEntryV1(BYTE, DWORD, std::span<const BYTE>, uint32_t) override { return 0; }

  void Snapshot(dir::ListKind kind, uint32_t serializerId, std::vector<dir::SavedObject>& out) override {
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
        S().loaded[s.key] = LoadedObject{o, serializerId, kind, e};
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

long OnRecord(CToken& token, CToken::AppRecord& rec) {
  const DWORD hSlot = token.SlotHandle();
  auto b = std::make_shared<Bound>();
  b->hSlot = hSlot;
  b->aid = rec.aid;
  b->card = std::make_unique<TokenCard>(&token, hSlot);
  b->serializer = std::make_shared<dir::CSerializeGDO>(static_cast<long>(hSlot), rec.aid, rec.path, *b->card,
                                                       Objects(), dir::DefaultPrompter(),
                                                       dir::ConfiguredSerializerOptions());
  // A reload: the slot's objects are kept aside, the directory read again, and
  // every object that is still there takes its old handle back.
  obj::BackupMap backup;
  obj::BackupAllObjs(backup, hSlot);
  obj::RemoveAllObjs(hSlot);
  const auto old = TakeBound(hSlot, &rec.aid, nullptr);
  {
    std::lock_guard<std::mutex> l(S().mu);  // the table: the new directory
    S().bound.push_back(b);
  }
  const int32_t rc = b->serializer->Load(rec.bytes, b->results);
  if (rc != 0) {
    Trace(4, "\tthe card directory could not be loaded 0x%08x\n", static_cast<unsigned>(rc));
    TakeBound(hSlot, &rec.aid, nullptr);
    obj::RemoveAllObjs(hSlot);
    {
      std::lock_guard<std::mutex> l(S().mu);  // the table: the old directories back
      for (const auto& o : old) S().bound.push_back(o);
    }
    obj::RestoreObjs(backup, hSlot, true);
    return rc;
  }
  obj::RestoreObjs(backup, hSlot, true);
  for (const auto& o : old) o->card->Detach();
  Reregister(hSlot);
  return 0;
}

}  // namespace

void Install() {
  // Lambdas, not function pointers: the hooks' function types stay unexported.
  CToken::SetDirectoryHook([](CToken& t, CToken::AppRecord& r) -> long { return OnRecord(t, r); });
  CToken::SetCloseHook([](CToken& t, bool removed) { CloseDirectories(t, removed); });
  InstallObjectBackend();
}

void Uninstall() {
  CToken::SetDirectoryHook({});
  CToken::SetCloseHook({});
  UninstallObjectBackend();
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
  for (const auto& b : TakeBound(hSlot, nullptr, &token)) b->card->Detach();
  obj::RemoveAllObjs(hSlot);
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

std::size_t LoadedCount(DWORD hSlot) {
  std::lock_guard<std::mutex> l(S().mu);  // the table: counted
  std::size_t n = 0;
  for (const auto& b : S().bound) n += b->hSlot == hSlot ? 1 : 0;
  return n;
}

}  // namespace vexa::kernel::binding
