// The byte layouts of the ingest, query, file-space and chunk verbs: each
// verb built by its constructor equals the bytes written out by hand from the
// protocol's tables, and decodes back, on the side that receives it, to a
// record that packs to the same bytes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/chunk_verbs.h"
#include "api/fs_verbs.h"
#include "api/ingest_verbs.h"
#include "api/proto_errors.h"
#include "api/query_verbs.h"
#include "api/recon_order.h"
#include "api/testing_util.h"

namespace jorv::api {
namespace {

using testing::Cat;
using testing::Digest;
using testing::ExpectGolden;
using testing::GoldenVerb;
using testing::Hex;
using testing::Must;
using testing::RecordIs;
using testing::Text;

// Big-endian byte builder for expected verbs.
struct B {
  Bytes b;
  // The fixed-width writers return the builder itself, so a verb reads as one chain in wire order.
  // Bits above the width are dropped without notice; u8 of 0x1FF would write FF.
  B& u8(uint64_t v) { return put(v, 1); }
  B& u16(uint64_t v) { return put(v, 2); }
  B& u32(uint64_t v) { return put(v, 4); }
  B& u64(uint64_t v) { return put(v, 8); }
  // A reference into the variable part: two bytes of offset, counted from the end of the fixed
  // record, then two bytes of length. vc(2, 5) writes 00 02 00 05.
  B& vc(uint16_t off, uint16_t len) { return u16(off).u16(len); }
  B& zeros(size_t n) { return raw(Bytes(n, 0)); }
  B& raw(const Bytes& x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  B& text(std::string_view s) { return raw(Text(s)); }
  // Shifts the highest wanted byte down first, so put(0x1234, 2) appends 12 and then 34. The other
  // number writers go through here, which keeps the byte order in one place.
  B& put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // One-byte header with the total length.
  static B Base(uint8_t id, size_t total) { return B().u16(total).u8(id).u8(0xA5); }
  // The twelve-byte header: a zero short length, the marker 8, then the real id and total in four
  // bytes each. Ext(0xF002, 16) gives 00 00 08 A5 00 00 F0 02 00 00 00 10. The total is taken as
  // given and not worked out from what follows, so a row states its size independently of its
  // fields.
  static B Ext(uint32_t id, size_t total) { return B().u16(0).u8(8).u8(0xA5).u32(id).u32(total); }
};

// Not a hash but twenty consecutive byte values: seed 0x10 gives 10 to 23. Rows rely on it
// matching testing::Digest for the same seed, since verbs are built with one and expected with the
// other.
Bytes Sha(uint8_t seed) {
  Bytes d(20);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed + i);
  return d;
}

// Thirty bytes, so in the first row the blob takes offsets 17 to 46 and the empty references after
// it stand at 47.
const std::string kBlob30(30, 'j');

// One row per layout: a name, the builder, the expected bytes, the receiving side and the record
// type to decode to. A null builder marks a row without a constructor to compare, which is the
// case for verbs that the client receives and for PaMbIns, whose constructor writes the current
// time.
std::vector<GoldenVerb> DataVerbTable() {
  const Bytes sha = Sha(0x10);
  // Totals can be checked by hand as header plus fixed record plus variable part. For PSQry that
  // is 4 + 4 + 5 = 13, for AllocateCntrSpace 12 + 12 + 5 = 29. A 64-bit id appears either as one
  // u64 or as two u32 halves, high half first, depending on the verb, so follow the neighbouring
  // rows of the same verb when changing one.
  std::vector<GoldenVerb> t = {
      // ---- ingest ----
      {"BackInsNormEnhanced",
       [=] {
         // The total is 104 fixed bytes, 17 bytes of names and 30 of blob, 151 in all. The empty
         // argument before the blob still gets a reference, at offset 17 with length 0, the same
         // offset at which the blob starts. The last argument, 0x100000002, is sent as the halves
         // 1 and 2.
         return Must(NewBackInsNormEnhancedVerb("N1", "linux", "D", "/v", ObjTypeFile, "/j", "7", "CG", "MC", "",
                                                kBlob30, 0x100000002ULL));
       },
       B::Base(0xC5, 151)
           .u8(3)
           .vc(0, 2).vc(2, 5).vc(7, 1).vc(8, 2)
           .u8(1)
           .vc(10, 2).vc(12, 1).vc(13, 2).vc(15, 2).vc(17, 0).vc(17, 30)
           .u32(1).u32(2)
           .zeros(7).zeros(3).u32(0).u32(0).zeros(2)
           .vc(47, 0).vc(47, 0).vc(47, 0)
           .u8(0).u32(0).zeros(13)
           .text("N1linuxD/v/j7CGMC").text(kBlob30)
           .b,
       Receiver::Server, RecordIs<BackInsNormEnhancedVerb>()},
      {"PaMbIns", nullptr,
       B::Base(0xC9, 44).u8(1).u32(5).u32(6).u32(7).u32(0xFFFFFFFF).u64(1 << 20)
           .u16(2026).u8(12).u8(15).u8(6).u8(7).u8(8).u64(0).b,
       Receiver::Server, RecordIs<PaMbInsVerb>()},
      {"BackInsObjIdResp", nullptr, B::Ext(0xF007, 20).u64(0x1234).b, Receiver::Client,
       RecordIs<BackInsObjIdRespVerb>()},
      {"StreamMarker", [] { return NewStreamMarkerVerb(FiledataStreamMarker); }, B::Ext(0x400, 13).u8(2).b,
       Receiver::Server, RecordIs<StreamMarkerVerb>()},
      {"StreamMarkerFromServer", nullptr, B::Ext(0x400, 13).u8(2).b, Receiver::Client, RecordIs<StreamMarkerVerb>()},
      {"DistDedupChunk",
       [=] { return Must(NewDistDedupChunkVerb(4096, sha, false, 0, false, CipherTypeNone, {}, {})); },
       B::Ext(0x600, 59).u8(2).u16(39).u32(4096).vc(0, 20).u8(0).u32(0).u8(0).u8(0).u8(0).vc(20, 0).vc(20, 0)
           .raw(sha).b,
       Receiver::Server, RecordIs<DistDedupChunkVerb>()},
      {"DistNonDedupChunkPerMegablock",
       [] {
         // With no digest, keys or other variable data, the references are all 0, 0 and the verb
         // ends with its fixed record: the total 59 equals the record size written in its own
         // header.
         return Must(NewDistNonDedupChunkVerb(0, 0, {}, InlineXxHashDigestType, true, true, 0, false, CipherTypeNone,
                                              {}, {}, {}, 0));
       },
       B::Ext(0xDC00, 59).u8(3).u16(59).u64(0).u64(0).vc(0, 0).u16(7).u8(1).u8(1).u32(0).u8(0).u8(0)
           .vc(0, 0).vc(0, 0).vc(0, 0).u16(0).b,
       Receiver::Server, RecordIs<DistNonDedupChunkVerb>()},
      {"EndDataStreamSha1", [=] { return Must(NewEndDataStreamVerb(sha, CryptoSHA1DigestType)); },
       B::Ext(0x700, 43).u8(2).u16(23).vc(0, 20).u32(4).raw(sha).b, Receiver::Server, RecordIs<EndDataStreamVerb>()},
      {"EndDataStreamXxHash", [] { return Must(NewEndDataStreamVerb(Hex("01 02 03 04 05 06 07 08"), 7)); },
       B::Ext(0x700, 31).u8(2).u16(23).vc(0, 8).u32(7).raw(Hex("01 02 03 04 05 06 07 08")).b, Receiver::Server,
       RecordIs<EndDataStreamVerb>()},
      {"BackUpdAttrEmptyBlob", [] { return Must(newBackUpdAttrVerb(9, ObjTypeFile, "/j", "42", backupdObjInfo, "")); },
       B::Base(0x94, 47).u32(9).u8(1).vc(0, 2).vc(2, 2).u32(0).u16(2).vc(4, 0).u32(0).vc(0, 0).vc(0, 0).vc(0, 0)
           .text("/j42").b,
       Receiver::Server, RecordIs<BackUpdAttrVerb>()},
      {"GroupHandlerBegin", [] { return Must(newGroupHandlerVerb(groupActionBegin, 0, {})); },
       B::Ext(0x3E00, 47).u16(1).u8(2).u8(1).u32(0).u32(0).u32(0).vc(0, 0).u8(0).u16(0).u32(0).u32(0).u32(0).b,
       Receiver::Server, RecordIs<groupHandlerVerb>()},
      {"GroupHandlerRemove",
       [] {
         // Two members take 8 bytes each, so the reference says 16 bytes while the count field
         // says 2, and the total is 47 + 16 = 63. The first member needs more than 32 bits, which
         // shows that members are written in full.
         const uint64_t members[] = {0x100000003ULL, 9};
         return Must(newGroupHandlerVerb(groupActionRemove, 0x200000001ULL, members));
       },
       B::Ext(0x3E00, 63).u16(6).u8(2).u8(1).u32(2).u32(1).u32(2).vc(0, 16).u8(0).u16(0).u32(0).u32(0).u32(0)
           .u64(0x100000003ULL).u64(9).b,
       Receiver::Server, RecordIs<groupHandlerVerb>()},
      // ---- queries and retrieval ----
      {"BackQryJorv", [] { return Must(NewBackQryVerb("N1", 3, "/j", "*", ObjStateActive, true)); },
       B::Base(0x47, 43 + 6).vc(0, 2).u32(3).u8(255).vc(2, 2).vc(4, 1).u32(0).u32(0).vc(5, 1).u8(1).u8(0).u8(1)
           .zeros(7).text("N1/j*\x18").b,
       Receiver::Server, RecordIs<BackQryVerb>()},
      {"BackQryPlainEmptyNames", [] { return Must(NewBackQryVerb("NODE", 3, "", "", ObjStateAnyMatch, false)); },
       B::Base(0x47, 43 + 4).vc(0, 4).u32(3).u8(255).vc(4, 0).vc(4, 0).u32(0).u32(0).vc(4, 0).u8(255).u8(0).u8(1)
           .zeros(7).text("NODE").b,
       Receiver::Server, RecordIs<BackQryVerb>()},
      {"BackQryEnhanced3ByGroup",
       [] { return Must(newBackQryEnhanced3Verb("N1", 3, 0x100000002ULL, ObjTypeGroupMember, groupTypePeer, 1)); },
       B::Ext(0x3F00, 82).vc(0, 2).u32(3).u8(12).vc(0, 0).vc(0, 0).u32(0).u32(0).vc(0, 0).u8(1).zeros(7)
           .u32(1).u32(2).u8(2).u8(0).u8(0).u32(0).u8(0).u8(0).u16(0).u32(0).u32(0).u32(0).text("N1").b,
       Receiver::Server, RecordIs<BackQryEnhanced3Verb>()},
      {"BackQryEnhanced3ByName",
       [] { return Must(newBackQryEnhanced3VerbByName("N1", 3, "/b", "head", ObjTypeGroupLeader, 1)); },
       B::Ext(0x3F00, 88).vc(0, 2).u32(3).u8(11).vc(2, 2).vc(4, 4).u32(0).u32(0).vc(0, 0).u8(1).zeros(7)
           .u32(0).u32(0).u8(2).u8(0).u8(0).u32(0).u8(0).u8(0).u16(0).u32(0).u32(0).u32(0).text("N1/bhead").b,
       Receiver::Server, RecordIs<BackQryEnhanced3Verb>()},
      {"PSQry", [] { return Must(NewPSQryVerb("NODE1")); }, B::Base(0xA0, 13).vc(0, 5).text("NODE1").b,
       Receiver::Server, RecordIs<PSQryVerb>()},
      {"PSQryResp", nullptr, B::Base(0xA1, 11).vc(0, 3).raw(Hex("00 07 07")).b, Receiver::Client,
       RecordIs<PSQryRespVerb>()},
      {"PaObjQryName", [] { return Must(NewPaObjQryNameVerb(3, -1, "/j", "", ObjStateActive)); },
       B::Ext(0xF00F, 41).u32(3).u64(~0ULL).u8(255).vc(0, 2).vc(2, 0).vc(2, 1).u8(1).text("/j\x18").b,
       Receiver::Server, RecordIs<PaObjQryNameVerb>()},
      {"PaObjQryParentObjId", [] { return NewPaObjQryParentObjIdVerb(3, 0, 77, ObjStateActive); },
       B::Ext(0xF02F, 35).u8(1).u32(3).u64(0).u8(255).u64(77).u8(1).b, Receiver::Server,
       RecordIs<PaObjQryParentObjIdVerb>()},
      {"PaObjQryObjId", [] { return NewPaObjQryObjIdVerb(3, 2, 99); },
       B::Ext(0xF004, 33).u8(1).u32(3).u64(2).u64(99).b, Receiver::Server, RecordIs<PaObjQryObjIdVerb>()},
      {"ObjRtrvMegablock", [] { return NewObjRtrvVerb(7, mbRepository); },
       B::Base(0x48, 18).u8(3).u8(2).vc(0, 8).u64(7).b, Receiver::Server, RecordIs<ObjRtrvVerb>()},
      {"ObjRtrvPartial", [] { return NewObjRtrvPartialVerb(7, 4096, 0, backupRepository); },
       Cat(Hex("00 22 49 A5 0B 02 00 00 00 18"),
           Hex("00 00 00 00 00 00 00 07 00 00 00 00 00 00 10 00 00 00 00 00 00 00 00 00")),
       Receiver::Server, RecordIs<ObjRtrvPartialVerb>()},
      {"BeginObjData", nullptr, Hex("00 0C 50 A5 00 00 00 01 00 00 00 02"), Receiver::Client,
       RecordIs<BeginObjDataVerb>()},
      {"EndObjDataComplete", nullptr, Hex("00 0D 51 A5 00 00 00 01 00 00 00 02 00"), Receiver::Client,
       RecordIs<EndObjDataVerb>()},
      // ---- file spaces and object metadata ----
      {"FSAdd", [] { return Must(NewFSAddVerb("/v1", "API:Jorv", "", 0x2F)); },
       B::Base(0xB0, 46).vc(0, 3).vc(3, 8).vc(11, 0).u8(0x2F).u16(0).zeros(16).text("/v1API:Jorv").b,
       Receiver::Server, RecordIs<FSAddVerb>()},
      {"FSDel", [] { return MakeVerb(VB_FSDel, FSDelVerb{5, 2}).value(); }, Hex("00 09 B2 A5 00 00 00 05 02"),
       Receiver::Server, RecordIs<FSDelVerb>()},
      {"FSQryEnhanced", [] { return Must(NewFSQryEnhancedVerb("N1", "\x18")); },
       B::Ext(0x2F100, 44).u8(1).vc(0, 2).vc(2, 1).u32(0).zeros(16).text("N1\x18").b, Receiver::Server,
       RecordIs<FSQryEnhancedVerb>()},
      {"PaFsQry", [] { return MakeVerb(VB_PaFsQry, PaFsQryVerb{7}).value(); },
       Hex("00 00 08 A5 00 00 F0 02 00 00 00 10 00 00 00 07"), Receiver::Server, RecordIs<PaFsQryVerb>()},
      {"PaFsQryResp", nullptr, B::Ext(0xF00E, 22).u64(12).u16(3).b, Receiver::Client, RecordIs<PaFsQryRespVerb>()},
      {"PaFsUpd", [] { return MakeVerb(VB_PaFsUpd, PaFsUpdVerb{7, 0, 3}).value(); },
       B::Ext(0xF003, 26).u32(7).u64(0).u16(3).b, Receiver::Server, RecordIs<PaFsUpdVerb>()},
      {"NodeQueryInodeHwm", [] { return MakeVerb(VB_NodeQueryInodeHwm).value(); },
       Hex("00 00 08 A5 00 00 F0 00 00 00 00 0C"), Receiver::Server,
       [](const VerbWrapper& w) { return !w.Residual.has_value(); }},
      {"QryInodeResp", nullptr, B::Ext(0xF001, 20).u64(5000).b, Receiver::Client, RecordIs<QryINodeRespVerb>()},
      {"PaQryStgpoolStats", [] { return MakeVerb(VB_PaQryStgpoolStats, PaQryStgpoolStatsVerb{1, 4}).value(); },
       B::Ext(0xF017, 17).u8(1).u32(4).b, Receiver::Server, RecordIs<PaQryStgpoolStatsVerb>()},
      {"PaQryStgpoolStatsResp", nullptr, B::Ext(0xF018, 47).u8(1).u64(10).u64(1000).u64(600).u64(400).u8(1).u8(0).b,
       Receiver::Client, RecordIs<PaQryStgpoolStatsRespVerb>()},
      {"MBQuery", [] { return MakeVerb(VB_MBQueryIdent, ObjMbQueryVerb{3, 0, 11, 12}).value(); },
       B::Ext(0xF008, 40).u32(3).u64(0).u64(11).u64(12).b, Receiver::Server, RecordIs<ObjMbQueryVerb>()},
      {"MBQueryResp", nullptr, B::Ext(0xF009, 24).u32(2).u64(88).b, Receiver::Client, RecordIs<ObjMbQueryRespVerb>()},
      {"MBUpdate", [] { return MakeVerb(VB_MBUpdateIdent, ObjMbUpdateVerb{3, 0, 11, 12, 1, 0}).value(); },
       B::Ext(0xF00A, 52).u32(3).u64(0).u64(11).u64(12).u32(1).u64(0).b, Receiver::Server, RecordIs<ObjMbUpdateVerb>()},
      {"BackUpdObjById", [] { return Must(NewBackUpdObjByIdVerb(3, 12, 5000, 2, "blob")); },
       B::Ext(0xF00B, 47).u8(1).u16(43).u32(3).u64(12).u64(5000).u32(2).vc(0, 4).text("blob").b, Receiver::Server,
       RecordIs<BackUpdObjById>()},
      {"PaObjDel", [] { return MakeVerb(VB_PaObjDel, PaObjDelVerb{1, 3, 0, 12}).value(); },
       B::Ext(0xF010, 33).u8(1).u32(3).u64(0).u64(12).b, Receiver::Server, RecordIs<PaObjDelVerb>()},
      {"PaObjUpdPrepare",
       [] { return MakeVerb(VB_PaObjUpdPrepare, PaObjUpdPrepareVerb{1, 3, 0, 11, 12, 1, 0}).value(); },
       B::Ext(0xF011, 43).u8(1).u32(3).u64(0).u64(11).u64(12).u8(1).u8(0).b, Receiver::Server,
       RecordIs<PaObjUpdPrepareVerb>()},
      {"PaGetObjRefCount", [] { return MakeVerb(VB_PaGetObjRefCount, PaGetObjRefCount{1, 3, 12}).value(); },
       B::Ext(0xF020, 25).u8(1).u32(3).u64(12).b, Receiver::Server, RecordIs<PaGetObjRefCount>()},
      {"PaObjRefCountResp", nullptr, B::Ext(0xF021, 16).u32(2).b, Receiver::Client, RecordIs<PaObjRefCountRespVerb>()},
      {"PaRenameEmptyNames", [] { return Must(NewPaRenameVerb(3, 0, ObjTypeFile, 12, "", "", 0)); },
       B::Ext(0xF02E, 66).u8(3).u16(66).u32(3).u64(0).u8(1).u64(12).vc(0, 0).vc(0, 0).u64(0).zeros(14).b,
       Receiver::Server, RecordIs<PaRenameVerb>()},
      {"PaRename", [] { return Must(NewPaRenameVerb(3, 4, ObjTypeDirectory, 12, "/a", "b", 9)); },
       B::Ext(0xF02E, 69).u8(3).u16(66).u32(3).u64(4).u8(2).u64(12).vc(0, 2).vc(2, 1).u64(9).zeros(14).text("/ab").b,
       Receiver::Server, RecordIs<PaRenameVerb>()},
      {"BackDel", [] { return Must(newBackDelVerb(3, 1, ObjTypeFilesAndDirs, "/j", "42")); },
       B::Base(0x8C, 25).u32(3).u8(255).vc(0, 2).vc(2, 2).u32(1).text("/j42").b, Receiver::Server,
       RecordIs<backDelVerb>()},
      // ---- chunks and containers ----
      {"DedupChunkQry", [=] { return Must(NewDedupChunkQryVerb("POOL1", 4096, sha)); },
       B::Ext(0x4600, 52).u8(1).u16(27).vc(0, 5).u32(4096).vc(5, 20).text("POOL1").raw(sha).b, Receiver::Server,
       RecordIs<DedupChunkQryVerb>()},
      {"DedupChunkQryResp", nullptr, B::Ext(0x4700, 28).u8(1).u16(28).u32(4096).vc(0, 0).u8(1).vc(0, 0).b,
       Receiver::Client, RecordIs<DedupChunkQryRespVerb>()},
      {"PaDedupChunksQryEmpty", [] { return Must(NewPaDedupChunksQryVerb(4, ChunksQryBatch{})); },
       B::Ext(0xF030, 23).u8(1).u16(23).u32(4).u32(0).b, Receiver::Server, RecordIs<PaDedupChunksQryVerb>()},
      {"PaDedupChunksQryResp", nullptr,
       B::Ext(0xF031, 39).u8(1).u16(27).u32(2).u32(0).vc(0, 12).u32(1).u16(0).u32(2).u16(1).b, Receiver::Client,
       RecordIs<PaDedupChunksQryRespVerb>()},
      {"PaChunkRefresh3",
       [] {
         // The descriptors follow the fixed part directly, with a count and no reference. Each
         // takes 24 bytes, a digest and then a size, so the total is 25 + 3 * 24 = 97. Three
         // different digests and sizes would expose a wrong order or stride.
         PaChunkRequestDesc d[3] = {{Digest(1), 10}, {Digest(2), 20}, {Digest(3), 30}};
         return Must(NewPaChunkRefreshVerb(4, 0, d));
       },
       B::Ext(0xF022, 97).u8(1).u16(25).u32(4).u32(3).u16(0)
           .raw(Sha(1)).u32(10).raw(Sha(2)).u32(20).raw(Sha(3)).u32(30).b,
       Receiver::Server, RecordIs<PaChunkRefreshVerb>()},
      {"PaChunkRequest1",
       [] {
         // Uses the same 24-byte descriptor as the refresh verb, giving 25 + 24 = 49.
         PaChunkRequestDesc d[1] = {{Digest(7), 4096}};
         return Must(NewPaChunkRequestVerb(4, 0, d));
       },
       B::Ext(0xF02B, 49).u8(1).u16(25).u32(4).u32(1).u16(0).raw(Sha(7)).u32(4096).b, Receiver::Server,
       RecordIs<PaChunkRequestVerb>()},
      {"ChunkRefreshResp", nullptr, B::Ext(0xF023, 13).u8(1).b, Receiver::Client, RecordIs<ChunkRefreshRespVerb>()},
      {"PaChunkRequestResp", nullptr,
       B::Ext(0xF02C, 55).u8(1).u16(27).u32(1).u32(0).u32(4096).raw(Sha(7)).u32(4096).u32(0).b, Receiver::Client,
       RecordIs<PaChunkRequestRespVerb>()},
      {"PaChunkEndRequestResp", nullptr, B::Ext(0xF02D, 16).u32(0).b, Receiver::Client,
       RecordIs<PaChunkEndRequestRespVerb>()},
      {"PaChunkInsert1",
       [] {
         // Unlike the header around it, this descriptor goes out low byte first: ChunkID 1 becomes
         // 01 followed by seven zeros, and the year 2026 (0x07EA) becomes EA 07. It takes 48 bytes
         // plus two digests, 88 in all, and 23 + 88 gives the total of 111.
         PaChunkDesc d;
         d.ChunkID = 1;
         d.CntrID = 2;
         d.Offset = 3;
         d.Size = 4;
         d.Length = 5;
         // A negative value shows that the field is two bytes wide: it must come out as FF FF.
         d.Flags = -1;
         d.ChunkType = 6;
         d.HdrLength = 128;
         d.HdrVersion = 1;
         d.Year = 2026;
         d.Month = 12, d.Day = 15, d.Hour = 6, d.Minute = 7, d.Second = 8, d.DigestType = 4;
         // The two digests lie next to each other and have the same length, so they need different
         // contents for a swap to be noticed.
         d.Digest = Digest(1);
         d.NdShaDigest = Digest(2);
         PaChunkDesc one[1] = {d};
         return Must(NewPaChunkInsertVerb(4, one));
       },
       Cat(Cat(Cat(B::Ext(0xF016, 111).u8(1).u16(23).u32(4).u32(1).b,
                   Hex("01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 04 00 00 00 05 00 00 "
                       "00 FF FF 06 00 80 00 01 00 EA 07 0C 0F 06 07 08 04")),
               Sha(1)),
           Sha(2)),
       Receiver::Server, RecordIs<PaChunkInsertVerb>()},
      {"PaChunkInsertResp", nullptr, B::Ext(0xF019, 35).u8(1).u16(23).u32(0).u32(0).u64(1).u32(0).b,
       Receiver::Client, RecordIs<PaChunkInsertRespVerb>()},
      {"RequestChunkIDs", [] { return NewRequestChunkIDsVerb(2); }, B::Ext(0xF00C, 16).u32(2).b, Receiver::Server,
       RecordIs<RequestChunkIDsVerb>()},
      {"RequestChunkIDsResp", nullptr, B::Ext(0xF00D, 32).u32(2).u64(100).u64(101).b, Receiver::Client,
       RecordIs<RequestChunkIDsRespVerb>()},
      {"AllocateCntrSpace", [] { return Must(NewAllocateCntrSpaceVerb(1 << 20, "CPOOL")); },
       B::Ext(0xF005, 29).u64(1 << 20).vc(0, 5).text("CPOOL").b, Receiver::Server, RecordIs<AllocateCntrSpaceVerb>()},
      {"AllocateCntrSpaceResp", nullptr, B::Ext(0xF006, 13).u8(1).b, Receiver::Client,
       RecordIs<AllocateCntrSpaceRespVerb>()},
      {"PaBeginUploadCntrs", [] { return NewPaBeginUploadCntrsVerb(4); }, B::Ext(0xF024, 17).u8(1).u32(4).b,
       Receiver::Server, RecordIs<PaBeginUploadCntrsVerb>()},
      {"PaBeginUploadCntrsResp", nullptr, B::Ext(0xF025, 14).u8(1).u8(0).b, Receiver::Client,
       RecordIs<PaBeginUploadCntrsRespVerb>()},
      {"PaUploadContainer", [] { return NewPaUploadContainerVerb(9, 1, 4096, 3, 8192); },
       B::Ext(0xF026, 39).u8(1).u32(9).u16(1).u16(1).u16(128).u32(4096).u32(3).u64(8192).b, Receiver::Server,
       RecordIs<PaUploadContainerVerb>()},
      {"PaEndUploadCntrs", [] { return NewPaEndUploadCntrsVerb(0); }, B::Ext(0xF027, 17).u8(1).u32(0).b,
       Receiver::Server, RecordIs<PaEndUploadCntrsVerb>()},
      {"PaEndUploadCntrsResp", nullptr,
       B::Ext(0xF028, 43).u8(1).u16(27).u32(2).u32(1).vc(0, 16).u32(9).u32(0).u32(10).u32(5).b, Receiver::Client,
       RecordIs<PaEndUploadCntrsRespVerb>()},
      {"PaDownloadReconOrder", [] { return NewPaDownloadReconOrderVerb(0x1122334455667788ULL); },
       B::Ext(0xF029, 37).u8(1).u64(0x1122334455667788ULL).u64(0).u64(0).b, Receiver::Server,
       RecordIs<PaDownloadReconOrderVerb>()},
  };
  return t;
}

// A new verb is covered by adding its row to DataVerbTable. A verb whose bytes depend on the clock
// needs a test of its own, like the one below.
TEST(DataVerbGolden, EncodesAndDecodesByteForByte) { ExpectGolden(DataVerbTable()); }

// The table row for this verb has fixed bytes and no builder, because the constructor stamps the
// current time. Here the constructor's output is checked by size, by one field at a known place
// and by its date.
TEST(DataVerbGolden, PaMbInsStampsLocalTimeAndKeepsItsSize) {
  // Read before the verb is built, so the two clock readings differ slightly. That is why the
  // finer fields, such as hours and seconds, are left out of the comparison.
  auto before = NfDate::FromTime(std::chrono::system_clock::now(), true);
  VerbWrapper w = NewPaMbInsVerb(5, 6, 7, -1, 1 << 20);
  // Declared ahead of the view b and kept for the whole test, since the bytes may live in it.
  Bytes buf;
  ByteView b = w.ToSlice(buf);
  ASSERT_EQ(b.size(), 44u);
  // Offset 17 is the header (4), the version (1) and three four-byte numbers (12). The fourth
  // number is the -1 passed above, which must fill all four bytes.
  EXPECT_EQ(Bytes(b.begin() + 17, b.begin() + 21), Hex("FF FF FF FF"));
  const auto* r = w.As<PaMbInsVerb>();
  EXPECT_EQ(r->InsDate.Year, before.Year);
  EXPECT_EQ(r->InsDate.Day, before.Day);
  EXPECT_EQ(r->Version, PaMbInsVerbVersionCurrent);
}

// The table proves that records pack back to the same bytes; this test checks that the accessors
// give the right values from them.
TEST(DataVerbGolden, DecodedFieldsClientReads) {
  // Two results of 6 bytes each follow the 27-byte fixed part, hence 39. The first is Seq 1 with
  // result 0, the second Seq 2 with result 1.
  auto q = decodeVerb(B::Ext(0xF031, 39).u8(1).u16(27).u32(2).u32(0).vc(0, 12).u32(1).u16(0).u32(2).u16(1).b);
  ASSERT_TRUE(q.ok());
  auto results = DedupChunksResults(*q);
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 2u);
  // The second entry is the telling one: it comes out right only if the reader advances by exactly
  // 6 bytes.
  EXPECT_EQ((*results)[1].Seq, 2u);
  EXPECT_EQ((*results)[1].Result, DedupChunkQryNotFound);

