// Entropy from the operating system.
#include "vexa/platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace vexa {

std::size_t SystemRandom(void* p, std::size_t n) noexcept {
  auto* out = static_cast<unsigned char*>(p);
  std::size_t got = 0;
  // Retries after EINTR but stops at any other error or a zero read, so fewer than n bytes may be
  // returned and callers must compare.
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace vexa
