// The orderly stop of a mounted agent on SIGINT or SIGTERM: one waiter
// takes the signals (they are blocked in every thread); on the first it
// drains the file system (DrainForStop), unmounts it (lazily when busy) and,
// when serving has not ended 10 s later, aborts the FUSE connection. The
// file system's Destroy drains again (DrainAtDestroy) what the last releases
// queued; the start-up thread then ends everything else.
//
// Thread safety: WaitForSignals runs on the waiter thread, DrainAtDestroy on
// the serving thread; the other methods on the start-up thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace jorv::mountagent::jorv {
class Filesystem;
}

namespace jorv::mountagent::jorvmnt {

inline constexpr std::chrono::seconds kAbortAfterUnmount{10};
// From the unmount to the last join: what a stop that still runs then waits
// for will not come.
inline constexpr std::chrono::seconds kStopHangLimit{120};

// Logs the stacks of all threads with reason, then aborts (so that a core
// dump can be taken).
[[noreturn]] void DumpThreadsAndAbort(std::string_view reason);
// From now on std::terminate (an unhandled exception, for one) ends the
// process through DumpThreadsAndAbort.
void DumpThreadsOnFatal();

// Ends the process through DumpThreadsAndAbort when it is not disarmed
// within the limit of its first Arm. Thread safe.
class HangGuard {
 public:
  HangGuard() = default;
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;
  ~HangGuard() { Disarm(); }

  // A guard that is armed already keeps its first deadline.
  void Arm(std::chrono::seconds limit);
  void Disarm();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;     // under mu_
  bool disarmed_ = false;  // under mu_
  std::thread watcher_;
};

class StopControl {
 public:
  StopControl() = default;
  ~StopControl();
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
  // The drain at the file system's Destroy, before it stops its services:
  // after an outside unmount the whole drain, after a signal what releases
  // queued since the waiter's drain. From then on a signal starts no stop.
  void DrainAtDestroy();
  // After serving ended: true when neither the waiter's drain nor the one
  // at Destroy left anything to upload (without either, it drains here).
  bool Drain();
  // Ends the waiter (the caller then wakes it).
  void End();
  // The rest of the stop runs (the unmount, the joins) under a HangGuard
  // of kStopHangLimit until Finished.
  void GuardTheRest() { hangGuard_.Arm(kStopHangLimit); }
  void Finished() { hangGuard_.Disarm(); }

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
  // The connection's abort file, opened while the mount is ours: once the
  // mount is gone its number can name another mount's connection, and
  // this descriptor still reaches ours only (-1: none).
  int abortFd_ = -1;  // under mu_
  bool served_ = false;      // under mu_
  bool stopping_ = false;    // under mu_: the waiter's stop runs or ran
  bool stopDone_ = false;    // under mu_
  bool drainDone_ = false;   // under mu_: the waiter's drain ended
  bool drained_ = false;     // under mu_: the waiter's drain result
  bool closed_ = false;      // under mu_: no stop by signal any more
  bool destroyDrainDone_ = false;  // under mu_
  bool destroyDrained_ = false;    // under mu_: the result at Destroy
  HangGuard hangGuard_;
};

}  // namespace jorv::mountagent::jorvmnt
