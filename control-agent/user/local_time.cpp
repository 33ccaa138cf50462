#include "control-agent/user/local_time_internal.h"

#include <ctime>

#include <fmt/format.h>

namespace jorv::controlagent::user::internal {

namespace {
long offsetAt(int64_t sec) {
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}
}  // namespace

util::Time Add(util::Time t, std::chrono::seconds d) {
  return util::Time::FromUnix(t.Unix() + d.count(), t.Nanosecond());
}

std::string RFC3339NanoLocal(util::Time t) {
  long off = offsetAt(t.Unix());
  // The wall clock is the UTC text of the instant shifted by the offset.
  std::string out = util::Time::FromUnix(t.Unix() + off, t.Nanosecond()).FormatRFC3339Nano();
  out.pop_back();
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

std::string DateTimeLocal(util::Time t) {
  std::string s = util::Time::FromUnix(t.Unix() + offsetAt(t.Unix())).FormatRFC3339Nano();
  // "2006-01-02T15:04:05Z" -> "2006-01-02 15:04:05"
  s[10] = ' ';
  return s.substr(0, 19);
}

}  // namespace jorv::controlagent::user::internal
