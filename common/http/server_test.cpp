/*
 * Runs the server end to end over loopback TLS, with a fixture that makes one CA and its server
 * and client certificates for the whole suite. Tests start a server with the options and handler
 * they need, then call it through Client when a parsed reply is enough, or through RawTLS when raw
 * bytes or the life of a connection matter. Handlers run on other threads, so they report through
 * atomics, and a Gate holds them where a test needs a known state. Handlers capture these by
 * reference, so they are declared before the server and outlive it.
 */
#include "common/http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/http/client.h"
#include "common/http/router.h"
#include "common/http/testing.h"
#include "common/logs/logtest.h"

namespace jorv::http {
namespace {

using namespace std::chrono_literals;
using testing::ClientContext;
using testing::ClientWith;
using testing::Gate;
using testing::Identity;
using testing::ListeningAddresses;
using testing::RawTLS;
using testing::WaitFor;

class ServerTest : public ::testing::Test {
 protected:
  // The CA must come first, because both leaves are signed with its key. Making the keys once per
  // suite also lets the servers and clients of all tests trust each other.
  static void SetUpTestSuite() {
    logFile_ = logs::testing::SetupFileLogger(logDir_.path());
    ca_ = testing::MakeCA("test CA");
    // Clients check the name they dialled against this list, so a host used in a test URL must be
    // in it. The two addresses become IP entries and localhost a DNS entry.
    server_ = testing::MakeLeaf("server", {"127.0.0.1", "::1", "localhost"}, &ca_);
    client_ = testing::MakeLeaf("client", {}, &ca_);
  }

  // Overwrites o.tls, so a caller's own context is lost. A failed start is reported here and gives
  // null, which callers must check before they use the server.
  std::unique_ptr<Server> Start(ServerOptions o, Handler h) {
    o.tls = testing::ServerContext(server_, {ca_.cert.get()});
    auto s = Server::Start(std::move(o), std::move(h));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(s.value()) : nullptr;
  }
  static std::shared_ptr<SSL_CTX> ClientCtx() { return ClientContext(&client_, {ca_.cert.get()}); }
  static Client TheClient() { return ClientWith(ClientCtx()); }
  // An IPv6 host must come with its brackets, as in "[::1]", or its colons would run into the
  // port.
  static std::string URL(const Server& s, const std::string& path, const std::string& host = "127.0.0.1") {
    return fmt::format("https://{}:{}{}", host, s.port(), path);
  }
  static std::string Log() { return logs::testing::ReadFile(logFile_); }

  static logs::testing::TempDir logDir_;
  static std::string logFile_;
  static Identity ca_, server_, client_;
};
logs::testing::TempDir ServerTest::logDir_;
std::string ServerTest::logFile_;
Identity ServerTest::ca_, ServerTest::server_, ServerTest::client_;

// Replies with method, target, form field f and body size, parted by blanks, so one string shows
// what the server parsed. A GET without f leaves two blanks before the 0.
Handler Echo() {
  return [](Request& r, Response& w) {
    w.Write(r.method + " " + r.target + " " + r.FormValue("f") + " " + std::to_string(r.body.size()));
  };
}

TEST_F(ServerTest, ServesBothLoopbackAddressesOnlyWithOneConnectionPerCall) {
  auto s = Start({}, Echo());
  ASSERT_TRUE(s);
  EXPECT_EQ(ListeningAddresses(s->port()),
            (std::vector<std::string>{"00000000000000000000000001000000", "0100007F"}));
  Client c = TheClient();
  for (std::string host : {"127.0.0.1", "[::1]", "localhost"}) {
    auto r = c.PostForm(URL(*s, "/x?f=q", host), {{"f", "a b"}});
    ASSERT_TRUE(r.ok()) << host << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200);
    // The body is "f=a+b", hence 5 bytes. f is in the query too, as q, and the body's value wins.
    EXPECT_EQ(r->body, "POST /x?f=q a b 5");
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_FALSE(r->headers.Get("Date").empty());
  }
}

TEST_F(ServerTest, PortInUseIsAnErrorAndShutdownIsFinal) {
  auto s = Start({}, Echo());
  ASSERT_TRUE(s);
  ServerOptions again;
  again.port = s->port();
  again.tls = testing::ServerContext(server_, {ca_.cert.get()});
  // Calls Server::Start directly, since the fixture's Start would count the expected error as a
  // test failure.
  auto taken = Server::Start(again, Echo());
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().Message().find("listen tcp 127.0.0.1:" + std::to_string(s->port())), std::string::npos)
      << taken.error().Message();
  s->Shutdown();
  // A repeated call must return without harm.
  s->Shutdown();
  EXPECT_TRUE(ListeningAddresses(s->port()).empty());
  EXPECT_FALSE(TheClient().Get(URL(*s, "/x")).ok());
}

