// Cost per object of a find over the object collection with 10, 100 and 1,000
// objects: one find that walks every object to the last (by label), and an
// enumeration of every match (by slot, index returned fed back in). Both must
// stay flat per object as the collection grows.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel_hooks.h"
#include "objects/object.h"
#include "objects/objs_store.h"
#include "vexa/kernel/objs.h"
#include "vexa/platform/module.h"

namespace fs = std::filesystem;
namespace ko = vexa::kernel::objects;
using Clock = std::chrono::steady_clock;

namespace {

constexpr DWORD kSlot = 0x0101;

std::u16string Units(const std::string& s) { return std::u16string(s.begin(), s.end()); }
const WCHAR* P(const std::u16string& s) { return reinterpret_cast<const WCHAR*>(s.data()); }

void Fill(int n) {
  ko::RemoveAllObjs(0);
  for (int i = 0; i < n; ++i) {
    auto o = std::make_shared<ko::CCrtX509>();
    o->m_hS = kSlot;
    const std::string label = "certificate " + std::to_string(i);
    {
      vexa::kernel::Hold<vexa::kernel::PlainLock> f(o->m_fields);
      o->m_dwState = ko::STATE_ON_CARD;
      o->m_attrs.Set(ko::kKeyLabel, std::vector<BYTE>(label.begin(), label.end()));
      o->m_attrs.Set(ko::kKeyId, std::vector<BYTE>{static_cast<BYTE>(i), static_cast<BYTE>(i >> 8)});
    }
    ko::AddObj(o);
  }
}

// Nanoseconds per object of `rounds` runs of body, each touching n objects.
template <class F>
double NsPerObject(int n, int rounds, F&& body) {
  const auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) body();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / (double(rounds) * n);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/vexa_bench_find_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  std::ofstream(dir / "registry.reg") << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
                                      << "\"AID\"=hex:a0,00,00,07,56,45,58,41,01\n";
  setenv("VEXA_REGISTRY", (dir / "registry.reg").c_str(), 1);
  vexa::ModuleRunStart("vexakernel", vexa::kernel::KernelStart);

  std::printf("%8s %22s %22s\n", "objects", "find last (ns/object)", "enumerate (ns/object)");
  int failures = 0;
  double walk10 = 0, all10 = 0, walkLast = 0, allLast = 0;
  for (int n : {10, 100, 1000}) {
    Fill(n);
    const int rounds = 200000 / n;
    const auto last = Units("certificate " + std::to_string(n - 1));
    CrtX509 byLabel;
    byLabel.put_Label(P(last), static_cast<long>(last.size()));
    byLabel.put_FindCriteria(CObjsFind::FIND_BY_LABEL);
    const double walk = NsPerObject(n, rounds, [&] {
      long idx = 0;
      DWORD h = 0;
      if (byLabel.Find(&idx, &h) != 0 || idx != n) ++failures;
    });
    CrtX509 bySlot;
    bySlot.put_SlotHandle(kSlot);
    bySlot.put_FindCriteria(CObjsFind::FIND_BY_SLOT);
    const double all = NsPerObject(n, rounds, [&] {
      long idx = 0;
      DWORD h = 0;
      int found = 0;
      while (bySlot.Find(&idx, &h) == 0) ++found;
      if (found != n) ++failures;
    });
    std::printf("%8d %22.1f %22.1f\n", n, walk, all);
    if (n == 10) {
      walk10 = walk;
      all10 = all;
    }
    walkLast = walk;
    allLast = all;
  }
  // Flat: the cost per object at 1,000 objects against that at 10.
  std::printf("cost per object at 1,000 objects / at 10: find last x%.2f, enumerate x%.2f (flat: about x1)\n",
              walkLast / walk10, allLast / all10);
  ko::RemoveAllObjs(0);
  vexa::ModuleRunStop(vexa::kernel::KernelStop);
  fs::remove_all(dir);
  if (failures != 0) std::printf("wrong results: %d\n", failures);
  return failures == 0 ? 0 : 1;
}
