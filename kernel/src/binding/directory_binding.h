// The join between the token (CToken), the card directory (CSerializeGDO) and
// the object collections: a token that attaches an application with a
// directory path gets its directory loaded into a serializer registered for
// the slot, and the certificates, data objects and 3DES keys of the directory
// become engine objects. Security and RSA entries stay as read and are written
// back unchanged.
//
// Locks: the binding's table lock is a leaf, held only while the table is read
// or changed (never around card work, a save or an object-layer call).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vexa/platform/wintypes.h"

class CToken;

namespace vexa::kernel::binding {

// Installs the token's directory hook (engine start) / removes it (stop).
void Install();
void Uninstall();

// A token is closing: each directory loaded through it is saved when it has
// something to write (removed: the card left, no box is shown), then dropped
// with its registration. Called with the slot's lock held.
void CloseDirectories(CToken& token, bool removed);

// What the object backend needs of a loaded directory.
struct DirectoryFacts {
  DWORD serializer = 0;
  bool version2 = true;
  std::vector<BYTE> certAid, certPath, dataAid, dataPath;  // the lists' locations (version 2)
};
// The directory of application aid on the slot (empty aid: the first one).
bool FindDirectory(DWORD hSlot, std::span<const BYTE> aid, DirectoryFacts& out);
bool FindDirectoryById(DWORD serializer, DirectoryFacts& out);
// Marks the directory modified (written at the next save); false when unknown.
bool MarkModified(DWORD serializer);

// The object layer's backend over the tokens (object_binding.cpp).
void InstallObjectBackend();
void UninstallObjectBackend();

// Number of directories loaded through the token of slot hSlot (for tests).
std::size_t LoadedCount(DWORD hSlot);

}  // namespace vexa::kernel::binding
