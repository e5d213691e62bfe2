#include "common.h"

#include <fcntl.h>
#include <openssl/provider.h>

#include "vexa/platform/fd.h"
#include "vexa/platform/module.h"

namespace vexa::crypto {

namespace {

// The providers this library loads, released again when the library is
// unloaded or the process ends. Built on first need: its destructor is then
// registered after OpenSSL's own exit handler and so runs before OpenSSL
// cleans up.
class Providers {
 public:
  Providers()
      // Loading any provider explicitly stops OpenSSL from loading the default
      // one on its own, so both are loaded.
      : default_(OSSL_PROVIDER_load(nullptr, "default")),
        legacy_(OSSL_PROVIDER_load(nullptr, "legacy")) {}
  ~Providers() {
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
  }
  Providers(const Providers&) = delete;
  Providers& operator=(const Providers&) = delete;

 private:
  OSSL_PROVIDER* default_;
  OSSL_PROVIDER* legacy_;
};

}  // namespace

void EnsureLegacyProvider() noexcept {
  try {
    static const Providers providers;
    (void)providers;
  } catch (...) {
  }
}

void EnsureRipemd160() noexcept {
  static const bool checked = [] {
    EVP_MD* md = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    if (md == nullptr) EnsureLegacyProvider();
    EVP_MD_free(md);
    return true;
  }();
  (void)checked;
}

bool ReadWholeFile(const char* path, SecureBytes& out) {
  out.clear();
  vexa::UniqueFd fd = vexa::UniqueFd::Open(path, O_RDONLY);
  if (!fd.valid()) return false;
  std::uint64_t size = 0;
  if (!vexa::RegularFileSize(fd.get(), size)) return false;
  out.reserve(static_cast<std::size_t>(size));
  if (!vexa::ReadAll(fd.get(), out)) {
    out.clear();  // the wiping allocator wipes what was read when it is freed
    return false;
  }
  return true;
}

bool WriteWholeFile(const char* path, std::span<const unsigned char> data) {
  vexa::UniqueFd fd = vexa::UniqueFd::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd.valid()) return false;
  if (!vexa::WriteAll(fd.get(), data.data(), data.size())) return false;
  return fd.close() == 0;
}

SecureBytes Base64Encode(std::span<const unsigned char> data) {
  SecureBytes out(4 * ((data.size() + 2) / 3) + 1, 0);
  int n = data.empty() ? 0 : EVP_EncodeBlock(out.data(), data.data(), static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

bool Base64Decode(std::span<const unsigned char> text, SecureBytes& out) {
  SecureBytes clean;
  clean.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 7 && c <= 13) || c == ' ') continue;
    clean.push_back(c);
  }
  out.clear();
  if (clean.empty()) return true;
  if (clean.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (clean[clean.size() - 1] == '=') ++pad;
  if (clean[clean.size() - 2] == '=') ++pad;
  // "=" may only stand at the end.
  for (std::size_t i = 0; i + pad < clean.size(); ++i)
    if (clean[i] == '=') return false;
  out.resize(clean.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), clean.data(), static_cast<int>(clean.size()));
  if (n < 0 || static_cast<std::size_t>(n) < pad) {
    out.clear();
    return false;
  }
  out.resize(static_cast<std::size_t>(n) - pad);
  return true;
}

SecureBytes BnToBytes(const BIGNUM* bn) {
  SecureBytes out;
  if (bn == nullptr) return out;
  out.resize(static_cast<std::size_t>(BN_num_bytes(bn)));
  if (!out.empty()) BN_bn2bin(bn, out.data());
  return out;
}

SecureBytes StripZeros(std::span<const unsigned char> be) {
  std::size_t i = 0;
  while (i < be.size() && be[i] == 0) ++i;
  return SecureBytes(be.begin() + static_cast<std::ptrdiff_t>(i), be.end());
}

}  // namespace vexa::crypto

VEXA_API void CryptoFreeBuffer(unsigned char* buf, unsigned long len) noexcept {
  if (buf == nullptr) return;
  vexa::SecureWipe(buf, len);
  delete[] buf;
}

namespace {

// The library starts through the module hooks, so that its barrier can refuse
// calls once its stop has begun. Nothing to prepare: the providers load on
// first need. This file is part of every program that uses the library (every
// class needs it), so the hooks run also in static test programs.
int CryptoStart() { return 0; }
void CryptoStop() {}

}  // namespace

VEXA_MODULE_HOOKS("vexacrypt", CryptoStart, CryptoStop)
