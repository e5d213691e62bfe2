// Registry files: the .reg text format, the read/write results, locked atomic
// writes from several processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vexa/platform/registry.h"

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

namespace {

// Full key path as written in section headers. The file-level reads through HKEY_LOCAL_MACHINE and
// VEXA_REG_KEY find values written under this section, so the two must name the same key.
const char* kKey = "HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10";

// Reads in binary mode so CR, LF and every other byte compare exactly. A file that cannot be
// opened yields an empty string.
std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Truncates and writes in binary so the test decides every byte on disk, including CRLF pairs.
void WriteText(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// Points both registry files into a fresh temporary directory through the two environment
// variables, so the code under test reads and writes only there.
class RegistryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path();
    hklm = dir / "hklm.reg";
    hkcu = dir / "hkcu.reg";
    // The last argument 1 overwrites any value already set in the environment.
    setenv("VEXA_REGISTRY", hklm.c_str(), 1);
    setenv("VEXA_USER_REGISTRY", hkcu.c_str(), 1);
  }
  void TearDown() override {
    // Unsetting after each test keeps later tests from resolving paths into a directory that has
    // been removed.
    unsetenv("VEXA_REGISTRY");
    unsetenv("VEXA_USER_REGISTRY");
  }
  vexa::test::TempDir tmp{"vexa_reg"};  // removed with the fixture, also after a failed assertion
  // These are only paths. No file exists until a test writes one, which the "no file" results
  // depend on.
  fs::path dir, hklm, hkcu;
};

// One row of the parse table: value text appended to a shared header, the name to look up, and the
// type and stored bytes expected back.
struct GoodCase {
  const char* what;
  const char* text;
  const char* value;
  DWORD type;
  Bytes data;
};

}  // namespace

TEST(RegistryText, ParsesEveryValueForm) {
  const std::string head =
      "Windows Registry Editor Version 5.00\r\n\r\n; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\r\n";
  // Expected data is the stored byte form. For example dword:0000000f becomes the little-endian
  // bytes 0F 00 00 00, strings keep a trailing NUL, and hex values continue over lines ending in a
  // backslash with either CRLF or LF.
  const GoodCase cases[] = {
      {"hex with continuation lines", "\"AID\"=hex:a0,00,00,\\\r\n  00,63,\\\n  4C\r\n", "AID", REG_BINARY,
       {0xA0, 0x00, 0x00, 0x00, 0x63, 0x4C}},
      {"dword little-endian", "\"SerializeGDO\"=dword:0000000f\n", "SerializeGDO", REG_DWORD, {0x0F, 0, 0, 0}},
      {"dword short form", "\"X\"=dword:1\n", "X", REG_DWORD, {1, 0, 0, 0}},
      {"string with escapes", "\"Path\"=\"C:\\\\dir\\\\a \\\"b\\\"\"\n", "Path", REG_SZ,
       {'C', ':', '\\', 'd', 'i', 'r', '\\', 'a', ' ', '"', 'b', '"', 0}},
      {"empty string", "\"E\"=\"\"\n", "E", REG_SZ, {0}},
      {"typed hex", "\"M\"=hex(7):61,00,00\n", "M", REG_MULTI_SZ, {0x61, 0, 0}},
      {"empty hex", "\"B\"=hex:\n", "B", REG_BINARY, {}},
      {"unnamed value", "@=\"dflt\"\n", "", REG_SZ, {'d', 'f', 'l', 't', 0}},
      {"name with spaces, case-insensitive lookup", "\"Compress Certs\"=dword:00000001\n", "compress certs",
       REG_DWORD, {1, 0, 0, 0}},
      {"trailing comment", "\"T\"=dword:00000002 ; two\n", "T", REG_DWORD, {2, 0, 0, 0}},
      {"later duplicate wins", "\"D\"=dword:1\n\"D\"=dword:2\n", "D", REG_DWORD, {2, 0, 0, 0}},
  };
  // A fresh document per row keeps values from earlier rows from answering a later lookup.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vexa::RegDocument doc;
    vexa::RegParseError err;
    ASSERT_TRUE(doc.Parse(head + c.text, "f.reg", err)) << err.Text();
    // The key is looked up in lower case while the header is upper case, so every row also checks
    // case-insensitive key matching.
    const vexa::RegValue* v = doc.Find("hkey_local_machine\\software\\vexa_api_10", c.value);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, c.type);
    // Converting to Bytes keeps the comparison independent of the container type RegValue uses for
    // data.
    EXPECT_EQ(Bytes(v->data.begin(), v->data.end()), c.data);
  }
}

