// The upload monitor and its batches against the in-process kuvo-standin
// over TLS, with the store on the test MariaDB: upload-cache and
// recon-order rows are seeded as queueing leaves them, and what the server
// took is read back through retrievals.
#include <future>
#include <iostream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "api/ingest_verbs.h"
#include "api/retrieve.h"
#include "api/txn_verbs.h"
#include "api/verbs.h"
#include "common/logs/logtest.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/containers/container_pool_test_fixture.h"
#include "mount-agent/jorv/journal/journal.h"
#include "mount-agent/jorv/journal/upload_monitor.h"
#include "mount-agent/jorv/journal/upload_stream.h"
#include "mount-agent/jorv/ns_test_fixture.h"
#include "platform/storage-server/chunk_store.h"
#include "platform/storage-server/fault_test_util.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;
using testing::RandomBytes;
namespace ss = testing::ss;
using namespace std::chrono_literals;
using json = nlohmann::json;


std::string Sha1(std::string_view d) {
  std::string out(20, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(d.data()), d.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Hex(std::string_view b) {
  std::string s;
  for (unsigned char c : b) s += fmt::format("{:02X}", c);
  return s;
}

// The bytes of a logged variable-length field (code points below 256).
std::string LoggedBytes(const json& field) {
  std::string utf8 = field.is_object() ? field.value("text", "") : "", raw;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xC0) raw += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    else raw += static_cast<char>(c);
  }
  return raw;
}

using ss::DropOn;
using ss::FaultOn;

// One queued megablock of a file: its data cut into chunks of `sizes`.
struct Mb {
  uint64_t inode = 0;
  uint64_t obj = 0;  // the file's main object
  int32_t seq = 0;
  std::string data;
  std::vector<uint32_t> sizes;
};

class UploadTest : public NamespaceTest {
 protected:
  virtual JournalConfig Config() {
    JournalConfig jc;
    jc.checkInterval = 1;
    jc.idlePassPause = 50ms;
    jc.beginBackoffMin = 100ms;
    jc.beginBackoffMax = 400ms;
    return jc;
  }

  void SetUp() override {
    NamespaceTest::SetUp();
    if (HasFatalFailure()) return;
    log_ = logs::testing::SetupFileLogger(tmp_.path());
    // The journal again, as NewJorvFS makes it, with the upload hooks bound
    // and waits short enough for tests.
    fs_->Journal->Stop();
    auto h = db::NewDbHandle(db::testing::Opener(db_, dbName_), dbName_, false);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    JournalConfig jc = Config();
    jc.hooks = UploadHooks(&fs_->mbUploads);
    auto j = NewJournal(fs_, std::move(*h), jc);
    ASSERT_TRUE(j.ok()) << j.error().Message();
    fs_->Journal = std::move(*j);
    vol_ = MakeFS("/uvol");
    volInode_ = Volume(vol_);
  }
  void TearDown() override {
    if (fs_ && fs_->Journal) fs_->Journal->StopInodeUploadMonitor();
    // A failure seen once under load is explained by what the agent logged.
    if (HasFailure()) std::cerr << "---- the test's log\n" << LogText() << "---- end of the test's log\n";
    NamespaceTest::TearDown();
  }
  Journal& J() { return *fs_->Journal; }

