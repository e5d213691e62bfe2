// A fake of the object layer's card and directory side for the object tests: a
// few slots, files kept in memory, every call written to a log in order, and
// the result of each operation settable.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_slots.h"
#include "objects/object.h"
#include "objects/object_backend.h"
#include "vexa/kernel/status.h"

namespace objects_test {

using vexa::kernel::objects::Bytes;
using vexa::kernel::objects::CObj;
using vexa::kernel::objects::DirectoryInfo;
using vexa::kernel::objects::FileKind;
using vexa::kernel::objects::ObjectBackend;
using vexa::kernel::objects::ObjectPlace;

using fake_slots::kSlotA;
using fake_slots::kSlotB;
using fake_slots::kStaleA;
using fake_slots::kUnknownSlot;

// Stands in for the card and directory layer: each call appends a tag to log in call order so a
// test can compare the whole sequence, results come from the public settings below, and file
// contents live in files keyed by kind and id.
class FakeBackend : public ObjectBackend {
 public:
  // ---- settings ----
  int version = 2;
  long openResult = 0;         // OpenDirectory
  long writeResult = 0;        // WriteFile
  // Used only when writeResult is nonzero: true still stores the file and reports it as created,
  // so a failed write leaves a file behind; false stores nothing.
  bool writeCreatesOnFailure = true;
  long deleteResult = 0;       // DeleteFile
  long setModifiedResult = 0;  // SetModified
  long readResult = 0;         // ReadFile
  long cipherResult = 0;
  std::size_t cipherOutLen = 8;  // bytes the card answers
  // The throw comes after the file is stored and *created is set, so the file exists when the
  // exception leaves WriteFile.
  bool throwInWrite = false;     // WriteFile throws after making the file
  BYTE pinRef = 0x81;
  long securityResult = 0;

  // ---- state ----
  std::map<std::pair<int, unsigned>, Bytes> files;  // (kind, id) -> contents
  std::vector<std::string> log;                     // calls, in order
  // CreateDes3Key splits this into a high byte then a low byte and then increments it, so 0x1000
  // gives the id {0x10, 0x00} and the next key gets 0x1001.
  unsigned nextId = 0x1000;
  int notifies = 0;

  static unsigned Id(const std::array<BYTE, 2>& id) { return fake_slots::FileId(id); }
  bool HasFile(FileKind k, unsigned id) const { return files.count({static_cast<int>(k), id}) != 0; }

  long CheckSlot(DWORD h) override { return fake_slots::CheckSlot(h); }
  // Does not consult CheckSlot: every handle other than kSlotA, unknown ones included, is named
  // "Reader B".
  long SlotName(DWORD h, std::string& name) override {
    name = h == kSlotA ? "Reader A" : "Reader B";
    return 0;
  }
  // A slot rejected by CheckSlot returns its code before anything is logged; otherwise work runs
  // between the "lock" and "unlock" entries and its result is returned, so the log entries of
  // calls made inside work fall within that pair.
  long WithCard(DWORD h, const std::function<long()>& work) override {
    if (const long r = CheckSlot(h); r != 0) return r;
    log.push_back("lock");
    const long r = work();
    log.push_back("unlock");
    return r;
  }
  // info is filled with the fixed values even when openResult is a failure.
  long OpenDirectory(DWORD, std::span<const BYTE>, DirectoryInfo& info) override {
    log.push_back("open");
    info.serializer = 7;
    info.version = version;
    info.certListPath = {0x3F, 0x00, 0x11, 0x00};
    info.dataListPath = {0x3F, 0x00, 0x12, 0x00};
    return openResult;
  }
  int DirectoryVersion(DWORD) override { return version; }
  long SetModified(DWORD) override {
    log.push_back("modified");
    return setModifiedResult;
  }
  long SaveEntryV1(DWORD, const CObj&) override {
    log.push_back("save-entry");
    return 0;
  }
  long SaveDataObjV1(DWORD, const CObj&) override {
    log.push_back("save-data");
    return 0;
  }
  long DeleteDataObjV1(DWORD, const CObj&) override {
    log.push_back("delete-data-entry");
    return 0;
  }
  long SaveTokenInfo(DWORD) override {
    log.push_back("token-info");
    return 0;
  }
  long AllocateFileId(FileKind, const ObjectPlace&, std::array<BYTE, 2>& id) override {
    id = fake_slots::TakeId(nextId);
    return 0;
  }
  long WriteFile(FileKind k, const ObjectPlace& p, std::span<const BYTE> contents, BYTE protection, BYTE pin,
                 bool* created) override {
    // Protection and pin are logged as decimal numbers, e.g. protection 3 with pin 0x81 gives
    // "write:3:129".
    log.push_back("write:" + std::to_string(protection) + ":" + std::to_string(pin));
    const bool makes = writeResult == 0 || writeCreatesOnFailure;
    if (makes) files[{static_cast<int>(k), Id(p.id)}] = Bytes(contents.begin(), contents.end());
    if (created) *created = makes;
    if (throwInWrite) throw std::runtime_error("card layer failure");
    return writeResult;
  }
  long ReadFile(FileKind k, const ObjectPlace& p, Bytes& out) override {
    log.push_back("read");
    // A set readResult wins before any lookup; an absent file gives -0x6A82, the same code
    // DeleteFile returns for a file that is not there.
    if (readResult != 0) return readResult;
    auto it = files.find({static_cast<int>(k), Id(p.id)});
    if (it == files.end()) return -0x6A82;
    out = it->second;
    return 0;
  }
  long DeleteFile(FileKind k, const ObjectPlace& p) override {
    log.push_back("delete");
    // A set deleteResult returns early, so the file is kept.
    if (deleteResult != 0) return deleteResult;
    return files.erase({static_cast<int>(k), Id(p.id)}) != 0 ? 0 : -0x6A82;
  }
  long CreateDes3Key(const ObjectPlace&, std::span<const BYTE> value, std::array<BYTE, 2>& id) override {
    log.push_back("des3:" + std::to_string(value.size()));
    id = {static_cast<BYTE>(nextId >> 8), static_cast<BYTE>(nextId)};
    files[{static_cast<int>(FileKind::Des3Key), nextId}] = Bytes(value.begin(), value.end());
    ++nextId;
    return 0;
  }
  // The answer is always cipherOutLen bytes whatever the input length: input byte i XOR 0x5A, with
  // zeros past the input's end, e.g. input {0x01} at length 8 gives 0x5B then seven 0x5A.
  long Des3Cipher(const ObjectPlace&, bool encipher, std::span<const BYTE> in, vexa::SecureBytes& out) override {
    log.push_back(encipher ? "encipher" : "decipher");
    if (cipherResult != 0) return cipherResult;
    out.assign(cipherOutLen, 0);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<BYTE>((i < in.size() ? in[i] : 0) ^ 0x5A);
    return 0;
  }
  long FindSecurityObject(DWORD, std::span<const BYTE>, const std::string& label, BYTE& ref) override {
    log.push_back("pin:" + label);
    ref = pinRef;
    return securityResult;
  }
  // Logs the direction as 0 or 1, the slot name, the label bytes as text and the content size,
  // e.g. "notify:1:Reader A:lbl:4".
  void NotifyMonitor(const std::string& slotName, std::span<const BYTE> label, std::span<const BYTE> contents,
                     bool write) override {
    ++notifies;
    log.push_back("notify:" + std::to_string(write ? 1 : 0) + ":" + slotName + ":" +
                  std::string(label.begin(), label.end()) + ":" + std::to_string(contents.size()));
  }
};

}  // namespace objects_test
