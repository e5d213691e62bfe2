// The sensor library ("libpb.so") and the match-on-card library
// ("libpbmoc.so") of the simulated sensor.
//
// Decisions where the calling interface leaves room:
//   - pbGetRawImage and pbEnrollWiz need the sensor opened with pbInitialize
//     (PB_E_NOT_INIT otherwise); the analysis functions (pbFingerPresent,
//     pbFingerPosition, pbTextureQuality, pbEnroll) and the match-on-card
//     functions work on the bytes alone.
//   - The last pbClose ends a pbGetRawImage (PB_E_NOT_INIT) or pbEnrollWiz
//     (PB_E_CANCELLED) that waits for its frame: with no time-out, this is how
//     the sensor library's own wizard, waiting for a finger, is stopped.
//   - pbEnrollWiz waits for a finger with good texture reaching every edge;
//     at its time-out it gives PB_E_CANCELLED (the sensor library has no
//     time-out code; the caller knows it set one).
//   - An image that shows no finger, or that is not a frame of this sensor,
//     gives PB_E_FORMAT to pbEnroll and pbMocPreprocess; proprietary data or a
//     host template that is not the simulator's gives PB_E_PARAM to
//     pbMocPreprocess and PB_E_FORMAT to pbMocConvertTempl.
//   - pbMocConvertTempl's reference carries the header 00 03 01 B6 00 00.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "guard.h"
#include "vexa/bio/sensor_api.h"
#include "vexa/platform/export.h"

using namespace vexa::biosim;

namespace {

struct SensorState {
  std::mutex m;  // guards users and generation
  std::condition_variable cv;  // frame waits wake when the last user closes the sensor
  long users = 0;
  unsigned long generation = 0;  // counts the closings to 0 users
};

SensorState& Sensor() {
  static SensorState s;
  return s;
}

enum class Wait { Frame, Closed };

// Sleeps one frame, or less when the sensor is closed meanwhile. PB_OK, or
// PB_E_NOT_INIT when the sensor is not open at the start.
long WaitFrame(long frameMs, Wait& how) {
  SensorState& s = Sensor();
  std::unique_lock lock(s.m);
  if (s.users == 0) return PB_E_NOT_INIT;
  const unsigned long gen = s.generation;
  bool closed = s.cv.wait_for(lock, std::chrono::milliseconds(frameMs), [&] { return s.generation != gen; });
  how = closed ? Wait::Closed : Wait::Frame;
  return PB_OK;
}

constexpr unsigned char kMocThreshold = 0xB6;

}  // namespace

