// The built-in software provider through the Crypt* functions, judged by
// OpenSSL (its command-line tool where the result must stand on its own):
// key containers as files, hashes, PKCS #1 v1.5 signatures and encryption in
// CryptoAPI's little-endian order, key blobs, DES and 3DES session keys, key
// derivation, the algorithm list and random numbers.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "rsa_check.h"
#include "temp_dir.h"
#include "vexa/services/wincrypt.h"

namespace {

using Bytes = std::vector<BYTE>;
namespace fs = std::filesystem;

// Drives the built-in software provider through the Crypt* functions and checks each result
// against OpenSSL. The checks run either in-process through rsa_check and EVP, or by running the
// openssl tool on files in a temporary folder. CryptoAPI writes RSA numbers least significant byte
// first and OpenSSL reads them most significant first, so signatures, ciphertexts and blob fields
// are reversed at every crossing. The fixture points VEXA_KEYS_DIR at the folder so containers
// land there, records each context it opens and releases the survivors after the test. Key blobs
// are written by the test itself from OpenSSL keys, so the provider's blob code is checked against
// an independent layout.
Bytes Reversed(const Bytes& b) { return Bytes(b.rbegin(), b.rend()); }

// Gives two lower-case hex digits per byte, the form used by openssl enc -K and -iv and by the
// container file names; a 3-byte buffer holds the two digits and the NUL.
std::string Hex(const Bytes& b) {
  std::string s;
  char buf[3];
  for (BYTE x : b) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    s += buf;
  }
  return s;
}

void WriteFile(const std::string& path, const Bytes& data) {
  // Truncates first, so a shorter write leaves no tail from an earlier file of the same name.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs the openssl tool; its standard output, and its exit status in *status.
std::string Openssl(const std::string& args, int* status) {
  // Standard input comes from /dev/null so the tool never waits for input, and 2>&1 folds its
  // error text into the returned string for failure messages; the status is -1 when it did not
  // exit normally.
  const std::string cmd = std::string(OPENSSL_BIN) + " " + args + " </dev/null 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

Bytes Digest(const EVP_MD* md, const Bytes& data) {
  // Sized for the largest digest, then cut to the length EVP_Digest reports, e.g. 20 for SHA-1.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// The test's own blob writing, from OpenSSL's key (independent of the
// provider's).
void PutLe32(Bytes& b, uint32_t v) {
  // Appends v least significant byte first: 65537 (0x10001) gives 01 00 01 00.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}
// Appends a big-endian OpenSSL number reversed, which is the order CryptoAPI blobs keep.
void PutLe(Bytes& b, const Bytes& bigEndian) { b.insert(b.end(), bigEndian.rbegin(), bigEndian.rend()); }

// Lays out the header (type, version 2, two reserved zeros, ALG_ID), the magic, the bit length and
// the public exponent, then the modulus at k bytes. A private blob adds both primes, both CRT
// exponents and the coefficient at k/2 bytes each, then the private exponent at k bytes. For 1024
// bits k is 128, so a public blob is 20 + 128 = 148 bytes and a private one 148 + 5 × 64 + 128 =
// 596.
Bytes BlobOf(EVP_PKEY* key, ALG_ID alg, bool priv) {
  const int bits = EVP_PKEY_get_bits(key);
  const std::size_t k = static_cast<std::size_t>(bits) / 8;
  const Bytes e = rsa_check::Param(key, "e");
  uint32_t exp = 0;
  // The big-endian exponent bytes fold into one number: 01 00 01 becomes 65537.
  for (BYTE x : e) exp = exp << 8 | x;
  Bytes b = {static_cast<BYTE>(priv ? PRIVATEKEYBLOB : PUBLICKEYBLOB), 2, 0, 0};
  PutLe32(b, alg);
  PutLe32(b, priv ? RSA2_MAGIC : RSA1_MAGIC);
  PutLe32(b, static_cast<uint32_t>(bits));
  PutLe32(b, exp);
  PutLe(b, rsa_check::Param(key, "n", k));
  if (priv) {
    for (const char* name : {"rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"})
      PutLe(b, rsa_check::Param(key, name, k / 2));
    PutLe(b, rsa_check::Param(key, "d", k));
  }
  return b;
}

// OpenSSL's public key from a PUBLICKEYBLOB, read by the test.
rsa_check::Pkey KeyOfPublicBlob(const Bytes& blob) {
  // Reads the bit length at offset 12 and the exponent at offset 16, the fields after the
  // eight-byte header and four-byte magic; a blob whose size is not 20 plus the modulus length
  // gives null rather than a wrong key.
  if (blob.size() < 20) return nullptr;
  uint32_t bits = 0;
  uint32_t exp = 0;
  std::memcpy(&bits, blob.data() + 12, 4);
  std::memcpy(&exp, blob.data() + 16, 4);
  if (blob.size() != 20 + bits / 8) return nullptr;
  Bytes n(blob.begin() + 20, blob.end());
  // The modulus is stored least significant byte first and OpenSSL wants the reverse; the exponent
  // goes back as four big-endian bytes, leading zeros included.
  std::reverse(n.begin(), n.end());
  Bytes e = {static_cast<BYTE>(exp >> 24), static_cast<BYTE>(exp >> 16), static_cast<BYTE>(exp >> 8),
             static_cast<BYTE>(exp)};
  return rsa_check::PublicKey(n, e);
}

void WritePem(const std::string& path, EVP_PKEY* key, bool priv) {
  // Writes an unencrypted private key, or a SubjectPublicKeyInfo public key, for the openssl tool
  // to read.
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (priv)
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PUBKEY(bio, key);
  BIO_free(bio);
}

// m_open lists the contexts still to release in TearDown, so a test that fails midway leaves none
// open.
class SoftProvider : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VEXA_KEYS_DIR", KeysDir().c_str(), 1); }
  void TearDown() override {
    for (HCRYPTPROV h : m_open) CryptReleaseContext(h, 0);
    unsetenv("VEXA_KEYS_DIR");
  }

  std::string KeysDir() const { return m_dir / "keys"; }

  HCRYPTPROV Verify() { return Open(nullptr, CRYPT_VERIFYCONTEXT); }
  // Every acquire names the built-in provider with PROV_RSA_FULL; a failure is reported but
  // returns 0, so the test goes on to its next assertion.
  HCRYPTPROV Open(const char* container, DWORD flags) {
    HCRYPTPROV h = 0;
    EXPECT_TRUE(CryptAcquireContextA(&h, container, MS_ENHANCED_PROV_A, PROV_RSA_FULL, flags))
        << std::hex << GetLastError();
    if (h != 0) m_open.push_back(h);
    return h;
  }
  // Also drops the handle from m_open, so TearDown never releases it a second time.
  void Release(HCRYPTPROV h) {
    EXPECT_TRUE(CryptReleaseContext(h, 0));
    m_open.erase(std::remove(m_open.begin(), m_open.end(), h), m_open.end());
  }

  // The first call, with no buffer, learns the size and the second fills it; any failure gives an
  // empty blob so the comparison that follows fails visibly. exp is the key that wraps a
  // SIMPLEBLOB, or 0 for RSA blobs.
  static Bytes Export(HCRYPTKEY key, DWORD type, HCRYPTKEY exp = 0) {
    DWORD len = 0;
    if (!CryptExportKey(key, exp, type, 0, nullptr, &len)) return {};
    Bytes out(len);
    if (!CryptExportKey(key, exp, type, 0, out.data(), &len)) return {};
    out.resize(len);
    return out;
  }
  // pub is the key that unwraps a SIMPLEBLOB; flags such as CRYPT_EXPORTABLE decide whether the
  // imported key may be exported again.
  static HCRYPTKEY Import(HCRYPTPROV prov, const Bytes& blob, HCRYPTKEY pub = 0, DWORD flags = 0) {
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), pub, flags, &k))
        << std::hex << GetLastError();
    return k;
  }
  static HCRYPTHASH HashOf(HCRYPTPROV prov, ALG_ID alg, const Bytes& data) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, &h)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptHashData(h, data.data(), static_cast<DWORD>(data.size()), 0));
    return h;
  }
  // 64 bytes covers the longest hash tested, SHA-512; the call shrinks len to the real size.
  static Bytes HashValue(HCRYPTHASH h) {
    Bytes v(64);
    DWORD len = static_cast<DWORD>(v.size());
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, v.data(), &len, 0)) << std::hex << GetLastError();
    v.resize(len);
    return v;
  }
  // Same two-call size protocol as Export; flags carries options such as CRYPT_NOHASHOID.
  static Bytes Sign(HCRYPTHASH h, DWORD spec, DWORD flags = 0) {
    DWORD len = 0;
    EXPECT_TRUE(CryptSignHashA(h, spec, nullptr, flags, nullptr, &len)) << std::hex << GetLastError();
    Bytes sig(len);
    EXPECT_TRUE(CryptSignHashA(h, spec, nullptr, flags, sig.data(), &len)) << std::hex << GetLastError();
    sig.resize(len);
    return sig;
  }
  // Enciphers data whole with a session key (final block).
  static Bytes Encrypt(HCRYPTKEY key, Bytes data, BOOL final = TRUE) {
    // The first call, with no buffer, returns the ciphertext size, and the buffer grows to at
    // least that. len is then reset to the plaintext length because it is both input and output.
    // Under 3DES with final set, 40 bytes ask for 48, and 45 bytes also come out as 48.
    DWORD len = static_cast<DWORD>(data.size());
    EXPECT_TRUE(CryptEncrypt(key, 0, final, 0, nullptr, &len, 0));
    const DWORD plain = static_cast<DWORD>(data.size());
    data.resize(std::max<DWORD>(len, plain));
    len = plain;
    EXPECT_TRUE(CryptEncrypt(key, 0, final, 0, data.data(), &len, static_cast<DWORD>(data.size())))
        << std::hex << GetLastError();
    data.resize(len);
    return data;
  }

  vexa::test::TempDir m_dir{"capi-softprov"};
  std::vector<HCRYPTPROV> m_open;
};

