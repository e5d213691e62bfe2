// CRSA key files: the three formats written and read back, read by openssl,
// files made by openssl read, and damaged files refused with a result code.
#include <gtest/gtest.h>

#include <memory>

#include "support.h"
#include "vexa/crypto/rsa.h"

using cryptotest::Bytes;
using cryptotest::CStr;
using cryptotest::Openssl;
using cryptotest::ReadFile;
using cryptotest::TempDir;
using cryptotest::ToHex;
using cryptotest::WriteFile;

namespace {

struct Parts {
  std::string n, e, d;
};

Parts PartsOf(CRSA& rsa) {
  Parts p;
  unsigned char *a = nullptr, *b = nullptr;
  unsigned long al = 0, bl = 0;
  if (rsa.SavePBK(&a, al, &b, bl) == RSA_OK) {
    p.n = ToHex(a, al);
    p.e = ToHex(b, bl);
  }
  delete[] a;
  delete[] b;
  a = b = nullptr;
  if (rsa.SavePVK(&a, al, &b, bl) == RSA_OK) {
    p.n = ToHex(a, al);
    p.d = ToHex(b, bl);
  }
  delete[] a;
  delete[] b;
  return p;
}

bool SignsLike(CRSA& signer, CRSA& verifier) {
  unsigned char digest[20] = {1, 2, 3, 4}, sig[256];
  long len = sizeof sig;
  return signer.Sign(digest, 20, sig, len, MD_TYPE_SHA1) == RSA_OK &&
         verifier.Verify(sig, len, digest, 20, MD_TYPE_SHA1) == RSA_OK;
}

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(key_.GenKeys(1024, 65537), RSA_OK); }
  std::string P(const std::string& n) { return dir_.Path(n); }
  TempDir dir_;
  CRSA key_;
};

TEST_F(KeyFile, EveryFormatReadsBackTheSameKey) {
  const Parts original = PartsOf(key_);
  for (long format : {KEY_FORMAT_DER, KEY_FORMAT_BASE64, KEY_FORMAT_ARMOURED, 7L}) {
    CStr pub(P("pub" + std::to_string(format))), pvk(P("pvk" + std::to_string(format)));
    ASSERT_EQ(key_.SavePBK(pub, format), RSA_OK) << format;
    ASSERT_EQ(key_.SavePVK(pvk, format), RSA_OK) << format;

    CRSA pubOnly;
    ASSERT_EQ(pubOnly.InitPBK(pub, format), RSA_OK) << format;
    EXPECT_EQ(PartsOf(pubOnly).n, original.n);
    EXPECT_EQ(PartsOf(pubOnly).e, original.e);
    EXPECT_FALSE(pubOnly.IsPvkKey());

    // A private-key file sets n and d only; the key still signs.
    CRSA pvkOnly;
    ASSERT_EQ(pvkOnly.InitPVK(pvk, format), RSA_OK) << format;
    EXPECT_TRUE(pvkOnly.IsPvkKey());
    EXPECT_FALSE(pvkOnly.IsPbkKey());
    EXPECT_EQ(PartsOf(pvkOnly).d, original.d);
    EXPECT_TRUE(SignsLike(pvkOnly, pubOnly)) << format;

    // Both halves into one object.
    ASSERT_EQ(pvkOnly.InitPBK(pub, format), RSA_OK);
    EXPECT_TRUE(pvkOnly.IsPbkKey());
  }
}

TEST_F(KeyFile, TextFormsAreExactlyAsOlderFilesLook) {
  CStr der(P("pub.der")), b64(P("pub.b64")), arm(P("pub.arm")), parm(P("pvk.arm"));
  ASSERT_EQ(key_.SavePBK(der, KEY_FORMAT_DER), RSA_OK);
  ASSERT_EQ(key_.SavePBK(b64, KEY_FORMAT_BASE64), RSA_OK);
  ASSERT_EQ(key_.SavePBK(arm, KEY_FORMAT_ARMOURED), RSA_OK);
  ASSERT_EQ(key_.SavePVK(parm, KEY_FORMAT_ARMOURED), RSA_OK);
  const std::string base64 = Openssl("base64 -A -in " + P("pub.der"));
  const Bytes b64File = ReadFile(P("pub.b64"));
  EXPECT_EQ(std::string(b64File.begin(), b64File.end()), base64);
  const Bytes armFile = ReadFile(P("pub.arm"));
  EXPECT_EQ(std::string(armFile.begin(), armFile.end()),
            "-----BEGIN RSA PUBLIC KEY -----\n\r" + base64 + "\n\r-----END RSA PUBLIC KEY -----");
  const Bytes pArm = ReadFile(P("pvk.arm"));
  const std::string p(pArm.begin(), pArm.end());
  EXPECT_EQ(p.rfind("-----BEGIN RSA PRIVATE KEY -----\n\r", 0), 0u);
  EXPECT_TRUE(p.ends_with("\n\r-----END RSA PRIVATE KEY -----"));
  // Line breaks and blanks inside the base64 are skipped when reading.
  std::string wrapped = base64;
  for (std::size_t i = 64; i < wrapped.size(); i += 66) wrapped.insert(i, "\r\n");
  WriteFile(P("wrapped"), "-----BEGIN RSA PUBLIC KEY -----\n\r" + wrapped + " \n\r-----END RSA PUBLIC KEY -----");
  CRSA r;
  EXPECT_EQ(r.InitPBK(CStr(P("wrapped")), KEY_FORMAT_ARMOURED), RSA_OK);
  EXPECT_EQ(PartsOf(r).n, PartsOf(key_).n);
}

