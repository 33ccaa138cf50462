/*
 * Turns a stop signal into a clean end of a mounted agent, and forces the end when the clean way
 * stalls. The waiter thread takes a signal, drains the file system, unmounts it and waits for
 * serving to end, while the serving and start-up threads report their progress through flags under
 * one mutex and condition variable. Serve must come before a signal can stop anything, and Served
 * before Drain, which waits for the waiter's stop to finish. A watchdog thread aborts the process
 * with a dump of all stacks if the rest takes too long.
 */
#include "mount-agent/jorvmnt/stop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "fuse/mount_table.h"
#include "mount-agent/api/filesystem_api.h"
#include "mount-agent/jorv/fs_services.h"
#include "mount-agent/jorvmnt/start_guards.h"

namespace jorv::mountagent::jorvmnt {

void DumpThreadsAndAbort(std::string_view reason) {
  logs::LogErrorWithMsg("ending the process: the stacks of all threads follow",
                        {logs::String("reason", std::string(reason)),
                         logs::String("threads", ::jorv::mountagent::api::ThreadDump())});
  // abort runs no destructors or exit handlers, so both loggers are flushed here or the dump could
  // be lost.
  logs::PackageLogger().Sync();
  logs::DefaultLogger().Sync();
  std::abort();
}

void DumpThreadsOnFatal() {
  std::set_terminate([] {
    std::string reason = "terminate called";
    if (std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        reason = fmt::format("unhandled exception: {}", x.what());
      } catch (...) {
        reason = "unhandled exception";
      }
    }
    DumpThreadsAndAbort(reason);
  });
}

void HangGuard::Arm(std::chrono::seconds limit) {
  std::lock_guard<std::mutex> l(mu_);
  // Disarming is final: an Arm that comes after Disarm starts no watcher.
  if (armed_ || disarmed_) return;
  armed_ = true;
  watcher_ = std::thread([this, limit] {
    std::unique_lock<std::mutex> wl(mu_);
    if (!cv_.wait_for(wl, limit, [&] { return disarmed_; }))
      DumpThreadsAndAbort(fmt::format("the stop has not ended {} s after the unmount", limit.count()));
  });
}

void HangGuard::Disarm() {
  {
    std::lock_guard<std::mutex> l(mu_);
    disarmed_ = true;
    cv_.notify_all();
  }
  // Joined after mu_ is released, since the watcher needs mu_ to leave its wait.
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

void StopControl::WaitForSignals(int wake) {
  {
    std::lock_guard<std::mutex> l(mu_);
    waiter_ = pthread_self();
    haveWaiter_ = true;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, wake);
  while (!ended_.load()) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (ended_.load()) return;
    if (sig == SIGINT || sig == SIGTERM) {
      if (!requested_.exchange(true))
        logs::LogInfo("stop requested", {logs::String("signal", sig == SIGINT ? "SIGINT" : "SIGTERM")});
    }
    // A wake signal gets past here only if a stop was requested earlier.
    if (!requested_.load()) continue;
    {
      std::lock_guard<std::mutex> l(mu_);
      // A signal before Serve finds no fs_ and is only remembered in requested_; Serve then sends
      // SIGTERM to bring the waiter back here. A repeated signal finds stopping_ set and starts no
      // second stop.
      if (!fs_ || served_ || stopping_ || closed_) continue;
      stopping_ = true;
    }
    stopMounted();
  }
}

