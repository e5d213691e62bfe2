// CToken: the directory file (read, write, restore), the attach, and the
// per-reader shared block that hands the directory to the other processes.
//
// Shared block payload (CGlobalData stores its length before it), big-endian:
//   0   4  magic "VXGD"
//   4   4  save generation (raised by every save of any process)
//   8   1  flags: bit 0 the directory file holds the compressed form
//   9   1  UID length (at most 16)
//   10  1  AID length
//   11  1  directory path length (at most 29)
//   12  4  directory-file size
//   16  4  directory length n
//   20  16 UID
//   36  255 AID
//   291 29 directory path
//   320 n  the directory bytes (inflated)
// A process takes the bytes only when UID, AID and path are its own, and only
// inside the card transaction.
#include <mutex>
#include <optional>

#include "kernel_config.h"
#include "kernel_guard.h"
#include "token_internal.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/no_destructor.h"
#include "vexa/platform/trace.h"

using vexa::kernel::token::CardTransaction;
using vexa::kernel::token::SameBytes;

namespace {

constexpr BYTE kMagic[4] = {'V', 'X', 'G', 'D'};
constexpr size_t kUidMax = 16, kAidMax = 255, kPathMax = 29;
constexpr size_t kOffUid = 20, kOffAid = 36, kOffPath = 291;
constexpr BYTE kDirPinRef = 0x11;
constexpr BYTE kReadStep = 0x70;

void Put32(std::vector<BYTE>& b, size_t at, DWORD v) {
  b[at] = static_cast<BYTE>(v >> 24);
  b[at + 1] = static_cast<BYTE>(v >> 16);
  b[at + 2] = static_cast<BYTE>(v >> 8);
  b[at + 3] = static_cast<BYTE>(v);
}
DWORD Get32(const std::vector<BYTE>& b, size_t at) {
  return (DWORD{b[at]} << 24) | (DWORD{b[at + 1]} << 16) | (DWORD{b[at + 2]} << 8) | DWORD{b[at + 3]};
}

struct SharedView {
  DWORD gen = 0;
  bool compressed = false;
  DWORD fileSize = 0;
  std::span<const BYTE> uid, aid, path, dir;
};

// Parses a block payload; false for anything that is not a whole header and
// directory of this layout.
bool ParseShared(const std::vector<BYTE>& b, SharedView& v) {
  if (b.size() < CToken::kSharedHeaderSize || !std::equal(kMagic, kMagic + 4, b.begin())) return false;
  const size_t ul = b[9], al = b[10], pl = b[11];
  if (ul > kUidMax || pl > kPathMax) return false;
  const DWORD n = Get32(b, 16);
  if (n > b.size() - CToken::kSharedHeaderSize) return false;
  v.gen = Get32(b, 4);
  v.compressed = (b[8] & 1) != 0;
  v.fileSize = Get32(b, 12);
  v.uid = std::span<const BYTE>(b).subspan(kOffUid, ul);
  v.aid = std::span<const BYTE>(b).subspan(kOffAid, al);
  v.path = std::span<const BYTE>(b).subspan(kOffPath, pl);
  v.dir = std::span<const BYTE>(b).subspan(CToken::kSharedHeaderSize, n);
  return true;
}

// The directory-write PIN the cards carry (stored cards rely on this value).
vexa::SecureBytes DirectoryPin() {
  static constexpr char kPin[] = {'r', 'a', 'v', 'e', 'l', 'o', '.', '9', '0', '8', '7', '6'};
  return vexa::SecureBytes(kPin, kPin + sizeof kPin);
}

// guards: the directory layer's hook (set at the engine's start, read at attach; leaf lock)
std::mutex g_hookLock;
CToken::DirectoryHook& Hook() {
  static vexa::NoDestructor<CToken::DirectoryHook> hook;  // library storage: an unload frees it
  return *hook;
}
CToken::DirectoryHook CurrentHook() {
  std::lock_guard<std::mutex> l(g_hookLock);
  return Hook();
}

// guards: the directory layer's close hook (set at the engine's start, read at close; leaf lock)
std::mutex g_closeHookLock;
CToken::CloseHook& CloseHookRef() {
  static vexa::NoDestructor<CToken::CloseHook> hook;  // library storage: an unload frees it
  return *hook;
}

}  // namespace

