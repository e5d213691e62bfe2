// CPrivateObjs: the private key interface.
#include <chrono>

#include "kernel_guard.h"
#include "keys/key_generation.h"
#include "keys/key_material.h"
#include "keys/key_ops.h"
#include "keys/private_obj.h"
#include "objects/collection.h"
#include "objects/iface_util.h"
#include "vexa/kernel/privobjs.h"
#include "vexa/platform/trace.h"

using vexa::kernel::GuardedTraced;
using vexa::kernel::Hold;
using vexa::kernel::PlainLock;
using vexa::kernel::RecursiveLock;
using namespace vexa::kernel::keys;
namespace ko = vexa::kernel::objects;

namespace {

constexpr DWORD kKeyCriteria = CObjsFind::FIND_BY_AID | CObjsFind::FIND_BY_ID | CObjsFind::FIND_BY_SLOT |
                               CObjsFind::FIND_BY_TYPE | CObjsFind::FIND_BY_USAGE | CObjsFind::FIND_BY_LABEL;
constexpr auto kEndWait = std::chrono::milliseconds(2000);

// The current key, or ERR_NO_OBJ_FOUND.
long Current(DWORD h, PrivPtr& out) {
  if (h == 0) return CObjDefs::ERR_NO_OBJ_FOUND;
  out = FindPrivObj(h);
  return out ? 0 : CObjDefs::ERR_NO_OBJ_FOUND;
}

// Runs f(key, backend) on the current key with its mutex held for the call.
template <class F>
long OnKey(DWORD h, F&& f) {
  PrivPtr o;
  if (const long r = Current(h, o)) return r;
  auto b = GetKeyBackend();
  if (!b) return CObjDefs::ERR_NO_SLOT_FOUND;
  Hold<RecursiveLock> lk(o->m_lock);  // the key, for the call
  return f(*o, *b);
}

// Reads a field of the current key under its field lock.
template <class V, class G>
long ReadKey(DWORD h, V* out, G get) {
  if (out == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
  PrivPtr o;
  if (const long r = Current(h, o)) return r;
  Hold<PlainLock> f(o->m_fields);  // the key's fields, read
  *out = get(*o);
  return 0;
}

long GiveOut(const Bytes& v, long* plLen, BSTR* pbs) {
  if (plLen == nullptr || pbs == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
  if (const long r = ko::GiveBytes(v, pbs)) return r;
  *plLen = static_cast<long>(v.size());
  return 0;
}

// The slot rule of a creation (the interface's slot when set).
long CreationSlot(KeyBackend& b, DWORD interfaceSlot, DWORD hSlot, DWORD& slot) {
  if (interfaceSlot != 0 && hSlot != 0 && hSlot != interfaceSlot) return CObjDefs::ERR_INVALID_CRITERIA;
  slot = interfaceSlot != 0 ? interfaceSlot : hSlot;
  if (slot == 0) return CObjDefs::ERR_NO_SLOT_FOUND;
  return b.CheckSlot(slot) == 0 ? 0 : CObjDefs::ERR_NO_SLOT_FOUND;
}

// Creation with an import: a new key, the import under its mutex, then the
// collection. Any failure is ERR_GENERATE and leaves no key.
template <class F>
long CreateAndImport(DWORD& interfaceSlot, DWORD hSlot, BYTE usage, DWORD bits, DWORD* phObj, F&& import) {
  if (phObj == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
  auto b = GetKeyBackend();
  if (!b) return CObjDefs::ERR_NO_SLOT_FOUND;
  DWORD slot = 0;
  if (const long r = CreationSlot(*b, interfaceSlot, hSlot, slot)) return r;
  interfaceSlot = slot;
  PrivPtr o;
  if (NewKey(*b, slot, usage, bits, false, o) != 0) return CObjDefs::ERR_GENERATE;
  {
    Hold<RecursiveLock> lk(o->m_lock);  // the new key, for its import
    if (const long r = import(*o, *b); r != 0) {
      Trace(4, "\timport failed %d\n", static_cast<int>(r));
      return CObjDefs::ERR_GENERATE;
    }
  }
  if (AddPrivObj(o) != 0) return CObjDefs::ERR_GENERATE;
  *phObj = o->Handle();
  return 0;
}

long TakeAll(std::initializer_list<std::tuple<const WCHAR*, long, vexa::SecureBytes*>> in) {
  for (const auto& [p, n, out] : in)
    if (const long r = ko::TakeSecureBytes(p, n, *out)) return r;
  return 0;
}

}  // namespace

CPrivateObjs::CPrivateObjs() = default;

CPrivateObjs::~CPrivateObjs() {
  // A background generation started here ends before the interface goes.
  try {
    JoinJob(m_pGeneration);
  } catch (...) {  // nothing may leave a destructor
  }
}

// ---- client-side members ----

long CPrivateObjs::put_AID(const WCHAR* pAID, long lLen) {
  return GuardedTraced("CPrivateObjs::put_AID", [&]() -> long { return ko::TakeLabel(pAID, lLen, m_pbsAID); });
}
long CPrivateObjs::get_AID(long* plLen, BSTR* pbsAID) {
  return GuardedTraced("CPrivateObjs::get_AID", [&]() -> long { return GiveOut(m_pbsAID, plLen, pbsAID); });
}
long CPrivateObjs::put_SlotHandle(DWORD hSlot) {
  return GuardedTraced("CPrivateObjs::put_SlotHandle", [&]() -> long {
    m_hSlot = hSlot;
    return 0;
  });
}
long CPrivateObjs::get_SlotHandle(DWORD* phSlot) {
  return GuardedTraced("CPrivateObjs::get_SlotHandle", [&]() -> long { return ko::CopyOut(m_hSlot, phSlot); });
}
long CPrivateObjs::put_hHandle(DWORD hObj) {
  return GuardedTraced("CPrivateObjs::put_hHandle", [&]() -> long {
    m_hHandle = hObj;
    return 0;
  });
}
long CPrivateObjs::get_hHandle(DWORD* phObj) {
  return GuardedTraced("CPrivateObjs::get_hHandle", [&]() -> long { return ko::CopyOut(m_hHandle, phObj); });
}
long CPrivateObjs::put_FindCriteria(DWORD dwCriteria) {
  return GuardedTraced("CPrivateObjs::put_FindCriteria",
                       [&]() -> long { return ko::StoreCriteria(m_tFindCriteria, dwCriteria); });
}
long CPrivateObjs::get_FindCriteria(DWORD* pdwCriteria) {
  return GuardedTraced("CPrivateObjs::get_FindCriteria",
                       [&]() -> long { return ko::CopyOut(m_tFindCriteria, pdwCriteria); });
}
long CPrivateObjs::put_State(DWORD dwState) {
  return GuardedTraced("CPrivateObjs::put_State", [&]() -> long {
    m_dwState = dwState;
    return 0;
  });
}
long CPrivateObjs::put_Usage(BYTE bUsage) {
  return GuardedTraced("CPrivateObjs::put_Usage", [&]() -> long {
    m_bUsage = bUsage;
    return 0;
  });
}
long CPrivateObjs::put_Type(DWORD dwType) {
  return GuardedTraced("CPrivateObjs::put_Type", [&]() -> long {
    m_dwType = dwType;
    return 0;
  });
}
long CPrivateObjs::put_Size(long lSize) {
  return GuardedTraced("CPrivateObjs::put_Size", [&]() -> long {
    m_lSize = lSize;
    return 0;
  });
}
long CPrivateObjs::put_Label(const WCHAR* pLabel, long lLen) {
  return GuardedTraced("CPrivateObjs::put_Label", [&]() -> long {
    if (const long r = ko::TakeLabel(pLabel, lLen, m_pbsLabel)) return r;
    m_tExtraCriteria = m_pbsLabel.empty() ? 0 : static_cast<DWORD>(CObjsFind::FIND_BY_LABEL);
    return 0;
  });
}

// ---- find ----

long CPrivateObjs::Find(long* plIndex, DWORD* phObj) {
  return GuardedTraced("CPrivateObjs::Find", [&]() -> long {
    if (plIndex == nullptr || phObj == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    const DWORD criteria = (m_tFindCriteria & CObjsFind::FIND_BY_ID) ? m_tFindCriteria
                                                                      : (m_tFindCriteria | m_tExtraCriteria);
    if (criteria == 0 || (criteria & ~kKeyCriteria) != 0) return CObjDefs::ERR_INVALID_CRITERIA;
    // The object layer's engine checks and compares the common criteria; key
    // type and usage are the key's own members, compared here.
    const DWORD own = CObjsFind::FIND_BY_TYPE | CObjsFind::FIND_BY_USAGE;
    const bool byId = (criteria & CObjsFind::FIND_BY_ID) != 0;
    const DWORD byType = byId ? 0 : criteria & CObjsFind::FIND_BY_TYPE;
    const DWORD byUsage = byId ? 0 : criteria & CObjsFind::FIND_BY_USAGE;
    if (byType && m_dwType == 0) return CObjDefs::ERR_INVALID_CRITERIA;
    ko::FindQuery q;
    q.criteria = byId ? criteria : criteria & ~own;
    q.allowed = kKeyCriteria & ~own;
    q.onlyType = ko::TYPE_PRIVATE_KEY;
    q.hSlot = m_hSlot;
    q.hHandle = m_hHandle;
    q.aid = &m_pbsAID;
    q.label = &m_pbsLabel;
    if (q.criteria != 0) {
      if (const long r = ko::CheckQuery(q)) return r;
    }
    const long r = ko::FindNext(PrivObjs(), plIndex, phObj, [&](DWORD h, const CPrivateObj& o) {
      if (q.criteria != 0 && !ko::Matches(h, o, q)) return false;
      if (byType || byUsage) {
        Hold<PlainLock> f(o.m_fields);  // guards the key type and usage compared
        if (byType && DWORD{o.m_bKeyType} != m_dwType) return false;
        if (byUsage && o.m_bUsage != m_bUsage) return false;
      }
      return true;
    });
    if (r == 0) m_hHandle = *phObj;
    return r;
  });
}

long CPrivateObjs::IsValidHandle(DWORD hObj) {
  return GuardedTraced("CPrivateObjs::IsValidHandle", [&]() -> long {
    return FindPrivObj(hObj) ? 0 : CObjDefs::ERR_NO_OBJ_FOUND;
  });
}

// ---- generation ----

long CPrivateObjs::GenerateEx(DWORD hSlot, BYTE bUsage, DWORD dwModulusBits, BOOL bSecAuth, DWORD* phObj) {
  return GuardedTraced("CPrivateObjs::GenerateEx", [&]() -> long {
    if (phObj == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    auto b = GetKeyBackend();
    DWORD slot = 0;
    if (const long r = CreationSlot(*b, m_hSlot, hSlot, slot)) return r;
    m_hSlot = slot;
    PrivPtr o;
    if (const long r = NewKey(*b, slot, bUsage, dwModulusBits, bSecAuth != FALSE, o)) {
      return r == CObjDefs::ERR_INVALID_PARAMETER || r == CObjDefs::ERR_NO_SLOT_FOUND ? r : static_cast<long>(CObjDefs::ERR_GENERATE);
    }
    {
      Hold<RecursiveLock> lk(o->m_lock);  // the new key, for its generation
      if (const long r = GenerateKeyPair(*b, *o, {}); r != 0) {
        Trace(4, "\tgeneration failed %d\n", static_cast<int>(r));
        return CObjDefs::ERR_GENERATE;
      }
    }
    if (AddPrivObj(o) != 0) return CObjDefs::ERR_GENERATE;
    m_hHandle = o->Handle();
    *phObj = m_hHandle;
    return 0;
  });
}

long CPrivateObjs::Generate(BYTE bUsage) {
  return GuardedTraced("CPrivateObjs::Generate", [&]() -> long {
    return OnKey(m_hHandle, [&](CPrivateObj& o, KeyBackend& b) { return RegenerateKeyPair(b, o, bUsage, {}); });
  });
}

long CPrivateObjs::StartGeneration(bool newKey, DWORD hSlot, BYTE bUsage, const WCHAR* pExponent, long lExpLen,
                                   DWORD dwModulusBits, BOOL bSecAuth) {
  if (m_pGeneration) {
    if (!JobDone(*m_pGeneration)) return CObjDefs::ERR_BUSY;
    JoinJob(m_pGeneration);  // the last one ended without its end call
    m_pGeneration.reset();
  }
  Bytes exponent;
  if (const long r = ko::TakeBytes(pExponent, lExpLen, exponent)) return r;
  auto b = GetKeyBackend();
  PrivPtr o;
  if (newKey) {
    DWORD slot = 0;
    if (const long r = CreationSlot(*b, m_hSlot, hSlot, slot)) return r;
    m_hSlot = slot;
    if (const long r = NewKey(*b, slot, bUsage, dwModulusBits, bSecAuth != FALSE, o))
      return r == CObjDefs::ERR_INVALID_PARAMETER || r == CObjDefs::ERR_NO_SLOT_FOUND ? r : static_cast<long>(CObjDefs::ERR_GENERATE);
    if (AddPrivObj(o) != 0) return CObjDefs::ERR_GENERATE;
  } else if (const long r = Current(m_hHandle, o)) {
    return r;
  }
  auto job = std::make_shared<GenerationJob>();
  job->handle = o->Handle();
  // The thread owns a share of the key and of the backend for its whole run.
  auto work = [o, b, exponent, newKey, bUsage]() -> long {
    Hold<RecursiveLock> lk(o->m_lock);  // the key, for the whole generation
    long r = 0;
    try {
      r = newKey ? GenerateKeyPair(*b, *o, exponent) : RegenerateKeyPair(*b, *o, bUsage, exponent);
    } catch (...) {
      if (newKey) (void)RemovePrivObj(o->Handle());  // a failed creation leaves no key behind
      throw;
    }
    if (r == CObjDefs::ERR_NO_SLOT_FOUND && newKey) {
      Trace(4, "OUT -> ThreadGenerate - ANOMALOUS\n");
      (void)RemovePrivObj(o->Handle());
      return -2;
    }
    if (r != 0 && newKey) {
      // A failed creation leaves no key behind.
      (void)RemovePrivObj(o->Handle());
      return CObjDefs::ERR_GENERATE;
    }
    return r;
  };
  if (!StartJob(job, std::move(work))) {
    if (newKey) (void)RemovePrivObj(job->handle);
    return CObjDefs::ERR_GENERATE;
  }
  m_hHandle = job->handle;
  m_pGeneration = std::move(job);
  return 0;
}

long CPrivateObjs::EndGeneration(DWORD* phObj) {
  if (!m_pGeneration) return CObjDefs::ERR_STATE;
  if (!WaitJob(*m_pGeneration, kEndWait)) return CObjDefs::ERR_BUSY;
  auto job = std::move(m_pGeneration);
  JoinJob(job);
  const long r = JobResult(*job);
  if (phObj != nullptr) *phObj = job->handle;
  return r;
}

long CPrivateObjs::begin_GenerateEx(DWORD hSlot, BYTE bUsage, const WCHAR* pExponent, long lExpLen,
                                    DWORD dwModulusBits, BOOL bSecAuth) {
  return GuardedTraced("CPrivateObjs::begin_GenerateEx", [&]() -> long {
    return StartGeneration(true, hSlot, bUsage, pExponent, lExpLen, dwModulusBits, bSecAuth);
  });
}

long CPrivateObjs::end_GenerateEx(long, DWORD* phObj) {
  return GuardedTraced("CPrivateObjs::end_GenerateEx", [&]() -> long {
    if (phObj == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    return EndGeneration(phObj);
  });
}

long CPrivateObjs::begin_Generate(long lUsage, const WCHAR* pExponent, long lExpLen) {
  return GuardedTraced("CPrivateObjs::begin_Generate", [&]() -> long {
    return StartGeneration(false, 0, static_cast<BYTE>(lUsage), pExponent, lExpLen, 0, FALSE);
  });
}

long CPrivateObjs::end_Generate(long) {
  return GuardedTraced("CPrivateObjs::end_Generate", [&]() -> long { return EndGeneration(nullptr); });
}

// ---- import ----

long CPrivateObjs::SetPvk(const WCHAR* pModulus, long lModLen, const WCHAR* pPrivExp, long lPrivLen,
                          const WCHAR* pPubExp, long lPubLen) {
  return GuardedTraced("CPrivateObjs::SetPvk", [&]() -> long {
    vexa::SecureBytes n, d, e;
    if (const long r = TakeAll({{pModulus, lModLen, &n}, {pPrivExp, lPrivLen, &d}, {pPubExp, lPubLen, &e}})) return r;
    return OnKey(m_hHandle, [&](CPrivateObj& o, KeyBackend& b) {
      return ImportPrivateKey(b, o, ImportParts{n, d, e, {}});
    });
  });
}

long CPrivateObjs::SetPvkEx(DWORD hSlot, BYTE bUsage, const WCHAR* pModulus, long lModLen, const WCHAR* pPrivExp,
                            long lPrivLen, const WCHAR* pPubExp, long lPubLen, DWORD* phObj) {
  return GuardedTraced("CPrivateObjs::SetPvkEx", [&]() -> long {
    vexa::SecureBytes n, d, e;
    if (const long r = TakeAll({{pModulus, lModLen, &n}, {pPrivExp, lPrivLen, &d}, {pPubExp, lPubLen, &e}})) return r;
    if (WithoutLeadingZeros(n).empty()) return CObjDefs::ERR_INVALID_PARAMETER;
    const DWORD bits = static_cast<DWORD>(WithoutLeadingZeros(n).size() * 8);
    const long r = CreateAndImport(m_hSlot, hSlot, bUsage, bits, phObj, [&](CPrivateObj& o, KeyBackend& b) {
      return ImportPrivateKey(b, o, ImportParts{n, d, e, {}});
    });
    if (r == 0) m_hHandle = *phObj;
    return r;
  });
}

long CPrivateObjs::SetPvkRsa2(const WCHAR* pModulus, long lModLen, const WCHAR* pPubExp, long lPubLen,
                              const WCHAR* pP, long lPLen, const WCHAR* pQ, long lQLen, const WCHAR* pDP,
                              long lDPLen, const WCHAR* pDQ, long lDQLen, const WCHAR* pQInv, long lQInvLen) {
  return GuardedTraced("CPrivateObjs::SetPvkRsa2", [&]() -> long {
    vexa::SecureBytes n, e, p, q, dp, dq, qi;
    if (const long r = TakeAll({{pModulus, lModLen, &n}, {pPubExp, lPubLen, &e}, {pP, lPLen, &p}, {pQ, lQLen, &q},
                                {pDP, lDPLen, &dp}, {pDQ, lDQLen, &dq}, {pQInv, lQInvLen, &qi}}))
      return r;
    return OnKey(m_hHandle, [&](CPrivateObj& o, KeyBackend& b) {
      return ImportPrivateKey(b, o, ImportParts{n, {}, e, {p, q, dp, dq, qi}});
    });
  });
}

long CPrivateObjs::SetPvkExRsa2(DWORD hSlot, BYTE bUsage, const WCHAR* pModulus, long lModLen, const WCHAR* pPubExp,
                                long lPubLen, const WCHAR* pP, long lPLen, const WCHAR* pQ, long lQLen,
                                const WCHAR* pDP, long lDPLen, const WCHAR* pDQ, long lDQLen, const WCHAR* pQInv,
                                long lQInvLen, DWORD* phObj) {
  return GuardedTraced("CPrivateObjs::SetPvkExRsa2", [&]() -> long {
    vexa::SecureBytes n, e, p, q, dp, dq, qi;
    if (const long r = TakeAll({{pModulus, lModLen, &n}, {pPubExp, lPubLen, &e}, {pP, lPLen, &p}, {pQ, lQLen, &q},
                                {pDP, lDPLen, &dp}, {pDQ, lDQLen, &dq}, {pQInv, lQInvLen, &qi}}))
      return r;
    if (WithoutLeadingZeros(n).empty()) return CObjDefs::ERR_INVALID_PARAMETER;
    const DWORD bits = static_cast<DWORD>(WithoutLeadingZeros(n).size() * 8);
    const long r = CreateAndImport(m_hSlot, hSlot, bUsage, bits, phObj, [&](CPrivateObj& o, KeyBackend& b) {
      return ImportPrivateKey(b, o, ImportParts{n, {}, e, {p, q, dp, dq, qi}});
    });
    if (r == 0) m_hHandle = *phObj;
    return r;
  });
}

long CPrivateObjs::SetPbk(const WCHAR* pModulus, long lModLen, const WCHAR* pExponent, long lExpLen, DWORD* phObj) {
  return GuardedTraced("CPrivateObjs::SetPbk", [&]() -> long {
    Bytes n, e;
    if (const long r = ko::TakeBytes(pModulus, lModLen, n)) return r;
    if (const long r = ko::TakeBytes(pExponent, lExpLen, e)) return r;
    if (!m_bOnlyPublic) {
      const long r = OnKey(m_hHandle, [&](CPrivateObj& o, KeyBackend& b) { return ImportPublicKey(b, o, n, e, false); });
      if (r == 0 && phObj != nullptr) *phObj = m_hHandle;
      return r;
    }
    if (phObj == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    auto b = GetKeyBackend();
    DWORD slot = 0;
    if (const long r = CreationSlot(*b, m_hSlot, 0, slot)) return r;
    PrivPtr o;
    if (const long r = NewKey(*b, slot, 3, static_cast<DWORD>(WithoutLeadingZeros(n).size() * 8), false, o)) return r;
    {
      Hold<RecursiveLock> lk(o->m_lock);  // the new key, for its import
      if (const long r = ImportPublicKey(*b, *o, n, e, true)) return r;
    }
    if (AddPrivObj(o) != 0) return CObjDefs::ERR_GENERATE;
    m_hHandle = o->Handle();
    *phObj = m_hHandle;
    m_bOnlyPublic = FALSE;
    return 0;
  });
}

// ---- use ----

long CPrivateObjs::UseKey(DWORD dwFlags, const WCHAR* pIn, long lInLen, long* plOutLen, BSTR* pbsOut) {
  return GuardedTraced("CPrivateObjs::UseKey", [&]() -> long {
    if (plOutLen == nullptr || pbsOut == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    vexa::SecureBytes in, out;
    if (const long r = ko::TakeSecureBytes(pIn, lInLen, in)) return r;
    if (const long r = OnKey(m_hHandle, [&](CPrivateObj& o, KeyBackend& b) {
          return vexa::kernel::keys::UseKey(b, o, dwFlags, in, out);
        }))
      return r;
    if (const long r = ko::GiveBytes(out, pbsOut)) return r;
    *plOutLen = static_cast<long>(out.size());
    return 0;
  });
}

long CPrivateObjs::VerifySecAuthPin(const WCHAR*, long) {
  return GuardedTraced("CPrivateObjs::VerifySecAuthPin", [&]() -> long { return 0; });
}

// ---- the current key ----

long CPrivateObjs::GetPvkModule(long* plLen, BSTR* pbsModulus) {
  return GuardedTraced("CPrivateObjs::GetPvkModule", [&]() -> long {
    if (plLen == nullptr || pbsModulus == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    Bytes v;
    if (const long r = OnKey(m_hHandle, [&](CPrivateObj& o, KeyBackend& b) { return PublicValue(b, o, 0, v); }))
      return r;
    return GiveOut(v, plLen, pbsModulus);
  });
}
long CPrivateObjs::GetPbkModule(long* plLen, BSTR* pbsModulus) {
  return GuardedTraced("CPrivateObjs::GetPbkModule", [&]() -> long {
    if (plLen == nullptr || pbsModulus == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    Bytes v;
    if (const long r = OnKey(m_hHandle, [&](CPrivateObj& o, KeyBackend& b) { return PublicValue(b, o, 1, v); }))
      return r;
    return GiveOut(v, plLen, pbsModulus);
  });
}
long CPrivateObjs::GetPbkExponent(long* plLen, BSTR* pbsExponent) {
  return GuardedTraced("CPrivateObjs::GetPbkExponent", [&]() -> long {
    if (plLen == nullptr || pbsExponent == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    Bytes v;
    if (const long r = OnKey(m_hHandle, [&](CPrivateObj& o, KeyBackend& b) { return PublicValue(b, o, 2, v); }))
      return r;
    return GiveOut(v, plLen, pbsExponent);
  });
}

long CPrivateObjs::get_ModulusBits(DWORD* pdwBits) {
  return GuardedTraced("CPrivateObjs::get_ModulusBits", [&]() -> long {
    return ReadKey(m_hHandle, pdwBits, [](const CPrivateObj& o) NO_THREAD_SAFETY_ANALYSIS { return o.m_dwModulusBits; });
  });
}
long CPrivateObjs::get_Size(long* plSize) {
  return GuardedTraced("CPrivateObjs::get_Size", [&]() -> long {
    return ReadKey(m_hHandle, plSize,
                   [](const CPrivateObj& o) NO_THREAD_SAFETY_ANALYSIS { return KeySize(o.m_dwModulusBits); });
  });
}
long CPrivateObjs::get_Type(DWORD* pdwType) {
  return GuardedTraced("CPrivateObjs::get_Type", [&]() -> long {
    return ReadKey(m_hHandle, pdwType,
                   [](const CPrivateObj& o) NO_THREAD_SAFETY_ANALYSIS { return static_cast<DWORD>(o.m_bKeyType); });
  });
}
long CPrivateObjs::get_Usage(BYTE* pbUsage) {
  return GuardedTraced("CPrivateObjs::get_Usage", [&]() -> long {
    return ReadKey(m_hHandle, pbUsage, [](const CPrivateObj& o) NO_THREAD_SAFETY_ANALYSIS { return o.m_bUsage; });
  });
}
long CPrivateObjs::get_State(DWORD* pdwState) {
  return GuardedTraced("CPrivateObjs::get_State", [&]() -> long {
    return ReadKey(m_hHandle, pdwState, [](const CPrivateObj& o) NO_THREAD_SAFETY_ANALYSIS { return o.m_dwState; });
  });
}
long CPrivateObjs::IsSecAuthProtected(BOOL* pbFlag) {
  return GuardedTraced("CPrivateObjs::IsSecAuthProtected", [&]() -> long {
    return ReadKey(m_hHandle, pbFlag, [](const CPrivateObj& o) NO_THREAD_SAFETY_ANALYSIS {
      return o.m_secAuthLabel ? TRUE : FALSE;
    });
  });
}
long CPrivateObjs::get_SecAuthLabel(long* plLen, BSTR* pbsLabel) {
  return GuardedTraced("CPrivateObjs::get_SecAuthLabel", [&]() -> long {
    if (plLen == nullptr || pbsLabel == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    std::optional<Bytes> label;
    if (const long r = ReadKey(m_hHandle, &label,
                               [](const CPrivateObj& o) NO_THREAD_SAFETY_ANALYSIS { return o.m_secAuthLabel; }))
      return r;
    if (!label) {
      *plLen = 0;
      return 0;
    }
    return GiveOut(*label, plLen, pbsLabel);
  });
}
long CPrivateObjs::get_SecAuthLabelEx(long* plLen, BSTR* pbsLabel) {
  return GuardedTraced("CPrivateObjs::get_SecAuthLabelEx", [&]() -> long {
    if (plLen == nullptr || pbsLabel == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    auto b = GetKeyBackend();
    BYTE ref = 0;
    Bytes label;
    if (const long r = b->WithCard(m_hSlot, [&] { return b->SecAuthPin(m_hSlot, ref, label); })) return r;
    if (ref == 0) return CObjDefs::ERR_NO_OBJ_FOUND;
    return GiveOut(label, plLen, pbsLabel);
  });
}
long CPrivateObjs::IsAutomaticDSI(BYTE bDSI, BOOL* pbFlag) {
  return GuardedTraced("CPrivateObjs::IsAutomaticDSI", [&]() -> long {
    return ReadKey(m_hHandle, pbFlag, [&](const CPrivateObj& o) NO_THREAD_SAFETY_ANALYSIS {
      return o.m_dsiList.count(bDSI) ? TRUE : FALSE;
    });
  });
}
long CPrivateObjs::GetAttribute(const WCHAR* pKey, long lKeyLen, long* plValueLen, BSTR* pbsValue) {
  return GuardedTraced("CPrivateObjs::GetAttribute", [&]() -> long {
    return OnKey(m_hHandle, [&](CPrivateObj& o, KeyBackend&) {
      return ko::GetObjAttribute(o, pKey, lKeyLen, plValueLen, pbsValue);
    });
  });
}
long CPrivateObjs::SetAttribute(const WCHAR* pKey, long lKeyLen, const WCHAR* pValue, long lValueLen) {
  return GuardedTraced("CPrivateObjs::SetAttribute", [&]() -> long {
    return OnKey(m_hHandle, [&](CPrivateObj& o, KeyBackend&) {
      return ko::SetObjAttribute(o, pKey, lKeyLen, pValue, lValueLen);
    });
  });
}
long CPrivateObjs::DelAttribute(const WCHAR* pKey, long lKeyLen) {
  return GuardedTraced("CPrivateObjs::DelAttribute", [&]() -> long {
    return OnKey(m_hHandle, [&](CPrivateObj& o, KeyBackend&) { return ko::DelObjAttribute(o, pKey, lKeyLen); });
  });
}
long CPrivateObjs::FlushAttributes() {
  return GuardedTraced("CPrivateObjs::FlushAttributes", [&]() -> long {
    return OnKey(m_hHandle, [&](CPrivateObj& o, KeyBackend& b) { return FlushKey(b, o); });
  });
}
long CPrivateObjs::Flush() {
  return GuardedTraced("CPrivateObjs::Flush", [&]() -> long {
    return OnKey(m_hHandle, [&](CPrivateObj& o, KeyBackend& b) { return FlushKey(b, o); });
  });
}
long CPrivateObjs::Cache(BOOL bCache) {
  return GuardedTraced("CPrivateObjs::Cache", [&]() -> long {
    return OnKey(m_hHandle, [&](CPrivateObj& o, KeyBackend&) {
      Hold<PlainLock> f(o.m_fields);  // guards cached mode
      o.m_bCached = bCache != FALSE;
      return 0L;
    });
  });
}
long CPrivateObjs::Destroy(long lDestroyType) {
  return GuardedTraced("CPrivateObjs::Destroy", [&]() -> long {
    return OnKey(m_hHandle, [&](CPrivateObj& o, KeyBackend& b) {
      bool removed = false;
      return DestroyKey(b, o, static_cast<DWORD>(lDestroyType), removed);
    });
  });
}
long CPrivateObjs::get_SlotName(long* plLen, BSTR* pbsName) {
  return GuardedTraced("CPrivateObjs::get_SlotName", [&]() -> long {
    if (plLen == nullptr || pbsName == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    PrivPtr o;
    if (const long r = Current(m_hHandle, o)) return r;
    auto b = GetKeyBackend();
    std::string name;
    if (const long r = b->SlotName(o->m_hS, name)) return r;
    if (const long r = ko::GiveText(name, pbsName)) return r;
    *plLen = static_cast<long>(SysStringLen(*pbsName));
    return 0;
  });
}
