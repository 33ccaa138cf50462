// Test support of the container pool: a private store whose connections
// wait at most 1 s for a row lock, a tmpfs of a chosen size as the pool
// directory (root), a file system record with the pool's neighbours, the
// stand-in as a process with a session pool over TLS, and chunk images.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "api/session_pool.h"
#include "api/testing_pool.h"
#include "api/testing_tls.h"
#include "common/logs/logtest.h"
#include "lz4/block.h"
#include "mount-agent/db/testdb.h"
#include "mount-agent/jorv/containers/chunk_image.h"
#include "mount-agent/jorv/containers/container_pool.h"
#include "mount-agent/jorv/containers/standin_node_test_util.h"
#include "mount-agent/jorv/filesystem.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/standin_process.h"

namespace jorv::mountagent::jorv::testing {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
namespace ss = ::jorv::platform::storageserver;
using json = nlohmann::json;

inline constexpr uint64_t kMiB = 1 << 20;
inline constexpr uint64_t kCntrMax = 128 * kMiB;
inline constexpr uint64_t kCntrMin = 8388736;
inline constexpr int32_t kPoolID = 7;

// Waits up to `limit` for cond, checking every 20 ms.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The pool's waits, short enough for tests.
inline ContainerPoolTuning FastTuning() {
  ContainerPoolTuning t;
  t.monitorPeriod = 100ms;
  t.noSpacePause = 20ms;
  t.acquireTries = 3;
  return t;
}

// The images of a batch, side by side, each padded with zeros to 4096.
struct Images {
  std::vector<uint8_t> bytes;
  std::vector<std::string> chunks;

  // compress: stored as an LZ4 block when that is shorter.
  void Add(const std::string& chunk, bool compress) {
    std::vector<uint8_t> stored(chunk.begin(), chunk.end());
    ChunkHeader h;
    h.ChunkSize = static_cast<uint32_t>(chunk.size());
    h.ChunkID = static_cast<int64_t>(chunks.size() + 1);
    h.Flags = ChunkFlagImage;
    h.DigestType = 4;
    h.TimeWrittenGMT = CntrDateOf(std::chrono::system_clock::now());
    SHA1(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size(), h.DigestValue.data());
    if (compress) {
      lz4::HashTable table;
      std::vector<uint8_t> out(lz4::CompressBlockBound(chunk.size()));
      auto n = lz4::CompressBlock(stored, out, table);
      if (n.ok() && *n > 0 && *n < chunk.size()) {
        out.resize(*n);
        stored = std::move(out);
        h.Flags |= ChunkFlagLZ4;
      } else {
        h.Flags |= ChunkFlagUncompressed;
      }
    }
    h.MediaSize = static_cast<uint32_t>(ChunkHeaderSize + stored.size());
    const auto hb = h.GetBytes();
    bytes.insert(bytes.end(), hb.begin(), hb.end());
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    bytes.resize((bytes.size() + 4095) / 4096 * 4096, 0);
    chunks.push_back(chunk);
  }
};

inline std::string RandomData(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}
// Text that LZ4 shortens.
inline std::string Compressible(size_t n, uint32_t seed) {
  std::string s;
  while (s.size() < n) s += "chunk " + std::to_string(seed) + " line " + std::to_string(s.size() / 40) + "\n";
  s.resize(n);
  return s;
}

inline std::string Sha256Hex(const uint8_t* p, size_t n) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(p, n, d);
  std::string s;
  for (unsigned char c : d) s += fmt::format("{:02x}", c);
  return s;
}

