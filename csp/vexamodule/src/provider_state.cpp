// The provider's process-wide state, the card operation scope and the frame.
#include "provider_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "vexa/platform/module.h"
#include "vexa/platform/named_event.h"
#include "vexa/platform/no_destructor.h"
#include "vexa/platform/registry.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"
#include "context_count.h"
#include "vexa/vexamodule/entry_points.h"

namespace vexa::csp {

// ---- card key handles --------------------------------------------------------------
BYTE KernelUsageOfCardKey(HCRYPTKEY h) {
  switch (h) {
    case kCardExcKey: return 3;
    case kCardSigKey: return 1;
    case kCardEncKey: return 2;
    default: return 0;
  }
}

HCRYPTKEY CardKeyOfKernelUsage(BYTE usage) {
  if (usage == 3) return kCardExcKey;
  if (usage == 1) return kCardSigKey;
  return kCardEncKey;
}

const char* CardKeyTraceName(HCRYPTKEY h) {
  switch (h) {
    case kCardExcKey: return "CARD_EXC_HKEY";
    case kCardSigKey: return "CARD_SIG_HKEY";
    case kCardEncKey: return "CARD_ENC_HKEY";
    default: return "delegate key";
  }
}

// ---- reader entries ------------------------------------------------------------------
const SecureString* ReaderEntry::PinFor(HCRYPTKEY cardKey) const {
  if (!IsCardKey(cardKey)) return nullptr;
  const auto& p = pins[cardKey - 1];
  return p ? &*p : nullptr;
}

void WipePin(std::optional<SecureString>& pin) noexcept {
  if (!pin) return;
  SecureWipe(pin->data(), pin->capacity());
  pin.reset();
}

void ReaderEntry::RememberPin(const SecureString& pin) {
  for (auto& p : pins) {
    WipePin(p);
    p.emplace(pin);
  }
}

void ReaderEntry::ForgetPins() {
  for (auto& p : pins) WipePin(p);
  pinSlot = 0;
}

// ---- process-wide state --------------------------------------------------------------
struct ProviderStateHolder {
  ProviderState state;
};

ProviderState& ProviderState::Get() {
  static NoDestructor<ProviderStateHolder> holder;
  return holder->state;
}

ProviderContext* ProviderState::FindContext(HCRYPTPROV h) {
  auto it = contexts.find(h);
  return it == contexts.end() ? nullptr : it->second.get();
}

ReaderEntry* ProviderState::FindReader(const std::string& name) {
  for (auto& r : readers)
    if (r->reader == name) return r.get();
  return nullptr;
}

void ProviderState::ForgetCurrentPin() {
  WipePin(currentPin);
  currentPinUid.clear();
  currentPinSlot = 0;
  pinVerified = false;
}

void ProviderState::ForgetPpPins() {
  for (auto& p : ppPins) WipePin(p);
  ppPinsUid.clear();
  ppPinsSlot = 0;
}

bool ProviderState::HoldsAnyPin() const {
  if (currentPin) return true;
  for (const auto& p : ppPins)
    if (p) return true;
  for (const auto& r : readers)
    for (const auto& p : r->pins)
      if (p) return true;
  return false;
}

void ProviderState::ForgetRefusedPin(const SecureString& pin) {
  // pin may be one of the copies below: compare against a copy of it.
  std::optional<SecureString> refused(pin);
  if (currentPin && *currentPin == *refused) ForgetCurrentPin();
  for (auto& p : ppPins)
    if (p && *p == *refused) WipePin(p);
  for (auto& r : readers)
    for (auto& p : r->pins)
      if (p && *p == *refused) WipePin(p);
  WipePin(refused);
}

void ProviderState::EnsureSlotsLoaded() {
  if (slotsLoaded > 0) return;
  CSlots s;
  if (s.LoadSlots(0) == 0) ++slotsLoaded;
}

void ProviderState::UnloadSlots() {
  while (slotsLoaded > 0) {
    --slotsLoaded;
    CSlots s;
    s.UnloadSlots();
  }
  // The handles of a slot list loaded again say nothing about these: the
  // PINs' cards are then recognised by their UIDs.
  currentPinSlot = 0;
  ppPinsSlot = 0;
  for (auto& r : readers) r->pinSlot = 0;
}

// ---- helpers -----------------------------------------------------------------------------
std::vector<WCHAR> AttributeKey(DWORD type) {
  return {static_cast<WCHAR>(type & 0xFF), static_cast<WCHAR>((type >> 8) & 0xFF),
          static_cast<WCHAR>((type >> 16) & 0xFF), static_cast<WCHAR>((type >> 24) & 0xFF)};
}

std::vector<WCHAR> WideBytes(const std::string& text) {
  std::vector<WCHAR> out;
  out.reserve(text.size());
  for (unsigned char ch : text) out.push_back(static_cast<WCHAR>(ch));
  return out;
}

// ---- one card operation ------------------------------------------------------------------
CardOp::CardOp(ProviderState& s) : state(s) {}

CardOp::~CardOp() {
  if (!m_ok || !state.pinCache) state.ForgetCurrentPin();
}

namespace {

std::optional<std::vector<BYTE>> SlotUid(CSlots& s) {
  long len = 0;
  BSTR bs = nullptr;
  const long rc = s.get_UID(&len, &bs);
  UniqueBstr owned(bs);
  if (rc != 0) return std::nullopt;
  auto bytes = BstrToBytes(owned.get());
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// Whether the slot handle h still names a slot with an open token: the
// engine renews a slot's handle when its card leaves.
bool CardStillIn(DWORD h) {
  if (h == 0) return false;
  CSlots s;
  DWORD now = h;
  BOOL same = FALSE;
  if (s.IsSameToken(&now, &same) != 0 || !same || now != h) return false;
  BOOL present = FALSE;
  s.put_SlotHandle(h);
  if (s.IsTokenPresent(&present) != 0) return false;
  return present != FALSE;
}

// The handle of the slot that holds the card with this UID (in the reader
// named, when one is), or 0.
DWORD SlotOfCard(const std::vector<BYTE>& uid, const std::string* reader) {
  if (uid.empty()) return 0;
  CSlots s;
  if (reader != nullptr) {
    UniqueBstr name(Utf8ToBstr(*reader));
    if (!name || s.put_SlotName(name.get()) != 0) return 0;
    s.put_FindCriteria(CSlots::FIND_BY_READER | CSlots::FIND_BY_TOKEN);
  } else {
    s.put_FindCriteria(CSlots::FIND_BY_TOKEN);
  }
  long index = 0;
  DWORD h = 0;
  while (s.Find(&index, &h) == 0 && h != 0) {
    CSlots one;
    one.put_SlotHandle(h);
    const auto cardUid = SlotUid(one);
    if (cardUid && *cardUid == uid) return h;
  }
  return 0;
}

// Whether the PINs kept under *slot (for the card uid) still have their card;
// a handle not known yet is taken from the card found by its UID.
bool PinCardStillThere(DWORD* slot, const std::vector<BYTE>& uid, const std::string* reader) {
  if (*slot != 0) return CardStillIn(*slot);
  // No UID to look for: nothing tells where the card is; the PIN stays until
  // the next use shows another card.
  if (uid.empty()) return true;
  *slot = SlotOfCard(uid, reader);
  return *slot != 0;
}

}  // namespace

void ProviderState::ForgetPinsOfCardsGone() {
  if (slotsLoaded == 0 || !HoldsAnyPin()) return;
  for (auto& r : readers) {
    if (std::none_of(std::begin(r->pins), std::end(r->pins), [](const auto& p) { return p.has_value(); })) continue;
    if (PinCardStillThere(&r->pinSlot, r->uid, &r->reader)) continue;
    Trace(2, "the card in %s has left: its remembered PINs are forgotten\n", r->reader.c_str());
    r->ForgetPins();
  }
  if (currentPin && !PinCardStillThere(&currentPinSlot, currentPinUid, nullptr)) {
    Trace(2, "the card of the current PIN has left: it is forgotten\n");
    ForgetCurrentPin();
  }
  if (std::any_of(std::begin(ppPins), std::end(ppPins), [](const auto& p) { return p.has_value(); }) &&
      !PinCardStillThere(&ppPinsSlot, ppPinsUid, nullptr)) {
    Trace(2, "the card of the PINs given to the provider has left: they are forgotten\n");
    ForgetPpPins();
  }
}

DWORD CardOp::InitSlot(const std::string& reader) {
  Trace(2, "Initialization_Slot %s\n", reader.c_str());
  const bool wasLoaded = state.slotsLoaded > 0;
  state.EnsureSlotsLoaded();
  if (state.slotsLoaded == 0) {
    Trace(1, "Initialization_Slot: the slot list did not load\n");
    return NTE_FAIL;
  }
  // Nobody watched the cards while the slot list was not loaded.
  if (!wasLoaded) state.ForgetPinsOfCardsGone();
  DWORD criteria = CSlots::ATTACH_TOKEN_PRESENT;
  if (!state.aid.empty() && slots.put_AID(state.aid.data(), static_cast<long>(state.aid.size())) == 0)
    criteria |= CSlots::ATTACH_BY_AID;
  if (!state.gdo.empty() && slots.put_GDO(state.gdo.data(), static_cast<long>(state.gdo.size())) == 0)
    criteria |= CSlots::ATTACH_BY_GDO;
  slots.put_AttachCriteria(criteria);
  UniqueBstr name(Utf8ToBstr(reader));
  if (!name || slots.put_SlotName(name.get()) != 0) return NTE_FAIL;
  slots.put_FindCriteria(CSlots::FIND_BY_READER);
  long index = 0;
  DWORD h = 0;
  if (slots.Find(&index, &h) != 0 || h == 0) {
    Trace(1, "Initialization_Slot: no slot for the reader\n");
    return NTE_FAIL;
  }
  // The token may have moved to a new handle (a card put back).
  DWORD same = h;
  BOOL isSame = FALSE;
  slots.put_SlotHandle(h);
  slots.IsSameToken(&same, &isSame);
  if (same != h) {
    h = same;
    slots.put_SlotHandle(h);
  }
  if (const long rc = slots.Attach(); rc != 0) {
    Trace(1, "Initialization_Slot: attach failed %ld\n", rc);
    return NTE_FAIL;
  }
  auto cardUid = SlotUid(slots);
  if (!cardUid) {
    Trace(1, "Initialization_Slot: no card UID\n");
    return NTE_FAIL;
  }
  if (!state.lastUid.empty() && state.lastUid != *cardUid) state.ForgetCurrentPin();
  if (state.currentPin && !state.currentPinUid.empty() && state.currentPinUid != *cardUid) state.ForgetCurrentPin();
  state.lastUid = *cardUid;
  uid = *cardUid;
  hSlot = h;
  state.lastSlot = h;
  long version = 2;
  if (slots.get_GDOversion(h, &version) != 0) version = 2;
  gdoVersion = version;
  state.gdoVersion = version;
  const long aidLen = static_cast<long>(state.aid.size());
  const WCHAR* aidData = state.aid.empty() ? nullptr : state.aid.data();
  keys.put_SlotHandle(h);
  pins.put_SlotHandle(h);
  certs.put_SlotHandle(h);
  if (aidData) {
    keys.put_AID(aidData, aidLen);
    pins.put_AID(aidData, aidLen);
    certs.put_AID(aidData, aidLen);
  }
  return 0;
}

namespace {

template <class Iface>
DWORD FindLive(Iface& i, const std::vector<WCHAR>& aid, DWORD hSlot, const std::string& label, DWORD* hObj) {
  const std::vector<WCHAR> wl = WideBytes(label);
  if (wl.empty()) return NTE_BAD_KEYSET;
  DWORD criteria = CObjsFind::FIND_BY_SLOT | CObjsFind::FIND_BY_LABEL;
  if (!aid.empty()) criteria |= CObjsFind::FIND_BY_AID;
  i.put_SlotHandle(hSlot);
  if (i.put_Label(wl.data(), static_cast<long>(wl.size())) != 0) return NTE_FAIL;
  i.put_FindCriteria(criteria);
  long index = 0;
  DWORD h = 0;
  while (i.Find(&index, &h) == 0 && h != 0) {
    DWORD st = 0;
    i.put_hHandle(h);
    if (i.get_State(&st) != 0) continue;
    if (IsAbsentState(st)) continue;
    *hObj = h;
    return 0;
  }
  return NTE_BAD_KEYSET;
}

}  // namespace

DWORD CardOp::FindLiveKey(const std::string& label, DWORD* hObj) {
  return FindLive(keys, state.aid, hSlot, label, hObj);
}

// Certificates are looked for by slot and label only: the certificate entries
// of a version-2 directory carry no application identifier, so a search by AID
// would never find a container's certificate (a deleted container would leave
// its certificate on the card).
DWORD CardOp::FindLiveCert(const std::string& label, DWORD* hObj) {
  return FindLive(certs, {}, hSlot, label, hObj);
}

// ---- the frame -------------------------------------------------------------------------------
BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

namespace {

// The machine-wide "PropCert" event: the certificate monitor resets it while
// it copies a card's certificates; every entry point waits for it (bounded)
// and sets it when it leaves. Opened at load, closed at unload; NamedEvent is
// safe for concurrent use.
NamedEvent& PropCert() {
  static NoDestructor<NamedEvent> event;
  return *event;
}

// How long an entry point waits for "PropCert" before it goes on (ms).
std::atomic<DWORD> g_propCertWaitMs{5000};
// SetVexamonLock was called in this process.
std::atomic<bool> g_vexamonLock{false};

void WaitPropCert(const char* name) {
  if (g_vexamonLock.load()) return;
  NamedEvent& e = PropCert();
  if (!e.IsOpen()) return;
  if (e.Wait(g_propCertWaitMs.load()) != WaitResult::Signalled)
    Trace(1, "%s: \"PropCert\" not set within %u ms, going on\n", name,
          static_cast<unsigned>(g_propCertWaitMs.load()));
}

void SetPropCert() {
  if (g_vexamonLock.load()) return;
  NamedEvent& e = PropCert();
  if (e.IsOpen()) e.Set();
}

std::string RegText(const char* valueName, const char* fallback) {
  std::vector<BYTE> v;
  if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, valueName, v) != 0 || v.empty()) return fallback;
  std::string s(v.begin(), v.end());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s.empty() ? std::string(fallback) : s;
}

bool RegFlag(const char* valueName, bool fallback) {
  std::vector<BYTE> v;
  if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, valueName, v) != 0 || v.empty()) return fallback;
  return v[0] != 0;
}

