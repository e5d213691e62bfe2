// Certificate contexts and stores used by several threads at once: one store
// handle shared by threads that add, enumerate, find, change properties and
// delete, and one context duplicated, read and changed by all of them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "cert_maker.h"  // OpenSSL's headers before the CryptoAPI names
#include <vexa/services/wincert.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

using vexa::test::CertSpec;
using vexa::test::Der;
using vexa::test::MakeCert;

namespace {

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr int kThreads = 4;
constexpr int kEach = 15;

// Builds kThreads lists of kEach DER certificates. Thread t's certificates share the subject
// "Thread t" and differ by serial, so all 60 are distinct and no two threads ever add the same
// one.
std::vector<std::vector<Der>> MakeCerts() {
  std::vector<std::vector<Der>> certs(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      CertSpec spec;
      spec.subject = {{"CN", "Thread " + std::to_string(t)}};
      // The serial is the two bytes {t+1, i+1}. For example, thread 2's fourth certificate gets
      // {3, 4}; with these counts neither byte is ever zero.
      spec.serial = {static_cast<uint8_t>(t + 1), static_cast<uint8_t>(i + 1)};
      certs[t].push_back(MakeCert(spec));
    }
  return certs;
}

// Counts entries by enumeration. Each call takes back the previous context, so the loop leaves
// nothing to free once it returns null.
int Count(HCERTSTORE store) {
  int n = 0;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) ++n;
  return n;
}

// Each thread adds its certificates, gives each key-provider information,
// finds it again among the others' and deletes it; the store ends empty and
// nothing fails.
void Exercise(HCERTSTORE store) {
  const auto certs = MakeCerts();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread takes t by value and shares everything else by reference. The failure counter is
    // atomic because every thread increments it.
    threads.emplace_back([&, t] {
      // Produces the names "Thread 0" to "Thread 3". The single appended digit only stays a digit
      // while kThreads is at most 10.
      std::u16string container = u"Thread " + std::u16string(1, static_cast<char16_t>(u'0' + t));
      std::u16string provider = u"VEXA_CSP";
      for (const Der& der : certs[t]) {
        PCCERT_CONTEXT stored = nullptr;
        // stored receives the store's own context for the entry, which holds a reference until it
        // is freed at the end of the iteration.
        if (!CertAddEncodedCertificateToStore(store, kEnc, der.data(), static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_REPLACE_EXISTING, &stored)) {
          ++failures;
          continue;
        }
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = container.data();
        info.pwszProvName = provider.data();
        info.dwProvType = 1;
        info.dwKeySpec = 2;
        if (!CertSetCertificateContextProperty(stored, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) ++failures;
        // Other threads may be deleting their own entries at the same moment, but this thread's
        // entry is still in the store, so the count is at least one.
        if (Count(store) < 1) ++failures;
        BYTE hash[20];
        DWORD cb = sizeof hash;
        // Reads the 20-byte SHA-1 hash, which is then used to find the entry again among the other
        // threads' entries.
        CertGetCertificateContextProperty(stored, CERT_SHA1_HASH_PROP_ID, hash, &cb);
        CRYPT_HASH_BLOB blob{20, hash};
        PCCERT_CONTEXT found = CertFindCertificateInStore(store, kEnc, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
        if (found == nullptr) {
          ++failures;
        } else {
          DWORD size = 0;
          if (!CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) ++failures;
          // Deleting takes over the found context's reference, so found is not freed separately.
          if (!CertDeleteCertificateFromStore(found)) ++failures;
        }
        // stored is still a live reference after its entry was deleted. Freeing it balances the
        // one the add handed out.
        CertFreeCertificateContext(stored);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every certificate that was added has been deleted exactly once, so the store ends empty.
  EXPECT_EQ(Count(store), 0);
}

TEST(StoreThreads, SharedMemoryStore) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, kEnc, 0, 0, nullptr);
  ASSERT_NE(store, nullptr);
  Exercise(store);
  EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST(StoreThreads, SharedFolderStore) {
  vexa::test::TempDir dir("vexa-capi-store-threads");
  ::setenv("VEXA_CERT_STORE_DIR", dir.str().c_str(), 1);
  HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
  ASSERT_NE(store, nullptr);
  Exercise(store);
  // With CERT_CLOSE_STORE_CHECK_FLAG, closing returns FALSE while any context is still referenced,
  // so this also checks that every reference was freed.
  EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
  ::unsetenv("VEXA_CERT_STORE_DIR");
}

// Four threads each duplicate, change and free one shared context 200 times.
TEST(StoreThreads, OneContextManyThreads) {
  const Der der = MakeCert(CertSpec{});
  PCCERT_CONTEXT shared = CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(shared, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        PCCERT_CONTEXT dup = CertDuplicateCertificateContext(shared);
        BYTE value[2] = {static_cast<BYTE>(t), static_cast<BYTE>(i)};
        CRYPT_DATA_BLOB blob{sizeof value, value};
        if (!CertSetCertificateContextProperty(dup, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob)) ++failures;
        BYTE out[2];
        DWORD cb = sizeof out;
        // Another thread may overwrite the name between the set and this get. Every writer stores
        // 2 bytes, so only the length is checked, not the value.
        if (!CertGetCertificateContextProperty(dup, CERT_FRIENDLY_NAME_PROP_ID, out, &cb) || cb != 2) ++failures;
        if (dup->cbCertEncoded != der.size()) ++failures;
        if (!CertFreeCertificateContext(dup)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // All duplicates are freed by now, so this releases the last reference.
  EXPECT_TRUE(CertFreeCertificateContext(shared));
}

}  // namespace
