// Chunk images written through the chunk write pools into dedup containers
// on a tmpfs with MariaDB, decoded again with liblz4; the dedup lookups
// against the chunk cache and against kuvo-standin over TLS.
#include <lz4.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/proto_errors.h"
#include "mount-agent/jorv/containers/container_pool_test_fixture.h"
#include "mount-agent/jorv/dedup/chunk_writes.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace testing;

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, not an error, so the callers' size checks
  // are what report a missing container.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(ChunkImages, CompactionOfTheWorkedExample) {
  // Slots of a 10,000-byte chunk compressed to MediaSize 1,000 and a
  // 5,000-byte chunk stored unchanged; the buffer holds stale bytes.
  std::vector<uint8_t> buf(32768, 0xAA);
  ExtentCollection exts{std::make_shared<Extent>(), std::make_shared<Extent>()};
  // The first slot is 10,000 + 128 = 10,128 bytes, rounded up to 12,288, where the second one
  // starts. MediaSize 1,000 is less than ChunkSize + 128, and that difference alone marks the
  // first image as compressed here, since no flags are set.
  exts[0]->ChunkSize = 10000, exts[0]->MediaSize = 1000, exts[0]->CntrOffset = 0;
  exts[1]->ChunkSize = 5000, exts[1]->MediaSize = 5128, exts[1]->CntrOffset = 12288;
  for (size_t i = 0; i < 5128; ++i) buf[12288 + i] = static_cast<uint8_t>(i * 7);
  defragPostProcessBuffer(buf, exts, 4096);
  // The first image ends at 1,000, so the second moves to 4,096 and ends at 4,096 + 5,128 = 9,224.
  // Rounded up to the block, that gives the batch length of 12,288 expected below.
  EXPECT_EQ(exts[1]->CntrOffset, 4096u);
  for (size_t i = 0; i < 5128; ++i) ASSERT_EQ(buf[4096 + i], static_cast<uint8_t>(i * 7)) << i;
  EXPECT_EQ(resizePostProcessBuffer(buf, exts, 4096), 12288u);
  EXPECT_TRUE(std::all_of(buf.begin() + 9224, buf.begin() + 12288, [](uint8_t b) { return b == 0; }));
  // Padding between images is cleared as well.
  EXPECT_TRUE(std::all_of(buf.begin() + 1000, buf.begin() + 4096, [](uint8_t b) { return b == 0; }));

  // All stored unchanged: nothing moves.
  exts[0]->MediaSize = 10128;
  // The first pass left 4,096 here, so the slot offset is put back. With MediaSize 10,128 =
  // ChunkSize + 128 the first image fills its slot's data range and leaves no whole block to win
  // back.
  exts[1]->CntrOffset = 12288;
  defragPostProcessBuffer(buf, exts, 4096);
  EXPECT_EQ(exts[1]->CntrOffset, 12288u);
}

TEST(ChunkImages, SlotWriterBounds) {
  std::vector<uint8_t> slot(10);
  compressWriter w(slot, 10);
  EXPECT_FALSE(w.Write(std::vector<uint8_t>(6, 1)));
  // 6 + 6 = 12 passes the slot's 10 bytes by 2. The refused write must leave the position at 6, or
  // the header and data written later would be misplaced.
  Error e = w.Write(std::vector<uint8_t>(6, 2));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "write outside bounds of slice by 2 bytes");
  EXPECT_EQ(w.Len(), 6u);
  // Six bytes fit the capacity of 10 but not the 4 bytes in reach. The span's length has to be
  // checked besides realCap, or the copy would run past the buffer.
  compressWriter shortBuf(std::span<uint8_t>(slot).first(4), 10);
  EXPECT_TRUE(shortBuf.Write(std::vector<uint8_t>(6, 3)));
  EXPECT_EQ(shortBuf.Len(), 0u);
}

