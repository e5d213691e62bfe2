// The control file parser: every key, its bounds, and lines it ignores.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>

#include "control.h"

namespace vexa::biosim {
namespace {

TEST(BiosimControl, Defaults) {
  // An empty text sets no key, so every field keeps its default and Failure finds no name.
  Control c = ParseControl("");
  EXPECT_EQ(c.finger, -1);
  EXPECT_EQ(c.person, "default");
  EXPECT_EQ(c.quality, 100);
  EXPECT_EQ(c.edges, kEdgesAll);
  EXPECT_EQ(c.sensors, 1);
  EXPECT_EQ(c.frameMs, 30);
  EXPECT_FALSE(c.score.has_value());
  EXPECT_FALSE(c.Failure("pb_open").has_value());
}

TEST(BiosimControl, Keys) {
  // Spaces around "=" and after a value are trimmed ("Anna Bianchi  " gives "Anna Bianchi"). Edges
  // names are split at commas and ORed into flag bits.
  Control c = ParseControl(
      "finger = 7\nperson = Anna Bianchi  \nquality=5\nedges = left , right\nsensors = 3\nframe_ms = 250\n"
      "score = 51\nfail.pb_open = 12\nfail.pbInitialize = -6\nfail.pb_verify = 0\n");
  EXPECT_EQ(c.finger, 7);
  EXPECT_EQ(c.person, "Anna Bianchi");
  EXPECT_EQ(c.quality, 5);
  EXPECT_EQ(c.edges, kEdgeLeft | kEdgeRight);
  EXPECT_EQ(c.sensors, 3);
  EXPECT_EQ(c.frameMs, 250);
  EXPECT_EQ(c.score, 51);
  EXPECT_EQ(c.Failure("pb_open"), 12);
  EXPECT_EQ(c.Failure("pbInitialize"), -6);
  EXPECT_FALSE(c.Failure("pb_verify").has_value());  // a forced 0 is no forcing
  EXPECT_FALSE(c.Failure("pb_close").has_value());
}

// Out of range or malformed values leave the default; the last good line wins.
TEST(BiosimControl, BadValuesIgnored) {
  const struct {
    const char* text;
    const char* what;
  } cases[] = {
      {"sensors = 17\n", "sensors"},      {"sensors = -1\n", "sensors"},      {"frame_ms = 0\n", "frame_ms"},
      {"frame_ms = 5001\n", "frame_ms"},  {"score = 256\n", "score"},         {"score = x\n", "score"},
      {"person = \n", "person"},          {"fail. = 3\n", "fail"},            {"fail.pb_open = 3x\n", "fail"},
      {"quality = 0x10\n", "quality"},    {"finger = 3.0\n", "finger"},       {"edges = ,\n", "edges"},
  };
  // Each case checks every field, not only the key it names, so a refused line must leave all
  // other keys at their defaults too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Control d = ParseControl(c.text);
    EXPECT_EQ(d.sensors, 1);
    EXPECT_EQ(d.frameMs, 30);
    EXPECT_FALSE(d.score.has_value());
    EXPECT_EQ(d.person, "default");
    EXPECT_TRUE(d.fail.empty());
    EXPECT_EQ(d.quality, 100);
    EXPECT_EQ(d.finger, -1);
    EXPECT_EQ(d.edges, kEdgesAll);
  }
  // "quality = 500" (out of range) and "quality = bad" (malformed) are skipped, so 30, the last
  // accepted value, stays.
  Control last = ParseControl("quality = 20\nquality = 500\nquality = 30\nquality = bad\n");
  EXPECT_EQ(last.quality, 30);
  EXPECT_EQ(ParseControl(std::string(300, 'p').insert(0, "person = ")).person, "default");  // too long a name
}

// A frame shows the person's finger; another person's same finger differs.
TEST(BiosimControl, FrameFeatures) {
  // The text for none has no finger key, so finger stays -1. Frame then reports no finger, with
  // quality 0, no edges and zeroed features.
  FrameInfo a, b, none;
  ParseControl("finger = 3\nperson = alice\n").Frame(a);
  ParseControl("finger = 3\nperson = bob\n").Frame(b);
  ParseControl("quality = 90\n").Frame(none);
  EXPECT_TRUE(a.present);
  // The person name, not only the finger number, feeds the features.
  EXPECT_NE(a.features.b, b.features.b);
  EXPECT_FALSE(none.present);
  EXPECT_EQ(none.quality, 0);
  EXPECT_EQ(none.edges, 0u);
  EXPECT_EQ(none.features.b, decltype(none.features.b){});
}

// Sets or removes an environment variable for the scope of a test.
class EnvVar {
 public:
  // The prior value is saved before any change so the destructor can put it back. A null value
  // unsets the variable.
  EnvVar(const char* name, const char* value) : m_name(name) {
    if (const char* old = ::getenv(name)) m_old = old;
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (m_old) ::setenv(m_name, m_old->c_str(), 1);
    else ::unsetenv(m_name);
  }

 private:
  // Only the pointer is kept, so name must stay valid until destruction.
  const char* m_name;
  // Empty when the variable was unset at construction.
  std::optional<std::string> m_old;
};

// The cases show the order ControlPath uses. A non-empty VEXA_BIOSIM_CONTROL is taken as given.
// Otherwise an absolute XDG_CONFIG_HOME gets "/vexa/biosim" appended. Otherwise HOME gets
// "/.config/vexa/biosim" appended. With none of these the result is "".
TEST(BiosimControl, Path) {
  const struct {
    const char *control, *xdg, *home, *expected;
  } cases[] = {
      {"/run/test/ctl", "/x", "/h", "/run/test/ctl"},
      {"", "/x", "/h", "/x/vexa/biosim"},
      {nullptr, "/x", "/h", "/x/vexa/biosim"},
      {nullptr, "relative", "/h", "/h/.config/vexa/biosim"},
      {nullptr, nullptr, "/h", "/h/.config/vexa/biosim"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // These objects end with each iteration, restoring the environment before the next case.
    EnvVar control("VEXA_BIOSIM_CONTROL", c.control), xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
    EXPECT_EQ(ControlPath(), c.expected);
  }
  // No path at all: no finger, and the defaults.
  EnvVar control("VEXA_BIOSIM_CONTROL", nullptr), xdg("XDG_CONFIG_HOME", nullptr), home("HOME", nullptr);
  EXPECT_EQ(ReadControl().finger, -1);
}

}  // namespace
}  // namespace vexa::biosim
