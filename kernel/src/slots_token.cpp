// CSlots: what the current slot's token tells (UID, attributes, version,
// random bytes, memory, ATR, PIN pad), the queries that wait for the card
// directory, and the slot events.
#include <algorithm>
#include <cstring>

#include "binding/directory_binding.h"
#include "kernel_guard.h"
#include "vexa/kernel/objs.h"
#include "slot.h"
#include "slot_table.h"
#include "vexa/card/card_session.h"
#include "vexa/kernel/slots.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"

using vexa::kernel::GuardedTraced;
using SlotHold = vexa::kernel::Hold<vexa::kernel::RecursiveLock>;

namespace {

// Runs body(slot, token) with the slot's lock held and its token open.
// noSlot: the result when the handle names no slot.
template <class F>
long WithSlotToken(DWORD hSlot, long noSlot, F&& body) {
  if (hSlot == 0) return CSlotsDefs::ERR_NO_SLOT_ATTAHED;
  std::shared_ptr<CSlot> slot = vexa::kernel::FindSlot(hSlot);  // m_CS only for the look-up
  if (!slot) return noSlot;
  SlotHold s(slot->Lock());  // slot lock: token work on this slot
  CToken* t = slot->OpenedToken();
  if (t == nullptr) return CSlotsDefs::ERR_NO_TOKEN;
  return body(*slot, *t);
}

}  // namespace

long CSlots::WithToken(DWORD hSlot, const TokenWork& body) {
  return GuardedTraced("CSlots::WithToken", [&]() -> long {
    if (!body) return CSlotsDefs::ERR_INVALID_PARAMETER;
    if (hSlot == 0) return CSlotsDefs::ERR_NO_SLOT_FOUND;
    return WithSlotToken(hSlot, CSlotsDefs::ERR_NO_SLOT_FOUND, [&](CSlot&, CToken& t) -> long { return body(t); });
  });
}

long CSlots::get_UID(long* plLen, BSTR* pbsUID) {
  return GuardedTraced("CSlots::get_UID", [&]() -> long {
    if (!plLen || !pbsUID) return CSlotsDefs::ERR_INVALID_PARAMETER;
    return WithSlotToken(m_hSlot, -1, [&](CSlot& slot, CToken& t) -> long {
      slot.AssertLocked();  // WithSlotToken holds it around this body
      std::vector<BYTE> uid = slot.UID();
      if (uid.empty()) {
        if (long rc = t.GetUID(uid)) return ToKernelStatus(rc);
        slot.SetUID(uid);
      }
      BSTR b = vexa::BytesToBstr(uid);
      if (!b) return CSlotsDefs::ERR_MEMORY;
      *pbsUID = b;
      *plLen = static_cast<long>(uid.size());
      m_pbsOldUID = std::move(uid);
      return 0;
    });
  });
}

long CSlots::GetAttribute(const WCHAR* pKey, long lKeyLen, BSTR* pbsValue, long* plValueLen) {
  return GuardedTraced("CSlots::GetAttribute", [&]() -> long {
    if (!pbsValue || !plValueLen) return CSlotsDefs::ERR_INVALID_PARAMETER;
    auto key = vexa::WideToBytes(pKey, lKeyLen);
    if (!key) return CSlotsDefs::ERR_MEMORY;
    return WithSlotToken(m_hSlot, 0, [&](CSlot&, CToken& t) -> long {
      std::vector<BYTE> value;
      if (long rc = t.GetTokenAttribute(*key, value)) return rc;
      BSTR b = vexa::BytesToBstr(value);
      if (!b) return CSlotsDefs::ERR_MEMORY;
      *pbsValue = b;
      *plValueLen = static_cast<long>(value.size());
      return 0;
    });
  });
}

long CSlots::SetAttribute(const WCHAR* pKey, long lKeyLen, const WCHAR* pValue, long lValueLen) {
  return GuardedTraced("CSlots::SetAttribute", [&]() -> long {
    auto key = vexa::WideToBytes(pKey, lKeyLen);
    auto value = vexa::WideToBytes(pValue, lValueLen);
    if (!key || !value) return CSlotsDefs::ERR_MEMORY;
    return WithSlotToken(m_hSlot, 0,
                     [&](CSlot&, CToken& t) -> long { return t.SetTokenAttribute(*key, *value); });
  });
}

