// Requests per second through the primary's whole chain (time-out, access
// log, recovery, router, authenticator, admission gate) on kept-alive TLS
// connections over loopback: a JWT route (501 after the gate) beside the
// 404 of a path no route has, at 8 and 256 connections, and POST auth with
// basic authentication (a token signed per request) beside the JWT route.
// Goal: the JWT route within 15 % of the 404.
//
// The account's connection limit is raised so that the gate admits every
// connection's request: the figure is the authenticator's and the gate's
// cost, not the throttle's.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/primary_server.h"
#include "bench/tls_rate.h"
#include "common/http/testing.h"
#include "common/logs/logtest.h"
#include "control-agent/api/auth.h"
#include "control-agent/api/auth_token.h"
#include "control-agent/api/live_log.h"
#include "control-agent/api/server.h"
#include "control-agent/api/testing_pods.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/user/defender.h"
#include "control-agent/user/pod_user.h"
#include "security/sec/base64.h"
#include "security/sec/secret_store.h"

namespace {

using namespace jorv;
using namespace std::chrono_literals;
namespace api = jorv::controlagent::api;
namespace pod = jorv::controlagent::pod;

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  logs::testing::TempDir logDir;
  logs::testing::SetupFileLogger(logDir.path());
  auto ca = http::testing::MakeCA("bench CA");
  auto leaf = http::testing::MakeLeaf("agent", {"127.0.0.1"}, &ca);

  auto common = *pod::NewPod("");
  auto account = *pod::NewPod("acme");
  account->S.MaxConnections = 100000;
  account->PUser->SetAPIKey("acme-key");
  auto store = sec::AgentCommonConfig::New();
  store->Globalize();
  auto rec = std::make_shared<sec::APIKey>();
  rec->Identifier = "acme";
  rec->Key = "acme-key";
  rec->Secret = "acme-secret-0016";
  rec->Revoked = sec::PlusInfiniteTime;
  if (store->Add("acme-key", rec, sec::APIKeyType)) return 1;
  controlagent::user::Defender defender;
  defender.Add("acme-key", controlagent::user::HUX_ACC);

  auto env = std::make_shared<api::AuthEnv>();
  env->common = common;
  auto pods = std::make_shared<api::testing::TestPods>();
  pods->Add("acme-key", account);
  env->pods = pods;
  env->defender = &defender;
  env->tokenKey = [] { return Result<std::string>(std::string(48, 'k')); };

  // The access log's lines go to the live-log relay as in the agent.
  controlagent::api::ConnectList viewers;
  controlagent::api::LiveLogRelay relay(common->LogCh, viewers);

  api::PrimaryServerOptions o;
  o.pod = common;
  o.auth = env;
  o.tls = http::testing::ServerContext(leaf, {ca.cert.get()});
  SSL_CTX_set_verify(o.tls.get(), SSL_VERIFY_PEER, nullptr);
  bench::ServedPrimary served;
  if (!bench::ServePrimary(std::move(o), served)) return 1;
  auto& srv = served.srv;
  const uint16_t port = srv->Port();
  auto ctx = http::testing::ClientContext(nullptr, {ca.cert.get()});

  const int64_t now = util::Time::Now().Unix();
  auto token = *api::SignToken({"acme", "acme-key", "JORV Control Agent", now, now, now + 86400}, std::string(48, 'k'));
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string notFound = "GET /api/v1beta/nothing HTTP/1.1\r\n" + host + "\r\n";
  const std::string jwt = "GET /api/v1beta/session HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + "\r\n\r\n";
  const std::string basic = "POST /api/v1beta/auth HTTP/1.1\r\n" + host + "Authorization: Basic " +
                            sec::Base64Encode("acme-key:acme-secret-0016") + "\r\nContent-Length: 0\r\n\r\n";

  std::printf("requests per second, kept-alive TLS connections over loopback\n");
  for (int conns : {8, 256}) {
    double nf = bench::Rate(ctx.get(), port, conns, notFound, 404, 3s);
    double j = bench::Rate(ctx.get(), port, conns, jwt, 501, 3s);
    double b = bench::Rate(ctx.get(), port, conns, basic, 200, 3s);
    std::printf("%4d connections: 404 route %9.0f  JWT route %9.0f (%5.1f %% of the 404; goal >= 85 %%)  "
                "POST auth basic %9.0f (%5.1f %% of JWT)\n",
                conns, nf, j, 100 * j / nf, b, 100 * b / j);
  }
  srv->Shutdown(0ms);
  return 0;
}
