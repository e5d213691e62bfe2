// Reading the engine's configuration: defaults, numbers, flags, and "AID".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kernel_config.h"

namespace fs = std::filesystem;
using vexa::kernel::KernelConfig;

namespace {

// Each test gets its own temporary directory and registry file. VEXA_REGISTRY is pointed at that
// file, and Read rewrites the file on every call.
class KernelConfigRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/vexa_kcfg_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    reg = dir / "registry.reg";
    // The last argument 1 overwrites any VEXA_REGISTRY already present in the environment, so the
    // reader cannot see another registry.
    setenv("VEXA_REGISTRY", reg.c_str(), 1);
  }
  void TearDown() override {
    // The variable is unset before the directory is removed, so later tests are not pointed at a
    // file that no longer exists.
    unsetenv("VEXA_REGISTRY");
    fs::remove_all(dir);
  }
  int Read(const std::string& values, KernelConfig& c, std::string& cause) {
    // The temporary ofstream truncates the file, writes the section header and the values, and
    // closes at the end of this statement, before ReadKernelConfig opens the file.
    std::ofstream(reg) << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n" << values;
    return vexa::kernel::ReadKernelConfig(c, cause);
  }
  fs::path dir, reg;
};

// A five-byte AID. The reader returns -1 without one (see AidMissingOrUnusable), so every other
// test starts from this line.
const std::string kAid = "\"AID\"=hex:a0,00,00,00,63\n";

}  // namespace

TEST_F(KernelConfigRead, DefaultsWhenOnlyAidIsThere) {
  KernelConfig c;
  std::string cause;
  ASSERT_EQ(Read(kAid, c, cause), 0) << cause;
  EXPECT_EQ(c.aid, (std::vector<BYTE>{0xA0, 0, 0, 0, 0x63}));
  EXPECT_EQ(c.slotTimeOutSec, 5u);
  EXPECT_EQ(c.serializeTimerMs, 15000u);
  EXPECT_FALSE(c.compressCerts || c.compressData || c.softKeyGen || c.citrixTS || c.findCertByID);
  EXPECT_EQ(c.gdoLog, 0u);
}

TEST_F(KernelConfigRead, NumbersAndFlags) {
  KernelConfig c;
  std::string cause;
  ASSERT_EQ(Read(kAid +
                     "\"TokenTimeOut\"=dword:00000100\n"  // 256: a stored number, not absent
                     "\"SerializeGDO\"=dword:00000003\n"
                     "\"Compress Certs\"=\"1\"\n"         // text: first byte '1' -> off
                     "\"Compress Data\"=dword:00000001\n"
                     "\"SoftKeyGen\"=hex:01\n"
                     "\"CitrixTS\"=dword:00000002\n"      // first byte 2 -> off
                     "\"FindCertByID\"=dword:00000101\n"  // first byte 1 -> on
                     "\"GDO_log\"=dword:00000007\n",
                 c, cause),
            0)
      << cause;
  EXPECT_EQ(c.slotTimeOutSec, 256u);
  // SerializeGDO is stored as 3 and read back as 3000, so the reader multiplies the stored number
  // by 1000 to get milliseconds.
  EXPECT_EQ(c.serializeTimerMs, 3000u);
  EXPECT_FALSE(c.compressCerts);
  EXPECT_TRUE(c.compressData);
  EXPECT_TRUE(c.softKeyGen);
  EXPECT_FALSE(c.citrixTS);
  EXPECT_TRUE(c.findCertByID);
  EXPECT_EQ(c.gdoLog, 7u);

  // The same KernelConfig c is read again, with only the AID and SerializeGDO present this time.
  ASSERT_EQ(Read(kAid + "\"SerializeGDO\"=dword:ffffffff\n", c, cause), 0);
  // 0xffffffff is 4294967295, and times 1000 that does not fit in 32 bits. The expected 4294967000
  // is the stored value divided by 1000, times 1000, which does fit.
  EXPECT_EQ(c.serializeTimerMs, 4294967u * 1000u) << "the delay saturates instead of wrapping";
}

TEST_F(KernelConfigRead, AidMissingOrUnusable) {
  struct Case {
    std::string values;
    const char* says;
  };
  // "00" followed by 255 copies of ",11" makes 256 bytes, as the third case's message expects.
  std::string longAid = "\"AID\"=hex:00";
  for (int i = 0; i < 255; ++i) longAid += ",11";
  const Case cases[] = {
      {"\"TokenTimeOut\"=dword:5\n", "\"AID\" is missing"},
      {"\"AID\"=hex:\n", "has 0 bytes"},
      {longAid + "\n", "has 256 bytes"},
  };
  for (const auto& c : cases) {
    KernelConfig cfg;
    std::string cause;
    EXPECT_EQ(Read(c.values, cfg, cause), -1);
    EXPECT_NE(cause.find(c.says), std::string::npos) << cause;
    // Each failure cause names the registry file, so a user can find the bad value.
    EXPECT_NE(cause.find(reg.string()), std::string::npos) << cause;
  }
  // With the registry file gone altogether, the reader still fails, and the cause still points at
  // "AID".
  fs::remove(reg);
  KernelConfig cfg;
  std::string cause;
  EXPECT_EQ(vexa::kernel::ReadKernelConfig(cfg, cause), -1);
  EXPECT_NE(cause.find("\"AID\""), std::string::npos) << cause;
}

TEST(KernelConfigValues, AccessorsAndRefreshMark) {
  KernelConfig c;
  c.aid = {1, 2, 3};
  c.serializeTimerMs = 3000;
  c.citrixTS = true;
  // SetConfig installs c for the accessors below. softKeyGen is left at its default, which the
  // SoftKeyGen check expects to be false.
  vexa::kernel::SetConfig(c);
  EXPECT_EQ(vexa::kernel::DefaultAID().size(), 3u);
  EXPECT_EQ(vexa::kernel::SerializeTimerMs(), 3000u);
  EXPECT_TRUE(vexa::kernel::CitrixTS());
  EXPECT_FALSE(vexa::kernel::SoftKeyGen());
  vexa::kernel::SetRefreshMark(0);
  // RaiseRefreshMark returns the mark after raising it: from 0 it returns 1, and RefreshMark then
  // reads the same 1.
  EXPECT_EQ(vexa::kernel::RaiseRefreshMark(), 1);
  EXPECT_EQ(vexa::kernel::RefreshMark(), 1);
}