void LoadConfig(ProviderState& s) {
  std::vector<BYTE> v;
  s.aid.clear();
  if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "AID", v) == 0) s.aid.assign(v.begin(), v.end());
  s.gdo = {0x00, 0x01};
  s.syncro = RegFlag("syncro", false);
  s.findCertById = RegFlag("FindCertByID", false);
  s.pinCache = RegFlag("PinCache", true);
}

int Start() {
  TraceOpen(TraceFilePath("vexacsp.log").c_str(), "VexaCSP", 4);
  Trace(1, "InitInstance\n");
  Trace(1, "--      TavrixM4CSP         --\n");
  ProviderState& s = ProviderState::Get();
  {
    std::lock_guard lock(s.Lock());  // the provider lock: the configuration
    LoadConfig(s);
  }
  // Event name and wait bound: the registry may override them (tests use their
  // own event so that they never meet the user's certificate monitor).
  const std::string eventName = RegText("PropCertEvent", "PropCert");
  std::vector<BYTE> v;
  // At most a minute: a larger value (0xFFFFFFFF is the infinite wait) would let
  // a monitor that never sets the event hang every caller.
  if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "PropCertWait", v) == 0 && !v.empty())
    g_propCertWaitMs.store(std::min<DWORD>(RegValueNumber(v), 60000));
  ContextCount::Get().Open("VexaCSP_contexts_" + eventName);
  NamedEvent& e = PropCert();
  if (e.Create(eventName.c_str(), true, false) == 0) {
    if (!e.Existed()) e.Set();
  } else {
    Trace(1, "EVENT NOT CREATED -> %s\n", eventName.c_str());
  }
  return 0;
}