  // The count 2 is followed directly by two 8-byte ids, so the total is 16 + 16 = 32.
  auto ids = decodeVerb(B::Ext(0xF00D, 32).u32(2).u64(100).u64(101).b);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(GrantedChunkIDs(*ids).value(), (std::vector<int64_t>{100, 101}));

  // The overall code is 2 although container 9 has code 0 of its own. ContainerResults hands out
  // the separate codes as sent; combining them with the overall code is left to the caller.
  auto cntrs = decodeVerb(B::Ext(0xF028, 43).u8(1).u16(27).u32(2).u32(2).vc(0, 16).u32(9).u32(0).u32(10).u32(5).b);
  ASSERT_TRUE(cntrs.ok());
  EXPECT_EQ(cntrs->As<PaEndUploadCntrsRespVerb>()->ResultCode, UploadCntrsResultFailed);
  auto cr = ContainerResults(*cntrs);
  ASSERT_TRUE(cr.ok());
  EXPECT_EQ((*cr)[0].CntrID, 9u);
  EXPECT_EQ((*cr)[1].ResultCode, 5u);

  // The id arrives as two 32-bit halves, 1 and 2, and VersID joins them: 1 * 4294967296 + 2 =
  // 4294967298.
  auto begin = decodeVerb(Hex("00 0C 50 A5 00 00 00 01 00 00 00 02"));
  ASSERT_TRUE(begin.ok());
  EXPECT_EQ(begin->As<BeginObjDataVerb>()->VersID(), 0x100000002ULL);
  // The printed form shows the joined number and both halves, so a mix-up of high and low would be
  // visible here.
  EXPECT_EQ(begin->Residual.Text(), "versId: 4294967298 (hi: 1, lo: 2)");

