// The start-up's small parts: the default page-pool size, the FUSE trace
// switch, the mount table reader, the start guards and the command runner.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/logs/logtest.h"
#include "mount-agent/db/testdb.h"
#include "mount-agent/jorvmnt/fuse_log.h"
#include "mount-agent/jorvmnt/host.h"
#include "mount-agent/jorvmnt/start_guards.h"
#include "mount-agent/jorvmnt/stop.h"

namespace jorv::mountagent::jorvmnt {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kBasePage = 1 << 20;

TEST(DefaultCacheSize, ByHostMemory) {
  struct Case {
    uint64_t total;
    int64_t want;
  };
  auto share = [](double s, uint64_t gb) {
    auto b = static_cast<int64_t>(s * static_cast<double>(gb) * static_cast<double>(kGiB));
    return b - b % static_cast<int64_t>(kBasePage);
  };
  const Case cases[] = {
      {4 * kGiB, kDefaultCacheSize},
      {16 * kGiB, kDefaultCacheSize},
      {16 * kGiB - 12345, kDefaultCacheSize},
      {16 * kGiB + 1, share(0.155, 17)},  // rounded up to 17 GB
      {20 * kGiB, share(0.26, 20)},
      {23 * kGiB, share(0.365, 23)},
      {24 * kGiB, share(0.40, 24)},
      {64 * kGiB, share(0.40, 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    const int64_t got = cacheSizeForMemory(c.total, kBasePage);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got % static_cast<int64_t>(kBasePage), 0);
  }
}

TEST(FuseTrace, EnableTable) {
  struct Case {
    const char* flags;
    bool enable;
    const char* enabled;
    const char* invalid;
    bool after;
  };
  const Case cases[] = {
      {"fusedebug", true, "fusedebug", "N/A", true},
      {" FUSEDEBUG , api", true, "fusedebug", "api", true},
      {"api,fsread", false, "fusedebug", "api,fsread", true},  // not named: unchanged
      {"fusedebug", false, "N/A", "N/A", false},
      {"*", true, "fusedebug", "N/A", true},
      {"api,*", false, "N/A", "N/A", false},
  };
  fuseZapTraceAdapter a;
  fuseZapErrorAdapter e(a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    logs::TraceEnableResult r = e.TraceEnable(c.flags, c.enable);
    EXPECT_EQ(r.enabled, c.enabled);
    EXPECT_EQ(r.invalid, c.invalid);
    EXPECT_EQ(a.IsRunning(), c.after);
    EXPECT_EQ(e.TraceQuery(), c.after ? "fusedebug" : "N/A");
  }
}

TEST(FuseTrace, LinesReachTheLogTrimmedAndDebugOnlyWhileOn) {
  logs::testing::TempDir dir;
  const std::string log = logs::testing::SetupFileLogger(dir.path());
  fuseZapTraceAdapter a;
  fuseZapErrorAdapter e(a);
  EXPECT_EQ(a.Write("  hidden debug line \n"), 17u);
  a.TraceEnable("fusedebug", true);
  EXPECT_EQ(a.Write("\tshown debug line\n"), 16u);
  EXPECT_EQ(e.Write(" broken op \n"), 9u);
  const std::string text = logs::testing::ReadFile(log);
  EXPECT_EQ(text.find("hidden debug line"), std::string::npos) << text;
  EXPECT_NE(text.find("] shown debug line"), std::string::npos) << text;
  EXPECT_NE(text.find("\"error\": \"broken op\""), std::string::npos) << text;
}

TEST(StartGuards, ConfigLockIsExclusive) {
  logs::testing::TempDir dir;
  const std::string cfg = dir.path() + "/.kuvo_jorv.json";
  auto first = ConfigLock::Take(cfg);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // flock locks belong to the open file: a second open is refused too.
  auto second = ConfigLock::Take(cfg);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Message().find("another mount agent runs with the configuration"), std::string::npos);
  { auto released = std::move(*first); }
  EXPECT_TRUE(ConfigLock::Take(cfg).ok());
}

TEST(StartGuards, MountPointChecks) {
  logs::testing::TempDir dir;
  EXPECT_FALSE(checkMountPoint(dir.path()));
  Error missing = checkMountPoint(dir.path() + "/none");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.Message().find("does not exist"), std::string::npos);
  const std::string file = dir.path() + "/f";
  std::ofstream(file) << "x";
  ASSERT_TRUE(checkMountPoint(file));
  if (::geteuid() == 0) {
    const std::string m = dir.path() + "/m";
    std::filesystem::create_directory(m);
    ASSERT_EQ(::mount("jorvtest", m.c_str(), "tmpfs", 0, "size=1m"), 0);
    Error live = checkMountPoint(m);
    ASSERT_TRUE(live);
    EXPECT_NE(live.Message().find("is in use"), std::string::npos);
    EXPECT_FALSE(unmountDir(m, false));
    EXPECT_FALSE(checkMountPoint(m));
  }
}

