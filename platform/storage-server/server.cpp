#include "platform/storage-server/server.h"

#include <algorithm>
#include <openssl/ssl.h>
#include <poll.h>

#include "common/logs/logs.h"
#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/chunk_verbs_handlers.h"
#include "platform/storage-server/listener.h"
#include "platform/storage-server/listing_handlers.h"
#include "platform/storage-server/retrieval_handlers.h"
#include "platform/storage-server/object_verbs.h"
#include "platform/storage-server/replication_engine.h"
#include "platform/storage-server/server_core.h"

namespace jorv::platform::storageserver {

namespace asio = boost::asio;

// ---- ServerCore ----

namespace {
// The peer has shut its side, or this side shut the socket: the session is
// over even while its connection's thread has not yet read the end.
bool HungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}
}  // namespace

void ServerCore::PutSession(const SessionSnapshot& s, int fd) {
  std::lock_guard g(mu_);
  sessions_[s.connection] = {s, fd};
  if (s.signedOn) {
    // A client that ended a session and then signs on anew must not count
    // twice because this side's thread for the old one has not run yet.
    uint64_t live = 0;
    for (auto& [id, o] : sessions_)
      if (o.snapshot.signedOn && (id == s.connection || !HungUp(o.fd))) ++live;
    peakLiveSessions_ = std::max(peakLiveSessions_, live);
  }
}

void ServerCore::DropSession(uint64_t connection) {
  std::lock_guard g(mu_);
  sessions_.erase(connection);
}

std::vector<SessionSnapshot> ServerCore::Sessions() const {
  std::lock_guard g(mu_);
  std::vector<SessionSnapshot> out;
  for (auto& [id, o] : sessions_) out.push_back(o.snapshot);
  return out;
}

void ServerCore::SetRetrievalShape(RetrievalShape s) {
  std::lock_guard g(mu_);
  retrievalShape_ = s;
}

RetrievalShape ServerCore::retrievalShape() const {
  std::lock_guard g(mu_);
  return retrievalShape_;
}

Counters ServerCore::CountersNow() const {
  Counters c;
  c.connections = connections.load();
  c.signOns = signOns.load();
  c.uploadBytesHeld = uploadBytesHeld.load();
  std::lock_guard g(mu_);
  c.peakLiveSessions = peakLiveSessions_;
  for (auto& [id, o] : sessions_)
    if (o.snapshot.signedOn) ++c.liveSessions;
  return c;
}

bool ServerCore::SleepFor(std::chrono::milliseconds d) {
  std::unique_lock l(mu_);
  return !stopCv_.wait_for(l, d, [&] { return stopping_.load(); });
}

void ServerCore::BeginStop() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
}

// ---- registry ----

void HandlerRegistry::AddBare(uint32_t verb, Phase phase, AnyHandler fn) {
  Entry e;
  e.verb = verb;
  e.phase = phase;
  e.handle = std::move(fn);
  e.fieldsJson = [](const api::VerbWrapper&) { return std::string("{}"); };
  entries_[verb] = std::move(e);
}

const HandlerRegistry::Entry* HandlerRegistry::Find(uint32_t verb) const {
  auto it = entries_.find(verb);
  return it == entries_.end() ? nullptr : &it->second;
}

HandlerRegistry DefaultHandlers() {
  HandlerRegistry r;
  RegisterSignOnVerbs(r);
  RegisterTxnVerbs(r);
  RegisterDataVerbs(r);
  RegisterObjectVerbs(r);  // serves what RegisterDataVerbs only decodes
  RegisterAdminVerbs(r);
  RegisterChunkVerbs(r);
  RegisterRetrievalVerbs(r);
  RegisterListingVerbs(r);
  return r;
}

// ---- StandinServer ----

