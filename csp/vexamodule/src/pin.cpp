// PIN verification for card operations ("Verify_PIN"), and the same loop for
// keys with a PIN of their own ("Verify_Secondary_Auth_PIN").
//
// A PIN the provider remembers (given with PP_*_PIN, or accepted earlier for
// the reader) is sent once: when the card refuses it, every remembered copy of
// it is forgotten, so a PIN changed elsewhere costs the card one try at most.
// A PIN typed in the dialog is asked again after a refusal. PINs live in wiping
// buffers only and never reach the trace.
#include <string>
#include <vector>

#include "provider_state.h"
#include "vexa/platform/prompt.h"
#include "vexa/platform/scope_wipe.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/trace.h"

namespace vexa::csp {

namespace {

using SecureUnits = std::vector<OLECHAR, WipingAllocator<OLECHAR>>;

// Card answers as the engine gives them (negated status words).
constexpr long kSwBlocked = 0x6983;
constexpr long kSwPadCancel = 0x6400;
constexpr long kSwPadTimeout = 0x6401;
constexpr long kEngineCancel = -25;
constexpr long kEngineWrongFinger = -23;  // the fingerprint dialog: the card refused the finger

enum class Answer { Ok, Wrong, Blocked, Cancelled, Other };

Answer Classify(long rc, bool pinPad) {
  if (rc == 0) return Answer::Ok;
  const long sw = rc < 0 ? -rc : rc;
  if (sw == kSwBlocked || sw == 0x63C0) return Answer::Blocked;
  if ((sw & 0xFF00) == 0x6300) return Answer::Wrong;
  if (sw == kSwPadCancel || (pinPad && sw == kSwPadTimeout)) return Answer::Cancelled;
  return Answer::Other;
}

DWORD ErrorOf(Answer a) {
  switch (a) {
    case Answer::Ok: return 0;
    case Answer::Wrong: return kScardWrongChv;
    case Answer::Blocked: return kScardChvBlocked;
    case Answer::Cancelled: return kScardCancelledByUser;
    default: return kScardNoAccess;
  }
}

// A PIN as the system string the engine takes (one unit a byte); freed (and
// wiped) by the holder.
UniqueBstr PinBstr(const SecureString& pin) {
  SecureUnits units(pin.begin(), pin.end());
  for (std::size_t i = 0; i < pin.size(); ++i) units[i] = static_cast<OLECHAR>(static_cast<unsigned char>(pin[i]));
  return UniqueBstr(SysAllocStringLen(units.data(), static_cast<UINT>(units.size())));
}

// The text of a system string the dialog handed back, as bytes; false when a
// unit is no byte (a PIN the card cannot hold). The string is freed.
bool TakePin(BSTR bs, SecureString& out) {
  UniqueBstr owned(bs);
  out.clear();
  if (!owned) return false;
  const UINT n = SysStringLen(owned.get());
  out.reserve(n);
  for (UINT i = 0; i < n; ++i) {
    if (owned.get()[i] > 0xFF) return false;
    out.push_back(static_cast<char>(owned.get()[i]));
  }
  return true;
}

void Box(const char* text, const char* caption, PromptIcon icon) {
  MessageBoxRequest r;
  r.text = text;
  r.caption = caption;
  r.buttons = PromptButtons::Ok;
  r.icon = icon;
  Prompt::MessageBox(r);
}

// A Yes/No question; true only for Yes (no prompt program answers No).
bool AskYes(const char* text, const char* caption) {
  MessageBoxRequest r;
  r.text = text;
  r.caption = caption;
  r.buttons = PromptButtons::YesNo;
  r.icon = PromptIcon::Question;
  return Prompt::MessageBox(r) == PromptAnswer::Yes;
}

// Marks that this process shows a PIN dialog, for the length of one loop.
class DialogMark {
 public:
  explicit DialogMark(ProviderState& s) : m_state(s) { m_state.inPinDialog = true; }
  ~DialogMark() { m_state.inPinDialog = false; }

 private:
  ProviderState& m_state;
};

// One verification loop against the PIN object pins (current handle hPin)
// of op's slot.
class PinLoop {
 public:
  PinLoop(CardOp& op, CSecurityObjs& pins, const char* traceName)
      : m_op(op), m_state(op.state), m_pins(pins), m_name(traceName) {}

