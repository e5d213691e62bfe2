// CSerializeGDO: one card directory of a token, loaded into the engine's
// objects and saved back to the card.
//
// The serializer works against two interfaces that the token and the object
// collections implement (IDirectoryCard, IDirectoryObjects), and shows its
// message boxes through IDirectoryPrompter.
//
// Locks: the token lock (IDirectoryCard::LockToken, the slot's lock) is taken
// for each save and released around every message box; the serializer's own
// mutex m_mu is a leaf held only while its model and flags are read or changed
// (never around card work, object-layer calls or prompts).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "directory/model.h"
#include "vexa/platform/prompt.h"

namespace vexa::kernel::directory {

// What goes to the card in one directory write.
struct DirectoryWrite {
  std::span<const BYTE> aid;       // the application holding the directory
  std::span<const BYTE> path;      // the directory file
  std::span<const BYTE> encoding;  // the directory encoding (uncompressed; for the shared block)
  std::span<const BYTE> file;      // the octets for the file (compressed when the token found it so)
};

// The token's side (CToken implements it).
class IDirectoryCard {
 public:
  virtual ~IDirectoryCard() = default;
  // The token lock; LockToken waits without time-out and returns false when the
  // lock cannot be had (token gone). TryLockToken does not wait.
  virtual bool LockToken() = 0;
  virtual bool TryLockToken() = 0;
  virtual void UnlockToken() = 0;
  virtual bool IsTokenPresent() = 0;
  // 0 and the card's UID, or a kernel code.
  virtual int32_t GetUID(std::vector<BYTE>& uid) = 0;
  // Writes the file (the token's SaveGDO): 0, or a kernel code (-0x6A84 when the
  // file is too small).
  virtual int32_t WriteDirectory(const DirectoryWrite& w) = 0;
  // Reconnects, checks the UID, writes (the token's RestoreGDO):
  // SCARD_E_UNKNOWN_CARD for another card, with nothing written.
  virtual int32_t RestoreDirectory(const DirectoryWrite& w, std::span<const BYTE> uid) = 0;
  // Version 1: the token-information section the token keeps (its element, 30 L
  // { items }); empty when the token has none. Called under the token lock.
  virtual std::vector<BYTE> BuildTokenInfoSection() = 0;
  // Version 1 load: the token-information section read from the card.
  virtual void TakeTokenInfoSection(std::span<const BYTE> section) = 0;
};

// One object of the slot as the save writes it.
struct SavedObject {
  uint32_t key = 0;          // the object's key (as returned at load, or its own for new objects)
  bool createdHere = false;  // created in this process (not loaded from the card)
  TypedEntry entry;
};

// The object collections' side.
class IDirectoryObjects {
 public:
  virtual ~IDirectoryObjects() = default;
  // Version 2 load: turns an entry into an engine object of the slot bound to
  // the serializer; returns its key, or 0 when the entry is not turned into an
  // object (it is then kept as read).
  virtual uint32_t LoadEntry(ListKind kind, const TypedEntry& entry, uint32_t serializerId) = 0;
  // Version 1 load: the entry at 1-based index of the section key (0x10, 0x12,
  // 0x13, 0x14); the object decodes it itself. Returns its key or 0.
  virtual uint32_t LoadEntryV1(BYTE sectionKey, DWORD index, std::span<const BYTE> entry,
                               uint32_t serializerId) = 0;
  // Version 2 save: the objects of the slot in one list, in collection order.
  // Called under the token lock, never under the serializer's mutex.
  virtual void Snapshot(ListKind kind, uint32_t serializerId, std::vector<SavedObject>& out) = 0;
  // Version 1 save, before the encoding is built (under the token lock, never
  // under the serializer's mutex): objects that have no entry yet take their
  // place through the section updates.
  virtual void BeforeSaveV1(uint32_t serializerId) { (void)serializerId; }
};

// Message boxes (never called with a lock held).
class IDirectoryPrompter {
 public:
  virtual ~IDirectoryPrompter() = default;
  virtual PromptAnswer Show(UINT textId, PromptButtons buttons, PromptIcon icon, long code) = 0;
};
// The prompt program's boxes (caption "Attention").
IDirectoryPrompter& DefaultPrompter();

// What a load leaves for the token.
struct LoadResults {
  bool version2 = false;
  bool compressed = false;
  std::vector<BYTE> directoryAid;  // version 2
  std::vector<BYTE> label;         // version 2, at most 32 octets
  struct Location {
    bool present = false;
    std::vector<BYTE> aid, path;   // each at most 100 octets
  };
  std::array<Location, kListCount> locations;  // by ListKind
  BYTE pinRef = 0, pukRef = 0;     // from security entries labelled "PIN" / "PUK"
  bool bioPin = false;
};

struct SerializerOptions {
  std::chrono::milliseconds savePeriod{15000};  // version-1 deferred save ("SerializeGDO")
  bool gdoLog = false;                          // dump each encoding ("GDO_log")
};
// The options the engine's configuration gives ("SerializeGDO", "GDO_log").
SerializerOptions ConfiguredSerializerOptions();

class CSerializeGDO {
 public:
  CSerializeGDO(long hSlot, std::span<const BYTE> aid, std::span<const BYTE> path, IDirectoryCard& card,
                IDirectoryObjects& objects, IDirectoryPrompter& prompter, SerializerOptions options);
  ~CSerializeGDO();  // stops the deferred save thread (no last save)
  CSerializeGDO(const CSerializeGDO&) = delete;
  CSerializeGDO& operator=(const CSerializeGDO&) = delete;

