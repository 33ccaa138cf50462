#include "mount-agent/jorv/containers/pool_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "common/logs/logs.h"
#include "common/util/file.h"
#include "mount-agent/jorv/base/errors.h"

namespace jorv::mountagent::jorv {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr const char* kTestFile = "jorv.tmp";

// A file descriptor closed on every way out.
class fdGuard {
 public:
  explicit fdGuard(int fd) : fd_(fd) {}
  ~fdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Where a directory lives: its device and, when the kernel reports it, its
// mount. Bind mounts of one file system share the device, not the mount.
struct fileSystemOf {
  dev_t dev = 0;
  std::optional<uint64_t> mountID;
  bool operator==(const fileSystemOf&) const = default;
};

Result<fileSystemOf> fileSystemOfFd(int fd, const std::string& path) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &stx) != 0)
    return util::MakePathError("statx", path, errno);
  fileSystemOf f;
  f.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  if (stx.stx_mask & STATX_MNT_ID) f.mountID = stx.stx_mnt_id;
  return f;
}

// A directory opened without following a symbolic link in its last part.
Result<int> openDirNoFollow(int atFd, const std::string& name, const std::string& path) {
  int fd = ::openat(atFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return errors::Errorf("{} is not a directory (a symbolic link or another kind of file)", path);
    return util::MakePathError("open", path, errno);
  }
  return fd;
}

// Entry names of an open directory, without "." and "..".
Result<std::vector<std::string>> entriesOf(int dirFd, const std::string& path) {
  int dup = ::dup(dirFd);
  if (dup < 0) return util::MakePathError("dup", path, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return util::MakePathError("opendir", path, e);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return util::MakePathError("readdir", path, err);
  return names;
}

// Removes name below the directory atFd and everything under it. Symbolic
// links are removed, not followed; a directory on another mount than
// `root` is left alone and reported.
Error removeTree(int atFd, const std::string& name, const std::string& path, const fileSystemOf& root) {
  struct stat st {};
  if (::fstatat(atFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return util::MakePathError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(atFd, name.c_str(), 0) != 0 && errno != ENOENT) return util::MakePathError("remove", path, errno);
    return {};
  }
  auto fd = openDirNoFollow(atFd, name, path);
  if (!fd.ok()) return fd.error();
  fdGuard g(*fd);
  auto where = fileSystemOfFd(*fd, path);
  if (!where.ok()) return where.error();
  if (!(*where == root)) return errors::Errorf("{} is a mount point: the container pool crosses none", path);
  auto names = entriesOf(*fd, path);
  if (!names.ok()) return names.error();
  for (const auto& n : *names) {
    if (Error e = removeTree(*fd, n, path + "/" + n, root)) return e;
  }
  if (::unlinkat(atFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return util::MakePathError("remove", path, errno);
  return {};
}

// Whether the open directory is "/" or the home directory.
bool isRootOrHome(const struct stat& st) {
  auto same = [&](const char* p) {
    struct stat o {};
    return p != nullptr && *p != '\0' && ::stat(p, &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino;
  };
  return same("/") || same(std::getenv("HOME"));
}

// Creates name below dirFd with mode 0600 and closes it.
Error createFileIn(int dirFd, const char* name, const std::string& path) {
  int fd = ::openat(dirFd, name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return util::MakePathError("open", path + "/" + name, errno);
  // An existing file keeps its mode through O_CREAT.
  int err = ::fchmod(fd, kFileMode) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return util::MakePathError("chmod", path + "/" + name, err);
  return {};
}

Error testPoolDirFd(int dirFd, const std::string& path) {
  logs::LogDebug(logs::TrFsCntr, "Testing directory", {logs::String("dir", path)});
  if (Error e = createFileIn(dirFd, kTestFile, path)) {
    logs::LogErrorWithMsg("failed to test container pool dir", {logs::Err(e)});
    return e;
  }
  ::unlinkat(dirFd, kTestFile, 0);
  return {};
}

// Empties, protects and tests an existing directory that is the pool's own,
// and leaves the marker in it.
Error preparePoolDir(const std::string& path, bool keepContainers) {
  auto fd = openDirNoFollow(AT_FDCWD, path, path);
  if (!fd.ok()) return fd.error();
  fdGuard g(*fd);
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return util::MakePathError("stat", path, errno);
  if (isRootOrHome(st))
    return errors::Errorf("{} is the root or the home directory: not a container pool directory", path);
  auto names = entriesOf(*fd, path);
  if (!names.ok()) return names.error();
  bool marked = false;
  for (const auto& n : *names) marked = marked || n == kCntrPoolMarker;
  if (!names->empty() && !marked)
    return errors::Errorf("{} holds files and is not marked as a container pool directory", path);
  auto root = fileSystemOfFd(*fd, path);
  if (!root.ok()) return root.error();
  for (const auto& n : *names) {
    if (n.front() == '.') continue;  // never matched by the pool's pattern
    if (keepContainers && IsDedupContainerFileName(n)) {
      struct stat fst {};
      if (::fstatat(*fd, n.c_str(), &fst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(fst.st_mode)) continue;
    }
    if (Error e = removeTree(*fd, n, path + "/" + n, *root)) return e;
  }
  if (::fchmod(*fd, kDirMode) != 0) return util::MakePathError("chmod", path, errno);
  if (Error e = testPoolDirFd(*fd, path)) return e;
  return createFileIn(*fd, std::string(kCntrPoolMarker).c_str(), path);
}

// mkdir -p with mode 0700 for every directory it makes.
Error mkdirAll(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), kDirMode) != 0 && errno != EEXIST) return util::MakePathError("mkdir", part, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::MakePathError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return errors::Errorf("{} is not a directory", path);
  return {};
}

// One default location: true when usable; a refusal is logged.
bool tryAlternate(const std::string& path, bool keepContainers) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      logs::LogErrorWithMsg("Alternate is not writeable",
                            {logs::String("dir", path), logs::Err(util::MakePathError("lstat", path, errno))});
      return false;
    }
    if (Error e = mkdirAll(path)) {
      logs::LogWarning("Unable to create alternate directory", {logs::String("path", path), logs::Err(e)});
      return false;
    }
  }
  if (Error e = preparePoolDir(path, keepContainers)) {
    logs::LogErrorWithMsg("Alternate is not writeable", {logs::String("dir", path), logs::Err(e)});
    return false;
  }
  return true;
}

Result<std::string> finish(Result<std::string> r) {
  logs::Fields f{logs::String("selected container pool dir", r.ok() ? *r : std::string())};
  if (!r.ok()) f.push_back(logs::Err(r.error()));
  logs::LogInfo("finished validating container pool directory", f);
  return r;
}

}  // namespace

