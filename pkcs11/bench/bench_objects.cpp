// Benchmark of the object calls: a whole search (C_FindObjectsInit,
// C_FindObjects, C_FindObjectsFinal), a search by label that finds one object,
// and C_GetAttributeValue of one object's label and value, over a token
// holding 10, 100 and 400 data objects — the built module on a virtual card in
// a private pcscd next to SoftHSM2 holding the same objects, in the same run
// (a card directory holds at most about 270 entries: beyond 240 the rest are
// session objects, on both sides) —
// with the card commands each loop of the module cost (none once the card's
// directory is loaded). Fails (exit 1) when a call fails or finds the wrong count.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Set by Must and PerLoop on any failure; main turns it into exit status 1 after printing every
// figure.
bool g_failed = false;

CK_RV Must(CK_RV rv, const char* what, const char* module) {
  if (rv != CKR_OK) {
    std::fprintf(stderr, "%s: %s failed: 0x%lX\n", module, what, rv);
    g_failed = true;
  }
  return rv;
}

struct Lib {
  const char* name;
  void* handle = nullptr;
  CK_FUNCTION_LIST_PTR f = nullptr;
};

// Only loads and fetches the function list; C_Initialize is called in each round because each
// round ends with C_Finalize.
bool Load(Lib& l, const char* path) {
  l.handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (l.handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, ::dlerror());
    return false;
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(l.handle, "C_GetFunctionList"));
  return get != nullptr && get(&l.f) == CKR_OK;
}

// Finds the slot by the token's blank-padded 32-byte label, trimmed of trailing spaces before
// comparing.
std::optional<CK_SLOT_ID> TokenSlot(Lib& l, const std::string& label) {
  CK_ULONG n = 0;
  if (Must(l.f->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList", l.name) != CKR_OK) return std::nullopt;
  std::vector<CK_SLOT_ID> ids(n);
  if (Must(l.f->C_GetSlotList(CK_TRUE, ids.data(), &n), "C_GetSlotList", l.name) != CKR_OK) return std::nullopt;
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_TOKEN_INFO ti;
    if (l.f->C_GetTokenInfo(ids[i], &ti) != CKR_OK) continue;
    std::string t(reinterpret_cast<char*>(ti.label), sizeof ti.label);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (t == label) return ids[i];
  }
  return std::nullopt;
}

// Microseconds per loop: the best of three rounds of n loops.
double PerLoop(int n, const std::function<bool()>& loop) {
  double best = 1e18;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
      if (!loop()) {
        // A failing loop ends the timing at once, marks the run failed and returns -1.
        g_failed = true;
        return -1;
      }
    // Mean over the round's n loops; the fastest of three rounds is kept.
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n);
  }
  return best;
}

// The calls measured, on one session of a token holding `count` data objects
// labelled "Data 1" … "Data N".
struct Workload {
  // Shares the Lib by reference; Search stores the first handle it found in last, which Get then
  // reads.
  Lib& lib;
  CK_SESSION_HANDLE session;
  std::size_t count;

