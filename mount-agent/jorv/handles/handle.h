// Handle: one open file or directory of the mount, the kernel's file handle.
//
// Handles live in the file system's HandleTable (openHandles and
// openInodeHandles under handleLock, handle_table.h), entered by makeHandle
// and removed by closeHandle. The write-back, page and read-ahead fields are set and read
// by the file operations that own them. Its page and fingerprint-range
// operations are built with the fingerprinters above (dedup/handle_pages.h)
// and reach the file system through `fs`.
//
// Thread safety: several operations on one handle run at once. The scalar
// fields are atomics, since the table's queries and the handle list read
// them without the handle's locks. pageMap, releasedAt, queuedAt and
// PageCount's meaning are guarded by pageMapMutex; previousReads by
// previousReadMutex; RoDownloadMap by roDownloadMutex; FpRanges, FpRangesCache and uploadMbMap by the
// handle's file-handle lock (lock-manager category 5, key the decimal
// HandleID); lastErr by lastErrMutex. Lock order: uploadMutex, writeMutex,
// the inode's attrMutex, the file-handle lock, pageMapMutex, a page's
// rangeMapMutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors/errors.h"
#include "common/sync/atomic_bounds.h"
#include "common/sync/queue.h"
#include "mount-agent/jorv/base/options.h"
#include "mount-agent/jorv/namespace/inode.h"

namespace jorv::mountagent::jorv {

class HandleFileSystem;  // dedup/handle_pages.h
struct ioPage;
struct fingerprintRange;
struct ReconOrderDownloadRequest;

// One read through a handle, as ReadFile records it.
struct ReadRecord {
  uint64_t offset = 0;
  uint64_t length = 0;
  int64_t pages = 0;                  // pages the read used
  int64_t pagesInReadAheadCache = 0;  // of them, found in the read-ahead cache
};

using sync::RaiseTo;

// The read history that sizes read-ahead: this many reads, oldest first.
inline constexpr size_t kReadHistoryLen = 10;

// openRangesAllow of a write-back for a page taker that a hard flush left
// waiting: no range stays open and no page stays for being written
// recently. Those allowances save work; they must not hold the last pages.
inline constexpr int64_t kCloseAllRanges = -1;

struct Handle {
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Appends r to the read history, dropping the oldest when it is full.
  void recordRead(const ReadRecord& r);
  // The read-ahead budget in bytes: 0 until the history is full, then the
  // file system's readAheadBytes times the share of reads that continue the
  // one before (the first always counts). Needs fs.
  uint64_t getReadAheadMaxAmount();

  uint64_t HandleID = 0;  // never 0; set before the handle is entered
  std::shared_ptr<inodeInfo> Inode;
  // Its file system (the handle table's), for its page operations.
  HandleFileSystem* fs = nullptr;
  std::atomic<uint64_t> ObjSize{0};       // the file's size as seen through this handle
  std::atomic<uint64_t> ObjSizeOrg{0};    // the inode's size when the handle was made
  std::atomic<uint64_t> ObjSizeSaved{0};  // the size before the last size change
  std::atomic<uint64_t> ObjSizeRtrv{0};   // the size page retrieval works with
  std::atomic<uint64_t> BytesWritten{0};  // not 0: a write handle
  std::atomic<uint32_t> MaxPage{0};       // the page holding the last byte
  AtomicBoolean AttributesUpdated;        // an attribute change went through it
  std::shared_mutex uploadMutex;          // a whole write-back, and the close
  // One write at a time copies into the handle's pages: threads sharing a
  // descriptor, or the kernel's write-back cache, send writes of one page at
  // once, and a page's valid length and its making must not race.
  std::mutex writeMutex;
  std::atomic<int32_t> UploadInProgress{0};
  AtomicBoolean HasDirtyPages;
  std::shared_mutex pageMapMutex;
  std::atomic<int32_t> PageCount{0};  // pages held in pageMap
  // A null value: the page was on the handle and has been handed on.
  std::unordered_map<int64_t, ioPage*> pageMap;
  // Counts the entries released. Under pageMapMutex: releasedAt holds the
  // count a released entry was given up at, queuedAt the count just before
  // the last queueing of each megablock began. A released page whose count
  // is past its megablock's, of a megablock written since, may have bytes
  // nowhere but in unqueued recon order.
  std::atomic<uint64_t> ReleaseGen{0};
  std::unordered_map<int64_t, uint64_t> releasedAt;
  std::map<int32_t, uint64_t> queuedAt;
  // Marks entry num released (its value already cleared); the caller holds
  // pageMapMutex exclusively.
  void markReleased(int64_t num) { releasedAt[num] = ReleaseGen.fetch_add(1) + 1; }
  // The megablocks, ascending, of the pages of [first, last] released with
  // a count past since, or (no since) past their megablock's last queueing;
  // pagesPerMb > 0.
  std::vector<int32_t> releasedPast(int64_t first, int64_t last, int64_t pagesPerMb,
                                    std::optional<uint64_t> since) {
    std::vector<int32_t> seqs;
    std::shared_lock l(pageMapMutex);
    for (int64_t n = first; n <= last; ++n) {
      auto it = pageMap.find(n);
      if (it == pageMap.end() || it->second) continue;
      auto at = releasedAt.find(n);
      if (at == releasedAt.end()) continue;
      const auto seq = static_cast<int32_t>(n / pagesPerMb);
      uint64_t bound = 0;
      if (since) bound = *since;
      else if (auto q = queuedAt.find(seq); q != queuedAt.end()) bound = q->second;
      if (at->second > bound && (seqs.empty() || seqs.back() != seq)) seqs.push_back(seq);
    }
    return seqs;
  }
  std::atomic<bool> IsClosed{false};
  std::atomic<bool> NewObjIDGenerated{false};  // a new main object was made for it
  std::vector<std::shared_ptr<fingerprintRange>> FpRanges;       // waiting for fingerprinting
  std::vector<std::shared_ptr<fingerprintRange>> FpRangesCache;  // reused as the next FpRanges
  // Megablocks written and not yet queued, with the time of their last write.
  std::map<int32_t, std::chrono::system_clock::time_point> uploadMbMap;
  // Holds one token while no read-ahead job of the handle runs; the close
  // keeps it.
  sync::BoundedQueue<std::monostate> currentReadAheadSignal{1};
  std::shared_mutex previousReadMutex;
  std::vector<ReadRecord> previousReads;  // at most kReadHistoryLen, oldest first
  std::atomic<std::chrono::system_clock::time_point> MbFlushTime{};
  std::atomic<int32_t> MbFlushInProgress{0};
  std::atomic<int32_t> WriteSeq{0};
  // How long a megablock must be idle before the flush worker takes it;
  // a size change to 0 sets it while flush jobs read it.
  std::atomic<std::chrono::nanoseconds> MbFlushSkipAccessDelay{std::chrono::nanoseconds{0}};
  std::atomic<uint64_t> FlushedWrittenBytes{0};  // BytesWritten at the last write-back
  std::mutex roDownloadMutex;
  std::map<int32_t, std::shared_ptr<ReconOrderDownloadRequest>> RoDownloadMap;
  std::mutex lastErrMutex;
  // The first failure to store the handle's data (a clone page, say) that
  // no operation has reported yet: operations answer EIO; a later stored
  // page does not clear it.
  Error lastErr;

