// The checks that need no session: loading, the calls before C_Initialize, the
// C_Initialize/C_Finalize table, library, slot, token and mechanism
// information, and C_WaitForSlotEvent.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "harness_support.h"

namespace p11harness {
namespace {

using Clock = std::chrono::steady_clock;

// Gives the milliseconds elapsed since t0 on the steady clock as a fraction. The slot-event checks
// use it for their time bounds, so changes to the wall clock do not skew them.
double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Application-supplied locking for C_Initialize: plain mutexes.
CK_RV CreateMutexFn(CK_VOID_PTR_PTR out) {
  // Each mutex the module asks for is a new std::mutex, and the module owns it until it hands it
  // back through DestroyMutexFn. A null output pointer is refused before anything is allocated.
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = new std::mutex;
  return CKR_OK;
}
CK_RV DestroyMutexFn(CK_VOID_PTR m) {
  // Frees a mutex made by CreateMutexFn; the pointer must come from that function.
  delete static_cast<std::mutex*>(m);
  return CKR_OK;
}
CK_RV LockMutexFn(CK_VOID_PTR m) {
  // Blocks until the mutex is free. The CK_VOID_PTR is taken to be a std::mutex made by
  // CreateMutexFn.
  static_cast<std::mutex*>(m)->lock();
  return CKR_OK;
}
// Releases a mutex that the calling thread holds, returning CKR_OK.
CK_RV UnlockMutexFn(CK_VOID_PTR m) {
  static_cast<std::mutex*>(m)->unlock();
  return CKR_OK;
}

// Checks a list call of the form Fn(buffer, &count) with a NULL buffer, a short
// one, an exact one and a larger one: returns the entries (empty on failure).
template <class T, class Call>
std::vector<T> CheckListCall(Report& r, const std::string& name, Call call) {
  // Starts the count at 0xDEAD. A call that returns CKR_OK without writing the count then shows up
  // as a huge entry count in the note, not as zero entries.
  CK_ULONG n = 0xDEAD;
  if (!r.Rv(name + "/null-buffer-count", call(nullptr, &n), CKR_OK)) return {};
  r.Note(name + ": " + std::to_string(n) + " entries");
  if (n > 0) {
    // The short buffer holds one entry fewer than needed. For n = 3 it holds 2 entries. The module
    // must answer CKR_BUFFER_TOO_SMALL, set m back to 3, and write nothing past the 2 * sizeof(T)
    // bytes.
    Guarded shortBuf((n - 1) * sizeof(T));
    CK_ULONG m = n - 1;
    r.Rv(name + "/short-buffer", call(shortBuf.as<T>(), &m), CKR_BUFFER_TOO_SMALL);
    r.Check(name + "/short-buffer-sets-length", m == n, "count " + std::to_string(m) + ", needed " + std::to_string(n));
    r.Must(name + "/short-buffer-guard", shortBuf.GuardIntact(), "bytes written past the stated length");
  } else {
    // With no entries there is no short case. Instead a zero-length guarded buffer (a real,
    // non-null pointer) must give CKR_OK, a count of 0 and an intact guard.
    Guarded none(0);
    CK_ULONG m = 0;
    r.Rv(name + "/empty-buffer-no-entries", call(none.as<T>(), &m), CKR_OK);
    r.Check(name + "/empty-buffer-guard", none.GuardIntact() && m == 0, "count " + std::to_string(m));
  }
  Guarded exact(n * sizeof(T));
  CK_ULONG m = n;
  std::vector<T> out;
  if (r.Rv(name + "/exact-buffer", call(exact.as<T>(), &m), CKR_OK)) {
    r.Check(name + "/exact-buffer-count", m == n, "count " + std::to_string(m) + ", first said " + std::to_string(n));
    r.Must(name + "/exact-buffer-guard", exact.GuardIntact(), "bytes written past the stated length");
    // Copies only min(m, n) entries. A module that reports more entries in the exact call than it
    // first stated cannot make the copy read past the n-entry buffer.
    out.assign(exact.as<T>(), exact.as<T>() + std::min(m, n));
  }
  // Three spare entries: for n = 2 the buffer has room for 5. The module must shrink the count
  // from 5 to 2 and leave the guard alone.
  Guarded larger((n + 3) * sizeof(T));
  CK_ULONG k = n + 3;
  if (r.Rv(name + "/larger-buffer", call(larger.as<T>(), &k), CKR_OK)) {
    r.Check(name + "/larger-buffer-count", k == n, "count " + std::to_string(k));
    r.Must(name + "/larger-buffer-guard", larger.GuardIntact(), "bytes written past the stated length");
  }
  // Passes a valid buffer but no count pointer, so only the missing count can cause the
  // CKR_ARGUMENTS_BAD.
  r.Rv(name + "/null-count", call(exact.as<T>(), nullptr), CKR_ARGUMENTS_BAD);
  return out;
}

// Checks a structure output Fn(out): a NULL pointer refused, the structure
// written with nothing past it. Returns the structure when the call succeeded.
template <class T, class Call>
std::optional<T> CheckStructCall(Report& r, const std::string& name, Call call) {
  // The null output is tried first, so a module that crashes on it fails here, before the guarded
  // call.
  r.Rv(name + "/null-output", call(nullptr), CKR_ARGUMENTS_BAD);
  Guarded g(sizeof(T));
  if (!r.Rv(name + "/call", call(g.as<T>()), CKR_OK)) return std::nullopt;
  r.Must(name + "/guard", g.GuardIntact(), "bytes written past the structure");
  T out;
  // Copies the structure out of the guarded storage. The returned value then no longer depends on
  // g, which is freed when the function returns.
  std::memcpy(&out, g.data(), sizeof(T));
  return out;
}

// Passes when PaddedTextProblem finds nothing. On a pass the detail shows the unpadded text in
// quotes; on a failure it shows the problem found.
void CheckPadded(Report& r, const std::string& name, const unsigned char* p, std::size_t n) {
  const std::string problem = PaddedTextProblem(p, n);
  r.Check(name, problem.empty(), problem.empty() ? "\"" + PaddedText(p, n) + "\"" : problem);
}

// A linear search. The slot lists are small and are searched once per slot.
bool Contains(const std::vector<CK_SLOT_ID>& v, CK_SLOT_ID s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

// ---- loading ----------------------------------------------------------------

bool CheckLoad(Ctx& c) {
  Report& r = c.report;
  // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails in dlopen instead of
  // in some later call. RTLD_LOCAL keeps the module's symbols out of the global namespace.
  c.lib = ::dlopen(c.opt.module.c_str(), RTLD_NOW | RTLD_LOCAL);
  // A failed load reports the dlerror text. Returning false stops every later check, since no
  // function list can be had.
  if (!r.Check("load/dlopen", c.lib != nullptr, c.lib ? c.opt.module : std::string(::dlerror()))) return false;
  auto* get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(c.lib, "C_GetFunctionList"));
  if (!r.Check("load/C_GetFunctionList-exported", get != nullptr)) return false;
  // The function is called through the exported symbol, not through the list. A null output
  // pointer must be refused before any list is written.
  r.Rv("load/C_GetFunctionList-null", get(nullptr), CKR_ARGUMENTS_BAD);
  CK_FUNCTION_LIST_PTR list = nullptr;
  if (!r.Rv("load/C_GetFunctionList", get(&list), CKR_OK) || !r.Check("load/function-list", list != nullptr))
    return false;
  c.f = list;
  // Only the major version is judged; the minor version appears in the detail text alone.
  r.Check("load/version", list->version.major == 2,
          std::to_string(list->version.major) + "." + std::to_string(list->version.minor));
  // Every entry of the list is filled in, and each exported C_ symbol is the
  // entry of the list (applications use either).
  struct Entry {
    const char* name;
    void* fn;
  };
  // The E macro pairs each entry's name, as text, with the pointer the list holds for it. The same
  // name is then looked up with dlsym below.
  std::vector<Entry> entries = {
#define E(n) {#n, reinterpret_cast<void*>(list->n)}
      E(C_Initialize),
      E(C_Finalize),
      E(C_GetInfo),
      E(C_GetFunctionList),
      E(C_GetSlotList),
      E(C_GetSlotInfo),
      E(C_GetTokenInfo),
      E(C_GetMechanismList),
      E(C_GetMechanismInfo),
      E(C_InitToken),
      E(C_InitPIN),
      E(C_SetPIN),
      E(C_OpenSession),
      E(C_CloseSession),
      E(C_CloseAllSessions),
      E(C_GetSessionInfo),
      E(C_GetOperationState),
      E(C_SetOperationState),
      E(C_Login),
      E(C_Logout),
      E(C_CreateObject),
      E(C_CopyObject),
      E(C_DestroyObject),
      E(C_GetObjectSize),
      E(C_GetAttributeValue),
      E(C_SetAttributeValue),
      E(C_FindObjectsInit),
      E(C_FindObjects),
      E(C_FindObjectsFinal),
      E(C_EncryptInit),
      E(C_Encrypt),
      E(C_EncryptUpdate),
      E(C_EncryptFinal),
      E(C_DecryptInit),
      E(C_Decrypt),
      E(C_DecryptUpdate),
      E(C_DecryptFinal),
      E(C_DigestInit),
      E(C_Digest),
      E(C_DigestUpdate),
      E(C_DigestKey),
      E(C_DigestFinal),
      E(C_SignInit),
      E(C_Sign),
      E(C_SignUpdate),
      E(C_SignFinal),
      E(C_SignRecoverInit),
      E(C_SignRecover),
      E(C_VerifyInit),
      E(C_Verify),
      E(C_VerifyUpdate),
      E(C_VerifyFinal),
      E(C_VerifyRecoverInit),
      E(C_VerifyRecover),
      E(C_DigestEncryptUpdate),
      E(C_DecryptDigestUpdate),
      E(C_SignEncryptUpdate),
      E(C_DecryptVerifyUpdate),
      E(C_GenerateKey),
      E(C_GenerateKeyPair),
      E(C_WrapKey),
      E(C_UnwrapKey),
      E(C_DeriveKey),
      E(C_SeedRandom),
      E(C_GenerateRandom),
      E(C_GetFunctionStatus),
      E(C_CancelFunction),
      E(C_WaitForSlotEvent),
#undef E
  };
  std::string missing, differing;
  for (const auto& e : entries) {
    // Collects the names of null entries into one space-separated string for the failure detail.
    if (e.fn == nullptr) missing += std::string(missing.empty() ? "" : " ") + e.name;
    void* sym = ::dlsym(c.lib, e.name);
    // A symbol that is not exported is accepted. Only an exported symbol whose address differs
    // from the list entry counts as differing.
    if (sym != nullptr && sym != e.fn) differing += std::string(differing.empty() ? "" : " ") + e.name;
  }
  r.Check("load/all-" + std::to_string(entries.size()) + "-functions-present", missing.empty(),
          missing.empty() ? "" : "missing: " + missing);
  r.Check("load/exported-symbols-match-list", differing.empty(), differing.empty() ? "" : "differ: " + differing);
  // Returns true once c.f is set, even if the presence or match checks failed, so the remaining
  // checks still run on the list.
  return true;
}

// ---- before C_Initialize --------------------------------------------------

void CheckUninitialised(Ctx& c) {
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  CK_INFO info;
  CK_ULONG n = 0;
  CK_SLOT_INFO si;
  CK_TOKEN_INFO ti;
  CK_SESSION_HANDLE h = 0;
  CK_SESSION_INFO sinfo;
  CK_SLOT_ID slot = 0;
  CK_BYTE pin[] = {'1', '2', '3', '4'};
  struct Case {
    const char* name;
    CK_RV rv;
  };
  // Every call in the table runs while the array is built, in the order written, before anything
  // is reported. Handles 1 and slot 0 are arbitrary, because only CKR_CRYPTOKI_NOT_INITIALIZED is
  // expected from each call.
  const Case cases[] = {
      {"C_GetInfo", f->C_GetInfo(&info)},
      {"C_GetSlotList", f->C_GetSlotList(CK_FALSE, nullptr, &n)},
      {"C_GetSlotInfo", f->C_GetSlotInfo(0, &si)},
      {"C_GetTokenInfo", f->C_GetTokenInfo(0, &ti)},
      {"C_GetMechanismList", f->C_GetMechanismList(0, nullptr, &n)},
      {"C_OpenSession", f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h)},
      {"C_CloseSession", f->C_CloseSession(1)},
      {"C_CloseAllSessions", f->C_CloseAllSessions(0)},
      {"C_GetSessionInfo", f->C_GetSessionInfo(1, &sinfo)},
      {"C_Login", f->C_Login(1, CKU_USER, pin, sizeof(pin))},
      {"C_Logout", f->C_Logout(1)},
      {"C_FindObjectsInit", f->C_FindObjectsInit(1, nullptr, 0)},
      {"C_Finalize", f->C_Finalize(nullptr)},
  };
  // A separate Rv per call gives every function its own named result in the report.
  for (const auto& k : cases) r.Rv(std::string("uninitialised/") + k.name, k.rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  // A module without slot events may say so before anything else.
  r.RvIn("uninitialised/C_WaitForSlotEvent", f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr),
         {CKR_CRYPTOKI_NOT_INITIALIZED, CKR_FUNCTION_NOT_SUPPORTED});
}

// ---- the C_Initialize / C_Finalize table ------------------------------------

void CheckInitialize(Ctx& c) {
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  CK_INFO info;

  // Refused arguments leave the module uninitialised.
  struct Bad {
    const char* name;
    CK_C_INITIALIZE_ARGS args;
  };
  // Each refused set is followed by C_GetInfo. A module that sets up state before rejecting the
  // arguments is therefore caught as still initialised.
  const Bad bad[] = {
      {"reserved-not-null", {nullptr, nullptr, nullptr, nullptr, 0, reinterpret_cast<void*>(1)}},
      {"only-CreateMutex", {CreateMutexFn, nullptr, nullptr, nullptr, 0, nullptr}},
      {"three-of-four-mutex-functions", {CreateMutexFn, DestroyMutexFn, LockMutexFn, nullptr, 0, nullptr}},
      {"only-UnlockMutex-with-os-locking", {nullptr, nullptr, nullptr, UnlockMutexFn, CKF_OS_LOCKING_OK, nullptr}},
  };
  for (const auto& b : bad) {
    // Copied into a non-const local because C_Initialize takes a non-const pointer to the
    // arguments.
    CK_C_INITIALIZE_ARGS a = b.args;
    r.Rv(std::string("init/refuses-") + b.name, f->C_Initialize(&a), CKR_ARGUMENTS_BAD);
    r.Rv(std::string("init/refused-") + b.name + "-leaves-uninitialised", f->C_GetInfo(&info),
         CKR_CRYPTOKI_NOT_INITIALIZED);
  }

  // These steps depend on their order. The second C_Initialize meets an initialised module, the
  // refused C_Finalize must leave it initialised, and the last C_Finalize meets an already
  // finalised module.
  r.Rv("init/null-args", f->C_Initialize(nullptr), CKR_OK);
  r.Rv("init/repeated", f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  r.Rv("init/C_GetInfo-after-init", f->C_GetInfo(&info), CKR_OK);
  r.Rv("init/finalize-reserved-not-null", f->C_Finalize(reinterpret_cast<void*>(1)), CKR_ARGUMENTS_BAD);
  r.Rv("init/still-initialised-after-refused-finalize", f->C_GetInfo(&info), CKR_OK);
  r.Rv("init/finalize", f->C_Finalize(nullptr), CKR_OK);
  r.Rv("init/C_GetInfo-after-finalize", f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  r.Rv("init/finalize-twice", f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

  // Accepted argument sets: each initialises, lists slots and finalises.
  struct Good {
    const char* name;
    CK_C_INITIALIZE_ARGS args;
    std::initializer_list<CK_RV> accepted;
  };
  // Supplying mutex functions without CKF_OS_LOCKING_OK may be answered with CKR_CANT_LOCK.
  // Forbidding thread creation may be answered with CKR_NEED_TO_CREATE_THREADS.
  const Good good[] = {
      {"zeroed-args", {nullptr, nullptr, nullptr, nullptr, 0, nullptr}, {CKR_OK}},
      {"os-locking", {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr}, {CKR_OK}},
      {"own-mutexes", {CreateMutexFn, DestroyMutexFn, LockMutexFn, UnlockMutexFn, 0, nullptr}, {CKR_OK, CKR_CANT_LOCK}},
      {"own-mutexes-and-os-locking",
       {CreateMutexFn, DestroyMutexFn, LockMutexFn, UnlockMutexFn, CKF_OS_LOCKING_OK, nullptr},
       {CKR_OK}},
      {"cannot-create-threads",
       {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK | CKF_LIBRARY_CANT_CREATE_OS_THREADS, nullptr},
       {CKR_OK, CKR_NEED_TO_CREATE_THREADS}},
  };
  for (const auto& g : good) {
    CK_C_INITIALIZE_ARGS a = g.args;
    const CK_RV rv = f->C_Initialize(&a);
    r.RvIn(std::string("init/") + g.name, rv, g.accepted);
    // A set that was not accepted leaves the module uninitialised. The slot list and finalize
    // steps would then only report false failures.
    if (rv != CKR_OK) continue;
    CK_ULONG n = 0;
    r.Rv(std::string("init/") + g.name + "-slot-list", f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    r.Rv(std::string("init/") + g.name + "-finalize", f->C_Finalize(nullptr), CKR_OK);
  }

  // Many cycles in a row, each one complete.
  int bad_cycles = 0;
  std::string first;
  // Each cycle records all three return codes, so a failed C_Initialize does not hide a C_Finalize
  // failure in the same cycle.
  for (int i = 0; i < 25; ++i) {
    CK_ULONG n = 0;
    const CK_RV a = f->C_Initialize(nullptr);
    const CK_RV b = f->C_GetSlotList(CK_TRUE, nullptr, &n);
    const CK_RV d = f->C_Finalize(nullptr);
    if (a != CKR_OK || b != CKR_OK || d != CKR_OK) {
      // The post-increment makes only the first failing cycle record its codes, as for example
      // "CKR_OK/CKR_OK/CKR_GENERAL_ERROR".
      if (bad_cycles++ == 0) first = RvName(a) + "/" + RvName(b) + "/" + RvName(d);
    }
  }
  r.Check("init/25-cycles", bad_cycles == 0, std::to_string(bad_cycles) + " cycles failed, first " + first);
}

// ---- library information ------------------------------------------------------

void CheckInfo(Ctx& c) {
  Report& r = c.report;
  // Goes through CheckStructCall, which also checks the null output and the guard. A failed call
  // leaves nothing to inspect, so the function returns.
  auto info = CheckStructCall<CK_INFO>(r, "info/C_GetInfo", [&](CK_INFO* p) { return c.f->C_GetInfo(p); });
  if (!info) return;
  r.Check("info/cryptoki-version", info->cryptokiVersion.major == 2,
          std::to_string(info->cryptokiVersion.major) + "." + std::to_string(info->cryptokiVersion.minor));
  CheckPadded(r, "info/manufacturerID-padded", info->manufacturerID, sizeof(info->manufacturerID));
  CheckPadded(r, "info/libraryDescription-padded", info->libraryDescription, sizeof(info->libraryDescription));
  // Any bit in flags fails this check, and the detail shows the value in hex.
  r.Check("info/flags-zero", info->flags == 0, Hex(info->flags));
}

// ---- slots ------------------------------------------------------------------

void CheckSlots(Ctx& c) {
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  // Checked before the list calls, since CheckListCall tests a null count only with a buffer.
  r.Rv("slots/list-null-count", f->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  // c.slots holds every slot and c.present holds the slots with a token. Later checks pick the
  // empty slot and the token from these two lists.
  c.slots = CheckListCall<CK_SLOT_ID>(r, "slots/all",
                                      [&](CK_SLOT_ID* p, CK_ULONG_PTR n) { return f->C_GetSlotList(CK_FALSE, p, n); });
  c.present = CheckListCall<CK_SLOT_ID>(r, "slots/with-token",
                                        [&](CK_SLOT_ID* p, CK_ULONG_PTR n) { return f->C_GetSlotList(CK_TRUE, p, n); });
  // Copying into a set drops repeats, so equal sizes mean no slot id appears twice.
  r.Check("slots/ids-distinct", std::set<CK_SLOT_ID>(c.slots.begin(), c.slots.end()).size() == c.slots.size());
  bool subset = std::all_of(c.present.begin(), c.present.end(), [&](CK_SLOT_ID s) { return Contains(c.slots, s); });
  r.Check("slots/with-token-is-subset", subset);
  while (Contains(c.slots, c.invalidSlot)) ++c.invalidSlot;

  CK_SLOT_INFO si;
  // c.invalidSlot has just been stepped past every listed id, so it names no slot. For example, a
  // start value of s with slots s and s + 1 listed becomes s + 2.
  r.Rv("slots/info-invalid-slot", f->C_GetSlotInfo(c.invalidSlot, &si), CKR_SLOT_ID_INVALID);
  for (CK_SLOT_ID s : c.slots) {
    const std::string name = "slots/" + Hex(s);
    auto info = CheckStructCall<CK_SLOT_INFO>(r, name, [&](CK_SLOT_INFO* p) { return f->C_GetSlotInfo(s, p); });
    if (!info) continue;
    CheckPadded(r, name + "/slotDescription-padded", info->slotDescription, sizeof(info->slotDescription));
    CheckPadded(r, name + "/manufacturerID-padded", info->manufacturerID, sizeof(info->manufacturerID));
    // Only the three flags defined for slots are allowed; any other bit fails flags-known.
    const CK_FLAGS known = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    r.Check(name + "/flags-known", (info->flags & ~known) == 0, Hex(info->flags));
    const bool listed = Contains(c.present, s);
    // The flag from C_GetSlotInfo must agree with the slot's membership in the list taken with
    // tokenPresent set.
    r.Check(name + "/token-present-matches-list", ((info->flags & CKF_TOKEN_PRESENT) != 0) == listed,
            "flags " + Hex(info->flags) + (listed ? ", listed with a token" : ", not listed with a token"));
    // Keeps the first slot listed without a token. The token and mechanism checks use it to test
    // CKR_TOKEN_NOT_PRESENT.
    if (!listed && !c.empty) c.empty = s;
  }
}

// ---- tokens -------------------------------------------------------------------

void CheckTokenInfo(Ctx& c) {
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  CK_TOKEN_INFO ti;
  r.Rv("token/info-invalid-slot", f->C_GetTokenInfo(c.invalidSlot, &ti), CKR_SLOT_ID_INVALID);
  // The empty-slot case is tested only if CheckSlots found such a slot. Otherwise the skip reason
  // says whether there were no slots at all.
  if (c.empty) {
    r.Rv("token/info-empty-slot", f->C_GetTokenInfo(*c.empty, &ti), CKR_TOKEN_NOT_PRESENT);
  } else {
    r.Skip("token/info-empty-slot", c.slots.empty() ? "no slots" : "every slot holds a token");
  }
  for (CK_SLOT_ID s : c.present) {
    const std::string name = "token/" + Hex(s);
    auto info = CheckStructCall<CK_TOKEN_INFO>(r, name, [&](CK_TOKEN_INFO* p) { return f->C_GetTokenInfo(s, p); });
    if (!info) continue;
    CheckPadded(r, name + "/label-padded", info->label, sizeof(info->label));
    CheckPadded(r, name + "/manufacturerID-padded", info->manufacturerID, sizeof(info->manufacturerID));
    CheckPadded(r, name + "/model-padded", info->model, sizeof(info->model));
    CheckPadded(r, name + "/serialNumber-padded", info->serialNumber, sizeof(info->serialNumber));
    // utcTime carries meaning only when the token has a clock, so its padding is checked just
    // then.
    if (info->flags & CKF_CLOCK_ON_TOKEN) {
      CheckPadded(r, name + "/utcTime-text", info->utcTime, sizeof(info->utcTime));
    }
    r.Note(name + ": flags " + Hex(info->flags) + ((info->flags & CKF_TOKEN_INITIALIZED) ? " initialized" : "") +
           ((info->flags & CKF_USER_PIN_INITIALIZED) ? " user-pin-initialized" : "") +
           ((info->flags & CKF_LOGIN_REQUIRED) ? " login-required" : ""));
    // The lengths pass if either one is unavailable or if min does not exceed max. For example,
    // min 4 and max 8 pass, while min 8 and max 4 fail.
    const bool pinLens = info->ulMaxPinLen == CK_UNAVAILABLE_INFORMATION ||
                         info->ulMinPinLen == CK_UNAVAILABLE_INFORMATION || info->ulMinPinLen <= info->ulMaxPinLen;
    r.Check(name + "/pin-lengths", pinLens,
            "min " + std::to_string(info->ulMinPinLen) + ", max " + std::to_string(info->ulMaxPinLen));
    // A count is judged only when both it and its maximum are real numbers. For example, count 2
    // with max 1 fails, and any count with an effectively infinite max passes.
    auto countFits = [](CK_ULONG count, CK_ULONG max) {
      if (count == CK_UNAVAILABLE_INFORMATION || max == CK_UNAVAILABLE_INFORMATION || max == CK_EFFECTIVELY_INFINITE)
        return true;
      return count <= max;
    };
    r.Check(name + "/session-counts",
            countFits(info->ulSessionCount, info->ulMaxSessionCount) &&
                countFits(info->ulRwSessionCount, info->ulMaxRwSessionCount),
            std::to_string(info->ulSessionCount) + "/" + std::to_string(info->ulMaxSessionCount) + " rw " +
                std::to_string(info->ulRwSessionCount) + "/" + std::to_string(info->ulMaxRwSessionCount));
    // A second read through TokenInfo. The 32-byte label and the 16-byte serial number must match
    // the first read byte for byte.
    auto again = TokenInfo(c, s);
    r.Must(name + "/stable",
           again && std::memcmp(again->label, info->label, 32) == 0 &&
               std::memcmp(again->serialNumber, info->serialNumber, 16) == 0,
           "label or serial number changed between two calls");
    // With no label asked for, the first initialised token is used. Otherwise the first token
    // whose unpadded label equals the option is used. The !c.token test keeps the earliest match.
    const bool wanted = c.opt.tokenLabel.empty() ? (info->flags & CKF_TOKEN_INITIALIZED) != 0
                                                 : PaddedText(info->label, sizeof(info->label)) == c.opt.tokenLabel;
    if (!c.token && wanted) {
      c.token = s;
      c.tokenInfo = *info;
    }
  }
  if (c.token) {
    r.Note("token used for the session checks: slot " + Hex(*c.token) + " \"" +
           PaddedText(c.tokenInfo.label, sizeof(c.tokenInfo.label)) + "\"");
  }
}

// ---- mechanisms ---------------------------------------------------------------

void CheckMechanisms(Ctx& c) {
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  CK_ULONG n = 0;
  // The count is never reached here; the invalid slot id must be rejected first.
  r.Rv("mechanisms/invalid-slot", f->C_GetMechanismList(c.invalidSlot, nullptr, &n), CKR_SLOT_ID_INVALID);
  if (c.empty) {
    r.Rv("mechanisms/empty-slot", f->C_GetMechanismList(*c.empty, nullptr, &n), CKR_TOKEN_NOT_PRESENT);
  }
  // Every check below needs a slot holding a token, so without one they are all skipped together.
  if (!c.token) {
    r.Skip("mechanisms/list", "no token");
    return;
  }
  const CK_SLOT_ID s = *c.token;
  r.Rv("mechanisms/null-count", f->C_GetMechanismList(s, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  auto mechs = CheckListCall<CK_MECHANISM_TYPE>(
      r, "mechanisms/list", [&](CK_MECHANISM_TYPE* p, CK_ULONG_PTR k) { return f->C_GetMechanismList(s, p, k); });
  CK_MECHANISM_INFO mi;
  r.Rv("mechanisms/info-invalid-slot", f->C_GetMechanismInfo(c.invalidSlot, CKM_RSA_PKCS, &mi), CKR_SLOT_ID_INVALID);
  // A vendor-defined type that the module is expected not to know. Only CKR_MECHANISM_INVALID is
  // accepted.
  r.Rv("mechanisms/info-unknown-mechanism", f->C_GetMechanismInfo(s, CKM_VENDOR_DEFINED | 0x0EADBEEF, &mi),
       CKR_MECHANISM_INVALID);
  int bad = 0;
  std::string firstBad;
  for (CK_MECHANISM_TYPE m : mechs) {
    // Each listed mechanism gets a fresh guarded structure. A failed call, an overrun, or a
    // minimum key size above the maximum counts as bad, and the first one is kept for the detail.
    Guarded g(sizeof(CK_MECHANISM_INFO));
    const CK_RV rv = f->C_GetMechanismInfo(s, m, g.as<CK_MECHANISM_INFO>());
    const auto* p = g.as<CK_MECHANISM_INFO>();
    // The || stops at rv != CKR_OK, so the key sizes are compared only after a successful call.
    if (rv != CKR_OK || !g.GuardIntact() || p->ulMinKeySize > p->ulMaxKeySize) {
      if (bad++ == 0) firstBad = Hex(m) + ": " + RvName(rv);
    }
  }
  // Both checks need a listed mechanism. With an empty list, neither the null-output test nor the
  // per-mechanism result is reported.
  if (!mechs.empty()) {
    r.Rv("mechanisms/info-null-output", f->C_GetMechanismInfo(s, mechs[0], nullptr), CKR_ARGUMENTS_BAD);
    r.Check("mechanisms/info-of-each-listed", bad == 0, firstBad);
  }
}

// ---- slot events ----------------------------------------------------------------

void CheckWaitNonBlocking(Ctx& c) {
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  CK_SLOT_ID slot = 0;
  // This call does two jobs. CKR_FUNCTION_NOT_SUPPORTED means no slot events at all; any other
  // answer must be the refusal of the null slot pointer.
  const CK_RV nullSlot = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr);
  if (nullSlot == CKR_FUNCTION_NOT_SUPPORTED) {
    r.Skip("wait/non-blocking", "the module has no slot events");
    return;
  }
  r.Rv("wait/null-slot", nullSlot, CKR_ARGUMENTS_BAD);
  r.Rv("wait/reserved-not-null", f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, reinterpret_cast<void*>(1)),
       CKR_ARGUMENTS_BAD);
  // Events already pending are reported first; then "no event", at once.
  CK_RV rv = CKR_OK;
  int events = 0;
  while (events < 64 && (rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr)) == CKR_OK) ++events;
  // After the drain the answer must be CKR_NO_EVENT. The detail counts the events taken first.
  if (!r.Rv("wait/drains-to-no-event", rv, CKR_NO_EVENT, std::to_string(events) + " pending events")) return;
  // Uses the fastest of three calls, so one slow scheduling slice does not fail the 100 ms limit.
  double fastest = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
    fastest = std::min(fastest, MsSince(t0));
  }
  r.Check("wait/dont-block-returns-at-once", fastest < 100.0, "fastest of three " + std::to_string(fastest) + " ms");
}

void CheckWaitFinalize(Ctx& c) {
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  CK_SLOT_ID slot = 0;
  CK_RV probe = CKR_OK;
  // Drains pending events again, because this check needs a non-blocking wait that ends in
  // CKR_NO_EVENT. Every path below ends with the module finalised.
  for (int i = 0; i < 64 && probe == CKR_OK; ++i) probe = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
  if (probe != CKR_NO_EVENT || c.opt.noWaitFinalize) {
    r.Skip("wait/finalize-wakes-blocked-wait", c.opt.noWaitFinalize ? "not asked for" : "no non-blocking wait");
    r.Rv("wait/final-finalize", f->C_Finalize(nullptr), CKR_OK);
    return;
  }
  // The waiting thread calls C_WaitForSlotEvent until it returns anything but
  // an event (real events may arrive first).
  struct Shared {
    // The state lives in a shared_ptr captured by value, so it stays valid for a detached thread
    // after this function returns.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::atomic<CK_RV> rv{CKR_OK};
  };
  auto shared = std::make_shared<Shared>();
  std::thread waiter([f, shared] {
    // The kernel thread id is needed to find the thread's entry under /proc/self/task.
    shared->tid = static_cast<pid_t>(::syscall(SYS_gettid));
    CK_SLOT_ID s = 0;
    CK_RV rv = CKR_OK;
    // A blocking wait that returns real events is repeated, up to 16 times, until it gives
    // anything else.
    for (int i = 0; i < 16 && rv == CKR_OK; ++i) rv = f->C_WaitForSlotEvent(0, &s, nullptr);
    shared->rv = rv;
    shared->done = true;
  });
  // Wait (bounded) until the thread sleeps inside the call.
  const auto t0 = Clock::now();
  bool sleeping = false;
  while (!sleeping && !shared->done && MsSince(t0) < 3000) {
    const pid_t tid = shared->tid;
    if (tid != 0) {
      // The stat line reads "tid (name) state ...". rfind finds the last ')' even if the name
      // contains one, and the state letter is two characters after it. For example, "812 (x) S 1"
      // gives 'S'.
      std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
      std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = all.rfind(')');
      sleeping = close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'S';
    }
    // Polls every 5 ms until the thread is seen sleeping, the call returns, or 3000 ms pass.
    if (!sleeping) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A blocking wait that returns CKR_FUNCTION_NOT_SUPPORTED at once means there is nothing to
  // wake. The thread has finished, so join returns at once.
  if (shared->done && shared->rv == CKR_FUNCTION_NOT_SUPPORTED) {
    waiter.join();
    r.Skip("wait/finalize-wakes-blocked-wait", "the module has no blocking wait");
    r.Rv("wait/final-finalize", f->C_Finalize(nullptr), CKR_OK);
    return;
  }
  // The wait counts as blocking only if the thread was seen sleeping and the call had not yet
  // returned.
  const bool blocks = sleeping && !shared->done;
  r.Check("wait/blocking-wait-blocks", blocks,
          blocks         ? ""
          : shared->done ? "returned " + RvName(shared->rv) + " before C_Finalize"
                         : "thread never slept in the call");
  const auto t1 = Clock::now();
  // C_Finalize is called while the other thread may still sit in C_WaitForSlotEvent, and it must
  // itself succeed.
  r.Rv("wait/finalize-while-waiting", f->C_Finalize(nullptr), CKR_OK);
  while (!shared->done && MsSince(t1) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The time runs from just before C_Finalize, so it includes how long C_Finalize itself took.
  const double ms = MsSince(t1);
  // The woken wait must end within 2000 ms. The loop above gives up after 5000 ms, which yields
  // the "still blocked" detail.
  if (!r.Check("wait/finalize-wakes-blocked-wait", shared->done && ms < 2000.0,
               shared->done ? std::to_string(ms) + " ms" : "still blocked 5 s after C_Finalize")) {
    waiter.detach();  // it may never return; the process ends with the report
    return;
  }
  // Reached only when done is set, so the thread has left the call and join returns promptly.
  waiter.join();
  // A wait ended by C_Finalize must report CKR_CRYPTOKI_NOT_INITIALIZED.
  r.Rv("wait/woken-wait-code", shared->rv, CKR_CRYPTOKI_NOT_INITIALIZED);
}

}  // namespace p11harness
