/*
 * Takes the store's lock with a non-blocking flock and ties it to the life of a StoreLock. The
 * lock lasts as long as the descriptor stays open, so closing it in the destructor or on move
 * assignment is the release. A move leaves -1 behind, so just one object closes a descriptor.
 */
#include "control-agent/pod/core/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/util/file.h"
#include "security/sec/sec_errors.h"

namespace jorv::controlagent::pod {

const Error ErrStoreLocked = sec::MakeSentinel("secret store is in use by a running control agent");

StoreLock::StoreLock(StoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<StoreLock> TryLockSecretStore(const std::string& secretPath) {
  const std::string path = secretPath + "/" + kStoreLockFile;
  // O_CLOEXEC keeps a program started by this process from inheriting the descriptor, which would
  // hold the lock after this process had closed its own.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return jorv::util::MakePathError("open", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno, which the next lines use to tell a held lock
    // from a real failure.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return ErrStoreLocked;
    return jorv::util::MakePathError("flock", path, err);
  }
  return StoreLock(fd);
}

}  // namespace jorv::controlagent::pod
