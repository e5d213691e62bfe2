// CToken: connection, card OS version, application selection, UID, ATR,
// random bytes and the token attribute store.
#include "vexa/kernel/token.h"

#include "kernel_guard.h"
#include "token/token_internal.h"

#include <PCSC/pcsclite.h>
#include <algorithm>
#include <cstring>

#include "kernel_config.h"
#include "vexa/kernel/status.h"
#include "kernel_util.h"
#include "vexa/platform/trace.h"

using vexa::kernel::token::CardTransaction;
using vexa::kernel::token::SameBytes;

// Each reader gets its own shared block, because the block name ends with the reader name.
CToken::CToken(DWORD hSlot, std::string readerName)
    : m_szReader(std::move(readerName)), m_hSlot(hSlot), m_pCard(std::make_unique<CTavrixM410>()) {
  const std::string name = "API24_" + m_szReader;
  // A block that cannot be had counts as absent: the directory is then read
  // from the card.
  if (m_shData.Create(name.c_str(), kSharedBlockSize) != 0)
    Trace(4, "\tshared block %s not available\n", name.c_str());
}

[[gnu::visibility("hidden")]] CToken::CloseHook CurrentCloseHook();

// If the token is still open, the close hook runs as `CloseToken` would run it with `bFlag` set.
// Exceptions are swallowed here because a destructor must not throw. `ExitRM` runs whether or not
// a connection was made.
CToken::~CToken() {
  if (!m_bClosed) {
    try {
      if (CloseHook hook = CurrentCloseHook()) hook(*this, true);
    } catch (...) {
      Trace(4, "\tCToken - exception in the directory close\n");
    }
  }
  if (m_bConnected) m_pCard->Disconnect();
  m_pCard->ExitRM();
}

// `InitRM` failing gives -1, which is not a mapped status; a `Connect` failure is mapped through
// `ToKernelStatus`. Clearing `m_bClosed` lets the close hook run again on the next close.
long CToken::OpenToken() {
  return vexa::kernel::Guarded("CToken::OpenToken", [&]() -> long {
    if (!m_pCard->InitRM()) return -1;
    const LONG rc = m_pCard->Connect(m_szReader.c_str());
    if (rc != SCARD_S_SUCCESS) return ToKernelStatus(rc);
    m_bConnected = true;
    m_bClosed = false;
    m_UID.clear();
    return 0;
  });
}

// The close hook runs at most once per open, because `m_bClosed` is set before the call. Records
// are written back next, then all per-card state is dropped and the card is disconnected.
long CToken::CloseToken(std::span<const BYTE> uid, BOOL bFlag) {
  return vexa::kernel::Guarded("CToken::CloseToken", [&]() -> long {
    if (!m_bClosed) {
      m_bClosed = true;
      if (CloseHook hook = CurrentCloseHook()) hook(*this, bFlag != FALSE);
    }
    if (vexa::TraceLevel() >= 4)
      Trace(4, "\tCToken::CloseToken [%s] UID %s\n", m_szReader.c_str(),
            HexText(uid.data(), uid.size()).c_str());
    for (AppRecord& r : m_Records) {
      if (!r.modified) {
        Trace(4, "\tnothing modified\n");
        continue;
      }
      if (r.path.empty() || r.bytes.empty() || uid.empty()) {
        Trace(4, "\tcannot update the directory: no path, data or UID\n");
        continue;
      }
      // Written through the restore path, so another card in the reader is never
      // written; a bounded number of tries, and no box (the directory layer
      // prompts before it closes a token it still wants written).
      long rc = 0;
      // A write is tried up to three times. The loop stops early on success, on card status
      // 0x6A84, or when the card is missing, unknown or the system cancelled, since a retry would
      // give the same answer.
      for (int attempt = 0; attempt < 3; ++attempt) {
        rc = RestoreGDO(r.aid, r.path, r.bytes, uid);
        if (rc == 0 || rc == ToKernelStatus(0x6A84) || rc == ToKernelStatus(SCARD_E_NO_SMARTCARD) ||
            rc == ToKernelStatus(SCARD_E_UNKNOWN_CARD) || rc == ToKernelStatus(SCARD_E_SYSTEM_CANCELLED))
          break;
      }
      // A failed write is only traced; the result of `CloseToken` comes from the disconnect alone.
      if (rc != 0) Trace(4, "\tCToken::CloseToken - the directory was not written 0x%08x\n", static_cast<unsigned>(rc));
    }
    // Records, attributes, the PIN and the UID are cleared even when a write failed, so unwritten
    // directory data is lost.
    m_Records.clear();
    m_Attributes.clear();
    ClearSecAuthPin();
    m_UID.clear();
    // This stays 0 when no connection was open.
    long rc = 0;
    if (m_bConnected) {
      rc = ToKernelStatus(m_pCard->Disconnect());
      m_bConnected = false;
    }
    m_pCard->ExitRM();
    return rc;
  });
}

