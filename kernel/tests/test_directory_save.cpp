// The serializer: load and save of both directory versions against a fake token,
// fake object collections and scripted message boxes; the deferred save thread.
#include <gtest/gtest.h>

#include <PCSC/pcsclite.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "directory/file_wrap.h"
#include "directory/serializer.h"
#include "directory/tlv.h"
#include "directory_der.h"
#include "temp_dir.h"
#include "vexa/kernel/serialize.h"
#include "vexa/kernel/status.h"

using namespace vexa::kernel::directory;
using vexa::PromptAnswer;
using vexa::PromptButtons;
using vexa::PromptIcon;
using B = std::vector<BYTE>;

namespace {

using directory_test::E;
// One V1 item with its value under tag 04.
B Item(BYTE key, const B& value) {
  B out;
  AppendItem(out, key, 0x04, value);
  return out;
}
B Cat2(const B& a, const B& b) {
  B c = a;
  c.insert(c.end(), b.begin(), b.end());
  return c;
}
// Keeps the low 32 bits of a PC/SC status as the int32 the serializer returns, so a code with the
// top bit set comes out negative.
int32_t Code(long v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v))); }

const B kAttr = {0x30, 0x0A, 0x06, 0x04, 0x03, 0x00, 0x00, 0x00, 0x04, 0x02, 0x41, 0x42};

B Sec(const char* label, BYTE id, bool secAuth) {
  const B l(label, label + strlen(label));
  return E(0x30, {E(0x12, {l}), {0x04, 0x01, id}, {0x02, 0x01, 0x04}, {0x02, 0x01, 0x08},
                  secAuth ? B{0x01, 0x01, 0xFF} : B{}});
}
B Rsa(BYTE prv, bool attrs) {
  return E(0x30, {{0x02, 0x01, 0x01}, {0x04, 0x01, 0x01}, {0x02, 0x01, 0x02}, {0x04, 0x01, prv},
                  attrs ? E(0x31, {kAttr}) : B{}, {0x04, 0x02, 0x10, prv}});
}
// A file entry: usage, ID 01 id and a SET of the given attribute element.
B File(BYTE usage, BYTE id, const B& attrs = kAttr) {
  return E(0x30, {{0x02, 0x01, usage}, {0x04, 0x02, 0x01, id}, E(0x31, {attrs})});
}
// A version-2 directory with AID A0 01, label LBL and the five lists without location prefixes.
B Dir(std::initializer_list<B> sec, std::initializer_list<B> rsa, std::initializer_list<B> cert,
      std::initializer_list<B> data, std::initializer_list<B> des3) {
  auto list = [](std::initializer_list<B> es) { return E(0x30, {E(0x31, es)}); };
  return E(0x30, {{0x02, 0x01, 0x02}, {0x13, 0x02, 0xA0, 0x01}, {0x13, 0x03, 'L', 'B', 'L'}, list(sec),
                  list(rsa), list(cert), list(data), list(des3)});
}

// The token: records the writes, answers with scripted results.
class FakeCard final : public IDirectoryCard {
 public:
  bool LockToken() override {
    std::lock_guard<std::mutex> g(mu);
    ++locks;
    if (!lockable) return false;
    return true;
  }
  // Also fails while busy is set, meaning the lock is held elsewhere; a failed try is not counted.
  bool TryLockToken() override {
    std::lock_guard<std::mutex> g(mu);
    if (!lockable || busy) return false;
    ++locks;
    return true;
  }
  void UnlockToken() override {
    std::lock_guard<std::mutex> g(mu);
    ++unlocks;
  }
  bool IsTokenPresent() override { return present; }
  // A fixed UID, which RestoreDirectory expects to be handed back.
  int32_t GetUID(std::vector<BYTE>& uid) override {
    uid = {1, 2, 3, 4, 5, 6, 7};
    return 0;
  }
  int32_t WriteDirectory(const DirectoryWrite& w) override { return Write(w, writeResults, false); }
  int32_t RestoreDirectory(const DirectoryWrite& w, std::span<const BYTE> uid) override {
    EXPECT_EQ(B(uid.begin(), uid.end()), (B{1, 2, 3, 4, 5, 6, 7})) << "the restore checks the UID read first";
    return Write(w, restoreResults, true);
  }
  std::vector<BYTE> BuildTokenInfoSection() override { return tokenInfo; }
  void TakeTokenInfoSection(std::span<const BYTE> s) override { tokenInfo.assign(s.begin(), s.end()); }

