// The M4.10 command set against the virtual card through the real pcscd: files
// read and written in steps, chained VERIFY, key pairs generated on the card
// that sign and decipher (checked with OpenSSL against the public key read back
// from the card), extended commands, refusals without traffic, the version
// answer kept per connection, and logical channels.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>

#include "rsa_check.h"
#include "test_tavrix_bed.h"

using namespace vexa::card::test;

namespace {

using CardTavrixBedTest = BedTest;

const BYTE kUserPin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};

// Renders each captured command as spaced uppercase hex, one command per line. The ASSERTs stream
// it as their failure message, so a failed step shows the exact APDUs that were sent. b holds two
// hex digits, a space and the terminator.
std::string Dump(const std::vector<Bytes>& cmds) {
  std::string s;
  char b[4];
  for (const auto& c : cmds) {
    for (BYTE x : c) {
      snprintf(b, sizeof b, "%02X ", x);
      s += b;
    }
    s += "\n";
  }
  return s;
}

using rsa_check::PublicRaw;

// Logs in, creates a 250-byte transparent EF, fills it with a pattern and checks its size. It then
// reads the file back and expects the library to split the read into chunks of at most 0x70 bytes:
// 112 at offset 0, 112 at 0x70 and 26 at 0xE0, which makes 250.
TEST_F(CardTavrixBedTest, ReadBinaryOf250BytesInThreeSteps) {
  StartCard("M4.10");
  ASSERT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8), 0);
  const BYTE fid[] = {0x12, 0x34};
  ASSERT_EQ(m_card.Create_EF_410_BIN(250, fid, FILE_TRANSPARENT), 0) << Dump(Commands());
  ASSERT_EQ(m_card.cmdSELECT_FILE(SEL_EF, fid, 2), 0);
  Bytes data(250);
  // i * 3 + 1 wraps modulo 256 (for example, i = 100 gives 301, stored as 45). Neighbouring bytes
  // always differ, so a chunk read at the wrong offset shows up as a mismatch.
  for (int i = 0; i < 250; ++i) data[i] = static_cast<BYTE>(i * 3 + 1);
  ASSERT_EQ(m_card.cmdUPDATE_BINARY(data.data(), 250), 0) << Dump(Commands());
  DWORD size = 0;
  ASSERT_EQ(m_card.cmdGET_FILE_SIZE(SEL_EF, fid, 2, &size), 0);
  EXPECT_EQ(size, 250u);
  // Drains the command log so the expectation below sees only the READ BINARY commands.
  Commands();
  BYTE buf[250] = {};
  DWORD len = 250;
  ASSERT_EQ(m_card.cmdREAD_BINARY(buf, &len), 0) << Dump(Commands());
  EXPECT_EQ(Bytes(buf, buf + 250), data);
  EXPECT_EQ(Commands(), (std::vector<Bytes>{HexBytes("00 B0 00 00 70"), HexBytes("00 B0 00 70 70"),
                                            HexBytes("00 B0 00 E0 1A")}));
  // The same file read with the length-tolerant form.
  len = 250;
  // Only the returned length is checked here. With len at 250 and a nullptr third argument, the
  // whole file must still come back.
  ASSERT_EQ(m_card.ReadBinaryEx(buf, &len, nullptr), 0) << Dump(Commands());
  EXPECT_EQ(len, 250u);
}

// A 250-byte PIN is sent as 100 + 100 + 50 bytes (0x64, 0x64, 0x32). A 200-byte PIN is sent as 100
// + 100. Every part except the last has CLA 10, the ISO 7816 chaining bit, so the card joins the
// parts before checking. The two wrong PINs lower the remaining tries from 63C2 to 63C1, and the
// right 8-byte PIN still passes.
TEST_F(CardTavrixBedTest, ChainedVerifyOf250And200Bytes) {
  StartCard("M4.10");
  const Bytes longPin(250, '7');
  const LONG rc250 = m_card.cmdVERIFYex(0x10, longPin.data(), 250);
  auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 3u) << Dump(cmds);
  EXPECT_EQ(Bytes(cmds[0].begin(), cmds[0].begin() + 5), HexBytes("10 20 00 90 64"));
  EXPECT_EQ(Bytes(cmds[1].begin(), cmds[1].begin() + 5), HexBytes("10 20 00 90 64"));
  EXPECT_EQ(Bytes(cmds[2].begin(), cmds[2].begin() + 5), HexBytes("00 20 00 90 32"));
  EXPECT_EQ(rc250, 0x63C2);  // the card joined the parts into one (wrong) PIN
  const LONG rc200 = m_card.cmdVERIFYex(0x10, longPin.data(), 200);
  cmds = Commands();
  ASSERT_EQ(cmds.size(), 2u) << Dump(cmds);
  EXPECT_EQ(Bytes(cmds[0].begin(), cmds[0].begin() + 5), HexBytes("10 20 00 90 64"));
  EXPECT_EQ(Bytes(cmds[1].begin(), cmds[1].begin() + 5), HexBytes("00 20 00 90 64"));
  EXPECT_EQ(rc200, 0x63C1);
  EXPECT_EQ(m_card.cmdVERIFYex(0x10, kUserPin, 8), 0);
}

