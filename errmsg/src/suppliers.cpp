/*
 * Implements the three built-in suppliers; each answers only its own codes and leaves text
 * untouched for the rest. The system supplier tries C library errno texts, then pcsc-lite's texts.
 * The card status and PKCS#11 suppliers strip kCodeBase, map the low 16 bits to a string id
 * through the tables, and load that id's text. Text registers the string tables on first use, and
 * a failed registration throws out of the supplier.
 */
#include "suppliers.h"

#include <PCSC/winscard.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "tables.h"
#include "vexa/platform/stringtable.h"

namespace vexa::errmsg {
namespace {

// The largest value taken for an errno value; every errno of the system is far
// below.
constexpr unsigned long kErrnoMax = 4095;

// The PC/SC result codes pcsc-lite defines.
constexpr unsigned long kPcscCodes[] = {
    SCARD_F_INTERNAL_ERROR, SCARD_E_CANCELLED, SCARD_E_INVALID_HANDLE, SCARD_E_INVALID_PARAMETER,
    SCARD_E_INVALID_TARGET, SCARD_E_NO_MEMORY, SCARD_F_WAITED_TOO_LONG, SCARD_E_INSUFFICIENT_BUFFER,
    SCARD_E_UNKNOWN_READER, SCARD_E_TIMEOUT, SCARD_E_SHARING_VIOLATION, SCARD_E_NO_SMARTCARD,
    SCARD_E_UNKNOWN_CARD, SCARD_E_CANT_DISPOSE, SCARD_E_PROTO_MISMATCH, SCARD_E_NOT_READY,
    SCARD_E_INVALID_VALUE, SCARD_E_SYSTEM_CANCELLED, SCARD_F_COMM_ERROR, SCARD_F_UNKNOWN_ERROR,
    SCARD_E_INVALID_ATR, SCARD_E_NOT_TRANSACTED, SCARD_E_READER_UNAVAILABLE, SCARD_E_PCI_TOO_SMALL,
    SCARD_E_READER_UNSUPPORTED, SCARD_E_DUPLICATE_READER, SCARD_E_CARD_UNSUPPORTED, SCARD_E_NO_SERVICE,
    SCARD_E_SERVICE_STOPPED, SCARD_E_UNEXPECTED, SCARD_E_ICC_INSTALLATION, SCARD_E_ICC_CREATEORDER,
    SCARD_E_DIR_NOT_FOUND, SCARD_E_FILE_NOT_FOUND, SCARD_E_NO_DIR, SCARD_E_NO_FILE, SCARD_E_NO_ACCESS,
    SCARD_E_WRITE_TOO_MANY, SCARD_E_BAD_SEEK, SCARD_E_INVALID_CHV, SCARD_E_UNKNOWN_RES_MNG,
    SCARD_E_NO_SUCH_CERTIFICATE, SCARD_E_CERTIFICATE_UNAVAILABLE, SCARD_E_NO_READERS_AVAILABLE,
    SCARD_E_COMM_DATA_LOST, SCARD_E_NO_KEY_CONTAINER, SCARD_E_SERVER_TOO_BUSY, SCARD_W_UNSUPPORTED_CARD,
    SCARD_W_UNRESPONSIVE_CARD, SCARD_W_UNPOWERED_CARD, SCARD_W_RESET_CARD, SCARD_W_REMOVED_CARD,
    SCARD_W_SECURITY_VIOLATION, SCARD_W_WRONG_CHV, SCARD_W_CHV_BLOCKED, SCARD_W_EOF,
    SCARD_W_CANCELLED_BY_USER, SCARD_W_CARD_NOT_AUTHENTICATED,
};

// pcsc_stringify_error writes into one static buffer of the PC/SC library: this
// lock guards that buffer from the call until the text is copied.
std::mutex g_pcscTextLock;

// Only codes listed in kPcscCodes reach pcsc_stringify_error, so no other number gets a generic
// text. The lock lasts through the return statement, because the std::string is built before the
// guard is destroyed.
std::optional<std::string> PcscText(unsigned long code) {
  bool known = false;
  for (unsigned long c : kPcscCodes) known = known || c == code;
  if (!known) return std::nullopt;
  std::lock_guard<std::mutex> guard(g_pcscTextLock);  // guards pcsc-lite's text buffer
  const char* text = pcsc_stringify_error(static_cast<LONG>(code));
  // A listed code that the installed pcsc-lite still stringifies as unknown is refused and left to
  // the later suppliers.
  if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return std::nullopt;
  return std::string(text);
}

// Codes above kErrnoMax are refused at once, which also keeps the cast to int in range. A null
// strerrorname_np means the number has no errno, so no text is made for it.
std::optional<std::string> ErrnoText(unsigned long code) {
  if (code > kErrnoMax) return std::nullopt;
  const int err = static_cast<int>(code);
  if (strerrorname_np(err) == nullptr) return std::nullopt;  // no such errno value
  char buffer[256];
  const char* text = strerror_r(err, buffer, sizeof buffer);  // the GNU form: thread-safe
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

// The text of string id in the user's language.
std::optional<std::string> Text(UINT id) {
  EnsureStringTable();
  return LoadString(kStringModule, id);
}

// The low 16 bits of code when code is kCodeBase + a 16-bit value.
std::optional<unsigned long> Offset(unsigned long code) noexcept {
  // For example, 0xC0006A82 masks to 0xC0000000 and gives 0x6A82. Both 0xC0016A82 and a plain
  // errno such as 2 give nullopt, so codes of the other suppliers stop here.
  if ((code & ~0xFFFFUL) != kCodeBase) return std::nullopt;
  return code & 0xFFFFUL;
}

}  // namespace

BOOL SystemMessageSupplier::GetErrorMessage(unsigned long code, CString* text) {
  if (text == nullptr) return FALSE;
  std::optional<std::string> found = ErrnoText(code);
  if (!found) found = PcscText(code);
  if (!found) return FALSE;
  *text = std::move(*found);
  return TRUE;
}

BOOL CardStatusSupplier::GetErrorMessage(unsigned long code, CString* text) {
  if (text == nullptr) return FALSE;
  const std::optional<unsigned long> sw = Offset(code);
  if (!sw) return FALSE;
  // For example, 0xC0006110 gives sw 0x6110, sw1 0x61 and sw2 0x10, and the text is "16" followed
  // by the kIdResponseBytes string.
  const unsigned long sw1 = *sw >> 8;
  const unsigned long sw2 = *sw & 0xFF;
  // 6100 and 61FF fall through to the table, which has no 61xx rows, so both answer FALSE.
  if (sw1 == 0x61 && sw2 >= 0x01 && sw2 <= 0xFE) {
    std::optional<std::string> tail = Text(kIdResponseBytes);
    if (!tail) return FALSE;
    std::string message = std::to_string(sw2);
    message += *tail;
    *text = std::move(message);
    return TRUE;
  }
  const std::optional<UINT> id = CardStatusId(*sw);
  if (!id) return FALSE;
  std::optional<std::string> message = Text(*id);
  if (!message) return FALSE;
  *text = std::move(*message);
  return TRUE;
}

BOOL Pkcs11Supplier::GetErrorMessage(unsigned long code, CString* text) {
  if (text == nullptr) return FALSE;
  const std::optional<unsigned long> rv = Offset(code);
  if (!rv) return FALSE;
  // For example, 0xC00000A0 gives rv 0xA0 and id 86, whose English text is "PIN is incorrect.".
  const std::optional<UINT> id = Pkcs11Id(*rv);
  if (!id) return FALSE;
  std::optional<std::string> message = Text(*id);
  if (!message) return FALSE;
  *text = std::move(*message);
  return TRUE;
}

}  // namespace vexa::errmsg
