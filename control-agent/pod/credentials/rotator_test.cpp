// The node rotation thread's timing: a first cycle after the delay, then one
// every interval, and an end as soon as it is asked to stop.
#include "control-agent/pod/credentials/rotator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/logs/logtest.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/pod_timings.h"
#include "control-agent/pod/standin_harness_test_util.h"

namespace jorv::controlagent::pod {
namespace {

using namespace std::chrono_literals;

class RotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logFile_ = logs::testing::SetupFileLogger(dir_.path());
    saved_ = FixedTimes();
    FixedTimes().RotationSecond = 5ms;
    pod_ = *NewPod("rotacct");
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      release_ = true;
    }
    cv_.notify_all();
    pod_->Threads.clear();
    FixedTimes() = saved_;
    NodeRotationCycle() = nullptr;
  }
  void Start() {
    pod_->Threads.emplace_back([p = pod_.get()](std::stop_token st) { credentialRotator(*p, std::move(st)); });
  }
  logs::testing::TempDir dir_;
  std::string logFile_;
  PodTimings saved_;
  std::shared_ptr<Pod> pod_;
  // What the cycles record; members, so that they outlive the thread.
  std::mutex mu_;
  std::condition_variable cv_;
  int cycles_ = 0, running_ = 0;
  bool overlapped_ = false, release_ = false;
  std::atomic<int> count_{0};
};

TEST_F(RotatorTest, CyclesFollowOneAnother) {
  pod_->S.PWDRotationInitialDelay = 2;
  pod_->S.PWDRotationInterval = 3;
  NodeRotationCycle() = [this](Pod& p) {
    EXPECT_EQ(&p, pod_.get());
    std::lock_guard<std::mutex> l(mu_);
    overlapped_ = overlapped_ || running_++ > 0;
    ++cycles_;
    --running_;
    cv_.notify_all();
  };
  Start();
  std::unique_lock<std::mutex> l(mu_);
  ASSERT_TRUE(cv_.wait_for(l, 60s, [&] { return cycles_ >= 4; }));
  EXPECT_FALSE(overlapped_);
  l.unlock();
  EXPECT_TRUE(testing::Eventually([&] { return testing::CountLogged(logFile_, "Rotating credentials") >= 4; }));
}

TEST_F(RotatorTest, AStopDuringTheDelayEndsWithoutACycle) {
  pod_->S.PWDRotationInitialDelay = 3600;  // 18 s at this test's second
  NodeRotationCycle() = [this](Pod&) { ++count_; };
  Start();
  pod_->Threads.clear();  // joins: the stop ends the sleep
  EXPECT_EQ(count_.load(), 0);
  EXPECT_EQ(testing::CountLogged(logFile_, "Rotating credentials"), 0);
}

TEST_F(RotatorTest, ALongCycleDelaysTheNextOneByAWholeInterval) {
  // A cycle that runs until released: no second cycle starts meanwhile, and
  // the next one comes after it.
  pod_->S.PWDRotationInitialDelay = 0;
  pod_->S.PWDRotationInterval = 1;
  NodeRotationCycle() = [this](Pod&) {
    std::unique_lock<std::mutex> l(mu_);
    ++cycles_;
    cv_.notify_all();
    if (cycles_ == 1) cv_.wait(l, [&] { return release_; });
  };
  Start();
  std::unique_lock<std::mutex> l(mu_);
  ASSERT_TRUE(cv_.wait_for(l, 60s, [&] { return cycles_ == 1; }));
  EXPECT_FALSE(cv_.wait_for(l, 100ms, [&] { return cycles_ > 1; }));
  release_ = true;
  cv_.notify_all();
  ASSERT_TRUE(cv_.wait_for(l, 60s, [&] { return cycles_ >= 2; }));
}

}  // namespace
}  // namespace jorv::controlagent::pod