TEST(ChunkImages, BufferPoolFillsOnFirstUse) {
  bufferPool p(2, 100, true);
  EXPECT_EQ(p.idle(), 0u);
  // Three buffers are taken from a pool made for two, on one thread: the third must be made on the
  // spot, because waiting for a return would hang here.
  poolBuffer a = p.getBuffer(), b = p.getBuffer(), c = p.getBuffer();
  EXPECT_EQ(a.len, 0u);
  EXPECT_EQ(a.cap, 100u);
  p.returnBufferToPool(std::move(a));
  p.returnBufferToPool(std::move(b));
  p.returnBufferToPool(std::move(c));  // full: dropped
  EXPECT_EQ(p.idle(), 2u);
  // With false as the last argument a buffer comes with len equal to its full size; with true, as
  // above, it starts at len 0 and cap alone tells the room.
  bufferPool full(1, 50, false);
  EXPECT_EQ(full.getBuffer().len, 50u);
}

// Extents over data held by the test.
class ChunkWriteTest : public CntrPoolTest {
 protected:
  void SetUp() override {
    CntrPoolTest::SetUp();
    // A fatal assertion in the base SetUp returns from that call only, so the failure is asked for
    // before anything is built on it.
    if (HasFatalFailure()) return;
    MountTmpfs("768m");
    // Monitors that wake only when told: the status monitor's passes would
    // take the open container away between writes. A closed container
    // still wakes the upload monitor.
    ContainerPoolTuning t = FastTuning();
    t.monitorPeriod = std::chrono::hours(1);
    StartPool(100, t);
    auto j = Reopen(false);
    ASSERT_TRUE(j.ok()) << j.error().Message();
    auto journal = NewJournal(&fs_, std::move(*j));
    ASSERT_TRUE(journal.ok()) << journal.error().Message();
    fs_.Journal = std::move(*journal);
    // Started last, since the writers need the container pool to be set. An Error converts to true
    // when it holds a failure, hence ASSERT_FALSE for success throughout these tests.
    ASSERT_FALSE(fs_.dedup.startChunkWriters());
  }
  void TearDown() override {
    fs_.Journal.reset();
    CntrPoolTest::TearDown();
  }

  ExtentCollection Extents(const std::vector<std::string>& chunks, bool compress) {
    ExtentCollection out;
    for (const auto& c : chunks) {
      // The extents hold bare views into the strings, so each string sits behind its own pointer:
      // growing data_ moves the pointers, not the characters. Held directly, a short string such
      // as "abc" could move with its bytes and leave dataList dangling.
      data_.push_back(std::make_unique<std::string>(c));
      const std::string& d = *data_.back();
      auto e = std::make_shared<Extent>();
      // Two views, as page memory gives them.
      const auto* p = reinterpret_cast<const std::byte*>(d.data());
      e->dataList = {{p, d.size() / 2}, {p + d.size() / 2, d.size() - d.size() / 2}};
      e->ChunkSize = static_cast<int>(d.size());
      // The size of an image stored unchanged. The write lowers it when the data goes in as a
      // shorter LZ4 block; until then look-ups count this full size.
      e->MediaSize = e->ChunkSize + 128;
      e->Flags = static_cast<uint16_t>(chunkFlagDefault | (compress ? chunkFlagLZ4 : 0));
      e->Hash = EvpSHA1(d);
      e->DigestType = cryptoSHA1DigestType;
      e->HasData = true;
      out.push_back(e);
    }
    return out;
  }
  static sha1Digest EvpSHA1(const std::string& d) {
    // The digest is computed here with the library's one-shot call, apart from the engine's
    // hashers, so the header checks compare against an independent result.
    sha1Digest h{};
    SHA1(reinterpret_cast<const unsigned char*>(d.data()), d.size(), h.data());
    return h;
  }
  std::string CntrPath(int32_t id) { return dir_ + "/" + std::to_string(id) + ".dcf"; }

