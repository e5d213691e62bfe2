#include "binding/key_binding.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kernel_locks.h"
#include "vexa/kernel/status.h"
#include "keys/key_entries.h"
#include "vexa/platform/no_destructor.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel::binding {
namespace {

namespace dir = vexa::kernel::directory;
namespace keys = vexa::kernel::keys;
using Bytes = std::vector<BYTE>;

// A key made from a directory entry, with the entry as read (version 2) or
// as read or last written (version 1).
struct LoadedKey {
  std::weak_ptr<keys::CPrivateObj> key;
  uint32_t serializer = 0;
  std::optional<dir::RsaEntry> v2;
  Bytes v1;
};

struct KeyTable {
  std::mutex mu;  // guards: the loaded key entries (a leaf)
  std::map<uint32_t, LoadedKey> loaded;
  uint32_t nextKey = 1;
};

KeyTable& T() {
  static vexa::NoDestructor<KeyTable> t;  // library storage: an unload frees it
  return *t;
}

uint32_t Remember(LoadedKey rec) {
  std::lock_guard<std::mutex> l(T().mu);  // the table: a new entry key
  const uint32_t key = T().nextKey++;
  T().loaded[key] = std::move(rec);
  return key;
}

keys::RsaListLocation Location(const KeyListPlace& list) { return keys::RsaListLocation{list.aid, list.path}; }

}  // namespace

uint32_t LoadKeyEntry(const dir::RsaEntry& entry, DWORD hSlot, uint32_t serializerId, const KeyListPlace& list) {
  keys::PrivPtr key = keys::KeyFromEntry(entry, hSlot, serializerId, Location(list));
  if (!key) return 0;
  if (keys::AddPrivObj(key) != 0) return 0;
  return Remember(LoadedKey{key, serializerId, entry, {}});
}

void SnapshotKeys(uint32_t serializerId, DWORD hSlot, const KeyListPlace& list, std::vector<dir::SavedObject>& out) {
  std::map<const keys::CPrivateObj*, std::pair<uint32_t, std::optional<dir::RsaEntry>>> known;
  {
    std::lock_guard<std::mutex> l(T().mu);  // the table: this directory's keys
    for (const auto& [k, rec] : T().loaded)
      if (rec.serializer == serializerId)
        if (auto p = rec.key.lock()) known[p.get()] = {k, rec.v2};
  }
  for (const auto& [handle, key] : keys::KeysToSave(hSlot, serializerId)) {
    (void)handle;
    dir::SavedObject s;
    std::optional<dir::RsaEntry> before;
    if (auto it = known.find(key.get()); it != known.end()) {
      s.key = it->second.first;
      before = it->second.second;
    } else {
      s.createdHere = true;
      s.key = Remember(LoadedKey{key, serializerId, std::nullopt, {}});
    }
    s.entry = keys::EntryFromKey(*key, before, Location(list));
    out.push_back(std::move(s));
  }
}

uint32_t LoadKeyEntryV1(DWORD index, std::span<const BYTE> entry, DWORD hSlot, uint32_t serializerId) {
  keys::PrivPtr key = keys::KeyFromEntryV1(entry, index, hSlot, serializerId);
  if (!key) return 0;
  if (keys::AddPrivObj(key) != 0) return 0;
  return Remember(LoadedKey{key, serializerId, std::nullopt, Bytes(entry.begin(), entry.end())});
}

