/*
 * Drives LockManager from several threads and checks both the grants and the exact JSON text of
 * the lock dump. Since a hold belongs to the thread that made the request, steps run on actors
 * that each keep one thread. A blocked request is first seen in the dump and later through its
 * future, and this two-part check lets the tests fix the queue order before the next step. The
 * expected text is built by small formatters that mirror the dump's layout. The last two tests use
 * plain threads instead, and look for overlapping holders or lost updates under contention.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/logs/logs.h"
#include "common/logs/logtest.h"
#include "mount-agent/jorv/namespace/lock_mgr.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;

// A thread that runs the steps handed to it, so that every request it makes
// carries its own, stable owner number.
class Actor {
 public:
  // The number has to be read on the new thread itself, because that is the number its lock
  // requests will carry as GoID.
  explicit Actor(LockManager& mgr) : mgr_(mgr), thread_([this] { loop(); }) {
    id_ = Run([] { return static_cast<int64_t>(logs::ThreadNumber()); }).get();
  }
  // Closing the queue ends loop(). An actor still blocked in a request would keep the join that
  // follows waiting, so a test must let its waiters finish first.
  ~Actor() { jobs_.Close(); }

  int64_t id() const { return id_; }

  template <class F>
  auto Run(F f) -> std::future<decltype(f())> {
    // The task is held by shared_ptr because std::function needs a copyable callable and a
    // packaged_task can only be moved.
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto fut = task->get_future();
    jobs_.Push([task] { (*task)(); });
    return fut;
  }

  // Does not wait for the outcome. While the request is blocked, later steps handed to the same
  // actor stay in its queue.
  std::future<bool> Async(lockReqType t, LockCategory c, std::string key, std::string src = "") {
    return Run([this, t, c, key = std::move(key), src = std::move(src)] {
      // Made inside the job so that the actor's thread becomes the owner. The Unlock step uses a
      // different request object than the Lock step, which works because holds are matched by
      // thread number.
      LockRequest req(mgr_, c, key, src);
      switch (t) {
        case lockReqLock: return req.Lock();
        case lockReqRLock: return req.RLock();
        case lockReqTryLock: return req.TryLock();
        case lockReqTryRLock: return req.TryRLock();
        // Unlock reports nothing, so true here means only that the call has returned.
        default: req.Unlock(); return true;
      }
    });
  }
  std::future<bool> LockAsync(const std::string& key, const std::string& src) {
    return Async(lockReqLock, LockCategoryInodeChildren, key, src);
  }
  // Waits for the reply, so it suits requests expected to be answered at once; one that must queue
  // belongs in LockAsync.
  bool Lock(const std::string& key, const std::string& src = "") {
    return LockAsync(key, src).get();
  }
  bool RLock(const std::string& key, const std::string& src = "") {
    return Async(lockReqRLock, LockCategoryInodeChildren, key, src).get();
  }
  bool TryLock(const std::string& key) { return Async(lockReqTryLock, LockCategoryInodeChildren, key).get(); }
  // Returns only after the release has run, so a dump taken next already shows the hold gone.
  void Unlock(const std::string& key, LockCategory c = LockCategoryInodeChildren) {
    Async(lockReqUnlock, c, key).get();
  }

 private:
  void loop() {
    std::function<void()> job;
    while (jobs_.Pop(job) == sync::QueueStatus::Ok) job();
  }

  LockManager& mgr_;
  int64_t id_ = 0;
  sync::BoundedQueue<std::function<void()>> jobs_{16};
  // Declared last so that it starts after jobs_ is built and is joined before jobs_ is destroyed.
  std::jthread thread_;
};

// The category and key only fill the constructor's parameters: showing takes no lock and adds no
// entry for them.
std::string Dump(LockManager& mgr) { return mgr.NewLockRequest(LockCategoryNone, "0", "").ShowLock(); }

// Waits (generously) until the dump holds `part`; the dump last seen.
std::string WaitForDump(LockManager& mgr, const std::string& part) {
  // Polling is needed because a future that is not ready cannot tell a queued request from one
  // that has not yet run. On timeout the failure is recorded and the test carries on with the last
  // dump.
  std::string d;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    d = Dump(mgr);
    if (d.find(part) != std::string::npos) return d;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "never saw " << part << " in " << d;
  return d;
}

// A zero wait only peeks, leaving the result in the future for a later get().
bool Ready(std::future<bool>& f) { return f.wait_for(0s) == std::future_status::ready; }
// The waiting request ends (within a generous bound) and was granted.
bool GrantedInTime(std::future<bool>& f) { return f.wait_for(60s) == std::future_status::ready && f.get(); }

// The dump's forms of owners and locks.
std::string Owner(const Actor& a, int mode, const std::string& src = "") {
  // Doubled braces are fmt's escape for a literal brace. Mode 1 is shared and 2 exclusive; src
  // goes in unescaped, so it must be plain text.
  return fmt::format(R"({{"GoID":{},"LockMode":{},"Source":"{}"}})", a.id(), mode, src);
}
struct Held {
  const Actor* actor;
  int mode;
  std::string src;
};
// The expected text of one lock. Without waiters the field reads null, meaning none was ever
// queued; an empty vector gives [], meaning some were queued and all have left.
std::string Item(int cat, int mode, int xWaiters, const std::string& key, std::vector<Held> holders,
                 std::optional<std::vector<std::string>> waiters) {
  // Holders are ordered by the decimal text of their numbers, so thread 10 comes before thread 9.
  std::sort(holders.begin(), holders.end(), [](const Held& a, const Held& b) {
    return std::to_string(a.actor->id()) < std::to_string(b.actor->id());
  });
  std::vector<std::string> hs;
  for (const Held& h : holders) hs.push_back(fmt::format(R"("{}":{})", h.actor->id(), Owner(*h.actor, h.mode, h.src)));
  std::string ws = waiters ? fmt::format("[{}]", fmt::join(*waiters, ",")) : "null";
  return fmt::format(R"("{}":{{"LockCategory":{},"LockMode":{},"XLockWaiter":{},"Key":"{}","Holders":{{{}}},"Waiters":{}}})",
                     key, cat, mode, xWaiters, key, fmt::join(hs, ","), ws);
}
// 4 is the number of LockCategoryInodeChildren, the category the Actor helpers use by default.
std::string Cat4(const std::string& items) { return R"({"4":{)" + items + "}}"; }

class LockMgrTest : public ::testing::Test {
 protected:
  std::unique_ptr<LockManager> mgr_ = NewLockMgr();
};

TEST_F(LockMgrTest, EmptyDumpAndShowMakesNoLock) {
  EXPECT_EQ(Dump(*mgr_), "{}");
  // The second dump would show an entry if the first had created one.
  EXPECT_EQ(Dump(*mgr_), "{}");
}

TEST_F(LockMgrTest, SharersReenterAndOneUnlockFreesAHold) {
  Actor a(*mgr_), b(*mgr_);
  EXPECT_TRUE(a.RLock("7", "a1"));
  EXPECT_TRUE(b.RLock("7", "b1"));
  EXPECT_TRUE(a.RLock("7", "a2"));  // re-entrance changes nothing
  EXPECT_EQ(Dump(*mgr_), Cat4(Item(4, 1, 0, "7", {{&a, 1, "a1"}, {&b, 1, "b1"}}, std::nullopt)));
  // One release ends the hold although a asked twice; the source stayed "a1" from the first grant.
  a.Unlock("7");
  EXPECT_EQ(Dump(*mgr_), Cat4(Item(4, 1, 0, "7", {{&b, 1, "b1"}}, std::nullopt)));
  b.Unlock("7");
  EXPECT_EQ(Dump(*mgr_), R"({"4":{}})");  // the key goes, its category stays
}

TEST_F(LockMgrTest, ExclusiveHolderReentersSharedAndOneUnlockFrees) {
  Actor a(*mgr_), b(*mgr_);
  EXPECT_TRUE(a.Lock("7", "x"));
  // A weaker request by the exclusive holder does not downgrade it: the dump below still shows
  // mode 2 and source "x".
  EXPECT_TRUE(a.RLock("7", "s"));
  EXPECT_TRUE(a.Lock("7", "x2"));
  EXPECT_EQ(Dump(*mgr_), Cat4(Item(4, 2, 0, "7", {{&a, 2, "x"}}, std::nullopt)));
  EXPECT_FALSE(b.TryLock("7"));  // no trace: no waiter list appears
  EXPECT_FALSE(b.Async(lockReqTryRLock, LockCategoryInodeChildren, "7").get());
  EXPECT_EQ(Dump(*mgr_), Cat4(Item(4, 2, 0, "7", {{&a, 2, "x"}}, std::nullopt)));
  a.Unlock("7");
  EXPECT_EQ(Dump(*mgr_), R"({"4":{}})");
}

TEST_F(LockMgrTest, SoleSharerUpgradesAtOnce) {
  Actor a(*mgr_), b(*mgr_);
  EXPECT_TRUE(a.RLock("9", "s"));
  EXPECT_TRUE(a.Lock("9", "x"));
  // The lock is exclusive; the holder's own entry keeps the mode it got.
  EXPECT_EQ(Dump(*mgr_), Cat4(Item(4, 2, 0, "9", {{&a, 1, "s"}}, std::nullopt)));
  // Refused because the lock itself is in mode 2, even though a's own entry still says 1.
  EXPECT_FALSE(b.Async(lockReqTryRLock, LockCategoryInodeChildren, "9").get());
  a.Unlock("9");
  EXPECT_EQ(Dump(*mgr_), R"({"4":{}})");
}

TEST_F(LockMgrTest, UpgradeRefusedWhileExclusiveWaitsAndNewSharerStillGranted) {
  Actor a(*mgr_), b(*mgr_), c(*mgr_), d(*mgr_);
  ASSERT_TRUE(a.RLock("5", "a"));
  ASSERT_TRUE(b.RLock("5", "b"));
  // Puts an exclusive waiter in the queue, which is the condition for refusing a's upgrade below.
  auto cLock = c.LockAsync("5", "c");
  WaitForDump(*mgr_, Owner(c, 2, "c"));
  EXPECT_FALSE(a.Lock("5", "a-up"));  // at once, not after waiting
  EXPECT_TRUE(d.RLock("5", "d"));     // although c waits
  EXPECT_EQ(Dump(*mgr_), Cat4(Item(4, 1, 1, "5", {{&a, 1, "a"}, {&b, 1, "b"}, {&d, 1, "d"}},
                                   std::vector<std::string>{Owner(c, 2, "c")})));
  a.Unlock("5");
  b.Unlock("5");
  // The late sharer d also has to leave before c can hold alone.
  EXPECT_FALSE(Ready(cLock));
  d.Unlock("5");
  ASSERT_TRUE(GrantedInTime(cLock));
  // The waiter list is now [] rather than null, since c was once queued.
  EXPECT_EQ(Dump(*mgr_), Cat4(Item(4, 2, 0, "5", {{&c, 2, "c"}}, std::vector<std::string>{})));
  c.Unlock("5");
  EXPECT_EQ(Dump(*mgr_), R"({"4":{}})");
}

TEST_F(LockMgrTest, ReleaseGrantsLeadingSharersThenTheExclusiveAlone) {
  Actor a(*mgr_), b(*mgr_), c(*mgr_), d(*mgr_), e(*mgr_);
  ASSERT_TRUE(a.Lock("3", "a"));
  std::vector<std::string> queued;
  auto enqueue = [&](Actor& who, lockReqType t, int mode, const char* src) {
    auto f = who.Async(t, LockCategoryInodeChildren, "3", src);
    queued.push_back(Owner(who, mode, src));
    // The closing bracket matches only when this owner is last in the waiter list, so each request
    // is known to be queued before the next is sent.
    WaitForDump(*mgr_, fmt::format("{}]", queued.back()));
    return f;
  };
  auto fb = enqueue(b, lockReqRLock, 1, "b");
  auto fc = enqueue(c, lockReqRLock, 1, "c");
  auto fd = enqueue(d, lockReqLock, 2, "d");
  auto fe = enqueue(e, lockReqRLock, 1, "e");
  EXPECT_EQ(Dump(*mgr_), Cat4(Item(4, 2, 1, "3", {{&a, 2, "a"}}, queued)));

  // The grant runs down the queue through b and c and stops at d. The sharer e stays behind d,
  // although a newly arriving sharer could have joined b and c.
  a.Unlock("3");
  ASSERT_TRUE(GrantedInTime(fb) && GrantedInTime(fc));
  EXPECT_EQ(Dump(*mgr_), Cat4(Item(4, 1, 1, "3", {{&b, 1, "b"}, {&c, 1, "c"}},
                                   std::vector<std::string>{Owner(d, 2, "d"), Owner(e, 1, "e")})));
  EXPECT_FALSE(Ready(fd) || Ready(fe));

  b.Unlock("3");
  EXPECT_FALSE(Ready(fd));
  c.Unlock("3");
  ASSERT_TRUE(GrantedInTime(fd));
  EXPECT_EQ(Dump(*mgr_), Cat4(Item(4, 2, 0, "3", {{&d, 2, "d"}}, std::vector<std::string>{Owner(e, 1, "e")})));
  EXPECT_FALSE(Ready(fe));

  d.Unlock("3");
  ASSERT_TRUE(GrantedInTime(fe));
  e.Unlock("3");
  EXPECT_EQ(Dump(*mgr_), R"({"4":{}})");
}

// Two sharers both asking for exclusive: the second is refused, lets go of
// its share and asks again; the first is granted once it holds alone.
TEST_F(LockMgrTest, TwoSharersAskingExclusiveBothFinish) {
  Actor a(*mgr_), b(*mgr_), c(*mgr_);
  ASSERT_TRUE(a.RLock("8", "a"));
  ASSERT_TRUE(b.RLock("8", "b"));
  // a waits while keeping its share, so it appears below as both holder and waiter.
  auto aUp = a.LockAsync("8", "a-up");
  WaitForDump(*mgr_, Owner(a, 2, "a-up"));
  auto cLock = c.LockAsync("8", "c");
  WaitForDump(*mgr_, Owner(c, 2, "c"));
  EXPECT_EQ(Dump(*mgr_), Cat4(Item(4, 1, 2, "8", {{&a, 1, "a"}, {&b, 1, "b"}},
                                   std::vector<std::string>{Owner(a, 2, "a-up"), Owner(c, 2, "c")})));

  EXPECT_FALSE(b.Lock("8", "b-up"));  // an exclusive request already waits
  b.Unlock("8");                      // only its share was left: release, retry
  ASSERT_TRUE(GrantedInTime(aUp));
  EXPECT_EQ(Dump(*mgr_), Cat4(Item(4, 2, 1, "8", {{&a, 1, "a"}}, std::vector<std::string>{Owner(c, 2, "c")})));
  // b holds nothing now, so it is queued behind c instead of being refused.
  auto bRetry = b.LockAsync("8", "b-retry");
  WaitForDump(*mgr_, Owner(b, 2, "b-retry"));

  a.Unlock("8");
  ASSERT_TRUE(GrantedInTime(cLock));
  EXPECT_FALSE(Ready(bRetry));
  c.Unlock("8");
  ASSERT_TRUE(GrantedInTime(bRetry));
  b.Unlock("8");
  EXPECT_EQ(Dump(*mgr_), R"({"4":{}})");
}

TEST_F(LockMgrTest, DumpSortsByTextAndEscapesLikeTheAgent) {
  Actor a(*mgr_);
  EXPECT_TRUE(a.Async(lockReqLock, LockCategoryRecon, "RECONLOCK", "<&>").get());
  EXPECT_TRUE(a.Async(lockReqLock, LockCategoryUploadCache, "12", "").get());
  // By text "100" sorts before "12", the reverse of numeric order, which is what the first
  // comparison checks.
  EXPECT_TRUE(a.Async(lockReqLock, LockCategoryUploadCache, "100", "").get());
  std::string d = Dump(*mgr_);
  EXPECT_LT(d.find(R"("1":{"100":)"), d.find(R"("12":)")) << d;
  EXPECT_LT(d.find(R"("12":)"), d.find(R"("7":{"RECONLOCK":)")) << d;
  // The raw string keeps the backslashes, so the dump must contain the escapes themselves and not
  // the characters.
  EXPECT_NE(d.find(R"("Source":"\u003c\u0026\u003e")"), std::string::npos) << d;
  a.Unlock("RECONLOCK", LockCategoryRecon);
  a.Unlock("12", LockCategoryUploadCache);
  a.Unlock("100", LockCategoryUploadCache);
  EXPECT_EQ(Dump(*mgr_), R"({"1":{},"7":{}})");
}

TEST_F(LockMgrTest, BadUnlocksLogTheirErrorAndChangeNothing) {
  logs::testing::TempDir dir;
  std::string log = logs::testing::SetupFileLogger(dir.path());
  Actor a(*mgr_), b(*mgr_);
  b.Unlock("1", LockCategoryRecon);  // no lock of that category was ever made
  ASSERT_TRUE(a.Lock("2"));
  b.Unlock("3");  // the category exists, the key does not
  b.Unlock("2");  // held by a
  EXPECT_EQ(Dump(*mgr_), Cat4(Item(4, 2, 0, "2", {{&a, 2, ""}}, std::nullopt)));
  a.Unlock("2");
  // Flushes the log lines to the file before it is read back.
  logs::PackageLogger().Sync();

  std::vector<std::string> errors;
  for (const std::string& line : logs::testing::Lines(logs::testing::ReadFile(log))) {
    if (line.find("\tERROR\t") != std::string::npos) errors.push_back(line);
  }
  // Fatal on a mismatch, because the loop below indexes three entries. Their order is fixed, as
  // every Unlock above waits for its step to finish.
  ASSERT_EQ(errors.size(), 3u) << logs::testing::ReadFile(log);
  const std::pair<const char*, std::string> want[] = {
      {"] Try to unlock an invalid lock type\t", fmt::format(R"({{"GoId": {}, "catalog": 7, "key": "1"}})", b.id())},
      {"] Try to unlock an invalid lock\t", fmt::format(R"({{"GoId": {}, "catalog": 4, "key": "3"}})", b.id())},
      {"] Try to unlock a lock which held by others\t", fmt::format(R"({{"GoId": {}, "catalog": 4, "key": "2"}})", b.id())},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(errors[i].find(want[i].first), std::string::npos) << errors[i];
    EXPECT_NE(errors[i].find(want[i].second), std::string::npos) << errors[i];
  }
}

// Many threads on few keys, mixing every kind of request and upgrades: never
// an exclusive holder beside another holder, and nothing left at the end.
TEST_F(LockMgrTest, StressNeverMixesExclusiveWithOthers) {
  constexpr int kThreads = 16, kIters = 600, kKeys = 3;
  struct Counts {
    std::atomic<int> readers{0}, writers{0};
  };
  Counts counts[kKeys];
  std::atomic<int> violations{0}, refusedUpgrades{0};
  // Called while the lock is held exclusively, when the counts cannot change unless another holder
  // got in.
  auto check = [&](Counts& c, int readers, int writers) {
    if (c.readers.load() != readers || c.writers.load() != writers) ++violations;
  };
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread's index repeats each thread's choices from run to run; only the
      // interleaving varies.
      std::mt19937 rng(t);
      for (int i = 0; i < kIters; ++i) {
        int k = static_cast<int>(rng() % kKeys);
        Counts& c = counts[k];
        // Key 0 lives in a different category from keys 1 and 2, so the final dump lists two
        // emptied categories.
        LockRequest req(*mgr_, k == 0 ? LockCategoryFpRange : LockCategoryInodeChildren,
                        std::to_string(k), "stress");
        auto exclusive = [&] {
          check(c, 0, 0);
          ++c.writers;
          // Yielding inside the hold gives other threads a chance to get in wrongly and be
          // counted.
          std::this_thread::yield();
          check(c, 0, 1);
          --c.writers;
        };
        auto shared = [&] {
          // Other readers are legitimate here, so only a writer counts as a violation.
          if (c.writers.load() != 0) ++violations;
          ++c.readers;
          std::this_thread::yield();
          if (c.writers.load() != 0) ++violations;
          --c.readers;
        };
        switch (rng() % 5) {
          case 0:
            // Never refused: the thread holds nothing at this point, and only a sharer's upgrade
            // can be turned down.
            if (!req.Lock()) ++violations;
            exclusive();
            break;
          case 1:
            if (!req.RLock()) ++violations;
            shared();
            break;
          case 2:
            // Skips the Unlock at the end of the loop body, since a refused try holds nothing.
            if (!req.TryLock()) continue;
            exclusive();
            break;
          case 3:
            if (!req.TryRLock()) continue;
            shared();
            break;
          default:
            if (!req.RLock()) ++violations;
            ++c.readers;
            if (c.writers.load() != 0) ++violations;
            --c.readers;  // before asking: others may see us as gone
            if (req.Lock()) {
              exclusive();
            } else {
              ++refusedUpgrades;
            }
            break;
        }
        // Frees whatever the chosen case left: an exclusive hold, a share, an upgraded share, or
        // the share kept after a refusal, whose release lets the waiting exclusive request go on.
        req.Unlock();
      }
    });
  }
  // Destroying the jthreads joins them, so the totals are read after all work has ended.
  threads.clear();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(Dump(*mgr_), R"({"4":{},"5":{}})");
}

// More requesters than the request queue holds, all on one key at once.
TEST_F(LockMgrTest, MoreRequestersThanTheQueueHoldsLoseNothing) {
  constexpr int kThreads = 128, kRounds = 20;
  long counter = 0;  // guarded by the lock alone
  // Holds the threads back until all 128 have arrived, so that they contend from the first round.
  std::latch start(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        LockRequest req(*mgr_, LockCategoryInodeChildren, "hot", "");
        ASSERT_TRUE(req.Lock());
        // Reading and writing back in two steps makes overlap visible: two holders that both read
        // 5 would both write 6 and lose one count.
        long seen = counter;
        counter = seen + 1;
        req.Unlock();
      }
    });
  }
  threads.clear();
  // 128 threads times 20 rounds gives 2560 when no update was lost.
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(Dump(*mgr_), R"({"4":{}})");
}

}  // namespace
}  // namespace jorv::mountagent::jorv
