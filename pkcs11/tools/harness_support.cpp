/*
 * Gives the harness checks their shared pieces: PINs held in heap buffers wiped with
 * OPENSSL_cleanse, a report that prints and counts one line per check, buffers whose guard bytes
 * show writes past a stated length, a validator and a cleaner for blank-padded Cryptoki text
 * fields, and two look-ups through the loaded function list. A Secret comes in through FromFile or
 * FromStdin, and both read one line with FirstLine; the checks then derive wrong or long PINs from
 * it with Altered and Lengthened. Report::Rv and RvIn turn return codes into names with RvName
 * before handing the line to Check, which keeps the pass and fail counts.
 */
#include "harness_support.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace p11harness {

// ---- secrets --------------------------------------------------------------

Secret::~Secret() { Reset(); }

// Takes over the buffer and leaves the source with length 0 and no buffer, so the source's Reset
// then wipes and frees nothing.
Secret::Secret(Secret&& o) noexcept : m_buf(std::move(o.m_buf)), m_len(o.m_len) { o.m_len = 0; }

Secret& Secret::operator=(Secret&& o) noexcept {
  // The self-check keeps Reset from wiping and freeing the very buffer that is about to be taken
  // over.
  if (this != &o) {
    // The old PIN is wiped before its buffer is replaced.
    Reset();
    m_buf = std::move(o.m_buf);
    m_len = o.m_len;
    o.m_len = 0;
  }
  return *this;
}

void Secret::Reset() {
  // The buffer holds m_len bytes plus a terminating NUL (Assign allocates n + 1, Lengthened n + 2
  // for a length of n + 1), so m_len + 1 covers every byte, terminator included.
  if (m_buf) OPENSSL_cleanse(m_buf.get(), m_len + 1);
  m_buf.reset();
  m_len = 0;
}

void Secret::Assign(const unsigned char* p, std::size_t n) {
  Reset();
  // One byte more than the text so data() can also be read as a NUL-terminated string; n = 0 still
  // allocates that one terminator byte.
  m_buf = std::make_unique<unsigned char[]>(n + 1);
  // The copy is skipped for n = 0, so p is not read then.
  if (n > 0) std::memcpy(m_buf.get(), p, n);
  m_buf[n] = 0;
  m_len = n;
}

namespace {

// The first line of what fd gives, read into a fixed buffer that is wiped.
std::optional<Secret> FirstLine(int fd, const std::string& what) {
  // 512 bytes of line plus one for the terminator written after the loop; a longer first line is
  // cut at 512 bytes.
  unsigned char buf[513];
  const std::size_t cap = sizeof(buf) - 1;
  std::size_t n = 0;
  while (n < cap) {
    // Reads until a newline, end of input, an error or a full buffer; EINTR repeats the same read.
    const ssize_t got = ::read(fd, buf + n, cap - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Only the bytes just read are searched, since earlier reads held no newline.
    const auto* nl = static_cast<unsigned char*>(std::memchr(buf + n, '\n', static_cast<std::size_t>(got)));
    n += static_cast<std::size_t>(got);
    if (nl != nullptr) {
      // The line ends at the newline and bytes read after it are dropped: one read of 1234, a
      // newline and x sets n to 4.
      n = static_cast<std::size_t>(nl - buf);
      break;
    }
  }
  // A CRLF line ending loses its carriage return as well.
  if (n > 0 && buf[n - 1] == '\r') --n;
  buf[n] = 0;
  std::optional<Secret> out;
  // An empty line, or one with a NUL inside that FromText's strlen would cut short, counts as no
  // PIN.
  if (n == 0 || std::memchr(buf, 0, n) != nullptr) {
    std::cerr << "vexa-p11harness: no PIN in " << what << "\n";
  } else {
    out = Secret::FromText(reinterpret_cast<const char*>(buf));
  }
  // The stack copy is wiped whether or not a PIN was taken from it.
  OPENSSL_cleanse(buf, sizeof(buf));
  return out;
}

}  // namespace

std::optional<Secret> Secret::FromFile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path part, so the mode and owner checked below
  // are those of the file itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    std::cerr << "vexa-p11harness: cannot open the PIN file " << path << ": " << std::strerror(errno) << "\n";
    return std::nullopt;
  }
  struct stat st {};
  // fstat on the open descriptor checks the very file that is read. Any group or other bit fails:
  // 0600 and 0400 pass, 0640 leaves 040 and is refused, as is a file owned by anyone but the
  // effective user.
  if (::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    std::cerr << "vexa-p11harness: the PIN file " << path << " must be yours and readable only by you (0600)\n";
    ::close(fd);
    return std::nullopt;
  }
  auto s = FirstLine(fd, path);
  ::close(fd);
  return s;
}

