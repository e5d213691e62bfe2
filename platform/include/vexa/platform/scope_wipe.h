// Wipes a range of memory when the scope ends, on every path out (return,
// exception): for stack buffers and strings that held a secret.
#pragma once

#include <cstddef>

#include "vexa/platform/secure.h"

namespace vexa {

class ScopeWipe {
 public:
  ScopeWipe(void* p, std::size_t n) noexcept : m_p(p), m_n(n) {}
  ScopeWipe(const ScopeWipe&) = delete;
  ScopeWipe& operator=(const ScopeWipe&) = delete;
  ~ScopeWipe() {
    if (m_p != nullptr && m_n != 0) SecureWipe(m_p, m_n);
  }

 private:
  void* m_p;
  std::size_t m_n;
};

// Wipes a contiguous container (std::string, std::vector) when the scope ends:
// its whole capacity as it is then, so text appended after the guard was made
// is wiped too.
template <class Container>
class ScopeWipeContainer {
 public:
  explicit ScopeWipeContainer(Container& c) noexcept : m_c(c) {}
  ScopeWipeContainer(const ScopeWipeContainer&) = delete;
  ScopeWipeContainer& operator=(const ScopeWipeContainer&) = delete;
  ~ScopeWipeContainer() {
    if (m_c.capacity() != 0) SecureWipe(m_c.data(), m_c.capacity() * sizeof(*m_c.data()));
  }

 private:
  Container& m_c;
};

}  // namespace vexa
