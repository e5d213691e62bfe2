/*
 * Builds and parses the simulator's fixed-size byte layouts (reference, proprietary data,
 * verification record, capture, host template, raw frame) and scores captured features against a
 * reference. Each layout starts with a four-byte magic and version 1 and carries an eight-byte
 * check over the bytes before it, which Stream writes and each reader recomputes. Fillers are also
 * Stream output, so nothing past the fields is zero. FingerFeatures gives the features, and
 * BindingOf gives the binding that ties one enrolment's proprietary data, reference and
 * verification records together. Verification records hold the features XOR-masked with a stream
 * keyed by that binding.
 */
#include "format.h"

#include <openssl/crypto.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace vexa::biosim {

void Wipe(void* p, std::size_t n) noexcept {
  // Null pointers and zero lengths are skipped, so an empty vector's data() can be passed without
  // a check.
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

namespace {

// The simulator's digest: FNV-1a over a domain name and the data gives a
// 64-bit state, which SplitMix64 stretches to any length. Not a cryptographic
// hash, and it need not be one: it only makes distinct fingers and records look
// unrelated and deterministic.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// One FNV-1a step per byte: xor, then multiply modulo 2^64 by unsigned wrap-around. Passing the
// previous h back in hashes the concatenation of both inputs.
std::uint64_t Fnv(std::uint64_t h, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
}

std::uint64_t Mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void Stream(std::string_view domain, const unsigned char* data, std::size_t n, unsigned char* out,
            std::size_t outLen) {
  std::uint64_t h = Fnv(kFnvOffset, reinterpret_cast<const unsigned char*>(domain.data()), domain.size());
  // A zero byte after the domain keeps domain and data apart, so domain "ab" with data "c" hashes
  // differently from domain "a" with data "bc".
  const unsigned char sep = 0;
  h = Fnv(h, &sep, 1);
  h = Fnv(h, data, n);
  std::uint64_t s = h;
  // Each Mix round yields eight bytes, lowest first, and the inner bound trims the last round. For
  // example, outLen 12 takes all of round one and the low four bytes of round two.
  for (std::size_t i = 0; i < outLen; i += 8) {
    s = Mix(s);
    for (std::size_t k = 0; k < 8 && i + k < outLen; ++k) out[i + k] = static_cast<unsigned char>(s >> (8 * k));
  }
}

// The check covers rec[0..at), so it must be written after every field it covers and before any
// filler that hashes it.
void PutCheck(unsigned char* rec, std::size_t at) { Stream("check", rec, at, rec + at, kCheckSize); }

bool CheckOk(const unsigned char* rec, std::size_t at) {
  unsigned char c[kCheckSize];
  Stream("check", rec, at, c, kCheckSize);
  // Recomputes the same stream and compares it with the stored one. One changed byte in rec[0..at)
  // or in the check makes the read fail.
  return std::memcmp(c, rec + at, kCheckSize) == 0;
}

void PutHead(unsigned char* rec, const char* magic) {
  std::memcpy(rec, magic, 4);
  rec[4] = 1;
  // Bytes 5..7 start at zero. Layouts that use them overwrite them before PutCheck, so the check
  // covers them.
  rec[5] = rec[6] = rec[7] = 0;
}

bool HeadOk(const unsigned char* rec, const char* magic) {
  // Only the magic and the version are tested here. Bytes 5..7 belong to each layout and are
  // checked by its reader.
  return std::memcmp(rec, magic, 4) == 0 && rec[4] == 1;
}

// Clamps to 0..kMaxQuality: -5 gives 0 and 300 gives 127.
unsigned char QualityByte(long q) { return static_cast<unsigned char>(q < 0 ? 0 : q > kMaxQuality ? kMaxQuality : q); }

}  // namespace

// Hashes the person's bytes, a zero byte and the finger number under the domain "finger". The same
// person and finger therefore always give the same 32 bytes.
void FingerFeatures(std::string_view person, int finger, Features& out) {
  std::vector<unsigned char> in(person.begin(), person.end());
  in.push_back(0);
  in.push_back(static_cast<unsigned char>(finger));
  Stream("finger", in.data(), in.size(), out.data(), kFeatureSize);
}

Binding BindingOf(const Features& f) {
  Binding b{};
  Stream("binding", f.data(), kFeatureSize, b.data(), b.size());
  return b;
}

// 198 bytes: a six-byte header with the threshold at index 3, then a 192-byte body. The body holds
// the magic at 0..7, the binding at 8..23, the features at 24..55, the check at 56..63 and filler
// derived from the features at 64..191.
void MakeReference(const Features& f, unsigned char threshold, Bytes& out) {
  out.assign(kReferenceSize, 0);
  const unsigned char header[kReferenceHeaderSize] = {0x00, 0x03, 0x01, threshold, 0x00, 0x00};
  std::memcpy(out.data(), header, sizeof header);
  unsigned char* body = out.data() + kReferenceHeaderSize;
  PutHead(body, "VXRB");
  Binding b = BindingOf(f);
  std::memcpy(body + 8, b.data(), kBindingSize);
  std::memcpy(body + 24, f.data(), kFeatureSize);
  PutCheck(body, 56);
  Stream("fill-reference", f.data(), kFeatureSize, body + 64, kReferenceBodySize - 64);
}

// 48 bytes: the magic, the binding at 8..23, 16 filler bytes derived from the binding at 24..39,
// and the check over 0..39. The filler is written first so that the check covers it, and no
// features are stored.
void MakeProprietary(const Features& f, Bytes& out) {
  out.assign(kProprietarySize, 0);
  unsigned char* p = out.data();
  PutHead(p, "VXPD");
  Binding b = BindingOf(f);
  std::memcpy(p + 8, b.data(), kBindingSize);
  Stream("fill-proprietary", b.data(), kBindingSize, p + 24, 16);
  PutCheck(p, 40);
}

// XORs the features with a 32-byte stream keyed by the binding. XOR is its own inverse, so the
// same call both masks and unmasks.
void Unmask(const Binding& binding, Features& features) {
  Features mask;
  Stream("mask", binding.data(), binding.size(), mask.data(), kFeatureSize);
  for (std::size_t i = 0; i < kFeatureSize; ++i) features[i] ^= mask[i];
}

// 720 bytes: quality at 5, the size big-endian at 6..7 (720 gives 0x02, 0xD0), the binding at
// 8..23, masked features at 24..55 and the check at 56..63. The filler after that is hashed from
// the first 64 bytes.
void MakeRecord(const Binding& binding, const FrameInfo& frame, Bytes& out) {
  out.assign(kRecordSize, 0);
  unsigned char* r = out.data();
  PutHead(r, "VXVR");
  r[5] = QualityByte(frame.quality);
  r[6] = static_cast<unsigned char>(kRecordSize >> 8);
  r[7] = static_cast<unsigned char>(kRecordSize & 0xFF);
  std::memcpy(r + 8, binding.data(), kBindingSize);
  Features masked;
  // Masking a copy leaves frame.features unmasked for the caller.
  std::memcpy(masked.data(), frame.features.data(), kFeatureSize);
  Unmask(binding, masked);  // XOR with the mask: masking and unmasking are one step
  std::memcpy(r + 24, masked.data(), kFeatureSize);
  PutCheck(r, 56);
  Stream("fill-record", r, 64, r + 64, kRecordSize - 64);
}

void MakeCapture(const FrameInfo& frame, Bytes& out) {
  out.assign(kCaptureSize, 0);
  unsigned char* c = out.data();
  PutHead(c, "VXCR");
  c[5] = QualityByte(frame.quality);
  std::memcpy(c + 8, frame.features.data(), kFeatureSize);
  PutCheck(c, 40);
}

void MakeHostTemplate(const FrameInfo& frame, Bytes& out) {
  out.assign(kHostTemplateSize, 0);
  unsigned char* t = out.data();
  PutHead(t, "VXHT");
  t[5] = QualityByte(frame.quality);
  std::memcpy(t + 8, frame.features.data(), kFeatureSize);
  PutCheck(t, 40);
  // The filler at 48..63 is hashed from bytes 0..47, check included, so it changes whenever any
  // field changes.
  Stream("fill-host", t, 48, t + 48, kHostTemplateSize - 48);
}

bool ReadReferenceBody(const unsigned char* body, std::size_t len, Binding& binding, Features& f) {
  // The length is tested first so that HeadOk and CheckOk never read past a short buffer.
  if (body == nullptr || len != kReferenceBodySize || !HeadOk(body, "VXRB") || !CheckOk(body, 56)) return false;
  std::memcpy(binding.data(), body + 8, kBindingSize);
  std::memcpy(f.data(), body + 24, kFeatureSize);
  return true;
}

bool ReadReference(const unsigned char* ref, std::size_t len, Binding& binding, Features& f) {
  // The six header bytes, threshold included, are not examined; only the body is validated.
  if (ref == nullptr || len != kReferenceSize) return false;
  return ReadReferenceBody(ref + kReferenceHeaderSize, kReferenceBodySize, binding, f);
}

bool ReadProprietary(const unsigned char* prop, std::size_t len, Binding& binding) {
  if (prop == nullptr || len != kProprietarySize || !HeadOk(prop, "VXPD") || !CheckOk(prop, 40)) return false;
  std::memcpy(binding.data(), prop + 8, kBindingSize);
  return true;
}

bool ReadRecord(const unsigned char* rec, std::size_t len, Binding& binding, long& quality,
                Features& maskedFeatures) {
  if (rec == nullptr || len != kRecordSize || !HeadOk(rec, "VXVR") || !CheckOk(rec, 56)) return false;
  // Even with a valid check, a quality above 127 or a stored size other than 720 is refused.
  if (rec[5] > kMaxQuality || rec[6] != (kRecordSize >> 8) || rec[7] != (kRecordSize & 0xFF)) return false;
  std::memcpy(binding.data(), rec + 8, kBindingSize);
  quality = rec[5];
  std::memcpy(maskedFeatures.data(), rec + 24, kFeatureSize);
  return true;
}

bool ReadCapture(const unsigned char* cap, std::size_t len, long& quality, Features& f) {
  if (cap == nullptr || len != kCaptureSize || !HeadOk(cap, "VXCR") || !CheckOk(cap, 40) || cap[5] > kMaxQuality)
    return false;
  quality = cap[5];
  std::memcpy(f.data(), cap + 8, kFeatureSize);
  return true;
}

bool ReadHostTemplate(const unsigned char* t, std::size_t len, long& quality, Features& f) {
  if (t == nullptr || len != kHostTemplateSize || !HeadOk(t, "VXHT") || !CheckOk(t, 40) || t[5] > kMaxQuality)
    return false;
  quality = t[5];
  std::memcpy(f.data(), t + 8, kFeatureSize);
  return true;
}

void RenderPixels(const FrameInfo& frame, unsigned char* pixels) {
  // Without a finger every pixel is white (0xFF).
  if (!frame.present) {
    std::memset(pixels, 0xFF, kFramePixels);
    return;
  }
  const auto& f = frame.features;
  // Feature bytes 0..4 place the core at columns 40..56 and rows 36..52. They also set the ridge
  // period to 5..7 pixels, the stretch to 1.0..1.5 and the phase to 0..3.75.
  const double cx = 48.0 + static_cast<int>(f[0] % 17) - 8;
  const double cy = 44.0 + static_cast<int>(f[1] % 17) - 8;
  const double period = 5.0 + f[2] % 3;
  const double stretch = 1.0 + (f[3] % 6) / 10.0;
  const double phase = (f[4] % 16) / 4.0;
  const long q = frame.quality < 0 ? 0 : frame.quality > kMaxQuality ? kMaxQuality : frame.quality;
  const int dark = static_cast<int>(255 - (80 + q));  // 48 (best) .. 175 (worst)
  const int light = 225;
  // Noise falls as quality rises. At q=127 it is 0 and Mix is never called; at q=40 it is 29, so
  // each pixel moves by -29..+29.
  const int noise = static_cast<int>((kMaxQuality - q) / 3);
  // Each edge the finger reaches opens the pad to that border; otherwise the pad stops at 22 or
  // 74. With top and left only, rows and columns run 0..73.
  const unsigned top = (frame.edges & kEdgeTop) ? 0 : 22, bottom = (frame.edges & kEdgeBottom) ? kFrameHeight : 74;
  const unsigned left = (frame.edges & kEdgeLeft) ? 0 : 22, right = (frame.edges & kEdgeRight) ? kFrameWidth : 74;
  // The finger pad: an oval a little larger than the part of the sensor it
  // covers, so that it reaches the edges it touches and leaves the corners white.
  const double ox = (left + right) / 2.0, oy = (top + bottom) / 2.0;
  // With all edges, ox=oy=48, rx=56.64 and ry=53.76. Corner (0,0) gives 0.72+0.80 > 1 and stays
  // white, while the edge midpoint (0,48) gives 0.72 and is drawn.
  const double rx = (right - left) / 2.0 * 1.18, ry = (bottom - top) / 2.0 * 1.12;
  const double swirl = 1.0 + f[5] % 3, turn = (f[6] % 32) / 5.0;
  // The noise is seeded from the features' hash, so the same finger at the same quality renders
  // the same pixels every time.
  std::uint64_t s = Fnv(kFnvOffset, f.data(), kFeatureSize);
  for (unsigned y = 0; y < kFrameHeight; ++y) {
    for (unsigned x = 0; x < kFrameWidth; ++x) {
      unsigned char& px = pixels[std::size_t{y} * kFrameWidth + x];
      const double ex = (x - ox) / rx, ey = (y - oy) / ry;
      if (y < top || y >= bottom || x < left || x >= right || ex * ex + ey * ey > 1.0) {
        px = 0xFF;
        continue;
      }
      const double dx = (x - cx) * stretch, dy = y - cy;
      // Rings around the core, bent by the angle into loops.
      const double d = std::sqrt(dx * dx + dy * dy) + phase + swirl * std::sin(2.0 * std::atan2(dy, dx) + turn);
      const double r = std::fmod(d, period) / period;  // 0..1 across one ridge and valley
      // A soft ridge profile: dark in the middle of a ridge, light in a valley.
      const double w = 0.5 + 0.5 * std::cos(r * 2.0 * 3.14159265358979);
      int v = static_cast<int>(light - (light - dark) * w);
      if (noise > 0) {
        s = Mix(s);
        v += static_cast<int>(s % static_cast<std::uint64_t>(2 * noise + 1)) - noise;
      }
      // At low quality the noise can take v below 0 or above 255; for example, q=0 gives noise 42
      // and a valley value of up to 267.
      px = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
}

// Without a finger, bytes 5..7 and the features stay zero but the check is still written, so
// ReadFrame accepts an empty frame.
void MakeFrame(const FrameInfo& frame, Bytes& out) {
  out.assign(kRawImageSize, 0);
  unsigned char* h = out.data();
  PutHead(h, "VXRI");
  h[5] = frame.present ? 1 : 0;
  h[6] = frame.present ? QualityByte(frame.quality) : 0;
  h[7] = frame.present ? static_cast<unsigned char>(frame.edges & kEdgesAll) : 0;
  if (frame.present) std::memcpy(h + 8, frame.features.data(), kFeatureSize);
  PutCheck(h, 40);
  RenderPixels(frame, h + kFrameHeaderSize);
}

bool ReadFrame(const unsigned char* image, std::size_t len, FrameInfo& frame) {
  if (image == nullptr || len != kRawImageSize || !HeadOk(image, "VXRI") || !CheckOk(image, 40)) return false;
  // Rejects values MakeFrame never writes: a presence byte above 1, a quality above 127 or edge
  // bits beyond 15.
  if (image[5] > 1 || image[6] > kMaxQuality || image[7] > kEdgesAll) return false;
  frame.present = image[5] == 1;
  frame.quality = image[6];
  frame.edges = image[7];
  std::memcpy(frame.features.data(), image + 8, kFeatureSize);
  return true;
}

// Counts equal bits out of 256. An exact match scores 128 plus the clamped quality (128..255).
// Anything else scores the equal bits divided by 8, so a single differing bit gives 255/8 = 31.
long Score(const Features& reference, const Features& captured, long quality) {
  int equalBits = 0;
  for (std::size_t i = 0; i < kFeatureSize; ++i)
    equalBits += 8 - std::popcount(static_cast<unsigned>(reference[i] ^ captured[i]) & 0xFFu);
  if (equalBits == static_cast<int>(kFeatureSize * 8)) return 128 + QualityByte(quality);
  return equalBits / 8;  // at most 255 / 8 = 31 for another finger
}

}  // namespace vexa::biosim
