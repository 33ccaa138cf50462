// Fingerprinter: cuts the bytes of one megablock of a file into extents,
// one per content-defined chunk.
//
// It is fed the megablock's bytes in stream order, in pieces of any size;
// the chunker state and the extent in progress carry over from one piece to
// the next, so the cuts do not depend on how the stream was split. An
// extent's bytes are views of the fed buffers (nothing is copied): each
// buffer must stay valid until the extents over it are stored. Each
// completed extent goes at once to the dedup engine's hasher queue (which
// waits while the queue is full) and waits in the fingerprinter until a
// caller takes the completed extents over.
//
// Thread safety: one thread at a time feeds a fingerprinter or takes its
// extents. FpWaitComplete, fpWaitCompleteChan and FpInProgress are used
// under the handle's lock; NextReleasedPageNum only by its range's jobs.
//
// Lifetime: the dedup engine, with its hashers started, outlives it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/errors/errors.h"
#include "common/sync/queue.h"
#include "mount-agent/jorv/dedup/extent.h"
#include "mount-agent/rabin/rabin.h"

namespace jorv::mountagent::jorv {

class DedupEngine;
class LockManager;
struct Handle;
struct ioPage;
struct fingerprintRange;

class Fingerprinter {
 public:
  // Use DedupEngine::NewFingerprinter.
  Fingerprinter(DedupEngine* dedup, uint64_t estSize, Handle* h, int32_t mbSeq, uint64_t startingOffset,
                int nextReleasedPageNum);
  Fingerprinter(const Fingerprinter&) = delete;
  Fingerprinter& operator=(const Fingerprinter&) = delete;

  // Feeds buf as the next bytes of the stream; page is the page they lie in
  // (none when they come from elsewhere). Gives buf.size().
  int64_t Write(std::span<const std::byte> buf, ioPage* page = nullptr);
  void incrementalFingerprint(std::span<const std::byte> buf, ioPage* page);

  // The extents completed since the last hand-over, in offset order. The
  // first hand-over always gives a list, perhaps empty; a later one with no
  // extent completed since the one before gives none.
  std::optional<ExtentCollection> GetCompletedExtents();
  // Ends the chunk in progress where the data ends (when it holds data),
  // then hands over as GetCompletedExtents.
  std::optional<ExtentCollection> GetIncrementalExtentList();
  // Gives a list taken over and not stored back, ahead of what completed
  // since: the next hand-over gives it again.
  void PutBackExtents(ExtentCollection list);

  DedupEngine* const dedup;  // whose hashers take the completed extents
  rabin::FingerPrintCtlDesc goFpCtl;  // the chunker state of the stream
  int minChunkSize = 0;               // of the tier chosen
  int maxChunkSize = 0;
  std::shared_ptr<Extent> CurrentExtent;  // in progress; never none
  std::optional<ExtentCollection> extents;  // completed, not yet handed over
  uint64_t OverallOffset = 0;  // where CurrentExtent begins in the megablock
  int BytesLeftInExtent = 0;   // maxChunkSize less CurrentExtent's bytes
  uint64_t TotalBytes = 0;     // fed so far
  const int32_t MbSeq;         // the megablock's number within the file
  Handle* const h;             // whose data is fingerprinted; not used here
  bool FpWaitComplete = false;  // a thread waits for the running job
  sync::BoundedQueue<int> fpWaitCompleteChan{1};  // the running job's finish signal
  bool FpInProgress = false;    // a job is queued or running
  int NextReleasedPageNum = 0;  // the first handle page not yet released
  // The last job's error, cleared by a job that stores; under the handle
  // lock. Kept here, not in the range the job ran for: a write may have
  // replaced that range by a longer one since.
  Error JobErr;

  // ---- fingerprint jobs (StorePath's, journal/fingerprint_job.h)
  // Returns once no job of this fingerprinter is queued or running; every
  // thread waiting at a job's end wakes (two flushes of one handle). locks
  // holds the handle lock.
  void WaitFingerprintComplete(LockManager& locks, const std::string& location);
  // Called by a job's finish step under the handle lock: wakes the waiters.
  void signalJobFinished();
  std::mutex fpDoneMutex;             // guards fpJobsFinished
  std::condition_variable fpDoneCv;   // signalled at each job's end
  uint64_t fpJobsFinished = 0;        // jobs ended so far

 private:
  std::shared_ptr<Extent> newExtent(uint64_t offset) const;
  // Finishes CurrentExtent, queues it for hashing and starts the next one.
  void completeExtent();
};

// The error a wait for r reports: its own (an overlap) or its
// fingerprinter's last job's. The caller holds the handle lock.
Error rangeError(const fingerprintRange& r);

// Feeds the page's bytes [offset, offset + length) to fp, data page by data
// page, naming the page as where they lie. A range that does not lie within
// the page is refused and nothing is fed.
Error ReadToFp(ioPage& page, Fingerprinter& fp, int64_t offset, int64_t length);

}  // namespace jorv::mountagent::jorv
