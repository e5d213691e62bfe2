/*
 * Keeps a card directory in memory for each serializer and writes it back to the card. Load
 * unwraps the file and decodes it as version 2, falling back to version 1 on any other result. It
 * hands every decodable entry to the object collection and records the keys that come back.
 * Version-1 loading also starts a thread that saves after each period while the modified flag is
 * set. Save builds the encoding, wraps it and writes it under the token lock, retrying through
 * restores and prompts, with the lock released around every prompt. One mutex, m_mu, guards the
 * models, the last encoding and the modified, version and stop flags, and a registry maps slot
 * handles to their serializers.
 */
#include "directory/serializer.h"

#include <fcntl.h>
#include <unistd.h>

#include <PCSC/pcsclite.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>

#include "directory/file_wrap.h"
#include "kernel_config.h"
#include "vexa/kernel/status.h"
#include "vexa/platform/no_destructor.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel::directory {

namespace {

// Starts at 1, so every serializer id is nonzero; the id goes with each LoadEntry, LoadEntryV1,
// Snapshot and BeforeSaveV1 call.
std::atomic<uint32_t> g_nextSerializerId{1};

// Card status words as the negated kernel codes that ToKernelStatus results are compared with:
// 6A84 gives -0x6A84.
constexpr int32_t kNotEnoughSpace = -0x6A84;
constexpr int32_t kSecurityNotSatisfied = -0x6982;
constexpr int32_t kPinBlocked = -0x6983;
constexpr int kSilentRetries = 3;  // restore attempts while the card answers 6982
constexpr int kMaxAttempts = 64;   // retries a person may ask for in one save

// Keeps the low 32 bits of a PC/SC status, so SCARD_E_NO_SMARTCARD (0x8010000C) becomes the
// negative int32 with the same bits, matching kernel codes.
int32_t Code(long v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v))); }

// After a restore, these codes pick the card-not-present text; any other failure picks
// not-same-card.
bool IsRemoval(int32_t r) {
  return r == Code(SCARD_W_REMOVED_CARD) || r == Code(SCARD_E_NO_SMARTCARD) || r == Code(SCARD_F_COMM_ERROR) ||
         r == Code(SCARD_E_READER_UNAVAILABLE) || r == Code(SCARD_W_RESET_CARD);
}

// The default prompter: a message box with the attention title and an error line built from the
// code.
class PromptProgram final : public IDirectoryPrompter {
 public:
  PromptAnswer Show(UINT textId, PromptButtons buttons, PromptIcon icon, long code) override {
    return Prompt::MessageBox(textId, promptstr::kAttention, buttons, icon,
                              PromptErrorLine(static_cast<unsigned long>(code)));
  }
};

// The token lock over one save; released around message boxes.
class TokenHold {
 public:
  // acquire is not called here; Acquire calls it only when the lock is not held.
  TokenHold(IDirectoryCard& card, std::function<bool()> acquire) : m_card(card), m_acquire(std::move(acquire)) {}
  ~TokenHold() { Release(); }
  TokenHold(const TokenHold&) = delete;
  TokenHold& operator=(const TokenHold&) = delete;
  // A failed acquire leaves the hold unheld, so a later Acquire tries again; a held lock is never
  // taken twice.
  bool Acquire() {
    if (!m_held) m_held = m_acquire();
    return m_held;
  }
  // Unlocks only when held, so the destructor after an explicit Release does not unlock a second
  // time.
  void Release() {
    if (m_held) m_card.UnlockToken();
    m_held = false;
  }

 private:
  IDirectoryCard& m_card;
  std::function<bool()> m_acquire;
  bool m_held = false;
};

}  // namespace

// One process-wide PromptProgram, made on first use.
IDirectoryPrompter& DefaultPrompter() {
  static PromptProgram p;
  return p;
}

