/*
 * Drives the insert path against the fixture's server and then looks into its object store, so the
 * tests check what was kept and not only what the calls returned. The helpers make repeatable
 * digests and chunk lists, StoreFile stores one named object, and SendBatch plays a whole batch of
 * megablocks. Failures come either from a fault armed before the call it should hit or from a
 * digest that contradicts the chunks sent. The failure tests then compare object counts or ping
 * the session to show that nothing was left behind.
 */
#include "api/ingest.h"

#include <gtest/gtest.h>

#include "api/batch_ingest.h"
#include "api/ingest_verbs.h"
#include "api/literal_name.h"
#include "api/object_meta_ops.h"
#include "api/ops_test_fixture.h"
#include "api/proto_errors.h"

namespace jorv::api {
namespace {

using testing::OpsTest;

// Repeatable filler, not a hash. For n = 1000 the first bytes are 27 and 34: 31000 + 3 cut to a
// byte, then 7 more. The first byte fixes the rest, so at most 256 different digests exist and
// large batches repeat some.
Sha1Digest Digest(uint32_t n) {
  Sha1Digest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(n * 31 + i * 7 + (n >> 8));
  return d;
}

// Offsets run on without gaps and sizes lie between 4096 and 10240. Entries(3, 1) gives sizes
// 4160, 4224 and 4288 at offsets 0, 4160 and 8384.
std::vector<ReconOrderEntry> Entries(size_t n, uint32_t seed) {
  std::vector<ReconOrderEntry> out(n);
  uint64_t off = 0;
  for (size_t i = 0; i < n; ++i) {
    out[i].Offset = off;
    out[i].Size = 4096 + static_cast<uint32_t>((seed + i) % 97) * 64;
    out[i].Digest = Digest(seed * 1000 + static_cast<uint32_t>(i));
    off += out[i].Size;
  }
  return out;
}

// The storage class stays empty, so SendObjBegin has to fill it in.
Object FileObject(const Filespace& fs, std::string ll) {
  Object o;
  o.Filespace = fs;
  o.ObjectName = {"/", std::move(ll)};
  o.ObjectType = ObjTypeFile;
  o.Size = 12345;
  o.Mode = 0644;
  return o;
}

class IngestTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    fs_ = MakeFS("/vol1");
  }
  // A file object stored in a transaction of its own.
  uint64_t StoreFile(const std::string& ll) {
    Object o = FileObject(fs_, ll);
    auto id = SendObjBegin(*s_, bg_, o, false, {}, 0);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. A failed begin
    // yields 0, which is never a valid id.
    EXPECT_TRUE(id.ok()) << id.error().Message();
    EXPECT_FALSE(SendObjEnd(*s_, bg_, o, {}));
    return id.ok() ? *id : 0;
  }
  Filespace fs_;
};

TEST_F(IngestTest, ObjectWithChunkListIsStoredWithItsBlob) {
  Object o = FileObject(fs_, "file1");
  auto id = SendObjBegin(*s_, bg_, o, false, {}, 0);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(o.S3StorageClass, "STANDARD");
  auto entries = Entries(3, 1);
  ASSERT_FALSE(SendStreamMarker(*s_, bg_, FiledataStreamMarker));
  std::vector<StreamChunk> chunks;
  for (auto& e : entries) {
    // sendData is false: the digest and size of the chunk travel, but none of its bytes.
    ASSERT_FALSE(SendDistDedupChunk(*s_, bg_, 0, *id, e.Size, e.Digest, false, 0, false, 0, {}, {}));
    // The chunk keeps a view of the digest, so entries must stay unchanged until the stream digest
    // is computed. The loop takes references for the same reason.
    chunks.push_back({e.Digest, e.Size});
  }
  ASSERT_FALSE(SendEndDataStream(*s_, bg_, ReconOrderDigest(chunks), CryptoSHA1DigestType));
  ASSERT_FALSE(SendObjEnd(*s_, bg_, o, {}));

  // The lambda returns by value, so the checks below work on a copy of the stored object.
  auto stored = Stored([&](const ss::ObjectStore& st) { return *st.FindObject(*id); });
  EXPECT_EQ(stored.hl, "/");
  EXPECT_EQ(stored.ll, "file1");
  EXPECT_EQ(stored.fsId, fs_.ID);
  EXPECT_EQ(stored.mgmtClass, "STANDARD");
  EXPECT_EQ(stored.chunks.size(), 3u);
  objInfoWrapper w;
  ASSERT_FALSE(w.parse(stored.objInfo));
  EXPECT_EQ(w.StrivelObjectInfo.Size, 12345u);
  EXPECT_EQ(w.StrivelObjectInfo.Mode, 0644u);
}

