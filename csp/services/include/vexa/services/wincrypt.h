// The CryptoAPI provider functions of the services library: provider contexts,
// keys, hashes, signatures, encryption, key blobs and random numbers, with the
// Windows names, constants, error values and blob layouts.
//
// Types on this platform: DWORD is unsigned long and BOOL is short (the PC/SC
// client library's definitions). The key blobs are byte layouts: their header
// structures use 32-bit fields so that a blob has the same bytes as on Windows
// (BLOBHEADER 8 bytes, RSAPUBKEY 12 bytes, little-endian numbers).
//
// Functions that return BOOL leave 0 as the thread's last error after success
// and the reason (NTE_*, ERROR_*) after a failure (GetLastError).
//
// Output buffers follow one rule: a null data pointer asks for the length
// (written to the length argument, TRUE); a buffer shorter than needed fails
// with ERROR_MORE_DATA and the length needed.
//
// Parameter values (Crypt{Get,Set}{Prov,Key,Hash}Param) that are numbers are
// DWORDs (sizeof(DWORD) bytes here), algorithm identifiers are ALG_IDs (4
// bytes); PROV_ENUMALGS(_EX) hold DWORD fields likewise.
#pragma once

#include <vexa/services/capi_types.h>

#include <cstdint>

// ---- Provider names and types ----------------------------------------------
#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV MS_ENHANCED_PROV_A
#define PROV_RSA_FULL 1

// ---- CryptAcquireContext flags ---------------------------------------------
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

// ---- Key specs ---------------------------------------------------------------
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2

// ---- Algorithm identifiers -----------------------------------------------------
#define ALG_CLASS_SIGNATURE (1 << 13)
#define ALG_CLASS_DATA_ENCRYPT (3 << 13)
#define ALG_CLASS_HASH (4 << 13)
#define ALG_CLASS_KEY_EXCHANGE (5 << 13)
#define GET_ALG_CLASS(x) ((x) & (7 << 13))

#define CALG_MD2 0x00008001u
#define CALG_MD5 0x00008003u
#define CALG_SHA1 0x00008004u
#define CALG_SHA CALG_SHA1
#define CALG_SSL3_SHAMD5 0x00008008u
#define CALG_SHA_256 0x0000800Cu
#define CALG_SHA_384 0x0000800Du
#define CALG_SHA_512 0x0000800Eu
#define CALG_RSA_SIGN 0x00002400u
#define CALG_RSA_KEYX 0x0000A400u
#define CALG_DES 0x00006601u
#define CALG_3DES_112 0x00006609u
#define CALG_3DES 0x00006603u
#define CALG_RC2 0x00006602u
#define CALG_RC4 0x00006801u

// ---- Key generation and derivation flags ---------------------------------------
// The key length in bits sits in the upper 16 bits of dwFlags.
#define CRYPT_EXPORTABLE 0x00000001u
#define CRYPT_USER_PROTECTED 0x00000002u
#define CRYPT_CREATE_SALT 0x00000004u
#define CRYPT_NO_SALT 0x00000010u

// ---- Blob types and flags -----------------------------------------------------
#define SIMPLEBLOB 0x1
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
#define PLAINTEXTKEYBLOB 0x8  // a session key in clear: BLOBHEADER, DWORD length, the key bytes
#define CUR_BLOB_VERSION 2

// ---- Hash and signature flags ---------------------------------------------------
#define CRYPT_NOHASHOID 0x00000001u
#define CRYPT_LITTLE_ENDIAN 0x00000001u

// ---- Provider parameters ----------------------------------------------------------
#define PP_ENUMALGS 1
#define PP_ENUMCONTAINERS 2
#define PP_IMPTYPE 3
#define PP_NAME 4
#define PP_VERSION 5
#define PP_CONTAINER 6
#define PP_KEYSET_TYPE 27
#define PP_PROVTYPE 16
#define PP_KEYSPEC 39
#define PP_ENUMALGS_EX 22
#define PP_UNIQUE_CONTAINER 36
#define PP_SIG_KEYSIZE_INC 34
#define PP_KEYX_KEYSIZE_INC 35
#define PP_ADMIN_PIN 31
#define PP_KEYEXCHANGE_PIN 32
#define PP_SIGNATURE_PIN 33
#define PP_USE_HARDWARE_RNG 38
#define CRYPT_FIRST 1
#define CRYPT_NEXT 2
#define CRYPT_IMPL_HARDWARE 1
#define CRYPT_IMPL_SOFTWARE 2
#define CRYPT_IMPL_MIXED 3
#define CRYPT_IMPL_UNKNOWN 4
#define CRYPT_IMPL_REMOVABLE 8

