// The install step registers the installed engine: `cmake --install` of the
// build tree runs vexa-regsvr on the engine it put into the library folder, so
// the registry file ($VEXA_REGISTRY) gets the card types and the provider entry
// naming the installed provider; a staged tree (DESTDIR) and an engine without
// its configuration register nothing, and the install goes on.
//
// The install writes p11-kit's module file into the system's module folder; the
// test runs it in a private mount namespace where a folder of its own is bound
// over that one, so nothing outside the test's folders changes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vexa/platform/registry.h"

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteText(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// The build tree the engine under test was built in (the folder holding
// CMakeCache.txt above it), or "".
fs::path BuildTree() {
  for (fs::path p = fs::canonical(VEXA_KERNEL_SO).parent_path(); p.has_relative_path(); p = p.parent_path())
    if (fs::exists(p / "CMakeCache.txt")) return p;
  return {};
}

// A cache entry of the build tree ("" when absent).
std::string CacheValue(const fs::path& tree, const std::string& name) {
  std::istringstream in(ReadText(tree / "CMakeCache.txt"));
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(name + ":", 0) != 0) continue;
    const auto eq = l.find('=');
    if (eq != std::string::npos) return l.substr(eq + 1);
  }
  return {};
}

struct Output {
  int status = -1;
  std::string out;
};

// Runs a shell command with its output and error gathered.
Output Shell(const std::string& cmd) {
  Output r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

const char* const kCardTypes[] = {
    "VEXA - Tavrix M4.0",         "VEXA - Tavrix M4.01",       "VEXA - Tavrix M4.01  (Velmoranta)",
    "VEXA - Tavrix M4.01a",       "VEXA - Tavrix M4.01a (Velmoranta)", "VEXA - Tavrix M4.10",
    "VEXA - Tavrix M4.20",        "VEXA - Tavrix M4.20 (VEZ)", "VEXA - Tavrix M4.20 (VEZ2)",
    "VEXA - Tavrix M4.2b",
};
constexpr char kCardTypesKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\";
constexpr char kProviderKey[] = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Cryptography\\Defaults\\Provider\\VEXA_CSP";

TEST(RegistrationInstall, TheInstallStepRegistersTheInstalledEngine) {
  const fs::path tree = BuildTree();
  ASSERT_FALSE(tree.empty()) << "no build tree above " << VEXA_KERNEL_SO;
  const std::string moduleDir = CacheValue(tree, "VEXA_P11KIT_MODULE_DIR");
  ASSERT_FALSE(moduleDir.empty());
  if (!fs::is_directory(moduleDir)) GTEST_SKIP() << "p11-kit's module folder " << moduleDir << " is not there";
  if (Shell("unshare -rm true").status != 0) GTEST_SKIP() << "no private mount namespace can be made here";

  vexa::test::TempDir tmp("vexa-reginstall");
  const std::string config =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
      "\"AID\"=hex:a0,00,00,00,00,01,02,03\n";
  const std::string bare = "Windows Registry Editor Version 5.00\n";
  struct Case {
    const char* what;
    std::string registry;  // the registry file before the install
    bool staged;           // DESTDIR set
    bool registers;
    const char* says;  // in the install's output
  };
  const Case cases[] = {
      {"an install into its prefix", config, false, true, "Registering the card types"},
      {"a staged tree", config, true, false, "Card types not registered in a staged tree"},
      {"an engine without its configuration", bare, false, false, "The card types are not registered"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = tmp.path() / ("case" + std::to_string(n++));
    const fs::path modules = dir / "p11-modules", prefix = dir / "prefix", stage = dir / "stage";
    const fs::path reg = dir / "registry.reg";
    fs::create_directories(modules);
    WriteText(reg, c.registry);
    const std::string install = std::string(c.staged ? "env DESTDIR=" + Quote(stage) : "env -u DESTDIR") +
                                " VEXA_REGISTRY=" + Quote(reg) +
                                " unshare -rm sh -c 'mount --bind \"$1\" \"$2\" && exec cmake --install \"$3\" "
                                "--prefix \"$4\"' sh " +
                                Quote(modules) + " " + Quote(moduleDir) + " " + Quote(tree) + " " + Quote(prefix);
    const Output r = Shell(install);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    const fs::path root = c.staged ? stage / prefix.relative_path() : prefix;
    const fs::path engine = root / CacheValue(tree, "CMAKE_INSTALL_LIBDIR") / "libvexakernel.so";
    ASSERT_TRUE(fs::exists(engine)) << r.out;
    EXPECT_TRUE(fs::exists((c.staged ? stage / fs::path(moduleDir).relative_path() : modules) / "vexa.module"))
        << "p11-kit's module file went to the folder bound over the system's";

    if (!c.registers) {
      EXPECT_EQ(ReadText(reg), c.registry) << "nothing registered";
      continue;
    }
    const std::string text = ReadText(reg);
    vexa::RegDocument doc;
    vexa::RegParseError err;
    ASSERT_TRUE(doc.Parse(text, reg, err)) << err.Text();
    for (const char* type : kCardTypes) {
      SCOPED_TRACE(type);
      const auto values = doc.Values(std::string(kCardTypesKey) + type);
      ASSERT_EQ(values.size(), 2u);
      EXPECT_EQ(values[1].name, "Crypto Provider");
    }
    const auto provider = doc.Values(kProviderKey);
    ASSERT_EQ(provider.size(), 2u);
    ASSERT_EQ(provider[0].name, "Image Path");
    ASSERT_FALSE(provider[0].data.empty());
    const std::string image(provider[0].data.begin(), provider[0].data.end() - 1);
    EXPECT_EQ(fs::path(image), fs::canonical(engine).parent_path() / "libVEXA_CSP.so")
        << "the provider is named where the install put it";
    EXPECT_TRUE(fs::exists(image));

    // The installed vexa-regsvr takes the registration back out.
    const fs::path regsvr = prefix / "bin" / "vexa-regsvr";
    ASSERT_TRUE(fs::exists(regsvr));
    const Output u = Shell("env VEXA_REGISTRY=" + Quote(reg) + " " + Quote(regsvr) + " -u " + Quote(engine));
    EXPECT_EQ(u.status, 0) << u.out;
    EXPECT_EQ(ReadText(reg), config);
  }
}

}  // namespace
