// BiometricPrecise: the fingerprint device over the sensor library and the
// match-on-card library (algorithm version 0).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "device/capture_timeout.h"
#include "device/device_common.h"
#include "device/pb_libraries.h"
#include "device/position_text.h"
#include "vexa/bio/biometric.h"
#include "vexa/bio/biometric_info.h"
#include "vexa/platform/trace.h"

namespace vexa::bio {
namespace {

// Drives a fingerprint device through two loaded libraries: a sensor library that reads images and
// builds host templates, and a match-on-card library that turns an image into a verification
// record or a host template into a card reference plus proprietary data. PbLibraries::Load opens
// both libraries and resolves their entry points; the constructor stores its outcome in m_pbState,
// which the device paths check before they call into a library. getVerificationData and enrolment
// each bracket their work between beginCapture and endCapture, and both rely on
// readSensorAndPreprocess, which polls the sensor until a usable image arrives or an error or
// cancel ends the loop. Enrolment either runs the library's wizard in time slices or keeps the
// best of several captures. It then converts the result into the enrolment objects. A process-wide
// atomic counts the devices built by the library-loading constructor.
template <class Fn>
bool Resolve(vexa::SharedLibrary& lib, const char* name, Fn& out) {
  out = lib.Function<Fn>(name);
  if (out == nullptr) Trace(2, "fingerprint library: %s missing\n", name);
  return out != nullptr;
}

// Bounds on what the sensor library reports: a raw image and a host template
// larger than these are taken as a broken library.
constexpr unsigned long kMaxRawImageSize = 4UL << 20;
// 4UL << 20 is 4,194,304 bytes and 64UL << 10 is 65,536 bytes. Sizes the library reports are
// checked against these bounds before any buffer of that size is allocated.
constexpr unsigned long kMaxHostTemplateSize = 64UL << 10;

// Only the library-loading constructor increments this counter, and it also sets m_counted. The
// destructor decrements only when m_counted is set, so the count stays balanced.
std::atomic<long> g_liveDevices{0};  // BiometricPrecise devices (version 0) alive

}  // namespace

// The sensor library is opened first. If the match-on-card library then fails to open, the sensor
// library is closed again, so a false result never leaves one of them open.
bool PbLibraries::Load() {
  const std::string pbPath = FingerprintLibraryPath("BioSensorLibrary", "libpb.so");
  const std::string mocPath = FingerprintLibraryPath("BioMocLibrary", "libpbmoc.so");
  if (!pb.Open(pbPath.c_str())) {
    Trace(2, "sensor library %s not loaded: %s\n", pbPath.c_str(), pb.Error().c_str());
    return false;
  }
  if (!moc.Open(mocPath.c_str())) {
    Trace(2, "match-on-card library %s not loaded: %s\n", mocPath.c_str(), moc.Error().c_str());
    pb.Close();
    return false;
  }
  // `&=` is used instead of `&&` so that every Resolve runs and each missing name is traced. A
  // single missing symbol still makes Load fail.
  bool ok = true;
  ok &= Resolve(pb, "pbInitialize", pbInitialize);
  ok &= Resolve(pb, "pbClose", pbClose);
  ok &= Resolve(pb, "pbGetRawImageSize", pbGetRawImageSize);
  ok &= Resolve(pb, "pbGetRawImage", pbGetRawImage);
  ok &= Resolve(pb, "pbFingerPresent", pbFingerPresent);
  ok &= Resolve(pb, "pbFingerPosition", pbFingerPosition);
  ok &= Resolve(pb, "pbTextureQuality", pbTextureQuality);
  ok &= Resolve(pb, "pbGetTemplateSize", pbGetTemplateSize);
  ok &= Resolve(pb, "pbEnroll", pbEnroll);
  ok &= Resolve(pb, "pbEnrollWiz", pbEnrollWiz);
  ok &= Resolve(moc, "pbMocPreprocess", pbMocPreprocess);
  ok &= Resolve(moc, "pbMocConvertTempl", pbMocConvertTempl);
  // Both libraries are closed on failure. The device is then marked BIO_ERR_NOT_INIT, so no path
  // calls the resolved pointers.
  if (!ok) {
    moc.Close();
    pb.Close();
  }
  return ok;
}

}  // namespace vexa::bio

