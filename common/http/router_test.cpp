/*
 * Tests routing, form decoding, replies and the access log without a network. Requests are built
 * by hand and passed straight to a handler, and the checks read the in-memory Response or the log
 * file. Routing tests use handlers that write their own tag and the path variables, so the body
 * shows which route ran and what it received. The access log tests share one log file and look at
 * its last line.
 */
#include "common/http/router.h"

#include <gtest/gtest.h>

#include "common/logs/logtest.h"

namespace jorv::http {
namespace {

Request Req(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.proto = "HTTP/1.1";
  return r;
}

// Variables appear in key order, because pathVars is a sorted map; expected bodies such as
// "xy|x=d;y=e;" depend on that.
Handler Tag(std::string tag) {
  return [tag](Request& r, Response& w) {
    std::string vars;
    for (auto& [k, v] : r.pathVars) vars += k + "=" + v + ";";
    w.Write(tag + "|" + vars);
  };
}

// The cases also cover a lower-case method, an escaped slash inside a variable, a "+" that stays a
// plus in a path, an absolute target, and trailing slashes, which do not match the path without
// them.
TEST(Router, MatchesLiteralsBeforeVariablesAndTellsNotFoundFromWrongMethod) {
  // The variable route comes first in the table: the literal still wins.
  auto router = NewRouter({{"DELETE", "/a/volume/:id", Tag("unmount")},
                           {"POST", "/a/volume/flush", Tag("flush")},
                           {"DELETE", "/a/volume/snapshot", Tag("snapdel")},
                           {"GET", "/b/:x/:y", Tag("xy")},
                           {"GET", "/b/c/:y", Tag("cy")},
                           {"GET", "/a/heartbeat", Tag("hb")}});
  // Stops the test here on failure, since the router is dereferenced below.
  ASSERT_TRUE(router.ok()) << router.error().Message();
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
  } cases[] = {
      {"DELETE", "/a/volume/snapshot", 200, "snapdel|"},
      {"delete", "/a/volume/42", 200, "unmount|id=42;"},
      {"DELETE", "/a/volume/4%2F2?x=1", 200, "unmount|id=4/2;"},
      {"DELETE", "/a/volume/a+b", 200, "unmount|id=a+b;"},
      {"POST", "/a/volume/flush?f=1", 200, "flush|"},
      {"GET", "/a/volume/flush", 405, R"({"Error":"Method not allowed"})"},
      {"GET", "/a/volume/7", 405, R"({"Error":"Method not allowed"})"},
      {"GET", "/b/c/d", 200, "cy|y=d;"},
      {"GET", "/b/d/e", 200, "xy|x=d;y=e;"},
      {"GET", "/a/heartbeat", 200, "hb|"},
      {"GET", "https://localhost:1/a/heartbeat?x", 200, "hb|"},
      {"GET", "/a/heartbeat/", 404, R"({"Error":"Resource not found"})"},
      {"DELETE", "/a/volume/", 404, R"({"Error":"Resource not found"})"},
      {"GET", "/a/volume/1/2", 404, R"({"Error":"Resource not found"})"},
      {"GET", "/b/c/d/e", 404, R"({"Error":"Resource not found"})"},
      {"GET", "/debug/pprof/", 404, R"({"Error":"Resource not found"})"},
      {"OPTIONS", "*", 404, R"({"Error":"Resource not found"})"},
  };
  for (auto& c : cases) {
    Request r = Req(c.method, c.target);
    Response w;
    (*router)(r, w);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.Body(), c.body) << c.method << " " << c.target;
    // The Response has no default content type, so the JSON type on these replies must come from
    // WriteError.
    if (c.status != 200) {
      EXPECT_EQ(w.Header().Get("content-type"), "application/json; charset=utf-8");
    }
  }
}

TEST(Router, RefusesMalformedTables) {
  auto noop = [](Request&, Response&) {};
  // The method is upper-cased before comparison and variable names are ignored, so these two
  // routes collide.
  EXPECT_FALSE(NewRouter({{"GET", "/a/:id", noop}, {"get", "/a/:other", noop}}).ok());
  EXPECT_FALSE(NewRouter({{"GET", "a", noop}}).ok());
  EXPECT_FALSE(NewRouter({{"GET", "/a/:", noop}}).ok());
  // The null pointer becomes an empty Handler, which NewRouter refuses when the table is built
  // instead of failing on the first request.
  EXPECT_FALSE(NewRouter({{"GET", "/a", nullptr}}).ok());
  // A different method, or a literal where the other route has a variable, is enough to make
  // routes distinct.
  EXPECT_TRUE(NewRouter({{"GET", "/a/:id", noop}, {"DELETE", "/a/:id", noop}, {"GET", "/a/b", noop}}).ok());
}

