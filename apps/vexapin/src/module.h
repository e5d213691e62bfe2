// The PKCS#11 module the PIN manager talks to: loaded with dlopen and asked for
// its function list. VEXAPIN_PKCS11_MODULE names another module (a path or a
// library name); by default the installed vexa_pkcs11 is loaded.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

namespace vexapin {

class Pkcs11Module {
 public:
  // Loads the module (see above). ok() tells whether it worked; error() why not.
  Pkcs11Module();
  explicit Pkcs11Module(const std::string& path);
  // A function list already in the process (nothing is loaded or unloaded).
  explicit Pkcs11Module(CK_FUNCTION_LIST_PTR list) : m_path("(in process)"), m_f(list) {}
  ~Pkcs11Module();
  Pkcs11Module(const Pkcs11Module&) = delete;
  Pkcs11Module& operator=(const Pkcs11Module&) = delete;

  bool ok() const { return m_f != nullptr; }
  const std::string& error() const { return m_error; }
  const std::string& path() const { return m_path; }
  CK_FUNCTION_LIST_PTR f() const { return m_f; }

  // The module named by the environment, or the installed one.
  static std::string DefaultPath();

 private:
  void Load();
  std::string m_path;
  std::string m_error;
  void* m_lib = nullptr;
  CK_FUNCTION_LIST_PTR m_f = nullptr;
};

}  // namespace vexapin
