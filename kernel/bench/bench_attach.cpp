// Commands and time to attach to a card whose directory holds 10, 50 and 200
// entries, on personalised virtual cards through a private pcscd:
// - the first process: every command of the attach, the READ BINARY among
//   them next to the fewest the card's answer size (112 octets) allows, and
//   the time, printed beside the bare card path: the same READ BINARY
//   sequence sent with the card library alone, in the same run;
// - a second process (this program started again) attaching while the first
//   holds the card: no SELECT of the directory file and no READ BINARY, the
//   same objects;
// - a save with no change: no command.
// Prints its figures; fails (exit 1) only when a count is not what the engine
// promises.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernel_hooks.h"
#include "vexa/card/card_session.h"
#include "vexa/kernel/objs.h"
#include "vexa/kernel/serialize.h"
#include "vexa/kernel/slots.h"
#include "vexa/platform/module.h"
#include "vexa/platform/widebytes.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<BYTE>;

// The application the engine is configured with ("AID").
const Bytes kAid = {0xA0, 0x00, 0x00, 0x07, 0x56, 0x45, 0x58, 0x41, 0x01};
constexpr size_t kAnswerSize = 0x70;  // READ BINARY answer size of the card family

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

DWORD SlotOf(CSlots& s, const std::string& reader) {
  s.put_FindCriteria(CSlots::FIND_ANY_SLOT);
  long index = 0;
  DWORD h = 0;
  while (s.Find(&index, &h) == 0) {
    BSTR name = nullptr;
    if (s.get_SlotName(&name) != 0) continue;
    const std::string n = vexa::BstrToUtf8(name).value_or("");
    SysFreeString(name);
    if (n == reader) return h;
  }
  throw std::runtime_error("no slot for " + reader);
}

long Attach(CSlots& s, DWORD h) {
  s.put_SlotHandle(h);
  const std::vector<WCHAR> aid(kAid.begin(), kAid.end());
  s.put_AID(aid.data(), static_cast<long>(aid.size()));
  const std::vector<WCHAR> gdo = {0x00, 0x01};
  s.put_GDO(gdo.data(), 2);
  s.put_AttachCriteria(CSlots::ATTACH_BY_AID | CSlots::ATTACH_BY_GDO | CSlots::ATTACH_TOKEN_PRESENT);
  return s.Attach();
}

// Certificates, data objects and 3DES keys of the slot.
int ObjectCount(DWORD h) {
  int n = 0;
  for (DWORD type : {CObjs::TYPE_CERTIFICATE, CObjs::TYPE_DATA, CObjs::TYPE_DES3}) {
    CObjs o;
    o.put_SlotHandle(h);
    o.put_Type(type);
    o.put_FindCriteria(CObjsFind::FIND_BY_SLOT | CObjsFind::FIND_BY_TYPE);
    long index = 0;
    DWORD obj = 0;
    while (o.Find(&index, &obj) == 0) ++n;
  }
  return n;
}

void StartEngine() { vexa::ModuleRunStart("vexakernel", vexa::kernel::KernelStart); }
void StopEngine() { vexa::ModuleRunStop(vexa::kernel::KernelStop); }

// The second process: attaches to the card in reader and prints
// "<attach microseconds> <objects>".
int SecondProcess(const std::string& reader) {
  StartEngine();
  int rc = 1;
  {
    CSlots s;
    if (s.LoadSlots(0) == 0) {
      const DWORD h = SlotOf(s, reader);
      const auto t0 = Clock::now();
      const long r = Attach(s, h);
      const auto t1 = Clock::now();
      if (r == 0) {
        std::printf("%.0f %d\n", Us(t1 - t0), ObjectCount(h));
        rc = 0;
      }
      s.UnloadSlots();
    }
  }
  StopEngine();
  return rc;
}

struct SecondResult {
  double attachUs = 0;
  int objects = -1;
};

