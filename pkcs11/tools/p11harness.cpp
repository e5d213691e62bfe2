// vexa-p11harness: loads a PKCS#11 module with dlopen and checks how it answers,
// error cases first: every output function with a NULL, a short and an exact
// buffer and guard bytes behind it, blank-padded text fields, malformed
// arguments, the C_Initialize/C_Finalize table, sessions, login, a forked child.
// It runs against any module (the built vexa_pkcs11 by default, SoftHSM2 to
// compare), prints one line per check and exits 1 when a check fails.
//
//   vexa-p11harness [options] [MODULE]
//
// PINs never come from the command line: --pin-file names a file only its
// owner may read, --pin-stdin reads the first line of standard input.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "harness_support.h"

#ifndef VEXA_PKCS11_DEFAULT
// The module loaded when none is named on the command line; a build can define another.
#define VEXA_PKCS11_DEFAULT "libvexa_pkcs11.so"
#endif

namespace p11harness {
namespace {

void Usage(std::ostream& o) {
  o << "usage: vexa-p11harness [options] [MODULE]\n"
       "  MODULE               the PKCS#11 module to load (default " VEXA_PKCS11_DEFAULT
       ")\n"
       "  --no-token           host-only checks: nothing that needs a token\n"
       "  --token-label LABEL  the token to use (default: the first initialised one)\n"
       "  --pin-file FILE      the user PIN, first line of a file readable only by you\n"
       "  --pin-stdin          the user PIN, first line of standard input\n"
       "  --wrong-pin          also log in once with a wrong PIN (costs one try)\n"
       "  --fork               a forked child initialises, logs in and finalises while the parent goes on\n"
       "  --fork-fresh         as --fork, and the child must start uninitialised\n"
       "  --no-wait-finalize   skip the blocked C_WaitForSlotEvent woken by C_Finalize\n"
       "  --change-pin         change the user PIN with C_SetPIN and back\n"
       "  --lock-and-unblock   wrong PINs until the PIN locks, then the SO unblocks it with C_InitPIN\n"
       "  --init-token LABEL   initialise the first uninitialised token (SO PIN from --so-pin-file,\n"
       "                       user PIN from --pin-file or --pin-stdin), make an RSA key pair on it, stop\n"
       "  --so-pin-file FILE   the SO PIN (for --init-token; else the SO login checks run)\n"
       "  --skip NAME          do not run the check NAME (one a module crashes on)\n";
}

// 0: parsed; 1: help shown; 2: bad usage.
int Parse(int argc, char** argv, Options& o) {
  // The default is set first so that a later positional argument replaces it; with several, the
  // last one wins.
  o.module = VEXA_PKCS11_DEFAULT;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it; at the end of the list it
    // returns false and Parse reports bad usage.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      Usage(std::cout);
      return 1;
    } else if (a == "--no-token") {
      o.noToken = true;
    } else if (a == "--token-label") {
      if (!value(o.tokenLabel)) return 2;
    } else if (a == "--pin-file") {
      if (!value(o.pinFile)) return 2;
    } else if (a == "--pin-stdin") {
      o.pinStdin = true;
    } else if (a == "--wrong-pin") {
      o.wrongPin = true;
    } else if (a == "--fork") {
      o.fork = true;
    } else if (a == "--fork-fresh") {
      // --fork-fresh implies --fork.
      o.fork = o.forkFresh = true;
    } else if (a == "--no-wait-finalize") {
      o.noWaitFinalize = true;
    } else if (a == "--change-pin") {
      o.changePin = true;
    } else if (a == "--lock-and-unblock") {
      o.lockAndUnblock = true;
    } else if (a == "--skip") {
      std::string name;
      if (!value(name)) return 2;
      o.skip.push_back(name);
    } else if (a == "--init-token") {
      if (!value(o.initToken)) return 2;
    } else if (a == "--so-pin-file") {
      if (!value(o.soPinFile)) return 2;
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "vexa-p11harness: unknown option " << a << "\n";
      return 2;
    } else {
      o.module = a;
    }
  }
  // Only one source can fill the user PIN, so naming both is bad usage.
  if (!o.pinFile.empty() && o.pinStdin) {
    std::cerr << "vexa-p11harness: --pin-file and --pin-stdin exclude each other\n";
    return 2;
  }
  return 0;
}

