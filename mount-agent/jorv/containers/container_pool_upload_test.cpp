// Container upload and sweep against kuvo-standin over TLS, with MariaDB
// and the pool on a tmpfs. Waits of 30 s (retries) and 10 s (sweep) are
// passed by moving the rows' dates back; the monitors run every 100 ms.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/containers/container_pool.h"
#include "mount-agent/jorv/containers/container_pool_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace testing;

std::string Sha1Hex(const std::string& data) {
  unsigned char d[20];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string s;
  for (unsigned char c : d) s += fmt::format("{:02x}", c);
  return s;
}

class CntrUploadTest : public CntrPoolTest {
 protected:
  void SetUp() override {
    CntrPoolTest::SetUp();
    if (HasFatalFailure()) return;
    StartStandin();
    if (HasFatalFailure()) return;
    MountTmpfs("1g");
  }

  // The server refuses every begin while the gate is shut: the due
  // containers wait, untouched, and go together once it opens.
  uint64_t ShutGate() {
    auto r = Control(http::verb::post, "/faults", {{"verb", "0xF024"}, {"result", 1}});
    EXPECT_EQ(r.status, 201u);
    return r.body["id"].get<uint64_t>();
  }
  void OpenGate(uint64_t id) {
    EXPECT_EQ(Control(http::verb::delete_, "/faults/" + std::to_string(id)).status, 200u);
  }

  // Makes containers while no server can be reached, then starts a new
  // pool whose first upload pass finds them all due at once.
  void PrepareOffline(const std::function<void()>& make, ContainerPoolTuning t = FastTuning()) {
    fs_.CntrPool.reset();
    fs_.SessPool = nullptr;
    StartPool(100, t);
    make();
    fs_.CntrPool.reset();
    fs_.SessPool = sessPool_.get();
    StartPool(100, t);
  }

  static Images Chunks(int n, size_t size, uint32_t seed, bool compress) {
    Images im;
    for (int i = 0; i < n; ++i)
      im.Add(compress ? Compressible(size, seed + i) : RandomData(size, seed + i), compress);
    return im;
  }

  // The upload-cache row of a megablock whose recon order uses chunk,
  // stored in container cntr.
  void Link(int32_t cntr, const std::string& chunk, uint64_t inode) {
    const std::string d = Sha1Hex(chunk);
    Sql(fmt::format("insert into chunkcache (chunkid, chunktype, poolid, digestvalue, digesttype, size, cntrid, "
                    "`offset`, length, flags, insdate) values ({0}, 0, 7, X'{1}', 4, {2}, {3}, 4096, 0, 1024, now())",
                    inode, d, chunk.size(), cntr));
    Sql(fmt::format("insert into reconorder (fsid, inodeid, mbseq, pending, `offset`, size, chunkid, digestvalue, "
                    "chunktype, lastrefresh) values (1, {0}, 0, 0, 0, {1}, 0, X'{2}', 0, now())",
                    inode, chunk.size(), d));
    Sql(fmt::format("insert into uploadcache (fsid, inodeid, mbseq, hl, ll, filesize, objinfo, retries, retrytime) "
                    "values (1, {}, 0, '/d', '/f', 1, '{{}}', 0, now())",
                    inode));
  }
  bool Damaged(uint64_t inode) { return Count("uploadcache", fmt::format("inodeid={} and damaged=1", inode)) == 1; }

  std::vector<json> UploadsOf(int32_t id) {
    std::vector<json> out;
    for (const auto& u : Uploads())
      if (u["container"] == id) out.push_back(u);
    return out;
  }
};