TEST(RegistryText, UTF8ByteOrderMarkIsSkipped) {
  vexa::RegDocument doc;
  vexa::RegParseError err;
  // The three bytes before the header are a UTF-8 byte order mark; parsing must succeed and still
  // find the value.
  ASSERT_TRUE(doc.Parse("\xEF\xBB\xBFWindows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\K]\n\"a\"=\"b\"\n",
                        "f", err))
      << err.Text();
  EXPECT_NE(doc.Find("HKEY_CURRENT_USER\\K", "a"), nullptr);
}

TEST(RegistryText, MalformedTextNamesFileAndLine) {
  struct Bad {
    const char* text;
    int line;
    const char* says;
  };
  const Bad cases[] = {
      {"[HKEY_LOCAL_MACHINE\\K\n", 1, "']'"},
      {"\"a\"=dword:1\n", 1, "outside any key"},
      {"[HKEY_LOCAL_MACHINE\\K]\n\"a\"=-\n", 2, "deletions"},
      {"[-HKEY_LOCAL_MACHINE\\K]\n", 1, "deletions"},
      {"[HKEY_LOCAL_MACHINE\\K]\n; ok\n\"a\"=hex:a0,zz\n", 3, "hex"},
      {"[HKEY_LOCAL_MACHINE\\K]\n\"a\"=hex:a0,\\\n  123\n", 3, "hex"},
      {"[HKEY_LOCAL_MACHINE\\K]\n\"a\"=hex:a0,\\\n", 2, "end of the file"},
      {"[HKEY_LOCAL_MACHINE\\K]\n\"a\"=dword:123456789\n", 2, "dword"},
      {"[HKEY_LOCAL_MACHINE\\K]\n\"a\"=dword:\n", 2, "dword"},
      {"[HKEY_LOCAL_MACHINE\\K]\n\"a\"=\"open\n", 2, "closing quote"},
      {"[HKEY_LOCAL_MACHINE\\K]\n\"a\"=\"x\\q\"\n", 2, "escape"},
      {"[HKEY_LOCAL_MACHINE\\K]\n\"a\"=\"x\" y\n", 2, "after the quoted"},
      {"[HKEY_LOCAL_MACHINE\\K]\n\"a\" dword:1\n", 2, "'='"},
      {"[HKEY_LOCAL_MACHINE\\K]\n\"a\"=qword:1\n", 2, "unknown value type"},
      {"[Software\\K]\n", 1, "root key"},
      {"garbage\n", 1, "expected"},
      {"\xFF\xFE[\0H\0", 0, "UTF-16"},
      {"[HKEY_LOCAL_MACHINE\\K]\n\"a\"=hex(zz):00\n", 2, "hex(N)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    vexa::RegDocument doc;
    vexa::RegParseError err;
    std::string text = c.text;
    // The UTF-16 literal holds embedded NUL bytes, so the const char* copy stops at the first one.
    // Assigning an explicit length of 6 restores all the bytes.
    if (text.rfind("\xFF\xFE", 0) == 0) text.assign("\xFF\xFE[\0H\0", 6);
    EXPECT_FALSE(doc.Parse(text, "/etc/x.reg", err));
    EXPECT_EQ(err.line, c.line);
    EXPECT_NE(err.message.find(c.says), std::string::npos) << err.message;
    // Text() must start with the file name and a colon, the form printed when a file fails to
    // parse.
    EXPECT_EQ(err.Text().rfind("/etc/x.reg:", 0), 0u) << err.Text();
  }
}

TEST(RegistryText, FormattedValuesReadBackTheSame) {
  // 300 bytes force the formatter to wrap one hex value over several lines; i * 7 cast to BYTE
  // wraps modulo 256.
  Bytes big(300);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7);
  // Rows include forms with no plain text spelling: a two-byte dword, strings without a final NUL
  // or with an inner NUL, and a name containing a quote. Each must still read back with the same
  // type and bytes.
  const vexa::RegValue values[] = {
      {"AID", REG_BINARY, {0xA0, 0, 0, 0, 0x63}},
      {"Long", REG_BINARY, {big.begin(), big.end()}},
      {"N", REG_DWORD, {0x0F, 0, 0, 0}},
      {"Odd dword", REG_DWORD, {1, 2}},
      {"S", REG_SZ, {'a', '"', '\\', '\n', 'z', 0}},
      {"Unterminated text", REG_SZ, {'a', 'b'}},
      {"NUL inside", REG_SZ, {'a', 0, 'b', 0}},
      {"q\"uote", REG_MULTI_SZ, {'x', 0, 0}},
      {"", REG_SZ, {'d', 0}},
      {"Empty", REG_BINARY, {}},
  };
  vexa::RegDocument doc;
  vexa::RegParseError err;
  // The parsed comment line is there to show that Text() keeps text the Set calls did not touch.
  ASSERT_TRUE(doc.Parse("; keep me\n[HKEY_CURRENT_USER\\K]\n", "f", err));
  for (const auto& v : values) ASSERT_TRUE(doc.Set("HKEY_CURRENT_USER\\K", v));
  std::string text = doc.Text();
  EXPECT_EQ(text.rfind("; keep me\n", 0), 0u);
  std::istringstream lines(text);
  // Every emitted line must fit in 80 characters, so the 300-byte value must be split with
  // continuation lines.
  for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 80u) << l;

  vexa::RegDocument again;
  // err is reused; the first parse was already asserted to succeed.
  ASSERT_TRUE(again.Parse(text, "f", err)) << err.Text() << "\n" << text;
  for (const auto& v : values) {
    SCOPED_TRACE(v.name);
    const vexa::RegValue* r = again.Find("HKEY_CURRENT_USER\\K", v.name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, v.type);
    EXPECT_EQ(Bytes(r->data.begin(), r->data.end()), Bytes(v.data.begin(), v.data.end()));
  }
}

