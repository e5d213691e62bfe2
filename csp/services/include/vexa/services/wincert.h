// Certificate contexts, their properties, the certificate stores and the
// decoding and formatting of certificate data, with CryptoAPI's names, values and
// structure layouts (pointers are 64-bit here; DWORD is the PC/SC unsigned long).
//
// Every BOOL function leaves the calling thread's last error (GetLastError):
// 0 after success, a CRYPT_E_*, E_* or ERROR_* code after a failure. Functions
// that return a context or a store return NULL on failure and set it too.
//
// Contexts (PCCERT_CONTEXT) are reference counted: each one handed out is
// released once with CertFreeCertificateContext. Store handles (HCERTSTORE) are
// opaque numbers checked on every use, never addresses; a context taken from a
// store keeps working after the store is closed.
#pragma once
#include <vexa/services/capi_types.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Encodings --------------------------------------------------------------
#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000
#define CRYPT_ASN_ENCODING 0x00000001

// ---- Time ---------------------------------------------------------------------
#ifndef VEXA_FILETIME_DEFINED
#define VEXA_FILETIME_DEFINED
// 100-nanosecond intervals since 1 January 1601 UTC.
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;
#endif

// ---- Certificate structures -------------------------------------------------
typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;               // dotted OID text
  CRYPT_OBJID_BLOB Parameters;  // encoded parameters (05 00 for NULL), may be empty
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

typedef struct _CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;  // for RSA the encoded RSAPublicKey
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

typedef struct _CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;  // the encoded extension value (content of the OCTET STRING)
} CERT_EXTENSION, *PCERT_EXTENSION;