long CSlots::get_TokenVersion(long* plMajor, long* plMinor) {
  return GuardedTraced("CSlots::get_TokenVersion", [&]() -> long {
    if (!plMajor || !plMinor) return CSlotsDefs::ERR_INVALID_PARAMETER;
    return WithSlotToken(m_hSlot, CSlotsDefs::ERR_NO_TOKEN,
                     [&](CSlot&, CToken& t) -> long { return t.GetTokenVersion(plMajor, plMinor); });
  });
}

long CSlots::get_Random(BSTR* pbsRandom, long* plLen) {
  return GuardedTraced("CSlots::get_Random", [&]() -> long {
    if (!pbsRandom || !plLen || *plLen <= 0) return CSlotsDefs::ERR_INVALID_PARAMETER;
    return WithSlotToken(m_hSlot, CSlotsDefs::ERR_NO_TOKEN, [&](CSlot&, CToken& t) -> long {
      vexa::SecureBytes buf(static_cast<std::size_t>(*plLen));
      if (long rc = t.GetRandom(buf.data(), static_cast<DWORD>(buf.size()))) return rc;
      BSTR b = vexa::BytesToBstr(std::span<const BYTE>(buf.data(), buf.size()));
      if (!b) return CSlotsDefs::ERR_MEMORY;
      *pbsRandom = b;
      *plLen = static_cast<long>(buf.size());
      return 0;
    });
  });
}

// ---- token flags and label ----

namespace {

namespace binding = vexa::kernel::binding;

// The token attribute that holds the flags: a 32-bit little-endian word.
constexpr BYTE kTokenFlagsKey[] = {'T', 'o', 'k', 'e', 'n', 'F', 'l', 'a', 'g', 's'};
// CKA_LABEL: a version-1 directory keeps the token's label among the token's attributes.
constexpr BYTE kLabelKey[] = {0x03, 0x00, 0x00, 0x00};
// The label a version-2 directory holds.
constexpr std::size_t kMaxLabel = 32;

bool IsPukLabel(const std::vector<BYTE>& label) {
  static constexpr char kPuk[] = {'P', 'U', 'K'};
  return label.size() >= sizeof kPuk && std::equal(kPuk, kPuk + sizeof kPuk, label.begin());
}

// The flags of the token (the slot's lock held). A version-2 directory does not
// store them: 1 when one of its PINs is a PUK, else 0. Otherwise the token
// attribute; ERR_NO_ATTRIBUTE_FOUND when it is missing.
long ReadTokenFlags(DWORD hSlot, CToken& t, DWORD& flags) {
  binding::DirectorySummary d;
  if (binding::SummariseDirectory(hSlot, {}, d) && d.version2) {
    flags = std::any_of(d.pins.begin(), d.pins.end(), [](const auto& p) { return IsPukLabel(p.label); }) ? 1 : 0;
    return 0;
  }
  std::vector<BYTE> value;
  if (const long rc = t.GetTokenAttribute(kTokenFlagsKey, value)) return rc;
  flags = 0;
  for (std::size_t i = 0; i < value.size() && i < 4; ++i) flags |= DWORD{value[i]} << (8 * i);
  return 0;
}

// Stores the flags (add: ORed into the flags already stored). A version-1
// directory writes the token's attributes back, so it is marked modified.
long WriteTokenFlags(DWORD hSlot, CToken& t, DWORD flags, bool add) {
  binding::DirectorySummary d;
  const bool known = binding::SummariseDirectory(hSlot, {}, d, false);
  if (known && d.version2)
    // The PUK's mark belongs to the PIN objects, which a version-2 directory
    // keeps as read: nothing to mark.
    Trace(4, "	version-2 token: the PUK object is not marked\n");
  if (add) {
    std::vector<BYTE> old;
    if (t.GetTokenAttribute(kTokenFlagsKey, old) == 0)
      for (std::size_t i = 0; i < old.size() && i < 4; ++i) flags |= DWORD{old[i]} << (8 * i);
  }
  const BYTE value[4] = {static_cast<BYTE>(flags), static_cast<BYTE>(flags >> 8), static_cast<BYTE>(flags >> 16),
                         static_cast<BYTE>(flags >> 24)};
  if (const long rc = t.SetTokenAttribute(kTokenFlagsKey, value)) return rc;
  if (known && !d.version2) binding::MarkModified(d.serializer);
  return 0;
}

}  // namespace