// ---- Key containers --------------------------------------------------------------------

TEST_F(SoftProvider, ContainersAreCreatedOpenedAndDeletedByFlag) {
  HCRYPTPROV h = 0;
  // Without CRYPT_NEWKEYSET a container not yet made is refused; no provider name is given, so the
  // default for PROV_RSA_FULL answers.
  EXPECT_FALSE(CryptAcquireContextA(&h, "box", nullptr, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  HCRYPTPROV made = Open("box", CRYPT_NEWKEYSET | CRYPT_SILENT);
  ASSERT_NE(made, 0u);
  EXPECT_FALSE(CryptAcquireContextA(&h, "box", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  EXPECT_EQ(GetLastError(), NTE_EXISTS);
  HCRYPTPROV opened = Open("box", 0);
  char name[64] = {};
  DWORD len = sizeof name;
  ASSERT_TRUE(CryptGetProvParam(opened, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &len, 0));
  EXPECT_STREQ(name, "box");
  // len counts the terminating NUL: box plus one is 4.
  EXPECT_EQ(len, 4u);

  // The handle is preset so the next check shows that deleting writes 0 instead of leaving it
  // untouched.
  h = 77;
  EXPECT_TRUE(CryptAcquireContextA(&h, "box", nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_EQ(h, 0u) << "deleting leaves no context";
  EXPECT_FALSE(CryptAcquireContextA(&h, "box", nullptr, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  EXPECT_FALSE(CryptAcquireContextA(&h, "box", nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
}

TEST_F(SoftProvider, FlagCombinationsThatMeanNothingAreRefused) {
  // A name with VERIFYCONTEXT, VERIFYCONTEXT with NEWKEYSET, NEWKEYSET with DELETEKEYSET, and the
  // unknown bit 0x1000 each fail with NTE_BAD_FLAGS and leave the handle 0.
  struct Case {
    const char* container;
    DWORD flags;
  } cases[] = {
      {"named", CRYPT_VERIFYCONTEXT},
      {nullptr, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET},
      {"x", CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET},
      {"x", 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    HCRYPTPROV h = 5;
    EXPECT_FALSE(CryptAcquireContextA(&h, c.container, nullptr, PROV_RSA_FULL, c.flags));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    EXPECT_EQ(h, 0u);
  }
  // A 121-character name is refused as a bad parameter rather than cut short.
  const std::string longName(121, 'a');
  HCRYPTPROV h = 0;
  EXPECT_FALSE(CryptAcquireContextA(&h, longName.c_str(), nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET_PARAM);
}

TEST_F(SoftProvider, AContainerIsAPrivateFileNamedByTheHexOfItsName) {
  // Dots, slashes and a two-byte UTF-8 character show the file name is built from the name's raw
  // bytes, each becoming two hex digits ('.' gives 2e, '/' gives 2f), so no separator can appear.
  const char* name = "../../etc/passwd \xC3\xA8";
  HCRYPTPROV h = Open(name, CRYPT_NEWKEYSET);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, 0, &key));
  CryptDestroyKey(key);

  struct stat st{};
  ASSERT_EQ(stat(KeysDir().c_str(), &st), 0);
  // The keys folder is the owner's alone (0700) and each key file is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(KeysDir())) files.push_back(e.path().filename().string());
  const std::string expected = Hex(Bytes(name, name + std::strlen(name))) + ".key";
  EXPECT_NE(std::find(files.begin(), files.end(), expected), files.end());
  for (const std::string& f : files) EXPECT_EQ(f.find('/'), std::string::npos);
  ASSERT_EQ(stat((KeysDir() + "/" + expected).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(m_dir.path() / "etc")) << "the name never became a path";

  // The enumeration gives the name back.
  Open("second", CRYPT_NEWKEYSET);
  std::set<std::string> seen;
  DWORD len = 0;
  // A first call with no buffer gives the size to allocate; then CRYPT_FIRST restarts the
  // enumeration and flags 0 continue it until ERROR_NO_MORE_ITEMS.
  ASSERT_TRUE(CryptGetProvParam(h, PP_ENUMCONTAINERS, nullptr, &len, CRYPT_FIRST));
  std::vector<char> buf(len);
  for (DWORD flags = CRYPT_FIRST;; flags = 0) {
    DWORD n = len;
    if (!CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf.data()), &n, flags)) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
      break;
    }
    seen.insert(buf.data());
  }
  EXPECT_EQ(seen, (std::set<std::string>{name, "second"}));
}

TEST_F(SoftProvider, AWideFolderIsNarrowedAndKeysSurviveTheirContext) {
  fs::create_directories(KeysDir());
  // The folder exists beforehand with 0755; opening a container narrows it to 0700.
  chmod(KeysDir().c_str(), 0755);
  HCRYPTPROV h = Open("keeper", CRYPT_NEWKEYSET);
  struct stat st{};
  ASSERT_EQ(stat(KeysDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  HCRYPTKEY sig = 0;
  HCRYPTKEY exch = 0;
  // The upper 16 bits of the flags carry the key length in bits, so 1024u << 16 asks for 1024 bits
  // and gives a 20 + 128 byte public blob.
  ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, 1024u << 16, &sig));
  ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 2048u << 16, &exch));
  const Bytes sigPub = Export(sig, PUBLICKEYBLOB);
  const Bytes exchPub = Export(exch, PUBLICKEYBLOB);
  EXPECT_EQ(sigPub.size(), 20u + 128u);
  EXPECT_EQ(exchPub.size(), 20u + 256u);
  Release(h);

  // The keys went to the container's file, so a new context after release finds both.
  HCRYPTPROV again = Open("keeper", 0);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGetUserKey(again, AT_SIGNATURE, &k));
  EXPECT_EQ(Export(k, PUBLICKEYBLOB), sigPub);
  ASSERT_TRUE(CryptGetUserKey(again, AT_KEYEXCHANGE, &k));
  EXPECT_EQ(Export(k, PUBLICKEYBLOB), exchPub);
  DWORD bits = 0;
  DWORD len = sizeof bits;
  ASSERT_TRUE(CryptGetKeyParam(k, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len, 0));
  EXPECT_EQ(bits, 2048u);
  EXPECT_FALSE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, nullptr, &len)) << "not made exportable";
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);

  // A verify context has no container, and a new container has no keys yet; both report
  // NTE_NO_KEY.
  HCRYPTPROV verify = Verify();
  EXPECT_FALSE(CryptGetUserKey(verify, AT_SIGNATURE, &k));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  HCRYPTPROV empty = Open("empty", CRYPT_NEWKEYSET);
  EXPECT_FALSE(CryptGetUserKey(empty, AT_KEYEXCHANGE, &k));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
}

TEST_F(SoftProvider, TwoProcessesStoringKeysInOneContainerLoseNone) {
  // The container is made and released before fork, so the child opens it itself rather than
  // inheriting a context.
  Release(Open("busy", CRYPT_NEWKEYSET));
  const std::string childKey = m_dir / "child.blob";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child replaces the signature key again and again and leaves the last
    // one's public blob for the parent.
    HCRYPTPROV h = 0;
    bool ok = CryptAcquireContextA(&h, "busy", nullptr, PROV_RSA_FULL, 0);
    Bytes last;
    for (int i = 0; ok && i < 15; ++i) {
      HCRYPTKEY k = 0;
      ok = CryptGenKey(h, AT_SIGNATURE, 512u << 16, &k);
      if (ok) last = Export(k, PUBLICKEYBLOB);
      CryptDestroyKey(k);
    }
    WriteFile(childKey, last);
    // _exit skips the test framework's exit handling in the child; only the status reaches the
    // parent.
    _exit(ok ? 0 : 1);
  }
  HCRYPTPROV h = Open("busy", 0);
  Bytes last;
  for (int i = 0; i < 15; ++i) {
    HCRYPTKEY k = 0;
    // Meanwhile the parent replaces the exchange key fifteen times; if either process wrote back a
    // stale copy of the file, the other's latest key would be lost.
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 512u << 16, &k));
    last = Export(k, PUBLICKEYBLOB);
    CryptDestroyKey(k);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // After the child ends, both keys must be the latest ones: the parent's exchange key, and the
  // child's signature key as read from the blob it left.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &k));
  EXPECT_EQ(Export(k, PUBLICKEYBLOB), last);
  ASSERT_TRUE(CryptGetUserKey(h, AT_SIGNATURE, &k)) << "the other process's key is there too";
  EXPECT_EQ(Export(k, PUBLICKEYBLOB), ReadFile(childKey));
}

