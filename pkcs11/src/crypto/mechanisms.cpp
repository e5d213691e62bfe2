// The mechanisms the module offers (C_GetMechanismList, C_GetMechanismInfo),
// the checks of a caller's mechanism, the session's operation records and the
// card's private-key operation.
#include <cstring>

#include "../login.h"
#include "../objects/kernel_io.h"
#include "../objects/store.h"
#include "operation.h"
#include "vexa/platform/export.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"

namespace vexa::p11 {
namespace {

using vexa::crypto::Hash;

// RSA keys the cards hold: 512 to 2048 bits.
constexpr CK_ULONG kRsaMin = 512, kRsaMax = 2048;

// One row of the mechanism table. It is read by FindEntry, Offered, C_GetMechanismList and
// C_GetMechanismInfo.
struct MechanismEntry {
  CK_MECHANISM_TYPE type;
  CK_FLAGS flags;
  bool rsa;                         // RSA key sizes reported (digests report 0/0)
  CK_ULONG minKey = 0, maxKey = 0;  // the sizes of other keys
};

constexpr CK_FLAGS kHwSignVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;

// In the order C_GetMechanismList gives them.
constexpr MechanismEntry kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_HW | CKF_GENERATE_KEY_PAIR, true},
    {CKM_RSA_PKCS, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY | CKF_VERIFY_RECOVER, true},
    {CKM_RSA_X_509, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY | CKF_VERIFY_RECOVER, true},
    {CKM_RSA_PKCS_OAEP, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT, true},
    {CKM_RSA_PKCS_PSS, kHwSignVerify, true},
    {CKM_SHA1_RSA_PKCS, kHwSignVerify, true},
    {CKM_SHA224_RSA_PKCS, kHwSignVerify, true},
    {CKM_SHA256_RSA_PKCS, kHwSignVerify, true},
    {CKM_SHA384_RSA_PKCS, kHwSignVerify, true},
    {CKM_SHA512_RSA_PKCS, kHwSignVerify, true},
    {CKM_SHA1_RSA_PKCS_PSS, kHwSignVerify, true},
    {CKM_SHA224_RSA_PKCS_PSS, kHwSignVerify, true},
    {CKM_SHA256_RSA_PKCS_PSS, kHwSignVerify, true},
    {CKM_SHA384_RSA_PKCS_PSS, kHwSignVerify, true},
    {CKM_SHA512_RSA_PKCS_PSS, kHwSignVerify, true},
    {CKM_DES3_KEY_GEN, CKF_HW | CKF_GENERATE, false, 24, 24},
    {CKM_MD5, CKF_DIGEST, false},
    {CKM_SHA_1, CKF_DIGEST, false},
    {CKM_SHA224, CKF_DIGEST, false},
    {CKM_SHA256, CKF_DIGEST, false},
    {CKM_SHA384, CKF_DIGEST, false},
    {CKM_SHA512, CKF_DIGEST, false},
};

// Linear search of the table. Returns nullptr for any mechanism not listed.
const MechanismEntry* FindEntry(CK_MECHANISM_TYPE t) {
  for (const MechanismEntry& e : kMechanisms)
    if (e.type == t) return &e;
  return nullptr;
}

// Maps plain digests and hash-and-sign mechanisms to their hash. Bare RSA mechanisms, OAEP, 3DES
// and unknown types give nullopt.
std::optional<Hash> DigestOf(CK_MECHANISM_TYPE t) {
  switch (t) {
    case CKM_MD5:
      return Hash::kMd5;
    case CKM_SHA_1:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS_PSS:
      return Hash::kSha1;
    case CKM_SHA224:
    case CKM_SHA224_RSA_PKCS:
    case CKM_SHA224_RSA_PKCS_PSS:
      return Hash::kSha224;
    case CKM_SHA256:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS_PSS:
      return Hash::kSha256;
    case CKM_SHA384:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS_PSS:
      return Hash::kSha384;
    case CKM_SHA512:
    case CKM_SHA512_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS_PSS:
      return Hash::kSha512;
    default:
      return std::nullopt;
  }
}

// Only the MGF1 variants with SHA-1 or the SHA-2 family are known. Any other generator gives
// nullopt.
std::optional<Hash> MgfOf(CK_RSA_PKCS_MGF_TYPE g) {
  switch (g) {
    case CKG_MGF1_SHA1:
      return Hash::kSha1;
    case CKG_MGF1_SHA224:
      return Hash::kSha224;
    case CKG_MGF1_SHA256:
      return Hash::kSha256;
    case CKG_MGF1_SHA384:
      return Hash::kSha384;
    case CKG_MGF1_SHA512:
      return Hash::kSha512;
    default:
      return std::nullopt;
  }
}

