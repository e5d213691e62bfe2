// Fuzz target: the provider's readers of caller bytes for card keys. The input
// is taken, each in a buffer of exactly its size, as a PRIVATEKEYBLOB, as a
// SIMPLEBLOB for keys of several lengths, as a certificate for KP_CERTIFICATE
// (its header, then the whole DER), as a PIN parameter and as a hash value for
// a DigestInfo; whatever is accepted must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "keys/digest_info.h"
#include "keys/key_blobs.h"
#include "keys/key_params.h"

using namespace vexa::csp::keys;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  // An exact copy: a read past the caller's bytes is a fault the sanitizer sees.
  std::unique_ptr<BYTE[]> copy(new BYTE[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const DWORD len = static_cast<DWORD>(size);

  PrivateKeyParts priv;
  if (ParsePrivateKeyBlob(copy.get(), len, priv) == 0) {
    const std::size_t half = priv.bitLen / 16, full = priv.bitLen / 8;
    if (size < PrivateKeyBlobSize(priv.bitLen) || priv.modulus.size() != full ||
        priv.privateExponent.size() != full || priv.prime1.size() != half || priv.coefficient.size() != half ||
        priv.publicExponent.size() != 4)
      std::abort();
  }

  for (std::size_t keyBytes : {64u, 128u, 256u}) {
    SimpleBlobParts simple;
    if (ParseSimpleBlob(copy.get(), len, keyBytes, simple) == 0 && simple.encrypted.size() != keyBytes) std::abort();
  }

  // The header is read only as far as it says; the rest only when it is there.
  if (size >= 2 && (copy[1] < 0x80 || size >= 2u + (copy[1] & 0x7F))) {
    std::size_t certLen = 0;
    if (CertificateLength(copy.get(), &certLen) == 0 && certLen <= size) {
      if (certLen > kMaxCertificateBytes) std::abort();
      (void)CheckCertificate(std::span<const BYTE>(copy.get(), certLen));
    }
  }
  (void)CheckCertificate(std::span<const BYTE>(copy.get(), size));

  // A PIN parameter: read no further than its limit (or its terminator).
  if (size > kMaxPinChars || std::memchr(copy.get(), 0, size) != nullptr) {
    vexa::SecureString pin;
    if (TakePinParam(copy.get(), pin) == 0 && (pin.empty() || pin.size() > kMaxPinChars)) std::abort();
  }

  if (size >= 1) {
    static const ALG_ID algs[] = {CALG_MD2, CALG_MD5, CALG_SHA1, CALG_SHA_256, CALG_SHA_384, CALG_SHA_512,
                                  CALG_SSL3_SHAMD5, CALG_RC4};
    const ALG_ID alg = algs[copy[0] % (sizeof algs / sizeof algs[0])];
    std::vector<BYTE> info;
    const std::span<const BYTE> hash(copy.get() + 1, size - 1);
    if (MakeDigestInfo(alg, hash, info) == 0 && (info.size() < hash.size() || HashValueLength(alg) != hash.size()))
      std::abort();
  }
  return 0;
}
