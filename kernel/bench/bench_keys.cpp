// What signatures and PIN verifications cost through the engine, on
// personalised virtual M4.40 cards (version-2 directory) through a private
// pcscd:
// - the commands one signature costs from a logged-in session through
//   CPrivateObjs::UseKey (the user PIN verified through CSecurityObjs): only
//   folder selections, the security environment and the signature itself;
// - the commands a PIN verification costs when the card wants its PINs under
//   secure messaging: one GET CHALLENGE and the VERIFY, and the key-derivation
//   data (GET DATA 01 81) once for the connection, read by the attach (the
//   first verification costs no more than the next);
// - RSA-2048 signatures per second through UseKey next to the bare card path
//   (the same folder selections, MSE and PSO sent with the card library
//   alone, on a connection of its own) in the same run, and the engine's share
//   of the time of a signature. The bare path runs once more inside a card
//   transaction (the engine holds one around every card operation), which
//   shows how much of that share the transaction's two PC/SC calls take, and
//   once with the card's own padding (cmdPSO_CDS, the card benchmark's path).
//   Every signature is checked with OpenSSL against the public key the engine
//   reports.
// Prints its figures; fails (exit 1) only when a count is not what the engine
// promises, or a signature does not verify.
#include <openssl/bn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_hooks.h"
#include "security/security_obj.h"
#include "vexa/card/tavrix_m410.h"
#include "vexa/kernel/privobjs.h"
#include "vexa/kernel/secobjs.h"
#include "vexa/kernel/slots.h"
#include "vexa/platform/module.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/widebytes.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<BYTE>;
using Log = std::vector<vexa::testbed::VirtualCard::Exchange>;

// The application the engine is configured with ("AID").
const Bytes kAid = {0xA0, 0x00, 0x00, 0x07, 0x56, 0x45, 0x58, 0x41, 0x01};
const char kUserPin[] = "12345678";  // the user PIN of every personalised card
constexpr int kSignatures = 300;     // per path, the paths taking turns signature by signature

// SHA-256 DigestInfo of "abc".
const Bytes kDigestInfo = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                           0x05, 0x00, 0x04, 0x20, 0xBA, 0x78, 0x16, 0xBF, 0x8F, 0x01, 0xCF, 0xEA, 0x41, 0x41, 0x40,
                           0xDE, 0x5D, 0xAE, 0x22, 0x23, 0xB0, 0x03, 0x61, 0xA3, 0x96, 0x17, 0x7A, 0x9C, 0xB4, 0x10,
                           0xFF, 0x61, 0xF2, 0x00, 0x15, 0xAD};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void StartEngine() { vexa::ModuleRunStart("vexakernel", vexa::kernel::KernelStart); }
void StopEngine() { vexa::ModuleRunStop(vexa::kernel::KernelStop); }

DWORD SlotOf(CSlots& s, const std::string& reader) {
  s.put_FindCriteria(CSlots::FIND_ANY_SLOT);
  long index = 0;
  DWORD h = 0;
  while (s.Find(&index, &h) == 0) {
    BSTR name = nullptr;
    if (s.get_SlotName(&name) != 0) continue;
    const std::string n = vexa::BstrToUtf8(name).value_or("");
    SysFreeString(name);
    if (n == reader) return h;
  }
  throw std::runtime_error("no slot for " + reader);
}

long Attach(CSlots& s, DWORD h) {
  s.put_SlotHandle(h);
  const std::vector<WCHAR> aid(kAid.begin(), kAid.end());
  s.put_AID(aid.data(), static_cast<long>(aid.size()));
  const std::vector<WCHAR> gdo = {0x00, 0x01};
  s.put_GDO(gdo.data(), 2);
  s.put_AttachCriteria(CSlots::ATTACH_BY_AID | CSlots::ATTACH_BY_GDO | CSlots::ATTACH_TOKEN_PRESENT);
  return s.Attach();
}

