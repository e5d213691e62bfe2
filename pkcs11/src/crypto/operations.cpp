// Signing and decryption with the card's keys; encryption, verification,
// verify-recover and digests in software; random numbers from the card.
//
// Signatures: PKCS #1 v1.5 blocks are built by the card over the input the
// module gives (a DigestInfo, or the SHA-1 hash alone for cards that put the
// SHA-1 DigestInfo in front themselves); raw blocks and PSS encodings are built
// here and handed to the card's raw RSA. Decryption asks the card for the raw
// block and removes the padding here, in constant time, with one error.
#include <algorithm>
#include <cstring>

#include "../objects/kernel_io.h"
#include "../objects/store.h"
#include "operation.h"
#include "vexa/platform/export.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"

namespace vexa::p11 {
namespace {

using vexa::crypto::Hash;
using vexa::crypto::PublicPadding;
using vexa::crypto::PublicParams;
using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

constexpr std::uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                        0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

View Data(CK_BYTE_PTR p, CK_ULONG n) { return n == 0 ? View() : View(p, n); }

std::optional<CK_ULONG> KeyType(const obj::CCardObject& rec) { return rec.Ulong(CKA_KEY_TYPE); }

// The modulus of a key record without leading zero bytes.
Bytes ModulusOf(const obj::CCardObject& rec) {
  const obj::Value* v = rec.Get(CKA_MODULUS);
  Bytes m = v ? Bytes(v->begin(), v->end()) : Bytes();
  std::size_t i = 0;
  while (i < m.size() && m[i] == 0) ++i;
  m.erase(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(i));
  return m;
}

bool IsHashedPkcs1(CK_MECHANISM_TYPE t) {
  return t == CKM_SHA1_RSA_PKCS || t == CKM_SHA224_RSA_PKCS || t == CKM_SHA256_RSA_PKCS || t == CKM_SHA384_RSA_PKCS ||
         t == CKM_SHA512_RSA_PKCS;
}
// Mechanisms that hash the data themselves (and so take …Update calls).
bool Hashing(const Mechanism& m) { return IsHashedPkcs1(m.type) || (m.pss && m.type != CKM_RSA_PKCS_PSS); }

// ---- common …Init steps ----

// The session with its card check; for private-key work also the user login.
CK_RV OpenUse(Call& c, CK_SESSION_HANDLE h, SessionUse& use, bool needUser) {
  if (const CK_RV rv = UseSession(c, h, use); rv != CKR_OK) return rv;
  if (needUser && use.slot->login != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

// A private RSA key of the card for an operation allowed by attribute use.
CK_RV PrivateKeyFor(const SessionUse& use, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE allowed, obj::CCardObject*& rec) {
  rec = FindKey(use, h);
  if (rec == nullptr) return CKR_KEY_HANDLE_INVALID;
  if (rec->Class() != CKO_PRIVATE_KEY) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (KeyType(*rec) != CKK_RSA) return CKR_KEY_TYPE_INCONSISTENT;
  if (!rec->Flag(allowed) || rec->kernelHandle < 0) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return CKR_OK;
}

// A public RSA key for an operation of the given use with the operation's
// mechanism, with its values.
CK_RV PublicKeyFor(const SessionUse& use, CK_OBJECT_HANDLE h, obj::KeyUse keyUse, Operation& op) {
  obj::CCardObject* rec = FindKey(use, h);
  if (rec == nullptr) return CKR_KEY_HANDLE_INVALID;
  if (rec->Class() != CKO_PUBLIC_KEY) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (KeyType(*rec) != CKK_RSA) return CKR_KEY_TYPE_INCONSISTENT;
  if (!obj::AllowsMechanism(*rec, keyUse, op.mech.type)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  op.modulus = ModulusOf(*rec);
  const obj::Value* e = rec->Get(CKA_PUBLIC_EXPONENT);
  if (e == nullptr || e->empty() || op.modulus.empty()) return CKR_KEY_HANDLE_INVALID;
  op.exponent.assign(e->begin(), e->end());
  op.modulusBits = vexa::crypto::ModulusBits(op.modulus);
  op.keyBytes = op.modulus.size();
  return CKR_OK;
}

// The key's size from its record, or from the card.
CK_RV KeySize(Call& c, const obj::CCardObject& rec, Operation& op) {
  const Bytes m = ModulusOf(rec);
  std::size_t bits = vexa::crypto::ModulusBits(m);
  if (bits == 0) {
    DWORD cardBits = 0;
    CPrivateObjs& k = c.kernel->privObjs;
    if (k.put_hHandle(static_cast<DWORD>(rec.kernelHandle)) != 0 || k.get_ModulusBits(&cardBits) != 0 || cardBits == 0)
      return CKR_KEY_HANDLE_INVALID;
    bits = cardBits;
  }
  op.modulusBits = bits;
  op.keyBytes = (bits + 7) / 8;
  return CKR_OK;
}

// The operation an …Init may start: the session's slot of kind k must be free.
CK_RV BeginInit(SessionRecord& s, OpKind k, CK_MECHANISM_PTR m, Purpose p, Operation& op) {
  if (ActiveOp(s, k) != nullptr) return CKR_OPERATION_ACTIVE;
  if (m == nullptr) return CKR_ARGUMENTS_BAD;
  if (const CK_RV rv = CheckMechanism(*m, p, op.mech); rv != CKR_OK) return rv;
  if (op.mech.hash && Hashing(op.mech)) op.digest.emplace(*op.mech.hash);
  if (op.mech.type == CKM_SHA_1 || op.mech.type == CKM_MD5 || op.mech.type == CKM_SHA224 ||
      op.mech.type == CKM_SHA256 || op.mech.type == CKM_SHA384 || op.mech.type == CKM_SHA512)
    op.digest.emplace(*op.mech.hash);
  return CKR_OK;
}

// ---- signing ----

// The block input for the card: (flags, input). CKR_DATA_INVALID /
// CKR_DATA_LEN_RANGE for data that do not fit the mechanism and key.
CK_RV SignInput(const Operation& op, View data, bool hashed, DWORD& flags, Bytes& input) {
  const Mechanism& m = op.mech;
  const std::size_t k = op.keyBytes;
  if (m.type == CKM_RSA_PKCS) {
    if (k < 11 || data.size() > k - 11) return CKR_DATA_INVALID;
    input.assign(data.begin(), data.end());
    // A card that adds the SHA-1 DigestInfo itself takes the hash alone.
    if (op.cardDigestInfo && data.size() == sizeof kSha1Prefix + 20 &&
        std::memcmp(data.data(), kSha1Prefix, sizeof kSha1Prefix) == 0)
      input.erase(input.begin(), input.begin() + sizeof kSha1Prefix);
    flags = kCardSign;
    return CKR_OK;
  }
  if (m.type == CKM_RSA_X_509) {
    if (data.size() > k) return CKR_DATA_INVALID;
    input.assign(k - data.size(), 0);
    input.insert(input.end(), data.begin(), data.end());
    flags = kCardRawSign;
    return CKR_OK;
  }
  // Hashing mechanisms: data is the hash value when hashed.
  Bytes hash;
  if (hashed)
    hash.assign(data.begin(), data.end());
  else if (m.type == CKM_RSA_PKCS_PSS) {
    if (data.size() != vexa::crypto::HashLength(*m.hash)) return CKR_DATA_LEN_RANGE;
    hash.assign(data.begin(), data.end());
  } else {
    hash = vexa::crypto::Digest::Of(*m.hash, data);
  }
  if (hash.size() != vexa::crypto::HashLength(*m.hash)) return CKR_FUNCTION_FAILED;
  if (m.pss) {
    auto em = vexa::crypto::EncodePss(hash, *m.hash, m.mgf, m.saltLen, op.modulusBits);
    if (!em) return CKR_MECHANISM_PARAM_INVALID;
    input = std::move(*em);
    flags = kCardRawSign;
    return CKR_OK;
  }
  // A card that adds the SHA-1 DigestInfo takes a SHA-1 hash alone; other
  // hashes go in their whole DigestInfo, which it signs as given.
  input = op.cardDigestInfo && *m.hash == Hash::kSha1 ? hash : vexa::crypto::DigestInfo(*m.hash, hash);
  if (k < 11 || input.size() > k - 11) return CKR_KEY_SIZE_RANGE;
  flags = kCardSign;
  return CKR_OK;
}

// Runs the signature and hands it out with the length-query convention.
// The operation ends unless the call only asked for the length.
CK_RV FinishSign(Call& c, const SessionUse& use, Operation& op, View data, bool hashed, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLen) {
  SessionRecord& s = *use.session;
  DWORD flags = 0;
  Bytes input;
  if (const CK_RV rv = SignInput(op, data, hashed, flags, input); rv != CKR_OK) return rv;
  const Bytes sizeOnly(op.keyBytes);
  bool query = false;
  if (out == nullptr || *outLen < op.keyBytes) return GiveOutput(sizeOnly, out, outLen, query);
  obj::CCardObject* rec = FindKey(use, op.key);
  if (rec == nullptr) return CKR_KEY_HANDLE_INVALID;
  SecureBytes sig;
  const CK_RV rv = CardKeyOperation(c, use, *rec, flags, input, op.keyBytes, sig, op.contextLogin);
  if (rv != CKR_OK) return rv;
  GiveOutput(View(sig.data(), sig.size()), out, outLen, query);
  EndOp(s, OpKind::kSign);
  return CKR_OK;
}

// Ends the operation unless rv keeps it (a length query or a short buffer).
CK_RV EndUnlessKept(SessionRecord& s, OpKind k, CK_RV rv, bool keep) {
  if (!keep && rv != CKR_BUFFER_TOO_SMALL) EndOp(s, k);
  return rv;
}

// ---- the calls that go on with an operation ----

// The session and its running operation of kind k: digests look the session
// up alone, the others with the card check. CKR_OPERATION_NOT_INITIALIZED
// when there is none, or (hashed) when it takes no parts (it ends).
CK_RV RunningOp(Call& c, CK_SESSION_HANDLE h, OpKind k, bool hashed, SessionUse& use, Operation*& op) {
  op = nullptr;
  if (const CK_RV rv = k == OpKind::kDigest ? LookUpSession(c, h, use) : UseSession(c, h, use); rv != CKR_OK)
    return rv;
  Operation* running = ActiveOp(*use.session, k);
  if (running == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  if (hashed && !running->digest) {
    EndOp(*use.session, k);
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  op = running;
  return CKR_OK;
}

// An …Update call: the part goes into the operation's running hash; a bad
// part or a failing hash ends the operation.
CK_RV UpdateOp(Call& c, CK_SESSION_HANDLE h, OpKind k, CK_BYTE_PTR part, CK_ULONG len) {
  SessionUse use;
  Operation* op = nullptr;
  if (const CK_RV rv = RunningOp(c, h, k, true, use, op); rv != CKR_OK) return rv;
  if (part == nullptr && len > 0) return EndUnlessKept(*use.session, k, CKR_ARGUMENTS_BAD, false);
  op->updated = true;
  if (!op->digest->Update(Data(part, len))) return EndUnlessKept(*use.session, k, CKR_FUNCTION_FAILED, false);
  return CKR_OK;
}

// Hands result out with the length-query convention; the operation ends
// unless the call only asked for the length or its buffer was short.
CK_RV HandOut(SessionRecord& s, OpKind k, View result, CK_BYTE_PTR out, CK_ULONG_PTR len) {
  bool query = false;
  const CK_RV rv = GiveOutput(result, out, len, query);
  return EndUnlessKept(s, k, rv, query);
}

// Whether a call with an output of need bytes, known before the work, only
// gets the length (a null or short buffer): HandOut of need bytes answers it.
bool LengthOnly(std::size_t need, CK_BYTE_PTR out, CK_ULONG_PTR len) { return out == nullptr || *len < need; }

// C_Digest and C_DigestFinal: the length, or the value (empty: the hash
// failed) handed out.
template <class Hashing>
CK_RV GiveDigest(SessionRecord& s, const Operation& op, CK_BYTE_PTR out, CK_ULONG_PTR len, Hashing value) {
  const std::size_t need = vexa::crypto::HashLength(*op.mech.hash);
  if (LengthOnly(need, out, len)) return HandOut(s, OpKind::kDigest, Bytes(need), out, len);
  const Bytes v = value();
  if (v.empty()) return EndUnlessKept(s, OpKind::kDigest, CKR_FUNCTION_FAILED, false);
  return HandOut(s, OpKind::kDigest, v, out, len);
}

// ---- verification ----

bool VerifyWith(const Operation& op, View data, bool hashed, View sig) {
  const Mechanism& m = op.mech;
  PublicParams p;
  if (m.type == CKM_RSA_PKCS) return vexa::crypto::PublicVerify(op.modulus, op.exponent, p, data, sig);
  if (m.type == CKM_RSA_X_509) {
    p.padding = PublicPadding::kNone;
    return vexa::crypto::PublicVerify(op.modulus, op.exponent, p, data, sig);
  }
  Bytes hash =
      hashed || m.type == CKM_RSA_PKCS_PSS ? Bytes(data.begin(), data.end()) : vexa::crypto::Digest::Of(*m.hash, data);
  if (m.pss) {
    p.padding = PublicPadding::kPss;
    p.hash = *m.hash;
    p.mgf = m.mgf;
    p.saltLen = m.saltLen;
    return vexa::crypto::PublicVerify(op.modulus, op.exponent, p, hash, sig);
  }
  return vexa::crypto::PublicVerify(op.modulus, op.exponent, p, vexa::crypto::DigestInfo(*m.hash, hash), sig);
}

// The start of an operation done in software with a public key (encryption,
// verification, verify-recover): the mechanism, then the key for the use its
// attribute allows.
CK_RV SoftwareInit(Call& c, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey,
                   OpKind kind, Purpose purpose, obj::KeyUse keyUse) {
  SessionUse use;
  if (const CK_RV rv = OpenUse(c, hSession, use, false); rv != CKR_OK) return rv;
  auto op = std::make_unique<Operation>();
  if (const CK_RV rv = BeginInit(*use.session, kind, pMechanism, purpose, *op); rv != CKR_OK) return rv;
  if (const CK_RV rv = PublicKeyFor(use, hKey, keyUse, *op); rv != CKR_OK) return rv;
  op->key = hKey;
  StartOp(*use.session, kind, std::move(op));
  return CKR_OK;
}

}  // namespace
}  // namespace vexa::p11

using namespace vexa::p11;  // NOLINT: the entry points below are this file's only users
using vexa::SecureBytes;
using vexa::UniqueBstr;
using vexa::WideToSecureBytes;

extern "C" {

// ---- signing ----

VEXA_API CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Framed("C_SignInit", [&](Call& c) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = OpenUse(c, hSession, use, true); rv != CKR_OK) return rv;
    auto op = std::make_unique<Operation>();
    if (const CK_RV rv = BeginInit(*use.session, OpKind::kSign, pMechanism, Purpose::kSign, *op); rv != CKR_OK)
      return rv;
    obj::CCardObject* rec = nullptr;
    if (const CK_RV rv = PrivateKeyFor(use, hKey, CKA_SIGN, rec); rv != CKR_OK) return rv;
    if (const CK_RV rv = KeySize(c, *rec, *op); rv != CKR_OK) return rv;
    // Keys that sign only through the card's own PKCS #1 padding take no raw
    // block and no PSS: what the key's CKA_ALLOWED_MECHANISMS lists.
    obj::ReadCardDigestInfo(*rec);
    op->cardDigestInfo = rec->cardDigestInfo;
    if (!obj::AllowsMechanism(*rec, obj::KeyUse::kSign, op->mech.type)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    // The encoded message (modulus bits - 1) must hold hash, salt and two bytes.
    if (op->mech.pss && (op->modulusBits + 6) / 8 < vexa::crypto::HashLength(*op->mech.hash) + op->mech.saltLen + 2)
      return CKR_MECHANISM_PARAM_INVALID;
    op->key = hKey;
    op->kernelHandle = rec->kernelHandle;
    StartOp(*use.session, OpKind::kSign, std::move(op));
    return CKR_OK;
  });
}

VEXA_API CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                      CK_ULONG_PTR pulSignatureLen) {
  return Framed("C_Sign", [&](Call& c) -> CK_RV {
    SessionUse use;
    Operation* op = nullptr;
    if (const CK_RV rv = RunningOp(c, hSession, OpKind::kSign, false, use, op); rv != CKR_OK) return rv;
    if (op->updated) return CKR_OPERATION_ACTIVE;
    if (pulSignatureLen == nullptr || (pData == nullptr && ulDataLen > 0))
      return EndUnlessKept(*use.session, OpKind::kSign, CKR_ARGUMENTS_BAD, false);
    const CK_RV rv = FinishSign(c, use, *op, Data(pData, ulDataLen), false, pSignature, pulSignatureLen);
    return EndUnlessKept(*use.session, OpKind::kSign, rv, rv == CKR_OK);
  });
}

VEXA_API CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Framed("C_SignUpdate",
                [&](Call& c) -> CK_RV { return UpdateOp(c, hSession, OpKind::kSign, pPart, ulPartLen); });
}

VEXA_API CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return Framed("C_SignFinal", [&](Call& c) -> CK_RV {
    SessionUse use;
    Operation* op = nullptr;
    if (const CK_RV rv = RunningOp(c, hSession, OpKind::kSign, true, use, op); rv != CKR_OK) return rv;
    if (pulSignatureLen == nullptr) return EndUnlessKept(*use.session, OpKind::kSign, CKR_ARGUMENTS_BAD, false);
    // The hash of a copy, so that a length query keeps the running digest.
    vexa::crypto::Digest copy(*op->digest);
    const Bytes hash = copy.Final();
    if (hash.empty()) return EndUnlessKept(*use.session, OpKind::kSign, CKR_FUNCTION_FAILED, false);
    const CK_RV rv = FinishSign(c, use, *op, hash, true, pSignature, pulSignatureLen);
    return EndUnlessKept(*use.session, OpKind::kSign, rv, rv == CKR_OK);
  });
}

// ---- decryption on the card ----

VEXA_API CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Framed("C_DecryptInit", [&](Call& c) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = OpenUse(c, hSession, use, true); rv != CKR_OK) return rv;
    auto op = std::make_unique<Operation>();
    if (const CK_RV rv = BeginInit(*use.session, OpKind::kDecrypt, pMechanism, Purpose::kDecrypt, *op); rv != CKR_OK)
      return rv;
    obj::CCardObject* rec = nullptr;
    if (const CK_RV rv = PrivateKeyFor(use, hKey, CKA_DECRYPT, rec); rv != CKR_OK) return rv;
    if (!obj::AllowsMechanism(*rec, obj::KeyUse::kDecrypt, op->mech.type)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (const CK_RV rv = KeySize(c, *rec, *op); rv != CKR_OK) return rv;
    op->key = hKey;
    op->kernelHandle = rec->kernelHandle;
    StartOp(*use.session, OpKind::kDecrypt, std::move(op));
    return CKR_OK;
  });
}