[[gnu::visibility("hidden")]] CToken::CloseHook CurrentCloseHook() {
  std::lock_guard<std::mutex> l(g_closeHookLock);
  return CloseHookRef();
}

void CToken::SetCloseHook(CloseHook hook) {
  std::lock_guard<std::mutex> l(g_closeHookLock);
  CloseHookRef() = std::move(hook);
}

void CToken::SetDirectoryHook(DirectoryHook hook) {
  std::lock_guard<std::mutex> l(g_hookLock);
  Hook() = std::move(hook);
}

CToken::AppRecord* CToken::FindRecord(std::span<const BYTE> aid) {
  for (auto& r : m_Records)
    if (SameBytes(r.aid, aid)) return &r;
  return nullptr;
}

// Reads the encoding at the start of the selected EF: READ BINARY steps of the
// card's answer size from offset 0, the first one giving the header and so the
// number of steps. The whole encoding must lie within limit bytes.
long CToken::ReadEncoding(std::vector<BYTE>& out, DWORD limit) {
  out.clear();
  size_t total = 0;
  while (out.size() < (total ? total : 1)) {
    const size_t at = out.size();
    const size_t want = total ? std::min<size_t>(kReadStep, total - at) : std::min<size_t>(kReadStep, limit);
    if (want == 0 || at > 0x7FFF) return CObjDefs::ERR_SERIALIZE;
    APDU a;
    a.INS = 0xB0;
    a.P1 = static_cast<BYTE>(at >> 8);
    a.P2 = static_cast<BYTE>(at);
    a.Le = static_cast<BYTE>(want);
    BYTE resp[256];
    BYTE len = 255;
    const LONG rc = m_pCard->Send(a, resp, &len);
    if (rc != 0) return ToKernelStatus(rc);
    if (len == 0) return CObjDefs::ERR_SERIALIZE;
    out.insert(out.end(), resp, resp + std::min<size_t>(len, want));
    if (total == 0) {
      size_t hdr = 0, content = 0;
      if (!vexa::kernel::token::ParseHeader(out, &hdr, &content)) return CObjDefs::ERR_SERIALIZE;
      total = hdr + content;
      if (total > limit) return CObjDefs::ERR_SERIALIZE;  // longer than the file: not a directory
      if (out.size() > total) out.resize(total);
    } else if (len < want) {
      return CObjDefs::ERR_SERIALIZE;  // the file ends inside the encoding
    }
  }
  return 0;
}

bool CToken::TakeShared(std::span<const BYTE> uid, std::span<const BYTE> aid, std::span<const BYTE> path,
                        std::vector<BYTE>& bytes, bool* pbCompressed) {
  std::vector<BYTE> b;
  if (m_shData.Read(b) != 0) return false;
  SharedView v;
  if (!ParseShared(b, v)) return false;
  if (!SameBytes(v.uid, uid) || !SameBytes(v.aid, aid) || !SameBytes(v.path, path)) return false;
  bytes.assign(v.dir.begin(), v.dir.end());
  if (pbCompressed) *pbCompressed = v.compressed;
  m_dwSharedGen = v.gen;
  m_dwGdoFileSize = v.fileSize;
  return true;
}