  // Files of the volume by name: their inode numbers and objects.
  std::map<std::string, std::pair<uint64_t, uint64_t>> Files(const std::vector<std::string>& names) {
    std::map<std::string, uint64_t> objs;
    for (const auto& n : names) objs[n] = Put(vol_.ID, {.ll = n, .size = 1});
    auto top = Load(volInode_, true);
    std::map<std::string, std::pair<uint64_t, uint64_t>> out;
    for (const auto& d : top->Children)
      if (objs.contains(d.Name)) out[d.Name] = {d.Inode, objs[d.Name]};
    EXPECT_EQ(out.size(), names.size());
    return out;
  }
  Mb MakeMb(std::pair<uint64_t, uint64_t> file, int32_t seq, std::vector<uint32_t> sizes, uint64_t seed) {
    Mb m{file.first, file.second, seq, "", std::move(sizes)};
    size_t total = 0;
    for (uint32_t s : m.sizes) total += s;
    m.data = RandomBytes(total, seed);
    return m;
  }
  // The rows queueing leaves: recon order (unless withRecon is false), the
  // upload-cache row, retried long ago; the chunks on the server unless
  // they come with containers.
  void Queue(const Mb& m, bool withRecon = true, uint8_t retries = 0, bool chunksOnServer = true) {
    uint64_t off = 0;
    for (uint32_t size : m.sizes) {
      std::string chunk = m.data.substr(off, size), sha = Sha1(chunk);
      if (chunksOnServer) server_->state().Write([&](ss::State& s) { s.chunks.Put(sha, chunk, 0); });
      if (withRecon)
        Sql(fmt::format("INSERT INTO reconorder VALUES ({}, {}, {}, 0, {}, {}, 0, X'{}', 0, UTC_TIMESTAMP(), NULL)",
                        vol_.ID, m.inode, m.seq, off, size, Hex(sha)));
      off += size;
    }
    api::Object o;
    o.ObjectName = {"/", "f"};
    o.Filespace = vol_;
    o.InodeID = m.inode;
    o.Size = m.data.size();
    db::DbUploadInode row;
    row.FsID = vol_.ID;
    row.InodeID = m.inode;
    row.MbSeq = m.seq;
    row.HL = "/";
    row.LL = "f";
    row.FileSize = m.data.size();
    row.ObjInfo = ObjectJSON(o);
    row.Retries = retries;
    ASSERT_FALSE(J().dbHandle->UploadCacheInsertInode(db::TxnToken(), row));
    Sql(fmt::format("UPDATE uploadcache SET retries={}, retrytime=UTC_TIMESTAMP() - INTERVAL 1 HOUR "
                    "WHERE inodeid={} AND mbseq={}",
                    retries, m.inode, m.seq));
  }
  // The last tries of every row lie `secs` further back.
  void AgeRows(int secs) { Sql(fmt::format("UPDATE uploadcache SET retrytime=retrytime - INTERVAL {} SECOND", secs)); }
  int Retries(const Mb& m) {
    return std::atoi(Sql(fmt::format("SELECT retries FROM uploadcache WHERE inodeid={} AND mbseq={}", m.inode, m.seq)).c_str());
  }
  int64_t Rows(const Mb& m, const char* table) {
    return Count(table, fmt::format("inodeid={} AND mbseq={}", m.inode, m.seq));
  }
  std::map<int32_t, uint64_t> ServerMbs(uint64_t obj) {
    return server_->state().Read([&](const ss::State& st) {
      const ss::StoredObject* o = st.objects.FindObject(obj);
      return o ? o->megablocks : std::map<int32_t, uint64_t>{};
    });
  }
  std::string Retrieve(uint64_t mbID) {
    api::Object o;
    o.Filespace = vol_;
    std::string out;
    Error e = api::RetrieveByObjID(*s_, bg_, o, mbID, true, [&](api::ByteView b) {
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      return Error();
    });
    EXPECT_FALSE(e) << e.Message();
    return out;
  }
  // The megablock is on the server with its data, the inode's list names
  // the server's id, and no row of it is left.
  void ExpectUploaded(const Mb& m) {
    SCOPED_TRACE(fmt::format("inode {} mb {}", m.inode, m.seq));
    auto mbs = ServerMbs(m.obj);
    ASSERT_TRUE(mbs.contains(m.seq));
    EXPECT_EQ(Retrieve(mbs[m.seq]), m.data);
    auto info = Load(m.inode);
    ASSERT_TRUE(info && info->MbList);
    EXPECT_EQ(info->MbList->Get(m.seq), std::optional<uint64_t>(mbs[m.seq]));
    EXPECT_EQ(Rows(m, "uploadcache"), 0);
    EXPECT_EQ(Rows(m, "reconorder"), 0);
  }
  // Megablock inserts per batch transaction, in the order the batches ended.
  std::vector<int> BatchSizes() {
    std::map<uint64_t, int> open;
    std::vector<int> out;
    for (const auto& e : server_->verbLog().Since(logFrom_)) {
      if (e.verb == api::VB_PaMbIns) ++open[e.connection];
      if (e.verb == api::VB_EndTxnEnhanced && open[e.connection] > 0) {
        out.push_back(open[e.connection]);
        open[e.connection] = 0;
      }
    }
    return out;
  }
  std::string LogText() { return logs::testing::ReadFile(log_); }
  static size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  logs::testing::TempDir tmp_;
  std::string log_;
  api::Filespace vol_;
  uint64_t volInode_ = 0;
  uint64_t logFrom_ = 0;
};

TEST_F(UploadTest, StreamOfTwoChunksIsByteExact) {
  auto f = Files({"s"});
  Mb m = MakeMb(f["s"], 0, {70000, 65536}, 1);
  Queue(m);
  logFrom_ = server_->verbLog().LastSeq();
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  ExpectUploaded(m);

  std::vector<ss::VerbLogEntry> stream;
  bool in = false;
  for (const auto& e : server_->verbLog().Since(logFrom_)) {
    if (e.verb == api::VB_PaMbIns) in = true;
    if (in) stream.push_back(e);
    if (in && e.verb == api::VB_EndTxnEnhanced) break;
  }
  std::vector<uint32_t> verbs;
  for (const auto& e : stream) verbs.push_back(e.verb);
  EXPECT_EQ(verbs, (std::vector<uint32_t>{api::VB_PaMbIns, api::VB_StreamMarker, api::VB_DistNonDedupChunk,
                                          api::VB_DistDedupChunk, api::VB_DistDedupChunk, api::VB_EndDataStream,
                                          api::VB_MBUpdateIdent, api::VB_EndTxnEnhanced}));
  ASSERT_EQ(stream.size(), 8u);
  auto field = [&](size_t i) { return json::parse(stream[i].fieldsJson); };
  EXPECT_EQ(field(1)["MarkerType"], 2);
  EXPECT_EQ(field(2)["DigestType"], 7);
  EXPECT_EQ(field(2)["ChunkLength"], 0);
  EXPECT_EQ(field(2)["Metadata"], 1);
  EXPECT_EQ(field(2)["SendData"], 0);
  const std::string d1 = Sha1(m.data.substr(0, 70000)), d2 = Sha1(m.data.substr(70000));
  EXPECT_EQ(field(3)["ChunkLength"], 70000);
  EXPECT_EQ(LoggedBytes(field(3)["SHAvalue"]), d1);
  EXPECT_EQ(field(4)["ChunkLength"], 65536);
  EXPECT_EQ(LoggedBytes(field(4)["SHAvalue"]), d2);
  const std::string want = Sha1(d1 + std::string("\0\0\0\0\0\x01\x11\x70", 8) + d2 +
                                std::string("\0\0\0\0\0\x01\x00\x00", 8));
  EXPECT_EQ(LoggedBytes(field(5)["MD5Value"]), want);
  EXPECT_EQ(field(5)["MD5Type"], 4);
  EXPECT_EQ(field(6)["MbId"], ServerMbs(m.obj)[0]);
  EXPECT_EQ(field(7)["Vote"], api::VoteCommit);
}

