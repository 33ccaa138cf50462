/*
 * Checks how logs::FederalTracer combines two tracers: the process-wide logs::PTracer, registered
 * first, and a TraceMgr that belongs to the fixture. The tests switch flags and the running state
 * through fed_ or directly on a member, then compare the combined answer with what the members
 * hold. Registration order matters, because it decides which tracer is offered a name first and
 * whose flags lead the joined answer. Two tests also log to a file in a temporary directory and
 * read it back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/pctx/trace.h"
#include "common/logs/logs.h"
#include "common/logs/logtest.h"
#include "common/logs/tracer.h"

namespace jorv::api::pctx {
namespace {

using ::testing::HasSubstr;

// The logging classes first, the protocol client's flags second, as the
// agents register them.
class Federation : public ::testing::Test {
 protected:
  void SetUp() override {
    fed_.Register(logs::PTracer, mgr_);
    Reset();
  }
  void TearDown() override { Reset(); }
  // PTracer outlives each test, so flags or a running state left on would leak into the next one.
  // That is why this runs both before and after a test.
  void Reset() {
    logs::PTracer.TraceEnable("*", false);
    logs::PTracer.TraceBegin(false);
    mgr_.TraceEnable("*", false);
  }

  TraceMgr mgr_;
  logs::FederalTracer fed_;
};

TEST_F(Federation, NamesPassOnToTheNextTracer) {
  logs::TraceEnableResult r = fed_.TraceEnable("fsread,session", true);
  EXPECT_EQ(r.enabled, "fsread,session");
  EXPECT_EQ(r.invalid, "N/A");
  EXPECT_EQ(logs::PTracer.TraceQuery(), "fsread");
  EXPECT_EQ(mgr_.TraceQuery(), "session");

  // Every name placed by the first tracer: the walk stops there.
  r = fed_.TraceEnable("api", true);
  // "session" is still on in mgr_ but is missing here: the answer covers only the tracers the walk
  // reached.
  EXPECT_EQ(r.enabled, "fsread,api");
  EXPECT_EQ(r.invalid, "N/A");

  r = fed_.TraceEnable("fsread,nosuch", false);
  // "nosuch" is unknown to PTracer, so the walk goes on to mgr_, and the answer lists the flags of
  // both again.
  EXPECT_EQ(r.enabled, "api,session");
  EXPECT_EQ(r.invalid, "nosuch");
}

TEST_F(Federation, StarAddressesEveryFacility) {
  logs::testing::TempDir dir;
  std::string file = logs::testing::SetupFileLogger(dir.path());
  logs::TraceEnableResult r = fed_.TraceEnable("*", true);
  EXPECT_EQ(r.invalid, "N/A");
  EXPECT_THAT(r.enabled, ::testing::StartsWith("fsread,fswrite,"));
  EXPECT_THAT(r.enabled, ::testing::EndsWith(",fshandledetail,session,pooling,wire,raw,delete,"
                                             "filespace,credentials,os,admin,test,log,archive,"
                                             "transaction"));
  EXPECT_FALSE(mgr_.FlagEnabled(TrEntry));  // "*" leaves entry and exit alone
  // A lone "*" logs no warning; the warning expected further down comes from the extra name in
  // "*,session".
  EXPECT_EQ(logs::testing::ReadFile(file), "");

  r = fed_.TraceEnable("*,session", false);
  EXPECT_EQ(r.enabled, "N/A");
  EXPECT_EQ(r.invalid, "N/A");
  std::string log = logs::testing::ReadFile(file);
  // Once from the federal tracer, once from the logging table.
  size_t first = log.find("Trace flags are ignored as * is specified");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("Trace flags are ignored as * is specified", first + 1), std::string::npos);
}

TEST_F(Federation, QueryJoinsAnswers) {
  EXPECT_EQ(fed_.TraceQuery(), "N/A");
  mgr_.TraceEnable("wire", true);
  EXPECT_EQ(fed_.TraceQuery(), "wire");
  logs::PTracer.TraceEnable("fsread,lock", true);
  // Flags of one tracer are joined by "," but the answers of two tracers by ", ".
  EXPECT_EQ(fed_.TraceQuery(), "fsread,lock, wire");
}

TEST_F(Federation, RunningIsItsOwnStatus) {
  EXPECT_FALSE(fed_.IsRunning());
  fed_.TraceBegin(true);
  EXPECT_TRUE(fed_.IsRunning());
  EXPECT_TRUE(logs::PTracer.IsRunning());
  EXPECT_TRUE(mgr_.IsRunning());
  // Stopping the members directly must not change what fed_ reports; only its own TraceBegin does.
  mgr_.TraceBegin(false);
  logs::PTracer.TraceBegin(false);
  EXPECT_TRUE(fed_.IsRunning());
  fed_.TraceBegin(false);
  EXPECT_FALSE(fed_.IsRunning());
}

TEST_F(Federation, TracesEachHandOver) {
  logs::testing::TempDir dir;
  std::string file = logs::testing::SetupFileLogger(dir.path());
  // The hand-over lines belong to class "fsutil", so that flag must be on and tracing started
  // before the call under test.
  logs::PTracer.TraceEnable("fsutil", true);
  fed_.TraceBegin(true);
  fed_.TraceEnable("wire", true);
  std::string log = logs::testing::ReadFile(file);
  EXPECT_THAT(log, HasSubstr(R"(FederalTracer->TraceEnable	{"class": "fsutil", "input trace flags": "wire"})"));
  EXPECT_THAT(log, HasSubstr(R"("input trace flags": "wire"})"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);  // once per tracer consulted
}

}  // namespace
}  // namespace jorv::api::pctx