TEST_F(KeyFile, OpensslReadsOurFilesAndWeReadItsFiles) {
  CStr pub(P("pub.der")), pvk(P("pvk.der"));
  ASSERT_EQ(key_.SavePBK(pub, KEY_FORMAT_DER), RSA_OK);
  ASSERT_EQ(key_.SavePVK(pvk, KEY_FORMAT_DER), RSA_OK);
  const std::string ourModulus = PartsOf(key_).n;
  std::string mod = Openssl("rsa -RSAPublicKey_in -inform DER -in " + P("pub.der") + " -noout -modulus");
  EXPECT_EQ(mod, "Modulus=" + [&] { std::string u; for (char c : ourModulus) u += static_cast<char>(std::toupper(c)); return u; }() + "\n");
  int status = -1;
  const std::string check = Openssl("rsa -inform DER -in " + P("pvk.der") + " -check -noout 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_NE(check.find("RSA key ok"), std::string::npos) << check;

  // Files openssl writes: PKCS#1 DER of both kinds.
  Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + P("o.pem") + " 2>/dev/null");
  Openssl("rsa -in " + P("o.pem") + " -traditional -outform DER -out " + P("o.pvk") + " 2>/dev/null");
  Openssl("rsa -in " + P("o.pem") + " -RSAPublicKey_out -outform DER -out " + P("o.pub") + " 2>/dev/null");
  CRSA theirs, theirsPub;
  ASSERT_EQ(theirs.InitPVK(CStr(P("o.pvk")), KEY_FORMAT_DER), RSA_OK);
  ASSERT_EQ(theirsPub.InitPBK(CStr(P("o.pub")), KEY_FORMAT_DER), RSA_OK);
  EXPECT_TRUE(SignsLike(theirs, theirsPub));
}

TEST_F(KeyFile, KeyWithoutCrtPartsIsWrittenAndReadBack) {
  unsigned char *n = nullptr, *d = nullptr, *n2 = nullptr, *e = nullptr;
  unsigned long nl = 0, dl = 0, nl2 = 0, el = 0;
  ASSERT_EQ(key_.SavePVK(&n, nl, &d, dl), RSA_OK);
  ASSERT_EQ(key_.SavePBK(&n2, nl2, &e, el), RSA_OK);
  std::unique_ptr<unsigned char[]> o1(n), o2(d), o3(n2), o4(e);
  CRSA bare;
  bare.InitKeys(n, static_cast<long>(nl), d, static_cast<long>(dl), e, static_cast<long>(el));
  CStr path(P("bare.pvk"));
  ASSERT_EQ(bare.SavePVK(path, KEY_FORMAT_DER), RSA_OK);
  CRSA back;
  ASSERT_EQ(back.InitPVK(path, KEY_FORMAT_DER), RSA_OK);
  EXPECT_EQ(PartsOf(back).d, PartsOf(key_).d);
  EXPECT_TRUE(SignsLike(back, key_));
}

TEST_F(KeyFile, PublicKeyOfAnotherModulusIsRefusedAndTheKeyKept) {
  CRSA other;
  ASSERT_EQ(other.GenKeys(1024, 65537), RSA_OK);
  CStr otherPub(P("other.pub")), otherPvk(P("other.pvk"));
  ASSERT_EQ(other.SavePBK(otherPub, KEY_FORMAT_ARMOURED), RSA_OK);
  ASSERT_EQ(other.SavePVK(otherPvk, KEY_FORMAT_DER), RSA_OK);
  const Parts before = PartsOf(key_);
  EXPECT_EQ(key_.InitPBK(otherPub, KEY_FORMAT_ARMOURED), RSA_ERR_KEY_PART);
  EXPECT_EQ(key_.InitPVK(otherPvk, KEY_FORMAT_DER), RSA_ERR_KEY_PART);
  const Parts after = PartsOf(key_);
  EXPECT_EQ(after.n, before.n);
  EXPECT_EQ(after.e, before.e);
  EXPECT_EQ(after.d, before.d);
  EXPECT_TRUE(SignsLike(key_, key_));
}

