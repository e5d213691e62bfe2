// Registration with p11-kit: a module file in p11-kit's user configuration (a
// private XDG_CONFIG_HOME) naming the built module is all p11-kit and the
// clients that use it need: `p11-kit list-modules` and `p11tool --list-tokens`
// show the virtual card's token, and both still succeed with readers but no
// card, with a PC/SC service that has no reader and with no PC/SC service at
// all. The module file the install step
// puts into p11-kit's module folder names the installed library, which loads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frame_env.h"
#include "temp_dir.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

using p11_frame::Env;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;

namespace {

const std::vector<uint8_t> kAid = {0xA0, 0x00, 0x00, 0x07, 0x56, 0x45, 0x58, 0x41, 0x01};

struct Output {
  int status = -1;  // exit code; -1 when it did not exit normally
  std::string out;  // standard output and error
};

// Runs a command line (with a time limit) and collects what it prints. p11-kit
// reads no user configuration in a program run as root, so there a client
// runs as the user "nobody".
Output Command(const std::string& cmd, bool client = true) {
  Output r;
  const std::string user =
      client && ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  FILE* p = ::popen(("timeout 60 " + user + cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class P11Kit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartBed(1); }
  // A private pcscd with that many reader entries (0: it lists no reader).
  static void StartBed(int entries) {
    s_bed = std::make_unique<PcscTestbed>(entries);
    // The clients may run as another user (see Command): the private pcscd's
    // socket is opened to them.
    std::filesystem::permissions(s_bed->SocketPath(), std::filesystem::perms::owner_read |
                                 std::filesystem::perms::owner_write | std::filesystem::perms::others_read |
                                 std::filesystem::perms::others_write | std::filesystem::perms::group_read |
                                 std::filesystem::perms::group_write);
  }
  static void TearDownTestSuite() { s_bed.reset(); }
  void SetUp() override {
    // p11-kit's user configuration: one module file naming the built module.
    std::filesystem::create_directories(config.path() / "pkcs11" / "modules");
    std::ofstream(config / "pkcs11/modules/vexa.module") << "module: " << VEXA_PKCS11_SO << "\ncritical: no\n";
    std::filesystem::permissions(config.path(), std::filesystem::perms::owner_all |
                                 std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                 std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    ::setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  static std::string Image(const std::string& file) {
    auto p = vexa::vcard::BuiltinProfile("m440-v2");
    p.aid = kAid;
    p.label = "Registered card";
    p.serial = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    const std::string path = s_bed->Dir() + "/" + file;
    vexa::vcard::PersonaliseCard(path, p, {false, false});
    return path;
  }

  static inline std::unique_ptr<PcscTestbed> s_bed;
  vexa::test::TempDir config{"vexa-p11kit"};
};

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST_F(P11Kit, ListModulesAndTokensShowTheCard) {
  Env env;
  env.ShareWithAll();
  VirtualCard card(*s_bed, s_bed->ReaderNames()[0], Image("p11kit.img"));
  const Output list = Command("p11-kit list-modules");
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_TRUE(Has(list.out, std::string("vexa: ") + VEXA_PKCS11_SO)) << list.out;
  EXPECT_TRUE(Has(list.out, "library-manufacturer: Harlund")) << list.out;
  EXPECT_TRUE(Has(list.out, "token: Registered card")) << list.out;
  EXPECT_TRUE(Has(list.out, "model: TavrixM4.40")) << list.out;
  EXPECT_TRUE(Has(list.out, "token-initialized")) << list.out;
  EXPECT_TRUE(Has(list.out, "user-pin-initialized")) << list.out;

  const Output tokens = Command("p11tool --list-tokens");
  EXPECT_EQ(tokens.status, 0) << tokens.out;
  EXPECT_TRUE(Has(tokens.out, "Label: Registered card")) << tokens.out;
  EXPECT_TRUE(Has(tokens.out, "Manufacturer: Harlund")) << tokens.out;
  EXPECT_TRUE(Has(tokens.out, "Model: TavrixM4.40")) << tokens.out;
  // p11tool names only missing states ("uninitialized", "uPIN uninitialized").
  const std::string ours = tokens.out.substr(tokens.out.find("Label: Registered card"));
  EXPECT_TRUE(Has(ours, "Flags: RNG, Requires login\n")) << ours;
  EXPECT_FALSE(Has(ours.substr(0, ours.find("Module:")), "uninitialized")) << ours;
  // The serial is blank-padded: the URI carries no %00.
  EXPECT_TRUE(Has(tokens.out, "manufacturer=Harlund")) << tokens.out;
  EXPECT_TRUE(Has(tokens.out, "0A0B0C0D0E0F")) << tokens.out;
  EXPECT_FALSE(Has(tokens.out, "%00")) << tokens.out;
  EXPECT_TRUE(Has(tokens.out, "token=Registered%20card")) << tokens.out;

  // An independent client lists the objects of the token: none yet, which
  // p11tool reports with its own status 2, and no failure of the module.
  const Output all = Command("p11tool --list-all 'pkcs11:token=Registered%20card'");
  EXPECT_TRUE(all.status == 0 || (all.status == 2 && Has(all.out, "No matching objects found"))) << all.out;
  EXPECT_FALSE(Has(all.out, "rror")) << all.out;
}

TEST_F(P11Kit, ClientsSucceedWithReadersButNoCard) {
  Env env;
  env.ShareWithAll();
  for (const char* cmd : {"p11-kit list-modules", "p11tool --list-tokens"}) {
    const Output r = Command(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
    EXPECT_FALSE(Has(r.out, "TavrixM")) << cmd << ": a token without a card\n" << r.out;
  }
  const Output r = Command("p11-kit list-modules");
  EXPECT_TRUE(Has(r.out, "library-manufacturer: Harlund")) << r.out;
}

// pcscd runs but has no reader at all: the module reports no slot and the
// clients go on (the p11-kit proxy drops a module whose slot list fails).
class P11KitNoReader : public P11Kit {
 protected:
  static void SetUpTestSuite() { StartBed(0); }
};

TEST_F(P11KitNoReader, ClientsSucceedWithPcscdButNoReader) {
  Env env;
  env.ShareWithAll();
  for (const char* cmd : {"p11-kit list-modules", "p11tool --list-tokens"}) {
    const Output r = Command(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
    EXPECT_FALSE(Has(r.out, "TavrixM")) << cmd << ": a token without a reader\n" << r.out;
  }
  const Output r = Command("p11-kit list-modules");
  EXPECT_TRUE(Has(r.out, "library-manufacturer: Harlund")) << r.out;
}

TEST_F(P11Kit, ClientsSucceedWithoutAnyCardService) {
  Env env;
  env.ShareWithAll();
  for (const char* cmd : {"p11-kit list-modules", "p11tool --list-tokens"}) {
    const Output r = Command(std::string("env PCSCLITE_CSOCK_NAME=/nonexistent/vexa/pcscd.comm ") + cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  }
  const Output r = Command("env PCSCLITE_CSOCK_NAME=/nonexistent/vexa/pcscd.comm p11-kit list-modules");
  EXPECT_TRUE(Has(r.out, "library-manufacturer: Harlund")) << r.out;
}

// The install step, into a private folder (DESTDIR): the module file in
// p11-kit's module folder names the installed library by its absolute path,
// and that library loads with the engine's libraries installed beside it.
TEST_F(P11Kit, InstallPutsTheModuleAndItsModuleFileInPlace) {
  vexa::test::TempDir root("vexa-p11install");
  const std::string prefix = "/opt/vexa-install-test";
  const Output inst = Command(std::string("env DESTDIR=") + root.str() + " cmake --install " + VEXA_BUILD_DIR +
                              " --prefix " + prefix, false);
  ASSERT_EQ(inst.status, 0) << inst.out;
  std::ifstream in(root.str() + VEXA_P11KIT_MODULE_DIR + "/vexa.module");
  ASSERT_TRUE(in) << inst.out;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  EXPECT_TRUE(Has(text, "\ncritical: no\n")) << text;
  const auto at = text.find("module: ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string path = text.substr(at + 8, text.find('\n', at) - at - 8);
  EXPECT_EQ(path.rfind(prefix + "/", 0), 0u) << path;
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "libvexa_pkcs11.so");
  // The installed module loads on its own (no build folder on its search path).
  const std::string installed = root.str() + path;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    void* lib = ::dlopen(installed.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) ::_exit(2);
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    ::_exit(get != nullptr && get(&f) == CKR_OK && f != nullptr ? 0 : 3);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the installed module does not load: " << installed;
}

}  // namespace
