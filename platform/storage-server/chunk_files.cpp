#include "platform/storage-server/chunk_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/util/file.h"
#include "common/util/hex.h"

namespace jorv::platform::storageserver {

namespace {

Error MakeDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return util::MakePathError("mkdir", dir, errno);
  return {};
}

std::string SpoolDir(const std::string& dir) { return dir + "/spool"; }

}  // namespace

Result<std::shared_ptr<ChunkFiles>> ChunkFiles::Open(const std::string& dir) {
  if (Error e = MakeDir(dir)) return e;
  const std::string spool = SpoolDir(dir);
  if (Error e = MakeDir(spool)) return e;
  // What waited in the spool belonged to uploads that never ended.
  auto names = util::ReadDirNames(spool);
  if (!names) return names.error();
  for (const auto& n : *names)
    if (Error e = util::Remove(spool + "/" + n)) return e;
  return std::shared_ptr<ChunkFiles>(new ChunkFiles(dir, false));
}

Result<std::shared_ptr<ChunkFiles>> ChunkFiles::Temporary() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kuvo-standin-chunks.XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return util::MakePathError("mkdtemp", path, errno);
  auto files = std::shared_ptr<ChunkFiles>(new ChunkFiles(path, true));
  if (Error e = MakeDir(SpoolDir(path))) return e;
  return files;
}

ChunkFiles::~ChunkFiles() {
  if (!temporary_) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ChunkFiles::PathOf(std::string_view sha1, uint32_t size) const {
  return fmt::format("{}/{}-{}", dir_, util::HexEncode(sha1), size);
}

bool ChunkFiles::Has(std::string_view sha1, uint32_t size) const {
  struct stat st {};
  return ::stat(PathOf(sha1, size).c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
}

Error ChunkFiles::Put(std::string_view sha1, std::string_view data) {
  const auto size = static_cast<uint32_t>(data.size());
  if (Has(sha1, size)) return {};
  auto spooled = Spool(data);
  if (!spooled) return spooled.error();
  return spooled->Keep(sha1, size);
}

Error ChunkFiles::Read(std::string_view sha1, uint32_t size, uint64_t offset, uint64_t len, std::string& out) const {
  if (offset > size || len > size - offset) return errors::Errorf("reading {}: range beyond the chunk", PathOf(sha1, size));
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(len));
  Error err = ReadInto(sha1, size, offset, {reinterpret_cast<uint8_t*>(out.data()) + start, static_cast<size_t>(len)});
  if (err) out.resize(start);
  return err;
}

Error ChunkFiles::ReadInto(std::string_view sha1, uint32_t size, uint64_t offset, std::span<uint8_t> dst) const {
  const std::string path = PathOf(sha1, size);
  const uint64_t len = dst.size();
  if (offset > size || len > size - offset) return errors::Errorf("reading {}: range beyond the chunk", path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::MakePathError("open", path, errno);
  size_t done = 0;
  Error err;
  while (done < len) {
    const ssize_t n = ::pread(fd, dst.data() + done, static_cast<size_t>(len) - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = util::MakePathError("read", path, errno);
      break;
    }
    if (n == 0) {
      err = errors::Errorf("reading {}: the file ends early", path);
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return err;
}

Result<ChunkFiles::Spooled> ChunkFiles::Spool(std::string_view data) {
  static std::atomic<uint64_t> next{0};
  Spooled s;
  s.files_ = shared_from_this();
  s.path_ = fmt::format("{}/{}-{}", SpoolDir(dir_), ::getpid(), next++);
  if (Error e = util::WriteFile(s.path_, data, 0600)) {
    s.drop();
    return e;
  }
  return s;
}

ChunkFiles::Spooled::~Spooled() { drop(); }

ChunkFiles::Spooled::Spooled(Spooled&& o) noexcept : files_(std::move(o.files_)), path_(std::move(o.path_)) {
  o.path_.clear();
}

ChunkFiles::Spooled& ChunkFiles::Spooled::operator=(Spooled&& o) noexcept {
  if (this != &o) {
    drop();
    files_ = std::move(o.files_);
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

void ChunkFiles::Spooled::drop() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Error ChunkFiles::Spooled::Keep(std::string_view sha1, uint32_t size) {
  if (path_.empty() || !files_) return errors::New("no spooled chunk to keep");
  // Equal names hold equal bytes: replacing a file already there changes
  // nothing a reader sees.
  if (Error e = util::Rename(path_, files_->PathOf(sha1, size))) return e;
  path_.clear();
  return {};
}

}  // namespace jorv::platform::storageserver
