// Fixture of the real-mount write tests: the whole file system (chunk store,
// journal and uploads over an in-process kuvo-standin and MariaDB) with a
// small page pool, served through fuse/ on /dev/fuse; a volume "vol" with
// its files; reads through fresh descriptors with the kernel's page cache
// dropped; unmount, rebuild over fresh tables and mount again once the
// uploads drained. SparseFile is the model a test checks files against.
// Needs root.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/verbs.h"
#include "common/logs/logtest.h"
#include "fuse/fuseutil/memfs_test_util.h"
#include "fuse/mount.h"
#include "mount-agent/jorv/newfs.h"
#include "mount-agent/jorv/ns_test_fixture.h"
#include "platform/storage-server/fault_test_util.h"

namespace jorv::mountagent::jorv::testing {

// A file as written: its size and the bytes written, zeros elsewhere.
class SparseFile {
 public:
  uint64_t size() const { return size_; }
  void Write(uint64_t off, const std::string& data) {
    if (data.empty()) return;
    const uint64_t end = off + data.size();
    Cut(off, end);
    segs_[off] = data;
    size_ = std::max(size_, end);
  }
  // Shrinks or extends (with zeros) to n bytes.
  void Resize(uint64_t n) {
    if (n < size_) Cut(n, size_);
    size_ = n;
  }
  // The bytes of [off, off + len) up to the size.
  std::string Read(uint64_t off, uint64_t len) const {
    if (off >= size_) return "";
    len = std::min(len, size_ - off);
    std::string out(len, '\0');
    auto it = segs_.upper_bound(off);
    if (it != segs_.begin()) --it;
    for (; it != segs_.end() && it->first < off + len; ++it) {
      const uint64_t s = it->first, e = s + it->second.size();
      if (e <= off) continue;
      const uint64_t from = std::max(s, off), to = std::min(e, off + len);
      out.replace(from - off, to - from, it->second, from - s, to - from);
    }
    return out;
  }
  // The written extents, in offset order.
  const std::map<uint64_t, std::string>& segments() const { return segs_; }

 private:
  // Drops the written bytes of [from, to).
  void Cut(uint64_t from, uint64_t to) {
    auto it = segs_.upper_bound(from);
    if (it != segs_.begin()) --it;
    while (it != segs_.end() && it->first < to) {
      const uint64_t s = it->first, e = s + it->second.size();
      if (e <= from) {
        ++it;
        continue;
      }
      std::string head = s < from ? it->second.substr(0, from - s) : "";
      std::string tail = e > to ? it->second.substr(to - s) : "";
      it = segs_.erase(it);
      if (!head.empty()) segs_[s] = std::move(head);
      if (!tail.empty()) it = segs_.emplace(to, std::move(tail)).first;
    }
  }

