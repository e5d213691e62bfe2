// DllRegisterServer and DllUnregisterServer: the card types in the smart-card
// database and the provider entry, in the HKEY_LOCAL_MACHINE registry file.
//
// Access rights: on Windows each card-type key gets a DACL granting full access
// to Everyone, CREATOR OWNER and the Administrators. A registry file has no
// per-key rights: the file's own owner and mode stand for them for every key in
// it (a new file is made with mode 0600; an existing file keeps its mode and
// owner when it is rewritten). A file that does not grant this process writing
// is refused before anything is written: the registry writer replaces the file
// by renaming a new one over it, which the file's own mode would not stop.
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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

// The keys of the registry file may be opened for writing (KEY_WRITE): the file
// grants this process writing, or is not there yet (the first write makes it,
// where its folder lets it).
bool RegistryWritable() {
  const std::string path = vexa::RegistryFilePath(HKEY_LOCAL_MACHINE);
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return true;
  const int error = errno;
  if (error == ENOENT) return true;
  Trace(1, "The registry file %s cannot be written: %s\r\n", path.c_str(), std::strerror(error));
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
  if (!RegistryWritable() || !CreateKey(CardTypeKey(kCardTypes[0]))) return 1;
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
  // Opened, never created: a missing key stays missing. A file this process may
  // not write keeps every key.
  if (!RegistryWritable()) return 1;
  HRESULT rc = 0;
  if (vexa::RegOpenKey(HKEY_LOCAL_MACHINE, kCardTypesKey) != 0) {
    // No card-type key at all (never registered, or unregistered already:
    // removing its last card type removed it too): nothing of ours is there.
    Trace(2, "RegOpenKey %s: not there, no card type to remove\r\n", kCardTypesKey);
  } else {
    // A card type that is not there is skipped; one that is still there after
    // its removal (a folder the registry file cannot be replaced in) is a failure.
    for (const CardType& type : kCardTypes) {
      const std::string key = CardTypeKey(type);
      if (vexa::RegDeleteKey(HKEY_LOCAL_MACHINE, key.c_str()) != 0 &&
          vexa::RegOpenKey(HKEY_LOCAL_MACHINE, key.c_str()) == 0) {
        Trace(1, "RegDeleteKey %s failed\r\n", key.c_str());
        rc = 1;
      }
    }
  }
  if (vexa::RegDeleteKey(HKEY_LOCAL_MACHINE, kProviderKey) != 0 &&
      vexa::RegOpenKey(HKEY_LOCAL_MACHINE, kProviderKey) == 0) {
    Trace(1, "RegDeleteKey %s failed\r\n", kProviderKey);
    rc = 1;
  }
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
