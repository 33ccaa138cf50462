// The chunk-cache and server write paths, recon-order rows and fingerprint
// jobs over handle pages: containers on a tmpfs, MariaDB (real lock-wait
// time-outs from a second connection), kuvo-standin over TLS.
#include <lz4.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/stream.h"
#include "mount-agent/jorv/containers/container_pool_test_fixture.h"
#include "mount-agent/jorv/dedup/dedup_test_util.h"
#include "mount-agent/jorv/dedup/fingerprint_range.h"
#include "mount-agent/jorv/dedup/fingerprinter.h"
#include "mount-agent/jorv/journal/cache_chunk_writes.h"
#include "mount-agent/jorv/journal/fingerprint_job.h"
#include "mount-agent/rabin/rabin_testing.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace testing;
namespace rt = rabin::testing;
using Row = std::vector<std::string>;

std::string Hex(std::span<const uint8_t> b) { return fmt::format("{:02X}", fmt::join(b, "")); }

// The chunk lengths of one megablock fed as the page stack feeds it: the
// chunker sees one call per 4096-byte data page, and after each cut the
// rest of that page as a new call. A marker cuts once the chunk holds more
// than minSize bytes, and at exactly minSize + 1 bytes when that position
// lies within the first 64 bytes of its call; a chunk ends at maxSize.
std::vector<size_t> PagedCuts(std::span<const uint8_t> d, uint32_t minSize, uint32_t maxSize, uint64_t mask) {
  std::vector<size_t> out;
  for (size_t c = 0; c < d.size();) {
    const size_t rest = d.size() - c;
    size_t len = rest;
    if (rest > minSize) {
      uint64_t fp = 0;
      for (size_t k = minSize - rabin::rabinWindowSize; k < minSize; ++k)
        fp = ((fp * rabin::rabinLargePrime) + d[c + k]) & rabin::rabinModulusMask;
      for (size_t i = minSize; i < rest; ++i) {
        fp = fp * rabin::rabinLargePrime + d[c + i] - rabin::outgoingByteMap[d[c + i - rabin::rabinWindowSize]];
        const size_t pos = c + i;
        const size_t callStart = std::max(c, pos / 4096 * 4096);
        const bool marker = (fp & mask) == 0 && (i > minSize || pos - callStart < rabin::rabinWindowSize);
        if (marker || i == maxSize - 1) {
          len = i + 1;
          break;
        }
      }
    }
    out.push_back(len);
    c += len;
  }
  return out;
}

class CacheWriteTest : public CntrPoolTest {
 protected:
  virtual int64_t BasePages() const { return 32; }
  virtual std::string TmpfsSize() const { return "512m"; }

  void SetUp() override {
    CntrPoolTest::SetUp();
    if (HasFatalFailure()) return;
    MountTmpfs(TmpfsSize());
    ContainerPoolTuning t = FastTuning();
    t.monitorPeriod = std::chrono::hours(1);
    StartPool(100, t);
    // The journal's connections wait at most 1 s for a row lock.
    auto h = ShortLockWaitStore();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    auto journal = NewJournal(&fs_, std::move(*h));
    ASSERT_TRUE(journal.ok()) << journal.error().Message();
    fs_.Journal = std::move(*journal);
    ASSERT_FALSE(fs_.dedup.startChunkWriters());
    auto pp = newPagePool(&fs_.pages, BasePages() * (kBasePage / 4096), 134217728 / 4096, 4096, kBasePage, 4096, false);
    ASSERT_TRUE(pp.ok()) << pp.error().Message();
    fs_.pages.pagePool = std::move(*pp);
    fs_.dedup.startChunkHashers();
    StartStandin();
    if (HasFatalFailure()) return;
    auto txns = StartChunkCacheTxnService(&fs_);
    ASSERT_TRUE(txns.ok());
    fs_.storePath.ChunkCacheTxns = std::move(*txns);
    ASSERT_FALSE(fs_.storePath.startFingerprintJobs());
    fs_.storePath.chunkCacheDeadlockPause = 20ms;
  }
  void TearDown() override {
    fs_.storePath.stopStorePathServices();
    fs_.Journal.reset();
    CntrPoolTest::TearDown();
  }

  // Hashed extents of consecutive offsets over data the test keeps.
  ExtentCollection Extents(const std::vector<std::string>& chunks, uint64_t offset = 0) {
    ExtentCollection out;
    for (const auto& c : chunks) {
      data_.push_back(std::make_unique<std::string>(c));
      const std::string& d = *data_.back();
      auto e = std::make_shared<Extent>();
      e->dataList = {{reinterpret_cast<const std::byte*>(d.data()), d.size()}};
      e->ChunkSize = static_cast<int>(d.size());
      e->MediaSize = e->ChunkSize + 128;
      e->Flags = chunkFlagDefault | chunkFlagLZ4;
      SHA1(reinterpret_cast<const unsigned char*>(d.data()), d.size(), e->Hash.data());
      e->DigestType = cryptoSHA1DigestType;
      e->Offset = offset;
      offset += d.size();
      e->hashRespChan.TryPush(1);
      out.push_back(e);
    }
    return out;
  }

