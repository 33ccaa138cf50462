// Tests' start of the jorvmnt program as a child process.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace jorv::mountagent::jorvmnt::testing {

// Runs bin with args in dir (no shell), standard input closed, standard
// output and error to the two files. The child's pid; -1 when fork failed.
inline pid_t startProgram(const std::string& bin, const std::vector<std::string>& args, const std::string& dir,
                          const std::string& outPath, const std::string& errPath) {
  std::vector<std::string> all{bin};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(0);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace jorv::mountagent::jorvmnt::testing