typedef struct _CERT_EXTENSIONS {
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CERT_EXTENSIONS, *PCERT_EXTENSIONS;

#define CERT_V1 0
#define CERT_V2 1
#define CERT_V3 2

typedef struct _CERT_INFO {
  DWORD dwVersion;                  // CERT_V1, CERT_V2, CERT_V3
  CRYPT_INTEGER_BLOB SerialNumber;  // least significant byte first
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;  // the encoded Name, as in the certificate
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CERT_INFO, *PCERT_INFO;

typedef void* HCERTSTORE;  // an opaque number, never an address

typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;  // the store the context came from, or NULL
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

// ---- Names --------------------------------------------------------------------
#define CERT_RDN_ANY_TYPE 0
#define CERT_RDN_ENCODED_BLOB 1
#define CERT_RDN_OCTET_STRING 2
#define CERT_RDN_NUMERIC_STRING 3
#define CERT_RDN_PRINTABLE_STRING 4
#define CERT_RDN_TELETEX_STRING 5
#define CERT_RDN_T61_STRING 5
#define CERT_RDN_VIDEOTEX_STRING 6
#define CERT_RDN_IA5_STRING 7
#define CERT_RDN_GRAPHIC_STRING 8
#define CERT_RDN_VISIBLE_STRING 9
#define CERT_RDN_ISO646_STRING 9
#define CERT_RDN_GENERAL_STRING 10
#define CERT_RDN_UNIVERSAL_STRING 11
#define CERT_RDN_INT4_STRING 11
#define CERT_RDN_BMP_STRING 12
#define CERT_RDN_UNICODE_STRING 12
#define CERT_RDN_UTF8_STRING 13

// One attribute of a name. Values of BMP and UTF-8 strings are UTF-16 code
// units (cbData bytes), universal strings 32-bit units, all others the encoded
// bytes as they are; every value is followed by a zero unit not counted in cbData.
typedef struct _CERT_RDN_ATTR {
  LPSTR pszObjId;
  DWORD dwValueType;  // CERT_RDN_*
  CERT_RDN_VALUE_BLOB Value;
} CERT_RDN_ATTR, *PCERT_RDN_ATTR;

typedef struct _CERT_RDN {
  DWORD cRDNAttr;
  PCERT_RDN_ATTR rgRDNAttr;
} CERT_RDN, *PCERT_RDN;

typedef struct _CERT_NAME_INFO {
  DWORD cRDN;
  PCERT_RDN rgRDN;  // in the order of the encoded name
} CERT_NAME_INFO, *PCERT_NAME_INFO;

// ---- Extensions' decoded forms ------------------------------------------------
typedef struct _CTL_USAGE {
  DWORD cUsageIdentifier;
  LPSTR* rgpszUsageIdentifier;
} CTL_USAGE, *PCTL_USAGE, CERT_ENHKEY_USAGE, *PCERT_ENHKEY_USAGE;

typedef struct _CERT_BASIC_CONSTRAINTS2_INFO {
  BOOL fCA;
  BOOL fPathLenConstraint;
  DWORD dwPathLenConstraint;
} CERT_BASIC_CONSTRAINTS2_INFO, *PCERT_BASIC_CONSTRAINTS2_INFO;

typedef struct _CERT_OTHER_NAME {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Value;
} CERT_OTHER_NAME, *PCERT_OTHER_NAME;

#define CERT_ALT_NAME_OTHER_NAME 1
#define CERT_ALT_NAME_RFC822_NAME 2
#define CERT_ALT_NAME_DNS_NAME 3
#define CERT_ALT_NAME_X400_ADDRESS 4
#define CERT_ALT_NAME_DIRECTORY_NAME 5
#define CERT_ALT_NAME_EDI_PARTY_NAME 6
#define CERT_ALT_NAME_URL 7
#define CERT_ALT_NAME_IP_ADDRESS 8
#define CERT_ALT_NAME_REGISTERED_ID 9

// Texts of RFC 822 names, DNS names and URLs are zero-terminated UTF-16.
typedef struct _CERT_ALT_NAME_ENTRY {
  DWORD dwAltNameChoice;
  union {
    PCERT_OTHER_NAME pOtherName;
    LPWSTR pwszRfc822Name;
    LPWSTR pwszDNSName;
    CERT_NAME_BLOB DirectoryName;
    LPWSTR pwszURL;
    CRYPT_DATA_BLOB IPAddress;
    LPSTR pszRegisteredID;
  };
} CERT_ALT_NAME_ENTRY, *PCERT_ALT_NAME_ENTRY;

typedef struct _CERT_ALT_NAME_INFO {
  DWORD cAltEntry;
  PCERT_ALT_NAME_ENTRY rgAltEntry;
} CERT_ALT_NAME_INFO, *PCERT_ALT_NAME_INFO;

#define CRL_DIST_POINT_NO_NAME 0
#define CRL_DIST_POINT_FULL_NAME 1
#define CRL_DIST_POINT_ISSUER_RDN_NAME 2

typedef struct _CRL_DIST_POINT_NAME {
  DWORD dwDistPointNameChoice;
  union {
    CERT_ALT_NAME_INFO FullName;
  };
} CRL_DIST_POINT_NAME, *PCRL_DIST_POINT_NAME;

typedef struct _CRL_DIST_POINT {
  CRL_DIST_POINT_NAME DistPointName;
  CRYPT_BIT_BLOB ReasonFlags;
  CERT_ALT_NAME_INFO CRLIssuer;
} CRL_DIST_POINT, *PCRL_DIST_POINT;

typedef struct _CRL_DIST_POINTS_INFO {
  DWORD cDistPoint;
  PCRL_DIST_POINT rgDistPoint;
} CRL_DIST_POINTS_INFO, *PCRL_DIST_POINTS_INFO;

typedef struct _CERT_AUTHORITY_KEY_ID2_INFO {
  CRYPT_DATA_BLOB KeyId;
  CERT_ALT_NAME_INFO AuthorityCertIssuer;
  CRYPT_INTEGER_BLOB AuthorityCertSerialNumber;  // least significant byte first
} CERT_AUTHORITY_KEY_ID2_INFO, *PCERT_AUTHORITY_KEY_ID2_INFO;

// ---- Decoding and formatting --------------------------------------------------
// Structure types: small numbers in place of an OID text, or the OID text of
// an extension. X509_NAME and X509_EXTENSIONS are also names of OpenSSL types:
// a source that uses both includes OpenSSL's headers first, this one after
// them, and #undef's the two before it uses OpenSSL's.
#define X509_EXTENSIONS ((LPCSTR)5)
#define X509_NAME ((LPCSTR)7)
#define X509_ALTERNATE_NAME ((LPCSTR)12)
#define X509_KEY_USAGE ((LPCSTR)14)
#define X509_BASIC_CONSTRAINTS2 ((LPCSTR)15)
#define X509_OCTET_STRING ((LPCSTR)25)
#define X509_AUTHORITY_KEY_ID2 ((LPCSTR)31)
#define X509_CRL_DIST_POINTS ((LPCSTR)35)
#define X509_ENHANCED_KEY_USAGE ((LPCSTR)36)

#define szOID_COMMON_NAME "2.5.4.3"
#define szOID_RSA_RSA "1.2.840.113549.1.1.1"
#define szOID_RSA_emailAddr "1.2.840.113549.1.9.1"
#define szOID_AUTHORITY_INFO_ACCESS "1.3.6.1.5.5.7.1.1"
#define szOID_SUBJECT_KEY_IDENTIFIER "2.5.29.14"
#define szOID_KEY_USAGE "2.5.29.15"
#define szOID_SUBJECT_ALT_NAME2 "2.5.29.17"
#define szOID_ISSUER_ALT_NAME2 "2.5.29.18"
#define szOID_BASIC_CONSTRAINTS2 "2.5.29.19"
#define szOID_CRL_DIST_POINTS "2.5.29.31"
#define szOID_CERT_POLICIES "2.5.29.32"
#define szOID_AUTHORITY_KEY_IDENTIFIER2 "2.5.29.35"
#define szOID_ENHANCED_KEY_USAGE "2.5.29.37"
#define szOID_KP_SMARTCARD_LOGON "1.3.6.1.4.1.311.20.2.2"

#define CRYPT_FORMAT_STR_MULTI_LINE 0x0001
#define CRYPT_FORMAT_STR_NO_HEX 0x0010

// Decodes pbEncoded as lpszStructType into one self-contained block at
// pvStructInfo (the structure first, everything it points to after it). With
// pvStructInfo NULL, *pcbStructInfo receives the size needed; a block too small
// fails with ERROR_MORE_DATA and the size needed. Bad encodings:
// CRYPT_E_ASN1_BADTAG; a type that is not provided: ERROR_FILE_NOT_FOUND.
VEXA_CAPI BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                                 DWORD cbEncoded, DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo);

// The display text of an encoded extension value (by the extension's OID), as
// zero-terminated UTF-16; *pcbFormat is in bytes, terminator included. Sizes as
// CryptDecodeObject. Extensions without a text of their own are shown as hex.
VEXA_CAPI BOOL CryptFormatObject(DWORD dwCertEncodingType, DWORD dwFormatType, DWORD dwFormatStrType,
                                 void* pFormatStruct, LPCSTR lpszStructType, const BYTE* pbEncoded,
                                 DWORD cbEncoded, void* pbFormat, DWORD* pcbFormat);

// ---- Certificate contexts -----------------------------------------------------
VEXA_CAPI PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                                      DWORD cbCertEncoded);
VEXA_CAPI PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
VEXA_CAPI BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
// TRUE when both have the same issuer and serial number.
VEXA_CAPI BOOL CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1, PCERT_INFO pCertId2);
// Copies the key usage bits (zero-padded to cbKeyUsage): TRUE when the
// certificate has the extension, FALSE with last error 0 when it has none.
VEXA_CAPI BOOL CertGetIntendedKeyUsage(DWORD dwCertEncodingType, PCERT_INFO pCertInfo, BYTE* pbKeyUsage,
                                       DWORD cbKeyUsage);