  // Shared by write and restore. It takes the next scripted result (0 once the script is empty)
  // and counts the attempt or the restore. It records the file and encoding only on success,
  // waking WaitWrites.
  int32_t Write(const DirectoryWrite& w, std::deque<int32_t>& script, bool restore) {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(unlocks + 1, locks) << "the card is written under the token lock";
    int32_t r = 0;
    if (!script.empty()) {
      r = script.front();
      script.pop_front();
    }
    (restore ? restores : attempts)++;
    if (r == 0) {
      files.emplace_back(w.file.begin(), w.file.end());
      encodings.emplace_back(w.encoding.begin(), w.encoding.end());
      cv.notify_all();
    }
    return r;
  }
  std::size_t Writes() {
    std::lock_guard<std::mutex> g(mu);
    return files.size();
  }
  // Waits until n successful writes are recorded or the bound passes; false on timeout.
  bool WaitWrites(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, bound, [&] { return files.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool lockable = true, busy = false, present = true;
  int locks = 0, unlocks = 0, attempts = 0, restores = 0;
  std::deque<int32_t> writeResults, restoreResults;
  std::vector<B> files, encodings;
  B tokenInfo;
};

// The collections: every entry becomes an object except those refused.
class FakeObjects final : public IDirectoryObjects {
 public:
  // Refused kinds give key 0 and no object; the others get keys counting up from 100, shared with
  // V1 entries.
  uint32_t LoadEntry(ListKind kind, const TypedEntry& entry, uint32_t) override {
    if (refuse.count(kind)) return 0;
    const uint32_t key = next++;
    objs[static_cast<int>(kind)].push_back({key, false, entry});
    return key;
  }
  uint32_t LoadEntryV1(BYTE section, DWORD index, std::span<const BYTE> entry, uint32_t) override {
    v1.push_back({section, index, B(entry.begin(), entry.end())});
    return next++;
  }
  // Hands over the test's current list, so edits made through List() between Load and Save are
  // what Save sees.
  void Snapshot(ListKind kind, uint32_t, std::vector<SavedObject>& out) override {
    out = objs[static_cast<int>(kind)];
  }
  std::vector<SavedObject>& List(ListKind k) { return objs[static_cast<int>(k)]; }

  struct V1Entry {
    BYTE section;
    DWORD index;
    B entry;
  };
  std::map<ListKind, bool> refuse;
  std::array<std::vector<SavedObject>, kListCount> objs;
  std::vector<V1Entry> v1;
  uint32_t next = 100;
};

// Scripted boxes; records what was shown and that no token lock was held.
class FakePrompter final : public IDirectoryPrompter {
 public:
  explicit FakePrompter(FakeCard& card) : m_card(card) {}
  // Checks that the lock counts are balanced, records the text and code, then returns the next
  // scripted answer, or Cancel once none are left.
  PromptAnswer Show(UINT textId, PromptButtons, PromptIcon, long code) override {
    {
      std::lock_guard<std::mutex> g(m_card.mu);
      EXPECT_EQ(m_card.locks, m_card.unlocks) << "a box is shown with the token lock held";
    }
    shown.push_back(textId);
    codes.push_back(code);
    if (answers.empty()) return PromptAnswer::Cancel;
    const auto a = answers.front();
    answers.pop_front();
    return a;
  }
  FakeCard& m_card;
  std::deque<PromptAnswer> answers;
  std::vector<UINT> shown;
  std::vector<long> codes;
};

struct Rig {
  FakeCard card;
  FakeObjects objects;
  FakePrompter prompter{card};
  std::unique_ptr<CSerializeGDO> ser;
  LoadResults results;
  // The serializer is built for slot 7 with AID A0 01 and path 00 01; the period is how often the
  // deferred save runs, 60 s by default.
  explicit Rig(std::chrono::milliseconds period = std::chrono::milliseconds(60000), bool gdoLog = false) {
    SerializerOptions o;
    o.savePeriod = period;
    o.gdoLog = gdoLog;
    const B aid{0xA0, 0x01}, path{0x00, 0x01};
    ser = std::make_unique<CSerializeGDO>(7, aid, path, card, objects, prompter, o);
  }
};

// Security PIN 1 and PUK 2, one RSA key with attributes, two certificates, one data object and one
// 3DES key.
const B kStandard = Dir({Sec("PIN", 1, false), Sec("PUK", 2, false)}, {Rsa(3, true)}, {File(1, 0), File(1, 1)},
                        {File(2, 5)}, {File(3, 9)});

// The entries of one list of a version-2 encoding.
std::vector<B> Entries(const B& enc, ListKind k) {
  // A decode failure counts as a test failure and yields no entries.
  DirectoryV2 d;
  EXPECT_EQ(DecodeV2(enc, d), DecodeResult::Ok);
  std::vector<B> out;
  for (const auto& e : d.List(k).entries) out.push_back(e.element);
  return out;
}

}  // namespace

TEST(DirectorySaveV2, LoadsEveryListAndAnUnchangedSaveWritesNothing) {
  Rig r;
  ASSERT_EQ(r.ser->Load(kStandard, r.results), 0);
  EXPECT_TRUE(r.results.version2);
  EXPECT_FALSE(r.results.compressed);
  EXPECT_EQ(r.results.label, (B{'L', 'B', 'L'}));
  EXPECT_EQ(r.results.directoryAid, (B{0xA0, 0x01}));
  EXPECT_EQ(r.results.pinRef, 1);
  EXPECT_EQ(r.results.pukRef, 2);
  EXPECT_EQ(r.objects.List(ListKind::Security).size(), 2u);
  EXPECT_EQ(r.objects.List(ListKind::Cert).size(), 2u);
  EXPECT_EQ(r.objects.List(ListKind::Des3).size(), 1u) << "3DES keys are loaded back";
  // Two saves after a load with no change: neither writes, and every lock is released.
  EXPECT_EQ(r.ser->Save(), 0);
  EXPECT_EQ(r.ser->Save(), 0);
  EXPECT_EQ(r.card.Writes(), 0u) << "nothing changed: nothing written";
  EXPECT_EQ(r.card.locks, r.card.unlocks);
}

TEST(DirectorySaveV2, AChangeDiffersOnlyInTheChangedEntry) {
  Rig r;
  ASSERT_EQ(r.ser->Load(kStandard, r.results), 0);
  // Certificate 1 is edited through the object list, and the serializer is told of the change.
  std::get<FileEntry>(r.objects.List(ListKind::Cert)[1].entry).usage = 7;
  r.ser->SetModified(true);
  ASSERT_EQ(r.ser->Save(), 0);
  ASSERT_EQ(r.card.Writes(), 1u);
  const B& written = r.card.encodings[0];
  // Every list is compared entry by entry; only certificate 1 differs, and it is now File(7, 1).
  for (int k = 0; k < kListCount; ++k) {
    const auto kind = static_cast<ListKind>(k);
    const auto before = Entries(kStandard, kind), after = Entries(written, kind);
    ASSERT_EQ(before.size(), after.size()) << ListName(kind);
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (kind == ListKind::Cert && i == 1) {
        EXPECT_EQ(after[i], File(7, 1));
      } else {
        EXPECT_EQ(after[i], before[i]) << ListName(kind) << " " << i;
      }
    }
  }
  // A successful save clears the modified flag and keeps the written encoding, so the next save
  // finds nothing to write.
  EXPECT_FALSE(r.ser->IsModified());
  EXPECT_EQ(r.ser->LastEncoding(), written);
  EXPECT_EQ(r.ser->Save(), 0);
  EXPECT_EQ(r.card.Writes(), 1u) << "saving twice writes once";
}

