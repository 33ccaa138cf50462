// Requests per second of an account's GET user through the primary's whole
// chain on kept-alive TLS connections over loopback, with no live-log
// viewer (the anchor), with ten viewers of that account (every request
// sends its two lines to each over a websocket) and with ten viewers of
// another account (the lines are filtered out). The viewers' clients run
// in this process and take their share of its processors.
//
//   jorv_bench_livelog [seconds per figure, default 3]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench/primary_server.h"
#include "bench/tls_rate.h"
#include "common/http/testing.h"
#include "common/logs/logtest.h"
#include "control-agent/api/auth.h"
#include "control-agent/api/auth_token.h"
#include "control-agent/api/live_log.h"
#include "control-agent/api/server.h"
#include "control-agent/api/testing_pods.h"
#include "control-agent/api/testing_websocket.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/user/defender.h"
#include "control-agent/user/pod_user.h"
#include "security/sec/secret_store.h"

namespace {

using namespace jorv;
using namespace std::chrono_literals;
namespace api = jorv::controlagent::api;
namespace pod = jorv::controlagent::pod;

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto each = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) * 1000 : 3000);
  logs::testing::TempDir logDir;
  logs::testing::SetupFileLogger(logDir.path());
  auto ca = http::testing::MakeCA("bench CA");
  auto leaf = http::testing::MakeLeaf("agent", {"127.0.0.1"}, &ca);

  auto common = *pod::NewPod("");
  auto store = sec::AgentCommonConfig::New();
  store->Globalize();
  controlagent::user::Defender defender;
  auto pods = std::make_shared<api::testing::TestPods>();
  for (const char* id : {"acme", "beta"}) {
    auto p = *pod::NewPod(id);
    p->S.MaxConnections = 100000;  // the figure is the log's cost, not the throttle's
    const std::string key = std::string(id) + "-key";
    p->PUser->SetAPIKey(key);
    auto rec = std::make_shared<sec::APIKey>();
    rec->Identifier = id;
    rec->Key = key;
    rec->Secret = std::string(id) + "-secret-0016";
    rec->Revoked = sec::PlusInfiniteTime;
    if (store->Add(key, rec, sec::APIKeyType)) return 1;
    defender.Add(key, controlagent::user::HUX_ACC);
    pods->Add(key, p);
  }

  auto env = std::make_shared<api::AuthEnv>();
  env->common = common;
  env->pods = pods;
  env->defender = &defender;
  env->tokenKey = [] { return Result<std::string>(std::string(48, 'k')); };
  api::LiveLogRelay relay(common->LogCh, api::connects());

  api::PrimaryServerOptions o;
  o.pod = common;
  o.auth = env;
  o.tls = http::testing::ServerContext(leaf, {ca.cert.get()});
  bench::ServedPrimary served;
  if (!bench::ServePrimary(std::move(o), served)) return 1;
  auto& srv = served.srv;
  const uint16_t port = srv->Port();
  auto ctx = http::testing::ClientContext(nullptr, {ca.cert.get()});

  const int64_t now = util::Time::Now().Unix();
  auto token = [&](const std::string& id) {
    return *api::SignToken({id, id + "-key", "JORV Control Agent", now, now, now + 86400}, std::string(48, 'k'));
  };
  auto requestOf = [&](const std::string& id) {
    return "GET /api/v1beta/user HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token(id) + "\r\n\r\n";
  };
  const std::string request = requestOf("acme");

  auto viewers = [&](const std::string& id) {
    std::vector<std::unique_ptr<api::testing::WsViewer>> vs;
    for (int i = 0; i < 10; ++i)
      vs.push_back(std::make_unique<api::testing::WsViewer>(port, token(id), api::testing::WsViewer::Mode::kCount));
    while (api::connects().Size() < vs.size()) std::this_thread::sleep_for(1ms);
    return vs;
  };
  auto lines = [](const std::vector<std::unique_ptr<api::testing::WsViewer>>& vs) {
    int64_t n = 0;
    for (const auto& v : vs) n += v->Count();
    return n;
  };

  // A closed viewer leaves the list at the next line of its account.
  auto settle = [&](const std::string& id) {
    while (api::connects().Size() > 0) bench::Rate(ctx.get(), port, 1, requestOf(id), 200, 20ms);
  };

  std::printf("GET user, requests per second, kept-alive TLS connections over loopback\n");
  for (int conns : {8, 64}) {
    double none = bench::Rate(ctx.get(), port, conns, request, 200, each);
    double own, other;
    int64_t ownLines, otherLines;
    size_t kept;
    {
      auto vs = viewers("acme");
      own = bench::Rate(ctx.get(), port, conns, request, 200, each);
      std::this_thread::sleep_for(200ms);
      ownLines = lines(vs);
      kept = api::connects().Size();
    }
    settle("acme");
    {
      auto vs = viewers("beta");
      other = bench::Rate(ctx.get(), port, conns, request, 200, each);
      otherLines = lines(vs);
    }
    settle("beta");
    std::printf("%3d connections: no viewer %8.0f  10 viewers of the account %8.0f (%5.1f %% of none; "
                "%lld lines, %zu viewers kept)  10 viewers of another %8.0f (%5.1f %%; %lld lines)\n",
                conns, none, own, 100 * own / none, static_cast<long long>(ownLines), kept, other,
                100 * other / none, static_cast<long long>(otherLines));
  }
  srv->Shutdown(0ms);
  return 0;
}
