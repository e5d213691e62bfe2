// Time and card commands of C_OpenSession, C_Login and the card check of a
// session call (C_GetSessionInfo), through the built module loaded with dlopen
// against a personalised virtual card in a private pcscd. Commands are counted
// in the card's own log. Prints its figures; fails (exit 1) when a call fails,
// a login sends anything but exactly one VERIFY, or the card check of an
// unchanged card sends a command.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Lists every slot, with or without a token, and returns the first whose description starts with
// the reader name; only reader.size() bytes are compared, since the description is blank-padded.
// Throws when none matches.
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

// Counts commands with class 00 and instruction 20, the VERIFY commands.
int Verifies(const std::vector<vexa::testbed::VirtualCard::Exchange>& log) {
  return static_cast<int>(std::count_if(log.begin(), log.end(), [](const auto& e) {
    return e.command.size() >= 2 && e.command[0] == 0x00 && e.command[1] == 0x20;
  }));
}

// Throws on setup failures, which main reports; failures of measured calls are only counted and
// set the exit status.
int Run() {
  vexa::testbed::PcscTestbed bed(1);
  const std::string reader = bed.ReaderNames()[0];
  const std::string image = bed.Dir() + "/bench.img";
  auto profile = vexa::vcard::BuiltinProfile("m440-v2");
  // The same AID bytes as the registry entry written below.
  profile.aid = {0xA0, 0x00, 0x00, 0x07, 0x56, 0x45, 0x58, 0x41, 0x01};
  vexa::vcard::PersonaliseCard(image, profile, {false, false});
  vexa::testbed::VirtualCard card(bed, reader, image);
  const std::string registry = bed.Dir() + "/registry.reg";
  std::ofstream(registry) << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
                          << "\"AID\"=hex:a0,00,00,07,56,45,58,41,01\n";
  ::setenv("VEXA_REGISTRY", registry.c_str(), 1);

  void* lib = ::dlopen(VEXA_PKCS11_SO, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  // Stops at the first failing step, so a missing entry point is never called.
  if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK)
    throw std::runtime_error("module start");
  const CK_SLOT_ID slot = SlotOf(f, reader);
  int failures = 0;
  // Prints and counts a failure without stopping the run; the loops that call it break out
  // themselves.
  auto fail = [&](const char* what) {
    std::printf("FAILED: %s\n", what);
    ++failures;
  };
  const CK_FLAGS rw = CKF_SERIAL_SESSION | CKF_RW_SESSION;

  // The first session of the slot, then open/close pairs.
  CK_SESSION_HANDLE first = 0;
  // The slot's first session is timed alone and kept open for the later steps.
  card.ClearLog();
  auto t0 = Clock::now();
  if (f->C_OpenSession(slot, rw, nullptr, nullptr, &first) != CKR_OK) fail("first C_OpenSession");
  auto t1 = Clock::now();
  std::printf("C_OpenSession, first of the slot: %8.1f us, %zu card commands\n", Us(t1 - t0), card.Log().size());

  constexpr int kOpens = 200;
  card.ClearLog();
  t0 = Clock::now();
  for (int i = 0; i < kOpens; ++i) {
    CK_SESSION_HANDLE h = 0;
    if (f->C_OpenSession(slot, rw, nullptr, nullptr, &h) != CKR_OK || f->C_CloseSession(h) != CKR_OK) {
      fail("C_OpenSession/C_CloseSession");
      break;
    }
  }
  t1 = Clock::now();
  // The mean divides by kOpens even when the loop broke early.
  std::printf("C_OpenSession + C_CloseSession:   %8.1f us, %.2f card commands (mean of %d)\n", Us(t1 - t0) / kOpens,
              static_cast<double>(card.Log().size()) / kOpens, kOpens);

  // The card check of every session call on an unchanged card.
  constexpr int kInfos = 1000;
  // Every call checks the card; with the card unchanged the check must send nothing, so any logged
  // command is a failure.
  card.ClearLog();
  t0 = Clock::now();
  for (int i = 0; i < kInfos; ++i) {
    CK_SESSION_INFO info{};
    if (f->C_GetSessionInfo(first, &info) != CKR_OK) {
      fail("C_GetSessionInfo");
      break;
    }
  }
  t1 = Clock::now();
  const size_t infoCommands = card.Log().size();
  std::printf("C_GetSessionInfo (card check):    %8.1f us, %.2f card commands (mean of %d)\n", Us(t1 - t0) / kInfos,
              static_cast<double>(infoCommands) / kInfos, kInfos);
  if (infoCommands != 0) fail("the card check of an unchanged card sent commands");

  // Logins with the right PIN.
  constexpr int kLogins = 50;
  // Passed with length 8, leaving out the terminating NUL.
  CK_UTF8CHAR pin[] = "12345678";
  Clock::duration loginTime{};
  size_t commands = 0;
  int verifies = 0;
  for (int i = 0; i < kLogins; ++i) {
    // Cleared at each login, so commands of the previous C_Logout are not counted.
    card.ClearLog();
    t0 = Clock::now();
    const CK_RV rv = f->C_Login(first, CKU_USER, pin, 8);
    t1 = Clock::now();
    const auto log = card.Log();
    loginTime += t1 - t0;
    commands += log.size();
    verifies += Verifies(log);
    // Only the count of VERIFY commands is checked; other commands raise the printed mean but do
    // not fail the run.
    if (rv != CKR_OK || Verifies(log) != 1) {
      fail("C_Login: one VERIFY and CKR_OK");
      break;
    }
    // Logging out lets the next iteration log in again on the same session.
    if (f->C_Logout(first) != CKR_OK) fail("C_Logout");
  }
  // Means are over kLogins even if the loop stopped early.
  std::printf("C_Login (user, right PIN):        %8.1f us, %.2f card commands, %.2f VERIFY (mean of %d)\n",
              Us(loginTime) / kLogins, static_cast<double>(commands) / kLogins,
              static_cast<double>(verifies) / kLogins, kLogins);

  // Teardown runs from session to module, then the library handle and the registry variable.
  f->C_CloseSession(first);
  f->C_Finalize(nullptr);
  ::dlclose(lib);
  ::unsetenv("VEXA_REGISTRY");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main() {
  try {
    // Run's exceptions become exit status 1 with their message.
    return Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_login: %s\n", e.what());
    return 1;
  }
}
