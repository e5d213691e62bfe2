// CryptDecodeObject: names, extensions and the extension values that
// certificate data extraction reads, decoded by OpenSSL and laid out as
// CryptoAPI's structures in one block.
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "cert/guard.h"
#include "cert/cert_object.h"
#include "cert/ossl.h"
#include "decode/flat.h"
#include "decode/oid_types.h"

namespace vexa::capicert {

namespace {

// UTF-8 to UTF-16 (invalid sequences become U+FFFD).
std::u16string Utf16(std::span<const BYTE> s) {
  // Decodes one code point per pass and appends one or two UTF-16 units; the result is what a
  // UTF8STRING name value stores, as two host-order bytes per unit.
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = s[i];
    // The lead byte sets the sequence length: below 0x80 is one byte, 110xxxxx two, 1110xxxx
    // three, 11110xxx four. A continuation byte or anything from 0xF8 up gets 0. For example, 0xC3
    // >> 5 is 6, so it starts a two-byte sequence.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // An impossible lead byte, or a sequence cut off by the end of the input, yields one U+FFFD
    // and moves on by a single byte, so the next byte is examined again as a possible lead.
    if (n == 0 || i + n > s.size()) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (n > 1) {
      // The mask 0x7F >> n keeps the lead's payload bits (0x1F for two bytes, 0x0F for three, 0x07
      // for four). For C3 A9: 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 gives 0xE9.
      c &= (0x7F >> n);
      bool ok = true;
      for (size_t k = 1; k < n; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) ok = false;
        c = c << 6 | (s[i + k] & 0x3F);
      }
      // A wrong continuation byte also costs one U+FFFD and one byte, so decoding resumes right
      // after the lead rather than after the whole sequence.
      if (!ok) {
        out += u'\uFFFD';
        ++i;
        continue;
      }
    }
    i += n;
    // Code points past the BMP become a surrogate pair. For U+1F600, c becomes 0xF600, the high
    // unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Widens each byte to one unit without any decoding; the alt-name IA5 texts go through here.
std::u16string Latin1To16(std::span<const BYTE> s) { return std::u16string(s.begin(), s.end()); }

// A name attribute's value: CryptoAPI's value type and the bytes it keeps.
DWORD RdnValue(const ASN1_STRING* v, Bytes& out) {
  // raw points into v's own storage, so it is copied into out before v can go away.
  const auto raw = StringBytes(v);
  // Stores the units in host byte order at two bytes each, so out.size() is twice the unit count.
  auto put16 = [&](const std::u16string& s) {
    out.resize(s.size() * 2);
    std::memcpy(out.data(), s.data(), out.size());
  };
  // The types listed one per line keep their content bytes unchanged; only universal, BMP and
  // UTF-8 strings are converted.
  switch (ASN1_STRING_type(v)) {
    case V_ASN1_OCTET_STRING: out.assign(raw.begin(), raw.end()); return CERT_RDN_OCTET_STRING;
    case V_ASN1_NUMERICSTRING: out.assign(raw.begin(), raw.end()); return CERT_RDN_NUMERIC_STRING;
    case V_ASN1_PRINTABLESTRING: out.assign(raw.begin(), raw.end()); return CERT_RDN_PRINTABLE_STRING;
    case V_ASN1_T61STRING: out.assign(raw.begin(), raw.end()); return CERT_RDN_TELETEX_STRING;
    case V_ASN1_VIDEOTEXSTRING: out.assign(raw.begin(), raw.end()); return CERT_RDN_VIDEOTEX_STRING;
    case V_ASN1_IA5STRING: out.assign(raw.begin(), raw.end()); return CERT_RDN_IA5_STRING;
    case V_ASN1_GRAPHICSTRING: out.assign(raw.begin(), raw.end()); return CERT_RDN_GRAPHIC_STRING;
    case V_ASN1_VISIBLESTRING: out.assign(raw.begin(), raw.end()); return CERT_RDN_VISIBLE_STRING;
    case V_ASN1_GENERALSTRING: out.assign(raw.begin(), raw.end()); return CERT_RDN_GENERAL_STRING;
    case V_ASN1_UNIVERSALSTRING: {
      // Big-endian 32-bit units to the host's.
      out.clear();
      // Reads four bytes at a time as one big-endian unit and drops any trailing bytes short of
      // four. For example, 00 00 00 41 becomes the value 0x41, stored in host order.
      for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
        const uint32_t c = static_cast<uint32_t>(raw[i]) << 24 | raw[i + 1] << 16 | raw[i + 2] << 8 | raw[i + 3];
        const BYTE* b = reinterpret_cast<const BYTE*>(&c);
        out.insert(out.end(), b, b + 4);
      }
      return CERT_RDN_UNIVERSAL_STRING;
    }
    case V_ASN1_BMPSTRING: {
      std::u16string s;
      // Reads two bytes at a time as one big-endian unit; an odd last byte is dropped.
      for (size_t i = 0; i + 2 <= raw.size(); i += 2) s += static_cast<char16_t>(raw[i] << 8 | raw[i + 1]);
      put16(s);
      return CERT_RDN_BMP_STRING;
    }
    case V_ASN1_UTF8STRING:
      put16(Utf16(raw));
      return CERT_RDN_UTF8_STRING;
    default: {
      // Any other type: the whole encoding of the value.
      ASN1_TYPE* t = ASN1_TYPE_new();
      if (t == nullptr) throw std::bad_alloc();
      if (ASN1_TYPE_set1(t, ASN1_STRING_type(v), v) == 1) {
        // t has no owner, so it is freed here before the exception from I2d is rethrown; without
        // this it would leak.
        try {
          out = I2d(t, i2d_ASN1_TYPE);
        } catch (...) {
          ASN1_TYPE_free(t);
          throw;
        }
      }
      ASN1_TYPE_free(t);
      return CERT_RDN_ENCODED_BLOB;
    }
  }
}

// CERT_NAME_INFO of an encoded Name, written at base.
void LayOutName(Flat& flat, size_t base, const ::X509_NAME* name) {
  // Consecutive entries that share a set number form one RDN. Set numbers 0, 1, 1, 2 give the
  // groups [0], [1, 2] and [3], which makes two attributes in the second RDN.
  const int count = X509_NAME_entry_count(name);
  // Entries grouped by their RDN (multi-valued RDNs share a set number).
  std::vector<std::vector<int>> rdns;
  int lastSet = -1;
  for (int i = 0; i < count; ++i) {
    const int set = X509_NAME_ENTRY_set(X509_NAME_get_entry(name, i));
    if (rdns.empty() || set != lastSet) rdns.emplace_back();
    rdns.back().push_back(i);
    lastSet = set;
  }
  // The count is written first; an empty name returns with only cRDN written and no RDN array
  // allocated.
  flat.Put(base + offsetof(CERT_NAME_INFO, cRDN), static_cast<DWORD>(rdns.size()));
  if (rdns.empty()) return;
  // Alloc returns an offset inside the block. Each array is allocated whole before its elements
  // are filled, and every element is reached by adding its index times the element size to that
  // offset.
  const size_t rdnArr = flat.Alloc(sizeof(CERT_RDN) * rdns.size());
  flat.Point(base + offsetof(CERT_NAME_INFO, rgRDN), rdnArr);
  for (size_t r = 0; r < rdns.size(); ++r) {
    const size_t rdn = rdnArr + r * sizeof(CERT_RDN);
    flat.Put(rdn + offsetof(CERT_RDN, cRDNAttr), static_cast<DWORD>(rdns[r].size()));
    const size_t attrArr = flat.Alloc(sizeof(CERT_RDN_ATTR) * rdns[r].size());
    flat.Point(rdn + offsetof(CERT_RDN, rgRDNAttr), attrArr);
    for (size_t a = 0; a < rdns[r].size(); ++a) {
      const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, rdns[r][a]);
      const size_t attr = attrArr + a * sizeof(CERT_RDN_ATTR);
      // The OID's dotted text is copied into the block, and the attribute points at that copy.
      flat.Point(attr + offsetof(CERT_RDN_ATTR, pszObjId), flat.Text(OidText(X509_NAME_ENTRY_get_object(e))));
      Bytes value;
      const DWORD type = RdnValue(X509_NAME_ENTRY_get_data(e), value);
      flat.Put(attr + offsetof(CERT_RDN_ATTR, dwValueType), type);
      // A zero unit (four bytes cover every width) follows the value.
      flat.Blob(attr + offsetof(CERT_RDN_ATTR, Value), value, 4);
    }
  }
}

