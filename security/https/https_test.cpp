/*
 * Checks how agent settings become HTTP options, first with a table of listen addresses, then with
 * a server and client that share one generated identity over loopback TLS. The second test calls
 * the host the certificate names, then hosts it lacks, then the first address again after
 * shutdown, so a refused name can be told from a failed connection.
 */
#include "security/https/https.h"

#include <gtest/gtest.h>

#include "common/logs/logtest.h"
#include "security/sec/agent_security.h"

namespace jorv::https {
namespace {

TEST(ServerOptions, ListenAddresses) {
  struct Case {
    const char* address;
    std::vector<std::string> listen;  // empty: refused
    uint16_t port;
  } cases[] = {
      {"localhost:3339", {"127.0.0.1", "::1"}, 3339},
      {":3337", {"0.0.0.0", "::"}, 3337},
      {"127.0.0.1:0", {"127.0.0.1"}, 0},
      {"[::1]:8", {"::1"}, 8},
      {"agent.example:1", {}, 0},
      {"localhost", {}, 0},
      {"localhost:70000", {}, 0},
      {"localhost:3x", {}, 0},
  };
  for (auto& c : cases) {
    // A null TLS context is enough, since ServerOptions only passes it on.
    auto o = ServerOptions(sec::AgentHTTPServerConfig(c.address, nullptr));
    if (c.listen.empty()) {
      EXPECT_FALSE(o.ok()) << c.address;
      continue;
    }
    ASSERT_TRUE(o.ok()) << c.address << ": " << o.error().Message();
    EXPECT_EQ(o->addresses, c.listen) << c.address;
    EXPECT_EQ(o->port, c.port) << c.address;
    EXPECT_EQ(o->readTimeout, std::chrono::seconds(300));
    EXPECT_EQ(o->writeTimeout, std::chrono::seconds(300));
  }
  // The keep-alive check comes first in ClientOptions, so no other setting is needed here.
  sec::AgentHTTPClient keepAlive;
  keepAlive.keepAlive = true;
  EXPECT_FALSE(ClientOptions(keepAlive).ok());
}

// Between two agents sharing one identity, as the proxy and its mount agent
// do: the client checks that the server's certificate names the URL's host.
TEST(AgentClient, NamesThePeerItCalls) {
  logs::testing::TempDir dir;
  // The empty directory makes this call generate a certificate. The empty server name means that
  // no server certificate has to be in the pool.
  auto id = sec::NewAgentSecurityConfig(dir.path(), "", {"127.0.0.1"}, false);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto serverTLS = (*id)->ServerTLSConfig();
  ASSERT_TRUE(serverTLS.ok());
  // Port 0 lets the system pick a free port, which is read back from the running server below.
  auto so = ServerOptions(sec::AgentHTTPServerConfig("localhost:0", *serverTLS));
  ASSERT_TRUE(so.ok());
  auto server = http::Server::Start(*so, [](http::Request&, http::Response& w) { w.Write("hello"); });
  ASSERT_TRUE(server.ok()) << server.error().Message();

  auto clientTLS = (*id)->PeerAgentTLSConfig();
  ASSERT_TRUE(clientTLS.ok());
  auto co = ClientOptions(sec::AgentHTTPClientConfig(*clientTLS));
  ASSERT_TRUE(co.ok());
  http::Client client(*co);
  uint16_t port = (*server)->port();
  auto named = client.Get(fmt::format("https://127.0.0.1:{}/", port));
  ASSERT_TRUE(named.ok()) << named.error().Message();
  EXPECT_EQ(named->body, "hello");
  // The certificate names 127.0.0.1 only.
  for (const char* host : {"localhost", "[::1]"}) {
    auto other = client.Get(fmt::format("https://{}:{}/", host, port));
    ASSERT_FALSE(other.ok()) << host;
    // A refusal of the certificate is told by its kind; "[::1]" may not
    // connect at all on a host without IPv6.
    if (std::string(host) == "localhost" || other.error().Message().find("handshake") != std::string::npos) {
      EXPECT_TRUE(other.error().Is<http::PeerCertificateError>()) << host << ": " << other.error().Message();
    }
  }
  (*server)->Shutdown(std::chrono::milliseconds(0));
  // This URL worked before the shutdown, so the failure now is one of connection and must not be
  // reported as a certificate error.
  auto down = client.Get(fmt::format("https://127.0.0.1:{}/", port));
  ASSERT_FALSE(down.ok());
  EXPECT_FALSE(down.error().Is<http::PeerCertificateError>()) << down.error().Message();
}

}  // namespace
}  // namespace jorv::https
