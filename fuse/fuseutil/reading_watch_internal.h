// ReadingWatch: lets the reading task answer a quick request itself, keeping
// the reading, so that a caller that waits for each answer is served by one
// thread with no hand-off and no second thread watching for work. Should the
// request turn out slow while more input waits on the device, the watch
// passes the reading on (takeOver) and the reading task, once done, stops
// reading: a request that blocks holds up only itself after at most two
// ticks of the watch.
//
// The watch ticks only while the reading task serves such requests; a tick
// that finds none begun since the last one parks it until the next Begin.
//
// Thread safety: Begin and End are called by whichever thread holds the
// reading (one at a time, the reading handed over under a lock); waiting and
// takeOver run on the watch's own thread. Destruction stops and joins it; no
// Begin may run during or after it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace jorv::fuse::fuseutil {

class ReadingWatch {
 public:
  static constexpr std::chrono::microseconds kTick{500};

  ReadingWatch(std::function<bool()> waiting, std::function<void()> takeOver)
      : waiting_(std::move(waiting)), takeOver_(std::move(takeOver)), thread_([this] { run(); }) {}
  ~ReadingWatch() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  ReadingWatch(const ReadingWatch&) = delete;
  ReadingWatch& operator=(const ReadingWatch&) = delete;

  // The reading task is about to serve a request itself; the token goes to End.
  uint64_t Begin() {
    const uint64_t token = next_.fetch_add(1, std::memory_order_relaxed) + 1;
    serving_.store(token, std::memory_order_seq_cst);
    if (parked_.load(std::memory_order_seq_cst) && parked_.exchange(false, std::memory_order_seq_cst)) {
      std::lock_guard<std::mutex> g(mu_);
      woken_ = true;
      cv_.notify_one();
    }
    return token;
  }
  // False when the reading was passed on meanwhile: the caller no longer
  // holds it.
  bool End(uint64_t token) {
    uint64_t expected = token;
    return serving_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }

 private:
  static constexpr uint64_t kPassed = uint64_t{1} << 63;

  void run() {
    uint64_t last = 0;      // the request in service at the last tick
    uint64_t lastNext = 0;  // next_ at the last tick
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      cv_.wait_for(l, kTick, [&] { return stop_; });
      if (stop_) break;
      uint64_t s = serving_.load(std::memory_order_acquire);
      const uint64_t n = next_.load(std::memory_order_relaxed);
      if (s == 0 || (s & kPassed)) {
        // Nothing begun for a whole tick: park until the next Begin.
        if (n == lastNext) {
          park(l);
          lastNext = next_.load(std::memory_order_relaxed);
        } else {
          lastNext = n;
        }
        last = 0;
        continue;
      }
      lastNext = n;
      // The same request a whole tick later: pass the reading on when more
      // waits for it.
      if (s == last) {
        l.unlock();
        if (waiting_() && serving_.compare_exchange_strong(s, s | kPassed, std::memory_order_acq_rel))
          takeOver_();
        l.lock();
        last = 0;
        continue;
      }
      last = s;
    }
  }

  void park(std::unique_lock<std::mutex>& l) {
    // Dekker with Begin: either it sees parked_ and wakes us, or we see its
    // request here.
    parked_.store(true, std::memory_order_seq_cst);
    const uint64_t s = serving_.load(std::memory_order_seq_cst);
    if ((s == 0 || (s & kPassed)) || !parked_.exchange(false, std::memory_order_seq_cst))
      cv_.wait(l, [&] { return stop_ || woken_; });  // woken by Begin (its wake may be on the way)
    woken_ = false;
  }

  const std::function<bool()> waiting_;
  const std::function<void()> takeOver_;
  std::atomic<uint64_t> next_{0};
  std::atomic<uint64_t> serving_{0};  // the reading task's own request, 0 none; kPassed once passed on
  std::atomic<bool> parked_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;   // guarded by mu_
  bool woken_ = false;  // guarded by mu_
  std::thread thread_;  // last member: starts once the rest is built
};

}  // namespace jorv::fuse::fuseutil