// Copies aid and path, so the caller's spans need not outlive the serializer; each instance takes
// the next id.
CSerializeGDO::CSerializeGDO(long hSlot, std::span<const BYTE> aid, std::span<const BYTE> path,
                             IDirectoryCard& card, IDirectoryObjects& objects, IDirectoryPrompter& prompter,
                             SerializerOptions options)
    : m_id(g_nextSerializerId.fetch_add(1)),
      m_hSlot(hSlot),
      m_aid(aid.begin(), aid.end()),
      m_path(path.begin(), path.end()),
      m_card(card),
      m_objects(objects),
      m_prompter(prompter),
      m_options(options) {}

// The thread runs SaveLocked on this object, so it is stopped and joined before any member is
// destroyed.
CSerializeGDO::~CSerializeGDO() { StopThread(); }

// Any non-Ok version-2 result, Malformed included, falls back to version 1. The model, encoding
// and flags are replaced only on success; a failed load can leave results partly filled.
int32_t CSerializeGDO::Load(std::span<const BYTE> file, LoadResults& results) {
  try {
    Unwrapped u;
    if (UnwrapDirectory(file, u) != WrapResult::Ok) return CObjDefs::ERR_SERIALIZE;
    Trace(3, u.compressed ? "\tdata compressed\n" : "\tdata normal\n");
    results = LoadResults{};
    results.compressed = u.compressed;
    DirectoryV2 d;
    int32_t r = 0;
    if (DecodeV2(u.encoding, d) == DecodeResult::Ok) {
      r = LoadV2(d, results);
    } else {
      r = LoadV1(u.encoding, results);
    }
    if (r != 0) {
      Trace(1, "Load Objects Ex - FAILURE\n");
      return r;
    }
    const std::lock_guard<std::mutex> g(m_mu);  // the model and flags
    m_bCompressed = u.compressed;
    m_bVersion2 = results.version2;
    m_pbsData = std::move(u.encoding);
    // LoadV1 already stored the version-1 model. Only a version-2 model moves here, carrying the
    // objectKey bindings LoadV2 wrote into d.
    if (m_bVersion2) m_v2 = std::move(d);
    // A version-2 directory is still rebuilt and compared with m_pbsData on every save, whatever
    // this flag says.
    m_bModified = false;
    return 0;
  } catch (...) {
    Trace(1, "EXCEPTION\n");
    return CObjDefs::ERR_NO_SLOT_ATTAHED;  // -2
  }
}

// Each entry that decodes and gets a nonzero key is bound to it. The decoded value goes into
// loaded, so a save of the unchanged object reuses the octets. Undecodable or refused entries keep
// key 0 and are written back as read.
int32_t CSerializeGDO::LoadV2(DirectoryV2& dir, LoadResults& res) {
  res.version2 = true;
  res.directoryAid = dir.aid;
  // Only results get the label cut to 32 octets; the model keeps it whole.
  res.label.assign(dir.label.begin(), dir.label.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(dir.label.size(), 32)));
  for (int i = 0; i < kListCount; ++i) {
    const DirList& l = dir.lists[i];
    auto& loc = res.locations[i];
    // An AID or path over 100 octets leaves the list with no location (present stays false), but
    // its entries are still loaded.
    if ((l.aid && l.aid->size() > 100) || (l.path && l.path->size() > 100)) continue;
    loc.present = l.aid.has_value() || l.path.has_value();
    if (l.aid) loc.aid = *l.aid;
    if (l.path) loc.path = *l.path;
  }
  // Security entries: a second secure-authentication entry stops the loading of
  // the rest; they stay in the directory as read.
  bool secAuthSeen = false, stop = false;
  for (auto& e : dir.List(ListKind::Security).entries) {
    if (stop) break;
    auto s = DecodeSecEntry(e.element);
    if (!s) continue;
    if (s->secAuth) {
      if (secAuthSeen) {
        stop = true;
        continue;
      }
      secAuthSeen = true;
    }
    const std::string label(s->label.begin(), s->label.end());
    // Only the exact labels PIN and PUK set the references; with duplicates, the last entry wins.
    if (label == "PIN") res.pinRef = s->id;
    if (label == "PUK") res.pukRef = s->id;
    if (s->bioPin) res.bioPin = true;
    TypedEntry t = *s;
    e.objectKey = m_objects.LoadEntry(ListKind::Security, t, m_id);
    if (e.objectKey != 0) e.loaded = std::move(t);
  }
  for (auto& e : dir.List(ListKind::Rsa).entries) {
    auto k = DecodeRsaEntry(e.element);
    if (!k) continue;
    // An undecodable RSA entry is only skipped, but one without attributes ends RSA loading, and
    // it and every later RSA entry stay as read.
    if (!k->hasAttributes) {
      Trace(3, "no attributes\n");
      break;
    }
    TypedEntry t = *k;
    e.objectKey = m_objects.LoadEntry(ListKind::Rsa, t, m_id);
    if (e.objectKey != 0) e.loaded = std::move(t);
  }
  for (const ListKind kind : {ListKind::Cert, ListKind::Data, ListKind::Des3}) {
    for (auto& e : dir.List(kind).entries) {
      auto f = DecodeFileEntry(kind, e.element);
      if (!f) continue;
      TypedEntry t = *f;
      e.objectKey = m_objects.LoadEntry(kind, t, m_id);
      if (e.objectKey != 0) e.loaded = std::move(t);
    }
  }
  return 0;
}

