// RSA-2048 signatures through C_Sign on a personalised virtual card in a
// private pcscd, next to the card command path alone (the very commands one
// C_Sign sent, replayed straight through PC/SC in one card transaction, as the
// engine sends them) and to bare OpenSSL with the same key, in the same run;
// the card commands of one C_Sign from a logged-in session and of one C_Login;
// and 8 threads signing through one module instance. The module and the card
// path are measured in interleaved pairs (one signature through the module,
// then the same commands bare) over many rounds, so that a busy machine slows
// both alike; each figure is the median of the rounds with its quartiles.
// Every signature is checked with OpenSSL against the key the personalisation
// made. Prints its figures and the commands of one C_Sign; fails (exit 1) when
// a call fails or a signature does not verify.
#include <PCSC/winscard.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The median and quartiles of the rounds' figures.
struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    const double pos = q * static_cast<double>(v.size() - 1);
    const std::size_t i = static_cast<std::size_t>(pos);
    const double f = pos - static_cast<double>(i);
    return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
  };
  return {at(0.5), at(0.25), at(0.75)};
}

CK_SLOT_ID SlotOf(CK_FUNCTION_LIST* f, const std::string& reader) {
  CK_ULONG n = 0;
  if (f->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK) throw std::runtime_error("C_GetSlotList");
  std::vector<CK_SLOT_ID> ids(n);
  if (f->C_GetSlotList(CK_FALSE, ids.data(), &n) != CKR_OK) throw std::runtime_error("C_GetSlotList");
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_SLOT_INFO info{};
    if (f->C_GetSlotInfo(ids[i], &info) != CKR_OK) continue;
    if (std::string(reinterpret_cast<const char*>(info.slotDescription), reader.size()) == reader) return ids[i];
  }
  throw std::runtime_error("no slot for " + reader);
}