// CERT_ALT_NAME_INFO of general names, written at base (inside another structure).
void LayOutAltNames(Flat& flat, size_t base, const GENERAL_NAMES* names) {
  // A null list counts as zero entries, so only cAltEntry is written.
  const int count = names != nullptr ? sk_GENERAL_NAME_num(names) : 0;
  flat.Put(base + offsetof(CERT_ALT_NAME_INFO, cAltEntry), static_cast<DWORD>(count));
  if (count == 0) return;
  const size_t arr = flat.Alloc(sizeof(CERT_ALT_NAME_ENTRY) * static_cast<size_t>(count));
  flat.Point(base + offsetof(CERT_ALT_NAME_INFO, rgAltEntry), arr);
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    const size_t e = arr + static_cast<size_t>(i) * sizeof(CERT_ALT_NAME_ENTRY);
    // All union members share this offset; dwAltNameChoice, written after the switch, tells which
    // member the slot holds.
    const size_t u = e + offsetof(CERT_ALT_NAME_ENTRY, pwszURL);  // the union
    DWORD choice = 0;
    switch (g->type) {
      case GEN_OTHERNAME: {
        choice = CERT_ALT_NAME_OTHER_NAME;
        const size_t other = flat.Alloc(sizeof(CERT_OTHER_NAME));
        flat.Point(u, other);
        // An other name gets its own CERT_OTHER_NAME in the block. Its value is the full DER of
        // the ASN1_TYPE, tag included.
        flat.Point(other + offsetof(CERT_OTHER_NAME, pszObjId), flat.Text(OidText(g->d.otherName->type_id)));
        flat.Blob(other + offsetof(CERT_OTHER_NAME, Value), I2d(g->d.otherName->value, i2d_ASN1_TYPE));
        break;
      }
      case GEN_EMAIL:
        choice = CERT_ALT_NAME_RFC822_NAME;
        // Email, DNS and URI texts are IA5 bytes, widened one byte per unit into UTF-16 text.
        flat.Point(u, flat.Text16(Latin1To16(StringBytes(g->d.rfc822Name))));
        break;
      case GEN_DNS:
        choice = CERT_ALT_NAME_DNS_NAME;
        flat.Point(u, flat.Text16(Latin1To16(StringBytes(g->d.dNSName))));
        break;
      case GEN_URI:
        choice = CERT_ALT_NAME_URL;
        flat.Point(u, flat.Text16(Latin1To16(StringBytes(g->d.uniformResourceIdentifier))));
        break;
      case GEN_DIRNAME:
        choice = CERT_ALT_NAME_DIRECTORY_NAME;
        // A directory name is kept as the DER of the name, not laid out as a CERT_NAME_INFO.
        flat.Blob(u, I2d(g->d.directoryName, i2d_X509_NAME));
        break;
      case GEN_IPADD:
        choice = CERT_ALT_NAME_IP_ADDRESS;
        flat.Blob(u, StringBytes(g->d.iPAddress));
        break;
      case GEN_RID:
        choice = CERT_ALT_NAME_REGISTERED_ID;
        flat.Point(u, flat.Text(OidText(g->d.registeredID)));
        break;
      // X.400 addresses and EDI party names get only their choice; the union slot is not written.
      case GEN_X400:
        choice = CERT_ALT_NAME_X400_ADDRESS;
        break;
      case GEN_EDIPARTY:
        choice = CERT_ALT_NAME_EDI_PARTY_NAME;
        break;
      // Any general name type without a case fails the whole decode.
      default:
        Fail(CRYPT_E_ASN1_BADTAG);
    }
    flat.Put(e + offsetof(CERT_ALT_NAME_ENTRY, dwAltNameChoice), choice);
  }
}

