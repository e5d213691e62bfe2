// Provider dispatch: the built-in provider by name or by type, providers of
// the registry's list loaded as libraries and called through their CP* entry
// points with the caller's container, and every handle checked on use.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vexa/services/wincrypt.h"

namespace {

using Bytes = std::vector<BYTE>;

// Builds a registry file in a temporary folder that lists stub provider libraries, a library path
// that does not exist, the library holding the Crypt* functions themselves, a mismatched type and
// an entry without a path. It then points the library at that file through environment variables.
// Each test calls CryptAcquireContextA by name and type and checks the reported error. For the
// registered stub, it reads the stub's own call log to see which CP* entry points were reached and
// with what arguments. Handles of every kind are also given to the wrong functions and used after
// release, and several threads load one registered provider at once.
std::string OwnLibraryPath() {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&CryptAcquireContextA), &info);
  return info.dli_fname != nullptr ? info.dli_fname : "";
}

// Each test gets a fresh temporary folder; SetUp must finish before any Crypt* call because the
// environment variables lead the library to its registry and keys, and TearDown unsets them so no
// later test reads this file.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream reg(m_dir / "registry.reg");
    reg << "Windows Registry Editor Version 5.00\n\n";
    Provider(reg, "VEXA_CSP", VEXA_capi_stub_provider, 1);
    Provider(reg, "Stub Without Sign", VEXA_capi_stub_partial, 1);
    Provider(reg, "Missing Library", "/nonexistent/libnothing.so", 1);
    Provider(reg, "No Entry Points", OwnLibraryPath(), 1);
    Provider(reg, "Other Type", VEXA_capi_stub_provider, 24);
    // An entry with a type but no Image Path value; asking for it fails as not defined, the same
    // as a name never registered.
    reg << "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Cryptography\\Defaults\\Provider\\No Path]\n"
           "\"Type\"=dword:00000001\n\n";
    reg.close();
    setenv("VEXA_REGISTRY", (m_dir / "registry.reg").c_str(), 1);
    setenv("VEXA_KEYS_DIR", (m_dir / "keys").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VEXA_REGISTRY");
    unsetenv("VEXA_KEYS_DIR");
  }

  // Writes one provider key in .reg syntax; dword values are hex, so type 24 goes out as dword:18,
  // and std::dec restores the stream for the next entry.
  static void Provider(std::ofstream& reg, const std::string& name, const std::string& path, int type) {
    reg << "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Cryptography\\Defaults\\Provider\\" << name << "]\n"
        << "\"Image Path\"=\"" << path << "\"\n"
        << "\"Type\"=dword:" << std::hex << type << std::dec << "\n\n";
  }

  // The stub's record of its calls (the library the dispatcher loaded).
  static std::string StubLog() {
    // RTLD_NOLOAD returns the library only if it is already mapped, so this finds the copy the
    // dispatcher loaded rather than loading a fresh one with an empty log; dlclose drops only this
    // call's extra reference.
    void* lib = dlopen(VEXA_capi_stub_provider, RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return "(stub not loaded)";
    auto fn = reinterpret_cast<const char* (*)()>(dlsym(lib, "StubProviderLog"));
    std::string log = fn != nullptr ? fn() : "(no log)";
    dlclose(lib);
    return log;
  }

  vexa::test::TempDir m_dir{"capi-dispatch"};
};

