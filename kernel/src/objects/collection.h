// A process-wide collection of engine objects keyed by handle, and the find
// engine that walks it. Generic over the object kind, so that certificates,
// data objects and 3DES keys (CObjs), private keys and PIN objects each have
// one of their own and share the walk.
//
// Locking: m_CS guards only the list of {handle, object} pairs and is held
// briefly: for a look-up, an insertion, a removal, or to copy the next few
// pairs of a walk. It is a leaf: nothing else is taken while it is held, and
// objects are locked (their own mutex) only after it is released.
//
// The list is kept sorted by handle. Handles grow, so a new object is an
// append; "positions" (1-based, in handle order) are indexes into the list, so
// a find that resumes after position i starts there at once. A walk copies the
// pairs in chunks and resumes after the last handle it saw, so its cost per
// object stays the same for 10 or 10,000 objects.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel_locks.h"
#include "vexa/kernel/status.h"
#include "vexa/platform/wintypes.h"

namespace vexa::kernel::objects {

template <class Obj>
class Collection {
 public:
  using Ptr = std::shared_ptr<Obj>;
  struct Item {
    long position;  // 1-based place in handle order at the time of the copy
    DWORD handle;
    Ptr obj;
  };

  // Inserts obj under handle. False when the handle is taken (nothing changed).
  bool Add(DWORD handle, Ptr obj) {
    Hold<RecursiveLock> hold(m_CS);  // guards m_items
    auto it = LowerBound(handle);
    if (it != m_items.end() && it->first == handle) return false;
    m_items.emplace(it, handle, std::move(obj));
    return true;
  }

  // Takes the object out (null when absent).
  Ptr Remove(DWORD handle) {
    Hold<RecursiveLock> hold(m_CS);  // guards m_items
    auto it = LowerBound(handle);
    if (it == m_items.end() || it->first != handle) return nullptr;
    Ptr out = std::move(it->second);
    m_items.erase(it);
    return out;
  }

  Ptr Get(DWORD handle) const {
    Hold<RecursiveLock> hold(m_CS);  // guards m_items
    auto it = LowerBound(handle);
    return it != m_items.end() && it->first == handle ? it->second : nullptr;
  }

  // Moves the object under from to the handle to. False when from is absent
  // or to is taken.
  bool Rekey(DWORD from, DWORD to) {
    Hold<RecursiveLock> hold(m_CS);  // guards m_items
    auto dst = LowerBound(to);
    if (dst != m_items.end() && dst->first == to) return false;
    auto src = LowerBound(from);
    if (src == m_items.end() || src->first != from) return false;
    Ptr obj = src->second;
    m_items.erase(src);
    m_items.emplace(LowerBound(to), to, std::move(obj));
    return true;
  }

  // Takes out every object for which pred holds (pred sees the handle and the
  // object; it must not lock the object: m_CS is held).
  std::vector<std::pair<DWORD, Ptr>> RemoveIf(const std::function<bool(DWORD, const Obj&)>& pred) {
    std::vector<std::pair<DWORD, Ptr>> out;
    Hold<RecursiveLock> hold(m_CS);  // guards m_items
    for (const auto& [h, o] : m_items)
      if (pred(h, *o)) out.emplace_back(h, o);
    std::erase_if(m_items, [&](const auto& e) { return pred(e.first, *e.second); });
    return out;
  }

  // Every pair, in handle order.
  std::vector<std::pair<DWORD, Ptr>> Snapshot() const {
    Hold<RecursiveLock> hold(m_CS);  // guards m_items
    return m_items;
  }

  // Objects for which pred holds (pred must not lock the object).
  std::size_t Count(const std::function<bool(const Obj&)>& pred) const {
    Hold<RecursiveLock> hold(m_CS);  // guards m_items
    return static_cast<std::size_t>(
        std::count_if(m_items.begin(), m_items.end(), [&](const auto& e) { return pred(*e.second); }));
  }

  std::size_t Size() const {
    Hold<RecursiveLock> hold(m_CS);  // guards m_items
    return m_items.size();
  }

  // Copies up to n items, starting after position `afterPosition` (first
  // chunk) or after handle `afterHandle` (later chunks, when resume is set).
  void Chunk(long afterPosition, bool resume, DWORD afterHandle, std::size_t n, std::vector<Item>& out) const {
    out.clear();
    Hold<RecursiveLock> hold(m_CS);  // guards m_items
    std::size_t i = 0;
    if (resume) {
      i = static_cast<std::size_t>(
          std::upper_bound(m_items.begin(), m_items.end(), afterHandle,
                           [](DWORD h, const auto& e) { return h < e.first; }) -
          m_items.begin());
    } else if (afterPosition > 0) {
      i = static_cast<std::size_t>(afterPosition);
    }
    for (; i < m_items.size() && out.size() < n; ++i)
      out.push_back(Item{static_cast<long>(i + 1), m_items[i].first, m_items[i].second});
  }