class CntrPoolTest : public db::testing::StoreTest {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    auto h = ShortLockWaitStore();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    h_ = std::move(*h);
    log_ = logs::testing::SetupFileLogger(tmp_.path());
    fs_.Options = std::make_unique<JorvOptions>();
    fs_.Options->ContainerUploaderCount = 3;
    fs_.LockMgr = NewLockMgr();
    fs_.targetPool.targetPoolID = kPoolID;
    dir_ = tmp_.path() + "/cntrpool";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }
  void TearDown() override {
    fs_.CntrPool.reset();
    fs_.SessPool = nullptr;
    sessPool_.reset();
    if (standin_) standin_->Stop();
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (locker_) mysql_close(locker_);
    StoreTest::TearDown();
  }

  // Another store on the test database whose connections wait at most 1 s
  // for a row lock: rows held by another connection give real lock-wait
  // timeouts (1205) within a second.
  Result<std::unique_ptr<db::mysqlHandle>> ShortLockWaitStore() {
    auto base = db::testing::Opener(server_, dbName_);
    return db::mysqlHandle::Open(
        [base]() -> Result<MYSQL*> {
          auto m = base();
          if (m.ok() && mysql_query(*m, "SET SESSION innodb_lock_wait_timeout=1") != 0)
            return errors::Errorf("lock wait timeout: {}", mysql_error(*m));
          return m;
        },
        dbName_, false);
  }

  // A tmpfs of `size` as the pool directory.
  void MountTmpfs(const std::string& size) {
    ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("mode=0700,size=" + size).c_str()), 0)
        << "the container pool tests mount a tmpfs and need root: " << std::strerror(errno);
    mounted_ = true;
  }

  ContainerPool& StartPool(int64_t pct = 100, ContainerPoolTuning t = FastTuning(), uint64_t sizeMax = kCntrMax,
                           uint64_t pageSize = 4096) {
    auto p = NewContainerPool(&fs_, h_.get(), pct, sizeMax, kCntrMin, 4096, pageSize, dir_, t);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (!p.ok()) std::abort();
    fs_.CntrPool = std::move(*p);
    return *fs_.CntrPool;
  }
  ContainerPool& pool() { return *fs_.CntrPool; }

  // The stand-in with node NODE1 and a session pool on it.
  void StartStandin() {
    sec::SSLCtxPtr tls;
    ASSERT_NO_FATAL_FAILURE(StartNodeStandin(tmp_.path(), standin_, tls));
    sessPool_ = std::make_unique<api::SessionPool>(NodeClient(*standin_), NodePoolConfiguration(tls, kPoolID, 8));
    fs_.SessPool = sessPool_.get();
  }
  ss::testing::ControlReply Control(http::verb m, const std::string& target, const json& body = nullptr) {
    return ss::testing::ControlRequest(standin_->controlPort(), m, target, body);
  }
  void Fault(const json& f) { ASSERT_EQ(Control(http::verb::post, "/faults", f).status, 201u) << f.dump(); }
  json Uploads() { return Control(http::verb::get, "/uploads").body["uploads"]; }

  // Writes the images into a dedup container as a chunk writer does and
  // gives it back (closed when close); its id.
  int32_t Store(const Images& im, bool close = true) {
    auto c = pool().AcquireContainer();
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return 0;
    ContainerRange* r = (*c)->AcquireRange(im.bytes.size());
    EXPECT_NE(r, nullptr);
    if (!r) return 0;
    EXPECT_FALSE(r->Write(im.bytes));
    r->Release(static_cast<int64_t>(im.chunks.size()));
    const int32_t id = (*c)->CntrID;
    if (close) EXPECT_FALSE((*c)->Release(true));
    else EXPECT_FALSE((*c)->Release(false));
    return id;
  }

  std::string RowValue(int64_t id, const std::string& col) {
    return Sql(fmt::format("select {} from containers where cntrid={}", col, id));
  }
  int64_t State(int64_t id) { return Count("containers", fmt::format("cntrid={} and state=2", id)) ? 2
                                     : Count("containers", fmt::format("cntrid={} and state=1", id)) ? 1
                                     : Count("containers", fmt::format("cntrid={}", id)) ? 0 : -1; }
  int64_t Retries(int64_t id) { return std::atoll(RowValue(id, "retries").c_str()); }
  // Makes the row's waits lie behind it: its retry and upload dates
  // `secs` seconds earlier.
  void MoveBack(int64_t id, int secs) {
    Sql(fmt::format("update containers set retrydate=retrydate - interval {0} second, "
                    "uploaddate=uploaddate - interval {0} second where cntrid={1}",
                    secs, id));
  }
  bool FileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  std::string LogText() { return logs::testing::ReadFile(log_); }

  // Another connection, holding the rows `select` reads (for update) in a
  // transaction of its own.
  void LockRows(const std::string& select) {
    if (!locker_) {
      auto m = db::testing::Connect(server_, dbName_);
      ASSERT_TRUE(m.ok()) << m.error().Message();
      locker_ = *m;
    }
    ASSERT_EQ(mysql_query(locker_, "begin"), 0) << mysql_error(locker_);
    ASSERT_EQ(mysql_query(locker_, (select + " for update").c_str()), 0)
        << mysql_error(locker_);
    if (MYSQL_RES* r = mysql_store_result(locker_)) mysql_free_result(r);
  }
  void UnlockRows() { ASSERT_EQ(mysql_query(locker_, "rollback"), 0) << mysql_error(locker_); }

  logs::testing::TempDir tmp_;
  std::string log_;
  std::string dir_;
  bool mounted_ = false;
  MYSQL* locker_ = nullptr;
  std::unique_ptr<ss::StandinProcess> standin_;
  std::unique_ptr<api::SessionPool> sessPool_;
  Filesystem fs_;
};

}  // namespace jorv::mountagent::jorv::testing
