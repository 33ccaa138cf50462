// A handle's page operations (the Handle methods of dedup/handle_pages.cpp:
// findPage, updateFpRange, FingerprintAllRanges, releasePage and the rest)
// and what they ask of the file system above, through HandleFileSystem.
//
// They are built here, above the page stack and the fingerprinters they
// work with; a handle reaches its file system through Handle::fs, which
// the handle table sets and which outlives every handle. Each operation
// states its locking in handles/handle.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/sync/context.h"
#include "mount-agent/jorv/base/record_services.h"

namespace jorv::mountagent::jorv {

class DedupEngine;
class PageStack;
struct Handle;
struct fingerprintRange;
struct inodeInfo;

// What a handle's own operations ask of its file system beyond the record's
// services (the context of page retrievals, the handle locks, the megablock
// size), at each use; each must be safe to call from any thread.
class HandleFileSystem : public virtual RecordServices {
 public:
  // The page pools, the read-ahead bound and page retrieval.
  virtual PageStack& handlePageStack() = 0;
  // Makes the ranges' fingerprinters.
  virtual DedupEngine& handleDedup() = 0;
  // The file's size as an open writer (self first) or the inode knows it.
  virtual uint64_t currentFileSize(inodeInfo& info, const Handle* self) = 0;
  // The file offset from which the stored bytes of the megablock holding
  // offset are stale; UINT64_MAX when they are not.
  virtual uint64_t staleFrom(inodeInfo& info, uint64_t offset) = 0;
  // Queues r's fingerprint job (journal/fingerprint_job.h has the contract).
  virtual void asyncFingerprintRange(const std::shared_ptr<fingerprintRange>& r, const std::string& location) = 0;
  // The same job run on the calling thread, for a caller that would only
  // wait for it: no hand-off to a worker and back.
  virtual void fingerprintRangeOnCaller(const std::shared_ptr<fingerprintRange>& r, const std::string& location) = 0;

 protected:
  ~HandleFileSystem() = default;
};

// inSize rounded up to a whole number of pages.
uint64_t RoundToPageBoudnary(uint64_t inSize, int64_t pageSize);

}  // namespace jorv::mountagent::jorv
