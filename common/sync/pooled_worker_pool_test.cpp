#include "common/sync/pooled_worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>
#include <vector>

#include "common/sync/pcg64.h"

namespace jorv::sync {
namespace {

using namespace std::chrono_literals;

// Polls until pred holds or 10 s pass; workers count themselves in their own
// threads, so counts settle shortly after the call that caused them.
template <class P>
bool eventually(P pred) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms)) {
    if (pred()) return true;
  }
  return pred();
}

NowFn fixedClock(int64_t ns) {
  return [ns] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns)); };
}

TEST(PCG64Test, ReferenceVectors) {
  // pcg32 reference demo: seed 42, stream 54.
  PCG32 a;
  a.Seed(42, 54);
  for (uint32_t want : {0xa15c02b7u, 0x7b47f409u, 0xba1d3330u, 0x83d2f293u, 0xbfa4784bu, 0xcbed606eu})
    EXPECT_EQ(a.Random(), want);

  // The 64-bit generator is the two halves side by side, high word first.
  PCG64 g;
  g.Seed(42, 7, 54, 9);
  PCG32 lo, hi;
  lo.Seed(42, 54);
  hi.Seed(7, 9);
  for (int i = 0; i < 4; ++i) {
    uint64_t h = hi.Random();
    EXPECT_EQ(g.Random(), (h << 32) | lo.Random());
  }

  // Equal streams: the high half runs the inverted one.
  PCG64 same;
  same.Seed(1, 1, 5, 5);
  PCG32 l2, h2;
  l2.Seed(1, 5);
  h2.Seed(1, ~uint64_t{5});
  uint64_t h = h2.Random();
  EXPECT_EQ(same.Random(), (h << 32) | l2.Random());

  // Default state: both halves identical.
  PCG64 d;
  uint64_t v = d.Random();
  EXPECT_EQ(v >> 32, v & 0xffffffffu);
}

TEST(PooledWorkerPoolTest, SizeTooSmall) {
  for (int64_t size : {0, -1}) {
    auto p = NewPooledWorkerPool(size, NewPooledWorkerPoolOptions());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), "pooled worker pool size too small: " + std::to_string(size));
  }
  EXPECT_FALSE(NewPooledWorkerPool(4, NewPooledWorkerPoolOptions().SetNumShards(0)).ok());
}

TEST(PooledWorkerPoolTest, OptionsChainWithoutTouchingReceiver) {
  auto base = NewPooledWorkerPoolOptions();
  EXPECT_FALSE(base.GrowOnDemand());
  EXPECT_EQ(base.MaxGrowthFactor(), 0);
  EXPECT_EQ(base.KillWorkerProbability(), 0.001);
  EXPECT_EQ(base.NumShards(), static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency())));
  ASSERT_TRUE(base.NowFn());

  auto o = base.SetGrowOnDemand(true).SetMaxGrowthFactor(2.5).SetNumShards(7).SetKillWorkerProbability(0.5);
  EXPECT_TRUE(o.GrowOnDemand());
  EXPECT_EQ(o.MaxGrowthFactor(), 2.5);
  EXPECT_EQ(o.NumShards(), 7);
  EXPECT_EQ(o.KillWorkerProbability(), 0.5);
  EXPECT_FALSE(base.GrowOnDemand());
  EXPECT_EQ(base.KillWorkerProbability(), 0.001);
}

TEST(PooledWorkerPoolTest, PermanentWorkers) {
  struct Case {
    int64_t size, shards, workers;
  };
  for (auto c : {Case{5, 100, 5}, Case{100, 8, 96}, Case{1, 1, 1}, Case{7, 3, 6}}) {
    auto p = NewPooledWorkerPool(c.size, NewPooledWorkerPoolOptions().SetNumShards(c.shards));
    ASSERT_TRUE(p.ok());
    auto& pool = **p;
    // Counted as they are made, not when their threads first run.
    EXPECT_EQ(pool.NumRoutines(), c.workers) << c.size << "/" << c.shards;
    pool.Init();  // a second Init starts nothing
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool.NumRoutines(), c.workers);
  }
}

TEST(PooledWorkerPoolTest, StressRunsEveryJob) {
  for (bool grow : {false, true}) {
    std::atomic<int64_t> done{0};
    constexpr int kThreads = 8, kJobs = 5000;
    int64_t peak = 0;
    {
      auto p = NewPooledWorkerPool(
          16, NewPooledWorkerPoolOptions().SetNumShards(4).SetGrowOnDemand(grow).SetMaxGrowthFactor(3).SetKillWorkerProbability(0.1));
      ASSERT_TRUE(p.ok());
      auto& pool = **p;
      std::vector<std::jthread> submitters;
      for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&] {
          for (int i = 0; i < kJobs; ++i) {
            pool.Go([&done, i] {
              if (i % 64 == 0) std::this_thread::sleep_for(50us);
              done.fetch_add(1);
            });
          }
        });
      }
      submitters.clear();  // joins
      EXPECT_TRUE(eventually([&] { return done.load() == kThreads * kJobs; })) << "grow=" << grow;
      peak = pool.NumRoutines();
    }
    EXPECT_EQ(done.load(), kThreads * kJobs);
    EXPECT_GE(peak, 16);
  }
}