TEST_F(KeyFile, DamagedFilesGiveResultCodesNeverACrash) {
  CStr pub(P("pub")), pvk(P("pvk")), arm(P("arm"));
  ASSERT_EQ(key_.SavePBK(pub, KEY_FORMAT_DER), RSA_OK);
  ASSERT_EQ(key_.SavePVK(pvk, KEY_FORMAT_DER), RSA_OK);
  ASSERT_EQ(key_.SavePBK(arm, KEY_FORMAT_ARMOURED), RSA_OK);
  const Bytes pubDer = ReadFile(P("pub")), pvkDer = ReadFile(P("pvk"));
  const Bytes armText = ReadFile(P("arm"));
  const std::string armStr(armText.begin(), armText.end());

  struct Case {
    const char* what;
    Bytes content;
    long format;
    bool isPrivate;
    long expected;
  };
  const Case cases[] = {
      {"empty public", {}, KEY_FORMAT_DER, false, RSA_ERR_DER},
      {"public cut in half", Bytes(pubDer.begin(), pubDer.begin() + pubDer.size() / 2), KEY_FORMAT_DER, false, RSA_ERR_DER},
      {"public without last byte", Bytes(pubDer.begin(), pubDer.end() - 1), KEY_FORMAT_DER, false, RSA_ERR_DER},
      {"public with a trailing byte", [&] { Bytes b = pubDer; b.push_back(0); return b; }(), KEY_FORMAT_DER, false, RSA_ERR_DER},
      {"private cut", Bytes(pvkDer.begin(), pvkDer.begin() + 100), KEY_FORMAT_DER, true, RSA_ERR_DER},
      {"private read as public", pvkDer, KEY_FORMAT_DER, false, RSA_ERR_DER},
      {"public read as private", pubDer, KEY_FORMAT_DER, true, RSA_ERR_DER},
      {"only a sequence header", {0x30, 0x82, 0xFF, 0xFF}, KEY_FORMAT_DER, false, RSA_ERR_DER},
      {"bad base64", Bytes{'A', 'B', '*', 'D'}, KEY_FORMAT_BASE64, false, RSA_ERR_FILE},
      {"base64 of a cut key", [&] { std::string s = armStr.substr(33, 40); return Bytes(s.begin(), s.end()); }(), KEY_FORMAT_BASE64, false, RSA_ERR_DER},
      {"armour of the other kind", Bytes(armText.begin(), armText.end()), KEY_FORMAT_ARMOURED, true, RSA_ERR_ARMOUR},
      {"armour without last line", Bytes(armText.begin(), armText.end() - 10), KEY_FORMAT_ARMOURED, false, RSA_ERR_ARMOUR},
      {"armour lines only", [&] { std::string s = "-----BEGIN RSA PUBLIC KEY -----\n\r\n\r-----END RSA PUBLIC KEY -----"; return Bytes(s.begin(), s.end()); }(), KEY_FORMAT_ARMOURED, false, RSA_ERR_FILE},
  };
  for (const Case& c : cases) {
    WriteFile(P("bad"), c.content);
    CRSA r;
    CStr bad(P("bad"));
    const long got = c.isPrivate ? r.InitPVK(bad, c.format) : r.InitPBK(bad, c.format);
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_FALSE(r.IsPbkKey() || r.IsPvkKey()) << c.what;
  }
  // Every truncation of both files is refused.
  for (const Bytes* der : {&pubDer, &pvkDer}) {
    for (std::size_t n = 0; n < der->size(); n += 7) {
      WriteFile(P("cut"), Bytes(der->begin(), der->begin() + static_cast<std::ptrdiff_t>(n)));
      CRSA r;
      CStr cut(P("cut"));
      EXPECT_EQ(der == &pubDer ? r.InitPBK(cut, KEY_FORMAT_DER) : r.InitPVK(cut, KEY_FORMAT_DER), RSA_ERR_DER) << n;
    }
  }
  CRSA r;
  EXPECT_EQ(r.InitPBK(CStr(P("missing")), KEY_FORMAT_DER), RSA_ERR_FILE);
  EXPECT_EQ(r.InitPBK(CStr(dir_.dir()), KEY_FORMAT_DER), RSA_ERR_FILE);  // a folder
  EXPECT_EQ(key_.SavePBK(CStr(P("no/such/dir")), KEY_FORMAT_DER), RSA_ERR_FILE);
  EXPECT_EQ(r.SavePBK(CStr(P("x")), KEY_FORMAT_DER), RSA_ERR_KEY_PART);
  EXPECT_EQ(r.SavePVK(CStr(P("x")), KEY_FORMAT_DER), RSA_ERR_KEY_PART);
}

}  // namespace
