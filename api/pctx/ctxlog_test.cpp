/*
 * Checks the client's log lines by writing them to a temporary file and reading that file back.
 * The fixture installs the trace manager, starts tracing with the flags off and debug mode on, and
 * each test then turns on the flags it needs. Trace and debug settings are shared by the whole
 * process, so tests have to put back what they change. Line counts are totals for the file, not
 * for the last call.
 */
#include "api/pctx/ctxlog.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logs/logtest.h"

namespace jorv::api::pctx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using logs::testing::Lines;

// A context carrying the identifier under the key that RequestID reads.
Context WithID(const std::string& id) {
  return Context::WithValue(Context::Background(), StrivelRequestID.Key(), id);
}

class ContextLog : public ::testing::Test {
 protected:
  // Leaves flags as the only gate still closed: tracing runs and debug mode is on, so a test that
  // enables one area gets its info and debug lines.
  void SetUp() override {
    file_ = logs::testing::SetupFileLogger(dir_.path());
    mgr_ = &InstallTraceMgr();
    mgr_->TraceEnable("*", false);
    mgr_->TraceBegin(true);
    SetDebug(true);
  }
  // The manager outlives the fixture, so tracing is stopped and the flags cleared for the tests
  // that follow. Debug mode is not reset here.
  void TearDown() override {
    mgr_->TraceEnable("*", false);
    mgr_->TraceBegin(false);
  }
  // Reads the whole file each time, so lines from earlier calls in the same test are included.
  std::vector<std::string> Read() { return Lines(logs::testing::ReadFile(file_)); }

  logs::testing::TempDir dir_;
  std::string file_;
  TraceMgr* mgr_ = nullptr;
};

// The number 42 sits under the right key but is not text, so it reads as no identifier at all.
TEST(RequestID, ReadsTextValuesOnly) {
  EXPECT_EQ(RequestID(Context::Background()), "");
  EXPECT_EQ(RequestID(WithID("req-7")), "req-7");
  EXPECT_EQ(RequestID(Context::WithValue(Context::Background(), "StrivelRequestID", 42)), "");
  EXPECT_EQ(StrivelRequestID.Key(), "StrivelRequestID");
}

TEST(WhereAmI, FileFunctionLine) {
  // The call must stay on the line right after this one, or the expected number is off.
  int line = __LINE__ + 1;
  std::string here = WhereAmI();
  EXPECT_EQ(here, "ctxlog_test.cpp TestBody:" + std::to_string(line));
  // Inside a lambda the function name is the lambda's own, not that of the enclosing test.
  auto lambda = [] { return WhereAmI(); };
  EXPECT_THAT(lambda(), ::testing::StartsWith("ctxlog_test.cpp <lambda()>:"));
}

// Three calls, one line: the first comes before the flag is on, the last after tracing has
// stopped.
TEST_F(ContextLog, InfoIsGatedByItsFlag) {
  InfoWithContext(Context::Background(), TrAPITxn, "transaction", "off");
  mgr_->TraceEnable("transaction", true);
  int line = __LINE__ + 1;
  InfoWithContext(Context::Background(), TrAPITxn, "transaction", "on", {logs::Int("n", 2)});
  mgr_->TraceBegin(false);
  InfoWithContext(Context::Background(), TrAPITxn, "transaction", "stopped");
  std::vector<std::string> lines = Read();
  ASSERT_EQ(lines.size(), 1u);
  // Through the default logger: no caller or function of its own; the
  // location sits in the message; "class" only without a request id.
  std::string want = R"(^\S+\tINFO\t\[\d+\] ctxlog_test\.cpp TestBody:)" + std::to_string(line) +
                     R"( on\t\{"class": "transaction", "n": 2\}$)";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(want))) << lines[0];
}

// Only "session" is enabled, yet the "pooling" line appears too, because error lines ask for no
// flag.
TEST_F(ContextLog, RequestIDComesFirst) {
  mgr_->TraceEnable("session", true);
  InfoWithContext(WithID("r1"), TrAPISess, "session", "hi", {logs::String("k", "v")});
  ErrorWithContext(WithID("r2"), "pooling", "bad");
  std::vector<std::string> lines = Read();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"({"requestID": "r1", "class": "session", "k": "v"})"));
  EXPECT_THAT(lines[1], HasSubstr("\tERROR\t["));
  EXPECT_THAT(lines[1], HasSubstr(R"( bad	{"requestID": "r2", "class": "pooling"})"));
}

// Tracing is stopped first. e1 and e2 carry no identifier and get the prefix from both functions;
// e3 has one and goes through errorWithContext, which leaves it off.
TEST_F(ContextLog, ErrorsAlwaysAppear) {
  mgr_->TraceBegin(false);
  ErrorWithContext(Context::Background(), "wire", "e1");
  errorWithContext(Context::Background(), "wire", "e2");
  errorWithContext(WithID("r9"), "wire", "e3");
  std::vector<std::string> lines = Read();
  ASSERT_EQ(lines.size(), 3u);
  std::regex prefixed(R"(^\S+\tERROR\t\[\d+\] ctxlog_test\.cpp TestBody:\d+ e[12]\t\{"class": "wire"\}$)");
  EXPECT_TRUE(std::regex_match(lines[0], prefixed)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], prefixed)) << lines[1];
  // With a request id: the message goes out unchanged.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(^\S+\tERROR\te3\t\{"requestID": "r9", "class": "wire"\}$)")))
      << lines[2];
}

