// WriteMount: a real mount of the whole file system (chunk store, journal
// and uploads over kuvo-standin and MariaDB, built with NewJorvFS) for tests
// that write through the kernel and read back through fresh descriptors,
// with helpers for an in-memory model of each file. Needs root.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>

#include "common/logs/logtest.h"
#include "mount-agent/jorv/handle.h"
#include "mount-agent/jorv/mount_test_fixture.h"
#include "mount-agent/jorv/newfs.h"

namespace jorv::mountagent::jorv::testing {

using namespace std::chrono_literals;
namespace ss = ::jorv::platform::storageserver;
inline constexpr int32_t kPool = 7;  // a writable target pool of its own

class WriteMount : public NamespaceTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "real FUSE mounts need root and /dev/fuse";
    NamespaceTest::SetUp();
    if (HasFatalFailure()) return;
    log_ = logs::testing::SetupFileLogger(tmp_.path());
    dir_ = tmp_.path() + "/mnt";
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    // A writable target pool of its own.
    server_->state().Write([](ss::State& st) { st.policy.pools[kPool] = ss::PoolStatsConfig{0, 100ull << 30, 0, 100ull << 30, 0, 0}; });
    cntrDir_ = tmp_.path() + "/cntrpool";
    ASSERT_EQ(mkdir(cntrDir_.c_str(), 0700), 0);
    watchdog_ = std::make_unique<fuse::fuseutil::testutil::Watchdog>(dir_, std::chrono::seconds(500));
    BuildWhole(true);
    if (HasFatalFailure()) return;
    vol_ = MakeFS("/vol");
    Volume(vol_);
    Mount();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << logs::testing::ReadFile(log_).substr(0, 20000);
    Unmount();
    StopWriteBack();
    NamespaceTest::TearDown();
    watchdog_.reset();
  }

  // The whole file system with a small page pool.
  void BuildWhole(bool resetTables) {
    StopWriteBack();
    jfs_ = {};
    auto h = db::NewDbHandle(db::testing::Opener(db_, dbName_), dbName_, resetTables);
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
    Result<JorvFS> r = NewJorvFS(std::move(cfg));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    jfs_ = std::move(*r);
    fs_ = jfs_.fs.get();
    if (!fs_->mbFlushThread.joinable()) {
      ASSERT_FALSE(fs_->startWriteBack());
    }
  }
  // The megablock flush worker waits on its queue: it is stopped before the
  // file system goes.
  void StopWriteBack() {
    if (fs_ && jfs_.fs) fs_->stopWriteBack();
  }
  void Mount() {
    fuse::MountConfig cfg;
    cfg.FSName = "kuvofs";
    // As the mount agent mounts by default ("disableWritebackCaching").
    cfg.DisableWritebackCaching = true;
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
  // Waits until every queued megablock is on the server.
  void Drain() {
    const auto until = std::chrono::steady_clock::now() + 240s;
    while (std::chrono::steady_clock::now() < until) {
      if (Count("SELECT COUNT(*) FROM uploadcache") == 0 && Count("SELECT COUNT(*) FROM reconorder WHERE pending=1") == 0)
        return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the upload cache did not drain";
  }
  uint64_t Count(const std::string& q) {
    if (mysql_query(admin_, q.c_str()) != 0) return 0;
    MYSQL_RES* r = mysql_store_result(admin_);
    uint64_t n = 0;
    if (MYSQL_ROW row = mysql_fetch_row(r)) n = std::stoull(row[0]);
    mysql_free_result(r);
    return n;
  }
  void RemountRebuilt() {
    Drain();
    Unmount();
    BuildWhole(true);
    if (HasFatalFailure()) return;
    Volume(vol_);  // the rebuilt file system knows no volume yet
    Mount();
  }
  std::string Path(const std::string& name) const { return dir_ + "/vol/" + name; }
  // An empty file of the volume, opened through the mount.
  void Seed(const std::string& name) { Put(vol_.ID, {.ll = name, .size = 0, .mode = 0644}); }
  // The file as a fresh descriptor reads it, the kernel's cached pages dropped.
  std::string ReadFresh(const std::string& name) {
    int fd = open(Path(name).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << name << ": " << strerror(errno);
    if (fd < 0) return "";
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::string out;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        EXPECT_EQ(n, 0) << strerror(errno);
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
  }
  static void WriteAt(int fd, uint64_t off, const std::string& data) {
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(off)), static_cast<ssize_t>(data.size()))
        << strerror(errno);
  }
  static std::string Bytes(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    std::mt19937_64 g(seed);
    for (auto& c : s) c = static_cast<char>(g() % 251);
    return s;
  }
  static void Apply(std::string& model, uint64_t off, const std::string& data) {
    if (model.size() < off + data.size()) model.resize(off + data.size(), '\0');
    model.replace(off, data.size(), data);
  }
  static bool Same(const std::string& got, const std::string& want) {
    if (got == want) return true;
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    ADD_FAILURE() << "sizes " << got.size() << " / " << want.size() << ", first difference at " << i;
    return false;
  }

  fuse::fuseutil::testutil::TempDir tmp_;
  std::string dir_, cntrDir_, log_;
  api::Filespace vol_;
  std::unique_ptr<fuse::fuseutil::testutil::Watchdog> watchdog_;
  std::unique_ptr<fuse::MountedFileSystem> mounted_;
};

}  // namespace jorv::mountagent::jorv::testing
