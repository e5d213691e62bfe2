// The software provider's key containers, one file per container:
//   folder  $VEXA_KEYS_DIR, else $XDG_DATA_HOME/vexa/keys, else
//           ~/.local/share/vexa/keys (made with mode 0700 when missing; a
//           wider mode is narrowed; a symbolic link or a folder of another
//           user is refused)
//   file    <hex of the container name's bytes>.key, mode 0600; the name never
//           reaches the path as text
//   content "VXKEYS1\n", then per key: key spec, flags (CRYPT_EXPORTABLE) and
//           blob length as 32-bit little-endian numbers, and the key's
//           PRIVATEKEYBLOB
// A file is replaced by writing a temporary file in the folder, syncing it and
// renaming it over the old one, under an exclusive lock on the folder's ".lock"
// file, so that two processes changing one container lose nothing. Key bytes
// are held in wiping buffers only.
#pragma once

#include <string>
#include <vector>

#include "vexa/platform/secure.h"
#include "vexa/services/wincrypt.h"

namespace vexa::capi::soft {

struct StoredKey {
  DWORD spec = 0;   // AT_KEYEXCHANGE or AT_SIGNATURE
  DWORD flags = 0;  // CRYPT_EXPORTABLE
  SecureBytes blob;  // PRIVATEKEYBLOB
};

// The longest container name, in bytes (the file name doubles it).
constexpr std::size_t kMaxContainerName = 120;

// The folder of the containers (made when missing). NTE_FAIL when it cannot be
// made or is not safe to use.
std::string KeyFolder();
// The file name of a container (no folder).
std::string ContainerFileName(const std::string& container);

// NTE_EXISTS when it exists.
void CreateContainer(const std::string& container);
// NTE_BAD_KEYSET when missing.
void DeleteContainer(const std::string& container);
bool ContainerExists(const std::string& container);
// The keys of a container (NTE_BAD_KEYSET when missing or unreadable).
std::vector<StoredKey> LoadContainer(const std::string& container);
// Adds or replaces the key of that spec (NTE_BAD_KEYSET when the container is
// missing).
void StoreKey(const std::string& container, StoredKey key);
// The names of every container in the folder, in file-name order.
std::vector<std::string> ListContainers();

// The container file format, for tests and the fuzz target: parsing never
// reads past the text and refuses a malformed file (false).
bool ParseContainerFile(const SecureBytes& content, std::vector<StoredKey>& keys);
SecureBytes FormatContainerFile(const std::vector<StoredKey>& keys);

}  // namespace vexa::capi::soft
