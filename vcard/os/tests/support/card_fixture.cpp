/*
 * Implements the hex helpers, the test-side 3DES primitives over OpenSSL's single-block ECB, and
 * the CardTest steps that build and drive a card image. MakeCard has to run before the other
 * CardTest steps, since it stores the options, the M3 flag and the image path that Reopen,
 * SelectApp and AdminPhase rely on. Reopen drops the current simulator before opening a new one
 * over the same image and powering it on, so card state kept only in memory is lost while the
 * image's contents remain.
 */
#include "card_fixture.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "vexa/platform/hex.h"

namespace vexa::vcard::test {

Bytes H(const std::string& hex) {
  Bytes out;
  if (!vexa::HexDecode(hex, out, vexa::HexSpaces::kSkipBetweenBytes))
    throw std::invalid_argument("bad hex in test: " + hex);
  return out;
}

std::string Hs(const Bytes& b) { return vexa::HexEncode(b, vexa::HexCase::kUpper); }

std::string Rep(const std::string& hexByte, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += hexByte;
  return s;
}

// The status word is the last two bytes, so a response ending 90 00 gives 0x9000; a response
// shorter than two bytes gives 0.
uint16_t Sw(const Bytes& r) {
  if (r.size() < 2) return 0;
  return static_cast<uint16_t>(r[r.size() - 2] << 8 | r[r.size() - 1]);
}

Bytes Data(const Bytes& r) { return r.size() < 2 ? Bytes{} : Bytes(r.begin(), r.end() - 2); }

Bytes TestEcb3(const Bytes& key24, const Bytes& block) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Sixteen bytes leave room for whatever EncryptFinal might append after the eight-byte update;
  // only the first block is kept.
  Bytes out(16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(c, EVP_des_ede3_ecb(), nullptr, key24.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, block.data(), 8);
  EVP_EncryptFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(8);
  return out;
}

// The data length must be a multiple of 8, because each block reads eight bytes; the chain starts
// at zero, which gives the zero IV.
Bytes TestCbc3(const Bytes& key24, const Bytes& data) {
  Bytes chain(8, 0), out;
  for (size_t i = 0; i < data.size(); i += 8) {
    Bytes x(8);
    for (size_t j = 0; j < 8; ++j) x[j] = chain[j] ^ data[i + j];
    chain = TestEcb3(key24, x);
    out.insert(out.end(), chain.begin(), chain.end());
  }
  return out;
}

// Expands K1 into K1K1K1, so 3DES acts as single DES, for every block except the last; the last
// block uses K1K2K1. The data must already be padded to a multiple of 8.
Bytes TestMac3(const Bytes& k1k2, const Bytes& data) {
  Bytes k1(k1k2.begin(), k1k2.begin() + 8);
  Bytes single = k1;
  single.insert(single.end(), k1.begin(), k1.end());
  single.insert(single.end(), k1.begin(), k1.end());
  Bytes triple = k1k2;
  triple.insert(triple.end(), k1.begin(), k1.end());
  Bytes h(8, 0);
  for (size_t i = 0; i < data.size(); i += 8) {
    Bytes x(8);
    for (size_t j = 0; j < 8; ++j) x[j] = h[j] ^ data[i + j];
    h = TestEcb3(i + 8 < data.size() ? single : triple, x);
  }
  return h;
}

void CardTest::MakeCard(const PersoOptions& o) {
  opts_ = o;
  ver_m3_ = o.version == "M3";
  image_ = dir_.Path() + "/card.img";
  CreateCardImage(image_, o);
  Reopen();
}

void CardTest::Reopen() {
  card_.reset();
  card_ = OpenCardImage(image_);
  card_->PowerOn();
}

void CardTest::SelectApp() {
  Bytes apdu = H("00 A4 04 00");
  apdu.push_back(static_cast<uint8_t>(opts_.aid.size()));
  apdu.insert(apdu.end(), opts_.aid.begin(), opts_.aid.end());
  ASSERT_EQ(Sw(Tx(apdu)), 0x9000);
}

void CardTest::AdminPhase() {
  Bytes lc = Tx("00 CA 01 83 01");
  ASSERT_EQ(Sw(lc), 0x9000);
  // The phase change is sent only when the first byte read back is 10; the M3 card takes the B0
  // class byte and the others take 80.
  if (lc[0] == 0x10) {
    ASSERT_EQ(SwOf(ver_m3_ ? "B0 10 00 00" : "80 10 00 00"), 0x9000);
  }
}

void CardTest::VerifyUser(const std::string& pin) {
  Bytes apdu = H("00 20 00 90");
  apdu.push_back(static_cast<uint8_t>(pin.size()));
  apdu.insert(apdu.end(), pin.begin(), pin.end());
  ASSERT_EQ(Sw(Tx(apdu)), 0x9000);
}

}  // namespace vexa::vcard::test