TEST_F(CntrUploadTest, InPiecesToStateTwoThenSweptTenSecondsLater) {
  ContainerPool& p = StartPool();
  // 3 MiB of data: three images of 1 MiB; and five compressed images.
  const Images raw = Chunks(3, kMiB - 128, 1, false), packed = Chunks(5, 200000, 10, true);
  ASSERT_EQ(raw.bytes.size(), 3 * kMiB);
  const int32_t a = Store(raw), b = Store(packed);
  Link(a, raw.chunks[0], 100);
  ASSERT_TRUE(WaitFor([&] { return State(a) == 2 && State(b) == 2; }));
  EXPECT_EQ(Retries(a), 0);

  auto up = UploadsOf(a);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["dataSize"], 3 * kMiB);
  EXPECT_EQ(up[0]["pieces"], json::array({1048500, 1048500, 1048500, 228}));
  EXPECT_EQ(up[0]["result"], 0) << up[0].dump();
  EXPECT_EQ(up[0]["sha256"], Sha256Hex(raw.bytes.data(), raw.bytes.size()));
  EXPECT_EQ(up[0]["paddingZero"], true);
  up = UploadsOf(b);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["result"], 0) << up[0].dump();
  EXPECT_EQ(up[0]["paddingZero"], true);
  EXPECT_EQ(up[0]["sha256"], Sha256Hex(packed.bytes.data(), packed.bytes.size()));

  // Uploaded less than 10 s ago: several sweep passes leave them.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(State(a), 2);
  const std::string pathA = RowValue(a, "path");
  ASSERT_TRUE(FileExists(pathA));

  MoveBack(a, 11);
  ASSERT_TRUE(WaitFor([&] { return State(a) == -1; }));
  EXPECT_TRUE(WaitFor([&] { return !FileExists(pathA); }));
  EXPECT_EQ(Count("chunkcache", fmt::format("cntrid={}", a)), 0);
  EXPECT_FALSE(Damaged(100)) << "an uploaded container damages nothing";
  EXPECT_EQ(State(b), 2);
  MoveBack(b, 11);
  ASSERT_TRUE(WaitFor([&] { return State(b) == -1; }));
  ASSERT_TRUE(WaitFor([&] { return p.GetCntrPoolStats().UploadCntrCount == 0; }));
  const ContainerPoolStats st = p.GetCntrPoolStats();
  EXPECT_EQ(st.UploadCntrCount, 0);
  EXPECT_EQ(st.UploadReservedSize, 0u);
  EXPECT_EQ(st.UploadInuseSize, 0);
}

// Batches close once their fill offsets reach the threshold; an empty
// container is recorded as uploaded without a word to the server.
TEST_F(CntrUploadTest, BatchesAndEmptyContainers) {
  ContainerPoolTuning t = FastTuning();
  t.batchThreshold = kMiB;
  std::vector<int32_t> ids;
  const uint64_t since = Control(http::verb::get, "/verbs?since=0").body["last"];
  PrepareOffline([&] {
    for (int i = 0; i < 4; ++i) ids.push_back(Store(Chunks(1, 400000, 20 + i, false)));
  }, t);
  ASSERT_TRUE(WaitFor([&] {
    for (int32_t id : ids)
      if (State(id) != 2) return false;
    return true;
  }));
  // The exchanges, by connection: 4096 + 400 KiB each, so the third row
  // closes the first batch.
  std::map<uint64_t, std::vector<std::string>> byConn;
  const json log = Control(http::verb::get, fmt::format("/verbs?since={}", since)).body;
  for (const auto& v : log["verbs"]) {
    const uint32_t id = v["verbId"];
    if (id == api::VB_PaBeginUploadCntrsIdent || id == api::VB_PaUploadContainerIdent ||
        id == api::VB_PaEndUploadCntrsIdent)
      byConn[v["connection"].get<uint64_t>()].push_back(v["verb"]);
  }
  std::multiset<size_t> batches;
  for (auto& [conn, verbs] : byConn) {
    size_t inBatch = 0;
    for (const auto& name : verbs) {
      if (name.find("Begin") != std::string::npos) inBatch = 0;
      else if (name.find("UploadContainer") != std::string::npos) ++inBatch;
      else batches.insert(inBatch);
    }
  }
  EXPECT_EQ(batches, (std::multiset<size_t>{1, 3}));

  const uint64_t before = Control(http::verb::get, "/verbs?since=0").body["last"];
  auto c = pool().AcquireContainer();
  ASSERT_TRUE(c.ok());
  const int32_t empty = (*c)->CntrID;
  ASSERT_FALSE((*c)->Release(true));
  ASSERT_TRUE(WaitFor([&] { return State(empty) == 2; }));
  const json after = Control(http::verb::get, fmt::format("/verbs?since={}", before)).body;
  for (const auto& v : after["verbs"])
    EXPECT_NE(v["verbId"], api::VB_PaBeginUploadCntrsIdent);
}

// A begin the server refuses is an error of the batch, not a try.
// A refused begin is a try of the containers the batch carried: they wait
// 30 s before the next, and go once the server takes them.
TEST_F(CntrUploadTest, ARefusedBeginIsATry) {
  StartPool();
  const uint64_t gate = ShutGate();
  const int32_t id = Store(Chunks(2, 5000, 30, false));
  ASSERT_TRUE(WaitFor([&] { return LogText().find("error begin upload containers") != std::string::npos; }));
  EXPECT_NE(LogText().find("\"resultCode\": 1"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return Retries(id) == 1; }));
  EXPECT_EQ(State(id), 1);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Retries(id), 1) << "tried again before its 30 s passed";
  OpenGate(gate);
  MoveBack(id, 31);
  ASSERT_TRUE(WaitFor([&] { return State(id) == 2; }));
  EXPECT_EQ(Retries(id), 1);
}

