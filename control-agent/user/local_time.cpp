/*
 * Shifts instants by whole seconds and writes them as local-clock text.
 */
#include "control-agent/user/local_time_internal.h"

#include <ctime>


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

std::string RFC3339NanoLocal(util::Time t) { return t.FormatRFC3339NanoLocal(); }

std::string DateTimeLocal(util::Time t) {
  // Moving the instant by its own zone offset makes the UTC formatter print local digits: 09:35Z
  // at +9 h reads 18:35.
  std::string s = util::Time::FromUnix(t.Unix() + offsetAt(t.Unix())).FormatRFC3339Nano();
  // "2006-01-02T15:04:05Z" -> "2006-01-02 15:04:05"
  s[10] = ' ';
  // 19 characters end before the Z.
  return s.substr(0, 19);
}

}  // namespace jorv::controlagent::user::internal
