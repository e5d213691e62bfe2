// Shared pieces of the biometric data objects: the exception barrier of their
// operations and the limits of their lengths.
#pragma once

#include <cstdint>
#include <new>

#include "vexa/bio/bio_errors.h"

namespace vexa::bio::data {

// Lengths are 32-bit signed.
inline constexpr long kMaxLength = INT32_MAX;
// The largest value one length byte can carry.
inline constexpr long kMaxEncodedValue = 0xFF;

// Runs body and returns its status; no exception leaves: running out of
// memory is BIO_ERR_MEMORY, anything else BIO_ERR_UNKNOWN.
template <class F>
long Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return BIO_ERR_MEMORY;
  } catch (...) {
    return BIO_ERR_UNKNOWN;
  }
}

}  // namespace vexa::bio::data
