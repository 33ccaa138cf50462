/*
 * Checks the text of access-log lines, the escaping of targets and the behaviour of the logging
 * and recovery layers without any server. Requests and responses are plain objects handed straight
 * to the wrapped handlers, and the writers collect lines in vectors for comparison. Tests that
 * compare local times, or share that fixture, run in a fixed zone that is restored afterwards.
 * Handlers that throw are wrapped in the recovery layer inside the logging layer, and standard
 * error is captured where that layer logs to it.
 */
#include "control-agent/api/request_log.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace jorv::controlagent::api {
namespace {

using namespace std::chrono_literals;

// 2026-03-01 16:05:09 UTC.
const auto kStamp = std::chrono::system_clock::time_point(std::chrono::seconds(1772381109));

// The expected lines contain a local time and an offset, so the zone of the machine must not
// matter. The zone is a setting of the whole process, hence the careful restoring.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // An unset variable and an empty one are different settings, so the optional records which it
    // was and TearDown can unset it again.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // In this notation the sign counts westward, so CET-1 is one hour east of UTC and prints as
    // +0100. No summer time is given, so the offset holds all year.
    setenv("TZ", "CET-1", 1);
    // Needed because localtime_r is not required to look at the variable again by itself.
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

// Sets just the four fields that a log line is built from; everything else keeps its default.
http::Request MakeRequest(std::string remote, std::string method, std::string target) {
  http::Request r;
  r.remoteAddr = std::move(remote);
  r.method = std::move(method);
  r.target = std::move(target);
  r.proto = "HTTP/1.1";
  return r;
}

using CommonLogLine = LocalZone;

// The stamp of 16:05:09 UTC must appear as 17:05:09 +0100. The cases cover an IPv6 address losing
// its brackets, an address without a port used whole, escapes in the target, and a user name taken
// from an absolute target, whose own text stays unchanged in the request part.
TEST_F(CommonLogLine, GoldenLines) {
  struct Case {
    std::string remote, method, target;
    int status;
    int64_t size;
    std::string line;
  } cases[] = {
      {"[::1]:51234", "GET", "/api/v1beta/pool", 200, 17,
       "::1 - - [01/Mar/2026:17:05:09 +0100] \"GET /api/v1beta/pool HTTP/1.1\" 200 17"},
      {"10.1.2.3:40000", "POST", "/api/v1beta/auth", 0, 0,
       "10.1.2.3 - - [01/Mar/2026:17:05:09 +0100] \"POST /api/v1beta/auth HTTP/1.1\" 0 0"},
      {"pipe", "GET", "/a", 404, 0, "pipe - - [01/Mar/2026:17:05:09 +0100] \"GET /a HTTP/1.1\" 404 0"},
      {"1.2.3.4:5", "GET", std::string("/q\"\t\x01\xff\\x"), 200, 1,
       "1.2.3.4 - - [01/Mar/2026:17:05:09 +0100] \"GET /q\\\"\\t\\x01\\xff\\\\x HTTP/1.1\" 200 1"},
      {"1.2.3.4:5", "GET", "/caf\xc3\xa9/\xc2\x85/\x7f", 200, 0,
       "1.2.3.4 - - [01/Mar/2026:17:05:09 +0100] \"GET /caf\xc3\xa9/\\u0085/\\u007f HTTP/1.1\" 200 0"},
      {"1.2.3.4:5", "GET", "http://ann:pw@host/x", 200, 0,
       "1.2.3.4 - ann [01/Mar/2026:17:05:09 +0100] \"GET http://ann:pw@host/x HTTP/1.1\" 200 0"},
  };
  for (const Case& c : cases) {
    http::Request r = MakeRequest(c.remote, c.method, c.target);
    EXPECT_EQ(buildCommonLogLine(r, kStamp, c.status, c.size, r.target), c.line);
  }
}

// Goes through one example or more of each class: printable text, named and numbered controls,
// quote and backslash, spaces and format characters beyond ASCII, and byte sequences that are not
// valid UTF-8.
TEST(AppendQuoted, EscapesByCharacterClass) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {std::string("\x00\x1f", 2), "\\x00\\x1f"},
      {"\"\\", "\\\"\\\\"},
      {"\xe2\x82\xac \xce\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\xe2\x82\xac \xce\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
      {"\xc2\xa0", "\\u00a0"},          // no-break space: a space, not the ASCII one
      {"\xe2\x80\x8b", "\\u200b"},      // zero width space: a format character
      {"\xef\xbb\xbf", "\\ufeff"},
      {"\xf4\x8f\xbf\xbf", "\\U0010ffff"},
      {"\xc3", "\\xc3"},                // cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate is no UTF-8
      {"\xc0\xaf", "\\xc0\\xaf"},       // overlong
  };
  for (const Case& c : cases) {
    // The buffer starts with a character of its own, which shows that the function appends and
    // does not overwrite.
    std::string buf = "<";
    appendQuoted(buf, c.in);
    EXPECT_EQ(buf, "<" + c.out) << c.out;
  }
}

using LoggingLayer = LocalZone;