// Sections are loaded in the order security, RSA, certificates, data, each entry with its 1-based
// index. The model is stored before the save thread starts, and the start's result is the load's
// result.
int32_t CSerializeGDO::LoadV1(std::span<const BYTE> encoding, LoadResults& results) {
  DirectoryV1 d;
  if (const int32_t r = DecodeV1(encoding, d); r != 0) {
    Trace(1, "Errore nella sequence GDO\n");
    return r;
  }
  if (const auto& ti = d.Section(kSecTokenInfo)) {
    // The lists' locations: where new objects go and which folder an object
    // of a list is selected in.
    TokenInfoV1 info;
    // An unreadable section yields no locations but is still handed to the card as read.
    if (ReadTokenInfo(*ti, info)) {
      const std::pair<const std::optional<ListLocationV1>*, ListKind> locs[] = {
          {&info.sec, ListKind::Security}, {&info.rsa, ListKind::Rsa}, {&info.data, ListKind::Data},
          {&info.cert, ListKind::Cert}};
      for (const auto& [loc, kind] : locs) {
        if (!*loc) continue;
        const auto& l = **loc;
        // Same 100-octet limit as version 2: an over-long location is not published.
        if ((l.aid && l.aid->size() > 100) || (l.path && l.path->size() > 100)) continue;
        auto& out = results.locations[static_cast<int>(kind)];
        out.present = l.aid.has_value() || l.path.has_value();
        if (l.aid) out.aid = *l.aid;
        if (l.path) out.path = *l.path;
      }
    } else {
      Trace(3, "\ttoken information not readable, kept as read\n");
    }
    m_card.TakeTokenInfoSection(*ti);
  }
  for (const BYTE key : {kSecSecurity, kSecRsa, kSecCert, kSecData}) {
    const auto& s = d.Section(key);
    if (!s) continue;
    // A section whose entries cannot be walked loads no objects but stays in the model, kept as
    // read.
    const auto entries = SectionEntries(*s);
    if (!entries) continue;
    for (std::size_t i = 0; i < entries->size(); ++i)
      m_objects.LoadEntryV1(key, static_cast<DWORD>(i + 1), (*entries)[i], m_id);
  }
  {
    const std::lock_guard<std::mutex> g(m_mu);  // the model
    m_v1 = std::move(d);
  }
  Trace(3, "STARTING Serialize monitoring!!!\n");
  // Only version 1 gets the timed saves; version-2 changes are written by Save.
  return StartThread();
}

