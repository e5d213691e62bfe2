// Many threads on one provider context at once: hashing, signing and
// verifying, session-key encryption, handles made and destroyed, and
// enumerations; every result still checks out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "vexa/services/wincrypt.h"

namespace {

using Bytes = std::vector<BYTE>;

TEST(SoftProviderThreads, ThreadsShareAContextAndItsKeys) {
  vexa::test::TempDir dir("capi-threads");
  // Keys go to a fresh temporary folder where CRYPT_NEWKEYSET creates the "shared" container, so
  // no earlier run's keys interfere.
  setenv("VEXA_KEYS_DIR", (dir / "keys").c_str(), 1);
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "shared", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  HCRYPTKEY sig = 0;
  // 512u << 16 asks for a 512-bit signature key, whose signatures are 64 bytes, the size of the
  // buffer s below.
  ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 512u << 16, &sig));
  HCRYPTKEY session = 0;
  ASSERT_TRUE(CryptGenKey(prov, CALG_3DES, 0, &session));

  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  // failures is atomic because every thread adds to it without any other lock.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread and round hashes a different length, t * 100 + i + 1, from 1 to 540 bytes.
        const Bytes data(static_cast<std::size_t>(t * 100 + i + 1), static_cast<BYTE>(t));
        HCRYPTHASH h = 0;
        if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &h) ||
            !CryptHashData(h, data.data(), static_cast<DWORD>(data.size()), 0)) {
          ++failures;
          continue;
        }
        Bytes s(64);
        DWORD len = static_cast<DWORD>(s.size());
        if (!CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, s.data(), &len) ||
            !CryptVerifySignatureA(h, s.data(), len, sig, nullptr, 0))
          ++failures;
        CryptDestroyHash(h);

        // One shared session key: each whole message is enciphered under its
        // lock, so every result deciphers again.
        Bytes buf(24, static_cast<BYTE>(i));
        // 16 bytes go in, and the final block adds 8 bytes of padding, so 24 fills the buffer
        // exactly. Deciphering must give back 16 bytes with the first byte intact.
        DWORD n = 16;
        if (!CryptEncrypt(session, 0, TRUE, 0, buf.data(), &n, static_cast<DWORD>(buf.size())) || n != 24) {
          ++failures;
        } else if (!CryptDecrypt(session, 0, TRUE, 0, buf.data(), &n) || n != 16 ||
                   buf[0] != static_cast<BYTE>(i)) {
          ++failures;
        }

        HCRYPTKEY user = 0;
        // Each round takes and destroys its own handle to the stored signature key, so handles are
        // made and removed across threads.
        if (!CryptGetUserKey(prov, AT_SIGNATURE, &user) || !CryptDestroyKey(user)) ++failures;
        PROV_ENUMALGS e{};
        len = sizeof e;
        // The result is ignored. With CRYPT_FIRST every fifth round, threads restart the
        // enumeration on the shared context while others step it, so the test checks only that
        // these calls run alongside the rest.
        CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&e), &len, i % 5 == 0 ? CRYPT_FIRST : 0);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(CryptDestroyKey(session));
  EXPECT_TRUE(CryptDestroyKey(sig));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  unsetenv("VEXA_KEYS_DIR");
}

}  // namespace
