// Several threads fill records in the one working area at once, beside the
// functions that work in areas of their own; every text comes out whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "view_helpers.h"

namespace vexa::test {
namespace {

TEST(CertDataThreads, FillsShareTheAreaSafely) {
  PrivateStores stores;
  constexpr int kThreads = 6, kRounds = 40;
  std::vector<Der> certs;
  for (int t = 0; t < kThreads; ++t) {
    Spec spec;
    spec.serial = {static_cast<uint8_t>(0x10 + t), 0x01};
    spec.subject = {{"CN", "Thread " + std::to_string(t)}};
    spec.extensions = {{"crlDistributionPoints", "URI:http://crl/" + std::to_string(t)}};
    certs.push_back(MakeCert(spec));
  }
  ASSERT_EQ(AllocCertViewMem(), 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Der& der = certs[static_cast<size_t>(t)];
      char serial[8];
      std::snprintf(serial, sizeof serial, "%02X 01", 0x10 + t);
      const std::string cn = "Thread " + std::to_string(t);
      const std::string url = "http://crl/" + std::to_string(t);
      std::vector<CertViewData> records(kRounds);
      for (int r = 0; r < kRounds; ++r) {
        if (AllocCertViewMem() != 0) ++failures;  // the area exists: kept
        CertViewData& d = records[static_cast<size_t>(r)];
        if (GetCertificateDataFromBuffer(der.data(), static_cast<DWORD>(der.size()), &d) != 0) ++failures;
        if (std::strcmp(d.serialNumber, serial) != 0) ++failures;
        if (d.subject == nullptr || cn != d.subject->value) ++failures;
        CrlAddressEntry entry{};
        DWORD count = 1;
        if (GetCRLAddress(der.data(), static_cast<DWORD>(der.size()), &entry, &count) != 0 || count != 1 ||
            url != entry.text)
          ++failures;
        Context ctx = MakeContext(der);
        char name[32] = {};
        if (!ctx || GetSignerCommonNameCertificateData(ctx.get(), name) != 0 || cn != name) ++failures;
      }
      // Every record of this thread is still whole after the others' fills.
      for (const CertViewData& d : records)
        if (std::strcmp(d.serialNumber, serial) != 0 || std::strlen(d.fingerprint) != 59) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(FreeCertViewMem(), 0);
}

}  // namespace
}  // namespace vexa::test
