// Parsing of DER certificates into CERT_INFO, and the properties' file form.
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sstream>

#include "cert/cert_object.h"
#include "cert/guard.h"
#include "cert/ossl.h"

namespace vexa::capicert {

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDiffSeconds = 11644473600LL;

// Reads the ASN.1 time (UTCTime or GeneralizedTime) as broken-down UTC, then uses timegm so the
// local time zone cannot shift it. A missing or unreadable time fails the whole parse with
// CRYPT_E_ASN1_BADTAG.
FILETIME AsnTimeToFileTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) Fail(CRYPT_E_ASN1_BADTAG);
  return UnixToFileTime(static_cast<int64_t>(timegm(&tm)));
}

// Points the blob into storage owned by CertData, so the pointer stays valid only while that
// vector is never resized again. Empty storage gives a null pointer with length 0 rather than a
// pointer to no element.
void SetBlob(CRYPT_DATA_BLOB& blob, Bytes& storage) {
  blob.cbData = static_cast<DWORD>(storage.size());
  blob.pbData = storage.empty() ? nullptr : storage.data();
}

// Same as SetBlob for a bit string; unused is the count of unused low bits in the last byte.
void SetBits(CRYPT_BIT_BLOB& blob, Bytes& storage, DWORD unused) {
  blob.cbData = static_cast<DWORD>(storage.size());
  blob.pbData = storage.empty() ? nullptr : storage.data();
  blob.cUnusedBits = unused;
}

// The encoded parameters of an algorithm identifier (empty when absent).
Bytes AlgorithmParameters(const X509_ALGOR* alg) {
  // When ptype is V_ASN1_UNDEF the parameters are absent and the blob stays empty. Otherwise the
  // value is wrapped in an ASN1_TYPE and encoded as a full TLV, so NULL parameters become the two
  // bytes 05 00. A failed set1 also leaves the result empty.
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  if (ptype == V_ASN1_UNDEF) return {};
  ASN1_TYPE* type = ASN1_TYPE_new();
  if (type == nullptr) throw std::bad_alloc();
  Bytes out;
  if (ASN1_TYPE_set1(type, ptype, pval) == 1) out = I2d(type, i2d_ASN1_TYPE);
  ASN1_TYPE_free(type);
  return out;
}

std::string AlgorithmOid(const X509_ALGOR* alg) {
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  return OidText(obj);
}

// unused is reset first, so a missing unique id gives an empty blob with 0 unused bits. When
// ASN1_STRING_FLAG_BITS_LEFT is set, the low three bits of flags hold the unused-bit count (0 to
// 7).
Bytes BitStringBytes(const ASN1_BIT_STRING* bits, DWORD& unused) {
  unused = 0;
  if (bits == nullptr) return {};
  const int n = ASN1_STRING_length(bits);
  const unsigned char* p = ASN1_STRING_get0_data(bits);
  if (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) unused = static_cast<DWORD>(bits->flags & 0x07);
  return Bytes(p, p + n);
}