// Does without the fixture, since it needs a logger that adds a stack trace from the error level
// up.
TEST(ContextLogStack, StartsAtTheCaller) {
  logs::testing::TempDir dir;
  std::string file = logs::testing::SetupFileLogger(dir.path(), "func", logs::LevelsFrom(logs::Level::Error));
  ErrorWithContext(Context::Background(), "wire", "with stack");
  std::vector<std::string> lines = Lines(logs::testing::ReadFile(file));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "jorv::api::pctx::(anonymous namespace)::ContextLogStack_StartsAtTheCaller_Test::TestBody");
}

// One line out of three: the first call runs with debug mode off, and the last has debug mode on
// but its area "pooling" off.
TEST_F(ContextLog, DebugNeedsDebugMode) {
  mgr_->TraceEnable("wire", true);
  SetDebug(false);
  debugWithContext(Context::Background(), TrAPIWire, "wire", "hidden");
  SetDebug(true);
  debugWithContext(Context::Background(), TrAPIWire, "wire", "shown");
  debugWithContext(Context::Background(), TrAPIPool, "pooling", "flag off");
  std::vector<std::string> lines = Read();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\tDEBUG\t["));
  EXPECT_THAT(lines[0], HasSubstr(" shown\t"));
}

// An operation marks its start and end; the lines name the operation.
void Operation(const Context& ctx) {
  // The default location is taken here, so the line names Operation and not the test that called
  // it.
  entry(ctx, TrAPIFilespace, {logs::String("fs", "/vol")});
  exit(ctx, TrAPIFilespace);
}

// The first run writes nothing, as the area is off. The second writes only the entry line, as exit
// was turned off, and the third writes both. That makes three lines in all, with the exit line at
// index 2.
TEST_F(ContextLog, EntryAndExitNeedTheirFlagAndTheArea) {
  mgr_->TraceEnable("entry,exit", true);
  Operation(Context::Background());  // area off
  EXPECT_TRUE(Read().empty());
  mgr_->TraceEnable("filespace", true);
  mgr_->TraceEnable("exit", false);
  Operation(Context::Background());
  std::vector<std::string> lines = Read();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" ctxlog_test.cpp Operation:"));
  EXPECT_THAT(lines[0], HasSubstr(R"( -> Entry	{"class": "entry", "fs": "/vol"})"));
  mgr_->TraceEnable("exit", true);
  Operation(Context::Background());
  lines = Read();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2], HasSubstr(R"( <- Exit	{"class": "exit"})"));
  EXPECT_THAT(lines[2], Not(HasSubstr("requestID")));
}

// For each mix of flags, tracing and debug mode, the four On functions must agree with the lines
// written, and the callable must run once for each written line and not otherwise.
TEST_F(ContextLog, FieldsAreBuiltOnlyForLinesWritten) {
  // The flags on for each case, and whether each kind of line is written.
  const struct {
    const char* flags;
    bool running, debug;
    bool info, dbg, ent, ex;
  } cases[] = {
      {"", true, true, false, false, false, false},
      {"entry,exit", true, true, false, false, false, false},  // area off
      {"filespace", true, true, true, true, false, false},
      {"filespace", true, false, true, false, false, false},
      {"filespace,entry", true, true, true, true, true, false},
      {"filespace,entry,exit", true, true, true, true, true, true},
      {"filespace,entry,exit", false, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // Clears what the previous row enabled, with entry and exit also named on their own, so that
    // each row starts from nothing.
    mgr_->TraceEnable("*", false);
    mgr_->TraceEnable("entry,exit", false);
    if (*c.flags) mgr_->TraceEnable(c.flags, true);
    mgr_->TraceBegin(c.running);
    SetDebug(c.debug);
    EXPECT_EQ(InfoOn(TrAPIFilespace), c.info);
    EXPECT_EQ(DebugOn(TrAPIFilespace), c.dbg);
    EXPECT_EQ(EntryOn(TrAPIFilespace), c.ent);
    EXPECT_EQ(ExitOn(TrAPIFilespace), c.ex);
    // Counts the calls of make, which shows whether fields were built for a line that was then not
    // written.
    int built = 0;
    auto make = [&] {
      ++built;
      return logs::Fields{logs::Int("built", built)};
    };
    const Context bg = Context::Background();
    // The file keeps growing from row to row, so each row is measured from its length at this
    // point.
    const size_t before = Read().size();
    InfoWithContext(bg, TrAPIFilespace, "filespace", "info", make);
    debugWithContext(bg, TrAPIFilespace, "filespace", "debug", make);
    entry(bg, TrAPIFilespace, make);
    exit(bg, TrAPIFilespace, make);
    // The flags add up as 0 or 1: the row "filespace,entry" expects info, debug and entry, so 3.
    const int want = c.info + c.dbg + c.ent + c.ex;
    EXPECT_EQ(built, want);
    std::vector<std::string> lines = Read();
    ASSERT_EQ(lines.size(), before + static_cast<size_t>(want));
    for (size_t i = before; i < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr("\"built\": "));
  }
  // The rows change debug mode and TearDown does not restore it, so it is set back to the value
  // SetUp gives.
  SetDebug(true);
}

}  // namespace
}  // namespace jorv::api::pctx
