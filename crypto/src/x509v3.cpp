// CX509v3: an X.509 certificate parsed by OpenSSL, with getters.
#include "vexa/crypto/x509v3.h"

#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"
#include "vexa/crypto/rsa.h"

using vexa::crypto::kCryptoCodes;

namespace vexa::crypto {
// Deleter for the unique_ptr that owns the parsed certificate.
void X509Deleter::operator()(X509* x) const noexcept { X509_free(x); }
}  // namespace vexa::crypto

namespace {

// Frees the memory BIOs when they leave scope.
struct BioFree { void operator()(BIO* b) const noexcept { BIO_free(b); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Copies a value into the caller's buffer after checking its capacity (len on
// entry); len on return is the value's length, or the size needed on 132.
long CopyOut(const void* value, std::size_t valueLen, std::size_t needed, std::size_t reported,
             unsigned char* out, long& len) {
  // A null out is a size query: len gets the needed size and the result is RSA_OK.
  if (out == nullptr) {
    len = static_cast<long>(needed);
    return RSA_OK;
  }
  // A negative or too-small len gives RSA_ERR_LENGTH with the needed size in len, and nothing is
  // written.
  if (len < 0 || static_cast<std::size_t>(len) < needed) {
    len = static_cast<long>(needed);
    return RSA_ERR_LENGTH;
  }
  if (valueLen > 0) std::memcpy(out, value, valueLen);
  // The bytes between valueLen and needed are zeroed; CopyText's terminating NUL comes from this
  // step.
  if (needed > valueLen) std::memset(out + valueLen, 0, needed - valueLen);
  len = static_cast<long>(reported);
  return RSA_OK;
}

// Text out with its NUL; the returned length excludes the NUL.
long CopyText(const std::string& text, unsigned char* out, long& len) {
  // For example, "abc" needs 4 bytes, writes a, b, c and 0, and sets len to 3.
  return CopyOut(text.data(), text.size(), text.size() + 1, text.size(), out, len);
}

// DER goes through d2i_X509 on a local copy of the pointer, so data is untouched. Any other format
// is read as PEM from a read-only memory BIO. Null data or a non-positive length gives null.
X509* ParseCertificate(const unsigned char* data, long len, CX509v3::t_FORMAT f) {
  if (data == nullptr || len <= 0) return nullptr;
  if (f == CX509v3::tDER) {
    const unsigned char* p = data;
    return d2i_X509(nullptr, &p, len);
  }
  BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(len)));
  if (!bio) return nullptr;
  return PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
}

}  // namespace

CX509v3::CX509v3() = default;

// The copy delegates to assignment, which makes a deep copy.
CX509v3::CX509v3(const CX509v3& other) { *this = other; }

// A loaded source is re-encoded and parsed again through InitFromX509, so each object owns its own
// X509. An empty source or a failed copy leaves this object empty. The extension cursor restarts
// at 0 in every case.
CX509v3& CX509v3::operator=(const CX509v3& other) {
  if (this == &other) return *this;
  m_bExtCursor = 0;
  if (other.m_bInit && other.m_pX509) {
    if (InitFromX509(other.m_pX509.get()) != RSA_OK) {
      m_pX509.reset();
      m_bInit = 0;
    }
  } else {
    m_pX509.reset();
    m_bInit = 0;
  }
  return *this;
}

CX509v3::~CX509v3() = default;

// Parses a certificate buffer. On a parse failure the previous certificate is dropped and the
// object becomes empty. A format other than PEM or DER gives RSA_ERR_NO_KEY.
long CX509v3::Init(unsigned char* data, long len, t_FORMAT f) {
  return vexa::Boundary(kCryptoCodes, "CX509v3::Init", [&]() -> long {
    if (f != tPEM && f != tDER) return RSA_ERR_NO_KEY;
    // BIO_new_mem_buf takes an int length, so buffers above INT32_MAX are refused.
    if (len > 0 && len > static_cast<long>(INT32_MAX)) return RSA_ERR_OPENSSL;
    X509* x = ParseCertificate(data, len, f);
    m_bExtCursor = 0;
    if (x == nullptr) {
      m_pX509.reset();
      m_bInit = 0;
      return RSA_ERR_OPENSSL;
    }
    m_pX509.reset(x);
    m_bInit = 1;
    return RSA_OK;
  });
}