// ---- Hash parameters ------------------------------------------------------------
#define HP_ALGID 0x0001
#define HP_HASHVAL 0x0002
#define HP_HASHSIZE 0x0004

// ---- Key parameters ---------------------------------------------------------------
#define KP_IV 1
#define KP_SALT 2
#define KP_PADDING 3
#define KP_MODE 4
#define KP_PERMISSIONS 6
#define KP_ALGID 7
#define KP_BLOCKLEN 8
#define KP_KEYLEN 9
#define KP_CERTIFICATE 26
#define KP_ADMIN_PIN 31
#define KP_KEYEXCHANGE_PIN 32
#define KP_SIGNATURE_PIN 33
#define PKCS5_PADDING 1
#define CRYPT_MODE_CBC 1
#define CRYPT_MODE_ECB 2
#define CRYPT_ENCRYPT 0x0001
#define CRYPT_DECRYPT 0x0002
#define CRYPT_EXPORT 0x0004
#define CRYPT_READ 0x0008
#define CRYPT_WRITE 0x0010
#define CRYPT_MAC 0x0020
#define CRYPT_EXPORT_KEY 0x0040
#define CRYPT_IMPORT_KEY 0x0080

// ---- Error values ---------------------------------------------------------------
// The Windows numbers, as DWORD values (the thread's last error is a DWORD), so
// that GetLastError() compares equal to them and prints as on Windows.
#ifndef E_UNEXPECTED
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#endif
#define NTE_BAD_UID ((DWORD)0x80090001UL)
#define NTE_BAD_HASH ((DWORD)0x80090002UL)
#define NTE_BAD_KEY ((DWORD)0x80090003UL)
#define NTE_BAD_LEN ((DWORD)0x80090004UL)
#define NTE_BAD_DATA ((DWORD)0x80090005UL)
#define NTE_BAD_SIGNATURE ((DWORD)0x80090006UL)
#define NTE_BAD_VER ((DWORD)0x80090007UL)
#define NTE_BAD_ALGID ((DWORD)0x80090008UL)
#define NTE_BAD_FLAGS ((DWORD)0x80090009UL)
#define NTE_BAD_TYPE ((DWORD)0x8009000AUL)
#define NTE_BAD_KEY_STATE ((DWORD)0x8009000BUL)
#define NTE_BAD_HASH_STATE ((DWORD)0x8009000CUL)
#define NTE_NO_KEY ((DWORD)0x8009000DUL)
#define NTE_NO_MEMORY ((DWORD)0x8009000EUL)
#define NTE_EXISTS ((DWORD)0x8009000FUL)
#define NTE_PERM ((DWORD)0x80090010UL)
#define NTE_NOT_FOUND ((DWORD)0x80090011UL)
#define NTE_DOUBLE_ENCRYPT ((DWORD)0x80090012UL)
#define NTE_BAD_PROVIDER ((DWORD)0x80090013UL)
#define NTE_BAD_PROV_TYPE ((DWORD)0x80090014UL)
#define NTE_BAD_PUBLIC_KEY ((DWORD)0x80090015UL)
#define NTE_BAD_KEYSET ((DWORD)0x80090016UL)
#define NTE_PROV_TYPE_NOT_DEF ((DWORD)0x80090017UL)
#define NTE_PROV_TYPE_ENTRY_BAD ((DWORD)0x80090018UL)
#define NTE_KEYSET_NOT_DEF ((DWORD)0x80090019UL)
#define NTE_KEYSET_ENTRY_BAD ((DWORD)0x8009001AUL)
#define NTE_PROV_TYPE_NO_MATCH ((DWORD)0x8009001BUL)
#define NTE_SIGNATURE_FILE_BAD ((DWORD)0x8009001CUL)
#define NTE_PROVIDER_DLL_FAIL ((DWORD)0x8009001DUL)
#define NTE_PROV_DLL_NOT_FOUND ((DWORD)0x8009001EUL)
#define NTE_BAD_KEYSET_PARAM ((DWORD)0x8009001FUL)
#define NTE_FAIL ((DWORD)0x80090020UL)
#define NTE_SYS_ERR ((DWORD)0x80090021UL)
#define NTE_SILENT_CONTEXT ((DWORD)0x80090022UL)
#define NTE_TOKEN_KEYSET_STORAGE_FULL ((DWORD)0x80090023UL)