TEST(DirectorySaveV2, EntriesNotTurnedIntoObjectsComeBackUnchanged) {
  // After an RSA entry without attributes, after a second secure-auth entry, 3DES
  // entries the collections do not take, and entries of no known layout.
  const B odd = E(0x30, {{0x05, 0x00}});
  const B dir = Dir({Sec("SA1", 1, true), Sec("SA2", 2, true), Sec("PIN", 3, false)},
                    {Rsa(1, true), Rsa(2, false), Rsa(3, true)}, {File(1, 0), odd}, {}, {File(3, 9)});
  Rig r;
  r.objects.refuse[ListKind::Des3] = true;
  ASSERT_EQ(r.ser->Load(dir, r.results), 0);
  EXPECT_EQ(r.objects.List(ListKind::Security).size(), 1u) << "loading stops at the second secure-auth entry";
  EXPECT_EQ(r.objects.List(ListKind::Rsa).size(), 1u) << "loading stops at the key without attributes";
  EXPECT_EQ(r.objects.List(ListKind::Cert).size(), 1u);
  // A new certificate makes the save write.
  FileEntry added;
  added.usage = 1;
  added.id = {0x01, 0x07};
  added.attributes = kAttr;
  // The new object is marked as created here, with key 999.
  r.objects.List(ListKind::Cert).push_back({999, true, added});
  ASSERT_EQ(r.ser->Save(), 0);
  ASSERT_EQ(r.card.Writes(), 1u);
  const B& w = r.card.encodings[0];
  EXPECT_EQ(Entries(w, ListKind::Security), Entries(dir, ListKind::Security));
  EXPECT_EQ(Entries(w, ListKind::Rsa), Entries(dir, ListKind::Rsa));
  EXPECT_EQ(Entries(w, ListKind::Des3), Entries(dir, ListKind::Des3));
  // Entries never turned into objects are written back unchanged in their places; the new
  // certificate with ID 01 07 follows them as File(1, 7).
  EXPECT_EQ(Entries(w, ListKind::Cert), (std::vector<B>{File(1, 0), odd, File(1, 7)}));
}

