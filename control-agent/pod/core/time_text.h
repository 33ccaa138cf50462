// Times as the pod's records show and keep them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/db/mysql.h"
#include "common/util/time.h"

namespace jorv::controlagent::pod {

// RFC 3339 in the host's local zone with the fraction (trailing zeros
// dropped); the zero time as "0001-01-01T00:00:00Z".
std::string ReplyTime(const jorv::util::Time& t);

// A server table's "YYYY-MM-DD hh:mm:ss", read as UTC; none when the text
// does not follow that layout.
std::optional<jorv::util::Time> ParseServerTime(std::string_view text);

// To and from a DATETIME column (whole seconds, UTC).
::jorv::db::Time ToDBTime(const jorv::util::Time& t);
jorv::util::Time FromDBTime(const ::jorv::db::Time& t);
// The time as a DATETIME column keeps it.
jorv::util::Time WholeSeconds(const jorv::util::Time& t);

}  // namespace jorv::controlagent::pod
