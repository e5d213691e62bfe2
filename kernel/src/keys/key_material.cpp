#include "keys/key_material.h"

#include <openssl/bn.h>

#include <memory>

#include "vexa/crypto/rsa.h"
#include "vexa/kernel/status.h"

namespace vexa::kernel::keys {

std::span<const BYTE> WithoutLeadingZeros(std::span<const BYTE> v) noexcept {
  std::size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return v.subspan(i);
}

namespace {

// tag L1 L2 00 value, with L1 = value length + 2 and L2 = value length + 1,
// each one octet, or both 82 HH LL for values over 253 octets. The one-octet
// form is tried first: its first length may be 82 itself (a 128-octet value).
bool RecordValue(std::span<const BYTE> r, BYTE tag, Bytes& out) {
  if (r.empty() || r[0] != tag) return false;
  auto take = [&](std::size_t at, std::size_t l1, std::size_t l2) {
    if (l2 < 2 || l1 != l2 + 1 || at + l2 > r.size() || r[at] != 0x00) return false;
    out.assign(r.begin() + static_cast<std::ptrdiff_t>(at + 1), r.begin() + static_cast<std::ptrdiff_t>(at + l2));
    return true;
  };
  if (r.size() >= 3 && take(3, r[1], r[2])) return true;
  if (r.size() >= 7 && r[1] == 0x82 && r[4] == 0x82)
    return take(7, (std::size_t{r[2]} << 8) | r[3], (std::size_t{r[5]} << 8) | r[6]);
  return false;
}

}  // namespace

bool ParsePublicKeyRecords(std::span<const BYTE> rec1, std::span<const BYTE> rec2, Bytes& modulus,
                           Bytes& exponent) {
  Bytes n, e;
  if (!RecordValue(rec1, 0x10, n) || !RecordValue(rec2, 0x11, e)) return false;
  modulus = std::move(n);
  exponent = std::move(e);
  return true;
}

bool ParsePublicKeyTemplate(std::span<const BYTE> t, Bytes& modulus, Bytes& exponent) {
  if (t.size() < 10 || t[0] != 0x7F || t[1] != 0x49 || t[2] != 0x82 || t[5] != 0x81 || t[6] != 0x82) return false;
  const std::size_t total = ((std::size_t{t[3]} << 8) | t[4]) + 5;
  const std::size_t nLen = (std::size_t{t[7]} << 8) | t[8];
  const std::size_t at = 9 + nLen;  // the exponent's tag
  if (total > t.size() || nLen == 0 || at + 2 > total || t[at] != 0x82) return false;
  const std::size_t eLen = t[at + 1];
  if (eLen == 0 || at + 2 + eLen > total) return false;
  modulus.assign(t.begin() + 9, t.begin() + static_cast<std::ptrdiff_t>(at));
  exponent.assign(t.begin() + static_cast<std::ptrdiff_t>(at + 2),
                  t.begin() + static_cast<std::ptrdiff_t>(at + 2 + eLen));
  return true;
}

long PublicKeyOperation(std::span<const BYTE> modulus, std::span<const BYTE> exponent, DWORD flags,
                        std::span<const BYTE> in, SecureBytes& out) {
  constexpr int kBare = 3;  // the crypto library's code for no padding
  const std::span<const BYTE> n = WithoutLeadingZeros(modulus), e = WithoutLeadingZeros(exponent);
  if (n.empty() || e.empty()) return CObjDefs::ERR_INVALID_PARAMETER;
  const bool encipher = (flags & 0x04) != 0, recover = (flags & 0x08) != 0, bare = (flags & 0x80) != 0;
  if (encipher == recover) return CObjDefs::ERR_NOT_SUPPORTED;
  CRSA rsa;
  // The library's calls take writable buffers; it writes none of its inputs.
  Bytes nb(n.begin(), n.end()), eb(e.begin(), e.end());
  SecureBytes input(in.begin(), in.end());
  if (rsa.InitPBK(nb.data(), static_cast<long>(nb.size()), eb.data(), static_cast<long>(eb.size())) != RSA_OK)
    return CObjDefs::ERR_INVALID_PARAMETER;
  const std::size_t k = n.size();
  SecureBytes result(k, 0);
  long rc = RSA_OK;
  std::size_t got = 0;
  if (bare) {
    // m^e mod n of exactly one block below the modulus.
    if (input.size() != k) return CObjDefs::ERR_PADDING;
    unsigned long len = static_cast<unsigned long>(k);
    rc = rsa.RawVerify(input.data(), static_cast<unsigned long>(k), result.data(), &len, kBare);
    got = len;
  } else if (encipher) {
    if (input.empty() || input.size() + 11 > k) return CObjDefs::ERR_PADDING;
    long len = static_cast<long>(k);
    rc = rsa.Encrypt(input.data(), static_cast<long>(input.size()), result.data(), len);
    got = static_cast<std::size_t>(len);
  } else {
    if (input.size() != k) return CObjDefs::ERR_PADDING;
    long len = static_cast<long>(k);
    rc = rsa.PublicDecrypt(input.data(), static_cast<long>(k), result.data(), &len);
    got = static_cast<std::size_t>(len);
  }
  if (rc == RSA_ERR_LENGTH || rc == RSA_ERR_VERIFY || rc == RSA_ERR_DECRYPT) return CObjDefs::ERR_PADDING;
  if (rc != RSA_OK || got > k) return CObjDefs::ERR_GENERIC;
  result.resize(got);
  out = std::move(result);
  return 0;
}

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A number in the library's secure heap (wiped when freed).
Bn SecretBn(std::span<const BYTE> v = {}) {
  Bn b(BN_secure_new());
  if (b && !v.empty() && BN_bin2bn(v.data(), static_cast<int>(v.size()), b.get()) == nullptr) b.reset();
  return b;
}

bool PadInto(const BIGNUM* v, std::size_t len, SecureBytes& out) {
  if (static_cast<std::size_t>(BN_num_bytes(v)) > len) return false;
  out.assign(len, 0);
  return BN_bn2binpad(v, out.data(), static_cast<int>(len)) == static_cast<int>(len);
}

}  // namespace

