/*
 * Starts the primary's HTTPS server on loopback and drives it with real TLS clients, checking
 * routing, client certificates, the connection cap, the time-out, recovery, the access log and
 * shutdown. The fixture builds a pod, a relay and a viewer list for each test; Start adds the
 * server, with the blocking listen call on a second thread whose result lands in a future. An
 * access-log line travels from the handler chain into the pod's LogCh, and the relay hands it on
 * to the viewers' queues. Gates hold handlers at a known point, so that most orderings are waited
 * for rather than timed.
 */
#include "control-agent/api/server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/http/testing.h"
#include "common/logs/logtest.h"
#include "control-agent/api/live_log.h"
#include "control-agent/api/router.h"
#include "control-agent/pod/core/pod.h"

namespace jorv::controlagent::api {
namespace {

using namespace std::chrono_literals;
using http::testing::ClientContext;
using http::testing::ClientWith;
using http::testing::Gate;
using http::testing::Identity;
using http::testing::RawTLS;
using http::testing::WaitFor;

// Drains a viewer's lines as they come.
class Viewer {
 public:
  // Joins the list on construction, so a test makes its Viewer before the requests whose lines it
  // counts.
  explicit Viewer(ConnectList& list) : list_(list), c_(std::make_shared<Connect>()) { list_.Add(c_); }
  ~Viewer() { list_.Remove(c_.get()); }
  // The next n lines (fewer when none came for 60 s).
  std::vector<std::string> Take(size_t n) {
    // The 60 s apply to each line, not to the whole call. A short result means a line stayed away,
    // so callers check the size before indexing.
    std::vector<std::string> out;
    while (out.size() < n) {
      auto line = c_->logChan.PopFor(60s);
      if (!line) break;
      out.push_back(std::move(*line));
    }
    return out;
  }

 private:
  // Held by reference: the list must outlive the Viewer. It is a fixture member and Viewers are
  // locals of a test, so this holds.
  ConnectList& list_;
  std::shared_ptr<Connect> c_;
};

// Certificates and the log directory are made once for the suite; pod, relay and server are new
// for each test, so no lines or viewers carry over.
class PrimaryServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logs::testing::SetupFileLogger(logDir_.path());
    ca_ = http::testing::MakeCA("agent CA");
    server_ = http::testing::MakeLeaf("agent", {"127.0.0.1"}, &ca_);
    client_ = http::testing::MakeLeaf("client", {}, &ca_);
    // Made without the CA as issuer, so its chain cannot be verified against the server's roots.
    stranger_ = http::testing::MakeLeaf("stranger", {}, nullptr);
  }

  void SetUp() override {
    auto p = pod::NewPod("");
    ASSERT_TRUE(p.ok());
    pod_ = *p;
    relay_ = std::make_unique<LiveLogRelay>(pod_->LogCh, viewers_);
  }

  // The order matters. The serving thread uses *srv_, so it must have returned before the reset,
  // and it returns only once a shutdown began. The future is no longer valid when a test has
  // already taken its result; a second Shutdown then returns at once.
  void TearDown() override {
    if (srv_) srv_->Shutdown(0ms);
    if (serving_.valid()) {
      EXPECT_TRUE(IsServerClosed(serving_.get()));
    }
    srv_.reset();
    relay_.reset();
  }

