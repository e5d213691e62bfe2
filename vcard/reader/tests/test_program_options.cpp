/*
 * Checks ParseProgramOptions, which turns the card program's argument list into options, or
 * returns nothing and puts a reason in its error string.
 */
#include <gtest/gtest.h>

#include "vexa/vcard/reader/program.h"

using vexa::vcard::reader::ParseProgramOptions;

// Covers every field: the time limit takes fractional seconds, and --pull-on-ins takes a hex INS
// in either case with an optional ":N" occurrence count that is 1 when left out ("b0" gives 0xB0
// and count 1, "d6:3" gives 0xD6 and count 3).
TEST(ProgramOptions, ReadsEveryOption) {
  std::string error;
  auto o = ParseProgramOptions({"--port", "35963", "--image", "/tmp/c.img", "--log", "/tmp/c.log",
                                "--connect-timeout", "2.5"},
                               error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->port, 35963);
  EXPECT_EQ(o->imagePath, "/tmp/c.img");
  EXPECT_EQ(o->logPath, "/tmp/c.log");
  EXPECT_DOUBLE_EQ(o->connectTimeoutSeconds, 2.5);
  // Without --pull-on-ins no INS is set.
  EXPECT_FALSE(o->pullOnIns);
  o = ParseProgramOptions({"--port", "1", "--image", "i", "--pull-on-ins", "b0"}, error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->pullOnIns, 0xB0);
  EXPECT_EQ(o->pullOnCount, 1u);
  o = ParseProgramOptions({"--port", "1", "--image", "i", "--pull-on-ins", "d6:3"}, error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->pullOnIns, 0xD6);
  EXPECT_EQ(o->pullOnCount, 3u);
}

// Each list must fail with a non-empty reason: no port or no image, a port outside 1..65535 or not
// all digits, a flag without its value, an unknown flag, a NaN or negative time limit, an INS of
// three digits, non-hex or empty, and a count that is 0, empty or not a number, or an INS missing
// before ":".
TEST(ProgramOptions, RefusesBadArgumentsWithAReason) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--image", "x"},                           // no port
      {"--port", "35963"},                        // no image
      {"--port", "0", "--image", "x"},
      {"--port", "65536", "--image", "x"},
      {"--port", "12ab", "--image", "x"},
      {"--port", "-1", "--image", "x"},
      {"--port", "1000", "--image"},              // missing value
      {"--port", "1000", "--image", "x", "--bogus", "1"},
      {"--port", "1000", "--image", "x", "--connect-timeout", "nan"},
      {"--port", "1000", "--image", "x", "--connect-timeout", "-3"},
      {"--port", "1000", "--image", "x", "--pull-on-ins", "1B0"},
      {"--port", "1000", "--image", "x", "--pull-on-ins", "zz"},
      {"--port", "1000", "--image", "x", "--pull-on-ins", ""},
      {"--port", "1000", "--image", "x", "--pull-on-ins", "d6:0"},
      {"--port", "1000", "--image", "x", "--pull-on-ins", "d6:"},
      {"--port", "1000", "--image", "x", "--pull-on-ins", "d6:x"},
      {"--port", "1000", "--image", "x", "--pull-on-ins", ":2"},
  };
  for (const auto& args : bad) {
    std::string error;
    EXPECT_FALSE(ParseProgramOptions(args, error));
    EXPECT_FALSE(error.empty());
  }
}
