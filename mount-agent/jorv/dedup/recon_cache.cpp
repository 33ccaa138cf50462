#include "mount-agent/jorv/dedup/recon_cache.h"

#include <atomic>

#include "api/container_ops.h"
#include "api/recon_order.h"
#include "api/stream.h"
#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/dedup/chunk_download.h"
#include "mount-agent/jorv/dedup/dedup_engine.h"
#include "mount-agent/jorv/namespace/inode.h"
#include "mount-agent/jorv/namespace/mb_list_install.h"

namespace jorv::mountagent::jorv {
namespace {

inline constexpr uint64_t kMegablockSize = 134217728;

// The megablock list of inode (current or previous object), loaded from the
// server and kept in the record when the record has none yet. Two threads
// loading at once store equal lists; the later one stays, with the ids
// uploads set on the earlier.
std::pair<std::shared_ptr<api::MbList>, Error> megablockList(DedupOwner& owner, api::Session& session,
                                                             inodeInfo& inode, bool current) {
  std::shared_ptr<api::MbList>& field = current ? inode.MbList : inode.MbListOld;
  if (auto have = std::atomic_load(&field)) return {have, {}};
  const uint64_t since = mbListReadBegins();
  auto [list, err] = owner.queryMbForObjWithLock(owner.recordContext(), &session, inode.Filespace.ID,
                                                 inode.Filespace.SnapID, inode.ID,
                                                 current ? inode.ObjID : inode.ObjIDOld, true);
  if (err) return {nullptr, err};
  if (current) installMbList(inode, list, since);
  else std::atomic_store(&field, list);
  return {list, {}};
}

// Whether an entry of the order fits the megablock; the reason when not.
Error checkEntry(const api::ReconOrderEntry& e, uint64_t mbSize) {
  if (e.ChunkType == 1 && e.Size < kReconType1SizeCorrection)
    return errors::Errorf("recon order entry at offset {} of chunk type 1 is smaller than its header ({} bytes)",
                          e.Offset, e.Size);
  const uint64_t dataSize = e.ChunkType == 1 ? e.Size - kReconType1SizeCorrection : e.Size;
  if (e.Offset > mbSize || dataSize > mbSize - e.Offset)
    return errors::Errorf("recon order entry at offset {} size {} reaches past the megablock", e.Offset, dataSize);
  return {};
}

}  // namespace

Error DedupEngine::CacheServerReconOrder(api::Session& session, inodeInfo& inode, int32_t mbSeq,
                                         bool forceServer) {
  logs::Entry(logs::TrFsDedup, {logs::Uint("inodeID", inode.ID), logs::Int("mbSeq", mbSeq),
                                logs::Bool("forceServer", forceServer)});
  const Context& ctx = owner_.recordContext();
  db::DbHandle& store = *owner_.recordStore();
  Result<db::TxnToken> txn = store.StartTxn(ctx, {db::IsolationLevel::ReadCommitted, false});
  if (!txn.ok()) return txn.error();

  std::unique_ptr<db::ReconOrderInsertBatch> batch =
      Downloads ? Downloads->AllocReconOrderInsertBatch() : std::make_unique<db::ReconOrderInsertBatch>();
  std::unique_ptr<api::ReconOrderResultParser> parser;
  int64_t stored = 0;
  auto run = [&]() -> Error {
    Result<db::ReconOrderInsertStmts> stmts = store.PrepareReconOrderInsert(*txn);
    if (!stmts.ok()) {
      logs::LogErrorWithMsg("error PrepareReconOrderInsert", {logs::Err(stmts.error())});
      return stmts.error();
    }
    auto [list, lerr] = megablockList(owner_, session, inode, forceServer);
    if (lerr) {
      if (forceServer) return lerr;
      logs::LogError(lerr);
      return fuse::Errno(EIO);
    }
    std::optional<uint64_t> mbID = list->Get(mbSeq);
    if (!forceServer) {
      // The previous version's list is as the server had it at the
      // handle's first write; an upload since (of another handle's queued
      // copy) attached a newer one to the current object, which a merge
      // over the older copy, or over none, would undo.
      if (auto current = std::atomic_load(&inode.MbList))
        if (std::optional<uint64_t> newer = current->Get(mbSeq); newer && *newer != 0) mbID = newer;
    }
    if (!mbID) {
      logs::LogDebug(logs::TrFsDedup, "missing megablock", {logs::Uint("inodeID", inode.ID), logs::Int("mbSeq", mbSeq)});
      return ErrMissingMegablock;
    }
    if (*mbID == 0) {
      logs::LogDebug(logs::TrFsDedup, "megablock has no server object",
                     {logs::Uint("inodeID", inode.ID), logs::Int("mbSeq", mbSeq)});
      return {};
    }
    auto p = api::DownloadReconOrder(session, ctx, *mbID);
    if (!p.ok()) return p.error();
    parser = std::move(*p);
    for (;;) {
      auto [entry, nerr] = parser->Next();
      if (nerr) {
        // Only the whole order is stored: a stream cut inside an entry is a
        // failed stream like any other.
        if (nerr.Is<api::EndOfStream>()) {
          // A stream that stops short on an entry boundary is no whole order.
          if (stored == parser->chunkCount()) break;
          nerr = errors::Errorf("recon order of megablock {} ended after {} of {} entries", *mbID, stored,
                                parser->chunkCount());
        }
        logs::LogDebug(logs::TrFsDedup, "recon order stream failed",
                       {logs::Uint("inodeID", inode.ID), logs::Int("entries", stored)});
        logs::LogError(nerr);
        return nerr;
      }
      if (Error ce = checkEntry(entry, kMegablockSize)) {
        logs::LogError(ce);
        return ce;
      }
      db::ReconOrderInsertItem& it = batch->Items[static_cast<size_t>(batch->Count)];
      it.FsID = inode.Filespace.ID;
      it.InodeID = inode.ID;
      it.MbSeq = mbSeq;
      it.Pending = 0;
      it.ChunkID = static_cast<int64_t>(entry.ChunkId);
      it.Offset = entry.Offset;
      it.Size = entry.ChunkType == 1 ? entry.Size - kReconType1SizeCorrection : entry.Size;
      it.DigestValue = entry.Digest;
      it.ChunkType = entry.ChunkType;
      ++stored;
      if (++batch->Count == db::ReconOrderInsertBatchCount) {
        if (Error ie = store.InsertReconOrderBatch(stmts->Batch, *batch)) return ie;
        batch->Count = 0;
      }
    }
    for (int i = 0; i < batch->Count; ++i) {
      if (Error ie = store.InsertReconOrderEntry(stmts->Flush, batch->Items[static_cast<size_t>(i)])) {
        logs::LogError(ie);
        return ie;
      }
    }
    batch->Count = 0;
    return {};
  };
  Error err = run();
  if (parser) {
    // The server transaction's end; its failure after a complete order is
    // no reason to drop what was read.
    if (Error ce = parser->Close(); ce && !err) logs::LogError(ce);
  }
  batch->Count = 0;
  if (Downloads) Downloads->ReleaseReconOrderInsertBatch(std::move(batch));
  if (err) {
    (void)store.AbortTxn(*txn);
  } else {
    err = store.CommitTxn(*txn);
  }
  logs::Exit(logs::TrFsDedup, {logs::Uint("inodeID", inode.ID), logs::Int("mbSeq", mbSeq),
                               logs::Int("entries", stored), logs::Err(err)});
  return err;
}

}  // namespace jorv::mountagent::jorv