namespace {

// The first position of the RSA section free for a key made in this process:
// its entry holds no key (new or destroyed) and no key of this process with a
// part on the card stands there. 0 when none.
DWORD FreeKeyPosition(dir::CSerializeGDO& serializer, DWORD hSlot, const keys::CPrivateObj& self) {
  const auto entries = serializer.SectionEntriesV1(dir::kSecRsa);
  std::vector<bool> taken(entries.size() + 1, false);
  for (const auto& [h, k] : keys::PrivObjs().Snapshot()) {
    if (k.get() == &self || k->m_hS != hSlot) continue;
    vexa::kernel::Hold<vexa::kernel::PlainLock> f(k->m_fields);  // the key's place and state, read
    if (k->m_dwSerializer == serializer.Id() && k->m_bV1Index < taken.size() &&
        k->m_dwState != keys::KEY_STATE_NEW && k->m_dwState != keys::KEY_STATE_DESTROYED)
      taken[k->m_bV1Index] = true;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Only an entry that says it holds no key is free; one that cannot be
    // read stays as it is.
    const auto state = dir::EntryStateV1(entries[i]);
    const bool free = state == BYTE{keys::KEY_STATE_NEW} || state == BYTE{keys::KEY_STATE_DESTROYED};
    if (free && !taken[i + 1]) return static_cast<DWORD>(i + 1);
  }
  return 0;
}

// Takes the keys that stood for a free position (new or destroyed) out of the
// collection and the table.
void DropKeyPlaceholders(uint32_t serializerId, DWORD hSlot, DWORD index, const keys::CPrivateObj& self) {
  std::vector<DWORD> gone;
  for (const auto& [h, k] : keys::PrivObjs().Snapshot()) {
    if (k.get() == &self || k->m_hS != hSlot) continue;
    vexa::kernel::Hold<vexa::kernel::PlainLock> f(k->m_fields);  // the key's place, read
    if (k->m_dwSerializer == serializerId && k->m_bV1Index == index) gone.push_back(h);
  }
  for (const DWORD h : gone) {
    const keys::PrivPtr k = keys::RemovePrivObj(h);
    if (!k) continue;
    std::lock_guard<std::mutex> l(T().mu);  // the table: its record
    std::erase_if(T().loaded, [&](const auto& e) { return e.second.key.lock() == k; });
  }
}

// A key made in this process takes a free position of the RSA section, else
// a new one at its end.
void PlaceNewKeyV1(dir::CSerializeGDO& serializer, DWORD hSlot, const keys::PrivPtr& key) {
  const Bytes now = keys::EntryV1FromKey(*key, {});
  DWORD at = FreeKeyPosition(serializer, hSlot, *key);
  int32_t r = 0;
  if (at != 0) {
    DropKeyPlaceholders(serializer.Id(), hSlot, at, *key);
    r = serializer.SaveRsaObj(at, now);
  } else if (serializer.SectionEntriesV1(dir::kSecRsa).size() >= 0xFF) {
    r = CObjDefs::ERR_SERIALIZE;  // a key keeps its position in one octet
  } else {
    r = serializer.AppendRsaObj(now, at);
  }
  if (r != 0) {
    Trace(4, "\tthe new key has no entry in the directory 0x%08x\n", static_cast<unsigned>(r));
    return;
  }
  {
    vexa::kernel::Hold<vexa::kernel::PlainLock> f(key->m_fields);  // the key's place
    key->m_bV1Index = static_cast<BYTE>(at);
  }
  Remember(LoadedKey{key, serializer.Id(), std::nullopt, now});
}

}  // namespace

void SaveKeyEntriesV1(dir::CSerializeGDO& serializer, DWORD hSlot) {
  const uint32_t id = serializer.Id();
  std::map<const keys::CPrivateObj*, uint32_t> known;
  {
    std::lock_guard<std::mutex> l(T().mu);  // the table: this directory's keys
    for (const auto& [k, rec] : T().loaded)
      if (rec.serializer == id)
        if (auto p = rec.key.lock()) known[p.get()] = k;
  }
  // Destroyed keys keep their positions, their entries saying so.
  std::vector<keys::PrivPtr> made;
  for (const auto& [handle, key] : keys::KeysToSave(hSlot, id, true)) {
    (void)handle;
    DWORD index = 0;
    bool destroyed = false;
    {
      vexa::kernel::Hold<vexa::kernel::PlainLock> f(key->m_fields);  // the key's place and state, read
      index = key->m_bV1Index;
      destroyed = key->m_dwState == keys::KEY_STATE_DESTROYED;
    }
    if (index == 0) {
      if (!destroyed) made.push_back(key);  // placed below, once the others' entries stand
      continue;
    }
    Bytes before;
    const auto it = known.find(key.get());
    if (it != known.end()) {
      std::lock_guard<std::mutex> l(T().mu);  // the table: the entry as read or last written
      before = T().loaded[it->second].v1;
    }
    Bytes now = keys::EntryV1FromKey(*key, before);
    if (now == before) continue;
    if (const int32_t r = serializer.SaveRsaObj(index, now); r != 0) {
      Trace(4, "\tthe key's entry was not put into the directory 0x%08x\n", static_cast<unsigned>(r));
      continue;
    }
    if (it != known.end()) {
      std::lock_guard<std::mutex> l(T().mu);  // the table: the entry last written
      T().loaded[it->second].v1 = std::move(now);
    }
  }
  for (const auto& key : made) PlaceNewKeyV1(serializer, hSlot, key);
}

void ForgetKeyEntries(uint32_t serializerId) {
  std::lock_guard<std::mutex> l(T().mu);  // the table: the dropped directory's entries
  std::erase_if(T().loaded, [&](const auto& e) { return e.second.serializer == serializerId; });
}

}  // namespace vexa::kernel::binding
