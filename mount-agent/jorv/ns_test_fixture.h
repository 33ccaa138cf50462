// Fixture of the inode-table tests: an in-process kuvo-standin over real
// TLS, a private database on the test MariaDB, a session pool of NODE1 and
// a file system built by NewJorvFS over both; helpers that seed the
// stand-in with file spaces and objects and count what it received.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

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
using namespace std::chrono_literals;

inline constexpr uint32_t kDirMode = 0x800001ED;  // the server's directory mode with 0755

class NamespaceTest : public ss::StandinTest {
 protected:
  void SetUp() override {
    ss::StandinTest::SetUp();
    auto tls = api::testing::TrustingTLS(server_->identity().trustPem);
    ASSERT_TRUE(tls.ok());
    tls_ = *tls;
    if (!db::testing::ServerFromEnv(db_)) FAIL() << "no database";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dbName_ = fmt::format("jt_ns_{}_{}_{}", info->test_suite_name(), info->name(), ::getpid());
    std::replace_if(dbName_.begin(), dbName_.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                    '_');
    dbName_ = dbName_.substr(0, 64);
    auto a = db::testing::Connect(db_, "");
    ASSERT_TRUE(a.ok()) << a.error().Message();
    admin_ = *a;
    Sql(fmt::format("DROP DATABASE IF EXISTS `{}`", dbName_));
    Sql(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", dbName_));
    ASSERT_EQ(mysql_select_db(admin_, dbName_.c_str()), 0);

    client_ = Identity("NODE1", "node-pw-1");
    api::PoolConfiguration c = api::testing::AgentPoolConfiguration(tls_, 1, 80);
    c.MaxWait = 60s;
    c.OpenTimeout = 30s;
    pool_ = std::make_unique<api::SessionPool>(client_, c);
    auto s = pool_->Session(bg_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    s_ = *s;
    Build();
  }

  void TearDown() override {
    jfs_ = {};
    if (s_) pool_->Recycle(bg_, s_);
    s_.reset();
    if (pool_) pool_->Shutdown();
    if (admin_) {
      Sql(fmt::format("DROP DATABASE IF EXISTS `{}`", dbName_));
      mysql_close(admin_);
    }
    ss::StandinTest::TearDown();
  }

  // Small caches and short waits; tests change what they need.
  virtual NamespaceSettings Settings() {
    NamespaceSettings s;
    s.InodeCacheNumCounters = 10000;
    s.InodeCacheMaxCost = 560 * 5000;
    s.InodeMapCacheNumCounters = 10000;
    s.InodeMapCacheMaxCost = 80 * 100000;
    s.JournalInodeCacheNumCounters = 10000;
    s.JournalInodeCacheMaxCost = 64 * 100000;
    s.VolumeBusyTries = 3;
    s.SnapMountBusyTries = 3;
    s.BusyRetryInterval = 20ms;
    return s;
  }

  // A new file system over the same database (its tables are made afresh
  // only when resetTables); seed runs on the store before the file system
  // is built over it.
  void Build(bool resetTables = true, bool journalInodeCache = true,
             const std::function<void(db::DbHandle&)>& seed = nullptr) {
    jfs_ = {};
    Result<std::unique_ptr<db::DbHandle>> h =
        db::NewDbHandle(db::testing::Opener(db_, dbName_), dbName_, resetTables);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    if (seed) seed(**h);
    JorvFSConfig cfg;
    cfg.SessPool = pool_.get();
    cfg.client = client_;
    cfg.dbHandle = std::move(*h);
    cfg.enableJournalInodeCache = journalInodeCache;
    cfg.Options = std::make_unique<JorvOptions>();
    cfg.Options->DataPageSize = 4096;
    cfg.Options->BasePageSize = 1 << 20;
    cfg.Options->ClonePageSize = 1 << 16;
    cfg.settings = Settings();
    Result<JorvFS> r = NewNamespaceFS(std::move(cfg));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    jfs_ = std::move(*r);
    fs_ = jfs_.fs.get();
  }

  // ---- the stand-in

  api::Filespace MakeFS(const std::string& name) {
    auto fs = api::NewFilespace(*s_, bg_, name, std::string(api::JorvFSType), "");
    EXPECT_TRUE(fs.ok()) << fs.error().Message();
    return fs.ok() ? *fs : api::Filespace{};
  }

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
  uint64_t Put(uint32_t fsId, const Obj& o) {
    api::StrivelObjectInfo info;
    info.Size = o.size;
    info.Mode = o.rawMode ? *o.rawMode : o.dir ? kDirMode : o.mode;
    info.ParentObjectID = o.parent;
    info.SnapID = o.snap;
    info.ExtAttrSize = o.extAttrSize;
    info.CreationTime = api::ObjTime::FromSys(std::chrono::system_clock::now() - 1h);
    info.ModificationTime = info.CreationTime;
    info.Atime = info.CreationTime;
    const std::string blob = api::objInfoWrapper::ForSize(o.size, info).encode();
    return server_->state().Write([&](ss::State& s) {
      ss::StoredObject so;
      so.id = s.objects.NextObjectID();
      so.node = "NODE1";
      so.fsId = fsId;
      so.hl = o.hl;
      so.ll = o.ll;
      so.objInfo = blob;
      so.size = o.size;
      so.parentObjId = o.parent;
      so.objType = o.dir ? api::ObjTypeDirectory : api::ObjTypeFile;
      so.snapId = o.snap;
      s.objects.PutObject(so);
      return so.id;
    });
  }
  void RemoveObject(uint64_t id) {
    server_->state().Write([&](ss::State& s) { s.objects.RemoveObject(id); });
  }

  // Verbs of one kind received so far; with fsId, only those naming it.
  size_t Received(uint32_t verb, std::optional<uint32_t> fsId = std::nullopt) {
    size_t n = 0;
    for (const auto& e : server_->verbLog().Since(0)) {
      if (e.verb != verb) continue;
      if (fsId) {
        auto j = nlohmann::json::parse(e.fieldsJson, nullptr, false);
        if (!j.is_object() || !j.contains("FsId") || j["FsId"] != *fsId) continue;
      }
      ++n;
    }
    return n;
  }
  size_t VerbCount() { return server_->verbLog().Since(0).size(); }
  void Arm(ss::Fault f) { server_->faults().Add(std::move(f)); }

  // ---- the database

  std::string Sql(const std::string& sql) {
    if (mysql_real_query(admin_, sql.data(), sql.size())) {
      ADD_FAILURE() << sql << ": " << mysql_error(admin_);
      return "";
    }
    std::string out;
    if (MYSQL_RES* r = mysql_store_result(admin_)) {
      if (MYSQL_ROW row = mysql_fetch_row(r); row && row[0]) out = row[0];
      mysql_free_result(r);
    }
    return out;
  }
  int64_t Count(const std::string& table, const std::string& where = "") {
    return std::stoll(Sql("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)));
  }

  // A megablock queued for upload.
  void QueueUpload(uint32_t fsID, uint64_t inode, int32_t mb) {
    db::DbUploadInode row;
    row.FsID = fsID;
    row.InodeID = inode;
    row.MbSeq = mb;
    row.HL = "/";
    row.LL = "f";
    row.ObjInfo = "{}";
    ASSERT_FALSE(fs_->Journal->dbHandle->UploadCacheInsertInode(db::TxnToken(), row));
  }

  // ---- the file system

  std::shared_ptr<inodeInfo> Load(uint64_t id, bool refresh = false) {
    auto [info, err] = fs_->getInodeFromWorkerPool(bg_, id, refresh);
    EXPECT_FALSE(err) << err.Message();
    return info;
  }
  std::vector<std::string> Names(const std::shared_ptr<inodeInfo>& dir) {
    std::vector<std::string> out;
    if (dir)
      for (const auto& d : dir->Children) out.push_back(d.Name);
    return out;
  }
  // A volume of the stand-in mounted under the root.
  uint64_t Volume(const api::Filespace& fs) {
    Result<uint64_t> id = fs_->CreateVolume(*s_, fs.ID, "");
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.ok() ? *id : 0;
  }

  // Waits until the reference counter has handled every change sent so
  // far: a mapped sentinel's entry shows up in the inode-map cache only
  // once its +1 is through.
  void Drain() {
    const uint64_t sentinel = 900000 + sentinels_++;
    ASSERT_FALSE(fs_->Journal->InsertInodeMapping(db::TxnToken(), sentinel, 77, 1000000 + sentinel, 1));
    fs_->inodeRefcountChan->Push({sentinel, 1});
    ASSERT_TRUE(Eventually([&] { return fs_->inodeMapCache->Get(sentinel).has_value(); }));
  }
  // The inode's lookup count; read after Drain, while the counter waits.
  std::optional<int64_t> CountOf(uint64_t id) {
    auto it = fs_->inodeRefcounts.find(id);
    if (it == fs_->inodeRefcounts.end()) return std::nullopt;
    return it->second;
  }

  static bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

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
