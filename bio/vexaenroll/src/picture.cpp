/*
 * Turns the picture record of one capture frame into a grey picture of the display's size.
 * ParsePictureRecord checks the record and returns a view of its pixels, and ScaleBilinear
 * resamples them using per-axis taps from AxisTaps. A type-3 picture is then turned by 180
 * degrees, while types 13 and 14 are enhanced: a histogram stretch followed by a 3 x 3 mean. The
 * functions hold no state between calls, and any refusal yields white.
 */
#include "picture.h"

#include <algorithm>
#include <array>

namespace vexa::enroll {
namespace {

constexpr std::size_t kHeaderSize = 11;  // type, 6 bytes, width (2), height (2)
constexpr std::size_t kSensorSide = 256;  // the side of a type-13 picture

// Contrast stretch parameters: black share, white share (of 256), least range.
constexpr std::size_t kBlackShare = 20;
constexpr std::size_t kWhiteShare = 100;
constexpr int kLeastRange = 50;
constexpr int kDarkest = 30;  // what levels below the black point become

// One axis of the scaling: for each target position, the two source indexes
// and the weight of the second (0..65535).
struct Tap {
  std::size_t first;
  std::size_t second;
  std::uint32_t weight;
};

std::vector<Tap> AxisTaps(std::size_t source, std::size_t target) {
  std::vector<Tap> taps(target);
  // The 16.16 step: for source 256 and target 160 it is 16777216 / 160 = 104857, about 1.6. The
  // callers make sure target and source are never 0.
  const std::uint64_t step = (static_cast<std::uint64_t>(source) << 16) / target;
  for (std::size_t i = 0; i < target; ++i) {
    // Sample i lies at (i + 0.5) steps: the first inner sample (i = 1) at 1.5.
    const std::uint64_t pos = i * step + step / 2;
    // For 256 to 160, i = 1 gives pos 104857 + 52428 = 157285: first 2, second 3, weight 26213
    // (about 0.4). That is source position 2.4, which is 1.5 steps.
    const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(pos >> 16), source - 1);
    taps[i] = Tap{at, std::min(at + 1, source - 1), static_cast<std::uint32_t>(pos & 0xFFFF)};
  }
  // The outermost samples repeat their inner neighbours.
  if (target >= 3) {
    taps[0] = taps[1];
    taps[target - 1] = taps[target - 2];
  }
  return taps;
}

}  // namespace

PictureError ParsePictureRecord(std::span<const std::uint8_t> record, PictureRecord& out) {
  if (record.size() < 2) return PictureError::kEmpty;
  std::size_t at = 1;  // past the tag
  const std::uint8_t first = record[at++];
  std::size_t length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    // 0x80 and 0x84 and above are refused, so the length has at most three bytes and cannot
    // overflow size_t.
    if (first < 0x81 || first > 0x83) return PictureError::kBadLengthForm;
    const std::size_t count = first - 0x80u;
    // at is 2 here, and the size is at least 2, so this subtraction cannot wrap.
    if (record.size() - at < count) return PictureError::kShortLength;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | record[at++];
  }
  // For example, tag, 0x82, 0x01, 0x00 declares 256 body bytes. The record must hold at least that
  // many after the length bytes, or it is refused.
  if (length > record.size() - at) return PictureError::kLyingLength;
  const std::span<const std::uint8_t> body = record.subspan(at, length);
  if (body.size() < kHeaderSize) return PictureError::kShortBody;

  const std::uint8_t type = body[0];
  std::size_t width = (static_cast<std::size_t>(body[7]) << 8) | body[8];
  std::size_t height = (static_cast<std::size_t>(body[9]) << 8) | body[10];
  switch (type) {
    case kPictureSensor256:
      // The body must then hold 11 + 65536 bytes, whatever the header's width and height say.
      width = kSensorSide;  // the sensor's own picture size, whatever the header says
      height = kSensorSide;
      break;
    case kPictureTurned:
    case kPictureSized:
      break;
    default:
      return PictureError::kBadType;
  }
  if (width == 0 || height == 0 || width > kMaxSourceSide || height > kMaxSourceSide)
    return PictureError::kBadSize;
  // Both sides are at most kMaxSourceSide: the product cannot overflow.
  if (body.size() - kHeaderSize < width * height) return PictureError::kShortBody;
  out.type = type;
  out.width = width;
  out.height = height;
  out.pixels = body.subspan(kHeaderSize, width * height);
  return PictureError::kNone;
}

GreyPicture WhitePicture(std::size_t width, std::size_t height) {
  GreyPicture p;
  // Sides above kMaxTargetSide also give an empty picture.
  if (width == 0 || height == 0 || width > kMaxTargetSide || height > kMaxTargetSide) return p;
  p.width = width;
  p.height = height;
  p.pixels.assign(width * height, 255);
  return p;
}

