// The suite every engine card test builds on: one private pcscd with one
// virtual reader for all the suite's cases (started before the first, stopped
// by its pid after the last), a fresh engine environment for each case, and
// the reader's name; and the built-in card profiles made for the engine.
// Header only: card tests alone have the test bed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "card_engine.h"
#include "test_slot_env.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

namespace card_engine {

template <class Base = ::testing::Test>
class CardSuite : public Base {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<vexa::testbed::PcscTestbed>(1); }
  static void TearDownTestSuite() { s_bed.reset(); }
  void SetUp() override {
    env = std::make_unique<slot_test::EngineEnv>();
    reader = s_bed->ReaderNames()[0];
  }
  void TearDown() override { env.reset(); }

  static inline std::unique_ptr<vexa::testbed::PcscTestbed> s_bed;
  std::unique_ptr<slot_test::EngineEnv> env;
  std::string reader;
};

// The built-in card profile name made for the engine's application (the
// objects a test creates go to the engine's configured application).
inline vexa::vcard::CardProfile EngineProfile(const std::string& name) {
  auto profile = vexa::vcard::BuiltinProfile(name);
  profile.aid = kEngineAid;
  return profile;
}

}  // namespace card_engine