// Lowercase hex, high nibble first: byte 0x3A becomes "3a".
std::string HexOf(std::span<const BYTE> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (BYTE x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// Inverse of HexOf that accepts either case: "3A0f" gives {0x3A, 0x0F}. An odd length or a non-hex
// character throws CRYPT_E_FILE_ERROR, and an empty string gives no bytes.
Bytes BytesOfHex(std::string_view s) {
  if (s.size() % 2 != 0) Fail(CRYPT_E_FILE_ERROR);
  Bytes out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    Fail(CRYPT_E_FILE_ERROR);
  };
  for (size_t i = 0; i < s.size(); i += 2) out.push_back(static_cast<BYTE>(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

// Little-endian: 0x01020304 is appended as 04 03 02 01.
void PutU32(Bytes& b, DWORD v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// A length in UTF-16 units, then each unit low byte first: u"ab" becomes 02 00 00 00 61 00 62 00.
void PutText(Bytes& b, const std::u16string& s) {
  PutU32(b, static_cast<DWORD>(s.size()));
  for (char16_t c : s) {
    b.push_back(static_cast<BYTE>(c));
    b.push_back(static_cast<BYTE>(c >> 8));
  }
}

// A cursor over the decoded property bytes. Each read checks the room left before touching b, so
// pos never passes b.size(), b.size() - pos cannot wrap, and a short record throws
// CRYPT_E_FILE_ERROR.
struct Reader {
  std::span<const BYTE> b;
  size_t pos = 0;
  DWORD U32() {
    if (b.size() - pos < 4) Fail(CRYPT_E_FILE_ERROR);
    DWORD v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<DWORD>(b[pos + i]) << (8 * i);
    pos += 4;
    return v;
  }
  std::u16string Text() {
    const DWORD n = U32();
    // Halving the remaining bytes instead of doubling n keeps a huge stored length from
    // overflowing the check.
    if ((b.size() - pos) / 2 < n) Fail(CRYPT_E_FILE_ERROR);
    std::u16string s;
    for (DWORD i = 0; i < n; ++i, pos += 2) s += static_cast<char16_t>(b[pos] | b[pos + 1] << 8);
    return s;
  }
};

}  // namespace

// Moves the count to the 1601 epoch, clamps anything earlier to 0, and scales it to 100-ns units.
// Unix second 0 becomes 116444736000000000, split into low and high 32 bits.
FILETIME UnixToFileTime(int64_t seconds) noexcept {
  int64_t s = seconds + kEpochDiffSeconds;
  if (s < 0) s = 0;
  const uint64_t v = static_cast<uint64_t>(s) * 10000000ULL;
  return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

// Joins the halves, drops the sub-second part and subtracts the epoch gap, so a zero FILETIME
// gives -11644473600.
int64_t FileTimeToUnix(const FILETIME& ft) noexcept {
  const uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime & 0xFFFFFFFFu) << 32) | (ft.dwLowDateTime & 0xFFFFFFFFu);
  return static_cast<int64_t>(v / 10000000ULL) - kEpochDiffSeconds;
}

// Each pointer in info is set only after its backing field in d holds its final value. This is
// what keeps them valid in the shared, never-changed CertData.
std::shared_ptr<const CertData> ParseCertificate(std::span<const BYTE> der) {
  // The upper bound keeps the length positive when it is cast to long for d2i_X509.
  if (der.empty() || der.size() > 0x7FFFFFFF) Fail(CRYPT_E_ASN1_BADTAG);
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 advances p past what it consumed. Stopping short of the end means bytes follow the
  // certificate, and these are rejected.
  if (!x || p != der.data() + der.size()) Fail(CRYPT_E_ASN1_BADTAG);

  auto d = std::make_shared<CertData>();
  d->der.assign(der.begin(), der.end());
  CERT_INFO& info = d->info;
  const long version = X509_get_version(x.get());
  // The zero-based X.509 version is stored as is, so a v3 certificate gives 2; a negative result
  // is clamped to 0.
  info.dwVersion = static_cast<DWORD>(version < 0 ? 0 : version);

  // Serial: the content octets of the INTEGER, least significant first.
  const Bytes serialDer = I2d(X509_get0_serialNumber(x.get()), i2d_ASN1_INTEGER);
  // The content is big-endian, and reversing it gives the little-endian order CERT_INFO uses:
  // content 00 80 becomes 80 00, with the sign byte kept.
  d->serial = TlvContent(serialDer);
  std::reverse(d->serial.begin(), d->serial.end());
  SetBlob(info.SerialNumber, d->serial);

  d->sigOid = AlgorithmOid(X509_get0_tbs_sigalg(x.get()));
  d->sigParams = AlgorithmParameters(X509_get0_tbs_sigalg(x.get()));
  info.SignatureAlgorithm.pszObjId = d->sigOid.data();
  SetBlob(info.SignatureAlgorithm.Parameters, d->sigParams);

  // Copies the cached encoding of the name so that d owns the bytes.
  auto nameDer = [](const X509_NAME* name) {
    const unsigned char* q = nullptr;
    size_t n = 0;
    if (name == nullptr || X509_NAME_get0_der(const_cast<X509_NAME*>(name), &q, &n) != 1) Fail(CRYPT_E_ASN1_BADTAG);
    return Bytes(q, q + n);
  };
  d->issuer = nameDer(X509_get_issuer_name(x.get()));
  d->subject = nameDer(X509_get_subject_name(x.get()));
  SetBlob(info.Issuer, d->issuer);
  SetBlob(info.Subject, d->subject);
  info.NotBefore = AsnTimeToFileTime(X509_get0_notBefore(x.get()));
  info.NotAfter = AsnTimeToFileTime(X509_get0_notAfter(x.get()));

  X509_PUBKEY* pub = X509_get_X509_PUBKEY(x.get());
  const unsigned char* pk = nullptr;
  int pkLen = 0;
  X509_ALGOR* pkAlg = nullptr;
  // pk is the raw content of the key's bit string, stored with 0 unused bits.
  if (pub == nullptr || X509_PUBKEY_get0_param(nullptr, &pk, &pkLen, &pkAlg, pub) != 1 || pkAlg == nullptr)
    Fail(CRYPT_E_ASN1_BADTAG);
  d->pkOid = AlgorithmOid(pkAlg);
  d->pkParams = AlgorithmParameters(pkAlg);
  d->publicKey.assign(pk, pk + pkLen);
  info.SubjectPublicKeyInfo.Algorithm.pszObjId = d->pkOid.data();
  SetBlob(info.SubjectPublicKeyInfo.Algorithm.Parameters, d->pkParams);
  SetBits(info.SubjectPublicKeyInfo.PublicKey, d->publicKey, 0);

  const ASN1_BIT_STRING* iuid = nullptr;
  const ASN1_BIT_STRING* suid = nullptr;
  X509_get0_uids(x.get(), &iuid, &suid);
  DWORD unused = 0;
  d->issuerUid = BitStringBytes(iuid, unused);
  SetBits(info.IssuerUniqueId, d->issuerUid, unused);
  d->subjectUid = BitStringBytes(suid, unused);
  SetBits(info.SubjectUniqueId, d->subjectUid, unused);

  // First pass: collect every OID and value. Pointers into extOids and extValues are taken only in
  // the second loop, because push_back may reallocate and would leave earlier pointers dangling.
  const int count = X509_get_ext_count(x.get());
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(x.get(), i);
    d->extOids.push_back(OidText(X509_EXTENSION_get_object(ext)));
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
    const unsigned char* vp = ASN1_STRING_get0_data(v);
    d->extValues.emplace_back(vp, vp + ASN1_STRING_length(v));
  }
  d->extensions.resize(d->extOids.size());
  for (size_t i = 0; i < d->extensions.size(); ++i) {
    d->extensions[i].pszObjId = d->extOids[i].data();
    d->extensions[i].fCritical = X509_EXTENSION_get_critical(X509_get_ext(x.get(), static_cast<int>(i))) ? TRUE : FALSE;
    SetBlob(d->extensions[i].Value, d->extValues[i]);
  }
  info.cExtension = static_cast<DWORD>(d->extensions.size());
  info.rgExtension = d->extensions.empty() ? nullptr : d->extensions.data();

  // Both hashes cover the stored encoding and fill the fixed 20- and 16-byte arrays that the hash
  // properties return.
  if (EVP_Digest(d->der.data(), d->der.size(), d->sha1.data(), nullptr, EVP_sha1(), nullptr) != 1 ||
      EVP_Digest(d->der.data(), d->der.size(), d->md5.data(), nullptr, EVP_md5(), nullptr) != 1)
    Fail(kUnexpected);
  return d;
}

// ---- Properties -----------------------------------------------------------------

std::string Properties::Serialize() const {
  // A header line, then one "id hex" line per property. Blobs come out in ascending id order
  // because they sit in a std::map. The key-provider record is packed as container, provider,
  // provType, flags, keySpec; its parameters and any handle are left out.
  std::ostringstream out;
  out << "vexa-cert-properties 1\n";
  if (hasKeyProvInfo) {
    Bytes b;
    PutText(b, keyProvInfo.container);
    PutText(b, keyProvInfo.provider);
    PutU32(b, keyProvInfo.provType);
    PutU32(b, keyProvInfo.flags);
    PutU32(b, keyProvInfo.keySpec);
    out << CERT_KEY_PROV_INFO_PROP_ID << ' ' << HexOf(b) << '\n';
  }
  for (const auto& [id, value] : blobs) out << id << ' ' << HexOf(value) << '\n';
  return out.str();
}

// The first line must equal the header exactly, and blank lines are skipped. A repeated id
// replaces the earlier value, both for blobs and for the key-provider record.
Properties Properties::Parse(std::string_view text) {
  Properties props;
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != "vexa-cert-properties 1") Fail(CRYPT_E_FILE_ERROR);
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const size_t sp = line.find(' ');
    // The id is 1 to 10 decimal digits before the first space; everything after that space is hex.
    if (sp == std::string::npos || sp == 0 || sp > 10) Fail(CRYPT_E_FILE_ERROR);
    DWORD id = 0;
    for (size_t i = 0; i < sp; ++i) {
      if (line[i] < '0' || line[i] > '9') Fail(CRYPT_E_FILE_ERROR);
      id = id * 10 + static_cast<DWORD>(line[i] - '0');
    }
    Bytes value = BytesOfHex(std::string_view(line).substr(sp + 1));
    if (id == CERT_KEY_PROV_INFO_PROP_ID) {
      // Reads the fields in the same order Serialize packs them. Bytes left over after keySpec
      // make the line invalid.
      Reader r{value};
      props.keyProvInfo.container = r.Text();
      props.keyProvInfo.provider = r.Text();
      props.keyProvInfo.provType = r.U32();
      props.keyProvInfo.flags = r.U32();
      props.keyProvInfo.keySpec = r.U32();
      if (r.pos != value.size()) Fail(CRYPT_E_FILE_ERROR);
      props.hasKeyProvInfo = true;
    } else if (id == CERT_KEY_PROV_HANDLE_PROP_ID || id == CERT_SHA1_HASH_PROP_ID || id == CERT_MD5_HASH_PROP_ID ||
               id == CERT_KEY_SPEC_PROP_ID) {
      Fail(CRYPT_E_FILE_ERROR);  // never written: computed or in memory only
    } else {
      props.blobs[id] = std::move(value);
    }
  }
  return props;
}

// Fills in only what this object lacks: existing key-provider info, handle and blob ids are kept,
// and emplace does not overwrite an id already present.
void Properties::Inherit(const Properties& other) {
  if (!hasKeyProvInfo && other.hasKeyProvInfo) {
    hasKeyProvInfo = true;
    keyProvInfo = other.keyProvInfo;
  }
  if (!hasProvHandle && other.hasProvHandle) {
    hasProvHandle = true;
    provHandle = other.provHandle;
    releaseProvHandle = false;  // the other owner releases it
  }
  for (const auto& [id, value] : other.blobs) blobs.emplace(id, value);
}

}  // namespace vexa::capicert