TEST(DirectorySaveV2, EmptyAttributeRules) {
  struct Case {
    const char* what;
    ListKind kind;
    bool createdHere;
    int32_t want;
    std::size_t certs;  // certificate entries written
  };
  const Case cases[] = {
      {"certificate read from the card stays", ListKind::Cert, false, 0, 2},
      {"certificate created here is left out", ListKind::Cert, true, 0, 1},
      {"data object aborts", ListKind::Data, true, CObjDefs::ERR_NO_OBJ_FOUND, 0},
      {"private key aborts", ListKind::Rsa, true, CObjDefs::ERR_NO_OBJ_FOUND, 0},
  };
  for (const auto& c : cases) {
    Rig r;
    ASSERT_EQ(r.ser->Load(Dir({}, {}, {File(1, 0)}, {}, {}), r.results), 0);
    // An entry with empty attributes; for the RSA case, a key with private ID 4.
    SavedObject o{555, c.createdHere, FileEntry{}};
    if (c.kind == ListKind::Rsa) {
      RsaEntry k;
      k.prvId = 4;
      o.entry = k;
    }
    if (c.kind == ListKind::Cert && !c.createdHere) {
      // A certificate read from the card whose blob is empty.
      Rig r2;
      // The second certificate's attribute SET is empty (31 00).
      const B withEmpty = Dir({}, {}, {File(1, 0), E(0x30, {{0x02, 0x01, 0x01}, {0x04, 0x02, 0x01, 0x02}, {0x31, 0x00}})}, {}, {});
      ASSERT_EQ(r2.ser->Load(withEmpty, r2.results), 0);
      std::get<FileEntry>(r2.objects.List(ListKind::Cert)[0].entry).usage = 2;
      EXPECT_EQ(r2.ser->Save(), c.want) << c.what;
      ASSERT_EQ(r2.card.Writes(), 1u) << c.what;
      EXPECT_EQ(Entries(r2.card.encodings[0], ListKind::Cert).size(), c.certs) << c.what;
      continue;
    }
    r.objects.List(c.kind).push_back(o);
    std::get<FileEntry>(r.objects.List(ListKind::Cert)[0].entry).usage = 2;  // a change to write
    EXPECT_EQ(r.ser->Save(), c.want) << c.what;
    // A refused save writes nothing.
    if (c.want != 0) {
      EXPECT_EQ(r.card.Writes(), 0u) << c.what;
      continue;
    }
    ASSERT_EQ(r.card.Writes(), 1u) << c.what;
    EXPECT_EQ(Entries(r.card.encodings[0], ListKind::Cert).size(), c.certs) << c.what;
  }
}