bool CrtFromExponents(std::span<const BYTE> n, std::span<const BYTE> e, std::span<const BYTE> d, std::size_t half,
                      std::array<SecureBytes, 5>& crt) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new());
  Bn bn = SecretBn(n), be = SecretBn(e), bd = SecretBn(d);
  Bn k = SecretBn(), r = SecretBn(), nm1 = SecretBn(), g = SecretBn(), y = SecretBn(), x = SecretBn();
  Bn p = SecretBn(), q = SecretBn(), rem = SecretBn(), p1 = SecretBn(), q1 = SecretBn();
  Bn dp = SecretBn(), dq = SecretBn(), qi = SecretBn();
  for (const Bn* b : {&bn, &be, &bd, &k, &r, &nm1, &g, &y, &x, &p, &q, &rem, &p1, &q1, &dp, &dq, &qi})
    if (!*b) return false;
  if (!ctx || BN_is_zero(bn.get()) || !BN_is_odd(bn.get()) || BN_is_zero(be.get()) || BN_is_zero(bd.get()))
    return false;
  // k = e * d - 1 = 2^t * r with r odd; a multiple of the key's lcm(p - 1, q - 1).
  if (BN_mul(k.get(), be.get(), bd.get(), ctx.get()) != 1 || BN_sub_word(k.get(), 1) != 1 || BN_is_zero(k.get()) ||
      BN_is_odd(k.get()))
    return false;
  int t = 0;
  while (!BN_is_bit_set(k.get(), t)) ++t;
  if (BN_rshift(r.get(), k.get(), t) != 1 || BN_copy(nm1.get(), bn.get()) == nullptr || BN_sub_word(nm1.get(), 1) != 1)
    return false;
  BN_set_flags(r.get(), BN_FLG_CONSTTIME);
  // For a base g, g^r squared up to t times reaches 1; a square root of 1
  // other than +-1 on the way shares a prime with n. Each base finds one with
  // a chance of at least a half.
  bool found = false;
  for (BN_ULONG base = 2; base < 200 && !found; ++base) {
    if (BN_set_word(g.get(), base) != 1 || BN_mod_exp(y.get(), g.get(), r.get(), bn.get(), ctx.get()) != 1)
      return false;
    if (BN_is_one(y.get()) || BN_cmp(y.get(), nm1.get()) == 0) continue;
    for (int i = 0; i < t; ++i) {
      if (BN_mod_sqr(x.get(), y.get(), bn.get(), ctx.get()) != 1) return false;
      if (BN_is_one(x.get())) {
        if (BN_sub_word(y.get(), 1) != 1 || BN_gcd(p.get(), y.get(), bn.get(), ctx.get()) != 1) return false;
        found = !BN_is_one(p.get()) && BN_cmp(p.get(), bn.get()) != 0;
        break;
      }
      if (BN_cmp(x.get(), nm1.get()) == 0) break;
      if (BN_copy(y.get(), x.get()) == nullptr) return false;
    }
  }
  if (!found) return false;
  if (BN_div(q.get(), rem.get(), bn.get(), p.get(), ctx.get()) != 1 || !BN_is_zero(rem.get())) return false;
  if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);  // p the larger prime, as key files hold them
  if (BN_copy(p1.get(), p.get()) == nullptr || BN_sub_word(p1.get(), 1) != 1 || BN_copy(q1.get(), q.get()) == nullptr ||
      BN_sub_word(q1.get(), 1) != 1)
    return false;
  if (BN_mod(dp.get(), bd.get(), p1.get(), ctx.get()) != 1 || BN_mod(dq.get(), bd.get(), q1.get(), ctx.get()) != 1 ||
      BN_mod_inverse(qi.get(), q.get(), p.get(), ctx.get()) == nullptr)
    return false;
  std::array<SecureBytes, 5> out;
  const BIGNUM* values[] = {p.get(), q.get(), dp.get(), dq.get(), qi.get()};
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!PadInto(values[i], half, out[i])) return false;
  crt = std::move(out);
  return true;
}

