// The module as the frame and slot tests load it: a registry file of their own
// (the application, the module's trace at its highest level, a "PropCert"
// event of their own so the user's certificate monitor never meets them), the
// built module loaded with dlopen but not initialised, and its trace text.
#pragma once

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace p11_frame {

// The application identifier the tests configure and personalise.
inline constexpr char kAidHex[] = "a0,00,00,07,56,45,58,41,01";

// A folder holding the registry and the traces; VEXA_REGISTRY points at the
// registry while it lives. extra: more value lines; withAid false: no "AID".
class Env {
 public:
  explicit Env(const std::string& extra = {}, bool withAid = true) : m_dir("vexa-p11frame") {
    m_event = "vexa-test-propcert-" + std::to_string(::getpid()) + "-" + std::to_string(s_count++);
    Write(extra, withAid);
  }
  ~Env() { ::unsetenv("VEXA_REGISTRY"); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // Rewrites the registry (the module reads "AID" again at C_Initialize).
  void Write(const std::string& extra, bool withAid = true) {
    std::ofstream out(m_dir / "registry.reg");
    out << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n";
    if (withAid) out << "\"AID\"=hex:" << kAidHex << "\n";
    out << "\"Vexa_PKCS11\"=dword:00000004\n"
        << "\"vexakernel\"=dword:00000004\n"
        << "\"TraceDir\"=\"" << m_dir.str() << "\"\n"
        << "\"PropCertEvent\"=\"" << m_event << "\"\n"
        << extra;
    out.close();
    ::setenv("VEXA_REGISTRY", (m_dir / "registry.reg").c_str(), 1);
  }
  // The module's trace so far.
  std::string ModuleTrace() const { return Read(m_dir / "pkcs11.log"); }
  // Every file written into the folder but the registry (all traces).
  std::string AllTraces() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(m_dir.path()))
      if (e.is_regular_file() && e.path().filename() != "registry.reg") all += Read(e.path().string());
    return all;
  }
  // Lets other users read the registry and write traces (a client run as
  // another user in the test).
  void ShareWithAll() const {
    std::filesystem::permissions(m_dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(m_dir.path() / "registry.reg", std::filesystem::perms::owner_all |
                                 std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  }
  const std::string& EventName() const { return m_event; }
  const vexa::test::TempDir& Dir() const { return m_dir; }

 private:
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static inline int s_count = 0;
  vexa::test::TempDir m_dir;
  std::string m_event;
};

// The built module, loaded (not initialised); finalised when it goes (a test
// may have done so already). It stays mapped until the process ends: its
// never-destroyed state would be unreachable after dlclose, which the leak
// checker reports (each test case runs in a process of its own).
class Loaded {
 public:
  Loaded() {
    m_lib = ::dlopen(VEXA_PKCS11_SO, RTLD_NOW | RTLD_LOCAL);
    if (m_lib == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    auto get = Sym<CK_C_GetFunctionList>("C_GetFunctionList");
    if (get == nullptr || get(&f) != CKR_OK || f == nullptr) throw std::runtime_error("no function list");
  }
  ~Loaded() { f->C_Finalize(nullptr); }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  template <class Fn>
  Fn Sym(const char* name) const {
    return reinterpret_cast<Fn>(::dlsym(m_lib, name));
  }
  void* Handle() const { return m_lib; }

  CK_FUNCTION_LIST* f = nullptr;

 private:
  void* m_lib = nullptr;
};

// Polls cond until it holds or ms pass.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Milliseconds since start.
inline long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A fixed-width field as text (its whole width).
template <std::size_t N>
std::string Field(const unsigned char (&f)[N]) {
  return std::string(reinterpret_cast<const char*>(f), N);
}

}  // namespace p11_frame
