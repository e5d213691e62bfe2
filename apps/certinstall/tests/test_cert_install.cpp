// The store binding: which store each kind of card certificate lands in, the
// key-provider information a keyed certificate carries (kept with the stored
// certificate) and the provider handle (memory only, never released by the
// store), and bytes that are no certificate refused with nothing written.
// Every test has its own store folders.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cert_maker.h"
#include "temp_dir.h"
#include "vexa/certinstall/cert_install.h"
#include "vexa/platform/widebytes.h"
#include "vexa/vexamodule/certificates.h"

namespace {

using vexa::test::CertSpec;
using vexa::test::Der;
using vexa::test::Extension;
namespace ci = vexa::certinstall;

class CertInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<vexa::test::TempDir>("vexa-certinstall");
    // Both folders exist before any store is opened, one for the current user's stores and one for
    // the machine's; the properties files found under them later show that the stores are kept
    // there.
    std::filesystem::create_directories(dir_->path() / "user");
    std::filesystem::create_directories(dir_->path() / "machine");
    ::setenv("VEXA_CERT_STORE_DIR", (dir_->path() / "user").c_str(), 1);
    ::setenv("VEXA_MACHINE_CERT_STORE_DIR", (dir_->path() / "machine").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VEXA_CERT_STORE_DIR");
    ::unsetenv("VEXA_MACHINE_CERT_STORE_DIR");
    // The environment is cleared before the directory object is dropped, so no later store open is
    // pointed at a finished test's folders.
    dir_.reset();
  }

  // The encodings in a store, read from a freshly opened handle.
  static std::vector<Der> Contents(const char* name, bool machine) {
    // A store that cannot be opened reads as empty, so a failed open shows in the checks as
    // missing certificates.
    HCERTSTORE s = nullptr;
    std::vector<Der> out;
    if (ci::OpenStore(name, machine, &s) != 0) return out;
    // Passing the previous context back to CertEnumCertificatesInStore frees it, so the loop ends
    // holding nothing; only copies of the encodings are kept.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(s, c))
      out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    CertCloseStore(s, 0);
    return out;
  }
  // Every store of both locations, as "MY", "CA", "ROOT" (the user's "ROOT"
  // also shows the machine's roots, so the machine's is read on its own).
  static std::vector<std::vector<Der>> AllStores() {
    return {Contents("MY", false), Contents("CA", false), Contents("ROOT", true)};
  }

  // Made once per test program, so every call returns the same bytes, and installing it twice
  // installs one certificate twice.
  static Der Root() {
    static const vexa::test::Ca ca = vexa::test::MakeCa("Install Root");
    return ca.der;
  }
  static Der Issued(const std::string& cn, std::vector<Extension> ext) {
    // The issuer is made once as well; each call signs a certificate with the given common name
    // and extensions under it.
    static const vexa::test::Ca ca = vexa::test::MakeCa("Install Issuer");
    CertSpec spec;
    spec.subject = {{"CN", cn}};
    spec.extensions = std::move(ext);
    spec.issuerDer = ca.der;
    spec.issuerKey = ca.key;
    return vexa::test::MakeCert(spec);
  }

  std::unique_ptr<vexa::test::TempDir> dir_;
};

// ---- certificates without card key ---------------------------------------------------

