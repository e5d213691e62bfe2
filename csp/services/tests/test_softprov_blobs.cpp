// The software provider's readers of caller and file bytes: RSA key blobs,
// SIMPLEBLOB frames and container files refuse every malformed or truncated
// input with a clear code and never read past it; container names never reach
// a path as text.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "capi_error.h"
#include "handles.h"
#include "softprov/softprov.h"
#include "rsa_check.h"
#include "softprov/key_store.h"
#include "softprov/rsa_blob.h"
#include "temp_dir.h"

namespace {

using vexa::SecureBytes;
using vexa::capi::CapiError;
using namespace vexa::capi::soft;
using Bytes = std::vector<BYTE>;

// The error a call fails with, 0 when it succeeds.
template <class F>
DWORD ErrorOf(F&& f) {
  // Only a CapiError is turned into its code. Any other exception leaves the call and fails the
  // test, and a call that returns normally maps to 0.
  try {
    f();
    return 0;
  } catch (const CapiError& e) {
    return e.code();
  }
}

Bytes PrivateBlob() {
  // The key is generated once and cached in a function-local static, so every test and every case
  // below works on the same 512-bit private blob. Callers get their own copy, which they may
  // alter.
  static const Bytes blob = [] {
    const RsaKey key = GenerateRsa(CALG_RSA_SIGN, 512);
    const SecureBytes b = PrivateKeyBlob(key);
    return Bytes(b.begin(), b.end());
  }();
  return blob;
}

Bytes PublicBlob() {
  // The public blob is made by parsing the cached private blob, so both carry one modulus and
  // exponent.
  const RsaKey key = ParseRsaBlob(PrivateBlob());
  return PublicKeyBlob(key);
}

TEST(SoftProviderBlobs, AValidBlobReadsBackAsTheSameKey) {
  const RsaKey key = ParseRsaBlob(PrivateBlob());
  EXPECT_TRUE(key.hasPrivate);
  EXPECT_EQ(key.alg, CALG_RSA_SIGN);
  EXPECT_EQ(RsaBits(key), 512u);
  // Writing the parsed key back must give the identical bytes, which shows no field is dropped or
  // reordered on the way in.
  const SecureBytes again = PrivateKeyBlob(key);
  EXPECT_EQ(Bytes(again.begin(), again.end()), PrivateBlob());
  const RsaKey pub = ParseRsaBlob(PublicBlob());
  EXPECT_FALSE(pub.hasPrivate);
  // A key without its private parts cannot give a private blob and fails with NTE_BAD_KEY_STATE.
  EXPECT_EQ(ErrorOf([&] { PrivateKeyBlob(pub); }), NTE_BAD_KEY_STATE);
}

TEST(SoftProviderBlobs, EveryTruncationIsRefused) {
  for (const Bytes& whole : {PrivateBlob(), PublicBlob()}) {
    // Every prefix is tried for both the private and the public blob, from 0 bytes up to one byte
    // short of the whole. Each must give exactly NTE_BAD_DATA, never another code or success.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      // A copy of exactly n bytes, so that the sanitizers see any read past it.
      const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      const DWORD e = ErrorOf([&] { ParseRsaBlob(part); });
      EXPECT_TRUE(e == NTE_BAD_DATA) << n << " bytes: " << std::hex << e;
    }
  }
}

