// Cancellation and time-outs of the fingerprint devices from other threads,
// against the simulated sensor: a cancel reaches a capture that waits for a
// finger (and never waits for it), a cancel before the capture is kept, the
// time-out ends its own capture only and is gone when the capture returns, a
// second capture while one runs is refused.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_bed.h"
#include "vexa/bio/bio_errors.h"
#include "vexa/bio/biomatch_library.h"
#include "vexa/bio/biometric.h"
#include "vexa/bio/biometric_info.h"
#include "vexa/bio/enroll_hook.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::bio::test::kCardHandle;
using vexa::bio::test::RecordingNotify;
using vexa::bio::test::SimBed;

// How long a cancelled or timed-out capture may take to return.
constexpr auto kPrompt = 2s;

// A device of either kind with an enrolled finger 3, and its template.
class DeviceBed : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    bed.Finger(3);
    if (GetParam() == 1) {
      auto bioMatch = std::make_unique<BiometricPreciseBioMatch11>(1, "test");
      bioMatch->SetScardHandle(kCardHandle);
      ASSERT_EQ(bioMatch->getState(), 0);
      device = std::move(bioMatch);
    } else {
      device = std::make_unique<BiometricPrecise>(0, "test");
    }
    ConfigurationData* config = nullptr;
    ASSERT_EQ(device->getConfigurationData(3, &config), 0);
    delete config;
    RecordingNotify notify;
    BiometricInfo* i = nullptr;
    ReferenceData* r = nullptr;
    ASSERT_EQ(device->enrolment(1, 5000, &notify, &i, &r), 0);
    info.reset(i);
    delete r;
    bed.NoFinger();
  }

  // Starts a verification capture on another thread.
  std::future<long> StartCapture(long timeout, Notify* notify) {
    return std::async(std::launch::async, [this, timeout, notify] {
      VerificationData* data = nullptr;
      const long rc = device->getVerificationData(info.get(), timeout, notify, &data);
      delete data;
      return rc;
    });
  }

  long CaptureNow(long timeout) {
    VerificationData* data = nullptr;
    const long rc = device->getVerificationData(info.get(), timeout, nullptr, &data);
    delete data;
    return rc;
  }

  SimBed bed;
  std::unique_ptr<Biometric> device;
  std::unique_ptr<BiometricInfo> info;
};

// When a test ends early (a failed assertion), the capture it started is
// cancelled until it returns, so that the test fails instead of waiting
// forever for a finger.
class CaptureEnd {
 public:
  CaptureEnd(Biometric& device, std::future<long>& capture) : m_device(device), m_capture(capture) {}
  CaptureEnd(const CaptureEnd&) = delete;
  CaptureEnd& operator=(const CaptureEnd&) = delete;
  ~CaptureEnd() {
    for (int i = 0; i < 100 && m_capture.valid() && m_capture.wait_for(50ms) != std::future_status::ready; ++i)
      m_device.cancel();
  }

 private:
  Biometric& m_device;
  std::future<long>& m_capture;
};

INSTANTIATE_TEST_SUITE_P(BothDevices, DeviceBed, ::testing::Values(0, 1),
                         [](const auto& p) { return p.param == 0 ? std::string("Precise") : std::string("BioMatch"); });

TEST_P(DeviceBed, CancelFromAnotherThreadEndsACaptureWithoutFinger) {
  for (int loop = 0; loop < 50; ++loop) {
    RecordingNotify notify;
    std::future<long> capture = StartCapture(-1, &notify);
    CaptureEnd end(*device, capture);
    // Every other loop waits until the capture is inside the library waiting
    // for a finger; the others cancel at once, wherever the capture is.
    if (loop % 2 == 0) {
      ASSERT_TRUE(notify.WaitFor(GetParam() == 1 ? "put" : "start", kPrompt)) << loop;
      ASSERT_EQ(capture.wait_for(50ms), std::future_status::timeout) << "a capture without finger ended";
    }
    const auto cancelled = Clock::now();
    EXPECT_EQ(device->cancel(), 0);
    ASSERT_EQ(capture.wait_for(kPrompt), std::future_status::ready) << "loop " << loop << ": no return after cancel";
    EXPECT_EQ(capture.get(), BIO_ERR_USER_BREAK) << loop;
    EXPECT_LT(Clock::now() - cancelled, kPrompt);
    EXPECT_EQ(device->isCancelled(), 0) << "the cancel is forgotten when the capture ends";
  }
  // The device works on.
  bed.Finger(3);
  EXPECT_EQ(CaptureNow(5000), 0);
}

