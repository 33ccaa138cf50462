/*
 * Opens a TLS connection to a server, signs on over it, pings and closes it, and keeps the
 * session's state for display. NewSession and GetEnhancedSignOnSession run the same chain:
 * connect, fill, read the credential, sign on, and usually PaPing. One deadline covers the whole
 * chain, enforced by poll while the socket is non-blocking and by socket time-outs afterwards, and
 * it is lifted before the session is handed out. A failed step closes what was opened. shownMu_
 * guards the fields read for display, but not the exchange of verbs.
 */
#include "api/session.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "api/pctx/ctxlog.h"
#include "api/pctx/pctx.h"
#include "api/pctx/whereami.h"
#include "api/proto_errors.h"
#include "api/random.h"
#include "common/sync/queue.h"
#include "common/util/time.h"
#include "security/sec/tls.h"

namespace jorv::api {

using pctx::Loc;
using pctx::WhereAmI;
using SteadyTime = std::chrono::steady_clock::time_point;

std::string getRequestID(const Context& ctx) { return pctx::RequestID(ctx); }

// ---- connecting ----

namespace {

// A deadline in the context takes precedence even when it is later than the default would be. The
// result is a fixed point in time, so all later steps share what is left of it.
SteadyTime OpenDeadline(const Context& ctx) {
  if (auto d = ctx.Deadline()) return *d;
  return std::chrono::steady_clock::now() + kDefaultOpenTimeout;
}

// Prefers the context's own error, so that a cancelled caller sees the cancellation and not a
// time-out.
Error TimeoutError(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  return Error::Make<sync::DeadlineExceededError>();
}

// Waits until fd is ready for `events`, the deadline passes or ctx is done;
// the context is looked at every 50 ms.
Error WaitFd(int fd, short events, SteadyTime deadline, const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return TimeoutError(ctx);
    // The cast cuts off fractions: with 0.4 ms left it gives 0, and poll would return at once and
    // spin. The added 1 makes it wait 1 ms instead.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 50)));
    // Errors and hang-ups on the descriptor also count as ready, so the caller must find out the
    // outcome itself. A result of 0 or EINTR goes round again with the time left worked out anew.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return Error::Make<SysError>("poll", errno);
  }
}

// Splits "host:port" and "[v6]:port".
bool SplitEndpoint(std::string_view ep, std::string& host, std::string& port) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:1500"
  // gives "::1" and "1500". A missing port or an empty host is refused.
  size_t colon = ep.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= ep.size()) return false;
  host = std::string(ep.substr(0, colon));
  port = std::string(ep.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty();
}

// unique_ptr calls this only for a non-null list, so a failed look-up needs no special care.
struct FreeAddrInfo {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using AddrList = std::unique_ptr<addrinfo, FreeAddrInfo>;

// One look-up's outcome: getaddrinfo's code and its list.
struct Lookup {
  int rc = 0;
  AddrList list;
};

Result<AddrList> LookupResult(const std::string& endpoint, const std::string& host, Lookup l) {
  if (l.rc != 0) return errors::Errorf("dial tcp {}: lookup {}: {}", endpoint, host, gai_strerror(l.rc));
  return std::move(l.list);
}

// The addresses of host:port within the deadline. getaddrinfo cannot be
// given one, so a name is looked up on a helper thread of its own and the
// dialer waits for it no longer than the deadline or the context; a look-up
// left behind ends on its own and frees its answer. Address literals are
// converted at once.
Result<AddrList> Resolve(const std::string& endpoint, const std::string& host, const std::string& port,
                         SteadyTime deadline, const Context& ctx) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo literal = hints;
  literal.ai_flags = AI_NUMERICHOST;
  Lookup now;
  addrinfo* res = nullptr;
  now.rc = ::getaddrinfo(host.c_str(), port.c_str(), &literal, &res);
  now.list.reset(res);
  // With AI_NUMERICHOST, EAI_NONAME means that the host is not an address literal, and only then
  // is a real look-up worthwhile. Success and any other failure are final here.
  if (now.rc != EAI_NONAME) return LookupResult(endpoint, host, std::move(now));

  // Shared between the dialer and the thread, so the queue is still there if the dialer has given
  // up. With room for one answer, the thread's single Push does not wait for a reader.
  auto answer = std::make_shared<sync::BoundedQueue<Lookup>>(1);
  try {
    // Everything is captured by value, because the thread may outlive this call and the caller's
    // strings.
    std::thread([answer, host, port, hints] {
      Lookup l;
      addrinfo* r = nullptr;
      l.rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &r);
      l.list.reset(r);
      answer->Push(std::move(l));
    }).detach();
  } catch (const std::system_error&) {
    // Failure to start a thread is reported like a failed look-up, so it does not leave this
    // function as an exception.
    return errors::Errorf("dial tcp {}: lookup {}: no thread for the look-up", endpoint, host);
  }
  std::optional<Lookup> got;
  sync::Selector sel(&ctx);
  sel.AddPop(*answer, got);
  if (sel.Wait(deadline) < 0 || !got)
    return errors::WithMessagef(TimeoutError(ctx), "dial tcp {}: lookup {}", endpoint, host);
  return LookupResult(endpoint, host, std::move(*got));
}

