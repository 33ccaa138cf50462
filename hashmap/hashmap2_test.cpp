#include "hashmap/hashmap2.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logs/logs.h"

namespace jorv::hashmap {
namespace {

using namespace std::chrono_literals;

struct Rec {
  int64_t id = 0;
  int version = 0;
};
using RecPtr = std::shared_ptr<const Rec>;
using Map = HashMap2<int64_t, RecPtr>;

// The rows behind a map: a table with a read counter and an injectable
// failure, and a clock the test moves.
struct Backing {
  std::mutex mu;
  std::map<int64_t, int> rows;  // id -> version
  std::atomic<int> reads{0};
  std::atomic<bool> failing{false};
  std::atomic<int64_t> skewNs{0};
  const Clock::time_point base = Clock::now();

  void Put(int64_t id, int version = 1) {
    std::lock_guard g(mu);
    rows[id] = version;
  }
  Map::ReadFromDB Reader() {
    return [this](const int64_t& id) -> Result<std::optional<Map::Record>> {
      reads.fetch_add(1);
      if (failing) return errors::New("database is down");
      std::lock_guard g(mu);
      auto it = rows.find(id);
      if (it == rows.end()) return std::optional<Map::Record>();
      return std::optional<Map::Record>(Map::Record{id, std::make_shared<Rec>(Rec{id, it->second}), nullptr});
    };
  }
  void Advance(Clock::duration d) { skewNs += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  HashMap2Options Options(Clock::duration sweep = 2ms) {
    HashMap2Options o;
    o.sweepInterval = sweep;
    o.removerWait = 10ms;
    // A clock that moves only when the test says, so that no idle time
    // depends on how fast the machine runs the test.
    o.now = [this] { return base + std::chrono::nanoseconds(skewNs.load()); };
    return o;
  }
};

// The owners' expire function: the remover protocol, removing at once.
struct Remover {
  std::atomic<bool> accepting{true};
  std::mutex mu;
  std::set<int64_t> removed;
  Map::ExpireActon Action() {
    return [this](Map& m, const int64_t& key) {
      if (!accepting) return false;
      if (m.AtomicIncRefcount(key, kRemoverMark) > kRemoverMark) {
        m.AtomicIncRefcount(key, -kRemoverMark);
        return false;
      }
      m.Del(key);
      std::lock_guard g(mu);
      removed.insert(key);
      return true;
    };
  }
  std::set<int64_t> Removed() {
    std::lock_guard g(mu);
    return removed;
  }
};

void WaitCycles(const Map& m, uint64_t more) {
  const uint64_t until = m.SweepCycles() + more;
  const auto deadline = Clock::now() + 20s;
  while (m.SweepCycles() < until) {
    ASSERT_LT(Clock::now(), deadline) << "the sweeper does not cycle";
    std::this_thread::sleep_for(1ms);
  }
}

// ---- construction ----

TEST(HashMap2Death, BadArgumentsEndTheProcess) {
  Backing b;
  auto noop = [](Map&, const int64_t&) { return true; };
  struct Case {
    const char* what;
    bool read;
    int64_t maxSize;
    bool expire;
    Clock::duration timeout;
    const char* message;
  } cases[] = {
      {"no reader", false, 0, true, 10min, "readFromDB can not be nil"},
      {"negative bound", true, -1, true, 10min, "invalid max size"},
      {"bound without expire", true, 10, false, 10min, "ExpireAction must be supplied"},
      {"timeout 4 min", true, 10, true, 4min, "invalid timeout value"},
      {"timeout 60 min", true, 10, true, 60min, "invalid timeout value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          logs::SetupConsoleLogger();
          Map::NewHashMap2(c.maxSize, "t", c.timeout, c.read ? b.Reader() : nullptr, nullptr,
                           c.expire ? Map::ExpireActon(noop) : nullptr);
        },
        ::testing::ExitedWithCode(1), c.message);
  }
}

TEST(HashMap2, TimeoutBoundsAndTiers) {
  Backing b;
  Remover r;
  // Both ends of the accepted range.
  auto five = Map::NewHashMap2(10, "t", 5min, b.Reader(), nullptr, r.Action(), b.Options());
  EXPECT_EQ(five->MinimalExpDuring(), 5min);
  auto justBelow = Map::NewHashMap2(10, "t", 60min - 1ms, b.Reader(), nullptr, r.Action(), b.Options());
  EXPECT_EQ(justBelow->MinimalExpDuring(), 60min - 1ms);
  // Caching off: the last tier is one second.
  auto off = Map::NewHashMap2(1, "t", 30min, b.Reader(), nullptr, r.Action(), b.Options());
  EXPECT_EQ(off->MinimalExpDuring(), 1s);
  // No sweeper: the tiers stay as built.
  auto unbounded = Map::NewHashMap2(0, "t", 10min, b.Reader(), nullptr, nullptr, b.Options());
  EXPECT_EQ(unbounded->MinimalExpDuring(), 30min);
  EXPECT_EQ(unbounded->Name(), "t");
  EXPECT_EQ(unbounded->SweepCycles(), 0u);
}

// ---- look-ups ----

TEST(HashMap2, ReadThroughKeepsOneReferencePerGet) {
  Backing b;
  b.Put(1);
  auto m = Map::NewHashMap2(0, "t", 10min, b.Reader(), nullptr, nullptr, b.Options());

  auto first = m->Get(1);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((**first)->id, 1);
  EXPECT_EQ(b.reads, 1);
  EXPECT_EQ(m->AtomicIncRefcount(1, 0), 1);

  auto again = m->Get(1);  // a hit: no read, the same record
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(**again, **first);
  EXPECT_EQ(b.reads, 1);
  EXPECT_EQ(m->AtomicIncRefcount(1, 0), 2);

  m->Release(1);
  m->Release(1);
  EXPECT_EQ(m->AtomicIncRefcount(1, 0), 0);
  auto t = m->TimeoutGet(1);
  ASSERT_TRUE(t.ok() && t->has_value());
  EXPECT_EQ(m->AtomicIncRefcount(1, 0), 0);
  EXPECT_EQ(b.reads, 1);

  // The last access moves with a hit.
  const Clock::time_point before = m->GetTime(1);
  b.Advance(1h);
  ASSERT_TRUE(m->TimeoutGet(1).ok());
  EXPECT_GE(m->GetTime(1) - before, 1h);
}

TEST(HashMap2, MissingAndFailedReadsAreToldApartAndNotStored) {
  Backing b;
  auto m = Map::NewHashMap2(0, "t", 10min, b.Reader(), nullptr, nullptr, b.Options());

  auto none = m->TimeoutGet(7);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(m->UnsafeCacheGet(7).has_value());
  EXPECT_EQ(m->AtomicIncRefcount(7, 1), 0);
  EXPECT_EQ(m->GetTime(7), Clock::time_point{});

  b.failing = true;
  auto failed = m->Get(7);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "database is down");
  EXPECT_FALSE(m->UnsafeCacheGet(7).has_value());