extern "C" {

VEXA_API long pbInitialize(void) {
  return Guard("pbInitialize", PB_E_MEMORY, [&](const Control& c) -> long {
    if (c.sensors == 0) return PB_E_DEVICE;
    SensorState& s = Sensor();
    std::lock_guard lock(s.m);
    ++s.users;
    return PB_OK;
  });
}

VEXA_API long pbClose(void) {
  return Guard("pbClose", PB_E_MEMORY, [&](const Control&) -> long {
    SensorState& s = Sensor();
    std::lock_guard lock(s.m);
    if (s.users == 0) return PB_E_NOT_INIT;
    if (--s.users == 0) {
      ++s.generation;
      s.cv.notify_all();
    }
    return PB_OK;
  });
}

VEXA_API long pbGetRawImageSize(unsigned long* size) {
  return Guard("pbGetRawImageSize", PB_E_MEMORY, [&](const Control&) -> long {
    if (size == nullptr) return PB_E_PARAM;
    *size = kRawImageSize;
    return PB_OK;
  });
}

VEXA_API long pbGetRawImage(unsigned char* image, unsigned long capacity, unsigned long* len) {
  return Guard("pbGetRawImage", PB_E_MEMORY, [&](const Control& c) -> long {
    if (image == nullptr || len == nullptr) return PB_E_PARAM;
    if (capacity < kRawImageSize) {
      *len = kRawImageSize;
      return PB_E_PARAM;
    }
    Wait how = Wait::Frame;
    if (long rc = WaitFrame(c.frameMs, how); rc != PB_OK) return rc;
    if (how == Wait::Closed) return PB_E_NOT_INIT;
    FrameInfo frame;
    ReadControl().Frame(frame);  // what lies on the sensor at the end of the frame
    Bytes bytes;
    MakeFrame(frame, bytes);
    std::memcpy(image, bytes.data(), bytes.size());
    *len = bytes.size();
    return PB_OK;
  });
}

VEXA_API long pbFingerPresent(const unsigned char* image, unsigned long len, int* present) {
  return Guard("pbFingerPresent", PB_E_MEMORY, [&](const Control&) -> long {
    if (image == nullptr || present == nullptr) return PB_E_PARAM;
    FrameInfo frame;
    if (!ReadFrame(image, len, frame)) return PB_E_FORMAT;
    *present = frame.present ? 1 : 0;
    return PB_OK;
  });
}

VEXA_API long pbFingerPosition(const unsigned char* image, unsigned long len, int* top, int* bottom, int* left,
                               int* right) {
  return Guard("pbFingerPosition", PB_E_MEMORY, [&](const Control&) -> long {
    if (image == nullptr || top == nullptr || bottom == nullptr || left == nullptr || right == nullptr)
      return PB_E_PARAM;
    FrameInfo frame;
    if (!ReadFrame(image, len, frame)) return PB_E_FORMAT;
    *top = (frame.edges & kEdgeTop) ? 1 : 0;
    *bottom = (frame.edges & kEdgeBottom) ? 1 : 0;
    *left = (frame.edges & kEdgeLeft) ? 1 : 0;
    *right = (frame.edges & kEdgeRight) ? 1 : 0;
    return PB_OK;
  });
}

VEXA_API long pbTextureQuality(const unsigned char* image, unsigned long len, int* good, long* quality) {
  return Guard("pbTextureQuality", PB_E_MEMORY, [&](const Control&) -> long {
    if (image == nullptr || good == nullptr || quality == nullptr) return PB_E_PARAM;
    FrameInfo frame;
    if (!ReadFrame(image, len, frame)) return PB_E_FORMAT;
    *quality = frame.quality;
    *good = frame.present && frame.quality >= kGoodTexture ? 1 : 0;
    return PB_OK;
  });
}

VEXA_API long pbGetTemplateSize(unsigned long* size) {
  return Guard("pbGetTemplateSize", PB_E_MEMORY, [&](const Control&) -> long {
    if (size == nullptr) return PB_E_PARAM;
    *size = kHostTemplateSize;
    return PB_OK;
  });
}

VEXA_API long pbEnroll(const unsigned char* image, unsigned long len, unsigned char* tmpl, unsigned long capacity,
                       unsigned long* tmplLen, long* quality) {
  return Guard("pbEnroll", PB_E_MEMORY, [&](const Control&) -> long {
    if (image == nullptr || tmpl == nullptr || tmplLen == nullptr || quality == nullptr) return PB_E_PARAM;
    if (capacity < kHostTemplateSize) {
      *tmplLen = kHostTemplateSize;
      return PB_E_PARAM;
    }
    FrameInfo frame;
    if (!ReadFrame(image, len, frame) || !frame.present) return PB_E_FORMAT;
    Bytes t;
    MakeHostTemplate(frame, t);
    std::memcpy(tmpl, t.data(), t.size());
    *tmplLen = t.size();
    *quality = frame.quality;
    return PB_OK;
  });
}

VEXA_API long pbEnrollWiz(long timeoutMs, unsigned char* tmpl, unsigned long capacity, unsigned long* tmplLen) {
  return Guard("pbEnrollWiz", PB_E_MEMORY, [&](const Control& first) -> long {
    if (tmpl == nullptr || tmplLen == nullptr || timeoutMs < -1) return PB_E_PARAM;
    if (capacity < kHostTemplateSize) {
      *tmplLen = kHostTemplateSize;
      return PB_E_PARAM;
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    long frameMs = first.frameMs;
    for (;;) {
      Wait how = Wait::Frame;
      if (long rc = WaitFrame(frameMs, how); rc != PB_OK) return rc;
      if (how == Wait::Closed) return PB_E_CANCELLED;
      Control c = ReadControl();
      frameMs = c.frameMs;
      FrameInfo frame;
      c.Frame(frame);
      if (frame.present && frame.edges == kEdgesAll && frame.quality >= kGoodTexture) {
        Bytes t;
        MakeHostTemplate(frame, t);
        std::memcpy(tmpl, t.data(), t.size());
        *tmplLen = t.size();
        return PB_OK;
      }
      if (timeoutMs >= 0 && Clock::now() - start >= std::chrono::milliseconds(timeoutMs)) return PB_E_CANCELLED;
    }
  });
}

VEXA_API long pbMocPreprocess(const unsigned char* propData, unsigned long propLen, const unsigned char* image,
                              unsigned long imageLen, unsigned char* record, unsigned long capacity,
                              unsigned long* recordLen) {
  return Guard("pbMocPreprocess", PB_E_MEMORY, [&](const Control&) -> long {
    if (propData == nullptr || image == nullptr || record == nullptr || recordLen == nullptr) return PB_E_PARAM;
    if (capacity < kRecordSize) {
      *recordLen = kRecordSize;
      return PB_E_PARAM;
    }
    Binding binding{};
    if (!ReadProprietary(propData, propLen, binding)) return PB_E_PARAM;
    FrameInfo frame;
    if (!ReadFrame(image, imageLen, frame) || !frame.present) return PB_E_FORMAT;
    Bytes r;
    MakeRecord(binding, frame, r);
    std::memcpy(record, r.data(), r.size());
    *recordLen = r.size();
    return PB_OK;
  });
}

VEXA_API long pbMocConvertTempl(const unsigned char* hostTmpl, unsigned long hostLen, unsigned char* ref,
                                unsigned long refCapacity, unsigned long* refLen, unsigned char* prop,
                                unsigned long propCapacity, unsigned long* propLen) {
  return Guard("pbMocConvertTempl", PB_E_MEMORY, [&](const Control&) -> long {
    if (hostTmpl == nullptr || ref == nullptr || refLen == nullptr || prop == nullptr || propLen == nullptr)
      return PB_E_PARAM;
    if (refCapacity < kReferenceSize || propCapacity < kProprietarySize) {
      *refLen = kReferenceSize;
      *propLen = kProprietarySize;
      return PB_E_PARAM;
    }
    long quality = 0;
    Features f;
    if (!ReadHostTemplate(hostTmpl, hostLen, quality, f)) return PB_E_FORMAT;
    Bytes r, p;
    MakeReference(f, kMocThreshold, r);
    MakeProprietary(f, p);
    std::memcpy(ref, r.data(), r.size());
    *refLen = r.size();
    std::memcpy(prop, p.data(), p.size());
    *propLen = p.size();
    return PB_OK;
  });
}

}  // extern "C"
