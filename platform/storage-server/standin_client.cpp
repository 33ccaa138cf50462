/*
 * Plays the client's side of the sign-on conversation over a TLS connection to the loopback
 * address. Connect opens the socket, completes the handshake and hands the stream to a new client,
 * whose channel then carries verbs both ways. SignOn goes through identify, negotiate,
 * authenticate and sign-on, with expect checking each answer it reads. PaPing belongs after that,
 * and Ping and SignOff share echo.
 */
#include "platform/storage-server/standin_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "api/proto_errors.h"
#include "api/pctx/whereami.h"
#include "security/sec/ossl.h"

namespace jorv::platform::storageserver {

namespace {

// Prefers the certificate verification result to the OpenSSL error queue, as it names the cause,
// such as an expired certificate. The queue belongs to the thread, so it is emptied to keep
// leftovers out of the next failure.
Error SslFailure(const char* what, SSL* ssl) {
  std::string detail;
  if (ssl) {
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) detail = X509_verify_cert_error_string(vr);
  }
  unsigned long e = ERR_get_error();
  if (detail.empty() && e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    detail = buf;
  }
  ERR_clear_error();
  return errors::Errorf("{}: {}", what, detail.empty() ? "failed" : detail);
}

}  // namespace

// The channel must take its pointer from stream_, since s has been moved from by then. This relies
// on stream_ being declared before channel_.
StandinClient::StandinClient(std::unique_ptr<api::SslStream> s)
    : stream_(std::move(s)), channel_(stream_.get(), api::Receiver::Client) {}

StandinClient::~StandinClient() {
  if (stream_) stream_->Close();
}

Result<std::unique_ptr<StandinClient>> StandinClient::Connect(uint16_t port, const ClientTls& tls) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Errorf("socket: {}", std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // close may overwrite errno, so the cause is kept first.
    int err = errno;
    ::close(fd);
    return errors::Errorf("connect: {}", std::strerror(err));
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The system's default certificates are not loaded, so only those in trustPem count; with none
  // there the handshake fails.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  BIO* bio = BIO_new_mem_buf(tls.trustPem.data(), static_cast<int>(tls.trustPem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), c);
    X509_free(c);
  }
  ERR_clear_error();  // the end of the PEM text
  BIO_free(bio);
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the SSL keeps its own reference
  SSL_set_fd(ssl, fd);
  if (!tls.verifyHost.empty()) {
    X509_VERIFY_PARAM* p = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(p, tls.verifyHost.c_str()) != 1) {
      ERR_clear_error();
      SSL_set1_host(ssl, tls.verifyHost.c_str());
    }
  }
  // The stream takes over ssl and fd before the handshake, so a failed handshake needs no cleanup
  // here and SslFailure still reads a live ssl.
  auto stream = std::make_unique<api::SslStream>(ssl, /*ownFd=*/true);
  if (SSL_connect(ssl) != 1) return SslFailure("TLS handshake", ssl);
  std::unique_ptr<StandinClient> c(new StandinClient(std::move(stream)));
  c->tlsVersion_ = SSL_get_version(ssl);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i)
      if (std::string der = sec::X509Der(sk_X509_value(chain, i)); !der.empty()) c->peerChain_.push_back(std::move(der));
  }
  return c;
}

// SignOn dereferences the record of an answer without a null check, so a verb with a missing or
// short record has to stop here.
Result<api::VerbWrapper> StandinClient::expect(uint32_t want) {
  auto v = channel_.readVerb(ctx_);
  if (!v) return v.error();
  if (v->VerbIDType() != want)
    return Error::Make<api::OutOfSequence>(channel_.SrvSessNum(), api::pctx::WhereAmI(), *v);
  if (!v->Residual.has_value() || v->ShortRecord)
    return Error::Make<api::ProtocolError>(channel_.SrvSessNum(), api::pctx::WhereAmI(), v->ExtType());
  return v;
}