TEST_F(IngestTest, WrongDigestsAreRefusedByTheServer) {
  auto entries = Entries(4, 2);
  std::vector<StreamChunk> chunks;
  for (auto& e : entries) chunks.push_back({e.Digest, e.Size});
  Bytes good = ReconOrderDigest(chunks);
  Bytes flipped = good;
  // Byte 19 is the last of the 20, so the digest is wrong by the least possible amount.
  flipped[19] ^= 1;
  // A recipe without the sizes, as a careless client would compute it.
  Bytes noSizes(20);
  {
    std::vector<StreamChunk> zero = chunks;
    for (auto& c : zero) c.size = 0;
    // Each entry still adds eight zero bytes to the hash, so the input keeps its length and only
    // the size values are lost.
    noSizes = ReconOrderDigest(zero);
  }
  // The chunks sent are the same in every case. The last two cases also share their digest bytes,
  // so the declared type alone decides whether the server accepts them.
  struct Case {
    const char* name;
    Bytes digest;
    int32_t type;
    bool stored;
  } cases[] = {
      {"recomputed", good, CryptoSHA1DigestType, true},
      {"one bit off", flipped, CryptoSHA1DigestType, false},
      {"sizes left out", noSizes, CryptoSHA1DigestType, false},
      {"xxHash recipe under the SHA-1 type", ExtAttrDigest(chunks), CryptoSHA1DigestType, false},
      {"xxHash recipe", ExtAttrDigest(chunks), InlineXxHashDigestType, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, since accepted megablocks remain in the store.
    size_t before = ObjectCount();
    Object mb = FileObject(fs_, "");
    auto id = SendObjBegin(*s_, bg_, mb, true, {}, -1);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    ASSERT_FALSE(SendStreamMarker(*s_, bg_, FiledataStreamMarker));
    for (auto& e : entries) ASSERT_FALSE(SendDistDedupChunk(*s_, bg_, 0, *id, e.Size, e.Digest, false, 0, false, 0, {}, {}));
    ASSERT_FALSE(SendEndDataStream(*s_, bg_, c.digest, c.type));
    // The stream calls above succeed even with a wrong digest; the refusal arrives with the
    // commit.
    Error end = SendObjEnd(*s_, bg_, mb, {});
    if (c.stored) {
      EXPECT_FALSE(end) << end.Message();
      EXPECT_EQ(ObjectCount(), before + 1);
    } else {
      // As gives null for no error or another kind of error, so this must hold before the next
      // line dereferences it.
      ASSERT_TRUE(end.As<AbortError>());
      EXPECT_EQ(end.As<AbortError>()->AbortReason, AbortSystemError);
      EXPECT_EQ(ObjectCount(), before);
    }
  }
}

TEST_F(IngestTest, FailuresOfTheInsertTransaction) {
  // ObjId 0 from the server: the transaction stays open until aborted.
  Object o = FileObject(fs_, "file1");
  ss::Fault zero;
  zero.verb = VB_BackInsNormEnhanced;
  // One hit only, so the later inserts in this test receive real ids.
  zero.count = 1;
  zero.result = 0;
  Arm(zero);
  auto id = SendObjBegin(*s_, bg_, o, false, {}, 0);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(), "Server returned object ID 0 when creating new object");
  EXPECT_FALSE(AbortTransaction(*s_, bg_));
  EXPECT_EQ(ObjectCount(), 0u);

  // The commit aborted by the server: its reason in context AbortObject,
  // and nothing left behind.
  Arm(AbortOn(VB_EndTxnEnhanced, AbortNoStorageSpace));
  // The fault sits on the end verb, so the begin still succeeds and the commit alone fails.
  ASSERT_TRUE(SendObjBegin(*s_, bg_, o, false, {}, 0).ok());
  Error end = SendObjEnd(*s_, bg_, o, {});
  EXPECT_EQ(end.Message(), "AbortError: Got reason AbortNoStorageSpace in context AbortObject.");
  EXPECT_EQ(ObjectCount(), 0u);

  // The client's abort succeeds whatever reason the server's answer carries.
  Arm(AbortOn(VB_EndTxnEnhanced, AbortSystemError));
  ASSERT_TRUE(SendObjBegin(*s_, bg_, o, false, {}, 0).ok());
  EXPECT_FALSE(AbortTransaction(*s_, bg_));
  EXPECT_EQ(ObjectCount(), 0u);

  // Names holding the wildcard are refused before any verb.
  size_t verbs = server_->verbLog().Since(0).size();
  // One name has the wildcard in its low-level part and the other in its high-level part, so both
  // checks are exercised.
  for (ObjectName n : {ObjectName{"/", "a\x18"}, ObjectName{"/\x18", "a"}}) {
    Object w = FileObject(fs_, "");
    w.ObjectName = n;
    EXPECT_TRUE(SendObjBegin(*s_, bg_, w, false, {}, 0).error().Is<WildcardInName>());
  }
  EXPECT_EQ(server_->verbLog().Since(0).size(), verbs);

  // An unknown storage class is refused before the transaction opens.
  o.S3StorageClass = "standard";
  EXPECT_TRUE(SendObjBegin(*s_, bg_, o, false, {}, 0).error().Is<InvalidDestination>());
  EXPECT_FALSE(s_->Ping(bg_));
}

