// The platform kit: file-descriptor owner and whole reads/writes, scope wipe, hex
// codec, shared-library loader, system random, and the test temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vexa/platform/fd.h"
#include "vexa/platform/hex.h"
#include "vexa/platform/process.h"
#include "vexa/platform/random.h"
#include "vexa/platform/scope_wipe.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/shared_library.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The folder is made inside a try block and left by a thrown exception, so the final check shows
// that its destructor removed it, and a file two levels down, during unwinding too; `kept` lives
// outside the block so the path can still be checked afterwards.
TEST(TempDir, IsRemovedWithItsContentAlsoAfterAnException) {
  fs::path kept;
  try {
    vexa::test::TempDir dir("kit");
    kept = dir.path();
    ASSERT_TRUE(fs::is_directory(kept));
    // Only the owner's read, write and search bits may be set on the new folder (0700); any group
    // or other bit fails the comparison.
    EXPECT_EQ((fs::status(kept).permissions() & fs::perms::all), fs::perms::owner_all);
    fs::create_directories(dir.path() / "a" / "b");
    { std::FILE* f = std::fopen((dir / "a/b/file").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    throw std::runtime_error("assertion ended the test");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(UniqueFd, WholeWriteAndReadBackThroughTheOwner) {
  vexa::test::TempDir dir("kit");
  const std::string path = dir / "data";
  // 100000 bytes is more than one short read or write is likely to move, so WriteAll and ReadAll
  // must loop; i * 7 truncated to a byte (i = 37 gives 259, stored as 3) makes a chunk out of
  // place show up in the comparison.
  Bytes data(100000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  {
    vexa::UniqueFd fd = vexa::UniqueFd::Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd.valid());
    // The flags passed hold no O_CLOEXEC, so Open must set close-on-exec itself.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "opened close-on-exec";
    ASSERT_TRUE(vexa::WriteAll(fd.get(), data));
    // An explicit close returns the close result and leaves the owner empty, so the destructor at
    // the end of the block has nothing left to close.
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd.valid());
  }
  vexa::UniqueFd fd = vexa::UniqueFd::Open(path.c_str(), O_RDONLY);
  ASSERT_TRUE(fd.valid());
  vexa::SecureBytes back;
  // The same ReadAll fills a SecureBytes here and a std::string below.
  ASSERT_TRUE(vexa::ReadAll(fd.get(), back));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin(), data.end()));

  // Bounded read: more than the bound fails with EFBIG.
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  std::string text;
  errno = 0;
  // With a bound of 5000 against a 100000-byte file ReadAll returns false with errno EFBIG; errno
  // is cleared first so only this call can set it, and the text never grows past the bound.
  EXPECT_FALSE(vexa::ReadAll(fd.get(), text, 5000));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_LE(text.size(), 5000u);
}

TEST(UniqueFd, OwnershipMovesAndClosesOnce) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The write end is owned outside the inner block, so it stays open after the read end's last
  // owner closes.
  vexa::UniqueFd w(p[1]);
  {
    vexa::UniqueFd r(p[0]);
    vexa::UniqueFd moved(std::move(r));
    // The moved-from owner reports invalid, so only `moved` closes the read end when the block
    // ends.
    EXPECT_FALSE(r.valid());
    EXPECT_EQ(moved.get(), p[0]);
  }
  // fcntl returns -1 on a descriptor that is no longer open, which shows the read end was closed
  // at the end of the block.
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1) << "the read end was closed by its last owner";
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  // Writing to a pipe whose read end is closed raises SIGPIPE, which would end the test process;
  // ignoring it lets WriteAll fail with EPIPE instead, and the old action is put back afterwards.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  errno = 0;
  EXPECT_FALSE(vexa::WriteAll(w.get(), "x", 1)) << "no reader";
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
  const int released = w.release();
  EXPECT_FALSE(w.valid());
  EXPECT_EQ(::close(released), 0) << "release gave the descriptor up unclosed";
  // A failed Open shows only as an invalid owner; errno still holds the open's ENOENT.
  EXPECT_FALSE(vexa::UniqueFd::Open("/nonexistent/x", O_RDONLY).valid());
  EXPECT_EQ(errno, ENOENT);
}

// The guard zeroes its range in the destructor, once on leaving the block normally and once while
// an exception unwinds.
TEST(ScopeWipe, WipesOnEveryWayOut) {
  unsigned char buf[16];
  std::memset(buf, 0xA5, sizeof buf);
  { vexa::ScopeWipe w(buf, sizeof buf); }
  for (unsigned char b : buf) EXPECT_EQ(b, 0);

  std::memset(buf, 0xA5, sizeof buf);
  try {
    vexa::ScopeWipe w(buf, sizeof buf);
    throw std::runtime_error("x");
  } catch (...) {
  }
  for (unsigned char b : buf) EXPECT_EQ(b, 0);

  std::string s;
  // The reserve gives the later assign room, so the string keeps the buffer whose address is saved
  // in `data`.
  s.reserve(64);
  const char* data = s.data();
  {
    // The guard is made while the string is still empty, yet every byte written later is zero at
    // its end, so it wipes what the container holds when it goes away, not what it held when made.
    vexa::ScopeWipeContainer<std::string> w(s);
    s.assign("secret text appended after the guard");
  }
  ASSERT_EQ(s.data(), data) << "no reallocation in this test";
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i], '\0');
}