// Descriptor 0; bytes after the first newline that arrive in the same read are consumed from
// standard input and lost.
std::optional<Secret> Secret::FromStdin() { return FirstLine(0, "standard input"); }

Secret Secret::FromText(const char* text) {
  Secret s;
  // strlen stops at the first NUL, so text must be NUL-terminated and anything after a NUL is
  // dropped.
  s.Assign(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
  return s;
}

Secret Secret::Altered() const {
  Secret s;
  s.Assign(m_buf.get(), m_len);
  // The last byte becomes 9, or 0 when it already was 9, so the copy has the same length but
  // differs: 1234 gives 1239, 1239 gives 1230. An empty PIN stays empty.
  if (s.m_len > 0) s.m_buf[s.m_len - 1] = s.m_buf[s.m_len - 1] == '9' ? '0' : static_cast<unsigned char>('9');
  return s;
}

Secret Secret::Lengthened(std::size_t n) const {
  Secret s;
  // n + 1 characters plus the terminator.
  s.m_buf = std::make_unique<unsigned char[]>(n + 2);
  // The PIN repeats to fill n + 1 characters, one past n: PIN 1234 with n = 6 gives 1234123; an
  // empty PIN gives all 1s.
  for (std::size_t i = 0; i <= n; ++i) s.m_buf[i] = m_len > 0 ? m_buf[i % m_len] : '1';
  s.m_len = n + 1;
  s.m_buf[s.m_len] = 0;
  return s;
}

// ---- report ---------------------------------------------------------------

bool Report::Check(const std::string& name, bool ok, const std::string& detail) {
  if (ok) {
    ++m_passed;
    // The detail goes in parentheses only when there is one, as ok   name (detail); the temporary
    // detail + ")" lives until the end of the call, so its c_str stays valid for printf.
    std::printf("ok   %s%s%s\n", name.c_str(), detail.empty() ? "" : " (",
                detail.empty() ? "" : (detail + ")").c_str());
  } else {
    ++m_failed;
    std::printf("FAIL %s: %s\n", name.c_str(), detail.c_str());
  }
  // Flushing each line keeps it on stdout even if a later module call ends the process, and keeps
  // a forked child from printing buffered lines a second time.
  std::fflush(stdout);
  return ok;
}

bool Report::Rv(const std::string& name, CK_RV got, CK_RV want, const std::string& more) {
  if (got == want) return Check(name, true, more);
  // A failure reads, for instance: got CKR_ARGUMENTS_BAD, want CKR_OK; followed by more when
  // given.
  return Check(name, false, "got " + RvName(got) + ", want " + RvName(want) + (more.empty() ? "" : "; " + more));
}

bool Report::RvIn(const std::string& name, CK_RV got, std::initializer_list<CK_RV> wants, const std::string& more) {
  if (std::find(wants.begin(), wants.end(), got) != wants.end())
    return Check(name, true, RvName(got) + (more.empty() ? "" : "; " + more));
  std::string list;
  // Joins the wanted names with or: {CKR_ARGUMENTS_BAD, CKR_FUNCTION_FAILED} gives
  // CKR_ARGUMENTS_BAD or CKR_FUNCTION_FAILED.
  for (CK_RV w : wants) list += (list.empty() ? "" : " or ") + RvName(w);
  return Check(name, false, "got " + RvName(got) + ", want " + list + (more.empty() ? "" : "; " + more));
}

// Skips and notes count neither as passed nor as failed.
void Report::Skip(const std::string& name, const std::string& reason) {
  std::printf("skip %s: %s\n", name.c_str(), reason.c_str());
  std::fflush(stdout);
}

void Report::Note(const std::string& text) {
  std::printf("#    %s\n", text.c_str());
  std::fflush(stdout);
}

std::string Hex(unsigned long v) {
  char b[32];
  // Upper-case hexadecimal with a 0x prefix, as 0x5EEDBEEF; 32 bytes hold any unsigned long.
  std::snprintf(b, sizeof(b), "0x%lX", v);
  return b;
}

std::string RvName(CK_RV rv) {
// Each X(name) becomes a case that returns the constant's own spelling; a code not listed, such as
// one from a vendor range, comes out through Hex instead.
#define X(n) \
  case n:    \
    return #n;
  switch (rv) {
    X(CKR_OK)
    X(CKR_CANCEL) X(CKR_HOST_MEMORY) X(CKR_SLOT_ID_INVALID) X(CKR_GENERAL_ERROR) X(CKR_FUNCTION_FAILED) X(
        CKR_ARGUMENTS_BAD) X(CKR_NO_EVENT) X(CKR_NEED_TO_CREATE_THREADS) X(CKR_CANT_LOCK) X(CKR_ATTRIBUTE_READ_ONLY)
        X(CKR_ATTRIBUTE_SENSITIVE) X(CKR_ATTRIBUTE_TYPE_INVALID) X(CKR_ATTRIBUTE_VALUE_INVALID) X(CKR_ACTION_PROHIBITED)
            X(CKR_DATA_INVALID) X(CKR_DATA_LEN_RANGE) X(CKR_DEVICE_ERROR) X(CKR_DEVICE_MEMORY) X(CKR_DEVICE_REMOVED) X(
                CKR_ENCRYPTED_DATA_INVALID) X(CKR_ENCRYPTED_DATA_LEN_RANGE) X(CKR_FUNCTION_CANCELED)
                X(CKR_FUNCTION_NOT_PARALLEL) X(CKR_FUNCTION_NOT_SUPPORTED) X(CKR_KEY_HANDLE_INVALID) X(
                    CKR_KEY_SIZE_RANGE) X(CKR_KEY_TYPE_INCONSISTENT) X(CKR_KEY_NOT_NEEDED) X(CKR_KEY_CHANGED)
                    X(CKR_KEY_NEEDED) X(CKR_KEY_INDIGESTIBLE) X(CKR_KEY_FUNCTION_NOT_PERMITTED) X(CKR_KEY_NOT_WRAPPABLE)
                        X(CKR_KEY_UNEXTRACTABLE) X(CKR_MECHANISM_INVALID) X(CKR_MECHANISM_PARAM_INVALID) X(
                            CKR_OBJECT_HANDLE_INVALID) X(CKR_OPERATION_ACTIVE) X(CKR_OPERATION_NOT_INITIALIZED)
                            X(CKR_PIN_INCORRECT) X(CKR_PIN_INVALID) X(CKR_PIN_LEN_RANGE) X(CKR_PIN_EXPIRED) X(
                                CKR_PIN_LOCKED) X(CKR_SESSION_CLOSED) X(CKR_SESSION_COUNT) X(CKR_SESSION_HANDLE_INVALID)
                                X(CKR_SESSION_PARALLEL_NOT_SUPPORTED) X(CKR_SESSION_READ_ONLY) X(CKR_SESSION_EXISTS) X(
                                    CKR_SESSION_READ_ONLY_EXISTS) X(CKR_SESSION_READ_WRITE_SO_EXISTS)
                                    X(CKR_SIGNATURE_INVALID) X(CKR_SIGNATURE_LEN_RANGE) X(CKR_TEMPLATE_INCOMPLETE) X(
                                        CKR_TEMPLATE_INCONSISTENT) X(CKR_TOKEN_NOT_PRESENT) X(CKR_TOKEN_NOT_RECOGNIZED)
                                        X(CKR_TOKEN_WRITE_PROTECTED) X(CKR_UNWRAPPING_KEY_SIZE_RANGE) X(
                                            CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT) X(CKR_USER_ALREADY_LOGGED_IN)
                                            X(CKR_USER_NOT_LOGGED_IN) X(CKR_USER_PIN_NOT_INITIALIZED) X(
                                                CKR_USER_TYPE_INVALID) X(CKR_USER_ANOTHER_ALREADY_LOGGED_IN)
                                                X(CKR_USER_TOO_MANY_TYPES) X(CKR_WRAPPED_KEY_INVALID) X(
                                                    CKR_WRAPPED_KEY_LEN_RANGE) X(CKR_WRAPPING_KEY_HANDLE_INVALID)
                                                    X(CKR_WRAPPING_KEY_SIZE_RANGE) X(CKR_WRAPPING_KEY_TYPE_INCONSISTENT)
                                                        X(CKR_RANDOM_SEED_NOT_SUPPORTED) X(CKR_RANDOM_NO_RNG)
                                                            X(CKR_DOMAIN_PARAMS_INVALID) X(CKR_CURVE_NOT_SUPPORTED) X(
                                                                CKR_BUFFER_TOO_SMALL) X(CKR_SAVED_STATE_INVALID)
                                                                X(CKR_INFORMATION_SENSITIVE) X(CKR_STATE_UNSAVEABLE) X(
                                                                    CKR_CRYPTOKI_NOT_INITIALIZED)
                                                                    X(CKR_CRYPTOKI_ALREADY_INITIALIZED) X(CKR_MUTEX_BAD)
                                                                        X(CKR_MUTEX_NOT_LOCKED) X(CKR_NEW_PIN_MODE) X(
                                                                            CKR_NEXT_OTP) X(CKR_EXCEEDED_MAX_ITERATIONS)
                                                                            X(CKR_FIPS_SELF_TEST_FAILED)
                                                                                X(CKR_LIBRARY_LOAD_FAILED)
                                                                                    X(CKR_PIN_TOO_WEAK) X(
                                                                                        CKR_PUBLIC_KEY_INVALID)
                                                                                        X(CKR_FUNCTION_REJECTED) default
        : return Hex(rv);
  }
#undef X
}

// ---- guarded buffers ------------------------------------------------------

Guarded::Guarded(std::size_t stated) : m_stated(stated), m_buf(new unsigned char[stated + kGuard]) {
  // The stated part and the guard share one fill pattern, so Untouched can tell whether the module
  // wrote anything at all.
  std::memset(m_buf.get(), kFill, stated + kGuard);
}

bool Guarded::GuardIntact() const {
  // Only the kGuard bytes from m_stated on are checked: with stated 10 they are bytes 10 to 57.
  return std::all_of(m_buf.get() + m_stated, m_buf.get() + m_stated + kGuard,
                     [](unsigned char b) { return b == kFill; });
}

bool Guarded::Untouched() const {
  // Checks every byte, stated part included; a byte written with the fill value itself cannot be
  // told apart.
  return std::all_of(m_buf.get(), m_buf.get() + m_stated + kGuard, [](unsigned char b) { return b == kFill; });
}

// ---- fixed-width text -----------------------------------------------------

std::string PaddedTextProblem(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    // NUL, the C0 controls and DEL are refused outright, before any UTF-8 decoding.
    if (b == 0) return "NUL at offset " + std::to_string(i);
    if (b < 0x20 || b == 0x7F) return "control character " + Hex(b) + " at offset " + std::to_string(i);
    std::size_t more = 0;
    // The lead byte gives the number of continuation bytes: C2 to DF one, E0 to EF two, F0 to F4
    // three; C0, C1, lone continuation bytes 80 to BF and F5 to FF are refused.
    if (b < 0x80)
      more = 0;
    else if ((b & 0xE0) == 0xC0 && b >= 0xC2)
      more = 1;
    else if ((b & 0xF0) == 0xE0)
      more = 2;
    else if ((b & 0xF8) == 0xF0 && b <= 0xF4)
      more = 3;
    else
      return "byte " + Hex(b) + " at offset " + std::to_string(i) + " is not UTF-8";
    // The last continuation byte sits at i + more, which must be below n: in a 32-byte field a
    // three-byte sequence starting at offset 30 is cut.
    if (i + more >= n && more > 0) return "UTF-8 sequence cut at the end of the field";
    for (std::size_t k = 1; k <= more; ++k) {
      // Each continuation byte must have the form 10xxxxxx.
      if ((p[i + k] & 0xC0) != 0x80) return "broken UTF-8 sequence at offset " + std::to_string(i);
    }
    i += more + 1;
  }
  return {};
}

std::string PaddedText(const unsigned char* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  for (char& ch : s) {
    // Control bytes become ? so the report line stays on one line.
    if (static_cast<unsigned char>(ch) < 0x20) ch = '?';
  }
  return s;
}

// ---- shared look-ups ------------------------------------------------------

std::optional<CK_TOKEN_INFO> TokenInfo(Ctx& c, CK_SLOT_ID slot) {
  CK_TOKEN_INFO ti{};
  // Any code other than CKR_OK gives nullopt; the code itself is not kept.
  if (c.f->C_GetTokenInfo(slot, &ti) != CKR_OK) return std::nullopt;
  return ti;
}

CK_STATE SessionState(Ctx& c, CK_SESSION_HANDLE h) {
  CK_SESSION_INFO si{};
  // ~0 lies far from the standard session states, which run from 0 to 4, so callers can tell a
  // failed call from a state.
  if (c.f->C_GetSessionInfo(h, &si) != CKR_OK) return ~CK_STATE{0};
  return si.state;
}

}  // namespace p11harness