VEXA_API CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                         CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return Framed("C_Decrypt", [&](Call& c) -> CK_RV {
    SessionUse use;
    Operation* op = nullptr;
    if (const CK_RV rv = RunningOp(c, hSession, OpKind::kDecrypt, false, use, op); rv != CKR_OK) return rv;
    SessionRecord& s = *use.session;
    if (pEncryptedData == nullptr || pulDataLen == nullptr)
      return EndUnlessKept(s, OpKind::kDecrypt, CKR_ARGUMENTS_BAD, false);
    const View in(pEncryptedData, ulEncryptedDataLen);
    if (in.size() != op->keyBytes) return EndUnlessKept(s, OpKind::kDecrypt, CKR_ENCRYPTED_DATA_INVALID, false);
    // The result of a length query for the same input is kept: the card runs once.
    if (!op->kept || op->keptFor != Bytes(in.begin(), in.end())) {
      op->kept.reset();
      obj::CCardObject* rec = FindKey(use, op->key);
      if (rec == nullptr) return EndUnlessKept(s, OpKind::kDecrypt, CKR_KEY_HANDLE_INVALID, false);
      SecureBytes block;
      const CK_RV rv = CardKeyOperation(c, use, *rec, kCardRawDecipher, in, op->keyBytes, block, op->contextLogin);
      if (rv != CKR_OK) return EndUnlessKept(s, OpKind::kDecrypt, rv, false);
      std::optional<SecureBytes> plain;
      const View b(block.data(), block.size());
      switch (op->mech.type) {
        case CKM_RSA_X_509:
          plain = std::move(block);
          break;
        case CKM_RSA_PKCS:
          plain = vexa::crypto::UnpadPkcs1Type2(b);
          break;
        case CKM_RSA_PKCS_OAEP:
          plain = vexa::crypto::DecodeOaep(b, *op->mech.hash, View(op->mech.label.data(), op->mech.label.size()));
          break;
        default:
          break;
      }
      if (!plain) return EndUnlessKept(s, OpKind::kDecrypt, CKR_ENCRYPTED_DATA_INVALID, false);
      op->kept = std::move(plain);
      op->keptFor.assign(in.begin(), in.end());
    }
    return HandOut(s, OpKind::kDecrypt, View(op->kept->data(), op->kept->size()), pData, pulDataLen);
  });
}