// ---- Hashes ----------------------------------------------------------------------------

TEST_F(SoftProvider, HashesGiveOpenSslsDigests) {
  HCRYPTPROV prov = Verify();
  const Bytes part1 = {'h', 'e', 'l', 'l', 'o', ' '};
  // The data arrives in two parts, 6 and 1000 bytes, so CryptHashData must continue one digest
  // across calls.
  const Bytes part2(1000, 'w');
  Bytes all = part1;
  all.insert(all.end(), part2.begin(), part2.end());
  const Bytes md5 = Digest(EVP_md5(), all);
  Bytes shamd5 = md5;
  const Bytes sha1 = Digest(EVP_sha1(), all);
  // CALG_SSL3_SHAMD5 gives MD5 followed by SHA-1, 16 + 20 = 36 bytes.
  shamd5.insert(shamd5.end(), sha1.begin(), sha1.end());
  struct Case {
    ALG_ID alg;
    Bytes expected;
  } cases[] = {
      {CALG_MD5, md5},
      {CALG_SHA1, sha1},
      {CALG_SSL3_SHAMD5, shamd5},
      {CALG_SHA_256, Digest(EVP_sha256(), all)},
      {CALG_SHA_384, Digest(EVP_sha384(), all)},
      {CALG_SHA_512, Digest(EVP_sha512(), all)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    HCRYPTHASH h = HashOf(prov, c.alg, part1);
    ASSERT_TRUE(CryptHashData(h, part2.data(), static_cast<DWORD>(part2.size()), 0));
    DWORD size = 0;
    DWORD len = sizeof size;
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &len, 0));
    EXPECT_EQ(size, c.expected.size());
    ALG_ID alg = 0;
    len = sizeof alg;
    ASSERT_TRUE(CryptGetHashParam(h, HP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0));
    EXPECT_EQ(alg, c.alg);
    len = 0;
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, &len, 0));
    EXPECT_EQ(len, c.expected.size());
    // A buffer one byte short fails with ERROR_MORE_DATA and sets len to the size needed.
    Bytes small(len - 1);
    len = static_cast<DWORD>(small.size());
    EXPECT_FALSE(CryptGetHashParam(h, HP_HASHVAL, small.data(), &len, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(len, c.expected.size());
    // Reading HP_HASHVAL finishes the hash; reading it again gives the same value.
    EXPECT_EQ(HashValue(h), c.expected);
    EXPECT_EQ(HashValue(h), c.expected) << "the value stays";
    EXPECT_FALSE(CryptHashData(h, part1.data(), 1, 0)) << "a finished hash takes no more data";
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
    EXPECT_TRUE(CryptDestroyHash(h));
  }
}