void StopControl::stopMounted() {
  // Runs without mu_, so DrainAtDestroy can meanwhile take it and wait for drainDone_.
  const bool drained = jorv::DrainForStop(*fs_);
  {
    std::lock_guard<std::mutex> l(mu_);
    drained_ = drained;
    drainDone_ = true;
    cv_.notify_all();
  }
  logs::LogInfo("unmounting", {logs::String("path", mountPoint_), logs::Bool("all data uploaded", drained)});
  // Armed before the unmount, because that call itself may hang.
  GuardTheRest();
  if (Error e = unmountDir(mountPoint_, false)) {
    logs::LogWarning("the file system is busy: detaching it", {logs::Err(e)});
    if (Error lazy = unmountDir(mountPoint_, true)) logs::LogErrorWithMsg("cannot detach the file system", {logs::Err(lazy)});
  }
  std::unique_lock<std::mutex> l(mu_);
  if (!cv_.wait_for(l, kAbortAfterUnmount, [&] { return served_; }) && abortFd_ >= 0) {
    // Serving still waits for operations that will not come back: end the
    // connection so that the process can end.
    logs::LogWarning("aborting the FUSE connection", {logs::String("file", abortFile_)});
    if (::write(abortFd_, "1\n", 2) != 2)
      logs::LogWarning("the FUSE connection could not be aborted",
                       {logs::String("file", abortFile_), logs::String("error", std::strerror(errno))});
  }
  if (abortFd_ >= 0) ::close(abortFd_);
  abortFd_ = -1;
  stopDone_ = true;
  cv_.notify_all();
}

StopControl::~StopControl() {
  if (abortFd_ >= 0) ::close(abortFd_);
}

void StopControl::Serve(jorv::Filesystem& fs, const std::string& mountPoint) {
  // The connection is named by the minor number of the mount's device.
  std::string abortFile;
  // A device minor of 52, for example, gives /sys/fs/fuse/connections/52/abort.
  if (auto entry = fuse::currentMountAt(mountPoint); entry && entry->deviceMinor() >= 0)
    abortFile = fmt::format("/sys/fs/fuse/connections/{}/abort", entry->deviceMinor());
  int abortFd = -1;
  if (!abortFile.empty()) {
    // The control file system is where the kernel offers the abort; a host
    // may not have it mounted.
    if (::access(abortFile.c_str(), W_OK) != 0 && ::geteuid() == 0)
      ::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
    abortFd = ::open(abortFile.c_str(), O_WRONLY | O_CLOEXEC);
  }
  std::lock_guard<std::mutex> l(mu_);
  fs_ = &fs;
  mountPoint_ = mountPoint;
  abortFile_ = abortFile;
  if (abortFd_ >= 0) ::close(abortFd_);
  abortFd_ = abortFd;
  // A signal that came during the start: the waiter acts on it now.
  if (requested_.load() && haveWaiter_) pthread_kill(waiter_, SIGTERM);
}

void StopControl::Served() {
  std::lock_guard<std::mutex> l(mu_);
  served_ = true;
  cv_.notify_all();
}

void StopControl::DrainAtDestroy() {
  jorv::Filesystem* fs = nullptr;
  {
    std::unique_lock<std::mutex> l(mu_);
    closed_ = true;  // a signal from now on finds nothing to do
    if (stopping_) {
      // A drain by the waiter is under way or over; waiting for it keeps the two from running at
      // once.
      cv_.wait(l, [&] { return drainDone_; });
      // What the waiter left is not uploaded by waiting longer.
      if (!drained_) {
        destroyDrained_ = false;
        destroyDrainDone_ = true;
        return;
      }
    }
    fs = fs_;
  }
  const bool drained = fs ? jorv::DrainForStop(*fs) : true;
  std::lock_guard<std::mutex> l(mu_);
  destroyDrained_ = drained;
  destroyDrainDone_ = true;
}

bool StopControl::Drain() {
  jorv::Filesystem* fs = nullptr;
  {
    std::unique_lock<std::mutex> l(mu_);
    closed_ = true;
    // Waits for the whole stop, not just its drain, so the waiter is done with the mount and the
    // abort descriptor before the caller goes on.
    if (stopping_) cv_.wait(l, [&] { return stopDone_; });
    // True without a stop by signal, or when its drain succeeded; a clean waiter's drain followed
    // by a failed one at Destroy still gives false.
    const bool waiter = !stopping_ || drained_;
    if (destroyDrainDone_) return waiter && destroyDrained_;
    if (!waiter) return false;
    fs = fs_;
  }
  return fs ? jorv::DrainForStop(*fs) : true;
}

// The flag alone does not interrupt sigwait, so it must be set before the wake signal is sent.
void StopControl::End() { ended_.store(true); }

}  // namespace jorv::mountagent::jorvmnt
