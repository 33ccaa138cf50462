// ValidateAlphanumplus: the field rule "alphanumplus" of REST records and of
// the names the agent builds from them.
#pragma once

#include <string_view>

namespace jorv::controlagent::util {

// True when text is one or more of A-Z, a-z, 0-9, "-", "_" and ".".
bool ValidateAlphanumplus(std::string_view text);

}  // namespace jorv::controlagent::util
