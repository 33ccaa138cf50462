// Test helpers: certificates made with OpenSSL's API (CAs, leaves, self-
// signed, expired), TLS contexts for both ends, a peer namer, a raw TLS
// client, the addresses listening on a port, and a gate for handlers. For
// tests only.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/errors/errors.h"
#include "common/http/client.h"
#include "common/sync/context.h"

namespace jorv::http::testing {

// Raw OpenSSL connections write with write(2): a peer that closed first must
// not end the test binary.
inline const bool kIgnoreSigpipe = (signal(SIGPIPE, SIG_IGN), true);

struct Identity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

struct CertSpec {
  std::string commonName = "test";
  std::vector<std::string> hosts;  // SANs: IP address when one parses, else DNS
  bool ca = false;
  // Validity relative to now.
  std::chrono::seconds notBefore = std::chrono::hours(-1);
  std::chrono::seconds notAfter = std::chrono::hours(24);
};

inline void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A P-256 certificate for spec, signed by issuer (self-signed when null).
inline Identity MakeIdentity(const CertSpec& spec, const Identity* issuer = nullptr) {
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  id.cert.reset(X509_new(), X509_free);
  X509* c = id.cert.get();
  X509_set_version(c, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(spec.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(spec.notAfter.count()));
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuerCert));
  X509_set_pubkey(c, id.key.get());
  AddExtension(c, issuerCert, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(c, issuerCert, NID_key_usage,
               spec.ca ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature");
  if (!spec.hosts.empty()) {
    std::string san;
    for (auto& h : spec.hosts) {
      unsigned char buf[16];
      bool ip = inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
      if (!san.empty()) san += ",";
      san += (ip ? "IP:" : "DNS:") + h;
    }
    AddExtension(c, issuerCert, NID_subject_alt_name, san);
  }
  X509_sign(c, issuer ? issuer->key.get() : id.key.get(), EVP_sha256());
  return id;
}

inline Identity MakeCA(std::string name) {
  CertSpec s;
  s.commonName = std::move(name);
  s.ca = true;
  return MakeIdentity(s);
}
// A leaf for hosts, signed by issuer (self-signed when null).
inline Identity MakeLeaf(std::string name, std::vector<std::string> hosts = {},
                         const Identity* issuer = nullptr) {
  CertSpec s;
  s.commonName = std::move(name);
  s.hosts = std::move(hosts);
  return MakeIdentity(s, issuer);
}
// A leaf whose validity ended an hour ago.
inline Identity MakeExpired(std::string name, const Identity* issuer) {
  CertSpec s;
  s.commonName = std::move(name);
  s.notBefore = std::chrono::hours(-48);
  s.notAfter = std::chrono::hours(-1);
  return MakeIdentity(s, issuer);
}

inline std::string PEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The private key as PKCS#8 PEM.
inline std::string KeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline X509_STORE* StoreOf(const std::vector<X509*>& trusted) {
  X509_STORE* store = X509_STORE_new();
  for (X509* c : trusted) {
    X509_check_purpose(c, -1, 0);  // the extension cache filled before handshakes share it
    X509_STORE_add_cert(store, c);
  }
  return store;
}

// A server context offering id, requiring a client certificate that chains
// to trusted, TLS 1.2 at least.
inline std::shared_ptr<SSL_CTX> ServerContext(const Identity& id, const std::vector<X509*>& trusted) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx.get(), id.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), id.key.get());
  SSL_CTX_set_cert_store(ctx.get(), StoreOf(trusted));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

// A client context offering id (none when null) and trusting trusted.
// maxVersion (such as TLS1_1_VERSION) also lowers OpenSSL's security level
// so that the old protocol is really offered.
inline std::shared_ptr<SSL_CTX> ClientContext(const Identity* id, const std::vector<X509*>& trusted,
                                              int maxVersion = 0) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (id) {
    SSL_CTX_use_certificate(ctx.get(), id->cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), id->key.get());
  }
  SSL_CTX_set_cert_store(ctx.get(), StoreOf(trusted));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (maxVersion) {
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx.get(), 0);
    SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  }
  return ctx;
}

// Sets SNI and the host or IP address the server's certificate must carry.
inline Error NamePeer(SSL* ssl, std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), h.c_str()) != 1) return errors::New("bad IP");
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, h.c_str()) != 1 || SSL_set1_host(ssl, h.c_str()) != 1)
    return errors::New("bad host");
  return {};
}

inline Client ClientWith(std::shared_ptr<SSL_CTX> ctx) {
  ClientOptions o;
  o.tls = std::move(ctx);
  o.namePeer = NamePeer;
  o.timeout = std::chrono::seconds(60);
  return Client(o);
}

// Waits up to 60 s for pred.
template <class P>
bool WaitFor(P pred) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A gate handlers wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when ctx was cancelled first.
  bool Pass(const Context& ctx) {
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.notify_all();
    while (!open_ && !ctx.Done()) cv_.wait_for(l, std::chrono::milliseconds(5));
    return open_;
  }
  bool WaitForWaiting(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// A TLS client on a plain socket, for exchanges the client does not make.
class RawTLS {
 public:
  RawTLS(SSL_CTX* ctx, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    timeval tv{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~RawTLS() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    ERR_clear_error();
  }
  bool ok() const { return ok_; }
  bool Send(const std::string& s) { return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) > 0; }
  // Reads until the peer closes (or the 60 s receive time-out).
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Reads one reply with a Content-Length.
  std::string ReadReply() {
    std::string out;
    char buf[4096];
    for (;;) {
      size_t head = out.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t cl = out.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 16));
        if (out.size() >= head + 4 + len) return out.substr(0, head + 4 + len);
      }
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// The local addresses listening on port, from /proc/net/tcp and tcp6.
// The kernel lists sockets in pieces, one per read; sockets opened or closed
// meanwhile (other tests') can make a piece repeat or skip a line, so the
// list is read until two reads agree, each without repeats.
inline std::vector<std::string> ListeningAddresses(uint16_t port) {
  auto once = [port] {
    std::vector<std::string> out;
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(file);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string slot, local, remote, state, inode;
        ss >> slot >> local >> remote >> state;
        size_t colon = local.find(':');
        if (state != "0A" || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        // The socket's inode tells a repeated line from a second socket.
        for (int i = 0; i < 6 && ss >> inode; ++i) {
        }
        out.push_back(local.substr(0, colon) + " " + inode);
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  std::vector<std::string> last = once();
  for (int i = 0; i < 5; ++i) {
    std::vector<std::string> next = once();
    if (next == last) break;
    last = std::move(next);
  }
  for (std::string& s : last) s.resize(s.find(' '));
  return last;
}

}  // namespace jorv::http::testing