TEST_F(ServerTest, KeepsConnectionsAliveAndSetsTheDefaultContentTypeOnFirstWrite) {
  ServerOptions o;
  o.defaultContentType = "application/json; charset=utf-8";
  auto s = Start(o, [](Request& r, Response& w) {
    if (r.Path() == "/text") w.Write("t");
  });
  ASSERT_TRUE(s);
  auto ctx = ClientCtx();
  RawTLS raw(ctx.get(), s->port());
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.Send("GET /text HTTP/1.1\r\nHost: x\r\n\r\n"));
  // ReadReply stops at the Content-Length. ReadToEnd would wait here for a close that a kept
  // connection does not get.
  std::string first = raw.ReadReply();
  EXPECT_NE(first.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << first;
  ASSERT_TRUE(raw.Send("GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string second = raw.ReadToEnd();
  EXPECT_NE(second.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << second;
  EXPECT_NE(second.find("Content-Length: 0\r\n"), std::string::npos) << second;
  // The handler writes nothing for /empty, so the default type is not set although the status is
  // still 200.
  EXPECT_EQ(second.find("Content-Type"), std::string::npos) << second;
}

TEST_F(ServerTest, HeadersAbove8KiBAndBodiesAbove64KiBAre413) {
  std::atomic<int> served{0};
  auto s = Start({}, [&](Request& r, Response& w) {
    ++served;
    w.Write(std::to_string(r.body.size()));
  });
  ASSERT_TRUE(s);
  Client c = TheClient();
  auto post = [&](size_t n, std::string header = "") {
    ClientRequest r{"POST", URL(*s, "/b"), {}, std::string(n, 'x')};
    if (!header.empty()) r.headers.Set("X-Big", header);
    return c.Do(r);
  };
  auto fits = post(64 * 1024);
  ASSERT_TRUE(fits.ok()) << fits.error().Message();
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(fits->body, "65536");
  auto big = post(64 * 1024 + 1);
  ASSERT_TRUE(big.ok()) << big.error().Message();
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, R"({"Error":"request too large"})");
  // The value alone is 8192 bytes, so with its name and the other header lines the head passes 8
  // KiB.
  auto head = post(0, std::string(8 * 1024, 'h'));
  ASSERT_TRUE(head.ok()) << head.error().Message();
  EXPECT_EQ(head->status, 413);

  // A chunked body is cut where it passes the limit.
  auto ctx = ClientCtx();
  RawTLS raw(ctx.get(), s->port());
  ASSERT_TRUE(raw.ok());
  std::string chunk(40 * 1024, 'c');
  raw.Send("POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Each chunk is 40960 bytes, a000 in hex, and fits by itself; the two make 81920, above the
  // limit of 65536. The size is therefore known to be too large only while the second chunk is
  // being read.
  raw.Send(fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", chunk.size(), chunk, chunk.size(), chunk));
  std::string reply = raw.ReadToEnd();
  EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply;
  // Only the body of exactly 64 KiB reached the handler; the three refused requests were answered
  // without it.
  EXPECT_EQ(served, 1);
}

TEST_F(ServerTest, TheWriteTimeOutStartsWithTheReply) {
  ServerOptions o;
  o.readTimeout = 200ms;
  o.writeTimeout = 200ms;
  // The handler takes five times either limit. If the write clock ran from the request's arrival,
  // it would have expired before the first byte of the reply.
  auto s = Start(o, [](Request&, Response& w) {
    std::this_thread::sleep_for(1s);  // longer than both time-outs
    w.Write("late");
  });
  ASSERT_TRUE(s);
  auto r = TheClient().Get(URL(*s, "/slow"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body, "late");
}

TEST_F(ServerTest, AQuietConnectionIsClosedAfterTheReadTimeOut) {
  ServerOptions o;
  o.readTimeout = 200ms;
  std::atomic<int> served{0};
  auto s = Start(o, [&](Request&, Response&) { ++served; });
  ASSERT_TRUE(s);
  auto ctx = ClientCtx();
  RawTLS raw(ctx.get(), s->port());
  ASSERT_TRUE(raw.ok());
  // The head lacks its closing blank line, so there is no complete request to hand to the handler.
  raw.Send("GET /x HTTP/1.1\r\nHost:");  // never finished
  EXPECT_EQ(raw.ReadToEnd(), "");
  EXPECT_EQ(served, 0);
}

TEST_F(ServerTest, SlowHandlersFillThePoolButNotThePriorityLane) {
  ServerOptions o;
  o.handlerThreads = 1;
  o.handlerQueue = 1;
  o.priority = [](const Request& r) { return r.Path() == "/fast"; };
  Gate gate;
  auto s = Start(o, [&](Request& r, Response& w) {
    if (r.Path() == "/slow") gate.Pass(r.ctx);
    w.Write("done");
  });
  ASSERT_TRUE(s);
  Client c = TheClient();
  auto running = std::async(std::launch::async, [&] { return c.Get(URL(*s, "/slow")); });
  // The first request must be inside the handler before the others are sent. Otherwise it could
  // still hold the queue's place, and both of the others might be refused.
  ASSERT_TRUE(gate.WaitForWaiting(1));
  // Of two more, one takes the queue's one place and the other is refused.
  auto second = std::async(std::launch::async, [&] { return c.Get(URL(*s, "/slow")); });
  auto third = std::async(std::launch::async, [&] { return c.Get(URL(*s, "/slow")); });
  auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  ASSERT_TRUE(WaitFor([&] { return ready(second) || ready(third); }));
  // Which of the two is refused depends on timing, so the one that is ready first is taken. The
  // other cannot finish while the gate is shut, which keeps both choices consistent.
  auto& refusedF = ready(second) ? second : third;
  auto& queued = ready(second) ? third : second;
  auto refused = refusedF.get();
  ASSERT_TRUE(refused.ok()) << refused.error().Message();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"Error":"server busy"})");
  // The only pool thread and the only queue place are still taken here, so these replies must come
  // by way of the priority function.
  for (int i = 0; i < 20; ++i) {
    auto fast = c.Get(URL(*s, "/fast"));
    ASSERT_TRUE(fast.ok()) << fast.error().Message();
    EXPECT_EQ(fast->status, 200);
  }
  // Must come before the get calls below, which would otherwise wait on handlers still held at the
  // gate.
  gate.Open();
  for (auto* f : {&running, &queued}) {
    auto r = f->get();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->body, "done");
  }
}

TEST_F(ServerTest, ShutdownLetsRunningRequestsFinishWithinTheGrace) {
  Gate gate;
  auto s = Start({}, [&](Request& r, Response& w) {
    gate.Pass(r.ctx);
    w.Write("finished");
  });
  ASSERT_TRUE(s);
  Client c = TheClient();
  auto running = std::async(std::launch::async, [&] { return c.Get(URL(*s, "/x")); });
  ASSERT_TRUE(gate.WaitForWaiting(1));
  auto ctx = ClientCtx();
  RawTLS idle(ctx.get(), s->port());
  ASSERT_TRUE(idle.ok());
  // Shutdown waits for the held request, so it needs its own thread; called here, it would keep
  // the test from opening the gate.
  auto down = std::async(std::launch::async, [&] { s->Shutdown(); });
  EXPECT_EQ(idle.ReadToEnd(), "");  // an idle connection is closed at once
  // Checked while the request is still held: new connections are shut out before the running work
  // is done.
  EXPECT_TRUE(WaitFor([&] { return ListeningAddresses(s->port()).empty(); }));
  gate.Open();
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body, "finished");
  down.get();
}

TEST_F(ServerTest, ShutdownCancelsRequestsThatOutlastTheGrace) {
  ServerOptions o;
  o.shutdownGrace = 100ms;
  Gate gate;  // never opened
  std::atomic<bool> cancelled{false};
  auto s = Start(o, [&](Request& r, Response& w) {
    // Pass gives false only when the context is cancelled before the gate opens, so this records
    // that the cancellation reached the handler.
    cancelled = !gate.Pass(r.ctx);
    w.Write("too late");
  });
  ASSERT_TRUE(s);
  Client c = TheClient();
  auto running = std::async(std::launch::async, [&] { return c.Get(URL(*s, "/x")); });
  ASSERT_TRUE(gate.WaitForWaiting(1));
  s->Shutdown();
  // Read with no wait, so this also requires that Shutdown returns only after the cancelled
  // handler has set the flag.
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(running.get().ok());
}

TEST_F(ServerTest, HandlerThreadsStartAsRequestsNeedThemUpToTheMaximum) {
  ServerOptions o;
  o.handlerThreads = 40;
  Gate gate;
  auto s = Start(o, [&](Request& r, Response& w) {
    gate.Pass(r.ctx);
    w.Write("done");
  });
  ASSERT_TRUE(s);
  Client c = TheClient();
  std::vector<std::future<Result<ClientResponse>>> held;
  for (int i = 0; i < 40; ++i) held.push_back(std::async(std::launch::async, [&] { return c.Get(URL(*s, "/x")); }));
  // Every one runs at once, none waits in the queue for another.
  ASSERT_TRUE(gate.WaitForWaiting(40));
  gate.Open();
  for (auto& f : held) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->body, "done");
  }
}

