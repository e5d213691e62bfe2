// Shared pieces of the simulated sensor's tests: a fixture with the library
// loaded, a control file and the BioMatch library open, and short helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "biosim_lib.h"
#include "vexa/biosim/match_rule.h"

namespace vexa::biosim::test {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

inline long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

class BiosimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl.Set("finger = 3\nperson = alice\nframe_ms = 5\n");
    ASSERT_EQ(lib.pb_open(), PBB_OK);
    ASSERT_EQ(lib.pb_session_from_scardhandle(0x1234, 200, &session), PBB_OK);
    ASSERT_NE(session, 0u);
  }
  void TearDown() override {
    lib.pb_close_session(session);
    lib.pb_close();
  }

  Bytes ToBytes(pbb_handle h) {
    unsigned long len = 0;
    EXPECT_EQ(lib.pb_bir_to_bytes(h, nullptr, 0, &len), PBB_OK);
    Bytes b(len);
    EXPECT_EQ(lib.pb_bir_to_bytes(h, b.data(), b.size(), &len), PBB_OK);
    return b;
  }

  struct Enrolment {
    pbb_handle first = 0, second = 0, capture = 0;
    long quality = -1;
    Bytes prop, ref;
    Bytes RefBody() const { return ref.size() > 6 ? Bytes(ref.begin() + 6, ref.end()) : Bytes{}; }
  };

  // Enrols what the control file shows (it must be a good finger).
  Enrolment Enrol(unsigned long purpose = PBB_PURPOSE_LEVEL3) {
    Enrolment e;
    EXPECT_EQ(lib.pb_enrol_capture(session, purpose, 2000, nullptr, nullptr, &e.first, &e.second, &e.quality,
                                   &e.capture),
              PBB_OK);
    e.prop = ToBytes(e.first);
    e.ref = ToBytes(e.second);
    return e;
  }

  // A verification record of what the control file shows, for the proprietary data.
  Bytes Record(const Bytes& prop) {
    pbb_handle pre = 0, rec = 0;
    EXPECT_EQ(lib.pb_preverify_split_template(session, prop.data(), prop.size(), &pre), PBB_OK);
    EXPECT_EQ(lib.pb_capture_verify(session, pre, 2000, nullptr, nullptr, &rec), PBB_OK);
    Bytes b = ToBytes(rec);
    lib.pb_free(rec);
    lib.pb_free(pre);
    return b;
  }

  static long RuleScore(const Bytes& refBody, const Bytes& record) {
    long score = -1;
    EXPECT_EQ(vexa_biosim_score(refBody.data(), refBody.size(), record.data(), record.size(), &score),
              VEXA_BIOSIM_OK);
    return score;
  }

  ControlFile ctl;  // first: VEXA_BIOSIM_CONTROL is set before the library runs
  SimLib lib;
  pbb_handle session = 0;
};

}  // namespace vexa::biosim::test
