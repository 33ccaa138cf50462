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

Context WithID(const std::string& id) {
  return Context::WithValue(Context::Background(), StrivelRequestID.Key(), id);
}

class ContextLog : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = logs::testing::SetupFileLogger(dir_.path());
    mgr_ = &InstallTraceMgr();
    mgr_->TraceEnable("*", false);
    mgr_->TraceBegin(true);
    SetDebug(true);
  }
  void TearDown() override {
    mgr_->TraceEnable("*", false);
    mgr_->TraceBegin(false);
  }
  std::vector<std::string> Read() { return Lines(logs::testing::ReadFile(file_)); }

  logs::testing::TempDir dir_;
  std::string file_;
  TraceMgr* mgr_ = nullptr;
};

TEST(RequestID, ReadsTextValuesOnly) {
  EXPECT_EQ(RequestID(Context::Background()), "");
  EXPECT_EQ(RequestID(WithID("req-7")), "req-7");
  EXPECT_EQ(RequestID(Context::WithValue(Context::Background(), "StrivelRequestID", 42)), "");
  EXPECT_EQ(StrivelRequestID.Key(), "StrivelRequestID");
}

TEST(WhereAmI, FileFunctionLine) {
  int line = __LINE__ + 1;
  std::string here = WhereAmI();
  EXPECT_EQ(here, "ctxlog_test.cpp TestBody:" + std::to_string(line));
  auto lambda = [] { return WhereAmI(); };
  EXPECT_THAT(lambda(), ::testing::StartsWith("ctxlog_test.cpp <lambda()>:"));
}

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

TEST(ContextLogStack, StartsAtTheCaller) {
  logs::testing::TempDir dir;
  std::string file = logs::testing::SetupFileLogger(dir.path(), "func", logs::LevelsFrom(logs::Level::Error));
  ErrorWithContext(Context::Background(), "wire", "with stack");
  std::vector<std::string> lines = Lines(logs::testing::ReadFile(file));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "jorv::api::pctx::(anonymous namespace)::ContextLogStack_StartsAtTheCaller_Test::TestBody");
}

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
  entry(ctx, TrAPIFilespace, {logs::String("fs", "/vol")});
  exit(ctx, TrAPIFilespace);
}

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

}  // namespace
}  // namespace jorv::api::pctx
