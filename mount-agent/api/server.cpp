/*
 * Assembles the HTTPS server from the process's identity, the route list and the middleware chain,
 * and keeps the running one in gServer. All preparation happens before the lock is taken, and
 * gServer is set only after the server has started, so a failed start leaves it as it was.
 * Shutdown and the port query go through the same pointer and lock.
 */
#include "mount-agent/api/server.h"

#include <memory>
#include <mutex>

#include "common/http/server.h"
#include "mount-agent/api/routes.h"
#include "security/https/https.h"
#include "security/sec/agent_security.h"

namespace jorv::mountagent::api {

namespace {

constexpr int kHandlerThreads = 32;

std::mutex gServerMu;
std::unique_ptr<http::Server> gServer;  // guarded by gServerMu: the running server

}  // namespace

Result<std::function<void()>> StartAPIServer(int port) {
  if (port < 0 || port > 65535) return errors::Errorf("agent port {} out of range", port);
  auto identity = sec::GlobalAgentSecurityConfig();
  if (!identity) return errors::New("REST server: no agent security configuration");
  auto tls = identity->ServerTLSConfig();
  if (!tls.ok()) return tls.error();
  auto options = https::ServerOptions(sec::AgentHTTPServerConfig(fmt::format("localhost:{}", port), *tls));
  if (!options.ok()) return options.error();
  options->handlerThreads = kHandlerThreads;
  options->priority = IsHeartbeat;
  options->defaultContentType = std::string(http::kJSONContentType);

  auto router = http::NewRouter(APIRoutes());
  if (!router.ok()) return router.error();
  http::Handler chain =
      http::Chain({http::LogJorvMiddleware(), http::TimerMiddleware(), http::RecorderMiddleware()}, *router);

  // Held over both the check and the start, so two callers at once cannot both find gServer empty.
  std::lock_guard g(gServerMu);
  if (gServer) return errors::New("REST server: already running");
  auto server = http::Server::Start(std::move(*options), std::move(chain));
  if (!server.ok()) return server.error();
  gServer = std::move(*server);
  return std::function<void()>(ShutdownAPIServer);
}

void ShutdownAPIServer() {
  std::unique_ptr<http::Server> server;
  {
    std::lock_guard g(gServerMu);
    // Taking the server out under the lock and stopping it afterwards keeps APIServerPort from
    // waiting for the shutdown; a second call finds null.
    server = std::move(gServer);
  }
  if (server) server->Shutdown();
}

uint16_t APIServerPort() {
  std::lock_guard g(gServerMu);
  return gServer ? gServer->port() : 0;
}

}  // namespace jorv::mountagent::api
