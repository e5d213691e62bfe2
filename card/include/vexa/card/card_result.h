// The results of the card access library, and how to tell them apart.
//
// Every command of the library (CCardSession::Send and everything built on it)
// returns a LONG that is one of:
//
//   0                       success: the card answered 90 00 (SCARD_S_SUCCESS
//                           for the session's own PC/SC calls);
//   0x0001 .. 0xFFFF        a card status word SW1*256+SW2 other than 9000,
//                           e.g. 0x63C2 (the card answered);
//   0x80100001 .. 0x801000FF a PC/SC error (SCARD_E_*, SCARD_F_*, SCARD_W_*),
//                           e.g. SCARD_F_COMM_ERROR 0x80100013 or
//                           SCARD_W_REMOVED_CARD 0x80100069 (nothing usable
//                           came back). LONG is 64 bits on Linux, so these are
//                           POSITIVE numbers here; only where LONG is 32 bits
//                           (or after a cast to int32_t) are they negative;
//   below 0                 a code of this library (CARD_ERR_*, SM_ERR_FLAGS and
//                           -1 of card_sm.h, DES_ERR_* of the cipher), given
//                           before or instead of a transmission.
//
// So "rc < 0" does not mean "not transmitted": a removed card gives a positive
// result. Classify results with the predicates below, never by sign.
//
// Whatever the operation, an exception inside it comes out as
// SCARD_E_NO_MEMORY (memory ran out) or SCARD_F_UNKNOWN_ERROR (anything else),
// and once the library's stop has begun every operation but the release ones
// (ExitRM, Disconnect, UnlockSC, StopCardMonitoring) answers
// SCARD_E_SERVICE_STOPPED without touching the card.
//
// A few queries answer a value instead of 0 on success (IsM*: 1 or 0,
// GetLifeCycle: the life-cycle byte 0x00..0xFF, GetUID: 1 when only the size
// is asked): their comments say so, and IsByteValue tells such a byte apart
// from a status word (a card's status words are never below 0x6000).
#pragma once

#include <PCSC/winscard.h>

#include <cstdint>

namespace vexa::card {

// The command succeeded (card answered 9000).
constexpr bool IsSuccess(LONG rc) noexcept { return rc == SCARD_S_SUCCESS; }

// The card answered with a status word other than 9000.
constexpr bool IsCardStatus(LONG rc) noexcept { return rc > 0 && rc <= 0xFFFF; }

// A PC/SC error: 0x801000xx, as a 64-bit positive LONG or sign-extended from 32 bits.
constexpr bool IsPcscError(LONG rc) noexcept {
  const auto v = static_cast<std::int64_t>(rc);
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & 0xFFFFFFFFu);
  const bool fits32 = v == static_cast<std::int64_t>(low) ||
                      v == static_cast<std::int64_t>(static_cast<std::int32_t>(low));
  return fits32 && (low & 0xFFFFFF00u) == 0x80100000u;
}

// A code of this library (negative), given before or instead of a transmission.
constexpr bool IsLibraryError(LONG rc) noexcept { return rc < 0 && !IsPcscError(rc); }

// Nothing usable came back from the card: a PC/SC error, a library code or any
// other value that is neither success nor a status word. A sequence of commands
// stops at such a result.
constexpr bool IsTransmitError(LONG rc) noexcept { return !IsSuccess(rc) && !IsCardStatus(rc); }

// A one-byte value answered by a query (0x00..0xFF), not a status word or an error.
constexpr bool IsByteValue(LONG rc) noexcept { return rc >= 0 && rc <= 0xFF; }

}  // namespace vexa::card