using vexa::bio::kBioDeviceCodes;
using vexa::bio::TranslatePb;

// The device counts itself before allocating, so the destructor's decrement matches even when
// allocation fails. Any exception from Load is swallowed and reported as BIO_ERR_NOT_INIT. m_pb is
// kept even after a failed load so that the destructor deletes it.
BiometricPrecise::BiometricPrecise(long id, const char* /*name*/) noexcept {
  setId(id);
  m_counted = true;
  vexa::bio::g_liveDevices.fetch_add(1);
  auto* libs = new (std::nothrow) vexa::bio::PbLibraries;
  if (libs == nullptr) {
    m_pbState = BIO_ERR_MEMORY;
    return;
  }
  bool loaded = false;
  try {
    loaded = libs->Load();
  } catch (...) {
  }
  m_pb = libs;
  m_pbState = loaded ? BIO_SUCCESS : BIO_ERR_NOT_INIT;
}

// Sets only the id. No library is loaded and the live-device counter is not incremented.
BiometricPrecise::BiometricPrecise(long id, const char* /*name*/, NoSensorLibraries) noexcept { setId(id); }

BiometricPrecise::~BiometricPrecise() {
  delete m_pb;
  if (m_counted) vexa::bio::g_liveDevices.fetch_sub(1);
}

long BiometricPrecise::liveDevices() noexcept { return vexa::bio::g_liveDevices.load(); }

// Accepts -1 or any positive value. For example, 0 or -5 yields BIO_ERR_PARAM. In enrolWithWizard,
// -1 means that no deadline applies.
long BiometricPrecise::checkTimeout(long timeout) noexcept {
  return (timeout == -1 || timeout > 0) ? BIO_SUCCESS : BIO_ERR_PARAM;
}

// A stored load failure is returned before pbInitialize is ever called.
long BiometricPrecise::openDevice() {
  if (m_pb == nullptr) return BIO_SUCCESS;  // the BioMatch device needs no sensor library
  if (m_pbState != BIO_SUCCESS) return m_pbState;
  return TranslatePb(m_pb->pbInitialize());
}

// When there is no library, or loading failed, there is nothing to close, and this counts as
// success.
long BiometricPrecise::closeDevice() {
  if (m_pb == nullptr || m_pbState != BIO_SUCCESS) return BIO_SUCCESS;
  return TranslatePb(m_pb->pbClose());
}

// The sensor counts as present when a capture can begin, and the capture is ended again at once.
// The output is cleared first, so every failure leaves it null.
long BiometricPrecise::getSensors(StringList** sensors) {
  return vexa::BoundaryTraced(kBioDeviceCodes, "BiometricPrecise::getSensors", [&]() -> long {
    if (sensors == nullptr) return BIO_ERR_PARAM;
    *sensors = nullptr;
    if (m_pbState != BIO_SUCCESS) return m_pbState;
    // The sensor library has one sensor: it is there when it opens.
    long rc = beginCapture();
    if (rc != BIO_SUCCESS) return rc;
    endCapture();
    static constexpr char kName[] = "Precise Biometrics sensor";
    auto list = std::make_unique<StringList>(1);
    if (list->allocateString(0, sizeof kName) != BIO_SUCCESS) return BIO_ERR_MEMORY;
    // sizeof kName includes the terminating NUL, so the copied name is terminated.
    std::memcpy(list->getString(0), kName, sizeof kName);
    *sensors = list.release();
    return BIO_SUCCESS;
  });
}

long BiometricPrecise::setupConfigurationData(long level, ConfigurationData** data) {
  if (data == nullptr) return BIO_ERR_PARAM;
  *data = nullptr;
  const vexa::bio::SecurityLevel* row = vexa::bio::FindSecurityLevel(level);
  if (row == nullptr) return BIO_ERR_PARAM;
  auto config = std::make_unique<ConfigurationData>(static_cast<long>(row->precise.size()), row->precise.data());
  // A length that differs from the requested size is treated as a failed allocation.
  if (config->getLen() != static_cast<long>(row->precise.size())) return BIO_ERR_MEMORY;
  *data = config.release();
  return BIO_SUCCESS;
}