TEST_P(DeviceBed, CancelBeforeTheCaptureIsKept) {
  EXPECT_EQ(device->cancel(), 0);
  EXPECT_EQ(device->isCancelled(), 1);
  std::future<long> capture = StartCapture(-1, nullptr);
  CaptureEnd end(*device, capture);
  ASSERT_EQ(capture.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(capture.get(), BIO_ERR_USER_BREAK);
  // Used up by that capture: the next one is not affected.
  bed.Finger(3);
  EXPECT_EQ(CaptureNow(5000), 0);
}

TEST_P(DeviceBed, SecondCaptureWhileOneRunsIsBusy) {
  RecordingNotify notify;
  std::future<long> capture = StartCapture(-1, &notify);
  CaptureEnd end(*device, capture);
  ASSERT_TRUE(notify.WaitFor("start", kPrompt));
  EXPECT_EQ(CaptureNow(5000), BIO_ERR_BUSY);
  BiometricInfo* i = nullptr;
  ReferenceData* r = nullptr;
  RecordingNotify other;
  EXPECT_EQ(device->enrolment(1, 5000, &other, &i, &r), BIO_ERR_BUSY);
  EXPECT_EQ(i, nullptr);
  EXPECT_TRUE(other.Events().empty());
  // The refused captures did not end the running one.
  EXPECT_EQ(capture.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(device->cancel(), 0);
  ASSERT_EQ(capture.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(capture.get(), BIO_ERR_USER_BREAK);
}

TEST_P(DeviceBed, TimeOutEndsTheCapturePromptly) {
  for (int loop = 0; loop < 5; ++loop) {
    const auto start = Clock::now();
    EXPECT_EQ(CaptureNow(300), BIO_ERR_TIMEOUT) << loop;
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 300ms + kPrompt);
  }
  EXPECT_STREQ(getErrorText(BIO_ERR_TIMEOUT), "Timeout occured");
}

TEST_P(DeviceBed, TimeOutNeverReachesTheNextCapture) {
  // A quick capture with a time-out: its time-out must be gone with it.
  bed.Finger(3);
  ASSERT_EQ(CaptureNow(600), 0);
  bed.NoFinger();
  std::future<long> next = StartCapture(-1, nullptr);
  CaptureEnd end(*device, next);
  // Longer than the first capture's time-out: nothing may end this one.
  EXPECT_EQ(next.wait_for(1200ms), std::future_status::timeout);
  EXPECT_EQ(device->cancel(), 0);
  ASSERT_EQ(next.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(next.get(), BIO_ERR_USER_BREAK);
}

TEST_P(DeviceBed, DeviceDeletedRightAfterATimedCapture) {
  // The time-out thread never outlives its capture, so deleting the device at
  // once is safe (the sanitizers see any late access).
  bed.Finger(3);
  for (int loop = 0; loop < 5; ++loop) ASSERT_EQ(CaptureNow(500), 0);
  device.reset();
  std::this_thread::yield();
}

TEST_P(DeviceBed, CancelStormFromManyThreads) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> cancellers;
  for (int t = 0; t < 3; ++t)
    cancellers.emplace_back([&] {
      while (!stop.load()) {
        device->cancel();
        std::this_thread::yield();
      }
    });
  for (int loop = 0; loop < 20; ++loop) {
    std::future<long> capture = StartCapture(-1, nullptr);
    CaptureEnd end(*device, capture);
    ASSERT_EQ(capture.wait_for(kPrompt), std::future_status::ready) << loop;
    // One capture at a time here: only the cancel can end it.
    EXPECT_EQ(capture.get(), BIO_ERR_USER_BREAK) << loop;
  }
  stop = true;
  for (auto& t : cancellers) t.join();
}

// Starts an enrolment with Notify on another thread (a fresh finger is
// needed, so none lies on the sensor: it waits).
std::future<long> StartEnrolment(Biometric& device, long timeout, Notify* notify) {
  return std::async(std::launch::async, [&device, timeout, notify] {
    BiometricInfo* i = nullptr;
    ReferenceData* r = nullptr;
    const long rc = device.enrolment(2, timeout, notify, &i, &r);
    delete i;
    delete r;
    return rc;
  });
}

TEST_P(DeviceBed, CancelEndsAnEnrolmentWaitingForAFinger) {
  for (int loop = 0; loop < 5; ++loop) {
    RecordingNotify notify;
    std::future<long> enrolment = StartEnrolment(*device, -1, &notify);
    CaptureEnd end(*device, enrolment);
    ASSERT_TRUE(notify.WaitFor("start", kPrompt)) << loop;
    ASSERT_EQ(enrolment.wait_for(50ms), std::future_status::timeout) << "an enrolment without finger ended";
    const auto cancelled = Clock::now();
    EXPECT_EQ(device->cancel(), 0);
    ASSERT_EQ(enrolment.wait_for(kPrompt), std::future_status::ready) << loop;
    EXPECT_EQ(enrolment.get(), BIO_ERR_USER_BREAK) << loop;
    EXPECT_LT(Clock::now() - cancelled, kPrompt);
  }
  // An enrolment with a time-out ends with it.
  RecordingNotify notify;
  const auto start = Clock::now();
  std::future<long> enrolment = StartEnrolment(*device, 400, &notify);
  CaptureEnd end(*device, enrolment);
  ASSERT_EQ(enrolment.wait_for(400ms + kPrompt), std::future_status::ready);
  EXPECT_EQ(enrolment.get(), BIO_ERR_TIMEOUT);
  EXPECT_GE(Clock::now() - start, 350ms);
}

TEST_P(DeviceBed, LateCancelIsForgotten) {
  // A cancel that comes long after the last capture ended (a user pressing
  // cancel too late) does not end the next capture, which comes later still.
  EXPECT_EQ(device->cancel(), 0);
  std::this_thread::sleep_for(1200ms);  // the time that makes the cancel late
  bed.Finger(3);
  EXPECT_EQ(CaptureNow(5000), 0);
  EXPECT_EQ(device->isCancelled(), 0);
}

// A Notify that throws from one of its calls.
class ThrowingNotify : public RecordingNotify {
 public:
  explicit ThrowingNotify(std::string where) : m_where(std::move(where)) {}
  void startCapture() override { Throw("start"); }
  void putFinger() override { Throw("put"); }
  void releaseFinger() override { Throw("release"); }
  int thrown = 0;

 private:
  void Throw(const std::string& what) {
    if (what == m_where) {
      ++thrown;
      throw std::runtime_error("notify failed");
    }
  }
  std::string m_where;
};

TEST_P(DeviceBed, NotifyThatThrowsLeavesTheDeviceUsable) {
  bed.Finger(3);
  for (const char* where : {"start", "put", "release"}) {
    ThrowingNotify notify(where);
    VerificationData* data = nullptr;
    const long rc = device->getVerificationData(info.get(), 5000, &notify, &data);
    delete data;
    if (notify.thrown > 0)
      EXPECT_EQ(rc, BIO_ERR_UNKNOWN) << where;
    else
      EXPECT_EQ(rc, 0) << where;  // the Precise device does not call putFinger
    if (GetParam() == 1) {
      auto* bioMatch = static_cast<BiometricPreciseBioMatch11*>(device.get());
      ThrowingNotify again(where);
      PbHandleBir bir;
      const long handle = bioMatch->getVerificationHandle(info.get(), 5000, &again, &bir);
      EXPECT_EQ(handle, again.thrown > 0 ? long{BIO_ERR_UNKNOWN} : 0L) << where;
    }
    // Neither the device nor a session is left taken: capturing goes on.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CaptureNow(5000), 0) << where << " " << i;
    EXPECT_EQ(device->isCancelled(), 0);
  }
}

// A device whose time-out can be fired by hand, as the time-out thread does
// when it comes just after a capture succeeded (before the capture stopped it).
template <class Device>
class LateTimeOut : public Device {
 public:
  using Device::Device;
  void Fire() { this->timeOut(); }
};

// Fires the device's time-out as each capture of an enrolment is reported.
class FiringNotify : public RecordingNotify {
 public:
  explicit FiringNotify(std::function<void()> fire) : m_fire(std::move(fire)) {}
  void progress(long count, long max) override {
    RecordingNotify::progress(count, max);
    m_fire();
  }

 private:
  std::function<void()> m_fire;
};

template <class Device>
void LateTimeOutStaysWithItsCapture(Device& device) {
  ConfigurationData* config = nullptr;
  ASSERT_EQ(device.getConfigurationData(3, &config), 0);
  delete config;
  FiringNotify notify([&device] { device.Fire(); });
  BiometricInfo* i = nullptr;
  ReferenceData* r = nullptr;
  // The mark left by the first capture's time-out does not end the second.
  ASSERT_EQ(device.enrolment(3, 5000, &notify, &i, &r), 0);
  std::unique_ptr<BiometricInfo> info(i);
  delete r;
  const auto events = notify.Events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("progress", 0) == 0; }),
            3);
  // Nor is it taken for a cancel of the next capture.
  device.Fire();
  VerificationData* data = nullptr;
  EXPECT_EQ(device.getVerificationData(info.get(), 5000, nullptr, &data), 0);
  delete data;
}

