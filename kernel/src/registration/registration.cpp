// DllRegisterServer and DllUnregisterServer: the card types in the smart-card
// database and the provider entry, in the HKEY_LOCAL_MACHINE registry file.
//
// Access rights: on Windows each card-type key gets a DACL granting full access
// to Everyone, CREATOR OWNER and the Administrators. A registry file has no
// per-key rights: the file's own owner and mode stand for them for every key in
// it (a new file is made with mode 0600; an existing file keeps its mode and
// owner when it is rewritten).
#include <sys/utsname.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "kernel_guard.h"
#include "registration/card_types.h"
#include "registration/registration_codes.h"
#include "vexa/kernel/registration.h"
#include "vexa/platform/process.h"
#include "vexa/platform/registry.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel::registration {
namespace {

std::string CardTypeKey(const CardType& type) { return std::string(kCardTypesKey) + "\\" + type.name; }

// The operating system's name and release, read twice before giving up.
bool ReadSystemVersion(std::string& version, int& error) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct utsname u {};
    if (::uname(&u) == 0) {
      version = std::string(u.sysname) + " " + u.release;
      return true;
    }
    error = errno;
  }
  return false;
}

bool CreateKey(const std::string& key) {
  const int rc = vexa::RegCreateKey(HKEY_LOCAL_MACHINE, key.c_str());
  if (rc != 0) Trace(1, "RegCreateKey %s failed return %d\r\n", key.c_str(), rc);
  return rc == 0;
}

bool WriteValue(const std::string& key, const char* name, DWORD type, const BYTE* data, std::size_t size) {
  const int rc = RegWriteValue(HKEY_LOCAL_MACHINE, key.c_str(), name, type, data, static_cast<DWORD>(size));
  if (rc != 0) Trace(1, "RegSetValue %s \"%s\" failed return %d\r\n", key.c_str(), name, rc);
  return rc == 0;
}

// The key, its "ATR" and its "Crypto Provider"; each write is checked.
bool WriteCardType(const CardType& type) {
  const std::string key = CardTypeKey(type);
  return CreateKey(key) && WriteValue(key, "ATR", REG_BINARY, type.atr.data(), type.atr.size()) &&
         WriteValue(key, "Crypto Provider", REG_SZ, reinterpret_cast<const BYTE*>(kProviderName),
                    sizeof kProviderName);
}

// libVEXA_CSP.so in the folder this engine was loaded from ("" when unknown).
std::string ProviderImagePath() {
  std::string self = vexa::ModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
  if (self.empty()) return {};
  char real[PATH_MAX];
  if (::realpath(self.c_str(), real) != nullptr) self = real;
  const std::size_t slash = self.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
  return folder + "/" + kProviderLibrary;
}

// The provider-list entry: "Image Path" and "Type".
bool WriteProviderEntry() {
  const std::string image = ProviderImagePath();
  if (image.empty()) {
    Trace(1, "DllRegisterServer: the engine's own path is unknown\r\n");
    return false;
  }
  const BYTE type[4] = {static_cast<BYTE>(kProvRsaFull), 0, 0, 0};
  return CreateKey(kProviderKey) &&
         WriteValue(kProviderKey, "Image Path", REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                    image.size() + 1) &&
         WriteValue(kProviderKey, "Type", REG_DWORD, type, sizeof type);
}

HRESULT Register() {
  if (!CreateKey(CardTypeKey(kCardTypes[0]))) return 1;
  Trace(1, "GetSystemVersion\r\n");
  std::string version;
  int error = 0;
  if (!ReadSystemVersion(version, error)) {
    Trace(1, "GetSystemVersion failed return 0x%08x\r\n", static_cast<unsigned>(error));
    return 0;
  }
  Trace(3, "System version: %s\r\n", version.c_str());
  for (const CardType& type : kCardTypes)
    if (!WriteCardType(type)) return 1;
  return WriteProviderEntry() ? 0 : 1;
}

HRESULT Unregister() {
  // Opened, never created: a missing key stays missing.
  HRESULT rc = 0;
  if (vexa::RegOpenKey(HKEY_LOCAL_MACHINE, kCardTypesKey) != 0) {
    Trace(1, "RegOpenKey %s failed\r\n", kCardTypesKey);
    rc = 1;
  } else {
    // A card type that is not there is skipped.
    for (const CardType& type : kCardTypes) (void)vexa::RegDeleteKey(HKEY_LOCAL_MACHINE, CardTypeKey(type).c_str());
  }
  (void)vexa::RegDeleteKey(HKEY_LOCAL_MACHINE, kProviderKey);
  return rc;
}

}  // namespace
}  // namespace vexa::kernel::registration

HRESULT DllRegisterServer(void) {
  using namespace vexa::kernel::registration;
  return vexa::BoundaryTraced(RegistrationCodes(), "DllRegisterServer", [] { return Register(); });
}

HRESULT DllUnregisterServer(void) {
  using namespace vexa::kernel::registration;
  return vexa::BoundaryTraced(RegistrationCodes(), "DllUnregisterServer", [] { return Unregister(); });
}
