/*
 * Runs the demo's work on a card. RunCardJob borrows the slot's token through CSlots::WithToken,
 * holds a card transaction and hands the card to Job, whose steps run in a fixed order and stop at
 * the first failure. Each step logs one line with the card's answer. Answer turns every LONG
 * result into a status word, a named PC/SC error or a plain code, for both the log and the error
 * text. The result carries the public key and signature, or the first error.
 */
#include "demo_card.h"

#include <PCSC/pcsclite.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "demo_report.h"
#include "vexa/card/card_result.h"
#include "vexa/card/tavrix_m410.h"
#include "vexa/kernel/slots.h"

namespace vexademo {
namespace {

// Encipher the command data and authenticate the command.
constexpr SMFLAGS kSM{1, 1};
// Security environment restored before the key is used.
constexpr BYTE kEnv = 0x01;
// DigestInfo prefix of SHA-256 (DER: SEQUENCE { AlgorithmIdentifier, OCTET STRING }).
constexpr uint8_t kSha256Prefix[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// A card transaction for the length of the job: no other process's commands
// come between ours (the secure-messaging challenge is good for one command).
using Transaction = CCardSession::Transaction;

// The name of a PC/SC error the demo may meet, or null.
const char* PcscName(LONG rc) {
  // Both sides are cut to their low 32 bits, so a code matches whether LONG holds it sign-extended
  // in 64 bits or as a 32-bit value.
  switch (static_cast<uint32_t>(static_cast<uint64_t>(rc))) {
    case static_cast<uint32_t>(SCARD_W_REMOVED_CARD): return "SCARD_W_REMOVED_CARD";
    case static_cast<uint32_t>(SCARD_W_RESET_CARD): return "SCARD_W_RESET_CARD";
    case static_cast<uint32_t>(SCARD_W_UNPOWERED_CARD): return "SCARD_W_UNPOWERED_CARD";
    case static_cast<uint32_t>(SCARD_W_UNRESPONSIVE_CARD): return "SCARD_W_UNRESPONSIVE_CARD";
    case static_cast<uint32_t>(SCARD_F_COMM_ERROR): return "SCARD_F_COMM_ERROR";
    case static_cast<uint32_t>(SCARD_E_NO_SMARTCARD): return "SCARD_E_NO_SMARTCARD";
    case static_cast<uint32_t>(SCARD_E_NOT_TRANSACTED): return "SCARD_E_NOT_TRANSACTED";
    case static_cast<uint32_t>(SCARD_E_SHARING_VIOLATION): return "SCARD_E_SHARING_VIOLATION";
    case static_cast<uint32_t>(SCARD_E_TIMEOUT): return "SCARD_E_TIMEOUT";
    case static_cast<uint32_t>(SCARD_E_NO_SERVICE): return "SCARD_E_NO_SERVICE";
    case static_cast<uint32_t>(SCARD_E_READER_UNAVAILABLE): return "SCARD_E_READER_UNAVAILABLE";
    case static_cast<uint32_t>(SCARD_E_INVALID_HANDLE): return "SCARD_E_INVALID_HANDLE";
    case static_cast<uint32_t>(SCARD_E_INSUFFICIENT_BUFFER): return "SCARD_E_INSUFFICIENT_BUFFER";
    case static_cast<uint32_t>(SCARD_E_INVALID_PARAMETER): return "SCARD_E_INVALID_PARAMETER";
    default: return nullptr;
  }
}

// The card's answer as a status word ("9000", "63C2"), a PC/SC error as such
// ("PC/SC error SCARD_W_REMOVED_CARD (0x80100069)"), anything else as a code.
std::string Answer(LONG rc) {
  // The order matters: success first, then a card status word, then a PC/SC error. Whatever is
  // left, such as the -1 the steps use for failures of their own, reads as "error -1".
  if (vexa::card::IsSuccess(rc)) return "9000";
  if (vexa::card::IsCardStatus(rc)) return Hex16(rc);
  if (vexa::card::IsPcscError(rc)) {
    char hex[16];
    // Masked to 32 bits so a sign-extended 64-bit LONG still prints eight hex digits, as in
    // 0x80100069.
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(static_cast<uint64_t>(rc) & 0xFFFFFFFFu));
    const char* name = PcscName(rc);
    return name != nullptr ? "PC/SC error " + std::string(name) + " (" + hex + ")" : "PC/SC error " + std::string(hex);
  }
  return "error " + std::to_string(rc);
}

// An empty result means the digest failed or had the wrong length, and Sign treats it as an error.
std::vector<uint8_t> Sha256(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> md(32);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr) != 1 || n != 32)
    return {};
  return md;
}