// A cached version answers without touching the card, and a cached `V_M42B` also counts as
// `V_M420`. The card check returns 1 for yes and 0 for no; any other value gives `ERR_GENERIC` and
// nothing is cached.
long CToken::Check(int code, CardCheck check, bool cache, BOOL* pbIs) {
  if (pbIs == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
  if (m_nTavrixVersion != V_UNKNOWN) {
    *pbIs = (m_nTavrixVersion == code || (code == V_M420 && m_nTavrixVersion == V_M42B)) ? TRUE : FALSE;
    return 0;
  }
  const LONG rc = (m_pCard.get()->*check)();
  if (rc == 1) {
    if (cache) m_nTavrixVersion = code;
    *pbIs = TRUE;
    return 0;
  }
  if (rc == 0) {
    *pbIs = FALSE;
    return 0;
  }
  return CObjDefs::ERR_GENERIC;
}

// `cache` is false with code -1, so an M3 answer is never stored. Once another version is cached,
// this compares that cache with -1.
long CToken::IsM3(BOOL* p) {
  return vexa::kernel::Guarded("CToken::IsM3", [&] { return Check(-1, &CCardSM::IsM3, false, p); });
}
long CToken::IsM4(BOOL* p) {
  return vexa::kernel::Guarded("CToken::IsM4", [&] { return Check(V_M40, &CCardSM::IsM4, true, p); });
}
long CToken::IsM401(BOOL* p) {
  return vexa::kernel::Guarded("CToken::IsM401", [&] { return Check(V_M401, &CCardSM::IsM401, true, p); });
}
long CToken::IsM401a(BOOL* p) {
  return vexa::kernel::Guarded("CToken::IsM401a", [&] { return Check(V_M401A, &CCardSM::IsM401a, true, p); });
}
long CToken::IsM410(BOOL* p) {
  return vexa::kernel::Guarded("CToken::IsM410", [&] { return Check(V_M410, &CCardSM::IsM410, true, p); });
}
long CToken::IsM420(BOOL* p) {
  return vexa::kernel::Guarded("CToken::IsM420", [&] { return Check(V_M420, &CCardSM::IsM420, true, p); });
}
long CToken::IsM42b(BOOL* p) {
  return vexa::kernel::Guarded("CToken::IsM42b", [&] { return Check(V_M42B, &CCardSM::IsM42b, true, p); });
}
long CToken::IsM440(BOOL* p) {
  return vexa::kernel::Guarded("CToken::IsM440", [&] { return Check(V_M440, &CCardSM::IsM440, true, p); });
}

// The first row whose check says yes fixes major and minor, for example `IsM410` gives 4.10. The
// pair is kept in `m_lMajor`/`m_lMinor`, so later calls skip the table; a negative `m_lMajor`
// means not yet known.
long CToken::GetTokenVersion(long* plMajor, long* plMinor) {
  if (plMajor == nullptr || plMinor == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
  if (m_lMajor < 0) {
    struct Row {
      long (CToken::*check)(BOOL*);
      long major, minor;
    };
    // In this order: M4.2b (also C8 0A) is tried before M4.40.
    static constexpr Row kRows[] = {
        {&CToken::IsM3, 3, 0},     {&CToken::IsM4, 4, 0},    {&CToken::IsM401, 4, 1},
        {&CToken::IsM401a, 4, 2},  {&CToken::IsM410, 4, 10}, {&CToken::IsM420, 4, 20},
        {&CToken::IsM42b, 4, 43},  {&CToken::IsM440, 4, 40},
    };
    for (const Row& r : kRows) {
      BOOL is = FALSE;
      const long rc = (this->*r.check)(&is);
      // A failing check aborts the walk without caching, so the next call probes again.
      if (rc != 0) return CObjDefs::ERR_GENERIC;
      if (is) {
        m_lMajor = r.major;
        m_lMinor = r.minor;
        break;
      }
    }
    // When no row matched, `m_lMajor` stays negative and the lookup is repeated on the next call.
    if (m_lMajor < 0) return CObjDefs::ERR_GENERIC;
  }
  *plMajor = m_lMajor;
  *plMinor = m_lMinor;
  return 0;
}

// Logs the detected version for the reader and passes the lookup status through.
long CToken::DetectVersion() {
  long major = 0, minor = 0;
  const long rc = GetTokenVersion(&major, &minor);
  if (rc != 0) {
    Trace(4, "\t[%s] card OS version not recognised\n", m_szReader.c_str());
    return rc;
  }
  Trace(4, "\t[%s] card OS version %ld.%ld\n", m_szReader.c_str(), major, minor);
  return 0;
}

// An empty `aid` falls back to the default AID. `nullptr` is returned only when that is empty too.
// `m_PreviousAID` changes only when the AID differs: current A, then B gives previous A; B again
// leaves previous A.
const std::vector<BYTE>* CToken::MakeCurrentAID(std::span<const BYTE> aid) {
  std::vector<BYTE> next;
  if (aid.empty()) {
    const auto def = vexa::kernel::DefaultAID();
    next.assign(def.begin(), def.end());
  } else {
    next.assign(aid.begin(), aid.end());
  }
  if (next.empty()) return nullptr;
  if (next != m_CurrentAID) {
    m_PreviousAID = std::move(m_CurrentAID);
    m_CurrentAID = std::move(next);
  }
  return &m_CurrentAID;
}

long CToken::SelectAID(std::span<const BYTE> aid) {
  return vexa::kernel::Guarded("CToken::SelectAID", [&]() -> long {
    // `m_CurrentAID` is updated before the SELECT is sent, so a failed select still leaves it
    // changed.
    const std::vector<BYTE>* current = MakeCurrentAID(aid);
    if (current == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    return ToKernelStatus(
        m_pCard->cmdSELECT_FILE(SEL_DF_NAME, current->data(), static_cast<DWORD>(current->size())));
  });
}

// The UID is returned to the caller only; `m_UID` is not touched. The length is clamped to the
// 16-byte buffer.
long CToken::GetUID(std::vector<BYTE>& uid) {
  return vexa::kernel::Guarded("CToken::GetUID", [&]() -> long {
    BYTE buf[16] = {};
    DWORD len = sizeof buf;
    const LONG rc = m_pCard->GetUID(buf, &len);
    if (rc != 0) return ToKernelStatus(rc);
    uid.assign(buf, buf + std::min<DWORD>(len, sizeof buf));
    return 0;
  });
}

long CToken::IsSameATR(std::span<const BYTE> atr) {
  // The answer (1 or 0), not a status: a failure reads as "not the same".
  return vexa::kernel::GuardedAs<long>("CToken::IsSameATR", 0, 0, [&]() -> long {
    BYTE buf[64] = {};
    DWORD len = sizeof buf;
    if (m_pCard->GetATR(buf, &len) != SCARD_S_SUCCESS) return 0;
    // The reported length is clamped to the 64-byte buffer before comparing.
    return SameBytes(atr, std::span<const BYTE>(buf, std::min<DWORD>(len, sizeof buf))) ? 1 : 0;
  });
}

// A null buffer is accepted only with `len` 0. A card answer shorter than `len` counts as a
// failure.
long CToken::GetRandom(BYTE* pbBuf, DWORD len) {
  return vexa::kernel::Guarded("CToken::GetRandom", [&]() -> long {
    if (pbBuf == nullptr && len > 0) return CObjDefs::ERR_INVALID_PARAMETER;
    long n = static_cast<long>(len);
    CardTransaction tx(*m_pCard);  // card transaction: GET CHALLENGE rounds in one piece
    const LONG rc = m_pCard->cmdGETCHALLENGE(pbBuf, &n);
    if (rc != 0 || n != static_cast<long>(len)) return CObjDefs::ERR_GENERIC;
    return 0;
  });
}

// The card call reports success as 1, not 0, and this maps it to the kernel convention.
long CToken::GetMemoryKB(DWORD* pdwKB) {
  const LONG rc = m_pCard->M420_32_64(pdwKB);
  return rc == 1 ? 0 : CObjDefs::ERR_GENERIC;
}

// Linear search; the value of the first matching key is copied out.
long CToken::GetTokenAttribute(std::span<const BYTE> key, std::vector<BYTE>& value) const {
  return vexa::kernel::Guarded("CToken::GetTokenAttribute", [&]() -> long {
    for (const auto& [k, v] : m_Attributes) {
      if (SameBytes(k, key)) {
        value = v;
        return 0;
      }
    }
    return CObjDefs::ERR_NO_ATTRIBUTE_FOUND;
  });
}

// An empty key or value is refused with `ERR_NO_ATTRIBUTE_FOUND`. An existing key is overwritten
// in place, so each key appears once and insertion order is kept.
long CToken::SetTokenAttribute(std::span<const BYTE> key, std::span<const BYTE> value) {
  return vexa::kernel::Guarded("CToken::SetTokenAttribute", [&]() -> long {
    if (key.empty() || value.empty()) return CObjDefs::ERR_NO_ATTRIBUTE_FOUND;
    for (auto& [k, v] : m_Attributes) {
      if (SameBytes(k, key)) {
        v.assign(value.begin(), value.end());
        return 0;
      }
    }
    m_Attributes.emplace_back(std::vector<BYTE>(key.begin(), key.end()),
                              std::vector<BYTE>(value.begin(), value.end()));
    return 0;
  });
}
