/*
 * Parses a request body leniently into an object with lower-cased keys; text after the first value
 * is not read.
 */
#include "control-agent/api/json_body.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace jorv::controlagent::api {

std::optional<nlohmann::json> LenientObject(const std::string& body) {
  std::istringstream in(body);
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  nlohmann::json out = nlohmann::json::object();
  if (j.is_null()) return out;
  if (!j.is_object()) return std::nullopt;
  for (auto& [k, v] : j.items()) {
    std::string key = k;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    // Keys are visited in byte order, capitals first, so of two spellings the later one wins:
    // {"Id": 1, "id": 2} gives 2.
    out[key] = v;
  }
  return out;
}

}  // namespace jorv::controlagent::api
