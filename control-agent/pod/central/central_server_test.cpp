/*
 * Drives the pod's writer loop on a real thread and judges it from outside: by what the job
 * objects record, by the gate fields read under the pod's mutex, and by lines in the log file. A
 * typical test sets the count of running requests, starts the writer, queues jobs and polls for
 * the expected state, because a job's result queue is never answered. Pool jobs use a recording
 * object, cache jobs a real map with a shifted clock, and database jobs a writer that drains one
 * job and returns. Message texts are matched literally, so rewording a log line breaks tests here.
 */
#include "control-agent/pod/central/central_server.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logs/logtest.h"
#include "common/logs/trace.h"
#include "control-agent/db/testdb.h"
#include "control-agent/pod/core/pod.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod {
namespace {

using namespace std::chrono_literals;

// Waits until cond holds, with a generous limit.
bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last check covers a condition that came true during the final sleep.
  return cond();
}

// A pool job's object: records each reset and whether two ever overlapped.
class RecordingPool final : public agentResource {
 public:
  // The pointers lead to the fixture's members, shared by the pools of a test, so one order list
  // and one overlap flag cover them together.
  RecordingPool(std::string name, std::vector<std::string>* order, std::mutex* mu, std::atomic<int>* inside,
                std::atomic<bool>* overlap, Error result = {})
      : name_(std::move(name)), order_(order), mu_(mu), inside_(inside), overlap_(overlap), result_(result) {}
  std::string ResourceName() const override { return name_; }
  Error hardreset() override {
    // fetch_add returns the value before the addition: 0 for a reset that is alone, 1 for one that
    // enters while another is still inside.
    if (inside_->fetch_add(1) != 0) overlap_->store(true);
    // Giving up the time slice widens the window in which a second reset could enter and be
    // noticed.
    std::this_thread::yield();
    {
      std::lock_guard l(*mu_);
      order_->push_back(name_);
    }
    inside_->fetch_sub(1);
    // Counted after the name is stored, so a test that sees resets() at 1 also finds the name in
    // order_. The job has not returned yet, which is why tests wait for the gate to open as well.
    resets_.fetch_add(1);
    return result_;
  }
  int resets() const { return resets_.load(); }

 private:
  std::string name_;
  std::vector<std::string>* order_;
  std::mutex* mu_;
  std::atomic<int>* inside_;
  std::atomic<bool>* overlap_;
  Error result_;
  std::atomic<int> resets_{0};
};

// Holds one pod and a log file of its own; no writer runs until StartWriter, so a test can set
// RWWaitBound or fill TimeoutCh before that without a race.
class CentralServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logFile_ = logs::testing::SetupFileLogger(logDir_.path());
    logs::TraceFlags.TraceEnable("api", true);
    logs::TraceStatus = true;
    auto p = NewPod("acct1");
    ASSERT_TRUE(p.ok());
    pod_ = *p;
  }
  void TearDown() override {
    StopWriter();
    // The flag is process-wide and would otherwise stay on for the tests that follow.
    logs::TraceStatus = false;
  }

  void StartWriter() {
    writer_ = std::jthread([p = pod_] { p->CentralServer(); });
  }
  // Closing RWCh lets the loop finish the queued jobs and return; a join without it would wait
  // forever on an idle writer. A second call finds writer_ no longer joinable, and pod_ is null
  // when SetUp failed.
  void StopWriter() {
    if (!pod_) return;
    pod_->RWCh.Close();
    if (writer_.joinable()) writer_.join();
  }

  // The request side of the gate, as the REST layer runs it.
  void BeginRequests(int n) {
    std::lock_guard l(pod_->mutex);
    pod_->OngoingRequests += n;
  }
  // The count and the signal are handled under one hold of the mutex. With two requests running,
  // the first end takes the count from 2 to 1 and sends nothing; the second reaches 0 and signals
  // if a job is queued or the gate is closed.
  void EndRequest() {
    std::lock_guard l(pod_->mutex);
    --pod_->OngoingRequests;
    if (pod_->OngoingRequests == 0 && (pod_->RWCh.size() > 0 || pod_->RWing)) WakeCentralWriter(*pod_);
    pod_->ThrottleCond.notify_all();
  }
  bool Holding() {
    std::lock_guard l(pod_->mutex);
    return pod_->RWing;
  }

  std::shared_ptr<RecordingPool> Pool(const std::string& name, Error result = {}) {
    return std::make_shared<RecordingPool>(name, &order_, &orderMu_, &inside_, &overlap_, result);
  }
  // The parameter type matters: the job's std::any must hold exactly
  // std::shared_ptr<agentResource>, and an any_cast to that type would not match a stored
  // shared_ptr<RecordingPool>. The conversion happens on the call.
  void QueueReset(const std::shared_ptr<agentResource>& pool, int action = kRWActionHardReset) {
    QueueResourceWrite(*pod_, NewResourceWrite(kRWKindAgent, action, pool));
  }

  // Both loggers are synced first, so that lines already logged are in the file when it is read.
  std::vector<std::string> LogLines() {
    logs::PackageLogger().Sync();
    logs::DefaultLogger().Sync();
    return logs::testing::Lines(logs::testing::ReadFile(logFile_));
  }
  // Counts matching lines, not occurrences within a line.
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& l : LogLines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // Returns the first match, or an empty string, in which a later find for any field fails.
  std::string LineWith(const std::string& text) {
    for (const auto& l : LogLines())
      if (l.find(text) != std::string::npos) return l;
    return "";
  }
  // Each job closes the gate once and opens it once.
  bool GateCycles(int n) {
    // The tab after "Central writer" keeps the "Central writer woke up" lines out of the count.
    // The match is exact, so n must be the total of jobs the test has queued so far.
    return Count("(acct1) Central writer\t") == n && Count("(acct1) Waking up all pending API request") == n;
  }

  logs::testing::TempDir logDir_;
  std::string logFile_;
  std::shared_ptr<Pod> pod_;
  // Declared before order_, orderMu_ and the flags, so its destructor would join only after they
  // are gone; TearDown has to stop the writer while they still exist.
  std::jthread writer_;
  std::vector<std::string> order_;
  std::mutex orderMu_;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlap_{false};
};

