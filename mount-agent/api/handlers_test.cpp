// The REST handlers over a real file system (the in-process stand-in over
// TLS and the test MariaDB), called as the proxy and an operator call them:
// HTTPS with client certificates against the agent's REST server.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "mount-agent/jorv/ns_test_fixture.h"
//
#include "api/instr/instr.h"
#include "common/logs/trace.h"
#include "fuse/errno.h"
#include "mount-agent/api/fs_handlers.h"
#include "mount-agent/api/testing_api.h"

namespace jorv::mountagent::jorv {
namespace {

namespace rest = ::jorv::mountagent::api;
using json = nlohmann::json;
using rest::testing::APIURL;

rest::testing::AgentEnvironment* env;
logs::FederalTracer* tracer;
std::shared_ptr<rest::FilesystemApi> published;

struct Reply {
  int status = 0;
  std::string body;
};

class HandlersTest : public testing::NamespaceTest {
 protected:
  static void SetUpTestSuite() {
    if (!env) {
      env = new rest::testing::AgentEnvironment();
      tracer = new logs::FederalTracer();
      tracer->Register(logs::PTracer);
    }
  }
  void SetUp() override {
    NamespaceTest::SetUp();
    if (HasFatalFailure()) return;
    if (!published) {
      published = std::make_shared<rest::FilesystemApi>(*fs_, *tracer);
      ASSERT_FALSE(rest::PublishFilesystem(published));
    } else {
      published->Rebind(*fs_);
    }
    published->flushPolling = {};
    auto stop = rest::StartAPIServer(0);
    ASSERT_TRUE(stop.ok()) << stop.error().Message();
  }
  void TearDown() override {
    rest::ShutdownAPIServer();
    NamespaceTest::TearDown();
  }

  Reply Call(const char* method, const std::string& path, const std::string& body = "",
             const char* contentType = "application/x-www-form-urlencoded") {
    http::ClientRequest req{method, APIURL(path), {}, body};
    if (!body.empty()) req.headers.Set("Content-Type", contentType);
    auto r = env->AgentClient().Do(req);
    EXPECT_TRUE(r.ok()) << path << ": " << r.error().Message();
    return r.ok() ? Reply{r->status, r->body} : Reply{};
  }
  static std::string Err(std::string_view text) { return http::ErrorResponse(text); }

  NamespaceSettings Settings() override {
    NamespaceSettings st = NamespaceTest::Settings();
    st.CacheMetrics = metrics_;
    return st;
  }
  // A new file system over the same database, served by the REST API.
  void Rebuild(bool journalInodeCache) {
    Build(true, journalInodeCache);
    published->Rebind(*fs_);
  }
  bool metrics_ = false;