TEST_F(Dispatch, NamesThatDoNotGiveAProviderFailWithTheirReason) {
  // The three entries whose library is absent or cannot serve as a provider all give
  // NTE_PROVIDER_DLL_FAIL, unlike names never registered; a backslash in a name does not reach a
  // sub-key, and with no name type 24 has no default even though a registered entry carries it.
  struct Case {
    const char* name;
    DWORD type;
    DWORD error;
  } cases[] = {
      {"Unregistered Provider", PROV_RSA_FULL, NTE_KEYSET_NOT_DEF},
      {"Missing Library", PROV_RSA_FULL, NTE_PROVIDER_DLL_FAIL},
      {"No Entry Points", PROV_RSA_FULL, NTE_PROVIDER_DLL_FAIL},
      {"Stub Without Sign", PROV_RSA_FULL, NTE_PROVIDER_DLL_FAIL},
      {"No Path", PROV_RSA_FULL, NTE_KEYSET_NOT_DEF},
      {"Other Type", PROV_RSA_FULL, NTE_PROV_TYPE_NO_MATCH},
      {"VEXA_CSP", 24, NTE_PROV_TYPE_NO_MATCH},
      {MS_ENHANCED_PROV_A, 24, NTE_PROV_TYPE_NO_MATCH},
      {nullptr, 24, NTE_PROV_TYPE_NOT_DEF},
      {"Provider\\VEXA_CSP", PROV_RSA_FULL, NTE_KEYSET_NOT_DEF},
  };
  // Each failing acquire must set its own error and also write 0 to the handle, which starts at
  // 12345 so a value left untouched is caught.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(no name)");
    HCRYPTPROV h = 12345;
    EXPECT_FALSE(CryptAcquireContextA(&h, nullptr, c.name, c.type, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(h, 0u);
  }
  // A null handle pointer fails with ERROR_INVALID_PARAMETER even though this name and type would
  // otherwise give the built-in provider.
  EXPECT_FALSE(CryptAcquireContextA(nullptr, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Dispatch, TheBuiltInProviderAnswersToItsNameAndToNoName) {
  // Null, empty, the exact name and the same name in lower case all reach the built-in provider,
  // so name matching ignores case, and PP_NAME reports the canonical spelling each time.
  for (const char* name : {static_cast<const char*>(nullptr), "", MS_ENHANCED_PROV_A,
                           "microsoft enhanced cryptographic provider v1.0"}) {
    SCOPED_TRACE(name ? name : "(null)");
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, name, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), 0u);
    char text[64] = {};
    DWORD len = sizeof text;
    ASSERT_TRUE(CryptGetProvParam(h, PP_NAME, reinterpret_cast<BYTE*>(text), &len, 0));
    EXPECT_STREQ(text, MS_ENHANCED_PROV_A);
    EXPECT_TRUE(CryptReleaseContext(h, 0));
  }
}

TEST_F(Dispatch, ARegisteredProviderReceivesTheCallsWithTheContainerName) {
  HCRYPTPROV h = 0;
  // CRYPT_SILENT is 0x40, which the stub logs in hex as flags=40, and type 1 is PROV_RSA_FULL; the
  // container and provider name arrive exactly as the caller passed them.
  ASSERT_TRUE(CryptAcquireContextA(&h, "Card Key 1", "VEXA_CSP", PROV_RSA_FULL, CRYPT_SILENT)) << std::hex
                                                                                                 << GetLastError();
  EXPECT_NE(StubLog().find("CPAcquireContext container=Card Key 1 flags=40 name=VEXA_CSP type=1"),
            std::string::npos)
      << StubLog();

  // A hash made by the provider (which hashes in its delegate, the built-in
  // provider) and its "signature" (the value reversed).
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(h, CALG_SHA1, 0, 0, &hash));
  const Bytes data = {'a', 'b', 'c'};
  ASSERT_TRUE(CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0));
  Bytes sig(20);
  DWORD sigLen = static_cast<DWORD>(sig.size());
  ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &sigLen));
  Bytes expected(20);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), expected.data(), &n, EVP_sha1(), nullptr);
  EXPECT_EQ(sig, Bytes(expected.rbegin(), expected.rend()));

  // A key pseudo-handle of the provider reaches it unchanged behind the
  // caller's own handle.
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(h, AT_SIGNATURE, &key));
  // The caller's key handle comes from the dispatcher's handle table, which never gives 0 to 3, so
  // it stays distinct from the provider's own small key numbers.
  EXPECT_GT(key, 3u);
  ALG_ID alg = 0;
  DWORD algLen = sizeof alg;
  ASSERT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &algLen, 0));
  EXPECT_EQ(alg, CALG_RSA_SIGN);
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_FALSE(CryptGetUserKey(h, AT_KEYEXCHANGE, &key));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY) << "the provider's error reaches the caller";

  EXPECT_TRUE(CryptReleaseContext(h, 0));
  const std::string log = StubLog();
  // The stub logs ids in hex: 8004 is CALG_SHA1, 3 is the byte count of abc, spec 2 is
  // AT_SIGNATURE, and CPGetUserKey 1 is the refused AT_KEYEXCHANGE request.
  for (const char* call : {"CPCreateHash 8004", "CPHashData 3", "CPSignHash spec=2", "CPGetUserKey 2",
                           "CPGetKeyParam 2 7", "CPDestroyKey 2", "CPGetUserKey 1", "CPReleaseContext"})
    EXPECT_NE(log.find(call), std::string::npos) << call << " missing from\n" << log;

  // The context is gone, and its hash with it.
  EXPECT_FALSE(CryptHashData(hash, data.data(), 1, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
  EXPECT_FALSE(CryptReleaseContext(h, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

TEST_F(Dispatch, AProviderRefusingTheContainerLeavesNoHandle) {
  HCRYPTPROV h = 99;
  // Flags 0 asks to open an existing container; the stub's NTE_BAD_KEYSET for an unknown one is
  // passed on, and the handle preset to 99 is zeroed.
  EXPECT_FALSE(CryptAcquireContextA(&h, "missing", "VEXA_CSP", PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  EXPECT_EQ(h, 0u);
}

TEST_F(Dispatch, EveryFunctionChecksItsHandles) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGenKey(prov, CALG_3DES, CRYPT_EXPORTABLE, &key));
  BYTE buf[64];
  DWORD len = sizeof buf;

  // Zero, small numbers the table never gives, a live hash or key handle (right table, wrong kind)
  // and a neighbour of a live handle must each fail with NTE_BAD_UID in every provider function
  // tried.
  for (HCRYPTPROV bad : {HCRYPTPROV{0}, HCRYPTPROV{1}, HCRYPTPROV{3}, HCRYPTPROV{hash}, HCRYPTPROV{key},
                         prov + 1}) {
    SCOPED_TRACE(bad);
    HCRYPTHASH out = 0;
    EXPECT_FALSE(CryptCreateHash(bad, CALG_SHA1, 0, 0, &out));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
    EXPECT_FALSE(CryptGetProvParam(bad, PP_NAME, buf, &len, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
    EXPECT_FALSE(CryptGenRandom(bad, 8, buf));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  }
  for (HCRYPTKEY bad : {HCRYPTKEY{0}, HCRYPTKEY{2}, HCRYPTKEY{prov}, HCRYPTKEY{hash}}) {
    SCOPED_TRACE(bad);
    len = sizeof buf;
    EXPECT_FALSE(CryptGetKeyParam(bad, KP_ALGID, buf, &len, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    EXPECT_FALSE(CryptDestroyKey(bad));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  }
  for (HCRYPTHASH bad : {HCRYPTHASH{0}, HCRYPTHASH{prov}, HCRYPTHASH{key}}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CryptHashData(bad, buf, 1, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    EXPECT_FALSE(CryptDestroyHash(bad));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
  }

  // A key of one context does not serve another context's hash.
  HCRYPTPROV other = 0;
  ASSERT_TRUE(CryptAcquireContextA(&other, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  HCRYPTHASH otherHash = 0;
  ASSERT_TRUE(CryptCreateHash(other, CALG_SHA1, 0, 0, &otherHash));
  DWORD dataLen = 8;
  EXPECT_FALSE(CryptEncrypt(key, otherHash, TRUE, 0, buf, &dataLen, sizeof buf));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
  HCRYPTKEY derived = 0;
  EXPECT_FALSE(CryptDeriveKey(prov, CALG_DES, otherHash, 0, &derived));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH);

  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_FALSE(CryptDestroyKey(key)) << "a destroyed key is refused";
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  EXPECT_TRUE(CryptDestroyHash(hash));
  EXPECT_TRUE(CryptDestroyHash(otherHash));
  EXPECT_TRUE(CryptReleaseContext(other, 0));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  EXPECT_FALSE(CryptReleaseContext(prov, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

// Six threads each acquire, hash, sign and release thirty times against VEXA_CSP, so the first
// loads of the library race; a failed step only increments the counter, so one bad round does not
// stop the rest.
TEST_F(Dispatch, ThreadsLoadAndUseOneRegisteredProviderAtOnce) {
  constexpr int kThreads = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        HCRYPTPROV h = 0;
        const std::string container = "thread " + std::to_string(t);
        if (!CryptAcquireContextA(&h, container.c_str(), "VEXA_CSP", PROV_RSA_FULL, 0)) {
          ++failures;
          continue;
        }
        HCRYPTHASH hash = 0;
        BYTE sig[20];
        DWORD len = sizeof sig;
        if (!CryptCreateHash(h, CALG_SHA1, 0, 0, &hash) || !CryptHashData(hash, sig, 4, 0) ||
            !CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &len) || len != 20)
          ++failures;
        if (!CryptDestroyHash(hash) || !CryptReleaseContext(h, 0)) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_NE(StubLog().find("CPAcquireContext container=thread 5"), std::string::npos);
}

}  // namespace
