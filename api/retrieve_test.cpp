#include "api/retrieve.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <random>

#include "api/ops_test_fixture.h"
#include "api/query_verbs.h"
#include "api/signon_verbs.h"
#include "api/txn_verbs.h"
#include "platform/storage-server/chunk_files.h"
#include "platform/storage-server/handler.h"
#include "platform/storage-server/retrieval_handlers.h"
#include "platform/storage-server/txn_helpers.h"

namespace jorv::api {
namespace {

using testing::OpsTest;

// Returns the raw 20 digest bytes, not hex: this is the form used as the chunk key and copied into
// a request's Digest.
std::string ShaBytes(const std::string& data) {
  unsigned char d[20];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), 20);
}

// The same seed gives the same bytes, so a failure can be repeated. Whole 8-byte words are filled
// and a remainder stays zero: n = 10 gives 8 random bytes and 2 zero bytes.
std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t x = g();
    std::memcpy(&s[i], &x, 8);
  }
  return s;
}

// The sink holds a reference, so the string must outlive it. It appends, so a string used for a
// second retrieval has to be cleared first.
DataSink Into(std::string& out) {
  return [&out](ByteView b) -> Error {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  };
}

class RetrieveTest : public OpsTest {
 protected:
  // Stores data cut into chunks of chunkSize as an object of NODE1.
  uint64_t PutObject(const std::string& data, size_t chunkSize, uint32_t fsId = 0, std::string hl = "",
                     std::string ll = "", std::string blob = "", bool megablock = false) {
    // The ID is taken, the chunks stored and the object entered inside one Write call, and the
    // callback's return value becomes the result of PutObject.
    return server_->state().Write([&](ss::State& s) {
      ss::StoredObject o;
      o.id = s.objects.NextObjectID();
      o.node = "NODE1";
      o.fsId = fsId;
      o.hl = std::move(hl);
      o.ll = std::move(ll);
      o.objInfo = std::move(blob);
      o.objType = ObjTypeFile;
      o.megablock = megablock;
      // substr stops at the end of the data, so the last chunk may be shorter: 2500 bytes at
      // chunkSize 1000 become 1000, 1000 and 500. Empty data gives an object without chunks. A
      // chunkSize of 0 would never advance.
      for (size_t at = 0; at < data.size(); at += chunkSize) {
        std::string piece = data.substr(at, chunkSize);
        o.chunks.push_back({ShaBytes(piece), piece.size()});
        s.chunks.Put(ShaBytes(piece), piece, 0);
      }
      o.size = data.size();
      s.objects.PutObject(o);
      return o.id;
    });
  }
};

TEST_F(RetrieveTest, WholeAndRandomRangesEqualTheSource) {
  // 64 MiB cut at 1 MiB gives 64 chunks, so the random ranges below start and end inside chunks as
  // well as cross their borders.
  const std::string src = RandomBytes(64 << 20, 7);
  const uint64_t id = PutObject(src, 1 << 20);

  Object obj;
  obj.Size = src.size();
  obj.Range = {0, src.size()};
  std::string got;
  got.reserve(src.size());
  ASSERT_FALSE(RetrieveByObjID(*s_, bg_, obj, id, false, Into(got)));
  EXPECT_EQ(obj.Range.Length, 0u);  // [0, Size) went as a whole retrieval
  EXPECT_EQ(obj.Size, src.size());
  EXPECT_TRUE(got == src);
  EXPECT_EQ(Received(VB_ObjRtrv), 1u);

  std::mt19937_64 g(42);
  for (int i = 0; i < 1000; ++i) {
    const uint64_t off = g() % src.size();
    // off is below the size, so the minimum is at least 1 and the modulo is defined. At the last
    // byte it is exactly 1, which makes len 1; no range runs past the end.
    const uint64_t len = 1 + g() % std::min<uint64_t>(256 << 10, src.size() - off);
    Object r;
    r.Size = src.size();
    r.Range = {off, len};
    std::string part;
    ASSERT_FALSE(retrieve(*s_, bg_, r, id, false, Into(part))) << i;
    ASSERT_EQ(part.size(), len) << i;
    ASSERT_TRUE(part == std::string_view(src).substr(off, len)) << i;
  }
  // One partial verb for each pass of the loop: none of the ranges was widened to a whole
  // retrieval or split into several requests.
  EXPECT_EQ(Received(VB_ObjRtrvPartial), 1000u);

  // A range to the end is sent with length 0.
  Object tail;
  tail.Size = src.size();
  tail.Range = {4096, src.size() - 4096};
  std::string t;
  ASSERT_FALSE(retrieve(*s_, bg_, tail, id, false, Into(t)));
  EXPECT_EQ(tail.Range.Length, 0u);
  EXPECT_TRUE(t == std::string_view(src).substr(4096));

  // Whole, with the server asking for confirmation every three verbs.
  server_->SetRetrievalShape(3, 1 << 20);
  Object again;
  std::string w;
  ASSERT_FALSE(SessionRetriever(*s_).retrieve(bg_, again, id, false, Into(w)));
  EXPECT_TRUE(w == src);
  EXPECT_EQ(again.Size, src.size());
  // 64 MiB in pieces of 1 MiB is 64 data verbs. A confirmation after every third makes 21, the
  // last one after verb 63.
  EXPECT_EQ(Received(VB_ConfirmResp), 21u);
}