// Lays out the blob in place at slot. A null string gives zero size and zero unused bits and
// leaves pbData unwritten. The unused-bit count comes from the low three flag bits, and only when
// ASN1_STRING_FLAG_BITS_LEFT is set.
void LayOutBits(Flat& flat, size_t slot, const ASN1_BIT_STRING* bits) {
  const auto b = StringBytes(bits);
  DWORD unused = 0;
  if (bits != nullptr && (bits->flags & ASN1_STRING_FLAG_BITS_LEFT)) unused = static_cast<DWORD>(bits->flags & 7);
  flat.Put(slot + offsetof(CRYPT_BIT_BLOB, cbData), static_cast<DWORD>(b.size()));
  flat.Put(slot + offsetof(CRYPT_BIT_BLOB, cUnusedBits), unused);
  if (!b.empty()) flat.Point(slot + offsetof(CRYPT_BIT_BLOB, pbData), flat.Bytes(b));
}

// Frees each extension and then the stack, with the signature that Owner's deleter takes.
void FreeExtensions(X509_EXTENSIONS* e) { sk_X509_EXTENSION_pop_free(e, X509_EXTENSION_free); }

// Each case decodes through D2i, which throws for empty input, for trailing bytes or for bad DER.
// The top structure is allocated first, and everything it points to is added after it. An
// exception abandons the partly built block.
Flat Decode(StructType type, std::span<const BYTE> der) {
  Flat flat;
  switch (type) {
    case StructType::kName: {
      auto name = D2i(d2i_X509_NAME, X509_NAME_free, der);
      LayOutName(flat, flat.Alloc(sizeof(CERT_NAME_INFO)), name.get());
      break;
    }
    case StructType::kExtensions: {
      auto exts = D2i(d2i_X509_EXTENSIONS, FreeExtensions, der);
      const size_t base = flat.Alloc(sizeof(CERT_EXTENSIONS));
      const int n = sk_X509_EXTENSION_num(exts.get());
      flat.Put(base + offsetof(CERT_EXTENSIONS, cExtension), static_cast<DWORD>(n));
      if (n > 0) {
        const size_t arr = flat.Alloc(sizeof(CERT_EXTENSION) * static_cast<size_t>(n));
        flat.Point(base + offsetof(CERT_EXTENSIONS, rgExtension), arr);
        for (int i = 0; i < n; ++i) {
          X509_EXTENSION* x = sk_X509_EXTENSION_value(exts.get(), i);
          const size_t e = arr + static_cast<size_t>(i) * sizeof(CERT_EXTENSION);
          flat.Point(e + offsetof(CERT_EXTENSION, pszObjId), flat.Text(OidText(X509_EXTENSION_get_object(x))));
          // The critical flag is stored as exactly 0 or 1.
          flat.Put(e + offsetof(CERT_EXTENSION, fCritical), static_cast<BOOL>(X509_EXTENSION_get_critical(x) ? 1 : 0));
          // The value is the content of the extnValue octet string, that is, the DER of the
          // extension's own value, not decoded further.
          flat.Blob(e + offsetof(CERT_EXTENSION, Value), StringBytes(X509_EXTENSION_get_data(x)));
        }
      }
      break;
    }
    case StructType::kKeyUsage: {
      auto bits = D2i(d2i_ASN1_BIT_STRING, ASN1_BIT_STRING_free, der);
      LayOutBits(flat, flat.Alloc(sizeof(CRYPT_BIT_BLOB)), bits.get());
      break;
    }
    case StructType::kEnhancedKeyUsage: {
      auto eku = D2i(d2i_EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free, der);
      const size_t base = flat.Alloc(sizeof(CERT_ENHKEY_USAGE));
      const int n = sk_ASN1_OBJECT_num(eku.get());
      flat.Put(base + offsetof(CERT_ENHKEY_USAGE, cUsageIdentifier), static_cast<DWORD>(n));
      if (n > 0) {
        // An array of string pointers, each pointed at its own copied OID text.
        const size_t arr = flat.Alloc(sizeof(LPSTR) * static_cast<size_t>(n));
        flat.Point(base + offsetof(CERT_ENHKEY_USAGE, rgpszUsageIdentifier), arr);
        for (int i = 0; i < n; ++i)
          flat.Point(arr + static_cast<size_t>(i) * sizeof(LPSTR), flat.Text(OidText(sk_ASN1_OBJECT_value(eku.get(), i))));
      }
      break;
    }
    case StructType::kBasicConstraints: {
      auto bc = D2i(d2i_BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free, der);
      const size_t base = flat.Alloc(sizeof(CERT_BASIC_CONSTRAINTS2_INFO));
      // With no path length in the input, fPathLenConstraint and dwPathLenConstraint are left
      // unwritten.
      flat.Put(base + offsetof(CERT_BASIC_CONSTRAINTS2_INFO, fCA), static_cast<BOOL>(bc->ca ? 1 : 0));
      if (bc->pathlen != nullptr) {
        int64_t len = 0;
        // The path length must be readable and fit a DWORD. A negative value or 2^32 fails with
        // CRYPT_E_ASN1_BADTAG.
        if (ASN1_INTEGER_get_int64(&len, bc->pathlen) != 1 || len < 0 || len > 0xFFFFFFFFLL)
          Fail(CRYPT_E_ASN1_BADTAG);
        flat.Put(base + offsetof(CERT_BASIC_CONSTRAINTS2_INFO, fPathLenConstraint), static_cast<BOOL>(1));
        flat.Put(base + offsetof(CERT_BASIC_CONSTRAINTS2_INFO, dwPathLenConstraint), static_cast<DWORD>(len));
      }
      break;
    }
    case StructType::kAltName: {
      auto names = D2i(d2i_GENERAL_NAMES, GENERAL_NAMES_free, der);
      LayOutAltNames(flat, flat.Alloc(sizeof(CERT_ALT_NAME_INFO)), names.get());
      break;
    }
    case StructType::kCrlDistPoints: {
      auto points = D2i(d2i_CRL_DIST_POINTS, CRL_DIST_POINTS_free, der);
      const size_t base = flat.Alloc(sizeof(CRL_DIST_POINTS_INFO));
      const int n = sk_DIST_POINT_num(points.get());
      flat.Put(base + offsetof(CRL_DIST_POINTS_INFO, cDistPoint), static_cast<DWORD>(n));
      if (n > 0) {
        const size_t arr = flat.Alloc(sizeof(CRL_DIST_POINT) * static_cast<size_t>(n));
        flat.Point(base + offsetof(CRL_DIST_POINTS_INFO, rgDistPoint), arr);
        for (int i = 0; i < n; ++i) {
          const DIST_POINT* dp = sk_DIST_POINT_value(points.get(), i);
          const size_t e = arr + static_cast<size_t>(i) * sizeof(CRL_DIST_POINT);
          const size_t name = e + offsetof(CRL_DIST_POINT, DistPointName);
          // With no distribution point name, nothing is written for its choice. Type 0, the full
          // name, lays its general names inside FullName. Any other type sets only the choice and
          // lays out no name.
          if (dp->distpoint != nullptr) {
            if (dp->distpoint->type == 0) {
              flat.Put(name + offsetof(CRL_DIST_POINT_NAME, dwDistPointNameChoice),
                       static_cast<DWORD>(CRL_DIST_POINT_FULL_NAME));
              LayOutAltNames(flat, name + offsetof(CRL_DIST_POINT_NAME, FullName), dp->distpoint->name.fullname);
            } else {
              flat.Put(name + offsetof(CRL_DIST_POINT_NAME, dwDistPointNameChoice),
                       static_cast<DWORD>(CRL_DIST_POINT_ISSUER_RDN_NAME));
            }
          }
          // Reasons and CRL issuer are laid out even when absent, since both helpers turn null
          // into empty values.
          LayOutBits(flat, e + offsetof(CRL_DIST_POINT, ReasonFlags), dp->reasons);
          LayOutAltNames(flat, e + offsetof(CRL_DIST_POINT, CRLIssuer), dp->CRLissuer);
        }
      }
      break;
    }
    case StructType::kAuthorityKeyId: {
      auto aki = D2i(d2i_AUTHORITY_KEYID, AUTHORITY_KEYID_free, der);
      const size_t base = flat.Alloc(sizeof(CERT_AUTHORITY_KEY_ID2_INFO));
      // A missing key id gives an empty blob, because StringBytes returns no bytes for null.
      flat.Blob(base + offsetof(CERT_AUTHORITY_KEY_ID2_INFO, KeyId), StringBytes(aki->keyid));
      LayOutAltNames(flat, base + offsetof(CERT_AUTHORITY_KEY_ID2_INFO, AuthorityCertIssuer), aki->issuer);
      if (aki->serial != nullptr) {
        // The DER of the INTEGER is stripped to its content octets and reversed to little-endian
        // order, with any sign byte kept. For example, 02 02 01 00 gives 01 00 and then 00 01, and
        // 02 02 00 80 gives 80 00.
        Bytes serial = TlvContent(I2d(aki->serial, i2d_ASN1_INTEGER));
        std::reverse(serial.begin(), serial.end());
        flat.Blob(base + offsetof(CERT_AUTHORITY_KEY_ID2_INFO, AuthorityCertSerialNumber), serial);
      }
      break;
    }
    case StructType::kOctetString: {
      auto os = D2i(d2i_ASN1_OCTET_STRING, ASN1_OCTET_STRING_free, der);
      // A bare octet string, as the subject key identifier is, becomes a CRYPT_DATA_BLOB.
      flat.Blob(flat.Alloc(sizeof(CRYPT_DATA_BLOB)), StringBytes(os.get()));
      break;
    }
    default:
      // Any type without a case here fails the same way as an unknown structure type.
      Fail(ERROR_FILE_NOT_FOUND);
  }
  return flat;
}

}  // namespace