  std::atomic<bool> closing{false};  // the first close has begun
  // The size cut that the last completion of each megablock through this
  // handle applied (its Gen) and how far that completion stored the
  // megablock; the queueing consumes it. Used only under uploadMutex, by the
  // write-back's own thread.
  struct appliedCut {
    uint64_t Gen = 0;
    uint64_t StoredTo = 0;
  };
  std::map<int32_t, appliedCut> sizeCutsApplied;

  // ---- pages and fingerprint ranges (dedup/handle_pages.cpp)
  // The page pageNum of the handle: on it, read back (unless
  // skipServerRetrieve) or, by missingPageAction, none (0), a new one (2)
  // or ErrMissingPage (any other).
  std::pair<ioPage*, Error> findPage(int64_t pageNum, bool skipServerRetrieve, int64_t missingPageAction);
  // Takes a reference on p while it is still page pageNum of the handle (a
  // release may give it up between findPage and its use) and, for a write,
  // files pendingWrite as the page's pending offset in the same hold, so
  // that no release takes it from under the copy. False when p was given
  // up since it was found.
  bool holdPage(int64_t pageNum, ioPage* p, std::optional<uint64_t> pendingWrite = std::nullopt);
  // Records one write [offset, offset + length) as a range per megablock,
  // merged with the open ranges, and starts fingerprinting what is due.
  Error updateFpRange(uint64_t offset, uint64_t length, const std::vector<ioPage*>& affectedPages);
  // Fingerprints the open ranges (closing them as asked), waits when
  // flushAll or mbFlushToSeq != -1, and releases the pages no range needs.
  // openRangesAllow kCloseAllRanges closes every range, waits, and releases
  // recently written pages too when no write is under way.
  Error FingerprintAllRanges(bool flushAll, int64_t openRangesAllow, int32_t mbFlushToSeq,
                             const std::string& location);
  // A range of the handle reports an error: its last fingerprint job could
  // not store what it took over (or the range overlaps). Takes the
  // file-handle lock.
  bool fingerprintFailed();
  // Takes page off entry num (left as a released entry) and gives the
  // handle's reference back; false when the entry holds another page or a
  // range or a write still needs the page.
  bool releasePage(int64_t num, ioPage* page);
  // Releases the handle's pages of [offset, offset + length) that no range
  // or write of its own needs: another handle is about to change those bytes.
  void releaseStalePages(uint64_t offset, uint64_t length);
  // The pages of r held on the handle; the caller holds pageMapMutex.
  std::unordered_map<int64_t, ioPage*> GetPageListForRange(const fingerprintRange& r) const;
  std::atomic<std::chrono::system_clock::time_point> LastWriteTime{};  // of the last WriteFile
  // Mtime/Atime were set after the last write: the write-back keeps them.
  std::atomic<bool> TimesSetAfterWrite{false};
  // The kernel released it while its write-back failed: it waits for a
  // retry, then closes.
  std::atomic<bool> Released{false};
};

}  // namespace jorv::mountagent::jorv
