// Registers a library of the system as the Windows regsvr32 does: loads it and
// calls its DllRegisterServer (or, with -u, its DllUnregisterServer). The
// library writes into the HKEY_LOCAL_MACHINE registry file ($VEXA_REGISTRY or
// /etc/vexa/registry.reg). The install step runs it on the installed engine.
//
// Usage: vexa-regsvr [-u] LIBRARY
// Exit status: 0 done; 1 the library's call failed (its result is printed);
// 2 the library did not load or has no such entry point; 64 wrong usage.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using HRESULT = int32_t;
using RegisterFn = HRESULT (*)();

int Usage() {
  std::fprintf(stderr, "usage: vexa-regsvr [-u] LIBRARY\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  const char* library = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-u") == 0 && library == nullptr && !unregister) {
      unregister = true;
    } else if (library == nullptr && argv[i][0] != '-') {
      library = argv[i];
    } else {
      return Usage();
    }
  }
  if (library == nullptr) return Usage();
  // A path without a slash would be searched for; the library named is meant.
  if (std::strchr(library, '/') == nullptr) {
    std::fprintf(stderr, "vexa-regsvr: give the library's path (%s has no '/')\n", library);
    return 64;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  void* h = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::fprintf(stderr, "vexa-regsvr: cannot load %s: %s\n", library, ::dlerror());
    return 2;
  }
  auto fn = reinterpret_cast<RegisterFn>(::dlsym(h, entry));
  if (fn == nullptr) {
    std::fprintf(stderr, "vexa-regsvr: %s has no %s\n", library, entry);
    ::dlclose(h);
    return 2;
  }
  const HRESULT hr = fn();
  ::dlclose(h);
  if (hr != 0) {
    std::fprintf(stderr, "vexa-regsvr: %s of %s failed: 0x%08x\n", entry, library, static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("vexa-regsvr: %s of %s done\n", entry, library);
  return 0;
}
