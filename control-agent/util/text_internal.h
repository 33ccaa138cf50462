// Text helpers the utilities share. Pure functions.
#pragma once

#include <string_view>
#include <vector>

namespace jorv::controlagent::util::internal {

// The pieces of s between each sep (one piece more than there are seps).
std::vector<std::string_view> SplitText(std::string_view s, char sep);
// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
// Removes a leading "+" or "-" from s; true for "-".
bool TakeSign(std::string_view& s);

}  // namespace jorv::controlagent::util::internal