// Merges a snapshot of this serializer's objects into a copy of the model. Unbound entries keep
// their place and octets; a bound entry is replaced in place by its object's entry, or dropped
// when the object is gone. Objects with no entry are appended in snapshot order. next receives the
// new model and its bindings, and the caller decides whether to store it.
int32_t CSerializeGDO::BuildV2(std::vector<BYTE>& encoding, DirectoryV2& next) {
  // Snapshots are taken before m_mu is held.
  std::array<std::vector<SavedObject>, kListCount> snap;
  for (int i = 0; i < kListCount; ++i) m_objects.Snapshot(static_cast<ListKind>(i), m_id, snap[i]);
  {
    const std::lock_guard<std::mutex> g(m_mu);  // the model
    next = m_v2;
  }
  for (int i = 0; i < kListCount; ++i) {
    const auto kind = static_cast<ListKind>(i);
    auto& objs = snap[i];
    std::vector<bool> used(objs.size(), false);
    std::vector<ListEntry> out;
    // Returns 0 with le filled, 1 to leave the object out, or a negative code that fails the whole
    // build.
    auto entryOf = [&](const SavedObject& o, const ListEntry* old, ListEntry& le) -> int32_t {
      const Bytes* blob = nullptr;
      if (const auto* f = std::get_if<FileEntry>(&o.entry)) blob = &f->attributes;
      if (const auto* r = std::get_if<RsaEntry>(&o.entry)) blob = &r->attributes;
      // Empty attributes: a certificate created here is left out, and a data or RSA object fails
      // the build. A loaded certificate or any 3DES key is still written.
      if (blob != nullptr && blob->empty()) {
        if (kind == ListKind::Cert && o.createdHere) {
          Trace(3, "Certificates empty attributes\n");
          return 1;  // left out
        }
        if (kind == ListKind::Data || kind == ListKind::Rsa) return CObjDefs::ERR_NO_OBJ_FOUND;  // -1
      }
      le.objectKey = o.key;
      le.loaded = o.entry;
      // Reuse needs the current entry to equal the value stored at load or at the last save, so an
      // unchanged object keeps its octets byte for byte.
      if (old != nullptr && old->loaded && *old->loaded == o.entry) {
        le.element = old->element;
        return 0;
      }
      return EncodeEntry(o.entry, kind, le.element) ? 0 : CObjDefs::ERR_SERIALIZE;
    };
    // Walking the old entries in order keeps kept and updated entries in their card positions.
    for (const auto& old : next.lists[i].entries) {
      if (old.objectKey == 0) {
        out.push_back(old);  // kept as read
        continue;
      }
      // Each object is matched at most once, so a second entry bound to the same key finds none
      // and is dropped.
      for (std::size_t j = 0; j < objs.size(); ++j) {
        if (used[j] || objs[j].key != old.objectKey) continue;
        used[j] = true;
        ListEntry le;
        const int32_t r = entryOf(objs[j], &old, le);
        if (r < 0) return r;
        if (r == 0) out.push_back(std::move(le));
        break;
      }  // an object no longer in the collection: its entry goes
    }
    // Objects matched by no old entry are new; they go at the end of the list.
    for (std::size_t j = 0; j < objs.size(); ++j) {
      if (used[j]) continue;
      ListEntry le;
      const int32_t r = entryOf(objs[j], nullptr, le);
      if (r < 0) return r;
      if (r == 0) out.push_back(std::move(le));
    }
    next.lists[i].entries = std::move(out);
  }
  return EncodeV2(next, encoding) ? 0 : CObjDefs::ERR_SERIALIZE;
}

// Writes the encoding to a fresh trace file named with the pid and a counter. O_EXCL skips names
// already taken, up to 100 tries. Any other open error or a write error ends it quietly, possibly
// leaving a short file.
void CSerializeGDO::DumpEncoding(std::span<const BYTE> encoding) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const unsigned n = ++counter;
    const std::string path =
        vexa::TraceFilePath("testgdo" + std::to_string(static_cast<long>(getpid())) + "_" + std::to_string(n) + ".der");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return;
    }
    std::size_t done = 0;
    while (done < encoding.size()) {
      const ssize_t w = write(fd, encoding.data() + done, encoding.size() - done);
      if (w < 0 && errno == EINTR) continue;
      // A zero-byte write ends the loop, so it cannot spin.
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    close(fd);
    return;
  }
}

// A caller's save waits in LockToken for the token lock instead of polling.
int32_t CSerializeGDO::Save(bool prompts) { return SaveLocked(false, prompts); }