  // Each look-up of an unstored key reads again; once found it is kept.
  b.failing = false;
  b.Put(7);
  const int reads = b.reads;
  auto found = m->TimeoutGet(7);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ(b.reads, reads + 1);
  EXPECT_TRUE(m->UnsafeCacheGet(7).has_value());
}

TEST(HashMap2, SetDelAndReleaseAfterDel) {
  Backing b;
  auto m = Map::NewHashMap2(0, "t", 10min, b.Reader(), nullptr, nullptr, b.Options());
  EXPECT_TRUE(m->Insert(3, std::make_shared<Rec>(Rec{3, 5})));
  auto got = m->Get(3);  // held
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((**got)->version, 5);
  EXPECT_EQ(b.reads, 0);

  // Set replaces the value and starts the bookkeeping afresh.
  EXPECT_TRUE(m->Set(3, std::make_shared<Rec>(Rec{3, 6})));
  EXPECT_EQ(m->AtomicIncRefcount(3, 0), 0);
  EXPECT_EQ((*m->UnsafeCacheGet(3))->version, 6);

  m->Del(3);
  m->Release(3);  // the entry is gone: nothing happens
  EXPECT_FALSE(m->UnsafeCacheGet(3).has_value());
  EXPECT_EQ(m->AtomicIncRefcount(3, 0), 0);
  m->Insert(3, std::make_shared<Rec>(Rec{3, 7}));
  EXPECT_EQ(m->AtomicIncRefcount(3, 0), 0);
}

// ---- from many threads ----

constexpr int kThreads = 16;

TEST(HashMap2Concurrency, OneReadPerMissFromSixteenThreads) {
  Backing b;
  constexpr int kPerThread = 50;
  for (int i = 0; i < kThreads * kPerThread; ++i) b.Put(i);
  auto m = Map::NewHashMap2(0, "t", 10min, b.Reader(), nullptr, nullptr, b.Options());

  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Each thread misses its own keys first, then all threads hit all keys.
      for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
        auto r = m->Get(i);
        if (r.ok() && r->has_value()) m->Release(i);
      }
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < kThreads * kPerThread; ++i) {
          auto r = (i % 2) ? m->TimeoutGet(i) : m->Get(i);
          ASSERT_TRUE(r.ok() && r->has_value());
          ASSERT_EQ((**r)->id, i);
          if (i % 2 == 0) m->Release(i);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(b.reads, kThreads * kPerThread);
  for (int i = 0; i < kThreads * kPerThread; ++i) EXPECT_EQ(m->AtomicIncRefcount(i, 0), 0) << i;
}

