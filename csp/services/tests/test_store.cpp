// Certificate stores: system stores as folders (what is written, and what
// another process reads back), add dispositions, finding, enumeration,
// deletion, the issuer lookup, file and memory stores, and two processes adding
// at once.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vexa/services/wincert.h>
#undef X509_NAME
#undef X509_EXTENSIONS

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cert_maker.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using vexa::test::CertSpec;
using vexa::test::Der;
using vexa::test::MakeCert;

namespace {

// Every certificate call here names both encodings.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// kInvalidArg is the code expected throughout for bad handles, names and arguments.
constexpr DWORD kInvalidArg = 0x80070057UL;
// These two names are written as key-provider information and compared after a round trip through
// the store's files.
const std::u16string kContainer = u"Firma 01";
const std::u16string kProvider = u"VEXA_CSP";

// The deleters free contexts and close stores on every exit from a test, including a failed
// ASSERT.
struct CertFree {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;
struct StoreClose {
  void operator()(void* h) const { CertCloseStore(h, 0); }
};
using StorePtr = std::unique_ptr<void, StoreClose>;

// The result is null when the bytes do not decode as a certificate.
CertPtr Create(const Der& der) {
  return CertPtr(CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size())));
}

// OpenUser opens a current-user system store by name, and OpenMachine opens a local-machine one by
// wide name. Both use the folders the fixture puts in the environment.
StorePtr OpenUser(const char* name) { return StorePtr(CertOpenSystemStoreA(0, name)); }
StorePtr OpenMachine(const char16_t* name) {
  return StorePtr(CertOpenStore(CERT_STORE_PROV_SYSTEM, kEnc, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, name));
}

// The helper returns each certificate's bytes in enumeration order.
std::vector<Der> Enumerate(HCERTSTORE store) {
  std::vector<Der> out;
  PCCERT_CONTEXT c = nullptr;
  // Each enumeration call frees the previous context itself, so the bytes are copied out before
  // the next call and nothing is freed here.
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
    out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  // A clean end of enumeration leaves CRYPT_E_NOT_FOUND; any other code means it stopped on an
  // error.
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  return out;
}