#define CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG 0x2
#define CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG 0x4
// The enhanced key usages of the certificate's extension. Without the
// extension: TRUE, no usage, last error CRYPT_E_NOT_FOUND (good for every use).
VEXA_CAPI BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags, PCERT_ENHKEY_USAGE pUsage,
                                       DWORD* pcbUsage);
// The key's length in bits; 0 when it cannot be read.
VEXA_CAPI DWORD CertGetPublicKeyLength(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pPublicKey);
// Digest of encoded bytes (CALG_SHA1, the default for 0, or CALG_MD5).
VEXA_CAPI BOOL CryptHashCertificate(HCRYPTPROV hCryptProv, ALG_ID Algid, DWORD dwFlags, const BYTE* pbEncoded,
                                    DWORD cbEncoded, BYTE* pbComputedHash, DWORD* pcbComputedHash);

// ---- Properties ------------------------------------------------------------------
#define CERT_KEY_PROV_HANDLE_PROP_ID 1  // HCRYPTPROV given as pvData itself; in memory only
#define CERT_KEY_PROV_INFO_PROP_ID 2    // CRYPT_KEY_PROV_INFO; kept with the stored certificate
#define CERT_SHA1_HASH_PROP_ID 3        // computed from the encoding
#define CERT_MD5_HASH_PROP_ID 4         // computed from the encoding
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_KEY_SPEC_PROP_ID 6  // DWORD, from the key-provider information
#define CERT_FRIENDLY_NAME_PROP_ID 11