  // Every image decodes (liblz4 for the compressed ones) to its chunk with
  // its digest; images follow one another block by block from 4096 with
  // nothing but zeros between them.
  void CheckImages(const ExtentCollection& exts, const std::vector<std::string>& chunks) {
    // Position i must mean the same chunk in exts and chunks. The containers may hold no images
    // but these, because the walk below expects the first at 4,096, right after the container's
    // header block, and no gaps after it.
    std::map<int32_t, std::vector<size_t>> byCntr;
    for (size_t i = 0; i < exts.size(); ++i) byCntr[exts[i]->CntrID].push_back(i);
    for (auto& [id, idx] : byCntr) {
      const auto file = FileBytes(CntrPath(id));
      // Batches run on a worker pool and may reserve their ranges in another order than the
      // list's, so the images are walked by offset.
      std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return exts[a]->CntrOffset < exts[b]->CntrOffset; });
      uint64_t expect = 4096;
      for (size_t i : idx) {
        const Extent& e = *exts[i];
        SCOPED_TRACE(::testing::Message() << "chunk " << i << " in container " << id);
        ASSERT_EQ(e.CntrOffset, expect);
        ASSERT_LE(e.CntrOffset + e.MediaSize, file.size());
        auto h = DecodeChunkHeader(std::span(file).subspan(e.CntrOffset, 128));
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(h->ChunkSize, chunks[i].size());
        EXPECT_EQ(h->MediaSize, static_cast<uint32_t>(e.MediaSize));
        EXPECT_EQ(h->Flags, e.Flags);
        EXPECT_EQ(h->ChunkID, e.ChunkID);
        EXPECT_EQ(h->DigestValue, EvpSHA1(chunks[i]));
        const char* stored = reinterpret_cast<const char*>(file.data() + e.CntrOffset + 128);
        const int storedLen = e.MediaSize - 128;
        std::string back;
        if (e.Flags & chunkFlagLZ4) {
          // An LZ4 block is kept only when it is shorter than the chunk; an equal or longer one
          // must have been stored unchanged, under the raw flag.
          EXPECT_LT(storedLen, e.ChunkSize);
          back.resize(chunks[i].size());
          EXPECT_EQ(LZ4_decompress_safe(stored, back.data(), storedLen, static_cast<int>(back.size())),
                    e.ChunkSize);
        } else {
          back.assign(stored, static_cast<size_t>(storedLen));
        }
        EXPECT_TRUE(back == chunks[i]);
        const uint64_t end = e.CntrOffset + static_cast<uint64_t>(e.MediaSize);
        // Rounds up to the next block: an image of 131 bytes at 4,096 ends at 4,227, and (4,227 +
        // 4,095) / 4,096 * 4,096 = 8,192. An end already on a boundary stays where it is.
        expect = (end + 4095) / 4096 * 4096;
        EXPECT_TRUE(std::all_of(file.begin() + static_cast<std::ptrdiff_t>(end),
                                file.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(expect, file.size())),
                                [](uint8_t b) { return b == 0; }));
      }
    }
  }

  // Chunk-cache rows for written extents, committed.
  void EnterInCache(const ExtentCollection& exts) {
    // All rows go in under one transaction and are committed at the end, because the look-up that
    // follows runs with a token of its own and must find them.
    auto txn = h_->StartTxn(Context::Background());
    ASSERT_TRUE(txn.ok());
    auto st = h_->PrepareChunkCacheInsert(*txn);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    for (const auto& e : exts) {
      db::ChunkCacheInsertItem it;
      it.ChunkID = e->ChunkID, it.Hash = e->Hash, it.DigestType = 4, it.ChunkSize = e->ChunkSize;
      it.CntrID = e->CntrID, it.Offset = static_cast<int64_t>(e->CntrOffset), it.MediaSize = e->MediaSize;
      it.Flags = e->Flags, it.PoolID = kPoolID, it.Insdate = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
      ASSERT_FALSE(h_->InsertChunkCacheEntry(st->Flush, it));
    }
    ASSERT_FALSE(h_->CommitTxn(*txn));
  }

  std::vector<std::unique_ptr<std::string>> data_;
};

