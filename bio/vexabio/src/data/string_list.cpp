// A fixed number of character buffers (sensor names and the like).
#include <utility>

#include "data_common.h"
#include "vexa/bio/bio_errors.h"
#include "vexa/bio/raw_data.h"

using vexa::bio::data::Guarded;
using vexa::bio::data::kMaxLength;

StringList::StringList(long count) noexcept {
  // A count outside 1..kMaxLength, or a failed allocation, gives an empty list, so every index is
  // then out of range.
  if (count <= 0 || count > kMaxLength) return;
  try {
    m_strings.resize(static_cast<std::size_t>(count));
  } catch (...) {
    m_strings.clear();
  }
}

StringList::StringList(const StringList& other) noexcept {
  try {
    m_strings = other.m_strings;
  } catch (...) {
    m_strings.clear();
  }
}

StringList& StringList::operator=(const StringList& other) noexcept {
  if (this == &other) return *this;
  try {
    auto copy = other.m_strings;
    m_strings = std::move(copy);
  } catch (...) {
    // Out of memory: the list keeps its old content.
  }
  return *this;
}

StringList::~StringList() = default;

long StringList::allocateString(long index, long size) noexcept {
  if (index < 0 || index >= getLength()) return BIO_ERR_PARAM;
  if (size > kMaxLength) return BIO_ERR_PARAM;
  return Guarded([&]() -> long {
    auto& buffer = m_strings[static_cast<std::size_t>(index)];
    // Swapping with an empty vector frees the old buffer's memory, not just its contents, before
    // the new one is made.
    std::vector<char>().swap(buffer);
    // A size of zero or less leaves the slot without a buffer, so getString returns null for it;
    // otherwise the buffer is zero-filled.
    if (size > 0) buffer.assign(static_cast<std::size_t>(size), '\0');
    return BIO_SUCCESS;
  });
}

char* StringList::getString(long index) noexcept {
  if (index < 0 || index >= getLength()) return nullptr;
  auto& buffer = m_strings[static_cast<std::size_t>(index)];
  // The pointer stays valid until allocateString or an assignment replaces this slot.
  return buffer.empty() ? nullptr : buffer.data();
}

long StringList::getStringSize(long index) const noexcept {
  if (index < 0 || index >= getLength()) return 0;
  return static_cast<long>(m_strings[static_cast<std::size_t>(index)].size());
}

long StringList::getLength() const noexcept { return static_cast<long>(m_strings.size()); }