  // Runs add in a journal transaction of its own with the recon-order
  // statements and a batch, flushes the batch, runs after (when given) and
  // commits; rolls back at the first error.
  Error InReconTxn(
      const std::function<Error(journalTxnToken&, const db::StmtToken&, db::ReconOrderInsertBatch&)>& add,
      const std::function<Error(journalTxnToken&)>& after = nullptr) {
    auto [txn, terr] = fs_.Journal->StartTxn(Context::Background(), {db::IsolationLevel::ReadCommitted, false});
    if (terr) return terr;
    auto st = fs_.Journal->PrepareReconOrderInsert(txn->dbTxnToken);
    if (!st.ok()) return st.error();
    auto b = fs_.Journal->AllocReconOrderInsertBatch();
    Error err = add(*txn, st->Batch, *b);
    if (!err) err = fs_.Journal->InsertReconOrderFlush(st->Flush, *b);
    if (!err && after) err = after(*txn);
    fs_.Journal->ReleaseReconOrderInsertBatch(std::move(b));
    if (err) {
      (void)fs_.Journal->AbortTxn(*txn);
      return err;
    }
    return fs_.Journal->CommitTxn(*txn);
  }

  // processCacheChunkWrites and the extents' pending recon-order rows for
  // inode `inode`, committed together.
  Error Store(ExtentCollection& exts, bool skip = false, uint64_t inode = 55) {
    auto s = sessPool_->Session(Context::Background());
    if (!s.ok()) return s.error();
    Error err = InReconTxn([&](journalTxnToken& txn, const db::StmtToken& stmt, db::ReconOrderInsertBatch& b) {
      if (Error e = fs_.storePath.processCacheChunkWrites(exts, s->get(), txn, skip)) return e;
      return fs_.storePath.processReconOrderInsertions(stmt, b, 3, inode, 0, exts, true);
    });
    sessPool_->RecycleWithErr(Context::Background(), *s, err);
    return err;
  }

  std::vector<Row> Rows(const std::string& sql) {
    std::vector<Row> out;
    EXPECT_EQ(mysql_query(admin_, sql.c_str()), 0) << mysql_error(admin_);
    MYSQL_RES* r = mysql_store_result(admin_);
    if (!r) return out;
    const unsigned n = mysql_num_fields(r);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      Row v;
      for (unsigned i = 0; i < n; ++i) v.push_back(row[i] ? row[i] : "NULL");
      out.push_back(std::move(v));
    }
    mysql_free_result(r);
    return out;
  }

  size_t InflightEntries() {
    size_t n = 0;
    for (auto& shard : fs_.dedup.inflightTracker) {
      std::shared_lock l(shard.inflightMutex);
      n += shard.chunks.size();
    }
    return n;
  }
  int DedupQueries() {
    int n = 0;
    for (const auto& v : Control(http::verb::get, "/verbs?since=0").body["verbs"])
      if (v["verb"] == "VB_PaDedupChunksQry") ++n;
    return n;
  }

  // Another connection that inserts, uncommitted, a chunk-cache row of the
  // given chunk id: an insert of the same id waits for it.
  void HoldChunkID(int64_t id) {
    auto m = db::testing::Connect(server_, dbName_);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    locker_ = *m;
    ASSERT_EQ(mysql_query(locker_, "begin"), 0);
    ASSERT_EQ(mysql_query(locker_, fmt::format("insert into chunkcache values ({}, 0, 1, NULL, 4, 1, 1, 0, 1, 0, "
                                               "now())",
                                               id)
                                       .c_str()),
              0)
        << mysql_error(locker_);
  }

  std::vector<std::unique_ptr<std::string>> data_;
};