// An unmodified version-1 directory returns 0 at once. A version-2 directory is always rebuilt and
// reaches the card only when its encoding differs from m_pbsData.
int32_t CSerializeGDO::SaveLocked(bool fromThread, bool prompts) {
  bool v2 = false, compressed = false;
  {
    const std::lock_guard<std::mutex> g(m_mu);  // the flags
    if (!m_bModified && !m_bVersion2) return 0;
    v2 = m_bVersion2;
    compressed = m_bCompressed;
  }
  // The thread never waits for the token lock: a slot that holds it may be
  // stopping the thread.
  TokenHold hold(m_card, [this, fromThread]() -> bool {
    // The thread polls TryLockToken every 10 ms and gives up as soon as m_bStop is set; that wait
    // returns early on a notify from StopThread.
    if (!fromThread) return m_card.LockToken();
    std::unique_lock<std::mutex> lk(m_mu);  // the stop flag
    while (!m_bStop) {
      lk.unlock();
      if (m_card.TryLockToken()) return true;
      lk.lock();
      m_stopCv.wait_for(lk, std::chrono::milliseconds(10), [this] { return m_bStop; });
    }
    return false;
  });
  auto show = [&](UINT text, PromptButtons buttons, long code) {
    // Without prompts an Ok box counts as Ok and a Retry/Cancel box as Cancel, so a failed write
    // ends the retry loop at its first prompt.
    if (!prompts) return buttons == PromptButtons::Ok ? PromptAnswer::Ok : PromptAnswer::Cancel;
    return m_prompter.Show(text, buttons, PromptIcon::Information, code);
  };
  bool modifiedAtBuild = false;
  // Only the version-1 path clears m_bModified before writing; after a failure this sets it again,
  // so the next period tries once more.
  auto keepModified = [&] {
    if (modifiedAtBuild) {
      const std::lock_guard<std::mutex> g(m_mu);  // the flag
      m_bModified = true;
    }
  };
  // Failing to get the lock (for the thread, a stop) writes nothing and leaves the flag as it was.
  if (!hold.Acquire()) {
    Trace(1, "reader still locked...\n");
    return CObjDefs::ERR_GENERIC;
  }
  try {
    std::vector<BYTE> encoding;
    DirectoryV2 next;
    if (v2) {
      if (const int32_t r = BuildV2(encoding, next); r != 0) return r;
      const std::lock_guard<std::mutex> g(m_mu);  // the model and flags
      // Identical bytes: adopt the rebuilt model, with its refreshed loaded values, and skip the
      // card.
      if (encoding == m_pbsData) {
        m_v2 = std::move(next);
        m_bModified = false;
        return 0;
      }
    } else {
      m_objects.BeforeSaveV1(m_id);
      std::vector<BYTE> ti = m_card.BuildTokenInfoSection();
      const std::lock_guard<std::mutex> g(m_mu);  // the model and flags
      DirectoryV1 d = m_v1;
      // An empty section from the card leaves the model's own token-information section in place.
      if (!ti.empty()) d.Section(kSecTokenInfo) = std::move(ti);
      encoding = EncodeV1(d);
      modifiedAtBuild = m_bModified;
      m_bModified = false;  // a change made during the write sets it again
    }
    if (m_options.gdoLog) DumpEncoding(encoding);
    std::vector<BYTE> file;
    const WrapResult w = WrapDirectory(encoding, compressed, file);
    if (w != WrapResult::Ok) {
      keepModified();
      hold.Release();
      // Too large even after wrapping: the full-directory box is shown with 6A84 and
      // kNotEnoughSpace is returned.
      if (w == WrapResult::TooLarge) {
        Trace(1, "\tNot enough space to save GDO\n");
        show(promptstr::kDirectoryFull, PromptButtons::Ok, 0x6A84);
        return kNotEnoughSpace;
      }
      return CObjDefs::ERR_SERIALIZE;
    }
    int32_t r = 0;
    // No token or no UID skips the first write, and the no-card code goes straight to the retry
    // loop; restores use the UID read here.
    if (!m_card.IsTokenPresent()) {
      Trace(1, "No token inserted\n");
      r = Code(SCARD_E_NO_SMARTCARD);
    }
    std::vector<BYTE> uid;
    if (r == 0 && m_card.GetUID(uid) != 0) {
      Trace(1, "Error getting UID\n");
      r = Code(SCARD_E_NO_SMARTCARD);
    }
    const DirectoryWrite dw{m_aid, m_path, encoding, file};
    if (r == 0) r = ToKernelStatus(m_card.WriteDirectory(dw));
    bool fromRestore = false;
    int silent = 0;
    // Example: the write returns 6982 and three silent restores follow. A fourth 6982 falls
    // through to the prompt with the not-same-card text, since a restore has run and 6982 is not a
    // removal code. At most kMaxAttempts rounds run.
    for (int attempt = 0; r != 0 && attempt < kMaxAttempts; ++attempt) {
      if (r == kNotEnoughSpace) {
        hold.Release();
        show(promptstr::kDirectoryFull, PromptButtons::Ok, 0x6A84);
        break;
      }
      if (r == kSecurityNotSatisfied && silent < kSilentRetries) {
        ++silent;
        r = ToKernelStatus(m_card.RestoreDirectory(dw, uid));
        fromRestore = true;
        continue;
      }
      if (r == kPinBlocked && fromRestore) {
        hold.Release();
        show(promptstr::kPinLocked, PromptButtons::Ok, r);
        break;
      }
      UINT text = promptstr::kReinsertToUpdate;
      // Before any restore the box asks to reinsert; after one, a removal code says the card is
      // missing and any other code says it is not the same card.
      if (fromRestore) text = IsRemoval(r) ? promptstr::kCardNotPresent : promptstr::kNotSameCard;
      hold.Release();  // no lock while the box is up
      const PromptAnswer a = show(text, PromptButtons::RetryCancel, r);
      if (a != PromptAnswer::Retry) {
        Trace(1, "FAILURE in the GDO UPDATING\n");
        r = Code(SCARD_E_SYSTEM_CANCELLED);
        break;
      }
      // After Retry the lock is taken again; for the thread, a stop during that wait ends with
      // ERR_GENERIC.
      if (!hold.Acquire()) {
        r = CObjDefs::ERR_GENERIC;
        break;
      }
      r = ToKernelStatus(m_card.RestoreDirectory(dw, uid));
      fromRestore = true;
      if (r == 0) Trace(3, "very good!!!\n");
    }
    if (r != 0) {
      keepModified();
      return r;
    }
    {
      const std::lock_guard<std::mutex> g(m_mu);  // the model and flags
      // The written encoding becomes the base that the next version-2 save compares with.
      m_pbsData = std::move(encoding);
      // Version 1 cleared the flag at build time, so a change made during the write stays pending.
      if (v2) {
        m_v2 = std::move(next);
        m_bModified = false;
      }
    }
    RaiseRefreshMark();
    return 0;
  } catch (...) {
    keepModified();
    // Any exception returns ERR_MEMORY; the hold's destructor still releases the token lock.
    return CObjDefs::ERR_MEMORY;
  }
}