// One batch as the upload journal sends it.
Error SendBatch(Session& s, const Context& ctx, const Filespace& fs, uint64_t fileID, int count, size_t entries,
                std::vector<uint64_t>* ids, int corruptAt = -1) {
  // corruptAt picks the megablock whose stream contradicts its digest; -1 matches none, as seq
  // starts at 0.
  Object first;
  first.Filespace = fs;
  auto pc = SendObjBatchBegin(s, ctx, first, {});
  // No abort here: a batch refused at its begin leaves no transaction open, which
  // FailedBatchesLeaveNothing checks for a refused class.
  if (!pc) return pc.error();
  Error err;
  for (int seq = 0; seq < count && !err; ++seq) {
    Object mb;
    mb.Filespace = fs;
    mb.Size = 1 << 20;
    auto id = SendMbForBatch(s, ctx, *pc->standard, mb, seq);
    if (!id) {
      err = id.error();
      break;
    }
    if (ids) ids->push_back(*id);
    auto es = Entries(entries, static_cast<uint32_t>(seq));
    // Needs at least one entry. For seq 5 with 10 entries the last size is 4992, so 4993 is sent
    // while the digest covers 4992.
    if (seq == corruptAt) es.back().Size += 1;  // the stream names another size than the digest covers
    if (seq == corruptAt) {
      // SendMbDataStream takes no digest, so the mismatch has to be assembled from the single
      // verbs. orig must outlive chunks, which view its digests.
      std::vector<StreamChunk> chunks;
      auto orig = Entries(entries, static_cast<uint32_t>(seq));
      for (auto& e : orig) chunks.push_back({e.Digest, e.Size});
      err = SendStreamMarker(s, ctx, FiledataStreamMarker);
      if (!err) err = SendDistNonDedupChunk(s, ctx, 0, 0, {}, InlineXxHashDigestType, true, true, 0, false, 0, {}, {}, {}, 0);
      for (auto& e : es)
        if (!err) err = SendDistDedupChunk(s, ctx, 0, *id, e.Size, e.Digest, false, 0, false, 0, {}, {});
      if (!err) err = SendEndDataStream(s, ctx, ReconOrderDigest(chunks), CryptoSHA1DigestType);
    } else {
      err = SendMbDataStream(s, ctx, *id, es);
    }
    // Ties the megablock to position seq of the file, inside the same open transaction.
    if (!err) err = UpdateMbForObj(s, ctx, fs.ID, 0, fileID, fileID, seq, *id);
  }
  // The result of the abort is dropped so that the caller sees the error that stopped the batch.
  if (err) {
    (void)AbortTransaction(s, ctx);
    return err;
  }
  return SendObjBatchEnd(s, ctx);
}

