// The object, file-space, chunk and container verbs against the stand-in
// over real TLS: every verb the agents send is decoded and logged with its
// named fields, and every answer the client decodes travels from the
// stand-in's encoder through TLS into the client's decoder unchanged.
#include <nlohmann/json.hpp>

#include "api/chunk_verbs.h"
#include "api/fs_verbs.h"
#include "api/ingest_verbs.h"
#include "api/objects.h"
#include "api/proto_errors.h"
#include "api/query_verbs.h"
#include "api/recon_order.h"
#include "api/testing_util.h"
#include "api/txn_verbs.h"
#include "platform/storage-server/handler.h"
#include "platform/storage-server/standin_test_fixture.h"

namespace jorv::platform::storageserver {
namespace {

using namespace api;
using api::testing::Digest;
using api::testing::Must;

// Byte i is seed + 7 * i modulo 256, so Body(5000, 1) starts 1, 8, 15. As 7 is odd, the pattern
// repeats only after 256 bytes, and a body shifted by fewer bytes than that compares unequal.
Bytes Body(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// One verb the agents send, and the field its record begins with.
struct Request {
  VerbWrapper verb;
  // Must match the logged JSON key exactly, case included: the records spell similar fields
  // "FSID", "FsId" and "fsID".
  std::string firstField;  // "" for a verb without record
};

// Builds valid verbs without needing a server. The test takes the expected name and payload length
// from the verb itself, so a new entry needs only the verb and the key of its first field.
std::vector<Request> Requests() {
  const Bytes sha(20, 0x5A);
  ChunksQryBatch batch;
  // Count is kept by hand and has to agree with the number of QueryItems filled in below.
  batch.Count = 2;
  batch.QueryItems[0] = {1, 4096, Digest(1)};
  batch.QueryItems[1] = {2, 8192, Digest(2)};
  const PaChunkRequestDesc chunks[] = {{Digest(3), 100}, {Digest(4), 200}};
  PaChunkDesc desc;
  desc.ChunkID = 9;
  desc.Digest = Digest(5);
  const PaChunkDesc descs[] = {desc};
  const uint64_t members[] = {11, 12};
  std::string blob = objInfoWrapper::ForSize(10, {}).encode();
  return {
      {Must(NewBackInsNormEnhancedVerb("NODE1", "linux", "DOM", "/vol", ObjTypeFile, "/jorv", "17", "CG", "MC", "",
                                       blob, 10)),
       "Version"},
      {NewPaMbInsVerb(3, 4, 5, 0, 1 << 20), "Version"},
      {NewStreamMarkerVerb(FiledataStreamMarker), "MarkerType"},
      {Must(NewDistDedupChunkVerb(4096, sha, false, 0, false, CipherTypeNone, {}, {})), "Version"},
      {Must(NewDistNonDedupChunkVerb(0, 0, {}, InlineXxHashDigestType, true, true, 0, false, CipherTypeNone, {}, {},
                                     {}, 0)),
       "Version"},
      {Must(NewEndDataStreamVerb(sha, CryptoSHA1DigestType)), "Version"},
      {Must(newBackUpdAttrVerb(3, ObjTypeFile, "/jorv", "17", backupdObjInfo, blob)), "FSID"},
      {Must(newGroupHandlerVerb(groupActionRemove, 10, members)), "Action"},
      {Must(NewBackQryVerb("NODE1", 3, "/jorv", "\x18", ObjStateActive, true)), "Node"},
      {Must(newBackQryEnhanced3VerbByName("NODE1", 3, "/b", "head", ObjTypeGroupLeader, ObjStateActive)), "Node"},
      {Must(NewPSQryVerb("NODE1")), "Node"},
      {Must(NewPaObjQryNameVerb(3, 0, "/jorv", "17", ObjStateActive)), "FSID"},
      {NewPaObjQryParentObjIdVerb(3, 0, 0, ObjStateActive), "Version"},
      {NewPaObjQryObjIdVerb(3, 0, 17), "Version"},
      {NewObjRtrvVerb(17, mbRepository), "Repository"},
      {NewObjRtrvPartialVerb(17, 4096, 100, backupRepository), "Repository"},
      {Must(NewFSAddVerb("/vol", "API:Jorv", "", '/')), "FSName"},
      {MakeVerb(VB_FSDel, FSDelVerb{3, 2}).value(), "FSID"},
      {Must(NewFSQryEnhancedVerb("NODE1", "\x18")), "Version"},
      {MakeVerb(VB_PaFsQry, PaFsQryVerb{3}).value(), "FsId"},
      {MakeVerb(VB_PaFsUpd, PaFsUpdVerb{3, 0, 1}).value(), "FsId"},
      {MakeVerb(VB_NodeQueryInodeHwm).value(), ""},
      {MakeVerb(VB_PaQryStgpoolStats, PaQryStgpoolStatsVerb{1, 2}).value(), "Version"},
      {MakeVerb(VB_MBQueryIdent, ObjMbQueryVerb{3, 0, 5, 17}).value(), "FsId"},
      {MakeVerb(VB_MBUpdateIdent, ObjMbUpdateVerb{3, 0, 5, 17, 0, 0}).value(), "FsId"},
      {Must(NewBackUpdObjByIdVerb(3, 17, 10, 0, blob)), "Version"},
      {MakeVerb(VB_PaObjDel, PaObjDelVerb{1, 3, 0, 17}).value(), "Version"},
      {MakeVerb(VB_PaObjUpdPrepare, PaObjUpdPrepareVerb{1, 3, 0, 5, 17, 0, 1}).value(), "Version"},
      {MakeVerb(VB_PaGetObjRefCount, PaGetObjRefCount{1, 3, 17}).value(), "Version"},
      {Must(NewPaRenameVerb(3, 0, ObjTypeFile, 17, "/jorv", "18", 0)), "Version"},
      {Must(newBackDelVerb(3, 1, ObjTypeFilesAndDirs, "/jorv", "17")), "fsID"},
      {Must(NewDedupChunkQryVerb("POOL", 4096, sha)), "Version"},
      {Must(NewPaDedupChunksQryVerb(2, batch)), "Version"},
      {Must(NewPaChunkRefreshVerb(2, 0, chunks)), "Version"},
      {Must(NewPaChunkRequestVerb(2, 0, chunks)), "Version"},
      {Must(NewPaChunkInsertVerb(2, descs)), "Version"},
      {NewRequestChunkIDsVerb(2), "NumChunks"},
      {Must(NewAllocateCntrSpaceVerb(1 << 20, "CPOOL")), "EstSize"},
      {NewPaBeginUploadCntrsVerb(2), "Version"},
      {NewPaUploadContainerVerb(7, 1, 4096, 3, 0), "Version"},
      {NewPaEndUploadCntrsVerb(0), "Version"},
      {NewPaDownloadReconOrderVerb(17), "Version"},
  };
}

// Each verb gets a connection of its own because its answer is never read: bytes left unread, or a
// connection the server ended, cannot disturb the next verb. An ASSERT that fails stops the whole
// loop at that verb, and the trace names it.
TEST_F(StandinTest, EveryDataVerbIsDecodedAndLoggedWithItsFields) {
  for (const auto& r : Requests()) {
    std::string name = r.verb.VerbName();
    SCOPED_TRACE(name);
    auto c = Dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->SignOn(Identity("NODE1", "node-pw-1"), {}).ok());
    // Taken after the sign-on, so that the verbs of the sign-on itself stay out of the single
    // entry expected below.
    uint64_t before = server_->verbLog().LastSeq();
    ASSERT_FALSE(c->channel().writeVerb(c->ctx(), r.verb));
    // Whatever the answer (the verbs gain behaviour family by family), the
    // verb is logged with its decoded fields as it arrives.
    ASSERT_TRUE(Eventually([&] { return !server_->verbLog().Since(before).empty(); }));
    auto log = server_->verbLog().Since(before);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].name, name);
    EXPECT_EQ(log[0].payloadLen, r.verb.Payload.size());
    // With exceptions turned off, malformed JSON gives a discarded value. That fails the is_object
    // check, which prints the raw text, instead of throwing out of the test.
    auto fields = nlohmann::json::parse(log[0].fieldsJson, nullptr, false);
    ASSERT_TRUE(fields.is_object()) << log[0].fieldsJson;
    // A verb without a record still has to log a JSON object; just the key check is skipped.
    if (!r.firstField.empty()) {
      EXPECT_TRUE(fields.contains(r.firstField)) << log[0].fieldsJson;
    }
  }
}

