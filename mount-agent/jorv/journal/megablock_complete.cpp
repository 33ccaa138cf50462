// Completing a megablock's recon order inside its upload-cache transaction:
// written ranges keep their pending rows, the surviving pieces of partly
// overwritten stored chunks are read back and cut again, pending rows are
// merged into the committed order, and what is still uncovered becomes
// chunks of zeros.
#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/base/consts.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/dedup/chunk_writes.h"
#include "mount-agent/jorv/dedup/dedup_engine.h"
#include "mount-agent/jorv/dedup/fingerprinter.h"
#include "mount-agent/jorv/dedup/recon_cache.h"
#include "mount-agent/jorv/dedup/recon_order_download.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/journal/megablock_store.h"
#include "mount-agent/jorv/namespace/inode_internal.h"

namespace jorv::mountagent::jorv {

using logs::Int;
using logs::Uint;

ReadBackRange readBackRange(uint64_t cs, uint64_t ce, uint64_t gs, uint64_t ge) {
  if (cs < gs) return ce <= ge ? ReadBackRange{gs, ce - gs} : ReadBackRange{gs, ge - gs};
  if (ce > ge) return {cs, ge - cs};
  return {};
}

std::pair<ExtentCollection, Error> MegablockStore::rtrvRangeFromChunkAndFingerprint(
    api::Session& session, Handle* h, int32_t mbSeq, const db::ReconChunk& chunk, uint64_t rtrvOffset,
    int64_t rtrvLength, poolBuffer& dataBuf) {
  std::unique_ptr<Fingerprinter> fp = dedup_.NewFingerprinter(owner_.megablockBytes(), h, mbSeq, rtrvOffset, 0);
  if (Error e = RetrieveRangeFromChunk(session, chunk, static_cast<int64_t>(rtrvOffset - chunk.Offset), rtrvLength,
                                       dataBuf)) {
    logs::LogErrorWithMsg("RetrieveRangeFromChunk failed", {logs::Err(e), Uint("rtrvOffset", rtrvOffset)});
    return {{}, e};
  }
  fp->incrementalFingerprint(std::as_bytes(std::span<const uint8_t>(dataBuf.data.get(), dataBuf.len)), nullptr);
  return {fp->GetIncrementalExtentList().value_or(ExtentCollection{}), {}};
}

std::pair<ExtentCollection, Error> MegablockStore::fingerprintBlankRange(Handle* h, int32_t mbSeq, uint64_t rangeOffset,
                                                                     uint64_t rangeLength) {
  std::unique_ptr<Fingerprinter> fp = dedup_.NewFingerprinter(owner_.megablockBytes(), h, mbSeq, rangeOffset, 0);
  const std::span<const std::byte> zeros = zeroRun();
  const uint64_t step =
      std::min<uint64_t>(h && h->Inode && h->Inode->PageSize > 0 ? static_cast<uint64_t>(h->Inode->PageSize)
                                                                  : zeros.size(),
                         zeros.size());
  for (uint64_t left = rangeLength; left > 0;) {
    const uint64_t n = std::min(step, left);
    fp->incrementalFingerprint(zeros.first(n), nullptr);
    left -= n;
  }
  return {fp->GetIncrementalExtentList().value_or(ExtentCollection{}), {}};
}

Error MegablockStore::WriteFileToJournal(Handle* h, api::Object* objInfo, journalTxnToken* journalTxn, int32_t mbSeq,
                                     bool /*isMb*/) {
  inodeInfo& inode = *h->Inode;
  const uint64_t mbSize = owner_.megablockBytes();
  Journal* const journal = owner_.journal();
  const uint32_t fsID = inode.Filespace.ID;
  const uint64_t inodeID = inode.ID;
  const uint64_t objSize = h->ObjSize.load();
  const uint64_t mbStart = static_cast<uint64_t>(mbSeq) * mbSize;
  const uint64_t length = objSize > mbStart ? std::min<uint64_t>(mbSize, objSize - mbStart) : 0;
  // After a size change the stored version holds nothing the file has from
  // the cut on: its chunks there count as gaps and become zeros.
  const std::optional<sizeCut> cut = owner_.megablockSizeCut(inode, mbSeq);
  const uint64_t keepTo = cut ? std::min(length, cut->Offset) : length;
  if (cut) h->sizeCutsApplied[mbSeq] = {cut->Gen, length};
  else h->sizeCutsApplied.erase(mbSeq);
  logs::Entry(logs::TrFsInode, {Uint("handle", h->HandleID), Uint("inodeID", inodeID), Int("mbSeq", mbSeq),
                                Uint("objSize", objInfo ? objInfo->Size : 0)});
  sessionLease session(*owner_.recordSessions(), owner_.recordContext());
  if (session.borrowError()) {
    logs::LogErrorWithMsg("error getting a session", {logs::Err(session.borrowError())});
    logs::Exit(logs::TrFsInode, {logs::Err(session.borrowError())});
    return session.borrowError();
  }
  std::unique_ptr<db::ReconOrderInsertBatch> batch = journal->AllocReconOrderInsertBatch();
  poolBuffer dataBuf;
  Error err = [&]() -> Error {
    Result<db::ReconOrderInsertStmts> stmts = journal->PrepareReconOrderInsert(journalTxn->dbTxnToken);
    if (!stmts.ok()) {
      logs::LogErrorWithMsg("error PrepareReconOrderInsert", {logs::Err(stmts.error())});
      return stmts.error();
    }
    auto gapsOf = [&](bool pending) -> Result<std::vector<db::ReconOrderGap>> {
      Result<std::vector<db::ReconOrderGap>> g = journal->dbHandle->QueryReconOrderGaps(
          journalTxn->dbTxnToken, h->HandleID, fsID, inodeID, mbSeq, mbSize, length, pending);
      if (!g.ok() && db::IsNotFound(g.error())) return std::vector<db::ReconOrderGap>{};
      if (!g.ok())
        logs::LogDebug(logs::TrFsJournal, "QueryReconOrderPendingGaps failed",
                       {Uint("handle", h->HandleID), Uint("fsID", fsID), Uint("inodeID", inodeID), Int("mbSeq", mbSeq),
                        Uint("objSize", objSize), logs::Err(g.error())});
      return g;
    };
    // Read-back pieces go in as pending rows (merged below) without a dedup
    // lookup; zero fill goes in committed, looked up like any write.
    auto store = [&](ExtentCollection& exts, bool readBack) -> Error {
      if (exts.empty()) return {};
      if (Error w = storePath_.processCacheChunkWrites(exts, &*session, *journalTxn, readBack)) {
        logs::LogDebug(logs::TrFsJournal, "processCacheChunkWrites failed", {logs::Err(w)});
        return w;
      }
      if (Error w = storePath_.processReconOrderInsertions(stmts->Batch, *batch, fsID, inodeID, mbSeq, exts, readBack)) {
        logs::LogDebug(logs::TrFsJournal, "processReconOrderInsertions failed", {logs::Err(w)});
        return w;
      }
      return {};
    };
    Result<std::vector<db::ReconOrderGap>> gaps = gapsOf(true);
    if (!gaps.ok()) return gaps.error();
    if (!gaps->empty()) {
      // The stored version's chunks must be in the table before its pieces
      // can be read back.
      std::shared_ptr<ReconOrderDownloadRequest> req;
      {
        std::lock_guard<std::mutex> g(h->roDownloadMutex);
        auto it = h->RoDownloadMap.find(mbSeq);
        if (it != h->RoDownloadMap.end()) {
          req = it->second;
        } else {
          req = std::make_shared<ReconOrderDownloadRequest>();
          req->FsID = fsID;
          req->InodeID = inodeID;
          req->Inode = h->Inode;
          req->MbSeq = mbSeq;
          h->RoDownloadMap[mbSeq] = req;
          Error q = dedup_.Downloads ? dedup_.Downloads->QueueReconOrderDownload(req) : errors::New("no recon-order downloads");
          if (q) {
            req->Err = q;
            req->done.Close();
          }
        }
      }
      while (req->done.Pop()) {
      }
      // Also when the download found the order in the table: an upload of
      // the version before may have taken its rows out since.
      {
        Result<bool> has = journal->dbHandle->HasReconOroderForInode(fsID, inodeID, mbSeq);
        if (!has.ok() || !*has) {
          Error e = dedup_.CacheServerReconOrder(*session, inode, mbSeq, false);
          if (e && !e.Is<MissingMegablockError>()) {
            logs::LogErrorWithMsg("CacheServerReconOrder failed", {logs::Err(e), Int("mbSeq", mbSeq)});
            return e;
          }
        }
      }
    }
    dataBuf = dedup_.chunkBufferPool ? dedup_.chunkBufferPool->getBuffer() : poolBuffer{};
    if (dataBuf.cap == 0) dataBuf = poolBuffer{std::make_unique<uint8_t[]>(chunkBufferSize), chunkBufferSize, 0};
    for (const db::ReconOrderGap& gap : *gaps) {
      logs::LogDebug(logs::TrFsJournal, "RO Pending has gap", {Uint("offset", gap.Offset), Uint("length", gap.Length)});
      if (gap.Offset >= keepTo) continue;
      const uint64_t ge = std::min(gap.Offset + gap.Length, keepTo);
      Result<std::vector<db::ReconChunk>> chunks =
          journal->GetReconChunksForRange(fsID, inodeID, mbSeq, gap.Offset, ge - gap.Offset);
      if (!chunks.ok() && !db::IsNotFound(chunks.error())) {
        logs::LogDebug(logs::TrFsJournal, "GetReconChunksForRange failed",
                       {Uint("Offset", gap.Offset), Uint("Length", gap.Length)});
        return chunks.error();
      }
      if (!chunks.ok()) continue;
      for (const db::ReconChunk& c : *chunks) {
        const ReadBackRange rb = readBackRange(c.Offset, c.Offset + c.Size, gap.Offset, ge);
        if (rb.length == 0) continue;
        logs::LogDebug(logs::TrFsJournal, "Retrieve range from server",
                       {Uint("rtrvOffset", rb.offset), Uint("rtrvLength", rb.length), Uint("chunk.Offset", c.Offset)});
        auto [exts, e] = rtrvRangeFromChunkAndFingerprint(*session, h, mbSeq, c, rb.offset,
                                                          static_cast<int64_t>(rb.length), dataBuf);
        if (e) {
          logs::LogDebug(logs::TrFsJournal, "rtrvRangeFromChunkAndFingerprint failed", {logs::Err(e)});
          return e;
        }
        if (Error w = store(exts, true)) return w;
      }
    }
    if (Error e = journal->InsertReconOrderFlush(stmts->Flush, *batch)) {
      logs::LogErrorWithMsg("InsertReconOrderFlush failed", {logs::Err(e)});
      return e;
    }
    if (Error e = storePath_.reconcileReconOrderFromPending(*journalTxn, h->HandleID, fsID, inodeID, mbSeq, keepTo)) return e;
    logs::LogDebug(logs::TrFsJournal, "reconcileReconOrderFromPending done", {Uint("inodeID", inodeID)});
    Result<std::vector<db::ReconOrderGap>> left = gapsOf(false);
    if (!left.ok()) return left.error();
    for (const db::ReconOrderGap& gap : *left) {
      logs::LogDebug(logs::TrFsJournal, "RO Pending has gap after RO merge",
                     {Uint("offset", gap.Offset), Uint("length", gap.Length)});
      auto [exts, e] = fingerprintBlankRange(h, mbSeq, gap.Offset, gap.Length);
      if (e) {
        logs::LogDebug(logs::TrFsJournal, "fingerprintBlankRange failed", {logs::Err(e)});
        return e;
      }
      if (Error w = store(exts, false)) return w;
    }
    if (Error e = journal->InsertReconOrderFlush(stmts->Flush, *batch)) {
      logs::LogErrorWithMsg("InsertReconOrderFlush failed", {logs::Err(e)});
      return e;
    }
    return {};
  }();
  if (dedup_.chunkBufferPool && dataBuf.cap) dedup_.chunkBufferPool->returnBufferToPool(std::move(dataBuf));
  journal->ReleaseReconOrderInsertBatch(std::move(batch));
  session.result(err);
  logs::Exit(logs::TrFsInode, {logs::Err(err)});
  return err;
}

}  // namespace jorv::mountagent::jorv
