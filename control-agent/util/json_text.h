// The JSON text of the agent's REST bodies, written as its peers have
// always received it: object members in the order they were added, strings
// with <, >, & and U+2028, U+2029 as \u escapes and bytes that are not UTF-8
// as U+FFFD, integers in decimal, other numbers in their shortest form.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"

namespace jorv::controlagent::util {

// Compact text. A number that is not finite cannot be written: an error.
Result<std::string> Marshal(const nlohmann::ordered_json& v);
// The same, members and elements on lines of their own, indented by two
// spaces a level; empty objects and arrays stay "{}" and "[]".
Result<std::string> MarshalIndent(const nlohmann::ordered_json& v);

}  // namespace jorv::controlagent::util
