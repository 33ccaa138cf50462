// The chunk-cache write path, the server write path and the recon-order
// rows of stored extents; the prepared chunk-cache transactions.
#include "mount-agent/jorv/journal/cache_chunk_writes.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "api/pctx/whereami.h"
#include "common/logs/logs.h"
#include "common/util/hex.h"
#include "mount-agent/jorv/dedup/dedup_engine.h"
#include "mount-agent/jorv/journal/store_path.h"

namespace jorv::mountagent::jorv {

namespace {

std::string lowerHex(std::span<const uint8_t> b) { return fmt::format("{:02x}", fmt::join(b, "")); }

void sortLargestFirst(ExtentCollection& exts) {
  std::sort(exts.begin(), exts.end(), [](const auto& a, const auto& b) { return a->ChunkSize > b->ChunkSize; });
}
void sortByOffset(ExtentCollection& exts) { std::sort(exts.begin(), exts.end(), ObjectExtentSorter{}); }

bool inWriteSet(const Extent& e) { return e.HasData && !e.Done && !e.inflightChunk && !e.ChunkInCache; }

void unlink(Extent& e) {
  e.inflightChunk.reset();
  e.inflightTimer.reset();
}

}  // namespace

// ---- prepared transactions

ChunkCacheTxnService::ChunkCacheTxnService(StorePathOwner* owner, int generators) : owner_(owner) {
  for (int i = 0; i < generators; ++i)
    threads_.emplace_back([this, st = stop_.get_token()] { chunkCacheInsertTxnGenerator(st); });
  threads_.emplace_back([this, st = stop_.get_token()] { chunkCacheInsertTxnRefresher(st); });
}

ChunkCacheTxnService::~ChunkCacheTxnService() {
  stop_.request_stop();
  ChunkCacheInsertTxnChan.Close();
  ChunkCacheInsertTxnFreeChan.Close();
  threads_.clear();
  std::unique_ptr<ChunkCacheInsertTxn> rec;
  while (ChunkCacheInsertTxnChan.TryPop(rec) == sync::QueueStatus::Ok)
    if (rec) abortHeld(*rec);
}

void ChunkCacheTxnService::abortHeld(ChunkCacheInsertTxn& rec) {
  if (!rec.dbChunkCacheTxnToken.empty()) {
    if (Error e = owner_->journal()->dbHandle->AbortTxn(rec.dbChunkCacheTxnToken); e && !e.Is<db::InvalidTxnError>())
      logs::LogError(e);
  }
  rec.dbChunkCacheTxnToken = {};
  rec.ccInsertBatchStmt = {};
  rec.ccInsertFlushStmt = {};
}

std::unique_ptr<ChunkCacheInsertTxn> ChunkCacheTxnService::Take() {
  std::unique_ptr<ChunkCacheInsertTxn> rec;
  if (ChunkCacheInsertTxnChan.Pop(rec) != sync::QueueStatus::Ok) return nullptr;
  return rec;
}

void ChunkCacheTxnService::GiveBack(std::unique_ptr<ChunkCacheInsertTxn> rec) {
  if (!rec) return;
  abortHeld(*rec);
  ChunkCacheInsertTxnFreeChan.TryPush(std::move(rec));
}

void ChunkCacheTxnService::chunkCacheInsertTxnGenerator(std::stop_token st) {
  while (!st.stop_requested()) {
    std::unique_ptr<ChunkCacheInsertTxn> rec;
    if (ChunkCacheInsertTxnFreeChan.TryPop(rec) != sync::QueueStatus::Ok || !rec)
      rec = std::make_unique<ChunkCacheInsertTxn>();
    abortHeld(*rec);
    Error err;
    auto t = owner_->journal()->dbHandle->StartTxn(owner_->recordContext(), {db::IsolationLevel::ReadCommitted, false});
    if (t.ok()) {
      rec->dbChunkCacheTxnToken = *t;
      auto stmts = owner_->journal()->PrepareChunkCacheInsert(rec->dbChunkCacheTxnToken);
      if (stmts.ok()) {
        rec->ccInsertBatchStmt = stmts->Batch;
        rec->ccInsertFlushStmt = stmts->Flush;
      } else {
        err = stmts.error();
      }
    } else {
      err = t.error();
    }
    if (!err) {
      std::unique_ptr<ChunkCacheInsertTxn> held = std::move(rec);
      ChunkCacheInsertTxn* raw = held.get();
      if (ChunkCacheInsertTxnChan.Push(std::move(held)) != sync::QueueStatus::Ok) {
        // Closed: the record was dropped with its token, which rolls the
        // transaction back.
        (void)raw;
        return;
      }
      continue;
    }
    logs::LogErrorWithMsg("error preparing a chunk-cache transaction", {logs::Err(err)});
    abortHeld(*rec);
    std::mutex m;
    std::unique_lock l(m);
    std::condition_variable_any cv;
    cv.wait_for(l, st, kChunkCacheGeneratorPause, [] { return false; });
  }
}

void ChunkCacheTxnService::chunkCacheInsertTxnRefresher(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  while (!st.stop_requested()) {
    const JorvOptions* opts = owner_->recordOptions();
    const int64_t secs = opts ? opts->ChunkTxnRefreshDelay.load() : 0;
    // A delay below one second would abort every prepared transaction as
    // soon as it is made.
    const auto delay = secs >= 1 ? std::chrono::seconds(secs) : kDefaultChunkTxnRefreshDelay;
    {
      std::unique_lock l(m);
      if (cv.wait_for(l, st, delay, [] { return false; }) || st.stop_requested()) return;
    }
    for (size_t i = 0; i < kChunkCacheInsertTxnChanCap; ++i) {
      std::unique_ptr<ChunkCacheInsertTxn> rec;
      if (ChunkCacheInsertTxnChan.Pop(rec) != sync::QueueStatus::Ok) return;
      GiveBack(std::move(rec));
    }
  }
}

Result<std::unique_ptr<ChunkCacheTxnService>> StartChunkCacheTxnService(StorePathOwner* owner) {
  if (!owner->journal()) return errors::New("chunk-cache transactions need the journal");
  return std::make_unique<ChunkCacheTxnService>(owner, kChunkCacheTxnGenerators);
}

void StorePath::stopStorePathServices() {
  ReconCleanup.reset();
  // Jobs may wait for a prepared transaction: they end while the generators
  // still run.
  fpWorkerPool.reset();
  ChunkCacheTxns.reset();
}

// ---- the chunk-cache write path

Error StorePath::processCacheChunkWrites(ExtentCollection& exts, api::Session* querySess,
                                         journalTxnToken& journalTxn, bool skipChunkQuery) {
  const Context& ctx = owner_.recordContext();
  Journal* const journal = owner_.journal();
  DedupEngine& dedup = dedup_;
  const db::Time insdate = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::unique_ptr<db::ChunkCacheInsertBatch> batch = journal->AllocChunkCacheInsertBatch();
  std::vector<std::unique_ptr<ChunkCacheInsertTxn>> taken;
  struct cleanup {
    StorePath* sp;
    Journal* journal;
    std::unique_ptr<db::ChunkCacheInsertBatch>& batch;
    std::vector<std::unique_ptr<ChunkCacheInsertTxn>>& taken;
    ~cleanup() {
      journal->ReleaseChunkCacheInsertBatch(std::move(batch));
      for (auto& t : taken) sp->ChunkCacheTxns->GiveBack(std::move(t));
    }
  } guard{this, journal, batch, taken};
  // Every registration of this call not yet reported is reported failed; a
  // report of an extent reported before, or never registered, is a no-op.
  auto fail = [&](Error e) {
    for (const auto& x : exts) dedup.SignalChunkCompletion(ctx, true, *x);
    sortByOffset(exts);
    return e;
  };
  if (!ChunkCacheTxns) return fail(errors::New("chunk-cache transactions are not running"));

  size_t unsettled = exts.size();
  bool retry = false;
  bool firstPass = true;
  while (unsettled > 0) {
    sortLargestFirst(exts);
    const auto [linked, linkedBytes] = dedup.CheckGlobalInflightChunks(ctx, retry, exts);
    if (logs::TraceRunning())
      logs::LogDebug(logs::TrFsUtil, "In-flight check", [&] {
        return logs::Fields{logs::Int("inflightChunksFound", linked), logs::Uint("inflightDataFound", linkedBytes)};
      });
    if (firstPass) {
      if (skipChunkQuery) {
        for (const auto& e : exts) e->HasData = true;
      } else {
        if (!querySess) return fail(errors::New("a chunk query needs a session"));
        if (Error e = dedup.QueryForChunks(ctx, *querySess, exts).second) return fail(e);
      }
    }
    if (!skipChunkQuery) {
      if (Error e = dedup.CheckForCacheChunks(ctx, journalTxn.dbTxnToken, exts)) {
        logs::LogErrorWithMsg(api::pctx::WhereAmI(), {logs::Err(e)});
        return fail(e);
      }
    }
    ExtentCollection W;
    uint64_t need = 0;
    for (const auto& e : exts)
      if (inWriteSet(*e)) {
        W.push_back(e);
        need += static_cast<uint64_t>(e->MediaSize);
      }
    if (!W.empty()) {
      if (Error e = dedup.processChunkWrites(ctx, need, W)) {
        logs::LogError(e);
        return fail(e);
      }
      Error insertErr;
      bool entered = false;
      for (int attempt = 1; attempt <= kChunkCacheInsertTries && !entered; ++attempt) {
        std::unique_ptr<ChunkCacheInsertTxn> rec = ChunkCacheTxns->Take();
        if (!rec) return fail(errors::New("no chunk-cache transaction: the file system ends"));
        ChunkCacheInsertTxn& t = *rec;
        taken.push_back(std::move(rec));
        batch->Count = 0;
        bool deadlock = false;
        insertErr = {};
        for (const auto& e : W) {
          auto [dl, err] = journal->InsertCacheChunk(t.ccInsertBatchStmt, *batch, e->ChunkID, e->Type, e->Hash,
                                                     static_cast<uint8_t>(e->DigestType), e->ChunkSize, e->CntrID,
                                                     static_cast<int64_t>(e->CntrOffset), e->MediaSize, e->Flags,
                                                     owner_.recordPoolId(), insdate);
          if (err) {
            deadlock = dl;
            insertErr = err;
            break;
          }
          if (logs::TraceRunning())
            logs::LogDebug(logs::TrFsJournal, "Chunk-cache row added", [&] {
              return logs::Fields{logs::Int("ChunkID", e->ChunkID), logs::Int("cntrID", e->CntrID),
                                  logs::Int("size", e->ChunkSize), logs::String("digest", ::jorv::util::HexEncodeUpper(e->Hash))};
            });
          for (const auto& x : exts)
            if (!x->Done && x->inflightChunk.get() == e.get()) {
              x->Done = true;
              x->ChunkInCache = true;
              x->HasData = false;
              x->ChunkID = e->ChunkID;
              unlink(*x);
            }
        }
        if (insertErr) {
          Error abortErr = journal->dbHandle->AbortTxn(t.dbChunkCacheTxnToken);
          t.dbChunkCacheTxnToken = {};
          if (deadlock) {
            if (logs::TraceRunning())
              logs::LogDebug(logs::TrFsJournal, "Chunk-cache insert hit a deadlock or lock-wait time-out",
                             [&] { return logs::Fields{logs::Int("attempt", attempt), logs::Err(insertErr)}; });
            if (abortErr) {
              logs::LogError(abortErr);
              return fail(insertErr);
            }
            if (attempt < kChunkCacheInsertTries) std::this_thread::sleep_for(chunkCacheDeadlockPause);
            continue;
          }
          logs::LogError(insertErr);
          if (abortErr) logs::LogError(abortErr);
          return fail(insertErr);
        }
        Error outcome = journal->InsertChunkCacheFlush(t.ccInsertFlushStmt, *batch);
        if (outcome) {
          logs::LogError(outcome);
          if (Error a = journal->dbHandle->AbortTxn(t.dbChunkCacheTxnToken)) logs::LogError(a);
        } else {
          outcome = journal->dbHandle->CommitTxn(t.dbChunkCacheTxnToken);
        }
        t.dbChunkCacheTxnToken = {};
        for (const auto& e : W) {
          e->ChunkInCache = true;
          dedup.SignalChunkCompletion(ctx, static_cast<bool>(outcome), *e);
        }
        if (outcome) {
          logs::LogError(outcome);
          return fail(outcome);
        }
        entered = true;
      }
      if (!entered) return fail(insertErr);
    }
    sortByOffset(exts);
    unsettled = 0;
    if (linked > 0) {
      for (const auto& e : exts) {
        if (e->Done || !e->inflightChunk) continue;
        const inflightTwinOutcome o = dedup.WaitInflightTwin(*e);
        if (logs::TraceRunning())
          logs::LogDebug(logs::TrFsDedupDetail, "In-flight twin outcome", [&] {
            return logs::Fields{logs::Bool("reported", o.reported), logs::Bool("failed", o.failed),
                                logs::Bool("done", o.Done)};
          });
        if (!o.failed && o.Done && (o.ChunkOnServer || o.ChunkInCache)) {
          e->Done = true;
          e->ChunkInCache = true;
          e->ChunkID = o.ChunkID;
          unlink(*e);
          continue;
        }
        logs::LogWarning("Inflight chunk failed or not found anywhere when expected, retrying",
                         {logs::Int("ChunkID", e->ChunkID), logs::Int("cntrID", e->CntrID),
                          logs::Int("chunkSize", e->ChunkSize), logs::String("hash", lowerHex(e->Hash)),
                          logs::Bool("done", o.Done), logs::Bool("in cache", o.ChunkInCache),
                          logs::Bool("on server", o.ChunkOnServer), logs::Bool("failed", o.failed)});
        e->Done = false;
        e->ChunkOnServer = false;
        unlink(*e);
        e->HasData = true;
        ++unsettled;
      }
    }
    retry = true;
    firstPass = false;
  }
  return {};
}

// ---- the server write path

std::pair<ExtentCollection, Error> StorePath::writeObjToContainerPool(const Context& ctx, api::Session& querySess,
                                                                     ExtentCollection& exts) {
  DedupEngine& dedup = dedup_;
  logs::Entry(logs::TrFsUtil, {logs::Uint("extents", exts.size())});
  ExtentCollection extsToBeSignalled;
  auto fail = [&](Error e) {
    for (const auto& x : exts) dedup.SignalChunkCompletion(ctx, true, *x);
    sortByOffset(exts);
    logs::Exit(logs::TrFsUtil, {logs::Err(e)});
    return std::pair{extsToBeSignalled, e};
  };
  size_t unsettled = exts.size();
  bool retry = false;
  bool firstPass = true;
  while (unsettled > 0) {
    sortLargestFirst(exts);
    ExtentCollection S;
    for (const auto& e : exts)
      if (firstPass || !e->Done) S.push_back(e);
    const auto [linked, linkedBytes] = dedup.CheckGlobalInflightChunks(ctx, retry, S);
    auto [counts, qerr] = dedup.QueryForChunks(ctx, querySess, S);
    if (logs::TraceRunning())
      logs::LogDebug(logs::TrFsWrite, "Server write path lookup", [&] {
        return logs::Fields{logs::Int("numMatching", counts.matchingChunksFound),
                            logs::Uint("amountMatching", counts.matchingDataFound),
                            logs::Int("chunksToWrite", counts.chunksToWrite),
                            logs::Uint("dataToWrite", counts.dataToWrite)};
      });
    if (qerr) return fail(qerr);
    if (counts.dataToWrite > 0) {
      ExtentCollection W;
      for (const auto& e : S)
        if (inWriteSet(*e)) W.push_back(e);
      if (Error e = dedup.processChunkWrites(ctx, counts.dataToWrite, W)) {
        logs::LogError(e);
        return fail(e);
      }
      extsToBeSignalled.insert(extsToBeSignalled.end(), W.begin(), W.end());
    }
    sortByOffset(exts);
    unsettled = 0;
    if (linked > 0) {
      std::unordered_set<const Extent*> written;
      for (const auto& w : extsToBeSignalled) written.insert(w.get());
      for (const auto& e : exts) {
        if (!e->inflightChunk) continue;
        // A twin this call wrote is reported by the caller only after the
        // call: waiting for it would spin pass after pass. The waiter shares
        // its chunk and keeps its link, so the caller leaves it alone.
        if (written.count(e->inflightChunk.get())) {
          e->Done = true;
          e->ChunkID = e->inflightChunk->ChunkID;
          continue;
        }
        const inflightTwinOutcome o = dedup.WaitInflightTwin(*e);
        if (o.Done && o.ChunkOnServer && !o.failed) {
          // The link stays: the caller reports only what it wrote.
          e->Done = true;
          e->ChunkOnServer = true;
          e->ChunkID = o.ChunkID;
          continue;
        }
        logs::LogWarning("Inflight chunk failed, retrying",
                         {logs::Int("chunkSize", e->ChunkSize), logs::String("hash", lowerHex(e->Hash))});
        e->Done = false;
        e->ChunkOnServer = false;
        unlink(*e);
        ++unsettled;
      }
    }
    if (logs::TraceRunning() && unsettled > 0)
      logs::LogDebug(logs::TrFsUtil, "Retrying pass", [&] { return logs::Fields{logs::Uint("unfinishedChunks", unsettled)}; });
    retry = true;
    firstPass = false;
  }
  logs::Exit(logs::TrFsUtil, {logs::Uint("written", extsToBeSignalled.size())});
  return {std::move(extsToBeSignalled), {}};
}

// ---- recon-order rows

Error StorePath::processReconOrderInsertions(const db::StmtToken& roInsertBatchStmt,
                                             db::ReconOrderInsertBatch& insertBatch, uint32_t fsID,
                                             uint64_t inodeID, int32_t mbSeq, const ExtentCollection& exts,
                                             bool isPending) {
  Journal* const journal = owner_.journal();
  for (const auto& e : exts) {
    Error err = journal->InsertReconOrderEntry(roInsertBatchStmt, insertBatch, fsID, inodeID, mbSeq, isPending ? 1 : 0,
                                               0, e->Offset, static_cast<uint32_t>(e->ChunkSize), e->Hash, 0);
    if (err) {
      logs::LogErrorWithMsg("Error inserting recon order entry",
                            {logs::Err(err), logs::Uint("fsID", fsID), logs::Uint("inodeID", inodeID),
                             logs::Int("mbSeq", mbSeq), logs::Uint("offset", e->Offset),
                             logs::Int("ChunkSize", e->ChunkSize), logs::String("Digest", ::jorv::util::HexEncodeUpper(e->Hash))});
      return err;
    }
    if (logs::TraceRunning())
      logs::LogDebug(logs::TrFsJournal, "Recon-order row added", [&] {
        return logs::Fields{logs::Uint("offset", e->Offset), logs::Int("size", e->ChunkSize),
                            logs::String("digest", ::jorv::util::HexEncodeUpper(e->Hash))};
      });
  }
  return {};
}

Error StorePath::reconcileReconOrderFromPending(journalTxnToken& journalTxn, uint64_t, uint32_t fsID,
                                                uint64_t inodeID, int32_t mbSeq, uint64_t objSize) {
  db::DbHandle& h = *owner_.journal()->dbHandle;
  if (Error e = h.DeleteOverwrittenReconOrder(journalTxn.dbTxnToken, fsID, inodeID, mbSeq, objSize);
      e && !db::IsNotFound(e)) {
    logs::LogDebug(logs::TrFsJournal, "DeleteOverwrittenReconOrder failed", {logs::Err(e)});
    return e;
  }
  if (Error e = h.UnsetReconOrderPendingEntries(journalTxn.dbTxnToken, fsID, inodeID, mbSeq);
      e && !db::IsNotFound(e)) {
    logs::LogDebug(logs::TrFsJournal, "UnsetReconOrderPendingEntries failed", {logs::Err(e)});
    return e;
  }
  logs::LogDebug(logs::TrFsJournal, "Pending recon order folded",
                 {logs::Uint("inodeID", inodeID), logs::Int("mbSeq", mbSeq)});
  return {};
}

}  // namespace jorv::mountagent::jorv
