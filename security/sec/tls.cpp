/*
 * Builds the SSL_CTX objects for both roles, installs their peer checks, and fetches a server's
 * certificate chain within a deadline. A client handshake runs SelfSignedVerify or
 * NamedPeerVerify, chosen when the context is built; the reason for their own refusals is stored
 * on the SSL, where PeerCheckError finds it afterwards. SetPeerHost must run before the handshake,
 * because NamedPeerVerify looks for the name it leaves in the connection's verify parameters.
 * Fetching a chain hands one absolute deadline through look-up, connect and handshake, so time
 * spent in one step is gone for the next.
 */
#include "security/sec/tls.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/sync/context.h"
#include "security/sec/cert.h"
#include "security/sec/sec_errors.h"

namespace jorv::sec {

namespace {

// Runs when the SSL is freed. ptr is null for a connection that stored no error, and deleting null
// does nothing.
void FreeError(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Error*>(ptr);
}

// The static reserves the slot once, on first use, even with several threads; each further
// SSL_get_ex_new_index call would hand out a different slot, and stored errors would not be found
// again.
int PeerErrorIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeError);
  return idx;
}

// The SSL owns the stored Error. SSL_set_ex_data overwrites the pointer without freeing it, so an
// earlier error has to be deleted first.
void SetPeerError(SSL* ssl, Error err) {
  delete static_cast<Error*>(SSL_get_ex_data(ssl, PeerErrorIndex()));
  SSL_set_ex_data(ssl, PeerErrorIndex(), new Error(std::move(err)));
}

// Our certificates carry anyExtendedKeyUsage, which the peers accept for every
// usage; OpenSSL's purpose check does not, so that one verdict is overridden.
int AcceptAnyExtendedUsage(int ok, X509_STORE_CTX* sctx) {
  if (ok) return 1;
  if (X509_STORE_CTX_get_error(sctx) == X509_V_ERR_INVALID_PURPOSE) {
    X509* cur = X509_STORE_CTX_get_current_cert(sctx);
    if (cur && (X509_get_extended_key_usage(cur) & XKU_ANYEKU)) {
      // The stored error is cleared as well, because it would otherwise remain as the verify
      // result even though verification goes on.
      X509_STORE_CTX_set_error(sctx, X509_V_OK);
      return 1;
    }
  }
  return 0;
}

std::string VerifyText(long code) {
  return X509_verify_cert_error_string(code);
}

// Replaces chain verification of a client in self-signed server mode.
int SelfSignedVerify(X509_STORE_CTX* sctx, void*) {
  SSL* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  std::vector<X509*> raw;
  // On the client side the untrusted stack is everything the server sent, its own certificate
  // included, so a server sending two certificates fails the length check below. The pointers are
  // borrowed from sctx, so nothing is freed here.
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) raw.push_back(sk_X509_value(sent, i));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(sctx)) {
    raw.push_back(leaf);
  }
  // The pool comes from the context, so certificates added to it after the context was built count
  // here too.
  Error err = strivelVerifyPeerCertificateHack(kQuvSelfSignedName, SSL_CTX_get_cert_store(ctx), raw);
  if (err) {
    SetPeerError(ssl, err);
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(sctx, X509_V_OK);
  return 1;
}

