// The working area: it grows without moving what it holds, stops at its limit
// (texts past it are left empty and the fill says so), and a certificate for
// which CryptoAPI gives no fingerprint still fills the rest of its record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "view_helpers.h"

namespace vexa::test {
namespace {

class WorkingArea : public ::testing::Test {
 protected:
  void TearDown() override { FreeCertViewMem(); }

  static LONG Fill(const Der& der, CertViewData& d) {
    return GetCertificateDataFromBuffer(der.data(), static_cast<DWORD>(der.size()), &d);
  }

  // A certificate with n extensions the viewer does not know, every third one
  // critical, each value `size` printable bytes naming its index.
  static Der ManyExtensions(size_t n, size_t size) {
    Spec spec;
    for (size_t i = 0; i < n; ++i) {
      std::string value = "ext" + std::to_string(i) + ":";
      value.resize(size, static_cast<char>('a' + i % 26));
      spec.extensions.push_back({"1.3.6.1.4.1.99999.5." + std::to_string(i), value, true, i % 3 == 0});
    }
    return MakeCert(spec);
  }

  PrivateStores m_stores;
};

TEST_F(WorkingArea, WithoutAreaEveryTextIsEmpty) {
  EXPECT_EQ(FreeCertViewMem(), static_cast<LONG>(ERROR_INVALID_HANDLE)) << "no area to release";
  CertViewData d{};
  ASSERT_EQ(Fill(MakeCert(Spec{}), d), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  for (const char* text : {d.signatureAlgorithm, d.publicKeyAlgorithm, d.validFrom, d.validTo, d.fingerprint,
                           d.certificateHash, d.publicKey, d.eMail, d.serialNumber, d.version}) {
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
  }
  // The key-usage list keeps its one promised entry, with an empty text.
  ASSERT_NE(d.keyUsages, nullptr);
  EXPECT_STREQ(d.keyUsages->text, "");
  EXPECT_EQ(d.keyUsages->next, nullptr);
  EXPECT_EQ(d.subject, nullptr);
  EXPECT_EQ(d.issuer, nullptr);
}

TEST_F(WorkingArea, ThousandsOfExtensionsFillTheRecord) {
  ASSERT_EQ(AllocCertViewMem(), 0);
  CertViewData first{};
  ASSERT_EQ(Fill(MakeCert(Spec{}), first), 0);
  const std::string firstSerial = first.serialNumber, firstFingerprint = first.fingerprint;
  const char* firstSerialAt = first.serialNumber;

  constexpr size_t kCount = 3000;
  const Der der = ManyExtensions(kCount, 60);
  CertViewData d{};
  ASSERT_EQ(Fill(der, d), 0);
  EXPECT_EQ(GetLastError(), 0u) << "every text had room";
  const auto plain = Exts(d.extensions);
  const auto critical = Exts(d.criticalExtensions);
  ASSERT_EQ(plain.size() + critical.size(), kCount);
  size_t p = 0, c = 0;
  for (size_t i = 0; i < kCount; ++i) {
    const ExtRow& row = i % 3 == 0 ? critical[c++] : plain[p++];
    EXPECT_EQ(row.first, "Additional Extension");
    ASSERT_EQ(row.second.size(), 60u);
    ASSERT_EQ(row.second.rfind("ext" + std::to_string(i) + ":", 0), 0u) << "in certificate order";
  }
  EXPECT_STREQ(d.serialNumber, "01 02");
  // The first record's texts did not move while the area grew.
  EXPECT_EQ(first.serialNumber, firstSerialAt);
  EXPECT_EQ(std::string(first.serialNumber), firstSerial);
  EXPECT_EQ(std::string(first.fingerprint), firstFingerprint);
}

TEST_F(WorkingArea, PastTheLimitTextsAreLeftEmpty) {
  ASSERT_EQ(AllocCertViewMem(), 0);
  CertViewData small{};
  ASSERT_EQ(Fill(MakeCert(Spec{}), small), 0);
  const std::string smallFingerprint = small.fingerprint;

  // More extension text than the whole area holds.
  constexpr size_t kCount = 160, kSize = 64 * 1024;
  static_assert(kCount * kSize > CERTVIEW_AREA_LIMIT);
  CertViewData d{};
  ASSERT_EQ(Fill(ManyExtensions(kCount, kSize), d), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << "the fill says texts were left out";
  EXPECT_STREQ(d.serialNumber, "01 02") << "the fields before the extensions are whole";
  EXPECT_STREQ(d.version, "Version 3");
  auto rows = Exts(d.extensions);
  const auto critical = Exts(d.criticalExtensions);
  rows.insert(rows.end(), critical.begin(), critical.end());
  ASSERT_LE(rows.size(), kCount);
  size_t whole = 0;
  for (const auto& row : rows) {
    EXPECT_TRUE(row.second.empty() || row.second.size() == kSize) << "a text is whole or empty";
    if (!row.second.empty()) ++whole;
  }
  EXPECT_GT(whole, 0u);
  EXPECT_LT(whole, kCount);
  EXPECT_LE(whole * kSize, static_cast<size_t>(CERTVIEW_AREA_LIMIT));

  // The first record is intact.
  EXPECT_EQ(std::string(small.fingerprint), smallFingerprint);

  // A fresh area has room again.
  ASSERT_EQ(FreeCertViewMem(), 0);
  ASSERT_EQ(AllocCertViewMem(), 0);
  CertViewData again{};
  ASSERT_EQ(Fill(MakeCert(Spec{}), again), 0);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_STREQ(again.serialNumber, "01 02");
}

TEST_F(WorkingArea, SecondAllocKeepsTheTexts) {
  ASSERT_EQ(AllocCertViewMem(), 0);
  CertViewData d{};
  ASSERT_EQ(Fill(MakeCert(Spec{}), d), 0);
  ASSERT_EQ(AllocCertViewMem(), 0);
  EXPECT_STREQ(d.serialNumber, "01 02");
  EXPECT_EQ(FreeCertViewMem(), 0);
  EXPECT_EQ(FreeCertViewMem(), static_cast<LONG>(ERROR_INVALID_HANDLE));
}

TEST_F(WorkingArea, NoFingerprintPropertyLeavesThatFieldEmpty) {
  ASSERT_EQ(AllocCertViewMem(), 0);
  Spec spec;
  spec.serial = {0x0A, 0x0B};
  spec.extensions = {{"keyUsage", "digitalSignature"}};
  Context ctx = MakeContext(MakeCert(spec));
  ASSERT_TRUE(ctx);
  // The caller's copy of the context whose encoding CryptoAPI cannot read:
  // it has no SHA-1 property to give.
  BYTE junk[] = {0x30, 0x01, 0xFF};
  CERT_CONTEXT copy = *ctx;
  copy.pbCertEncoded = junk;
  copy.cbCertEncoded = sizeof junk;
  DWORD size = 0;
  ASSERT_FALSE(CertGetCertificateContextProperty(&copy, CERT_SHA1_HASH_PROP_ID, nullptr, &size));

  CertViewData d{};
  EXPECT_EQ(GetCertificateDataFromContext(&copy, &d), 0) << "the calling thread goes on";
  EXPECT_STREQ(d.fingerprint, "");
  EXPECT_STREQ(d.serialNumber, "0A 0B");
  EXPECT_STREQ(d.version, "Version 3");
  EXPECT_EQ(Usages(d.keyUsages), std::vector<std::string>{"Digital Signature"});
  EXPECT_EQ(std::get<1>(Names(d.subject).at(0)), "Test Subject");
  EXPECT_NE(std::string(d.validFrom), "");
  EXPECT_NE(std::string(d.publicKey), "");
  ASSERT_NE(d.certificateHash, nullptr);
  EXPECT_EQ(std::strlen(d.certificateHash), 59u) << "the hash of the bytes the context names";
}

}  // namespace
}  // namespace vexa::test
