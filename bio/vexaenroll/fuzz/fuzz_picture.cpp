// Fuzz target of the fingerprint display's picture code: any bytes as a
// picture record, rendered at a display size taken from the input's first
// bytes (0 included), and the scaling and enhancement on the record's pixels
// with the sizes it claims. Every result must be white or of the asked size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexa::enroll;
  if (size < 3) return 0;
  const std::size_t width = data[0] % 97;
  const std::size_t height = data[1] % 89;
  const bool finger = (data[2] & 1) != 0;
  const std::span<const std::uint8_t> record(data + 3, size - 3);

  const GreyPicture p = RenderPictureRecord(record, finger, width, height);
  if (p.pixels.size() != p.width * p.height) std::abort();
  if (width != 0 && height != 0 && (p.width != width || p.height != height)) std::abort();

  // The scaling with the sizes the bytes claim: a source shorter than it says
  // must give a white picture, never a read past it.
  const std::size_t sw = record.size() > 0 ? record[0] % 40 : 0;
  const std::size_t sh = record.size() > 1 ? record[1] % 40 : 0;
  GreyPicture s = ScaleBilinear(record.size() > 2 ? record.subspan(2) : record, sw, sh, width, height);
  if (s.pixels.size() != s.width * s.height) std::abort();
  Enhance(s);
  Turn180(s);
  return 0;
}
