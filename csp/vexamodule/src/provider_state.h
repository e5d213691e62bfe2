// The provider's process-wide state and the frame every entry point runs in.
//
// One ProviderState per process (ProviderState::Get). Its lock (recursive: a
// PIN dialog may call back into the provider on the same thread) serialises
// every entry point completely, engine and card work included; the engine's own
// locks are taken inside it. Everything in ProviderState and in the contexts
// and reader entries it owns is read and written under that lock only.
//
// Handles. The HCRYPTPROV an application holds is the delegate's handle: the
// services' built-in software provider opened on a keyset of the same container
// name. Hash handles and non-card key handles are the delegate's and pass
// through unchanged. Key handles 1, 2 and 3 (never issued by the delegate) stand
// for the container's card key (the card key pseudo-handles below).
//
// Entry points return TRUE, or FALSE with the reason in the thread's last error
// (the services' SetLastError). A body reports a failure with Fail(code), or
// returns FALSE after a failing delegate call, leaving the delegate's error.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vexa/kernel/objs.h"
#include "vexa/kernel/privobjs.h"
#include "vexa/kernel/secobjs.h"
#include "vexa/kernel/slots.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/wintypes.h"
#include "vexa/services/cspdk.h"
#include "vexa/services/wincrypt.h"

namespace vexa::csp {

// ---- card key pseudo-handles ------------------------------------------------
// 1: the exchange key (AT_KEYEXCHANGE, engine usage 3, the exchange PIN);
// 2: the signature key (AT_SIGNATURE, engine usage 1, the signature PIN);
// 3: traced as "AT_ENCRYPTION" (key spec 3, engine usage 2, the administrator PIN).
// A container holds at most one card key pair; the handle chooses the PIN and,
// when a key is made, the engine usage.
inline constexpr HCRYPTKEY kCardExcKey = 1;
inline constexpr HCRYPTKEY kCardSigKey = 2;
inline constexpr HCRYPTKEY kCardEncKey = 3;
inline bool IsCardKey(HCRYPTKEY h) { return h >= 1 && h <= 3; }
// Engine usage for a card key handle (3, 1, 2); 0 for any other handle.
BYTE KernelUsageOfCardKey(HCRYPTKEY h);
// Card key handle for an engine usage: 3 -> 1, 1 -> 2, anything else -> 3.
HCRYPTKEY CardKeyOfKernelUsage(BYTE usage);
// "CARD_EXC_HKEY", "CARD_SIG_HKEY", "CARD_ENC_HKEY" or "delegate key".
const char* CardKeyTraceName(HCRYPTKEY h);

// ---- errors of PIN verification (PC/SC codes as DWORD) -----------------------
inline constexpr DWORD kScardNoAccess = 0x80100027u;
inline constexpr DWORD kScardRemovedCard = 0x80100069u;
inline constexpr DWORD kScardWrongChv = 0x8010006Bu;
inline constexpr DWORD kScardChvBlocked = 0x8010006Cu;
inline constexpr DWORD kScardCancelledByUser = 0x8010006Eu;

// ---- limits ---------------------------------------------------------------------
// Longest reader and container names taken (bytes, terminator not counted);
// longer names are refused, never cut.
inline constexpr std::size_t kMaxReaderName = 255;
inline constexpr std::size_t kMaxContainerName = 1023;
// The name of the default container.
inline constexpr const char* kDefaultContainer = "DefaultContainer";

// ---- contexts -------------------------------------------------------------------
enum ContextMode : DWORD {
  kModeOrdinary = 0,   // flags other than those below (CRYPT_SILENT, CRYPT_MACHINE_KEYSET, ...)
  kModeVerify = 1,     // CRYPT_VERIFYCONTEXT: no card key operation, no card writes
  kModeDelete = 2,     // CRYPT_DELETEKEYSET: never stored
  kModeNewKeyset = 3,  // CRYPT_NEWKEYSET: the container was just created
  kModeOpen = 6,       // dwFlags == 0: an existing container
};

// One per successful CPAcquireContext, kept under the delegate's handle.
struct ProviderContext {
  HCRYPTPROV hProv = 0;        // the delegate's handle (the application's handle too)
  DWORD lastKeySpec = 0;       // key spec last resolved by CPGetUserKey (0 until then)
  DWORD keyBits = 0;           // modulus bits of the container's card key
  std::string reader;          // reader chosen; empty for a verify-only context
  std::string container;       // container name
  DWORD pubKeyBlobLen[3] = {};  // PUBLICKEYBLOB length remembered per card key handle (index handle-1)
  bool silent = false;         // CRYPT_SILENT was given
  DWORD mode = kModeOrdinary;  // ContextMode
  long enumCursor = 0;         // container enumeration: the engine's find index (this context's own)
  // Delegate key handles the card-key operations keep for this context, per
  // card key handle (index handle-1); 0: none. Destroyed at release.
  HCRYPTKEY cachedDelegateKey[3] = {};
};

// Wipes a remembered PIN's whole buffer (also a short PIN kept inside the
// string object, which the wiping allocator never sees) and forgets it.
void WipePin(std::optional<SecureString>& pin) noexcept;

// One per reader name seen by a non-verify CPAcquireContext.
struct ReaderEntry {
  ReaderEntry() = default;
  ReaderEntry(const ReaderEntry&) = delete;
  ReaderEntry& operator=(const ReaderEntry&) = delete;
  ~ReaderEntry() { ForgetPins(); }

