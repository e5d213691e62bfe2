// Certificate store changes are durable: after every change to a store's
// folder (a certificate added in each disposition, its properties rewritten,
// an entry deleted) the folder itself is synced after the last file renamed
// into it, so a crash cannot lose a name that was reported as added.
//
// This program watches the services' file calls: it defines rename and fsync
// itself (the services' calls reach these first, then the C library's), and
// records the renames into a folder and the syncs of folders (exported, so the
// library's calls bind to them).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vexa/services/wincert.h>
#undef X509_NAME
#undef X509_EXTENSIONS

#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cert_maker.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Watch {
  std::mutex mutex;  // guards events
  std::vector<std::string> events;  // "rename <to>" and "sync <folder>"
};
Watch& TheWatch() {
  static Watch* w = new Watch;  // lives to the process's end: the C library may call in late
  return *w;
}
void Record(std::string event) {
  Watch& w = TheWatch();
  std::lock_guard lock(w.mutex);  // guards events
  w.events.push_back(std::move(event));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
  const int rc = next(from, to);
  if (rc == 0) Record(std::string("rename ") + to);
  return rc;
}

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  const int rc = next(fd);
  struct stat st {};
  if (rc == 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    char path[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    if (n > 0) Record("sync " + std::string(path, static_cast<std::size_t>(n)));
  }
  return rc;
}

namespace {

using vexa::test::CertSpec;
using vexa::test::Der;

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

class StoreSync : public ::testing::Test {
 protected:
  void SetUp() override {
    m_base = fs::canonical(m_dir.path());
    ::setenv("VEXA_CERT_STORE_DIR", m_base.c_str(), 1);
    ::setenv("VEXA_MACHINE_CERT_STORE_DIR", (m_base / "machine").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VEXA_CERT_STORE_DIR");
    ::unsetenv("VEXA_MACHINE_CERT_STORE_DIR");
  }

  static std::vector<std::string> Take() {
    Watch& w = TheWatch();
    std::lock_guard lock(w.mutex);  // guards events
    std::vector<std::string> out;
    out.swap(w.events);
    return out;
  }

  vexa::test::TempDir m_dir{"vexa-storesync"};
  fs::path m_base;
};

TEST_F(StoreSync, EveryChangeSyncsTheFolderAfterItsLastRename) {
  HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
  ASSERT_NE(store, nullptr);
  const std::string folder = (m_base / "MY").string();
  const Der first = vexa::test::MakeCert(CertSpec{});
  CertSpec otherSpec;
  otherSpec.subject = {{"CN", "Second"}};
  const Der second = vexa::test::MakeCert(otherSpec);
  CertSpec thirdSpec;
  thirdSpec.subject = {{"CN", "Third"}};
  const Der third = vexa::test::MakeCert(thirdSpec);

  auto add = [&](const Der& der, DWORD disposition) {
    return [&der, disposition, store]() -> bool {
      return CertAddEncodedCertificateToStore(store, kEnc, der.data(), static_cast<DWORD>(der.size()), disposition,
                                              nullptr) != FALSE;
    };
  };
  // The entry of a certificate, found afresh.
  auto find = [store](const Der& der) {
    PCCERT_CONTEXT probe = CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size()));
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, kEnc, 0, CERT_FIND_EXISTING, probe, nullptr);
    CertFreeCertificateContext(probe);
    return found;
  };
  struct Case {
    const char* what;
    std::function<bool()> change;
    bool renames;  // the change renames files into the folder
  };
  const Case cases[] = {
      {"a new certificate", add(first, CERT_STORE_ADD_NEW), true},
      {"the same one replacing itself", add(first, CERT_STORE_ADD_REPLACE_EXISTING), true},
      {"the same one added always (a second entry)", add(first, CERT_STORE_ADD_ALWAYS), true},
      {"a replacement inheriting the properties", add(first, CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES),
       true},
      {"a certificate not there, used if existing", add(second, CERT_STORE_ADD_USE_EXISTING), true},
      {"a certificate already there, used as it is", add(second, CERT_STORE_ADD_USE_EXISTING), true},
      {"a property set",
       [&] {
         PCCERT_CONTEXT c = find(second);
         if (c == nullptr) return false;
         const BYTE name[] = {'x', 0, 0, 0};
         CRYPT_DATA_BLOB blob{sizeof name, const_cast<BYTE*>(name)};
         const bool ok = CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob) != FALSE;
         CertFreeCertificateContext(c);
         return ok;
       },
       true},
      {"a third certificate", add(third, CERT_STORE_ADD_NEW), true},
      {"an entry deleted",
       [&] {
         PCCERT_CONTEXT c = find(third);
         return c != nullptr && CertDeleteCertificateFromStore(c) != FALSE;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Take();
    ASSERT_TRUE(c.change()) << std::hex << GetLastError();
    const std::vector<std::string> events = Take();
    std::ptrdiff_t lastRename = -1, lastSync = -1;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].rfind("rename " + folder + "/", 0) == 0) lastRename = static_cast<std::ptrdiff_t>(i);
      if (events[i] == "sync " + folder) lastSync = static_cast<std::ptrdiff_t>(i);
    }
    std::string seen;
    for (const auto& e : events) seen += "\n  " + e;
    if (c.renames) {
      EXPECT_GE(lastRename, 0) << seen;
    }
    EXPECT_GE(lastSync, 0) << "the folder is never synced:" << seen;
    EXPECT_GT(lastSync, lastRename) << "a rename after the folder's last sync:" << seen;
  }
  EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG)) << "every context was freed";
}

}  // namespace
