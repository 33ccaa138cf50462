// Chunk downloads, chunk refreshes and the recon-order cache against the
// in-process stand-in over TLS and the test MariaDB.
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "api/proto_errors.h"
#include "api/recon_order.h"
#include "api/verbs.h"
#include "fuse/errno.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/dedup/chunk_download.h"
#include "mount-agent/jorv/dedup/recon_cache.h"
#include "mount-agent/jorv/ns_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;
namespace ss = testing::ss;

std::string Sha1Of(const std::string& data) {
  std::string out(20, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}
api::Sha1Digest DigestOf(const std::string& sha) {
  api::Sha1Digest d{};
  std::copy_n(sha.begin(), 20, d.begin());
  return d;
}
std::string UpperHex(const std::string& b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02X}", c);
  return out;
}

class DownloadTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(fs_->dedup.Downloads, nullptr);
    fs_->targetPool.targetPoolID = 1;
    vol_ = MakeFS("/vol1");
  }

  // A file object whose megablock 0 is a megablock object with the given
  // recon order; the inode record names it as current and previous object.
  std::shared_ptr<inodeInfo> FileWithOrder(uint64_t inodeID, const std::vector<ss::StoredReconEntry>& order) {
    const uint64_t file = Put(vol_.ID, {.ll = fmt::format("f{}", inodeID), .size = 1});
    const uint64_t mb = server_->state().Write(
        [&](ss::State& s) { return PutMegablock0(s, vol_.ID, file, std::to_string(inodeID), order); });
    EXPECT_NE(mb, 0u);
    auto info = std::make_shared<inodeInfo>();
    info->ID = inodeID;
    info->Filespace = vol_;
    info->ObjID = file;
    info->ObjIDOld = file;
    return info;
  }

  // n entries back to back; every third of chunk type 1 with 4224 bytes
  // stored (4096 of data), the others of type 0 and 1000 + i bytes.
  static std::vector<ss::StoredReconEntry> Order(size_t n) {
    std::vector<ss::StoredReconEntry> out;
    uint64_t off = 0;
    for (size_t i = 0; i < n; ++i) {
      ss::StoredReconEntry e;
      e.offset = off;
      e.chunkType = i % 3 == 2 ? 1 : 0;
      e.size = e.chunkType == 1 ? 4224 : static_cast<uint32_t>(1000 + i);
      e.chunkId = 500 + i;
      e.sha1 = Sha1Of(std::to_string(i));
      out.push_back(e);
      off += e.chunkType == 1 ? 4096 : e.size;
    }
    return out;
  }

  int64_t Rows(uint64_t inodeID, const std::string& more = "") {
    return Count("reconorder", fmt::format("inodeid = {} AND mbseq = 0 AND pending = 0{}", inodeID, more));
  }

  // A chunk known to the stand-in.
  std::string Chunk(const std::string& data) {
    std::string sha = Sha1Of(data);
    server_->state().Write([&](ss::State& s) { s.chunks.Put(sha, data, 0); });
    return sha;
  }

  api::Filespace vol_;
};

TEST_F(DownloadTest, ReconOrderOfTwelveEntriesIsStoredWithTypeOneSizes) {
  auto info = FileWithOrder(40, Order(12));
  ASSERT_FALSE(fs_->dedup.CacheServerReconOrder(*s_, *info, 0, true));
  EXPECT_EQ(Rows(40), 12);
  EXPECT_EQ(Rows(40, " AND chunktype = 1 AND size = 4096"), 4) << "type 1 drops its 128-byte header";
  EXPECT_EQ(Rows(40, " AND chunktype = 0 AND size = 1000"), 1) << "type 0 keeps its size";
  EXPECT_EQ(Rows(40, " AND chunkid = 511 AND `offset` = " + std::to_string(Order(12)[11].offset)), 1);
  EXPECT_EQ(Sql("SELECT HEX(digestvalue) FROM reconorder WHERE inodeid = 40 AND `offset` = 0"),
            UpperHex(Sha1Of("0")));
  ASSERT_NE(info->MbList, nullptr) << "the loaded list stays in the record";
  EXPECT_TRUE(*fs_->Journal->dbHandle->HasReconOroderForInode(vol_.ID, 40, 0));

  // A second download of the same megablock fails on the primary key; the
  // first one's rows remain.
  EXPECT_TRUE(fs_->dedup.CacheServerReconOrder(*s_, *info, 0, true));
  EXPECT_EQ(Rows(40), 12);
}

