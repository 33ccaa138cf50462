#include "common/util/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace jorv::util {

std::string PathError::Message() const {
  return op_ + " " + path_ + ": " + std::strerror(errno_);
}

Error MakePathError(std::string op, std::string path, int err) {
  return Error::Make<PathError>(std::move(op), std::move(path), err);
}

bool IsNotExist(const Error& err) {
  const PathError* p = err.As<PathError>();
  return p && p->Errno() == ENOENT;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MakePathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return MakePathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return MakePathError("open", path, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return MakePathError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  if (sync && fsync(fd) != 0) {
    int e = errno;
    close(fd);
    return MakePathError("sync", path, e);
  }
  if (close(fd) != 0) return MakePathError("close", path, errno);
  return Error();
}

Error SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return MakePathError("open", dir, errno);
  int rc = fsync(fd);
  int e = errno;
  close(fd);
  return rc == 0 ? Error() : MakePathError("sync", dir, e);
}

Error Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return MakePathError("rename", from + " " + to, errno);
  return Error();
}

Error Remove(const std::string& path) {
  if (unlink(path.c_str()) != 0) return MakePathError("remove", path, errno);
  return Error();
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return MakePathError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = errno;
  closedir(d);
  if (err) return MakePathError("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> Abs(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return MakePathError("getwd", ".", errno);
  std::string cwd = buf;
  if (path.empty() || path == ".") return cwd;
  std::string p = path;
  if (p.rfind("./", 0) == 0) p = p.substr(2);
  return cwd == "/" ? "/" + p : cwd + "/" + p;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return MakePathError("mkdir", path, errno);
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return MakePathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return errors::Errorf("mkdir {}: not a directory", dir);
  return {};
}

}  // namespace jorv::util