long BiometricPrecise::getConfigurationData(long level, ConfigurationData** data) {
  return vexa::BoundaryTraced(kBioDeviceCodes, "BiometricPrecise::getConfigurationData",
                              [&]() -> long { return setupConfigurationData(level, data); });
}

// The reference must be longer than its header, because the header is stripped and the body must
// not be empty. For example, referenceLen equal to kReferenceHeaderSize gives BIO_ERR_FORMAT. A
// zero propLen is rejected as well.
long BiometricPrecise::makeEnrolmentObjects(const unsigned char* reference, std::size_t referenceLen,
                                            const unsigned char* prop, std::size_t propLen, BiometricInfo** info,
                                            ReferenceData** ref) {
  using vexa::bio::kReferenceHeaderSize;
  if (referenceLen <= kReferenceHeaderSize || referenceLen > vexa::bio::kMaxReferenceSize || propLen == 0 ||
      propLen > vexa::bio::kMaxPropDataSize)
    return BIO_ERR_FORMAT;
  auto bioInfo = std::make_unique<BiometricInfo>();
  long rc = bioInfo->setAlgorithmId(0x20);
  if (rc == BIO_SUCCESS) rc = bioInfo->setVersion(getId());
  if (rc == BIO_SUCCESS) rc = bioInfo->setType(8);
  if (rc == BIO_SUCCESS) rc = bioInfo->setPropData(static_cast<long>(propLen), prop);
  if (rc != BIO_SUCCESS) return rc;
  {
    // The template must fit the card's element as a whole (its lengths are
    // one byte): proprietary data that fits alone may still make it too long.
    RawData* encoded = nullptr;
    // The info is encoded only to test whether it fits. The encoded data is freed at the end of
    // the block, and a non-positive result or a length mismatch counts as a format error.
    const long enc = bioInfo->toRawData(&encoded);
    std::unique_ptr<RawData> owned(encoded);
    if (enc == BIO_ERR_MEMORY) return enc;
    if (enc <= 0 || owned == nullptr || owned->getLen() != enc) return BIO_ERR_FORMAT;
  }
  // The stored reference holds only the bytes after the header.
  const long bodyLen = static_cast<long>(referenceLen - kReferenceHeaderSize);
  auto reference2 = std::make_unique<ReferenceDataPrecise>(bodyLen, reference + kReferenceHeaderSize);
  // Both outputs are assigned only after both objects are built, so the caller receives both or
  // neither.
  if (reference2->getLen() != bodyLen) return BIO_ERR_MEMORY;
  *info = bioInfo.release();
  *ref = reference2.release();
  return BIO_SUCCESS;
}

