// BoundedQueue: the one blocking FIFO of the codebase, shared by producers and consumers.
//
// Push blocks while the queue is full; Pop blocks while it is empty. Close
// wakes everyone: later pushes fail, pops drain what is left and then report
// Closed. Waits may carry a deadline and a Context. A Selector waits on
// several queues (and a context) at once and reports the first that is ready.
//
// A capacity of 0 is taken as 1 (no rendezvous hand-off).
// Thread safety: all operations may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "common/sync/context.h"
#include "common/sync/waiter.h"

namespace jorv::sync {

enum class QueueStatus { Ok, Closed, Timeout, Cancelled };

template <class T>
class BoundedQueue : public Notifier {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return cap_; }
  size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }
  bool closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }

  // Blocks while full. Ok, or Closed (the item is dropped), Timeout,
  // Cancelled.
  QueueStatus Push(T v, const Context* ctx = nullptr,
                   std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (closed_) return QueueStatus::Closed;
      if (items_.size() < cap_) {
        items_.push_back(std::move(v));
        l.unlock();
        notEmpty_.notify_one();
        NotifyWaiters();
        return QueueStatus::Ok;
      }
      if (auto st = waitStep(l, notFull_, ctx, deadline, [&] { return items_.size() < cap_; })) return *st;
    }
  }
  bool TryPush(T v) { return tryPush(std::move(v), false); }

  // As TryPush, but wakes no consumer while the queue is less than half
  // full: the item waits for a pop made anyway (after a TryPush or Push, or
  // at the end of a consumer's timed wait). For items whose effect may come
  // late, where a thread switch each would cost more than the item. Waking
  // at half full keeps room for the pushes that wait.
  bool TryPushQuiet(T v) { return tryPush(std::move(v), true); }

  // Blocks while empty. Ok with `out` set, or Closed (closed and drained),
  // Timeout, Cancelled.
  QueueStatus Pop(T& out, const Context* ctx = nullptr,
                  std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (!items_.empty()) return takeFront(l, out);
      if (closed_) return QueueStatus::Closed;
      if (auto st = waitStep(l, notEmpty_, ctx, deadline, [&] { return !items_.empty(); })) return *st;
    }
  }
  std::optional<T> Pop() {
    T v{};
    if (Pop(v) == QueueStatus::Ok) return v;
    return std::nullopt;
  }
  std::optional<T> PopFor(Clock::duration d) {
    T v{};
    if (Pop(v, nullptr, Clock::now() + d) == QueueStatus::Ok) return v;
    return std::nullopt;
  }
  // Ok, Closed (closed and drained) or Timeout (empty right now).
  QueueStatus TryPop(T& out) {
    std::unique_lock<std::mutex> l(mu_);
    if (!items_.empty()) return takeFront(l, out);
    return closed_ ? QueueStatus::Closed : QueueStatus::Timeout;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    NotifyWaiters();
  }

 private:
  // quiet: no wake while the queue is less than half full (TryPushQuiet).
  bool tryPush(T v, bool quiet) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
      if (quiet && items_.size() * 2 < cap_) return true;
    }
    notEmpty_.notify_one();
    NotifyWaiters();
    return true;
  }
  // Moves the front item into `out` (items_ not empty, `l` held), releases
  // the lock and wakes one pusher.
  QueueStatus takeFront(std::unique_lock<std::mutex>& l, T& out) {
    out = std::move(items_.front());
    items_.pop_front();
    l.unlock();
    notFull_.notify_one();
    return QueueStatus::Ok;
  }

  // One wait, until `ready` holds, the queue closes, the context ends or the
  // deadline passes; returns a final status when the wait must end.
  template <class Ready>
  std::optional<QueueStatus> waitStep(std::unique_lock<std::mutex>& l, std::condition_variable& cv,
                                      const Context* ctx, std::optional<Clock::time_point> deadline,
                                      Ready ready) {
    if (ctx && ctx->Done()) return QueueStatus::Cancelled;
    if (deadline && Clock::now() >= *deadline) return QueueStatus::Timeout;
    if (!ctx) {
      if (deadline) cv.wait_until(l, *deadline);
      else cv.wait(l);
      return std::nullopt;
    }
    // The context's end wakes this wait through its notifier, which takes
    // our lock before it notifies: the end cannot slip in between the check
    // and the wait. The notifier's lock is taken only while ours is not
    // held (it calls us holding its own).
    Waiter w([this, &cv] {
      std::lock_guard<std::mutex> g(mu_);
      cv.notify_all();
    });
    l.unlock();
    ctx->notifier().Subscribe(&w);
    l.lock();
    auto wake = deadline;
    if (auto d = ctx->Deadline(); d && (!wake || *d < *wake)) wake = d;
    auto stop = [&] { return closed_ || ready() || ctx->Done(); };
    if (wake) {
      cv.wait_until(l, *wake, stop);
    } else {
      cv.wait(l, stop);
    }
    l.unlock();
    ctx->notifier().Unsubscribe(&w);
    l.lock();
    return std::nullopt;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Waits for the first of several pop cases (and, optionally, a context).
//
//   Selector sel(&ctx);
//   std::optional<Req> r; std::optional<int> n;
//   int a = sel.AddPop(reqs, r), b = sel.AddPop(nums, n);
//   int which = sel.Wait(deadline);   // a, b, or kTimeout / kCancelled
//
// A case fires when it popped an item (its optional is set) or when its queue
// is closed and drained (its optional stays empty). Cases are tried in the
// order they were added. A Selector is used by one thread.
class Selector {
 public:
  static constexpr int kTimeout = -1;
  static constexpr int kCancelled = -2;

  explicit Selector(const Context* ctx = nullptr) : ctx_(ctx) {}
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  template <class T>
  int AddPop(BoundedQueue<T>& q, std::optional<T>& out) {
    cases_.push_back({&q, [&q, &out]() {
                        T v;
                        auto st = q.TryPop(v);
                        if (st == QueueStatus::Ok) {
                          out = std::move(v);
                          return true;
                        }
                        out.reset();
                        return st == QueueStatus::Closed;
                      }});
    return static_cast<int>(cases_.size()) - 1;
  }

  int Wait(std::optional<Clock::time_point> deadline = std::nullopt) {
    Waiter w;
    for (auto& c : cases_) c.src->Subscribe(&w);
    if (ctx_) ctx_->notifier().Subscribe(&w);
    int result = kTimeout;
    for (;;) {
      int i = 0;
      bool fired = false;
      for (auto& c : cases_) {
        if (c.attempt()) {
          result = i;
          fired = true;
          break;
        }
        ++i;
      }
      if (fired) break;
      if (ctx_ && ctx_->Done()) {
        result = kCancelled;
        break;
      }
      auto wake = deadline;
      if (ctx_) {
        if (auto d = ctx_->Deadline(); d && (!wake || *d < *wake)) wake = d;
      }
      if (deadline && Clock::now() >= *deadline) {
        result = kTimeout;
        break;
      }
      w.WaitUntil(wake);
    }
    for (auto& c : cases_) c.src->Unsubscribe(&w);
    if (ctx_) ctx_->notifier().Unsubscribe(&w);
    return result;
  }

 private:
  struct Case {
    Notifier* src;
    std::function<bool()> attempt;
  };
  const Context* ctx_;
  std::vector<Case> cases_;
};

}  // namespace jorv::sync