TEST(DeviceTimeOut, LateTimeOutMarkNeverEndsTheNextCapture) {
  SimBed bed;
  bed.Finger(3);
  {
    SCOPED_TRACE("Precise");
    LateTimeOut<BiometricPrecise> precise(0, "test");
    LateTimeOutStaysWithItsCapture(precise);
  }
  {
    SCOPED_TRACE("BioMatch");
    LateTimeOut<BiometricPreciseBioMatch11> bioMatch(1, "test");
    bioMatch.SetScardHandle(kCardHandle);
    ASSERT_EQ(bioMatch.getState(), 0);
    LateTimeOutStaysWithItsCapture(bioMatch);
  }
}

TEST(PreciseThreads, WizardEnrolmentWithoutNotifyIsCancellable) {
  SimBed bed;
  BiometricPrecise device(0, "test");
  auto enrol = [&device](long timeout) {
    return std::async(std::launch::async, [&device, timeout] {
      BiometricInfo* i = nullptr;
      ReferenceData* r = nullptr;
      const long rc = device.enrolment(1, timeout, nullptr, &i, &r);
      delete i;
      delete r;
      return rc;
    });
  };
  // Should the cancel not reach the wizard, a finger ends it so that the test
  // fails instead of waiting for ever.
  struct FingerAtEnd {
    SimBed& bed;
    std::future<long>& f;
    ~FingerAtEnd() {
      if (f.valid() && f.wait_for(0ms) != std::future_status::ready) bed.Finger(3);
    }
  };
  for (const long timeout : {-1L, 60000L}) {
    std::future<long> enrolment = enrol(timeout);
    FingerAtEnd end{bed, enrolment};
    ASSERT_EQ(enrolment.wait_for(300ms), std::future_status::timeout) << "a wizard without finger ended";
    const auto cancelled = Clock::now();
    EXPECT_EQ(device.cancel(), 0);
    ASSERT_EQ(enrolment.wait_for(kPrompt), std::future_status::ready) << timeout;
    EXPECT_EQ(enrolment.get(), BIO_ERR_USER_BREAK) << timeout;
    EXPECT_LT(Clock::now() - cancelled, kPrompt);
  }
  // Its time-out, shorter than a slice and longer than several.
  for (const long timeout : {200L, 1300L}) {
    const auto start = Clock::now();
    std::future<long> enrolment = enrol(timeout);
    FingerAtEnd end{bed, enrolment};
    ASSERT_EQ(enrolment.wait_for(std::chrono::milliseconds(timeout) + kPrompt), std::future_status::ready);
    EXPECT_EQ(enrolment.get(), BIO_ERR_TIMEOUT) << timeout;
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(timeout - 50));
  }
  // And it still enrols.
  bed.Finger(3);
  std::future<long> enrolment = enrol(-1);
  FingerAtEnd end{bed, enrolment};
  ASSERT_EQ(enrolment.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(enrolment.get(), 0);
}

