// Dispatcher: runs jobs on worker threads for a submitter that must never
// wait, the reading task of a mount (while it waits no request is read, so no
// INTERRUPT or FORGET either).
//
// A job goes straight to a free worker: first to the one that has just
// finished a job and watches for the next one for a short while (so a steady
// stream of jobs costs no wake-up), else to the one that went idle last (its
// stack and caches are warm), which costs one wake. With none free a new
// worker starts, up to maxWorkers; beyond that jobs wait in arrival order and
// each worker that finishes takes the next one itself before going idle.
// Workers stay until the dispatcher goes. Submitting allocates nothing once
// the workers that the load needs have started. The watching costs at most
// one core's worth of spinning, and only while jobs keep coming.
//
// Thread safety: Submit and TrySubmit may be called from any thread, jobs
// among them. Destruction runs
// every job already submitted and joins the workers; no Submit may run
// during or after it, and no job may destroy its own dispatcher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/sync/spin_pause.h"

namespace jorv::fuse::fuseutil {

template <class Job>
class Dispatcher {
  static_assert(std::is_trivially_copyable_v<Job>, "a job is handed over by copy under the lock");

 public:
  // run is called once per job, on a worker, concurrently with other jobs.
  Dispatcher(std::function<void(Job)> run, size_t maxWorkers)
      : run_(std::move(run)), maxWorkers_(maxWorkers < 1 ? 1 : maxWorkers) {
    workers_.reserve(maxWorkers_);
    idle_.reserve(maxWorkers_);
  }
  ~Dispatcher() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
      for (Worker* w : idle_) w->wake.release();
      idle_.clear();
    }
    for (auto& w : workers_) w->thread.join();
  }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void Submit(Job job) { submit(job, true); }
  // As Submit, but only when a worker takes the job now (watching, idle or
  // new): with every worker busy it returns false and keeps nothing.
  bool TrySubmit(Job job) { return submit(job, false); }

  // Workers started so far, and those of them waiting for a job.
  size_t Workers() const {
    std::lock_guard<std::mutex> g(mu_);
    return workers_.size();
  }
  size_t Idle() const {
    std::lock_guard<std::mutex> g(mu_);
    return idle_.size();
  }

 private:
  bool submit(Job job, bool orQueue) {
    std::unique_lock<std::mutex> l(mu_);
    if (spinner_) {
      Worker* w = std::exchange(spinner_, nullptr);
      w->job = job;
      w->handed.store(true, std::memory_order_release);
      return true;
    }
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->job = job;
      l.unlock();
      w->wake.release();
      return true;
    }
    if (workers_.size() < maxWorkers_) {
      auto w = std::make_unique<Worker>();
      Worker* p = w.get();
      workers_.push_back(std::move(w));
      p->thread = std::thread([this, p, job] { loop(p, job); });
      return true;
    }
    if (!orQueue) return false;
    backlog_.push_back(job);
    return true;
  }

  // Long enough to span a caller's round trip through the kernel (a reply,
  // the caller waking, its next request waking the reader).
  static constexpr std::chrono::microseconds kSpin{50};

  static void spinFor(const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 1; !flag.load(std::memory_order_acquire); ++i) {
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
      sync::SpinPause();
    }
  }

  struct Worker {
    std::atomic<bool> handed{false};  // a job was given while it watched
    std::binary_semaphore wake{0};
    std::optional<Job> job;  // handed over while idle or watching; guarded by mu_
    std::thread thread;      // joined by the destructor
  };

  void loop(Worker* w, Job job) {
    for (;;) {
      run_(job);
      std::unique_lock<std::mutex> l(mu_);
      if (!backlog_.empty()) {
        job = backlog_.front();
        backlog_.pop_front();
        continue;
      }
      if (stopping_) return;
      if (!spinner_) {
        spinner_ = w;
        w->handed.store(false, std::memory_order_relaxed);
        l.unlock();
        spinFor(w->handed);
        l.lock();
        if (w->handed.load(std::memory_order_relaxed)) {
          job = *w->job;
          w->job.reset();
          continue;
        }
        spinner_ = nullptr;
        if (stopping_) return;
      }
      idle_.push_back(w);
      l.unlock();
      w->wake.acquire();
      l.lock();
      if (!w->job) return;  // woken to stop
      job = *w->job;
      w->job.reset();
    }
  }

  const std::function<void(Job)> run_;
  const size_t maxWorkers_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Worker>> workers_;  // guarded by mu_
  std::vector<Worker*> idle_;                     // guarded by mu_; last idle at the back
  std::deque<Job> backlog_;                       // guarded by mu_; only when all are busy
  bool stopping_ = false;                         // guarded by mu_
  Worker* spinner_ = nullptr;                     // guarded by mu_; the one watching
};

}  // namespace jorv::fuse::fuseutil