// A remover's mark holds every Get back until the entry is deleted (then
// the look-ups read through and share the one stored record) or the mark is
// taken back (then they get the cached record without a read).
TEST(HashMap2Concurrency, RemoverProtocol) {
  for (bool deleteIt : {true, false}) {
    SCOPED_TRACE(deleteIt ? "remover deletes" : "remover takes the mark back");
    Backing b;
    b.Put(1, 2);
    auto m = Map::NewHashMap2(0, "t", 10min, b.Reader(), nullptr, nullptr, b.Options());
    m->Insert(1, std::make_shared<Rec>(Rec{1, 1}));

    ASSERT_EQ(m->AtomicIncRefcount(1, kRemoverMark), kRemoverMark);  // nobody held it
    std::atomic<int> returned{0};
    std::vector<RecPtr> got(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        auto r = m->Get(1);
        if (r.ok() && r->has_value()) got[t] = **r;
        returned.fetch_add(1);
      });
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(returned, 0) << "a Get returned an entry under a remover's mark";
    if (deleteIt) {
      m->Del(1);
    } else {
      m->AtomicIncRefcount(1, -kRemoverMark);
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(m->AtomicIncRefcount(1, 0), kThreads);
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_TRUE(got[t]) << t;
      EXPECT_EQ(got[t], got[0]) << "look-ups of one key returned different records";
    }
    EXPECT_EQ(got[0]->version, deleteIt ? 2 : 1);
    if (deleteIt) {
      EXPECT_GE(b.reads, 1);
      EXPECT_LE(b.reads, kThreads);
    } else {
      EXPECT_EQ(b.reads, 0);
    }
  }
}

TEST(HashMap2Concurrency, RemoverBacksOffFromAHeldEntry) {
  Backing b;
  b.Put(1);
  auto m = Map::NewHashMap2(0, "t", 10min, b.Reader(), nullptr, nullptr, b.Options());
  ASSERT_TRUE(m->Get(1).ok());  // held
  EXPECT_EQ(m->AtomicIncRefcount(1, kRemoverMark), kRemoverMark + 1);
  EXPECT_EQ(m->AtomicIncRefcount(1, -kRemoverMark), 1);
  auto r = m->TimeoutGet(1);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(b.reads, 1);
}

// ---- the sweeper ----

// Bound 1000: nothing goes below nine tenths; at 1000 entries one cycle
// takes overflow + 1 = 101 idle entries, never one held, and later cycles
// none (899 are left).
TEST(HashMap2Concurrency, SweepsAtNineTenthsOfTheBound) {
  struct Case {
    int entries;
    size_t expired;
  } cases[] = {{899, 0}, {900, 1}, {1000, 101}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    Backing b;
    Remover r;
    b.Put(0);
    auto m = Map::NewHashMap2(1000, "t", 5min, b.Reader(), nullptr, r.Action(), b.Options());
    ASSERT_TRUE(m->Get(0).ok());  // held for good
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 1 + t; i < c.entries; i += kThreads) m->Insert(i, std::make_shared<Rec>(Rec{i, 1}));
      });
    }
    for (auto& t : ts) t.join();
    WaitCycles(*m, 2);
    EXPECT_TRUE(r.Removed().empty()) << "fresh entries were offered";
    b.Advance(13h);
    WaitCycles(*m, 3);
    std::set<int64_t> removed = r.Removed();
    EXPECT_EQ(removed.size(), c.expired);
    EXPECT_EQ(removed.count(0), 0u) << "a held entry was offered";
    for (int64_t k : removed) EXPECT_FALSE(m->UnsafeCacheGet(k).has_value());
  }
}

// Tiers go longest first: the entries idle over 12 h are offered before
// those idle only 2 h.
TEST(HashMap2Concurrency, SweepTakesTheLongestIdleFirst) {
  Backing b;
  Remover r;
  r.accepting = false;  // while the ages are set up
  auto m = Map::NewHashMap2(1000, "t", 5min, b.Reader(), nullptr, r.Action(), b.Options());
  for (int i = 0; i < 500; ++i) m->Insert(i, std::make_shared<Rec>(Rec{i, 1}));
  b.Advance(11h);
  for (int i = 500; i < 1000; ++i) m->Insert(i, std::make_shared<Rec>(Rec{i, 1}));
  b.Advance(2h);
  r.accepting = true;
  WaitCycles(*m, 3);
  std::set<int64_t> removed = r.Removed();
  EXPECT_EQ(removed.size(), 101u);
  for (int64_t k : removed) EXPECT_LT(k, 500) << "an entry idle 2 h went before one idle 13 h";
}