// The PIN labelled label on the slot (0: none).
DWORD PinByLabel(DWORD h, const char* label) {
  CSecurityObjs s;
  s.put_SlotHandle(h);
  BSTR l = vexa::Utf8ToBstr(label);
  s.put_Label(l);
  SysFreeString(l);
  s.put_FindCriteria(CSecurityObjs::FIND_BY_SLOT | CSecurityObjs::FIND_BY_LABEL);
  long index = 0;
  DWORD obj = 0;
  return s.Find(&index, &obj) == 0 ? obj : 0;
}

long VerifyPin(DWORD pin) {
  CSecurityObjs s;
  s.put_hHandle(pin);
  BSTR p = vexa::Utf8ToBstr(kUserPin);
  const long r = s.Verify(p);
  SysFreeString(p);  // wipes the PIN's copy
  return r;
}

Bytes Take(BSTR s) {
  auto b = vexa::BstrToBytes(s);
  SysFreeString(s);
  return b ? *b : Bytes{};
}

long Sign(CPrivateObjs& k, Bytes& sig) {
  const std::vector<WCHAR> w(kDigestInfo.begin(), kDigestInfo.end());
  long n = 0;
  BSTR s = nullptr;
  const long r = k.UseKey(CPrivateObjs::USE_SIGN, w.data(), static_cast<long>(w.size()), &n, &s);
  sig = r == 0 ? Take(s) : Bytes{};
  return r;
}

std::string InsList(const Log& log) {
  std::string out;
  char b[8];
  for (const auto& e : log) {
    std::snprintf(b, sizeof b, "%s%02X", out.empty() ? "" : " ", e.command.size() > 1 ? e.command[1] : 0);
    out += b;
  }
  return out;
}

// A signature's commands: folder selections, MSE and exactly one PSO.
bool OnlySignatureCommands(const Log& log) {
  int pso = 0, mse = 0;
  for (const auto& e : log) {
    const BYTE ins = e.command.size() > 1 ? e.command[1] : 0;
    if (ins == 0x2A)
      ++pso;
    else if (ins == 0x22)
      ++mse;
    else if (ins != 0xA4)
      return false;
  }
  return pso == 1 && mse >= 1;
}

// The PKCS #1 type-1 block of kDigestInfo for a key of len octets.
Bytes Type1Block(size_t len) {
  Bytes b = {0x00, 0x01};
  b.resize(len - kDigestInfo.size() - 1, 0xFF);
  b.push_back(0x00);
  b.insert(b.end(), kDigestInfo.begin(), kDigestInfo.end());
  return b;
}

// sig^e mod n is the PKCS #1 type-1 block of kDigestInfo.
bool VerifiesWithOpenSsl(const Bytes& n, const Bytes& e, const Bytes& sig) {
  if (n.empty() || sig.size() != n.size() || n.size() < kDigestInfo.size() + 11) return false;
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(sig.data(), static_cast<int>(sig.size()), nullptr);
  BIGNUM* m = BN_new();
  Bytes block(n.size());
  bool ok = ctx && bn && be && bs && m && BN_mod_exp(m, bs, be, bn, ctx) == 1 &&
            BN_bn2binpad(m, block.data(), static_cast<int>(block.size())) == static_cast<int>(block.size());
  BN_free(m);
  BN_free(bs);
  BN_free(be);
  BN_free(bn);
  BN_CTX_free(ctx);
  if (!ok) return false;
  return block == Type1Block(n.size());
}

// The bare card path: a connection of its own through the card library, the
// user PIN verified once, then per signature the folder selections the engine
// sent and the card library's call for the engine's key operation, with the
// engine's environment and key reference: cmdPSO_DEC with the padded block
// when the engine signs with the raw key operation (MSE B8, PSO 2A 80 86),
// cmdPSO_CDS when it lets the card pad (MSE B6, PSO 2A 9E 9A). cmdPSO_CDS is
// also there on its own, the path of the card benchmark.
class BarePath {
 public:
  enum Op { kEngineOp, kCardPadding };