// --init-token: the first token without CKF_TOKEN_INITIALIZED gets the label,
// the SO PIN, the user PIN and an RSA key pair.
int InitToken(Ctx& c) {
  const auto& so = c.soPin;
  // Both PINs are needed: the SO PIN for C_InitToken and the SO login, the user PIN for C_InitPIN
  // and the login before key generation.
  if (!so || !c.pin) {
    std::cerr << "vexa-p11harness: --init-token needs --so-pin-file and a user PIN\n";
    return 2;
  }
  CK_FUNCTION_LIST_PTR f = c.f;
  // Every failure after this point prints the call and its code, finalises the module and ends the
  // run with exit code 1.
  auto fail = [&](const char* what, CK_RV rv) {
    std::cerr << "vexa-p11harness: " << what << ": " << RvName(rv) << "\n";
    f->C_Finalize(nullptr);
    return 1;
  };
  CK_RV rv = f->C_Initialize(nullptr);
  if (rv != CKR_OK) return fail("C_Initialize", rv);
  CK_ULONG n = 0;
  // Two calls: the first, with a NULL list, asks how many slots have a token; the second fills a
  // vector of that size and sets n to the count written.
  if ((rv = f->C_GetSlotList(CK_TRUE, nullptr, &n)) != CKR_OK) return fail("C_GetSlotList", rv);
  std::vector<CK_SLOT_ID> ids(n);
  if ((rv = f->C_GetSlotList(CK_TRUE, ids.data(), &n)) != CKR_OK) return fail("C_GetSlotList", rv);
  std::optional<CK_SLOT_ID> slot;
  for (CK_ULONG i = 0; i < n && !slot; ++i) {
    CK_TOKEN_INFO ti;
    // The first slot whose token lacks CKF_TOKEN_INITIALIZED is taken; a slot whose C_GetTokenInfo
    // fails is passed over.
    if (f->C_GetTokenInfo(ids[i], &ti) == CKR_OK && !(ti.flags & CKF_TOKEN_INITIALIZED)) slot = ids[i];
  }
  if (!slot) return fail("no uninitialised token", CKR_TOKEN_NOT_PRESENT);
  CK_UTF8CHAR label[32];
  // Cryptoki labels are 32 bytes padded with blanks and not NUL-terminated: test becomes test and
  // 28 blanks, and a longer label is cut after 32 bytes.
  std::memset(label, ' ', sizeof(label));
  std::memcpy(label, c.opt.initToken.data(), std::min<std::size_t>(c.opt.initToken.size(), sizeof(label)));
  if ((rv = f->C_InitToken(*slot, so->data(), so->size(), label)) != CKR_OK) return fail("C_InitToken", rv);
  CK_SESSION_HANDLE h = 0;
  // A read-write session, which the SO login and the token objects need.
  if ((rv = f->C_OpenSession(*slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h)) != CKR_OK)
    return fail("C_OpenSession", rv);
  if ((rv = f->C_Login(h, CKU_SO, so->data(), so->size())) != CKR_OK) return fail("C_Login as SO", rv);
  if ((rv = f->C_InitPIN(h, c.pin->data(), c.pin->size())) != CKR_OK) return fail("C_InitPIN", rv);
  // The SO logs out before the user logs in, since the session cannot hold both logins.
  f->C_Logout(h);
  // An RSA key pair on the token, so that the key checks have a key to read.
  if ((rv = f->C_Login(h, CKU_USER, c.pin->data(), c.pin->size())) != CKR_OK) return fail("C_Login", rv);
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  // A 1024-bit key with public exponent 65537, the bytes 01 00 01.
  CK_ULONG bits = 1024;
  CK_BYTE exponent[] = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  char keyLabel[] = "harness key";
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                        {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                        {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)},
                        {CKA_LABEL, keyLabel, sizeof(keyLabel) - 1}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},
                         {CKA_PRIVATE, &yes, 1},
                         {CKA_SENSITIVE, &yes, 1},
                         {CKA_EXTRACTABLE, &no, 1},
                         {CKA_SIGN, &yes, 1},
                         {CKA_LABEL, keyLabel, sizeof(keyLabel) - 1}};
  CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
  // The counts 4 and 6 are the sizes of pub and priv and must change with them.
  if ((rv = f->C_GenerateKeyPair(h, &gen, pub, 4, priv, 6, &pubKey, &privKey)) != CKR_OK)
    return fail("C_GenerateKeyPair", rv);
  f->C_Logout(h);
  f->C_CloseSession(h);
  f->C_Finalize(nullptr);
  std::cout << "initialised token \"" << c.opt.initToken << "\" in slot " << Hex(*slot) << "\n";
  return 0;
}

