/*
 * Finds where the running code lives: the executable's path from /proc/self/exe, the file of the
 * loaded object holding a given address through dladdr, and the process id.
 */
#include "vexa/platform/process.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace vexa {

std::string ExecutablePath() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  return std::string(exe, static_cast<size_t>(n));
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

unsigned long ProcessId() noexcept { return static_cast<unsigned long>(::getpid()); }

}  // namespace vexa
