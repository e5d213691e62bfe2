// The fingerprint devices against the simulated sensor library: error
// translation, configuration data, enrolment and verification with both
// devices, the quality loop's hints, the enrolment wizard hook, a missing
// library, and the factory.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_common.h"
#include "device/position_text.h"
#include "sim_bed.h"
#include "vexa/bio/bio_errors.h"
#include "vexa/bio/bio_factory.h"
#include "vexa/bio/biomatch_library.h"
#include "vexa/bio/biometric.h"
#include "vexa/bio/biometric_info.h"
#include "vexa/bio/enroll_hook.h"
#include "vexa/bio/sensor_api.h"

// The simulator's matching rule, when the tests are linked with it.
#if __has_include("vexa/biosim/match_rule.h")
#include "vexa/biosim/match_rule.h"
#define VEXA_HAVE_MATCH_RULE 1
#else
#define VEXA_HAVE_MATCH_RULE 0
extern "C" long vexa_biosim_score(const unsigned char*, unsigned long, const unsigned char*, unsigned long, long*)
    __attribute__((weak));
#endif

namespace {

using vexa::bio::test::kCardHandle;
using vexa::bio::test::RecordingNotify;
using vexa::bio::test::SimBed;

// Copies exactly getLen() bytes starting at getData() into a vector, so tests can compare whole
// byte strings with == and get readable failure output.
std::vector<unsigned char> Bytes(const RawData& d) {
  return std::vector<unsigned char>(d.getData(), d.getData() + d.getLen());
}

// Asks the template for its proprietary data and records a non-fatal failure if that call does not
// return 0. The returned RawData belongs to the caller and is deleted here. A null result gives an
// empty vector, so the size checks fail instead of crashing.
std::vector<unsigned char> PropData(const BiometricInfo& info) {
  RawData* raw = nullptr;
  EXPECT_EQ(info.getPropData(&raw), 0);
  std::unique_ptr<RawData> owned(raw);
  return owned ? Bytes(*owned) : std::vector<unsigned char>{};
}

// Collects the size that getDataPart returns for each part, ignoring the part pointer. References
// are expected to split as {96, 96} and verification records as {240, 240, 240}.
std::vector<long> PartSizes(RawData& d) {
  std::vector<long> sizes;
  for (long i = 0; i < d.getNumDataParts(); ++i) {
    unsigned char* p = nullptr;
    sizes.push_back(d.getDataPart(i, &p));
  }
  return sizes;
}

// ---- Tables -----------------------------------------------------------------

TEST(DeviceTables, SensorLibraryCodes) {
  // Pairs of {sensor library code, translated code}. Codes 6, 7 and 8 all collapse to -6, while 10
  // and an unlisted negative code such as -1 both fall through to -8.
  const std::pair<long, long> cases[] = {{0, 0},   {1, -1},  {2, -2}, {3, -3},  {4, -4},   {5, -5},
                                         {6, -6},  {7, -6},  {8, -6}, {9, -7},  {10, -8},  {-1, -8}};
  // Each failure message names the library code, so one wrong mapping is visible among the twelve
  // rows.
  for (auto [code, want] : cases) EXPECT_EQ(vexa::bio::TranslatePb(code), want) << "pb code " << code;
}

TEST(DeviceTables, BioMatchCodes) {
  // Many BioMatch codes share a result. 1 and 9 both give -2; 5, 6, 7, 14, 18 and 20 give -3; 10
  // and 21 give -6. The catch-all -8 covers 3, 8, 11, 15, 17, 19, 22 and -1.
  const std::pair<long, long> cases[] = {{0, 0},   {1, -2},   {9, -2},   {2, -5},   {4, -4},   {5, -3},
                                         {6, -3},  {7, -3},   {14, -3},  {18, -3},  {20, -3},  {10, -6},
                                         {21, -6}, {12, -7},  {13, -12}, {16, -23}, {3, -8},   {8, -8},
                                         {11, -8}, {15, -8},  {17, -8},  {19, -8},  {22, -8},  {-1, -8}};
  for (auto [code, want] : cases) EXPECT_EQ(vexa::bio::TranslatePbb(code), want) << "BioMatch code " << code;
}

TEST(DeviceTables, EnrollWizardCodes) {
  // The wizard codes 6, 2, 10 and 16 map to named errors. EnrollHook.WizardResults feeds the first
  // three back through a registered hook and expects the same results.
  EXPECT_EQ(vexa::bio::TranslateEnrollHook(0), 0);
  EXPECT_EQ(vexa::bio::TranslateEnrollHook(6), BIO_ERR_NOT_INIT);
  EXPECT_EQ(vexa::bio::TranslateEnrollHook(2), BIO_ERR_USER_BREAK);
  EXPECT_EQ(vexa::bio::TranslateEnrollHook(10), BIO_ERR_COMM);
  EXPECT_EQ(vexa::bio::TranslateEnrollHook(16), BIO_ERR_TIMEOUT);
}

// A zero top flag asks the finger to move up, a zero bottom flag down, a zero left flag left and a
// zero right flag right. When all four flags are 1, both functions return nullptr. When opposite
// flags are both zero, as in the all-zero row, the texts for top and left are given.
TEST(DeviceTables, PositionTexts) {
  struct Case {
    int top, bottom, left, right;
    const char* pb;
    const char* bioMatch;
  } cases[] = {
      {1, 1, 1, 1, nullptr, nullptr},
      {0, 1, 1, 1, "Move your finger up", "please move your finger up"},
      {1, 0, 1, 1, "Move your finger down", "please move your finger down"},
      {1, 1, 0, 1, "Move your finger to the left", "please move your finger left"},
      {1, 1, 1, 0, "Move your finger to the right", "please move your finger right"},
      {0, 1, 0, 1, "Move your finger up and to the left", "please move your finger up and left"},
      {0, 1, 1, 0, "Move your finger up and to the right", "please move your finger up and right"},
      {1, 0, 0, 1, "Move your finger down and to the left", "please move your finger down and left"},
      {1, 0, 1, 0, "Move your finger down and to the right", "please move your finger down and right"},
      {0, 0, 0, 0, "Move your finger up and to the left", "please move your finger up and left"},
  };
  // Both wordings are checked with the same four flags. EXPECT_STREQ treats two null pointers as
  // equal, so the all-ones row checks that neither function returns text.
  for (const Case& c : cases) {
    const char* pb = vexa::bio::PositionText(c.top, c.bottom, c.left, c.right);
    const char* bm = vexa::bio::BioMatchPositionText(c.top, c.bottom, c.left, c.right);
    EXPECT_STREQ(pb, c.pb) << c.top << c.bottom << c.left << c.right;
    EXPECT_STREQ(bm, c.bioMatch) << c.top << c.bottom << c.left << c.right;
  }
}

// ---- Configuration data -----------------------------------------------------

struct LevelCase {
  // Security level passed to getConfigurationData; the table covers 1 to 5.
  long level;
  // Whole configuration bytes that the sensor library device must return for this level.
  std::vector<unsigned char> precise;
  // Whole configuration bytes that the BioMatch device must return for this level.
  std::vector<unsigned char> bioMatch;
  // Enrolment purpose the BioMatch device reports after this level was the last one accepted.
  long purpose;
};

// One row per accepted security level. The byte strings are compared whole and are not read field
// by field.
const LevelCase kLevels[] = {
    {1, {0x00, 0x02, 0x01, 0x9F, 0x00, 0x00}, {0x00, 0x03, 0x01, 0x85, 0x00, 0x00}, 0x10010},
    {2, {0x00, 0x02, 0x01, 0xA7, 0x00, 0x00}, {0x00, 0x03, 0x01, 0xA5, 0x00, 0x00}, 0x1000F},
    {3, {0x00, 0x03, 0x01, 0xB6, 0x00, 0x00}, {0x00, 0x03, 0x01, 0xBE, 0x00, 0x00}, 0x1000E},
    {4, {0x00, 0x04, 0x01, 0xB6, 0x00, 0x00}, {0x00, 0x03, 0x01, 0xD3, 0x00, 0x00}, 0x10003},
    {5, {0x00, 0x05, 0x01, 0xC7, 0x00, 0x00}, {0x00, 0x03, 0x01, 0xDB, 0x00, 0x00}, 0x10005},
};

TEST(DeviceConfiguration, BothDevicesEveryLevel) {
  SimBed bed;
  BiometricPrecise precise(0, "test");
  BiometricPreciseBioMatch11 bioMatch(1, "test");
  // The accepted range is 1 to 5, matching kLevels and the refusals of 0 and 6 further down.
  EXPECT_EQ(precise.getMinSecurityLevel(), 1);
  EXPECT_EQ(precise.getMaxSecurityLevel(), 5);
  // Before any level has been chosen, the purpose reads -1.
  EXPECT_EQ(bioMatch.getEnrolPurpose(), -1);
  // Each level is requested from both devices in turn. The BioMatch device's purpose must follow
  // the level it accepted last.
  for (const LevelCase& c : kLevels) {
    ConfigurationData* raw = nullptr;
    ASSERT_EQ(precise.getConfigurationData(c.level, &raw), 0) << c.level;
    // The caller owns the returned ConfigurationData, so each one is wrapped for deletion.
    std::unique_ptr<ConfigurationData> p(raw);
    EXPECT_EQ(Bytes(*p), c.precise) << "level " << c.level;
    ASSERT_EQ(bioMatch.getConfigurationData(c.level, &raw), 0) << c.level;
    std::unique_ptr<ConfigurationData> b(raw);
    EXPECT_EQ(Bytes(*b), c.bioMatch) << "level " << c.level;
    EXPECT_EQ(bioMatch.getEnrolPurpose(), c.purpose) << "level " << c.level;
  }
  // Values just below and above the range, a negative value and a far-off value must all be
  // refused.
  for (long bad : {0L, 6L, -1L, 100L}) {
    // The out pointer is preset to a non-null value, so the test can see that a refusal writes
    // nullptr into it.
    ConfigurationData* raw = reinterpret_cast<ConfigurationData*>(1);
    EXPECT_EQ(precise.getConfigurationData(bad, &raw), BIO_ERR_PARAM) << bad;
    EXPECT_EQ(raw, nullptr);
    // Level 5 was the last one accepted in the loop above, so 0x10005 must survive every one of
    // these refusals.
    EXPECT_EQ(bioMatch.getConfigurationData(bad, &raw), BIO_ERR_PARAM) << bad;
    // A refused level keeps the level chosen before.
    EXPECT_EQ(bioMatch.getEnrolPurpose(), 0x10005) << bad;
  }
  // A null out pointer is refused even for a valid level.
  EXPECT_EQ(bioMatch.getConfigurationData(3, nullptr), BIO_ERR_PARAM);
}

TEST(DeviceIds, SetIdRefusesNegative) {
  SimBed bed;
  BiometricPreciseBioMatch11 device(1, "test");
  // The first constructor argument becomes the id.
  EXPECT_EQ(device.getId(), 1);
  // A refused negative id must leave the previous id in place.
  EXPECT_EQ(device.setId(-1), BIO_ERR_PARAM);
  EXPECT_EQ(device.getId(), 1);
  EXPECT_EQ(device.setId(7), 0);
  EXPECT_EQ(device.getId(), 7);
}

// ---- BioMatch device ----------------------------------------------------------

struct Enrolled {
  // Template returned by enrolment, owned by the test.
  std::unique_ptr<BiometricInfo> info;
  // Reference returned by enrolment, owned by the test.
  std::unique_ptr<ReferenceData> ref;
};

// Chooses level 3 first because the BioMatch device refuses enrolment with a notify object until a
// level is set. The configuration data itself is discarded. It then enrols count captures with a
// 5000 timeout. The checks are EXPECT rather than ASSERT, so on failure the returned pointers stay
// null and callers check them with ASSERT_NE.
Enrolled EnrolBioMatch(BiometricPreciseBioMatch11& device, RecordingNotify& notify, long count = 1) {
  Enrolled e;
  ConfigurationData* config = nullptr;
  EXPECT_EQ(device.getConfigurationData(3, &config), 0);
  delete config;
  BiometricInfo* info = nullptr;
  ReferenceData* ref = nullptr;
  EXPECT_EQ(device.enrolment(count, 5000, &notify, &info, &ref), 0);
  e.info.reset(info);
  e.ref.reset(ref);
  return e;
}

TEST(BioMatchDevice, EnrolmentWithNotifyNeedsASecurityLevel) {
  SimBed bed;
  bed.Finger(3);
  BiometricPreciseBioMatch11 device(1, "test");
  device.SetScardHandle(kCardHandle);
  // State 0 means the library loaded and a sensor was found.
  ASSERT_EQ(device.getState(), 0);
  RecordingNotify notify;
  BiometricInfo* info = nullptr;
  ReferenceData* ref = nullptr;
  // No security level has been chosen yet. The call must fail without writing either output and
  // without sending a single notification.
  EXPECT_EQ(device.enrolment(1, 5000, &notify, &info, &ref), BIO_ERR_NOT_INIT);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(ref, nullptr);
  EXPECT_TRUE(notify.Events().empty());
  ConfigurationData* config = nullptr;
  // Once level 3 is set, the remaining refusals come from the arguments alone: a count of 0, a
  // timeout of 0 and a null template out pointer.
  ASSERT_EQ(device.getConfigurationData(3, &config), 0);
  delete config;
  EXPECT_EQ(device.enrolment(0, 5000, &notify, &info, &ref), BIO_ERR_PARAM);
  EXPECT_EQ(device.enrolment(1, 0, &notify, &info, &ref), BIO_ERR_PARAM);
  EXPECT_EQ(device.enrolment(1, 5000, &notify, nullptr, &ref), BIO_ERR_PARAM);
}

TEST(BioMatchDevice, EnrolmentGivesTemplateAndReference) {
  SimBed bed;
  bed.Finger(3);
  BiometricPreciseBioMatch11 device(1, "test");
  device.SetScardHandle(kCardHandle);
  RecordingNotify notify;
  Enrolled e = EnrolBioMatch(device, notify);
  ASSERT_NE(e.info, nullptr);
  ASSERT_NE(e.ref, nullptr);
  long algorithm = 0, type = 0;
  EXPECT_EQ(e.info->getAlgorithmId(&algorithm), 0);
  // The algorithm id 0x20 is the one the factory tests accept.
  EXPECT_EQ(algorithm, 0x20);
  EXPECT_EQ(e.info->getType(&type), 0);
  EXPECT_EQ(type, 8);
  RawData* version = nullptr;
  ASSERT_EQ(e.info->getVersion(&version), 0);
  std::unique_ptr<RawData> v(version);
  // The BioMatch device writes version 1, while the sensor library device writes 0. The factory
  // uses this byte to pick the device class.
  EXPECT_EQ(Bytes(*v), std::vector<unsigned char>{1});
  // 48 bytes of proprietary data, the same size the wizard hook supplies in
  // EnrollHook.WizardResults.
  EXPECT_EQ(PropData(*e.info).size(), 48u);
  // The reference without its 6-byte header, in 2 parts.
  EXPECT_EQ(e.ref->getLen(), 192);
  // 192 = 96 + 96. A wizard buffer of 198 bytes is the same 6-byte header plus this body.
  EXPECT_EQ(PartSizes(*e.ref), (std::vector<long>{96, 96}));
  // The reference is handed out as a ReferenceDataPrecise.
  EXPECT_NE(dynamic_cast<ReferenceDataPrecise*>(e.ref.get()), nullptr);
  // The template encodes (80 and A0/C0 present).
  RawData* value = nullptr;
  EXPECT_EQ(e.info->getValue(&value), 0);
  delete value;
  // One capture reports start, put, its quality out of 127 and release, in that order. Finger(3)
  // without a quality shows up as 100.
  EXPECT_EQ(notify.Events(), (std::vector<std::string>{"start", "put", "progress:100/127", "release"}));
}

TEST(BioMatchDevice, PositionHintsDuringACapture) {
  SimBed bed;
  BiometricPreciseBioMatch11 device(1, "test");
  device.SetScardHandle(kCardHandle);
  ConfigurationData* config = nullptr;
  // A level is needed before enrolment with notify, as the previous test shows.
  ASSERT_EQ(device.getConfigurationData(3, &config), 0);
  delete config;
  // The finger lies low and to the left first, then covers the sensor: the
  // hint comes once, then the capture ends.
  bed.Control("finger = 3\nedges = bottom,left\nquality = 20\nframe_ms = 10");
  RecordingNotify notify;
  // The first hint puts a full-quality finger on the sensor. This ends the capture after a single
  // hint rather than repeating it.
  notify.onText = [&](const std::string&) { bed.Finger(3, 100); };
  BiometricInfo* info = nullptr;
  ReferenceData* ref = nullptr;
  ASSERT_EQ(device.enrolment(1, 5000, &notify, &info, &ref), 0);
  std::unique_ptr<BiometricInfo> i(info);
  std::unique_ptr<ReferenceData> r(ref);
  // The hint uses the BioMatch wording from the PositionTexts table and appears between put and
  // the quality report.
  EXPECT_EQ(notify.Events(), (std::vector<std::string>{"start", "put", "text:please move your finger up and right",
                                                       "progress:100/127", "release"}));
}

TEST(BioMatchDevice, EnrolmentKeepsTheBestOfSeveral) {
  SimBed bed;
  // Quality 90, so every capture reports progress as 90 out of 127.
  bed.Finger(3, 90);
  BiometricPreciseBioMatch11 device(1, "test");
  device.SetScardHandle(kCardHandle);
  RecordingNotify notify;
  Enrolled e = EnrolBioMatch(device, notify, 3);
  ASSERT_NE(e.ref, nullptr);
  auto events = notify.Events();
  // A count of 3 means three captures, each reporting the same quality once.
  EXPECT_EQ(std::count(events.begin(), events.end(), "progress:90/127"), 3);
}

TEST(BioMatchDevice, VerificationRecordMatchesOnlyTheEnrolledFinger) {
  // Scoring needs the simulator's rule. Without it, vexa_biosim_score is only a weak declaration,
  // so the test stops here and never calls it.
  if (!VEXA_HAVE_MATCH_RULE) GTEST_SKIP() << "the simulator's matching rule is not linked";
  SimBed bed;
  bed.Finger(3);
  BiometricPreciseBioMatch11 device(1, "test");
  device.SetScardHandle(kCardHandle);
  RecordingNotify enrolNotify;
  Enrolled e = EnrolBioMatch(device, enrolNotify);
  ASSERT_NE(e.ref, nullptr);
  // The reference body is the enrolled side passed to the simulator's scoring.
  const std::vector<unsigned char> body = Bytes(*e.ref);
  const long threshold = 0xBE;  // level 3

  struct Case {
    int finger;
    int quality;
    bool passes;
  } cases[] = {{3, 100, true}, {3, 62, true}, {3, 40, false}, {6, 100, false}};
  for (const Case& c : cases) {
    // The finger and quality are set before each capture.
    bed.Finger(c.finger, c.quality);
    RecordingNotify notify;
    VerificationData* raw = nullptr;
    ASSERT_EQ(device.getVerificationData(e.info.get(), 5000, &notify, &raw), 0) << c.finger;
    std::unique_ptr<VerificationData> record(raw);
    ASSERT_EQ(record->getLen(), PBB_VERIFICATION_RECORD_SIZE);
    // 720 = 3 × 240. RecordSlicesGoToTheCard shows 720 as the record's end, since offset 620 plus
    // 100 bytes is accepted and 621 is not.
    EXPECT_EQ(PartSizes(*record), (std::vector<long>{240, 240, 240}));
    long score = -1;
    // A return of 0 means the simulator could score the pair. Only the score decides the case.
    ASSERT_EQ(vexa_biosim_score(body.data(), body.size(), record->getData(), record->getLen(), &score), 0);
    EXPECT_EQ(score >= threshold, c.passes) << "finger " << c.finger << " quality " << c.quality << " score "
                                            << score;
    // Every capture starts with start and ends with release, whatever its outcome.
    EXPECT_EQ(notify.Events().front(), "start");
    EXPECT_EQ(notify.Events().back(), "release");
  }
}

TEST(BioMatchDevice, VerificationHandleOwnsItsSession) {
  SimBed bed;
  bed.Finger(3);
  BiometricPreciseBioMatch11 device(1, "test");
  device.SetScardHandle(kCardHandle);
  RecordingNotify notify;
  Enrolled e = EnrolBioMatch(device, notify);  // the device keeps the enrolment's session
  ASSERT_NE(e.info, nullptr);
  // 16 is the code that the ArgumentsAndLibraryFailures cases expect to surface as
  // BIO_ERR_TIMEOUT. Setting it on session creation forces the device onto a session it already
  // holds.
  const std::string sessionTimesOut = "finger = 3\nframe_ms = 10\nfail.pb_session_from_scardhandle = 16";
  {
    // The library answers "time-out" for a new session: the device goes on
    // with the session it kept, which the record then owns.
    bed.Control(sessionTimesOut);
    PbHandleBir bir;
    // A fresh PbHandleBir reports BIO_ERR_NOT_INIT until a device fills it.
    EXPECT_EQ(bir.getState(), BIO_ERR_NOT_INIT);
    // A null notify object is accepted here.
    ASSERT_EQ(device.getVerificationHandle(e.info.get(), 5000, nullptr, &bir), 0);
    // A filled record holds both a record handle and the session it came from.
    EXPECT_EQ(bir.getState(), 0);
    EXPECT_NE(bir.getHandle(), 0u);
    EXPECT_NE(bir.getSessionHandle(), 0u);
    vexa::SecureBytes bytes;
    ASSERT_EQ(bir.ToData(bytes), 0);
    EXPECT_EQ(bytes.size(), PBB_VERIFICATION_RECORD_SIZE);
    void* data = nullptr;
    unsigned len = 0;
    // The raw-pointer form must give the same 720 bytes. The buffer is handed back through
    // FreeData with its length.
    ASSERT_EQ(bir.ToData(&data, &len), 0);
    ASSERT_EQ(len, PBB_VERIFICATION_RECORD_SIZE);
    EXPECT_EQ(std::memcmp(data, bytes.data(), len), 0);
    PbHandleBir::FreeData(data, len);

    // Now the only session there is belongs to the record: another time-out
    // answer must not hand it out again (the record would close it under
    // the next capture).
    VerificationData* raw = nullptr;
    EXPECT_EQ(device.getVerificationData(e.info.get(), 5000, nullptr, &raw), BIO_ERR_TIMEOUT);
    // A refused call leaves the out pointer null.
    EXPECT_EQ(raw, nullptr);
    PbHandleBir other;
    EXPECT_EQ(device.getVerificationHandle(e.info.get(), 5000, nullptr, &other), BIO_ERR_TIMEOUT);
    // The second handle is not filled and keeps its initial state.
    EXPECT_EQ(other.getState(), BIO_ERR_NOT_INIT);
    // The record is still whole: its session was not taken over.
    ASSERT_EQ(bir.ToData(bytes), 0);
    EXPECT_EQ(bytes.size(), PBB_VERIFICATION_RECORD_SIZE);
  }
  // A session the device kept for itself (after getVerificationData) is
  // reused on a time-out answer.
  bed.Finger(3);
  VerificationData* raw = nullptr;
  // This call succeeds again, and the device keeps the session it opened for itself.
  ASSERT_EQ(device.getVerificationData(e.info.get(), 5000, nullptr, &raw), 0);
  delete raw;
  bed.Control(sessionTimesOut);
  // With session creation failing again, the device goes on with that kept session and still
  // returns a full record.
  ASSERT_EQ(device.getVerificationData(e.info.get(), 5000, nullptr, &raw), 0);
  std::unique_ptr<VerificationData> record(raw);
  EXPECT_EQ(record->getLen(), PBB_VERIFICATION_RECORD_SIZE);
}

// Installed through SetTransmitForTest so that card transmissions land here. Each call is counted,
// the card handle is checked, and the sent bytes are kept. It writes the ISO 7816 status bytes 90
// 00 when the receive buffer has room for two, then returns the configured answer.
struct FakeCard {
  // Bytes of the most recent transmission; the test clears it before each case.
  static inline std::vector<BYTE> sent;
  // Number of transmissions since the last reset; refused cases must leave it at 0.
  static inline int calls = 0;
  // Return value of every transmission; set to a failure once to check translation, then restored.
  static inline LONG answer = SCARD_S_SUCCESS;
  static LONG Transmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST*, const BYTE* send, DWORD sendLen,
                       SCARD_IO_REQUEST*, BYTE* recv, DWORD* recvLen) {
    ++calls;
    EXPECT_EQ(hCard, static_cast<SCARDHANDLE>(kCardHandle));
    sent.assign(send, send + sendLen);
    // With a receive buffer shorter than two bytes, nothing is written and recvLen is left
    // unchanged.
    if (*recvLen >= 2) {
      recv[0] = 0x90;
      recv[1] = 0x00;
      *recvLen = 2;
    }
    return answer;
  }
};