TEST(DirectorySaveV2, ACompressedDirectoryIsWrittenBackCompressed) {
  std::vector<BYTE> file;
  ASSERT_EQ(WrapDirectory(kStandard, true, file), WrapResult::Ok);
  Rig r;
  ASSERT_EQ(r.ser->Load(file, r.results), 0);
  EXPECT_TRUE(r.results.compressed);
  EXPECT_TRUE(r.results.version2);
  r.objects.List(ListKind::Cert).pop_back();  // a certificate destroyed
  ASSERT_EQ(r.ser->Save(), 0);
  ASSERT_EQ(r.card.Writes(), 1u);
  Unwrapped u;
  // The written file is compressed again and unwraps to the encoding recorded with it.
  ASSERT_EQ(UnwrapDirectory(r.card.files[0], u), WrapResult::Ok);
  EXPECT_TRUE(u.compressed);
  EXPECT_EQ(u.encoding, r.card.encodings[0]);
  EXPECT_EQ(Entries(u.encoding, ListKind::Cert), (std::vector<B>{File(1, 0)}));
}

TEST(DirectorySaveV2, ACompressedDirectoryTooLargeToReadBackIsRefused) {
  std::vector<BYTE> file;
  ASSERT_EQ(WrapDirectory(kStandard, true, file), WrapResult::Ok);
  Rig r;
  ASSERT_EQ(r.ser->Load(file, r.results), 0);
  FileEntry big;
  big.usage = 1;
  big.attributes.assign(kAttr.begin(), kAttr.end());
  // 200 new certificates push the directory past what may be read back compressed. Save returns
  // -0x6A84 after one full-directory box and writes nothing.
  for (BYTE i = 0; i < 200; ++i) {
    big.id = {0x02, i};
    r.objects.List(ListKind::Cert).push_back({1000u + i, true, big});
  }
  EXPECT_EQ(r.ser->Save(), -0x6A84);
  EXPECT_EQ(r.card.Writes(), 0u);
  EXPECT_EQ(r.prompter.shown, std::vector<UINT>{vexa::promptstr::kDirectoryFull});
  EXPECT_EQ(r.card.locks, r.card.unlocks);
}

TEST(DirectorySave, FailureTable) {
  const int32_t removed = Code(SCARD_W_REMOVED_CARD), unknown = Code(SCARD_E_UNKNOWN_CARD),
                cancelled = Code(SCARD_E_SYSTEM_CANCELLED), other = -0x6F00;
  using vexa::promptstr::kCardNotPresent;
  using vexa::promptstr::kDirectoryFull;
  using vexa::promptstr::kNotSameCard;
  using vexa::promptstr::kPinLocked;
  using vexa::promptstr::kReinsertToUpdate;
  struct Case {
    const char* what;
    std::deque<int32_t> write, restore;
    std::deque<PromptAnswer> answers;
    int32_t want;
    std::vector<UINT> boxes;
    std::size_t writes;
  };
  const auto R = PromptAnswer::Retry, C = PromptAnswer::Cancel;
  // Each case scripts the write result, then the restore results, then the answers. For example,
  // in the case of the card pulled and put back, the write reports removal and the reinsert box is
  // answered Retry. The first restore sees removal again and the not-present box is answered
  // Retry; the second restore succeeds, so there is one write. In the bounded 6982 case, one write
  // and three restores fail, giving one not-same-card box and a cancel.
  const Case cases[] = {
      {"memory full", {-0x6A84}, {}, {}, -0x6A84, {kDirectoryFull}, 0},
      {"memory full, card's positive code", {0x6A84}, {}, {}, -0x6A84, {kDirectoryFull}, 0},
      {"6982 retried silently", {-0x6982}, {0}, {}, 0, {}, 1},
      {"6982 bounded", {-0x6982}, {-0x6982, -0x6982, -0x6982}, {}, cancelled, {kNotSameCard}, 0},
      {"other, cancel", {other}, {}, {C}, cancelled, {kReinsertToUpdate}, 0},
      {"other, retry works", {other}, {0}, {R}, 0, {kReinsertToUpdate}, 1},
      {"card pulled, then put back", {removed}, {removed, 0}, {R, R}, 0, {kReinsertToUpdate, kCardNotPresent}, 1},
      {"another card", {removed}, {unknown}, {R, C}, cancelled, {kReinsertToUpdate, kNotSameCard}, 0},
      {"PIN locked", {other}, {-0x6983}, {R}, -0x6983, {kReinsertToUpdate, kPinLocked}, 0},
      {"no prompt available ends", {other}, {}, {}, cancelled, {kReinsertToUpdate}, 0},
  };
  for (const auto& c : cases) {
    Rig r;
    ASSERT_EQ(r.ser->Load(kStandard, r.results), 0);
    // The data list is cleared, so every case has a change to save.
    r.objects.List(ListKind::Data).clear();
    r.card.writeResults = c.write;
    r.card.restoreResults = c.restore;
    r.prompter.answers = c.answers;
    EXPECT_EQ(r.ser->Save(), c.want) << c.what;
    EXPECT_EQ(r.prompter.shown, c.boxes) << c.what;
    EXPECT_EQ(r.card.Writes(), c.writes) << c.what;
    EXPECT_EQ(r.card.locks, r.card.unlocks) << c.what;
    // After a failure the scripts are emptied; the next save still sees the change and writes it.
    if (c.want != 0) {
      EXPECT_EQ(r.ser->LastEncoding(), kStandard) << c.what << ": a failed save keeps the last encoding";
      r.card.writeResults.clear();
      r.card.restoreResults.clear();
      EXPECT_EQ(r.ser->Save(), 0) << c.what << ": the next save writes the change";
      EXPECT_EQ(r.card.Writes(), c.writes + 1) << c.what;
    }
  }
}