// A killed agent's connection keeps its lock until MariaDB sees it gone: the
// start waits for it a bounded time, and says so in the log.
TEST(StartGuards, DbNamedLockWaitsABoundedTimeForALockHeldElsewhere) {
  db::testing::Server server;
  ASSERT_TRUE(db::testing::ServerFromEnv(server));
  logs::testing::TempDir dir;
  const std::string log = logs::testing::SetupFileLogger(dir.path());
  const std::string name = "jorvtest.lockwait." + std::to_string(::getpid());
  auto other = db::testing::Connect(server, "");
  ASSERT_TRUE(other.ok()) << other.error().Message();
  // The first value of the answer, "" on an error.
  auto otherQuery = [&](const std::string& q) -> std::string {
    if (mysql_query(*other, q.c_str()) != 0) return "";
    MYSQL_RES* res = mysql_store_result(*other);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    std::string v = row && row[0] ? row[0] : "";
    if (res) mysql_free_result(res);
    return v;
  };
  struct Case {
    const char* what;
    std::chrono::milliseconds releasedAfter;  // 0: held throughout
    bool taken;
  };
  const Case cases[] = {{"let go during the wait", 1500ms, true}, {"held beyond the wait", 0ms, false}};
  const ::jorv::db::MysqlDSNConfig cfg = db::testing::Settings(server, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case's lock goes with its connection, once MariaDB has
    // seen it close.
    ASSERT_EQ(otherQuery("SELECT GET_LOCK('" + name + "', 10)"), "1") << mysql_error(*other);
    const size_t logBefore = logs::testing::ReadFile(log).size();
    // The clock starts before the release's own sleep does, so the wait
    // it measures can never look shorter than the time the lock was held.
    const auto start = std::chrono::steady_clock::now();
    std::jthread release;
    if (c.releasedAfter.count() > 0)
      release = std::jthread([&] {
        std::this_thread::sleep_for(c.releasedAfter);
        EXPECT_EQ(otherQuery("SELECT RELEASE_LOCK('" + name + "')"), "1");
      });
    bool held = false;
    auto lock = DbNamedLock::Take(cfg, name, 3s, &held);
    const auto took = std::chrono::steady_clock::now() - start;
    if (release.joinable()) release.join();
    EXPECT_EQ(lock.ok(), c.taken);
    EXPECT_EQ(held, !c.taken);
    EXPECT_GE(took, c.taken ? c.releasedAfter : std::chrono::milliseconds(3s));
    EXPECT_NE(logs::testing::ReadFile(log).find("waiting for it to be let go", logBefore), std::string::npos);
    if (!c.taken) EXPECT_EQ(otherQuery("SELECT RELEASE_LOCK('" + name + "')"), "1");
  }
  mysql_close(*other);
}

TEST(RunCommand, StatusStandardErrorAndInput) {
  auto tee = runCommand({"tee", "/dev/stderr"}, "fed text\n");
  ASSERT_TRUE(tee.ok());
  EXPECT_EQ(tee->status, 0);
  EXPECT_EQ(tee->err, "fed text");
  auto no = runCommand({"false"});
  ASSERT_TRUE(no.ok());
  EXPECT_EQ(no->status, 1);
  auto missing = runCommand({"/nonexistent/program"});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 127);
}

TEST(HangGuardDeathTest, AStopThatHangsEndsWithTheStackOfEveryThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        logs::SetupConsoleLogger();
        std::thread([] {
          pthread_setname_np(pthread_self(), "parked");
          std::this_thread::sleep_for(60s);
        }).detach();
        std::this_thread::sleep_for(100ms);
        HangGuard g;
        g.Arm(1s);
        g.Arm(30s);  // the first deadline stays
        std::this_thread::sleep_for(30s);
      },
      "the stop has not ended 1 s after the unmount.*thread [0-9]+ \\[parked\\]");
}

TEST(HangGuardDeathTest, AnUnhandledExceptionEndsWithTheStackOfEveryThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        logs::SetupConsoleLogger();
        DumpThreadsOnFatal();
        std::thread([] { throw std::runtime_error("lost"); }).join();
      },
      "unhandled exception: lost.*thread [0-9]+");
}

TEST(HangGuard, DisarmedInTimeEndsNothing) {
  HangGuard g;
  g.Arm(1s);
  g.Disarm();
  g.Arm(1s);  // a finished stop is not guarded again
  std::this_thread::sleep_for(1500ms);
  SUCCEED() << "still running";
}

}  // namespace
}  // namespace jorv::mountagent::jorvmnt