// Given with CERT_KEY_PROV_HANDLE_PROP_ID: the provider handle is not released
// with the context. Without it, the last release of the context releases it.
#define CERT_STORE_NO_CRYPT_RELEASE_FLAG 0x00000001

typedef struct _CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM, *PCRYPT_KEY_PROV_PARAM;

typedef struct _CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;
  PCRYPT_KEY_PROV_PARAM rgProvParam;
  DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO, *PCRYPT_KEY_PROV_INFO;

// pvData NULL removes the property. The hash properties are computed and cannot be set.
VEXA_CAPI BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                                 const void* pvData);
// Sizes as CryptDecodeObject; a property the context does not have: CRYPT_E_NOT_FOUND.
VEXA_CAPI BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                                 DWORD* pcbData);

// ---- Stores -------------------------------------------------------------------------
#define CERT_STORE_PROV_MEMORY ((LPCSTR)2)
#define CERT_STORE_PROV_FILENAME_A ((LPCSTR)7)
#define CERT_STORE_PROV_FILENAME_W ((LPCSTR)8)
#define CERT_STORE_PROV_FILENAME CERT_STORE_PROV_FILENAME_W
#define CERT_STORE_PROV_SYSTEM_A ((LPCSTR)9)
#define CERT_STORE_PROV_SYSTEM_W ((LPCSTR)10)
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W
#define CERT_STORE_PROV_SYSTEM_REGISTRY_A ((LPCSTR)12)
#define CERT_STORE_PROV_SYSTEM_REGISTRY_W ((LPCSTR)13)
#define CERT_STORE_PROV_SYSTEM_REGISTRY CERT_STORE_PROV_SYSTEM_REGISTRY_W

#define CERT_SYSTEM_STORE_LOCATION_SHIFT 16
#define CERT_SYSTEM_STORE_LOCATION_MASK 0x00FF0000
#define CERT_SYSTEM_STORE_CURRENT_USER 0x00010000
#define CERT_SYSTEM_STORE_LOCAL_MACHINE 0x00020000

#define CERT_STORE_CREATE_NEW_FLAG 0x00002000
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000
#define CERT_STORE_READONLY_FLAG 0x00008000

#define CERT_CLOSE_STORE_FORCE_FLAG 0x00000001
#define CERT_CLOSE_STORE_CHECK_FLAG 0x00000002

#define CERT_STORE_ADD_NEW 1
#define CERT_STORE_ADD_USE_EXISTING 2
#define CERT_STORE_ADD_REPLACE_EXISTING 3
#define CERT_STORE_ADD_ALWAYS 4
#define CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES 5

#define CERT_STORE_SIGNATURE_FLAG 0x00000001
#define CERT_STORE_TIME_VALIDITY_FLAG 0x00000002
#define CERT_STORE_REVOCATION_FLAG 0x00000004
#define CERT_STORE_NO_CRL_FLAG 0x00010000
#define CERT_STORE_NO_ISSUER_FLAG 0x00020000

#define CERT_INFO_ISSUER_FLAG 4
#define CERT_INFO_SUBJECT_FLAG 7
#define CERT_COMPARE_SHIFT 16
#define CERT_FIND_ANY 0x00000000
#define CERT_FIND_SHA1_HASH 0x00010000
#define CERT_FIND_HASH CERT_FIND_SHA1_HASH
#define CERT_FIND_MD5_HASH 0x00040000
#define CERT_FIND_PROPERTY 0x00050000     // pvFindPara: DWORD* property id the certificate has
#define CERT_FIND_ISSUER_NAME 0x00020004  // pvFindPara: CERT_NAME_BLOB*, encoded name equal
#define CERT_FIND_SUBJECT_NAME 0x00020007
#define CERT_FIND_ISSUER_STR_A 0x00070004  // text found in the name's values, any case
#define CERT_FIND_SUBJECT_STR_A 0x00070007
#define CERT_FIND_ISSUER_STR_W 0x00080004
#define CERT_FIND_SUBJECT_STR_W 0x00080007
#define CERT_FIND_ISSUER_STR CERT_FIND_ISSUER_STR_W
#define CERT_FIND_SUBJECT_STR CERT_FIND_SUBJECT_STR_W
#define CERT_FIND_EXISTING 0x000D0000  // pvFindPara: PCCERT_CONTEXT, the same encoding