TEST_F(ChunkWriteTest, TheAbcExample) {
  // The next id is the high-water mark plus one, so this batch gets 42 and the second one 43.
  pool().chunkIDHwm = 41;
  auto exts = Extents({"abc"}, true);
  // The header keeps whole seconds, so its date is compared with the clock on both sides of the
  // write; either may match when a second ends in between.
  const auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(fs_.dedup.processChunkWrites(Context::Background(), 131, exts));
  const auto after = std::chrono::system_clock::now();
  const Extent& e = *exts[0];
  EXPECT_TRUE(e.Done);
  // Three literal bytes make an LZ4 block of at least four, so it is not shorter than the chunk.
  // The data goes in unchanged, the LZ4 bit 0x10 gives way to the raw bit 0x40, and MediaSize
  // stays 3 + 128 = 131.
  EXPECT_EQ(e.Flags, 0x440);
  EXPECT_EQ(e.MediaSize, 131);
  EXPECT_EQ(e.ChunkID, 42);
  EXPECT_EQ(e.CntrOffset % 4096, 0u);
  EXPECT_GE(e.CntrOffset, 4096u);
  const auto file = FileBytes(CntrPath(e.CntrID));
  ASSERT_GE(file.size(), e.CntrOffset + 4096);
  const uint8_t* h = file.data() + e.CntrOffset;
  // Compared byte by byte and not through DecodeChunkHeader, so an encoder and decoder that agree
  // on a wrong layout still fail. The numbers are big-endian: size 3, MediaSize 131 as 0x83, id 42
  // as 0x2A, flags as 0x04 0x40.
  const std::vector<uint8_t> head{0x43, 0x48, 0x55, 0x4E, 0x4B, 0x48, 0x44, 0x52, 0x00, 0x01, 0x00, 0x80,
                                  0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x83, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x2A, 0x04, 0x40};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), h));
  auto hdr = DecodeChunkHeader(std::span(file).subspan(e.CntrOffset, 128));
  ASSERT_TRUE(hdr.ok());
  auto same = [](const api::NfDate& a, const api::NfDate& b) {
    return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour && a.Minute == b.Minute &&
           a.Second == b.Second;
  };
  EXPECT_TRUE(same(hdr->TimeWrittenGMT, CntrDateOf(before)) || same(hdr->TimeWrittenGMT, CntrDateOf(after)));
  EXPECT_EQ(h[37], 4);
  const auto sha = EvpSHA1("abc");
  EXPECT_TRUE(std::equal(sha.begin(), sha.end(), h + 38));
  // The 20 digest bytes from 38 end at 58; the rest of the 128-byte header must be zero.
  EXPECT_TRUE(std::all_of(h + 58, h + 128, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 128), 3), "abc");
  EXPECT_TRUE(std::all_of(h + 131, h + 4096, [](uint8_t b) { return b == 0; }));

  // Without compression asked for.
  auto plain = Extents({"abc"}, false);
  ASSERT_FALSE(fs_.dedup.processChunkWrites(Context::Background(), 131, plain));
  // The raw bit tells that compression was asked for and did not pay. Here it was not asked for,
  // so neither that bit nor the LZ4 bit is set.
  EXPECT_EQ(plain[0]->Flags, 0x400);
  EXPECT_EQ(plain[0]->MediaSize, 131);
  EXPECT_EQ(plain[0]->ChunkID, 43);
}

TEST_F(ChunkWriteTest, CompactionInTheContainer) {
  const std::vector<std::string> chunks{Compressible(10000, 1), RandomData(5000, 2)};
  auto exts = Extents(chunks, true);
  ASSERT_FALSE(fs_.dedup.processChunkWrites(Context::Background(), 0, exts));
  EXPECT_EQ(exts[0]->Flags, 0x410);
  EXPECT_EQ(exts[1]->Flags, 0x440);
  EXPECT_EQ(exts[1]->MediaSize, 5128);
  // The slots were 12,288 bytes apart; the first image shrank to within one block, so the second
  // lies one block after it.
  EXPECT_EQ(exts[1]->CntrOffset, exts[0]->CntrOffset + 4096);
  // The container's header block and the batch of 12,288 bytes.
  EXPECT_EQ(pool().GetCntrPoolStats().UploadInuseSize, 4096 + 12288);
  CheckImages(exts, chunks);
}