// Chain verification of a client context outside the self-signed mode, which
// first demands that the connection named its peer: without a host or IP
// OpenSSL checks only the chain, and any certificate the pool trusts would do.
int NamedPeerVerify(X509_STORE_CTX* sctx, void*) {
  // These are the connection's own parameters, copied in by the handshake; a host or IP set by
  // SetPeerHost shows up here.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
  bool named = X509_VERIFY_PARAM_get0_host(param, 0) != nullptr;
  if (!named) {
    // get1 returns an allocated string, or null when no IP was set; OPENSSL_free accepts both.
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    named = ip != nullptr;
    OPENSSL_free(ip);
  }
  if (!named) {
    SSL* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SetPeerError(ssl, ErrPeerHostNotNamed);
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return X509_verify_cert(sctx);
}

// buf must hold 16 bytes, the size of an IPv6 address. The copy into a string is needed because
// inet_pton wants a terminating zero, which a string_view need not have. On failure family is left
// untouched.
bool ParseIP(std::string_view host, unsigned char* buf, int* family) {
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

// Store callback: returns 1 with a new reference in issuer, or 0 when no candidate's key verifies
// x. A matching certificate that is within its validity period wins; an out-of-date one is only a
// fallback. With an expired match first and a current match second, found moves from the first to
// the second and the loop stops.
int SignatureCheckedIssuer(X509** issuer, X509_STORE_CTX* sctx, X509* x) {
  STACK_OF(X509)* certs = X509_STORE_CTX_get1_certs(sctx, X509_get_issuer_name(x));
  if (!certs) {
    ERR_clear_error();
    return 0;
  }
  X509* found = nullptr;
  bool foundInTime = false;
  for (int i = 0; i < sk_X509_num(certs) && !foundInTime; ++i) {
    X509* c = sk_X509_value(certs, i);
    EVP_PKEY* pub = X509_get0_pubkey(c);
    if (!pub || X509_verify(x, pub) != 1) continue;
    // X509_cmp_current_time is negative for a time in the past, positive for one in the future and
    // 0 on error, so an unreadable date counts as out of time.
    bool inTime = X509_cmp_current_time(X509_get0_notBefore(c)) < 0 &&
                  X509_cmp_current_time(X509_get0_notAfter(c)) > 0;
    if (!found || inTime) {
      found = c;
      foundInTime = inTime;
    }
  }
  // The list holds one reference to each candidate and drops them all next; the winner needs its
  // own to outlive it.
  if (found) X509_up_ref(found);
  sk_X509_pop_free(certs, X509_free);
  // Candidates that failed X509_verify leave entries in the thread's error queue, which
  // SSL_get_error would later mistake for a failure of the handshake.
  ERR_clear_error();
  if (!found) return 0;
  *issuer = found;
  return 1;
}

// Blocks SIGPIPE in this thread while alive, and swallows one this thread
// raised meanwhile (a peer that closed before our close_notify).
class SigpipeGuard {
 public:
  // Notes whether a SIGPIPE was already pending, so that the destructor leaves that one for
  // whoever had blocked it.
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{};
      // Takes the signal with a zero time-out, so it never waits. This has to come before the old
      // mask returns, or the pending signal would be delivered at that moment.
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

// Owns a socket descriptor.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    // A negative fd means a failed socket call or a descriptor handed on to the caller.
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

Error DeadlinePassed() { return Error::Make<sync::DeadlineExceededError>(); }

// Waits until fd is ready for events or the deadline passes.
Error WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return DeadlinePassed();
    // Rounded up, so that 0.4 ms left becomes a 1 ms wait; rounding down would give 0 and make the
    // loop spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, events, 0};
    // The cap keeps the value within int. With 90 s left, poll waits at most 60 s, returns 0, and
    // the next round waits for the rest.
    int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    // An error or hang-up on the descriptor also counts as ready; the caller's next call on the
    // socket reports it.
    if (r > 0) return Error();
    if (r < 0 && errno != EINTR) return errors::Errorf("poll: {}", std::strerror(errno));
  }
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// getaddrinfo has no time-out of its own: a name (not a numeric address) is
// looked up on a thread of its own, which a caller whose deadline passes
// leaves behind to finish and free its answer alone.
Result<AddrInfoPtr> LookupWithin(const std::string& host, int port, Deadline deadline) {
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric addresses are answered here without a network query, so they need no thread; any
  // failure falls through to the name look-up.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) == 0) return AddrInfoPtr(res);

  struct Lookup {
    std::mutex m;
    std::condition_variable cv;
    bool done = false, abandoned = false;
    int rc = 0;
    AddrInfoPtr res;
  };
  // Shared by both threads, so whichever finishes last frees it. The worker takes copies of host
  // and service because the caller may have returned already.
  auto l = std::make_shared<Lookup>();
  try {
    std::thread([l, host, service] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
      // Declared before the lock guard, so an abandoned answer is freed after the mutex is
      // released.
      AddrInfoPtr owned(res);
      std::lock_guard g(l->m);
      l->rc = rc;
      l->done = true;
      if (!l->abandoned) l->res = std::move(owned);
      l->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return errors::Errorf("look-up of {}: {}", host, e.what());
  }
  std::unique_lock g(l->m);
  // The predicate is tested once more at the deadline, so an answer that arrives just in time is
  // still used.
  if (!l->cv.wait_until(g, deadline, [&] { return l->done; })) {
    l->abandoned = true;
    return errors::WithMessagef(DeadlinePassed(), "look-up of {}", host);
  }
  if (l->rc != 0) return errors::Errorf("look-up of {}: {}", host, gai_strerror(l->rc));
  return std::move(l->res);
}

// A TCP connection to host:port made before the deadline; the descriptor
// stays non-blocking.
Result<int> ConnectWithin(const std::string& host, int port, const std::string& address,
                          Deadline deadline) {
  auto addrs = LookupWithin(host, port, deadline);
  if (!addrs.ok()) return errors::WithMessagef(addrs.error(), "connect to {}", address);
  // Reported only if the address list is empty; otherwise each failed address replaces it, and the
  // caller sees the last failure.
  Error last = errors::Errorf("connect to {}: no address", address);
  for (addrinfo* ai = addrs->get(); ai; ai = ai->ai_next) {
    Fd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (fd.fd < 0) {
      last = errors::Errorf("connect to {}: socket: {}", address, std::strerror(errno));
      continue;
    }
    int rc = connect(fd.fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      // All addresses share the deadline: a refused one moves on to the next, but one that stays
      // silent until the deadline ends the whole attempt.
      if (Error e = WaitReady(fd.fd, POLLOUT, deadline))
        return errors::WithMessagef(e, "connect to {}", address);
      socklen_t len = sizeof err;
      // Writable only means that the connect has finished. SO_ERROR tells how, and replaces
      // EINPROGRESS in err with 0 on success.
      getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err == 0) {
      int ok = fd.fd;
      // Gives up ownership, so that the destructor does not close the descriptor being returned.
      fd.fd = -1;
      return ok;
    }
    last = errors::Errorf("connect to {}: {}", address, std::strerror(err));
  }
  return last;
}

}  // namespace

// A verification takes the callback from the store when it starts, so this also affects contexts
// already built on the pool. agentTLSConfig does not make this call itself.
void UseSignatureCheckedIssuers(X509_STORE* pool) {
  X509_STORE_set_get_issuer(pool, SignatureCheckedIssuer);
}

Result<SSLCtxPtr> agentTLSConfig(X509_STORE* certPool, std::string_view serverName, bool client) {
  SSLCtxPtr ctx = AdoptSSLCtx(SSL_CTX_new(client ? TLS_client_method() : TLS_server_method()));
  if (!ctx) return OpenSSLError("tls: new context");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), kAgentCipherList) != 1)
    return OpenSSLError("tls: context settings");
  // set1 takes a reference of its own; the caller keeps and releases its own.
  SSL_CTX_set1_cert_store(ctx.get(), certPool);
  if (client) {
    SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, AcceptAnyExtendedUsage);
    // serverName only selects the check here. For any other value the expected host comes from
    // SetPeerHost, not from this argument, and the server role ignores it. NamedPeerVerify still
    // reaches AcceptAnyExtendedUsage through X509_verify_cert, whereas the self-signed check sets
    // it on a context of its own.
    SSL_CTX_set_cert_verify_callback(
        ctx.get(), serverName == kQuvSelfSignedName ? SelfSignedVerify : NamedPeerVerify, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       AcceptAnyExtendedUsage);
    // Every handshake verifies the client afresh; resumption would also need
    // a session id context with verification on.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    static const unsigned char kSid[] = "jorv-agent";
    // The length leaves out the terminating zero: 10 bytes.
    SSL_CTX_set_session_id_context(ctx.get(), kSid, sizeof kSid - 1);
  }
  return ctx;
}

