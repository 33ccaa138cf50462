/*
 * Checks the special tracer's flags, its marking of commands and its quiescing against expected
 * results written into each test. State goes in through TraceBegin and TraceEnable and is read
 * back through TraceQuery, the text from LogCMD or the running state. The first two tests run
 * tables, while the quiescing tests register the tracer beside a second one in a federal tracer,
 * so that a stop has to reach both. Apart from the last test, which reads the process's instance,
 * they make their own tracers and share no state.
 */
#include "control-agent/kuvo/tracer.h"

#include <gtest/gtest.h>

#include "common/logs/tracer.h"

namespace jorv::controlagent::kuvo {
namespace {

TEST(SpecialTracer, TraceEnableAndQuery) {
  // The rows run in order on one tracer, so each starts from the flags the row before left:
  // "ACTLOG" off leaves "reconcile" only because "*" had set both. Moving or inserting a row
  // changes what later rows must expect.
  const struct {
    const char* flags;
    bool enable;
    const char* enabled;
    const char* invalid;
  } steps[] = {
      {"Actlog,foo,bar", true, "actlog", "foo,bar"},
      {"*", true, "actlog,reconcile", "N/A"},
      {"ACTLOG", false, "reconcile", "N/A"},
      {"reconcile", false, "N/A", "N/A"},
      {"", true, "N/A", "N/A"},
      // An empty name adds nothing to an empty list, and keeps its place after a name.
      {",x,,reconcile", true, "reconcile", "x,"},
      {"actlog,reconcile", true, "actlog,reconcile", "N/A"},
  };
  Tracer t;
  EXPECT_EQ(t.TraceQuery(), "N/A");
  for (const auto& s : steps) {
    SCOPED_TRACE(s.flags);
    auto r = t.TraceEnable(s.flags, s.enable);
    EXPECT_EQ(r.enabled, s.enabled);
    EXPECT_EQ(r.invalid, s.invalid);
    EXPECT_EQ(t.TraceQuery(), s.enabled);
  }
}

TEST(SpecialTracer, LogCmdKeepsCommandsOutOfTheActivityLog) {
  const std::string marked = std::string("SELECT 1 FROM STATUS") + std::string(kNoLogCmdMarker);
  EXPECT_EQ(kNoLogCmdMarker, " $$QUV_NOLOGCMD$$");
  const struct {
    // With `shown` true the command must come back unchanged, with false it must end in the
    // marker. The password rows keep both flags on, so only the command's text can cause the
    // marker there.
    bool running, actlog;
    const char* command;
    bool shown;
  } cases[] = {
      {false, false, "SELECT 1 FROM STATUS", false},
      {false, true, "SELECT 1 FROM STATUS", false},
      {true, false, "SELECT 1 FROM STATUS", false},
      {true, true, "SELECT 1 FROM STATUS", true},
      // A password stays out whatever is traced.
      {true, true, "UPDATE NODE N1 pw", false},
      {true, true, "update admin A pw", false},
      {true, true, "REGISTER NODE N1 pw domain=D", false},
      {true, true, "REGISTER ADMIN A pw", false},
      {true, true, "UPDATE NODEGROUP G descr", true},
  };
  for (const auto& c : cases) {
    Tracer t;
    t.TraceBegin(c.running);
    t.TraceEnable("actlog", c.actlog);
    const std::string sent = t.LogCMD(c.command);
    EXPECT_EQ(sent, c.shown ? std::string(c.command) : std::string(c.command) + std::string(kNoLogCmdMarker))
        << c.command << " running=" << c.running << " actlog=" << c.actlog;
  }
}

// The tracers of a federal tracer, this one among them.
struct Federal {
  Federal() { federal.Register(other, special); }
  Tracer other;  // stands for the agent's own tracers
  Tracer special;
  // Declared last and so destroyed first: the tracers registered with it outlive it.
  logs::FederalTracer federal;
};

TEST(SpecialTracer, QuiesceRestoresTheRunningStateItFound) {
  // Starting with tracing stopped matters too: an end that simply switched tracing on would pass
  // for true and fail for false.
  for (bool runningBefore : {false, true}) {
    SCOPED_TRACE(runningBefore);
    Federal f;
    f.federal.TraceBegin(runningBefore);
    f.special.QuiesceTracer(f.federal, true);
    EXPECT_FALSE(f.federal.IsRunning());
    EXPECT_FALSE(f.other.IsRunning());
    EXPECT_FALSE(f.special.IsRunning());
    // Nested: the inner end leaves tracing stopped, the outer one restores.
    f.special.QuiesceTracer(f.federal, true);
    f.special.QuiesceTracer(f.federal, false);
    EXPECT_FALSE(f.federal.IsRunning());
    // Outstanding stops went 1, 2, 1, and this end brings them to 0. The inner stop found tracing
    // already off, so restoring its state instead of the first one's would fail when runningBefore
    // is true.
    f.special.QuiesceTracer(f.federal, false);
    EXPECT_EQ(f.federal.IsRunning(), runningBefore);
    EXPECT_EQ(f.other.IsRunning(), runningBefore);
    EXPECT_EQ(f.special.IsRunning(), runningBefore);
    // An end without a stop changes nothing.
    f.special.QuiesceTracer(f.federal, false);
    EXPECT_EQ(f.federal.IsRunning(), runningBefore);
  }
}

TEST(SpecialTracer, QuiesceWithReconcileOnLeavesTracingRunning) {
  Federal f;
  f.federal.TraceBegin(true);
  f.special.TraceEnable("reconcile", true);
  f.special.QuiesceTracer(f.federal, true);
  EXPECT_TRUE(f.federal.IsRunning());
  EXPECT_TRUE(f.other.IsRunning());
  f.special.QuiesceTracer(f.federal, false);
  EXPECT_TRUE(f.federal.IsRunning());
  // Reconcile on but tracing stopped: quiescing acts as usual.
  f.federal.TraceBegin(false);
  // The stop finds tracing off and the end puts that back; "reconcile" being on must not start it.
  f.special.QuiesceTracer(f.federal, true);
  f.special.QuiesceTracer(f.federal, false);
  EXPECT_FALSE(f.federal.IsRunning());
}

TEST(SpecialTracer, ProcessInstanceStartsWithEverythingOff) {
  // Holds only while no other test in the same process changes this shared instance.
  EXPECT_FALSE(specialTracer().IsRunning());
  EXPECT_EQ(specialTracer().TraceQuery(), "N/A");
  EXPECT_EQ(&specialTracer(), &specialTracer());
}

}  // namespace
}  // namespace jorv::controlagent::kuvo