TEST_F(CacheWriteTest, NewChunksAreWrittenAndEnteredTwinsShareThem) {
  pool().chunkIDHwm = 100;
  std::vector<std::string> chunks;
  for (int i = 0; i < 7; ++i) chunks.push_back(i % 2 ? Compressible(20000 + i, i) : RandomData(9000 + i * 100, i));
  chunks.push_back(chunks[2]);  // a twin inside the collection
  auto exts = Extents(chunks);
  const auto before = std::chrono::system_clock::now() - 1s;
  ASSERT_FALSE(Store(exts));
  for (size_t i = 0; i < exts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(exts[i]->Offset, i == 0 ? 0 : exts[i - 1]->Offset + exts[i - 1]->ChunkSize);
    EXPECT_TRUE(exts[i]->Done && exts[i]->ChunkInCache);
  }
  // The twin took its owner's chunk without an image of its own.
  EXPECT_EQ(exts[7]->ChunkID, exts[2]->ChunkID);
  EXPECT_EQ(exts[7]->CntrID, 0);
  EXPECT_FALSE(exts[7]->HasData);
  EXPECT_FALSE(exts[7]->inflightChunk);
  EXPECT_EQ(InflightEntries(), 0u);

  auto rows = Rows("select chunkid, chunktype, poolid, hex(digestvalue), digesttype, size, cntrid, `offset`, length, "
                   "flags, unix_timestamp(insdate) from chunkcache order by chunkid");
  ASSERT_EQ(rows.size(), 7u);
  std::set<std::string> dates;
  for (size_t i = 0; i < 7; ++i) {
    const Extent& e = *exts[i];
    SCOPED_TRACE(i);
    const Row want{std::to_string(e.ChunkID), "0", "7", Hex(e.Hash), "4", std::to_string(e.ChunkSize),
                   std::to_string(e.CntrID), std::to_string(e.CntrOffset), std::to_string(e.MediaSize),
                   std::to_string(e.Flags)};
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r[0] == want[0]; });
    ASSERT_NE(it, rows.end());
    EXPECT_EQ(Row(it->begin(), it->begin() + 10), want);
    dates.insert((*it)[10]);
  }
  EXPECT_EQ(dates.size(), 1u);  // one insert date for the call
  EXPECT_GE(std::stoll(*dates.begin()), std::chrono::system_clock::to_time_t(before));
  // Written largest first: the largest chunk has the first id.
  auto largest = std::max_element(exts.begin(), exts.begin() + 7,
                                  [](const auto& a, const auto& b) { return a->ChunkSize < b->ChunkSize; });
  EXPECT_EQ((*largest)->ChunkID, 101);

  auto ro = Rows("select fsid, inodeid, mbseq, pending, chunkid, `offset`, size, hex(digestvalue), chunktype "
                 "from reconorder order by `offset`");
  ASSERT_EQ(ro.size(), 8u);
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(ro[i], (Row{"3", "55", "0", "1", "0", std::to_string(exts[i]->Offset),
                          std::to_string(exts[i]->ChunkSize), Hex(exts[i]->Hash), "0"}));

  // The same chunks again: all found in the chunk cache, nothing written.
  const int64_t inUse = pool().GetCntrPoolStats().UploadInuseSize;
  auto again = Extents(chunks);
  ASSERT_FALSE(Store(again, false, 56));
  for (const auto& e : again) EXPECT_TRUE(e->Done && e->ChunkInCache && !e->HasData);
  EXPECT_EQ(pool().GetCntrPoolStats().UploadInuseSize, inUse);
  EXPECT_EQ(Count("chunkcache"), 7);

  // Without lookups: no server query, every chunk but the twin written anew.
  const int queries = DedupQueries();
  auto skipped = Extents(chunks);
  ASSERT_FALSE(Store(skipped, true, 57));
  EXPECT_EQ(DedupQueries(), queries);
  EXPECT_EQ(Count("chunkcache"), 14);
  EXPECT_GT(pool().GetCntrPoolStats().UploadInuseSize, inUse);
  EXPECT_EQ(InflightEntries(), 0u);
}

TEST_F(CacheWriteTest, ConcurrentStoresOfTheSameDataWriteEachChunkOnce) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 40; ++i) chunks.push_back(i % 3 ? RandomData(30000 + i * 77, 300 + i) : Compressible(50000 + i, i));
  constexpr int kJobs = 4;
  std::vector<ExtentCollection> colls;
  for (int j = 0; j < kJobs; ++j) colls.push_back(Extents(chunks));
  std::vector<Error> errs(kJobs);
  {
    std::vector<std::jthread> jobs;
    for (int j = 0; j < kJobs; ++j)
      jobs.emplace_back([&, j] { errs[j] = Store(colls[j], false, 60 + static_cast<uint64_t>(j)); });
  }
  for (int j = 0; j < kJobs; ++j) {
    ASSERT_FALSE(errs[j]) << errs[j].Message();
    for (const auto& e : colls[j]) EXPECT_TRUE(e->Done && (e->ChunkInCache || e->ChunkOnServer));
  }
  EXPECT_EQ(Count("chunkcache"), 40);
  EXPECT_EQ(Count("reconorder"), 40 * kJobs);
  EXPECT_EQ(InflightEntries(), 0u);
}

