// A fake of the private keys' card and directory side: two slots, key folders
// kept in memory, every call written to a log in order, the result of each
// operation settable, and a generation that can be held until the test lets
// it go. Every member is guarded by the fake's own lock (the "slot lock"
// WithCard holds), so a background generation and the test thread may use it
// together.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_slots.h"
#include "keys/key_backend.h"
#include "vexa/kernel/status.h"

namespace keys_test {

using vexa::kernel::keys::Bytes;
using vexa::kernel::keys::KeyBackend;
using vexa::kernel::keys::KeyDirectory;
using vexa::kernel::keys::KeyPlace;
using vexa::kernel::keys::PrivateParts;

using fake_slots::kSlotA;
using fake_slots::kSlotB;
using fake_slots::kUnknownSlot;

struct FakeFolder {
  DWORD bits = 0;
  bool privatePart = false, publicPart = false, wiped = false;
  PrivateParts parts;
  Bytes n, e;
};

class FakeKeys : public KeyBackend {
 public:
  // ---- settings (set before use, or under Lock()) ----
  int version = 2;
  BYTE secAuthRef = 0;
  Bytes secAuthLabel = {'S', 'I', 'G', 'P', 'I', 'N'};
  long verifyResult = 0;
  long generateResult = 0, readResult = 0, folderResult = 0, privateResult = 0, publicResult = 0;
  long useResult = 0, wipeResult = 0, deleteFolderResult = 0, deletePublicResult = 0;
  long setModifiedResult = 0, saveResult = 0;
  Bytes cardExponent = {0x01, 0x00, 0x01};  // what a generation puts on the card, whatever was asked
  bool holdGeneration = false;              // GenerateKey waits until Release()
  Bytes listPath;                           // the RSA list's path the directory gives
  bool throwInCard = false;                 // GenerateKey and UseKey throw (a failing lower layer)

  // ---- state ----
  std::map<unsigned, FakeFolder> folders;
  std::vector<std::string> log;
  unsigned nextId = 0x0002;
  Bytes lastExponentAsked;

  std::recursive_mutex& Lock() { return m_mu; }
  std::vector<std::string> Log() {
    std::lock_guard<std::recursive_mutex> l(m_mu);
    return log;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> l(m_holdMu);
      m_released = true;
    }
    m_holdCv.notify_all();
  }
  // Waits (bounded) until a generation is held inside GenerateKey.
  bool WaitHeld() {
    std::unique_lock<std::mutex> l(m_holdMu);
    return m_holdCv.wait_for(l, std::chrono::seconds(10), [&] { return m_held; });
  }
  static unsigned Id(const std::array<BYTE, 2>& id) { return fake_slots::FileId(id); }