// Values up to 0xFFFF are small numbers carried in the pointer itself and are never dereferenced.
// Only the numbers listed map to a type; the rest give kNone.
StructType StructTypeOf(LPCSTR lpszStructType) {
  const auto n = reinterpret_cast<uintptr_t>(lpszStructType);
  // A null type is rejected before it could be read as text.
  if (n == 0) Fail(kInvalidArg);
  if (n <= 0xFFFF) {
    switch (n) {
      case 5: return StructType::kExtensions;
      case 7: return StructType::kName;
      case 12: return StructType::kAltName;
      case 14: return StructType::kKeyUsage;
      case 15: return StructType::kBasicConstraints;
      case 25: return StructType::kOctetString;
      case 31: return StructType::kAuthorityKeyId;
      case 35: return StructType::kCrlDistPoints;
      case 36: return StructType::kEnhancedKeyUsage;
      default: return StructType::kNone;
    }
  }
  // Larger values are read as a NUL-terminated OID text. Subject and issuer alternative names both
  // map to kAltName, and any other OID gives kNone.
  const std::string oid = lpszStructType;
  if (oid == szOID_KEY_USAGE) return StructType::kKeyUsage;
  if (oid == szOID_ENHANCED_KEY_USAGE) return StructType::kEnhancedKeyUsage;
  if (oid == szOID_BASIC_CONSTRAINTS2) return StructType::kBasicConstraints;
  if (oid == szOID_SUBJECT_ALT_NAME2 || oid == szOID_ISSUER_ALT_NAME2) return StructType::kAltName;
  if (oid == szOID_CRL_DIST_POINTS) return StructType::kCrlDistPoints;
  if (oid == szOID_AUTHORITY_KEY_IDENTIFIER2) return StructType::kAuthorityKeyId;
  if (oid == szOID_SUBJECT_KEY_IDENTIFIER) return StructType::kOctetString;
  if (oid == "2.5.29.10") return StructType::kExtensions;  // certificate extensions
  return StructType::kNone;
}

}  // namespace vexa::capicert

using namespace vexa::capicert;

// The flags parameter is unnamed and ignored. Only encodings with the X509_ASN_ENCODING bit are
// accepted.
VEXA_CAPI BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                                 DWORD cbEncoded, DWORD, void* pvStructInfo, DWORD* pcbStructInfo) {
  // Guard turns any thrown failure into the thread's last error and a FALSE result.
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    // A null input is allowed only with a zero length. It becomes an empty span, which D2i then
    // rejects as CRYPT_E_ASN1_BADTAG.
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || pcbStructInfo == nullptr ||
        (pbEncoded == nullptr && cbEncoded != 0))
      Fail(kInvalidArg);
    const StructType type = StructTypeOf(lpszStructType);
    if (type == StructType::kNone) Fail(ERROR_FILE_NOT_FOUND);
    // The full layout is built before Emit, so a call that only asks for the size still decodes
    // and lays out everything.
    Decode(type, std::span<const BYTE>(pbEncoded, pbEncoded ? cbEncoded : 0)).Emit(pvStructInfo, pcbStructInfo);
    return TRUE;
  });
}
