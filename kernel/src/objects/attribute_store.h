// The attribute store of every engine object: an ordered list of {key, value}
// byte strings. Keys are opaque and compared byte for byte; every caller uses
// the four bytes of a PKCS#11 attribute type, least significant first
// (AttrKey). The order of the entries is the order in which new keys were
// added: the directory writes them in that order, so a store read from a card
// and written back unchanged gives the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vexa/platform/wintypes.h"

namespace vexa::kernel::objects {

using Bytes = std::vector<BYTE>;

// The key of a PKCS#11 attribute type: its four bytes, least significant first.
constexpr std::array<BYTE, 4> AttrKey(uint32_t type) noexcept {
  return {static_cast<BYTE>(type), static_cast<BYTE>(type >> 8), static_cast<BYTE>(type >> 16),
          static_cast<BYTE>(type >> 24)};
}

// The keys the engine reads itself.
inline constexpr std::array<BYTE, 4> kKeyPrivate = AttrKey(0x00000002);  // CKA_PRIVATE
inline constexpr std::array<BYTE, 4> kKeyLabel = AttrKey(0x00000003);    // CKA_LABEL
inline constexpr std::array<BYTE, 4> kKeyId = AttrKey(0x00000102);       // CKA_ID
inline constexpr std::array<BYTE, 4> kKeySecureMessaging = AttrKey(0x80000001);

class AttributeStore {
 public:
  struct Entry {
    Bytes key;
    Bytes value;
    bool operator==(const Entry&) const = default;
  };

  // The value of key, or null when absent. The pointer is valid until the
  // store changes.
  const Bytes* Get(std::span<const BYTE> key) const noexcept;
  // Replaces the value of an existing key in place, or appends a new entry.
  // False (nothing changed) for an empty key or an empty value.
  bool Set(std::span<const BYTE> key, std::span<const BYTE> value);
  // Adds an entry as read from a card directory: like Set, but an empty value
  // is kept (a card written by other software may hold one, and a save must
  // give it back as it was). False (nothing changed) for an empty key.
  bool Append(std::span<const BYTE> key, std::span<const BYTE> value);
  // Removes key; true also when it was absent.
  bool Del(std::span<const BYTE> key) noexcept;
  void Clear() noexcept { m_entries.clear(); }

  // In order, for the directory's encoder.
  const std::vector<Entry>& Entries() const noexcept { return m_entries; }
  auto begin() const noexcept { return m_entries.begin(); }
  auto end() const noexcept { return m_entries.end(); }
  std::size_t size() const noexcept { return m_entries.size(); }
  bool empty() const noexcept { return m_entries.empty(); }

  // Equal entries in equal order: equal encodings.
  bool operator==(const AttributeStore&) const = default;

 private:
  std::vector<Entry> m_entries;
};

}  // namespace vexa::kernel::objects
