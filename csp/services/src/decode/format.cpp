// CryptFormatObject: the display texts of certificate extensions, in
// CryptoAPI's English wording, on one line or one item per line
// (CRYPT_FORMAT_STR_MULTI_LINE, lines ending in CR LF). Extensions without a
// text of their own are shown as their bytes in hexadecimal.
#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>
#include <vector>

#include "cert/cert_object.h"
#include "cert/guard.h"
#include "cert/ossl.h"
#include "decode/oid_types.h"

namespace vexa::capicert {

namespace {

// Multi-line texts end each line with CR LF, the line ending CryptFormatObject hands out.
constexpr const char* kNewLine = "\r\n";

// Writes each byte as two lower-case hex digits, with one space between bytes: {0x0A, 0xFF} gives
// "0a ff". An empty span gives an empty string.
std::string HexBytes(std::span<const BYTE> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i != 0) s += ' ';
    // The high nibble comes first, then the low one; b[i] is a BYTE, so both indexes stay within
    // 0..15.
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// Reads each byte as a Latin-1 code point and writes it as UTF-8. Bytes below 0x80 are copied
// unchanged; others become two bytes: 0xE9 gives 0xC3 0xA9.
std::string Latin1ToUtf8(std::span<const BYTE> s) {
  std::string out;
  for (BYTE c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Each level is five spaces, so level 2 gives ten spaces.
std::string Indent(int level) { return std::string(static_cast<size_t>(level) * 5, ' '); }

// A name as "CN=..., O=..., C=..." (the attributes in encoding order).
std::string NameText(const ::X509_NAME* name) {
  // Maps attribute NIDs to CryptoAPI's short keys. An attribute that is not in this table is
  // written as "OID." followed by its dotted OID.
  static const struct {
    int nid;
    const char* text;
  } kShort[] = {{NID_commonName, "CN"},        {NID_organizationName, "O"}, {NID_organizationalUnitName, "OU"},
                {NID_countryName, "C"},        {NID_localityName, "L"},     {NID_stateOrProvinceName, "S"},
                {NID_streetAddress, "STREET"}, {NID_pkcs9_emailAddress, "E"}, {NID_title, "T"},
                {NID_givenName, "G"},          {NID_surname, "SN"},         {NID_serialNumber, "SERIALNUMBER"},
                {NID_domainComponent, "DC"},   {NID_initials, "I"}};
  std::string out;
  // Goes through the attributes in the order they appear in the encoding, without reordering, and
  // joins them with ", ".
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    std::string key;
    for (const auto& s : kShort)
      if (s.nid == nid) key = s.text;
    if (key.empty()) key = "OID." + OidText(X509_NAME_ENTRY_get_object(e));
    unsigned char* utf8 = nullptr;
    // Converts any ASN.1 string type to UTF-8. If the conversion fails (a negative len) or the
    // value is empty, the value text stays empty and the key is still written as "KEY=".
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    std::string value = len > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len)) : "";
    OPENSSL_free(utf8);
    if (!out.empty()) out += ", ";
    out += key + "=" + value;
  }
  return out;
}

// Four bytes are shown as an IPv4 address and sixteen as an IPv6 address. Any other length, or an
// address inet_ntop rejects, falls back to hex bytes.
std::string IpText(std::span<const BYTE> ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4 && inet_ntop(AF_INET, ip.data(), buf, sizeof buf)) return buf;
  if (ip.size() == 16 && inet_ntop(AF_INET6, ip.data(), buf, sizeof buf)) return buf;
  return HexBytes(ip);
}

