// Slots and tokens: the slot table, slot and token information, slot events.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "module_state.h"
#include "vexa/platform/export.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"

using vexa::p11::Call;
using vexa::p11::Framed;
using vexa::p11::Module;
using vexa::p11::PadField;
using vexa::p11::SlotRecord;

namespace {

constexpr char kManufacturer[] = "Harlund";
constexpr char kDefaultLabel[] = "Tavrix_PKCS11";
constexpr char kFiller[] = "1234567890123456";
constexpr CK_ULONG kMaxSessions = 0xFFFFFF;

// Takes a system string's bytes and frees it.
std::vector<BYTE> TakeBytes(BSTR b) {
  vexa::UniqueBstr hold(b);
  auto bytes = vexa::BstrToBytes(b);
  return bytes ? std::move(*bytes) : std::vector<BYTE>{};
}

// Card bytes as UTF-8 text: valid UTF-8 stays as it is, anything else is read
// as Latin-1. Trailing NULs and blanks are dropped.
std::string CardText(const std::vector<BYTE>& bytes) {
  std::size_t n = bytes.size();
  while (n > 0 && (bytes[n - 1] == 0 || bytes[n - 1] == ' ')) --n;
  std::string raw(bytes.begin(), bytes.begin() + static_cast<long>(n));
  if (vexa::Utf8ToUtf16(raw)) return raw;
  std::string out;
  for (unsigned char c : raw) vexa::AppendUtf8(c, out);
  return out;
}

// The slot's current kernel handle (it changes with every card), made the
// slot interface's current slot. false when the slot has gone from the engine.
bool CurrentHandle(Call& c, SlotRecord& rec, DWORD& h) {
  CSlots& s = c.kernel->slots;
  c.module.PrepareSlots(s);
  h = rec.kernelHandle;
  BOOL same = FALSE;
  if (s.IsSameToken(&h, &same) != 0) return false;
  if (s.put_SlotHandle(h) != 0) return false;
  rec.kernelHandle = h;
  return true;
}

// Token present: the card was inserted or its token is open.
bool Present(DWORD state) { return (state & (CSlots::TOKEN_INSERTED | CSlots::TOKEN_OPEN)) != 0; }

// Reads the card's memory figures once per card (they cost card commands).
void ReadMemory(CSlots& s, SlotRecord& rec, DWORD h, long gdoVersion, long minor) {
  if (rec.memoryHandle == h) return;
  rec.totalMemory = CK_UNAVAILABLE_INFORMATION;
  rec.freeMemory = CK_UNAVAILABLE_INFORMATION;
  if (gdoVersion == 2) {
    DWORD total = 16000;
    if (minor != 0) s.get_TotalMemory(h, &total);
    rec.totalMemory = total;
    DWORD free = 0;
    if (s.get_FreeMemory(h, &free) == 0) rec.freeMemory = free;
  }
  rec.memoryHandle = h;
}

// Reads what costs card commands once per card: the memory figures (a card
// just attached: its token version and directory version are known then).
void ReadCardFacts(CSlots& s, SlotRecord& rec, DWORD h) {
  if (rec.memoryHandle == h) return;
  long gdoVersion = 1;
  s.get_GDOversion(h, &gdoVersion);
  long major = 0;
  long minor = 0;
  s.get_TokenVersion(&major, &minor);
  ReadMemory(s, rec, h, gdoVersion, minor);
}

// Builds the slot table when it is empty: one record per engine slot, in the
// engine's order, each attached to the application.
void BuildSlotTable(Call& c) {
  Module& m = c.module;
  std::lock_guard build(m.slotTableBuild);  // the table is built by one caller, once
  if (!m.slots.empty()) return;
  CSlots& s = c.kernel->slots;
  std::vector<DWORD> handles;
  s.put_FindCriteria(CSlots::FIND_ANY_SLOT);
  long index = 0;
  DWORD h = 0;
  while (s.Find(&index, &h) == 0) handles.push_back(h);
  if (handles.empty()) {
    Trace(2, "no readers available\n");
    return;
  }
  std::vector<SlotRecord> table(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    SlotRecord& r = table[i];
    r.id = handles[i] & 0xFF;
    r.kernelHandle = handles[i];
    r.index = i;
    m.PrepareSlots(s);
    s.put_SlotHandle(handles[i]);
    const bool attached = s.Attach() == 0;
    r.attachedWord = (attached ? 1u << 28 : 0u) | (handles[i] & 0xFFFF);
    BOOL finger = FALSE;
    s.IsFingerEnabled(&finger);
    r.fingerprint = finger != FALSE;
    // The token information of an attached card then costs no card command.
    if (attached) ReadCardFacts(s, r, handles[i]);
  }
  m.slots = std::move(table);
}

// The model text: the token's "MODEL" attribute, else from the card OS version.
std::string ModelText(CSlots& s, long& minor) {
  static const WCHAR kModelKey[] = {'M', 'O', 'D', 'E', 'L'};
  BSTR value = nullptr;
  long len = 0;
  minor = 0;
  if (s.GetAttribute(kModelKey, 5, &value, &len) == 0) {
    const std::string text = CardText(TakeBytes(value));
    if (!text.empty()) {
      long major = 0;
      s.get_TokenVersion(&major, &minor);
      return text;
    }
  }
  long major = 0;
  if (s.get_TokenVersion(&major, &minor) != 0) return "MODEL";
  char buf[32];
  if (major == 4 && minor == 2)
    std::snprintf(buf, sizeof buf, "TavrixM%ld.%02lda", major, 1L);
  else if (minor == 43)
    std::snprintf(buf, sizeof buf, "TavrixM%ld.%02lx", major, minor);
  else
    std::snprintf(buf, sizeof buf, "TavrixM%ld.%02ld", major, minor);
  return buf;
}

// The serial number: the card UID in hexadecimal without its first byte (the
// issuer-profile cards: the start of the label).
std::string SerialText(Module& m, CSlots& s, DWORD h, const std::string& label) {
  if (m.IsIssuerProfileCard(s, h)) return label.substr(0, 16);
  long len = 0;
  BSTR uid = nullptr;
  if (s.get_UID(&len, &uid) != 0) return kFiller;
  const std::vector<BYTE> bytes = TakeBytes(uid);
  if (bytes.empty()) return kFiller;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 1; i < bytes.size() && out.size() < 16; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out.substr(0, 16);
}

// The user PIN's facts from the card directory (no card command): its length
// limits and whether it was initialised.
struct UserPin {
  bool found = false;
  long minLen = 0, maxLen = 0;
  bool initialised = true;
};
UserPin ReadUserPin(Call& c, DWORD h, long gdoVersion) {
  UserPin pin;
  CSecurityObjs& so = c.kernel->secObjs;
  const Module& m = c.module;
  so.put_AID(m.aid.data(), static_cast<long>(m.aid.size()));
  vexa::UniqueBstr label(vexa::Utf8ToBstr("PIN"));
  if (!label || so.put_Label(label.get()) != 0) return pin;
  so.put_FindCriteria(CSecurityObjs::FIND_BY_LABEL | CSecurityObjs::FIND_BY_SLOT);
  so.put_SlotHandle(h);
  long index = 0;
  DWORD obj = 0;
  if (so.Find(&index, &obj) != 0 || so.put_hHandle(obj) != 0) return pin;
  pin.found = true;
  so.get_MinLen(&pin.minLen);
  so.get_MaxLen(&pin.maxLen);
  if (gdoVersion == 2) {
    BOOL init = TRUE;
    if (so.get_InitState(&init) == 0) pin.initialised = init != FALSE;
  } else {
    // The PIN entry's attribute 0x80001001: present with a first byte 0 means
    // "not initialised"; absent means initialised.
    static const WCHAR kInitKey[] = {0x01, 0x10, 0x00, 0x80};
    long len = 0;
    BSTR value = nullptr;
    if (so.GetAttribute(kInitKey, 4, &len, &value) == 0) {
      const std::vector<BYTE> v = TakeBytes(value);
      if (!v.empty() && v[0] == 0) pin.initialised = false;
    }
  }
  return pin;
}

}  // namespace