// Bound 1 (caching off): every entry idle over a second that nobody holds
// goes at the next cycle.
TEST(HashMap2Concurrency, SweepsAtBoundOne) {
  Backing b;
  Remover r;
  b.Put(1);
  auto m = Map::NewHashMap2(1, "t", 30min, b.Reader(), nullptr, r.Action(), b.Options());
  ASSERT_TRUE(m->Get(1).ok());  // held
  for (int i = 2; i <= 4; ++i) m->Insert(i, std::make_shared<Rec>(Rec{i, 1}));
  WaitCycles(*m, 2);
  EXPECT_TRUE(r.Removed().empty()) << "entries idle under a second were offered";
  b.Advance(2s);
  WaitCycles(*m, 2);
  EXPECT_EQ(r.Removed(), (std::set<int64_t>{2, 3, 4}));
  EXPECT_TRUE(m->UnsafeCacheGet(1).has_value());
  m->Release(1);
  b.Advance(2s);
  WaitCycles(*m, 2);
  EXPECT_EQ(r.Removed().count(1), 1u);
}

// ---- iterations ----

std::vector<int64_t> Drain(Map::Queue& q) {
  std::vector<int64_t> keys;
  while (auto kv = q.Pop()) keys.push_back(kv->Key);
  return keys;
}

TEST(HashMap2Concurrency, IterCacheVisitsEveryEntryOrEndsEarly) {
  Backing b;
  auto m = Map::NewHashMap2(0, "t", 10min, b.Reader(), nullptr, nullptr, b.Options());
  for (int i = 0; i < 100; ++i) m->Insert(i, std::make_shared<Rec>(Rec{i, 1}));

  // Several consumers at once, each seeing every entry once.
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      std::vector<int64_t> keys = Drain(*m->IterCache());
      EXPECT_EQ(std::set<int64_t>(keys.begin(), keys.end()).size(), 100u);
      EXPECT_EQ(keys.size(), 100u);
    });
  }
  for (auto& t : ts) t.join();

  // CloseIter on the first item: the producer stops (one item ahead, and
  // one more push may have been under way) and closes the queue.
  auto q = m->IterCache();
  auto first = q->Pop();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->ExitIter);
  first->CloseIter();
  EXPECT_LE(Drain(*q).size(), 2u);
  EXPECT_TRUE(q->closed());

  // A consumer that stops taking: the producer gives up after the idle time.
  HashMap2Options o = b.Options();
  o.iterIdle = 50ms;
  auto impatient = Map::NewHashMap2(0, "t", 10min, b.Reader(), nullptr, nullptr, o);
  for (int i = 0; i < 100; ++i) impatient->Insert(i, std::make_shared<Rec>(Rec{i, 1}));
  auto idle = impatient->IterCache();
  for (auto deadline = Clock::now() + 20s; !idle->closed();) {
    ASSERT_LT(Clock::now(), deadline) << "the producer waits for its consumer past the idle time";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Drain(*idle).size(), 1u);
  EXPECT_TRUE(idle->closed());
}

TEST(HashMap2Concurrency, IterSlowStreamsTheIterator) {
  Backing b;
  for (int i = 0; i < 100; ++i) b.Put(i);
  std::atomic<int> sent{0};
  auto iterate = [&](Map::Queue& out) {
    auto exit = NewIterExit();
    std::map<int64_t, int> rows;
    {
      std::lock_guard g(b.mu);
      rows = b.rows;
    }
    for (auto& [id, version] : rows) {
      if (exit->Closed() || out.Push(Map::Record{id, std::make_shared<Rec>(Rec{id, version}), exit}, &exit->context()) !=
          sync::QueueStatus::Ok) {
        return;
      }
      sent.fetch_add(1);
    }
  };
  auto m = Map::NewHashMap2(0, "t", 10min, b.Reader(), iterate, nullptr, b.Options());
  std::vector<int64_t> all = Drain(*m->IterSlow());
  EXPECT_EQ(all.size(), 100u);
  EXPECT_EQ(b.reads, 0);
  EXPECT_FALSE(m->UnsafeCacheGet(0).has_value()) << "an iteration filled the cache";

  sent = 0;
  auto q = m->IterSlow();
  auto first = q->Pop();
  ASSERT_TRUE(first);
  first->CloseIter();
  EXPECT_LE(Drain(*q).size(), 2u);
  EXPECT_LE(sent.load(), 3);

  // No iterator: an empty, closed stream.
  auto none = Map::NewHashMap2(0, "t", 10min, b.Reader(), nullptr, nullptr, b.Options());
  EXPECT_TRUE(Drain(*none->IterSlow()).empty());
}

}  // namespace
}  // namespace jorv::hashmap