TEST_F(CertInstall, AuthorityCertificatesLandInTheirStoreAndOthersNowhere) {
  const Der root = Root();
  const Der ca = Issued("Sub CA", {{"basicConstraints", "critical,CA:TRUE"}});
  const Der caWithPathLen = Issued("Sub CA limited", {{"basicConstraints", "critical,CA:TRUE,pathlen:0"}});
  const Der endEntity = Issued("End entity", {{"basicConstraints", "CA:FALSE"}});
  const Der bare = Issued("No extensions", {});
  Der truncated = root;
  truncated.resize(truncated.size() / 2);
  Der trailing = root;
  trailing.push_back(0x00);
  struct Case {
    const char* what;
    Der der;
    bool accepted;
    // For bytes that do not decode, the expected class is CLASS_END_ENTITY, the value
    // InstallAuthorityCertificate writes before it parses.
    DWORD cls;
    int store;  // index in AllStores, -1 none
  };
  // Only the self-signed CA and the CA without a path length may land anywhere; a CA with path
  // length 0 is expected to class as an end entity and be refused.
  const Case cases[] = {
      {"self-signed CA", root, true, CCertificatesList::CLASS_ROOT, 2},
      {"CA without path length", ca, true, CCertificatesList::CLASS_CA, 1},
      {"CA with a path length", caWithPathLen, false, CCertificatesList::CLASS_END_ENTITY, -1},
      {"end entity", endEntity, false, CCertificatesList::CLASS_END_ENTITY, -1},
      {"no basic constraints", bare, false, CCertificatesList::CLASS_END_ENTITY, -1},
      {"truncated", truncated, false, CCertificatesList::CLASS_END_ENTITY, -1},
      {"garbage", Der{0x01, 0x02, 0x03, 0x04}, false, CCertificatesList::CLASS_END_ENTITY, -1},
      {"a lone SEQUENCE header", Der{0x30, 0x82, 0xFF, 0xFF}, false, CCertificatesList::CLASS_END_ENTITY, -1},
      {"empty", Der{}, false, CCertificatesList::CLASS_END_ENTITY, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from fresh, empty folders, so a certificate written by one case cannot show
    // in the next case's checks.
    TearDown();
    SetUp();
    // 77 is no class, so the check below proves the class was written even when the bytes were
    // refused.
    DWORD cls = 77;
    const DWORD rc = ci::InstallAuthorityCertificate(c.der, &cls);
    const auto stores = AllStores();
    if (c.accepted) {
      EXPECT_EQ(rc, 0u);
    } else {
      EXPECT_NE(rc, 0u);
    }
    EXPECT_EQ(cls, c.cls);
    // Index 0 is the user's "MY", 1 the user's "CA" and 2 the machine's "ROOT". The accepted
    // certificate must be the only entry of its store, and every other store must stay empty.
    for (int i = 0; i < 3; ++i) {
      if (i == c.store) {
        EXPECT_EQ(stores[i], std::vector<Der>{c.der}) << "store " << i;
      } else {
        EXPECT_TRUE(stores[i].empty()) << "store " << i;
      }
    }
  }
}

TEST_F(CertInstall, EndEntityIsNotSupportedAndBadBytesAreADecodingError) {
  // An end entity must get exactly ERROR_NOT_SUPPORTED, while undecodable bytes must fail with
  // some other code, so callers can tell the two apart.
  EXPECT_EQ(ci::InstallAuthorityCertificate(Issued("End", {}), nullptr), ERROR_NOT_SUPPORTED);
  const DWORD bad = ci::InstallAuthorityCertificate(Der{0x04, 0x01, 0x00}, nullptr);
  EXPECT_NE(bad, 0u);
  EXPECT_NE(bad, ERROR_NOT_SUPPORTED);
  // Installing the same root twice keeps one copy.
  ASSERT_EQ(ci::InstallAuthorityCertificate(Root(), nullptr), 0u);
  // Root() gives the same bytes both times, so CERT_STORE_ADD_REPLACE_EXISTING must leave a single
  // entry.
  ASSERT_EQ(ci::InstallAuthorityCertificate(Root(), nullptr), 0u);
  EXPECT_EQ(Contents("ROOT", true).size(), 1u);
}

// ---- certificates with card key ------------------------------------------------------

struct ProvInfo {
  // Copied out of the property buffer so the values outlive it, with the names back in UTF-8 for
  // comparison.
  std::string container, provider;
  DWORD provType = 0, flags = 0, params = 0, keySpec = 0;
};

bool ReadProvInfo(PCCERT_CONTEXT c, ProvInfo& out) {
  // The first call, with no buffer, gets the property's size and the second fills a buffer of that
  // size. Both fail when the certificate has no key-provider information.
  DWORD len = 0;
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len)) return false;
  std::vector<BYTE> buf(len);
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &len)) return false;
  // The name pointers point into buf, so the names are converted while buf lives.
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  // A name that does not convert reads as "<bad>", which fails the comparison instead of stopping
  // the test.
  out.container = vexa::Utf16ToUtf8(info->pwszContainerName).value_or("<bad>");
  out.provider = vexa::Utf16ToUtf8(info->pwszProvName).value_or("<bad>");
  out.provType = info->dwProvType;
  out.flags = info->dwFlags;
  out.params = info->cProvParam;
  out.keySpec = info->dwKeySpec;
  return true;
}

bool HasHandle(PCCERT_CONTEXT c, HCRYPTPROV* h) {
  // The property is exactly one HCRYPTPROV; the call fails, and this returns false, when the
  // context has none.
  DWORD len = sizeof(*h);
  return CertGetCertificateContextProperty(c, CERT_KEY_PROV_HANDLE_PROP_ID, h, &len) != FALSE;
}