  uint64_t size_ = 0;
  std::map<uint64_t, std::string> segs_;
};

// A descriptor closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // close(2)'s result: the write-back's answer to the kernel's flush.
  int Close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class WriteMountTest : public NamespaceTest {
 public:
  static constexpr int32_t kPool = 7;
  static constexpr uint64_t kMb = 134217728;  // a megablock
  static constexpr uint64_t kMiB = 1 << 20;

  // ---- files through the mount (public: a test's helpers use them)
  std::string Path(const std::string& name) const { return dir_ + "/vol/" + name; }
  Fd Open(const std::string& name, int flags, mode_t mode = 0644) {
    Fd fd(::open(Path(name).c_str(), flags, mode));
    EXPECT_TRUE(fd.ok()) << name << ": " << strerror(errno);
    return fd;
  }
  // Writes all of data at off.
  static bool WriteAt(int fd, uint64_t off, const std::string& data) {
    const ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(off));
    EXPECT_EQ(n, static_cast<ssize_t>(data.size())) << "write at " << off << ": " << strerror(errno);
    return n == static_cast<ssize_t>(data.size());
  }
  // Up to len bytes at off through fd, the kernel's cached pages of the
  // file dropped first.
  static std::string ReadAt(int fd, uint64_t off, uint64_t len) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::string out(len, '\0');
    uint64_t got = 0;
    while (got < len) {
      const ssize_t n = pread(fd, out.data() + got, len - got, static_cast<off_t>(off + got));
      if (n < 0) {
        ADD_FAILURE() << "read at " << off + got << ": " << strerror(errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<uint64_t>(n);
    }
    out.resize(got);
    return out;
  }
  // The same through a descriptor of its own.
  std::string ReadFresh(const std::string& name, uint64_t off, uint64_t len) {
    Fd fd = Open(name, O_RDONLY);
    return fd.ok() ? ReadAt(fd.get(), off, len) : "";
  }
  bool writebackCache() const { return writebackCache_; }
  // Faults of the stand-in on verb that have not fired all their times.
  size_t Armed(uint32_t verb) {
    size_t n = 0;
    for (const auto& f : server_->faults().List()) n += f.verb == verb;
    return n;
  }
  // Handles the file system holds, released ones waiting for a retry too.
  size_t OpenHandles() {
    std::shared_lock<std::shared_mutex> l(fs_->handleTable.handleLock);
    return fs_->handleTable.openHandles.size();
  }
  // The server's answer to the end of every container upload: all failed.
  static ss::Fault RefuseEveryContainer() {
    ss::Fault f = ss::FaultOn(::jorv::api::VB_PaEndUploadCntrsIdent, 0);
    f.result = 2;
    return f;
  }
  // The size of the file's object on the stand-in.
  uint64_t ServerSize(const std::string& name) {
    return server_->state().Read([&](const ss::State& st) {
      for (const auto& [id, o] : st.objects.objects())
        if (!o.megablock && o.fsId == vol_.ID && o.ll == name) return o.size;
      return ~uint64_t{0};
    });
  }
  // got equals want; else one failure naming the first difference.
  static bool Same(const std::string& got, const std::string& want, uint64_t base = 0) {
    if (got == want) return true;
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    // Zeros there tell lost bytes from misplaced ones.
    size_t zeros = 0;
    while (i + zeros < got.size() && got[i + zeros] == '\0') ++zeros;
    size_t differs = 0;
    for (size_t k = i; k < got.size() && k < want.size(); ++k) differs += got[k] != want[k];
    ADD_FAILURE() << "sizes " << got.size() << " / " << want.size() << ", first difference at file offset "
                  << base + i << " (" << zeros << " zero bytes read from there, " << differs << " bytes differ)";
    return false;
  }
  // The file's size and its bytes equal the model's, read through a fresh
  // descriptor: every written extent with 4 KiB either side, the end of the
  // file and three samples of every hole. Data put at a wrong place changes
  // an extent it belongs to as well; reading holes whole would cost most.
  bool Matches(const std::string& name, const SparseFile& want) {
    struct stat st {};
    if (stat(Path(name).c_str(), &st) != 0) {
      ADD_FAILURE() << name << ": " << strerror(errno);
      return false;
    }
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), want.size()) << name;
    Fd fd = Open(name, O_RDONLY);
    if (!fd.ok()) return false;
    constexpr uint64_t kSide = 4096, kSample = 65536, kPiece = 8 << 20;
    std::map<uint64_t, uint64_t> regions;  // start -> end
    auto add = [&](uint64_t from, uint64_t to) {
      from = std::min(from, want.size());
      to = std::min(to, want.size() + kSide);
      if (from < to) regions[from] = std::max(regions[from], to);
    };
    auto samples = [&](uint64_t from, uint64_t to) {
      if (to <= from) return;
      for (uint64_t at : {from, from + (to - from) / 2, to > from + kSample ? to - kSample : from})
        add(at, std::min(at + kSample, to));
    };
    uint64_t holeFrom = 0;
    for (const auto& [off, data] : want.segments()) {
      samples(holeFrom, off);
      add(off > kSide ? off - kSide : 0, off + data.size() + kSide);
      holeFrom = off + data.size();
    }
    samples(holeFrom, want.size());
    add(want.size() > kSide ? want.size() - kSide : 0, want.size() + kSide);
    uint64_t covered = 0;
    for (auto [start, to] : regions) {
      uint64_t from = start;
      from = std::max(from, covered);
      if (from >= to) continue;
      covered = to;
      for (uint64_t off = from; off < to; off += kPiece) {
        const uint64_t len = std::min(to - off, kPiece);
        if (!Same(ReadAt(fd.get(), off, len), want.Read(off, len), off)) {
          ADD_FAILURE() << name << " differs in [" << off << ", " << off + len << ")";
          return false;
        }
      }
    }
    return true;
  }

 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "real FUSE mounts need root and /dev/fuse";
    ASSERT_EQ(access("/dev/fuse", R_OK | W_OK), 0) << "/dev/fuse is missing";
    NamespaceTest::SetUp();
    if (HasFatalFailure()) return;
    log_ = logs::testing::SetupFileLogger(tmp_.path());
    dir_ = tmp_.path() + "/mnt";
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    // A writable target pool of its own.
    server_->state().Write(
        [](ss::State& st) { st.policy.pools[kPool] = ss::PoolStatsConfig{0, 100ull << 30, 0, 100ull << 30, 0, 0}; });
    cntrDir_ = tmp_.path() + "/cntrpool";
    ASSERT_EQ(mkdir(cntrDir_.c_str(), 0700), 0);
    if (cntrTmpfsBytes_ > 0) {
      const std::string opts = "size=" + std::to_string(cntrTmpfsBytes_) + ",mode=0700";
      ASSERT_EQ(::mount("tmpfs", cntrDir_.c_str(), "tmpfs", 0, opts.c_str()), 0) << strerror(errno);
      cntrTmpfs_ = true;
    }
    watchdog_ = std::make_unique<fuse::fuseutil::testutil::Watchdog>(dir_, std::chrono::seconds(540));
    BuildWhole(true);
    if (HasFatalFailure()) return;
    vol_ = MakeFS("/vol");
    Volume(vol_);
    Mount();
  }
  void TearDown() override {
    if (HasFailure()) KeepLog();
    Unmount();
    jfs_ = {};
    if (cntrTmpfs_) {
      EXPECT_EQ(umount2(cntrDir_.c_str(), MNT_DETACH), 0) << strerror(errno);
    }
    NamespaceTest::TearDown();
    watchdog_.reset();
  }

  // The whole log of a failed run (the logger's rolled-over files first),
  // kept in failed-logs/ of the working directory (the build tree under
  // CTest); its path and the last warnings go to the console.
  void KeepLog() {
    namespace fs = std::filesystem;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::error_code ec;
    fs::create_directories("failed-logs", ec);
    const fs::path kept = fs::absolute(fs::path("failed-logs") / fmt::format("{}.{}-{}-{}.log", info->test_suite_name(),
                                                                            info->name(), getpid(), time(nullptr)));
    std::vector<fs::path> parts;  // backups carry their time in their names
    for (const auto& e : fs::directory_iterator(fs::path(log_).parent_path(), ec))
      if (e.path().filename().string().starts_with("test-") && e.path().extension() == ".log")
        parts.push_back(e.path());
    std::sort(parts.begin(), parts.end());
    parts.push_back(log_);
    std::ofstream out(kept, std::ios::binary);
    std::vector<std::string> warnings;
    for (const fs::path& p : parts) {
      const std::string text = logs::testing::ReadFile(p);
      out << text;
      for (std::string& line : logs::testing::Lines(text))
        if (line.find("\tWARN") != std::string::npos || line.find("\tERROR") != std::string::npos)
          warnings.push_back(line.substr(0, 600));
    }
    // What the store holds of the queued megablocks, beside the log.
    for (const char* q : {"SELECT fsid, inodeid, mbseq, filesize, retries FROM uploadcache ORDER BY 1, 2, 3",
                          "SELECT fsid, inodeid, mbseq, pending, `offset`, size, chunkid, HEX(digestvalue) FROM "
                          "reconorder ORDER BY 1, 2, 3, 4, 5 LIMIT 20000"}) {
      out << "---- " << q << "\n";
      if (mysql_query(admin_, q) != 0) {
        out << mysql_error(admin_) << "\n";
        continue;
      }
      MYSQL_RES* r = mysql_store_result(admin_);
      const unsigned cols = r ? mysql_num_fields(r) : 0;
      while (MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr) {
        for (unsigned c = 0; c < cols; ++c) out << (c ? "\t" : "") << (row[c] ? row[c] : "NULL");
        out << "\n";
      }
      if (r) mysql_free_result(r);
    }
    const size_t from = warnings.size() > 30 ? warnings.size() - 30 : 0;
    for (size_t i = from; i < warnings.size(); ++i) std::cerr << warnings[i] << "\n";
    std::cerr << "the whole log (" << warnings.size() << " warnings and errors): " << kept.string() << "\n";
  }

  // The whole file system with a small page pool.
  void BuildWhole(bool resetTables) {
    jfs_ = {};
    db::ConnPool::Opener open = db::testing::Opener(db_, dbName_);
    if (lockWaitSecs_ > 0)
      open = [open, secs = lockWaitSecs_]() -> Result<MYSQL*> {
        Result<MYSQL*> c = open();
        const std::string set = "SET SESSION innodb_lock_wait_timeout=" + std::to_string(secs);
        if (c.ok() && mysql_query(*c, set.c_str()) != 0) {
          Error e = errors::New(mysql_error(*c));
          mysql_close(*c);
          return e;
        }
        return c;
      };
    // A start over kept tables resets their retries through another index
    // of `containers` than a retry ager's updates: the two deadlock.
    std::unique_lock agers(agerMu_);
    auto h = db::NewDbHandle(std::move(open), dbName_, resetTables);
    agers.unlock();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    JorvFSConfig cfg;
    cfg.SessPool = pool_.get();
    cfg.client = client_;
    cfg.dbHandle = std::move(*h);
    cfg.settings = Settings();
    cfg.cacheSize = 48 << 20;
    cfg.readAheadCacheSize = 16 << 20;
    cfg.poolID = kPool;
    cfg.cntrPoolPath = cntrDir_;
    cfg.mountDir = dir_;
    cfg.cntrPoolTuning = cntrTuning_;
    Result<JorvFS> r = NewJorvFS(std::move(cfg));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    jfs_ = std::move(*r);
    fs_ = jfs_.fs.get();
  }
  void Mount() {
    fuse::MountConfig cfg;
    cfg.FSName = "kuvofs";
    // Off as the mount agent mounts by default ("disableWritebackCaching");
    // a test may turn the kernel's write-back cache on.
    cfg.DisableWritebackCaching = !writebackCache_;
    fs_->kernelWritebackCache = writebackCache_;
    auto m = fuse::Mount(dir_, *jfs_.server, cfg);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    mounted_ = std::move(*m);
  }
  void Unmount() {
    if (!mounted_) return;
    EXPECT_EQ(umount2(dir_.c_str(), 0), 0) << strerror(errno);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
    EXPECT_FALSE(mounted_->Join(ctx));
    mounted_.reset();
  }
  // A failed query fails the test: a count read as 0 would pass for drained.
  uint64_t CountOf(const std::string& q) {
    if (mysql_query(admin_, q.c_str()) != 0) {
      ADD_FAILURE() << q << ": " << mysql_error(admin_);
      return 0;
    }
    MYSQL_RES* r = mysql_store_result(admin_);
    uint64_t n = 0;
    if (MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr) n = std::stoull(row[0]);
    if (r) mysql_free_result(r);
    return n;
  }
  bool Drained() {
    return CountOf("SELECT COUNT(*) FROM uploadcache") == 0 &&
           CountOf("SELECT COUNT(*) FROM reconorder WHERE pending=1") == 0;
  }
  // Waits until every queued megablock is on the server.
  void DrainUploads(std::chrono::seconds limit = std::chrono::seconds(240)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Drained()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the upload cache did not drain";
  }
  // Moves the retry dates of the containers and the upload-cache rows back
  // while it lives, so that each monitor pass finds them due.
  class RetryAger {
   public:
    explicit RetryAger(WriteMountTest& t)
        : thread_([&t](std::stop_token st) {
            auto m = db::testing::Connect(t.db_, t.dbName_);
            if (!m.ok()) return;
            while (!st.stop_requested()) {
              {
                std::lock_guard l(t.agerMu_);
                mysql_query(*m, "UPDATE containers SET retrydate=retrydate - INTERVAL 30 SECOND");
                mysql_query(*m, "UPDATE uploadcache SET retrytime=retrytime - INTERVAL 30 SECOND");
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            mysql_close(*m);
          }) {}

   private:
    std::jthread thread_;
  };

  // Unmounts once the uploads are through and mounts a file system built
  // over fresh tables: what it reads comes from the server.
  void RemountRebuilt() {
    DrainUploads();
    Unmount();
    BuildWhole(true);
    if (HasFatalFailure()) return;
    EXPECT_NE(Volume(vol_), 0u);  // as the REST service shows it again
    Mount();
  }

  // Mount with the kernel's write-back cache: it writes dirty pages through
  // any descriptor, merges writes and keeps the file size itself. Set
  // before SetUp.
  bool writebackCache_ = false;
  // The container pool's waits; a test may shorten them before SetUp.
  ContainerPoolTuning cntrTuning_;
  // Set before SetUp: the container pool on a tmpfs of this many bytes
  // (its budget a share of them), so that a test can fill it.
  uint64_t cntrTmpfsBytes_ = 0;
  bool cntrTmpfs_ = false;
  // Held by a retry ager's updates and by the start of a file system.
  std::mutex agerMu_;
  // Set before SetUp: how long the store's statements wait for a row lock
  // (MariaDB's innodb_lock_wait_timeout, seconds; 0: the server's).
  int lockWaitSecs_ = 0;
  fuse::fuseutil::testutil::TempDir tmp_;
  std::string dir_, cntrDir_, log_;
  api::Filespace vol_;
  std::unique_ptr<fuse::fuseutil::testutil::Watchdog> watchdog_;
  std::unique_ptr<fuse::MountedFileSystem> mounted_;
};

}  // namespace jorv::mountagent::jorv::testing
