// The object layer's backend over the slots' tokens and the loaded
// directories: certificate and data files are read, written and deleted in the
// folders the directory names, and the certificate monitor hears of written
// and destroyed certificates.
//
// Locks: WithCard holds the slot's lock (4) and the token's card transaction
// (6) for the work (WithSlotToken, slot_work.h); the current token of the
// thread doing that work is kept in a thread-local pointer, valid only inside
// the work.
#include <string>

#include "binding/directory_binding.h"
#include "binding/slot_work.h"
#include "kernel_locks.h"
#include "objects/object.h"
#include "objects/object_backend.h"
#include "security/security_obj.h"
#include "slot.h"
#include "slot_table.h"
#include "vexa/card/card_session.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/monitor_notify.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel::binding {
namespace {

namespace obj = vexa::kernel::objects;

thread_local CToken* t_token = nullptr;  // the token of the work WithCard runs on this thread
// The token whose slot lock this thread already holds while a TokenWorkScope
// lives (a directory load pairing reloaded objects).
thread_local CToken* t_held = nullptr;

class TokenBackend final : public obj::ObjectBackend {
 public:
  long CheckSlot(DWORD hSlot) override { return CheckSlotHandle(hSlot); }
  long SlotName(DWORD hSlot, std::string& name) override { return SlotReaderName(hSlot, name); }
  long WithCard(DWORD hSlot, const std::function<long()>& work) override {
    // The thread holds this slot's lock already: the work runs on its token
    // without asking the slot table (whose lock comes before a slot's).
    if (CToken* held = t_held; held != nullptr && held->SlotHandle() == hSlot)
      return InCardTransaction(*held, Current(work));
    // slot lock: the token for the whole work; card transaction: the work's
    // commands in one piece
    return WithSlotToken(hSlot, Current(work));
  }
  // The work, run with its token as this thread's current one.
  static std::function<long(CToken&)> Current(const std::function<long()>& work) {
    return [&work](CToken& t) {
      CurrentTokenScope current(t_token, t);
      return work();
    };
  }
  long OpenDirectory(DWORD hSlot, std::span<const BYTE> aid, obj::DirectoryInfo& info) override {
    DirectoryFacts f;
    if (!FindDirectory(hSlot, aid, f)) return -1;
    info.serializer = f.serializer;
    info.version = f.version2 ? 2 : 1;
    info.certListAid = f.certAid;
    info.certListPath = f.certPath;
    info.dataListAid = f.dataAid;
    info.dataListPath = f.dataPath;
    return 0;
  }
  int DirectoryVersion(DWORD serializer) override {
    DirectoryFacts f;
    if (!FindDirectoryById(serializer, f)) return 0;
    return f.version2 ? 2 : 1;
  }
  long SetModified(DWORD serializer) override { return MarkModified(serializer) ? 0 : CObjDefs::ERR_NO_OBJ_FOUND; }
  long SaveEntryV1(DWORD serializer, const obj::CObj& o) override { return SaveCertEntryV1(serializer, o); }
  long SaveDataObjV1(DWORD serializer, const obj::CObj& o) override { return SaveDataEntryV1(serializer, o); }
  long DeleteDataObjV1(DWORD serializer, const obj::CObj& o) override { return DeleteDataEntryV1(serializer, o); }
  long SaveTokenInfo(DWORD serializer) override { return SaveTokenInfoSection(serializer); }