// The library rejects the two-byte public exponent with 6984 itself. The empty command log proves
// no APDU was sent.
TEST_F(CardTavrixBedTest, TwoByteExponentIsRefusedWithoutTraffic) {
  StartCard("M4.10");
  const BYTE fid[] = {0x00, 0x02};
  const BYTE e[] = {0x01, 0x01};
  EXPECT_EQ(m_card.cmdGENERATE_KEY_PAIR(fid, 0x02, e, 2), 0x6984);
  EXPECT_TRUE(Commands().empty());
}

// Creates a key DF 00 ref with a private key and its public-key EF, as the
// token engine does, generates the pair on the card and reads the public key
// back. keyLen in bytes: 128 (record EF) or 256 (CRT objects, 7F 49 template).
struct CardKey {
  // Modulus and public exponent exactly as the card returns them, later fed to OpenSSL to build
  // the public key.
  Bytes modulus, exponent;
};

class CardKeyTest : public BedTest {
 protected:
  // Because ASSERTs in a void helper only return from the helper, callers must check
  // HasFatalFailure afterwards. The DF is sized keyLen * 3 + 64: 448 bytes for 128, 832 for 256.
  // The public-key EF is sized keyLen * 2 + 40: 296 or 552 bytes.
  void Generate(BYTE ref, DWORD keyLen, CardKey* out) {
    const BYTE df[] = {0x00, ref};
    ASSERT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8), 0);
    ASSERT_EQ(m_card.Create_DF_410(static_cast<WORD>(keyLen * 3 + 64), df), 0) << Dump(Commands());
    const BSAC410 ac{{3, 3, 3, 3, 3, 3, 3, 3, 3}};
    // Keys above 128 bytes use Create_KpriRSA2 and a transparent EF. Shorter keys use Create_Kpri
    // and a record EF, which changes how the public key is read back below.
    if (keyLen > 128) {
      ASSERT_EQ(m_card.Create_KpriRSA2(ref, 0x10, keyLen, FALSE, &ac), 0) << Dump(Commands());
      ASSERT_EQ(m_card.Create_EF(static_cast<WORD>(keyLen * 2 + 40), df, FILE_TRANSPARENT,
                                 static_cast<const EFAC410*>(nullptr), nullptr),
                0)
          << Dump(Commands());
    } else {
      ASSERT_EQ(m_card.Create_Kpri(ref, 0x12, keyLen, FALSE, &ac, nullptr), 0) << Dump(Commands());
      ASSERT_EQ(m_card.Create_EF(static_cast<WORD>(keyLen * 2 + 40), df, FILE_RECORD,
                                 static_cast<const EFAC410*>(nullptr), nullptr),
                0)
          << Dump(Commands());
    }
    // The card generates the pair and writes the public key into the EF created above. That EF has
    // the same 00 ref identifier as the DF, which is why df is reused as the EF id in the SELECT.
    ASSERT_EQ(m_card.cmdGENERATE_KEY_PAIR(df, ref), 0) << Dump(Commands());
    ASSERT_EQ(m_card.cmdSELECT_FILE(SEL_EF, df, 2), 0) << Dump(Commands());
    if (keyLen > 128) {
      // 7F 49 82 01 09, 81 82 01 00 modulus, 82 03 exponent.
      BYTE buf[512];
      // 270 bytes in all: the 5-byte 7F 49 header, the 4-byte 81 tag and length, 256 modulus
      // bytes, then 82 03 and a 3-byte exponent. The template length 0x0109 = 265 covers
      // everything after the header.
      DWORD n = 5 + 4 + 256 + 5;
      ASSERT_EQ(m_card.cmdREAD_BINARY(buf, &n), 0) << Dump(Commands());
      ASSERT_EQ(Bytes(buf, buf + 9), HexBytes("7F 49 82 01 09 81 82 01 00"));
      out->modulus.assign(buf + 9, buf + 9 + 256);
      // The exponent tag sits at 9 + 256 = 265, its length byte at 266, and its value starts at
      // 267.
      ASSERT_EQ(buf[265], 0x82);
      out->exponent.assign(buf + 267, buf + 267 + buf[266]);
    } else {
      BYTE rec[255];
      DWORD n = sizeof rec;
      // Record 1 holds the modulus and record 2 the exponent, each after a 4-byte prefix that is
      // skipped. ASSERT_GT guarantees at least one value byte remains after the prefix.
      ASSERT_EQ(m_card.cmdREAD_RECORD(1, rec, &n), 0) << Dump(Commands());
      ASSERT_GT(n, 4u);
      out->modulus.assign(rec + 4, rec + n);
      n = sizeof rec;
      ASSERT_EQ(m_card.cmdREAD_RECORD(2, rec, &n), 0) << Dump(Commands());
      ASSERT_GT(n, 4u);
      out->exponent.assign(rec + 4, rec + n);
    }
    // Catches a read-back that came out shorter or longer than the key.
    ASSERT_EQ(out->modulus.size(), keyLen);
  }
};

