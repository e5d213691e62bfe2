// The simulated sensor's data: finger features, the record layouts described
// in vexa/biosim/match_rule.h, sensor frames and the matching score. Shared by
// the simulated sensor library and the matching rule library, so that both
// judge a record the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vexa::biosim {

// Wipes n bytes at p (OPENSSL_cleanse: not optimised away).
void Wipe(void* p, std::size_t n) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Bytes of templates and records: wiped when released (also the old block when
// the vector grows).
using Bytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// Wipes a fixed-size array when it goes out of scope.
template <std::size_t N>
struct WipedArray {
  std::array<unsigned char, N> b{};
  WipedArray() = default;
  WipedArray(const WipedArray&) = delete;
  WipedArray& operator=(const WipedArray&) = delete;
  ~WipedArray() { Wipe(b.data(), N); }
  unsigned char* data() noexcept { return b.data(); }
  const unsigned char* data() const noexcept { return b.data(); }
  unsigned char& operator[](std::size_t i) noexcept { return b[i]; }
  const unsigned char& operator[](std::size_t i) const noexcept { return b[i]; }
};

constexpr std::size_t kFeatureSize = 32;
constexpr std::size_t kBindingSize = 16;
constexpr std::size_t kCheckSize = 8;

constexpr std::size_t kReferenceSize = 198;
constexpr std::size_t kReferenceHeaderSize = 6;
constexpr std::size_t kReferenceBodySize = 192;
constexpr std::size_t kProprietarySize = 48;
constexpr std::size_t kRecordSize = 720;
// The record of a BioMatch capture that pb_verify compares with an enrolment:
//   0..3 "VXCR"  4 version 1  5 quality  6..7 zero  8..39 features  40..47 check
constexpr std::size_t kCaptureSize = 48;
// A host template of the sensor library (pbEnroll, pbEnrollWiz):
//   0..3 "VXHT"  4 version 1  5 quality  6..7 zero  8..39 features  40..47 check
//   48..63 filler
constexpr std::size_t kHostTemplateSize = 64;

// A sensor frame as the sensor library hands it out (a raw image):
//   0..3 "VXRI"  4 version 1  5 finger present (0/1)  6 quality (0..127)
//   7 edges the finger reaches (kEdge* bits)  8..39 features (zero without
//   finger)  40..47 check  48.. pixels, kFrameWidth x kFrameHeight, 8-bit grey
constexpr unsigned kFrameWidth = 96;
constexpr unsigned kFrameHeight = 96;
constexpr std::size_t kFrameHeaderSize = 48;
constexpr std::size_t kFramePixels = std::size_t{kFrameWidth} * kFrameHeight;
constexpr std::size_t kRawImageSize = kFrameHeaderSize + kFramePixels;

constexpr unsigned kEdgeTop = 1, kEdgeBottom = 2, kEdgeLeft = 4, kEdgeRight = 8;
constexpr unsigned kEdgesAll = 15;
constexpr long kMaxQuality = 127;
constexpr long kGoodTexture = 40;  // texture is good from this quality up

using Features = WipedArray<kFeatureSize>;
using Binding = std::array<unsigned char, kBindingSize>;

// What a frame shows.
struct FrameInfo {
  bool present = false;
  long quality = 0;  // 0..127, 0 without finger
  unsigned edges = 0;
  Features features;  // zero without finger
};

// The feature digest of a person's finger (0..9).
void FingerFeatures(std::string_view person, int finger, Features& out);
// The binding derived from features.
Binding BindingOf(const Features& f);

// Record builders; each writes exactly its layout's size into out.
void MakeReference(const Features& f, unsigned char threshold, Bytes& out);
void MakeProprietary(const Features& f, Bytes& out);
void MakeRecord(const Binding& binding, const FrameInfo& frame, Bytes& out);
void MakeCapture(const FrameInfo& frame, Bytes& out);
void MakeHostTemplate(const FrameInfo& frame, Bytes& out);

// Record readers: false when the bytes are not of that layout (size, magic,
// version, check). The outputs are filled only on success.
bool ReadReferenceBody(const unsigned char* body, std::size_t len, Binding& binding, Features& f);
bool ReadReference(const unsigned char* ref, std::size_t len, Binding& binding, Features& f);
bool ReadProprietary(const unsigned char* prop, std::size_t len, Binding& binding);
// The record's binding, quality and the masked features still masked.
bool ReadRecord(const unsigned char* rec, std::size_t len, Binding& binding, long& quality,
                Features& maskedFeatures);
bool ReadCapture(const unsigned char* cap, std::size_t len, long& quality, Features& f);
bool ReadHostTemplate(const unsigned char* t, std::size_t len, long& quality, Features& f);

// Frames (raw images).
void MakeFrame(const FrameInfo& frame, Bytes& out);
bool ReadFrame(const unsigned char* image, std::size_t len, FrameInfo& frame);
// The frame's grey picture (kFramePixels bytes): white without finger, a ridge
// pattern derived from the finger, its contrast from the quality, the parts of
// the sensor the finger does not reach white.
void RenderPixels(const FrameInfo& frame, unsigned char* pixels);

// The score of a capture of features with that quality against reference
// features (match_rule.h).
long Score(const Features& reference, const Features& captured, long quality);
// Unmasks the features of a verification record with the binding it claims.
void Unmask(const Binding& binding, Features& features);

}  // namespace vexa::biosim