long CSlots::GetInitTokenState(BOOL* pbInit) {
  return GuardedTraced("CSlots::GetInitTokenState", [&]() -> long {
    if (pbInit == nullptr) return CSlotsDefs::ERR_INVALID_PARAMETER;
    return WithSlotToken(m_hSlot, CSlotsDefs::ERR_NO_SLOT_FOUND, [&](CSlot&, CToken& t) -> long {
      DWORD flags = 0;
      const long rc = ReadTokenFlags(m_hSlot, t, flags);
      if (rc == CObjDefs::ERR_NO_ATTRIBUTE_FOUND) flags = 0;
      else if (rc != 0) return CSlotsDefs::ERR_MEMORY;
      *pbInit = (flags & 1) != 0 ? TRUE : FALSE;
      return 0;
    });
  });
}
long CSlots::SetInitTokenState() {
  return GuardedTraced("CSlots::SetInitTokenState", [&]() -> long {
    return WithSlotToken(m_hSlot, CSlotsDefs::ERR_NO_SLOT_FOUND,
                         [&](CSlot&, CToken& t) -> long { return WriteTokenFlags(m_hSlot, t, 1, true); });
  });
}
long CSlots::Get_Flags(DWORD* pdwFlags) {
  return GuardedTraced("CSlots::Get_Flags", [&]() -> long {
    if (pdwFlags == nullptr) return CSlotsDefs::ERR_INVALID_PARAMETER;
    return WithSlotToken(m_hSlot, CSlotsDefs::ERR_NO_SLOT_FOUND,
                         [&](CSlot&, CToken& t) -> long { return ReadTokenFlags(m_hSlot, t, *pdwFlags); });
  });
}
long CSlots::Set_Flags(DWORD dwFlags) {
  return GuardedTraced("CSlots::Set_Flags", [&]() -> long {
    return WithSlotToken(m_hSlot, CSlotsDefs::ERR_NO_SLOT_FOUND,
                         [&](CSlot&, CToken& t) -> long { return WriteTokenFlags(m_hSlot, t, dwFlags, false); });
  });
}
long CSlots::Set_TokenFlags(DWORD dwFlags, BOOL bAdd) {
  return GuardedTraced("CSlots::Set_TokenFlags", [&]() -> long {
    return WithSlotToken(m_hSlot, CSlotsDefs::ERR_NO_SLOT_FOUND, [&](CSlot&, CToken& t) -> long {
      return WriteTokenFlags(m_hSlot, t, dwFlags, bAdd != FALSE);
    });
  });
}
long CSlots::get_GDOversion(DWORD hSlot, long* plVersion) {
  return GuardedTraced("CSlots::get_GDOversion", [&]() -> long {
    if (plVersion == nullptr) return CSlotsDefs::ERR_INVALID_PARAMETER;
    if (!vexa::kernel::FindSlot(hSlot)) return CSlotsDefs::ERR_NO_SLOT_FOUND;
    vexa::kernel::binding::DirectoryFacts f;
    *plVersion = vexa::kernel::binding::FindDirectory(hSlot, {}, f) && f.version2 ? 2 : 1;
    return 0;
  });
}

// ---- queries by handle ----

namespace {

// The handle rule of the by-handle queries: with no current slot, hSlot becomes
// current; a different handle is ERR_INVALID_PARAMETER.
long AdoptHandle(DWORD& current, DWORD hSlot) {
  if (current == 0) current = hSlot;
  return current == hSlot ? 0 : CSlotsDefs::ERR_INVALID_PARAMETER;
}

}  // namespace

