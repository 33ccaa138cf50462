/*
 * Builds the route table as data, then wraps and registers it row by row. Table pairs a method and
 * path with an authenticator choice and a handler; SetupHandlers checks the row count, completes
 * the path, wraps the handler first in GainPass and then in the chosen authenticator, and gives
 * the result to the router. Row order becomes match order there, so moving a row can change which
 * handler answers. The env pointer is shared with the wrappers and with the handlers that need it.
 */
#include "control-agent/api/routes.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "control-agent/api/assignment_handlers.h"
#include "control-agent/api/auth.h"
#include "control-agent/api/enccert_handlers.h"
#include "control-agent/api/gate.h"
#include "control-agent/api/internal_handlers.h"
#include "control-agent/api/partner_handlers.h"
#include "control-agent/api/live_log.h"
#include "control-agent/api/key_handlers.h"
#include "control-agent/api/pool_handlers.h"
#include "control-agent/api/bundle_handlers.h"
#include "control-agent/api/proxy_handlers.h"
#include "control-agent/api/register_handlers.h"
#include "control-agent/api/replication_handlers.h"
#include "control-agent/api/path_handlers.h"
#include "control-agent/api/share_handlers.h"
#include "control-agent/api/snapshot_handlers.h"
#include "control-agent/api/volume_handlers.h"
#include "control-agent/api/router.h"
#include "control-agent/api/system_handlers.h"
#include "control-agent/util/package_values.h"
#include "control-agent/util/respond.h"

