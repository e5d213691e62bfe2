/*
 * Loads a PKCS#11 library with dlopen and keeps its function list; a failed load leaves the list
 * null and a reason in m_error, and the destructor unloads only a library still loaded.
 */
#include "module.h"

#include <dlfcn.h>

#include <cstdlib>

namespace vexapin {

// An empty VEXAPIN_PKCS11_MODULE counts as unset and gives the built-in default.
std::string Pkcs11Module::DefaultPath() {
  const char* env = std::getenv("VEXAPIN_PKCS11_MODULE");
  if (env != nullptr && *env != '\0') return env;
  return VEXAPIN_DEFAULT_MODULE;
}

Pkcs11Module::Pkcs11Module() : m_path(DefaultPath()) { Load(); }
Pkcs11Module::Pkcs11Module(const std::string& path) : m_path(path) { Load(); }

void Pkcs11Module::Load() {
  m_lib = ::dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_lib == nullptr) {
    const char* e = ::dlerror();
    m_error = e ? e : "cannot load the module";
    return;
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(m_lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR list = nullptr;
  // A library without C_GetFunctionList, or whose call fails or returns no list, is unloaded
  // again, so ok() stays false.
  if (get == nullptr || get(&list) != CKR_OK || list == nullptr) {
    m_error = "the module has no function list";
    ::dlclose(m_lib);
    m_lib = nullptr;
    return;
  }
  m_f = list;
}

Pkcs11Module::~Pkcs11Module() {
  if (m_lib != nullptr) ::dlclose(m_lib);
}

}  // namespace vexapin
