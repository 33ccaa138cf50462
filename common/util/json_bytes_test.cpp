/*
 * Checks the literals written with and without the high-byte option, through a helper that starts
 * from an empty string.
 */
#include "common/util/json_bytes.h"

#include <gtest/gtest.h>

namespace jorv::util {
namespace {

std::string Quote(std::string_view s, JSONBytesOptions options = {}) {
  std::string out;
  AppendJSONBytes(out, s, options);
  return out;
}

TEST(JSONBytesTest, ControlBytesAndDELEscaped) {
  EXPECT_EQ(Quote("a\"b\\c\n\r\t\x01\x1f\x7f<&>"), "\"a\\\"b\\\\c\\n\\r\\t\\u0001\\u001f\\u007f<&>\"");
  // The first two bytes are valid UTF-8 and 0xFF never is; both must come back unchanged.
  EXPECT_EQ(Quote("\xC3\xA9\xFF"), "\"\xC3\xA9\xFF\"");
}

TEST(JSONBytesTest, HighBytesEscapedOnRequest) {
  JSONBytesOptions high{.escape_high_bytes = true};
  EXPECT_EQ(Quote("\xC3\xA9\xFF\x7f~", high), "\"\\u00c3\\u00a9\\u00ff\\u007f~\"");
  EXPECT_EQ(Quote("\n\x01", high), "\"\\n\\u0001\"");
}

}  // namespace
}  // namespace jorv::util