// Runs once for a 1024-bit key under ref 02 and once for a 2048-bit key under ref 03. Distinct
// refs give each key its own DF.
TEST_F(CardKeyTest, GeneratedKeysSignAndDecipher) {
  StartCard("M4.10");
  ASSERT_EQ(SelectApp(), 0);
  for (DWORD keyLen : {128u, 256u}) {
    SCOPED_TRACE(keyLen);
    const BYTE ref = keyLen == 128 ? 0x02 : 0x03;
    ASSERT_EQ(SelectApp(), 0);
    CardKey key;
    Generate(ref, keyLen, &key);
    // A fatal failure inside Generate only ended Generate, so the test must stop here itself.
    if (HasFatalFailure()) return;
    const rsa_check::Pkey owned = rsa_check::PublicKey(key.modulus, key.exponent);
    EVP_PKEY* pub = owned.get();
    ASSERT_NE(pub, nullptr);

    // A SHA-1 DigestInfo signed with the card's padding.
    const Bytes digestInfo = HexBytes(
        "30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14 A9 99 3E 36 47 06 81 6A BA 3E 25 71 78 50"
        " C2 6C 9C D0 D8 9D");
    // Drains the log after the PIN so that, after both operations, cmds.back() is the decipher
    // command.
    ASSERT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8), 0);
    Commands();
    BYTE sig[256];
    DWORD n = keyLen;
    ASSERT_EQ(m_card.cmdPSO_CDS(0x01, ref, digestInfo.data(), 35, sig, &n), 0) << Dump(Commands());
    ASSERT_EQ(n, keyLen);
    // Applies the public key to the signature without unpadding. A correct card signature yields a
    // PKCS #1 type 1 block: 00 01, the padding, then the 35-byte DigestInfo at the end.
    const Bytes block = PublicRaw(pub, Bytes(sig, sig + n));
    ASSERT_EQ(block.size(), keyLen);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x01);
    EXPECT_EQ(Bytes(block.end() - 35, block.end()), digestInfo);

    // A PKCS #1 cryptogram deciphered raw: 00 || block through cmdPSO_DEC.
    const Bytes secret = HexBytes("11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00");
    // The card returns the whole padded block: 00 02, random padding, then the 16-byte secret in
    // the last bytes.
    const Bytes crypt = rsa_check::EncryptPkcs1(pub, secret);
    ASSERT_EQ(crypt.size(), keyLen);
    BYTE plain[512];
    WORD wn = sizeof plain;
    ASSERT_EQ(m_card.cmdPSO_DEC(0x01, ref, crypt.data(), keyLen, plain, &wn), 0)
        << Dump(Commands());
    ASSERT_EQ(wn, keyLen);
    EXPECT_EQ(plain[0], 0x00);
    EXPECT_EQ(plain[1], 0x02);
    EXPECT_EQ(Bytes(plain + wn - 16, plain + wn), secret);
    const auto cmds = Commands();
    // For 256 bytes, Lc is 00 01 01 (257 = the leading 00 plus 256 block bytes), and the last two
    // bytes 01 00 are the extended Le of 256. For 128 bytes, the short Lc 0x81 = 129 follows the
    // header.
    ASSERT_GE(cmds.size(), 3u);
    const Bytes& dec = cmds.back();
    if (keyLen == 256) {  // 257 bytes: an extended command
      EXPECT_EQ(Bytes(dec.begin(), dec.begin() + 8), HexBytes("00 2A 80 86 00 01 01 00"));
      EXPECT_EQ(Bytes(dec.end() - 2, dec.end()), HexBytes("01 00"));
    } else {
      EXPECT_EQ(Bytes(dec.begin(), dec.begin() + 6), HexBytes("00 2A 80 86 81 00"));
    }
  }
}

