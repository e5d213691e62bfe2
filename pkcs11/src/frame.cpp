// The frame every framed entry point runs in (the "PropCert" wait, the global
// lock, the trace lines, the per-call engine interfaces, the exception
// barrier), and the module's load, unload and fork handling.
#include <pthread.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "module_state.h"
#include "vexa/platform/module.h"
#include "vexa/platform/registry.h"
#include "vexa/platform/trace.h"

namespace vexa::p11 {

namespace {

// The machine-wide "PropCert" event: the certificate monitor resets it while it
// works with the cards; every framed call waits for it (bounded) and sets it
// when it leaves. Opened at load, closed at unload; the NamedEvent itself is
// safe for concurrent use.
NamedEvent& PropCert() {
  static NoDestructor<NamedEvent> event;
  return *event;
}

// How long a framed call waits for "PropCert" before it goes on (ms).
std::atomic<DWORD> g_propCertWaitMs{5000};

void WaitPropCert(const char* name) {
  NamedEvent& e = PropCert();
  if (!e.IsOpen()) return;
  if (e.Wait(g_propCertWaitMs.load()) != WaitResult::Signalled)
    Trace(1, "%s: \"PropCert\" not set within %u ms, going on\n", name, static_cast<unsigned>(g_propCertWaitMs.load()));
}

void SetPropCert() {
  NamedEvent& e = PropCert();
  if (e.IsOpen()) e.Set();
}

// Sets "PropCert" on every way out of a framed body.
struct PropCertSetter {
  ~PropCertSetter() { SetPropCert(); }
};

std::string RegText(const char* valueName, const char* fallback) {
  std::vector<BYTE> v;
  if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, valueName, v) != 0 || v.empty()) return fallback;
  std::string s(v.begin(), v.end());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s.empty() ? std::string(fallback) : s;
}

void ChildAfterFork() noexcept {
  Module& m = Module::Get();
  m.ResetLockAfterFork();
  // The child starts uninitialised; its C_Initialize starts the engine afresh.
  m.initialised.store(false);
  m.forked.store(true);
}

// Load. dlopen never fails: a missing configuration is reported by
// C_Initialize. The module does not pin itself in memory (the Windows
// module loads its own file once more so that it stays loaded): here the
// unload hook below ends the engine's card monitoring and releases the slots
// cleanly, so an application (or p11-kit) that unloads the module may do so,
// and tests can load it afresh.
int Start() {
  TraceOpen(TraceFilePath("pkcs11.log").c_str(), "Vexa_PKCS11", 4);
  Trace(1, "***INITINSTANCE()***\n");
  Module& m = Module::Get();
  {
    std::lock_guard lock(m.Lock());  // the global lock: the configuration
    if (!m.LoadConfig())
      Trace(1, "no \"AID\" in the registry (%s): C_Initialize will fail\n",
            RegistryFilePath(HKEY_LOCAL_MACHINE).c_str());
  }
  // Event name and wait bound: the registry may override them (tests use their
  // own event so that they never meet the user's certificate monitor).
  const std::string eventName = RegText("PropCertEvent", "PropCert");
  std::vector<BYTE> v;
  if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "PropCertWait", v) == 0 && !v.empty())
    g_propCertWaitMs.store(RegValueNumber(v));
  NamedEvent& e = PropCert();
  if (e.Create(eventName.c_str(), true, false) == 0) {
    if (e.Existed()) {
      Trace(2, "EVENT ALREADY EXIST -> %s\n", e.ObjectName().c_str());
    } else {
      e.Set();
      Trace(2, "EVENT CREATED -> %s\n", e.ObjectName().c_str());
    }
  } else {
    Trace(1, "EVENT NOT CREATED -> %s\n", eventName.c_str());
  }
  static std::once_flag atfork;
  std::call_once(atfork, [] { pthread_atfork(nullptr, nullptr, [] { ChildAfterFork(); }); });
  return 0;
}

void Stop() {
  Module& m = Module::Get();
  m.initialised.store(false);
  m.WakeWaiters();
  // A thread may still be inside a call (a process ending without
  // C_Finalize): unloading waits for it a little, then leaves the state to
  // the process's end rather than hang it.
  bool locked = false;
  for (int i = 0; i < 200 && !(locked = m.Lock().try_lock()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (locked) {
    // The global lock, taken above: the state is dropped under it.
    std::lock_guard lock(m.Lock(), std::adopt_lock);
    m.DropState();
    m.UnloadKernelSlots();
  } else {
    Trace(1, "a call is still running at unload: sessions and slots left as they are\n");
  }
  PropCert().Close();
  Trace(1, "***EXITINSTANCE()***\n");
  TraceClose();
}

}  // namespace

CK_RV FramedCall(const char* name, bool needKernel, bool needInitialised, CK_RV (*body)(Call&, void*),
                 void* ctx) noexcept {
  try {
    Module& m = Module::Get();
    // Waited for before the lock: a call held up by the certificate monitor
    // must not hold up the calls of other threads that are already inside.
    WaitPropCert(name);
    PropCertSetter setter;
    std::lock_guard lock(m.Lock());  // the global lock: the whole call, engine and card work included
    Trace(1, "IN  -> %s\n", name);
    CK_RV rv = CKR_OK;
    if (needInitialised && !m.initialised.load()) {
      rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    } else {
      std::optional<Interfaces> kernel;
      bool made = true;
      if (needKernel) {
        try {
          kernel.emplace();
        } catch (...) {
          made = false;
        }
      }
      if (!made) {
        Trace(1, "Errore null pointer\n");
        rv = CKR_DEVICE_ERROR;
      } else {
        Call call{m, kernel ? &*kernel : nullptr};
        try {
          rv = body(call, ctx);
        } catch (...) {
          rv = CKR_HOST_MEMORY;
        }
      }
    }
    if (rv == CKR_OK)
      Trace(1, "OUT -> %s\n", name);
    else
      Trace(1, "OUT -> %s - CKR_ (0x%08lx)\n", name, static_cast<unsigned long>(rv));
    return rv;
  } catch (...) {
    return CKR_HOST_MEMORY;
  }
}

}  // namespace vexa::p11

VEXA_MODULE_HOOKS("vexa_pkcs11", vexa::p11::Start, vexa::p11::Stop)
