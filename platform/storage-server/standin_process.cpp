/*
 * Runs a program as a child process and learns its ports from the JSON line it prints first. The
 * constructor blocks until that line arrives or the timeout passes, and records failure in error_
 * instead of throwing it. A child that started but gave no usable line keeps running until Stop or
 * the destructor ends it.
 */
#include "platform/storage-server/standin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

namespace jorv::platform::storageserver {

StandinProcess::StandinProcess(const std::string& binary, std::vector<std::string> args,
                               std::chrono::seconds timeout) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = errors::Errorf("pipe: {}", std::strerror(errno));
    return;
  }
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  // With the parent's copy of the write end closed, a child that dies early gives end of file at
  // once, not a wait until the deadline.
  close(out[1]);
  out_ = out[0];
  if (pid_ < 0) {
    error_ = errors::Errorf("fork: {}", std::strerror(errno));
    return;
  }
  std::string line;
  // One deadline covers the whole line, so slow single bytes cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    char ch;
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1 || read(out_, &ch, 1) != 1) {
      error_ = errors::Errorf("{} printed no ready line", binary);
      return;
    }
    if (ch == '\n') break;
    line += ch;
  }
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || j.value("event", "") != "ready") {
    error_ = errors::Errorf("{}: unexpected first line: {}", binary, line);
    return;
  }
  nodePort_ = j.value("nodePort", uint16_t{0});
  adminPort_ = j.value("adminPort", uint16_t{0});
  controlPort_ = j.value("controlPort", uint16_t{0});
}

StandinProcess::~StandinProcess() { Stop(); }

// Gives the exit status, or -1 when a signal ended the child or none is left, which makes a second
// call harmless.
int StandinProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (out_ >= 0) close(out_);
  out_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace jorv::platform::storageserver