TEST_F(SoftProvider, AHashValueCanBeSetAndMissingAlgorithmsAreRefused) {
  HCRYPTPROV prov = Verify();
  HCRYPTHASH h = 0;
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &h));
  Bytes value(32);
  // A recognisable pattern (0, 7, 14, … 217) shows HP_HASHVAL stores the value as given rather
  // than hashing it.
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<BYTE>(i * 7);
  ASSERT_TRUE(CryptSetHashParam(h, HP_HASHVAL, value.data(), 0));
  EXPECT_EQ(HashValue(h), value);
  // MD2, MD4, ciphers and 0 are not hashes this provider offers; each fails with NTE_BAD_ALGID.
  for (ALG_ID alg : {CALG_MD2, static_cast<ALG_ID>(0x8002) /* MD4 */, CALG_RC2, CALG_RC4, CALG_DES, 0u}) {
    SCOPED_TRACE(alg);
    EXPECT_FALSE(CryptCreateHash(prov, alg, 0, 0, &h));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  }
}

// ---- Signatures ------------------------------------------------------------------------

TEST_F(SoftProvider, SignaturesVerifyWithOpenSslAfterByteReversal) {
  HCRYPTPROV prov = Open("signer", CRYPT_NEWKEYSET);
  HCRYPTKEY key = 0;
  // Both keys use the default length; the 128-byte signatures below show it is 1024 bits.
  ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &key));
  HCRYPTKEY exch = 0;
  ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 0, &exch));
  const Bytes data = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  WriteFile(m_dir / "data.bin", data);
  struct Case {
    ALG_ID alg;
    const char* digest;
    DWORD spec;
  } cases[] = {
      {CALG_SHA1, "sha1", AT_SIGNATURE},        {CALG_SHA_256, "sha256", AT_SIGNATURE},
      {CALG_SHA_384, "sha384", AT_SIGNATURE},   {CALG_SHA_512, "sha512", AT_SIGNATURE},
      {CALG_MD5, "md5", AT_SIGNATURE},          {CALG_SHA_256, "sha256", AT_KEYEXCHANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    HCRYPTKEY user = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, c.spec, &user));
    auto pub = KeyOfPublicBlob(Export(user, PUBLICKEYBLOB));
    ASSERT_TRUE(pub);
    WritePem(m_dir / "pub.pem", pub.get(), false);
    HCRYPTHASH h = HashOf(prov, c.alg, data);
    const Bytes sig = Sign(h, c.spec);
    EXPECT_EQ(sig.size(), 128u);
    // openssl dgst reads the signature most significant byte first, so the reversed file must
    // verify and the signature as written must not.
    WriteFile(m_dir / "sig.bin", Reversed(sig));
    int status = 0;
    const std::string out = Openssl("dgst -" + std::string(c.digest) + " -verify " + (m_dir / "pub.pem") +
                                        " -signature " + (m_dir / "sig.bin") + " " + (m_dir / "data.bin"),
                                    &status);
    EXPECT_EQ(status, 0) << out;
    WriteFile(m_dir / "sig.bin", sig);
    Openssl("dgst -" + std::string(c.digest) + " -verify " + (m_dir / "pub.pem") + " -signature " +
                (m_dir / "sig.bin") + " " + (m_dir / "data.bin"),
            &status);
    EXPECT_NE(status, 0) << "the signature is least significant byte first";
    CryptDestroyHash(h);
    CryptDestroyKey(user);
  }

  // Without the DigestInfo, and the SSL3 hash: the bare value is signed.
  HCRYPTKEY user = 0;
  ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &user));
  auto pub = KeyOfPublicBlob(Export(user, PUBLICKEYBLOB));
  for (ALG_ID alg : {CALG_SHA1, CALG_SSL3_SHAMD5}) {
    HCRYPTHASH h = HashOf(prov, alg, data);
    // CRYPT_NOHASHOID is passed only for SHA-1; the SSL3 hash gets flags 0 and is still signed
    // bare.
    const Bytes sig = Sign(h, AT_SIGNATURE, alg == CALG_SHA1 ? CRYPT_NOHASHOID : 0);
    EXPECT_TRUE(rsa_check::VerifyPkcs1(pub.get(), HashValue(h), Reversed(sig))) << alg;
    CryptDestroyHash(h);
  }
}

