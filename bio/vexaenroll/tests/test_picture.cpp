// The fingerprint display's picture code: picture records (good ones of each
// type and every way a record can lie about its sizes), the bilinear scaling
// with its repeated outer rows, the 180-degree turn, and the enhancement's
// contrast stretch and in-place smoothing on hand-made pictures.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "picture.h"

namespace {

using namespace vexa::enroll;
using Bytes = std::vector<std::uint8_t>;

// The body of a record: type, six bytes, width, height, then the pixels.
Bytes Body(std::uint8_t type, unsigned width, unsigned height, const Bytes& pixels) {
  Bytes b = {type, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width),
             static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height)};
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

// A record around a body, with its length in the shortest form (or forced to
// lengthBytes length bytes after 0x80 + lengthBytes).
Bytes Record(const Bytes& body, int lengthBytes = -1) {
  Bytes r = {0x5F};
  const std::size_t n = body.size();
  if (lengthBytes < 0) lengthBytes = n < 0x80 ? 0 : n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : 3;
  if (lengthBytes == 0) {
    r.push_back(static_cast<std::uint8_t>(n));
  } else {
    r.push_back(static_cast<std::uint8_t>(0x80 + lengthBytes));
    for (int i = lengthBytes - 1; i >= 0; --i) r.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

Bytes Ramp(std::size_t n) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  return p;
}

TEST(PictureRecord, ParsesEachTypeAndRefusesEveryLie) {
  const Bytes px4 = {10, 20, 30, 40};
  const Bytes big = Ramp(16 * 16);
  const Bytes sensor = Ramp(256 * 256);
  Bytes lying = Record(Body(14, 2, 2, px4));
  lying[1] = 0x20;  // says 32 body bytes, holds 15
  Bytes shortLengthBytes = {0x5F, 0x82, 0x01};
  Bytes huge = Record(Body(14, 0xFFFF, 0xFFFF, px4));

  struct Case {
    const char* name;
    Bytes record;
    PictureError want;
    std::size_t width, height;
  } cases[] = {
      {"type 14, one length byte", Record(Body(14, 2, 2, px4)), PictureError::kNone, 2, 2},
      {"type 3, 0x81 form", Record(Body(3, 2, 2, px4), 1), PictureError::kNone, 2, 2},
      {"type 14, 0x82 form", Record(Body(14, 16, 16, big)), PictureError::kNone, 16, 16},
      {"type 14, 0x83 form", Record(Body(14, 16, 16, big), 3), PictureError::kNone, 16, 16},
      {"type 13 is 256 x 256 whatever its header", Record(Body(13, 2, 2, sensor)), PictureError::kNone, 256, 256},
      {"trailing bytes after the body", [&] { Bytes r = Record(Body(14, 2, 2, px4)); r.push_back(9); return r; }(),
       PictureError::kNone, 2, 2},
      {"nothing", {}, PictureError::kEmpty, 0, 0},
      {"tag only", {0x5F}, PictureError::kEmpty, 0, 0},
      {"length form 0x80", {0x5F, 0x80, 0, 0}, PictureError::kBadLengthForm, 0, 0},
      {"length form 0x84", {0x5F, 0x84, 0, 0, 0, 11}, PictureError::kBadLengthForm, 0, 0},
      {"length form 0xFF", {0x5F, 0xFF}, PictureError::kBadLengthForm, 0, 0},
      {"0x82 with one length byte", shortLengthBytes, PictureError::kShortLength, 0, 0},
      {"0x83 with no length byte", {0x5F, 0x83}, PictureError::kShortLength, 0, 0},
      {"length past the input", lying, PictureError::kLyingLength, 0, 0},
      {"0x83 length past the input", {0x5F, 0x83, 0xFF, 0xFF, 0xFF, 3}, PictureError::kLyingLength, 0, 0},
      {"body shorter than its header", Record(Bytes{14, 0, 0, 0, 0, 0, 0, 0, 1, 0}), PictureError::kShortBody, 0, 0},
      {"pixels fewer than width x height", Record(Body(14, 3, 2, px4)), PictureError::kShortBody, 0, 0},
      {"type 13 without its 65536 pixels", Record(Body(13, 2, 2, px4)), PictureError::kShortBody, 0, 0},
      {"width 0", Record(Body(14, 0, 2, px4)), PictureError::kBadSize, 0, 0},
      {"height 0", Record(Body(3, 2, 0, px4)), PictureError::kBadSize, 0, 0},
      {"width above the largest side", Record(Body(14, 1025, 1, px4)), PictureError::kBadSize, 0, 0},
      {"65535 x 65535", huge, PictureError::kBadSize, 0, 0},
      {"unknown type", Record(Body(7, 2, 2, px4)), PictureError::kBadType, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PictureRecord r;
    // The parser reads only the record's own bytes: give it an exact copy.
    const Bytes exact = c.record;
    ASSERT_EQ(ParsePictureRecord(exact, r), c.want);
    if (c.want != PictureError::kNone) continue;
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
    EXPECT_EQ(r.pixels.size(), c.width * c.height);
    EXPECT_GE(r.pixels.data(), exact.data());
    EXPECT_LE(r.pixels.data() + r.pixels.size(), exact.data() + exact.size());
  }
}

TEST(PictureRecord, BadInputOrNoFingerIsAWhitePicture) {
  const Bytes good = Record(Body(14, 2, 2, {10, 20, 30, 40}));
  struct Case {
    const char* name;
    Bytes record;
    bool finger;
  } cases[] = {
      {"no finger", good, false},
      {"empty", {}, true},
      {"lying length", {0x5F, 0x82, 0x10, 0x00, 14}, true},
      {"zero width", Record(Body(14, 0, 2, {1, 2})), true},
      {"short pixels", Record(Body(3, 4, 4, {1, 2})), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GreyPicture p = RenderPictureRecord(c.record, c.finger, 5, 7);
    EXPECT_EQ(p.width, 5u);
    EXPECT_EQ(p.height, 7u);
    EXPECT_EQ(p.pixels, Bytes(35, 255));
  }
  // A display of no size gets no picture, whatever the record.
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{0, 7}, {5, 0}, {0, 0}}) {
    EXPECT_TRUE(RenderPictureRecord(good, true, w, h).pixels.empty());
    EXPECT_TRUE(RenderPictureRecord({}, true, w, h).pixels.empty());
  }
}

TEST(PictureRecord, EachTypeIsScaledTurnedOrEnhanced) {
  const Bytes px = Ramp(8 * 6);
  // Type 3: scaled, then turned.
  {
    GreyPicture want = ScaleBilinear(px, 8, 6, 5, 4);
    Turn180(want);
    EXPECT_EQ(RenderPictureRecord(Record(Body(3, 8, 6, px)), true, 5, 4).pixels, want.pixels);
  }
  // Type 14: scaled from its size, then enhanced.
  {
    GreyPicture want = ScaleBilinear(px, 8, 6, 5, 4);
    Enhance(want);
    EXPECT_EQ(RenderPictureRecord(Record(Body(14, 8, 6, px)), true, 5, 4).pixels, want.pixels);
  }
  // Type 13: scaled from 256 x 256, then enhanced.
  {
    const Bytes sensor = Ramp(256 * 256);
    GreyPicture want = ScaleBilinear(sensor, 256, 256, 40, 50);
    Enhance(want);
    EXPECT_EQ(RenderPictureRecord(Record(Body(13, 8, 6, sensor)), true, 40, 50).pixels, want.pixels);
  }
}

TEST(Scaling, BilinearSamplesWithRepeatedOuterRows) {
  // A plane, 20 per column and 60 per row: bilinear samples at (i + 0.5)
  // steps fall between the pixels and are exact.
  Bytes src(16);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) src[static_cast<std::size_t>(y * 4 + x)] = static_cast<std::uint8_t>(20 * x + 60 * y);
  const GreyPicture p = ScaleBilinear(src, 4, 4, 4, 4);
  ASSERT_EQ(p.pixels.size(), 16u);
  const Bytes want = {
      120, 120, 140, 140,  // row 0 repeats row 1
      120, 120, 140, 140,  // samples at 1.5 and 2.5 steps; columns 0 and 3 repeat 1 and 2
      180, 180, 200, 200,
      180, 180, 200, 200,  // row 3 repeats row 2
  };
  EXPECT_EQ(p.pixels, want);
}