// One general name, as "URL=...", "RFC822 Name=...", ...
std::string GeneralNameText(const GENERAL_NAME* g, bool multi, int level) {
  // In multi-line mode, a directory name and an other name put their value on the next line,
  // indented one level deeper than the level given. Single-line mode keeps everything on one line.
  switch (g->type) {
    case GEN_EMAIL: return "RFC822 Name=" + Latin1ToUtf8(StringBytes(g->d.rfc822Name));
    case GEN_DNS: return "DNS Name=" + Latin1ToUtf8(StringBytes(g->d.dNSName));
    case GEN_URI: return "URL=" + Latin1ToUtf8(StringBytes(g->d.uniformResourceIdentifier));
    case GEN_IPADD: return "IP Address=" + IpText(StringBytes(g->d.iPAddress));
    case GEN_RID: return "Registered ID=" + OidText(g->d.registeredID);
    case GEN_DIRNAME:
      return multi ? "Directory Address:" + std::string(kNewLine) + Indent(level + 1) + NameText(g->d.directoryName)
                   : "Directory Address:" + NameText(g->d.directoryName);
    // An other name with no value shows an empty text after "=". UTF8, IA5 and Printable strings
    // are copied as they are; any other type is DER-encoded and shown as hex, tag and length
    // included.
    case GEN_OTHERNAME: {
      std::string value;
      if (g->d.otherName->value != nullptr) {
        const ASN1_TYPE* v = g->d.otherName->value;
        if (v->type == V_ASN1_UTF8STRING || v->type == V_ASN1_IA5STRING || v->type == V_ASN1_PRINTABLESTRING)
          value = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v->value.asn1_string)),
                              static_cast<size_t>(ASN1_STRING_length(v->value.asn1_string)));
        else
          value = HexBytes(I2d(const_cast<ASN1_TYPE*>(v), i2d_ASN1_TYPE));
      }
      const std::string oid = OidText(g->d.otherName->type_id);
      // This one OID is labelled "Principal Name" in place of its dotted form.
      if (oid == "1.3.6.1.4.1.311.20.2.3") return "Other Name:" + std::string(multi ? kNewLine + Indent(level + 1) : "") + "Principal Name=" + value;
      return "Other Name:" + std::string(multi ? kNewLine + Indent(level + 1) : "") + oid + "=" + value;
    }
    case GEN_X400: return "X400 Address";
    case GEN_EDIPARTY: return "EDI Party Name";
    default: return "Unknown";
  }
}

// General names, one per line at the level, or separated by ", ".
std::string NamesText(const GENERAL_NAMES* names, bool multi, int level) {
  std::string out;
  // A null list gives an empty text. In multi mode, every name is indented to the level and ends
  // in CR LF, so the result already ends with a line break.
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    if (multi)
      out += Indent(level) + GeneralNameText(sk_GENERAL_NAME_value(names, i), true, level) + kNewLine;
    else
      out += (i ? ", " : "") + GeneralNameText(sk_GENERAL_NAME_value(names, i), false, level);
  }
  return out;
}

// Lists the name of each set bit in kBits order, then the bit string's bytes in hex. With bits 0
// and 5 set, the byte is 0x84, giving "Digital Signature, Certificate Signing (84)". Bit 6 has two
// entries, so it adds both of its texts.
std::string KeyUsageText(std::span<const BYTE> der) {
  auto bits = D2i(d2i_ASN1_BIT_STRING, ASN1_BIT_STRING_free, der);
  static const struct {
    int bit;
    const char* text;
  } kBits[] = {{0, "Digital Signature"},   {1, "Non-Repudiation"},   {2, "Key Encipherment"},
               {3, "Data Encipherment"},   {4, "Key Agreement"},     {5, "Certificate Signing"},
               {6, "Off-line CRL Signing"}, {6, "CRL Signing"},       {7, "Encipher Only"},
               {8, "Decipher Only"}};
  std::string out;
  for (const auto& b : kBits) {
    if (ASN1_BIT_STRING_get_bit(bits.get(), b.bit)) {
      if (!out.empty()) out += ", ";
      out += b.text;
    }
  }
  const auto bytes = StringBytes(bits.get());
  // When no listed bit is set, the result is "None" with no hex part.
  if (out.empty()) return "None";
  return out + " (" + HexBytes(bytes) + ")";
}

// A known usage OID gives "Name (oid)", for example "Code Signing (1.3.6.1.5.5.7.3.3)". Any other
// OID is returned bare.
std::string UsageName(const std::string& oid) {
  static const struct {
    const char* oid;
    const char* text;
  } kNames[] = {{"1.3.6.1.5.5.7.3.1", "Server Authentication"},
                {"1.3.6.1.5.5.7.3.2", "Client Authentication"},
                {"1.3.6.1.5.5.7.3.3", "Code Signing"},
                {"1.3.6.1.5.5.7.3.4", "Secure Email"},
                {"1.3.6.1.5.5.7.3.8", "Time Stamping"},
                {"1.3.6.1.5.5.7.3.9", "OCSP Signing"},
                {"1.3.6.1.4.1.311.20.2.2", "Smart Card Logon"},
                {"1.3.6.1.4.1.311.10.3.4", "Encrypting File System"},
                {"1.3.6.1.4.1.311.10.3.12", "Document Signing"},
                {"2.5.29.37.0", "Any Purpose"}};
  for (const auto& n : kNames)
    if (oid == n.oid) return std::string(n.text) + " (" + oid + ")";
  return oid;
}