// The label: a version-2 directory's own, else the token's CKA_LABEL attribute
// (which a version-1 directory keeps). -1: no slot, token or directory.
long CSlots::get_Label(DWORD hSlot, BSTR* pbsLabel, long* plLen) {
  return GuardedTraced("CSlots::get_Label", [&]() -> long {
    if (pbsLabel == nullptr || plLen == nullptr) return CSlotsDefs::ERR_INVALID_PARAMETER;
    if (long rc = AdoptHandle(m_hSlot, hSlot)) return rc;
    return WithSlotToken(hSlot, -1, [&](CSlot&, CToken& t) -> long {
      binding::DirectorySummary d;
      if (!binding::SummariseDirectory(hSlot, {}, d, false)) return -1;
      std::vector<BYTE> label = d.label;
      if (!d.version2 && t.GetTokenAttribute(kLabelKey, label) != 0) label.clear();
      BSTR b = vexa::BytesToBstr(label);
      if (!b) return CSlotsDefs::ERR_MEMORY;
      *pbsLabel = b;
      *plLen = static_cast<long>(label.size());
      return 0;
    });
  });
}

// The label is changed in memory; the directory's next save writes it.
long CSlots::set_Label(DWORD hSlot, const WCHAR* pLabel, long lLen) {
  return GuardedTraced("CSlots::set_Label", [&]() -> long {
    if (pLabel == nullptr || lLen <= 0 || static_cast<std::size_t>(lLen) > kMaxLabel)
      return CSlotsDefs::ERR_INVALID_PARAMETER;
    auto label = vexa::WideToBytes(pLabel, lLen);
    if (!label) return CSlotsDefs::ERR_MEMORY;
    if (long rc = AdoptHandle(m_hSlot, hSlot)) return rc;
    return WithSlotToken(hSlot, -1, [&](CSlot&, CToken& t) -> long {
      binding::DirectorySummary d;
      if (!binding::SummariseDirectory(hSlot, {}, d, false)) return -1;
      if (d.version2) return binding::SetDirectoryLabel(hSlot, *label) ? 0 : -1;
      if (const long rc = t.SetTokenAttribute(kLabelKey, *label)) return rc;
      return binding::MarkModified(d.serializer) ? 0 : -1;
    });
  });
}

long CSlots::get_TotalMemory(DWORD hSlot, DWORD* pdwBytes) {
  return GuardedTraced("CSlots::get_TotalMemory", [&]() -> long {
    if (!pdwBytes) return CSlotsDefs::ERR_INVALID_PARAMETER;
    if (long rc = AdoptHandle(m_hSlot, hSlot)) return rc;
    std::shared_ptr<CSlot> slot = vexa::kernel::FindSlot(hSlot);
    if (!slot) return CSlotsDefs::ERR_NO_SLOT_FOUND;
    SlotHold s(slot->Lock());  // slot lock: the token's memory query
    CToken* t = slot->OpenedToken();
    if (t == nullptr) return 0;
    BOOL m420 = FALSE;
    DWORD kb = 0;
    if (t->IsM420(&m420) == 0 && m420 && t->GetMemoryKB(&kb) == 0) *pdwBytes = kb * 1000;
    return 0;
  });
}

