// CToken: folder and object-location selection, and free file identifiers.
#include "kernel_guard.h"
#include "token_internal.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/trace.h"

using vexa::kernel::token::CardTransaction;
using vexa::kernel::token::ControlParameter;
using vexa::kernel::token::IsCardGone;
using vexa::kernel::token::SameBytes;

namespace {

constexpr size_t kAppPlacesMax = 8;  // applications whose place a token keeps

// SELECT (mode p1) that asks for the control parameters: 0 and the answer, a
// status word or a PC/SC error.
LONG SelectWithFcp(CTavrixM410& card, BYTE p1, std::span<const BYTE> id, std::vector<BYTE>& fcp) {
  APDU a;
  a.INS = 0xA4;
  a.P1 = p1;
  a.P2 = 0x00;
  a.Lc = static_cast<BYTE>(id.size());
  a.pData = id.data();
  a.Le = 0xFF;
  BYTE resp[256] = {};
  BYTE len = 255;
  const LONG rc = card.Send(a, resp, &len);
  fcp.assign(resp, resp + (rc == 0 ? std::min<size_t>(len, 255) : 0));
  return rc;
}

}  // namespace

namespace vexa::kernel::token {

std::span<const BYTE> ControlParameter(std::span<const BYTE> fcp, BYTE tag) noexcept {
  if (fcp.size() < 2 || (fcp[0] != 0x6F && fcp[0] != 0x62)) return {};
  size_t at = 2, end = 0;
  if (fcp[1] < 0x80) {
    end = 2 + size_t{fcp[1]};
  } else if (fcp[1] == 0x81 && fcp.size() >= 3) {
    at = 3;
    end = 3 + size_t{fcp[2]};
  } else {
    return {};
  }
  if (end > fcp.size()) return {};
  while (at + 2 <= end) {
    const size_t len = fcp[at + 1];
    if (len >= 0x80 || at + 2 + len > end) return {};
    if (fcp[at] == tag) return fcp.subspan(at + 2, len);
    at += 2 + len;
  }
  return {};
}

}  // namespace vexa::kernel::token

long CToken::SelectFolder(std::span<const BYTE> path, BOOL bAbsolute) {
  return vexa::kernel::Guarded("CToken::SelectFolder", [&]() -> long {
    if (path.empty() || path.size() > 0xFF) return CObjDefs::ERR_INVALID_PARAMETER;
    bool absolute = false;
    if (path.size() == 2)
      absolute = path[0] == 0x3F && path[1] == 0x00;
    else
      absolute = bAbsolute != FALSE;
    return ToKernelStatus(m_pCard->cmdSELECT_FILE(absolute ? SEL_PATH_MF : SEL_PATH_DF, path.data(),
                                                  static_cast<DWORD>(path.size())));
  });
}

long CToken::SelectLocation(const Location& loc) {
  CardTransaction tx(*m_pCard);  // card transaction: AID and folder selected in one piece
  std::span<const BYTE> aid = !loc.objAid.empty() ? loc.objAid : loc.listAid;
  const bool ownAid = !aid.empty();
  std::vector<BYTE> current;
  if (!ownAid) {
    current = m_CurrentAID;  // SelectAID may replace m_CurrentAID: select a copy
    aid = current;
  }
  if (long rc = SelectAID(aid)) return rc;
  const std::span<const BYTE> path = !loc.objPath.empty() ? loc.objPath : loc.listPath;
  if (path.empty()) return 0;
  return SelectFolder(path, ownAid ? FALSE : TRUE);
}

long CToken::AppPathFromMF(const std::vector<BYTE>& aid, std::vector<BYTE>& path) {
  path.clear();
  for (const AppPlace& p : m_AppPlaces)
    if (p.aid == aid) {
      path = p.path;
      return 0;
    }
  if (aid.empty() || aid.size() > 16) return 0;
  // The application's file identifier from its own control parameters; it
  // is right under the MF when the path of that identifier from the MF
  // reaches a folder of the same name.
  std::vector<BYTE> fcp;
  const LONG rc = SelectWithFcp(*m_pCard, static_cast<BYTE>(SEL_DF_NAME), aid, fcp);
  if (IsCardGone(rc)) return ToKernelStatus(rc);
  // An application that is not there is not learnt: the two selections
  // report it. A card that answers in two steps (61xx, 6Cxx) leaves nothing
  // to learn: the place stays unknown for this token.
  const bool moreData = (rc >> 8) == 0x61 || (rc >> 8) == 0x6C;
  if (rc != 0 && !moreData) return 0;
  const std::span<const BYTE> fid = rc == 0 ? ControlParameter(fcp, 0x83) : std::span<const BYTE>();
  if (fid.size() == 2 && !(fid[0] == 0x3F && fid[1] == 0x00)) {
    std::vector<BYTE> under;
    const LONG rcUnder = SelectWithFcp(*m_pCard, static_cast<BYTE>(SEL_PATH_MF), fid, under);
    if (IsCardGone(rcUnder)) return ToKernelStatus(rcUnder);
    if (rcUnder == 0 && SameBytes(ControlParameter(under, 0x84), aid)) path.assign(fid.begin(), fid.end());
  }
  if (m_AppPlaces.size() >= kAppPlacesMax) m_AppPlaces.erase(m_AppPlaces.begin());
  m_AppPlaces.push_back({aid, path});
  return 0;
}

