// Fixture of the session and pool tests: the in-process stand-in over real
// TLS on loopback, a client TLS configuration that trusts it, and helpers to
// count what the stand-in saw.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "api/session.h"
#include "api/testing_tls.h"
#include "common/logs/logs.h"
#include "platform/storage-server/standin_test_fixture.h"
#include "security/sec/tls.h"

namespace jorv::api::testing {

namespace ss = jorv::platform::storageserver;

// A loopback port that accepts TCP connections (the kernel completes them)
// and never says a word: the silent server.
class SilentServer {
 public:
  SilentServer() { std::tie(fd_, port_) = ListenLoopback(64); }
  ~SilentServer() { ::close(fd_); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Faults of the stand-in, by what they do to the answer of `verb`.
inline ss::Fault Fault(uint32_t verb, uint32_t count) {
  ss::Fault f;
  f.verb = verb;
  f.count = count;
  return f;
}
inline ss::Fault Drop(uint32_t verb, uint32_t count) {
  auto f = Fault(verb, count);
  f.drop = true;
  return f;
}
inline ss::Fault Answer(uint32_t verb, int64_t result, uint32_t count) {
  auto f = Fault(verb, count);
  f.result = result;
  return f;
}
inline ss::Fault Cut(uint32_t verb, size_t bytes, uint32_t count) {
  auto f = Fault(verb, count);
  f.shortBody = bytes;
  return f;
}
inline ss::Fault Delay(uint32_t verb, std::chrono::milliseconds d, uint32_t count) {
  auto f = Fault(verb, count);
  f.delay = d;
  return f;
}

inline size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
inline size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// OpenSSL fills a certificate's extension cache on first use, and two
// handshakes verifying against a fresh certificate at once may both fill it
// (a race inside libcrypto that ThreadSanitizer reports). Filling it here,
// before the pools' threads share the trust store, keeps their runs about
// our own code.
inline void FillExtensionCaches(SSL_CTX* ctx) {
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i)
    if (X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i))) X509_check_purpose(c, -1, 0);
}

class SessionTest : public ss::StandinTest {
 protected:
  void SetUp() override {
    ss::StandinTest::SetUp();
    auto tls = TrustingTLS(server_->identity().trustPem);
    ASSERT_TRUE(tls.ok());
    tls_ = *tls;
    FillExtensionCaches(tls_.get());
  }

  std::shared_ptr<StrivelClient> Client(std::string node, std::string pw, bool gate = false,
                                        std::string server = "PARTNER") {
    return NewStrivelClient(std::move(node), std::move(server), pw, NodeEndpoint(), gate, AdminEndpoint());
  }

  // Verbs of one kind the stand-in received so far.
  size_t Received(uint32_t verb) {
    auto all = server_->verbLog().Since(0);
    return std::count_if(all.begin(), all.end(), [&](const ss::VerbLogEntry& e) { return e.verb == verb; });
  }

  std::optional<ss::SessionSnapshot> Snapshot(int64_t srvSessNum) {
    for (auto& s : server_->sessions())
      if (s.signedOn && s.srvSessNum == srvSessNum) return s;
    return std::nullopt;
  }

  bool NoLiveConnections() {
    return Eventually([&] { return server_->counters().liveConnections == 0; });
  }

  sec::SSLCtxPtr tls_;
  const Context bg_ = Context::Background();
};

}  // namespace jorv::api::testing