TEST(SoftProviderBlobs, MalformedFieldsAreRefusedWithTheirCode) {
  // The helper copies the cached private blob and overwrites bytes starting at offset at. The
  // offsets below follow the blob layout: type at 0, version at 1, algorithm at 4, magic at 8, bit
  // length at 12, public exponent at 16, modulus from 20.
  auto with = [](std::size_t at, std::vector<BYTE> bytes) {
    Bytes b = PrivateBlob();
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  // k is the modulus length in bytes for the 512-bit key, 64. The first prime follows the modulus
  // at 20 + 64 = 84 and is k / 2 = 32 bytes long.
  const std::size_t k = 512 / 8;
  struct Case {
    const char* what;
    Bytes blob;
    DWORD error;
  } cases[] = {
      {"simple blob type", with(0, {SIMPLEBLOB}), NTE_BAD_TYPE},
      {"unknown type", with(0, {0x42}), NTE_BAD_TYPE},
      {"version 3", with(1, {3}), NTE_BAD_VER},
      {"RC4 key", with(4, {0x01, 0x68, 0, 0}), NTE_BAD_ALGID},
      {"public magic in a private blob", with(8, {'R', 'S', 'A', '1'}), NTE_BAD_DATA},
      {"no bits", with(12, {0, 0, 0, 0}), NTE_BAD_DATA},
      {"too few bits", with(12, {0x00, 0x01, 0, 0}), NTE_BAD_DATA},
      {"too many bits", with(12, {0x08, 0x40, 0, 0}), NTE_BAD_DATA},
      {"bits not whole halves", with(12, {0x08, 0x02, 0, 0}), NTE_BAD_DATA},
      {"huge bit count", with(12, {0xFF, 0xFF, 0xFF, 0xFF}), NTE_BAD_DATA},
      {"even exponent", with(16, {0x02, 0, 0, 0}), NTE_BAD_DATA},
      {"exponent 1", with(16, {0x01, 0, 0, 0}), NTE_BAD_DATA},
      {"short modulus", with(20 + k - 1, {0}), NTE_BAD_DATA},
      {"even modulus", with(20, {0x10}), NTE_BAD_DATA},
      {"zero prime", with(20 + k, Bytes(k / 2, 0)), NTE_BAD_DATA},
  };
  // Bit counts are little-endian: {0x00, 0x01} is 256, {0x08, 0x40} is 16392, and {0x08, 0x02} is
  // 520. A 520-bit modulus is 65 bytes, which cannot split into two whole halves. Byte 20 + k - 1
  // is the modulus's most significant byte, so zeroing it leaves fewer than 512 bits. Byte 20 is
  // its least significant, so 0x10 there makes it even.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { ParseRsaBlob(c.blob); }), c.error) << c.what;
}

TEST(SoftProviderBlobs, SimpleBlobFramesAreChecked) {
  // The frame is the 8-byte blob header with the algorithm at byte 4, then a 4-byte wrapping
  // algorithm at 8, then the two bytes from 12 on as the encrypted key.
  const Bytes good = {SIMPLEBLOB, 2, 0, 0, 0x03, 0x66, 0, 0, 0x00, 0xA4, 0, 0, 0xAA, 0xBB};
  const SimpleBlob s = ParseSimpleBlob(good);
  EXPECT_EQ(s.alg, CALG_3DES);
  EXPECT_EQ(s.wrapAlg, CALG_RSA_KEYX);
  EXPECT_EQ(s.encrypted.size(), 2u);
  // Prefixes up to 12 bytes are all refused with some nonzero code. At 12 bytes both headers are
  // present but the encrypted key is empty, so an empty payload is refused as well.
  for (std::size_t n = 0; n <= 12; ++n) {
    const Bytes part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_NE(ErrorOf([&] { ParseSimpleBlob(part); }), 0u) << n;
  }
  // A public key blob handed to the simple-blob reader is refused on its type byte.
  EXPECT_EQ(ErrorOf([&] { ParseSimpleBlob(PublicBlob()); }), NTE_BAD_TYPE);
}

TEST(SoftProviderBlobs, PlainTextKeyBlobsImportOnlyWhatTheirLengthSays) {
  Bytes key(24);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(0x40 + i);
  // The builder writes the 8-byte header, then a little-endian 4-byte key length, then the key
  // bytes as given. This lets the stated length and the actual count differ.
  const auto blob = [&](ALG_ID alg, DWORD len, const Bytes& bytes) {
    Bytes b = {PLAINTEXTKEYBLOB, 2, 0, 0, static_cast<BYTE>(alg), static_cast<BYTE>(alg >> 8), 0, 0,
               static_cast<BYTE>(len), static_cast<BYTE>(len >> 8), static_cast<BYTE>(len >> 16),
               static_cast<BYTE>(len >> 24)};
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
  };
  EXPECT_EQ(ParsePlainTextBlob(blob(CALG_3DES, 24, key)).size(), 24u);
  struct Case {
    const char* what;
    Bytes blob;
    DWORD error;
  } cases[] = {
      {"length beyond the blob", blob(CALG_3DES, 25, key), NTE_BAD_DATA},
      {"length short of the blob", blob(CALG_3DES, 23, key), NTE_BAD_DATA},
      {"huge length", blob(CALG_3DES, 0xFFFFFFF0u, key), NTE_BAD_DATA},
      {"no key", blob(CALG_3DES, 0, {}), NTE_BAD_DATA},
      {"no length", Bytes{PLAINTEXTKEYBLOB, 2, 0, 0, 0x03, 0x66, 0, 0}, NTE_BAD_DATA},
      {"another blob", PublicBlob(), NTE_BAD_TYPE},
  };
  // Only an exact match passes: stating 25 or 23 for 24 present bytes fails, a near-maximum length
  // is refused as beyond the blob, and a zero length with no key is refused too.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { ParsePlainTextBlob(c.blob); }), c.error) << c.what;

  // Through the provider: the key works in its context, a wrong size or an
  // unknown algorithm is refused, and it is never written to a container.
  const auto& cp = EntryPoints();
  HCRYPTPROV prov = 0;
  // A verify context has no key container, so the imported key lives only in this context.
  ASSERT_TRUE(cp.CPAcquireContext(&prov, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
  HCRYPTKEY k = 0;
  const Bytes good = blob(CALG_3DES, 24, key);
  ASSERT_TRUE(cp.CPImportKey(prov, good.data(), static_cast<DWORD>(good.size()), 0, 0, &k)) << std::hex << GetLastError();
  Bytes data(16, 0x11);
  // len starts as the 8 plaintext bytes. With Final set, padding adds a whole 8-byte block, so 16
  // comes back and the 16-byte buffer must hold it.
  DWORD len = 8;
  EXPECT_TRUE(cp.CPEncrypt(prov, k, 0, TRUE, 0, data.data(), &len, 16));
  EXPECT_EQ(len, 16u);
  // The same 24 bytes under single DES do not fit that algorithm's key size, and the import fails
  // with NTE_BAD_DATA.
  const Bytes wrongSize = blob(CALG_DES, 24, key);
  EXPECT_FALSE(cp.CPImportKey(prov, wrongSize.data(), static_cast<DWORD>(wrongSize.size()), 0, 0, &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  // An algorithm the provider does not import as a plain key is refused with NTE_BAD_ALGID.
  const Bytes unknown = blob(CALG_RC4, 16, Bytes(16, 1));
  EXPECT_FALSE(cp.CPImportKey(prov, unknown.data(), static_cast<DWORD>(unknown.size()), 0, 0, &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  ASSERT_TRUE(cp.CPReleaseContext(prov, 0));
}

TEST(SoftProviderBlobs, ContainerFilesReadBackAndRefuseDamage) {
  // The file gets two records: a real private blob under AT_SIGNATURE with the exportable flag,
  // and a three-byte blob under AT_KEYEXCHANGE. The file round-trips the second even though it is
  // no key.
  std::vector<StoredKey> keys(2);
  keys[0].spec = AT_SIGNATURE;
  keys[0].flags = CRYPT_EXPORTABLE;
  const Bytes blob = PrivateBlob();
  keys[0].blob.assign(blob.begin(), blob.end());
  keys[1].spec = AT_KEYEXCHANGE;
  keys[1].blob = {1, 2, 3};
  const SecureBytes file = FormatContainerFile(keys);
  std::vector<StoredKey> back;
  ASSERT_TRUE(ParseContainerFile(file, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].spec, static_cast<DWORD>(AT_SIGNATURE));
  EXPECT_EQ(back[0].flags, static_cast<DWORD>(CRYPT_EXPORTABLE));
  EXPECT_EQ(back[0].blob, keys[0].blob);
  EXPECT_EQ(back[1].blob, keys[1].blob);

  // A truncated file is refused unless it ends exactly between two records
  // (then it holds the keys before the cut).
  const std::size_t boundaries[] = {8, 8 + 12 + keys[0].blob.size()};
  for (std::size_t n = 0; n < file.size(); ++n) {
    const SecureBytes part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    const bool ok = ParseContainerFile(part, back);
    const bool boundary = n == boundaries[0] || n == boundaries[1];
    EXPECT_EQ(ok, boundary) << n;
  }
  // Each damage copies the file and changes one byte, so a refusal can come only from that byte.
  auto damaged = [&](std::size_t at, BYTE value) {
    SecureBytes f = file;
    f[at] = value;
    return ParseContainerFile(f, back);
  };
  EXPECT_FALSE(damaged(0, 'X')) << "magic";
  // Byte 8 opens the first record and holds its key spec. The value 3 is neither AT_SIGNATURE nor
  // AT_KEYEXCHANGE.
  EXPECT_FALSE(damaged(8, 3)) << "key spec";
  // Byte 8 + 11 is the last byte of the first record's 12-byte header. 0x80 there makes the stated
  // length run far past the file.
  EXPECT_FALSE(damaged(8 + 11, 0x80)) << "length past the end";
  // The second record's spec is set to the first's, and a file naming one spec twice is refused.
  EXPECT_FALSE(damaged(8 + 12 + keys[0].blob.size(), AT_SIGNATURE)) << "one spec twice";
}

TEST(SoftProviderBlobs, ContainerNamesBecomeHexFileNames) {
  // Each name byte becomes two lowercase hex digits, so '.', '.', '/', 'a' give 2e2e2f61 and no
  // separator or parent step survives. An empty name yields only the extension, and an embedded
  // NUL is kept as 00.
  EXPECT_EQ(ContainerFileName("../a"), "2e2e2f61.key");
  EXPECT_EQ(ContainerFileName(""), ".key");
  EXPECT_EQ(ContainerFileName(std::string("\xff/\0x", 4)), "ff2f0078.key");
}

TEST(SoftProviderBlobs, TheKeyFolderComesFromTheEnvironmentAndMustBeSafe) {
  vexa::test::TempDir dir("capi-folder");
  // With no VEXA_KEYS_DIR set, the folder falls back to XDG_DATA_HOME plus vexa/keys, and the vexa
  // folder it creates is owner-only.
  unsetenv("VEXA_KEYS_DIR");
  setenv("XDG_DATA_HOME", dir.str().c_str(), 1);
  EXPECT_EQ(KeyFolder(), dir / "vexa/keys");
  struct stat st{};
  ASSERT_EQ(stat((dir / "vexa").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::filesystem::create_directory(dir / "real");
  // A folder reached through a directory symlink is refused with NTE_FAIL even though its target
  // is a real directory. The same target named directly is accepted.
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  setenv("VEXA_KEYS_DIR", (dir / "link").c_str(), 1);
  EXPECT_EQ(ErrorOf([] { KeyFolder(); }), NTE_FAIL) << "a link is not the folder";
  setenv("VEXA_KEYS_DIR", (dir / "real").c_str(), 1);
  EXPECT_EQ(KeyFolder(), dir / "real");
  unsetenv("VEXA_KEYS_DIR");
  unsetenv("XDG_DATA_HOME");
}

// The provider's own handles: the keys and hashes of a context go with it,
// whether or not the caller destroyed them.
TEST(SoftProviderHandles, KeysAndHashesGoWithTheirContext) {
  const auto& cp = EntryPoints();
  // Counting the entries of the process-wide handle table before and after shows that release
  // takes the context's keys and hashes with it.
  auto& table = vexa::capi::Handles();
  const std::size_t before = table.Size();
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(cp.CPAcquireContext(&prov, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
  HCRYPTKEY keys[3] = {};
  ASSERT_TRUE(cp.CPGenKey(prov, CALG_3DES, 0, &keys[0]));
  ASSERT_TRUE(cp.CPGenKey(prov, CALG_DES, 0, &keys[1]));
  // The upper 16 bits of the flags give the key length, here 512 bits.
  ASSERT_TRUE(cp.CPGenKey(prov, AT_KEYEXCHANGE, 512u << 16, &keys[2]));
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(cp.CPCreateHash(prov, CALG_SHA1, 0, 0, &hash));
  ASSERT_TRUE(cp.CPDestroyKey(prov, keys[1]));
  // Three keys and a hash were made and one key destroyed, leaving three entries. The fourth is
  // the context's own, since release brings the count back to before.
  EXPECT_EQ(table.Size(), before + 4);
  ASSERT_TRUE(cp.CPReleaseContext(prov, 0));
  EXPECT_EQ(table.Size(), before) << "nothing of the context is left";
  EXPECT_FALSE(table.Find(keys[0], vexa::capi::HandleKind::kSoftKey));
  EXPECT_FALSE(table.Find(hash, vexa::capi::HandleKind::kSoftHash));
  // After release neither the context nor its keys resolve, so destroying a key fails with
  // NTE_BAD_UID.
  EXPECT_FALSE(cp.CPDestroyKey(prov, keys[0]));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

}  // namespace