// No uploader: batches wait in their queue; a new count starts that many.
TEST_F(CntrUploadTest, ChangingTheUploaderCount) {
  fs_.Options->ContainerUploaderCount = 0;
  ContainerPool& p = StartPool();
  const int32_t id = Store(Chunks(1, 5000, 35, false));
  ASSERT_TRUE(WaitFor([&] { return p.GetCntrPoolStats().UploadingCntrsCount == 1; }));
  EXPECT_EQ(State(id), 1);
  fs_.Options->ContainerUploaderCount = 2;
  p.ReconcileContainerUploader();
  ASSERT_TRUE(WaitFor([&] { return State(id) == 2; }));
  EXPECT_TRUE(WaitFor([&] { return p.GetCntrPoolStats().UploadingCntrsCount == 0; }));
}

// What the server reports against a container is a failed try of it.
TEST_F(CntrUploadTest, ServerReportedFailuresAreTries) {
  struct Case {
    const char* name;
    std::function<json(int32_t bad)> fault;
    bool othersFail;
  } cases[] = {
      {"the container's code is 2",
       [](int32_t bad) { return json{{"verb", "0xF026"}, {"container", bad}, {"result", 2}, {"count", 1}}; }, false},
      {"the overall code is 2", [](int32_t) { return json{{"verb", "0xF027"}, {"result", 2}, {"count", 1}}; }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both in one batch.
    int32_t bad = 0, good = 0;
    PrepareOffline([&] {
      bad = Store(Chunks(2, 5000, 40, false));
      good = Store(Chunks(2, 6000, 50, false));
      Fault(tc.fault(bad));
    });
    ASSERT_TRUE(WaitFor([&] { return Retries(bad) == 1; }));
    EXPECT_EQ(State(bad), 1);
    if (tc.othersFail) {
      ASSERT_TRUE(WaitFor([&] { return Retries(good) == 1; }));
      EXPECT_EQ(State(good), 1);
    } else {
      ASSERT_TRUE(WaitFor([&] { return State(good) == 2; }));
      EXPECT_EQ(Retries(good), 0);
    }
    // Due again 30 s after the failure, and then stored.
    MoveBack(bad, 31);
    if (tc.othersFail) MoveBack(good, 31);
    ASSERT_TRUE(WaitFor([&] { return State(bad) == 2 && State(good) == 2; }));
  }
}

// A container refused again and again is offered every 30 s and kept,
// while a recon order names one of its chunks, past any number of
// refusals: nothing is damaged, and it is stored once the server takes it.
// One whose chunks nobody names any more is swept after its third.
TEST_F(CntrUploadTest, ARefusedContainerIsKeptWhileItsChunksAreNamed) {
  ContainerPool& p = StartPool();
  const Images named = Chunks(2, 7000, 60, true), unnamed = Chunks(2, 7000, 65, true);
  const int32_t first = p.cntrIDHwm.load();
  for (int32_t c : {first, first + 1}) Fault({{"verb", "0xF026"}, {"container", c}, {"result", 2}});
  const int32_t id = Store(named);
  const int32_t gone = Store(unnamed);
  ASSERT_EQ(id, first);
  ASSERT_EQ(gone, first + 1);
  Link(id, named.chunks[1], 200);
  const std::string path = RowValue(id, "path"), gonePath = RowValue(gone, "path");
  for (int64_t tries = 1; tries <= 5; ++tries) {
    ASSERT_TRUE(WaitFor([&] { return Retries(id) == tries; })) << tries;
    EXPECT_EQ(State(id), 1);
    EXPECT_FALSE(Damaged(200)) << tries;
    EXPECT_TRUE(FileExists(path)) << tries;
    if (tries < 5) MoveBack(id, 31);
    if (Retries(gone) < 3) MoveBack(gone, 31);
  }
  EXPECT_TRUE(WaitFor([&] { return State(gone) == -1; })) << "the unnamed container was not swept";
  EXPECT_TRUE(WaitFor([&] { return !FileExists(gonePath); }));
  EXPECT_EQ(UploadsOf(id).size(), 5u);

  ASSERT_EQ(Control(http::verb::delete_, "/faults").status, 200u);
  MoveBack(id, 31);
  ASSERT_TRUE(WaitFor([&] { return State(id) == 2; }));
  EXPECT_FALSE(Damaged(200));
  EXPECT_EQ(UploadsOf(id).back()["result"], 0);
}

// A connection the server drops in the middle of an upload is a try too:
// three drops, three tries, each followed by the 30-s wait; then it goes.
TEST_F(CntrUploadTest, ADroppedConnectionIsATry) {
  StartPool();
  Fault({{"verb", "0x100"}, {"drop", true}, {"count", 3}});
  const Images im = Chunks(3, kMiB, 70, false);
  const int32_t id = Store(im);
  Link(id, im.chunks[0], 300);  // named: kept past its third try
  for (int64_t tries = 1; tries <= 3; ++tries) {
    ASSERT_TRUE(WaitFor([&] { return Retries(id) == tries; })) << tries;
    EXPECT_EQ(State(id), 1);
    MoveBack(id, 31);
  }
  ASSERT_TRUE(WaitFor([&] { return State(id) == 2; }));
  EXPECT_EQ(Retries(id), 3);
  EXPECT_TRUE(Control(http::verb::get, "/faults").body["faults"].empty()) << "all three drops fired";
  auto up = UploadsOf(id);
  ASSERT_EQ(up.size(), 1u) << "a dropped upload stores nothing";
  EXPECT_EQ(up[0]["result"], 0);
}

// Faults of a container itself (its content, header, size or path) are
// tries; nothing of it reaches the server and nothing outside the pool is
// read.
TEST_F(CntrUploadTest, FaultsOfTheContainerItselfAreTries) {
  const std::string secret = tmp_.path() + "/secret";
  std::ofstream(secret) << std::string(10000, 's');
  struct Case {
    const char* name;
    std::function<void(int32_t id, const std::string& path)> damage;
    const char* logged;
  } cases[] = {
      {"an image fails its digest (content check on)",
       [&](int32_t, const std::string& path) {
         fs_.Options->ValidateChunkDigest = true;
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096 + 128 + 10);
         f.put('X');
       },
       "validate chunk digest failed"},
      {"the row's creation time differs",
       [&](int32_t id, const std::string&) {
         fs_.Options->ValidateChunkDigest = false;
         Sql(fmt::format("update containers set crtdate = crtdate - interval 1 second where cntrid={}", id));
       },
       "invalid container header"},
      {"the file is shorter than its fill offset",
       [&](int32_t, const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 4096 + 8192), 0); },
       "Read amount discrepancy"},
      {"the row's path lies outside the pool",
       [&](int32_t id, const std::string&) {
         Sql(fmt::format("update containers set path='{}' where cntrid={}", secret, id));
       },
       "is not the container's file"},
      {"the row's path climbs out of the pool",
       [&](int32_t id, const std::string&) {
         Sql(fmt::format("update containers set path='{}/../secret' where cntrid={}", dir_, id));
       },
       "is not the container's file"},
      {"the file is a link to a file outside",
       [&](int32_t, const std::string& path) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::symlink(secret.c_str(), path.c_str()), 0);
       },
       "is a symbolic link"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int32_t id = 0;
    PrepareOffline([&] {
      id = Store(Chunks(4, 9000, 80, false));
      tc.damage(id, RowValue(id, "path"));
    });
    ASSERT_TRUE(WaitFor([&] { return Retries(id) == 1; }));
    EXPECT_EQ(State(id), 1);
    EXPECT_TRUE(UploadsOf(id).empty());
    EXPECT_NE(LogText().find(tc.logged), std::string::npos);
  }
  fs_.Options->ValidateChunkDigest = false;
  EXPECT_EQ(logs::testing::ReadFile(secret), std::string(10000, 's'));
}

