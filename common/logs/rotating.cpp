/*
 * Appends records to one log file and moves it aside under a UTC-stamped name before a record
 * would push it past the size limit. The file is opened lazily: Write opens or rotates it as
 * needed, and OpenNew does the rename and creates the replacement. fd_ is -1 whenever no file is
 * open, and size_ tracks the length of the open one, so both must change together. Prune finds old
 * backups by parsing the names that BackupName produces, so the two formats must stay in step.
 */
#include "common/logs/rotating.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/util/file.h"

namespace jorv::logs {

namespace {

// 64 bits wide so that a limit of 4096 MB or more does not overflow when it is multiplied out.
constexpr uint64_t kMegabyte = 1024 * 1024;
constexpr int kDefaultMaxSizeMB = 100;
// Serves as a template: '-', 'T' and '.' must appear literally in a name, and any other letter
// stands for one digit. Its length is also the required length.
constexpr std::string_view kTimeFormat = "YYYY-MM-DDTHH-MM-SS.mmm";

// The error number comes in as an argument, so nothing done while building the text can change it.
errors::Error SysError(std::string_view what, const std::string& path, int err) {
  return errors::Errorf("{} {}: {}", what, path, std::strerror(err));
}

// Parses "YYYY-MM-DDTHH-MM-SS.mmm" as UTC; false when it does not fit.
bool ParseBackupTime(std::string_view s, std::chrono::system_clock::time_point* out) {
  // Must come first: the loop and the fixed offsets below index s without further bounds checks.
  if (s.size() != kTimeFormat.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char f = kTimeFormat[i];
    bool digit = s[i] >= '0' && s[i] <= '9';
    if ((f == '-' || f == 'T' || f == '.') ? s[i] != f : !digit) return false;
  }
  auto num = [&](size_t pos, size_t n) {
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  using namespace std::chrono;
  year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                     day{static_cast<unsigned>(num(8, 2))}};
  // Digits alone do not make a date: 2026-02-30 passes the template but is rejected here.
  if (!ymd.ok()) return false;
  *out = sys_days{ymd} + hours{num(11, 2)} + minutes{num(14, 2)} + seconds{num(17, 2)} +
         milliseconds{num(20, 3)};
  return true;
}

}  // namespace

errors::Error MakeLogDir(const std::string& dir) { return util::MkdirAll(dir, 0750); }

RotatingWriter::RotatingWriter(std::string path, int maxSizeMB, int maxAgeDays, int maxBackups,
                               Clock now)
    : path_(std::move(path)),
      maxBytes_(static_cast<uint64_t>(maxSizeMB > 0 ? maxSizeMB : kDefaultMaxSizeMB) * kMegabyte),
      maxAgeDays_(maxAgeDays),
      maxBackups_(maxBackups),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {
  // Reads path_, not the parameter path, which has already been moved from.
  std::filesystem::path p(path_);
  // A bare file name has no parent; "." gives Prune a directory to list and BackupName one to
  // build on.
  dir_ = p.has_parent_path() ? p.parent_path().string() : std::string(1, '.');
  // For "/var/log/ma.log" this gives "ma-", the start of each backup's name.
  prefix_ = p.stem().string() + "-";
}

RotatingWriter::~RotatingWriter() { Close(); }

// May be called repeatedly. Resetting fd_ makes the next Write go through OpenExistingOrNew, which
// also sets size_ afresh.
void RotatingWriter::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string RotatingWriter::BackupName(std::chrono::system_clock::time_point t) const {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too, so that millis stays within 0 to 999: for ms = -1, secs
  // is -1 and millis is 999.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string ext = std::filesystem::path(path_).extension().string();
  return fmt::format("{}/{}{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", dir_, prefix_,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, millis, ext);
}

errors::Error RotatingWriter::Write(std::string_view data) {
  // Checked before anything is opened or rotated, so a refused record leaves the current file in
  // place.
  if (data.size() > maxBytes_) {
    return errors::Errorf("write length {} exceeds maximum file size {}", data.size(), maxBytes_);
  }
  if (fd_ < 0) {
    if (auto err = OpenExistingOrNew(data.size())) return err;
  } else if (size_ + data.size() > maxBytes_) {
    if (auto err = Rotate()) return err;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same remainder is tried
      // again.
      if (errno == EINTR) continue;
      int e = errno;
      // Bytes already written are in the file, so they count towards the limit for later writes.
      size_ += done;
      return SysError("write", path_, e);
    }
    done += static_cast<size_t>(n);
  }
  size_ += done;
  return {};
}

