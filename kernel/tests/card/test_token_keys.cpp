// CToken's RSA keys against the real pcscd: generation on the card, the public
// exponent read back, raw RSA through UseKey checked with OpenSSL, key loads
// through UpdateKey, and the CRT-form refusal.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "card_engine.h"
#include "card_suite.h"
#include "kernel_config.h"
#include "rsa_check.h"
#include "test_slot_env.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso.h"

using slot_test::EngineEnv;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;
using card_engine::Bytes;

namespace {

const Bytes& kAid = card_engine::kEngineAid;
const BYTE kPin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};

using rsa_check::EncryptPkcs1;
using rsa_check::Param;
using rsa_check::Pkey;
using rsa_check::PublicKey;
using rsa_check::SignPkcs1;
using rsa_check::VerifyPkcs1;

// Fixture run once for each key size given in INSTANTIATE_TEST_SUITE_P below; each test starts on
// a fresh M4.10 card image with the engine's application selected and PIN 12345678 presented, so
// key commands need no further login.
class TokenKeys : public card_engine::CardSuite<::testing::TestWithParam<DWORD>> {
 protected:
  void SetUp() override {
    CardSuite::SetUp();
    vexa::vcard::PersoOptions o;
    o.version = "M4.10";
    const std::string path = s_bed->Dir() + "/keys.img";
    vexa::vcard::CreateCardImage(path, o);
    card = std::make_unique<VirtualCard>(*s_bed, reader, path);
    // The token is built only after the VirtualCard is in the reader, so OpenToken finds a card
    // present.
    token = std::make_unique<CToken>(1, reader);
    ASSERT_EQ(token->OpenToken(), 0);
    ASSERT_EQ(token->SelectAID(kAid), 0);
    ASSERT_EQ(token->Verify(0x10, kPin), 0);
  }
  void TearDown() override {
    // The token goes first, so it is released before the virtual card it talks to; the same order
    // is used when KeysOnCardsBeforeM410 rebuilds both.
    token.reset();
    card.reset();
    CardSuite::TearDown();
  }
  // The modulus from the public-key EF of the current key folder.
  Bytes Modulus(const BYTE keyId[2], DWORD bits) {
    Bytes out;
    EXPECT_EQ(token->Card().cmdSELECT_FILE(SEL_EF, keyId, 2), 0);
    BYTE buf[600] = {};
    // The file layout depends on key size: up to 1024 bits the modulus sits in record 1 after a
    // 4-byte header (1024 bits: bytes 4 to 131); above that it is read as a binary file after a
    // 9-byte header (2048 bits: 265 bytes read, bytes 9 to 264). The 600-byte buffer covers both.
    if (bits <= 1024) {
      DWORD n = sizeof buf;
      EXPECT_EQ(token->Card().cmdREAD_RECORD(1, buf, &n), 0);
      out.assign(buf + 4, buf + 4 + bits / 8);
    } else {
      DWORD n = 9 + bits / 8;
      EXPECT_EQ(token->Card().cmdREAD_BINARY(buf, &n), 0);
      out.assign(buf + 9, buf + 9 + bits / 8);
    }
    return out;
  }

  std::unique_ptr<VirtualCard> card;
  std::unique_ptr<CToken> token;
};

}  // namespace