TEST(Int64ToBytesTest, BigEndianTwosComplement) {
  EXPECT_EQ(Int64ToBytes(1), (std::array<uint8_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Int64ToBytes(-1), (std::array<uint8_t, 8>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Int64ToBytes(70000), (std::array<uint8_t, 8>{0, 0, 0, 0, 0, 1, 0x11, 0x70}));
}

TEST(ObjectRowJSONTest, RoundTripAndBadRows) {
  api::Object o;
  o.ObjectName = {"/d", "f"};
  o.Filespace.Node = "NODE1";
  o.Filespace.Name = "/v";
  o.Filespace.ID = 7;
  o.Filespace.SnapID = 9;  // not written
  o.Size = 5;
  o.InodeID = 1234;
  o.Mode = 0x800001ED;
  o.ModificationTime = api::ObjTime::FromSys(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  Result<api::Object> back = ObjectFromJSON(ObjectJSON(o));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->ObjectName, o.ObjectName);
  EXPECT_EQ(back->Filespace.Name, "/v");
  EXPECT_EQ(back->Filespace.ID, 7u);
  EXPECT_EQ(back->Filespace.SnapID, 0);
  EXPECT_EQ(back->InodeID, 1234u);
  EXPECT_EQ(back->Mode, 0x800001EDu);
  EXPECT_EQ(back->ModificationTime, o.ModificationTime);
  EXPECT_TRUE(ObjectJSON(o).starts_with(R"({"HL":"/d","LL":"f","ObjectType":1,"Strategy":0,"Node":"NODE1")"));
  for (const char* bad : {"", "[]", R"({"Size":-1})", R"({"ID":4294967296})", R"({"CreationTime":"yesterday"})"})
    EXPECT_FALSE(ObjectFromJSON(bad).ok()) << bad;
}

class GroupLimitTest : public UploadTest {
 protected:
  JournalConfig Config() override {
    JournalConfig jc = UploadTest::Config();
    jc.batchGroupLimit = 3;
    return jc;
  }
};

TEST_F(GroupLimitTest, SevenMegablocksMakeBatchesOfThreeThreeAndOne) {
  auto f = Files({"a", "b"});
  std::vector<Mb> mbs;
  for (int i = 0; i < 7; ++i) mbs.push_back(MakeMb(f[i < 4 ? "a" : "b"], i, {4096, 8192}, 10 + i));
  for (const Mb& m : mbs) Queue(m);
  logFrom_ = server_->verbLog().LastSeq();
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  std::vector<int> sizes = BatchSizes();
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{1, 3, 3}));
  for (const Mb& m : mbs) ExpectUploaded(m);
}

// The failing row aborts its batch and is taken out of it: the others are
// sent again at once, without it.
TEST_F(GroupLimitTest, FailureOfTheSecondOfThreeIsTakenOutOfItsBatch) {
  auto f = Files({"a"});
  std::vector<Mb> mbs = {MakeMb(f["a"], 0, {5000}, 1), MakeMb(f["a"], 1, {6000}, 2), MakeMb(f["a"], 2, {7000}, 3)};
  Queue(mbs[0]);
  Queue(mbs[1], false);  // its recon order is empty: its upload fails
  Queue(mbs[2]);
  logFrom_ = server_->verbLog().LastSeq();
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  ExpectUploaded(mbs[0]);
  ExpectUploaded(mbs[2]);
  EXPECT_EQ(Retries(mbs[1]), 1);
  EXPECT_EQ(Rows(mbs[1], "uploadcache"), 1);
  // The failing megablock got as far as its create and stream marker; the
  // batch without it followed.
  std::vector<uint32_t> verbs;
  for (const auto& e : server_->verbLog().Since(logFrom_))
    if (e.verb == api::VB_PaMbIns || e.verb == api::VB_StreamMarker || e.verb == api::VB_DistNonDedupChunk)
      verbs.push_back(e.verb);
  const std::vector<uint32_t> one = {api::VB_PaMbIns, api::VB_StreamMarker, api::VB_DistNonDedupChunk};
  std::vector<uint32_t> want = one;
  want.insert(want.end(), {api::VB_PaMbIns, api::VB_StreamMarker});
  for (int i = 0; i < 2; ++i) want.insert(want.end(), one.begin(), one.end());
  EXPECT_EQ(verbs, want);
  EXPECT_NE(LogText().find("uploadOneBatch failed"), std::string::npos);

  // Within 30 s the failed row waits; then it fails again until its order
  // appears.
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  EXPECT_EQ(Retries(mbs[1]), 1);
}