  std::string reader;        // the key (compared case-sensitively)
  std::vector<BYTE> uid;     // UID of the card last seen in the reader (empty: none yet)
  // PINs remembered per card key handle (index handle-1: exchange, signature,
  // administrator); none until a verification succeeded or a PIN was given.
  std::optional<SecureString> pins[3];
  // The engine's slot handle of the card the PINs belong to (0: not known,
  // e.g. after the slot list was loaded again). The handle changes when the
  // card leaves, so a changed handle means the PINs' card has gone.
  DWORD pinSlot = 0;

  // The PIN remembered for a card key handle, or nullptr.
  const SecureString* PinFor(HCRYPTKEY cardKey) const;
  // Remembers pin for all three handles.
  void RememberPin(const SecureString& pin);
  // Forgets all three PINs (their buffers wipe themselves).
  void ForgetPins();
};

// Process-wide state. Everything below is under Lock().
class ProviderState {
 public:
  static ProviderState& Get();
  // The provider lock: guards every member below, the contexts and the reader
  // entries, for the whole of every entry point.
  std::recursive_mutex& Lock() { return m_lock; }

  // Configuration read at load (HKLM "Software\VEXA_API_10").
  std::vector<WCHAR> aid;   // "AID" as wide bytes; empty: no AID criterion
  std::vector<WCHAR> gdo;   // directory identifier 00 01 as wide bytes
  bool syncro = false;      // "syncro": save the directory after every key or certificate write
  bool findCertById = false;  // "FindCertByID"
  bool pinCache = true;     // "PinCache": keep PINs between operations and contexts

  // Contexts by delegate handle; reader entries by name.
  std::map<HCRYPTPROV, std::unique_ptr<ProviderContext>> contexts;
  std::vector<std::unique_ptr<ReaderEntry>> readers;
  ProviderContext* FindContext(HCRYPTPROV h);
  ReaderEntry* FindReader(const std::string& name);

  // PINs. currentPin: the PIN of the operation in progress (kept after it only
  // with PIN caching); pinVerified: currentPin was accepted by the card of
  // currentPinUid. ppPins: the PINs given with PP_KEYEXCHANGE_PIN (index 0),
  // PP_SIGNATURE_PIN (1) and PP_ADMIN_PIN (2).
  std::optional<SecureString> currentPin;
  std::vector<BYTE> currentPinUid;
  DWORD currentPinSlot = 0;  // slot handle of currentPin's card (0: not known)
  bool pinVerified = false;
  std::optional<SecureString> ppPins[3];
  std::vector<BYTE> ppPinsUid;  // UID of the card the PP PINs were given for
  DWORD ppPinsSlot = 0;         // its slot handle (0: not known)
  bool logonMode = false;
  bool inPinDialog = false;  // a PIN dialog of this process is showing (re-entrancy guard)
  void ForgetCurrentPin();
  // Forgets the PINs given with PP_*_PIN.
  void ForgetPpPins();
  // Forgets every copy of a PIN the card refused: the current PIN, the PP PINs
  // and the PINs of every reader entry equal to it.
  void ForgetRefusedPin(const SecureString& pin);
  // Forgets (wipes) every remembered PIN whose card has left its reader, as
  // far as the engine's slot list shows it: the card's slot handle changed or
  // the slot holds no card. A PIN whose handle is not known (the slot list was
  // loaded again since) is kept only while a card with its UID is there, and
  // then takes that card's handle. Nothing happens while the slot list is not
  // loaded (no card is watched then): the next slot initialisation looks.
  // Run at the start of every entry point and after the slot list loads.
  void ForgetPinsOfCardsGone();
  // Whether any PIN copy is held (current, PP or a reader entry's).
  bool HoldsAnyPin() const;

  // The card last initialised.
  std::vector<BYTE> lastUid;
  DWORD lastSlot = 0;
  long gdoVersion = 2;

  // The engine's slot list as the provider loaded it (LoadSlots calls it owes).
  int slotsLoaded = 0;
  void EnsureSlotsLoaded();
  void UnloadSlots();

 private:
  ProviderState() = default;
  ~ProviderState() {
    ForgetCurrentPin();
    ForgetPpPins();
  }
  friend struct ProviderStateHolder;
  std::recursive_mutex m_lock;
};

// ---- one card operation ------------------------------------------------------
// The engine objects for one card operation, made on demand and dropped at its
// end. A CardOp that ends without Succeeded() forgets the current PIN; one that
// succeeded keeps it only with PIN caching.
class CardOp {
 public:
  explicit CardOp(ProviderState& state);
  ~CardOp();
  CardOp(const CardOp&) = delete;
  CardOp& operator=(const CardOp&) = delete;

