// Personalised cards through the card OS itself: each profile's image opens,
// the directory file read with SELECT and READ BINARY is the directory (after
// inflating a compressed one), certificates read from the card verify against
// the exported CA with OpenSSL and carry the public key the card holds, the
// card signs and deciphers with the private keys (compared with the exported
// keys), data objects keep their access rules, the 3DES key enciphers as
// OpenSSL does with the exported value, and the directory PIN guards the file.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "card_fixture.h"
#include "der_walk.h"
#include "temp_dir.h"
#include "vexa/vcard/perso_profile.h"

namespace vexa::vcard::test {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Returns the value as two big-endian bytes, e.g. 0x1001 gives 10 01. It serves both as the file
// ID in the SELECT data and as the P1 P2 offset of READ BINARY.
Bytes Two(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// Builds a command APDU. Up to 255 data bytes use the short form: one Lc byte, the data, then Le
// only if given. Empty data adds no Lc, so "00 B0 00 00" with Le C8 becomes header plus C8. Over
// 255 bytes, the extended form is used: 00, then a two-byte Lc (300 bytes gives 00 01 2C), and any
// Le is written as 00 00 whatever value was passed.
Bytes Apdu(const std::string& head, const Bytes& data, std::optional<uint8_t> le = std::nullopt) {
  Bytes a = H(head);
  if (data.size() > 255) {
    a.push_back(0);
    a.push_back(static_cast<uint8_t>(data.size() >> 8));
    a.push_back(static_cast<uint8_t>(data.size()));
    a.insert(a.end(), data.begin(), data.end());
    if (le) {
      a.push_back(0);
      a.push_back(0);
    }
    return a;
  }
  if (!data.empty()) {
    a.push_back(static_cast<uint8_t>(data.size()));
    a.insert(a.end(), data.begin(), data.end());
  }
  if (le) a.push_back(*le);
  return a;
}

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, because
// the stream iterators read nothing.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Element length with its header, from the first bytes.
size_t ElementSize(const Bytes& b) {
  // Fewer than two bytes gives 0, so a caller resizing to this length gets an empty buffer.
  if (b.size() < 2) return 0;
  // Short form: the length byte is the value length, so 30 05 gives 7.
  if (!(b[1] & 0x80)) return 2 + b[1];
  // Long form: the low bits count the length octets. For example, 30 82 01 2C gives 2 + 2 + 300 =
  // 304. The loop stops at the end of the buffer if the header is cut short.
  const size_t n = b[1] & 0x7F;
  size_t len = 0;
  for (size_t k = 0; k < n && 2 + k < b.size(); ++k) len = len << 8 | b[2 + k];
  return 2 + n + len;
}

// Drops the outer tag and length of a wrapped element and inflates its content with zlib. The
// output buffer is 4096 bytes, so any zlib error, including output that would not fit, returns an
// empty buffer.
Bytes Unwrap(const Bytes& file) {
  const size_t total = ElementSize(file);
  const size_t hdr = file[1] & 0x80 ? 2 + (file[1] & 0x7F) : 2;
  Bytes out(4096);
  uLongf n = out.size();
  if (uncompress(out.data(), &n, file.data() + hdr, static_cast<uLong>(total - hdr)) != Z_OK) return {};
  out.resize(n);
  return out;
}

// Drives the card OS over one image. Construction opens the image and powers the card on. Reset
// powers it on again, which the tests rely on to clear verified PINs. The helpers return status
// words. SelectApp asserts, so on failure it leaves only itself, not the calling test.
class Card {
 public:
  explicit Card(const std::string& image) : os_(OpenCardImage(image)) { os_->PowerOn(); }
  void Reset() { os_->PowerOn(); }
  Bytes Tx(const Bytes& apdu) { return os_->Process(apdu); }
  uint16_t SwOf(const Bytes& apdu) { return Sw(Tx(apdu)); }
  void SelectApp(const Bytes& aid) { ASSERT_EQ(SwOf(Apdu("00 A4 04 00", aid)), 0x9000); }
  // P1 01 selects a DF by file ID and P1 02 selects an EF; both send the two-byte ID from Two.
  uint16_t SelectDf(uint16_t fid) { return SwOf(Apdu("00 A4 01 00", Two(fid))); }
  uint16_t SelectEf(uint16_t fid) { return SwOf(Apdu("00 A4 02 00", Two(fid))); }
  // The PIN reference goes into P2 with the high bit set: 0x10 becomes 90 and 0x13 becomes 93. The
  // PIN is sent as its ASCII bytes.
  uint16_t Verify(uint8_t ref, const std::string& pin) {
    return SwOf(Apdu("00 20 00 " + Hs(Bytes{static_cast<uint8_t>(ref | 0x80)}), Bytes(pin.begin(), pin.end())));
  }
  // The whole current transparent EF (status of the first refused read in `sw`).
  Bytes ReadEf(uint16_t* sw = nullptr) {
    // Reads in 200-byte (C8) chunks, with the offset as P1 P2, until a chunk comes back shorter
    // than 200 or a read is refused. A refusal after the first chunk counts as the end of the
    // file. A 400-byte file reads 200 and 200; the read at offset 400 is refused, so 400 bytes and
    // 9000 are returned. Only a refusal at offset 0 reports the card's status.
    Bytes out;
    for (size_t off = 0;; off += 0xC8) {
      const Bytes r = Tx(Apdu("00 B0 " + Hs(Two(static_cast<uint16_t>(off))), {}, 0xC8));
      if (Sw(r) != 0x9000) {
        if (sw) *sw = off == 0 ? Sw(r) : 0x9000;
        return out;
      }
      const Bytes d = Data(r);
      out.insert(out.end(), d.begin(), d.end());
      if (d.size() < 0xC8) {
        if (sw) *sw = 0x9000;
        return out;
      }
    }
  }
  // P2 04 takes the record number from P1, and Le 00 asks for the whole record. Any status other
  // than 9000 gives an empty record.
  Bytes ReadRecord(uint8_t n) {
    const Bytes r = Tx(Apdu("00 B2 " + Hs(Bytes{n}) + " 04", {}, 0x00));
    return Sw(r) == 0x9000 ? Data(r) : Bytes{};
  }

 private:
  // Owned for the Card's lifetime; every helper goes through it.
  std::unique_ptr<ICardOs> os_;
};

// The value of a public-key record: tag, length + 2, length + 1, 00, value;
// for values over 253 bytes both lengths as 82 HH LL.
Bytes RecordValue(const Bytes& r) {
  // Short form: a 3-byte value is stored as tag 05 04 00 v1 v2 v3. The first length counts the
  // value plus two bytes, the second counts it plus one.
  if (r.size() >= 5 && r.size() == static_cast<size_t>(r[1]) + 2 && r[2] == r.size() - 3 && r[3] == 0x00)
    return Bytes(r.begin() + 4, r.end());
  // Long form, tag 82 HH LL 82 HH LL 00 value: a 256-byte value has a second length of 01 01, so v
  // is 256 and the record must be 264 bytes. Any other layout returns empty.
  if (r.size() >= 9 && r[1] == 0x82 && r[4] == 0x82 && r[7] == 0x00) {
    const size_t v = (static_cast<size_t>(r[5]) << 8 | r[6]) - 1;
    if (8 + v == r.size()) return Bytes(r.begin() + 8, r.end());
  }
  return {};
}

// Modulus and exponent of the key's public-key EF as the card returns them.
std::pair<Bytes, Bytes> CardPublicKey(Card& card, uint16_t dfFid) {
  // The key's DF and its public-key EF share the same file ID. The record layout is tried first,
  // with the modulus in record 1 and the exponent in record 2. Only if record 1 is unreadable is
  // the EF read as a transparent 7F 49 object.
  EXPECT_EQ(card.SelectDf(dfFid), 0x9000);
  EXPECT_EQ(card.SelectEf(dfFid), 0x9000);
  const Bytes r1 = card.ReadRecord(1);
  if (!r1.empty()) return {RecordValue(r1), RecordValue(card.ReadRecord(2))};
  // 7F 49 82 LL LL | 81 82 NN NN modulus | 82 EL exponent
  const Bytes t = card.ReadEf();
  // Only the tags at offsets 0, 1 and 5 are checked. Both two-byte lengths are assumed, so the
  // modulus length sits at offsets 7 and 8.
  if (t.size() < 9 || t[0] != 0x7F || t[1] != 0x49 || t[5] != 0x81) return {};
  const size_t n = static_cast<size_t>(t[7]) << 8 | t[8];
  // The exponent tag follows the modulus, and its one-byte length follows the tag. For a 256-byte
  // modulus, the tag is at 265, the length at 266 and the exponent starts at 267. A failed check
  // returns an empty pair, which then fails the comparisons in the test.
  if (9 + n + 2 > t.size() || t[9 + n] != 0x82) return {};
  const size_t e = t[10 + n];
  if (11 + n + e > t.size()) return {};
  return {Bytes(t.begin() + 9, t.begin() + static_cast<std::ptrdiff_t>(9 + n)),
          Bytes(t.begin() + static_cast<std::ptrdiff_t>(11 + n), t.begin() + static_cast<std::ptrdiff_t>(11 + n + e))};
}

// Fetches a named RSA parameter as minimal big-endian bytes without leading zeros, which is how
// the card's modulus and exponent are compared. Returns empty if the key lacks the parameter.
Bytes BnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  if (!EVP_PKEY_get_bn_param(k, name, &b)) return {};
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  BN_free(b);
  return out;
}

X509Ptr ParseCert(const Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Uses the PEM file as the only trust anchor. For a self-signed certificate, that file is the
// certificate itself. Any setup failure gives false rather than an error.
bool VerifiesAgainst(X509* cert, const std::string& caPemPath) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!store || !ctx || X509_STORE_load_file(store.get(), caPemPath.c_str()) != 1) return false;
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) return false;
  return X509_verify_cert(ctx.get()) == 1;
}