TEST_F(RegistryFile, ReadResults) {
  // 4097 bytes is one over the read limit, and the 4096-byte value is exactly at it. The i ? test
  // leaves the comma off the first byte.
  std::string big = "\"Big\"=hex:";
  for (int i = 0; i < 4097; ++i) big += (i ? ",00" : "00");
  std::string max = "\"Max\"=hex:";
  for (int i = 0; i < 4096; ++i) max += (i ? ",01" : "01");
  WriteText(hklm, std::string("[") + kKey + "]\n\"AID\"=hex:a0,00\n" + big + "\n" + max + "\n");
  Bytes d;
  DWORD type = 0;
  EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "AID", d, &type), 0);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(d, (Bytes{0xA0, 0x00}));
  // A missing value returns 2 and empties d, so the previous read's bytes cannot pass as a result.
  EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "Nope", d), 2);
  EXPECT_TRUE(d.empty());
  // Result codes traced here: 0 for found; 2 for a missing value or one over 4096 bytes; 1 for a
  // missing key, missing file, unmapped root or null key path.
  EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "Big", d), 2) << "over 4096 bytes";
  EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "Max", d), 0);
  EXPECT_EQ(d.size(), 4096u);
  EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, "Software\\Other", "AID", d), 1) << "no such key";
  EXPECT_EQ(RegReadValue(HKEY_CURRENT_USER, VEXA_REG_KEY, "AID", d), 1) << "no file";
  // A root handle the registry maps to no file.
  EXPECT_EQ(RegReadValue(static_cast<HKEY>(0x80000003), VEXA_REG_KEY, "AID", d), 1) << "unknown root";
  EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, nullptr, "AID", d), 1);

  // The wiping variant (for values that may be secrets) answers the same.
  vexa::SecureBytes s{1, 2, 3};
  // s starts non-empty, so the checks show that each read replaces the buffer's contents.
  type = 0;
  EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "AID", s, &type), 0);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(Bytes(s.begin(), s.end()), (Bytes{0xA0, 0x00}));
  EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "Max", s), 0);
  EXPECT_EQ(s.size(), 4096u);
  EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "Big", s), 2);
  // A refused read empties the secure buffer too.
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, "Software\\Other", "AID", s), 1);
}