// A TCP connection to the endpoint, made non-blocking.
Result<int> DialTCP(const std::string& endpoint, const std::string& host, const std::string& port,
                    SteadyTime deadline, const Context& ctx) {
  auto res = Resolve(endpoint, host, port, deadline, ctx);
  if (!res) return res.error();
  // Stays the result if the list is empty; otherwise each failed address replaces it, and the
  // caller sees the last failure.
  Error last = errors::Errorf("dial tcp {}: no address", endpoint);
  int fd = -1;
  for (addrinfo* ai = res->get(); ai; ai = ai->ai_next) {
    // Non-blocking from the start, so connect returns at once and WaitFd can bound the wait.
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = errors::Errorf("dial tcp {}: socket: {}", endpoint, std::strerror(errno));
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (Error e = WaitFd(fd, POLLOUT, deadline, ctx)) {
        last = errors::WithMessagef(e, "dial tcp {}", endpoint);
        ::close(fd);
        fd = -1;
        break;  // the time is used up; other addresses would find none left
      }
      // Writable only means that the attempt has ended. SO_ERROR tells how, and it is put into
      // errno so that the message below serves both immediate and delayed failures.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      rc = soErr ? -1 : 0;
      errno = soErr;
    }
    if (rc == 0) {
      // Verbs are exchanged one at a time: no coalescing delay.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      break;
    }
    // The text is built before the close, which could change errno. The loop then goes on to the
    // next address.
    last = errors::Errorf("dial tcp {}: connect: {}", endpoint, std::strerror(errno));
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return last;
  // The socket is still non-blocking; the handshake relies on that, and connect switches it back
  // afterwards.
  return fd;
}

// Takes the oldest entry of the thread's OpenSSL error queue and empties the rest, so that
// leftovers are not blamed on a later call.
std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// Holds the steps that the two opening functions share. Being nested in Session, it can reach the
// constructor and fields that are not open to free functions.
struct Session::Opener {
  // The bare connection: TCP, then the TLS handshake, both within the
  // deadline. Failures are already classified: NetworkSecurityError when the
  // server's certificate was refused, NetworkError otherwise.
  static Result<SessionPtr> connect(const std::shared_ptr<StrivelClient>& client, const Context& ctx,
                                    SSL_CTX* tlsConfig, const std::string& endpoint, SteadyTime deadline) {
    // The session number is 0 because the server's number only arrives with PaPing.
    auto netErr = [&](Error cause) { return Error::Make<NetworkError>(0, WhereAmI(), 0, std::move(cause)); };
    std::string host, port;
    if (!SplitEndpoint(endpoint, host, port)) return netErr(errors::Errorf("invalid endpoint \"{}\"", endpoint));
    if (!tlsConfig) return netErr(errors::New("no TLS configuration"));
    auto fd = DialTCP(endpoint, host, port, deadline, ctx);
    if (!fd) return netErr(fd.error());
    SSL* ssl = SSL_new(tlsConfig);
    if (!ssl) {
      ::close(*fd);
      return netErr(errors::New(SslErrorText()));
    }
    // From here the stream owns the SSL and the socket.
    auto conn = std::make_unique<SslStream>(ssl, /*ownFd=*/true);
    SSL_set_fd(ssl, *fd);
    if (Error e = sec::SetPeerHost(ssl, host)) return netErr(e);
    // On a non-blocking socket SSL_connect stops whenever it needs the network, says which
    // direction it needs, and must be called again once the socket is ready. Each wait uses the
    // same deadline, so many round trips cannot stretch it.
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an old entry would make it
      // misjudge this call.
      ERR_clear_error();
      int r = SSL_connect(ssl);
      if (r == 1) break;
      int code = SSL_get_error(ssl, r);
      Error wait;
      if (code == SSL_ERROR_WANT_READ) {
        wait = WaitFd(*fd, POLLIN, deadline, ctx);
      } else if (code == SSL_ERROR_WANT_WRITE) {
        wait = WaitFd(*fd, POLLOUT, deadline, ctx);
      } else {
        std::string text = SslErrorText();
        long vr = SSL_get_verify_result(ssl);
        // The certificate causes are tried before the general one, so a refused certificate is not
        // reported as a mere network failure. The verify result is kept in the SSL object and is
        // not lost when SslErrorText empties the queue.
        if (Error pe = sec::PeerCheckError(ssl)) return Error::Make<NetworkSecurityError>(0, WhereAmI(), pe);
        if (vr != X509_V_OK) {
          return Error::Make<NetworkSecurityError>(0, WhereAmI(),
                                                   errors::New(X509_verify_cert_error_string(vr)));
        }
        return netErr(errors::Errorf("tls handshake with {}: {}", endpoint, text));
      }
      if (wait) return netErr(errors::WithMessagef(wait, "tls handshake with {}", endpoint));
    }
    // Back to blocking: armIo limits reads and writes through socket time-outs, which have no
    // effect on a non-blocking socket.
    int flags = ::fcntl(*fd, F_GETFL);
    ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
    return SessionPtr(new Session(client, std::move(conn), *fd));
  }

  static Error signOn(Session& s, const Context& ctx, SessionType type, const StrivelClient::Credential& c,
                      unsigned authMode, bool enhanced, uint32_t parent) {
    return s.signOn(ctx, type, c.node, c.password, authMode, enhanced, parent);
  }

  // Must run before signOn, which depends on the I/O deadline set here. sessID is a random local
  // label, unlike SrvSessNum, which the server assigns.
  static void fill(Session& s, SessionType type, bool jorvSession, SessionPool* pool, SteadyTime deadline) {
    s.isJorvSession_ = jorvSession;
    {
      std::lock_guard g(s.shownMu_);
      s.info_.sessID = RandomString(6);
      s.info_.numRequests = 0;
      s.info_.sessionType = type;
      s.info_.StartTime = std::chrono::system_clock::now();
      s.info_.pool = pool;
    }
    s.SetIoDeadline(deadline);
  }

  // Records when the credential was last updated, not when this session read it.
  static void signedOnWith(Session& s, const StrivelClient::Credential& c) {
    s.credentialCaptureTime_ = c.updateTime;
  }

  // The gate's credential, waiting for a pending change at most until the
  // deadline: a refused sign-on closes the gate until an agent installs a
  // new credential, and an opener must not wait for that for ever.
  static Result<StrivelClient::Credential> readCredential(StrivelClient& client, const Context& ctx,
                                                          SteadyTime deadline) {
    for (;;) {
      // Waits in slices of 50 ms, so a cancelled context is noticed soon although the credential
      // read itself is not given the context. The last slice is cut to the deadline.
      auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      if (auto c = client.ReadCredentialUntil(slice)) return std::move(*c);
      if (ctx.Done() || std::chrono::steady_clock::now() >= deadline)
        return errors::Wrap(TimeoutError(ctx), "waiting for a pending credential change");
    }
  }
};