  auto end = decodeVerb(Hex("00 0D 51 A5 00 00 00 01 00 00 00 02 00"));
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end->As<EndObjDataVerb>()->AbortReasonCode, 0);
}

// Counts and references the server sends are checked against the bytes
// that came with them; nothing is read beyond a verb.
TEST(DataVerbGolden, AnnouncedCountsBeyondThePayloadAreRefused) {
  // Holds a verb whose header and fixed record are intact but whose array is too short, and the
  // accessor that has to notice it. The accessors have different result types, so each is wrapped
  // to return just its error.
  struct Case {
    std::string name;
    Bytes wire;
    std::function<Error(const VerbWrapper&)> read;
  } cases[] = {
      {"chunk query results", B::Ext(0xF031, 33).u8(1).u16(27).u32(2).u32(0).vc(0, 6).u32(1).u16(0).b,
       [](const VerbWrapper& v) { return DedupChunksResults(v).error(); }},
      {"chunk ids", B::Ext(0xF00D, 24).u32(2).u64(100).b,
       [](const VerbWrapper& v) { return GrantedChunkIDs(v).error(); }},
      {"container results", B::Ext(0xF028, 35).u8(1).u16(27).u32(0xFFFFFFFF).u32(0).vc(0, 0).u32(9).u32(0).b,
       [](const VerbWrapper& v) { return ContainerResults(v).error(); }},
      {"chunk request results", B::Ext(0xF02C, 27).u8(1).u16(27).u32(1).u32(0).u32(0).b,
       [](const VerbWrapper& v) { return ChunkRequestResults(v).error(); }},
      {"insert results", B::Ext(0xF019, 23).u8(1).u16(23).u32(0).u32(0).b,
       [](const VerbWrapper& v) { return ChunkInsertResults(v, 1).error(); }},
  };
  // The chunk ids case announces 2 ids, which need 16 bytes, but its total of 24 leaves 8 after
  // the 16 fixed bytes. The container case announces 0xFFFFFFFF results with 8 bytes present, so
  // the count must be checked before memory is reserved for it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = decodeVerb(c.wire);
    // Decoding itself has to succeed; otherwise the error below could come from the header and say
    // nothing about the count check.
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_TRUE(c.read(*v));
  }
  // The server side reads the client's arrays the same way.
  auto group = decodeVerb(B::Ext(0x3E00, 55).u16(6).u8(2).u8(1).u32(0).u32(1).u32(2).vc(0, 8).zeros(15).u64(3).b,
                          Receiver::Server);
  ASSERT_TRUE(group.ok());
  // The verb claims 2 members, or 16 bytes, but its reference covers only 8. The one member that
  // is present must not be returned as if the list were whole.
  EXPECT_TRUE(GroupMembers(*group).error());
  // One insert descriptor needs 88 bytes, and only 10 follow the 23-byte fixed part.
  auto insert = decodeVerb(B::Ext(0xF016, 23 + 10).u8(1).u16(23).u32(4).u32(1).zeros(10).b, Receiver::Server);
  ASSERT_TRUE(insert.ok());
  EXPECT_TRUE(ChunkInsertDescs(*insert).error());
}

