// The module's frame without any card service: the function list and the
// exports, C_Initialize's argument table and C_Finalize, C_GetInfo, the
// not-initialised and missing-output answers, the unsupported and vendor
// functions, the trace lines, the bounded "PropCert" wait, a missing "AID",
// and slots and slot events when no PC/SC service runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame_env.h"
#include "vexa/platform/named_event.h"

using p11_frame::Env;
using p11_frame::Field;
using p11_frame::Loaded;
using p11_frame::MsSince;

namespace {

using Clock = std::chrono::steady_clock;

// Fixture for the frame tests. The socket override is set once for the whole suite, before any
// test loads the module, so every case runs with no reachable PC/SC service.
class P11Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No PC/SC service: the client library finds no socket there.
    ::setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/vexa-p11frame/pcscd.comm", 1);
  }
};

// The 68 standard functions in the order of the function list.
const char* const kStandard[] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
    "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
    "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
    "C_SetOperationState", "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
    "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
    "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
    "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest", "C_DigestUpdate",
    "C_DigestKey", "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit",
    "C_SignRecover", "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal", "C_VerifyRecoverInit",
    "C_VerifyRecover", "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate",
    "C_DecryptVerifyUpdate", "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey", "C_DeriveKey",
    "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus", "C_CancelFunction", "C_WaitForSlotEvent"};
// The three functions exported beside the standard ones. Together with kStandard, this is the full
// set the export test expects.
const char* const kVendor[] = {"C_SetStrongSecurity", "C_SetUIVisible", "C_SetCallBack"};