  std::size_t Search(std::vector<CK_ATTRIBUTE> t) {
    // An empty template goes as a null pointer with count 0, which in PKCS#11 matches every
    // object.
    if (Must(lib.f->C_FindObjectsInit(session, t.empty() ? nullptr : t.data(), t.size()), "C_FindObjectsInit",
             lib.name) != CKR_OK)
      return SIZE_MAX;
    // Room for 16 handles more than the expected count lets one C_FindObjects return all of them
    // and still show extra matches.
    std::vector<CK_OBJECT_HANDLE> out(count + 16);
    CK_ULONG n = 0;
    Must(lib.f->C_FindObjects(session, out.data(), out.size(), &n), "C_FindObjects", lib.name);
    // C_FindObjectsFinal is called whatever C_FindObjects returned, so the next search can start.
    Must(lib.f->C_FindObjectsFinal(session), "C_FindObjectsFinal", lib.name);
    // After Measure's ByLabel rounds this is the handle of "Data 7", the object Get reads.
    last = n > 0 ? out[0] : CK_INVALID_HANDLE;
    return n;
  }
  bool All() {
    CK_OBJECT_CLASS cls = CKO_DATA;
    return Search({{CKA_CLASS, &cls, sizeof cls}}) == count;
  }
  bool ByLabel() {
    char label[] = "Data 7";
    CK_OBJECT_CLASS cls = CKO_DATA;
    // Length 6 leaves out the NUL; exactly one object must match both class and label.
    return Search({{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, 6}}) == 1;
  }
  bool Get() {
    // 64-byte buffers hold the label "Data 7" and the 5-byte value.
    CK_BYTE label[64], value[64];
    CK_ATTRIBUTE t[] = {{CKA_LABEL, label, sizeof label}, {CKA_VALUE, value, sizeof value}};
    return Must(lib.f->C_GetAttributeValue(session, last, t, 2), "C_GetAttributeValue", lib.name) == CKR_OK;
  }
  CK_OBJECT_HANDLE last = CK_INVALID_HANDLE;
};

// Session data objects "Data from" … "Data to" on the session.
bool SessionObjects(Lib& l, CK_SESSION_HANDLE h, std::size_t from, std::size_t to) {
  // An inclusive range without CKA_TOKEN, which defaults to false, so these are session objects;
  // for 400 objects, 241 to 400 make 160.
  for (std::size_t i = from; i <= to; ++i) {
    const std::string label = "Data " + std::to_string(i);
    char value[] = "value";
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                        {CKA_VALUE, value, 5}};
    CK_OBJECT_HANDLE o = 0;
    if (Must(l.f->C_CreateObject(h, t, 3, &o), "C_CreateObject", l.name) != CKR_OK) return false;
  }
  return true;
}

// Data objects personalised onto the card or created as SoftHSM2 token objects; any beyond this
// are session objects on both sides.
constexpr std::size_t kMostOnCard = 240;

// all, byLabel and get are microseconds per loop; first is milliseconds.
struct Result {
  double all, byLabel, get, first;
};

// The first search is timed once on its own, then each call's best of three rounds; Get runs ten
// times as many loops as the searches.
Result Measure(Workload& w, int loops) {
  Result r{};
  const auto t0 = Clock::now();
  if (!w.All()) {
    std::fprintf(stderr, "%s: the first search did not find %zu objects\n", w.lib.name, w.count);
    g_failed = true;
  }
  // For the module this search follows main's own first search, so it no longer includes loading
  // the card's objects.
  r.first = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  r.all = PerLoop(loops, [&] { return w.All(); });
  r.byLabel = PerLoop(loops, [&] { return w.ByLabel(); });
  r.get = PerLoop(loops * 10, [&] { return w.Get(); });
  return r;
}