extern "C" {

VEXA_API CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  return Framed("C_GetSlotList", [&](Call& c) -> CK_RV {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    Module& m = c.module;
    m.EnsureKernelSlots();
    BuildSlotTable(c);
    for (auto& r : m.slots) r.assigned = true;
    CSlots& s = c.kernel->slots;
    if (tokenPresent) {
      CK_ULONG n = 0;
      CK_RV rv = CKR_OK;
      for (auto& r : m.slots) {
        DWORD h = 0;
        DWORD state = 0;
        const bool present = CurrentHandle(c, r, h) && s.get_TokenState(&state) == 0 && Present(state);
        r.flags = present ? (CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT)
                          : (CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
        if (!present) continue;
        if (pSlotList != nullptr) {
          if (n < *pulCount) {
            pSlotList[n] = r.id;
            Trace(3, "Slot %lu assigned\n", static_cast<unsigned long>(r.id));
          } else {
            rv = CKR_BUFFER_TOO_SMALL;
          }
        }
        ++n;
      }
      *pulCount = n;
      return rv;
    }
    const CK_ULONG n = m.slots.size();
    if (pSlotList != nullptr) {
      if (*pulCount < n) {
        *pulCount = n;
        return CKR_BUFFER_TOO_SMALL;
      }
      for (CK_ULONG i = 0; i < n; ++i) pSlotList[i] = m.slots[i].id;
    }
    *pulCount = n;
    return CKR_OK;
  });
}

VEXA_API CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return Framed("C_GetSlotInfo", [&](Call& c) -> CK_RV {
    SlotRecord* rec = c.module.FindSlot(slotID);
    if (rec == nullptr) return CKR_SLOT_ID_INVALID;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    CSlots& s = c.kernel->slots;
    CK_SLOT_INFO info{};
    DWORD h = 0;
    DWORD state = 0;
    const bool known = CurrentHandle(c, *rec, h) && s.get_TokenState(&state) == 0;
    // A reader that went away keeps its slot: it is reported without a token.
    const bool present = known && state != CSlots::TOKEN_NO_READER && Present(state);
    info.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (present ? CKF_TOKEN_PRESENT : 0);
    rec->flags = info.flags;
    std::string name;
    BSTR bs = nullptr;
    if (known && s.get_SlotName(&bs) == 0) {
      vexa::UniqueBstr hold(bs);
      if (auto text = vexa::BstrToUtf8(bs)) name = std::move(*text);
    }
    PadField(info.slotDescription, sizeof info.slotDescription, name);
    PadField(info.manufacturerID, sizeof info.manufacturerID, name);
    info.hardwareVersion = {0, 0};
    info.firmwareVersion = {0, 0};
    *pInfo = info;
    return CKR_OK;
  });
}