namespace {

// Bytes the code packages installed on a card take, by card OS version.
struct PackageSize {
  BYTE id, version;
  long bytes;
};
constexpr PackageSize kM40Packages[] = {{1, 1, 398},  {2, 3, 470},  {3, 1, 629},   {4, 1, 0},
                                        {7, 8, 4547}, {8, 2, 786},  {11, 1, 174},  {12, 2, 245},
                                        {13, 1, 93},  {14, 1, 302}, {16, 1, 1704}, {17, 2, 183}};
constexpr PackageSize kM401Packages[] = {{7, 2, 1013}, {14, 2, 289}, {19, 3, 688}};
constexpr PackageSize kM410Packages[] = {{19, 1, 51}, {14, 1, 315}, {25, 1, 4175},
                                         {27, 1, 90}, {18, 1, 452}, {26, 2, 230}};
constexpr PackageSize kM420Packages[] = {{19, 2, 156}};

std::span<const PackageSize> PackageSizes(int version) {
  switch (version) {
    case CToken::V_M40: return kM40Packages;
    case CToken::V_M401: return kM401Packages;
    case CToken::V_M410: return kM410Packages;
    case CToken::V_M420:
    case CToken::V_M42B:
    case CToken::V_M440: return kM420Packages;
    default: return {};  // M4.01a: none
  }
}

// What the slot's certificates, data objects and 3DES keys take on the card:
// each certificate and data object its size + 16 (get_Size), each 3DES key
// 46. Called with no engine lock held (the object interfaces take their own).
// -1 when the size of one cannot be had.
long ObjectBytes(DWORD hSlot, long& used) {
  CObjs o;
  o.put_SlotHandle(hSlot);
  o.put_FindCriteria(CObjsFind::FIND_BY_SLOT);
  long index = 0;
  DWORD h = 0;
  while (o.Find(&index, &h) == 0) {
    DWORD type = 0;
    if (o.get_Type(&type) != 0) continue;  // gone meanwhile
    long size = 0;
    if (type == CObjs::TYPE_CERTIFICATE) {
      CrtX509 c;
      DWORD state = 0;
      if (c.put_hHandle(h) != 0 || c.get_State(&state) != 0) continue;
      if (state != CrtX509::STATE_ON_CARD) continue;  // no file: a free version-1 entry
      if (c.get_Size(&size) != 0) return -1;
    } else if (type == CObjs::TYPE_DATA) {
      DataObj d;
      if (d.put_hHandle(h) != 0 || d.get_Size(&size) != 0) return -1;
    } else if (type == CObjs::TYPE_DES3) {
      size = 46;
    }
    used += size;
  }
  return 0;
}

}  // namespace

// An estimate: the card's memory less the directory file, the objects and the
// code packages.
long CSlots::get_FreeMemory(DWORD hSlot, DWORD* pdwBytes) {
  return GuardedTraced("CSlots::get_FreeMemory", [&]() -> long {
    if (!pdwBytes) return CSlotsDefs::ERR_INVALID_PARAMETER;
    if (long rc = AdoptHandle(m_hSlot, hSlot)) return rc;
    if (!vexa::kernel::FindSlot(hSlot)) return CSlotsDefs::ERR_NO_SLOT_FOUND;
    long used = 0;
    if (ObjectBytes(hSlot, used) != 0) return -1;
    // PINs and key pairs: the entries of the directory.
    binding::DirectorySummary d;
    if (binding::SummariseDirectory(hSlot, {}, d)) {
      for (const auto& p : d.pins) used += long{p.maxLen} + 14;
      for (const auto& k : d.keys) {
        const long g = static_cast<long>(k.bits / 8) * 2;
        used += g + 68;
        if (k.keyType == 2 || k.keyType == 16) used += g + 28;
      }
    }
    return WithSlotToken(hSlot, CSlotsDefs::ERR_NO_SLOT_FOUND, [&](CSlot&, CToken& t) -> long {
      const int version = t.TavrixVersion();
      long base = 0;
      if (version == CToken::V_M401 || version == CToken::V_M401A || version == CToken::V_M410) base = 32000;
      if (version == CToken::V_M40) base = 16000;
      if (version == CToken::V_M420 || version == CToken::V_M42B || version == CToken::V_M440) {
        DWORD kb = 0;
        if (t.GetMemoryKB(&kb) == 0) base = static_cast<long>(kb) * 1000;
      }
      long free = base - static_cast<long>(t.GdoFileSize()) - used;
      Trace(4, "size locked - 0x%08x\n", static_cast<unsigned>(used));
      PACKAGE list[64] = {};
      DWORD n = 64;
      if (t.Card().GetPackages(list, &n) != 0) return CObjDefs::ERR_GENERIC;
      long packages = 0;
      for (DWORD i = 0; i < n && i < 64; ++i)
        for (const PackageSize& p : PackageSizes(version))
          if (p.id == list[i].id && p.version == list[i].version) packages += p.bytes;
      Trace(4, "size of packages 0x%08x\n", static_cast<unsigned>(packages));
      free -= packages;
      Trace(4, "size free 0x%08x\n", static_cast<unsigned>(free));
      *pdwBytes = free > 0 ? static_cast<DWORD>(free) : 0;
      return 0;
    });
  });
}