// Reads the whole file into SecureBytes and parses it the same way as a buffer. A read failure
// also empties the object.
long CX509v3::Init(char* path, t_FORMAT f) {
  return vexa::Boundary(kCryptoCodes, "CX509v3::Init", [&]() -> long {
    if (f != tPEM && f != tDER) return RSA_ERR_NO_KEY;
    if (path == nullptr) return RSA_ERR_ARG;
    vexa::SecureBytes file;
    if (!vexa::crypto::ReadWholeFile(path, file)) {
      m_pX509.reset();
      m_bInit = 0;
      return RSA_ERR_FILE;
    }
    return Init(file.data(), static_cast<long>(file.size()), f);
  });
}

// Deep-copies an X509 by a DER round trip; on failure the object is left empty.
long CX509v3::InitFromX509(void* x509) {
  return vexa::Boundary(kCryptoCodes, "CX509v3::InitFromX509", [&]() -> long {
    if (x509 == nullptr) return RSA_ERR_ARG;
    unsigned char* der = nullptr;
    const int n = i2d_X509(static_cast<X509*>(x509), &der);
    if (n <= 0) return RSA_ERR_OPENSSL;
    const unsigned char* p = der;
    X509* copy = d2i_X509(nullptr, &p, n);
    // der was allocated by i2d_X509, so it is released with OPENSSL_free.
    OPENSSL_free(der);
    m_bExtCursor = 0;
    if (copy == nullptr) {
      m_pX509.reset();
      m_bInit = 0;
      return RSA_ERR_OPENSSL;
    }
    m_pX509.reset(copy);
    m_bInit = 1;
    return RSA_OK;
  });
}

// Returns a new[] DER buffer in *der that the caller must delete[]. The first call gets the size
// and the second encodes; a size mismatch discards the buffer. An object with no certificate gives
// RSA_ERR_ENCRYPT.
long CX509v3::GetBER(unsigned char** der, long& len) const {
  return vexa::Boundary(kCryptoCodes, "CX509v3::GetBER", [&]() -> long {
    if (!m_bInit || !m_pX509) return RSA_ERR_ENCRYPT;
    if (der == nullptr) return RSA_ERR_ARG;
    const int n = i2d_X509(m_pX509.get(), nullptr);
    if (n <= 0) return RSA_ERR_OPENSSL;
    auto* buf = new unsigned char[static_cast<std::size_t>(n)];
    unsigned char* p = buf;
    if (i2d_X509(m_pX509.get(), &p) != n) {
      delete[] buf;
      return RSA_ERR_OPENSSL;
    }
    *der = buf;
    len = n;
    return RSA_OK;
  });
}

long CX509v3::GetVersion(long& v) {
  if (!m_bInit || !m_pX509) return RSA_ERR_ENCRYPT;
  // The stored field is zero-based, so a v3 certificate reports 3.
  v = X509_get_version(m_pX509.get()) + 1;
  return RSA_OK;
}

long CX509v3::GetSerialNum(unsigned char* buf, long& len) {
  return vexa::Boundary(kCryptoCodes, "CX509v3::GetSerialNum", [&]() -> long {
    if (!m_bInit || !m_pX509) return RSA_ERR_ENCRYPT;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(m_pX509.get());
    if (serial == nullptr) return RSA_ERR_OPENSSL;
    const std::size_t n = static_cast<std::size_t>(ASN1_STRING_length(serial));
    // Copies the raw content bytes of the serial number, without their DER header.
    return CopyOut(ASN1_STRING_get0_data(serial), n, n, n, buf, len);
  });
}

long CX509v3::GetSignature(unsigned char* buf, long& len) {
  return vexa::Boundary(kCryptoCodes, "CX509v3::GetSignature", [&]() -> long {
    if (!m_bInit || !m_pX509) return RSA_ERR_ENCRYPT;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, m_pX509.get());
    if (sig == nullptr) return RSA_ERR_OPENSSL;
    const std::size_t n = static_cast<std::size_t>(ASN1_STRING_length(sig));
    // Copies the bytes of the signature bit string.
    return CopyOut(ASN1_STRING_get0_data(sig), n, n, n, buf, len);
  });
}

