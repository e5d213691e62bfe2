// The handle table: numbers are checked on every use (kind, generation), never
// 0..3, and the table holds up under many threads adding, using and removing.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "handles.h"

namespace {

using vexa::capi::HandleKind;
using vexa::capi::HandleObject;
using vexa::capi::HandleTable;

// Exercises the handle table directly: each Add hands out a number that finds its object only
// under the kind it was added with, and only until removed. shared_ptr references already taken
// keep the object alive after removal. Numbers near or derived from real handles are refused, and
// a reused slot gets a new number. Eight threads add, look up and remove at once without seeing
// each other's objects. Thing counts its own destruction through an optional shared counter.
struct Thing : HandleObject {
  explicit Thing(int v, std::atomic<int>* gone = nullptr) : value(v), destroyed(gone) {}
  ~Thing() override {
    if (destroyed != nullptr) ++*destroyed;
  }
  int value;
  std::atomic<int>* destroyed;
};

TEST(HandleTable, AHandleFindsItsObjectOnlyAsItsKindAndUntilRemoved) {
  HandleTable table;
  const auto h = table.Add(HandleKind::kKey, std::make_shared<Thing>(7));
  ASSERT_NE(h, 0u);
  EXPECT_GT(h, 3u) << "never a card key pseudo-handle";
  auto t = table.Get<Thing>(h, HandleKind::kKey);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->value, 7);
  EXPECT_FALSE(table.Find(h, HandleKind::kHash)) << "another kind";
  EXPECT_FALSE(table.Find(h, HandleKind::kProv));
  EXPECT_FALSE(table.Remove(h, HandleKind::kHash)) << "removal checks the kind too";
  EXPECT_TRUE(table.Remove(h, HandleKind::kKey));
  EXPECT_FALSE(table.Find(h, HandleKind::kKey));
  EXPECT_FALSE(table.Remove(h, HandleKind::kKey)) << "removed twice";
  EXPECT_EQ(t->value, 7) << "a reference taken before removal keeps the object";
}

TEST(HandleTable, NumbersThatWereNeverHandlesAreRefused) {
  HandleTable table;
  const auto h = table.Add(HandleKind::kProv, std::make_shared<Thing>(1));
  // Neighbours, a flipped high bit, the low 32 bits alone, all ones and a stack address must all
  // fail; the reuse test shows the low 32 bits name the slot, so the higher bits are what tell old
  // and new numbers apart.
  for (std::uintptr_t bogus : {std::uintptr_t{0}, std::uintptr_t{1}, std::uintptr_t{2}, std::uintptr_t{3},
                               h + 1, h - 1, h ^ (std::uintptr_t{1} << 40), ~std::uintptr_t{0},
                               h & 0xFFFFFFFFu, reinterpret_cast<std::uintptr_t>(&table)})
    EXPECT_FALSE(table.Find(bogus, HandleKind::kProv)) << std::hex << bogus;
  EXPECT_TRUE(table.Find(h, HandleKind::kProv));
}

TEST(HandleTable, AReusedSlotGetsANewNumberAndTheOldOneStaysDead) {
  HandleTable table;
  const auto first = table.Add(HandleKind::kHash, std::make_shared<Thing>(1));
  ASSERT_TRUE(table.Remove(first, HandleKind::kHash));
  const auto second = table.Add(HandleKind::kHash, std::make_shared<Thing>(2));
  EXPECT_NE(first, second);
  EXPECT_EQ((first & 0xFFFFFFFFu), (second & 0xFFFFFFFFu)) << "the slot is reused";
  EXPECT_FALSE(table.Find(first, HandleKind::kHash));
  EXPECT_EQ(table.Get<Thing>(second, HandleKind::kHash)->value, 2);
  EXPECT_EQ(table.Size(), 1u);
}

TEST(HandleTable, ObjectsGoWithTheirLastReference) {
  HandleTable table;
  std::atomic<int> destroyed{0};
  const auto h = table.Add(HandleKind::kKey, std::make_shared<Thing>(1, &destroyed));
  {
    auto held = table.Get<Thing>(h, HandleKind::kKey);
    // Remove drops only the table's reference; the object lives on in held until the block closes,
    // and only then does the counter reach 1.
    table.Remove(h, HandleKind::kKey);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(HandleTable, ThreadsAddUseAndRemoveWithoutMixingHandles) {
  HandleTable table;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> wrong{0};
  std::atomic<int> destroyed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::uintptr_t> mine;
      for (int i = 0; i < kRounds; ++i) {
        const int value = t * kRounds + i;
        const auto h = table.Add(HandleKind::kKey, std::make_shared<Thing>(value, &destroyed));
        mine.push_back(h);
        auto got = table.Get<Thing>(h, HandleKind::kKey);
        if (!got || got->value != value) ++wrong;
        // Every third round (0, 3, …, 1998, so 667 times) the thread removes its oldest handle,
        // and the final loop removes the rest, so each of its 2000 objects is removed once and
        // 16000 destructions in all show no reference was kept.
        if (i % 3 == 0) {
          if (!table.Remove(mine.front(), HandleKind::kKey)) ++wrong;
          if (table.Find(mine.front(), HandleKind::kKey)) ++wrong;
          mine.erase(mine.begin());
        }
      }
      for (auto h : mine)
        if (!table.Remove(h, HandleKind::kKey)) ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(destroyed, kThreads * kRounds);
}

TEST(HandleTable, TheProcessHasOneTable) { EXPECT_EQ(&vexa::capi::Handles(), &vexa::capi::Handles()); }

}  // namespace