// Runs this program as the second process; its answer line, with a time limit.
SecondResult RunSecond(const std::string& reader) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::string self = "/proc/self/exe", flag = "--second";
  std::string r = reader;
  char* argv[] = {self.data(), flag.data(), r.data(), nullptr};
  pid_t pid = 0;
  const int err = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    throw std::runtime_error(std::string("cannot start the second process: ") + std::strerror(err));
  }
  std::string out;
  char buf[256];
  const auto limit = Clock::now() + std::chrono::seconds(30);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  int status = 0;
  bool done = false;
  while (!done) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      while (true) {
        const ssize_t m = read(fds[0], buf, sizeof buf);
        if (m <= 0) break;
        out.append(buf, static_cast<size_t>(m));
      }
      done = true;
    } else if (Clock::now() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      close(fds[0]);
      throw std::runtime_error("the second process did not finish in time");
    } else if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  close(fds[0]);
  SecondResult res;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%lf %d", &res.attachUs, &res.objects) != 2)
    throw std::runtime_error("the second process failed: " + out);
  return res;
}

bool IsReadBinary(const std::vector<uint8_t>& c) { return c.size() >= 5 && c[1] == 0xB0; }
bool IsSelectDirectory(const std::vector<uint8_t>& c) {
  return c.size() >= 7 && c[1] == 0xA4 && c[4] == 2 && c[5] == 0x00 && c[6] == 0x01;
}

// The bare card path: the READ BINARY commands replayed through the card
// library's session (after SELECT of the application and of EF 0001, not
// timed); the median of rounds passes.
double BareReadMs(const std::string& reader, const std::vector<std::vector<uint8_t>>& reads, int rounds) {
  CCardSession c;
  if (!c.InitRM() || c.Connect(reader.c_str()) != 0) throw std::runtime_error("card library: no connection");
  BYTE resp[258];
  auto send = [&](const APDU& a) {
    BYTE len = 255;
    if (c.Send(a, resp, &len) != 0) throw std::runtime_error("card library: a command failed");
  };
  APDU sel;
  sel.INS = 0xA4;
  sel.P1 = 0x04;
  sel.Lc = static_cast<BYTE>(kAid.size());
  sel.pData = kAid.data();
  send(sel);
  const BYTE fid[2] = {0x00, 0x01};
  sel.P1 = 0x02;
  sel.Lc = 2;
  sel.pData = fid;
  send(sel);
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (const auto& cmd : reads) {
      APDU a;
      a.CLA = cmd[0];
      a.INS = cmd[1];
      a.P1 = cmd[2];
      a.P2 = cmd[3];
      a.Le = cmd[4];
      send(a);
    }
    times.push_back(Ms(Clock::now() - t0));
  }
  c.Disconnect();
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A card description with n directory entries: the PIN and the PUK, one key
// pair and its certificate, a 3DES key and n - 5 data objects.
std::string Description(int n, int card) {
  char serial[16];
  std::snprintf(serial, sizeof serial, "%012x", static_cast<unsigned>(n * 16 + card));  // a UID of its own
  return "os M4.40\n"
         "directory 2\n"
         "label \"Bench " + std::to_string(n) + " entries\"\n"
         "serial " + serial + "\n"
         "key 1024 both \"Key\"\n"
         "des3 \"3DES key\"\n"
         "data public \"Data\" text=value count=" + std::to_string(n - 5) + "\n";
}

