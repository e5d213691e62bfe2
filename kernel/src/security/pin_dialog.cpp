// The PIN dialog: CVerify and CSecurityObjs::ShowLogin through the prompt
// program, and ShowLoginEx.
//
// No engine lock is held while a dialog is up: the member ShowLogin reads what
// it shows (the PIN's label, the reader name, the token label) and lets every
// lock go before the dialog starts. Each dialog's state lives in its own CVerify;
// the prompt client lets one dialog up at a time per process (a second caller
// waits for the first, within the prompt's bound).
#include <memory>
#include <string>
#include <vector>

#include "kernel_guard.h"
#include "security/security_backend.h"
#include "security/security_obj.h"
#include "vexa/card/tavrix_m410.h"
#include "vexa/kernel/moc.h"
#include "vexa/kernel/secobjs.h"
#include "vexa/kernel/status.h"
#include "vexa/platform/prompt.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/trace.h"

using vexa::kernel::GuardedTraced;
using vexa::kernel::Hold;
using vexa::kernel::PlainLock;
namespace sec = vexa::kernel::security;

namespace {

using SecureUnits = std::vector<char16_t, vexa::WipingAllocator<char16_t>>;

// UTF-8 text as UTF-16 units in wiping storage; false for malformed text.
bool SecureUtf16(const vexa::SecureString& in, SecureUnits& out) {
  out.clear();
  out.reserve(in.size());  // never more units than bytes: no regrowth
  for (std::size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    char32_t cp = 0;
    std::size_t n = 0;
    if (b < 0x80) {
      cp = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      n = 4;
    } else {
      return false;
    }
    if (i + n > in.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    i += n;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      if (out.size() + 2 > out.capacity()) return false;
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return true;
}

std::string Text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

}  // namespace

// ---------------------------------------------------------------- CVerify

CVerify::CVerify(const char* pinName, const char* readerName, const char* tokenLabel, int& unblock,
                 int enableUnblock, void* /*parent: the prompt program centres its window itself*/)
    : m_szPinName(Text(pinName)),
      m_szInfo(Text(readerName) + " \\ " + Text(tokenLabel)),
      m_pUnblock(&unblock),
      m_nEnableUnblock(enableUnblock) {}

CVerify::~CVerify() { vexa::PinAnswer::WipeString(m_szPin); }

int CVerify::DoModal() {
  return vexa::kernel::GuardedAs<int>("CVerify::DoModal", RESULT_FAILED, RESULT_FAILED, [&]() -> int {
    vexa::PinRequest req;
    req.titleId = vexa::promptstr::kInsert;
    req.pinName = m_szPinName;
    req.info = m_szInfo;
    req.maxLen = static_cast<std::uint16_t>(vexa::kPromptMaxPin);
    req.unblockEnabled = m_nEnableUnblock != 0;
    req.unblockChecked = *m_pUnblock != 0;
    Trace(3, "\ttitle Insert %s\n", m_szPinName.c_str());
    vexa::PinAnswer answer;
    const bool entered = vexa::Prompt::AskPin(req, answer);
    *m_pUnblock = answer.unblock ? 1 : 0;
    vexa::PinAnswer::WipeString(m_szPin);
    if (!entered) return RESULT_CANCEL;
    m_szPin.reserve(answer.pin.size());  // one block, wiped when it goes
    m_szPin.assign(answer.pin.begin(), answer.pin.end());
    answer.Wipe();
    return RESULT_OK;
  });
}

long CVerify::TakePin(BSTR* pbsPin) {
  return vexa::kernel::Guarded("CVerify::TakePin", [&]() -> long {
    if (pbsPin == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    *pbsPin = nullptr;
    if (m_szPin.empty()) return CObjDefs::ERR_NO_OBJ_FOUND;
    SecureUnits units;
    const bool ok = SecureUtf16(m_szPin, units);
    vexa::PinAnswer::WipeString(m_szPin);
    if (!ok) return CObjDefs::ERR_INVALID_PARAMETER;
    BSTR s = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(units.data()), static_cast<UINT>(units.size()));
    if (s == nullptr) return CObjDefs::ERR_MEMORY;
    *pbsPin = s;
    return 0;
  });
}

// ---------------------------------------------------------------- ShowLogin

long CSecurityObjs::ShowLogin(HWND /*hwnd*/, const char* pinName, const char* readerName, const char* tokenLabel,
                              int* pnUnblock, BSTR* pbsPin, long* plResult) {
  return GuardedTraced("CSecurityObjs::ShowLogin", [&]() -> long {
    if (pnUnblock == nullptr || pbsPin == nullptr || plResult == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    *pbsPin = nullptr;
    CVerify dlg(pinName, readerName, tokenLabel, *pnUnblock, 1);
    const int r = dlg.DoModal();
    if (r != CVerify::RESULT_OK) {
      if (r == CVerify::RESULT_FAILED) Trace(1, "\tShowLogin - the dialog failed\n");
      *plResult = LOGIN_CANCELLED;
      return 0;
    }
    if (const long t = dlg.TakePin(pbsPin); t != 0) {
      Trace(1, "\tShowLogin - the PIN typed cannot be handed back 0x%08x\n", static_cast<unsigned>(t));
      *plResult = LOGIN_CANCELLED;
      return 0;
    }
    *plResult = LOGIN_PIN_ENTERED;
    return 0;
  });
}

long CSecurityObjs::ShowLogin(long /*hwnd*/, int* pnUnblock, BSTR* pbsPin, long* plResult) {
  std::string pinName, reader, token;
  const long found = GuardedTraced("CSecurityObjs::ShowLogin", [&]() -> long {
    if (pnUnblock == nullptr || pbsPin == nullptr || plResult == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    sec::SecPtr o = m_hObj != 0 ? sec::FindSecurityObj(m_hObj) : nullptr;
    auto backend = sec::GetSecurityBackend();
    if (!o || !backend || backend->CheckSlot(o->m_hS) != 0) return 1;
    DWORD serializer = 0;
    {
      Hold<PlainLock> f(o->m_fields);  // the PIN's label and directory
      // The search label names the PIN; without one, the PIN's own label (a
      // PIN without either gives an empty name).
      pinName = m_bLabel ? m_szLabel : o->m_szLabel;
      serializer = o->m_dwSerializer;
    }
    if (backend->SlotName(o->m_hS, reader) != 0) return 1;
    token = backend->TokenLabel(o->m_hS, serializer);
    return 0;
  });
  if (found != 0) return found;
  // Every engine lock is free again: the dialog may be up for minutes.
  return ShowLogin(HWND{}, pinName.c_str(), reader.c_str(), token.c_str(), pnUnblock, pbsPin, plResult);
}

long CSecurityObjs::ShowLoginEx(int, BSTR*, int) {
  std::string reader, token;
  const long found = GuardedTraced("CSecurityObjs::ShowLoginEx", [&]() -> long {
    sec::SecPtr o = m_hObj != 0 ? sec::FindSecurityObj(m_hObj) : nullptr;
    auto backend = sec::GetSecurityBackend();
    if (!o || !backend || backend->CheckSlot(o->m_hS) != 0) return 1;
    DWORD serializer = 0;
    {
      Hold<PlainLock> f(o->m_fields);  // the PIN's directory
      serializer = o->m_dwSerializer;
    }
    if (backend->SlotName(o->m_hS, reader) != 0) return 1;
    token = backend->TokenLabel(o->m_hS, serializer);
    return 0;
  });
  if (found != 0) return found;
  // Every engine lock is free again: the dialog may be up for minutes. The
  // verification works on a connection of its own to the reader, which it
  // keeps alive for as long as it runs; a card pulled meanwhile ends it with
  // the removal error.
  return GuardedTraced("CSecurityObjs::ShowLoginEx", [&]() -> long {
    auto card = std::make_shared<CTavrixM410>();
    if (!card->InitRM()) return CObjDefs::ERR_GENERIC;
    if (const LONG rc = card->Connect(reader.c_str()); rc != SCARD_S_SUCCESS) return ToKernelStatus(rc);
    long rc = 0;
    {
      CMoc moc(std::static_pointer_cast<CTavrixM4>(card));
      unsigned long refs[2] = {1, 2};
      rc = moc.VerifyFingerEx(refs, 2, reader.data(), token.data(), -1);
    }
    card->Disconnect();
    switch (rc) {
      case 0: Trace(1, "\tShowLoginEx - verified\n"); break;
      case CObjDefs::ERR_PIN_WRONG: Trace(1, "\tShowLoginEx - Errore Pin Errato\n"); break;
      case CObjDefs::ERR_TIMEOUT: Trace(1, "\tShowLoginEx - Errore Timeout\n"); break;
      case CObjDefs::ERR_CANCELLED: Trace(1, "\tShowLoginEx - Funzione Annullata\n"); break;
      default: Trace(1, "\tShowLoginEx - Errore Generico %ld\n", rc); break;
    }
    return rc;
  });
}