VEXA_API CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return Framed("C_GetTokenInfo", [&](Call& c) -> CK_RV {
    SlotRecord* rec = c.module.FindSlot(slotID);
    if (rec == nullptr) return CKR_SLOT_ID_INVALID;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    CSlots& s = c.kernel->slots;
    DWORD h = 0;
    BOOL present = FALSE;
    if (!CurrentHandle(c, *rec, h) || s.IsTokenPresent(&present) != 0 || !present) return CKR_TOKEN_NOT_PRESENT;
    if (s.Attach() != 0) return CKR_TOKEN_NOT_RECOGNIZED;
    BOOL finger = FALSE;
    s.IsFingerEnabled(&finger);
    rec->fingerprint = finger != FALSE;

    CK_TOKEN_INFO info{};
    long gdoVersion = 1;
    s.get_GDOversion(h, &gdoVersion);
    std::string label;
    {
      BSTR bs = nullptr;
      long len = 0;
      if (s.get_Label(h, &bs, &len) == 0) label = CardText(TakeBytes(bs));
    }
    if (label.empty()) label = kDefaultLabel;
    PadField(info.label, sizeof info.label, label);
    PadField(info.manufacturerID, sizeof info.manufacturerID, kManufacturer);
    long minor = 0;
    PadField(info.model, sizeof info.model, ModelText(s, minor));
    PadField(info.serialNumber, sizeof info.serialNumber, SerialText(c.module, s, h, label));

    const UserPin pin = ReadUserPin(c, h, gdoVersion);
    CK_FLAGS flags = CKF_RNG | CKF_LOGIN_REQUIRED;
    if (pin.initialised) flags |= CKF_USER_PIN_INITIALIZED;
    if (rec->fingerprint) flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    if (gdoVersion == 2) {
      BOOL secAuth = FALSE;
      if (s.IsSecAuthProtected(h, &secAuth) == 0 && secAuth) flags |= CKF_SECONDARY_AUTHENTICATION;
      BOOL init = FALSE;
      if (s.GetInitTokenState(&init) == 0 && init) flags |= CKF_TOKEN_INITIALIZED;
    } else {
      // A version-1 card is made whole at personalisation and has no
      // "initialised" mark of its own: an attached one is initialised.
      flags |= CKF_SECONDARY_AUTHENTICATION | CKF_TOKEN_INITIALIZED;
    }
    // The user PIN's tries left as the card last answered a VERIFY of this
    // module (the engine cannot read the counter without one).
    if (rec->userPinTriesLeft == 0)
      flags |= CKF_USER_PIN_LOCKED;
    else if (rec->userPinTriesLeft == 1)
      flags |= CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY;
    else if (rec->userPinTriesLeft > 1)
      flags |= CKF_USER_PIN_COUNT_LOW;
    info.flags = flags;

    info.ulMaxSessionCount = kMaxSessions;
    info.ulMaxRwSessionCount = kMaxSessions;
    info.ulSessionCount = rec->sessionCount;
    info.ulRwSessionCount = rec->sessionCount - rec->roSessionCount;
    info.ulMaxPinLen = pin.found ? static_cast<CK_ULONG>(pin.maxLen) : 0;
    info.ulMinPinLen = pin.found ? static_cast<CK_ULONG>(pin.minLen) : 0;
    ReadMemory(s, *rec, h, gdoVersion, minor);
    info.ulTotalPublicMemory = rec->totalMemory;
    info.ulTotalPrivateMemory = rec->totalMemory;
    info.ulFreePublicMemory = rec->freeMemory;
    info.ulFreePrivateMemory = rec->freeMemory;
    info.hardwareVersion = {0, 0};
    info.firmwareVersion = {0, 0};
    std::memcpy(info.utcTime, kFiller, sizeof info.utcTime);
    *pInfo = info;
    return CKR_OK;
  });
}