TEST_F(UploadTest, RetriesStopAtThreeAndSuchRowsComeBackAfterTheRetryInterval) {
  fs_->Options->UploadRetryInterval = 5;
  auto f = Files({"r"});
  Mb m = MakeMb(f["r"], 0, {3000}, 4);
  Queue(m, false, 1);
  struct Round {
    int ageSecs;  // how far the last try is moved back first
    int retries;  // afterwards
  } rounds[] = {{0, 2}, {1, 2}, {31, 3}, {31, 3}, {6, 3}};
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.ageSecs);
    AgeRows(r.ageSecs);
    ASSERT_FALSE(J().batchedUpload({vol_.ID}));
    EXPECT_EQ(Retries(m), r.retries);
  }
  EXPECT_EQ(Occurrences(LogText(), "failed 3 times"), 1u) << "the third failure is reported once";
  auto counts = J().UploadCountsForFs(vol_.ID);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (UploadRowCounts{1, 1, 0}));
  EXPECT_TRUE(J().buildUploadFsMap()->empty()) << "tried just now";

  // Its order arrives; after the retry interval it goes up.
  Sql(fmt::format("INSERT INTO reconorder VALUES ({}, {}, 0, 0, 0, 3000, 0, X'{}', 0, UTC_TIMESTAMP(), NULL)", vol_.ID,
                  m.inode, Hex(Sha1(m.data))));
  server_->state().Write([&](ss::State& s) { s.chunks.Put(Sha1(m.data), m.data, 0); });
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  EXPECT_EQ(Rows(m, "uploadcache"), 1) << "the interval has not passed";
  AgeRows(6);
  EXPECT_EQ(J().buildUploadFsMap()->size(), 1u);
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  ExpectUploaded(m);
  EXPECT_EQ(*J().UploadCountsForFs(vol_.ID), (UploadRowCounts{0, 0, 0}));
}

TEST_F(UploadTest, RowsOfAGoneInodeGoAfterTheirThirdTry) {
  auto f = Files({"gone", "kept"});
  Mb gone = MakeMb(f["gone"], 0, {4000}, 5), kept = MakeMb(f["kept"], 0, {4000}, 6);
  Queue(gone);
  Queue(kept);
  RemoveObject(gone.obj);
  fs_->ns.DeleteInodeCache(gone.inode);
  Load(volInode_, true);
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  ExpectUploaded(kept);
  EXPECT_EQ(Retries(gone), 1);
  AgeRows(31);
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  EXPECT_EQ(Retries(gone), 2);
  AgeRows(31);
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  EXPECT_EQ(Rows(gone, "uploadcache"), 0);
  EXPECT_EQ(Rows(gone, "reconorder"), 0);
  EXPECT_NE(LogText().find("InodeID not found"), std::string::npos);
}

// A file whose volume is not mounted (yet) is not found, but not gone:
// however often that fails, its rows stay, and go up once the volume is
// known again.
TEST_F(UploadTest, RowsOfAVolumeNotMountedAreKept) {
  auto f = Files({"later"});
  Mb m = MakeMb(f["later"], 0, {4000}, 8);
  Queue(m);
  api::Filespace vol;
  {
    std::unique_lock<std::shared_mutex> l(fs_->ns.FilespMutex);
    ASSERT_TRUE(fs_->ns.FilespaceMap.contains(volInode_));
    vol = fs_->ns.FilespaceMap[volInode_];
    fs_->ns.FilespaceMap.erase(volInode_);
  }
  fs_->ns.DeleteInodeCache(m.inode);
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(J().batchedUpload({vol_.ID}));
    AgeRows(31);
  }
  EXPECT_EQ(Rows(m, "uploadcache"), 1);
  EXPECT_EQ(Rows(m, "reconorder"), 1);
  EXPECT_EQ(Retries(m), 3);
  EXPECT_NE(LogText().find("is not mounted yet"), std::string::npos);
  {
    std::unique_lock<std::shared_mutex> l(fs_->ns.FilespMutex);
    fs_->ns.FilespaceMap[volInode_] = vol;
  }
  AgeRows(100000);
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  ExpectUploaded(m);
}