  BarePath(const std::string& reader, const Log& engineSignature, size_t keyLen) : m_block(Type1Block(keyLen)) {
    for (const auto& e : engineSignature) {
      const Bytes& c = e.command;
      if (c.size() < 4) continue;
      if (c[1] == 0xA4 && c.size() >= 5 && c.size() >= 5u + c[4]) {
        m_selects.push_back({c[2], Bytes(c.begin() + 5, c.begin() + 5 + c[4])});
      } else if (c[1] == 0x22 && c[2] == 0xF3) {
        m_env = c[3];
      } else if (c[1] == 0x22 && c.size() >= 8) {
        for (size_t i = 5; i + 2 < c.size(); ++i)
          if (c[i] == 0x83 && c[i + 1] == 0x01) m_keyRef = c[i + 2];
      } else if (c[1] == 0x2A) {
        m_raw = c[2] == 0x80 && c[3] == 0x86;
      }
    }
    if (m_keyRef == 0) throw std::runtime_error("no key reference in the engine's MSE");
    if (!m_card.InitRM() || m_card.Connect(reader.c_str()) != 0)
      throw std::runtime_error("card library: no connection");
    if (m_card.cmdSELECT_FILE(SEL_DF_NAME, kAid.data(), static_cast<DWORD>(kAid.size())) != 0)
      throw std::runtime_error("card library: SELECT of the application failed");
    const BYTE* pin = reinterpret_cast<const BYTE*>(kUserPin);
    if (m_card.cmdVERIFY(0x10, pin, static_cast<DWORD>(std::strlen(kUserPin))) != 0)
      throw std::runtime_error("card library: VERIFY failed");
  }
  ~BarePath() { m_card.Disconnect(); }
  BarePath(const BarePath&) = delete;
  BarePath& operator=(const BarePath&) = delete;

  LONG Sign(Bytes& sig, Op op, bool inTransaction = false) {
    std::optional<CCardSession::Transaction> transaction;
    if (inTransaction) transaction.emplace(m_card);  // the card, for this signature's commands
    for (const auto& [p1, id] : m_selects) {
      const LONG rc = m_card.cmdSELECT_FILE(static_cast<t_PARAM>(p1), id.data(), static_cast<DWORD>(id.size()));
      if (rc != 0) return rc;
    }
    BYTE out[512];
    LONG rc = 0;
    DWORD n = sizeof out;
    if (op == kEngineOp && m_raw) {
      WORD w = sizeof out;
      rc = m_card.cmdPSO_DEC(m_env, m_keyRef, m_block.data(), static_cast<DWORD>(m_block.size()), out, &w);
      n = w;
    } else {
      rc = m_card.cmdPSO_CDS(m_env, m_keyRef, kDigestInfo.data(), static_cast<DWORD>(kDigestInfo.size()), out, &n);
    }
    sig.assign(out, out + (rc == 0 ? n : 0));
    return rc;
  }
  BYTE KeyRef() const { return m_keyRef; }
  const char* EngineCall() const { return m_raw ? "cmdPSO_DEC" : "cmdPSO_CDS"; }

 private:
  CTavrixM410 m_card;
  const Bytes m_block;
  std::vector<std::pair<BYTE, Bytes>> m_selects;
  BYTE m_env = CTavrixM4::SE_SET_ONLY;  // the engine's MSE restore, if it sent one
  BYTE m_keyRef = 0;
  bool m_raw = false;  // the engine signs with the raw key operation
};