TEST(BioMatchDevice, RecordSlicesGoToTheCard) {
  SimBed bed;
  bed.Finger(3);
  BiometricPreciseBioMatch11 device(1, "test");
  device.SetScardHandle(kCardHandle);
  RecordingNotify notify;
  Enrolled e = EnrolBioMatch(device, notify);
  ASSERT_NE(e.info, nullptr);
  PbHandleBir bir;
  // 105 bytes in all: a 5-byte header followed by 100 data bytes that the record slices are copied
  // into.
  BYTE apdu[5 + 100] = {0x00, 0x21, 0x00, 0x81, 100};
  BYTE recv[2] = {};
  DWORD recvLen = sizeof recv;
  // Empty: nothing to send.
  EXPECT_EQ(bir.write_bir_to_card(0, 5, 100, kCardHandle, nullptr, apdu, sizeof apdu, nullptr, recv, &recvLen),
            BIO_ERR_NOT_INIT);
  // The record handle is filled from a real capture, and its bytes are then copied out for
  // comparison.
  ASSERT_EQ(device.getVerificationHandle(e.info.get(), 5000, nullptr, &bir), 0);
  vexa::SecureBytes record;
  ASSERT_EQ(bir.ToData(record), 0);
  ASSERT_EQ(record.size(), PBB_VERIFICATION_RECORD_SIZE);

  // Later tests must not see this, so the default is restored with nullptr at the end.
  vexa::bio::SetTransmitForTest(&FakeCard::Transmit);
  // Worked limits for the 720-byte record and 105-byte buffer. 620 + 100 = 720 still fits, 621 +
  // 100 = 721 does not. 700 + 20 ends exactly at 720. Send offset 6 + 100 = 106 exceeds 105. The
  // ~0UL rows make offset plus size wrap past zero, so the sum alone would look small.
  struct Case {
    unsigned long birOffset, sendOffset, size;
    long want;
  } cases[] = {
      {0, 5, 100, 0},
      {700, 5, 20, 0},
      {620, 5, 100, 0},
      {621, 5, 100, BIO_ERR_PARAM},                 // past the record's end
      {0, 6, 100, BIO_ERR_PARAM},                   // past the send buffer's end
      {0, 5, 0, BIO_ERR_PARAM},                     // nothing
      {~0UL, 5, 2, BIO_ERR_PARAM},                  // offsets that wrap around
      {0, ~0UL, 2, BIO_ERR_PARAM},
      {10, 0, ~0UL - 5, BIO_ERR_PARAM},
  };
  for (const Case& c : cases) {
    FakeCard::calls = 0;
    FakeCard::sent.clear();
    // A previous case may have changed recvLen, so it is reset before each call.
    recvLen = sizeof recv;
    // The data area is filled with 0xEE so that the later count of zeros can only come from the
    // wipe.
    std::memset(apdu + 5, 0xEE, 100);
    EXPECT_EQ(bir.write_bir_to_card(c.birOffset, c.sendOffset, c.size, kCardHandle, nullptr, apdu,
                                    sizeof apdu, nullptr, recv, &recvLen),
              c.want)
        << c.birOffset << " " << c.sendOffset << " " << c.size;
    // Refused cases must be caught before anything reaches the card.
    if (c.want != 0) {
      EXPECT_EQ(FakeCard::calls, 0);
      continue;
    }
    ASSERT_EQ(FakeCard::calls, 1);
    // The whole 105-byte buffer is transmitted, not just the slice.
    ASSERT_EQ(FakeCard::sent.size(), sizeof apdu);
    EXPECT_EQ(FakeCard::sent[1], 0x21);  // the caller's header stays
    // The slice of the record lands at sendOffset in what was sent.
    EXPECT_EQ(std::memcmp(FakeCard::sent.data() + c.sendOffset, record.data() + c.birOffset, c.size), 0);
    // recvLen now holds the two status bytes that FakeCard wrote.
    EXPECT_EQ(recvLen, 2u);
    // The record's bytes were wiped from the caller's buffer.
    EXPECT_EQ(std::count(apdu + c.sendOffset, apdu + c.sendOffset + c.size, 0), static_cast<long>(c.size));
  }
  // A transmission failure reported by the card layer is returned as BIO_ERR_COMM.
  FakeCard::answer = SCARD_E_NO_SMARTCARD;
  recvLen = sizeof recv;
  EXPECT_EQ(bir.write_bir_to_card(0, 5, 100, kCardHandle, nullptr, apdu, sizeof apdu, nullptr, recv, &recvLen),
            BIO_ERR_COMM);
  // The answer and the transmit function are restored for the tests that follow.
  FakeCard::answer = SCARD_S_SUCCESS;
  vexa::bio::SetTransmitForTest(nullptr);
}

