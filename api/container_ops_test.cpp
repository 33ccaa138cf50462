/*
 * Drives the chunk and container operations over a session with a test server and checks both the
 * returned values and what the server recorded. ContainerData builds a container's byte image by
 * image, ChunkOpsTest::Upload sends such containers through the begin, announce, data and end
 * steps, and the tests then ask for the same chunks by digest and size. Several tests repeat a
 * good request after a refused one, because a reply left unread would shift the replies that
 * follow. DedupRepliesTest swaps in a handler whose announced count can differ from the entries it
 * sends.
 */
#include "api/container_ops.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <openssl/sha.h>

#include <random>

#include "api/dedup_query.h"
#include "api/ops_test_fixture.h"
#include "api/verb_build.h"
#include "platform/storage-server/handler.h"

namespace jorv::api {
namespace {

using testing::OpsTest;

// Serves both as the digest written into a chunk header and as the key of later queries, so it
// must be taken over the same plain bytes in both places.
Sha1Digest Sha(const std::string& data) {
  Sha1Digest d{};
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

// Writes in place, high byte first, so 0x0410 becomes 04 10. The buffer must already reach at + 1.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<uint16_t>(v));
}

// A container's data region as the mount agent uploads it: chunk images
// (header, data LZ4-compressed when that is shorter), each padded to the
// block size; `fillTo` pads the last image's slot to that total.
struct ContainerData {
  // Padded images laid end to end. The length stays a multiple of blockSize as long as blockSize
  // does not change after the first Add.
  Bytes bytes;
  // Plain contents in upload order, never the compressed form. Upload announces its size as the
  // chunk count.
  std::vector<std::string> chunks;
  uint32_t blockSize = 4096;

  // Appends one image. With corruptDigest the header disagrees with the data, while chunks still
  // holds the true content for later lookups.
  void Add(const std::string& chunk, bool compress, bool corruptDigest = false) {
    std::string stored = chunk;
    // The flags depend on the outcome: 0x400 when compression was not asked for, 0x410 when the
    // compressed form is stored, 0x440 when compression was tried but did not make the data
    // shorter.
    uint16_t flags = 0x400;
    if (compress) {
      std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(chunk.size()))), '\0');
      const int n = LZ4_compress_default(chunk.data(), out.data(), static_cast<int>(chunk.size()),
                                         static_cast<int>(out.size()));
      // LZ4 returns 0 on failure, so a failed call and a result that is not shorter both keep the
      // plain bytes.
      if (n > 0 && static_cast<size_t>(n) < chunk.size()) {
        stored.assign(out.data(), static_cast<size_t>(n));
        flags = 0x410;
      } else {
        flags = 0x440;
      }
    }
    Bytes h(128, 0);
    std::memcpy(h.data(), "CHUNKHDR", 8);
    Put16(h, 8, 1);
    Put16(h, 10, 128);
    // The plain size goes to offset 12 and the header plus stored size to offset 16, without
    // padding. An uncompressed chunk of 5000 bytes gives 5000 and 5128.
    Put32(h, 12, static_cast<uint32_t>(chunk.size()));
    Put32(h, 16, static_cast<uint32_t>(128 + stored.size()));
    // A position counted from 1. It relies on push_back coming last, so that chunks does not yet
    // contain this one.
    Put32(h, 24, static_cast<uint32_t>(chunks.size() + 1));
    Put16(h, 28, flags);
    h[37] = 4;
    Sha1Digest d = Sha(chunk);
    if (corruptDigest) d[0] ^= 1;
    std::copy(d.begin(), d.end(), h.begin() + 38);
    const size_t at = bytes.size();
    bytes.insert(bytes.end(), h.begin(), h.end());
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    // Rounds the image up to whole blocks: 5128 bytes with 4096-byte blocks gives (5128 + 4095) /
    // 4096 = 2 blocks, or 8192 bytes. Measuring from at keeps earlier images out of the sum.
    bytes.resize(at + (bytes.size() - at + blockSize - 1) / blockSize * blockSize, 0);
    chunks.push_back(chunk);
  }
};

