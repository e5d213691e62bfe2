// A strict walker of DER structure for the tests: one-byte tags, definite
// lengths in minimal form, every SEQUENCE and SET made of whole elements.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vexa::vcard::test {

// True when `data` is exactly one element whose constructed parts (tags 30,
// 31) nest correctly; `why` names the first fault.
bool StrictDer(std::span<const uint8_t> data, std::string* why = nullptr);

}  // namespace vexa::vcard::test