TEST_F(CentralServerTest, JobsRunOneAtATimeInArrivalOrder) {
  std::vector<std::shared_ptr<RecordingPool>> pools;
  for (int i = 0; i < 40; ++i) pools.push_back(Pool("pool" + std::to_string(i)));
  // Queued from two threads at once while the writer runs.
  StartWriter();
  std::jthread a([&] {
    for (int i = 0; i < 40; i += 2) QueueReset(pools[i]);
  });
  std::jthread b([&] {
    for (int i = 1; i < 40; i += 2) QueueReset(pools[i]);
  });
  a.join();
  b.join();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(orderMu_);
    return order_.size() == 40;
  }));
  EXPECT_FALSE(overlap_.load());
  // Each thread's jobs keep their order.
  std::lock_guard l(orderMu_);
  for (int parity = 0; parity < 2; ++parity) {
    int last = -1;
    for (const auto& name : order_) {
      // Drops the four letters of "pool": "pool17" gives 17, which is odd and so came from thread
      // b.
      const int i = std::stoi(name.substr(4));
      if (i % 2 != parity) continue;
      EXPECT_GT(i, last);
      last = i;
    }
  }
  for (const auto& p : pools) EXPECT_EQ(p->resets(), 1);
}

TEST_F(CentralServerTest, JobWithNoRequestRunningStartsAtOnce) {
  StartWriter();
  auto pool = Pool("idle");
  QueueReset(pool);
  // resets() turns 1 while the job is still finishing, so the line that goes with opening the gate
  // is awaited too.
  ASSERT_TRUE(Eventually([&] { return pool->resets() == 1 && GateCycles(1); }));
  EXPECT_FALSE(Holding());
  const std::string gate = LineWith("(acct1) Central writer\t");
  EXPECT_NE(gate.find(R"("wait": false)"), std::string::npos) << gate;
  EXPECT_NE(gate.find(R"("working": true)"), std::string::npos) << gate;
  // No wait: neither wake-up line.
  EXPECT_EQ(Count("Central writer woke up"), 0);
}

TEST_F(CentralServerTest, JobWaitsForTheLastRunningRequest) {
  BeginRequests(2);
  StartWriter();
  auto pool = Pool("busy");
  QueueReset(pool);
  // Both requests must end after the gate has closed; otherwise the writer might find none running
  // and never wait.
  ASSERT_TRUE(Eventually([&] { return Holding(); }));
  EndRequest();
  // One request still runs: the job waits, the gate stays closed.
  EXPECT_EQ(pool->resets(), 0);
  EXPECT_TRUE(Holding());
  EndRequest();
  ASSERT_TRUE(Eventually([&] { return pool->resets() == 1 && !Holding(); }));
  EXPECT_EQ(Count("(acct1) Central writer woke up for zero API request"), 1);
  EXPECT_NE(LineWith("(acct1) Central writer\t").find(R"("wait": true)"), std::string::npos);
  EXPECT_GE(Count("(acct1) Waking up central writer"), 1);
}

