// Captures of the simulated sensor ended from other threads: a cancel, a
// closed session, the last close of the library, a finger put on the sensor
// while the capture waits; a second capture in a session where one runs.
#include <atomic>
#include <future>
#include <thread>

#include "biosim_test.h"

namespace vexa::biosim::test {
namespace {

// Counts the capture's frames; tells the test once the first one was reported,
// so that the other thread acts while the capture runs.
struct Running {
  std::atomic<int> frames{0};
  std::promise<void> started;
  static int Callback(void* ctx, const pbb_progress*) {
    auto* self = static_cast<Running*>(ctx);
    if (self->frames.fetch_add(1) == 0) self->started.set_value();
    return 0;
  }
};

constexpr auto kBound = std::chrono::seconds(10);  // a test never waits longer for a thread

// Cancel from another thread ends a capture that waits for a finger within one
// frame, every time; the frame time is long, so only a wake-up can end it so
// soon.
TEST_F(BiosimTest, CancelEndsCaptureWithinAFrame) {
  ctl.Set("finger = none\nframe_ms = 2000\n");
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    Running run;
    auto started = run.started.get_future();
    auto capture = std::async(std::launch::async, [&] {
      pbb_handle image = 0;
      return lib.pb_capture(session, PBB_CAPTURE_FINGER_PRESENT, -1, &Running::Callback, &run, &image);
    });
    ASSERT_EQ(started.wait_for(kBound), std::future_status::ready);
    const auto start = Clock::now();
    ASSERT_EQ(lib.pb_cancel_session(session), PBB_OK);
    ASSERT_EQ(capture.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(capture.get(), PBB_E_CANCELLED);
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_EQ(run.frames.load(), 1);
  }
}

// The same for each kind of capture, with frames of the default length, while
// the test cancels at once after the first frame.
TEST_F(BiosimTest, CancelEndsEveryKindOfCapture) {
  Enrolment e = Enrol();
  ctl.Set("finger = none\n");
  pbb_handle pre = 0;
  ASSERT_EQ(lib.pb_preverify_split_template(session, e.prop.data(), e.prop.size(), &pre), PBB_OK);
  const std::function<long(Running&)> captures[] = {
      [&](Running& r) {
        pbb_handle rec = 0;
        return lib.pb_capture_verify(session, pre, -1, &Running::Callback, &r, &rec);
      },
      [&](Running& r) {
        pbb_handle a = 0, b = 0, c = 0;
        long q = 0;
        return lib.pb_enrol_capture(session, PBB_PURPOSE_LEVEL3, -1, &Running::Callback, &r, &a, &b, &q, &c);
      },
      [&](Running& r) {
        return lib.pb_capture(session, PBB_CAPTURE_FINGER_PRESENT, 60000, &Running::Callback, &r, nullptr);
      },
  };
  for (int round = 0; round < 10; ++round) {
    for (const auto& call : captures) {
      Running run;
      auto started = run.started.get_future();
      auto capture = std::async(std::launch::async, [&] { return call(run); });
      ASSERT_EQ(started.wait_for(kBound), std::future_status::ready);
      const auto start = Clock::now();
      ASSERT_EQ(lib.pb_cancel_session(session), PBB_OK);
      ASSERT_EQ(capture.wait_for(kBound), std::future_status::ready);
      EXPECT_EQ(capture.get(), PBB_E_CANCELLED);
      EXPECT_LT(ElapsedMs(start), 1000);
    }
  }
}

// Cancels racing with captures that start and end: never a hang, every
// capture ends cancelled or with its time-out.
TEST_F(BiosimTest, CancelStormNeverHangs) {
  ctl.Set("finger = none\nframe_ms = 1\n");
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    while (!stop.load()) {
      lib.pb_cancel_session(session);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 200; ++i) {
    long rc = lib.pb_capture(session, PBB_CAPTURE_FINGER_PRESENT, 20, nullptr, nullptr, nullptr);
    EXPECT_TRUE(rc == PBB_E_CANCELLED || rc == PBB_E_TIMEOUT) << rc;
  }
  stop = true;
  canceller.join();
}

TEST_F(BiosimTest, SecondCaptureWhileOneRuns) {
  ctl.Set("finger = none\nframe_ms = 10\n");
  Running run;
  auto started = run.started.get_future();
  auto capture = std::async(std::launch::async, [&] {
    return lib.pb_capture(session, PBB_CAPTURE_FINGER_PRESENT, -1, &Running::Callback, &run, nullptr);
  });
  ASSERT_EQ(started.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(lib.pb_capture(session, PBB_CAPTURE_FINGER_PRESENT, 10, nullptr, nullptr, nullptr), PBB_E_STATE);
  // Another session captures meanwhile.
  pbb_handle other = 0;
  ASSERT_EQ(lib.pb_session_from_scardhandle(2, 200, &other), PBB_OK);
  EXPECT_EQ(lib.pb_capture(other, PBB_CAPTURE_FINGER_LIFTED, 1000, nullptr, nullptr, nullptr), PBB_OK);
  ASSERT_EQ(lib.pb_cancel_session(session), PBB_OK);
  ASSERT_EQ(capture.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(capture.get(), PBB_E_CANCELLED);
  EXPECT_EQ(lib.pb_close_session(other), PBB_OK);
}

// A finger put on the sensor while the capture waits is seen at the next frame.
TEST_F(BiosimTest, FingerPutOnWhileCaptureWaits) {
  ctl.Set("finger = none\nframe_ms = 10\n");
  Running run;
  auto started = run.started.get_future();
  auto capture = std::async(std::launch::async, [&] {
    pbb_handle a = 0, b = 0;
    long q = 0;
    return lib.pb_enrol_capture(session, PBB_PURPOSE_LEVEL3, 10000, &Running::Callback, &run, &a, &b, &q, nullptr);
  });
  ASSERT_EQ(started.wait_for(kBound), std::future_status::ready);
  ctl.Set("finger = 3\nperson = alice\nframe_ms = 10\n");
  ASSERT_EQ(capture.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(capture.get(), PBB_OK);
}

// Closing the session, or the library's last close, ends a capture in it.
TEST_F(BiosimTest, ClosingEndsCapture) {
  ctl.Set("finger = none\nframe_ms = 2000\n");
  for (bool wholeLibrary : {false, true}) {
    SCOPED_TRACE(wholeLibrary);
    Running run;
    auto started = run.started.get_future();
    auto capture = std::async(std::launch::async, [&] {
      pbb_handle image = 0;
      return lib.pb_capture(session, PBB_CAPTURE_FINGER_PRESENT, -1, &Running::Callback, &run, &image);
    });
    ASSERT_EQ(started.wait_for(kBound), std::future_status::ready);
    const auto start = Clock::now();
    if (wholeLibrary) {
      ASSERT_EQ(lib.pb_close(), PBB_OK);
    } else {
      ASSERT_EQ(lib.pb_close_session(session), PBB_OK);
    }
    ASSERT_EQ(capture.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(capture.get(), PBB_E_CANCELLED);
    EXPECT_LT(ElapsedMs(start), 1000);
    if (wholeLibrary) {
      ASSERT_EQ(lib.pb_open(), PBB_OK);
    }
    ASSERT_EQ(lib.pb_session_from_scardhandle(0x1234, 200, &session), PBB_OK);
  }
}

// The sensor library's wizard without a time-out ends when the sensor is
// closed from another thread.
TEST_F(BiosimTest, SensorCloseEndsEnrollWizard) {
  ctl.Set("finger = none\nframe_ms = 2000\n");
  ASSERT_EQ(lib.pbInitialize(), PB_OK);
  std::promise<void> entering;
  auto wizard = std::async(std::launch::async, [&] {
    unsigned char tmpl[64];
    unsigned long len = 0;
    entering.set_value();
    return lib.pbEnrollWiz(-1, tmpl, sizeof tmpl, &len);
  });
  ASSERT_EQ(entering.get_future().wait_for(kBound), std::future_status::ready);
  // With no finger the wizard goes on waiting.
  EXPECT_EQ(wizard.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  const auto start = Clock::now();
  ASSERT_EQ(lib.pbClose(), PB_OK);
  ASSERT_EQ(wizard.wait_for(kBound), std::future_status::ready);
  // Cancelled in its frame wait; on a slow machine the thread may only reach
  // the sensor after the close, which it finds closed.
  const long rc = wizard.get();
  EXPECT_TRUE(rc == PB_E_CANCELLED || rc == PB_E_NOT_INIT) << rc;
  EXPECT_LT(ElapsedMs(start), 1000);
}

}  // namespace
}  // namespace vexa::biosim::test