// Works in two modes. With info, the first image that shows a finger is turned into a verification
// record, using the card's proprietary data. Without info, the image must pass the position and
// texture checks and becomes a host template with a quality value. All sizes are queried and
// bounded before the capture starts.
long BiometricPrecise::readSensorAndPreprocess(BiometricInfo* info, Notify* notify, long timeout, RawData** data,
                                               long* quality) {
  if (data == nullptr) return BIO_ERR_PARAM;
  *data = nullptr;
  if (quality != nullptr) *quality = 0;
  if (m_pb == nullptr) return BIO_ERR_NOT_INIT;
  if (m_pbState != BIO_SUCCESS) return m_pbState;
  long rc = checkTimeout(timeout);
  if (rc != BIO_SUCCESS) return rc;
  vexa::bio::PbLibraries& pb = *m_pb;

  unsigned long imageSize = 0;
  rc = TranslatePb(pb.pbGetRawImageSize(&imageSize));
  if (rc != BIO_SUCCESS) return rc;
  if (imageSize == 0 || imageSize > vexa::bio::kMaxRawImageSize) return BIO_ERR_FORMAT;

  vexa::SecureBytes prop;
  unsigned long templateSize = 0;
  // Verification mode needs the card's proprietary data, and host-template mode needs the
  // library's template size. Empty proprietary data is a format error.
  if (info != nullptr) {
    RawData* raw = nullptr;
    rc = info->getPropData(&raw);
    std::unique_ptr<RawData> owned(raw);
    if (rc != BIO_SUCCESS) return rc;
    if (owned == nullptr || owned->getLen() <= 0) return BIO_ERR_FORMAT;
    prop.assign(owned->getData(), owned->getData() + owned->getLen());
  } else {
    rc = TranslatePb(pb.pbGetTemplateSize(&templateSize));
    if (rc != BIO_SUCCESS) return rc;
    if (templateSize == 0 || templateSize > vexa::bio::kMaxHostTemplateSize) return BIO_ERR_FORMAT;
  }

  // Images and records show the finger: wiping buffers.
  vexa::SecureBytes image(imageSize);
  vexa::SecureBytes record;
  unsigned long imageLen = 0;
  const char* lastText = nullptr;
  // Texts are compared by pointer, so a hint repeated over consecutive images is shown only once.
  auto hint = [&](const char* text) {
    if (notify != nullptr && text != lastText) notify->showText(text);
    lastText = text;
  };

  // A time-out of the capture before this one (of the same enrolment) is
  // forgotten: only this capture's own time-out ends it.
  startCaptureClock(timeout);
  // The guard is given timeOut as its callback. It is stopped right after the loop, before the
  // finger-release notice.
  vexa::bio::CaptureTimeout timeoutGuard(timeout, [this] { timeOut(); });
  if (notify != nullptr) notify->startCapture();
  // Every iteration either continues, when there is no finger or the position or texture is bad,
  // or breaks with rc holding the outcome.
  for (;;) {
    if (isCancelled()) {
      rc = cancelCode();
      break;
    }
    // Resetting the length keeps a value from an earlier image from passing the check below.
    imageLen = 0;
    rc = TranslatePb(pb.pbGetRawImage(image.data(), image.size(), &imageLen));
    if (rc != BIO_SUCCESS) break;
    if (imageLen == 0 || imageLen > image.size()) {
      rc = BIO_ERR_FORMAT;
      break;
    }
    // Checked again so that a cancel arriving during the image read ends the loop before the
    // finger test.
    if (isCancelled()) {
      rc = cancelCode();
      break;
    }
    int present = 0;
    rc = TranslatePb(pb.pbFingerPresent(image.data(), imageLen, &present));
    if (rc != BIO_SUCCESS) break;
    if (present == 0) continue;
    // Verification mode skips the position and texture checks. The preprocess result, whether
    // success or failure, always ends the loop.
    if (info != nullptr) {
      // The verification record for the card's template.
      record.assign(PBB_MAX_RECORD_SIZE, 0);
      unsigned long recordLen = 0;
      rc = TranslatePb(pb.pbMocPreprocess(prop.data(), prop.size(), image.data(), imageLen, record.data(),
                                          record.size(), &recordLen));
      if (rc == BIO_SUCCESS && (recordLen == 0 || recordLen > record.size())) rc = BIO_ERR_FORMAT;
      if (rc == BIO_SUCCESS) record.resize(recordLen);
      break;
    }
    // The quality check: the finger must reach every edge of the sensor and
    // show a good texture.
    int top = 0, bottom = 0, left = 0, right = 0;
    rc = TranslatePb(pb.pbFingerPosition(image.data(), imageLen, &top, &bottom, &left, &right));
    if (rc != BIO_SUCCESS) break;
    // PositionText returns null for an acceptable position. Any text means that the finger must
    // move, so a hint is shown and another image is read.
    if (const char* text = vexa::bio::PositionText(top, bottom, left, right)) {
      hint(text);
      continue;
    }
    int good = 0;
    long q = 0;
    rc = TranslatePb(pb.pbTextureQuality(image.data(), imageLen, &good, &q));
    if (rc != BIO_SUCCESS) break;
    if (good == 0) {
      hint(vexa::bio::kBrightnessText);
      continue;
    }
    break;
  }
  timeoutGuard.stop();
  // Sent on every exit from the loop, including an error or a cancel, so each startCapture notice
  // is matched.
  if (notify != nullptr) notify->releaseFinger();
  if (rc != BIO_SUCCESS) return rc;

  if (info != nullptr) {
    // getVerificationData relies on this concrete type when it casts the result.
    auto out = std::make_unique<VerificationDataPrecise>(static_cast<long>(record.size()), record.data());
    if (out->getLen() != static_cast<long>(record.size())) return BIO_ERR_MEMORY;
    *data = out.release();
    return BIO_SUCCESS;
  }
  vexa::SecureBytes tmpl(templateSize);
  unsigned long tmplLen = 0;
  long q = 0;
  rc = TranslatePb(pb.pbEnroll(image.data(), imageLen, tmpl.data(), tmpl.size(), &tmplLen, &q));
  if (rc != BIO_SUCCESS) return rc;
  if (tmplLen == 0 || tmplLen > tmpl.size()) return BIO_ERR_FORMAT;
  auto out = std::make_unique<RawData>(static_cast<long>(tmplLen), tmpl.data());
  if (out->getLen() != static_cast<long>(tmplLen)) return BIO_ERR_MEMORY;
  *data = out.release();
  // The quality is clamped to 0..127. For example, 200 becomes 127 and -5 becomes 0, matching the
  // maximum that enrolment passes to progress.
  if (quality != nullptr) *quality = std::clamp(q, 0L, 127L);
  return BIO_SUCCESS;
}

