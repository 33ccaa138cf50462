#include "control-agent/api/routes.h"

#include <string>
#include <vector>

#include "common/logs/logs.h"
#include "control-agent/api/router.h"
#include "control-agent/util/package_values.h"

namespace jorv::controlagent::api {

namespace {

// One row of the table: paths of rows under the API prefix are written
// without it.
struct RouteRow {
  std::string method;  // "": every method
  std::string path;
  bool prefix = false;     // every path that begins with path
  bool apiPrefix = true;   // path lies under "/api/v1beta/"
  http::Handler handler;
};

// The rows, in registration order; the handlers' subsystems add theirs.
std::vector<RouteRow> Table() { return {}; }

}  // namespace

void SetupHandlers(Router& router) {
  for (RouteRow& row : Table()) {
    std::string path = row.apiPrefix ? std::string(util::API_PREFIX) + row.path : row.path;
    Error err = row.prefix ? router.HandlePrefix(row.method, path, std::move(row.handler))
                           : router.Handle(row.method, path, std::move(row.handler));
    // The table is fixed at build time; a bad row is a programming error.
    if (err) logs::LogFatal(err.Message());
  }
}

}  // namespace jorv::controlagent::api