TEST_F(UploadTest, EmptyReconOrderFailsAfterCreateAndMarker) {
  auto f = Files({"e"});
  Mb m = MakeMb(f["e"], 0, {2000}, 7);
  Queue(m, false);
  logFrom_ = server_->verbLog().LastSeq();
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  std::vector<uint32_t> verbs;
  for (const auto& e : server_->verbLog().Since(logFrom_))
    if (e.verb != api::VB_Ping) verbs.push_back(e.verb);
  ASSERT_GE(verbs.size(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(verbs.end() - 3, verbs.end()),
            (std::vector<uint32_t>{api::VB_PaMbIns, api::VB_StreamMarker, api::VB_EndTxnEnhanced}));
  EXPECT_EQ(json::parse(server_->verbLog().Since(logFrom_).back().fieldsJson)["Vote"], api::VoteAbort);
  EXPECT_EQ(Retries(m), 1);
  EXPECT_TRUE(ServerMbs(m.obj).empty());
}

TEST_F(UploadTest, ZeroSizeMegablockSendsNothingAndIsRecorded) {
  auto f = Files({"z"});
  Mb m = MakeMb(f["z"], 0, {}, 8);
  Queue(m);
  logFrom_ = server_->verbLog().LastSeq();
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  EXPECT_EQ(Received(api::VB_PaMbIns), 0u);
  EXPECT_EQ(Rows(m, "uploadcache"), 0);
  auto info = Load(m.inode);
  ASSERT_TRUE(info && info->MbList);
  EXPECT_EQ(info->MbList->Get(0), std::optional<uint64_t>(0));
}

TEST_F(UploadTest, BusyMegablockIsLeftForALaterPass) {
  auto f = Files({"k"});
  Mb m = MakeMb(f["k"], 0, {3000}, 15);
  Queue(m);
  ASSERT_TRUE(fs_->lockUploadCacheMb(m.inode, m.seq, "test"));  // a queueing of the same megablock
  logFrom_ = server_->verbLog().LastSeq();
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  EXPECT_EQ(Received(api::VB_PaMbIns) + Received(api::VB_PSQry), 0u) << "skipped before any begin";
  EXPECT_EQ(Retries(m), 0);
  EXPECT_EQ(Rows(m, "uploadcache"), 1);
  fs_->unlockUploadCacheMb(m.inode, m.seq);
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  ExpectUploaded(m);
}

// Readiness is judged when a batch is put together, the order read once
// the batch holds the megablock. A queueing in between (it holds the
// megablock) may give it a chunk that still lies in a local container:
// sent, the server's megablock would name a chunk the server lacks. The
// batch leaves it for a pass after that container's upload.
TEST_F(UploadTest, AChunkQueuedWhileTheBatchWaitsForTheMegablockHoldsItBack) {
  auto f = Files({"q"});
  Mb m = MakeMb(f["q"], 0, {3000, 2000}, 17);
  Queue(m);
  ASSERT_TRUE(fs_->lockUploadCacheMb(m.inode, m.seq, "test"));  // a queueing under way
  auto batch = std::async(std::launch::async, [&] { return J().batchedUpload({vol_.ID}); });
  ASSERT_TRUE(Eventually([&] { return J().uploadTurns.Wanted(m.inode, m.seq); })) << "the batch never waited";
  // The queueing rewrites the second chunk into a container still being written.
  const std::string chunk = RandomBytes(2000, 18), sha = Sha1(chunk);
  Sql("INSERT INTO containers VALUES (900, 1, 4096, 1048576, '/nowhere', UTC_TIMESTAMP(), 1, 0, 0, "
      "'9999-12-31 23:59:59', 0, UTC_TIMESTAMP())");
  Sql(fmt::format("INSERT INTO chunkcache VALUES (77, 0, 1, X'{}', 1, 2000, 900, 0, 2000, 0, UTC_TIMESTAMP())",
                  Hex(sha)));
  Sql(fmt::format("UPDATE reconorder SET digestvalue=X'{}' WHERE inodeid={} AND mbseq={} AND `offset`=3000", Hex(sha),
                  m.inode, m.seq));
  fs_->unlockUploadCacheMb(m.inode, m.seq);
  ASSERT_FALSE(batch.get());
  EXPECT_EQ(Received(api::VB_PaMbIns), 0u) << "sent with a chunk the server does not hold";
  EXPECT_EQ(Rows(m, "uploadcache"), 1);
  EXPECT_EQ(Retries(m), 0);

  // The container's upload: the chunk on the server, the container done.
  server_->state().Write([&](ss::State& s) { s.chunks.Put(sha, chunk, 900); });
  Sql("UPDATE containers SET state=2 WHERE cntrid=900");
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  m.data.replace(3000, 2000, chunk);
  ExpectUploaded(m);
}

TEST_F(UploadTest, DamagedRowsAreCountedAndReportedOnce) {
  auto f = Files({"d"});
  Mb m = MakeMb(f["d"], 0, {1000}, 11);
  Queue(m);
  Sql("UPDATE uploadcache SET damaged=1");
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  EXPECT_EQ(Rows(m, "uploadcache"), 1) << "a damaged row is kept";
  EXPECT_EQ(*J().UploadCountsForFs(vol_.ID), (UploadRowCounts{0, 0, 1}));
  EXPECT_EQ(J().OverallStats().Uploads[vol_.ID], (UploadRowCounts{0, 0, 1}));
  EXPECT_EQ(Occurrences(LogText(), "are damaged"), 1u);
  auto w = J().WaitUploadDrained(vol_.ID, std::chrono::system_clock::now() + 30s);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->Damaged, 1) << "nothing is left that could still go: no wait";
}

