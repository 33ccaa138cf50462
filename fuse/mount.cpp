/*
 * Mounts a FUSE device on a directory, makes a connection over it and serves that connection on a
 * thread of its own. mountWith first tries the mount call; a failed open of the device or EPERM
 * sends it to the helper program, which returns the open descriptor as socket control data. The
 * connection is made before the thread starts, and if that fails the mount is taken back the way
 * it was made. When serving ends, the thread closes the connection and stores the result under
 * mu_, then wakes the callers of Join.
 */
#include "fuse/mount.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "common/sync/waiter.h"
#include "fuse/errno.h"

extern char** environ;

namespace jorv::fuse {

namespace {

struct FlagChange {
  unsigned long flag;
  bool set;
};
// Options that are mount-call flags rather than data.
const std::map<std::string, FlagChange>& mountflagopts() {
  static const std::map<std::string, FlagChange> m = {
      {"rw", {MS_RDONLY, false}},        {"ro", {MS_RDONLY, true}},
      {"suid", {MS_NOSUID, false}},      {"nosuid", {MS_NOSUID, true}},
      {"dev", {MS_NODEV, false}},        {"nodev", {MS_NODEV, true}},
      {"exec", {MS_NOEXEC, false}},      {"noexec", {MS_NOEXEC, true}},
      {"async", {MS_SYNCHRONOUS, false}}, {"sync", {MS_SYNCHRONOUS, true}},
      {"atime", {MS_NOATIME, false}},    {"noatime", {MS_NOATIME, true}},
      {"dirsync", {MS_DIRSYNC, true}},
  };
  return m;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  // Closes early; the -1 keeps the destructor from closing the same number again, which by then
  // may belong to another file.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads and writes of the device must wait, whoever opened it.
void setBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// Ok(fd), or Ok(-1) when the helper must be used.
Result<int> directmount(const std::string& dir, const MountConfig& cfg) {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  setBlocking(fd);
  auto a = internal_mount::directMountArgs(cfg, fd, getuid(), getgid());
  if (::mount(cfg.FSName.c_str(), dir.c_str(), a.type.c_str(), a.flags, a.data.c_str()) != 0) {
    // close may overwrite errno, so it is saved first. Of the mount failures, EPERM alone falls
    // back to the helper; the others are final.
    int e = errno;
    ::close(fd);
    if (e == EPERM) return -1;
    return Errno(e);
  }
  return fd;
}

Result<int> mountHelper(const std::string& dir, const MountConfig& cfg) {
  auto prog = findFusermount();
  if (!prog.ok()) return prog.error();
  // The -- keeps a directory name starting with a dash from being read as an option.
  return fusermount(*prog, {"-o", cfg.toOptionsString(), "--", dir}, {}, true);
}

// Starts program with args (argv[0] is the program) and the environment
// given; commFd, unless -1, becomes the child's descriptor 3.
Result<pid_t> spawnHelper(const std::string& program, const std::vector<std::string>& args,
                          std::vector<std::string> env, int commFd) {
  // argv and envp hold pointers into the strings of argStore and env, so both vectors must be
  // complete before the pointers are taken and must live until posix_spawn returns.
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 onto 3 clears close-on-exec, also when the end already is 3.
  if (commFd >= 0) posix_spawn_file_actions_adddup2(&fa, commFd, 3);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return errors::Errorf("running {}: {}", program, Errno(rc));
  return pid;
}

Error waitHelper(const std::string& program, pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errors::Errorf("running {}: {}", program, Errno(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return errors::Errorf("running {}: exit status {}", program, WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return errors::Errorf("running {}: signal: {}", program, strsignal(WTERMSIG(status)));
  return {};
}

// Drops an inherited _FUSE_COMMFD (13 characters with the =), so that an old value cannot stand
// before the one fusermount adds.
std::vector<std::string> ownEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "_FUSE_COMMFD=", 13) != 0) env.emplace_back(*e);
  return env;
}

// Takes back a mount whose INIT exchange failed: the kernel has aborted the
// connection, but the dead mount would stay in the table, failing every use
// of the directory with ENOTCONN. Lazily, as something may have entered it.
Error unmount(const std::string& dir, bool viaHelper) {
  if (!viaHelper) {
    if (umount2(dir.c_str(), MNT_DETACH) != 0) return errors::Errorf("unmount: {}", Errno(errno));
    return {};
  }
  auto prog = findFusermount();
  if (!prog.ok()) return errors::Errorf("unmount: {}", prog.error());
  auto pid = spawnHelper(*prog, {"-u", "-z", "--", dir}, ownEnvironment(), -1);
  if (!pid.ok()) return errors::Errorf("unmount: {}", pid.error());
  if (Error err = waitHelper(*prog, *pid)) return errors::Errorf("unmount: {}", err);
  return {};
}

}  // namespace

namespace internal_mount {
DirectMountArgs directMountArgs(const MountConfig& cfg, int fd, uid_t uid, gid_t gid) {
  DirectMountArgs a;
  a.data = fmt::format("fd={},rootmode=40000,user_id={},group_id={}", fd, uid, gid);
  auto opts = cfg.toMap();
  // These two defaults apply first, so the options suid and dev can clear them again. Keys come in
  // sorted order, so of two opposites the later wins: with both ro and rw, ro sets MS_RDONLY and
  // rw then clears it.
  a.flags = MS_NOSUID | MS_NODEV;
  for (auto it = opts.begin(); it != opts.end();) {
    auto f = mountflagopts().find(it->first);
    if (f == mountflagopts().end()) {
      ++it;
      continue;
    }
    if (f->second.set) a.flags |= f->second.flag;
    else a.flags &= ~f->second.flag;
    it = opts.erase(it);
  }
  // directmount passes the name as the mount source, and the subtype becomes part of the type, as
  // in fuse.abc for subtype abc; neither goes into the data.
  opts.erase("fsname");
  a.type = "fuse";
  if (auto s = opts.find("subtype"); s != opts.end()) a.type += "." + s->second;
  opts.erase("subtype");
  a.data += "," + mapToOptionsString(opts);
  return a;
}
}  // namespace internal_mount

Result<std::string> findFusermount() {
  const char* path = getenv("PATH");
  std::string p = path ? path : "";
  // The name loop is the outer one: fusermount3 in the last directory still wins over fusermount
  // in the first.
  for (const char* name : {"fusermount3", "fusermount"}) {
    size_t start = 0;
    for (;;) {
      size_t end = p.find(':', start);
      std::string d = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // An empty element means the current directory: /bin::/sbin is searched as /bin, . and
      // /sbin, and an unset PATH as . alone.
      if (d.empty()) d = ".";
      std::string cand = d + "/" + name;
      struct stat st;
      // access alone would also accept a directory with its execute bit set, hence the check for a
      // regular file.
      if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
        return cand;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return errors::New("exec: \"fusermount\": executable file not found in $PATH");
}

Result<int> fusermount(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& extraEnv, bool wait) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return errors::Errorf("Socketpair: {}", Errno(errno));
  FdCloser childWrites(fds[0]);  // "fusermount-child-writes"
  FdCloser parentReads(fds[1]);  // "fusermount-parent-reads"

  std::vector<std::string> env = ownEnvironment();
  env.emplace_back("_FUSE_COMMFD=3");
  for (const auto& e : extraEnv) env.push_back(e);
  auto pid = spawnHelper(program, args, std::move(env), childWrites.get());
  if (!pid.ok()) return pid.error();
  if (wait) {
    if (Error err = waitHelper(program, *pid)) return err;
  }
  // Once the helper has exited our copy of its end is the last one: without
  // closing it a helper that sent nothing would leave recvmsg waiting.
  childWrites.reset();

  char data[32];
  // With the 16-byte cmsghdr of 64-bit Linux, 32 bytes hold up to four descriptors; more set
  // MSG_CTRUNC, which is rejected below.
  alignas(cmsghdr) char control[32];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(parentReads.get(), &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errors::Errorf("ReadMsgUnix: {}", Errno(errno));

  // The descriptors are gathered before anything is judged, because each one received is already
  // open here and the rejecting paths must close it. A helper that sent nothing gives count 0 and
  // ends at the count check.
  std::vector<int> received;
  int count = 0;
  bool rights = true;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    ++count;
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      rights = false;
      continue;
    }
    size_t nfd = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < nfd; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      received.push_back(fd);
    }
  }
  auto closeAll = [&] {
    for (int fd : received) ::close(fd);
  };
  if (msg.msg_flags & MSG_CTRUNC) {
    closeAll();
    return errors::New("ParseSocketControlMessage: control data truncated");
  }
  if (count != 1) {
    closeAll();
    return errors::Errorf("expected 1 SocketControlMessage; got scms = {} messages", count);
  }
  if (!rights) {
    closeAll();
    return Errno(EINVAL);
  }
  if (received.size() != 1) {
    std::string list = fmt::format("{}", fmt::join(received, ", "));
    closeAll();
    return errors::Errorf("wanted 1 fd; got [{}]", list);
  }
  return received[0];  // "/dev/fuse"
}

class MountedFileSystem::DoneSignal : public sync::Notifier {
 public:
  void Fire() { NotifyWaiters(); }
};

MountedFileSystem::MountedFileSystem(std::string dir)
    : dir_(std::move(dir)), done_(std::make_unique<DoneSignal>()) {}

// Defined here because DoneSignal must be complete when done_ is destroyed. The joinable check
// covers an object whose thread was not started, on which join would throw.
MountedFileSystem::~MountedFileSystem() {
  if (serving_.joinable()) serving_.join();
}

// Subscribes before the first check, so that a Fire coming after the check finds the waiter
// registered. A wake-up, from either notifier or the deadline, leads to a new check. The stored
// status is looked at before the context, so finished serving wins when both are ready. Both exits
// go through the unsubscribing, since w lives on this stack.
Error MountedFileSystem::Join(const Context& ctx) {
  sync::Waiter w;
  done_->Subscribe(&w);
  ctx.notifier().Subscribe(&w);
  Error result;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (joinStatusAvailable_) {
        result = joinStatus_;
        break;
      }
    }
    if (Error err = ctx.Err()) {
      result = err;
      break;
    }
    w.WaitUntil(ctx.Deadline());
  }
  ctx.notifier().Unsubscribe(&w);
  done_->Unsubscribe(&w);
  return result;
}