  // Slot initialisation ("Initialization_Slot") for a reader: loads the slot
  // list when needed, finds and attaches the reader's slot, reads the card's UID
  // and directory version. 0 or NTE_FAIL. The engine objects below are then
  // set to the slot (and the AID criterion when one is configured).
  DWORD InitSlot(const std::string& reader);

  // The first live private key (certificate) labelled label on the slot:
  // 0 with its handle (the object also becomes current in keys / certs), or
  // NTE_BAD_KEYSET when there is none, NTE_FAIL on an engine failure.
  DWORD FindLiveKey(const std::string& label, DWORD* hObj);
  DWORD FindLiveCert(const std::string& label, DWORD* hObj);

  void Succeeded() { m_ok = true; }

  ProviderState& state;
  CSlots slots;
  CPrivateObjs keys;
  CSecurityObjs pins;
  CrtX509 certs;
  DWORD hSlot = 0;
  std::vector<BYTE> uid;
  long gdoVersion = 2;

 private:
  bool m_ok = false;
};

// Label / attribute helpers: the wide form of the attribute types CKA_LABEL (3)
// and CKA_ID (0x102) as engine attribute keys, a text as a wide byte buffer.
std::vector<WCHAR> AttributeKey(DWORD type);
std::vector<WCHAR> WideBytes(const std::string& text);
// True for the states that count as absent (1, 8, 16).
inline bool IsAbsentState(DWORD state) { return state == 1 || state == 8 || state == 16; }

// ---- PIN verification --------------------------------------------------------
// Verifies the card's PIN before a use of the card key cardKey (1-3) of ctx on
// op's slot ("Verify_PIN"): a PIN already verified passes at once; a remembered
// PIN is submitted once (forgotten everywhere when the card refuses it); else
// the PIN dialog asks until the card accepts, the user cancels or the PIN
// blocks (with an offer to unblock it with the PUK). cardKey 0 takes no PIN
// remembered for a card key (the current PIN only). A PIN-pad reader or a
// fingerprint card is never sent a remembered PIN. Returns 0, or
// kScardWrongChv, kScardChvBlocked, kScardCancelledByUser, kScardNoAccess. On
// success the PIN used is remembered in the context's reader entry.
DWORD VerifyPin(CardOp& op, ProviderContext& ctx, HCRYPTKEY cardKey);
// The same loop against the own PIN object of a key marked for secondary
// authentication (hKeyObj: the engine's private key handle; 0: a key about to
// be made user-protected, guarded by the token's secondary-authentication PIN).
DWORD VerifySecondaryAuthPin(CardOp& op, ProviderContext& ctx, DWORD hKeyObj);

// ---- the frame -----------------------------------------------------------------
struct Call {
  ProviderState& state;
  ProviderContext* ctx;  // the caller's context (null only for CPAcquireContext)
};

// Sets the thread's last error and returns FALSE.
BOOL Fail(DWORD code);

using FramedBody = BOOL (*)(Call& call, void* arg);
// Runs body in the frame: trace "IN  -> name", the provider lock, the bounded
// "PropCert" wait (unless SetVexamonLock), the context lookup by hProv when
// needContext (NTE_BAD_UID), "PropCert" set and "OUT -> name - (0x...)" on
// leaving; an exception is answered FALSE with E_OUTOFMEMORY.
BOOL RunFramed(const char* name, HCRYPTPROV hProv, bool needContext, FramedBody body, void* arg) noexcept;

template <class F>
BOOL Framed(const char* name, HCRYPTPROV hProv, F&& body) noexcept {
  return RunFramed(name, hProv, true,
                   [](Call& c, void* a) -> BOOL { return (*static_cast<F*>(a))(c); }, &body);
}
template <class F>
BOOL FramedNoContext(const char* name, F&& body) noexcept {
  return RunFramed(name, 0, false, [](Call& c, void* a) -> BOOL { return (*static_cast<F*>(a))(c); }, &body);
}

// ---- card key entry points (src/keys/) ------------------------------------------
// Called inside the frame with the caller's context; each decides between the
// card key and the delegate and returns as the entry point does.
namespace keys {
BOOL GenKey(Call& c, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL SetKeyParam(Call& c, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL GetKeyParam(Call& c, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags);
BOOL ExportKey(Call& c, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
               DWORD* pcbDataLen);
BOOL ImportKey(Call& c, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL Encrypt(Call& c, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
             DWORD* pcbDataLen, DWORD cbBufLen);
BOOL Decrypt(Call& c, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
             DWORD* pcbDataLen);
BOOL SignHash(Call& c, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
              BYTE* pbSignature, DWORD* pcbSigLen);
BOOL VerifySignature(Call& c, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen, HCRYPTKEY hPubKey,
                     LPCWSTR szDescription, DWORD dwFlags);
BOOL GenRandom(Call& c, DWORD cbLen, BYTE* pbBuffer);
BOOL GetUserKey(Call& c, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
}  // namespace keys

}  // namespace vexa::csp
