// The fingerprint pictures of the enrolment wizard's display: the picture
// records a capture reports after each frame, turned into a grey picture of the
// display's size. No GUI toolkit here (the fuzz target builds this alone).
//
// A picture record is a tag byte and a length (one byte below 0x80, or 0x81,
// 0x82, 0x83 followed by 1 to 3 length bytes, most significant first), then the
// body: byte 0 the picture type, bytes 7-8 the source width and 9-10 the source
// height (most significant byte first), the 8-bit grey pixels row by row from
// byte 11.
//   type 3:  scaled to the display and turned by 180 degrees;
//   type 13: a 256 x 256 picture, scaled and enhanced;
//   type 14: a picture of the given size, scaled and enhanced.
// Anything the parser refuses is shown as a white picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vexa::enroll {

// A grey picture, row by row, width * height bytes (0 black, 255 white).
struct GreyPicture {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The picture types of a record.
enum PictureType : std::uint8_t {
  kPictureTurned = 3,       // scaled, turned by 180 degrees
  kPictureSensor256 = 13,   // 256 x 256, scaled, enhanced
  kPictureSized = 14,       // of the given size, scaled, enhanced
};

// The largest width or height of a source picture that the display takes.
inline constexpr std::size_t kMaxSourceSide = 1024;
// The largest display picture made (width or height).
inline constexpr std::size_t kMaxTargetSide = 4096;

// What a valid record holds: the type, the source size and its pixels (a view
// into the record, source width * source height bytes).
struct PictureRecord {
  std::uint8_t type = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  std::span<const std::uint8_t> pixels;
};

// Why a record is refused.
enum class PictureError {
  kNone,
  kEmpty,          // no tag or no length byte
  kBadLengthForm,  // 0x80 or 0x84 and above as the first length byte
  kShortLength,    // the length bytes themselves run past the input
  kLyingLength,    // the length says more bytes than the input holds
  kShortBody,      // the body is too short for its header or pixels
  kBadType,        // a type other than 3, 13, 14
  kBadSize,        // width or height 0 or above kMaxSourceSide
};

// Parses a record; every read is bounded by the input. kNone with out filled,
// or the reason it was refused (out untouched).
PictureError ParsePictureRecord(std::span<const std::uint8_t> record, PictureRecord& out);

// A white picture of the given size (empty when either side is 0).
GreyPicture WhitePicture(std::size_t width, std::size_t height);

// Bilinear scaling in 16.16 fixed point: the source step is source size * 65536
// / target size, the first inner sample at 1.5 steps; the outermost rows and
// columns of the target repeat their inner neighbours (with at least 3 of
// them). src holds srcWidth * srcHeight bytes, else the result is white. A
// target side of 0 gives an empty picture.
GreyPicture ScaleBilinear(std::span<const std::uint8_t> src, std::size_t srcWidth, std::size_t srcHeight,
                          std::size_t width, std::size_t height);

// Turns a picture by 180 degrees in place.
void Turn180(GreyPicture& picture);

// The contrast stretch's black and white points, and whether the picture
// turns white (black point equal to the white point).
struct StretchPoints {
  int black = 0;
  int white = 255;
  bool toWhite = false;
};
// The stretch points of a histogram (256 counts) of pixelCount pixels:
// parameters 20, 100 and 50.
StretchPoints FindStretchPoints(std::span<const std::size_t, 256> histogram, std::size_t pixelCount);

// The contrast stretch of one grey level with the given points.
std::uint8_t StretchLevel(int level, const StretchPoints& points);

// The 3 x 3 mean, in place, row by row from the second to the last but one row
// and column (so the row above and the pixel to the left are already smoothed).
void Smooth3x3(GreyPicture& picture);

// Enhancement: the contrast stretch (levels below the black point map to 30,
// from the white point up to 255, in between rising linearly from 30), then a
// 3 x 3 mean, in place, row by row from the second to the last but one row and
// column (so the row above and the pixel to the left are already smoothed).
void Enhance(GreyPicture& picture);

// The display picture of a capture's frame: the record made into a picture of
// width x height as its type asks; white without finger or for a record the
// parser refuses.
GreyPicture RenderPictureRecord(std::span<const std::uint8_t> record, bool fingerPresent, std::size_t width,
                                std::size_t height);

}  // namespace vexa::enroll