TEST(BioMatchDevice, ArgumentsAndLibraryFailures) {
  SimBed bed;
  bed.Finger(3);
  BiometricPreciseBioMatch11 device(1, "test");
  device.SetScardHandle(kCardHandle);
  RecordingNotify notify;
  Enrolled e = EnrolBioMatch(device, notify);
  ASSERT_NE(e.info, nullptr);
  VerificationData* raw = nullptr;
  // A null template, a null out pointer and timeouts of 0 and -2 are all refused.
  EXPECT_EQ(device.getVerificationData(nullptr, 5000, nullptr, &raw), BIO_ERR_PARAM);
  EXPECT_EQ(device.getVerificationData(e.info.get(), 5000, nullptr, nullptr), BIO_ERR_PARAM);
  EXPECT_EQ(device.getVerificationData(e.info.get(), 0, nullptr, &raw), BIO_ERR_PARAM);
  EXPECT_EQ(device.getVerificationData(e.info.get(), -2, nullptr, &raw), BIO_ERR_PARAM);
  PbHandleBir bir;
  // The handle form refuses a null handle.
  EXPECT_EQ(device.getVerificationHandle(e.info.get(), 5000, nullptr, nullptr), BIO_ERR_PARAM);
  // A template without proprietary data.
  BiometricInfo bare;
  ASSERT_EQ(bare.setAlgorithmId(0x20), 0);
  ASSERT_EQ(bare.setVersion(1), 0);
  // Any negative error is accepted here. The handle must stay unfilled.
  EXPECT_LT(device.getVerificationHandle(&bare, 5000, nullptr, &bir), 0);
  EXPECT_EQ(bir.getState(), BIO_ERR_NOT_INIT);
  // The library's own failures, translated.
  struct Case {
    const char* control;
    long want;
  } cases[] = {
      {"fail.pb_capture_verify = 10", BIO_ERR_COMM},
      {"fail.pb_capture_verify = 16", BIO_ERR_TIMEOUT},
      {"fail.pb_preverify_split_template = 4", BIO_ERR_FORMAT},
      {"fail.pb_bir_to_bytes = 13", BIO_ERR_NOT_AVAILABLE},
  };
  for (const Case& c : cases) {
    // The finger and short-frame settings go with each failure so that a capture can start before
    // the named library function fails.
    bed.Control(std::string("finger = 3\nframe_ms = 10\n") + c.control);
    EXPECT_EQ(device.getVerificationData(e.info.get(), 5000, nullptr, &raw), c.want) << c.control;
  }
}

