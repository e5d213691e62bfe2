// The engine's joined layers against the real pcscd: a slot attached with a
// directory path loads the directory of a personalised virtual card, its
// certificates, data objects and 3DES keys become objects of the collections,
// a later attach takes the shared block instead of reading the card, and a
// close with nothing changed writes nothing.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include <memory>
#include <set>
#include <string>

#include "binding/directory_binding.h"
#include "card_engine.h"
#include "card_suite.h"
#include "directory/model.h"
#include "test_slot_env.h"
#include "vexa/kernel/objs.h"
#include "vexa/kernel/slots.h"
#include "vexa/kernel/token.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

using slot_test::EngineEnv;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;
using card_engine::Attach;
using card_engine::Bytes;
using card_engine::CertByLabel;
using card_engine::Count;
using card_engine::Handles;
using card_engine::kEngineAid;
using card_engine::Take;
using card_engine::Wide;

namespace {

class Binding : public card_engine::CardSuite<::testing::TestWithParam<const char*>> {
 protected:
  void SetUp() override {
    CardSuite::SetUp();
    profile = card_engine::EngineProfile(GetParam());
    image = s_bed->Dir() + "/" + GetParam() + ".img";
    perso = vexa::vcard::PersonaliseCard(image, profile);
  }

  DWORD SlotOf(CSlots& s) { return card_engine::RequireSlot(s, reader); }

  // The labels of the slot's objects of a type (read as data-object labels).
  static std::multiset<std::string> Labels(DWORD h, DWORD type) {
    std::multiset<std::string> out;
    for (const DWORD obj : Handles(h, type)) {
      DataObj d;
      if (type == 16 && d.put_hHandle(obj) == 0) {
        long len = 0;
        BSTR l = nullptr;
        EXPECT_EQ(d.get_Label(&len, &l), 0);
        const Bytes b = Take(l);
        out.insert(std::string(b.begin(), b.end()));
      } else {
        out.insert("");
      }
    }
    return out;
  }

  // The DER of each certificate PEM file perso wrote next to the image.
  std::set<Bytes> PemCertificates() const {
    std::set<Bytes> out;
    for (const auto& f : perso.files) {
      if (f.size() < 9 || f.compare(f.size() - 9, 9, "-cert.pem") != 0) continue;
      FILE* fp = std::fopen(f.c_str(), "r");
      if (fp == nullptr) continue;
      X509* x = PEM_read_X509(fp, nullptr, nullptr, nullptr);
      std::fclose(fp);
      if (x == nullptr) continue;
      unsigned char* der = nullptr;
      const int n = i2d_X509(x, &der);
      if (n > 0) out.insert(Bytes(der, der + n));
      OPENSSL_free(der);
      X509_free(x);
    }
    return out;
  }