// The helper gives the SHA-1 thumbprint as 40 lowercase hex characters, which is how the store
// names a certificate's files.
std::string Thumb(const Der& der) {
  CertPtr c = Create(der);
  BYTE h[20];
  DWORD cb = sizeof h;
  EXPECT_TRUE(CertGetCertificateContextProperty(c.get(), CERT_SHA1_HASH_PROP_ID, h, &cb));
  std::string s;
  char buf[3];
  for (BYTE b : h) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

void SetKeyProvInfo(PCCERT_CONTEXT c, DWORD keySpec) {
  // Local copies supply the non-const pointers the structure takes, and they live until the set
  // call returns.
  std::u16string container = kContainer, provider = kProvider;
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = container.data();
  info.pwszProvName = provider.data();
  info.dwProvType = 1;  // PROV_RSA_FULL
  info.dwKeySpec = keySpec;
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
}

std::set<std::string> FilesUnder(const fs::path& dir) {
  std::set<std::string> out;
  // A folder not yet created yields an empty set rather than an iterator error.
  if (!fs::exists(dir)) return out;
  // Paths are relative to dir, such as "MY/.lock", and folders themselves are not listed.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// Starts body in a child process, which ends with body's result (0 = success).
pid_t Spawn(const std::function<int()>& body) {
  // In the child, body's result becomes the exit status through _exit, which skips atexit handlers
  // and static destructors in the copied process. An exception gives 99. A fork failure returns -1
  // to the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  return pid;
}

// The child's exit status. The wait is bounded: a child that does not end in
// time is killed.
int Wait(pid_t pid) {
  // Results are -3 when fork failed, -1 when the child was killed after 60 seconds, and -2 when it
  // did not exit normally, such as on a signal. Otherwise the result is its exit code.
  if (pid < 0) return -3;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    // Polling with WNOHANG every 5 ms lets the deadline be checked, where a blocking wait could
    // hang on a stuck child.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// InChild runs body in a child process and returns Wait's result for it.
int InChild(const std::function<int()>& body) { return Wait(Spawn(body)); }

class Stores : public ::testing::Test {
 protected:
  // Every test gets its own temporary user and machine store folders through these variables, so
  // tests never see each other's certificates.
  void SetUp() override {
    ::setenv("VEXA_CERT_STORE_DIR", m_user.c_str(), 1);
    ::setenv("VEXA_MACHINE_CERT_STORE_DIR", m_machine.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VEXA_CERT_STORE_DIR");
    ::unsetenv("VEXA_MACHINE_CERT_STORE_DIR");
  }
  // m_dir is declared before m_user and m_machine, so it is built first and their paths can be
  // taken from it. Declaring it after them would read an unbuilt member.
  vexa::test::TempDir m_dir{"vexa-capi-store"};
  fs::path m_user = m_dir.path() / "user";
  fs::path m_machine = m_dir.path() / "machine";
};

// A certificate added to "MY" with key-provider information is seen by another
// process with the same properties; the provider handle is never written.
TEST_F(Stores, AnotherProcessSeesTheKeyProviderInformation) {
  const Der der = MakeCert(CertSpec{});
  {
    CertPtr c = Create(der);
    SetKeyProvInfo(c.get(), 2);
    // The handle value is never used as a provider. CERT_STORE_NO_CRYPT_RELEASE_FLAG keeps freeing
    // the context from releasing it.
    ASSERT_TRUE(CertSetCertificateContextProperty(c.get(), CERT_KEY_PROV_HANDLE_PROP_ID,
                                                  CERT_STORE_NO_CRYPT_RELEASE_FLAG, reinterpret_cast<void*>(0x77)));
    StorePtr my = OpenUser("MY");
    ASSERT_NE(my, nullptr) << std::hex << GetLastError();
    PCCERT_CONTEXT stored = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(my.get(), c.get(), CERT_STORE_ADD_REPLACE_EXISTING, &stored))
        << std::hex << GetLastError();
    // The context the add returns belongs to the store, not to the caller's original.
    EXPECT_EQ(stored->hCertStore, my.get());
    CertFreeCertificateContext(stored);
  }
  // What is on disk: the certificate and its properties, named from the thumbprint.
  const std::string thumb = Thumb(der);
  // There are exactly three files: the lock, the certificate and its properties, the last two
  // named by the thumbprint.
  EXPECT_EQ(FilesUnder(m_user), (std::set<std::string>{"MY/.lock", "MY/" + thumb + ".cer", "MY/" + thumb + ".props"}));
  std::ifstream f(m_user / "MY" / (thumb + ".cer"), std::ios::binary);
  // The .cer file holds the certificate's bytes unchanged.
  EXPECT_EQ(Der(std::istreambuf_iterator<char>(f), {}), der);
  struct stat st {};
  ASSERT_EQ(::stat((m_user / "MY").c_str(), &st), 0);
  // The store folder is owner-only (0700), and the properties file is owner read-write (0600).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((m_user / "MY" / (thumb + ".props")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The child runs the lookup in a separate process, so what it sees came from the files. Each
  // distinct return code marks the step that failed.
  const int rc = InChild([&]() -> int {
    StorePtr my = OpenUser("my");  // any case
    if (!my) return 1;
    BYTE hash[20];
    DWORD cb = sizeof hash;
    CertPtr probe = Create(der);
    // The probe context only supplies the SHA-1 hash to search by.
    CertGetCertificateContextProperty(probe.get(), CERT_SHA1_HASH_PROP_ID, hash, &cb);
    CRYPT_HASH_BLOB blob{20, hash};
    CertPtr found(CertFindCertificateInStore(my.get(), kEnc, 0, CERT_FIND_SHA1_HASH, &blob, nullptr));
    if (!found) return 2;
    DWORD size = 0;
    // The first call, with a null buffer, asks for the size; the second fills the buffer.
    if (!CertGetCertificateContextProperty(found.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return 3;
    std::vector<BYTE> buf(size);
    if (!CertGetCertificateContextProperty(found.get(), CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) return 4;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    if (std::u16string(info->pwszContainerName) != kContainer) return 5;
    if (std::u16string(info->pwszProvName) != kProvider) return 6;
    if (info->dwProvType != 1 || info->dwKeySpec != 2 || info->dwFlags != 0) return 7;
    size = 0;
    // The provider handle was not written, so the other process finds no such property and gets
    // CRYPT_E_NOT_FOUND.
    if (CertGetCertificateContextProperty(found.get(), CERT_KEY_PROV_HANDLE_PROP_ID, nullptr, &size)) return 8;
    if (GetLastError() != CRYPT_E_NOT_FOUND) return 9;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// Each disposition's effect on the number of entries.
TEST_F(Stores, AddDispositions) {
  // Each case gives the first and second dispositions, whether the second add succeeds, its
  // expected last error and the resulting number of entries.
  struct Case {
    DWORD first, second;
    bool secondOk;
    DWORD error;
    size_t entries;
  };
  const Case cases[] = {
      {CERT_STORE_ADD_REPLACE_EXISTING, CERT_STORE_ADD_REPLACE_EXISTING, true, 0, 1},
      {CERT_STORE_ADD_NEW, CERT_STORE_ADD_NEW, false, CRYPT_E_EXISTS, 1},
      {CERT_STORE_ADD_ALWAYS, CERT_STORE_ADD_ALWAYS, true, 0, 2},
      {CERT_STORE_ADD_NEW, CERT_STORE_ADD_USE_EXISTING, true, 0, 1},
      {CERT_STORE_ADD_ALWAYS, CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, true, 0, 1},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "case " << n);
    // Each case uses its own store name, T0 to T4, so folder stores from earlier cases add no
    // entries.
    const std::string name = "T" + std::to_string(n++);
    // Every case runs on a memory store and on a folder store, and both must agree.
    for (bool memory : {false, true}) {
      SCOPED_TRACE(memory ? "memory" : "folder");
      StorePtr store(memory ? CertOpenStore(CERT_STORE_PROV_MEMORY, kEnc, 0, 0, nullptr)
                            : CertOpenStore(CERT_STORE_PROV_SYSTEM_A, kEnc, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                            name.c_str()));
      ASSERT_NE(store, nullptr);
      const Der der = MakeCert(CertSpec{});
      CertPtr c = Create(der);
      // The key-provider property is set before the first add, so the use-existing and inherit
      // cases can check that it survives.
      SetKeyProvInfo(c.get(), 1);
      ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), c.get(), tc.first, nullptr));
      // The error is cleared first, so a successful second add must leave it at 0 and not merely
      // return TRUE.
      SetLastError(0);
      EXPECT_EQ(CertAddEncodedCertificateToStore(store.get(), kEnc, der.data(), static_cast<DWORD>(der.size()),
                                                 tc.second, nullptr),
                tc.secondOk ? TRUE : FALSE);
      EXPECT_EQ(GetLastError(), tc.error);
      // Two ADD_ALWAYS adds of the same bytes give two entries. REPLACE_EXISTING twice, NEW then
      // USE_EXISTING, and ALWAYS then REPLACE_EXISTING_INHERIT_PROPERTIES each give one. NEW twice
      // also gives one, with CRYPT_E_EXISTS.
      EXPECT_EQ(Enumerate(store.get()).size(), tc.entries);
      if (tc.second == CERT_STORE_ADD_USE_EXISTING || tc.second == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES) {
        // The properties of the first add stay.
        CertPtr e(CertEnumCertificatesInStore(store.get(), nullptr));
        DWORD size = 0;
        EXPECT_TRUE(CertGetCertificateContextProperty(e.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
      }
    }
  }
  // An add with no bytes and a disposition outside those above fails.
  EXPECT_FALSE(CertAddEncodedCertificateToStore(OpenUser("MY").get(), kEnc, nullptr, 0, 9, nullptr));
}

// Names in the certificate never reach a path; store names are plain words.
TEST_F(Stores, CertificateNamesChangeNoPath) {
  CertSpec spec;
  // The subject parts look like paths, with parent steps, a backslash and an absolute path.
  spec.subject = {{"O", "../../../../tmp"}, {"CN", "../../evil/..\\x"}, {"OU", "/etc/passwd"}};
  const Der der = MakeCert(spec);
  StorePtr my = OpenUser("MY");
  ASSERT_TRUE(CertAddEncodedCertificateToStore(my.get(), kEnc, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  const std::string thumb = Thumb(der);
  // Listing the whole temporary folder, not just the store, shows nothing was written outside
  // user/MY.
  EXPECT_EQ(FilesUnder(m_dir.path()),
            (std::set<std::string>{"user/MY/.lock", "user/MY/" + thumb + ".cer", "user/MY/" + thumb + ".props"}));
  // Store names with separators, parent steps, a space or nothing at all are refused with
  // kInvalidArg.
  for (const char* bad : {"../MY", "MY/..", "", "M Y", "..", "/etc"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(CertOpenSystemStoreA(0, bad), nullptr);
    EXPECT_EQ(GetLastError(), kInvalidArg);
  }
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, kEnc, 0, 0x00070000, "MY"), nullptr);  // no such location
}

// Two certificates differing in their common name are added, then searched by each find type and
// deleted.
TEST_F(Stores, FindEnumerateDelete) {
  CertSpec a;
  a.subject = {{"C", "IT"}, {"CN", "Alice Bianchi"}};
  CertSpec b;
  b.subject = {{"C", "IT"}, {"CN", "Bruno Verdi"}};
  const Der derA = MakeCert(a), derB = MakeCert(b);
  StorePtr my = OpenUser("MY");
  for (const Der* d : {&derA, &derB})
    ASSERT_TRUE(CertAddEncodedCertificateToStore(my.get(), kEnc, d->data(), static_cast<DWORD>(d->size()),
                                                 CERT_STORE_ADD_NEW, nullptr));
  CertPtr ca = Create(derA);
  SetKeyProvInfo(ca.get(), 2);  // a property only on the context, not in the store
  BYTE hash[20];
  DWORD cb = sizeof hash;
  ASSERT_TRUE(CertGetCertificateContextProperty(ca.get(), CERT_SHA1_HASH_PROP_ID, hash, &cb));
  CRYPT_HASH_BLOB hashBlob{20, hash};
  std::u16string wide = u"bruno";
  DWORD keyProvInfo = CERT_KEY_PROV_INFO_PROP_ID;

  struct Case {
    const char* name;
    DWORD type;
    const void* para;
    std::vector<const Der*> expected;
  };
  // Text finds match case-insensitively within the subject: "ALICE" hits Alice Bianchi, "bruno"
  // hits Bruno Verdi, and "it" hits both through C=IT. The property find returns nothing because
  // the key-provider information was set only on ca, not on the stored copies. The issuer-name
  // find matches only derA.
  const Case cases[] = {
      {"any", CERT_FIND_ANY, nullptr, {&derA, &derB}},
      {"sha1", CERT_FIND_SHA1_HASH, &hashBlob, {&derA}},
      {"subject name", CERT_FIND_SUBJECT_NAME, &ca->pCertInfo->Subject, {&derA}},
      {"issuer name", CERT_FIND_ISSUER_NAME, &ca->pCertInfo->Issuer, {&derA}},
      {"subject text", CERT_FIND_SUBJECT_STR_A, "ALICE", {&derA}},
      {"subject text wide", CERT_FIND_SUBJECT_STR_W, wide.c_str(), {&derB}},
      {"subject text both", CERT_FIND_SUBJECT_STR_A, "it", {&derA, &derB}},
      {"subject text none", CERT_FIND_SUBJECT_STR_A, "Carla", {}},
      {"existing", CERT_FIND_EXISTING, ca.get(), {&derA}},
      {"property", CERT_FIND_PROPERTY, &keyProvInfo, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::multiset<Der> found, expected;
    for (const Der* d : tc.expected) expected.insert(*d);
    PCCERT_CONTEXT c = nullptr;
    // Each call frees the previous result, so the loop copies the bytes and never frees c.
    while ((c = CertFindCertificateInStore(my.get(), kEnc, 0, tc.type, tc.para, c)) != nullptr)
      found.emplace(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    EXPECT_EQ(found, expected);
  }
  // A find type the store does not know returns null with an error other than the end-of-search
  // code.
  EXPECT_EQ(CertFindCertificateInStore(my.get(), kEnc, 0, 0x00990000, nullptr, nullptr), nullptr);
  EXPECT_NE(GetLastError(), CRYPT_E_NOT_FOUND);

  // Delete the exact certificate: it is gone, with its files.
  PCCERT_CONTEXT target = CertFindCertificateInStore(my.get(), kEnc, 0, CERT_FIND_EXISTING, ca.get(), nullptr);
  ASSERT_NE(target, nullptr);
  // A second reference is taken first because the delete frees target.
  PCCERT_CONTEXT again = CertDuplicateCertificateContext(target);
  EXPECT_TRUE(CertDeleteCertificateFromStore(target));
  EXPECT_EQ(Enumerate(my.get()), std::vector<Der>{derB});
  // The delete removes both of the certificate's files, not only the store entry.
  EXPECT_FALSE(fs::exists(m_user / "MY" / (Thumb(derA) + ".cer")));
  EXPECT_FALSE(fs::exists(m_user / "MY" / (Thumb(derA) + ".props")));
  // The duplicate still refers to the deleted entry, which is no longer in the store.
  EXPECT_FALSE(CertDeleteCertificateFromStore(again));
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  // A context in no store cannot be deleted.
  EXPECT_FALSE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(ca.get())));
  EXPECT_EQ(GetLastError(), kInvalidArg);
}

// Property changes on a store's context reach the store.
// A process that holds a store's lock file and never lets go costs a bounded
// wait and a file error, not a hang; once the lock goes, adds work again.
TEST_F(Stores, AStuckLockHolderCostsABoundedWait) {
  CertSpec other;
  // A different serial makes der differ from first, so the later add is a new entry.
  other.serial = {0x07};
  const Der first = MakeCert(CertSpec{}), der = MakeCert(other);
  StorePtr my = OpenUser("MY");
  ASSERT_NE(my, nullptr);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(my.get(), kEnc, first.data(), static_cast<DWORD>(first.size()),
                                               CERT_STORE_ADD_NEW, nullptr));
  const fs::path lockFile = m_user / "MY" / ".lock";
  ASSERT_TRUE(fs::exists(lockFile));
  // A separate open of the lock file takes its own lock. Because flock locks belong to the open
  // file description, it conflicts with the store's lock even within this process.
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The add must give up with CRYPT_E_FILE_ERROR well within 60 seconds instead of waiting on the
  // lock.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CertAddEncodedCertificateToStore(my.get(), kEnc, der.data(), static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_FILE_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ::close(fd);
  // Closing the descriptor drops the lock, and the same certificate now goes in.
  EXPECT_TRUE(CertAddEncodedCertificateToStore(my.get(), kEnc, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_NEW, nullptr))
      << std::hex << GetLastError();
}

// A property set on a store's context must be readable through a store handle opened afterwards.
TEST_F(Stores, PropertyChangesAreKept) {
  const Der der = MakeCert(CertSpec{});
  {
    StorePtr my = OpenUser("MY");
    PCCERT_CONTEXT stored = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(my.get(), kEnc, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, &stored));
    // The property is set on the store's context after the add. A new store handle reads it below,
    // so the change reached the files.
    SetKeyProvInfo(stored, 1);
    CertFreeCertificateContext(stored);
  }
  StorePtr my = OpenUser("MY");
  CertPtr e(CertEnumCertificatesInStore(my.get(), nullptr));
  ASSERT_NE(e, nullptr);
  DWORD spec = 0, cb = sizeof spec;
  // The key spec comes back as the dwKeySpec just set in the key-provider information.
  ASSERT_TRUE(CertGetCertificateContextProperty(e.get(), CERT_KEY_SPEC_PROP_ID, &spec, &cb));
  EXPECT_EQ(spec, 1u);
  // A provider handle set on a store's context is seen through that store
  // handle, and written nowhere.
  const std::string props = (m_user / "MY" / (Thumb(der) + ".props")).string();
  // The write time is compared after the set to show that setting the handle did not rewrite the
  // properties file.
  const auto before = fs::last_write_time(props);
  ASSERT_TRUE(CertSetCertificateContextProperty(e.get(), CERT_KEY_PROV_HANDLE_PROP_ID,
                                                CERT_STORE_NO_CRYPT_RELEASE_FLAG, reinterpret_cast<void*>(0x55)));
  // Found through the same store handle, the context carries the handle that was set.
  CertPtr again(CertFindCertificateInStore(my.get(), kEnc, 0, CERT_FIND_EXISTING, e.get(), nullptr));
  HCRYPTPROV handle = 0;
  cb = sizeof handle;
  ASSERT_TRUE(CertGetCertificateContextProperty(again.get(), CERT_KEY_PROV_HANDLE_PROP_ID, &handle, &cb));
  EXPECT_EQ(handle, 0x55u);
  EXPECT_EQ(fs::last_write_time(props), before);
  StorePtr other = OpenUser("MY");
  CertPtr fresh(CertEnumCertificatesInStore(other.get(), nullptr));
  // A separate handle to the same store reads from the files and has no provider handle.
  EXPECT_FALSE(CertGetCertificateContextProperty(fresh.get(), CERT_KEY_PROV_HANDLE_PROP_ID, &handle, &cb));
}

// What a store folder may hold besides its own files: other names, a damaged
// certificate or properties file, a link. None of it breaks the store.
TEST_F(Stores, StrayAndDamagedFilesAreSkipped) {
  // Two certificates are stored with key-provider information before the folder is damaged.
  const Der good = MakeCert(CertSpec{});
  CertSpec other;
  other.subject = {{"CN", "Other"}};
  const Der second = MakeCert(other);
  {
    StorePtr my = OpenUser("MY");
    for (const Der* d : {&good, &second}) {
      CertPtr c = Create(*d);
      SetKeyProvInfo(c.get(), 2);
      ASSERT_TRUE(CertAddCertificateContextToStore(my.get(), c.get(), CERT_STORE_ADD_NEW, nullptr));
    }
  }
  const fs::path folder = m_user / "MY";
  const std::string thumb = Thumb(good);
  struct Damage {
    const char* what;
    std::function<void()> apply;
  };
  // The good certificate's properties file is replaced with malformed text. A .cer with a
  // 40-character thumbprint-like name holds non-DER bytes, a file with another name holds real
  // DER, and a symlink with a thumbprint name points outside the folder.
  const Damage damages[] = {
      {"garbage properties", [&] { std::ofstream(folder / (thumb + ".props"), std::ios::trunc) << "vexa-cert-properties 1\n2 zz\n"; }},
      {"a not-a-certificate with a thumbprint name",
       [&] { std::ofstream(folder / (std::string(40, 'a') + ".cer")) << "not DER"; }},
      {"a file with another name", [&] { std::ofstream(folder / "evil.cer") << std::string(good.begin(), good.end()); }},
      {"a link with a thumbprint name", [&] { fs::create_symlink("/etc/passwd", folder / (std::string(40, 'b') + ".cer")); }},
  };
  for (const Damage& d : damages) d.apply();
  StorePtr my = OpenUser("MY");
  const std::vector<Der> all = Enumerate(my.get());
  // Only the two added certificates come back. evil.cer, though valid DER, is not one of them, and
  // neither the link nor the bogus file shows up.
  EXPECT_EQ(std::multiset<Der>(all.begin(), all.end()), (std::multiset<Der>{good, second}));
  // The damaged properties read as none; the other certificate keeps its own.
  for (const Der* d : {&good, &second}) {
    CertPtr probe = Create(*d);
    CertPtr found(CertFindCertificateInStore(my.get(), kEnc, 0, CERT_FIND_EXISTING, probe.get(), nullptr));
    ASSERT_NE(found, nullptr);
    DWORD size = 0;
    EXPECT_EQ(CertGetCertificateContextProperty(found.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size),
              d == &second ? TRUE : FALSE);
  }
}

// Closing a memory store while one of its contexts is held is tested here.
TEST_F(Stores, CloseWhileContextsAreHeld) {
  const Der der = MakeCert(CertSpec{});
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, kEnc, 0, 0, nullptr);
  PCCERT_CONTEXT c = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store, kEnc, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_NEW, &c));
  // With CERT_CLOSE_STORE_CHECK_FLAG the close reports CRYPT_E_PENDING_CLOSE while c is held, yet
  // the store handle is gone.
  EXPECT_FALSE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
  EXPECT_EQ(GetLastError(), CRYPT_E_PENDING_CLOSE);
  // Closed all the same; the context still works.
  EXPECT_EQ(CertEnumCertificatesInStore(store, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), kInvalidArg);
  // The held context stays readable after its store is closed.
  EXPECT_EQ(c->cbCertEncoded, der.size());
  EXPECT_TRUE(CertFreeCertificateContext(c));
  // Closing an already closed handle fails, closing null succeeds, and an unknown store provider
  // fails to open.
  EXPECT_FALSE(CertCloseStore(store, 0));
  EXPECT_TRUE(CertCloseStore(nullptr, 0));
  EXPECT_EQ(CertOpenStore(reinterpret_cast<LPCSTR>(77), kEnc, 0, 0, nullptr), nullptr);
}

// The previous context a caller hands to an enumeration, a find or an issuer
// lookup is freed by the call whatever its outcome, also when it belongs to
// another store or the call fails before looking: the store it came from then
// closes with no context left.
TEST_F(Stores, APreviousContextIsFreedWhateverTheOutcome) {
  // The leaf is signed by the CA, so the CA is a real issuer candidate for the lookups below.
  const vexa::test::Ca ca = vexa::test::MakeCa("Prev CA");
  CertSpec leafSpec;
  leafSpec.subject = {{"CN", "Prev Leaf"}};
  leafSpec.issuerDer = ca.der;
  leafSpec.issuerKey = ca.key;
  const Der leaf = MakeCert(leafSpec);
  CertPtr subject = Create(leaf);
  CertPtr root = Create(ca.der);
  // other is a second memory store holding the CA, used by the cross-store cases.
  HCERTSTORE other = CertOpenStore(CERT_STORE_PROV_MEMORY, kEnc, 0, 0, nullptr);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(other, kEnc, ca.der.data(), static_cast<DWORD>(ca.der.size()),
                                               CERT_STORE_ADD_NEW, nullptr));
  // flags is shared with the lambdas by reference, and each case that uses it sets it right before
  // its call.
  DWORD flags = 0;
  struct Case {
    const char* what;
    std::function<PCCERT_CONTEXT(HCERTSTORE own, PCCERT_CONTEXT prev)> call;
    DWORD error;
  };
  const Case cases[] = {
      {"enumerating another store", [&](HCERTSTORE, PCCERT_CONTEXT p) { return CertEnumCertificatesInStore(other, p); },
       kInvalidArg},
      {"finding in another store",
       [&](HCERTSTORE, PCCERT_CONTEXT p) { return CertFindCertificateInStore(other, kEnc, 0, CERT_FIND_ANY, nullptr, p); },
       kInvalidArg},
      {"an issuer lookup in another store",
       [&](HCERTSTORE, PCCERT_CONTEXT p) {
         flags = CERT_STORE_SIGNATURE_FLAG;
         return CertGetIssuerCertificateFromStore(other, subject.get(), p, &flags);
       },
       kInvalidArg},
      {"enumerating a store that is not open",
       [&](HCERTSTORE, PCCERT_CONTEXT p) { return CertEnumCertificatesInStore(reinterpret_cast<HCERTSTORE>(8), p); },
       kInvalidArg},
      {"a find of a type not provided",
       [&](HCERTSTORE own, PCCERT_CONTEXT p) { return CertFindCertificateInStore(own, kEnc, 0, 0x7777, nullptr, p); },
       static_cast<DWORD>(ERROR_FILE_NOT_FOUND)},
      {"a find without its parameter",
       [&](HCERTSTORE own, PCCERT_CONTEXT p) {
         return CertFindCertificateInStore(own, kEnc, 0, CERT_FIND_SHA1_HASH, nullptr, p);
       },
       kInvalidArg},
      {"an issuer lookup without flags",
       [&](HCERTSTORE own, PCCERT_CONTEXT p) { return CertGetIssuerCertificateFromStore(own, subject.get(), p, nullptr); },
       kInvalidArg},
      {"an issuer lookup of a self-signed subject",
       [&](HCERTSTORE own, PCCERT_CONTEXT p) {
         flags = 0;
         return CertGetIssuerCertificateFromStore(own, root.get(), p, &flags);
       },
       static_cast<DWORD>(CRYPT_E_SELF_SIGNED)},
      {"enumerating past the end", [&](HCERTSTORE own, PCCERT_CONTEXT p) { return CertEnumCertificatesInStore(own, p); },
       static_cast<DWORD>(CRYPT_E_NOT_FOUND)},
      {"the issuer lookup's last candidate",
       [&](HCERTSTORE own, PCCERT_CONTEXT p) {
         flags = CERT_STORE_SIGNATURE_FLAG;
         return CertGetIssuerCertificateFromStore(own, subject.get(), p, &flags);
       },
       static_cast<DWORD>(CRYPT_E_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh memory store whose only certificate is the CA. prev is the context
    // that add returned, handed to the call as the previous one.
    HCERTSTORE own = CertOpenStore(CERT_STORE_PROV_MEMORY, kEnc, 0, 0, nullptr);
    PCCERT_CONTEXT prev = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(own, kEnc, ca.der.data(), static_cast<DWORD>(ca.der.size()),
                                                 CERT_STORE_ADD_NEW, &prev));
    // Every case returns null, whether through a wrong or unopened store, a bad argument, a
    // self-signed subject or no further match.
    EXPECT_EQ(c.call(own, prev), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    // The checked close succeeds only if no context of own is still held, so success shows the
    // call freed prev.
    EXPECT_TRUE(CertCloseStore(own, CERT_CLOSE_STORE_CHECK_FLAG)) << "the previous context is still held";
  }
  // No context of other is left held by the cross-store calls either.
  EXPECT_TRUE(CertCloseStore(other, CERT_CLOSE_STORE_CHECK_FLAG));
}

// A user's "ROOT" shows the machine's roots as well; what the user adds stays his.
TEST_F(Stores, UserRootIncludesTheMachines) {
  // Two roots are made, one added to the machine's ROOT and one to the user's.
  const vexa::test::Ca machineRoot = vexa::test::MakeCa("Machine Root");
  const vexa::test::Ca userRoot = vexa::test::MakeCa("User Root");
  StorePtr machine = OpenMachine(u"ROOT");
  ASSERT_TRUE(CertAddEncodedCertificateToStore(machine.get(), kEnc, machineRoot.der.data(),
                                               static_cast<DWORD>(machineRoot.der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  StorePtr root = OpenUser("Root");
  ASSERT_TRUE(CertAddEncodedCertificateToStore(root.get(), kEnc, userRoot.der.data(),
                                               static_cast<DWORD>(userRoot.der.size()), CERT_STORE_ADD_NEW, nullptr));
  // Already there through the machine's folder.
  EXPECT_FALSE(CertAddEncodedCertificateToStore(root.get(), kEnc, machineRoot.der.data(),
                                                static_cast<DWORD>(machineRoot.der.size()), CERT_STORE_ADD_NEW,
                                                nullptr));
  // The user's ROOT already shows the machine root, so adding it as new fails with CRYPT_E_EXISTS.
  EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
  const std::vector<Der> all = Enumerate(root.get());
  EXPECT_EQ(std::multiset<Der>(all.begin(), all.end()), (std::multiset<Der>{machineRoot.der, userRoot.der}));
  // The machine store shows only its own root; what the user added is not there.
  EXPECT_EQ(Enumerate(machine.get()), std::vector<Der>{machineRoot.der});
  // The user's add lands in the user folder, not the machine's.
  EXPECT_TRUE(fs::exists(m_user / "ROOT" / (Thumb(userRoot.der) + ".cer")));
  struct stat st {};
  ASSERT_EQ(::stat((m_machine / "ROOT" / (Thumb(machineRoot.der) + ".cer")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // every user reads the machine's roots
}

// Issuer candidates are judged by signature and by time validity, including an impostor with the
// CA's name.
TEST_F(Stores, IssuerLookup) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const vexa::test::Ca ca = vexa::test::MakeCa("Vexa CA");
  // Same name, another key: a candidate whose signature check fails.
  const vexa::test::Ca impostor = vexa::test::MakeCa("Vexa CA");
  // leaf builds a certificate named Leaf, signed with ca's key, with the given validity bounds.
  auto leaf = [&](int64_t notBefore, int64_t notAfter) {
    CertSpec spec;
    spec.subject = {{"CN", "Leaf"}};
    spec.notBefore = notBefore;
    spec.notAfter = notAfter;
    spec.issuerDer = ca.der;
    spec.issuerKey = ca.key;
    return MakeCert(spec);
  };
  const Der valid = leaf(0, 0);
  // The validity began two days ago and ended one day ago (86400 seconds each).
  const Der expired = leaf(now - 2 * 86400, now - 86400);
  StorePtr store = OpenUser("CA");
  // The impostor is added first. It has the CA's name but another key, so it is a candidate whose
  // signature fails.
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store.get(), kEnc, impostor.der.data(),
                                               static_cast<DWORD>(impostor.der.size()), CERT_STORE_ADD_NEW, nullptr));
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store.get(), kEnc, ca.der.data(), static_cast<DWORD>(ca.der.size()),
                                               CERT_STORE_ADD_NEW, nullptr));

  // Walk the candidates until the signature check clears, as a caller does.
  auto check = [&](const Der& subjectDer, HCERTSTORE s) -> DWORD {
    CertPtr subject = Create(subjectDer);
    DWORD flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
    PCCERT_CONTEXT issuer = CertGetIssuerCertificateFromStore(s, subject.get(), nullptr, &flags);
    while (issuer != nullptr && (flags & CERT_STORE_SIGNATURE_FLAG) != 0)
      issuer = CertGetIssuerCertificateFromStore(s, subject.get(), issuer, &flags);
    if (issuer == nullptr) return 0x20000;
    EXPECT_EQ(std::vector<BYTE>(issuer->pbCertEncoded, issuer->pbCertEncoded + issuer->cbCertEncoded), ca.der);
    CertFreeCertificateContext(issuer);
    return flags;
  };
  // The valid leaf clears both checks. The expired leaf keeps only the time flag, which reports
  // that its validity check failed.
  EXPECT_EQ(check(valid, store.get()), 0u);
  EXPECT_EQ(check(expired, store.get()), static_cast<DWORD>(CERT_STORE_TIME_VALIDITY_FLAG));

  // Each candidate's own flags: the impostor fails the signature check.
  CertPtr subject = Create(valid);
  DWORD flags = CERT_STORE_SIGNATURE_FLAG;
  int candidates = 0, passed = 0;
  PCCERT_CONTEXT issuer = nullptr;
  for (;;) {
    // flags is reset before each call because the lookup clears the bits that pass; without the
    // reset a later candidate would not be signature-checked.
    flags = CERT_STORE_SIGNATURE_FLAG;
    issuer = CertGetIssuerCertificateFromStore(store.get(), subject.get(), issuer, &flags);
    if (issuer == nullptr) break;
    ++candidates;
    if (flags == 0) ++passed;
  }
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  // Two candidates share the issuer name, and only the real CA passes.
  EXPECT_EQ(candidates, 2);
  EXPECT_EQ(passed, 1);

  // No issuer in the store; a self-signed subject.
  StorePtr empty = OpenUser("MY");
  flags = CERT_STORE_SIGNATURE_FLAG;
  EXPECT_EQ(CertGetIssuerCertificateFromStore(empty.get(), subject.get(), nullptr, &flags), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  CertPtr root = Create(ca.der);
  // The CA is its own issuer, which is reported as CRYPT_E_SELF_SIGNED.
  EXPECT_EQ(CertGetIssuerCertificateFromStore(store.get(), root.get(), nullptr, &flags), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_SELF_SIGNED);

  // An issuer only in the machine's "ROOT" is found through the user's "root".
  StorePtr machine = OpenMachine(u"ROOT");
  ASSERT_TRUE(CertAddEncodedCertificateToStore(machine.get(), kEnc, ca.der.data(), static_cast<DWORD>(ca.der.size()),
                                               CERT_STORE_ADD_NEW, nullptr));
  StorePtr userRoot = OpenUser("root");
  // Opened by the lowercase name, the user's root finds the CA only through the machine's ROOT,
  // and both checks clear.
  EXPECT_EQ(check(valid, userRoot.get()), 0u);
}

// A file store is read from DER, from concatenated PEM and from PKCS #7, and refused for garbage
// or a missing file.
TEST_F(Stores, FileStores) {
  const Der one = MakeCert(CertSpec{});
  CertSpec other;
  other.subject = {{"CN", "Second"}};
  const Der two = MakeCert(other);
  // write puts the bytes in a file in the temporary folder and returns its path.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(m_dir / name, std::ios::binary) << bytes;
    return m_dir / name;
  };
  // pem re-encodes DER as one PEM block with OpenSSL, and two blocks joined make the
  // multi-certificate text file.
  auto pem = [](const Der& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    X509_free(x);
    return s;
  };
  // pkcs7 builds a signed-data message that carries both certificates and no signers.
  auto pkcs7 = [&] {
    PKCS7* p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_signed);
    PKCS7_content_new(p7, NID_pkcs7_data);
    for (const Der* d : {&one, &two}) {
      const unsigned char* p = d->data();
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(d->size()));
      PKCS7_add_certificate(p7, x);
      X509_free(x);
    }
    unsigned char* out = nullptr;
    const int n = i2d_PKCS7(p7, &out);
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    PKCS7_free(p7);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::multiset<Der> expected;
  };
  const Case cases[] = {
      {"der", std::string(one.begin(), one.end()), {one}},
      {"pem", pem(one) + pem(two), {one, two}},
      {"pkcs7", pkcs7(), {one, two}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = write(tc.name, tc.bytes);
    StorePtr s(CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEnc, 0, CERT_STORE_OPEN_EXISTING_FLAG, path.c_str()));
    ASSERT_NE(s, nullptr) << std::hex << GetLastError();
    const std::vector<Der> all = Enumerate(s.get());
    EXPECT_EQ(std::multiset<Der>(all.begin(), all.end()), tc.expected);
  }
  const std::string garbage = write("garbage", "not a certificate at all");
  // A file that is neither DER, PEM nor PKCS #7 fails with CRYPT_E_FILE_ERROR.
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEnc, 0, 0, garbage.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_FILE_ERROR);
  const std::string missing = (m_dir.path() / "missing").string();
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEnc, 0, 0, missing.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The wide name widens each byte, which is correct for a path of ASCII characters.
  const std::u16string wide(missing.begin(), missing.end());
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_FILENAME_W, kEnc, 0, 0, wide.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Two processes adding 200 certificates each at the same moment lose none.
TEST_F(Stores, TwoProcessesAddingAtOnceLoseNothing) {
  // Each process adds 200 of its own certificates, so a lost add shows up as a missing one.
  constexpr int kEach = 200;
  std::vector<Der> certs[2];
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kEach; ++i) {
      CertSpec spec;
      // The serials {p + 1, i >> 8, i} are distinct across both processes; for example, p = 1 and
      // i = 300 give {2, 1, 44}.
      spec.serial = {static_cast<uint8_t>(p + 1), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      certs[p].push_back(MakeCert(spec));
    }
  // Both children wait at a gate (a pipe whose write end every holder closes)
  // and start adding when it opens.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = Spawn([&, p]() -> int {
      ::close(gate[1]);
      char c;
      // read returns 0 only once every write end is closed. Each child closes its own copy and the
      // parent closes its copy after both forks, so both children start together. Any other result
      // means the gate broke.
      if (::read(gate[0], &c, 1) != 0) return 10;
      StorePtr my = OpenUser("MY");
      if (!my) return 11;
      for (const Der& d : certs[p]) {
        CertPtr ctx = Create(d);
        SetKeyProvInfo(ctx.get(), 2);
        if (!CertAddCertificateContextToStore(my.get(), ctx.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
          return 12;
      }
      return 0;
    });
  }
  ::close(gate[0]);
  ::close(gate[1]);
  EXPECT_EQ(Wait(children[0]), 0);
  EXPECT_EQ(Wait(children[1]), 0);
  StorePtr my = OpenUser("MY");
  const std::vector<Der> all = Enumerate(my.get());
  // All 400 come back, none lost or doubled: the count and the set of bytes both match what the
  // children added.
  EXPECT_EQ(all.size(), 2u * kEach);
  std::set<Der> expected;
  for (auto& v : certs) expected.insert(v.begin(), v.end());
  EXPECT_EQ(std::set<Der>(all.begin(), all.end()), expected);
  // Every certificate has its properties file, and no temporary file is left.
  const std::set<std::string> files = FilesUnder(m_user / "MY");
  // Each certificate has a .cer and a .props file, plus one .lock: 2 * 2 * 200 + 1 = 801. Names
  // are 40 hex characters plus ".cer" (44) or ".props" (46), so a leftover temporary file of any
  // other length is caught.
  EXPECT_EQ(files.size(), 2u * 2 * kEach + 1);
  for (const std::string& f : files) EXPECT_TRUE(f == ".lock" || f.size() == 44 || f.size() == 46) << f;
}

}  // namespace