TEST(BioMatchDevice, SensorNames) {
  SimBed bed;
  // The simulator reports two sensors.
  bed.Control("sensors = 2");
  BiometricPreciseBioMatch11 device(1, "test");
  ASSERT_EQ(device.getState(), 0);
  StringList* raw = nullptr;
  ASSERT_EQ(device.getSensors(&raw), 0);
  std::unique_ptr<StringList> list(raw);
  ASSERT_EQ(list->getLength(), 2);
  for (long i = 0; i < 2; ++i) {
    ASSERT_NE(list->getString(i), nullptr);
    EXPECT_GT(std::strlen(list->getString(i)), 0u);
    // Each name is non-empty and shorter than PBB_SENSOR_NAME_SIZE.
    EXPECT_LT(std::strlen(list->getString(i)), static_cast<std::size_t>(PBB_SENSOR_NAME_SIZE));
  }
  // A null out pointer is refused.
  EXPECT_EQ(device.getSensors(nullptr), BIO_ERR_PARAM);
}

// ---- The BioMatch access layer and its handles ---------------------------------

int CountFrames(void* context, const pbb_progress* frame) {
  ++*static_cast<int*>(context);
  return frame == nullptr ? 1 : 0;
}

TEST(BioMatchLibrary, UseCountAndOperations) {
  using vexa::bio::BioMatchLibrary;
  SimBed bed;
  bed.Finger(3);
  // No earlier test may leave the library open, or the use count below would be off.
  ASSERT_FALSE(BioMatchLibrary::IsOpen());
  ASSERT_EQ(BioMatchLibrary::Open(), PBB_OK);
  // The second Open raises the use count to two, so one Close leaves the library open.
  ASSERT_EQ(BioMatchLibrary::Open(), PBB_OK);
  BioMatchLibrary::Close();
  EXPECT_TRUE(BioMatchLibrary::IsOpen());  // one use remains

  pbb_handle session = 0;
  ASSERT_EQ(BioMatchLibrary::SessionFromScardHandle(kCardHandle, 200, &session), PBB_OK);
  int frames = 0;
  pbb_handle image = 0;
  // The frame callback must run at least once during a capture that waits for a finger to be
  // present.
  ASSERT_EQ(BioMatchLibrary::Capture(session, PBB_CAPTURE_FINGER_PRESENT, 5000, &CountFrames, &frames, &image),
            PBB_OK);
  EXPECT_GE(frames, 1);
  int present = 0;
  EXPECT_EQ(BioMatchLibrary::ImageHasFinger(session, image, &present), PBB_OK);
  EXPECT_EQ(present, 1);
  EXPECT_EQ(BioMatchLibrary::Free(image), PBB_OK);
  std::vector<unsigned char> pixels(32 * 16);
  // The pixel buffer is exactly 32 × 16 = 512 bytes.
  EXPECT_EQ(BioMatchLibrary::IdlePicture(pixels.data(), 32, 16, pixels.size()), PBB_OK);
  EXPECT_EQ(BioMatchLibrary::CancelSession(session), PBB_OK);  // nothing runs: no effect
  EXPECT_EQ(BioMatchLibrary::CloseSession(session), PBB_OK);
  // This Close drops the last use, and the library reports itself closed.
  BioMatchLibrary::Close();
  EXPECT_FALSE(BioMatchLibrary::IsOpen());
  // Closed: every operation says so.
  EXPECT_EQ(BioMatchLibrary::SessionFromScardHandle(kCardHandle, 200, &session), PBB_E_NOT_INIT);
  EXPECT_EQ(BioMatchLibrary::CancelSession(session), PBB_E_NOT_INIT);
  EXPECT_EQ(BioMatchLibrary::Free(1), PBB_E_NOT_INIT);
}