TEST_F(RegistryFile, MalformedFileIsReportedWithFileAndLine) {
  WriteText(hklm, std::string("[") + kKey + "]\n\"AID\"=hex:a0,00\n\"Bad\"=hex:0g\n");
  Bytes d;
  // stderr is captured across two reads and a write so the test can count how often the parse
  // error is printed.
  testing::internal::CaptureStderr();
  EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "AID", d), 1);
  EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "AID", d), 1);
  BYTE one = 1;
  EXPECT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "X", REG_BINARY, &one, 1), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(hklm.string() + ":3: "), std::string::npos) << err;
  // The first and last positions of the file:line prefix match only if the error appeared once
  // across all three calls.
  EXPECT_EQ(err.find(hklm.string() + ":3: "), err.rfind(hklm.string() + ":3: ")) << "reported once: " << err;
  // The refused write must leave the file's text untouched.
  EXPECT_NE(ReadText(hklm).find("0g"), std::string::npos) << "a malformed file is left as it was";
}

TEST_F(RegistryFile, WriteKeepsTheRestOfTheFile) {
  // The text mixes a header, a comment, a continued hex value, a blank line and a second key. The
  // exact comparison below catches any reformatting done on write.
  const std::string original = std::string("Windows Registry Editor Version 5.00\n\n; site settings\n[") + kKey +
                               "]\n\"AID\"=hex:a0,00,\\\n  00,63\n\"SerializeGDO\"=dword:0000000f\n\n"
                               "[HKEY_LOCAL_MACHINE\\Software\\Other]\n\"Z\"=\"z\"\n";
  WriteText(hklm, original);
  // A mode chosen for the file, so the later stat shows the rewrite carried it over.
  chmod(hklm.c_str(), 0640);
  const BYTE three[4] = {3, 0, 0, 0};
  ASSERT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "SerializeGDO", REG_DWORD, three, 4), 0);
  // sizeof txt is 3 because it counts the literal's NUL, giving the REG_SZ data its terminator.
  const BYTE txt[] = "on";
  ASSERT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "New", REG_SZ, txt, sizeof txt), 0);
  std::string expect = original;
  // 14 is the length of "dword:0000000f", so only those characters change.
  expect.replace(expect.find("dword:0000000f"), 14, "dword:00000003");
  // The new value is expected at the end of its key's section, before the blank line that
  // separates it from the next key.
  expect.insert(expect.find("\n\n[HKEY_LOCAL_MACHINE\\Software\\Other]") + 1, "\"New\"=\"on\"\n");
  EXPECT_EQ(ReadText(hklm), expect);
  struct stat st {};
  ASSERT_EQ(stat(hklm.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file's mode is kept";
  if (geteuid() == 0) {  // root changing another user's file leaves it theirs
    // Gives the file to uid and gid 65534. A rewrite as root must keep that owner, and the text
    // stays equal because the same value is written again.
    ASSERT_EQ(chown(hklm.c_str(), 65534, 65534), 0);
    ASSERT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "New", REG_SZ, txt, sizeof txt), 0);
    ASSERT_EQ(stat(hklm.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(ReadText(hklm), expect);
  }
  // No file with .tmp in its name may remain in the directory after the writes.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "temporary left: " << e.path();

  Bytes d;
  DWORD type = 0;
  // The lower-case name shows the rewritten file is still searched case-insensitively.
  EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "serializegdo", d, &type), 0);
  EXPECT_EQ(d, (Bytes{3, 0, 0, 0}));
}