TEST_F(P11Frame, FunctionListBeforeInitialiseHoldsEveryExportInOrder) {
  Env env;
  Loaded m;
  // Guards the table against a lost or doubled name. Without it, the loop below could read past
  // the array or miss an entry.
  ASSERT_EQ(sizeof kStandard / sizeof kStandard[0], 68u);
  EXPECT_EQ(m.f->version.major, 2);
  EXPECT_EQ(m.f->version.minor, 0);
  // Treats the function list's pointer members, from C_Initialize on, as one array. This works
  // because CK_FUNCTION_LIST lays its 68 pointers out one after another in kStandard's order, so
  // entries[i] is the i-th table slot.
  auto entries = reinterpret_cast<void* const*>(&m.f->C_Initialize);
  for (std::size_t i = 0; i < 68; ++i) {
    SCOPED_TRACE(kStandard[i]);
    void* exported = ::dlsym(m.Handle(), kStandard[i]);
    ASSERT_NE(exported, nullptr);
    // Each table slot must be the very address the library exports under that name, not a wrapper.
    EXPECT_EQ(entries[i], exported);
  }
  // Called with no place to write the list, C_GetFunctionList refuses instead of writing through a
  // null pointer.
  EXPECT_EQ(m.Sym<CK_C_GetFunctionList>("C_GetFunctionList")(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(P11Frame, LibraryExportsOnlyTheCryptokiAndVendorFunctions) {
  Env env;
  std::set<std::string> want(std::begin(kStandard), std::end(kStandard));
  want.insert(std::begin(kVendor), std::end(kVendor));
  // nm lists only the defined dynamic symbols, one per line as address, type letter and name.
  const std::string cmd = std::string("nm -D --defined-only ") + VEXA_PKCS11_SO;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> got;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char addr[64], kind[8], name[400];
    // Lines without all three fields are skipped. Only full symbol lines add a name.
    if (std::sscanf(line, "%63s %7s %399s", addr, kind, name) == 3) got.insert(name);
  }
  // A non-zero status means nm itself failed, so an empty or partial set is not compared.
  ASSERT_EQ(::pclose(p), 0);
  // Exact equality: any extra exported symbol fails the test, as does any missing one.
  EXPECT_EQ(got, want);
}

// One row of the argument table. The callbacks are filled in order CreateMutex, DestroyMutex,
// LockMutex, UnlockMutex, so 1 or 3 gives an incomplete set.
struct InitCase {
  const char* what;
  CK_FLAGS flags;
  int callbacks;  // how many of the four mutex callbacks are given (from CreateMutex on)
  bool reserved;
  CK_RV want;
};

// Stubs that succeed and do nothing, so a call into them cannot fail a case.
CK_RV DummyCreate(CK_VOID_PTR_PTR) { return CKR_OK; }
CK_RV DummyMutex(CK_VOID_PTR) { return CKR_OK; }

TEST_F(P11Frame, InitializeArgumentTable) {
  // Read off the rows: without CKF_OS_LOCKING_OK any callback gives CKR_CANT_LOCK. With it, none
  // or all four are accepted, and three are refused. CKF_LIBRARY_CANT_CREATE_OS_THREADS is
  // accepted either way. A flag bit outside the known ones, or any pReserved, gives
  // CKR_ARGUMENTS_BAD.
  const InitCase cases[] = {
      {"no flags, no callbacks", 0, 0, false, CKR_OK},
      {"no flags, callbacks", 0, 4, false, CKR_CANT_LOCK},
      {"no flags, one callback", 0, 1, false, CKR_CANT_LOCK},
      {"OS locking, no callbacks", CKF_OS_LOCKING_OK, 0, false, CKR_OK},
      {"OS locking and callbacks (p11-kit's call)", CKF_OS_LOCKING_OK, 4, false, CKR_OK},
      {"OS locking and three callbacks", CKF_OS_LOCKING_OK, 3, false, CKR_CANT_LOCK},
      {"cannot create threads", CKF_LIBRARY_CANT_CREATE_OS_THREADS, 0, false, CKR_OK},
      {"cannot create threads, callbacks", CKF_LIBRARY_CANT_CREATE_OS_THREADS, 4, false, CKR_OK},
      {"unknown flag", 0x100, 0, false, CKR_ARGUMENTS_BAD},
      {"reserved pointer", 0, 0, true, CKR_ARGUMENTS_BAD},
      {"reserved pointer with OS locking", CKF_OS_LOCKING_OK, 0, true, CKR_ARGUMENTS_BAD},
  };
  Env env;
  Loaded m;
  // Only its address is used, to make pReserved non-null.
  int reserved = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CK_C_INITIALIZE_ARGS a{};
    a.flags = c.flags;
    if (c.callbacks > 0) a.CreateMutex = DummyCreate;
    if (c.callbacks > 1) a.DestroyMutex = DummyMutex;
    if (c.callbacks > 2) a.LockMutex = DummyMutex;
    if (c.callbacks > 3) a.UnlockMutex = DummyMutex;
    a.pReserved = c.reserved ? &reserved : nullptr;
    EXPECT_EQ(m.f->C_Initialize(&a), c.want);
    // Initialised exactly when accepted.
    CK_INFO info;
    // C_GetInfo serves as the probe of whether the library is initialised after the row's call.
    EXPECT_EQ(m.f->C_GetInfo(&info), c.want == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED);
    if (c.want == CKR_OK) {
      // Each accepted row is finalised so the next row starts uninitialised. Otherwise it would
      // get CKR_CRYPTOKI_ALREADY_INITIALIZED.
      EXPECT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
    }
  }
}

TEST_F(P11Frame, InitializeTwiceAndFinalizeRules) {
  Env env;
  Loaded m;
  int reserved = 0;
  EXPECT_EQ(m.f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // A non-null reserved pointer is refused, and the library stays initialised. The next plain
  // C_Finalize succeeds.
  EXPECT_EQ(m.f->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(m.f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  // Any number of rounds.
  for (int i = 0; i < 3; ++i) {
    // Repeated initialise/finalise rounds must each leave a working library. The slot list call
    // checks the state inside each round.
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 99;
    EXPECT_EQ(m.f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
  }
}

TEST_F(P11Frame, GetInfoFieldsAreBlankPaddedWithoutNul) {
  Env env;
  Loaded m;
  CK_INFO info;
  EXPECT_EQ(m.f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(m.f->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
  // Fills the structure with a byte that is neither blank nor NUL. Any byte the call leaves
  // unwritten then shows up in the comparisons.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(m.f->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 10);
  // 32 is the size of these CK_INFO text fields. A 7-character name is followed by 25 blanks, with
  // no terminating NUL.
  EXPECT_EQ(Field(info.manufacturerID), "Harlund" + std::string(32 - 7, ' '));
  EXPECT_EQ(Field(info.libraryDescription), "Tavrix_PKCS11 by Quorlan" + std::string(32 - 24, ' '));
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.libraryVersion.major, 2);
  EXPECT_EQ(info.libraryVersion.minor, 2);
}

// Every framed function answers CKR_CRYPTOKI_NOT_INITIALIZED before
// C_Initialize and after C_Finalize, whatever its arguments.
TEST_F(P11Frame, FramedFunctionsRefuseWhenNotInitialised) {
  Env env;
  Loaded m;
  CK_FUNCTION_LIST* f = m.f;
  CK_ULONG n = 0;
  CK_BYTE buf[16];
  CK_SESSION_HANDLE s = 0;
  CK_INFO info;
  CK_SLOT_INFO slotInfo;
  CK_TOKEN_INFO tokenInfo;
  CK_SESSION_INFO sessionInfo;
  CK_MECHANISM_INFO mechInfo;
  CK_OBJECT_HANDLE o = 0;
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  // The handle and slot number 1 are arbitrary. The not-initialised answer must come before any
  // lookup of them.
  const std::vector<std::pair<const char*, std::function<CK_RV()>>> calls = {
      {"C_GetInfo", [&] { return f->C_GetInfo(&info); }},
      {"C_GetSlotList", [&] { return f->C_GetSlotList(CK_FALSE, nullptr, &n); }},
      {"C_GetSlotInfo", [&] { return f->C_GetSlotInfo(1, &slotInfo); }},
      {"C_GetTokenInfo", [&] { return f->C_GetTokenInfo(1, &tokenInfo); }},
      {"C_GetMechanismList", [&] { return f->C_GetMechanismList(1, nullptr, &n); }},
      {"C_GetMechanismInfo", [&] { return f->C_GetMechanismInfo(1, CKM_RSA_PKCS, &mechInfo); }},
      {"C_OpenSession", [&] { return f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s); }},
      {"C_GetSessionInfo", [&] { return f->C_GetSessionInfo(1, &sessionInfo); }},
      {"C_FindObjectsInit", [&] { return f->C_FindObjectsInit(1, nullptr, 0); }},
      {"C_FindObjects", [&] { return f->C_FindObjects(1, &o, 1, &n); }},
      {"C_FindObjectsFinal", [&] { return f->C_FindObjectsFinal(1); }},
      {"C_SignInit", [&] { return f->C_SignInit(1, &mech, 1); }},
      {"C_GenerateRandom", [&] { return f->C_GenerateRandom(1, buf, sizeof buf); }},
      {"C_WaitForSlotEvent", [&] {
         CK_SLOT_ID id;
         return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr);
       }},
  };
  // Round 0 runs before any C_Initialize. Round 1 runs after an Initialize/Finalize pair, showing
  // that C_Finalize returns the library to the same refusing state.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(std::string(name) + (round == 0 ? " before C_Initialize" : " after C_Finalize"));
      EXPECT_EQ(call(), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  }
}

TEST_F(P11Frame, MissingOutputsAndUnknownHandles) {
  Env env;
  Loaded m;
  CK_FUNCTION_LIST* f = m.f;
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_INFO slotInfo;
  CK_TOKEN_INFO tokenInfo;
  CK_ULONG n = 0;
  CK_OBJECT_HANDLE o = 0;
  struct Row {
    const char* what;
    CK_RV got;
    CK_RV want;
  };
  // The calls run in array order as the rows are built. Slot 1 was never listed, and handle 77
  // names no opened session.
  const Row rows[] = {
      {"slot list without a count", f->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD},
      {"slot info of a slot never listed", f->C_GetSlotInfo(1, &slotInfo), CKR_SLOT_ID_INVALID},
      {"token info of a slot never listed", f->C_GetTokenInfo(1, &tokenInfo), CKR_SLOT_ID_INVALID},
      {"mechanisms of a slot never listed", f->C_GetMechanismList(1, nullptr, &n), CKR_SLOT_ID_INVALID},
      {"find on an unknown session", f->C_FindObjectsInit(77, nullptr, 0), CKR_SESSION_HANDLE_INVALID},
      {"find objects on an unknown session", f->C_FindObjects(77, &o, 1, &n), CKR_SESSION_HANDLE_INVALID},
      {"sign on an unknown session", f->C_SignInit(77, nullptr, 0), CKR_SESSION_HANDLE_INVALID},
      {"random on an unknown session", f->C_GenerateRandom(77, nullptr, 0), CKR_SESSION_HANDLE_INVALID},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

// Unsupported functions: 0x54 whatever the state and the arguments.
TEST_F(P11Frame, UnsupportedFunctionsAlwaysAnswerNotSupported) {
  Env env;
  Loaded m;
  CK_FUNCTION_LIST* f = m.f;
  // Null pointers with non-zero lengths show that these entries answer before looking at any
  // argument.
  auto all = [&] {
    return std::vector<CK_RV>{
        f->C_EncryptUpdate(0, nullptr, 5, nullptr, nullptr),
        f->C_EncryptFinal(0, nullptr, nullptr),
        f->C_DecryptUpdate(0, nullptr, 5, nullptr, nullptr),
        f->C_DecryptFinal(0, nullptr, nullptr),
        f->C_CancelFunction(0),
        f->C_GetFunctionStatus(0),
        f->C_CopyObject(0, 0, nullptr, 3, nullptr),
        f->C_SignRecoverInit(0, nullptr, 0),
        f->C_SignRecover(0, nullptr, 1, nullptr, nullptr),
        f->C_DigestEncryptUpdate(0, nullptr, 1, nullptr, nullptr),
        f->C_DecryptDigestUpdate(0, nullptr, 1, nullptr, nullptr),
        f->C_SignEncryptUpdate(0, nullptr, 1, nullptr, nullptr),
        f->C_DecryptVerifyUpdate(0, nullptr, 1, nullptr, nullptr),
        f->C_DeriveKey(0, nullptr, 0, nullptr, 2, nullptr),
        f->C_SeedRandom(0, nullptr, 4),
    };
  };
  // 15 matches the number of calls in all(). A changed count also fails the vector comparison.
  const std::vector<CK_RV> want(15, CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(all(), want) << "before C_Initialize";
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(all(), want) << "initialised";
}

// Callback of the shape C_SetCallBack takes. It is never expected to be called here.
int Callback(char*, void*) { return 0; }

TEST_F(P11Frame, VendorFunctions) {
  Env env;
  Loaded m;
  auto strong = m.Sym<CK_RV (*)(CK_BBOOL)>("C_SetStrongSecurity");
  auto ui = m.Sym<CK_RV (*)(CK_BBOOL)>("C_SetUIVisible");
  auto cb = m.Sym<CK_RV (*)(CK_ULONG, int (*)(char*, void*))>("C_SetCallBack");
  ASSERT_TRUE(strong && ui && cb);
  // Before C_Initialize: the two flags work, the callback does not.
  EXPECT_EQ(strong(0), CKR_OK);
  EXPECT_EQ(strong(1), CKR_OK);
  // CK_BBOOL values beyond 0 and 1 are refused by C_SetStrongSecurity. C_SetUIVisible still
  // accepts 7 on the next lines.
  EXPECT_EQ(strong(2), CKR_GENERAL_ERROR);
  EXPECT_EQ(ui(0), CKR_OK);
  EXPECT_EQ(ui(7), CKR_OK);
  // Of the vendor functions, only C_SetCallBack depends on initialisation.
  EXPECT_EQ(cb(0, Callback), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(cb(0, Callback), CKR_OK);
  EXPECT_EQ(cb(1, Callback), CKR_OK);
  EXPECT_EQ(cb(2, Callback), CKR_GENERAL_ERROR);
  // A null callback is refused even with a valid first argument.
  EXPECT_EQ(cb(0, nullptr), CKR_GENERAL_ERROR);
}

// The vendor functions run without the lock beside framed calls on other
// threads (the thread sanitizer pass checks that nothing races).
TEST_F(P11Frame, VendorFunctionsBesideFramedCalls) {
  Env env;
  Loaded m;
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  auto strong = m.Sym<CK_RV (*)(CK_BBOOL)>("C_SetStrongSecurity");
  auto ui = m.Sym<CK_RV (*)(CK_BBOOL)>("C_SetUIVisible");
  auto cb = m.Sym<CK_RV (*)(CK_ULONG, int (*)(char*, void*))>("C_SetCallBack");
  std::atomic<bool> stop{false};
  // Atomic because both threads increment it.
  std::atomic<int> bad{0};
  std::thread caller([&] {
    while (!stop) {
      CK_INFO info;
      CK_ULONG n = 0;
      // The framed calls keep running while the vendor calls change state on the main thread. Any
      // failure counts.
      if (m.f->C_GetInfo(&info) != CKR_OK || m.f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK) ++bad;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // i & 1 alternates between 0 and 1, which each vendor function accepts, so any non-OK answer
    // is a failure.
    if (strong(i & 1) != CKR_OK || ui(i & 1) != CKR_OK || cb(i & 1, Callback) != CKR_OK) ++bad;
  }
  stop = true;
  caller.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(P11Frame, TraceHasInAndOutLinesWithFailureCodes) {
  Env env;
  Loaded m;
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  CK_INFO info;
  ASSERT_EQ(m.f->C_GetInfo(&info), CKR_OK);
  CK_SLOT_INFO slotInfo;
  ASSERT_EQ(m.f->C_GetSlotInfo(42, &slotInfo), CKR_SLOT_ID_INVALID);
  const std::string t = env.ModuleTrace();
  // "IN" is followed by two blanks so that the IN and OUT markers line up.
  EXPECT_NE(t.find("IN  -> C_Initialize\n"), std::string::npos) << t;
  EXPECT_NE(t.find("OUT -> C_GetInfo\n"), std::string::npos) << t;
  EXPECT_NE(t.find("IN  -> C_GetSlotInfo\n"), std::string::npos) << t;
  // A failing call's OUT line carries the return code as eight hexadecimal digits after the name.
  EXPECT_NE(t.find("OUT -> C_GetSlotInfo - CKR_ (0x00000003)\n"), std::string::npos) << t;
}

TEST_F(P11Frame, MissingAidFailsInitializeWithATraceLine) {
  // The environment is written without the "AID" line. The trace check below shows that this is
  // why C_Initialize fails.
  Env env({}, false);
  Loaded m;
  EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_GENERAL_ERROR);
  CK_INFO info;
  EXPECT_EQ(m.f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_NE(env.ModuleTrace().find("no \"AID\" in the registry"), std::string::npos) << env.ModuleTrace();
  // The engine, loaded with the module, did not start without it either: an
  // "AID" written later does not make a working module.
  env.Write({}, true);
  EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_GENERAL_ERROR);
  EXPECT_NE(env.ModuleTrace().find("the token engine did not start"), std::string::npos) << env.ModuleTrace();
  EXPECT_EQ(m.f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// A "PropCert" left reset (a certificate monitor that died while working)
// holds a call up for the configured bound only; the call sets it on leaving.
TEST_F(P11Frame, PropCertWaitIsBoundedAndSetOnExit) {
  // The wait bound is given in milliseconds.
  Env env("\"PropCertWait\"=dword:0000012c\n");  // 300 ms
  vexa::NamedEvent ev;
  ASSERT_EQ(ev.Create(env.EventName().c_str(), true, false), 0);
  ASSERT_FALSE(ev.IsSignalled());
  Loaded m;  // finds the event reset and leaves it so (C_GetFunctionList waits and sets it)
  ASSERT_TRUE(ev.IsSignalled());
  // Reset again after loading, so that C_Initialize finds the event reset and must wait out the
  // full bound.
  ASSERT_EQ(ev.Reset(), 0);
  const auto start = Clock::now();
  EXPECT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  // 290 rather than 300 leaves slack for timer granularity.
  EXPECT_GE(MsSince(start), 290);
  EXPECT_TRUE(ev.IsSignalled());
  EXPECT_NE(env.ModuleTrace().find("C_Initialize: \"PropCert\" not set within 300 ms"), std::string::npos);
}

TEST_F(P11Frame, PropCertSetByTheMonitorReleasesTheWaitingCall) {
  // A 10 s bound, far above the 5 s check below, so only the Set can release the call in time.
  Env env("\"PropCertWait\"=dword:00002710\n");  // 10 s
  vexa::NamedEvent ev;
  ASSERT_EQ(ev.Create(env.EventName().c_str(), true, true), 0);
  Loaded m;
  ASSERT_EQ(ev.Reset(), 0);
  std::atomic<bool> done{false};
  CK_RV rv = CKR_GENERAL_ERROR;
  std::thread t([&] {
    rv = m.f->C_Initialize(nullptr);
    done = true;
  });
  // After 100 ms the call must still be waiting. This shows it blocks on the event and not on
  // something quicker.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load()) << "the call did not wait for \"PropCert\"";
  const auto set = Clock::now();
  ASSERT_EQ(ev.Set(), 0);
  // rv is read only after join, so the thread's write to it is visible.
  t.join();
  EXPECT_LT(MsSince(set), 5000);
  EXPECT_EQ(rv, CKR_OK);
}

// No PC/SC service at all: no slots, and every answer is still CKR_OK.
TEST_F(P11Frame, NoServiceGivesNoSlots) {
  Env env;
  Loaded m;
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  for (CK_BBOOL present : {CK_FALSE, CK_TRUE}) {
    // A non-zero seed shows that the call wrote the count of zero itself.
    CK_ULONG n = 5;
    EXPECT_EQ(m.f->C_GetSlotList(present, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    // The sentinel values must survive: with no slots the buffer is left untouched.
    CK_SLOT_ID ids[4] = {9, 9, 9, 9};
    n = 4;
    EXPECT_EQ(m.f->C_GetSlotList(present, ids, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ids[0], 9u);
  }
}

TEST_F(P11Frame, SlotEventDontBlockAnswersAtOnce) {
  Env env;
  Loaded m;
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  // Sentinel. With no event, the slot ID must not be written (checked at the end).
  CK_SLOT_ID id = 99;
  EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr), CKR_NO_EVENT);
    // 50 ms is far below any blocking wait, so the answer comes at once.
    EXPECT_LT(MsSince(start), 50);
  }
  EXPECT_EQ(id, 99u);
}

TEST_F(P11Frame, FinalizeEndsABlockedSlotEventWait) {
  Env env;
  Loaded m;
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  std::atomic<bool> done{false};
  CK_RV rv = CKR_OK;
  std::thread waiter([&] {
    CK_SLOT_ID id = 0;
    // Flags 0 asks for a blocking wait. With no service, no event arrives, so only C_Finalize can
    // end it.
    rv = m.f->C_WaitForSlotEvent(0, &id, nullptr);
    done = true;
  });
  // Gives the waiter time to enter the wait before it is checked as blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_FALSE(done.load()) << "the wait did not block";
  const auto fin = Clock::now();
  ASSERT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
  EXPECT_TRUE(p11_frame::WaitFor([&] { return done.load(); }, 2000)) << "still waiting 2 s after C_Finalize";
  waiter.join();
  EXPECT_LT(MsSince(fin), 2000);
  // A wait ended by C_Finalize reports that the library is no longer initialised.
  EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED);
}

}  // namespace