// Builds each verb as the client does and reads it back as the server does, so a builder and its
// accessor are held to the same layout.
TEST(DataVerbGolden, ServerSideReadsTheClientsArrays) {
  const uint64_t members[] = {0x100000003ULL, 9};
  // Shared by the verbs of this test. Each decoded verb is read before buf goes to the next
  // ToSlice; keep that order, since a decoded verb may refer to bytes in it.
  Bytes buf;
  auto g = decodeVerb(Must(newGroupHandlerVerb(groupActionRemove, 1, members)).ToSlice(buf), Receiver::Server);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(GroupMembers(*g).value(), (std::vector<uint64_t>{0x100000003ULL, 9}));

  // The three numbers come back in the order in which they were passed, and the zero-free values
  // make a missing one stand out.
  auto r = decodeVerb(NewObjRtrvPartialVerb(7, 4096, 10, backupRepository).ToSlice(buf), Receiver::Server);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(RetrievalIDs(*r).value(), (std::vector<uint64_t>{7, 4096, 10}));

  // A full batch: 64 entries with distinct Seq and digests, numbered from 0 to 63.
  ChunksQryBatch batch;
  batch.Count = 64;
  for (int i = 0; i < 64; ++i) batch.QueryItems[i] = {static_cast<uint32_t>(i), 100, Digest(static_cast<uint8_t>(i))};
  VerbWrapper full = Must(NewPaDedupChunksQryVerb(4, batch));
  // 23 fixed bytes plus 64 descriptors of 28 bytes: 23 + 1792 = 1815.
  EXPECT_EQ(full.VerbSize(), 1815u);
  auto q = decodeVerb(full.ToSlice(buf), Receiver::Server);
  ASSERT_TRUE(q.ok());
  auto items = DedupChunksQueries(*q);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 64u);
  // Checking the last entry covers the stride over the whole array, since an error of one byte per
  // entry would have grown to 63 by then.
  EXPECT_EQ((*items)[63].Seq, 63u);
  EXPECT_EQ((*items)[63].Digest, Digest(63));

  PaChunkDesc d;
  // The id is signed, and -2 must survive the trip through its eight bytes.
  d.ChunkID = -2;
  d.Digest = Digest(5);
  PaChunkDesc one[1] = {d};
  auto ins = decodeVerb(Must(NewPaChunkInsertVerb(4, one)).ToSlice(buf), Receiver::Server);
  ASSERT_TRUE(ins.ok());
  auto descs = ChunkInsertDescs(*ins);
  ASSERT_TRUE(descs.ok());
  EXPECT_EQ((*descs)[0].ChunkID, -2);
  EXPECT_EQ((*descs)[0].Digest, Digest(5));
}