TEST_F(StandinTest, DecodedFieldsShowTheItemsTheyReference) {
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SignOn(Identity("NODE1", "node-pw-1"), {}).ok());
  uint64_t before = server_->verbLog().LastSeq();
  // The object id 17 and the parent id 9 differ, as do the two name parts, so fields decoded in
  // swapped order would show.
  ASSERT_FALSE(c->channel().writeVerb(c->ctx(), Must(NewPaRenameVerb(3, 0, ObjTypeFile, 17, "/new", "name", 9))));
  ASSERT_TRUE(Eventually([&] { return server_->verbLog().Since(before).size() == 1; }));
  // Indexing [0] relies on the wait above having seen exactly one entry.
  auto f = nlohmann::json::parse(server_->verbLog().Since(before)[0].fieldsJson);
  EXPECT_EQ(f["ObjID"], 17);
  EXPECT_EQ(f["ParentObjID"], 9);
  // The record itself holds only a reference to the string; "text" is what the log resolved it to
  // from the verb's variable part.
  EXPECT_EQ(f["NewHL"]["text"], "/new");
  EXPECT_EQ(f["NewLL"]["text"], "name");
  EXPECT_EQ(f["DataOffset"], 66);
}

// Each request is answered with these verbs, built with the api codec as
// the stand-in's handlers build theirs.
struct Exchange {
  std::string name;
  // Only its verb type selects the handler in DataVerbRoundTrip, which ignores the contents. Two
  // exchanges therefore must not share a request type.
  VerbWrapper request;
  // Sent in this order, and read back by the test in the same order.
  std::vector<VerbWrapper> answers;
};

