// The PKCS#11 module's process-wide state and the frame every framed function
// runs in. One instance per process (Module::Get); its global lock serialises
// every framed call completely, kernel and card work included.
//
// Lock order: the module's global lock is taken first, before any engine lock
// (the engine's own order follows inside it, kernel/src/kernel_locks.h). The
// slot-table build mutex is taken only under the global lock; C_WaitForSlotEvent,
// the vendor functions and the unsupported functions take no module lock.
#pragma once

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vexa/kernel/objs.h"
#include "vexa/kernel/privobjs.h"
#include "vexa/kernel/secobjs.h"
#include "vexa/kernel/slots.h"
#include "vexa/platform/named_event.h"
#include "vexa/platform/no_destructor.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/thread_annotations.h"
#include "vexa/platform/wintypes.h"

namespace vexa::p11 {

// Copies text into a fixed-width Cryptoki field: cut to width bytes, the rest
// filled with blanks, never NUL-terminated. A cut never splits a UTF-8 sequence.
inline void PadField(unsigned char* field, std::size_t width, std::string_view text) {
  std::size_t n = std::min(width, text.size());
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, ' ', width - n);
}

// Who is logged in on a slot.
enum class LoginState : int { kNoSession = 0, kPublic = 1, kUser = 2, kSO = 3 };

// One kernel slot as the module sees it (one per reader, in the kernel's
// enumeration order: slot ID n is table entry n-1).
struct SlotRecord {
  CK_SLOT_ID id = CK_UNAVAILABLE_INFORMATION;  // kernel handle's low byte
  DWORD kernelHandle = 0;                      // the kernel slot handle
  DWORD boundHandle = 0;                       // kernel handle of the card the sessions were opened on
  size_t index = 0;                            // position in the table
  bool assigned = false;                       // reported by C_GetSlotList
  DWORD attachedWord = 0;                      // (attach ok ? 1 : 0) << 28 | handle & 0xFFFF
  bool fingerprint = false;                    // the card verifies the user by fingerprint
  CK_FLAGS flags = 0;                          // last CK_SLOT_INFO.flags computed
  LoginState login = LoginState::kNoSession;
  CK_ULONG sessionCount = 0;
  CK_ULONG roSessionCount = 0;
  std::optional<SecureString> pinCache;        // user PIN of the last successful login
  std::vector<BYTE> loggedUid;                 // card UID at the last login (empty: none)
  std::vector<BYTE> lastUid;                   // card UID last seen in the slot (empty: none)
  std::vector<CK_OBJECT_HANDLE> objects;       // buffered objects of the slot (objects issue)
  // The user PIN's tries left as the card last reported them (a refused or
  // accepted VERIFY), for the token flags; -1: not known. Whoever verifies the
  // user PIN sets it (the maximum after a success, 0 when blocked).
  int userPinTriesLeft = -1;
  // Notes the card's answer to a VERIFY of the user PIN (0, or a negated
  // status word): 63Cx gives x tries left, 63C0 and 6983 none; success resets
  // the count to "not low".
  void NoteUserPinAnswer(long rc) {
    const long sw = rc < 0 ? -rc : rc;
    if (rc == 0) userPinTriesLeft = -1;
    else if (sw == 0x6983) userPinTriesLeft = 0;
    else if (sw >= 0x63C0 && sw <= 0x63CF) userPinTriesLeft = static_cast<int>(sw & 0xF);
  }
  // The card memory figures of C_GetTokenInfo cost card commands: they are read
  // once per card (kernel handle memoryHandle) and kept. Whoever changes what
  // the card holds sets memoryHandle to 0 so that they are read again.
  DWORD memoryHandle = 0;
  CK_ULONG totalMemory = CK_UNAVAILABLE_INFORMATION;
  CK_ULONG freeMemory = CK_UNAVAILABLE_INFORMATION;

  // Forgets the login: state public (when sessions are open), PIN cache wiped,
  // logged UID cleared, the engine's secondary-authentication cache forgotten.
  void ForgetLogin();
};

// One open session.
struct SessionRecord {
  CK_SESSION_HANDLE handle = 0;
  CK_SLOT_ID slotId = 0;
  size_t slotIndex = 0;
  bool readWrite = false;
  bool findActive = false;  // between C_FindObjectsInit and C_FindObjectsFinal
  // The session's cryptographic operations in progress (crypto/operation.h);
  // null while none was ever started.
  std::shared_ptr<struct CryptoOperations> crypto;
  // The find state and the operation state arrive with the objects and the
  // cryptography issues; they hang off the record here.
};

// The kernel interfaces a framed call works with, made at entry and dropped at
// exit so that no criterion of one call leaks into the next.
struct Interfaces {
  CSlots slots;
  CObjs objs;
  CrtX509 certs;
  DataObj data;
  Des3 des3;
  CSecurityObjs secObjs;
  CPrivateObjs privObjs;
  CPrivateObjs privObjs2;
};

// Process-wide state.
class Module {
 public:
  static Module& Get();