// Figures 1 and 3 on a plain card. Returns the number of broken promises.
int Signatures(vexa::testbed::PcscTestbed& bed, const std::string& reader) {
  vexa::vcard::CardProfile profile = vexa::vcard::BuiltinProfile("m440-v2");
  profile.aid = kAid;
  profile.keys.resize(1);  // one RSA-2048 pair
  vexa::vcard::PersoOutputOptions out;
  out.writeFiles = false;
  const std::string image = bed.Dir() + "/keys.img";
  const auto perso = vexa::vcard::PersonaliseCard(image, profile, out);
  vexa::testbed::VirtualCard card(bed, reader, image);

  int failures = 0;
  CSlots s;
  if (s.LoadSlots(0) != 0) throw std::runtime_error("LoadSlots failed");
  const DWORD h = SlotOf(s, reader);
  if (Attach(s, h) != 0) throw std::runtime_error("attach failed");
  const DWORD pin = PinByLabel(h, "PIN");
  if (pin == 0) throw std::runtime_error("the card's user PIN is no PIN object");
  if (const long r = VerifyPin(pin); r != 0) throw std::runtime_error("VERIFY of the user PIN: " + std::to_string(r));

  // The card's 2048-bit key that signs.
  CPrivateObjs k;
  k.put_SlotHandle(h);
  k.put_FindCriteria(CPrivateObjs::FIND_BY_SLOT);
  long index = 0;
  DWORD obj = 0, found = 0;
  while (found == 0 && k.Find(&index, &obj) == 0) {
    DWORD bits = 0;
    BYTE usage = 0;
    if (k.get_ModulusBits(&bits) == 0 && bits == 2048 && k.get_Usage(&usage) == 0 && (usage & 1)) found = obj;
  }
  if (found == 0) throw std::runtime_error("no 2048-bit signing key found by slot");
  k.put_hHandle(found);
  long len = 0;
  BSTR bs = nullptr;
  if (k.GetPbkModule(&len, &bs) != 0) throw std::runtime_error("no modulus reported");
  const Bytes modulus = Take(bs);
  if (k.GetPbkExponent(&len, &bs) != 0) throw std::runtime_error("no public exponent reported");
  const Bytes exponent = Take(bs);

  // 1. The commands of a signature: the first one of the session, and one more.
  Bytes sig;
  Log logs[2];
  for (Log& log : logs) {
    card.ClearLog();
    if (const long r = Sign(k, sig); r != 0) throw std::runtime_error("UseKey: " + std::to_string(r));
    log = card.Log();
  }
  std::printf("Signature through CPrivateObjs::UseKey, logged-in session (M4.40 card, RSA-2048):\n");
  const char* names[] = {"first", "next"};
  for (int i = 0; i < 2; ++i) {
    const bool ok = OnlySignatureCommands(logs[i]);
    std::printf("  %-5s signature: %zu commands, INS %s%s\n", names[i], logs[i].size(), InsList(logs[i]).c_str(),
                ok ? "" : "   <- not only selections, MSE and one PSO");
    if (!ok) ++failures;
  }
  bool perso2048 = false;
  for (const auto& key : perso.keys) perso2048 = perso2048 || (key.modulus == modulus && key.bits == 2048);

  // 3. Signatures per second: the engine and the bare paths take turns, one
  // signature each, so that a busy moment of the machine falls on all of
  // them; medians of the times of single signatures, and the median of the
  // differences of the engine's and the bare path's signatures of each turn.
  BarePath bare(reader, logs[1], modulus.size());
  struct Path {
    std::string name;
    std::function<LONG(Bytes&)> sign;
    std::vector<double> ms;
    Bytes sig;
    Log log;
  };
  Path paths[] = {
      {"CPrivateObjs::UseKey", [&](Bytes& out) { return static_cast<LONG>(Sign(k, out)); }, {}, {}, {}},
      {std::string("bare, same commands (") + bare.EngineCall() + ")",
       [&](Bytes& out) { return bare.Sign(out, BarePath::kEngineOp); }, {}, {}, {}},
      {"bare, same, in a card transaction", [&](Bytes& out) { return bare.Sign(out, BarePath::kEngineOp, true); },
       {}, {}, {}},
      {"bare, card pads (cmdPSO_CDS)", [&](Bytes& out) { return bare.Sign(out, BarePath::kCardPadding); }, {}, {}, {}},
  };
  const auto runStart = Clock::now();
  for (int turn = 0; turn < kSignatures; ++turn) {
    for (Path& p : paths) {
      const auto t0 = Clock::now();
      if (const LONG r = p.sign(p.sig); r != 0)
        throw std::runtime_error(p.name + ": " + std::to_string(static_cast<long>(r)));
      p.ms.push_back(Ms(Clock::now() - t0));
    }
  }
  std::vector<double> diffs;
  for (int turn = 0; turn < kSignatures; ++turn) diffs.push_back(paths[0].ms[turn] - paths[1].ms[turn]);
  const double runS = std::chrono::duration<double>(Clock::now() - runStart).count();
  for (Path& p : paths) {
    card.ClearLog();
    if (const LONG r = p.sign(p.sig); r != 0)
      throw std::runtime_error(p.name + ": " + std::to_string(static_cast<long>(r)));
    p.log = card.Log();
  }
  std::printf("RSA-2048 signatures, key reference %02X, median of %d each (%.1f s in all):\n", bare.KeyRef(),
              kSignatures, runS);
  bool sameBytes = true, allVerify = true;
  for (const Path& p : paths) {
    const double m = Median(p.ms);
    const bool ok = VerifiesWithOpenSsl(modulus, exponent, p.sig);
    allVerify = allVerify && ok;
    sameBytes = sameBytes && p.sig == paths[0].sig;
    std::printf("  %-36s %6.3f ms %7.1f per second  %zu commands, INS %s%s\n", p.name.c_str(), m,
                m > 0 ? 1000.0 / m : 0.0, p.log.size(), InsList(p.log).c_str(), ok ? "" : "  SIGNATURE DOES NOT VERIFY");
  }
  if (!allVerify) ++failures;
  const double e = Median(paths[0].ms), b = Median(paths[1].ms), l = Median(paths[2].ms);
  const double d = Median(diffs);
  std::printf("  engine's share of a signature: %.1f %% (%.3f ms; per turn, median: %.3f ms, %.1f %%); beyond the card\n"
              "  transaction: %.1f %% (%.3f ms)\n",
              e > 0 ? (e - b) * 100.0 / e : 0.0, e - b, d, e > 0 ? d * 100.0 / e : 0.0,
              e > 0 ? (e - l) * 100.0 / e : 0.0, e - l);
  std::printf("  OpenSSL with the public key the engine reports (%s the card's 2048-bit key): every signature %s, "
              "all the same bytes: %s\n",
              perso2048 ? "is" : "is NOT", allVerify ? "verifies" : "does NOT verify", sameBytes ? "yes" : "no");
  s.UnloadSlots();
  return failures;
}