// The same size and seed give the same bytes, so a test can rebuild a chunk later to compute its
// digest instead of keeping it.
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(g());
  return s;
}
// Compresses well, and the appended number makes the string longer than n: n = 150000 gives 150006
// bytes.
std::string Repeating(size_t n, char c) { return std::string(n, c) + std::to_string(n); }

class ChunkOpsTest : public OpsTest {
 protected:
  // Uploads containers in one batch on the session.
  std::pair<EndUploadCntrsResult, Error> Upload(const std::vector<std::pair<uint32_t, const ContainerData*>>& cs,
                                                std::optional<uint64_t> announce = std::nullopt) {
    auto rc = BeginUploadCntrs(*s_, bg_, 1);
    EXPECT_TRUE(rc.ok());
    EXPECT_EQ(rc.ok() ? *rc : -1, 0);
    for (const auto& [id, c] : cs) {
      // An announced size given by the test replaces the real one for each container in the batch,
      // while the data sent below remains the whole of c->bytes.
      const uint64_t size = announce ? *announce : c->bytes.size();
      EXPECT_FALSE(UploadContainer(*s_, bg_, id, 1, 1, 128, c->blockSize,
                                   static_cast<uint32_t>(c->chunks.size()), size));
      EXPECT_FALSE(UploadContainerData(*s_, bg_, c->bytes));
    }
    return EndUploadCntrs(*s_, bg_, 0);
  }
  std::vector<ss::ContainerUploadRecord> Uploads() {
    return server_->state().Read([](const ss::State& s) { return s.chunks.uploads; });
  }
};