std::string EnhancedKeyUsageText(std::span<const BYTE> der, bool multi) {
  auto eku = D2i(d2i_EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free, der);
  std::string out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    const std::string item = UsageName(OidText(sk_ASN1_OBJECT_value(eku.get(), i)));
    // In multi mode, each usage ends in CR LF; otherwise usages are joined with ", ".
    out += multi ? item + kNewLine : (i ? ", " : "") + item;
  }
  return out;
}

// An absent path length is shown as "None". A length that does not fit in int64 fails with
// CRYPT_E_ASN1_BADTAG.
std::string BasicConstraintsText(std::span<const BYTE> der, bool multi) {
  auto bc = D2i(d2i_BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free, der);
  std::string path = "None";
  if (bc->pathlen != nullptr) {
    int64_t len = 0;
    if (ASN1_INTEGER_get_int64(&len, bc->pathlen) != 1) Fail(CRYPT_E_ASN1_BADTAG);
    path = std::to_string(len);
  }
  const std::string type = std::string("Subject Type=") + (bc->ca ? "CA" : "End Entity");
  // Single line example: "Subject Type=CA, Path Length Constraint=0". The multi form puts each of
  // the two parts on its own line.
  if (multi) return type + kNewLine + "Path Length Constraint=" + path + kNewLine;
  return type + ", Path Length Constraint=" + path;
}

std::string AltNameText(std::span<const BYTE> der, bool multi) {
  auto names = D2i(d2i_GENERAL_NAMES, GENERAL_NAMES_free, der);
  return NamesText(names.get(), multi, 0);
}

// Numbers the distribution points from 1, as "[1]CRL Distribution Point". A name of type 0 (full
// name) lists its general names; any other type is shown only as "Name Relative to CRL Issuer",
// without its attributes.
std::string CrlDistPointsText(std::span<const BYTE> der, bool multi) {
  auto points = D2i(d2i_CRL_DIST_POINTS, CRL_DIST_POINTS_free, der);
  std::string out;
  for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(points.get(), i);
    const std::string head = "[" + std::to_string(i + 1) + "]CRL Distribution Point";
    if (multi) {
      out += head + kNewLine;
      if (dp->distpoint != nullptr) {
        out += Indent(1) + "Distribution Point Name:" + kNewLine;
        // The full names are placed at level 3, below the "Full Name:" heading at level 2.
        if (dp->distpoint->type == 0)
          out += Indent(2) + "Full Name:" + kNewLine + NamesText(dp->distpoint->name.fullname, true, 3);
        else
          out += Indent(2) + "Name Relative to CRL Issuer" + kNewLine;
      }
      // The CRL issuer names sit at level 2, below the "CRL Issuer:" heading at level 1.
      if (dp->CRLissuer != nullptr) out += Indent(1) + "CRL Issuer:" + kNewLine + NamesText(dp->CRLissuer, true, 2);
    } else {
      // Points after the first are separated by ", " in single-line mode.
      if (i) out += ", ";
      out += head + ": ";
      if (dp->distpoint != nullptr) {
        out += "Distribution Point Name: ";
        out += dp->distpoint->type == 0 ? "Full Name: " + NamesText(dp->distpoint->name.fullname, false, 0)
                                        : "Name Relative to CRL Issuer";
      }
      if (dp->CRLissuer != nullptr) out += ", CRL Issuer: " + NamesText(dp->CRLissuer, false, 0);
    }
  }
  return out;
}

std::string AccessMethodName(const std::string& oid) {
  if (oid == "1.3.6.1.5.5.7.48.1") return "On-line Certificate Status Protocol (" + oid + ")";
  if (oid == "1.3.6.1.5.5.7.48.2") return "Certification Authority Issuer (" + oid + ")";
  return oid;
}

