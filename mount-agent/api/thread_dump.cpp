// The stack dump of every thread of the process.
//
// Each thread is asked in turn, by a signal sent to it alone, to record its
// own return addresses; the dumping thread then names the frames. A thread
// that does not answer within a second (it blocks the signal) is listed
// without its stack.
#include <dirent.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "mount-agent/api/filesystem_api.h"

namespace jorv::mountagent::api {

namespace {

constexpr int kMaxFrames = 128;

// The one request in flight; dumps are serialised by gDumpMu.
struct Slot {
  std::atomic<pid_t> target{0};  // the thread asked; -1 once it has claimed the slot
  void* frames[kMaxFrames];
  int count = 0;
  sem_t done;
};
Slot gSlot;
std::mutex gDumpMu;
std::once_flag gInstall;

int dumpSignal() { return SIGRTMIN + 5; }

void onDumpSignal(int) {
  int saved = errno;
  pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t want = self;
  if (gSlot.target.compare_exchange_strong(want, -1)) {
    gSlot.count = ::backtrace(gSlot.frames, kMaxFrames);
    ::sem_post(&gSlot.done);
  }
  errno = saved;
}

void install() {
  ::sem_init(&gSlot.done, 0, 0);
  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder outside any handler
  struct sigaction sa {};
  sa.sa_handler = onDumpSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(dumpSignal(), &sa, nullptr);
}

std::string threadName(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<pid_t> threadIDs() {
  std::vector<pid_t> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    ::closedir(d);
  }
  return ids;
}

void appendFrames(std::string& out, void* const* frames, int n) {
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) out += fmt::format("\t{}\n", names ? names[i] : fmt::format("{}", frames[i]));
  ::free(names);
}

// Records tid's stack in gSlot; false when it did not answer.
bool askThread(pid_t tid) {
  gSlot.count = 0;
  gSlot.target.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, dumpSignal()) != 0) {
    gSlot.target.store(0);
    return false;
  }
  timespec until{};
  ::clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 1;
  while (::sem_timedwait(&gSlot.done, &until) != 0) {
    if (errno == EINTR) continue;
    pid_t want = tid;
    if (gSlot.target.compare_exchange_strong(want, 0)) return false;
    // The thread claimed the slot just now: it is recording.
    while (::sem_wait(&gSlot.done) != 0) {
    }
    break;
  }
  gSlot.target.store(0);
  return true;
}

}  // namespace

std::string ThreadDump() {
  std::call_once(gInstall, install);
  std::lock_guard g(gDumpMu);
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::string out;
  for (pid_t tid : threadIDs()) {
    out += fmt::format("thread {} [{}]:\n", tid, threadName(tid));
    if (tid == self) {
      void* frames[kMaxFrames];
      appendFrames(out, frames, ::backtrace(frames, kMaxFrames));
    } else if (askThread(tid)) {
      appendFrames(out, gSlot.frames, gSlot.count);
    } else {
      out += "\t(stack not available)\n";
    }
    out += "\n";
  }
  return out;
}

void apiShowThreads(http::Request&, http::Response& w) { w.Write(ThreadDump()); }

}  // namespace jorv::mountagent::api
