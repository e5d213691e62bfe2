// The exception barrier: each failure mapped to the layer's code, the refusal of
// a module that did not start, the per-name start state, the IN/OUT trace lines.
#include "vexa/platform/boundary.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// g_lines collects each line FakeTrace writes as "level:text" so that tests can compare whole
// lines, and g_refused collects the method names the barrier passes to Refused. SetUp empties both
// before each test.
std::vector<std::string> g_lines;
std::vector<std::string> g_refused;

// Formats into a 512-byte buffer, so vsnprintf cuts longer text short. It then prefixes the level:
// level 2 with "OUT -> F - 17\n" is stored as "2:OUT -> F - 17\n".
int FakeTrace(int level, const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  g_lines.push_back(std::to_string(level) + ":" + buf);
  return 0;
}

// Records one entry per refused call, so the tests can expect exactly the method names that were
// turned away.
void Refused(const char* method) noexcept { g_refused.emplace_back(method); }

// Only the two exception codes of kCodes have names. Any other code, such as -9 in the traced
// test, is shown as ERR_X.
const char* Name(int rc) { return rc == -7 ? "ERR_MEMORY" : rc == -8 ? "ERR_OTHER" : "ERR_X"; }

// Traces at level 2, so every expected line starts with "2:". Its module name is the one SetUp
// marks as started.
constexpr vexa::LayerCodes<int> kCodes{.module = "boundarytest",
                                       .notStarted = -6,
                                       .outOfMemory = -7,
                                       .otherException = -8,
                                       .trace = FakeTrace,
                                       .traceLevel = 2,
                                       .name = Name,
                                       .refused = Refused};

// A layer without a trace routine (as the ASN.1 library).
constexpr vexa::LayerCodes<unsigned long> kQuiet{
    .module = "boundaryquiet", .notStarted = 3, .outOfMemory = 4, .otherException = 5};

// Thrown to show that a type not derived from std::exception is still caught; it is reported as
// "unknown exception" with the otherException code.
struct NotAnException {};

class Boundary : public ::testing::Test {
 protected:
  // Each test starts with empty records and a started module, whatever state an earlier test left
  // behind.
  void SetUp() override {
    g_lines.clear();
    g_refused.clear();
    vexa::ModuleMarkState("boundarytest", vexa::ModuleState::kStarted);
  }
};

}  // namespace

// Even the untraced Boundary writes exactly one line per exception. That line carries the
// exception's text ("out of memory" for bad_alloc) and the code's name.
TEST_F(Boundary, EachExceptionBecomesTheLayersCodeAndIsTraced) {
  struct Case {
    const char* what;
    void (*thrower)();
    int expected;
    const char* line;
  };
  const Case cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, -7, "2:M - exception: out of memory - ERR_MEMORY\n"},
      {"length_error", [] { throw std::length_error("too long"); }, -8, "2:M - exception: too long - ERR_OTHER\n"},
      {"not an exception", [] { throw NotAnException(); }, -8,
       "2:M - exception: unknown exception - ERR_OTHER\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_lines.clear();
    // The explicit int return type gives Boundary a result type, because the thrower itself never
    // returns.
    EXPECT_EQ(vexa::Boundary(kCodes, "M", [&]() -> int {
                c.thrower();
                return 0;
              }),
              c.expected);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], c.line);
  }
}

// A Result passes through as its code, Ok() passes through as 0, and a body that returns nothing
// counts as 0.
TEST_F(Boundary, BodyResultsPassThrough) {
  EXPECT_EQ(vexa::Boundary(kCodes, "M", [] { return 0; }), 0);
  EXPECT_EQ(vexa::Boundary(kCodes, "M", [] { return 42; }), 42);
  EXPECT_EQ(vexa::Boundary(kCodes, "M", [] { return vexa::Result<int>(-3); }), -3);
  EXPECT_EQ(vexa::Boundary(kCodes, "M", [] { return vexa::Result<int>::Ok(); }), 0);
  int ran = 0;
  EXPECT_EQ(vexa::Boundary(kCodes, "M", [&] { ++ran; }), 0) << "a body without result is success";
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(g_lines.empty()) << "the untraced barrier writes only exceptions";
}

