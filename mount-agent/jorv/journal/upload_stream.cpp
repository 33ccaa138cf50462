#include "mount-agent/jorv/journal/upload_stream.h"

#include <vector>

#include <fmt/format.h>

#include "api/batch_ingest.h"
#include "api/ingest.h"
#include "api/ingest_verbs.h"
#include "api/object_meta_ops.h"
#include "api/session_pool.h"
#include "common/logs/logs.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/journal/megablock_uploads.h"

namespace jorv::mountagent::jorv {

using logs::Int;
using logs::Uint;

JournalHooks UploadHooks(MegablockUploads* uploads, writeFunc write) {
  JournalHooks h;
  h.write = std::move(write);
  h.beginUpload = [uploads](api::Object* obj) { return uploads->BeginUploadFromJournal(obj); };
  h.upload = [uploads](const std::shared_ptr<api::Session>& sess, const api::Policy* p, const api::MgmtClass* m,
                       api::Object* obj, const db::StmtToken& stmt, int32_t mbSeq) {
    return uploads->UploadFileFromJournal(sess, p, m, obj, stmt, mbSeq);
  };
  h.endUpload = [uploads](const std::shared_ptr<api::Session>& sess, const Error& batchErr) {
    return uploads->EndUploadFromJournal(sess, batchErr);
  };
  return h;
}

std::array<uint8_t, 8> Int64ToBytes(int64_t v) {
  std::array<uint8_t, 8> b{};
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
  return b;
}

beginUploadResult MegablockUploads::BeginUploadFromJournal(api::Object* obj) {
  const Context& ctx = owner_.recordContext();
  beginUploadResult r;
  Result<api::SessionPtr> s = owner_.recordSessions()->Session(ctx);
  if (!s.ok()) {
    r.err = s.error();
    return r;
  }
  r.session = std::move(*s);
  Result<api::PolicyAndClass> pc = api::SendObjBatchBegin(*r.session, ctx, *obj, api::TransactionOptions{0});
  if (!pc.ok()) {
    r.err = pc.error();
    return r;
  }
  r.policy = std::make_shared<api::Policy>(std::move(pc->policy));
  r.mgmtClass = std::move(pc->standard);
  return r;
}

Result<uint64_t> MegablockUploads::UploadFileFromJournal(const std::shared_ptr<api::Session>& sess, const api::Policy*,
                                                   const api::MgmtClass* m, api::Object* obj,
                                                   const db::StmtToken& reconOrderDelStmt, int32_t mbSeq) {
  const Context& ctx = owner_.recordContext();
  Journal* const journal = owner_.journal();
  logs::Entry(logs::TrFsJournal, {Uint("inodeID", obj->InodeID), Int("mbSeq", mbSeq), Uint("Size", obj->Size)});
  Result<uint64_t> out = [&]() -> Result<uint64_t> {
    auto [info, lerr] = owner_.getInodeFromWorkerPool(ctx, obj->InodeID, false);
    if (lerr) return lerr;
    if (!info) {
      // Gone only when its volume was searched: a volume not mounted yet
      // (after a start) has files that are merely not found.
      if (!owner_.mountedFilespaces().contains(obj->Filespace.ID))
        return errors::Errorf("inodeID {} mbSeq {}: its volume (fsID {}) is not mounted yet", obj->InodeID, mbSeq,
                              obj->Filespace.ID);
      logs::LogErrorWithMsg("InodeID not found", {Uint("inodeID", obj->InodeID), Int("mbSeq", mbSeq)});
      return ErrMissingInode;
    }
    if (obj->Size == 0) return uint64_t{0};
    if (!sess || !m) return errors::New("no batch to upload into");
    const uint32_t fsID = obj->Filespace.ID;
    auto logged = [&](Error e, std::string_view what) {
      logs::LogErrorWithMsg(fmt::format("{} for inodeID {} mbSeq {} in fsID {}: {}", what, obj->InodeID, mbSeq, fsID,
                                        e.Message()));
      return e;
    };
    Result<uint64_t> mbID = api::SendMbForBatch(*sess, ctx, *m, *obj, mbSeq);
    if (!mbID.ok()) return logged(mbID.error(), "error creating megablock");
    if (Error e = api::SendStreamMarker(*sess, ctx, api::FiledataStreamMarker))
      return logged(e, "error sending stream marker");
    Result<std::vector<db::ReconOrderEntry>> ro = journal->QueryReconOrder(fsID, obj->InodeID, mbSeq);
    if (!ro.ok()) return logged(ro.error(), "error reading recon order");
    std::vector<api::StreamChunk> chunks;
    chunks.reserve(ro->size());
    for (const db::ReconOrderEntry& e : *ro) chunks.push_back({api::ByteView(e.DigestValue.data(), e.DigestValue.size()), e.Size});
    const api::Bytes digest = api::ReconOrderDigest(chunks);
    if (Error e = api::SendDistNonDedupChunk(*sess, ctx, 0, 0, {}, api::InlineXxHashDigestType, true, true, 0, false,
                                             0, {}, {}, {}, 0))
      return e;
    logs::LogDebug(logs::TrFsJournal, "Uploading object from journal",
                   {Uint("inodeID", obj->InodeID), Int("mbSeq", mbSeq), Uint("mbID", *mbID)});
    for (const api::StreamChunk& c : chunks)
      if (Error e = api::SendDistDedupChunk(*sess, ctx, 0, *mbID, static_cast<uint32_t>(c.size), c.digest, false, 0,
                                            false, 0, {}, {}))
        return logged(e, "error sending chunk reference");
    if (Error e = api::SendEndDataStream(*sess, ctx, digest, api::CryptoSHA1DigestType))
      return logged(e, "error ending data stream");
    if (Error e = api::UpdateMbForObj(*sess, ctx, info->Filespace.ID, info->Filespace.SnapID, info->ID, info->ObjID,
                                      mbSeq, *mbID))
      return e;
    logs::LogDebug(logs::TrFsJournal, "UpdateMbForObj", {Uint("inodeID", info->ID), Uint("objID", info->ObjID)});
    if (Error e = journal->DeleteInodeFromReconOrder(reconOrderDelStmt, fsID, obj->InodeID, false, mbSeq))
      return logged(e, "error deleting recon order");
    logs::LogDebug(logs::TrFsJournal, "DeleteInodeFromReconOrder done", {Uint("inodeID", obj->InodeID)});
    return *mbID;
  }();
  logs::Exit(logs::TrFsInode, {logs::Err(out.error())});
  return out;
}

Error MegablockUploads::EndUploadFromJournal(const std::shared_ptr<api::Session>& sess, const Error& batchErr) {
  const Context& ctx = owner_.recordContext();
  logs::Entry(logs::TrFsInode, {logs::Err(batchErr)});
  Error taken;
  if (sess) {
    if (!batchErr) {
      taken = api::SendObjBatchEnd(*sess, ctx);
    } else {
      (void)api::AbortTransaction(*sess, ctx);  // the batch's error is what counts
      taken = batchErr;
    }
    owner_.recordSessions()->RecycleWithErr(ctx, sess, taken);
  }
  logs::Exit(logs::TrFsInode, {logs::Err(taken)});
  return taken;
}

}  // namespace jorv::mountagent::jorv