// The payload carries whatever follows the fixed record: the variable part its fields point into,
// packed result entries, or a streamed body. It stays empty for answers that are a record alone.
VerbWrapper Answer(uint32_t code, Record rec, Bytes payload = {}) {
  return MakeVerb(code, std::move(rec), std::move(payload)).value();
}

// The server's handlers and the test each call this separately, and the test compares what arrives
// with its own copy. Everything built here must therefore come out the same on every call; a clock
// reading or random value would make the two lists differ.
std::vector<Exchange> Exchanges() {
  std::string blob = objInfoWrapper::ForSize(10, {}).encode();
  // Add appends a string to one shared buffer and returns the reference that goes into the record.
  // The references mean something only together with the bytes from the same VarPart.
  VarPart q;
  BackQryRespEnhanced3Verb obj;
  obj.FSID = 3;
  obj.ObjectType = ObjTypeFile;
  // The marker sits inside the name on purpose: it travels in the raw bytes, while toString is
  // expected to give "/jorv" without it.
  obj.HL = q.Add(std::string("/jo") + std::string(unicodeMagic) + "rv");
  obj.LL = q.Add("17");
  obj.Owner = q.Add("");
  // The two halves form one 64-bit id: 1 * 2^32 + 2 = 0x100000002, which the test expects from
  // ObjectID().
  obj.VersIDHi = 1;
  obj.VersIDLo = 2;
  obj.ObjectState = ObjStateActive;
  obj.InsDate = {2026, 12, 15, 6, 7, 8};
  obj.ObjInfo = q.Add(blob);
  obj.GroupType = 2;
  obj.GroupObjIDLO = 9;
  obj.OnTape = onTapeFalse;
  // Taken once the last string has been added, since this buffer becomes the payload of the answer
  // that carries obj.
  Bytes qVar = q.Take();

  VarPart f;
  FSQryRespEnhanced2Verb fs;
  fs.Version = 2;
  fs.DataOffset = 154;
  fs.FSName = f.Add("/vol");
  fs.FSID = 3;
  fs.FSType = f.Add("API:Jorv");
  fs.BackStartDate = {2026, 1, 2, 3, 4, 5};
  // The set bit lies above the low 32 bits, so a decoder that kept only the lower half would read
  // 0.
  fs.StrivelSize = 1ULL << 40;
  fs.MacAddress = f.Add("00:11:22:33:44:55");
  Bytes fVar = f.Take();

  // Result entries are packed back to back with nothing between them; the answer's record states
  // how many follow, here 2.
  Bytes results;
  Pack(PaChunksQryResult{1, DedupChunkQryFound}, results);
  Pack(PaChunksQryResult{2, DedupChunkQryNotFound}, results);
  Bytes chunkResults;
  Pack(PaChunkRequestResult{Digest(3), 100, 0}, chunkResults);
  Bytes insertResults;
  Pack(JorvChunkResp{9, 0}, insertResults);
  Bytes ids;
  Pack(BackInsObjIdRespVerb{100}, ids);  // two big-endian int64 ids
  Pack(BackInsObjIdRespVerb{101}, ids);
  Bytes cntrs;
  Pack(PaCntrResult{7, 0}, cntrs);
  std::vector<ReconOrderEntry> entries(3);
  // Each entry is told apart by its index: entry 1 has offset 4096, chunk id 501 and Digest(1).
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = {i * 4096, 4224, 500 + i, 1, 4, Digest(uint8_t(i))};
  // One cut gives two responses. The first carries all of entry 0 and the first 20 bytes of entry
  // 1, the second the rest of entry 1 and all of entry 2.
  const size_t splitInsideSecond[] = {ReconOrderEntrySize + 20};
  auto recon = ReconOrderResponses(17, entries, splitInsideSecond);

  // The position of "query" matters: the round-trip test fetches it as element 3. Some values are
  // chosen for their range, such as an insert id with bits in both 32-bit halves, a reference
  // count of -1, and a retrieval that ends with AbortSystemError after its data, as a failure code
  // must arrive intact too.
  return {
      {"object insert", Must(NewBackInsNormEnhancedVerb("N", "linux", "D", "/v", ObjTypeFile, "/j", "1", "C", "M", "",
                                                        blob, 10)),
       {Answer(VB_BackInsObjIdResp, BackInsObjIdRespVerb{0x7FFFFFFF00000001LL})}},
      {"megablock insert", NewPaMbInsVerb(3, 4, 5, -1, 1 << 20), {Answer(VB_BackInsObjIdResp, BackInsObjIdRespVerb{0})}},
      {"update prepare", MakeVerb(VB_PaObjUpdPrepare, PaObjUpdPrepareVerb{1, 3, 0, 5, 17, 0, 1}).value(),
       {Answer(VB_BackInsObjIdResp, BackInsObjIdRespVerb{18})}},
      {"query", Must(NewBackQryVerb("N", 3, "/jorv", "\x18", ObjStateActive, true)),
       {Answer(VB_BackQryRespEnhanced3, obj, qVar), Answer(VB_EndTxn, endTxnVerb{VoteCommit, 0})}},
      {"retrieve", NewObjRtrvVerb(0x100000002ULL, mbRepository),
       {Answer(VB_BeginObjData, BeginObjDataVerb{1, 2}), Answer(VB_ExtData, ExtDataVerb{}, Body(5000, 1)),
        Answer(VB_EndObjData, EndObjDataVerb{1, 2, 0})}},
      {"retrieve a range", NewObjRtrvPartialVerb(0x100000002ULL, 10, 20, backupRepository),
       {Answer(VB_BeginObjData, BeginObjDataVerb{1, 2}),
        Answer(VB_PartialObjDataEnh, PartialObjDataEnhVerb{}, Body(20, 2)),
        Answer(VB_EndObjData, EndObjDataVerb{1, 2, AbortSystemError})}},
      {"policy set", Must(NewPSQryVerb("N")),
       {Answer(VB_PSQryResp, PSQryRespVerb{NfVchar{0, 6}}, Bytes{0, 6, 0x07, 0xDA, 'D', 0})}},
      {"file spaces", Must(NewFSQryEnhancedVerb("N", "\x18")), {Answer(VB_FSQryRespEnhanced2, fs, fVar)}},
      {"agent-protocol type", MakeVerb(VB_PaFsQry, PaFsQryVerb{3}).value(),
       {Answer(VB_PaFsQryResp, PaFsQryRespVerb{77, 1})}},
      {"inode high-water mark", MakeVerb(VB_NodeQueryInodeHwm).value(),
       {Answer(VB_QryInodeResp, QryINodeRespVerb{1ULL << 50})}},
      {"pool statistics", MakeVerb(VB_PaQryStgpoolStats, PaQryStgpoolStatsVerb{1, 2}).value(),
       {Answer(VB_PaQryStgpoolStatsResp, PaQryStgpoolStatsRespVerb{1, 10, 1000, 600, 400, 1, 0})}},
      {"megablock list", MakeVerb(VB_MBQueryIdent, ObjMbQueryVerb{3, 0, 5, 17}).value(),
       {Answer(VB_MBQueryResp, ObjMbQueryRespVerb{0, 40}), Answer(VB_MBQueryResp, ObjMbQueryRespVerb{1, 41})}},
      {"reference count", MakeVerb(VB_PaGetObjRefCount, PaGetObjRefCount{1, 3, 17}).value(),
       {Answer(VB_PaObjRefCountResp, PaObjRefCountRespVerb{-1})}},
      {"one chunk query", Must(NewDedupChunkQryVerb("POOL", 4096, Bytes(20, 1))),
       {Answer(VB_DedupChunkQryResp, DedupChunkQryRespVerb{1, 28, 4096, {}, 1, {}})}},
      {"chunk batch query", Must(NewPaDedupChunksQryVerb(2, ChunksQryBatch{})),
       {Answer(VB_PaDedupChunksQryResp, PaDedupChunksQryRespVerb{1, 27, 2, 0, {0, 12}}, results)}},
      {"chunk refresh", Must(NewPaChunkRefreshVerb(2, 0, {})), {Answer(VB_PaChunkRefreshResp, ChunkRefreshRespVerb{1})}},
      {"chunk request", MakeVerb(VB_PaChunkRequest, PaChunkRequestVerb{{1, 25, 2, 0, 0}}).value(),
       {Answer(VB_PaChunkRequestResp, PaChunkRequestRespVerb{1, 27, 1, 0, 100}, chunkResults),
        Answer(VB_StreamMarker, StreamMarkerVerb{FiledataStreamMarker}), Answer(VB_ExtData, ExtDataVerb{}, Body(100, 3)),
        Answer(VB_PaChunkEndRequestResp, PaChunkEndRequestRespVerb{0})}},
      {"chunk insert", MakeVerb(VB_PaChunkInsert, PaChunkInsertVerb{1, 23, 2, 0}).value(),
       {Answer(VB_PaChunkInsertResp, PaChunkInsertRespVerb{1, 23, 0, 0}, insertResults)}},
      {"chunk ids", NewRequestChunkIDsVerb(2),
       {Answer(VB_RequestChunkIDsResp, RequestChunkIDsRespVerb{2}, ids)}},
      {"container space", Must(NewAllocateCntrSpaceVerb(1 << 20, "CPOOL")),
       {Answer(VB_AllocateCntrSpaceResp, AllocateCntrSpaceRespVerb{1})}},
      {"begin upload", NewPaBeginUploadCntrsVerb(2),
       {Answer(VB_PaBeginUploadCntrsRespIdent, PaBeginUploadCntrsRespVerb{1, 0})}},
      {"end upload", NewPaEndUploadCntrsVerb(0),
       {Answer(VB_PaEndUploadCntrsRespIdent, PaEndUploadCntrsRespVerb{1, 27, 1, UploadCntrsResultPartiallySuccessful,
                                                                      {0, 8}},
               cntrs)}},
      {"recon order", NewPaDownloadReconOrderVerb(17), recon},
  };
}

