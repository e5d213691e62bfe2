/*
 * Runs the second client process's side of a roads test. It reads its role, reader and output file
 * from the environment, starts an engine environment, loads the slots and attaches the named
 * reader. It then writes the attach result and the slot's certificate and data labels, and for the
 * read role one certificate's DER in hex.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "roads_engine.h"
#include "test_slot_env.h"
#include "vexa/platform/hex.h"

namespace roads {

bool RunChildRole() {
  const char* role = std::getenv("ROADS_ROLE");
  const char* reader = std::getenv("ROADS_READER");
  const char* outPath = std::getenv("ROADS_OUT");
  if (role == nullptr || reader == nullptr || outPath == nullptr) {
    std::fprintf(stderr, "ROADS_ROLE, ROADS_READER and ROADS_OUT are needed\n");
    return false;
  }
  slot_test::EngineEnv env;
  std::ofstream out(outPath);
  CSlots s;
  if (s.LoadSlots(0) != 0) return false;
  const DWORD h = SlotOf(s, reader);
  // A reader with no slot (handle 0) is written as attach -1, so the parent always finds an attach
  // line once the slots loaded.
  const long rc = h == 0 ? -1 : Attach(s, h);
  out << "attach " << rc << "\n";
  if (rc == 0) {
    for (const auto& l : CertLabels(h)) out << "cert " << l << "\n";
    for (const auto& l : DataLabels(h)) out << "data " << l << "\n";
    if (std::string(role) == "read") {
      const char* label = std::getenv("ROADS_LABEL");
      CrtX509 c;
      long len = 0;
      BSTR b = nullptr;
      if (label != nullptr && c.put_hHandle(CertByLabel(h, label)) == 0 && c.Read(&len, &b) == 0) {
        const Bytes der = Take(b);
        out << "der " << vexa::HexEncode(der) << "\n";
      }
    }
  }
  out.flush();
  s.UnloadSlots();
  return true;
}

}  // namespace roads
