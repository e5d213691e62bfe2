// Managers sharing the process-wide supplier list, added suppliers, and the
// character-buffer form's capacity.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "errmsg_test.h"

namespace {

using vexa::errmsg::test::FixedSupplier;
using vexa::errmsg::test::Message;
using vexa::errmsg::test::ScopedLanguage;

constexpr unsigned long kPinIncorrect = 0xC00000A0UL;
constexpr unsigned long kResponse16 = 0xC0006110UL;
constexpr unsigned long kCustom = 0xE0001234UL;

// ---- Lifetimes ------------------------------------------------------------------

struct Order {
  const char* name;
  bool firstDiesFirst;
};

std::ostream& operator<<(std::ostream& os, const Order& o) { return os << o.name; }

class ErrmsgTwoManagers : public ::testing::TestWithParam<Order> {};

// Each manager answers while alive, whichever dies first; an added supplier
// belongs to the shared list and is released with the last manager only.
TEST_P(ErrmsgTwoManagers, EachAnswersUntilItDies) {
  ScopedLanguage language("C");
  ASSERT_EQ(FixedSupplier::live.load(), 0);
  auto first = std::make_unique<CErrorMngr>();
  auto second = std::make_unique<CErrorMngr>();
  ASSERT_TRUE(first->AddErrorSupplier(new FixedSupplier(kCustom, "custom text")));
  EXPECT_EQ(Message(*second, kCustom), "custom text");  // one list for both

  std::unique_ptr<CErrorMngr>& dying = GetParam().firstDiesFirst ? first : second;
  std::unique_ptr<CErrorMngr>& staying = GetParam().firstDiesFirst ? second : first;
  dying.reset();
  EXPECT_EQ(Message(*staying, kPinIncorrect), "PIN is incorrect.");
  EXPECT_EQ(Message(*staying, kResponse16), "16 bytes of response data can be received using GET RESPONSE.");
  EXPECT_EQ(Message(*staying, kCustom), "custom text");
  EXPECT_EQ(FixedSupplier::live.load(), 1);

  staying.reset();
  EXPECT_EQ(FixedSupplier::live.load(), 0);  // released with the last manager

  // A new manager starts from the built-in suppliers alone.
  CErrorMngr again;
  EXPECT_EQ(Message(again, kPinIncorrect), "PIN is incorrect.");
  EXPECT_EQ(Message(again, kCustom), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Orders, ErrmsgTwoManagers,
                         ::testing::Values(Order{"FirstDiesFirst", true}, Order{"SecondDiesFirst", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ErrmsgManagerSequence, ManyManagersOneAfterAnother) {
  ScopedLanguage language("C");
  for (int i = 0; i < 50; ++i) {
    CErrorMngr mngr;
    ASSERT_EQ(Message(mngr, kPinIncorrect), "PIN is incorrect.") << i;
  }
}

// ---- Added suppliers ------------------------------------------------------------

TEST(ErrmsgAddedSupplier, AskedAfterTheBuiltInsInOrder) {
  ScopedLanguage language("C");
  CErrorMngr mngr;
  // A supplier for a built-in code does not win over the built-in one.
  ASSERT_TRUE(mngr.AddErrorSupplier(new FixedSupplier(kPinIncorrect, "shadow")));
  ASSERT_TRUE(mngr.AddErrorSupplier(new FixedSupplier(kCustom, "first added")));
  ASSERT_TRUE(mngr.AddErrorSupplier(new FixedSupplier(kCustom, "second added")));
  EXPECT_EQ(Message(mngr, kPinIncorrect), "PIN is incorrect.");
  EXPECT_EQ(Message(mngr, kCustom), "first added");
  EXPECT_EQ(Message(mngr, kCustom + 1), std::nullopt);
  EXPECT_EQ(FixedSupplier::live.load(), 3);
}

TEST(ErrmsgAddedSupplier, NullIsRefused) {
  CErrorMngr mngr;
  EXPECT_FALSE(mngr.AddErrorSupplier(nullptr));
}

// A supplier that throws is stopped at the boundary: FALSE, text untouched.
class ThrowingSupplier : public CErrorSupplier {
 public:
  BOOL GetErrorMessage(unsigned long code, CString*) override {
    if (code == kCustom) throw std::runtime_error("supplier failure");
    return FALSE;
  }
};

TEST(ErrmsgAddedSupplier, ExceptionBecomesFalse) {
  CErrorMngr mngr;
  ASSERT_TRUE(mngr.AddErrorSupplier(new ThrowingSupplier));
  EXPECT_EQ(Message(mngr, kCustom), std::nullopt);
  char buffer[8] = "keep";
  EXPECT_FALSE(mngr.GetErrorMessage(kCustom, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(Message(mngr, kPinIncorrect).has_value(), true);
}

// ---- Character buffer capacity ----------------------------------------------------

struct CapacityCase {
  const char* name;
  const char* language;
  unsigned long code;
  std::size_t capacity;
  const char* expected;  // the terminated text the buffer must hold
};

std::ostream& operator<<(std::ostream& os, const CapacityCase& c) { return os << c.name; }

class ErrmsgBufferCapacity : public ::testing::TestWithParam<CapacityCase> {};

// The buffer is exactly `capacity` bytes on the heap (the sanitizers see any
// write past it); a guard after it in a second buffer checks the same without
// them.
TEST_P(ErrmsgBufferCapacity, TerminatedAndCutAtACharacter) {
  const CapacityCase& c = GetParam();
  ScopedLanguage language(c.language);
  CErrorMngr mngr;
  std::vector<char> exact(c.capacity, '#');
  ASSERT_TRUE(mngr.GetErrorMessage(c.code, exact.data(), exact.size()));
  EXPECT_EQ(std::string(exact.data()), c.expected);

  std::vector<char> guarded(c.capacity + 8, '#');
  ASSERT_TRUE(mngr.GetErrorMessage(c.code, guarded.data(), c.capacity));
  EXPECT_EQ(std::string(guarded.data()), c.expected);
  for (std::size_t i = std::strlen(c.expected) + 1; i < guarded.size(); ++i)
    EXPECT_EQ(guarded[i], '#') << "byte " << i << " written";
}

// "PIN is incorrect." is 17 bytes; "Il PIN non è corretto." has the two bytes of
// "è" at 11 and 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrmsgBufferCapacity,
    ::testing::Values(CapacityCase{"ExactFit", "C", kPinIncorrect, 18, "PIN is incorrect."},
                      CapacityCase{"Roomy", "C", kPinIncorrect, 64, "PIN is incorrect."},
                      CapacityCase{"OneShort", "C", kPinIncorrect, 17, "PIN is incorrect"},
                      CapacityCase{"TerminatorOnly", "C", kPinIncorrect, 1, ""},
                      CapacityCase{"CutInsideCharacter", "it_IT.UTF-8", kPinIncorrect, 13, "Il PIN non "},
                      CapacityCase{"CutBeforeCharacter", "it_IT.UTF-8", kPinIncorrect, 12, "Il PIN non "},
                      CapacityCase{"CutAfterCharacter", "it_IT.UTF-8", kPinIncorrect, 14, "Il PIN non è"},
                      CapacityCase{"ItalianExactFit", "it_IT.UTF-8", kPinIncorrect, 24, "Il PIN non è corretto."},
                      CapacityCase{"ItalianOneShort", "it_IT.UTF-8", kPinIncorrect, 23, "Il PIN non è corretto"},
                      // "È necessaria una chiave.": a two-byte character first.
                      CapacityCase{"FirstCharacterCut", "it_IT.UTF-8", 0xC0000066UL, 2, ""},
                      CapacityCase{"FirstCharacterWhole", "it_IT.UTF-8", 0xC0000066UL, 3, "È"},
                      CapacityCase{"Computed61xx", "C", kResponse16, 3, "16"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrmsgBufferCapacity, NoRoomAnswersFalse) {
  CErrorMngr mngr;
  char buffer[4] = "abc";
  EXPECT_FALSE(mngr.GetErrorMessage(kPinIncorrect, buffer, 0));
  EXPECT_STREQ(buffer, "abc");
  EXPECT_FALSE(mngr.GetErrorMessage(kPinIncorrect, nullptr, 16));
  EXPECT_FALSE(mngr.GetErrorMessage(kPinIncorrect, static_cast<char*>(nullptr)));
  EXPECT_FALSE(mngr.GetErrorMessage(kPinIncorrect, static_cast<CString*>(nullptr)));
}

// The two-argument form writes within VEXA_ERROR_MESSAGE_MAX: a text longer
// than that (from an added supplier) is cut to fit.
TEST(ErrmsgBufferCapacity, FixedCapacityForm) {
  CErrorMngr mngr;
  const std::string longText(3 * VEXA_ERROR_MESSAGE_MAX, 'a');
  ASSERT_TRUE(mngr.AddErrorSupplier(new FixedSupplier(kCustom, longText)));
  std::vector<char> buffer(VEXA_ERROR_MESSAGE_MAX, '#');
  ASSERT_TRUE(mngr.GetErrorMessage(kCustom, buffer.data()));
  EXPECT_EQ(std::string(buffer.data()), longText.substr(0, VEXA_ERROR_MESSAGE_MAX - 1));
}

}  // namespace