// Checks are made in this order: parameters, time-out, library state, then beginCapture. Once a
// capture has begun, Release calls endCapture on every return.
long BiometricPrecise::getVerificationData(BiometricInfo* info, long timeout, Notify* notify,
                                           VerificationData** data) {
  return vexa::BoundaryTraced(kBioDeviceCodes, "BiometricPrecise::getVerificationData", [&]() -> long {
    if (info == nullptr || data == nullptr) return BIO_ERR_PARAM;
    *data = nullptr;
    long rc = checkTimeout(timeout);
    if (rc != BIO_SUCCESS) return rc;
    if (m_pbState != BIO_SUCCESS) return m_pbState;
    rc = beginCapture();
    if (rc != BIO_SUCCESS) return rc;
    struct Release {
      BiometricPrecise* self;
      ~Release() { self->endCapture(); }
    } release{this};
    RawData* raw = nullptr;
    rc = readSensorAndPreprocess(info, notify, timeout, &raw, nullptr);
    if (rc != BIO_SUCCESS) return rc;
    *data = static_cast<VerificationData*>(raw);  // made as a VerificationDataPrecise
    return BIO_SUCCESS;
  });
}

long BiometricPrecise::captureTemplate(Notify* notify, long timeout, vexa::SecureBytes& tmpl, long* quality) {
  RawData* raw = nullptr;
  const long rc = readSensorAndPreprocess(nullptr, notify, timeout, &raw, quality);
  // The RawData is freed whatever the outcome. On success it is copied into tmpl.
  std::unique_ptr<RawData> owned(raw);
  if (rc != BIO_SUCCESS) return rc;
  tmpl.assign(owned->getData(), owned->getData() + owned->getLen());
  return BIO_SUCCESS;
}