// A layer with no trace, name or refused routine still maps each exception, and BoundaryTraced
// runs without writing anything.
TEST_F(Boundary, LayerWithoutTraceStillMapsEveryFailure) {
  EXPECT_EQ(vexa::Boundary(kQuiet, "M", []() -> unsigned long { throw std::bad_alloc(); }), 4u);
  EXPECT_EQ(vexa::Boundary(kQuiet, "M", []() -> unsigned long { throw std::runtime_error("x"); }), 5u);
  EXPECT_EQ(vexa::BoundaryTraced(kQuiet, "M", []() -> unsigned long { return 9; }), 9u);
}

// Each of the three states refuses with notStarted without running the body. The state is set back
// to kStarted at the end, and an admitted call then succeeds.
TEST_F(Boundary, ModuleThatIsNotStartedRefusesWithoutRunningTheBody) {
  const vexa::ModuleState refused[] = {vexa::ModuleState::kNotStarted, vexa::ModuleState::kFailed,
                                       vexa::ModuleState::kStopped};
  for (auto state : refused) {
    SCOPED_TRACE(static_cast<int>(state));
    g_refused.clear();
    vexa::ModuleMarkState("boundarytest", state);
    bool ran = false;
    EXPECT_EQ(vexa::BoundaryTraced(kCodes, "CThing::Do", [&] {
                ran = true;
                return 0;
              }),
              -6);
    EXPECT_FALSE(ran);
    EXPECT_EQ(g_refused, std::vector<std::string>{"CThing::Do"});
  }
  vexa::ModuleMarkState("boundarytest", vexa::ModuleState::kStarted);
  EXPECT_EQ(vexa::Boundary(kCodes, "M", [] { return 0; }), 0);
}

// codes is a copy, so changing its module and requireStart leaves kCodes untouched. A name that
// never registered is admitted until requireStart is set.
TEST_F(Boundary, ALayerThatRequiresItsStartRefusesAModuleThatNeverRegistered) {
  vexa::LayerCodes<int> codes = kCodes;
  codes.module = "boundary-strict-never-started";
  EXPECT_EQ(vexa::Boundary(codes, "M", [] { return 0; }), 0) << "admitted by default";
  codes.requireStart = true;
  EXPECT_EQ(vexa::Boundary(codes, "M", [] { return 0; }), -6);
  EXPECT_EQ(g_refused, std::vector<std::string>{"M"});
  vexa::ModuleMarkState("boundary-strict-never-started", vexa::ModuleState::kStarted);
  EXPECT_EQ(vexa::Boundary(codes, "M", [] { return 0; }), 0);
}

// A start hook that returns nonzero leaves that name kFailed and writes one line to stderr, while
// the other name stays started.
TEST_F(Boundary, StartStateIsKeptPerModuleName) {
  // A name whose hooks never ran (dropped from a static test program) is admitted.
  EXPECT_FALSE(vexa::ModuleRegistered("boundary-never-started"));
  EXPECT_TRUE(vexa::ModuleAdmits("boundary-never-started"));
  EXPECT_FALSE(vexa::ModuleStarted("boundary-never-started"));

  vexa::ModuleRunStartStandalone("boundary-a", [] { return 0; });
  testing::internal::CaptureStderr();
  vexa::ModuleRunStartStandalone("boundary-b", [] { return 1; });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "boundary-b: not started: the start hook failed\n");
  EXPECT_TRUE(vexa::ModuleStarted("boundary-a"));
  EXPECT_TRUE(vexa::ModuleAdmits("boundary-a"));
  EXPECT_EQ(vexa::GetModuleState("boundary-b"), vexa::ModuleState::kFailed);
  EXPECT_FALSE(vexa::ModuleAdmits("boundary-b")) << "one module's failure is its own";

  // Names are compared by content, not by address.
  const std::string copy = "boundary-a";
  EXPECT_TRUE(vexa::ModuleStarted(copy.c_str()));

  // Static so that the captureless lambdas can count without capturing. It stays 1 after two stops
  // because the second stop does not run its hook again.
  static int stops = 0;
  vexa::ModuleRunStopStandalone("boundary-a", [] { ++stops; });
  vexa::ModuleRunStopStandalone("boundary-a", [] { ++stops; });
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(vexa::ModuleAdmits("boundary-a"));
}

