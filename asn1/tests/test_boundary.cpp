// The library's exception barrier, and copies that run out of memory: the copy
// (or the assigned object) is then not complete, as after a failed parse, never
// an empty or stale value that passes for the source.
#include <gtest/gtest.h>

#include "alloc_failure.h"
#include "hex.h"
#include "vexa/platform/module.h"

namespace {

const Octets kSha1Alg = Hex("30 09 06 05 2B 0E 03 02 1A 05 00");
const Octets kDigestInfo = Hex("30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14"
                               "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 01 02 03 04");
const Octets kLong(64, 0x5A);  // longer than any small-buffer optimisation

}  // namespace

// Checks that the library was marked started before any test runs.
TEST(Asn1Boundary, TheLibraryStartedThroughItsHooks) {
  EXPECT_TRUE(vexa::ModuleStarted("vexaasn1"));
}

// Allocations fail only while oom is in scope. The same call must then succeed after the scope
// ends, which shows the failure left no lasting state.
TEST(Asn1Boundary, RunningOutOfMemoryInsideAFunctionGivesTheMemoryCode) {
  CAsn1Obj obj;
  DWORD rc = 0;
  {
    vexa::test::FailAllocations oom;
    rc = obj.SetValue(kLong.data(), Len(kLong));
  }
  EXPECT_EQ(rc, ASN1_ERR_MEMORY);
  EXPECT_FALSE(obj.IsComplete());
  EXPECT_EQ(obj.SetValue(kLong.data(), Len(kLong)), 0u) << "usable again once memory is back";
}

TEST(Asn1Boundary, AStoppedLibraryRefusesAtOnce) {
  CAsn1Obj obj;
  // The state is restored before the expectations run, so a failing check cannot leave the library
  // stopped for later tests.
  vexa::ModuleMarkState("vexaasn1", vexa::ModuleState::kStopped);
  const DWORD rc = obj.SetValue(kLong.data(), Len(kLong));
  vexa::ModuleMarkState("vexaasn1", vexa::ModuleState::kStarted);
  EXPECT_EQ(rc, ASN1_ERR_MEMORY);
  EXPECT_EQ(obj.GetValue(), nullptr);
}

// g_failAllocations is cleared before the expectations run, since gtest itself allocates when it
// reports.
TEST(Asn1Copy, FailedCopyConstructionIsNotComplete) {
  const COctetString src(kLong.data(), Len(kLong));
  ASSERT_TRUE(src.IsComplete());
  {
    vexa::test::FailAllocations oom;
    const CAsn1Obj copy(src);
    const COctetString typed(src);
    vexa::test::g_failAllocations = false;
    EXPECT_FALSE(copy.IsComplete());
    EXPECT_EQ(copy.GetLength(), 0u);
    EXPECT_FALSE(typed.IsComplete());
  }
  // Encode returns an empty result when either of its two calls fails, which is how a copy that is
  // not complete shows here.
  CAlgorithmIdentifier alg;
  ASSERT_EQ(alg.CreateByEncodedData(kSha1Alg.data(), Len(kSha1Alg)), 0u);
  {
    vexa::test::FailAllocations oom;
    const CAlgorithmIdentifier copy(alg);
    vexa::test::g_failAllocations = false;
    EXPECT_FALSE(copy.IsComplete());
    EXPECT_TRUE(Encode(copy).empty()) << "a failed copy does not encode";
  }
}

// Each target starts complete with different content, so a stale old value would be caught by the
// GetValue check.
TEST(Asn1Copy, FailedAssignmentLeavesTheTargetNotComplete) {
  // Each case: a complete target, a complete source of the same type, assigned
  // while memory runs out.
  struct Case {
    const char* what;
    bool (*assignFails)();  // true when the target ends not complete and empty
  };
  const Case cases[] = {
      {"CAsn1Obj",
       [] {
         CAsn1Obj target(kSha1Alg.data(), Len(kSha1Alg));
         const CAsn1Obj src(kLong.data(), Len(kLong));
         {
           vexa::test::FailAllocations oom;
           target = src;
         }
         return !target.IsComplete() && target.GetValue() == nullptr;
       }},
      {"COctetString",
       [] {
         COctetString target(kSha1Alg.data(), Len(kSha1Alg));
         const COctetString src(kLong.data(), Len(kLong));
         {
           vexa::test::FailAllocations oom;
           target = src;
         }
         return !target.IsComplete() && target.GetValue() == nullptr;
       }},
      {"CAlgorithmIdentifier",
       [] {
         CAlgorithmIdentifier target, src;
         if (target.CreateByEncodedData(kSha1Alg.data(), Len(kSha1Alg)) != 0) return false;
         if (src.CreateByEncodedData(kSha1Alg.data(), Len(kSha1Alg)) != 0) return false;
         {
           vexa::test::FailAllocations oom;
           target = src;
         }
         return !target.IsComplete() && target.GetValue() == nullptr;
       }},
      {"CDigestInfo",
       [] {
         CDigestInfo target, src;
         if (target.CreateByEncodedData(kDigestInfo.data(), Len(kDigestInfo)) != 0) return false;
         if (src.CreateByEncodedData(kDigestInfo.data(), Len(kDigestInfo)) != 0) return false;
         {
           vexa::test::FailAllocations oom;
           target = src;
         }
         return !target.IsComplete() && target.GetValue() == nullptr;
       }},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to any failure reported inside the loop.
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.assignFails());
  }
  // With memory, the same assignment works.
  COctetString target(kSha1Alg.data(), Len(kSha1Alg));
  // The control case assigns with memory available and expects the source value to arrive whole.
  target = COctetString(kLong.data(), Len(kLong));
  EXPECT_TRUE(target.IsComplete());
  EXPECT_EQ(ValueOf(target), kLong);
}