TEST_F(CacheWriteTest, LockWaitTimeoutsFromAnotherConnectionAreRetried) {
  pool().chunkIDHwm = 500;
  // Seven rows: the first five go as one statement, which meets the lock.
  std::vector<std::string> chunks;
  for (int i = 0; i < 7; ++i) chunks.push_back(RandomData(5000 + i, 700 + i));
  auto exts = Extents(chunks);
  HoldChunkID(505);  // the id the call gives its smallest chunk, the fifth row
  std::atomic<bool> done{false};
  Error err;
  std::jthread job([&] {
    err = Store(exts);
    done = true;
  });
  // The lock outlasts one lock wait (1 s) by far: the first try cannot end
  // well.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(done.load());
  ASSERT_EQ(mysql_query(locker_, "rollback"), 0);
  job.join();
  ASSERT_FALSE(err) << err.Message();
  auto ids = Rows("select chunkid from chunkcache order by chunkid");
  ASSERT_EQ(ids.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(ids[i][0], std::to_string(501 + i));
  EXPECT_EQ(Count("reconorder"), 7);
  EXPECT_EQ(InflightEntries(), 0u);
  for (const auto& e : exts) EXPECT_FALSE(e->failed);
}

TEST_F(CacheWriteTest, LockWaitsThatOutlastTheTriesOrMeetTheFlushFailTheCall) {
  struct Case {
    const char* what;
    int chunks;
    int64_t held;  // chunk id the other connection holds
  };
  // Ten tries of the five-row statement; the two rows of the flush, which
  // is not tried again.
  const Case cases[] = {{"five-row statement", 5, 503}, {"flush", 7, 507}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    pool().chunkIDHwm = 500;
    std::vector<std::string> chunks;
    for (int i = 0; i < k.chunks; ++i) chunks.push_back(RandomData(5000 + static_cast<size_t>(i), 800 + k.held + i));
    auto exts = Extents(chunks);
    HoldChunkID(k.held);
    Error err = Store(exts);
    ASSERT_TRUE(err);
    EXPECT_TRUE(db::ErrIsDeadlockOrTimeout(err)) << err.Message();
    ASSERT_EQ(mysql_query(locker_, "rollback"), 0);
    mysql_close(locker_);
    locker_ = nullptr;
    // Every extent reported failed, no row kept.
    for (const auto& e : exts) EXPECT_TRUE(e->failed);
    EXPECT_EQ(InflightEntries(), 0u);
    EXPECT_EQ(Count("chunkcache"), 0);
    EXPECT_EQ(Count("reconorder"), 0);
  }
}

TEST_F(CacheWriteTest, ServerWritePathLeavesTheReportToItsCaller) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 5; ++i) chunks.push_back(RandomData(7000 + i, 900 + i));
  chunks.push_back(chunks[1]);
  auto exts = Extents(chunks);
  auto s = sessPool_->Session(Context::Background());
  ASSERT_TRUE(s.ok());
  auto [written, err] = fs_.storePath.writeObjToContainerPool(Context::Background(), **s, exts);
  sessPool_->Recycle(Context::Background(), *s);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(written.size(), 5u);
  std::set<const Extent*> w;
  for (const auto& e : written) w.insert(e.get());
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(w.count(exts[i].get()));
  // The twin shares its owner's chunk and keeps its link; the owners stay
  // registered until the caller reports them.
  EXPECT_TRUE(exts[5]->Done);
  EXPECT_EQ(exts[5]->inflightChunk, exts[1]);
  EXPECT_EQ(exts[5]->ChunkID, exts[1]->ChunkID);
  EXPECT_EQ(InflightEntries(), 5u);
  EXPECT_EQ(Count("chunkcache"), 0);
  for (const auto& e : written) {
    e->ChunkOnServer = true;
    fs_.dedup.SignalChunkCompletion(Context::Background(), false, *e);
  }
  EXPECT_EQ(InflightEntries(), 0u);
}

TEST_F(CacheWriteTest, PendingRowsFoldIntoTheCommittedOrder) {
  auto rows = [&](std::vector<std::pair<uint64_t, int>> offSize) {
    ExtentCollection out;
    for (auto [o, n] : offSize) {
      auto e = std::make_shared<Extent>();
      e->Offset = o, e->ChunkSize = n, e->Hash[0] = static_cast<uint8_t>(o);
      out.push_back(e);
    }
    return out;
  };
  ASSERT_FALSE(InReconTxn(
      [&](journalTxnToken&, const db::StmtToken& stmt, db::ReconOrderInsertBatch& b) {
        Error e = fs_.storePath.processReconOrderInsertions(
            stmt, b, 3, 9, 1, rows({{0, 50}, {50, 199}, {249, 1}, {250, 50}, {300, 10}, {310, 5}}), false);
        if (!e) e = fs_.storePath.processReconOrderInsertions(stmt, b, 3, 9, 1, rows({{0, 100}, {100, 150}}), true);
        return e;
      },
      [&](journalTxnToken& txn) { return fs_.storePath.reconcileReconOrderFromPending(txn, 0, 3, 9, 1, 300); }));
  auto left = Rows("select `offset`, size, pending from reconorder where inodeid=9 order by `offset`");
  EXPECT_EQ(left, (std::vector<Row>{{"0", "100", "0"}, {"100", "150", "0"}, {"250", "50", "0"}}));
}

// ---- fingerprint jobs over handle pages

class FingerprintJobTest : public CacheWriteTest {
 protected:
  struct File {
    std::unique_ptr<Handle> h;
    std::vector<uint8_t> data;
  };
  // A write handle of inode `inode` holding data in its base pages.
  File MakeFile(uint64_t inode, std::vector<uint8_t> data) {
    File f{std::make_unique<Handle>(), std::move(data)};
    Handle& h = *f.h;
    h.HandleID = 1000 + inode;
    h.fs = &fs_;
    h.Inode = std::make_shared<inodeInfo>();
    h.Inode->ID = inode;
    h.Inode->PageSize = kBasePage;
    h.Inode->Filespace.ID = 3;
    const size_t pages = (f.data.size() + kBasePage - 1) / kBasePage;
    for (size_t p = 0; p < pages; ++p) {
      ioPage* page = fs_.pages.pagePool->GetPage(&h, inode, static_cast<int64_t>(p), true);
      const size_t n = std::min<size_t>(kBasePage, f.data.size() - p * kBasePage);
      page->WriteAt(0, std::as_bytes(std::span<const uint8_t>(f.data).subspan(p * kBasePage, n)));
      page->MaxOffsetWritten = static_cast<int64_t>(n);
      page->Dirty = true;
      h.pageMap[static_cast<int64_t>(p)] = page;
      h.PageCount++;
    }
    h.MaxPage = static_cast<uint32_t>(pages - 1);
    h.ObjSize = f.data.size();
    return f;
  }
  ~FingerprintJobTest() override = default;

