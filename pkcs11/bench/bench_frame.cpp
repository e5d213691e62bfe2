// What the module's slot and token calls cost, on a personalised virtual card
// in a private pcscd: C_Initialize to the first C_GetSlotList with the card
// present (from loading the module), C_GetTokenInfo the first time and again,
// C_GetSlotInfo, and the host-only C_GetInfo — time and the card commands each
// costs (from the card's APDU log). Prints its figures; fails (exit 1) only
// when a call fails or token information of an attached card sends a command.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The card's commands by instruction byte: "A4 x3, B0 x40, ...".
std::string ByInstruction(const std::vector<vexa::testbed::VirtualCard::Exchange>& log) {
  // One counter per instruction byte; BYTE values index all 256.
  std::vector<int> count(256, 0);
  // An APDU's second byte is its instruction; a command of fewer than two bytes is not counted.
  for (const auto& e : log)
    if (e.command.size() >= 2) ++count[e.command[1]];
  std::string out;
  char buf[32];
  // Instructions come out in ascending order, each with its count, and instructions never sent are
  // skipped.
  for (int ins = 0; ins < 256; ++ins) {
    if (count[ins] == 0) continue;
    std::snprintf(buf, sizeof buf, "%s%02X x%d", out.empty() ? "" : ", ", ins, count[ins]);
    out += buf;
  }
  return out;
}

// Prints the PKCS#11 result in hex and gives main's exit status 1.
int Fail(const char* what, CK_RV rv) {
  std::fprintf(stderr, "bench_frame: %s failed (0x%08lx)\n", what, static_cast<unsigned long>(rv));
  return 1;
}

}  // namespace

int main() {
  try {
    vexa::testbed::PcscTestbed bed(1);
    const std::string dir = bed.Dir();
    auto profile = vexa::vcard::BuiltinProfile("m440-v2");
    // The card's AID must equal the AID written to the registry below: the same nine bytes.
    profile.aid = {0xA0, 0x00, 0x00, 0x07, 0x56, 0x45, 0x58, 0x41, 0x01};
    const std::string image = dir + "/bench.img";
    vexa::vcard::PersonaliseCard(image, profile, {false, false});
    // The event name carries the process id, so runs in separate processes get separate names.
    std::ofstream(dir + "/registry.reg") << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
                                         << "\"AID\"=hex:a0,00,00,07,56,45,58,41,01\n"
                                         << "\"PropCertEvent\"=\"vexa-bench-propcert-" << ::getpid() << "\"\n";
    ::setenv("VEXA_REGISTRY", (dir + "/registry.reg").c_str(), 1);
    vexa::testbed::VirtualCard card(bed, bed.ReaderNames()[0], image);

    // The registry variable is already set and the log is cleared with the clock started before
    // dlopen, so the first figure includes loading the module.
    card.ClearLog();
    const auto t0 = Clock::now();
    void* lib = ::dlopen(VEXA_PKCS11_SO, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::fprintf(stderr, "bench_frame: dlopen: %s\n", ::dlerror());
      return 1;
    }
    CK_FUNCTION_LIST* f = nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
    if (CK_RV rv = get(&f); rv != CKR_OK) return Fail("C_GetFunctionList", rv);
    if (CK_RV rv = f->C_Initialize(nullptr); rv != CKR_OK) return Fail("C_Initialize", rv);
    CK_SLOT_ID slot = 0;
    // Room for one slot: anything but exactly one slot with a token fails, printing the call's
    // result even when it is CKR_OK.
    CK_ULONG n = 1;
    if (CK_RV rv = f->C_GetSlotList(CK_TRUE, &slot, &n); rv != CKR_OK || n != 1) return Fail("C_GetSlotList", rv);
    const auto t1 = Clock::now();
    const std::size_t firstList = card.Log().size();
    std::printf("load + C_Initialize + first C_GetSlotList (card present): %.2f ms, %zu card commands (%s)\n",
                Ms(t1 - t0), firstList, ByInstruction(card.Log()).c_str());

    card.ClearLog();
    // Measured right after the first slot list; any card command here fails the run at the end.
    CK_TOKEN_INFO t{};
    auto a = Clock::now();
    if (CK_RV rv = f->C_GetTokenInfo(slot, &t); rv != CKR_OK) return Fail("C_GetTokenInfo", rv);
    const auto firstInfo = Clock::now() - a;
    const std::size_t firstInfoCommands = card.Log().size();
    std::printf("C_GetTokenInfo, first: %.1f us, %zu card commands\n", Us(firstInfo), firstInfoCommands);

    constexpr int kRounds = 500;
    // Captureless lambdas convert to these plain function pointers; calls that take no slot ignore
    // it.
    struct Loop {
      const char* name;
      CK_RV (*call)(CK_FUNCTION_LIST*, CK_SLOT_ID);
    };
    const Loop loops[] = {
        {"C_GetTokenInfo", [](CK_FUNCTION_LIST* f, CK_SLOT_ID s) {
           CK_TOKEN_INFO i;
           return f->C_GetTokenInfo(s, &i);
         }},
        {"C_GetSlotInfo", [](CK_FUNCTION_LIST* f, CK_SLOT_ID s) {
           CK_SLOT_INFO i;
           return f->C_GetSlotInfo(s, &i);
         }},
        {"C_GetSlotList", [](CK_FUNCTION_LIST* f, CK_SLOT_ID) {
           CK_SLOT_ID ids[4];
           CK_ULONG n = 4;
           return f->C_GetSlotList(CK_TRUE, ids, &n);
         }},
        {"C_GetInfo", [](CK_FUNCTION_LIST* f, CK_SLOT_ID) {
           CK_INFO i;
           return f->C_GetInfo(&i);
         }},
    };
    int failures = 0;
    for (const auto& l : loops) {
      // Each loop starts with an empty log, so its count covers only its own 500 calls.
      card.ClearLog();
      a = Clock::now();
      for (int i = 0; i < kRounds; ++i)
        if (CK_RV rv = l.call(f, slot); rv != CKR_OK) return Fail(l.name, rv);
      // A plain mean over the 500 calls, with no best-of rounds.
      const double per = Us(Clock::now() - a) / kRounds;
      const std::size_t commands = card.Log().size();
      std::printf("%s, repeated: %.1f us per call, %zu card commands in %d calls\n", l.name, per, commands, kRounds);
      // Any command from any of the four repeated calls counts as a failure, reported after all
      // figures are printed.
      if (commands != 0) ++failures;
    }
    if (firstInfoCommands != 0) ++failures;
    // C_Finalize comes before dlclose so the module is shut down while its code is still mapped.
    if (CK_RV rv = f->C_Finalize(nullptr); rv != CKR_OK) return Fail("C_Finalize", rv);
    ::dlclose(lib);
    if (failures != 0) {
      std::fprintf(stderr, "bench_frame: token or slot information of an attached card sent card commands\n");
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    // Exceptions from setting up the bed and the card end the run with exit status 1.
    std::fprintf(stderr, "bench_frame: %s\n", e.what());
    return 1;
  }
}
