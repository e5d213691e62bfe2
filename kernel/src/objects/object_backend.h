// What the object layer needs from the card and from the card directory: the
// token's card operations, the directory serializer's updates and the
// certificate monitor's notification, behind one interface. The engine binds
// it to CToken and CSerializeGDO; tests bind it to a fake.
//
// Results are kernel status codes: 0, a negative ERR_ code, a negated card
// status word (-0x6A82 file not found) or a PC/SC code.
//
// Locking: WithCard runs its work under the slot's lock and the token's card
// transaction (locks 4 and 6 of kernel_locks.h), and the card and directory
// operations below are called only from inside such a work. The caller may
// hold an object's mutex (lock 1) and never holds a collection lock.
// NotifyMonitor is called with no engine lock held.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "objects/attribute_store.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/wintypes.h"

namespace vexa::kernel::objects {

class CObj;

// Where an object's file lives: what the token needs to select it and name it.
struct ObjectPlace {
  DWORD hSlot = 0;
  DWORD serializer = 0;        // the directory the object belongs to
  Bytes aid;                   // application of the folder (may be empty)
  Bytes path;                  // path of the folder
  std::array<BYTE, 2> id{};    // file identifier (0000 before one is allocated)
};

// The directory of an application on a token.
struct DirectoryInfo {
  DWORD serializer = 0;  // its identifier
  int version = 2;       // 1 or 2
  Bytes certListAid;     // where new certificate files go
  Bytes certListPath;
  Bytes dataListAid;     // where new data files go
  Bytes dataListPath;
};

enum class FileKind {
  Certificate,  // a certificate file in the certificate list's folder
  Data,         // a data file in the data list's folder
  Des3Key,      // the folder of a 3DES key
};

class ObjectBackend {
 public:
  virtual ~ObjectBackend() = default;

  // ---- slots (no lock needed) ----
  // 0 when hSlot is the current handle of a slot; ERR_NO_SLOT_FOUND when no
  // slot has its index; ERR_NO_OBJ_FOUND when the slot's card was exchanged.
  virtual long CheckSlot(DWORD hSlot) = 0;
  // The reader name of the slot.
  virtual long SlotName(DWORD hSlot, std::string& name) = 0;

  // ---- the card transaction ----
  // Runs work under the slot's lock and the card transaction; returns its
  // result, or ERR_NO_SLOT_FOUND / ERR_NO_OBJ_FOUND as CheckSlot (work not run).
  virtual long WithCard(DWORD hSlot, const std::function<long()>& work) = 0;

  // ---- inside WithCard: directory ----
  // The directory of the application aid on the slot's token. -1 when the
  // token has none for it.
  virtual long OpenDirectory(DWORD hSlot, std::span<const BYTE> aid, DirectoryInfo& info) = 0;
  // 1 or 2: the version of the directory of that serializer (0: unknown).
  virtual int DirectoryVersion(DWORD serializer) = 0;
  // The serializer's modified mark (written at the next save).
  virtual long SetModified(DWORD serializer) = 0;
  // Version 1: re-serializes the object's entry at its place in its section
  // (certificates; the entry records state 8 after a destroy).
  virtual long SaveEntryV1(DWORD serializer, const CObj& obj) = 0;
  // Version 1: replaces or appends the data object's entry / removes it.
  virtual long SaveDataObjV1(DWORD serializer, const CObj& obj) = 0;
  virtual long DeleteDataObjV1(DWORD serializer, const CObj& obj) = 0;
  // Re-serializes the token-information section (version 1) / the token's
  // information (version 2).
  virtual long SaveTokenInfo(DWORD serializer) = 0;

  // ---- inside WithCard: card ----
  // The first free file identifier in the folder of place (selected first).
  virtual long AllocateFileId(FileKind kind, const ObjectPlace& place, std::array<BYTE, 2>& id) = 0;
  // Writes contents to the file place.id (made when missing). protection:
  // certificates 1 protected, 0 not; data files their access class (bit 0x04
  // protected). pinRef is the reference of the PIN that protects a data file.
  // *created tells whether the file now exists on the card (also on failure),
  // so that a failed create can remove it.
  virtual long WriteFile(FileKind kind, const ObjectPlace& place, std::span<const BYTE> contents,
                         BYTE protection, BYTE pinRef, bool* created) = 0;
  // The whole contents of the file place.id (decompressed when stored so).
  // The backend picks the folder: the list's location with a version-2
  // directory, place.aid and place.path with version 1.
  virtual long ReadFile(FileKind kind, const ObjectPlace& place, Bytes& contents) = 0;
  // Deletes the file place.id (a data file also lowers the token's data-object
  // counter).
  virtual long DeleteFile(FileKind kind, const ObjectPlace& place) = 0;
  // Makes a 3DES key on the card with the value (empty: the card's token
  // draws one) and gives its identifier.
  virtual long CreateDes3Key(const ObjectPlace& place, std::span<const BYTE> value,
                             std::array<BYTE, 2>& id) = 0;
  // 3DES encipher or decipher with the key of place.id (key reference: the
  // second byte of the identifier); at most 255 bytes out.
  virtual long Des3Cipher(const ObjectPlace& place, bool encipher, std::span<const BYTE> in,
                          SecureBytes& out) = 0;
  // The PIN object labelled label on the slot (and of the application aid when
  // not empty; find criteria 0x0409): the PIN reference that protects a data
  // file. ERR_NO_OBJ_FOUND when there is none.
  virtual long FindSecurityObject(DWORD hSlot, std::span<const BYTE> aid, const std::string& label,
                                  BYTE& pinRef) = 0;

  // ---- no lock held ----
  // Tells the certificate monitor that a certificate was written (write true)
  // or destroyed. Failures are the backend's to trace; nothing is returned.
  virtual void NotifyMonitor(const std::string& slotName, std::span<const BYTE> label,
                             std::span<const BYTE> contents, bool write) = 0;
};

// The backend the interfaces use (none until the engine or a test installs
// one: every card operation then answers ERR_NO_SLOT_FOUND).
std::shared_ptr<ObjectBackend> GetObjectBackend();
void SetObjectBackend(std::shared_ptr<ObjectBackend> backend);

// A counter of objects on the token (the token information's data-object
// counter among them): it never goes below 0.
class ObjectCounter {
 public:
  explicit ObjectCounter(DWORD value = 0) noexcept : m_value(value) {}
  void Increase() noexcept { if (m_value != 0xFFFFFFFFu) ++m_value; }
  void Decrease() noexcept { if (m_value != 0) --m_value; }
  DWORD Value() const noexcept { return m_value; }

 private:
  DWORD m_value;
};

}  // namespace vexa::kernel::objects