TEST(DirectorySave, NoCardOrNoLockIsAnErrorAndKeepsTheChange) {
  // A version-1 directory with one certificate section.
  const B v1 = E(0x30, {Item(0x13, E(0x31, {E(0x31, {Item(0x36, {0x02, 0x01})})}))});
  {
    Rig r;
    ASSERT_EQ(r.ser->Load(v1, r.results), 0);
    r.ser->SetModified(true);
    r.card.lockable = false;
    // With the lock refused, Save returns ERR_GENERIC and the change stays pending.
    EXPECT_EQ(r.ser->Save(), CObjDefs::ERR_GENERIC);
    EXPECT_TRUE(r.ser->IsModified());
    EXPECT_EQ(r.card.Writes(), 0u);
  }
  {
    Rig r;
    ASSERT_EQ(r.ser->Load(v1, r.results), 0);
    r.ser->SetModified(true);
    r.card.present = false;
    // With no card one box is shown; no answer is scripted, so it is cancelled.
    EXPECT_EQ(r.ser->Save(), Code(SCARD_E_SYSTEM_CANCELLED));
    EXPECT_TRUE(r.ser->IsModified());
    EXPECT_EQ(r.prompter.shown.size(), 1u);
  }
}

TEST(DirectorySave, UnknownSlotIsAnError) {
  auto& reg = DirectoryRegistry::Instance();
  // A slot can be saved only between RegisterSlot and RemoveSlot.
  EXPECT_EQ(reg.SaveSlot(0x7777), CObjDefs::ERR_NO_SLOT_FOUND);
  reg.RegisterSlot(0x7778);
  EXPECT_EQ(reg.SaveSlot(0x7778), 0);
  reg.RemoveSlot(0x7778);
  EXPECT_EQ(reg.SaveSlot(0x7778), CObjDefs::ERR_NO_SLOT_FOUND);
  // The exported entry point refuses in a process where the engine did not start.
  CSerialize s;
  EXPECT_EQ(s.SaveGDO(0x7777), CObjDefs::ERR_GENERIC);
}

