// A proxy's replies written with RespondWithJSON, fetched over mutual TLS on
// loopback and judged with TranslateResponse, as the primary does.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "common/http/response.h"
#include "common/http/server.h"
#include "common/http/testing.h"
#include "common/logs/logtest.h"
#include "control-agent/util/package_values.h"
#include "control-agent/util/records.h"
#include "control-agent/util/respond.h"
#include "control-agent/util/translate_response.h"

namespace jorv::controlagent::util {
namespace {

namespace ht = http::testing;

TEST(PeerReply, OverTLS) {
  logs::testing::TempDir logs;
  logs::testing::SetupFileLogger(logs.path());
  ht::Identity ca = ht::MakeCA("test CA");
  ht::Identity proxy = ht::MakeLeaf("proxy", {"127.0.0.1"}, &ca);
  ht::Identity primary = ht::MakeLeaf("primary", {}, &ca);

  http::ServerOptions o;
  o.addresses = {"127.0.0.1"};
  o.tls = ht::ServerContext(proxy, {ca.cert.get()});
  auto server = http::Server::Start(std::move(o), [](http::Request& r, http::Response& w) {
    if (r.Path() == std::string(PROXY_PREFIX) + "credentialvote") {
      RespondWithJSON(w, 200, nlohmann::ordered_json(PoolCredUpdateVote{true}));
    } else if (r.Path() == std::string(PROXY_PREFIX) + "volume/9") {
      RespondWithJSON(w, 404, nlohmann::ordered_json{{"error", "volume 9 not found"}});
    } else {
      // Any other path ends here, which is how the request for "pool" below gets its 500.
      RespondWithJSON(w, 500, nlohmann::ordered_json{{"error", "boom"}});
    }
  });
  ASSERT_TRUE(server.ok()) << server.error().Message();
  http::Client client = ht::ClientWith(ht::ClientContext(&primary, {ca.cert.get()}));
  auto url = [&](const std::string& route) {
    return fmt::format("https://127.0.0.1:{}{}{}", (*server)->port(), PROXY_PREFIX, route);
  };

  auto vote = client.Get(url("credentialvote"));
  // No error with an empty tolerated list means the request went through with status 200, so vote
  // holds a reply and may be dereferenced below.
  ASSERT_FALSE(TranslateResponse(vote, {}));
  EXPECT_EQ(vote->headers.Get("Content-Type"), "application/json");
  auto decoded = DecodeRecord<PoolCredUpdateVote>(vote->body);
  ASSERT_TRUE(decoded.ok()) << vote->body;
  EXPECT_TRUE(decoded->Vote);

  auto missing = client.Get(url("volume/9"));
  // The same reply is judged twice: with 404 tolerated its body is not looked at, without it the
  // body becomes part of the error text.
  EXPECT_FALSE(TranslateResponse(missing, {404}));
  Error err = TranslateResponse(missing, {});
  EXPECT_EQ(err.Message(), "statuscode(proxy) 404, response map[error:volume 9 not found]");
  // The outermost code is GRC_INTERNAL_ERROR, so PeerStatusOf must pass over it to reach 404.
  EXPECT_EQ(PeerStatusOf(err), 404);

  // Tolerating 404 does not cover 500.
  err = TranslateResponse(client.Get(url("pool")), {404});
  EXPECT_EQ(err.Message(), "statuscode(proxy) 500, response map[error:boom]");
  EXPECT_EQ(errors::Code(err), errors::GRC_INTERNAL_ERROR);

  // No proxy listening: the transport error, under status 200.
  uint16_t port = (*server)->port();
  (*server)->Shutdown();
  err = TranslateResponse(client.Get(fmt::format("https://127.0.0.1:{}{}system", port, PROXY_PREFIX)), {});
  ASSERT_TRUE(err);
  // rfind with position 0 is a prefix test; the text after it comes from the transport and is left
  // open.
  EXPECT_EQ(err.Message().rfind("statuscode(proxy) 200, error ", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace jorv::controlagent::util