// A file space whose batch begin fails waits (doubling) before its next
// begin; no retry is counted.
class BeginBackoffTest : public UploadTest {
 protected:
  JournalConfig Config() override {
    JournalConfig jc = UploadTest::Config();
    jc.beginBackoffMin = 2s;
    jc.beginBackoffMax = 3s;
    return jc;
  }
  size_t PolicyQueries() { return Received(api::VB_PSQry); }
};

TEST_F(BeginBackoffTest, FailedBeginsBackOffPerFileSpace) {
  auto f = Files({"b"});
  Mb m = MakeMb(f["b"], 0, {1000}, 12);
  Queue(m);
  ss::Fault drop = DropOn(api::VB_PSQry, 2);
  Arm(drop);
  size_t before = PolicyQueries();
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  EXPECT_EQ(PolicyQueries(), before + 1);
  EXPECT_EQ(Retries(m), 0);
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  EXPECT_EQ(PolicyQueries(), before + 1) << "backed off: no begin";
  // The second failure doubles the wait (2 s, then 3 s at most); the third
  // begin succeeds.
  ASSERT_TRUE(Eventually([&] {
    J().batchedUpload({vol_.ID});
    return PolicyQueries() == before + 2;
  }));
  EXPECT_EQ(Retries(m), 0);
  ASSERT_TRUE(Eventually([&] {
    J().batchedUpload({vol_.ID});
    return Rows(m, "uploadcache") == 0;
  }));
  ExpectUploaded(m);
  const std::string log = LogText();
  EXPECT_EQ(Occurrences(log, "wait after a failed begin"), 2u);
  const size_t second = log.rfind("wait after a failed begin");
  const size_t eol = log.find('\n', second);
  EXPECT_NE(log.substr(second, eol - second).find("3000"), std::string::npos) << "the wait doubled to its bound";
}

TEST_F(UploadTest, PrioritizedFileSpaceGoesFirst) {
  auto f1 = Files({"o"});
  Mb ordinary = MakeMb(f1["o"], 0, {2000}, 13);
  Queue(ordinary);
  const api::Filespace first = vol_;
  vol_ = MakeFS("/uvol2");
  volInode_ = Volume(vol_);
  auto f2 = Files({"p"});
  Mb urgent = MakeMb(f2["p"], 0, {2000}, 14);
  Queue(urgent);
  {
    std::unique_lock<std::shared_mutex> l(fs_->mbUploads.PrioritizedFsMapMutex);
    fs_->mbUploads.PrioritizedFsMap[vol_.ID] = std::chrono::system_clock::now();
  }
  logFrom_ = server_->verbLog().LastSeq();
  J().setCachedFsMap(*J().buildUploadFsMap());
  J().LaunchInodeUploadMonitor();
  ASSERT_TRUE(Eventually([&] { return Count("uploadcache") == 0; }));
  J().StopInodeUploadMonitor();
  std::vector<uint32_t> order;  // file spaces of the megablock inserts
  for (const auto& e : server_->verbLog().Since(logFrom_))
    if (e.verb == api::VB_PaMbIns) order.push_back(json::parse(e.fieldsJson)["FsId"]);
  EXPECT_EQ(order, (std::vector<uint32_t>{vol_.ID, first.ID}));
  ExpectUploaded(urgent);
  vol_ = first;
  ExpectUploaded(ordinary);
}

// A server that took the batch but whose megablock list cannot be read
// afterwards: the rows still go (the batch is on the server), and the list
// is read again on its next use, with the new megablock.
TEST_F(UploadTest, ServerBatchIsCommittedLocallyWhenItsListCannotBeRead) {
  auto f = Files({"l"});
  Mb m = MakeMb(f["l"], 0, {9000}, 9);
  Queue(m);
  ss::Fault drop = DropOn(api::VB_MBQueryIdent, 1);
  Arm(drop);
  ASSERT_FALSE(J().batchedUpload({vol_.ID}));
  EXPECT_EQ(Rows(m, "uploadcache"), 0);
  EXPECT_EQ(Rows(m, "reconorder"), 0);
  auto info = Load(m.inode);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->MbList) << "left unloaded, not kept with a missing entry";
  auto [list, err] = fs_->queryMbForObjWithLock(bg_, nullptr, vol_.ID, 0, m.inode, m.obj, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(list->Get(0), std::optional<uint64_t>(ServerMbs(m.obj)[0]));
}

