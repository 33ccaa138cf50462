#include "common/logs/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logs/logtest.h"

namespace jorv::logs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class TraceTable : public ::testing::Test {
 protected:
  void SetUp() override { PTracer.TraceEnable("*", false); }
  void TearDown() override { PTracer.TraceEnable("*", false); }
};

TEST_F(TraceTable, HoldsThe26ClassesAllOff) {
  EXPECT_EQ(TraceFlags.TraceQuery(), "N/A");
  EXPECT_EQ(TraceFlags.Text(TrFsRead), "fsread");
  EXPECT_EQ(TraceFlags.Text(TrEntryExit), "entryexit");
  EXPECT_EQ(TraceFlags.Text(TrFsHandleDetail), "fshandledetail");
  EXPECT_EQ(TraceFlags.Text(99), "");
  auto r = TraceFlags.TraceEnable("*", true);
  EXPECT_EQ(std::count(r.enabled.begin(), r.enabled.end(), ',') + 1, 26);
}

TEST_F(TraceTable, EnableCases) {
  struct Case {
    const char* flags;
    bool enable;
    const char* enabled;
    const char* unmatched;
  };
  // Run in order: each case starts from the state the previous one left.
  const Case cases[] = {
      {"fsread, FSWRITE", true, "fsread,fswrite", "N/A"},
      {"fsread,nosuch", true, "fsread,fswrite", "nosuch"},
      {"fsread,fsread", false, "fswrite", "fsread"},  // a name matches once
      {"", true, "fswrite", ""},                       // empty list, not "N/A"
      {"api,bogus,lock,other", true, "fswrite,api,lock", "bogus,other"},
      {"*", false, "N/A", "N/A"},
  };
  for (const Case& c : cases) {
    TraceEnableResult r = TraceFlags.TraceEnable(c.flags, c.enable);
    EXPECT_EQ(r.enabled, c.enabled) << c.flags;
    EXPECT_EQ(r.invalid, c.unmatched) << c.flags;
    EXPECT_EQ(TraceFlags.TraceQuery(), c.enabled) << c.flags;
  }
}

TEST_F(TraceTable, StarSwitchesEverythingAndWarnsOnlyWithOtherNames) {
  testing::TempDir dir;
  std::string file = testing::SetupFileLogger(dir.path());
  TraceFlags.TraceEnable("fsread", true);
  TraceEnableResult r = TraceFlags.TraceEnable("*", true);
  EXPECT_EQ(r.invalid, "N/A");
  EXPECT_THAT(testing::ReadFile(file), Not(HasSubstr("ignored")));

  r = TraceFlags.TraceEnable("*, fsread", false);
  EXPECT_EQ(r.enabled, "N/A");
  EXPECT_EQ(r.invalid, "N/A");
  EXPECT_THAT(testing::ReadFile(file), HasSubstr("\tWARN\t"));
  EXPECT_THAT(testing::ReadFile(file), HasSubstr("Trace flags are ignored as * is specified"));
}

TEST(JorvTrace, RunningFlag) {
  EXPECT_FALSE(PTracer.IsRunning());
  PTracer.TraceBegin(true);
  EXPECT_TRUE(PTracer.IsRunning());
  EXPECT_TRUE(TraceRunning());
  PTracer.TraceBegin(false);
  EXPECT_FALSE(TraceStatus.load());
}

}  // namespace
}  // namespace jorv::logs
