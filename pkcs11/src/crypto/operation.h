// The cryptographic operations of a session: what each …Init recorded, the
// mechanisms the module offers, and the card's private-key operation.
//
// Everything here runs inside a framed call (the module's global lock held).
#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "../module_state.h"
#include "../objects/records.h"
#include "../sessions.h"
#include "vexa/crypto/rsa_pad.h"
#include "vexa/platform/secure.h"

namespace vexa::p11 {

// The kinds of operation a session can run, one of each at a time.
enum class OpKind : std::size_t { kSign, kVerify, kDecrypt, kEncrypt, kDigest, kVerifyRecover, kCount };

// A checked mechanism with its parameters.
struct Mechanism {
  CK_MECHANISM_TYPE type = 0;
  std::optional<vexa::crypto::Hash> hash;  // the digest of a hashing mechanism, PSS or OAEP
  vexa::crypto::Hash mgf = vexa::crypto::Hash::kSha1;
  std::size_t saltLen = 0;
  bool pss = false;
  SecureBytes label;  // OAEP
};

// One operation in progress.
struct Operation {
  Mechanism mech;
  CK_OBJECT_HANDLE key = 0;
  long kernelHandle = -1;    // the card key (private-key operations)
  std::size_t keyBytes = 0;  // the modulus length in bytes
  std::size_t modulusBits = 0;
  bool cardDigestInfo = false;                  // the card puts the SHA-1 DigestInfo in front itself
  std::vector<std::uint8_t> modulus, exponent;  // public-key operations
  std::optional<vexa::crypto::Digest> digest;   // hashing mechanisms and digests
  bool updated = false;                         // an …Update call came
  // The key's second PIN was verified for this operation by a
  // context-specific login: the card operation asks for it no more.
  bool contextLogin = false;
  // C_Decrypt's result kept after a length query for the call that follows
  // with the same input (the card runs once); wiped when the operation ends.
  std::optional<SecureBytes> kept;
  std::vector<std::uint8_t> keptFor;
};

// The operations of a session (SessionRecord::crypto).
struct CryptoOperations {
  std::array<std::unique_ptr<Operation>, static_cast<std::size_t>(OpKind::kCount)> ops;
  std::unique_ptr<Operation>& Of(OpKind k) { return ops[static_cast<std::size_t>(k)]; }
};

// The session's operation of kind k, or null.
Operation* ActiveOp(SessionRecord& s, OpKind k);
// Records op as the session's operation of kind k.
void StartOp(SessionRecord& s, OpKind k, std::unique_ptr<Operation> op);
// Ends the session's operation of kind k (kept results wiped).
void EndOp(SessionRecord& s, OpKind k);

// What a mechanism is for.
enum class Purpose { kSign, kVerify, kDecrypt, kEncrypt, kDigest, kVerifyRecover };

// Checks a caller's mechanism for a purpose: CKR_MECHANISM_INVALID for a
// mechanism the module does not offer for it, CKR_MECHANISM_PARAM_INVALID for
// parameters that are missing, malformed or unsupported.
CK_RV CheckMechanism(const CK_MECHANISM& m, Purpose p, Mechanism& out);

// The length-query convention for an output of need bytes: CKR_OK with the
// output copied, or with *len set and nothing copied when out is null
// (query=true), or CKR_BUFFER_TOO_SMALL with *len set.
CK_RV GiveOutput(std::span<const std::uint8_t> result, CK_BYTE_PTR out, CK_ULONG_PTR len, bool& query);

// The key record of a handle visible to the session (its slot; private
// objects only to a logged-in user), or null.
obj::CCardObject* FindKey(const SessionUse& use, CK_OBJECT_HANDLE h);

// The card's private-key operation with the key bound to rec (flags as the
// engine's CPrivateObjs::UseKey takes them); a key guarded by a second PIN is
// unlocked first unless a context-specific login did it (unlocked). The result
// is left-padded to keyBytes. CKR_OK; the second PIN's refusal;
// CKR_DEVICE_ERROR for the card's failures.
CK_RV CardKeyOperation(Call& call, const SessionUse& use, const obj::CCardObject& rec, DWORD flags,
                       std::span<const std::uint8_t> in, std::size_t keyBytes, SecureBytes& out, bool unlocked = false);

// C_Login(CKU_CONTEXT_SPECIFIC): verifies the second PIN of the key of the
// session's signing or decryption operation on the card, for that operation.
//   CKR_OPERATION_NOT_INITIALIZED  no such operation, or its key has no second PIN
//   CKR_USER_NOT_LOGGED_IN         the user is not logged in
//   CKR_ARGUMENTS_BAD              no PIN
//   CKR_PIN_INCORRECT / CKR_PIN_LOCKED, CKR_DEVICE_ERROR  the card's answer
CK_RV ContextSpecificLogin(Call& call, const SessionUse& use, std::span<const BYTE> pin);

// The engine's flags for the card's key operation.
inline constexpr DWORD kCardSign = 0x01;         // PKCS #1 type 1 over the input on the card
inline constexpr DWORD kCardRawSign = 0x41;      // the input as the whole block
inline constexpr DWORD kCardRawDecipher = 0x42;  // the whole deciphered block back

}  // namespace vexa::p11
