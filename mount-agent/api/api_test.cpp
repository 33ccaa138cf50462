// The REST server while the file system is not published: transport, TLS,
// routing, the start-up gate, limits and the server's life cycle.
#include <unistd.h>

#include <gtest/gtest.h>

#include "api/testing_tls.h"
#include "mount-agent/api/params.h"
#include "mount-agent/api/testing_api.h"

namespace jorv::mountagent::api {
namespace {

using http::testing::Identity;
using testing::APIURL;
using testing::RouteTable;

// Drives a live REST server over real TLS connections, and the number parsers directly. Each
// fixture test starts its own server on a free port and stops it afterwards, while certificates,
// clients and the log file come from one environment shared by the suite. The access log therefore
// grows from test to test, so log checks compare with a count taken just before or look at the
// newest records.
testing::AgentEnvironment* env;

class APIServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env = new testing::AgentEnvironment(); }
  void SetUp() override {
    // When this assertion fails, GoogleTest skips the test body but still runs TearDown, so
    // ShutdownAPIServer must also cope with no server running.
    auto stop = StartAPIServer(0);
    ASSERT_TRUE(stop.ok()) << stop.error().Message();
  }
  void TearDown() override { ShutdownAPIServer(); }
};

TEST_F(APIServer, ListensOnLoopbackOnly) {
  // Compares the whole list, in order, so one more listener, such as a wildcard address, fails the
  // test.
  EXPECT_EQ(http::testing::ListeningAddresses(APIServerPort()),
            (std::vector<std::string>{"00000000000000000000000001000000", "0100007F"}));
  http::Client c = env->AgentClient();
  for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
    auto r = c.Get(testing::URL(std::string(API_PREFIX) + "heartbeat", host));
    ASSERT_TRUE(r.ok()) << host << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200);
  }
}