// Holds references to the job, card and token, so it must not outlive the WithToken call that
// lends them. m_result collects the public key, the signature or the first error.
class Job {
 public:
  Job(const CardJob& job, CTavrixM410& card, CToken& token)
      : m_job(job), m_card(card), m_token(token) {}

  CardResult Run() {
    // The || stops at the first failing step, leaving ok false and the error set. The order is
    // needed because the key read and the signature use the objects Generate creates.
    if (!Select() || !WrongPin() || !RightPin() || !Generate() || !ReadPublicKey() || !Sign())
      return m_result;
    m_result.ok = true;
    return m_result;
  }

 private:
  // Always false, so a step can end with "return rc == 0 || Fail(...)".
  bool Fail(const std::string& what, LONG rc) {
    m_result.error = what + ": " + Answer(rc);
    return false;
  }

  bool Select() {
    const auto& aid = m_token.CurrentAID();
    if (aid.empty()) return Fail("the engine selected no application", -1);
    const LONG rc = m_card.cmdSELECT_FILE(SEL_DF_NAME, aid.data(), static_cast<DWORD>(aid.size()));
    Line("SELECT application " + Hex(aid) + ": " + Answer(rc));
    return rc == 0 || Fail("SELECT application", rc);
  }

  bool WrongPin() {
    vexa::SecureBytes wrong = m_job.pin;
    if (wrong.empty()) return Fail("no PIN given", -1);
    // The last character becomes '1' if it was '0' and '0' otherwise, so the wrong PIN always
    // differs from the right one: "1234" becomes "1230", and "1230" becomes "1231".
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const LONG rc = m_card.cmdVERIFY(m_job.pinRef, wrong.data(), static_cast<DWORD>(wrong.size()), &kSM);
    // Only a card status of the form 63Cx counts as a refusal, x being the tries left. 63C2 passes
    // with 2 tries left, 63C0 fails as blocked, and any other answer, success included, fails the
    // step.
    if (vexa::card::IsCardStatus(rc) && (rc & 0xFFF0) == 0x63C0) {
      Line("VERIFY wrong PIN (secure messaging): " + Answer(rc) + " - refused, " +
           std::to_string(rc & 0x0F) + " tries left");
      return (rc & 0x0F) > 0 || Fail("the PIN is blocked now", rc);
    }
    return Fail("VERIFY with a wrong PIN was not refused with a retry counter", rc);
  }

  bool RightPin() {
    const LONG rc = Verify();
    Line("VERIFY user PIN (secure messaging): " + Answer(rc) + (rc == 0 ? " - verified" : ""));
    return rc == 0 || Fail("VERIFY user PIN", rc);
  }

  // Shared by RightPin and the second verification in Sign.
  LONG Verify() {
    return m_card.cmdVERIFY(m_job.pinRef, m_job.pin.data(), static_cast<DWORD>(m_job.pin.size()), &kSM);
  }

  // Key DF 00 ref holding the private-key object (CRT components) and the EF
  // of the same identifier that receives the public key, then the pair itself.
  bool Generate() {
    // Sizes follow the modulus length: for 256 bytes the key folder gets 256*3+64 = 832 and the
    // public-key file 256*2+40 = 552.
    const DWORD len = m_job.modulusBytes;
    // The identifier is 00 followed by the key reference, e.g. 00 03 for keyRef 3; ReadPublicKey
    // selects it again.
    const BYTE df[] = {0x00, m_job.keyRef};
    LONG rc = m_card.Create_DF_410(static_cast<WORD>(len * 3 + 64), df);
    if (rc != 0) return Fail("create key folder", rc);
    const BSAC410 useAfterPin{{0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03}};
    rc = m_card.Create_KpriRSA2(m_job.keyRef, 0x10, len, FALSE, &useAfterPin);
    if (rc != 0) return Fail("create private-key object", rc);
    rc = m_card.Create_EF(static_cast<WORD>(len * 2 + 40), df, FILE_TRANSPARENT,
                          static_cast<const EFAC410*>(nullptr), nullptr);
    if (rc != 0) return Fail("create public-key file", rc);
    rc = m_card.cmdGENERATE_KEY_PAIR(df, m_job.keyRef);
    // The bit length is the modulus bytes times 8, so 256 gives RSA-2048.
    Line("GENERATE KEY PAIR RSA-" + std::to_string(len * 8) + " (key " + Hex(df) + "): " + Answer(rc));
    return rc == 0 || Fail("GENERATE KEY PAIR", rc);
  }