TEST_F(CentralServerTest, StaleSignalsDoNotEndTheWait) {
  // The bound is ten times the 60 s that Eventually allows, so in this test only a count of zero
  // can start the job, not the timeout.
  EXPECT_EQ(pod_->RWWaitBound, std::chrono::nanoseconds(600s));
  // Signals left over from earlier requests fill the queue.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pod_->TimeoutCh.TryPush(Signal{}));
  BeginRequests(1);
  StartWriter();
  auto pool = Pool("stale");
  QueueReset(pool);
  // The writer takes every stale signal and finds the request still running.
  ASSERT_TRUE(Eventually([&] { return pod_->TimeoutCh.size() == 0 && Holding(); }));
  EXPECT_EQ(pool->resets(), 0);
  EXPECT_EQ(Count("Central writer woke up"), 0);
  EndRequest();
  ASSERT_TRUE(Eventually([&] { return pool->resets() == 1 && !Holding(); }));
  EXPECT_EQ(Count("(acct1) Central writer woke up for zero API request"), 1);
}

TEST_F(CentralServerTest, FullWakeUpQueueNeverBlocksAFinishingRequest) {
  BeginRequests(1);
  StartWriter();
  auto pool = Pool("full");
  QueueReset(pool);
  ASSERT_TRUE(Eventually([&] { return Holding(); }));
  {
    // Holding mutex, the writer takes at most one signal and then waits for
    // mutex; the queue is filled behind it.
    std::lock_guard l(pod_->mutex);
    // Fills the queue to its capacity of 10, whether or not the writer has just taken a signal.
    while (pod_->TimeoutCh.TryPush(Signal{})) {
    }
    ASSERT_EQ(pod_->TimeoutCh.size(), 10u);
    // The last request ends: its signal is dropped, and more wake-ups
    // return at once too.
    pod_->OngoingRequests = 0;
    // The count was set directly because EndRequest would lock the mutex this block already holds.
    // A wake-up that waited for room would hang here: the writer needs the same mutex before it
    // can go on to take more signals.
    for (int i = 0; i < 25; ++i) WakeCentralWriter(*pod_);
    EXPECT_EQ(pod_->TimeoutCh.size(), 10u);
    EXPECT_EQ(pool->resets(), 0);
  }
  // The writer still learns that no request runs.
  ASSERT_TRUE(Eventually([&] { return pool->resets() == 1 && !Holding(); }));
  EXPECT_EQ(Count("(acct1) Central writer woke up for zero API request"), 1);
  EXPECT_EQ(Count("Central writer woke up for timeout setting"), 0);
}

TEST_F(CentralServerTest, WaitEndsAtItsBoundWhileARequestStillRuns) {
  // Set before the writer starts, so the loop sees the short bound from its first wait.
  pod_->RWWaitBound = 300ms;
  BeginRequests(1);
  StartWriter();
  auto pool = Pool("late");
  QueueReset(pool);
  ASSERT_TRUE(Eventually([&] { return pool->resets() == 1 && !Holding(); }));
  EXPECT_EQ(Count("(acct1) Central writer woke up for timeout setting \t"), 1);
  EXPECT_EQ(Count("woke up for zero API request"), 0);
  std::lock_guard l(pod_->mutex);
  // Reaching the bound lets the job run but leaves the count alone: the request is still counted
  // as running.
  EXPECT_EQ(pod_->OngoingRequests, 1);
}

