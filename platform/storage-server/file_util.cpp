/*
 * Writes whole texts to files through POSIX descriptors, either replacing a file or adding to its
 * end. Both functions loop until every byte is written, since write may take fewer bytes than
 * asked, and report a failure as an Error naming the step and the system's reason.
 */
#include "platform/storage-server/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace jorv::platform::storageserver {

Error WriteFileAtomic(const std::string& path, const std::string& text, bool secret) {
  std::string tmp = path + ".tmp";
  // The temporary file sits beside the target, so the later rename stays within one directory.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) return errors::Errorf("creating {}: {}", tmp, std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return errors::Errorf("writing {}: {}", tmp, std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  // Close can report a delayed write error; returning here keeps such a file from replacing the
  // target.
  if (::close(fd) != 0) return errors::Errorf("closing {}: {}", tmp, std::strerror(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return errors::Errorf("renaming {}: {}", tmp, std::strerror(errno));
  return {};
}

Error AppendFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Errorf("opening {}: {}", path, std::strerror(errno));
  size_t off = 0;
  // O_APPEND moves each write to the file's current end, so a continued write needs no seek. Empty
  // text writes nothing but still creates the file.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errors::Errorf("writing {}: {}", path, std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return errors::Errorf("closing {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace jorv::platform::storageserver