// Writes this card's directory into the block; with bSaved the generation is
// raised past the block's. A directory that does not fit resets the block.
void CToken::StoreShared(std::span<const BYTE> aid, std::span<const BYTE> path, std::span<const BYTE> bytes,
                         bool compressed, bool bSaved) {
  std::vector<BYTE> old;
  SharedView v;
  DWORD gen = m_dwSharedGen;
  if (m_shData.Read(old) == 0 && ParseShared(old, v) && SameBytes(v.uid, m_UID) && SameBytes(v.aid, aid) &&
      SameBytes(v.path, path))
    gen = std::max(gen, v.gen);
  if (bSaved || gen == 0) ++gen;
  if (m_UID.size() > kUidMax || aid.size() > kAidMax || path.size() > kPathMax ||
      bytes.size() > m_shData.Size() - 4 - kSharedHeaderSize) {
    Trace(4, "\tCToken - directory not kept in the shared block\n");
    m_shData.Reset();
    return;
  }
  std::vector<BYTE> b(kSharedHeaderSize + bytes.size(), 0);
  std::copy(kMagic, kMagic + 4, b.begin());
  Put32(b, 4, gen);
  b[8] = compressed ? 1 : 0;
  b[9] = static_cast<BYTE>(m_UID.size());
  b[10] = static_cast<BYTE>(aid.size());
  b[11] = static_cast<BYTE>(path.size());
  Put32(b, 12, m_dwGdoFileSize);
  Put32(b, 16, static_cast<DWORD>(bytes.size()));
  std::copy(m_UID.begin(), m_UID.end(), b.begin() + kOffUid);
  std::copy(aid.begin(), aid.end(), b.begin() + kOffAid);
  std::copy(path.begin(), path.end(), b.begin() + kOffPath);
  std::copy(bytes.begin(), bytes.end(), b.begin() + kSharedHeaderSize);
  if (m_shData.Write(b.data(), static_cast<DWORD>(b.size())) != 0) {
    m_shData.Reset();
    return;
  }
  m_dwSharedGen = gen;
}

long CToken::EnsureUID() {
  if (!m_UID.empty()) return 0;
  BYTE buf[16] = {};
  DWORD len = sizeof buf;
  const LONG rc = m_pCard->GetUID(buf, &len);
  if (rc != 0) return ToKernelStatus(rc);
  m_UID.assign(buf, buf + std::min<DWORD>(len, sizeof buf));
  return 0;
}

long CToken::AddRecord(std::span<const BYTE> aid, std::span<const BYTE> path, std::vector<BYTE> bytes,
                       bool compressed) {
  AppRecord rec;
  rec.aid.assign(aid.begin(), aid.end());
  rec.path.assign(path.begin(), path.end());
  rec.bytes = std::move(bytes);
  rec.compressed = compressed;
  if (DirectoryHook hook = CurrentHook()) {
    if (const long rc = hook(*this, rec)) return rc;
  }
  m_dwGdoSize = static_cast<DWORD>(rec.bytes.size());
  if (AppRecord* old = FindRecord(aid))
    *old = std::move(rec);
  else
    m_Records.push_back(std::move(rec));
  return 0;
}

long CToken::LoadObj(std::span<const BYTE> gdoPath, std::span<const BYTE> aid) {
  return vexa::kernel::Guarded("CToken::LoadObj", [&]() -> long {
    if (gdoPath.empty() || gdoPath.size() > 0xFF) return CObjDefs::ERR_INVALID_PARAMETER;
    CardTransaction tx(*m_pCard);  // card transaction: selection, read and the shared block in one piece
    long rc = 0;
    if (!aid.empty()) rc = SelectAID(aid);
    DWORD size = 0;
    if (rc == 0)
      rc = ToKernelStatus(m_pCard->cmdGET_FILE_SIZE(aid.empty() ? SEL_PATH_MF : SEL_PATH_DF, gdoPath.data(),
                                                    static_cast<DWORD>(gdoPath.size()), &size));
    std::vector<BYTE> raw;
    if (rc == 0) {
      m_dwGdoFileSize = size;
      rc = ReadEncoding(raw, size ? size : 0xFFFF);
    }
    if (rc == 0) rc = EnsureUID();
    if (rc == 0) {
      std::vector<BYTE> plain;
      const bool compressed = vexa::kernel::token::UnwrapInflate(raw, kInflateLimit, plain);
      if (!compressed) plain = std::move(raw);
      std::vector<BYTE> copy = plain;
      rc = AddRecord(aid, gdoPath, std::move(plain), compressed);
      if (rc == 0) StoreShared(aid, gdoPath, copy, compressed, false);
    }
    if (rc != 0) Trace(4, "\tunable to load obj\n");
    return rc;
  });
}

