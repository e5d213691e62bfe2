// The process-wide supplier list seen from inside: the built-in suppliers are
// built once and shared, every supplier is released with the last manager, and
// running out of memory answers FALSE without breaking the list.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "alloc_failure.h"
#include "errmsg_test.h"
#include "state.h"
#include "vexa/platform/stringtable.h"

namespace {

using vexa::errmsg::CurrentSupplierListState;
using vexa::errmsg::test::FixedSupplier;
using vexa::errmsg::test::Message;
using vexa::errmsg::test::ScopedLanguage;

// Chosen because the built-in suppliers answer it with "PIN is incorrect.", so a successful lookup
// needs the built-ins and shows whether they exist.
constexpr unsigned long kPinIncorrect = 0xC00000A0UL;

// Begins with no live manager, so every earlier test must have destroyed its managers; the counts
// are then read as managers come and go scope by scope.
TEST(ErrmsgSupplierList, BuiltInsOncePerProcessAndCounted) {
  ASSERT_EQ(CurrentSupplierListState().managers, 0U);
  {
    CErrorMngr a;
    EXPECT_EQ(CurrentSupplierListState().builtIns, 3U);
    {
      CErrorMngr b;
      CErrorMngr c;
      const auto state = CurrentSupplierListState();
      EXPECT_EQ(state.managers, 3U);
      EXPECT_EQ(state.builtIns, 3U);  // not three more per manager
      // Added through b but stored in the shared list, so it outlives b and c and is still counted
      // while a lives.
      ASSERT_TRUE(b.AddErrorSupplier(new FixedSupplier(0xE0000001UL, "x")));
    }
    const auto state = CurrentSupplierListState();
    EXPECT_EQ(state.managers, 1U);
    EXPECT_EQ(state.builtIns, 3U);
    EXPECT_EQ(state.added, 1U);
    EXPECT_EQ(FixedSupplier::live.load(), 1);
  }
  // With a, the last manager, gone, the built-ins and the added supplier are all released and
  // every count is back to zero.
  const auto state = CurrentSupplierListState();
  EXPECT_EQ(state.managers, 0U);
  EXPECT_EQ(state.builtIns, 0U);
  EXPECT_EQ(state.added, 0U);
  EXPECT_EQ(FixedSupplier::live.load(), 0);
}

TEST(ErrmsgSupplierList, CaptionsRegisteredWithTheTexts) {
  CErrorMngr mngr;
  ASSERT_TRUE(Message(mngr, kPinIncorrect).has_value());  // the texts are registered on first use
  // Ids 1 and 2 of the vexaerr module are the Error and Attention captions, read straight from the
  // platform's string tables and not through the manager.
  EXPECT_EQ(vexa::LoadString("vexaerr", 1, vexa::Language::English), "Error");
  EXPECT_EQ(vexa::LoadString("vexaerr", 2, vexa::Language::English), "Attention");
  EXPECT_EQ(vexa::LoadString("vexaerr", 1, vexa::Language::Italian), "Errore");
  EXPECT_EQ(vexa::LoadString("vexaerr", 2, vexa::Language::Italian), "Attenzione");
}

TEST(ErrmsgOutOfMemory, ConstructorSurvivesAndLookupBuildsLater) {
  ScopedLanguage language("C");
  std::unique_ptr<CErrorMngr> mngr;
  {
    // The storage is allocated before allocations start failing, so only the constructor's own
    // allocations fail; unique_ptr later destroys the object and frees this block with delete.
    auto* storage = static_cast<CErrorMngr*>(::operator new(sizeof(CErrorMngr)));
    vexa::test::FailAllocations oom;
    mngr.reset(new (storage) CErrorMngr());  // must not throw
  }
  // The manager is counted even though no built-in could be made; the first lookup after memory
  // returns builds all three.
  EXPECT_EQ(CurrentSupplierListState().managers, 1U);
  EXPECT_EQ(CurrentSupplierListState().builtIns, 0U);
  EXPECT_EQ(Message(*mngr, kPinIncorrect), "PIN is incorrect.");
  EXPECT_EQ(CurrentSupplierListState().builtIns, 3U);
}

TEST(ErrmsgOutOfMemory, LookupAnswersFalseAndTouchesNothing) {
  ScopedLanguage language("C");
  CErrorMngr mngr;
  CString text = "untouched";
  char buffer[32] = "untouched";
  BOOL asString = TRUE;
  BOOL asBuffer = TRUE;
  BOOL added = TRUE;
  const int liveBefore = FixedSupplier::live.load();
  // Made before allocations fail; the manager deletes the refused supplier, which brings live back
  // to liveBefore.
  auto* supplier = new FixedSupplier(0xE0000002UL, "y");
  {
    vexa::test::FailAllocations oom;
    asString = mngr.GetErrorMessage(kPinIncorrect, &text);
    asBuffer = mngr.GetErrorMessage(kPinIncorrect, buffer, sizeof buffer);
    added = mngr.AddErrorSupplier(supplier);  // refused: deleted, not leaked
  }
  EXPECT_FALSE(asString);
  EXPECT_FALSE(asBuffer);
  EXPECT_FALSE(added);
  EXPECT_EQ(text, "untouched");
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(FixedSupplier::live.load(), liveBefore);
  // And the list still works afterwards.
  EXPECT_EQ(Message(mngr, kPinIncorrect), "PIN is incorrect.");
}

}  // namespace