// A 1024-bit key made by OpenSSL, loaded into a private-key object with CHANGE
// KEY DATA (modulus as class 20, private exponent as class 21, each as
// length byte, 00, value), signs on the card.
TEST_F(CardKeyTest, LoadedKeySigns) {
  StartCard("M4.10");
  EVP_PKEY* pkey = nullptr;
  BIGNUM* n = nullptr;
  BIGNUM* d = nullptr;
  // Regenerates, up to 16 times, until the private exponent fills exactly 128 bytes. The value
  // field of block is fixed at 128 bytes, and BN_bn2bin writes only as many bytes as the number
  // has.
  for (int tries = 0; tries < 16; ++tries) {  // a private exponent of the modulus's length
    // Frees the previous try's objects. These OpenSSL free calls accept null, so the first pass is
    // harmless.
    EVP_PKEY_free(pkey);
    BN_free(n);
    BN_free(d);
    n = d = nullptr;
    pkey = EVP_RSA_gen(1024);
    ASSERT_NE(pkey, nullptr);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d);
    if (BN_num_bytes(d) == 128) break;
  }
  ASSERT_EQ(BN_num_bytes(d), 128);
  // Block layout is 130 bytes: length byte 129 (the 00 plus 128 value bytes), then 00, then the
  // 128-byte value.
  Bytes block(130);
  block[0] = 129;
  block[1] = 0x00;
  BN_bn2bin(n, block.data() + 2);

  const BYTE df[] = {0x00, 0x04};
  ASSERT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8), 0);
  ASSERT_EQ(m_card.Create_DF_410(128 * 3 + 64, df), 0) << Dump(Commands());
  const BSAC410 ac{{3, 3, 3, 3, 3, 3, 3, 3, 3}};
  ASSERT_EQ(m_card.Create_Kpri(0x04, 0x12, 128, FALSE, &ac, nullptr), 0) << Dump(Commands());
  Commands();
  ASSERT_EQ(m_card.cmdCHANGE_KEY_DATA(0x04, OBJ_PRIVATE, block.data(), 130, 0x01, 0x80), 0)
      << Dump(Commands());
  // Reuses the same block. Only the 128 value bytes are overwritten with d, so the 81 00 prefix
  // stays.
  BN_bn2bin(d, block.data() + 2);
  ASSERT_EQ(m_card.cmdCHANGE_KEY_DATA(0x04, OBJ_SECOND, block.data(), 130, 0x01, 0x80), 0)
      << Dump(Commands());
  const auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 2u);
  // Both commands have CLA 90, INS 24 and P2 84, with P1 20 for the modulus and 21 for the private
  // exponent. Lc 0x82 = 130 is followed by the block's own 81 00 prefix.
  EXPECT_EQ(Bytes(cmds[0].begin(), cmds[0].begin() + 7), HexBytes("90 24 20 84 82 81 00"));
  EXPECT_EQ(Bytes(cmds[1].begin(), cmds[1].begin() + 7), HexBytes("90 24 21 84 82 81 00"));

  const Bytes digestInfo = HexBytes(
      "30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14 A9 99 3E 36 47 06 81 6A BA 3E 25 71 78 50"
      " C2 6C 9C D0 D8 9D");
  BYTE sig[128];
  DWORD sn = sizeof sig;
  ASSERT_EQ(m_card.cmdPSO_CDS(0x01, 0x04, digestInfo.data(), 35, sig, &sn), 0) << Dump(Commands());
  ASSERT_EQ(sn, 128u);
  // OpenSSL checks the card's signature against the generated key's public half with PKCS #1 v1.5
  // padding. A return of 1 means it matches the DigestInfo.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EXPECT_EQ(EVP_PKEY_verify(ctx, sig, sn, digestInfo.data(), digestInfo.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  BN_free(n);
  // d is cleared before it is freed.
  BN_clear_free(d);
}