// ---- encryption in software ----

VEXA_API CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Framed("C_EncryptInit", [&](Call& c) -> CK_RV {
    return SoftwareInit(c, hSession, pMechanism, hKey, OpKind::kEncrypt, Purpose::kEncrypt, obj::KeyUse::kEncrypt);
  });
}

VEXA_API CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                         CK_ULONG_PTR pulEncryptedDataLen) {
  return Framed("C_Encrypt", [&](Call& c) -> CK_RV {
    SessionUse use;
    Operation* op = nullptr;
    if (const CK_RV rv = RunningOp(c, hSession, OpKind::kEncrypt, false, use, op); rv != CKR_OK) return rv;
    SessionRecord& s = *use.session;
    if ((pData == nullptr && ulDataLen > 0) || pulEncryptedDataLen == nullptr)
      return EndUnlessKept(s, OpKind::kEncrypt, CKR_ARGUMENTS_BAD, false);
    const std::size_t k = op->keyBytes;
    const std::size_t hLen = op->mech.hash ? vexa::crypto::HashLength(*op->mech.hash) : 0;
    const std::size_t room = op->mech.type == CKM_RSA_X_509  ? k
                             : op->mech.type == CKM_RSA_PKCS ? (k >= 11 ? k - 11 : 0)
                                                             : (k >= 2 * hLen + 2 ? k - 2 * hLen - 2 : 0);
    if (ulDataLen > room)
      return EndUnlessKept(s, OpKind::kEncrypt,
                           op->mech.type == CKM_RSA_PKCS_OAEP ? CKR_DATA_LEN_RANGE : CKR_DATA_INVALID, false);
    if (LengthOnly(k, pEncryptedData, pulEncryptedDataLen))
      return HandOut(s, OpKind::kEncrypt, Bytes(k), pEncryptedData, pulEncryptedDataLen);
    PublicParams p;
    p.padding = op->mech.type == CKM_RSA_X_509  ? PublicPadding::kNone
                : op->mech.type == CKM_RSA_PKCS ? PublicPadding::kPkcs1
                                                : PublicPadding::kOaep;
    if (op->mech.hash) p.hash = p.mgf = *op->mech.hash;
    p.label = View(op->mech.label.data(), op->mech.label.size());
    const auto out = vexa::crypto::PublicEncrypt(op->modulus, op->exponent, p, Data(pData, ulDataLen));
    if (!out) return EndUnlessKept(s, OpKind::kEncrypt, CKR_DATA_INVALID, false);
    return HandOut(s, OpKind::kEncrypt, *out, pEncryptedData, pulEncryptedDataLen);
  });
}

