// Fixture of the real-mount tests: the namespace fixture's file system (an
// in-process kuvo-standin over real TLS, a private database on the test
// MariaDB, a session pool of NODE1) with its page stack, served through
// fuse/ on /dev/fuse at a temporary directory. Helpers seed volumes and files
// on the stand-in (file data through its megablock control route), and
// unmount, rebuild and mount again. The file system has no chunk store: a
// write-back of written bytes (a close, an fsync) cannot run on it; tests
// that write data use WriteMountTest (write_mount_test_fixture.h). Needs
// root.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "fuse/fuseutil/memfs_test_util.h"
#include "fuse/mount.h"
#include "mount-agent/jorv/ns_test_fixture.h"
#include "mount-agent/jorv/pages/page_fill.h"
#include "platform/storage-server/control.h"
#include "platform/storage-server/control_http_test_util.h"
#include "security/sec/base64.h"

namespace jorv::mountagent::jorv::testing {

// The page stack that reads need, as the assembly would give it.
inline void PreparePageStack(Filesystem& fs) {
  constexpr int64_t kDataPage = 1 << 20;
  auto pool = newPagePool(&fs.pages, 64 * 256, 32768, 4096, kDataPage, 1 << 16, false);
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  fs.pages.pagePool = std::move(*pool);
  auto ra = newPagePool(&fs.pages, 16 * 256, 32768, 4096, kDataPage, 1 << 16, false);
  ASSERT_TRUE(ra.ok()) << ra.error().Message();
  fs.pages.readAheadPagePool = std::move(*ra);
  fs.pages.raCache = NewShardedPageCache(16 * 256, std::chrono::milliseconds(300));
  fs.pages.maxReadAheadPages = 16 * 256;
  fs.pages.readAheadBytes = 4 * kDataPage;
  auto wp = sync::NewPooledWorkerPool(kPagesWorkers, sync::NewPooledWorkerPoolOptions());
  ASSERT_TRUE(wp.ok());
  fs.pages.pagesWorkerPool = std::move(*wp);
  fs.pages.pagesRespPool = std::make_unique<pagesRespPool>();
  fs.pages.readAheadMaxAmount = [](Handle& h) { return h.getReadAheadMaxAmount(); };
}

// Stores data as megablock 0 of object obj through the stand-in's control
// route (at most 1 MiB a body).
inline void PutMegablockThroughControl(uint16_t port, uint64_t obj, const std::string& data) {
  namespace http = boost::beast::http;
  auto r = ss::testing::ControlRequest(port, http::verb::put, fmt::format("/objects/{}/megablocks/0", obj),
                                       {{"data", sec::Base64Encode(data)}});
  EXPECT_EQ(r.status, 200u) << r.body.dump();
}

class MountTest : public NamespaceTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "real FUSE mounts need root and /dev/fuse";
    ASSERT_EQ(access("/dev/fuse", R_OK | W_OK), 0) << "/dev/fuse is missing";
    NamespaceTest::SetUp();
    if (HasFatalFailure()) return;
    ctl_ = std::make_unique<ss::ControlServer>(*server_);
    ASSERT_FALSE(ctl_->Start(0));
    dir_ = tmp_.path() + "/mnt";
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    watchdog_ = std::make_unique<fuse::fuseutil::testutil::Watchdog>(dir_, std::chrono::seconds(240));
    PreparePages();
    Mount();
  }

  void TearDown() override {
    Unmount();
    if (ctl_) ctl_->Stop();
    ctl_.reset();
    NamespaceTest::TearDown();
    watchdog_.reset();
  }

  void PreparePages() { PreparePageStack(*fs_); }

  void Mount() {
    fuse::MountConfig cfg;
    cfg.FSName = "kuvofs";
    auto m = fuse::Mount(dir_, *jfs_.server, cfg);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    mounted_ = std::move(*m);
  }

  void Unmount() {
    if (!mounted_) return;
    EXPECT_EQ(umount2(dir_.c_str(), 0), 0) << strerror(errno);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    EXPECT_FALSE(mounted_->Join(ctx));
    mounted_.reset();
  }

  // Unmounts, builds a new file system over the same store (tables made
  // afresh when resetTables) and mounts it.
  void Remount(bool resetTables) {
    Unmount();
    Build(resetTables);
    if (HasFatalFailure()) return;
    PreparePages();
    Mount();
  }

  // A volume of the stand-in, shown under the root as its name.
  api::Filespace SeedVolume(const std::string& name) {
    api::Filespace fs = MakeFS("/" + name);
    Volume(fs);
    return fs;
  }

  // A file of the volume's top whose data is one megablock object stored
  // through the stand-in's control route (at most 1 MiB a body: larger data
  // goes in several puts of one megablock each).
  uint64_t SeedFile(const api::Filespace& vol, const std::string& name, const std::string& data,
                    uint32_t mode = 0644, uint64_t parentObj = 0) {
    const uint64_t obj = Put(vol.ID, {.ll = name, .parent = parentObj, .size = data.size(), .mode = mode});
    if (!data.empty()) PutMegablockThroughControl(ctl_->port(), obj, data);
    return obj;
  }

  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  static std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  fuse::fuseutil::testutil::TempDir tmp_;
  std::string dir_;
  std::unique_ptr<ss::ControlServer> ctl_;
  std::unique_ptr<fuse::fuseutil::testutil::Watchdog> watchdog_;
  std::unique_ptr<fuse::MountedFileSystem> mounted_;
};

}  // namespace jorv::mountagent::jorv::testing
