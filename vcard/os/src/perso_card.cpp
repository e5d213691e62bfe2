// PersonaliseCard: builds the card state of a profile (PINs, key pairs made by
// the card OS's own key code, certificates issued with OpenSSL, data files,
// 3DES keys), writes the directory that describes it, then the image and the
// files a test checks it with.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>

#include "crypto_prims.h"
#include "filesystem.h"
#include "hex.h"
#include "image_store.h"
#include "keys.h"
#include "perso_build.h"
#include "perso_gdo.h"
#include "versions.h"
#include "vexa/vcard/perso_profile.h"

namespace vexa::vcard {
namespace {

// Deleters for OpenSSL objects, so unique_ptr frees each one on every exit path, including the
// exceptions thrown by OpenSslFailed.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
// BN_clear_free wipes the number before freeing it, since these numbers hold private key
// components.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// OpenSSL failures throw std::runtime_error, which keeps them apart from the std::invalid_argument
// raised for bad profiles.
[[noreturn]] void OpenSslFailed(const char* what) { throw std::runtime_error(std::string("OpenSSL: ") + what + " failed"); }

// Key pair DFs and 3DES DFs share one counter that starts at 0002; certificates count up from 1001
// and data objects from 2001, and no id is used twice on a card.
constexpr uint16_t kFirstKeyDf = 0x0002, kFirstCertEf = 0x1001, kFirstDataEf = 0x2001;
constexpr size_t kMaxDataObjects = 1000;  // EF 2001 .. 23E8
constexpr uint8_t kUserPinRef = 0x10, kDirectoryPinRef = 0x11, kPukRef = 0x12;
// The SHA-1 DigestInfo prefix a key of algorithm 88 puts before a bare hash.
constexpr uint8_t kSha1DigestInfo[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                         0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// Big-endian two bytes: 0x0003 gives 00 03, used as a DF path.
Bytes Two(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// Rebuilds an OpenSSL key pair from the big-endian components that GenerateRsa returned, for
// certificates and PEM export.
Pkey PkeyFromParts(const RsaKeyParts& k) {
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) OpenSslFailed("parameter builder");
  // nums keeps every BIGNUM alive until OSSL_PARAM_BLD_to_param has read it, and wipes them all
  // when the function returns.
  std::vector<std::unique_ptr<BIGNUM, BnFree>> nums;
  auto push = [&](const char* name, const SecureBytes& v) {
    nums.emplace_back(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
    if (!nums.back() || !OSSL_PARAM_BLD_push_BN(bld.get(), name, nums.back().get())) OpenSslFailed("key parameters");
  };
  push(OSSL_PKEY_PARAM_RSA_N, k.n);
  push(OSSL_PKEY_PARAM_RSA_E, k.e);
  push(OSSL_PKEY_PARAM_RSA_D, k.d);
  push(OSSL_PKEY_PARAM_RSA_FACTOR1, k.p);
  push(OSSL_PKEY_PARAM_RSA_FACTOR2, k.q);
  push(OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp);
  push(OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq);
  push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qinv);
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params.get()) != 1)
    OpenSslFailed("key import");
  return Pkey(out);
}

// Splits the subject on commas, with no escapes, trims spaces and adds each FIELD=value as UTF-8,
// so 'CN=Test, O=Lab' gives two entries. An empty text, an empty part left by a trailing comma, a
// part without a name or value, or an unknown field throws std::invalid_argument.
std::unique_ptr<X509_NAME, NameFree> ParseName(const std::string& text) {
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  if (!name) OpenSslFailed("name");
  size_t pos = 0;
  // Using <= lets the part after the last comma be parsed; pos then passes the end and the loop
  // stops.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string part = text.substr(pos, comma - pos);
    pos = comma + 1;
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    while (!part.empty() && part.back() == ' ') part.pop_back();
    const auto eq = part.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == part.size())
      throw std::invalid_argument("bad certificate subject '" + text + "' (FIELD=value, comma-separated)");
    const std::string field = part.substr(0, eq), value = part.substr(eq + 1);
    if (!X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0))
      throw std::invalid_argument("bad field '" + field + "' in certificate subject '" + text + "'");
  }
  return name;
}

// Given a null pointer, i2d_X509_NAME allocates the buffer; the bytes are copied out before it is
// freed.
Bytes NameDer(const X509_NAME* n) {
  unsigned char* buf = nullptr;
  const int len = i2d_X509_NAME(n, &buf);
  if (len <= 0) OpenSslFailed("name encoding");
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

// Both issuer and subject go into the context so that 'hash' and 'keyid:always' can compute key
// identifiers. The extension is freed on every path because the certificate keeps its own copy.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) {
    X509_EXTENSION_free(ext);
    OpenSslFailed("certificate extension");
  }
  X509_EXTENSION_free(ext);
}