// ---- verification in software ----

VEXA_API CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Framed("C_VerifyInit", [&](Call& c) -> CK_RV {
    return SoftwareInit(c, hSession, pMechanism, hKey, OpKind::kVerify, Purpose::kVerify, obj::KeyUse::kVerify);
  });
}

VEXA_API CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                        CK_ULONG ulSignatureLen) {
  return Framed("C_Verify", [&](Call& c) -> CK_RV {
    SessionUse use;
    Operation* op = nullptr;
    if (const CK_RV rv = RunningOp(c, hSession, OpKind::kVerify, false, use, op); rv != CKR_OK) return rv;
    SessionRecord& s = *use.session;
    if (op->updated) return CKR_OPERATION_ACTIVE;
    const Operation done = std::move(*op);
    EndOp(s, OpKind::kVerify);  // verification always ends
    if ((pData == nullptr && ulDataLen > 0) || pSignature == nullptr) return CKR_ARGUMENTS_BAD;
    if (ulSignatureLen != done.keyBytes) return CKR_SIGNATURE_LEN_RANGE;
    if (done.mech.type == CKM_RSA_PKCS_PSS && ulDataLen != vexa::crypto::HashLength(*done.mech.hash))
      return CKR_DATA_LEN_RANGE;
    if (done.mech.type == CKM_RSA_X_509 && ulDataLen > done.keyBytes) return CKR_DATA_LEN_RANGE;
    return VerifyWith(done, Data(pData, ulDataLen), false, View(pSignature, ulSignatureLen)) ? CKR_OK
                                                                                             : CKR_SIGNATURE_INVALID;
  });
}

