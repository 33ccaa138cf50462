// Wake-up plumbing shared by queues and contexts.
//
// A `Waiter` is one blocked thread's wake-up slot; a `Notifier` is anything
// that can wake the waiters subscribed to it (a queue that got an item or was
// closed, a context that was cancelled). This is what lets one thread wait on
// several queues and a context at once (see Selector in queue.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace jorv::sync {

using Clock = std::chrono::steady_clock;

class Waiter {
 public:
  Waiter() = default;
  // A waiter whose notification runs `onNotify` instead of setting its own
  // signal: it wakes a wait on some other condition variable. `onNotify`
  // runs under the notifier's lock and must not subscribe or unsubscribe.
  explicit Waiter(std::function<void()> onNotify) : onNotify_(std::move(onNotify)) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void Notify() {
    if (onNotify_) {
      onNotify_();
      return;
    }
    std::lock_guard<std::mutex> g(mu_);
    signaled_ = true;
    cv_.notify_all();
  }
  // Waits until notified or the deadline passes; clears the signal.
  // Returns true when notified.
  bool WaitUntil(std::optional<Clock::time_point> deadline) {
    std::unique_lock<std::mutex> l(mu_);
    if (deadline) {
      cv_.wait_until(l, *deadline, [&] { return signaled_; });
    } else {
      cv_.wait(l, [&] { return signaled_; });
    }
    bool s = signaled_;
    signaled_ = false;
    return s;
  }

 private:
  std::function<void()> onNotify_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  void Subscribe(Waiter* w) {
    std::lock_guard<std::mutex> g(wmu_);
    waiters_.push_back(w);
  }
  void Unsubscribe(Waiter* w) {
    std::lock_guard<std::mutex> g(wmu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

 protected:
  void NotifyWaiters() {
    std::lock_guard<std::mutex> g(wmu_);
    for (Waiter* w : waiters_) w->Notify();
  }

 private:
  std::mutex wmu_;
  std::vector<Waiter*> waiters_;
};

}  // namespace jorv::sync
