#include "mount-agent/jorv/namespace/namespace_store.h"

#include <nlohmann/json.hpp>

namespace jorv::mountagent::jorv {

std::string eventOpText(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace jorv::mountagent::jorv