int Run() {
  vexa::testbed::PcscTestbed bed(1);
  const std::string reader = bed.ReaderNames()[0];
  const std::string regPath = bed.Dir() + "/registry.reg";
  std::ofstream(regPath) << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
                         << "\"AID\"=hex:a0,00,00,07,56,45,58,41,01\n";
  setenv("VEXA_REGISTRY", regPath.c_str(), 1);
  StartEngine();

  std::printf("Attach to a card directory: virtual M4.40 cards, version-2 directory, private pcscd\n");
  std::printf("%-7s %6s | %-44s | %-12s | %-40s | %-18s\n", "", "", "first process", "bare card path",
              "second process", "save, no change");
  std::printf("%-7s %6s | %8s %12s %8s %11s | %12s | %8s %16s %5s %7s | %8s %9s\n", "entries", "octets", "commands",
              "READ BINARY", "fewest", "attach ms", "READ BIN. ms", "commands", "directory reads", "ms", "objects",
              "commands", "us");
  int failures = 0;
  constexpr int kCards = 3;  // first attaches per size: cards of their own UIDs (the median is printed)
  for (const int n : {10, 50, 200}) {
    vexa::vcard::PersoOutputOptions out;
    out.writeFiles = false;
    std::vector<double> attaches;
    std::vector<std::vector<uint8_t>> reads;
    size_t commands = 0, fewest = 0, octets = 0;
    int objects = 0;
    double bareMs = 0;
    for (int k = 0; k < kCards; ++k) {
      vexa::vcard::CardProfile profile = vexa::vcard::ParseProfileText(Description(n, k));
      profile.aid = kAid;
      const std::string image = bed.Dir() + "/attach" + std::to_string(n) + "-" + std::to_string(k) + ".img";
      const auto perso = vexa::vcard::PersonaliseCard(image, profile, out);
      vexa::testbed::VirtualCard card(bed, reader, image);
      CSlots s;
      if (s.LoadSlots(0) != 0) throw std::runtime_error("LoadSlots failed");
      const DWORD h = SlotOf(s, reader);
      card.ClearLog();
      const auto t0 = Clock::now();
      if (Attach(s, h) != 0) throw std::runtime_error("attach failed");
      attaches.push_back(Ms(Clock::now() - t0));
      const auto log = card.Log();
      std::vector<std::vector<uint8_t>> r;
      for (const auto& e : log)
        if (IsReadBinary(e.command)) r.push_back(e.command);
      if (k > 0 && (r.size() != reads.size() || log.size() != commands)) {
        std::printf("  first process: card %d of %d entries took %zu commands, the first one %zu\n", k + 1, n,
                    log.size(), commands);
        ++failures;
      }
      reads = std::move(r);
      commands = log.size();
      octets = perso.directoryFile.size();
      fewest = (octets + kAnswerSize - 1) / kAnswerSize;
      objects = ObjectCount(h);
      if (k + 1 < kCards) {
        s.UnloadSlots();
        continue;
      }
      bareMs = BareReadMs(reader, reads, 5);
      card.ClearLog();
      const SecondResult second = RunSecond(reader);
      int secondDirReads = 0;
      const auto secondLog = card.Log();
      for (const auto& e : secondLog)
        if (IsReadBinary(e.command) || IsSelectDirectory(e.command)) ++secondDirReads;

      card.ClearLog();
      CSerialize save;
      const auto s0 = Clock::now();
      const long saved = save.SaveGDO(static_cast<long>(h));
      const double saveUs = Us(Clock::now() - s0);
      const size_t saveCommands = card.Log().size();
      s.UnloadSlots();
      const int left = ObjectCount(h);

      std::sort(attaches.begin(), attaches.end());
      std::printf("%-7d %6zu | %8zu %12zu %8zu %11.2f | %12.2f | %8zu %16d %5.2f %7d | %8zu %9.1f\n", n, octets,
                  commands, reads.size(), fewest, attaches[attaches.size() / 2], bareMs, secondLog.size(),
                  secondDirReads, second.attachUs / 1000.0, second.objects, saveCommands, saveUs);
      if (reads.size() != fewest) {
        std::printf("  first process: %zu READ BINARY where %zu would do\n", reads.size(), fewest);
        ++failures;
      }
      if (secondDirReads != 0 || second.objects != n - 3) {
        std::printf("  second process: %d directory reads, %d objects (described: %d)\n", secondDirReads,
                    second.objects, n - 3);
        ++failures;
      }
      if (objects != n - 3 || left != 0)
        std::printf("  first process: %d objects where the card describes %d; %d left in the slot after its close\n",
                    objects, n - 3, left);
      if (saved != 0 || saveCommands != 0) {
        std::printf("  save with no change: result %ld, %zu commands\n", saved, saveCommands);
        ++failures;
      }
    }
  }
  StopEngine();
  std::printf("(attach ms: the whole first attach, median of %d cards; READ BIN. ms: only its READ BINARY\n"
              " commands, sent through the card library, median of 5; second process: its own attach, which\n"
              " reads the shared block)\n",
              kCards);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::strcmp(argv[1], "--second") == 0) return SecondProcess(argv[2]);
    return Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kernel_bench_attach: %s\n", e.what());
    return 1;
  }
}
