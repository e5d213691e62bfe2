// Logging in through the module against a virtual card, judged by the card
// itself (its APDU log, the counters and values in its image): a wrong PIN
// costs exactly one try and three lock the PIN, the officer's C_InitPIN
// unblocks it; logins the module must refuse send nothing to the card, also
// when the card is still verified from an earlier login and when another
// process asks; a changed PIN is the one the silent login uses after the card
// comes back; and no PIN or PUK reaches a trace file.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "session_card.h"

extern char** environ;

namespace {

using p11_card::Count;
using p11_card::Hex;
using p11_card::kPuk;
using p11_card::kUserPin;
using p11_card::kVerifyAny;
using p11_card::kVerifyUser;
using p11_card::Profile;
using p11_card::ReadImagePin;

constexpr char kChildEnv[] = "VEXA_P11_LOGIN_CHILD";

// The second process: loads the module and opens a session on the reader.
// "empty": asks for logins without a PIN, one line printed per try, exit 0 when
// none succeeded. "change": logs in with the user PIN and changes it to
// 24682468, exit 0 when both worked.
int Child(const std::string& mode, const std::string& reader) {
  p11_card::Module m;
  const CK_SLOT_ID slot = m.SlotOf(reader);
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  if (m.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) return 2;
  if (mode == "change") return m.Login(h, CKU_USER, kUserPin) == CKR_OK && m.SetPin(h, kUserPin, "24682468") == CKR_OK ? 0 : 1;
  static CK_UTF8CHAR empty[1] = {0};
  int ok = 0;
  for (CK_USER_TYPE who : {CKU_USER, CKU_SO})
    for (CK_UTF8CHAR* pin : {static_cast<CK_UTF8CHAR*>(nullptr), empty}) {
      const CK_RV rv = m.f->C_Login(h, who, pin, 0);
      std::printf("who=%lu pin=%s rv=0x%lx state=%lu\n", who, pin ? "empty" : "null", rv, m.State(h));
      if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) ++ok;
    }
  return ok == 0 ? 0 : 1;
}

[[maybe_unused]] const bool g_child = [] {
  if (const char* spec = std::getenv(kChildEnv)) {
    const std::string s = spec;
    const auto bar = s.find('|');
    int rc = 3;
    try {
      if (bar != std::string::npos) rc = Child(s.substr(0, bar), s.substr(bar + 1));
    } catch (...) {
    }
    std::fflush(stdout);
    std::_Exit(rc);
  }
  return true;
}();

