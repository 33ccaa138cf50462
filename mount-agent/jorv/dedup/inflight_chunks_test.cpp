// The in-flight chunk map: linking, registering, reports and waits, alone
// and with many storers of the same chunks at once.
#include <barrier>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "mount-agent/jorv/dedup/dedup_test_util.h"
#include "mount-agent/jorv/dedup/inflight_chunks.h"
#include "mount-agent/jorv/pages/pages_test_util.h"
#include "mount-agent/rabin/rabin_testing.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class InflightTest : public PagesTest {
 protected:
  // A hashed extent of digest d and size, its hash reply waiting.
  static std::shared_ptr<Extent> Hashed(uint8_t d, int size) {
    auto e = std::make_shared<Extent>();
    e->Hash.fill(d);
    e->ChunkSize = size;
    e->hashRespChan.Push(1);
    return e;
  }
  std::pair<int, uint64_t> Check(const ExtentCollection& c, bool retry = false) {
    return fs_.dedup.CheckGlobalInflightChunks(ctx_, retry, c);
  }
  static bool Registered(const Extent& e) {
    return e.inflightChunk == nullptr && e.inflightWriteChan != nullptr && !e.inflightWriteChan->closed();
  }
  // The registered extents under digest d of the shard of size.
  ExtentCollection Listed(uint8_t d, int size) {
    inflightChunkMap& shard = fs_.dedup.inflightTracker[static_cast<size_t>(size) % 256];
    std::shared_lock<std::shared_mutex> l(shard.inflightMutex);
    sha1Digest k;
    k.fill(d);
    auto it = shard.chunks.find(k);
    return it == shard.chunks.end() ? ExtentCollection{} : it->second;
  }
  size_t AllListed() {
    size_t n = 0;
    for (auto& shard : fs_.dedup.inflightTracker) {
      std::shared_lock<std::shared_mutex> l(shard.inflightMutex);
      for (const auto& [d, list] : shard.chunks) n += list.size();
    }
    return n;
  }

  const Context ctx_ = Context::Background();
};

TEST_F(InflightTest, LinkOrRegister) {
  auto a = Hashed(1, 1000);
  ASSERT_EQ(Check({a}), (std::pair<int, uint64_t>{0, 0}));
  EXPECT_TRUE(Registered(*a));

  // A twin (same digest, same size) links; the owner is unchanged.
  auto b = Hashed(1, 1000);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Check({b}), (std::pair<int, uint64_t>{1, 1000}));
  EXPECT_EQ(b->inflightChunk, a);
  EXPECT_EQ(b->inflightWriteChan, nullptr);
  ASSERT_TRUE(b->inflightTimer.has_value());
  EXPECT_GE(*b->inflightTimer, before + 10s);
  EXPECT_TRUE(Registered(*a));
  EXPECT_EQ(Listed(1, 1000), (ExtentCollection{a}));

  // Same digest, other sizes: no twins, in the same shard's list (size
  // equal mod 256) or in another shard.
  auto c = Hashed(1, 1256), d = Hashed(1, 1001);
  EXPECT_EQ(Check({c, d}), (std::pair<int, uint64_t>{0, 0}));
  EXPECT_TRUE(Registered(*c));
  EXPECT_TRUE(Registered(*d));
  EXPECT_EQ(Listed(1, 1000), (ExtentCollection{a, c}));
  EXPECT_EQ(Listed(1, 1001), (ExtentCollection{d}));

  // Two equal extents in one collection: the first registers, the second
  // links to it.
  auto e = Hashed(2, 5000), f = Hashed(2, 5000);
  EXPECT_EQ(Check({e, f}), (std::pair<int, uint64_t>{1, 5000}));
  EXPECT_TRUE(Registered(*e));
  EXPECT_EQ(f->inflightChunk, e);
}

TEST_F(InflightTest, DecidedExtentsAndRetriesTakeNoHashReply) {
  auto inCache = Hashed(3, 700), onServer = Hashed(3, 701), retried = Hashed(3, 702), first = Hashed(3, 703);
  inCache->Done = inCache->ChunkInCache = true;
  onServer->Done = onServer->ChunkOnServer = true;
  EXPECT_EQ(Check({inCache, onServer}), (std::pair<int, uint64_t>{0, 0}));
  EXPECT_EQ(Check({retried}, true), (std::pair<int, uint64_t>{0, 0}));
  EXPECT_EQ(Check({first}), (std::pair<int, uint64_t>{0, 0}));
  EXPECT_EQ(inCache->hashRespChan.size(), 1u);
  EXPECT_EQ(onServer->hashRespChan.size(), 1u);
  EXPECT_EQ(retried->hashRespChan.size(), 1u);
  EXPECT_EQ(first->hashRespChan.size(), 0u);
  EXPECT_FALSE(Registered(*inCache));
  EXPECT_FALSE(Registered(*onServer));
  EXPECT_TRUE(Registered(*retried));
  EXPECT_TRUE(Registered(*first));
}

