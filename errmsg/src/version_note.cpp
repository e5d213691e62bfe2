// The library's version note: an ELF note named "Vexa" (type 1) whose
// description is the file version a.b.c.d and the product version a.b.c.d as
// eight 32-bit numbers, in a section of its own. Programs read it from the
// installed file without loading the library.
#include <cstdint>

namespace {

struct VersionNote {
  std::uint32_t nameSize;
  std::uint32_t descSize;
  std::uint32_t type;
  char name[8];
  std::uint32_t version[8];
};

[[gnu::used, gnu::section(".note.vexa.version"), gnu::aligned(4)]] const VersionNote kVersionNote = {
    5, 32, 1, {'V', 'e', 'x', 'a', '\0', '\0', '\0', '\0'}, {1, 0, 2, 1, 1, 0, 2, 1}};

}  // namespace