TEST_F(IngestTest, BatchOf1024MegablocksOf100Chunks) {
  uint64_t file = StoreFile("big");
  ASSERT_NE(file, 0u);
  // A precondition: the session's group limit must admit all 1024 megablocks in one transaction.
  ASSERT_LE(1024, s_->GetTxnGroupLimit());
  std::vector<uint64_t> ids;
  Error err = SendBatch(*s_, bg_, fs_, file, 1024, 100, &ids);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(ids.size(), 1024u);

  auto [list, qerr] = QueryMbForObj(*s_, bg_, fs_.ID, 0, file, file);
  ASSERT_FALSE(qerr) << qerr.Message();
  auto mbs = list->Snapshot();
  ASSERT_EQ(mbs.size(), 1024u);
  // Position seq must hold the id returned for seq, so order is checked as well as presence.
  for (int seq = 0; seq < 1024; ++seq) ASSERT_EQ(mbs[seq], ids[seq]);
  Stored([&](const ss::ObjectStore& st) {
    for (uint64_t id : ids) {
      const auto* mb = st.FindObject(id);
      // mb is tested first, so a missing megablock fails the expectation instead of dereferencing
      // null.
      EXPECT_TRUE(mb && mb->megablock && mb->chunks.size() == 100 && mb->copyGroupId == 3);
    }
    return 0;
  });
}

TEST_F(IngestTest, FailedBatchesLeaveNothing) {
  uint64_t file = StoreFile("f");
  // The count includes the file itself, so equality later means that every megablock is gone.
  const size_t before = ObjectCount();
  // One megablock whose stream does not match its digest fails the batch.
  Error err = SendBatch(*s_, bg_, fs_, file, 8, 10, nullptr, 5);
  ASSERT_TRUE(err.As<AbortError>()) << err.Message();
  EXPECT_EQ(err.As<AbortError>()->AbortReason, AbortSystemError);
  EXPECT_EQ(ObjectCount(), before);

  // An injected abort at the commit gives the server's reason, exactly.
  Arm(AbortOn(VB_EndTxnEnhanced, AbortNoStorageSpace));
  err = SendBatch(*s_, bg_, fs_, file, 8, 10, nullptr);
  EXPECT_EQ(err.Message(), "AbortError: Got reason AbortNoStorageSpace in context AbortObject.");
  EXPECT_EQ(ObjectCount(), before);
  // The links made by UpdateMbForObj must be undone too, not just the megablocks.
  EXPECT_TRUE(Stored([&](const ss::ObjectStore& st) { return st.FindObject(file)->megablocks.empty(); }));

  // A megablock without chunks: metadata digest type 0, the SHA-1 of nothing.
  ASSERT_FALSE(SendBatch(*s_, bg_, fs_, file, 1, 0, nullptr));
  EXPECT_EQ(ObjectCount(), before + 1);

  // The batch always takes the standard class, and names the object's
  // storage class when that class is not in container storage.
  SetPolicy(R"({"classes": [{"name": "STANDARD", "id": 2,
                "copyGroup": {"id": 3, "name": "STANDARD", "destination": "FILEPOOL", "containerStg": false}},
               {"name": "COLD", "id": 4, "copyGroup": {"id": 5, "name": "COLD", "destination": "C", "containerStg": true}}]})");
  // GLACIER is in neither policy class, yet ClassInvalid is false below: the refusal comes from
  // STANDARD having containerStg false, and only the reported name is taken from the object.
  Object glacier;
  glacier.Filespace = fs_;
  glacier.S3StorageClass = "GLACIER";
  auto pc = SendObjBatchBegin(*s_, bg_, glacier, {});
  ASSERT_FALSE(pc.ok());
  const auto* d = pc.error().As<InvalidDestination>();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->ClassInvalid);
  EXPECT_EQ(d->storageClass, "GLACIER");
  EXPECT_FALSE(s_->Ping(bg_)) << "no transaction is left open";
}

}  // namespace
}  // namespace jorv::api