struct SmCount {
  size_t commands = 0;
  int challenges = 0, verifies = 0, derivations = 0, selects = 0, other = 0;
};
SmCount CountSm(const Log& log) {
  SmCount c;
  c.commands = log.size();
  for (const auto& e : log) {
    const Bytes& a = e.command;
    if (a.size() < 4) {
      ++c.other;
      continue;
    }
    if (a[1] == 0x84)
      ++c.challenges;
    else if (a[1] == 0x20)
      ++c.verifies;
    else if (a[1] == 0xCA && a[2] == 0x01 && a[3] == 0x81)
      ++c.derivations;
    else if (a[1] == 0xA4)
      ++c.selects;
    else
      ++c.other;
  }
  return c;
}

// Figure 2 on a card that wants its PINs under secure messaging. Returns the
// number of broken promises.
int SecureMessagingPins(vexa::testbed::PcscTestbed& bed, const std::string& reader) {
  namespace sec = vexa::kernel::security;
  vexa::vcard::CardProfile profile = vexa::vcard::BuiltinProfile("m440-v2");
  profile.aid = kAid;
  profile.pinSm = true;
  profile.keys.resize(1);
  vexa::vcard::PersoOutputOptions out;
  out.writeFiles = false;
  const std::string image = bed.Dir() + "/pins-sm.img";
  vexa::vcard::PersonaliseCard(image, profile, out);
  vexa::testbed::VirtualCard card(bed, reader, image);

  CSlots s;
  if (s.LoadSlots(0) != 0) throw std::runtime_error("LoadSlots failed");
  const DWORD h = SlotOf(s, reader);
  card.ClearLog();
  if (Attach(s, h) != 0) throw std::runtime_error("attach failed");
  const SmCount attach = CountSm(card.Log());
  const DWORD pin = PinByLabel(h, "PIN");
  if (pin == 0) throw std::runtime_error("the card's user PIN is no PIN object");
  // The secure-messaging indicator (attribute 0x80000001) a directory of such
  // a card carries, set on the PIN object (no card command).
  {
    const auto o = sec::FindSecurityObj(pin);
    if (!o) throw std::runtime_error("no PIN object");
    vexa::kernel::Hold<vexa::kernel::PlainLock> f(o->m_fields);  // the object's fields
    const Bytes value = {0x01};
    o->m_attrs.Set(vexa::kernel::objects::kKeySecureMessaging, value);
  }
  int failures = 0;
  std::printf("PIN verification under secure messaging (M4.40 card whose PINs want it):\n");
  std::printf("  attach: %zu commands, %d GET DATA 01 81\n", attach.commands, attach.derivations);
  const char* names[] = {"first", "next"};
  int derivations = 0;
  for (int i = 0; i < 2; ++i) {
    card.ClearLog();
    const long r = VerifyPin(pin);
    const Log log = card.Log();
    const SmCount c = CountSm(log);
    derivations += c.derivations;
    bool protectedVerify = true;
    for (const auto& e : log)
      if (e.command.size() > 1 && e.command[1] == 0x20) protectedVerify = protectedVerify && (e.command[0] & 0x0C);
    // The attach's read of the key-derivation data serves the whole
    // connection: only a connection that has not read it reads it once.
    const bool ok = r == 0 && c.challenges == 1 && c.verifies == 1 && protectedVerify && c.other == 0 &&
                    (c.derivations == 0 || (i == 0 && attach.derivations == 0));
    std::printf("  %-5s verify: result %ld, %zu commands (GET CHALLENGE %d, VERIFY %d%s, GET DATA 01 81 %d, "
                "SELECT %d, other %d), INS %s%s\n",
                names[i], r, c.commands, c.challenges, c.verifies, protectedVerify ? " protected" : " PLAIN",
                c.derivations, c.selects, c.other, InsList(log).c_str(), ok ? "" : "   <- not what is promised");
    if (!ok) ++failures;
  }
  derivations += attach.derivations;
  if (derivations > 1) {
    std::printf("  the key-derivation data was read %d times on one connection\n", derivations);
    ++failures;
  }
  s.UnloadSlots();
  return failures;
}

int Run() {
  vexa::testbed::PcscTestbed bed(2);
  const auto readers = bed.ReaderNames();
  const std::string regPath = bed.Dir() + "/registry.reg";
  std::ofstream(regPath) << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
                         << "\"AID\"=hex:a0,00,00,07,56,45,58,41,01\n";
  setenv("VEXA_REGISTRY", regPath.c_str(), 1);
  StartEngine();
  int failures = 0;
  try {
    failures += Signatures(bed, readers.at(0));
    failures += SecureMessagingPins(bed, readers.at(1));
  } catch (...) {
    StopEngine();
    throw;
  }
  StopEngine();
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kernel_bench_keys: %s\n", e.what());
    return 1;
  }
}
