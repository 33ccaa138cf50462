// The orderly stop of a mounted agent on SIGINT or SIGTERM: one waiter
// takes the signals (they are blocked in every thread); on the first it
// drains the file system (DrainForStop), unmounts it (lazily when busy) and,
// when serving has not ended 10 s later, aborts the FUSE connection. The
// start-up thread then ends everything else.
//
// Thread safety: WaitForSignals runs on the waiter thread; the other methods
// on the start-up thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace jorv::mountagent::jorv {
class Filesystem;
}

namespace jorv::mountagent::jorvmnt {

inline constexpr std::chrono::seconds kAbortAfterUnmount{10};

class StopControl {
 public:
  StopControl() = default;
  StopControl(const StopControl&) = delete;
  StopControl& operator=(const StopControl&) = delete;

  // Takes SIGINT, SIGTERM and wake until End. wake only makes it look again.
  void WaitForSignals(int wake);
  // Whether a stop signal came.
  bool Requested() const { return requested_.load(); }

  // The mount is served from now on (fs must outlive Served).
  void Serve(jorv::Filesystem& fs, const std::string& mountPoint);
  // Serving has ended.
  void Served();
  // The drain of a stop that did not come by signal (an outside unmount);
  // after a signal, the waiter's result. True when nothing is left to upload.
  bool Drain();
  // Ends the waiter (the caller then wakes it).
  void End();

 private:
  void stopMounted();

  pthread_t waiter_{};
  bool haveWaiter_ = false;
  std::atomic<bool> requested_{false};
  std::atomic<bool> ended_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  jorv::Filesystem* fs_ = nullptr;  // under mu_
  std::string mountPoint_;
  std::string abortFile_;
  bool served_ = false;      // under mu_
  bool stopping_ = false;    // under mu_: the waiter's stop runs or ran
  bool stopDone_ = false;    // under mu_
  bool drained_ = false;     // under mu_: the waiter's drain result
};

}  // namespace jorv::mountagent::jorvmnt
