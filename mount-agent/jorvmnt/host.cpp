/*
 * Derives a page-pool size from the host's memory, runs a child program with pipes on its input
 * and error output, and sets the kernel read-ahead of a mount. setReadAhead finds the setting file
 * through the mount table, tries a plain write and falls back on runCommand. The file system must
 * already be mounted by then, or it logs an error and returns.
 */
#include "mount-agent/jorvmnt/host.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/logs/logs.h"
#include "fuse/mount_table.h"
#include "mount-agent/jorvmnt/meminfo.h"
#include "mount-agent/jorvmnt/start_guards.h"

namespace jorv::mountagent::jorvmnt {

int64_t cacheSizeForMemory(uint64_t totalBytes, uint64_t pageSize) {
  constexpr uint64_t kGiB = 1ull << 30;
  // Rounds up to whole GiB, so 16 GiB plus one byte counts as 17 and leaves the fixed default.
  const uint64_t gb = (totalBytes + kGiB - 1) / kGiB;
  if (gb <= 16) return kDefaultCacheSize;
  // For 20 GiB the share is 0.12 + 0.035 * 4 = 0.26, about 5.2 GiB. The slope reaches 0.365 at 23,
  // and from 24 the share stays at 0.40.
  const double share = gb >= 24 ? 0.40 : 0.12 + 0.035 * static_cast<double>(gb - 16);
  logs::LogInfo("calculating cache size", {logs::Uint("total memory (GB)", gb),
                                           logs::Float("percents allocated", 100 * share)});
  auto bytes = static_cast<int64_t>(share * static_cast<double>(gb) * static_cast<double>(kGiB));
  if (pageSize > 0) bytes -= bytes % static_cast<int64_t>(pageSize);
  return bytes;
}

errors::Result<int64_t> CalculateDefaultCacheSize(uint64_t pageSize) {
  auto total = GetTotalMemory();
  if (!total.ok()) return total.error();
  return cacheSizeForMemory(*total, pageSize);
}

errors::Result<CommandResult> runCommand(const std::vector<std::string>& argv, const std::string& input) {
  if (argv.empty()) return errors::New("no program to run");
  int in[2], err[2];
  // Close-on-exec removes the pipe ends from the child at exec, while the dup2 copies on 0 and 2
  // stay open. Without it the program would itself hold the write end of its own input and never
  // see end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) return errors::Errorf("cannot make a pipe: {}", std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return errors::Errorf("cannot make a pipe: {}", std::strerror(errno));
  }
  // Built before the fork, since a child forked from a multithreaded process should make only
  // async-signal-safe calls before exec, and allocating memory is not one.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(in[0], 0);
    ::dup2(devnull, 1);
    ::dup2(err[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(err[0]);
    return errors::Errorf("cannot start {}: {}", argv[0], std::strerror(errno));
  }
  // A program that does not read its input gets EPIPE, not SIGPIPE: the
  // agent ignores SIGPIPE.
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) off += static_cast<size_t>(n);
  }
  ::close(in[1]);
  CommandResult r;
  char buf[4096];
  // Reads to end of file before waiting for the child: a program that writes more than the pipe
  // holds would otherwise block and never exit.
  for (;;) {
    ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n > 0) {
      r.err.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(err[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Signal 9 gives 137. A program that cannot be executed shows up as status 127, not as an error
  // result.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  while (!r.err.empty() && r.err.back() == '\n') r.err.pop_back();
  return r;
}

std::string readAheadFile(const std::string& mountPoint) {
  // From the mount table, not by stat: a stat of our own mount would wait
  // for our own server, and a thread stuck there keeps a killed agent's
  // device open, so its mount could never be detached.
  auto entry = fuse::currentMountAt(mountPoint);
  if (!entry) {
    logs::LogErrorWithMsg("Error running stat to determine device to set read-ahead on",
                          {logs::Err(errors::Errorf("{} is not mounted", mountPoint))});
    return "";
  }
  logs::LogInfo(fmt::format("Stat reports file device number of {}", entry->device));
  // A FUSE mount's backing device is named after its major and minor numbers.
  return fmt::format("/sys/devices/virtual/bdi/{}/read_ahead_kb", entry->device);
}

void setReadAhead(const std::string& mountPoint, int64_t readAheadKB) {
  logs::LogInfo(fmt::format("Attempting to set readahead of {} to {} KB", mountPoint, readAheadKB));
  const std::string file = readAheadFile(mountPoint);
  if (file.empty()) return;
  const std::string value = std::to_string(readAheadKB) + "\n";
  bool written = false;
  if (std::ofstream out(file); out) {
    out << value;
    // The stream buffers, so a refused write may only show after the flush; the state is tested
    // after it.
    out.flush();
    written = static_cast<bool>(out);
  }
  if (!written) {
    // With -n, sudo fails instead of asking for a password, so the start cannot hang on a prompt.
    auto r = runCommand({"sudo", "-n", "tee", file}, value);
    if (!r.ok() || r->status != 0) {
      errors::Error e = r.ok() ? errors::Errorf("exit status {}", r->status) : r.error();
      logs::LogErrorWithMsg(fmt::format("Error running command to set read-ahead value {}", r.ok() ? r->err : ""),
                            {logs::Err(e)});
    }
  }
  // Read back even after a failed write, so the log shows the value actually in force.
  std::ifstream in(file);
  std::stringstream got;
  got << in.rdbuf();
  if (!in) {
    logs::LogErrorWithMsg("Could not read back read-ahead value", {logs::String("file", file)});
    return;
  }
  std::string v = got.str();
  while (!v.empty() && v.back() == '\n') v.pop_back();
  logs::LogInfo(fmt::format("Read-ahead is currently set to {} (verified)", v));
}

}  // namespace jorv::mountagent::jorvmnt