TEST_F(RegistryFile, WriteResults) {
  const BYTE one[4] = {1, 0, 0, 0};
  // Writing requires an existing file: the result is 1 and no file is created.
  EXPECT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "A", REG_DWORD, one, 4), 1) << "no file";
  EXPECT_FALSE(fs::exists(hklm)) << "a write does not create the file";
  WriteText(hklm, std::string("[") + kKey + "]\n");
  // A value write does not create a missing key. RegCreateKey does that, as the HOME test uses.
  EXPECT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, "Software\\Missing", "A", REG_DWORD, one, 4), 1) << "no key";
  Bytes big(4097, 0x55);
  // Over 4096 bytes, or a null pointer with a non-zero length, returns 2. Exactly 4096 bytes is
  // accepted.
  EXPECT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "A", REG_BINARY, big.data(), 4097), 2);
  EXPECT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "A", REG_BINARY, nullptr, 3), 2);
  EXPECT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "A", REG_BINARY, big.data(), 4096), 0);
  // Deleting an existing value gives 0, and deleting it again gives 2, the same code a read gives
  // for a missing value.
  EXPECT_EQ(vexa::RegDeleteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "A"), 0);
  EXPECT_EQ(vexa::RegDeleteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "A"), 2);
  Bytes d;
  EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "A", d), 2);
}

TEST_F(RegistryFile, WriteThroughSymbolicLinkChangesTheTarget) {
  fs::path real = dir / "real.reg";
  WriteText(real, std::string("[") + kKey + "]\n");
  fs::create_symlink(real, hklm);
  const BYTE one[4] = {1, 0, 0, 0};
  // The write must change the target's contents and keep hklm a symbolic link.
  ASSERT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "A", REG_DWORD, one, 4), 0);
  EXPECT_TRUE(fs::is_symlink(hklm));
  EXPECT_NE(ReadText(real).find("\"A\"=dword:00000001"), std::string::npos);
}

TEST_F(RegistryFile, UserFileDefaultsToHomeAndCanBeCreated) {
  // With the override gone, the user file path is derived from HOME.
  unsetenv("VEXA_USER_REGISTRY");
  const char* oldHome = getenv("HOME");
  std::string saved = oldHome ? oldHome : "";
  // HOME points into the temporary directory, so the default file and its directories are created
  // there.
  setenv("HOME", dir.c_str(), 1);
  fs::path expected = dir / ".config/vexa/registry.reg";
  EXPECT_EQ(vexa::RegistryFilePath(HKEY_CURRENT_USER), expected.string());
  // The user file does not exist yet. A value write alone refuses a missing file, so this call
  // must create the file, its parent directories and the key.
  ASSERT_EQ(vexa::RegCreateKey(HKEY_CURRENT_USER, "Software\\VEXA_API_10\\Cards"), 0);
  const BYTE atr[] = {0x3B, 0xFF};
  EXPECT_EQ(RegWriteValue(HKEY_CURRENT_USER, "Software\\VEXA_API_10\\Cards", "ATR", REG_BINARY, atr, 2), 0);
  struct stat st {};
  ASSERT_EQ(stat(expected.c_str(), &st), 0);
  // The newly created user file must have mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Bytes d;
  EXPECT_EQ(RegReadValue(HKEY_CURRENT_USER, "Software\\VEXA_API_10\\Cards", "ATR", d), 0);
  EXPECT_EQ(d, (Bytes{0x3B, 0xFF}));
  // HOME is put back only when it was set before the test.
  if (oldHome) setenv("HOME", saved.c_str(), 1);
  unsetenv("VEXA_REGISTRY");
  // Without VEXA_REGISTRY, the machine file uses this fixed path.
  EXPECT_EQ(vexa::RegistryFilePath(HKEY_LOCAL_MACHINE), "/etc/vexa/registry.reg");
}