// SoftHSM2's token "bench" in a folder of its own, holding count public data objects.
std::optional<CK_SESSION_HANDLE> SoftToken(Lib& soft, std::size_t count) {
  CK_ULONG n = 0;
  if (soft.f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n == 0) return std::nullopt;
  std::vector<CK_SLOT_ID> ids(n);
  soft.f->C_GetSlotList(CK_TRUE, ids.data(), &n);
  CK_UTF8CHAR so[] = "5678";
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "bench", 5);
  // The first slot listed with a token is taken as the free one.
  if (Must(soft.f->C_InitToken(ids[0], so, 4, label), "C_InitToken", soft.name) != CKR_OK) return std::nullopt;
  // After the restart the token is found again by its label, not by the earlier slot id.
  Must(soft.f->C_Finalize(nullptr), "C_Finalize", soft.name);
  Must(soft.f->C_Initialize(nullptr), "C_Initialize", soft.name);
  const auto slot = TokenSlot(soft, "bench");
  if (!slot) return std::nullopt;
  CK_SESSION_HANDLE h = 0;
  if (Must(soft.f->C_OpenSession(*slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), "C_OpenSession",
           soft.name) != CKR_OK)
    return std::nullopt;
  // SoftHSM2 writes public token objects without a login only after the
  // officer initialised the user PIN; log in as the officer for the writes.
  Must(soft.f->C_Login(h, CKU_SO, so, 4), "C_Login", soft.name);
  // The user PIN set here is the one the session logs in with right after the officer logs out.
  CK_UTF8CHAR user[] = "1234";
  Must(soft.f->C_InitPIN(h, user, 4), "C_InitPIN", soft.name);
  Must(soft.f->C_Logout(h), "C_Logout", soft.name);
  Must(soft.f->C_Login(h, CKU_USER, user, 4), "C_Login", soft.name);
  // At most 240 token objects: for 400 objects, 240 are created here and main adds the other 160
  // as session objects.
  for (std::size_t i = 1; i <= std::min(count, kMostOnCard); ++i) {
    const std::string l = "Data " + std::to_string(i);
    char value[] = "value";
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // CKA_TOKEN true and CKA_PRIVATE false make persistent public objects, like the card's public
    // data objects.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &no, 1},
                        {CKA_LABEL, const_cast<char*>(l.data()), l.size()},
                        {CKA_VALUE, value, 5}};
    CK_OBJECT_HANDLE o = 0;
    if (Must(soft.f->C_CreateObject(h, t, 5, &o), "C_CreateObject", soft.name) != CKR_OK) return std::nullopt;
  }
  return h;  // still logged in: SoftHSM2 creates session objects only for a user
}

}  // namespace

