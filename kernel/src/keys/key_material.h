// Key material helpers of the private keys: big-endian integers without their
// leading zero octets, the public-key file's two forms, and the private
// exponent of a key given in CRT form.
#pragma once

#include <span>

#include "objects/attribute_store.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/wintypes.h"

namespace vexa::kernel::keys {

using objects::Bytes;

// The integer without its leading zero octets (all zeros: empty).
std::span<const BYTE> WithoutLeadingZeros(std::span<const BYTE> v) noexcept;

// The public-key file as records: record 1 holds 10 L1 L2 00 modulus, record 2
// 11 L1 L2 00 exponent, each length one octet or 82 HH LL. False when malformed.
bool ParsePublicKeyRecords(std::span<const BYTE> rec1, std::span<const BYTE> rec2, Bytes& modulus,
                           Bytes& exponent);
// The transparent form: 7F 49 82 LL LL 81 82 NN NN modulus 82 EL exponent
// (anything may follow). False when malformed.
bool ParsePublicKeyTemplate(std::span<const BYTE> file, Bytes& modulus, Bytes& exponent);

// d = e^-1 mod lcm(p - 1, q - 1), left-padded to len octets. False when the
// values give no inverse or d does not fit.
bool PrivateExponent(std::span<const BYTE> e, std::span<const BYTE> p, std::span<const BYTE> q, std::size_t len,
                     SecureBytes& d);

}  // namespace vexa::kernel::keys
