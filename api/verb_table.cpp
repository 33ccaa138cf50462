// Which record each side decodes for each identifier: the one table the
// decoder dispatches on. A row names the record unpacker of the side that
// receives the verb; nullptr means that side does not accept the verb.
#include <unordered_map>

#include "api/admin_command.h"
#include "api/chunk_verbs.h"
#include "api/fs_verbs.h"
#include "api/ingest_verbs.h"
#include "api/query_verbs.h"
#include "api/signon_verbs.h"
#include "api/txn_verbs.h"
#include "api/verb.h"

namespace jorv::api {
namespace {

// Both directions of a verb share one row, because the index built in RecordUnpackerFor keeps one
// row per code. A verb that either side may receive, such as VB_Ping or VB_EndTxnEnhanced, must
// therefore fill both columns of its row; a second row with the same code would be ignored.
struct DecodeRow {
  // One-byte and extended identifiers are mixed here without a flag. That works because extended
  // codes start at 0x100 and so cannot collide with one-byte ones.
  uint32_t code;
  // Handed out as it is for Receiver::Client, so a nullptr here is what makes decodeVerb report
  // the verb as unsupported to a client.
  RecordUnpacker toClient;  // verbs the client receives
  RecordUnpacker toServer;  // verbs the server side receives
};

// NoRecord and nullptr mean opposite things: &NoRecord accepts a verb that has no record to
// unpack, as for VB_Identify, while nullptr refuses the verb on that side. Row order carries no
// meaning, since look-ups go through the index, but each code must appear only once. An identifier
// that has a name in verbs.h and no row here, such as VB_ServerVerify, can be printed but not
// decoded.
constexpr DecodeRow kRows[] = {
    // sign-on
    {VB_Identify, nullptr, &NoRecord},
    {VB_IdentifyResp, &UnpackRecord<IdentifyRespVerb>, nullptr},
    {VB_Negotiate, nullptr, &UnpackRecord<NegotiateVerb>},
    {VB_NegotiateResp, &UnpackRecord<NegotiateRespVerb>, nullptr},
    {VB_Authenticate, nullptr, &UnpackRecord<AuthenticateVerb>},
    {VB_AuthenticateResp, &UnpackRecord<AuthenticateRespVerb>, nullptr},
    {VB_SignOn, nullptr, &UnpackRecord<SignOnVerb>},
    {VB_SignOnEnhanced2, nullptr, &UnpackRecord<SignOnEnhanced2Verb>},
    {VB_SignOnEResp, &UnpackRecord<SignOnERespVerb>, nullptr},
    {VB_SignOnResp, &UnpackRecord<SignOnRespVerb>, nullptr},
    {VB_SignOffEnhanced, &UnpackRecord<SignOffEnhancedVerb>, &UnpackRecord<SignOffEnhancedVerb>},
    {VB_Ping, &UnpackRecord<PingVerb>, &UnpackRecord<PingVerb>},
    {VB_PaPing, nullptr, &UnpackRecord<PaPingVerb>},
    {VB_PaPingResp, &UnpackRecord<PaPingRespVerb>, nullptr},
    {VB_Confirm, &UnpackRecord<ConfirmVerb>, nullptr},
    {VB_ConfirmResp, nullptr, &UnpackRecord<ConfirmRespVerb>},
    // transactions
    {VB_BeginTxn, nullptr, &NoRecord},
    {VB_BeginTxnEnhanced, nullptr, &UnpackRecord<beginTxnEnhancedVerb>},
    {VB_EndTxn, &UnpackRecord<endTxnVerb>, nullptr},
    {VB_EndTxnEnhanced, &UnpackRecord<endTxnEnhancedVerb>, &UnpackRecord<endTxnEnhancedVerb>},
    // ingest
    {VB_BackInsNormEnhanced, nullptr, &UnpackRecord<BackInsNormEnhancedVerb>},
    {VB_PaMbIns, nullptr, &UnpackRecord<PaMbInsVerb>},
    {VB_BackInsObjIdResp, &UnpackRecord<BackInsObjIdRespVerb>, nullptr},
    {VB_StreamMarker, &UnpackRecord<StreamMarkerVerb>, &UnpackRecord<StreamMarkerVerb>},
    {VB_DistDedupChunk, nullptr, &UnpackRecord<DistDedupChunkVerb>},
    {VB_DistNonDedupChunk, nullptr, &UnpackRecord<DistNonDedupChunkVerb>},
    {VB_EndDataStream, nullptr, &UnpackRecord<EndDataStreamVerb>},
    {VB_BackUpdAttr, nullptr, &UnpackRecord<BackUpdAttrVerb>},
    {VB_GroupHandler, nullptr, &UnpackRecord<groupHandlerVerb>},
    // queries and retrieval
    {VB_BackQry, nullptr, &UnpackRecord<BackQryVerb>},
    {VB_BackQryEnhanced3, nullptr, &UnpackRecord<BackQryEnhanced3Verb>},
    {VB_BackQryRespEnhanced3, &UnpackRecord<BackQryRespEnhanced3Verb>, nullptr},
    {VB_PSQry, nullptr, &UnpackRecord<PSQryVerb>},
    {VB_PSQryResp, &UnpackRecord<PSQryRespVerb>, nullptr},
    {VB_PaObjQryName, nullptr, &UnpackRecord<PaObjQryNameVerb>},
    {VB_PaObjQryParentObjId, nullptr, &UnpackRecord<PaObjQryParentObjIdVerb>},
    {VB_PaObjQryObjId, nullptr, &UnpackRecord<PaObjQryObjIdVerb>},
    {VB_ObjRtrv, nullptr, &UnpackRecord<ObjRtrvVerb>},
    {VB_ObjRtrvPartial, nullptr, &UnpackRecord<ObjRtrvPartialVerb>},
    {VB_BeginObjData, &UnpackRecord<BeginObjDataVerb>, nullptr},
    {VB_EndObjData, &UnpackRecord<EndObjDataVerb>, nullptr},
    // file spaces and object metadata
    {VB_FSAdd, nullptr, &UnpackRecord<FSAddVerb>},
    {VB_FSDel, nullptr, &UnpackRecord<FSDelVerb>},
    {VB_FSQryEnhanced, nullptr, &UnpackRecord<FSQryEnhancedVerb>},
    {VB_FSQryRespEnhanced2, &UnpackRecord<FSQryRespEnhanced2Verb>, nullptr},
    {VB_PaFsQry, nullptr, &UnpackRecord<PaFsQryVerb>},
    {VB_PaFsQryResp, &UnpackRecord<PaFsQryRespVerb>, nullptr},
    {VB_PaFsUpd, nullptr, &UnpackRecord<PaFsUpdVerb>},
    {VB_NodeQueryInodeHwm, nullptr, &NoRecord},
    {VB_QryInodeResp, &UnpackRecord<QryINodeRespVerb>, nullptr},
    {VB_PaQryStgpoolStats, nullptr, &UnpackRecord<PaQryStgpoolStatsVerb>},
    {VB_PaQryStgpoolStatsResp, &UnpackRecord<PaQryStgpoolStatsRespVerb>, nullptr},
    {VB_MBQueryIdent, nullptr, &UnpackRecord<ObjMbQueryVerb>},
    {VB_MBQueryResp, &UnpackRecord<ObjMbQueryRespVerb>, nullptr},
    {VB_MBUpdateIdent, nullptr, &UnpackRecord<ObjMbUpdateVerb>},
    {VB_BackUpdObjById, nullptr, &UnpackRecord<BackUpdObjById>},
    {VB_PaObjDel, nullptr, &UnpackRecord<PaObjDelVerb>},
    {VB_PaObjUpdPrepare, nullptr, &UnpackRecord<PaObjUpdPrepareVerb>},
    {VB_PaGetObjRefCount, nullptr, &UnpackRecord<PaGetObjRefCount>},
    {VB_PaObjRefCountResp, &UnpackRecord<PaObjRefCountRespVerb>, nullptr},
    {VB_PaRename, nullptr, &UnpackRecord<PaRenameVerb>},
    {VB_BackDel, nullptr, &UnpackRecord<backDelVerb>},
    // chunks and containers
    {VB_DedupChunkQry, nullptr, &UnpackRecord<DedupChunkQryVerb>},
    {VB_DedupChunkQryResp, &UnpackRecord<DedupChunkQryRespVerb>, nullptr},
    {VB_PaDedupChunksQry, nullptr, &UnpackRecord<PaDedupChunksQryVerb>},
    {VB_PaDedupChunksQryResp, &UnpackRecord<PaDedupChunksQryRespVerb>, nullptr},
    {VB_PaChunkRefresh, nullptr, &UnpackRecord<PaChunkRefreshVerb>},
    {VB_PaChunkRefreshResp, &UnpackRecord<ChunkRefreshRespVerb>, nullptr},
    {VB_PaChunkRequest, nullptr, &UnpackRecord<PaChunkRequestVerb>},
    {VB_PaChunkRequestResp, &UnpackRecord<PaChunkRequestRespVerb>, nullptr},
    {VB_PaChunkEndRequestResp, &UnpackRecord<PaChunkEndRequestRespVerb>, nullptr},
    {VB_PaChunkInsert, nullptr, &UnpackRecord<PaChunkInsertVerb>},
    {VB_PaChunkInsertResp, &UnpackRecord<PaChunkInsertRespVerb>, nullptr},
    {VB_RequestChunkIDs, nullptr, &UnpackRecord<RequestChunkIDsVerb>},
    {VB_RequestChunkIDsResp, &UnpackRecord<RequestChunkIDsRespVerb>, nullptr},
    {VB_AllocateCntrSpace, nullptr, &UnpackRecord<AllocateCntrSpaceVerb>},
    {VB_AllocateCntrSpaceResp, &UnpackRecord<AllocateCntrSpaceRespVerb>, nullptr},
    {VB_PaBeginUploadCntrsIdent, nullptr, &UnpackRecord<PaBeginUploadCntrsVerb>},
    {VB_PaBeginUploadCntrsRespIdent, &UnpackRecord<PaBeginUploadCntrsRespVerb>, nullptr},
    {VB_PaUploadContainerIdent, nullptr, &UnpackRecord<PaUploadContainerVerb>},
    {VB_PaEndUploadCntrsIdent, nullptr, &UnpackRecord<PaEndUploadCntrsVerb>},
    {VB_PaEndUploadCntrsRespIdent, &UnpackRecord<PaEndUploadCntrsRespVerb>, nullptr},
    {VB_PaDownloadReconOrderIdent, nullptr, &UnpackRecord<PaDownloadReconOrderVerb>},
    {VB_PaDownloadReconOrderRespIdent, &UnpackRecord<PaDownloadReconOrderRespVerb>, nullptr},
    // streamed bodies
    {VB_ExtData, &UnpackRecord<ExtDataVerb>, &UnpackRecord<ExtDataVerb>},
    {VB_PartialObjDataEnh, &UnpackRecord<PartialObjDataEnhVerb>, nullptr},
    // administrative commands
    {VB_AdmCmd, nullptr, &UnpackRecord<admCmdVerb>},
    {VB_AdmCmdResp, &UnpackRecord<admCmdRespVerb>, nullptr},
};

}  // namespace

// Finds the row for the code, then picks the column of the receiving side. nullptr covers two
// cases the caller cannot tell apart: no row at all, and a row whose column for this side is
// empty. For VB_Negotiate (0x3E0000) the client gets nullptr, because that column is empty, and
// the server gets the unpacker for NegotiateVerb; for 0x99 both get nullptr because there is no
// row.
RecordUnpacker RecordUnpackerFor(uint32_t code, Receiver as) {
  // Built on the first call and not changed afterwards. C++ runs the initialiser of a local static
  // once even when several threads arrive together, and the map is const after that, so look-ups
  // need no lock. The stored pointers stay valid because kRows has static storage duration.
  static const std::unordered_map<uint32_t, const DecodeRow*> index = [] {
    std::unordered_map<uint32_t, const DecodeRow*> m;
    // The loop variable has to be a reference: &r is then the address of the element in kRows,
    // whereas a copy would leave pointers to a dead local. emplace keeps the first entry for a
    // key, so a repeated code would lose its later row without an error.
    for (const auto& r : kRows) m.emplace(r.code, &r);
    return m;
  }();
  auto it = index.find(code);
  if (it == index.end()) return nullptr;
  // A found row alone does not mean the verb is accepted, since the chosen column may itself be
  // nullptr.
  return as == Receiver::Client ? it->second->toClient : it->second->toServer;
}

}  // namespace jorv::api