TEST_F(ChunkOpsTest, UploadInPiecesThenDedupAndRefresh) {
  // 2.5 MB of data region with a block size of 1000: mixed compressed and
  // raw images, the last one filling its slot exactly.
  ContainerData c;
  c.blockSize = 1000;
  // Odd chunks are random, so compression is tried without gain; even ones repeat a letter and
  // shrink. Both storage forms end up in one container.
  for (uint32_t i = 0; i < 8; ++i) c.Add(i % 2 ? Random(100000 + i * 7, i) : Repeating(150000 + i, 'a' + i), true);
  // What is left is a multiple of 1000. Taking the 128-byte header off it makes the last image end
  // exactly at 2500000 with no padding.
  const size_t last = 2500000 - c.bytes.size();
  c.Add(Random(last - 128, 99), false);
  ASSERT_EQ(c.bytes.size(), 2500000u);

  auto [res, err] = Upload({{7, &c}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.ResultCode, 0);
  ASSERT_EQ(res.Results.size(), 1u);
  EXPECT_TRUE(ContainerStored(res, 7));
  auto up = Uploads();
  ASSERT_EQ(up.size(), 1u);
  // Two full pieces of 1048500 make 2097000, which leaves 403000 for the third.
  EXPECT_EQ(up[0].pieces, (std::vector<uint64_t>{1048500, 1048500, 403000}));
  EXPECT_EQ(up[0].resultCode, 0u) << up[0].why;

  // A batch of the nine known chunks and five unknown ones, answered in an
  // order of the server's: applied by Seq.
  ChunksQryBatch batch;
  std::map<uint32_t, int16_t> want;
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    batch.QueryItems[batch.Count] = {static_cast<uint32_t>(100 + i), static_cast<uint32_t>(c.chunks[i].size()),
                                     Sha(c.chunks[i])};
    want[100 + static_cast<uint32_t>(i)] = DedupChunkQryFound;
    ++batch.Count;
  }
  for (uint32_t i = 0; i < 5; ++i) {
    const std::string other = Random(1000, 500 + i);
    batch.QueryItems[batch.Count++] = {200 + i, 1000, Sha(other)};
    want[200 + i] = DedupChunkQryNotFound;
  }
  // The size is part of the key: a known digest with another size is unknown.
  batch.QueryItems[batch.Count++] = {300, static_cast<uint32_t>(c.chunks[0].size() + 1), Sha(c.chunks[0])};
  want[300] = DedupChunkQryNotFound;
  ASSERT_FALSE(QueryDedupChunkGroup(*s_, bg_, 1, batch));
  // Keyed by Seq, since a result's position says nothing about which query it answers.
  std::map<uint32_t, int16_t> got;
  bool inOrder = true;
  for (int64_t i = 0; i < batch.Count; ++i) {
    got[batch.ResultItems[i].Seq] = batch.ResultItems[i].Result;
    inOrder = inOrder && batch.ResultItems[i].Seq == batch.QueryItems[i].Seq;
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(inOrder) << "the stand-in shuffles its answers";

  // Asks for one chunk by pool name, where the group query above used the pool id.
  auto [exists, e1] = QueryDedupChunk(*s_, bg_, "DEDUPPOOL", static_cast<uint32_t>(c.chunks[3].size()),
                                      Sha(c.chunks[3]));
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_TRUE(exists);

  std::vector<PaChunkRequestDesc> known{{Sha(c.chunks[0]), static_cast<uint32_t>(c.chunks[0].size())}};
  EXPECT_FALSE(RefreshChunks(*s_, bg_, 1, 0, known));
  // A single unknown chunk makes the whole refresh fail. The error's NumChunks is 2, the number
  // asked about, not the one that is missing.
  known.push_back({Sha("nope"), 4});
  Error re = RefreshChunks(*s_, bg_, 1, 0, known);
  ASSERT_TRUE(re.Is<ChunkRefreshError>()) << re.Message();
  EXPECT_EQ(re.As<ChunkRefreshError>()->NumChunks, 2);
  EXPECT_FALSE(RefreshChunks(*s_, bg_, 1, 0, {}));  // the session stays in step
}

TEST_F(ChunkOpsTest, PerContainerAndOverallFailureCodes) {
  ContainerData good, bad, shortOne;
  good.Add(Random(5000, 1), false);
  bad.Add(Random(6000, 2), true, /*corruptDigest=*/true);
  auto [res, err] = Upload({{1, &good}, {2, &bad}});
  ASSERT_FALSE(err) << err.Message();
  // A container the server rejects shows up in the result codes and not as an Error, so callers
  // have to look at both.
  EXPECT_EQ(res.ResultCode, static_cast<int>(UploadCntrsResultPartiallySuccessful));
  EXPECT_TRUE(ContainerStored(res, 1));
  EXPECT_FALSE(ContainerStored(res, 2));
  EXPECT_FALSE(ContainerStored(res, 3));  // never announced

  // The overall code 2 fails every container, whatever its own code.
  ContainerData next;
  next.Add(Random(7000, 3), false);
  Arm(testing::Answer(VB_PaEndUploadCntrsIdent, UploadCntrsResultFailed, 1));
  auto [res2, err2] = Upload({{4, &next}});
  ASSERT_FALSE(err2) << err2.Message();
  ASSERT_EQ(res2.Results.size(), 1u);
  // The container's own code is still 0 here, so ContainerStored must also look at the overall
  // code.
  EXPECT_EQ(res2.Results[0].ResultCode, 0u);
  EXPECT_FALSE(ContainerStored(res2, 4));
  ChunksQryBatch batch;
  // Seq 1 is the chunk of the failed batch and must be unknown; Seq 2 comes from container 1,
  // stored earlier, and must still be found.
  batch.QueryItems[0] = {1, 7000, Sha(Random(7000, 3))};
  batch.QueryItems[1] = {2, 5000, Sha(Random(5000, 1))};
  batch.Count = 2;
  ASSERT_FALSE(QueryDedupChunkGroup(*s_, bg_, 1, batch));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(batch.ResultItems[i].Result, batch.ResultItems[i].Seq == 1 ? DedupChunkQryNotFound : DedupChunkQryFound);

  // Data short of the announced size fails that container only.
  shortOne.Add(Random(3000, 4), false);
  // The image takes 3128 bytes, padded to 4096, while 8192 are announced. It is the only container
  // of its batch, so the overall code is failed and not partly successful.
  auto [res3, err3] = Upload({{5, &shortOne}}, shortOne.bytes.size() + 4096);
  ASSERT_FALSE(err3) << err3.Message();
  EXPECT_FALSE(ContainerStored(res3, 5));
  EXPECT_EQ(res3.ResultCode, static_cast<int>(UploadCntrsResultFailed));
}

TEST_F(ChunkOpsTest, ReconOrderOfManyEntriesOverManyResponses) {
  constexpr size_t kEntries = 100000;
  const uint64_t mbId = server_->state().Write([&](ss::State& s) {
    ss::StoredObject o;
    o.id = s.objects.NextObjectID();
    o.megablock = true;
    o.node = "NODE1";
    for (size_t i = 0; i < kEntries; ++i) {
      Sha1Digest d{};
      // Stores the index low byte first, which makes the digests distinct. Entry 70000 (0x11170)
      // starts with 70 11 01, and the loop below checks the first and third of these bytes.
      for (int b = 0; b < 8; ++b) d[b] = static_cast<uint8_t>(i >> (8 * b));
      o.chunks.push_back({std::string(d.begin(), d.end()), 1000 + i % 97});
    }
    s.objects.PutObject(o);
    return o.id;
  });
  const size_t before = Received(VB_PaDownloadReconOrderIdent);
  auto p = DownloadReconOrder(*s_, bg_, mbId);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  size_t n = 0;
  uint64_t offset = 0;
  for (;;) {
    auto [e, err] = (*p)->Next();
    if (err) {
      EXPECT_TRUE(err.Is<EndOfStream>()) << err.Message();
      break;
    }
    // Offsets must equal the running sum of the sizes before them, so a lost, repeated or
    // reordered entry is noticed at once.
    ASSERT_EQ(e.Offset, offset) << n;
    ASSERT_EQ(e.Size, 1000 + n % 97) << n;
    ASSERT_EQ(e.Digest[0], static_cast<uint8_t>(n));
    ASSERT_EQ(e.Digest[2], static_cast<uint8_t>(n >> 16));
    offset += e.Size;
    ++n;
  }
  EXPECT_EQ(n, kEntries);
  EXPECT_FALSE((*p)->Close());
  // One request brings all 100000 entries, however many responses carry them.
  EXPECT_EQ(Received(VB_PaDownloadReconOrderIdent), before + 1);

  // An unknown id is reported by the download call itself, before there is a parser to read from.
  auto none = DownloadReconOrder(*s_, bg_, 999999);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is<ReconOrderDownloadError>()) << none.error().Message();
  // The session stays in step: the next download reads whole again.
  auto again = DownloadReconOrder(*s_, bg_, mbId);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The loop stops at the first error of whatever kind, so the comparison with kEntries is what
  // shows that the list was complete.
  size_t m = 0;
  while (!(*again)->Next().second) ++m;
  EXPECT_EQ(m, kEntries);
  EXPECT_FALSE((*again)->Close());
}

