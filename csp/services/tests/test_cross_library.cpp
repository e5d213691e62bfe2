// Certificate contexts cross the system's shared libraries: a context the
// services (libvexacapi) make for one library is referenced, used and freed by
// another, as the card tool and the viewer do with the provider's certificate
// list (libvexamodule) and the certificate data extraction (libvexacertdata).
// One handle table per process makes that safe: every library reaches the same
// services, and a store whose contexts were all freed, by whichever library,
// closes with none held. Under the address sanitizer a context freed twice or
// used after its last free would show here.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <vexa/services/wincert.h>
#undef X509_NAME
#undef X509_EXTENSIONS

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cert_maker.h"
#include "vexa/certdata/certdata.h"
#include "vexa/vexamodule/certificates.h"

namespace {

using vexa::test::CertSpec;
using vexa::test::Der;

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The file of the library that holds the code at address.
std::string LibraryOf(const void* address) {
  Dl_info where{};
  if (::dladdr(address, &where) == 0 || where.dli_fname == nullptr) return {};
  return std::filesystem::canonical(where.dli_fname).string();
}

// Every library of the process reaches the one copy of the services: the
// functions the provider's list and the data extraction call are the ones
// this program calls.
TEST(CrossLibrary, EveryLibraryReachesTheSameServices) {
  const std::string services = LibraryOf(reinterpret_cast<const void*>(&CertFreeCertificateContext));
  ASSERT_FALSE(services.empty());
  EXPECT_NE(services.find("libvexacapi"), std::string::npos) << services;
  for (const char* library : {"libvexamodule", "libvexacertdata"}) {
    SCOPED_TRACE(library);
    void* h = ::dlopen((std::string(library) + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr) << "the library is not loaded: " << ::dlerror();
    for (const char* name : {"CertFreeCertificateContext", "CertDuplicateCertificateContext",
                             "CertCreateCertificateContext", "CertCloseStore"}) {
      void* f = ::dlsym(h, name);
      ASSERT_NE(f, nullptr) << name;
      EXPECT_EQ(LibraryOf(f), services) << name << " reaches another copy of the services";
    }
    ::dlclose(h);  // the reference RTLD_NOLOAD took
  }
}

// Contexts of a store made by the services, held, copied and freed by the
// provider's certificate list and read by the data extraction, in every order
// of release: the store closes with none held.
TEST(CrossLibrary, ContextsMadeByTheServicesAreFreedByTheProvidersList) {
  CertSpec spec;
  spec.subject = {{"CN", "Cross Library"}};
  const Der der = vexa::test::MakeCert(spec);

  struct Case {
    const char* what;
    // Given the store's context (the test's reference), does what the case
    // says and frees the test's reference at some point.
    std::function<void(PCCERT_CONTEXT)> run;
  };
  const Case cases[] = {
      {"the list item goes after the caller's free",
       [](PCCERT_CONTEXT c) {
         CCertificatesList item(CCertificatesList::CLASS_END_ENTITY, "Reader 0", c);
         EXPECT_EQ(item.get_CertContext(), c) << "a reference of the same context";
         EXPECT_TRUE(CertFreeCertificateContext(c));
         EXPECT_EQ(item.get_CertContext()->cbCertEncoded, c->cbCertEncoded) << "the item's reference keeps it";
       }},
      {"the caller frees after the item",
       [](PCCERT_CONTEXT c) {
         { CCertificatesList item(CCertificatesList::CLASS_CA, "Reader 0", c); }
         EXPECT_TRUE(CertFreeCertificateContext(c));
       }},
      {"copies, assignments and moves of the item",
       [](PCCERT_CONTEXT c) {
         CCertificatesListList list;
         list.emplace_back(CCertificatesList::CLASS_END_ENTITY, "Reader 0", c);
         EXPECT_TRUE(CertFreeCertificateContext(c));
         CCertificatesList copy = list.front();
         CCertificatesList assigned;
         assigned = copy;
         CCertificatesList moved = std::move(copy);
         list.push_back(assigned);
         list.pop_front();
         assigned.put_CertContext(nullptr);
         EXPECT_EQ(moved.get_CertContext(), list.front().get_CertContext());
       }},
      {"a reference the caller takes from the item outlives it",
       [](PCCERT_CONTEXT c) {
         PCCERT_CONTEXT kept = nullptr;
         {
           CCertificatesList item(CCertificatesList::CLASS_ROOT, "Reader 0", c);
           EXPECT_TRUE(CertFreeCertificateContext(c));
           kept = CertDuplicateCertificateContext(item.get_CertContext());
         }
         ASSERT_NE(kept, nullptr);
         EXPECT_GT(kept->cbCertEncoded, 0u);
         EXPECT_TRUE(CertFreeCertificateContext(kept));
       }},
      {"the data extraction reads the item's context",
       [](PCCERT_CONTEXT c) {
         CCertificatesList item(CCertificatesList::CLASS_END_ENTITY, "Reader 0", c);
         EXPECT_TRUE(CertFreeCertificateContext(c));
         ASSERT_EQ(AllocCertViewMem(), 0);
         CertViewData data{};
         EXPECT_EQ(GetCertificateDataFromContext(item.get_CertContext(), &data), 0);
         EXPECT_STREQ(data.serialNumber, "01 02");
         EXPECT_EQ(FreeCertViewMem(), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, kEnc, 0, 0, nullptr);
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT context = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, kEnc, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, &context));
    c.run(context);
    EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG)) << "a context is still held";
  }
}

}  // namespace