// Runs the fixture's server with one canned handler for each exchange. The handlers are registered
// for the signed-on phase, so a test has to sign on before it sends any of the requests.
class DataVerbRoundTrip : public StandinTest {
 protected:
  ServerOptions Options() override {
    ServerOptions o;
    o.extraHandlers = [](HandlerRegistry& r) {
      for (auto& ex : Exchanges()) {
        // Copied, and captured by value below, because the list from Exchanges() is gone once this
        // loop ends while the handler is called much later.
        auto answers = ex.answers;
        r.AddBare(ex.request.VerbIDType(), Phase::SignedOn,
                  [answers](Conversation& c, const VerbWrapper&) -> Error {
                    for (const auto& a : answers) {
                      // A failed reply ends the handler at once with that error; the remaining
                      // answers are not sent.
                      if (Error e = c.Reply(a)) return e;
                    }
                    return {};
                  });
      }
    };
    return o;
  }
};

Bytes Encoded(const VerbWrapper& w) {
  Bytes buf;
  // The view may refer to buf, which dies on return, so the bytes are copied into the result.
  ByteView v = w.ToSlice(buf);
  return Bytes(v.begin(), v.end());
}

// Every record the client decodes, sent by the stand-in over TLS, arrives
// field for field; streamed bodies arrive byte for byte after their header.
TEST_F(DataVerbRoundTrip, EveryAnswerTheClientDecodesCrossesTlsUnchanged) {
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SignOn(Identity("NODE1", "node-pw-1"), {}).ok());
  // All exchanges share one connection, so every answer has to be read completely before the next
  // request goes out. Anything left over would be taken for the start of the following exchange.
  for (const auto& ex : Exchanges()) {
    SCOPED_TRACE(ex.name);
    ASSERT_FALSE(c->channel().writeVerb(c->ctx(), ex.request));
    for (const auto& sent : ex.answers) {
      SCOPED_TRACE(sent.VerbName());
      auto got = c->channel().readVerb(c->ctx());
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_TRUE(got->Residual.has_value());
      EXPECT_FALSE(got->ShortRecord);
      EXPECT_EQ(got->VerbIDType(), sent.VerbIDType());
      // For a streamed verb readVerb stops after the header. The body, VerbSize() less
      // extDataVerbSize bytes (5000 for the "retrieve" exchange), must be drained here before the
      // next verb can be read.
      if (IsStreamedVerb(got->ExtType())) {
        Bytes body;
        auto [n, err] = c->channel().readData(c->ctx(), got->VerbSize() - extDataVerbSize, [&](ByteView b) {
          // The body may come in several pieces, so each one is appended; the empty Error lets the
          // reading go on.
          body.insert(body.end(), b.begin(), b.end());
          return Error();
        });
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(body, sent.Payload);
        // Puts the drained body back into the verb, so that its re-encoding below can equal that
        // of the verb sent.
        got->Payload = body;
      }
      // Encoding the decoded verb again compares all its fields at once: a value lost or altered
      // in decoding gives different bytes.
      EXPECT_EQ(Encoded(*got), Encoded(sent));
    }
  }
  // What the client reads out of them.
  auto again = Exchanges();
  // The query is sent a second time because the loop above has already consumed its first answers.
  ASSERT_FALSE(c->channel().writeVerb(c->ctx(), again[3].request));
  auto obj = c->channel().readVerb(c->ctx());
  ASSERT_TRUE(obj.ok());
  const auto* r = obj->As<BackQryRespEnhanced3Verb>();
  // As gives null when the verb holds another record type, so this check has to come before r is
  // used.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->HL.toString(obj->Payload).value(), "/jorv");
  EXPECT_EQ(r->ObjectID(), 0x100000002ULL);
  // Only the low half was set in Exchanges, so the combined group id is just 9.
  EXPECT_EQ(r->GroupID(), 9u);
  objInfoWrapper info;
  ASSERT_FALSE(info.parse(r->ObjInfo.toString(obj->Payload).value()));
  EXPECT_EQ(info.StrivelObjectInfo.Size, 0u);
  ASSERT_TRUE(c->channel().readVerb(c->ctx()).ok());  // its VB_EndTxn
}

