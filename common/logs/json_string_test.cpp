/*
 * Checks both JSON quoting functions against exact output bytes, through helpers that start from
 * an empty string. Each function is tried with its default options and then with its extra escapes
 * switched on, so a change to either form shows up.
 */
#include "common/logs/json_string.h"

#include <gtest/gtest.h>

namespace jorv::logs {
namespace {

std::string Quote(std::string_view s, JSONStringOptions options = {}) {
  std::string out;
  AppendJSONString(out, s, options);
  return out;
}

TEST(JSONStringTest, PlainEscapesControlBytesAndKeepsUTF8) {
  // DEL (0x7f) comes through raw here, whereas the byte writer escapes it.
  EXPECT_EQ(Quote("a\"b\\c\n\r\t\x01\x1f\x7f"), "\"a\\\"b\\\\c\\n\\r\\t\\u0001\\u001f\x7f\"");
  EXPECT_EQ(Quote("<&>"), "\"<&>\"");
  EXPECT_EQ(Quote("\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9"), "\"\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\"");
  // 0xFF starts no sequence and the final 0xC3 lacks its second byte, so each becomes EF BF BD.
  EXPECT_EQ(Quote("x\xFFy\xC3"), "\"x\xEF\xBF\xBDy\xEF\xBF\xBD\"");
}

TEST(JSONStringTest, HTMLAndLineSeparatorsEscapedOnRequest) {
  JSONStringOptions html{.escape_html_and_line_separators = true};
  EXPECT_EQ(Quote("<&>", html), "\"\\u003c\\u0026\\u003e\"");
  EXPECT_EQ(Quote("\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9", html), "\"\\u2028\\u2029\xC3\xA9\"");
  EXPECT_EQ(Quote("\x01\xFF", html), "\"\\u0001\xEF\xBF\xBD\"");
}

std::string QuoteBytes(std::string_view s, JSONBytesOptions options = {}) {
  std::string out;
  AppendJSONBytes(out, s, options);
  return out;
}

TEST(JSONBytesTest, ControlBytesAndDELEscaped) {
  EXPECT_EQ(QuoteBytes("a\"b\\c\n\r\t\x01\x1f\x7f<&>"), "\"a\\\"b\\\\c\\n\\r\\t\\u0001\\u001f\\u007f<&>\"");
  EXPECT_EQ(QuoteBytes("\xC3\xA9\xFF"), "\"\xC3\xA9\xFF\"");
}

TEST(JSONBytesTest, HighBytesEscapedOnRequest) {
  JSONBytesOptions high{.escape_high_bytes = true};
  // C3 A9 is one character but gives two escapes, one per byte.
  EXPECT_EQ(QuoteBytes("\xC3\xA9\xFF\x7f~", high), "\"\\u00c3\\u00a9\\u00ff\\u007f~\"");
  EXPECT_EQ(QuoteBytes("\n\x01", high), "\"\\n\\u0001\"");
}

}  // namespace
}  // namespace jorv::logs