  // remembered: a PIN at hand (sent once), or null.
  DWORD Run(const SecureString* remembered, SecureString& used) {
    BOOL pad = FALSE;
    m_op.slots.put_SlotHandle(m_op.hSlot);
    m_op.slots.IsPinPadOn(&pad);
    m_pinPad = pad != FALSE;
    BOOL finger = FALSE;
    m_op.slots.IsFingerEnabled(&finger);

    // A PIN-pad reader takes the PIN on its own keys and a fingerprint card
    // the finger: neither is ever sent a remembered PIN.
    if (remembered != nullptr && (m_pinPad || finger)) {
      Trace(2, "%s: the reader takes the PIN itself; nothing remembered is sent\n", m_name);
      remembered = nullptr;
    }
    if (remembered != nullptr && !remembered->empty()) {
      SecureString pin(*remembered);
      ScopeWipeContainer<SecureString> wipePin(pin);
      const Answer a = Submit(pin);
      if (a == Answer::Ok) {
        used = pin;
        return 0;
      }
      Trace(2, "%s: the remembered PIN was refused; it is forgotten\n", m_name);
      m_state.ForgetRefusedPin(pin);
      if (a == Answer::Wrong) Box("The inserted PIN is wrong. Retry.", "Information", PromptIcon::Information);
      if (a == Answer::Blocked) Box("The PIN is blocked.", "Error", PromptIcon::Error);
      return ErrorOf(a);
    }
    if (finger) return Biometric();
    return Dialog(used);
  }

 private:
  Answer Submit(const SecureString& pin) {
    UniqueBstr bs = m_pinPad && pin.empty() ? UniqueBstr() : PinBstr(pin);
    if (!pin.empty() && !bs) return Answer::Other;
    return Classify(m_pins.Verify(bs.get()), m_pinPad);
  }

  DWORD Biometric() {
    for (;;) {
      BSTR out = nullptr;
      const long rc = m_pins.ShowLoginEx(0, &out, 0);
      SysFreeString(out);
      if (rc == 0) return 0;
      if (rc == kEngineCancel) return kScardCancelledByUser;
      if (rc == kEngineWrongFinger) continue;  // the card refused the finger: asked again
      // The card pulled while the dialog waited for the finger.
      if (static_cast<DWORD>(rc) == kScardRemovedCard) return kScardRemovedCard;
      // Only a finger the card refused is asked again; a blocked
      // verification, a missing sensor library or any other failure ends.
      const Answer a = Classify(rc, false);
      if (a == Answer::Wrong) continue;
      if (a == Answer::Blocked) return kScardChvBlocked;
      Trace(1, "%s: the biometric login cannot be shown (%ld)\n", m_name, rc);
      return kScardNoAccess;
    }
  }

  DWORD Dialog(SecureString& used) {
    int unblock = 0;
    for (;;) {
      SecureString typed;
      ScopeWipeContainer<SecureString> wipeTyped(typed);
      if (m_pinPad && !unblock) {
        // The PIN is typed on the reader's pad during the verification.
        const Answer a = Submit(typed);
        if (a == Answer::Ok) return 0;
        if (a == Answer::Blocked) {
          Box("The PIN is blocked.", "Error", PromptIcon::Error);
          return kScardChvBlocked;
        }
        if (a == Answer::Wrong) {
          Box("The inserted PIN is wrong. Retry.", "Information", PromptIcon::Information);
          continue;
        }
        return ErrorOf(a);
      }
      BSTR bs = nullptr;
      long result = 0;
      const long rc = m_pins.ShowLogin(0, &unblock, &bs, &result);
      const bool readable = TakePin(bs, typed);
      if (rc != 0) return kScardNoAccess;
      if (result != CSecurityObjs::LOGIN_PIN_ENTERED) return kScardCancelledByUser;
      if (unblock) {
        const DWORD r = Unblock(typed);
        if (r == kScardChvBlocked || r == kScardNoAccess) return r;
        // A wrong PUK is asked again; once unblocked, the PIN is.
        unblock = r == kScardWrongChv ? 1 : 0;
        continue;
      }
      const Answer a = readable ? Submit(typed) : Answer::Wrong;
      if (a == Answer::Ok) {
        used = typed;
        return 0;
      }
      if (a == Answer::Wrong) {
        Box("The inserted PIN is wrong. Retry.", "Information", PromptIcon::Information);
        continue;
      }
      if (a == Answer::Blocked) {
        if (!AskYes("The PIN is blocked! To unlock?", "Error")) return kScardChvBlocked;
        Box("Insert PUK", "Information", PromptIcon::Information);
        unblock = 1;
        continue;
      }
      return ErrorOf(a);
    }
  }

