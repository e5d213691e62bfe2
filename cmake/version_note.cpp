// The version note of a deliverable: an ELF note (section .note.vexa.version,
// name "Vexa", type 1) holding the file version and the product version as
// eight little-endian 32-bit numbers. The PIN manager reads it from the
// installed files without loading them.
#include <cstdint>

#ifndef VEXA_VERSION_NUMBERS
#define VEXA_VERSION_NUMBERS 1, 0, 2, 1
#endif

namespace {

struct VersionNote {
  std::uint32_t nameSize;
  std::uint32_t descSize;
  std::uint32_t type;
  char name[8];
  std::uint32_t version[8];
};

[[gnu::used, gnu::section(".note.vexa.version"), gnu::aligned(4)]] const VersionNote kVexaVersionNote = {
    5, 32, 1, {'V', 'e', 'x', 'a', '\0', '\0', '\0', '\0'}, {VEXA_VERSION_NUMBERS, VEXA_VERSION_NUMBERS}};

}  // namespace
