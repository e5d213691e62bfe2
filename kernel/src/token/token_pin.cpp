// CToken: PIN commands and the secondary-authentication PIN text.
#include "kernel_guard.h"
#include "token_internal.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/trace.h"

long CToken::Verify(BYTE bRef, std::span<const BYTE> pin, const SMFLAGS* pSM) {
  return vexa::kernel::Guarded("CToken::Verify", [&]() -> long {
    if (pin.empty() || pin.size() > 0xFF) return CObjDefs::ERR_INVALID_PARAMETER;
    vexa::SecureBytes data(pin.begin(), pin.end());
    // The user PIN is stored as 8 bytes: shorter texts are padded with FF.
    if (bRef == 0x10 && data.size() < 8) data.resize(8, 0xFF);
    return ToKernelStatus(m_pCard->cmdVERIFY(bRef, data.data(), static_cast<DWORD>(data.size()), pSM));
  });
}

long CToken::VerifyPinPadOn(BYTE bRef) {
  return vexa::kernel::Guarded("CToken::VerifyPinPadOn", [&]() -> long {
    const LONG rc = m_pCard->cmdVERIFYPinPadOn(bRef);
    // The PIN pad's library works on the card handle: reconnect, keep the result.
    if (m_pCard->ReConnect() != 0) Trace(4, "\tCToken::VerifyPinPadOn - reconnect failed\n");
    return ToKernelStatus(rc);
  });
}

long CToken::ChangePin(BYTE bRef, std::span<const BYTE> data, const SMFLAGS* pSM) {
  return vexa::kernel::Guarded("CToken::ChangePin", [&]() -> long {
    if (data.empty() || data.size() > 0xFF) return CObjDefs::ERR_INVALID_PARAMETER;
    return ToKernelStatus(m_pCard->ChangePin(bRef, data.data(), static_cast<DWORD>(data.size()), pSM));
  });
}

long CToken::ResetRetryCounter(BYTE bRef, const SMFLAGS* pSM) {
  return vexa::kernel::Guarded("CToken::ResetRetryCounter", [&]() -> long {
    vexa::kernel::token::CardTransaction tx(*m_pCard);  // card transaction: phase change and reset together
    return ToKernelStatus(m_pCard->cmdRESET_RETRY_COUNTER(bRef, pSM));
  });
}

void CToken::SetSecAuthPin(std::span<const BYTE> pin) {
  m_SecAuthPin.assign(pin.begin(), pin.end());
}

void CToken::ClearSecAuthPin() noexcept {
  m_SecAuthPin.clear();
  m_SecAuthPin.shrink_to_fit();  // the wiping allocator cleans the released storage
}

long CToken::VerifySecAuth() {
  if (m_bSecAuthRef == 0) return 0;
  if (m_SecAuthPin.empty()) return CObjDefs::ERR_PIN_WRONG;
  const long rc = Verify(m_bSecAuthRef, m_SecAuthPin);
  if (rc != 0) ClearSecAuthPin();
  return rc;
}
