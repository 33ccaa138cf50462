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

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "fuse/mount.h"
#include "fuse/mount_table.h"
#include "mount-agent/jorvmnt/host.h"

namespace jorv::mountagent::jorvmnt {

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
  const std::string dir = fuse::mountPathOf(localmount);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    int e = errno;
    auto entry = fuse::currentMountAt(dir);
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
  if (auto entry = fuse::currentMountAt(dir))
    return errors::Errorf("mount point {} is in use: {} ({}) is mounted there", dir, entry->source, entry->fsType);
  return {};
}

errors::Result<DbNamedLock> DbNamedLock::Take(const ::jorv::db::MysqlDSNConfig& cfg, const std::string& name,
                                              std::chrono::seconds wait, bool* held) {
  *held = false;
  auto conn = cfg.Connect();
  if (!conn.ok()) return conn.error();
  MYSQL* m = conn->get();
  std::string escaped(name.size() * 2 + 1, '\0');
  escaped.resize(mysql_real_escape_string(m, escaped.data(), name.data(), name.size()));
  auto getLock = [&](int64_t seconds) -> errors::Result<bool> {
    const std::string q = fmt::format("SELECT GET_LOCK('{}', {})", escaped, seconds);
    if (mysql_real_query(m, q.data(), q.size()) != 0)
      return errors::Errorf("GET_LOCK failed: {}", mysql_error(m));
    MYSQL_RES* res = mysql_store_result(m);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    const bool got = row && row[0] && std::string_view(row[0]) == "1";
    if (res) mysql_free_result(res);
    return got;
  };
  // A first try without waiting, so that a wait is seen in the log.
  auto got = getLock(0);
  if (got.ok() && !*got && wait.count() > 0) {
    logs::LogWarning("the database's lock is held by another connection: waiting for it to be let go",
                     {logs::String("lock", name), logs::Int("seconds", wait.count())});
    got = getLock(wait.count());
  }
  if (!got.ok()) return got.error();
  if (!*got) {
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
