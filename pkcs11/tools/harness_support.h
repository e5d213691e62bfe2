// What every check of the PKCS#11 harness shares: the report (one line per
// check), buffers with guard bytes behind them, the rules for the fixed-width
// text fields, return-code names, a PIN that wipes itself, and the state the
// checks pass on to each other.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace p11harness {

// ---- options ------------------------------------------------------------

struct Options {
  std::string module;           // the module file to load
  bool noToken = false;         // host-only checks (no token needed)
  std::string tokenLabel;       // the token to use (default: the first initialised one)
  std::string pinFile;          // the user PIN, in a file readable only by its owner
  bool pinStdin = false;        // the user PIN, first line of standard input
  bool wrongPin = false;        // also try one wrong PIN (costs one try on a card)
  bool fork = false;            // a forked child initialises and logs in while the parent goes on
  bool forkFresh = false;       // ...and starts uninitialised (C_Initialize must return CKR_OK)
  bool noWaitFinalize = false;  // skip the blocked C_WaitForSlotEvent woken by C_Finalize
  bool changePin = false;       // C_SetPIN to another PIN and back
  bool lockAndUnblock = false;  // wrong PINs until locked, then the SO unblocks (needs the SO PIN)
  std::string initToken;        // --init-token LABEL: initialise a free token and stop
  std::string soPinFile;        // the SO PIN (for --init-token, or the SO checks)
  std::vector<std::string> skip;  // --skip NAME: checks not to run (for a module that crashes on them)
};

// ---- secrets --------------------------------------------------------------

// A PIN read from a file or standard input; wiped when released.
class Secret {
 public:
  Secret() = default;
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept;
  Secret& operator=(Secret&& o) noexcept;

  // The first line of a file that only its owner may read (nullopt and a
  // message on standard error when it cannot be read or others may read it).
  static std::optional<Secret> FromFile(const std::string& path);
  // The first line of standard input.
  static std::optional<Secret> FromStdin();
  static Secret FromText(const char* text);

  bool empty() const { return m_len == 0; }
  CK_UTF8CHAR_PTR data() const { return m_buf.get(); }
  CK_ULONG size() const { return m_len; }
  // A copy with the last character changed (a wrong PIN of the same length).
  Secret Altered() const;
  // A copy made longer than n characters.
  Secret Lengthened(std::size_t n) const;

 private:
  void Reset();
  void Assign(const unsigned char* p, std::size_t n);
  std::unique_ptr<unsigned char[]> m_buf;
  std::size_t m_len = 0;
};

// ---- report ---------------------------------------------------------------

class Report {
 public:
  // One line: "ok   name", "FAIL name: detail".
  bool Check(const std::string& name, bool ok, const std::string& detail = {});
  // As Check, but whyNot is shown only when the check fails.
  bool Must(const std::string& name, bool ok, const std::string& whyNot) { return Check(name, ok, ok ? "" : whyNot); }
  // The code must be want.
  bool Rv(const std::string& name, CK_RV got, CK_RV want, const std::string& more = {});
  // The code must be one of wants.
  bool RvIn(const std::string& name, CK_RV got, std::initializer_list<CK_RV> wants, const std::string& more = {});
  void Skip(const std::string& name, const std::string& reason);
  void Note(const std::string& text);
  int failed() const { return m_failed; }
  int passed() const { return m_passed; }

 private:
  int m_failed = 0;
  int m_passed = 0;
};

std::string RvName(CK_RV rv);
std::string Hex(unsigned long v);

// ---- guarded buffers ------------------------------------------------------

// A buffer of a stated length followed by guard bytes, all filled with one
// pattern: what a module writes past the stated length shows in the guard.
class Guarded {
 public:
  static constexpr std::size_t kGuard = 48;
  static constexpr unsigned char kFill = 0xA5;

  explicit Guarded(std::size_t stated);
  unsigned char* data() { return m_buf.get(); }
  template <class T>
  T* as() {
    return reinterpret_cast<T*>(m_buf.get());
  }
  std::size_t stated() const { return m_stated; }
  // The guard bytes behind the stated length are untouched.
  bool GuardIntact() const;
  // Not one byte of the stated length nor the guard was written.
  bool Untouched() const;

 private:
  std::size_t m_stated;
  std::unique_ptr<unsigned char[]> m_buf;
};

// A fixed-width text field of a Cryptoki structure must be UTF-8 text without
// NUL or control characters, padded with blanks: "" when it is, else what is wrong.
std::string PaddedTextProblem(const unsigned char* p, std::size_t n);
// The field's text without its padding (for the report).
std::string PaddedText(const unsigned char* p, std::size_t n);

// ---- what the checks share ------------------------------------------------

struct Ctx {
  Options opt;
  Report report;
  void* lib = nullptr;
  CK_FUNCTION_LIST_PTR f = nullptr;
  std::optional<Secret> pin;
  std::optional<Secret> soPin;
  std::vector<CK_SLOT_ID> slots;    // every slot
  std::vector<CK_SLOT_ID> present;  // the slots with a token
  std::optional<CK_SLOT_ID> empty;  // a slot without a token, when there is one
  std::optional<CK_SLOT_ID> token;  // the token the session checks use
  CK_SLOT_ID invalidSlot = 0x7FFFFFF0;
  CK_TOKEN_INFO tokenInfo{};        // of *token

  // False (and a "skip" line) when the check was named by --skip.
  bool Wanted(const std::string& name) {
    for (const auto& n : opt.skip) {
      if (n == name) {
        report.Skip(name, "--skip");
        return false;
      }
    }
    return true;
  }
};

// A session handle no module gave out in this run.
inline constexpr CK_SESSION_HANDLE kBogusSession = 0x5EEDBEEF;

// The check groups, in the order main runs them.
bool CheckLoad(Ctx& c);  // false: the module cannot be used
void CheckUninitialised(Ctx& c);
void CheckInitialize(Ctx& c);  // leaves the module finalised
void CheckInfo(Ctx& c);
void CheckSlots(Ctx& c);  // finds slots, the token, an empty slot
void CheckTokenInfo(Ctx& c);
void CheckMechanisms(Ctx& c);
void CheckWaitNonBlocking(Ctx& c);
void CheckSessions(Ctx& c);
void CheckObjects(Ctx& c);
void CheckLoginRefusals(Ctx& c);
void CheckLogin(Ctx& c);           // with the PIN
void CheckChangePin(Ctx& c);       // with the PIN
void CheckSoLogin(Ctx& c);         // with the SO PIN
void CheckLockAndUnblock(Ctx& c);  // with both PINs
void CheckLegacy(Ctx& c);
void CheckFork(Ctx& c);
void CheckReinitialise(Ctx& c);  // sessions do not outlive C_Finalize
void CheckThreads(Ctx& c);       // calls from several threads at once (initialised for it)
void CheckWaitFinalize(Ctx& c);  // leaves the module finalised

// The token's information now (nullopt when the call fails).
std::optional<CK_TOKEN_INFO> TokenInfo(Ctx& c, CK_SLOT_ID slot);
// A session's state, or ~0 when the call fails.
CK_STATE SessionState(Ctx& c, CK_SESSION_HANDLE h);

}  // namespace p11harness