// Reads the save period and the dump switch from the kernel configuration.
SerializerOptions ConfiguredSerializerOptions() {
  SerializerOptions o;
  o.savePeriod = std::chrono::milliseconds(SerializeTimerMs());
  o.gdoLog = GdoLog() != 0;
  return o;
}

// The flag is set only on success, so a bad index or an absent section schedules no timed save.
int32_t CSerializeGDO::UpdateSection(BYTE key, DWORD index, std::span<const BYTE> entry) {
  const std::lock_guard<std::mutex> g(m_mu);  // the model and flag
  const int32_t r = ReplaceSectionEntry(m_v1, key, index, entry);
  if (r == 0) m_bModified = true;
  return r;
}

// The three wrappers fix the section key: security 0x10, RSA 0x12, certificates 0x13.
int32_t CSerializeGDO::SaveSecurityObj(DWORD index, std::span<const BYTE> entry) {
  return UpdateSection(kSecSecurity, index, entry);
}
int32_t CSerializeGDO::SaveRsaObj(DWORD index, std::span<const BYTE> entry) {
  return UpdateSection(kSecRsa, index, entry);
}
int32_t CSerializeGDO::SaveX509Obj(DWORD index, std::span<const BYTE> entry) {
  return UpdateSection(kSecCert, index, entry);
}