  // Unblocks the PIN with the PUK typed. 0 (unblocked), kScardWrongChv (a
  // wrong PUK: asked again), kScardChvBlocked (the PUK is blocked),
  // kScardNoAccess.
  DWORD Unblock(const SecureString& puk) {
    CSecurityObjs pukObj;
    pukObj.put_SlotHandle(m_op.hSlot);
    DWORD criteria = CSecurityObjs::FIND_BY_SLOT | CSecurityObjs::FIND_BY_LABEL;
    if (!m_state.aid.empty()) {
      pukObj.put_AID(m_state.aid.data(), static_cast<long>(m_state.aid.size()));
      criteria |= CSecurityObjs::FIND_BY_AID;
    }
    const OLECHAR pukLabel[] = {'P', 'U', 'K'};
    UniqueBstr label(SysAllocStringLen(pukLabel, 3));
    pukObj.put_Label(label.get());
    pukObj.put_FindCriteria(criteria);
    long index = 0;
    DWORD hPuk = 0;
    if (pukObj.Find(&index, &hPuk) != 0 || hPuk == 0) {
      Trace(1, "%s: no PUK on the card\n", m_name);
      return kScardNoAccess;
    }
    UniqueBstr bs = PinBstr(puk);
    if (!bs) return kScardNoAccess;
    const long rc = m_pins.Unblock(static_cast<long>(hPuk), bs.get(), nullptr);
    const Answer a = Classify(rc, false);
    if (a == Answer::Ok) {
      Box("PIN unblocked.", "Information", PromptIcon::Information);
      return 0;
    }
    if (a == Answer::Wrong) {
      Box("PUK is incorrect. Retry ", "Information", PromptIcon::Information);
      return kScardWrongChv;
    }
    if (a == Answer::Blocked) {
      Box("PUK is blocked.", "Error", PromptIcon::Error);
      return kScardChvBlocked;
    }
    return kScardNoAccess;
  }