// A builder reports values that do not fit as an error instead of cutting them down, because a
// shortened length or count would make the receiver misread the rest. Limits are tried just above
// and, for some, exactly at the edge.
TEST(DataVerbGolden, BuildersRefuseWhatTheirFieldsCannotHold) {
  ChunksQryBatch over;
  // One more than the 64 entries of a full batch.
  over.Count = 65;
  EXPECT_FALSE(NewPaDedupChunksQryVerb(1, over).ok());
  // Count is signed, so a check against the upper limit alone would let -1 pass.
  over.Count = -1;
  EXPECT_FALSE(NewPaDedupChunksQryVerb(1, over).ok());
  // A one-byte verb ends at 65535 bytes.
  std::string big(65000, 'x');
  // The blob of 65500 bytes would fit a 16-bit length by itself, but together with the 104 fixed
  // bytes it goes past 65535. The check therefore has to be made on the total.
  EXPECT_FALSE(NewBackInsNormEnhancedVerb("n", "linux", "d", "/f", ObjTypeFile, "/h", "l", "c", "m", "",
                                          std::string(65500, 'x'), 1)
                   .ok());
  // Two names of 65000 bytes need 130021 bytes with the 21 fixed ones. Replacing one of them by a
  // single letter gives 65022, which fits, so the long name alone is no reason to refuse.
  EXPECT_FALSE(newBackDelVerb(1, 1, ObjTypeFilesAndDirs, big, big).ok());
  EXPECT_TRUE(newBackDelVerb(1, 1, ObjTypeFilesAndDirs, big, "l").ok());
  // One descriptor above the limit must fail; after pop_back the same list stands exactly at the
  // limit and must be accepted.
  std::vector<PaChunkRequestDesc> many(MaxChunksInPaChunkRefreshVerb + 1);
  EXPECT_FALSE(NewPaChunkRefreshVerb(1, 0, many).ok());
  many.pop_back();
  EXPECT_TRUE(NewPaChunkRefreshVerb(1, 0, many).ok());
  // The payload limit follows from the verb limit: the largest payload accepted yields a verb of
  // exactly MaxExtVerbLength, and one byte more is refused.
  EXPECT_FALSE(NewExtDataHeader(ExtDataPayloadMax + 1).ok());
  EXPECT_EQ(NewExtDataHeader(ExtDataPayloadMax)->VerbSize(), MaxExtVerbLength);
}

