// What a fingerprint login costs on the card: a personalised virtual M4.40
// card with an enrolled finger (reference 1) in a private pcscd, the
// simulated sensor with that finger on it and the scripted prompt program as
// the verification dialog. Each login is the engine's fingerprint login
// (what CSecurityObjs::ShowLoginEx runs: CMoc::VerifyFingerEx on a
// connection of its own) and is read from the card's APDU log:
//   - the selection: the biometric application by name, the finger's record
//     file, its record (the template), and the application again with the
//     verification (the capture runs outside the card transaction, so the
//     card may have been used elsewhere meanwhile);
//   - the verification: the 720-byte record in chained parts (seven of 100
//     bytes with CLA 10, the last of 20 bytes with CLA 00).
// Prints the commands per login by kind and the time per login; fails (exit
// 1) when a login does not verify or costs other commands than these twelve.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kernel_hooks.h"
#include "vexa/card/tavrix_m410.h"
#include "vexa/kernel/moc.h"
#include "vexa/platform/module.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

namespace {

using Bytes = std::vector<BYTE>;
constexpr int kLogins = 5;

int Count(const std::vector<vexa::testbed::VirtualCard::Exchange>& log, const Bytes& head) {
  int n = 0;
  for (const auto& e : log)
    if (e.command.size() >= head.size() && std::equal(head.begin(), head.end(), e.command.begin())) ++n;
  return n;
}

int Run() {
  vexa::testbed::PcscTestbed bed(1);
  const std::string reader = bed.ReaderNames().at(0);
  const std::string dir = bed.Dir();
  const std::string script = dir + "/prompt.script", control = dir + "/biosim.control";
  std::ofstream(dir + "/registry.reg") << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
                                       << "\"AID\"=hex:a0,00,00,07,56,45,58,41,01\n"
                                       << "\"Prompt\"=\"" << VEXA_SCRIPTED_PROMPT << "\"\n"
                                       << "\"PromptTimeout\"=dword:0000003c\n"
                                       << "\"BioMatchLibrary\"=\"" << VEXA_BIOSIM_SO << "\"\n";
  std::ofstream(control) << "person = default\nfinger = 0\nquality = 100\n";
  for (int i = 0; i < kLogins; ++i) std::ofstream(script, std::ios::app) << "finger-wait\n";
  setenv("VEXA_REGISTRY", (dir + "/registry.reg").c_str(), 1);
  setenv("VEXA_PROMPT_SCRIPT", script.c_str(), 1);
  setenv("VEXA_BIOSIM_CONTROL", control.c_str(), 1);
  setenv("VEXA_BIOSIM_SO", VEXA_BIOSIM_SO, 1);

  auto profile = vexa::vcard::BuiltinProfile("m440-v2");
  profile.keys.resize(1);
  profile.bio.fingers.push_back({});
  const std::string image = dir + "/moc.img";
  vexa::vcard::PersonaliseCard(image, profile);
  vexa::testbed::VirtualCard card(bed, reader, image);

  vexa::ModuleRunStart("vexakernel", vexa::kernel::KernelStart);
  int failures = 0;
  double totalMs = 0;
  int selections = 0, parts = 0, others = 0;
  for (int i = 0; i < kLogins; ++i) {
    auto conn = std::make_shared<CTavrixM410>();
    if (!conn->InitRM() || conn->Connect(reader.c_str()) != 0) {
      std::fprintf(stderr, "no connection to %s\n", reader.c_str());
      ++failures;
      break;
    }
    card.ClearLog();
    const auto t0 = std::chrono::steady_clock::now();
    long rc = 0;
    {
      CMoc moc(conn);
      unsigned long refs[2] = {1, 2};
      char t1[] = "reader", t2[] = "token";
      rc = moc.VerifyFingerEx(refs, 2, t1, t2, -1);
    }
    totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    conn->Disconnect();
    const auto log = card.Log();
    const int sel = Count(log, {0x00, 0xA4}) + Count(log, {0x00, 0xB2});
    const int ver = Count(log, {0x10, 0x20, 0x00, 0x81}) + Count(log, {0x00, 0x20, 0x00, 0x81});
    const int other = static_cast<int>(log.size()) - sel - ver;
    if (rc != 0 || sel != 4 || ver != 8 || other != 0) {
      std::fprintf(stderr, "login %d: result %ld, %d selection, %d verification, %d other commands\n", i + 1, rc,
                   sel, ver, other);
      ++failures;
    }
    selections += sel;
    parts += ver;
    others += other;
  }
  vexa::ModuleRunStop(vexa::kernel::KernelStop);
  std::printf("fingerprint login (M4.40, simulated sensor, scripted dialog), %d logins:\n", kLogins);
  std::printf("  card commands per login: %.1f (selection and template %.1f, verification parts %.1f, other %.1f)\n",
              static_cast<double>(selections + parts + others) / kLogins, static_cast<double>(selections) / kLogins,
              static_cast<double>(parts) / kLogins, static_cast<double>(others) / kLogins);
  std::printf("  time per login: %.1f ms (the dialog program's start and the sensor's frames included)\n",
              totalMs / kLogins);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_moc: %s\n", e.what());
    return 1;
  }
}
