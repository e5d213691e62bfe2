/*
 * Converts between CryptoAPI key blobs, whose numbers are little-endian, and the big-endian values
 * used outside them. The parsers reset their output, check the type, version and size against
 * fixed header offsets, and only then copy and reverse the numbers. The builders write the header
 * fields through StoreLe32 and then append the reversed number or the raw key bytes.
 */
#include "keys/key_blobs.h"

#include <algorithm>

namespace vexa::csp::keys {
namespace {

// Offsets into a blob: the ALG_ID is at 4, then either RSA magic, bit length and exponent at 8, 12
// and 16 with numbers from 20, or a SIMPLEBLOB's wrapping ALG_ID at 8 with data from 12.
constexpr std::size_t kHeaderSize = 8;     // BLOBHEADER
constexpr std::size_t kRsaHeaderSize = 20; // BLOBHEADER + RSAPUBKEY
constexpr std::size_t kSimpleHeaderSize = 12;  // BLOBHEADER + the wrapping key's ALG_ID

// An empty or all-zero number becomes an empty span, which BuildPublicKeyBlob rejects.
std::span<const BYTE> WithoutLeadingZeros(std::span<const BYTE> v) noexcept {
  std::size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return v.subspan(i);
}

// A little-endian number of n bytes at p, big-endian into out (wiping storage).
void TakeReversed(const BYTE* p, std::size_t n, vexa::SecureBytes& out) {
  // out must be sized before reverse_copy writes into it; for example, bytes 01 02 become 02 01.
  out.assign(n, 0);
  std::reverse_copy(p, p + n, out.begin());
}

}  // namespace

// For dwFlags 0x04000000 the requested length is 0x0400 = 1024, which is accepted; 0x03000000 asks
// for 768 and gives NTE_BAD_LEN. pBits may be null to only check the length.
DWORD KeyBitsFromFlags(DWORD dwFlags, DWORD* pBits) noexcept {
  const DWORD asked = (dwFlags >> 16) & 0xFFFF;
  const DWORD bits = asked == 0 ? kDefaultKeyBits : asked;
  if (bits != kKeyBits512 && bits != kKeyBits1024 && bits != kKeyBits2048) return NTE_BAD_LEN;
  if (pBits != nullptr) *pBits = bits;
  return 0;
}

DWORD BuildPublicKeyBlob(ALG_ID algId, std::span<const BYTE> modulus, std::span<const BYTE> exponent,
                         std::vector<BYTE>& blob) {
  const auto n = WithoutLeadingZeros(modulus);
  const auto e = WithoutLeadingZeros(exponent);
  // More than four significant bytes cannot fit the DWORD exponent field.
  if (n.empty() || e.empty() || e.size() > 4) return NTE_BAD_KEY;
  DWORD pubexp = 0;
  // For example, bytes 01 00 01 give 0x10001.
  for (BYTE b : e) pubexp = (pubexp << 8) | b;
  std::vector<BYTE> out;
  out.reserve(kRsaHeaderSize + n.size());
  out.insert(out.end(), {PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, 0});
  StoreLe32(out, algId);
  StoreLe32(out, RSA1_MAGIC);
  // The bit length is whole bytes: a 257-byte modulus with a leading zero is stripped to 256
  // bytes, so 2048.
  StoreLe32(out, static_cast<DWORD>(n.size() * 8));
  StoreLe32(out, pubexp);
  out.insert(out.end(), n.rbegin(), n.rend());
  blob = std::move(out);
  return 0;
}

DWORD ParsePrivateKeyBlob(const BYTE* pbData, DWORD cbData, PrivateKeyParts& parts) {
  parts = PrivateKeyParts{};
  if (pbData == nullptr || cbData < kRsaHeaderSize) return NTE_BAD_DATA;
  if (pbData[0] != PRIVATEKEYBLOB || pbData[1] != CUR_BLOB_VERSION) return NTE_BAD_DATA;
  if (LoadLe32(pbData + 8) != RSA2_MAGIC) return NTE_BAD_DATA;
  const DWORD bitLen = LoadLe32(pbData + 12);
  const DWORD pubexp = LoadLe32(pbData + 16);
  // A multiple of 16 makes both halves whole bytes; for 2048 bits, full is 256, half is 128, and
  // the size is 20 + 512 + 640 = 1172.
  if (bitLen == 0 || bitLen % 16 != 0 || bitLen > kMaxBlobKeyBits || pubexp == 0) return NTE_BAD_DATA;
  // This size check keeps every read below inside cbData.
  if (cbData < PrivateKeyBlobSize(bitLen)) return NTE_BAD_DATA;

  const std::size_t full = bitLen / 8;
  const std::size_t half = bitLen / 16;
  PrivateKeyParts p;
  p.algId = static_cast<ALG_ID>(LoadLe32(pbData + 4));
  p.bitLen = bitLen;
  const BYTE* at = pbData + kRsaHeaderSize;
  TakeReversed(at, full, p.modulus);
  at += full;
  // The five CRT numbers are read in blob order, then the private exponent.
  for (vexa::SecureBytes* v : {&p.prime1, &p.prime2, &p.exponent1, &p.exponent2, &p.coefficient}) {
    TakeReversed(at, half, *v);
    at += half;
  }
  TakeReversed(at, full, p.privateExponent);
  // A modulus whose top byte is zero is not of the length the blob claims.
  if (p.modulus.front() == 0) return NTE_BAD_DATA;
  // The exponent keeps all four bytes, so 0x10001 becomes 00 01 00 01.
  p.publicExponent = {static_cast<BYTE>(pubexp >> 24), static_cast<BYTE>(pubexp >> 16),
                      static_cast<BYTE>(pubexp >> 8), static_cast<BYTE>(pubexp)};
  parts = std::move(p);
  return 0;
}

DWORD ParseSimpleBlob(const BYTE* pbData, DWORD cbData, std::size_t wrapKeyBytes, SimpleBlobParts& parts) {
  parts = SimpleBlobParts{};
  if (pbData == nullptr || cbData < kSimpleHeaderSize || wrapKeyBytes == 0) return NTE_BAD_DATA;
  if (pbData[0] != SIMPLEBLOB || pbData[1] != CUR_BLOB_VERSION) return NTE_BAD_DATA;
  // cbData >= 12 was already checked, so this cannot wrap; for a 2048-bit key, cbData must be 12 +
  // 256 = 268.
  if (cbData - kSimpleHeaderSize != wrapKeyBytes) return NTE_BAD_DATA;
  SimpleBlobParts p;
  p.keyAlgId = static_cast<ALG_ID>(LoadLe32(pbData + 4));
  p.wrapAlgId = static_cast<ALG_ID>(LoadLe32(pbData + kHeaderSize));
  p.encrypted.assign(pbData + kSimpleHeaderSize, pbData + cbData);
  // The encrypted bytes are reversed into the big-endian order the card takes.
  std::reverse(p.encrypted.begin(), p.encrypted.end());
  parts = std::move(p);
  return 0;
}

// Only the 12 header bytes pass through an ordinary vector; for a 16-byte key the result is 28
// bytes.
vexa::SecureBytes BuildPlainTextBlob(ALG_ID keyAlgId, std::span<const BYTE> key) {
  std::vector<BYTE> head;
  head.insert(head.end(), {PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, 0});
  StoreLe32(head, keyAlgId);
  StoreLe32(head, static_cast<DWORD>(key.size()));
  vexa::SecureBytes out;
  out.reserve(head.size() + key.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

}  // namespace vexa::csp::keys