// A swept row whose path is not its file in the pool deletes its rows but
// no file: neither one outside nor a link.
TEST_F(CntrUploadTest, ASweepRemovesOnlyTheContainersOwnFile) {
  StartPool();
  const std::string secret = tmp_.path() + "/secret";
  std::ofstream(secret) << "keep";
  struct Case {
    const char* name;
    std::function<std::string(int32_t id, const std::string& path)> damage;  // what must stay
  } cases[] = {
      {"path outside",
       [&](int32_t id, const std::string&) {
         Sql(fmt::format("update containers set path='{}' where cntrid={}", secret, id));
         return secret;
       }},
      {"a link in place of the file",
       [&](int32_t, const std::string& path) {
         EXPECT_EQ(::unlink(path.c_str()), 0);
         EXPECT_EQ(::symlink(secret.c_str(), path.c_str()), 0);
         return path;
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int32_t id = Store(Chunks(1, 3000, 90, false));
    ASSERT_TRUE(WaitFor([&] { return State(id) == 2; }));
    const std::string stays = tc.damage(id, RowValue(id, "path"));
    const size_t logged = LogText().size();
    MoveBack(id, 11);
    ASSERT_TRUE(WaitFor([&] { return LogText().find("Delete container file error", logged) != std::string::npos; }));
    EXPECT_EQ(State(id), -1);
    EXPECT_TRUE(FileExists(stays));
  }
  EXPECT_EQ(logs::testing::ReadFile(secret), "keep");
}

// Real lock-wait timeouts (1205) from a second connection that holds rows:
// the upload's record and the sweep's deletion are tried again later, and
// nothing is stranded.
TEST_F(CntrUploadTest, LockWaitTimeoutsAreRetriedAndStrandNothing) {
  const Images im = Chunks(2, 4000, 100, false);
  int32_t id = 0;
  PrepareOffline([&] {
    id = Store(im);
    Link(id, im.chunks[0], 300);
    LockRows(fmt::format("select * from containers where cntrid={}", id));
  });
  // Sent and stored by the server, but its row cannot say so yet.
  ASSERT_TRUE(WaitFor([&] { return !UploadsOf(id).empty(); }));
  ASSERT_TRUE(WaitFor([&] { return LogText().find("Lock wait timeout") != std::string::npos; }));
  UnlockRows();
  ASSERT_TRUE(WaitFor([&] { return State(id) == 2; }));
  EXPECT_EQ(Retries(id), 0);

  // The sweep's chunk-cache delete meets the lock: the deletion stops and
  // keeps the row and the file, and goes on once the rows are free.
  const std::string path = RowValue(id, "path");
  ASSERT_EQ(Count("chunkcache", fmt::format("cntrid={}", id)), 1);
  LockRows(fmt::format("select * from chunkcache where cntrid={}", id));
  const size_t logged = LogText().size();
  MoveBack(id, 11);
  ASSERT_TRUE(WaitFor([&] { return LogText().find("Lock wait timeout", logged) != std::string::npos; }));
  EXPECT_EQ(State(id), 2);
  EXPECT_TRUE(FileExists(path));
  UnlockRows();
  ASSERT_TRUE(WaitFor([&] { return State(id) == -1; }));
  EXPECT_TRUE(WaitFor([&] { return !FileExists(path); }));
}

// A pool on a tiny file system runs dry while nothing can be swept, and a
// forced sweep of what was uploaded makes room again.
TEST_F(CntrUploadTest, ATinyPoolRunsDryUntilAForcedSweep) {
  ASSERT_EQ(::umount2(dir_.c_str(), MNT_DETACH), 0);
  mounted_ = false;
  MountTmpfs("16m");
  ContainerPool& p = StartPool(100);
  ASSERT_EQ(p.poolSize, 16 * kMiB);
  const uint64_t gate = ShutGate();
  const int32_t id = Store(Chunks(10, kMiB - 128, 110, false));
  auto none = p.AcquireContainer();
  ASSERT_FALSE(none.ok());
  const auto* e = none.error().As<ErrCntrPoolNoSpace>();
  ASSERT_NE(e, nullptr) << none.error().Message();
  EXPECT_EQ(e->UploadReservedSize, 4096 + 10 * kMiB);
  EXPECT_EQ(State(id), 1);

  // The shut gate refuses its first try, which puts the next 30 s later;
  // once it is recorded, the gate opens and the next try is made due.
  ASSERT_TRUE(WaitFor([&] { return Retries(id) == 1; }));
  OpenGate(gate);
  MoveBack(id, 31);
  ASSERT_TRUE(WaitFor([&] { return State(id) == 2; }));
  // Uploaded moments ago: only the forced sweep an acquisition asks for
  // takes it.
  Result<std::shared_ptr<Container>> c = none.error();
  ASSERT_TRUE(WaitFor([&] {
    c = p.AcquireContainer();
    return c.ok();
  })) << c.error().Message();
  EXPECT_EQ(State(id), -1);
  EXPECT_EQ((*c)->MaxSize, 16 * kMiB);
  EXPECT_FALSE((*c)->Release(false));
}

}  // namespace
}  // namespace jorv::mountagent::jorv