// The monitor running against a failing server, with the chunks in local
// containers that the container pool uploads: every fault costs tries, none
// loses a megablock.
class UploadMonitorTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    if (HasFatalFailure()) return;
    // Every session is used once, so that each batch signs on again.
    api::PoolConfiguration c = api::testing::AgentPoolConfiguration(tls_, 1, 40);
    c.MaxRequests = 1;
    c.MaxWait = 20s;
    upPool_ = std::make_unique<api::SessionPool>(client_, c);
    fs_->SessPool = upPool_.get();
    fs_->targetPool.targetPoolID = 1;
    fs_->Options->ContainerUploaderCount = 2;
    fs_->Options->UploadRetryInterval = 1;
    dir_ = tmp_.path() + "/cntrs";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }
  void TearDown() override {
    stopAging_ = true;
    if (ager_.joinable()) ager_.join();
    if (fs_ && fs_->Journal) fs_->Journal->StopInodeUploadMonitor();
    if (fs_) fs_->CntrPool.reset();
    if (fs_) fs_->SessPool = pool_.get();
    if (upPool_) upPool_->Shutdown();
    UploadTest::TearDown();
  }
  void StartPool(ContainerPoolTuning t = testing::FastTuning()) {
    auto p = NewContainerPool(fs_, J().dbHandle.get(), 100, testing::kCntrMax, testing::kCntrMin, 4096, 4096, dir_, t);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    fs_->CntrPool = std::move(*p);
  }
  // The megablock's chunks as images in a dedup container of their own,
  // with their chunk-cache rows; closed, or left open and free.
  void StoreChunks(const Mb& m, bool close = true) {
    testing::Images im;
    std::vector<size_t> at;
    uint64_t off = 0;
    for (uint32_t size : m.sizes) {
      at.push_back(im.bytes.size());
      im.Add(m.data.substr(off, size), true);
      off += size;
    }
    auto c = fs_->CntrPool->AcquireContainer();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ContainerRange* r = (*c)->AcquireRange(im.bytes.size());
    ASSERT_NE(r, nullptr);
    ASSERT_FALSE(r->Write(im.bytes));
    const uint64_t base = r->Offset;
    r->Release(static_cast<int64_t>(im.chunks.size()));
    const int32_t id = (*c)->CntrID;
    ASSERT_FALSE((*c)->Release(close));
    for (size_t i = 0; i < im.chunks.size(); ++i)
      Sql(fmt::format("INSERT INTO chunkcache VALUES ({}, 0, 1, X'{}', 4, {}, {}, {}, {}, 0, UTC_TIMESTAMP())",
                      ++chunkIDs_, Hex(Sha1(im.chunks[i])), im.chunks[i].size(), id, base + at[i],
                      (i + 1 < at.size() ? at[i + 1] : im.bytes.size()) - at[i]));
  }
  // Time passes for the rows' retry waits: their last tries move back.
  void StartAging() {
    ager_ = std::jthread([this] {
      auto m = db::testing::Connect(db_, dbName_);
      if (!m.ok()) return;
      while (!stopAging_) {
        mysql_query(*m, "UPDATE uploadcache SET retrytime=retrytime - INTERVAL 30 SECOND");
        std::this_thread::sleep_for(200ms);
      }
      mysql_close(*m);
    });
  }
  // Faults of the verb still armed (a fault with a count goes once it has
  // fired that often).
  size_t Armed(uint32_t verb) {
    size_t n = 0;
    for (const auto& f : server_->faults().List()) n += f.verb == verb;
    return n;
  }

  std::unique_ptr<api::SessionPool> upPool_;
  std::string dir_;
  int64_t chunkIDs_ = 0;
  std::atomic<bool> stopAging_{false};
  std::jthread ager_;
};

TEST_F(UploadMonitorTest, FaultsCostTriesButLoseNoMegablock) {
  auto f = Files({"a", "b", "c"});
  std::vector<Mb> mbs = {MakeMb(f["a"], 0, {70000, 65536, 4097}, 21), MakeMb(f["a"], 1, {30000}, 22),
                         MakeMb(f["b"], 0, {12345, 54321}, 23), MakeMb(f["c"], 3, {8192, 8192, 100}, 24)};
  // A container upload cut in the middle, then the batch faults in turn.
  ss::Fault cut = DropOn(api::VB_ExtData, 1);
  Arm(cut);
  StartPool();
  for (const Mb& m : mbs) {
    StoreChunks(m);
    Queue(m, true, 0, false);
  }
  // Queued and not ready: the counts show them, the wait ends at its deadline.
  JournalStats st = J().OverallStats();
  ASSERT_TRUE(st.Uploads.contains(vol_.ID));
  EXPECT_EQ(st.Uploads[vol_.ID], (UploadRowCounts{4, 0, 0}));
  auto early = J().WaitUploadDrained(vol_.ID, std::chrono::system_clock::now() + 300ms);
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(early->Queued, 4);

  ss::Fault mbDrop = DropOn(api::VB_PaMbIns, 1);
  ss::Fault abort = FaultOn(api::VB_EndTxnEnhanced, 1);
  abort.abortReason = api::AbortNoStorageSpace;
  ss::Fault lostAnswer = FaultOn(api::VB_EndTxnEnhanced, 1);
  lostAnswer.dropAfterCommit = true;
  ss::Fault refused = FaultOn(api::VB_Authenticate, 3);
  refused.result = 4;
  // The containers are uploaded before the batch faults are armed, so that
  // they meet the batches: the cut one after its 30-s wait (uploaded ones
  // are swept 10 s later).
  ASSERT_TRUE(Eventually([&] { return Count("containers", "retries=1") == 1; }, 30s));
  Sql("UPDATE containers SET retrydate=retrydate - INTERVAL 30 SECOND");
  ASSERT_TRUE(Eventually([&] { return Count("containers", "state!=2") == 0; }, 60s))
      << Count("containers", "state!=2");
  for (const ss::Fault& fl : {mbDrop, abort, lostAnswer, refused}) Arm(fl);
  StartAging();
  J().LaunchInodeUploadMonitor();

  auto drained = J().WaitUploadDrained(vol_.ID, std::chrono::system_clock::now() + 120s);
  ASSERT_TRUE(drained.ok()) << drained.error().Message();
  EXPECT_EQ(*drained, (UploadRowCounts{0, 0, 0}));
  for (uint32_t verb : {api::VB_ExtData, api::VB_PaMbIns, api::VB_EndTxnEnhanced, api::VB_Authenticate})
    EXPECT_EQ(Armed(verb), 0u) << api::VerbName(verb);
  const std::string log = LogText();
  EXPECT_NE(log.find("wait after a failed begin"), std::string::npos) << "refused sign-ons back the batches off";
  EXPECT_NE(log.find("AbortNoStorageSpace"), std::string::npos);
  for (const Mb& m : mbs) ExpectUploaded(m);
  EXPECT_EQ(Count("uploadcache"), 0);
  EXPECT_EQ(Count("reconorder"), 0);
  EXPECT_EQ(J().OverallStats().Uploads[vol_.ID], (UploadRowCounts{0, 0, 0}));
}