  long AllocateFileId(obj::FileKind kind, const obj::ObjectPlace& place, std::array<BYTE, 2>& id) override {
    CToken* t = t_token;
    if (t == nullptr) return CObjDefs::ERR_NO_TOKEN;
    if (kind == obj::FileKind::Des3Key) return CObjDefs::ERR_NOT_SUPPORTED;  // CreateDes3Key picks its own
    if (const long r = SelectFolder(*t, kind, place)) return r;
    // The first identifier the card does not know: nothing is made here, the
    // write that follows makes the file. The EF probe answers "not found" for
    // a folder of that identifier too (a key folder): such a one is taken.
    BYTE fid[2] = {0, 0};
    const long r = t->CreateAtFreeId(CToken::FreeKind::EF, fid, [t](const BYTE* cand) -> LONG {
      if (t->Card().cmdSELECT_FILE(SEL_CHILD_DF, cand, 2) != 0) return 0;
      if (const LONG up = t->Card().cmdSELECT_FILE(SEL_PARENT, nullptr, 0)) return up;
      return 0x6A89;
    });
    if (r == 0) id = {fid[0], fid[1]};
    return r;
  }
  long WriteFile(obj::FileKind kind, const obj::ObjectPlace& place, std::span<const BYTE> contents, BYTE protection,
                 BYTE, bool* created) override {
    if (created) *created = false;
    CToken* t = t_token;
    if (t == nullptr) return CObjDefs::ERR_NO_TOKEN;
    if (kind == obj::FileKind::Des3Key) return CObjDefs::ERR_NOT_SUPPORTED;
    if (const long r = SelectFolder(*t, kind, place)) return r;
    const long r = kind == obj::FileKind::Data
                       ? t->WriteData(place.id.data(), contents, (protection & obj::kTipologiaPinProtected) ? TRUE : FALSE)
                       : t->WriteCertificate(place.id.data(), contents, protection != 0 ? TRUE : FALSE);
    // The file may exist after a failed write too: the caller's undo deletes
    // it (a file that is not there counts as deleted).
    if (created) *created = true;
    return r;
  }
  long ReadFile(obj::FileKind kind, const obj::ObjectPlace& place, obj::Bytes& contents) override {
    CToken* t = t_token;
    if (t == nullptr) return CObjDefs::ERR_NO_TOKEN;
    if (const long r = SelectFolder(*t, kind, place)) return r;
    std::vector<BYTE> out;
    const long r = kind == obj::FileKind::Data ? t->ReadData(place.id.data(), out)
                                               : t->ReadCertificate(place.id.data(), out);
    if (r == 0) contents = std::move(out);
    return r;
  }
  long DeleteFile(obj::FileKind kind, const obj::ObjectPlace& place) override {
    CToken* t = t_token;
    if (t == nullptr) return CObjDefs::ERR_NO_TOKEN;
    if (kind == obj::FileKind::Des3Key) {
      // A 3DES key goes with its folder.
      if (const long r = SelectDes3Folder(*t, place, false)) return r;
      return t->DeleteDF(place.id.data());
    }
    if (const long r = SelectFolder(*t, kind, place)) return r;
    return kind == obj::FileKind::Data ? t->DestroyData(place.id.data()) : t->DestroyCertificate(place.id.data());
  }
  long CreateDes3Key(const obj::ObjectPlace& place, std::span<const BYTE> value, std::array<BYTE, 2>& id) override {
    CToken* t = t_token;
    if (t == nullptr) return CObjDefs::ERR_NO_TOKEN;
    // The key's folder goes into the application the key names (the token
    // makes it in its current application).
    CToken::Location loc;
    loc.objAid = place.aid;
    if (const long r = t->SelectLocation(loc)) return r;
    BYTE fid[2] = {0, 0};
    const long r = t->CreateDes3Key(value, fid);
    if (r == 0) id = {fid[0], fid[1]};
    return r;
  }
  long Des3Cipher(const obj::ObjectPlace& place, bool encipher, std::span<const BYTE> in,
                  SecureBytes& out) override {
    CToken* t = t_token;
    if (t == nullptr) return CObjDefs::ERR_NO_TOKEN;
    if (const long r = SelectDes3Folder(*t, place, true)) return r;
    // One command's answer at most; the interface gives the caller only what
    // fits the caller's buffer.
    SecureBytes buf(kDes3AnswerMax, 0);
    DWORD len = static_cast<DWORD>(buf.size());
    const long r = encipher ? t->EncryptDes3(kDes3Environment, place.id[1], in, buf.data(), &len)
                            : t->DecryptDes3(kDes3Environment, place.id[1], in, buf.data(), &len);
    if (r != 0) return r;
    if (len > buf.size()) return CObjDefs::ERR_GENERIC;
    out.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
    return 0;
  }
  long FindSecurityObject(DWORD hSlot, std::span<const BYTE> aid, const std::string& label, BYTE& pinRef) override {
    // The PIN entries of the slot's directory, kept as read: label to reference.
    DirectorySummary d;
    if (!SummariseDirectory(hSlot, aid, d)) return CObjDefs::ERR_NO_OBJ_FOUND;
    // The slot's PIN objects (the directory load makes them), else the entries.
    if (security::FindPinReference(hSlot, aid, label, pinRef) == 0) return 0;
    const std::vector<BYTE> want(aid.begin(), aid.end());
    for (const auto& p : d.pins) {
      if (!want.empty() && !p.aid.empty() && p.aid != want) continue;
      if (std::string(p.label.begin(), p.label.end()) != label) continue;
      pinRef = p.id;
      return 0;
    }
    return CObjDefs::ERR_NO_OBJ_FOUND;
  }
  void NotifyMonitor(const std::string& slotName, std::span<const BYTE> label, std::span<const BYTE> contents,
                     bool write) override {
    const std::string_view l(reinterpret_cast<const char*>(label.data()), label.size());
    (void)vexa::NotifyCertMonitor(slotName, l, contents, write);
  }

