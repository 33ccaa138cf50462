// The lock that marks a secret store as owned by a running primary.
//
// A primary keeps its store in memory and writes it whole, so a command that
// edits the store file while it runs would lose its change at the agent's
// next write. The primary holds an exclusive lock on "api.lock" beside the
// store for its whole life; the offline key and password commands edit the
// file only while they hold the same lock.
//
// The lock is an advisory whole-file lock (flock) that the kernel drops when
// its holder ends, so a crashed agent leaves no stale lock behind.
//
// Thread safety: a StoreLock is owned by one thread; move it, do not share it.
#pragma once

#include <string>

#include "common/errors/errors.h"

namespace jorv::controlagent::pod {

inline constexpr const char* kStoreLockFile = "api.lock";

class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

  bool Held() const { return fd_ >= 0; }

 private:
  friend Result<StoreLock> TryLockSecretStore(const std::string& secretPath);
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_ = -1;  // the locked descriptor; closing it releases the lock
};

// "secret store is in use by a running control agent": another process
// holds the lock. One value; callers recognise it by identity (sec::IsError).
extern const Error ErrStoreLocked;

// Takes the lock of the store in secretPath without waiting, making the lock
// file (mode 0600) when missing. Fails with ErrStoreLocked when another
// process holds it, or with the file-system error.
Result<StoreLock> TryLockSecretStore(const std::string& secretPath);

}  // namespace jorv::controlagent::pod