namespace {

// The agents offer exactly these suites (ECDHE with AEAD or SHA-256 CBC);
// the stand-in accepts nothing weaker.
constexpr const char* kCiphers =
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256";

Result<std::unique_ptr<asio::ssl::context>> MakeTlsContext(const TlsIdentity& id) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(c, kCiphers) != 1) return errors::New("TLS: no usable cipher suite");
  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(id.chainPem), ec);
  if (!ec) ctx->use_private_key(asio::buffer(id.keyPem), asio::ssl::context::pem, ec);
  if (ec) return errors::Errorf("TLS: loading the server certificate: {}", ec.message());
  if (SSL_CTX_check_private_key(c) != 1) return errors::New("TLS: key does not match the certificate");
  return ctx;
}

}  // namespace

struct StandinServer::Impl {
  explicit Impl(ServerOptions o)
      : core(std::move(o)),
        node("node",
             [this](asio::ip::tcp::socket& s) {
               ServeConnection(core, core.opts.onePort ? Endpoint::Any : Endpoint::Node, s);
             }),
        admin("admin", [this](asio::ip::tcp::socket& s) { ServeConnection(core, Endpoint::Admin, s); }),
        replication(core.store) {}
  ServerCore core;
  Listener node, admin;
  ReplicationEngine replication;
  bool started = false;
};

StandinServer::StandinServer(ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  impl_->core.handlers = DefaultHandlers();
  if (impl_->core.opts.extraHandlers) impl_->core.opts.extraHandlers(impl_->core.handlers);
}

StandinServer::~StandinServer() { Stop(); }

Error StandinServer::Start() {
  auto& core = impl_->core;
  if (auto e = core.store.Open()) return e;
  if (core.opts.firstObjectId)
    core.store.Write([&](State& s) {
      if (s.objects.nextObjectID() < core.opts.firstObjectId) s.objects.SetNextObjectID(core.opts.firstObjectId);
    });
  core.store.Write([&core](State& s) {
    s.liveClients = [&core] {
      std::vector<std::string> out;
      for (const auto& session : core.Sessions())
        if (session.signedOn) out.push_back(session.account);
      return out;
    };
  });
  auto id = core.opts.stateDir.empty() ? MakeTlsIdentity(core.opts.certMode, core.opts.certHost)
                                       : LoadOrMakeTlsIdentity(core.opts.certMode, core.opts.stateDir, core.opts.certHost);
  if (!id) return id.error();
  core.identity = *id;
  auto tls = MakeTlsContext(core.identity);
  if (!tls) return tls.error();
  core.tls = std::move(*tls);
  if (auto e = impl_->node.Bind(core.opts.listenAddress, core.opts.nodePort)) return e;
  if (!core.opts.onePort)
    if (auto e = impl_->admin.Bind(core.opts.listenAddress, core.opts.adminPort)) return e;
  impl_->node.Start();
  if (!core.opts.onePort) impl_->admin.Start();
  impl_->started = true;
  logs::LogInfo("stand-in storage server listening",
                {logs::Uint("nodePort", nodePort()), logs::Uint("adminPort", adminPort())});
  return {};
}

void StandinServer::Stop() {
  if (!impl_) return;
  impl_->replication.Stop();
  impl_->core.BeginStop();
  impl_->node.Stop();
  impl_->admin.Stop();
}

uint16_t StandinServer::nodePort() const { return impl_->node.port(); }
uint16_t StandinServer::adminPort() const {
  return impl_->core.opts.onePort ? impl_->node.port() : impl_->admin.port();
}
const TlsIdentity& StandinServer::identity() const { return impl_->core.identity; }
StateStore& StandinServer::state() { return impl_->core.store; }
FaultTable& StandinServer::faults() { return impl_->core.faults; }
VerbLog& StandinServer::verbLog() { return impl_->core.log; }
Counters StandinServer::counters() const {
  Counters c = impl_->core.CountersNow();
  // Counted by socket, not by the session list: a connection leaves that
  // list before its socket closes, and a caller that saw none live must
  // also find their descriptors gone.
  c.liveConnections = impl_->node.OpenSockets() + impl_->admin.OpenSockets();
  return c;
}
std::vector<SessionSnapshot> StandinServer::sessions() const { return impl_->core.Sessions(); }
void StandinServer::SetRetrievalShape(size_t confirm, size_t piece) {
  impl_->core.SetRetrievalShape({confirm, piece});
}

}  // namespace jorv::platform::storageserver
