/*
 * Checks Time through its text forms, its parser and system_clock. The local-zone test sets TZ for
 * the whole process through ScopedTZ, so it must not run beside threads that read the zone.
 */
#include "common/util/time.h"

#include <gtest/gtest.h>

#include "common/util/testing_tz.h"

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
  // The rows include both ends of the supported years, and fractions that show trailing zeros cut
  // (.12) and leading zeros kept (.000000001).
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
  // Covers empty text, a missing time, month 13, 30 February, a missing zone, a point without
  // digits and trailing text.
  for (const char* bad : {"", "2023-11-14", "2023-13-01T00:00:00Z", "2023-02-30T00:00:00Z",
                          "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zx"})
    EXPECT_FALSE(Time::ParseRFC3339(bad).ok()) << bad;
}

TEST(Time, SysRoundTrip) {
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Time::FromSys(now).ToSys(), now);
}

TEST(Time, FormatLocalCarriesTheZoneOffset) {
  const Time t = Time::Date(2024, 5, 23, 8, 17, 0, 999000000);
  struct Case {
    const char* tz;
    const char* text;
    const char* nano;  // the same with the fraction
  } cases[] = {
      {testing::kZoneUTC, "2024-05-23T08:17:00Z", "2024-05-23T08:17:00.999Z"},
      {testing::kZoneCentralEurope, "2024-05-23T10:17:00+02:00", "2024-05-23T10:17:00.999+02:00"},
      {testing::kZoneUSEast, "2024-05-23T04:17:00-04:00", "2024-05-23T04:17:00.999-04:00"},
      {testing::kZoneIndia, "2024-05-23T13:47:00+05:30", "2024-05-23T13:47:00.999+05:30"},
  };
  for (const auto& c : cases) {
    // Lives for one row, so TZ is restored before the next row sets its own.
    testing::ScopedTZ zone(c.tz);
    EXPECT_EQ(t.FormatRFC3339Local(), c.text) << c.tz;
    EXPECT_EQ(t.FormatRFC3339NanoLocal(), c.nano) << c.tz;
    // This text has no fraction, so the instant expected back is the whole second, without the 999
    // ms.
    auto back = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, Time::Date(2024, 5, 23, 8, 17, 0)) << c.tz;
  }
  // A wall clock before the epoch in a zone west of UTC.
  testing::ScopedTZ zone(testing::kZoneUSEast);
  // Second 0 shifted by -18000 is negative, so this also reaches the formatter's rounding down of
  // days.
  EXPECT_EQ(Time::FromUnix(0).FormatRFC3339Local(), "1969-12-31T19:00:00-05:00");
}

}  // namespace
}  // namespace jorv::util
