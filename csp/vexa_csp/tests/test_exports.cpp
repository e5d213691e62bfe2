// The registered provider library: exactly the 23 CP* entry points leave it,
// each resolves, and the library does not load without vexamodule.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace {

const std::set<std::string> kEntryPoints = {
    "CPAcquireContext", "CPReleaseContext", "CPGenKey",          "CPDeriveKey",    "CPDestroyKey",
    "CPSetKeyParam",    "CPGetKeyParam",    "CPExportKey",       "CPImportKey",    "CPEncrypt",
    "CPDecrypt",        "CPCreateHash",     "CPHashData",        "CPHashSessionKey", "CPDestroyHash",
    "CPSignHash",       "CPVerifySignature", "CPGenRandom",      "CPGetUserKey",   "CPSetProvParam",
    "CPGetProvParam",   "CPSetHashParam",   "CPGetHashParam"};

std::vector<char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
bool Fits(const std::vector<char>& f, std::uint64_t off, std::uint64_t count = 1) {
  return off <= f.size() && count <= (f.size() - off) / sizeof(T);
}

struct DynamicInfo {
  std::set<std::string> definedFunctions;  // functions the library exports
  std::set<std::string> definedObjects;    // data it exports
  std::vector<std::string> needed;         // DT_NEEDED entries
  bool ok = false;
};

// Reads the dynamic symbol table and the needed libraries of a 64-bit ELF file.
DynamicInfo ReadDynamic(const std::string& path) {
  DynamicInfo info;
  const std::vector<char> f = ReadFile(path);
  if (!Fits<Elf64_Ehdr>(f, 0)) return info;
  Elf64_Ehdr eh;
  std::memcpy(&eh, f.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return info;
  if (!Fits<Elf64_Shdr>(f, eh.e_shoff, eh.e_shnum)) return info;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  std::memcpy(sh.data(), f.data() + eh.e_shoff, sh.size() * sizeof(Elf64_Shdr));
  auto str = [&](const Elf64_Shdr& strtab, std::uint64_t off) -> std::string {
    if (off >= strtab.sh_size || strtab.sh_offset + strtab.sh_size > f.size()) return {};
    const char* p = f.data() + strtab.sh_offset + off;
    return std::string(p, strnlen(p, strtab.sh_size - off));
  };
  for (const Elf64_Shdr& s : sh) {
    if ((s.sh_type != SHT_DYNSYM && s.sh_type != SHT_DYNAMIC) || s.sh_link >= sh.size()) continue;
    const Elf64_Shdr& strtab = sh[s.sh_link];
    if (s.sh_type == SHT_DYNSYM) {
      const std::uint64_t n = s.sh_size / sizeof(Elf64_Sym);
      if (!Fits<Elf64_Sym>(f, s.sh_offset, n)) return info;
      for (std::uint64_t i = 0; i < n; ++i) {
        Elf64_Sym sym;
        std::memcpy(&sym, f.data() + s.sh_offset + i * sizeof sym, sizeof sym);
        if (sym.st_shndx == SHN_UNDEF || ELF64_ST_BIND(sym.st_info) == STB_LOCAL) continue;
        const int type = ELF64_ST_TYPE(sym.st_info);
        if (type == STT_FUNC || type == STT_GNU_IFUNC) info.definedFunctions.insert(str(strtab, sym.st_name));
        else if (type == STT_OBJECT || type == STT_TLS) info.definedObjects.insert(str(strtab, sym.st_name));
      }
    } else {
      const std::uint64_t n = s.sh_size / sizeof(Elf64_Dyn);
      if (!Fits<Elf64_Dyn>(f, s.sh_offset, n)) return info;
      for (std::uint64_t i = 0; i < n; ++i) {
        Elf64_Dyn d;
        std::memcpy(&d, f.data() + s.sh_offset + i * sizeof d, sizeof d);
        if (d.d_tag == DT_NEEDED) info.needed.push_back(str(strtab, d.d_un.d_val));
      }
    }
  }
  info.ok = true;
  return info;
}

// A library loaded for a test. It stays mapped until the process ends: the
// never-destroyed state of the engine and the provider would be unreachable
// after dlclose, which the leak checker reports (each test case runs in a
// process of its own).
struct Lib {
  void* h = nullptr;
  explicit Lib(const std::string& path) : h(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
};

// Whether a library loads is asked of a process that has loaded nothing of
// the provider yet (a library this process already loaded, under the same
// name, would satisfy the copy's need and hide a missing one): the program
// started again with VEXACSP_LOAD_PROBE naming a library loads it before any
// test, prints the loader's message and ends with 0 when it loaded, 1 when not.
constexpr char kProbeVar[] = "VEXACSP_LOAD_PROBE";

struct LoadProbe {
  LoadProbe() {
    const char* path = std::getenv(kProbeVar);
    if (path == nullptr) return;
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) std::fputs(dlerror(), stdout);
    std::fflush(stdout);
    ::_exit(h != nullptr ? 0 : 1);
  }
};
LoadProbe g_loadProbe;

struct ProbeResult {
  bool loaded = false;
  bool ended = false;   // the probe ended within its time
  std::string message;  // the loader's message when it did not load
};

// Loads path in a fresh process of this program (bounded: 20 s).
ProbeResult LoadInFreshProcess(const std::string& path) {
  ProbeResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  std::string probe = std::string(kProbeVar) + "=" + path;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(probe.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      r.ended = true;
      break;
    }
    r.message.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!r.ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.loaded = r.ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.ended = r.ended && WIFEXITED(status);
  return r;
}

TEST(VexaCspExports, ExactlyTheEntryPointsLeaveTheLibrary) {
  const DynamicInfo info = ReadDynamic(VEXA_CSP_SO);
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.definedFunctions, kEntryPoints);
  EXPECT_TRUE(info.definedObjects.empty()) << *info.definedObjects.begin();
  EXPECT_EQ(info.definedFunctions.count("CPDuplicateKey"), 0u);
}