namespace {

// The bytes are overwritten first, since clear only resets the length and would leave the password
// in memory. OPENSSL_cleanse is used because an ordinary memset could be optimised away.
void Forget(StrivelClient::Credential& c) {
  if (!c.password.empty()) OPENSSL_cleanse(c.password.data(), c.password.size());
  c.password.clear();
}

// The object is put together by hand to keep the fields in the order of LogFields; nlohmann::json
// would sort the keys. Values other than strings and booleans come out as null.
logs::Fields ClientFields(const StrivelClient& c) {
  logs::Fields f;
  std::string json = "{";
  bool first = true;
  for (const auto& field : c.LogFields()) {
    nlohmann::json v;
    if (auto* s = std::get_if<std::string>(&field.value)) v = *s;
    else if (auto* b = std::get_if<bool>(&field.value)) v = *b;
    if (!first) json += ",";
    first = false;
    json += nlohmann::json(field.key).dump() + ":" + v.dump();
  }
  json += "}";
  f.push_back(logs::JSON("client", json));
  return f;
}

}  // namespace

// ---- the session ----

Session::Session(std::shared_ptr<StrivelClient> client, std::unique_ptr<SslStream> conn, int fd)
    : created_(std::chrono::system_clock::now()),
      client_(std::move(client)),
      conn_(std::move(conn)),
      fd_(fd),
      channel_(conn_.get(), Receiver::Client) {}

// Closes the connection without signing off. A session that went through Close has closed_ set and
// is left alone.
Session::~Session() {
  if (!closed_ && conn_) conn_->Close();
}

// PaPing stores this number, so errors raised during the sign-on still carry the initial value.
int64_t Session::GetSessID() const {
  std::lock_guard g(shownMu_);
  return info_.SrvSessNum;
}

SessionInfo Session::SessInfo() const {
  std::lock_guard g(shownMu_);
  return info_;
}

// Both fields change under one lock, so a SessInfo copy does not pair a new count with an old
// request ID.
void Session::CountLending(std::string requestID) {
  std::lock_guard g(shownMu_);
  info_.numRequests++;
  info_.lastRequestID = std::move(requestID);
}