// Runs without the frame and the global lock (only briefly for the engine's
// slots), so that one thread may wait while others use the module; C_Finalize
// ends the wait within one poll period.
VEXA_API CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  try {
    Module& m = Module::Get();
    const bool dontBlock = (flags & CKF_DONT_BLOCK) != 0;
    Trace(1, "IN  -> C_WaitForSlotEvent - flag %s\n", dontBlock ? "CKF_DONT_BLOCK" : "CKF_BLOCK");
    auto notInitialised = [] {
      Trace(1, "OUT -> C_WaitForSlotEvent: CKR_CRYPTOKI_NOT_INITIALIZED\n");
      return CKR_CRYPTOKI_NOT_INITIALIZED;
    };
    if (!m.initialised.load()) return notInitialised();
    if (pSlot == nullptr || pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    const unsigned finalizes = m.finalizeCount.load();
    {
      std::lock_guard lock(m.Lock());  // the module's engine slots, loaded once
      if (!m.initialised.load()) return notInitialised();
      m.EnsureKernelSlots();
    }
    constexpr DWORD kPollMs = 100;
    long index = -1;
    for (;;) {
      if (!m.initialised.load() || m.finalizeCount.load() != finalizes) return notInitialised();
      const long rc = CSlots::PollSlotEvent(&index, dontBlock ? 0 : kPollMs);
      if (rc != 0) {
        if (dontBlock) break;
        Trace(1, "OUT -> C_WaitForSlotEvent: CKR_FUNCTION_FAILED\n");
        return CKR_FUNCTION_FAILED;
      }
      if (index >= 0 || dontBlock) break;
    }
    if (!m.initialised.load() || m.finalizeCount.load() != finalizes) return notInitialised();
    if (index < 0) {
      Trace(1, "OUT -> C_WaitForSlotEvent: CKR_NO_EVENT\n");
      return CKR_NO_EVENT;
    }
    Trace(2, "event on slot %ld\n", index);
    *pSlot = static_cast<CK_SLOT_ID>(index);
    Trace(1, "OUT -> C_WaitForSlotEvent\n");
    return CKR_OK;
  } catch (...) {
    return CKR_HOST_MEMORY;
  }
}

}  // extern "C"