// Queued megablocks go when they are queued, not at the monitor's next
// tick; those whose chunks lie in an open container no writer uses any more
// go once the monitor has had it closed, without the status monitor's idle
// rule.
class UploadWakeTest : public UploadMonitorTest {
 protected:
  JournalConfig Config() override {
    JournalConfig jc = UploadMonitorTest::Config();
    jc.checkInterval = 3600;  // no tick during the test
    return jc;
  }
};

TEST_F(UploadWakeTest, QueuedMegablocksGoWithoutATickOrTheIdleRule) {
  ContainerPoolTuning t = testing::FastTuning();
  t.monitorPeriod = 1h;  // the status monitor closes nothing during the test
  StartPool(t);
  auto f = Files({"w", "c"});
  Mb onServer = MakeMb(f["w"], 0, {5000}, 31);
  Mb inContainer = MakeMb(f["c"], 0, {7000, 3000}, 32);
  J().LaunchInodeUploadMonitor();
  Queue(onServer);
  J().WakeUploadMonitor();
  ASSERT_TRUE(Eventually([&] { return Rows(onServer, "uploadcache") == 0; }));
  ExpectUploaded(onServer);

  StoreChunks(inContainer, false);
  Queue(inContainer, true, 0, false);
  EXPECT_EQ(Count("containers", "state=0"), 1);
  J().WakeUploadMonitor();
  ASSERT_TRUE(Eventually([&] { return Rows(inContainer, "uploadcache") == 0; }));
  ExpectUploaded(inContainer);
  EXPECT_EQ(Count("containers", "state=2"), 1);
}

// The first megablock of a file space, queued while the monitor pauses
// between passes (the pass before found only a megablock it could not
// take), goes in the pass right after the pause, not at the next tick:
// the wake the pause takes is answered by the file spaces read after it.
class UploadWakePauseTest : public UploadWakeTest {
 protected:
  JournalConfig Config() override {
    JournalConfig jc = UploadWakeTest::Config();
    jc.idlePassPause = 3s;
    return jc;
  }
};

TEST_F(UploadWakePauseTest, AFileSpaceQueuedDuringThePauseGoesRightAfterIt) {
  StartPool();
  Mb held = MakeMb(Files({"held"})["held"], 0, {5000}, 33);
  Queue(held);
  const std::string tag = GetRegisteredLocation(-1);
  ASSERT_TRUE(fs_->lockUploadCacheMb(held.inode, held.seq, tag));
  J().LaunchInodeUploadMonitor();
  J().WakeUploadMonitor();
  // The rows of a second volume, queued once the pass has skipped the held
  // megablock and paused.
  const api::Filespace first = vol_;
  const uint64_t firstInode = volInode_;
  vol_ = MakeFS("/uvol2");
  volInode_ = Volume(vol_);
  ASSERT_NE(vol_.ID, first.ID);
  Mb late = MakeMb(Files({"late"})["late"], 0, {6000}, 34);
  std::this_thread::sleep_for(1s);
  Queue(late);
  J().WakeUploadMonitor();
  EXPECT_TRUE(Eventually([&] { return Rows(late, "uploadcache") == 0; })) << "waits for the tick";
  ExpectUploaded(late);
  EXPECT_EQ(Rows(held, "uploadcache"), 1) << "the held megablock went";
  fs_->unlockUploadCacheMb(held.inode, held.seq);
  vol_ = first;
  volInode_ = firstInode;
  ASSERT_TRUE(Eventually([&] { return Rows(held, "uploadcache") == 0; }));
  ExpectUploaded(held);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