TEST_F(ChunkWriteTest, BatchesDecodeAndASecondStoreWritesNoImage) {
  // 36 MB of chunks: more than one post-process buffer.
  std::vector<std::string> chunks;
  for (int i = 0; i < 9; ++i) chunks.push_back(i % 3 == 0 ? RandomData(4000000, i) : Compressible(4000000 - i, i));
  for (int i = 0; i < 12; ++i) chunks.push_back(i % 2 ? RandomData(1 + i * 997, 100 + i) : Compressible(7 + i * 3001, i));
  auto exts = Extents(chunks, true);
  exts[3]->Done = true;  // settled already: neither numbered nor written
  ASSERT_FALSE(fs_.dedup.processChunkWrites(Context::Background(), 0, exts));
  EXPECT_EQ(exts[3]->ChunkID, 0);
  EXPECT_EQ(exts[3]->CntrID, 0);
  // The extent and its chunk leave both lists together, since CheckImages pairs them by position.
  exts.erase(exts.begin() + 3);
  chunks.erase(chunks.begin() + 3);
  for (const auto& e : exts) EXPECT_TRUE(e->Done);
  CheckImages(exts, chunks);
  const int64_t inUse = pool().GetCntrPoolStats().UploadInuseSize;

  EnterInCache(exts);
  std::vector<std::string> again = chunks;
  again.push_back("a chunk the cache does not hold");
  auto second = Extents(again, true);
  // The 21 extents take three queries of 10, 10 and 1. Those found are settled and lose HasData,
  // which is what keeps them out of the write set.
  ASSERT_FALSE(fs_.dedup.CheckForCacheChunks(Context::Background(), db::TxnToken{}, second));
  for (size_t i = 0; i + 1 < second.size(); ++i) {
    EXPECT_TRUE(second[i]->Done && second[i]->ChunkInCache && !second[i]->HasData) << i;
    // A hit leaves the extent's own id and container at 0; the stored image's place is not copied
    // into it.
    EXPECT_EQ(second[i]->ChunkID, 0);
    EXPECT_EQ(second[i]->CntrID, 0);
  }
  EXPECT_FALSE(second.back()->Done);
  EXPECT_TRUE(second.back()->HasData);
  second.pop_back();
  // With the one undecided extent removed, no id is given out. The write must then succeed without
  // reserving a range, so the size in use stays as recorded.
  EXPECT_EQ(fs_.dedup.AssignChunkIDs(Context::Background(), second), 0);
  ASSERT_FALSE(fs_.dedup.processChunkWrites(Context::Background(), 0, second));
  EXPECT_EQ(pool().GetCntrPoolStats().UploadInuseSize, inUse);
}

TEST_F(ChunkWriteTest, ChunkIDsAfterTheStoredHighest) {
  // An empty chunk cache at start: 2 and 3.
  auto exts = Extents({"one", "two", "three"}, false);
  // A linked extent is skipped without using up a number, so the third extent gets 3 and the
  // returned count is 2.
  exts[1]->inflightChunk = exts[0];  // linked: no id
  EXPECT_EQ(fs_.dedup.AssignChunkIDs(Context::Background(), exts), 2);
  EXPECT_EQ(exts[0]->ChunkID, 2);
  EXPECT_EQ(exts[1]->ChunkID, 0);
  EXPECT_EQ(exts[2]->ChunkID, 3);
}

TEST_F(ChunkWriteTest, AContainerTooSmallForTheBatchIsClosed) {
  // Fill a container up to less than a batch's room.
  const std::vector<std::string> big{RandomData(4000000, 9)};
  // The same chunk is stored 31 times: processChunkWrites goes by Done and does not look at
  // digests. Each image takes 4,000,128 bytes rounded up to 4,001,792, about 124 MB in all.
  for (int i = 0; i < 31; ++i) ASSERT_FALSE(fs_.dedup.processChunkWrites(Context::Background(), 0, Extents(big, false)));
  const auto first = pool().GetCntrPoolStats();
  ASSERT_EQ(first.OpenDedupCntrCount, 1);
  std::vector<std::string> many(8, RandomData(4000000, 10));
  // The strings are copies of one chunk; a different first byte gives each its own digest.
  for (size_t i = 0; i < many.size(); ++i) many[i][0] = static_cast<char>(i);
  auto exts = Extents(many, false);
  ASSERT_FALSE(fs_.dedup.processChunkWrites(Context::Background(), 0, exts));
  // One batch, one new container; the old one went to upload.
  for (const auto& e : exts) EXPECT_EQ(e->CntrID, exts[0]->CntrID);
  EXPECT_EQ(Count("containers", fmt::format("cntrid<{} and state=1", exts[0]->CntrID)), 1);
}

