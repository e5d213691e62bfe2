/*
 * Keeps attribute entries in a vector searched linearly by exact key bytes. Set refuses an empty
 * value and otherwise defers to Append, which replaces an existing key's value in place or appends
 * a new entry; Del erases matches.
 */
#include "objects/attribute_store.h"

#include <algorithm>

namespace vexa::kernel::objects {

namespace {
bool SameKey(const Bytes& a, std::span<const BYTE> b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
}  // namespace

// Linear scan, so the cost grows with the number of entries; the first equal key wins.
const Bytes* AttributeStore::Get(std::span<const BYTE> key) const noexcept {
  for (const auto& e : m_entries)
    if (SameKey(e.key, key)) return &e.value;
  return nullptr;
}

bool AttributeStore::Set(std::span<const BYTE> key, std::span<const BYTE> value) {
  if (value.empty()) return false;
  return Append(key, value);
}

bool AttributeStore::Append(std::span<const BYTE> key, std::span<const BYTE> value) {
  if (key.empty()) return false;
  for (auto& e : m_entries) {
    if (SameKey(e.key, key)) {
      // Replacing in place keeps the entry where its key first arrived, so the encoded order does
      // not change.
      e.value.assign(value.begin(), value.end());
      return true;
    }
  }
  // Both copies are made before the list grows, so a failed allocation leaves
  // the store as it was.
  Entry e{Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end())};
  m_entries.push_back(std::move(e));
  return true;
}

bool AttributeStore::Del(std::span<const BYTE> key) noexcept {
  // Removes every entry with that key; an absent key still gives true.
  std::erase_if(m_entries, [&](const Entry& e) { return SameKey(e.key, key); });
  return true;
}

}  // namespace vexa::kernel::objects