  std::string image;
  vexa::vcard::CardProfile profile;
  vexa::vcard::PersoResult perso;
};

TEST_P(Binding, AttachLoadsTheDirectoryIntoObjects) {
  VirtualCard card(*s_bed, reader, image);
  {
    CSlots s;
    ASSERT_EQ(s.LoadSlots(0), 0);
    const DWORD h = SlotOf(s);
    long version = 0;
    EXPECT_EQ(s.get_GDOversion(h, &version), 0);
    EXPECT_EQ(version, 1) << "no directory loaded yet";
    ASSERT_EQ(Attach(s, h), 0);
    EXPECT_EQ(vexa::kernel::binding::LoadedCount(h), 1u);
    EXPECT_EQ(s.get_GDOversion(h, &version), 0);
    EXPECT_EQ(version, 2);
    EXPECT_EQ(s.get_GDOversion(h ^ 0x100, &version), CSlotsDefs::ERR_NO_SLOT_FOUND);

    std::size_t certs = 0;
    for (const auto& k : profile.keys) {
      if (!k.certificate) continue;
      ++certs;
      EXPECT_NE(CertByLabel(h, k.label), 0u) << "certificate " << k.label;
    }
    EXPECT_EQ(CertByLabel(h, "no such label"), 0u);
    // Each certificate reads back as perso wrote it (the PEM file's DER).
    const auto pems = PemCertificates();
    EXPECT_FALSE(pems.empty());
    for (const auto& k : perso.keys) {
      if (k.certificate.empty()) continue;
      CrtX509 c;
      ASSERT_EQ(c.put_hHandle(CertByLabel(h, k.label)), 0) << k.label;
      long len = 0;
      BSTR b = nullptr;
      ASSERT_EQ(c.Read(&len, &b), 0) << k.label;
      const Bytes der = Take(b);
      EXPECT_EQ(der, k.certificate) << k.label;
      EXPECT_EQ(pems.count(der), 1u) << k.label;
    }
    std::multiset<std::string> data;
    for (const auto& d : profile.data) data.insert(d.label);
    EXPECT_EQ(Labels(h, 16), data);
    EXPECT_EQ(Labels(h, 64).size(), profile.des3.size());
    EXPECT_GE(Labels(h, 8).size(), certs);

    // A second attach of the same mark keeps what it has: no card read.
    card.ClearLog();
    ASSERT_EQ(Attach(s, h), 0);
    EXPECT_EQ(Count(card, {0x00, 0xB0}), 0);
    EXPECT_NE(CertByLabel(h, profile.keys.front().label), 0u);

    // Another token on the same card (another process's path): the directory
    // comes from the shared block, with no SELECT of the directory file and no
    // READ BINARY.
    card.ClearLog();
    {
      CToken t(0x77, reader);
      ASSERT_EQ(t.OpenToken(), 0);
      ASSERT_EQ(t.AttachAID(profile.aid, Bytes{0x00, 0x01}), 0);
      EXPECT_EQ(Count(card, {0x00, 0xB0}), 0) << "no READ BINARY";
      for (const auto& e : card.Log())
        EXPECT_FALSE(e.command.size() >= 7 && e.command[1] == 0xA4 && e.command[5] == 0x00 &&
                     e.command[6] == 0x01)
            << "no SELECT of the directory file";
      EXPECT_EQ(vexa::kernel::binding::LoadedCount(0x77), 1u);
      EXPECT_NE(CertByLabel(0x77, profile.keys.front().label), 0u);
      std::vector<BYTE> uid;
      ASSERT_EQ(t.GetUID(uid), 0);
      EXPECT_EQ(t.CloseToken(uid, FALSE), 0);
      EXPECT_EQ(vexa::kernel::binding::LoadedCount(0x77), 0u);
      EXPECT_EQ(CertByLabel(0x77, profile.keys.front().label), 0u);
    }
    EXPECT_NE(CertByLabel(h, profile.keys.front().label), 0u) << "the first slot's objects stay";

    // Releasing the table with nothing changed writes nothing to the card.
    card.ClearLog();
    ASSERT_EQ(s.UnloadSlots(), 0);
    EXPECT_EQ(Count(card, {0x00, 0xD6}), 0) << "no UPDATE BINARY";
    EXPECT_EQ(vexa::kernel::binding::LoadedCount(h), 0u);
    EXPECT_EQ(CertByLabel(h, profile.keys.front().label), 0u) << "the slot's objects left with its token";
  }
}

TEST_P(Binding, ACreatedCertificateSurvivesAReloadAndItsDestroyRemovesIt) {
  VirtualCard card(*s_bed, reader, image);
  const std::string label = "binding created";
  Bytes der = {0x30, 0x82, 0x07, 0xCC};  // 2,000 bytes in all
  for (int i = 0; i < 1996; ++i) der.push_back(static_cast<BYTE>(i * 7));
  {
    CSlots s;
    ASSERT_EQ(s.LoadSlots(0), 0);
    const DWORD h = SlotOf(s);
    ASSERT_EQ(Attach(s, h), 0);
    CrtX509 c;
    const auto w = Wide(der);
    DWORD obj = 0;
    ASSERT_EQ(c.Create(w.data(), static_cast<long>(w.size()), h, 1, FALSE, &obj), 0);
    const std::vector<WCHAR> key = {0x03, 0x00, 0x00, 0x00};  // CKA_LABEL
    const auto l = Wide(label);
    ASSERT_EQ(c.SetAttribute(key.data(), 4, l.data(), static_cast<long>(l.size())), 0);
    ASSERT_EQ(c.Flush(), 0);
    card.ClearLog();
    ASSERT_EQ(s.UnloadSlots(), 0);  // the directory is written back here
    EXPECT_GE(Count(card, {0x00, 0xD6}), 1) << "UPDATE BINARY of the directory";
    // What was written differs from what perso wrote only by the new
    // certificate entry: every other entry keeps its bytes.
    if (!profile.compressed) {
      const Bytes written = card_engine::Written(card.Log());
      namespace dir = vexa::kernel::directory;
      dir::DirectoryV2 before, after;
      ASSERT_EQ(dir::DecodeV2(perso.directory, before), dir::DecodeResult::Ok);
      ASSERT_EQ(dir::DecodeV2(written, after), dir::DecodeResult::Ok);
      EXPECT_EQ(after.label, before.label);
      for (int k = 0; k < dir::kListCount; ++k) {
        const auto& b = before.lists[k].entries;
        const auto& a = after.lists[k].entries;
        const bool certs = static_cast<dir::ListKind>(k) == dir::ListKind::Cert;
        ASSERT_EQ(a.size(), b.size() + (certs ? 1 : 0)) << dir::ListName(static_cast<dir::ListKind>(k));
        for (size_t i = 0; i < b.size(); ++i)
          EXPECT_EQ(a[i].element, b[i].element) << dir::ListName(static_cast<dir::ListKind>(k)) << " entry " << i;
      }
    }
  }
  {
    CSlots s;
    ASSERT_EQ(s.LoadSlots(0), 0);
    const DWORD h = SlotOf(s);
    ASSERT_EQ(Attach(s, h), 0);
    const DWORD obj = CertByLabel(h, label);
    ASSERT_NE(obj, 0u) << "found by label after the reload";
    CrtX509 c;
    ASSERT_EQ(c.put_hHandle(obj), 0);
    long len = 0;
    BSTR b = nullptr;
    ASSERT_EQ(c.Read(&len, &b), 0);
    EXPECT_EQ(Take(b), der);
    card.ClearLog();
    ASSERT_EQ(c.Destroy(), 0);
    EXPECT_GE(Count(card, {0x00, 0xE4}), 1) << "DELETE FILE";
    EXPECT_EQ(CertByLabel(h, label), 0u);
    ASSERT_EQ(s.UnloadSlots(), 0);
  }
  {
    CSlots s;
    ASSERT_EQ(s.LoadSlots(0), 0);
    const DWORD h = SlotOf(s);
    ASSERT_EQ(Attach(s, h), 0);
    EXPECT_EQ(CertByLabel(h, label), 0u) << "the entry is gone";
    for (const auto& k : profile.keys) {
      if (k.certificate) {
        EXPECT_NE(CertByLabel(h, k.label), 0u) << k.label;
      }
    }
    ASSERT_EQ(s.UnloadSlots(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, Binding, ::testing::Values("m440-v2", "m440-v2z", "m440-v2x"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// Version-1 directories load into a serializer of the slot (their objects:
// test_binding_v1.cpp). A close with nothing changed writes nothing.
class BindingV1 : public Binding {};

TEST_P(BindingV1, AttachLoadsTheDirectoryAndACloseWritesNothing) {
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  ASSERT_EQ(s.LoadSlots(0), 0);
  const DWORD h = SlotOf(s);
  ASSERT_EQ(Attach(s, h), 0);
  EXPECT_EQ(vexa::kernel::binding::LoadedCount(h), 1u);
  long version = 0;
  EXPECT_EQ(s.get_GDOversion(h, &version), 0);
  EXPECT_EQ(version, 1);
  card.ClearLog();
  ASSERT_EQ(s.UnloadSlots(), 0);
  EXPECT_EQ(Count(card, {0x00, 0xD6}), 0) << "no UPDATE BINARY";
  EXPECT_EQ(vexa::kernel::binding::LoadedCount(h), 0u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, BindingV1, ::testing::Values("m410-v1", "m40-v1z"), [](const auto& info) {
  std::string n = info.param;
  for (char& c : n)
    if (c == '-') c = '_';
  return n;
});

}  // namespace