TEST_F(InflightTest, ReportsRemoveOnlyTheirOwnRegistration) {
  auto a = Hashed(4, 3000), w = Hashed(4, 3000);
  Check({a});
  Check({w});
  a->Done = a->ChunkInCache = true;
  a->ChunkID = 77;
  fs_.dedup.SignalChunkCompletion(ctx_, false, *a);
  EXPECT_TRUE(Listed(4, 3000).empty());
  EXPECT_TRUE(fs_.dedup.inflightTracker[3000 % 256].chunks.empty());
  // The waiter reads the reported outcome at once.
  inflightTwinOutcome o = fs_.dedup.WaitInflightTwin(*w);
  EXPECT_TRUE(o.reported);
  EXPECT_FALSE(o.failed);
  EXPECT_TRUE(o.Done && o.ChunkInCache && !o.ChunkOnServer);
  EXPECT_EQ(o.ChunkID, 77);

  // A later extent of that digest and size registers anew. A second report
  // of the first, with failure, and a report of a linked extent change
  // nothing: the new registration stays and the first stays a success.
  auto b = Hashed(4, 3000), x = Hashed(4, 3000);
  Check({b});
  EXPECT_TRUE(Registered(*b));
  fs_.dedup.SignalChunkCompletion(ctx_, true, *a);
  Check({x});
  fs_.dedup.SignalChunkCompletion(ctx_, true, *x);
  EXPECT_FALSE(a->failed);
  EXPECT_FALSE(x->failed);
  EXPECT_EQ(Listed(4, 3000), (ExtentCollection{b}));
  EXPECT_EQ(x->inflightChunk, b);
  EXPECT_TRUE(Registered(*b));
  // An extent that never registered is not in the map either.
  auto never = Hashed(4, 3000);
  fs_.dedup.SignalChunkCompletion(ctx_, false, *never);
  EXPECT_EQ(Listed(4, 3000), (ExtentCollection{b}));

  // The registration taken out of the middle of a list leaves the others.
  auto c = Hashed(4, 3256), d = Hashed(4, 3512);
  Check({c, d});
  ASSERT_EQ(Listed(4, 3000), (ExtentCollection{b, c, d}));
  fs_.dedup.SignalChunkCompletion(ctx_, false, *c);
  ExtentCollection left = Listed(4, 3000);
  std::sort(left.begin(), left.end());
  ExtentCollection want{b, d};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

TEST_F(InflightTest, AFailureWakesEveryWaiter) {
  auto owner = Hashed(5, 9000);
  Check({owner});
  std::vector<std::shared_ptr<Extent>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(Hashed(5, 9000));
  Check(waiters);
  std::vector<std::future<inflightTwinOutcome>> outcomes;
  for (auto& w : waiters) {
    w->inflightTimer = std::chrono::steady_clock::now() + 1h;  // only the report ends these waits
    outcomes.push_back(std::async(std::launch::async, [&] { return fs_.dedup.WaitInflightTwin(*w); }));
  }
  fs_.dedup.SignalChunkCompletion(ctx_, true, *owner);
  for (auto& f : outcomes) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    inflightTwinOutcome o = f.get();
    EXPECT_TRUE(o.reported);
    EXPECT_TRUE(o.failed);
    EXPECT_FALSE(o.Done);
  }
}

TEST_F(InflightTest, AWaiterPastItsLimitJudgesAtOnce) {
  auto owner = Hashed(6, 4000), w = Hashed(6, 4000);
  Check({owner});
  Check({w});
  // Linked more than 10 s ago: its limit has passed.
  w->inflightTimer = std::chrono::steady_clock::now() - 1s;
  owner->Done = owner->ChunkOnServer = true;  // set, but not yet reported
  inflightTwinOutcome o = fs_.dedup.WaitInflightTwin(*w);
  EXPECT_FALSE(o.reported);
  EXPECT_FALSE(o.Done);
  fs_.dedup.SignalChunkCompletion(ctx_, false, *owner);
  o = fs_.dedup.WaitInflightTwin(*w);
  EXPECT_TRUE(o.reported);
  EXPECT_TRUE(o.Done && o.ChunkOnServer);
}

