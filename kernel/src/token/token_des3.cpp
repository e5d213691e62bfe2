// CToken: 3DES keys on the card (a folder each) and enciphering with them.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "kernel_guard.h"
#include "token_internal.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/trace.h"

using vexa::kernel::token::CardTransaction;

namespace {
constexpr DFAC kDes3DFAC = {{0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x03, 0x00, 0x00}};
constexpr BYTE kDes3Algo = 0x03;
constexpr DWORD kAnswerMax = 255;
}  // namespace

long CToken::CreateDes3Key(std::span<const BYTE> value, BYTE fid[2]) {
  return vexa::kernel::Guarded("CToken::CreateDes3Key", [&]() -> long {
    if (fid == nullptr || value.size() > 0xFF) return CObjDefs::ERR_INVALID_PARAMETER;
    // Without a value: three 8-byte random draws and 8 zero bytes. A failed
    // draw is an error, never a known key.
    vexa::SecureBytes key;
    if (value.empty()) {
      key.assign(32, 0x00);
      for (int i = 0; i < 3; ++i)
        if (RAND_bytes(key.data() + 8 * i, 8) != 1) return CObjDefs::ERR_GENERIC;
    } else {
      key.assign(value.begin(), value.end());
    }
    CardTransaction tx(*m_pCard);  // card transaction: folder, probe, creation and key in one piece
    std::vector<BYTE> app = m_CurrentAID;
    if (long rc = SelectAID(app)) return rc;
    const bool m410 = IsM410OrLater();
    long rc = CreateAtFreeId(FreeKind::Des3DF, fid, [&](const BYTE* cand) -> LONG {
      return m410 ? m_pCard->Create_DF_410(46, cand) : m_pCard->CTavrixM4::Create_DF(46, cand, &kDes3DFAC);
    });
    if (rc != 0) return CObjDefs::ERR_CREATE_DF;
    ++m_dwDes3Count;
    const LONG lc = m_pCard->GetLifeCycle();
    if (lc != 0x20) {
      if (const LONG p = m_pCard->cmdPHASE_CONTROL()) return ToKernelStatus(p);
    }
    const LONG put = m_pCard->cmdPUT_DATA_OCI(fid[1], OBJ_PRIVATE, kDes3Algo, key.data(),
                                              static_cast<DWORD>(key.size()));
    if (put != 0) {
      // A folder without its key is of no use: removed again.
      if (m_pCard->cmdSELECT_FILE(SEL_PARENT, nullptr, 0) == 0) (void)m_pCard->cmdDELETE_FILE(fid);
      --m_dwDes3Count;
      return ToKernelStatus(put);
    }
    return 0;
  });
}

// The answer goes to the caller's buffer only when it fits: *pdwLen is the
// capacity on entry and the length on return.
static long Des3Op(CTavrixM410& card, bool encipher, BYTE env, BYTE keyRef, std::span<const BYTE> data, BYTE* pbOut,
                   DWORD* pdwLen) {
  if (pdwLen == nullptr || (pbOut == nullptr && *pdwLen > 0) || data.empty() || data.size() > 248)
    return CObjDefs::ERR_INVALID_PARAMETER;
  BYTE buf[kAnswerMax] = {};
  LONG rc = 0;
  DWORD n = 0;
  if (encipher) {
    DWORD len = sizeof buf;
    rc = card.cmdPSO_ENC_ISO(env, keyRef, data.data(), static_cast<DWORD>(data.size()), buf, &len);
    n = len;
  } else {
    WORD len = sizeof buf;
    rc = card.cmdPSO_DEC_ISO(env, keyRef, data.data(), static_cast<DWORD>(data.size()), buf, &len);
    n = len;
  }
  if (rc != 0) return ToKernelStatus(rc);
  if (n > sizeof buf) return CObjDefs::ERR_GENERIC;
  // The encipher answer starts with the padding-indicator byte.
  const BYTE* from = buf;
  if (encipher) {
    if (n < 1) return CObjDefs::ERR_GENERIC;
    ++from;
    --n;
  }
  if (n > *pdwLen) {
    *pdwLen = n;
    OPENSSL_cleanse(buf, sizeof buf);
    return CObjDefs::ERR_INVALID_PARAMETER;
  }
  std::memcpy(pbOut, from, n);
  *pdwLen = n;
  OPENSSL_cleanse(buf, sizeof buf);
  return 0;
}

long CToken::EncryptDes3(BYTE env, BYTE keyRef, std::span<const BYTE> data, BYTE* pbOut, DWORD* pdwLen) {
  return vexa::kernel::Guarded("CToken::EncryptDes3", [&]() -> long {
    CardTransaction tx(*m_pCard);  // card transaction: environment and operation together
    return Des3Op(*m_pCard, true, env, keyRef, data, pbOut, pdwLen);
  });
}

long CToken::DecryptDes3(BYTE env, BYTE keyRef, std::span<const BYTE> data, BYTE* pbOut, DWORD* pdwLen) {
  return vexa::kernel::Guarded("CToken::DecryptDes3", [&]() -> long {
    CardTransaction tx(*m_pCard);  // card transaction: environment and operation together
    return Des3Op(*m_pCard, false, env, keyRef, data, pbOut, pdwLen);
  });
}