// index receives the new entry's 1-based position, the numbering LoadEntryV1 used.
int32_t CSerializeGDO::AppendX509Obj(std::span<const BYTE> entry, DWORD& index) {
  const std::lock_guard<std::mutex> g(m_mu);  // the model and flag
  const int32_t r = AppendSectionEntry(m_v1, kSecCert, entry, index);
  if (r == 0) m_bModified = true;
  return r;
}

int32_t CSerializeGDO::AppendRsaObj(std::span<const BYTE> entry, DWORD& index) {
  const std::lock_guard<std::mutex> g(m_mu);  // the model and flag
  const int32_t r = AppendSectionEntry(m_v1, kSecRsa, entry, index);
  if (r == 0) m_bModified = true;
  return r;
}

// Section indexes by key - 0x10, so keys outside 0x10..0x14 return empty before any lookup.
std::vector<Bytes> CSerializeGDO::SectionEntriesV1(BYTE key) const {
  if (key < kSecSecurity || key > kSecData) return {};
  const std::lock_guard<std::mutex> g(m_mu);  // the model
  const auto& s = m_v1.Section(key);
  if (!s) return {};
  auto e = SectionEntries(*s);
  return e ? std::move(*e) : std::vector<Bytes>{};
}

int32_t CSerializeGDO::SaveDataObj(std::span<const BYTE> key, std::span<const BYTE> entry) {
  const std::lock_guard<std::mutex> g(m_mu);  // the model and flag
  const int32_t r = SaveDataEntry(m_v1, key, entry);
  if (r == 0) m_bModified = true;
  return r;
}

int32_t CSerializeGDO::DeleteDataObj(std::span<const BYTE> key) {
  const std::lock_guard<std::mutex> g(m_mu);  // the model and flag
  const int32_t r = DeleteDataEntry(m_v1, key);
  if (r == 0) m_bModified = true;
  return r;
}

// The section is stored without checks; at save time it gives way to the card's token information
// when the card returns a non-empty one.
int32_t CSerializeGDO::SaveTokenInfo(std::span<const BYTE> section) {
  const std::lock_guard<std::mutex> g(m_mu);  // the model and flag
  m_v1.Section(kSecTokenInfo) = std::vector<BYTE>(section.begin(), section.end());
  m_bModified = true;
  return 0;
}

void CSerializeGDO::SetModified(bool flag) {
  {
    const std::lock_guard<std::mutex> g(m_mu);  // the flag
    m_bModified = flag;
  }
  Trace(3, "SIGNALED CHANGE IN GDO!!! m_bModified = %s\n", flag ? "TRUE" : "FALSE");
}

bool CSerializeGDO::IsModified() const {
  const std::lock_guard<std::mutex> g(m_mu);  // the flag
  return m_bModified;
}

bool CSerializeGDO::IsVersion2() const {
  const std::lock_guard<std::mutex> g(m_mu);  // the flag
  return m_bVersion2;
}

std::vector<BYTE> CSerializeGDO::LastEncoding() const {
  const std::lock_guard<std::mutex> g(m_mu);  // the encoding
  return m_pbsData;
}

// Empty for version 1, which has no label in this model.
std::vector<BYTE> CSerializeGDO::Label() const {
  const std::lock_guard<std::mutex> g(m_mu);  // the model
  return m_bVersion2 ? m_v2.label : std::vector<BYTE>{};
}

// False for version 1; a version-2 label change is picked up by the next Save.
bool CSerializeGDO::SetLabel(std::span<const BYTE> label) {
  {
    const std::lock_guard<std::mutex> g(m_mu);  // the model and the flag
    if (!m_bVersion2) return false;
    m_v2.label.assign(label.begin(), label.end());
    m_bModified = true;
  }
  Trace(3, "SIGNALED CHANGE IN GDO!!! m_bModified = TRUE\n");
  return true;
}

