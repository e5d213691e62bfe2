// The installed library carries its version note (file and product version
// 1.0.2.1), found by reading the file, as the PIN manager does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

TEST(ErrmsgVersionNote, PresentInTheSharedLibrary) {
  std::ifstream file(VEXAERR_SO, std::ios::binary);
  ASSERT_TRUE(file) << VEXAERR_SO;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::uint32_t note[] = {5, 32, 1};
  const std::uint32_t versions[] = {1, 0, 2, 1, 1, 0, 2, 1};
  std::vector<char> expected(sizeof note + 8 + sizeof versions);
  std::memcpy(expected.data(), note, sizeof note);
  std::memcpy(expected.data() + sizeof note, "Vexa\0\0\0\0", 8);
  std::memcpy(expected.data() + sizeof note + 8, versions, sizeof versions);
  const auto found = std::search(bytes.begin(), bytes.end(), expected.begin(), expected.end());
  EXPECT_NE(found, bytes.end());
}

}  // namespace
