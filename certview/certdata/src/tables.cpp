// The display names of name attributes, extensions and algorithms by OID.
#include "tables.h"

#include <cstring>
#include <iterator>

namespace vexa::certdata {
namespace {

// One row of a lookup table: an OID in dotted text and the name shown for it. Both members point
// at string literals with static storage, so a returned name stays valid for the whole run of the
// program and the caller never frees it.
struct OidName {
  const char* oid;
  // Every row shown has a text, so a non-null result from Find is always a usable C string.
  const char* text;
};

// Attribute types of subject and issuer names.
const OidName kAttributeTypes[] = {
    {"2.5.4.3", "COMMON NAME"},
    {"2.5.4.4", "SUR NAME"},
    {"2.5.4.5", "DEVICE SERIAL NUMBER"},
    {"2.5.4.6", "COUNTRY NAME"},
    {"2.5.4.7", "LOCALITY NAME"},
    {"2.5.4.8", "STATE OR PROVINCE NAME"},
    {"2.5.4.9", "STREET ADDRESS"},
    {"2.5.4.10", "ORGANIZATION NAME"},
    {"2.5.4.11", "ORGANIZATIONAL UNIT NAME"},
    {"2.5.4.12", "TITLE"},
    {"2.5.4.13", "DESCRIPTION"},
    {"2.5.4.14", "SEARCH GUIDE"},
    {"2.5.4.15", "BUSINESS CATEGORY"},
    {"2.5.4.16", "POSTAL ADDRESS"},
    {"2.5.4.17", "POSTAL CODE"},
    {"2.5.4.18", "POST OFFICE BOX"},
    {"2.5.4.19", "PHYSICAL DELIVERY OFFICE NAME"},
    {"2.5.4.20", "TELEPHONE NUMBER"},
    {"2.5.4.21", "TELEX NUMBER"},
    {"2.5.4.22", "TELETEXT TERMINAL IDENTIFIER"},
    {"2.5.4.23", "FACSIMILE TELEPHONE NUMBER"},
    {"2.5.4.24", "X21 ADDRESS"},
    {"2.5.4.25", "INTERNATIONAL ISDN NUMBER"},
    {"2.5.4.26", "REGISTERED ADDRESS"},
    {"2.5.4.27", "DESTINATION INDICATOR"},
    {"2.5.4.28", "PREFERRED DELIVERY METHOD"},
    {"2.5.4.29", "PRESENTATION ADDRESS"},
    {"2.5.4.30", "SUPPORTED APPLICATION CONTEXT"},
    {"2.5.4.31", "MEMBER"},
    {"2.5.4.32", "OWNER"},
    {"2.5.4.33", "ROLE OCCUPANT"},
    {"2.5.4.34", "SEE ALSO"},
    {"2.5.4.35", "USER PASSWORD"},
    {"2.5.4.36", "USER CERTIFICATE"},
    {"2.5.4.37", "CA CERTIFICATE"},
    {"2.5.4.38", "AUTHORITY REVOCATION LIST"},
    {"2.5.4.39", "CERTIFICATE REVOCATION LIST"},
    {"2.5.4.40", "CROSS CERTIFICATE PAIR"},
    {"2.5.4.42", "GIVEN NAME"},
    {"2.5.4.43", "INITIALS"},
    {"2.5.4.46", "dnQualifier"},
    {"1.2.840.113549.1.9.1", "RSA emailAddr"},
    {"0.9.2342.19200300.100.1.25", "DOMAIN COMPONENT"},
    {"1.2.840.113549.1.9.20", "PKCS 12 FRIENDLY NAME ATTR"},
    {"1.2.840.113549.1.9.21", "PKCS 12 LOCAL KEY ID"},
};

// Extensions that CryptoAPI formats.
const OidName kExtensions[] = {
    {"1.3.6.1.4.1.311.2.1.27", "FINANCIAL CRITERIA OBJID"},
    {"1.3.6.1.4.1.311.2.1.10", "SP AGENCY INFO OBJID"},
    {"1.3.6.1.5.5.7.1.1", "AUTHORITY INFO ACCESS"},
    {"2.5.29.35", "AUTHORITY KEY IDENTIFIER2"},
    {"2.5.29.19", "BASIC CONSTRAINTS2"},
    {"2.5.29.32", "CERT POLICIES"},
    {"2.5.29.31", "CRL DIST POINTS"},
    {"2.5.29.21", "CRL REASON CODE"},
    {"2.5.29.37", "ENHANCED KEY USAGE"},
    {"2.5.29.18", "ISSUER ALT NAME2"},
    {"2.5.29.2", "KEY ATTRIBUTES"},
    {"2.5.29.15", "KEY USAGE"},
    {"2.5.29.4", "KEY USAGE RESTRICTION"},
    {"1.3.6.1.4.1.311.10.2", "NEXT UPDATE LOCATION"},
    {"1.2.840.113549.1.9.15", "RSA SMIMECapabilities"},
    {"2.5.29.17", "SUBJECT ALT NAME2"},
    {"2.5.29.14", "SUBJECT KEY IDENTIFIER"},
};

// Algorithms, searched in this order.
const OidName kAlgorithms[] = {
    {"1.2.840.113549.1", "PKCS"},
    {"1.2.840.113549.2", "RSA HASH"},
    {"1.2.840.113549.3", "RSA ENCRYPT"},
    {"1.2.840.113549.1.1", "PKCS 1"},
    {"1.2.840.113549.1.2", "PKCS 2"},
    {"1.2.840.113549.1.3", "PKCS 3"},
    {"1.2.840.113549.1.4", "PKCS 4"},
    {"1.2.840.113549.1.5", "PKCS 5"},
    {"1.2.840.113549.1.6", "PKCS 6"},
    {"1.2.840.113549.1.7", "PKCS 7"},
    {"1.2.840.113549.1.8", "PKCS 8"},
    {"1.2.840.113549.1.9", "PKCS 9"},
    {"1.2.840.113549.1.10", "PKCS 10"},
    {"1.2.840.113549.1.12", "PKCS 12"},
    {"1.2.840.113549.2.2", "RSA MD2"},
    {"1.2.840.113549.2.4", "RSA MD4"},
    {"1.2.840.113549.2.5", "RSA MD5"},
    {"1.2.840.113549.1.1.1", "RSA RSA"},
    {"1.2.840.113549.1.1.2", "RSA MD2"},
    {"1.2.840.113549.1.1.3", "RSA MD4"},
    {"1.2.840.113549.1.1.4", "RSA MD5"},
    {"1.2.840.113549.1.1.5", "RSA SHA1"},
    {"1.2.840.113549.1.1.6", "RSA SETOAEP"},
    {"1.2.840.113549.1.3.1", "RSA DH"},
    {"1.2.840.113549.1.7.1", "RSA data"},
    {"1.2.840.113549.1.7.2", "RSA signedData"},
    {"1.2.840.113549.1.7.3", "RSA envelopedData"},
    {"1.2.840.113549.1.7.4", "RSA signEnvData"},
    {"1.2.840.113549.1.7.5", "RSA digestedData"},
    {"1.2.840.113549.1.7.6", "RSA encryptedData"},
    {"1.2.840.113549.1.9.1", "RSA emailAddr"},
    {"1.2.840.113549.1.9.2", "RSA unstructName"},
    {"1.2.840.113549.1.9.3", "RSA contentType"},
    {"1.2.840.113549.1.9.4", "RSA messageDigest"},
    {"1.2.840.113549.1.9.5", "RSA signingTime"},
    {"1.2.840.113549.1.9.6", "RSA counterSign"},
    {"1.2.840.113549.1.9.7", "RSA challengePwd"},
    {"1.2.840.113549.1.9.8", "RSA unstructAddr"},
    {"1.2.840.113549.1.9.9", "RSA extCertAttrs"},
    {"1.2.840.113549.1.9.15", "RSA SMIMECapabilities"},
    {"1.2.840.113549.1.9.15.1", "RSA preferSignedData"},
    {"1.2.840.113549.3.2", "RSA RC2CBC"},
    {"1.2.840.113549.3.4", "RSA RC4"},
    {"1.2.840.113549.3.7", "RSA DES EDE3 CBC"},
    {"1.2.840.113549.3.9", "RSA RC5 CBCPad"},
    {"1.2.840.10046.2.1", "ANSI x942 DH"},
    {"1.2.840.10040.4.1", "X957 DSA"},
    {"2.5.8", "DSALG"},
    {"2.5.8.1", "DSALG CRPT"},
    {"2.5.8.2", "DSALG HASH"},
    {"2.5.8.3", "DSALG SIGN"},
    {"2.5.8.1.1", "DSALG RSA"},
    {"1.3.14.3.2", "OIWSEC"},
    {"1.3.14.3.2.2", "OIWSEC md4RSA"},
    {"1.3.14.3.2.3", "OIWSEC md5RSA"},
    {"1.3.14.3.2.4", "OIWSEC md4RSA2"},
    {"1.3.14.3.2.6", "OIWSEC desECB"},
    {"1.3.14.3.2.7", "OIWSEC desCBC"},
    {"1.3.14.3.2.8", "OIWSEC desOFB"},
    {"1.3.14.3.2.9", "OIWSEC desCFB"},
    {"1.3.14.3.2.10", "OIWSEC desMAC"},
    {"1.3.14.3.2.11", "OIWSEC rsaSign"},
    {"1.3.14.3.2.12", "OIWSEC dsa"},
    {"1.3.14.3.2.13", "OIWSEC shaDSA"},
    {"1.3.14.3.2.14", "OIWSEC mdc2RSA"},
    {"1.3.14.3.2.15", "OIWSEC shaRSA"},
    {"1.3.14.3.2.16", "OIWSEC dhCommMod"},
    {"1.3.14.3.2.17", "OIWSEC desEDE"},
    {"1.3.14.3.2.18", "OIWSEC sha"},
    {"1.3.14.3.2.19", "OIWSEC mdc2"},
    {"1.3.14.3.2.20", "OIWSEC dsaComm"},
    {"1.3.14.3.2.21", "OIWSEC dsaCommSHA"},
    {"1.3.14.3.2.22", "OIWSEC rsaXchg"},
    {"1.3.14.3.2.23", "OIWSEC keyHashSeal"},
    {"1.3.14.3.2.24", "OIWSEC md2RSASign"},
    {"1.3.14.3.2.25", "OIWSEC md5RSASign"},
    {"1.3.14.3.2.26", "OIWSEC sha1"},
    {"1.3.14.3.2.27", "OIWSEC dsaSHA1"},
    {"1.3.14.3.2.28", "OIWSEC dsaCommSHA1"},
    {"1.3.14.3.2.29", "OIWSEC sha1RSASign"},
    {"1.3.14.7.2", "OIWDIR"},
    {"1.3.14.7.2.1", "OIWDIR CRPT"},
    {"1.3.14.7.2.2", "OIWDIR HASH"},
    {"1.3.14.7.2.3", "OIWDIR SIGN"},
    {"1.3.14.7.2.2.1", "OIWDIR md2"},
    {"1.3.14.7.2.3.1", "OIWDIR md2RSA"},
    {"2.16.840.1.101.2.1.1.1", "INFOSEC sdnsSignature"},
    {"2.16.840.1.101.2.1.1.2", "INFOSEC mosaicSignature"},
    {"2.16.840.1.101.2.1.1.3", "INFOSEC sdnsConfidentiality"},
    {"2.16.840.1.101.2.1.1.4", "INFOSEC mosaicConfidentiality"},
    {"2.16.840.1.101.2.1.1.5", "INFOSEC sdnsIntegrity"},
    {"2.16.840.1.101.2.1.1.6", "INFOSEC mosaicIntegrity"},
    {"2.16.840.1.101.2.1.1.7", "INFOSEC sdnsTokenProtection"},
    {"2.16.840.1.101.2.1.1.8", "INFOSEC mosaicTokenProtection"},
    {"2.16.840.1.101.2.1.1.9", "INFOSEC sdnsKeyManagement"},
    {"2.16.840.1.101.2.1.1.10", "INFOSEC mosaicKeyManagement"},
    {"2.16.840.1.101.2.1.1.11", "INFOSEC sdnsKMandSig"},
    {"2.16.840.1.101.2.1.1.12", "INFOSEC mosaicKMandSig"},
    {"2.16.840.1.101.2.1.1.13", "INFOSEC SuiteASignature"},
    {"2.16.840.1.101.2.1.1.14", "INFOSEC SuiteAConfidentiality"},
    {"2.16.840.1.101.2.1.1.15", "INFOSEC SuiteAIntegrity"},
    {"2.16.840.1.101.2.1.1.16", "INFOSEC SuiteATokenProtection"},
    {"2.16.840.1.101.2.1.1.17", "INFOSEC SuiteAKeyManagement"},
    {"2.16.840.1.101.2.1.1.18", "INFOSEC SuiteAKMandSig"},
    {"2.16.840.1.101.2.1.1.19", "INFOSEC mosaicUpdatedSig"},
    {"2.16.840.1.101.2.1.1.20", "INFOSEC mosaicKMandUpdSig"},
    {"2.16.840.1.101.2.1.1.21", "INFOSEC mosaicUpdatedInteg"},
};

// Linear search over one fixed table, comparing the whole OID text. N comes from the array type,
// so adding or removing a row needs no count changed anywhere. A shorter prefix row never matches
// a longer OID: for "1.2.840.113549.1.1.5" the "1.2.840.113549.1" row fails strcmp and the search
// goes on to the "RSA SHA1" row.
template <size_t N>
const char* Find(const OidName (&table)[N], const char* oid) noexcept {
  // A null OID gives null here instead of reaching strcmp, which must not be given a null pointer.
  if (oid == nullptr) return nullptr;
  // The first row whose OID equals the input wins. No OID is listed twice within one table, so row
  // order only decides how long the search takes.
  for (const OidName& row : table)
    if (std::strcmp(row.oid, oid) == 0) return row.text;
  return nullptr;
}

}  // namespace

// The emailAddress OID 1.2.840.113549.1.9.1 is listed both here and in the algorithm table with
// the same text, so either lookup names it.
const char* AttributeTypeName(const char* oid) noexcept { return Find(kAttributeTypes, oid); }
const char* ExtensionName(const char* oid) noexcept { return Find(kExtensions, oid); }
// Because matching is exact, the short arc rows such as "1.2.840.113549.1", "2.5.8" or
// "1.3.14.3.2" only name an OID that is exactly that arc, never one below it. Several texts appear
// twice under different OIDs, e.g. "RSA MD2" for both 1.2.840.113549.2.2 and 1.2.840.113549.1.1.2.
const char* AlgorithmName(const char* oid) noexcept { return Find(kAlgorithms, oid); }
// Counts come from std::size on the arrays, so they follow any rows added or removed. With the
// rows shown this is 45.
size_t AttributeTypeCount() noexcept { return std::size(kAttributeTypes); }
// 17 with the rows shown.
size_t ExtensionCount() noexcept { return std::size(kExtensions); }
// 107 with the rows shown.
size_t AlgorithmCount() noexcept { return std::size(kAlgorithms); }

}  // namespace vexa::certdata