TEST_F(SoftProvider, OpenSslSignaturesVerifyThroughTheProvider) {
  int status = 0;
  const std::string keyPem = m_dir / "key.pem";
  // OpenSSL makes the key, so the provider must accept one it did not generate; the test's own
  // blob writer hands it over as a public CALG_RSA_SIGN key.
  std::string out = Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + keyPem, &status);
  ASSERT_EQ(status, 0) << out;
  BIO* bio = BIO_new_file(keyPem.c_str(), "r");
  rsa_check::Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ASSERT_TRUE(key);
  const Bytes data(300, 'd');
  WriteFile(m_dir / "data.bin", data);

  HCRYPTPROV prov = Verify();
  HCRYPTKEY pub = Import(prov, BlobOf(key.get(), CALG_RSA_SIGN, false));
  for (auto [alg, name] : {std::pair{CALG_SHA1, "sha1"}, std::pair{CALG_SHA_256, "sha256"},
                           std::pair{CALG_SHA_512, "sha512"}}) {
    SCOPED_TRACE(name);
    out = Openssl("dgst -" + std::string(name) + " -sign " + keyPem + " -out " + (m_dir / "sig.bin") + " " +
                      (m_dir / "data.bin"),
                  &status);
    ASSERT_EQ(status, 0) << out;
    // OpenSSL's signature is most significant byte first and is reversed before the provider sees
    // it.
    const Bytes sig = Reversed(ReadFile(m_dir / "sig.bin"));
    HCRYPTHASH h = HashOf(prov, alg, data);
    EXPECT_TRUE(CryptVerifySignatureA(h, sig.data(), static_cast<DWORD>(sig.size()), pub, nullptr, 0))
        << std::hex << GetLastError();
    Bytes bad = sig;
    // Flipping one bit, dropping the last byte, or hashing different data ('e' for 'd') each give
    // NTE_BAD_SIGNATURE; h is reused, so verifying does not use up the hash.
    bad[5] ^= 1;
    EXPECT_FALSE(CryptVerifySignatureA(h, bad.data(), static_cast<DWORD>(bad.size()), pub, nullptr, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
    EXPECT_FALSE(CryptVerifySignatureA(h, sig.data(), static_cast<DWORD>(sig.size() - 1), pub, nullptr, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
    HCRYPTHASH other = HashOf(prov, alg, Bytes(300, 'e'));
    EXPECT_FALSE(CryptVerifySignatureA(other, sig.data(), static_cast<DWORD>(sig.size()), pub, nullptr, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
    CryptDestroyHash(h);
    CryptDestroyHash(other);
  }
}

TEST_F(SoftProvider, AContextSignsWithAKeyReplacedThroughAnotherContext) {
  HCRYPTPROV a = Open("replaced", CRYPT_NEWKEYSET);
  HCRYPTPROV b = Open("replaced", 0);
  const Bytes data = {'r', 'e'};
  // b replaces the signature key three times while a stays open; each signature from a must verify
  // under the key just made, so a reads the current key when it signs.
  for (int round = 0; round < 3; ++round) {
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGenKey(b, AT_SIGNATURE, 512u << 16, &k));
    auto pub = KeyOfPublicBlob(Export(k, PUBLICKEYBLOB));
    CryptDestroyKey(k);
    HCRYPTHASH h = HashOf(a, CALG_SHA1, data);
    // These fixed prefix bytes followed by the 20-byte SHA-1 value are the message the PKCS #1
    // signature must carry when no flags are given.
    Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    const Bytes value = HashValue(h);
    info.insert(info.end(), value.begin(), value.end());
    EXPECT_TRUE(rsa_check::VerifyPkcs1(pub.get(), info, Reversed(Sign(h, AT_SIGNATURE)))) << round;
    CryptDestroyHash(h);
  }
}

TEST_F(SoftProvider, SigningNeedsAContainerKey) {
  HCRYPTPROV verify = Verify();
  // A verify context signs nothing, and a fresh container has no exchange key; both fail with
  // NTE_NO_KEY on the size query alone.
  HCRYPTHASH h = HashOf(verify, CALG_SHA1, {1, 2, 3});
  DWORD len = 0;
  EXPECT_FALSE(CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, nullptr, &len));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  HCRYPTPROV prov = Open("no keys", CRYPT_NEWKEYSET);
  HCRYPTHASH h2 = HashOf(prov, CALG_SHA1, {1, 2, 3});
  EXPECT_FALSE(CryptSignHashA(h2, AT_KEYEXCHANGE, nullptr, 0, nullptr, &len));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
}

// ---- Key blobs -----------------------------------------------------------------------------

TEST_F(SoftProvider, KeyBlobsHaveCryptoApisLayout) {
  auto key = rsa_check::Generate(1024);
  const Bytes priv = BlobOf(key.get(), CALG_RSA_KEYX, true);
  const Bytes pub = BlobOf(key.get(), CALG_RSA_KEYX, false);
  HCRYPTPROV prov = Open("imported", CRYPT_NEWKEYSET);
  // A private CALG_RSA_KEYX blob imported into a container becomes its exchange key;
  // CRYPT_EXPORTABLE allows the byte-for-byte round trip.
  HCRYPTKEY k = Import(prov, priv, 0, CRYPT_EXPORTABLE);
  EXPECT_EQ(Export(k, PRIVATEKEYBLOB), priv);
  EXPECT_EQ(Export(k, PUBLICKEYBLOB), pub);
  // The imported key is the container's exchange key now, and signs for OpenSSL.
  HCRYPTKEY user = 0;
  ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &user));
  EXPECT_EQ(Export(user, PUBLICKEYBLOB), pub);
  HCRYPTHASH h = HashOf(prov, CALG_SHA1, {'x'});
  Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  const Bytes value = HashValue(h);
  info.insert(info.end(), value.begin(), value.end());
  EXPECT_TRUE(rsa_check::VerifyPkcs1(key.get(), info, Reversed(Sign(h, AT_KEYEXCHANGE))));
}

TEST_F(SoftProvider, RsaEncryptionIsPkcs1LittleEndianBothWays) {
  auto key = rsa_check::Generate(1024);
  WritePem(m_dir / "key.pem", key.get(), true);
  HCRYPTPROV prov = Open("rsa", CRYPT_NEWKEYSET);
  HCRYPTKEY pub = Import(prov, BlobOf(key.get(), CALG_RSA_KEYX, false));
  const Bytes secret = {'t', 'o', 'p', ' ', 's', 'e', 'c', 'r', 'e', 't'};
  Bytes buf = secret;
  DWORD len = static_cast<DWORD>(buf.size());
  // A size query with no buffer gives the modulus length, 128 for 1024 bits.
  ASSERT_TRUE(CryptEncrypt(pub, 0, TRUE, 0, nullptr, &len, 0));
  EXPECT_EQ(len, 128u);
  len = static_cast<DWORD>(secret.size());
  // A 10-byte buffer holds the plaintext but not the ciphertext: ERROR_MORE_DATA, with len set to
  // 128.
  EXPECT_FALSE(CryptEncrypt(pub, 0, TRUE, 0, buf.data(), &len, static_cast<DWORD>(buf.size())));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(len, 128u);
  buf.resize(128);
  len = static_cast<DWORD>(secret.size());
  ASSERT_TRUE(CryptEncrypt(pub, 0, TRUE, 0, buf.data(), &len, 128));
  // Reversed into OpenSSL's byte order before pkeyutl decrypts it with the PEM private key.
  WriteFile(m_dir / "c.bin", Reversed(buf));
  int status = 0;
  std::string out = Openssl("pkeyutl -decrypt -inkey " + (m_dir / "key.pem") + " -in " + (m_dir / "c.bin") +
                                " -out " + (m_dir / "p.bin"),
                            &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(ReadFile(m_dir / "p.bin"), secret);

  // OpenSSL enciphers for the provider's exchange key.
  HCRYPTKEY exch = 0;
  ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 0, &exch));
  WritePem(m_dir / "pub.pem", KeyOfPublicBlob(Export(exch, PUBLICKEYBLOB)).get(), false);
  WriteFile(m_dir / "p.bin", secret);
  out = Openssl("pkeyutl -encrypt -pubin -inkey " + (m_dir / "pub.pem") + " -in " + (m_dir / "p.bin") +
                    " -out " + (m_dir / "c.bin"),
                &status);
  ASSERT_EQ(status, 0) << out;
  Bytes c = Reversed(ReadFile(m_dir / "c.bin"));
  len = static_cast<DWORD>(c.size());
  ASSERT_TRUE(CryptDecrypt(exch, 0, TRUE, 0, c.data(), &len)) << std::hex << GetLastError();
  c.resize(len);
  EXPECT_EQ(c, secret);
  c = Reversed(ReadFile(m_dir / "c.bin"));
  // The first byte of the reversed buffer is the number's least significant byte, and changing it
  // spoils the padding; the error queue was cleared first, so any entry afterwards comes from the
  // provider.
  c[0] ^= 0x55;
  len = static_cast<DWORD>(c.size());
  ERR_clear_error();
  EXPECT_FALSE(CryptDecrypt(exch, 0, TRUE, 0, c.data(), &len));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  EXPECT_EQ(ERR_peek_error(), 0u) << "the provider leaves no OpenSSL errors behind";
  len = 10;
  EXPECT_FALSE(CryptDecrypt(pub, 0, TRUE, 0, c.data(), &len)) << "a public key does not decipher";
}