// The recon order through the stand-in: the parser joins the entry split
// across the two responses and ends with the abort vote the stand-in's
// transaction handler confirms.
TEST_F(DataVerbRoundTrip, ReconOrderSplitInsideAnEntryOverTls) {
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SignOn(Identity("NODE1", "node-pw-1"), {}).ok());
  // Marks the log after the sign-on, leaving only the verbs of the download to be counted below.
  uint64_t before = server_->verbLog().LastSeq();
  auto parser = DownloadReconOrder(c->ctx(), c->channel(), 17);
  ASSERT_TRUE(parser.ok()) << parser.error().Message();
  std::vector<ReconOrderEntry> got;
  for (;;) {
    // The end of the order is reported as an error too, so every error leaves the loop and e is
    // kept only without one. Any error but EndOfStream also fails the test.
    auto [e, err] = (*parser)->Next();
    if (err) {
      EXPECT_TRUE(err.Is<EndOfStream>()) << err.Message();
      break;
    }
    got.push_back(e);
  }
  ASSERT_EQ(got.size(), 3u);
  // Entry 1 is the one cut in two: 500 + 1 shows that its halves were joined.
  EXPECT_EQ(got[1].ChunkId, 501u);
  // The entry after the cut shows that the parser is still aligned to entry boundaries.
  EXPECT_EQ(got[2].Digest, Digest(2));
  EXPECT_FALSE((*parser)->Close());
  auto log = server_->verbLog().Since(before);
  // Read without waiting, so the vote must already be logged when Close returns.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].name, "VB_BeginTxn");
  EXPECT_EQ(log[1].name, "VB_PaDownloadReconOrderIdent");
  EXPECT_EQ(log[2].name, "VB_EndTxnEnhanced");
  auto vote = nlohmann::json::parse(log[2].fieldsJson);
  // Even a download read to its end closes its transaction with an abort vote, giving the client
  // as the reason.
  EXPECT_EQ(vote["Vote"], VoteAbort);
  EXPECT_EQ(vote["AbortReasonCode"], AbortByClient);
  EXPECT_EQ(vote["Version"], 1);
}

}  // namespace
}  // namespace jorv::platform::storageserver