  // The global lock (recursive: a framed function may call another).
  // Guards everything below except the atomics and the vendor settings.
  std::recursive_mutex& Lock() { return m_lock; }

  std::atomic<bool> initialised{false};
  // Set in a forked child until its C_Initialize has started the engine afresh.
  std::atomic<bool> forked{false};
  // Raised by every C_Finalize: a C_WaitForSlotEvent that began before it ends.
  std::atomic<unsigned> finalizeCount{0};

  // Configuration read at load: the card application identifier ("AID", as
  // wide bytes for put_AID), the directory identifier 00 01, the directory save
  // flag ("syncro").
  std::vector<WCHAR> aid;
  std::vector<WCHAR> gdo;
  BYTE syncro = 0;
  bool configured = false;  // "AID" was found

  // Vendor settings: written by the vendor functions without the global lock,
  // read under it, so atomics.
  std::atomic<bool> strongSecurity{true};
  std::atomic<bool> uiVisible{true};
  using CallBack = int (*)(char* text, void* arg);  // C_SetCallBack's callback shape
  std::atomic<CallBack> callbacks[2]{nullptr, nullptr};

  // Slot table and sessions (under the global lock).
  std::vector<SlotRecord> slots;
  std::map<CK_SESSION_HANDLE, std::unique_ptr<SessionRecord>> sessions;
  CK_SESSION_HANDLE lastSessionHandle = 0;
  std::map<DWORD, bool> issuerProfileCards;  // kernel handle -> issuer-profile ATR

  // The slot record of a slot ID, or nullptr when the ID is unknown or was not
  // reported by C_GetSlotList yet (CKR_SLOT_ID_INVALID).
  SlotRecord* FindSlot(CK_SLOT_ID id);
  // The session record of a handle, or nullptr (CKR_SESSION_HANDLE_INVALID).
  SessionRecord* FindSession(CK_SESSION_HANDLE h);
  // Sets the attach criteria on a slot interface: AID, directory identifier and
  // "token present" (the slot interface is then "prepared").
  void PrepareSlots(CSlots& slots) const;
  // True when the card of kernel slot handle h has the answer to reset of an
  // issuer-profile card (whose label and serial number the issuer fixed).
  // Asked once per card: the question costs service round trips, and a
  // handle names one card from insertion to removal.
  bool IsIssuerProfileCard(CSlots& s, DWORD h);

  // The engine's slot table, loaded once for the module (LoadSlots) and
  // released by C_Finalize and unload (UnloadSlots), so that the module owes the
  // engine at most one UnloadSlots whatever other clients of the process do.
  // Under the global lock.
  bool kernelSlotsLoaded = false;
  void EnsureKernelSlots();
  void UnloadKernelSlots();
  // Ends every C_WaitForSlotEvent in progress (it returns
  // CKR_CRYPTOKI_NOT_INITIALIZED once initialised is false).
  void WakeWaiters();

  // Guards the building of the slot table (taken under the global lock; the
  // table is built once, by the first C_GetSlotList that finds it empty).
  std::mutex slotTableBuild;

  // Reads "AID" and "syncro" from the registry. false when "AID" is missing
  // (configured stays false).
  bool LoadConfig();
  // Drops every session, the slot table (logins forgotten, PIN caches wiped)
  // and the buffered objects. Under the global lock.
  void DropState();
  // In a forked child's C_Initialize: forgets the sessions and slots inherited
  // from the parent and lets the engine build its slot table anew, closing
  // nothing of the parent's (its PC/SC handles stay untouched).
  void AbandonAfterFork();
  // In a forked child: replaces the global lock by a new, free one (the
  // parent's may have been held by a thread that does not exist in the child).
  void ResetLockAfterFork();

 private:
  friend class vexa::NoDestructor<Module>;
  Module() = default;
  std::recursive_mutex m_lock;
};

// The entry and exit steps of a framed function. Construct at the top of the
// body; Run executes the body under the global lock after the "PropCert" wait,
// with the trace lines, the per-call interfaces (when needKernel) and the
// exception barrier: any exception becomes CKR_HOST_MEMORY (CKR_DEVICE_ERROR
// when the interfaces cannot be made).
//
//   CK_RV C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR p) {
//     return vexa::p11::Framed("C_GetSlotInfo", [&](vexa::p11::Call& call) -> CK_RV { ... });
//   }
struct Call {
  Module& module;
  Interfaces* kernel = nullptr;  // null unless the frame made the interfaces
};
CK_RV FramedCall(const char* name, bool needKernel, bool needInitialised,
                 CK_RV (*body)(Call&, void*), void* ctx) noexcept;
template <class Body>
CK_RV Framed(const char* name, Body&& body, bool needKernel = true, bool needInitialised = true) noexcept {
  return FramedCall(name, needKernel, needInitialised,
                    [](Call& c, void* p) -> CK_RV { return (*static_cast<Body*>(p))(c); }, &body);
}

}  // namespace vexa::p11