int Run(Ctx& c) {
  Report& r = c.report;
  std::printf("# module %s\n", c.opt.module.c_str());
  // Exit code 2 when the module cannot be used; with --init-token only the token set-up runs and
  // no check follows.
  if (!CheckLoad(c)) return 2;
  if (!c.opt.initToken.empty()) return InitToken(c);

  CheckUninitialised(c);
  CheckInitialize(c);
  // CheckInitialize leaves the module finalised, so the later groups need this C_Initialize; when
  // it fails nothing else runs and the exit code is 1.
  if (!r.Rv("init/for-the-checks", c.f->C_Initialize(nullptr), CKR_OK)) return 1;
  CheckInfo(c);
  CheckSlots(c);
  CheckTokenInfo(c);
  // Clearing the token after the token information checks sends a host-only run into the skip
  // branch below.
  if (c.opt.noToken) c.token.reset();
  CheckMechanisms(c);
  CheckWaitNonBlocking(c);
  if (c.token) {
    CheckSessions(c);
    CheckObjects(c);
    CheckLoginRefusals(c);
    // The change-PIN check runs only after the user login check and only with --change-pin.
    if (c.pin) {
      CheckLogin(c);
      if (c.opt.changePin) CheckChangePin(c);
    } else {
      r.Skip("login/user", "no PIN given");
    }
    if (c.soPin) CheckSoLogin(c);
    if (c.opt.lockAndUnblock) {
      if (c.pin && c.soPin) {
        CheckLockAndUnblock(c);
      } else {
        // Asking for lock-and-unblock without both PINs is a failed check rather than a skip, so
        // the run exits 1.
        r.Check("pinlock/needs-both-pins", false, "--lock-and-unblock needs the user PIN and --so-pin-file");
      }
    }
    CheckLegacy(c);
    if (c.opt.fork) CheckFork(c);
    CheckThreads(c);
    CheckReinitialise(c);
  } else {
    r.Skip("sessions", c.opt.noToken ? "host-only run" : "no initialised token");
  }
  // Runs last because it leaves the module finalised.
  CheckWaitFinalize(c);
  std::printf("# %d passed, %d failed\n", r.passed(), r.failed());
  // Exit 0 only when no check failed; skips do not count against the run.
  return r.failed() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace p11harness

int main(int argc, char** argv) {
  using namespace p11harness;
  Ctx c;
  const int parsed = Parse(argc, argv, c.opt);
  // Help that was asked for ends with success.
  if (parsed == 1) return 0;
  if (parsed == 2) {
    Usage(std::cerr);
    return 2;
  }
  // PINs are read before the module is loaded, so a PIN file with wrong permissions ends the run
  // with 2 before any module call.
  if (!c.opt.pinFile.empty()) {
    c.pin = Secret::FromFile(c.opt.pinFile);
    if (!c.pin) return 2;
  } else if (c.opt.pinStdin) {
    c.pin = Secret::FromStdin();
    if (!c.pin) return 2;
  }
  if (!c.opt.soPinFile.empty()) {
    c.soPin = Secret::FromFile(c.opt.soPinFile);
    if (!c.soPin) return 2;
  }
  // An exception escaping a check ends the run with 2 and its message on standard error.
  try {
    return Run(c);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexa-p11harness: %s\n", e.what());
    return 2;
  }
}