errors::Error RotatingWriter::Sync() {
  if (fd_ >= 0 && ::fsync(fd_) != 0) return SysError("sync", path_, errno);
  return {};
}

// If OpenNew fails, fd_ stays -1 and the next Write tries to open the file again. Prune runs last
// so that the backup just made counts towards maxBackups_.
errors::Error RotatingWriter::Rotate() {
  Close();
  if (auto err = OpenNew()) return err;
  Prune();
  return {};
}

errors::Error RotatingWriter::OpenExistingOrNew(size_t writeLen) {
  Prune();
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return SysError("stat", path_, errno);
  }
  // The size left by an earlier run counts: with a limit of 1048576, a file of 1048574 bytes and a
  // 3-byte record rotate at once.
  if (static_cast<uint64_t>(st.st_size) + writeLen > maxBytes_) return Rotate();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // An existing file we cannot append to is replaced by a new one.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

errors::Error RotatingWriter::OpenNew() {
  if (auto err = MakeLogDir(dir_)) {
    return errors::Wrap(err, "can't make directories for new logfile");
  }

  mode_t mode = 0640;  // like the directory: no access for others
  struct stat st{};
  bool existed = ::stat(path_.c_str(), &st) == 0;
  if (existed) {
    // Keeps the permission bits and drops the file type bits that st_mode also holds.
    mode = st.st_mode & 07777;
    std::string backup = BackupName(now_());
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return SysError("can't rename log file to", backup, errno);
    }
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("can't open new logfile", path_, errno);
  if (existed) {
    // Keep the old permissions despite the umask, and the old owner when we
    // may give it (only root may).
    ::fchmod(fd, mode);
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not root: the new file stays ours.
    }
  }
  // Set only after each step that can fail has passed, so an error never leaves a half-opened
  // state.
  fd_ = fd;
  size_ = 0;
  return {};
}

void RotatingWriter::Prune() {
  if (maxBackups_ <= 0 && maxAgeDays_ <= 0) return;
  std::string ext = std::filesystem::path(path_).extension().string();
  struct Backup {
    std::chrono::system_clock::time_point t;
    std::string path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  // With ec, a directory that does not exist yet gives an empty loop instead of an exception.
  for (const auto& de : std::filesystem::directory_iterator(dir_, ec)) {
    std::string name = de.path().filename().string();
    if (!de.is_regular_file(ec)) continue;
    // The name must be longer than prefix and extension together, so the two cannot overlap and a
    // timestamp part remains: "ma-.log" is skipped.
    if (name.size() <= prefix_.size() + ext.size() || name.compare(0, prefix_.size(), prefix_) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
      continue;
    }
    std::string_view ts(name);
    ts = ts.substr(prefix_.size(), ts.size() - prefix_.size() - ext.size());
    Backup b;
    // Keeps files that merely look similar, such as "ma-notatime.log", from being deleted.
    if (!ParseBackupTime(ts, &b.t)) continue;
    b.path = de.path().string();
    backups.push_back(std::move(b));
  }
  // Newest first, so an entry's index is the number of backups ahead of it; with maxBackups_ at
  // 10, index 10 is the first one too many.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.t > b.t; });
  for (size_t i = 0; i < backups.size(); ++i) {
    bool tooMany = maxBackups_ > 0 && i >= static_cast<size_t>(maxBackups_);
    bool tooOld = maxAgeDays_ > 0 &&
                  backups[i].t < now_() - std::chrono::hours(24) * maxAgeDays_;
    if (tooMany || tooOld) std::filesystem::remove(backups[i].path, ec);
  }
}

}  // namespace jorv::logs
