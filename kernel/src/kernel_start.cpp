// The start and stop steps of the engine in a process.
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "binding/directory_binding.h"
#include "kernel_hooks.h"
#include "kernel_locks.h"
#include "kernel_config.h"
#include "vexa/platform/module.h"
#include "vexa/platform/process.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel {
namespace {

struct ModuleInfo {
  // The module path's lock: a leaf (kernel_locks.h), guarding path only.
  PlainLock mu;
  std::string path GUARDED_BY(mu);  // where the engine was loaded from
};

ModuleInfo& Info() {
  static NoDestructor<ModuleInfo> m;
  return *m;
}

void TraceCallingProcess() {
  const std::string exe = vexa::ExecutablePath();
  if (exe.empty()) {
    Trace(1, "calling Process error (0x%08x)\r\n", static_cast<unsigned>(errno));
    return;
  }
  Trace(1, "calling Process - %s (0x%08x)\r\n", exe.c_str(), static_cast<unsigned>(vexa::ProcessId()));
}

void RememberModule() {
  std::string path = vexa::ModulePathOf(reinterpret_cast<const void*>(&KernelStart));
  if (!path.empty()) {
    Hold<PlainLock> g(Info().mu);  // module path lock: the path
    Info().path = std::move(path);
  }
}

}  // namespace

std::string ModulePath() {
  Hold<PlainLock> g(Info().mu);  // module path lock: the path
  return Info().path;
}

int KernelStart() {
  char base[32];
  std::snprintf(base, sizeof base, "%08x.api", static_cast<unsigned>(vexa::ProcessId()));
  const std::string tracePath = vexa::TraceFilePath(base);
  TraceOpen(tracePath.c_str(), "vexakernel", 4);
  Trace(1, "INITINSTANCE\n");
  TraceCallingProcess();

  KernelConfig config;
  std::string cause;
  if (ReadKernelConfig(config, cause) != 0) {
    vexa::ModuleSetFailure(cause);
    return -1;
  }
  SetConfig(config);
  RememberModule();
  if (RefreshMark() == 0) SetRefreshMark(1);
  binding::Install();
  return 0;
}

void KernelStop() {
  const int lastError = errno;
  Trace(4, "IN -> ExitInstance.\r\n");
  StopKeyGenerationsAtStop();
  if (vexa::ModuleStartSucceeded() && UnloadSlotsAtStop != nullptr) UnloadSlotsAtStop();
  Trace(1, "\tEffettuato UnloadSlots.\r\n");
  binding::Uninstall();
  Trace(1, "ExitInstance - 0x%08x", static_cast<unsigned>(lastError));
  TraceClose();
  // Free what the start allocated, so that a dlclose leaves nothing behind.
  ClearConfig();
  Hold<PlainLock> g(Info().mu);  // module path lock: the path
  std::string().swap(Info().path);
}

}  // namespace vexa::kernel