  bool ReadPublicKey() {
    const BYTE df[] = {0x00, m_job.keyRef};
    LONG rc = m_card.cmdSELECT_FILE(SEL_EF, df, 2);
    if (rc != 0) return Fail("SELECT public-key file", rc);
    // The buffer is sized for the template of this modulus length, and the min() keeps the parsed
    // span inside it should n exceed the buffer.
    std::vector<BYTE> buf(PublicKeyTemplateSize(m_job.modulusBytes));
    DWORD n = static_cast<DWORD>(buf.size());
    rc = m_card.cmdREAD_BINARY(buf.data(), &n);
    if (rc != 0) return Fail("READ BINARY public key", rc);
    auto parsed = ParsePublicKeyTemplate(std::span<const uint8_t>(buf.data(), std::min<std::size_t>(n, buf.size())));
    if (!parsed.key) {
      m_result.error = "public key read back: " + parsed.error;
      return false;
    }
    m_result.publicKey = std::move(*parsed.key);
    Line("READ BINARY public key: " + std::to_string(m_result.publicKey.modulus.size() * 8) +
         "-bit modulus, exponent " + Hex(m_result.publicKey.exponent));
    return true;
  }

  bool Sign() {
    const auto md = Sha256(m_job.message);
    if (md.empty()) return Fail("SHA-256 of the message", -1);
    // The 19-byte prefix and the 32-byte digest make the 51-byte DigestInfo the card signs.
    std::vector<BYTE> digestInfo(std::begin(kSha256Prefix), std::end(kSha256Prefix));
    digestInfo.insert(digestInfo.end(), md.begin(), md.end());
    std::vector<BYTE> sig(m_job.modulusBytes);
    DWORD n = static_cast<DWORD>(sig.size());
    LONG rc = m_card.cmdPSO_CDS(kEnv, m_job.keyRef, digestInfo.data(),
                                static_cast<DWORD>(digestInfo.size()), sig.data(), &n);
    // A 6982 answer is met with one more verification and one more signing attempt, never more. n
    // is reset because the first call may have changed it.
    if (vexa::card::IsCardStatus(rc) && rc == 0x6982) {
      // Creating the key objects changed the card's phase, which drops the
      // verified state: verify again and sign.
      const LONG v = Verify();
      Line("VERIFY user PIN again (secure messaging): " + Answer(v));
      if (v != 0) return Fail("VERIFY user PIN", v);
      n = static_cast<DWORD>(sig.size());
      rc = m_card.cmdPSO_CDS(kEnv, m_job.keyRef, digestInfo.data(),
                             static_cast<DWORD>(digestInfo.size()), sig.data(), &n);
    }
    Line("PSO COMPUTE DIGITAL SIGNATURE over the SHA-256 DigestInfo: " + Answer(rc));
    if (rc != 0) return Fail("PSO COMPUTE DIGITAL SIGNATURE", rc);
    // A signature must fill the whole modulus, e.g. 256 bytes for RSA-2048; any other length is an
    // error.
    if (n != m_job.modulusBytes) {
      m_result.error = "signature of an unexpected length: " + std::to_string(n) + " bytes";
      return false;
    }
    sig.resize(n);
    m_result.signature = std::move(sig);
    return true;
  }

  const CardJob& m_job;
  CTavrixM410& m_card;
  CToken& m_token;
  CardResult m_result;
};

}  // namespace

// Every failure, exceptions included, ends up in the returned error text.
CardResult RunCardJob(const CardJob& job) {
  CardResult out;
  try {
    // The engine holds the slot's lock for the length of the call, so the token
    // (and its card session) stays while the job uses it; nothing of it is kept.
    const long rc = CSlots::WithToken(job.slot, [&](CToken& token) -> long {
      CTavrixM410& card = token.Card();
      // The transaction lasts until the callback returns, so every command of the job runs inside
      // it.
      Transaction tx(card);  // card transaction: the whole job, no other process between
      out = Job(job, card, token).Run();
      // The callback always answers 0, so a nonzero rc comes from WithToken itself; the card
      // work's outcome is in out.
      return 0;
    });
    if (rc == CSlotsDefs::ERR_NO_SLOT_FOUND)
      out.error = "the slot is gone";
    else if (rc == CSlotsDefs::ERR_NO_TOKEN)
      out.error = "the slot holds no token";
    else if (rc != 0)
      out.error = "the engine refused the card work: " + std::string(KernelStatusName(static_cast<int32_t>(rc)));
  } catch (const std::exception& e) {
    out.error = e.what();
  } catch (...) {
    out.error = "unexpected failure";
  }
  return out;
}

}  // namespace vexademo