bool IsPss(CK_MECHANISM_TYPE t) {
  return t == CKM_RSA_PKCS_PSS || t == CKM_SHA1_RSA_PKCS_PSS || t == CKM_SHA224_RSA_PKCS_PSS ||
         t == CKM_SHA256_RSA_PKCS_PSS || t == CKM_SHA384_RSA_PKCS_PSS || t == CKM_SHA512_RSA_PKCS_PSS;
}

// A mechanism is offered for a purpose only if it is in the table and its flags hold that
// purpose's bit. Unknown types give false.
bool Offered(CK_MECHANISM_TYPE t, Purpose p) {
  const MechanismEntry* e = FindEntry(t);
  if (e == nullptr) return false;
  switch (p) {
    case Purpose::kSign:
      return (e->flags & CKF_SIGN) != 0;
    case Purpose::kVerify:
      return (e->flags & CKF_VERIFY) != 0;
    case Purpose::kDecrypt:
      return (e->flags & CKF_DECRYPT) != 0;
    case Purpose::kEncrypt:
      return (e->flags & CKF_ENCRYPT) != 0;
    case Purpose::kDigest:
      return (e->flags & CKF_DIGEST) != 0;
    case Purpose::kVerifyRecover:
      return (e->flags & CKF_VERIFY_RECOVER) != 0;
  }
  return false;
}

// A listed slot holding a token.
CK_RV CheckSlotToken(Call& c, CK_SLOT_ID id) {
  SlotRecord* r = c.module.FindSlot(id);
  if (r == nullptr) return CKR_SLOT_ID_INVALID;
  CSlots& s = c.kernel->slots;
  DWORD h = r->kernelHandle;
  BOOL same = FALSE;
  BOOL present = FALSE;
  // Any kernel failure, or a slot with no token, reports CKR_TOKEN_NOT_PRESENT.
  if (s.IsSameToken(&h, &same) != 0 || s.put_SlotHandle(h) != 0 || s.IsTokenPresent(&present) != 0 || !present)
    return CKR_TOKEN_NOT_PRESENT;
  return CKR_OK;
}

}  // namespace

