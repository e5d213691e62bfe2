// Entropy from the operating system.
#pragma once

#include <cstddef>

namespace vexa {

// Fills n bytes at p from the system's random source (getrandom), retrying on
// EINTR and short reads. Returns the bytes filled (n unless the source failed).
std::size_t SystemRandom(void* p, std::size_t n) noexcept;

}  // namespace vexa