// Several processes write different values at the same moment: every value lands.
TEST_F(RegistryFile, ConcurrentWritersInSeveralProcessesLoseNothing) {
  WriteText(hklm, std::string("; shared\n[") + kKey + "]\n\"AID\"=hex:a0\n");
  // 4 processes each write 40 distinct names. With AID already present, the key must end with 161
  // values.
  constexpr int kProcs = 4, kValues = 40;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    // Each writer is a separate process, so in-process mutexes cannot serialize them. The test
    // passes only if writes to the file exclude one another.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child counts failed writes and reports them in its exit status, since gtest failures
      // inside a child would not reach the parent's results.
      int bad = 0;
      for (int i = 0; i < kValues; ++i) {
        std::string name = "P" + std::to_string(p) + "_" + std::to_string(i);
        BYTE v[4] = {static_cast<BYTE>(p), static_cast<BYTE>(i), 0, 0};
        if (RegWriteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, name.c_str(), REG_DWORD, v, 4) != 0) ++bad;
      }
      // _exit ends the child at once, so no destructors run there, including the TempDir that
      // would remove the shared directory.
      _exit(bad == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(k, &st, 0), k);
    // The child must exit normally with status 0. A crash or any failed write fails the test.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  vexa::RegDocument doc;
  vexa::RegParseError err;
  ASSERT_TRUE(doc.Parse(ReadText(hklm), hklm.string(), err)) << err.Text();
  // 4 * 40 + 1 = 161: no value lost and none duplicated.
  EXPECT_EQ(doc.Values(kKey).size(), static_cast<std::size_t>(kProcs * kValues + 1));
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kValues; ++i) {
      const vexa::RegValue* v = doc.Find(kKey, "P" + std::to_string(p) + "_" + std::to_string(i));
      ASSERT_NE(v, nullptr) << p << "_" << i;
      EXPECT_EQ(Bytes(v->data.begin(), v->data.end()), (Bytes{static_cast<BYTE>(p), static_cast<BYTE>(i), 0, 0}));
    }
  // The leading comment must survive all 160 rewrites.
  EXPECT_EQ(ReadText(hklm).rfind("; shared\n", 0), 0u);
}