TEST_F(ChunkWriteTest, ABatchsImagesAreBuiltByMoreThanOneThreadEachOnce) {
  ASSERT_GE(fs_.dedup.compressors->capacity(), 2u) << "one LZ4 writer: the batch's thread builds alone";
  // The first image built waits until another thread builds one beside it:
  // this returns only when a helper works at the same time.
  constexpr size_t kCount = 16;
  std::array<std::atomic<int>, kCount> calls{};
  std::mutex m;
  std::condition_variable cv;
  std::set<std::thread::id> builders;
  bool sawTwo = false;
  fs_.dedup.buildImagesTogether(kCount, [&](size_t i) {
    calls[i].fetch_add(1);
    std::unique_lock l(m);
    builders.insert(std::this_thread::get_id());
    if (builders.size() > 1) {
      sawTwo = true;
      cv.notify_all();
    }
    // The wait gives up the mutex, so a second thread can enter, set sawTwo and wake the first;
    // later calls then pass straight through. Without a helper each call gives up after 20
    // seconds, and the test fails instead of hanging.
    cv.wait_for(l, std::chrono::seconds(20), [&] { return sawTwo; });
  });
  EXPECT_TRUE(sawTwo);
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(calls[i].load(), 1) << i;

  // Batch after batch: a helper that comes after its batch has returned
  // finds nothing left and touches none of the batch's state.
  for (int round = 0; round < 300; ++round) {
    // Counts run from 2 to 24, since buildImagesTogether requires more than one.
    const size_t n = 2 + static_cast<size_t>(round % 23);
    std::vector<int> seen(n, 0);
    // seen is a plain vector: each index is built by one thread, and the return of
    // buildImagesTogether must order those writes before the count below. It dies at the end of
    // the round, so a late helper must not call build again.
    fs_.dedup.buildImagesTogether(n, [&](size_t i) { ++seen[i]; });
    ASSERT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(n)) << "round " << round;
  }
}

TEST_F(ChunkWriteTest, ManyImagesOfOneBatchDecodeInOrder) {
  // One post-process buffer of small chunks, compressible and not, built
  // by several threads: each image in its slot, compacted in list order.
  std::vector<std::string> chunks;
  // The chunks sum to 4,358,250 bytes, and header and rounding add at most 4,223 to each, so all
  // 300 fit one buffer of more than 33 MB.
  for (int i = 0; i < 300; ++i)
    chunks.push_back(i % 4 == 3 ? RandomData(2000 + i * 13, 500 + i) : Compressible(3000 + i * 101, i));
  auto exts = Extents(chunks, true);
  ASSERT_FALSE(fs_.dedup.processChunkWrites(Context::Background(), 0, exts));
  // CheckImages sorts by offset and would not notice images out of list order, so the order is
  // checked here.
  for (size_t i = 1; i < exts.size(); ++i) {
    ASSERT_EQ(exts[i]->CntrID, exts[0]->CntrID) << i;
    ASSERT_GT(exts[i]->CntrOffset, exts[i - 1]->CntrOffset) << i;
  }
  CheckImages(exts, chunks);
}

