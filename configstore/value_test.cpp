/*
 * Pins how Values convert to each getter type and where the number parsers draw their limits. One
 * table puts the same input through the five scalar conversions, so their differences on equal
 * text stand side by side; the other tests cover splitting into strings, plain text forms and the
 * edges of the parsers.
 */
#include "configstore/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace jorv::configstore {
namespace {

TEST(ValueTest, Conversions) {
  // Holds the expected results of ToString, ToBool, ToInt64, ToUint64 and ToFloat64, in that
  // order. The text 017 shows why the numbers need separate columns: the integer parsers read it
  // as octal 15, ParseFloat as decimal 17.
  struct Case {
    Value in;
    std::string str;
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& c : {
           Case{"42", "42", false, 42, 42, 42},
           Case{"0x1F", "0x1F", false, 31, 31, 0},
           Case{"0o17", "0o17", false, 15, 15, 0},
           Case{"017", "017", false, 15, 15, 17},
           Case{"0b11", "0b11", false, 3, 3, 0},
           Case{"1_000", "1_000", false, 1000, 1000, 0},
           Case{"-7", "-7", false, -7, 0, -7},
           Case{"+7", "+7", false, 7, 0, 7},
           Case{"08", "08", false, 0, 0, 8},
           Case{"1.5", "1.5", false, 0, 0, 1.5},
           Case{"t", "t", true, 0, 0, 0},
           Case{"True", "True", true, 0, 0, 0},
           Case{"yes", "yes", false, 0, 0, 0},
           Case{"", "", false, 0, 0, 0},
           Case{"9223372036854775808", "9223372036854775808", false, 0, 9223372036854775808u, 9223372036854775808.0},
           Case{true, "true", true, 1, 1, 1},
           Case{int64_t{-3}, "-3", true, -3, 0, -3},
           Case{uint64_t{5}, "5", true, 5, 5, 5},
           Case{1073741824.0, "1073741824", false, 1073741824, 1073741824, 1073741824},
           Case{-2.9, "-2.9", false, -2, 0, -2.9},
           Case{1e21, "1000000000000000000000", false, 0, 0, 1e21},
           Case{1e-7, "0.0000001", false, 0, 0, 1e-7},
           Case{nan, "NaN", false, 0, 0, nan},
           Case{Value(), "", false, 0, 0, 0},
           Case{List{"a"}, "", false, 0, 0, 0},
       }) {
    // Names the failing row by its input text.
    SCOPED_TRACE(DefaultText(c.in));
    EXPECT_EQ(ToString(c.in), c.str);
    EXPECT_EQ(ToBool(c.in), c.b);
    EXPECT_EQ(ToInt64(c.in), c.i);
    EXPECT_EQ(ToUint64(c.in), c.u);
    // NaN is unequal to itself, so EXPECT_EQ could never pass for that row.
    if (std::isnan(c.f))
      EXPECT_TRUE(std::isnan(ToFloat64(c.in)));
    else
      EXPECT_EQ(ToFloat64(c.in), c.f);
  }
}

TEST(ValueTest, StringSlices) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ToStringSlice(Value(" a\tb \n c ")), (V{"a", "b", "c"}));
  EXPECT_EQ(ToStringSlice(Value(List{"x", 1.5, true})), (V{"x", "1.5", "true"}));
  EXPECT_EQ(ToStringSlice(Value(3.0)), (V{"3"}));
  EXPECT_EQ(ToStringSlice(Value()), V{});
  EXPECT_EQ(ToStringSlice(Value(Map{{"a", 1}})), V{});
  EXPECT_EQ(DefaultText(Value(List{"a", "b"})), "a b");
  EXPECT_EQ(DefaultText(Value(Map{{"a", 1}, {"b", "x"}})), "map[a:1 b:x]");
}

TEST(ValueTest, ParseEdges) {
  int64_t i;
  uint64_t u;
  double f;
  // Covers missing digits, misplaced underscores, foreign characters, a leading blank, and 2^63,
  // which is one past the int64_t maximum.
  for (auto bad : {"", "-", "0x", "1__0", "_1", "1_", "0x_", "12abc", "9223372036854775808", " 1"})
    EXPECT_FALSE(ParseInt(bad, i)) << bad;
  EXPECT_TRUE(ParseInt("-9223372036854775808", i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  // 2^64 is the first value that does not fit; the one below it must still parse.
  EXPECT_FALSE(ParseUint("18446744073709551616", u));
  EXPECT_TRUE(ParseUint("18446744073709551615", u));
  // 1e999 is well formed but exceeds the range of a double.
  for (auto bad : {"", "1e", "abc", "--1", "1.5x", "1e999"}) EXPECT_FALSE(ParseFloat(bad, f)) << bad;
  EXPECT_TRUE(ParseFloat("-Inf", f));
  EXPECT_TRUE(std::isinf(f));
  EXPECT_TRUE(ParseFloat("0x1p-2", f));
  EXPECT_EQ(f, 0.25);
  EXPECT_TRUE(ParseFloat(".5", f));
  EXPECT_EQ(f, 0.5);
}

}  // namespace
}  // namespace jorv::configstore