// Opening a key creates nothing; a key is there with its own section or one
// below it. Deleting removes the key's sections and nothing else, refuses a key
// with subkeys, and never creates the file.
TEST_F(RegistryFile, OpenAndDeleteKeys) {
  // With no file, both calls return 1 and neither creates it.
  EXPECT_EQ(vexa::RegOpenKey(HKEY_LOCAL_MACHINE, "Software\\A"), 1) << "no file";
  EXPECT_EQ(vexa::RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\A"), 1) << "no file";
  EXPECT_FALSE(fs::exists(hklm)) << "neither creates the file";

  const std::string header = "Windows Registry Editor Version 5.00\n";
  // Section A holds a comment between its values. Deleting A must remove the comment with them.
  const std::string a = "\n[HKEY_LOCAL_MACHINE\\Software\\A]\n\"X\"=\"x\"\n; between values\n\"Y\"=dword:00000001\n";
  const std::string ab = "\n[HKEY_LOCAL_MACHINE\\Software\\A\\B]\n\"Z\"=hex:01,02\n";
  // This comment sits before Other's header, so it must remain when A, just above it, is removed.
  const std::string other = "\n; about Other\n[HKEY_LOCAL_MACHINE\\Software\\Other]\n\"O\"=\"o\"\n";
  // A second section for key A, spelled in lower case. Deleting the key must remove both sections.
  const std::string aAgain = "\n[hkey_local_machine\\software\\a]\n\"W\"=\"w\"\n";
  struct Case {
    const char* what;
    std::string text;
    const char* key;
    int open;            // RegOpenKey before the deletion
    int del;             // RegDeleteKey
    std::string after;   // the file after the deletion
  };
  // Results: 0 for success, 1 for no file or no such key, 2 for a key with subkeys, which is left
  // unchanged. Matching is by whole path components, so a key named AB does not match A. The root
  // opens but cannot be deleted.
  const Case cases[] = {
      {"a key with values, between others", header + a + other, "Software\\A", 0, 0,
       header + other},
      {"every section of a key, names in any case", header + a + other + aAgain, "SOFTWARE\\a", 0, 0,
       header + other},
      {"a key with a subkey stays", header + a + ab, "Software\\A", 0, 2, header + a + ab},
      {"a subkey alone", header + a + ab + other, "Software\\A\\B", 0, 0, header + a + other},
      {"a parent known only from its subkey is there but has subkeys", header + ab, "Software\\A", 0, 2,
       header + ab},
      {"no such key", header + other, "Software\\A", 1, 1, header + other},
      {"a key whose name only begins like it", header + "\n[HKEY_LOCAL_MACHINE\\Software\\AB]\n", "Software\\A", 1, 1,
       header + "\n[HKEY_LOCAL_MACHINE\\Software\\AB]\n"},
      {"the root itself", header + a, "", 0, 1, header + a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(hklm, c.text);
    EXPECT_EQ(vexa::RegOpenKey(HKEY_LOCAL_MACHINE, c.key), c.open);
    // Opening must leave the file's text unchanged.
    EXPECT_EQ(ReadText(hklm), c.text) << "opening changes nothing";
    EXPECT_EQ(vexa::RegDeleteKey(HKEY_LOCAL_MACHINE, c.key), c.del);
    EXPECT_EQ(ReadText(hklm), c.after);
  }

  // A key added and deleted again leaves the file as it was.
  WriteText(hklm, header + other);
  // Create, write and delete must restore the exact original text, so the section and the blank
  // line placed before it go together.
  ASSERT_EQ(vexa::RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\New"), 0);
  const BYTE one = 1;
  ASSERT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, "Software\\New", "V", REG_BINARY, &one, 1), 0);
  EXPECT_EQ(vexa::RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\New"), 0);
  EXPECT_EQ(ReadText(hklm), header + other);
  Bytes d;
  // The key itself is gone, so the read returns 1 rather than 2.
  EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, "Software\\New", "V", d), 1);

  // A malformed file is left alone; an unknown root opens nothing.
  WriteText(hklm, "[HKEY_LOCAL_MACHINE\\Software\\A]\n\"Bad\"=hex:0g\n");
  // The parse error output is captured only to keep it out of the test log; its content is not
  // checked.
  testing::internal::CaptureStderr();
  EXPECT_EQ(vexa::RegOpenKey(HKEY_LOCAL_MACHINE, "Software\\A"), 1);
  EXPECT_EQ(vexa::RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\A"), 1);
  (void)testing::internal::GetCapturedStderr();
  // The refused calls leave the malformed text in place.
  EXPECT_NE(ReadText(hklm).find("0g"), std::string::npos);
  // An unmapped root handle makes both calls return 1.
  EXPECT_EQ(vexa::RegOpenKey(static_cast<HKEY>(0x80000003), "Software\\A"), 1);
  EXPECT_EQ(vexa::RegDeleteKey(static_cast<HKEY>(0x80000003), "Software\\A"), 1);
}
