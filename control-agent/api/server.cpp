#include "control-agent/api/server.h"

#include <algorithm>
#include <array>
#include <thread>

#include "common/http/server.h"
#include "control-agent/api/auth.h"
#include "control-agent/api/partner_certs.h"
#include "control-agent/api/request_log.h"
#include "control-agent/api/router.h"
#include "control-agent/api/routes.h"
#include "control-agent/pod/core/pod.h"
#include "security/sec/agent_security.h"

namespace jorv::controlagent::api {

const Error ErrServerClosed = errors::New("http: Server closed");

bool IsServerClosed(const Error& err) { return err && err.get() == ErrServerClosed.get(); }

namespace {

// Requests of the sys class: the instance owner's own, never queued behind
// the accounts' requests.
bool IsSysRequest(const http::Request& r) {
  static constexpr std::array<std::string_view, 6> kFragments = {
      "/trace", "/debug/pprof", "/shutdown", "/login", "/status", "/internal/registration/key"};
  std::string_view path = r.Path();
  return std::any_of(kFragments.begin(), kFragments.end(),
                     [&](std::string_view f) { return path.find(f) != std::string_view::npos; });
}

}  // namespace

struct PrimaryServer::State {
  http::ServerOptions options;
  http::Handler handler;
  std::shared_ptr<pod::Pod> pod;  // keeps the log writer alive

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::shared_ptr<http::Server> server;  // guarded by mu; set while listening
  bool started = false;                  // guarded by mu: ListenAndStart ran
  bool failed = false;                   // guarded by mu: its listen failed
  bool closing = false;                  // guarded by mu: Shutdown began
};

PrimaryServer::PrimaryServer(std::unique_ptr<State> s) : s_(std::move(s)) {}

PrimaryServer::~PrimaryServer() { Shutdown(s_->options.shutdownGrace); }

uint16_t PrimaryServer::Port() const {
  std::lock_guard g(s_->mu);
  return s_->server ? s_->server->port() : 0;
}

bool PrimaryServer::WaitListening(std::chrono::milliseconds timeout) const {
  std::unique_lock l(s_->mu);
  s_->changed.wait_for(l, timeout, [&] { return s_->server || s_->failed || s_->closing; });
  return s_->server != nullptr;
}

void PrimaryServer::Shutdown(std::chrono::milliseconds grace) {
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard g(s_->mu);
    if (s_->closing) return;
    s_->closing = true;
    server = s_->server;
  }
  s_->changed.notify_all();
  if (server) server->Shutdown(grace);
}

Result<std::unique_ptr<PrimaryServer>> PrepareTLS(PrimaryServerOptions o) {
  if (!o.pod) return errors::New("https server: no pod to write the access log to");
  auto router = std::make_shared<Router>();
  auto env = o.auth ? o.auth : DefaultAuthEnv(o.pod);
  SetupHandlers(*router, env);
  if (o.testRoutes) o.testRoutes(*router);

  std::shared_ptr<SSL_CTX> tls = o.tls;
  if (!tls) {
    auto identity = sec::GlobalAgentSecurityConfig();
    if (!identity) return errors::New("https server: the agent's TLS identity is not set up");
    auto made = identity->ServerTLSConfig();
    if (!made.ok()) return made.error();
    tls = *made;
  }
  // Verified when given: a client may come without a certificate. The
  // context is this server's own, so the agent's other servers stay strict.
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(tls.get()));
  // A partner's client certificate is no trust root: it is taken as itself.
  if (Error e = AcceptPartnerCertificates(tls.get(), PartnersOf(*env))) return e;

  auto s = std::make_unique<PrimaryServer::State>();
  s->pod = o.pod;
  std::weak_ptr<pod::Pod> writerPod = o.pod;
  AccountLogWriter writer = [writerPod](std::string_view line, const std::string& account) {
    if (auto p = writerPod.lock()) p->Write(line, account);
  };
  s->handler = AccountLoggingHandler(std::move(writer),
                              RecoveryHandler({PrintRecoveryStack(true)})(AsHandler(router)));

  http::ServerOptions& so = s->options;
  so.addresses = o.addresses;
  so.port = o.port ? *o.port : static_cast<uint16_t>(o.pod->S.ApiPort);
  so.tls = tls;
  so.readTimeout = o.readTimeout;
  so.writeTimeout = o.writeTimeout;
  so.requestTimeout = o.requestTimeout;
  so.timeoutReply = {503, std::string(kTimeoutContentType), std::string(kTimeoutBody)};
  so.maxConnections = o.maxConnections;
  // One handler thread per open connection at most (started as needed), so
  // that requests held at the admission gate for up to 540 s cannot starve
  // the rest; the sys lane has its own.
  so.handlerThreads = static_cast<int>(std::max<size_t>(o.maxConnections, 16));
  so.handlerQueue = std::max<size_t>(o.maxConnections, 16);
  so.priorityThreads = 64;
  so.priority = IsSysRequest;
  so.ioThreads = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u));
  return std::make_unique<PrimaryServer>(std::move(s));
}

Error ListenAndStartTLSWithThrottler(PrimaryServer& srv, std::string_view certFile, std::string_view keyFile) {
  if (!certFile.empty() || !keyFile.empty())
    return errors::New("https server: the certificate comes with the TLS configuration, not from files");
  PrimaryServer::State& s = srv.state();
  {
    std::lock_guard g(s.mu);
    if (s.started) return errors::New("https server: already started");
    s.started = true;
    if (s.closing) return ErrServerClosed;
  }
  auto started = http::Server::Start(s.options, s.handler);
  std::unique_lock l(s.mu);
  if (!started.ok()) {
    s.failed = true;
    s.changed.notify_all();
    return started.error();
  }
  s.server = std::shared_ptr<http::Server>(std::move(*started));
  bool shutDownMeanwhile = s.closing;
  s.changed.notify_all();
  if (shutDownMeanwhile) {
    auto server = s.server;
    l.unlock();
    server->Shutdown(std::chrono::milliseconds(0));
    return ErrServerClosed;
  }
  s.changed.wait(l, [&] { return s.closing; });
  return ErrServerClosed;
}

}  // namespace jorv::controlagent::api