Error TestContainerPoolPath(const std::string& path) {
  auto fd = openDirNoFollow(AT_FDCWD, path, path);
  if (!fd.ok()) {
    logs::LogErrorWithMsg("failed to test container pool dir", {logs::Err(fd.error())});
    return fd.error();
  }
  fdGuard g(*fd);
  return testPoolDirFd(*fd, path);
}

bool IsDedupContainerFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".dcf";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix) || name.front() < '0' || name.front() > '9')
    return false;
  // "<id>.dcf", or "<id>.<n>.dcf" when something was in the way of the first.
  for (char c : name.substr(0, name.size() - kSuffix.size()))
    if ((c < '0' || c > '9') && c != '.') return false;
  return true;
}

Error ValidateConfiguredCntrPoolDir(const std::string& dir, bool keepContainers) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return util::MakePathError("lstat", dir, errno);
    // A failure shows in the steps that follow.
    ::mkdir(dir.c_str(), kDirMode);
  }
  return preparePoolDir(dir, keepContainers);
}

Result<std::vector<std::string>> defaultCntrPoolLocations() {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) {
    Error e = util::MakePathError("readlink", "/proc/self/exe", errno);
    logs::LogError(e);
    return e;
  }
  std::string exePath(exe, static_cast<size_t>(n));
  std::string exeDir = exePath.substr(0, exePath.find_last_of('/'));
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return errors::New("home directory not known: HOME is not set");
  return std::vector<std::string>{"/jorv/storage/cntrpool", exeDir + "/" + "storage/cntrpool",
                                  std::string(home) + "/" + "storage/cntrpool"};
}

Result<std::string> validateAlternateCntrPoolDirs(const std::vector<std::string>& locations, bool keepContainers) {
  for (size_t i = 0; i < locations.size(); ++i) {
    logs::LogInfo("Container pool path not specified",
                  {logs::Int("trying alternate", static_cast<int64_t>(i + 1)), logs::String("path", locations[i])});
    if (tryAlternate(locations[i], keepContainers)) return locations[i];
  }
  return ErrNoContainerPoolDir;
}

Result<std::string> ValidateContainerPoolDir(const std::string& dir, bool configPathSet, bool keepContainers) {
  if (configPathSet && !dir.empty()) {
    if (Error e = ValidateConfiguredCntrPoolDir(dir, keepContainers)) {
      logs::LogErrorWithMsg("Container pool directory in configuration file is not writeable",
                            {logs::Err(e), logs::String("dir", dir)});
      return finish(e);
    }
    return finish(dir);
  }
  auto locations = defaultCntrPoolLocations();
  if (!locations.ok()) return finish(locations.error());
  return finish(validateAlternateCntrPoolDirs(*locations, keepContainers));
}

}  // namespace jorv::mountagent::jorv