// A thread that cannot be created gives ERR_SAVE_THREAD, which LoadV1 returns as the load's
// result.
int32_t CSerializeGDO::StartThread() {
  try {
    m_thread = std::thread([this] { ThreadMain(); });
    return 0;
  } catch (...) {
    return CObjDefs::ERR_SAVE_THREAD;
  }
}

// The flag is set under m_mu so neither ThreadMain's wait nor the token-lock polling misses it;
// the join then waits for any save in progress.
void CSerializeGDO::StopThread() {
  {
    const std::lock_guard<std::mutex> g(m_mu);  // the stop flag
    m_bStop = true;
  }
  m_stopCv.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

// m_mu is held only while waiting; it is released around SaveLocked, which takes it itself.
void CSerializeGDO::ThreadMain() {
  std::unique_lock<std::mutex> lk(m_mu);  // the stop flag and the modified flag
  // A change waits one whole period before it is written, so a caller that
  // saves right after loading is never raced by the thread's first round.
  while (!m_bStop) {
    m_stopCv.wait_for(lk, m_options.savePeriod, [this] { return m_bStop; });
    if (m_bStop) break;
    if (m_bModified) {
      lk.unlock();
      SaveLocked(true, true);
      lk.lock();
    }
  }
  // Stopped: no last save (the token's close writes pending changes).
}

// ---- Registry ----

DirectoryRegistry& DirectoryRegistry::Instance() {
  // Lives until the process ends, in the library's own storage so an unload
  // leaves no block behind.
  static vexa::NoDestructor<DirectoryRegistry> r;
  return *r;
}

// A listed slot keeps its serializers. An empty entry makes SaveSlot return 0 rather than
// ERR_NO_SLOT_FOUND.
void DirectoryRegistry::RegisterSlot(long hSlot) {
  const std::lock_guard<std::mutex> g(m_mu);  // the table
  for (auto& [h, v] : m_slots)
    if (h == hSlot) return;
  m_slots.emplace_back(hSlot, std::vector<std::shared_ptr<CSerializeGDO>>{});
}

// Creates the slot's entry when missing, so no RegisterSlot call is needed first.
void DirectoryRegistry::Add(long hSlot, std::shared_ptr<CSerializeGDO> serializer) {
  const std::lock_guard<std::mutex> g(m_mu);  // the table
  for (auto& [h, v] : m_slots) {
    if (h == hSlot) {
      v.push_back(std::move(serializer));
      return;
    }
  }
  m_slots.emplace_back(hSlot, std::vector<std::shared_ptr<CSerializeGDO>>{std::move(serializer)});
}

// gone outlives the guard, so the serializers it holds are destroyed, joining their threads, only
// after m_mu is released. One still held by a running SaveSlot lives until that save ends.
void DirectoryRegistry::RemoveSlot(long hSlot) {
  std::vector<std::shared_ptr<CSerializeGDO>> gone;  // destroyed after the lock is released
  const std::lock_guard<std::mutex> g(m_mu);         // the table
  for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
    if (it->first == hSlot) {
      gone.swap(it->second);
      m_slots.erase(it);
      break;
    }
  }
}

// Saves outside m_mu on a copied list, so prompts and lock waits never block the table. Every
// serializer is saved even after a failure, and the first nonzero code is returned.
int32_t DirectoryRegistry::SaveSlot(long hSlot) {
  std::vector<std::shared_ptr<CSerializeGDO>> list;
  bool found = false;
  {
    const std::lock_guard<std::mutex> g(m_mu);  // the table: copy and release
    for (const auto& [h, v] : m_slots) {
      if (h == hSlot) {
        list = v;
        found = true;
      }
    }
  }
  if (!found) return CObjDefs::ERR_NO_SLOT_FOUND;
  int32_t first = 0;
  for (const auto& s : list) {
    const int32_t r = s->Save();
    if (r != 0 && first == 0) first = r;
  }
  return first;
}

}  // namespace vexa::kernel::directory