// Who may call: a client certificate chaining to the trusted pool, over
// TLS 1.2 or later with one of the agents' ECDHE suites. Everyone else fails
// the handshake before any handler runs or anything is logged.
TEST_F(APIServer, OnlyTrustedClientCertificatesGetIn) {
  // Each refused identity breaks one condition: outsider has no issuer, untrustedLeaf has an
  // issuer outside the pool, and expired has the right issuer but is out of date. trustedLeaf
  // shows that a leaf of the pool's CA is enough without being the agent's own certificate.
  Identity trustedLeaf = http::testing::MakeLeaf("proxy", {}, &env->CA());
  Identity outsider = http::testing::MakeLeaf("outsider");
  Identity otherCA = http::testing::MakeCA("other CA");
  Identity untrustedLeaf = http::testing::MakeLeaf("stranger", {}, &otherCA);
  Identity expired = http::testing::MakeExpired("expired", &env->CA());
  // The agents' own client context (it verifies the agent's server as the
  // agents do) offering another certificate, or none.
  auto offering = [&](const Identity* id, int maxVersion = 0, const char* ciphers = nullptr) {
    std::shared_ptr<SSL_CTX> ctx = *env->Identity()->PeerAgentTLSConfig();
    // OpenSSL calls this callback during the handshake, where it may set or replace the client
    // certificate. It is cleared so that the certificate loaded below is the one offered, and so
    // that a null id really offers none.
    SSL_CTX_set_cert_cb(ctx.get(), nullptr, nullptr);
    if (id) {
      SSL_CTX_use_certificate(ctx.get(), id->cert.get());
      SSL_CTX_use_PrivateKey(ctx.get(), id->key.get());
    }
    if (maxVersion) {
      // Higher security levels can make the client library itself rule out old protocols and
      // suites. At level 0, with no lower version bound, the TLS 1.1 attempt gets as far as the
      // server, whose refusal is what the test wants to see.
      SSL_CTX_set_security_level(ctx.get(), 0);
      SSL_CTX_set_min_proto_version(ctx.get(), 0);
      SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
      // This list governs TLS 1.2 and below; TLS 1.3 suites are configured separately. The suite
      // cases must therefore cap the version too, or the handshake could settle on 1.3 and pass
      // the list by.
      SSL_CTX_set_cipher_list(ctx.get(), ciphers ? ciphers : "DEFAULT:@SECLEVEL=0");
    }
    return ctx;
  };
  // Refusals are paired with admitted neighbours: the agent's certificate over TLS 1.2 gets in
  // with the AES256-GCM suite and is refused with AES128-SHA, so the suite alone decides.
  struct Case {
    const char* name;
    std::shared_ptr<SSL_CTX> tls;
    bool admitted;
  } cases[] = {
      {"agent's own certificate", *env->Identity()->PeerAgentTLSConfig(), true},
      {"leaf of a trusted CA", offering(&trustedLeaf), true},
      {"TLS 1.2, an agents' suite", offering(&env->Agent(), TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384"), true},
      {"no certificate", offering(nullptr), false},
      {"self-signed outside the pool", offering(&outsider), false},
      {"leaf of an untrusted CA", offering(&untrustedLeaf), false},
      {"expired leaf of a trusted CA", offering(&expired), false},
      {"TLS 1.1", offering(&env->Agent(), TLS1_1_VERSION), false},
      {"TLS 1.2, an ECDHE suite not the agents'", offering(&env->Agent(), TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA"),
       false},
  };
  for (auto& c : cases) {
    size_t logged = env->AccessLogLines();
    auto r = env->ClientWith(c.tls).Get(APIURL("heartbeat"));
    if (c.admitted) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->body, R"({"Status":1})") << c.name;
      // The record may be written after the client has its reply, so the count is polled.
      EXPECT_TRUE(http::testing::WaitFor([&] { return env->AccessLogLines() == logged + 1; })) << c.name;
    } else {
      // With TLS 1.3 the client can finish its side of the handshake before the server has judged
      // the certificate, so a refusal may surface only when the reply is read. Get has to fail
      // either way.
      ASSERT_FALSE(r.ok()) << c.name;
      // Refused by the server (its alert), not by our own client.
      EXPECT_NE(r.error().Message().find(" alert "), std::string::npos) << c.name << ": " << r.error().Message();
      // An admitted request that follows is the next record, so none came between.
      auto next = env->AgentClient().Get(APIURL("heartbeat"));
      ASSERT_TRUE(next.ok()) << next.error().Message();
      EXPECT_TRUE(http::testing::WaitFor([&] { return env->AccessLogLines() >= logged + 1; }));
      // With 5 records before, this request makes 6; a record for the refused connection as well
      // would make 7.
      EXPECT_EQ(env->AccessLogLines(), logged + 1) << c.name;
    }
  }
}

TEST_F(APIServer, TheTableHasEveryRouteInOrder) {
  auto routes = APIRoutes();
  // Must stop the test on a mismatch, because the loop indexes RouteTable by the size of routes.
  ASSERT_EQ(routes.size(), RouteTable().size());
  for (size_t i = 0; i < routes.size(); ++i) {
    std::string path = RouteTable()[i].path;
    // RouteTable holds paths that can be requested as they stand, so the sample id is turned back
    // into the registered pattern, in a local copy.
    if (path == "volume/7") path = "volume/:id";
    EXPECT_EQ(routes[i].method, RouteTable()[i].method) << i;
    EXPECT_EQ(routes[i].path, std::string(API_PREFIX) + path) << i;
  }
}

// Before publication: the gate answers for the file system; wrong methods
// and unknown paths are told apart; profiling paths are not served.
TEST_F(APIServer, StartupGateMethodsAndUnknownPaths) {
  http::Client c = env->AgentClient();
  for (auto& row : RouteTable()) {
    auto r = c.Do({row.method, APIURL(row.path), {}, ""});
    ASSERT_TRUE(r.ok()) << row.path << ": " << r.error().Message();
    EXPECT_EQ(r->headers.Get("Content-Type"), "application/json; charset=utf-8") << row.path;
    switch (row.gate) {
      case testing::Gate::Heartbeat:
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, R"({"Status":1})");
        break;
      case testing::Gate::None:  // the thread dump needs no file system
        EXPECT_EQ(r->status, 200) << row.path;
        EXPECT_NE(r->body.find("thread "), std::string::npos) << row.path;
        break;
      // The remaining routes need the file system. The gate answers before a handler looks at its
      // input, so an empty body is enough for each of them.
      default:
        EXPECT_EQ(r->status, 500) << row.method << " " << row.path;
        EXPECT_EQ(r->body, R"({"Error":"Agent still starting"})") << row.path;
    }
    // No route takes PUT. Getting 405 instead of the gate's 500 shows that the method is checked
    // before the gate.
    auto wrong = c.Do({"PUT", APIURL(row.path), {}, ""});
    ASSERT_TRUE(wrong.ok());
    EXPECT_EQ(wrong->status, 405) << row.path;
    EXPECT_EQ(wrong->body, R"({"Error":"Method not allowed"})") << row.path;
  }
  // The first four are near misses of real routes: an unknown name, a trailing slash, a segment
  // too many and the bare prefix. Matching must be exact, with no redirect and no prefix match.
  for (const char* path : {"/api/v1beta/nosuch", "/api/v1beta/heartbeat/", "/api/v1beta/volume/1/2",
                           "/api/v1beta", "/debug/pprof/", "/debug/pprof/heap", "/debug/pprof/goroutine"}) {
    auto r = c.Get(testing::URL(path));
    ASSERT_TRUE(r.ok()) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, R"({"Error":"Resource not found"})") << path;
  }
  // Every volume/<segment> other than the literal routes is the dismount's path.
  auto get = c.Get(APIURL("volume/anything"));
  ASSERT_TRUE(get.ok());
  // The segment is not a number, yet the answer is neither 404 nor 400: the path matches the
  // pattern, and GET is turned down before the id is parsed.
  EXPECT_EQ(get->status, 405);
}