// The four handlers write a body, only a status, nothing at all, and throw. With nothing written
// the completion line says 200, and the exception arrives as 500 because the recovery layer sits
// inside the logging layer.
TEST_F(LoggingLayer, WritesAnArrivalAndACompletionLinePerRequest) {
  struct Case {
    http::Handler handler;
    std::string completion;
  } cases[] = {
      {[](http::Request&, http::Response& w) { w.Write("seventeen bytes!!"); }, "200 17\n"},
      {[](http::Request&, http::Response& w) { w.WriteHeader(404); }, "404 0\n"},
      {[](http::Request&, http::Response&) {}, "200 0\n"},
      {RecoveryHandler({PrintRecoveryStack(false)})([](http::Request&, http::Response&) { throw 7; }),
       "500 0\n"},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    auto h = LoggingHandler([&](std::string_view l) { lines.emplace_back(l); }, c.handler);
    http::Request r = MakeRequest("[::1]:51234", "GET", "/x");
    http::Response w;
    h(r, w);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("::1 - - [")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("] \"GET /x HTTP/1.1\" 0 0\n")) << lines[0];
    // With the endings cut off, both lines must be equal, including the time, since both show the
    // arrival. The arrival line's ending "0 0" plus its line end is the 4 characters removed.
    EXPECT_EQ(lines[1].substr(0, lines[1].size() - c.completion.size()),
              lines[0].substr(0, lines[0].size() - 4));
    EXPECT_TRUE(lines[1].ends_with(c.completion)) << lines[1];
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  // The thrown 7 is no std::exception, so the fixed text stands in for its message. The recovery
  // layer has no logger here and writes to standard error.
  EXPECT_NE(err.find(" unknown exception\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("stack"), std::string::npos) << err;
}

// The arrival line waits for the account an authenticator names; a request
// no account takes has both its lines written at its end, unmarked.
TEST(AccountLoggingLayer, MarksBothLinesWithTheAccountTheRequestIsServedFor) {
  struct Case {
    std::string name;
    http::Handler handler;
    std::vector<std::string> events;
  } cases[] = {
      {"authenticated",
       [](http::Request& r, http::Response& w) {
         // Written before the account is named, to show that the arrival line still says 0 0. The
         // two writes have 6 and 5 bytes, which makes the 11 of the completion line.
         w.Write("before");
         SetLogAccount(r, "acme");
         w.Write("after");
       },
       {"acme: 0 0", "acme: 200 11"}},
      {"refused", [](http::Request&, http::Response& w) { w.WriteHeader(401); }, {"-: 0 0", "-: 401 0"}},
      {"thrown",
       RecoveryHandler({PrintRecoveryStack(false)})([](http::Request& r, http::Response&) {
         // The account is set before the exception, so it must still mark the completion line
         // after the recovery layer has answered.
         SetLogAccount(r, "beta");
         throw 7;
       }),
       {"beta: 0 0", "beta: 500 0"}},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    std::vector<std::string> events;
    bool arrivedBeforeEnd = false;
    auto h = AccountLoggingHandler(
        [&](std::string_view l, const std::string& account) {
          std::string line(l);
          // Keeps the status and size only. The first quote followed by a space is the one that
          // closes the request part, as the opening one is followed by the method.
          std::string tail = line.substr(line.find("\" ") + 2);
          tail.pop_back();  // the line end
          events.push_back((account.empty() ? "-" : account) + ": " + tail);
        },
        [&](http::Request& r, http::Response& w) {
          c.handler(r, w);
          // Looked at while still inside the layer. An event is there already only if naming the
          // account released the arrival line; the refused request has none until the layer ends.
          arrivedBeforeEnd = !events.empty();
        });
    http::Request r = MakeRequest("127.0.0.1:4000", "GET", "/x");
    http::Response w;
    h(r, w);
    EXPECT_EQ(events, c.events) << c.name;
    EXPECT_EQ(arrivedBeforeEnd, c.name != "refused") << c.name;
    EXPECT_EQ(r.env.count("access-log"), 0u) << c.name << ": nothing of the layer outlives the request";
    SetLogAccount(r, "late");  // after the layer: nothing
    EXPECT_EQ(events.size(), 2u);
  }
  ::testing::internal::GetCapturedStderr();
}

// Keeps the entries in the order they are logged, one element per Println call, so their number
// and sequence can be checked.
class Collect : public RecoveryHandlerLogger {
 public:
  void Println(std::string_view text) override { entries.emplace_back(text); }
  std::vector<std::string> entries;
};

// A handler that fails after answering in part leaves its 202 and its body as they were, since the
// later 500 does not replace a status already written. The logger receives two separate entries,
// the exception's text first and the stack second.
TEST(Recovery, KeepsAStatusAlreadyWrittenAndLogsValueAndStack) {
  auto logger = std::make_shared<Collect>();
  // The options name a logger, so nothing goes to standard error and no capture is needed here.
  auto h = RecoveryHandler({RecoveryLogger(logger), PrintRecoveryStack(true)})(
      [](http::Request&, http::Response& w) {
        w.WriteHeader(202);
        w.Write("part");
        throw std::logic_error("midway");
      });
  http::Request r;
  http::Response w;
  h(r, w);
  EXPECT_EQ(w.Status(), 202);
  EXPECT_EQ(w.Body(), "part");
  ASSERT_EQ(logger->entries.size(), 2u);
  EXPECT_EQ(logger->entries[0], "midway");
  EXPECT_TRUE(logger->entries[1].starts_with("request thread stack:")) << logger->entries[1];
}

}  // namespace
}  // namespace jorv::controlagent::api
