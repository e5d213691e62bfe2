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
#include <memory>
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

}  // namespace vexa::kernel::objects