TEST(PooledWorkerPoolTest, DestructionRunsQueuedJobs) {
  std::atomic<int> done{0};
  std::binary_semaphore gate{0};
  {
    auto p = NewPooledWorkerPool(4, NewPooledWorkerPoolOptions().SetNumShards(1).SetNowFn(fixedClock(0)));
    ASSERT_TRUE(p.ok());
    auto& pool = **p;
    for (int i = 0; i < 4; ++i) pool.Go([&] {
      gate.acquire();
      gate.release();
      done.fetch_add(1);
    });
    for (int i = 0; i < 4; ++i) pool.Go([&] { done.fetch_add(1); });
    pool.Go(nullptr);  // ignored
    gate.release();
  }
  EXPECT_EQ(done.load(), 8);
}

// One shard of one slot, its permanent worker held, its queue full.
struct HeldShard {
  std::counting_semaphore<1000> release{0};
  std::atomic<int> ran{0};
  std::atomic<int> started{0};
  std::unique_ptr<PooledWorkerPool> pool;

  void hold(PooledWorkerPoolOptions opts) {
    auto p = NewPooledWorkerPool(1, opts.SetNumShards(1).SetNowFn(fixedClock(12345)));
    ASSERT_TRUE(p.ok());
    pool = std::move(*p);
    pool->Go(blocker());  // taken by the permanent worker
    ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
    pool->Go(blocker());  // fills the one slot
  }
  Work blocker() {
    return [this] {
      started.fetch_add(1);
      release.acquire();
      ran.fetch_add(1);
    };
  }
  ~HeldShard() {
    release.release(1000);
    pool.reset();
  }
};

TEST(PooledWorkerPoolTest, NoGrowthWithoutHeadroomWaits) {
  HeldShard h;
  h.hold(NewPooledWorkerPoolOptions().SetGrowOnDemand(true).SetMaxGrowthFactor(0));
  std::atomic<bool> handed{false};
  std::jthread sub([&] {
    h.pool->Go([] {});
    handed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(handed.load());  // the shard is full and no worker may start
  EXPECT_EQ(h.pool->NumRoutines(), 1);
  h.release.release(2);
  EXPECT_TRUE(eventually([&] { return handed.load(); }));
}

TEST(PooledWorkerPoolTest, TemporaryWorkerRunsFirstJobAtOnce) {
  HeldShard h;
  h.hold(NewPooledWorkerPoolOptions().SetGrowOnDemand(true).SetMaxGrowthFactor(4).SetKillWorkerProbability(0));
  std::atomic<bool> ran{false};
  h.pool->Go([&] {  // shard full: a temporary worker takes it
    ran = true;
    h.release.acquire();
  });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(h.started.load(), 1);  // the queued job still waits
  EXPECT_EQ(h.pool->NumRoutines(), 2);
}

TEST(PooledWorkerPoolTest, GrowsToBoundAndShrinks) {
  struct Case {
    double kill;
    bool shrinks;
  };
  for (auto c : {Case{0, false}, Case{1, true}, Case{0.25, true}}) {
    constexpr int64_t kShards = 20;
    std::counting_semaphore<100000> release{0};
    std::atomic<int> ran{0};
    auto p = NewPooledWorkerPool(kShards, NewPooledWorkerPoolOptions()
                                              .SetNumShards(kShards)
                                              .SetGrowOnDemand(true)
                                              .SetMaxGrowthFactor(4.0)
                                              .SetKillWorkerProbability(c.kill));
    ASSERT_TRUE(p.ok());
    auto& pool = **p;
    ASSERT_TRUE(eventually([&] { return pool.NumRoutines() == kShards; }));

    constexpr int kJobs = 400;
    std::jthread sub([&] {
      for (int i = 0; i < kJobs; ++i) pool.Go([&] {
        release.acquire();
        ran.fetch_add(1);
      });
    });
    // Every worker blocks on its job, so the pool grows until the bound.
    // The bound is approximate: a worker counts itself once it runs, so on a
    // loaded machine the submitter can start a few dozen more before the
    // count catches up. Unbounded growth would start one per job (420).
    EXPECT_TRUE(eventually([&] { return pool.NumRoutines() >= 100; })) << pool.NumRoutines();
    std::this_thread::sleep_for(20ms);
    EXPECT_LT(pool.NumRoutines(), kJobs / 2);

    release.release(kJobs);
    sub.join();
    ASSERT_TRUE(eventually([&] { return ran.load() == kJobs; }));
    if (c.shrinks) {
      // Temporary workers end after queued jobs; feed a few more so each
      // one draws again.
      EXPECT_TRUE(eventually([&] {
        for (int i = 0; i < 200; ++i) pool.Go([] {});
        return pool.NumRoutines() < 100;
      })) << "kill=" << c.kill;
    } else {
      std::this_thread::sleep_for(20ms);
      EXPECT_GE(pool.NumRoutines(), 100);
    }
  }
}

}  // namespace
}  // namespace jorv::sync
