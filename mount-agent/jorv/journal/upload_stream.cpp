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
#include "mount-agent/jorv/filesystem.h"

namespace jorv::mountagent::jorv {

using logs::Int;
using logs::Uint;

JournalHooks UploadHooks(Filesystem* fs, writeFunc write) {
  JournalHooks h;
  h.write = std::move(write);
  h.beginUpload = [fs](api::Object* obj) { return fs->BeginUploadFromJournal(obj); };
  h.upload = [fs](const std::shared_ptr<api::Session>& sess, const api::Policy* p, const api::MgmtClass* m,
                  api::Object* obj, const db::StmtToken& stmt, int32_t mbSeq) {
    return fs->UploadFileFromJournal(sess, p, m, obj, stmt, mbSeq);
  };
  h.endUpload = [fs](const std::shared_ptr<api::Session>& sess, const Error& batchErr) {
    return fs->EndUploadFromJournal(sess, batchErr);
  };
  return h;
}

std::array<uint8_t, 8> Int64ToBytes(int64_t v) {
  std::array<uint8_t, 8> b{};
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
  return b;
}

beginUploadResult Filesystem::BeginUploadFromJournal(api::Object* obj) {
  beginUploadResult r;
  Result<api::SessionPtr> s = SessPool->Session(Ctx);
  if (!s.ok()) {
    r.err = s.error();
    return r;
  }
  r.session = std::move(*s);
  Result<api::PolicyAndClass> pc = api::SendObjBatchBegin(*r.session, Ctx, *obj, api::TransactionOptions{0});
  if (!pc.ok()) {
    r.err = pc.error();
    return r;
  }
  r.policy = std::make_shared<api::Policy>(std::move(pc->policy));
  r.mgmtClass = std::move(pc->standard);
  return r;
}

Result<uint64_t> Filesystem::UploadFileFromJournal(const std::shared_ptr<api::Session>& sess, const api::Policy*,
                                                   const api::MgmtClass* m, api::Object* obj,
                                                   const db::StmtToken& reconOrderDelStmt, int32_t mbSeq) {
  logs::Entry(logs::TrFsJournal, {Uint("inodeID", obj->InodeID), Int("mbSeq", mbSeq), Uint("Size", obj->Size)});
  Result<uint64_t> out = [&]() -> Result<uint64_t> {
    auto [info, lerr] = getInodeFromWorkerPool(Ctx, obj->InodeID, false);
    if (lerr) return lerr;
    if (!info) {
      // Gone only when its volume was searched: a volume not mounted yet
      // (after a start) has files that are merely not found.
      bool known = false;
      {
        std::shared_lock<std::shared_mutex> l(ns.FilespMutex);
        for (const auto& [fsInode, filesp] : ns.FilespaceMap) known = known || filesp.ID == obj->Filespace.ID;
      }
      if (!known)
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
    Result<uint64_t> mbID = api::SendMbForBatch(*sess, Ctx, *m, *obj, mbSeq);
    if (!mbID.ok()) return logged(mbID.error(), "error creating megablock");
    if (Error e = api::SendStreamMarker(*sess, Ctx, api::FiledataStreamMarker))
      return logged(e, "error sending stream marker");
    Result<std::vector<db::ReconOrderEntry>> ro = Journal->QueryReconOrder(fsID, obj->InodeID, mbSeq);
    if (!ro.ok()) return logged(ro.error(), "error reading recon order");
    std::vector<api::StreamChunk> chunks;
    chunks.reserve(ro->size());
    for (const db::ReconOrderEntry& e : *ro) chunks.push_back({api::ByteView(e.DigestValue.data(), e.DigestValue.size()), e.Size});
    const api::Bytes digest = api::ReconOrderDigest(chunks);
    if (Error e = api::SendDistNonDedupChunk(*sess, Ctx, 0, 0, {}, api::InlineXxHashDigestType, true, true, 0, false,
                                             0, {}, {}, {}, 0))
      return e;
    logs::LogDebug(logs::TrFsJournal, "Uploading object from journal",
                   {Uint("inodeID", obj->InodeID), Int("mbSeq", mbSeq), Uint("mbID", *mbID)});
    for (const api::StreamChunk& c : chunks)
      if (Error e = api::SendDistDedupChunk(*sess, Ctx, 0, *mbID, static_cast<uint32_t>(c.size), c.digest, false, 0,
                                            false, 0, {}, {}))
        return logged(e, "error sending chunk reference");
    if (Error e = api::SendEndDataStream(*sess, Ctx, digest, api::CryptoSHA1DigestType))
      return logged(e, "error ending data stream");
    if (Error e = api::UpdateMbForObj(*sess, Ctx, info->Filespace.ID, info->Filespace.SnapID, info->ID, info->ObjID,
                                      mbSeq, *mbID))
      return e;
    logs::LogDebug(logs::TrFsJournal, "UpdateMbForObj", {Uint("inodeID", info->ID), Uint("objID", info->ObjID)});
    if (Error e = Journal->DeleteInodeFromReconOrder(reconOrderDelStmt, fsID, obj->InodeID, false, mbSeq))
      return logged(e, "error deleting recon order");
    logs::LogDebug(logs::TrFsJournal, "DeleteInodeFromReconOrder done", {Uint("inodeID", obj->InodeID)});
    return *mbID;
  }();
  logs::Exit(logs::TrFsInode, {logs::Err(out.error())});
  return out;
}

Error Filesystem::EndUploadFromJournal(const std::shared_ptr<api::Session>& sess, const Error& batchErr) {
  logs::Entry(logs::TrFsInode, {logs::Err(batchErr)});
  Error taken;
  if (sess) {
    if (!batchErr) {
      taken = api::SendObjBatchEnd(*sess, Ctx);
    } else {
      (void)api::AbortTransaction(*sess, Ctx);  // the batch's error is what counts
      taken = batchErr;
    }
    SessPool->RecycleWithErr(Ctx, sess, taken);
  }
  logs::Exit(logs::TrFsInode, {logs::Err(taken)});
  return taken;
}

}  // namespace jorv::mountagent::jorv
