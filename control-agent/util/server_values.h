// Readers of the values the storage server prints in its tables.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/errors/errors.h"

namespace jorv::controlagent::util {

// "yes" and "no" in any case, then "1", "t", "T", "TRUE", "true", "True"
// and "0", "f", "F", "FALSE", "false", "False"; anything else is an error.
Result<bool> StringToBool(std::string_view text);

// "1,234" -> 1234, "45%" -> 45, "1,024 (12%)" -> 1024, "12.9" -> 12 (a
// decimal number keeps its integer part). A text that does not read so, or
// whose value does not fit, is an error.
Result<int64_t> StringToint64(std::string_view text);

// A decimal integer with an optional sign, nothing else.
Result<int64_t> ParseDecimal(std::string_view text);

}  // namespace jorv::controlagent::util