// ---- Session keys --------------------------------------------------------------------------

struct CipherCase {
  ALG_ID alg;
  std::size_t keyBytes;
  const char* openssl;  // enc cipher name and options
};
const CipherCase kCiphers[] = {
    {CALG_3DES, 24, "-des-ede3-cbc"},
    {CALG_3DES_112, 16, "-des-ede-cbc"},
    {CALG_DES, 8, "-des-cbc -provider legacy -provider default"},
};

TEST_F(SoftProvider, SessionKeysExportedAsSimpleBlobDecipherWithOpenSsl) {
  auto exchange = rsa_check::Generate(1024);
  HCRYPTPROV prov = Open("session", CRYPT_NEWKEYSET);
  // The imported private key becomes the container's exchange key, which wraps each session key
  // and lets a second context unwrap it.
  HCRYPTKEY exch = Import(prov, BlobOf(exchange.get(), CALG_RSA_KEYX, true));
  Bytes plain(45);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(i * 11 + 3);
  WriteFile(m_dir / "p.bin", plain);

  for (const CipherCase& c : kCiphers) {
    SCOPED_TRACE(c.openssl);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, c.alg, CRYPT_EXPORTABLE, &key));
    const Bytes blob = Export(key, SIMPLEBLOB, exch);
    // A SIMPLEBLOB is a 12-byte header (blob header with the session key's ALG_ID, then the
    // wrapping key's ALG_ID) followed by the wrapped key, as long as the 1024-bit modulus.
    ASSERT_EQ(blob.size(), 12u + 128u);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 12),
              (Bytes{SIMPLEBLOB, 2, 0, 0, static_cast<BYTE>(c.alg), static_cast<BYTE>(c.alg >> 8), 0, 0, 0x00,
                     0xA4, 0, 0}));
    // Unwrapping with OpenSSL yields the raw key bytes, each with odd parity as DES keys carry it.
    const Bytes keyBytes = rsa_check::DecryptPkcs1(exchange.get(), Reversed(Bytes(blob.begin() + 12, blob.end())));
    ASSERT_EQ(keyBytes.size(), c.keyBytes);
    for (BYTE b : keyBytes) EXPECT_EQ(__builtin_popcount(b) % 2, 1) << "odd parity";

    Bytes iv(8);
    // A random IV instead of the default zero, set on the key so the provider and the openssl
    // command both use it.
    RAND_bytes(iv.data(), 8);
    ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));
    const Bytes cipher = Encrypt(key, plain);
    // 45 bytes pad up to the next 8-byte block, 48.
    EXPECT_EQ(cipher.size(), 48u);
    WriteFile(m_dir / "c.bin", cipher);
    int status = 0;
    std::string out = Openssl("enc -d " + std::string(c.openssl) + " -K " + Hex(keyBytes) + " -iv " + Hex(iv) +
                                  " -in " + (m_dir / "c.bin") + " -out " + (m_dir / "d.bin"),
                              &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(ReadFile(m_dir / "d.bin"), plain);

    // OpenSSL's encryption deciphers in another context that imports the blob.
    out = Openssl("enc -e " + std::string(c.openssl) + " -K " + Hex(keyBytes) + " -iv " + Hex(iv) + " -in " +
                      (m_dir / "p.bin") + " -out " + (m_dir / "c2.bin"),
                  &status);
    ASSERT_EQ(status, 0) << out;
    // A second context on the same container takes the stored exchange key and imports the same
    // blob; that copy must decipher OpenSSL's own encryption.
    HCRYPTPROV other = Open("session", 0);
    HCRYPTKEY otherExch = 0;
    ASSERT_TRUE(CryptGetUserKey(other, AT_KEYEXCHANGE, &otherExch));
    HCRYPTKEY copy = Import(other, blob, otherExch);
    ASSERT_TRUE(CryptSetKeyParam(copy, KP_IV, iv.data(), 0));
    Bytes data = ReadFile(m_dir / "c2.bin");
    DWORD len = static_cast<DWORD>(data.size());
    ASSERT_TRUE(CryptDecrypt(copy, 0, TRUE, 0, data.data(), &len)) << std::hex << GetLastError();
    data.resize(len);
    EXPECT_EQ(data, plain);
    Release(other);
  }
}