// A certificate for `subjectKey`, signed by issuerKey (issuerCert null:
// self-signed). Valid from a day ago for ten years.
X509Ptr IssueCertificate(EVP_PKEY* subjectKey, const std::string& subject, bool ca, uint8_t usage, EVP_PKEY* issuerKey,
                         X509* issuerCert) {
  X509Ptr cert(X509_new());
  // Version value 2 means an X.509 v3 certificate, which the extensions need.
  if (!cert || !X509_set_version(cert.get(), 2)) OpenSslFailed("certificate");
  uint8_t serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) OpenSslFailed("random serial number");
  // Clearing the top bit keeps the serial a positive integer, and setting 0x10 keeps the first
  // byte non-zero, so every serial encodes as exactly 16 content bytes.
  serial[0] &= 0x7F;
  serial[0] |= 0x10;
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) OpenSslFailed("serial number");
  auto name = ParseName(subject);
  if (!X509_set_subject_name(cert.get(), name.get()) ||
      !X509_set_issuer_name(cert.get(), issuerCert ? X509_get_subject_name(issuerCert) : name.get()) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650, 0, nullptr) || !X509_set_pubkey(cert.get(), subjectKey))
    OpenSslFailed("certificate fields");
  // A self-signed certificate is its own issuer in the extension context.
  X509* issuer = issuerCert ? issuerCert : cert.get();
  if (ca) {
    AddExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), issuer, NID_basic_constraints, "CA:FALSE");
    // Usage 1 maps to signing, 2 to encryption, and any other value to both.
    const char* ku = usage == 1   ? "critical,digitalSignature,nonRepudiation"
                     : usage == 2 ? "critical,keyEncipherment,dataEncipherment"
                                  : "critical,digitalSignature,keyEncipherment";
    AddExt(cert.get(), issuer, NID_key_usage, ku);
  }
  AddExt(cert.get(), issuer, NID_subject_key_identifier, "hash");
  // Only certificates signed by a CA get an authority key identifier, added after the subject key
  // identifier.
  if (issuerCert) AddExt(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  // The certificate is signed with SHA-256 under the issuer key, which for a self-signed
  // certificate is the subject's own key.
  if (!X509_sign(cert.get(), issuerKey, EVP_sha256())) OpenSslFailed("certificate signature");
  return cert;
}

Bytes CertDer(X509* c) {
  unsigned char* buf = nullptr;
  const int len = i2d_X509(c, &buf);
  if (len <= 0) OpenSslFailed("certificate encoding");
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

Bytes SerialDer(X509* c) {
  unsigned char* buf = nullptr;
  const int len = i2d_ASN1_INTEGER(X509_get_serialNumber(c), &buf);
  if (len <= 0) OpenSslFailed("serial number encoding");
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

// Key ids are the SHA-1 of the modulus bytes, always 20 bytes.
Bytes Sha1(std::span<const uint8_t> b) {
  Bytes out(SHA_DIGEST_LENGTH);
  SHA1(b.data(), b.size(), out.data());
  return out;
}

// Returns the common name of a subject, or the whole subject text when it has none; a longer name
// is cut at 255 characters.
std::string CommonName(const std::string& subject) {
  auto name = ParseName(subject);
  char buf[256] = {};
  if (X509_NAME_get_text_by_NID(name.get(), NID_commonName, buf, sizeof buf) <= 0) return subject;
  return buf;
}

// Files next to the image: written whole or not at all, mode 0600 for secrets.
void WriteFile(const std::string& path, std::span<const uint8_t> data, bool secret, std::vector<std::string>& files) {
  // Writes to path.tmp first and then renames it over path, so a reader never sees half a file.
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW makes the open fail if the temporary path is a symlink; secrets get mode 0600 and
  // other files 0644.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A failed or zero-byte write stops the loop and leaves done short, so the file counts as
    // failed.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == data.size() && ::close(fd) == 0;
  // On any failure the temporary file is removed and path is left as it was; only files written in
  // full are recorded in files.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path);
  }
  files.push_back(path);
}

template <class Writer>
void WritePem(const std::string& path, bool secret, std::vector<std::string>& files, Writer w) {
  // The PEM text is built in secure heap memory and then written out; the writer returns false to
  // report an OpenSSL failure.
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  if (!bio || !w(bio.get())) OpenSslFailed("PEM encoding");
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &p);
  WriteFile(path, std::span(reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(n)), secret, files);
}

// Strips a trailing .img, so 'card.img' gives 'card'; other names, and '.img' alone, stay as they
// are.
std::string Prefix(const std::string& image) {
  const std::string ext = ".img";
  if (image.size() > ext.size() && image.compare(image.size() - ext.size(), ext.size(), ext) == 0)
    return image.substr(0, image.size() - ext.size());
  return image;
}