TEST(DirectorySaveV1, LoadHandsEntriesOverAndSectionUpdatesAreWritten) {
  const B ti = E(0x30, {Item(0x13, E(0x31, {Item(0x42, {0x02})}))});
  const B cert1 = E(0x31, {Item(0x36, {0x02, 0x01})}), cert2 = E(0x31, {Item(0x36, {0x02, 0x02})});
  const B v1 = E(0x30, {Item(0x11, ti), Item(0x13, E(0x31, {cert1, cert2}))});
  Rig r;
  ASSERT_EQ(r.ser->Load(v1, r.results), 0);
  EXPECT_FALSE(r.results.version2);
  // The token information section goes to the card, and each certificate goes to the objects with
  // its position.
  EXPECT_EQ(r.card.tokenInfo, ti);
  ASSERT_EQ(r.objects.v1.size(), 2u);
  // V1 entries are numbered from 1, so the second certificate has index 2.
  EXPECT_EQ(r.objects.v1[1].index, 2u);
  EXPECT_EQ(r.objects.v1[1].entry, cert2);
  EXPECT_EQ(r.ser->Save(), 0);
  EXPECT_EQ(r.card.Writes(), 0u) << "a version-1 directory is written only when modified";
  EXPECT_EQ(r.ser->SaveX509Obj(3, cert1), CObjDefs::ERR_INVALID_PARAMETER);
  EXPECT_FALSE(r.ser->IsModified()) << "an update past the end changes nothing";
  ASSERT_EQ(r.ser->SaveX509Obj(2, cert1), 0);
  EXPECT_TRUE(r.ser->IsModified());
  ASSERT_EQ(r.ser->Save(), 0);
  ASSERT_EQ(r.card.Writes(), 1u);
  // Entry 2 now holds cert1, and the other sections are unchanged.
  EXPECT_EQ(r.card.encodings[0], E(0x30, {Item(0x11, ti), Item(0x13, E(0x31, {cert1, cert1}))}));
  EXPECT_FALSE(r.ser->IsModified());
}

TEST(DirectorySaveV1, TheDeferredSaveWritesEachChangeOnce) {
  const B v1 = E(0x30, {Item(0x13, E(0x31, {E(0x31, {Item(0x36, {0x02, 0x01})})}))});
  Rig r(std::chrono::milliseconds(20));
  ASSERT_EQ(r.ser->Load(v1, r.results), 0);
  ASSERT_EQ(r.ser->SaveX509Obj(1, E(0x31, {Item(0x36, {0x02, 0x09})})), 0);
  // Each change must bring exactly one write within the bound, and no more over the next 200 ms,
  // about ten 20 ms periods.
  ASSERT_TRUE(r.card.WaitWrites(1, std::chrono::seconds(10)));
  // Several periods later there is still one write.
  EXPECT_FALSE(r.card.WaitWrites(2, std::chrono::milliseconds(200)));
  ASSERT_EQ(r.ser->SaveDataObj(B{1}, E(0x31, {Item(0x36, {0x01, 0x01})})), 0);
  ASSERT_TRUE(r.card.WaitWrites(2, std::chrono::seconds(10)));
  EXPECT_FALSE(r.card.WaitWrites(3, std::chrono::milliseconds(200)));
}

TEST(DirectorySaveV1, StoppingNeverWaitsForTheTokenLockNorSavesLast) {
  const B v1 = E(0x30, {Item(0x13, E(0x31, {E(0x31, {Item(0x36, {0x02, 0x01})})}))});
  Rig r(std::chrono::milliseconds(5));
  ASSERT_EQ(r.ser->Load(v1, r.results), 0);
  {
    std::lock_guard<std::mutex> g(r.card.mu);
    r.card.busy = true;  // another thread holds the token lock (the slot being closed)
  }
  ASSERT_EQ(r.ser->SaveX509Obj(1, E(0x31, {Item(0x36, {0x02, 0x09})})), 0);
  r.ser.reset();  // returns although the lock is never free
  EXPECT_EQ(r.card.Writes(), 0u) << "no last save";
}