TEST_F(ChunkOpsTest, ChunkIdsInsertsAndContainerSpace) {
  auto ids = RequestChunkIDs(*s_, bg_, 3);
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  EXPECT_EQ(ids->size(), 3u);
  // The server now grants 2 ids where 3 are asked for, which must give an error and not a short
  // list.
  Arm(testing::Answer(VB_RequestChunkIDs, 2, 1));
  auto two = RequestChunkIDs(*s_, bg_, 3);
  ASSERT_FALSE(two.ok());
  ASSERT_TRUE(two.error().Is<CountError>()) << two.error().Message();
  EXPECT_EQ(two.error().As<CountError>()->Expected, 3u);
  EXPECT_EQ(two.error().As<CountError>()->Actual, 2u);

  std::vector<PaChunkDesc> descs(2);
  descs[0].Size = 10;
  descs[1].Size = 20;
  descs[1].Digest[0] = 1;
  auto [ins, ie] = InsertChunks(*s_, bg_, 1, descs);
  ASSERT_FALSE(ie) << ie.Message();
  EXPECT_EQ(ins.Results.size(), 2u);
  EXPECT_NE(ins.Results[0].ChunkID, ins.Results[1].ChunkID);

  // The space request takes its pool from the destination of the policy's standard class, so the
  // policy must be in place first.
  SetPolicy(R"({"domain":"DOM","domainType":1,"defaultClass":"STANDARD","classes":[{"name":"STANDARD","id":2,
    "copyGroup":{"id":3,"name":"STANDARD","destination":"DEDUPPOOL","containerStg":true}}]})");
  auto granted = AllocateContainerSpace(*s_, bg_, 1 << 20);
  ASSERT_TRUE(granted.ok()) << granted.error().Message();
  EXPECT_TRUE(*granted);
  EXPECT_TRUE(s_->allocTxnStarted());
  auto more = AllocateContainerSpace(*s_, bg_, 1 << 20);  // within the open transaction
  ASSERT_TRUE(more.ok()) << more.error().Message();
  EXPECT_FALSE(EndSessTransaction(*s_, bg_));
  EXPECT_FALSE(s_->allocTxnStarted());
}