// OpenSSL's verdict on a SHA-256 PKCS #1 signature of msg.
bool Verifies(EVP_PKEY* key, const Bytes& msg, const Bytes& sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

int Run() {
  vexa::testbed::PcscTestbed bed(1);
  const std::string reader = bed.ReaderNames()[0];
  const std::string image = bed.Dir() + "/bench.img";
  auto profile = vexa::vcard::BuiltinProfile("m440-v2");
  profile.aid = {0xA0, 0x00, 0x00, 0x07, 0x56, 0x45, 0x58, 0x41, 0x01};
  profile.keys = {{"bench", 2048, 3, "", true, false, true}};
  vexa::vcard::PersonaliseCard(image, profile, {true, true});
  const std::string pem = image.substr(0, image.size() - 4) + "-key1-priv.pem";
  FILE* pf = std::fopen(pem.c_str(), "r");
  if (pf == nullptr) throw std::runtime_error("no private key file");
  EVP_PKEY* key = PEM_read_PrivateKey(pf, nullptr, nullptr, nullptr);
  std::fclose(pf);
  std::remove(pem.c_str());
  if (key == nullptr) throw std::runtime_error("private key file");
  vexa::testbed::VirtualCard card(bed, reader, image);
  const std::string registry = bed.Dir() + "/registry.reg";
  std::ofstream(registry) << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
                          << "\"AID\"=hex:a0,00,00,07,56,45,58,41,01\n";
  ::setenv("VEXA_REGISTRY", registry.c_str(), 1);

  void* lib = ::dlopen(VEXA_PKCS11_SO, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  CK_C_INITIALIZE_ARGS threads{};
  threads.flags = CKF_OS_LOCKING_OK;
  if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(&threads) != CKR_OK)
    throw std::runtime_error("module start");
  const CK_SLOT_ID slot = SlotOf(f, reader);
  int failures = 0;
  auto fail = [&](const std::string& what) {
    std::printf("FAILED: %s\n", what.c_str());
    ++failures;
  };
  CK_SESSION_HANDLE h = 0;
  if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) throw std::runtime_error("session");
  CK_UTF8CHAR pin[] = "12345678";
  card.ClearLog();
  if (f->C_Login(h, CKU_USER, pin, 8) != CKR_OK) throw std::runtime_error("login");
  std::printf("C_Login (user):                       %zu card commands\n", card.Log().size());

  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
  CK_OBJECT_HANDLE priv = 0;
  CK_ULONG found = 0;
  if (f->C_FindObjectsInit(h, &t, 1) != CKR_OK || f->C_FindObjects(h, &priv, 1, &found) != CKR_OK || found != 1 ||
      f->C_FindObjectsFinal(h) != CKR_OK)
    throw std::runtime_error("no private key");

  const Bytes msg(100, 0x5A);
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  auto sign = [&](CK_SESSION_HANDLE s, Bytes& sig) {
    CK_ULONG len = 256;
    sig.assign(len, 0);
    const CK_RV rv = f->C_SignInit(s, &mech, priv) == CKR_OK
                         ? f->C_Sign(s, const_cast<unsigned char*>(msg.data()), msg.size(), sig.data(), &len)
                         : CKR_GENERAL_ERROR;
    sig.resize(len);
    return rv;
  };

  // The commands of one C_Sign from the logged-in session (the key's place
  // on the card is learnt by the first).
  Bytes sig;
  if (sign(h, sig) != CKR_OK || !Verifies(key, msg, sig)) fail("first C_Sign");
  constexpr int kCounted = 20;
  card.ClearLog();
  for (int i = 0; i < kCounted; ++i)
    if (sign(h, sig) != CKR_OK || !Verifies(key, msg, sig)) fail("C_Sign");
  const auto log = card.Log();
  const double perSign = static_cast<double>(log.size()) / kCounted;
  const std::size_t perSignCommands = static_cast<std::size_t>(perSign + 0.5);
  std::vector<Bytes> commands;
  for (std::size_t i = 0; i < log.size() && i < perSignCommands; ++i) commands.push_back(log[i].command);

  // The card path alone: those commands replayed through PC/SC inside one
  // card transaction per signature, as the engine sends them.
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card_h = 0;
  DWORD proto = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS ||
      SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_h, &proto) !=
          SCARD_S_SUCCESS)
    throw std::runtime_error("PC/SC connect");
  const SCARD_IO_REQUEST* pci = proto == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  auto replay = [&]() {
    if (SCardBeginTransaction(card_h) != SCARD_S_SUCCESS) return false;
    bool ok = true;
    for (const Bytes& c : commands) {
      unsigned char resp[600];
      DWORD n = sizeof resp;
      if (SCardTransmit(card_h, pci, c.data(), static_cast<DWORD>(c.size()), nullptr, resp, &n) != SCARD_S_SUCCESS ||
          n < 2 || resp[n - 2] != 0x90) {
        ok = false;
        break;
      }
    }
    SCardEndTransaction(card_h, SCARD_LEAVE_CARD);
    return ok;
  };

  // Interleaved pairs: a signature through the module (C_SignInit and
  // C_Sign) and the same commands bare, each timed; the signatures are
  // checked after each round.
  constexpr int kRounds = 30, kPairs = 40;
  std::vector<Bytes> sigs(kPairs);
  std::vector<double> moduleRate, cardRate, share, extra;
  for (int r = 0; r < kRounds && failures == 0; ++r) {
    double tm = 0, tc = 0;
    std::vector<double> pairExtra, pairCard;  // per pair: module less card, and card alone
    for (int i = 0; i < kPairs; ++i) {
      // Each path goes first in every other pair: neither gains from what
      // the other left behind (a warm cache, a service still busy).
      Clock::duration dm{}, dc{};
      bool ok = true;
      for (int k = 0; k < 2; ++k) {
        const auto t0 = Clock::now();
        if ((k + i) % 2 == 0) {
          if (sign(h, sigs[i]) != CKR_OK) sigs[i].clear();
          dm = Clock::now() - t0;
        } else {
          ok = replay();
          dc = Clock::now() - t0;
        }
      }
      if (!ok) {
        fail("the replayed card commands");
        break;
      }
      tm += Seconds(dm);
      tc += Seconds(dc);
      pairExtra.push_back(Seconds(dm - dc));
      pairCard.push_back(Seconds(dc));
    }
    for (const Bytes& s : sigs)
      if (!Verifies(key, msg, s)) {
        fail("C_Sign");
        break;
      }
    moduleRate.push_back(kPairs / tm);
    cardRate.push_back(kPairs / tc);
    // The module's share from the round's median pair, which a signature
    // slowed by the machine's other work does not move.
    const double e = SpreadOf(pairExtra).median, base = SpreadOf(pairCard).median;
    share.push_back(100.0 * e / base);
    extra.push_back(1e6 * e);
  }
  SCardDisconnect(card_h, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  const Spread m = SpreadOf(moduleRate), c = SpreadOf(cardRate), sh = SpreadOf(share), ex = SpreadOf(extra);
  std::printf("C_Sign RSA-2048 through the module:   %8.1f signatures/s (quartiles %.1f to %.1f), "
              "%.2f card commands per C_Sign\n",
              m.median, m.low, m.high, perSign);
  std::printf("  the card commands of one C_Sign:");
  for (const Bytes& cmd : commands)
    std::printf(" %02X%02X%02X", cmd.size() > 2 ? cmd[0] : 0, cmd.size() > 2 ? cmd[1] : 0, cmd.size() > 2 ? cmd[2] : 0);
  std::printf(" (class, instruction and P1)\n");
  std::printf("the same card commands through PC/SC: %8.1f signatures/s (quartiles %.1f to %.1f)\n", c.median, c.low,
              c.high);
  std::printf("the module and engine add:            %8.1f %% (quartiles %.1f to %.1f %%), %.1f us a signature; "
              "the median pair of each of %d rounds of %d interleaved pairs\n",
              sh.median, sh.low, sh.high, ex.median, kRounds, kPairs);

  // Bare OpenSSL with the same key.
  constexpr int kSoftRounds = 5, kSoft = 100;
  std::vector<double> softRate;
  for (int r = 0; r < kSoftRounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kSoft; ++i) {
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      std::size_t n = 256;
      Bytes s(n);
      if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) != 1 ||
          EVP_DigestSign(md, s.data(), &n, msg.data(), msg.size()) != 1)
        fail("OpenSSL sign");
      EVP_MD_CTX_free(md);
    }
    softRate.push_back(kSoft / Seconds(Clock::now() - t0));
  }
  const Spread soft = SpreadOf(softRate);
  std::printf("bare OpenSSL, same key:               %8.1f signatures/s (quartiles %.1f to %.1f)\n", soft.median,
              soft.low, soft.high);

  // Eight threads, each with its own session, signing through one module.
  constexpr int kThreads = 8, kPerThread = 15, kThreadRounds = 3;
  std::atomic<int> bad{0};
  std::vector<double> threadRate;
  for (int r = 0; r < kThreadRounds; ++r) {
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < kThreads; ++i) {
      pool.emplace_back([&] {
        CK_SESSION_HANDLE s = 0;
        if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
          ++bad;
          return;
        }
        Bytes out;
        for (int j = 0; j < kPerThread; ++j)
          if (sign(s, out) != CKR_OK || !Verifies(key, msg, out)) ++bad;
        f->C_CloseSession(s);
      });
    }
    for (auto& th : pool) th.join();
    threadRate.push_back(kThreads * kPerThread / Seconds(Clock::now() - t0));
  }
  const Spread th = SpreadOf(threadRate);
  std::printf("8 threads through one module:         %8.1f signatures/s (lowest %.1f of %d rounds), %d failed\n",
              th.median, *std::min_element(threadRate.begin(), threadRate.end()), kThreadRounds, bad.load());
  if (bad.load() != 0) fail("a threaded C_Sign");

  f->C_CloseSession(h);
  f->C_Finalize(nullptr);
  ::dlclose(lib);
  EVP_PKEY_free(key);
  ::unsetenv("VEXA_REGISTRY");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sign: %s\n", e.what());
    return 1;
  }
}