// Opens a store. lpszStoreProvider:
//   CERT_STORE_PROV_SYSTEM(_A/_W), CERT_STORE_PROV_SYSTEM_REGISTRY(_A/_W): the
//     system store named by pvPara ("MY", "CA", "ROOT", any case; text or
//     UTF-16) of the location in dwFlags (CURRENT_USER or LOCAL_MACHINE);
//   CERT_STORE_PROV_MEMORY: an empty store in memory;
//   CERT_STORE_PROV_FILENAME(_A/_W): the certificates of a file (DER, PEM, or
//     PKCS #7 signed data), read into memory.
// hCryptProv is not kept (no provider is released with the store).
VEXA_CAPI HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV hCryptProv,
                                   DWORD dwFlags, const void* pvPara);
// The current user's system store of that name.
VEXA_CAPI HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV hProv, LPCSTR szSubsystemProtocol);
VEXA_CAPI HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV hProv, LPCWSTR szSubsystemProtocol);
#define CertOpenSystemStore CertOpenSystemStoreA
// With CERT_CLOSE_STORE_CHECK_FLAG, FALSE with CRYPT_E_PENDING_CLOSE when
// contexts of the store are still held (the store is closed all the same).
VEXA_CAPI BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

VEXA_CAPI BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                                DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext);
VEXA_CAPI BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                                DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
// The next certificate after pPrevCertContext (NULL: the first), which is
// released by the call. NULL with CRYPT_E_NOT_FOUND at the end.
VEXA_CAPI PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
VEXA_CAPI PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                    DWORD dwFindFlags, DWORD dwFindType, const void* pvFindPara,
                                                    PCCERT_CONTEXT pPrevCertContext);
// Removes the certificate from its store and releases the context (also on failure).
VEXA_CAPI BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);
// The next certificate of the store whose subject is the subject certificate's
// issuer (pPrevIssuerContext, released by the call, NULL for the first). On
// return *pdwFlags keeps only the checks that failed for the returned issuer:
// CERT_STORE_SIGNATURE_FLAG (the subject's signature does not verify with the
// issuer's key), CERT_STORE_TIME_VALIDITY_FLAG (the subject is outside its
// validity period now). NULL with CRYPT_E_NOT_FOUND when there is no (further)
// issuer, CRYPT_E_SELF_SIGNED for a self-signed subject.
VEXA_CAPI PCCERT_CONTEXT CertGetIssuerCertificateFromStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pSubjectContext,
                                                           PCCERT_CONTEXT pPrevIssuerContext, DWORD* pdwFlags);

// ---- Error values -------------------------------------------------------------------
#define CRYPT_E_MSG_ERROR ((DWORD)0x80091001L)
#define CRYPT_E_NOT_FOUND ((DWORD)0x80092004L)
#define CRYPT_E_EXISTS ((DWORD)0x80092005L)
#define CRYPT_E_SELF_SIGNED ((DWORD)0x80092007L)
#define CRYPT_E_NO_MATCH ((DWORD)0x80092009L)
#define CRYPT_E_PENDING_CLOSE ((DWORD)0x8009200FL)
#define CRYPT_E_FILE_ERROR ((DWORD)0x80092003L)
#define CRYPT_E_ASN1_ERROR ((DWORD)0x80093100L)
#define CRYPT_E_ASN1_EOD ((DWORD)0x80093102L)
#define CRYPT_E_ASN1_CORRUPT ((DWORD)0x80093103L)
#define CRYPT_E_ASN1_BADTAG ((DWORD)0x8009310BL)
#define CRYPT_E_UNKNOWN_ALGO ((DWORD)0x80091002L)

#ifdef __cplusplus
}
#endif