// A DF whose size is the given quota; m410 chooses which access form it gets.
FileNode MakeDf(uint16_t fid, uint32_t quota, bool m410) {
  FileNode df;
  df.fid = fid;
  df.kind = FileKind::DF;
  df.descriptor = 0x38;
  df.size = quota;
  // The engine's DF record on M4 cards; M4.10 and later take the default.
  df.ac = m410 ? Bytes(10, 0x00) : Bytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x03, 0x00, 0x00};
  df.sm = Bytes(24, 0xFF);
  return df;
}

// Record EFs get descriptor 05 and others 01; transparent ones start zero-filled to their size. A
// protected EF has 03 in the access bytes an open one leaves at 00.
FileNode MakeEf(uint16_t fid, FileKind kind, uint32_t size, bool protectedFile) {
  FileNode ef;
  ef.fid = fid;
  ef.kind = kind;
  ef.descriptor = kind == FileKind::Record ? 0x05 : 0x01;
  ef.size = size;
  if (kind == FileKind::Transparent) ef.data.assign(size, 0x00);
  ef.ac = protectedFile ? Bytes{0x03, 0x03, 0x03, 0xFF, 0xFF, 0x03, 0x03, 0xFF, 0xFF}
                        : Bytes{0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
  ef.sm = Bytes(24, 0xFF);
  return ef;
}

// One complete element 30 L { ... } with a definite length that ends where the
// bytes end.
bool WholeSequence(const Bytes& b) {
  // For example, 30 81 05 followed by five bytes has len 5 starting at offset 3, and 8 - 3 = 5, so
  // it passes. More than two length bytes, the form 80 and trailing bytes all fail.
  if (b.size() < 2 || b[0] != 0x30) return false;
  size_t len = b[1], at = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    if (n == 0 || n > 2 || b.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | b[2 + i];
    at = 2 + n;
  }
  return b.size() - at == len;
}

// Checks the whole profile before any key is generated or file written, so a bad profile throws
// std::invalid_argument with nothing produced.
void Validate(const CardProfile& p) {
  const auto ver = FindVersion(p.os);
  if (!ver) throw std::invalid_argument("unknown card OS version " + p.os);
  if (p.gdoVersion != 1 && p.gdoVersion != 2) throw std::invalid_argument("the directory version is 1 or 2");
  if (p.gdoVersion == 1 && !p.des3.empty())
    throw std::invalid_argument("a version-1 directory has no list of 3DES keys: drop the des3 statements");
  if (p.gdoVersion == 2 && p.freeCertEntries)
    throw std::invalid_argument("free certificate entries belong to version-1 directories");
  // With at most 200 DFs, every DF id stays at or below 00C9, so its low byte can serve as the key
  // reference.
  if (p.keys.size() + p.des3.size() > 200) throw std::invalid_argument("too many key folders");
  // The three fixed PIN references and the labels PIN and PUK are taken first, so no extra PIN can
  // reuse them; finger references are checked against all PIN references.
  std::set<uint8_t> refs{kUserPinRef, kDirectoryPinRef, kPukRef};
  std::set<std::string> labels{"PIN", "PUK"};
  for (const auto& x : p.extraPins) {
    if (x.ref == 0 || x.ref > 0x7F) throw std::invalid_argument("PIN references are 01..7F");
    if (!refs.insert(x.ref).second) throw std::invalid_argument("two PINs with reference " + ToHex(&x.ref, 1));
    if (x.label.empty() || !labels.insert(x.label).second) throw std::invalid_argument("PIN labels must be unique: " + x.label);
  }
  for (const auto& f : p.bio.fingers)
    if (refs.count(f.ref)) throw std::invalid_argument("finger reference " + ToHex(&f.ref, 1) + " is also a PIN's");
  bool secure = false;
  // A secure-auth key needs at least one extra PIN marked secure-auth, and keys use the first such
  // PIN.
  for (const auto& x : p.extraPins) secure = secure || x.secureAuth;
  for (const auto& k : p.keys) {
    // For example, 1536 passes and 1000 fails, since 1000 is not a multiple of 64.
    if (k.bits < 512 || k.bits > 4096 || k.bits % 64) throw std::invalid_argument("key sizes are 512 to 4096 bits, multiples of 64");
    if (k.usage < 1 || k.usage > 3) throw std::invalid_argument("key usage is 1, 2 or 3");
    if (k.label.empty()) throw std::invalid_argument("every key needs a label");
    if (k.secureAuth && !secure) throw std::invalid_argument("key '" + k.label + "' needs a secure-auth extra PIN");
    if (k.secureAuth && p.gdoVersion == 1) throw std::invalid_argument("secure-auth keys need a version-2 directory");
    if (!k.attributes && p.gdoVersion == 1) throw std::invalid_argument("keys without attributes need a version-2 directory");
  }
  if (p.data.size() > kMaxDataObjects)
    throw std::invalid_argument("at most " + std::to_string(kMaxDataObjects) + " data objects");
  for (const auto& d : p.data)
    if (d.label.empty() || d.value.empty()) throw std::invalid_argument("every data object needs a label and a value");
  if (!p.rawEntries.empty() && p.gdoVersion != 2)
    throw std::invalid_argument("raw entries are written only into version-2 directories");
  for (const auto& r : p.rawEntries)
    if (!WholeSequence(r.element)) throw std::invalid_argument("a raw entry is one whole element 30 L { ... }");
  // A 3DES value is either empty, meaning a random key, or exactly 24 bytes.
  for (const auto& d : p.des3)
    if (d.label.empty() || (!d.value.empty() && d.value.size() != 24))
      throw std::invalid_argument("a 3DES key needs a label and 24 bytes (or none: random)");
}

}  // namespace