  void Lock(Handle& h, const std::function<void()>& fn) {
    LockRequest req(*fs_.LockMgr, LockCategoryFpRange, std::to_string(h.HandleID), "test");
    ASSERT_TRUE(req.Lock());
    fn();
    req.Unlock();
  }
  // The range bookkeeping of a writer: the range of megablock mb grows by
  // `step` bytes between jobs and closes at the megablock's (or data's) end.
  Error Fingerprint(Handle& h, int32_t mb, uint64_t end, uint64_t step) {
    auto r = std::make_shared<fingerprintRange>();
    r->Offset = static_cast<uint64_t>(mb) * kMbSize;
    r->Fp = fs_.dedup.NewFingerprinter(kMbSize, &h, mb, 0, static_cast<int>(r->Offset / kBasePage));
    for (uint64_t len = 0; len < end - r->Offset;) {
      len = std::min(len + step, end - r->Offset);
      Lock(h, [&] {
        r->Length = len;
        r->Closing = r->Offset + len == end;
        r->Fp->FpInProgress = true;
      });
      fs_.storePath.asyncFingerprintRange(r, "test");
      r->Fp->WaitFingerprintComplete(*fs_.LockMgr, "test");
      if (rangeError(*r)) return rangeError(*r);
    }
    EXPECT_TRUE(r->Closed);
    return {};
  }
  // One job of r over its first len bytes, closing it out when closing, as
  // the range bookkeeping queues it; the error a waiter reads.
  Error RunJob(Handle& h, std::shared_ptr<fingerprintRange>& r, uint64_t len, bool closing) {
    Lock(h, [&] {
      r->Length = len;
      r->Closing = closing;
      r->Fp->FpInProgress = true;
    });
    fs_.storePath.asyncFingerprintRange(r, "test");
    r->Fp->WaitFingerprintComplete(*fs_.LockMgr, "test");
    Error e;
    Lock(h, [&] { e = rangeError(*r); });
    return e;
  }
  // The range's recon-order rows are the cuts of one pass over all of the
  // file's data.
  void ExpectOnePass(const File& f, const fingerprintRange& r, uint64_t inode) {
    const auto cuts = PagedCuts(f.data, static_cast<uint32_t>(r.Fp->minChunkSize),
                                static_cast<uint32_t>(r.Fp->maxChunkSize), rabin::rabinMaskT1);
    auto ro = Rows(fmt::format("select `offset`, size from reconorder where inodeid={} order by `offset`", inode));
    ASSERT_EQ(ro.size(), cuts.size());
    size_t off = 0;
    for (size_t i = 0; i < cuts.size(); off += cuts[i], ++i)
      EXPECT_EQ(ro[i], (Row{std::to_string(off), std::to_string(cuts[i])})) << i;
  }
};

class FingerprintUsrTest : public FingerprintJobTest {
 protected:
  int64_t BasePages() const override { return 310; }
  std::string TmpfsSize() const override { return "900m"; }
};