TEST_F(APIServer, AccessLogLevels) {
  http::Client c = env->AgentClient();
  // The order of these two requests matters: the checks below take the last record for the
  // heartbeat and the one before it for the volume request.
  ASSERT_TRUE(c.Get(APIURL("volume")).ok());
  ASSERT_TRUE(c.Get(APIURL("heartbeat")).ok());
  auto lines = logs::testing::Lines(logs::testing::ReadFile(env->LogFile()));
  std::vector<std::string> access;
  for (auto& l : lines)
    if (l.find("] API Log\t") != std::string::npos) access.push_back(l);
  ASSERT_GE(access.size(), 2u);
  EXPECT_NE(access[access.size() - 2].find("\tWARN\t"), std::string::npos) << access[access.size() - 2];
  // BytesWritten is the length of the gate's JSON body: 9 bytes up to the colon, 22 for the quoted
  // message and 1 for the closing brace, 32 in all.
  EXPECT_NE(access[access.size() - 2].find(R"("RequestURI": "/api/v1beta/volume", "Proto": "HTTP/1.1", )"
                                           R"("StatusCode": 500, "BytesWritten": 32})"),
            std::string::npos)
      << access[access.size() - 2];
  EXPECT_NE(access.back().find("\tINFO\t"), std::string::npos) << access.back();
  EXPECT_NE(access.back().find(R"({"RemoteAddr": ")"), std::string::npos) << access.back();
}

TEST_F(APIServer, HeadAbove8KiBOrBodyAbove64KiBIs413) {
  http::Client c = env->AgentClient();
  // One byte over the limit. This route is gated, so 413 instead of 500 also shows that the size
  // is checked before the gate.
  http::ClientRequest body{"POST", APIURL("credential"), {}, std::string(64 * 1024 + 1, '{')};
  auto r = c.Do(body);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 413);
  http::ClientRequest head{"GET", APIURL("heartbeat"), {}, ""};
  // The padding value alone fills 8 KiB, so the request line and header names push the head over
  // the limit.
  head.headers.Set("X-Padding", std::string(8 * 1024, 'p'));
  r = c.Do(head);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 413);
  body.body.resize(64 * 1024);
  r = c.Do(body);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 500);  // within the limit: the gate answers
}

