// Cancellation and time-outs of the fingerprint devices from other threads,
// against the simulated sensor: a cancel reaches a capture that waits for a
// finger (and never waits for it), a cancel before the capture is kept, the
// time-out ends its own capture only and is gone when the capture returns, a
// second capture while one runs is refused.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_bed.h"
#include "vexa/bio/bio_errors.h"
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
    const long rc = capture.get();
    EXPECT_TRUE(rc == BIO_ERR_USER_BREAK || rc == BIO_ERR_BUSY) << rc;
  }
  stop = true;
  for (auto& t : cancellers) t.join();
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
