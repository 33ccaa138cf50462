/*
 * Checks the route table from the client's side by sending requests to a primary started by the
 * fixture. kRoutes repeats the table with concrete values in place of variables: 7 for {id}, abc
 * for {key}, and heap for the pprof prefix row. One test calls the rows without credentials and
 * recognises the authenticator by its refusal, one tries wrong methods and paths, and one signs a
 * token and calls the JWT rows, looking up expected answers in kBuilt. A change to the table has
 * to be repeated in these lists.
 */
#include "control-agent/api/routes.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "control-agent/api/auth_token.h"
#include "control-agent/api/testing_primary.h"

namespace jorv::controlagent::api {
namespace {

using testing::PrimaryFixture;

// Stands for the reply a row is expected to give without credentials, not for the table's own Auth
// value. DELETE internal/enccert is kWithdraw there but MTLS here, because it is expected to give
// the same missing-certificate reply.
enum class Kind { Basic, JWT, MTLS, Insecure };

// The rows are built from string literals, so the bare pointers stay valid for the whole run.
// method is an empty string and not null for any method, which lets the tests look at its first
// character.
struct Row {
  const char* method;  // "": any
  const char* path;    // under the API prefix unless it begins with "/"
  Kind kind;
};

// The primary's routes, in table order.
const std::vector<Row> kRoutes = {
    {"POST", "auth", Kind::Basic},
    {"GET", "user", Kind::JWT},
    {"GET", "system", Kind::JWT},
    {"GET", "network", Kind::JWT},
    {"POST", "network/7", Kind::JWT},
    {"GET", "pool", Kind::JWT},
    {"DELETE", "pool/7", Kind::JWT},
    {"POST", "pool/7", Kind::JWT},
    {"GET", "pool/7/stgdir", Kind::JWT},
    {"POST", "volume", Kind::JWT},
    {"GET", "volume/7", Kind::JWT},
    {"GET", "volume", Kind::JWT},
    {"DELETE", "volume/7", Kind::JWT},
    {"GET", "volume/7/path", Kind::JWT},
    {"DELETE", "volume/7/path", Kind::JWT},
    {"POST", "volume/7/snapshot", Kind::JWT},
    {"GET", "volume/7/snapshot", Kind::JWT},
    {"GET", "snapshot", Kind::JWT},
    {"GET", "snapshot/7", Kind::JWT},
    {"DELETE", "snapshot/7", Kind::JWT},
    {"POST", "volume/7/share", Kind::JWT},
    {"DELETE", "volume/7/share", Kind::JWT},
    {"GET", "volume/7/share", Kind::JWT},
    {"GET", "share", Kind::JWT},
    {"GET", "share/7", Kind::JWT},
    {"DELETE", "share/7", Kind::JWT},
    {"POST", "proxy", Kind::JWT},
    {"GET", "proxy", Kind::JWT},
    {"DELETE", "proxy/7", Kind::JWT},
    {"POST", "assignment", Kind::JWT},
    {"DELETE", "assignment", Kind::JWT},
    {"POST", "proxy/7/bundle", Kind::JWT},
    {"POST", "proxy/7/upgrade", Kind::JWT},
    {"POST", "partner", Kind::JWT},
    {"GET", "partner", Kind::JWT},
    {"GET", "partner/7", Kind::JWT},
    {"DELETE", "partner/7", Kind::JWT},
    {"PUT", "partner/7", Kind::JWT},
    {"POST", "volumegroup", Kind::JWT},
    {"GET", "volumegroup", Kind::JWT},
    {"GET", "volumegroup/7", Kind::JWT},
    {"DELETE", "volumegroup/7", Kind::JWT},
    {"POST", "volume/7/relationship", Kind::JWT},
    {"DELETE", "volume/7/relationship", Kind::JWT},
    {"GET", "volume/7/relationship", Kind::JWT},
    {"GET", "relationship", Kind::JWT},
    {"GET", "relationship/7", Kind::JWT},
    {"DELETE", "relationship/7", Kind::JWT},
    {"GET", "volumegroup/7/relationship", Kind::JWT},
    {"POST", "volumegroup/7/session", Kind::JWT},
    {"GET", "session/7", Kind::JWT},
    {"GET", "session", Kind::JWT},
    {"POST", "session/7", Kind::JWT},
    {"", "logs/wss", Kind::JWT},
    {"", "logs/home", Kind::JWT},
    {"", "/debug/pprof/cmdline", Kind::Basic},
    {"", "/debug/pprof/profile", Kind::Basic},
    {"", "/debug/pprof/symbol", Kind::Basic},
    {"", "/debug/pprof/heap", Kind::Basic},
    {"GET", "trace", Kind::Basic},
    {"POST", "trace", Kind::Basic},
    {"POST", "shutdown", Kind::Basic},
    {"GET", "status", Kind::Basic},
    {"GET", "login", Kind::Basic},
    {"POST", "register", Kind::Basic},
    {"POST", "internal/partner", Kind::MTLS},
    {"POST", "internal/volumegroup", Kind::MTLS},
    {"POST", "internal/refresh", Kind::MTLS},
    {"GET", "internal/volume", Kind::MTLS},
    {"GET", "internal/volume/7/snapshot", Kind::MTLS},
    {"POST", "internal/enccert", Kind::Insecure},
    {"DELETE", "internal/enccert", Kind::MTLS},
    {"GET", "internal/registration/key", Kind::Basic},
    {"POST", "internal/registration/key", Kind::Basic},
    {"DELETE", "internal/registration/key/abc", Kind::Basic},
};

// Account routes whose handlers are built, with their answer for an account
// that has no storage server client and no pools.
const std::map<std::string, std::pair<int, std::string>> kBuilt = {
    {"GET pool", {500, "no administrator client"}},
    {"DELETE pool/7", {404, "Pool 7 not found"}},
    {"POST pool/7", {404, "Pool 7 not found"}},
    {"GET pool/7/stgdir", {404, "Pool 7 not found"}},
    {"POST volume", {400, "the request body is empty"}},
    {"GET volume/7", {404, ""}},
    {"GET volume", {200, ""}},
    {"DELETE volume/7", {404, "(acme) Invalid volume 7"}},
    {"GET volume/7/snapshot", {404, "volume 7 is not valid"}},
    {"GET snapshot", {200, ""}},
    {"GET snapshot/7", {404, ""}},
    {"POST volume/7/snapshot", {400, "json decoding failed"}},
    {"DELETE snapshot/7", {404, "snapshot 7 is not valid"}},
    {"GET volume/7/path", {404, "no volume is found for id 7"}},
    {"DELETE volume/7/path", {404, "no volume is found for id 7"}},
    {"POST volume/7/share", {400, "json decoding failed"}},
    {"DELETE volume/7/share", {406, "volume 7 does not exist"}},
    {"GET volume/7/share", {404, "volume not found"}},
    {"GET share", {200, ""}},
    {"GET share/7", {404, ""}},
    {"DELETE share/7", {404, "share id 7 doesnt exist"}},
    {"POST assignment", {400, "json decoding failed"}},
    {"DELETE assignment", {400, "json decoding failed"}},
    {"POST proxy", {400, "json decoding failed"}},
    {"GET proxy", {200, ""}},
    {"DELETE proxy/7", {404, "(acme) proxy agent  7 is not found on the registered list"}},
    {"POST proxy/7/bundle", {404, "proxy not registered"}},
    {"POST proxy/7/upgrade", {404, "proxy not registered"}},
    {"GET user", {200, ""}},
    {"GET system", {200, ""}},
    {"GET network", {200, ""}},
    {"POST network/7", {400, "invalid request"}},
    {"GET logs/wss", {400, ""}},
    {"GET logs/home", {404, ""}},
    {"POST partner", {400, "Unknown partner type specified"}},
    {"GET partner", {200, ""}},
    {"GET partner/7", {404, ""}},
    {"DELETE partner/7", {404, "(acme) Partner 7 not found"}},
    {"PUT partner/7", {400, "the request body is empty"}},
    {"POST volumegroup", {400, "the request body is empty"}},
    {"GET volumegroup", {200, ""}},
    {"GET volumegroup/7", {404, ""}},
    {"DELETE volumegroup/7", {404, "Volume group 7 not found"}},
    {"POST volume/7/relationship", {400, "the request body is empty"}},
    {"DELETE volume/7/relationship", {400, "the request body is empty"}},
    {"GET volume/7/relationship", {404, ""}},
    {"GET relationship", {200, ""}},
    {"GET relationship/7", {404, ""}},
    {"DELETE relationship/7", {404, "Relationship 7 not found"}},
    {"GET volumegroup/7/relationship", {404, ""}},
    {"POST volumegroup/7/session", {404, "Volume group 7 not found"}},
    {"GET session", {200, ""}},
    {"GET session/7", {404, ""}},
    {"POST session/7", {400, "the request body is empty"}},
};

// "/debug/pprof/heap" is used as it is, while "auth" goes through API to get the prefix.
std::string PathOf(const Row& r) { return r.path[0] == '/' ? r.path : PrimaryFixture::API(r.path); }

class RoutesTest : public PrimaryFixture {};

// Compares the expected list with kRouteCount, while SetupHandlers compares the real table with
// the same constant. A new route therefore needs a row in Table, a row in kRoutes and a raised
// count.
TEST_F(RoutesTest, TheTableHoldsEveryRoute) { EXPECT_EQ(kRoutes.size(), static_cast<size_t>(kRouteCount)); }

// Without a credential every route reaches its authenticator, which refuses
// it with its own reply; the one insecure route reaches its handler, which
// finds no body.
TEST_F(RoutesTest, EveryRouteByItsMethodReachesItsAuthenticator) {
  Start();
  for (const Row& row : kRoutes) {
    std::string path = PathOf(row);
    // No row names PATCH, so a reply from the authenticator shows that an empty method accepts one
    // that is not listed.
    std::string method = *row.method ? row.method : "PATCH";
    auto r = Call(method, path);
    SCOPED_TRACE(method + " " + path);
    // Tells these replies from the router's own, whose 404 is text/plain and whose 405 has no
    // Content-Type.
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    switch (row.kind) {
      case Kind::JWT:
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(ErrorText(r.body), "Unreconginized JWT token");
        break;
      case Kind::Basic:
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(ErrorText(r.body), "Invalid basic authentication");
        break;
      case Kind::MTLS:
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(ErrorText(r.body), "No valid client certificate is attached for " + path);
        break;
      case Kind::Insecure:
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(ErrorText(r.body), "JSON decoding failed");
        break;
    }
  }
}

// The router answers before any authenticator: another method 405 with no
// body (HEAD too), a trailing slash or an unknown path 404.
TEST_F(RoutesTest, WrongMethodsAndPathsAreAnsweredByTheRouter) {
  Start();
  // Groups methods by path, because a method counts as wrong only when no row with that path has
  // it. volume/7 has GET and DELETE, so HEAD, POST and PUT are the three tried.
  std::map<std::string, std::set<std::string>> methods;
  for (const Row& row : kRoutes) methods[PathOf(row)].insert(row.method);
  for (const auto& [path, registered] : methods) {
    SCOPED_TRACE(path);
    // The skip also leaves out "/debug/pprof/heap", where an added slash would still match the
    // prefix row instead of giving 404.
    if (registered.count("")) continue;  // every method matches
    for (const char* m : {"HEAD", "GET", "POST", "DELETE", "PUT"}) {
      if (registered.count(m)) continue;
      auto r = Call(m, path);
      EXPECT_EQ(r.status, 405) << m;
      EXPECT_EQ(r.body, "") << m;
    }
    // begin() is the alphabetically first method, DELETE for volume/7, and the set holds at least
    // one. For "volume" the added slash gives as many segments as volume/{id}, yet the router
    // refuses an empty id, so the answer is still 404.
    auto slash = Call(*registered.begin(), path + "/");
    EXPECT_EQ(slash.status, 404);
    EXPECT_EQ(slash.body, "404 page not found");
  }
  // Four ways to miss: an unknown word, one segment too many, the prefix without its final slash,
  // and a path that splits into a single empty segment.
  for (const char* path : {"/api/v1beta/nothing", "/api/v1beta/volume/7/path/deeper", "/debug/pprof", "/"}) {
    auto r = Call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found") << path;
  }
}

// With the credential its authenticator wants, every account route passes
// the gate and reaches its handler: a built one answers from the account's
// (empty) pod, the others 501.
TEST_F(RoutesTest, AnAccountTokenOpensEveryJWTRoute) {
  AddAccount("acme", "acme-key", "acme-secret-0016");
  Start();
  TokenClaims c{"acme", "acme-key", "JORV Control Agent", 0, 0, 0};
  // Replaces the zeros given above: the token is issued and valid from now, in Unix seconds, and
  // expires 86400 seconds later, which is one day.
  c.iat = c.nbf = jorv::util::Time::Now().Unix();
  c.exp = c.iat + 86400;
  // Signs with the token key from the fixture's env_, so that the primary accepts the signature.
  auto token = SignToken(c, *env_->tokenKey());
  // Stops the test on failure, because the loop dereferences token.
  ASSERT_TRUE(token.ok());
  for (const Row& row : kRoutes) {
    if (row.kind != Kind::JWT) continue;
    // GET here, not PATCH as in the test without credentials, because kBuilt lists the any-method
    // rows as "GET logs/wss" and "GET logs/home".
    std::string method = *row.method ? row.method : "GET";
    auto r = Call(method, PathOf(row), {{"Authorization", "Bearer " + *token}});
    // The key is the method, a space and the path without the API prefix, as in "DELETE pool/7". A
    // hit is compared by status and error text and skips the 501 check. When a real handler
    // replaces a Later one, its row needs an entry in kBuilt, or the 501 check applies to it.
    if (auto built = kBuilt.find(method + " " + row.path); built != kBuilt.end()) {
      EXPECT_EQ(r.status, built->second.first) << method << " " << row.path;
      EXPECT_EQ(ErrorText(r.body), built->second.second) << method << " " << row.path;
      continue;
    }
    EXPECT_EQ(r.status, 501) << method << " " << row.path;
    // Compares the whole body byte for byte, so a different JSON indent or a newline added at the
    // end counts as a failure.
    EXPECT_EQ(r.body, "{\n  \"error\": \"not implemented yet\"\n}") << row.path;
  }
}

}  // namespace
}  // namespace jorv::controlagent::api