// Answers the stand-in cannot be made to give: crafted replies to the dedup
// query, keyed by the pool id asked about.
class DedupRepliesTest : public ChunkOpsTest {
 protected:
  ss::ServerOptions Options() override {
    ss::ServerOptions o;
    o.extraHandlers = [](ss::HandlerRegistry& r) {
      r.Add<PaDedupChunksQryVerb>(VB_PaDedupChunksQry, ss::Phase::SignedOn,
                                  [](ss::Conversation& c, const VerbWrapper&, const PaDedupChunksQryVerb& q) {
                                    // The pool id doubles as the announced count, which lets the
                                    // test pick a reply without changing the server.
                                    const uint32_t announce = static_cast<uint32_t>(q.PoolID);
                                    // Pool 10 announces ten results but carries nine; pool 65
                                    // announces one more than the 64 it carries.
                                    const size_t present = q.PoolID == 10 ? 9 : std::min<uint32_t>(announce, 64);
                                    Bytes payload;
                                    for (size_t i = 0; i < present; ++i)
                                      Pack(PaChunksQryResult{static_cast<uint32_t>(present - i), 0}, payload);
                                    PaDedupChunksQryRespVerb r;
                                    r.ChunkCount = announce;
                                    r.ResultCode = q.PoolID == 64 ? 5 : 0;
                                    return c.Reply(MakeVerb(VB_PaDedupChunksQryResp, r, payload).value());
                                  });
    };
    return o;
  }
};

TEST_F(DedupRepliesTest, CountsAreCheckedBeforeTheyIndex) {
  ChunksQryBatch batch;
  batch.Count = 64;
  for (uint32_t i = 0; i < 64; ++i) batch.QueryItems[i].Seq = i + 1;
  // The pool selects the reply, count and rc are what the error must report, and filled is how
  // many leading results may have been written.
  struct Case {
    int32_t pool;
    uint32_t count;
    int32_t rc;
    size_t filled;
    bool decodeError;
  } cases[] = {{63, 63, 0, 63, false}, {64, 64, 5, 64, false}, {65, 65, 0, 0, false}, {10, 10, 0, 9, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool);
    // Seq 0xFFFF lies outside the 1 to 64 that the replies use, so an entry that still holds it
    // was not written.
    for (auto& r : batch.ResultItems) r = {0xFFFF, -1};
    Error e = QueryDedupChunkGroup(*s_, bg_, c.pool, batch);
    if (c.decodeError) {
      EXPECT_FALSE(e.Is<DedupChunksQryError>()) << e.Message();
      EXPECT_TRUE(e);
    } else {
      ASSERT_TRUE(e.Is<DedupChunksQryError>()) << e.Message();
      EXPECT_EQ(e.As<DedupChunksQryError>()->ChunkCount, c.count);
      EXPECT_EQ(e.As<DedupChunksQryError>()->ResultCode, c.rc);
    }
    // Results are stored from the front as they are decoded: nine remain after the truncated
    // reply, but none after the one announcing 65, more than the batch can hold.
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(batch.ResultItems[i].Seq != 0xFFFF, i < c.filled) << i;
  }
}

}  // namespace
}  // namespace jorv::api
