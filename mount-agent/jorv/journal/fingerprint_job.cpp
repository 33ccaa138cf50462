// Fingerprint jobs over handle pages.
#include "mount-agent/jorv/journal/fingerprint_job.h"

#include <mutex>
#include <shared_mutex>

#include "api/session_pool.h"
#include "api/stream.h"
#include "common/logs/logs.h"
#include "mount-agent/jorv/dedup/dedup_engine.h"
#include "mount-agent/jorv/dedup/fingerprint_range.h"
#include "mount-agent/jorv/dedup/fingerprinter.h"
#include "mount-agent/jorv/handles/file_handle_lock.h"
#include "mount-agent/jorv/journal/store_path.h"
#include "mount-agent/jorv/pages/page_pool.h"

namespace jorv::mountagent::jorv {


// Feeds a handle's cached pages to its fingerprinter, stores the extents that come out, and gives
// fed pages back. asyncFingerprintRange runs fingerprintRangeJob on the caller's thread or on the
// pool that startFingerprintJobs must have set up first. The job pulls bytes page by page through
// WriteToFingerprinter, takes the extents, and records them and their recon order under one
// journal transaction. After a commit, releaseFedPages drops pages that lie before the current
// chunk; after a failure the extents return to the fingerprinter. The file handle lock guards the
// job's status, and pageMapMutex the page map.
std::pair<int64_t, Error> WriteToFingerprinter(const Context&, Handle& h, int64_t& pageNum, int64_t& pageOffset,
                                               int64_t bytes, Fingerprinter* fp) {
  if (!fp) return {0, errors::New("session, fileHandle, and fingerprinter are nil")};
  const int64_t pageSize = h.Inode ? h.Inode->PageSize : 0;
  if (pageOffset < 0 || pageOffset >= pageSize)
    return {0, errors::New("page offset at invalid location for operation")};
  ioPage* page = nullptr;
  {
    std::shared_lock l(h.pageMapMutex);
    // An entry may exist with a null page, left by releaseFedPages, so a released page ends in the
    // same error as one that was not in the map.
    if (auto it = h.pageMap.find(pageNum); it != h.pageMap.end()) page = it->second;
  }
  if (!page) return {0, errors::New("page not found after exhausting all locations")};
  const int64_t written = page->MaxOffsetWritten;
  // Takes at most what remains of this one page. With 4096 bytes written, offset 1000 and 10000
  // wanted, n is 3096 and the caller must call again; an offset beyond the written bytes gives 0,
  // not a negative count.
  const int64_t n = std::max<int64_t>(0, std::min(bytes, written - pageOffset));
  if (n > 0) {
    if (Error e = ReadToFp(*page, *fp, pageOffset, n)) return {0, e};
  }
  pageOffset += n;
  if (pageOffset < written) return {n, {}};
  page->Dirty = false;
  // The last page reports end of stream together with a valid n, so callers must count n before
  // looking at the error. The position is rewound to page 0, offset 0.
  if (pageNum == static_cast<int64_t>(h.MaxPage.load())) {
    pageNum = 0;
    pageOffset = 0;
    return {n, Error::Make<api::EndOfStream>()};
  }
  ++pageNum;
  pageOffset = 0;
  return {n, {}};
}

Error StorePath::startFingerprintJobs() {
  auto p = sync::NewPooledWorkerPool(kFpWorkerPoolSize, sync::NewPooledWorkerPoolOptions()
                                                            .SetGrowOnDemand(true)
                                                            .SetMaxGrowthFactor(0)
                                                            .SetKillWorkerProbability(0.25)
                                                            .SetNumShards(kFpWorkerPoolShards));
  if (!p.ok()) return p.error();
  fpWorkerPool = std::move(*p);
  return {};
}

// The job takes the file handle lock itself, so the lock here covers just the error check and is
// released before the job starts. A range that already carries an error is not run, but the
// in-progress flag is still cleared and the signal sent, as at the end of a real job.
void StorePath::asyncFingerprintRange(const std::shared_ptr<fingerprintRange>& r, const std::string& location,
                                      bool onCaller) {
  Fingerprinter& fp = *r->Fp;
  {
    fileHandleLock l(*owner_.recordLocks(), *fp.h, location);
    if (r->Err) {
      fp.FpInProgress = false;
      fp.signalJobFinished();
      return;
    }
  }
  if (onCaller) {
    fingerprintRangeJob(r, location);
    return;
  }
  // The lambda copies the shared_ptr, which keeps the range alive until the job ends; this is
  // captured raw, so the StorePath must outlive queued jobs.
  fpWorkerPool->Go([this, r, location] { fingerprintRangeJob(r, location); });
}

// The pages wholly before the chunk in progress, once what the job took
// over is committed: the bytes of an extent not yet stored stay on the
// handle.
void StorePath::releaseFedPages(const std::shared_ptr<fingerprintRange>& r, Fingerprinter& fp) {
  Handle& h = *fp.h;
  const int64_t pageSize = h.Inode->PageSize;
  const uint64_t mbSize = owner_.megablockBytes();
  std::vector<int64_t> release;
  // File position where the unfinished chunk starts. With 4096-byte pages and keepFrom 10000,
  // pages 0 and 1 end at 4096 and 8192 and qualify; page 2 ends at 12288 and stays.
  const uint64_t keepFrom = static_cast<uint64_t>(fp.MbSeq) * mbSize + fp.CurrentExtent->Offset;
  for (int64_t p = fp.NextReleasedPageNum; static_cast<uint64_t>(p + 1) * static_cast<uint64_t>(pageSize) <= keepFrom;
       ++p) {
    release.push_back(p);
    fp.NextReleasedPageNum = static_cast<int>(p + 1);
  }
  for (int64_t p : release) {
    ioPage* page = nullptr;
    bool inMap = false, pending = false;
    {
      // Taken out in one hold: a page is released once however many
      // releases meet, and not while a write that found it copies into it
      // (it files its offset as pending under this lock).
      std::unique_lock l(h.pageMapMutex);
      if (auto it = h.pageMap.find(p); it != h.pageMap.end()) {
        inMap = true;
        if (it->second) {
          // Lock order is pageMapMutex, then the page's rangeMapMutex; the close-out in
          // fingerprintRangeJob nests them the same way. Keep that order to avoid deadlock.
          std::unique_lock rl(it->second->rangeMapMutex);
          it->second->rangeMap.erase(r.get());
          pending = !it->second->rangePendingMap.empty();
        }
        if (it->second && !pending) {
          // The entry stays in the map with a null page, which is how a later pass tells an
          // already freed page from one that was not mapped.
          page = std::exchange(it->second, nullptr);
          h.markReleased(p);
        }
      }
    }
    if (!inMap) {
      logs::LogDebug(logs::TrFsHandle, "Page location not in map, continuing", {logs::Int("page", p)});
      continue;
    }
    if (pending) {
      logs::LogDebug(logs::TrFsHandle, "Skip releasing page being written", {logs::Int("page", p)});
      continue;
    }
    if (!page) {
      logs::LogDebug(logs::TrFsHandle, "Page is already freed", {logs::Int("page", p)});
      continue;
    }
    logs::LogDebug(logs::TrFsHandle, "Releasing page", {logs::Int("page", p)});
    h.PageCount.fetch_sub(1);
    // Detached from the handle before the reference is dropped; the page must not be touched here
    // after RefCountDec.
    page->h = nullptr;
    page->RefCountDec();
  }
}

void StorePath::fingerprintRangeJob(const std::shared_ptr<fingerprintRange>& r, const std::string& location) {
  if (fingerprintJobHook) fingerprintJobHook();
  Fingerprinter& fp = *r->Fp;
  Handle& h = *fp.h;
  const int64_t pageSize = h.Inode->PageSize;
  const uint64_t mbSize = owner_.megablockBytes();
  const Context& Ctx = owner_.recordContext();
  Journal* const journal = owner_.journal();
  api::SessionPool* const sessions = owner_.recordSessions();
  LockManager& locks = *owner_.recordLocks();
  Error E;
  bool closeOut = false;
  std::shared_ptr<journalTxnToken> txn;
  std::unique_ptr<db::ReconOrderInsertBatch> roBatch;
  api::SessionPtr sess;
  Error storeErr;  // the failed store step's error, handed back with the session
  std::optional<ExtentCollection> list;  // taken over from the fingerprinter

  // The work sits in a lambda so that an early return still reaches the closing steps below, which
  // must run on success and failure alike.
  [&] {
    // Feeding.
    uint64_t done = 0;
    // Length is atomic and may grow while bytes are being fed, so it is read again after each pass
    // until done catches up.
    while (done < r->Length.load()) {
      const uint64_t L = r->Length.load();
      // Resumes from the fingerprinter's own position, not the range's offset. With megablocks of
      // 4194304, MbSeq 2, extent offset 8192 and ChunkSize 100, start is 8396900, which is page
      // 2050, offset 100 for 4096-byte pages.
      const uint64_t start = static_cast<uint64_t>(fp.MbSeq) * mbSize + fp.CurrentExtent->Offset +
                             static_cast<uint64_t>(fp.CurrentExtent->ChunkSize);
      int64_t pageNum = static_cast<int64_t>(start / static_cast<uint64_t>(pageSize));
      int64_t pageOff = static_cast<int64_t>(start % static_cast<uint64_t>(pageSize));
      // Signed on purpose: if the fingerprinter is already at or past the range's end, this is
      // zero or negative and the inner loop is skipped.
      int64_t left = static_cast<int64_t>(r->Offset + L) - static_cast<int64_t>(start);
      if (logs::TraceRunning())
        logs::LogDebug(logs::TrFsHandle, "Fingerprinting", [&] {
          return logs::Fields{logs::Uint("handle", h.HandleID), logs::Uint("inode", h.Inode->ID),
                              logs::Uint("offset", r->Offset), logs::Uint("length", L), logs::Uint("start", start),
                              logs::Int("page", pageNum), logs::Int("pageOffset", pageOff),
                              logs::Int("bytesToWrite", left)};
        });
      while (left > 0) {
        auto [n, err] = WriteToFingerprinter(Ctx, h, pageNum, pageOff, left, &fp);
        left -= n;
        if (err.Is<api::EndOfStream>()) {
          // End of stream is normal once the range is used up; bytes still owed mean the range
          // claims more than the pages hold, which fails the job.
          if (left > 0) {
            logs::LogErrorWithMsg("asyncFingerprintRange",
                                  {logs::Int("Unexpected bytesToWrite", left), logs::Int("bytesWritten", n),
                                   logs::Uint("inodeID", h.Inode->ID), logs::Uint("offset", r->Offset),
                                   logs::Uint("length", L)});
            E = err;
            return;
          }
          break;
        }
        if (err) {
          logs::LogError(err);
          E = err;
          return;
        }
      }
      done = L;
    }

    // Taking the extents.
    bool closing;
    {
      fileHandleLock l(locks, h, location);
      closing = r->Closing;
    }
    // Length is compared again because the range may have grown since feeding stopped. In that
    // case just the completed extents are taken and the range stays open.
    if (closing && done == r->Length.load()) {
      logs::LogDebug(logs::TrFsDedup, "Closing out extents");
      list = fp.GetIncrementalExtentList();
      closeOut = true;
    } else {
      logs::LogDebug(logs::TrFsDedup, "Getting extents done so far");
      list = fp.GetCompletedExtents();
    }
    // Nothing to store is not an error, and closeOut keeps its value, so a closing range without
    // extents is still marked closed.
    if (!list) return;

    // Storing.
    auto [t, terr] = journal->StartTxn(Ctx, {db::IsolationLevel::ReadCommitted, false});
    // Kept before the error check so that the closing steps see the token and can abort it if it
    // is not empty.
    txn = t;
    if (terr) {
      logs::LogError(terr);
      E = terr;
      return;
    }
    roBatch = journal->AllocReconOrderInsertBatch();
    auto stmts = journal->PrepareReconOrderInsert(txn->dbTxnToken);
    if (!stmts.ok()) {
      logs::LogErrorWithMsg("error PrepareReconOrderInsert", {logs::Err(stmts.error())});
      E = stmts.error();
      return;
    }
    auto s = sessions->Session(Ctx);
    if (!s.ok()) {
      logs::LogErrorWithMsg("error getting a session", {logs::Err(s.error())});
      E = s.error();
      return;
    }
    sess = *s;
    if (Error e = processCacheChunkWrites(*list, sess.get(), *txn, false)) {
      logs::LogError(e);
      E = storeErr = e;
      return;
    }

    // Recording the recon order.
    if (Error e = processReconOrderInsertions(stmts->Batch, *roBatch, h.Inode->Filespace.ID, h.Inode->ID, fp.MbSeq,
                                              *list, true)) {
      E = storeErr = e;
      return;
    }
    if (Error e = journal->InsertReconOrderFlush(stmts->Flush, *roBatch)) {
      logs::LogError(e);
      E = storeErr = e;
      return;
    }
  }();

  // Closing steps.
  if (sess) sessions->RecycleWithErr(Ctx, std::move(sess), storeErr);
  if (roBatch) journal->ReleaseReconOrderInsertBatch(std::move(roBatch));
  if (txn && !txn->dbTxnToken.empty()) {
    if (E) {
      // A failed abort is just logged, leaving E as the error that caused it. A failed commit
      // becomes E, so this must come before the choice below between releasing pages and putting
      // extents back.
      if (Error a = journal->AbortTxn(*txn)) logs::LogError(a);
    } else if (Error c = journal->CommitTxn(*txn)) {
      logs::LogError(c);
      E = c;
    }
  }
  if (E && list) {
    // Not stored: the extents go back to the fingerprinter, which hands
    // them over again to the next job, and their pages stay.
    for (const auto& e : *list) dedup_.ResetChunkForRetry(*e);
    fp.PutBackExtents(std::move(*list));
    // Cleared so that a range whose extents were not stored is not marked closed. closeOut is
    // therefore true below only when E is empty.
    closeOut = false;
  } else if (list) {
    releaseFedPages(r, fp);
  }
  if (closeOut) {
    // A page given up since is another's now (or free): it lists r no more.
    std::shared_lock held(h.pageMapMutex);
    for (auto& [num, page] : r->InusedPageMap) {
      auto it = h.pageMap.find(num);
      // Comparing pointers, not just page numbers, catches a page released just above or replaced
      // under the same number.
      if (!page || it == h.pageMap.end() || it->second != page) continue;
      std::unique_lock l(page->rangeMapMutex);
      page->rangeMap.erase(r.get());
    }
    held.unlock();
    r->Closed = true;
    r->ClosedTime = std::chrono::system_clock::now();
  }
  {
    fileHandleLock l(locks, h, location);
    // Result and flag change under the file handle lock before the signal, so whoever wakes and
    // takes that lock finds JobErr and Closed already settled.
    fp.JobErr = E;
    fp.FpInProgress = false;
    fp.signalJobFinished();
  }
  logs::LogDebug(logs::TrFsDedup, "Done async fingerprinting range", {logs::Err(E)});
  const JorvOptions* opts = owner_.recordOptions();
  if (!E && opts && opts->OptMbFlush.load() && offerMbFlush) offerMbFlush(&h);
}

}  // namespace jorv::mountagent::jorv