Result<std::unique_ptr<MountedFileSystem>> Mount(const std::string& dir, Server& server,
                                                 const MountConfig& config) {
  return internal_mount::mountWith(dir, server, config, [](int dev, const MountConfig& cfg) {
    return Connection::newConnection(cfg.DebugLogger, cfg.ErrorLogger, cfg.IsDebugLoggerEnabled, dev,
                                     cfg);
  });
}

namespace internal_mount {
Result<std::unique_ptr<MountedFileSystem>> mountWith(const std::string& dir, Server& server,
                                                     const MountConfig& config,
                                                     const ConnectFn& connect) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return errors::Wrap(Errno(e), "stat " + dir);
    return errors::Errorf("Statting mount point: {}", Errno(e));
  }
  if (!S_ISDIR(st.st_mode)) return errors::Errorf("Mount point {} is not a directory", dir);

  auto dev = directmount(dir, config);
  // Kept from before dev is overwritten with the helper's descriptor, because unmount needs to
  // know which way was taken. An error from directmount leaves it false, and the helper is not
  // tried.
  const bool viaHelper = dev.ok() && *dev < 0;
  if (viaHelper) dev = mountHelper(dir, config);
  if (!dev.ok()) return errors::Errorf("mount: {}", dev.error());
  setBlocking(*dev);

  MountConfig cfg = config;
  if (!cfg.OpContext) cfg.OpContext = Context::Background();
  if (cfg.ReadAhead > (1u << 20)) RaiseMaxReadahead(cfg.ReadAhead);

  auto conn = connect(*dev, cfg);
  if (!conn.ok()) {
    Error err = errors::Errorf("newConnection: {}", conn.error());
    if (Error u = unmount(dir, viaHelper)) return errors::Errorf("{} (and {})", err, u);
    return err;
  }

  std::unique_ptr<MountedFileSystem> mfs(new MountedFileSystem(dir));
  mfs->conn_ = std::move(*conn);
  MountedFileSystem* m = mfs.get();
  // The thread uses the raw pointer, which stays good when mfs is moved to the caller. conn_ must
  // be set before this line, as the thread reads it at once.
  mfs->serving_ = std::jthread([m, &server] {
    server.ServeOps(*m->conn_);
    Error status = m->conn_->close();
    {
      // The status is stored before Fire, so a woken Join finds it; the lock is released first so
      // that Join need not wait for mu_.
      std::lock_guard<std::mutex> g(m->mu_);
      m->joinStatus_ = status;
      m->joinStatusAvailable_ = true;
    }
    m->done_->Fire();
  });
  return mfs;
}
}  // namespace internal_mount

}  // namespace jorv::fuse
