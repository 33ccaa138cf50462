/*
 * Converts times between the pod's own type, reply text, server text and the database's DATETIME
 * form. Unix seconds are the common ground for the database conversions, so fractions are cut off
 * there.
 */
#include "control-agent/pod/core/time_text.h"

#include "control-agent/kuvo/lookups.h"

namespace jorv::controlagent::pod {

std::string ReplyTime(const jorv::util::Time& t) {
  // The zero time stays in UTC, since a local offset would change its fixed text.
  return t.IsZero() ? t.FormatRFC3339Nano() : t.FormatRFC3339NanoLocal();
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
  // floor rounds down before 1970 as well: half a second before the epoch gives -1, where a plain
  // cast would give 0.
  return jorv::util::Time::FromUnix(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

jorv::util::Time WholeSeconds(const jorv::util::Time& t) { return jorv::util::Time::FromUnix(t.Unix()); }

}  // namespace jorv::controlagent::pod