TEST_F(FingerprintUsrTest, JobsOverHandlePagesOfUsrMatchAnIndependentChunker) {
  constexpr size_t kSize = 300 * kMiB;
  auto data = rt::FilesUnder("/usr", kSize);
  ASSERT_EQ(data.size(), kSize) << "/usr holds less than 300 MiB";
  {
    std::unique_lock l(fs_.targetPool.targetPoolStateMutex);
    fs_.targetPool.targetPoolCompression = 1;
  }
  File f = MakeFile(77, std::move(data));
  const int64_t inUseBefore = fs_.pages.pagePool->GetPagePoolStats().InusePageCount;
  // The three megablocks at once, each fed in pieces of 24 MiB.
  std::vector<Error> errs(3);
  {
    std::vector<std::jthread> t;
    for (int32_t mb = 0; mb < 3; ++mb)
      t.emplace_back([&, mb] { errs[mb] = Fingerprint(*f.h, mb, std::min<uint64_t>((mb + 1) * kMbSize, kSize), 24 * kMiB); });
  }
  for (const auto& e : errs) ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(InflightEntries(), 0u);
  // Every page released once its chunks were stored.
  EXPECT_EQ(f.h->PageCount.load(), 0);
  EXPECT_EQ(fs_.pages.pagePool->GetPagePoolStats().InusePageCount, inUseBefore - 300 * (kBasePage / 4096));

  // The recon order: the plain chunker's cuts and EVP's SHA-1.
  auto fp = fs_.dedup.NewFingerprinter(kMbSize, nullptr, 0, 0, 0);
  std::map<std::pair<std::string, int64_t>, int> distinct;
  size_t rows = 0;
  for (int32_t mb = 0; mb < 3; ++mb) {
    const size_t from = static_cast<size_t>(mb) * kMbSize;
    const auto bytes = std::span(f.data).subspan(from, std::min<size_t>(kMbSize, kSize - from));
    const auto cuts = PagedCuts(bytes, static_cast<uint32_t>(fp->minChunkSize),
                                static_cast<uint32_t>(fp->maxChunkSize), rabin::rabinMaskT1);
    auto ro = Rows(fmt::format("select `offset`, size, hex(digestvalue), pending, chunkid from reconorder where "
                               "fsid=3 and inodeid=77 and mbseq={} order by `offset`",
                               mb));
    ASSERT_EQ(ro.size(), cuts.size()) << "megablock " << mb;
    size_t off = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
      const std::string digest = Hex(EvpSHA1(bytes.subspan(off, cuts[i])));
      ASSERT_EQ(ro[i], (Row{std::to_string(off), std::to_string(cuts[i]), digest, "1", "0"}))
          << "megablock " << mb << " chunk " << i;
      distinct[{digest, static_cast<int64_t>(cuts[i])}]++;
      off += cuts[i];
    }
    rows += cuts.size();
  }
  ASSERT_GT(rows, 100u);

  // One chunk-cache row a distinct chunk; each image decodes to its chunk.
  auto cc = Rows("select hex(digestvalue), size, cntrid, `offset`, length, flags from chunkcache");
  ASSERT_EQ(cc.size(), distinct.size());
  std::map<std::string, std::vector<uint8_t>> files;
  size_t compressed = 0;
  for (const auto& r : cc) {
    SCOPED_TRACE(r[0]);
    ASSERT_TRUE(distinct.count({r[0], std::stoll(r[1])}));
    auto& file = files[r[2]];
    if (file.empty()) {
      std::ifstream in(dir_ + "/" + r[2] + ".dcf", std::ios::binary);
      file.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t at = std::stoull(r[3]), len = std::stoull(r[4]), size = std::stoull(r[1]);
    ASSERT_LE(at + len, file.size());
    auto h = DecodeChunkHeader(std::span(file).subspan(at, 128));
    ASSERT_TRUE(h.ok());
    std::vector<uint8_t> chunk(size);
    if (std::stoi(r[5]) & chunkFlagLZ4) {
      ++compressed;
      ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(file.data() + at + 128),
                                    reinterpret_cast<char*>(chunk.data()), static_cast<int>(len - 128),
                                    static_cast<int>(size)),
                static_cast<int>(size));
    } else {
      ASSERT_EQ(len, size + 128);
      std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at + 128), size, chunk.begin());
    }
    ASSERT_EQ(Hex(EvpSHA1(chunk)), r[0]);
  }
  EXPECT_GT(compressed, 0u);

  // A second file of the first megablock's data writes no image.
  const int64_t cntrBytes = pool().GetCntrPoolStats().UploadInuseSize;
  File g = MakeFile(78, std::vector<uint8_t>(f.data.begin(), f.data.begin() + kMbSize));
  ASSERT_FALSE(Fingerprint(*g.h, 0, kMbSize, 40 * kMiB));
  EXPECT_EQ(pool().GetCntrPoolStats().UploadInuseSize, cntrBytes);
  EXPECT_EQ(static_cast<size_t>(Count("chunkcache")), distinct.size());
}

TEST_F(FingerprintJobTest, TwoFilesOfTheSameDataStoreEachChunkOnce) {
  const auto data = rt::FilesUnder("/usr/share", 12 * kMiB);
  File a = MakeFile(80, data), b = MakeFile(81, data);
  Error ea, eb;
  {
    std::jthread ta([&] { ea = Fingerprint(*a.h, 0, data.size(), 4 * kMiB); });
    std::jthread tb([&] { eb = Fingerprint(*b.h, 0, data.size(), 4 * kMiB); });
  }
  ASSERT_FALSE(ea) << ea.Message();
  ASSERT_FALSE(eb) << eb.Message();
  EXPECT_EQ(InflightEntries(), 0u);
  const int64_t perFile = Count("reconorder", "inodeid=80");
  EXPECT_EQ(Count("reconorder", "inodeid=81"), perFile);
  EXPECT_EQ(Count("chunkcache"),
            std::stoll(Sql("select count(*) from (select distinct digestvalue, size from reconorder) d")));

  // Once the containers are uploaded (and their chunk-cache rows gone, as
  // their sweep leaves them), a third file finds every chunk on the server.
  // The two jobs may each have taken a free container of their own.
  const int64_t first = std::stoll(Sql("select min(cntrid) from chunkcache"));
  const int64_t last = std::stoll(Sql("select max(cntrid) from chunkcache"));
  const int cntrs = std::stoi(Sql("select count(distinct cntrid) from chunkcache"));
  ASSERT_LE(cntrs, 2);
  for (int i = 0; i < cntrs; ++i) {
    auto open = pool().AcquireContainer();
    ASSERT_TRUE(open.ok());
    ASSERT_FALSE((*open)->Release(true));
  }
  ASSERT_TRUE(WaitFor([&] { return State(first) == 2 && State(last) == 2; })) << LogText();
  Sql("delete from chunkcache");
  File c = MakeFile(82, data);
  ASSERT_FALSE(Fingerprint(*c.h, 0, data.size(), 12 * kMiB));
  EXPECT_EQ(Count("chunkcache"), 0);
  EXPECT_EQ(Count("reconorder", "inodeid=82"), perFile);
  EXPECT_EQ(InflightEntries(), 0u);
}