TEST(DataVerbGolden, NamedOnlyVerbsAreUnsupported) {
  // Three verbs that consist of their header alone: two with the 4-byte header and one with the
  // 12-byte header, each with a length field that matches.
  for (const Bytes& wire : {Hex("00 04 0E A5"), Hex("00 04 B4 A5"), Hex("00 00 08 A5 00 02 F4 00 00 00 00 0C")}) {
    auto d = decodeVerb(wire);
    ASSERT_FALSE(d.ok());
    // Having an error type of its own lets a caller tell a known but unhandled verb from damaged
    // input.
    ASSERT_TRUE(d.error().Is<UnsupportedVerb>());
    // The error keeps the complete verb, header included, so it can still be logged or examined.
    EXPECT_EQ(d.error().As<UnsupportedVerb>()->rawData, wire);
  }
}

TEST(DataVerbGolden, FileSpaceNameLosesTheUnicodeTag) {
  // Eight tag bytes sit in the middle of the name, between "/v" and "ol". The reference therefore
  // covers 12 bytes, while the name read from it has only 4.
  Bytes name = Cat(Cat(Text("/v"), Hex("01 FF FE 11 FF FF FF FE")), Text("ol"));
  // The fixed part is 4 + 150 = 154 bytes, the size also written inside the record, and the name
  // follows directly, giving 166 in total.
  Bytes wire = B::Base(0xBC, 154 + name.size()).u8(1).u16(154).vc(0, static_cast<uint16_t>(name.size())).u32(42)
                   .zeros(139).raw(name).b;
  auto d = decodeVerb(wire);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  const auto* r = d->As<FSQryRespEnhanced2Verb>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->FSID, 42u);
  // The record holds only an offset and a length, so toString needs the payload to find the name.
  // The tag is dropped at this point and not while decoding, so the record still packs back to the
  // bytes received.
  EXPECT_EQ(r->FSName.toString(d->Payload).value(), "/vol");
}