// Null if the file cannot be opened or holds no PEM private key; no password callback is given.
Pkey ReadPrivateKey(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  return Pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Applies PKCS#1 v1.5 to the input exactly as given, without hashing it, because callers pass a
// ready DigestInfo. Each operation first queries the output size, then fills the buffer. Signing
// is deterministic, so the card's signature can be compared byte for byte. Encryption pads
// randomly, so only the card's decryption of it is checked.
Bytes RawRsa(EVP_PKEY* k, const Bytes& in, bool sign) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> c(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
  size_t n = 0;
  if (sign) {
    if (EVP_PKEY_sign_init(c.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(c.get(), nullptr, &n, in.data(), in.size()) != 1)
      return {};
    Bytes out(n);
    if (EVP_PKEY_sign(c.get(), out.data(), &n, in.data(), in.size()) != 1) return {};
    out.resize(n);
    return out;
  }
  if (EVP_PKEY_encrypt_init(c.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(c.get(), nullptr, &n, in.data(), in.size()) != 1)
    return {};
  Bytes out(n);
  if (EVP_PKEY_encrypt(c.get(), out.data(), &n, in.data(), in.size()) != 1) return {};
  out.resize(n);
  return out;
}

bool VerifySignature(EVP_PKEY* k, const Bytes& digestInfo, const Bytes& sig) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> c(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
  return EVP_PKEY_verify_init(c.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_verify(c.get(), sig.data(), sig.size(), digestInfo.data(), digestInfo.size()) == 1;
}

// The SHA-256 DigestInfo of a short text.
Bytes DigestInfo(const std::string& text) {
  // The fixed header plus the 32-byte SHA-256 hash: 19 + 32 = 51 bytes.
  Bytes di = H("3031300D060960864801650304020105000420");
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  di.insert(di.end(), md, md + n);
  return di;
}

// Each test gets its own temporary directory. The exported files are named after the image path
// without ".img", as card-key1-priv.pem and card-gdo.der show.
class PersoCard : public ::testing::TestWithParam<std::string> {
 protected:
  vexa::test::TempDir dir_{"persocard"};
  std::string image_ = dir_.str() + "/card.img";
  std::string prefix_ = dir_.str() + "/card";
};

TEST_P(PersoCard, CardOsServesWhatTheDirectoryDescribes) {
  const CardProfile p = BuiltinProfile(GetParam());
  PersoOutputOptions out;
  out.exportPrivateKeys = true;
  const PersoResult r = PersonaliseCard(image_, p, out);
  Card card(image_);
  card.SelectApp(p.aid);

  // The directory file.
  ASSERT_EQ(card.SelectEf(0x0001), 0x9000);
  // The EF is the full reserved directory size, so it is cut to its first element's length to drop
  // the padding before comparing.
  Bytes file = card.ReadEf();
  ASSERT_EQ(file.size(), p.directorySize);
  file.resize(ElementSize(file));
  EXPECT_EQ(file, r.directoryFile);
  const Bytes dirBytes = p.compressed ? Unwrap(file) : file;
  EXPECT_EQ(dirBytes, r.directory);
  std::string why;
  EXPECT_TRUE(StrictDer(dirBytes, &why)) << why;
  const std::string gdo = ReadText(prefix_ + "-gdo.der");
  EXPECT_EQ(Bytes(gdo.begin(), gdo.end()), r.directory);

  // The directory file is written only after the directory PIN.
  const Bytes firstByte{file[0]};
  EXPECT_EQ(card.SwOf(Apdu("00 D6 00 00", firstByte)), 0x6982);
  EXPECT_EQ(card.Verify(0x11, "ravelo.90876"), 0x9000);
  EXPECT_EQ(card.SwOf(Apdu("00 D6 00 00", firstByte)), 0x9000);

  // Certificates and keys.
  ASSERT_EQ(r.keys.size(), p.keys.size());
  const bool hasCa = !p.caSubject.empty();
  for (size_t i = 0; i < r.keys.size(); ++i) {
    SCOPED_TRACE(p.keys[i].label);
    const auto& k = r.keys[i];
    // Each key starts from a fresh power-on, so the unverified-PIN refusal below holds for every
    // key, not just the first.
    card.Reset();  // no PIN verified yet
    card.SelectApp(p.aid);
    const auto [n, e] = CardPublicKey(card, k.dfFid);
    EXPECT_EQ(n, k.modulus);
    EXPECT_EQ(e, H("010001"));
    // The card's modulus has no leading zero, so its byte count times 8 equals the key size, e.g.
    // 256 bytes for 2048 bits.
    EXPECT_EQ(n.size() * 8, k.bits);
    if (k.certFid) {
      card.SelectApp(p.aid);
      ASSERT_EQ(card.SelectEf(k.certFid), 0x9000);
      const Bytes der = card.ReadEf();
      EXPECT_EQ(der, k.certificate);
      X509Ptr cert = ParseCert(der);
      ASSERT_TRUE(cert);
      // With a CA, every certificate must chain to the exported CA. Otherwise each is self-signed
      // and verified against its own exported PEM.
      if (hasCa) EXPECT_TRUE(VerifiesAgainst(cert.get(), prefix_ + "-ca-cert.pem"));
      else EXPECT_TRUE(VerifiesAgainst(cert.get(), prefix_ + "-key" + std::to_string(i + 1) + "-cert.pem"));
      EVP_PKEY* certKey = X509_get0_pubkey(cert.get());
      EXPECT_EQ(BnParam(certKey, "n"), n);
      EXPECT_EQ(BnParam(certKey, "e"), e);
    }
    // The card's private key is the exported one: same signature, and it
    // deciphers what the public key enciphered.
    Pkey priv = ReadPrivateKey(prefix_ + "-key" + std::to_string(i + 1) + "-priv.pem");
    ASSERT_TRUE(priv);
    EXPECT_EQ(BnParam(priv.get(), "n"), n);
    // Keys marked secureAuth use PIN reference 0x13 and its value; all others use the user PIN
    // 0x10.
    const std::string pin = p.keys[i].secureAuth ? "11223344" : "12345678";
    const uint8_t pinRef = p.keys[i].secureAuth ? 0x13 : 0x10;
    const uint8_t ref = k.privateRef;
    card.SelectApp(p.aid);
    ASSERT_EQ(card.SelectDf(k.dfFid), 0x9000);
    // Usage bit 1 is signing. The security environment selects the private key by reference, then
    // the signature command must fail before the PIN and succeed after it.
    if (p.keys[i].usage & 1) {
      const Bytes di = DigestInfo("signed by " + p.keys[i].label);
      EXPECT_EQ(card.SwOf(Apdu("00 22 F1 B6", Bytes{0x83, 0x01, ref})), 0x9000);
      EXPECT_EQ(card.SwOf(Apdu("00 2A 9E 9A", di, 0x00)), 0x6982) << "signed without the PIN";
      EXPECT_EQ(card.Verify(pinRef, pin), 0x9000);
      const Bytes rs = card.Tx(Apdu("00 2A 9E 9A", di, 0x00));
      ASSERT_EQ(Sw(rs), 0x9000);
      EXPECT_EQ(Data(rs), RawRsa(priv.get(), di, true));
      EXPECT_TRUE(VerifySignature(priv.get(), di, Data(rs)));
    }
    // Usage bit 2 is deciphering. The ciphertext gets a leading 00 byte before the command. The
    // card answers the whole decrypted block, padding included: it starts 00 02 and ends with the
    // 16-byte message.
    if (p.keys[i].usage & 2) {
      EXPECT_EQ(card.Verify(pinRef, pin), 0x9000);
      const Bytes msg = H("0102030405060708090A0B0C0D0E0F10");
      Bytes ct{0x00};
      const Bytes enc = RawRsa(priv.get(), msg, false);
      ct.insert(ct.end(), enc.begin(), enc.end());
      EXPECT_EQ(card.SwOf(Apdu("00 22 F1 B8", Bytes{0x83, 0x01, ref})), 0x9000);
      const Bytes rd = card.Tx(Apdu("00 2A 80 86", ct, 0x00));
      ASSERT_EQ(Sw(rd), 0x9000);
      const Bytes block = Data(rd);
      ASSERT_GT(block.size(), msg.size());
      EXPECT_EQ(Bytes(block.end() - static_cast<std::ptrdiff_t>(msg.size()), block.end()), msg);
      EXPECT_EQ(block[0], 0x00);
      EXPECT_EQ(block[1], 0x02);
    }
  }
  // The CA certificate is only on the card when the profile asks for it.
  if (hasCa && p.caOnCard) {
    card.SelectApp(p.aid);
    ASSERT_EQ(card.SelectEf(r.caCertFid), 0x9000);
    EXPECT_EQ(card.ReadEf(), r.caCertificate);
  }

  // Data objects: public ones readable at once, PIN-protected ones after the PIN.
  Card fresh(image_);
  fresh.SelectApp(p.aid);
  ASSERT_EQ(r.dataFids.size(), p.data.size());
  for (size_t i = 0; i < p.data.size(); ++i) {
    ASSERT_EQ(fresh.SelectEf(r.dataFids[i]), 0x9000);
    uint16_t sw = 0;
    // A PIN-protected object refuses the very first read, so ReadEf reports 6982 instead of 9000.
    const Bytes v = fresh.ReadEf(&sw);
    if (p.data[i].pinProtected) {
      EXPECT_EQ(sw, 0x6982) << p.data[i].label;
    } else {
      EXPECT_EQ(v, p.data[i].value) << p.data[i].label;
    }
  }
  // After the user PIN 0x10, every data object, public or protected, reads back its value.
  EXPECT_EQ(fresh.Verify(0x10, "12345678"), 0x9000);
  for (size_t i = 0; i < p.data.size(); ++i) {
    ASSERT_EQ(fresh.SelectEf(r.dataFids[i]), 0x9000);
    EXPECT_EQ(fresh.ReadEf(), p.data[i].value) << p.data[i].label;
  }

  // 3DES keys encipher as OpenSSL does with the exported value.
  ASSERT_EQ(r.des3Dfs.size(), p.des3.size());
  // The exported hex file's first 48 characters are the 24-byte key. The key reference is the low
  // byte of its DF's file ID. The 9-byte answer has one leading byte before the 8-byte ciphertext
  // block that TestCbc3 must match.
  for (size_t i = 0; i < r.des3Dfs.size(); ++i) {
    const std::string hex = ReadText(prefix_ + "-des3-" + std::to_string(i + 1) + ".hex");
    const Bytes key = H(hex.substr(0, 48));
    fresh.SelectApp(p.aid);
    ASSERT_EQ(fresh.SelectDf(r.des3Dfs[i]), 0x9000);
    const uint8_t ref = static_cast<uint8_t>(r.des3Dfs[i]);
    EXPECT_EQ(fresh.SwOf(Apdu("00 22 F1 B8", Bytes{0x83, 0x01, ref})), 0x9000);
    const Bytes plain = H("0011223344556677");
    const Bytes rc = fresh.Tx(Apdu("00 2A 86 80", plain, 0x00));
    ASSERT_EQ(Sw(rc), 0x9000);
    const Bytes c = Data(rc);
    ASSERT_EQ(c.size(), 9u);
    EXPECT_EQ(Bytes(c.begin() + 1, c.end()), TestCbc3(key, plain));
  }

  // Private files are owner-only.
  struct stat st {};
  // Only the permission bits are compared: 0600 means read and write for the owner alone.
  ASSERT_EQ(::stat((prefix_ + "-key1-priv.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Dashes become underscores because gtest parameter names allow only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Profiles, PersoCard,
                         ::testing::Values("m440-v2", "m440-v2z", "m410-v1", "m40-v1z", "m401-v2", "m401a-v1",
                                           "m420-v2z", "m42b-v2", "m3-v1", "m440-v2x"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// Without exportPrivateKeys, neither the private key nor the 3DES hex is written. With no ca
// statement, there is no CA certificate and the key's certificate is self-signed.
TEST(PersoCardFiles, PrivateKeysStayUnwrittenWithoutTheFlag) {
  vexa::test::TempDir dir("persocard");
  const CardProfile p = ParseProfileText("key 1024 both K\ndes3 D\n");
  const PersoResult r = PersonaliseCard(dir.str() + "/c.img", p);
  EXPECT_TRUE(Exists(dir.str() + "/c-key1-cert.pem"));
  EXPECT_TRUE(Exists(dir.str() + "/c-key1-pub.pem"));
  EXPECT_TRUE(Exists(dir.str() + "/c-gdo.der"));
  EXPECT_TRUE(Exists(dir.str() + "/c-objects.txt"));
  EXPECT_FALSE(Exists(dir.str() + "/c-key1-priv.pem"));
  EXPECT_FALSE(Exists(dir.str() + "/c-des3-1.hex"));
  EXPECT_FALSE(Exists(dir.str() + "/c-ca-cert.pem"));
  // Self-signed: the certificate verifies against itself.
  X509Ptr cert = ParseCert(r.keys.at(0).certificate);
  ASSERT_TRUE(cert);
  EXPECT_TRUE(VerifiesAgainst(cert.get(), dir.str() + "/c-key1-cert.pem"));
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
}

// With writeFiles false, the image is still written. A compressed certificate EF is a 30 wrapper
// whose full length fills the file exactly and inflates to the DER certificate.
TEST(PersoCardFiles, CompressedCertificatesInflateToTheCertificate) {
  vexa::test::TempDir dir("persocard");
  const CardProfile p = ParseProfileText("compress-certs yes\nca \"CN=Z CA\"\nkey 1024 sign K\n");
  PersoOutputOptions out;
  out.writeFiles = false;
  const PersoResult r = PersonaliseCard(dir.str() + "/c.img", p, out);
  Card card(dir.str() + "/c.img");
  card.SelectApp(p.aid);
  ASSERT_EQ(card.SelectEf(r.keys.at(0).certFid), 0x9000);
  const Bytes file = card.ReadEf();
  EXPECT_EQ(file[0], 0x30);
  EXPECT_EQ(ElementSize(file), file.size());
  EXPECT_EQ(Unwrap(file), r.keys[0].certificate);
}

}  // namespace
}  // namespace vexa::vcard::test