TEST(VexaCspExports, EveryEntryPointResolvesToAForwarderOfItsOwn) {
  Lib lib(VEXA_CSP_SO);
  ASSERT_NE(lib.h, nullptr) << dlerror();
  Lib module(VEXA_VEXAMODULE_SO);
  ASSERT_NE(module.h, nullptr) << dlerror();
  std::set<void*> seen;
  for (const std::string& name : kEntryPoints) {
    void* f = dlsym(lib.h, name.c_str());
    ASSERT_NE(f, nullptr) << name;
    EXPECT_TRUE(seen.insert(f).second) << name << " shares its address with another entry point";
    // The forwarder is the provider's own function, not the implementation's.
    void* impl = dlsym(module.h, ("Vexa" + name).c_str());
    ASSERT_NE(impl, nullptr) << "vexamodule lacks Vexa" << name;
    EXPECT_NE(f, impl) << name;
    Dl_info where{};
    ASSERT_NE(dladdr(f, &where), 0) << name;
    EXPECT_EQ(std::filesystem::canonical(where.dli_fname), std::filesystem::canonical(VEXA_CSP_SO)) << name;
  }
  // Nothing else is reachable by name, CPDuplicateKey included.
  EXPECT_EQ(dlsym(lib.h, "CPDuplicateKey"), nullptr);
}

TEST(VexaCspExports, NeedsVexamoduleAtLoad) {
  const DynamicInfo info = ReadDynamic(VEXA_CSP_SO);
  ASSERT_TRUE(info.ok);
  const std::string moduleName = std::filesystem::path(VEXA_VEXAMODULE_SO).filename().string();
  EXPECT_NE(std::find(info.needed.begin(), info.needed.end(), moduleName), info.needed.end());

  // A copy of the provider in a folder of the build's layout, its vexamodule
  // folder empty. (The folder exists from the start: the loader remembers
  // folders it found missing for the rest of the process.)
  vexa::test::TempDir dir("vexacsp");
  std::filesystem::create_directories(dir.path() / "vexa_csp");
  std::filesystem::create_directories(dir.path() / "vexamodule");
  const auto alone = dir.path() / "vexa_csp" / std::filesystem::path(VEXA_CSP_SO).filename();
  std::filesystem::copy_file(VEXA_CSP_SO, alone);
  const ProbeResult without = LoadInFreshProcess(alone.string());
  ASSERT_TRUE(without.ended) << "the load probe did not end";
  EXPECT_FALSE(without.loaded) << "loaded without vexamodule";
  EXPECT_NE(without.message.find(moduleName), std::string::npos) << without.message;
  // With vexamodule put in its place it loads.
  std::filesystem::copy_file(VEXA_VEXAMODULE_SO, dir.path() / "vexamodule" / moduleName);
  const ProbeResult with = LoadInFreshProcess(alone.string());
  ASSERT_TRUE(with.ended) << "the load probe did not end";
  EXPECT_TRUE(with.loaded) << with.message;
}

}  // namespace
