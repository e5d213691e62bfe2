// The secure-messaging primitives against values computed here, apart from the
// library: 3DES-CBC with OpenSSL's EVP interface and the ISO/IEC 9797-1 MAC
// algorithm 3 written out below (single DES CBC under K1, the last block under
// 3DES-EDE). Covers mkDESEnc / mkDESDec, mkMAC, the plain-text (SM_SIG_C) and
// cipher-text (SM_ENC_C) command forms, GIVE RANDOM, and that the protected
// data of a command are wiped once it is sent and are not carried by a copy.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "test_tavrix_fake.h"
#include "vexa/card/tavrix_m410.h"

using namespace vexa::card::test;

namespace {

const Bytes kK1 = Hex("01 23 45 67 89 AB CD EF");
const Bytes kK2 = Hex("FE DC BA 98 76 54 32 10");
const Bytes kK3 = Hex("89 AB CD EF 01 23 45 67");

// ---- independent reference computations ----

// 3DES-EDE (24-byte key) in CBC mode with a zero IV, no padding.
Bytes Des3Cbc(const Bytes& key24, const Bytes& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char iv[8] = {};
  Bytes out(in.size() + 8);
  int n1 = 0, n2 = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key24.data(), iv, encrypt ? 1 : 0), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n1, &n2), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// One block under 3DES-EDE ECB (single DES when the three keys are equal).
Bytes Block(const Bytes& key24, const Bytes& block) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(16);
  int n1 = 0, n2 = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key24.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n1, block.data(), 8), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(8);
  return out;
}

// ISO/IEC 9797-1 MAC algorithm 3 over data already a multiple of 8 bytes:
// H = DES_K1(H xor B) for every block but the last, then 3DES-EDE(K1,K2,K3).
Bytes MacAlg3(const Bytes& k1, const Bytes& k2, const Bytes& k3, const Bytes& data) {
  const Bytes single = Cat({k1, k1, k1});
  const Bytes triple = Cat({k1, k2, k3});
  Bytes h(8, 0);
  for (std::size_t off = 0; off < data.size(); off += 8) {
    for (int i = 0; i < 8; ++i) h[i] ^= data[off + i];
    h = Block(off + 8 < data.size() ? single : triple, h);
  }
  return h;
}

Bytes ZeroPad(Bytes d, std::size_t atLeast = 0) {
  while (d.size() % 8 != 0 || d.size() < atLeast) d.push_back(0);
  return d;
}

Bytes IsoPad(Bytes d) {
  d.push_back(0x80);
  while (d.size() % 8 != 0) d.push_back(0);
  return d;
}

// The protected-data buffer is reachable to the test through its subclass.
class SmProbe : public CTavrixM410 {
 public:
  using CCardSM::WipeProtectedData;
};

using SmVectorTest = FakeCardFixture<SmProbe>;

Bytes DataOf(const APDU& a) { return a.pData ? Bytes(a.pData, a.pData + a.Lc) : Bytes{}; }