CK_RV CheckMechanism(const CK_MECHANISM& m, Purpose p, Mechanism& out) {
  if (!Offered(m.mechanism, p)) return CKR_MECHANISM_INVALID;
  // Reset first so no field from an earlier check stays in out.
  out = Mechanism{};
  out.type = m.mechanism;
  out.hash = DigestOf(m.mechanism);
  if (IsPss(m.mechanism)) {
    // PSS needs a parameter of exactly the size of CK_RSA_PKCS_PSS_PARAMS.
    if (m.pParameter == nullptr || m.ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
      return CKR_MECHANISM_PARAM_INVALID;
    CK_RSA_PKCS_PSS_PARAMS params;
    std::memcpy(&params, m.pParameter, sizeof params);
    const std::optional<Hash> h = DigestOf(params.hashAlg);
    const std::optional<Hash> g = MgfOf(params.mgf);
    // The PSS hash and MGF must be known, MD5 is refused, and a mechanism that names its own hash
    // must match. For example, CKM_SHA256_RSA_PKCS_PSS with hashAlg CKM_SHA_1 is invalid.
    if (!h || *h == Hash::kMd5 || !g || (out.hash && *out.hash != *h)) return CKR_MECHANISM_PARAM_INVALID;
    // DigestOf also accepts hash-and-sign types such as CKM_SHA256_RSA_PKCS. This line keeps
    // hashAlg to plain digests.
    if (params.hashAlg != CKM_SHA_1 && params.hashAlg != CKM_SHA224 && params.hashAlg != CKM_SHA256 &&
        params.hashAlg != CKM_SHA384 && params.hashAlg != CKM_SHA512)
      return CKR_MECHANISM_PARAM_INVALID;
    // Salt lengths above 1024 bytes are refused.
    if (params.sLen > 1024) return CKR_MECHANISM_PARAM_INVALID;
    out.pss = true;
    // For bare CKM_RSA_PKCS_PSS, the hash comes only from the parameter.
    out.hash = h;
    out.mgf = *g;
    out.saltLen = params.sLen;
    return CKR_OK;
  }
  if (m.mechanism == CKM_RSA_PKCS_OAEP) {
    if (m.pParameter == nullptr || m.ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS))
      return CKR_MECHANISM_PARAM_INVALID;
    CK_RSA_PKCS_OAEP_PARAMS params;
    std::memcpy(&params, m.pParameter, sizeof params);
    // The OAEP hash must be a plain SHA digest; MD5 and hash-and-sign types give nullopt.
    const std::optional<Hash> h = params.hashAlg == CKM_SHA_1 || params.hashAlg == CKM_SHA256 ||
                                          params.hashAlg == CKM_SHA224 || params.hashAlg == CKM_SHA384 ||
                                          params.hashAlg == CKM_SHA512
                                      ? DigestOf(params.hashAlg)
                                      : std::nullopt;
    const std::optional<Hash> g = MgfOf(params.mgf);
    // The mask is generated with the label's hash.
    if (!h || !g || *g != *h) return CKR_MECHANISM_PARAM_INVALID;
    // A source of 0 is accepted beside CKZ_DATA_SPECIFIED.
    if (params.source != 0 && params.source != CKZ_DATA_SPECIFIED) return CKR_MECHANISM_PARAM_INVALID;
    // With a length of 0, pSourceData is ignored and the label stays empty. A label must be at
    // most 65536 bytes and non-null.
    if (params.ulSourceDataLen > 0) {
      if (params.source != CKZ_DATA_SPECIFIED || params.pSourceData == nullptr || params.ulSourceDataLen > 65536)
        return CKR_MECHANISM_PARAM_INVALID;
      const auto* label = static_cast<const std::uint8_t*>(params.pSourceData);
      out.label.assign(label, label + params.ulSourceDataLen);
    }
    out.hash = h;
    out.mgf = *g;
    return CKR_OK;
  }
  // All other mechanisms take no parameter.
  if (m.pParameter != nullptr || m.ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  return CKR_OK;
}

// A session that never started an operation has no container, so the answer is null.
Operation* ActiveOp(SessionRecord& s, OpKind k) {
  if (!s.crypto) return nullptr;
  return s.crypto->Of(k).get();
}

// Creates the container on first use. Any earlier operation of the same kind is replaced.
void StartOp(SessionRecord& s, OpKind k, std::unique_ptr<Operation> op) {
  if (!s.crypto) s.crypto = std::make_shared<CryptoOperations>();
  s.crypto->Of(k) = std::move(op);
}

void EndOp(SessionRecord& s, OpKind k) {
  if (s.crypto) s.crypto->Of(k).reset();
}

// Follows the PKCS#11 size query: a null out only sets *len. len must not be null. For example, a
// 256-byte result with *len 128 gives CKR_BUFFER_TOO_SMALL and *len 256, with nothing copied.
CK_RV GiveOutput(std::span<const std::uint8_t> result, CK_BYTE_PTR out, CK_ULONG_PTR len, bool& query) {
  query = false;
  const CK_ULONG need = static_cast<CK_ULONG>(result.size());
  if (out == nullptr) {
    *len = need;
    query = true;
    return CKR_OK;
  }
  if (*len < need) {
    *len = need;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (need > 0) std::memcpy(out, result.data(), need);
  *len = need;
  return CKR_OK;
}

// A handle from another slot, or a private key without the user logged in, looks the same as an
// unknown handle.
obj::CCardObject* FindKey(const SessionUse& use, CK_OBJECT_HANDLE h) {
  obj::CCardObject* rec = obj::FindObject(h);
  if (rec == nullptr || rec->slotIndex != use.slot->index) return nullptr;
  if (rec->IsPrivate() && use.slot->login != LoginState::kUser) return nullptr;
  return rec;
}

CK_RV CardKeyOperation(Call& call, const SessionUse& use, const obj::CCardObject& rec, DWORD flags,
                       std::span<const std::uint8_t> in, std::size_t keyBytes, SecureBytes& out, bool unlocked) {
  // Records not tied to a card key, such as a session public key with -1, cannot use the card.
  if (rec.kernelHandle < 0) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  const DWORD h = static_cast<DWORD>(rec.kernelHandle);
  CPrivateObjs& keys = call.kernel->privObjs;
  if (keys.put_hHandle(h) != 0) return CKR_KEY_HANDLE_INVALID;
  // A key guarded by a second PIN asks for it unless the caller says it is already unlocked. An
  // empty label is CKR_GENERAL_ERROR.
  if (rec.Flag(CKA_SECONDARY_AUTH) && !unlocked) {
    const std::string text = obj::SecondPinLabel(keys, use.slot->boundHandle);
    const CK_RV rv = text.empty() ? CKR_GENERAL_ERROR : Make_Secondary_Auth(call, use, text.c_str());
    if (rv != CKR_OK) return rv;
    // Binds the key again after the PIN step, before UseKey.
    keys.put_hHandle(h);
  }
  // Each input byte becomes one WCHAR in a buffer wiped when freed.
  std::vector<WCHAR, WipingAllocator<WCHAR>> wide(in.begin(), in.end());
  long outLen = 0;
  BSTR result = nullptr;
  const long rc = keys.UseKey(flags, wide.data(), static_cast<long>(wide.size()), &outLen, &result);
  UniqueBstr owned(result);
  if (rc != 0) {
    Trace(1, "the card's key operation failed %ld\n", rc);
    return MapPinResult(rc, CKR_DEVICE_ERROR);
  }
  auto bytes = WideToSecureBytes(owned.get(), owned ? static_cast<long>(SysStringLen(owned.get())) : 0);
  // A result longer than the key size counts as a device error.
  if (!bytes || bytes->size() > keyBytes) return CKR_DEVICE_ERROR;
  // Pads on the left to the key size. For example, a 255-byte result for a 256-byte key gets one
  // zero byte in front.
  out.assign(keyBytes - bytes->size(), 0);
  out.insert(out.end(), bytes->begin(), bytes->end());
  return CKR_OK;
}

CK_RV ContextSpecificLogin(Call& call, const SessionUse& use, std::span<const BYTE> pin) {
  // The sign operation is looked at first, then the decrypt operation.
  Operation* op = ActiveOp(*use.session, OpKind::kSign);
  if (op == nullptr) op = ActiveOp(*use.session, OpKind::kDecrypt);
  if (op == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  obj::CCardObject* rec = FindKey(use, op->key);
  // Only a key on the card guarded by a second PIN can take this login.
  if (rec == nullptr || !rec->Flag(CKA_SECONDARY_AUTH) || rec->kernelHandle < 0) return CKR_OPERATION_NOT_INITIALIZED;
  if (use.slot->login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
  if (pin.empty()) return CKR_ARGUMENTS_BAD;
  CPrivateObjs& keys = call.kernel->privObjs;
  if (keys.put_hHandle(static_cast<DWORD>(rec->kernelHandle)) != 0) return CKR_KEY_HANDLE_INVALID;
  const std::string label = obj::SecondPinLabel(keys, use.slot->boundHandle);
  CSecurityObjs so;
  // The PIN object is found by the key's second-PIN label.
  if (label.empty() || !FindPinObject(call, so, use.slot->boundHandle, label.c_str())) return CKR_GENERAL_ERROR;
  UniqueBstr text(BytesToBstr(pin));
  if (!text) return CKR_HOST_MEMORY;
  const CK_RV rv = MapPinResult(so.Verify(text.get()), CKR_DEVICE_ERROR);
  // Marks the active operation as logged in only when the card accepted the PIN.
  if (rv == CKR_OK) op->contextLogin = true;
  return rv;
}

}  // namespace vexa::p11

using vexa::p11::Call;
using vexa::p11::Framed;

extern "C" {

VEXA_API CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  return Framed("C_GetMechanismList", [&](Call& c) -> CK_RV {
    // The count pointer is checked before the slot. The table has 22 entries.
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    if (const CK_RV rv = vexa::p11::CheckSlotToken(c, slotID); rv != CKR_OK) return rv;
    constexpr CK_ULONG n = sizeof vexa::p11::kMechanisms / sizeof vexa::p11::kMechanisms[0];
    if (pMechanismList == nullptr) {
      *pulCount = n;
      return CKR_OK;
    }
    // For example, a buffer of 10 gives CKR_BUFFER_TOO_SMALL with *pulCount set to 22, and nothing
    // written.
    if (*pulCount < n) {
      *pulCount = n;
      return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < n; ++i) pMechanismList[i] = vexa::p11::kMechanisms[i].type;
    *pulCount = n;
    return CKR_OK;
  });
}

VEXA_API CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  return Framed("C_GetMechanismInfo", [&](Call& c) -> CK_RV {
    if (const CK_RV rv = vexa::p11::CheckSlotToken(c, slotID); rv != CKR_OK) return rv;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    const vexa::p11::MechanismEntry* e = vexa::p11::FindEntry(type);
    if (e == nullptr) return CKR_MECHANISM_INVALID;
    pInfo->flags = e->flags;
    // RSA rows report 512 to 2048 bits, the 3DES row 24 to 24, and digests 0 to 0.
    pInfo->ulMinKeySize = e->rsa ? vexa::p11::kRsaMin : e->minKey;
    pInfo->ulMaxKeySize = e->rsa ? vexa::p11::kRsaMax : e->maxKey;
    return CKR_OK;
  });
}

}  // extern "C"
