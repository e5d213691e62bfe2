// Status codes, ToKernelStatus, HexText, WriteFileBytes and the wrapper of the
// exported methods.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include <PCSC/pcsclite.h>

#include "kernel_guard.h"
#include "vexa/kernel/status.h"
#include "kernel_util.h"
#include "vexa/platform/module.h"

namespace fs = std::filesystem;

// The static_asserts fix the numeric codes at compile time, so a renumbering breaks the build
// rather than a test run.
TEST(KernelStatus, CodesAreTheSameInEveryScope) {
  static_assert(CObjDefs::ERR_NO_OBJ_FOUND == -1 && CObjDefs::ERR_NO_SLOT_ATTAHED == -2);
  static_assert(CObjDefs::ERR_MEMORY == -4 && CObjDefs::ERR_GENERIC == -9);
  static_assert(CObjDefs::ERR_STATE == -11 && CObjDefs::ERR_GENERATE == -12);
  static_assert(CObjDefs::ERR_KEY_TYPE == -14 && CObjDefs::ERR_NOT_SUPPORTED == -18);
  static_assert(CObjDefs::ERR_SAVE_THREAD == -21 && CObjDefs::ERR_VERIFY_FAILED == -26);
  static_assert(static_cast<int>(CSlotsDefs::ERR_NO_TOKEN) == -7);
  static_assert(static_cast<int>(CSecurityObjsDefs::ERR_PIN_WRONG) == -23);
  // ERR_BUSY has the same value in CSlotsDefs and CSecurityObjsDefs, so a caller can compare
  // either against one value.
  static_assert(static_cast<int>(CSlotsDefs::ERR_BUSY) == static_cast<int>(CSecurityObjsDefs::ERR_BUSY));
  EXPECT_STREQ(KernelStatusName(CObjDefs::ERR_MEMORY), "ERR_MEMORY");
  EXPECT_STREQ(KernelStatusName(CObjDefs::ERR_NO_SLOT_ATTAHED), "ERR_NO_SLOT_ATTAHED");
  EXPECT_STREQ(KernelStatusName(0), "OK");
  // A negated status word is named "SW_" plus its four hex digits. A PC/SC code is named
  // "SCARD_0x" plus eight hex digits, as the next line expects.
  EXPECT_STREQ(KernelStatusName(-0x6982), "SW_6982");
  EXPECT_STREQ(KernelStatusName(ToKernelStatus(SCARD_W_REMOVED_CARD)), "SCARD_0x80100069");
}

TEST(KernelStatus, LowerLayerCodesBecomeKernelCodes) {
  struct Case {
    long in;
    int32_t out;
  };
  const Case cases[] = {
      {0, 0},
      {0x6982, -0x6982},                                           // card status word
      {0x63C2, -0x63C2},
      {0x6A82, -0x6A82},
      {-4, -4},                                                    // already a kernel code
      {SCARD_W_REMOVED_CARD, static_cast<int32_t>(0x80100069u)},  // PC/SC, held in a 64-bit LONG
      {static_cast<int32_t>(0x80100069u), static_cast<int32_t>(0x80100069u)},
      {SCARD_E_NO_SMARTCARD, static_cast<int32_t>(0x8010000Cu)},
  };
  // The input is printed in hex when a case fails, so it can be matched against the table.
  for (const auto& c : cases) EXPECT_EQ(ToKernelStatus(c.in), c.out) << std::hex << c.in;
}

