// The verbs of objects, file spaces, chunks and containers on the server
// side: every one the agents send is decoded with the api record and logged
// with its named fields. None has behaviour yet: a verb of this family ends
// the connection with a warning, as any verb the stand-in does not serve,
// until the family that gives it state (file spaces, objects, chunks,
// containers, recon orders) registers its own handler: a verb that already
// has one keeps it, whatever the order of registration.
#include "api/chunk_verbs.h"
#include "api/fs_verbs.h"
#include "api/ingest_verbs.h"
#include "api/query_verbs.h"
#include "common/logs/logs.h"
#include "platform/storage-server/handler.h"

namespace jorv::platform::storageserver {
namespace {

Error Unserved(Conversation& c, const api::VerbWrapper& v) {
  logs::LogWarning("stand-in: verb decoded but not served yet, ending the connection",
                   {logs::Uint("connection", c.session().connection), logs::String("verb", v.VerbName())});
  return errors::Errorf("{} is not served by the stand-in yet", v.VerbName());
}

template <api::WireRecord T>
void Decoded(HandlerRegistry& r, uint32_t verb) {
  if (r.Find(verb)) return;
  r.Add<T>(verb, Phase::SignedOn,
           [](Conversation& c, const api::VerbWrapper& v, const T&) { return Unserved(c, v); });
}

}  // namespace

void RegisterDataVerbs(HandlerRegistry& r) {
  using namespace api;
  // ingest
  Decoded<BackInsNormEnhancedVerb>(r, VB_BackInsNormEnhanced);
  Decoded<PaMbInsVerb>(r, VB_PaMbIns);
  Decoded<StreamMarkerVerb>(r, VB_StreamMarker);
  Decoded<DistDedupChunkVerb>(r, VB_DistDedupChunk);
  Decoded<DistNonDedupChunkVerb>(r, VB_DistNonDedupChunk);
  Decoded<EndDataStreamVerb>(r, VB_EndDataStream);
  Decoded<ExtDataVerb>(r, VB_ExtData);
  Decoded<BackUpdAttrVerb>(r, VB_BackUpdAttr);
  Decoded<groupHandlerVerb>(r, VB_GroupHandler);
  // queries and retrieval
  Decoded<BackQryVerb>(r, VB_BackQry);
  Decoded<BackQryEnhanced3Verb>(r, VB_BackQryEnhanced3);
  Decoded<PSQryVerb>(r, VB_PSQry);
  Decoded<PaObjQryNameVerb>(r, VB_PaObjQryName);
  Decoded<PaObjQryParentObjIdVerb>(r, VB_PaObjQryParentObjId);
  Decoded<PaObjQryObjIdVerb>(r, VB_PaObjQryObjId);
  Decoded<ObjRtrvVerb>(r, VB_ObjRtrv);
  Decoded<ObjRtrvPartialVerb>(r, VB_ObjRtrvPartial);
  // file spaces and object metadata
  Decoded<FSAddVerb>(r, VB_FSAdd);
  Decoded<FSDelVerb>(r, VB_FSDel);
  Decoded<FSQryEnhancedVerb>(r, VB_FSQryEnhanced);
  Decoded<PaFsQryVerb>(r, VB_PaFsQry);
  Decoded<PaFsUpdVerb>(r, VB_PaFsUpd);
  if (!r.Find(VB_NodeQueryInodeHwm)) r.AddBare(VB_NodeQueryInodeHwm, Phase::SignedOn, Unserved);
  Decoded<PaQryStgpoolStatsVerb>(r, VB_PaQryStgpoolStats);
  Decoded<ObjMbQueryVerb>(r, VB_MBQueryIdent);
  Decoded<ObjMbUpdateVerb>(r, VB_MBUpdateIdent);
  Decoded<BackUpdObjById>(r, VB_BackUpdObjById);
  Decoded<PaObjDelVerb>(r, VB_PaObjDel);
  Decoded<PaObjUpdPrepareVerb>(r, VB_PaObjUpdPrepare);
  Decoded<PaGetObjRefCount>(r, VB_PaGetObjRefCount);
  Decoded<PaRenameVerb>(r, VB_PaRename);
  Decoded<backDelVerb>(r, VB_BackDel);
  // chunks and containers
  Decoded<DedupChunkQryVerb>(r, VB_DedupChunkQry);
  Decoded<PaDedupChunksQryVerb>(r, VB_PaDedupChunksQry);
  Decoded<PaChunkRefreshVerb>(r, VB_PaChunkRefresh);
  Decoded<PaChunkRequestVerb>(r, VB_PaChunkRequest);
  Decoded<PaChunkInsertVerb>(r, VB_PaChunkInsert);
  Decoded<RequestChunkIDsVerb>(r, VB_RequestChunkIDs);
  Decoded<AllocateCntrSpaceVerb>(r, VB_AllocateCntrSpace);
  Decoded<PaBeginUploadCntrsVerb>(r, VB_PaBeginUploadCntrsIdent);
  Decoded<PaUploadContainerVerb>(r, VB_PaUploadContainerIdent);
  Decoded<PaEndUploadCntrsVerb>(r, VB_PaEndUploadCntrsIdent);
  Decoded<PaDownloadReconOrderVerb>(r, VB_PaDownloadReconOrderIdent);
}

}  // namespace jorv::platform::storageserver
