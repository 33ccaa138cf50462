// Mount: attaches a FUSE file system to a directory and serves it.
//
// As root the device is mounted with the mount call; when that is not
// permitted the setuid helper (fusermount3, else fusermount) mounts it and
// passes the open device back over a socket pair.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "fuse/connection.h"
#include "fuse/mount_config.h"

namespace jorv::fuse {

// Serves a connection's requests until its input ends. Mount calls it once,
// on the serving task.
class Server {
 public:
  virtual ~Server() = default;
  virtual void ServeOps(Connection& c) = 0;
};

class MountedFileSystem;

namespace internal_mount {
// Makes the connection over a freshly mounted device (Mount passes
// Connection::newConnection); on failure it must have closed the device.
using ConnectFn =
    std::function<Result<std::unique_ptr<Connection>>(int dev, const MountConfig& cfg)>;
// Mount with the connection made by connect; for tests of a failed INIT.
Result<std::unique_ptr<MountedFileSystem>> mountWith(const std::string& dir, Server& server,
                                                     const MountConfig& config,
                                                     const ConnectFn& connect);
}  // namespace internal_mount

// A mounted file system. Join may be called from any task, and by several.
// Destroying it waits until serving has ended (the file system must have
// been unmounted, or be about to be).
class MountedFileSystem {
 public:
  ~MountedFileSystem();
  MountedFileSystem(const MountedFileSystem&) = delete;
  MountedFileSystem& operator=(const MountedFileSystem&) = delete;

  const std::string& Dir() const { return dir_; }
  // Waits until serving has ended (the result of closing the device) or ctx
  // is done (its error).
  Error Join(const Context& ctx);

 private:
  friend Result<std::unique_ptr<MountedFileSystem>> internal_mount::mountWith(
      const std::string&, Server&, const MountConfig&, const internal_mount::ConnectFn&);
  class DoneSignal;
  explicit MountedFileSystem(std::string dir);

  const std::string dir_;
  std::mutex mu_;
  bool joinStatusAvailable_ = false;  // guarded by mu_
  Error joinStatus_;                  // guarded by mu_
  std::unique_ptr<DoneSignal> done_;  // wakes Join
  std::unique_ptr<Connection> conn_;
  std::jthread serving_;  // last: joined before the rest is destroyed
};

// Returns once the kernel has been answered and serving has started.
// `server` must outlive serving. When the INIT exchange fails the directory
// is unmounted again before the error is returned.
Result<std::unique_ptr<MountedFileSystem>> Mount(const std::string& dir, Server& server,
                                                 const MountConfig& config);

// The path of fusermount3 on the search path, else of fusermount.
Result<std::string> findFusermount();

// Runs the helper with _FUSE_COMMFD set and receives the device it sends back.
Result<int> fusermount(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& extraEnv, bool wait);

namespace internal_mount {
// The mount call's flags and data for a direct mount; exposed for tests.
struct DirectMountArgs {
  unsigned long flags;
  std::string type;
  std::string data;
};
DirectMountArgs directMountArgs(const MountConfig& cfg, int fd, uid_t uid, gid_t gid);
}  // namespace internal_mount

}  // namespace jorv::fuse