void Stop() {
  ProviderState& s = ProviderState::Get();
  // A thread may still be inside a call at unload: wait a little, then leave
  // the state to the process's end rather than hang it.
  bool locked = false;
  for (int i = 0; i < 200 && !(locked = s.Lock().try_lock()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (locked) {
    std::lock_guard lock(s.Lock(), std::adopt_lock);  // the provider lock: the state is dropped under it
    for (auto& [h, ctx] : s.contexts) {
      for (HCRYPTKEY& k : ctx->cachedDelegateKey)
        if (k != 0) CryptDestroyKey(k);
      CryptReleaseContext(h, 0);
    }
    s.contexts.clear();
    s.readers.clear();
    s.ForgetCurrentPin();
    s.ForgetPpPins();
    s.UnloadSlots();
    ContextCount::Get().Close();
  }
  PropCert().Close();
  Trace(1, "ExitInstance\n");
  TraceClose();
}

}  // namespace

BOOL RunFramed(const char* name, HCRYPTPROV hProv, bool needContext, FramedBody body, void* arg) noexcept {
  try {
    ProviderState& s = ProviderState::Get();
    Trace(1, "IN  -> %s\n", name);
    // Waited for before the lock: a call held up by the certificate monitor
    // does not hold up the other threads' calls.
    WaitPropCert(name);
    std::lock_guard lock(s.Lock());  // the provider lock: the whole entry point
    BOOL ok = FALSE;
    try {
      Call call{s, nullptr};
      // A remembered PIN does not outlive its card.
      s.ForgetPinsOfCardsGone();
      if (needContext) call.ctx = s.FindContext(hProv);
      if (needContext && call.ctx == nullptr)
        ok = Fail(NTE_BAD_UID);
      else
        ok = body(call, arg);
    } catch (...) {
      ok = Fail(static_cast<DWORD>(E_OUTOFMEMORY));
    }
    const DWORD err = ok ? 0 : GetLastError();
    SetPropCert();
    Trace(1, "OUT -> %s - (0x%08x)\n", name, static_cast<unsigned>(err));
    if (!ok) SetLastError(err);
    return ok;
  } catch (...) {
    SetLastError(static_cast<DWORD>(E_OUTOFMEMORY));
    return FALSE;
  }
}

}  // namespace vexa::csp

VEXA_EXTERN_C void SetVexamonLock(void) { vexa::csp::g_vexamonLock.store(true); }

VEXA_MODULE_HOOKS("vexamodule", vexa::csp::Start, vexa::csp::Stop)
