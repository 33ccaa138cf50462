// Request bodies as the primary's handlers read them: the first JSON value
// only, keys matched without regard to case.
//
// Thread safety: a pure function.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace jorv::controlagent::api {

// The body's first JSON value as an object with lower-cased keys (null
// gives an empty object); nullopt when it does not decode or is no object.
std::optional<nlohmann::json> LenientObject(const std::string& body);

}  // namespace jorv::controlagent::api