bool PrivateExponent(std::span<const BYTE> e, std::span<const BYTE> p, std::span<const BYTE> q, std::size_t len,
                     SecureBytes& d) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new());
  Bn be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  Bn p1(BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr));
  Bn q1(BN_bin2bn(q.data(), static_cast<int>(q.size()), nullptr));
  Bn g(BN_new()), l(BN_new()), prod(BN_new()), out(BN_new());
  if (!ctx || !be || !p1 || !q1 || !g || !l || !prod || !out) return false;
  if (BN_is_zero(be.get()) || BN_is_zero(p1.get()) || BN_is_zero(q1.get())) return false;
  // lcm(p - 1, q - 1) = (p - 1)(q - 1) / gcd(p - 1, q - 1)
  if (BN_sub_word(p1.get(), 1) != 1 || BN_sub_word(q1.get(), 1) != 1) return false;
  if (BN_mul(prod.get(), p1.get(), q1.get(), ctx.get()) != 1 || BN_gcd(g.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
      BN_div(l.get(), nullptr, prod.get(), g.get(), ctx.get()) != 1)
    return false;
  if (BN_mod_inverse(out.get(), be.get(), l.get(), ctx.get()) == nullptr) return false;
  if (static_cast<std::size_t>(BN_num_bytes(out.get())) > len) return false;
  d.assign(len, 0);
  return BN_bn2binpad(out.get(), d.data(), static_cast<int>(len)) == static_cast<int>(len);
}

}  // namespace vexa::kernel::keys