long CToken::LoadObjEx(std::span<const BYTE> bytes, std::span<const BYTE> gdoPath, std::span<const BYTE> aid) {
  return vexa::kernel::Guarded("CToken::LoadObjEx", [&]() -> long {
    if (bytes.empty() || gdoPath.empty()) return CObjDefs::ERR_INVALID_PARAMETER;
    bool compressed = false;
    std::vector<BYTE> shared;
    // The form on the card comes with the block's header when it is this card's.
    if (!m_UID.empty() && TakeShared(m_UID, aid, gdoPath, shared, &compressed) &&
        !SameBytes(shared, bytes))
      compressed = false;
    const long rc = AddRecord(aid, gdoPath, std::vector<BYTE>(bytes.begin(), bytes.end()), compressed);
    if (rc != 0) Trace(4, "\tunable to load obj\n");
    return rc;
  });
}

long CToken::SaveGDOLocked(std::span<const BYTE> aid, std::span<const BYTE> gdoPath, std::span<const BYTE> bytes,
                           int form) {
  if (gdoPath.empty() || gdoPath.size() > 0xFF || bytes.empty()) return CObjDefs::ERR_INVALID_PARAMETER;
  if (!aid.empty()) {
    if (long rc = SelectAID(aid)) return rc;
  }
  DWORD size = 0;
  if (const LONG rc = m_pCard->cmdGET_FILE_SIZE(aid.empty() ? SEL_PATH_MF : SEL_PATH_DF, gdoPath.data(),
                                                static_cast<DWORD>(gdoPath.size()), &size))
    return ToKernelStatus(rc);
  m_dwGdoFileSize = size;
  if (long rc = EnsureUID()) return rc;

  // Another process saved a newer directory of this card: it is reloaded before
  // anything is written over it.
  {
    std::vector<BYTE> b;
    SharedView v;
    if (m_shData.Read(b) == 0 && ParseShared(b, v) && SameBytes(v.uid, m_UID) && SameBytes(v.aid, aid) &&
        SameBytes(v.path, gdoPath) && v.gen > m_dwSharedGen) {
      Trace(4, "\tCToken::SaveGDO - a newer directory was saved by another process\n");
      return CObjDefs::ERR_STATE;
    }
  }

  const AppRecord* rec = FindRecord(aid);
  const bool compressed = form >= 0 ? form == 1 : rec != nullptr && rec->compressed;
  std::vector<BYTE> wrapped;
  std::span<const BYTE> written = bytes;
  if (compressed) {
    // A compressed directory is read back into kInflateLimit bytes: more would be unreadable.
    if (bytes.size() > kInflateLimit || !vexa::kernel::token::DeflateWrap(bytes, wrapped)) {
      Trace(4, "\tNot enough space to save GDO - 0x%08x - 0x%08x\n", static_cast<unsigned>(bytes.size()),
            static_cast<unsigned>(kInflateLimit));
      return ToKernelStatus(0x6A84);
    }
    written = wrapped;
  }
  if (static_cast<long long>(size) - 5 < static_cast<long long>(written.size())) {
    Trace(4, "\tNot enough space to save GDO - 0x%08x - 0x%08x\n", static_cast<unsigned>(written.size()),
          static_cast<unsigned>(size));
    return ToKernelStatus(0x6A84);
  }
  {
    const vexa::SecureBytes pin = DirectoryPin();
    const LONG v = m_pCard->cmdVERIFY(kDirPinRef, pin.data(), static_cast<DWORD>(pin.size()));
    if (v != 0) Trace(4, "\tVerify element error = %d\n", static_cast<int>(ToKernelStatus(v)));
  }
  if (const LONG rc = m_pCard->cmdUPDATE_BINARY(written.data(), static_cast<DWORD>(written.size())))
    return ToKernelStatus(rc);
  m_dwGdoSize = static_cast<DWORD>(bytes.size());
  if (AppRecord* r = FindRecord(aid)) {
    r->bytes.assign(bytes.begin(), bytes.end());
    r->modified = false;
  }
  StoreShared(aid, gdoPath, bytes, compressed, true);
  return 0;
}

long CToken::SaveGDO(std::span<const BYTE> aid, std::span<const BYTE> gdoPath, std::span<const BYTE> bytes) {
  return vexa::kernel::Guarded("CToken::SaveGDO", [&]() -> long {
    CardTransaction tx(*m_pCard);  // card transaction: size check, VERIFY, write and the shared block together
    return SaveGDOLocked(aid, gdoPath, bytes);
  });
}