TEST_F(FingerprintJobTest, AnOpenRangeKeepsThePagesOfItsChunkInProgress) {
  File f = MakeFile(85, rt::FilesUnder("/usr/lib", 14 * kMiB));
  auto r = std::make_shared<fingerprintRange>();
  r->Fp = fs_.dedup.NewFingerprinter(kMbSize, f.h.get(), 0, 0, 0);
  Error e = RunJob(*f.h, r, 10 * kMiB, false);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_FALSE(r->Closed);
  const uint64_t inProgress = r->Fp->CurrentExtent->Offset;
  EXPECT_GT(r->Fp->CurrentExtent->ChunkSize, 0);
  EXPECT_EQ(inProgress + static_cast<uint64_t>(r->Fp->CurrentExtent->ChunkSize), 10 * kMiB);
  EXPECT_EQ(static_cast<uint64_t>(r->Fp->NextReleasedPageNum), inProgress / kBasePage);
  {
    std::shared_lock l(f.h->pageMapMutex);
    for (int64_t p = 0; p < 14; ++p)
      EXPECT_EQ(f.h->pageMap.at(p) == nullptr, static_cast<uint64_t>(p) < inProgress / kBasePage) << p;
  }
  EXPECT_EQ(Count("reconorder", "inodeid=85"),
            Count("reconorder", fmt::format("inodeid=85 and `offset` + size <= {}", inProgress)));

  // Four more MiB: the job goes on at the old end, and the order is that of
  // one pass over all 14 MiB.
  e = RunJob(*f.h, r, 14 * kMiB, true);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_TRUE(r->Closed);
  ExpectOnePass(f, *r, 85);
  EXPECT_EQ(f.h->PageCount.load(), 0);
}

// A job that cannot store (its dedup query dropped; a chunk-cache row
// held by another connection past the insert's tries) gives what it took
// over back and keeps its pages; the next job, once nothing is in the way,
// stores the range as one pass would have and clears the error.
TEST_F(FingerprintJobTest, AJobThatCannotStoreLeavesItsExtentsAndPagesToTheNext) {
  struct Case {
    const char* what;
    std::function<void()> arm;
  };
  const Case cases[] = {
      {"dedup query dropped", [&] { Fault({{"verb", "VB_PaDedupChunksQry"}, {"drop", true}, {"count", 1}}); }},
      {"chunk-cache row held", [&] { HoldChunkID(pool().chunkIDHwm.load() + 1); }},
  };
  uint64_t inode = 95;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    File f = MakeFile(inode, rt::RandomBytes(14 * kMiB, static_cast<uint64_t>(inode)));
    auto r = std::make_shared<fingerprintRange>();
    r->Fp = fs_.dedup.NewFingerprinter(kMbSize, f.h.get(), 0, 0, 0);
    c.arm();
    EXPECT_TRUE(RunJob(*f.h, r, 10 * kMiB, false));
    EXPECT_EQ(f.h->PageCount.load(), 14) << "no page goes before its bytes are stored";
    EXPECT_EQ(Count("reconorder", fmt::format("inodeid={}", inode)), 0);
    if (locker_) {
      ASSERT_EQ(mysql_query(locker_, "rollback"), 0);
      mysql_close(locker_);
      locker_ = nullptr;
    }

    Error e = RunJob(*f.h, r, 14 * kMiB, true);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_TRUE(r->Closed);
    ExpectOnePass(f, *r, inode);
    EXPECT_EQ(f.h->PageCount.load(), 0);
    EXPECT_EQ(InflightEntries(), 0u);
    ++inode;
  }
}

TEST_F(FingerprintJobTest, EveryWaiterWakesAtTheJobsEnd) {
  File f = MakeFile(90, rt::RandomBytes(3 * kMiB, 5));
  auto r = std::make_shared<fingerprintRange>();
  r->Fp = fs_.dedup.NewFingerprinter(kMbSize, f.h.get(), 0, 0, 0);
  Lock(*f.h, [&] {
    r->Length = 3 * kMiB;
    r->Fp->FpInProgress = true;
  });
  std::atomic<int> woken{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        r->Fp->WaitFingerprintComplete(*fs_.LockMgr, "waiter");
        ++woken;
      });
    ASSERT_TRUE(WaitFor([&] {
      bool set = false;
      Lock(*f.h, [&] { set = r->Fp->FpWaitComplete; });
      return set;
    }));
    std::this_thread::sleep_for(200ms);  // the other waiters reach their wait
    EXPECT_EQ(woken.load(), 0);
    fs_.storePath.asyncFingerprintRange(r, "test");
    EXPECT_TRUE(WaitFor([&] { return woken.load() == 3; }));
    if (woken.load() != 3) r->Fp->signalJobFinished();  // no hang at the join
  }
  EXPECT_FALSE(rangeError(*r));
  EXPECT_GT(Count("reconorder", "inodeid=90"), 0);

  // A range with an error runs no job: queueing it only wakes its waiter.
  const int64_t rows = Count("reconorder");
  Lock(*f.h, [&] {
    r->Err = errors::New("overlapping range");
    r->Length = 3 * kMiB;
    r->Closing = true;
    r->Fp->FpInProgress = true;
  });
  fs_.storePath.asyncFingerprintRange(r, "test");
  r->Fp->WaitFingerprintComplete(*fs_.LockMgr, "test");
  EXPECT_FALSE(r->Fp->FpInProgress);
  EXPECT_EQ(r->Err.Message(), "overlapping range");
  EXPECT_FALSE(r->Closed);
  EXPECT_EQ(Count("reconorder"), rows);
}