// Pins the sizes to hand-counted numbers. Lines that add 4 or 12 include the short or the extended
// header; the others give the bare record. A field added, dropped or resized fails here by name,
// which is easier to trace than a mismatch in the golden bytes.
TEST(DataVerbGolden, RecordSizes) {
  // The same 39 appears in the DistDedupChunk row as the record's own size field, so the two must
  // change together.
  EXPECT_EQ(12 + WireSize<DistDedupChunkVerb>, 39u);
  EXPECT_EQ(12 + WireSize<DistNonDedupChunkVerb>, 59u);
  EXPECT_EQ(12 + WireSize<EndDataStreamVerb>, 23u);
  EXPECT_EQ(4 + WireSize<BackInsNormEnhancedVerb>, 104u);
  EXPECT_EQ(12 + WireSize<BackInsObjIdRespVerb>, 20u);
  EXPECT_EQ(4 + WireSize<PaMbInsVerb>, 44u);
  EXPECT_EQ(4 + WireSize<BackUpdAttrVerb>, 43u);
  EXPECT_EQ(12 + WireSize<groupHandlerVerb>, 47u);
  // Here the other side is a named constant from the headers, which counts the verb header too. It
  // has to move with the record.
  EXPECT_EQ(4 + WireSize<BackQryVerb>, backQryVerbSize);
  EXPECT_EQ(12 + WireSize<BackQryEnhanced3Verb>, backQryEnhanced3VerbSize);
  EXPECT_EQ(4 + WireSize<BackQryRespEnhanced3Verb>, backQryRespEnhanced3VerbSize);
  EXPECT_EQ(4 + WireSize<PSQryVerb>, psQryVerbSize);
  EXPECT_EQ(12 + WireSize<PaObjQryNameVerb>, PaObjQryNameVerbSize);
  EXPECT_EQ(12 + WireSize<PaObjQryParentObjIdVerb>, PaObjQryParentObjIdVerbSize);
  EXPECT_EQ(12 + WireSize<PaObjQryObjIdVerb>, PaObjQryObjIdVerbSize);
  EXPECT_EQ(4 + WireSize<ObjRtrvVerb>, objRtrvVerbSize);
  // From here the size is that of the record alone: FSAdd has 31 bytes, and the header (4) and
  // names (11) bring its golden row to 46.
  EXPECT_EQ(WireSize<FSAddVerb>, 31u);
  EXPECT_EQ(WireSize<FSQryEnhancedVerb>, 29u);
  EXPECT_EQ(WireSize<FSQryRespEnhanced2Verb>, 150u);
  EXPECT_EQ(WireSize<PaQryStgpoolStatsRespVerb>, 35u);
  EXPECT_EQ(WireSize<BackUpdObjById>, 31u);
  EXPECT_EQ(WireSize<PaObjUpdPrepareVerb>, 31u);
  EXPECT_EQ(WireSize<PaRenameVerb>, 54u);
  EXPECT_EQ(WireSize<backDelVerb>, 17u);
  // Where these verbs carry a size field of their own in the golden rows, it counts the 12-byte
  // header, as the sums here do.
  EXPECT_EQ(12 + WireSize<DedupChunkQryRespVerb>, 28u);
  EXPECT_EQ(12 + WireSize<PaChunkRequestRespVerb>, 27u);
  EXPECT_EQ(12 + WireSize<PaUploadContainerVerb>, 39u);
  EXPECT_EQ(12 + WireSize<PaEndUploadCntrsRespVerb>, 27u);
  EXPECT_EQ(12 + WireSize<PaDownloadReconOrderRespVerb>, 43u);
  // Sizes of array elements, not of verbs. The count checks depend on them: a query entry is 4 + 4
  // + 20 bytes, a query result 4 + 2.
  EXPECT_EQ(WireSize<PaChunksQryDesc>, 28u);
  EXPECT_EQ(WireSize<PaChunksQryResult>, 6u);
  EXPECT_EQ(WireSize<PaChunkRequestResult>, 28u);
  // An 8-byte chunk id and a 4-byte code, as in the PaChunkInsertResp row, where 23 + 12 = 35.
  EXPECT_EQ(WireSize<JorvChunkResp>, 12u);
}

}  // namespace
}  // namespace jorv::api