long BiometricPrecise::enrolWithWizard(long timeout, vexa::SecureBytes& tmpl) {
  // The wizard has no window here and nothing reaches it while it runs: it
  // gets slices of at most this long, and between them the cancel and the
  // time-out are looked at.
  constexpr long kSliceMs = 500;
  using Clock = std::chrono::steady_clock;
  unsigned long size = 0;
  long rc = TranslatePb(m_pb->pbGetTemplateSize(&size));
  if (rc != BIO_SUCCESS) return rc;
  if (size == 0 || size > vexa::bio::kMaxHostTemplateSize) return BIO_ERR_FORMAT;
  tmpl.assign(size, 0);
  // The deadline matters only for a positive time-out. With -1, the wizard runs in 500 ms slices
  // until it finishes, fails or is cancelled.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
  for (;;) {
    // A cancel seen between slices returns BIO_ERR_USER_BREAK directly rather than cancelCode().
    if (isCancelled() != 0) return BIO_ERR_USER_BREAK;
    long slice = kSliceMs;
    if (timeout > 0) {
      const long left = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) return BIO_ERR_TIMEOUT;
      // The last slice is shortened to the time left. For example, a 1200 ms time-out gives slices
      // of 500, 500 and then about 200 ms.
      slice = std::min(slice, left);
    }
    unsigned long len = 0;
    const auto sliceStart = Clock::now();
    const long wizard = m_pb->pbEnrollWiz(slice, tmpl.data(), tmpl.size(), &len);
    // A "cancelled" that comes once the slice's time is up is the end of the
    // slice: on to the next one.
    if (wizard == PB_E_CANCELLED && Clock::now() - sliceStart >= std::chrono::milliseconds(slice)) continue;
    rc = TranslatePb(wizard);
    if (rc != BIO_SUCCESS) return rc;
    if (len == 0 || len > tmpl.size()) return BIO_ERR_FORMAT;
    tmpl.resize(len);
    return BIO_SUCCESS;
  }
}

// Without notify, the wizard does the whole capture and count is ignored. With notify, count must
// be positive, and count templates are captured.
long BiometricPrecise::enrolment(long count, long timeout, Notify* notify, BiometricInfo** info,
                                 ReferenceData** ref) {
  return vexa::BoundaryTraced(kBioDeviceCodes, "BiometricPrecise::enrolment", [&]() -> long {
    if (info == nullptr || ref == nullptr) return BIO_ERR_PARAM;
    *info = nullptr;
    *ref = nullptr;
    if (notify != nullptr && count <= 0) return BIO_ERR_PARAM;
    long rc = checkTimeout(timeout);
    if (rc != BIO_SUCCESS) return rc;
    // The device built without libraries cannot enrol.
    if (m_pb == nullptr) return BIO_ERR_NOT_INIT;
    if (m_pbState != BIO_SUCCESS) return m_pbState;
    rc = beginCapture();
    if (rc != BIO_SUCCESS) return rc;
    struct Release {
      BiometricPrecise* self;
      ~Release() { self->endCapture(); }
    } release{this};

    vexa::SecureBytes best;
    if (notify == nullptr) {
      rc = enrolWithWizard(timeout, best);
      if (rc != BIO_SUCCESS) return rc;
    } else {
      // Starting at -1 ensures that the first capture is kept even at quality 0. The strict
      // comparison keeps the earlier template when qualities tie.
      long bestQuality = -1;
      for (long i = 0; i < count; ++i) {
        vexa::SecureBytes tmpl;
        long quality = 0;
        rc = captureTemplate(notify, timeout, tmpl, &quality);
        if (rc != BIO_SUCCESS) return rc;
        notify->progress(quality, 127);
        if (quality > bestQuality) {
          bestQuality = quality;
          best.swap(tmpl);
        }
      }
    }
    // The buffers are sized at the maximums that makeEnrolmentObjects accepts. Zero lengths are
    // left for it to reject.
    vexa::SecureBytes reference(vexa::bio::kMaxReferenceSize);
    vexa::SecureBytes prop(vexa::bio::kMaxPropDataSize);
    unsigned long referenceLen = 0, propLen = 0;
    rc = TranslatePb(m_pb->pbMocConvertTempl(best.data(), best.size(), reference.data(), reference.size(),
                                             &referenceLen, prop.data(), prop.size(), &propLen));
    if (rc != BIO_SUCCESS) return rc;
    if (referenceLen > reference.size() || propLen > prop.size()) return BIO_ERR_FORMAT;
    return makeEnrolmentObjects(reference.data(), referenceLen, prop.data(), propLen, info, ref);
  });
}
