// What keeps two mount agents from clearing each other's state: before a
// start empties the container directory or resets the store's tables it
// holds a lock file beside its configuration and a MariaDB named lock, and
// finds its mount point free (a dead mount of its own is detached first).
//
// Thread safety: the start-up thread takes the guards; they are released
// when their owners go, at the end of the process.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/db/dsn.h"
#include "common/errors/errors.h"

namespace jorv::mountagent::jorvmnt {

// The file system name of our mounts; the kernel shows it as their source.
inline constexpr const char* kFSName = "kuvofs";

// An exclusive lock on "<configFile>.lock", held while the object lives.
class ConfigLock {
 public:
  // Fails when another process holds it.
  static errors::Result<ConfigLock> Take(const std::string& configFile);
  ConfigLock(ConfigLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ConfigLock& operator=(ConfigLock&&) = delete;
  ~ConfigLock();

 private:
  explicit ConfigLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The mount point must be a directory with nothing live mounted on it. A
// dead FUSE mount of ours there (its connection gone) is detached.
errors::Error checkMountPoint(const std::string& localmount);

// Detaches what is mounted at dir: lazily when lazy, else a plain unmount.
// As root with the unmount call, otherwise through fusermount3 (or
// fusermount) -u.
errors::Error unmountDir(const std::string& dir, bool lazy);

// How long a start waits for the database's named lock. A killed agent's
// connection keeps its lock until MariaDB notices the connection is gone,
// which under load can take a few seconds after the process died.
inline constexpr std::chrono::seconds kDbLockWait{10};

// GET_LOCK on the database settings' server, held on its own connection
// while the object lives (MariaDB releases it when the connection ends).
class DbNamedLock {
 public:
  // Waits up to wait (whole seconds) for the lock. Fails when the server
  // cannot be reached, or when another connection still holds the lock at
  // the end of the wait (then *held is set).
  static errors::Result<DbNamedLock> Take(const ::jorv::db::MysqlDSNConfig& cfg, const std::string& name,
                                          std::chrono::seconds wait, bool* held);
  // Creates the database on the lock's server when it is missing.
  errors::Error EnsureDatabase(const std::string& database);
  DbNamedLock(DbNamedLock&&) = default;
  DbNamedLock& operator=(DbNamedLock&&) = default;

 private:
  explicit DbNamedLock(::jorv::db::MysqlConn c) : conn_(std::move(c)) {}
  ::jorv::db::MysqlConn conn_;
};

}  // namespace jorv::mountagent::jorvmnt