VEXA_API CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Framed("C_VerifyUpdate",
                [&](Call& c) -> CK_RV { return UpdateOp(c, hSession, OpKind::kVerify, pPart, ulPartLen); });
}

VEXA_API CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return Framed("C_VerifyFinal", [&](Call& c) -> CK_RV {
    SessionUse use;
    Operation* op = nullptr;
    if (const CK_RV rv = RunningOp(c, hSession, OpKind::kVerify, true, use, op); rv != CKR_OK) return rv;
    SessionRecord& s = *use.session;
    Operation done = std::move(*op);
    EndOp(s, OpKind::kVerify);
    if (pSignature == nullptr) return CKR_ARGUMENTS_BAD;
    if (ulSignatureLen != done.keyBytes) return CKR_SIGNATURE_LEN_RANGE;
    const Bytes hash = done.digest->Final();
    if (hash.empty()) return CKR_FUNCTION_FAILED;
    return VerifyWith(done, hash, true, View(pSignature, ulSignatureLen)) ? CKR_OK : CKR_SIGNATURE_INVALID;
  });
}

VEXA_API CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Framed("C_VerifyRecoverInit", [&](Call& c) -> CK_RV {
    return SoftwareInit(c, hSession, pMechanism, hKey, OpKind::kVerifyRecover, Purpose::kVerifyRecover,
                        obj::KeyUse::kVerifyRecover);
  });
}