TEST_F(RetrieveTest, ByNameAndObjectInfo) {
  Filespace fs = MakeFS("/vol1");
  StrivelObjectInfo info;
  info.Size = 5000;
  info.IsMultipart = true;
  info.IsCommitted = true;
  const std::string src = RandomBytes(5000, 3);
  const uint64_t id = PutObject(src, 1000, fs.ID, "/dir", "file", objInfoWrapper::ForSize(5000, info).encode());

  Object obj;
  obj.Filespace = {"NODE1", "/vol1"};
  // Only the names are filled in, so the object has to be found through its file space, HL and LL.
  obj.ObjectName = {"/dir", "file"};
  std::string got;
  ASSERT_FALSE(Retrieve(*s_, bg_, obj, Into(got)));
  EXPECT_TRUE(got == src);

  auto md = ObjectInfo(*s_, bg_, obj);
  ASSERT_TRUE(md.ok()) << md.error().Message();
  EXPECT_EQ((*md)->ObjectID, id);
  EXPECT_EQ(obj.ObjectID, id);
  EXPECT_EQ((*md)->StrivelObjectInfo.Size, 5000u);
  EXPECT_EQ((*md)->ObjectState, ObjStateActive);
  // Counted before the repeated call, so an unchanged count proves that no query was sent. The
  // equal pointers show that the very same entry was handed out.
  const size_t queries = Received(VB_BackQry);
  auto cached = ObjectInfo(*s_, bg_, obj);  // committed multipart: from the cache
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->get(), md->get());
  EXPECT_EQ(Received(VB_BackQry), queries);

  // The copy still carries the ObjectID found above, so the no-match shows that the changed name
  // decides the look-up.
  Object none = obj;
  none.ObjectName.LL = "nothing";
  auto nm = ObjectInfo(*s_, bg_, none);
  ASSERT_FALSE(nm.ok());
  ASSERT_TRUE(nm.error().Is<AbortError>());
  EXPECT_EQ(nm.error().As<AbortError>()->AbortReason, AbortNoMatch);
}

TEST_F(RetrieveTest, ServerAbortsAndChunkDownload) {
  const std::string src = RandomBytes(3000, 5);
  const uint64_t id = PutObject(src, 1000);
  // The object has 3000 bytes: offset 5000 lies behind its end, while 2000 + 2000 starts inside it
  // and ends at 4000. The two therefore give different abort reasons.
  struct Case {
    uint64_t id;
    Range range;
    bool isMb;
    AbortReason want;
  } cases[] = {{999999, {}, false, AbortNoMatch},
               {id, {}, true, AbortNoMatch},  // not a megablock
               {id, {5000, 10}, false, AbortInvalidOffset},
               {id, {2000, 2000}, false, AbortInvalidLength}};
  for (const auto& c : cases) {
    Object o;
    o.Range = c.range;
    std::string sink;
    Error e = retrieve(*s_, bg_, o, c.id, c.isMb, Into(sink));
    ASSERT_TRUE(e.Is<AbortError>()) << e.Message();
    EXPECT_EQ(e.As<AbortError>()->AbortReason, c.want);
    // The refusal comes before any data, so the sink must not have been called with bytes.
    EXPECT_TRUE(sink.empty());
  }

  std::vector<PaChunkRequestDesc> chunks;
  for (size_t at = 0; at < src.size(); at += 1000) {
    PaChunkRequestDesc d;
    const std::string sha = ShaBytes(src.substr(at, 1000));
    std::copy(sha.begin(), sha.end(), d.Digest.begin());
    d.Size = 1000;
    chunks.push_back(d);
  }
  std::string data;
  auto [res, err] = DownloadChunks(*s_, bg_, 1, 0, chunks, Into(data));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(data == src);
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res[2].Size, 1000u);
  // The digest still matches a stored chunk, but digest and size identify it together. The results
  // come back beside the error, so the caller can tell the failed entry from the good one before
  // it.
  chunks[1].Size = 999;  // no such chunk
  std::string part;
  auto [res2, err2] = DownloadChunks(*s_, bg_, 1, 0, chunks, Into(part));
  ASSERT_TRUE(err2.Is<ChunkRequestError>()) << err2.Message();
  EXPECT_EQ(res2[1].RC, 1);
  EXPECT_EQ(res2[0].RC, 0);
}

