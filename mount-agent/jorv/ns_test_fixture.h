// Fixture of the inode-table tests: an in-process kuvo-standin over real
// TLS, a private database on the test MariaDB, a session pool of NODE1 and
// a file system built by NewJorvFS over both; helpers that seed the
// stand-in with file spaces and objects and count what it received.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/filespace_ops.h"
#include "api/objects.h"
#include "api/session_pool.h"
#include "api/testing_pool.h"
#include "api/testing_tls.h"
#include "mount-agent/db/open.h"
#include "mount-agent/db/testdb.h"
#include "mount-agent/jorv/newfs.h"
#include "platform/storage-server/standin_test_fixture.h"

namespace jorv::mountagent::jorv::testing {

namespace ss = ::jorv::platform::storageserver;

// n bytes that seed alone decides: a file's contents that no other test's
// data deduplicates against.
inline std::string RandomBytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  std::mt19937_64 g(seed);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = g();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (size_t i = n & ~size_t{7}; i < n; ++i) s[i] = static_cast<char>(g());
  return s;
}
using namespace std::chrono_literals;

inline constexpr uint32_t kDirMode = 0x800001ED;  // the server's directory mode with 0755

class NamespaceTest : public ss::StandinTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Small caches and short waits; tests change what they need.
  virtual NamespaceSettings Settings();

  // A new file system over the same database (its tables are made afresh
  // only when resetTables); seed runs on the store before the file system
  // is built over it.
  void Build(bool resetTables = true, bool journalInodeCache = true,
             const std::function<void(db::DbHandle&)>& seed = nullptr);

  // ---- the stand-in

  api::Filespace MakeFS(const std::string& name);

  struct Obj {
    std::string hl = "/";
    std::string ll;
    uint64_t parent = 0;  // parent object id; 0: the top
    bool dir = false;
    uint64_t size = 0;
    uint32_t mode = 0644;
    int64_t snap = 0;
    uint32_t extAttrSize = 0;
    std::optional<uint32_t> rawMode = std::nullopt;  // the object info's mode as is
  };
  uint64_t Put(uint32_t fsId, const Obj& o);
  void RemoveObject(uint64_t id);

  // Verbs of one kind received so far; with fsId, only those naming it.
  size_t Received(uint32_t verb, std::optional<uint32_t> fsId = std::nullopt);
  // The verbs received after `since` that do the work of a call: a session
  // the pool opens or pings meanwhile (sign-on, liveness) is not counted.
  std::vector<std::string> WorkVerbsSince(uint64_t since);
  size_t VerbCount() { return WorkVerbsSince(0).size(); }
  void Arm(ss::Fault f) { server_->faults().Add(std::move(f)); }

  // ---- the database

  std::string Sql(const std::string& sql);
  int64_t Count(const std::string& table, const std::string& where = "");

  // In s: a megablock object of file `file` named "/jorv" ll with the given
  // recon order, made the file's megablock 0; its id.
  static uint64_t PutMegablock0(ss::State& s, uint32_t fsId, uint64_t file, const std::string& ll,
                                std::vector<ss::StoredReconEntry> order);

  // A megablock queued for upload.
  void QueueUpload(uint32_t fsID, uint64_t inode, int32_t mb);

  // ---- the file system

  std::shared_ptr<inodeInfo> Load(uint64_t id, bool refresh = false);
  std::vector<std::string> Names(const std::shared_ptr<inodeInfo>& dir);
  // A volume of the stand-in mounted under the root.
  uint64_t Volume(const api::Filespace& fs);

  // Waits until the reference counter has handled every change sent so
  // far: a mapped sentinel's entry shows up in the inode-map cache only
  // once its +1 is through.
  void Drain();
  // The inode's lookup count; read after Drain, while the counter waits.
  std::optional<int64_t> CountOf(uint64_t id);

  static bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s);

  const Context bg_ = Context::Background();
  sec::SSLCtxPtr tls_;
  db::testing::Server db_;
  std::string dbName_;
  MYSQL* admin_ = nullptr;
  std::shared_ptr<api::StrivelClient> client_;
  std::unique_ptr<api::SessionPool> pool_;
  api::SessionPtr s_;
  JorvFS jfs_;
  Filesystem* fs_ = nullptr;
  uint64_t sentinels_ = 0;
};

inline ss::Fault DelayFault(uint32_t verb, std::chrono::milliseconds d, uint32_t count) {
  ss::Fault f;
  f.verb = verb;
  f.delay = d;
  f.count = count;
  return f;
}

}  // namespace jorv::mountagent::jorv::testing
