#include "mount-agent/jorv/base/locations.h"

#include <array>
#include <mutex>

#include "api/pctx/whereami.h"

namespace jorv::mountagent::jorv {

namespace {
struct registeredEntry {
  std::once_flag once;
  std::string text;
};
std::array<registeredEntry, locationCount> registeredLocations;
}  // namespace

std::string GetRegisteredLocation(int location, std::source_location loc) {
  if (location < 0 || location >= locationCount) return api::pctx::WhereAmI(loc);
  registeredEntry& e = registeredLocations[location];
  std::call_once(e.once, [&] { e.text = api::pctx::WhereAmI(loc); });
  return e.text;
}

}  // namespace jorv::mountagent::jorv
