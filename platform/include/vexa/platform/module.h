// Start and stop hooks of a shared library.
//
// A library names its start and stop functions once, in one of its source files:
//
//   static int Start() { ...; return 0; }          // nonzero: start failed
//   static void Stop() { ... }
//   VEXA_MODULE_HOOKS("vexakernel", Start, Stop)
//
// The start function runs when the library is loaded (dlopen or program start),
// the stop function when it is unloaded (dlclose or process exit). dlopen cannot
// be refused from a start function on this platform, so a library whose start
// failed stays loaded but unstarted: each entry point asks vexa::ModuleStarted()
// first and fails at once. The start function explains a failure with
// vexa::ModuleSetFailure(); the facility writes that cause to standard error and
// to the module's trace.
//
// Every module (shared library) that links the platform layer has its own state.
//
// Besides that record, the start state is also kept per module name, in a small
// table (ModuleStarted("vexacard")). A test program that links the static twins
// of several libraries has only one copy of the record above, but each library's
// exception barrier (boundary.h) asks the table for its own name. The table is
// header-only, so a library that does not link the platform library (the ASN.1
// library) has it too: it starts through VEXA_MODULE_HOOKS_STANDALONE.
//
// Static linking drops an object file that nothing references, hooks included,
// so in a test program a library's hooks may never run. A name that never
// registered is therefore admitted by the barrier (ModuleAdmits): only a
// module whose start ran and failed, or whose stop began, is refused.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "vexa/platform/no_destructor.h"

