// Benchmark of the host-only calls: the time per call of C_GetInfo,
// C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo, C_GetSessionInfo and a
// C_OpenSession/C_CloseSession pair, for the built module on a virtual card's
// slot next to SoftHSM2 on a token of its own, in the same run, with the card
// commands each loop cost the virtual card. Fails (exit 1) when a call fails.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client_bed.h"

namespace {

using Clock = std::chrono::steady_clock;

// One loaded PKCS#11 library: its name for messages, the dlopen handle, its function list and the
// slot every row measures.
struct Module {
  std::string name;
  void* lib = nullptr;
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SLOT_ID slot = 0;
};

// Set by Must on any failed call, so a run keeps printing but main still exits 1.
bool g_failed = false;

// Returns rv unchanged so a call can be checked inside a condition while its failure is printed in
// hex and recorded.
CK_RV Must(CK_RV rv, const char* what, const std::string& module) {
  if (rv != CKR_OK) {
    std::fprintf(stderr, "%s: %s failed: 0x%lX\n", module.c_str(), what, rv);
    g_failed = true;
  }
  return rv;
}

std::optional<Module> Load(const std::string& name, const std::string& path) {
  Module m;
  m.name = name;
  m.lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m.lib == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), ::dlerror());
    return std::nullopt;
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(m.lib, "C_GetFunctionList"));
  // Short-circuits: no entry point or a failed C_GetFunctionList skips C_Initialize, and only a
  // failed C_Initialize is printed through Must.
  if (get == nullptr || get(&m.f) != CKR_OK || Must(m.f->C_Initialize(nullptr), "C_Initialize", name) != CKR_OK)
    return std::nullopt;
  return m;
}

// The first slot whose token carries the label (padded to 32 bytes).
std::optional<CK_SLOT_ID> FindToken(Module& m, const std::string& label) {
  CK_ULONG n = 0;
  // The first call only counts the slots with a token; the second fills the list and may lower n.
  if (Must(m.f->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList", m.name) != CKR_OK) return std::nullopt;
  std::vector<CK_SLOT_ID> ids(n);
  if (Must(m.f->C_GetSlotList(CK_TRUE, ids.data(), &n), "C_GetSlotList", m.name) != CKR_OK) return std::nullopt;
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_TOKEN_INFO ti;
    if (m.f->C_GetTokenInfo(ids[i], &ti) != CKR_OK) continue;
    // The label is 32 blank-padded bytes without a NUL, so it is taken by size and its trailing
    // spaces cut: "bench" plus 27 spaces becomes "bench".
    std::string l(reinterpret_cast<char*>(ti.label), sizeof(ti.label));
    while (!l.empty() && l.back() == ' ') l.pop_back();
    if (l == label) return ids[i];
  }
  return std::nullopt;
}

// SoftHSM2's first free token, initialised with a label and PINs of its own.
bool InitSoftToken(Module& m) {
  CK_ULONG n = 0;
  // The first slot listed with a token is taken as the free one and initialised.
  if (m.f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n == 0) return false;
  std::vector<CK_SLOT_ID> ids(n);
  if (m.f->C_GetSlotList(CK_TRUE, ids.data(), &n) != CKR_OK) return false;
  // PIN lengths are passed as 4, leaving out the arrays' terminating NUL.
  CK_UTF8CHAR so[] = "5678", user[] = "1234";
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof(label));
  std::memcpy(label, "bench", 5);
  if (Must(m.f->C_InitToken(ids[0], so, 4, label), "C_InitToken", m.name) != CKR_OK) return false;
  CK_SESSION_HANDLE h = 0;
  if (m.f->C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) return false;
  // The officer's login must come before C_InitPIN; && stops at the first failure, and the session
  // is closed either way.
  const bool ok = m.f->C_Login(h, CKU_SO, so, 4) == CKR_OK && m.f->C_InitPIN(h, user, 4) == CKR_OK;
  m.f->C_CloseSession(h);
  // This slot id does not last: main restarts the library and looks the token up again by label.
  m.slot = ids[0];
  return ok;
}

// Microseconds per call: the best of three rounds of n calls.
double PerCall(int n, const std::function<CK_RV()>& call, const std::string& module, const char* what) {
  double best = 1e18;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      // On a failure the call is made once more through Must, which prints its code; -1 marks the
      // row as failed.
      if (call() != CKR_OK) {
        Must(call(), what, module);
        return -1;
      }
    }
    // Elapsed microseconds over n: 20000 calls in 40000 us give 2 us per call.
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n);
  }
  return best;
}

struct Row {
  const char* call;
  int n;
  std::function<CK_RV(Module&)> run;
};

}  // namespace

