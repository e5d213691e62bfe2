/*
 * Hands out zeroed, aligned slices of byte blocks and releases them all together. Take bumps
 * inside the last block and otherwise adds a block twice the size of the last one, capped so the
 * total stays within the limit. The vector moves only the block holders, never their bytes, so
 * handed-out pointers stay valid until Close. Open and Close take the lock themselves, while Take
 * and Copy expect the caller to hold it.
 */
#include "area.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vexa/certdata/certdata.h"

namespace vexa::certdata {

bool Area::Open() {
  AreaHold hold(m_lock);
  // A second Open keeps the existing blocks, so texts from an earlier fill stay valid.
  if (m_open) return true;
  try {
    m_blocks.reserve(16);
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_open = true;
  return true;
}

bool Area::Close() {
  AreaHold hold(m_lock);
  if (!m_open) return false;
  m_blocks.clear();
  m_blocks.shrink_to_fit();
  m_total = 0;
  m_open = false;
  return true;
}

void* Area::Take(size_t n, size_t align) {
  if (!m_open || align == 0 || n > m_limit) return nullptr;
  if (!m_blocks.empty()) {
    Block& b = m_blocks.back();
    // Rounds used up to the alignment, for example used 13 and align 8 give 16; at is compared
    // with size before the subtraction so the subtraction cannot wrap.
    const size_t at = (b.used + align - 1) / align * align;
    if (at <= b.size && b.size - at >= n) {
      b.used = at + n;
      return b.bytes.get() + at;
    }
  }
  // A new block: twice the last one (the first 64,000 bytes), at least enough
  // for this request, and never past the limit.
  size_t size = m_blocks.empty() ? m_firstBlock : m_blocks.back().size * 2;
  size = std::max(size, n + align);
  if (m_total >= m_limit) return nullptr;
  // With the 8,388,608-byte limit and 8,000,000 bytes taken, a new block gets at most 388,608
  // bytes, and a request that does not fit in that fails.
  size = std::min(size, m_limit - m_total);
  if (size < n + align) return nullptr;
  Block b;
  try {
    // The trailing () zero-fills the block; m_total grows only once push_back has succeeded.
    b.bytes.reset(new std::byte[size]());
    m_blocks.push_back(std::move(b));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  m_total += size;
  Block& nb = m_blocks.back();
  nb.size = size;
  const auto base = reinterpret_cast<uintptr_t>(nb.bytes.get());
  // The offset from the block's start to its first aligned address.
  const size_t at = ((base + align - 1) / align * align) - base;
  nb.used = at + n;
  return nb.bytes.get() + at;
}

char* Area::Copy(std::string_view text) {
  auto* p = static_cast<char*>(Take(text.size() + 1, 1));
  if (p == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

Area& TheArea() {
  static Area* area = new Area(CERTVIEW_AREA_LIMIT);  // lives as long as the process
  return *area;
}

}  // namespace vexa::certdata
