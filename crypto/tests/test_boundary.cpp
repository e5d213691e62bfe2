// The library's exception barrier: an exception inside an exported method comes
// out as the library's code, and a library whose stop has begun refuses.
#include <gtest/gtest.h>

#include "alloc_failure.h"
#include "vexa/crypto/md.h"
#include "vexa/crypto/result.h"
#include "vexa/platform/module.h"

TEST(CryptoBoundary, TheLibraryStartedThroughItsHooks) {
  EXPECT_TRUE(vexa::ModuleStarted("vexacrypt"));
}

TEST(CryptoBoundary, RunningOutOfMemoryInsideAMethodGivesTheMemoryCode) {
  CMD md(CMD::tSHA1);
  char path[] = "/proc/self/status";  // longer than a short string: the copy allocates
  long rc = 0;
  {
    vexa::test::FailAllocations oom;
    rc = md.Init(path);
  }
  EXPECT_EQ(rc, RSA_ERR_MEMORY);
  EXPECT_GT(vexa::test::g_failedAllocations.load(), 0u);
  EXPECT_EQ(md.Init(path), RSA_OK) << "the object is still usable";
}

TEST(CryptoBoundary, AStoppedLibraryRefusesAtOnce) {
  CMD md(CMD::tSHA1);
  char path[] = "/proc/self/status";
  vexa::ModuleMarkState("vexacrypt", vexa::ModuleState::kStopped);
  const long rc = md.Init(path);
  vexa::ModuleMarkState("vexacrypt", vexa::ModuleState::kStarted);
  EXPECT_EQ(rc, RSA_ERR_NOT_AVAILABLE);
  EXPECT_EQ(md.Init(path), RSA_OK);
}