TEST_F(DownloadTest, ReconOrdersThatAreNotWholeStoreNothing) {
  struct Case {
    std::string name;
    std::vector<ss::StoredReconEntry> order;
    std::optional<size_t> cutAt;
    std::optional<int64_t> result;
    std::function<bool(const Error&)> is;
  };
  auto past = Order(3);
  past[2].offset = 134217728 - 100;  // its 1002 bytes reach past the megablock
  auto tiny = Order(3);
  tiny[2].size = 100;  // type 1 under its header
  auto anyError = [](const Error& e) { return bool(e); };
  const std::vector<Case> cases = {
      {"cut inside an entry", Order(12), 5 * api::ReconOrderEntrySize + 20, std::nullopt,
       [](const Error& e) { return e.Is<api::UnexpectedEndOfData>(); }},
      {"cut on an entry boundary", Order(12), 5 * api::ReconOrderEntrySize, std::nullopt, anyError},
      {"entry past the megablock", past, std::nullopt, std::nullopt, anyError},
      {"type 1 under 128 bytes", tiny, std::nullopt, std::nullopt, anyError},
      {"refused by the server", Order(12), std::nullopt, 2,
       [](const Error& e) { return e.Is<api::ReconOrderDownloadError>(); }},
  };
  uint64_t inode = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = FileWithOrder(++inode, c.order);
    if (c.cutAt || c.result) {
      ss::Fault f;
      f.verb = api::VB_PaDownloadReconOrderIdent;
      f.cutAt = c.cutAt;
      f.result = c.result;
      f.count = 1;
      Arm(f);
    }
    Error err = fs_->dedup.CacheServerReconOrder(*s_, *info, 0, true);
    EXPECT_TRUE(c.is(err)) << err.Message();
    EXPECT_EQ(Rows(inode), 0);
    // The session is still in step: the next download of a whole order works.
    auto again = FileWithOrder(inode + 100, Order(2));
    EXPECT_FALSE(fs_->dedup.CacheServerReconOrder(*s_, *again, 0, true));
    EXPECT_EQ(Rows(inode + 100), 2);
  }
}

TEST_F(DownloadTest, MegablocksWithoutServerDataAndTheDownloader) {
  auto info = FileWithOrder(80, Order(7));
  QueueUpload(vol_.ID, 80, 1);  // megablock 1: only in the local journal
  // Not forced: the previous version's list, which lacks megablock 2.
  EXPECT_TRUE(fs_->dedup.CacheServerReconOrder(*s_, *info, 2, false).Is<MissingMegablockError>());
  EXPECT_EQ(info->MbList, nullptr);
  ASSERT_NE(info->MbListOld, nullptr);
  EXPECT_EQ(info->MbListOld->Get(1), std::optional<uint64_t>(0));
  EXPECT_FALSE(fs_->dedup.CacheServerReconOrder(*s_, *info, 1, false));
  EXPECT_EQ(Count("reconorder"), 0);

  auto serve = [&](int32_t mb) {
    auto req = std::make_shared<ReconOrderDownloadRequest>();
    req->FsID = vol_.ID;
    req->InodeID = 80;
    req->Inode = info;
    req->MbSeq = mb;
    EXPECT_FALSE(fs_->dedup.Downloads->QueueReconOrderDownload(req));
    while (req->done.Pop()) {
    }
    return req->Err;
  };
  EXPECT_FALSE(serve(2)) << "a missing megablock counts as success";
  EXPECT_FALSE(serve(0));
  EXPECT_EQ(Rows(80), 7);
  const size_t downloads = Received(api::VB_PaDownloadReconOrderIdent);
  EXPECT_FALSE(serve(0)) << "already cached";
  EXPECT_EQ(Received(api::VB_PaDownloadReconOrderIdent), downloads);
  EXPECT_EQ(Rows(80), 7);

  // A list that cannot be loaded: EIO when not forced.
  auto gone = std::make_shared<inodeInfo>();
  gone->ID = 81;
  gone->Filespace = vol_;
  gone->ObjIDOld = 424242;
  EXPECT_EQ(fuse::ErrnoOf(fs_->dedup.CacheServerReconOrder(*s_, *gone, 0, false)), EIO);
  gone->ObjID = 424242;
  EXPECT_TRUE(fs_->dedup.CacheServerReconOrder(*s_, *gone, 0, true).Is<api::AbortError>());
}

