/*
 * Tests names against fixed ASCII ranges, so the result does not depend on the locale.
 */
#include "control-agent/util/alphanumplus.h"

#include <algorithm>

namespace jorv::controlagent::util {

bool ValidateAlphanumplus(std::string_view text) {
  // all_of is true for an empty range, hence the separate test for empty text.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

bool ValidServerName(std::string_view name) { return name.size() <= kMaxServerNameLen && ValidateAlphanumplus(name); }

}  // namespace jorv::controlagent::util