TEST_F(APIServer, StartBindsFirstAndShutdownIsIdempotent) {
  // Kept in a variable because APIServerPort gives 0 after the shutdown, and the old port is still
  // to be probed.
  uint16_t port = APIServerPort();
  ASSERT_NE(port, 0);
  EXPECT_FALSE(StartAPIServer(0).ok());  // one server at a time
  ShutdownAPIServer();
  ShutdownAPIServer();
  EXPECT_EQ(APIServerPort(), 0);
  EXPECT_TRUE(http::testing::ListeningAddresses(port).empty());
  EXPECT_FALSE(env->AgentClient().Get(fmt::format("https://localhost:{}/api/v1beta/heartbeat", port)).ok());

  // A port taken by someone else.
  auto [fd, takenPort] = ::jorv::api::testing::ListenLoopback(1);
  auto taken = StartAPIServer(takenPort);
  // The listener has to stay open until StartAPIServer has tried the port. It is closed before the
  // assertions, so a failing one does not leave it open.
  close(fd);
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().Message().find("already in use"), std::string::npos) << taken.error().Message();
  EXPECT_EQ(APIServerPort(), 0);

  // The callable StartAPIServer hands out shuts the server down.
  auto again = StartAPIServer(0);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  (*again)();
  EXPECT_EQ(APIServerPort(), 0);
  (*again)();
  ASSERT_TRUE(StartAPIServer(0).ok());  // for TearDown
}

TEST(Params, NumberRules) {
  // The prefix chooses the base, and a bare leading 0 means octal: 052 is 5 * 8 + 2 = 42, while 09
  // fails because 9 is no octal digit. Single underscores may separate digits or follow the
  // prefix. Signs are refused, and a value one past the width fails instead of wrapping.
  struct Unsigned {
    const char* text;
    int bits;
    std::optional<uint64_t> want;
  } unsignedCases[] = {
      {"42", 64, 42},
      {"0x2A", 64, 42},
      {"0o52", 64, 42},
      {"052", 64, 42},
      {"0b101010", 64, 42},
      {"1_000", 64, 1000},
      {"1__0", 64, std::nullopt},
      {"09", 64, std::nullopt},
      {"0x_2a", 64, 42},
      {"18446744073709551615", 64, UINT64_MAX},
      {"18446744073709551616", 64, std::nullopt},
      {"4294967295", 32, UINT32_MAX},
      {"4294967296", 32, std::nullopt},
      {"-1", 64, std::nullopt},
      {"+1", 64, std::nullopt},
      {"", 64, std::nullopt},
      {"snapshot", 64, std::nullopt},
      {"12abc", 64, std::nullopt},
  };
  for (auto& c : unsignedCases) {
    auto v = ParsePrefixedUnsigned(c.text, c.bits);
    EXPECT_EQ(v.ok(), c.want.has_value()) << c.text;
    // EXPECT_EQ does not stop the test, so both sides are checked before either is dereferenced.
    if (v.ok() && c.want) {
      EXPECT_EQ(*v, *c.want) << c.text;
    }
  }
  struct Signed {
    const char* text;
    // The same text goes through both parsers. Only the prefixed one reads 0x10, as 16; only the
    // decimal one, which has 64 bits, takes 2147483648, one above the 32-bit maximum.
    std::optional<int64_t> decimal, signed32;
  } signedCases[] = {
      {"-12", -12, -12},
      {"+12", 12, 12},
      {"0x10", std::nullopt, 16},
      {"2147483648", 2147483648, std::nullopt},
      {"-2147483648", -2147483648LL, INT32_MIN},
      {"9223372036854775807", INT64_MAX, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (auto& c : signedCases) {
    auto d = ParseDecimal(c.text);
    EXPECT_EQ(d.ok(), c.decimal.has_value()) << c.text;
    if (d.ok() && c.decimal) {
      EXPECT_EQ(*d, *c.decimal) << c.text;
    }
    auto s = ParsePrefixedSigned(c.text, 32);
    EXPECT_EQ(s.ok(), c.signed32.has_value()) << c.text;
    if (s.ok() && c.signed32) {
      EXPECT_EQ(*s, *c.signed32) << c.text;
    }
  }

  http::Response w;
  EXPECT_EQ(IDParam(w, "inode id", "0x10"), 16u);
  // Status 0 means that IDParam left the response untouched for a good id. This check must come
  // before the failing call, which leaves its 400 in the same w.
  EXPECT_EQ(w.Status(), 0);
  EXPECT_FALSE(IDParam(w, "inode id", "18446744073709551616"));
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), R"({"Error":"invalid inode id: \"18446744073709551616\" is not a number of 64 bits"})");
}

}  // namespace
}  // namespace jorv::mountagent::api