long CToken::SelectKeyFolder(const Location& loc, const BYTE keyId[2]) {
  return vexa::kernel::Guarded("CToken::SelectKeyFolder", [&]() -> long {
    if (keyId == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    CardTransaction tx(*m_pCard);  // card transaction: the selection and what the caller sends next
    const std::span<const BYTE> id(keyId, 2);
    const std::span<const BYTE> ownAid = !loc.objAid.empty() ? loc.objAid : loc.listAid;
    const std::span<const BYTE> path = !loc.objPath.empty() ? loc.objPath : loc.listPath;
    const size_t n = path.size();
    // A key's path usually names its own folder already (the directory's
    // entries do): selecting the identifier again from inside that folder
    // would look for a folder within it.
    const bool namesKey = n >= 2 && path[n - 2] == id[0] && path[n - 1] == id[1];
    // A path taken from the application's folder (as SelectFolder reads it).
    const bool fromApp = n == 0 || (n == 2 ? !(path[0] == 0x3F && path[1] == 0x00) : !ownAid.empty());
    if (fromApp && n % 2 == 0 && n <= 0x80) {
      const std::vector<BYTE>* current =
          MakeCurrentAID(ownAid.empty() ? std::span<const BYTE>(m_CurrentAID) : ownAid);
      if (current == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
      const std::vector<BYTE> aid = *current;
      std::vector<BYTE> full;
      if (const long r = AppPathFromMF(aid, full)) return r;
      if (!full.empty()) {
        full.insert(full.end(), path.begin(), path.end());
        if (!namesKey) full.insert(full.end(), id.begin(), id.end());
        const LONG rc = m_pCard->cmdSELECT_FILE(SEL_PATH_MF, full.data(), static_cast<DWORD>(full.size()));
        if (rc == 0 || IsCardGone(rc)) return ToKernelStatus(rc);
        // Not reached by that path (the application moved, or the folder is
        // gone): the place is learnt again, the two selections tell which.
        std::erase_if(m_AppPlaces, [&](const AppPlace& p) { return p.aid == aid; });
      }
    }
    if (const long r = SelectLocation(loc)) return r;
    if (namesKey) return 0;
    return SelectFolder(id, FALSE);
  });
}

long CToken::CreateAtFreeId(FreeKind kind, BYTE fid[2], const std::function<LONG(const BYTE* fid)>& create) {
  if (fid == nullptr || !create) return CObjDefs::ERR_INVALID_PARAMETER;
  // EFs from 00 00, DFs from 00 01; 3DES folders only in the low byte.
  const unsigned first = kind == FreeKind::EF ? 0 : 1;
  const unsigned last = kind == FreeKind::Des3DF ? 0xFF : 0xFFFF;
  const t_PARAM mode = kind == FreeKind::EF ? SEL_EF : SEL_CHILD_DF;
  for (unsigned id = first; id <= last; ++id) {
    const BYTE cand[2] = {static_cast<BYTE>(id >> 8), static_cast<BYTE>(id)};
    const LONG sel = m_pCard->cmdSELECT_FILE(mode, cand, 2);
    if (sel == 0) {
      // Taken. A DF hit moved into it: back to the parent before the next probe.
      if (mode == SEL_CHILD_DF) {
        if (const LONG up = m_pCard->cmdSELECT_FILE(SEL_PARENT, nullptr, 0)) return ToKernelStatus(up);
      }
      continue;
    }
    if (sel != 0x6A82) return ToKernelStatus(sel);  // only "file not found" means free
    const LONG rc = create(cand);
    if (rc == 0) {
      fid[0] = cand[0];
      fid[1] = cand[1];
      return 0;
    }
    if (rc == 0x6A89) continue;  // created meanwhile by another process: next one
    return ToKernelStatus(rc);
  }
  Trace(4, "\tCToken::CreateAtFreeId - no free identifier\n");
  return CObjDefs::ERR_CREATE_DF;
}