TEST_F(CentralServerTest, StaleSignalsDoNotRenewTheBound) {
  pod_->RWWaitBound = 500ms;
  BeginRequests(1);
  StartWriter();
  auto pool = Pool("renew");
  QueueReset(pool);
  ASSERT_TRUE(Eventually([&] { return Holding(); }));
  // A stream of stale signals while the request runs on.
  std::atomic<bool> stop{false};
  // At one signal every 5 ms, about 100 arrive within the 500 ms bound. If each restarted the
  // bound, the job would not run while the feeder does, and the wait below would fail.
  std::jthread feeder([&] {
    while (!stop.load()) {
      pod_->TimeoutCh.TryPush(Signal{});
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(Eventually([&] { return pool->resets() == 1; }));
  stop = true;
  EXPECT_EQ(Count("(acct1) Central writer woke up for timeout setting "), 1);
}

TEST_F(CentralServerTest, UnsupportedActionsAreLoggedAndTouchNothing) {
  auto pool = Pool("untouched");
  StartWriter();
  QueueReset(pool, 2);
  // The cache pointer in this object is null, so the action has to be checked before the cache is
  // used.
  QueueResourceWrite(*pod_, NewResourceWrite(kRWKindHM2, 3, hm2resource{}));
  QueueResourceWrite(*pod_, NewResourceWrite(kRWKindQuarn, 1));
  // Another family does nothing, but the gate still closes and opens.
  QueueResourceWrite(*pod_, NewResourceWrite(5, 1));
  ASSERT_TRUE(Eventually([&] { return GateCycles(4); }));
  EXPECT_EQ(pool->resets(), 0);
  struct Case {
    const char* text;
    const char* action;
  } cases[] = {
      {"(acct1) Unsupported action for agent resource", R"("action": 2)"},
      {"(acct1) Unsupported action for hm2 resource", R"("action": 3)"},
      {"(acct1) Unsupported action for Quarn resource", R"("action": 1)"},
  };
  for (const auto& c : cases) {
    const std::string line = LineWith(c.text);
    ASSERT_FALSE(line.empty()) << c.text;
    EXPECT_NE(line.find("\tERROR\t"), std::string::npos) << line;
    EXPECT_NE(line.find(c.action), std::string::npos) << line;
  }
  // Four jobs, three lines: the job of kind 5 passes through the gate without this error.
  EXPECT_EQ(Count("Unsupported action"), 3);
  EXPECT_TRUE(pod_->DbHandle == nullptr);
}

// A failing reset must not stop the loop: the gate cycle still completes, and the error shows only
// in the log.
TEST_F(CentralServerTest, FailedHardResetIsLoggedWithThePoolName) {
  auto pool = Pool("pool-7", errors::New("node still registered"));
  StartWriter();
  QueueReset(pool);
  ASSERT_TRUE(Eventually([&] { return GateCycles(1); }));
  const std::string line = LineWith("(acct1) Delete pool credential failed");
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find(R"("pool name": "pool-7")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("error": "node still registered")"), std::string::npos) << line;
}

// Cache jobs against a real cache whose entries' access times a test sets.
class CentralServerCacheTest : public CentralServerTest {
 protected:
  using Map = hashmap::HashMap2<int64_t, std::shared_ptr<std::string>>;
  void SetUp() override {
    CentralServerTest::SetUp();
    hashmap::HashMap2Options o;
    // The map's clock runs behind by age_. With age_ at 6 min, an entry stamped now looks 6 min
    // idle to the writer, which compares with the real steady clock.
    o.now = [this] { return hashmap::Clock::now() - age_.load(); };
    o.sweepInterval = 24h;  // the jobs here are queued by the test
    map_ = Map::NewHashMap2(
        0, "volumes", 5min,
        [](const int64_t& k) -> Result<std::optional<Map::Record>> {
          // Any key loads successfully, so Get on the empty map yields an entry.
          return std::optional<Map::Record>(Map::Record{k, std::make_shared<std::string>("row"), nullptr});
        },
        nullptr, [](Map&, const int64_t&) { return false; }, o);
    // Pins the period that the ages of 10, 1 and 6 min in the test are measured against.
    ASSERT_EQ(map_->MinimalExpDuring(), hashmap::Clock::duration(5min));
    StartWriter();
  }
  // The writer stops before the map goes, because queued jobs reach the map through an adapter
  // that holds only a reference.
  void TearDown() override {
    StopWriter();
    map_.reset();
    CentralServerTest::TearDown();
  }
  // jobs is the running total of jobs in the test, not the number queued by this call.
  void Remove(int64_t key, int jobs) {
    QueueResourceWrite(*pod_, NewResourceWrite(kRWKindHM2, kRWActionHM2Remove, hm2resource{HM2Of(*map_), key}));
    ASSERT_TRUE(Eventually([&] { return GateCycles(jobs); }));
  }
  bool Cached(int64_t key) { return map_->UnsafeCacheGet(key).has_value(); }
  // Adding 0 reads the count without changing it.
  int32_t Refcount(int64_t key) { return map_->AtomicIncRefcount(key, 0); }

  std::atomic<hashmap::Clock::duration> age_{hashmap::Clock::duration::zero()};
  std::unique_ptr<Map> map_;
};

TEST_F(CentralServerCacheTest, ExpiredEntryGoesOnlyWhenIdleAndUnheld) {
  // Used long ago and held by a reader.
  age_ = 10min;  // the shortest expiry period is 5 min
  // Get leaves a reference that is not given back. The remover's mark makes the count 10001, above
  // 10000, so the entry stays and the mark is taken off again, back to 1.
  ASSERT_TRUE(map_->Get(1).ok());
  ASSERT_EQ(Refcount(1), 1);
  Remove(1, 1);
  EXPECT_TRUE(Cached(1));
  EXPECT_EQ(Refcount(1), 1);
  EXPECT_EQ(Count("(acct1) Bailed out deletion of element off hashmap2 for its refcount is just updated"), 1);
  const std::string held = LineWith("for its refcount is just updated");
  EXPECT_NE(held.find(R"("key": 1)"), std::string::npos) << held;
  EXPECT_NE(held.find(R"("name": "volumes")"), std::string::npos) << held;

  // Unheld, but used within the shortest expiry period.
  age_ = 1min;
  map_->Set(2, std::make_shared<std::string>("row"));
  Remove(2, 2);
  EXPECT_TRUE(Cached(2));
  // The mark is withdrawn on this path too: 0, not 10000.
  EXPECT_EQ(Refcount(2), 0);
  EXPECT_EQ(Count("(acct1) Bailed out deletion of element off hashmap2 for its timestamp is changed recently"), 1);

  // Unheld and idle past it.
  age_ = 6min;
  map_->Set(3, std::make_shared<std::string>("row"));
  Remove(3, 3);
  EXPECT_FALSE(Cached(3));
  EXPECT_EQ(Count("(acct1) Element removed off hashmap2"), 1);

  // Already gone: only the line.
  Remove(4, 4);
  EXPECT_FALSE(Cached(4));
  // Keys 3 and 4 both log the line, as removing an absent key is no error; the first match is
  // still key 3.
  EXPECT_EQ(Count("Element removed off hashmap2"), 2);
  EXPECT_NE(LineWith("Element removed off hashmap2").find(R"("key": 3)"), std::string::npos);
}

// Database restarts against the private MariaDB.
class CentralServerDbTest : public db::testing::DbTest {
 protected:
  std::shared_ptr<Pod> AccountPod(const std::string& driver, const std::string& schema) {
    auto p = NewPod("acct1");
    // EXPECT rather than ASSERT, which can only be used in functions returning void.
    EXPECT_TRUE(p.ok());
    auto pod = *p;
    pod->S.DBDriver = driver;
    pod->S.DBHost = host_;
    pod->S.DBPort = port_;
    pod->S.DBSchema = schema;
    pod->IsAccount = true;
    return pod;
  }
  // The closed queue still hands out the job already in it, so the join means the restart is over
  // and no polling is needed.
  void RunJob(Pod& pod) {
    std::jthread w([&] { pod.CentralServer(); });
    QueueResourceWrite(pod, NewResourceWrite(kRWKindQuarn, kRWActionQuarnRestart));
    pod.RWCh.Close();
    w.join();
  }
};

TEST_F(CentralServerDbTest, RestartOpensANewHandleAndLeavesThePodUnquiesced) {
  const std::string schema = NewSchema("restart");
  auto pod = AccountPod("mysql", schema);
  ASSERT_FALSE(pod->NewDBHanlde());
  // Keeping the old handle alive also keeps its address taken, so the comparison below cannot be
  // fooled by a new handle at the same place.
  const std::shared_ptr<db::DBHandle> before = pod->DbHandle;
  ASSERT_TRUE(before);
  EXPECT_EQ(before->DBAlias, "jorv_" + schema);
  RunJob(*pod);
  ASSERT_TRUE(pod->DbHandle);
  EXPECT_NE(pod->DbHandle, before);
  EXPECT_EQ(pod->DbHandle->DBAlias, "jorv_" + schema);
  EXPECT_FALSE(pod->S.IsQuiescent());
  EXPECT_TRUE(Logged("(acct1) Quarn successfully restarted"));
}

TEST_F(CentralServerDbTest, FailedRestartLeavesNoHandle) {
  // The driver name is one the database layer rejects, so opening the new handle fails; the pod
  // must still come out unquiesced.
  auto pod = AccountPod("quarn", NewSchema("quarn"));
  RunJob(*pod);
  EXPECT_EQ(pod->DbHandle, nullptr);
  EXPECT_FALSE(pod->S.IsQuiescent());
  EXPECT_TRUE(Logged("Unrecoginzied database driver quarn"));
  EXPECT_FALSE(Logged("Quarn successfully restarted"));
}

}  // namespace
}  // namespace jorv::controlagent::pod