TEST_F(ServerTest, ARequestPastItsTimeOutGetsTheTimeoutReplyAndItsHandlersReplyIsDropped) {
  ServerOptions o;
  o.requestTimeout = 100ms;
  o.timeoutReply = {504, "text/plain", "too slow"};
  Gate gate;
  std::atomic<bool> cancelled{false}, returned{false};
  auto s = Start(o, [&](Request& r, Response& w) {
    if (r.Path() == "/slow") cancelled = !gate.Pass(r.ctx);
    // For /slow this write comes after the time-out's reply has been chosen, and must not show up
    // on the connection.
    w.Write("handler");
    if (r.Path() == "/slow") returned = true;
  });
  ASSERT_TRUE(s);
  auto ctx = ClientCtx();
  RawTLS conn(ctx.get(), s->port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string reply = conn.ReadToEnd();  // closed after the time-out's reply
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 504 Gateway Timeout");
  EXPECT_NE(reply.find("Content-Type: text/plain\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\ntoo slow")) << reply;
  // The reply can arrive before the handler has returned. The handler sets cancelled before
  // returned, so after this wait cancelled has its final value.
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
  EXPECT_TRUE(cancelled);
  auto fast = TheClient().Get(URL(*s, "/fast"));
  ASSERT_TRUE(fast.ok()) << fast.error().Message();
  EXPECT_EQ(fast->body, "handler");
}

TEST_F(ServerTest, ConnectionsBeyondTheCapWaitUntilOneCloses) {
  ServerOptions o;
  o.maxConnections = 2;
  auto s = Start(o, Echo());
  ASSERT_TRUE(s);
  auto ctx = ClientCtx();
  // Held by pointer so that the test can close it midway and free a place.
  auto first = std::make_unique<RawTLS>(ctx.get(), s->port());
  RawTLS second(ctx.get(), s->port());
  ASSERT_TRUE(first->ok() && second.ok());
  // The RawTLS constructor does the whole handshake and so blocks until the server takes the
  // connection, which is why it runs on its own thread.
  auto third = std::async(std::launch::async, [&] { return std::make_unique<RawTLS>(ctx.get(), s->port()); });
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);
  // The full cap must not hold up connections already taken.
  ASSERT_TRUE(second.Send("GET /open HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_NE(second.ReadReply().find("GET /open"), std::string::npos);
  first.reset();
  auto conn = third.get();
  ASSERT_TRUE(conn->ok());
  ASSERT_TRUE(conn->Send("GET /third HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_NE(conn->ReadReply().find("GET /third"), std::string::npos);
}

TEST_F(ServerTest, AHandlerMayTakeItsConnectionOver) {
  ServerOptions o;
  o.requestTimeout = 100ms;  // a taken connection is no longer under it
  std::atomic<bool> secondRefused{false};
  auto s = Start(o, [&](Request&, Response& w) {
    w.Write("not sent");
    auto conn = w.TakeOver();
    if (!conn) return;
    secondRefused = w.TakeOver() == nullptr;
    // Write gives an error that is false on success. A failed ASSERT here leaves only the handler,
    // not the test.
    ASSERT_FALSE(conn->Write("HTTP/1.1 101 Switching Protocols\r\n\r\nhello\n"));
    std::string got;
    char buf[64];
    // The line comes in two sends, "ping" and " pong\n", so one read may bring just a part of it;
    // reading goes on to the newline.
    while (got.find('\n') == std::string::npos) {
      auto n = conn->Read(buf, sizeof buf);
      if (!n.ok()) return;
      got.append(buf, *n);
    }
    ASSERT_FALSE(conn->Write("echo " + got));
  });
  ASSERT_TRUE(s);
  auto ctx = ClientCtx();
  RawTLS conn(ctx.get(), s->port());
  ASSERT_TRUE(conn.ok());
  // The line after the request reaches the taker first, from the server's buffer.
  ASSERT_TRUE(conn.Send("GET /ws HTTP/1.1\r\nHost: a\r\n\r\nping"));
  std::this_thread::sleep_for(300ms);  // past the request time-out, which must not fire
  ASSERT_TRUE(conn.Send(" pong\n"));
  EXPECT_EQ(conn.ReadToEnd(), "HTTP/1.1 101 Switching Protocols\r\n\r\nhello\necho ping pong\n");
  EXPECT_TRUE(secondRefused);
}

TEST_F(ServerTest, AFailingHandlerIsAnswered500) {
  auto s = Start({}, [](Request&, Response&) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(s);
  auto r = TheClient().Get(URL(*s, "/x"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"Error":"internal server error"})");
}

TEST_F(ServerTest, AcceptErrorsAreRetried) {
  auto s = Start({}, Echo());
  ASSERT_TRUE(s);
  // Sockets made before the limit, connected after it: the server's accepts
  // then find no descriptor left.
  std::vector<int> fds;
  for (int i = 0; i < 2; ++i) fds.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  // The log is read through a descriptor opened before the limit.
  logs::LogInfo("log file opened");
  int logFd = ::open(logFile_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(logFd, 0);
  // Reads with pread from offset 0 on each call, so it needs no new descriptor and can be polled
  // while none is left.
  auto logged = [logFd] {
    std::string text;
    char buf[65536];
    ssize_t n;
    for (off_t at = 0; (n = pread(logFd, buf, sizeof buf, at)) > 0; at += n) text.append(buf, static_cast<size_t>(n));
    return text.find("accept failed, retrying") != std::string::npos;
  };
  // dup returns the lowest free number, so all below it are in use. The limit is one above the
  // highest number allowed: if 0 to 11 are open, dup gives 12, and a limit of 12 leaves none to
  // hand out, while open descriptors keep working.
  int lowestFree = dup(0);
  close(lowestFree);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd : fds) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(s->port());
    // Succeeds without an accept, because the kernel completes the TCP handshake and queues the
    // connection for the listener.
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  bool retried = WaitFor(logged);
  // Restored before the assertion, since a failed ASSERT returns at once and would leave later
  // tests without descriptors. Only the soft limit was lowered, so raising it again needs no
  // privilege.
  setrlimit(RLIMIT_NOFILE, &old);
  close(logFd);
  ASSERT_TRUE(retried);
  auto ctx = ClientCtx();
  // These are the connections queued during the shortage; they must be served now, not lost.
  for (int fd : fds) {
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    EXPECT_EQ(SSL_connect(ssl), 1);
    std::string req = "GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[512];
    int n = SSL_read(ssl, buf, sizeof buf);
    // SSL_read can give a negative count, which would become a huge length if cast unchecked.
    EXPECT_NE(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0).find("200 OK"), std::string::npos);
    SSL_free(ssl);
    // SSL_free leaves a descriptor given through SSL_set_fd open, so it is closed separately.
    close(fd);
  }
  auto r = TheClient().Get(URL(*s, "/after"));
  EXPECT_TRUE(r.ok());
}

}  // namespace
}  // namespace jorv::http
