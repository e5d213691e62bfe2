#include "handles.h"

#include "capi_error.h"

#include <limits>
#include <new>

#include "vexa/platform/no_destructor.h"

namespace vexa::capi {

namespace {
// Handle number: generation in the upper 32 bits (never 0), slot index + 16 in
// the lower 32. The offset keeps every number away from 0..3 even if the
// generation field were ever read alone.
constexpr std::uintptr_t kIndexOffset = 16;
constexpr std::size_t kMaxSlots = std::numeric_limits<std::uint32_t>::max() - kIndexOffset;

std::uintptr_t Encode(std::size_t index, std::uint32_t generation) {
  return (static_cast<std::uintptr_t>(generation) << 32) | (static_cast<std::uintptr_t>(index) + kIndexOffset);
}
}  // namespace

static_assert(sizeof(std::uintptr_t) >= 8, "handles are 64-bit numbers");

bool HandleTable::Decode(std::uintptr_t handle, std::size_t& index, std::uint32_t& generation) const {
  const std::uintptr_t low = handle & 0xFFFFFFFFu;
  generation = static_cast<std::uint32_t>(handle >> 32);
  if (generation == 0 || low < kIndexOffset) return false;
  index = static_cast<std::size_t>(low - kIndexOffset);
  return true;
}

std::uintptr_t HandleTable::Add(HandleKind kind, std::shared_ptr<HandleObject> obj) {
  if (!obj) throw std::bad_alloc();
  Hold lock(m_mutex);  // guards the slots and the free list
  std::size_t index;
  if (!m_free.empty()) {
    index = m_free.back();
    m_free.pop_back();
  } else {
    if (m_slots.size() >= kMaxSlots) throw std::bad_alloc();
    m_free.reserve(m_slots.size() + 1);  // a later Remove never has to allocate
    m_slots.emplace_back();
    index = m_slots.size() - 1;
  }
  Slot& slot = m_slots[index];
  slot.kind = kind;
  slot.obj = std::move(obj);
  ++m_live;
  return Encode(index, slot.generation);
}

std::shared_ptr<HandleObject> HandleTable::Find(std::uintptr_t handle, HandleKind kind) const {
  std::size_t index;
  std::uint32_t generation;
  if (!Decode(handle, index, generation)) return nullptr;
  Hold lock(m_mutex);  // guards the slots (read)
  if (index >= m_slots.size()) return nullptr;
  const Slot& slot = m_slots[index];
  if (!slot.obj || slot.generation != generation || slot.kind != kind) return nullptr;
  return slot.obj;
}

std::shared_ptr<HandleObject> HandleTable::Remove(std::uintptr_t handle, HandleKind kind) {
  std::size_t index;
  std::uint32_t generation;
  if (!Decode(handle, index, generation)) return nullptr;
  std::shared_ptr<HandleObject> obj;  // released after the lock
  Hold lock(m_mutex);  // guards the slots and the free list
  if (index >= m_slots.size()) return nullptr;
  Slot& slot = m_slots[index];
  if (!slot.obj || slot.generation != generation || slot.kind != kind) return nullptr;
  obj = std::move(slot.obj);
  slot.obj.reset();
  // The next generation; 0 is skipped so that a number is never 0 in its upper half.
  slot.generation = slot.generation == std::numeric_limits<std::uint32_t>::max() ? 1 : slot.generation + 1;
  m_free.push_back(static_cast<std::uint32_t>(index));  // capacity reserved by Add
  --m_live;
  return obj;
}

std::size_t HandleTable::Size() const {
  Hold lock(m_mutex);  // guards the count
  return m_live;
}

HandleTable& Handles() {
  static NoDestructor<HandleTable> table;
  return *table;
}

std::uintptr_t HandleOwner::AddOwned(HandleKind kind, std::shared_ptr<HandleObject> obj) {
  const std::uintptr_t h = Handles().Add(kind, std::move(obj));
  bool entered = false;
  {
    Hold lock(m_itemsMutex);  // guards the context's items
    if (!m_released) {
      try {
        m_items.insert(h);
        entered = true;
      } catch (...) {
      }
    }
  }
  if (!entered) {
    Handles().Remove(h, kind);
    Fail(NTE_BAD_UID);  // released meanwhile (or no memory to note it)
  }
  return h;
}

void HandleOwner::Forget(std::uintptr_t handle) {
  Hold lock(m_itemsMutex);  // guards the context's items
  m_items.erase(handle);
}

void HandleOwner::ReleaseItems(HandleKind keyKind, HandleKind hashKind) {
  std::unordered_set<std::uintptr_t> items;
  {
    Hold lock(m_itemsMutex);  // guards the context's items
    m_released = true;
    items.swap(m_items);
  }
  for (std::uintptr_t h : items)
    if (!Handles().Remove(h, keyKind)) Handles().Remove(h, hashKind);
}

}  // namespace vexa::capi
