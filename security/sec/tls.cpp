#include "security/sec/tls.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "security/sec/cert.h"
#include "security/sec/sec_errors.h"

namespace jorv::sec {

namespace {

void FreeError(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Error*>(ptr);
}

int PeerErrorIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeError);
  return idx;
}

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
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) raw.push_back(sk_X509_value(sent, i));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(sctx)) {
    raw.push_back(leaf);
  }
  Error err = strivelVerifyPeerCertificateHack(kQuvSelfSignedName, SSL_CTX_get_cert_store(ctx), raw);
  if (err) {
    SetPeerError(ssl, err);
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(sctx, X509_V_OK);
  return 1;
}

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
    bool inTime = X509_cmp_current_time(X509_get0_notBefore(c)) < 0 &&
                  X509_cmp_current_time(X509_get0_notAfter(c)) > 0;
    if (!found || inTime) {
      found = c;
      foundInTime = inTime;
    }
  }
  if (found) X509_up_ref(found);
  sk_X509_pop_free(certs, X509_free);
  ERR_clear_error();
  if (!found) return 0;
  *issuer = found;
  return 1;
}

// Blocks SIGPIPE in this thread while alive, and swallows one this thread
// raised meanwhile (a peer that closed before our close_notify).
class SigpipeGuard {
 public:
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

}  // namespace

void UseSignatureCheckedIssuers(X509_STORE* pool) {
  X509_STORE_set_get_issuer(pool, SignatureCheckedIssuer);
}

Result<SSLCtxPtr> agentTLSConfig(X509_STORE* certPool, std::string_view serverName, bool client) {
  SSLCtxPtr ctx = AdoptSSLCtx(SSL_CTX_new(client ? TLS_client_method() : TLS_server_method()));
  if (!ctx) return OpenSSLError("tls: new context");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), kAgentCipherList) != 1)
    return OpenSSLError("tls: context settings");
  SSL_CTX_set1_cert_store(ctx.get(), certPool);
  if (client) {
    SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, AcceptAnyExtendedUsage);
    if (serverName == kQuvSelfSignedName)
      SSL_CTX_set_cert_verify_callback(ctx.get(), SelfSignedVerify, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       AcceptAnyExtendedUsage);
    // Every handshake verifies the client afresh; resumption would also need
    // a session id context with verification on.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    static const unsigned char kSid[] = "jorv-agent";
    SSL_CTX_set_session_id_context(ctx.get(), kSid, sizeof kSid - 1);
  }
  return ctx;
}

Error strivelVerifyPeerCertificateHack(std::string_view serverName, X509_STORE* pool,
                                       const std::vector<X509*>& rawCerts) {
  if (rawCerts.size() != 1) return ErrBadCertificateLength;
  X509* cert = rawCerts[0];

  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!vctx || X509_STORE_CTX_init(vctx.get(), pool, cert, nullptr) != 1)
    return OpenSSLError("x509: verification");
  X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_STORE_CTX_set_verify_cb(vctx.get(), AcceptAnyExtendedUsage);
  if (X509_verify_cert(vctx.get()) != 1) {
    ERR_clear_error();
    return errors::Errorf("x509: certificate verification failed: {}",
                          VerifyText(X509_STORE_CTX_get_error(vctx.get())));
  }

  std::string issuer, subject;
  {
    unsigned char* b = nullptr;
    int n = i2d_X509_NAME(X509_get_issuer_name(cert), &b);
    if (n > 0) issuer.assign(reinterpret_cast<char*>(b), static_cast<size_t>(n));
    OPENSSL_free(b);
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

Error PeerCheckError(const SSL* ssl) {
  auto* e = static_cast<Error*>(SSL_get_ex_data(ssl, PeerErrorIndex()));
  return e ? *e : Error();
}

Result<std::vector<X509Ptr>> RetrievePeerCertificates(std::string_view host, int port) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string address = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  if (int rc = getaddrinfo(h.c_str(), portText.c_str(), &hints, &res); rc != 0)
    return errors::Errorf("dial tcp {}: lookup {}: {}", address, h, gai_strerror(rc));
  int fd = -1;
  int lastErrno = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    lastErrno = errno;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return errors::Errorf("dial tcp {}: connect: {}", address, std::strerror(lastErrno));

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(ctx ? SSL_new(ctx.get()) : nullptr, SSL_free);
  if (!ssl) {
    close(fd);
    return OpenSSLError("tls: new connection");
  }
  SigpipeGuard noPipe;
  SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
  unsigned char buf[16];
  int family = 0;
  if (!ParseIP(h, buf, &family)) SSL_set_tlsext_host_name(ssl.get(), h.c_str());
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) {
    Error err = OpenSSLError(fmt::format("tls: handshake with {}", address));
    close(fd);
    return err;
  }
  std::vector<X509Ptr> chain;
  if (STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl.get())) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* c = sk_X509_value(sent, i);
      X509_up_ref(c);
      chain.push_back(AdoptX509(c));
    }
  }
  SSL_shutdown(ssl.get());
  ssl.reset();
  close(fd);
  return chain;
}

AgentHTTPClient AgentHTTPClientConfig(SSLCtxPtr tlsConfig) {
  AgentHTTPClient c;
  c.tls = std::move(tlsConfig);
  return c;
}

AgentHTTPServer AgentHTTPServerConfig(std::string address, SSLCtxPtr tlsConfig) {
  AgentHTTPServer s;
  s.address = std::move(address);
  s.tls = std::move(tlsConfig);
  return s;
}

}  // namespace jorv::sec
