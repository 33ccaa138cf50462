#include "common/sync/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace jorv::sync {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, FifoAcrossProducersAndConsumersAndDrainsOnClose) {
  BoundedQueue<int> q(4);
  constexpr int kPerProducer = 5000;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(q.Push(p * kPerProducer + i), QueueStatus::Ok);
    });
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::jthread> consumers;
  for (int c = 0; c < 3; ++c)
    consumers.emplace_back([&] {
      int v = 0;
      while (q.Pop(v) == QueueStatus::Ok) {
        sum += v;
        ++count;
        ASSERT_LE(q.size(), q.capacity());
      }
    });
  producers.clear();
  q.Close();
  consumers.clear();
  long n = 4L * kPerProducer;
  EXPECT_EQ(count, n);
  EXPECT_EQ(sum, n * (n - 1) / 2);
  EXPECT_EQ(q.Push(1), QueueStatus::Closed);
}

TEST(BoundedQueue, PushBlocksWhenFullAndTimesOut) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  EXPECT_FALSE(q.TryPush(2));
  EXPECT_EQ(q.Push(2, nullptr, Clock::now() + 20ms), QueueStatus::Timeout);
  int v = 0;
  EXPECT_EQ(q.TryPop(v), QueueStatus::Ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q.TryPop(v), QueueStatus::Timeout);
  EXPECT_FALSE(q.PopFor(10ms).has_value());
}

TEST(BoundedQueue, QuietPushesKeepOrderAndWakeAConsumerAtHalfFull) {
  BoundedQueue<int> q(8);
  ASSERT_TRUE(q.TryPushQuiet(1));
  ASSERT_TRUE(q.TryPush(2));
  ASSERT_TRUE(q.TryPushQuiet(3));
  for (int want : {1, 2, 3}) {
    int v = 0;
    ASSERT_EQ(q.TryPop(v), QueueStatus::Ok);
    EXPECT_EQ(v, want);
  }
  // A consumer that waits without a deadline of its own: only the push that
  // fills half the queue may wake it (the long deadline turns a missing wake
  // into a failure instead of a hang).
  int first = 0;
  QueueStatus st = QueueStatus::Closed;
  std::jthread consumer([&] { st = q.Pop(first, nullptr, Clock::now() + 60s); });
  for (int i = 10; i < 14; ++i) ASSERT_TRUE(q.TryPushQuiet(i));
  consumer.join();
  ASSERT_EQ(st, QueueStatus::Ok);
  EXPECT_EQ(first, 10);
  for (int want : {11, 12, 13}) {
    int v = 0;
    ASSERT_EQ(q.TryPop(v), QueueStatus::Ok);
    EXPECT_EQ(v, want);
  }
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(q.TryPushQuiet(i));
  EXPECT_FALSE(q.TryPushQuiet(8)) << "a full queue takes no more";
  q.Close();
  EXPECT_FALSE(q.TryPushQuiet(9));
}

TEST(BoundedQueue, ContextCancelWakesBlockedPop) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  int v;
  EXPECT_EQ(q.Pop(v, &ctx), QueueStatus::Cancelled);
  EXPECT_EQ(ctx.Err().Message(), "context canceled");
}