TEST_F(CertInstall, KeyedCertificateCarriesItsKeyProviderInformation) {
  struct Case {
    const char* what;
    std::string container;
    DWORD keySpec;
  };
  // The two usual key specs, an unusual value that must pass through unchanged, and a UTF-8 name
  // that must survive the UTF-16 round trip.
  const Case cases[] = {
      {"signature key", "Sign key", AT_SIGNATURE},
      {"exchange key", "Auth key", AT_KEYEXCHANGE},
      {"key spec 3", "Other key", 3},
      {"non-ASCII name", "Chiave \xC3\xA8", AT_KEYEXCHANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own subject, so the four installs add four entries rather than replacing
    // one another.
    const Der der = Issued(std::string("Holder of ") + c.what, {});
    HCERTSTORE my = nullptr;
    ASSERT_EQ(ci::OpenStore("MY", false, &my), 0u);
    PCCERT_CONTEXT added = nullptr;
    ASSERT_EQ(ci::InstallKeyedCertificate(my, der, c.container, c.keySpec, 0, &added), 0u);
    ASSERT_NE(added, nullptr);
    HCRYPTPROV h = 0;
    EXPECT_FALSE(HasHandle(added, &h)) << "no handle was given";
    CertFreeCertificateContext(added);
    // Closed before reopening, so the checks below see what the folder kept, not what one open
    // handle holds in memory.
    CertCloseStore(my, 0);

    // What a later process reads from the store.
    HCERTSTORE again = nullptr;
    ASSERT_EQ(ci::OpenStore("MY", false, &again), 0u);
    PCCERT_CONTEXT found = nullptr;
    for (PCCERT_CONTEXT e = CertEnumCertificatesInStore(again, nullptr); e != nullptr;
         e = CertEnumCertificatesInStore(again, e))
      if (Der(e->pbCertEncoded, e->pbCertEncoded + e->cbCertEncoded) == der) found = CertDuplicateCertificateContext(e);
    ASSERT_NE(found, nullptr);
    ProvInfo info;
    ASSERT_TRUE(ReadProvInfo(found, info));
    EXPECT_EQ(info.container, c.container);
    EXPECT_EQ(info.provider, "VEXA_CSP");
    EXPECT_EQ(info.provType, static_cast<DWORD>(PROV_RSA_FULL));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.params, 0u);
    EXPECT_EQ(info.keySpec, c.keySpec);
    CertFreeCertificateContext(found);
    CertCloseStore(again, 0);
  }
  EXPECT_EQ(Contents("MY", false).size(), 4u);
  EXPECT_TRUE(Contents("CA", false).empty());
}

TEST_F(CertInstall, ProviderHandleStaysInMemoryAndIsNeverReleasedByTheStore) {
  HCRYPTPROV prov = 0;
  // CRYPT_VERIFYCONTEXT opens a provider without a key container; any valid handle serves, since
  // only its keeping and release are checked.
  ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  const Der der = Issued("Handle holder", {});
  HCERTSTORE my = nullptr;
  ASSERT_EQ(ci::OpenStore("MY", false, &my), 0u);
  PCCERT_CONTEXT added = nullptr;
  ASSERT_EQ(ci::InstallKeyedCertificate(my, der, "Auth key", AT_KEYEXCHANGE, prov, &added), 0u);
  HCRYPTPROV h = 0;
  ASSERT_TRUE(HasHandle(added, &h));
  EXPECT_EQ(h, prov);
  // The same certificate found again through the open store has it too.
  PCCERT_CONTEXT same = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, added, nullptr);
  ASSERT_NE(same, nullptr);
  h = 0;
  EXPECT_TRUE(HasHandle(same, &h));
  EXPECT_EQ(h, prov);
  CertFreeCertificateContext(same);
  CertFreeCertificateContext(added);
  CertCloseStore(my, 0);
  // Still usable: neither the contexts nor the store released it.
  DWORD len = 0;
  // With no buffer this only asks for the length of PP_NAME, which succeeds only on a handle still
  // open.
  EXPECT_TRUE(CryptGetProvParam(prov, PP_NAME, nullptr, &len, 0)) << std::hex << GetLastError();
  // Never written with the certificate.
  HCERTSTORE again = nullptr;
  ASSERT_EQ(ci::OpenStore("MY", false, &again), 0u);
  PCCERT_CONTEXT stored = CertEnumCertificatesInStore(again, nullptr);
  ASSERT_NE(stored, nullptr);
  // A fresh open reads the certificate back from the folder: it has the key-provider information
  // but no handle.
  EXPECT_FALSE(HasHandle(stored, &h));
  ProvInfo info;
  EXPECT_TRUE(ReadProvInfo(stored, info));
  CertFreeCertificateContext(stored);
  CertCloseStore(again, 0);
  // The properties file holds the key-provider information (2) and no handle (1).
  int propsFiles = 0;
  // Both folders are searched. Exactly one properties file may exist, and the loop checks each
  // line's prefix, since rfind(x, 0) == 0 holds only when the line starts with x.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_->path())) {
    if (e.path().extension() != ".props") continue;
    ++propsFiles;
    std::ifstream in(e.path());
    bool info = false;
    for (std::string line; std::getline(in, line);) {
      EXPECT_NE(line.rfind("1 ", 0), 0u) << line;
      info = info || line.rfind("2 ", 0) == 0;
    }
    EXPECT_TRUE(info);
  }
  EXPECT_EQ(propsFiles, 1);
  // Releasing at the end must succeed, which proves nothing released the handle earlier.
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