TEST(Scaling, UpAndDownAndDegenerateSizes) {
  struct Case {
    const char* name;
    Bytes src;
    std::size_t sw, sh, tw, th;
    Bytes want;
  } cases[] = {
      // 2 -> 4: step 0.5; sample 1 at 0.75 (a quarter of 0 and three quarters
      // of 200), sample 2 at 1.25 (the last pixel, never read past it).
      {"up", {0, 200}, 2, 1, 4, 1, {150, 150, 200, 200}},
      // 8 -> 2: samples at 2 and 6; two columns have no inner neighbours.
      {"down", {0, 10, 20, 30, 40, 50, 60, 70}, 8, 1, 2, 1, {20, 60}},
      {"one pixel to three", {77}, 1, 1, 3, 1, {77, 77, 77}},
      {"to one pixel", {0, 100, 200, 250}, 4, 1, 1, 1, {200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GreyPicture p = ScaleBilinear(c.src, c.sw, c.sh, c.tw, c.th);
    EXPECT_EQ(p.width, c.tw);
    EXPECT_EQ(p.height, c.th);
    EXPECT_EQ(p.pixels, c.want);
  }
  // A target of size 0 is an empty picture; a source shorter than it says, or
  // of size 0, a white one.
  EXPECT_TRUE(ScaleBilinear(Bytes{1, 2, 3, 4}, 2, 2, 0, 3).pixels.empty());
  EXPECT_TRUE(ScaleBilinear(Bytes{1, 2, 3, 4}, 2, 2, 3, 0).pixels.empty());
  EXPECT_EQ(ScaleBilinear(Bytes{1, 2, 3}, 2, 2, 2, 2).pixels, Bytes(4, 255));
  EXPECT_EQ(ScaleBilinear(Bytes{}, 0, 0, 2, 1).pixels, Bytes(2, 255));
}

TEST(Scaling, TurnBy180) {
  GreyPicture p{3, 2, {1, 2, 3, 4, 5, 6}};
  Turn180(p);
  EXPECT_EQ(p.pixels, (Bytes{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(p.width, 3u);
  EXPECT_EQ(p.height, 2u);
}

// A histogram of 256 pixels: 20 at a, 136 at b, 100 at c (the black share of
// 256 pixels is 20, the white share 100).
std::array<std::size_t, 256> Histogram(int a, int b, int c) {
  std::array<std::size_t, 256> h{};
  h[static_cast<std::size_t>(a)] += 20;
  h[static_cast<std::size_t>(b)] += 136;
  h[static_cast<std::size_t>(c)] += 100;
  return h;
}

TEST(Enhancement, StretchPointsOfEachBranch) {
  struct Case {
    const char* name;
    std::array<std::size_t, 256> histogram;
    int black, white;
    bool toWhite;
  } cases[] = {
      {"wide range is used as it is", Histogram(10, 100, 200), 10, 200, false},
      {"narrow, white point 101..199: black lowered by d(w-100)/100", Histogram(110, 120, 150), 55, 150, false},
      {"narrow, white point 101 exactly", Histogram(80, 90, 101), 80 - 80 * 1 / 100, 101, false},
      {"narrow, white point below 101: kept", Histogram(40, 60, 80), 40, 80, false},
      {"narrow, white point 200 and above: black 0", Histogram(180, 200, 220), 0, 220, false},
      {"range of exactly 50 is narrow", Histogram(100, 120, 150), 50, 150, false},
      {"range of 51 is used", Histogram(99, 120, 150), 99, 150, false},
      {"one grey level: black equals white", Histogram(77, 77, 77), 77, 77, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StretchPoints s = FindStretchPoints(c.histogram, 256);
    EXPECT_EQ(s.black, c.black);
    EXPECT_EQ(s.white, c.white);
    EXPECT_EQ(s.toWhite, c.toWhite);
  }
}

TEST(Enhancement, StretchMapsBelowBlackTo30AndFromWhiteTo255) {
  const StretchPoints s{10, 200, false};
  EXPECT_EQ(StretchLevel(0, s), 30);
  EXPECT_EQ(StretchLevel(9, s), 30);
  EXPECT_EQ(StretchLevel(10, s), 30);
  EXPECT_EQ(StretchLevel(105, s), 30 + 95 * 225 / 190);
  EXPECT_EQ(StretchLevel(199, s), 30 + 189 * 225 / 190);
  EXPECT_EQ(StretchLevel(200, s), 255);
  EXPECT_EQ(StretchLevel(255, s), 255);
}

TEST(Enhancement, OneGreyLevelBecomesWhite) {
  for (const int level : {0, 77, 150, 255}) {
    GreyPicture p{16, 16, Bytes(256, static_cast<std::uint8_t>(level))};
    Enhance(p);
    EXPECT_EQ(p.pixels, Bytes(256, 255)) << level;
  }
}

TEST(Enhancement, SmoothingIsInPlaceRowByRow) {
  GreyPicture p{4, 4, Bytes(16, 0)};
  p.pixels[1 * 4 + 1] = 90;
  Smooth3x3(p);
  // (1,1): 90 / 9. (2,1) sees the smoothed (1,1): 10 / 9. (1,2) sees the
  // smoothed row above: (10 + 1) / 9. (2,2): (10 + 1 + 1) / 9.
  const Bytes want = {0, 0, 0, 0,  //
                      0, 10, 1, 0, //
                      0, 1, 1, 0,  //
                      0, 0, 0, 0};
  EXPECT_EQ(p.pixels, want);
}

TEST(Enhancement, StretchThenSmoothOnAPicture) {
  // 16 x 16 with the histogram of the wide case: 20 pixels at 10, 136 at 100,
  // 100 at 200, laid out row by row.
  GreyPicture p{16, 16, Bytes(256)};
  for (std::size_t i = 0; i < 256; ++i) p.pixels[i] = i < 20 ? 10 : i < 156 ? 100 : 200;
  GreyPicture stretched = p;
  for (auto& v : stretched.pixels) v = StretchLevel(v, StretchPoints{10, 200, false});
  GreyPicture want = stretched;
  Smooth3x3(want);
  Enhance(p);
  EXPECT_EQ(p.pixels, want.pixels);
  // The border is only stretched.
  EXPECT_EQ(p.pixels[0], 30);                    // level 10
  EXPECT_EQ(p.pixels[2 * 16], 30 + 90 * 225 / 190);  // level 100
  EXPECT_EQ(p.pixels[15 * 16], 255);             // level 200
}

}  // namespace