// A write-back that waits for its jobs runs the last one itself instead of
// handing it to a worker and waiting; one that does not wait leaves it to
// the pool. Either way the range is stored as one pass would store it.
TEST_F(FingerprintJobTest, AWaitingPassRunsItsLastJobOnTheCallersThread) {
  File f = MakeFile(97, rt::RandomBytes(3 * kMiB, 7));
  auto r = std::make_shared<fingerprintRange>();
  r->Length = 3 * kMiB;
  f.h->FpRanges.push_back(r);
  std::mutex mu;
  std::vector<std::thread::id> ran;
  fs_.storePath.fingerprintJobHook = [&] {
    std::lock_guard l(mu);
    ran.push_back(std::this_thread::get_id());
  };
  Error e = f.h->FingerprintAllRanges(false, 1, -1, "test");
  ASSERT_FALSE(e) << e.Message();
  ASSERT_TRUE(r->Fp);
  r->Fp->WaitFingerprintComplete(*fs_.LockMgr, "test");
  EXPECT_FALSE(r->Closed);
  e = f.h->FingerprintAllRanges(true, 0, -1, "test");
  fs_.storePath.fingerprintJobHook = nullptr;
  ASSERT_FALSE(e) << e.Message();
  std::lock_guard l(mu);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_NE(ran[0], std::this_thread::get_id());
  EXPECT_EQ(ran[1], std::this_thread::get_id());
  EXPECT_TRUE(r->Closed);
  ExpectOnePass(f, *r, 97);
  EXPECT_EQ(f.h->PageCount.load(), 0);
}

TEST_F(FingerprintJobTest, HandleDataEndingBeforeTheRangeFailsIt) {
  File f = MakeFile(91, rt::RandomBytes(2 * kMiB + 100, 6));
  auto r = std::make_shared<fingerprintRange>();
  r->Fp = fs_.dedup.NewFingerprinter(kMbSize, f.h.get(), 0, 0, 0);
  for (int round = 0; round < 2; ++round) {
    Lock(*f.h, [&] {
      r->Length = 3 * kMiB;
      r->Closing = true;
      r->Fp->FpInProgress = true;
    });
    fs_.storePath.asyncFingerprintRange(r, "test");
    r->Fp->WaitFingerprintComplete(*fs_.LockMgr, "test");
    // Every later wait reads the same error.
    EXPECT_TRUE(rangeError(*r).Is<api::EndOfStream>()) << rangeError(*r).Message();
  }
  EXPECT_FALSE(r->Closed);
  EXPECT_EQ(Count("reconorder"), 0);
  EXPECT_NE(LogText().find("Unexpected bytesToWrite"), std::string::npos);
}

TEST_F(CacheWriteTest, QueuedReconOrderCleanupsDeleteTheCachedOrders) {
  auto exts = Extents({"one", "two", "three"});
  ASSERT_FALSE(InReconTxn([&](journalTxnToken&, const db::StmtToken& stmt, db::ReconOrderInsertBatch& b) {
    for (uint64_t inode : {20, 21})
      for (int32_t mb : {0, 1})
        for (bool pending : {false, true})
          if (Error e = fs_.storePath.processReconOrderInsertions(stmt, b, 3, inode, mb, exts, pending)) return e;
    return Error();
  }));
  ASSERT_EQ(Count("reconorder"), 24);
  auto svc = StartReconCleanupService(&fs_);
  ASSERT_TRUE(svc.ok());
  fs_.storePath.ReconCleanup = std::move(*svc);
  fs_.storePath.ReconCleanup->Queue(20, {3, 0, true});
  fs_.storePath.ReconCleanup->Queue(21, {3, 1, false});
  ASSERT_TRUE(WaitFor([&] { return fs_.storePath.ReconCleanup->queued() == 0 && Count("reconorder") == 9; }))
      << Count("reconorder");
  EXPECT_EQ(Count("reconorder", "inodeid=20"), 0);
  EXPECT_EQ(Count("reconorder", "inodeid=21 and mbseq=1 and pending=0"), 0);
  EXPECT_EQ(Count("reconorder", "inodeid=21 and mbseq=1 and pending=1"), 3);
  EXPECT_EQ(Count("reconorder", "inodeid=21 and mbseq=0"), 6);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