  // Serves the chain with the test routes on a port of the system's choice.
  void Start(std::function<void(Router&)> routes, std::function<void(PrimaryServerOptions&)> tune = {}) {
    PrimaryServerOptions o;
    o.pod = pod_;
    o.tls = http::testing::ServerContext(server_, {ca_.cert.get()});
    // Two listeners, as on every interface: the connection cap is the
    // server's, not a listener's.
    o.addresses = {"127.0.0.1", "::1"};
    // A set value of 0 is not the same as no value: it lets the system choose, while an empty
    // option would take the pod's api_port. URL reads the chosen number back through Port.
    o.port = 0;
    o.testRoutes = std::move(routes);
    // Runs after the defaults above, so a test can override any of them.
    if (tune) tune(o);
    auto s = PrepareTLS(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv_ = std::move(*s);
    // The call blocks until a shutdown begins, hence the thread of its own. srv_ must be set
    // before, since the lambda reads it.
    serving_ = std::async(std::launch::async, [this] { return ListenAndStartTLSWithThrottler(*srv_, "", ""); });
    ASSERT_TRUE(srv_->WaitListening(60s));
    ASSERT_NE(srv_->Port(), 0);
  }

  std::string URL(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", srv_->Port(), path); }
  // A null id gives a client that presents no certificate; the CA is still needed to verify the
  // server.
  static http::Client Client(const Identity* id = &client_) { return ClientWith(ClientContext(id, {ca_.cert.get()})); }

  static logs::testing::TempDir logDir_;
  static Identity ca_, server_, client_, stranger_;
  std::shared_ptr<pod::Pod> pod_;
  // The relay and the tests work on this same list, so its size shows whether a viewer was
  // dropped.
  ConnectList viewers_;
  std::unique_ptr<LiveLogRelay> relay_;
  std::unique_ptr<PrimaryServer> srv_;
  // A future from std::async blocks in its destructor until the task ends, so a shutdown has to
  // come before it is destroyed.
  std::future<Error> serving_;
};
logs::testing::TempDir PrimaryServerTest::logDir_;
Identity PrimaryServerTest::ca_, PrimaryServerTest::server_, PrimaryServerTest::client_, PrimaryServerTest::stranger_;

// The route table holds the API's own paths; these tests' routes lie under /test/.
TEST_F(PrimaryServerTest, AnyPathIsNotFoundWithTheRoutersOwnBody) {
  Start({});
  // Without test routes even /test/pool, which other tests register, is unknown here.
  for (const char* path : {"/", "/test/pool", "/test/pool/", "/nothing/here?x=1"}) {
    auto r = Client().Get(URL(path));
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().Message();
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found") << path;
    EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain; charset=utf-8") << path;
  }
}

TEST_F(PrimaryServerTest, RouterRulesHoldThroughTheChain) {
  auto answer = [](std::string text) {
    // Without an {id} in the route the parameter is empty, so /test/pool answers "pools " with a
    // trailing space, and /test/volume/7/path answers "list 7".
    return [text](http::Request& r, http::Response& w) { w.Write(text + " " + r.PathParam("id")); };
  };
  Start([&](Router& router) {
    ASSERT_FALSE(router.Handle("GET", "/test/pool", answer("pools")));
    ASSERT_FALSE(router.Handle("GET", "/test/volume/{id}/path", answer("list")));
    ASSERT_FALSE(router.Handle("DELETE", "/test/volume/{id}/path", answer("delete")));
    ASSERT_FALSE(router.Handle("", "/test/logs/wss", answer("wss")));
  });
  // A known path with another method gives 405, and HEAD is not served by the GET route. A
  // trailing slash makes a different path, hence 404. A route registered with an empty method
  // takes PATCH as well.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/test/pool", 200, "pools "},
      {"GET", "/test/volume/7/path", 200, "list 7"},
      {"DELETE", "/test/volume/7/path", 200, "delete 7"},
      {"PUT", "/test/volume/7/path", 405, ""},
      {"HEAD", "/test/pool", 405, ""},
      {"GET", "/test/pool/", 404, "404 page not found"},
      {"PATCH", "/test/logs/wss", 200, "wss "},
  };
  for (const Case& c : cases) {
    http::ClientRequest req;
    req.method = c.method;
    req.url = URL(c.path);
    auto r = Client().Do(req);
    ASSERT_TRUE(r.ok()) << c.method << " " << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    if (c.method != "HEAD") {
      EXPECT_EQ(r->body, c.body) << c.method << " " << c.path;
    }
  }
}

TEST_F(PrimaryServerTest, AClientCertificateIsOptionalButAnUntrustedOneIsRefusedAtTheHandshake) {
  // SSL_VERIFY_PEER without the flag that demands a certificate lets a client send none. The 404
  // shows that the request got through TLS as far as the router.
  Start({});
  auto without = Client(nullptr).Get(URL("/x"));
  ASSERT_TRUE(without.ok()) << without.error().Message();
  EXPECT_EQ(without->status, 404);
  auto trusted = Client(&client_).Get(URL("/x"));
  ASSERT_TRUE(trusted.ok()) << trusted.error().Message();
  EXPECT_EQ(trusted->status, 404);

  // TLS 1.2 verifies the client's certificate within the handshake itself.
  auto ctx = ClientContext(&stranger_, {ca_.cert.get()});
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  RawTLS tls12(ctx.get(), srv_->Port());
  EXPECT_FALSE(tls12.ok());
  // With TLS 1.3 the refusal arrives after the client's last flight: no reply.
  EXPECT_FALSE(Client(&stranger_).Get(URL("/x")).ok());
}

TEST_F(PrimaryServerTest, ConnectionBeyondTheCapHandshakesOnlyWhenOneCloses) {
  Start({});
  auto ctx = ClientContext(&client_, {ca_.cert.get()});
  std::vector<std::unique_ptr<RawTLS>> open;
  // Both ends of each connection live in this process, so the test needs more than 2 x 1024 = 2048
  // file descriptors.
  for (size_t i = 0; i < kMaxOpenConnections; ++i) {
    open.push_back(std::make_unique<RawTLS>(ctx.get(), srv_->Port()));
    ASSERT_TRUE(open.back()->ok()) << "connection " << i + 1;
  }
  // The kernel takes the connection into its queue; the server does not
  // accept it, so its handshake cannot go on.
  auto extra = std::async(std::launch::async, [&] { return std::make_unique<RawTLS>(ctx.get(), srv_->Port()); });
  EXPECT_EQ(extra.wait_for(300ms), std::future_status::timeout);
  // Closing one connection frees a place; only then can the extra handshake finish and extra.get()
  // return.
  open.front().reset();
  auto conn = extra.get();
  ASSERT_TRUE(conn->ok());
  ASSERT_TRUE(conn->Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_NE(conn->ReadReply().find("404 page not found"), std::string::npos);
}

TEST_F(PrimaryServerTest, ARequestHeldPastTheTimeOutGetsTheExactTimeoutReply) {
  Gate gate;
  std::atomic<bool> cancelled{false};
  Start(
      [&](Router& router) {
        ASSERT_FALSE(router.Handle("GET", "/api/v1beta/slow", [&](http::Request& r, http::Response& w) {
          // Status and text written before the time-out must not reach the client, so the reply
          // has to be held back while the handler runs.
          w.WriteHeader(200);
          w.Write("early");
          // The gate is never opened, so Pass returns only when the time-out cancels the request's
          // context.
          if (!gate.Pass(r.ctx)) cancelled = true;
          w.Write("late");
        }));
      },
      [](PrimaryServerOptions& o) { o.requestTimeout = 200ms; });
  RawTLS conn(ClientContext(&client_, {ca_.cert.get()}).get(), srv_->Port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send("GET /api/v1beta/slow HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string reply = conn.ReadToEnd();
  size_t head = reply.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << reply;
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(reply.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << reply;
  // Compares everything after the blank line (4 characters), so a stray "early" or "late" would
  // fail it.
  EXPECT_EQ(reply.substr(head + 4), "{\n  \"error\": \"Timeout\"\n}");
  // The reply can arrive before the handler notices the cancellation. Waiting also keeps the gate
  // and the flag, both locals, alive until the handler is done with them.
  EXPECT_TRUE(WaitFor([&] { return cancelled.load(); }));
}

TEST_F(PrimaryServerTest, AThrowingHandlerIsAnswered500AndLoggedWithItsStack) {
  Viewer viewer(viewers_);
  Start([&](Router& router) {
    ASSERT_FALSE(router.Handle("POST", "/api/v1beta/boom", [](http::Request&, http::Response&) {
      throw std::runtime_error("handler went wrong");
    }));
  });
  ::testing::internal::CaptureStderr();
  http::ClientRequest req;
  req.method = "POST";
  req.url = URL("/api/v1beta/boom");
  auto r = Client().Do(req);
  // The recovery layer lies inside the access log, so by the time the second line arrives the
  // stack has been printed and the capture can end.
  auto lines = viewer.Take(2);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  EXPECT_NE(err.find(" handler went wrong\n"), std::string::npos) << err;
  EXPECT_NE(err.find("request thread stack:"), std::string::npos) << err;
  ASSERT_EQ(lines.size(), 2u);
  // The first line is written before the handler has a result, so status and size are 0; the
  // second carries the 500 and an empty body.
  EXPECT_TRUE(lines[0].ends_with("\"POST /api/v1beta/boom HTTP/1.1\" 0 0\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("\"POST /api/v1beta/boom HTTP/1.1\" 500 0\n")) << lines[1];
  EXPECT_TRUE(lines[0].starts_with("127.0.0.1 - - [")) << lines[0];
}

TEST_F(PrimaryServerTest, AViewerThatStopsReadingIsDroppedAndStallsNothing) {
  Viewer reader(viewers_);
  auto stuck = std::make_shared<Connect>(nullptr, 3);  // takes three lines, never reads
  viewers_.Add(stuck);
  Start({});
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    auto r = Client().Get(URL("/r" + std::to_string(i)));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 404);
  }
  // Two lines a request: 20 requests give 40.
  auto lines = reader.Take(2 * kRequests);
  ASSERT_EQ(lines.size(), 2u * kRequests);
  // "404 page not found" is 18 bytes long, the size logged for the last request.
  EXPECT_TRUE(lines.back().ends_with("\"GET /r19 HTTP/1.1\" 404 18\n")) << lines.back();
  EXPECT_TRUE(stuck->logChan.closed());
  EXPECT_EQ(viewers_.Size(), 1u);
}

TEST_F(PrimaryServerTest, AStreamBlockedOnAClientThatStopsReadingIsEndedWhenItsViewerIsDropped) {
  std::atomic<bool> streaming{false}, ended{false};
  Start([&](Router& router) {
    // A live-log stream in miniature: lines from the relay onto the
    // taken-over connection.
    ASSERT_FALSE(router.Handle("", "/test/logs/wss", [&](http::Request&, http::Response& w) {
      auto c = std::make_shared<Connect>(w.TakeOver(), 4);
      if (!c->con) return;
      viewers_.Add(c);
      streaming = true;
      std::string line;
      // Pop ends the loop once the queue is closed, but a thread blocked in Write does not see
      // that. The stream can end only if dropping the viewer also breaks its connection.
      while (c->logChan.Pop(line) == sync::QueueStatus::Ok)
        if (c->con->Write(line)) break;
      viewers_.Remove(c.get());
      ended = true;
    }));
  });
  RawTLS viewer(ClientContext(&client_, {ca_.cert.get()}).get(), srv_->Port());
  ASSERT_TRUE(viewer.ok());
  ASSERT_TRUE(viewer.Send("GET /test/logs/wss HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(WaitFor([&] { return streaming.load(); }));
  // The viewer reads nothing: the socket's buffers fill, the stream blocks
  // in its write, its queue fills and the relay drops it.
  std::string longPath = "/" + std::string(6000, 'p');
  int requests = 0;
  // Each request logs two lines of over 6000 bytes, about 12 kB, so the bound of 20000 requests
  // offers some 240 MB to fill the socket buffers.
  for (; !ended && requests < 20000; ++requests) {
    auto r = Client().Get(URL(longPath));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->status, 404);
  }
  EXPECT_TRUE(WaitFor([&] { return ended.load(); })) << requests << " requests";
  EXPECT_EQ(viewers_.Size(), 0u);
}

TEST_F(PrimaryServerTest, ShutdownLetsRequestsRunForTheGraceThenClosesTheRest) {
  Gate finishing, held;
  Start([&](Router& router) {
    ASSERT_FALSE(router.Handle("GET", "/api/v1beta/finishing", [&](http::Request& r, http::Response& w) {
      finishing.Pass(r.ctx);
      w.Write("done");
    }));
    ASSERT_FALSE(router.Handle("POST", "/test/shutdown", [&](http::Request& r, http::Response& w) {
      held.Pass(r.ctx);  // like the request that orders a halt: never ends by itself
      w.Write("never sent");
    }));
  });
  auto done = std::async(std::launch::async, [&] { return Client().Get(URL("/api/v1beta/finishing")); });
  auto ordering = std::async(std::launch::async, [&] {
    http::ClientRequest req;
    req.method = "POST";
    req.url = URL("/test/shutdown");
    return Client().Do(req);
  });
  // Both requests must be inside their handlers before the shutdown starts, or they might be
  // turned away instead of running into the grace.
  ASSERT_TRUE(finishing.WaitForWaiting(1));
  ASSERT_TRUE(held.WaitForWaiting(1));
  auto stop = std::async(std::launch::async, [&] { srv_->Shutdown(5s); });
  // Serving returns as soon as the shutdown begins, while both handlers are still held.
  EXPECT_TRUE(IsServerClosed(serving_.get()));
  finishing.Open();
  auto r = done.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body, "done");
  // The held request uses up the rest of the 5 s grace; then its context is cancelled and its
  // connection closed without a reply.
  stop.get();
  EXPECT_FALSE(ordering.get().ok());
  EXPECT_FALSE(Client().Get(URL("/x")).ok());
}

TEST_F(PrimaryServerTest, ARequestMayOrderTheShutdownItselfAndGetsNoReply) {
  std::atomic<bool> shutDown{false};
  Start([&](Router& router) {
    ASSERT_FALSE(router.Handle("POST", "/test/shutdown", [&](http::Request&, http::Response& w) {
      // Runs on the handler's own thread, so Shutdown must not wait for this very request, or it
      // would never return.
      srv_->Shutdown(1s);
      shutDown = true;
      w.Write("never sent");
    }));
  });
  http::ClientRequest req;
  req.method = "POST";
  req.url = URL("/test/shutdown");
  EXPECT_FALSE(Client().Do(req).ok());
  EXPECT_TRUE(IsServerClosed(serving_.get()));
  EXPECT_TRUE(WaitFor([&] { return shutDown.load(); }));
  EXPECT_FALSE(Client().Get(URL("/x")).ok());
}

TEST_F(PrimaryServerTest, HeldAccountRequestsStarveNeitherOtherConnectionsNorSysRequests) {
  Gate gate;
  Start(
      [&](Router& router) {
        ASSERT_FALSE(router.Handle("GET", "/test/pool", [&](http::Request& r, http::Response& w) {
          gate.Pass(r.ctx);  // as at the admission gate
          w.Write("pools");
        }));
        // IsSysRequest looks for its fragments anywhere in the path: "/test/status" contains
        // "/status" and takes the priority lane, while "/test/pool" matches none.
        ASSERT_FALSE(router.Handle("GET", "/test/status", [](http::Request&, http::Response& w) {
          w.Write("status");
        }));
      },
      [](PrimaryServerOptions& o) {
        // The handler pool is max(16, 16) = 16 threads, exactly as many as the requests held
        // below.
        o.maxConnections = 16;
        o.requestTimeout = 200ms;  // frees the held requests' connections
      });
  constexpr int kHeld = 16;
  auto get = [&](std::string path) { return std::async(std::launch::async, [this, path] { return Client().Get(URL(path)); }); };
  std::vector<std::future<Result<http::ClientResponse>>> held;
  for (int i = 0; i < kHeld; ++i) held.push_back(get("/test/pool"));
  // One handler thread a connection: every one of them runs at once.
  ASSERT_TRUE(gate.WaitForWaiting(kHeld));
  for (auto& f : held) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 503);
  }
  // Every account thread is still held; more account requests queue, and a
  // sys request is served beside them.
  std::vector<std::future<Result<http::ClientResponse>>> queued;
  for (int i = 0; i < 4; ++i) queued.push_back(get("/test/pool"));
  auto sys = Client().Get(URL("/test/status"));
  ASSERT_TRUE(sys.ok()) << sys.error().Message();
  EXPECT_EQ(sys->status, 200);
  EXPECT_EQ(sys->body, "status");
  gate.Open();
  // Only a reply is required, not a 200: the 200 ms may run out before the gate opens, which gives
  // a 503.
  for (auto& f : queued) ASSERT_TRUE(f.get().ok());
}

// Write returns the line's length, 5 for "line\n", also for the ten lines beyond the queue's
// capacity, so its result does not tell whether a line was relayed.
TEST(PodWrite, NeverWaitsForTheRelay) {
  auto p = pod::NewPod("");
  ASSERT_TRUE(p.ok());
  // No relay runs: the queue fills, and further lines are not relayed.
  for (size_t i = 0; i < (*p)->LogCh.capacity() + 10; ++i) EXPECT_EQ((*p)->Write("line\n", "acme"), 5u);
  EXPECT_EQ((*p)->LogCh.size(), (*p)->LogCh.capacity());
  pod::LogLine first;
  ASSERT_EQ((*p)->LogCh.TryPop(first), sync::QueueStatus::Ok);
  EXPECT_EQ(first.line, "line\n");
  EXPECT_EQ(first.account, "acme");
}

}  // namespace
}  // namespace jorv::controlagent::api