// Waits that watch a context still end on what the queue itself does, and on
// the context's own deadline; a wait's subscription ends with the wait.
TEST(BoundedQueue, ContextWaitsEndOnQueueEventsAndDeadlines) {
  enum class Op { Pop, Push };
  enum class Event { Push, Pop, Close, Cancel, Deadline };
  struct Case {
    Op op;
    Event event;
    QueueStatus want;
  } cases[] = {
      {Op::Pop, Event::Push, QueueStatus::Ok},         {Op::Pop, Event::Close, QueueStatus::Closed},
      {Op::Pop, Event::Deadline, QueueStatus::Cancelled}, {Op::Push, Event::Pop, QueueStatus::Ok},
      {Op::Push, Event::Cancel, QueueStatus::Cancelled}, {Op::Push, Event::Close, QueueStatus::Closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(&c - cases));
    BoundedQueue<int> q(1);
    if (c.op == Op::Push) {
      ASSERT_TRUE(q.TryPush(1));
    }
    auto [base, cancel] = Context::WithCancel(Context::Background());
    Context ctx = base;
    if (c.event == Event::Deadline) ctx = Context::WithTimeout(base, 30ms).first;
    std::jthread t([&, cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      int v = 0;
      switch (c.event) {
        case Event::Push: q.Push(7); break;
        case Event::Pop: q.Pop(v); break;
        case Event::Close: q.Close(); break;
        case Event::Cancel: cancel(); break;
        case Event::Deadline: break;
      }
    });
    int v = 0;
    QueueStatus got = c.op == Op::Pop ? q.Pop(v, &ctx) : q.Push(2, &ctx);
    EXPECT_EQ(got, c.want);
    if (c.op == Op::Pop && got == QueueStatus::Ok) {
      EXPECT_EQ(v, 7);
    }
    if (c.op == Op::Push && got == QueueStatus::Ok) {
      EXPECT_EQ(q.TryPop(v), QueueStatus::Ok);
      EXPECT_EQ(v, 2);
    }
    t.join();
    cancel();  // a cancellation after the wait reaches no waiter that has gone
  }
}

TEST(Selector, FirstReadyCaseClosedCaseAndCancel) {
  BoundedQueue<int> a(2);
  BoundedQueue<std::string> b(2);
  std::optional<int> av;
  std::optional<std::string> bv;
  {
    Selector s;
    int ia = s.AddPop(a, av), ib = s.AddPop(b, bv);
    std::jthread t([&] {
      std::this_thread::sleep_for(10ms);
      b.Push("x");
    });
    EXPECT_EQ(s.Wait(), ib);
    EXPECT_EQ(bv, "x");
    EXPECT_EQ(s.Wait(Clock::now() + 10ms), Selector::kTimeout);
    a.Close();
    EXPECT_EQ(s.Wait(), ia);
    EXPECT_FALSE(av.has_value());
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  Selector s(&ctx);
  BoundedQueue<int> c(1);
  std::optional<int> cv;
  s.AddPop(c, cv);
  EXPECT_EQ(s.Wait(), Selector::kCancelled);
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
}

TEST(Context, ValuesDeadlinesAndCancelPropagation) {
  auto root = Context::Background();
  auto v = Context::WithValue(root, "StrivelRequestID", std::string("r1"));
  auto [child, cancel] = Context::WithCancel(v);
  auto [grand, gcancel] = Context::WithTimeout(child, 1h);
  EXPECT_EQ(grand.ValueAs<std::string>("StrivelRequestID"), "r1");
  EXPECT_FALSE(grand.ValueAs<std::string>("other").has_value());
  EXPECT_TRUE(grand.Deadline().has_value());
  EXPECT_FALSE(grand.Done());
  gcancel();  // a child's cancel leaves its parent alone
  EXPECT_TRUE(grand.Done());
  EXPECT_FALSE(child.Done());
  auto [g2, g2cancel] = Context::WithCancel(child);
  cancel();
  EXPECT_TRUE(g2.Done());
  EXPECT_TRUE(g2.Err().Is<CanceledError>());
  EXPECT_FALSE(root.Done());
  auto [late, lc] = Context::WithCancel(child);  // derived from a done parent
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(child.SleepFor(1h));
}

}  // namespace
}  // namespace jorv::sync

namespace jorv::sync {
namespace {
TEST(Context, ValueOfRootNeverCancelsAndCancellableChainsStillPropagate) {
  auto v = Context::WithValue(Context::Background(), "k", 1);
  for (int i = 0; i < 1000; ++i) {
    auto [c, cancel] = Context::WithTimeout(v, std::chrono::hours(1));
    cancel();
    EXPECT_TRUE(c.Done());
  }
  EXPECT_FALSE(v.Done());
  auto [p, pc] = Context::WithCancel(v);
  auto w = Context::WithValue(p, "k2", 2);
  auto [g, gc] = Context::WithCancel(w);
  pc();
  EXPECT_TRUE(g.Done());
  EXPECT_EQ(g.ValueAs<int>("k"), 1);
}
}  // namespace
}  // namespace jorv::sync