TEST(DirectorySave, GdoLogDumpIsAPrivateFileNeverThroughALink) {
  vexa::test::TempDir dir;
  // A registry file that points TraceDir at the temporary folder, picked up through VEXA_REGISTRY.
  const std::string reg = dir / "registry.reg";
  {
    std::ofstream f(reg);
    f << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n\"TraceDir\"=\"" << dir.str() << "\"\n";
  }
  ::setenv("VEXA_REGISTRY", reg.c_str(), 1);
  const std::string target = dir / "target";
  { std::ofstream(target) << "keep"; }
  // Links planted under the first names the dump would take.
  for (int i = 1; i <= 20; ++i)
    ASSERT_EQ(::symlink(target.c_str(), (dir / ("testgdo" + std::to_string(::getpid()) + "_" + std::to_string(i) + ".der")).c_str()), 0);
  Rig r(std::chrono::milliseconds(60000), true);
  ASSERT_EQ(r.ser->Load(kStandard, r.results), 0);
  r.objects.List(ListKind::Data).clear();
  ASSERT_EQ(r.ser->Save(), 0);
  ::unsetenv("VEXA_REGISTRY");
  std::ifstream t(target);
  std::string content;
  t >> content;
  EXPECT_EQ(content, "keep") << "the dump went through a link";
  int dumps = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // Only regular .der files count, so the planted links are skipped; exactly one dump must
    // exist, mode 0600, holding the written encoding.
    if (e.is_symlink() || e.path().extension() != ".der") continue;
    ++dumps;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(e.path(), std::ios::binary);
    const B bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, r.card.encodings.at(0));
  }
  EXPECT_EQ(dumps, 1);
}

TEST(DirectorySave, WithoutPromptsNoBoxIsShownAndEveryRetryEnds) {
  const struct {
    const char* what;
    int32_t write;
    int32_t want;
  } cases[] = {
      {"card gone", Code(SCARD_W_REMOVED_CARD), Code(SCARD_E_SYSTEM_CANCELLED)},
      {"memory full", -0x6A84, -0x6A84},
  };
  for (const auto& c : cases) {
    Rig r;
    ASSERT_EQ(r.ser->Load(kStandard, r.results), 0);
    r.objects.List(ListKind::Data).clear();
    r.card.writeResults = {c.write};
    r.prompter.answers = {PromptAnswer::Retry, PromptAnswer::Retry};
    // With prompts off no box is shown and no restore is tried: removal ends cancelled, and memory
    // full keeps its own code.
    EXPECT_EQ(r.ser->Save(false), c.want) << c.what;
    EXPECT_TRUE(r.prompter.shown.empty()) << c.what;
    EXPECT_EQ(r.card.restores, 0) << c.what;
    EXPECT_EQ(r.card.locks, r.card.unlocks) << c.what;
  }
}

TEST(DirectorySaveV2, LabelAndListLocationsForTheToken) {
  const B label(40, 'x');
  const B longPath(101, 0x01);
  auto list = [](const B& pre) { return E(0x30, {pre, E(0x31, {})}); };
  // A 40-octet label, a security list with AID A0 02 and path 3F 00, a certificate list with path
  // 50 00, and a data list whose 101-octet path is over the 100-octet bound.
  const B dir = E(0x30, {{0x02, 0x01, 0x02}, {0x13, 0x02, 0xA0, 0x01}, E(0x13, {label}),
                         list(Cat2({0x13, 0x02, 0xA0, 0x02}, {0x04, 0x02, 0x3F, 0x00})), list({}),
                         list({0x04, 0x02, 0x50, 0x00}), list(E(0x04, {longPath})), list({})});
  Rig r;
  ASSERT_EQ(r.ser->Load(dir, r.results), 0);
  EXPECT_EQ(r.results.label, B(32, 'x')) << "the token keeps at most 32 octets";
  const auto& sec = r.results.locations[static_cast<int>(ListKind::Security)];
  EXPECT_TRUE(sec.present);
  EXPECT_EQ(sec.aid, (B{0xA0, 0x02}));
  EXPECT_EQ(sec.path, (B{0x3F, 0x00}));
  EXPECT_FALSE(r.results.locations[static_cast<int>(ListKind::Rsa)].present);
  EXPECT_EQ(r.results.locations[static_cast<int>(ListKind::Cert)].path, (B{0x50, 0x00}));
  EXPECT_FALSE(r.results.locations[static_cast<int>(ListKind::Data)].present) << "a path over 100 octets";
  EXPECT_EQ(r.ser->Save(), 0);
  EXPECT_EQ(r.card.Writes(), 0u) << "the whole label is written back unchanged";
}