TEST_F(SoftProvider, SessionEncryptionChainsAcrossPartsAndChecksPadding) {
  HCRYPTPROV prov = Verify();
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGenKey(prov, CALG_3DES, 0, &key));
  Bytes plain(40, 0x5A);
  // A call with final set ends a message, so the parts below start from the same IV as this whole.
  const Bytes whole = Encrypt(key, plain);
  // The same in three parts: whole blocks first, then the final part.
  Bytes part1(plain.begin(), plain.begin() + 16);
  Bytes part2(plain.begin() + 16, plain.begin() + 32);
  Bytes part3(plain.begin() + 32, plain.end());
  // Two non-final 16-byte parts, then the 8-byte rest with final; the joined ciphertexts equal the
  // whole because the chaining value carries from call to call.
  Bytes joined = Encrypt(key, part1, FALSE);
  const Bytes c2 = Encrypt(key, part2, FALSE);
  const Bytes c3 = Encrypt(key, part3, TRUE);
  joined.insert(joined.end(), c2.begin(), c2.end());
  joined.insert(joined.end(), c3.begin(), c3.end());
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(Encrypt(key, plain), whole) << "a final part starts the next message afresh";

  Bytes odd(7);
  DWORD len = 7;
  EXPECT_FALSE(CryptEncrypt(key, 0, FALSE, 0, odd.data(), &len, 7)) << "a middle part is whole blocks";
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  Bytes tooSmall(40);
  len = 40;
  // A final 40-byte part needs 48 bytes for its padding block, so a 40-byte buffer gives
  // ERROR_MORE_DATA and the needed 48.
  EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, 0, tooSmall.data(), &len, 40));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(len, 48u);
  // More data than the buffer holds, or a length whose padding would wrap
  // round, is a wrong length: nothing is written, no length is made up.
  Bytes guard(16, 0xEE);
  // 17 claims more than the 16-byte buffer; max − 3 is 0xFFFFFFFC, four short of a multiple of 8,
  // so its padding would carry it to 2^32, which wraps to 0 in a DWORD.
  for (DWORD claimed : {DWORD{17}, std::numeric_limits<DWORD>::max() - 3}) {
    len = claimed;
    EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, 0, guard.data(), &len, 16)) << claimed;
    EXPECT_EQ(GetLastError(), NTE_BAD_LEN) << claimed;
  }
  EXPECT_EQ(guard, Bytes(16, 0xEE));
  len = std::numeric_limits<DWORD>::max() - 3;
  EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, 0, nullptr, &len, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_LEN);

  Bytes data = whole;
  len = static_cast<DWORD>(data.size());
  ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, data.data(), &len));
  data.resize(len);
  EXPECT_EQ(data, plain);
  // A wrong last block fails the padding check.
  HCRYPTKEY other = 0;
  ASSERT_TRUE(CryptGenKey(prov, CALG_3DES, 0, &other));
  // Each plaintext of 8 to 15 bytes encrypts to two blocks under the other key; deciphered with
  // the wrong key, the last block is random-looking and now and then passes as padding, so six
  // refusals out of eight are required.
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    data = Encrypt(other, Bytes(8 + i, 1));
    len = static_cast<DWORD>(data.size());
    if (!CryptDecrypt(key, 0, TRUE, 0, data.data(), &len)) {
      EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
      ++refused;
    }
  }
  EXPECT_GE(refused, 6);
  // A length that is not a whole number of blocks fails with NTE_BAD_DATA.
  len = 5;
  EXPECT_FALSE(CryptDecrypt(key, 0, TRUE, 0, data.data(), &len));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);

  Bytes iv(8);
  len = 8;
  ASSERT_TRUE(CryptGetKeyParam(key, KP_IV, iv.data(), &len, 0));
  EXPECT_EQ(iv, Bytes(8, 0)) << "the IV starts at zero";
  DWORD mode = 0;
  len = sizeof mode;
  ASSERT_TRUE(CryptGetKeyParam(key, KP_MODE, reinterpret_cast<BYTE*>(&mode), &len, 0));
  EXPECT_EQ(mode, static_cast<DWORD>(CRYPT_MODE_CBC));
  EXPECT_FALSE(CryptExportKey(key, 0, SIMPLEBLOB, 0, nullptr, &len)) << "not exportable";
}