// ---- Blob layouts ------------------------------------------------------------------
// Every key blob starts with this 8-byte header.
typedef struct _PUBLICKEYSTRUC {
  BYTE bType;      // SIMPLEBLOB, PUBLICKEYBLOB, PRIVATEKEYBLOB
  BYTE bVersion;   // CUR_BLOB_VERSION
  uint16_t reserved;
  ALG_ID aiKeyAlg;  // the key's algorithm
} BLOBHEADER, PUBLICKEYSTRUC;

// Follows the header of RSA public and private key blobs ("RSA1" public,
// "RSA2" private), then the numbers least significant byte first: the modulus
// (bitlen/8 bytes); for a private key also prime1, prime2, exponent1,
// exponent2, coefficient (bitlen/16 bytes each) and the private exponent
// (bitlen/8 bytes). A SIMPLEBLOB holds, after the header, the ALG_ID of the key
// that encrypted it and the session key encrypted with that RSA key (PKCS #1
// v1.5, least significant byte first).
typedef struct _RSAPUBKEY {
  uint32_t magic;   // 0x31415352 "RSA1" or 0x32415352 "RSA2"
  uint32_t bitlen;  // modulus length in bits
  uint32_t pubexp;  // public exponent
} RSAPUBKEY;
#define RSA1_MAGIC 0x31415352u
#define RSA2_MAGIC 0x32415352u

static_assert(sizeof(BLOBHEADER) == 8 && sizeof(RSAPUBKEY) == 12, "key blob layout");

// PP_ENUMALGS answers.
typedef struct _PROV_ENUMALGS {
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  char szName[20];
} PROV_ENUMALGS;

// PP_ENUMALGS_EX answers.
typedef struct _PROV_ENUMALGS_EX {
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  DWORD dwNameLen;
  char szName[20];
  DWORD dwLongNameLen;
  char szLongName[40];
} PROV_ENUMALGS_EX;

// ---- Provider contexts ---------------------------------------------------------------
// pszProvider null with PROV_RSA_FULL, or MS_ENHANCED_PROV, is the built-in
// software provider; any other name is looked up in the registry's provider list
// (HKLM "Software\Microsoft\Cryptography\Defaults\Provider\<name>": "Image Path",
// "Type"). Unregistered: NTE_KEYSET_NOT_DEF; a library that cannot be loaded
// or lacks a CP* entry point: NTE_PROVIDER_DLL_FAIL; another type than
// registered: NTE_PROV_TYPE_NO_MATCH.
VEXA_CAPI BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR pszContainer, LPCSTR pszProvider,
                                    DWORD dwProvType, DWORD dwFlags);
VEXA_CAPI BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
VEXA_CAPI BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                 DWORD dwFlags);
VEXA_CAPI BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
VEXA_CAPI BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);

// ---- Keys ---------------------------------------------------------------------------------
VEXA_CAPI BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
VEXA_CAPI BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                              HCRYPTKEY* phKey);
VEXA_CAPI BOOL CryptDestroyKey(HCRYPTKEY hKey);
VEXA_CAPI BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
VEXA_CAPI BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                DWORD dwFlags);
VEXA_CAPI BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
VEXA_CAPI BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                              BYTE* pbData, DWORD* pdwDataLen);
VEXA_CAPI BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                              DWORD dwFlags, HCRYPTKEY* phKey);
// pbData holds *pdwDataLen bytes in a buffer of dwBufLen bytes; the result
// replaces them.
VEXA_CAPI BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                            DWORD* pdwDataLen, DWORD dwBufLen);
VEXA_CAPI BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                            DWORD* pdwDataLen);

// ---- Hashes and signatures ------------------------------------------------------------------
VEXA_CAPI BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                               HCRYPTHASH* phHash);
VEXA_CAPI BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
VEXA_CAPI BOOL CryptHashSessionKey(HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
VEXA_CAPI BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                 DWORD dwFlags);
VEXA_CAPI BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
VEXA_CAPI BOOL CryptDestroyHash(HCRYPTHASH hHash);
// Signatures are least significant byte first.
VEXA_CAPI BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags,
                              BYTE* pbSignature, DWORD* pdwSigLen);
VEXA_CAPI BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                     HCRYPTKEY hPubKey, LPCSTR szDescription, DWORD dwFlags);

#define CryptAcquireContext CryptAcquireContextA
#define CryptSignHash CryptSignHashA
#define CryptVerifySignature CryptVerifySignatureA