VEXA_API CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                               CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return Framed("C_VerifyRecover", [&](Call& c) -> CK_RV {
    SessionUse use;
    Operation* op = nullptr;
    if (const CK_RV rv = RunningOp(c, hSession, OpKind::kVerifyRecover, false, use, op); rv != CKR_OK) return rv;
    SessionRecord& s = *use.session;
    if (pSignature == nullptr || pulDataLen == nullptr)
      return EndUnlessKept(s, OpKind::kVerifyRecover, CKR_ARGUMENTS_BAD, false);
    if (ulSignatureLen != op->keyBytes) return EndUnlessKept(s, OpKind::kVerifyRecover, CKR_SIGNATURE_LEN_RANGE, false);
    PublicParams p;
    p.padding = op->mech.type == CKM_RSA_X_509 ? PublicPadding::kNone : PublicPadding::kPkcs1;
    const auto data = vexa::crypto::PublicRecover(op->modulus, op->exponent, p, View(pSignature, ulSignatureLen));
    if (!data) return EndUnlessKept(s, OpKind::kVerifyRecover, CKR_SIGNATURE_INVALID, false);
    return HandOut(s, OpKind::kVerifyRecover, *data, pData, pulDataLen);
  });
}

// ---- digests in software ----

VEXA_API CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return Framed("C_DigestInit", [&](Call& c) -> CK_RV {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    SessionUse use;
    if (const CK_RV rv = LookUpSession(c, hSession, use); rv != CKR_OK) return rv;
    auto op = std::make_unique<Operation>();
    if (const CK_RV rv = BeginInit(*use.session, OpKind::kDigest, pMechanism, Purpose::kDigest, *op); rv != CKR_OK)
      return rv;
    StartOp(*use.session, OpKind::kDigest, std::move(op));
    return CKR_OK;
  });
}

