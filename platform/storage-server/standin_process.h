// kuvo-standin as a child process, for tests of other modules that want the
// stand-in as a real program: starts it, reads its ready line, and stops it
// with SIGTERM.
//
// Thread safety: one owner thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/errors/errors.h"

namespace jorv::platform::storageserver {

class StandinProcess {
 public:
  // Runs `binary` with `args` and waits up to `timeout` for the ready line.
  // A failed start leaves the object not ok() with the reason in error().
  StandinProcess(const std::string& binary, std::vector<std::string> args,
                 std::chrono::seconds timeout = std::chrono::seconds(20));
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  uint16_t nodePort() const { return nodePort_; }
  uint16_t adminPort() const { return adminPort_; }
  uint16_t controlPort() const { return controlPort_; }

  // Sends SIGTERM and waits; the exit status (-1 when it did not exit normally
  // or was not running).
  int Stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  Error error_;
  uint16_t nodePort_ = 0, adminPort_ = 0, controlPort_ = 0;
};

}  // namespace jorv::platform::storageserver