TEST_P(TokenKeys, CardKeySignsAndDeciphersAsOpenSslExpects) {
  const DWORD bits = GetParam();
  const BYTE keyId[] = {0x4B, 0x01};
  BYTE algo = 0;
  // The algorithm byte the card reports differs between the two key sizes, as the next check
  // expects.
  ASSERT_EQ(token->GenerateKeyEx(keyId, bits, 3, {}, FALSE, &algo), 0);
  EXPECT_EQ(algo, bits > 1024 ? 0x10 : 0x12);
  Bytes e;
  ASSERT_EQ(token->ReadPublicExponent(keyId, e), 0);
  // Generated keys always carry the exponent 65537.
  EXPECT_EQ(e, (Bytes{0x01, 0x00, 0x01}));
  const Pkey pub = PublicKey(Modulus(keyId, bits), e);
  ASSERT_TRUE(pub);

  const Bytes digestInfo(35, 0x3C);
  Bytes sig;
  // Clearing the log first means the log's last entry is the final command this UseKey sent.
  card->ClearLog();
  ASSERT_EQ(token->UseKey(6, 1, CToken::KEY_PRIVATE, 3, keyId[1], bits / 8, digestInfo, sig), 0);
  EXPECT_TRUE(VerifyPkcs1(pub.get(), digestInfo, sig));
  const auto log = card->Log();
  ASSERT_FALSE(log.empty());
  if (bits == 1024) {
    // With this first use the engine sends a full block, so for 1024 bits Lc is 129: a leading 00
    // and the 128-byte block.
    EXPECT_EQ(log.back().command[4], 129) << "00 and the 128-byte block";
  }

  // The card's own padding: the command form follows from the key, not from
  // the engine's buffer (readers without extended lengths refuse the long
  // form), so a 1024-bit signature goes out short and a 2048-bit one long.
  card->ClearLog();
  Bytes cardSig;
  ASSERT_EQ(token->UseKey(2, 1, CToken::KEY_PRIVATE, 1, keyId[1], bits / 8, digestInfo, cardSig), 0);
  EXPECT_TRUE(VerifyPkcs1(pub.get(), digestInfo, cardSig));
  const auto pso = card->Log();
  ASSERT_FALSE(pso.empty());
  const auto& cds = pso.back().command;
  ASSERT_GE(cds.size(), 5u);
  // Bytes 1 to 3 are INS P1 P2, here PERFORM SECURITY OPERATION, compute digital signature (ISO
  // 7816-8).
  EXPECT_EQ((Bytes{cds[1], cds[2], cds[3]}), (Bytes{0x2A, 0x9E, 0x9A}));
  // Short form for 1024 bits: 4 header bytes plus Lc, 35 data bytes, 1 Le byte, 41 in all; in the
  // extended form the byte after the header is 00.
  if (bits == 1024)
    EXPECT_EQ(cds.size(), 5u + digestInfo.size() + 1) << "short form: Lc, data, Le";
  else
    EXPECT_EQ(cds[4], 0x00) << "extended form";

  const Bytes secret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Bytes plain;
  // OpenSSL encrypts the secret under the card's public key with PKCS#1 padding; the card's
  // private key must give back exactly the 16 bytes.
  ASSERT_EQ(token->UseKey(6, 2, CToken::KEY_PRIVATE, 3, keyId[1], bits / 8, EncryptPkcs1(pub.get(), secret), plain), 0);
  EXPECT_EQ(plain, secret);

  // A cryptogram that does not decipher to a type-2 block: the one padding error.
  Bytes junk(bits / 8, 0x01);
  // The junk is as long as the modulus, so only the padding check can reject it.
  EXPECT_EQ(token->UseKey(6, 2, CToken::KEY_PRIVATE, 3, keyId[1], bits / 8, junk, plain), CObjDefs::ERR_PADDING);
  // Anything but a private key or a known use.
  EXPECT_EQ(token->UseKey(6, 1, CToken::KEY_PUBLIC, 3, keyId[1], bits / 8, digestInfo, sig), CObjDefs::ERR_NOT_SUPPORTED);
  EXPECT_EQ(token->UseKey(9, 1, CToken::KEY_PRIVATE, 3, keyId[1], bits / 8, digestInfo, sig), CObjDefs::ERR_NOT_SUPPORTED);

  // The public-key EF exists now (the key folder is the current one).
  EXPECT_EQ(token->CreateKeyEx(keyId, nullptr, CToken::KEY_PUBLIC, bits, 3, FALSE), CObjDefs::ERR_FILE_EXISTS);
}