// Not forced, a megablock that the current object's list holds on the
// server (an upload since the previous version's list was noted) is the one
// downloaded; one held locally there leaves the previous version's answer.
TEST_F(DownloadTest, NotForcedTakesTheCurrentObjectsUploadedMegablock) {
  auto info = FileWithOrder(90, Order(3));
  ASSERT_FALSE(fs_->dedup.CacheServerReconOrder(*s_, *info, 0, true));  // loads the current list
  ASSERT_NE(info->MbList, nullptr);
  Sql("DELETE FROM reconorder");
  info->MbListOld = std::make_shared<api::MbList>();  // noted before the upload
  EXPECT_FALSE(fs_->dedup.CacheServerReconOrder(*s_, *info, 0, false));
  EXPECT_EQ(Rows(90), 3);

  Sql("DELETE FROM reconorder");
  info->MbList->Set(0, 0);
  EXPECT_TRUE(fs_->dedup.CacheServerReconOrder(*s_, *info, 0, false).Is<MissingMegablockError>());
  EXPECT_EQ(Rows(90), 0);
}

TEST_F(DownloadTest, ChunkDownloadsAndTheirErrors) {
  const std::string a(3000, 'a'), b(5000, 'b');
  const std::string shaA = Chunk(a), shaB = Chunk(b), shaMissing = Sha1Of("missing");
  DownloadService& d = *fs_->dedup.Downloads;

  api::Bytes buf;
  ASSERT_FALSE(d.DownloadChunks(*s_, 0, {{DigestOf(shaA), 3000}, {DigestOf(shaB), 5000}}, &buf));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), a + b);

  const size_t requests = Received(api::VB_PaChunkRequest);
  EXPECT_FALSE(d.DownloadChunks(*s_, 0, {}, &buf)) << "nothing asked, nothing sent";
  EXPECT_EQ(Received(api::VB_PaChunkRequest), requests);
  EXPECT_EQ(d.DownloadChunks(*s_, 0, {{DigestOf(shaA), 3000}}, nullptr).Message(), "Invalid rtrvBufWriter");

  // The second chunk is unknown: its index, digest, size and code.
  buf.clear();
  Error e = d.DownloadChunks(*s_, 0, {{DigestOf(shaA), 3000}, {DigestOf(shaMissing), 77}, {DigestOf(shaB), 5000}},
                             &buf);
  ASSERT_TRUE(e.Is<api::ChunkRequestError>()) << e.Message();
  EXPECT_EQ(e.Message(), fmt::format("Failure downloading chunks: {}, first failing chunk at index 1 with digest {}, "
                                     "size 77, rc 1",
                                     e.As<api::ChunkRequestError>()->Message(), UpperHex(shaMissing)));

  // Every result 0 but the end of the request refused: index 0.
  ss::Fault f;
  f.verb = api::VB_PaChunkRequest;
  f.result = 7;
  f.count = 1;
  Arm(f);
  e = d.DownloadChunks(*s_, 0, {{DigestOf(shaA), 3000}, {DigestOf(shaB), 5000}}, &buf);
  EXPECT_NE(e.Message().find(fmt::format("first failing chunk at index 0 with digest {}, size 3000, rc 0",
                                         UpperHex(shaA))),
            std::string::npos)
      << e.Message();

  // More bytes than asked for: refused, and none kept past the asked sizes.
  Result<api::SessionPtr> fresh = pool_->Session(bg_);
  ASSERT_TRUE(fresh.ok());
  ss::Fault extra;
  extra.verb = api::VB_PaChunkRequest;
  extra.extraBytes = 4096;
  extra.count = 1;
  Arm(extra);
  buf.assign(10, 0);
  e = d.DownloadChunks(**fresh, 0, {{DigestOf(shaA), 3000}}, &buf);
  EXPECT_TRUE(e) << "extra data accepted";
  EXPECT_LE(buf.size(), 10u + 3000u);
  pool_->RecycleWithErr(bg_, std::move(*fresh), e);
}