TEST_F(CertInstall, KeyedInstallReplacesAndRefusesBadInput) {
  const Der der = Issued("Replaced", {});
  HCERTSTORE my = nullptr;
  ASSERT_EQ(ci::OpenStore("MY", false, &my), 0u);
  ASSERT_EQ(ci::InstallKeyedCertificate(my, der, "First", AT_SIGNATURE, 0, nullptr), 0u);
  // Same bytes, new container and key spec; the final checks expect this binding to have replaced
  // the first.
  ASSERT_EQ(ci::InstallKeyedCertificate(my, der, "Second", AT_KEYEXCHANGE, 0, nullptr), 0u);
  struct Case {
    const char* what;
    HCERTSTORE store;
    Der der;
    std::string container;
  };
  Der cut = der;
  cut.resize(cut.size() - 1);
  const Case bad[] = {
      {"no store", nullptr, der, "C"},
      {"no container", my, der, ""},
      {"garbage", my, Der{0xDE, 0xAD}, "C"},
      {"truncated", my, cut, "C"},
      {"empty", my, Der{}, "C"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    // Preset non-null, so each case proves the out parameter is cleared, even when the arguments
    // are refused before parsing.
    PCCERT_CONTEXT added = reinterpret_cast<PCCERT_CONTEXT>(0x1);
    EXPECT_NE(ci::InstallKeyedCertificate(c.store, c.der, c.container, AT_SIGNATURE, 0, &added), 0u);
    EXPECT_EQ(added, nullptr);
  }
  CertCloseStore(my, 0);
  const auto mine = Contents("MY", false);
  // Five refusals and one replacement must leave exactly one certificate, carrying the second
  // binding.
  ASSERT_EQ(mine, std::vector<Der>{der});
  HCERTSTORE again = nullptr;
  ASSERT_EQ(ci::OpenStore("MY", false, &again), 0u);
  PCCERT_CONTEXT stored = CertEnumCertificatesInStore(again, nullptr);
  ASSERT_NE(stored, nullptr);
  ProvInfo info;
  ASSERT_TRUE(ReadProvInfo(stored, info));
  EXPECT_EQ(info.container, "Second");
  EXPECT_EQ(info.keySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
  CertFreeCertificateContext(stored);
  CertCloseStore(again, 0);
}

TEST_F(CertInstall, OpenStoreRefusesMissingArguments) {
  // Preset non-null: OpenStore must null it before it refuses the missing name.
  HCERTSTORE s = reinterpret_cast<HCERTSTORE>(0x1);
  EXPECT_NE(ci::OpenStore(nullptr, false, &s), 0u);
  EXPECT_EQ(s, nullptr);
  EXPECT_NE(ci::OpenStore("", false, &s), 0u);
  EXPECT_NE(ci::OpenStore("MY", false, nullptr), 0u);
  PCCERT_CONTEXT ctx = reinterpret_cast<PCCERT_CONTEXT>(0x1);
  // Bytes that are no certificate leave ctx null; the root must then parse, and its context is
  // freed here.
  EXPECT_NE(ci::ParseCertificate(Der{0x30, 0x00}, &ctx), 0u);
  EXPECT_EQ(ctx, nullptr);
  ASSERT_EQ(ci::ParseCertificate(Root(), &ctx), 0u);
  CertFreeCertificateContext(ctx);
}

}  // namespace