VEXA_API CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                        CK_ULONG_PTR pulDigestLen) {
  return Framed("C_Digest", [&](Call& c) -> CK_RV {
    SessionUse use;
    Operation* op = nullptr;
    if (const CK_RV rv = RunningOp(c, hSession, OpKind::kDigest, false, use, op); rv != CKR_OK) return rv;
    SessionRecord& s = *use.session;
    if (op->updated) return CKR_OPERATION_ACTIVE;
    if ((pData == nullptr && ulDataLen > 0) || pulDigestLen == nullptr)
      return EndUnlessKept(s, OpKind::kDigest, CKR_ARGUMENTS_BAD, false);
    return GiveDigest(s, *op, pDigest, pulDigestLen,
                      [&] { return vexa::crypto::Digest::Of(*op->mech.hash, Data(pData, ulDataLen)); });
  });
}

VEXA_API CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Framed("C_DigestUpdate",
                [&](Call& c) -> CK_RV { return UpdateOp(c, hSession, OpKind::kDigest, pPart, ulPartLen); });
}

VEXA_API CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  return Framed("C_DigestKey", [&](Call& c) -> CK_RV {
    SessionUse use;
    Operation* op = nullptr;
    if (const CK_RV rv = RunningOp(c, hSession, OpKind::kDigest, false, use, op); rv != CKR_OK) return rv;
    obj::CCardObject* rec = FindKey(use, hKey);
    if (rec == nullptr) return CKR_KEY_HANDLE_INVALID;
    const obj::Value* v = rec->Class() == CKO_SECRET_KEY ? rec->Get(CKA_VALUE) : nullptr;
    if (v == nullptr || v->empty()) return CKR_KEY_INDIGESTIBLE;
    op->updated = true;
    if (!op->digest->Update(View(v->data(), v->size())))
      return EndUnlessKept(*use.session, OpKind::kDigest, CKR_FUNCTION_FAILED, false);
    return CKR_OK;
  });
}

