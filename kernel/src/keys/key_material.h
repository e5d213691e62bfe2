// Key material helpers of the private keys: big-endian integers without their
// leading zero octets, the public-key file's two forms, and the private
// exponent of a key given in CRT form.
#pragma once

#include <array>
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

// The operation of a key's public part, in software: flags 4 enciphers with
// PKCS #1 v1.5 block type 2, flags 8 recovers what a type 1 block carries (a
// signature's DigestInfo); with 0x80 added either is the bare operation on one
// block of the modulus's length. ERR_PADDING when the input does not fit the
// key or the recovered block is not a valid one, ERR_NOT_SUPPORTED for other
// flags, ERR_INVALID_PARAMETER for a key without modulus or exponent.
long PublicKeyOperation(std::span<const BYTE> modulus, std::span<const BYTE> exponent, DWORD flags,
                        std::span<const BYTE> in, SecureBytes& out);

// d = e^-1 mod lcm(p - 1, q - 1), left-padded to len octets. False when the
// values give no inverse or d does not fit.
bool PrivateExponent(std::span<const BYTE> e, std::span<const BYTE> p, std::span<const BYTE> q, std::size_t len,
                     SecureBytes& d);

}  // namespace vexa::kernel::keys

namespace vexa::kernel::keys {

// The five CRT values (p, q, dp, dq, qinv = q^-1 mod p) of the key n, e, d,
// each left-padded to half octets: the primes are found from e * d - 1 by the
// usual square-root-of-one search. False when n, e and d are no RSA key or a
// value does not fit.
bool CrtFromExponents(std::span<const BYTE> n, std::span<const BYTE> e, std::span<const BYTE> d, std::size_t half,
                      std::array<SecureBytes, 5>& crt);

}  // namespace vexa::kernel::keys
