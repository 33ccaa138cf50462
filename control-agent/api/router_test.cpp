/*
 * Tests the router by itself, calling ServeHTTP directly on hand-made requests with no server or
 * authenticator. Answer builds handlers that write their own label and the path variables, so a
 * response body shows both which route ran and what it captured. One test sends a list of requests
 * through a single table; the other checks which registrations are refused.
 */
#include "control-agent/api/router.h"

#include <gtest/gtest.h>

namespace jorv::controlagent::api {
namespace {

http::Handler Answer(std::string text) {
  // Copies text into the closure, since the parameter is gone by the time the handler runs. With
  // id set to 12, the label "get-volume" yields "get-volume id=12".
  return [text](http::Request& r, http::Response& w) {
    std::string vars;
    for (auto& [k, v] : r.pathVars) vars += " " + k + "=" + v;
    w.Write(text + vars);
  };
}

TEST(Router, MatchesInTableOrderWithExactMethodsAnyMethodAndPrefixRows) {
  Router router;
  ASSERT_FALSE(router.Handle("GET", "/api/v1beta/volume/{id}", Answer("get-volume")));
  ASSERT_FALSE(router.Handle("GET", "/api/v1beta/volume/{id}/path", Answer("list")));
  ASSERT_FALSE(router.Handle("DELETE", "/api/v1beta/volume/{id}/path", Answer("delete")));
  // Table order, not specificity: the variable row above takes "volume/x".
  ASSERT_FALSE(router.Handle("GET", "/api/v1beta/volume/x", Answer("never")));
  ASSERT_FALSE(router.Handle("", "/api/v1beta/logs/home", Answer("home")));
  ASSERT_FALSE(router.Handle("DELETE", "/api/v1beta/internal/registration/key/{key}", Answer("revoke")));
  ASSERT_FALSE(router.Handle("", "/debug/pprof/cmdline", Answer("cmdline")));
  // Has to follow the exact cmdline row: registered earlier, it would take "/debug/pprof/cmdline"
  // too and the body would be "index".
  ASSERT_FALSE(router.HandlePrefix("", "/debug/pprof/", Answer("index")));
  ASSERT_FALSE(router.Handle("POST", "/api/v1beta/internal/enccert", Answer("enccert-post")));
  ASSERT_FALSE(router.Handle("DELETE", "/api/v1beta/internal/enccert", Answer("enccert-delete")));

  // The volume rows with 404 fail on their segments: "volume/" has an empty id, "volume" has one
  // segment too few, and "volume/12/" has an empty last segment where the longer rows want "path".
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/v1beta/volume/12", 200, "get-volume id=12"},
      {"GET", "/api/v1beta/volume/x", 200, "get-volume id=x"},
      {"GET", "/api/v1beta/volume/12/path?p=a", 200, "list id=12"},
      {"DELETE", "/api/v1beta/volume/12/path", 200, "delete id=12"},
      {"PUT", "/api/v1beta/volume/12/path", 405, ""},
      {"HEAD", "/api/v1beta/volume/12", 405, ""},
      {"get", "/api/v1beta/volume/12", 405, ""},
      {"GET", "/api/v1beta/volume/12/", 404, "404 page not found"},
      {"GET", "/api/v1beta/volume/", 404, "404 page not found"},
      {"GET", "/api/v1beta/volume", 404, "404 page not found"},
      {"OPTIONS", "/api/v1beta/logs/home", 200, "home"},
      {"DELETE", "/api/v1beta/internal/registration/key/a%20b", 200, "revoke key=a b"},
      {"GET", "/debug/pprof/cmdline", 200, "cmdline"},
      {"GET", "/debug/pprof/heap", 200, "index"},
      {"POST", "/debug/pprof/", 200, "index"},
      {"GET", "/debug/pprof", 404, "404 page not found"},
      {"DELETE", "/api/v1beta/internal/enccert", 200, "enccert-delete"},
      {"GET", "/api/v1beta/internal/enccert", 405, ""},
      {"GET", "*", 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.method = c.method;
    r.target = c.target;
    http::Response w;
    router.ServeHTTP(r, w);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.Body(), c.body) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 405) {
      // A missing Content-Type shows that the 405 reply went out without the headers set for a
      // 404.
      EXPECT_FALSE(w.Header().Has("Content-Type")) << c.method << " " << c.target;
    }
  }
}

TEST(Router, RefusesBadRows) {
  Router router;
  auto h = Answer("x");
  EXPECT_TRUE(router.Handle("GET", "pool", h));
  EXPECT_TRUE(router.Handle("GET", "/pool/{}", h));
  EXPECT_TRUE(router.Handle("GET", "/pool", nullptr));
  EXPECT_TRUE(router.HandlePrefix("", "debug", h));
  // Accepts the path that was refused above, which shows that the null handler was the reason.
  EXPECT_FALSE(router.Handle("GET", "/pool", h));
}

}  // namespace
}  // namespace jorv::controlagent::api