// Each access description is numbered from 1. The location is written in multi mode at level 2
// under "Alternative Name:".
std::string AuthorityInfoAccessText(std::span<const BYTE> der, bool multi) {
  auto aia = D2i(d2i_AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free, der);
  std::string out;
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
    const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
    const std::string head = "[" + std::to_string(i + 1) + "]Authority Info Access";
    const std::string method = "Access Method=" + AccessMethodName(OidText(ad->method));
    if (multi) {
      out += head + kNewLine + Indent(1) + method + kNewLine + Indent(1) + "Alternative Name:" + kNewLine + Indent(2) +
             GeneralNameText(ad->location, true, 2) + kNewLine;
    } else {
      out += (i ? ", " : "") + head + ": " + method + ", Alternative Name: " + GeneralNameText(ad->location, false, 0);
    }
  }
  return out;
}

// Each part that is present is written in the order key ID, issuer, serial. Single-line mode puts
// ", " only between parts that exist. In multi mode each part ends on its own line, and the issuer
// names come from NamesText, which ends each line itself.
std::string AuthorityKeyIdText(std::span<const BYTE> der, bool multi) {
  auto aki = D2i(d2i_AUTHORITY_KEYID, AUTHORITY_KEYID_free, der);
  std::vector<std::string> parts;
  std::string out;
  if (aki->keyid != nullptr) {
    out += "KeyID=" + HexBytes(StringBytes(aki->keyid));
    out += multi ? kNewLine : "";
  }
  if (aki->issuer != nullptr) {
    if (!multi && !out.empty()) out += ", ";
    out += multi ? "Certificate Issuer:" + std::string(kNewLine) + NamesText(aki->issuer, true, 1)
                 : "Certificate Issuer: " + NamesText(aki->issuer, false, 0);
  }
  if (aki->serial != nullptr) {
    if (!multi && !out.empty()) out += ", ";
    // The serial is DER-encoded, and only its content octets are shown, without tag or length.
    out += "Certificate SerialNumber=" + HexBytes(TlvContent(I2d(aki->serial, i2d_ASN1_INTEGER)));
    out += multi ? kNewLine : "";
  }
  return out;
}

// The value is an octet string; its bytes are shown in hex.
std::string SubjectKeyIdText(std::span<const BYTE> der) {
  auto os = D2i(d2i_ASN1_OCTET_STRING, ASN1_OCTET_STRING_free, der);
  return HexBytes(StringBytes(os.get()));
}

// Policies are numbered from 1, and each qualifier as "[policy,qualifier]", for example "[1,2]".
std::string PoliciesText(std::span<const BYTE> der, bool multi) {
  auto policies = D2i(d2i_CERTIFICATEPOLICIES, CERTIFICATEPOLICIES_free, der);
  std::string out;
  for (int i = 0; i < sk_POLICYINFO_num(policies.get()); ++i) {
    const POLICYINFO* pi = sk_POLICYINFO_value(policies.get(), i);
    const std::string n = std::to_string(i + 1);
    const std::string id = "Policy Identifier=" + OidText(pi->policyid);
    if (multi)
      out += "[" + n + "]Certificate Policy:" + kNewLine + Indent(1) + id + kNewLine;
    else
      out += (i ? ", " : "") + std::string("[") + n + "]Certificate Policy:" + id;
    for (int q = 0; pi->qualifiers != nullptr && q < sk_POLICYQUALINFO_num(pi->qualifiers); ++q) {
      const POLICYQUALINFO* qi = sk_POLICYQUALINFO_value(pi->qualifiers, q);
      const int nid = OBJ_obj2nid(qi->pqualid);
      // CPS and User Notice have names here; any other qualifier kind is shown by its OID with an
      // empty value.
      std::string kind = nid == NID_id_qt_cps ? "CPS" : nid == NID_id_qt_unotice ? "User Notice" : OidText(qi->pqualid);
      std::string value;
      // A CPS qualifier gives its URI. A user notice gives only its explicit text, converted to
      // UTF-8; a notice with no such text gives an empty value.
      if (nid == NID_id_qt_cps && qi->d.cpsuri != nullptr)
        value = Latin1ToUtf8(StringBytes(qi->d.cpsuri));
      else if (nid == NID_id_qt_unotice && qi->d.usernotice != nullptr && qi->d.usernotice->exptext != nullptr) {
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, qi->d.usernotice->exptext);
        if (len > 0) value = "Notice Text=" + std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
        OPENSSL_free(utf8);
      }
      const std::string head = "[" + n + "," + std::to_string(q + 1) + "]Policy Qualifier Info:";
      if (multi)
        out += Indent(1) + head + kNewLine + Indent(2) + "Policy Qualifier Id=" + kind + kNewLine + Indent(2) +
               "Qualifier:" + kNewLine + Indent(3) + value + kNewLine;
      else
        out += ", " + head + "Policy Qualifier Id=" + kind + ", Qualifier:" + value;
    }
  }
  return out;
}