// Lower case is the default, kUpper switches the letters, and a separator goes only between bytes:
// four bytes give "00 0A A0 FF" with no trailing space.
TEST(Hex, EncodeAndStrictDecode) {
  const Bytes b{0x00, 0x0a, 0xA0, 0xff};
  EXPECT_EQ(vexa::HexEncode(b), "000aa0ff");
  EXPECT_EQ(vexa::HexEncode(b, vexa::HexCase::kUpper), "000AA0FF");
  EXPECT_EQ(vexa::HexEncode(b, vexa::HexCase::kUpper, ' '), "00 0A A0 FF");
  EXPECT_EQ(vexa::HexEncode({}), "");

  struct Case {
    const char* text;
    vexa::HexSpaces spaces;
    bool ok;
    Bytes bytes;
  };
  // kRefuse allows no whitespace at all; kSkipBetweenBytes allows spaces, tabs, CR and LF only
  // between whole byte pairs, so "0 0" splitting a pair fails; an odd digit count, a non-hex
  // digit, a "0x" prefix and a comma are refused in every mode.
  const Case cases[] = {
      {"000aA0Ff", vexa::HexSpaces::kRefuse, true, b},
      {"", vexa::HexSpaces::kRefuse, true, {}},
      {"00 0a", vexa::HexSpaces::kRefuse, false, {}},
      {"00 0a\n a0\tff\r\n", vexa::HexSpaces::kSkipBetweenBytes, true, {0x00, 0x0a, 0xa0, 0xff}},
      {"0 0", vexa::HexSpaces::kSkipBetweenBytes, false, {}},
      {"abc", vexa::HexSpaces::kRefuse, false, {}},
      {"0g", vexa::HexSpaces::kRefuse, false, {}},
      {"0x10", vexa::HexSpaces::kRefuse, false, {}},
      {"10,", vexa::HexSpaces::kSkipBetweenBytes, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // `out` starts with 0x99 so the test sees that decoding appends after what is there on success
    // and leaves it as it was on failure.
    Bytes out{0x99};
    EXPECT_EQ(vexa::HexDecode(c.text, out, c.spaces), c.ok);
    Bytes expected{0x99};
    if (c.ok) expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(out, expected) << "appends on success, unchanged on failure";
  }
}

TEST(SharedLibrary, LoadsFindsAndExplainsFailures) {
  vexa::SharedLibrary lib;
  // A failed Open leaves an Error() text that names the path, and Symbol on an unopened library
  // returns null.
  EXPECT_FALSE(lib.Open("/nonexistent/libnothing.so"));
  EXPECT_NE(lib.Error().find("libnothing"), std::string::npos) << lib.Error();
  EXPECT_EQ(lib.Symbol("x"), nullptr);

  // A bare name such as libc.so.6 is found through the loader's search paths, not as a file path.
  ASSERT_TRUE(lib.Open("libc.so.6")) << lib.Error();
  // Function casts the found symbol to the given pointer type; the call through it must give the
  // same pid as a direct getpid.
  auto getpidFn = lib.Function<pid_t (*)()>("getpid");
  ASSERT_NE(getpidFn, nullptr);
  EXPECT_EQ(getpidFn(), ::getpid());
  EXPECT_EQ(lib.Symbol("no_such_symbol_in_libc"), nullptr);
  // A failed lookup replaces Error() with a text that names the missing symbol.
  EXPECT_NE(lib.Error().find("no_such_symbol_in_libc"), std::string::npos) << lib.Error();

  // Moving hands the handle over: the source reports closed and the target open.
  vexa::SharedLibrary other(std::move(lib));
  EXPECT_FALSE(lib.IsOpen());
  EXPECT_TRUE(other.IsOpen());
  other.Close();
  EXPECT_FALSE(other.IsOpen());
}

TEST(SystemRandom, FillsTheWholeBuffer) {
  Bytes a(64, 0), b(64, 0);
  // The return is the count of bytes filled and must equal the length asked for.
  EXPECT_EQ(vexa::SystemRandom(a.data(), a.size()), a.size());
  EXPECT_EQ(vexa::SystemRandom(b.data(), b.size()), b.size());
  // Two 64-byte draws that match, or one that stays all zero, mean the buffer was not filled.
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(64, 0));
}

TEST(Process, NamesTheProgramAndTheModuleOfAnAddress) {
  const std::string exe = vexa::ExecutablePath();
  ASSERT_FALSE(exe.empty());
  // equivalent compares the files themselves, so a path that differs in spelling but names the
  // same executable passes.
  EXPECT_TRUE(std::filesystem::equivalent(exe, "/proc/self/exe"));
  // This test is linked statically into the program, so its code lies there.
  static int anchor = 0;
  const std::string module = vexa::ModulePathOf(&anchor);
  ASSERT_FALSE(module.empty());
  EXPECT_TRUE(std::filesystem::equivalent(module, exe));
  // A null address names no module and gives an empty string.
  EXPECT_EQ(vexa::ModulePathOf(nullptr), "");
  // ProcessId returns the pid widened to unsigned long.
  EXPECT_EQ(vexa::ProcessId(), static_cast<unsigned long>(::getpid()));
}