std::optional<api::Filespace> Session::CurrentFilespace() const {
  std::lock_guard g(shownMu_);
  return currentFilespace_;
}

void Session::SetCurrentFilespace(std::optional<api::Filespace> fs) {
  std::lock_guard g(shownMu_);
  currentFilespace_ = std::move(fs);
}

std::string Session::Holder() const {
  std::lock_guard g(shownMu_);
  return holder_;
}

void Session::SetHolder(std::string holder) {
  std::lock_guard g(shownMu_);
  holder_ = std::move(holder);
}

Session::Time Session::LastUseTime() const {
  std::lock_guard g(shownMu_);
  return lastUseTime_;
}

void Session::SetLastUseTime(Time t) {
  std::lock_guard g(shownMu_);
  lastUseTime_ = t;
}

std::string Session::tracking() const {
  std::lock_guard g(shownMu_);
  return tracking_;
}

void Session::setTracking(std::string mark) {
  std::lock_guard g(shownMu_);
  tracking_ = std::move(mark);
}

// Only stores the deadline; armIo turns it into socket time-outs before each transfer. Without a
// deadline armIo returns early, so the last time-outs must be removed here. A zero timeval means
// no limit.
void Session::SetIoDeadline(std::optional<SteadyTime> deadline) {
  ioDeadline_ = deadline;
  if (!deadline) {
    timeval none{};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
}

// Must be called before each write and read, because the socket options hold a duration and the
// deadline is a fixed moment. What earlier steps used is thereby taken off.
Error Session::armIo() {
  if (!ioDeadline_) return {};
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(*ioDeadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    Error e = Error::Make<NetworkError>(GetSessID(), WhereAmI(), 0, Error::Make<sync::DeadlineExceededError>());
    // Recorded on the channel as well as returned, so Close will not attempt a sign-off on this
    // connection.
    channel_.SetUnrecoverableError(e);
    return e;
  }
  // Seconds and microseconds are split: 2500000 us left become 2 s and 500000 us. The floor of 1
  // ms keeps tiny remainders well clear of zero, which would mean waiting without limit.
  timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  if (tv.tv_sec == 0 && tv.tv_usec < 1000) tv.tv_usec = 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return {};
}

// A failure after the deadline passed is reported as the time-out it is,
// not as whatever the interrupted read made of it.
Error Session::timedOut(const Error& err) const {
  if (!err || !ioDeadline_ || std::chrono::steady_clock::now() < *ioDeadline_) return err;
  Error e = Error::Make<NetworkError>(GetSessID(), WhereAmI(), 0, Error::Make<sync::DeadlineExceededError>());
  // The method is const so that const callers can use it, yet the time-out has to stick to the
  // channel: a reply may still be on its way and would be taken for the answer to a later verb.
  const_cast<VerbChannel&>(channel_).SetUnrecoverableError(e);
  return e;
}

// A deadline that has already passed fails before anything is read, and a read that fails after it
// is reported as a time-out.
Result<VerbWrapper> Session::readReply(const Context& ctx) {
  if (Error e = armIo()) return e;
  auto v = channel_.readVerb(ctx);
  if (!v) return timedOut(v.error());
  return v;
}

namespace {

// The answer must be `want` with its whole record; `shortID` names a short
// record's verb in the error (the answer's extended identifier by default).
Error CheckReply(const VerbWrapper& v, uint32_t want, int64_t srvSessNum, const Loc& loc,
                 std::optional<uint32_t> shortID = std::nullopt) {
  // The type is tested first, so a wrong verb is an OutOfSequence error and only the right verb
  // with an incomplete record is a ProtocolError. Callers rely on this before they read fields
  // through As. loc makes the error name the caller's place.
  if (v.VerbIDType() != want) return Error::Make<OutOfSequence>(srvSessNum, WhereAmI(loc), v);
  if (!v.Residual.has_value() || v.ShortRecord)
    return Error::Make<ProtocolError>(srvSessNum, WhereAmI(loc), shortID.value_or(v.ExtType()));
  return {};
}

}  // namespace

// Runs the sign-on dialogue in its fixed order: identify, negotiate, authenticate in simple mode,
// then sign on. Each answer is checked before the next step, and the first failure ends the
// exchange. The channel is then in the middle of the dialogue, so the session is only fit for
// closing.
Error Session::signOn(const Context& ctx, SessionType sessionType, const std::string& node,
                      const std::string& password, unsigned authMode, bool enhanced, uint32_t parentAffinityID) {
  // The fields cost a JSON form: built only when the line can be written.
  if (pctx::FlagOn(pctx::TrAPISess))
    pctx::entry(ctx, pctx::TrAPISess, {logs::JSON("session", JSON()), logs::Uint("authMode", authMode)});
  // A lambda, so that its many early returns all come back to one place where the exit is traced.
  auto run = [&]() -> Error {
    idType idt;
    protocolVersion version;
    switch (sessionType) {
      case NodeGenSessionType:
      case JorvAgentSessionType: idt = nodeIDType, version = nodeProtocolVersion; break;
      case AdminGenSessionType: idt = adminIDType, version = adminProtocolVersion; break;
      case ObjectAgentSessionType: idt = serverToServerIDType, version = replProtocolVersion; break;
      default: logs::LogFatal("Received unsupported session type!", {logs::Uint("sessionType", sessionType)});
    }
    if (authMode != SimpleAuthentication && authMode != ExternalAuthentication)
      return errors::Errorf("authentication mode {} is not supported", authMode);
    // Takes a Result so that a verb that could not be built and one that could not be written are
    // reported in the same way.
    auto send = [&](const Result<VerbWrapper>& v) -> Error {
      if (!v) return v.error();
      if (Error e = armIo()) return e;
      return timedOut(channel_.writeVerb(ctx, *v));
    };
    const int64_t sn = GetSessID();

    if (Error e = send(NewIdentifyVerb())) return e;
    auto id = readReply(ctx);
    if (!id) return id.error();
    if (Error e = CheckReply(*id, VB_IdentifyResp, sn, Loc::current())) return e;
    if (!BitSet(id->As<IdentifyRespVerb>()->FuncMap, jorvTP1)) return Error::Make<DownlevelServer>(jorvTP1);

    // External mode negotiates under the client's server name as an object agent, whatever session
    // type was asked for; simple mode uses the node and the requested type.
    if (Error e = send(authMode == SimpleAuthentication
                           ? NewNegotiateVerb(node, idt, sessionType, SimpleAuthentication)
                           : NewNegotiateVerb(client_->Server(), serverToServerIDType, ObjectAgentSessionType,
                                              ExternalAuthentication)))
      return e;
    auto nr = readReply(ctx);
    if (!nr) return nr.error();
    if (Error e = CheckReply(*nr, VB_NegotiateResp, sn, Loc::current())) return e;
    // Either 0 or authSuccess lets the sign-on go on here, while the answer to the password below
    // must be authSuccess. The SessionError matters to the openers: it makes them call
    // PrepareUpdateCredential.
    if (auto rc = nr->As<NegotiateRespVerb>()->AuthResultCode(); rc != 0 && rc != authSuccess)
      return Error::Make<SessionError>(client_, rc);

    if (authMode == SimpleAuthentication) {
      if (Error e = send(NewAuthenticateVerb(password))) return e;
      auto ar = readReply(ctx);
      if (!ar) return ar.error();
      if (Error e = CheckReply(*ar, VB_AuthenticateResp, sn, Loc::current())) return e;
      if (auto rc = ar->As<AuthenticateRespVerb>()->AuthResultCode(); rc != authSuccess)
        return Error::Make<SessionError>(client_, rc);
    }

    // Chosen by session type, not by authentication mode: an object agent signs on under the
    // server name even when it used a password.
    const std::string& signOnID = sessionType == ObjectAgentSessionType ? client_->Server() : node;
    if (Error e = send(NewSignOnVerb(signOnID, version, sessionType, idt, enhanced))) return e;
    // Both sign-on verbs go out before an answer is read. The enhanced answer is expected first
    // and the ordinary one after it, so swapping the two reads would give an OutOfSequence error.
    if (enhanced) {
      if (Error e = send(NewSignOnEnhanced2Verb(parentAffinityID))) return e;
      auto er = readReply(ctx);
      if (!er) return er.error();
      if (Error e = CheckReply(*er, VB_SignOnEResp, sn, Loc::current())) return e;
    }
    auto sr = readReply(ctx);
    if (!sr) return sr.error();
    if (Error e = CheckReply(*sr, VB_SignOnResp, sn, Loc::current())) return e;
    const auto* resp = sr->As<SignOnRespVerb>();
    // A server that answers the sign-on with a refusal has not signed us on.
    if (resp->ResultCode != 0) {
      // A ProtocolError and not a SessionError, so this refusal does not make the openers call for
      // a new credential.
      return Error::Make<ProtocolError>(sn, fmt::format("{}: sign-on refused with result code {}", WhereAmI(),
                                                        resp->ResultCode),
                                        VB_SignOnResp);
    }
    txnGroupLimit_ = resp->TxnGroupLimit;
    return {};
  };
  Error err = run();
  pctx::exit(ctx, pctx::TrAPISess, err ? logs::Fields{logs::Err(err)} : logs::Fields{});
  return err;
}

// The server answers with the same verb, and only its type is checked. It does not touch the
// session number, unlike PaPing.
Error Session::Ping(const Context& ctx) {
  pctx::entry(ctx, pctx::TrAPISess);
  Error err = [&]() -> Error {
    if (Error e = armIo()) return e;
    if (Error e = timedOut(channel_.writeVerb(ctx, NewPingVerb()))) return e;
    auto v = readReply(ctx);
    if (!v) return v.error();
    if (v->VerbIDType() != VB_Ping) return Error::Make<OutOfSequence>(GetSessID(), WhereAmI(), *v);
    return {};
  }();
  pctx::exit(ctx, pctx::TrAPISess, err ? logs::Fields{logs::Err(err)} : logs::Fields{});
  return err;
}

// Besides probing the connection this fetches the server's session number, which later errors and
// a second, enhanced session depend on.
Error Session::PaPing(const Context& ctx, int32_t destPoolID) {
  pctx::entry(ctx, pctx::TrAPISess);
  Error err = [&]() -> Error {
    if (Error e = armIo()) return e;
    if (Error e = timedOut(channel_.writeVerb(ctx, NewPaPingVerb(destPoolID)))) return e;
    auto v = readReply(ctx);
    if (!v) return v.error();
    if (Error e = CheckReply(*v, VB_PaPingResp, GetSessID(), Loc::current(), 8)) return e;
    const int64_t n = v->As<PaPingRespVerb>()->SessNum;
    {
      std::lock_guard g(shownMu_);
      info_.SrvSessNum = n;
    }
    // The channel keeps its own copy of the number, so both have to be updated together.
    channel_.SetSrvSessNum(n);
    return {};
  }();
  pctx::exit(ctx, pctx::TrAPISess, err ? logs::Fields{logs::Err(err)} : logs::Fields{});
  return err;
}

// Signs off if the channel is still usable, then closes the connection in either case. Only a
// failed sign-off is returned; an earlier unrecoverable error and a failed network close are just
// logged. Once closed_ is set, a further call neither signs off nor closes again.
Error Session::Close(const Context& ctx) {
  Error result;
  if (Error ue = channel_.UnrecoverableError()) {
    pctx::InfoWithContext(ctx, pctx::TrAPISess, "session", "Closing this session that had an unrecoverable error.",
                          {logs::Err(ue)});
    // Cleared once reported, so that another Close does not log the same error again.
    channel_.ClearUnrecoverableError();
    // EPIPE means that the peer is gone, or that MarkError planted it, and is not logged as an
    // error. Any other cause is.
    bool brokenPipe = false;
    if (const auto* ne = ue.As<NetworkError>()) brokenPipe = IsErrno(ne->cause, EPIPE);
    if (const auto* de = ue.As<NetworkDataContentError>()) brokenPipe = brokenPipe || IsErrno(de->cause, EPIPE);
    if (!brokenPipe) pctx::ErrorWithContext(ctx, "session", "Unexpected unrecoverable error on the session.", {logs::Err(ue)});
  } else if (!closed_) {
    // The sign-off is bounded like an opening, or tighter by the caller: a
    // silent server must not hold whoever retires the session.
    if (auto d = OpenDeadline(ctx); !ioDeadline_ || d < *ioDeadline_) SetIoDeadline(d);
    result = [&]() -> Error {
      if (Error e = armIo()) return e;
      if (Error e = timedOut(channel_.writeVerb(ctx, NewSignOffEnhancedVerb()))) return e;
      auto v = readReply(ctx);
      if (!v) return v.error();
      if (v->VerbIDType() != VB_SignOffEnhanced) {
        SessionInfo info = SessInfo();
        return Error::Make<OutOfSequence>(info.SrvSessNum, WhereAmI(), *v, info.lastRequestID);
      }
      return {};
    }();
  }
  if (!closed_) {
    // EndOfStream means that the server closed its side first, which is a normal end and not worth
    // a log line.
    if (Error ce = conn_->Close(); ce && !ce.Is<EndOfStream>()) {
      pctx::InfoWithContext(ctx, pctx::TrAPISess, "session", "Error on network close of session.",
                            {logs::Err(Error::Make<NetworkError>(GetSessID(), WhereAmI(), 0, ce))});
    }
  }
  closed_ = true;
  return result;
}

// Leaves the socket open and only marks the channel: Close will then skip the sign-off, and the
// EPIPE cause keeps it from logging an unexpected error.
void Session::MarkError(const Context& ctx) {
  pctx::InfoWithContext(ctx, pctx::TrAPIPool, "pooling", "MarkError session");
  channel_.SetUnrecoverableError(Error::Make<NetworkError>(GetSessID(), "", 0, Errno(EPIPE)));
}

// ---- the JSON form ----

namespace {

using ojson = nlohmann::ordered_json;

// A system_clock time that was never set equals the epoch. It is written as the default util::Time
// and not as a date in 1970.
std::string SysTimeText(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return util::Time().FormatRFC3339Nano();
  return util::Time::FromSys(t).FormatRFC3339Nano();
}

// A nested error as a JSON encoder shows an interface value: null, or the
// public fields of the kind (none for kinds of other packages).
ojson ErrorJSON(const Error& e);

// Shows only whether there is a cause: an empty object or null. Its text is left out.
ojson CauseJSON(const Error& e) { return e ? ojson::object() : ojson(nullptr); }

// No error gives null, and a kind that is not listed gives an empty object. A new error kind needs
// a branch here before its fields appear.
ojson ErrorJSON(const Error& e) {
  if (!e) return nullptr;
  ojson j = ojson::object();
  const errors::ErrorBase* b = e.get();
  if (auto* p = dynamic_cast<const ProtocolError*>(b)) {
    j["SrvSessNum"] = p->SrvSessNum;
  } else if (auto* p = dynamic_cast<const NetworkError*>(b)) {
    j["SrvSessNum"] = p->SrvSessNum;
  } else if (auto* p = dynamic_cast<const LostConnectionError*>(b)) {
    j["SrvSessNum"] = p->SrvSessNum;
    j["Location"] = p->Location;
    j["Cause"] = CauseJSON(p->Cause_);
    j["Context"] = p->Context == ConnectionContext::server ? 0 : 1;
  } else if (auto* p = dynamic_cast<const NetworkSecurityError*>(b)) {
    j["SrvSessNum"] = p->SrvSessNum;
    j["Cause"] = CauseJSON(p->Cause_);
  } else if (auto* p = dynamic_cast<const NetworkDataContentError*>(b)) {
    j["SrvSessNum"] = p->SrvSessNum;
  } else if (auto* p = dynamic_cast<const OutOfSequence*>(b)) {
    j["SrvSessNum"] = p->SrvSessNum;
    j["Location"] = p->Location;
    j["VerbError"] = {{"Actual", p->VerbError.Actual}};
    j["ExtendedVerbError"] = {{"Actual", p->ExtendedVerbError.Actual}};
  }
  return j;
}

}  // namespace

// The guarded fields are copied under the lock and formatted after it is released, so other
// threads do not wait for the JSON work. The calls to the channel are also made outside the lock.
std::string Session::JSON() const {
  std::optional<api::Filespace> fs;
  SessionInfo info;
  std::string holder;
  Time lastUse;
  {
    std::lock_guard g(shownMu_);
    fs = currentFilespace_;
    info = info_;
    holder = holder_;
    lastUse = lastUseTime_;
  }
  // The ordered form writes the keys in the order in which they are added.
  ojson j;
  j["CredentialCaptureTime"] = SysTimeText(credentialCaptureTime_);
  j["Created"] = SysTimeText(created_);
  j["Closed"] = closed_.load();
  j["CurrentFilespace"] = fs ? ojson::parse(fs->JSON()) : ojson(nullptr);
  j["Md5hash"] = nullptr;
  j["UnrecoverableError"] = ErrorJSON(channel_.UnrecoverableError());
  j["SessInfo"] = {{"StartTime", SysTimeText(info.StartTime)}, {"SrvSessNum", info.SrvSessNum}};
  j["Holder"] = holder;
  j["TxnStarter"] = channel_.TxnStarter();
  j["TxnStartTime"] = SysTimeText(channel_.TxnStartTime());
  j["TxnEndTime"] = SysTimeText(channel_.TxnEndTime());
  j["LastUseTime"] = SysTimeText(lastUse);
  j["VerbArena"] = ojson::object();
  return j.dump();
}

// ---- opening ----

Result<SessionPtr> NewSession(const std::shared_ptr<StrivelClient>& client, const Context& ctx,
                              SessionType sessionType, SSL_CTX* tlsConfig, unsigned authMode, bool jorvSession,
                              int32_t destPoolID, SessionPool* pool) {
  if (pctx::FlagOn(pctx::TrAPISess)) pctx::entry(ctx, pctx::TrAPISess, ClientFields(*client));
  // Taken once before connecting: time spent on the look-up or handshake is no longer available to
  // the sign-on and the ping.
  const SteadyTime deadline = OpenDeadline(ctx);
  const bool admin = sessionType == AdminGenSessionType || sessionType == ObjectAgentSessionType;
  SessionPtr s;
  Error err;
  // Set once a credential was obtained, because each successful read must be matched by one
  // CompleteCredentialUse, whether or not the sign-on succeeds.
  bool credentialRead = false;
  if (auto c = Session::Opener::connect(client, ctx, tlsConfig, admin ? client->AdminEndpoint() : client->Endpoint(),
                                        deadline);
      !c) {
    err = c.error();
  } else {
    s = *c;
    Session::Opener::fill(*s, sessionType, jorvSession, pool, deadline);
    auto cred = Session::Opener::readCredential(*client, ctx, deadline);
    if (!cred) {
      err = cred.error();
    } else {
      credentialRead = true;
      err = Session::Opener::signOn(*s, ctx, sessionType, *cred, authMode, jorvSession, 0);
      if (err) {
        // Only a refused authentication puts the credential in doubt. Network and protocol
        // failures leave it in use.
        if (err.Is<SessionError>()) client->PrepareUpdateCredential(false);
      } else {
        Session::Opener::signedOnWith(*s, *cred);
        // An admin session is not pinged and so keeps its initial session number. Object agents
        // use the admin endpoint too, but they are pinged.
        if (sessionType != AdminGenSessionType) err = s->PaPing(ctx, destPoolID);
      }
      Forget(*cred);
    }
  }
  // Comes before the Close below, which may wait for the server; the credential is no longer
  // needed by then.
  if (credentialRead) client->CompleteCredentialUse();
  if (err && s) {
    // The result is dropped on purpose, so that the caller gets the error that made the opening
    // fail.
    s->Close(ctx);
    s.reset();
  }
  // The opening limit must not go on to cut off the work the session is lent for.
  if (s) s->SetIoDeadline(std::nullopt);
  if (pctx::FlagOn(pctx::TrAPISess)) {
    logs::Fields f;
    if (err) f.push_back(logs::Err(err));
    f.push_back(logs::JSON("session", s ? s->JSON() : "null"));
    pctx::exit(ctx, pctx::TrAPISess, f);
  }
  if (err) return err;
  return s;
}

// Opens two sessions or none: a data session first, then a query session tied to it. Both use the
// ordinary endpoint and the enhanced sign-on; jorvSession is only recorded on them.
Result<std::pair<SessionPtr, SessionPtr>> GetEnhancedSignOnSession(const std::shared_ptr<StrivelClient>& client,
                                                                   const Context& ctx, SessionType sessionType,
                                                                   SSL_CTX* tlsConfig, unsigned authMode,
                                                                   bool jorvSession, int32_t destPoolID,
                                                                   SessionPool* pool) {
  if (pctx::FlagOn(pctx::TrAPISess)) pctx::entry(ctx, pctx::TrAPISess, ClientFields(*client));
  const SteadyTime deadline = OpenDeadline(ctx);
  SessionPtr data, query;
  Error err;
  bool credentialRead = false;
  // Kept for both sign-ons, so the pair uses one and the same credential and a single
  // CompleteCredentialUse settles it.
  std::optional<StrivelClient::Credential> cred;

  // Connects, fills in, signs on and pings one session of the pair.
  auto open = [&](SessionPtr& s, uint32_t parent) -> Error {
    auto c = Session::Opener::connect(client, ctx, tlsConfig, client->Endpoint(), deadline);
    if (!c) return c.error();
    // Stored in the caller's variable before the sign-on, so that the clean-up loop below can
    // close a session that fails half-way.
    s = *c;
    Session::Opener::fill(*s, sessionType, jorvSession, pool, deadline);
    if (!cred) {
      auto r = Session::Opener::readCredential(*client, ctx, deadline);
      if (!r) return r.error();
      cred = std::move(*r);
      credentialRead = true;
    }
    if (Error e = Session::Opener::signOn(*s, ctx, sessionType, *cred, authMode, true, parent)) {
      if (e.Is<SessionError>()) client->PrepareUpdateCredential(false);
      return e;
    }
    Session::Opener::signedOnWith(*s, *cred);
    return s->PaPing(ctx, destPoolID);
  };
  err = open(data, 0);
  // The order is fixed: the data session's number serves as the parent of the query session, and
  // it is known only after its PaPing. The first session was opened with parent 0.
  if (!err) err = open(query, static_cast<uint32_t>(data->GetSessID()));
  if (cred) Forget(*cred);
  if (credentialRead) client->CompleteCredentialUse();
  // If opening the query session fails, the good data session is closed as well. A null pointer
  // here means that its connection was never made.
  for (SessionPtr* s : {&data, &query}) {
    if (!*s) continue;
    if (err) {
      (*s)->Close(ctx);
      s->reset();
    } else {
      (*s)->SetIoDeadline(std::nullopt);
    }
  }
  if (pctx::FlagOn(pctx::TrAPISess)) {
    logs::Fields f;
    if (err) f.push_back(logs::Err(err));
    // After an error both pointers have been reset, so data alone decides: if it is set, query is
    // set too and can be used.
    f.push_back(logs::JSON("session", data ? "{\"data\":" + data->JSON() + ",\"query\":" + query->JSON() + "}" : "null"));
    pctx::exit(ctx, pctx::TrAPISess, f);
  }
  if (err) return err;
  return std::pair{data, query};
}

}  // namespace jorv::api
