// Managers created, used and destroyed on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "errmsg_test.h"

namespace {

using vexa::errmsg::test::FixedSupplier;
using vexa::errmsg::test::Message;

constexpr unsigned long kPinIncorrect = 0xC00000A0UL;
constexpr unsigned long kResponse16 = 0xC0006110UL;

// Two threads each hold a manager; they destroy theirs in either order while the
// other keeps asking.
struct Order {
  const char* name;
  bool firstDiesFirst;
};

std::ostream& operator<<(std::ostream& os, const Order& o) { return os << o.name; }

class ErrmsgTwoThreads : public ::testing::TestWithParam<Order> {};

TEST_P(ErrmsgTwoThreads, ManagersDieIndependently) {
  ASSERT_EQ(FixedSupplier::live.load(), 0);
  std::latch bothCreated(2);
  std::latch firstGone(1);
  std::atomic<int> failures{0};
  auto run = [&](bool diesFirst) {
    {
      CErrorMngr mngr;
      if (!mngr.AddErrorSupplier(new FixedSupplier(0xE0000100UL, "added"))) ++failures;
      bothCreated.arrive_and_wait();
      if (diesFirst) {
        for (int i = 0; i < 100; ++i)
          if (Message(mngr, kPinIncorrect) != std::optional<std::string>("PIN is incorrect.")) ++failures;
      } else {
        firstGone.wait();
        // The other manager is gone: this one still answers everything.
        for (int i = 0; i < 100; ++i) {
          if (Message(mngr, kPinIncorrect) != std::optional<std::string>("PIN is incorrect.")) ++failures;
          if (Message(mngr, 0xE0000100UL) != std::optional<std::string>("added")) ++failures;
        }
        if (FixedSupplier::live.load() != 2) ++failures;
      }
    }
    if (diesFirst) firstGone.count_down();
  };
  const bool firstDiesFirst = GetParam().firstDiesFirst;
  std::thread a(run, firstDiesFirst);
  std::thread b(run, !firstDiesFirst);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(FixedSupplier::live.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, ErrmsgTwoThreads,
                         ::testing::Values(Order{"FirstDiesFirst", true}, Order{"SecondDiesFirst", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Many threads churn managers (the list built and released again and again)
// while one long-lived manager keeps answering.
TEST(ErrmsgThreads, ChurnBesideALongLivedManager) {
  CErrorMngr keeper;
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      char buffer[64];
      if (!keeper.GetErrorMessage(kResponse16, buffer, sizeof buffer) ||
          std::string(buffer) != "16 bytes of response data can be received using GET RESPONSE.")
        ++failures;
    }
  });
  std::vector<std::thread> churners;
  for (int t = 0; t < 4; ++t)
    churners.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        CErrorMngr mngr;
        if (Message(mngr, kPinIncorrect) != std::optional<std::string>("PIN is incorrect.")) ++failures;
        if (Message(mngr, 0x80100069UL) != std::optional<std::string>("Card was removed.")) ++failures;
      }
    });
  for (auto& t : churners) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
}

// Without a long-lived manager the list is built and released by whichever
// thread comes and goes.
TEST(ErrmsgThreads, ChurnAlone) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        CErrorMngr mngr;
        if (i % 10 == t && !mngr.AddErrorSupplier(new FixedSupplier(0xE0000200UL, "churn"))) ++failures;
        if (Message(mngr, kPinIncorrect) != std::optional<std::string>("PIN is incorrect.")) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(FixedSupplier::live.load(), 0);
}

}  // namespace