// After ModuleResetForTest a name stays registered but refuses until it starts again. The final
// reset keeps this state from carrying into later tests.
TEST_F(Boundary, RecordStartAlsoSetsItsNamedEntry) {
  vexa::ModuleRunStart("boundary-rec", [] { return 0; });
  EXPECT_TRUE(vexa::ModuleStarted("boundary-rec"));
  vexa::ModuleResetForTest();
  EXPECT_TRUE(vexa::ModuleRegistered("boundary-rec"));
  EXPECT_FALSE(vexa::ModuleAdmits("boundary-rec")) << "a reset module refuses until it starts again";
  vexa::ModuleRunStart("boundary-rec", [] { return 0; });
  EXPECT_TRUE(vexa::ModuleAdmits("boundary-rec"));
  vexa::ModuleRunStop("boundary-rec", nullptr);
  EXPECT_EQ(vexa::GetModuleState("boundary-rec"), vexa::ModuleState::kStopped);
  vexa::ModuleResetForTest();
}

// The first line is always IN and the last is always OUT. A thrown exception adds its own line in
// between, which makes three lines.
TEST_F(Boundary, TracedVariantWritesInAndOutLines) {
  struct Case {
    const char* what;
    int rc;
    bool throws;
    const char* out;
  };
  const Case cases[] = {
      {"success", 0, false, "2:OUT -> CSlots::Load\n"},
      {"failure code", -9, false, "2:OUT -> CSlots::Load - ERR_X\n"},
      {"exception", 0, true, "2:OUT -> CSlots::Load - ERR_OTHER\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_lines.clear();
    vexa::BoundaryTraced(kCodes, "CSlots::Load", [&]() -> int {
      if (c.throws) throw std::runtime_error("boom");
      return c.rc;
    });
    ASSERT_GE(g_lines.size(), 2u);
    EXPECT_EQ(g_lines.front(), "2:IN  -> CSlots::Load\n");
    EXPECT_EQ(g_lines.back(), c.out);
    EXPECT_EQ(g_lines.size(), c.throws ? 3u : 2u);
  }
}

// When name is null, the OUT line shows the plain number instead of a name.
TEST_F(Boundary, TracedVariantWithoutNameFunctionWritesTheNumber) {
  vexa::LayerCodes<int> codes = kCodes;
  codes.name = nullptr;
  vexa::BoundaryTraced(codes, "F", [] { return 17; });
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[1], "2:OUT -> F - 17\n");
}

// The static_asserts prove that Result converts neither to nor from bool or long, so callers have
// to use ok() and code(), which also work in constexpr.
TEST(Result, OnlyExplicitQuestions) {
  static_assert(!std::is_convertible_v<vexa::Result<long>, bool>);
  static_assert(!std::is_constructible_v<bool, vexa::Result<long>>);
  static_assert(!std::is_convertible_v<vexa::Result<long>, long>);
  static_assert(!std::is_convertible_v<long, vexa::Result<long>>);
  constexpr vexa::Result<long> ok = vexa::Result<long>::Ok();
  constexpr vexa::Result<long> bad(130);
  static_assert(ok.ok() && !bad.ok() && bad.code() == 130);
  EXPECT_EQ(bad, vexa::Result<long>(130));
}