TEST(KernelUtil, HexText) {
  const BYTE b[] = {0x0A, 0x1B, 0xFF, 0x00};
  struct Case {
    std::size_t len;
    char sep;
    bool reverse;
    const char* out;
  };
  // A separator that is not '\0' follows every byte, trailing space included. With reverse set,
  // the finished text is reversed character by character: "0A1B" becomes "B1A0", and "0A:1B:"
  // becomes ":B1:A0".
  const Case cases[] = {
      {4, '\0', false, "0A1BFF00"}, {4, ' ', false, "0A 1B FF 00 "}, {2, '\0', true, "B1A0"},
      {2, ':', true, ":B1:A0"},     {0, ' ', false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HexText(b, c.len, c.sep, c.reverse), c.out);
  // A null buffer gives empty text even with a nonzero length.
  EXPECT_EQ(HexText(nullptr, 5), "");
}

TEST(KernelUtil, WriteFileBytes) {
  char tmpl[] = "/tmp/vexa_kutil_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  fs::path f = dir / "gdo.bin";
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const BYTE a[] = {'a', 'b', 'c'};
  const BYTE d[] = {'d'};
  // The last argument chooses between appending and truncating: false truncates, true appends.
  EXPECT_EQ(WriteFileBytes(f.c_str(), a, 3, false), 0);
  EXPECT_EQ(WriteFileBytes(f.c_str(), d, 1, true), 0);
  EXPECT_EQ(read(f), "abcd");
  EXPECT_EQ(WriteFileBytes(f.c_str(), d, 1, false), 0);
  EXPECT_EQ(read(f), "d") << "without append the file is truncated";
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  // The permission bits, masked with 0777, must be owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(WriteFileBytes((dir / "new.bin").c_str(), d, 1, true), 0) << "append creates";
  // A path whose parent directory does not exist returns -1 and creates nothing.
  EXPECT_EQ(WriteFileBytes((dir / "no/dir").c_str(), a, 3, false), -1);
  EXPECT_EQ(WriteFileBytes(nullptr, a, 3, false), -1);
  EXPECT_EQ(WriteFileBytes(f.c_str(), nullptr, 3, false), -1);
  // f is first made the target of a symbolic link. Writing through the link must fail and leave
  // f's content "d" untouched.
  fs::create_symlink(f, dir / "link");
  EXPECT_EQ(WriteFileBytes((dir / "link").c_str(), a, 3, false), -1) << "a link is not followed";
  EXPECT_EQ(read(f), "d");
  fs::remove_all(dir);
}

TEST(KernelGuard, RefusesWhenUnstartedAndTurnsExceptionsIntoErrMemory) {
  // ModuleResetForTest returns the module to its unstarted state, so the first two calls meet a
  // module that has not been started.
  vexa::ModuleResetForTest();
  int ran = 0;
  // stderr is captured so the refusal message the guard prints can be checked.
  testing::internal::CaptureStderr();
  EXPECT_EQ(vexa::kernel::Guarded("CObjs::Test", [&] { ++ran; return 0; }), CObjDefs::ERR_GENERIC);
  // GuardedAs takes the value for a refusal (E_FAIL here) and the value for an exception
  // (E_OUTOFMEMORY, as the call further down shows), and returns them in the caller's result type.
  EXPECT_EQ(vexa::kernel::GuardedAs<HRESULT>("X", E_FAIL, E_OUTOFMEMORY, [&] { ++ran; return S_OK; }), E_FAIL);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran, 0) << "an unstarted engine refuses before the body";
  EXPECT_NE(err.find("CObjs::Test refused"), std::string::npos) << err;

  // The module is started with a start function that returns 0. From here on, the guard runs each
  // body and passes its result through unchanged.
  vexa::ModuleRunStart("vexakernel", [] { return 0; });
  EXPECT_EQ(vexa::kernel::Guarded("A", [] { return ToKernelStatus(0x6982); }), -0x6982);
  EXPECT_EQ(vexa::kernel::Guarded("A", [] { return ToKernelStatus(SCARD_W_REMOVED_CARD); }),
            static_cast<int32_t>(0x80100069u));
  // Every exception is turned into ERR_MEMORY: a standard exception, bad_alloc, and even a thrown
  // int.
  EXPECT_EQ(vexa::kernel::Guarded("A", []() -> int { throw std::runtime_error("x"); }), CObjDefs::ERR_MEMORY);
  EXPECT_EQ(vexa::kernel::Guarded("A", []() -> int { throw std::bad_alloc(); }), CObjDefs::ERR_MEMORY);
  EXPECT_EQ(vexa::kernel::Guarded("A", []() -> int { throw 42; }), CObjDefs::ERR_MEMORY);
  EXPECT_EQ(vexa::kernel::GuardedAs<HRESULT>("X", E_FAIL, E_OUTOFMEMORY, []() -> HRESULT { throw 1; }),
            E_OUTOFMEMORY);
  vexa::ModuleResetForTest();
}

TEST(KernelGuard, TracedCallsWriteEntryAndExitLines) {
  char tmpl[] = "/tmp/vexa_kguard_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  // The registry file holds a value under the module's name, "vexakernel", and VEXA_REGISTRY is
  // pointed at it before the trace is opened and the module started.
  std::ofstream(dir / "r.reg") << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n\"vexakernel\"=dword:1\n";
  setenv("VEXA_REGISTRY", (dir / "r.reg").c_str(), 1);
  fs::path log = dir / "k.api";
  ASSERT_EQ(TraceOpen(log.c_str(), "vexakernel", 4), 0);
  vexa::ModuleRunStart("vexakernel", [] { return 0; });
  EXPECT_EQ(vexa::kernel::GuardedTraced("CSlots::LoadSlots", [] { return 0; }), 0);
  // A nonzero result is traced with its name: ERR_NO_TOKEN here, and SW_6983 for the status word
  // on the next call.
  EXPECT_EQ(vexa::kernel::GuardedTraced("CSlots::Attach", [] { return CSlotsDefs::ERR_NO_TOKEN; }), -7);
  EXPECT_EQ(vexa::kernel::GuardedTraced("CToken::Verify", [] { return ToKernelStatus(0x6983); }), -0x6983);
  // The trace is closed and the module reset before the log is read back.
  TraceClose();
  vexa::ModuleResetForTest();
  unsetenv("VEXA_REGISTRY");
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string t = ss.str();
  // A zero result gives a bare OUT line. Any other result adds " - " and the name that
  // KernelStatusName gives it. The two spaces after IN line it up with OUT.
  const char* lines[] = {"] IN  -> CSlots::LoadSlots\n", "] OUT -> CSlots::LoadSlots\n",
                         "] IN  -> CSlots::Attach\n",    "] OUT -> CSlots::Attach - ERR_NO_TOKEN\n",
                         "] OUT -> CToken::Verify - SW_6983\n"};
  std::size_t at = 0;
  for (const char* l : lines) {
    // Each search starts where the previous line was found, so the lines must appear in the log in
    // this order.
    at = t.find(l, at);
    ASSERT_NE(at, std::string::npos) << l << "\n" << t;
  }
  fs::remove_all(dir);
}