GreyPicture ScaleBilinear(std::span<const std::uint8_t> src, std::size_t srcWidth, std::size_t srcHeight,
                          std::size_t width, std::size_t height) {
  if (width == 0 || height == 0 || width > kMaxTargetSide || height > kMaxTargetSide) return GreyPicture{};
  if (srcWidth == 0 || srcHeight == 0 || srcWidth > kMaxSourceSide || srcHeight > kMaxSourceSide ||
      src.size() < srcWidth * srcHeight)
    return WhitePicture(width, height);

  const std::vector<Tap> cols = AxisTaps(srcWidth, width);
  const std::vector<Tap> rows = AxisTaps(srcHeight, height);
  GreyPicture out;
  out.width = width;
  out.height = height;
  out.pixels.resize(width * height);
  for (std::size_t y = 0; y < height; ++y) {
    const Tap& r = rows[y];
    const std::uint8_t* top = src.data() + r.first * srcWidth;
    const std::uint8_t* bottom = src.data() + r.second * srcWidth;
    for (std::size_t x = 0; x < width; ++x) {
      const Tap& c = cols[x];
      // Each blend keeps 16 fraction bits; the sum of weights is 65536.
      const std::uint64_t upper = top[c.first] * static_cast<std::uint64_t>(65536 - c.weight) +
                                  top[c.second] * static_cast<std::uint64_t>(c.weight);
      const std::uint64_t lower = bottom[c.first] * static_cast<std::uint64_t>(65536 - c.weight) +
                                  bottom[c.second] * static_cast<std::uint64_t>(c.weight);
      // upper and lower are at most 255 * 65536, so their blend stays below 255 * 2^32. Shifting
      // by 32 drops both 16-bit fractions.
      const std::uint64_t v = (upper * (65536 - r.weight) + lower * r.weight) >> 32;
      out.pixels[y * width + x] = static_cast<std::uint8_t>(std::min<std::uint64_t>(v, 255));
    }
  }
  return out;
}

// Reversing the row-major bytes puts the last pixel first, which turns the picture by 180 degrees.
void Turn180(GreyPicture& picture) { std::reverse(picture.pixels.begin(), picture.pixels.end()); }

StretchPoints FindStretchPoints(std::span<const std::size_t, 256> histogram, std::size_t pixelCount) {
  StretchPoints s;
  // For 160 x 200 = 32000 pixels, blackCount is 2500 and whiteCount is 12500.
  const std::size_t blackCount = pixelCount * kBlackShare / 256;
  const std::size_t whiteCount = pixelCount * kWhiteShare / 256;
  std::size_t sum = 0;
  int d = 0;
  // d is the first level at which the running count from black reaches blackCount, stopping at
  // 255.
  for (; d < 255; ++d) {
    sum += histogram[static_cast<std::size_t>(d)];
    if (sum >= blackCount) break;
  }
  sum = 0;
  int w = 255;
  for (; w > d; --w) {  // never below the black point
    sum += histogram[static_cast<std::size_t>(w)];
    if (sum >= whiteCount) break;
  }
  // For a narrow range, take d 120 and w 150: w lies in 101..199, so d drops by 120 * 50 / 100 to
  // 60. When w is 200 or more, d goes to 0.
  if (w - d <= kLeastRange) {
    if (w < 200) {
      if (w >= 101) d -= d * (w - 100) / 100;
    } else {
      d = 0;
    }
  }
  s.black = d;
  s.white = w;
  // This holds only when the downward scan meets d and w is at most 100. From 101 up, the
  // adjustment above moves d below w.
  s.toWhite = d == w;
  return s;
}

void Enhance(GreyPicture& picture) {
  const std::size_t width = picture.width;
  const std::size_t height = picture.height;
  std::vector<std::uint8_t>& px = picture.pixels;
  if (width == 0 || height == 0 || px.size() != width * height) return;

  std::array<std::size_t, 256> histogram{};
  for (const std::uint8_t v : px) ++histogram[v];
  const StretchPoints s = FindStretchPoints(histogram, px.size());
  if (s.toWhite) {
    std::fill(px.begin(), px.end(), 255);
    return;
  }
  // The mapping is built once per picture for all 256 levels, then applied to each pixel.
  std::array<std::uint8_t, 256> map{};
  for (int level = 0; level < 256; ++level) map[static_cast<std::size_t>(level)] = StretchLevel(level, s);
  for (std::uint8_t& v : px) v = map[v];
  Smooth3x3(picture);
}

std::uint8_t StretchLevel(int level, const StretchPoints& points) {
  if (points.toWhite || level >= points.white) return 255;
  if (level < points.black) return kDarkest;
  // For black 40 and white 200, level 120 gives 30 + 80 * 225 / 160 = 142. The divisor is positive
  // here: equal points mean toWhite, and a level at or above white returns earlier.
  return static_cast<std::uint8_t>(kDarkest + (level - points.black) * (255 - kDarkest) / (points.white - points.black));
}

void Smooth3x3(GreyPicture& picture) {
  const std::size_t width = picture.width;
  const std::size_t height = picture.height;
  std::vector<std::uint8_t>& px = picture.pixels;
  if (px.size() != width * height) return;
  // The border rows and columns are left unchanged. A side below 3 leaves the whole picture as it
  // is.
  for (std::size_t y = 1; y + 1 < height; ++y) {
    for (std::size_t x = 1; x + 1 < width; ++x) {
      unsigned sum = 0;
      for (std::size_t dy = 0; dy < 3; ++dy)
        for (std::size_t dx = 0; dx < 3; ++dx) sum += px[(y + dy - 1) * width + (x + dx - 1)];
      px[y * width + x] = static_cast<std::uint8_t>(sum / 9);
    }
  }
}

GreyPicture RenderPictureRecord(std::span<const std::uint8_t> record, bool fingerPresent, std::size_t width,
                                std::size_t height) {
  PictureRecord r;
  if (!fingerPresent || ParsePictureRecord(record, r) != PictureError::kNone) return WhitePicture(width, height);
  // r.pixels is a view into record, so record must stay alive until the scaling is done.
  GreyPicture p = ScaleBilinear(r.pixels, r.width, r.height, width, height);
  if (r.type == kPictureTurned) {
    Turn180(p);
  } else {
    Enhance(p);
  }
  return p;
}

}  // namespace vexa::enroll