// Writes an algorithm identifier in format f. tOID gives the encoded OID bytes, tOIDTEXT dotted
// numbers, tNID four little-endian bytes, tSHORTNAME the short name, and any other value in range
// the long name. The text forms carry a NUL that len excludes.
long CX509v3::GetAlgorithm(const void* objPtr, unsigned char* out, long& len, t_FORMAT f) {
  return vexa::Boundary(kCryptoCodes, "CX509v3::GetAlgorithm", [&]() -> long {
    const auto* obj = static_cast<const ASN1_OBJECT*>(objPtr);
    if (obj == nullptr) return RSA_ERR_OPENSSL;
    if (f < tNID || f > tOIDTEXT) return RSA_ERR_KEY_PART;
    const int nid = OBJ_obj2nid(obj);
    if (f == tOID) {
      const std::size_t n = OBJ_length(obj);
      return CopyOut(OBJ_get0_data(obj), n, n, n, out, len);
    }
    if (f == tOIDTEXT) {
      char text[256];
      const int n = OBJ_obj2txt(text, sizeof text, obj, 1);
      // A return of 256 or more means the text was cut off, so it is refused.
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return RSA_ERR_OPENSSL;
      return CopyText(std::string(text, static_cast<std::size_t>(n)), out, len);
    }
    // Without a NID only the two OID forms work. The other forms write a single NUL and report
    // RSA_ERR_NO_NID even though the copy succeeded.
    if (nid == NID_undef) {
      // No NID: an empty string of length 1.
      const long r = CopyOut("", 1, 1, 1, out, len);
      return r == RSA_OK ? RSA_ERR_NO_NID : r;
    }
    if (f == tNID) {
      // For example, NID 300 becomes 2C 01 00 00.
      const unsigned char le[4] = {static_cast<unsigned char>(nid), static_cast<unsigned char>(nid >> 8),
                                   static_cast<unsigned char>(nid >> 16), static_cast<unsigned char>(nid >> 24)};
      return CopyOut(le, 4, 4, 4, out, len);
    }
    const char* name = f == tSHORTNAME ? OBJ_nid2sn(nid) : OBJ_nid2ln(nid);
    return CopyText(name != nullptr ? name : "", out, len);
  });
}

long CX509v3::GetSigAlgorithm(unsigned char* out, long& len, t_FORMAT f) {
  return vexa::Boundary(kCryptoCodes, "CX509v3::GetSigAlgorithm", [&]() -> long {
    if (!m_bInit || !m_pX509) return RSA_ERR_ENCRYPT;
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(nullptr, &alg, m_pX509.get());
    const ASN1_OBJECT* obj = nullptr;
    // With no algorithm present, obj stays null and GetAlgorithm returns RSA_ERR_OPENSSL.
    if (alg != nullptr) X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    return GetAlgorithm(obj, out, len, f);
  });
}

long CX509v3::GetPbkAlgorithm(unsigned char* out, long& len, t_FORMAT f) {
  return vexa::Boundary(kCryptoCodes, "CX509v3::GetPbkAlgorithm", [&]() -> long {
    if (!m_bInit || !m_pX509) return RSA_ERR_ENCRYPT;
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(m_pX509.get());
    ASN1_OBJECT* obj = nullptr;
    if (pub == nullptr || X509_PUBKEY_get0_param(&obj, nullptr, nullptr, nullptr, pub) != 1)
      return RSA_ERR_OPENSSL;
    return GetAlgorithm(obj, out, len, f);
  });
}

// Prints the issuer or subject name as one line into a memory BIO, then copies it out as
// NUL-terminated text.
long CX509v3::GetName(bool issuer, unsigned char* out, long& len) {
  return vexa::Boundary(kCryptoCodes, "CX509v3::GetName", [&]() -> long {
    if (!m_bInit || !m_pX509) return RSA_ERR_ENCRYPT;
    const X509_NAME* name = issuer ? X509_get_issuer_name(m_pX509.get())
                                   : X509_get_subject_name(m_pX509.get());
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || name == nullptr || X509_NAME_print(bio.get(), name, 16) != 1) return RSA_ERR_OPENSSL;
    char* text = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &text);
    if (n < 0) return RSA_ERR_OPENSSL;
    // The BIO data carries no NUL, so the string is built from its length n.
    return CopyText(std::string(text != nullptr ? text : "", static_cast<std::size_t>(n)), out, len);
  });
}

long CX509v3::GetIssuer(unsigned char* out, long& len) { return GetName(true, out, len); }

long CX509v3::GetSubject(unsigned char* out, long& len) { return GetName(false, out, len); }

