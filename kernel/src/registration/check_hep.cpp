// CheckHEP: warns when the strong software provider is missing.
//
// The engine does not link the CryptoAPI services (libvexacapi.so): every
// process that uses a card loads the engine, and only this check needs the
// services, so they are loaded here at run time, from the engine's own folder
// first, then by name through the loader's search path (which also finds a copy
// the process already holds). RTLD_NODELETE keeps them mapped after the call:
// the services hold process-wide state (their handle table) that must not be
// unmapped under another user of them in the process.
#include <dlfcn.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "registration/registration_codes.h"
#include "vexa/kernel/registration.h"
#include "vexa/platform/process.h"
#include "vexa/platform/prompt.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel::registration {
namespace {

constexpr char kServicesLibrary[] = "libvexacapi.so";
constexpr char kEnhancedProvider[] = "Microsoft Enhanced Cryptographic Provider v1.0";
constexpr DWORD kProvRsaFullType = 1;
constexpr DWORD kCryptVerifyContext = 0xF0000000u;
constexpr DWORD kNteKeysetNotDef = 0x80090019u;

using AcquireContextFn = BOOL (*)(std::uintptr_t* prov, const char* container, const char* provider, DWORD type,
                                  DWORD flags);
using ReleaseContextFn = BOOL (*)(std::uintptr_t prov, DWORD flags);
using GetLastErrorFn = DWORD (*)();

// The services library for the length of one check.
class ServicesLibrary {
 public:
  ServicesLibrary() {
    const std::string beside = BesideEngine();
    if (!beside.empty()) m_handle = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (m_handle == nullptr) m_handle = ::dlopen(kServicesLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (m_handle == nullptr) {
      const char* why = ::dlerror();
      m_error = why != nullptr ? why : "not found";
      return;
    }
    m_acquire = reinterpret_cast<AcquireContextFn>(::dlsym(m_handle, "CryptAcquireContextA"));
    m_release = reinterpret_cast<ReleaseContextFn>(::dlsym(m_handle, "CryptReleaseContext"));
    m_lastError = reinterpret_cast<GetLastErrorFn>(::dlsym(m_handle, "GetLastError"));
    if (m_acquire == nullptr || m_release == nullptr || m_lastError == nullptr) m_error = "entry points missing";
  }
  ServicesLibrary(const ServicesLibrary&) = delete;
  ServicesLibrary& operator=(const ServicesLibrary&) = delete;
  ~ServicesLibrary() {
    if (m_handle != nullptr) ::dlclose(m_handle);
  }

  bool Usable() const noexcept { return m_error.empty(); }
  const std::string& Error() const noexcept { return m_error; }

  // 0 when a context of the provider could be acquired (and was released), else
  // the services' last error.
  DWORD TryProvider(const char* provider) const {
    std::uintptr_t prov = 0;
    if (m_acquire(&prov, nullptr, provider, kProvRsaFullType, kCryptVerifyContext) == FALSE) {
      const DWORD error = m_lastError();
      return error != 0 ? error : static_cast<DWORD>(0x80090020u);  // NTE_FAIL
    }
    (void)m_release(prov, 0);
    return 0;
  }

 private:
  static std::string BesideEngine() {
    std::string self = vexa::ModulePathOf(reinterpret_cast<const void*>(&CheckHEP));
    if (self.empty()) return {};
    char real[PATH_MAX];
    if (::realpath(self.c_str(), real) != nullptr) self = real;
    const std::size_t slash = self.rfind('/');
    if (slash == std::string::npos) return {};
    return self.substr(0, slash + 1) + kServicesLibrary;
  }

  void* m_handle = nullptr;
  AcquireContextFn m_acquire = nullptr;
  ReleaseContextFn m_release = nullptr;
  GetLastErrorFn m_lastError = nullptr;
  std::string m_error;
};

void CheckHighEncryption() {
  bool missing = false;
  {
    const ServicesLibrary services;
    if (!services.Usable()) {
      Trace(1, "CheckHEP: the CryptoAPI services cannot be loaded: %s\r\n", services.Error().c_str());
      missing = true;
    } else if (const DWORD error = services.TryProvider(kEnhancedProvider); error != 0) {
      Trace(1, "CheckHEP: CryptAcquireContext failed return 0x%08x\r\n", static_cast<unsigned>(error));
      missing = error == kNteKeysetNotDef;
    }
  }
  if (missing)
    (void)vexa::Prompt::MessageBox(vexa::promptstr::kHighEncryptionMissing, 0, vexa::PromptButtons::Ok,
                                   vexa::PromptIcon::Warning);
}

}  // namespace
}  // namespace vexa::kernel::registration

void CheckHEP(HWND /*hwnd*/, HMODULE /*hinst*/, LPSTR /*cmdLine*/, int /*cmdShow*/) {
  using namespace vexa::kernel::registration;
  (void)vexa::BoundaryTraced(RegistrationCodes(), "CheckHEP", [] { CheckHighEncryption(); });
}