  CardOp& m_op;
  ProviderState& m_state;
  CSecurityObjs& m_pins;
  const char* m_name;
  bool m_pinPad = false;
};

// Finds the PIN object labelled label on op's slot into pins; false when none.
bool FindPinObject(CardOp& op, CSecurityObjs& pins, const std::vector<OLECHAR>& label) {
  pins.put_SlotHandle(op.hSlot);
  DWORD criteria = CSecurityObjs::FIND_BY_SLOT | CSecurityObjs::FIND_BY_LABEL;
  if (!op.state.aid.empty()) {
    pins.put_AID(op.state.aid.data(), static_cast<long>(op.state.aid.size()));
    criteria |= CSecurityObjs::FIND_BY_AID;
  }
  UniqueBstr bs(SysAllocStringLen(label.data(), static_cast<UINT>(label.size())));
  if (!bs || pins.put_Label(bs.get()) != 0) return false;
  pins.put_FindCriteria(criteria);
  long index = 0;
  DWORD h = 0;
  if (pins.Find(&index, &h) != 0 || h == 0) return false;
  pins.put_hHandle(h);
  return true;
}

// The PIN the provider has at hand for a card key: the one given with
// PP_*_PIN, else the one remembered for the reader (its card still there).
const SecureString* RememberedPin(ProviderState& s, CardOp& op, ProviderContext& ctx, HCRYPTKEY cardKey) {
  if (!s.ppPinsUid.empty() && s.ppPinsUid != op.uid) {
    // Given for a card that has left.
    s.ForgetPpPins();
  }
  if (IsCardKey(cardKey) && s.ppPins[cardKey - 1]) return &*s.ppPins[cardKey - 1];
  ReaderEntry* e = s.FindReader(ctx.reader);
  if (e == nullptr) return nullptr;
  if (!e->uid.empty() && !op.uid.empty() && e->uid != op.uid) {
    // Another card than the one the PIN was given for.
    e->ForgetPins();
    e->uid = op.uid;
    return nullptr;
  }
  return e->PinFor(cardKey);
}

// Remembers the PIN the card accepted, with the slot handle of the card (the
// PINs are forgotten when that card leaves).
void RememberUsed(ProviderState& s, CardOp& op, ProviderContext& ctx, const SecureString& used) {
  if (used.empty()) return;
  if (ReaderEntry* e = s.FindReader(ctx.reader)) {
    e->RememberPin(used);
    if (e->uid.empty()) e->uid = op.uid;
    if (e->uid == op.uid) e->pinSlot = op.hSlot;
  }
  WipePin(s.currentPin);
  s.currentPin.emplace(used);
  s.currentPinUid = op.uid;
  s.currentPinSlot = op.hSlot;
  if (!s.ppPinsUid.empty() && s.ppPinsUid == op.uid) s.ppPinsSlot = op.hSlot;
}

}  // namespace

DWORD VerifyPin(CardOp& op, ProviderContext& ctx, HCRYPTKEY cardKey) {
  ProviderState& s = op.state;
  Trace(2, "Verify_PIN\n");
  if (s.pinVerified && s.currentPinUid == op.uid && !op.uid.empty()) return 0;
  // A verification asked for while this process already shows the PIN
  // dialog (a call back into the provider from the dialog's thread) is
  // refused: it never passes without a verified PIN.
  if (s.inPinDialog) {
    Trace(1, "Verify_PIN: a PIN dialog is already up\n");
    return kScardNoAccess;
  }
  CSecurityObjs pins;
  const std::vector<OLECHAR> label = {'P', 'I', 'N'};
  if (!FindPinObject(op, pins, label)) {
    Trace(1, "Verify_PIN: no PIN object\n");
    return kScardNoAccess;
  }
  DialogMark mark(s);
  const SecureString* remembered = RememberedPin(s, op, ctx, cardKey);
  if (remembered == nullptr && s.currentPin && s.currentPinUid == op.uid) remembered = &*s.currentPin;
  SecureString used;
  ScopeWipeContainer<SecureString> wipeUsed(used);
  PinLoop loop(op, pins, "Verify_PIN");
  const DWORD rc = loop.Run(remembered, used);
  if (rc != 0) {
    s.ForgetCurrentPin();
    return rc;
  }
  RememberUsed(s, op, ctx, used);
  if (ctx.silent || s.logonMode) {
    s.pinVerified = true;
    s.currentPinUid = op.uid;
  }
  return 0;
}

DWORD VerifySecondaryAuthPin(CardOp& op, ProviderContext& /*ctx*/, DWORD hKeyObj) {
  ProviderState& s = op.state;
  Trace(2, "Verify_Secondary_Auth_PIN\n");
  if (s.inPinDialog) {
    Trace(1, "Verify_Secondary_Auth_PIN: a PIN dialog is already up\n");
    return kScardNoAccess;
  }
  CPrivateObjs key;
  key.put_SlotHandle(op.hSlot);
  if (hKeyObj != 0 && key.put_hHandle(hKeyObj) != 0) return NTE_FAIL;
  long len = 0;
  BSTR bs = nullptr;
  // A key not made yet is guarded by the token's secondary-authentication PIN.
  const long rc = op.gdoVersion == 1 && hKeyObj != 0 ? key.get_SecAuthLabel(&len, &bs)
                                                     : key.get_SecAuthLabelEx(&len, &bs);
  UniqueBstr owned(bs);
  if (rc != 0 || !owned) return NTE_FAIL;
  const std::vector<OLECHAR> label(owned.get(), owned.get() + SysStringLen(owned.get()));
  CSecurityObjs pins;
  if (!FindPinObject(op, pins, label)) return NTE_FAIL;
  DialogMark mark(s);
  SecureString used;
  ScopeWipeContainer<SecureString> wipeUsed(used);
  PinLoop loop(op, pins, "Verify_Secondary_Auth_PIN");
  // The key's own PIN is never remembered: asked each time.
  return loop.Run(nullptr, used) == 0 ? 0 : NTE_FAIL;
}

}  // namespace vexa::csp