TEST(BioMatchLibrary, SessionHandle) {
  SimBed bed;
  {
    // Constructing the object opens a session on the card handle and holds a library use.
    PbHandleSession session(kCardHandle);
    EXPECT_EQ(session.getState(), 0);
    EXPECT_NE(session.getHandle(), 0u);
    // release hands the handle to the caller and zeroes the object's copy, so the destructor will
    // not close it a second time.
    const pbb_handle h = session.release();
    EXPECT_NE(h, 0u);
    EXPECT_EQ(session.getHandle(), 0u);
    EXPECT_EQ(vexa::bio::BioMatchLibrary::CloseSession(h), PBB_OK);  // the library is still held by session
  }
  // With the session object gone, its library use is gone too, and nothing else holds the library
  // open.
  EXPECT_FALSE(vexa::bio::BioMatchLibrary::IsOpen());
  bed.Control("fail.pb_session_from_scardhandle = 16");
  {
    PbHandleSession session(kCardHandle);
    // A failed session creation is kept as the object's state, with no handle.
    EXPECT_EQ(session.getState(), BIO_ERR_TIMEOUT);
    EXPECT_EQ(session.getHandle(), 0u);
  }
  // A SimBed pointing at a path that does not exist makes the library impossible to load.
  SimBed missing("/nonexistent/libpbbase.so");
  PbHandleSession session(kCardHandle);
  EXPECT_EQ(session.getState(), BIO_ERR_NOT_INIT);
}

// ---- Missing or failing library ----------------------------------------------

