// ValidateAlphanumplus: the field rule "alphanumplus" of REST records and of
// the names the agent builds from them.
#pragma once

#include <cstddef>
#include <string_view>

namespace jorv::controlagent::util {

// True when text is one or more of A-Z, a-z, 0-9, "-", "_" and ".".
bool ValidateAlphanumplus(std::string_view text);

// A storage server's name as a partner may hand it over: alphanumplus, at
// most 64 characters (it goes into commands and storage rules).
inline constexpr size_t kMaxServerNameLen = 64;
bool ValidServerName(std::string_view name);

}  // namespace jorv::controlagent::util
