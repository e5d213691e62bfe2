// The join between the token (CToken), the card directory (CSerializeGDO) and
// the object collections: a token that attaches an application with a
// directory path gets its directory loaded into a serializer registered for
// the slot, and the certificates, data objects and 3DES keys of the directory
// become engine objects, its PIN entries security objects and its RSA entries
// private keys (key_binding.h). Entries of kinds the engine does not know are
// written back unchanged.
//
// Locks: the binding's table lock is a leaf, held only while the table is read
// or changed (never around card work, a save or an object-layer call).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vexa/platform/wintypes.h"

class CToken;

namespace vexa::kernel::objects {
class CObj;
}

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
  std::vector<BYTE> rsaAid, rsaPath;                        // where new key folders go (version 2)
};
// The directory of application aid on the slot (empty aid: the first one).
bool FindDirectory(DWORD hSlot, std::span<const BYTE> aid, DirectoryFacts& out);
bool FindDirectoryById(DWORD serializer, DirectoryFacts& out);
// Marks the directory modified (written at the next save); false when unknown.
bool MarkModified(DWORD serializer);

// Version-1 directories (called under the slot's lock, with no object field
// lock held). Each answers 0 or a kernel code; ERR_NO_OBJ_FOUND for an
// unknown directory.
// Re-serializes a certificate's entry at its position; a certificate that has
// none yet takes the first position whose entry holds no file (state 1 or 8;
// its placeholder object leaves the collection), else one after the last.
long SaveCertEntryV1(DWORD serializer, const objects::CObj& o);
// Replaces or appends a data object's entry / removes it (none there: 0).
long SaveDataEntryV1(DWORD serializer, const objects::CObj& o);
long DeleteDataEntryV1(DWORD serializer, const objects::CObj& o);
// Re-serializes the token-information section (version 2: marks modified).
long SaveTokenInfoSection(DWORD serializer);

// The object layer's backend over the tokens (object_binding.cpp).
void InstallObjectBackend();
void UninstallObjectBackend();

// While it lives, object-layer card work on this thread for the token's slot
// runs on that token directly: the thread holds the slot's lock already (a
// directory load pairing reloaded objects reads their files), so the slot
// table, whose lock comes first, is not asked again.
class TokenWorkScope {
 public:
  explicit TokenWorkScope(CToken& token) noexcept;
  ~TokenWorkScope();
  TokenWorkScope(const TokenWorkScope&) = delete;
  TokenWorkScope& operator=(const TokenWorkScope&) = delete;

 private:
  CToken* m_outer;
};

// Number of directories loaded through the token of slot hSlot (for tests).
std::size_t LoadedCount(DWORD hSlot);

}  // namespace vexa::kernel::binding

// ---- what the slot queries and the 3DES keys read of a loaded directory ----
namespace vexa::kernel::binding {

// A loaded directory as the slot queries see it. PIN and key entries are the
// security and RSA entries the directory keeps as read (version 2: its lists;
// version 1: its sections).
struct DirectorySummary {
  DWORD serializer = 0;
  bool version2 = true;
  std::vector<BYTE> label;  // version 2: the directory's label (at most 32 octets)
  struct Pin {
    std::vector<BYTE> label;
    std::vector<BYTE> aid;  // the entry's own AID (empty: its list's)
    BYTE id = 0;            // the PIN reference
    BYTE maxLen = 0;
  };
  std::vector<Pin> pins;  // in card order (version 2: up to a second secure-authentication entry)
  struct Key {
    DWORD bits = 1024;
    BYTE keyType = 0;
  };
  std::vector<Key> keys;
  std::vector<BYTE> des3Aid, des3Path;  // the 3DES list's location
};
// The directory of application aid on the slot (empty aid: the first one);
// false when the slot has none loaded. Without entries, pins and keys stay
// empty (the directory's encoding is not decoded).
bool SummariseDirectory(DWORD hSlot, std::span<const BYTE> aid, DirectorySummary& out, bool entries = true);
// The same for the directory of a serializer.
bool SummariseDirectoryById(DWORD serializer, DirectorySummary& out, bool entries = true);
// Version 2: sets the label written with the directory's next save and marks
// the directory modified. false when the slot has no version-2 directory.
bool SetDirectoryLabel(DWORD hSlot, std::span<const BYTE> label);

}  // namespace vexa::kernel::binding