// Works in phases: validate, build the base state, then add PINs, key pairs with certificates,
// data objects and 3DES keys together with their directory entries. It then encodes the directory
// into its EF, checks memory, saves the image and optionally writes the side files.
PersoResult PersonaliseCard(const std::string& imagePath, const CardProfile& p, const PersoOutputOptions& out) {
  Validate(p);
  // Validate has already thrown for an unknown OS, so this dereference holds.
  const VersionInfo ver = *FindVersion(p.os);
  const bool m410 = ver.m410Forms;

  PersoOptions o;
  o.version = p.os;
  o.aid = p.aid;
  o.userPin.value = p.userPin;
  o.userPin.maxTries = p.pinTries;
  o.puk.value = p.puk;
  o.puk.maxTries = p.pinTries;
  o.userPin.smRequired = o.puk.smRequired = p.pinSm;
  o.directorySize = p.directorySize;
  o.memoryKb = p.memoryKb;
  if (!p.serial.empty()) o.serial = p.serial;
  o.bio = p.bio;
  CardState st = BuildCardState(o);
  // BuildCardState places the application DF first among the MF's children; every object below is
  // added to it.
  FileNode& app = st.mf->children.front();

  PersoResult result;
  GdoSpec gdo;
  gdo.aid = p.aid;
  gdo.label = p.label;
  // Version 2: every list names the application; its objects sit in the
  // application DF (keys and 3DES keys in their own DFs, named by the entry's
  // path). Version 1: each entry names its application itself.
  const bool v2 = p.gdoVersion == 2;
  for (GdoLocation* l : {&gdo.pinList, &gdo.keyList, &gdo.certList, &gdo.dataList, &gdo.des3List}) l->aid = p.aid;
  // Version-2 entries get an empty AID, while version-1 entries carry the profile's AID.
  const Bytes entryAid = v2 ? Bytes{} : p.aid;

  // PINs.
  uint8_t secureRef = 0;
  std::string secureLabel;
  // Extra PINs become PIN objects in the application DF, next to those BuildCardState created.
  for (const auto& x : p.extraPins) {
    PinSpec spec{x.ref, x.value, x.tries, kPukRef, {}, p.pinSm};
    app.pins.push_back(MakePin(spec, "extra PIN"));
    // Only the first secure-auth extra PIN is remembered; its reference guards the secure-auth
    // keys, and its label can go into their entries.
    if (x.secureAuth && !secureRef) {
      secureRef = x.ref;
      secureLabel = x.label;
    }
  }
  // The secure-auth flag is kept only in version-2 entries; every entry gets the same PIN length
  // limits.
  auto pinEntry = [&](const std::string& label, uint8_t ref, const std::string& protectedBy, bool secureAuth) {
    GdoPinEntry e;
    e.aid = entryAid;
    e.label = label;
    e.id = ref;
    e.minLength = p.pinMinLength;
    e.maxLength = p.pinMaxLength;
    e.protectedBy = protectedBy;
    e.secureAuth = secureAuth && v2;
    gdo.pins.push_back(std::move(e));
  };
  // Entries go in the order PIN, PUK, then the extra PINs, and the directory PIN gets none. The
  // bio flag is set on the user PIN's entry, the last one pushed.
  pinEntry("PIN", kUserPinRef, "PUK", false);
  gdo.pins.back().bio = p.bioPin;
  pinEntry("PUK", kPukRef, "", false);
  for (const auto& x : p.extraPins) pinEntry(x.label, x.ref, "PUK", x.secureAuth);

  // The CA.
  Pkey caKey;
  X509Ptr caCert;
  uint16_t nextDf = kFirstKeyDf, nextCert = kFirstCertEf, nextData = kFirstDataEf;
  // Stores a certificate in the next EF from 1001 upward, compressed when the profile asks, with
  // the file sized to exactly its contents, and returns the EF id.
  auto addCertFile = [&](const Bytes& der) {
    const uint16_t fid = nextCert++;
    const Bytes content = p.compressCerts ? CompressWrapped(der) : der;
    FileNode ef = MakeEf(fid, FileKind::Transparent, static_cast<uint32_t>(content.size()), false);
    ef.data = content;
    app.children.push_back(std::move(ef));
    return fid;
  };
  // A certificate entry links to its key through the id attribute; for key certificates this is
  // the SHA-1 of the modulus, the same id the key entry carries.
  auto certEntry = [&](uint16_t fid, X509* cert, const std::string& label, const Bytes& id) {
    GdoFileEntry e;
    e.aid = entryAid;
    e.usage = 3;
    e.id = fid;
    AddAttribute(e.attributes, attr::kLabel, label);
    AddAttribute(e.attributes, attr::kId, id);
    AddAttribute(e.attributes, attr::kSubject, NameDer(X509_get_subject_name(cert)));
    AddAttribute(e.attributes, attr::kIssuer, NameDer(X509_get_issuer_name(cert)));
    AddAttribute(e.attributes, attr::kSerialNumber, SerialDer(cert));
    gdo.certs.push_back(std::move(e));
  };
  if (!p.caSubject.empty()) {
    // The CA gets a fresh 2048-bit key and a self-signed certificate; without a CA subject, each
    // key certificate is self-signed.
    caKey.reset(EVP_RSA_gen(2048));
    if (!caKey) OpenSslFailed("CA key generation");
    caCert = IssueCertificate(caKey.get(), p.caSubject, true, 0, caKey.get(), nullptr);
    result.caCertificate = CertDer(caCert.get());
  }

  // Key pairs.
  std::vector<Pkey> keyPkeys;
  for (const auto& k : p.keys) {
    // Public exponent 01 00 01, which is 65537.
    const uint8_t e3[3] = {0x01, 0x00, 0x01};
    RsaKeyParts parts = GenerateRsa(k.bits, e3);
    const uint16_t dfFid = nextDf++;
    // The private key reference is the low byte of the DF id, so DF 0003 gives reference 03.
    const uint8_t ref = static_cast<uint8_t>(dfFid);
    const uint32_t bytes = k.bits / 8;
    // The DF quota is bytes*2+40 below 1024 bits and bytes*3+64 from 1024 bits up. A 2048-bit key
    // gets 256*3+64 = 832 bytes and a public EF of 552.
    FileNode df = MakeDf(dfFid, k.bits < 1024 ? bytes * 2 + 40 : bytes * 3 + 64, m410);
    // The public EF is transparent only for keys over 1024 bits on M4.10 forms; otherwise it is a
    // record EF.
    const bool transparent = m410 && k.bits > 1024;
    FileNode pub = MakeEf(dfFid, transparent ? FileKind::Transparent : FileKind::Record, bytes * 2 + 40, false);
    try {
      // A public key that overflows its EF is reported as a profile error naming the key.
      WritePublicKeyFile(pub, parts);
    } catch (const CardStatus&) {
      throw std::invalid_argument("the public key of '" + k.label + "' does not fit its file");
    }
    const bool sa = k.secureAuth;
    // Keys over 1024 bits take algorithm 10 and others 12. Secure-auth keys with usage 1 or 2
    // switch to 88 or 08, while usage 3 keeps the size-based value.
    uint8_t algo = k.bits > 1024 ? 0x10 : 0x12;
    if (sa && k.usage == 1) algo = 0x88;
    if (sa && k.usage == 2) algo = 0x08;
    KeyObject key;
    key.ref = ref;
    key.algo = algo;
    key.options = sa ? Bytes{0x62, 0x23, algo, 0x4F, 0xFF, 0xFF, 0x00, 0x00}
                     : Bytes{0x22, 0x00, algo, 0x0F, 0xFF, 0xFF, 0x00, 0x00};
    // Every access byte is 03, or the secure-auth PIN's reference for a secure-auth key; M4.10
    // forms have 9 bytes and older ones 7.
    key.ac = Bytes(m410 ? 9 : 7, sa ? secureRef : 0x03);
    key.sm = Bytes(16, 0xFF);
    InstallGeneratedKey(key, parts);
    df.keys.push_back(std::move(key));
    df.children.push_back(std::move(pub));
    app.children.push_back(std::move(df));
    // The DigestInfo prefix is card-wide state, set as soon as any key uses algorithm 88.
    if (algo == 0x88) st.digestInfoPrefix.assign(std::begin(kSha1DigestInfo), std::end(kSha1DigestInfo));

    Pkey pk = PkeyFromParts(parts);
    PersoOutputKey ok;
    ok.label = k.label;
    ok.dfFid = dfFid;
    ok.privateRef = ref;
    ok.bits = k.bits;
    // The same id appears in the key entry's attributes and in its certificate entry.
    ok.id = Sha1(parts.n);
    ok.modulus.assign(parts.n.begin(), parts.n.end());
    ok.exponent.assign(parts.e.begin(), parts.e.end());

    GdoKeyEntry e;
    e.aid = entryAid;
    e.path = Two(dfFid);
    e.algorithm = algo;
    e.usage = k.usage;
    // Version-1 entries always state 1024 bits, whatever the key size.
    e.bits = v2 ? k.bits : 1024;
    e.dsi = algo == 0x88 ? 1 : 0;
    // A secure-auth key either names the PIN's label in its entry or is marked unnamed.
    if (sa && k.pinLabelInEntry) e.secureAuthLabel = secureLabel;
    e.secureAuthUnnamed = sa && !k.pinLabelInEntry;
    e.privateId = ref;
    e.publicId = dfFid;
    e.withAttributes = k.attributes;
    if (k.attributes) {
      AddAttribute(e.attributes, attr::kLabel, k.label);
      AddAttribute(e.attributes, attr::kId, ok.id);
    }
    if (k.certificate) {
      // Without an explicit subject, the certificate is named 'CN=' followed by the key label.
      const std::string subject = k.subject.empty() ? "CN=" + k.label : k.subject;
      X509Ptr cert = caCert ? IssueCertificate(pk.get(), subject, false, k.usage, caKey.get(), caCert.get())
                            : IssueCertificate(pk.get(), subject, false, k.usage, pk.get(), nullptr);
      ok.certificate = CertDer(cert.get());
      ok.certFid = addCertFile(ok.certificate);
      certEntry(ok.certFid, cert.get(), k.label, ok.id);
      // The subject attribute joins the key entry only when the key has both attributes and a
      // certificate.
      if (k.attributes) AddAttribute(e.attributes, attr::kSubject, NameDer(X509_get_subject_name(cert.get())));
    }
    gdo.keys.push_back(std::move(e));
    result.keys.push_back(std::move(ok));
    keyPkeys.push_back(std::move(pk));
  }
  // The CA certificate goes on the card after all key certificates, so its EF follows theirs. Its
  // id is the SHA-1 of its encoded public key bytes rather than of a modulus.
  if (caCert && p.caOnCard) {
    const uint16_t fid = addCertFile(result.caCertificate);
    result.caCertFid = fid;
    X509_PUBKEY* xpk = X509_get_X509_PUBKEY(caCert.get());
    const unsigned char* pkBytes = nullptr;
    int pkLen = 0;
    X509_PUBKEY_get0_param(nullptr, &pkBytes, &pkLen, nullptr, xpk);
    certEntry(fid, caCert.get(), CommonName(p.caSubject), Sha1(std::span(pkBytes, static_cast<size_t>(pkLen))));
  }
  // Free entries reserve certificate EF ids with state 1 but no file; Validate allows them only in
  // version-1 directories.
  for (unsigned i = 0; i < p.freeCertEntries; ++i) {
    GdoFileEntry e;
    e.aid = entryAid;
    e.id = nextCert++;
    e.state = 1;
    gdo.certs.push_back(std::move(e));
  }

  // Data objects.
  for (const auto& d : p.data) {
    // Data objects take EFs from 2001 upward in profile order; Validate's limit of 1000 keeps the
    // last one at 23E8 or below.
    const uint16_t fid = nextData++;
    result.dataFids.push_back(fid);
    FileNode ef = MakeEf(fid, FileKind::Transparent, static_cast<uint32_t>(d.value.size()), d.pinProtected);
    ef.data = d.value;
    app.children.push_back(std::move(ef));
    GdoFileEntry e;
    e.aid = entryAid;
    // Access 6 marks PIN-protected data and 3 open data. Version-1 entries also carry the label,
    // plus 'PIN' as the security label when the data is protected.
    e.usage = d.pinProtected ? 6 : 3;
    e.id = fid;
    if (!v2) {
      e.label = d.label;
      if (d.pinProtected) e.securityLabel = "PIN";
    }
    AddAttribute(e.attributes, attr::kLabel, d.label);
    if (!d.application.empty()) AddAttribute(e.attributes, attr::kApplication, d.application);
    const uint8_t priv = d.pinProtected ? 1 : 0;
    // The private attribute is one byte: 01 when PIN-protected, 00 otherwise.
    AddAttribute(e.attributes, attr::kPrivate, std::span(&priv, 1));
    gdo.data.push_back(std::move(e));
  }

  // 3DES keys, each in a DF of its own.
  std::vector<SecureBytes> des3Values;
  for (size_t i = 0; i < p.des3.size(); ++i) {
    const auto& d = p.des3[i];
    // 3DES DFs continue the counter after the key DFs: with two key pairs, the first 3DES DF is
    // 0004, with key reference 04 and id attribute 01.
    const uint16_t dfFid = nextDf++;
    result.des3Dfs.push_back(dfFid);
    FileNode df = MakeDf(dfFid, 46, m410);
    KeyObject key;
    key.ref = static_cast<uint8_t>(dfFid);
    key.algo = 0x03;
    key.options = {0x83, 0x00, 0x03, 0x0F, 0xFF, 0xFF, 0x00, 0x08};
    key.ac = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    key.sm = Bytes(16, 0xFF);
    SecureBytes value = d.value;
    // An empty value draws 24 random bytes; every value is kept for the optional hex export.
    if (value.empty()) {
      value.resize(24);
      if (RAND_bytes(value.data(), 24) != 1) OpenSslFailed("random 3DES key");
    }
    key.comps[0x20] = {value, true};
    key.size = 24;
    df.keys.push_back(std::move(key));
    app.children.push_back(std::move(df));
    des3Values.push_back(value);
    GdoFileEntry e;
    e.aid = entryAid;
    e.path = Two(dfFid);
    e.usage = 3;
    e.id = dfFid;
    AddAttribute(e.attributes, attr::kLabel, d.label);
    const uint8_t id = static_cast<uint8_t>(i + 1);
    AddAttribute(e.attributes, attr::kId, std::span(&id, 1));
    gdo.des3.push_back(std::move(e));
  }

  // Raw entries are appended unchanged to the chosen list; Validate has already checked that each
  // one is a whole sequence.
  for (const auto& r : p.rawEntries) {
    switch (r.list) {
      case ProfileRawEntry::Pins: gdo.rawPinEntries.push_back(r.element); break;
      case ProfileRawEntry::Keys: gdo.rawKeyEntries.push_back(r.element); break;
      case ProfileRawEntry::Certs: gdo.rawCertEntries.push_back(r.element); break;
      case ProfileRawEntry::Data: gdo.rawDataEntries.push_back(r.element); break;
      case ProfileRawEntry::Des3: gdo.rawDes3Entries.push_back(r.element); break;
    }
  }

  // The directory.
  if (!v2) {
    AddAttribute(gdo.tokenAttributes, attr::kLabel, p.label);
    const std::string flagsKey = "TokenFlags";
    gdo.tokenAttributes.push_back({Bytes(flagsKey.begin(), flagsKey.end()), {0x01, 0x00, 0x00, 0x00}});
  }
  // result.directory holds the plain encoding, and directoryFile holds what the EF stores,
  // compressed when the profile asks.
  result.directory = v2 ? EncodeGdoV2(gdo) : EncodeGdoV1(gdo);
  result.directoryFile = DirectoryFileContent(result.directory, p.compressed);
  // The stored directory plus kDirectoryFileSlack free bytes must fit the directory EF, otherwise
  // GdoLimitError is thrown.
  if (result.directoryFile.size() + kDirectoryFileSlack > p.directorySize)
    throw GdoLimitError("the directory file of " + std::to_string(p.directorySize) + " bytes cannot hold the " +
                        std::to_string(result.directoryFile.size()) + "-byte directory and the 5 bytes kept free");
  // BuildCardState zero-filled the directory EF to its full size and the check above keeps the
  // content within it, so the EF is overwritten in place and the remainder stays zero.
  for (auto& f : app.children)
    if (f.fid == o.directoryFid && f.kind == FileKind::Transparent)
      std::copy(result.directoryFile.begin(), result.directoryFile.end(), f.data.begin());
  // Memory is checked once every file exists, against the card's KB times 1024.
  if (UsedMemory(*st.mf) > static_cast<uint32_t>(p.memoryKb) * 1024u)
    throw std::invalid_argument("the card's files take more than its " + std::to_string(p.memoryKb) + " KB");

  // The image is saved before any side file; with writeFiles off, only the result is returned.
  SaveImageFile(imagePath, st);
  if (!out.writeFiles) return result;

  // Side files are named after the image path without .img, for example card-key1-pub.pem.
  const std::string prefix = Prefix(imagePath);
  auto& files = result.files;
  if (caCert) {
    WritePem(prefix + "-ca-cert.pem", false, files, [&](BIO* b) { return PEM_write_bio_X509(b, caCert.get()) == 1; });
    // Private keys are written only on request, with mode 0600.
    if (out.exportPrivateKeys)
      WritePem(prefix + "-ca-priv.pem", true, files, [&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, caKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
      });
  }
  for (size_t i = 0; i < result.keys.size(); ++i) {
    const std::string n = prefix + "-key" + std::to_string(i + 1);
    EVP_PKEY* pk = keyPkeys[i].get();
    WritePem(n + "-pub.pem", false, files, [&](BIO* b) { return PEM_write_bio_PUBKEY(b, pk) == 1; });
    if (!result.keys[i].certificate.empty()) {
      const unsigned char* q = result.keys[i].certificate.data();
      // The certificate is parsed back from its DER; if parsing fails, the writer returns false,
      // which throws.
      X509Ptr c(d2i_X509(nullptr, &q, static_cast<long>(result.keys[i].certificate.size())));
      WritePem(n + "-cert.pem", false, files, [&](BIO* b) { return c && PEM_write_bio_X509(b, c.get()) == 1; });
    }
    if (out.exportPrivateKeys)
      WritePem(n + "-priv.pem", true, files, [&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, pk, nullptr, nullptr, 0, nullptr, nullptr) == 1;
      });
  }
  // 3DES keys go to hex files only when private keys are exported, and the hex string is wiped
  // after writing.
  if (out.exportPrivateKeys)
    for (size_t i = 0; i < des3Values.size(); ++i) {
      std::string hex = ToHex(des3Values[i]) + "\n";
      WriteFile(prefix + "-des3-" + std::to_string(i + 1) + ".hex", std::span(reinterpret_cast<const uint8_t*>(hex.data()), hex.size()),
                true, files);
      SecureWipe(hex.data(), hex.size());
    }
  // This file holds the uncompressed directory encoding, not the EF content.
  WriteFile(prefix + "-gdo.der", result.directory, false, files);

  // A summary of the card's layout (no secrets).
  std::string m;
  auto line = [&](const std::string& s) { m += s + "\n"; };
  line("profile " + p.name);
  line("os " + p.os);
  line("directory " + std::to_string(p.gdoVersion) + (p.compressed ? " compressed" : ""));
  line("aid " + ToHex(p.aid));
  line("label " + p.label);
  line("directory-file 0001 size " + std::to_string(p.directorySize));
  // The three fixed PINs are listed with the same references as kUserPinRef, kPukRef and
  // kDirectoryPinRef.
  line("pin PIN ref 10");
  line("pin PUK ref 12");
  line("pin directory ref 11");
  for (const auto& x : p.extraPins)
    line("pin " + x.label + " ref " + ToHex(&x.ref, 1) + (x.secureAuth ? " secure-auth" : ""));
  for (size_t i = 0; i < result.keys.size(); ++i) {
    const auto& k = result.keys[i];
    // The public EF shares the DF's id, so the same two bytes serve both fields.
    const uint8_t df[2] = {static_cast<uint8_t>(k.dfFid >> 8), static_cast<uint8_t>(k.dfFid)};
    std::string s = "key" + std::to_string(i + 1) + " \"" + k.label + "\" bits " + std::to_string(k.bits) + " df " +
                    ToHex(df, 2) + " private-ref " + ToHex(&k.privateRef, 1) + " public-ef " + ToHex(df, 2) +
                    " usage " + std::to_string(p.keys[i].usage) + " id " + ToHex(k.id);
    if (k.certFid) {
      const uint8_t c[2] = {static_cast<uint8_t>(k.certFid >> 8), static_cast<uint8_t>(k.certFid)};
      s += " cert-ef " + ToHex(c, 2);
    }
    line(s);
  }
  for (const auto& d : gdo.data) {
    const uint8_t c[2] = {static_cast<uint8_t>(d.id >> 8), static_cast<uint8_t>(d.id)};
    line("data ef " + ToHex(c, 2) + " access " + std::to_string(d.usage));
  }
  for (const auto& d : gdo.des3) {
    const uint8_t c[2] = {static_cast<uint8_t>(d.id >> 8), static_cast<uint8_t>(d.id)};
    // A 3DES key reference is the low byte of its DF id.
    line("des3 df " + ToHex(c, 2) + " ref " + ToHex(&c[1], 1));
  }
  static constexpr const char* kListNames[] = {"pins", "keys", "certs", "data", "des3"};
  // kListNames is indexed by r.list, so its order must match the list values of ProfileRawEntry.
  for (const auto& r : p.rawEntries)
    line(std::string("raw-entry ") + kListNames[r.list] + " " + std::to_string(r.element.size()) + " bytes");
  WriteFile(prefix + "-objects.txt", std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()), false, files);
  return result;
}

}  // namespace vexa::vcard
