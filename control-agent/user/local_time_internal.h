// Texts of an instant on the host's local clock (TZ), shared by the
// defender's records and messages.
#pragma once

#include <chrono>
#include <string>

#include "common/util/time.h"

namespace jorv::controlagent::user::internal {

// t moved by d (whole seconds).
util::Time Add(util::Time t, std::chrono::seconds d);
// "2006-01-02T15:04:05.999999999+01:00": fraction without trailing zeros,
// "Z" for a zero offset.
std::string RFC3339NanoLocal(util::Time t);
// "2006-01-02 15:04:05".
std::string DateTimeLocal(util::Time t);

}  // namespace jorv::controlagent::user::internal