TEST(MissingLibrary, EveryOperationSaysNotInitialised) {
  SimBed bed("/nonexistent/libpbbase.so");
  BiometricPreciseBioMatch11 bioMatch(1, "test");
  // The load failure is recorded at construction and reported by getState.
  EXPECT_EQ(bioMatch.getState(), BIO_ERR_NOT_INIT);
  EXPECT_STREQ(getErrorText(bioMatch.getState()), "Biometric software wasn't initialized");
  EXPECT_FALSE(vexa::bio::BioMatchLibrary::IsOpen());
  StringList* list = nullptr;
  EXPECT_EQ(bioMatch.getSensors(&list), BIO_ERR_NOT_INIT);
  // A refused call leaves the list pointer null.
  EXPECT_EQ(list, nullptr);
  // This template is complete, with algorithm, version and 48 bytes of proprietary data. The
  // errors below therefore come from the missing library, not from the arguments.
  BiometricInfo info;
  ASSERT_EQ(info.setAlgorithmId(0x20), 0);
  ASSERT_EQ(info.setVersion(1), 0);
  const unsigned char prop[48] = {};
  ASSERT_EQ(info.setPropData(sizeof prop, prop), 0);
  VerificationData* data = nullptr;
  EXPECT_EQ(bioMatch.getVerificationData(&info, 1000, nullptr, &data), BIO_ERR_NOT_INIT);
  PbHandleBir bir;
  EXPECT_EQ(bioMatch.getVerificationHandle(&info, 1000, nullptr, &bir), BIO_ERR_NOT_INIT);
  RecordingNotify notify;
  BiometricInfo* outInfo = nullptr;
  ReferenceData* ref = nullptr;
  EXPECT_EQ(bioMatch.enrolment(1, 1000, &notify, &outInfo, &ref), BIO_ERR_NOT_INIT);
  // The result is the same with and without a notify object.
  EXPECT_EQ(bioMatch.enrolment(1, 1000, nullptr, &outInfo, &ref), BIO_ERR_NOT_INIT);
  // Cancelling succeeds even though no library was loaded.
  EXPECT_EQ(bioMatch.cancel(), 0);
  // The table needs no library.
  ConfigurationData* config = nullptr;
  EXPECT_EQ(bioMatch.getConfigurationData(3, &config), 0);
  delete config;
  // The BioMatch access layer itself.
  EXPECT_EQ(vexa::bio::BioMatchLibrary::Open(), PBB_E_NOT_INIT);
  EXPECT_EQ(vexa::bio::BioMatchLibrary::CancelSession(1), PBB_E_NOT_INIT);
  unsigned long count = 0;
  EXPECT_EQ(vexa::bio::BioMatchLibrary::ListSensors(nullptr, 0, &count), PBB_E_NOT_INIT);
  vexa::bio::BioMatchLibrary::Close();  // without an Open: nothing

  BiometricPrecise precise(0, "test");
  // This device opens the library explicitly through openDevice, and that call is refused too.
  EXPECT_EQ(precise.openDevice(), BIO_ERR_NOT_INIT);
  EXPECT_EQ(precise.getSensors(&list), BIO_ERR_NOT_INIT);
  EXPECT_EQ(precise.getVerificationData(&info, 1000, nullptr, &data), BIO_ERR_NOT_INIT);
  EXPECT_EQ(precise.enrolment(1, 1000, &notify, &outInfo, &ref), BIO_ERR_NOT_INIT);
  EXPECT_EQ(precise.enrolment(1, 1000, nullptr, &outInfo, &ref), BIO_ERR_NOT_INIT);
  // None of these refused enrolments sent a notification.
  EXPECT_TRUE(notify.Events().empty());
}

TEST(MissingLibrary, ALibraryWithoutTheFunctionsIsNotLoaded) {
  // A library that exists but is not a fingerprint library.
  SimBed bed("libc.so.6");
  // The file loads but lacks the required functions, so both devices refuse to start.
  BiometricPreciseBioMatch11 bioMatch(1, "test");
  EXPECT_EQ(bioMatch.getState(), BIO_ERR_NOT_INIT);
  BiometricPrecise precise(0, "test");
  EXPECT_EQ(precise.openDevice(), BIO_ERR_NOT_INIT);
}