VEXA_API CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return Framed("C_DigestFinal", [&](Call& c) -> CK_RV {
    SessionUse use;
    Operation* op = nullptr;
    if (const CK_RV rv = RunningOp(c, hSession, OpKind::kDigest, false, use, op); rv != CKR_OK) return rv;
    SessionRecord& s = *use.session;
    if (pulDigestLen == nullptr) return EndUnlessKept(s, OpKind::kDigest, CKR_ARGUMENTS_BAD, false);
    return GiveDigest(s, *op, pDigest, pulDigestLen, [&] { return op->digest->Final(); });
  });
}

// ---- random numbers from the card ----

VEXA_API CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  return Framed("C_GenerateRandom", [&](Call& c) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = UseSession(c, hSession, use); rv != CKR_OK) return rv;
    if (pRandomData == nullptr || ulRandomLen == 0) return CKR_ARGUMENTS_BAD;
    CSlots& slots = c.kernel->slots;
    // The card gives a bounded number of bytes per command.
    constexpr CK_ULONG kChunk = 128;
    for (CK_ULONG done = 0; done < ulRandomLen;) {
      long want = static_cast<long>(std::min<CK_ULONG>(kChunk, ulRandomLen - done));
      BSTR bs = nullptr;
      long got = want;
      const long rc = slots.get_Random(&bs, &got);
      UniqueBstr owned(bs);
      if (rc != 0 || !owned) return CKR_GENERAL_ERROR;
      auto bytes = WideToSecureBytes(owned.get(), static_cast<long>(SysStringLen(owned.get())));
      if (!bytes || bytes->size() < static_cast<std::size_t>(want)) return CKR_GENERAL_ERROR;
      std::memcpy(pRandomData + done, bytes->data(), static_cast<std::size_t>(want));
      done += static_cast<CK_ULONG>(want);
    }
    return CKR_OK;
  });
}

}  // extern "C"

// ---- operation state ----
//
// The state of an operation in progress holds running digests and card work
// that cannot be carried in a caller's buffer and resumed safely: the module
// saves none. So no caller's bytes are ever taken for a state.

extern "C" {

VEXA_API CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR pulOperationStateLen) {
  return Framed("C_GetOperationState", [&](Call& c) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = LookUpSession(c, hSession, use); rv != CKR_OK) return rv;
    if (pulOperationStateLen == nullptr) return CKR_ARGUMENTS_BAD;
    bool any = false;
    for (std::size_t k = 0; k < static_cast<std::size_t>(OpKind::kCount); ++k)
      any = any || ActiveOp(*use.session, static_cast<OpKind>(k)) != nullptr;
    return any ? CKR_STATE_UNSAVEABLE : CKR_OPERATION_NOT_INITIALIZED;
  });
}

VEXA_API CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG, CK_OBJECT_HANDLE,
                                   CK_OBJECT_HANDLE) {
  return Framed("C_SetOperationState", [&](Call& c) -> CK_RV {
    SessionUse use;
    if (const CK_RV rv = LookUpSession(c, hSession, use); rv != CKR_OK) return rv;
    if (pOperationState == nullptr) return CKR_ARGUMENTS_BAD;
    return CKR_SAVED_STATE_INVALID;  // no state this module made
  });
}

}  // extern "C"
