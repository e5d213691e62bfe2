// Run-time loading of shared libraries.
#include "vexa/platform/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace vexa {

// Exchanging the handle with null leaves the source empty, so only the new object's Close will
// dlclose the library.
SharedLibrary::SharedLibrary(SharedLibrary&& o) noexcept
    : m_handle(std::exchange(o.m_handle, nullptr)), m_error(std::move(o.m_error)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& o) noexcept {
  if (this != &o) {
    // Releases the library this object already holds before taking the other's handle; the self
    // check keeps a self-move from closing its own handle.
    Close();
    m_handle = std::exchange(o.m_handle, nullptr);
    m_error = std::move(o.m_error);
  }
  return *this;
}

bool SharedLibrary::Open(const char* path) {
  Close();
  m_error.clear();
  if (path == nullptr || *path == '\0') {
    m_error = "no library named";
    return false;
  }
  // RTLD_NOW resolves every undefined symbol at load time, so a library with an unresolved
  // reference fails here instead of at its first call.
  m_handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (m_handle == nullptr) {
    const char* e = ::dlerror();
    m_error = e != nullptr ? e : "dlopen failed";
    return false;
  }
  return true;
}

void* SharedLibrary::Symbol(const char* name) {
  if (m_handle == nullptr || name == nullptr) {
    m_error = "no library loaded";
    return nullptr;
  }
  ::dlerror();  // clear an earlier error: a symbol's value may be null
  void* p = ::dlsym(m_handle, name);
  if (p == nullptr) {
    const char* e = ::dlerror();
    m_error = e != nullptr ? e : std::string("no symbol ") + name;
  }
  return p;
}

void SharedLibrary::Close() noexcept {
  if (m_handle != nullptr) ::dlclose(m_handle);
  // Resetting the handle makes a second Close do nothing.
  m_handle = nullptr;
}

}  // namespace vexa
