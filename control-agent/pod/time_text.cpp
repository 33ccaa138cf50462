/*
 * Converts times between reply text in the local zone, server text read as UTC, and database
 * values. The database conversions keep whole seconds only, in both directions.
 */
#include "control-agent/pod/time_text.h"

#include <ctime>

#include <fmt/format.h>

#include "control-agent/kuvo/lookups.h"

namespace jorv::controlagent::pod {

// Shifts the instant by the zone's offset at that instant, formats it as if UTC and swaps the "Z"
// for the offset: 12:00:00Z at 7200 seconds gives 14:00:00+02:00.
std::string ReplyTime(const jorv::util::Time& t) {
  if (t.IsZero()) return t.FormatRFC3339Nano();
  std::time_t tt = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&tt, &tm);
  long off = tm.tm_gmtoff;
  std::string out = jorv::util::Time::FromUnix(t.Unix() + off, t.Nanosecond()).FormatRFC3339Nano();
  out.pop_back();  // the "Z" of the shifted clock
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  // The sign is kept apart so the divisions see a positive number: -12600 becomes "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

std::optional<jorv::util::Time> ParseServerTime(std::string_view s) {
  auto t = kuvo::ParseUTC(s);
  if (!t.ok()) return std::nullopt;
  return jorv::util::Time::FromSys(*t);
}

::jorv::db::Time ToDBTime(const jorv::util::Time& t) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::time_point(std::chrono::seconds(t.Unix())));
}

jorv::util::Time FromDBTime(const ::jorv::db::Time& t) {
  // Floor rounds down before 1970 too: half a second before the epoch gives -1, not 0.
  return jorv::util::Time::FromUnix(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

jorv::util::Time WholeSeconds(const jorv::util::Time& t) { return jorv::util::Time::FromUnix(t.Unix()); }

}  // namespace jorv::controlagent::pod