 private:
  using List = std::vector<std::pair<DWORD, Ptr>>;
  typename List::iterator LowerBound(DWORD h) REQUIRES(m_CS) {
    return std::lower_bound(m_items.begin(), m_items.end(), h,
                            [](const auto& e, DWORD v) { return e.first < v; });
  }
  typename List::const_iterator LowerBound(DWORD h) const REQUIRES(m_CS) {
    return std::lower_bound(m_items.begin(), m_items.end(), h,
                            [](const auto& e, DWORD v) { return e.first < v; });
  }

  // Guards m_items only (a leaf, held briefly).
  mutable RecursiveLock m_CS;
  List m_items GUARDED_BY(m_CS);
};

// The walk of a find: the first object after position *index for which
// match(handle, object) holds. match is called with no collection lock held
// and locks the object itself. 0 with *index = its position and *handle = its
// handle; ERR_NO_OBJ_FOUND when none is left.
template <class Obj, class Match>
long FindNext(const Collection<Obj>& c, long* index, DWORD* handle, Match&& match) {
  // Chunks grow from 2 to 64 pairs: an enumeration that matches at once copies
  // little, a long walk takes the lock seldom.
  constexpr std::size_t kMaxChunk = 64;
  std::size_t size = 2;
  std::vector<typename Collection<Obj>::Item> chunk;
  bool resume = false;
  DWORD last = 0;
  for (;;) {
    c.Chunk(*index, resume, last, size, chunk);
    if (size < kMaxChunk) size *= 2;
    if (chunk.empty()) return CObjDefs::ERR_NO_OBJ_FOUND;
    for (const auto& it : chunk) {
      if (match(it.handle, *it.obj)) {
        *index = it.position;
        *handle = it.handle;
        return 0;
      }
    }
    resume = true;
    last = chunk.back().handle;
  }
}

// The slot-wide operations every collection's owner makes the same way. An
// object kind here has m_hS (its slot, fixed once the object is stored),
// m_handle and the leaf field lock m_fields that guards it.

// Stores obj under handle: 0 keeps the object's own handle, another one becomes
// the object's. False for no object or a handle already taken (nothing stored).
template <class Obj>
bool AddUnderHandle(Collection<Obj>& c, std::shared_ptr<Obj> obj, DWORD handle) {
  if (!obj) return false;
  {
    Hold<PlainLock> f(obj->m_fields);  // guards the object's handle
    if (handle == 0)
      handle = obj->m_handle;
    else
      obj->m_handle = handle;
  }
  return c.Add(handle, std::move(obj));
}

// Drops the slot's objects (hSlot 0: every object); how many were dropped.
template <class Obj>
std::size_t RemoveSlotObjects(Collection<Obj>& c, DWORD hSlot) {
  return c.RemoveIf([hSlot](DWORD, const Obj& o) { return hSlot == 0 || o.m_hS == hSlot; }).size();
}

// Adds the slot's objects to map under their handles (the backup a reload
// restores from).
template <class Obj>
void BackupSlotObjects(const Collection<Obj>& c, std::map<DWORD, std::shared_ptr<Obj>>& map, DWORD hSlot) {
  for (const auto& [h, o] : c.Snapshot())
    if (o->m_hS == hSlot) map[h] = o;
}

// After a reload of the slot's objects: each reloaded object that pairs with a
// backed-up one takes that one's handle (and, through takeOver(loaded, backup),
// whatever else it keeps from it), and that backup leaves map. For the same
// card (sameCard), backed-up objects the reload did not bring back return under
// their handles when those are free. keyOf(object) gives an object's pairing
// key, copied once per backup; pairs(loaded, loadedKey, backupKey) says whether
// the loaded object is the backed-up one. How many handles were kept.
template <class Obj, class KeyOf, class PairsFn, class TakeOverFn>
std::size_t RestoreSlotHandles(Collection<Obj>& c, std::map<DWORD, std::shared_ptr<Obj>>& map, DWORD hSlot,
                               bool sameCard, KeyOf keyOf, PairsFn pairs, TakeOverFn takeOver) {
  using Key = std::decay_t<std::invoke_result_t<KeyOf&, const Obj&>>;
  std::size_t kept = 0;
  std::map<DWORD, Key> keys;  // the backed-up objects' keys, copied once
  for (const auto& [h, o] : map) keys.emplace(h, keyOf(*o));
  for (auto& [h, o] : c.Snapshot()) {
    if (o->m_hS != hSlot) continue;
    if (auto it = map.find(h); it != map.end() && it->second == o) continue;  // not reloaded
    const Key n = keyOf(*o);
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->second == o || !pairs(*o, n, keys.at(it->first))) continue;
      if (c.Rekey(h, it->first)) {
        takeOver(*o, *it->second);
        Hold<PlainLock> f(o->m_fields);  // guards the handle
        o->m_handle = it->first;
        keys.erase(it->first);
        map.erase(it);
        ++kept;
      }
      break;
    }
  }
  if (sameCard) {
    for (auto it = map.begin(); it != map.end();) {
      if (c.Get(it->first) == nullptr && AddUnderHandle(c, it->second, it->first)) {
        ++kept;
        it = map.erase(it);
      } else {
        ++it;
      }
    }
  }
  return kept;
}

}  // namespace vexa::kernel::objects
