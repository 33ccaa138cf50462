/*
 * Finds out whether NFS version 4 is registered by running rpcinfo and searching its listing.
 * runCombined starts the program, drains a pipe that carries both output streams, then collects
 * the exit status; NFS4ReadyIn reduces each line mentioning nfs to a dashed form and compares it
 * with one fixed text. A failure on the way is logged and reported as not ready, so callers see
 * only true or false.
 */
#include "control-agent/util/nfs4.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/logs/logs.h"
#include "control-agent/util/text_internal.h"

// POSIX leaves it to the program to declare this variable; it passes the agent's own environment,
// PATH included, to the child.
extern char** environ;

namespace jorv::controlagent::util {
namespace {

// The program's standard output and error together; an error when it
// cannot start or does not exit with status 0.
Result<std::string> runCombined(std::vector<std::string> argv) {
  int fds[2];
  // With O_CLOEXEC the child loses both original descriptors at exec, while the dup2 copies on 1
  // and 2 stay open. A write end left open in another process would hold back the end of output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Errorf("pipe: {}", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> args;
  // The pointers refer into argv's strings, so argv must stay unchanged until the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno, hence strerror(rc) below.
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return errors::Errorf("cannot start {}: {}", argv[0], std::strerror(rc));
  }
  std::string out;
  char buf[4096];
  // Reading comes before waitpid because a child that fills the pipe would block and never exit.
  // The end of output can arrive only because the parent has closed its own write end.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int st = 0;
  // A signal may interrupt the wait; repeating it makes sure the status is filled in and the child
  // is reaped.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return out;
  if (WIFSIGNALED(st)) return errors::Errorf("{} ended by signal {}", argv[0], WTERMSIG(st));
  return errors::Errorf("{} exited with status {}", argv[0], WEXITSTATUS(st));
}

// Surrounding white space removed, each run of blanks one "-".
std::string dashed(std::string_view line) {
  line = internal::TrimSpace(line);
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    // Only spaces are joined into a dash; a tab inside the line is kept and makes the comparison
    // fail.
    if (line[i] == ' ') {
      while (i + 1 < line.size() && line[i + 1] == ' ') ++i;
      out += '-';
    } else {
      out += line[i];
    }
  }
  return out;
}

}  // namespace

bool NFS4ReadyIn(std::string_view listing) {
  std::vector<std::string> lines;
  for (std::string_view line : internal::SplitText(listing, '\n')) {
    if (line.find("nfs") != std::string_view::npos) lines.emplace_back(line);
  }
  if (lines.empty()) {
    logs::LogDebug(logs::TrApi, "NFSv4 is not ready yet", {logs::String("error", "no nfs service registered")});
    return false;
  }
  logs::LogDebug(logs::TrApi, "NFSv4 grep result", [&] {
    std::string joined;
    for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
    return logs::Fields{logs::String("lines", joined)};
  });
  for (const auto& l : lines) {
    // The whole line must match, so "100227-3-tcp-2049-nfs_acl" passes the nfs filter above but
    // not this test.
    if (dashed(l) == "100003-4-tcp-2049-nfs") return true;
  }
  logs::LogDebug(logs::TrApi, "NFSv4 is not ready yet");
  return false;
}

bool IsNFS4Ready() {
  auto out = runCombined({"rpcinfo", "-p"});
  if (!out.ok()) {
    logs::LogDebug(logs::TrApi, "NFSv4 is not ready yet", {logs::Err(out.error())});
    return false;
  }
  return NFS4ReadyIn(*out);
}

}  // namespace jorv::controlagent::util
