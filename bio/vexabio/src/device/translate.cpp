// The result codes of the fingerprint libraries as status codes, and the
// configuration data of the security levels.
#include <string>
#include <vector>

#include "device/device_common.h"
#include "vexa/bio/sensor_api.h"
#include "vexa/platform/registry.h"

namespace vexa::bio {

// Codes map one to one onto status codes, except that the communication, busy and I/O codes all
// become BIO_ERR_COMM. Any code not listed becomes BIO_ERR_UNKNOWN, so a caller never sees a raw
// sensor-library value.
long TranslatePb(long rc) noexcept {
  switch (rc) {
    case PB_OK: return BIO_SUCCESS;
    case PB_E_DEVICE: return BIO_ERR_NO_DEVICE;
    case PB_E_MEMORY: return BIO_ERR_MEMORY;
    case PB_E_PARAM: return BIO_ERR_PARAM;
    case PB_E_FORMAT: return BIO_ERR_FORMAT;
    case PB_E_CANCELLED: return BIO_ERR_USER_BREAK;
    case PB_E_COMM:
    case PB_E_BUSY:
    case PB_E_IO: return BIO_ERR_COMM;
    case PB_E_NOT_INIT: return BIO_ERR_NOT_INIT;
    default: return BIO_ERR_UNKNOWN;
  }
}

// Several BioMatch codes collapse into one status: both memory codes become BIO_ERR_MEMORY, and
// the handle, buffer and state codes plus the bare 18 and 20 become BIO_ERR_PARAM. Sensor failures
// are reported as BIO_ERR_COMM, and unlisted codes as BIO_ERR_UNKNOWN.
long TranslatePbb(long rc) noexcept {
  switch (rc) {
    case PBB_OK: return BIO_SUCCESS;
    case PBB_E_MEMORY:
    case PBB_E_NOMEM: return BIO_ERR_MEMORY;
    case PBB_E_CANCELLED: return BIO_ERR_USER_BREAK;
    case PBB_E_FORMAT: return BIO_ERR_FORMAT;
    case PBB_E_PARAM:
    case PBB_E_HANDLE:
    case PBB_E_BUFFER:
    case PBB_E_STATE:
    case 18:
    case 20: return BIO_ERR_PARAM;
    case PBB_E_COMM:
    case PBB_E_SENSOR: return BIO_ERR_COMM;
    case PBB_E_NOT_INIT: return BIO_ERR_NOT_INIT;
    case PBB_E_NOT_SUPPORTED: return BIO_ERR_NOT_AVAILABLE;
    case PBB_E_TIMEOUT: return BIO_ERR_TIMEOUT;
    default: return BIO_ERR_UNKNOWN;
  }
}

// 6 is tested before delegating, so it never reaches TranslatePbb's table; every other wizard
// result is read as a BioMatch code.
long TranslateEnrollHook(long rc) noexcept {
  if (rc == 6) return BIO_ERR_NOT_INIT;
  return TranslatePbb(rc);
}

namespace {

// The rows are in level order, so level n is at index n - 1. FindSecurityLevel relies on this
// order and on there being exactly five rows, one for each level from kMinSecurityLevel to
// kMaxSecurityLevel.
constexpr SecurityLevel kLevels[] = {
    {{0x00, 0x02, 0x01, 0x9F, 0x00, 0x00}, {0x00, 0x03, 0x01, 0x85, 0x00, 0x00}, PBB_PURPOSE_LEVEL1},
    {{0x00, 0x02, 0x01, 0xA7, 0x00, 0x00}, {0x00, 0x03, 0x01, 0xA5, 0x00, 0x00}, PBB_PURPOSE_LEVEL2},
    {{0x00, 0x03, 0x01, 0xB6, 0x00, 0x00}, {0x00, 0x03, 0x01, 0xBE, 0x00, 0x00}, PBB_PURPOSE_LEVEL3},
    {{0x00, 0x04, 0x01, 0xB6, 0x00, 0x00}, {0x00, 0x03, 0x01, 0xD3, 0x00, 0x00}, PBB_PURPOSE_LEVEL4},
    {{0x00, 0x05, 0x01, 0xC7, 0x00, 0x00}, {0x00, 0x03, 0x01, 0xDB, 0x00, 0x00}, PBB_PURPOSE_LEVEL5},
};

}  // namespace

const SecurityLevel* FindSecurityLevel(long level) noexcept {
  // The range check comes before indexing: level 0 or 6 returns null instead of reading outside
  // kLevels, and level 3 gives kLevels[2].
  if (level < kMinSecurityLevel || level > kMaxSecurityLevel) return nullptr;
  return &kLevels[level - kMinSecurityLevel];
}

std::string FingerprintLibraryPath(const char* valueName, const char* defaultName) {
  std::vector<BYTE> data;
  DWORD type = REG_NONE;
  // Only a successful read of a text type counts; a number or binary value under the same name
  // falls back to defaultName.
  if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, valueName, data, &type) == 0 &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // Registry text data can carry its terminating NULs inside its size, so trailing NULs are
    // stripped: "libpb.so\0" becomes "libpb.so".
    std::string path(data.begin(), data.end());
    while (!path.empty() && path.back() == '\0') path.pop_back();
    // A text with an embedded NUL is not a path.
    if (!path.empty() && path.find('\0') == std::string::npos) return path;
  }
  // Reached on a failed read, a non-text type, a text that is empty after stripping, or a text
  // with an embedded NUL.
  return defaultName;
}

}  // namespace vexa::bio
