// The whole-module harness (vexa-p11harness) run against the built module in
// every reader situation (no pcscd at all, readers without a card, a card and
// an empty reader), and against SoftHSM2 for comparison. A run passes when it
// fails exactly the expected checks and every named check was run and passed
// (so a check cannot quietly turn into a skip).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "client_bed.h"

namespace {

using p11test::CardBed;
using p11test::LinesStarting;
using p11test::RunProgram;
using p11test::RunResult;
using p11test::RunSpec;

enum class Setting { NoPcscd, NoCard, CardAndEmptyReader, SoftHsm };

struct HarnessCase {
  const char* name;
  Setting setting;
  const char* profile;                     // a built-in card profile, or nullptr: the bed's own card
  std::vector<std::string> options;
  std::set<std::string> expectedFailures;  // the peer's own departures from the standard
  std::vector<std::string> mustPass;       // substrings of check names that must appear as "ok"
};

// SoftHSM2 (Debian's 2.6) departs from the standard in these answers: a
// non-blocking C_WaitForSlotEvent says "no event" without looking at its
// arguments, and C_Logout without a login answers CKR_OK. (It also crashes on
// a search template whose value is NULL with a length, once the token holds
// objects: that check is skipped for it.)
const std::set<std::string> kSoftHsmDepartures = {"wait/null-slot", "wait/reserved-not-null",
                                                  "login/logout-not-logged-in", "login/logout-twice"};

// The module's own choices where it departs from the standard's tables: an
// incomplete set of locking callbacks is refused with CKR_CANT_LOCK rather
// than CKR_ARGUMENTS_BAD (the module always locks by itself); the legacy
// parallel-function calls answer CKR_FUNCTION_NOT_SUPPORTED as every
// unsupported function does; C_SetPIN wants a login first (a read-write
// session where nobody is logged in answers CKR_SESSION_READ_ONLY). (A
// complete set of callbacks with CKF_OS_LOCKING_OK is what p11-kit passes: it
// must be accepted.)
const std::set<std::string> kVexaInitDepartures = {"init/refuses-only-CreateMutex",
                                                   "init/refuses-three-of-four-mutex-functions",
                                                   "init/refuses-only-UnlockMutex-with-os-locking"};
std::set<std::string> VexaTokenDepartures() {
  auto all = kVexaInitDepartures;
  all.insert({"legacy/C_GetFunctionStatus", "legacy/C_CancelFunction", "setpin/public-session-wrong-old-pin"});
  return all;
}

// What every card must pass, whatever its kind.
const std::vector<std::string> kOtherCardMustPass = {
    "/label-padded", "/serialNumber-padded", "sessions/info-rw-state", "login/token-initialized-flag",
    "login/user-pin-initialized-flag", "login/wrong-pin", "login/count-low-after-wrong-pin", "login/user",
    "login/refuses-user-empty-pin", "setpin/change", "setpin/new-pin-accepted", "setpin/first-pin-accepted-again",
    "threads/calls-from-four-threads"};

const HarnessCase kCases[] = {
    {"VexaWithoutPcscd",
     Setting::NoPcscd,
     nullptr,
     {"--no-token"},
     kVexaInitDepartures,
     {"uninitialised/C_GetSlotList", "init/null-args", "init/repeated", "init/25-cycles", "info/C_GetInfo/guard",
      "info/manufacturerID-padded", "info/libraryDescription-padded", "slots/all/empty-buffer-no-entries",
      "slots/with-token/larger-buffer-guard", "slots/info-invalid-slot", "token/info-invalid-slot",
      "wait/dont-block-returns-at-once", "wait/finalize-wakes-blocked-wait", "wait/woken-wait-code"}},
    {"VexaReadersWithoutCard",
     Setting::NoCard,
     nullptr,
     {},
     kVexaInitDepartures,
     {"slots/all/short-buffer-guard", "slots/all/exact-buffer-guard", "/slotDescription-padded",
      "/token-present-matches-list", "token/info-empty-slot", "mechanisms/empty-slot",
      "wait/dont-block-returns-at-once", "wait/finalize-wakes-blocked-wait"}},
    {"VexaCardAndEmptyReader",
     Setting::CardAndEmptyReader,
     nullptr,
     {"--pin-stdin", "--so-pin-file", "@sopin", "--wrong-pin", "--change-pin", "--lock-and-unblock", "--fork-fresh"},
     VexaTokenDepartures(),
     {"slots/with-token/short-buffer-guard", "/label-padded", "/serialNumber-padded", "/model-padded",
      "token/info-empty-slot", "sessions/open-empty-slot", "sessions/info-ro-guard", "sessions/info-rw-state",
      "sessions/close-all-closes-every-session", "objects/find-guard", "objects/search-by-class-finds-that-class",
      "objects/search-by-class-finds-known-objects", "objects/class-short-buffer-guard",
      "objects/label-short-buffer-length-unavailable", "objects/mixed-template-unknown-unavailable",
      "objects/set-label-value", "objects/set-class-refused", "objects/class-unchanged", "objects/destroy-twice",
      "login/search-by-class-finds-that-class", "login/private-parts-refused", "login/private-parts-not-written",
      "login/private-key-modulus", "login/refuses-user-empty-pin",
      "login/refuses-so-null-pin", "login/so-with-ro-session-open", "login/pin-longer-than-max", "login/wrong-pin",
      "login/user", "login/token-initialized-flag", "login/user-pin-initialized-flag",
      "login/empty-pin-after-logout-refused", "login/close-all-ends-login",
      "login/count-low-after-wrong-pin", "setpin/new-pin-too-long",
      "setpin/change", "setpin/old-pin-refused", "setpin/new-pin-accepted", "setpin/first-pin-accepted-again",
      "so/login", "so/rw-so-functions", "so/no-ro-session-beside-so", "so/user-login-beside-so", "pinlock/locks",
      "pinlock/incorrect-until-locked", "pinlock/final-try-flag-before-lock", "pinlock/locked-flag",
      "pinlock/right-pin-refused-when-locked", "pinlock/initpin-unblocks", "pinlock/user-login-after-unblock",
      "pinlock/flags-clear-after-unblock", "fork/child-starts-uninitialised", "fork/child-login",
      "fork/child-checks-pass", "fork/parent-goes-on",
      "threads/calls-from-four-threads", "threads/every-session-closed", "reinit/old-session-invalid",
      "wait/finalize-wakes-blocked-wait"}},
    {"SoftHsm",
     Setting::SoftHsm,
     nullptr,
     {"--pin-file", "@pinfile", "--so-pin-file", "@sopin", "--wrong-pin", "--change-pin", "--lock-and-unblock",
      "--fork", "--skip", "objects/odd-template-null-value-with-length"},
     kSoftHsmDepartures,
     {"slots/all/exact-buffer-guard", "/serialNumber-padded", "mechanisms/list/short-buffer-guard",
      "mechanisms/info-of-each-listed", "sessions/info-rw-flags", "objects/class-short-buffer-guard",
      "objects/label-short-buffer-length-unavailable", "objects/mixed-template-unknown-unavailable",
      "login/wrong-pin", "login/count-low-after-wrong-pin", "login/user", "setpin/change", "setpin/new-pin-accepted",
      "so/login", "so/user-login-beside-so", "pinlock/right-pin-after-wrong-ones", "fork/child-checks-pass",
      "threads/calls-from-four-threads", "objects/search-by-class-finds-that-class", "login/private-parts-refused",
      "login/private-parts-not-written", "login/private-key-modulus"}},
    // Cards of other kinds: a version-1 directory, the oldest card OS, a
    // compressed version-2 directory.
    {"VexaVersion1Card", Setting::CardAndEmptyReader, "m410-v1", {"--pin-stdin", "--wrong-pin", "--change-pin"},
     VexaTokenDepartures(), kOtherCardMustPass},
    {"VexaOldestCardOs", Setting::CardAndEmptyReader, "m3-v1", {"--pin-stdin", "--wrong-pin", "--change-pin"},
     VexaTokenDepartures(), kOtherCardMustPass},
    {"VexaCompressedDirectoryCard", Setting::CardAndEmptyReader, "m440-v2z",
     {"--pin-stdin", "--wrong-pin", "--change-pin"}, VexaTokenDepartures(), kOtherCardMustPass},
};

void PrintTo(const HarnessCase& k, std::ostream* os) { *os << k.name; }

class HarnessRun : public ::testing::TestWithParam<HarnessCase> {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<CardBed>(); }
  static void TearDownTestSuite() { s_bed.reset(); }
  static inline std::unique_ptr<CardBed> s_bed;
};