TEST_F(DownloadTest, RefreshAgainstTheServer) {
  const std::string shaA = Chunk(std::string(100, 'x')), shaB = Chunk(std::string(200, 'y'));
  EXPECT_FALSE(fs_->dedup.refreshChunks(bg_, 1, {}));
  EXPECT_EQ(Received(api::VB_PaChunkRefresh), 0u) << "an empty batch asks nothing";

  std::vector<db::CacheChunkRefreshEntry> batch(2);
  batch[0].Size = 100;
  std::copy_n(shaA.begin(), 20, batch[0].Digest.begin());
  batch[1].Size = 200;
  std::copy_n(shaB.begin(), 20, batch[1].Digest.begin());
  ASSERT_FALSE(fs_->dedup.refreshChunks(bg_, 1, batch));
  std::vector<ss::VerbLogEntry> refreshes;
  for (const auto& v : server_->verbLog().Since(0))
    if (v.verb == api::VB_PaChunkRefresh) refreshes.push_back(v);
  ASSERT_EQ(refreshes.size(), 1u) << "one request for the batch";
  auto fields = nlohmann::json::parse(refreshes[0].fieldsJson);
  EXPECT_EQ(fields["ChunkCount"], 2);
  EXPECT_EQ(fields["PoolID"], 1);
  EXPECT_EQ(fields["ChunkType"], 0);
  server_->state().Read([&](const ss::State& s) {
    EXPECT_NE(s.chunks.Find(shaA, 100)->refreshed, 0);
    EXPECT_NE(s.chunks.Find(shaB, 200)->refreshed, 0);
  });

  batch[1].Size = 201;  // not a chunk of the server
  EXPECT_TRUE(fs_->dedup.refreshChunks(bg_, 1, batch).Is<api::ChunkRefreshError>());
}

TEST_F(DownloadTest, AHandleAsksForAMegablocksOrderOnce) {
  auto info = FileWithOrder(90, Order(4));
  Handle h;
  h.HandleID = 9090;
  h.Inode = info;
  fs_->storePath.requestReconOrderOnWrite(h, 100);
  fs_->storePath.requestReconOrderOnWrite(h, 5000);  // the same megablock: no second request
  std::shared_ptr<ReconOrderDownloadRequest> req;
  {
    std::lock_guard l(h.roDownloadMutex);
    ASSERT_EQ(h.RoDownloadMap.size(), 1u);
    req = h.RoDownloadMap.at(0);
  }
  auto again = fs_->storePath.reconOrderRequestFor(h, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, req);
  while (req->done.Pop()) {
  }
  EXPECT_FALSE(req->Err) << req->Err.Message();
  EXPECT_EQ(Rows(90), 4);
  EXPECT_EQ(Received(api::VB_PaDownloadReconOrderIdent), 1u);

  info->SkipAsyncRoDownload = true;
  Handle skipping;
  skipping.Inode = info;
  fs_->storePath.requestReconOrderOnWrite(skipping, 0);
  EXPECT_TRUE(skipping.RoDownloadMap.empty());
}

}  // namespace
}  // namespace jorv::mountagent::jorv
