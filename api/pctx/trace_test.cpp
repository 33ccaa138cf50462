/*
 * Exercises TraceMgr on its own, then the process-wide installation. The first two tests build
 * local managers and so do not affect each other. The last one works on the shared installed
 * manager and debug switch, whose state lasts until the process ends.
 */
#include "api/pctx/trace.h"

#include <gtest/gtest.h>

namespace jorv::api::pctx {
namespace {

TEST(TraceMgr, EnableCases) {
  struct Case {
    const char* flags;
    bool enable;
    const char* enabled;
    const char* invalid;
  };
  const char* allButEntryExit =
      "session,pooling,wire,raw,delete,filespace,credentials,os,admin,test,log,archive,transaction";
  // In order: each case starts from the state the previous one left.
  const Case cases[] = {
      {"*", true, allButEntryExit, "N/A"},
      {"*", false, "N/A", "N/A"},
      {"Session,bogus", true, "session", "bogus"},
      {"entry,WIRE", true, "entry,session,wire", "N/A"},  // earlier flags stay listed
      {"x,y", true, "entry,session,wire", "x,y"},
      {"entry,session", false, "wire", "N/A"},
      {"*", false, "N/A", "N/A"},
      {"wire,*,bogus", true, allButEntryExit, "N/A"},  // nothing after the star is examined
      {"*", false, "N/A", "N/A"},
  };
  // One manager serves the whole table, so adding, removing or reordering a case changes what the
  // following cases must expect.
  TraceMgr m;
  for (const Case& c : cases) {
    logs::TraceEnableResult r = m.TraceEnable(c.flags, c.enable);
    EXPECT_EQ(r.enabled, c.enabled) << c.flags;
    EXPECT_EQ(r.invalid, c.invalid) << c.flags;
    EXPECT_EQ(m.TraceQuery(), c.enabled) << c.flags;
  }
}

TEST(TraceMgr, FlagsAndRunning) {
  TraceMgr m;
  EXPECT_EQ(m.FlagsMax(), 14);
  EXPECT_EQ(m.TraceQuery(), "N/A");
  EXPECT_FALSE(m.FlagEnabled(TrAPITxn));
  m.TraceEnable("transaction", true);
  EXPECT_TRUE(m.FlagEnabled(TrAPITxn));
  // 15 is one past the highest flag and -1 lies below the first; both must read as off.
  EXPECT_FALSE(m.FlagEnabled(15));
  EXPECT_FALSE(m.FlagEnabled(-1));
  EXPECT_FALSE(m.On(TrAPITxn));  // not running
  m.TraceBegin(true);
  EXPECT_TRUE(m.IsRunning());
  EXPECT_TRUE(m.On(TrAPITxn));
  m.TraceBegin(false);
  EXPECT_TRUE(m.FlagEnabled(TrAPITxn));  // flags survive a stop
}

TEST(TraceMgr, Installation) {
  EXPECT_FALSE(FlagOn(TrAPISess));  // nothing is on before installation
  TraceMgr& m = InstallTraceMgr();
  // Holds only if this is the first installation in the process, since later calls leave the debug
  // switch alone.
  EXPECT_TRUE(debugMode());
  EXPECT_EQ(&m, &InstallTraceMgr());
  EXPECT_EQ(&m, InstalledTraceMgr());
  EXPECT_EQ(m.TraceQuery(), "N/A");
  EXPECT_FALSE(m.IsRunning());
  // SetDebug returns the new value, not the previous one, hence false although debug was on.
  EXPECT_FALSE(SetDebug(false));
  EXPECT_FALSE(debugMode());
}

}  // namespace
}  // namespace jorv::api::pctx