namespace vexa {

enum class ModuleState : int { kNotStarted = 0, kStarted = 1, kFailed = 2, kStopped = 3 };

using ModuleStartFn = int (*)();
using ModuleStopFn = void (*)();

// Runs the start function (catching everything) and records its outcome. Called
// by the constructor that VEXA_MODULE_HOOKS defines; tests may call it directly.
void ModuleRunStart(const char* moduleName, ModuleStartFn start) noexcept;
// Runs the stop function once (catching everything), whether the start succeeded
// or not: a failed start may have opened the trace, which the stop closes.
void ModuleRunStop(ModuleStopFn stop) noexcept;
// As above, for the module moduleName (what VEXA_MODULE_HOOKS calls): when another
// module than the one this record started as stops (static twins of several
// libraries in one test program), only its per-name entry and its stop run.
void ModuleRunStop(const char* moduleName, ModuleStopFn stop) noexcept;

// True once the start function has returned 0 and until the stop begins. Cheap:
// one atomic load.
bool ModuleStarted() noexcept;
ModuleState GetModuleState() noexcept;
// True when the last start returned 0, also while the stop runs (a stop function
// asks this to know whether there is anything to release).
bool ModuleStartSucceeded() noexcept;

// Records why the start failed (the start function calls it before returning
// nonzero). The text should name the cause and where to mend it.
void ModuleSetFailure(std::string cause) noexcept;
// The recorded cause ("" when none).
std::string ModuleFailure();
// The module name given to ModuleRunStart.
const char* ModuleName() noexcept;

// Test support: back to "not started", no cause. The per-name entry of the
// module last started through ModuleRunStart (if any) goes back to "not started"
// too (registered: its barrier refuses until the next start).
void ModuleResetForTest() noexcept;

// ---- Start state per module name (header-only) ----------------------------

namespace module_detail {

// One module's entry: its name (a string with static storage, compared by
// content) and its ModuleState.
struct NamedState {
  std::atomic<const char*> name{nullptr};
  std::atomic<int> state{static_cast<int>(ModuleState::kNotStarted)};
};

inline constexpr std::size_t kMaxNamedModules = 16;

inline NamedState* NamedStates() noexcept {
  // Constant-initialised: usable from any constructor, never destroyed.
  static NamedState table[kMaxNamedModules];
  return table;
}

// The entry of name; when create, a free entry is claimed for it (lock-free).
// nullptr when the name is absent (or the table is full).
inline NamedState* FindNamed(const char* name, bool create) noexcept {
  if (name == nullptr) return nullptr;
  NamedState* t = NamedStates();
  for (std::size_t i = 0; i < kMaxNamedModules; ++i) {
    const char* n = t[i].name.load(std::memory_order_acquire);
    if (n == nullptr) {
      if (!create) return nullptr;
      const char* expected = nullptr;
      if (t[i].name.compare_exchange_strong(expected, name, std::memory_order_acq_rel)) return &t[i];
      n = expected;  // another thread claimed this entry first
    }
    if (n == name || std::strcmp(n, name) == 0) return &t[i];
  }
  return nullptr;
}

}  // namespace module_detail

// Records the state of the module name (registers the name on first use).
// name must have static storage (a string literal).
inline void ModuleMarkState(const char* name, ModuleState s) noexcept {
  if (auto* e = module_detail::FindNamed(name, true))
    e->state.store(static_cast<int>(s), std::memory_order_release);
}

// True when the module name has registered (its start hook ran).
inline bool ModuleRegistered(const char* name) noexcept {
  return module_detail::FindNamed(name, false) != nullptr;
}

// The state of the module name (kNotStarted when it never registered).
inline ModuleState GetModuleState(const char* name) noexcept {
  auto* e = module_detail::FindNamed(name, false);
  return e ? static_cast<ModuleState>(e->state.load(std::memory_order_acquire)) : ModuleState::kNotStarted;
}

// True when the module name registered and its start succeeded and no stop began.
inline bool ModuleStarted(const char* name) noexcept {
  return GetModuleState(name) == ModuleState::kStarted;
}

// What an exception barrier asks: the module started, or it never registered
// (its hooks were dropped from a static test program). Refused: a registered
// module that is not started (start failed, stop begun, or reset by a test).
inline bool ModuleAdmits(const char* name) noexcept {
  auto* e = module_detail::FindNamed(name, false);
  return e == nullptr ||
         e->state.load(std::memory_order_acquire) == static_cast<int>(ModuleState::kStarted);
}

// The hooks of a library that does not link the platform library: the outcome is
// recorded in the per-name table only; a failed start is written to standard
// error (there is no trace).
inline void ModuleRunStartStandalone(const char* name, ModuleStartFn start) noexcept {
  ModuleMarkState(name, ModuleState::kNotStarted);
  int rc = -1;
  try {
    rc = start != nullptr ? start() : 0;
  } catch (...) {
    rc = -1;
  }
  if (rc == 0) {
    ModuleMarkState(name, ModuleState::kStarted);
    return;
  }
  ModuleMarkState(name, ModuleState::kFailed);
  std::fprintf(stderr, "%s: not started: the start hook failed\n", name);
  std::fflush(stderr);
}

inline void ModuleRunStopStandalone(const char* name, ModuleStopFn stop) noexcept {
  if (GetModuleState(name) == ModuleState::kStopped) return;
  ModuleMarkState(name, ModuleState::kStopped);
  try {
    if (stop != nullptr) stop();
  } catch (...) {
  }
}

}  // namespace vexa

#define VEXA_MODULE_HOOKS(moduleName, startFn, stopFn)                             \
  __attribute__((constructor)) static void vexa_module_start_hook_() {             \
    ::vexa::ModuleRunStart(moduleName, startFn);                                   \
  }                                                                                \
  __attribute__((destructor)) static void vexa_module_stop_hook_() {               \
    ::vexa::ModuleRunStop(moduleName, stopFn);                                     \
  }

#define VEXA_MODULE_HOOKS_STANDALONE(moduleName, startFn, stopFn)                  \
  __attribute__((constructor)) static void vexa_module_start_hook_() {             \
    ::vexa::ModuleRunStartStandalone(moduleName, startFn);                         \
  }                                                                                \
  __attribute__((destructor)) static void vexa_module_stop_hook_() {               \
    ::vexa::ModuleRunStopStandalone(moduleName, stopFn);                           \
  }
