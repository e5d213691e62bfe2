// Sessions through the module against a virtual card: refused opens leave
// nothing behind, session states follow the login, logins that clash are
// refused, the last close and C_CloseAllSessions forget the login, and a
// different card put into the slot ends the sessions' card (CKR_DEVICE_REMOVED)
// without a single command to it.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "session_card.h"

namespace {

using p11_card::Count;
using p11_card::kPuk;
using p11_card::kUserPin;
using p11_card::kVerifyAny;
using p11_card::Profile;

// Adds nothing to CardCase; each test starts the card with Start and then uses the module, slot,
// card and helpers the base fixture sets up.
class P11Sessions : public p11_card::CardCase {};

TEST_F(P11Sessions, RefusedOpensLeaveNoRecord) {
  Start(Profile("m440-v2"));
  // The slot of the second reader. This reader holds no card, so it gives a slot that exists but
  // has no token.
  const CK_SLOT_ID empty = module->SlotOf(otherReader);
  ASSERT_NE(empty, CK_UNAVAILABLE_INFORMATION);
  const CK_SESSION_HANDLE first = Open();

  struct Case {
    const char* what;
    CK_SLOT_ID slot;
    CK_FLAGS flags;
    bool output;
    CK_RV rv;
  };
  const CK_FLAGS rw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
  // Each row holds a slot, the open flags, whether an output pointer is passed, and the return
  // value the module must give. Every row is refused, and none may write to h.
  const Case cases[] = {
      {"no serial flag", slot, CKF_RW_SESSION, true, CKR_SESSION_PARALLEL_NOT_SUPPORTED},
      {"no output", slot, rw, false, CKR_ARGUMENTS_BAD},
      {"unknown slot", 0x7777, rw, true, CKR_SLOT_ID_INVALID},
      {"reader without a card", empty, rw, true, CKR_TOKEN_NOT_PRESENT},
      {"reader without a card, read-only", empty, CKF_SERIAL_SESSION, true, CKR_TOKEN_NOT_PRESENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A sentinel value: if a refused open writes anything into h, the check on the next line
    // catches it.
    CK_SESSION_HANDLE h = 0x5555;
    EXPECT_EQ(module->f->C_OpenSession(c.slot, c.flags, nullptr, nullptr, c.output ? &h : nullptr), c.rv);
    EXPECT_EQ(h, 0x5555u) << "no handle handed out";
  }
  const CK_SESSION_HANDLE next = Open();
  // Handles are numbered one after another. If first is N, the five refused opens leave the next
  // handle at N+1.
  EXPECT_EQ(next, first + 1) << "no handle was used up by a refused open";
  CK_RV rv = CKR_OK;
  // next+1 has never been handed out, so State reports the error through rv.
  module->State(next + 1, &rv);
  EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID);
  // A null info pointer is refused as a bad argument even though the session is valid.
  EXPECT_EQ(module->f->C_GetSessionInfo(next, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(module->f->C_CloseSession(next + 1), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(module->f->C_CloseAllSessions(0x7777), CKR_SLOT_ID_INVALID);
}

TEST_F(P11Sessions, StatesFollowTheLoginAndClashingLoginsAreRefused) {
  Start(Profile("m440-v2"));
  const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION), rw = Open();
  struct Expect {
    const char* who;
    CK_STATE ro, rw;
  };
  // Checks the state of both sessions in one step. The session info flags must keep the open flags
  // whatever the login is.
  auto check = [&](const Expect& e) {
    SCOPED_TRACE(e.who);
    EXPECT_EQ(module->State(ro), e.ro);
    EXPECT_EQ(module->State(rw), e.rw);
    CK_SESSION_INFO info{};
    ASSERT_EQ(module->f->C_GetSessionInfo(rw, &info), CKR_OK);
    EXPECT_EQ(info.slotID, slot);
    EXPECT_EQ(info.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    EXPECT_EQ(info.ulDeviceError, 0u);
    ASSERT_EQ(module->f->C_GetSessionInfo(ro, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_SERIAL_SESSION);
  };
  check({"nobody", CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION});
  EXPECT_EQ(module->f->C_Logout(rw), CKR_USER_NOT_LOGGED_IN);

  // The login is made through the read-only session, yet check expects the read-write session to
  // change too. The login belongs to the slot, not to one session.
  ASSERT_EQ(module->Login(ro, CKU_USER, kUserPin), CKR_OK);
  check({"user", CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS});
  card->ClearLog();
  EXPECT_EQ(module->Login(rw, CKU_USER, kUserPin), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(module->Login(rw, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
  // Both repeated logins reach the card, the right PIN and the wrong one, which makes two VERIFY
  // commands.
  EXPECT_EQ(Count(*card, kVerifyAny), 2) << "a repeated login is verified on the card";
  card->ClearLog();
  // An officer login while the user is logged in is refused before any command is sent to the
  // card.
  EXPECT_EQ(module->Login(rw, CKU_SO, kPuk), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  EXPECT_EQ(Count(*card, kVerifyAny), 0);
  ASSERT_EQ(module->f->C_Logout(ro), CKR_OK);
  check({"logged out", CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION});

  // The officer works in read-write sessions only.
  card->ClearLog();
  EXPECT_EQ(module->Login(rw, CKU_SO, kPuk), CKR_SESSION_READ_ONLY_EXISTS);
  EXPECT_EQ(Count(*card, kVerifyAny), 0);
  check({"officer refused", CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION});
  ASSERT_EQ(module->f->C_CloseSession(ro), CKR_OK);
  // Only rw is open now, so the officer login succeeds.
  ASSERT_EQ(module->Login(rw, CKU_SO, kPuk), CKR_OK);
  EXPECT_EQ(module->State(rw), CKS_RW_SO_FUNCTIONS);
  EXPECT_EQ(module->Login(rw, CKU_USER, kUserPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  CK_SESSION_HANDLE h = 0x5555;
  // While the officer is logged in, opening a read-only session is refused, and h keeps its
  // sentinel.
  EXPECT_EQ(module->f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(h, 0x5555u);
  ASSERT_EQ(module->f->C_Logout(rw), CKR_OK);
  const CK_SESSION_HANDLE ro2 = Open(CKF_SERIAL_SESSION);
  ASSERT_EQ(module->Login(rw, CKU_USER, kUserPin), CKR_OK);
  card->ClearLog();
  EXPECT_EQ(module->SetPin(ro2, kUserPin, "24682468"), CKR_SESSION_READ_ONLY) << "a read-only session";
  EXPECT_EQ(module->InitPin(rw, "24682468"), CKR_USER_NOT_LOGGED_IN) << "the user is no officer";
  ASSERT_EQ(module->f->C_Logout(rw), CKR_OK);
  EXPECT_EQ(module->SetPin(rw, kUserPin, "24682468"), CKR_SESSION_READ_ONLY) << "nobody logged in";
  EXPECT_EQ(module->InitPin(rw, "24682468"), CKR_USER_NOT_LOGGED_IN) << "nobody logged in";
  // All four refusals above are decided by the module alone; the empty log shows that no command
  // reached the card.
  EXPECT_TRUE(card->Log().empty());
}

TEST_F(P11Sessions, TheLastCloseAndCloseAllForgetTheLogin) {
  Start(Profile("m440-v2"));
  // Two rounds on the same card: in the first each session is closed on its own, in the second
  // C_CloseAllSessions closes them.
  for (const bool closeAll : {false, true}) {
    SCOPED_TRACE(closeAll ? "C_CloseAllSessions" : "C_CloseSession of each");
    const CK_SESSION_HANDLE a = Open(), b = Open(CKF_SERIAL_SESSION);
    ASSERT_EQ(module->Login(a, CKU_USER, kUserPin), CKR_OK);
    if (closeAll) {
      ASSERT_EQ(module->f->C_CloseAllSessions(slot), CKR_OK);
    } else {
      ASSERT_EQ(module->f->C_CloseSession(a), CKR_OK);
      // Closing one of two sessions keeps the login, so b still shows the user state.
      EXPECT_EQ(module->State(b), CKS_RO_USER_FUNCTIONS) << "another session still open";
      ASSERT_EQ(module->f->C_CloseSession(b), CKR_OK);
    }
    for (const CK_SESSION_HANDLE gone : {a, b}) {
      CK_RV rv = CKR_OK;
      module->State(gone, &rv);
      EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID);
    }
    const CK_SESSION_HANDLE c = Open();
    EXPECT_EQ(module->State(c), CKS_RW_PUBLIC_SESSION);
    // The PIN went with the login: the card coming back brings no VERIFY.
    ASSERT_NO_FATAL_FAILURE(RemoveCard(c));
    card->ClearLog();
    card->Insert();
    ASSERT_TRUE(WaitForToken());
    // The session survives the removal and the reinsertion and is still public.
    EXPECT_EQ(module->State(c), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(Count(*card, kVerifyAny), 0);
    ASSERT_EQ(module->f->C_CloseSession(c), CKR_OK);
  }
  // With no session open, C_CloseAllSessions still returns CKR_OK.
  EXPECT_EQ(module->f->C_CloseAllSessions(slot), CKR_OK) << "no session open";
}

TEST_F(P11Sessions, AnotherCardInTheSlotIsDeviceRemoved) {
  Start(Profile("m440-v2"));
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  // The card is removed while h holds a user login.
  ASSERT_NO_FATAL_FAILURE(RemoveCard(h));

  auto other = Profile("m440-v2");
  other.serial = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  const std::string otherImage = s_bed->Dir() + "/other.img";
  // Uses the same profile as the first card; only the serial differs.
  vexa::vcard::PersonaliseCard(otherImage, other, {false, false});
  card->ClearLog();  // the reader's log, which the second card goes on
  vexa::testbed::VirtualCard second(*s_bed, reader, otherImage);
  ASSERT_TRUE(WaitForToken());
  // Runs twice to show that CKR_DEVICE_REMOVED stays: a second call on h gets the same answer.
  for (int i = 0; i < 2; ++i) {
    CK_RV rv = CKR_OK;
    module->State(h, &rv);
    EXPECT_EQ(rv, CKR_DEVICE_REMOVED);
    EXPECT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_DEVICE_REMOVED);
  }
  EXPECT_EQ(Count(second, kVerifyAny), 0) << "nothing of the first card's login reaches the second";
  // A new session belongs to the card now in the slot, nobody logged in.
  const CK_SESSION_HANDLE fresh = Open();
  EXPECT_EQ(module->State(fresh), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(Count(second, kVerifyAny), 0);
  // A session of the removed card can still be closed.
  EXPECT_EQ(module->f->C_CloseSession(h), CKR_OK);
}

// Threads of one application share the slot's login: while one logs in and
// out, the others see only the states a login or a logout leaves, every call
// succeeds, and the card sees exactly one VERIFY per login.
TEST_F(P11Sessions, ThreadsSeeOneLoginStateAtATime) {
  Start(Profile("m440-v2"));
  const CK_SESSION_HANDLE rw = Open(), ro = Open(CKF_SERIAL_SESSION);
  card->ClearLog();
  constexpr int kLogins = 20;
  std::atomic<bool> done{false};
  std::atomic<int> badStates{0}, failedCalls{0};
  // On each of its 20 rounds this thread logs in, checks the read-only session, and logs out.
  std::thread logins([&] {
    for (int i = 0; i < kLogins; ++i) {
      if (module->Login(rw, CKU_USER, kUserPin) != CKR_OK) ++failedCalls;
      if (module->State(ro) != CKS_RO_USER_FUNCTIONS) ++badStates;
      if (module->f->C_Logout(rw) != CKR_OK) ++failedCalls;
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&] {
      // Runs until the login thread is done. Either the public state or the user state is
      // accepted, since a round may be at any step.
      while (!done) {
        CK_RV rv = CKR_OK;
        const CK_STATE st = module->State(ro, &rv);
        if (rv != CKR_OK) ++failedCalls;
        else if (st != CKS_RO_PUBLIC_SESSION && st != CKS_RO_USER_FUNCTIONS) ++badStates;
        CK_TOKEN_INFO info{};
        if (module->f->C_GetTokenInfo(slot, &info) != CKR_OK) ++failedCalls;
      }
    });
  logins.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(failedCalls.load(), 0);
  EXPECT_EQ(badStates.load(), 0);
  // One VERIFY per login: 20 logins give 20 VERIFY commands.
  EXPECT_EQ(Count(*card, kVerifyAny), kLogins);
  EXPECT_EQ(module->State(ro), CKS_RO_PUBLIC_SESSION);
  // After 20 correct logins, the PIN record read from the image still shows 3 left.
  EXPECT_EQ(p11_card::ReadImagePin(image, 0x10).left, 3);
}

}  // namespace
