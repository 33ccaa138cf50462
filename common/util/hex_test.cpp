/*
 * Checks the encoders against a table of known texts, then against one buffer holding every byte
 * value.
 */
#include "common/util/hex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

namespace jorv::util {
namespace {

TEST(HexEncode, TwoLowerCaseDigitsAByte) {
  const struct {
    std::string bytes;
    std::string hex;
  } cases[] = {
      {"", ""},
      {std::string(1, '\0'), "00"},
      {"\x0f\xa0", "0fa0"},
      {"\xff\x80\x7f\x01", "ff807f01"},
      {"Jorv", "4a6f7276"},
      {std::string("\x12\x00\x34", 3), "120034"},
  };
  // Each row runs through both lower-case overloads. The upper-case text is derived from the
  // expected one, as toupper leaves the digits 0 to 9 alone.
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(std::string_view(c.bytes)), c.hex);
    const std::vector<uint8_t> v(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(HexEncode(std::span<const uint8_t>(v)), c.hex);
    std::string upper = c.hex;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(HexEncodeUpper(std::span<const uint8_t>(v)), upper);
  }
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  const std::string hex = HexEncode(std::span<const uint8_t>(all));
  ASSERT_EQ(hex.size(), 512u);
  // Byte i takes characters 2i and 2i + 1, so 0x9b (155) is read at 310.
  EXPECT_EQ(hex.substr(0x9b * 2, 2), "9b");
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace jorv::util
