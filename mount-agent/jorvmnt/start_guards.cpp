#include "mount-agent/jorvmnt/start_guards.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/logs/logs.h"
#include "fuse/mount.h"
#include "mount-agent/jorvmnt/host.h"

namespace jorv::mountagent::jorvmnt {

namespace {

std::string normalise(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) p = path;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(std::string_view s) {
  auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

errors::Result<ConfigLock> ConfigLock::Take(const std::string& configFile) {
  const std::string path = configFile + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errors::Errorf("cannot open the lock file {}: {}", path, std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return errors::Errorf("another mount agent runs with the configuration {}", configFile);
    return errors::Errorf("cannot lock {}: {}", path, std::strerror(e));
  }
  return ConfigLock(fd);
}

ConfigLock::~ConfigLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<MountEntry> mountEntryAt(std::string_view mountinfo, const std::string& path) {
  std::optional<MountEntry> found;
  std::istringstream in{std::string(mountinfo)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string s; f >> s;) w.push_back(s);
    // id parent major:minor root mountpoint options [optional...] - type source super
    if (w.size() < 10) continue;
    size_t dash = 6;
    while (dash < w.size() && w[dash] != "-") ++dash;
    if (dash + 2 >= w.size()) continue;
    if (unescape(w[4]) != path) continue;
    found = MountEntry{w[2], unescape(w[4]), w[dash + 1], unescape(w[dash + 2])};
  }
  return found;
}

std::optional<MountEntry> currentMountAt(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream s;
  s << in.rdbuf();
  return mountEntryAt(s.str(), normalise(path));
}

errors::Error unmountDir(const std::string& dir, bool lazy) {
  if (::geteuid() == 0) {
    if (::umount2(dir.c_str(), lazy ? MNT_DETACH : 0) == 0) return {};
    return errors::Errorf("cannot unmount {}: {}", dir, std::strerror(errno));
  }
  auto helper = fuse::findFusermount();
  if (!helper.ok()) return helper.error();
  auto r = runCommand({*helper, lazy ? "-uz" : "-u", dir});
  if (!r.ok()) return r.error();
  if (r->status != 0) return errors::Errorf("cannot unmount {}: {}", dir, r->err);
  return {};
}

errors::Error checkMountPoint(const std::string& localmount) {
  const std::string dir = normalise(localmount);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    int e = errno;
    auto entry = currentMountAt(dir);
    if (e == ENOTCONN && entry && entry->fsType.rfind("fuse", 0) == 0 && entry->source == kFSName) {
      logs::LogWarning("detaching a dead mount of an earlier mount agent", {logs::String("path", dir)});
      if (errors::Error err = unmountDir(dir, true)) return err;
      if (::stat(dir.c_str(), &st) != 0)
        return errors::Errorf("mount point {} cannot be used: {}", dir, std::strerror(errno));
    } else if (e == ENOENT) {
      return errors::Errorf("mount point {} does not exist", dir);
    } else {
      return errors::Errorf("mount point {} cannot be used: {}", dir, std::strerror(e));
    }
  }
  if (!S_ISDIR(st.st_mode)) return errors::Errorf("mount point {} is not a directory", dir);
  if (auto entry = currentMountAt(dir))
    return errors::Errorf("mount point {} is in use: {} ({}) is mounted there", dir, entry->source, entry->fsType);
  return {};
}

errors::Result<DbNamedLock> DbNamedLock::Take(const ::jorv::db::MysqlDSNConfig& cfg, const std::string& name,
                                              bool* held) {
  *held = false;
  auto conn = cfg.Connect();
  if (!conn.ok()) return conn.error();
  MYSQL* m = conn->get();
  std::string escaped(name.size() * 2 + 1, '\0');
  escaped.resize(mysql_real_escape_string(m, escaped.data(), name.data(), name.size()));
  const std::string q = "SELECT GET_LOCK('" + escaped + "', 0)";
  if (mysql_real_query(m, q.data(), q.size()) != 0)
    return errors::Errorf("GET_LOCK failed: {}", mysql_error(m));
  MYSQL_RES* res = mysql_store_result(m);
  MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
  const bool got = row && row[0] && std::string_view(row[0]) == "1";
  if (res) mysql_free_result(res);
  if (!got) {
    *held = true;
    return errors::Errorf("the lock {} is held by another connection", name);
  }
  return DbNamedLock(std::move(*conn));
}

errors::Error DbNamedLock::EnsureDatabase(const std::string& database) {
  MYSQL* m = conn_.get();
  std::string escaped;
  for (char c : database) {
    if (c == '`') escaped += '`';
    escaped += c;
  }
  const std::string q = "CREATE DATABASE IF NOT EXISTS `" + escaped + "` CHARACTER SET utf8mb4";
  if (mysql_real_query(m, q.data(), q.size()) != 0)
    return errors::Errorf("cannot create the database {}: {}", database, mysql_error(m));
  return {};
}

}  // namespace jorv::mountagent::jorvmnt