// Converts UTCTime or GeneralizedTime text to YYYYMMDDhhmmss, adds " GMT" when the text ends in Z,
// and writes the result with its NUL to out, which must hold 19 bytes. Other types return RSA_OK
// and write nothing.
long CX509v3::TransformTime(int type, const char* text, long textLen, char* out) {
  if (text == nullptr || out == nullptr || textLen < 0) return RSA_ERR_ARG;
  auto digits = [&](long from, long count) {
    for (long i = from; i < from + count; ++i)
      if (i >= textLen || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
  };
  auto num = [&](long at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  int year, pos;
  if (type == V_ASN1_UTCTIME) {
    if (textLen < 10 || !digits(0, 10)) return RSA_ERR_ARG;
    const int yy = num(0);
    // A UTCTime two-digit year below 50 gets 2000 added; any other gets 1900.
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    pos = 2;
  } else if (type == V_ASN1_GENERALIZEDTIME) {
    if (textLen < 12 || !digits(0, 12)) return RSA_ERR_ARG;
    year = num(0) * 100 + num(2);
    pos = 4;
  } else {
    return RSA_OK;
  }
  const int month = num(pos), day = num(pos + 2), hour = num(pos + 4), minute = num(pos + 6);
  if (month < 1 || month > 12) return RSA_ERR_ARG;
  // Seconds are optional: a non-digit in that place, such as the Z of an 11-character UTCTime,
  // gives 0.
  const int second = digits(pos + 8, 2) ? num(pos + 8) : 0;
  const bool gmt = textLen > 0 && text[textLen - 1] == 'Z';
  // Every field is two or four digits: the text is at most 18 characters.
  char text19[40];
  const int n = std::snprintf(text19, sizeof text19, "%04d%02d%02d%02d%02d%02d%s", year, month,
                              day, hour, minute, second, gmt ? " GMT" : "");
  // Fourteen digits plus " GMT" make at most 18 characters.
  if (n < 0 || n > 18) return RSA_ERR_ARG;
  std::memcpy(out, text19, static_cast<std::size_t>(n) + 1);
  return RSA_OK;
}

long CX509v3::GetValidity(char* notBefore, char* notAfter) {
  return vexa::Boundary(kCryptoCodes, "CX509v3::GetValidity", [&]() -> long {
    if (!m_bInit || !m_pX509) return RSA_ERR_ENCRYPT;
    // A null time or a null out skips that field. TransformTime's result is not passed on, so
    // RSA_OK comes back whenever a certificate is loaded.
    auto one = [](const ASN1_TIME* t, char* out) {
      if (t == nullptr || out == nullptr) return;
      TransformTime(ASN1_STRING_type(t), reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                    ASN1_STRING_length(t), out);
    };
    one(X509_get0_notBefore(m_pX509.get()), notBefore);
    one(X509_get0_notAfter(m_pX509.get()), notAfter);
    return RSA_OK;
  });
}

long CX509v3::GetPbkKey(CRSA& rsa) {
  return vexa::Boundary(kCryptoCodes, "CX509v3::GetPbkKey", [&]() -> long {
    if (!m_bInit || !m_pX509) return RSA_ERR_ENCRYPT;
    EVP_PKEY* pkey = X509_get0_pubkey(m_pX509.get());
    // The key is borrowed from the certificate. Only RSA keys are loaded into rsa; any other key
    // type leaves rsa untouched and still returns RSA_OK.
    if (pkey != nullptr && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA) rsa.InitKeysFromEVPKEY(pkey);
    return RSA_OK;
  });
}

long CX509v3::GetNumExts() {
  // Returns 0 when no certificate is loaded.
  if (!m_bInit || !m_pX509) return 0;
  return X509_get_ext_count(m_pX509.get());
}

long CX509v3::MoveNextExt() {
  const long count = GetNumExts();
  // The cursor wraps to 0 after the last extension; with no extensions it stays at 0.
  m_bExtCursor = static_cast<unsigned char>(m_bExtCursor + 1 >= count ? 0 : m_bExtCursor + 1);
  return m_bExtCursor;
}

long CX509v3::MovePrevExt() {
  if (m_bExtCursor > 0) --m_bExtCursor;
  return m_bExtCursor;
}

// Returns 1 at cursor 0, which is both the first position and the position after a wrap.
long CX509v3::IsEndExt() { return m_bExtCursor == 0 ? 1 : 0; }

long CX509v3::GetExtension() { return 0; }