// The stand-in reads the chunks as it sends them: a chunk file that is gone
// past the first pieces ends the retrieval in an abort the client returns,
// and the session serves the next retrieval.
TEST_F(RetrieveTest, AChunkThatCannotBeReadMidStreamIsAnAbort) {
  const std::string src = RandomBytes(6 << 20, 11);
  const uint64_t id = PutObject(src, 1 << 20);
  // The fifth of six chunks, covering 4 to 5 MiB, so earlier pieces can already be under way when
  // the read fails.
  const std::string lost = server_->state().Read([&](const ss::State& s) {
    return s.chunks.Files()->PathOf(ShaBytes(src.substr(4 << 20, 1 << 20)), 1 << 20);
  });
  ASSERT_TRUE(std::filesystem::remove(lost)) << lost;
  // {0, 0} asks for the whole object. The other range ends 100 bytes before 5 MiB and so still
  // needs the lost chunk. The sink is not compared, since part of the data may have arrived.
  for (const Range r : {Range{0, 0}, Range{100, (5 << 20) - 200}}) {
    Object o;
    o.Size = src.size();
    o.Range = r;
    std::string sink;
    Error e = RetrieveByObjID(*s_, bg_, o, id, false, Into(sink));
    ASSERT_TRUE(e.Is<AbortError>()) << e.Message();
    EXPECT_EQ(e.As<AbortError>()->AbortReason, AbortDataUnavailable);
  }
  const uint64_t other = PutObject(src.substr(0, 3000), 1000);
  Object o;
  std::string got;
  ASSERT_FALSE(RetrieveByObjID(*s_, bg_, o, other, false, Into(got)));
  EXPECT_TRUE(got == src.substr(0, 3000));
}

// Servers the stand-in cannot be made to be: VB_ObjRtrv answered by a
// handler that delivers less than asked (object 1) or sends a verb out of
// place (object 2).
class BadRetrievalTest : public RetrieveTest {
 protected:
  // Registers a handler for VB_ObjRtrv that sends a well-formed sequence of begin, 10 bytes of
  // data and end, with a stray ping before the end for ID 2.
  ss::ServerOptions Options() override {
    ss::ServerOptions o;
    o.extraHandlers = [](ss::HandlerRegistry& r) {
      r.Add<ObjRtrvVerb>(VB_ObjRtrv, ss::Phase::SignedOn, [](ss::Conversation& c, const VerbWrapper& v,
                                                             const ObjRtrvVerb&) -> Error {
        const uint64_t id = RetrievalIDs(v).value().at(0);
        auto send = [&](uint32_t code, Record rec, Bytes payload = {}) {
          return c.Reply(MakeVerb(code, std::move(rec), std::move(payload)).value());
        };
        if (Error e = send(VB_BeginObjData, BeginObjDataVerb{0, 1})) return e;
        if (Error e = send(VB_ExtData, ExtDataVerb{}, Bytes(10, 'x'))) return e;
        if (id == 2)
          if (Error e = send(VB_Ping, PingVerb{})) return e;
        if (Error e = send(VB_EndObjData, EndObjDataVerb{0, 1, 0})) return e;
        return ss::EndQueryTransaction(c, 0);
      });
    };
    return o;
  }
};

TEST_F(BadRetrievalTest, ShortDeliveryAndStrayVerbsAreErrors) {
  Object o;
  o.Size = 100;
  std::string sink;
  Error e = retrieve(*s_, bg_, o, 1, false, Into(sink));
  ASSERT_TRUE(e.Is<IOAmountDiscrepancy>()) << e.Message();
  EXPECT_EQ(e.As<IOAmountDiscrepancy>()->Expected, 100);
  EXPECT_EQ(e.As<IOAmountDiscrepancy>()->Actual, 10);
  // Size is set to the amount received even when the call returns the discrepancy.
  EXPECT_EQ(o.Size, 10u);

  Object unknown;  // size unknown to the caller: what came is what there is
  sink.clear();
  EXPECT_FALSE(retrieve(*s_, bg_, unknown, 1, false, Into(sink)));
  EXPECT_EQ(unknown.Size, 10u);

  Object stray;
  Error e2 = retrieve(*s_, bg_, stray, 2, false, Into(sink));
  EXPECT_TRUE(e2.Is<OutOfSequence>()) << e2.Message();
}

}  // namespace
}  // namespace jorv::api