  // Loads the directory file's octets: 0 or a kernel code (-2 for an exception
  // inside a loader, ERR_SERIALIZE for a directory of neither version,
  // ERR_SAVE_THREAD when the version-1 save thread cannot start).
  int32_t Load(std::span<const BYTE> file, LoadResults& results);

  // Saves when modified or version 2 (see CSerialize::SaveGDO). 0 or a code.
  // With prompts false no box is shown (a close driven by the card's removal):
  // an OK box counts as shown, a Retry/Cancel box as Cancel.
  int32_t Save(bool prompts = true);

  // Version-1 section updates (set the modified flag on success).
  int32_t SaveSecurityObj(DWORD index, std::span<const BYTE> entry);
  int32_t SaveRsaObj(DWORD index, std::span<const BYTE> entry);
  int32_t SaveX509Obj(DWORD index, std::span<const BYTE> entry);
  // Appends a certificate entry at the end of its section (made when absent);
  // index gets its position.
  int32_t AppendX509Obj(std::span<const BYTE> entry, DWORD& index);
  // The same for an RSA key entry.
  int32_t AppendRsaObj(std::span<const BYTE> entry, DWORD& index);
  // A copy of the entries of a version-1 section (none when absent or not
  // walkable).
  std::vector<Bytes> SectionEntriesV1(BYTE key) const;
  int32_t SaveDataObj(std::span<const BYTE> key, std::span<const BYTE> entry);
  int32_t DeleteDataObj(std::span<const BYTE> key);
  int32_t SaveTokenInfo(std::span<const BYTE> section);

  void SetModified(bool flag);
  bool IsModified() const;
  bool IsVersion2() const;
  uint32_t Id() const noexcept { return m_id; }
  long SlotHandle() const noexcept { return m_hSlot; }
  // The encoding last loaded or written.
  std::vector<BYTE> LastEncoding() const;
  // Version 2: the directory's label, as loaded or as set; SetLabel changes it
  // for the next save and marks the directory modified (false for version 1).
  std::vector<BYTE> Label() const;
  bool SetLabel(std::span<const BYTE> label);

 private:
  int32_t LoadV2(DirectoryV2& dir, LoadResults& results);
  int32_t LoadV1(std::span<const BYTE> encoding, LoadResults& results);
  // Builds the encoding to write (under the token lock). 0 or a code.
  int32_t BuildV2(std::vector<BYTE>& encoding, DirectoryV2& next);
  int32_t SaveLocked(bool fromThread, bool prompts);
  void DumpEncoding(std::span<const BYTE> encoding);
  int32_t UpdateSection(BYTE key, DWORD index, std::span<const BYTE> entry);
  void ThreadMain();
  int32_t StartThread();
  void StopThread();

  const uint32_t m_id;
  const long m_hSlot;
  const std::vector<BYTE> m_aid;
  const std::vector<BYTE> m_path;
  IDirectoryCard& m_card;
  IDirectoryObjects& m_objects;
  IDirectoryPrompter& m_prompter;
  const SerializerOptions m_options;

  // m_mu guards every member below it and the thread's stop flag (a leaf).
  mutable std::mutex m_mu;
  bool m_bModified = false;
  bool m_bVersion2 = false;
  bool m_bCompressed = false;
  std::vector<BYTE> m_pbsData;  // the encoding last loaded or written
  DirectoryV2 m_v2;
  DirectoryV1 m_v1;
  bool m_bStop = false;
  std::condition_variable m_stopCv;
  std::thread m_thread;
};

// The serializers of each slot, for CSerialize::SaveGDO. Its mutex is a leaf
// held only while the table is read or changed.
class DirectoryRegistry {
 public:
  static DirectoryRegistry& Instance();
  void RegisterSlot(long hSlot);
  void Add(long hSlot, std::shared_ptr<CSerializeGDO> serializer);
  void RemoveSlot(long hSlot);
  // Saves every serializer of the slot that is modified or version 2; the first
  // failure is returned. ERR_NO_SLOT_FOUND for a slot not registered.
  int32_t SaveSlot(long hSlot);

 private:
  std::mutex m_mu;  // guards m_slots
  std::vector<std::pair<long, std::vector<std::shared_ptr<CSerializeGDO>>>> m_slots;
};

}  // namespace vexa::kernel::directory