TEST(BioMatchThreads, TwoDevicesCancelIndependently) {
  SimBed bed;
  bed.Finger(3);
  BiometricPreciseBioMatch11 a(1, "a"), b(1, "b");
  a.SetScardHandle(kCardHandle);
  b.SetScardHandle(kCardHandle);
  ConfigurationData* config = nullptr;
  ASSERT_EQ(a.getConfigurationData(3, &config), 0);
  delete config;
  RecordingNotify enrolNotify;
  BiometricInfo* i = nullptr;
  ReferenceData* r = nullptr;
  ASSERT_EQ(a.enrolment(1, 5000, &enrolNotify, &i, &r), 0);
  std::unique_ptr<BiometricInfo> info(i);
  delete r;
  bed.NoFinger();
  RecordingNotify notify;
  auto capture = std::async(std::launch::async, [&] {
    VerificationData* data = nullptr;
    const long rc = a.getVerificationData(info.get(), -1, &notify, &data);
    delete data;
    return rc;
  });
  ASSERT_TRUE(notify.WaitFor("put", kPrompt));
  // Cancelling the other device does not end this capture (its cancel is
  // kept for its own next capture).
  EXPECT_EQ(b.cancel(), 0);
  EXPECT_EQ(capture.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(a.cancel(), 0);
  ASSERT_EQ(capture.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(capture.get(), BIO_ERR_USER_BREAK);
}

TEST(BioMatchThreads, CaptureWaitingForTheLibraryKeepsItsTimeOutAndCancel) {
  SimBed bed;
  bed.Finger(3);
  BiometricPreciseBioMatch11 a(1, "a"), b(1, "b");
  a.SetScardHandle(kCardHandle);
  b.SetScardHandle(kCardHandle);
  ConfigurationData* config = nullptr;
  ASSERT_EQ(a.getConfigurationData(3, &config), 0);
  delete config;
  RecordingNotify enrolNotify;
  BiometricInfo* i = nullptr;
  ReferenceData* r = nullptr;
  ASSERT_EQ(a.enrolment(1, 5000, &enrolNotify, &i, &r), 0);
  std::unique_ptr<BiometricInfo> info(i);
  delete r;
  bed.NoFinger();
  auto capture = [&info](BiometricPreciseBioMatch11& device, long timeout, Notify* notify) {
    return std::async(std::launch::async, [&device, &info, timeout, notify] {
      VerificationData* data = nullptr;
      const long rc = device.getVerificationData(info.get(), timeout, notify, &data);
      delete data;
      return rc;
    });
  };
  // a waits for a finger, with no time-out, inside the library.
  RecordingNotify notifyA;
  std::future<long> captureA = capture(a, -1, &notifyA);
  CaptureEnd endA(a, captureA);
  ASSERT_TRUE(notifyA.WaitFor("put", kPrompt));

  // b's time-out ends b while it waits for the library.
  {
    const auto start = Clock::now();
    std::future<long> captureB = capture(b, 500, nullptr);
    CaptureEnd endB(b, captureB);
    ASSERT_EQ(captureB.wait_for(1500ms), std::future_status::ready) << "b's time-out did not reach it";
    EXPECT_EQ(captureB.get(), BIO_ERR_TIMEOUT);
    EXPECT_GE(Clock::now() - start, 450ms);
  }
  // b's cancel ends b while it waits for the library.
  {
    RecordingNotify notifyB;
    std::future<long> captureB = capture(b, -1, &notifyB);
    CaptureEnd endB(b, captureB);
    ASSERT_TRUE(notifyB.WaitFor("start", kPrompt));
    ASSERT_EQ(captureB.wait_for(200ms), std::future_status::timeout);
    const auto cancelled = Clock::now();
    EXPECT_EQ(b.cancel(), 0);
    ASSERT_EQ(captureB.wait_for(kPrompt), std::future_status::ready) << "b's cancel did not reach it";
    EXPECT_EQ(captureB.get(), BIO_ERR_USER_BREAK);
    EXPECT_LT(Clock::now() - cancelled, 1s);
  }
  // Nothing of that reached a.
  EXPECT_EQ(captureA.wait_for(100ms), std::future_status::timeout);
  // b's other operations are refused while it is busy, not kept waiting: its
  // getBestTemplates is a device operation like the others.
  {
    std::future<long> captureB = capture(b, -1, nullptr);
    CaptureEnd endB(b, captureB);
    ASSERT_EQ(captureB.wait_for(200ms), std::future_status::timeout);
    ConfigurationData* c = nullptr;
    ASSERT_EQ(b.getConfigurationData(3, &c), 0);
    delete c;
    auto best = std::async(std::launch::async, [&b] {
      PbHandleBir first, second;
      RecordingNotify n;
      return b.getBestTemplates(1, 1, 1000, &n, &first, &second);
    });
    CaptureEnd endBest(b, best);
    ASSERT_EQ(best.wait_for(kPrompt), std::future_status::ready);
    EXPECT_EQ(best.get(), BIO_ERR_BUSY);
    EXPECT_EQ(b.cancel(), 0);
    ASSERT_EQ(captureB.wait_for(kPrompt), std::future_status::ready);
    EXPECT_EQ(captureB.get(), BIO_ERR_USER_BREAK);
  }
  EXPECT_EQ(a.cancel(), 0);
  ASSERT_EQ(captureA.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(captureA.get(), BIO_ERR_USER_BREAK);
  // Both work on.
  bed.Finger(3);
  for (BiometricPreciseBioMatch11* d : {&a, &b}) {
    VerificationData* data = nullptr;
    EXPECT_EQ(d->getVerificationData(info.get(), 5000, nullptr, &data), 0);
    delete data;
  }
}

TEST(BioMatchThreads, BestTemplatesInItsOwnSession) {
  SimBed bed;
  bed.Finger(3);
  BiometricPreciseBioMatch11 device(1, "test");
  device.SetScardHandle(kCardHandle);
  ConfigurationData* config = nullptr;
  ASSERT_EQ(device.getConfigurationData(3, &config), 0);
  delete config;
  PbHandleBir first, second;
  RecordingNotify notify;
  {
    PbHandleSession session(kCardHandle);
    ASSERT_EQ(session.getState(), 0);
    EXPECT_EQ(device.getBestTemplates(session.getHandle(), 2, 5000, &notify, &first, &second), 0);
    EXPECT_EQ(first.getState(), 0);
    EXPECT_EQ(second.getState(), 0);
    // A Notify that throws is stopped at the boundary.
    ThrowingNotify throwing("put");
    PbHandleBir f2, s2;
    EXPECT_EQ(device.getBestTemplates(session.getHandle(), 1, 5000, &throwing, &f2, &s2), BIO_ERR_UNKNOWN);
  }
  // The device is free again.
  BiometricInfo* i = nullptr;
  ReferenceData* r = nullptr;
  EXPECT_EQ(device.enrolment(1, 5000, &notify, &i, &r), 0);
  delete i;
  delete r;
}

TEST(BioMatchThreads, StopEndsOnlyTheWaitAndReleasesAreLeftToTheNextCaller) {
  using vexa::bio::BioMatchLibrary;
  SimBed bed;
  bed.Finger(3);
  ASSERT_EQ(BioMatchLibrary::Open(), PBB_OK);
  struct CloseAtEnd {
    ~CloseAtEnd() { BioMatchLibrary::Close(); }
  } closeAtEnd;
  pbb_handle session = 0;
  ASSERT_EQ(BioMatchLibrary::SessionFromScardHandle(kCardHandle, 200, &session), PBB_OK);
  struct SessionAtEnd {
    pbb_handle s;
    ~SessionAtEnd() { BioMatchLibrary::CloseSession(s); }
  } sessionAtEnd{session};
  auto capture = [session](pbb_handle* image) {
    return BioMatchLibrary::Capture(session, PBB_CAPTURE_FINGER_PRESENT, 5000, nullptr, nullptr, image);
  };
  const auto alwaysStop = +[](void*) { return true; };
  int present = 0;

  // With the library free, a stop is never asked: the call runs.
  pbb_handle image = 0;
  ASSERT_EQ(capture(&image), PBB_OK);
  ASSERT_EQ(BioMatchLibrary::ImageHasFinger(session, image, &present), PBB_OK);
  EXPECT_EQ(BioMatchLibrary::Free(image, alwaysStop, nullptr), PBB_OK);
  EXPECT_NE(BioMatchLibrary::ImageHasFinger(session, image, &present), PBB_OK) << "freed at once";

  // Another thread holds the library, waiting for a finger.
  ASSERT_EQ(capture(&image), PBB_OK);
  bed.NoFinger();
  std::atomic<bool> inside{false};
  const auto onFrame = +[](void* ctx, const pbb_progress*) -> int {
    static_cast<std::atomic<bool>*>(ctx)->store(true);
    return 0;
  };
  auto holder = std::async(std::launch::async, [&] {
    pbb_handle last = 0;
    const long rc = BioMatchLibrary::Capture(session, PBB_CAPTURE_FINGER_PRESENT, -1, onFrame, &inside, &last);
    if (last != 0) BioMatchLibrary::Free(last);
    return rc;
  });
  struct CancelAtEnd {
    pbb_handle s;
    std::future<long>& f;
    ~CancelAtEnd() {
      for (int i = 0; i < 100 && f.valid() && f.wait_for(50ms) != std::future_status::ready; ++i)
        BioMatchLibrary::CancelSession(s);
    }
  } cancelAtEnd{session, holder};
  const auto until = Clock::now() + kPrompt;
  while (!inside.load() && Clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(inside.load());

  // A waiter whose stop says so gives up (the holder goes on) ...
  auto start = Clock::now();
  pbb_handle other = 0;
  EXPECT_EQ(BioMatchLibrary::SessionFromScardHandle(kCardHandle, 200, &other, alwaysStop, nullptr), PBB_E_CANCELLED);
  EXPECT_EQ(other, 0u);
  // ... and a release it gives up waiting for is left to the next caller.
  EXPECT_EQ(BioMatchLibrary::Free(image, alwaysStop, nullptr), PBB_OK);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(holder.wait_for(100ms), std::future_status::timeout);

  EXPECT_EQ(BioMatchLibrary::CancelSession(session), PBB_OK);
  ASSERT_EQ(holder.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(holder.get(), PBB_E_CANCELLED);
  // The next caller released it before its own call.
  EXPECT_NE(BioMatchLibrary::ImageHasFinger(session, image, &present), PBB_OK);
}

long QuickWizard(unsigned long, unsigned char** reference, unsigned long* referenceLen, unsigned char** prop,
                 unsigned long* propLen) {
  *reference = new unsigned char[198]();
  *referenceLen = 198;
  *prop = new unsigned char[48]();
  *propLen = 48;
  return 0;
}
void QuickFree(unsigned char* buffer, unsigned long len) {
  std::memset(buffer, 0, len);
  delete[] buffer;
}

TEST(EnrollHookThreads, InstalledAndRemovedWhileDevicesEnrol) {
  SimBed bed;
  BiometricPreciseBioMatch11 device(1, "test");
  ASSERT_EQ(device.getState(), 0);
  std::atomic<bool> stop{false};
  std::thread installer([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 2 == 0)
        BioSetEnrollHook(&QuickWizard, &QuickFree);
      else
        BioSetEnrollHook(nullptr, nullptr);
      std::this_thread::yield();
    }
  });
  int enrolled = 0, notAvailable = 0;
  for (int loop = 0; loop < 200; ++loop) {
    BiometricInfo* info = nullptr;
    ReferenceData* ref = nullptr;
    const long rc = device.enrolment(1, -1, nullptr, &info, &ref);
    delete info;
    delete ref;
    if (rc == 0) ++enrolled;
    else if (rc == BIO_ERR_NOT_AVAILABLE) ++notAvailable;
    else ADD_FAILURE() << rc;
  }
  stop = true;
  installer.join();
  BioSetEnrollHook(nullptr, nullptr);
  EXPECT_EQ(enrolled + notAvailable, 200);
}

}  // namespace