// Storers of the same data, each with its own fingerprinter over the same
// pages, check their extents at once: each chunk registers once and the
// others link to it; the owners then report while their waiters wait, some
// of them already past their limit.
TEST_F(InflightTest, ConcurrentStorersOfOneChunkRegisterItOnce) {
  StartDedup(fs_, 8);
  PagedStream s(*fs_.pages.pagePool, rabin::testing::RandomBytes(8 << 20, 31));
  constexpr int kStorers = 8;
  std::vector<ExtentCollection> lists(kStorers);
  std::vector<std::pair<int, uint64_t>> found(kStorers);
  std::atomic<bool> polling{true};
  std::thread poller([&] {
    while (polling) EXPECT_FALSE(MarshalChunkHasherStats(fs_.dedup.AsyncChunkHasherStats).empty());
  });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::barrier sync(kStorers);
    std::vector<std::thread> storers;
    for (int t = 0; t < kStorers; ++t) {
      storers.emplace_back([&, t] {
        auto fp = fs_.dedup.NewFingerprinter(kMbSize, nullptr, 0, 0, 0);
        s.Feed(*fp, 0, [] { return size_t{kBasePage}; });
        lists[t] = *fp->GetIncrementalExtentList();
        sync.arrive_and_wait();
        found[t] = fs_.dedup.CheckGlobalInflightChunks(ctx_, false, lists[t]);
      });
    }
    for (auto& th : storers) th.join();

    // One owner for each chunk; everybody else linked to it.
    const size_t n = lists[0].size();
    ASSERT_GT(n, 10u);
    EXPECT_EQ(AllListed(), n);
    int linked = 0;
    uint64_t linkedData = 0;
    for (int t = 0; t < kStorers; ++t) {
      linked += found[t].first;
      linkedData += found[t].second;
    }
    EXPECT_EQ(linked, static_cast<int>((kStorers - 1) * n));
    EXPECT_EQ(linkedData, (kStorers - 1) * (8u << 20));
    for (size_t i = 0; i < n; ++i) {
      int owners = 0;
      for (int t = 0; t < kStorers; ++t) {
        const Extent& e = *lists[t][i];
        if (Registered(e)) {
          ++owners;
        } else {
          ASSERT_NE(e.inflightChunk, nullptr);
          EXPECT_TRUE(Registered(*e.inflightChunk));
          EXPECT_EQ(e.inflightChunk->Hash, e.Hash);
        }
      }
      EXPECT_EQ(owners, 1) << "chunk " << i;
    }

    // Owners store and report; waiters wait, odd storers past their limit
    // so that they look while the owners are at work.
    std::vector<std::thread> jobs;
    for (int t = 0; t < kStorers; ++t) {
      jobs.emplace_back([&, t] {
        for (auto& e : lists[t]) {
          if (Registered(*e)) {
            e->Done = e->ChunkOnServer = true;
            e->ChunkID = static_cast<int64_t>(e->Offset) + 1;
            fs_.dedup.SignalChunkCompletion(ctx_, false, *e);
          }
        }
        for (auto& e : lists[t]) {
          if (e->inflightChunk == nullptr) continue;
          if (t % 2 == 1) {
            e->inflightTimer = std::chrono::steady_clock::now() - 1s;
            inflightTwinOutcome early = fs_.dedup.WaitInflightTwin(*e);
            if (early.reported) {
              EXPECT_TRUE(early.Done && early.ChunkOnServer);
            }
            e->inflightTimer = std::chrono::steady_clock::now() + 1h;
          }
          inflightTwinOutcome o = fs_.dedup.WaitInflightTwin(*e);
          EXPECT_TRUE(o.reported);
          EXPECT_TRUE(o.Done && o.ChunkOnServer && !o.failed);
          EXPECT_EQ(o.ChunkID, static_cast<int64_t>(e->Offset) + 1);
        }
      });
    }
    for (auto& th : jobs) th.join();
    EXPECT_EQ(AllListed(), 0u);
  }
  polling = false;
  poller.join();
}

}  // namespace
}  // namespace jorv::mountagent::jorv