long CSlots::IsSecAuthProtected(DWORD hSlot, BOOL* pb) {
  return GuardedTraced("CSlots::IsSecAuthProtected", [&]() -> long {
    if (!pb) return CSlotsDefs::ERR_INVALID_PARAMETER;
    std::shared_ptr<CSlot> slot = vexa::kernel::FindSlot(hSlot);
    if (!slot) return CSlotsDefs::ERR_NO_SLOT_FOUND;
    SlotHold s(slot->Lock());  // slot lock: the token's flags
    CToken* t = slot->OpenedToken();
    if (t == nullptr) return CSlotsDefs::ERR_NO_TOKEN;
    *pb = t->SecAuthRef() != 0 ? TRUE : FALSE;
    return 0;
  });
}

long CSlots::IsSameATR(DWORD hSlot, const WCHAR* pATR, long lLen) {
  // The result is the answer (1 or 0), not a status: a failure reads as "not the same".
  return vexa::kernel::GuardedAs<long>("CSlots::IsSameATR", 0, 0, [&]() -> long {
    Trace(1, "IN  -> CSlots::IsSameATR\n");
    long same = 0;
    auto atr = vexa::WideToBytes(pATR, lLen);
    std::shared_ptr<CSlot> slot = vexa::kernel::FindSlot(hSlot);
    if (atr && !atr->empty() && slot) {
      SlotHold s(slot->Lock());  // slot lock: the token's ATR
      CToken* t = slot->OpenedToken();
      if (t != nullptr) same = t->IsSameATR(*atr);
    }
    Trace(1, "OUT -> CSlots::IsSameATR %ld\n", same);
    return same;
  });
}

long CSlots::IsPinPadOn(BOOL* pbOn) {
  return vexa::kernel::GuardedAs<long>("CSlots::IsPinPadOn", 0, 0, [&]() -> long {
    Trace(1, "IN  -> CSlots::IsPinPadOn\n");
    std::shared_ptr<CSlot> slot = vexa::kernel::FindSlot(m_hSlot);
    if (!slot || !pbOn) {
      Trace(1, "OUT -> CSlots::IsPinPadOn - no slot\n");
      return 0;
    }
    static constexpr char kPinPadReader[] = "OMNIKEY CardMan 3821";
    const bool pinPadReader = slot->SlotName().compare(0, sizeof kPinPadReader - 1, kPinPadReader) == 0;
    *pbOn = pinPadReader && CCardSession::isPinPadEnabled() ? TRUE : FALSE;
    Trace(1, "OUT -> CSlots::IsPinPadOn\n");
    return 1;
  });
}

long CSlots::IsFingerEnabled(BOOL* pbOn) {
  return GuardedTraced("CSlots::IsFingerEnabled", [&]() -> long {
    if (!pbOn) return CSlotsDefs::ERR_INVALID_PARAMETER;
    *pbOn = FALSE;
    std::shared_ptr<CSlot> slot = vexa::kernel::FindSlot(m_hSlot);
    if (!slot) return 0;
    SlotHold s(slot->Lock());  // slot lock: the token's capability
    CToken* t = slot->OpenedToken();
    if (t != nullptr) *pbOn = t->MocEnabled() ? TRUE : FALSE;
    return 0;
  });
}

long CSlots::PollSlotEvent(long* plIndex, DWORD ms) {
  return GuardedTraced("CSlots::PollSlotEvent", [&]() -> long {
    if (!plIndex) return CSlotsDefs::ERR_INVALID_PARAMETER;
    *plIndex = 0;
    return vexa::kernel::WaitSlotEvent(plIndex, false, ms);
  });
}

long CSlots::get_SlotEvent(long* plIndex, BOOL bBlocking) {
  return GuardedTraced("CSlots::get_SlotEvent", [&]() -> long {
    if (!plIndex) return CSlotsDefs::ERR_INVALID_PARAMETER;
    *plIndex = 0;
    return vexa::kernel::WaitSlotEvent(plIndex, bBlocking != FALSE);
  });
}