// Accepts exactly one certificate that verifies against pool, has identical issuer and subject,
// carries no DNS or IP alternative name, and has serverName as its Common Name. The tests run in
// that order, and the first to fail decides the error. The certificates stay the caller's.
Error strivelVerifyPeerCertificateHack(std::string_view serverName, X509_STORE* pool,
                                       const std::vector<X509*>& rawCerts) {
  if (rawCerts.size() != 1) return ErrBadCertificateLength;
  X509* cert = rawCerts[0];

  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!vctx || X509_STORE_CTX_init(vctx.get(), pool, cert, nullptr) != 1)
    return OpenSSLError("x509: verification");
  // This context is made by hand rather than by the handshake, so the server purpose and the usage
  // override must be set explicitly.
  X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_STORE_CTX_set_verify_cb(vctx.get(), AcceptAnyExtendedUsage);
  if (X509_verify_cert(vctx.get()) != 1) {
    ERR_clear_error();
    return errors::Errorf("x509: certificate verification failed: {}",
                          VerifyText(X509_STORE_CTX_get_error(vctx.get())));
  }

  std::string issuer, subject;
  {
    // The names are compared as DER bytes, so the same text in another string type counts as a
    // mismatch.
    unsigned char* b = nullptr;
    int n = i2d_X509_NAME(X509_get_issuer_name(cert), &b);
    if (n > 0) issuer.assign(reinterpret_cast<char*>(b), static_cast<size_t>(n));
    OPENSSL_free(b);
    // i2d allocates only when given a null pointer; without the reset it would write into the
    // buffer just freed.
    b = nullptr;
    n = i2d_X509_NAME(X509_get_subject_name(cert), &b);
    if (n > 0) subject.assign(reinterpret_cast<char*>(b), static_cast<size_t>(n));
    OPENSSL_free(b);
  }
  if (issuer != subject) return ErrRawIssuerAndSubjectMismatch;

  if (auto* sans = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    bool named = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      int t = sk_GENERAL_NAME_value(sans, i)->type;
      // Alternative names of other kinds, such as URI or e-mail, do not lead to a refusal.
      if (t == GEN_DNS || t == GEN_IPADD) named = true;
    }
    GENERAL_NAMES_free(sans);
    if (named) return ErrBadSANValues;
  }

  std::string cn = SubjectCommonName(cert);
  if (cn != serverName)
    return errors::Errorf("certificate had Common Name {}, expected {}", cn, serverName);
  return Error();
}