TEST_P(TokenKeys, SoftwareKeyIsLoadedAndSignsAsOpenSslExpects) {
  const DWORD bits = GetParam();
  auto cfg = vexa::kernel::Config();
  // Software generation is switched on only around GenerateKeyEx and switched off before the
  // ASSERT, so a failed generation cannot leave it set for later tests.
  cfg.softKeyGen = true;
  vexa::kernel::SetConfig(cfg);
  const BYTE keyId[] = {0x4B, 0x03};
  card->ClearLog();
  const long rc = token->GenerateKeyEx(keyId, bits, 3, {}, FALSE);
  cfg.softKeyGen = false;
  vexa::kernel::SetConfig(cfg);
  ASSERT_EQ(rc, 0);
  int generated = 0;
  for (const auto& x : card->Log())
    if (x.command.size() > 1 && x.command[1] == 0x46) ++generated;
  EXPECT_EQ(generated, 0) << "made in software, not on the card";
  Bytes e;
  ASSERT_EQ(token->ReadPublicExponent(keyId, e), 0);
  EXPECT_EQ(e, (Bytes{0x01, 0x00, 0x01}));
  const Pkey pub = PublicKey(Modulus(keyId, bits), e);
  const Bytes data(35, 0x5D);
  Bytes sig;
  ASSERT_EQ(token->UseKey(6, 1, CToken::KEY_PRIVATE, 3, keyId[1], bits / 8, data, sig), 0);
  EXPECT_TRUE(VerifyPkcs1(pub.get(), data, sig));
  const Bytes secret(24, 0x42);
  Bytes plain;
  ASSERT_EQ(token->UseKey(6, 2, CToken::KEY_PRIVATE, 3, keyId[1], bits / 8, EncryptPkcs1(pub.get(), secret), plain), 0);
  EXPECT_EQ(plain, secret);
}

// Each TokenKeys test runs twice, with 1024-bit and 2048-bit keys.
INSTANTIATE_TEST_SUITE_P(Bits, TokenKeys, ::testing::Values(1024u, 2048u));

// Same setup as TokenKeys, but its tests never call GetParam and use fixed 1024-bit keys.
class TokenKeyLoad : public TokenKeys {};

TEST_F(TokenKeyLoad, UpdateKeyLoadsAKeyThatSignsAsOpenSsl) {
  EVP_PKEY* raw = EVP_RSA_gen(1024);
  ASSERT_NE(raw, nullptr);
  const Pkey key(raw);
  const Bytes n = Param(key.get(), OSSL_PKEY_PARAM_RSA_N, 128), e = Param(key.get(), OSSL_PKEY_PARAM_RSA_E),
              d = Param(key.get(), OSSL_PKEY_PARAM_RSA_D);
  const BYTE keyId[] = {0x4B, 0x02};
  // The key folder and both key EFs must exist before UpdateKey can write n with d into the
  // private one and n with e into the public one.
  ASSERT_EQ(token->CreateRSADF(keyId, 1024, FALSE), 0);
  ASSERT_EQ(token->CreateKeyEx(keyId, nullptr, CToken::KEY_PRIVATE, 1024, 3, FALSE), 0);
  ASSERT_EQ(token->CreateKeyEx(keyId, nullptr, CToken::KEY_PUBLIC, 1024, 3, FALSE), 0);
  ASSERT_EQ(token->UpdateKey(keyId, n, d, CToken::KEY_PRIVATE), 0);
  ASSERT_EQ(token->UpdateKey(keyId, n, e, CToken::KEY_PUBLIC), 0);
  Bytes eBack;
  ASSERT_EQ(token->ReadPublicExponent(keyId, eBack), 0);
  EXPECT_EQ(eBack, e);
  EXPECT_EQ(Modulus(keyId, 1024), n);
  const Bytes data(36, 0x77);
  Bytes sig;
  ASSERT_EQ(token->UseKey(6, 1, CToken::KEY_PRIVATE, 3, keyId[1], 128, data, sig), 0);
  // PKCS#1 v1.5 signatures are deterministic, so the card's signature must equal OpenSSL's byte
  // for byte.
  EXPECT_EQ(sig, SignPkcs1(key.get(), data)) << "byte for byte as OpenSSL";

  // A private exponent shorter than the modulus is right-aligned.
  Bytes shortD(d.begin() + 1, d.end());
  // Dropping d's first byte keeps the same value only when that byte is zero, so the short form is
  // tried only then.
  if (d[0] == 0) {
    ASSERT_EQ(token->UpdateKey(keyId, n, shortD, CToken::KEY_PRIVATE), 0);
    ASSERT_EQ(token->UseKey(6, 1, CToken::KEY_PRIVATE, 3, keyId[1], 128, data, sig), 0);
    EXPECT_EQ(sig, SignPkcs1(key.get(), data));
  }
  // A key the card keeps as five CRT parts does not take modulus and exponent.
  const Bytes n256(256, 0xC1), d256(256, 0x11);
  // A 256-byte modulus means a 2048-bit key, which the card keeps in CRT parts, so
  // modulus-and-exponent loading is refused.
  EXPECT_EQ(token->UpdateKey(keyId, n256, d256, CToken::KEY_PRIVATE), CObjDefs::ERR_NOT_SUPPORTED);
  // A 129-byte exponent is longer than the 128-byte modulus and is rejected as a bad parameter.
  EXPECT_EQ(token->UpdateKey(keyId, n, Bytes(129, 1), CToken::KEY_PRIVATE), CObjDefs::ERR_INVALID_PARAMETER);
}