 private:
  static constexpr BYTE kDes3Environment = 0x40;  // the security environment of 3DES keys
  static constexpr std::size_t kDes3AnswerMax = 255;

  // A 3DES key lives in a folder of its own named by its identifier. Its
  // entry's path names that folder itself (or the folder holding it); without
  // a path the folder sits in the application the key names, else in the
  // 3DES list's location. into: the key's folder is selected, else the one
  // holding it.
  static long SelectDes3Folder(CToken& t, const obj::ObjectPlace& place, bool into) {
    DirectorySummary d;
    const bool known = SummariseDirectoryById(place.serializer, d, false);
    std::span<const BYTE> path = place.path;
    const bool pathIsKey = path.size() >= 2 && path[path.size() - 2] == place.id[0] && path.back() == place.id[1];
    if (pathIsKey) path = path.first(path.size() - 2);
    CToken::Location loc;
    loc.objAid = place.aid;
    loc.objPath = path;
    if (known && place.aid.empty() && place.path.empty()) {
      loc.listAid = d.des3Aid;
      loc.listPath = d.des3Path;
    } else if (known && place.aid.empty()) {
      loc.listAid = d.des3Aid;
    }
    if (const long r = t.SelectLocation(loc)) return r;
    if (!into) return 0;
    return t.SelectFolder(place.id, FALSE);
  }

  // The folder of the object: its own place, else its list's (version 2),
  // else the token's current application.
  static long SelectFolder(CToken& t, obj::FileKind kind, const obj::ObjectPlace& place) {
    DirectoryFacts f;
    const bool known = FindDirectoryById(place.serializer, f);
    CToken::Location loc;
    loc.objAid = place.aid;
    loc.objPath = place.path;
    if (known && f.version2) {
      loc.listAid = kind == obj::FileKind::Data ? std::span<const BYTE>(f.dataAid) : std::span<const BYTE>(f.certAid);
      loc.listPath =
          kind == obj::FileKind::Data ? std::span<const BYTE>(f.dataPath) : std::span<const BYTE>(f.certPath);
      return t.SelectLocation(loc);
    }
    if (!place.aid.empty()) {
      if (const long r = t.SelectAID(place.aid)) return r;
    }
    if (!place.path.empty()) return t.SelectFolder(place.path, FALSE);
    return 0;
  }
};

}  // namespace

TokenWorkScope::TokenWorkScope(CToken& token) noexcept : m_outer(t_held) { t_held = &token; }
TokenWorkScope::~TokenWorkScope() { t_held = m_outer; }

void InstallObjectBackend() { obj::SetObjectBackend(std::make_shared<TokenBackend>()); }
void UninstallObjectBackend() { obj::SetObjectBackend(nullptr); }

}  // namespace vexa::kernel::binding
