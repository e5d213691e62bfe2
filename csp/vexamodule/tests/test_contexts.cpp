// The provider's entry points without a card: the container name forms, the
// text form of container labels, unknown handles, verify-only contexts (hashes
// through the software provider, checked against OpenSSL), the provider
// parameters and the buffer lengths they honour.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "containers.h"
#include "provider_state.h"
#include "temp_dir.h"
#include "vexa/vexamodule/entry_points.h"

namespace {

using vexa::csp::ContainerName;
using vexa::csp::ParseContainerName;

TEST(ContainerNames, FormsAndLimits) {
  struct Case {
    std::string name;
    DWORD rc;
    bool hasReader;
    std::string reader, container;
  };
  // Each limit is exceeded by one here, while the cases of exactly the maximum length must still
  // be accepted.
  const std::string longReader(vexa::csp::kMaxReaderName + 1, 'r');
  const std::string longName(vexa::csp::kMaxContainerName + 1, 'c');
  // In these literals, "\\\\.\\" is the prefix. The reader runs to the next backslash and the
  // container is all that follows, further backslashes included. Without a backslash after the
  // prefix, the whole string is a plain container name. An empty reader is refused.
  const std::vector<Case> cases = {
      {"\\\\.\\Reader A 00 00\\", 0, true, "Reader A 00 00", ""},
      {"\\\\.\\Reader A 00 00\\My key", 0, true, "Reader A 00 00", "My key"},
      {"\\\\.\\Reader\\with\\backslash", 0, true, "Reader", "with\\backslash"},
      {"My key", 0, false, "", "My key"},
      {"\\\\.\\NoBackslashAfter", 0, false, "", "\\\\.\\NoBackslashAfter"},
      {"\\\\.\\\\container", NTE_BAD_KEYSET_PARAM, true, "", "container"},
      {"\\\\.\\" + longReader + "\\c", NTE_BAD_KEYSET_PARAM, true, longReader, "c"},
      {"\\\\.\\" + std::string(vexa::csp::kMaxReaderName, 'r') + "\\c", 0, true,
       std::string(vexa::csp::kMaxReaderName, 'r'), "c"},
      {longName, NTE_BAD_KEYSET_PARAM, false, "", longName},
      {std::string(vexa::csp::kMaxContainerName, 'c'), 0, false, "", std::string(vexa::csp::kMaxContainerName, 'c')},
      {"\\\\.\\R\\" + longName, NTE_BAD_KEYSET_PARAM, true, "R", longName},
  };
  for (const Case& c : cases) {
    ContainerName out;
    // The name is cut to 40 characters so that the long cases keep the failure message short.
    EXPECT_EQ(ParseContainerName(c.name, out), c.rc) << c.name.substr(0, 40);
    // When parsing is refused, the fields of the output are not checked.
    if (c.rc != 0) continue;
    EXPECT_EQ(out.hasReader, c.hasReader) << c.name;
    EXPECT_EQ(out.reader, c.reader) << c.name;
    EXPECT_EQ(out.container, c.container) << c.name;
  }
}

TEST(ContainerNames, LabelsThatAreNotTextComeBackAsHex) {
  // As these cases show, bytes from space to '~' are kept as text. One byte outside that range,
  // such as 0x01, 0xAB or 0x7F, turns the whole label into uppercase hex with two digits per byte.
  // For example, {0x01, 0xAB, 'A'} gives "01AB41".
  EXPECT_EQ(vexa::csp::ContainerText({'A', 'b', ' ', '~'}), "Ab ~");
  EXPECT_EQ(vexa::csp::ContainerText({0x01, 0xAB, 'A'}), "01AB41");
  EXPECT_EQ(vexa::csp::ContainerText({'x', 0x7F}), "787F");
  EXPECT_EQ(vexa::csp::ContainerText({}), "");
}

// The hex form enumeration gives a label that is not text leads back to that
// label; every other name stands for itself.
TEST(ContainerNames, HexFormsLeadBackToTheirLabels) {
  using Label = std::vector<BYTE>;
  struct Case {
    std::string text;
    std::optional<Label> label;
  };
  // A label comes back only for even-length uppercase hex whose bytes are not all text. "414243"
  // decodes to "ABC", which is text, so that name stands for itself.
  const Case cases[] = {
      {"42696E01E9", Label{'B', 'i', 'n', 0x01, 0xE9}},
      {"00", Label{0x00}},
      {"7F", Label{0x7F}},
      {"41004200", Label{'A', 0x00, 'B', 0x00}},
      // The hex digits of a label that is text are no name of it.
      {"414243", std::nullopt},
      {"20", std::nullopt},
      // Not the form enumeration gives: lowercase, odd length, not hex, empty.
      {"42696e01e9", std::nullopt},
      {"7F0", std::nullopt},
      {"7G", std::nullopt},
      {"My key", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vexa::csp::LabelOfContainerText(c.text), c.label) << c.text;
    if (c.label) {
      // Each hex form must come back from ContainerText unchanged, which shows that the two
      // directions agree.
      EXPECT_EQ(vexa::csp::ContainerText(*c.label), c.text) << "no round trip for " << c.text;
    }
  }
}

class VerifyContext : public ::testing::Test {
 protected:
  void SetUp() override {
    // CRYPT_VERIFYCONTEXT with no container name opens a context without a card. The error is
    // printed in hex when acquiring fails.
    ASSERT_TRUE(VexaCPAcquireContext(&m_h, nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT, nullptr))
        << std::hex << GetLastError();
    ASSERT_NE(m_h, 0u);
  }
  void TearDown() override {
    // m_h stays 0 when SetUp failed, so nothing is released then.
    if (m_h != 0) {
      EXPECT_TRUE(VexaCPReleaseContext(m_h, 0));
    }
  }
  HCRYPTPROV m_h = 0;
};

TEST_F(VerifyContext, HashesThroughTheSoftwareProviderAsOpenSslDoes) {
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(VexaCPCreateHash(m_h, CALG_SHA_256, 0, 0, &hash));
  const std::string data = "the provider hashes this";
  ASSERT_TRUE(VexaCPHashData(m_h, hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
  BYTE value[64] = {};
  DWORD len = sizeof value;
  // The 64-byte buffer is larger than a SHA-256 value. The provider must shrink len to the real
  // length, n, which is 32.
  ASSERT_TRUE(VexaCPGetHashParam(m_h, hash, HP_HASHVAL, value, &len, 0));
  unsigned char expect[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(data.data(), data.size(), expect, &n, EVP_sha256(), nullptr), 1);
  ASSERT_EQ(len, n);
  EXPECT_EQ(std::memcmp(value, expect, n), 0);
  EXPECT_TRUE(VexaCPDestroyHash(m_h, hash));
}

TEST_F(VerifyContext, ProviderParameters) {
  struct Case {
    DWORD param;
    std::vector<BYTE> expect;
  };
  // Builds the DWORD in host byte order, which is what the provider is expected to copy out.
  auto dw = [](DWORD v) {
    std::vector<BYTE> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  };
  // PP_NAME includes its terminating NUL. The two container parameters are a single NUL, an empty
  // name, because a verify-only context has no container.
  const std::vector<Case> cases = {
      {PP_NAME, {'V', 'E', 'X', 'A', '_', 'C', 'S', 'P', 0}},
      {PP_VERSION, dw(0x200)},
      {PP_IMPTYPE, dw(CRYPT_IMPL_MIXED | CRYPT_IMPL_REMOVABLE)},
      {PP_PROVTYPE, dw(PROV_RSA_FULL)},
      {PP_KEYSPEC, dw(AT_KEYEXCHANGE | AT_SIGNATURE)},
      {PP_SIG_KEYSIZE_INC, dw(0)},
      {PP_KEYX_KEYSIZE_INC, dw(0)},
      {PP_CONTAINER, {0}},
      {PP_UNIQUE_CONTAINER, {0}},
  };
  for (const Case& c : cases) {
    DWORD len = 0;
    // Passing a null buffer asks only for the length.
    ASSERT_TRUE(VexaCPGetProvParam(m_h, c.param, nullptr, &len, 0)) << c.param;
    EXPECT_EQ(len, c.expect.size()) << c.param;
    // One byte short: the length needed, nothing written.
    if (len > 0) {
      // The buffer has four guard bytes beyond the stated short length, all 0xEE. For PP_NAME that
      // means a length of 9, shortLen 8 and 12 bytes that must all stay 0xEE.
      std::vector<BYTE> shortBuf(len - 1 + 4, 0xEE);
      DWORD shortLen = len - 1;
      EXPECT_FALSE(VexaCPGetProvParam(m_h, c.param, shortBuf.data(), &shortLen, 0)) << c.param;
      EXPECT_EQ(GetLastError(), ERROR_MORE_DATA) << c.param;
      EXPECT_EQ(shortLen, len) << c.param;
      EXPECT_EQ(shortBuf, std::vector<BYTE>(len - 1 + 4, 0xEE)) << c.param;
    }
    // Eight spare bytes check that bufLen is cut down to the real size.
    std::vector<BYTE> buf(len + 8, 0xEE);
    DWORD bufLen = static_cast<DWORD>(buf.size());
    ASSERT_TRUE(VexaCPGetProvParam(m_h, c.param, buf.data(), &bufLen, 0)) << c.param;
    ASSERT_EQ(bufLen, c.expect.size()) << c.param;
    EXPECT_EQ(std::vector<BYTE>(buf.begin(), buf.begin() + bufLen), c.expect) << c.param;
  }
  DWORD len = 64;
  BYTE buf[64];
  // A parameter number the provider does not know is refused with NTE_BAD_TYPE.
  EXPECT_FALSE(VexaCPGetProvParam(m_h, 0x7777, buf, &len, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
  // With flags 0 the query succeeds even with a null buffer. The same query with flags 1 is
  // refused with NTE_BAD_FLAGS.
  EXPECT_TRUE(VexaCPGetProvParam(m_h, PP_USE_HARDWARE_RNG, nullptr, &len, 0));
  EXPECT_FALSE(VexaCPGetProvParam(m_h, PP_USE_HARDWARE_RNG, nullptr, &len, 1));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
}

TEST_F(VerifyContext, AlgorithmListComesFromTheSoftwareProviderWithCardKeyLengths) {
  bool sawSign = false;
  DWORD flags = CRYPT_FIRST;
  // The first call uses CRYPT_FIRST and the later ones CRYPT_NEXT. The bound of 100 ends the loop
  // even if the list never reports its end.
  for (int i = 0; i < 100; ++i, flags = CRYPT_NEXT) {
    PROV_ENUMALGS_EX e{};
    DWORD len = sizeof e;
    if (!VexaCPGetProvParam(m_h, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&e), &len, flags)) {
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
      break;
    }
    // szName need not be NUL-terminated inside its array, so strnlen keeps the read within it.
    const std::string name(e.szName, strnlen(e.szName, sizeof e.szName));
    if (name == "RSA_SIGN" || name == "RSA_KEYX") {
      sawSign = sawSign || name == "RSA_SIGN";
      EXPECT_EQ(e.dwDefaultLen, 1024u) << name;
      EXPECT_EQ(e.dwMinLen, 512u) << name;
      EXPECT_EQ(e.dwMaxLen, 2048u) << name;
    }
  }
  // This fails if no RSA_SIGN entry was listed at all, even when every entry that was seen passed.
  EXPECT_TRUE(sawSign);
}

TEST_F(VerifyContext, NoCardWritesAndNoEnumeration) {
  const char pin[] = "12345678";
  // A verify-only context refuses each card operation with a different code: NTE_BAD_UID for the
  // PIN, an empty enumeration ending with ERROR_NO_MORE_ITEMS, and NTE_PERM for key generation.
  EXPECT_FALSE(VexaCPSetProvParam(m_h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  char name[64];
  DWORD len = sizeof name;
  EXPECT_FALSE(VexaCPGetProvParam(m_h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, CRYPT_FIRST));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  HCRYPTKEY key = 0;
  EXPECT_FALSE(VexaCPGenKey(m_h, AT_SIGNATURE, 0, &key));
  EXPECT_EQ(GetLastError(), NTE_PERM);
}

TEST(Contexts, FlagsRefusedBeforeAnythingIsOpened) {
  struct Case {
    const char* name;
    DWORD flags;
    DWORD error;
  };
  // The refused cases are a container name or a reader with a verify-only context, an unknown flag
  // bit (0x100), new and delete together, and delete on a verify-only context.
  const Case cases[] = {
      {"container", CRYPT_VERIFYCONTEXT, NTE_BAD_FLAGS},
      {"\\\\.\\Reader\\", CRYPT_VERIFYCONTEXT | CRYPT_SILENT, NTE_BAD_FLAGS},
      {nullptr, CRYPT_VERIFYCONTEXT | 0x100u, NTE_BAD_FLAGS},
      {"c", CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, NTE_BAD_FLAGS},
      // A verify-only context has no container to delete.
      {nullptr, CRYPT_VERIFYCONTEXT | CRYPT_DELETEKEYSET, NTE_BAD_FLAGS},
      {nullptr, CRYPT_VERIFYCONTEXT | CRYPT_DELETEKEYSET | CRYPT_SILENT, NTE_BAD_FLAGS},
      {"", CRYPT_VERIFYCONTEXT | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET, NTE_BAD_FLAGS},
  };
  for (const Case& c : cases) {
    HCRYPTPROV h = 0x1234;
    EXPECT_FALSE(VexaCPAcquireContext(&h, c.name, c.flags, nullptr)) << c.flags;
    EXPECT_EQ(GetLastError(), c.error) << c.flags;
  }
  // A null handle pointer is refused. The error code is not checked here.
  EXPECT_FALSE(VexaCPAcquireContext(nullptr, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
}

TEST(Contexts, UnknownHandlesAreRefusedByEveryEntryPoint) {
  // This value was never returned by an acquire. The other handles passed (1, 0x55, 0x66) and the
  // odd arguments do not matter: NTE_BAD_UID must come back before any of them is looked at.
  const HCRYPTPROV bad = 0x7FFF1234;
  BYTE buf[16];
  DWORD len = sizeof buf;
  HCRYPTKEY key = 0;
  HCRYPTHASH hash = 0;
  const std::vector<std::pair<const char*, std::function<BOOL()>>> calls = {
      {"ReleaseContext", [&] { return VexaCPReleaseContext(bad, 0); }},
      {"GenKey", [&] { return VexaCPGenKey(bad, AT_SIGNATURE, 0, &key); }},
      {"DeriveKey", [&] { return VexaCPDeriveKey(bad, CALG_3DES, 0x55, 0, &key); }},
      {"DestroyKey", [&] { return VexaCPDestroyKey(bad, 1); }},
      {"SetKeyParam", [&] { return VexaCPSetKeyParam(bad, 1, KP_ALGID, buf, 0); }},
      {"GetKeyParam", [&] { return VexaCPGetKeyParam(bad, 1, KP_ALGID, buf, &len, 0); }},
      {"ExportKey", [&] { return VexaCPExportKey(bad, 1, 0, PUBLICKEYBLOB, 0, buf, &len); }},
      {"ImportKey", [&] { return VexaCPImportKey(bad, buf, sizeof buf, 0, 0, &key); }},
      {"Encrypt", [&] { return VexaCPEncrypt(bad, 1, 0, TRUE, 0, buf, &len, sizeof buf); }},
      {"Decrypt", [&] { return VexaCPDecrypt(bad, 1, 0, TRUE, 0, buf, &len); }},
      {"CreateHash", [&] { return VexaCPCreateHash(bad, CALG_SHA1, 0, 0, &hash); }},
      {"HashData", [&] { return VexaCPHashData(bad, 0x55, buf, sizeof buf, 0); }},
      {"HashSessionKey", [&] { return VexaCPHashSessionKey(bad, 0x55, 0x66, 0); }},
      {"DestroyHash", [&] { return VexaCPDestroyHash(bad, 0x55); }},
      {"SignHash", [&] { return VexaCPSignHash(bad, 0x55, AT_SIGNATURE, nullptr, 0, buf, &len); }},
      {"VerifySignature", [&] { return VexaCPVerifySignature(bad, 0x55, buf, sizeof buf, 1, nullptr, 0); }},
      {"GenRandom", [&] { return VexaCPGenRandom(bad, sizeof buf, buf); }},
      {"GetUserKey", [&] { return VexaCPGetUserKey(bad, AT_SIGNATURE, &key); }},
      {"SetProvParam", [&] { return VexaCPSetProvParam(bad, PP_SIGNATURE_PIN, nullptr, 0); }},
      {"GetProvParam", [&] { return VexaCPGetProvParam(bad, PP_NAME, buf, &len, 0); }},
      {"SetHashParam", [&] { return VexaCPSetHashParam(bad, 0x55, HP_HASHVAL, buf, 0); }},
      {"GetHashParam", [&] { return VexaCPGetHashParam(bad, 0x55, HP_HASHVAL, buf, &len, 0); }},
      {"DuplicateKey", [&] { return VexaCPDuplicateKey(bad, 1, nullptr, 0, &key); }},
  };
  for (const auto& [name, call] : calls) {
    // The last error is cleared so that an NTE_BAD_UID left by the previous call cannot make the
    // check pass.
    SetLastError(0);
    EXPECT_FALSE(call()) << name;
    EXPECT_EQ(GetLastError(), NTE_BAD_UID) << name;
  }
}

TEST(Contexts, ReleasedOnceOnlyAndDuplicateKeyIsNoSuccess) {
  HCRYPTPROV h = 0;
  ASSERT_TRUE(VexaCPAcquireContext(&h, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
  HCRYPTKEY dup = 0;
  // Duplicating a key returns E_NOTIMPL, while destroying key handle 1 on the same context is
  // expected to succeed.
  EXPECT_FALSE(VexaCPDuplicateKey(h, 1, nullptr, 0, &dup));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_NOTIMPL));
  EXPECT_TRUE(VexaCPDestroyKey(h, 1));
  EXPECT_TRUE(VexaCPReleaseContext(h, 0));
  // After the first release the handle is unknown, so a second release gets NTE_BAD_UID like any
  // other unknown handle.
  EXPECT_FALSE(VexaCPReleaseContext(h, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

}  // namespace
