// CToken: folder and object-location selection, and free file identifiers.
#include "kernel_guard.h"
#include "token_internal.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/trace.h"

using vexa::kernel::token::CardTransaction;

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
