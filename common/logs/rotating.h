// A log file that rotates by size and prunes its backups by count and age.
//
// The first write appends to an existing file. When a write would pass the
// size limit the file is renamed to "<base>-YYYY-MM-DDTHH-MM-SS.mmm.log"
// (UTC time of the rotation) and a new file is opened: 0640 when none
// existed, else with the old file's permissions and owner. A single write
// longer than the limit is refused. After each rotation, backups beyond the
// newest maxBackups (0: no limit) and older than maxAge days (0: no limit)
// are deleted. Backups are not compressed.
//
// Thread safety: not thread-safe; the owning sink serialises writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace jorv::logs {

// Creates `dir` and its missing parents with permissions 0750 (log files may
// name hosts and users: no access for others). An existing directory is fine.
errors::Error MakeLogDir(const std::string& dir);

class RotatingWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `path` ends in ".log". maxSizeMB <= 0 means 100 MB. `now` defaults to the
  // system clock.
  RotatingWriter(std::string path, int maxSizeMB, int maxAgeDays, int maxBackups,
                 Clock now = nullptr);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes all of `data` or fails; nothing is written on failure.
  errors::Error Write(std::string_view data);
  // Renames the current file to a backup and opens a new one now.
  errors::Error Rotate();
  errors::Error Sync();
  void Close();

  // The backup name for a rotation at `t`.
  std::string BackupName(std::chrono::system_clock::time_point t) const;
  uint64_t MaxBytes() const { return maxBytes_; }

 private:
  errors::Error OpenExistingOrNew(size_t writeLen);
  errors::Error OpenNew();
  void Prune();

  std::string path_;  // the live file
  std::string dir_;
  std::string prefix_;  // file name without ".log", plus "-"
  uint64_t maxBytes_;
  int maxAgeDays_;
  int maxBackups_;
  Clock now_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace jorv::logs