RunResult RunHarness(const HarnessCase& k, CardBed& bed) {
  RunSpec spec;
  spec.argv = {VEXA_P11HARNESS};
  std::string module = VEXA_PKCS11_SO;
  vexa::test::TempDir scratch("vexa-harness-run");
  std::unique_ptr<p11test::SoftHsm> hsm;
  // The PINs in files only the owner may read: the card's, or SoftHSM2's own.
  p11test::WritePrivateFile(scratch / "user.pin", std::string(p11test::kUserPin) + "\n");
  p11test::WritePrivateFile(scratch / "so.pin", std::string(p11test::kPuk) + "\n");
  if (k.setting == Setting::SoftHsm) {
    hsm = std::make_unique<p11test::SoftHsm>();
    module = VEXA_SOFTHSM_MODULE;
    spec.env["SOFTHSM2_CONF"] = hsm->Conf();
    p11test::WritePrivateFile(scratch / "user.pin", "1234\n");
    p11test::WritePrivateFile(scratch / "so.pin", "5678\n");
    RunSpec init = spec;
    init.argv.insert(init.argv.end(), {"--init-token", "harness", "--so-pin-file", scratch / "so.pin", "--pin-file",
                                       scratch / "user.pin", module});
    const RunResult made = RunProgram(init);
    EXPECT_EQ(made.exitCode, 0) << made.Both();
  }
  if (k.setting == Setting::NoPcscd) spec.env["PCSCLITE_CSOCK_NAME"] = scratch / "no-pcscd.sock";
  if (k.setting == Setting::NoCard) bed.card().Remove();
  if (k.profile != nullptr) bed.FreshCard(vexa::vcard::BuiltinProfile(k.profile));
  for (const auto& o : k.options) {
    spec.argv.push_back(o == "@pinfile" ? scratch / "user.pin" : o == "@sopin" ? scratch / "so.pin" : o);
  }
  spec.argv.push_back(module);
  if (std::find(k.options.begin(), k.options.end(), "--pin-stdin") != k.options.end()) spec.input = "12345678\n";
  RunResult res = RunProgram(spec);
  if (k.setting == Setting::NoCard) bed.card().Insert();
  return res;
}

TEST_P(HarnessRun, FailsExactlyTheExpectedChecks) {
  const HarnessCase& k = GetParam();
  const RunResult res = RunHarness(k, *s_bed);
  ASSERT_FALSE(res.timedOut) << res.Both();
  std::set<std::string> failed;
  for (const auto& line : LinesStarting(res.out, "FAIL ")) failed.insert(line.substr(0, line.find(':')));
  EXPECT_EQ(failed, k.expectedFailures) << res.Both();
  EXPECT_EQ(res.exitCode, k.expectedFailures.empty() ? 0 : 1) << res.Both();
  const auto passed = LinesStarting(res.out, "ok   ");
  for (const auto& want : k.mustPass) {
    const bool seen = std::any_of(passed.begin(), passed.end(),
                                  [&](const std::string& l) { return l.find(want) != std::string::npos; });
    EXPECT_TRUE(seen) << "no passing check named *" << want << "*\n" << res.out;
  }
  if (k.setting != Setting::SoftHsm) {
    // The module's trace never holds a PIN or the PUK.
    const std::string trace = s_bed->TraceText();
    EXPECT_FALSE(trace.empty()) << "the module wrote no trace";
    EXPECT_EQ(p11test::SecretsIn(trace), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, HarnessRun, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