  std::optional<int> State(uint32_t fsID) {
    std::shared_lock l(fs_->ns.volumeAccess.VolAccessMapMutex);
    auto it = fs_->ns.volumeAccess.VolAccessMap.find(fsID);
    if (it == fs_->ns.volumeAccess.VolAccessMap.end()) return std::nullopt;
    return it->second.WriteState;
  }
};

TEST_F(HandlersTest, HeartbeatAndVolumes) {
  EXPECT_EQ(Call("GET", "heartbeat").body, R"({"Status":0})");
  EXPECT_EQ(Call("GET", "volume").body, "null");
  ::jorv::api::Filespace a = MakeFS("/vola");
  Reply r = Call("POST", "volume", fmt::format("id={}&name=vola", a.ID));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, fmt::format(R"("Volume vola with id {} has been successfully created.")", a.ID));
  auto list = json::parse(Call("GET", "volume").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["Name"], "/vola");
  EXPECT_EQ(list[0]["ID"], a.ID);
  const uint64_t inode = list[0]["FsInodeID"];

  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {fmt::format("id={}&name=vola", a.ID), 500, Err("volume vola already exists")},
      {fmt::format("id={}&name=other", a.ID), 500, Err(fmt::format("volume with id {} already exists", a.ID))},
      {"id=abc&name=x", 400, Err(R"(invalid volume id: "abc" is not a number of 32 bits)")},
      {"id=4294967296&name=x", 400, Err(R"(invalid volume id: "4294967296" is not a number of 32 bits)")},
      {"id=5&name=", 400, Err(R"(invalid volume name "")")},
      {"id=5&name=a%2Fb", 400, Err(R"(invalid volume name "a/b")")},
      {"id=5&name=..", 400, Err(R"(invalid volume name "..")")},
  };
  for (const Case& c : cases) {
    Reply got = Call("POST", "volume", c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(got.body, c.reply) << c.body;
  }

  // Clones of the volume's snapshot: writable unless "a" is "ro".
  Reply clone = Call("POST", "volume/clone", fmt::format("f={}&s=3&a=rw", a.ID));
  ASSERT_EQ(clone.status, 200);
  auto cj = json::parse(clone.body);
  EXPECT_EQ(cj["Err"], "") << clone.body;
  const uint64_t cloneInode = cj["InodeID"];
  EXPECT_EQ(cj["Path"], fmt::format("/clones/{}", cloneInode));
  EXPECT_EQ(Call("POST", "volume/clone", "f=999&s=3").body, R"({"Path":"","InodeID":0,"Err":"fsid 999 not found"})");
  EXPECT_EQ(Call("POST", "volume/clone", "f=abc&s=3").status, 400);
  EXPECT_EQ(Call("DELETE", "volume/snapshot?s=3").body, Err("snapshot is in-used by clone volume"));
  EXPECT_EQ(Call("DELETE", "volume/snapshot?s=4").body,
            Err("temporarily disabled while shuffling around snapshot deletion"));
  EXPECT_EQ(Call("DELETE", "volume/snapshot?s=x").status, 400);
  EXPECT_EQ(Call("DELETE", "service/show/inode?id=" + std::to_string(cloneInode)).body,
            Err("Delete snapshot mount NOT ALLOWED."));

  // Dismounts: the clone, then the volume; ids that do not parse are refused.
  EXPECT_EQ(Call("DELETE", "volume/" + std::to_string(cloneInode)).body, R"({"Err":null})");
  EXPECT_EQ(Call("DELETE", "volume/abc").status, 400);
  EXPECT_EQ(Call("DELETE", "volume/18446744073709551616").status, 400);
  EXPECT_EQ(Call("DELETE", "volume/" + std::to_string(inode)).body, R"({"Err":null})");
  EXPECT_EQ(Call("GET", "volume").body, "null");
}

TEST_F(HandlersTest, FlushOfIdleBusyAndDamagedVolumes) {
  ::jorv::api::Filespace a = MakeFS("/vola"), b = MakeFS("/volb"), c = MakeFS("/volc");
  uint64_t va = Volume(a), vb = Volume(b), vc = Volume(c);
  published->flushPolling = {3, std::chrono::milliseconds(20)};

  fs_->Options->EventLoggingEnabled.store(true);
  Reply r = Call("POST", "volume/flush", fmt::format("f={}", a.ID));
  fs_->Options->EventLoggingEnabled.store(false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(Eventually([&] {
    return Count("eventrecords", fmt::format("fsid={} AND eventtype='VolumeFlushEntry'", a.ID)) == 1 &&
           Count("eventrecords", fmt::format("fsid={} AND eventtype='VolumeFlushExit' AND fsinodeid={}", a.ID, va)) == 1;
  }));
  EXPECT_EQ(State(a.ID), VolumeReadOnly);
  EXPECT_EQ(fuse::ErrnoOf(fs_->ns.OpValidForVolumeState(va, OpWriteFile)), EROFS);
  {
    std::shared_lock l(fs_->mbUploads.PrioritizedFsMapMutex);
    EXPECT_TRUE(fs_->mbUploads.PrioritizedFsMap.empty());
  }

  // Busy to the last poll: refused, and writable again as before.
  QueueUpload(b.ID, vb + 1, 0);
  r = Call("POST", "volume/flush", fmt::format("f={}", b.ID));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Err("volume is in-use, try again later"));
  EXPECT_EQ(State(b.ID), std::nullopt);
  EXPECT_FALSE(fs_->ns.OpValidForVolumeState(vb, OpWriteFile));

  // A damaged megablock fails at once; an earlier read-only state comes back.
  QueueUpload(c.ID, vc + 1, 0);
  Sql(fmt::format("UPDATE uploadcache SET damaged=1 WHERE fsid={}", c.ID));
  {
    std::unique_lock l(fs_->ns.volumeAccess.VolAccessMapMutex);
    fs_->ns.volumeAccess.VolAccessMap[c.ID].WriteState = VolumeReadOnly;
  }
  EXPECT_EQ(Call("POST", "volume/flush", fmt::format("f={}", c.ID)).body, Err("volume flush failed"));
  EXPECT_EQ(State(c.ID), VolumeReadOnly);

  EXPECT_EQ(Call("POST", "volume/flush", "f=999").body, Err("volume is not found"));
  EXPECT_EQ(State(999), std::nullopt);
  for (const char* bad : {"f=abc", "f=4294967296", "f=-1", ""})
    EXPECT_EQ(Call("POST", "volume/flush", bad).body, Err("failed to parse fsid for flush request")) << bad;
  EXPECT_EQ(Call("GET", fmt::format("service/show/isfsbusy?f={}", b.ID)).body, R"({"IsBusy":true,"NeedAbort":false})");
  EXPECT_EQ(Call("GET", fmt::format("service/show/isfsbusy?f={}", a.ID)).body,
            R"({"IsBusy":false,"NeedAbort":false})");
  EXPECT_EQ(Call("GET", "service/show/isfsbusy?f=999").body, Err("volume is not found"));
  EXPECT_EQ(Call("GET", "service/show/isfsbusy?f=x").body, Err("failed to parse fsid for apiIsFsBusy request"));
}

// Flushes that poll hold handler threads, never the heartbeat.
TEST_F(HandlersTest, FiftyHeartbeatsWhileThreeFlushesPoll) {
  ::jorv::api::Filespace a = MakeFS("/vola");
  uint64_t va = Volume(a);
  QueueUpload(a.ID, va + 1, 0);
  published->flushPolling = {100000, std::chrono::milliseconds(20)};
  std::vector<std::future<Reply>> flushes;
  for (int i = 0; i < 3; ++i)
    flushes.push_back(std::async(std::launch::async, [&] { return Call("POST", "volume/flush", fmt::format("f={}", a.ID)); }));
  ASSERT_TRUE(Eventually([&] {
    std::shared_lock l(fs_->mbUploads.PrioritizedFsMapMutex);
    return fs_->mbUploads.PrioritizedFsMap.contains(a.ID);
  }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Call("GET", "heartbeat").body, R"({"Status":0})") << i;
  for (auto& f : flushes) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  Sql(fmt::format("DELETE FROM uploadcache WHERE fsid={}", a.ID));
  for (auto& f : flushes) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(State(a.ID), VolumeReadOnly);
}

// A dismount that fails on a known volume names its file space in the log;
// one of an inode that is no volume has none to name.
TEST_F(HandlersTest, FailedDismountsAndTheFileSpaceTheyName) {
  ::jorv::api::Filespace a = MakeFS("/vola");
  const uint64_t va = Volume(a);
  QueueUpload(a.ID, va + 1, 0);
  const std::string told = "failed to unmount, will not remove volume state record for fsID";
  auto toldLines = [&] {
    std::vector<std::string> out;
    for (auto& l : logs::testing::Lines(logs::testing::ReadFile(env->LogFile())))
      if (l.find(told) != std::string::npos) out.push_back(l);
    return out;
  };
  const size_t before = toldLines().size();
  Reply r = Call("DELETE", "volume/" + std::to_string(va));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Err(fmt::format("volume {} has pending uploads", a.ID)));
  auto lines = toldLines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_NE(lines.back().find(fmt::format("{} {}", told, a.ID)), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("\tERROR\t"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find(fmt::format("volume {} has pending uploads", a.ID)), std::string::npos) << lines.back();
  EXPECT_EQ(State(a.ID), std::nullopt) << "the failed dismount puts the state back";

  r = Call("DELETE", "volume/987654");
  EXPECT_EQ(r.body, Err("volume matching inode ID 987654 not found"));
  EXPECT_EQ(toldLines().size(), before + 1);
}

// Flushes of one busy volume that overlap all fail: the volume then has the
// state it had before the first of them, also when that was read-only.
TEST_F(HandlersTest, OverlappingFailedFlushesGiveBackTheEarlierState) {
  ::jorv::api::Filespace a = MakeFS("/vola");
  const uint64_t va = Volume(a);
  QueueUpload(a.ID, va + 1, 0);
  published->flushPolling = {15, std::chrono::milliseconds(20)};
  for (std::optional<int> earlier : {std::optional<int>(), std::optional<int>(VolumeReadOnly)}) {
    SCOPED_TRACE(earlier ? "read-only before" : "no state before");
    if (earlier) {
      std::unique_lock l(fs_->ns.volumeAccess.VolAccessMapMutex);
      fs_->ns.volumeAccess.VolAccessMap[a.ID].WriteState = VolumeReadOnly;
    }
    std::vector<std::future<Reply>> flushes;
    for (int i = 0; i < 3; ++i) {
      flushes.push_back(
          std::async(std::launch::async, [&] { return Call("POST", "volume/flush", fmt::format("f={}", a.ID)); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    for (auto& f : flushes) EXPECT_EQ(f.get().body, Err("volume is in-use, try again later"));
    EXPECT_EQ(State(a.ID), earlier);
    if (!earlier) {
      EXPECT_FALSE(fs_->ns.OpValidForVolumeState(va, OpWriteFile)) << "writable again";
    }
  }
}

TEST_F(HandlersTest, CredentialUpdatePauseAndResume) {
  // The agent's identity supports credential changes.
  auto client = ::jorv::api::NewStrivelClient("NODE1", "PARTNER", "node-pw-1", NodeEndpoint(), true, AdminEndpoint());
  fs_->client = client;
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {"", 400}, {"[1]", 400}, {R"({"Node":7})", 400}, {"not json", 400},
      {R"({"NODE":"NODE1","PASSWORD":"pw-2","other":"x"})", 200},
  };
  for (const Case& c : cases) {
    Reply r = Call("POST", "credential", c.body, "application/json");
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, Err("failed to deserialize credentials"));
    }
  }
  auto cred = client->ReadCredential();
  client->CompleteCredentialUse();
  EXPECT_EQ(cred.node, "NODE1");
  EXPECT_EQ(cred.password, "pw-2");
  EXPECT_EQ(logs::testing::ReadFile(env->LogFile()).find("pw-2"), std::string::npos) << "the body is never logged";

  EXPECT_EQ(Call("POST", "credential/pause").status, 200);
  EXPECT_FALSE(client->ReadCredentialUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  EXPECT_EQ(Call("DELETE", "credential/pause").status, 200);
  auto again = client->ReadCredentialUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(again);
  client->CompleteCredentialUse();
  EXPECT_EQ(again->password, "pw-2");
  // A paused credential that is updated opens again with the new one.
  EXPECT_EQ(Call("POST", "credential/pause").status, 200);
  EXPECT_EQ(Call("POST", "credential", R"({"node":"NODE1","password":"pw-3"})", "application/json").status, 200);
  auto third = client->ReadCredentialUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(third);
  client->CompleteCredentialUse();
  EXPECT_EQ(third->password, "pw-3");
}

TEST_F(HandlersTest, InodeProbesBlockingAndDownloads) {
  auto root = json::parse(Call("GET", "service/show/inode?id=1").body);
  EXPECT_EQ(root["ID"], 1);
  EXPECT_EQ(root["IsDir"], true);
  for (const char* key : {"Attributes", "IsFilespace", "Filespace", "HL", "LL", "Children", "Parent", "Refcount",
                          "PageSize", "ObjID", "ObjIDOld", "MbList", "MbListOld", "ExtAttrSize", "ExtAttrMap",
                          "ZeroTime", "SnapPageLsn", "SkipAsyncRoDownload"})
    EXPECT_TRUE(root.contains(key)) << key;
  EXPECT_EQ(Call("GET", "service/show/inode?id=0x1").status, 200);
  EXPECT_EQ(Call("GET", "service/show/inode?id=zz").status, 400);
  EXPECT_EQ(Call("GET", "service/show/inode?id=987654321").status, 500);
  for (const char* id : {"1", "2"})
    EXPECT_EQ(Call("DELETE", std::string("service/show/inode?id=") + id).body, Err("Delete / or /snapshot NOT ALLOWED."));
  EXPECT_EQ(Call("DELETE", "service/show/inode?id=987654321").status, 200);
  EXPECT_EQ(Call("DELETE", "service/show/inode?id=x").status, 400);

  EXPECT_EQ(Call("POST", "service/show/blocknewhandle").status, 200);
  EXPECT_EQ(fs_->pages.NewWriteBlocked.load(), 1);
  EXPECT_EQ(Call("DELETE", "service/show/blocknewhandle").status, 200);
  EXPECT_EQ(fs_->pages.NewWriteBlocked.load(), 0);

  EXPECT_EQ(Call("GET", "service/show/cacherecon?id=x&mb=0").status, 500);
  EXPECT_EQ(Call("GET", "service/show/cacherecon?id=1&mb=2147483648").status, 500);
  // A chunk the stand-in holds, fetched by its digest.
  const std::string data = "the bytes of one chunk";
  std::string sha(20, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(sha.data()));
  server_->state().Write([&](testing::ss::State& st) { st.chunks.Put(sha, data, 0); });
  std::string digest, want;
  for (unsigned char ch : sha) digest += fmt::format("{:02X}", ch);
  for (unsigned char ch : data) want += fmt::format("{:02x}", ch);
  Reply got = Call("GET", fmt::format("service/show/chunkdownload?digest={}&size={}", digest, data.size()));
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, want);
  EXPECT_EQ(Call("GET", fmt::format("service/show/chunkdownload?digest={}&size={}", digest.substr(0, 10), data.size())).status,
            500) << "5 digest bytes and 15 zero bytes name no chunk";
  EXPECT_EQ(Call("GET", "service/show/cacherecon?id=987654321&mb=0").status, 500);
  EXPECT_EQ(Call("GET", "service/show/chunkdownload?digest=abc&size=10").body,
            Err("encoding/hex: odd length hex string"));
  EXPECT_EQ(Call("GET", "service/show/chunkdownload?digest=zz&size=10").status, 500);
  EXPECT_EQ(Call("GET", "service/show/chunkdownload?digest=00&size=4096001").status, 400);
}

// The recon order of a file's megablock fetched from the stand-in into the
// local store.
TEST_F(HandlersTest, CacheReconStoresAMegablocksOrder) {
  fs_->targetPool.targetPoolID = 1;
  ::jorv::api::Filespace a = MakeFS("/vola");
  const uint64_t va = Volume(a);
  const uint64_t file = Put(a.ID, {.ll = "f", .size = 3000});
  std::vector<testing::ss::StoredReconEntry> order;
  for (uint32_t i = 0; i < 3; ++i)
    order.push_back({.offset = i * 1000, .size = 1000, .chunkId = 70 + i, .sha1 = std::string(20, char('a' + i))});
  server_->state().Write([&](testing::ss::State& st) { return PutMegablock0(st, a.ID, file, "f.0", order); });
  auto top = Load(va);
  ASSERT_TRUE(top);
  uint64_t inode = 0;
  for (const auto& d : top->Children)
    if (d.Name == "f") inode = d.Inode;
  ASSERT_NE(inode, 0u);

  Reply r = Call("GET", fmt::format("service/show/cacherecon?id={}&mb=0", inode));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Count("reconorder", fmt::format("inodeid={} AND mbseq=0", inode)), 3);
  EXPECT_EQ(Count("reconorder", fmt::format("inodeid={} AND chunkid=72 AND `offset`=2000", inode)), 1);
  // In hexadecimal, as the prefixed rule reads it.
  EXPECT_EQ(Call("GET", fmt::format("service/show/cacherecon?id={:#x}&mb=0x0", inode)).status, 500)
      << "the rows are there already";
  EXPECT_EQ(Count("reconorder", fmt::format("inodeid={}", inode)), 3);
}

TEST_F(HandlersTest, CacheStatisticsText) {
  auto zeros = [](const char* name) {
    return fmt::format("\nMetrics for cache {}\nCost Added:\t0\nCost Evicted:\t0\nGets Dropped:\t0\nGets Kept:\t0\n"
                       "Hits:\t0\nKeys Added:\t0\nKeys Evicted:\t0\nKeys Updated:\t0\nMisses:\t0\nRatio:\t0\n"
                       "Sets Dropped:\t0\nSets Rejected:\t0\n\n",
                       name);
  };
  struct Case {
    const char* name;
    bool journalInodeCache;
    std::string want;
  } cases[] = {
      {"both caches", true, zeros("InodeCache") + zeros("JournalInodeCache")},
      {"no journal inode cache", false, zeros("InodeCache")},
  };
  for (const Case& c : cases) {
    Rebuild(c.journalInodeCache);
    ASSERT_TRUE(Load(RootInodeID));
    EXPECT_EQ(Call("GET", "service/show/cachestats").body, c.want) << c.name;
  }
  // Counted caches show what the loads did.
  metrics_ = true;
  Rebuild(false);
  ASSERT_TRUE(Load(RootInodeID));
  fs_->ns.inodeCache->Wait();  // the first load's entry is set asynchronously
  ASSERT_TRUE(Load(RootInodeID));
  std::string text = Call("GET", "service/show/cachestats").body;
  EXPECT_EQ(text.rfind("\nMetrics for cache InodeCache\n", 0), 0u) << text;
  EXPECT_NE(text, zeros("InodeCache"));
  EXPECT_EQ(text.find("Hits:\t0\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  metrics_ = false;
  // No cache listed: an empty body.
  fs_->ns.CacheWrappers.clear();
  Reply empty = Call("GET", "service/show/cachestats");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

// After each change of a count exactly that many workers of the family run,
// also when changes arrive at once.
TEST_F(HandlersTest, WorkerCountsAfterReconciliation) {
  fs_->Options->OptCloneCntrWriterCount = 2;
  fs_->pages.clones.startSnapPageWriters();
  ASSERT_EQ(fs_->pages.clones.snapPageWriters.Running(), 2);
  struct Family {
    const char* route;
    const char* key;
    std::function<int64_t()> live;
  } families[] = {
      {"clonecntrwritercount", "OptCloneCntrWriterCount",
       [&] { return int64_t{fs_->pages.clones.snapPageWriters.Running()}; }},
      // Event record writers end at their next event.
      {"eventrecordwritercount", "EventRecordWriterCount",
       [&] {
         fs_->Journal->InsertEventRecord("Test", 0, 0, 0, 0, 0, 0, "", {});
         return fs_->Journal->liveEventRecordWriters();
       }},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.route);
    for (int64_t n : {5, 1, 3}) {
      Reply r = Call("POST", std::string("service/options/") + f.route, fmt::format("c={}", n));
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(Eventually([&] { return f.live() == n; })) << n << ": " << f.live();
    }
    std::vector<std::future<Reply>> at;
    for (int n = 1; n <= 6; ++n)
      at.push_back(std::async(std::launch::async, [&, n] {
        return Call("POST", std::string("service/options/") + f.route, fmt::format("c={}", n));
      }));
    for (auto& r : at) EXPECT_EQ(r.get().status, 200);
    const int64_t last = json::parse(Call("GET", "service/options").body)[f.key];
    EXPECT_TRUE(Eventually([&] { return f.live() == last; })) << last << ": " << f.live();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(f.live(), last) << "and stays so";
  }
}

TEST_F(HandlersTest, Setters) {
  struct Case {
    const char* route;
    const char* value;
    int status;
    const char* key;     // option changed
    int64_t want;        // its value after the call
  } cases[] = {
      {"chunkrefreshdelay", "d=600", 200, "ChunkRefreshDelay", 600},
      {"chunkrefreshdelay", "d=2592001", 400, "ChunkRefreshDelay", 600},
      {"chunkrefreshdelay", "d=x", 500, "ChunkRefreshDelay", 600},
      {"chunkrefreshdelay", "d=-1", 400, "ChunkRefreshDelay", 600},
      {"chunkrefreshdelay", "d=0", 200, "ChunkRefreshDelay", 0},
      {"chunkrefreshdelay", "d=2592000", 200, "ChunkRefreshDelay", 2592000},
      {"mindeduptier", "t=2", 200, "OptMinDedupTier", 2},
      {"mindeduptier", "t=4", 400, "OptMinDedupTier", 2},
      {"mindeduptier", "t=two", 500, "OptMinDedupTier", 2},
      {"mindeduptier", "t=-1", 400, "OptMinDedupTier", 2},
      {"mindeduptier", "t=0", 200, "OptMinDedupTier", 0},
      {"mindeduptier", "t=3", 200, "OptMinDedupTier", 3},
      {"chunktxnrefreshdelay", "d=30", 200, "ChunkTxnRefreshDelay", 30},
      {"chunktxnrefreshdelay", "d=0", 400, "ChunkTxnRefreshDelay", 30},
      {"chunktxnrefreshdelay", "d=", 500, "ChunkTxnRefreshDelay", 30},
      {"chunktxnrefreshdelay", "d=3601", 400, "ChunkTxnRefreshDelay", 30},
      {"chunktxnrefreshdelay", "d=3600", 200, "ChunkTxnRefreshDelay", 3600},
      {"eventrecordwritercount", "c=3", 200, "EventRecordWriterCount", 3},
      {"eventrecordwritercount", "c=0", 400, "EventRecordWriterCount", 3},
      {"eventrecordwritercount", "c=257", 400, "EventRecordWriterCount", 3},
      {"eventrecordwritercount", "c=3.5", 500, "EventRecordWriterCount", 3},
      {"clonecntrwritercount", "c=-1", 400, "OptCloneCntrWriterCount", 0},
      {"clonecntrwritercount", "c=x", 500, "OptCloneCntrWriterCount", 0},
      {"clonecntrwritercount", "c=256", 200, "OptCloneCntrWriterCount", 256},
      {"clonecntrwritercount", "c=257", 400, "OptCloneCntrWriterCount", 256},
      {"containeruploadercount", "c=many", 500, "ContainerUploaderCount", 0},
      {"containeruploadercount", "c=0", 400, "ContainerUploaderCount", 0},
      {"containeruploadercount", "c=1", 200, "ContainerUploaderCount", 1},
      {"containeruploadercount", "c=99999999999999999999", 500, "ContainerUploaderCount", 1},
  };
  const std::map<std::string, std::string> parseMessages = {
      {"chunkrefreshdelay", "failed to parse set chunk refresh delay request"},
      {"clonecntrwritercount", "failed to parse new clone container writer count"},
      {"mindeduptier", "failed to parse new min dedup tier"},
      {"chunktxnrefreshdelay", "failed to parse set chunk txn refresh delay request"},
      {"eventrecordwritercount", "failed to parse new event record writer count"},
      {"containeruploadercount", "failed to parse new container uploader count"},
  };
  for (const Case& c : cases) {
    Reply r = Call("POST", std::string("service/options/") + c.route, c.value);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.value << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(r.body)[c.key], c.want) << c.route;
    }
    if (c.status == 500) {
      EXPECT_EQ(r.body, Err(parseMessages.at(c.route))) << c.route;
    }
    EXPECT_EQ(json::parse(Call("GET", "service/options").body)[c.key], c.want) << c.route << " " << c.value;
  }
  // The writers of the old count end at their next event: then the three
  // asked for are left.
  EXPECT_TRUE(Eventually([&] {
    fs_->Journal->InsertEventRecord("Test", 0, 0, 0, 0, 0, 0, "", {});
    return fs_->Journal->liveEventRecordWriters() == 3;
  }));
  EXPECT_EQ(Call("POST", "service/options/eventrecordwritercount", "c=3").status, 200);
  EXPECT_EQ(fs_->Journal->liveEventRecordWriters(), 3) << "an unchanged count restarts nothing";

  struct Toggle {
    const char* route;
    const char* key;
  } toggles[] = {{"mbflush", "OptMbFlush"},
                 {"skipdbbusycheck", "OptSkipDBBusyCheck"},
                 {"reportsesscallerloc", "ReportSessCallerLoc"},
                 {"validatechunkdigest", "ValidateChunkDigest"}};
  for (const Toggle& t : toggles) {
    for (bool on : {true, false}) {
      Reply r = Call(on ? "POST" : "DELETE", std::string("service/options/") + t.route);
      EXPECT_EQ(r.status, 200) << t.route;
      EXPECT_EQ(json::parse(Call("GET", "service/options").body)[t.key], on) << t.route;
    }
  }
  EXPECT_EQ(Call("POST", "service/eventlog").status, 200);
  EXPECT_TRUE(fs_->Options->EventLoggingEnabled.load());
  EXPECT_EQ(Call("DELETE", "service/eventlog").status, 200);
  EXPECT_FALSE(fs_->Options->EventLoggingEnabled.load());
}

TEST_F(HandlersTest, InstrumentationNames) {
  logs::testing::TempDir logdir, dir;
  ASSERT_FALSE(rest::PrepareInstrumentDirectory("", logdir.path()));
  struct stat made {};
  ASSERT_EQ(::lstat((logdir.path() + "/instr").c_str(), &made), 0);
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(made.st_mode & 0777, 0700u);
  ASSERT_EQ(::symlink(dir.path().c_str(), (logdir.path() + "/linked").c_str()), 0);
  EXPECT_TRUE(rest::PrepareInstrumentDirectory(logdir.path() + "/linked", ""));
  ASSERT_FALSE(rest::PrepareInstrumentDirectory(dir.path(), logdir.path()));
  ASSERT_EQ(::symlink("/etc/passwd", (dir.path() + "/link.out").c_str()), 0);
  EXPECT_EQ(Call("GET", "service/inst").body, R"({"Enabled":false,"Filename":""})");
  struct Case {
    std::string body;
    int start;  // status of the start
    int stop;   // status of the stop, when started
  } cases[] = {
      {R"({"file":".."})", 400, 0},
      {R"({"file":"../x.out"})", 400, 0},
      {R"({"file":"/tmp/x.out"})", 400, 0},
      {R"({})", 400, 0},
      {R"({"file":")" + std::string(129, 'a') + R"("})", 400, 0},
      {R"({"file":"link.out"})", 200, 500},
      {R"({"file":"run-1.out"})", 200, 200},
  };
  for (const Case& c : cases) {
    Reply r = Call("POST", "service/inst", c.body, "application/json");
    EXPECT_EQ(r.status, c.start) << c.body << ": " << r.body;
    if (c.start != 200) continue;
    EXPECT_TRUE(json::parse(r.body)["Enabled"]);
    EXPECT_EQ(Call("POST", "service/inst", c.body, "application/json").body, Err("Instrumentation already enabled"));
    Reply stop = Call("DELETE", "service/inst");
    EXPECT_EQ(stop.status, c.stop) << c.body << ": " << stop.body;
  }
  EXPECT_EQ(logs::testing::ReadFile("/etc/passwd").find("Instrumentation"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/run-1.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Call("DELETE", "service/inst").body, Err("Instrumentation not enabled"));
  // No body: the default name.
  Reply r = Call("POST", "service/inst");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["Filename"].get<std::string>().rfind("obj.instr.", 0), 0u) << r.body;
  EXPECT_EQ(Call("DELETE", "service/inst").status, 200);
}

TEST_F(HandlersTest, TracingAndRuntimeTrace) {
  EXPECT_EQ(Call("POST", "service/trace").body, R"({"Enabled":true,"EnabledFlags":"N/A","InvalidFlags":"N/A"})");
  Reply r = Call("POST", "service/trace/flags", "f=api,nosuchflag");
  EXPECT_EQ(r.body, R"({"Enabled":true,"EnabledFlags":"api","InvalidFlags":"nosuchflag"})");
  EXPECT_EQ(Call("GET", "service/trace").body, R"({"Enabled":true,"EnabledFlags":"api","InvalidFlags":"N/A"})");
  EXPECT_EQ(Call("DELETE", "service/trace/flags?f=api").body,
            R"({"Enabled":true,"EnabledFlags":"N/A","InvalidFlags":"N/A"})");
  EXPECT_EQ(Call("DELETE", "service/trace").body, R"({"Enabled":false,"EnabledFlags":"N/A","InvalidFlags":"N/A"})");

  EXPECT_EQ(Call("GET", "service/gotrace").body, R"({"Enabled":false,"FileName":""})");
  logs::testing::TempDir dir;
  const std::string file = dir.path() + "/trace.out";
  EXPECT_EQ(Call("POST", "service/gotrace?file=" + file).status, 501);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(Call("DELETE", "service/gotrace").status, 400);
}

TEST_F(HandlersTest, Views) {
  struct Case {
    const char* path;
    std::vector<const char*> keys;
  } cases[] = {
      {"service/options",
       {"OptMbFlush", "ChunkRefreshDelay", "OptSkipDBBusyCheck", "OptMinDedupTier", "ReportSessCallerLoc",
        "OptCloneCntrWriterCount", "EventLoggingEnabled", "EventRecordWriterCount", "ContainerUploaderCount",
        "DataPageSize", "BasePageSize", "ClonePageSize", "ChunkTxnRefreshDelay", "SnapPageDumpInProgress",
        "ValidateChunkDigest"}},
      {"service/show/dbstats",
       {"MaxOpenConnections", "OpenConnections", "InUse", "Idle", "WaitCount", "WaitDuration", "MaxIdleClosed",
        "MaxIdleTimeClosed", "MaxLifetimeClosed"}},
      {"service/show/journalstats", {"BatchGroupLimit", "BatchBytesLimit", "CurrentlyUploading", "FsMap"}},
      {"service/show/sessions",
       {"NumSessions", "SessRequesters", "NumEnhancedSessions", "EnhancedSessRequesters", "SessionList"}},
      {"service/show/dbstatus",
       {"UcCount", "RoCount", "CcCount", "CnDedupCount", "CnCloneCount", "CnWaitingCount", "CnFailingCount",
        "DbStatus", "LostAtStart", "NotStored"}},
      {"service/show/handles", {}},
      {"service/show/snappages", {}},
      {"service/show/chunkhasherstats", {}},
  };
  for (const Case& c : cases) {
    Reply r = Call("GET", c.path);
    EXPECT_EQ(r.status, 200) << c.path << ": " << r.body;
    auto j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.path << ": " << r.body;
    EXPECT_EQ(j.size(), c.keys.size()) << c.path << ": " << r.body;
    for (const char* k : c.keys) EXPECT_TRUE(j.contains(k)) << c.path << " " << k;
  }
  EXPECT_GE(json::parse(Call("GET", "service/show/sessions").body)["NumSessions"].get<int64_t>(), 1);
  EXPECT_EQ(Call("GET", "service/show/txns").body, "null");
  // One statistics text per cache, each followed by a newline.
  std::string stats = Call("GET", "service/show/cachestats").body;
  ASSERT_EQ(fs_->ns.CacheWrappers.size(), 2u);
  EXPECT_EQ(stats.rfind("\nMetrics for cache InodeCache\n", 0), 0u) << stats;
  EXPECT_NE(stats.find("\n\n\nMetrics for cache JournalInodeCache\n"), std::string::npos) << stats;
  EXPECT_EQ(stats.back(), '\n');
  EXPECT_EQ(Call("GET", "service/show/containers").body, R"("must be reimplemented for proxy container pool")");
  EXPECT_TRUE(json::parse(Call("GET", "service/show/locks").body, nullptr, false).is_object());
  EXPECT_EQ(Call("GET", "service/show/snappagecontentdump?inode=x&page=0").body,
            Err("failed to parse inode for apiShowDumpSnapPageContent request"));
  EXPECT_EQ(Call("GET", "service/show/snappagecontentdump?inode=5&page=x").body,
            Err("failed to parse page for apiShowDumpSnapPageContent request"));
  // The clone page dump runs once at a time and clears its mark when done.
  EXPECT_EQ(Call("GET", "service/show/snappagedump").status, 200);
  EXPECT_TRUE(Eventually([&] { return fs_->Options->SnapPageDumpInProgress.load() == 0; }));
  std::string threads = Call("GET", "service/show/threads").body;
  EXPECT_NE(threads.find("[http-handler]"), std::string::npos);
}

TEST_F(HandlersTest, RecoveryGateAndHealth) {
  fs_->hbStatus.store(HBStatusRecoveryRequired);
  EXPECT_EQ(Call("GET", "heartbeat").body, R"({"Status":2})");
  for (auto [method, path] : {std::pair{"POST", "volume/clone"}, {"POST", "volume/flush"}, {"DELETE", "volume/snapshot"}})
    EXPECT_EQ(Call(method, path).body, Err(rest::kRecoveryPending)) << path;
  EXPECT_EQ(Call("GET", "volume").status, 200);
  fs_->hbStatus.store(HBStatusOK);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
