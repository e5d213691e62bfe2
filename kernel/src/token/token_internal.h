// Helpers shared by the token's source files (internal to the engine).
#pragma once

#include <PCSC/pcsclite.h>

#include <algorithm>
#include <span>
#include <vector>

#include "vexa/card/card_session.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/wintypes.h"

namespace vexa::kernel::token {

// The card transaction of a multi-command sequence.
using CardTransaction = CCardSession::Transaction;

inline bool SameBytes(std::span<const BYTE> a, std::span<const BYTE> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The ways a card that left the reader shows on this platform: every table
// keyed on "no smart card" treats them all as the card being absent. A 0-byte
// answer reaches the engine as SCARD_F_COMM_ERROR from the card library.
inline bool IsCardGone(long rc) noexcept {
  const auto v = static_cast<uint32_t>(static_cast<unsigned long>(rc));
  return v == static_cast<uint32_t>(SCARD_W_REMOVED_CARD) || v == static_cast<uint32_t>(SCARD_E_NO_SMARTCARD) ||
         v == static_cast<uint32_t>(SCARD_F_COMM_ERROR) ||
         v == static_cast<uint32_t>(SCARD_E_READER_UNAVAILABLE) ||
         v == static_cast<uint32_t>(SCARD_W_RESET_CARD);
}

// A DER header (tag, length) at the start of bytes: the header length and the
// content length; false when it is not a definite length of at most 3 bytes.
bool ParseHeader(std::span<const BYTE> bytes, size_t* pHeader, size_t* pContent) noexcept;

// Wrapped form of compressed contents: a SEQUENCE (30 L) whose content is the
// zlib stream. Unwrap takes the content and inflates it into at most limit
// bytes; false when the bytes are not that form (or inflate over the limit).
bool UnwrapInflate(std::span<const BYTE> wrapped, size_t limit, std::vector<BYTE>& out);
// Deflates and wraps; false on a zlib failure.
bool DeflateWrap(std::span<const BYTE> plain, std::vector<BYTE>& out);

// The value of a one-byte tag in the control parameters a SELECT answered
// (template 6F or 62 of a short length, holding items of one-byte tag and
// short length); empty when the answer is not that template, is cut short,
// or holds no such item.
std::span<const BYTE> ControlParameter(std::span<const BYTE> fcp, BYTE tag) noexcept;

// PKCS #1 v1.5 blocks of k bytes. Type 1 (00 01 FF.. 00 data, or zeros before
// the data); type 2 with random non-zero bytes (ERR_GENERIC when the random
// source fails); type 2 removal requires 00 02, eight or more non-zero bytes and
// the 00 separator. Every malformed block: ERR_PADDING.
long PadType1(std::span<const BYTE> data, size_t k, bool zeros, std::vector<BYTE>& out);
long PadType2(std::span<const BYTE> data, size_t k, std::vector<BYTE>& out);
long UnpadType2(std::span<const BYTE> block, std::vector<BYTE>& out);

}  // namespace vexa::kernel::token
