// Builds a self-contained block of CryptoAPI structures: a structure first and
// everything it points to after it, as CryptDecodeObject and the property
// functions hand them out. The block is laid out in a growable buffer with
// pointers kept as offsets; Emit copies it to the caller's memory and turns
// every recorded offset into an address there.
#pragma once
#include "cert/guard.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cert/guard.h"

namespace vexa::capicert {

class Flat {
 public:
  static constexpr size_t kAlign = alignof(std::max_align_t) < 8 ? 8 : alignof(std::max_align_t);

  // Reserves n zero bytes aligned for any structure; returns their offset.
  size_t Alloc(size_t n, size_t align = 8) {
    size_t off = (m_buf.size() + align - 1) / align * align;
    if (off + n > kLimit) Fail(kOutOfMemory);
    m_buf.resize(off + n, 0);
    return off;
  }

  // Writes a plain value at an offset (a structure field: base + offsetof).
  template <class T>
  void Put(size_t off, const T& value) {
    std::memcpy(m_buf.data() + off, &value, sizeof(T));
  }

  // Makes the pointer field at slot point to the block offset target.
  void Point(size_t slot, size_t target) {
    const uintptr_t v = target;
    std::memcpy(m_buf.data() + slot, &v, sizeof v);
    m_slots.push_back(slot);
  }

  // Copies bytes (plus `zeros` zero bytes) and returns their offset.
  size_t Bytes(std::span<const BYTE> b, size_t zeros = 0) {
    const size_t off = Alloc(b.size() + zeros, 1);
    if (!b.empty()) std::memcpy(m_buf.data() + off, b.data(), b.size());
    return off;
  }
  // A zero-terminated text.
  size_t Text(std::string_view s) {
    return Bytes(std::span<const BYTE>(reinterpret_cast<const BYTE*>(s.data()), s.size()), 1);
  }
  // A zero-terminated UTF-16 text.
  size_t Text16(std::u16string_view s) {
    const size_t off = Alloc((s.size() + 1) * sizeof(char16_t), alignof(char16_t));
    if (!s.empty()) std::memcpy(m_buf.data() + off, s.data(), s.size() * sizeof(char16_t));
    return off;
  }
  // A blob {cbData, pbData} at slot (a CRYPT_DATA_BLOB field) holding b.
  void Blob(size_t slot, std::span<const BYTE> b, size_t zeros = 0) {
    Put(slot + offsetof(CRYPT_DATA_BLOB, cbData), static_cast<DWORD>(b.size()));
    if (!b.empty() || zeros != 0) Point(slot + offsetof(CRYPT_DATA_BLOB, pbData), Bytes(b, zeros));
  }

  size_t size() const noexcept { return m_buf.size(); }

  // The size protocol of CryptoAPI (see CheckRoom), then the block at out.
  void Emit(void* out, DWORD* pcb) const {
    CheckRoom(out, pcb, m_buf.size());
    if (out == nullptr) return;
    auto* base = static_cast<BYTE*>(out);
    std::memcpy(base, m_buf.data(), m_buf.size());
    for (size_t slot : m_slots) {
      uintptr_t v = 0;
      std::memcpy(&v, base + slot, sizeof v);
      v += reinterpret_cast<uintptr_t>(base);
      std::memcpy(base + slot, &v, sizeof v);
    }
  }

 private:
  static constexpr size_t kLimit = 0x7FFFFFFF;
  std::vector<BYTE> m_buf;
  std::vector<size_t> m_slots;
};

}  // namespace vexa::capicert