namespace jorv::controlagent::api {

namespace {

// Selects the wrapper that Authenticated puts around a row. kWithdraw is used by one row, DELETE
// internal/enccert; the POST on that same path uses kInsecure.
enum class Auth { kBasic, kJWT, kMTLS, kInsecure, kWithdraw };

// One row of the table: paths of rows under the API prefix are written
// without it.
struct RouteRow {
  std::string method;  // "": every method
  std::string path;
  Auth auth;
  http::Handler handler;
  // Rows that give only four values keep both defaults: an exact path under the API prefix. The
  // flags are positional, so a row that sets apiPrefix has to spell out prefix as well.
  bool prefix = false;    // every path that begins with path
  bool apiPrefix = true;  // path lies under "/api/v1beta/"
};

// A handler whose subsystem is not built yet.
http::Handler Later(std::shared_ptr<const AuthEnv> env) {
  return [env = std::move(env)](http::Request& r, http::Response& w) {
    // Runs an optional hook on the request before the reply; an unset one is skipped.
    if (env->holdLaterHandlers) env->holdLaterHandlers(r);
    util::RespondWithJSON(w, 501, nlohmann::ordered_json{{"error", "not implemented yet"}});
  };
}

// The process's command line, its arguments separated by NUL bytes.
void Cmdline(http::Request&, http::Response& w) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string args = ss.str();
  // The last argument ends with a NUL too, and only that one is dropped: "agent\0-v\0", nine
  // bytes, becomes the eight bytes "agent\0-v".
  if (!args.empty() && args.back() == '\0') args.pop_back();
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(args);
}

std::vector<RouteRow> Table(const std::shared_ptr<const AuthEnv>& env) {
  // Each call makes a separate handler. Capturing env by reference works because the lambda is
  // used only inside Table; the handler it returns holds its own copy of the pointer.
  auto later = [&] { return Later(env); };
  const Auth B = Auth::kBasic, J = Auth::kJWT, M = Auth::kMTLS, I = Auth::kInsecure;
  // The three exact /debug/pprof/ rows must stay ahead of the prefix row, which would otherwise
  // take their requests; "/debug/pprof/heap" reaches it because none of the three fits. Paths that
  // start with "/" set apiPrefix to false, since they are registered as written. Adding or
  // removing a row also means changing kRouteCount.
  std::vector<RouteRow> t = {
      {"POST", "auth", B, ReturnJWT(env)},
      {"GET", "user", J, GetUsers},
      {"GET", "system", J, GetPodSys},
      {"GET", "network", J, GetNetworks},
      {"POST", "network/{id}", J, SetNetwork},
      {"GET", "pool", J, GetPools},
      {"DELETE", "pool/{id}", J, DeletePool},
      {"POST", "pool/{id}", J, UpdatePool},
      {"GET", "pool/{id}/stgdir", J, GetPoolDirs},
      {"POST", "volume", J, CreateVolume},
      {"GET", "volume/{id}", J, GetVol},
      {"GET", "volume", J, GetVol},
      {"DELETE", "volume/{id}", J, DeleteVol},
      {"GET", "volume/{id}/path", J, ListUnderPath},
      {"DELETE", "volume/{id}/path", J, DeletePath},
      {"POST", "volume/{id}/snapshot", J, CreateSnapshot},
      {"GET", "volume/{id}/snapshot", J, ListSnapshotsForVol},
      {"GET", "snapshot", J, ListSnapshots},
      {"GET", "snapshot/{id}", J, GetSnapshot},
      {"DELETE", "snapshot/{id}", J, DeleteSnapshot},
      {"POST", "volume/{id}/share", J, CreateShare},
      {"DELETE", "volume/{id}/share", J, DeleteShareForVol},
      {"GET", "volume/{id}/share", J, ListShareForVol},
      {"GET", "share", J, ListShares},
      {"GET", "share/{id}", J, GetShare},
      {"DELETE", "share/{id}", J, DeleteShare},
      {"POST", "proxy", J, RegisterProxyAgent},
      {"GET", "proxy", J, ListProxyAgents},
      {"DELETE", "proxy/{id}", J, DeleteProxyAgent},
      {"POST", "assignment", J, MakeAssignment},
      {"DELETE", "assignment", J, DeleteAssignment},
      {"POST", "proxy/{id}/bundle", J, RetrieveFullBundle},
      {"POST", "proxy/{id}/upgrade", J, RetrieveUpgradeBundle},
      {"POST", "partner", J, CreatePartnerHandler},
      {"GET", "partner", J, GetPartnersHandler},
      {"GET", "partner/{id}", J, GetPartnersHandler},
      {"DELETE", "partner/{id}", J, DeletePartnerHandler},
      {"PUT", "partner/{id}", J, UpdatePartnerHandler},
      {"POST", "volumegroup", J, CreateVolumeGroupHandler},
      {"GET", "volumegroup", J, GetVolumeGroupsHandler},
      {"GET", "volumegroup/{id}", J, GetVolumeGroupsHandler},
      {"DELETE", "volumegroup/{id}", J, DeleteVolumeGroupHandler},
      {"POST", "volume/{id}/relationship", J, CreateRelationshipHandler},
      {"DELETE", "volume/{id}/relationship", J, DeleteRelationshipByVolHandler},
      {"GET", "volume/{id}/relationship", J, GetRelationshipsByVolHandler},
      {"GET", "relationship", J, GetRelationshipsHandler},
      {"GET", "relationship/{id}", J, GetRelationshipsHandler},
      {"DELETE", "relationship/{id}", J, DeleteRelationshipHandler},
      {"GET", "volumegroup/{id}/relationship", J, GetVolumeGroupRelationshipsHandler},
      {"POST", "volumegroup/{id}/session", J, later()},
      {"GET", "session/{id}", J, later()},
      {"GET", "session", J, later()},
      {"POST", "session/{id}", J, later()},
      {"", "logs/wss", J, RealtimeLog(connects())},
      {"", "logs/home", J, ServeLogHome},
      {"", "/debug/pprof/cmdline", B, Cmdline, false, false},
      {"", "/debug/pprof/profile", B, later(), false, false},
      {"", "/debug/pprof/symbol", B, later(), false, false},
      {"", "/debug/pprof/", B, later(), true, false},
      {"GET", "trace", B, TraceGet(env)},
      {"POST", "trace", B, TraceEnable},
      {"POST", "shutdown", B, Shutdown},
      {"GET", "status", B, GetOverallStatus(env)},
      {"GET", "login", B, GetLogins(env)},
      {"POST", "register", B, RegisterPod(env)},
      {"POST", "internal/partner", M, InternalPartner(env)},
      {"POST", "internal/volumegroup", M, InternalVolumeGroup},
      {"POST", "internal/refresh", M, InternalRefresh},
      {"GET", "internal/volume", M, InternalVolume},
      {"GET", "internal/volume/{id}/snapshot", M, InternalSnapshot},
      {"POST", "internal/enccert", I, InternalEncCert(env)},
      {"DELETE", "internal/enccert", Auth::kWithdraw, DeleteInternalEncCert(env)},
      {"GET", "internal/registration/key", B, ListAllKeysOnline(env)},
      {"POST", "internal/registration/key", B, GenerateRegistrationKeyOnline(env)},
      {"DELETE", "internal/registration/key/{key}", B, RevokeKeyOnline(env)},
  };
  return t;
}

http::Handler Authenticated(Auth a, http::Handler gated, const std::shared_ptr<const AuthEnv>& env) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new one. Without its own case, a new value would leave the switch and get InsecureAuth.
  switch (a) {
    case Auth::kBasic:
      return BasicAuth(std::move(gated), env);
    case Auth::kJWT:
      return JWTAuth(std::move(gated), env);
    case Auth::kMTLS:
      return MTLSAuth(std::move(gated), env);
    case Auth::kWithdraw:
      return WithdrawAuth(std::move(gated), env);
    case Auth::kInsecure:
      break;
  }
  return InsecureAuth(std::move(gated), env);
}

}  // namespace

void SetupHandlers(Router& router, std::shared_ptr<const AuthEnv> env) {
  std::vector<RouteRow> rows = Table(env);
  // The table is fixed at build time; a wrong count is a programming error.
  if (rows.size() != kRouteCount) logs::LogFatal("the route table does not hold every route");
  for (RouteRow& row : rows) {
    // "volume/{id}" becomes "/api/v1beta/volume/{id}", while "/debug/pprof/cmdline" stays as it
    // is.
    std::string path = row.apiPrefix ? std::string(util::API_PREFIX) + row.path : row.path;
    // The gate is the inner layer, so the authenticator sees the request first. Swapping the two
    // would run the gate for requests that have not been authenticated. The handler is moved out
    // of its row, which is not used again.
    http::Handler h = Authenticated(row.auth, GainPass(std::move(row.handler), env), env);
    // h is moved in both branches, but only the chosen one is evaluated.
    Error err = row.prefix ? router.HandlePrefix(row.method, path, std::move(h))
                           : router.Handle(row.method, path, std::move(h));
    // An Error tests true on failure, for example when a path has a variable without a name. Such
    // mistakes thus show up during setup and not on a request.
    if (err) logs::LogFatal(err.Message());
  }
}

}  // namespace jorv::controlagent::api
