// A forked child process and the module: the child sees the module
// uninitialised until it calls C_Initialize, which starts afresh (its own
// slot table, PC/SC context and card monitoring) while the parent goes on
// with what it had, even when another thread of the parent was inside the
// module at the fork.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame_env.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

using p11_frame::Env;
using p11_frame::Field;
using p11_frame::Loaded;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;

namespace {

const std::vector<uint8_t> kAid = {0xA0, 0x00, 0x00, 0x07, 0x56, 0x45, 0x58, 0x41, 0x01};

// Exit codes of the child: 0 all well, else the step that failed.
enum ChildStep : int {
  kOk = 0,
  kNotRefused = 10,
  kInitialize = 11,
  kNoSlot = 12,
  kTokenInfo = 13,
  kSerial = 14,
  kFinalize = 15,
};

// The child's work: refused before C_Initialize, then the same token as the
// parent sees, then a clean C_Finalize. Returns its ChildStep.
int ChildWork(CK_FUNCTION_LIST* f, const std::string& serial) {
  CK_ULONG n = 0;
  if (f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED) return kNotRefused;
  if (f->C_Initialize(nullptr) != CKR_OK) return kInitialize;
  CK_SLOT_ID id = 0;
  n = 1;
  if (f->C_GetSlotList(CK_TRUE, &id, &n) != CKR_OK || n != 1) return kNoSlot;
  CK_TOKEN_INFO t{};
  if (f->C_GetTokenInfo(id, &t) != CKR_OK) return kTokenInfo;
  if (Field(t.serialNumber) != serial) return kSerial;
  if (f->C_Finalize(nullptr) != CKR_OK) return kFinalize;
  return kOk;
}

// Waits for the child with a bound; a child still running then is killed and
// reported as hung (-1).
int Reap(pid_t pid, int ms = 20000) {
  int status = 0;
  const bool ended = p11_frame::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, ms);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class P11Fork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<PcscTestbed>(1); }
  static void TearDownTestSuite() { s_bed.reset(); }
  void SetUp() override {
    auto p = vexa::vcard::BuiltinProfile("m440-v2");
    p.aid = kAid;
    image = s_bed->Dir() + "/fork.img";
    vexa::vcard::PersonaliseCard(image, p, {false, false});
    card = std::make_unique<VirtualCard>(*s_bed, s_bed->ReaderNames()[0], image);
  }
  void TearDown() override { card.reset(); }

  // The parent's slot with the card, and its token's serial number.
  static CK_SLOT_ID TokenSlot(CK_FUNCTION_LIST* f, std::string& serial) {
    CK_SLOT_ID id = 0;
    CK_ULONG n = 1;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, &id, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    CK_TOKEN_INFO t{};
    EXPECT_EQ(f->C_GetTokenInfo(id, &t), CKR_OK);
    serial = Field(t.serialNumber);
    return id;
  }

  static inline std::unique_ptr<PcscTestbed> s_bed;
  std::string image;
  std::unique_ptr<VirtualCard> card;
};

TEST_F(P11Fork, ChildStartsAfreshAndParentGoesOn) {
  Env env;
  Loaded m;
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  std::string serial;
  const CK_SLOT_ID id = TokenSlot(m.f, serial);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(ChildWork(m.f, serial));
  EXPECT_EQ(Reap(pid), kOk) << "see ChildStep";

  // The parent's module, PC/SC context and card monitoring are untouched: it
  // still reads the token and sees the card go and come back.
  CK_TOKEN_INFO t{};
  EXPECT_EQ(m.f->C_GetTokenInfo(id, &t), CKR_OK);
  EXPECT_EQ(Field(t.serialNumber), serial);
  card->Remove();
  CK_SLOT_INFO info{};
  EXPECT_TRUE(p11_frame::WaitFor([&] {
    return m.f->C_GetSlotInfo(id, &info) == CKR_OK && !(info.flags & CKF_TOKEN_PRESENT);
  }));
  card->Insert();
  EXPECT_TRUE(p11_frame::WaitFor([&] { return m.f->C_GetTokenInfo(id, &t) == CKR_OK; }));
}

// Children forked while another thread of the parent is inside the module
// (holding its lock, the engine's locks, a card transaction) still initialise
// and finish: nothing they inherited locked stays in their way.
TEST_F(P11Fork, ForkWhileAnotherThreadIsInsideTheModule) {
  Env env;
  Loaded m;
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  std::string serial;
  const CK_SLOT_ID id = TokenSlot(m.f, serial);
  std::atomic<bool> stop{false};
  std::atomic<int> parentFailures{0};
  std::thread busy([&] {
    while (!stop) {
      CK_TOKEN_INFO t{};
      CK_SLOT_INFO s{};
      CK_ULONG n = 0;
      if (m.f->C_GetTokenInfo(id, &t) != CKR_OK || m.f->C_GetSlotInfo(id, &s) != CKR_OK ||
          m.f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK)
        ++parentFailures;
    }
  });
  std::vector<int> results;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(ChildWork(m.f, serial));
    results.push_back(Reap(pid));
  }
  stop = true;
  busy.join();
  EXPECT_EQ(results, std::vector<int>(8, kOk)) << "-1: a child hung; else see ChildStep";
  EXPECT_EQ(parentFailures.load(), 0);
}

}  // namespace
