// Small file helpers that report failures as PathError (op, path, errno),
// rendered "<op> <path>: <strerror>".
//
// Thread safety: the functions keep no state.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"

namespace jorv::util {

class PathError final : public errors::ErrorBase {
 public:
  PathError(std::string op, std::string path, int err)
      : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Message() const override;
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errno_; }

 private:
  std::string op_, path_;
  int errno_;
};
Error MakePathError(std::string op, std::string path, int err);
// True when err (or a cause) is a PathError for a missing file.
bool IsNotExist(const Error& err);

Result<std::string> ReadFile(const std::string& path);
// Opens with create and truncate (mode applies to a new file only), writes
// data, optionally fsyncs, closes.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode, bool sync = false);
// fsync of a directory, making renames and unlinks in it durable.
Error SyncDir(const std::string& dir);
Error Rename(const std::string& from, const std::string& to);
Error Remove(const std::string& path);
// Entry names of a directory, sorted.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);
// path made absolute against the working directory (unchanged when absolute).
Result<std::string> Abs(const std::string& path);
// Creates dir and its missing parents with mode (before the umask); existing
// directories keep theirs. Fails when dir exists and is no directory.
Error MkdirAll(const std::string& dir, mode_t mode);

}  // namespace jorv::util