TEST_F(SmVectorTest, RawCipherStepsMatchThreeKeyDesCbc) {
  ASSERT_EQ(m_obj.initializeKeysSM(kK1.data(), kK2.data(), kK3.data()), 0);
  const Bytes key = Cat({kK1, kK2, kK3});
  for (std::size_t n : {8u, 16u, 40u}) {
    SCOPED_TRACE(n);
    const Bytes plain = Seq(n, 0x30);
    Bytes enc(n), dec(n);
    ASSERT_EQ(m_obj.mkDESEnc(plain.data(), enc.data(), static_cast<DWORD>(n)), 0);
    EXPECT_EQ(enc, Des3Cbc(key, plain, true));
    // mkDESDec of a cryptogram made apart from the library.
    const Bytes foreign = Des3Cbc(key, plain, true);
    ASSERT_EQ(m_obj.mkDESDec(foreign.data(), dec.data(), static_cast<DWORD>(n)), 0);
    EXPECT_EQ(dec, plain);
    // And of arbitrary blocks: the reference decipherment.
    const Bytes noise = Seq(n, 0xA7);
    ASSERT_EQ(m_obj.mkDESDec(noise.data(), dec.data(), static_cast<DWORD>(n)), 0);
    EXPECT_EQ(dec, Des3Cbc(key, noise, false));
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SmVectorTest, CipherStepsWithoutKeysOrBuffersAreRefused) {
  BYTE buf[8] = {};
  EXPECT_EQ(m_obj.mkDESDec(buf, buf, 8), DES_ERR_NO_KEYS);
  EXPECT_EQ(m_obj.mkMAC(buf, 8, buf), DES_ERR_NO_KEYS);
  ASSERT_EQ(m_obj.initializeKeysSM(kK1.data(), kK2.data(), kK3.data()), 0);
  EXPECT_EQ(m_obj.mkDESDec(nullptr, buf, 8), CARD_ERR_ARGUMENT);
  EXPECT_EQ(m_obj.mkDESDec(buf, nullptr, 8), CARD_ERR_ARGUMENT);
  EXPECT_EQ(m_obj.mkMAC(buf, 8, nullptr), CARD_ERR_ARGUMENT);
  EXPECT_EQ(m_obj.mkMAC(nullptr, 8, buf), CARD_ERR_ARGUMENT);
}

TEST_F(SmVectorTest, MacIsAlgorithmThreeOverZeroPaddedData) {
  struct KeySet {
    const char* name;
    Bytes m1, m2, m3;
  } sets[] = {{"K1 K2 K3", kK1, kK2, kK3}, {"K1 K2 K1 (the card's form)", kK1, kK2, kK1}};
  for (const KeySet& ks : sets) {
    SCOPED_TRACE(ks.name);
    // Encipherment key different from the MAC key: the MAC must use the latter.
    ASSERT_EQ(m_obj.initializeKeysSM(kK3.data(), kK3.data(), kK3.data(), ks.m1.data(),
                                     ks.m2.data(), ks.m3.data()),
              0);
    for (std::size_t n : {0u, 1u, 5u, 8u, 13u, 16u, 30u, 64u}) {
      SCOPED_TRACE(n);
      const Bytes data = Seq(n, 0x11);
      BYTE mac[8] = {};
      ASSERT_EQ(m_obj.mkMAC(data.data(), static_cast<DWORD>(n), mac), 0);
      EXPECT_EQ(Bytes(mac, mac + 8), MacAlg3(ks.m1, ks.m2, ks.m3, ZeroPad(data, 8)));
    }
  }
}

TEST_F(SmVectorTest, CipherTextFormEnciphersTheIsoPaddedDataAndAddsTheLeObject) {
  ASSERT_EQ(m_obj.initializeKeysSM(kK1.data(), kK2.data(), kK1.data()), 0);
  const Bytes key = Cat({kK1, kK2, kK1});
  const Bytes pin = Hex("31 32 33 34 35 36");
  struct {
    const char* name;
    Bytes data;
    BYTE le;
  } cases[] = {{"PIN, no Le", pin, 0}, {"PIN and Le", pin, 0x10}, {"8 bytes", Seq(8), 0},
               {"no data, Le", {}, 0x20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    APDU in;
    in.CLA = 0x00;
    in.INS = 0x20;
    in.P1 = 0x00;
    in.P2 = 0x81;
    in.Lc = static_cast<BYTE>(c.data.size());
    in.pData = c.data.empty() ? nullptr : c.data.data();
    in.Le = c.le;
    APDU out;
    ASSERT_EQ(m_obj.SM_ENC_C(in, out), 0);
    const Bytes crypt = Des3Cbc(key, IsoPad(c.data), true);
    Bytes expected = Cat({{0x87, static_cast<BYTE>(crypt.size() + 1), 0x01}, crypt});
    if (c.le) expected = Cat({expected, {0x96, 0x01, c.le}});
    EXPECT_EQ(out.CLA, 0x0C);
    EXPECT_EQ(out.INS, 0x20);
    EXPECT_EQ(out.P2, 0x81);
    EXPECT_EQ(DataOf(out), expected);
  }
  EXPECT_TRUE(Sent().empty()) << "the cipher-text form asks the card for nothing";
}

TEST_F(SmVectorTest, PlainTextFormMacsTheChallengeHeaderAndObjects) {
  ASSERT_EQ(m_obj.initializeKeysSM(kK1.data(), kK2.data(), kK1.data()), 0);
  m_card.challenge = Hex("A1 B2 C3 D4 E5 F6 07 18");
  const Bytes pin = Hex("31 32 33 34 35 36 37 38");
  for (BYTE le : {BYTE{0}, BYTE{0x12}}) {
    SCOPED_TRACE(le);
    APDU in;
    in.INS = 0x20;
    in.P2 = 0x81;
    in.Lc = static_cast<BYTE>(pin.size());
    in.pData = pin.data();
    in.Le = le;
    APDU out;
    ASSERT_EQ(m_obj.SM_SIG_C(in, out), 0);
    EXPECT_EQ(Sent(), std::vector<Bytes>{Hex("00 84 00 00 08")});
    Bytes objects = Cat({{0x81, 0x08}, pin});
    if (le) objects = Cat({objects, {0x96, 0x01, le}});
    const Bytes macInput = ZeroPad(Cat({m_card.challenge, Hex("0C 20 00 81 00 00 00 00"), objects}));
    const Bytes mac = MacAlg3(kK1, kK2, kK1, macInput);
    EXPECT_EQ(out.CLA, 0x0C);
    EXPECT_EQ(DataOf(out), Cat({objects, {0x8E, 0x08}, mac}));
  }
  // A failed challenge: its error, and no protected record.
  m_card.handler = nullptr;
  m_pcsc.SetCardFn([](const Bytes&) { return Bytes{0x6D, 0x00}; });
  APDU in;
  in.INS = 0x20;
  in.Lc = 8;
  in.pData = pin.data();
  APDU out;
  EXPECT_EQ(m_obj.SM_SIG_C(in, out), 0x6D00);
}

TEST_F(SmVectorTest, GiveRandomSendsTheBytesAndReturnsTheCardsAnswer) {
  const Bytes rnd = Seq(16, 0x40);
  ASSERT_EQ(m_obj.GiveRandom(rnd.data(), 16), 0);
  EXPECT_EQ(Sent(), std::vector<Bytes>{Cat({Hex("A0 86 00 00 10"), rnd})});
  m_card.answers.push_back({0x67, 0x00});
  EXPECT_EQ(m_obj.GiveRandom(rnd.data(), 16), 0x6700);
  Forget();
  // Refused before the card sees anything.
  const Bytes big(256, 0x55);
  EXPECT_EQ(m_obj.GiveRandom(nullptr, 8), CARD_ERR_ARGUMENT);
  EXPECT_EQ(m_obj.GiveRandom(rnd.data(), 0), CARD_ERR_ARGUMENT);
  EXPECT_EQ(m_obj.GiveRandom(big.data(), 256), CARD_ERR_ARGUMENT);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SmVectorTest, ProtectedDataAreWipedOnceSentAndNotCarriedByACopy) {
  ASSERT_EQ(m_obj.initializeKeysSM(kK1.data(), kK2.data(), kK1.data()), 0);
  const Bytes secret = Seq(40, 0x30);  // a long secret: its block holds any later record
  APDU in;
  in.INS = 0x20;
  in.P2 = 0x81;
  in.Lc = static_cast<BYTE>(secret.size());
  in.pData = secret.data();
  APDU out;
  ASSERT_EQ(m_obj.SM_SIG_C(in, out), 0);
  const Bytes before = DataOf(out);
  ASSERT_EQ(Bytes(before.begin() + 2, before.begin() + 42), secret)
      << "the plain form carries the secret";

  {
    // A copy works with the same keys but holds no protected data of its own.
    SmProbe copy(m_obj);
    APDU enc1, enc2;
    ASSERT_EQ(copy.SM_ENC_C(in, enc1), 0);
    SmProbe assigned;
    assigned = m_obj;
    ASSERT_EQ(assigned.SM_ENC_C(in, enc2), 0);
    EXPECT_EQ(DataOf(enc1), DataOf(enc2));
    EXPECT_NE(enc1.pData, out.pData);
  }
  EXPECT_EQ(DataOf(out), before) << "the original's record is untouched by its copies";

  // Wiped in place once the command is done with (the buffer keeps its block).
  const BYTE* p = out.pData;
  const std::size_t n = before.size();
  m_obj.WipeProtectedData();
  EXPECT_EQ(Bytes(p, p + n), Bytes(n, 0));

  // A protected command sent through the command class leaves nothing behind
  // either: its record goes into the same block (it is shorter), and the whole
  // block is wiped after the exchange.
  ASSERT_EQ(m_obj.SM_SIG_C(in, out), 0);
  ASSERT_EQ(out.pData, p);
  const Bytes pin = Hex("31 32 33 34 35 36 37 38");
  ASSERT_EQ(m_obj.cmdVERIFY(0x01, pin.data(), 8, nullptr), 0);  // plain: buffer untouched
  EXPECT_EQ(Bytes(p, p + n), before);
  const SMFLAGS sm{1, 1};
  ASSERT_EQ(m_obj.cmdVERIFY(0x01, pin.data(), 8, &sm), 0);
  EXPECT_EQ(Bytes(p, p + n), Bytes(n, 0));
}

}  // namespace