TEST_F(TokenKeyLoad, KeysOnCardsBeforeM410) {
  for (const char* version : {"M4.01", "M4.0"}) {
    // Each version gets a fresh image at the same path, so the earlier token and card are released
    // first, in TearDown's order; setup then repeats SetUp's steps.
    token.reset();
    card.reset();
    vexa::vcard::PersoOptions o;
    o.version = version;
    const std::string path = s_bed->Dir() + "/old.img";
    vexa::vcard::CreateCardImage(path, o);
    card = std::make_unique<VirtualCard>(*s_bed, reader, path);
    token = std::make_unique<CToken>(1, reader);
    ASSERT_EQ(token->OpenToken(), 0);
    ASSERT_EQ(token->SelectAID(kAid), 0);
    ASSERT_EQ(token->Verify(0x10, kPin), 0);
    const BYTE keyId[] = {0x4B, 0x05};
    ASSERT_EQ(token->GenerateKeyEx(keyId, 1024, 3, {}, FALSE), 0) << version;
    Bytes e;
    ASSERT_EQ(token->ReadPublicExponent(keyId, e), 0) << version;
    const Pkey pub = PublicKey(Modulus(keyId, 1024), e);
    const Bytes data(35, 0x21);
    Bytes sig;
    ASSERT_EQ(token->UseKey(6, 1, CToken::KEY_PRIVATE, 3, keyId[1], 128, data, sig), 0) << version;
    EXPECT_TRUE(VerifyPkcs1(pub.get(), data, sig)) << version;
  }
}