// A 2048-bit key made by OpenSSL, loaded as its five CRT components
// (p, q, dP, dQ, qInv) with Create_KpriRSA2Full, signs on the card.
TEST_F(CardKeyTest, FullCrtKeySigns) {
  StartCard("M4.10");
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  ASSERT_NE(pkey, nullptr);
  const char* names[5] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                          OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                          OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  std::vector<Bytes> comp(5);
  for (int i = 0; i < 5; ++i) {
    BIGNUM* bn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, names[i], &bn), 1);
    // Each component gets its own byte length, without leading zeros, so the five lengths can
    // differ. The checks below follow the actual lengths.
    comp[i].resize(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, comp[i].data());
    BN_clear_free(bn);
  }
  const BYTE df[] = {0x00, 0x05};
  ASSERT_EQ(m_card.cmdVERIFY(0x10, kUserPin, 8), 0);
  ASSERT_EQ(m_card.Create_DF_410(256 * 3 + 64, df), 0) << Dump(Commands());
  const BSAC410 ac{{3, 3, 3, 3, 3, 3, 3, 3, 3}};
  Commands();
  ASSERT_EQ(m_card.Create_KpriRSA2Full(0x05, 0x10, 256, comp[0].data(), DWORD(comp[0].size()),
                                       comp[1].data(), DWORD(comp[1].size()), comp[2].data(),
                                       DWORD(comp[2].size()), comp[3].data(),
                                       DWORD(comp[3].size()), comp[4].data(),
                                       DWORD(comp[4].size()), FALSE, &ac),
            0)
      << Dump(Commands());
  const auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 6u);  // life cycle, five components
  for (int i = 0; i < 5; ++i) {
    // Byte 4, the short Lc, is always the component's length plus 45, and byte 7 counts up from
    // 0x20 in the order p, q, dP, dQ, qInv.
    EXPECT_EQ(cmds[1 + i][4], comp[i].size() + 45);
    EXPECT_EQ(cmds[1 + i][7], 0x20 + i);
  }
  const Bytes digestInfo = HexBytes(
      "30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14 A9 99 3E 36 47 06 81 6A BA 3E 25 71 78 50"
      " C2 6C 9C D0 D8 9D");
  BYTE sig[256];
  DWORD sn = sizeof sig;
  ASSERT_EQ(m_card.cmdPSO_CDS(0x01, 0x05, digestInfo.data(), 35, sig, &sn), 0) << Dump(Commands());
  ASSERT_EQ(sn, 256u);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EXPECT_EQ(EVP_PKEY_verify(ctx, sig, sn, digestInfo.data(), digestInfo.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
}

// Three version queries send GET DATA 00 CA 01 82 02 only once, so the answer is reused within the
// connection. The UID comes from the virtual card's data.
TEST_F(CardTavrixBedTest, VersionIsReadOncePerConnection) {
  StartCard("M4.10");
  EXPECT_EQ(m_card.IsM4(), 0);
  EXPECT_EQ(m_card.IsM410(), 1);
  EXPECT_EQ(m_card.IsM420(), 0);
  const auto cmds = Commands();
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), HexBytes("00 CA 01 82 02")), 1) << Dump(cmds);
  BYTE uid[7];
  DWORD n = 7;
  ASSERT_EQ(m_card.GetUID(uid, &n), 0);
  EXPECT_EQ(Bytes(uid, uid + 7), HexBytes("05 11 22 33 44 55 66"));
}

// MANAGE CHANNEL open is 00 70 00 00, and the card returns channel 1 to 3. While the channel is in
// use, the library puts its number into CLA, as the SELECT shows. The close, 70 80 ch, goes out on
// that channel, and afterwards Get_ChannelUsed reports 0 again.
TEST_F(CardTavrixBedTest, LogicalChannelCarriesCommandsUntilClosed) {
  StartCard("M4.10");
  BYTE ch = 0;
  ASSERT_EQ(m_card.OpenChannel(&ch), 0) << Dump(Commands());
  EXPECT_GE(ch, 1);
  EXPECT_LE(ch, 3);
  BYTE used = 0;
  m_card.Get_ChannelUsed(&used);
  EXPECT_EQ(used, ch);
  const BYTE mf[] = {0x3F, 0x00};
  ASSERT_EQ(m_card.cmdSELECT_FILE(SEL_PATH_MF, mf, 2), 0);
  ASSERT_EQ(m_card.CloseChannel(ch), 0) << Dump(Commands());
  m_card.Get_ChannelUsed(&used);
  EXPECT_EQ(used, 0);
  const auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0], HexBytes("00 70 00 00"));
  EXPECT_EQ(cmds[1], (Bytes{ch, 0xA4, 0x08, 0x00}));
  EXPECT_EQ(cmds[2], (Bytes{ch, 0x70, 0x80, ch}));
}

}  // namespace