// An IP goes only into the verify parameters, since SNI carries host names alone; a name sets both
// SNI and the host to match. "[::1]" is stored as "::1", and "[]" is refused as empty.
Error SetPeerHost(SSL* ssl, std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return errors::New("tls: empty peer host");
  unsigned char buf[16];
  int family = 0;
  std::string h(host);
  if (ParseIP(host, buf, &family)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), h.c_str()) != 1)
      return OpenSSLError("tls: peer address");
    return Error();
  }
  if (SSL_set_tlsext_host_name(ssl, h.c_str()) != 1 || SSL_set1_host(ssl, h.c_str()) != 1)
    return OpenSSLError("tls: peer host");
  return Error();
}

std::string HostFromURL(std::string_view url) {
  if (size_t p = url.find("://"); p != std::string_view::npos) url = url.substr(p + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url = url.substr(at + 1);
  if (!url.empty() && url.front() == '[') {
    size_t close = url.find(']');
    return std::string(close == std::string_view::npos ? url.substr(1) : url.substr(1, close - 1));
  }
  // A bare IPv6 address has several colons and no port.
  if (url.find(':') != url.rfind(':')) return std::string(url);
  return std::string(url.substr(0, url.find(':')));
}

Error SetPeerHostFromURL(SSL* ssl, std::string_view url) { return SetPeerHost(ssl, HostFromURL(url)); }

// Returns a copy, so the result stays valid after the SSL is freed.
Error PeerCheckError(const SSL* ssl) {
  auto* e = static_cast<Error*>(SSL_get_ex_data(ssl, PeerErrorIndex()));
  return e ? *e : Error();
}

Result<std::vector<X509Ptr>> RetrievePeerCertificates(std::string_view host, int port, Deadline deadline) {
  return RetrievePeerCertificates(host, port, nullptr, deadline);
}

Result<std::vector<X509Ptr>> RetrievePeerCertificates(std::string_view host, int port, SSL_CTX* verifying,
                                                      Deadline deadline) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string address = fmt::format("{}:{}", host, port);
  auto fd = ConnectWithin(h, port, address, deadline);
  if (!fd.ok()) return fd.error();
  // Declared before ssl, so the SSL is freed first and the descriptor closed after it; SSL_set_fd
  // does not take over the descriptor.
  Fd own(*fd);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX* use = verifying ? verifying : ctx.get();
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(use ? SSL_new(use) : nullptr, SSL_free);
  if (!ssl) return OpenSSLError("tls: new connection");
  SigpipeGuard noPipe;
  if (verifying) {
    if (Error e = SetPeerHost(ssl.get(), h)) return e;
  } else {
    SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
    unsigned char buf[16];
    int family = 0;
    if (!ParseIP(h, buf, &family)) SSL_set_tlsext_host_name(ssl.get(), h.c_str());
  }
  SSL_set_fd(ssl.get(), own.fd);
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so leftovers from earlier calls must
    // be gone before each attempt.
    ERR_clear_error();
    int r = SSL_connect(ssl.get());
    if (r == 1) break;
    int code = SSL_get_error(ssl.get(), r);
    // Zero stands for any result that waiting cannot cure; the handshake then ends with the peer
    // check's reason if one was stored, else with OpenSSL's.
    short events = code == SSL_ERROR_WANT_READ ? POLLIN : code == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!events) {
      if (Error e = PeerCheckError(ssl.get())) return errors::WithMessagef(e, "tls: handshake with {}", address);
      return OpenSSLError(fmt::format("tls: handshake with {}", address));
    }
    if (Error e = WaitReady(own.fd, events, deadline))
      return errors::WithMessagef(e, "tls: handshake with {}", address);
  }
  // A verify mode that lets the handshake finish despite a bad chain still leaves its verdict
  // here.
  if (verifying && SSL_get_verify_result(ssl.get()) != X509_V_OK)
    return errors::Errorf("tls: {} failed verification", address);
  std::vector<X509Ptr> chain;
  if (STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl.get())) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* c = sk_X509_value(sent, i);
      // The chain belongs to the SSL, which is freed on return; each certificate handed out needs
      // a reference of its own.
      X509_up_ref(c);
      chain.push_back(AdoptX509(c));
    }
  }
  // A close_notify on a non-blocking socket: sent when it fits, never waited for.
  SSL_shutdown(ssl.get());
  return chain;
}

// Sets only the context, whose ownership moves in; the other settings are the struct's defaults.
AgentHTTPClient AgentHTTPClientConfig(SSLCtxPtr tlsConfig) {
  AgentHTTPClient c;
  c.tls = std::move(tlsConfig);
  return c;
}

// The time-outs keep the struct's defaults until the caller changes them.
AgentHTTPServer AgentHTTPServerConfig(std::string address, SSLCtxPtr tlsConfig) {
  AgentHTTPServer s;
  s.address = std::move(address);
  s.tls = std::move(tlsConfig);
  return s;
}

}  // namespace jorv::sec
