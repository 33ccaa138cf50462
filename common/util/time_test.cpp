#include "common/util/time.h"

#include <gtest/gtest.h>

namespace jorv::util {
namespace {

TEST(Time, FormatAndParseRoundTrip) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::Date(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1700000000, 120000000), "2023-11-14T22:13:20.12Z"},
      {Time::FromUnix(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
      {Time::Date(2024, 2, 29, 12, 0, 0), "2024-02-29T12:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.text);
    auto p = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().Message();
    EXPECT_EQ(*p, c.t) << c.text;
  }
  EXPECT_TRUE(Time().IsZero());
}

TEST(Time, ParseOffsetsAndRejects) {
  auto p = Time::ParseRFC3339("2023-11-15T00:13:20.5+02:00");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, Time::FromUnix(1700000000, 500000000));
  for (const char* bad : {"", "2023-11-14", "2023-13-01T00:00:00Z", "2023-02-30T00:00:00Z",
                          "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zx"})
    EXPECT_FALSE(Time::ParseRFC3339(bad).ok()) << bad;
}

TEST(Time, SysRoundTrip) {
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Time::FromSys(now).ToSys(), now);
}

}  // namespace
}  // namespace jorv::util
