// Tests' start of the jorvmnt program as a child process.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace jorv::mountagent::jorvmnt::testing {

// Runs argv (argv[0] the program's path; no shell) in dir with the three
// descriptors as standard input, output and error (in -1: input closed).
// The child's pid; -1 when fork failed.
inline pid_t spawnProgram(std::vector<std::string> argv, const std::string& dir, int in, int out, int err) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    if (in >= 0) {
      ::dup2(in, 0);
    } else {
      ::close(0);
    }
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Runs bin with args in dir, standard input closed, standard output and
// error to the two files. The child's pid; -1 when fork failed.
inline pid_t startProgram(const std::string& bin, const std::vector<std::string>& args, const std::string& dir,
                          const std::string& outPath, const std::string& errPath) {
  std::vector<std::string> all{bin};
  all.insert(all.end(), args.begin(), args.end());
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = spawnProgram(std::move(all), dir, -1, out, err);
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  return pid;
}

}  // namespace jorv::mountagent::jorvmnt::testing