Result<uint16_t> StandinClient::SignOn(const std::shared_ptr<const api::StrivelClient>& client,
                                       const SignOnArgs& a) {
  api::idType idType;
  api::protocolVersion version;
  switch (a.sessionType) {
    case api::NodeGenSessionType:
    case api::JorvAgentSessionType: idType = api::nodeIDType, version = api::nodeProtocolVersion; break;
    case api::AdminGenSessionType: idType = api::adminIDType, version = api::adminProtocolVersion; break;
    case api::ObjectAgentSessionType:
      idType = api::serverToServerIDType, version = api::replProtocolVersion;
      break;
    default: return errors::New("Received unsupported session type!");
  }
  // Both argument checks come before the first write, so a bad argument leaves the conversation
  // unstarted.
  if (a.authMode != api::SimpleAuthentication && a.authMode != api::ExternalAuthentication)
    return errors::Errorf("authentication mode {} is not supported", a.authMode);
  std::string node = client->Node(), password = client->Password();

  if (auto e = channel_.writeVerb(ctx_, api::NewIdentifyVerb())) return e;
  auto id = expect(api::VB_IdentifyResp);
  if (!id) return id.error();
  if (!api::BitSet(id->As<api::IdentifyRespVerb>()->FuncMap, api::jorvTP1))
    return Error::Make<api::DownlevelServer>(api::jorvTP1);

  // External mode negotiates as a server-to-server session whatever a.sessionType says.
  // HandleSignOn wants the same types again in VB_SignOn, so that mode needs
  // ObjectAgentSessionType in the arguments.
  auto neg = a.authMode == api::SimpleAuthentication
                 ? api::NewNegotiateVerb(node, idType, a.sessionType, api::SimpleAuthentication)
                 : api::NewNegotiateVerb(client->Server(), api::serverToServerIDType, api::ObjectAgentSessionType,
                                         api::ExternalAuthentication);
  if (!neg) return neg.error();
  if (auto e = channel_.writeVerb(ctx_, *neg)) return e;
  auto nr = expect(api::VB_NegotiateResp);
  if (!nr) return nr.error();
  uint16_t rc = nr->As<api::NegotiateRespVerb>()->ResultCode;
  // HandleNegotiate answers 0 when a password must follow and 1 when the name alone was enough;
  // other codes are refusals.
  if (rc != 0 && rc != 1) return Error::Make<api::SessionError>(client, static_cast<api::AuthResultCode>(rc));

  if (a.authMode == api::SimpleAuthentication) {
    auto auth = api::NewAuthenticateVerb(password);
    if (!auth) return auth.error();
    if (auto e = channel_.writeVerb(ctx_, *auth)) return e;
    auto ar = expect(api::VB_AuthenticateResp);
    if (!ar) return ar.error();
    uint16_t arc = ar->As<api::AuthenticateRespVerb>()->ResultCode;
    if (arc != api::authSuccess) return Error::Make<api::SessionError>(client, static_cast<api::AuthResultCode>(arc));
  }

  // A server-to-server session signs on with the server's name even when simple authentication
  // negotiated with the node name.
  std::string signOnID = a.sessionType == api::ObjectAgentSessionType ? client->Server() : node;
  auto so = api::NewSignOnVerb(signOnID, version, a.sessionType, idType, a.enhanced);
  if (!so) return so.error();
  if (auto e = channel_.writeVerb(ctx_, *so)) return e;
  // HandleSignOn sends nothing for an enhanced VB_SignOn, so waiting for an answer before this
  // second verb would hang. Two answers then follow, VB_SignOnEResp and VB_SignOnResp.
  if (a.enhanced) {
    if (auto e = channel_.writeVerb(ctx_, api::NewSignOnEnhanced2Verb(a.parentAffinityID))) return e;
    auto er = expect(api::VB_SignOnEResp);
    if (!er) return er.error();
  }
  auto sr = expect(api::VB_SignOnResp);
  if (!sr) return sr.error();
  return sr->As<api::SignOnRespVerb>()->TxnGroupLimit;
}

Result<uint32_t> StandinClient::PaPing(int32_t destPool) {
  if (auto e = channel_.writeVerb(ctx_, api::NewPaPingVerb(destPool))) return e;
  auto v = channel_.readVerb(ctx_);
  if (!v) return v.error();
  if (v->VerbIDType() != api::VB_PaPingResp)
    return Error::Make<api::OutOfSequence>(channel_.SrvSessNum(), api::pctx::WhereAmI(), *v);
  const auto* r = v->As<api::PaPingRespVerb>();
  if (!r || v->ShortRecord) return Error::Make<api::ProtocolError>(channel_.SrvSessNum(), api::pctx::WhereAmI(), 8);
  // SignOn does not store the session number, so this is where the channel learns it for later
  // error reports.
  channel_.SetSrvSessNum(r->SessNum);
  return r->SessNum;
}

// Compares the verb type only, not the contents of the answer.
Error StandinClient::echo(const api::VerbWrapper& v) {
  auto r = Exchange(v);
  if (!r) return r.error();
  if (r->VerbIDType() != v.VerbIDType())
    return Error::Make<api::OutOfSequence>(channel_.SrvSessNum(), api::pctx::WhereAmI(), *r);
  return {};
}

Error StandinClient::Ping() { return echo(api::NewPingVerb()); }
Error StandinClient::SignOff() { return echo(api::NewSignOffEnhancedVerb()); }

// Reads exactly one verb and leaves its type unchecked, so a request with two answers needs
// another read from the channel.
Result<api::VerbWrapper> StandinClient::Exchange(const api::VerbWrapper& v) {
  if (auto e = channel_.writeVerb(ctx_, v)) return e;
  return channel_.readVerb(ctx_);
}

}  // namespace jorv::platform::storageserver