TEST_F(ChunkWriteTest, ABatchWhoseImagesCannotBeBuiltWritesNothing) {
  // No LZ4 writer to be had: every image of the batch fails, on the
  // batch's thread and on its helpers alike.
  const int64_t before = pool().GetCntrPoolStats().UploadInuseSize;
  std::vector<std::unique_ptr<lz4::Writer>> taken;
  // Takes the idle writers until the queue has none left; taken keeps them alive but out of the
  // engine's reach.
  for (std::unique_ptr<lz4::Writer> w; fs_.dedup.compressors->TryPop(w) == sync::QueueStatus::Ok;)
    taken.push_back(std::move(w));
  // Closing the emptied queue makes a request for a writer fail, where an open one could keep the
  // builders waiting for a return.
  fs_.dedup.compressors->Close();
  std::vector<std::string> chunks;
  for (int i = 0; i < 40; ++i) chunks.push_back(Compressible(5000 + i, i));
  auto exts = Extents(chunks, true);
  Error e = fs_.dedup.processChunkWrites(Context::Background(), 0, exts);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("no LZ4 writer"), std::string::npos) << e.Message();
  for (const auto& x : exts) EXPECT_FALSE(x->Done);
  // Images are built before the range is reserved, so a batch that fails while building must leave
  // the container's size as it was.
  EXPECT_EQ(pool().GetCntrPoolStats().UploadInuseSize, before);
}

// ---- lookups against the stand-in

class DedupLookupTest : public ChunkWriteTest {
 protected:
  void SetUp() override {
    ChunkWriteTest::SetUp();
    if (HasFatalFailure()) return;
    StartStandin();
  }
  // Writes chunks, closes their container and waits until it is uploaded.
  void StoreOnServer(const std::vector<std::string>& chunks) {
    auto exts = Extents(chunks, true);
    ASSERT_FALSE(fs_.dedup.processChunkWrites(Context::Background(), 0, exts));
    // Acquiring and releasing with true closes the open container, which wakes the upload monitor.
    // The chunks must fit one batch, because only the first extent's container is waited for.
    auto c = pool().AcquireContainer();
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->Release(true));
    const int32_t id = exts[0]->CntrID;
    ASSERT_TRUE(WaitFor([&] { return State(id) == 2; })) << LogText();
  }
  std::pair<chunkQueryCounts, Error> Query(const ExtentCollection& exts) {
    auto s = sessPool_->Session(Context::Background());
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // then returned by hand.
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return {{}, s.error()};
    auto out = fs_.dedup.QueryForChunks(Context::Background(), **s, exts);
    // The look-up's error goes back with the session, so that the pool learns how the exchange on
    // it ended.
    sessPool_->RecycleWithErr(Context::Background(), *s, out.second);
    return out;
  }
};

TEST_F(DedupLookupTest, FoundOnTheServerAfterUploadAndLinkedTwinsFollow) {
  std::vector<std::string> stored;
  for (int i = 0; i < 70; ++i) stored.push_back(i % 2 ? Compressible(3000 + i, i) : RandomData(2000 + i, i));
  StoreOnServer(stored);
  std::vector<std::string> asked = stored;
  asked.push_back("not on the server");
  asked.push_back(stored[5]);  // a twin linked to the extent of stored[5]
  auto exts = Extents(asked, true);
  exts.back()->inflightChunk = exts[5];
  exts[6]->Done = true, exts[6]->ChunkInCache = true;  // settled: not asked
  // exts[0] registered in flight: reported stored once found.
  exts[0]->hashRespChan.TryPush(1);
  fs_.dedup.CheckGlobalInflightChunks(Context::Background(), false, ExtentCollection{exts[0]});
  ASSERT_TRUE(exts[0]->inflightWriteChan);
  auto [c, err] = Query(exts);
  ASSERT_FALSE(err) << err.Message();
  // Of the 70 stored chunks, number 6 was settled beforehand, which leaves 69. The twin is not
  // counted, though it is settled along with exts[5].
  EXPECT_EQ(c.matchingChunksFound, 69);
  EXPECT_EQ(c.chunksToWrite, 1);
  // The size counted is MediaSize before any compression: 17 bytes of text + 128 = 145.
  EXPECT_EQ(c.dataToWrite, static_cast<uint64_t>(exts[70]->MediaSize));
  for (int i = 0; i < 70; ++i) {
    if (i == 6) continue;
    EXPECT_TRUE(exts[i]->Done && exts[i]->ChunkOnServer && !exts[i]->HasData) << i;
  }
  EXPECT_EQ(exts[6]->ChunkOnServer, false);
  // Closing the channel with failed unset tells those waiting on this chunk that it is stored.
  EXPECT_TRUE(exts[0]->inflightWriteChan->closed());
  EXPECT_FALSE(exts[0]->failed);
  EXPECT_TRUE(exts[70]->HasData);
  EXPECT_FALSE(exts[70]->Done);
  EXPECT_TRUE(exts[71]->Done && exts[71]->ChunkOnServer && !exts[71]->HasData);
  // Two requests: 64 and 6.
  auto verbs = Control(http::verb::get, "/verbs?since=0").body["verbs"];
  int queries = 0;
  for (const auto& v : verbs)
    if (v["verb"] == "VB_PaDedupChunksQry") ++queries;
  // 72 extents less the linked twin and the settled one leave 70, asked in batches of 64.
  EXPECT_EQ(queries, 2) << verbs.dump();
}

