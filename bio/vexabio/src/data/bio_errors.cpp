// The biometric library's version and the texts of its status codes.
#include "vexa/bio/bio_errors.h"

#include <array>

namespace {

// Indexed by -code, for codes 0 to -23.
constexpr std::array<const char*, 24> kTexts = {
    "Success",
    "Can't find biometric reader device",
    "Can't allocate memory",
    "Function called with wrong parameters",
    "Can't handle data because of wrong format",
    "User break",
    "Can't communicate to biometric reader device",
    "Biometric software wasn't initialized",
    "Unknown error",
    "File not found",
    "File has invalid format",
    "Biometric reader device is busy",
    "Functionality currently not available",
    "Selftest of biometric sensor failed",
    "Tag must consist of 1 or 2 bytes",
    "Invalid tag for primitive TLV structure",
    "Invalid second byte of tag",
    "Length byte missing",
    "Length byte invalid",
    "Sub tag not found",
    "Sub tags must be unique",
    "Unknown algorithm",
    "Invalid version of this algorithm",
    "Timeout occured",
};

}  // namespace

// The version is a fixed constant.
long getBioLibVersion() { return 4; }

// The text is looked up by the negated code, so -18 reads kTexts[18], "Length byte invalid". Any
// positive code, or one below -23, gets the fallback text.
const char* getErrorText(long code) {
  // The size is cast to long before negating, because negating the unsigned 23 would wrap to a
  // huge value and break the comparison. Here 24 - 1 = 23 gives the lower bound -23.
  if (code > 0 || code < -static_cast<long>(kTexts.size() - 1)) {
    return "Unknown error value, no description available";
  }
  return kTexts[static_cast<std::size_t>(-code)];
}