TEST_F(SoftProvider, DerivedKeysFollowCryptoApisRule) {
  HCRYPTPROV prov = Verify();
  const Bytes password = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
  // Sets each byte's low bit so the byte has odd parity, making the -K value a proper DES key:
  // 0x00 becomes 0x01 and 0x03 becomes 0x02.
  auto parity = [](Bytes k) {
    for (BYTE& b : k) b = static_cast<BYTE>((b & 0xFE) | (__builtin_popcount(b & 0xFE) % 2 == 0 ? 1 : 0));
    return k;
  };
  // SHA-1 into three-key DES: SHA-1 of the value XORed into 0x36 bytes, then of
  // it XORed into 0x5C bytes.
  const Bytes sha1 = Digest(EVP_sha1(), password);
  Bytes b1(64, 0x36);
  Bytes b2(64, 0x5C);
  for (std::size_t i = 0; i < sha1.size(); ++i) {
    b1[i] ^= sha1[i];
    b2[i] ^= sha1[i];
  }
  // 20 SHA-1 bytes are too few for 24 key bytes, so both 64-byte blocks are hashed and the 40
  // bytes joined are cut to 24.
  Bytes k3des = Digest(EVP_sha1(), b1);
  const Bytes k2 = Digest(EVP_sha1(), b2);
  k3des.insert(k3des.end(), k2.begin(), k2.end());
  k3des.resize(24);
  const Bytes sha256 = Digest(EVP_sha256(), password);
  const Bytes md5 = Digest(EVP_md5(), password);
  // SHA-256's 32 bytes and MD5's 16 already cover 24 and 8 key bytes, so those keys are just the
  // hash's first bytes.
  struct Case {
    ALG_ID hash;
    ALG_ID alg;
    Bytes key;
    const char* openssl;
  } cases[] = {
      {CALG_SHA1, CALG_3DES, k3des, "-des-ede3-cbc"},
      {CALG_SHA_256, CALG_3DES, Bytes(sha256.begin(), sha256.begin() + 24), "-des-ede3-cbc"},
      {CALG_MD5, CALG_DES, Bytes(md5.begin(), md5.begin() + 8), "-des-cbc -provider legacy -provider default"},
  };
  const Bytes plain = {'d', 'e', 'r', 'i', 'v', 'e', 'd'};
  WriteFile(m_dir / "p.bin", plain);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.openssl);
    HCRYPTHASH h = HashOf(prov, c.hash, password);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptDeriveKey(prov, c.alg, h, 0, &key)) << std::hex << GetLastError();
    WriteFile(m_dir / "c.bin", Encrypt(key, plain));
    int status = 0;
    // The derived key's IV is zero, and openssl's output, errors included, must equal the
    // plaintext exactly.
    const std::string out = Openssl("enc -d " + std::string(c.openssl) + " -K " + Hex(parity(c.key)) +
                                        " -iv 0000000000000000 -in " + (m_dir / "c.bin"),
                                    &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, std::string(plain.begin(), plain.end()));
    CryptDestroyHash(h);
  }
  HCRYPTHASH h = HashOf(prov, CALG_SHA1, password);
  HCRYPTKEY key = 0;
  // RC4 is not offered; the 40-bit length below sits in the upper 16 flag bits.
  EXPECT_FALSE(CryptDeriveKey(prov, CALG_RC4, h, 0, &key));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  EXPECT_FALSE(CryptDeriveKey(prov, CALG_3DES, h, 40u << 16, &key)) << "a length the cipher does not have";
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
}

// ---- Provider parameters ------------------------------------------------------------------------

TEST_F(SoftProvider, TheAlgorithmListHoldsOnlyWhatWorks) {
  HCRYPTPROV prov = Verify();
  for (DWORD param : {static_cast<DWORD>(PP_ENUMALGS), static_cast<DWORD>(PP_ENUMALGS_EX)}) {
    SCOPED_TRACE(param);
    std::set<ALG_ID> listed;
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
      // The buffer is a PROV_ENUMALGS_EX, large enough for either parameter; the length returned
      // shows which structure was filled.
      PROV_ENUMALGS_EX e{};
      DWORD len = sizeof e;
      if (!CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(&e), &len, flags)) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        break;
      }
      EXPECT_EQ(len, param == PP_ENUMALGS ? sizeof(PROV_ENUMALGS) : sizeof(PROV_ENUMALGS_EX));
      listed.insert(e.aiAlgid);
      // Stops an enumeration that never ends.
      ASSERT_LT(listed.size(), 100u);
    }
    EXPECT_EQ(listed, (std::set<ALG_ID>{CALG_MD5, CALG_SHA1, CALG_SSL3_SHAMD5, CALG_SHA_256, CALG_SHA_384,
                                        CALG_SHA_512, CALG_RSA_SIGN, CALG_RSA_KEYX, CALG_DES, CALG_3DES,
                                        CALG_3DES_112}));
    // Every listed algorithm must really work: hashes are created and the rest are generated, RSA
    // at 512 bits to keep the test short.
    for (ALG_ID alg : listed) {
      if (GET_ALG_CLASS(alg) == ALG_CLASS_HASH) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, &h)) << alg;
        CryptDestroyHash(h);
      } else {
        HCRYPTKEY k = 0;
        const bool rsa = alg == CALG_RSA_SIGN || alg == CALG_RSA_KEYX;
        EXPECT_TRUE(CryptGenKey(prov, alg, rsa ? 512u << 16 : 0u, &k)) << alg;
        CryptDestroyKey(k);
      }
    }
    PROV_ENUMALGS_EX first{};
    DWORD len = sizeof first;
    ASSERT_TRUE(CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(&first), &len, CRYPT_FIRST));
    EXPECT_EQ(listed.count(first.aiAlgid), 1u) << "CRYPT_FIRST starts again";
  }
  HCRYPTKEY k = 0;
  // Unlisted ciphers, and a hash algorithm, cannot be generated as keys.
  for (ALG_ID alg : {CALG_RC2, CALG_RC4, CALG_MD2, CALG_SHA1})
    EXPECT_FALSE(CryptGenKey(prov, alg, 0, &k)) << alg;
}

TEST_F(SoftProvider, ProviderParametersAndRandomNumbers) {
  HCRYPTPROV prov = Verify();
  struct Case {
    DWORD param;
    DWORD value;
  } cases[] = {{PP_PROVTYPE, PROV_RSA_FULL}, {PP_IMPTYPE, CRYPT_IMPL_SOFTWARE}, {PP_KEYSPEC, 3}};
  for (const Case& c : cases) {
    DWORD v = 0;
    DWORD len = sizeof v;
    ASSERT_TRUE(CryptGetProvParam(prov, c.param, reinterpret_cast<BYTE*>(&v), &len, 0)) << c.param;
    EXPECT_EQ(v, c.value) << c.param;
  }
  DWORD len = 4;
  BYTE buf[64];
  // An unknown parameter number, and PP_ADMIN_PIN, which the provider does not set, both fail with
  // NTE_BAD_TYPE.
  EXPECT_FALSE(CryptGetProvParam(prov, 0x7777, buf, &len, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
  EXPECT_FALSE(CryptSetProvParam(prov, PP_ADMIN_PIN, buf, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);

  Bytes a(32, 0);
  Bytes b(32, 0);
  ASSERT_TRUE(CryptGenRandom(prov, 32, a.data()));
  ASSERT_TRUE(CryptGenRandom(prov, 32, b.data()));
  // Two 32-byte draws differ and neither is all zero; a request for 0 bytes with no buffer
  // succeeds.
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(32, 0));
  EXPECT_TRUE(CryptGenRandom(prov, 0, nullptr));
}

}  // namespace