TEST_F(DedupLookupTest, AnswerFaults) {
  struct Case {
    json fault;
    std::string text;  // in the error
    int applied;       // extents given HasData before the failure
  };
  const Case cases[] = {
      {{{"verb", "VB_PaDedupChunksQry"}, {"item", 2}, {"itemResult", 2}, {"count", 1}},
       "Query chunk failed with result 2", 2},
      {{{"verb", "VB_PaDedupChunksQry"}, {"seq", "unasked"}, {"count", 1}}, "not asked about", 0},
      {{{"verb", "VB_PaDedupChunksQry"}, {"seq", "repeat"}, {"count", 1}}, "twice", 0},
      {{{"verb", "VB_PaDedupChunksQry"}, {"result", 5}, {"count", 1}}, "", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.fault.dump());
    Fault(k.fault);
    std::vector<std::string> chunks;
    for (int i = 0; i < 5; ++i) chunks.push_back(RandomData(100 + i, 50 + i));
    auto exts = Extents(chunks, true);
    // Extents sets HasData, so it is cleared first; one that is set afterwards comes from an
    // applied answer.
    for (auto& e : exts) e->HasData = false;
    auto [c, err] = Query(exts);
    ASSERT_TRUE(err);
    if (!k.text.empty()) {
      EXPECT_NE(err.Message().find(k.text), std::string::npos) << err.Message();
    }
    if (k.text == "not asked about" || k.text == "twice") {
      EXPECT_TRUE(err.Is<api::ProtocolError>()) << err.Message();
    }
    // A failed item stops the batch after the two answers before it were applied. A wrong or
    // repeated Seq is found before anything is applied, hence 0.
    EXPECT_EQ(std::count_if(exts.begin(), exts.end(), [](const auto& e) { return e->HasData; }), k.applied);
    EXPECT_EQ(c.chunksToWrite, k.applied);
  }
}

TEST_F(DedupLookupTest, TheStandinRefusesBadImageHeaders) {
  struct Case {
    size_t at;      // header byte changed
    uint8_t value;
    std::string why;
  };
  const Case cases[] = {
      {9, 2, "header version 2"},        // Version
      {37, 7, "digest type 7"},          // DigestType
      {29, 0x50, "flags 0x450"},         // LZ4 and stored unchanged together
      {28, 0x14, "flags 0x1400"},        // an unknown bit
      {16, 0x7f, "runs beyond the data"},  // MediaSize
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    Images im;
    im.Add(Compressible(5000, 3), false);
    // The image is stored uncompressed with flags 0x400, so 0x50 in the low byte gives 0x450 and
    // 0x14 in the high byte 0x1400. MediaSize 5,128 is 0x1408; 0x7f in its top byte makes it
    // 0x7f001408, far past the data.
    im.bytes[k.at] = k.value;
    const int32_t id = Store(im);
    json got;
    ASSERT_TRUE(WaitFor([&] {
      // Earlier cases leave their uploads in the list, so the record is picked by this case's
      // container id.
      for (const auto& u : Uploads())
        if (u["container"] == id) got = u;
      return !got.is_null();
    }));
    EXPECT_EQ(got["result"], 1);
    EXPECT_NE(got["why"].get<std::string>().find(k.why), std::string::npos) << got.dump();
  }
}

}  // namespace
}  // namespace jorv::mountagent::jorv