long CToken::RestoreGDO(std::span<const BYTE> aid, std::span<const BYTE> gdoPath, std::span<const BYTE> bytes,
                        std::span<const BYTE> uid) {
  return RestoreGDOForm(aid, gdoPath, bytes, uid, -1);
}

long CToken::RestoreGDOForm(std::span<const BYTE> aid, std::span<const BYTE> gdoPath, std::span<const BYTE> bytes,
                            std::span<const BYTE> uid, int form) {
  return vexa::kernel::Guarded("CToken::RestoreGDO", [&]() -> long {
    if (uid.empty()) return CObjDefs::ERR_INVALID_PARAMETER;
    LONG rc = m_bConnected ? m_pCard->ReConnect() : SCARD_E_INVALID_HANDLE;
    if (rc != 0) {
      // The card left and came back (or another came): a new connection.
      if (m_bConnected) m_pCard->Disconnect();
      m_bConnected = false;
      if (!m_pCard->InitRM()) return -1;
      rc = m_pCard->Connect(m_szReader.c_str());
      if (rc != 0) {
        if (vexa::kernel::token::IsCardGone(rc)) return ToKernelStatus(SCARD_E_NO_SMARTCARD);
        return ToKernelStatus(rc);
      }
      m_bConnected = true;
    }
    CardTransaction tx(*m_pCard);  // card transaction: the UID check and the write together
    m_UID.clear();
    if (long r = EnsureUID()) return vexa::kernel::token::IsCardGone(r) ? ToKernelStatus(SCARD_E_NO_SMARTCARD) : r;
    if (!SameBytes(m_UID, uid)) {
      Trace(4, "\tnot same token\n");
      return ToKernelStatus(SCARD_E_UNKNOWN_CARD);
    }
    return SaveGDOLocked(aid, gdoPath, bytes, form);
  });
}

long CToken::AttachAID(std::span<const BYTE> aid, std::span<const BYTE> gdoPath) {
  return vexa::kernel::Guarded("CToken::AttachAID", [&]() -> long {
    std::vector<BYTE> eff;
    if (aid.empty()) {
      const auto def = vexa::kernel::DefaultAID();
      eff.assign(def.begin(), def.end());
    } else {
      eff.assign(aid.begin(), aid.end());
    }
    if (gdoPath.empty()) {
      CardTransaction tx(*m_pCard);  // card transaction: other processes stay off the card while it selects
      return SelectAID(eff);
    }
    if (!CurrentHook()) {
      Trace(4, "\tCToken::AttachAID - the card directory cannot be loaded yet\n");
      return CObjDefs::ERR_NOT_SUPPORTED;
    }
    const long mark = vexa::kernel::RefreshMark();
    // A record of an older mark is read again; when that fails the old record
    // is put back, so the handles of its objects keep working.
    std::optional<AppRecord> previous;
    if (AppRecord* rec = FindRecord(eff)) {
      if (mark == m_lAttachMark && SameBytes(rec->path, gdoPath)) return 0;
      previous = std::move(*rec);
      m_Records.erase(m_Records.begin() + (rec - m_Records.data()));
    }
    CardTransaction tx(*m_pCard);  // card transaction: the shared block or the card read in one piece
    long rc = 0;
    std::vector<BYTE> shared;
    bool fromBlock = false;
    if (mark != 0 && !m_shData.IsEmpty() && EnsureUID() == 0) {
      bool compressed = false;
      if (TakeShared(m_UID, eff, gdoPath, shared, &compressed)) {
        fromBlock = true;
        rc = LoadObjEx(shared, gdoPath, eff);
        if (rc != 0) {
          Trace(4, "OUT -> CToken::AttachAID - error 0x%08x\n", static_cast<unsigned>(rc));
          m_shData.Reset();
        } else if (AppRecord* r = FindRecord(eff)) {
          r->compressed = compressed;
        }
      }
    }
    if (!fromBlock) rc = LoadObj(gdoPath, eff);
    if (rc == 0)
      m_lAttachMark = mark;
    else if (previous && FindRecord(eff) == nullptr)
      m_Records.push_back(std::move(*previous));
    return rc;
  });
}