  long CheckSlot(DWORD h) override { return fake_slots::CheckSlot(h); }
  long SlotName(DWORD h, std::string& name) override {
    name = h == kSlotA ? "Reader A" : "Reader B";
    return 0;
  }
  long WithCard(DWORD h, const std::function<long()>& work) override {
    if (const long r = CheckSlot(h); r != 0) return r;
    std::lock_guard<std::recursive_mutex> l(m_mu);  // the fake's "slot lock": all its state
    return work();
  }
  long SaveDirectory(DWORD) override { return Note("save", saveResult); }
  long SecAuthPin(DWORD, BYTE& ref, Bytes& label) override {
    ref = secAuthRef;
    label = secAuthRef ? secAuthLabel : Bytes{};
    return 0;
  }
  long VerifySecAuth(DWORD) override { return Note("verify-secauth", verifyResult); }
  long OpenDirectory(DWORD, std::span<const BYTE>, KeyDirectory& d) override {
    d.serializer = 7;
    d.version = version;
    d.listPath = listPath;
    return 0;
  }
  int DirectoryVersion(DWORD) override { return version; }
  long SetModified(DWORD) override { return Note("modified", setModifiedResult); }
  long AllocateKeyId(const KeyPlace&, std::array<BYTE, 2>& id) override {
    id = fake_slots::TakeId(nextId);
    log.push_back("allocate");
    return 0;
  }
  long GenerateKey(const KeyPlace& p, DWORD bits, BYTE, std::span<const BYTE> exponent, bool, BYTE& algo) override {
    log.push_back("generate:" + std::to_string(bits));
    if (throwInCard) throw std::runtime_error("card layer failure");
    lastExponentAsked.assign(exponent.begin(), exponent.end());
    if (holdGeneration) {
      std::unique_lock<std::mutex> l(m_holdMu);
      m_held = true;
      m_holdCv.notify_all();
      m_holdCv.wait_for(l, std::chrono::seconds(30), [&] { return m_released; });
    }
    FakeFolder& f = folders[Id(p.id)];  // made even when the generation fails
    f.bits = bits;
    if (generateResult != 0) return generateResult;
    f.privatePart = f.publicPart = true;
    f.n.assign(bits / 8, 0xA5);
    f.n[0] = 0xC1;
    f.e = cardExponent;
    algo = 0x12;
    return 0;
  }
  long ReadPublicKey(const KeyPlace& p, Bytes& n, Bytes& e) override {
    log.push_back("read-public");
    if (readResult != 0) return readResult;
    auto it = folders.find(Id(p.id));
    if (it == folders.end() || !it->second.publicPart) return -0x6A82;
    n = it->second.n;
    e = it->second.e;
    return 0;
  }
  long CreateKeyFolder(const KeyPlace& p, DWORD bits, bool) override {
    log.push_back("folder");
    if (folderResult != 0) return folderResult;
    folders[Id(p.id)].bits = bits;
    return 0;
  }
  long WritePrivateKey(const KeyPlace& p, DWORD, BYTE, bool, const PrivateParts& parts, BYTE& algo) override {
    log.push_back(parts.IsCrt() ? "private:crt" : "private");
    if (privateResult != 0) return privateResult;
    FakeFolder& f = folders[Id(p.id)];
    f.privatePart = true;
    f.parts = parts;
    algo = 0x12;
    return 0;
  }
  long WritePublicKey(const KeyPlace& p, DWORD, std::span<const BYTE> n, std::span<const BYTE> e) override {
    log.push_back("public");
    if (publicResult != 0) return publicResult;
    FakeFolder& f = folders[Id(p.id)];
    f.publicPart = true;
    f.n.assign(n.begin(), n.end());
    f.e.assign(e.begin(), e.end());
    return 0;
  }
  long UseKey(const KeyPlace& p, BYTE algo, DWORD action, DWORD type, BYTE, DWORD keyLen, std::span<const BYTE> in,
              vexa::SecureBytes& out) override {
    log.push_back("use:" + std::to_string(algo) + ":" + std::to_string(action) + ":" + std::to_string(type) + ":" +
                  std::to_string(keyLen) + ":" + std::to_string(p.privateId));
    if (throwInCard) throw std::runtime_error("card layer failure");
    if (useResult != 0) return useResult;
    out.assign(in.begin(), in.end());
    for (auto& b : out) b ^= 0xFF;
    return 0;
  }
  long WipePrivateKey(const KeyPlace& p, DWORD bits) override {
    log.push_back("wipe:" + std::to_string(bits));
    if (wipeResult != 0) return wipeResult;
    folders[Id(p.id)].wiped = true;
    folders[Id(p.id)].parts = PrivateParts{};
    return 0;
  }
  long DeletePublicKey(const KeyPlace& p) override {
    log.push_back("delete-public");
    if (deletePublicResult != 0) return deletePublicResult;
    if (auto it = folders.find(Id(p.id)); it != folders.end()) it->second.publicPart = false;
    return 0;
  }
  long DeleteKeyFolder(const KeyPlace& p) override {
    log.push_back("delete-folder");
    if (deleteFolderResult != 0) return deleteFolderResult;
    folders.erase(Id(p.id));
    return 0;
  }

 private:
  long Note(const char* what, long r) {
    std::lock_guard<std::recursive_mutex> l(m_mu);
    log.push_back(what);
    return r;
  }
  std::recursive_mutex m_mu;
  std::mutex m_holdMu;
  std::condition_variable m_holdCv;
  bool m_held = false, m_released = false;
};

}  // namespace keys_test