TEST(Form, BodyBeforeQueryAndOnlyForForms) {
  // "%zz" is a malformed escape and "1;2" holds a semicolon, so both pairs are dropped and read as
  // missing below.
  Request r = Req("POST", "/x?f=query&q=%41+b&bad=%zz&semi=1;2");
  // Header name, media type case and the charset parameter all differ from the plain form, yet the
  // body must still count as a form.
  r.headers.Add("content-type", "Application/X-WWW-Form-Urlencoded; charset=utf-8");
  r.body = "f=body&b=%2B";
  EXPECT_EQ(r.FormValue("f"), "body");
  // An escaped plus is a real "+"; an unescaped one would have become a blank, as in q below.
  EXPECT_EQ(r.FormValue("b"), "+");
  // The body has no q, so the lookup falls through to the query.
  EXPECT_EQ(r.FormValue("q"), "A b");
  EXPECT_EQ(r.FormValue("bad"), "");
  EXPECT_EQ(r.FormValue("semi"), "");
  EXPECT_EQ(r.FormValue("missing"), "");
  EXPECT_EQ(r.QueryValue("f"), "query");

  // Set also removes the field added above as "content-type"; otherwise Get would still return
  // that first one.
  r.headers.Set("Content-Type", "application/json");
  EXPECT_EQ(r.FormValue("f"), "query");
  r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // The content type is right again, but the body of a DELETE is not read as a form, so the query
  // value is returned.
  r.method = "DELETE";
  EXPECT_EQ(r.FormValue("f"), "query");

  // The keys come out sorted, f before s, and the "&" inside the value is escaped so that it
  // cannot end the pair.
  EXPECT_EQ(EncodeForm({{"s", "a b&c"}, {"f", "1"}}), "f=1&s=a+b%26c");
}

TEST(Response, StatusContentTypeAndErrorBody) {
  Response none("application/json; charset=utf-8");
  EXPECT_EQ(none.Status(), 0);
  // The default type is applied at the first write, so an untouched Response has no header yet.
  EXPECT_FALSE(none.Header().Has("Content-Type"));

  Response text("application/json; charset=utf-8");
  text.Write("raw");
  text.WriteHeader(500);  // too late: the first write fixed 200
  EXPECT_EQ(text.Status(), 200);
  EXPECT_EQ(text.Header().Get("Content-Type"), "application/json; charset=utf-8");

  Response own("application/json; charset=utf-8");
  // A type set by the handler beforehand must survive both the JSON helper and the default.
  own.Header().Set("Content-Type", "text/plain");
  WriteError(own, 400, "bad <id> & \"x\"\n");
  EXPECT_EQ(own.Status(), 400);
  EXPECT_EQ(own.Header().Get("Content-Type"), "text/plain");
  EXPECT_EQ(own.Body(), R"({"Error":"bad \u003cid\u003e \u0026 \"x\"\n"})");
}

class AccessLog : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so its tests append to the same file.
  static void SetUpTestSuite() { logFile_ = logs::testing::SetupFileLogger(dir_.path()); }
  // Returns the newest record, which is the one just written as long as requests run one after
  // another.
  static std::string LastLine() {
    auto lines = logs::testing::Lines(logs::testing::ReadFile(logFile_));
    return lines.empty() ? "" : lines.back();
  }
  static logs::testing::TempDir dir_;
  static std::string logFile_;
};
logs::testing::TempDir AccessLog::dir_;
std::string AccessLog::logFile_;

TEST_F(AccessLog, EightFieldsWarningUnlessNothingOr200) {
  struct Case {
    int status;  // 0: the handler writes nothing
    std::string body;
    const char* level;
  } cases[] = {{0, "", "INFO"}, {200, "{}", "INFO"}, {500, "x", "WARN"}, {201, "", "WARN"}, {404, "", "WARN"}};
  for (auto& c : cases) {
    // The log stage comes first and so runs outermost; placed inside the others it would read env
    // before they had stored status, size and duration.
    Handler h = Chain({LogJorvMiddleware(), TimerMiddleware(), RecorderMiddleware()},
                      [&](Request&, Response& w) {
                        if (c.status) w.WriteHeader(c.status);
                        if (!c.body.empty()) w.Write(c.body);
                      });
    // The escaped blank shows that the logged RequestURI is the target as sent, not a decoded one.
    Request r = Req("GET", "/api/v1beta/x?y=%20");
    r.remoteAddr = "[::1]:4711";
    Response w;
    h(r, w);
    std::string line = LastLine();
    EXPECT_NE(line.find(std::string("\t") + c.level + "\t"), std::string::npos) << line;
    // Cuts off the text before the first brace, leaving the record's fields.
    auto fields = line.substr(line.find('{'));
    std::string expect = "{\"RemoteAddr\": \"::1\", \"StartTime\": \"";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It ends before the start time, which changes from run to run.
    EXPECT_EQ(fields.rfind(expect, 0), 0u) << fields;
    EXPECT_NE(fields.find("\", \"ResponseTime\": \""), std::string::npos) << fields;
    // The doubled brace prints as a single closing one, which pins BytesWritten as the last field.
    EXPECT_NE(fields.find(fmt::format("\", \"Method\": \"GET\", \"RequestURI\": \"/api/v1beta/x?y=%20\", "
                                      "\"Proto\": \"HTTP/1.1\", \"StatusCode\": {}, \"BytesWritten\": {}}}",
                                      c.status, c.body.size())),
              std::string::npos)
        << fields;
  }
}

TEST(AccessLogUtil, RemoteAddrAndAbsentValues) {
  struct Case {
    const char* remote;
    const char* host;
  } cases[] = {{"127.0.0.1:5", "127.0.0.1"}, {"[::1]:5", "::1"}, {"127.0.0.1", ""}, {"", ""}, {"::1", ""}};
  for (auto& c : cases) {
    Request r;
    r.remoteAddr = c.remote;
    EXPECT_EQ(accessLogUtil(r).RemoteAddr(), c.host) << c.remote;
  }
  // No stage has run on this request, so its env is empty and every lookup must take its fallback.
  Request bare;
  accessLogUtil u(bare);
  EXPECT_FALSE(u.StartTime());
  EXPECT_FALSE(u.ResponseTime());
  EXPECT_EQ(u.StatusCode(), 0);
  EXPECT_EQ(u.BytesWritten(), 0);
}

}  // namespace
}  // namespace jorv::http