TEST_F(TokenKeyLoad, OlderGenerateMakesThePublicFileAgain) {
  const BYTE keyId[] = {0x4B, 0x04};
  ASSERT_EQ(token->CreateRSADF(keyId, 1024, FALSE), 0);
  ASSERT_EQ(token->CreateKeyEx(keyId, nullptr, CToken::KEY_PRIVATE, 1024, 3, FALSE), 0);
  // The older GenerateKey takes a key type; 0 is refused, and KEY_PRIVATE generates into the
  // existing private EF and writes the public file as well, which ReadPublicExponent then reads.
  EXPECT_EQ(token->GenerateKey(keyId, 0, 3, {}, FALSE), CObjDefs::ERR_KEY_TYPE);
  ASSERT_EQ(token->GenerateKey(keyId, CToken::KEY_PRIVATE, 3, {}, FALSE), 0);
  Bytes e;
  ASSERT_EQ(token->ReadPublicExponent(keyId, e), 0);
  const Pkey pub = PublicKey(Modulus(keyId, 1024), e);
  const Bytes data(20, 0x19);
  Bytes sig;
  ASSERT_EQ(token->UseKey(6, 1, CToken::KEY_PRIVATE, 1, keyId[1], 128, data, sig), 0);
  EXPECT_TRUE(VerifyPkcs1(pub.get(), data, sig));
  // Destroyed: the public file goes, the private key is overwritten and no longer signs.
  ASSERT_EQ(token->DestroyKey(keyId, CToken::KEY_PUBLIC, 0), 0);
  // The card's status word 6A 82 (file not found), negated.
  EXPECT_EQ(token->ReadPublicExponent(keyId, e), -0x6A82);
  ASSERT_EQ(token->DestroyKey(keyId, CToken::KEY_PRIVATE, 128), 0);
  Bytes after;
  const long rc = token->UseKey(6, 1, CToken::KEY_PRIVATE, 1, keyId[1], 128, data, after);
  // After the private key is overwritten, either UseKey fails or its signature no longer matches
  // the one from before; either outcome passes.
  EXPECT_TRUE(rc != 0 || after != sig);
}

namespace {
// 3DES-CBC with a zero IV and padding off, so the input must be a multiple of 8 bytes; the output
// is sized 8 bytes over the input for the final call, then cut to what was written.
Bytes Des3Cbc(const Bytes& key, const Bytes& in, bool enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const BYTE iv[8] = {};
  EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), iv, enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size() + 8);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}
}  // namespace

TEST_F(TokenKeyLoad, Des3KeyEnciphersAsOpenSslAndRespectsTheCallersCapacity) {
  Bytes key(24);
  // Key bytes 0x10, 0x17, 0x1E and so on, 7 apart, so the three DES keys differ.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(0x10 + i * 7);
  // EE EE shows that CreateDes3Key overwrote the identifier, whose first byte comes back 00.
  BYTE fid[2] = {0xEE, 0xEE};
  ASSERT_EQ(token->CreateDes3Key(key, fid), 0);
  EXPECT_EQ(fid[0], 0x00);
  EXPECT_EQ(token->Des3KeyCount(), 1u);
  const Bytes plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  BYTE out[64];
  std::fill(std::begin(out), std::end(out), 0xA5);
  DWORD len = 8;
  // 16 bytes of plaintext need 16 bytes of output; with room for 8 the call fails, reports 16 in
  // len and leaves the 0xA5 fill untouched.
  EXPECT_EQ(token->EncryptDes3(0x40, fid[1], plain, out, &len), CObjDefs::ERR_INVALID_PARAMETER);
  EXPECT_EQ(len, 16u) << "the length needed";
  EXPECT_EQ(out[0], 0xA5) << "nothing written";
  len = sizeof out;
  ASSERT_EQ(token->EncryptDes3(0x40, fid[1], plain, out, &len), 0);
  const Bytes crypt(out, out + len);
  // Equal to OpenSSL's zero-IV unpadded CBC, so the card uses the same mode.
  EXPECT_EQ(crypt, Des3Cbc(key, plain, true));
  len = sizeof out;
  ASSERT_EQ(token->DecryptDes3(0x40, fid[1], crypt, out, &len), 0);
  EXPECT_EQ(Bytes(out, out + len), plain);

  // A key of random bytes goes to the next free folder.
  BYTE fid2[2] = {};
  // An empty key asks for random key bytes, so the ciphertext must differ from the first key's.
  ASSERT_EQ(token->CreateDes3Key({}, fid2), 0);
  EXPECT_EQ(fid2[0], 0x00);
  EXPECT_NE(fid2[1], fid[1]);
  len = sizeof out;
  ASSERT_EQ(token->EncryptDes3(0x40, fid2[1], plain, out, &len), 0);
  EXPECT_NE(Bytes(out, out + len), crypt);
}
