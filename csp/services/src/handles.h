// The process's one table of CryptoAPI handles. A handle is an opaque number:
// a slot index and that slot's generation, never an address. A handle stays
// valid until it is removed; after that its number is refused, also once the
// slot is reused (the generation has moved on). Every use names the kind of
// object expected, so a key handle given where a hash is expected is refused.
//
// The objects are shared: Get hands out a reference that keeps the object
// alive while the caller works with it, even if another thread removes the
// handle meanwhile; the object goes when its last reference does.
//
// Handle numbers are never 0 (no handle) and never 1, 2 or 3 (a card provider's
// key pseudo-handles), and fit in 64 bits.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "capi_lock.h"
#include "vexa/platform/thread_annotations.h"

namespace vexa::capi {

enum class HandleKind : std::uint8_t {
  kProv = 1,      // a caller's provider context (dispatch)
  kKey = 2,       // a caller's key (dispatch)
  kHash = 3,      // a caller's hash (dispatch)
  kSoftProv = 4,  // the built-in provider's own context
  kSoftKey = 5,   // the built-in provider's own key
  kSoftHash = 6,  // the built-in provider's own hash
};

// Base of every object held in the table.
class HandleObject {
 public:
  virtual ~HandleObject() = default;
};

class HandleTable {
 public:
  // Enters obj and returns its new handle. Throws std::bad_alloc.
  std::uintptr_t Add(HandleKind kind, std::shared_ptr<HandleObject> obj);

  // The object of a live handle of that kind; null for 0, a removed handle, a
  // handle of another kind or a number that was never a handle.
  std::shared_ptr<HandleObject> Find(std::uintptr_t handle, HandleKind kind) const;
  template <class T>
  std::shared_ptr<T> Get(std::uintptr_t handle, HandleKind kind) const {
    return std::static_pointer_cast<T>(Find(handle, kind));
  }

  // Removes the handle and returns its object (null when the handle is not a
  // live one of that kind). The number is refused from now on.
  std::shared_ptr<HandleObject> Remove(std::uintptr_t handle, HandleKind kind);

  // The number of live handles (tests).
  std::size_t Size() const;

 private:
  struct Slot {
    std::uint32_t generation = 1;
    HandleKind kind{};
    std::shared_ptr<HandleObject> obj;  // null: free
  };
  // The slot index and generation a handle names; false when it is malformed.
  bool Decode(std::uintptr_t handle, std::size_t& index, std::uint32_t& generation) const;

  // Guards the slots (their generations, kinds and objects), the free list and
  // the count; never held while an object is used or destroyed, and no other
  // lock is taken under it (a leaf: callers may hold their own locks).
  mutable Lock m_mutex;
  std::vector<Slot> m_slots GUARDED_BY(m_mutex);
  std::vector<std::uint32_t> m_free GUARDED_BY(m_mutex);
  std::size_t m_live GUARDED_BY(m_mutex) = 0;
};

// The process's table (one per process: the services are one shared library).
HandleTable& Handles();

// The keys and hashes made in one context. Each is entered here as it is made
// and forgotten when the caller destroys it; releasing the context removes the
// handles the caller did not destroy, so none outlives its context.
class HandleOwner {
 public:
  // Enters obj in the table as an item of this context and returns its handle.
  // A context released meanwhile (or no memory to note the item): the handle
  // is removed again and NTE_BAD_UID is thrown.
  std::uintptr_t AddOwned(HandleKind kind, std::shared_ptr<HandleObject> obj);
  // Forgets an item whose handle the caller destroyed.
  void Forget(std::uintptr_t handle);
  // Marks the context released (AddOwned refuses from now on) and removes the
  // handles of its items that are still live, keys or hashes.
  void ReleaseItems(HandleKind keyKind, HandleKind hashKind);

 private:
  // Guards the item list and the released mark; the table's lock is taken
  // under it, never the other way round.
  Lock m_itemsMutex;
  std::unordered_set<std::uintptr_t> m_items GUARDED_BY(m_itemsMutex);
  bool m_released GUARDED_BY(m_itemsMutex) = false;
};

}  // namespace vexa::capi