TEST(MissingLibrary, NoSensorAndFailedStart) {
  struct Case {
    const char* control;
    long state;
    const char* text;
  } cases[] = {
      {"sensors = 0", BIO_ERR_NO_DEVICE, "Can't find biometric reader device"},
      {"fail.pb_open = 12", BIO_ERR_NOT_INIT, "Biometric software wasn't initialized"},
      {"fail.pb_open = 10", BIO_ERR_COMM, "Can't communicate to biometric reader device"},
      {"fail.pb_list_sensors = 21", BIO_ERR_COMM, "Can't communicate to biometric reader device"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh simulator and device, so one failure cannot carry over to the next.
    SimBed bed;
    bed.Control(c.control);
    BiometricPreciseBioMatch11 device(1, "test");
    EXPECT_EQ(device.getState(), c.state) << c.control;
    EXPECT_STREQ(getErrorText(device.getState()), c.text) << c.control;
    StringList* list = nullptr;
    // getSensors repeats the state recorded at construction and leaves the list null.
    EXPECT_EQ(device.getSensors(&list), c.state) << c.control;
    EXPECT_EQ(list, nullptr);
  }
  SimBed bed;
  bed.Control("sensors = 0");
  BiometricPrecise precise(0, "test");
  StringList* list = nullptr;
  // The sensor library device also reports a missing sensor from getSensors.
  EXPECT_EQ(precise.getSensors(&list), BIO_ERR_NO_DEVICE);
  EXPECT_STREQ(getErrorText(BIO_ERR_NO_DEVICE), "Can't find biometric reader device");
}

// ---- The enrolment wizard hook --------------------------------------------------

struct FakeWizard {
  // Value returned by Enroll; any non-zero value makes it return before allocating anything.
  static inline long result = 0;
  // Length of the reference buffer it hands out; 198 is a 6-byte header plus 192 bytes of body.
  static inline std::size_t referenceLen = 198;
  // Length of the proprietary buffer it hands out.
  static inline std::size_t propLen = 48;
  // Number of Free calls since the last reset.
  static inline int freed = 0;
  // Card handle received by the latest Enroll call.
  static inline unsigned long card = 0;

  // Records the card handle first, so it is checked even when the wizard fails. On success it
  // hands out two new buffers. Byte i of the reference is i truncated to a byte, and every
  // proprietary byte is 0xA5.
  static long Enroll(unsigned long hCard, unsigned char** reference, unsigned long* referenceLen_,
                     unsigned char** prop, unsigned long* propLen_) {
    card = hCard;
    if (result != 0) return result;
    *reference = new unsigned char[referenceLen];
    for (std::size_t i = 0; i < referenceLen; ++i) (*reference)[i] = static_cast<unsigned char>(i);
    *referenceLen_ = referenceLen;
    *prop = new unsigned char[propLen];
    std::memset(*prop, 0xA5, propLen);
    *propLen_ = propLen;
    return 0;
  }
  // Counts the call, zeroes the buffer and deletes it, so every buffer must come back with its own
  // length.
  static void Free(unsigned char* buffer, unsigned long len) {
    ++freed;
    std::memset(buffer, 0, len);
    delete[] buffer;
  }
};

TEST(EnrollHook, WizardResults) {
  SimBed bed;
  BiometricPreciseBioMatch11 device(1, "test");
  device.SetScardHandle(kCardHandle);
  ASSERT_EQ(device.getState(), 0);
  BiometricInfo* info = nullptr;
  ReferenceData* ref = nullptr;
  // With no hook registered and no notify object, the BioMatch device's enrolment is not
  // available.
  BioSetEnrollHook(nullptr, nullptr);
  EXPECT_EQ(device.enrolment(1, -1, nullptr, &info, &ref), BIO_ERR_NOT_AVAILABLE);
  EXPECT_STREQ(getErrorText(BIO_ERR_NOT_AVAILABLE), "Functionality currently not available");
  // Half a pair is no wizard.
  BioSetEnrollHook(&FakeWizard::Enroll, nullptr);
  EXPECT_EQ(device.enrolment(1, -1, nullptr, &info, &ref), BIO_ERR_NOT_AVAILABLE);

  // Both halves of the hook are set from here on.
  BioSetEnrollHook(&FakeWizard::Enroll, &FakeWizard::Free);
  // The wizard's 198-byte reference yields a 192-byte body, since 198 - 6 = 192. A 6-byte
  // reference leaves no body at all. The 2000, 300, 250 and 255 rows must all be refused after the
  // wizard has already succeeded.
  struct Case {
    long result;
    std::size_t referenceLen;
    std::size_t propLen;
    long want;
  } cases[] = {
      {0, 198, 48, 0},
      {6, 198, 48, BIO_ERR_NOT_INIT},
      {2, 198, 48, BIO_ERR_USER_BREAK},
      {10, 198, 48, BIO_ERR_COMM},
      {0, 6, 48, BIO_ERR_FORMAT},     // nothing after the header
      {0, 2000, 48, BIO_ERR_FORMAT},  // larger than any record
      {0, 198, 300, BIO_ERR_FORMAT},  // cannot be kept in the template
      // Fits one element alone, but the template around it could not be
      // encoded for the card.
      {0, 198, 250, BIO_ERR_FORMAT},
      {0, 198, 255, BIO_ERR_FORMAT},
  };
  for (const Case& c : cases) {
    FakeWizard::result = c.result;
    FakeWizard::referenceLen = c.referenceLen;
    FakeWizard::propLen = c.propLen;
    FakeWizard::freed = 0;
    // Outputs are cleared before each case, so a pointer left from an earlier success cannot pass
    // the null checks.
    info = nullptr;
    ref = nullptr;
    EXPECT_EQ(device.enrolment(1, -1, nullptr, &info, &ref), c.want) << c.result << " " << c.referenceLen;
    // The wizard receives the handle given to SetScardHandle, even in cases where it fails.
    EXPECT_EQ(FakeWizard::card, kCardHandle);
    std::unique_ptr<BiometricInfo> i(info);
    std::unique_ptr<ReferenceData> r(ref);
    if (c.want != 0) {
      EXPECT_EQ(i, nullptr);
      EXPECT_EQ(r, nullptr);
      // When the wizard succeeded but its data was refused, both buffers still come back (2
      // frees). When it failed, nothing was allocated (0 frees).
      EXPECT_EQ(FakeWizard::freed, c.result == 0 ? 2 : 0);
      continue;
    }
    EXPECT_EQ(FakeWizard::freed, 2);  // both buffers handed back
    ASSERT_NE(r, nullptr);
    // 198 bytes from the wizard minus the 6-byte header.
    ASSERT_EQ(r->getLen(), 192);
    EXPECT_EQ(r->getData()[0], 6);  // the body starts after the 6-byte header
    // The proprietary data passes through unchanged: 48 bytes of 0xA5.
    EXPECT_EQ(PropData(*i), std::vector<unsigned char>(48, 0xA5));
  }
  // The hook is cleared so that later tests start without a wizard.
  BioSetEnrollHook(nullptr, nullptr);
}

// ---- Sensor library device ----------------------------------------------------

TEST(PreciseDevice, QualityLoopHintsInOrder) {
  SimBed bed;
  // The finger reaches only the top and left edges, then covers the sensor
  // with a poor texture, then a good one: each hint changes what lies on the
  // sensor (the simulator reads the control file at every frame).
  bed.Control("finger = 3\nedges = top,left\nframe_ms = 10");
  BiometricPrecise device(0, "test");
  RecordingNotify notify;
  // Any text starting with the PositionText wording "Move your finger" puts a poor finger on the
  // sensor. The brightness text then puts a full-quality finger on. Each hint is thus followed by
  // the next stage.
  notify.onText = [&](const std::string& text) {
    if (text.rfind("Move your finger", 0) == 0) bed.Control("finger = 3\nquality = 20\nframe_ms = 10");
    if (text == "Brightness insufficient !!!!") bed.Finger(3, 100);
  };
  BiometricInfo* info = nullptr;
  ReferenceData* ref = nullptr;
  ASSERT_EQ(device.enrolment(1, 10000, &notify, &info, &ref), 0);
  std::unique_ptr<BiometricInfo> i(info);
  std::unique_ptr<ReferenceData> r(ref);
  // For this device, release comes before the quality report. The BioMatch device reports quality
  // before release.
  EXPECT_EQ(notify.Events(),
            (std::vector<std::string>{"start", "text:Move your finger down and to the right",
                                      "text:Brightness insufficient !!!!", "release", "progress:100/127"}));
}

TEST(PreciseDevice, EnrolmentOfThreeAndVerification) {
  SimBed bed;
  // Quality 80, so every capture reports 80 out of 127.
  bed.Finger(3, 80);
  BiometricPrecise device(0, "test");
  RecordingNotify notify;
  BiometricInfo* info = nullptr;
  ReferenceData* ref = nullptr;
  // A count of 0 is refused here as well.
  EXPECT_EQ(device.enrolment(0, 10000, &notify, &info, &ref), BIO_ERR_PARAM);
  ASSERT_EQ(device.enrolment(3, 10000, &notify, &info, &ref), 0);
  std::unique_ptr<BiometricInfo> i(info);
  std::unique_ptr<ReferenceData> r(ref);
  auto events = notify.Events();
  // Three captures mean three start events and three quality reports.
  EXPECT_EQ(std::count(events.begin(), events.end(), "start"), 3);
  EXPECT_EQ(std::count(events.begin(), events.end(), "progress:80/127"), 3);
  long algorithm = 0, type = 0;
  EXPECT_EQ(i->getAlgorithmId(&algorithm), 0);
  EXPECT_EQ(algorithm, 0x20);
  EXPECT_EQ(i->getType(&type), 0);
  EXPECT_EQ(type, 8);
  RawData* version = nullptr;
  ASSERT_EQ(i->getVersion(&version), 0);
  std::unique_ptr<RawData> v(version);
  // This device writes version 0, while the BioMatch device writes 1.
  EXPECT_EQ(Bytes(*v), std::vector<unsigned char>{0});
  EXPECT_EQ(PropData(*i).size(), 48u);
  EXPECT_EQ(r->getLen(), 192);
  // The same 192-byte reference in two parts as the BioMatch device.
  EXPECT_EQ(r->getNumDataParts(), 2);

  VerificationData* raw = nullptr;
  EXPECT_EQ(device.getVerificationData(nullptr, 10000, nullptr, &raw), BIO_ERR_PARAM);
  EXPECT_EQ(device.getVerificationData(i.get(), 0, nullptr, &raw), BIO_ERR_PARAM);
  ASSERT_EQ(device.getVerificationData(i.get(), 10000, nullptr, &raw), 0);
  std::unique_ptr<VerificationData> record(raw);
  EXPECT_EQ(record->getLen(), PBB_VERIFICATION_RECORD_SIZE);
  // The record has the same 720-byte, three-part shape as the BioMatch device's.
  EXPECT_EQ(PartSizes(*record), (std::vector<long>{240, 240, 240}));
  if (VEXA_HAVE_MATCH_RULE) {
    const std::vector<unsigned char> body = Bytes(*r);
    long score = 0;
    ASSERT_EQ(vexa_biosim_score(body.data(), body.size(), record->getData(), record->getLen(), &score), 0);
    // 208 = 128 + 80, the quality the finger was enrolled and verified with.
    EXPECT_EQ(score, 128 + 80);
  }
}

TEST(PreciseDevice, EnrolmentWithoutNotifyUsesTheVendorWizard) {
  SimBed bed;
  bed.Finger(6);
  BiometricPrecise device(0, "test");
  BiometricInfo* info = nullptr;
  ReferenceData* ref = nullptr;
  // A null notify object sends this device through the vendor wizard, which still needs a finger
  // on the sensor.
  ASSERT_EQ(device.enrolment(1, 10000, nullptr, &info, &ref), 0);
  std::unique_ptr<BiometricInfo> i(info);
  std::unique_ptr<ReferenceData> r(ref);
  EXPECT_EQ(r->getLen(), 192);
  // A template conversion failure inside the wizard path becomes BIO_ERR_FORMAT.
  bed.Control("finger = 6\nframe_ms = 10\nfail.pbMocConvertTempl = 4");
  EXPECT_EQ(device.enrolment(1, 10000, nullptr, &info, &ref), BIO_ERR_FORMAT);
  bed.Control("finger = 6\nframe_ms = 10\nfail.pbInitialize = 6");
  // An initialisation failure in this path is reported as a communication error.
  EXPECT_EQ(device.enrolment(1, 10000, nullptr, &info, &ref), BIO_ERR_COMM);
  // No finger comes: the wizard's time-out.
  bed.NoFinger();
  // A short timeout of 200 with no finger present makes the wizard time out.
  EXPECT_EQ(device.enrolment(1, 200, nullptr, &info, &ref), BIO_ERR_TIMEOUT);
  // info still held the first enrolment's pointer, so this checks that a failed enrolment writes
  // nullptr into its out parameter.
  EXPECT_EQ(info, nullptr);
}

// ---- Factory ----------------------------------------------------------------------

TEST(Factory, IsSupportedById) {
  // A two-byte algorithm value, used to show that only a one-byte value is accepted.
  const unsigned char two[] = {0x20, 0x00};
  struct Case {
    TaggedData algorithm;
    TaggedData version;
    long want;
  } cases[] = {
      {TaggedData(0x80, 0x20L), TaggedData(0xC0, 0L), 0},
      {TaggedData(0x80, 0x20L), TaggedData(0xC0, 1L), 0},
      {TaggedData(0x80, 0x21L), TaggedData(0xC0, 1L), BIO_ERR_UNKNOWN_ALGORITHM},
      {TaggedData(0x80, 0x20L), TaggedData(0xC0, 2L), BIO_ERR_INVALID_VERSION},
      {TaggedData(0x81, 0x20L), TaggedData(0xC0, 1L), BIO_ERR_PARAM},
      {TaggedData(0x80, 0x20L), TaggedData(0xC1, 1L), BIO_ERR_PARAM},
      {TaggedData(0x80, 2, two), TaggedData(0xC0, 1L), BIO_ERR_PARAM},
      {TaggedData(0x80, 0x20L), TaggedData(0xC0, 0x100L), BIO_ERR_PARAM},
      {TaggedData(0x80, 0, nullptr), TaggedData(0xC0, 1L), BIO_ERR_PARAM},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isSupportedById(&c.algorithm, &c.version), c.want)
        << std::hex << c.algorithm.getTag() << " " << c.version.getTag();
  const TaggedData alg(0x80, 0x20L);
  // Either argument being null is refused.
  EXPECT_EQ(isSupportedById(nullptr, &alg), BIO_ERR_PARAM);
  EXPECT_EQ(isSupportedById(&alg, nullptr), BIO_ERR_PARAM);

  TaggedData* version = nullptr;
  // The default version is tag 0xC0 with value 1, the version written by the BioMatch device. For
  // that reason openBiometricDefaultVersion returns BioMatch devices.
  ASSERT_EQ(getDefaultVersion(&alg, &version), 0);
  std::unique_ptr<TaggedData> v(version);
  EXPECT_EQ(v->getTag(), 0xC0);
  long value = -1;
  EXPECT_EQ(v->getValue(&value), 0);
  EXPECT_EQ(value, 1);
  const TaggedData other(0x80, 0x21L);
  // The default version is refused for an unknown algorithm and for a null out pointer.
  EXPECT_EQ(getDefaultVersion(&other, &version), BIO_ERR_UNKNOWN_ALGORITHM);
  EXPECT_EQ(getDefaultVersion(&alg, nullptr), BIO_ERR_PARAM);
}

TEST(Factory, ByBiometricInfo) {
  BiometricInfo info;
  ASSERT_EQ(info.setAlgorithmId(0x20), 0);
  // The algorithm alone is not enough.
  EXPECT_EQ(isSupportedByBiometricInfo(&info), BIO_ERR_PARAM);  // no A0
  ASSERT_EQ(info.setVersion(1), 0);
  EXPECT_EQ(isSupportedByBiometricInfo(&info), 0);
  EXPECT_EQ(isSupportedByBiometricInfo(nullptr), BIO_ERR_PARAM);
  BiometricInfo v2;
  ASSERT_EQ(v2.setAlgorithmId(0x20), 0);
  ASSERT_EQ(v2.setVersion(2), 0);
  EXPECT_EQ(isSupportedByBiometricInfo(&v2), BIO_ERR_INVALID_VERSION);
  BiometricInfo noAlgorithm;
  ASSERT_EQ(noAlgorithm.setVersion(1), 0);
  // The version alone is not enough either.
  EXPECT_EQ(isSupportedByBiometricInfo(&noAlgorithm), BIO_ERR_PARAM);

  // Opening a device constructs it, and the device loads the library, so the simulator must be in
  // place.
  SimBed bed;
  Biometric* device = nullptr;
  // Version 1 in the template gives a BioMatch device with id 1.
  ASSERT_EQ(openBiometricByBiometricInfo(&info, "test", &device), 0);
  std::unique_ptr<Biometric> d(device);
  EXPECT_NE(dynamic_cast<BiometricPreciseBioMatch11*>(d.get()), nullptr);
  EXPECT_EQ(d->getId(), 1);
  EXPECT_EQ(openBiometricByBiometricInfo(&v2, "test", &device), BIO_ERR_INVALID_VERSION);
  // device still pointed at the first device, so this checks that a refusal writes nullptr.
  EXPECT_EQ(device, nullptr);
}

TEST(Factory, OnlyOnePreciseDevice) {
  SimBed bed;
  const TaggedData alg(0x80, 0x20L);
  const TaggedData v0(0xC0, 0L);
  Biometric* first = nullptr;
  // Version 0 gives the sensor library device, with id 0.
  ASSERT_EQ(openBiometricById(&alg, &v0, "test", &first), 0);
  std::unique_ptr<Biometric> d(first);
  EXPECT_NE(dynamic_cast<BiometricPrecise*>(d.get()), nullptr);
  EXPECT_EQ(dynamic_cast<BiometricPreciseBioMatch11*>(d.get()), nullptr);
  EXPECT_EQ(d->getId(), 0);
  Biometric* second = nullptr;
  // While the first one exists, a second sensor library device is refused as busy, and the out
  // pointer is nulled.
  EXPECT_EQ(openBiometricById(&alg, &v0, "test", &second), BIO_ERR_BUSY);
  EXPECT_EQ(second, nullptr);
  // BioMatch devices are not limited.
  Biometric* b1 = nullptr;
  Biometric* b2 = nullptr;
  ASSERT_EQ(openBiometricDefaultVersion(&alg, "test", &b1), 0);
  // Two BioMatch devices can be open at the same time.
  ASSERT_EQ(openBiometricDefaultVersion(&alg, "test", &b2), 0);
  std::unique_ptr<Biometric> u1(b1), u2(b2);
  EXPECT_EQ(b1->getId(), 1);
  // Destroying the first sensor library device frees its slot, so the next open succeeds.
  d.reset();
  ASSERT_EQ(openBiometricById(&alg, &v0, "test", &second), 0);
  delete second;
  // A null out pointer is refused.
  EXPECT_EQ(openBiometricById(&alg, &v0, "test", nullptr), BIO_ERR_PARAM);
}

}  // namespace