// The text of an extension value by its OID; Hex for the others.
std::string FormatText(LPCSTR type, std::span<const BYTE> der, bool multi) {
  // Values up to 0xFFFF are small-number type codes rather than string pointers, so only larger
  // values are read as OID text.
  const auto n = reinterpret_cast<uintptr_t>(type);
  const std::string oid = n > 0xFFFF ? std::string(type) : std::string();
  // These two extensions are matched by OID string only, before the type lookup.
  if (oid == szOID_AUTHORITY_INFO_ACCESS) return AuthorityInfoAccessText(der, multi);
  if (oid == szOID_CERT_POLICIES) return PoliciesText(der, multi);
  switch (StructTypeOf(type)) {
    // Key usage text never ends in a line break of its own, so multi mode adds one here.
    case StructType::kKeyUsage: return KeyUsageText(der) + (multi ? kNewLine : "");
    case StructType::kEnhancedKeyUsage: return EnhancedKeyUsageText(der, multi);
    case StructType::kBasicConstraints: return BasicConstraintsText(der, multi);
    case StructType::kAltName: return AltNameText(der, multi);
    case StructType::kCrlDistPoints: return CrlDistPointsText(der, multi);
    case StructType::kAuthorityKeyId: return AuthorityKeyIdText(der, multi);
    case StructType::kOctetString: return SubjectKeyIdText(der);
    // Any other type, kNone included, is shown as the raw encoded bytes in hex.
    default: return HexBytes(der);
  }
}

// Decodes UTF-8 into UTF-16; code points above U+FFFF become surrogate pairs.
std::u16string Utf8To16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the sequence length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives
    // 3, 11110xxx gives 4. Any other lead byte gives 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A bad lead byte, or a sequence cut off by the end of the string, gives U+FFFD and moves on
    // by one byte.
    if (len == 0 || i + len > s.size()) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (len > 1) {
      // Keeps the payload bits of the lead byte: 0x7F >> 2 is 0x1F, >> 3 is 0x0F, >> 4 is 0x07.
      // Each following byte then adds six bits.
      c &= (0x7F >> len);
      for (size_t k = 1; k < len; ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += len;
    // Example: U+1F600 minus 0x10000 is 0xF600, which gives the pair D83D DE00.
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

}  // namespace

}  // namespace vexa::capicert

using namespace vexa::capicert;

// The encoding type must include X509_ASN_ENCODING; the second and fourth parameters are not read.
// pbEncoded may be null only with a zero length.
VEXA_CAPI BOOL CryptFormatObject(DWORD dwCertEncodingType, DWORD, DWORD dwFormatStrType, void*, LPCSTR lpszStructType,
                                 const BYTE* pbEncoded, DWORD cbEncoded, void* pbFormat, DWORD* pcbFormat) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || pcbFormat == nullptr || lpszStructType == nullptr ||
        (pbEncoded == nullptr && cbEncoded != 0))
      Fail(kInvalidArg);
    // Every flag other than CRYPT_FORMAT_STR_MULTI_LINE is ignored, so without it the output is on
    // a single line.
    const bool multi = (dwFormatStrType & CRYPT_FORMAT_STR_MULTI_LINE) != 0;
    const std::u16string text =
        Utf8To16(FormatText(lpszStructType, std::span<const BYTE>(pbEncoded, pbEncoded ? cbEncoded : 0), multi));
    // The size is in bytes and counts the terminating zero character: "None" needs (4 + 1) * 2 =
    // 10 bytes.
    const size_t size = (text.size() + 1) * sizeof(char16_t);
    // CheckRoom applies the size exchange against *pcbFormat before anything is copied. With a
    // null pbFormat nothing is written and TRUE is returned.
    CheckRoom(pbFormat, pcbFormat, size);
    if (pbFormat != nullptr) std::memcpy(pbFormat, text.c_str(), size);
    return TRUE;
  });
}