int main() {
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created directory's path.
  char tmpl[] = "/tmp/vexa-bench-objects-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  {
    // The registry's AID matches the profile's aid A000000000010203 below, and TraceDir points
    // into the temporary directory removed at the end.
    std::ofstream(dir / "registry.reg") << "Windows Registry Editor Version 5.00\n\n"
                                        << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
                                        << "\"AID\"=hex:a0,00,00,00,00,01,02,03\n"
                                        << "\"TraceDir\"=\"" << dir.string() << "\"\n";
    ::setenv("VEXA_REGISTRY", (dir / "registry.reg").c_str(), 1);
  }
  // rc is carried out of the block so the bed and cards are destroyed before the directory is
  // removed.
  int rc = 0;
  {
    vexa::testbed::PcscTestbed bed(1);
    const std::string reader = bed.ReaderNames().at(0);
    const char* softPath = "/usr/lib/softhsm/libsofthsm2.so";
    Lib vexa{"vexa_pkcs11"}, soft{"SoftHSM2"};
    if (!Load(vexa, VEXA_PKCS11_SO) || !Load(soft, softPath)) return 1;

    std::printf(
        "PKCS#11 object calls: microseconds per loop (best of 3 rounds), vexa_pkcs11 on a virtual card in a\n"
        "private pcscd next to SoftHSM2 holding the same public data objects; the first search of the module\n"
        "makes the records of the card's objects (milliseconds); card commands the module's measured loops sent\n\n");
    std::printf("%8s  %-30s %14s %14s %8s %14s\n", "objects", "call", "vexa_pkcs11", "SoftHSM2", "ratio",
                "card commands");
    // Each round personalises a fresh card image and gives SoftHSM2 a new token folder, so objects
    // never add up across rounds.
    for (const std::size_t count : {10u, 100u, 400u}) {
      const std::string image = bed.Dir() + "/bench.img";
      vexa::vcard::PersonaliseCard(image,
                                   vexa::vcard::ParseProfileText("os M4.40\ndirectory 2\nlabel \"Bench card\"\n"
                                                                 "aid A000000000010203\npin 12345678\npuk 87654321\n"
                                                                 "data public \"Data\" text=value count=" +
                                                                 std::to_string(std::min(count, kMostOnCard)) + "\n"),
                                   {false, false});
      // The virtual card lives for this round only and is destroyed before the next image is
      // written.
      vexa::testbed::VirtualCard card(bed, reader, image);
      // SOFTHSM2_CONF points to this round's folder before SoftHSM2's C_Initialize below reads it.
      const fs::path softDir = dir / ("softhsm-" + std::to_string(count));
      fs::create_directories(softDir / "tokens");
      std::ofstream(softDir / "softhsm2.conf") << "directories.tokendir = " << (softDir / "tokens").string()
                                               << "\nobjectstore.backend = file\nlog.level = ERROR\n";
      ::setenv("SOFTHSM2_CONF", (softDir / "softhsm2.conf").c_str(), 1);

      // Both libraries are initialised in each round, since each round ends with C_Finalize.
      if (Must(vexa.f->C_Initialize(nullptr), "C_Initialize", vexa.name) != CKR_OK ||
          Must(soft.f->C_Initialize(nullptr), "C_Initialize", soft.name) != CKR_OK)
        return 1;
      // "Bench card" is the label the profile text gives the card.
      const auto slot = TokenSlot(vexa, "Bench card");
      const auto softSession = SoftToken(soft, count);
      CK_SESSION_HANDLE vs = 0;
      if (!slot || !softSession ||
          Must(vexa.f->C_OpenSession(*slot, CKF_SERIAL_SESSION, nullptr, nullptr, &vs), "C_OpenSession", vexa.name) !=
              CKR_OK) {
        std::fprintf(stderr, "no token for %zu objects\n", count);
        return 1;
      }
      // Above 240, both sides get the same session objects 241 to count, on the sessions that are
      // searched.
      if (count > kMostOnCard &&
          (!SessionObjects(vexa, vs, kMostOnCard + 1, count) || !SessionObjects(soft, *softSession, kMostOnCard + 1, count)))
        return 1;
      Workload wv{vexa, vs, count}, ws{soft, *softSession, count};
      // Fewer loops for larger tokens: 30 at 400 objects, 200 at 100, 1000 at 10.
      const int loops = count >= 400 ? 30 : count >= 100 ? 200 : 1000;
      // The module's first search, timed and counted apart, loads the records of the card's
      // objects.
      card.ClearLog();
      const auto t0 = Clock::now();
      wv.All();
      const double firstV = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const std::size_t loadCommands = card.Log().size();
      // Cleared again so the count covers only the module's measured loops; it is printed once, on
      // the search-all row.
      card.ClearLog();
      const Result v = Measure(wv, loops);
      const std::size_t commands = card.Log().size();
      const Result s = Measure(ws, loops);
      // The ratio of module to SoftHSM2 time, 0 when SoftHSM2's figure is not positive.
      auto row = [&](const char* call, double a, double b, std::size_t cmds) {
        std::printf("%8zu  %-30s %11.1f us %11.1f us %7.2fx %14zu\n", count, call, a, b, b > 0 ? a / b : 0.0, cmds);
      };
      std::printf("%8zu  %-30s %11.1f ms %14s %8s %14zu\n", count, "first search (objects loaded)", firstV, "-", "-",
                  loadCommands);
      row("search all (init+find+final)", v.all, s.all, commands);
      row("search by label (one found)", v.byLabel, s.byLabel, 0);
      row("C_GetAttributeValue (2)", v.get, s.get, 0);
      // Per object: a 2000 us search over 400 objects gives 5 us.
      std::printf("%8zu  %-30s %11.3f us %11.3f us\n", count, "  search all, per object", v.all / count,
                  s.all / count);
      // Closing and finalising here lets the next round initialise both libraries again.
      vexa.f->C_CloseSession(vs);
      Must(vexa.f->C_Finalize(nullptr), "C_Finalize", vexa.name);
      Must(soft.f->C_Finalize(nullptr), "C_Finalize", soft.name);
    }
    ::dlclose(soft.handle);
    ::dlclose(vexa.handle);
    rc = g_failed ? 1 : 0;
  }
  // The error_code form keeps a failed removal from throwing; rc is returned either way.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