int main() {
  p11test::CardBed bed(false);  // private pcscd, the card in the first reader; no trace
  // SOFTHSM2_CONF is set before SoftHSM2 is loaded and initialised, so its C_Initialize reads this
  // bed's configuration.
  p11test::SoftHsm hsm;
  ::setenv("SOFTHSM2_CONF", hsm.Conf().c_str(), 1);

  auto vexa = Load("vexa_pkcs11", VEXA_PKCS11_SO);
  auto soft = Load("SoftHSM2", VEXA_SOFTHSM_MODULE);
  if (!vexa || !soft) return 1;
  const auto card = FindToken(*vexa, p11test::kTokenLabel);
  if (!card) {
    std::fprintf(stderr, "vexa_pkcs11 does not show the card's token\n");
    return 1;
  }
  vexa->slot = *card;
  if (!InitSoftToken(*soft)) return 1;
  // SoftHSM2 gives an initialised token a new slot id at its next start.
  Must(soft->f->C_Finalize(nullptr), "C_Finalize", soft->name);
  Must(soft->f->C_Initialize(nullptr), "C_Initialize", soft->name);
  const auto softSlot = FindToken(*soft, "bench");
  if (!softSlot) return 1;
  soft->slot = *softSlot;

  // A session each for C_GetSessionInfo.
  CK_SESSION_HANDLE vs = 0, ss = 0;
  Must(vexa->f->C_OpenSession(vexa->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &vs), "C_OpenSession", vexa->name);
  Must(soft->f->C_OpenSession(soft->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &ss), "C_OpenSession", soft->name);
  // Picks the session by comparing the Module's address with the vexa one; any other module gets
  // SoftHSM2's session.
  auto session = [&](Module& m) { return &m == &*vexa ? vs : ss; };

  const Row rows[] = {
      {"C_GetInfo", 20000,
       [](Module& m) {
         CK_INFO i;
         return m.f->C_GetInfo(&i);
       }},
      {"C_GetSlotList (count)", 20000,
       [](Module& m) {
         CK_ULONG n = 0;
         return m.f->C_GetSlotList(CK_TRUE, nullptr, &n);
       }},
      {"C_GetSlotList (count, list)", 10000,
       [](Module& m) {
         // CK_FALSE lists every slot, with a token or not, into room for 16.
         CK_SLOT_ID ids[16];
         CK_ULONG n = 16;
         return m.f->C_GetSlotList(CK_FALSE, ids, &n);
       }},
      {"C_GetSlotInfo", 20000,
       [](Module& m) {
         CK_SLOT_INFO i;
         return m.f->C_GetSlotInfo(m.slot, &i);
       }},
      {"C_GetTokenInfo", 10000,
       [](Module& m) {
         CK_TOKEN_INFO i;
         return m.f->C_GetTokenInfo(m.slot, &i);
       }},
      {"C_GetSessionInfo", 20000,
       [&](Module& m) {
         CK_SESSION_INFO i;
         return m.f->C_GetSessionInfo(session(m), &i);
       }},
      {"C_OpenSession + C_CloseSession", 2000,
       [](Module& m) {
         CK_SESSION_HANDLE h = 0;
         const CK_RV rv = m.f->C_OpenSession(m.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
         // The session is closed only if it opened; otherwise the open's error is the row's
         // result.
         return rv != CKR_OK ? rv : m.f->C_CloseSession(h);
       }},
  };

  std::printf(
      "PKCS#11 host-only calls: microseconds per call (best of 3 rounds), vexa_pkcs11 on a virtual card's\n"
      "slot in a private pcscd next to SoftHSM2 on a token of its own; card commands the module's loop sent\n\n");
  std::printf("%-32s %8s %14s %12s %10s %14s\n", "call", "calls", "vexa_pkcs11", "SoftHSM2", "ratio", "card commands");
  for (const auto& row : rows) {
    // The log is read after the module's three rounds and before SoftHSM2 runs, so the count is
    // the module's alone.
    bed.card().ClearLog();
    const double v = PerCall(
        row.n, [&] { return row.run(*vexa); }, vexa->name, row.call);
    const std::size_t commands = bed.card().Log().size();
    const double s = PerCall(
        row.n, [&] { return row.run(*soft); }, soft->name, row.call);
    // Calls printed are n per round times 3 rounds; the ratio is 0 when SoftHSM2's figure is not
    // positive, as after a failure (-1).
    std::printf("%-32s %8d %11.3f us %9.3f us %9.1fx %14zu\n", row.call, row.n * 3, v, s, s > 0 ? v / s : 0.0,
                commands);
  }
  // Sessions close before each library's C_Finalize.
  vexa->f->C_CloseSession(vs);
  soft->f->C_CloseSession(ss);
  Must(vexa->f->C_Finalize(nullptr), "C_Finalize", vexa->name);
  Must(soft->f->C_Finalize(nullptr), "C_Finalize", soft->name);
  return g_failed ? 1 : 0;
}
