/*
 * Gives each test a private server, database and file system, and helpers to seed and inspect
 * them. SetUp starts the server, makes the database, opens the session pool and then calls Build,
 * which a test may call again to restart the file system over the same data. Put and its relatives
 * write straight into the server's state, while Received and WorkVerbsSince read its verb log.
 * Reference counts are handled on another thread, so Drain has to come before CountOf. TearDown
 * takes everything down in the reverse order of use.
 */
#include "mount-agent/jorv/ns_test_fixture.h"

#include <set>

#include <nlohmann/json.hpp>

namespace jorv::mountagent::jorv::testing {

void NamespaceTest::SetUp() {
  ss::StandinTest::SetUp();
  auto tls = api::testing::TrustingTLS(server_->identity().trustPem);
  ASSERT_TRUE(tls.ok());
  tls_ = *tls;
  if (!db::testing::ServerFromEnv(db_)) FAIL() << "no database";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The process first: names are cut at 64 characters, and two long test
  // names may only differ past that.
  dbName_ = fmt::format("jt_ns_{}_{}_{}", ::getpid(), info->test_suite_name(), info->name());
  // Test names may hold characters such as the slash of a parameterized test; each one that is not
  // a letter or digit becomes an underscore.
  std::replace_if(dbName_.begin(), dbName_.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                  '_');
  dbName_ = dbName_.substr(0, 64);
  // Connects without naming a database, since the test's own does not exist yet.
  auto a = db::testing::Connect(db_, "");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  admin_ = *a;
  // Process numbers come round again, so an interrupted run may have left a database of this name.
  Sql(fmt::format("DROP DATABASE IF EXISTS `{}`", dbName_));
  Sql(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", dbName_));
  // Lets Sql and Count name tables without the database in front.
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

void NamespaceTest::TearDown() {
  // The file system goes first because it uses the pool through a bare pointer and works on the
  // database. The session goes back before the pool shuts down, and the server stops last. The
  // checks allow for a SetUp that ended early.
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

NamespaceSettings NamespaceTest::Settings() {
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

void NamespaceTest::Build(bool resetTables, bool journalInodeCache, const std::function<void(db::DbHandle&)>& seed) {
  // The old file system stops before its tables are opened again or made afresh. Pointers a test
  // took from it, fs_ included, are invalid from here; fs_ is set anew at the end.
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

api::Filespace NamespaceTest::MakeFS(const std::string& name) {
  auto fs = api::NewFilespace(*s_, bg_, name, std::string(api::JorvFSType), "");
  EXPECT_TRUE(fs.ok()) << fs.error().Message();
  return fs.ok() ? *fs : api::Filespace{};
}

uint64_t NamespaceTest::Put(uint32_t fsId, const Obj& o) {
  api::StrivelObjectInfo info;
  info.Size = o.size;
  // rawMode wins over everything, then dir, and mode counts for plain files alone: a directory
  // with mode 0600 still gets kDirMode.
  info.Mode = o.rawMode ? *o.rawMode : o.dir ? kDirMode : o.mode;
  info.ParentObjectID = o.parent;
  info.SnapID = o.snap;
  info.ExtAttrSize = o.extAttrSize;
  // One hour back, so times set by the test's own calls are clearly later.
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

void NamespaceTest::RemoveObject(uint64_t id) {
  server_->state().Write([&](ss::State& s) { s.objects.RemoveObject(id); });
}

std::vector<std::string> NamespaceTest::WorkVerbsSince(uint64_t since) {
  // The pool sends these on its own schedule; counting them would make the numbers depend on
  // timing.
  static const std::set<std::string> kSessionUpkeep = {"VB_Identify", "VB_Negotiate",      "VB_Authenticate",
                                                       "VB_SignOn",   "VB_SignOnEnhanced2", "VB_PaPing",
                                                       "VB_Ping"};
  std::vector<std::string> names;
  for (const auto& e : server_->verbLog().Since(since))
    if (!kSessionUpkeep.count(e.name)) names.push_back(e.name);
  return names;
}

size_t NamespaceTest::Received(uint32_t verb, std::optional<uint32_t> fsId) {
  size_t n = 0;
  for (const auto& e : server_->verbLog().Since(0)) {
    if (e.verb != verb) continue;
    if (fsId) {
      // The false makes unreadable text give a discarded value instead of an exception; the next
      // line then skips it, as it does entries without an FsId.
      auto j = nlohmann::json::parse(e.fieldsJson, nullptr, false);
      if (!j.is_object() || !j.contains("FsId") || j["FsId"] != *fsId) continue;
    }
    ++n;
  }
  return n;
}

// Returns the first column of the first row. A statement without rows, a NULL and a failure all
// give an empty string, the failure being recorded as well.
std::string NamespaceTest::Sql(const std::string& sql) {
  if (mysql_real_query(admin_, sql.data(), sql.size())) {
    ADD_FAILURE() << sql << ": " << mysql_error(admin_);
    return "";
  }
  std::string out;
  // The result is fetched whole and freed before the connection is used again, as the client
  // library demands; it is null for statements that return no rows.
  if (MYSQL_RES* r = mysql_store_result(admin_)) {
    if (MYSQL_ROW row = mysql_fetch_row(r); row && row[0]) out = row[0];
    mysql_free_result(r);
  }
  return out;
}

int64_t NamespaceTest::Count(const std::string& table, const std::string& where) {
  return std::stoll(Sql("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)));
}

uint64_t NamespaceTest::PutMegablock0(ss::State& s, uint32_t fsId, uint64_t file, const std::string& ll,
                                     std::vector<ss::StoredReconEntry> order) {
  ss::StoredObject o;
  o.id = s.objects.NextObjectID();
  o.node = "NODE1";
  o.fsId = fsId;
  o.megablock = true;
  o.hl = "/jorv";
  o.ll = ll;
  o.reconOrder = std::move(order);
  s.objects.PutObject(o);
  // The file must exist already, as the pointer found is used unchecked. Its former list of
  // megablocks is replaced, not extended.
  s.objects.FindObject(file)->megablocks = {{0, o.id}};
  return o.id;
}

void NamespaceTest::QueueUpload(uint32_t fsID, uint64_t inode, int32_t mb) {
  db::DbUploadInode row;
  row.FsID = fsID;
  row.InodeID = inode;
  row.MbSeq = mb;
  row.HL = "/";
  row.LL = "f";
  row.ObjInfo = "{}";
  ASSERT_FALSE(fs_->Journal->dbHandle->UploadCacheInsertInode(db::TxnToken(), row));
}

// A failed load is recorded but does not end the test, so the pointer may be null; Names accepts
// that.
std::shared_ptr<inodeInfo> NamespaceTest::Load(uint64_t id, bool refresh) {
  auto [info, err] = fs_->getInodeFromWorkerPool(bg_, id, refresh);
  EXPECT_FALSE(err) << err.Message();
  return info;
}

std::vector<std::string> NamespaceTest::Names(const std::shared_ptr<inodeInfo>& dir) {
  std::vector<std::string> out;
  if (dir)
    for (const auto& d : dir->Children) out.push_back(d.Name);
  return out;
}

uint64_t NamespaceTest::Volume(const api::Filespace& fs) {
  Result<uint64_t> id = fs_->ns.CreateVolume(*s_, fs.ID, "");
  EXPECT_TRUE(id.ok()) << id.error().Message();
  return id.ok() ? *id : 0;
}

void NamespaceTest::Drain() {
  // Each call takes a new number, so an entry cached by an earlier Drain cannot end the wait too
  // soon. The first is 900000, mapped to 1900000.
  const uint64_t sentinel = 900000 + sentinels_++;
  ASSERT_FALSE(fs_->Journal->InsertInodeMapping(db::TxnToken(), sentinel, 77, 1000000 + sentinel, 1));
  fs_->ns.inodeRefcountChan->Push({sentinel, 1});
  ASSERT_TRUE(Eventually([&] { return fs_->ns.inodeMapCache->Get(sentinel).has_value(); }));
  // Forgets set aside are applied after the item taken last, the sentinel
  // among them; an empty set, under its lock, means applied.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(fs_->ns.pendingForgetsMutex);
    return fs_->ns.pendingForgets.empty();
  }));
}

// No entry gives nullopt, which differs from a stored count of 0. The map is read without a lock.
std::optional<int64_t> NamespaceTest::CountOf(uint64_t id) {
  auto it = fs_->ns.inodeRefcounts.find(id);
  if (it == fs_->ns.inodeRefcounts.end()) return std::nullopt;
  return it->second;
}

bool NamespaceTest::Eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try after the deadline, so a thread held up for long, or a limit of zero, still gets
  // the condition checked.
  return cond();
}

}  // namespace jorv::mountagent::jorv::testing
