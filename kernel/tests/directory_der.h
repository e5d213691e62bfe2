// Directory encodings built by hand for the directory tests.
#pragma once

#include <initializer_list>
#include <vector>

#include "directory/tlv.h"

namespace directory_test {

// One element: tag, definite length, the parts one after another.
inline std::vector<BYTE> E(BYTE tag, std::initializer_list<std::vector<BYTE>> parts) {
  std::vector<BYTE> c;
  for (const auto& p : parts) c.insert(c.end(), p.begin(), p.end());
  std::vector<BYTE> out{tag};
  vexa::kernel::directory::AppendLength(out, c.size());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

}  // namespace directory_test