// Runs this program as the second process in mode; its exit code and output.
// The wait is bounded.
std::pair<int, std::string> RunChild(const std::string& mode, const std::string& reader) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, "pipe"};
  ::setenv(kChildEnv, (mode + "|" + reader).c_str(), 1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  const int sp = ::posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::unsetenv(kChildEnv);
  ::close(fds[1]);
  if (sp != 0) {
    ::close(fds[0]);
    return {-1, "spawn"};
  }
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class P11Login : public p11_card::CardCase {};

TEST_F(P11Login, AWrongPinCostsOneTryThreeLockAndTheOfficerUnblocks) {
  Start(Profile("m440-v2"));
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  EXPECT_EQ(module->State(h), CKS_RW_USER_FUNCTIONS);
  ASSERT_EQ(module->f->C_Logout(h), CKR_OK);
  ASSERT_EQ(ReadImagePin(image, 0x10).left, 3);

  const CK_FLAGS counter = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
  auto pinFlags = [&] {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(module->f->C_GetTokenInfo(slot, &info), CKR_OK);
    return info.flags & counter;
  };
  EXPECT_EQ(pinFlags(), 0u);
  struct Step {
    const char* pin;
    CK_RV rv;
    int left;        // on the card afterwards
    CK_FLAGS flags;  // the token's counter flags afterwards
  };
  for (const auto& [pin, rv, left, flags] :
       {Step{"00000000", CKR_PIN_INCORRECT, 2, CKF_USER_PIN_COUNT_LOW},
        Step{"11111111", CKR_PIN_INCORRECT, 1, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        Step{"00000000", CKR_PIN_LOCKED, 0, CKF_USER_PIN_LOCKED}, Step{kUserPin, CKR_PIN_LOCKED, 0, CKF_USER_PIN_LOCKED}}) {
    SCOPED_TRACE(pin);
    card->ClearLog();
    EXPECT_EQ(module->Login(h, CKU_USER, pin), rv);
    EXPECT_EQ(ReadImagePin(image, 0x10).left, left);
    EXPECT_EQ(Count(*card, kVerifyUser), 1) << "one VERIFY per try";
    EXPECT_EQ(module->State(h), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(pinFlags(), flags);
  }

  ASSERT_EQ(module->Login(h, CKU_SO, kPuk), CKR_OK);
  EXPECT_EQ(module->State(h), CKS_RW_SO_FUNCTIONS);
  ASSERT_EQ(module->InitPin(h, "24682468"), CKR_OK);
  EXPECT_EQ(ReadImagePin(image, 0x10).left, 3) << "unblocked";
  EXPECT_EQ(ReadImagePin(image, 0x10).valueHex, Hex("24682468"));
  EXPECT_EQ(pinFlags(), 0u) << "all tries back";
  ASSERT_EQ(module->f->C_Logout(h), CKR_OK);
  EXPECT_EQ(module->Login(h, CKU_USER, "24682468"), CKR_OK);
  EXPECT_EQ(module->State(h), CKS_RW_USER_FUNCTIONS);
}

// Logins refused by the module itself: the card hears nothing, its counters do
// not move, and nobody is logged in, although the card is still verified from
// the login before (a VERIFY without data would answer 9000).
TEST_F(P11Login, RefusedLoginsSendNothingToAStillVerifiedCard) {
  Start(Profile("m440-v2"));
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  ASSERT_EQ(module->f->C_Logout(h), CKR_OK);
  ASSERT_EQ(module->Login(h, CKU_SO, kPuk), CKR_OK);
  ASSERT_EQ(module->f->C_Logout(h), CKR_OK);

  static CK_UTF8CHAR empty[1] = {0};
  static CK_UTF8CHAR tooLong[] = "123456789";
  struct Case {
    const char* what;
    CK_USER_TYPE who;
    CK_UTF8CHAR* pin;
    CK_ULONG len;
    CK_RV rv;
  };
  const Case cases[] = {
      {"user, no PIN", CKU_USER, nullptr, 0, CKR_ARGUMENTS_BAD},
      {"user, no PIN but a length", CKU_USER, nullptr, 8, CKR_ARGUMENTS_BAD},
      {"user, empty PIN", CKU_USER, empty, 0, CKR_ARGUMENTS_BAD},
      {"officer, no PIN", CKU_SO, nullptr, 0, CKR_ARGUMENTS_BAD},
      {"officer, empty PIN", CKU_SO, empty, 0, CKR_ARGUMENTS_BAD},
      {"user, PIN longer than the PIN object allows", CKU_USER, tooLong, 9, CKR_PIN_LEN_RANGE},
      {"unknown user type", 7, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kUserPin)), 8, CKR_USER_TYPE_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    card->ClearLog();
    EXPECT_EQ(module->f->C_Login(h, c.who, c.pin, c.len), c.rv);
    EXPECT_EQ(Count(*card, kVerifyAny), 0);
    EXPECT_EQ(module->State(h), CKS_RW_PUBLIC_SESSION);
  }
  EXPECT_EQ(ReadImagePin(image, 0x10).left, 3);
  EXPECT_EQ(ReadImagePin(image, 0x12).left, 3);
}

TEST_F(P11Login, AnotherProcessNeverLogsInWithoutAPin) {
  Start(Profile("m440-v2"));
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  ASSERT_EQ(module->f->C_Logout(h), CKR_OK);
  card->ClearLog();
  const auto [code, out] = RunChild("empty", reader);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  EXPECT_EQ(Count(*card, kVerifyAny), 0) << out;
}

TEST_F(P11Login, AChangedPinIsTheOneTheSilentLoginUsesAfterTheCardComesBack) {
  Start(Profile("m440-v2"));
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  ASSERT_EQ(module->SetPin(h, kUserPin, "24682468"), CKR_OK);
  EXPECT_EQ(ReadImagePin(image, 0x10).valueHex, Hex("24682468"));

  ASSERT_NO_FATAL_FAILURE(RemoveCard(h));
  card->ClearLog();
  card->Insert();
  ASSERT_TRUE(WaitForToken());
  CK_RV rv = CKR_GENERAL_ERROR;
  EXPECT_EQ(module->State(h, &rv), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(module->State(h), CKS_RW_USER_FUNCTIONS);
  std::vector<p11_card::Bytes> verifies;
  for (const auto& e : card->Log())
    if (e.command.size() >= 4 && std::equal(kVerifyAny.begin(), kVerifyAny.end(), e.command.begin()))
      verifies.push_back(e.command);
  ASSERT_EQ(verifies.size(), 1u) << "exactly one VERIFY for the silent login";
  EXPECT_EQ(p11_card::Bytes(verifies[0].begin(), verifies[0].begin() + 4), kVerifyUser);
  const std::string data(verifies[0].begin() + 5, verifies[0].end());
  EXPECT_EQ(data, "24682468") << "the new PIN, not the old one";
  EXPECT_EQ(ReadImagePin(image, 0x10).left, 3);
}

TEST_F(P11Login, NoPinOrPukReachesATraceFile) {
  Start(Profile("m440-v2"));
  const CK_SESSION_HANDLE h = Open();
  EXPECT_EQ(module->Login(h, CKU_USER, "99887766"), CKR_PIN_INCORRECT);
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  ASSERT_EQ(module->SetPin(h, kUserPin, "13572468"), CKR_OK);
  ASSERT_EQ(module->f->C_Logout(h), CKR_OK);
  ASSERT_EQ(module->Login(h, CKU_SO, kPuk), CKR_OK);
  ASSERT_EQ(module->InitPin(h, "24682468"), CKR_OK);
  ASSERT_EQ(module->SetPin(h, kPuk, "86427531"), CKR_OK);
  ASSERT_EQ(module->f->C_Logout(h), CKR_OK);
  ASSERT_EQ(module->Login(h, CKU_USER, "24682468"), CKR_OK);
  ASSERT_NO_FATAL_FAILURE(RemoveCard(h));
  card->Insert();
  ASSERT_TRUE(WaitForToken());
  EXPECT_EQ(module->State(h), CKS_RW_USER_FUNCTIONS);
  module.reset();

  const std::string traces = p11_card::AllTraces(*dir);
  ASSERT_NE(traces.find("IN  -> C_Login"), std::string::npos) << "the module traced";
  ASSERT_NE(traces.find("CSecurityObjs::Verify"), std::string::npos) << "the engine traced";
  for (const std::string& pin : {std::string(kUserPin), std::string(kPuk), std::string("99887766"),
                                std::string("13572468"), std::string("24682468"), std::string("86427531")}) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(traces.find(pin), std::string::npos);
    std::string spaced, upper = Hex(pin);
    for (size_t i = 0; i < upper.size(); i += 2) spaced += (i ? " " : "") + upper.substr(i, 2);
    EXPECT_EQ(traces.find(upper), std::string::npos);
    EXPECT_EQ(traces.find(spaced), std::string::npos);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (auto& c : spaced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(traces.find(upper), std::string::npos);
    EXPECT_EQ(traces.find(spaced), std::string::npos);
  }
}

// The card taken out and put back: the user is logged in again silently with
// one VERIFY, the officer (whose PUK the module never keeps) is logged out,
// and without a login nothing is sent.
TEST_F(P11Login, TheCardComingBackKeepsOnlyTheUsersLogin) {
  struct Case {
    const char* who;
    CK_USER_TYPE type;  // CK_UNAVAILABLE_INFORMATION: nobody logs in
    const char* pin;
    CK_STATE after;
    int verifies;
  };
  Start(Profile("m440-v2"));
  for (const Case& c : {Case{"user", CKU_USER, kUserPin, CKS_RW_USER_FUNCTIONS, 1},
                        Case{"officer", CKU_SO, kPuk, CKS_RW_PUBLIC_SESSION, 0},
                        Case{"nobody", CK_UNAVAILABLE_INFORMATION, "", CKS_RW_PUBLIC_SESSION, 0}}) {
    SCOPED_TRACE(c.who);
    const CK_SESSION_HANDLE h = Open();
    if (c.type != CK_UNAVAILABLE_INFORMATION) {
      ASSERT_EQ(module->Login(h, c.type, c.pin), CKR_OK);
    }
    ASSERT_NO_FATAL_FAILURE(RemoveCard(h));
    card->ClearLog();
    card->Insert();
    ASSERT_TRUE(WaitForToken());
    CK_RV rv = CKR_GENERAL_ERROR;
    EXPECT_EQ(module->State(h, &rv), c.after);
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(Count(*card, kVerifyAny), c.verifies);
    ASSERT_EQ(module->f->C_CloseSession(h), CKR_OK);
  }
}

// The PIN changed by another process while the card was out: the silent login
// fails once (its one VERIFY), the call reports the card gone, and the session
// goes on logged out; the new PIN logs in.
TEST_F(P11Login, ASilentLoginThatFailsLogsOut) {
  Start(Profile("m440-v2"));
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  ASSERT_NO_FATAL_FAILURE(RemoveCard(h));
  card->Insert();
  const auto [code, out] = RunChild("change", reader);
  ASSERT_EQ(code, 0) << out;
  ASSERT_EQ(ReadImagePin(image, 0x10).valueHex, Hex("24682468"));
  ASSERT_TRUE(WaitForToken());
  card->ClearLog();
  CK_RV rv = CKR_OK;
  module->State(h, &rv);
  EXPECT_EQ(rv, CKR_DEVICE_REMOVED);
  EXPECT_EQ(Count(*card, kVerifyUser), 1);
  EXPECT_EQ(ReadImagePin(image, 0x10).left, 2);
  EXPECT_EQ(module->State(h), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(Count(*card, kVerifyUser), 1) << "no second try";
  EXPECT_EQ(module->Login(h, CKU_USER, "24682468"), CKR_OK);
  EXPECT_EQ(ReadImagePin(image, 0x10).left, 3);
}

// PIN changes the module refuses cost nothing on the card; a wrong old PIN
// costs exactly one try and is reported as such, for the user PIN and the PUK.
TEST_F(P11Login, PinChangesCheckLengthsBeforeTheCardAndMapItsAnswers) {
  Start(Profile("m440-v2"));
  const CK_SESSION_HANDLE h = Open();
  struct Case {
    const char* what;
    CK_USER_TYPE who;
    std::string oldPin, newPin;
    CK_RV rv;
    int verifies;  // VERIFY commands the card sees
    int left;      // tries left of the PIN changed
  };
  const Case cases[] = {
      {"user: new PIN too short", CKU_USER, kUserPin, "123", CKR_PIN_LEN_RANGE, 0, 3},
      {"user: new PIN too long", CKU_USER, kUserPin, "123456789", CKR_PIN_LEN_RANGE, 0, 3},
      {"user: old PIN too long", CKU_USER, "123456789", "24682468", CKR_PIN_LEN_RANGE, 0, 3},
      {"user: no old PIN", CKU_USER, "", "24682468", CKR_ARGUMENTS_BAD, 0, 3},
      {"user: no new PIN", CKU_USER, kUserPin, "", CKR_ARGUMENTS_BAD, 0, 3},
      {"user: wrong old PIN", CKU_USER, "00000000", "24682468", CKR_PIN_INCORRECT, 1, 2},
      {"officer: wrong old PUK", CKU_SO, "00000000", "24682468", CKR_PIN_INCORRECT, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(module->Login(h, c.who, c.who == CKU_SO ? kPuk : kUserPin), CKR_OK);
    card->ClearLog();
    EXPECT_EQ(module->SetPin(h, c.oldPin, c.newPin), c.rv);
    EXPECT_EQ(Count(*card, kVerifyAny), c.verifies);
    const uint8_t ref = c.who == CKU_SO ? 0x12 : 0x10;
    EXPECT_EQ(ReadImagePin(image, ref).left, c.left);
    EXPECT_EQ(ReadImagePin(image, ref).valueHex, Hex(c.who == CKU_SO ? kPuk : kUserPin)) << "unchanged";
    if (c.who == CKU_USER) {
      CK_TOKEN_INFO info{};
      ASSERT_EQ(module->f->C_GetTokenInfo(slot, &info), CKR_OK);
      EXPECT_EQ((info.flags & CKF_USER_PIN_COUNT_LOW) != 0, c.left < 3) << "the token shows the tries the card counts";
    }
    ASSERT_EQ(module->f->C_Logout(h), CKR_OK);
  }
  // The officer's C_InitPIN checks the length the same way.
  ASSERT_EQ(module->Login(h, CKU_SO, kPuk), CKR_OK);
  card->ClearLog();
  EXPECT_EQ(module->InitPin(h, "123"), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(module->InitPin(h, "123456789"), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(module->f->C_InitPIN(h, nullptr, 0), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(card->Log().empty());
}

}  // namespace
