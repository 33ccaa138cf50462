/*
 * Collects the stacks of the process's threads and writes them out when the process dies.
 * AllThreadStacks walks /proc/self/task and signals one thread after another; the signal's handler
 * stores that thread's backtrace in the single shared slot and posts a semaphore. Fault signals
 * and std::terminate both end in dumpAndAbort, which writes this text to standard error and
 * aborts. InstallFatalHandler has to run first, since it sets up the semaphore and the handlers.
 */
#include "service/fatal_handler.h"

#include <dirent.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace jorv::service {

namespace {

constexpr int kMaxFrames = 64;

// The one stack request in flight (dumps are serialised by dumpMu).
struct Slot {
  // Zero while nothing is asked. The handler and the waiter both change it by compare-exchange, so
  // just one of them wins: the thread claims the slot, or the waiter withdraws the request.
  std::atomic<pid_t> target{0};  // the thread asked; -1 once it answered
  void* frames[kMaxFrames];
  int count = 0;
  sem_t done;
};
Slot slot;
std::mutex dumpMu;

int stackSignal() { return SIGRTMIN + 6; }

void onStackSignal(int) {
  // The interrupted code may be about to read errno, so the handler puts it back.
  int saved = errno;
  pid_t want = static_cast<pid_t>(::syscall(SYS_gettid));
  // A signal that arrives after its request was withdrawn finds another value here and leaves the
  // slot alone.
  if (slot.target.compare_exchange_strong(want, -1)) {
    slot.count = ::backtrace(slot.frames, kMaxFrames);
    ::sem_post(&slot.done);
  }
  errno = saved;
}

std::string symbols(void* const* frames, int n) {
  std::string out;
  // backtrace_symbols returns one malloc block holding the array and its strings, so a single free
  // releases all. If it fails, each frame prints as "?".
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, n), &std::free);
  for (int i = 0; i < n; ++i) out += fmt::format("\t{}\n", names ? names.get()[i] : "?");
  return out;
}

std::string threadName(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

[[noreturn]] void dumpAndAbort(const std::string& reason) {
  std::string text = fmt::format("fatal error: {}\n\n{}", reason, AllThreadStacks());
  ::write(STDERR_FILENO, text.data(), text.size());
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void onFault(int sig) {
  // The faulting thread's own stack first: the dump of the others may not
  // get far in a broken process.
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  char head[64];
  int len = std::snprintf(head, sizeof head, "fatal signal %d\n", sig);
  ::write(STDERR_FILENO, head, static_cast<size_t>(len));
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  dumpAndAbort(fmt::format("signal {}", sig));
}

}  // namespace

std::string AllThreadStacks() {
  std::lock_guard<std::mutex> l(dumpMu);
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::vector<pid_t> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    ::closedir(d);
  }
  std::string out;
  for (pid_t tid : ids) {
    out += fmt::format("thread {} [{}]:\n", tid, threadName(tid));
    if (tid == self) {
      void* frames[kMaxFrames];
      out += symbols(frames, ::backtrace(frames, kMaxFrames)) + "\n";
      continue;
    }
    slot.count = 0;
    slot.target.store(tid);
    // Fails when the thread has ended since the directory was read.
    if (::syscall(SYS_tgkill, ::getpid(), tid, stackSignal()) != 0) {
      slot.target.store(0);
      out += "\t(gone)\n\n";
      continue;
    }
    timespec until{};
    ::clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 1;
    int rc;
    // The deadline is an absolute time, so retrying after an interruption does not prolong the
    // wait.
    while ((rc = ::sem_timedwait(&slot.done, &until)) != 0 && errno == EINTR) {
    }
    pid_t asked = tid;
    if (rc != 0 && slot.target.compare_exchange_strong(asked, 0)) {
      out += "\t(no answer)\n\n";
      continue;
    }
    // The lost exchange means the thread has claimed the slot and its post is coming. Left
    // untaken, that post would end the wait for the next thread too early.
    if (rc != 0) ::sem_wait(&slot.done);  // it answered just now
    out += symbols(slot.frames, slot.count) + "\n";
    slot.target.store(0);
  }
  return out;
}

void InstallFatalHandler() {
  ::sem_init(&slot.done, 0, 0);
  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder before any handler needs it
  struct sigaction sa {};
  sa.sa_handler = onStackSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(stackSignal(), &sa, nullptr);

  struct sigaction fault {};
  fault.sa_handler = onFault;
  // SA_RESETHAND restores the default action, so a second fault of the same kind inside onFault
  // ends the process instead of recursing; SA_NODEFER lets that fault through while the handler
  // runs.
  fault.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&fault.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &fault, nullptr);

  std::set_terminate([] {
    std::string reason = "terminate called";
    // Null when std::terminate was called with no exception in flight.
    if (std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        reason = fmt::format("unhandled exception: {}", x.what());
      } catch (...) {
        reason = "unhandled exception";
      }
    }
    dumpAndAbort(reason);
  });
}

}  // namespace jorv::service
