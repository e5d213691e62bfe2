// RSA-2048 signatures through C_Sign on a personalised virtual card in a
// private pcscd, next to the card command path alone (the very commands one
// C_Sign sent, replayed straight through PC/SC) and to bare OpenSSL with the
// same key, in the same run; the card commands of one C_Sign from a logged-in
// session and of one C_Login; and 8 threads signing through one module
// instance. Every signature is checked with OpenSSL against the key the
// personalisation made. Prints its figures and the commands of one C_Sign;
// fails (exit 1) when a call fails or a signature does not verify.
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

  // Through the module: one C_SignInit + C_Sign per signature; the
  // signatures are checked after each timed loop.
  Bytes sig;
  if (sign(h, sig) != CKR_OK || !Verifies(key, msg, sig)) fail("first C_Sign");
  constexpr int kSigns = 40, kRounds = 5;
  std::vector<Bytes> sigs(kSigns);
  auto moduleLoop = [&]() {
    const auto t0 = Clock::now();
    for (int i = 0; i < kSigns; ++i)
      if (sign(h, sigs[i]) != CKR_OK) sigs[i].clear();
    const double d = Seconds(Clock::now() - t0);
    for (const Bytes& s : sigs)
      if (!Verifies(key, msg, s)) {
        fail("C_Sign");
        break;
      }
    return d;
  };
  card.ClearLog();
  double moduleTime = moduleLoop();
  const auto log = card.Log();
  const double perSign = static_cast<double>(log.size()) / kSigns;
  const std::size_t perSignCommands = static_cast<std::size_t>(perSign + 0.5);

  // The card path alone: the commands of one C_Sign, replayed through PC/SC
  // inside one card transaction per signature, as the engine sends them.
  std::vector<Bytes> commands;
  for (std::size_t i = 0; i < log.size() && i < perSignCommands; ++i) commands.push_back(log[i].command);
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card_h = 0;
  DWORD proto = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS ||
      SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_h, &proto) !=
          SCARD_S_SUCCESS)
    throw std::runtime_error("PC/SC connect");
  const SCARD_IO_REQUEST* pci = proto == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  auto cardLoop = [&]() {
    const auto t0 = Clock::now();
    for (int i = 0; i < kSigns; ++i) {
      if (SCardBeginTransaction(card_h) != SCARD_S_SUCCESS) {
        fail("the card transaction");
        return Seconds(Clock::now() - t0);
      }
      for (const Bytes& c : commands) {
        unsigned char resp[600];
        DWORD n = sizeof resp;
        if (SCardTransmit(card_h, pci, c.data(), static_cast<DWORD>(c.size()), nullptr, resp, &n) != SCARD_S_SUCCESS ||
            n < 2 || resp[n - 2] != 0x90) {
          fail("the replayed card commands");
          SCardEndTransaction(card_h, SCARD_LEAVE_CARD);
          return Seconds(Clock::now() - t0);
        }
      }
      SCardEndTransaction(card_h, SCARD_LEAVE_CARD);
    }
    return Seconds(Clock::now() - t0);
  };
  // Interleaved rounds on a shared machine: the best of each path.
  double cardTime = cardLoop();
  for (int r = 1; r < kRounds && failures == 0; ++r) {
    moduleTime = std::min(moduleTime, moduleLoop());
    cardTime = std::min(cardTime, cardLoop());
  }
  SCardDisconnect(card_h, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  std::printf("C_Sign RSA-2048 through the module:   %8.1f signatures/s, %.2f card commands per C_Sign\n",
              kSigns / moduleTime, perSign);
  std::printf("  the card commands of one C_Sign:");
  for (const Bytes& c : commands) std::printf(" %02X%02X", c.size() > 1 ? c[0] : 0, c.size() > 1 ? c[1] : 0);
  std::printf(" (class and instruction)\n");
  std::printf("the same card commands through PC/SC: %8.1f signatures/s (the module adds %.1f %%, best of %d)\n",
              kSigns / cardTime, 100.0 * (moduleTime - cardTime) / cardTime, kRounds);

  // Bare OpenSSL with the same key.
  constexpr int kSoft = 200;
  auto t0 = Clock::now();
  for (int i = 0; i < kSoft; ++i) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t n = 256;
    Bytes s(n);
    if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(md, s.data(), &n, msg.data(), msg.size()) != 1)
      fail("OpenSSL sign");
    EVP_MD_CTX_free(md);
  }
  std::printf("bare OpenSSL, same key:               %8.1f signatures/s\n", kSoft / Seconds(Clock::now() - t0));

  // Eight threads, each with its own session, signing through one module.
  constexpr int kThreads = 8, kPerThread = 10;
  std::atomic<int> bad{0};
  t0 = Clock::now();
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
  std::printf("8 threads through one module:         %8.1f signatures/s, %d failed\n",
              kThreads * kPerThread / Seconds(Clock::now() - t0), bad.load());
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
