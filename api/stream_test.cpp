#include "api/stream.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "api/testing_tls.h"
#include "security/sec/cert.h"

namespace jorv::api {
namespace {

using namespace std::chrono_literals;

// Whether thread tid of this process sits in a read system call. A thread
// that runs shows "running", which is no number: a failed extraction gives
// 0, which is SYS_read.
bool InRead(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(f >> nr)) return false;
  return nr == SYS_read || nr == SYS_recvfrom;
}

// A TLS connection on loopback: the client end as an SslStream, the server
// end as a bare SSL that tests drive by hand.
struct TlsPair {
  TlsPair() {
    // As SslStream demands: OpenSSL's alerts on a shut-down socket give EPIPE.
    signal(SIGPIPE, SIG_IGN);
    auto cert = sec::generateAgentCertificate({"127.0.0.1"});
    EXPECT_TRUE(cert.ok()) << cert.error().Message();
    auto x509 = sec::ParseX509Der(cert->der);
    serverCtx = sec::AdoptSSLCtx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(serverCtx.get(), x509->get());
    SSL_CTX_use_PrivateKey(serverCtx.get(), cert->key.get());
    X509_STORE* trust = X509_STORE_new();
    X509_STORE_add_cert(trust, x509->get());
    clientCtx = *sec::agentTLSConfig(trust, "", true);
    X509_STORE_free(trust);

    auto [lfd, port] = testing::ListenLoopback(1);
    auto accepted = std::async(std::launch::async, [this, lfd = lfd] {
      int fd = ::accept(lfd, nullptr, nullptr);
      server = SSL_new(serverCtx.get());
      SSL_set_fd(server, fd);
      return SSL_accept(server) == 1;
    });
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    SSL* ssl = SSL_new(clientCtx.get());
    SSL_set_fd(ssl, fd);
    EXPECT_FALSE(sec::SetPeerHost(ssl, "127.0.0.1"));
    EXPECT_EQ(SSL_connect(ssl), 1) << ERR_error_string(ERR_get_error(), nullptr);
    client = std::make_unique<SslStream>(ssl, /*ownFd=*/true);
    EXPECT_TRUE(accepted.get());
    ::close(lfd);
  }
  ~TlsPair() {
    client.reset();
    if (server) {
      ::close(SSL_get_fd(server));
      SSL_free(server);
    }
  }
  // What the server reads next: the bytes, or "" and the SSL error code.
  std::pair<std::string, int> ServerRead() {
    char buf[64];
    size_t got = 0;
    if (SSL_read_ex(server, buf, sizeof buf, &got) == 1) return {std::string(buf, got), SSL_ERROR_NONE};
    int code = SSL_get_error(server, 0);
    ERR_clear_error();
    return {"", code};
  }

  sec::SSLCtxPtr serverCtx, clientCtx;
  SSL* server = nullptr;
  std::unique_ptr<SslStream> client;
};

// A reader blocked on a stream whose peer says nothing is woken by Close from
// another thread, and its call fails (so do later ones).
TEST(Stream, CloseFromAnotherThreadWakesABlockedReader) {
  struct Case {
    const char* name;
    std::function<std::pair<ByteStream*, std::shared_ptr<void>>()> make;
  } cases[] = {
      {"tls",
       [] {
         auto p = std::make_shared<TlsPair>();
         return std::pair<ByteStream*, std::shared_ptr<void>>(p->client.get(), p);
       }},
      {"socket",
       [] {
         int fds[2];
         EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
         struct Two {
           Two(int x, int y) : a(x, true), b(y, true) {}
           FdStream a, b;
         };
         auto p = std::make_shared<Two>(fds[0], fds[1]);
         return std::pair<ByteStream*, std::shared_ptr<void>>(&p->a, p);
       }},
  };
  for (const auto& c : cases) {
    auto [stream, keep] = c.make();
    std::atomic<pid_t> readerTid{0};
    auto reader = std::async(std::launch::async, [&, stream = stream] {
      readerTid = static_cast<pid_t>(::syscall(SYS_gettid));
      uint8_t b;
      IoResult first = stream->ReadSome(&b, 1);
      IoResult again = stream->ReadSome(&b, 1);
      return std::make_pair(first, again);
    });
    // Leaving early (a failed assertion), the reader is woken all the same,
    // so that the wait for it ends.
    struct CloseOnExit {
      ByteStream* s;
      ~CloseOnExit() { s->Close(); }
    } closeOnExit{stream};
    // Seen once is enough: a TLS reader may wait in a read for the
    // server's session tickets, then run again.
    bool blocked = false;
    for (auto until = std::chrono::steady_clock::now() + 60s; !blocked && std::chrono::steady_clock::now() < until;) {
      blocked = readerTid != 0 && InRead(readerTid);
      if (!blocked) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(blocked) << c.name << ": the reader never blocked";

    EXPECT_FALSE(stream->Close()) << c.name;
    ASSERT_EQ(reader.wait_for(60s), std::future_status::ready) << c.name << ": the reader was not woken";
    auto [first, again] = reader.get();
    EXPECT_EQ(first.n, 0u) << c.name;
    EXPECT_TRUE(first.err) << c.name;
    EXPECT_TRUE(again.err) << c.name;
    EXPECT_FALSE(stream->Close()) << c.name;  // the owner's, which releases the descriptor
  }
}

// Another thread's Close reaches a call that holds the stream's lock
// whether or not the call has named its socket yet (a TLS stream learns
// its socket only then): named later, the socket is shut down at once.
TEST(Stream, AWakeReachesTheCallWhetherItCameBeforeOrAfterTheSocketWasNamed) {
  for (bool wakeFirst : {true, false}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    internal::CloseGate gate;
    std::unique_lock call(gate.io);  // the owner's call under way
    auto closeFromAnotherThread = [&] {
      std::thread([&] {
        std::unique_lock g(gate.io, std::try_to_lock);
        EXPECT_FALSE(g.owns_lock());
        gate.Wake();
      }).join();
    };
    if (wakeFirst) closeFromAnotherThread();
    gate.Use(fds[0]);
    if (!wakeFirst) closeFromAnotherThread();
    EXPECT_TRUE(gate.woken()) << wakeFirst;
    // Shut down, a read ends at once rather than waiting for the peer.
    uint8_t b;
    EXPECT_EQ(::recv(fds[0], &b, 1, MSG_DONTWAIT), 0) << wakeFirst << ": " << strerror(errno);
    call.unlock();
    EXPECT_FALSE(gate.End(fds[0], true));
    ::close(fds[1]);
  }
}

// Closed by its owner, a TLS stream ends the connection with close_notify;
// the peer sees a clean end, and the stream's later calls fail.
TEST(Stream, OwnerCloseSendsCloseNotify) {
  TlsPair p;
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_FALSE(p.client->WriteAll(hello, sizeof hello).err);
  EXPECT_EQ(p.ServerRead(), std::make_pair(std::string("hi"), SSL_ERROR_NONE));
  EXPECT_FALSE(p.client->Close());
  EXPECT_EQ(p.ServerRead(), std::make_pair(std::string(), SSL_ERROR_ZERO_RETURN));
  uint8_t b;
  EXPECT_TRUE(p.client->ReadSome(&b, 1).err);
  EXPECT_TRUE(p.client->WriteAll(hello, sizeof hello).err);
}

}  // namespace
}  // namespace jorv::api
